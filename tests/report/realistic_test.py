"""bin/xtalk-report on recordings with what a real board does (made by the
tests' own generator, tests/common/realistic_recording.h): each check trips
on the recording made for it and stays quiet on the clean one, and on a
recording with failed trains the tables, CSV, JSON and summary agree.

    python3 tests/report/realistic_test.py SCRATCH_DIR MAKE_REALISTIC_RECORDING MAKE_RECORDING
"""
import csv
import json
import math
import os
import shutil
import subprocess
import sys
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

scratch = os.path.abspath(sys.argv[1])
make_realistic, make_recording = sys.argv[2], sys.argv[3]
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)


def recording(name, *options):
    path = os.path.join(scratch, name + ".txt")
    made = subprocess.run([make_realistic, path, *options], capture_output=True, text=True, check=True)
    return path, float(made.stdout)


def report(path, *args):
    out = path[:-4] + ".report"
    done = subprocess.run(["bin/xtalk-report", path, "-o", out, *args], capture_output=True, text=True)
    summary = None
    if done.returncode == 0:
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
    return done, summary, out


def overall(summary, key="overall"):
    p = "odd" if summary["pulsed_parity"] == "even" else "even"
    return summary["cross_talk"][key][p]


# Each case: the recording, the exit status, and what its summary must say and must not.
cases = [
    # name, options, report arguments, exit status, said, not said
    ("clean", ["seed=3"], [], 0, [], ["flagged", "clipping ", "few trains", "out of step"]),
    ("drift", ["seed=4", "drift=5"], [], 0, ["flagged: every figure uses the pedestal interpolated"], []),
    ("clipped", ["seed=5", "cross_talk=-0.05", "clip=1", "clip_high=518"], [], 0,
     ["clipping        ", "each left out from its first such train on"], []),
    ("one_train", ["seed=6", "trains=1"], [], 0, ["one train only: the values have no uncertainty"], ["nan"]),
    ("four_trains", ["seed=7", "trains=4"], [], 0, ["only 4 trains", "Student's t, 3 degrees of freedom"], ["nan"]),
    ("lost_value", ["seed=8", "drop_line=2401"], [], 1, [], []),
    ("lost_value_ignored", ["seed=8", "drop_line=2401"], ["--ignore-lines"], 0, ["out of step     "], []),
    ("short_lines", ["seed=11", "line_values_from=3000", "line_values=31"], [], 1, [], []),
    ("short_lines_ignored", ["seed=11", "line_values_from=3000", "line_values=31"], ["--ignore-lines"], 0,
     ["train checks    29 trains do not look as a train should"], []),
]
for name, options, args, status, said, not_said in cases:
    path, truth = recording(name, *options)
    done, summary, out = report(path, *args)
    check(done.returncode == status, f"{name}: exit {done.returncode}, not {status}:\n{done.stdout}{done.stderr}")
    for text in said:
        check(text in done.stdout, f"{name}: the summary says {text!r}:\n{done.stdout}")
    for text in not_said:
        check(text not in done.stdout.lower() if text == "nan" else text not in done.stdout,
              f"{name}: the summary does not say {text!r}:\n{done.stdout}")
    if summary is None:
        continue
    o = overall(summary)
    if o["error"] is not None:  # the truth within 4 of its uncertainties
        check(abs(o["value"] - truth) < 4 * o["error"], f"{name}: {o} holds the truth {truth}")
    check(o["trains"] == summary["trains_used"] or name == "clipped", f"{name}: the trains the value rests on: {o}")

# The drift: flagged, the interpolated pedestal used, the other value beside it.
with open(os.path.join(scratch, "drift.report", "summary.json")) as f:
    drift = json.load(f)
check(drift["drift"]["flagged"] and drift["pedestal_model"] == "interpolated" and drift["tables"] == "trains_used",
      f"drift: flagged, interpolated, tables of the trains used: {drift['drift']}")
check(overall(drift, "overall_after_pulses")["value"] != overall(drift)["value"],
      "drift: the value with the pedestal after the pulses is given beside it")
with open(os.path.join(scratch, "clean.report", "summary.json")) as f:
    clean = json.load(f)
check(not clean["drift"]["flagged"] and clean["pedestal_model"] == "after_pulses" and clean["tables"] == "all_trains"
      and clean["clipping"]["trains"] == 0 and clean["checks"]["channels_shifted"] == 0,
      "clean: no drift, no clipping, nothing out of step, the tables of every train")

with open(os.path.join(scratch, "four_trains.report", "summary.json")) as f:
    four = json.load(f)
low, high = overall(four)["interval68"]
value, error = overall(four)["value"], overall(four)["error"]
check(low < value - error and high > value + error, f"four trains: the 68 % interval {low}, {high} is wider than ±1 error")

# A value lost from line 2401: the report says where and stops.
done = report(os.path.join(scratch, "lost_value.txt"))[0]
check("line 2401 holds 31 values where the lines before hold 32" in done.stderr and "no report written" in done.stderr,
      f"lost value: the line is named:\n{done.stderr}")
check(not os.path.exists(os.path.join(scratch, "lost_value.report")), "lost value: no report folder")
done = report(os.path.join(scratch, "short_lines.txt"))[0]
check("line 3000 holds 31 values where the lines before hold 32" in done.stderr, f"short lines: named:\n{done.stderr}")

# No usable train: five-digit values whose pulses stay above the low threshold.
path = os.path.join(scratch, "digits5.txt")
subprocess.run([make_recording, "--format", "digits5", "-o", path], check=True)
done = report(path)[0]
check(done.returncode == 1 and "has no train to measure" in done.stderr and "20 with a pulse sample" in done.stderr,
      f"no usable train: exit 1 with the reason:\n{done.stderr}")

# Failed trains: the example with a DAQ pause. Tables, CSV, JSON and summary come from the same trains.
pause = os.path.join(scratch, "pause.txt")
with open("data/example.txt") as f:
    lines = f.readlines()
with open(pause, "w") as f:
    f.writelines(lines[:2690] + [" ".join(["0"] * 32) + "\n"] * 5 + lines[2690:])
done, summary, out = report(pause)
check(done.returncode == 0 and summary["checks"]["failed_trains"] > 0 and summary["tables"] == "trains_used",
      f"pause: the report holds the trains used:\n{done.stdout}{done.stderr}")
check("analyse_tree's tables (every train taken up) give" in done.stdout, f"pause: the tables' value is given:\n{done.stdout}")
with open(os.path.join(out, "cross_talk_odd.txt")) as f:
    table = [line.split() for line in f.read().splitlines()[1:]]
with open(os.path.join(out, "cross_talk.csv")) as f:
    rows = [r for r in csv.DictReader(f) if r["parity"] == "odd"]
agree = all(f"{float(r['ratio']):.2e}" == table[int(r["pulse"])][1 + int(r["channel"]) // 2] for r in rows)
check(len(rows) == 15 * 16 and agree, "pause: cross_talk_odd.txt shows the CSV's ratios")
odd = {e["channel"]: e for e in summary["cross_talk"]["odd"]}
for r in rows:
    check(math.isfinite(float(r["error"])), f"pause: every ratio has its error ({r})")
channel3 = [float(r["ratio"]) for r in rows if r["channel"] == "3"]
check(abs(sum(channel3) / 15 - odd[3]["value"]) < 0.01 * odd[3]["value"],
      f"pause: channel 3 in the JSON ({odd[3]['value']}) is its pulses' in the CSV ({sum(channel3) / 15})")
check(f"ch  3  {100 * odd[3]['value']:.3f}" in done.stdout, f"pause: the summary prints channel 3 as the JSON has it")

finish("report_realistic")
