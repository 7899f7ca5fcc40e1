/// \file
/// The whole result of one recording, in one call: report.pdf, the cross-talk
/// with its uncertainties (headline.png, overview.png), stability.png,
/// pedestal_noise.png, the amplitude of every channel (PNG, and all 32 in
/// amp_all.pdf), both cross-talk tables, summary.json, cross_talk.csv,
/// xtalk.root (macros/report_plots.h draws the plots), and a summary on the
/// terminal.
///
///     root -l -b -q -e '.L ana/xtalk.C+' 'macros/xtalk_report.C+("run42.txt", "report42")'
///
/// or `bin/xtalk-report run42.txt -o report42`. The report replaces the folder
/// as a whole (macros/report_folder.h): it is written into a staging folder
/// beside it, every file is checked as complete, and only then does it take
/// the folder's place, in one rename. Return value (the exit status of
/// `root -q`): one of macros/report_status.h.
///
/// The recording is read once, by the analysis of analyse_tree with the
/// statistics on top (ana/trains/train_statistics.h), so it may be a pipe; "-" is
/// standard input. The summary leads with the cross-talk of the parity that
/// was not pulsed. xtalk_report_follow makes the report of a recording still
/// being written, again and again (`bin/xtalk-report --follow`; macros/report_follow.h).

/// `ends_process`: the process exits with the returned status (bin/xtalk-report),
/// so the interrupt handling stays in place to the end. `threads`: how many
/// read a regular recording, all the process may use when 0. `ignore_lines`:
/// trains whose values are out of step with the channels (a line with a value
/// lost or added) are left out instead of failing the report.
int xtalk_report(const char *recording, const char *outdir, bool ends_process = false, int threads = 0,
                 bool ignore_lines = false);
/// The report of a recording still being written, published every `every`
/// seconds until it ends (below); the other arguments as xtalk_report's.
int xtalk_report_follow(const char *recording, const char *outdir, double every = 3, double idle = 10,
                        bool ends_process = false, int threads = 0, bool ignore_lines = false);

// rootcling, making ACLiC's dictionary, and the interpreter, parsing this file
// again as that dictionary's payload whenever the library is loaded (both with
// __ROOTCLING__ defined), need only the declaration above: the report is in
// the library. Parsing all of it and the headers it includes took the
// interpreter over a second on every start of bin/xtalk-report.
// Compilers and `.L macros/xtalk_report.C` see it all.
#if !defined(__ROOTCLING__)

#include "../ana/xtalk.h"

#include "../ana/analysis_run.h"
#include "../ana/input/line_check.h"
#include "../ana/trains/cross_talk_table.h"
#include "../ana/trains/findings.h"
#include "../ana/trains/measurement.h"
#include "../ana/trains/train_statistics.h"
#include "../ana/version.h"
#include "child_processes.h"
#include "json_text.h"
#include "pdf_boxes.h"
#include "report_folder.h"
#include "report_follow.h"
#include "report_html.h"
#include "report_phases.h"
#include "report_plots.h"
#include "root_messages.h"
#include "report_status.h"

#include "TCanvas.h"
#include "TClass.h"
#include "TError.h"
#include "TFile.h"
#include "TGraphErrors.h"
#include "TH1D.h"
#include "TH2D.h"
#include "TKey.h"
#include "TMemFile.h"
#include "TNamed.h"
#include "TParameter.h"
#include "TROOT.h"
#include "TString.h"
#include "TStyle.h"
#include "TSystem.h"
#include "TTree.h"
#include "TVirtualPad.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

/// The library's loading, as a step of the report's time (report_phases.h).
const bool loaded_marked = (report_phases::mark("library-loaded"), true);

bool tables_complete(const xtalk_core::OnePass &pass)
{
   for (double v : pass.pedestals)
      if (!std::isfinite(v))
         return false;
   for (auto &row : pass.peaks)
      for (double v : row)
         if (!std::isfinite(v))
            return false;
   return true;
}

/// The cross-talk table of `pk` for one parity, as print_cross_talk writes it.
std::string table_text(const double (&pk)[npeaks][nchan], bool parity)
{
   char *text = nullptr;
   std::size_t size = 0;
   std::FILE *out = open_memstream(&text, &size);
   if (!out)
      return "";
   xtalk_core::write_cross_talk_table(out, pk, parity);
   std::fclose(out);
   std::string table(text, size);
   std::free(text);
   return table;
}

/// A number as a CSV field: empty where there is none (a channel left out, one train's error).
std::string csv_number(double v)
{
   return std::isfinite(v) ? Form("%.10g", v) : "";
}

/// Errors for ROOT's objects, which have no "none": 0 where there is no error (one train).
double finite_or_zero(double v)
{
   return std::isfinite(v) ? v : 0;
}

/// A number as JSON has it: null for NaN and the infinities.
std::string json_number(double v)
{
   return std::isfinite(v) ? Form("%.10g", v) : "null";
}

/// "even", "odd", or null when both or neither parity look pulsed.
std::string pulsed_json(int pulsed)
{
   using xtalk_core::PulsedParity;
   const auto p = static_cast<PulsedParity>(pulsed);
   return p == PulsedParity::even ? "\"even\"" : p == PulsedParity::odd ? "\"odd\"" : "null";
}

/// What the report was made from, for a later run to tell whether it is still
/// up to date: the size and modification time of a regular file as they were
/// before the read (unknown, -1, for a pipe, "-" for standard input or an address),
/// and the library's build (the folder scripts/library.sh names after the
/// state of the sources and the ROOT).
struct Provenance {
   long long size = -1;
   long long mtime_ns = -1;
   std::string library_build;
};

Provenance provenance_of(const char *recording)
{
   Provenance p;
   struct stat st;
   if (std::strcmp(recording, "-") != 0 && ::stat(recording, &st) == 0 && S_ISREG(st.st_mode)) {
      p.size = st.st_size;
      p.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
   }
   const char *build_dir = gSystem->GetBuildDir();
   if (build_dir && *build_dir)
      p.library_build = gSystem->BaseName(build_dir);
   return p;
}

/// A cross-talk value with its error as JSON: {"value": v, "error": e,
/// "trains": n, "text": "1.9959 ± 0.0070 %"} (in percent, with the digits the
/// error supports), and the Student-t 68 % interval below few_trains trains;
/// `first_fields` go before them.
std::string json_measurement(double value, double error, std::int64_t trains, const std::string &first_fields = "")
{
   std::string j = "{" + first_fields + "\"value\": " + json_number(value) + ", \"error\": " + json_number(error) +
                   Form(", \"trains\": %lld", static_cast<long long>(trains)) +
                   ", \"text\": " + json_text::quote(xtalk_core::format_measurement(value, error, 100, " %"));
   const double t = xtalk_core::interval68_factor(trains);
   if (trains < xtalk_core::few_trains && std::isfinite(t * error))
      j += ", \"interval68\": [" + json_number(value - t * error) + ", " + json_number(value + t * error) + "]";
   return j + "}";
}

std::string json_fit(const xtalk_core::LineFit &fit)
{
   return "{\"slope\": " + json_number(fit.slope) + ", \"slope_error\": " + json_number(fit.slope_error) +
          ", \"intercept\": " + json_number(fit.intercept) + ", \"intercept_error\": " +
          json_number(fit.intercept_error) + ", \"chi2\": " + json_number(fit.chi2) + Form(", \"ndf\": %d}", fit.ndf);
}

