/// \file
/// The whole result of one recording, in one call: both cross-talk tables, the
/// amplitude graph of every channel as PNG and as one 32-page PDF, an overview
/// colour map of the cross-talk by pulse and channel, and a short summary.
///
///     root -l -b -q -e '.L ana/xtalk.C+' 'macros/xtalk_report.C+("run42.txt", "report42")'
///
/// or `bin/xtalk-report run42.txt -o report42`. Returns 0 on success. A
/// recording that yields no complete tables returns 1 after the diagnostics,
/// and leaves no report behind: the files are written into a staging folder
/// and move into place only when all of them are there.
///
/// The counts of the summary (trains, samples used) come from a second pass
/// over the file with the library's reading code, so the recording must be a
/// file that can be read twice, not a pipe.

#include "../ana/xtalk.h"

#include "../ana/cross_talk_table.h"
#include "../ana/pulse_train.h"
#include "../ana/sample_reader.h"

#include "TCanvas.h"
#include "TError.h"
#include "TH2D.h"
#include "TROOT.h"
#include "TString.h"
#include "TStyle.h"
#include "TSystem.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {
namespace fs = std::filesystem;

/// What a second pass over the recording counts.
struct RecordingCounts {
   xtalk_core::TrainCounts trains;
   long long samples = 0;
   bool same_tables = false; ///< the pass gave analyse_tree's tables, bit for bit
};

RecordingCounts count_recording(const char *recording)
{
   using namespace xtalk_core;
   RecordingCounts counts;
   std::ifstream in(recording);
   if (!in)
      return counts;
   static double ped[nchan], pk[npeaks][nchan];
   SampleReader reader(in);
   counts.trains = analyse_samples(reader, ped, pk);
   counts.samples = reader.samples_read();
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

bool save(TCanvas *canvas, const std::string &path)
{
   canvas->SaveAs(path.c_str());
   return fs::exists(path) && fs::file_size(path) > 0;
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

/// Moves every file of `stage` into `outdir` and removes `stage`.
bool publish(const fs::path &stage, const fs::path &outdir)
{
   std::error_code ec;
   fs::create_directories(outdir, ec);
   for (const auto &entry : fs::directory_iterator(stage, ec)) {
      fs::rename(entry.path(), outdir / entry.path().filename(), ec);
      if (ec)
         return false;
   }
   fs::remove_all(stage, ec);
   return true;
}

} // namespace

int xtalk_report(const char *recording, const char *outdir)
{
   const char *where = "xtalk_report";
   if (!recording || !*recording || !outdir || !*outdir) {
      Error(where, "usage: xtalk_report(recording, outdir)");
      return 2;
   }
   QuietBatch quiet;

   analyse_tree(recording);
   if (!tables_complete()) {
      Error(where, "%s gave no complete tables (see the messages above); no report written", recording);
      return 1;
   }
   const RecordingCounts counts = count_recording(recording);
   if (!counts.same_tables) {
      Error(where, "reading %s a second time gave other tables: is it a pipe, or did it change? no report written",
            recording);
      return 1;
   }

   fs::path out = fs::path(outdir).lexically_normal();
   if (out.filename().empty()) // "report/" names the folder report
      out = out.parent_path();
   const fs::path stage = out.string() + ".partial";
   std::error_code ec;
   fs::remove_all(stage, ec);
   fs::create_directories(stage, ec);
   if (ec) {
      Error(where, "cannot create %s: %s", stage.c_str(), ec.message().c_str());
      return 1;
   }
   auto in_stage = [&](const std::string &name) { return (stage / name).string(); };

   bool ok = true;
   const std::string even = in_stage("cross_talk_even.txt"), odd = in_stage("cross_talk_odd.txt");
   print_cross_talk(const_cast<char *>(even.c_str()), false);
   print_cross_talk(const_cast<char *>(odd.c_str()), true);
   ok = ok && fs::exists(even) && fs::exists(odd);

   const std::string pdf = in_stage("amp_all.pdf");
   for (int c = 0; c < nchan && ok; ++c) {
      display_peak_amp(c);
      auto canvas = static_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject(Form("amp_canvas_ch%d", c)));
      ok = canvas && save(canvas, in_stage(Form("amp_ch%02d.png", c)));
      if (ok) // the first page opens the PDF, the last one closes it
         canvas->Print((pdf + (c == 0 ? "(" : c == nchan - 1 ? ")" : "")).c_str(), Form("Title:channel %d", c));
   }
   ok = ok && fs::exists(pdf);

   auto overview = new TCanvas("xtalk_overview", Form("Cross-talk of %s", recording), 1400, 600);
   overview->Divide(2, 1);
   for (int parity : {1, 0}) {
      overview->cd(2 - parity)->SetRightMargin(0.19);
      cross_talk_map(parity, recording)->Draw("COLZ");
   }
   ok = ok && save(overview, in_stage("overview.png"));

   if (!ok || !publish(stage, out)) {
      Error(where, "writing the report into %s failed; no report written", outdir);
      fs::remove_all(stage, ec);
      return 1;
   }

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
   printf("  written to %s/\n", outdir);
   printf("    cross_talk_even.txt, cross_talk_odd.txt   the tables\n");
   printf("    amp_ch00.png ... amp_ch31.png             amplitude of each channel\n");
   printf("    amp_all.pdf                               the same, one page per channel\n");
   printf("    overview.png                              cross-talk by pulse and channel\n");
   return 0;
}
