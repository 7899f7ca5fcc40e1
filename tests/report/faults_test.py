"""bin/xtalk-report against a careless user and a failing machine: files it must
not delete, two reports into one folder at once, interrupts and kill -9 at
random moments, a full disk, a read error on the recording, awkward paths and
mounts, a closed standard output, and the small command-line cases.

    python3 tests/report/faults_test.py SCRATCH_DIR     (from the repository's top folder)

SCRATCH_DIR is wiped and made again; the tmpfs file systems the test mounts
there are unmounted at the end, however it ends. Mounting needs root: without
it the cases that need a mount are skipped, and say so. The interrupt moments
are random; XTALK_FAULTS_SEED=N repeats a run's moments.
"""
import concurrent.futures
import hashlib
import json
import os
import random
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import threading
import time
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import checks  # noqa: E402
from checks import check, failures  # noqa: E402

top = os.getcwd()
REPORT = os.path.join(top, "bin", "xtalk-report")
MAKE_RECORDING = os.path.join(top, "build", "cmake", "make_recording")
READY_STAMP = os.path.join(top, "build", "report-ready")  # scripts/ready.sh's
scratch = os.path.abspath(sys.argv[1])
WORKERS = max(2, min(12, os.cpu_count() or 2))
RUN_TIMEOUT = 300  # a hung run, not a slow one: nothing here measures speed

TABLES = ("cross_talk_even.txt", "cross_talk_odd.txt")
PNGS = tuple(f"amp_ch{c:02d}.png" for c in range(32)) + ("overview.png", "headline.png", "stability.png",
                                                         "pedestal_noise.png")
REPORT_FILES = set(TABLES) | set(PNGS) | {"amp_all.pdf", "report.pdf", "summary.json", "cross_talk.csv", "xtalk.root",
                                         "report.html"}
MANIFEST = ".xtalk-report-manifest.json"  # lists the report's files: what tells an earlier report
REPORT_NAMES = REPORT_FILES | {MANIFEST}
LOCK = ".{}.xtalk-lock"
STAGE = ".{}.xtalk-stage-"

mounts = []  # mounted by this test, unmounted in the finally at the end
children = set()  # report processes still running, ended in that finally too


# --- running reports -------------------------------------------------------------------------------


class Run:
    """A finished report: its exit code as subprocess gives it (negative for a signal) and output."""

    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr

    @property
    def status(self):
        """The exit status as a shell shows it: a death by signal N is 128 + N."""
        if self.returncode is None:
            return None
        return self.returncode if self.returncode >= 0 else 128 - self.returncode

    def __str__(self):
        return f"exit {self.status}, stdout {self.stdout[-600:]!r}, stderr {self.stderr[-1500:]!r}"


def start(argv, cwd=None, env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    """Starts a process in a session of its own, so that its whole group can be signalled."""
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=stdout, stderr=stderr, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    children.add(p)
    return p


def finish(p, timeout=RUN_TIMEOUT):
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(p, signal.SIGKILL)
        out, err = p.communicate()
        children.discard(p)
        return Run(None, (out or b"").decode(errors="replace"),
                   (err or b"").decode(errors="replace") + f"\n[still running after {timeout} s: killed]")
    children.discard(p)
    return Run(p.returncode, (out or b"").decode(errors="replace"), (err or b"").decode(errors="replace"))


def kill_group(p, sig):
    try:
        os.killpg(p.pid, sig)
        return True
    except ProcessLookupError:
        return False


def report(*args, cwd=None, env=None):
    return finish(start([REPORT, *args], cwd=cwd, env=env))


def shell(script, *args, cwd=None):
    return finish(start(["bash", "-c", script, *args], cwd=cwd))


def parallel(fn, items):
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(fn, items))


# --- looking at folders and reports ----------------------------------------------------------------


