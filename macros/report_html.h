/*
 * Builds the text of an HTML page around a summary given as JSON. page() escapes the JSON, fills
 * the markers in two constant pieces of HTML with what the small functions above it return, and
 * sets the JSON between the pieces; it reads and writes no file. In the browser a plain script
 * then parses the embedded JSON and fills the tables, and a module script after it loads JSROOT,
 * opens xtalk.root and draws. The scripts rely on the page's element ids, on
 * window.xtalkShowSummary and on the summary's member names, so these have to change together on
 * both sides.
 */
#ifndef XTALK_REPORT_HTML_H
#define XTALK_REPORT_HTML_H

/// \file
/// report.html: the report in a browser. The summary (summary.json, put into
/// the page as it is written, so that it shows even from the file alone), then
/// JSROOT's drawings of xtalk.root: the cross-talk per channel, the overview by
/// pulse and channel, each channel's amplitude, the plots along the recording,
/// pedestal and noise, and the tree of trains drawn by an expression the user
/// gives. JSROOT is loaded from jsroot/ beside the page, which bin/xtalk-view
/// serves from the JSROOT that setup installed (scripts/setup.sh --view): no
/// address outside the report's server is ever asked for. The page of a report
/// of a recording still being written (a member "live" in its summary) asks
/// for summary.json every two seconds and shows each new report in place.

#include <string>
#include <utility>

