/// \file
/// The report's plots, drawn from the one-pass statistics as a physicist shows
/// them: error bars on every mean, the recording and the number of trains on
/// every plot, the cross-talk of the parity that was not pulsed in percent,
/// colour ranges that do not turn noise into structure, and how amplitude,
/// cross-talk and pedestal evolve along the recording.

#ifndef XTALK_REPORT_PLOTS_H
#define XTALK_REPORT_PLOTS_H

#include "../ana/measurement.h"
#include "../ana/train_statistics.h"

#include "TAxis.h"
#include "TCanvas.h"
#include "TGraphErrors.h"
#include "TH1D.h"
#include "TH2D.h"
#include "TLegend.h"
#include "TLine.h"
#include "TPaveText.h"
#include "TProfile.h"
#include "TString.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace report_plots {
using namespace xtalk_core;

/// What every plot needs to know.
struct Context {
   std::string recording; ///< its name, for the titles
   const OnePass &pass;
   int measured;          ///< the parity shown as cross-talk: the one not pulsed (odd when none is found)
   bool pulsed_found;

   std::string about() const
   {
      return Form("%s, %lld trains", recording.c_str(), static_cast<long long>(pass.trains_used));
   }
   const char *measured_name() const { return parity_name(measured); }
   const char *reference_name() const { return parity_name(1 - measured); }
};

/// How the trains go along the recording, filled train by train: the axis
/// doubles and its bins merge as trains come, so memory stays flat.
struct Stability {
   TProfile *amplitude[2]; ///< mean pulse-0 amplitude of each parity's channels
   TProfile *cross_talk[2];
   TProfile *pedestal;     ///< mean pedestal of all channels
   std::int64_t last = 0;  ///< the number of the last train filled
   Stability()
   {
      auto make = [](const char *name, const char *title) {
         auto p = new TProfile(name, title, 50, 0.5, 50.5);
         p->SetDirectory(nullptr);
         p->SetCanExtend(TH1::kAllAxes);
         return p;
      };
      for (int p = 0; p < 2; ++p) {
         amplitude[p] = make(Form("stability_amplitude_%s", parity_name(p)),
                             Form("pulse 0 amplitude, mean of the %s channels;train;amplitude (ADC)", parity_name(p)));
         cross_talk[p] = make(Form("stability_cross_talk_%s", parity_name(p)),
                              Form("%s channels / mean of the %s;train;cross-talk (%%)", parity_name(p),
                                   parity_name(1 - p)));
      }
      pedestal = make("stability_pedestal", "pedestal, mean of the 32 channels;train;pedestal (ADC)");
   }
   void add(const TrainRecord &t)
   {
      if (t.flags != 0)
         return;
      last = t.number;
      double ped = 0;
      for (int c = 0; c < nchan; ++c)
         ped += t.pedestal[c] / nchan;
      pedestal->Fill(t.number, ped);
      for (int p = 0; p < 2; ++p) {
         double amp = 0;
         for (int i = 0; i < half; ++i)
            amp += t.amp[0][2 * i + p] / half;
         amplitude[p]->Fill(t.number, amp);
         cross_talk[p]->Fill(t.number, 100 * t.cross_talk[p]);
      }
   }
};

inline TCanvas *new_canvas(const char *name, const char *title, int width = 900, int height = 600)
{
   auto canvas = new TCanvas(name, title, width, height);
   canvas->SetLeftMargin(0.13);
   canvas->SetRightMargin(0.05);
   canvas->SetGrid();
   return canvas;
}

/// One channel's 15 mean amplitudes with their standard errors.
inline TCanvas *amplitude(const Context &ctx, int c)
{
   auto canvas = new_canvas(Form("report_amp_ch%02d", c), Form("Amplitude of channel %d", c));
   auto g = new TGraphErrors(npeaks);
   for (int k = 0; k < npeaks; ++k) {
      g->SetPoint(k, k, ctx.pass.used_peaks[k][c]);
      g->SetPointError(k, 0, ctx.pass.amp_se[k][c]);
   }
   g->SetTitle(Form("Amplitude of channel %d (%s);pulse;amplitude (ADC)", c, ctx.about().c_str()));
   g->SetMarkerStyle(20);
   g->SetMarkerSize(1.3);
   g->Draw("AP");
   g->GetXaxis()->SetLimits(-0.7, npeaks - 0.3); // no marker on the frame
   g->GetYaxis()->SetTitleOffset(1.4);
   return canvas;
}

