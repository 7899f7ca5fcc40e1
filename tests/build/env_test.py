"""The checkout used from other folders. `source scripts/env.sh` from the top
folder, from another folder and with a CDPATH that names a folder holding a
scripts/ of its own: it always takes this checkout's setup (never runs another
folder's scripts/paths.sh) and puts this checkout's ROOT first on PATH. ROOT
started in another folder with `root -l /path/to/xtalk/rootlogon.C`, then
`.L /path/to/xtalk/ana/xtalk.C+`: the library loads and analyses, and nothing
is written beside the sources.

    python3 tests/build/env_test.py SCRATCH_DIR     (from the repository's top folder, after setup)
"""
import os
import shutil
import subprocess
import sys
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

top = os.path.realpath(os.getcwd())
scratch = os.path.abspath(sys.argv[1])
shutil.rmtree(scratch, ignore_errors=True)
decoy = os.path.join(scratch, "decoy")
os.makedirs(os.path.join(decoy, "scripts"))
marker = os.path.join(scratch, "decoy-ran")
with open(os.path.join(decoy, "scripts", "paths.sh"), "w") as f:
    f.write(f"xtalk_build={decoy}/build; : >'{marker}'\n")
elsewhere = os.path.join(scratch, "elsewhere")
os.makedirs(elsewhere)
with open(os.path.join(top, "build", "root-bindir")) as f:
    bindir = f.read().strip()

cases = [  # what, folder the shell is in, the path it sources, CDPATH
    ("from the top folder", top, "scripts/env.sh", None),
    ("from the top folder, CDPATH naming a decoy", top, "scripts/env.sh", decoy),
    ("from another folder by its path", elsewhere, os.path.join(top, "scripts", "env.sh"), None),
    ("relative from the folder above, CDPATH naming a decoy", os.path.dirname(top),
     os.path.join(os.path.basename(top), "scripts", "env.sh"), decoy),
]
for what, cwd, script, cdpath in cases:
    if os.path.exists(marker):
        os.unlink(marker)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XTALK_ENV")}
    env.pop("CDPATH", None)
    if cdpath:
        env["CDPATH"] = cdpath
    run = subprocess.run(["bash", "-c", 'source "$1" && printf "%s" "$PATH"', "bash", script], cwd=cwd, env=env,
                         capture_output=True, text=True, timeout=60)
    check(run.returncode == 0, f"{what}: sourced with status 0 (got {run.returncode}): {run.stderr}")
    check(not os.path.exists(marker), f"{what}: the decoy's scripts/paths.sh was not run")
    first = run.stdout.split(":")
    check(bindir in first[:2], f"{what}: this checkout's ROOT is first on PATH ({first[:2]})")

# ROOT in another folder, the checkout's rootlogon.C given by its path.
def beside_sources():
    """Untracked files (ignored ones too) in the source folders."""
    run = subprocess.run(["git", "status", "--porcelain", "--ignored", "--untracked-files=all", "--", "ana", "macros"],
                         cwd=top, capture_output=True, text=True)
    return set(run.stdout.splitlines()) if run.returncode == 0 else None


before = beside_sources()
example = os.path.join(top, "data", "example.txt")
run = subprocess.run([os.path.join(bindir, "root.exe"), "-l", "-b", "-q", os.path.join(top, "rootlogon.C"),
                      "-e", f'.L {os.path.join(top, "ana", "xtalk.C")}+',
                      "-e", f'analyse_tree("{example}"); printf("pedestal %.3f\\n", pedestals[0]);'],
                     cwd=elsewhere, capture_output=True, text=True, timeout=600)
# (root -q exits with the value of the last line, printf's count here: the output tells.)
check("pedestal 480." in run.stdout and "Error" not in run.stderr,
      f"ROOT in another folder loads the library and analyses: {run.stdout[-300:]} {run.stderr[-600:]}")
after = beside_sources()
check(before is not None and after == before, f"nothing new beside the sources: {sorted((after or set()) - (before or set()))}")
finish("env")