/// summary.json: what the report found, for programs to read.
std::string summary_json(const char *recording, const xtalk_core::AnalysisRun &run, const xtalk_core::OnePass &pass,
                         const xtalk_core::Findings &findings, const Provenance &source)
{
   using namespace xtalk_core;
   std::string j = "{\n";
   j += "  \"recording\": " + json_text::quote(recording) + ",\n";
   j += Form("  \"trains\": %lld,\n", static_cast<long long>(run.counts.trains));
   j += Form("  \"trains_used\": %lld,\n", static_cast<long long>(pass.trains_used));
   j += Form("  \"samples_used\": %lld,\n", static_cast<long long>(run.counts.used_samples));
   j += Form("  \"samples_read\": %lld,\n", static_cast<long long>(run.samples_read));
   j += "  \"pulsed_parity\": " + pulsed_json(pass.pulsed) + ",\n";
   j += std::string("  \"measured_parity\": ") + (xtalk_core::measured_parity(static_cast<PulsedParity>(pass.pulsed)) == 0 ? "\"even\"" : "\"odd\"") + ",\n";
   const auto &checks = run.counts.checks;
   j += Form("  \"checks\": {\"failed_trains\": %lld", static_cast<long long>(checks.failed_trains));
   for (int kind = 0; kind < train_check_kinds; ++kind)
      j += Form(", \"%s\": %lld", xtalk_core::train_check_key(kind), static_cast<long long>(checks.failed[kind]));
   j += Form(", \"clipped_values\": %lld", static_cast<long long>(pass.clipped_trains));
   j += Form(", \"channels_shifted\": %lld", static_cast<long long>(pass.shifted_trains));
   j += ", \"first_samples\": {";
   for (int kind = 0; kind < train_check_kinds; ++kind) {
      j += Form("%s\"%s\": [", kind ? ", " : "", xtalk_core::train_check_key(kind));
      for (int i = 0; i < std::min<std::int64_t>(checks.failed[kind], TrainCheckCounts::kept); ++i)
         j += Form("%s%lld", i ? ", " : "", static_cast<long long>(checks.first_samples[kind][i]));
      j += "]";
   }
   j += ", \"clipped_values\": [";
   for (int i = 0; i < std::min<std::int64_t>(pass.clipped_trains, TrainCheckCounts::kept); ++i)
      j += Form("%s%lld", i ? ", " : "", static_cast<long long>(pass.clipped_first_samples[i]));
   j += "]}},\n";
   auto list = [](const double *v) {
      std::string l = "[";
      for (int c = 0; c < nchan; ++c)
         l += (c ? ", " : "") + json_number(v[c]);
      return l + "]";
   };
   std::string clipped = "[";
   for (int c = 0; c < nchan; ++c)
      clipped += Form("%s%lld", c ? ", " : "", static_cast<long long>(pass.clipped_channel[c]));
   j += "  \"clipping\": {\"trains\": " + std::to_string(pass.clipped_trains) + ", \"largest_value\": " +
        std::to_string(pass.clip_high) + ", \"trains_per_channel\": " + clipped + "]},\n";
   j += "  \"pedestal\": " + list(pass.pedestal_mean) + ",\n";
   j += "  \"noise\": " + list(pass.noise) + ",\n";
   j += "  \"common_noise\": " + json_number(pass.common_noise) + ",\n";
   j += "  \"noise_correlation\": " + json_number(pass.noise_correlation) + ",\n";
   j += Form("  \"pedestal_model\": \"%s\",\n", pass.pedestal_model == interpolated ? "interpolated" : "after_pulses");
   j += Form("  \"drift\": {\"flagged\": %s, \"trains\": %lld, ", pass.drift_flagged ? "true" : "false",
             static_cast<long long>(pass.drift_trains));
   j += "\"per_train\": {\"value\": " + json_number(pass.drift) + ", \"error\": " + json_number(pass.drift_error) +
        "}, \"along_recording\": {\"value\": " + json_number(pass.recording_drift) +
        ", \"error\": " + json_number(pass.recording_drift_error) + "}, \"per_channel\": " + list(pass.drift_channel) +
        "},\n";
   j += "  \"cross_talk\": {\n";
   for (int p = 0; p < 2; ++p) {
      j += Form("    \"%s\": [", parity_name(p));
      for (int i = 0; i < half; ++i)
         j += (i ? ", " : "") + json_measurement(pass.ratio_channel[p][i], pass.ratio_channel_error[p][i],
                                                 pass.ratio_channel_trains[p][i], Form("\"channel\": %d, ", 2 * i + p));
      j += "],\n";
   }
   j += "    \"overall\": {";
   for (int p = 0; p < 2; ++p)
      j += Form("%s\"%s\": ", p ? ", " : "", parity_name(p)) +
           json_measurement(pass.ratio_overall[p], pass.ratio_overall_error[p], pass.ratio_overall_trains[p]);
   j += "},\n    \"overall_after_pulses\": {";
   for (int p = 0; p < 2; ++p)
      j += Form("%s\"%s\": ", p ? ", " : "", parity_name(p)) +
           json_measurement(pass.ratio_overall_after_pulses[p], pass.ratio_overall_after_pulses_error[p],
                            pass.ratio_overall_trains[p]);
   j += "},\n    \"overall_tables\": {";
   for (int p = 0; p < 2; ++p)
      j += Form("%s\"%s\": %s", p ? ", " : "", parity_name(p), json_number(pass.ratio_overall_tables[p]).c_str());
   j += "},\n    \"against_pulse\": {";
   for (int p = 0; p < 2; ++p)
      j += Form("%s\"%s\": ", p ? ", " : "", parity_name(p)) + json_fit(findings.pulse_fit[p]);
   j += "},\n    \"channels\": {";
   for (int p = 0; p < 2; ++p) {
      const Consistency &c = findings.channels[p];
      j += Form("%s\"%s\": {\"chi2\": %s, \"ndf\": %d, \"rms\": %s}", p ? ", " : "", parity_name(p),
                json_number(c.chi2).c_str(), c.ndf, json_number(c.rms).c_str());
   }
   j += "}\n  },\n";
   j += Form("  \"tables\": \"%s\",\n", pass.used_peaks_are_tables ? "all_trains" : "trains_used");
   auto known = [](long long v) { return v < 0 ? std::string("null") : std::to_string(v); };
   j += "  \"recording_size\": " + known(source.size) + ",\n";
   j += "  \"recording_mtime_ns\": " + known(source.mtime_ns) + ",\n";
   j += "  \"library_build\": " + (source.library_build.empty() ? "null" : json_text::quote(source.library_build)) + ",\n";
   j += "  \"xtalk_version\": " + json_text::quote(xtalk_version) + "\n";
   j += "}\n";
   return j;
}

/// "1.996 ± 0.007 %", with the digits the error supports.
std::string percent(double value, double error)
{
   return xtalk_core::format_measurement(value, error, 100, " %");
}

/// The parity shown as cross-talk (xtalk_core::measured_parity).
int measured_parity(const xtalk_core::OnePass &pass)
{
   return xtalk_core::measured_parity(static_cast<xtalk_core::PulsedParity>(pass.pulsed));
}

bool pulsed_found(const xtalk_core::OnePass &pass)
{
   using xtalk_core::PulsedParity;
   const auto p = static_cast<PulsedParity>(pass.pulsed);
   return p == PulsedParity::even || p == PulsedParity::odd;
}

