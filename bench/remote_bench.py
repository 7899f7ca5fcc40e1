"""Reading speed of recordings behind addresses, on loopback: analyse_tree and
the one-pass statistics (xtalk_statistics) on the same recording read as a
local file (one thread), over root:// from a real xrootd, and over http://
from the tests' small HTTP server (tests/remote/servers.py), all on 127.0.0.1.
Prints MB/s (median of the runs, each timed around the call inside ROOT, the
first run, which opens the connections, included) and checks that every
source gives the local file's tables.

    python3 bench/remote_bench.py ROOT_BINDIR MAKE_RECORDING [MB]     (from the top folder; MB: 400)
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "remote"))
from servers import FileServer, XRootD  # noqa: E402

RUNS = 5
root_exe = os.path.join(sys.argv[1], "root.exe")
make_recording = sys.argv[2]
megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 400


def timed(recording, outdir):
    os.makedirs(outdir)
    done = subprocess.run([root_exe, "-l", "-b", "-q", "-e", ".L ana/xtalk.C+", "-e", ".L macros/xtalk_statistics.C+",
                           f'bench/time_analyse_tree.C("{recording}", "{outdir}", {RUNS}, 1)'],
                          capture_output=True, text=True, check=True)
    if "Error" in done.stderr:
        sys.exit(f"{recording}: {done.stderr}")
    seconds = [float(s) for s in re.findall(r"^seconds (\S+)", done.stdout, re.M)]
    statistics_seconds = [float(s) for s in re.findall(r"^statistics_seconds (\S+)", done.stdout, re.M)]
    tables = b"".join(open(os.path.join(outdir, f"cross_talk_{p}.txt"), "rb").read() for p in ("even", "odd"))
    return seconds, statistics_seconds, tables


scratch = tempfile.mkdtemp(prefix="xtalk-remote-bench-")
try:
    data = os.path.join(scratch, "data")
    os.makedirs(data)
    recording = os.path.join(data, "recording.txt")
    subprocess.run([make_recording, "--seed", "8", "--trains", str(megabytes * 1000 // 32), "-o", recording],
                   check=True)
    size = os.path.getsize(recording) / 1e6
    rows = [("local file", *timed(recording, os.path.join(scratch, "local")))]
    with FileServer(data) as web:
        rows.append(("http://", *timed(web.url("files", "recording.txt"), os.path.join(scratch, "http"))))
    if XRootD.available():
        with XRootD(data, os.path.join(scratch, "xrootd")) as xrootd:
            rows.append(("root://", *timed(xrootd.url("recording.txt"), os.path.join(scratch, "root"))))
    else:
        print("no xrootd (apt-get install xrootd-server): root:// left out")
    print(f"{size:.0f} MB recording, {RUNS} runs each, on 127.0.0.1; MB/s, median (slowest run)")
    print(f"{'source':12} {'analyse_tree':>22} {'xtalk_statistics':>22}   tables")
    for name, seconds, statistics_seconds, tables in rows:
        same = "the local file's" if tables == rows[0][3] else "DIFFERENT"
        print(f"{name:12} {size / statistics.median(seconds):12.0f} ({size / max(seconds):6.0f})"
              f" {size / statistics.median(statistics_seconds):12.0f} ({size / max(statistics_seconds):6.0f})   {same}")
    if any(tables != rows[0][3] for *_, tables in rows):
        sys.exit(1)
finally:
    shutil.rmtree(scratch, ignore_errors=True)
