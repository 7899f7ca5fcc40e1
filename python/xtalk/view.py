"""bin/xtalk-view: serves one report folder on 127.0.0.1, for report.html in a
browser, or a campaign folder, for campaign.html and the report.html of each
of its recordings (reports/NAME/). A page reads its ROOT file with JSROOT,
which asks for parts of the file with HTTP Range requests (several ranges at
once: multipart/byteranges), and loads JSROOT's modules from jsroot/ beside
itself (macros/report_html.h, jsroot_modules): this server answers jsroot/ in
any folder with the JSROOT that setup installed (scripts/setup.sh --view).

    PYTHONPATH=python python3 -m xtalk.view DIR --jsroot JSROOT_DIR [--port N]

Only regular files inside DIR and inside the JSROOT folder are served, by GET
and HEAD; a path that leaves either (.., a symbolic link pointing out, a
folder) is answered 404, and no folder is listed. Exit status: 0 after --help,
2 bad arguments or a port that cannot be had, 128 + N when signal N stops it
(130 for Ctrl-C), as bin/xtalk-report's interrupted runs.
"""
import argparse
import email.utils
import http.server
import mimetypes
import os
import re
import signal
import socketserver
import sys
import urllib.parse
import uuid

HOST = "127.0.0.1"
CHUNK = 1 << 16
# Types of the files a report folder and JSROOT hold; anything else is sent as bytes.
TYPES = {
    ".html": "text/html; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".txt": "text/plain; charset=utf-8",
    ".csv": "text/csv; charset=utf-8",
    ".png": "image/png",
    ".svg": "image/svg+xml",
    ".pdf": "application/pdf",
    ".root": "application/octet-stream",
    ".woff": "font/woff",
    ".woff2": "font/woff2",
    ".ttf": "font/ttf",
}
# The page of a report folder, and of a campaign folder: the address printed and answered at /.
PAGES = ("report.html", "campaign.html")
RANGE = re.compile(r"^\s*(\d*)\s*-\s*(\d*)\s*$")


