/// The report's xtalk.root read back in a fresh ROOT process: every object by
/// name and type, the amplitude graphs against analyse_tree's `peaks` and the
/// statistics' standard errors, the cross-talk histograms against the
/// statistics, the tree against the trains.
///
///     root.exe -l -b -q -e '.L ana/xtalk.C+' -e '.L macros/xtalk_statistics.C+' \
///        'tests/report/read_root_file.C("REPORT/xtalk.root", "RECORDING")'

#include "../root/check.h"

#include "TFile.h"
#include "TGraphErrors.h"
#include "TH1D.h"
#include "TH2D.h"
#include "TNamed.h"
#include "TParameter.h"
#include "TTree.h"

void read_root_file(const char *path, const char *recording)
{
   analyse_tree(recording);
   static xtalk_core::OnePass pass;
   check(xtalk_statistics(recording, pass) == 0, "the statistics of the recording");

   TFile *file = TFile::Open(path);
   check(file && !file->IsZombie() && !file->TestBit(TFile::kRecovered), std::string("xtalk.root opens: ") + path);
   if (!file)
      finish("xtalk.root");

   int graphs = 0;
   for (int c = 0; c < nchan; ++c) {
      auto g = dynamic_cast<TGraphErrors *>(file->Get(Form("amp_ch%02d", c)));
      if (!g || g->GetN() != npeaks)
         continue;
      bool same = true;
      for (int k = 0; k < npeaks; ++k)
         same = same && g->GetPointX(k) == k && g->GetPointY(k) == peaks[k][c] &&
                g->GetErrorY(k) == pass.amp_se[k][c] && pass.amp_se[k][c] >= 0;
      graphs += same && g->GetMarkerStyle() == 20; // drawn with "AP", it shows its points
   }
   check(graphs == nchan, Form("32 TGraphErrors amp_chNN of 15 points: peaks and their standard errors (%d)", graphs));

   for (int p = 0; p < 2; ++p) {
      const char *name = xtalk_core::parity_name(p);
      auto map = dynamic_cast<TH2D *>(file->Get(Form("cross_talk_%s", name)));
      auto channel = dynamic_cast<TH1D *>(file->Get(Form("cross_talk_channel_%s", name)));
      check(map && map->GetNbinsX() == npeaks && map->GetNbinsY() == 16, Form("TH2D cross_talk_%s, pulse x channel", name));
      check(channel && channel->GetNbinsX() == 16, Form("TH1D cross_talk_channel_%s", name));
      if (!map || !channel)
         continue;
      bool same = true, found = true;
      for (int i = 0; i < 16; ++i) {
         const int c = 2 * i + p;
         same = same && channel->GetBinContent(i + 1) == 100 * pass.ratio_channel[p][i] &&
                channel->GetBinError(i + 1) == 100 * pass.ratio_channel_error[p][i];
         for (int k = 0; k < npeaks; ++k)
            same = same && map->GetBinContent(k + 1, i + 1) == 100 * pass.ratio[p][k][i] &&
                   map->GetBinError(k + 1, i + 1) == 100 * pass.ratio_error[p][k][i];
         // A channel's number finds its bin, pulse k's too.
         found = found && channel->FindBin(c) == i + 1 && channel->GetBinCenter(i + 1) == c &&
                 map->FindBin(4, c) == map->GetBin(5, i + 1);
      }
      check(same, Form("the %s histograms hold the cross-talk and its uncertainties in %%", name));
      check(found, Form("the %s histograms' channel axes are in channel numbers", name));
      check(std::string(map->GetZaxis()->GetTitle()) == "cross-talk (%)" &&
               std::string(channel->GetYaxis()->GetTitle()) == "cross-talk (%)",
            Form("the %s histograms say their unit", name));
   }
   auto pedestal = dynamic_cast<TH1D *>(file->Get("pedestal"));
   auto noise = dynamic_cast<TH1D *>(file->Get("noise"));
   check(pedestal && noise && pedestal->GetBinContent(4) == pass.pedestal_mean[3] && noise->GetBinContent(4) == pass.noise[3],
         "TH1D pedestal and noise per channel");

   auto trains = dynamic_cast<TTree *>(file->Get("trains"));
   check(trains && trains->GetEntries() == pass.counts.trains, "the tree has one entry per train");
   if (trains) {
      Long64_t number = 0, first = 0;
      double amp[npeaks][nchan];
      trains->SetBranchAddress("train", &number);
      trains->SetBranchAddress("first_sample", &first);
      trains->SetBranchAddress("amp", amp);
      double mean = 0;
      for (Long64_t e = 0; e < trains->GetEntries(); ++e) {
         trains->GetEntry(e);
         mean += amp[2][5] / trains->GetEntries();
      }
      check(number == trains->GetEntries() && first > 0, "train numbers and first samples are stored");
      check(std::abs(mean - pass.amp_mean[2][5]) < 1e-9, "the trains' amplitudes average to the statistics'");
   }
   auto named = dynamic_cast<TNamed *>(file->Get("pulsed_parity"));
   auto overall = dynamic_cast<TParameter<double> *>(file->Get("cross_talk_overall_odd"));
   auto found = dynamic_cast<TParameter<Long64_t> *>(file->Get("trains_found"));
   check(named && std::string(named->GetTitle()) == "even", "the pulsed parity is stored");
   check(overall && overall->GetVal() == pass.ratio_overall[1], "the overall cross-talk is stored");
   check(found && found->GetVal() == pass.counts.trains && dynamic_cast<TNamed *>(file->Get("recording")),
         "the train count and the recording's name are stored");
   finish("xtalk.root");
}
