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
/// The recording is read once, by the analysis of analyse_tree with the
/// statistics on top (ana/train_statistics.h), so it may be a pipe; "-" is
/// standard input. Besides the plots and tables, summary.json holds the train
/// counts and checks, the pulsed parity, and the cross-talk of both parities
/// with its uncertainty; the terminal summary leads with the cross-talk of the
/// parity that was not pulsed.

#include "../ana/xtalk.h"

#include "../ana/analysis_run.h"
#include "../ana/cross_talk_table.h"
#include "../ana/train_statistics.h"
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

/// `text` as a JSON string.
std::string json_string(const std::string &text)
{
   std::string out = "\"";
   for (unsigned char ch : text) {
      if (ch == '"' || ch == '\\')
         out += '\\', out += static_cast<char>(ch);
      else if (ch < 0x20)
         out += Form("\\u%04x", ch);
      else
         out += static_cast<char>(ch);
   }
   return out + "\"";
}

/// A number as JSON has it: null for NaN and the infinities.
std::string json_number(double v)
{
   return std::isfinite(v) ? Form("%.10g", v) : "null";
}

const char *check_key(int kind)
{
   static const char *const keys[xtalk_core::train_check_kinds] = {"pulse_not_zero_line", "pedestal_zero_line",
                                                                   "second_gap", "late_start"};
   return keys[kind];
}

/// "even", "odd", or null when both or neither parity look pulsed.
std::string pulsed_json(int pulsed)
{
   using xtalk_core::PulsedParity;
   const auto p = static_cast<PulsedParity>(pulsed);
   return p == PulsedParity::even ? "\"even\"" : p == PulsedParity::odd ? "\"odd\"" : "null";
}

/// summary.json: what the report found, for programs to read.
std::string summary_json(const char *recording, const xtalk_core::AnalysisRun &run, const xtalk_core::OnePass &pass)
{
   using namespace xtalk_core;
   std::string j = "{\n";
   j += "  \"recording\": " + json_string(recording) + ",\n";
   j += Form("  \"trains\": %lld,\n", static_cast<long long>(run.counts.trains));
   j += Form("  \"trains_used\": %lld,\n", static_cast<long long>(pass.trains_used));
   j += Form("  \"samples_used\": %lld,\n", static_cast<long long>(run.counts.n));
   j += Form("  \"samples_read\": %lld,\n", run.samples_read);
   j += "  \"pulsed_parity\": " + pulsed_json(pass.pulsed) + ",\n";
   const auto &checks = run.counts.checks;
   j += Form("  \"checks\": {\"failed_trains\": %lld", static_cast<long long>(checks.failed_trains));
   for (int kind = 0; kind < train_check_kinds; ++kind)
      j += Form(", \"%s\": %lld", check_key(kind), static_cast<long long>(checks.failed[kind]));
   j += ", \"first_samples\": {";
   for (int kind = 0; kind < train_check_kinds; ++kind) {
      j += Form("%s\"%s\": [", kind ? ", " : "", check_key(kind));
      for (int i = 0; i < std::min<std::int64_t>(checks.failed[kind], TrainCheckCounts::kept); ++i)
         j += Form("%s%lld", i ? ", " : "", static_cast<long long>(checks.first_samples[kind][i]));
      j += "]";
   }
   j += "}},\n";
   auto list = [](const double *v) {
      std::string l = "[";
      for (int c = 0; c < nchan; ++c)
         l += (c ? ", " : "") + json_number(v[c]);
      return l + "]";
   };
   j += "  \"pedestal\": " + list(pass.pedestal_mean) + ",\n";
   j += "  \"noise\": " + list(pass.noise) + ",\n";
   j += "  \"cross_talk\": {\n";
   for (int p = 0; p < 2; ++p) {
      j += Form("    \"%s\": [", parity_name(p));
      for (int i = 0; i < half; ++i)
         j += Form("%s{\"channel\": %d, \"value\": %s, \"error\": %s}", i ? ", " : "", 2 * i + p,
                   json_number(pass.ratio_channel[p][i]).c_str(), json_number(pass.ratio_channel_error[p][i]).c_str());
      j += "],\n";
   }
   j += "    \"overall\": {";
   for (int p = 0; p < 2; ++p)
      j += Form("%s\"%s\": {\"value\": %s, \"error\": %s}", p ? ", " : "", parity_name(p),
                json_number(pass.ratio_overall[p]).c_str(), json_number(pass.ratio_overall_error[p]).c_str());
   j += "}\n  }\n}\n";
   return j;
}

/// "1.996 ± 0.007 %"
std::string percent(double value, double error)
{
   return Form("%.3f \u00b1 %.3f %%", 100 * value, 100 * error);
}

