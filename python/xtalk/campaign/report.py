"""One recording's report: what is known before it (a recording that cannot be
read, a report that is up to date), its outcome after it, and the report as
a job on a Dask worker.
"""
import errno
import os
import re
import sys

from .base import REPORT_MANIFEST, content_hash, identity, load_json, nul_problem, printable
from .recordings import is_address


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
        # Complete: every file that the report's manifest lists is there (what
        # a report holds is the report's to say, by its build, here the same).
        listed = load_json(os.path.join(folder, REPORT_MANIFEST))["files"]
        for entry in listed:
            if not os.path.isfile(os.path.join(folder, entry["name"])):
                return None
        if "summary.json" not in {entry["name"] for entry in listed}:
            return None
        summary_path = os.path.join(folder, "summary.json")
        if content_hash(summary_path) != record.get("summary_sha256"):
            return None
        summary = load_json(summary_path)
    except (OSError, ValueError, KeyError, TypeError):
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
    python_dir = os.path.join(top, "python")  # a checkout's; the installed package is on the path already
    if os.path.isdir(python_dir) and python_dir not in sys.path:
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
