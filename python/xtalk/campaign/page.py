"""campaign.html: the campaign in a browser. The summary (each recording's
label, cross-talk ± error, trains, checks and status, the fits against the
labels, the pairs), written into the page so that it shows from the file
alone; then JSROOT's drawings of campaign.root (the trend with its fits, the
cross-talk, pedestal and noise of every channel, recording by recording); and
links to each recording's report.html and to the campaign's files. JSROOT is
loaded from jsroot/ beside the page, as report.html loads it
(macros/report_html.h, jsroot_modules), which bin/xtalk-view serves.
"""
import json
import os
import urllib.parse

from .base import REPORTS, check_names, declared, printable
from .fits import fit_text, label_fits
from .graphs import SERIES, trend_axis, trend_points
from .tables import cell, measured_parity

# The campaign's files the page links to, with what each holds.
FILES = (("campaign.csv", "a row per recording: the values, the checks, the status"),
         ("pairs.csv", "a row per pair: its 32 channels"),
         ("campaign.root", "the trees campaign and pairs, and the drawings of this page, for ROOT"),
         ("campaign.pdf", "the trend, every channel, the trains, the pairs"),
         ("campaign_trend.png", "the trend as a picture"),
         (REPORTS + "/", "the report of each recording"))


def jsroot_modules():
    """The path from a page to JSROOT's modules, the report's own (macros/report_html.h)."""
    return str(declared("macros/report_html.h").report_html.jsroot_modules())


def value_text(value, error):
    """A fraction as the report prints it: in % with the digits its error supports (xtalk_core::format_measurement)."""
    m = declared("ana/trains/measurement.h").xtalk_core
    return str(m.format_measurement(cell(value), cell(error) if error != "" else 0.0, 100, " %"))


def page_data(folder_path, entries, rows, pairs, label_name):
    """What the page shows, as JSON-ready values."""
    _, x_title, numeric = trend_axis(entries, label_name)
    names = check_names()
    recordings = []
    for e, r in zip(entries, rows):
        s = e.outcome["summary"]
        item = {"position": r["position"], "name": r["name"], "label": r["label"], "pair": r["pair"],
                "recording": r["recording"], "status": r["status"], "reason": r["reason"], "report": None}
        report_dir = os.path.join(folder_path, REPORTS, e.name)
        if os.path.isfile(os.path.join(report_dir, "report.html")):
            item["report"] = f"{REPORTS}/{urllib.parse.quote(e.name)}/report.html"
        elif os.path.isdir(report_dir):
            item["report"] = f"{REPORTS}/{urllib.parse.quote(e.name)}/"
        if s:
            measured = "even" if measured_parity(s) == 0 else "odd"
            overall = s["cross_talk"]["overall"][measured]
            item.update(pulsed_parity=r["pulsed_parity"], measured=measured, trains=r["trains"],
                        trains_used=r["trains_used"], failed_trains=r["failed_trains"],
                        checks={k: r[k] for k in names if r[k]}, cross_talk=cell(r["cross_talk"]),
                        cross_talk_error=cell(r["cross_talk_error"]),
                        text=overall.get("text") or value_text(r["cross_talk"], r["cross_talk_error"]))
        recordings.append(item)
    fits = {p: {"text": fit_text(f, x_title), "slope": f["slope"], "slope_error": f["slope_error"],
                "intercept": f["intercept"], "intercept_error": f["intercept_error"], "chi2": f["chi2"],
                "ndf": f["ndf"]}
            for p, f in label_fits(entries, rows).items() if f}
    pair_items = [{"pair": p["pair"], "even_pulsed": p["even_pulsed"], "odd_pulsed": p["odd_pulsed"],
                   "status": p["status"], "reason": p["reason"],
                   "text": value_text(p["cross_talk"], p["cross_talk_error"]) if p.get("cross_talk") else ""}
                  for p in pairs]
    colours = {p: c for p, (c, _) in SERIES.items()}
    return {"folder": printable(os.path.basename(folder_path.rstrip("/"))), "label_name": label_name,
            "x_title": x_title, "labels_numeric": numeric, "recordings": recordings, "fits": fits,
            "trend": trend_points(entries, rows), "colours": colours, "pairs": pair_items,
            "files": [list(f) for f in FILES]}


