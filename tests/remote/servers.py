"""Servers on 127.0.0.1 for the tests of remote recordings, each started with
`with` and stopped at its end whatever happens:

- FileServer: a small HTTP (or HTTPS) file server of the tests' own, on a
  thread of the test. It answers HEAD and GET with byte ranges, as HTTP
  clients ask, and can fail on purpose: under /cut/ it closes the connection
  in the middle of the body it promised, under /short/ it answers a range that
  reaches past that point with only the bytes up to it (and a Content-Length
  that says so), both at `cut` bytes into the file. The modes of a server
  that misbehaves in other ways are in MODES.
- XRootD: a real `xrootd` (Debian's xrootd-server) exporting one folder,
  read-only, without authentication, to 127.0.0.1 alone; optionally throttled
  to a data rate, so that a test can stop it in the middle of a read.
"""
import http.server
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse


# The first part of a path (/MODE/NAME) that makes the server misbehave, and how:
MODES = {
    "status500": "answers every request with 500 and an empty body, keeping the connection",
    "status403": "answers every request with 403 Forbidden and a page that says so",
    "redirectN": "answers with 302 to /redirect(N-1)/NAME, /redirect1/ to /files/NAME: N redirects (with odd N "
                 "the whole address in Location, with even N its path)",
    "loop": "answers with 302 to the same address, for ever",
    "stall": "sends the headers of a range and its body up to `cut`, then nothing, keeping the connection",
    "silent": "reads the request and never answers, keeping the connection",
    "presigned": "answers HEAD with 403 (as an address signed for GET alone), GET as /files/ does",
    "strict": "as /files/, but a range that starts at or past the end gets 416 with Content-Range bytes */SIZE",
    "goto": "answers with 302 to the address its query's `to` names",
}


class FileServer:
    def __init__(self, folder, cut=None, certificate=None):
        self.folder = folder
        self.cut = cut
        self.certificate = certificate  # (cert.pem, key.pem): HTTPS
        self.requests = []  # (method, path, range) of each request, for the checks
        self.authorizations = []  # (path, Authorization header or None) of each request
        self.held = threading.Event()  # set when a stall or silent answer holds a connection
        self.release = threading.Event()  # ends the held connections

    def __enter__(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.answer(False)

            def do_GET(self):
                self.answer(True)

            def answer(self, with_body):
                server.requests.append((self.command, self.path, self.headers.get("Range")))
                server.authorizations.append((self.path, self.headers.get("Authorization")))
                # Through a proxy, a client asks with the whole address (absolute form).
                path = urllib.parse.urlsplit(self.path).path
                mode, _, name = path.lstrip("/").partition("/")
                if mode == "status500":
                    self.send_response(500)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if mode == "status403":
                    self.send_error(403)
                    return
                if mode == "loop" or (mode.startswith("redirect") and mode[len("redirect"):].isdigit()):
                    n = int(mode[len("redirect"):]) if mode != "loop" else 1
                    target = path if mode == "loop" else "/files/" + name if n <= 1 else f"/redirect{n - 1}/{name}"
                    if n % 2:
                        target = f"{'https' if server.certificate else 'http'}://{self.headers['Host']}{target}"
                    self.send_response(302)
                    self.send_header("Location", target)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if mode == "goto":
                    self.send_response(302)
                    self.send_header("Location", urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)["to"][0])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if mode == "silent":
                    self.hold()
                    return
                if mode == "presigned" and not with_body:
                    self.send_error(403)
                    return
                if mode not in ("files", "cut", "short", "stall", "presigned", "strict"):
                    self.send_error(404)
                    return
                file = os.path.join(server.folder, name)
                if not name or "/" in name or not os.path.isfile(file):
                    self.send_error(404)
                    return
                size = os.path.getsize(file)
                first, last = 0, size - 1
                wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range") or "")
                if wanted:
                    first = int(wanted.group(1))
                    last = min(int(wanted.group(2)) if wanted.group(2) else size - 1, size - 1)
                if mode == "strict" and wanted and first >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{size}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                sent_last = last
                if mode == "short" and with_body and first < server.cut <= last:
                    sent_last = server.cut - 1
                self.send_response(206 if wanted else 200)
                if wanted:
                    self.send_header("Content-Range", f"bytes {first}-{sent_last}/{size}")
                self.send_header("Content-Length", str(sent_last - first + 1))
                self.send_header("Accept-Ranges", "bytes")
                self.end_headers()
                if not with_body:
                    return
                stalls = mode == "stall" and first < server.cut <= last
                if (mode == "cut" or stalls) and first < server.cut <= last:
                    sent_last = server.cut - 1
                    self.close_connection = True
                with open(file, "rb") as f:
                    f.seek(first)
                    self.wfile.write(f.read(sent_last - first + 1))
                if stalls:
                    self.hold()
                    return
                if self.close_connection:
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)

            def hold(self):
                """Keeps the connection open, sending nothing more, until the server stops."""
                self.wfile.flush()
                server.held.set()
                server.release.wait()
                self.close_connection = True

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if self.certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.certificate)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def url(self, mode, name):
        scheme = "https" if self.certificate else "http"
        return f"{scheme}://127.0.0.1:{self.port}/{mode}/{name}"

    def __exit__(self, *exc):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def self_signed_certificate(folder):
    """A certificate for 127.0.0.1 and its key, made with openssl; None without it."""
    openssl = shutil.which("openssl")
    if not openssl:
        return None
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    made = subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                           "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"], capture_output=True)
    return (cert, key) if made.returncode == 0 else None


