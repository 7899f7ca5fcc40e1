"""Building and loading the library from the outside: many processes asking for
it at once on a clean tree, after a source changed, from ROOT's prompt in batch
and from Python, and from read-only or shared installs (another user, a
read-only mount, bin/xtalk-report reached through symbolic links).

    python3 tests/build/build_test.py SCRATCH_DIR     (from the repository's top folder, as root)

Root is needed to run as another user (nobody) and to make read-only bind
mounts. Everything happens in a copy of the checkout's tracked files, whose
.venv reaches the project's own ROOT without installing it; this checkout's own
build/ is never used. The copy is under SCRATCH_DIR when the user nobody can
reach that folder. When not (a checkout in a folder of mode 700, as a clone
into `mktemp -d` is), the copy and nobody's folders go into a folder made for
the test under /tmp, and the project's ROOT (its venv's site-packages and, if
need be, the Python the venv was made from) is bind-mounted read-only into it;
both are removed at the end. When nobody cannot be used at all, the cases as
nobody are skipped, and the test says so.
"""
import glob
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

top = os.path.realpath(os.getcwd())
scratch = os.path.abspath(sys.argv[1])
skipped = []  # why the cases as the user nobody are not run (the first reason is printed)


def skip_nobody(reason):
    if not skipped:
        print("build: cases as another user skipped:", reason)
    skipped.append(reason)
    return False


def finish_build():
    finish("build", *(["(the cases as another user were skipped, see above)"] if skipped else []))


def mounts_under(folder):
    """Mount points below FOLDER, deepest first (/proc/self/mounts writes a space as \\040)."""
    points = []
    with open("/proc/self/mounts") as f:
        for line in f:
            point = line.split()[1].replace("\\040", " ").replace("\\011", "\t").replace("\\134", "\\")
            if point.startswith(folder + "/"):
                points.append(point)
    return sorted(points, key=len, reverse=True)


def make_writable(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in [""] + filenames:
            path = os.path.join(dirpath, name) if name else dirpath
            if not os.path.islink(path):
                os.chmod(path, os.lstat(path).st_mode | stat.S_IWUSR)


def remove_folder(folder):
    """Removes FOLDER after unmounting what is mounted below it; never while a mount is left,
    which could be the project's own files. Returns whether FOLDER is gone."""
    for point in mounts_under(os.path.realpath(folder)):
        subprocess.run(["umount", point])
    left = mounts_under(os.path.realpath(folder))
    if not check(not left, f"the test's mounts under {folder} are unmounted, left: {left}"):
        return False
    if os.path.isdir(folder):
        make_writable(folder)
    shutil.rmtree(folder, ignore_errors=True)
    return not os.path.lexists(folder)


# A test stopped with SIGTERM (a time limit, say) still unmounts and removes what it made.
signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))

if os.geteuid() != 0:
    check(False, "this test runs as root: it runs the report as the user nobody and makes a read-only bind mount")
    finish_build()

# A run that was interrupted may have left its mounts and read-only copies behind, here and in
# the folder it made under /tmp (named in this file).
made_folder_record = os.path.join(scratch, "made_folder")
if os.path.isfile(made_folder_record):
    with open(made_folder_record) as f:
        old = f.read().strip()
    if os.path.dirname(old) == "/tmp" and os.path.basename(old).startswith("xtalk-build-test."):
        remove_folder(old)
for point in mounts_under(scratch):
    subprocess.run(["umount", point])
if os.path.isdir(scratch):
    make_writable(scratch)
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
os.chmod(scratch, 0o755)  # the user nobody has to reach the copy and its own folders in here, if it can

# Every process of this test gets a home of its own: nothing goes into the real ~/.cache.
home = os.path.join(scratch, "home")
os.makedirs(home)
env_root = {k: v for k, v in os.environ.items() if not k.startswith("XTALK_")}
env_root.update(HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"))


def find_nobody():
    """The user nobody and the command that runs a program as nobody, with its environment kept."""
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        return None, skip_nobody("there is no user nobody")
    if shutil.which("setpriv"):
        prefix = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]
    elif shutil.which("runuser"):
        prefix = ["runuser", "--preserve-environment", "-u", user.pw_name, "--"]
    else:
        return None, skip_nobody("neither setpriv nor runuser is installed")
    probe = subprocess.run(prefix + ["sh", "-c", '[ "$(id -u)" = "$1" ]', "sh", str(user.pw_uid)],
                           env=env_root, cwd="/", capture_output=True, text=True)
    if probe.returncode != 0:
        return None, skip_nobody(f"{prefix[0]} cannot run a program as nobody: {probe.stderr.strip()}")
    return user, prefix


