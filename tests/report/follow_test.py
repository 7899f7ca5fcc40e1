"""bin/xtalk-report --follow: the report of a recording while it is written.

A writer appends a generated recording (make_recording) in pieces, cut in the
middle of lines, with pauses: to a regular file, and into a pipe (standard
input). While it writes, the report published in DIR must grow in trains and
say it is live; each one published must be the report of whole lines (its
bytes end at a line's end) and equal the offline report of those bytes; once
the writer stops, the last one must equal the offline report of the finished
recording (the tables, cross_talk.csv, summary.json and report.html byte for
byte), a last line without its end included. Ctrl-C (SIGINT to the process group) mid-way ends it with 130 and the
report published last in place, complete, and the folder free for the next
report; so does Ctrl-C while a named pipe waits for its writer. Bad options
exit 2.

    python3 tests/report/follow_test.py SCRATCH_DIR MAKE_RECORDING   (from the repository's top folder)
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

scratch = os.path.abspath(sys.argv[1])
make_recording = sys.argv[2]
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
report = os.path.abspath("bin/xtalk-report")

TABLES = ["cross_talk_even.txt", "cross_talk_odd.txt", "cross_talk.csv"]
# What tells the report of a recording from that of a copy of it: its name, size and time.
PROVENANCE = {"recording", "recording_size", "recording_mtime_ns", "live"}

recording = os.path.join(scratch, "recording.txt")
subprocess.run([make_recording, "--trains", "90", "--seed", "7", "-o", recording], check=True)
with open(recording, "rb") as f:
    data = f.read()


def offline(source, out, stdin=None):
    made = subprocess.run([report, source, "-o", out], stdin=stdin, capture_output=True, text=True)
    check(made.returncode == 0, f"the offline report of {source} is made:\n{made.stderr[-1500:]}")


def read(path, binary=False):
    with open(path, "rb" if binary else "r") as f:
        return f.read()


def numbers(summary):
    return {k: v for k, v in summary.items() if k not in PROVENANCE}


def snapshot(folder):
    """The summary and the tables of the report in `folder`, all of one report (None if it changed meanwhile)."""
    try:
        text = read(os.path.join(folder, "summary.json"))
        tables = {t: read(os.path.join(folder, t), True) for t in TABLES}
        if read(os.path.join(folder, "summary.json")) != text:
            return None
        return json.loads(text), tables
    except (OSError, ValueError):
        return None


class Writer(threading.Thread):
    """Writes the recording into `sink` in `pieces` cut in the middle of lines, the next one once a
    report is published after the last one (at the pace of the reports, whatever the machine's), or
    after 60 s; stop() ends it early."""

    def __init__(self, sink, pieces=6, body=data):
        super().__init__()
        self.sink, self.pieces, self.body = sink, pieces, body
        self.published, self.stopped = threading.Event(), False
        self.start()

    def run(self):
        cuts = [len(self.body) * i // self.pieces for i in range(self.pieces)] + [len(self.body)]
        for i in range(self.pieces):
            if self.stopped:
                break
            self.published.clear()
            self.sink.write(self.body[cuts[i]:cuts[i + 1]])
            self.sink.flush()
            if i + 1 < self.pieces:
                self.published.wait(60)
        self.sink.close()

    def stop(self):
        self.stopped = True
        self.published.set()
        self.join()


def leftovers(parent, keep):
    """What a run left beside its folder: staging folders, locks, copies."""
    return sorted(n for n in os.listdir(parent) if n not in keep)


# A growing file and a pipe: the same checks. The file's last line has no end: it is in the last report too.
for kind, body in [("file", data[:-1]), ("pipe", data)]:
    where = os.path.join(scratch, kind)
    os.makedirs(where)
    out = os.path.join(where, "live")
    if kind == "file":
        source = os.path.join(where, "growing.txt")
        open(source, "wb").close()
        sink = open(source, "ab")
        # The writer waits for each report before its next piece: the idle time must outlast a
        # report on a busy machine, or the file would end early.
        run = subprocess.Popen([report, "--follow", source, "-o", out, "--every", "0.5", "--idle", "15"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    else:
        source = "-"
        run = subprocess.Popen([report, "--follow", "-", "-o", out, "--every", "0.5"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        sink = run.stdin
    writer = Writer(sink, body=body)
    seen = []  # each report published while the writer wrote: (summary, tables)
    while run.poll() is None:
        got = snapshot(out)
        if got and got[0].get("live") and (not seen or got[0]["live"]["report"] != seen[-1][0]["live"]["report"]):
            seen.append(got)
            writer.published.set()
        time.sleep(0.05)
    writer.stop()
    run.stdin = None  # the writer's, closed
    stdout, stderr = run.communicate()
    check(run.returncode == 0, f"{kind}: --follow ends well once the writer has stopped: {run.returncode}\n"
          f"{stderr[-1500:] if isinstance(stderr, str) else stderr[-1500:].decode(errors='replace')}")
    trains = [s["trains"] for s, _ in seen]
    check(len(trains) >= 3 and trains == sorted(trains) and trains[0] < trains[-1],
          f"{kind}: the report published grows in trains while the recording is written: {trains}")

    # A report before the end: of whole lines, and as the offline report of those bytes makes it.
    middle = seen[len(seen) // 2] if seen else None
    if check(middle is not None, f"{kind}: a report is published before the end"):
        live = middle[0]["live"]
        size = live["bytes"]
        check(0 < size < len(data) and data[size - 1:size] == b"\n",
              f"{kind}: a report before the end is of whole lines: {size} bytes, ending {data[size - 8:size]!r}")
        prefix = os.path.join(where, "prefix.txt")
        with open(prefix, "wb") as f:
            f.write(data[:size])
        offline(prefix, os.path.join(where, "prefix"))
        before = snapshot(os.path.join(where, "prefix"))
        check(before and before[1] == middle[1] and numbers(before[0]) == numbers(middle[0]),
              f"{kind}: the report of the first {size} bytes equals the offline report of them")

    # The last report: the offline report of the whole recording, as it was given.
    whole = os.path.join(where, "offline")
    if kind == "file":
        offline(source, whole)
    else:
        with open(recording, "rb") as f:
            offline("-", whole, stdin=f)
    for name in TABLES + ["summary.json", "report.html"]:
        check(read(os.path.join(out, name), True) == read(os.path.join(whole, name), True),
              f"{kind}: the last report's {name} is the offline report's, byte for byte")
    check("live" not in json.loads(read(os.path.join(out, "summary.json"))),
          f"{kind}: the last report does not say it is live")
    check(leftovers(where, {"live", "offline", "prefix", "prefix.txt", "growing.txt"}) == [],
          f"{kind}: nothing is left beside the report: {leftovers(where, {'live', 'offline', 'prefix', 'prefix.txt', 'growing.txt'})}")


def manifest_complete(folder):
    """Whether every file the folder's manifest lists is there, of its size."""
    try:
        manifest = json.loads(read(os.path.join(folder, ".xtalk-report-manifest.json")))
        return len(manifest["files"]) > 30 and all(
            os.path.getsize(os.path.join(folder, f["name"])) == f["size"] for f in manifest["files"])
    except (OSError, ValueError, KeyError):
        return False


# Ctrl-C mid-way, once a report is published; and while a named pipe waits for its writer.
for case in ["mid-way", "no writer"]:
    where = os.path.join(scratch, "interrupt-" + case.replace(" ", "-"))
    os.makedirs(where)
    out = os.path.join(where, "live")
    if case == "mid-way":
        source = os.path.join(where, "growing.txt")
        writer = Writer(open(source, "wb"), 10)
    else:
        source = os.path.join(where, "fifo")
        os.mkfifo(source)
    run = subprocess.Popen([report, "--follow", source, "-o", out, "--every", "0.5"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.time() + 60
    if case == "mid-way":
        reports = set()
        while time.time() < deadline and run.poll() is None and len(reports) < 2:
            got = snapshot(out)
            if got and got[0]["live"]["report"] not in reports:
                reports.add(got[0]["live"]["report"])
                writer.published.set()
            time.sleep(0.05)
        time.sleep(0.5)  # into the next report, or between two
    else:
        time.sleep(3)  # setup and ROOT's start: then the wait for a writer
    os.killpg(run.pid, signal.SIGINT)
    try:
        stdout, stderr = run.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        stdout, stderr = run.communicate()
    check(run.returncode == 130, f"{case}: Ctrl-C ends --follow with 130: {run.returncode}\n{stderr[-1500:]}")
    if case == "mid-way":
        writer.stop()
        got = snapshot(out)
        check(got and got[0].get("live") and 0 < got[0]["trains"] < 90 and manifest_complete(out),
              f"{case}: the report published last stays, complete: {got and got[0].get('trains')}")
    else:
        check(not os.path.exists(out), f"{case}: no report is published before a writer comes")
    check(leftovers(where, {"live", "growing.txt", "fifo"}) == [],
          f"{case}: no staging folder, lock or copy is left: {leftovers(where, {'live', 'growing.txt', 'fifo'})}")
    if case == "mid-way":
        again = subprocess.run([report, source, "-o", out], capture_output=True, text=True)
        check(again.returncode == 0, f"{case}: the folder takes the next report: {again.stderr[-800:]}")

# Options that --follow takes, and refuses.
for args, why in [(["--every", "2", recording, "-o", "x"], "--every without --follow"),
                  (["--follow", "--idle", "0", recording, "-o", "x"], "an idle time of 0"),
                  (["--follow", "--every", "1s", recording, "-o", "x"], "seconds with a unit"),
                  (["--follow", "--every", recording, "-o", "x"], "--every without a number"),
                  (["--follow", "root://127.0.0.1//none.txt", "-o", "x"], "an address")]:
    made = subprocess.run([report, *args], capture_output=True, text=True, cwd=scratch)
    check(made.returncode == 2 and not os.path.exists(os.path.join(scratch, "x")),
          f"{why}: exit 2, nothing written: {made.returncode} {made.stderr[-300:]!r}")

finish("follow")
