"""The reports on this machine: each a bin/xtalk-report process of its own
group, the cores shared out among them, all ended with the campaign.
"""
import ctypes
import os
import re
import signal
import subprocess
import sys
import tempfile

from .base import Interrupted, REPORTS, TOP, interrupts_held, unblock_interrupts
from .recordings import recording_argument
from .report import after_report, before_report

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