namespace report_html {

/// Where the pages (report.html, the campaign's campaign.html) load JSROOT's
/// modules from: jsroot/ beside the page, which bin/xtalk-view serves beside
/// every page of the folder it serves, from the JSROOT that setup installed.
inline const char *jsroot_modules()
{
   // The module script puts a file name straight after this text, as in
   // "./jsroot/modules/main.mjs", so the slash at the end has to stay. The "./" in front matters
   // too: import() takes a name without it, such as "jsroot/modules/main.mjs", for a bare module
   // name and does not resolve it against the page's address. The text lands inside a JavaScript
   // string in double quotes, so it must hold no double quote and no backslash.
   return "./jsroot/modules/";
}

/// The style rules the pages (report.html, campaign.html) share: headings,
/// tables, the plots' sizes, the colours of what is well and what is not.
inline const char *shared_style()
{
   // An empty div has no height of its own, so the plots' boxes get theirs here; .plot.tall names
   // two classes and therefore wins over .plot, whatever their order, as does the .plot.small that
   // page() adds. In the same way td.n wins over the plain "td, th" rule that follows in the page,
   // so numbers stay aligned to the right. The script's row() gives the class n to a cell after
   // the first whose text begins with a digit, a sign or a point. The last newline is needed: the
   // page's next rule begins directly behind the marker that this text replaces.
   return R"xtalkcss(h1 { font-size: 1.5em; margin-bottom: 0.2em; }
h2 { font-size: 1.2em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: 0.5em 0; }
th { font-weight: normal; color: #555; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.warning { color: #9a4b00; }
.ok { color: #2a6f2a; }
.plot { width: 100%; height: 520px; }
.plot.tall { height: 640px; }
#status { color: #9a4b00; }
code { background: #f3f3f3; padding: 0 0.2em; }
)xtalkcss";
}

/// The pages' function asRoot(expr): a tree's "a:b" drawn as ROOT's
/// TTree::Draw draws it, a on the vertical axis against b, where JSROOT puts
/// the first expression on the horizontal one (the two are swapped; "::" and
/// the colons inside brackets are not between expressions).
inline const char *as_root_expression()
{
   // The scan cuts at a colon only at bracket depth 0 and steps over both characters of "::". So
   // "TMath::Abs(x):train" gives the parts "TMath::Abs(x)" and "train" and comes back as
   // "train:TMath::Abs(x)". One part, or three and more, come back unchanged, and so does
   // "(a>0?1:2)", whose colon lies at depth 1. The caller adds "::" and the condition after this
   // call, so a condition never takes part in the swap. The raw string needs its own delimiter
   // because the script holds a closing bracket followed by a double quote, which would end a
   // plain one.
   return R"xtalkjs(function asRoot(expr) {
   const parts = [];
   let depth = 0, from = 0;
   for (let i = 0; i < expr.length; ++i) {
      const c = expr[i];
      if (c === "(" || c === "[")
         ++depth;
      else if (c === ")" || c === "]")
         --depth;
      else if (c === ":" && expr[i + 1] === ":")
         ++i;
      else if (c === ":" && depth === 0) {
         parts.push(expr.slice(from, i));
         from = i + 1;
      }
   }
   parts.push(expr.slice(from));
   return parts.length === 2 ? parts[1] + ":" + parts[0] : expr;
})xtalkjs";
}

/// The page, with `summary_json` (the text of summary.json) in it.
inline std::string page(const std::string &summary_json)
{
   // This piece has to end just inside the script element of type application/json, as the JSON is
   // appended directly to it; a browser does not run that type but keeps it as text for the
   // scripts to read. The elements stand before the scripts, so they exist when the scripts look
   // them up by id. The paragraph "status" shows its advice from the start and is hidden only
   // after the drawings, so it remains when JSROOT does not load. The empty "data:," icon keeps
   // the browser from asking the server for one. In the tree's flat list, pulse 2 of channel 5 is
   // amp[69].
   static const char *const head = R"xtalkpage(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>xtalk report</title>
<link rel="icon" href="data:,">
<style>
body { font-family: sans-serif; margin: 1.5em auto; max-width: 1100px; padding: 0 1em; color: #222; }
@shared_style@.headline { font-size: 1.3em; margin: 0.6em 0; }
.value { font-weight: bold; }
td, th { padding: 0.15em 0.8em 0.15em 0; text-align: left; vertical-align: top; }
.plot.small { height: 360px; }
.row { display: flex; gap: 1em; flex-wrap: wrap; }
.row > div { flex: 1 1 480px; }
</style>
</head>
<body>
<h1 id="title">xtalk report</h1>
<div id="recording"></div>
<div class="headline" id="overall"></div>
<div id="other"></div>
<p id="live" class="warning" hidden></p>
<h2>Summary</h2>
<table id="facts"></table>
<h2>Checks and warnings</h2>
<ul id="warnings"></ul>
<table id="checks"></table>
<h2>Fits</h2>
<table id="fits"></table>
<h2 id="channels-title">Cross-talk per channel</h2>
<table id="channels"></table>
<p id="status">The drawings below read xtalk.root with JSROOT: open this page through
<code>bin/xtalk-view DIR</code>, which prints its address.</p>
<h2>Cross-talk per channel, over the pulses</h2>
<div class="plot" id="headline"></div>
<h2>Overview: cross-talk by pulse and channel</h2>
<div class="plot tall" id="overview"></div>
<h2>Amplitude of a channel</h2>
<label>channel <select id="channel"></select></label>
<div class="plot" id="amplitude"></div>
<h2>Along the recording</h2>
<label>plot <select id="stability-choice"></select></label>
<div class="plot small" id="stability"></div>
<h2>Pedestal and noise</h2>
<div class="row"><div class="plot small" id="pedestal"></div><div class="plot small" id="noise"></div></div>
<h2>The trains</h2>
<p>One entry per train (the tree <code>trains</code>): <code>train</code>, <code>first_sample</code>, <code>flags</code>,
<code>pedestal[32]</code>, <code>amp[15][32]</code>, <code>cross_talk[2]</code> (even, odd). JSROOT reads
<code>amp</code> as one list of 480: pulse k of channel c is <code>amp[32*k+c]</code>. Two expressions as
<code>a:b</code> draw a (vertical) against b, as ROOT draws them; a condition such as <code>train&gt;10</code> selects trains.</p>
<form id="tree-form">
<label>draw <input id="tree-expr" size="30" value="cross_talk[1]"></label>
<label>where <input id="tree-cut" size="20" value=""></label>
<label>option <input id="tree-option" size="8" value=""></label>
<button type="submit">Draw</button> <span id="tree-status"></span>
</form>
<div class="plot" id="tree"></div>
<h2>Files</h2>
<ul id="files"></ul>
<script type="application/json" id="summary-json">
)xtalkpage";
   // The plain script runs first and needs no JSROOT, so the tables show even where the module
   // fails. showSummary() empties its elements before filling them because the module calls it
   // again for each new report. In pm(), a value 0.01234 with error 0.00056 and scale 100 becomes
   // 1.234 and 0.056; the logarithm's floor is -2, so 3 digits are kept: "1.234 ± 0.056 %". Nulls
   // are filtered out before Math.min, which would count them as 0. The tooltip adds 1 to i and j
   // because histogram bins count from 1. The last loop ends once update() has taken a summary
   // without "live".
   static const char *const tail = R"xtalkpage(
</script>
<script>
"use strict";
// The summary, from summary.json as the report wrote it: no server needed.
// A report of a recording still being written shows it again with each
// summary.json published after it (the module below fetches them).

function element(tag, text, cls) {
   const e = document.createElement(tag);
   if (text !== undefined)
      e.textContent = text;
   if (cls)
      e.className = cls;
   return e;
}
function row(table, cells, header) {
   const tr = document.createElement("tr");
   cells.forEach((c, i) => {
      const cell = element(i === 0 && header ? "th" : "td", c);
      if (i > 0 && /^[-+0-9.]/.test(String(c)))
         cell.className = "n";
      tr.appendChild(cell);
   });
   document.getElementById(table).appendChild(tr);
}
// value ± error, both to the digits two significant digits of the error give.
function pm(value, error, scale = 1, unit = "") {
   if (value === null || value === undefined)
      return "none";
   const v = value * scale;
   if (error === null || error === undefined || !(error > 0))
      return v.toPrecision(4) + unit;
   const e = error * scale;
   const digits = Math.max(0, 1 - Math.floor(Math.log10(e)));
   return v.toFixed(digits) + " ± " + e.toFixed(digits) + unit;
}
function plain(v, digits = 4) {
   return v === null || v === undefined ? "none" : Number(v).toPrecision(digits);
}

function showSummary(summary) {
   const measured = summary.measured_parity;
   const other = measured === "odd" ? "even" : "odd";
   for (const id of ["overall", "facts", "warnings", "checks", "fits", "channels"])
      document.getElementById(id).textContent = "";
   const name = summary.recording.split("/").pop();
   document.title = "xtalk report of " + name;
   document.getElementById("title").textContent = "xtalk report of " + name;
   document.getElementById("recording").textContent = summary.recording;
   const live = document.getElementById("live");
   live.hidden = !summary.live;
   if (summary.live)
      live.textContent = "Live: report " + summary.live.report + " of a recording still being written (" +
                         summary.trains + " trains so far, published " + summary.live.time + "); this page redraws " +
                         "itself when the next one is published, every " + summary.live.every + " s.";
   const overall = summary.cross_talk.overall[measured];
   const headline = document.getElementById("overall");
   headline.append("Cross-talk of the " + measured + " channels: ", element("span", overall.text, "value"));
   if (overall.interval68)
      headline.append(element("span", " (68 % interval " + pm(overall.interval68[0], null, 100) + " to " +
                                     pm(overall.interval68[1], null, 100, " %") + ", few trains)", "warning"));
   document.getElementById("other").textContent =
      (summary.pulsed_parity ? "The " + summary.pulsed_parity + " channels were pulsed"
                             : "No parity is found pulsed: the odd channels are shown as the cross-talk") +
      "; " + other + " channels / mean of the " + measured + ": " + summary.cross_talk.overall[other].text;

   row("facts", ["trains", summary.trains + " found, " + summary.trains_used + " used for the statistics"], true);
   row("facts", ["samples", summary.samples_used + " used of " + summary.samples_read + " read"], true);
   row("facts", ["pulsed parity", summary.pulsed_parity || "none found"], true);
   const ped = summary.pedestal.filter(v => v !== null), noise = summary.noise.filter(v => v !== null);
   row("facts", ["pedestals", plain(Math.min(...ped)) + " to " + plain(Math.max(...ped)) + " ADC"], true);
   row("facts", ["noise", plain(Math.min(...noise), 3) + " to " + plain(Math.max(...noise), 3) + " ADC; common " +
                 plain(summary.common_noise, 3) + " ADC; correlation of two channels " +
                 plain(summary.noise_correlation, 3)], true);
   row("facts", ["drift", pm(summary.drift.per_train.value, summary.drift.per_train.error, 1, " ADC") +
                 " per train (" + summary.drift.trains + " trains); along the recording " +
                 pm(summary.drift.along_recording.value, summary.drift.along_recording.error, 1, " ADC")], true);
   row("facts", ["pedestal", summary.pedestal_model === "interpolated" ? "interpolated across each train"
                                                                      : "after the pulses"], true);
   row("facts", ["tables", summary.tables === "all_trains" ? "of all trains" : "of the trains used"], true);

   const warnings = [];
   const checks = summary.checks;
   if (checks.failed_trains > 0)
      warnings.push(checks.failed_trains + " trains do not look as a train should (left out of the statistics)");
   if (checks.clipped_values > 0)
      warnings.push(checks.clipped_values + " trains with pulses at or near the ADC's edges (channels left out)");
   if (checks.channels_shifted > 0)
      warnings.push(checks.channels_shifted + " trains out of step with the channels (left out)");
   if (summary.drift.flagged)
      warnings.push("the baseline drifts: every figure uses the pedestal interpolated across each train");
   if (!summary.pulsed_parity)
      warnings.push("no parity is found pulsed");
   if (overall.interval68)
      warnings.push("only " + overall.trains + " trains: the errors are uncertain themselves");
   const list = document.getElementById("warnings");
   if (warnings.length === 0)
      list.appendChild(element("li", "none: every train looks as a train should", "ok"));
   for (const w of warnings)
      list.appendChild(element("li", w, "warning"));
   const checkNames = {
      pulse_not_zero_line: "a pulse line that is not zero", pedestal_zero_line: "a pedestal line that is zero",
      second_gap: "a second gap", late_start: "a late start", pulse_at_zero: "a pulse at zero",
      clipped_values: "clipped values", channels_shifted: "channels shifted"
   };
   row("checks", ["check", "trains", "first at sample"], true);
   for (const [key, text] of Object.entries(checkNames)) {
      const first = (checks.first_samples[key] || []).join(", ");
      row("checks", [text, String(checks[key]), first]);
   }

   row("fits", ["", "slope per pulse", "intercept", "χ² / ndf", "channels: χ² / ndf", "RMS"], true);
   for (const p of [measured, other]) {
      const f = summary.cross_talk.against_pulse[p], c = summary.cross_talk.channels[p];
      row("fits", [p + " channels", pm(f.slope, f.slope_error, 100, " %"), pm(f.intercept, f.intercept_error, 100, " %"),
                   plain(f.chi2, 3) + " / " + f.ndf, plain(c.chi2, 3) + " / " + c.ndf, pm(c.rms, null, 100, " %")]);
   }

   document.getElementById("channels-title").textContent = "Cross-talk per channel (" + measured + " channels)";
   row("channels", ["channel", "cross-talk", "trains"], true);
   for (const c of summary.cross_talk[measured])
      row("channels", [String(c.channel), c.text, String(c.trains)]);
}
showSummary(JSON.parse(document.getElementById("summary-json").textContent));
window.xtalkShowSummary = showSummary;

const files = [
   ["report.pdf", "the report: summary, plots, tables, amplitudes"], ["summary.json", "the numbers, for programs"],
   ["cross_talk.csv", "cross-talk by parity, pulse and channel"], ["cross_talk_even.txt", "the table of the even channels"],
   ["cross_talk_odd.txt", "the table of the odd channels"], ["xtalk.root", "histograms, graphs and the tree, for ROOT"],
   ["headline.png", "cross-talk per channel"], ["overview.png", "cross-talk by pulse and channel"],
   ["stability.png", "along the recording"], ["pedestal_noise.png", "pedestal and noise per channel"],
   ["amp_all.pdf", "the amplitude of every channel"]
];
for (const [file, text] of files) {
   const li = element("li");
   const a = element("a", file);
   a.href = file;
   li.append(a, " " + text);
   document.getElementById("files").appendChild(li);
}
</script>
<script type="module">
// The drawings: JSROOT from jsroot/ beside this page (bin/xtalk-view serves it).
const status = document.getElementById("status");
const shown = window.xtalkReport = { drawn: [] };
let jsroot, treeDraw;
try {
   jsroot = await import("@jsroot_modules@main.mjs");
   ({ treeDraw } = await import("@jsroot_modules@tree.mjs"));
} catch (e) {
   throw new Error("JSROOT did not load: open this page through bin/xtalk-view");
}
status.textContent = "Reading xtalk.root ...";
let summary = JSON.parse(document.getElementById("summary-json").textContent);
let measured, file, trains;
jsroot.settings.Palette = 57;
jsroot.gStyle.fOptStat = 0;

function pmText(v, e) {
   if (!(e > 0))
      return v.toPrecision(4) + " %";
   const digits = Math.max(0, 1 - Math.floor(Math.log10(e)));
   return v.toFixed(digits) + " ± " + e.toFixed(digits) + " %";
}

// In place of what the element shows: a report published anew redraws without a blank.
async function show(where, object, option) {
   const painter = await jsroot.redraw(where, object, option);
   if (!shown.drawn.includes(where))
      shown.drawn.push(where);
   return painter;
}

const select = document.getElementById("channel");
for (let c = 0; c < 32; ++c)
   select.appendChild(new Option("channel " + c, String(c)));
select.value = "1";
const drawAmplitude = async () => {
   const graph = await file.readObject("amp_ch" + String(select.value).padStart(2, "0"));
   graph.fHistogram = null; // the axes from the points, not from the empty frame ROOT wrote with the graph
   graph.fMarkerStyle = 20;
   graph.fMarkerSize = 0.8;
   jsroot.cleanup("amplitude"); // drawn anew: its title names the channel
   const where = document.getElementById("amplitude");
   where.textContent = "";
   if (graph.fNpoints === 0) // a channel left out (clipped) has no points
      where.textContent = "Channel " + select.value + " was left out of the statistics: no amplitudes.";
   else
      await show("amplitude", graph, "AP");
};
select.addEventListener("change", drawAmplitude);

const stabilityChoice = document.getElementById("stability-choice");
const drawStability = async () => {
   const profile = await file.readObject(stabilityChoice.value);
   await show("stability", profile, "E1");
};
stabilityChoice.addEventListener("change", drawStability);

const treeStatus = document.getElementById("tree-status");
@as_root_expression@
const drawTree = async () => {
   const expr = document.getElementById("tree-expr").value.trim();
   const cut = document.getElementById("tree-cut").value.trim();
   const option = document.getElementById("tree-option").value.trim();
   treeStatus.textContent = "";
   jsroot.cleanup("tree");
   try {
      const made = await treeDraw(trains, { expr: asRoot(expr) + (cut ? "::" + cut : ""), dump: false });
      if (!made)
         throw new Error("nothing to draw");
      shown.tree = made;
      await show("tree", made, option || (made._typename === "TGraph" ? "AP" : ""));
   } catch (e) {
      treeStatus.textContent = "cannot draw " + expr + ": " + e.message;
   }
};
document.getElementById("tree-form").addEventListener("submit", e => { e.preventDefault(); drawTree(); });

// Every drawing, from `file`, for `summary`.
async function drawAll() {
   measured = summary.measured_parity;
   const channel = await file.readObject("cross_talk_channel_" + measured); // in %, as xtalk.root holds it
   channel.fYaxis.fTitle = "cross-talk (%)";
   channel.fMarkerStyle = 20;
   channel.fMarkerSize = 0.8;
   await show("headline", channel, "E1 P");

   const map = await file.readObject("cross_talk_" + measured);
   map.fZaxis.fTitle = "cross-talk (%)";
   jsroot.gStyle.fPaintTextFormat = ".2f";
   const overview = await show("overview", map, "COLZ TEXT");
   // Each cell's tooltip: its pulse, its channel and its value with the error.
   const mainPainter = overview.getMainPainter ? overview.getMainPainter() : overview;
   mainPainter.getBinTooltips = function(i, j) {
      const h = this.getHisto();
      const bin = h.getBin(i + 1, j + 1);
      const value = h.getBinContent(i + 1, j + 1), error = h.getBinError(bin);
      return [h.fTitle, "pulse " + i + ", " + (h.fYaxis.fLabels?.arr[j]?.fString ?? "channel " + j),
              "cross-talk " + pmText(value, error)];
   };

   await drawAmplitude();

   const choice = stabilityChoice.value;
   stabilityChoice.textContent = "";
   for (const [key, text] of [["stability_cross_talk_" + measured, "cross-talk of the " + measured + " channels"],
                              ["stability_amplitude_even", "amplitude, even channels"],
                              ["stability_amplitude_odd", "amplitude, odd channels"],
                              ["stability_pedestal", "pedestal"]])
      stabilityChoice.appendChild(new Option(text, key));
   if ([...stabilityChoice.options].some(o => o.value === choice))
      stabilityChoice.value = choice;
   await drawStability();

   await show("pedestal", await file.readObject("pedestal"), "HIST");
   await show("noise", await file.readObject("noise"), "HIST");

   trains = await file.readObject("trains");
   await drawTree();
}

// A report of a recording still being written ("live" in its summary) is
// followed: summary.json is asked for every two seconds, and when it has
// changed, xtalk.root is read whole (one answer: never parts of two reports)
// and everything is shown again. The folder is replaced as a whole with each
// report: a moment without it, or a summary.json that changed again while
// xtalk.root came, is tried again at the next turn.
async function fetched(name, kind) {
   const answer = await fetch(name, { cache: "no-store" });
   if (!answer.ok)
      throw new Error(name + ": " + answer.status);
   return kind === "text" ? answer.text() : answer.arrayBuffer();
}
let lastSummary = null;
shown.updates = 0;
async function update() {
   const text = await fetched("summary.json", "text");
   if (text === lastSummary)
      return false;
   const next = JSON.parse(text);
   const content = await fetched("xtalk.root", "buffer");
   if (await fetched("summary.json", "text") !== text)
      return false; // another report came meanwhile
   file = await jsroot.openFile(content);
   summary = next;
   lastSummary = text;
   window.xtalkShowSummary(summary);
   await drawAll();
   shown.trains = summary.trains;
   ++shown.updates;
   return true;
}

if (summary.live) {
   while (!(await update().catch(() => false)))
      await new Promise(done => setTimeout(done, 500));
} else {
   file = await jsroot.openFile("xtalk.root");
   await drawAll();
   shown.trains = summary.trains;
}
status.textContent = "";
status.hidden = true;
shown.ready = true;
document.body.dataset.ready = "true";
while (summary.live) {
   await new Promise(done => setTimeout(done, 2000));
   await update().catch(() => false);
}
</script>
</body>
</html>
)xtalkpage";
   // The embedded text may differ from summary.json in its escapes, yet JSON.parse gives the same
   // values from both. The following of a live report does not depend on the two being equal:
   // update() compares a fetched summary.json only with the one fetched before it, starting from
   // null, so its first turn always reads the files anew. The argument has to be complete JSON,
   // since both scripts parse it as soon as they run; an empty text would make JSON.parse throw,
   // and the tables and the list of files would stay empty.
   std::string json;
   // This size is exact when the summary holds no '<'. Each one replaced turns 1 character into 6,
   // so "a<b" grows from 3 characters to 8, and the string then enlarges itself as needed. The
   // reservation saves reallocations and has no effect on the result.
   json.reserve(summary_json.size());
   // '<' is only ever inside a JSON string, where \u003c is the same character:
   // no text of the recording's name can end the script element early.
   for (char c : summary_json) {
      if (c == '<')
         json += "\\u003c";
      else
         json += c;
   }
   // The markers are filled in copies, so the constant pieces keep theirs for the next call. The
   // two pieces stay apart from the JSON until the markers are done: a recording whose name
   // contains "@shared_style@" keeps that name, because the summary's text is never searched.
   // Joining the three first and replacing afterwards would lose this.
   std::string start = head, end = tail;
   // Every marker is looked for in both pieces, so it can be moved between them; one that is
   // absent ends its loop at the first find. The style's marker is in the first piece, the other
   // two in the second, where "@jsroot_modules@" occurs twice. After a replacement the search goes
   // on behind the inserted text: 16 characters give way to the 17 of "./jsroot/modules/", and the
   // next search begins 17 after the place found, at "main.mjs". A text that contained its own
   // marker could thus not repeat without end. The first pair spells out its type because the
   // list's element type is deduced from it.
   for (std::string *part : {&start, &end})
      for (const auto &[place, text] :
           {std::pair<std::string, std::string>{"@jsroot_modules@", jsroot_modules()},
            {"@as_root_expression@", as_root_expression()}, {"@shared_style@", shared_style()}})
         for (std::size_t at = part->find(place); at != std::string::npos; at = part->find(place, at + text.size()))
            part->replace(at, place.size(), text);
   // The order is fixed by the pieces: the first leaves the JSON's script element open and the
   // second begins by closing it. The newlines on either side of the JSON become part of the
   // element's text, which JSON.parse passes over as white space. Whether the page follows a
   // recording is decided by this JSON alone: with a member "live" the module fetches the files
   // again and again, without it xtalk.root is opened once.
   return start + json + end;
}

} // namespace report_html

#endif
