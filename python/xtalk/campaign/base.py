"""What every part of the campaign shares: the names of its files in DIR and of
a report's, its ends (Failure with an exit status, Interrupted by a signal),
the interrupts held while a step must not be broken off, names made printable,
files by their identity (size and SHA-256), durable writes, and the library's
headers declared in ROOT's interpreter.
"""
import contextlib
import hashlib
import json
import functools
import os
import signal
import stat

from ..paths import SOURCES as TOP  # ana/, macros/ and bin/: the checkout's, or the installed package's copy
NCHAN = 32
# The manifest of a report folder, which lists the files the report wrote
# (macros/report_folder.h, manifest_name).
REPORT_MANIFEST = ".xtalk-report-manifest.json"
CAMPAIGN_FILES = ("campaign.csv", "campaign.root", "campaign.pdf", "campaign_trend.png", "pairs.csv", "campaign.html")
REPORTS = "reports"  # the folder of the reports, in DIR
MANIFEST = ".xtalk-campaign-manifest.json"
LOCK = ".xtalk-campaign-lock"
STAGE_PREFIX = ".campaign-stage-"
STAGE_MARK = ".xtalk-campaign-stage"  # in each staging folder, locked while its campaign runs
INTERRUPTS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


@contextlib.contextmanager
def interrupts_held():
    """The interrupt signals wait while the block runs (a process started and
    recorded, a file half written); one that came in meanwhile takes effect
    right after it."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def unblock_interrupts():
    """In a child about to run a report: the interrupts as a program starts with them."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, INTERRUPTS)


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(f"signal {signum}")
        self.signum = signum


class Failure(Exception):
    """Ends the campaign with an exit status and a message."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def printable(text):
    """`text` as it may go into a table, a tree, a plot or the terminal: a name
    that is not UTF-8 (Python holds its bytes as surrogates, as os.fsdecode
    does) with each such byte written as \\xNN."""
    return str(text).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def nul_problem(text, what):
    """The reason `text` cannot be a path or a cell (a NUL byte, which the
    system and ROOT's strings would cut it at), or None."""
    return f"{what} holds a NUL byte" if "\0" in text else None


def content_hash(path):
    """The SHA-256 of the file at `path`, read in blocks (1.2 GB/s: 1.7 ms for
    a recording of 40 trains, whose report takes seconds)."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


def identity(path, follow=False):
    """{"size", "sha256"} of the regular file at `path` (a link followed only
    with `follow`); None otherwise."""
    try:
        st = os.stat(path) if follow else os.lstat(path)
        if not stat.S_ISREG(st.st_mode):
            return None
        return {"size": st.st_size, "sha256": content_hash(path)}
    except OSError:
        return None


def load_json(path):
    """A JSON file whose strings may hold names that are not UTF-8 (kept as surrogates)."""
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8", "surrogateescape"))


def json_text(value):
    """JSON that is valid whatever it holds: ASCII, any other character escaped."""
    return json.dumps(value, indent=1, sort_keys=True, ensure_ascii=True) + "\n"


def write_durably(path, data):
    """`data` (bytes) into a new file at `path`, on the disk when this returns."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_folder(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@functools.lru_cache(maxsize=None)
def check_names():
    """The names of the train checks, as summary.json gives them (ana/trains/pulse_train.h, train_check_key)."""
    core = declared("ana/trains/pulse_train.h").xtalk_core
    return tuple(str(core.train_check_key(k)) for k in range(core.train_check_kinds))


def declared(header):
    """ROOT, with `header` of this library (a path from the top folder) declared in its interpreter, once."""
    import ROOT

    if header not in _declared:
        ROOT.gInterpreter.Declare(f'#include "{os.path.join(TOP, header)}"')
        _declared.add(header)
    return ROOT


_declared = set()
