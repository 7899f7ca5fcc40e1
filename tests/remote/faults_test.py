"""Servers that misbehave, one table of cases: bin/xtalk-report of an address
whose server answers with an error status, redirects, stalls in the middle of
a body, never answers, or is killed or stopped in the middle of the read, with
the exit status and the message each must give; an address that holds `$HOME`
reaches the server as written; and Ctrl-C ends a report, or analyse_tree at the
ROOT prompt, while the server holds the read.

    python3 tests/remote/faults_test.py ROOT_EXE MAKE_RECORDING      (from the top folder)

The root:// cases need xrootd (without it they are skipped, and said so).
"""
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "common"))
sys.path.insert(0, here)
from checks import check, finish  # noqa: E402
from servers import MODES, FileServer, XRootD  # noqa: E402

root_exe, make_recording = sys.argv[1], sys.argv[2]
# No XRD_* settings of the tests' own: the library's defaults are under test.
base_environment = {k: v for k, v in os.environ.items() if not k.startswith(("XRD_", "XTALK_REMOTE"))}
# Should a case hang, it is killed after this long and fails (no case comes near it).
hang_limit = 300

# (case, address ({web}, {secure}: the HTTP and HTTPS servers), environment,
#  exit status, what stderr says ({address}: the address)). A MODE of servers.py
# is the first part of the path.
HTTP_CASES = [
    ("500, empty body", "{web}/status500/big.txt", {}, 4, "cannot open {address}: the server answered 500"),
    ("403", "{web}/status403/big.txt", {}, 4, "cannot open {address}: the server answered 403 Forbidden"),
    ("302 once", "{web}/redirect1/big.txt", {}, 0, None),
    ("302 five times", "{web}/redirect5/big.txt", {}, 0, None),
    ("302 six times", "{web}/redirect6/big.txt", {}, 4, "cannot open {address}: more than 5 redirects"),
    ("302 to itself", "{web}/loop/big.txt", {}, 4, "cannot open {address}: more than 5 redirects"),
    ("body stalls", "{web}/stall/big.txt", {"XTALK_REMOTE_TIMEOUT": "1"}, 4,
     "error reading {address} after byte 0: no data from the server for 1 s"),
    ("body stalls, https", "{secure}/stall/big.txt", {"XTALK_REMOTE_TIMEOUT": "1"}, 4,
     "error reading {address} after byte 0: no data from the server for 1 s"),
    ("no answer", "{web}/silent/big.txt", {"XTALK_REMOTE_TIMEOUT": "1"}, 4,
     "cannot open {address}: no data from the server for 1 s"),
    ("a bad timeout", "{web}/files/big.txt", {"XTALK_REMOTE_TIMEOUT": "soon"}, 4,
     "cannot open {address}: XTALK_REMOTE_TIMEOUT is \"soon\""),
    ("$HOME in the path", "{web}/files/$HOME.txt", {}, 0, None),
    ("HEAD refused", "{web}/presigned/big.txt", {}, 0, None),
    ("an empty file, 416 for its range", "{web}/strict/empty.txt", {}, 1,
     "{address}: no gap (a zero line followed by a line of zeros) in 0 samples"),
    ("through http_proxy", "http://xtalk.invalid/files/big.txt", {"http_proxy": "{web}"}, 0, None),
    # Over TLS only to a server whose certificate names it and is trusted (SSL_CERT_FILE: the test's own).
    ("https, a certificate not trusted", "{secure}/files/big.txt", {"SSL_CERT_FILE": "/dev/null"}, 4,
     "cannot open {address}: the certificate of 127.0.0.1 is not one to trust"),
    ("https, the host not the certificate's", "{secure_by_name}/files/big.txt", {}, 4,
     "the certificate of localhost is not one to trust"),
    # A user and password go to the server they were given for only, and no message shows them.
    ("a password, to another server", "{web_with_password}/goto/big.txt?to={secure}/files/big.txt", {}, 0, None),
    ("a password, refused", "{web_with_password}/status403/big.txt", {}, 4,
     "cannot open http://***@127.0.0.1:"),
    ("https redirected to http", "{secure}/goto/big.txt?to={web}/files/big.txt", {}, 4,
     "a redirect from https:// to {web}/files/big.txt is not followed"),
]
for case in HTTP_CASES:
    mode = case[1].split("/")[-2]
    assert mode == "files" or mode in MODES or mode.startswith("redirect"), case

