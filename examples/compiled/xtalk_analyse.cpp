// A compiled program that runs the xtalk analysis on one recording:
//
//    xtalk_analyse RECORDING OUTDIR
//
// writes OUTDIR/cross_talk_even.txt, OUTDIR/cross_talk_odd.txt and
// OUTDIR/amp_ch03.png, prints channel 3's amplitudes, and exits with 1 when the
// recording gave no data.

#include "xtalk.h"

#include "TCanvas.h"
#include "TROOT.h"
#include "TString.h"

#include <cmath>
#include <cstdio>

int main(int argc, char **argv)
{
   if (argc != 3) {
      std::fprintf(stderr, "usage: %s RECORDING OUTDIR\n", argv[0]);
      return 2;
   }
   gROOT->SetBatch(true); // no display needed: the graph goes to a file

   analyse_tree(argv[1]);
   if (std::isnan(pedestals[0])) {
      std::fprintf(stderr, "%s: no data\n", argv[1]);
      return 1;
   }
   print_cross_talk(Form("%s/cross_talk_even.txt", argv[2]), false);
   print_cross_talk(Form("%s/cross_talk_odd.txt", argv[2]), true);

   display_peak_amp(3);
   auto canvas = static_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("amp_canvas_ch3"));
   canvas->SaveAs(Form("%s/amp_ch03.png", argv[2]));

   for (int k = 0; k < npeaks; ++k)
      std::printf("pulse %2d: channel 3 %8.3f ADC\n", k, peaks[k][3]);
   return 0;
}
