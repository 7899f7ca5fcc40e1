/// \file
/// The report's plots, drawn from the one-pass statistics as a physicist shows
/// them: error bars on every mean, the recording and the number of trains on
/// every plot, the cross-talk of the parity that was not pulsed in percent,
/// colour ranges that do not turn noise into structure, and how amplitude,
/// cross-talk and pedestal evolve along the recording.

#ifndef XTALK_REPORT_PLOTS_H
#define XTALK_REPORT_PLOTS_H

#include "../ana/trains/measurement.h"
#include "../ana/trains/train_statistics.h"
#include "colour_scale.h"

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
   canvas->SetLeftMargin(0.16); // tick labels of six characters, and the title beside them
   g->GetYaxis()->SetTitleOffset(1.9);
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
   // Room above the points for the legend (the top fifth of the frame).
   double low = INFINITY, high = -INFINITY;
   for (int i = 0; i < half; ++i)
      if (std::isfinite(g->GetPointY(i))) {
         const double e = std::isfinite(g->GetErrorY(i)) ? g->GetErrorY(i) : 0;
         low = std::min(low, g->GetPointY(i) - e);
         high = std::max(high, g->GetPointY(i) + e);
      }
   if (std::isfinite(overall)) {
      low = std::min(low, overall);
      high = std::max(high, overall);
   }
   if (high > low) {
      g->SetMinimum(low - 0.1 * (high - low));
      g->SetMaximum(high + 0.45 * (high - low));
   }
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

