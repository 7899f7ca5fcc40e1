"""The report's phases in `make bench`: bin/xtalk-report on the 10 MB and the
1 GB recording, each into a new folder and again over its earlier report
(the case of a report published again and again), RUNS times in turns, with
XTALK_REPORT_PHASES set, so that each run says when each of its steps ended
(macros/report_phases.h); printed: the median seconds of each step and of the
whole command, from its start to its exit."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT_DIR = Path(__file__).resolve().parent.parent
RUNS = 5
# The steps as the report names them, and as the table shows them.
STEPS = [("root-start", "wrapper and setup check"), ("library-loaded", "ROOT start, library loaded"),
         ("called", "interpreter, to the call"), ("folder-opened", "folder checked and locked"),
         ("analysis", "analysis, tree of trains"), ("text-files", "tables, JSON, CSV, HTML"),
         ("first-png", "first PNG (graphics loaded)"), ("png-pdf", "other PNGs and the PDFs"),
         ("root-file", "rest of xtalk.root"), ("root-check", "xtalk.root read back"),
         ("published", "checked, manifest, published"), ("summary", "summary printed"), ("exit", "exit")]


def one_run(recording, outdir):
    """Seconds of each step of one run of bin/xtalk-report, and of the whole."""
    with tempfile.NamedTemporaryFile(prefix="xtalk-phases.", delete=False) as f:
        marks = Path(f.name)
    try:
        env = dict(os.environ, XTALK_REPORT_PHASES=str(marks))
        start = time.time()
        done = subprocess.run([str(ROOT_DIR / "bin" / "xtalk-report"), str(recording), "-o", str(outdir)],
                              capture_output=True, text=True, env=env)
        end = time.time()
        if done.returncode != 0:
            sys.exit(f"bench: bin/xtalk-report {recording} failed:\n{done.stderr}")
        at = {}
        for line in marks.read_text().splitlines():
            name, when = line.split()
            at[name] = float(when)
    finally:
        marks.unlink()
    times, before = {}, start
    for name, _ in STEPS[:-1]:
        if name in at:
            times[name] = at[name] - before
            before = at[name]
    times["exit"] = end - before
    times["whole"] = end - start
    return times


def measure(recordings, work):
    """{name: {"new": [times...], "again": [times...]}} for each recording {name: path}."""
    results = {}
    for name, path in recordings.items():
        print(f"bench: the report's phases on the {name} recording ...", file=sys.stderr, flush=True)
        out = work / f"report_phases_{name.replace(' ', '')}"
        runs = {"new": [], "again": []}
        for _ in range(RUNS):
            shutil.rmtree(out, ignore_errors=True)
            runs["new"].append(one_run(path, out))
            runs["again"].append(one_run(path, out))
        shutil.rmtree(out, ignore_errors=True)
        results[name] = runs
    return results


def print_table(results):
    cols = [(name, kind) for name in results for kind in ("new", "again")]
    print(f"bin/xtalk-report step by step (seconds, median of {RUNS} runs each; new: into a new folder, "
          "again: over its earlier report):")
    print(f"{'step':>30} " + " ".join(f"{name + ' ' + kind:>14}" for name, kind in cols))
    for step, label in STEPS + [("whole", "whole command")]:
        cells = []
        for name, kind in cols:
            values = [r[step] for r in results[name][kind] if step in r]
            cells.append(f"{statistics.median(values):14.3f}" if values else f"{'-':>14}")
        print(f"{label:>30} " + " ".join(cells))
