"""Every command's --help: its usage on standard output, exit status 0, and
nothing written (a tool that took --help for a file name would make one);
an unknown option is a mistake: exit status 2. The commands' --version is
the version of ana/version.h.

    python3 tests/build/help_test.py BUILD_DIR SCRATCH_DIR    (from the repository's top folder, after setup)
"""
import os
import re
import shutil
import subprocess
import sys
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

top = os.path.realpath(os.getcwd())
build = os.path.abspath(sys.argv[1])
scratch = os.path.abspath(sys.argv[2])
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)

with open(os.path.join(top, "ana", "version.h")) as f:
    version = re.search(r'xtalk_version = "([0-9.]+)"', f.read())[1]

# command, an option it does not know, whether it has --version
commands = (
    ([os.path.join(build, "make_recording")], "--bogus", False),
    ([os.path.join(build, "make_realistic_recording")], None, False),
    ([os.path.join(top, "bin", "xtalk-report")], "--bogus", True),
    ([os.path.join(top, "bin", "xtalk-campaign")], "--bogus", True),
    ([os.path.join(top, "bin", "xtalk-view")], "--bogus", True),
)
for command, unknown, has_version in commands:
    name = os.path.basename(command[0])
    for flag in ("--help", "-h"):
        done = subprocess.run(command + [flag], cwd=scratch, capture_output=True, text=True, timeout=120)
        check(done.returncode == 0 and "usage" in done.stdout.lower(),
              f"{name} {flag}: usage on standard output, exit 0 (exit {done.returncode}):\n{done.stdout}{done.stderr}")
    check(os.listdir(scratch) == [], f"{name} --help writes nothing: {os.listdir(scratch)}")
    if has_version:
        done = subprocess.run(command + ["--version"], cwd=scratch, capture_output=True, text=True, timeout=120)
        check(done.returncode == 0 and done.stdout == f"{name} {version}\n",
              f"{name} --version says {version} (exit {done.returncode}): {done.stdout!r}{done.stderr}")
    if unknown:
        done = subprocess.run(command + [unknown, "1"], cwd=scratch, capture_output=True, text=True, timeout=120)
        check(done.returncode == 2, f"{name} {unknown}: exit 2 (exit {done.returncode}):\n{done.stderr}")
    shutil.rmtree(scratch)  # whatever the mistaken run left: the next command starts from an empty folder
    os.makedirs(scratch)
finish("help")