/// The headline: the cross-talk of each channel of the parity not pulsed, in
/// percent of the other parity's mean, averaged over the pulses.
inline TCanvas *headline(const Context &ctx)
{
   const int p = ctx.measured;
   auto canvas = new_canvas("report_headline", "Cross-talk per channel");
   auto g = new TGraphErrors(half);
   for (int i = 0; i < half; ++i) {
      g->SetPoint(i, 2 * i + p, 100 * ctx.pass.ratio_channel[p][i]);
      g->SetPointError(i, 0, 100 * ctx.pass.ratio_channel_error[p][i]);
   }
   const double overall = 100 * ctx.pass.ratio_overall[p], error = 100 * ctx.pass.ratio_overall_error[p];
   g->SetTitle(Form("Cross-talk of the %s channels%s (%s);channel;cross-talk (%% of the mean %s amplitude)",
                    ctx.measured_name(), ctx.pulsed_found ? "" : ", no parity looks pulsed", ctx.about().c_str(),
                    ctx.reference_name()));
   g->SetMarkerStyle(20);
   g->SetMarkerSize(1.3);
   g->Draw("AP");
   g->GetXaxis()->SetLimits(-1, nchan);
   g->GetYaxis()->SetTitleOffset(1.4);
   auto line = new TLine(-1, overall, nchan, overall);
   line->SetLineColor(kRed + 1);
   line->SetLineWidth(2);
   line->Draw();
   auto legend = new TLegend(0.15, 0.80, 0.6, 0.88);
   legend->AddEntry(g, "per channel, mean over the 15 pulses", "pe");
   std::string value = format_measurement(overall, error, 1, " %");
   const std::size_t at = value.find("\u00b1");
   if (at != std::string::npos)
      value.replace(at, std::string("\u00b1").size(), "#pm"); // TLatex's own
   legend->AddEntry(line, ("all channels: " + value).c_str(), "l");
   legend->Draw();
   return canvas;
}

/// Pulse by channel, the parity not pulsed, in percent; the colours span five
/// typical uncertainties around the overall value, so that noise stays in
/// the middle of the scale.
inline TCanvas *overview(const Context &ctx)
{
   const int p = ctx.measured;
   auto canvas = new_canvas("report_overview", "Cross-talk by pulse and channel", 1000, 650);
   canvas->SetRightMargin(0.2);
   canvas->SetGrid(0, 0);
   auto map = new TH2D("report_overview_map",
                       Form("Cross-talk of the %s channels (%s);pulse;channel;cross-talk (%%)", ctx.measured_name(),
                            ctx.about().c_str()),
                       npeaks, -0.5, npeaks - 0.5, half, -0.5, half - 0.5);
   map->SetDirectory(nullptr);
   map->SetStats(false);
   std::vector<double> errors;
   for (int i = 0; i < half; ++i) {
      map->GetYaxis()->SetBinLabel(i + 1, Form("ch %d", 2 * i + p));
      for (int k = 0; k < npeaks; ++k) {
         map->SetBinContent(k + 1, i + 1, 100 * ctx.pass.ratio[p][k][i]);
         if (std::isfinite(ctx.pass.ratio_error[p][k][i]))
            errors.push_back(100 * ctx.pass.ratio_error[p][k][i]);
      }
   }
   const double overall = 100 * ctx.pass.ratio_overall[p];
   if (!errors.empty() && std::isfinite(overall)) {
      std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
      const double spread = std::max(5 * errors[errors.size() / 2], 1e-6);
      map->SetMinimum(overall - spread);
      map->SetMaximum(overall + spread);
   }
   map->GetZaxis()->SetTitleOffset(1.6);
   map->Draw("COLZ");
   return canvas;
}

