"""analyse_tree and Python's xtalk.analyse on recordings behind root://, http://
and https:// addresses, served on 127.0.0.1 by a real xrootd and by the small
HTTP server of servers.py: the tables are those of the local file to the last
bit; a missing file, a body cut short, a short answer and a server killed in
the middle of the read each give their Error, never tables that pass for complete.

    python3 tests/remote/analysis_test.py ROOT_BINDIR MAKE_RECORDING [ROOT_PYTHON]   (from the top folder)

Exit status 77 (skipped) when xrootd is not installed, after the HTTP cases.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "common"))
sys.path.insert(0, here)
from checks import check, failures, finish  # noqa: E402
from servers import CLIENT_ENVIRONMENT, FileServer, XRootD, self_signed_certificate  # noqa: E402

root_exe = os.path.join(sys.argv[1], "root.exe")
make_recording = sys.argv[2]
root_python = sys.argv[3] if len(sys.argv) > 3 else ""
environment = {**os.environ, **CLIENT_ENVIRONMENT}


def analyse(*recordings):
    """analyse_tree of each recording in one ROOT process: {recording: (tables, [messages])}."""
    calls = [f'tests/remote/tables.C("{r}")' for r in recordings]
    done = subprocess.run([root_exe, "-l", "-b", "-q", "-e", ".L ana/xtalk.C+", *calls], capture_output=True,
                          text=True, env=environment, timeout=600)
    results = {}
    for name, body in re.findall(r"^== ([^\n]*)\n(.*?)^== end$", done.stdout, re.M | re.S):
        lines = body.splitlines()
        results[name] = (lines[0], [line[len("message "):] for line in lines[1:]])
    check(len(results) == len(recordings),
          f"ROOT analysed all {len(recordings)} recordings:\n{done.stdout}{done.stderr}")
    return results


def read_error_byte(messages, address):
    """N of the one message "error reading ADDRESS after byte N: ...", or None."""
    found = [re.search(rf"error reading {re.escape(address)} after byte (\d+): (.+); the data ends there", m)
             for m in messages]
    found = [f for f in found if f]
    return int(found[0].group(1)) if len(found) == 1 and len(messages) == 1 else None


scratch = tempfile.mkdtemp(prefix="xtalk-remote-")
try:
    data = os.path.join(scratch, "data")
    os.makedirs(data)
    # 32 MB: four of RemoteInput's 8 MiB blocks.
    big = os.path.join(data, "big.txt")
    subprocess.run([make_recording, "--seed", "5", "--trains", "1000", "-o", big], check=True)
    size = os.path.getsize(big)
    shutil.copy("data/example.txt", os.path.join(data, "example.txt"))
    # Compressed and remote at once: decoded as a local .gz is.
    subprocess.run(["gzip", "-k", os.path.join(data, "example.txt")], check=True)
    open(os.path.join(data, "empty.txt"), "w").close()
    cut = size * 2 // 5 + 12345  # inside the second block

    local = analyse(big, os.path.join(data, "example.txt"), os.path.join(data, "empty.txt"))
    certificate = self_signed_certificate(scratch)
    check(certificate is not None, "openssl makes a certificate for the HTTPS server")
    environment["SSL_CERT_FILE"] = certificate[0]  # the server's own, trusted by the client

    with FileServer(data, cut=cut) as web, FileServer(data, cut=cut, certificate=certificate) as secure:
        addresses = {"http": web.url("files", "big.txt"), "https": secure.url("files", "big.txt"),
                     "http example": web.url("files", "example.txt"), "http empty": web.url("files", "empty.txt"),
                     "http gzip": web.url("files", "example.txt.gz")}
        failing = {"missing": web.url("files", "missing.txt"), "cut": web.url("cut", "big.txt"),
                   "short": web.url("short", "big.txt"), "https cut": secure.url("cut", "big.txt")}
        got = analyse(*addresses.values(), *failing.values())
        same = {"http": big, "https": big, "http example": os.path.join(data, "example.txt"),
                "http empty": os.path.join(data, "empty.txt"), "http gzip": os.path.join(data, "example.txt")}
        for case, address in addresses.items():
            tables, messages = got.get(address, (None, None))
            want_tables, want_messages = local[same[case]]
            check(tables == want_tables, f"{case}: the tables of the local file, to the last bit")
            check(messages == [m.replace(same[case], address) for m in want_messages],
                  f"{case}: the messages of the local file: {messages} against {want_messages}")
        ranges = [r for method, _, r in web.requests if method == "GET" and "/files/big.txt" in _]
        check(len(ranges) == 4 and all(r and r.startswith("bytes=") for r in ranges),
              f"http: the file is read in 4 blocks, each a range of its own: {ranges}")

        _, messages = got.get(failing["missing"], (None, []))
        check(len(messages) == 1 and f"cannot open {failing['missing']}: " in messages[0]
              and "does not exist" in messages[0] and "filetype=raw" not in messages[0],
              f"a missing file: one Error that says so, with ROOT's reason: {messages}")
        for case in ("cut", "short", "https cut"):
            tables, messages = got.get(failing[case], (None, []))
            byte = read_error_byte(messages, failing[case])
            # The data ends at the end of the first block, less what the
            # reader had taken of it into the read that failed (one of its blocks at most).
            check(byte is not None and (8 << 20) - (1 << 17) <= byte <= 8 << 20 and messages[0].startswith("3000 "),
                  f"{case}: one Error, a read error after the first block and before byte {cut}: {messages}")

    if not XRootD.available():
        print("remote analysis: the root:// cases skipped: no xrootd (apt-get install xrootd-server)")
        sys.exit(1 if failures else 77)
    with XRootD(data, os.path.join(scratch, "xrootd")) as xrootd:
        root_cases = {"root": xrootd.url("big.txt"), "xroot": xrootd.url("big.txt").replace("root:", "xroot:", 1),
                      "root example": xrootd.url("example.txt")}
        missing = xrootd.url("missing.txt")
        got = analyse(*root_cases.values(), missing)
        for case, address in root_cases.items():
            tables, messages = got.get(address, (None, None))
            want = big if case != "root example" else os.path.join(data, "example.txt")
            check(tables == local[want][0], f"{case}: the tables of the local file, to the last bit")
            check(messages == [m.replace(want, address) for m in local[want][1]],
                  f"{case}: no other message: {messages}")
        _, messages = got.get(missing, (None, []))
        check(len(messages) == 1 and f"cannot open {missing}: " in messages[0] and "no such file" in messages[0],
              f"root:// of a missing file: one Error with ROOT's reason: {messages}")

        if root_python:
            # The statistics pass, as Python sees it.
            script = ("import sys; sys.path.insert(0, 'python'); import xtalk\n"
                      "a, b = xtalk.analyse(sys.argv[1]), xtalk.analyse(sys.argv[2])\n"
                      "print(a.cross_talk_overall.tolist() == b.cross_talk_overall.tolist() and a.trains == b.trains"
                      " and (a.amp_mean == b.amp_mean).all())\n"
                      "try:\n    xtalk.analyse(sys.argv[3])\nexcept FileNotFoundError as e:\n    print('missing', e)\n")
            done = subprocess.run([root_python, "-c", script, big, xrootd.url("big.txt"), missing], capture_output=True,
                                  text=True, env=environment, timeout=600)
            check(done.stdout.startswith("True\nmissing "),
                  f"xtalk.analyse: the same statistics from root://, FileNotFoundError for a missing file:\n"
                  f"{done.stdout}{done.stderr}")

    # The server killed in the middle of the read: throttled to 8 MB/s, the
    # 32 MB take four seconds; it is killed half a second after it opened the file.
    with XRootD(data, os.path.join(scratch, "xrootd-killed"), data_rate=8_000_000) as xrootd:
        killer = xrootd.stop_while_read("big.txt")
        address = xrootd.url("big.txt")
        got = analyse(address)
        killer.join()
        _, messages = got.get(address, (None, []))
        byte = read_error_byte(messages, address)
        check(byte is not None and byte < size,
              f"root://, the server killed: one read Error before the end: {messages}")
finally:
    shutil.rmtree(scratch, ignore_errors=True)
finish("remote analysis")
