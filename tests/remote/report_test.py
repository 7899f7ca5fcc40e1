"""bin/xtalk-report of recordings behind root:// and http:// addresses, served on
127.0.0.1 by a real xrootd and by the HTTP server of servers.py: the same
summary.json and tables as from the local file, the address named as it was
given; a missing file, a body cut short and a server killed in the middle of
the read end with exit status 4 and no report.

    python3 tests/remote/report_test.py MAKE_RECORDING      (from the top folder)

Exit status 77 (skipped) when xrootd is not installed, after the HTTP cases.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "common"))
sys.path.insert(0, here)
from checks import check, failures, finish  # noqa: E402
from servers import CLIENT_ENVIRONMENT, FileServer, XRootD  # noqa: E402

make_recording = sys.argv[1]
environment = {**os.environ, **CLIENT_ENVIRONMENT}


def report(recording, outdir):
    return subprocess.run(["bin/xtalk-report", recording, "-o", outdir], capture_output=True, text=True,
                          env=environment, timeout=600)


def report_files(outdir):
    """summary.json without the name of the recording, and the tables."""
    with open(os.path.join(outdir, "summary.json")) as f:
        summary = json.load(f)
    recording = summary.pop("recording")
    # The size and time of the local file; none for an address.
    identity = summary.pop("recording_size"), summary.pop("recording_mtime_ns")
    tables = []
    for name in ("cross_talk_even.txt", "cross_talk_odd.txt", "cross_talk.csv"):
        with open(os.path.join(outdir, name), "rb") as f:
            tables.append(f.read())
    return recording, identity, summary, tables


def check_same_report(case, address, outdir, done, local):
    check(done.returncode == 0, f"{case}: the report succeeds (exit {done.returncode}):\n{done.stdout}{done.stderr}")
    if done.returncode != 0:
        return
    recording, identity, summary, tables = report_files(outdir)
    check(recording == address, f"{case}: summary.json names the address as given: {recording}")
    check(identity == (None, None), f"{case}: no size or modification time for an address: {identity}")
    check(summary == local[2], f"{case}: summary.json is the local file's")
    check(tables == local[3], f"{case}: the tables are the local file's")
    check(f"xtalk report of {address}\n" in done.stdout, f"{case}: the summary names the address:\n{done.stdout}")


def check_unread(case, address, outdir, done, said):
    check(done.returncode == 4, f"{case}: exit status 4, got {done.returncode}:\n{done.stdout}{done.stderr}")
    check(said in done.stderr and f"{address} could not be read completely" in done.stderr,
          f"{case}: the Error says {said!r}:\n{done.stderr}")
    check(not os.path.exists(outdir), f"{case}: no report written")


scratch = tempfile.mkdtemp(prefix="xtalk-remote-report-")
try:
    data = os.path.join(scratch, "data")
    os.makedirs(data)
    big = os.path.join(data, "big.txt")  # 32 MB, four blocks
    subprocess.run([make_recording, "--seed", "6", "--trains", "1000", "-o", big], check=True)
    size = os.path.getsize(big)
    out = os.path.join(scratch, "reports")

    done = report(big, os.path.join(out, "local"))
    check(done.returncode == 0, f"the local report succeeds:\n{done.stdout}{done.stderr}")
    local = report_files(os.path.join(out, "local"))

    with FileServer(data, cut=size // 2) as web:
        address = web.url("files", "big.txt")
        check_same_report("http", address, os.path.join(out, "http"), report(address, os.path.join(out, "http")),
                          local)
        address = web.url("cut", "big.txt")
        check_unread("http, the body cut short", address, os.path.join(out, "cut"),
                     report(address, os.path.join(out, "cut")), f"error reading {address} after byte ")
        address = web.url("files", "missing.txt")
        check_unread("http, a missing file", address, os.path.join(out, "missing"),
                     report(address, os.path.join(out, "missing")), f"cannot open {address}: ")

    if not XRootD.available():
        print("remote report: the root:// cases skipped: no xrootd (apt-get install xrootd-server)")
        sys.exit(1 if failures else 77)
    with XRootD(data, os.path.join(scratch, "xrootd")) as xrootd:
        address = xrootd.url("big.txt")
        check_same_report("root", address, os.path.join(out, "root"), report(address, os.path.join(out, "root")),
                          local)
        address = xrootd.url("missing.txt")
        check_unread("root, a missing file", address, os.path.join(out, "root-missing"),
                     report(address, os.path.join(out, "root-missing")), f"cannot open {address}: ")

    # Killed half a second after it opened the file, which takes four seconds at 8 MB/s.
    with XRootD(data, os.path.join(scratch, "xrootd-killed"), data_rate=8_000_000) as xrootd:
        killer = xrootd.stop_while_read("big.txt")
        address = xrootd.url("big.txt")
        done = report(address, os.path.join(out, "killed"))
        killer.join()
        check_unread("root, the server killed", address, os.path.join(out, "killed"), done,
                     f"error reading {address} after byte ")
finally:
    shutil.rmtree(scratch, ignore_errors=True)
finish("remote report")