/// Pulse by channel, the parity not pulsed, in percent; the colours span the
/// cells' range (colour_range); cells beyond it are drawn in its end colours,
/// and the title says how many.
inline TCanvas *overview(const Context &ctx)
{
   const int p = ctx.measured;
   auto canvas = new_canvas("report_overview", "Cross-talk by pulse and channel", 1000, 650);
   canvas->SetRightMargin(0.2);
   canvas->SetGrid(0, 0);
   std::vector<double> values, errors;
   for (int i = 0; i < half; ++i)
      for (int k = 0; k < npeaks; ++k)
         if (std::isfinite(ctx.pass.ratio[p][k][i])) { // a channel left out stays empty
            values.push_back(100 * ctx.pass.ratio[p][k][i]);
            if (std::isfinite(ctx.pass.ratio_error[p][k][i]))
               errors.push_back(100 * ctx.pass.ratio_error[p][k][i]);
         }
   double typical_error = NAN;
   if (!errors.empty()) {
      std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
      typical_error = errors[errors.size() / 2];
   }
   const auto [low, high] = colour_scale::colour_range(values, typical_error);
   int beyond = 0;
   for (double v : values)
      beyond += v < low || v > high;
   const std::string note = beyond == 0 ? ""
                            : Form(", %d cell%s beyond the scale in its end colours", beyond, beyond == 1 ? "" : "s");
   auto map = new TH2D("report_overview_map",
                       Form("Cross-talk of the %s channels (%s%s);pulse;channel;cross-talk (%%)", ctx.measured_name(),
                            ctx.about().c_str(), note.c_str()),
                       npeaks, -0.5, npeaks - 0.5, half, p - 1.0, p - 1.0 + 2 * half);
   map->SetDirectory(nullptr);
   map->SetStats(false);
   for (int i = 0; i < half; ++i)
      map->GetYaxis()->SetBinLabel(i + 1, Form("ch %d", 2 * i + p));
   // Drawn clamped just inside the scale: COLZ leaves a cell below its minimum white.
   const double inside = 1e-9 * (high - low);
   for (int i = 0; i < half; ++i)
      for (int k = 0; k < npeaks; ++k)
         if (std::isfinite(ctx.pass.ratio[p][k][i]))
            map->SetBinContent(k + 1, i + 1, std::clamp(100 * ctx.pass.ratio[p][k][i], low + inside, high - inside));
   if (!values.empty()) {
      map->SetMinimum(low);
      map->SetMaximum(high);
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
      // A bin of one train has no spread of its own: its error bar is the
      // spread of the single trains about their mean (their standard deviation).
      auto drawn = shown[i]->ProjectionX(Form("%s_drawn", shown[i]->GetName()));
      drawn->SetDirectory(nullptr);
      double n = 0, sum = 0, sum2 = 0;
      for (int b = 1; b <= shown[i]->GetNbinsX(); ++b)
         if (shown[i]->GetBinEntries(b) == 1) {
            const double v = shown[i]->GetBinContent(b);
            n += 1;
            sum += v;
            sum2 += v * v;
         }
      const double single_spread = n > 1 ? std::sqrt(std::max(0.0, (sum2 - sum * sum / n) / (n - 1))) : 0;
      double low = INFINITY, high = -INFINITY;
      for (int b = 1; b <= shown[i]->GetNbinsX(); ++b) {
         if (shown[i]->GetBinEntries(b) == 0)
            continue;
         if (shown[i]->GetBinEntries(b) == 1)
            drawn->SetBinError(b, single_spread);
         low = std::min(low, drawn->GetBinContent(b) - drawn->GetBinError(b));
         high = std::max(high, drawn->GetBinContent(b) + drawn->GetBinError(b));
      }
      if (high > low) { // the points' own range, not one from 0
         drawn->SetMinimum(low - 0.15 * (high - low));
         drawn->SetMaximum(high + 0.15 * (high - low));
      }
      drawn->SetStats(false);
      drawn->SetMarkerStyle(20);
      drawn->SetMarkerSize(0.8);
      drawn->SetTitle(Form("%s (%s)", shown[i]->GetTitle(), ctx.about().c_str()));
      drawn->GetYaxis()->SetTitle(shown[i]->GetYaxis()->GetTitle());
      drawn->GetYaxis()->SetTitleOffset(0.9);
      drawn->GetYaxis()->SetTitleSize(0.05);
      drawn->GetXaxis()->SetTitleSize(0.05);
      drawn->GetXaxis()->SetRangeUser(0.5, s.last + 0.5); // the axis grew by doubling
      drawn->Draw("PE");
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

/// `line` cut at spaces into pieces of at most `width` characters (UTF-8
/// characters, not bytes); the pieces after the first are indented as far
/// as the line's text starts after its label (its first run of two spaces).
inline std::vector<std::string> wrapped(const std::string &line, std::size_t width)
{
   // The byte at which the `n`th character of `text` starts (its size if fewer).
   auto byte_of = [](const std::string &text, std::size_t n) {
      std::size_t at = 0;
      for (; at < text.size(); ++at)
         if ((static_cast<unsigned char>(text[at]) & 0xc0) != 0x80 && n-- == 0)
            break;
      return at;
   };
   const std::size_t label_end = line.find("  ", line.find_first_not_of(' '));
   const std::size_t text_start = label_end == std::string::npos ? 0 : line.find_first_not_of(' ', label_end);
   const std::string indent(text_start == std::string::npos || text_start > width / 2 ? 4 : text_start, ' ');
   std::vector<std::string> pieces;
   std::string rest = line;
   for (std::size_t limit; (limit = byte_of(rest, width)) < rest.size();) {
      std::size_t cut = rest.rfind(' ', limit);
      if (cut == std::string::npos || cut <= indent.size())
         cut = limit;
      pieces.push_back(rest.substr(0, cut));
      const std::size_t next = rest.find_first_not_of(' ', cut);
      rest = next == std::string::npos ? "" : indent + rest.substr(next);
   }
   if (!rest.empty() || pieces.empty())
      pieces.push_back(rest);
   return pieces;
}

/// A page of text under a heading: the summary (`title`, its lines wrapped
/// to the page), or a table (`fixed_width`: its 166-character lines kept whole).
/// Both line up their columns with spaces: a fixed-width font for both.
inline TCanvas *text_page(const char *name, const char *title, const std::vector<std::string> &lines,
                          bool fixed_width)
{
   // Portrait, as ROOT's PDF pages are: the summary at 120 characters
   // a line, a table's lines at their full width in a smaller size.
   auto canvas = new TCanvas(name, title, 1000, 1400);
   auto heading = new TPaveText(0.03, 0.94, 0.97, 0.985, "NDC");
   heading->SetFillColor(0);
   heading->SetBorderSize(0);
   heading->SetTextAlign(12);
   heading->SetTextFont(62);
   heading->SetTextSize(0.022);
   heading->AddText(title);
   heading->Draw();
   std::vector<std::string> shown;
   for (const std::string &line : lines)
      for (const std::string &piece : fixed_width ? std::vector<std::string>{line} : wrapped(line, 120))
         shown.push_back(piece);
   const double line_height = fixed_width ? 0.018 : 0.02;
   auto text = new TPaveText(0.03, std::max(0.02, 0.93 - line_height * shown.size()), 0.97, 0.93, "NDC");
   text->SetFillColor(0);
   text->SetBorderSize(0);
   text->SetTextAlign(12);
   text->SetTextFont(82);
   text->SetTextSize(fixed_width ? 0.0075 : 0.0124);
   for (std::string line : shown) {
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