/// The first sample of the first train that failed a check.
long long first_failed_sample(const xtalk_core::TrainCheckCounts &checks)
{
   long long first = 0;
   for (int kind = 0; kind < xtalk_core::train_check_kinds; ++kind)
      if (checks.failed[kind] > 0 && (first == 0 || checks.first_samples[kind][0] < first))
         first = checks.first_samples[kind][0];
   return first;
}

/// "0", "511" or "0 or 511": the edges at which channels were left out.
std::string edges_text(const xtalk_core::OnePass &pass)
{
   const std::string high = std::to_string(pass.clip_high);
   return pass.clipped_zero && pass.clipped_high ? "0 or " + high : pass.clipped_zero ? "0" : high;
}

/// "channels 3, 5 and 7"
std::string channel_list(const std::int64_t (&per_channel)[nchan])
{
   std::string text;
   int n = 0;
   for (int c = 0; c < nchan; ++c)
      if (per_channel[c] > 0)
         text += (n++ ? ", " : "") + std::to_string(c);
   return (n == 1 ? "channel " : "channels ") + text;
}

/// The summary of the findings, a line each: for the terminal and the first page of report.pdf.
std::vector<std::string> summary_lines(const char *recording, const xtalk_core::AnalysisRun &run,
                                       const xtalk_core::OnePass &pass, const xtalk_core::Findings &findings)
{
   using namespace xtalk_core;
   std::vector<std::string> lines;
   const double *lowest = std::min_element(std::begin(pass.pedestal_mean), std::end(pass.pedestal_mean));
   const double *highest = std::max_element(std::begin(pass.pedestal_mean), std::end(pass.pedestal_mean));
   const double *quietest = std::min_element(std::begin(pass.noise), std::end(pass.noise));
   const double *noisiest = std::max_element(std::begin(pass.noise), std::end(pass.noise));
   const auto &checks = run.counts.checks;
   const long long used = pass.trains_used;
   lines.push_back(Form("xtalk report of %s", recording));
   lines.push_back(Form("  trains found    %lld, %lld used for the statistics", static_cast<long long>(run.counts.trains),
                        used));
   if (checks.failed_trains == 0)
      lines.push_back("  train checks    every train looks as a train should");
   else
      lines.push_back(Form("  train checks    %lld trains do not look as a train should (left out of the statistics): %s",
                           static_cast<long long>(checks.failed_trains), describe_checks(checks).c_str()));
   if (pass.clipped_trains > 0)
      lines.push_back(Form("  clipping        %lld %s with pulses at or near %s: %s, each left out from its first "
                           "such train on; first at sample %lld",
                           static_cast<long long>(pass.clipped_trains), pass.clipped_trains == 1 ? "train" : "trains",
                           edges_text(pass).c_str(), channel_list(pass.clipped_channel).c_str(),
                           static_cast<long long>(pass.clipped_first_samples[0])));
   if (pass.shifted_trains > 0)
      lines.push_back(Form("  out of step     %lld trains from sample %lld on have the other parity pulsed: their values "
                           "are out of step with the channels (left out of the statistics)",
                           static_cast<long long>(pass.shifted_trains),
                           static_cast<long long>(pass.shifted_first_sample)));
   lines.push_back(Form("  samples used    %lld of %lld read", static_cast<long long>(run.counts.used_samples),
                        static_cast<long long>(run.samples_read)));
   lines.push_back(Form("  pedestals       %.1f (channel %d) to %.1f (channel %d) ADC; noise %.2f (channel %d) to %.2f "
                        "(channel %d) ADC",
                        *lowest, int(lowest - pass.pedestal_mean), *highest, int(highest - pass.pedestal_mean),
                        *quietest, int(quietest - pass.noise), *noisiest, int(noisiest - pass.noise)));
   lines.push_back(Form("  common noise    %s shared by all channels; correlation of two channels' noise %s",
                        format_measurement(pass.common_noise, NAN, 1, " ADC").c_str(),
                        format_measurement(pass.noise_correlation, NAN).c_str()));
   std::string drift = Form("  drift           baseline before the trains - pedestal after: %s per train (%lld %s)",
                            format_measurement(pass.drift, pass.drift_error, 1, " ADC").c_str(),
                            static_cast<long long>(pass.drift_trains), pass.drift_trains == 1 ? "train" : "trains");
   if (std::isfinite(pass.recording_drift))
      drift += "; along the recording " + format_measurement(pass.recording_drift, pass.recording_drift_error, 1, " ADC");
   lines.push_back(drift);
   const int measured = measured_parity(pass);
   if (pass.drift_flagged)
      lines.push_back(Form("                  flagged: every figure uses the pedestal interpolated across each train; "
                           "with the pedestal after the pulses the %s channels would give %s",
                           parity_name(measured),
                           percent(pass.ratio_overall_after_pulses[measured],
                                   pass.ratio_overall_after_pulses_error[measured])
                              .c_str()));
   if (!pass.used_peaks_are_tables)
      lines.push_back(Form("  tables          of the %lld trains used%s; analyse_tree's tables (every train taken up%s) "
                           "give %.4g %% overall for the %s channels",
                           used, pass.drift_flagged ? ", the pedestal interpolated" : "",
                           pass.drift_flagged ? ", the pedestal after the pulses" : "",
                           100 * pass.ratio_overall_tables[measured], parity_name(measured)));
   if (used == 1)
      lines.push_back("  few trains      one train only: the values have no uncertainty");
   else if (used < few_trains)
      lines.push_back(Form("  few trains      only %lld trains: the errors are uncertain themselves; a 68 %% interval "
                           "is %.2f times the error wide on each side (Student's t, %lld %s of freedom)",
                           used, findings.interval68, used - 1, used == 2 ? "degree" : "degrees"));
   if (pulsed_found(pass)) {
      lines.push_back(Form("  pulsed parity   %s channels", parity_name(1 - measured)));
      lines.push_back(Form("  cross-talk      %s channels / mean of the %s, over the 15 pulses: %s overall",
                           parity_name(measured), parity_name(1 - measured),
                           percent(pass.ratio_overall[measured], pass.ratio_overall_error[measured]).c_str()));
      std::string row;
      for (int i = 0; i < half; ++i) {
         row += Form("%sch %2d  %s", i % 4 == 0 ? "                  " : "    ", 2 * i + measured,
                     percent(pass.ratio_channel[measured][i], pass.ratio_channel_error[measured][i]).c_str());
         if (i % 4 == 3) {
            lines.push_back(row);
            row.clear();
         }
      }
      const LineFit &fit = findings.pulse_fit[measured];
      if (fit.valid)
         lines.push_back(Form("  along pulses    slope %s per pulse, chi2/ndf %.2f (%d)",
                              format_measurement(fit.slope, fit.slope_error, 100, " %").c_str(), fit.chi2_ndf(),
                              fit.ndf));
      const Consistency &c = findings.channels[measured];
      if (c.n > 1)
         lines.push_back(Form("  channels        chi2/ndf %.2f (%d) about their mean; RMS spread %.3g %%", c.chi2 / c.ndf,
                              c.ndf, 100 * c.rms));
   } else {
      lines.push_back(Form("  pulsed parity   none found: %s parity looks pulsed; the cross-talk below is only each "
                           "parity's ratio to the other",
                           static_cast<PulsedParity>(pass.pulsed) == PulsedParity::both ? "each" : "neither"));
      for (int p = 0; p < 2; ++p)
         lines.push_back(Form("  ratio           %s channels / mean of the %s: %s overall", parity_name(p),
                              parity_name(1 - p), percent(pass.ratio_overall[p], pass.ratio_overall_error[p]).c_str()));
   }
   return lines;
}

