/// \file
/// The whole result of one recording, in one call: both cross-talk tables, the
/// amplitude graph of every channel as PNG and as one 32-page PDF, an overview
/// colour map of the cross-talk by pulse and channel, and a short summary.
///
///     root -l -b -q -e '.L ana/xtalk.C+' 'macros/xtalk_report.C+("run42.txt", "report42")'
///
/// or `bin/xtalk-report run42.txt -o report42`. The report replaces the folder
/// as a whole (macros/report_folder.h): it is written into a staging folder
/// beside it, every file is checked as complete, and only then does it take
/// the folder's place, in one rename. Return value (the exit status of
/// `root -q`):
///
///   0    the report is complete and in place
///   1    the recording gives no complete tables (see the diagnostics)
///   2    bad arguments: no recording or folder, or a folder the report may not replace
///   3    the report could not be written (the reason is given); the folder is as it was
///   4    the recording could not be read completely (a read error)
///   128 + signal   interrupted (SIGINT, SIGTERM, SIGHUP); the folder is as it was
///
/// The counts of the summary (trains, samples used) come from a second pass
/// over the file with the library's reading code, so the recording must be a
/// file that can be read twice, not a pipe.

#include "../ana/xtalk.h"

#include "../ana/cross_talk_table.h"
#include "../ana/pulse_train.h"
#include "../ana/sample_reader.h"
#include "report_folder.h"

#include "TCanvas.h"
#include "TError.h"
#include "TH2D.h"
#include "TROOT.h"
#include "TString.h"
#include "TStyle.h"
#include "TSystem.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

/// What a second pass over the recording counts.
struct RecordingCounts {
   xtalk_core::TrainCounts trains;
   long long samples = 0;
   int read_errno = 0; ///< the reason of a read error
   bool same_tables = false; ///< the pass gave analyse_tree's tables, bit for bit
};

RecordingCounts count_recording(const char *recording)
{
   using namespace xtalk_core;
   RecordingCounts counts;
   errno = 0;
   std::ifstream in(recording);
   if (!in) {
      counts.read_errno = errno ? errno : ENOENT;
      return counts;
   }
   static double ped[nchan], pk[npeaks][nchan];
   SampleReader reader(in);
   counts.trains = analyse_samples(reader, ped, pk);
   counts.samples = reader.samples_read();
   if (reader.end() == xtalk_core::DataEnd::read_error)
      counts.read_errno = reader.read_errno() ? reader.read_errno() : EIO;
   counts.same_tables = std::memcmp(ped, pedestals, sizeof ped) == 0 && std::memcmp(pk, peaks, sizeof pk) == 0;
   return counts;
}

bool tables_complete()
{
   for (double v : pedestals)
      if (!std::isfinite(v))
         return false;
   for (auto &row : peaks)
      for (double v : row)
         if (!std::isfinite(v))
            return false;
   return true;
}

/// Colour map of the ratios of one parity's channels to the other parity's mean, pulse by channel.
TH2D *cross_talk_map(bool parity, const char *recording)
{
   double means[npeaks];
   xtalk_core::reference_means(peaks, parity, means);
   const char *shown = parity ? "odd" : "even";
   const char *reference = parity ? "even" : "odd";
   auto map = new TH2D(Form("cross_talk_%s", shown),
                       Form("%s channels / mean of the %s channels, %s;pulse;channel;ratio to the mean", shown, reference,
                            gSystem->BaseName(recording)),
                       npeaks, -0.5, npeaks - 0.5, nchan / 2, -0.5, nchan / 2 - 0.5);
   map->SetDirectory(nullptr);
   for (int i = 0; i < nchan / 2; ++i) {
      const int c = 2 * i + parity;
      map->GetYaxis()->SetBinLabel(i + 1, Form("ch %d", c));
      for (int k = 0; k < npeaks; ++k)
         map->SetBinContent(k + 1, i + 1, peaks[k][c] / means[k]);
   }
   map->SetStats(false);
   map->GetZaxis()->SetTitleOffset(1.5);
   return map;
}

/// Batch mode (the report goes to files; no windows for 34 canvases) and no
/// Info messages ("file has been created" for each of the 35 files) while the
/// report is made; both are restored when it is done, however it ends.
struct QuietBatch {
   const bool batch = gROOT->IsBatch();
   const int ignore_level = gErrorIgnoreLevel;
   QuietBatch()
   {
      gROOT->SetBatch(true);
      gErrorIgnoreLevel = std::max(ignore_level, int(kWarning));
   }
   ~QuietBatch()
   {
      gROOT->SetBatch(batch);
      gErrorIgnoreLevel = ignore_level;
   }
};

/// Counts ROOT's Error messages (and worse) while alive, passing every
/// message on to the handler that was there before.
struct ErrorCount {
   static inline int errors = 0;
   static inline ErrorHandlerFunc_t previous = nullptr;
   ErrorCount()
   {
      errors = 0;
      previous = SetErrorHandler([](int level, Bool_t abort, const char *location, const char *msg) {
         if (level >= kError)
            ++errors;
         (previous ? previous : DefaultErrorHandler)(level, abort, location, msg);
      });
   }
   ~ErrorCount() { SetErrorHandler(previous); }
};

