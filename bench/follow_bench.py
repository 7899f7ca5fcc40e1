"""What --follow costs and how soon it shows a train: a generated recording
(make_recording, TRAINS trains: 300 make about 10 MB) is written into a pipe in
PIECES pieces, PAUSE seconds apart, while bin/xtalk-report --follow - publishes
a report every EVERY seconds; and the same recording is reported offline, RUNS
times each, in turn. Prints the median CPU seconds (user + system) and wall
seconds of both, the reports that --follow published, the wall seconds from
the writer's end to --follow's, and the seconds from each piece written to its
trains in summary.json.

    python3 bench/follow_bench.py MAKE_RECORDING [TRAINS [PIECES [PAUSE [EVERY [RUNS]]]]]   (from the top folder)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

make_recording = sys.argv[1]
trains, pieces, pause, every, runs = (int(sys.argv[2]) if len(sys.argv) > 2 else 300,
                                      int(sys.argv[3]) if len(sys.argv) > 3 else 5,
                                      float(sys.argv[4]) if len(sys.argv) > 4 else 3.0,
                                      sys.argv[5] if len(sys.argv) > 5 else "3",
                                      int(sys.argv[6]) if len(sys.argv) > 6 else 3)
scratch = tempfile.mkdtemp(prefix="xtalk-follow-bench-")
recording = os.path.join(scratch, "recording.txt")
subprocess.run([make_recording, "--trains", str(trains), "-o", recording], check=True)
with open(recording, "rb") as f:
    data = f.read()


def timed(args, stdin=None, feed=None):
    """Runs args; returns (cpu seconds, wall seconds, the process's exit status)."""
    start = time.monotonic()
    run = subprocess.Popen(args, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if feed:
        feed(run)
    _, status, usage = os.wait4(run.pid, 0)
    return usage.ru_utime + usage.ru_stime, time.monotonic() - start, os.waitstatus_to_exitcode(status)


def offline():
    return timed(["bin/xtalk-report", recording, "-o", os.path.join(scratch, "offline")])


latencies, ends, published = [], [], []


def follow():
    out = os.path.join(scratch, "live")
    shutil.rmtree(out, ignore_errors=True)
    seen = set()

    def feed(run):
        def write():
            cuts = [len(data) * i // pieces for i in range(pieces)] + [len(data)]
            for i in range(pieces):
                run.stdin.write(data[cuts[i]:cuts[i + 1]])
                run.stdin.flush()
                written = time.monotonic()
                watch(written, cuts[i + 1])
                if i + 1 < pieces:
                    time.sleep(max(0.0, pause - (time.monotonic() - written)))
            run.stdin.close()
            ends.append(time.monotonic())

        def watch(written, size):
            # The piece is in once a report of at least its whole lines is published.
            whole = data.rfind(b"\n", 0, size) + 1
            while time.monotonic() < written + 120:
                try:
                    with open(os.path.join(out, "summary.json")) as f:
                        summary = json.load(f)
                except (OSError, ValueError):
                    summary = None
                if summary and "live" in summary:
                    seen.add(summary["live"]["report"])
                    if summary.get("live", {}).get("bytes", len(data)) >= whole:
                        latencies.append(time.monotonic() - written)
                        return
                time.sleep(0.02)

        threading.Thread(target=write).start()

    cpu, wall, status = timed(["bin/xtalk-report", "--follow", "-", "-o", out, "--every", every],
                              stdin=subprocess.PIPE, feed=feed)
    ends[-1] = time.monotonic() - ends[-1]
    published.append(len(seen))
    return cpu, wall, status


results = {"offline": [], "follow": []}
for _ in range(runs):
    results["follow"].append(follow())
    results["offline"].append(offline())
print(f"{trains} trains, {len(data) / 1e6:.1f} MB, in {pieces} pieces {pause:g} s apart, --every {every}; "
      f"{runs} runs of each")
for name, rows in results.items():
    cpu = statistics.median(r[0] for r in rows)
    wall = statistics.median(r[1] for r in rows)
    print(f"  {name:8s} cpu {cpu:6.2f} s   wall {wall:6.2f} s   exit {sorted({r[2] for r in rows})}")
ratio = statistics.median(f[0] / o[0] for f, o in zip(results["follow"], results["offline"]))
print(f"  cpu of --follow / offline, paired: {ratio:.2f}; reports before the end, each run: {published}")
print(f"  writer's end to --follow's end: median {statistics.median(ends):.2f} s")
print(f"  a piece written to its trains in summary.json: median {statistics.median(latencies):.2f} s, "
      f"longest {max(latencies):.2f} s")
shutil.rmtree(scratch)