def readable_by_others(folder):
    """Lets others read `folder` and everything in it, and reach it through the folder it is in."""
    def add(path, bits):
        os.chmod(path, os.stat(path).st_mode | bits)
    add(os.path.dirname(os.path.abspath(folder)), 0o055)
    for path, _, files in os.walk(folder):
        add(path, 0o055)
        for name in files:
            add(os.path.join(path, name), 0o044)


# What XRootD's client (in ROOT) waits for a server that has gone, as its own
# settings, which go before the library's (XTALK_REMOTE_TIMEOUT, 30 s): one
# attempt is enough on loopback. faults_test.py runs without them.
CLIENT_ENVIRONMENT = {"XRD_CONNECTIONRETRY": "1", "XRD_CONNECTIONWINDOW": "5", "XRD_REQUESTTIMEOUT": "60"}


class XRootD:
    """`xrootd` exporting `folder`, a temporary folder of the test's own. As
    root it runs as nobody (xrootd refuses to run as the superuser), so on
    entering, the folder, what it holds and the folder it is in are made
    readable by others; its own files (configuration, log, admin folder) go
    into `scratch`."""

    def __init__(self, folder, scratch, data_rate=None):
        self.folder = folder
        self.scratch = scratch
        self.data_rate = data_rate  # bytes per second, None: as fast as it goes
        self.process = None

    @staticmethod
    def available():
        return shutil.which("xrootd") is not None

    def __enter__(self):
        os.makedirs(self.scratch)
        admin = os.path.join(self.scratch, "admin")
        os.makedirs(admin)
        user = []
        if os.geteuid() == 0:
            os.chown(admin, 65534, 65534)  # nobody
            user = ["-R", "nobody"]
            readable_by_others(self.folder)
        config = os.path.join(self.scratch, "xrootd.cfg")
        with open(config, "w") as f:
            f.write(f"all.export / r/o\n"
                    f"oss.localroot {self.folder}\n"
                    f"all.adminpath {admin}\n"
                    f"all.pidpath {admin}\n"
                    # It listens on every interface; only 127.0.0.1 is let in.
                    f"xrd.allow host 127.0.0.1\n")
            if self.data_rate:
                f.write(f"xrootd.fslib throttle default\nthrottle.throttle data {self.data_rate}\n")
        self.log = os.path.join(admin, "log")
        # A free port, asked of the system; taken by another program in the
        # meantime, xrootd stops at once and the next one is tried.
        for _ in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            self.process = subprocess.Popen(["xrootd", *user, "-I", "v4", "-p", str(self.port), "-c", config,
                                             "-l", self.log], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self.wait_until_listening():
                return self
            self.stop()
        raise RuntimeError(f"xrootd did not start; its log:\n{self.log_text()}")

    def wait_until_listening(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()[-3000:]
        except OSError:
            return "(no log)"

    def url(self, name):
        return f"root://127.0.0.1:{self.port}//{name}"

    def has_open(self, name):
        """Whether the server holds the file `name` of its folder open (a client is reading it)."""
        fds = f"/proc/{self.process.pid}/fd"
        try:
            return any(os.readlink(os.path.join(fds, fd)) == os.path.join(self.folder, name) for fd in os.listdir(fds))
        except OSError:
            return False

    def stop_while_read(self, name, delay=0.5, pause=None):
        """Starts a thread that kills the server `delay` seconds after it opened
        the file `name` for a client; join it after the read. With `pause` (an
        Event), it stops the server instead (SIGSTOP: its connections stay
        open, and it answers nothing), then sets the event."""
        def stop_later():
            deadline = time.monotonic() + 60
            while not self.has_open(name) and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(delay)
            if pause is None:
                self.stop()
            else:
                self.process.send_signal(signal.SIGSTOP)
                pause.set()
        killer = threading.Thread(target=stop_later)
        killer.start()
        return killer

    def stop(self):
        """Kills the server at once, as a crash or a pulled cable would end it."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        if self.process:
            self.process.wait()

    def __exit__(self, *exc):
        self.stop()
