"""The campaign's drawings as ROOT objects, made once for campaign.pdf and for
campaign.root (where campaign.html's JSROOT reads them): the trend of the
overall cross-talk, a graph per pulsed parity with its fit against the labels,
and the maps of every channel, recording by recording. Each object carries its
own styles (markers, colours, axis titles, ranges), so that it draws the same
in ROOT and in JSROOT without a macro of ours.
"""
from array import array

from .base import NCHAN
from .fits import label_fits
from .tables import cell, label_values

# The series of each pulsed parity: its colour (ROOT's colour number) and marker.
SERIES = {"even": (862, 20), "odd": (807, 21)}  # kAzure + 2, kOrange + 7


def trend_axis(entries, label_name):
    """The trend's x values and x title: the labels when every one is a number,
    else the positions in the list; and whether they are the labels."""
    numeric = label_values(entries)
    xs = numeric if numeric else [float(e.position) for e in entries]
    title = label_name or ("label" if numeric else "recording (position in the list)")
    return xs, title, bool(numeric)


def trend_points(entries, rows):
    """{pulsed parity: [index of the row, ...]}: the recordings each series of
    the trend draws, in their order (a recording with a value, its parity found)."""
    points = {}
    for parity in SERIES:
        chosen = [i for i, r in enumerate(rows)
                  if r["status"] == "ok" and r["pulsed_parity"] == parity and r["cross_talk"] != ""]
        if chosen:
            points[parity] = chosen
    return points


def trend_graphs(entries, rows, label_name):
    """[(pulsed parity, TGraphErrors)]: the overall cross-talk in % of each
    recording against its label or position, named trend_<parity>_pulsed,
    with the fit against the labels (a TF1 fit_<parity>_pulsed in its list of
    functions) where there is one. A recording whose uncertainty is unknown
    (one train) has no error bar."""
    import ROOT

    xs, x_title, _ = trend_axis(entries, label_name)
    fits = label_fits(entries, rows)
    graphs = []
    for parity, chosen in trend_points(entries, rows).items():
        measured = "odd" if parity == "even" else "even"
        colour, marker = SERIES[parity]
        g = ROOT.TGraphErrors(len(chosen))
        g.SetName(f"trend_{parity}_pulsed")
        g.SetTitle(f"{measured} channels ({parity} pulsed);{x_title};cross-talk (%)")
        for i, k in enumerate(chosen):
            r = rows[k]
            g.SetPoint(i, xs[k], 100 * cell(r["cross_talk"]))
            g.SetPointError(i, 0, 100 * cell(r["cross_talk_error"]) if r["cross_talk_error"] != "" else 0)
        g.SetMarkerStyle(marker)
        g.SetMarkerSize(1.3)
        g.SetMarkerColor(colour)
        g.SetLineColor(colour)
        g.SetLineWidth(2)
        g.SetFillStyle(0)
        fit = fits.get(parity)
        if fit:
            line = ROOT.TF1(f"fit_{parity}_pulsed", "[0]+[1]*x", min(xs), max(xs))
            line.SetParameters(100 * fit["intercept"], 100 * fit["slope"])
            line.SetParErrors(array("d", [100 * fit["intercept_error"], 100 * fit["slope_error"]]))
            line.SetParNames("intercept", "slope")
            line.SetChisquare(fit["chi2"])
            line.SetNDF(fit["ndf"])
            line.SetLineColor(colour)
            line.SetLineStyle(2)
            line.SetLineWidth(2)
            ROOT.gROOT.GetListOfFunctions().Remove(line)  # the graph's own, not ROOT's global one
            ROOT.SetOwnership(line, False)  # the graph deletes it
            g.GetListOfFunctions().Add(line)
        graphs.append((parity, g))
    return graphs


def trend(entries, rows, label_name):
    """The TMultiGraph trend of the trend graphs, its axes titled and its y
    range from 0 (the cross-talk is a fraction of the pulse: 0 is where none
    is), as campaign.pdf's first page; None when no recording has a value."""
    import ROOT

    graphs = trend_graphs(entries, rows, label_name)
    if not graphs:
        return None
    _, x_title, _ = trend_axis(entries, label_name)
    mg = ROOT.TMultiGraph("trend", f"cross-talk against {x_title};{x_title};cross-talk (%)")
    highest = 0.0
    for parity, g in graphs:
        for i in range(g.GetN()):
            highest = max(highest, g.GetPointY(i) + g.GetErrorY(i))
        ROOT.SetOwnership(g, False)  # the multigraph deletes it
        mg.Add(g, "P")
    h = mg.GetHistogram()  # the x range from the points, which ROOT and JSROOT both take
    h.GetXaxis().SetTitle(x_title)
    h.GetYaxis().SetTitle("cross-talk (%)")
    mg.SetMinimum(0)
    mg.SetMaximum(highest * 1.15 if highest > 0 else 1.0)
    return mg


def recording_map(entries, rows, name, title, z_title, value_of, error_of=None, margin=0.02):
    """A TH2D of every recording (x, named by its name) and channel (y, the
    bins centred on the channel numbers), value_of(row, channel) in each bin
    that has one (error_of its error); the z range spans the values, widened
    by `margin` of their range, so that the bins without a value stay empty."""
    import ROOT

    h = ROOT.TH2D(name, title, len(entries), 0.5, len(entries) + 0.5, NCHAN, -0.5, NCHAN - 0.5)
    h.SetDirectory(ROOT.nullptr)
    filled = []
    for i, (e, r) in enumerate(zip(entries, rows), 1):
        h.GetXaxis().SetBinLabel(i, e.name)
        for c in range(NCHAN):
            v = value_of(r, c)
            if v is not None:
                h.SetBinContent(i, c + 1, v)
                if error_of:
                    h.SetBinError(i, c + 1, error_of(r, c) or 0)
                filled.append(v)
    h.GetXaxis().LabelsOption("v")
    h.GetXaxis().SetLabelSize(0.03)
    h.GetYaxis().SetTitle("channel")
    h.GetZaxis().SetTitle(z_title)
    h.GetZaxis().SetTitleOffset(1.2)
    h.SetStats(False)
    if filled:
        low, high = min(filled), max(filled)
        pad = margin * ((high - low) or abs(high) or 1.0)
        h.SetMinimum(low - pad)
        h.SetMaximum(high + pad)
    return h


def channel_value(key, scale=1.0):
    def value_of(r, c):
        v = r.get(f"{key}_{c:02d}", "")
        return scale * float(v) if v != "" else None
    return value_of


def channel_maps(entries, rows):
    """{name: TH2D}: the cross-talk (%, with its errors), pedestal and noise
    (ADC) of every channel, recording by recording."""
    return {
        "cross_talk_map": recording_map(entries, rows, "cross_talk_map",
                                        "cross-talk of each channel of the parity not pulsed, %", "cross-talk (%)",
                                        channel_value("cross_talk", 100), channel_value("cross_talk_error", 100)),
        "pedestal_map": recording_map(entries, rows, "pedestal_map", "pedestal of each channel, ADC",
                                      "pedestal (ADC)", channel_value("pedestal"), margin=0.001),
        "noise_map": recording_map(entries, rows, "noise_map", "noise of each channel, ADC", "noise (ADC)",
                                   channel_value("noise"), margin=0.001),
    }