def page(folder_path, entries, rows, pairs, label_name):
    """The text of campaign.html."""
    data = json.dumps(page_data(folder_path, entries, rows, pairs, label_name), ensure_ascii=True, indent=1)
    # '<' is only ever inside a JSON string, where \u003c is the same character:
    # no name or label can end the script element early.
    data = data.replace("<", "\\u003c")
    html = declared("macros/report_html.h").report_html
    return HEAD.replace("@shared_style@", str(html.shared_style())) + data + TAIL.replace(
        "@jsroot_modules@", jsroot_modules()).replace("@as_root_expression@", str(html.as_root_expression()))


HEAD = r"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>xtalk campaign</title>
<link rel="icon" href="data:,">
<style>
body { font-family: sans-serif; margin: 1.5em auto; max-width: 1200px; padding: 0 1em; color: #222; }
@shared_style@td, th { padding: 0.15em 0.8em 0.15em 0; text-align: left; vertical-align: top; white-space: nowrap; }
.failed { color: #b00020; white-space: normal; overflow-wrap: anywhere; }
.key span { display: inline-block; margin-right: 1.5em; }
.key b { display: inline-block; width: 1.5em; height: 0.3em; vertical-align: middle; margin-right: 0.4em; }
</style>
</head>
<body>
<h1 id="title">xtalk campaign</h1>
<div id="counts"></div>
<h2>Cross-talk against the label</h2>
<ul id="fits"></ul>
<h2>Recordings</h2>
<table id="recordings"></table>
<div id="pairs-part" hidden>
<h2>Pairs: all 32 channels</h2>
<table id="pairs"></table>
</div>
<p id="status">The drawings below read campaign.root with JSROOT: open this page through
<code>bin/xtalk-view DIR</code>, which prints its address.</p>
<h2 id="trend-title">Trend of the cross-talk</h2>
<div class="plot" id="trend"></div>
<div class="key" id="trend-key"></div>
<h2>Cross-talk of every channel, recording by recording</h2>
<div class="plot tall" id="channels"></div>
<h2>Pedestal of every channel</h2>
<div class="plot" id="pedestal"></div>
<h2>Noise of every channel</h2>
<div class="plot" id="noise"></div>
<h2>The recordings' tree</h2>
<p>One entry per recording (the tree <code>campaign</code>): <code>position</code>, <code>label_value</code>
(the label as a number, NaN where it is none), <code>cross_talk</code>, <code>cross_talk_error</code> (fractions),
<code>trains</code>, <code>trains_used</code> (-1 for a failed recording), <code>pedestal[32]</code>,
<code>noise[32]</code>, <code>cross_talk_channel[32]</code>, <code>cross_talk_channel_error[32]</code>, and the
checks' counts. Two expressions as <code>a:b</code> draw a (vertical) against b, as ROOT draws them; a
condition selects recordings.</p>
<form id="tree-form">
<label>draw <input id="tree-expr" size="34" value=""></label>
<label>where <input id="tree-cut" size="20" value="trains_used&gt;0"></label>
<label>option <input id="tree-option" size="8" value=""></label>
<button type="submit">Draw</button> <span id="tree-status"></span>
</form>
<div class="plot" id="tree"></div>
<h2>Files</h2>
<ul id="files"></ul>
<script type="application/json" id="campaign-json">
"""

TAIL = r"""
</script>
<script>
"use strict";
// The summary, from the campaign's tables as it wrote them: no server needed.
const campaign = JSON.parse(document.getElementById("campaign-json").textContent);

function element(tag, text, cls) {
   const e = document.createElement(tag);
   if (text !== undefined)
      e.textContent = text;
   if (cls)
      e.className = cls;
   return e;
}
function link(text, href) {
   const a = element("a", text);
   a.href = href;
   return a;
}
function row(table, cells, header) {
   const tr = document.createElement("tr");
   cells.forEach(c => {
      const cell = element(header ? "th" : "td");
      if (c instanceof Node)
         cell.appendChild(c);
      else {
         cell.textContent = c;
         if (/^[-+0-9.]/.test(String(c)))
            cell.className = "n";
      }
      tr.appendChild(cell);
   });
   document.getElementById(table).appendChild(tr);
   return tr;
}

const recordings = campaign.recordings;
const failed = recordings.filter(r => r.status !== "ok");
document.title = "xtalk campaign: " + campaign.folder;
document.getElementById("title").textContent = "xtalk campaign: " + campaign.folder;
document.getElementById("counts").textContent = recordings.length + " recordings, " +
   (failed.length ? failed.length + " failed" : "every one reported") +
   (campaign.pairs.length ? "; " + campaign.pairs.length + " pairs" : "");

const fits = document.getElementById("fits");
if (!campaign.labels_numeric)
   fits.appendChild(element("li", "The labels are not all numbers: the trend is drawn against the position " +
                                  "in the list, with no fit."));
for (const parity of ["even", "odd"]) {
   if (campaign.fits[parity])
      fits.appendChild(element("li", parity + " pulsed: " + campaign.fits[parity].text));
   else if (campaign.labels_numeric && campaign.trend[parity])
      fits.appendChild(element("li", parity + " pulsed: too few recordings with an uncertainty for a fit"));
}

row("recordings", ["#", "recording", campaign.label_name || "label", "pair", "pulsed", "cross-talk",
                   "trains used / found", "checks", "status"], true);
for (const r of recordings) {
   const name = r.report ? link(r.name, r.report) : element("span", r.name);
   name.title = r.recording;
   const checks = r.checks ? Object.entries(r.checks).map(([k, v]) => k + " " + v).join(", ") : "";
   const status = element("span", r.status === "ok" ? "ok" : "failed: " + r.reason,
                          r.status === "ok" ? "ok" : "failed");
   const tr = row("recordings", [String(r.position), name, r.label, r.pair,
                                 r.pulsed_parity || (r.text ? "none found" : ""), r.text || "",
                                 r.trains === undefined ? "" : r.trains_used + " / " + r.trains,
                                 checks ? element("span", checks, "warning") : (r.text ? "all passed" : ""), status]);
   tr.dataset.name = r.name;
}

if (campaign.pairs.length) {
   document.getElementById("pairs-part").hidden = false;
   row("pairs", ["pair", "even pulsed", "odd pulsed", "cross-talk of all 32", "status"], true);
   for (const p of campaign.pairs)
      row("pairs", [p.pair, p.even_pulsed, p.odd_pulsed, p.text,
                    element("span", p.status === "ok" ? "ok" : "failed: " + p.reason,
                            p.status === "ok" ? "ok" : "failed")]);
}

for (const [file, text] of campaign.files) {
   const li = element("li");
   li.append(link(file, file), " " + text);
   document.getElementById("files").appendChild(li);
}
</script>
<script type="module">
// The drawings: JSROOT from jsroot/ beside this page (bin/xtalk-view serves it).
const status = document.getElementById("status");
const shown = window.xtalkCampaign = { drawn: [] };
let jsroot, treeDraw, TF1Painter;
try {
   jsroot = await import("@jsroot_modules@main.mjs");
   ({ treeDraw } = await import("@jsroot_modules@tree.mjs"));
   ({ TF1Painter } = await import("@jsroot_modules@hist/TF1Painter.mjs"));
} catch (e) {
   throw new Error("JSROOT did not load: open this page through bin/xtalk-view");
}
status.textContent = "Reading campaign.root ...";
const campaign = JSON.parse(document.getElementById("campaign-json").textContent);
const recordings = campaign.recordings;
jsroot.settings.Palette = 57;
jsroot.gStyle.fOptStat = 0;
jsroot.gStyle.fOptFit = 0;
const file = await jsroot.openFile("campaign.root");
const keys = new Set(file.fKeys.map(k => k.fName));

async function show(where, object, option) {
   const painter = await jsroot.draw(where, object, option);
   shown.drawn.push(where);
   return painter;
}
function painters(painter) {
   const found = [];
   painter.getPadPainter().forEachPainterInPad(p => found.push(p), "objects");
   return found;
}
function channelOf(h, j) {
   return "channel " + Math.round(h.fYaxis.fXmin + (j + 0.5) * (h.fYaxis.fXmax - h.fYaxis.fXmin) / h.fYaxis.fNbins);
}

// A fit's tooltip named by its parity, not by the TF1's name in campaign.root.
const hint = TF1Painter.prototype.getObjectHint;
TF1Painter.prototype.getObjectHint = function() {
   const parity = /^fit_(even|odd)_pulsed$/.exec(this.getPrimaryObject()?.fName ?? "")?.[1];
   return parity ? "fit, " + parity + " pulsed" : hint.call(this);
};
document.getElementById("trend-title").textContent = "Trend of the cross-talk against " + campaign.x_title;
if (keys.has("trend")) {
   const trend = await file.readObject("trend");
   const painter = await show("trend", trend, "A");
   // Each point's tooltip: its recording, its label and its cross-talk ± error.
   for (const p of painters(painter)) {
      const graph = p.getGraph ? p.getGraph() : null;
      const parity = graph && /^trend_(even|odd)_pulsed$/.exec(graph.fName)?.[1];
      if (!parity)
         continue;
      const chosen = campaign.trend[parity];
      p.getTooltips = function(d) {
         const r = recordings[chosen[d.indx]];
         const label = r.label ? " (" + (campaign.label_name || "label") + " " + r.label + ")" : "";
         return [graph.fTitle.split(";")[0], r.name + label, "cross-talk " + r.text];
      };
   }
   const key = document.getElementById("trend-key");
   for (const graph of trend.fGraphs.arr) {
      const parity = /^trend_(even|odd)_pulsed$/.exec(graph.fName)?.[1];
      const mark = element("b");
      mark.style.background = jsroot.getColor(graph.fMarkerColor);
      const item = element("span");
      item.append(mark, graph.fTitle.split(";")[0] + (campaign.fits[parity] ? " (dashed: the fit)" : ""));
      key.appendChild(item);
   }
} else
   document.getElementById("trend").textContent = "No recording has a cross-talk: there is no trend to draw.";

function element(tag, text) {
   const e = document.createElement(tag);
   if (text !== undefined)
      e.textContent = text;
   return e;
}
function pmText(v, e, unit) {
   if (!(e > 0))
      return v.toPrecision(4) + unit;
   const digits = Math.max(0, 1 - Math.floor(Math.log10(e)));
   return v.toFixed(digits) + " ± " + e.toFixed(digits) + unit;
}
async function showMap(where, name, unit, withErrors) {
   const map = await file.readObject(name);
   const margin = jsroot.gStyle.fPadBottomMargin;
   jsroot.gStyle.fPadBottomMargin = 0.18; // room for the recordings' names, written upwards
   const painter = await show(where, map, "COLZ");
   jsroot.gStyle.fPadBottomMargin = margin;
   const main = painter.getMainPainter ? painter.getMainPainter() : painter;
   // Each cell's tooltip: its recording, its channel and its value (± error).
   main.getBinTooltips = function(i, j) {
      const h = this.getHisto();
      const value = h.getBinContent(i + 1, j + 1), error = h.getBinError(h.getBin(i + 1, j + 1));
      const r = recordings[i];
      return [h.fTitle, r.name + ", " + channelOf(h, j),
              h.fZaxis.fTitle.split(" (")[0] + " " + pmText(value, withErrors ? error : 0, unit)];
   };
}
await showMap("channels", "cross_talk_map", " %", true);
await showMap("pedestal", "pedestal_map", " ADC", false);
await showMap("noise", "noise_map", " ADC", false);

const treeStatus = document.getElementById("tree-status");
const tree = await file.readObject("campaign");
document.getElementById("tree-expr").value =
   "100*cross_talk:" + (campaign.labels_numeric ? "label_value" : "position");
@as_root_expression@
const drawTree = async () => {
   const expr = document.getElementById("tree-expr").value.trim();
   const cut = document.getElementById("tree-cut").value.trim();
   const option = document.getElementById("tree-option").value.trim();
   treeStatus.textContent = "";
   jsroot.cleanup("tree");
   try {
      // a:b as a graph, one point a recording (JSROOT's default is a histogram of the two).
      const made = await treeDraw(tree, { expr: asRoot(expr) + (cut ? "::" + cut : ""), dump: false,
                                          graph: expr.includes(":") && !expr.includes(">>") });
      if (!made)
         throw new Error("nothing to draw");
      made.fTitle = expr + (cut ? " where " + cut : "");
      if (made._typename === "TGraph") {
         made.fMarkerStyle = 20;
         made.fMarkerSize = 1.2;
      }
      await show("tree", made, option || (made._typename === "TGraph" ? "AP" : ""));
      shown.tree = made;
   } catch (e) {
      treeStatus.textContent = "cannot draw " + expr + ": " + e.message;
   }
};
document.getElementById("tree-form").addEventListener("submit", e => { e.preventDefault(); drawTree(); });
await drawTree();
status.textContent = "";
status.hidden = true;
shown.ready = true;
document.body.dataset.ready = "true";
</script>
</body>
</html>
"""
