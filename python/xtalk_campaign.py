"""A whole measurement campaign at once: the report of every recording, and the
campaign's own tables and trend plots (bin/xtalk-campaign, which starts this
with the Python that imports the project's ROOT).

    bin/xtalk-campaign RECORDING... -o DIR [--list FILE] [--pairs] [-j N]
                       [--label-name TEXT] [--scheduler tcp://HOST:PORT]
                       [--connect-timeout SECONDS]

Each recording's report is bin/xtalk-report's own (macros/xtalk_report.C),
written into DIR/reports/NAME/; the campaign reads back each summary.json and
writes DIR/campaign.csv, campaign.root, campaign.pdf, campaign_trend.png and
pairs.csv, all at once, each checked complete in a staging folder and then
renamed into place. DIR/.xtalk-campaign-manifest.json names what the campaign
wrote there (each file by its size and SHA-256) and the recording each report
was made from (by its content): only what it lists is ever replaced.
"""
import argparse
import contextlib
import csv
import ctypes
import errno
import fcntl
import hashlib
import io
import itertools
import json
import math
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import uuid
import warnings
import zlib

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
NCHAN = 32
CHECKS = ("pulse_not_zero_line", "pedestal_zero_line", "second_gap", "late_start", "pulse_at_zero")
# What a complete report folder holds (macros/report_folder.h, report_file_names()), and the
# manifest that lists them, by which a later report tells its own earlier report (manifest_name).
REPORT_FILES = ("cross_talk_even.txt", "cross_talk_odd.txt", "summary.json", "cross_talk.csv", "xtalk.root",
                "report.pdf", "amp_all.pdf", "headline.png", "overview.png", "stability.png",
                "pedestal_noise.png") + tuple(f"amp_ch{c:02d}.png" for c in range(NCHAN))
REPORT_MANIFEST = ".xtalk-report-manifest.json"
CAMPAIGN_FILES = ("campaign.csv", "campaign.root", "campaign.pdf", "campaign_trend.png", "pairs.csv")
REPORTS = "reports"  # the folder of the reports, in DIR
MANIFEST = ".xtalk-campaign-manifest.json"
LOCK = ".xtalk-campaign-lock"
STAGE_PREFIX = ".campaign-stage-"
STAGE_MARK = ".xtalk-campaign-stage"  # in each staging folder, locked while its campaign runs
# A list file is read up to these sizes: a list of a million recordings fits, /dev/zero does not.
LIST_LINE_LIMIT = 64 * 1024
LIST_SIZE_LIMIT = 64 * 1024 * 1024
CONNECT_TIMEOUT = 5.0  # seconds to reach a Dask scheduler, unless --connect-timeout says otherwise
SCHEDULER_SCHEMES = ("tcp", "tls", "ws", "wss", "ucx")

USAGE_STATUS = """exit status:
  0  every recording has its complete report, every pair its 32 channels
  1  some recording failed or some pair is wrong (each is named, in campaign.csv
     and pairs.csv with its reason); the others are complete, the campaign files written
  2  bad arguments or list file, or DIR holds files the campaign did not write
     under its names; nothing done
  3  the campaign files could not be written completely (the reason is given),
     or another campaign writes into DIR; the campaign files are as they were
  5  setup, the library's build or ROOT's Python failed
  6  the Dask cluster could not be used (distributed missing, no scheduler at the address)
  128+N  interrupted by signal N; the campaign files are as they were"""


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


# ---------------------------------------------------------------- the campaign's folder

