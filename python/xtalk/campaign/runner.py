"""The reports on this machine: made by long-lived worker processes
(xtalk.campaign.worker), each of its own process group, that load the library
once and make one report after another; the cores shared out among the
reports; all ended with the campaign.
"""
import ctypes
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile

from .base import Failure, Interrupted, REPORTS, interrupts_held, unblock_interrupts
from .recordings import recording_argument
from .report import after_report, before_report

PR_SET_PDEATHSIG = 1


def child_setup(parent, prctl):
    """In a child about to run reports: its own process group (the campaign
    ends the worker and whatever it started as one), ended by SIGTERM when the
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


class Worker:
    """One worker process: its job channel, its answers and its messages."""

    def __init__(self, pass_fds, prctl):
        read_end, write_end = os.pipe()
        self.err = tempfile.TemporaryFile()
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "xtalk.campaign.worker", str(write_end)], stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, stderr=self.err, pass_fds=pass_fds + (write_end,),
                preexec_fn=lambda parent=os.getpid(): child_setup(parent, prctl))
        finally:
            os.close(write_end)
        self.answers = read_end
        self.pending = b""
        self.ready = False
        self.job = None  # (entry, threads, identity before, where its messages begin)

    def give(self, entry, threads, before, folder):
        self.job = (entry, threads, before, self.err.seek(0, os.SEEK_END))
        line = json.dumps({"recording": recording_argument(entry.path), "folder": folder, "threads": threads})
        self.process.stdin.write(line.encode("utf-8", "surrogateescape") + b"\n")
        self.process.stdin.flush()

    def answers_read(self):
        """The answers that came in whole, and whether the worker closed its end."""
        data = os.read(self.answers, 1 << 16)
        self.pending += data
        *whole, self.pending = self.pending.split(b"\n")
        return [json.loads(w) for w in whole], not data

    def messages_since(self, offset):
        self.err.seek(offset)
        return self.err.read().decode("utf-8", "replace").splitlines()

    def end(self):
        """Closes its job channel and waits for it; its exit status (128 + N for signal N)."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        code = self.process.wait()
        if self.answers >= 0:
            os.close(self.answers)
            self.answers = -1
        return code if code >= 0 else 128 - code


def run_local(entries, folder, jobs, library_build, say, meanwhile=None):
    """Every report made by at most `jobs` workers, at most `jobs` cores in
    use: the cores are shared out among the recordings still to start, at
    least one each (one report per core when there are more recordings than
    cores; the cores left over go to threads within the reports). Each worker
    holds the campaign's lock of DIR as long as it runs (it inherits it), so no
    other campaign starts into DIR before the last of them has ended.
    `meanwhile` is called once every report is under way or done."""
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
    if not todo:
        return
    # A recording given as /dev/fd/N is the campaign's descriptor N: every worker has it.
    fds = tuple(int(m.group(1)) for e, _ in todo
                for m in [re.match(r"^/dev/fd/(\d+)$", recording_argument(e.path))] if m)
    prctl = libc_prctl()
    workers = []
    try:
        while todo or any(w.job for w in workers):
            busy = sum(w.job[1] for w in workers if w.job)
            for w in [w for w in workers if not w.job] + [None] * (min(jobs, len(todo)) - len(workers)):
                free = jobs - busy
                if not todo or free < 1:
                    break
                with interrupts_held():  # every worker started is one in `workers`
                    if w is None:
                        w = Worker(fds + (folder.lock,), prctl)
                        workers.append(w)
                    threads = max(1, free // len(todo))
                    e, before = todo.pop(0)
                    w.give(e, threads, before, os.path.join(reports_dir, e.name))
                busy += threads
            if meanwhile and not todo:
                meanwhile()
                meanwhile = None
            for w in [w for w in workers if not w.job]:  # nothing left for it
                w.end()
                with interrupts_held():
                    workers.remove(w)
            readable, _, _ = select.select([w.answers for w in workers], [], [])
            for w in [w for w in workers if w.answers in readable]:
                answers, closed = w.answers_read()
                for a in answers:
                    if a.get("ready"):
                        w.ready = True
                        continue
                    e, threads, before, offset = w.job
                    w.job = None
                    e.outcome = after_report(a["status"], a["messages"], os.path.join(reports_dir, e.name),
                                             recording_argument(e.path), before)
                    report_failed(e, a["messages"])
                    say(e)
                if not closed:
                    continue
                with interrupts_held():  # a worker reaped is one taken out of `workers`
                    workers.remove(w)
                    code = w.end()
                if not w.ready:
                    raise Failure(5, "the reports' worker could not load the library: "
                                     + " ".join(w.messages_since(0)[-5:]))
                if w.job:  # it ended in the middle of a report (the next worker makes the rest)
                    e, threads, before, offset = w.job
                    lines = w.messages_since(offset)
                    e.outcome = after_report(code or 1, lines, os.path.join(reports_dir, e.name),
                                             recording_argument(e.path), before)
                    report_failed(e, lines)
                    say(e)
    except BaseException as stop:
        # The reports clean up after themselves (staging folders, locks) on the same signal.
        signum = stop.signum if isinstance(stop, Interrupted) else signal.SIGTERM
        for w in workers:
            try:
                os.killpg(w.process.pid, signum)
            except OSError:
                pass
        for w in workers:
            while True:
                try:
                    w.end()
                    break
                except Interrupted:
                    continue
        raise


def report_failed(e, lines):
    if e.outcome["status"] != "ok":
        for line in lines:
            print(f"  {e.name}: {line}", file=sys.stderr)
