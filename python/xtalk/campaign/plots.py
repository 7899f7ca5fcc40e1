"""campaign.pdf and campaign_trend.png: the trend of the cross-talk, every
channel's cross-talk, pedestal and noise, the trains, and the pairs.
"""
import os

from .base import NCHAN, TOP
from .fits import fit_text, label_fits
from .graphs import channel_maps, trend_axis, trend_graphs


def draw_plots(entries, rows, pairs, pdf_path, png_path, label_name):
    """campaign.pdf: the trend of the cross-talk, the cross-talk of every
    channel, pedestal and noise, the trains, and the pairs; the first page
    also as campaign_trend.png."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    ROOT.gStyle.SetOptStat(0)
    ROOT.gStyle.SetPalette(ROOT.kBird)
    keep = []  # PyROOT must not delete what a canvas still draws
    xs, x_title, numeric = trend_axis(entries, label_name)
    names = [e.label or e.name for e in entries]
    ok = [(x, r) for x, r in zip(xs, rows) if r["status"] == "ok"]

    def frame(pad_name, y_low, y_high, y_title):
        lo, hi = min(xs), max(xs)
        margin = max((hi - lo) * 0.05, 0.5)
        if numeric:
            h = ROOT.TH1F(pad_name, "", 100, lo - margin, hi + margin)
        else:  # one bin per recording, named by its label or name
            h = ROOT.TH1F(pad_name, "", len(xs), 0.5, len(xs) + 0.5)
            for i, n in enumerate(names, 1):
                h.GetXaxis().SetBinLabel(i, n)
            h.GetXaxis().LabelsOption("v")
        h.SetMinimum(y_low)
        h.SetMaximum(y_high)
        h.GetXaxis().SetTitle(x_title)
        h.GetYaxis().SetTitle(y_title)
        h.GetYaxis().SetTitleOffset(1.3)
        h.Draw("AXIS")
        h.Draw("AXIG SAME")  # the grid lines
        keep.append(h)
        return h

    pages = []
    # 1: the trend of the overall cross-talk, one series per pulsed parity.
    c1 = ROOT.TCanvas("campaign_trend", "cross-talk against " + x_title, 1000, 650)
    c1.SetLeftMargin(0.1)
    c1.SetRightMargin(0.04)
    fits = label_fits(entries, rows)
    with_fits = any(fits.values())
    c1.SetTopMargin(0.27 if with_fits else 0.17)
    c1.SetBottomMargin(0.13 if numeric else 0.22)
    c1.SetGridx()
    c1.SetGridy()
    series = [(g, f"{'odd' if parity == 'even' else 'even'} channels ({parity} pulsed)")
              for parity, g in trend_graphs(entries, rows, label_name)]
    ys = [100 * float(r["cross_talk"]) for x, r in ok if r["cross_talk"] != ""]
    y_high = max(ys) * 1.15 if ys else 1.0
    frame("trend_frame", 0, y_high if y_high > 0 else 1.0, "cross-talk, % of the pulsed channels' amplitude")
    legend = ROOT.TLegend(0.1, 0.74 if with_fits else 0.84, 0.96, 0.99)
    legend.SetNColumns(1 if with_fits else 2)
    legend.SetBorderSize(0)
    legend.SetFillStyle(0)
    legend.SetTextFont(43)
    legend.SetTextSize(18)
    for g, text in series:
        g.Draw("P SAME")
        legend.AddEntry(g, text, "pe")
    for g, _ in series:  # the fit, which the graph draws with its points
        parity = g.GetName().split("_")[1]
        line = g.GetListOfFunctions().FindObject(f"fit_{parity}_pulsed")
        if line:
            legend.AddEntry(line, f"fit ({parity} pulsed): {fit_text(fits[parity], x_title, '#pm')}"
                            .replace("chi2", "#chi^{2}"), "l")
    failed = [(x, e) for x, e in zip(xs, entries) if e.outcome["status"] != "ok"]
    if failed:  # on the axis, where their value would be
        marks = ROOT.TGraph(len(failed))
        for i, (x, e) in enumerate(failed):
            marks.SetPoint(i, x, 0)
        marks.SetMarkerStyle(5)
        marks.SetMarkerSize(2.5)
        marks.SetMarkerColor(ROOT.kRed + 1)
        marks.Draw("P SAME")
        names_failed = ", ".join(e.name for _, e in failed[:3]) + (" ..." if len(failed) > 3 else "")
        legend.AddEntry(marks, f"failed, no report: {names_failed}", "p")
        keep.append(marks)
    errors = [100 * float(r["cross_talk_error"]) for x, r in ok if r["cross_talk_error"] != ""]
    hidden = errors and max(errors) < 0.01 * y_high  # the bars within the markers
    legend.SetHeader(f"{len(ok)} of {len(entries)} recordings, each over its 16 channels not pulsed and 15 pulses"
                     + ("; uncertainties within the markers" if hidden else ""))
    legend.Draw()
    keep += [g for g, _ in series] + [legend]
    pages.append(c1)

    # 2: every channel's cross-talk, recording by recording.
    def draw_filled_map(h):
        keep.append(h)
        h.Draw("COLZ")

    maps = channel_maps(entries, rows)
    c2 = ROOT.TCanvas("campaign_channels", "cross-talk of every channel", 1000, 700)
    c2.SetRightMargin(0.15)
    c2.SetBottomMargin(0.2)
    draw_filled_map(maps["cross_talk_map"])
    pages.append(c2)

    # 3: pedestal and noise of every channel.
    c3 = ROOT.TCanvas("campaign_pedestal_noise", "pedestal and noise of every channel", 1000, 1000)
    c3.Divide(1, 2)
    for pad, key in ((1, "pedestal"), (2, "noise")):
        c3.cd(pad)
        ROOT.gPad.SetRightMargin(0.15)
        ROOT.gPad.SetBottomMargin(0.2)
        draw_filled_map(maps[f"{key}_map"])
    pages.append(c3)

    # 4: the trains of each recording: found, used.
    c4 = ROOT.TCanvas("campaign_trains", "trains of each recording", 1000, 600)
    c4.SetBottomMargin(0.2)
    found = ROOT.TH1D("trains_found", "trains of each recording;;trains", len(entries), 0.5, len(entries) + 0.5)
    used = ROOT.TH1D("trains_used", "", len(entries), 0.5, len(entries) + 0.5)
    for i, r in enumerate(rows, 1):
        found.GetXaxis().SetBinLabel(i, entries[i - 1].name)
        found.SetBinContent(i, float(r.get("trains", 0) or 0))
        used.SetBinContent(i, float(r.get("trains_used", 0) or 0))
    found.GetXaxis().LabelsOption("v")
    found.SetFillColor(ROOT.kGray)
    used.SetFillColor(ROOT.kAzure + 2)
    found.SetMinimum(0)  # counts: a bar's length is its number
    found.SetMaximum(max(1.0, found.GetMaximum()) * 1.25)
    found.Draw("BAR")
    used.Draw("BAR SAME")
    tl = ROOT.TLegend(0.65, 0.8, 0.88, 0.88)
    tl.SetBorderSize(0)
    tl.AddEntry(found, "found", "f")
    tl.AddEntry(used, "used (every check passed)", "f")
    tl.Draw()
    keep += [found, used, tl]
    pages.append(c4)

    # 5: the pairs, 32 channels each, and their table.
    if pairs:
        c5 = ROOT.TCanvas("campaign_pairs", "pairs: the cross-talk of all 32 channels", 1000, 650)
        c5.SetRightMargin(0.15)
        c5.SetLeftMargin(0.12)
        hp = ROOT.TH2D("pairs_map", "pairs: each channel from the recording its parity was not pulsed in, %;channel",
                       NCHAN, -0.5, NCHAN - 0.5, len(pairs), 0.5, len(pairs) + 0.5)
        for j, r in enumerate(pairs, 1):
            hp.GetYaxis().SetBinLabel(j, str(r["pair"]))
            for c in range(NCHAN):
                v = r.get(f"cross_talk_{c:02d}", "")
                if v != "":
                    hp.SetBinContent(c + 1, j, 100 * float(v))
        filled = [hp.GetBinContent(i, j) for i in range(1, NCHAN + 1) for j in range(1, len(pairs) + 1)
                  if hp.GetBinContent(i, j) != 0]
        if filled:
            hp.SetMinimum(min(filled) * 0.98)
            hp.SetMaximum(max(filled) * 1.02)
        hp.GetZaxis().SetTitle("cross-talk, %")
        hp.Draw("COLZ")
        keep.append(hp)
        pages.append(c5)
        lines = [f"{'pair':<10} {'even pulsed':<16} {'odd pulsed':<16} {'odd ch, %':>16} {'even ch, %':>16} "
                 f"{'all 32, %':>16}  status"]
        for r in pairs:
            def pct(k):
                v, e = r.get(k, ""), r.get(k + "_error", "")
                if v == "":
                    return "-"
                return f"{100 * float(v):.3f} +- " + (f"{100 * float(e):.3f}" if e != "" else "nan")
            lines.append(f"{str(r['pair'])[:10]:<10} {r['even_pulsed'][:16]:<16} {r['odd_pulsed'][:16]:<16} "
                         f"{pct('cross_talk_odd_channels'):>16} {pct('cross_talk_even_channels'):>16} "
                         f"{pct('cross_talk'):>16}  {r['status']}" + (f": {r['reason']}" if r["reason"] else ""))
        width = max(len(line) for line in lines)
        c6 = ROOT.TCanvas("campaign_pairs_table", "pairs", max(700, 20 + 9 * width), 40 + 22 * len(lines))
        for i, line in enumerate(lines):
            t = ROOT.TText(10 / c6.GetWw(), 1 - (20 + 22 * i + 14) / c6.GetWh(), line)
            t.SetTextFont(83)  # monospace, so that the columns line up; its size in pixels
            t.SetTextSize(15)
            t.Draw()
            keep.append(t)
        pages.append(c6)

    c1.SaveAs(png_path)
    for i, page in enumerate(pages):
        suffix = "(" if i == 0 and len(pages) > 1 else ")" if i == len(pages) - 1 and len(pages) > 1 else ""
        page.Print(pdf_path + suffix, f"Title:{page.GetTitle()}")
    for page in pages:
        page.Close()
    fit_pdf_pages(pdf_path)


def fit_pdf_pages(path):
    """Pages the size of their drawings, as the report's (macros/pdf_boxes.h)."""
    import ROOT

    if not hasattr(ROOT, "xtalk_campaign_pdf"):
        ROOT.gInterpreter.Declare(f'''
#include "{os.path.join(TOP, "macros", "pdf_boxes.h")}"
#include <fstream>
#include <sstream>
namespace xtalk_campaign_pdf {{
/// Rewrites the PDF at `path` with each page's box fitted; false when it cannot be rewritten.
bool fit(const char *path)
{{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   const std::string fitted = pdf_boxes::fit_pages_to_drawings(text.str());
   if (fitted.empty())
      return true; // not laid out as expected: left as ROOT wrote it
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << fitted;
   out.close();
   return bool(out);
}}
}}
''')
    if not ROOT.xtalk_campaign_pdf.fit(path):
        raise OSError(f"rewriting {path} failed")