nobody, as_nobody = find_nobody()

ACLIC_COMPILES = "creating shared library"  # what ACLiC says when it compiles inside a process
REFERENCE_RECORDING = "data/example.txt"
TABLES = ("even", "odd")


def nobody_home(name):
    path = os.path.join(reachable, name)
    os.makedirs(path)
    os.chown(path, nobody.pw_uid, nobody.pw_gid)
    return path


def run_at_once(jobs, name):
    """Starts every job of JOBS (dicts: args, cwd, env, optional user) before waiting for any;
    returns each one's exit status and output (stdout and stderr together)."""
    logs = os.path.join(scratch, "logs", name)
    os.makedirs(logs)
    started = []
    for i, job in enumerate(jobs):
        log = open(os.path.join(logs, f"{i}.log"), "w+")
        args = (as_nobody if job.get("user") == "nobody" else []) + job["args"]
        started.append((subprocess.Popen(args, cwd=job["cwd"], env=job["env"], stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL), log))
    results = []
    for process, log in started:
        try:
            rc = process.wait(timeout=900)  # only against a hang: nothing here takes minutes
        except subprocess.TimeoutExpired:
            process.kill()
            rc = process.wait()
            log.write("\n(killed: still running after 900 s)\n")
        log.seek(0)
        results.append((rc, log.read()))
        log.close()
    return results


def tail(text, lines=25):
    return "\n".join(text.rstrip().splitlines()[-lines:])


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        return f"<{e.strerror}>".encode()


def report_job(checkout, out, user=None, env=None, cwd=None, args=None):
    return {"args": args or [os.path.join(checkout, "bin", "xtalk-report"), REFERENCE_RECORDING, "-o", out],
            "cwd": cwd or checkout, "env": env or env_root, "user": user, "tables": {
                t: os.path.join(out, f"cross_talk_{t}.txt") for t in TABLES}}


def root_job(checkout, out_stem, user=None, env=None):
    """A batch job as the README shows it, started in the checkout's top folder (so rootlogon.C runs)."""
    bindir = read(os.path.join(checkout, "build", "root-bindir")).decode().strip()
    tables = {t: f"{out_stem}.{t}.txt" for t in TABLES}
    return {"args": [os.path.join(bindir, "root.exe"), "-l", "-b", "-q", "-e", ".L ana/xtalk.C+",
                     "-e", f'analyse_tree("{REFERENCE_RECORDING}")',
                     "-e", f'print_cross_talk((char *)"{tables["even"]}", 0)',
                     "-e", f'print_cross_talk((char *)"{tables["odd"]}", 1)'],
            "cwd": checkout, "env": env or env_root, "user": user, "tables": tables}


def python_job(checkout, out_stem):
    tables = {t: f"{out_stem}.{t}.txt" for t in TABLES}
    code = ('import sys; sys.path.insert(0, "python"); import xtalk; xtalk.load(); '
            f'xtalk.analyse_tree("{REFERENCE_RECORDING}"); '
            'xtalk.print_cross_talk(sys.argv[1], False); xtalk.print_cross_talk(sys.argv[2], True)')
    return {"args": [os.path.join(checkout, ".venv", "bin", "python"), "-c", code, tables["even"], tables["odd"]],
            "cwd": checkout, "env": env_root, "tables": tables}


def check_jobs(jobs, results, what, reference):
    """Every job exited 0 and wrote both tables as REFERENCE has them; none compiled the library itself."""
    for i, (job, (rc, log)) in enumerate(zip(jobs, results)):
        who = f"{what}, process {i} ({os.path.basename(job['args'][0])})"
        if not check(rc == 0, f"{who}: exit 0, got {rc}:\n{tail(log)}"):
            continue
        for t in TABLES:
            check(read(job["tables"][t]) == reference[t],
                  f"{who}: its cross_talk_{t} table is byte for byte the one a report made alone writes")
        check(ACLIC_COMPILES not in log,
              f"{who}: loads the library built once under the lock instead of compiling it itself:\n{tail(log)}")


