"""Ctrl-C in the middle of a campaign: exit 130, the campaign files as they
were (none in a new folder, the earlier ones untouched), every report folder
complete or absent, no staging folder left; and the rerun completes it.

    python tests/campaign/interrupt_test.py SCRATCH_DIR [ROUNDS]

Without ROUNDS: the signal once to the campaign alone and once to its whole
process group (as a terminal sends it), while the second report is under way;
and kill -9 of the campaign alone while a report reads a pipe, which must end
that report too (no report runs on without its campaign); and kill -9 of one of
its workers, whose recording then fails while the others are reported.
With ROUNDS: as many interrupts at random moments into a campaign that has
complete files from an earlier run, which must then be either all the earlier
ones or all new ones.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "common")]
from checks import check, finish  # noqa: E402
from campaign_inputs import campaign, make_recording, no_stage_left, read_csv, whole_report  # noqa: E402

scratch = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 0
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
names = ["r1_even", "r1_odd", "r2_even", "r2_odd", "r3_even"]
listing = os.path.join(scratch, "list.txt")
with open(listing, "w") as f:
    for i, name in enumerate(names):
        path = os.path.join(scratch, name + ".txt")
        make_recording(path, name.split("_")[1], 0.01 * (i + 1), i + 1)
        f.write(f"{path}\t{i}\n")
CAMPAIGN_FILES = ("campaign.csv", "campaign.root", "campaign.pdf", "pairs.csv", "campaign_trend.png", "campaign.html")


def contents(folder):
    out = {}
    for n in CAMPAIGN_FILES:
        try:
            with open(os.path.join(folder, n), "rb") as f:
                out[n] = f.read()
        except FileNotFoundError:
            out[n] = None
    return out


def interrupted(folder, when, to_group, extra=()):
    p = subprocess.Popen(["bin/xtalk-campaign", "--list", listing, "-o", folder, *extra], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    when(p)
    try:
        (os.killpg if to_group else os.kill)(p.pid, signal.SIGINT)
    except ProcessLookupError:
        pass
    stdout, stderr = p.communicate(timeout=120)
    # Interrupted before the campaign takes the signals over (while setup runs),
    # the command ends by the signal itself, which a shell shows as 128 + N.
    return (128 - p.returncode if p.returncode < 0 else p.returncode), stdout + stderr


def reports_whole(folder):
    reports = os.path.join(folder, "reports")
    found = sorted(os.listdir(reports)) if os.path.isdir(reports) else []
    broken = [n for n in found if not whole_report(os.path.join(reports, n))]
    return found, broken


def after_first_report(folder):
    def wait(p):
        deadline = time.time() + 60
        while time.time() < deadline and not os.path.exists(os.path.join(folder, "reports", names[0])):
            time.sleep(0.05)
        time.sleep(0.5)  # the second report is under way
    return wait


if not rounds:
    for to_group in (False, True):
        folder = os.path.join(scratch, f"stopped_{'group' if to_group else 'alone'}")
        status, said = interrupted(folder, after_first_report(folder), to_group, ["-j", "1"])
        check(status == 130 and "interrupted" in said, f"interrupted: exit {status}:\n{said}")
        check(contents(folder) == {n: None for n in CAMPAIGN_FILES}, f"no campaign file: {os.listdir(folder)}")
        found, broken = reports_whole(folder)
        # On a busy machine the second report may have been published by the
        # time the signal comes: whatever was done is whole, the rest absent.
        check(names[0] in found and found == names[:len(found)] and len(found) < len(names) and not broken,
              f"the reports done before the interrupt are complete, the one under way left nothing: {found}")
        check(not no_stage_left(folder), f"no staging folder is left: {no_stage_left(folder)}")
    done = campaign("--list", listing, "-o", folder)
    check(done.returncode == 0 and done.stdout.count("kept") == len(found)
          and os.path.exists(os.path.join(folder, "campaign.csv")),
          f"the rerun completes the campaign, keeping the reports done before:\n{done.stdout}{done.stderr}")

    # kill -9 of the campaign alone while its report reads a pipe that stays open:
    # the report must end with it, closing the pipe, rather than read on.
    folder = os.path.join(scratch, "killed")
    fifo = os.path.join(scratch, "piped.txt")
    os.mkfifo(fifo)
    p = subprocess.Popen(["bin/xtalk-campaign", fifo, "-o", folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)
    with open(os.path.join(scratch, names[0] + ".txt"), "rb") as f:
        head = f.read(100000)
    opened = []
    threading.Thread(target=lambda: opened.append(open(fifo, "wb")), daemon=True).start()
    deadline = time.monotonic() + 120
    while not opened and time.monotonic() < deadline:  # the report opens the pipe to read it
        time.sleep(0.05)
    if check(opened, "the campaign's report opens the pipe"):
        pipe = opened[0]
        pipe.write(head)
        pipe.flush()
        p.kill()
        p.wait()
        closed = False
        deadline = time.monotonic() + 60
        while not closed and time.monotonic() < deadline:
            try:
                pipe.write(b"480 " * 8192)
                pipe.flush()
                time.sleep(0.1)
            except BrokenPipeError:
                closed = True
        check(closed, "after kill -9 of the campaign its report ends (it closes the pipe it read)")
        if not closed:
            pipe.close()
    p.stdout.close()
    p.stderr.close()
    os.unlink(fifo)
    os.symlink(os.path.join(scratch, names[0] + ".txt"), fifo)
    done = campaign(fifo, "-o", folder)
    check(done.returncode == 0 and not no_stage_left(folder),
          f"the next campaign into the folder completes, no staging folder left:\n{done.stdout}{done.stderr}")

    def readers_of(path):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
                if any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in fds) and int(pid) != os.getpid():
                    found.append(int(pid))
            except OSError:
                continue
        return found

    # A worker of the campaign's ended by a signal of its own while its report
    # reads a pipe: kill -9 (nothing cleaned up), or SIGTERM (the report ends
    # as interrupted, answers, and its worker ends). That recording fails, the
    # others are made by a worker started anew.
    others = [os.path.join(scratch, n + ".txt") for n in names[:2]]
    for signum, says in ((signal.SIGKILL, "signal 9"), (signal.SIGTERM, "")):
        folder = os.path.join(scratch, f"worker_{signum}")
        stalled = os.path.join(scratch, f"stalled_{signum}.txt")
        os.mkfifo(stalled)
        p = subprocess.Popen(["bin/xtalk-campaign", stalled, *others, "-o", folder, "-j", "1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        opened = []
        threading.Thread(target=lambda: opened.append(open(stalled, "wb")), daemon=True).start()
        deadline = time.monotonic() + 120
        while not opened and time.monotonic() < deadline:
            time.sleep(0.05)
        worker = readers_of(stalled)
        if check(opened and len(worker) == 1, f"one worker reads the pipe: {worker}"):
            os.kill(worker[0], signum)
        stdout, stderr = p.communicate(timeout=180)
        for f in opened:
            f.close()
        rows = {r["name"]: r for r in read_csv(os.path.join(folder, "campaign.csv"))} if p.returncode == 1 else {}
        stalled_row = rows.get(f"stalled_{signum}", {})
        check(p.returncode == 1 and stalled_row.get("status") == "failed" and says in stalled_row.get("reason", "")
              and all(rows.get(n, {}).get("status") == "ok" for n in names[:2]),
              f"signal {signum} to the worker: its recording failed ({says or 'interrupted'}), the others are "
              f"reported: exit {p.returncode}:\n{stdout}{stderr}{rows}")
        # Killed, a report cannot remove its staging folder: the next run does.
        os.unlink(stalled)
        os.symlink(others[0], stalled)
        done = campaign(stalled, *others, "-o", folder)
        check(done.returncode == 0 and not no_stage_left(folder),
              f"the rerun completes the campaign, no staging folder left:\n{done.stdout}{done.stderr}")
else:
    folder = os.path.join(scratch, "campaign")
    first = campaign("--list", listing, "-o", folder, "--label-name", "first")
    check(first.returncode == 0, f"the first campaign is complete:\n{first.stdout}{first.stderr}")
    old = contents(folder)
    rng = random.Random(2026)
    outcomes = []
    for i in range(rounds):
        # A new label name makes new plots; a recording written anew makes its report be made again.
        name = rng.choice(names)
        make_recording(os.path.join(scratch, name + ".txt"), name.split("_")[1], rng.uniform(0.005, 0.05),
                       rng.randrange(1000, 10**6))
        delay = rng.uniform(0.2, 4.0)
        status, said = interrupted(folder, lambda p: time.sleep(delay), rng.random() < 0.5,
                                   ["--label-name", f"round {i}"])
        new = contents(folder)
        whole = new == old or all(new[n] is not None and new[n] != old[n] for n in ("campaign.pdf", "campaign.root"))
        check(status in (0, 130), f"round {i} ({delay:.1f} s): exit 0 or 130, got {status}:\n{said}")
        check(whole and (status != 130 or new == old),
              f"round {i}: the campaign files are all the earlier ones or all new ones, and the earlier ones after 130")
        found, broken = reports_whole(folder)
        check(not broken and not no_stage_left(folder), f"round {i}: reports complete {broken}, no staging folder "
                                                       f"{no_stage_left(folder)}")
        outcomes.append(status)
        old = new
    print(f"{rounds} rounds: {outcomes.count(130)} interrupted, {outcomes.count(0)} finished first")

finish("campaign interrupt", f"({rounds} random rounds)" if rounds else "")
