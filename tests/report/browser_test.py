"""report.html and campaign.html in a real browser: the report of data/example.txt, served by
bin/xtalk-view, opened in the system's Chromium (headless, driven by
Playwright for Python). The page must show summary.json's overall cross-talk,
draw the headline and the overview from xtalk.root with JSROOT (one marker per
channel, one cell per pulse and channel), give a cell's value with its error
from cross_talk.csv when the mouse is over it, draw every channel's amplitude
from the selector and the tree by an expression typed in, and log no error to
the console; the report of two trains shows its 68 % interval and says the
trains are few. A screenshot of the page (the overview, a tooltip shown) goes into
SCRATCH_DIR/report_html.png.

Then a campaign of generated recordings (MAKE_RECORDING, the tests' generator)
with numeric labels and a recording that is missing, served by bin/xtalk-view:
campaign.html must show each recording's label, its cross-talk as its
summary.json gives it and its status as campaign.csv has it, draw the trend from
campaign.root with a point for each recording reported and its fits, give a
point's recording and value when the mouse is over it, draw the map of every
channel, open a recording's report.html from its link with its drawings, and
log no error; its screenshot (the trend, a tooltip shown) goes into
SCRATCH_DIR/campaign_html.png.

    python3 tests/report/browser_test.py SCRATCH_DIR [MAKE_RECORDING]   (from the repository's top folder)

Skipped (77), with the reason, without Chromium on PATH (chromium or
chromium-browser), without Playwright (setup installs it into .venv; this
script then runs itself with .venv's Python), or without JSROOT (setup --view).
Playwright never downloads a browser here: it is given the system's.
"""
import csv
import json
import math
import os
import re
import shutil
import subprocess
import sys
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from browser import browser_or_skip  # noqa: E402
from checks import check, finish  # noqa: E402



sync_playwright, chromium, build = browser_or_skip("browser")

scratch = os.path.abspath(sys.argv[1])
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
out = os.path.join(scratch, "example")
made = subprocess.run(["bin/xtalk-report", "data/example.txt", "-o", out], capture_output=True, text=True)
if not check(made.returncode == 0, f"the report of data/example.txt is made:\n{made.stderr[-2000:]}"):
    finish("browser")
with open(os.path.join(out, "summary.json")) as f:
    summary = json.load(f)
measured = "even" if summary["pulsed_parity"] == "odd" else "odd"
ratios = {}
with open(os.path.join(out, "cross_talk.csv")) as f:
    for row in csv.DictReader(f):
        if row["parity"] == measured and row["ratio"]:
            ratios[int(row["pulse"]), int(row["channel"])] = (float(row["ratio"]), float(row["error"] or "nan"))
channels = sorted({c for _, c in ratios})
pulses = sorted({k for k, _ in ratios})


def pm_text(value, error):
    """A cell's value and error in percent, to the digits two significant digits of the error give."""
    digits = max(0, 1 - math.floor(math.log10(error)))
    return f"{value:.{digits}f} ± {error:.{digits}f} %"


make_recording = sys.argv[2] if len(sys.argv) > 2 else None


def pm_parts(text):
    """(value, error, decimals) of a text "1.234 ± 0.012 %"."""
    m = re.search(r"(-?\d+(?:\.(\d+))?) ± (\d+(?:\.\d+)?) %", text)
    return (float(m.group(1)), float(m.group(3)), len(m.group(2) or "")) if m else None


