"""report.html of a recording still being written, open in a real browser: a
writer sends a generated recording in pieces into a pipe while bin/xtalk-report
--follow - publishes a report after each, and the page, served by bin/xtalk-view and
opened once in the system's Chromium (headless, Playwright), must redraw
itself from each: its count of trains grows without a reload, it says it is
live, and once the writer has stopped it shows the last report's overall
cross-talk and no longer says it is live; no error in its console. Prints how
long a piece took from being written to being in summary.json and in the page.

    python3 tests/report/follow_browser_test.py SCRATCH_DIR MAKE_RECORDING [TRAINS [EVERY]]   (from the top folder)

TRAINS (60) and EVERY (--every, 0.5) set the size of the recording and the pace of the reports.

Skipped (77), with the reason, as tests/report/browser_test.py is.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from browser import browser_or_skip  # noqa: E402
from checks import check, finish  # noqa: E402



sync_playwright, chromium, build = browser_or_skip("follow browser")

scratch = os.path.abspath(sys.argv[1])
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
recording = os.path.join(scratch, "recording.txt")
TRAINS = int(sys.argv[3]) if len(sys.argv) > 3 else 60
EVERY = sys.argv[4] if len(sys.argv) > 4 else "0.5"
subprocess.run([sys.argv[2], "--trains", str(TRAINS), "--seed", "3", "-o", recording], check=True)
with open(recording, "rb") as f:
    data = f.read()
PIECES = 5
cuts = [len(data) * i // PIECES for i in range(PIECES)] + [len(data)]
out = os.path.join(scratch, "live")


def summary_now():
    try:
        with open(os.path.join(out, "summary.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


FLAGS = ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
         "--no-first-run", "--disable-sync"]
if hasattr(os, "geteuid") and os.geteuid() == 0:
    FLAGS.append("--no-sandbox")  # Chromium does not start as root with its sandbox

# Through a pipe: the recording ends when the writer closes it, however long the
# browser takes to start (a regular file would end after --idle seconds without growth).
log = open(os.path.join(scratch, "follow.log"), "wb")
follow = subprocess.Popen(["bin/xtalk-report", "--follow", "-", "-o", out, "--every", EVERY],
                          stdin=subprocess.PIPE, stdout=log, stderr=log)
sink = follow.stdin
sink.write(data[:cuts[1]])
sink.flush()
server = None
to_json, to_page = [], []  # seconds from a piece written to its trains in summary.json, in the page
try:
    deadline = time.time() + 120
    while summary_now() is None and time.time() < deadline and follow.poll() is None:
        time.sleep(0.1)
    check(summary_now() is not None, "a first report is published")
    server = subprocess.Popen(["bin/xtalk-view", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    url = server.stdout.readline().strip()
    problems = []
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium, args=FLAGS)
        page = browser.new_page(viewport={"width": 1200, "height": 900})
        page.on("console", lambda m: problems.append(f"console {m.type}: {m.text}") if m.type == "error" else None)
        page.on("pageerror", lambda e: problems.append(f"exception: {e}"))
        page.goto(url)
        page.wait_for_selector("body[data-ready=true]", timeout=60000)
        shown = [page.evaluate("() => window.xtalkReport.trains")]
        check(page.is_visible("#live"), "the page of a report before the end says it is live")
        # Each piece once the page shows the last: the trains it completes, in summary.json and then in the page.
        for i in range(1, PIECES):
            before = shown[-1]
            written = time.time()
            sink.write(data[cuts[i]:cuts[i + 1]])
            sink.flush()
            in_json = in_page = None
            while time.time() < written + 60 and in_page is None:
                summary = summary_now()
                if in_json is None and summary and summary["trains"] > before:
                    in_json = time.time() - written
                trains = page.evaluate("() => window.xtalkReport.trains")
                if trains > before:
                    in_page = time.time() - written
                    shown.append(trains)
                page.wait_for_timeout(50)
            if in_json is not None:
                to_json.append(in_json)
            if in_page is not None:
                to_page.append(in_page)
        sink.close()
        status = follow.wait(timeout=60)
        check(status == 0, f"--follow ends well once the writer has stopped: {status}\n"
              + open(os.path.join(scratch, "follow.log"), errors="replace").read()[-1500:])
        with open(os.path.join(out, "summary.json")) as f:
            last = json.load(f)
        measured = "even" if last["pulsed_parity"] == "odd" else "odd"
        overall = last["cross_talk"]["overall"][measured]["text"]
        try:
            page.wait_for_function("() => !window.xtalkReport.trains || document.getElementById('live').hidden",
                                   timeout=30000)
        except Exception as e:  # noqa: BLE001 (Playwright's timeout: the check below says what is missing)
            problems.append(f"the page does not take the last report: {e}")
        shown.append(page.evaluate("() => window.xtalkReport.trains"))
        check(len(set(shown)) >= 3 and shown == sorted(shown) and shown[-1] == last["trains"],
              f"the page's count of trains grows with the reports, to the last one's {last['trains']}: {shown}")
        check(overall in page.inner_text("#overall") and not page.is_visible("#live"),
              f"the page shows the last report's {overall!r} and no longer says it is live")
        cells = page.locator("#overview g.th2_text text").count()
        check(cells == 15 * 16, f"the overview is drawn again, a cell for each pulse and channel: {cells}")
        browser.close()
    check(not problems, "no error in the console:\n  " + "\n  ".join(problems))
finally:
    if server:
        server.terminate()
        server.wait(timeout=30)
    if follow.poll() is None:
        follow.kill()
        follow.wait()
    log.close()


def figures(seconds):
    return f"median {statistics.median(seconds):.2f} s, longest {max(seconds):.2f} s" if seconds else "none"


finish("follow browser", f"(a piece written to its trains: in summary.json {figures(to_json)}; "
       f"in the page {figures(to_page)}; {TRAINS} trains, --every {EVERY})")