void print_summary(const char *recording, const std::string &shown, const xtalk_core::AnalysisRun &run,
                   const xtalk_core::OnePass &pass)
{
   using namespace xtalk_core;
   const double *lowest = std::min_element(std::begin(pedestals), std::end(pedestals));
   const double *highest = std::max_element(std::begin(pedestals), std::end(pedestals));
   const double *quietest = std::min_element(std::begin(pass.noise), std::end(pass.noise));
   const double *noisiest = std::max_element(std::begin(pass.noise), std::end(pass.noise));
   const auto &checks = run.counts.checks;
   printf("xtalk report of %s\n", recording);
   printf("  trains found    %lld, %lld used for the statistics\n", static_cast<long long>(run.counts.trains),
          static_cast<long long>(pass.trains_used));
   if (checks.failed_trains == 0)
      printf("  train checks    every train looks as a train should\n");
   else
      printf("  train checks    %lld trains do not look as a train should (left out of the statistics, kept in the "
             "tables): %s\n",
             static_cast<long long>(checks.failed_trains), describe_checks(checks).c_str());
   printf("  samples used    %lld of %lld read\n", static_cast<long long>(run.counts.n), run.samples_read);
   printf("  pedestals       %.1f (channel %d) to %.1f (channel %d) ADC; noise %.2f (channel %d) to %.2f (channel %d) "
          "ADC\n",
          *lowest, int(lowest - pedestals), *highest, int(highest - pedestals), *quietest, int(quietest - pass.noise),
          *noisiest, int(noisiest - pass.noise));
   const auto pulsed = static_cast<PulsedParity>(pass.pulsed);
   const int measured = pulsed == PulsedParity::even ? 1 : pulsed == PulsedParity::odd ? 0 : -1;
   if (measured >= 0) {
      printf("  pulsed parity   %s channels\n", parity_name(1 - measured));
      printf("  cross-talk      %s channels / mean of the %s, over the 15 pulses: %s overall\n", parity_name(measured),
             parity_name(1 - measured), percent(pass.ratio_overall[measured], pass.ratio_overall_error[measured]).c_str());
      for (int i = 0; i < half; ++i)
         printf("%sch %2d  %s%s", i % 4 == 0 ? "                  " : "    ", 2 * i + measured,
                percent(pass.ratio_channel[measured][i], pass.ratio_channel_error[measured][i]).c_str(),
                i % 4 == 3 ? "\n" : "");
   } else {
      printf("  pulsed parity   none found: %s parity looks pulsed; the cross-talk below is only each parity's ratio "
             "to the other\n",
             pulsed == PulsedParity::both ? "each" : "neither");
      for (int p = 0; p < 2; ++p)
         printf("  ratio           %s channels / mean of the %s: %s overall\n", parity_name(p), parity_name(1 - p),
                percent(pass.ratio_overall[p], pass.ratio_overall_error[p]).c_str());
   }
   printf("  written to %s/\n", shown.c_str());
   printf("    cross_talk_even.txt, cross_talk_odd.txt   the tables\n");
   printf("    amp_ch00.png ... amp_ch31.png             amplitude of each channel\n");
   printf("    amp_all.pdf                               the same, one page per channel\n");
   printf("    overview.png                              cross-talk by pulse and channel\n");
   printf("    summary.json                              counts, checks, noise, cross-talk with uncertainties\n");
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
std::string write_report_files(const report_folder::ReportFolder &folder, const char *recording,
                               const std::string &summary)
{
   auto in_stage = [&](const char *name) { return folder.stage_file(name); };
   const int errors_before = ErrorCount::errors;
   print_cross_talk(const_cast<char *>(in_stage("cross_talk_even.txt").c_str()), false);
   print_cross_talk(const_cast<char *>(in_stage("cross_talk_odd.txt").c_str()), true);
   if (ErrorCount::errors != errors_before)
      return "writing a cross-talk table failed (see above)";
   if (std::FILE *json = std::fopen(in_stage("summary.json").c_str(), "w")) {
      const bool written = std::fputs(summary.c_str(), json) >= 0;
      if (std::fclose(json) != 0 || !written)
         return "writing summary.json failed: " + std::string(std::strerror(errno));
   } else {
      return "cannot create summary.json: " + std::string(std::strerror(errno));
   }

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

   // One read: the tables as analyse_tree leaves them, and the statistics.
   using namespace xtalk_core;
   static OnePass pass; // 50 kB: not on the interpreter's stack
   const char *input = std::strcmp(recording, "-") == 0 ? "/dev/stdin" : recording;
   const AnalysisRun run = run_analysis(input, where, [](SampleReader &reader) { return analyse_with_statistics(reader, pass); });
   if (!run.opened || run.read_errno) {
      Error(where, "%s could not be read completely (see above); no report written", recording);
      return 4;
   }
   std::memcpy(pedestals, pass.pedestals, sizeof pedestals);
   std::memcpy(peaks, pass.peaks, sizeof peaks);
   gStyle->SetOptStat(0);
   if (!tables_complete()) {
      Error(where, "%s gave no complete tables (see the messages above); no report written", recording);
      return 1;
   }

   std::string problem = write_report_files(folder, recording, summary_json(recording, run, pass));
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
   print_summary(recording, shown, run, pass);
   return 0;
}