/// Amplitude of the pulsed channels, cross-talk and pedestal against the train number.
inline TCanvas *stability(const Context &ctx, Stability &s)
{
   auto canvas = new TCanvas("report_stability", "Stability along the recording", 900, 1000);
   canvas->Divide(1, 3);
   TProfile *shown[3] = {s.amplitude[1 - ctx.measured], s.cross_talk[ctx.measured], s.pedestal};
   for (int i = 0; i < 3; ++i) {
      auto pad = canvas->cd(i + 1);
      pad->SetLeftMargin(0.13);
      pad->SetGrid();
      shown[i]->SetStats(false);
      shown[i]->SetMarkerStyle(20);
      shown[i]->SetMarkerSize(0.8);
      shown[i]->SetTitle(Form("%s (%s)", shown[i]->GetTitle(), ctx.about().c_str()));
      shown[i]->GetYaxis()->SetTitleOffset(0.9);
      shown[i]->GetYaxis()->SetTitleSize(0.05);
      shown[i]->GetXaxis()->SetTitleSize(0.05);
      shown[i]->GetXaxis()->SetRangeUser(0.5, s.last + 0.5); // the axis grew by doubling
      shown[i]->Draw("PE");
   }
   return canvas;
}

/// Pedestal and noise of each channel.
inline TCanvas *pedestal_noise(const Context &ctx)
{
   auto canvas = new TCanvas("report_pedestal_noise", "Pedestal and noise", 900, 800);
   canvas->Divide(1, 2);
   const char *titles[2] = {"Pedestal (mean over the trains)", "Noise (RMS of the pedestal samples about their train's mean)"};
   const double *values[2] = {ctx.pass.pedestal_mean, ctx.pass.noise};
   const char *units[2] = {"pedestal (ADC)", "noise (ADC)"};
   for (int i = 0; i < 2; ++i) {
      auto pad = canvas->cd(i + 1);
      pad->SetLeftMargin(0.13);
      pad->SetGrid();
      auto h = new TH1D(Form("report_%s", i ? "noise" : "pedestal"),
                        Form("%s (%s);channel;%s", titles[i], ctx.about().c_str(), units[i]), nchan, -0.5, nchan - 0.5);
      h->SetDirectory(nullptr);
      h->SetStats(false);
      for (int c = 0; c < nchan; ++c)
         h->SetBinContent(c + 1, values[i][c]);
      const double *lo = std::min_element(values[i], values[i] + nchan), *hi = std::max_element(values[i], values[i] + nchan);
      const double pad_range = std::max(0.1 * (*hi - *lo), 0.05 * std::fabs(*hi) + 1e-9);
      h->SetMinimum(*lo - pad_range);
      h->SetMaximum(*hi + pad_range);
      h->SetMarkerStyle(20);
      h->Draw("P");
   }
   return canvas;
}

/// A page of text: the summary, or a table.
inline TCanvas *text_page(const char *name, const std::vector<std::string> &lines, bool fixed_width)
{
   // Both kinds line up their columns with spaces: a fixed-width font for both.
   // Portrait, as ROOT's PDF pages are; the longest line (a table's 166
   // characters) must fit the page's width.
   auto canvas = new TCanvas(name, name, 1000, 1400);
   auto text = new TPaveText(0.02, 0.98 - 0.018 * lines.size(), 0.98, 0.98, "NDC");
   text->SetFillColor(0);
   text->SetBorderSize(0);
   text->SetTextAlign(12);
   text->SetTextFont(82);
   text->SetTextSize(fixed_width ? 0.0075 : 0.0095);
   for (std::string line : lines) {
      const std::string plus_minus = "\u00b1";
      for (std::size_t at = line.find(plus_minus); at != std::string::npos; at = line.find(plus_minus, at))
         line.replace(at, plus_minus.size(), "#pm"); // TLatex's own
      text->AddText(line.c_str());
   }
   text->Draw();
   return canvas;
}

} // namespace report_plots

#endif