void print_summary(const std::vector<std::string> &lines, const std::string &shown)
{
   for (const auto &line : lines)
      printf("%s\n", line.c_str());
   printf("  written to %s/\n", shown.c_str());
   printf("    report.pdf                                the report: summary, plots, tables, amplitudes\n");
   printf("    headline.png                              cross-talk per channel, with its uncertainty\n");
   printf("    overview.png                              cross-talk by pulse and channel\n");
   printf("    stability.png, pedestal_noise.png         along the recording; pedestal and noise per channel\n");
   printf("    amp_ch00.png ... amp_ch31.png, amp_all.pdf  amplitude of each channel, with its uncertainty\n");
   printf("    cross_talk_even.txt, cross_talk_odd.txt   the tables\n");
   printf("    summary.json, cross_talk.csv              the numbers, for programs and spreadsheets\n");
   printf("    xtalk.root                                graphs, histograms and the tree of trains, for ROOT\n");
   printf("    report.html                               all of it in a browser: bin/xtalk-view %s\n", shown.c_str());
}

/// xtalk.root's compression: ZLIB, whatever this ROOT's default or the user's
/// .rootrc, as report.html's JSROOT reads it without other codecs.
const int root_file_compression = ROOT::CompressionSettings(ROOT::RCompressionSetting::EAlgorithm::kZLIB, 1);

/// A new tree of trains in the current directory, its branches reading `row`.
TTree *make_trains_tree(xtalk_core::TrainRecord &row)
{
   using namespace xtalk_core;
   auto tree = new TTree("trains", "one entry per complete train, in the order they were taken up");
   tree->Branch("train", &row.number, "train/L");
   tree->Branch("first_sample", &row.first_sample, "first_sample/L");
   tree->Branch("flags", &row.flags, "flags/i");
   tree->Branch("pedestal", row.pedestal, ("pedestal[" + std::to_string(nchan) + "]/D").c_str());
   tree->Branch("amp", row.amp, ("amp[" + std::to_string(npeaks) + "][" + std::to_string(nchan) + "]/D").c_str());
   tree->Branch("cross_talk", row.cross_talk, "cross_talk[2]/D");
   return tree;
}

/// A chunk of consecutive trains, compressed on a thread of its own into a
/// tree of the same layout in a file in memory; its baskets are then copied
/// as they are into xtalk.root's tree (fast cloning), the chunks in order.
struct TrainsChunk {
   std::vector<xtalk_core::TrainRecord> trains;
   std::unique_ptr<TMemFile> file;
   TTree *tree = nullptr; ///< owned by `file`
   xtalk_core::TrainRecord row;

   /// Fills and compresses the tree; false if it could not be written.
   bool compress(long long index)
   {
      file = std::make_unique<TMemFile>(("trains_chunk_" + std::to_string(index)).c_str(), "RECREATE", "",
                                        root_file_compression);
      TDirectory::TContext in_file(file.get()); // this thread's own current directory
      tree = make_trains_tree(row);
      for (const auto &train : trains) {
         row = train;
         if (tree->Fill() < 0)
            return false;
      }
      trains = {};
      file->Write(); // the baskets, the tree and the classes' streamer info, which the copy reads
      return !file->TestBit(TFile::kWriteError);
   }
};

/// The trains a chunk holds: XTALK_TRAINS_CHUNK when set (the tests take small
/// chunks, to have several), else 1024, about 4 MB of entries. The chunks, and
/// so the tree's baskets, depend on the recording alone, not on the threads.
std::size_t trains_per_chunk()
{
   const char *set = gSystem->Getenv("XTALK_TRAINS_CHUNK");
   const long long n = set ? std::atoll(set) : 0;
   return n > 0 ? static_cast<std::size_t>(n) : 1024;
}

/// xtalk.root, for refits, restyling and the TBrowser: opened before the
/// recording is read, so that the tree of trains is filled as they come
/// (`add_train`) and memory stays flat; the rest is written by `finish`. The
/// trains are compressed in chunks of consecutive ones, up to `threads`
/// chunks at once each on a thread of its own, and the main thread appends
/// each chunk's baskets to the tree in train order.
class ResultFile {
public:
   ResultFile(const std::string &path, int threads)
      : file_(TFile::Open(path.c_str(), "RECREATE", "", root_file_compression)),
        tree_(nullptr),
        chunk_trains_(trains_per_chunk()),
        threads_(std::max(1, threads))
   {
      if (!file_ || file_->IsZombie())
         return;
      file_->cd();
      tree_ = make_trains_tree(row_);
   }
   ~ResultFile()
   {
      delete file_;
      for (TProfile *profile : {stability.amplitude[0], stability.amplitude[1], stability.cross_talk[0],
                                stability.cross_talk[1], stability.pedestal})
         delete profile;
   }
   bool opened() const { return tree_ != nullptr; }

   void add_train(const xtalk_core::TrainRecord &train)
   {
      chunk_.push_back(train);
      if (chunk_.size() == chunk_trains_)
         send_chunk();
      stability.add(train);
   }

   /// The last trains are added: their chunk goes to be compressed. A
   /// recording of one chunk has its tree filled here, no thread gaining.
   void trains_done()
   {
      if (chunks_ > 0)
         return send_chunk();
      for (const auto &train : chunk_) {
         row_ = train;
         tree_->Fill();
      }
      chunk_ = {};
   }

   report_plots::Stability stability; ///< the plots along the recording, filled with the tree

