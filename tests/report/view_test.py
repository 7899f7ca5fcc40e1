"""bin/xtalk-view from the outside, without a browser: what it serves and
refuses, its Range answers (single and multipart, as JSROOT asks for parts of
xtalk.root), its options and its exit statuses.

    python3 tests/report/view_test.py SCRATCH_DIR     (from the repository's top folder)

The folder served is made here: a report.html, a binary xtalk.root, a
subfolder, and links pointing into and out of it, beside a file that must stay
unreachable. Skipped (77) when JSROOT is not installed (scripts/setup.sh --view).
"""
import http.client
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

top = os.getcwd()
VIEW = os.path.join(top, "bin", "xtalk-view")
scratch = os.path.abspath(sys.argv[1])
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
build = subprocess.run(["bash", "-c", 'xtalk_top=$1; source "$1/scripts/paths.sh" && echo "$xtalk_build"', "-", top],
                       capture_output=True, text=True).stdout.strip()
if not os.path.isfile(os.path.join(build, "jsroot", "modules", "main.mjs")):
    print("view: skipped: JSROOT is not installed (scripts/setup.sh --view; it needs npm)")
    sys.exit(77)

served = os.path.join(scratch, "report")
os.makedirs(os.path.join(served, "sub"))
secret = os.path.join(scratch, "secret.txt")
with open(secret, "w") as f:
    f.write("outside the report folder\n")
page = b"<!DOCTYPE html><title>a report</title>\n"
with open(os.path.join(served, "report.html"), "wb") as f:
    f.write(page)
content = random.Random(7).randbytes(100_003)
with open(os.path.join(served, "xtalk.root"), "wb") as f:
    f.write(content)
with open(os.path.join(served, "sub", "inner.txt"), "w") as f:
    f.write("inner\n")
os.symlink(secret, os.path.join(served, "link_out.txt"))
os.symlink("sub/inner.txt", os.path.join(served, "link_in.txt"))
SIZE = len(content)

children = []


