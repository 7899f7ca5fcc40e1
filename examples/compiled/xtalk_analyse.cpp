// A compiled program that runs the xtalk analysis on one recording:
//
//    xtalk_analyse RECORDING OUTDIR
//
// writes OUTDIR/cross_talk_even.txt, OUTDIR/cross_talk_odd.txt and
// OUTDIR/amp_ch03.png, prints channel 3's amplitudes, then the cross-talk of
// the parity not pulsed with its uncertainty, from the statistics of the
// trains (xtalk_statistics). Built against the installed package
// (find_package(xtalk): see CMakeLists.txt). Exit status: 0 done,
// 1 the recording gave no data, 2 bad arguments, 3 the analysis or ROOT
// reported an Error (an OUTDIR that is not there, a file that cannot be
// written: the messages say which).

#include "trains/measurement.h"
#include "xtalk.h"
#include "xtalk_statistics.h"

#include "TCanvas.h"
#include "TError.h"
#include "TROOT.h"
#include "TString.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The library says what went wrong through ROOT's Error and returns nothing:
// every message of level kError and above is counted here, then printed as
// ROOT prints it. Messages below gErrorIgnoreLevel are neither printed nor
// counted, as ROOT drops them too.
std::atomic<int> errors_reported{0};
ErrorHandlerFunc_t printing_handler = nullptr; // ROOT's handler before ours

void counting_error_handler(int level, Bool_t abort, const char *location, const char *msg)
{
   if (level >= kError && level >= gErrorIgnoreLevel)
      ++errors_reported;
   (printing_handler ? printing_handler : DefaultErrorHandler)(level, abort, location, msg);
}

} // namespace

int main(int argc, char **argv)
{
   const bool asked = argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"));
   if (argc != 3) {
      std::fprintf(asked ? stdout : stderr, "usage: %s RECORDING OUTDIR\n", argv[0]);
      return asked ? 0 : 2;
   }
   gROOT->SetBatch(true); // no display needed: the graph goes to a file
   // Once ROOT is up, which installs its own handler: ours counts, then passes on to it.
   printing_handler = SetErrorHandler(counting_error_handler);

   analyse_tree(argv[1]);
   if (std::isnan(pedestals[0])) {
      std::fprintf(stderr, "%s: no data\n", argv[1]);
      return 1;
   }
   print_cross_talk(Form("%s/cross_talk_even.txt", argv[2]), false);
   print_cross_talk(Form("%s/cross_talk_odd.txt", argv[2]), true);

   display_peak_amp(3);
   auto canvas = static_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("amp_canvas_ch3"));
   if (canvas)
      canvas->SaveAs(Form("%s/amp_ch03.png", argv[2]));

   for (int k = 0; k < npeaks; ++k)
      std::printf("pulse %2d: channel 3 %8.3f ADC\n", k, peaks[k][3]);

   static xtalk_core::OnePass pass; // large: not on the stack
   if (xtalk_statistics(argv[1], pass) == 0) {
      using xtalk_core::PulsedParity;
      const int shown = static_cast<PulsedParity>(pass.pulsed) == PulsedParity::odd ? 0 : 1;
      std::printf("cross-talk of the %s channels: %s over %lld trains\n", xtalk_core::parity_name(shown),
                  xtalk_core::format_measurement(pass.ratio_overall[shown], pass.ratio_overall_error[shown], 100, " %")
                     .c_str(),
                  static_cast<long long>(pass.trains_used));
   }
   if (errors_reported > 0) {
      std::fprintf(stderr, "%s: %d error%s reported (above)\n", argv[0], errors_reported.load(),
                   errors_reported == 1 ? "" : "s");
      return 3;
   }
   return 0;
}
