"""xtalk.report run again and again in one Python process, and from two
threads at once: the report keeps no state of its own between runs, so each
run writes the same files as the first.

    python tests/python/report_in_process_test.py SCRATCH_DIR     (from the repository's top folder)
"""
import os
import shutil
import sys
import threading

sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, "python")
import xtalk  # noqa: E402
from checks import check, finish  # noqa: E402

scratch = os.path.abspath(sys.argv[1])
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)

# The example with a DAQ pause: trains left out, so the report's tables are its own, not analyse_tree's.
pause = os.path.join(scratch, "pause.txt")
with open("data/example.txt") as f:
    lines = f.readlines()
with open(pause, "w") as f:
    f.writelines(lines[:2690] + [" ".join(["0"] * 32) + "\n"] * 5 + lines[2690:])

# Files whose bytes depend on the data alone (the PDF and the ROOT file carry their time of writing).
compared = ("cross_talk_even.txt", "cross_talk_odd.txt", "cross_talk.csv", "headline.png", "overview.png",
            "amp_ch03.png")


def contents(folder):
    out = {}
    for name in compared:
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    with open(os.path.join(folder, "summary.json")) as f:  # but for the build it names
        out["summary.json"] = "".join(line for line in f if "library_build" not in line)
    return out


runs = []
for i, recording in enumerate([pause, "data/example.txt", pause]):
    messages = []
    status = xtalk.report(recording, os.path.join(scratch, f"run{i}"), messages=messages)
    check(status == 0, f"run {i} of {recording}: status {status}: {messages}")
    runs.append(contents(os.path.join(scratch, f"run{i}")))
for name in runs[0]:
    check(runs[0][name] == runs[2][name], f"{name}: the third run, after another recording, is the first's")
check(runs[0]["cross_talk_odd.txt"] != runs[1]["cross_talk_odd.txt"], "the example's own report differs")

results = {}


def in_thread(i):
    results[i] = xtalk.report(pause, os.path.join(scratch, f"thread{i}"))


threads = [threading.Thread(target=in_thread, args=(i,)) for i in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
check(results == {0: 0, 1: 0}, f"two threads at once: both succeed ({results})")
for i in range(2):
    got = contents(os.path.join(scratch, f"thread{i}"))
    for name in got:
        check(got[name] == runs[0][name], f"thread {i}: {name} is the first run's")

# A NUL in a path is an error, never the path cut before it (which names the example here).
for recording, outdir in (("data/example.txt\0.old", os.path.join(scratch, "nul_recording")),
                          ("data/example.txt", os.path.join(scratch, "nul_folder") + "\0.old")):
    try:
        xtalk.report(recording, outdir)
        check(False, f"report({recording!r}, {outdir!r}) raises ValueError")
    except ValueError:
        pass
    check(not os.path.exists(outdir.split("\0")[0]), f"report({recording!r}, {outdir!r}) makes no folder")

finish("report_in_process")
