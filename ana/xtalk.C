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
/// no gap, no train, data cut short), and trains that do not look as a train
/// should, are reported with ROOT's Error and Warning (analysis_run.h).

#include "xtalk.h"

// rootcling, making ACLiC's dictionary, and the interpreter, parsing this file
// again as that dictionary's payload whenever the library is loaded (both with
// __ROOTCLING__ defined), need only the declarations of xtalk.h: the
// definitions are in the library. Compilers and `.L ana/xtalk.C` see it all.
#if !defined(__ROOTCLING__)

#include "analysis_run.h"
#include "trains/cross_talk_table.h"

#include "TAxis.h"
#include "TClass.h"
#include "TError.h"
#include "TGraph.h"
#include "TH1F.h"
#include "TROOT.h"
#include "TString.h"
#include "TStyle.h"
#include "TVirtualPad.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

double pedestals[nchan];
double peaks[npeaks][nchan];

void analyse_tree(const char *fname)
{
   using namespace xtalk_core;
   // The sums grow in tables of this call and replace the shared ones only when
   // they are means: an analysis broken off (Ctrl-C at the prompt) leaves the
   // previous results, never partial sums.
   double ped[nchan], pk[npeaks][nchan];
   clear_tables(ped, pk);

   gStyle->SetOptStat(0);
   // With ROOT's implicit multithreading on (ROOT::EnableImplicitMT()), a
   // regular file is read on its threads; the tables are the same.
   const int threads = ROOT::IsImplicitMTEnabled() ? static_cast<int>(ROOT::GetThreadPoolSize()) : 1;
   const AnalysisRun run = run_analysis(
      fname, "analyse_tree", [&](auto &source) { return accumulate_trains(source, ped, pk); }, threads);
   if (run.interrupted)
      return;
   average_tables(run.counts.used_samples, ped, pk);
   std::memcpy(pedestals, ped, sizeof ped);
   std::memcpy(peaks, pk, sizeof pk);
}

void print_cross_talk(const char *fname, bool parity)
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

void print_cross_talk(char *fname, bool parity)
{
   print_cross_talk(static_cast<const char *>(fname), parity);
}

void display_peak_amp(int channel)
{
   if (channel < 0 || channel >= nchan) {
      Error("display_peak_amp", "channel %d is outside 0 to %d; nothing drawn", channel, nchan - 1);
      return;
   }
   // The graph and the canvas are made through ROOT's dictionaries, which load
   // the graphics libraries (Hist, Graf, Gpad) on this first use, and only the
   // virtual functions of the classes are called: the library itself then
   // needs nothing but libCore to load, and loading it stays quick (ACLiC
   // need not look for the libraries of TGraph's and TCanvas's symbols).
   TClass *graph_class = TClass::GetClass("TGraph");
   auto graph = graph_class ? static_cast<TGraph *>(graph_class->New()) : nullptr;
   if (!graph) {
      Error("display_peak_amp", "ROOT's TGraph is not available; nothing drawn");
      return;
   }
   graph->SetName("Graph");
   graph->Set(npeaks);
   for (int i = 0; i < npeaks; ++i)
      graph->SetPoint(i, i, peaks[i][channel]);

   int failed = 0;
   auto c1 = reinterpret_cast<TVirtualPad *>(gROOT->ProcessLineFast(
      Form("new TCanvas(\"amp_canvas_ch%d\", \"Amplitude of pulse / cross-talk in channel %d\", 900, 600)", channel,
           channel),
      &failed));
   if (!c1 || failed) {
      Error("display_peak_amp", "ROOT could not make the canvas; nothing drawn");
      delete graph;
      return;
   }
   graph->SetMarkerStyle(20);
   graph->SetMarkerSize(2);
   graph->SetMarkerColor(1);
   graph->Draw("AP");
   TH1F *frame = graph->GetHistogram();
   frame->GetXaxis()->SetTitle("peak #");
   frame->GetYaxis()->SetTitle("amplitude (ADC)");
   graph->SetTitle(Form("Amplitude as a function of peak # in channel %d", channel));
   c1->Modified();
}

#endif // !defined(__ROOTCLING__)
