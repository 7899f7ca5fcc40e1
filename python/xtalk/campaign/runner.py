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
        self.ending = False  # it answered a report broken off by a signal, and ends
        self.job = None  # (entry, threads, identity before, where its messages begin)

    def give(self, entry, threads, before, folder, recording):
        """Hands it a job; False when it can take none (it has ended)."""
        line = json.dumps({"recording": recording, "folder": folder, "threads": threads})
        try:
            self.process.stdin.write(line.encode("utf-8", "surrogateescape") + b"\n")
            self.process.stdin.flush()
        except OSError:  # its end of the channel is closed: the end of its answers says how it ended
            self.ending = True
            return False
        self.job = (entry, threads, before, self.err.seek(0, os.SEEK_END))
        return True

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


def workers_for(reports, jobs):
    """As few workers as make `reports` reports in as few rounds as `jobs`
    workers would: a worker's start (Python, ROOT, the library) costs about
    as much as a report."""
    rounds = -(-reports // jobs)
    return -(-reports // rounds)


def run_local(entries, folder, jobs, library_build, say, meanwhile=None):
    """Every report made by at most `jobs` workers, at most `jobs` cores in
    use: the cores are shared out among the recordings still to start, at
    least one each (one report per core when there are more recordings than
    cores; the cores left over go to threads within the reports). Each worker
    holds the campaign's lock of DIR as long as it runs (it inherits it), so no
    other campaign starts into DIR before the last of them has ended.
    `meanwhile` is called once every worker is started."""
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
    # A recording given as /dev/fd/N is the campaign's descriptor N: every worker has it, at a number
    # above 2 (a worker's 0, 1 and 2 are its job channel, /dev/null and its messages).
    recordings, moved = {}, {}
    for e, _ in todo:
        argument = recording_argument(e.path)
        m = re.match(r"^/dev/fd/(\d+)$", argument) or re.match(r"^/dev/(stdin)$", argument)
        if m:
            n = 0 if m.group(1) == "stdin" else int(m.group(1))
            if n <= 2 and n not in moved:
                moved[n] = os.dup(n)
            argument = f"/dev/fd/{moved.get(n, n)}"
        recordings[id(e)] = argument
    fds = tuple(sorted({int(a[len("/dev/fd/"):]) for a in recordings.values() if a.startswith("/dev/fd/")}))
    prctl = libc_prctl()
    most_workers = workers_for(len(todo), jobs)
    workers = []
    try:
        while todo or any(w.job for w in workers):
            busy = sum(w.job[1] for w in workers if w.job)
            idle = [w for w in workers if not w.job and not w.ending]
            for w in idle + [None] * (min(most_workers, len(todo)) - len(workers)):
                free = jobs - busy
                if not todo or free < 1:
                    break
                with interrupts_held():  # every worker started is one in `workers`
                    if w is None:
                        w = Worker(fds + (folder.lock,), prctl)
                        workers.append(w)
                    threads = max(1, free // len(todo))
                    e, before = todo[0]
                    if not w.give(e, threads, before, os.path.join(reports_dir, e.name), recordings[id(e)]):
                        continue  # it stays in `todo` for the next worker
                    todo.pop(0)
                busy += threads
            if meanwhile and (not todo or len(workers) >= most_workers):
                meanwhile()  # while the workers start: their first answers come after it
                meanwhile = None
            for w in [w for w in workers if not w.job and not w.ending]:  # nothing left for it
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
                    w.ending = w.ending or a["status"] > 128  # a worker ends after an interrupted report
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
        for w in workers:  # those that ended after their last answer
            w.end()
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
    finally:
        for fd in moved.values():
            os.close(fd)


def report_failed(e, lines):
    if e.outcome["status"] != "ok":
        for line in lines:
            print(f"  {e.name}: {line}", file=sys.stderr)