def start(*args):
    """bin/xtalk-view on `args`; returns the process and the port of the address it printed."""
    p = subprocess.Popen([VIEW, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    children.append(p)
    line = p.stdout.readline().strip()
    m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/(report|campaign)\.html", line)
    return p, (int(m.group(1)) if m else None), line


def request(port, path, method="GET", headers=None):
    """The status, headers and body of one request, with `path` sent as it is (no normalisation)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.putrequest(method, path, skip_accept_encoding=True)
    for name, value in (headers or {}).items():
        c.putheader(name, value)
    c.endheaders()
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def multipart(headers, body):
    """The parts of a multipart/byteranges body: [(first, last, total, data)]."""
    m = re.search(r"boundary=(\S+)", headers.get("content-type", ""))
    if not m:
        return None
    parts = []
    for chunk in body.split(b"--" + m.group(1).encode())[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk.lstrip(b"\r\n").partition(b"\r\n\r\n")
        r = re.search(rb"Content-Range: bytes (\d+)-(\d+)/(\d+)", head)
        if not r or not data.endswith(b"\r\n"):
            return None
        parts.append((int(r.group(1)), int(r.group(2)), int(r.group(3)), data[:-2]))
    return parts


try:
    server, port, line = start(served)
    check(port is not None, f"xtalk-view prints the page's address on 127.0.0.1, got {line!r}")
    if port is None:
        finish("view")

    status, headers, body = request(port, "/report.html")
    check(status == 200 and body == page and headers.get("content-type", "").startswith("text/html"),
          f"report.html is served as HTML (status {status}, {headers.get('content-type')})")
    status, headers, _ = request(port, "/")
    check(status == 302 and headers.get("location") == "/report.html", f"/ leads to report.html, status {status}")
    status, headers, body = request(port, "/xtalk.root", "HEAD")
    check(status == 200 and headers.get("content-length") == str(SIZE) and headers.get("accept-ranges") == "bytes"
          and body == b"", f"HEAD gives the size and that ranges are taken, no body: {status} {headers}")
    status, _, body = request(port, "/xtalk.root?stamp=12345")
    check(status == 200 and body == content, "a query (JSROOT's stamp against caches) does not change the file served")
    status, headers, body = request(port, "/jsroot/modules/main.mjs")
    check(status == 200 and b"export" in body and "javascript" in headers.get("content-type", ""),
          f"JSROOT's modules are served under /jsroot/ as JavaScript: {status} {headers.get('content-type')}")
    status, _, body = request(port, "/link_in.txt")
    check(status == 200 and body == b"inner\n", "a link to a file inside the folder is served")
    with open(os.path.join(build, "jsroot", "modules", "main.mjs"), "rb") as f:
        main_module = f.read()
    for path in ("/jsroot/modules/main.mjs", "/sub/jsroot/modules/main.mjs", "/sub/x/jsroot/modules/main.mjs"):
        status, _, body = request(port, path)
        check(status == 200 and body == main_module, f"JSROOT is served beside the page of any folder: {path} {status}")

    # A campaign folder: its campaign.html is the address, and each report in it finds JSROOT beside itself.
    campaign_dir = os.path.join(scratch, "campaign")
    os.makedirs(os.path.join(campaign_dir, "reports", "r1"))
    for name in ("campaign.html", "reports/r1/report.html"):
        with open(os.path.join(campaign_dir, name), "wb") as f:
            f.write(page)
    campaign_server, campaign_port, line = start(campaign_dir)
    check(line.endswith("/campaign.html"), f"xtalk-view of a campaign folder prints its campaign.html: {line!r}")
    if campaign_port:
        status, headers, _ = request(campaign_port, "/")
        check(status == 302 and headers.get("location") == "/campaign.html", f"/ leads to campaign.html: {status}")
        for path, want in (("/reports/r1/report.html", page), ("/reports/r1/jsroot/modules/main.mjs", main_module)):
            status, _, body = request(campaign_port, path)
            check(status == 200 and body == want, f"a campaign's folder serves {path}: {status}")

    # Range requests: one range, the end of the file, past its end, and ranges JSROOT never sends.
    RANGES = [
        # header, status, the bytes of a single range as (first, last), or None for the whole file
        ("bytes=0-99", 206, (0, 99)),
        ("bytes=99990-", 206, (99990, SIZE - 1)),
        ("bytes=-50", 206, (SIZE - 50, SIZE - 1)),
        ("bytes=100000-200000", 206, (100000, SIZE - 1)),
        ("bytes=0-0", 206, (0, 0)),
        (f"bytes={SIZE}-", 416, None),
        ("bytes=5-2", 200, None),
        ("lines=0-3", 200, None),
        ("bytes=a-b", 200, None),
    ]
    for header, want_status, want in RANGES:
        status, headers, body = request(port, "/xtalk.root", headers={"Range": header})
        if want_status == 416:
            ok = status == 416 and headers.get("content-range") == f"bytes */{SIZE}"
        elif want is None:
            ok = status == 200 and body == content
        else:
            first, last = want
            ok = (status == 206 and body == content[first:last + 1] and
                  headers.get("content-range") == f"bytes {first}-{last}/{SIZE}" and
                  headers.get("content-length") == str(last - first + 1))
        check(ok, f"Range: {header} gives {want_status} {want}, got {status} {headers.get('content-range')} "
                  f"({len(body)} bytes)")
    # Several ranges at once, as JSROOT reads the baskets of a tree: one multipart answer, in the order asked.
    asked = [(0, 63), (5000, 5999), (SIZE - 10, SIZE - 1), (200, 250)]
    status, headers, body = request(port, "/xtalk.root",
                                    headers={"Range": "bytes=" + ",".join(f"{a}-{b}" for a, b in asked)})
    parts = multipart(headers, body) if status == 206 else None
    check(parts is not None and [(a, b) for a, b, _, _ in parts] == asked and
          all(total == SIZE and data == content[a:b + 1] for a, b, total, data in parts) and
          headers.get("content-length") == str(len(body)),
          f"several ranges give one multipart/byteranges answer with each part's bytes: {status} "
          f"{headers.get('content-type')}")

    # Nothing outside the folder, no folder listed: each answered 404, however the path is spelt.
    for path in ("/../secret.txt", "/%2e%2e/secret.txt", "/sub/../../secret.txt", "/..%2fsecret.txt",
                 "/link_out.txt", "/sub", "/sub/", "/jsroot/../secret.txt", "/jsroot/../../secret.txt",
                 "/jsroot/", "/%00report.html", "/sub%5c..%5c..%5csecret.txt", "/missing.html",
                 "//etc/passwd", "/" + secret):
        status, _, body = request(port, path)
        check(status == 404 and b"outside the report folder" not in body, f"{path} is refused with 404, got {status}")
    status, _, _ = request(port, "/sub/inner.txt")
    check(status == 200, f"a file in a subfolder of the report is served, got {status}")

    # A port in use: refused with 2; a free port given is the one served.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    busy = subprocess.run([VIEW, served, "--port", str(taken.getsockname()[1])], capture_output=True, text=True,
                          timeout=60)
    check(busy.returncode == 2 and "cannot listen" in busy.stderr,
          f"a port in use is refused with exit 2: {busy.returncode} {busy.stderr}")
    free = taken.getsockname()[1]
    taken.close()
    other, other_port, line = start(served, "--port", str(free))
    check(other_port == free, f"--port {free} serves on that port: {line!r}")

    # Ctrl-C and SIGTERM end it with 128 + the signal.
    for p, sig in ((server, signal.SIGINT), (other, signal.SIGTERM)):
        p.send_signal(sig)
        try:
            code = p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 128 + sig, f"{sig.name} ends xtalk-view with {128 + sig}, got {code}")

    # Arguments.
    for args, code, said in ((["--help"], 0, "usage"), ([], 2, "usage"), ([os.path.join(scratch, "none")], 2, "no such"),
                             ([served, "--port", "70000"], 2, "not a port"), ([served, "--port", "x"], 2, "invalid"),
                             ([served, "extra"], 2, "unrecognized")):
        done = subprocess.run([VIEW, *args], capture_output=True, text=True, timeout=60)
        check(done.returncode == code and said in done.stdout + done.stderr,
              f"xtalk-view {' '.join(args)} exits {code} saying {said!r}: {done.returncode} {done.stderr[-300:]}")
finally:
    for p in children:
        if p.poll() is None:
            p.kill()
            p.wait()
finish("view")