def png_problem(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return "not a PNG"
    at = 8
    while at + 12 <= len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind = data[at + 4:at + 8]
        at += 12 + length
        if kind == b"IEND":
            return None if at == len(data) else "bytes after its IEND chunk"
    return f"cut short before its IEND chunk ({len(data)} bytes)"


def file_problem(name, data):
    if name.endswith(".png"):
        return png_problem(data)
    if name.endswith(".pdf"):
        ok = data.startswith(b"%PDF-") and data.rstrip(b"\r\n").endswith(b"%%EOF")
        return None if ok else f"a PDF cut short ({len(data)} bytes)"
    if name.endswith(".root"):
        return None if data.startswith(b"root") and len(data) > 1000 else f"not a ROOT file ({len(data)} bytes)"
    if name.endswith(".csv"):
        ok = data.startswith(b"parity,pulse,channel,ratio,error,measured\n") and data.count(b"\n") == 481
        return None if ok else f"a CSV cut short ({len(data)} bytes)"
    if name.endswith(".html"):
        ok = data.startswith(b"<!DOCTYPE html>") and data.endswith(b"</html>\n")
        return None if ok else f"a page cut short ({len(data)} bytes)"
    if name.endswith(".json"):
        try:
            json.loads(data.decode("utf-8"))
            return None
        except ValueError as e:
            return f"{name} does not parse: {e}"
    lines = data.count(b"\n")
    if lines != 16 or not data.endswith(b"\n"):
        return f"a table of {lines} lines, not 16"
    return None


def read_report(path):
    """(what is wrong with the report in `path` or None, {name: bytes})."""
    try:
        names = set(os.listdir(path))
    except OSError as e:
        return f"{path}: {e.strerror}", {}
    if names != REPORT_NAMES:
        return (f"{path} holds {len(names)} entries; missing {sorted(REPORT_NAMES - names)[:4]}, "
                f"foreign {sorted(names - REPORT_NAMES)[:4]}"), {}
    files = {}
    for name in sorted(names):
        full = os.path.join(path, name)
        if not stat.S_ISREG(os.lstat(full).st_mode):
            return f"{full} is not a regular file", {}
        with open(full, "rb") as f:
            files[name] = f.read()
        problem = file_problem(name, files[name])
        if problem:
            return f"{full}: {problem}", {}
    return None, files


def which(path, refs, pngs=True):
    """The name of the reference whose report `path` holds exactly (both tables, and every PNG
    when `pngs`), else what is wrong with it."""
    problem, files = read_report(path)
    if problem:
        return problem
    keys = TABLES + (PNGS if pngs else ())
    for name, ref in refs.items():
        if all(files[k] == ref[k] for k in keys):
            return name
    tables = {t: [name for name, ref in refs.items() if files[t] == ref[t]] for t in TABLES}
    pngs_equal = {name: sum(files[k] == ref[k] for k in PNGS) for name, ref in refs.items()}
    return (f"{path} is a complete report of none of {sorted(refs)}: its tables equal those of {tables}, "
            f"its PNGs ({len(PNGS)}) those of {pngs_equal}")


def snapshot(path):
    """Every entry under `path` with its kind and content (a link's target), to compare before and after."""
    tree = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, path)
            if stat.S_ISLNK(st.st_mode):
                tree[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                tree[rel] = ("folder",)
            else:
                with open(full, "rb") as f:
                    tree[rel] = ("file", hashlib.sha256(f.read()).hexdigest())
    return tree


def tree_diff(before, after):
    changed = [k for k in before if k in after and before[k] != after[k]]
    return (f"removed {sorted(set(before) - set(after))[:5]}, added {sorted(set(after) - set(before))[:5]}, "
            f"changed {changed[:5]}")


def leftovers(parent, dir_name, expected):
    """Entries beside DIR that are neither DIR nor in `expected`: (staging folders, lock file?, others)."""
    extra = set(os.listdir(parent)) - set(expected) - {dir_name}
    stages = sorted(n for n in extra if n.startswith(STAGE.format(dir_name)))
    lock = LOCK.format(dir_name) in extra
    others = sorted(extra - set(stages) - {LOCK.format(dir_name)})
    return stages, lock, others


def put_report(ref_dir, dest):
    """An earlier report in `dest`: a copy of the reference report's folder, with the manifest of
    its files."""
    shutil.copytree(ref_dir, dest)
    check(os.path.isfile(os.path.join(dest, MANIFEST)), f"{dest}: the copy of a report has its manifest")


def make_tree(base, entries):
    """Makes files (text), folders (None), links (("link", target)), copies (("copy", path)),
    files named as a report's, copied one by one without the manifest (("report", ref folder, names left
    out)), earlier reports as a report wrote them (("earlier", ref folder)), copies of them made with
    cp -r (("cp -r", ref folder)) and the manifest of one listing a file more (("listing", ref folder,
    the file's name)) under `base`."""
    for rel, what in entries:
        full = os.path.join(base, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if what is None:
            os.makedirs(full, exist_ok=True)
        elif isinstance(what, str):
            with open(full, "w") as f:
                f.write(what)
        elif what[0] == "link":
            os.symlink(what[1], full)
        elif what[0] == "copy":
            if os.path.lexists(full):
                os.remove(full)
            shutil.copyfile(what[1], full)
        elif what[0] == "earlier":
            put_report(what[1], full)
        elif what[0] == "listing":  # the manifest of `ref folder`, listing the file `name` as well
            with open(os.path.join(what[1], MANIFEST)) as f:
                manifest = json.load(f)
            with open(os.path.join(base, os.path.dirname(rel), what[2]), "rb") as f:
                data = f.read()
            manifest["files"].append({"name": what[2], "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
            with open(full, "w") as f:
                json.dump(manifest, f)
        elif what[0] == "cp -r":
            subprocess.run(["cp", "-r", what[1], full], check=True)
        elif what[0] == "report":
            os.makedirs(full, exist_ok=True)
            for name in REPORT_FILES - set(what[2]):
                shutil.copyfile(os.path.join(what[1], name), os.path.join(full, name))


# --- mounts ----------------------------------------------------------------------------------------


def mount_points_under(path):
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == path or point.startswith(path + "/"):
                found.append(point)
    return found


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path],
                          capture_output=True, text=True)
    if done.returncode == 0:
        mounts.append(path)
        return None
    return (done.stderr.strip() or f"mount exited with {done.returncode}")


def remount_read_only(path):
    return subprocess.run(["mount", "-o", "remount,ro", path], capture_output=True, text=True).returncode == 0


def unmount_all(points):
    for point in sorted(points, key=len, reverse=True):
        if subprocess.run(["umount", point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", point], capture_output=True)


# ---------------------------------------------------------------------------------------------------

# SIGTERM and SIGHUP end the test through its finally too, which ends its reports and unmounts.
for sig in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(sig, lambda signum, frame: sys.exit(128 + signum))
unmount_all(mount_points_under(scratch))  # what an earlier run that was killed left mounted
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
seed = int(os.environ.get("XTALK_FAULTS_SEED", str(int(time.time()))))
rng = random.Random(seed)
print(f"faults: random seed {seed} (XTALK_FAULTS_SEED={seed} repeats the interrupt moments)")


def make_recordings():
    rec = os.path.join(scratch, "rec")
    os.makedirs(rec)
    paths = {}
    for name, seed_, trains in (("A", 11, 20), ("B", 12, 20), ("big", 13, 2000)):
        paths[name] = os.path.join(rec, f"{name}.txt")
        subprocess.run([MAKE_RECORDING, "--seed", str(seed_), "--trains", str(trains), "-o", paths[name]], check=True)
    return paths


def reference_reports(recs):
    """Each recording's report written alone, into a new folder: what the other runs must produce."""
    ref_dirs = {name: os.path.join(scratch, "ref", name) for name in recs}
    runs = parallel(lambda name: report(recs[name], "-o", ref_dirs[name]), list(recs))
    refs = {}
    for name, run in zip(recs, runs):
        problem, files = read_report(ref_dirs[name])
        check(run.status == 0 and problem is None, f"the report of {name} alone is complete ({run}; {problem})")
        refs[name] = files
    return ref_dirs, refs


def test_nothing_deleted(recs, ref_dirs, refs):
    """Files the run did not write stay, byte for byte: ones named like its old staging folder, a
    folder of recordings given as -o ., and folders holding anything besides report files."""
    A, B = recs["A"], recs["B"]
    user_stage = [("res.partial/notes.txt", "the user's notes\n"), ("res.partial/cross_talk_even.txt", "mine\n"),
                  ("res.partial/sub/data.txt", "1 2 3\n"), ("A.txt", ("copy", A))]
    recordings = [("recs/A.txt", ("copy", A)), ("recs/B.txt", ("copy", B)), ("recs/notes.txt", "run 42: noisy\n"),
                  ("recs/old/run41.txt", ("copy", A))]
    cases = (  # (what, entries, folder to run in, arguments, exit status, report folder of a success)
        ("the recording copied to run.partial, -o run", [("run.partial", ("copy", A))], ".",
         ["run.partial", "-o", "run"], 0, "run"),
        ("-o res beside a folder res.partial/ of the user's", user_stage, ".", ["A.txt", "-o", "res"], 0, "res"),
        ("-o . in a folder of recordings", recordings, "recs", ["A.txt", "-o", "."], 2, None),
        ("-o rep, rep holding a file of the user's", [("A.txt", ("copy", A)), ("rep/notes.txt", "mine\n")], ".",
         ["A.txt", "-o", "rep"], 2, None),
        ("-o rep, rep holding an earlier report and a file of the user's",
         [("A.txt", ("copy", A)), ("rep", ("report", ref_dirs["B"], ())), ("rep/notes.txt", "mine\n")], ".",
         ["A.txt", "-o", "rep"], 2, None),
        ("-o rep, rep holding a folder of the user's under a report file's name",
         [("A.txt", ("copy", A)), ("rep", ("report", ref_dirs["B"], ("cross_talk_even.txt",))),
          ("rep/cross_talk_even.txt/mine.txt", "mine\n")], ".", ["A.txt", "-o", "rep"], 2, None),
        ("-o rep, rep holding a link to a file of the user's under a report file's name",
         [("A.txt", ("copy", A)), ("mine.png", "the user's picture\n"),
          ("rep", ("report", ref_dirs["B"], ("overview.png",))), ("rep/overview.png", ("link", "../mine.png"))],
         ".", ["A.txt", "-o", "rep"], 2, None),
        # Files named as a report's are not a report: only its folder's manifest says what it wrote.
        ("the recording copied to o/cross_talk_odd.txt, -o o", [("o/cross_talk_odd.txt", ("copy", A))], ".",
         ["o/cross_talk_odd.txt", "-o", "o"], 2, None),
        ("a recording named o/summary.json, -o o", [("o/summary.json", ("copy", A))], ".",
         ["o/summary.json", "-o", "o"], 2, None),
        ("-o o, o holding the user's own report.pdf", [("A.txt", ("copy", A)), ("o/report.pdf", "%PDF-1.4 mine\n%%EOF\n")],
         ".", ["A.txt", "-o", "o"], 2, None),
        ("-o o, o holding every file of a report, copied by hand", [("A.txt", ("copy", A)), ("o", ("report", ref_dirs["B"], ()))],
         ".", ["A.txt", "-o", "o"], 2, None),
        ("-o o, o an earlier report whose table the user rewrote",
         [("A.txt", ("copy", A)), ("o", ("earlier", ref_dirs["B"])), ("o/cross_talk_even.txt", "mine\n")],
         ".", ["A.txt", "-o", "o"], 2, None),
        ("-o o, o a copy of an earlier report made with cp -r", [("A.txt", ("copy", A)), ("o", ("cp -r", ref_dirs["B"]))],
         ".", ["A.txt", "-o", "o"], 0, "o"),
        ("-o o, o an earlier report whose manifest lists a file of the user's",
         [("A.txt", ("copy", A)), ("o", ("earlier", ref_dirs["B"])), ("o/notes.txt", "mine\n"),
          ("o/" + MANIFEST, ("listing", ref_dirs["B"], "notes.txt"))], ".", ["A.txt", "-o", "o"], 2, None),
        ("-o o, o an earlier report holding the recording in a table's place",
         [("o", ("earlier", ref_dirs["B"])), ("o/cross_talk_odd.txt", ("copy", A))],
         ".", ["o/cross_talk_odd.txt", "-o", "o"], 2, None),
        ("-o o beside a file of the user's named as its lock", [("A.txt", ("copy", A)), (".o.xtalk-lock", "mine\n")],
         ".", ["A.txt", "-o", "o"], 2, None),
        ("the recording named as the lock of -o o", [(".o.xtalk-lock", ("copy", A))], ".",
         [".o.xtalk-lock", "-o", "o"], 2, None),
        ("-o o, o an earlier report, beside a marked staging folder holding the user's file",
         [("A.txt", ("copy", A)), ("o", ("earlier", ref_dirs["B"])),
          (".o.xtalk-stage-AbCdEf/.xtalk-stage", "a staging folder of an xtalk report\n"),
          (".o.xtalk-stage-AbCdEf/report/notes.txt", "mine\n")], ".", ["A.txt", "-o", "o"], 0, "o"),
    )
    bases = []
    for i, (what, entries, *_rest) in enumerate(cases):
        base = os.path.join(scratch, "keep", str(i))
        os.makedirs(base)
        make_tree(base, entries)
        bases.append((base, snapshot(base)))
    runs = parallel(lambda c: report(*c[0][3], cwd=os.path.join(c[1][0], c[0][2])), list(zip(cases, bases)))
    for (what, _entries, _cwd, _args, want, result), (base, before), run in zip(cases, bases, runs):
        after = snapshot(base)
        if want == 0:
            check(run.status == 0, f"{what}: exit 0 ({run})")
            got = which(os.path.join(base, result), {"A": refs["A"]}, pngs=False)
            check(got == "A", f"{what}: the report of the recording is in {result}/ ({got})")
            def others(tree):
                return {k: v for k, v in tree.items() if k != result and not k.startswith(result + "/")}
            check(others(after) == others(before),
                  f"{what}: everything else is as it was ({tree_diff(others(before), others(after))})")
        else:
            check(run.status == want and run.stderr.strip(), f"{what}: refused with exit {want} and a reason ({run})")
            check(after == before, f"{what}: nothing is removed, changed or added ({tree_diff(before, after)})")


def test_two_reports_at_once(recs, ref_dirs, refs):
    """A second report into a DIR that one is being written into stops at once and touches nothing.
    The first one is held still (SIGSTOP) while it owns the lock, so the second one certainly meets
    it: no timing decides the outcome."""
    base = os.path.join(scratch, "lock")
    os.makedirs(base)
    target = os.path.join(base, "rep")
    lock = os.path.join(base, LOCK.format("rep"))
    first = start([REPORT, recs["big"], "-o", target])
    holds = False
    while first.poll() is None and not holds:
        try:
            ino = os.stat(lock).st_ino
            with open("/proc/locks") as f:
                holds = any(line.split()[1] == "FLOCK" and line.split()[4] == str(first.pid) and
                            line.split()[5].split(":")[-1] == str(ino) for line in f if "->" not in line)
        except (FileNotFoundError, IndexError):
            pass
        time.sleep(0.005)
    if not check(holds, "the first report takes the lock beside DIR (it ended without: "
                        f"{first.poll()})"):
        finish(first)
        return
    kill_group(first, signal.SIGSTOP)
    try:
        refused = [finish(start([REPORT, recs["B"], "-o", target]), timeout=120) for _ in range(3)]
        lock_now = os.stat(lock).st_ino if os.path.exists(lock) else None
        beside = sorted(os.listdir(base))
    finally:
        kill_group(first, signal.SIGCONT)
    for i, second in enumerate(refused):
        check(second.status == 3 and "another xtalk report is being written" in second.stderr,
              f"report {i + 2} into the same DIR fails at once with exit 3 and says why ({second})")
        check("png" not in second.stderr.lower(), f"report {i + 2} makes no plot ({second})")
    check(lock_now == ino, f"the refused reports leave the first one's lock file as it is (inode {ino}, now {lock_now})")
    check(len(beside) == 2 and lock.endswith(beside[0]) and beside[1].startswith(STAGE.format("rep")),
          f"beside DIR only the first one's lock and staging folder: {beside}")
    run = finish(first)
    check(run.status == 0, f"the first report finishes after the second one was refused ({run})")
    got = which(target, {"big": refs["big"], "B": refs["B"]})
    check(got == "big", f"DIR holds the first report's files exactly ({got})")
    stages, lock_left, others = leftovers(base, "rep", ())
    check(not stages and not lock_left and not others,
          f"nothing is left beside DIR: stages {stages}, lock file {lock_left}, others {others}")


def test_many_at_once_and_in_turn(recs, ref_dirs, refs):
    """Eight reports into one DIR at once: each either succeeds with DIR then its whole report, or
    is refused at once (exit 3, nothing done); DIR ends as one whole report and nothing is left
    beside it. Then three in turn: each succeeds."""
    base = os.path.join(scratch, "many")
    os.makedirs(base)
    target = os.path.join(base, "rep")
    put_report(ref_dirs["A"], target)
    names = ["A", "B"] * 4
    runs = parallel(lambda name: report(recs[name], "-o", target), names)
    ok = [name for name, run in zip(names, runs) if run.status == 0]
    wrong = [str(run) for run in runs if run.status != 0 and not (
        run.status == 3 and "another xtalk report is being written" in run.stderr and "png" not in run.stderr.lower())]
    check(ok and not wrong, f"of 8 reports at once, {len(ok)} succeed and the others are refused at once ({wrong[:2]})")
    got = which(target, refs)
    check(got in ("A", "B"), f"DIR holds one whole report after 8 at once ({got})")
    stages, lock_left, others = leftovers(base, "rep", ())
    check(not stages and not lock_left and not others,
          f"nothing is left beside DIR after 8 at once: stages {stages}, lock file {lock_left}, others {others}")
    for name in ("B", "A", "B"):
        run = report(recs[name], "-o", target)
        got = which(target, refs)
        check(run.status == 0 and got == name, f"a report of {name} in turn succeeds ({run}; DIR {got})")


def test_reader_never_sees_a_mix(recs, ref_dirs, refs):
    """A reader that opens DIR and reads through that descriptor, while reports of A and B take turns
    in replacing it, sees one whole report each time. A folder that is no longer DIR when the reader
    is done is an old report being removed: files may have gone from it, but the two tables it gave
    must still be of one recording. A folder that is still DIR must have been DIR throughout (a
    report never moves a folder back), so it must be whole."""
    table_of = {(refs[ref][t], t): ref for ref in ("A", "B") for t in TABLES}  # (bytes, name): recording

    def watch(target, stop, seen):
        while not stop.is_set():
            try:
                fd = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
            except OSError as e:
                seen["problems"].append(f"DIR could not be opened: {e.strerror}")
                time.sleep(0.01)
                continue
            try:
                names = set(os.listdir(fd))
                kinds = []
                for t in TABLES:
                    try:
                        tfd = os.open(t, os.O_RDONLY, dir_fd=fd)
                    except FileNotFoundError:
                        kinds.append(None)
                        continue
                    with os.fdopen(tfd, "rb") as f:
                        kinds.append(table_of.get((f.read(), t), "neither"))
                opened = os.fstat(fd)
                try:
                    now = os.stat(target)
                    current = (opened.st_dev, opened.st_ino) == (now.st_dev, now.st_ino)
                except FileNotFoundError:
                    seen["problems"].append("DIR was missing for a moment")
                    current = False
            finally:
                os.close(fd)
            present = [k for k in kinds if k is not None]
            if "neither" in present or len(set(present)) > 1:
                seen["problems"].append(f"the tables are of {kinds} ({'DIR' if current else 'an old report'})")
            elif current and (names != REPORT_NAMES or None in kinds):
                seen["problems"].append(f"DIR held {len(names)} files, tables {kinds}")
            elif current:
                seen[kinds[0]] += 1
            else:
                seen["replaced"] += 1

    def one_folder(i):
        base = os.path.join(scratch, "readers", str(i))
        os.makedirs(base)
        target = os.path.join(base, "rep")
        runs = [report(recs["A"], "-o", target)]
        stop, seen = threading.Event(), {"A": 0, "B": 0, "replaced": 0, "problems": []}
        reader = threading.Thread(target=watch, args=(target, stop, seen))
        reader.start()
        try:
            for name in ("B", "A", "B", "A"):
                runs.append(report(recs[name], "-o", target))
        finally:
            stop.set()
            reader.join()
        return runs, seen, which(target, refs)

    for i, (runs, seen, final) in enumerate(parallel(one_folder, range(3))):
        check(all(r.status == 0 for r in runs), f"reader {i}: every report succeeds ({[str(r) for r in runs if r.status]})")
        check(not seen["problems"], f"reader {i}: never a mixed or partial report in DIR "
                                    f"({len(seen['problems'])} times, e.g. {seen['problems'][:3]})")
        check(seen["A"] > 0 and seen["B"] > 0, f"reader {i}: saw both reports in DIR (A {seen['A']} times, "
                                               f"B {seen['B']}, an old one {seen['replaced']})")
        check(final == "A", f"reader {i}: DIR holds the last report, of A ({final})")


KILL_MOMENTS = (  # (how the moment is drawn, signal, weight)
    ("after the start", signal.SIGINT, 3), ("after the lock appears", signal.SIGINT, 3),
    ("after DIR was replaced", signal.SIGINT, 2),
    ("after the start", signal.SIGKILL, 3), ("after the lock appears", signal.SIGKILL, 3),
    ("after DIR was replaced", signal.SIGKILL, 2),
    ("after the lock appears", signal.SIGTERM, 1), ("after DIR was replaced", signal.SIGTERM, 1),
)
INTERRUPTED_RUNS = 54
USER_FILES = [("rep.partial", "the user's notes, not a report\n"), ("notes/run42.txt", "pulser at 3 V\n"),
              (".rep.xtalk-stage-mine/report/cross_talk_even.txt", "a folder of the user's with a stage's name\n")]


def test_interrupts(recs, ref_dirs, refs):
    """Reports of B into a DIR holding A's report, each ended by SIGINT, SIGTERM or SIGKILL of its
    whole process group at a random moment: after its start, after its lock appears, or just after
    DIR was replaced. DIR is then wholly A's or wholly B's report, the status says which, and nothing
    of the user's beside DIR is touched. After kill -9 the next run into DIR succeeds and clears what
    the killed one left."""
    counter = iter(range(10 ** 6))
    lock_name, stage_prefix = LOCK.format("rep"), STAGE.format("rep")
    user_names = {rel.split("/")[0] for rel, _ in USER_FILES}

    def users_part(base):
        """What of `base` is the user's: all but DIR, its lock file and real staging folders."""
        return {k: v for k, v in snapshot(base).items()
                if k.split("/")[0] in user_names or
                not (k.split("/")[0] in ("rep", lock_name) or k.startswith(stage_prefix))}

    def prepare(**how):
        base = os.path.join(scratch, "kill", str(next(counter)))
        os.makedirs(base)
        put_report(ref_dirs["A"], os.path.join(base, "rep"))
        make_tree(base, USER_FILES)
        return dict(how, base=base, dir=os.path.join(base, "rep"), user=users_part(base),
                    ino=os.stat(os.path.join(base, "rep")).st_ino, sig=how.get("sig"))

    def after_run(r, key):
        """DIR and what is beside it, right after the run."""
        r[key] = {"which": which(r["dir"], refs), "left": leftovers(r["base"], "rep", user_names),
                  "user": users_part(r["base"])}

    def run_batch(runs):
        """Starts every run, sends each its signal at its moment, waits for all."""
        logs = os.path.join(scratch, "kill", "logs")
        os.makedirs(logs, exist_ok=True)
        for r in runs:
            name = os.path.join(logs, os.path.basename(r["base"]))
            r["files"] = open(name + ".out", "w+b"), open(name + ".err", "w+b")
            r.update(fire_at=None, sent=False, t_lock=None, t_replaced=None, t_end=None, t0=time.monotonic())
            r["p"] = start([REPORT, recs["B"], "-o", r["dir"]], stdout=r["files"][0], stderr=r["files"][1])
        while any(r["t_end"] is None for r in runs):
            for r in runs:
                if r["t_end"] is not None:
                    continue
                now = time.monotonic()
                if r["p"].poll() is not None:
                    r["t_end"] = now - r["t0"]
                    continue
                if r["t_lock"] is None and os.path.exists(os.path.join(r["base"], lock_name)):
                    r["t_lock"] = now - r["t0"]
                if r["t_replaced"] is None:
                    try:
                        if os.stat(r["dir"]).st_ino != r["ino"]:
                            r["t_replaced"] = now - r["t0"]
                    except FileNotFoundError:
                        pass
                if r["sig"] and r["fire_at"] is None:
                    since = {"after the start": 0.0, "after the lock appears": r["t_lock"],
                             "after DIR was replaced": r["t_replaced"]}[r["mode"]]
                    if since is not None:
                        r["fire_at"] = r["t0"] + since + r["delay"]
                if r["fire_at"] is not None and not r["sent"] and now >= r["fire_at"]:
                    r["sent"] = r["p"].poll() is None and kill_group(r["p"], r["sig"])
            time.sleep(0.001)
        for r in runs:
            r["p"].wait()
            children.discard(r["p"])
            text = []
            for f in r["files"]:
                f.seek(0)
                text.append(f.read().decode(errors="replace"))
                f.close()
            r["run"] = Run(r["p"].returncode, *text)
            after_run(r, "after")

    problems = {}

    def bad(key, r, text):
        sig = signal.Signals(r["sig"]).name if r["sig"] else "no signal"
        moment = f"{r['mode']} +{r['delay'] * 1000:.0f} ms" if r["sig"] else ""
        problems.setdefault(key, []).append(f"{sig} {moment} ({r['base']}): {text}")

    def evaluate(r):
        run, sig, state = r["run"], r["sig"], r["after"]
        got, (stages, lock_left, others) = state["which"], state["left"]
        signalled = r["sent"]
        if got not in ("A", "B"):
            bad("whole", r, got)
        if run.status == 0 and got != "B":
            bad("zero", r, f"exit 0 with DIR {got}")
        if run.status not in ((0, 128 + sig) if signalled else (0,)):
            bad("status", r, str(run))
        if state["user"] != r["user"]:
            bad("user", r, tree_diff(r["user"], state["user"]))
        if others:
            bad("others", r, str(others))
        if signalled and sig == signal.SIGKILL:
            return
        if run.status == 128 + (sig or 0) and got != "A":
            bad("as_it_was", r, f"exit {run.status} but DIR holds {got}")
        if stages:
            bad("stage", r, f"exit {run.status}, {stages}")
        if lock_left:
            bad("lock", r, f"exit {run.status}")

    # Uninterrupted runs, as many at once as later, first: they must succeed too, and they give the
    # lengths of the phases that the random moments are drawn from.
    calibration = [prepare(mode="", delay=0) for _ in range(WORKERS)]
    run_batch(calibration)
    for r in calibration:
        evaluate(r)
    timed = [r for r in calibration if r["t_lock"] is not None and r["t_replaced"] is not None]
    if not check(timed, "the lock file and the replacement of DIR are seen in uninterrupted runs"):
        return
    whole = statistics.median(r["t_end"] for r in timed)
    locked = statistics.median(r["t_end"] - r["t_lock"] for r in timed)
    replaced = statistics.median(r["t_end"] - r["t_replaced"] for r in timed)
    spans = {"after the start": whole * 1.05, "after the lock appears": locked * 1.05,
             "after DIR was replaced": max(replaced * 1.5, 0.005)}
    print(f"faults: uninterrupted runs take {whole:.2f} s, {locked:.2f} s of it from the lock on, "
          f"{replaced * 1000:.0f} ms after DIR is replaced")

    moments = [(mode, sig) for mode, sig, weight in KILL_MOMENTS for _ in range(weight)]
    results = []
    while sum(r["sent"] for r in results) < INTERRUPTED_RUNS and len(results) < 4 * INTERRUPTED_RUNS:
        batch = []
        for _ in range(WORKERS):
            if not moments:
                moments = [(mode, sig) for mode, sig, weight in KILL_MOMENTS for _ in range(weight)]
            mode, sig = moments.pop(rng.randrange(len(moments)))
            batch.append(prepare(mode=mode, sig=sig, delay=rng.uniform(0, spans[mode])))
        run_batch(batch)
        results += batch
    # The next run into each DIR that a kill -9 hit.
    killed = [r for r in results if r["sent"] and r["sig"] == signal.SIGKILL]
    for r, run in zip(killed, parallel(lambda r: report(recs["B"], "-o", r["dir"]), killed)):
        after_run(r, "next")
        stages, lock_left, others = r["next"]["left"]
        if run.status != 0 or r["next"]["which"] != "B":
            bad("next", r, f"{run}, DIR {r['next']['which']}")
        if stages or lock_left or others:
            bad("next_left", r, f"stages {stages}, lock file {lock_left}, others {others}")
        if r["next"]["user"] != r["user"]:
            bad("user", r, "after the next run: " + tree_diff(r["user"], r["next"]["user"]))
    for r in results:
        evaluate(r)

    sent = [r for r in results if r["sent"]]
    by_kind = {}
    for r in sent:
        key = f"{signal.Signals(r['sig']).name} {r['mode']}"
        by_kind[key] = by_kind.get(key, 0) + 1
    print(f"faults: {len(sent)} of {len(results)} runs were signalled while running: {by_kind}")
    check(len(sent) >= 50, f"at least 50 runs are interrupted while running (got {len(sent)} of {len(results)})")
    said = {
        "whole": "DIR holds a whole report, A's or B's, after every run",
        "zero": "exit 0 only when DIR holds B's report",
        "status": "a run exits with 0, or with 128 + its signal when it was signalled (130, 143, 137)",
        "as_it_was": "a run that exits with 130 or 143 (interrupted) leaves DIR as it was, A's report",
        "stage": "no staging folder is left after SIGINT or SIGTERM",
        "lock": "no lock file is left beside DIR after a run that was not killed with -9",
        "others": "nothing else appears beside DIR",
        "user": "the user's files beside DIR are untouched",
        "next": "after kill -9 the next run into DIR succeeds with B's report",
        "next_left": "after kill -9 the next run into DIR leaves no staging folder or lock file",
    }
    total = len(results) + len(calibration)
    for key, what in said.items():
        found = problems.get(key, [])
        check(not found, f"{what}: wrong in {len(found)} of {total} runs, e.g. " + "; ".join(found[:3]))


def test_full_disk(recs, ref_dirs, refs):
    """Small file systems: B's report replaces A's only when all of it fits beside A's; otherwise
    exit 3, and DIR is still A's report, or absent if that did not fit either."""
    probe = os.path.join(scratch, "disk", "probe")
    why = mount_tmpfs(probe, "64k")
    if why:
        print(f"faults: full-disk cases skipped: {why}")
        return False
    blocks = sum((len(data) + 4095) // 4096 * 4096 for data in refs["A"].values())
    sizes = sorted({max(4096, int(blocks * f) // 4096 * 4096)
                    for f in (0.1, 0.5, 0.9, 0.98, 1.0, 1.02, 1.1, 1.5, 1.9, 1.96, 2.0, 2.04, 2.1, 2.4)})

    def on_disk(size):
        point = os.path.join(scratch, "disk", str(size))
        why = mount_tmpfs(point, size)
        if why:
            return why, None, None, None, None
        target = os.path.join(point, "rep")
        first = report(recs["A"], "-o", target)
        first_which = which(target, refs) if os.path.exists(target) else None
        second = report(recs["B"], "-o", target)
        return None, first, first_which, second, which(target, refs) if os.path.exists(target) else None

    outcomes = set()
    for size, (why, first, first_which, second, second_which) in zip(sizes, parallel(on_disk, sizes)):
        what = f"a disk of {size // 1024} KiB"
        if not check(why is None, f"{what}: mounted ({why})"):
            continue
        ok_first = (first.status == 0 and first_which == "A") or (first.status == 3 and first_which is None)
        check(ok_first, f"{what}, A into a new DIR: exit 0 and A's report, or exit 3 and no DIR "
                        f"({first}; DIR {first_which})")
        if second.status == 0:
            check(second_which == "B", f"{what}: exit 0 only with B's whole report in DIR ({second_which})")
        else:
            check(second.status == 3 and second.stderr.strip(), f"{what}: B fails with exit 3 and a reason ({second})")
            check(second_which == first_which, f"{what}: DIR is as it was after the failure "
                                                f"({first_which} before, {second_which} after)")
        outcomes.add((first.status, second.status))
        point = os.path.join(scratch, "disk", str(size))
        stages, lock_left, others = leftovers(point, "rep", ())
        check(not stages and not lock_left and not others,
              f"{what}: nothing is left beside DIR: stages {stages}, lock file {lock_left}, others {others}")
    check({(0, 3), (0, 0), (3, 3)} <= outcomes,
          f"the disk sizes meet all three outcomes: nothing fits, A alone fits, both fit (got {sorted(outcomes)})")
    return True


SHIM = r"""
/* read(2) and its kin fail with EIO from the byte EIO_SHIM_OFFSET of the file EIO_SHIM_PATH on,
   from the EIO_SHIM_PASS-th pass over it on (a pass starts with a read at offset 0; 1 by default).
   Other files and descriptors read as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static const char *target;
static long long fail_at = -1;
static int pass_wanted = 1, passes;
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
static ssize_t (*real_readv)(int, const struct iovec *, int);

__attribute__((constructor)) static void init(void)
{
   target = getenv("EIO_SHIM_PATH");
   const char *at = getenv("EIO_SHIM_OFFSET"), *pass = getenv("EIO_SHIM_PASS");
   if (at)
      fail_at = atoll(at);
   if (pass)
      pass_wanted = atoi(pass);
   real_read = dlsym(RTLD_NEXT, "read");
   real_pread = dlsym(RTLD_NEXT, "pread64");
   real_readv = dlsym(RTLD_NEXT, "readv");
}

static int is_target(int fd)
{
   char link[64], name[PATH_MAX];
   if (!target || fail_at < 0)
      return 0;
   snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   ssize_t n = readlink(link, name, sizeof name - 1);
   if (n < 0)
      return 0;
   name[n] = 0;
   return strcmp(name, target) == 0;
}

/* How many of `count` bytes at `off` may be read; -1 when none (the read fails). */
static long long allowed(int fd, long long off, size_t count)
{
   if (count == 0 || !is_target(fd))
      return (long long)count;
   if (off == 0)
      ++passes;
   if (passes < pass_wanted)
      return (long long)count;
   if (off >= fail_at)
      return -1;
   return off + (long long)count > fail_at ? fail_at - off : (long long)count;
}

ssize_t read(int fd, void *buf, size_t count)
{
   long long n = allowed(fd, lseek(fd, 0, SEEK_CUR), count);
   if (n < 0) {
      errno = EIO;
      return -1;
   }
   return real_read(fd, buf, (size_t)n);
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
   (void)buflen;
   return read(fd, buf, count);
}

ssize_t pread64(int fd, void *buf, size_t count, off_t off)
{
   long long n = allowed(fd, off, count);
   if (n < 0) {
      errno = EIO;
      return -1;
   }
   return real_pread(fd, buf, (size_t)n, off);
}

ssize_t pread(int fd, void *buf, size_t count, off_t off)
{
   return pread64(fd, buf, count, off);
}

ssize_t readv(int fd, const struct iovec *iov, int iovcnt)
{
   size_t total = 0;
   for (int i = 0; i < iovcnt; ++i)
      total += iov[i].iov_len;
   long long n = allowed(fd, lseek(fd, 0, SEEK_CUR), total);
   if (n < 0 || (size_t)n < total) { /* a vector read that reaches the bad byte fails whole */
      errno = EIO;
      return -1;
   }
   return real_readv(fd, iov, iovcnt);
}
"""


def test_read_error(recs, ref_dirs, refs):
    """The recording fails to read from some byte on (EIO through an LD_PRELOAD shim): exit 4,
    an Error naming the read error, and DIR's earlier report untouched."""
    base = os.path.join(scratch, "eio")
    os.makedirs(base)
    with open(os.path.join(base, "eio.c"), "w") as f:
        f.write(SHIM)
    shim = os.path.join(base, "eio.so")
    built = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(base, "eio.c"), "-ldl"],
                           capture_output=True, text=True)
    if not check(built.returncode == 0, f"the read-error shim compiles: {built.stderr}"):
        return
    recording = os.path.realpath(recs["B"])
    size = os.path.getsize(recording)
    # The report reads the recording once: every case fails its one pass.
    cases = [(1, 0), (1, 4096), (1, 131072), (1, 300001), (1, size - 1), (1, size)]

    def env_for(pass_, offset):
        return dict(os.environ, LD_PRELOAD=shim, EIO_SHIM_PATH=recording, EIO_SHIM_OFFSET=str(offset),
                    EIO_SHIM_PASS=str(pass_))

    def one(case):
        i, (pass_, offset) = case
        # The shim itself, first: cat reading the file as many times as the pass must stop at that byte.
        cat = subprocess.run(["cat"] + [recording] * pass_, env=env_for(pass_, offset), capture_output=True)
        target = os.path.join(base, str(i), "rep")
        put_report(ref_dirs["A"], target)
        before = snapshot(os.path.dirname(target))
        run = report(recording, "-o", target, env=env_for(pass_, offset))
        return cat, run, before, snapshot(os.path.dirname(target))

    for (pass_, offset), (cat, run, before, after) in zip(cases, parallel(one, list(enumerate(cases)))):
        what = f"EIO from byte {offset} on, in pass {pass_}"
        shim_works = check(cat.returncode != 0 and b"Input/output error" in cat.stderr and
                           len(cat.stdout) == (pass_ - 1) * size + offset,
                           f"{what}: the shim makes cat fail at that byte (exit {cat.returncode}, "
                           f"{len(cat.stdout)} bytes, {cat.stderr[-200:]!r})")
        if not shim_works:
            continue
        check(run.status == 4, f"{what}: exit 4 ({run})")
        check("Error" in run.stderr and "Input/output error" in run.stderr,
              f"{what}: an Error names the read error ({run.stderr[-800:]!r})")
        check(after == before, f"{what}: DIR's earlier report and its folder are as they were ({tree_diff(before, after)})")


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def test_interrupts_while_starting(recs, ref_dirs, refs):
    """SIGINT, SIGTERM or SIGHUP sent to the report's own process alone (not its group), while it
    waits for setup or for the check of the library's build, which that signal does not reach:
    the report ends with 128 + N, DIR is as it was and nothing is left beside it. The step is held
    (SIGSTOP) while the signal is sent, so that the signal certainly comes while it runs."""
    cases = [(sig, step) for step in ("scripts/setup.sh", "scripts/library.sh")
             for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]

    def one(i_case):
        i, (sig, step) = i_case
        base = os.path.join(scratch, "starting", str(i))
        os.makedirs(base)
        target = os.path.join(base, "rep")
        put_report(ref_dirs["A"], target)
        before = snapshot(base)
        for _attempt in range(20):
            # Setup and the library's check run only when the stamp of their last check does not hold.
            try:
                os.remove(READY_STAMP)
            except FileNotFoundError:
                pass
            p = start([REPORT, recs["B"], "-o", target])
            held = None
            while p.poll() is None and held is None:
                for c in children_of(p.pid):
                    if step in cmdline(c):
                        os.kill(c, signal.SIGSTOP)
                        held = c
                        break
            if held is None:  # it went past the step unseen: again, from A's report
                finish(p)
                shutil.rmtree(target)
                put_report(ref_dirs["A"], target)
                continue
            os.kill(p.pid, sig)
            os.kill(held, signal.SIGCONT)
            return finish(p), before, snapshot(base)
        return None, before, snapshot(base)

    for (sig, step), (run, before, after) in zip(cases, parallel(one, list(enumerate(cases)))):
        what = f"{signal.Signals(sig).name} to the report alone while {os.path.basename(step)} runs"
        if not check(run is not None, f"{what}: the step was caught running"):
            continue
        check(run.status == 128 + sig, f"{what}: exit {128 + sig} ({run})")
        check(after == before, f"{what}: DIR is as it was, nothing beside it ({tree_diff(before, after)})")


WRITE_SHIM = r"""
/* Writes to the file WRITE_SHIM_NAME inside a report's staging folder fail from its byte
   WRITE_SHIM_AT on, as WRITE_SHIM_MODE says: "full" (every write there fails with ENOSPC, the
   one that reaches it is cut short: a disk that is full), "once" (the first write that reaches it
   fails with ENOSPC, later ones succeed: space freed meanwhile), "short" (the first write that
   reaches it is cut short at it, without an error; later ones succeed), "lose" (the first write
   that reaches it is reported written and is not: a failing disk). The first fault appends the
   name to the file WRITE_SHIM_LOG. Other files write as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static const char *name, *mode;
static long long at = -1;
static int fired;
static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec *, int);
static size_t (*real_fwrite)(const void *, size_t, size_t, FILE *);

__attribute__((constructor)) static void init(void)
{
   name = getenv("WRITE_SHIM_NAME");
   mode = getenv("WRITE_SHIM_MODE");
   const char *a = getenv("WRITE_SHIM_AT");
   if (a)
      at = atoll(a);
   real_write = dlsym(RTLD_NEXT, "write");
   real_pwrite = dlsym(RTLD_NEXT, "pwrite64");
   real_writev = dlsym(RTLD_NEXT, "writev");
   real_fwrite = dlsym(RTLD_NEXT, "fwrite");
}

static int is_target(int fd)
{
   char link[64], path[PATH_MAX];
   if (!name || !mode || at < 0 || fd < 0)
      return 0;
   snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   ssize_t n = readlink(link, path, sizeof path - 1);
   if (n < 0)
      return 0;
   path[n] = 0;
   const char *base = strrchr(path, '/');
   return strstr(path, ".xtalk-stage-") && base && strcmp(base + 1, name) == 0;
}

/* How many of `count` bytes at `off` go through: count, fewer (cut short), or -1 (ENOSPC). */
static long long allowed(int fd, long long off, size_t count)
{
   if (count == 0 || !is_target(fd) || off + (long long)count <= at)
      return (long long)count;
   if (!fired) { /* the fault comes: say so, for the test to know that it did */
      const char *log = getenv("WRITE_SHIM_LOG");
      FILE *f = log ? fopen(log, "a") : NULL;
      if (f) {
         real_fwrite(name, 1, strlen(name), f);
         real_fwrite("\n", 1, 1, f);
         fclose(f);
      }
   }
   if (strcmp(mode, "full") == 0) {
      fired = 1;
      return off >= at ? -1 : at - off;
   }
   if (fired)
      return (long long)count;
   fired = 1;
   if (strcmp(mode, "once") == 0)
      return -1;
   if (strcmp(mode, "lose") == 0)
      return -2;
   return off >= at ? (long long)count / 2 : at - off; /* short */
}

ssize_t write(int fd, const void *buf, size_t count)
{
   long long n = allowed(fd, lseek(fd, 0, SEEK_CUR), count);
   if (n == -2)
      return (ssize_t)count; /* reported written, not written */
   if (n < 0) {
      errno = ENOSPC;
      return -1;
   }
   return real_write(fd, buf, (size_t)n);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t off)
{
   long long n = allowed(fd, off, count);
   if (n == -2)
      return (ssize_t)count;
   if (n < 0) {
      errno = ENOSPC;
      return -1;
   }
   return real_pwrite(fd, buf, (size_t)n, off);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t off)
{
   return pwrite64(fd, buf, count, off);
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
   size_t total = 0;
   for (int i = 0; i < iovcnt; ++i)
      total += iov[i].iov_len;
   long long n = allowed(fd, lseek(fd, 0, SEEK_CUR), total);
   if (n == -2)
      return (ssize_t)total;
   if (n < 0 || (size_t)n < total) { /* a vector write that reaches the bad byte writes nothing */
      errno = ENOSPC;
      return -1;
   }
   return real_writev(fd, iov, iovcnt);
}

size_t fwrite(const void *buf, size_t size, size_t items, FILE *stream)
{
   if (size == 0 || items == 0)
      return real_fwrite(buf, size, items, stream);
   long long n = allowed(fileno(stream), ftello(stream), size * items);
   if (n == -2)
      return items;
   if (n < 0) {
      errno = ENOSPC;
      return 0;
   }
   return real_fwrite(buf, 1, (size_t)n, stream) / size;
}
"""


def test_failing_writes(recs, ref_dirs, refs):
    """Writes into one file of the staging folder fail at some byte (an LD_PRELOAD shim): a disk
    that is full from there on, one write refused for want of space, one write cut short, one
    write reported done and lost. Each report either fails with exit 3 and leaves DIR as A's
    report, or, where the writer made up for it, exits 0 with B's whole report: every PDF reads
    without complaint (pdfinfo) and xtalk.root in ROOT. Nothing is left beside DIR."""
    base = os.path.join(scratch, "writes")
    os.makedirs(base)
    with open(os.path.join(base, "wshim.c"), "w") as f:
        f.write(WRITE_SHIM)
    shim = os.path.join(base, "wshim.so")
    built = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(base, "wshim.c"), "-ldl"],
                           capture_output=True, text=True)
    if not check(built.returncode == 0, f"the write shim compiles: {built.stderr}"):
        return
    names = ("xtalk.root", "report.pdf", "amp_all.pdf", "headline.png", "amp_ch05.png", "summary.json",
             "cross_talk_odd.txt", "cross_talk.csv")
    cases = [(name, mode, at) for name in names for mode in ("full", "once", "short", "lose")
             for at in sorted({0, len(refs["B"][name]) // 2, len(refs["B"][name]) * 97 // 100})]

    def one(i_case):
        i, (name, mode, at) = i_case
        target = os.path.join(base, str(i), "rep")
        put_report(ref_dirs["A"], target)
        before = snapshot(os.path.dirname(target))
        log = os.path.join(base, f"{i}.log")
        env = dict(os.environ, LD_PRELOAD=shim, WRITE_SHIM_NAME=name, WRITE_SHIM_MODE=mode, WRITE_SHIM_AT=str(at),
                   WRITE_SHIM_LOG=log)
        run = report(recs["B"], "-o", target, env=env)
        fired = os.path.exists(log)
        unchanged = snapshot(os.path.dirname(target)) == before
        return run, fired, unchanged, which(target, refs), leftovers(os.path.dirname(target), "rep", ())

    root_files = []
    outcomes = {}
    for (name, mode, at), (run, fired, unchanged, got, left) in zip(cases, parallel(one, list(enumerate(cases)))):
        what = f"{name}, {mode} from byte {at}"
        if not check(fired, f"{what}: the fault came ({run})"):
            continue
        outcomes[run.status] = outcomes.get(run.status, 0) + 1
        if run.status == 0:
            target = os.path.join(scratch, "writes", str(cases.index((name, mode, at))), "rep")
            check(got == "B", f"{what}: exit 0 only with B's whole report in DIR ({got})")
            for pdf in ("report.pdf", "amp_all.pdf"):
                info = subprocess.run(["pdfinfo", os.path.join(target, pdf)], capture_output=True, text=True)
                check(info.returncode == 0 and not info.stderr, f"{what}: exit 0, and {pdf} reads ({info.stderr[-300:]})")
            root_files.append(os.path.join(target, "xtalk.root"))
        else:
            check(run.status == 3 and "no report written" in run.stderr, f"{what}: exit 3 and the reason ({run})")
            check(unchanged, f"{what}: DIR is A's report as it was")
        check(left == ([], False, []), f"{what}: nothing is left beside DIR ({left})")
    print(f"faults: failing writes end with {outcomes} (exit status: runs)")
    check(outcomes.get(3, 0) >= len(cases) // 2, f"most failing writes fail the report ({outcomes})")
    if root_files:
        root_exe = os.path.join(open(os.path.join(top, "build", "root-bindir")).read().strip(), "root.exe")
        code = ("for (auto p : {%s}) { auto f = TFile::Open(p); "
                "printf(\"%%s %%s\\n\", p, f && !f->IsZombie() && !f->TestBit(TFile::kRecovered) && "
                "f->Get(\"trains\") ? \"ok\" : \"damaged\"); delete f; }") % ", ".join(f'"{p}"' for p in root_files)
        done = subprocess.run([root_exe, "-l", "-b", "-q", "-e", code], capture_output=True, text=True)
        damaged = [line for line in done.stdout.splitlines() if line.endswith(" damaged")]
        check(done.stdout.count(" ok\n") == len(root_files) and not damaged,
              f"every xtalk.root of a report that exited 0 opens in ROOT, unrecovered ({damaged[:3]}, {done.stderr[-300:]})")


def test_paths_and_mounts(recs, ref_dirs, refs, can_mount):
    """Paths that a shell or ROOT would expand are names; a mount point is refused; a link to a
    folder on another file system is followed; a read-only file system gives its reason."""
    base = os.path.join(scratch, "paths")
    os.makedirs(base)
    names = ("rep$HOME", "out_$(touch X)", "~rep", "a b;'c'")
    xs = [os.path.join(d, "X") for d in (base, top, scratch, os.path.expanduser("~"))]
    x_before = {x: os.path.exists(x) for x in xs}
    for name, run in zip(names, parallel(lambda n: report(recs["A"], "-o", n, cwd=base), names)):
        check(run.status == 0, f"-o {name!r}: exit 0 ({run})")
        got = which(os.path.join(base, name), refs)
        check(got == "A", f"-o {name!r}: the report is in the folder of exactly that name ({got})")
    check(set(os.listdir(base)) == set(names),
          f"only those folders are made: {sorted(set(os.listdir(base)) ^ set(names))}")
    check(all(os.path.exists(x) == x_before[x] for x in xs), "no file X is created by $(touch X)")

    if not can_mount:
        print("faults: mount-point, other-file-system and read-only cases skipped: cannot mount tmpfs")
        return
    # A DIR that is a mount point: empty, and holding an earlier report.
    cases = (("an empty mount point", False), ("a mount point holding an earlier report", True))
    points = []
    for i, (what, fill) in enumerate(cases):
        point = os.path.join(scratch, "mnt", str(i), "point")
        why = mount_tmpfs(point, "4m")
        if check(why is None, f"{what}: mounted ({why})"):
            if fill:
                for name in REPORT_NAMES:
                    shutil.copyfile(os.path.join(ref_dirs["A"], name), os.path.join(point, name))
            points.append((what, point, snapshot(os.path.dirname(point))))
    for (what, point, before), run in zip(points, parallel(lambda p: report(recs["B"], "-o", p[1]), points)):
        check(run.status == 2 and "mount point" in run.stderr, f"-o {what}: exit 2, the reason names the mount point ({run})")
        after = snapshot(os.path.dirname(point))
        check(after == before, f"-o {what}: it and the folder around it are as they were ({tree_diff(before, after)})")

    # A link to a folder on another file system: the report goes into the link's target.
    other = os.path.join(scratch, "other")
    why = mount_tmpfs(other, "4m")
    if check(why is None, f"the other file system is mounted ({why})"):
        links = os.path.join(scratch, "links")
        os.makedirs(links)
        cases = (("empty", False), ("earlier", True))
        for name, earlier in cases:
            if earlier:
                put_report(ref_dirs["A"], os.path.join(other, name))
            else:
                os.makedirs(os.path.join(other, name))
            os.symlink(os.path.join("..", "other", name), os.path.join(links, name))
        runs = parallel(lambda c: report(recs["B"], "-o", os.path.join(links, c[0])), cases)
        for (name, earlier), run in zip(cases, runs):
            what = f"-o a link to {'an earlier report' if earlier else 'an empty folder'} on another file system"
            check(run.status == 0, f"{what}: exit 0 ({run})")
            got = which(os.path.join(other, name), refs)
            check(got == "B", f"{what}: the report is in the link's target ({got})")
            check(os.path.islink(os.path.join(links, name)) and
                  os.readlink(os.path.join(links, name)) == os.path.join("..", "other", name),
                  f"{what}: the link stays a link to the same place")
        check(set(os.listdir(links)) == {c[0] for c in cases} and set(os.listdir(other)) <= {c[0] for c in cases},
              f"nothing else is made beside the links or their targets: {sorted(os.listdir(links))}, "
              f"{sorted(os.listdir(other))}")

    # A read-only file system: the report cannot be written, and the reason is the system's.
    ro = os.path.join(scratch, "ro")
    why = mount_tmpfs(ro, "4m")
    if check(why is None, f"the read-only file system is mounted ({why})"):
        put_report(ref_dirs["A"], os.path.join(ro, "rep"))
        if check(remount_read_only(ro), "the file system is remounted read-only"):
            before = snapshot(ro)
            targets = (("an earlier report", "rep"), ("a new folder", "new"), ("a new folder in a new folder", "new/deeper"))
            runs = parallel(lambda t: report(recs["B"], "-o", os.path.join(ro, t[1])), targets)
            for (what, name), run in zip(targets, runs):
                check(run.status == 3 and "Read-only file system" in run.stderr,
                      f"-o {what} on a read-only file system: exit 3 with the system's reason ({run})")
            after = snapshot(ro)
            check(after == before, f"the read-only file system is as it was ({tree_diff(before, after)})")


def test_closed_stdout(recs, ref_dirs, refs):
    """The summary's reader going away (or no standard output at all) changes neither the exit
    status nor the report."""
    base = os.path.join(scratch, "stdout")
    os.makedirs(base)
    cases = (("| true", '"$0" "$1" -o "$2" | true; exit "${PIPESTATUS[0]}"'),
             ("| head -1", '"$0" "$1" -o "$2" | head -1 >/dev/null; exit "${PIPESTATUS[0]}"'),
             (">&- (no standard output)", '"$0" "$1" -o "$2" >&-'))
    runs = parallel(lambda c: shell(c[1][1], REPORT, recs["A"], os.path.join(base, str(c[0]))),
                    list(enumerate(cases)))
    for i, ((what, _), run) in enumerate(zip(cases, runs)):
        check(run.status == 0, f"xtalk-report ... {what}: exit 0 ({run})")
        got = which(os.path.join(base, str(i)), refs)
        check(got == "A", f"xtalk-report ... {what}: the report is complete ({got})")
    entries = sorted(os.listdir(base))
    check(entries == [str(i) for i in range(len(cases))], f"nothing but the reports is left: {entries}")


def test_command_line(recs, ref_dirs, refs):
    base = os.path.join(scratch, "cli")
    os.makedirs(base)
    A = recs["A"]
    shutil.copyfile(A, os.path.join(base, "-h"))
    a_hash = snapshot(os.path.dirname(A))
    cases = (  # (what, arguments, exit status, the report's folder or None, text wanted in stdout, in stderr)
        ("-h", ["-h"], 0, None, "usage:", None),
        ("--help", ["--help"], 0, None, "usage:", None),
        ("--help after a recording", [A, "--help"], 0, None, "usage:", None),
        ("-- ends the options: a recording named -h", ["-o", "dash", "--", "-h"], 0, "dash", None, None),
        ("-o given twice", [A, "-o", "twice1", "-o", "twice2"], 2, None, None, "twice"),
        ("the recording itself as -o", [A, "-o", A], 2, None, None, A),
        ("an existing file as -o", [A, "-o", "-h"], 2, None, None, "-h"),
        ("-o DIR/", [A, "-o", "slash/"], 0, "slash", "written to " + os.path.join(base, "slash") + "/\n", None),
        ("-o DIR//", [A, "-o", "slashes//"], 0, "slashes", "written to " + os.path.join(base, "slashes") + "/\n", None),
    )
    before = snapshot(base)
    runs = parallel(lambda c: report(*c[1], cwd=base), cases)
    made = set()
    for (what, _args, want, folder, out, err), run in zip(cases, runs):
        check(run.status == want, f"{what}: exit {want} ({run})")
        if out:
            check(out in run.stdout, f"{what}: stdout has {out!r} ({run.stdout[-600:]!r})")
        if err:
            check(err in run.stderr, f"{what}: the reason names {err!r} ({run.stderr[-600:]!r})")
        if want != 0:
            check(run.stderr.strip(), f"{what}: a reason is given")
        if folder:
            made.add(folder)
            got = which(os.path.join(base, folder), refs, pngs=folder != "dash")
            check(got == "A", f"{what}: the report is in {folder}/ ({got})")
        if want == 0 and not folder:
            check(run.stderr == "", f"{what}: nothing on stderr ({run.stderr[-300:]!r})")
    written = [r.stdout.count("written to") for r in runs if r.status == 0 and "usage:" not in r.stdout]
    check(written and all(n == 1 for n in written), f"each report says once where it was written ({written})")
    after = {k: v for k, v in snapshot(base).items() if k.split("/")[0] not in made}
    check(after == before, f"only the reports' folders are made ({tree_diff(before, after)})")
    check(snapshot(os.path.dirname(A)) == a_hash, "the recording given as -o is as it was")


try:
    recs = make_recordings()
    ref_dirs, refs = reference_reports(recs)
    for t in TABLES:
        check(refs["A"][t] != refs["B"][t], f"the recordings A and B give different {t}")
    test_nothing_deleted(recs, ref_dirs, refs)
    test_two_reports_at_once(recs, ref_dirs, refs)
    test_many_at_once_and_in_turn(recs, ref_dirs, refs)
    test_interrupts_while_starting(recs, ref_dirs, refs)
    test_failing_writes(recs, ref_dirs, refs)
    test_reader_never_sees_a_mix(recs, ref_dirs, refs)
    test_interrupts(recs, ref_dirs, refs)
    can_mount = test_full_disk(recs, ref_dirs, refs)
    test_read_error(recs, ref_dirs, refs)
    test_paths_and_mounts(recs, ref_dirs, refs, can_mount)
    test_closed_stdout(recs, ref_dirs, refs)
    test_command_line(recs, ref_dirs, refs)
finally:
    for p in list(children):
        kill_group(p, signal.SIGCONT)
        kill_group(p, signal.SIGKILL)
        p.wait()
    unmount_all(mounts)
    left = mount_points_under(scratch)
    if left:
        print("FAILED: still mounted:", left)
        failures.append("mounts left")

checks.finish("faults")