/// Writes every file of the report into the staging folder; returns what
/// went wrong, or an empty text.
std::string write_report_files(const report_folder::ReportFolder &folder, const char *recording)
{
   auto in_stage = [&](const char *name) { return folder.stage_file(name); };
   const int errors_before = ErrorCount::errors;
   print_cross_talk(const_cast<char *>(in_stage("cross_talk_even.txt").c_str()), false);
   print_cross_talk(const_cast<char *>(in_stage("cross_talk_odd.txt").c_str()), true);
   if (ErrorCount::errors != errors_before)
      return "writing a cross-talk table failed (see above)";

   for (int c = 0; c < nchan; ++c) {
      display_peak_amp(c);
      auto canvas = static_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject(Form("amp_canvas_ch%d", c)));
      if (!canvas)
         return Form("display_peak_amp(%d) drew no canvas", c);
      canvas->SaveAs(in_stage(Form("amp_ch%02d.png", c)).c_str());
      // The first page opens the PDF, the last one closes it.
      canvas->Print((in_stage("amp_all.pdf") + (c == 0 ? "(" : c == nchan - 1 ? ")" : "")).c_str(),
                    Form("Title:channel %d", c));
      delete canvas;
   }

   auto overview = new TCanvas("xtalk_overview", Form("Cross-talk of %s", gSystem->BaseName(recording)), 1400, 600);
   overview->Divide(2, 1);
   for (int parity : {1, 0}) {
      overview->cd(2 - parity)->SetRightMargin(0.19);
      cross_talk_map(parity, recording)->Draw("COLZ");
   }
   overview->SaveAs(in_stage("overview.png").c_str());
   if (ErrorCount::errors != errors_before)
      return "ROOT reported an error while saving the plots (see above)";
   return "";
}

} // namespace

/// `ends_process`: the process exits with the returned status (bin/xtalk-report),
/// so the interrupt handling stays in place to the end.
int xtalk_report(const char *recording, const char *outdir, bool ends_process = false)
{
   const char *where = "xtalk_report";
   if (!recording || !*recording || !outdir || !*outdir) {
      Error(where, "usage: xtalk_report(recording, outdir)");
      return 2;
   }
   report_folder::InterruptGuard interrupts(ends_process);
   QuietBatch quiet;
   ErrorCount errors;

   // The folder is checked and locked before any work.
   report_folder::ReportFolder folder;
   if (!folder.open(outdir)) {
      Error(where, "%s; no report written", folder.error().c_str());
      return folder.bad_target() ? 2 : 3;
   }

   analyse_tree(recording);
   if (ErrorCount::errors > 0) {
      Error(where, "%s could not be read completely (see above); no report written", recording);
      return 4;
   }
   if (!tables_complete()) {
      Error(where, "%s gave no complete tables (see the messages above); no report written", recording);
      return 1;
   }
   const RecordingCounts counts = count_recording(recording);
   if (counts.read_errno) {
      Error(where, "reading %s a second time failed: %s; no report written", recording,
            std::strerror(counts.read_errno));
      return 4;
   }
   if (!counts.same_tables) {
      Error(where, "reading %s a second time gave other tables: did it change? no report written", recording);
      return 4;
   }

   std::string problem = write_report_files(folder, recording);
   for (const auto &name : report_folder::report_file_names())
      if (problem.empty())
         problem = report_folder::incomplete_file(folder.stage_report_fd(), name);
   if (problem.empty() && !folder.publish())
      problem = folder.error();
   if (!problem.empty()) {
      Error(where, "writing the report into %s failed: %s; no report written, the folder is as it was",
            folder.target_path().c_str(), problem.c_str());
      return 3;
   }
   if (!folder.note().empty())
      Warning(where, "%s", folder.note().c_str());

   std::string shown = outdir;
   while (shown.size() > 1 && shown.back() == '/')
      shown.pop_back();
   const double *lowest = std::min_element(std::begin(pedestals), std::end(pedestals));
   const double *highest = std::max_element(std::begin(pedestals), std::end(pedestals));
   double odd_means[npeaks], even_means[npeaks];
   xtalk_core::reference_means(peaks, true, odd_means);
   xtalk_core::reference_means(peaks, false, even_means);
   double odd_sum = 0, even_sum = 0;
   for (int k = 0; k < npeaks; ++k)
      for (int i = 0; i < nchan / 2; ++i) {
         odd_sum += peaks[k][2 * i + 1] / odd_means[k];
         even_sum += peaks[k][2 * i] / even_means[k];
      }
   printf("xtalk report of %s\n", recording);
   printf("  trains found    %lld\n", static_cast<long long>(counts.trains.trains));
   printf("  samples used    %lld of %lld read\n", static_cast<long long>(counts.trains.n), counts.samples);
   printf("  pedestals       %.1f (channel %d) to %.1f (channel %d) ADC\n", *lowest, int(lowest - pedestals), *highest,
          int(highest - pedestals));
   printf("  cross-talk      odd / mean of even %.3e, even / mean of odd %.3e (mean over pulses and channels)\n",
          odd_sum / (npeaks * nchan / 2), even_sum / (npeaks * nchan / 2));
   printf("  written to %s/\n", shown.c_str());
   printf("    cross_talk_even.txt, cross_talk_odd.txt   the tables\n");
   printf("    amp_ch00.png ... amp_ch31.png             amplitude of each channel\n");
   printf("    amp_all.pdf                               the same, one page per channel\n");
   printf("    overview.png                              cross-talk by pulse and channel\n");
   return 0;
}