def parse_ranges(header, size):
    """The byte ranges (first, last), both inclusive, that a Range header asks
    for in a file of `size` bytes; [] when none of them overlaps the file (416),
    None when the header is not one of bytes ranges (it is then ignored, and
    the whole file sent, as RFC 9110 allows)."""
    unit, _, asked = header.partition("=")
    if unit.strip().lower() != "bytes" or not asked.strip():
        return None
    ranges = []
    for part in asked.split(","):
        m = RANGE.match(part)
        if not m or (not m.group(1) and not m.group(2)):
            return None
        if m.group(1):
            first = int(m.group(1))
            last = int(m.group(2)) if m.group(2) else size - 1
            if m.group(2) and last < first:
                return None
            if first >= size:
                continue
            ranges.append((first, min(last, size - 1)))
        else:  # the last N bytes
            n = int(m.group(2))
            if n == 0:
                continue
            ranges.append((max(0, size - n), size - 1))
    return ranges


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "xtalk-view"
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 (the name of the method it overrides)
        if self.server.verbose:
            super().log_message(format, *args)

    def do_GET(self):
        self.answer(body=True)

    def do_HEAD(self):
        self.answer(body=False)

    def fail(self, code, text):
        data = (text + "\n").encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def resolve(self, url_path):
        """The file that `url_path` names, or None: .../jsroot/... in JSROOT's
        folder (the part after the first jsroot/), anything else in the
        folder served."""
        path = urllib.parse.unquote(url_path)
        if "\0" in path or "\\" in path:
            return None
        parts = path.split("/")[1:]
        if any(p in (".", "..") for p in parts) or not parts or not parts[-1]:
            return None
        root = self.server.report_dir
        if "jsroot" in parts[:-1]:
            root, parts = self.server.jsroot_dir, parts[parts.index("jsroot") + 1:]
        if root is None:
            return None
        full = os.path.realpath(os.path.join(root, *parts))
        # A symbolic link that points out of the folder serves nothing.
        if os.path.commonpath([full, root]) != root or not os.path.isfile(full):
            return None
        return full

    def answer(self, body):
        url = urllib.parse.urlsplit(self.path)
        if url.path in ("", "/"):
            self.send_response(302)
            self.send_header("Location", "/" + self.server.page)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = self.resolve(url.path)
        if path is None:
            self.fail(404, "not found")
            return
        try:
            f = open(path, "rb")
        except OSError:
            self.fail(404, "not found")
            return
        with f:
            stat = os.fstat(f.fileno())
            size = stat.st_size
            kind = TYPES.get(os.path.splitext(path)[1].lower()) or mimetypes.guess_type(path)[0] or \
                "application/octet-stream"
            header = self.headers.get("Range")
            ranges = parse_ranges(header, size) if header else None
            if ranges == []:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            common = [("Accept-Ranges", "bytes"), ("Last-Modified", email.utils.formatdate(stat.st_mtime, usegmt=True)),
                      ("Cache-Control", "no-cache")]
            if ranges is None:
                self.send_response(200)
                for name, value in common + [("Content-Type", kind), ("Content-Length", str(size))]:
                    self.send_header(name, value)
                self.end_headers()
                if body:
                    self.copy(f, 0, size)
            elif len(ranges) == 1:
                first, last = ranges[0]
                self.send_response(206)
                for name, value in common + [("Content-Type", kind), ("Content-Range", f"bytes {first}-{last}/{size}"),
                                             ("Content-Length", str(last - first + 1))]:
                    self.send_header(name, value)
                self.end_headers()
                if body:
                    self.copy(f, first, last - first + 1)
            else:
                boundary = uuid.uuid4().hex
                heads = [(b"\r\n" if i else b"") + (f"--{boundary}\r\nContent-Type: {kind}\r\n"
                                                   f"Content-Range: bytes {first}-{last}/{size}\r\n\r\n").encode()
                         for i, (first, last) in enumerate(ranges)]
                tail = f"\r\n--{boundary}--\r\n".encode()
                length = sum(len(h) for h in heads) + sum(last - first + 1 for first, last in ranges) + len(tail)
                self.send_response(206)
                for name, value in common + [("Content-Type", f"multipart/byteranges; boundary={boundary}"),
                                             ("Content-Length", str(length))]:
                    self.send_header(name, value)
                self.end_headers()
                if body:
                    for head, (first, last) in zip(heads, ranges):
                        self.wfile.write(head)
                        self.copy(f, first, last - first + 1)
                    self.wfile.write(tail)

    def copy(self, f, offset, count):
        f.seek(offset)
        while count > 0:
            data = f.read(min(CHUNK, count))
            if not data:  # the file got shorter meanwhile: the answer cannot be completed
                self.close_connection = True
                return
            self.wfile.write(data)
            count -= len(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def main(argv):
    parser = argparse.ArgumentParser(
        prog="xtalk-view",
        description="Serves the report folder DIR on 127.0.0.1 for its report.html in a browser (or the "
                    "campaign folder DIR for its campaign.html), and prints the page's address. Ctrl-C stops it.",
        epilog="exit status: 0 after --help, 2 bad arguments or no such port to be had, 128+N stopped by "
               "signal N (130: Ctrl-C)")
    parser.add_argument("dir", metavar="DIR", help="a report folder (bin/xtalk-report ... -o DIR) or a campaign "
                                                   "folder (bin/xtalk-campaign ... -o DIR)")
    parser.add_argument("--port", type=int, default=0, help="the port (default: a free one)")
    parser.add_argument("--jsroot", metavar="FOLDER", help="JSROOT's package folder, served under /jsroot/")
    parser.add_argument("--verbose", action="store_true", help="log every request on standard error")
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error(f"--port {args.port}: not a port (0 to 65535)")
    report_dir = os.path.realpath(args.dir)
    if not os.path.isdir(report_dir):
        parser.error(f"{args.dir}: no such folder")
    page = next((p for p in PAGES if os.path.isfile(os.path.join(report_dir, p))), None)
    if not page:
        page = PAGES[0]
        print(f"xtalk-view: {args.dir} holds no report.html nor campaign.html (a folder of an earlier version of "
              "xtalk?); its files are served all the same", file=sys.stderr)
    jsroot_dir = None
    if args.jsroot:
        jsroot_dir = os.path.realpath(args.jsroot)
        if not os.path.isfile(os.path.join(jsroot_dir, "modules", "main.mjs")):
            parser.error(f"--jsroot {args.jsroot}: no JSROOT there (no modules/main.mjs)")
    try:
        server = Server((HOST, args.port), Handler)
    except OSError as e:
        print(f"xtalk-view: cannot listen on {HOST} port {args.port}: {e.strerror}", file=sys.stderr)
        return 2
    server.report_dir, server.jsroot_dir, server.verbose, server.page = report_dir, jsroot_dir, args.verbose, page

    def stop(signum, frame):
        raise SystemExit(128 + signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)
    print(f"http://{HOST}:{server.server_address[1]}/{page}", flush=True)
    print("xtalk-view: serving until Ctrl-C", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
