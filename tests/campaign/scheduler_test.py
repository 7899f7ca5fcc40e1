"""--scheduler at addresses where no Dask scheduler answers: a port nobody
listens on, a server that takes the connection and never says a word (plain
and tls://), and Ctrl-C while the campaign waits for one. Each ends with exit
6 (130 for Ctrl-C) and one line, nothing made; none waits for ever.

    python tests/campaign/scheduler_test.py SCRATCH_DIR    (with the Python that imports ROOT and distributed)

Exit status 77 (skipped) when distributed cannot be imported.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "common")]
from checks import check, finish  # noqa: E402
from campaign_inputs import make_recording, require_distributed, start_campaign  # noqa: E402

require_distributed("campaign scheduler")

scratch = os.path.abspath(sys.argv[1])
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
recording = os.path.join(scratch, "r.txt")
make_recording(recording, "even", 0.02, 1)

# A server that takes every connection and never answers.
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(16)
taken = []
threading.Thread(target=lambda: [taken.append(silent.accept()) for _ in iter(int, 1)], daemon=True).start()
# A port that nobody listens on: bound, never listening.
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
silent_port, closed_port = silent.getsockname()[1], closed.getsockname()[1]


def interrupt_once_connected(p):
    """Ctrl-C once the campaign has connected to the silent server and waits for it."""
    count = len(taken)
    deadline = time.monotonic() + 60
    while len(taken) == count and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    p.send_signal(signal.SIGINT)


# case: the address, more options, what is done meanwhile, exit status, what is said
cases = {
    "a closed port": (f"tcp://127.0.0.1:{closed_port}", [], None, 6, "Connection refused"),
    "a silent server": (f"tcp://127.0.0.1:{silent_port}", ["--connect-timeout", "2"], None, 6,
                        "took the connection but did not answer within 2 s"),
    "a silent server, the default timeout": (f"tcp://127.0.0.1:{silent_port}", [], None, 6,
                                             "did not answer within 5 s"),
    "tls:// to a silent server": (f"tls://127.0.0.1:{silent_port}", ["--connect-timeout", "2"], None, 6,
                                  "tls:// needs Dask's TLS settings"),
    "Ctrl-C while waiting": (f"tcp://127.0.0.1:{silent_port}", ["--connect-timeout", "3600"],
                             interrupt_once_connected, 130, "interrupted (signal 2)"),
}
for what, (address, options, meanwhile, status, said) in cases.items():
    out = os.path.join(scratch, "out")
    p = start_campaign(recording, "-o", out, "--scheduler", address, *options)
    if meanwhile:
        meanwhile(p)
    try:
        stdout, stderr = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        stdout, stderr = p.communicate()
        check(False, f"{what}: the campaign still waits after 120 s")
        continue
    # (What setup says, when another test's setup made it run again, is not the campaign's.)
    lines = [line for line in stderr.splitlines() if line.strip() and not line.startswith("setup: ")]
    check(p.returncode == status and said in stderr and len(lines) == 1 and "Traceback" not in stderr,
          f"{what}: exit {status} ({p.returncode}), says {said!r} in one line:\n{stderr}")
    check(not os.path.exists(out), f"{what}: nothing is made")
finish("campaign scheduler")
