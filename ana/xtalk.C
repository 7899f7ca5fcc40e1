/// \file
/// Cross-talk analysis of a 32-channel readout, loaded into ROOT with
///
///     root [0] .L ana/xtalk.C+
///     root [1] analyse_tree("data/example.txt");
///     root [2] print_cross_talk("xtalk_odd.txt", 1);
///     root [3] display_peak_amp(3);
///
/// `analyse_tree` finds the pulse trains in a recording and leaves the mean
/// pedestal of every channel in `pedestals` and its pedestal-subtracted mean
/// at each of the 15 pulses in `peaks`. `print_cross_talk` writes the table of
/// one parity's channels as a fraction of the mean of the other parity, and
/// `display_peak_amp` draws one channel's amplitude against the pulse number.
///
/// Problems that leave the tables without data (a file that cannot be opened,
/// no gap, no train, data cut short) are reported with ROOT's Error and Warning.

#include "xtalk.h"

#include "cross_talk_table.h"
#include "pulse_train.h"
#include "sample_reader.h"

#include "TAxis.h"
#include "TCanvas.h"
#include "TError.h"
#include "TGraph.h"
#include "TString.h"
#include "TStyle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

double pedestals[nchan];
double peaks[npeaks][nchan];

namespace {
using namespace xtalk_core;

/// Says where and why the data of `fname` ended, unless it simply ran out after a complete sample.
void report_data_end(const char *fname, const SampleReader &reader)
{
   const char *where = "analyse_tree";
   const long long sample = reader.samples_read() + 1;
   const int dropped = reader.unfinished_values();
   switch (reader.end()) {
   case DataEnd::not_yet:
   case DataEnd::end_of_input:
      if (dropped > 0)
         Warning(where, "%s ends inside sample %lld after %d of its %d values; that sample is not used", fname, sample,
                 dropped, nchan);
      break;
   case DataEnd::not_a_number:
   case DataEnd::out_of_range: {
      const TString found = reader.end() == DataEnd::not_a_number
                               ? TString::Format("found \"%s\" where a number was expected", reader.end_text().c_str())
                               : TString::Format("the number %s is outside the 32-bit range", reader.end_text().c_str());
      Warning(where,
              "%s: the data ends at line %lld, column %lld (byte %lld): %s; "
              "%d %s of sample %lld %s dropped, everything after is ignored",
              fname, reader.end_line(), reader.end_column(), reader.end_offset(), found.Data(), dropped,
              dropped == 1 ? "value" : "values", sample, dropped == 1 ? "is" : "are");
      break;
   }
   case DataEnd::read_error:
      Error(where, "error reading %s after byte %lld: %s; the data ends there", fname, reader.end_offset(),
            std::strerror(reader.read_errno()));
      break;
   }
}

} // namespace

void analyse_tree(const char *fname)
{
   using namespace xtalk_core;
   // The sums grow in tables of this call and replace the shared ones only when
   // they are means: an analysis broken off (Ctrl-C at the prompt) leaves the
   // previous results, never partial sums.
   double ped[nchan], pk[npeaks][nchan];
   clear_tables(ped, pk);

   std::ifstream in;
   int open_errno = 0;
   if (fname) {
      errno = 0;
      in.open(fname);
      open_errno = errno;
   }
   gStyle->SetOptStat(0);

   TrainCounts counts;
   if (!fname) {
      Error("analyse_tree", "no file name given (null pointer); the tables are NaN");
   } else if (!in.is_open()) {
      Error("analyse_tree", "cannot open %s: %s; the tables are NaN", fname,
            open_errno ? std::strerror(open_errno) : "reason unknown");
   } else {
      SampleReader reader(in);
      counts = accumulate_trains(reader, ped, pk);
      in.close();
      report_data_end(fname, reader);
      // After a read error, the Error above says why there is no data.
      if (reader.end() != DataEnd::read_error) {
         if (!counts.gap_reached)
            Warning("analyse_tree",
                    "%s: no gap (a zero line followed by a line of zeros) in %lld samples; the tables are NaN", fname,
                    reader.samples_read());
         else if (counts.trains == 0)
            Warning("analyse_tree", "%s: no pulse train after the gap; the tables are NaN", fname);
      }
   }
   average_tables(counts.n, ped, pk);
   std::memcpy(pedestals, ped, sizeof ped);
   std::memcpy(peaks, pk, sizeof pk);
}

void print_cross_talk(char *fname, bool parity)
{
   if (!fname) {
      Error("print_cross_talk", "no file name given (null pointer); nothing written");
      return;
   }
   std::FILE *outfile = std::fopen(fname, "w");
   if (!outfile) {
      Error("print_cross_talk", "cannot create %s: %s; nothing written", fname, std::strerror(errno));
      return;
   }
   xtalk_core::write_cross_talk_table(outfile, peaks, parity);
   // A full disk shows only when the buffered table is flushed: report it.
   const bool write_failed = std::ferror(outfile) != 0;
   const bool close_failed = std::fclose(outfile) != 0;
   if (write_failed || close_failed)
      Error("print_cross_talk", "writing %s failed: %s; the table is incomplete", fname, std::strerror(errno));
}

void display_peak_amp(int channel)
{
   if (channel < 0 || channel >= nchan) {
      Error("display_peak_amp", "channel %d is outside 0 to %d; nothing drawn", channel, nchan - 1);
      return;
   }
   auto graph = new TGraph(npeaks);
   for (int i = 0; i < npeaks; ++i)
      graph->SetPoint(i, i, peaks[i][channel]);

   auto c1 = new TCanvas(Form("amp_canvas_ch%d", channel), Form("Amplitude of pulse / cross-talk in channel %d", channel),
                         900, 600);
   graph->SetMarkerStyle(20);
   graph->SetMarkerSize(2);
   graph->SetMarkerColor(1);
   graph->Draw("AP");
   graph->GetXaxis()->SetTitle("peak #");
   graph->GetYaxis()->SetTitle("amplitude (ADC)");
   graph->SetTitle(Form("Amplitude as a function of peak # in channel %d", channel));
   c1->Modified();
}