   /// Writes everything else and closes the file; returns what went wrong, or an empty text.
   std::string finish(const char *recording, const xtalk_core::AnalysisRun &run, const xtalk_core::OnePass &pass)
   {
      using namespace xtalk_core;
      trains_done();
      while (!compressing_.empty())
         append_oldest();
      TDirectory::TContext in_file(file_);
      for (int c = 0; c < nchan; ++c) {
         TGraphErrors graph(npeaks);
         graph.SetName(Form("amp_ch%02d", c));
         graph.SetTitle(Form("Amplitude of channel %d, mean of %lld trains;pulse;amplitude (ADC)", c,
                             static_cast<long long>(pass.trains_used)));
         // A channel left out (clipped) has no points; one train gives no errors.
         int points = 0;
         for (int k = 0; k < npeaks; ++k)
            if (std::isfinite(pass.used_peaks[k][c])) {
               graph.SetPoint(points, k, pass.used_peaks[k][c]);
               graph.SetPointError(points++, 0, finite_or_zero(pass.amp_se[k][c]));
            }
         graph.Set(points);
         // Stored with the graph, so that "AP" in ROOT and JSROOT draws it as
         // the report does: markers, and a frame with room around pulse 0 and 14.
         graph.SetMarkerStyle(20);
         if (points > 0)
            graph.GetXaxis()->SetLimits(-0.7, npeaks - 0.3);
         graph.Write();
      }
      for (int p = 0; p < 2; ++p) {
         const char *name = parity_name(p), *other = parity_name(1 - p);
         // The channel axis in channel numbers: the parity's channels p, p + 2,
         // ... are the centres of bins two wide, so that FindBin(channel) finds
         // them; the labels name them.
         const double first_edge = p - 1.0, last_edge = p - 1.0 + 2 * half;
         auto map = new TH2D(Form("cross_talk_%s", name),
                             Form("%s channels / mean of the %s;pulse;channel;cross-talk (%%)", name, other), npeaks,
                             -0.5, npeaks - 0.5, half, first_edge, last_edge);
         auto channel = new TH1D(Form("cross_talk_channel_%s", name),
                                 Form("%s channels / mean of the %s, over the pulses;channel;cross-talk (%%)", name,
                                      other),
                                 half, first_edge, last_edge);
         channel->SetMarkerStyle(20);
         for (int i = 0; i < half; ++i) {
            const char *label = Form("ch %d", 2 * i + p); // shown at the bins' centres
            map->GetYaxis()->SetBinLabel(i + 1, label);
            channel->GetXaxis()->SetBinLabel(i + 1, label);
            for (int k = 0; k < npeaks; ++k)
               if (std::isfinite(pass.ratio[p][k][i])) { // a channel left out has empty bins
                  map->SetBinContent(k + 1, i + 1, 100 * pass.ratio[p][k][i]);
                  map->SetBinError(k + 1, i + 1, 100 * finite_or_zero(pass.ratio_error[p][k][i]));
               }
            if (std::isfinite(pass.ratio_channel[p][i])) {
               channel->SetBinContent(i + 1, 100 * pass.ratio_channel[p][i]);
               channel->SetBinError(i + 1, 100 * finite_or_zero(pass.ratio_channel_error[p][i]));
            }
         }
      }
      auto pedestal = new TH1D("pedestal", "pedestal of each channel (mean over the trains used);channel;ADC", nchan,
                               -0.5, nchan - 0.5);
      auto noise = new TH1D("noise", "pedestal noise (RMS about each train's pedestal);channel;ADC", nchan, -0.5,
                            nchan - 0.5);
      for (int c = 0; c < nchan; ++c) {
         pedestal->SetBinContent(c + 1, pass.pedestal_mean[c]);
         noise->SetBinContent(c + 1, pass.noise[c]);
      }
      TNamed("recording", recording).Write();
      const int pulsed = pass.pulsed;
      TNamed("pulsed_parity", pulsed == int(PulsedParity::even)  ? "even"
                              : pulsed == int(PulsedParity::odd) ? "odd"
                              : pulsed == int(PulsedParity::both) ? "both look pulsed"
                                                                   : "neither looks pulsed")
         .Write();
      TParameter<Long64_t>("trains_found", run.counts.trains).Write();
      TParameter<Long64_t>("trains_used", pass.trains_used).Write();
      TParameter<Long64_t>("samples_used", run.counts.used_samples).Write();
      TParameter<Long64_t>("failed_trains", run.counts.checks.failed_trains).Write();
      // A value that is not there (one train has no error) is not written.
      for (int p = 0; p < 2; ++p) {
         if (std::isfinite(pass.ratio_overall[p]))
            TParameter<double>(Form("cross_talk_overall_%s", parity_name(p)), pass.ratio_overall[p]).Write();
         if (std::isfinite(pass.ratio_overall_error[p]))
            TParameter<double>(Form("cross_talk_overall_%s_error", parity_name(p)), pass.ratio_overall_error[p])
               .Write();
      }
      for (TProfile *profile : {stability.amplitude[0], stability.amplitude[1], stability.cross_talk[0],
                                stability.cross_talk[1], stability.pedestal})
         profile->Write();
      file_->Write();
      file_->Close();
      const bool failed = file_->TestBit(TFile::kWriteError) || !tree_written_;
      return failed ? "writing xtalk.root failed (see above)" : "";
   }

private:
   /// Hands the trains gathered so far to a thread of their own, once one of
   /// the `threads_` chunks being compressed is appended.
   void send_chunk()
   {
      if (chunk_.empty())
         return;
      if (compressing_.size() >= static_cast<std::size_t>(threads_))
         append_oldest();
      ROOT::EnableThreadSafety(); // trees filled and files written on several threads at once
      auto chunk = std::make_unique<TrainsChunk>();
      chunk->trains.swap(chunk_);
      // On a thread of its own; where none can be started, on this one when it is appended.
      compressing_.push_back(std::async(std::launch::async | std::launch::deferred,
                                        [chunk = std::move(chunk), index = chunks_++]() mutable {
                                           return chunk->compress(index) ? std::move(chunk) : nullptr;
                                        }));
   }

   /// Appends the oldest chunk's compressed baskets to the tree.
   void append_oldest()
   {
      const std::unique_ptr<TrainsChunk> chunk = compressing_.front().get();
      compressing_.pop_front();
      if (!chunk) {
         Error("xtalk_report", "the tree of trains could not be compressed in memory");
         tree_written_ = false;
         return;
      }
      TDirectory::TContext in_file(file_);
      const Long64_t entries = tree_->GetEntries() + chunk->tree->GetEntries();
      if (tree_->CopyEntries(chunk->tree, -1, "fast") < 0 || tree_->GetEntries() != entries) {
         Error("xtalk_report", "the tree of trains in xtalk.root could not be written");
         tree_written_ = false;
      }
   }

   TFile *file_;
   TTree *tree_;
   xtalk_core::TrainRecord row_; ///< what tree_'s branches read: a recording of one chunk is filled through it
   const std::size_t chunk_trains_;
   const int threads_;
   std::vector<xtalk_core::TrainRecord> chunk_; ///< the trains gathered for the next chunk
   /// The chunks sent, oldest first, not yet appended (a future from std::async waits for its thread when destroyed).
   std::deque<std::future<std::unique_ptr<TrainsChunk>>> compressing_;
   long long chunks_ = 0;
   bool tree_written_ = true;
};

/// How many child processes read xtalk.root's tree back, a part each.
constexpr int max_check_processes = 4;

/// What keeps xtalk.root from reading back whole, or an empty text: ROOT must
/// open it without recovering it (as it does a file that was not closed),
/// read every object in it, and every entry of the tree of `trains` trains,
/// these in parts read by child processes at once (up to `cores` - 1 of them:
/// 0.4 s in one on a 1 GB recording's 30,000 trains).
std::string unreadable_root_file(const std::string &path, std::int64_t trains, int cores)
{
   std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "READ"));
   if (!file || file->IsZombie())
      return "xtalk.root does not open in ROOT";
   if (file->TestBit(TFile::kRecovered))
      return "xtalk.root is damaged: ROOT had to recover it";
   for (TObject *entry : *file->GetListOfKeys()) {
      std::unique_ptr<TObject> object(static_cast<TKey *>(entry)->ReadObj());
      if (!object)
         return Form("xtalk.root is damaged: %s does not read back", entry->GetName());
   }
   auto tree = file->Get<TTree>("trains");
   if (!tree || tree->GetEntries() != trains)
      return "xtalk.root is damaged: its tree of trains is missing or short";
   const int parts = static_cast<int>(std::clamp<std::int64_t>(trains / 2000, 1, std::min(max_check_processes, std::max(1, cores - 1))));
   const bool read = child_processes::run(
      parts, parts > 1 ? parts : 0,
      [&](int part) {
         // A child opens the file afresh: nothing of the report's own copy is shared.
         std::unique_ptr<TFile> own(parts > 1 ? TFile::Open(path.c_str(), "READ") : nullptr);
         TTree *entries = parts > 1 ? (own && !own->IsZombie() ? own->Get<TTree>("trains") : nullptr) : tree;
         if (!entries)
            return false;
         for (Long64_t i = trains * part / parts; i < trains * (part + 1) / parts; ++i)
            if (entries->GetEntry(i) <= 0) {
               Error("xtalk_report", "train %lld of the tree in xtalk.root does not read back",
                     static_cast<long long>(i));
               return false;
            }
         return true;
      },
      [] {});
   return read ? "" : "xtalk.root is damaged: a train of its tree does not read back";
}