class Folder:
    """DIR, locked for this campaign, and its manifest: the files the campaign
    published there with their identities (size and SHA-256; during a publish
    both the earlier and the new one), whether it made reports/, and for each
    report the recording it was made from."""

    def __init__(self, path):
        self.path = path
        self.lock = None
        self.manifest = {"program": "xtalk-campaign", "files": {}, "reports_folder": False, "reports": {}}
        self.record_failed = None

    def join(self, *names):
        return os.path.join(self.path, *names)

    def open(self, inputs):
        """Makes DIR if need be, takes its lock, refuses a folder that holds
        what the campaign did not write under its names, removes the staging
        folders of campaigns that were killed, makes reports/. Failure(2) for a
        folder the campaign may not write into, Failure(3) for one it cannot."""
        if os.path.lexists(self.path) and not os.path.isdir(self.path):
            raise Failure(2, f"{self.path} is not a folder")
        try:
            os.makedirs(self.path, exist_ok=True)
            lock_path = self.join(LOCK)
            made_lock = not os.path.lexists(lock_path)
            self.lock = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        except OSError as e:
            raise Failure(3, f"cannot write into {self.path}: {e.strerror}")
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise Failure(3, f"another campaign is writing into {self.path} (or the reports of one that was "
                             f"stopped are still ending)")
        try:
            self.claim(inputs)
        except Failure:
            if made_lock:  # a folder refused is left as it was
                os.unlink(self.join(LOCK))
            raise
        self.remove_abandoned_stages()
        try:
            if not os.path.isdir(self.join(REPORTS)):
                os.mkdir(self.join(REPORTS))
            if not self.manifest["reports_folder"]:
                self.manifest["reports_folder"] = True
                self.write_manifest()
        except OSError as e:
            raise Failure(3, f"cannot write into {self.path}: {e.strerror}")

    def claim(self, inputs):
        manifest_path = self.join(MANIFEST)
        if os.path.lexists(manifest_path):
            try:
                found = load_json(manifest_path)
                if not (isinstance(found, dict) and found.get("program") == "xtalk-campaign"
                        and isinstance(found.get("files"), dict) and isinstance(found.get("reports"), dict)):
                    raise ValueError("not a campaign's manifest")
            except (OSError, ValueError) as e:
                raise Failure(2, f"{self.path} holds {MANIFEST}, which is not a campaign's manifest ({e}); "
                                 f"nothing was changed")
            self.manifest.update(found)
        foreign = [name for name in CAMPAIGN_FILES if os.path.lexists(self.join(name)) and not self.owns(name)]
        reports = self.join(REPORTS)
        if os.path.lexists(reports) and not self.manifest["reports_folder"]:
            if os.path.islink(reports) or not os.path.isdir(reports) or os.listdir(reports):
                foreign.append(REPORTS + "/")
        if foreign:
            raise Failure(2, f"{self.path} holds {', '.join(foreign)}, which this campaign did not write "
                             f"(its manifest {MANIFEST} does not list {'it' if len(foreign) == 1 else 'them'}): "
                             f"choose another folder, or move {'it' if len(foreign) == 1 else 'them'} away; "
                             f"nothing was changed")
        # What the campaign writes or replaces is never one of its inputs.
        outputs = {os.path.realpath(self.join(n)) for n in CAMPAIGN_FILES + (MANIFEST, LOCK)}
        reports_real = os.path.realpath(reports) + os.sep
        for what, path in inputs:
            real = os.path.realpath(path)
            if real in outputs or real.startswith(reports_real):
                raise Failure(2, f"{what} {printable(path)} is where the campaign writes its own files; "
                                 f"nothing was changed")

    def owns(self, name):
        """Whether DIR/name is a file the campaign published (by its identity, not its name)."""
        known = self.manifest["files"].get(name) or []
        return identity(self.join(name)) in known

    def write_manifest(self, into=None):
        """The manifest into DIR in one rename (or into the file `into`)."""
        path = into or self.join(MANIFEST + ".new")
        write_durably(path, json_text(self.manifest).encode("ascii"))
        if not into:
            os.replace(path, self.join(MANIFEST))
            sync_folder(self.path)

    def report_record(self, name):
        return self.manifest["reports"].get(name)

    def record_report(self, name, record):
        """What the report in reports/NAME was made from (None: nothing known, made again next time)."""
        if record is None:
            self.manifest["reports"].pop(name, None)
        else:
            self.manifest["reports"][name] = record
        try:
            with interrupts_held():  # no manifest half renamed into place
                self.write_manifest()
        except OSError as e:  # the report is kept; the next run makes it again
            self.record_failed = self.record_failed or f"{MANIFEST} could not be written: {e.strerror}"

    def new_stage(self):
        """A staging folder in DIR, marked as the campaign's and locked while it is in use."""
        stage = tempfile.mkdtemp(prefix=STAGE_PREFIX, dir=self.path)
        try:
            fd = os.open(os.path.join(stage, STAGE_MARK), os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError:
            shutil.rmtree(stage, ignore_errors=True)
            raise
        return stage, fd

    def remove_abandoned_stages(self):
        """Staging folders that a campaign killed on the way left in DIR: each
        marked as the campaign's, its mark not locked by a live campaign, and
        holding nothing but the campaign's own files. Anything else stays."""
        stage_names = set(CAMPAIGN_FILES) | {STAGE_MARK, MANIFEST + ".publishing", MANIFEST + ".published"}
        for entry in os.listdir(self.path):
            stage = self.join(entry)
            if not entry.startswith(STAGE_PREFIX) or os.path.islink(stage) or not os.path.isdir(stage):
                continue
            mark = os.path.join(stage, STAGE_MARK)
            try:
                names = os.listdir(stage)
                if STAGE_MARK not in names or not all(
                        n in stage_names and stat.S_ISREG(os.lstat(os.path.join(stage, n)).st_mode) for n in names):
                    print(f"xtalk-campaign: left {printable(stage)}: not a staging folder of the campaign's own",
                          file=sys.stderr)
                    continue
                fd = os.open(mark, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    continue  # in use
                try:
                    for n in names:
                        if n != STAGE_MARK:
                            os.unlink(os.path.join(stage, n))
                    os.unlink(mark)
                    os.rmdir(stage)
                finally:
                    os.close(fd)
            except OSError as e:
                print(f"xtalk-campaign: cannot remove the abandoned staging folder {printable(stage)}: {e.strerror}",
                      file=sys.stderr)


# ---------------------------------------------------------------- complete files

def whole_file_checks():
    """macros/report_folder.h in ROOT's interpreter: the report's own checks that a PDF or PNG is whole."""
    return declared("macros/report_folder.h").report_folder


def root_file_problem(path, trees):
    """Why the ROOT file at `path` is not whole, or None: ROOT must open it
    without recovering it, and each TTree of `trees` ({name: entries}) must be
    there with its entries."""
    import ROOT

    before = ROOT.gErrorIgnoreLevel
    ROOT.gErrorIgnoreLevel = ROOT.kFatal + 1  # ROOT's own messages of a damaged file: said in one line below
    try:
        try:
            f = ROOT.TFile.Open(path, "READ")
        except OSError:  # PyROOT's word for a file TFile::Open could not open
            f = None
        if not f or f.IsZombie():
            return "ROOT cannot open it"
        try:
            if f.TestBit(ROOT.TFile.kRecovered):
                return "ROOT had to recover it (cut short)"
            for name, entries in trees.items():
                tree = f.Get(name)
                if not tree or tree.GetEntries() != entries:
                    return f"its tree {name} does not hold its {entries} entries"
        finally:
            f.Close()
    finally:
        ROOT.gErrorIgnoreLevel = before
    return None


def file_problem(path, expected=None, trees=None):
    """Why the campaign file at `path` is not complete, or None; `expected`: the
    bytes a table must hold, `trees`: what a ROOT file must hold."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return e.strerror
    if expected is not None:
        return None if data == expected else f"{len(data)} of its {len(expected)} bytes written"
    if path.endswith(".pdf"):
        return whole_file_checks().pdf_problem(data) or None
    if path.endswith(".png"):
        return whole_file_checks().png_problem(data) or None
    if path.endswith(".root"):
        return root_file_problem(path, trees or {})
    return None if data else "empty"


# ---------------------------------------------------------------- the list of recordings

def is_address(path):
    """An address (root://, http://, ...) rather than a path of this machine."""
    return re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", path) is not None


def recording_argument(path):
    """What the report is given: an address as it is, a path made absolute (the
    report and the workers start elsewhere), never otherwise changed."""
    if is_address(path) or os.path.isabs(path):
        return path
    return os.path.join(os.getcwd(), path)


def base_name(path):
    """A folder name for the recording's report: its file name without the
    usual compression and text suffixes, other characters than letters,
    digits and ._+- replaced by _."""
    if is_address(path):
        from urllib.parse import urlsplit
        path = urlsplit(path).path
    name = os.path.basename(path.rstrip("/"))
    for suffixes in ((".gz", ".zst", ".bz2", ".xz", ".lz4"), (".txt", ".dat")):
        for suffix in suffixes:
            if name.lower().endswith(suffix) and len(name) > len(suffix):
                name = name[: -len(suffix)]
                break
    name = re.sub(r"[^A-Za-z0-9._+-]", "_", name)
    return name if name.strip(".") else "recording"


class Entry:
    def __init__(self, position, path, label="", pair="", where=""):
        self.position = position  # from 1, in the order given
        self.path = path
        self.label = printable(label)  # for the tables: a byte that is not UTF-8 as \\xNN
        self.pair = printable(pair)
        self.where = where  # "list.txt:3" or "argument 2", for messages
        self.name = ""
        self.outcome = None


def read_list(path):
    """The entries of a list file: one recording a line, `path`, `path<TAB>label`
    or `path<TAB>label<TAB>pair`; blank lines and lines starting with # are
    left out. Read as the system gives names (bytes that are not UTF-8 kept),
    up to LIST_LINE_LIMIT bytes a line and LIST_SIZE_LIMIT in all."""
    entries = []
    total = 0
    try:
        with open(path, "rb") as f:
            for number in itertools.count(1):
                raw = f.readline(LIST_LINE_LIMIT + 1)
                if not raw:
                    break
                total += len(raw)
                if len(raw) > LIST_LINE_LIMIT:
                    raise Failure(2, f"{printable(path)}:{number}: a line of more than {LIST_LINE_LIMIT} bytes; "
                                     f"a list file holds a recording a line")
                if total > LIST_SIZE_LIMIT:
                    raise Failure(2, f"{printable(path)}: more than {LIST_SIZE_LIMIT // 2**20} MiB; a list file "
                                     f"holds a recording a line")
                line = raw.decode("utf-8", "surrogateescape").rstrip("\n").rstrip("\r")
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                where = f"{printable(path)}:{number}"
                if "\0" in line:
                    raise Failure(2, f"{where}: a NUL byte in the line")
                fields = line.split("\t")
                if len(fields) > 3:
                    raise Failure(2, f"{where}: more than three tab-separated fields (path, label, pair)")
                if not fields[0]:
                    raise Failure(2, f"{where}: no recording before the tab")
                label = fields[1].strip() if len(fields) > 1 else ""
                pair = fields[2].strip() if len(fields) > 2 else ""
                entries.append(Entry(0, fields[0], label, pair, where))
    except OSError as e:
        raise Failure(2, f"cannot read the list {printable(path)}: {e.strerror or e}")
    return entries


def name_entries(entries):
    """Unique report folder names: the recording's base name, -2, -3 ... for repeats."""
    taken = set()
    tried = {}  # base name: the last number tried for it, so that a name repeated a million times stays quick
    for e in entries:
        name = base_name(e.path)
        n = tried.get(name, 1)
        while (name if n == 1 else f"{name}-{n}") in taken:
            n += 1
        tried[name] = n
        e.name = name if n == 1 else f"{name}-{n}"
        taken.add(e.name)


def make_pairs(entries, consecutive):
    """[(pair name, first entry, second entry)], in the order of their first entry."""
    if consecutive:
        if any(e.pair for e in entries):
            raise Failure(2, "--pairs pairs consecutive recordings: the list file must not name pairs as well")
        if len(entries) % 2:
            raise Failure(2, f"--pairs: {len(entries)} recordings cannot be paired consecutively (an odd number)")
        for i in range(0, len(entries), 2):
            entries[i].pair = entries[i + 1].pair = str(i // 2 + 1)
    groups = {}
    for e in entries:
        if e.pair:
            groups.setdefault(e.pair, []).append(e)
    for name, members in groups.items():
        if len(members) != 2:
            where = ", ".join(m.where for m in members)
            raise Failure(2, f"pair {name!r} has {len(members)} recording{'s' if len(members) != 1 else ''} "
                             f"({where}); a pair is two recordings")
    return [(name, members[0], members[1]) for name, members in groups.items()]


# ---------------------------------------------------------------- one recording

def messages_reason(lines):
    """The reason of a failed report from its messages: their texts without ROOT's
    "Error in <where>: " or the command's "xtalk-report: ", joined."""
    texts = []
    for line in lines:
        m = re.match(r"^(?:(?:Warning|Error|SysError|Fatal) in <[^>]*>|xtalk-report): (.*)$", line)
        if m:
            texts.append(m.group(1).strip())
    return "; ".join(texts)


def up_to_date(recording, folder, library_build, record):
    """The summary of the report in `folder` when it is complete and, as the
    campaign's `record` of it says, was made from this recording with the
    content it has now (its size and SHA-256) by the same build of the library;
    None otherwise: an address, a pipe, a report the campaign has no record of,
    or a summary.json that is not the one recorded, a folder without its
    report's manifest (a later report could not replace it)."""
    if not record or not library_build or is_address(recording):
        return None
    try:
        for name in REPORT_FILES + (REPORT_MANIFEST,):
            if not os.path.isfile(os.path.join(folder, name)):
                return None
        summary_path = os.path.join(folder, "summary.json")
        if content_hash(summary_path) != record.get("summary_sha256"):
            return None
        summary = load_json(summary_path)
    except (OSError, ValueError):
        return None
    if (record.get("recording") != printable(recording) or record.get("library_build") != library_build
            or summary.get("library_build") != library_build):
        return None
    now = identity(recording, follow=True)
    if not now or now != {"size": record.get("recording_size"), "sha256": record.get("recording_sha256")}:
        return None
    return summary


def outcome(status, report_status=None, reason="", summary=None, made=False, record=None):
    reason = re.sub(r"\s*\n\s*", " ", reason.strip())  # one line: a cell of campaign.csv
    return {"status": status, "report_status": report_status, "reason": reason, "summary": summary, "made": made,
            "record": record}


def before_report(recording, folder, library_build, record):
    """What can be said without the report, and the recording's identity
    before it: a local recording that cannot be opened fails with the system's
    reason, a report that is up to date is kept. (None, identity): the report
    has to be made."""
    problem = nul_problem(recording, "the recording's path") or nul_problem(folder, "the report's folder")
    if problem:
        return outcome("failed", None, problem), None
    if not is_address(recording):
        # Asked of the file system, not by opening it: opening a named pipe would
        # take the place of the report's reader and leave its writer without one.
        try:
            os.stat(recording)
        except OSError as e:
            return outcome("failed", None, f"cannot read {recording}: {e.strerror}"), None
        if os.path.isdir(recording):
            return outcome("failed", None, f"{recording} is a folder, not a recording"), None
        if not os.access(recording, os.R_OK):
            return outcome("failed", None, f"cannot read {recording}: {os.strerror(errno.EACCES)}"), None
    summary = up_to_date(recording, folder, library_build, record)
    if summary:
        return outcome("ok", 0, "", summary, made=False, record=record), None
    return None, None if is_address(recording) else identity(recording, follow=True)


def after_report(status, messages, folder, recording, before):
    """The outcome of a report that ended with `status`; when it was made from
    a regular file whose identity was `before` and still is, the record that
    lets a later run keep it."""
    if status == 0:
        summary_path = os.path.join(folder, "summary.json")
        try:
            summary = load_json(summary_path)
            record = None
            if before and identity(recording, follow=True) == before:
                record = {"recording": printable(recording), "recording_size": before["size"],
                          "recording_sha256": before["sha256"], "library_build": summary.get("library_build"),
                          "summary_sha256": content_hash(summary_path)}
            return outcome("ok", 0, "", summary, True, record)
        except (OSError, ValueError) as e:
            return outcome("failed", 0, f"the report's summary.json cannot be read: {e}")
    reason = messages_reason(messages)
    if status > 128 and not reason:
        reason = f"the report was ended by signal {status - 128}"
    return outcome("failed", status, reason or f"the report ended with status {status}")


def report_on_worker(top, recording, folder, threads, record=None):
    """A job on a Dask worker: the report of one recording, made in the worker's
    own process through PyROOT (python/xtalk.py loads the library and runs the
    report macro), or kept when it is up to date. Returns the outcome."""
    python_dir = os.path.join(top, "python")
    if python_dir not in sys.path:
        sys.path.insert(0, python_dir)
    import xtalk
    import ROOT

    if "ana/xtalk.C" not in xtalk._loaded:
        xtalk.load()
    library_build = os.path.basename(str(ROOT.gSystem.GetBuildDir()).rstrip("/"))
    known, before = before_report(recording, folder, library_build, record)
    if known:
        return known
    if threads <= 0:  # the worker's cores shared among its threads
        try:
            from distributed import get_worker
            worker = get_worker()
            per_worker = getattr(worker, "state", worker).nthreads
        except (ImportError, ValueError, AttributeError):
            per_worker = 1
        threads = max(1, len(os.sched_getaffinity(0)) // max(1, per_worker))
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    messages = []
    status = xtalk.report(recording, folder, threads, messages)
    return after_report(status, messages, folder, recording, before)


# ---------------------------------------------------------------- running the reports

PR_SET_PDEATHSIG = 1


def child_setup(parent, prctl):
    """In a child about to run a report: its own process group (the campaign
    ends the report and whatever it started as one), ended by SIGTERM when the
    campaign ends however it ends (kill -9 too), and the interrupts as a program
    starts with them."""
    os.setpgid(0, 0)
    if prctl:
        prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:  # the campaign ended before prctl took effect
        os._exit(128 + signal.SIGTERM)
    unblock_interrupts()


def libc_prctl():
    """prctl(2), looked up before a fork (nothing to load in the child); None where there is none."""
    try:
        return ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None


def run_local(entries, folder, jobs, library_build, say):
    """Every report as its own bin/xtalk-report process, at most `jobs` cores
    in use: the cores are shared out among the recordings still to start, at
    least one each (one report per core when there are more recordings than
    cores; the cores left over go to threads within the reports). Each report
    holds the campaign's lock of DIR as long as it runs (it inherits it), so no
    other campaign starts into DIR before the last of them has ended."""
    reports_dir = folder.join(REPORTS)
    todo = []
    for e in entries:
        known, before = before_report(recording_argument(e.path), os.path.join(reports_dir, e.name), library_build,
                                      folder.report_record(e.name))
        if known:
            e.outcome = known
            say(e)
        else:
            todo.append((e, before))
    prctl = libc_prctl()
    running = {}  # pid: (entry, process, threads, stderr file, identity before)
    try:
        while todo or running:
            free = jobs - sum(r[2] for r in running.values())
            while todo and free >= 1:
                threads = max(1, free // len(todo))
                with interrupts_held():  # every report started is one in `running`
                    e, before = todo.pop(0)
                    err = tempfile.TemporaryFile()
                    recording = recording_argument(e.path)
                    fds = tuple(int(m.group(1)) for m in [re.match(r"^/dev/fd/(\d+)$", recording)] if m)
                    p = subprocess.Popen([os.path.join(TOP, "bin", "xtalk-report"), recording, "-o",
                                          os.path.join(reports_dir, e.name), "-j", str(threads)],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                         pass_fds=fds + (folder.lock,),
                                         preexec_fn=lambda parent=os.getpid(): child_setup(parent, prctl))
                    running[p.pid] = (e, p, threads, err, before)
                free -= threads
            pid, wait_status = os.waitpid(-1, 0)
            with interrupts_held():  # a report reaped is one taken out of `running`
                if pid not in running:
                    continue
                e, p, threads, err, before = running.pop(pid)
                p.returncode = os.waitstatus_to_exitcode(wait_status)
            code = p.returncode if p.returncode >= 0 else 128 - p.returncode
            err.seek(0)
            lines = err.read().decode("utf-8", "replace").splitlines()
            err.close()
            e.outcome = after_report(code, lines, os.path.join(reports_dir, e.name), recording_argument(e.path),
                                     before)
            if e.outcome["status"] != "ok":
                for line in lines:
                    print(f"  {e.name}: {line}", file=sys.stderr)
            say(e)
    except BaseException as stop:
        # The reports clean up after themselves (staging folders, locks) on the same signal.
        signum = stop.signum if isinstance(stop, Interrupted) else signal.SIGTERM
        for e, p, threads, err, before in running.values():
            try:
                os.killpg(p.pid, signum)
            except OSError:
                pass
        for e, p, threads, err, before in running.values():
            while True:
                try:
                    p.wait()
                    break
                except Interrupted:
                    continue
        raise


class ConnectTimeout(Exception):
    pass


def scheduler_problem(scheduler):
    """Why `scheduler` is not an address of a Dask scheduler, or None."""
    m = re.match(r"^(?:([A-Za-z][A-Za-z0-9+.-]*)://)?(.+)$", scheduler)
    if nul_problem(scheduler, "--scheduler") or not m:
        return f"--scheduler {printable(scheduler)!r} is not an address such as tcp://HOST:8786"
    if m.group(1) and m.group(1).lower() not in SCHEDULER_SCHEMES:
        return (f"--scheduler {printable(scheduler)!r}: {m.group(1)}:// is not one of Dask's "
                f"({', '.join(s + '://' for s in SCHEDULER_SCHEMES)})")
    return None


def connect(scheduler, timeout):
    """A client of the Dask scheduler at `scheduler`, within `timeout` seconds
    however the other end behaves (a closed port, a server that takes the
    connection and says nothing); Ctrl-C ends the wait at once."""
    try:
        from distributed import Client
    except ImportError as e:
        raise Failure(6, f"--scheduler needs distributed ({e}); scripts/setup.sh --dask installs it")
    m = re.match(r"^(?:(tcp|tls)://)?\[?([^\[\]/]+?)\]?:(\d+)$", scheduler, re.I)
    if m:  # a TCP address: a port nobody listens on is said at once, not after the whole timeout
        try:
            socket.create_connection((m.group(2), int(m.group(3))), timeout=timeout).close()
        except socket.timeout:
            raise Failure(6, f"no Dask scheduler answers at {scheduler}: no connection within {timeout:g} s")
        except OSError as e:
            raise Failure(6, f"no Dask scheduler answers at {scheduler}: {e.strerror or e}")

    def late(signum, frame):
        raise ConnectTimeout()

    before = signal.signal(signal.SIGALRM, late)
    signal.setitimer(signal.ITIMER_REAL, timeout)
    try:
        return Client(scheduler, timeout=timeout)
    except ConnectTimeout:
        raise Failure(6, f"no Dask scheduler answers at {scheduler}: it took the connection but did not answer "
                         f"within {timeout:g} s")
    except Interrupted:
        raise
    except Exception as e:  # noqa: BLE001 Dask's own: TLS not set up, an address it cannot use, ...
        text = re.sub(r"\s+", " ", str(e)).strip()
        if scheduler.lower().startswith("tls://") and isinstance(e, TypeError):
            text = (f"{text}; tls:// needs Dask's TLS settings (distributed.comm.tls.ca-file, "
                    f"distributed.comm.tls.client.cert and .key)")
        raise Failure(6, f"no Dask scheduler answers at {scheduler}: {type(e).__name__}: {text}")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)


def run_dask(entries, folder, client, say):
    """Every report as a job on the Dask cluster of `client`; the reports'
    folder must be one the workers reach under the same path."""
    import cloudpickle
    from distributed import as_completed

    # The scheduler and the workers need only the checkout, not this module: the
    # job's function travels by value (cloudpickle), also where distributed
    # would pickle it by reference inside the graph it sends.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    job = _ByValue(report_on_worker, cloudpickle)
    futures = {}
    # Keys name the jobs on the scheduler, which other campaigns share: unique to this one.
    campaign_id = uuid.uuid4().hex
    try:
        for e in entries:
            f = client.submit(job, TOP, recording_argument(e.path), folder.join(REPORTS, e.name), 0,
                              folder.report_record(e.name),
                              key=f"xtalk-report-{e.position}-{e.name}-{campaign_id}", pure=False, retries=0)
            futures[f] = e
        for f in as_completed(list(futures)):
            e = futures[f]
            try:
                e.outcome = f.result()
            except Interrupted:
                raise
            except Exception as error:  # the job failed on the cluster (a lost worker, an exception)
                e.outcome = outcome("failed", None, f"the job failed on the cluster: {type(error).__name__}: {error}")
            say(e)
    except Interrupted:
        client.cancel(list(futures))
        raise
    finally:
        client.close()


class _ByValue:
    """A function that pickles as cloudpickle's copy of itself."""

    def __init__(self, function, cloudpickle):
        self.function = function
        self.blob = cloudpickle.dumps(function)
        self.loads = cloudpickle.loads
        self.__name__ = function.__name__

    def __call__(self, *args):
        return self.function(*args)

    def __reduce__(self):
        return self.loads, (self.blob,)


# ---------------------------------------------------------------- the campaign's tables

def number(v):
    """A cell: the number as JSON gave it, empty when unknown."""
    if v is None or (isinstance(v, float) and not math.isfinite(v)):
        return ""
    return repr(v) if isinstance(v, float) else str(v)


def percent(v):
    """A fraction in percent for the terminal; "nan" when the report could not give it (null)."""
    return "nan" if v is None else f"{100 * v:.3f}"


def measured_parity(summary):
    """0 (even) or 1 (odd): the parity not pulsed, odd when no parity was found pulsed (as the report)."""
    return 0 if summary.get("pulsed_parity") == "odd" else 1


def per_channel(summary):
    """Cross-talk and uncertainty of each of the 32 channels, None for the pulsed parity's."""
    values, errors = [None] * NCHAN, [None] * NCHAN
    p = measured_parity(summary)
    for item in summary["cross_talk"]["even" if p == 0 else "odd"]:
        values[item["channel"]], errors[item["channel"]] = item["value"], item["error"]
    return values, errors


def row_of(e):
    o, s = e.outcome, e.outcome["summary"]
    row = {"position": e.position, "name": e.name, "label": e.label, "pair": e.pair, "recording": printable(e.path),
           "report": f"reports/{e.name}", "status": o["status"], "report_status": number(o["report_status"]),
           "reason": printable(o["reason"])}
    if s:
        p = measured_parity(s)
        overall = s["cross_talk"]["overall"]["even" if p == 0 else "odd"]
        values, errors = per_channel(s)
        row.update(trains=s["trains"], trains_used=s["trains_used"], samples_used=s["samples_used"],
                   samples_read=s["samples_read"], pulsed_parity=s["pulsed_parity"] or "",
                   failed_trains=s["checks"]["failed_trains"], cross_talk=number(overall["value"]),
                   cross_talk_error=number(overall["error"]))
        row.update({k: s["checks"][k] for k in CHECKS})
        for c in range(NCHAN):
            row[f"pedestal_{c:02d}"] = number(s["pedestal"][c])
            row[f"noise_{c:02d}"] = number(s["noise"][c])
            row[f"cross_talk_{c:02d}"] = number(values[c])
            row[f"cross_talk_error_{c:02d}"] = number(errors[c])
    return row


def campaign_columns():
    return (["position", "name", "label", "pair", "recording", "report", "status", "report_status", "reason",
             "trains", "trains_used", "samples_used", "samples_read", "pulsed_parity", "failed_trains", *CHECKS,
             "cross_talk", "cross_talk_error"] + [f"pedestal_{c:02d}" for c in range(NCHAN)]
            + [f"noise_{c:02d}" for c in range(NCHAN)] + [f"cross_talk_{c:02d}" for c in range(NCHAN)]
            + [f"cross_talk_error_{c:02d}" for c in range(NCHAN)])


def pair_row(name, a, b):
    """The 32-channel view of a pair: each channel from the recording in which
    its parity was not pulsed; the pair's cross-talk the mean of the two
    parities' overall values."""
    row = {"pair": name, "first": a.name, "second": b.name, "even_pulsed": "", "odd_pulsed": ""}
    failed = [e for e in (a, b) if e.outcome["status"] != "ok"]
    if failed:
        return dict(row, status="failed", reason="; ".join(f"{e.name} failed" for e in failed))
    parities = [e.outcome["summary"].get("pulsed_parity") for e in (a, b)]
    if None in parities:
        unknown = [e.name for e, p in zip((a, b), parities) if p is None]
        return dict(row, status="failed", reason=f"no pulsed parity was found in {', '.join(unknown)}")
    if parities[0] == parities[1]:
        return dict(row, status="failed",
                    reason=f"both recordings have the {parities[0]} channels pulsed; a pair needs one of each")
    even, odd = (a, b) if parities[0] == "even" else (b, a)
    row.update(even_pulsed=even.name, odd_pulsed=odd.name, status="ok", reason="")
    values, errors = [None] * NCHAN, [None] * NCHAN
    overall = {}
    for e in (even, odd):
        s = e.outcome["summary"]
        v, err = per_channel(s)
        for c in range(NCHAN):
            if v[c] is not None:
                values[c], errors[c] = v[c], err[c]
        p = "even" if measured_parity(s) == 0 else "odd"
        overall[p] = s["cross_talk"]["overall"][p]
    row["cross_talk_odd_channels"] = number(overall["odd"]["value"])
    row["cross_talk_odd_channels_error"] = number(overall["odd"]["error"])
    row["cross_talk_even_channels"] = number(overall["even"]["value"])
    row["cross_talk_even_channels_error"] = number(overall["even"]["error"])
    # A value the report could not give (null: one train has no spread) leaves the combination unknown.
    odd, even = overall["odd"], overall["even"]
    row["cross_talk"] = number(None if None in (odd["value"], even["value"]) else (odd["value"] + even["value"]) / 2)
    row["cross_talk_error"] = number(None if None in (odd["error"], even["error"])
                                     else math.hypot(odd["error"], even["error"]) / 2)
    for c in range(NCHAN):
        row[f"cross_talk_{c:02d}"] = number(values[c])
        row[f"cross_talk_error_{c:02d}"] = number(errors[c])
    return row


def pair_columns():
    return (["pair", "first", "second", "even_pulsed", "odd_pulsed", "status", "reason", "cross_talk_odd_channels",
             "cross_talk_odd_channels_error", "cross_talk_even_channels", "cross_talk_even_channels_error",
             "cross_talk", "cross_talk_error"] + [f"cross_talk_{c:02d}" for c in range(NCHAN)]
            + [f"cross_talk_error_{c:02d}" for c in range(NCHAN)])


def csv_text(columns, rows):
    out = io.StringIO()
    w = csv.DictWriter(out, columns, restval="", lineterminator="\n")
    w.writeheader()
    w.writerows(rows)
    return out.getvalue()


# ---------------------------------------------------------------- ROOT: the tree and the plots

def label_values(entries):
    """The labels as numbers when every recording has a numeric label, else None."""
    try:
        values = [float(e.label) for e in entries]
    except ValueError:
        return None
    return values if all(math.isfinite(v) for v in values) else None


def cell(v):
    return float(v) if v not in ("", None) else math.nan


def declared(header):
    """ROOT, with `header` of this library (a path from the top folder) declared in its interpreter, once."""
    import ROOT

    if header not in _declared:
        ROOT.gInterpreter.Declare(f'#include "{os.path.join(TOP, header)}"')
        _declared.add(header)
    return ROOT


_declared = set()


def measurement():
    """ana/measurement.h in ROOT's interpreter: the report's own line fit and printing of values."""
    return declared("ana/measurement.h").xtalk_core


def fit_line(points):
    """The weighted straight line through (x, y, error) points (xtalk_core::fit_line): a dict of slope,
    intercept, their errors and covariance, chi2 and ndf; None with fewer than two points of known error
    and distinct x. Points without an error are left out."""
    from array import array

    xs, ys, es = (array("d", column) for column in zip(*points))
    fit = measurement().fit_line(xs, ys, es, len(points))
    if not fit.valid:
        return None
    return {"slope": fit.slope, "slope_error": fit.slope_error, "intercept": fit.intercept,
            "intercept_error": fit.intercept_error, "covariance": fit.covariance, "chi2": fit.chi2,
            "ndf": fit.ndf}


def label_fits(entries, rows):
    """The overall cross-talk against the label, fitted for each pulsed parity, when every label is a number:
    {pulsed parity: fit or None}; {} when the labels are not numbers."""
    numeric = label_values(entries)
    if not numeric:
        return {}
    fits = {}
    for parity in ("even", "odd"):
        pts = [(x, cell(r["cross_talk"]), cell(r["cross_talk_error"])) for x, r in zip(numeric, rows)
               if r["status"] == "ok" and r["pulsed_parity"] == parity and r["cross_talk"] != ""]
        if pts:
            fits[parity] = fit_line(pts)
    return fits


def fit_text(fit, unit, plus_minus="±"):
    """"slope 0.0500 ± 0.0012 % per unit of bias (V), intercept 0.400 ± 0.050 %, chi2/ndf 0.90 (8)", in
    percent, with the digits the errors support (xtalk_core::format_measurement)."""
    m = measurement()
    ndf = fit["ndf"]
    chi2 = f"{fit['chi2'] / ndf:.2f} ({ndf})" if ndf > 0 else "- (0)"
    text = (f"slope {m.format_measurement(fit['slope'], fit['slope_error'], 100, ' %')} per unit of {unit}, "
            f"intercept {m.format_measurement(fit['intercept'], fit['intercept_error'], 100, ' %')}, "
            f"chi2/ndf {chi2}")
    return text.replace("±", plus_minus)


def write_root(path, rows, pairs):
    import ROOT
    from array import array

    f = ROOT.TFile.Open(path, "RECREATE")
    if not f or f.IsZombie():
        raise OSError(f"ROOT cannot create {path}")
    tree = ROOT.TTree("campaign", "one entry per recording of the campaign")
    ints = {k: array("i", [0]) for k in ("position", "report_status", "pulsed_parity")}
    longs = {k: array("q", [0]) for k in ("trains", "trains_used", "samples_used", "samples_read", "failed_trains",
                                          *CHECKS)}
    doubles = {k: array("d", [0.0]) for k in ("label_value", "cross_talk", "cross_talk_error")}
    arrays = {k: array("d", [0.0] * NCHAN) for k in ("pedestal", "noise", "cross_talk_channel",
                                                   "cross_talk_channel_error")}
    strings = {k: ROOT.std.string() for k in ("name", "label", "pair", "recording", "report", "status", "reason")}
    for k, a in ints.items():
        tree.Branch(k, a, f"{k}/I")
    for k, a in longs.items():
        tree.Branch(k, a, f"{k}/L")
    for k, a in doubles.items():
        tree.Branch(k, a, f"{k}/D")
    for k, a in arrays.items():
        tree.Branch(k, a, f"{k}[{NCHAN}]/D")
    for k, s in strings.items():
        tree.Branch(k, s)
    for r in rows:
        ints["position"][0] = r["position"]
        ints["report_status"][0] = int(r["report_status"]) if r["report_status"] != "" else -1
        ints["pulsed_parity"][0] = {"even": 0, "odd": 1}.get(r.get("pulsed_parity"), -1)
        for k in longs:
            longs[k][0] = int(r[k]) if k in r else -1
        try:
            doubles["label_value"][0] = float(r["label"])
        except ValueError:
            doubles["label_value"][0] = math.nan
        doubles["cross_talk"][0] = cell(r.get("cross_talk"))
        doubles["cross_talk_error"][0] = cell(r.get("cross_talk_error"))
        for c in range(NCHAN):
            arrays["pedestal"][c] = cell(r.get(f"pedestal_{c:02d}"))
            arrays["noise"][c] = cell(r.get(f"noise_{c:02d}"))
            arrays["cross_talk_channel"][c] = cell(r.get(f"cross_talk_{c:02d}"))
            arrays["cross_talk_channel_error"][c] = cell(r.get(f"cross_talk_error_{c:02d}"))
        for k, s in strings.items():
            s.assign(str(r[k]))
        tree.Fill()
    tree.Write()
    ptree = ROOT.TTree("pairs", "one entry per pair: the 32 channels, each from the recording it was not pulsed in")
    pstrings = {k: ROOT.std.string() for k in ("pair", "even_pulsed", "odd_pulsed", "status", "reason")}
    pdoubles = {k: array("d", [0.0]) for k in ("cross_talk", "cross_talk_error", "cross_talk_odd_channels",
                                               "cross_talk_odd_channels_error", "cross_talk_even_channels",
                                               "cross_talk_even_channels_error")}
    parrays = {k: array("d", [0.0] * NCHAN) for k in ("cross_talk_channel", "cross_talk_channel_error")}
    for k, s in pstrings.items():
        ptree.Branch(k, s)
    for k, a in pdoubles.items():
        ptree.Branch(k, a, f"{k}/D")
    for k, a in parrays.items():
        ptree.Branch(k, a, f"{k}[{NCHAN}]/D")
    for r in pairs:
        for k, s in pstrings.items():
            s.assign(str(r[k]))
        for k in pdoubles:
            pdoubles[k][0] = cell(r.get(k))
        for c in range(NCHAN):
            parrays["cross_talk_channel"][c] = cell(r.get(f"cross_talk_{c:02d}"))
            parrays["cross_talk_channel_error"][c] = cell(r.get(f"cross_talk_error_{c:02d}"))
        ptree.Fill()
    ptree.Write()
    f.Close()
    if f.TestBit(ROOT.TFile.kWriteError):
        raise OSError(f"writing {path} failed")


def draw_plots(entries, rows, pairs, pdf_path, png_path, label_name):
    """campaign.pdf: the trend of the cross-talk, the cross-talk of every
    channel, pedestal and noise, the trains, and the pairs; the first page
    also as campaign_trend.png."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    ROOT.gStyle.SetOptStat(0)
    ROOT.gStyle.SetPalette(ROOT.kBird)
    keep = []  # PyROOT must not delete what a canvas still draws
    numeric = label_values(entries)
    xs = numeric if numeric else [float(e.position) for e in entries]
    x_title = label_name or ("label" if numeric else "recording (position in the list)")
    names = [e.label or e.name for e in entries]
    ok = [(x, r) for x, r in zip(xs, rows) if r["status"] == "ok"]

    def frame(pad_name, y_low, y_high, y_title):
        lo, hi = min(xs), max(xs)
        margin = max((hi - lo) * 0.05, 0.5)
        if numeric:
            h = ROOT.TH1F(pad_name, "", 100, lo - margin, hi + margin)
        else:  # one bin per recording, named by its label or name
            h = ROOT.TH1F(pad_name, "", len(xs), 0.5, len(xs) + 0.5)
            for i, n in enumerate(names, 1):
                h.GetXaxis().SetBinLabel(i, n)
            h.GetXaxis().LabelsOption("v")
        h.SetMinimum(y_low)
        h.SetMaximum(y_high)
        h.GetXaxis().SetTitle(x_title)
        h.GetYaxis().SetTitle(y_title)
        h.GetYaxis().SetTitleOffset(1.3)
        h.Draw("AXIS")
        h.Draw("AXIG SAME")  # the grid lines
        keep.append(h)
        return h

    pages = []
    # 1: the trend of the overall cross-talk, one series per pulsed parity.
    c1 = ROOT.TCanvas("campaign_trend", "cross-talk against " + x_title, 1000, 650)
    c1.SetLeftMargin(0.1)
    c1.SetRightMargin(0.04)
    fits = label_fits(entries, rows)
    with_fits = any(fits.values())
    c1.SetTopMargin(0.27 if with_fits else 0.17)
    c1.SetBottomMargin(0.13 if numeric else 0.22)
    c1.SetGridx()
    c1.SetGridy()
    series = []
    for parity, measured, colour, marker in (("even", "odd", ROOT.kAzure + 2, 20),
                                             ("odd", "even", ROOT.kOrange + 7, 21)):
        # A recording whose uncertainty is unknown (one train) is drawn without an error bar.
        pts = [(x, 100 * cell(r["cross_talk"]), 100 * (cell(r["cross_talk_error"]) if r["cross_talk_error"] != "" else 0))
               for x, r in ok if r["pulsed_parity"] == parity and r["cross_talk"] != ""]
        if not pts:
            continue
        g = ROOT.TGraphErrors(len(pts))
        for i, (x, y, e) in enumerate(pts):
            g.SetPoint(i, x, y)
            g.SetPointError(i, 0, e)
        g.SetMarkerStyle(marker)
        g.SetMarkerSize(1.3)
        g.SetMarkerColor(colour)
        g.SetLineColor(colour)
        g.SetLineWidth(2)
        series.append((g, f"{measured} channels ({parity} pulsed)"))
    ys = [100 * float(r["cross_talk"]) for x, r in ok if r["cross_talk"] != ""]
    y_high = max(ys) * 1.15 if ys else 1.0
    frame("trend_frame", 0, y_high if y_high > 0 else 1.0, "cross-talk, % of the pulsed channels' amplitude")
    legend = ROOT.TLegend(0.1, 0.74 if with_fits else 0.84, 0.96, 0.99)
    legend.SetNColumns(1 if with_fits else 2)
    legend.SetBorderSize(0)
    legend.SetFillStyle(0)
    legend.SetTextFont(43)
    legend.SetTextSize(18)
    for g, text in series:
        g.Draw("P SAME")
        legend.AddEntry(g, text, "pe")
    for parity, fit in fits.items():
        if not fit:
            continue
        colour = ROOT.kAzure + 2 if parity == "even" else ROOT.kOrange + 7
        line = ROOT.TF1(f"fit_{parity}_pulsed", "pol1", min(xs), max(xs))
        line.SetParameters(100 * fit["intercept"], 100 * fit["slope"])
        line.SetLineColor(colour)
        line.SetLineStyle(2)
        line.Draw("SAME")
        keep.append(line)
        legend.AddEntry(line, f"fit ({parity} pulsed): {fit_text(fit, x_title, '#pm')}".replace("chi2", "#chi^{2}"),
                        "l")
    failed = [(x, e) for x, e in zip(xs, entries) if e.outcome["status"] != "ok"]
    if failed:  # on the axis, where their value would be
        marks = ROOT.TGraph(len(failed))
        for i, (x, e) in enumerate(failed):
            marks.SetPoint(i, x, 0)
        marks.SetMarkerStyle(5)
        marks.SetMarkerSize(2.5)
        marks.SetMarkerColor(ROOT.kRed + 1)
        marks.Draw("P SAME")
        names_failed = ", ".join(e.name for _, e in failed[:3]) + (" ..." if len(failed) > 3 else "")
        legend.AddEntry(marks, f"failed, no report: {names_failed}", "p")
        keep.append(marks)
    errors = [100 * float(r["cross_talk_error"]) for x, r in ok if r["cross_talk_error"] != ""]
    hidden = errors and max(errors) < 0.01 * y_high  # the bars within the markers
    legend.SetHeader(f"{len(ok)} of {len(entries)} recordings, each over its 16 channels not pulsed and 15 pulses"
                     + ("; uncertainties within the markers" if hidden else ""))
    legend.Draw()
    keep += [g for g, _ in series] + [legend]
    pages.append(c1)

    # 2: every channel's cross-talk, recording by recording.
    def recording_map(hname, title, z_title, value_of):
        h = ROOT.TH2D(hname, title, len(entries), 0.5, len(entries) + 0.5, NCHAN, -0.5, NCHAN - 0.5)
        for i, (e, r) in enumerate(zip(entries, rows), 1):
            h.GetXaxis().SetBinLabel(i, e.name)
            for c in range(NCHAN):
                v = value_of(r, c)
                if v is not None:
                    h.SetBinContent(i, c + 1, v)
        h.GetXaxis().LabelsOption("v")
        h.GetXaxis().SetLabelSize(0.03)
        h.GetYaxis().SetTitle("channel")
        h.GetZaxis().SetTitle(z_title)
        h.GetZaxis().SetTitleOffset(1.2)
        keep.append(h)
        return h

    def draw_filled_map(h, margin):
        # The colour scale spans the bins that have a value, widened by a fraction of their range.
        filled = [h.GetBinContent(i, j) for i in range(1, h.GetNbinsX() + 1) for j in range(1, NCHAN + 1)
                  if h.GetBinContent(i, j) != 0]
        if filled:
            low, high = min(filled), max(filled)
            pad = margin * ((high - low) or abs(high) or 1.0)
            h.SetMinimum(low - pad)
            h.SetMaximum(high + pad)
        h.Draw("COLZ")

    def channel_value(key, scale=1.0):
        def value_of(r, c):
            v = r.get(f"{key}_{c:02d}", "")
            return scale * float(v) if v != "" else None
        return value_of

    c2 = ROOT.TCanvas("campaign_channels", "cross-talk of every channel", 1000, 700)
    c2.SetRightMargin(0.15)
    c2.SetBottomMargin(0.2)
    h = recording_map("channels_map", "cross-talk of each channel of the parity not pulsed, %", "cross-talk, %",
                      channel_value("cross_talk", 100))
    draw_filled_map(h, 0.02)
    pages.append(c2)

    # 3: pedestal and noise of every channel.
    c3 = ROOT.TCanvas("campaign_pedestal_noise", "pedestal and noise of every channel", 1000, 1000)
    c3.Divide(1, 2)
    for pad, key, title in ((1, "pedestal", "pedestal of each channel, ADC"),
                            (2, "noise", "noise of each channel, ADC")):
        c3.cd(pad)
        ROOT.gPad.SetRightMargin(0.15)
        ROOT.gPad.SetBottomMargin(0.2)
        m = recording_map(f"{key}_map", title, "ADC", channel_value(key))
        draw_filled_map(m, 0.001)
    pages.append(c3)

    # 4: the trains of each recording: found, used.
    c4 = ROOT.TCanvas("campaign_trains", "trains of each recording", 1000, 600)
    c4.SetBottomMargin(0.2)
    found = ROOT.TH1D("trains_found", "trains of each recording;;trains", len(entries), 0.5, len(entries) + 0.5)
    used = ROOT.TH1D("trains_used", "", len(entries), 0.5, len(entries) + 0.5)
    for i, r in enumerate(rows, 1):
        found.GetXaxis().SetBinLabel(i, entries[i - 1].name)
        found.SetBinContent(i, float(r.get("trains", 0) or 0))
        used.SetBinContent(i, float(r.get("trains_used", 0) or 0))
    found.GetXaxis().LabelsOption("v")
    found.SetFillColor(ROOT.kGray)
    used.SetFillColor(ROOT.kAzure + 2)
    found.SetMaximum(max(1.0, found.GetMaximum()) * 1.25)
    found.Draw("BAR")
    used.Draw("BAR SAME")
    tl = ROOT.TLegend(0.65, 0.8, 0.88, 0.88)
    tl.SetBorderSize(0)
    tl.AddEntry(found, "found", "f")
    tl.AddEntry(used, "used (every check passed)", "f")
    tl.Draw()
    keep += [found, used, tl]
    pages.append(c4)

    # 5: the pairs, 32 channels each, and their table.
    if pairs:
        c5 = ROOT.TCanvas("campaign_pairs", "pairs: the cross-talk of all 32 channels", 1000, 650)
        c5.SetRightMargin(0.15)
        c5.SetLeftMargin(0.12)
        hp = ROOT.TH2D("pairs_map", "pairs: each channel from the recording its parity was not pulsed in, %;channel",
                       NCHAN, -0.5, NCHAN - 0.5, len(pairs), 0.5, len(pairs) + 0.5)
        for j, r in enumerate(pairs, 1):
            hp.GetYaxis().SetBinLabel(j, str(r["pair"]))
            for c in range(NCHAN):
                v = r.get(f"cross_talk_{c:02d}", "")
                if v != "":
                    hp.SetBinContent(c + 1, j, 100 * float(v))
        filled = [hp.GetBinContent(i, j) for i in range(1, NCHAN + 1) for j in range(1, len(pairs) + 1)
                  if hp.GetBinContent(i, j) != 0]
        if filled:
            hp.SetMinimum(min(filled) * 0.98)
            hp.SetMaximum(max(filled) * 1.02)
        hp.GetZaxis().SetTitle("cross-talk, %")
        hp.Draw("COLZ")
        keep.append(hp)
        pages.append(c5)
        lines = [f"{'pair':<10} {'even pulsed':<16} {'odd pulsed':<16} {'odd ch, %':>16} {'even ch, %':>16} "
                 f"{'all 32, %':>16}  status"]
        for r in pairs:
            def pct(k):
                v, e = r.get(k, ""), r.get(k + "_error", "")
                if v == "":
                    return "-"
                return f"{100 * float(v):.3f} +- " + (f"{100 * float(e):.3f}" if e != "" else "nan")
            lines.append(f"{str(r['pair'])[:10]:<10} {r['even_pulsed'][:16]:<16} {r['odd_pulsed'][:16]:<16} "
                         f"{pct('cross_talk_odd_channels'):>16} {pct('cross_talk_even_channels'):>16} "
                         f"{pct('cross_talk'):>16}  {r['status']}" + (f": {r['reason']}" if r["reason"] else ""))
        width = max(len(line) for line in lines)
        c6 = ROOT.TCanvas("campaign_pairs_table", "pairs", max(700, 20 + 9 * width), 40 + 22 * len(lines))
        for i, line in enumerate(lines):
            t = ROOT.TText(10 / c6.GetWw(), 1 - (20 + 22 * i + 14) / c6.GetWh(), line)
            t.SetTextFont(83)  # monospace, so that the columns line up; its size in pixels
            t.SetTextSize(15)
            t.Draw()
            keep.append(t)
        pages.append(c6)

    c1.SaveAs(png_path)
    for i, page in enumerate(pages):
        suffix = "(" if i == 0 and len(pages) > 1 else ")" if i == len(pages) - 1 and len(pages) > 1 else ""
        page.Print(pdf_path + suffix, f"Title:{page.GetTitle()}")
    for page in pages:
        page.Close()
    fit_pdf_pages(pdf_path)


def fit_pdf_pages(path):
    """Pages the size of their drawings, as the report's (macros/pdf_boxes.h)."""
    import ROOT

    if not hasattr(ROOT, "xtalk_campaign_pdf"):
        ROOT.gInterpreter.Declare(f'''
#include "{os.path.join(TOP, "macros", "pdf_boxes.h")}"
#include <fstream>
#include <sstream>
namespace xtalk_campaign_pdf {{
/// Rewrites the PDF at `path` with each page's box fitted; false when it cannot be rewritten.
bool fit(const char *path)
{{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   const std::string fitted = pdf_boxes::fit_pages_to_drawings(text.str());
   if (fitted.empty())
      return true; // not laid out as expected: left as ROOT wrote it
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << fitted;
   out.close();
   return bool(out);
}}
}}
''')
    if not ROOT.xtalk_campaign_pdf.fit(path):
        raise OSError(f"rewriting {path} failed")


def publish(folder, entries, pairs_list, label_name):
    """Writes the campaign files into a staging folder inside DIR, checks each
    complete (a table byte for byte, the PDF and the PNG to their ends, the
    ROOT file as ROOT opens it), and renames each into DIR, so that DIR gets
    all of them or none (a file already there stays as it was until its
    rename). The manifest lists the earlier and the new files during the
    renames, and the new ones after them. The interrupts are held throughout
    (ROOT is not to be broken off in the middle of a call): one that came in
    before the renames ends the campaign with nothing published, one that comes
    during them finds the campaign finished."""
    rows = [row_of(e) for e in entries]
    pairs = [pair_row(n, a, b) for n, a, b in pairs_list]
    with interrupts_held():
        try:
            stage, mark = folder.new_stage()
        except OSError as e:
            raise Failure(3, f"the campaign files could not be written into {folder.path}: {e.strerror}")
        try:
            try:
                new = write_campaign_files(stage, entries, rows, pairs, label_name)
            except OSError as e:
                raise Failure(3, f"the campaign files could not be written into {folder.path}: "
                                 f"{e.strerror or e}; nothing was published")
            foreign = [n for n in CAMPAIGN_FILES if os.path.lexists(folder.join(n)) and not folder.owns(n)]
            if foreign:  # put there while the reports ran
                raise Failure(2, f"{folder.path} now holds {', '.join(foreign)}, which this campaign did not "
                                 f"write; nothing was published")
            files = folder.manifest["files"]
            final = dict(files, **{n: [new[n]] for n in CAMPAIGN_FILES})
            during = dict(files, **{n: [i for i in [identity(folder.join(n))] if i] + [new[n]]
                                    for n in CAMPAIGN_FILES})
            try:
                folder.manifest["files"] = during
                folder.write_manifest(os.path.join(stage, MANIFEST + ".publishing"))
                folder.manifest["files"] = final
                folder.write_manifest(os.path.join(stage, MANIFEST + ".published"))
            except OSError as e:
                folder.manifest["files"] = files
                raise Failure(3, f"the campaign's manifest could not be written into {folder.path}: "
                                 f"{e.strerror}; nothing was published")
            came = signal.sigpending() & INTERRUPTS
            if came:
                folder.manifest["files"] = files
                raise Interrupted(min(came))
            os.replace(os.path.join(stage, MANIFEST + ".publishing"), folder.join(MANIFEST))
            for name in CAMPAIGN_FILES:
                os.replace(os.path.join(stage, name), folder.join(name))
            os.replace(os.path.join(stage, MANIFEST + ".published"), folder.join(MANIFEST))
            sync_folder(folder.path)
            while signal.sigtimedwait(INTERRUPTS, 0):  # too late: the campaign is published
                pass
        finally:
            shutil.rmtree(stage, ignore_errors=True)  # this run's own
            os.close(mark)
    return rows, pairs


def write_campaign_files(stage, entries, rows, pairs, label_name):
    """The campaign files in `stage`, each checked complete and on the disk:
    {name: identity}. OSError for one that is not."""
    tables = {"campaign.csv": csv_text(campaign_columns(), rows).encode("utf-8"),
              "pairs.csv": csv_text(pair_columns(), pairs).encode("utf-8")}
    for name, data in tables.items():
        write_durably(os.path.join(stage, name), data)
    with warnings.catch_warnings():  # PyPI's ROOT says it is an alpha release
        warnings.simplefilter("ignore", UserWarning)
        import ROOT
    ROOT.gErrorIgnoreLevel = ROOT.kWarning  # no "file has been created" for each page
    before = os.open(".", os.O_RDONLY)
    os.chdir(stage)  # ROOT's PDF takes its title from the plain name
    try:
        write_root("campaign.root", rows, pairs)
        draw_plots(entries, rows, pairs, "campaign.pdf", "campaign_trend.png", label_name)
    finally:
        os.fchdir(before)
        os.close(before)
    made = {}
    for name in CAMPAIGN_FILES:
        path = os.path.join(stage, name)
        try:
            with open(path, "rb") as f:
                os.fsync(f.fileno())
        except OSError as e:
            raise OSError(e.errno, f"{name} was not written: {e.strerror}")
        problem = file_problem(path, tables.get(name), {"campaign": len(rows), "pairs": len(pairs)})
        if problem:
            raise OSError(errno.EIO, f"{name} is not complete ({problem}): the disk may be full")
        made[name] = identity(path)
    return made


# ---------------------------------------------------------------- the command

def parse(argv):
    p = argparse.ArgumentParser(
        prog="xtalk-campaign",
        usage="xtalk-campaign [RECORDING ...] [--list FILE] -o DIR [-j N] [--pairs] [--label-name TEXT] "
              "[--scheduler tcp://HOST:PORT [--connect-timeout SECONDS]]",
        description=textwrap.fill("The report of every recording of a campaign (bin/xtalk-report's, into "
                                  "DIR/reports/NAME/), "
                    "and the campaign's tables and plots: DIR/campaign.csv, campaign.root (a TTree), campaign.pdf "
                    "and campaign_trend.png (trends against the position in the list or the label), pairs.csv "
                    "(the 32-channel view of each pair). A rerun keeps the reports that are up to date.", 100),
        epilog=textwrap.fill("list file: one recording a line (a path or an address), optionally followed by a "
                             "tab and a label, "
               "and by a tab and the name of its pair (two recordings of opposite pulsed parity); blank lines and "
               "lines starting with # are left out; a relative path is taken from the current folder.", 100)
               + "\n\n" + USAGE_STATUS,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("recordings", nargs="*", metavar="RECORDING", help="a recording (a path or an address)")
    p.add_argument("--list", metavar="FILE", help="a list file of recordings (see below), after those given")
    p.add_argument("-o", dest="outdir", metavar="DIR", required=True, help="the campaign's folder")
    p.add_argument("-j", dest="jobs", metavar="N", type=int, default=0,
                   help="cores to use (default: every core this process may use)")
    p.add_argument("--pairs", action="store_true", help="pair consecutive recordings: 1 with 2, 3 with 4, ...")
    p.add_argument("--label-name", metavar="TEXT", default="", help="what the labels are, for the plots' axis")
    p.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                   help="run the reports on this Dask cluster (DIR must be reachable by the workers)")
    p.add_argument("--connect-timeout", metavar="SECONDS", type=float, default=CONNECT_TIMEOUT,
                   help=f"how long to wait for the scheduler to answer (default {CONNECT_TIMEOUT:g})")
    args = p.parse_args(argv)
    if args.jobs < 0 or args.jobs > 4096:
        p.error(f"-j takes a number of cores from 1 on, not {args.jobs}")
    if args.scheduler and args.jobs:
        p.error("-j is for a campaign on this machine; on a cluster the workers' own cores are used")
    if not 0 < args.connect_timeout <= 3600:
        p.error(f"--connect-timeout takes seconds from more than 0 to 3600, not {args.connect_timeout:g}")
    if args.scheduler and scheduler_problem(args.scheduler):
        p.error(scheduler_problem(args.scheduler))
    for text, what in ([(args.outdir, "-o"), (args.list or "", "--list"), (args.label_name, "--label-name")]
                       + [(r, f"the recording {r!r}") for r in args.recordings]):
        if nul_problem(text, what):
            p.error(nul_problem(text, what))
    args.label_name = printable(args.label_name)
    return args


def check_arguments(argv):
    """The arguments' own mistakes (exit status 2), found before setup: a
    mistake is said as such whatever setup would find."""
    parse(argv)
    return 0


def tell(text):
    """A line on the terminal; a closed standard output changes neither the files nor the exit status."""
    try:
        print(text, flush=True)
    except OSError:
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)

    def on_signal(signum, frame):
        raise Interrupted(signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        return campaign(args)
    except Failure as f:
        message = f"xtalk-campaign: {printable(f)}"
        status = f.status
    except Interrupted as i:
        message = f"xtalk-campaign: interrupted (signal {i.signum}); the campaign files are as they were"
        status = 128 + i.signum
    except OSError as e:  # what the system refused, where no other status says more
        message = f"xtalk-campaign: {printable(e.filename or '')}{': ' if e.filename else ''}{e.strerror or e}"
        status = 3
    except Exception as e:  # noqa: BLE001 one line and a status of the campaign's, never a traceback
        text = re.sub(r"\s+", " ", str(e))
        message = f"xtalk-campaign: {type(e).__name__}: {printable(text)}"
        status = 3
    with contextlib.suppress(OSError):
        print(message, file=sys.stderr, flush=True)
    return status


def campaign(args):
    entries = [Entry(0, path, where=f"argument {i}") for i, path in enumerate(args.recordings, 1)]
    if args.list:
        entries += read_list(args.list)
    if not entries:
        raise Failure(2, "no recordings given (RECORDING ... or --list FILE)")
    for i, e in enumerate(entries, 1):
        e.position = i
        if e.path == "-":
            raise Failure(2, f"{e.where}: standard input cannot be one of a campaign's recordings")
    name_entries(entries)
    pairs = make_pairs(entries, args.pairs)

    client = connect(args.scheduler, args.connect_timeout) if args.scheduler else None
    folder = Folder(os.path.abspath(args.outdir))
    inputs = [("the list", args.list)] if args.list else []
    inputs += [("the recording", e.path) for e in entries if not is_address(e.path)]
    try:
        folder.open(inputs)
    except Failure:
        if client:
            client.close()
        raise

    done = [0]

    def say(e):
        done[0] += 1
        o = e.outcome
        if o["made"]:
            folder.record_report(e.name, o["record"])
        if o["status"] == "ok":
            s = o["summary"]
            p = measured_parity(s)
            overall = s["cross_talk"]["overall"]["even" if p == 0 else "odd"]
            value = overall.get("text") or f"{percent(overall['value'])} ± {percent(overall['error'])} %"
            what = (f"{s['pulsed_parity'] or 'no parity'} pulsed, cross-talk {value}"
                    + ("" if o["made"] else " (report up to date, kept)"))
        else:
            what = f"FAILED: {printable(o['reason'])}"
        tell(f"[{done[0]:{len(str(len(entries)))}d}/{len(entries)}] {e.name}: {what}")

    if args.scheduler:
        run_dask(entries, folder, client, say)
    else:
        jobs = args.jobs or len(os.sched_getaffinity(0))
        library_build = os.path.basename(os.environ.get("XTALK_LIB_DIR", "").rstrip("/"))
        run_local(entries, folder, jobs, library_build, say)

    rows, pair_rows = publish(folder, entries, pairs, args.label_name)
    failed = [r for r in rows if r["status"] != "ok"]
    bad_pairs = [r for r in pair_rows if r["status"] != "ok"]
    tell(f"campaign of {len(rows)} recordings written to {printable(folder.path)}/: campaign.csv, campaign.root, "
         f"campaign.pdf, campaign_trend.png, pairs.csv; reports in reports/")
    for parity, fit in label_fits(entries, rows).items():
        if fit:
            tell(f"  cross-talk against {args.label_name or 'the label'} ({parity} pulsed): "
                 f"{fit_text(fit, args.label_name or 'the label')}")
    for r in failed:
        tell(f"  failed: {r['name']} ({r['recording']}): {r['reason']}")
    for r in bad_pairs:
        tell(f"  pair {r['pair']} ({r['first']}, {r['second']}): {r['reason']}")
    if folder.record_failed:
        print(f"xtalk-campaign: warning: {folder.record_failed}; the reports made are kept, and made again by the "
              f"next run", file=sys.stderr)
    return 1 if failed or bad_pairs else 0


if __name__ == "__main__":
    sys.exit(main())
