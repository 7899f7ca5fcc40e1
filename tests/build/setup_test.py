"""scripts/setup.sh on a machine with Debian's package tools and on one without them: what
running needs and what developing needs are found by their commands, libraries and files, and
what is missing is named as the packages to install, with apt-get where dpkg and apt-get are
there and with dnf where they are not.

    python3 tests/build/setup_test.py SCRATCH_DIR     (from the repository's top folder)

Everything happens in a copy of the checkout's files (not the ignored ones), so this checkout's
build/ (its setup stamp) is never used. The ROOT this checkout's setup chose (build/root-bindir) is put on
PATH. Each case runs setup with a PATH of its own: a folder of symbolic links to every command of
the real PATH except those the case hides (dpkg, dpkg-query and apt-get for a machine without
them, a compiler or a test tool for something missing). Where a case keeps apt-get, it gets a
stand-in that records how it was called and installs nothing, so that nothing on this machine
changes. The cases that let setup install (as root, with --install) are skipped when the test
does not run as root, and those with dpkg on a machine without it.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

top = os.path.realpath(os.getcwd())
scratch = os.path.abspath(sys.argv[1])
as_root = os.geteuid() == 0


def tail(text, lines=25):
    return "\n".join(text.rstrip().splitlines()[-lines:])


DEBIAN_TOOLS = {"dpkg", "dpkg-query", "apt-get"}
COMPILER = {"c++", "g++"}
CLANG = {"clang++-14", "clang++"}
# Words that belong to Debian's tools only: a machine without them must not be told about them.
DEBIAN_WORDING = re.compile(r"\b(apt-get|apt|dpkg(-query)?)\b", re.IGNORECASE)
INSTALL_LINE = re.compile(r"^\s*(?:sudo )?(apt-get|dnf) install (.+)$", re.MULTILINE)
OPTIONAL_LINE = re.compile(r"^setup: optional, missing: .*\((?:sudo )?(apt-get|dnf) install ([^)]*)\); "
                           r"(.*) will be skipped$", re.MULTILINE)

# Every case in the order it runs: the stamp each one leaves is the start of the next.
#   hide      commands left out of PATH
#   args      setup's options
#   ok        whether setup succeeds
#   tool, packages     the install command named for what is missing, and its packages (exactly)
#   optional  the optional packages named, and the tests said to be skipped; None: no such line
#   apt       the calls to the stand-in apt-get, as (verb, packages); None: no apt-get on PATH
#   quiet     nothing is printed: the stamp says it is all in place
#   parts     the parts the stamp records after a run that did the work (one that fails or is
#             quiet leaves the stamp as it was)
#   root      the case lets setup install: only as root
CASES = [
    dict(name="no dpkg, no C++ compiler", hide=DEBIAN_TOOLS | COMPILER, args=[], ok=False,
         tool="dnf", packages=["gcc-c++"]),
    dict(name="no dpkg, no C++ compiler, --install", hide=DEBIAN_TOOLS | COMPILER, args=["--install"],
         ok=False, tool="dnf", packages=["gcc-c++"]),
    dict(name="dpkg, no C++ compiler", hide=COMPILER, args=[], ok=False, tool="apt-get",
         packages=["g++"], apt=[]),
    dict(name="dpkg, no C++ compiler, --install as root", hide=COMPILER, args=["--install"], ok=False,
         tool="apt-get", packages=["g++"], apt=[("update", []), ("install", ["g++"])], root=True),
    dict(name="no dpkg, everything there", hide=DEBIAN_TOOLS, args=[], ok=True, parts="run"),
    dict(name="no dpkg, everything there, again", hide=DEBIAN_TOOLS, args=[], ok=True, quiet=True),
    # The run part is in place; the develop part is not, and is checked.
    dict(name="no dpkg, --develop, no g++", hide=DEBIAN_TOOLS | {"g++"}, args=["--develop"], ok=False,
         tool="dnf", packages=["gcc-c++"]),
    dict(name="no dpkg, --develop, no clang, no Xvfb", hide=DEBIAN_TOOLS | CLANG | {"xvfb-run"},
         args=["--develop"], ok=True,
         optional=(["clang", "compiler-rt", "xorg-x11-server-Xvfb"], "the fuzz tests and the window test"),
         parts="run develop-partial"),
    dict(name="no dpkg, --develop, no clang, no Xvfb, again", hide=DEBIAN_TOOLS | CLANG | {"xvfb-run"},
         args=["--develop"], ok=True, quiet=True),
    dict(name="no dpkg, the run part only, after --develop", hide=DEBIAN_TOOLS, args=[], ok=True, quiet=True),
    # An optional package that could not be installed is tried again by a run that can install it.
    dict(name="dpkg, --install --develop as root, no Xvfb", hide={"xvfb-run"}, args=["--install", "--develop"],
         ok=True, optional=(["xvfb"], "the window test"), apt=[("update", []), ("install", ["xvfb"])], root=True,
         parts="run develop"),
    dict(name="dpkg, --install --develop as root, no Xvfb, again", hide={"xvfb-run"},
         args=["--install", "--develop"], ok=True, quiet=True, apt=[], root=True),
]


def commands_on_path():
    """Every command name of the real PATH and the file it runs, the first one of each name."""
    found = {}
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if name not in found and os.path.isfile(path) and os.access(path, os.X_OK):
                found[name] = path
    return found


def make_bin(folder, commands, hide, apt_log):
    """A folder of links to COMMANDS less HIDE; with APT_LOG, apt-get is a stand-in writing its
    arguments there, a line a call."""
    os.makedirs(folder)
    for name, path in commands.items():
        if name not in hide and not (apt_log and name == "apt-get"):
            os.symlink(path, os.path.join(folder, name))
    if apt_log:
        stand_in = os.path.join(folder, "apt-get")
        with open(stand_in, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >>{shlex.quote(apt_log)}\n')
        os.chmod(stand_in, 0o755)


def apt_calls(log):
    """The stand-in apt-get's calls: (verb, the arguments that are not options)."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        calls = [line.split() for line in f if line.strip()]
    return [(words[0], [w for w in words[1:] if not w.startswith("-")]) for words in calls]