def built_folders(build):
    """The library folders under BUILD whose build finished."""
    return {d for d in glob.glob(os.path.join(build, "lib", "*")) if os.path.exists(os.path.join(d, "complete"))}


def check_one_build(build, before, what):
    new = built_folders(build) - before
    check(len(new) == 1 and all(os.path.exists(os.path.join(d, "xtalk_C.so")) for d in new),
          f"{what}: exactly one library folder is built, with xtalk_C.so in it; new ones: {sorted(new)}")
    return built_folders(build)


def check_sources_clean(checkout, own, what):
    """ana/ and macros/ hold only their own files: ACLiC's products go to the build folder."""
    for folder in ("ana", "macros"):
        extra = sorted(set(os.listdir(os.path.join(checkout, folder))) - own[folder])
        check(not extra, f"{what}: nothing is written into {folder}/, found {extra}")


def check_no_cache(what):
    """A checkout that its user can write keeps the build products in its build/."""
    cache = os.path.join(env_root["XDG_CACHE_HOME"], "xtalk")
    check(not os.path.exists(cache), f"{what}: the writable checkout's build products are in its build/, "
                                     f"but some went into the user's cache: {glob.glob(cache + '/*/*')}")


def listing(folder):
    """Every entry below FOLDER with its type, mode, size, mtime and link target, the folders' own included."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in [""] + dirnames + filenames:
            path = os.path.join(dirpath, name) if name else dirpath
            if name == "" and dirpath != folder:
                continue  # each folder was listed as an entry of its parent
            st = os.lstat(path)
            entries[os.path.relpath(path, folder)] = (
                stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_size, st.st_mtime_ns,
                os.readlink(path) if stat.S_ISLNK(st.st_mode) else None)
    return entries


def listing_changes(before, after):
    changes = [f"new {p}" for p in sorted(after.keys() - before.keys())]
    changes += [f"gone {p}" for p in sorted(before.keys() - after.keys())]
    changes += [f"changed {p}" for p in sorted(before.keys() & after.keys()) if before[p] != after[p]]
    return changes


def nobody_can_run(*args):
    """Whether the user nobody can start ARGS from a shell script, as setup.sh does."""
    return subprocess.run(as_nobody + ["sh", "-c", '"$@" >/dev/null 2>&1', "sh", *args],
                          env=env_root, cwd="/").returncode == 0


def nobody_reaches(folder):
    return nobody_can_run("test", "-x", folder)


def mount_read_only(source, target):
    """Binds the folder SOURCE read-only at TARGET (made here); returns why it failed, or None.
    A bind that cannot be made read-only is undone at once."""
    os.makedirs(target)
    bind = subprocess.run(["mount", "--bind", source, target], capture_output=True, text=True)
    if bind.returncode != 0:
        return f"mount --bind {source} {target}: {bind.stderr.strip()}"
    remount = subprocess.run(["mount", "-o", "remount,bind,ro", target], capture_output=True, text=True)
    if remount.returncode == 0 and not os.access(target, os.W_OK):
        return None
    subprocess.run(["umount", target])
    return f"mount -o remount,bind,ro {target}: {remount.stderr.strip() or 'still writable'}"


def nobody_python(version, own):
    """A Python VERSION (python3.11, say) that the user nobody can run, or None: the system's, else
    the one the venv OWN was made from, bind-mounted read-only where nobody can reach it if need be."""
    for base in (f"/usr/bin/{version}", f"/usr/local/bin/{version}"):
        if os.access(base, os.X_OK) and nobody_can_run(base, "-c", ""):
            return base
    made_from = subprocess.run([os.path.join(own, "bin", "python"), "-c",
                                "import sys; print(sys.base_prefix); print(sys._base_executable)"],
                               capture_output=True, text=True).stdout.splitlines()
    if len(made_from) != 2:
        return None
    prefix, executable = (os.path.realpath(p) for p in made_from)
    if nobody_can_run(executable, "-c", ""):
        return executable
    if not executable.startswith(prefix + "/") or nobody_reaches(prefix):
        return None
    mounted = os.path.join(reachable, "project_python", version)
    if mount_read_only(prefix, mounted):
        return None
    base = os.path.join(mounted, os.path.relpath(executable, prefix))
    return base if nobody_can_run(base, "-c", "") else None  # fails if it names its libraries by path


def give_venv(copy):
    """The copy's .venv, with the project's ROOT; returns whether the user nobody can use it.
    The project's own venv, when nobody can run its interpreter. A venv made from an interpreter
    in its owner's home (pyenv under /root, say) or kept in a folder others cannot enter (a
    checkout in a folder of mode 700) cannot be used by another user, which has nothing to do with
    xtalk: then the copy gets a venv of a Python of the same version that nobody can run, whose
    site-packages is the project venv's, so the same ROOT. Where nobody cannot reach that
    site-packages, its folder (lib/python3.X, as ROOT expects to find it) is bind-mounted
    read-only into the folder that holds the copy, which nobody can reach."""
    own = os.path.join(top, ".venv")
    if not nobody or nobody_can_run(os.path.join(own, "bin", "python"), "-c", ""):
        os.symlink(os.path.realpath(own), os.path.join(copy, ".venv"))
        return bool(nobody)
    sites = glob.glob(os.path.join(own, "lib", "python3*", "site-packages"))
    reason = None if sites else f"{own} has no lib/python3.X/site-packages"
    if sites:
        version = os.path.basename(os.path.dirname(sites[0]))
        packages = os.path.realpath(sites[0])
        if not nobody_reaches(packages):
            mounted = os.path.join(reachable, "project_root", version)
            reason = mount_read_only(os.path.dirname(packages), mounted)
            packages = os.path.join(mounted, os.path.basename(packages))
    if not reason:
        base = nobody_python(version, own)
        reason = None if base else f"the user nobody can run no {version} (the one {own} was made from included)"
    if reason:
        os.symlink(os.path.realpath(own), os.path.join(copy, ".venv"))  # for the cases as root
        return skip_nobody(reason)
    venv = os.path.join(copy, ".venv")
    subprocess.run([base, "-m", "venv", "--without-pip", venv], check=True)
    shutil.rmtree(os.path.join(venv, "lib", version, "site-packages"))
    os.symlink(packages, os.path.join(venv, "lib", version, "site-packages"))
    python = os.path.join(venv, "bin", "python")
    return check(nobody_can_run(python, "-c", "import importlib.util, sys; "
                                              "sys.exit(importlib.util.find_spec('ROOT') is None)"),
                 f"the user nobody finds ROOT with {python}, a venv of {base} whose site-packages is "
                 f"{packages}, the one of {own}")


# The folder that holds the copy and the homes of the cases as nobody: the scratch folder, or
# one made for the test under /tmp when nobody cannot reach the scratch folder.
reachable = scratch
if nobody and not nobody_reaches(scratch):
    reachable = tempfile.mkdtemp(prefix="xtalk-build-test.", dir="/tmp")
    os.chmod(reachable, 0o755)
    with open(made_folder_record, "w") as f:
        f.write(reachable + "\n")
    if not nobody_reaches(reachable):
        skip_nobody(f"the user nobody can reach neither {scratch} nor {reachable}")

copy = os.path.join(reachable, "checkout")
copy_build = os.path.join(copy, "build")
modes = {}
mount_point = os.path.join(scratch, "readonly_mount")
mounted = False
try:
    # The checkout's tracked files as they are in its work tree (uncommitted changes included),
    # with their times, so the copy is what a clone of this state would be.
    tracked = subprocess.run(["git", "ls-files", "-z"], capture_output=True, check=True).stdout.decode().split("\0")
    for path in filter(None, tracked):
        if not os.path.lexists(path):
            continue  # deleted in the work tree
        os.makedirs(os.path.join(copy, os.path.dirname(path)), exist_ok=True)
        if os.path.islink(path):
            os.symlink(os.readlink(path), os.path.join(copy, path))
        else:
            shutil.copy2(path, os.path.join(copy, path))
    own_files = {folder: set(os.listdir(os.path.join(copy, folder))) for folder in ("ana", "macros")}
    with_nobody = give_venv(copy)

    # First use on a clean tree: 16 reports at once set up, build once and all succeed.
    jobs = [report_job(copy, os.path.join(scratch, "first_use", f"out_{i}")) for i in range(16)]
    results = run_at_once(jobs, "first_use")
    alone = report_job(copy, os.path.join(scratch, "alone"))
    (rc, log), = run_at_once([alone], "alone")
    check(rc == 0, f"a report made alone after them succeeds (exit {rc}):\n{tail(log)}")
    reference = {t: read(alone["tables"][t]) for t in TABLES}
    check(all(r.startswith(b"Peak #") and r.count(b"\n") == 16 for r in reference.values()),
          f"the report made alone writes two tables of a header and 15 rows:\n{reference}")
    check_jobs(jobs, results, "16 reports at once on a clean tree", reference)
    for t in TABLES:
        distinct = {read(job["tables"][t]) for job in jobs}
        check(len(distinct) == 1, f"the 16 reports' cross_talk_{t} tables are identical ({len(distinct)} versions)")
    folders = check_one_build(copy_build, set(), "16 reports at once on a clean tree")
    check_sources_clean(copy, own_files, "16 reports at once on a clean tree")
    check_no_cache("16 reports at once on a clean tree")

    # A pull gives a source a new time: the next reports, 8 at once, build it again once.
    os.utime(os.path.join(copy, "ana", "xtalk.C"))
    jobs = [report_job(copy, os.path.join(scratch, "after_touch", f"out_{i}")) for i in range(8)]
    check_jobs(jobs, run_at_once(jobs, "after_touch"), "8 reports at once after touching ana/xtalk.C", reference)
    folders = check_one_build(copy_build, folders, "8 reports at once after touching ana/xtalk.C")
    check_sources_clean(copy, own_files, "8 reports at once after touching ana/xtalk.C")
    check_no_cache("8 reports at once after touching ana/xtalk.C")

    # bin/xtalk-report through symbolic links in a folder on PATH, run by its bare name from
    # elsewhere, with the recording and the output named relative to that folder.
    elsewhere = os.path.join(scratch, "elsewhere")
    os.makedirs(elsewhere)
    script = os.path.join(copy, "bin", "xtalk-report")
    # (between real paths: the copy may be in another folder than this one, and the kernel
    # resolves .. in the real folders)
    recording = os.path.relpath(os.path.realpath(os.path.join(copy, REFERENCE_RECORDING)),
                                os.path.realpath(elsewhere))
    jobs = []
    for kind in ("relative", "absolute", "chain"):
        folder = os.path.join(scratch, "path", kind)
        os.makedirs(folder)
        link = os.path.join(folder, "xtalk-report")
        target = {"relative": os.path.relpath(script, folder), "absolute": script,
                  "chain": os.path.join(scratch, "path", "absolute", "xtalk-report")}[kind]
        os.symlink(target, link)
        env = dict(env_root, PATH=folder + os.pathsep + env_root.get("PATH", ""))
        job = report_job(copy, os.path.join(elsewhere, f"out_{kind}"), env=env, cwd=elsewhere,
                         args=["xtalk-report", recording, "-o", f"out_{kind}"])
        jobs.append(job)
    check_jobs(jobs, run_at_once(jobs, "on_path"),
               "xtalk-report by its bare name through a relative, an absolute and a chained symbolic link", reference)

    # An edited header (xtalk.C includes it through another): ROOT batch jobs started in the top
    # folder, whose rootlogon.C builds the library, and Python's xtalk.load(), all at once.
    with open(os.path.join(copy, "ana", "trains", "pulse_train.h"), "a") as f:
        f.write("// an edit, so that the library is built again\n")
    jobs = [root_job(copy, os.path.join(scratch, "prompt", f"root_{i}")) for i in range(8)]
    jobs += [python_job(copy, os.path.join(scratch, "prompt", f"python_{i}")) for i in range(4)]
    os.makedirs(os.path.join(scratch, "prompt"))
    what = "8 ROOT batch jobs and 4 Python processes at once after editing ana/trains/pulse_train.h"
    check_jobs(jobs, run_at_once(jobs, "prompt"), what, reference)
    check_one_build(copy_build, folders, what)
    check_sources_clean(copy, own_files, what)
    check_no_cache(what)

    # Read-only and shared installs of the set-up copy: its files lose their write permission
    # and are also mounted read-only; other users, and root through the mount, build into their
    # own cache and write nothing into the checkout. All four clients at once.
    for dirpath, dirnames, filenames in os.walk(copy):
        for path in [dirpath] + [os.path.join(dirpath, n) for n in filenames]:
            if not os.path.islink(path):
                modes[path] = os.lstat(path).st_mode
                os.chmod(path, stat.S_IMODE(modes[path]) & ~0o222)
    os.makedirs(mount_point)
    bind = subprocess.run(["mount", "--bind", copy, mount_point], capture_output=True, text=True)
    mounted = bind.returncode == 0
    remount = subprocess.run(["mount", "-o", "remount,bind,ro", mount_point], capture_output=True, text=True)
    read_only = check(mounted and remount.returncode == 0 and not os.access(mount_point, os.W_OK),
                      f"the copy is mounted read-only at {mount_point}: {bind.stderr}{remount.stderr}")
    recording = os.path.join(copy, REFERENCE_RECORDING)
    if with_nobody:
        check(nobody_can_run("test", "-r", recording),
              f"the user nobody can reach and read the copy ({recording}): every folder above it must let others in")

    shared = []  # (job, the cache its products go to, a cache it must leave alone)
    for user, checkout, client, xdg in (("nobody", copy, "report", True), ("nobody", copy, "root", False),
                                        ("root", mount_point, "report", True), ("root", mount_point, "root", False)):
        if (user == "nobody" and not with_nobody) or (checkout == mount_point and not read_only):
            continue  # skipped, or failed above
        name = f"{user}_{client}_{'mount' if checkout == mount_point else 'copy'}"
        if user == "nobody":
            user_home = nobody_home(name)
        else:
            user_home = os.path.join(scratch, name)
            os.makedirs(user_home)
        env = {k: v for k, v in env_root.items() if k != "XDG_CACHE_HOME"}
        env.update(HOME=user_home, TMPDIR=user_home)
        used, unused = os.path.join(user_home, ".cache"), os.path.join(user_home, "xdg-cache")
        if xdg:
            used, unused = unused, used
            env["XDG_CACHE_HOME"] = used
        out = os.path.join(user_home, "out")
        job = (report_job(checkout, out, user=user if user == "nobody" else None, env=env) if client == "report" else
               root_job(checkout, out, user=user if user == "nobody" else None, env=env))
        job["what"] = (f"{'a report' if client == 'report' else 'a ROOT batch job'} as {user} from "
                       f"{'a read-only mount' if checkout == mount_point else 'a copy without write permission'}"
                       f"{' with XDG_CACHE_HOME' if xdg else ' without XDG_CACHE_HOME'}")
        shared.append((job, used, unused))
    before = listing(copy)
    results = run_at_once([job for job, _, _ in shared], "shared")
    changes = listing_changes(before, listing(copy))
    check(not changes, f"read-only installs: nothing in the checkout is written or touched, found {changes[:20]}")
    for (job, used, unused), result in zip(shared, results):
        check_jobs([job], [result], job["what"], reference)
        products = glob.glob(os.path.join(used, "xtalk", "*", "lib", "*", "complete"))
        check(len(products) == 1 and os.path.exists(os.path.join(os.path.dirname(products[0]), "xtalk_C.so")),
              f"{job['what']}: the library is built under {used}/xtalk/, found {products}")
        check(not os.path.exists(os.path.join(unused, "xtalk")), f"{job['what']}: nothing is put under {unused}")
finally:
    if mounted:
        subprocess.run(["umount", mount_point])
    for path, mode in modes.items():
        os.chmod(path, stat.S_IMODE(mode))
    if reachable != scratch and remove_folder(reachable):
        os.remove(made_folder_record)
finish_build()
