"""Ctrl-C during analyse_tree at the ROOT prompt: the break must leave the
tables of the previous analysis, never the partial sums of the broken one,
and none of its files open, reading in order from a pipe, reading a file on
ROOT's threads and decoding a compressed one.

A real ROOT prompt reads its commands from a pipe. The recording comes through
a named pipe whose writer stops two thirds of the way in, so that analyse_tree
is certainly in the middle of its sums when SIGINT arrives.

    python3 tests/root/interrupted_analysis.py ROOT_EXE SCRATCH_DIR     (from the repository's top folder)
"""
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

root_exe, scratch = sys.argv[1], os.path.abspath(sys.argv[2])
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)


prompt = subprocess.Popen([root_exe, "-l", "-b"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
seen = []


def send(line):
    prompt.stdin.write(line + "\n")
    prompt.stdin.flush()


def wait_for(tag):
    """The prompt's output up to the first line holding tag (None if ROOT ended first)."""
    for line in prompt.stdout:
        seen.append(line)
        if tag in line:
            return line
    return None


def tables_line(tag):
    send(f'printf("{tag} %.17g %.17g %.17g\\n", pedestals[0], pedestals[31], peaks[14][30]);')
    line = wait_for(tag)
    return line.split()[1:] if line else None


def has_open(pid, path):
    """Whether process pid has path open."""
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == path:
                return True
        except OSError:
            pass  # closed meanwhile
    return False


def wait_until_open(pid, path, timeout):
    """Whether process pid has path open within timeout seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if has_open(pid, path):
            return True
        time.sleep(0.001)
    return False


# Should ROOT stop answering (a lock left held by a break, say), the test ends
# with what it saw rather than waiting for ever: ROOT is killed, and the
# prompt's output ends.
def give_up():
    print(f"FAILED: ROOT did not answer within {answer_limit} s; it is killed. Its last output:\n"
          + "".join(seen)[-3000:], flush=True)
    prompt.kill()


answer_limit = 600
watchdog = threading.Timer(answer_limit, give_up)
watchdog.daemon = True
watchdog.start()


fifo = os.path.join(scratch, "recording.fifo")
os.mkfifo(fifo)
with open("data/example.txt") as f:
    recording = f.read()
first_part = recording[: len(recording) * 2 // 3]  # more than the pipe holds: the reader is in its sums
first_part_read = threading.Event()
go_on = threading.Event()


def writer():
    """Writes two thirds of the recording, then holds the pipe open until the
    break has been seen; the rest is never needed (the broken analysis does
    not read on)."""
    try:
        with open(fifo, "w") as out:
            out.write(first_part)
            out.flush()
            first_part_read.set()
            go_on.wait(60)
    except BrokenPipeError:
        first_part_read.set()


try:
    send(".L ana/xtalk.C+")
    send('analyse_tree("tests/fixtures/two_trains.txt");')
    before = tables_line("BEFORE")
    check(before is not None and before[:2] == ["480", "494"], f"the first analysis gives the fixture's pedestals: {before}")

    thread = threading.Thread(target=writer)
    thread.start()
    send(f'analyse_tree("{fifo}"); printf("FINISHED\\n");')
    check(first_part_read.wait(60), "analyse_tree reads the named pipe")
    # The pipe's buffer holds at most 64 KiB: once the writer is through, the
    # reader has summed most of the recording and waits for the rest.
    prompt.send_signal(signal.SIGINT)
    after = tables_line("AFTER")
    go_on.set()
    thread.join(60)
    output = "".join(seen)
    check("Break" in output and "FINISHED" not in output, f"the analysis was broken off:\n{output}")
    check(after == before, f"after the break the tables are the previous ones: before {before}, after {after}")
    check(not has_open(prompt.pid, fifo), "the broken analysis closed the named pipe")

    # The next analysis starts afresh and gives the tables of the whole file.
    send('analyse_tree("data/example.txt");')
    whole = tables_line("WHOLE")
    send('analyse_tree("tests/fixtures/two_trains.txt");')
    check(tables_line("AGAIN") == before, "a later analysis of the first file gives its tables again")
    check(whole is not None and whole != before, f"the whole recording gives its own tables: {whole}")

    # With ROOT's threads on, a regular file is read on them: Ctrl-C must
    # break it off all the same, leave the previous tables, and leave the
    # prompt able to analyse again (no thread left behind, no lock held).
    # SIGINT comes once ROOT has the file open; the file (2000 copies of the
    # example, 1.3 GB, about half a second on three threads) takes far longer
    # than a busy machine may take to deliver it.
    big = os.path.join(scratch, "long_recording.txt")
    with open(big, "w") as out:
        for _ in range(20):
            out.write(recording * 100)
    send("ROOT::EnableImplicitMT(3);")
    for attempt in range(3):
        seen.clear()
        # SIGINT comes once the file is open: it must not be open before.
        check(not has_open(prompt.pid, big), f"the long recording is closed before attempt {attempt}")
        send(f'analyse_tree("{big}"); printf("FINISHED\\n");')
        check(wait_until_open(prompt.pid, big, 60), "analyse_tree opens the long recording")
        prompt.send_signal(signal.SIGINT)
        after = tables_line(f"THREADS{attempt}")
        output = "".join(seen)
        check("Break" in output and "FINISHED" not in output,
              f"the analysis on threads was broken off (attempt {attempt}):\n{output[-2000:]}")
        check(after == before, f"after the break the tables are the previous ones: before {before}, after {after}")
        check(not has_open(prompt.pid, big), f"the broken analysis closed the long recording (attempt {attempt})")
    send('analyse_tree("tests/fixtures/two_trains.txt");')
    check(tables_line("THREADS_AGAIN") == before, "after the breaks, the prompt analyses on threads again")

    # A compressed recording is decoded on a thread of its own: Ctrl-C breaks
    # it off the same way. 600 gzip members of the example, one after the other.
    packed = os.path.join(scratch, "long_recording.gz")
    member = subprocess.run(["gzip", "-c", "data/example.txt"], capture_output=True, check=True).stdout
    with open(packed, "wb") as out:
        out.write(member * 600)
    seen.clear()
    send(f'analyse_tree("{packed}"); printf("FINISHED\\n");')
    check(wait_until_open(prompt.pid, packed, 60), "analyse_tree opens the compressed recording")
    prompt.send_signal(signal.SIGINT)
    after = tables_line("COMPRESSED")
    output = "".join(seen)
    check("Break" in output and "FINISHED" not in output, f"the compressed analysis was broken off:\n{output[-2000:]}")
    check(after == before, f"after the break the tables are the previous ones: before {before}, after {after}")
    check(not has_open(prompt.pid, packed), "the broken analysis closed the compressed recording")
    send('analyse_tree("tests/fixtures/two_trains.txt");')
    check(tables_line("COMPRESSED_AGAIN") == before, "after that break, the prompt analyses again")
finally:
    watchdog.cancel()
    go_on.set()
    try:
        send(".q")
        prompt.stdin.close()
    except BrokenPipeError:
        pass
    try:
        prompt.wait(60)
    except subprocess.TimeoutExpired:
        prompt.kill()
    for name in ("long_recording.txt", "long_recording.gz"):  # 1.4 GB between them
        try:
            os.remove(os.path.join(scratch, name))
        except FileNotFoundError:
            pass

finish("interrupted analysis")