def copy_checkout(copy):
    """The checkout's files as they are in its work tree: the tracked ones, uncommitted changes
    included, and new ones that are not ignored (not build/, not .venv/)."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    if listed.returncode == 0:
        tracked = listed.stdout.decode().split("\0")
    else:  # not a git work tree (an unpacked archive): every file but the build products and venvs
        tracked = []
        for folder, subfolders, files in os.walk("."):
            if folder == ".":
                subfolders[:] = [d for d in subfolders if d not in ("build", "out") and not d.startswith(".venv")]
            subfolders[:] = [d for d in subfolders if d != "__pycache__"]
            tracked += [os.path.relpath(os.path.join(folder, f)) for f in files]
    for path in filter(None, tracked):
        if not os.path.lexists(path) or path.split("/")[0] in (".venv", "build"):
            continue  # deleted in the work tree, or a link to a venv or build folder elsewhere
        os.makedirs(os.path.join(copy, os.path.dirname(path)), exist_ok=True)
        if os.path.islink(path):
            os.symlink(os.readlink(path), os.path.join(copy, path))
        else:
            shutil.copy2(path, os.path.join(copy, path))


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


try:
    with open(os.path.join(top, "build", "root-bindir")) as f:
        root_bindir = os.path.realpath(f.read().strip())
except OSError as e:
    check(False, f"this checkout's setup has chosen a ROOT (build/root-bindir: {e.strerror}): run scripts/setup.sh")
    finish("setup")
if not check(os.access(os.path.join(root_bindir, "root.exe"), os.X_OK), f"{root_bindir} holds root.exe"):
    finish("setup")

shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
copy = os.path.join(scratch, "checkout")
copy_checkout(copy)
home = os.path.join(scratch, "home")
os.makedirs(home)
env_base = {k: v for k, v in os.environ.items() if not k.startswith("XTALK_")}
env_base.update(HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"))
commands = commands_on_path()
has_dpkg = "dpkg" in commands
if not has_dpkg:
    print("setup: the cases with dpkg are skipped, this machine has none")
stamp = os.path.join(copy, "build", "setup-done")


def stamp_state():
    return (read(stamp), os.stat(stamp).st_mtime_ns) if os.path.exists(stamp) else None


for i, case in enumerate(CASES):
    name = case["name"]
    if case.get("root") and not as_root:
        print(f"setup: case skipped, it needs root: {name}")
        continue
    if "dpkg" not in case["hide"] and not has_dpkg:
        continue
    apt_log = os.path.join(scratch, f"apt-get.{i}.log") if case.get("apt") is not None else None
    folder = os.path.join(scratch, "bin", str(i))
    make_bin(folder, commands, case["hide"], apt_log)
    env = dict(env_base, PATH=root_bindir + os.pathsep + folder)
    before = stamp_state()
    run = subprocess.run([os.path.join(copy, "scripts", "setup.sh"), *case["args"]], cwd=copy, env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    out = run.stdout + run.stderr
    what = f"{name}: setup.sh {' '.join(case['args'])}"
    check((run.returncode == 0) == case["ok"],
          f"{what}: {'succeeds' if case['ok'] else 'fails'}, exit {run.returncode}:\n{tail(out)}")

    lines = INSTALL_LINE.findall(out)
    if case.get("tool"):
        check(lines == [(case["tool"], " ".join(case["packages"]))],
              f"{what}: names exactly {case['packages']} to install with {case['tool']}, found {lines}:\n{tail(out)}")
    else:
        check(not lines, f"{what}: names nothing to install, found {lines}:\n{tail(out)}")

    optional = OPTIONAL_LINE.findall(out)
    if case.get("optional"):
        packages, skipped = case["optional"]
        tool = "apt-get" if "dpkg" not in case["hide"] else "dnf"
        check(optional == [(tool, " ".join(packages), skipped)],
              f"{what}: one line names the optional {packages} ({tool}) and says {skipped} will be "
              f"skipped, found {optional}:\n{tail(out)}")
    else:
        check(not optional and "optional" not in out, f"{what}: mentions no optional package:\n{tail(out)}")

    if DEBIAN_TOOLS <= case["hide"]:
        check(not DEBIAN_WORDING.search(out), f"{what}: says nothing of apt or dpkg:\n{tail(out)}")
    if apt_log:
        calls = apt_calls(apt_log)
        check(calls == case["apt"], f"{what}: apt-get is called as {case['apt']}, found {calls}")
    if case.get("quiet"):
        check(out == "", f"{what}: prints nothing, all being in place:\n{tail(out)}")
    if case.get("quiet") or not case["ok"]:
        check(stamp_state() == before, f"{what}: leaves the stamp as it was, {before} -> {stamp_state()}")
    else:
        parts = (read(stamp) or "\n").splitlines()[1:]
        check(parts == [case["parts"]], f"{what}: the stamp records the parts {case['parts']!r}, found {parts}")

    if name == "no dpkg, everything there":
        # The ROOT on PATH is used, and said so; a run needs no .venv and gets none.
        check("ROOT on PATH" in out and root_bindir in out,
              f"{what}: says it uses the ROOT on PATH, in {root_bindir}:\n{tail(out)}")
        check((read(os.path.join(copy, "build", "root-bindir")) or "").strip() == root_bindir,
              f"{what}: records {root_bindir} in build/root-bindir")
        check(not os.path.lexists(os.path.join(copy, ".venv")), f"{what}: makes no .venv")
        # The report on this machine without dpkg.
        report = os.path.join(scratch, "report")
        made = subprocess.run([os.path.join(copy, "bin", "xtalk-report"), "data/example.txt", "-o", report],
                              cwd=copy, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=600)
        check(made.returncode == 0 and os.path.isfile(os.path.join(report, "report.pdf"))
              and (read(os.path.join(report, "cross_talk_odd.txt")) or "").startswith("Peak #"),
              f"bin/xtalk-report without dpkg: exit 0 (got {made.returncode}) and a report in {report}:\n"
              f"{tail(made.stdout + made.stderr)}")
        # The develop cases find uproot in the project's .venv instead of installing it.
        os.symlink(os.path.join(top, ".venv"), os.path.join(copy, ".venv"))

# The choice of ROOT by XTALK_ROOT, and the reason setup gives when it cannot use one. A ROOT that
# does not start is a bin folder whose root.exe fails; a python3 on PATH that imports another ROOT
# (a package ROOT with a bin folder of its own) must not become the Python of the chosen one.
fake = os.path.join(scratch, "fake")
for folder in ("broken/bin", "no_root_exe", "other_python/ROOT/bin", "other_bin"):
    os.makedirs(os.path.join(fake, folder))
for path, text in (("broken/bin/root.exe", "#!/bin/sh\necho 'cannot start' >&2\nexit 1\n"),
                   ("broken/bin/root-config", "#!/bin/sh\necho 6.99.99\n"),
                   ("other_python/ROOT/__init__.py", ""),
                   ("other_bin/python3", f"#!/bin/sh\nPYTHONPATH={shlex.quote(os.path.join(fake, 'other_python'))} "
                                         f"exec {shlex.quote(sys.executable)} \"$@\"\n")):
    with open(os.path.join(fake, path), "w") as f:
        f.write(text)
    os.chmod(os.path.join(fake, path), 0o755)
other_python = os.path.join(fake, "other_bin", "python3")
folder = os.path.join(scratch, "bin", "choice")
make_bin(folder, commands, set(), None)
# XTALK_ROOT   the value; ok: whether setup succeeds; says: what its output holds
ROOT_CASES = [
    dict(root=os.path.join(fake, "missing"), ok=False, says="no such folder"),
    dict(root=os.path.join(fake, "no_root_exe"), ok=False, says="no root.exe in"),
    dict(root=os.path.join(fake, "broken"), ok=False, says="does not start"),
    dict(root=root_bindir, ok=True, says="XTALK_ROOT names it"),
]
for case in ROOT_CASES:
    env = dict(env_base, XTALK_ROOT=case["root"], PATH=os.pathsep.join([os.path.dirname(other_python), folder]))
    before = stamp_state()
    run = subprocess.run([os.path.join(copy, "scripts", "setup.sh")], cwd=copy, env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=600)
    out = run.stdout + run.stderr
    what = f"setup.sh with XTALK_ROOT={case['root']}"
    check((run.returncode == 0) == case["ok"] and case["says"] in out,
          f"{what}: {'succeeds' if case['ok'] else 'fails'} and says {case['says']!r}, exit {run.returncode}:\n"
          f"{tail(out)}")
    check("cannot compile and run a macro" not in out, f"{what}: gives the reason, not ACLiC's failure:\n{tail(out)}")
    if not case["ok"]:
        check(stamp_state() == before, f"{what}: leaves the stamp as it was")
        continue
    check((read(os.path.join(copy, "build", "root-bindir")) or "").strip() == root_bindir,
          f"{what}: records {root_bindir} in build/root-bindir")
    chosen = (read(os.path.join(copy, "build", "root-python")) or "").strip()
    check(chosen != other_python, f"{what}: does not take {other_python}, which imports another ROOT, as its Python")
    if chosen:
        found = subprocess.run([chosen, "-c", "import os, ROOT; print('bin:', os.path.realpath(str(ROOT.TROOT.GetBinDir())))"],
                               env=env, capture_output=True, text=True, timeout=300)
        check(found.returncode == 0 and f"bin: {root_bindir}" in found.stdout.splitlines(),
              f"{what}: its Python {chosen} imports the ROOT of {root_bindir}: {found.stdout}{found.stderr}")

# XTALK_OWN_ROOT=1 takes the pinned ROOT from PyPI in .venv, whatever ROOT is on PATH (here one that
# cannot start). Its venv is the project's own, linked in by the case without dpkg above.
if os.path.lexists(os.path.join(copy, ".venv")):
    broken_root = os.path.join(fake, "broken", "bin", "root")
    with open(broken_root, "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(broken_root, 0o755)
    env = dict(env_base, XTALK_OWN_ROOT="1", PATH=os.pathsep.join([os.path.join(fake, "broken", "bin"), folder]))
    run = subprocess.run([os.path.join(copy, "scripts", "setup.sh")], cwd=copy, env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=600)
    out = run.stdout + run.stderr
    recorded = (read(os.path.join(copy, "build", "root-bindir")) or "").strip()
    check(run.returncode == 0 and "XTALK_OWN_ROOT=1: ROOT==" in out and os.path.isfile(os.path.join(recorded, "root.exe"))
          and not recorded.startswith(fake),
          f"setup.sh with XTALK_OWN_ROOT=1 and a broken ROOT on PATH: takes the pinned one, exit {run.returncode}, "
          f"records {recorded!r}:\n{tail(out)}")
else:
    print("setup: the XTALK_OWN_ROOT=1 case skipped: no project venv was linked in (the case without dpkg did not run)")

finish("setup")