/// cross_talk.csv: parity,pulse,channel,ratio,error,measured, one row per
/// parity, pulse and channel; `measured` is true on the rows of the parity
/// shown as cross-talk (the pulsed parity's rows are ratios near 1/cross-talk).
std::string cross_talk_csv(const xtalk_core::OnePass &pass)
{
   using namespace xtalk_core;
   std::string csv = "parity,pulse,channel,ratio,error,measured\n";
   const int measured = measured_parity(pass);
   for (int p = 0; p < 2; ++p)
      for (int k = 0; k < npeaks; ++k)
         for (int i = 0; i < half; ++i)
            csv += Form("%s,%d,%d,%s,%s,%s\n", parity_name(p), k, 2 * i + p, csv_number(pass.ratio[p][k][i]).c_str(),
                        csv_number(pass.ratio_error[p][k][i]).c_str(), p == measured ? "true" : "false");
   return csv;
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

/// Writes `text` (any bytes) to the file `path`; returns what went wrong, or an empty text.
std::string write_text_file(const std::string &path, const char *name, const std::string &text)
{
   std::FILE *out = std::fopen(path.c_str(), "w");
   if (!out)
      return Form("cannot create %s: %s", name, std::strerror(errno));
   errno = 0;
   const std::size_t wrote = std::fwrite(text.data(), 1, text.size(), out);
   const int write_errno = errno;
   if (std::fclose(out) != 0)
      return Form("writing %s failed: %s", name, std::strerror(errno));
   if (wrote != text.size())
      return write_errno ? Form("writing %s failed: %s", name, std::strerror(write_errno))
                         : Form("writing %s failed: %zu of its %zu bytes were written", name, wrote, text.size());
   return "";
}

std::string read_file(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

/// Prints each PDF, page by page, inside the staging folder under its plain
/// name (ROOT's PDF takes its title from the file name it is given, which
/// `title` then replaces). ROOT's PDF library is loaded first,
/// while the working directory is still the user's: with it that of the
/// staging folder, no path of the user's reaches ROOT's library search.
struct PdfDocument {
   const char *name;
   std::string title;
   std::vector<TCanvas *> pages;
};

std::string print_pdfs(const report_folder::ReportFolder &folder, const std::vector<PdfDocument> &documents)
{
   if (!TClass::GetClass("TPDF"))
      return "ROOT's PDF library does not load";
   const int before = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (before < 0 || fchdir(folder.stage_report_fd()) != 0) {
      const std::string problem = Form("cannot enter the staging folder: %s", std::strerror(errno));
      if (before >= 0)
         close(before);
      return problem;
   }
   for (const auto &[name, title, pages] : documents)
      for (std::size_t i = 0; i < pages.size(); ++i) // the first page opens the file, the last one closes it
         pages[i]->Print(Form("%s%s", name, pages.size() == 1 ? "" : i == 0 ? "(" : i + 1 == pages.size() ? ")" : ""),
                         Form("Title:%s", pages[i]->GetTitle()));
   const bool back = fchdir(before) == 0;
   close(before);
   if (!back)
      return Form("cannot return to the working directory: %s", std::strerror(errno));
   // Pages the size of their drawings, not drawings in a corner of A4.
   for (const auto &document : documents) {
      const std::string path = folder.stage_file(document.name);
      const std::string fitted = pdf_boxes::fit_pages_to_drawings(read_file(path), document.title);
      if (fitted.empty())
         continue; // not laid out as expected: left as ROOT wrote it
      const std::string problem = write_text_file(path, document.name, fitted);
      if (!problem.empty())
         return problem;
   }
   return "";
}

/// How many child processes save the PNGs beside this one, which prints the
/// PDFs meanwhile: a PNG takes about 20 ms, the PDFs about 140 ms.
constexpr int max_png_processes = 8;

/// `cores`: how many the report may use; the PNGs are saved by that many processes (max_png_processes at most).
/// Deletes `canvas` with what report_plots.h drew on it, which its pads do not
/// own: a report made again and again in one process (--follow) keeps none of it.
void delete_canvas(TCanvas *canvas)
{
   std::vector<TVirtualPad *> pads = {canvas};
   while (!pads.empty()) {
      TVirtualPad *pad = pads.back();
      pads.pop_back();
      for (TObject *object : *pad->GetListOfPrimitives())
         if (object->InheritsFrom(TVirtualPad::Class()))
            pads.push_back(static_cast<TVirtualPad *>(object));
         else if (object->InheritsFrom(TH1::Class()) || object->InheritsFrom(TGraph::Class()) ||
                  object->InheritsFrom("TLine") || object->InheritsFrom("TPave"))
            object->SetBit(kCanDelete);
   }
   delete canvas;
}

std::string write_report_files(const report_folder::ReportFolder &folder, const char *recording,
                               const std::string &summary, const std::string &csv, ResultFile &results,
                               const xtalk_core::OnePass &pass, const std::vector<std::string> &summary_lines,
                               int cores)
{
   auto in_stage = [&](const char *name) { return folder.stage_file(name); };
   const int errors_before = root_messages::Collector::errors_now();
   // The tables of the trains used: print_cross_talk's format, from the same result as every other file.
   const std::string even_table = table_text(pass.used_peaks, false), odd_table = table_text(pass.used_peaks, true);
   const std::string html = report_html::page(summary);
   for (const auto &[name, text] : {std::pair<const char *, const std::string &>{"cross_talk_even.txt", even_table},
                                    std::pair<const char *, const std::string &>{"cross_talk_odd.txt", odd_table},
                                    std::pair<const char *, const std::string &>{"summary.json", summary},
                                    std::pair<const char *, const std::string &>{"cross_talk.csv", csv},
                                    std::pair<const char *, const std::string &>{"report.html", html}}) {
      const std::string problem = write_text_file(in_stage(name), name, text);
      if (!problem.empty())
         return problem;
   }

   report_phases::mark("text-files");
   const report_plots::Context ctx{gSystem->BaseName(recording), pass, measured_parity(pass), pulsed_found(pass)};
   std::vector<TCanvas *> amplitudes;
   std::vector<std::pair<TCanvas *, std::string>> pngs;
   for (int c = 0; c < nchan; ++c) {
      amplitudes.push_back(report_plots::amplitude(ctx, c));
      pngs.emplace_back(amplitudes.back(), Form("amp_ch%02d.png", c));
   }
   TCanvas *headline = report_plots::headline(ctx);
   TCanvas *overview = report_plots::overview(ctx);
   TCanvas *stability = report_plots::stability(ctx, results.stability);
   TCanvas *pedestal_noise = report_plots::pedestal_noise(ctx);
   pngs.emplace_back(headline, "headline.png");
   pngs.emplace_back(overview, "overview.png");
   pngs.emplace_back(stability, "stability.png");
   pngs.emplace_back(pedestal_noise, "pedestal_noise.png");
   auto save_png = [&](int i) {
      const int before = root_messages::Collector::errors_now();
      pngs[i].first->SaveAs(in_stage(pngs[i].second.c_str()).c_str());
      return root_messages::Collector::errors_now() == before;
   };
   // The first one here: it loads ROOT's graphics (plugins, libraries, fonts)
   // once, for the child processes that save the others too.
   bool pngs_saved = save_png(0);
   report_phases::mark("first-png");

   const std::string title = "Cross-talk report of " + ctx.recording;
   std::vector<TCanvas *> pages = {report_plots::text_page("report_summary", title.c_str(), summary_lines, false),
                                   headline, overview};
   for (const auto &[table, text] : {std::pair<const char *, const std::string &>{"cross_talk_odd.txt", odd_table},
                                     std::pair<const char *, const std::string &>{"cross_talk_even.txt", even_table}}) {
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
         lines.push_back(line);
      pages.push_back(report_plots::text_page(Form("report_%s", table), Form("%s of %s", table, ctx.recording.c_str()),
                                              lines, true));
   }
   pages.push_back(stability);
   pages.push_back(pedestal_noise);
   pages.insert(pages.end(), amplitudes.begin(), amplitudes.end());
   std::string pdf_problem;
   // An interrupt meanwhile waits until the children are gone, so that the
   // staging folder is removed with nothing writing into it.
   report_folder::detail::without_interrupts([&] {
      const int processes = std::min(cores - 1, max_png_processes);
      pngs_saved = child_processes::run(
                      int(pngs.size()) - 1, processes, [&](int i) { return save_png(i + 1); },
                      [&] {
                         // Painted here as saving the PNG would paint them: their first
                         // painting adds what the PDF then draws (a graph's title box)
                         // to their pads, in the same order.
                         for (std::size_t i = 1; i < pngs.size(); ++i)
                            pngs[i].first->Paint();
                         pdf_problem = print_pdfs(folder, {{"report.pdf", title, pages},
                                                           {"amp_all.pdf", "Amplitudes of " + ctx.recording, amplitudes}});
                      }) &&
                   pngs_saved;
   });
   for (TCanvas *canvas : pages)
      delete_canvas(canvas);
   report_phases::mark("png-pdf");
   if (!pdf_problem.empty())
      return pdf_problem;
   if (root_messages::Collector::errors_now() != errors_before || !pngs_saved)
      return "ROOT reported an error while saving the plots (see above)";
   return "";
}

/// What one report is made of: the file it reads (`input`), the recording's
/// name as the report shows it, where it came from, and for a report of a
/// recording still being written the member "live" of its summary.
struct ReportSource {
   const char *input;
   const char *name;
   Provenance provenance;
   std::string live;
};

/// What a report found, for the terminal.
struct ReportOutcome {
   std::vector<std::string> lines; ///< the summary, a line each
   long long trains_used = 0;
   std::string cross_talk; ///< "1.996 ± 0.007 % (odd channels)"
};

/// The summary with the member "live" last, when there is one.
std::string live_summary(std::string summary, const std::string &live)
{
   const std::size_t end = summary.rfind("\n}\n");
   if (live.empty() || end == std::string::npos)
      return summary;
   return summary.substr(0, end) + ",\n  \"live\": " + live + "\n}\n";
}

/// Makes the report of `source` in the open `folder` and publishes it; returns
/// the exit status (as xtalk_report's) and, when 0, what it found in `outcome`.
int report_into(report_folder::ReportFolder &folder, const ReportSource &source, int threads, bool ignore_lines,
                ReportOutcome &outcome)
{
   const char *where = "xtalk_report";
   const char *input = source.input;
   const char *name = source.name;
   // One read: the tables as analyse_tree leaves them, and the statistics.
   using namespace xtalk_core;
   const auto result = std::make_unique<OnePass>(); // 70 kB: not on the interpreter's stack
   OnePass &pass = *result;
   std::int64_t complete_trains = 0;
   ResultFile results(folder.stage_file("xtalk.root"), threads > 0 ? threads : available_cores());
   if (!results.opened()) {
      Error(where, "cannot create xtalk.root in %s; no report written", folder.target_path().c_str());
      return report_status::not_written;
   }
   const AnalysisRun run = run_analysis(
      input, where,
      [&](auto &source) {
         return analyse_with_statistics(source, pass, [&](const TrainRecord &train) {
            ++complete_trains;
            results.add_train(train);
         });
      },
      threads > 0 ? threads : available_cores());
   results.trains_done(); // the last chunk compressed while the plots are drawn
   report_phases::mark("analysis");
   if (run.interrupted) // Ctrl-C, whose own action let the run go on
      return report_status::by_signal + SIGINT;
   if (!run.opened || run.read_errno) {
      Error(where, "%s could not be read completely (see above); no report written", name);
      return report_status::read_failed;
   }
   gStyle->SetOptStat(0);
   if (!tables_complete(pass)) {
      Error(where, "%s gave no complete tables (see the messages above); no report written", name);
      return report_status::no_usable_train;
   }
   // Trains out of step with the channels: where a regular file's lines show why.
   std::string line_problem;
   const bool trains_failed = run.counts.checks.failed_trains > 0;
   if ((pass.shifted_trains > 0 || pass.trains_used == 0 || trains_failed) && plain_regular_file(input)) {
      const LineBreak lines = find_line_break(input);
      if (lines.read && lines.first_values == nchan && lines.line > 0)
         line_problem = Form("line %lld holds %lld values where the lines before hold %d", 
                             static_cast<long long>(lines.line), static_cast<long long>(lines.values), nchan);
      else if (lines.read && lines.first_values != nchan && lines.first_values > 0)
         line_problem = Form("its lines hold %lld values, not %d", static_cast<long long>(lines.first_values), nchan);
   }
   if (!line_problem.empty() && pass.trains_used > 0 && !ignore_lines && pass.shifted_trains == 0) {
      Error(where,
            "%s: %s, and %lld trains do not look as a train should from sample %lld on; no report written. With "
            "--ignore-lines the values are read regardless of lines, and those trains are left out",
            name, line_problem.c_str(), static_cast<long long>(run.counts.checks.failed_trains),
            static_cast<long long>(first_failed_sample(run.counts.checks)));
      return report_status::no_usable_train;
   }
   if (pass.shifted_trains > 0 && !ignore_lines) {
      Error(where,
            "%s: the values are out of step with the channels from the train at sample %lld on (the last train "
            "in step is at sample %lld; %lld trains have the other parity pulsed)%s%s; no report written. With "
            "--ignore-lines the values are read regardless of lines, and those trains are left out",
            name, static_cast<long long>(pass.shifted_first_sample),
            static_cast<long long>(pass.in_step_last_sample), static_cast<long long>(pass.shifted_trains),
            line_problem.empty() ? "" : ": ", line_problem.c_str());
      return report_status::no_usable_train;
   }
   if (pass.trains_used == 0) {
      std::string why = Form("%lld trains found, %lld complete", static_cast<long long>(run.counts.trains),
                             static_cast<long long>(complete_trains));
      if (!line_problem.empty())
         why += "; " + line_problem;
      if (run.counts.checks.failed_trains > 0)
         why += Form("; %lld do not look as a train should: %s", static_cast<long long>(run.counts.checks.failed_trains),
                     describe_checks(run.counts.checks).c_str());
      Error(where, "%s has no train to measure (%s); no report written", name, why.c_str());
      return report_status::no_usable_train;
   }
   const int measured = measured_parity(pass);
   if (!std::isfinite(pass.ratio_overall[measured])) {
      Error(where, "%s gives no cross-talk of the %s channels from its %lld trains%s; no report written", name,
            parity_name(measured), static_cast<long long>(pass.trains_used),
            pass.clipped_trains > 0
               ? Form(": %lld trains have pulses at or near %s (%s), which are left out",
                      static_cast<long long>(pass.clipped_trains), edges_text(pass).c_str(),
                      channel_list(pass.clipped_channel).c_str())
               : "");
      return report_status::no_usable_train;
   }

   const Findings findings = findings_of(pass);
   std::vector<std::string> lines = summary_lines(name, run, pass, findings);
   const std::string summary = live_summary(summary_json(name, run, pass, findings, source.provenance), source.live);
   std::string problem = write_report_files(folder, name, summary, cross_talk_csv(pass), results, pass, lines,
                                            threads > 0 ? threads : available_cores());
   if (problem.empty())
      problem = results.finish(name, run, pass);
   report_phases::mark("root-file");
   if (problem.empty())
      problem = unreadable_root_file(folder.stage_file("xtalk.root"), complete_trains,
                                     threads > 0 ? threads : available_cores());
   report_phases::mark("root-check");
   if (problem.empty() && !folder.publish()) // checks every other file as complete
      problem = folder.error();
   report_phases::mark("published");
   if (!problem.empty()) {
      Error(where, "writing the report into %s failed: %s; no report written, the folder is as it was",
            folder.target_path().c_str(), problem.c_str());
      return report_status::not_written;
   }
   if (!folder.note().empty())
      Warning(where, "%s", folder.note().c_str());
   outcome.lines = std::move(lines);
   outcome.trains_used = pass.trains_used;
   outcome.cross_talk = percent(pass.ratio_overall[measured], pass.ratio_overall_error[measured]) + " (" +
                        parity_name(measured) + " channels)";
   return report_status::done;
}

/// What every report holds while it runs: the interrupts taken over, ROOT in
/// batch mode and quiet, its errors counted, and its folder, checked and
/// locked before any work (open()); the recording as it is read and as the
/// messages and files name it (an address without the password it may hold).
struct ReportRun {
   ReportRun(const char *recording, bool ends_process)
      : interrupts(ends_process),
        input(std::strcmp(recording, "-") == 0 ? "/dev/stdin" : recording),
        shown_name(xtalk_core::name_to_show(recording))
   {
   }
   /// 0, or the exit status when the folder cannot be had (said).
   int open(const char *outdir)
   {
      if (folder.open(outdir, input))
         return report_status::done;
      Error("xtalk_report", "%s; no report written", folder.error().c_str());
      return folder.bad_target() ? report_status::bad_arguments : report_status::not_written;
   }
   const char *name() const { return shown_name.c_str(); }

   report_folder::InterruptGuard interrupts;
   QuietBatch quiet;
   /// Counts the errors: one while a file is written fails the report.
   root_messages::Collector messages{root_messages::Collector::Mode::pass_on, root_messages::keep_none};
   report_folder::ReportFolder folder;
   const char *const input;
   const std::string shown_name;
};

} // namespace

int xtalk_report(const char *recording, const char *outdir, bool ends_process, int threads, bool ignore_lines)
{
   report_phases::mark("called");
   const char *where = "xtalk_report";
   if (!recording || !*recording || !outdir || !*outdir) {
      Error(where, "usage: xtalk_report(recording, outdir)");
      return report_status::bad_arguments;
   }
   ReportRun report(recording, ends_process);
   if (const int status = report.open(outdir))
      return status;
   report_phases::mark("folder-opened");

   const auto outcome = std::make_unique<ReportOutcome>();
   const Provenance provenance = provenance_of(recording); // before the read: a file changed during it looks changed
   const int status = report_into(report.folder, {report.input, report.name(), provenance, ""}, threads,
                                  ignore_lines, *outcome);
   if (status != report_status::done)
      return status;

   std::string shown = outdir;
   while (shown.size() > 1 && shown.back() == '/')
      shown.pop_back();
   print_summary(outcome->lines, shown);
   report_phases::mark("summary");
   return report_status::done;
}

/// The report of a recording still being written (a regular file that grows,
/// or a pipe; macros/report_follow.h): made again from what has been written
/// and published every `every` seconds, until the recording ends (a pipe's
/// end, or a regular file not grown for `idle` seconds); the last report is
/// that of the whole recording, as xtalk_report makes it, and its summary goes
/// to the terminal. Each report before the last has the member "live" in its
/// summary.json, which the open report.html looks for. Returns as xtalk_report;
/// interrupted, the last report published stays in place.
int xtalk_report_follow(const char *recording, const char *outdir, double every, double idle, bool ends_process,
                        int threads, bool ignore_lines)
{
   const char *where = "xtalk_report";
   if (!recording || !*recording || !outdir || !*outdir || !(every > 0) || !(idle > 0)) {
      Error(where, "usage: xtalk_report_follow(recording, outdir, every > 0, idle > 0)");
      return report_status::bad_arguments;
   }
   if (xtalk_core::is_remote_address(recording)) {
      Error(where, "a recording that is followed is a file or a pipe, not an address");
      return report_status::bad_arguments;
   }
   ReportRun report(recording, ends_process);
   if (const int status = report.open(outdir))
      return status;
   report_folder::ReportFolder &folder = report.folder;
   const char *name = report.name();
   std::string shown = outdir;
   while (shown.size() > 1 && shown.back() == '/')
      shown.pop_back();

   report_follow::FollowInterrupts follow_interrupts;
   report_follow::GrowingCopy copy;
   const std::string target = folder.target_path();
   const std::string beside = target.rfind('/') == 0 ? "/" : target.substr(0, target.rfind('/'));
   if (!copy.open(recording, beside, report_follow::FollowInterrupts::caught)) {
      if (report_follow::FollowInterrupts::caught)
         return report_status::by_signal + report_follow::FollowInterrupts::caught;
      Error(where, "%s: %s; no report written", name, copy.error().c_str());
      return report_status::not_written;
   }
   const std::string copy_path = copy.path();
   const auto outcome = std::make_unique<ReportOutcome>();
   bool fresh = true; // the stage that open() made is still empty
   const int status = report_follow::follow(copy, {every, idle}, [&](bool last, const std::string &live) -> int {
      if (!fresh && !folder.open_next()) {
         Error(where, "%s; the report published last stays", folder.error().c_str());
         return folder.bad_target() ? report_status::bad_arguments : report_status::not_written;
      }
      fresh = false;
      // The recording's size and time as the offline report takes them, before the read.
      const int made = report_into(folder, {copy_path.c_str(), name, provenance_of(recording), live}, threads,
                                   ignore_lines, *outcome);
      if (made == report_status::done && !last)
         std::fprintf(stderr, "%s: %lld trains used, cross-talk %s: published in %s/\n", name, outcome->trains_used,
                      outcome->cross_talk.c_str(), shown.c_str());
      return made;
   });
   if (status > report_status::by_signal) {
      Error(where, "interrupted (signal %d): the report published last stays in %s/", status - report_status::by_signal,
            shown.c_str());
      return status;
   }
   if (status != report_status::done)
      return status;
   print_summary(outcome->lines, shown);
   return report_status::done;
}

#endif // !defined(__ROOTCLING__)