# root:// from a real xrootd, without the client's XRD_* settings: (case, file,
# fault (killed, or stopped by SIGSTOP, in the middle of the read), environment,
# exit status, what stderr says).
XROOTD_CASES = [
    ("root://, $HOME in the path", "$HOME.txt", None, {}, 0, None),
    ("root://, the server killed", "big.txt", "kill", {"XTALK_REMOTE_TIMEOUT": "2"}, 4,
     "error reading {address} after byte "),
    ("root://, the server stopped", "big.txt", "stop", {"XTALK_REMOTE_TIMEOUT": "2"}, 4,
     "error reading {address} after byte "),
    ("root://, the server stopped, Ctrl-C", "big.txt", "stop", {"XTALK_REMOTE_TIMEOUT": "3600"}, 128 + signal.SIGINT,
     None),
]

# Ctrl-C while the server holds the read: (case, path, exit status of the report).
INTERRUPT_CASES = [
    ("Ctrl-C in a stalled body", "stall/big.txt"),
    ("Ctrl-C while the server never answers", "silent/big.txt"),
]


def report(address, outdir, settings={}, interrupt_when=None):
    """bin/xtalk-report of address with the environment's `settings`; with
    interrupt_when (an Event), SIGINT to its process group once the event is
    set, as Ctrl-C sends it."""
    environment = {**base_environment, **settings}
    process = subprocess.Popen(["bin/xtalk-report", address, "-o", outdir], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=environment, start_new_session=True)
    if interrupt_when is not None:
        def interrupt():
            if interrupt_when.wait(hang_limit):
                os.killpg(process.pid, signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
    try:
        out, err = process.communicate(timeout=hang_limit)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        err += f"\n(still running after {hang_limit} s: killed)"
    return process.returncode, out, err


def check_case(case, address, outdir, done, status, said, local_summary):
    returncode, out, err = done
    check(returncode == status, f"{case}: exit status {status}, got {returncode}:\n{out}{err[-3000:]}")
    check("s3cret" not in out + err, f"{case}: no message shows the password:\n{err[-3000:]}")
    if said is not None:
        check(said.format(address=address) in err, f"{case}: stderr says {said.format(address=address)!r}:\n{err[-3000:]}")
    if status == 0:
        table = os.path.join(outdir, "cross_talk.csv")
        if os.path.exists(table):
            with open(table) as f:
                check(f.read() == local_summary, f"{case}: the tables of the local file")
    else:
        check(not os.path.exists(outdir), f"{case}: no report written")


def prompt_interrupts(addresses, held):
    """analyse_tree of each address at a ROOT prompt, each broken off by SIGINT
    once `held` (an Event, cleared before each) is set: [(broken off, output)],
    and the exit status of ROOT after .q."""
    prompt = subprocess.Popen([root_exe, "-l", "-b"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, env=base_environment)
    killer = threading.Timer(hang_limit, prompt.kill)
    killer.start()
    results = []

    def send(line):
        prompt.stdin.write(line + "\n")
        prompt.stdin.flush()

    def until(tag):
        seen = []
        for line in prompt.stdout:
            seen.append(line)
            if tag in line:
                break
        return "".join(seen)

    try:
        send(".L ana/xtalk.C+")
        for n, address in enumerate(addresses):
            held.clear()
            send(f'analyse_tree("{address}"); printf("FINISHED\\n");')
            if not held.wait(hang_limit):
                results.append((False, "the server never held the read"))
                continue
            prompt.send_signal(signal.SIGINT)
            send(f'printf("ANSWER{n}\\n");')
            output = until(f"ANSWER{n}")
            results.append(("FINISHED" not in output and "Break" in output and f"ANSWER{n}" in output, output))
    finally:
        killer.cancel()
        try:
            send(".q")
            prompt.stdin.close()
        except BrokenPipeError:
            pass
        try:
            prompt.wait(60)
        except subprocess.TimeoutExpired:
            prompt.kill()
            prompt.wait()
    return results, prompt.returncode


scratch = tempfile.mkdtemp(prefix="xtalk-remote-faults-")
try:
    data = os.path.join(scratch, "data")
    os.makedirs(data)
    big = os.path.join(data, "big.txt")  # 16 MB, two blocks
    subprocess.run([make_recording, "--seed", "7", "--trains", "500", "-o", big], check=True)
    shutil.copy(big, os.path.join(data, "$HOME.txt"))
    open(os.path.join(data, "empty.txt"), "w").close()
    size = os.path.getsize(big)
    out = os.path.join(scratch, "reports")
    returncode, _, err = report(big, os.path.join(out, "local"))
    check(returncode == 0, f"the local report succeeds:\n{err}")
    with open(os.path.join(out, "local", "cross_talk.csv")) as f:
        local_summary = f.read()

    from servers import self_signed_certificate  # noqa: E402
    certificate = self_signed_certificate(scratch)
    check(certificate is not None, "openssl makes a certificate for the HTTPS server")
    cut = size // 4  # inside the first block
    with FileServer(data, cut=cut) as web, FileServer(data, cut=cut, certificate=certificate) as secure:
        base_environment["SSL_CERT_FILE"] = certificate[0]
        servers = {"web": web.url("", "")[:-2], "secure": secure.url("", "")[:-2]}
        servers["web_with_password"] = servers["web"].replace("http://", "http://alice:s3cret@")
        servers["secure_by_name"] = servers["secure"].replace("127.0.0.1", "localhost")
        def http_case(n):
            case, address, settings, status, said = HTTP_CASES[n]
            address = address.format(**servers)
            said = said and said.format(address=address, **servers)
            settings = {k: v.format(**servers) for k, v in settings.items()}
            outdir = os.path.join(out, f"http{n}")
            return case, address, outdir, report(address, outdir, settings), status, said

        # Four reports at a time: each is mostly ROOT's start.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for case, address, outdir, done, status, said in pool.map(http_case, range(len(HTTP_CASES))):
                check_case(case, address, outdir, done, status, said, local_summary)
        check(all(auth is None for _, auth in secure.authorizations),
              f"no password reaches the server a redirect leads to: {secure.authorizations}")
        check(any(auth for _, auth in web.authorizations), "the password reaches its own server")
        asked = [p for _, p, _ in web.requests if "HOME" in p]
        check(asked and all("/files/$HOME.txt" in p for p in asked),
              f"$HOME reaches the server as written: {asked}")

        # Only Ctrl-C can end these reads: the timeout is far beyond the test's.
        base_environment["XTALK_REMOTE_TIMEOUT"] = "3600"
        for n, (case, path) in enumerate(INTERRUPT_CASES):
            mode, name = path.split("/", 1)
            address = web.url(mode, name)
            outdir = os.path.join(out, f"interrupt{n}")
            web.held.clear()
            check_case(case, address, outdir, report(address, outdir, interrupt_when=web.held), 128 + signal.SIGINT,
                       None, local_summary)
        addresses = [web.url(*path.split("/", 1)) for _, path in INTERRUPT_CASES]
        results, returncode = prompt_interrupts(addresses, web.held)
        for (case, _), (broken, output) in zip(INTERRUPT_CASES, results):
            check(broken, f"{case}, analyse_tree at the prompt: broken off, and the prompt answers:\n{output[-3000:]}")
        check(returncode == 0, f"ROOT ends with .q after the breaks: exit status {returncode}")
        del base_environment["XTALK_REMOTE_TIMEOUT"]

    if not XRootD.available():
        print("remote faults: the root:// cases skipped: no xrootd (apt-get install xrootd-server)")
    for n, (case, name, fault, settings, status, said) in enumerate(XROOTD_CASES if XRootD.available() else []):
        # Throttled to 8 MB/s: the 16 MB take two seconds, and the fault comes
        # half a second after the server opened the file.
        with XRootD(data, os.path.join(scratch, f"xrootd{n}"), data_rate=8_000_000 if fault else None) as xrootd:
            stopped = threading.Event()
            faulty = xrootd.stop_while_read(name, pause=stopped if fault == "stop" else None) if fault else None
            address = xrootd.url(name)
            outdir = os.path.join(out, f"root{n}")
            done = report(address, outdir, settings, interrupt_when=stopped if status == 128 + signal.SIGINT else None)
            if faulty:
                faulty.join()
            check_case(case, address, outdir, done, status, said, local_summary)
    if XRootD.available():
        # Ctrl-C at the prompt while the server, stopped, holds the read: the
        # request is left to end on its thread, the prompt goes on.
        base_environment["XTALK_REMOTE_TIMEOUT"] = "3600"
        with XRootD(data, os.path.join(scratch, "xrootd-prompt"), data_rate=8_000_000) as xrootd:
            stopped = threading.Event()
            pauser = xrootd.stop_while_read("big.txt", pause=stopped)
            [(broken, output)], returncode = prompt_interrupts([xrootd.url("big.txt")], stopped)
            pauser.join()
            check(broken, f"root://, the server stopped, analyse_tree at the prompt: broken off, and the prompt "
                          f"answers:\n{output[-3000:]}")
            check(returncode == 0, f"root://, the server stopped: ROOT ends with .q after the break: {returncode}")
finally:
    shutil.rmtree(scratch, ignore_errors=True)
finish("remote faults")