def campaign_page(page, servers):
    """campaign.html of a small campaign, through its own xtalk-view, in `page`."""
    rec = os.path.join(scratch, "recordings")
    os.makedirs(rec)
    listing = os.path.join(scratch, "list.txt")
    with open(listing, "w") as f:
        for i, (pulsed, xtalk, label) in enumerate((("even", 0.010, 10), ("odd", 0.012, 10), ("even", 0.020, 20),
                                                    ("odd", 0.024, 20), ("even", 0.031, 30))):
            path = os.path.join(rec, f"v{label}_{pulsed}.txt")
            subprocess.run([make_recording, "--seed", str(i + 1), "--pulsed", pulsed, "--xtalk", repr(xtalk),
                            "--trains", "10", "-o", path], check=True)
            f.write(f"{path}\t{label}\n")
        f.write("/no/such/folder/missing.txt\t40\n")  # its reason on the page names no folder of this machine
    camp = os.path.join(scratch, "campaign")
    made = subprocess.run(["bin/xtalk-campaign", "--list", listing, "-o", camp, "--label-name", "bias (V)"],
                          capture_output=True, text=True)
    if not check(made.returncode == 1 and os.path.isfile(os.path.join(camp, "campaign.html")),
                 f"the campaign is made, its missing recording failed (exit 1): {made.returncode}\n"
                 f"{made.stdout[-2000:]}{made.stderr[-2000:]}"):
        return
    with open(os.path.join(camp, "campaign.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    reported = [r for r in rows if r["status"] == "ok"]
    camp_server = subprocess.Popen(["bin/xtalk-view", camp], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        camp_url = camp_server.stdout.readline().strip()
        check(camp_url.endswith("/campaign.html"),
              f"xtalk-view of a campaign folder prints its campaign.html: {camp_url}")
        servers.append(camp_url.rsplit("/", 1)[0] + "/")
        page.set_viewport_size({"width": 1200, "height": 1250})  # the summary and the trend at once
        page.goto(camp_url)
        try:
            page.wait_for_selector("body[data-ready=true]", timeout=60000)
        except Exception as e:  # noqa: BLE001 (Playwright's timeout: the checks below say what is missing)
            check(False, f"campaign.html draws everything within a minute: {e}")
        # Each recording's row: its label, its value as its report gives it, its status as campaign.csv has it.
        for r in rows:
            cells = page.locator(f"#recordings tr[data-name='{r['name']}'] td").all_inner_texts()
            if not check(len(cells) == 9, f"campaign.html has a row of 9 cells for {r['name']}: {cells}"):
                continue
            want = [r["position"], r["name"], r["label"]]
            if r["status"] == "ok":
                with open(os.path.join(camp, r["report"], "summary.json")) as f:
                    s = json.load(f)
                text = s["cross_talk"]["overall"]["even" if s["pulsed_parity"] == "odd" else "odd"]["text"]
                want += [r["pulsed_parity"], text, f"{r['trains_used']} / {r['trains']}", "ok"]
                value, error, decimals = pm_parts(text)
                check(abs(value - 100 * float(r["cross_talk"])) <= 0.51 * 10 ** -decimals and
                      abs(error - 100 * float(r["cross_talk_error"])) <= 0.51 * 10 ** -decimals,
                      f"{r['name']}: the page's {text} is campaign.csv's {r['cross_talk']} ± {r['cross_talk_error']}")
            else:
                want += [f"failed: {r['reason']}"]
            check(all(w in cells for w in want), f"{r['name']}: the row shows {want}: {cells}")
        fits = page.inner_text("#fits")
        check(fits.count("slope") == 2 and "even pulsed" in fits and "odd pulsed" in fits,
              f"the page gives the fit against the bias of each pulsed parity: {fits!r}")
        # The trend: a marker for each recording reported, both fits drawn.
        points = page.locator("#trend g.grpoint")
        check(points.count() == len(reported),
              f"the trend has a point for each of the {len(reported)} recordings reported: {points.count()}")
        fits_named = False
        for i in range(points.count()):
            box = points.nth(i).bounding_box()
            page.mouse.move(box["x"] + box["width"] / 2, box["y"] + box["height"] / 2)
            page.wait_for_timeout(300)
            tip = " ".join(page.evaluate("() => [...document.querySelectorAll('#trend .objects_hints text')]"
                                         ".map(t => t.textContent)"))
            shown = pm_parts(tip)
            near = [r for r in reported if shown and r["name"] in tip and
                    abs(shown[0] - 100 * float(r["cross_talk"])) <= 0.51 * 10 ** -shown[2]]
            check(len(near) == 1 and f"bias (V) {near[0]['label']}" in tip,
                  f"the tooltip over the trend's point {i} gives its recording, label and value: {tip!r}")
            fits_named = fits_named or ("fit, even pulsed" in tip and "fit_even_pulsed" not in tip)
            if i == 2:
                page.wait_for_timeout(700)
                page.screenshot(path=os.path.join(scratch, "campaign_html.png"))
        check(fits_named, "a fit's tooltip, over a point it passes through, names its parity")
        page.mouse.move(0, 0)
        # The map of every channel: the mouse over a cell gives its recording, channel and value ± error.
        page.evaluate("() => document.getElementById('channels').scrollIntoView({block: 'center'})")
        box = page.locator("#channels g.root_frame > path").first.bounding_box()
        for r in (reported[0], reported[-1]):
            k = int(r["position"]) - 1
            c = 5 if r["pulsed_parity"] == "even" else 4
            page.mouse.move(box["x"] + (k + 0.5) / len(rows) * box["width"],
                            box["y"] + box["height"] - (c + 0.5) / 32 * box["height"])
            page.wait_for_timeout(300)
            tip = page.evaluate("() => [...document.querySelectorAll('#channels .objects_hints text')]"
                                ".map(t => t.textContent)")
            want = [f"{r['name']}, channel {c}",
                    "cross-talk " + pm_text(100 * float(r[f"cross_talk_{c:02d}"]),
                                            100 * float(r[f"cross_talk_error_{c:02d}"]))]
            check(all(w in tip for w in want), f"the tooltip over {r['name']}'s channel {c} says {want}: {tip}")
        page.mouse.move(0, 0)
        # The tree of the recordings: drawn by default against the bias, one point a recording reported; and
        # by an expression typed in.
        # The markers: one path, a circle (M ... a ...) for each point.
        along = page.evaluate("() => window.xtalkCampaign.tree?.fX")
        check(sorted(along or []) == sorted(float(r["label"]) for r in reported),
              f"the tree's default drawing is the cross-talk against the bias (on the horizontal axis): {along}")
        drawn = page.evaluate("""() => [window.xtalkCampaign.tree?.fNpoints, Math.max(0, ...[...document
            .querySelectorAll('#tree svg path')].map(p => p.getAttribute('d') || '')
            .filter(d => /a[\\d.]+,[\\d.]+,0,1,0/.test(d)).map(d => (d.match(/M/g) || []).length))]""")
        check(drawn == [len(reported)] * 2 and not page.inner_text("#tree-status"),
              f"the tree is drawn with a marker for each of the {len(reported)} recordings reported: "
              f"{drawn} {page.inner_text('#tree-status')!r}")
        page.fill("#tree-expr", "noise[3]")
        page.fill("#tree-cut", "")
        page.click("#tree-form button")
        page.wait_for_function("() => document.querySelector('#tree svg') && "
                               "document.querySelector('#tree svg').textContent.includes('noise[3]')", timeout=30000)
        entries = page.evaluate("() => document.querySelector('#tree svg').textContent")
        check(re.search(r"Entries\s*" + str(len(rows)), entries) is not None,
              f"the tree drawn by noise[3] has an entry for each of the {len(rows)} recordings")
        # A recording's report, from its link, through the campaign's server: its drawings too.
        page.click(f"#recordings tr[data-name='{reported[0]['name']}'] a")
        try:
            page.wait_for_selector("body[data-ready=true]", timeout=60000)
            check("xtalk report of" in page.inner_text("#title"), "the link opens the recording's report.html")
        except Exception as e:  # noqa: BLE001
            check(False, f"the report.html of a campaign's recording draws everything within a minute: {e}")
    finally:
        camp_server.terminate()
        camp_server.wait(timeout=30)


# Chromium's own connections (updates, sync, field trials) would reach for the network: all off.
FLAGS = ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
         "--no-first-run", "--disable-sync"]
if hasattr(os, "geteuid") and os.geteuid() == 0:
    FLAGS.append("--no-sandbox")  # Chromium does not start as root with its sandbox

server = subprocess.Popen(["bin/xtalk-view", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
try:
    url = server.stdout.readline().strip()
    check(url.startswith("http://127.0.0.1:"), f"xtalk-view prints the page's address, got {url!r}")
    problems = []  # console errors, uncaught exceptions, failed requests and error statuses
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium, args=FLAGS)
        page = browser.new_page(viewport={"width": 1200, "height": 900})
        page.on("console", lambda m: problems.append(f"console {m.type}: {m.text}") if m.type == "error" else None)
        page.on("pageerror", lambda e: problems.append(f"exception: {e}"))
        page.on("requestfailed", lambda r: problems.append(f"request failed: {r.url}"))
        page.on("response", lambda r: problems.append(f"{r.status}: {r.url}") if r.status >= 400 else None)
        outside = []
        servers = [url.rsplit("/", 1)[0] + "/"]  # the addresses of the xtalk-view servers of this test
        page.on("request", lambda r: outside.append(r.url) if not any(r.url.startswith(s) for s in servers)
                and not r.url.startswith("data:") else None)
        page.goto(url)
        ready = True
        try:
            page.wait_for_selector("body[data-ready=true]", timeout=60000)
        except Exception as e:  # noqa: BLE001 (Playwright's timeout: the checks below say what is missing)
            ready = check(False, f"the page draws everything within a minute: {e}")
        overall = summary["cross_talk"]["overall"][measured]["text"]
        shown = page.inner_text("#overall")
        check(overall in shown, f"the page shows summary.json's overall cross-talk {overall!r}: {shown!r}")
        cells = page.locator("#overview g.th2_text text").count()
        check(cells == len(ratios) == len(pulses) * len(channels),
              f"the overview has a cell for each of the {len(pulses)} pulses and {len(channels)} channels: {cells}")
        # The headline's markers: one path, a circle (M ... z) for each channel.
        markers = page.evaluate("""() => Math.max(0, ...[...document.querySelectorAll('#headline svg path')]
            .map(p => p.getAttribute('d') || '').filter(d => /a[\\d.]+,[\\d.]+,0,1,0/.test(d))
            .map(d => (d.match(/M/g) || []).length))""")
        check(markers == len(channels), f"the headline has a marker for each of the {len(channels)} channels: {markers}")
        points = page.locator("#amplitude g.grpoint").count()
        check(points == len(pulses), f"the amplitude graph has a point for each of the {len(pulses)} pulses: {points}")
        # The mouse over a cell: its pulse, channel and value ± error from cross_talk.csv.
        frame = page.locator("#overview g.root_frame > path").first
        page.evaluate("() => document.getElementById('overview').scrollIntoView({block: 'center'})")
        box = frame.bounding_box()
        for k, i in ((3, 5), (0, 0), (len(pulses) - 1, len(channels) - 1)):
            x = box["x"] + (k + 0.5) / len(pulses) * box["width"]
            y = box["y"] + box["height"] - (i + 0.5) / len(channels) * box["height"]
            page.mouse.move(x, y)
            page.wait_for_timeout(300)
            tip = page.evaluate("() => [...document.querySelectorAll('#overview .objects_hints text')]"
                                ".map(t => t.textContent)")
            value, error = ratios[k, channels[i]]
            want = [f"pulse {k}, ch {channels[i]}", f"cross-talk {pm_text(100 * value, 100 * error)}"]
            check(all(w in tip for w in want), f"the tooltip over pulse {k}, channel {channels[i]} says {want}: {tip}")
            if (k, i) == (3, 5):  # the picture of the page: the overview, with a tooltip
                page.wait_for_timeout(700)
                page.screenshot(path=os.path.join(scratch, "report_html.png"))
        page.mouse.move(0, 0)
        # Another channel from the selector, and the tree by an expression typed in.
        page.select_option("#channel", "0")
        page.wait_for_function("() => document.querySelectorAll('#amplitude g.grpoint').length > 0 && "
                               "document.querySelector('#amplitude svg').textContent.includes('channel 0')",
                               timeout=30000)
        check("channel 0" in page.inner_text("#amplitude"), "the selector draws the amplitude of channel 0")
        page.fill("#tree-expr", "pedestal[5]")
        page.click("#tree-form button")
        page.wait_for_function("() => document.querySelector('#tree svg') && "
                               "document.querySelector('#tree svg').textContent.includes('pedestal[5]')",
                               timeout=30000)
        entries = page.evaluate("() => document.querySelector('#tree svg').textContent")
        check(re.search(r"Entries\s*" + str(summary["trains"]), entries) is not None and
              not page.inner_text("#tree-status"),
              f"the tree drawn by pedestal[5] has an entry for each of the {summary['trains']} trains")
        # "a:b" as ROOT draws it: a on the vertical axis, b on the horizontal one.
        page.fill("#tree-expr", "first_sample:train")
        page.click("#tree-form button")
        page.wait_for_function("() => document.querySelector('#tree svg') && "
                               "document.querySelector('#tree svg').textContent.includes('first_sample')",
                               timeout=30000)
        # A graph, or a histogram where JSROOT makes one: either way the axes' ranges.
        kind, along, up = page.evaluate("""() => { const t = window.xtalkReport.tree;
            return t.fX ? [t._typename, [Math.min(...t.fX), Math.max(...t.fX)], [Math.min(...t.fY), Math.max(...t.fY)]]
                        : [t._typename, [t.fXaxis.fXmin, t.fXaxis.fXmax], [t.fYaxis.fXmin, t.fYaxis.fXmax]]; }""")
        check(along[0] <= 1 and summary["trains"] <= along[1] < 2 * summary["trains"] and up[0] > summary["trains"],
              f"first_sample:train draws the first sample (vertical) against the train number: {kind} x {along}, "
              f"y {up}")
        page.fill("#tree-expr", "no_such_branch")
        page.click("#tree-form button")
        page.wait_for_function("() => document.querySelector('#tree-status').textContent !== ''", timeout=30000)
        check("cannot draw no_such_branch" in page.inner_text("#tree-status"),
              f"an expression that names no branch is said not to draw: {page.inner_text('#tree-status')!r}")
        page.fill("#tree-expr", "cross_talk[1]")
        page.click("#tree-form button")
        page.wait_for_function("() => document.querySelector('#tree-status').textContent === '' && "
                               "document.querySelector('#tree svg')", timeout=30000)
        # A report of two trains: few trains (a 68 % interval, errors uncertain), one pulsed parity.
        few = os.path.join(scratch, "two_trains")
        made = subprocess.run(["bin/xtalk-report", "tests/fixtures/two_trains.txt", "-o", few], capture_output=True,
                              text=True)
        check(made.returncode == 0, f"the report of two_trains.txt is made:\n{made.stderr[-2000:]}")
        with open(os.path.join(few, "summary.json")) as f:
            few_overall = json.load(f)["cross_talk"]["overall"]["odd"]
        few_server = subprocess.Popen(["bin/xtalk-view", few], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)
        try:
            few_url = few_server.stdout.readline().strip()
            servers.append(few_url.rsplit("/", 1)[0] + "/")
            page.goto(few_url)
            page.wait_for_selector("body[data-ready=true]", timeout=60000)
            shown, warned = page.inner_text("#overall"), page.inner_text("#warnings")
            check(few_overall["text"] in shown and "68 % interval" in shown and "only 2 trains" in warned,
                  f"the report of two trains shows {few_overall['text']!r} with its 68 % interval and says the "
                  f"trains are few: {shown!r} {warned!r}")
        finally:
            few_server.terminate()
            few_server.wait(timeout=30)
        if make_recording:
            campaign_page(page, servers)
        browser.close()
    check(ready and not problems, "no error in the console, no failed request:\n  " + "\n  ".join(problems))
    check(not outside, f"the page asks for nothing but the report's server: {outside[:5]}")
finally:
    server.terminate()
    server.wait(timeout=30)
finish("browser", f"(screenshots: {os.path.join(scratch, 'report_html.png')}"
       + (f", {os.path.join(scratch, 'campaign_html.png')})" if make_recording else ")"))
