"""The Python package as a user installs it: `pip install CHECKOUT` into a
fresh venv (no system site-packages) that imports the project's ROOT, then,
from a folder outside the checkout and with nothing of the checkout on the
paths, the console commands and `import xtalk`:

- xtalk-report on a generated recording: its exit status and the report's
  files, the library built with ACLiC on first use into the user's cache (the
  folder XTALK_CACHE_DIR names), nothing written into the installed package;
- xtalk.analyse() on the same recording: the cross-talk injected, and the
  report's numbers;
- xtalk-campaign of that recording (its reports are the package's own
  xtalk-report);
- --help and --version of the three commands; a recording that does not
  exist, and Ctrl-C during a report: their exit statuses;
- the package carries the checkout's sources and commands as they are, and
  its build leaves nothing in the checkout's source folders.

The venv sees the ROOT (and numpy) of the Python that imports the project's
ROOT through a .pth file naming a folder of links to their packages alone, as
a user's own ROOT is seen through PYTHONPATH; pip takes what it builds with
from the package index that pip is configured with.

    python3 tests/build/pip_install_test.py SCRATCH_DIR MAKE_RECORDING ROOT_PYTHON   (from the checkout's top folder)
"""
import filecmp
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

top = os.path.realpath(os.getcwd())
scratch, make_recording, root_python = (os.path.abspath(a) for a in sys.argv[1:4])
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
venv = os.path.join(scratch, "venv")
cache = os.path.join(scratch, "cache")
work = os.path.join(scratch, "work")  # the user's folder, outside the checkout
os.makedirs(work)
figures = []


def timed(what, command, **kw):
    start = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, timeout=900, **kw)
    figures.append(f"{what} {time.monotonic() - start:.1f} s")
    return done


def source_files():
    """The files of the checkout outside build/ and the venvs: what a build of the package must leave as they are."""
    found = set()
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if not (folder == top and (d in ("build", ".git") or d.startswith(".venv")))]
        found.update(os.path.join(folder, f) for f in files)
    return found


# The venv, and the ROOT and numpy of ROOT_PYTHON through a folder of links.
done = timed("venv", [root_python, "-m", "venv", venv])
check(done.returncode == 0, f"python -m venv: exit {done.returncode}\n{done.stderr}")
python = os.path.join(venv, "bin", "python")
links = os.path.join(scratch, "root-site")
os.makedirs(links)
found = subprocess.run([root_python, "-c", r"""
import importlib.metadata, importlib.util, os
for dist in ("ROOT", "numpy"):
    try:
        files = importlib.metadata.distribution(dist).files
    except importlib.metadata.PackageNotFoundError:  # a ROOT of its own, on PYTHONPATH: its folder
        print("path", os.path.dirname(os.path.dirname(importlib.util.find_spec(dist).origin)))
        continue
    for f in files:
        parts = f.parts
        if parts[0] not in ("..", "__pycache__"):
            print("link", f.locate().parents[len(parts) - 1] / parts[0])
"""], capture_output=True, text=True)
check(found.returncode == 0, f"the packages of ROOT and numpy of {root_python}:\n{found.stderr}")
paths = {links}
for line in found.stdout.splitlines():
    kind, path = line.split(" ", 1)
    if kind == "path":
        paths.add(path)
    elif not os.path.lexists(os.path.join(links, os.path.basename(path))):
        os.symlink(path, os.path.join(links, os.path.basename(path)))
site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                      capture_output=True, text=True).stdout.strip()
with open(os.path.join(site, "project-root.pth"), "w") as f:
    f.write("".join(p + "\n" for p in sorted(paths)))

# The user's environment: nothing of the checkout, nor of the project's own venv, on the paths.
env = {k: v for k, v in os.environ.items()
       if not k.startswith(("XTALK_", "PYTHON", "VIRTUAL_ENV", "ROOTSYS", "LD_LIBRARY_PATH"))}
env["PATH"] = os.pathsep.join([os.path.join(venv, "bin")]
                              + [p for p in env.get("PATH", "").split(os.pathsep) if p and not p.startswith(top)])
env["XTALK_CACHE_DIR"] = cache
env["PYTHONDONTWRITEBYTECODE"] = "1"

before = source_files()
done = timed("pip install", [python, "-m", "pip", "install", "-q", "--disable-pip-version-check", top], cwd=work,
             env=env)
check(done.returncode == 0, f"pip install {top}: exit {done.returncode}\n{done.stdout}{done.stderr}")
check(source_files() == before, f"the build of the package adds or removes no file in the source folders: "
      f"{sorted(source_files() ^ before)[:10]}")
installed = os.path.join(site, "xtalk")
shipped = set()
for folder, dirs, files in os.walk(installed):
    shipped.update(os.path.relpath(os.path.join(folder, f), installed) for f in files)
# What travels with the package, as the checkout has it now: the C++ sources, the commands and
# their scripts; no more (a file since removed from the checkout), no less, no older copy.
wanted = {os.path.relpath(os.path.join(folder, f), top) for d in ("ana", "macros")
          for folder, _, files in os.walk(os.path.join(top, d)) for f in files if f.endswith((".h", ".C"))}
wanted |= {os.path.join("scripts", f) for f in ("library.sh", "paths.sh", "version.sh", "jsroot.sh", "start_blocked.c",
                                                "optimisation_flags")}
wanted |= {os.path.join("bin", f) for f in ("xtalk-report", "xtalk-campaign", "xtalk-view")}
carried = {os.path.relpath(p, "_share") for p in shipped if p.startswith("_share" + os.sep)}
check(carried == wanted, f"the package carries the checkout's sources and commands: missing {sorted(wanted - carried)}, "
      f"more {sorted(carried - wanted)}")
check(all(filecmp.cmp(os.path.join(installed, "_share", p), os.path.join(top, p), shallow=False)
          for p in carried & wanted), "the package's copies are the checkout's files as they are")

with open(os.path.join(top, "ana", "version.h")) as f:
    version = re.search(r'xtalk_version = "([0-9.]+)"', f.read())[1]

# The commands: --help (usage, exit 0) and --version, without a ROOT being needed.
for name in ("xtalk-report", "xtalk-campaign", "xtalk-view"):
    command = os.path.join(venv, "bin", name)
    done = subprocess.run([command, "--help"], cwd=work, env=env, capture_output=True, text=True, timeout=120)
    check(done.returncode == 0 and "usage" in done.stdout.lower(),
          f"{name} --help: usage, exit 0 (exit {done.returncode}):\n{done.stdout}{done.stderr}")
    done = subprocess.run([command, "--version"], cwd=work, env=env, capture_output=True, text=True, timeout=120)
    check(done.returncode == 0 and done.stdout == f"{name} {version}\n",
          f"{name} --version says {version} (exit {done.returncode}): {done.stdout!r}{done.stderr}")

# A recording, in the user's folder.
injected = 0.03
subprocess.run([make_recording, "--seed", "11", "--trains", "12", "--xtalk", str(injected), "--pulsed", "odd", "-o",
                os.path.join(work, "data.txt")], check=True)

done = timed("first xtalk-report (with the build)", ["xtalk-report", "data.txt", "-o", "out"], cwd=work, env=env)
check(done.returncode == 0, f"xtalk-report data.txt -o out: exit 0 (exit {done.returncode}):\n{done.stderr[-3000:]}")
out = os.path.join(work, "out")
expected = {"summary.json", "report.html", "report.pdf", "xtalk.root", "cross_talk_even.txt", "cross_talk_odd.txt",
            "cross_talk.csv", "amp_all.pdf"} | {f"amp_ch{c:02d}.png" for c in range(32)}
have = set(os.listdir(out)) if os.path.isdir(out) else set()
check(expected <= have, f"the report's files: missing {sorted(expected - have)}")
check(all(os.path.getsize(os.path.join(out, f)) > 0 for f in expected & have), "the report's files are not empty")
libs = [os.path.join(cache, d, "lib") for d in (os.listdir(cache) if os.path.isdir(cache) else [])]
builds = [os.path.join(lib, k) for lib in libs if os.path.isdir(lib) for k in os.listdir(lib)
          if os.path.isdir(os.path.join(lib, k))]
check(len(builds) == 1 and os.path.isfile(os.path.join(builds[0], "complete"))
      and os.path.isfile(os.path.join(builds[0], "xtalk_report_C.so")),
      f"one complete build of the library in the user's cache {cache}: {builds}")
now = set()
for folder, dirs, files in os.walk(installed):
    now.update(os.path.relpath(os.path.join(folder, f), installed) for f in files)
check(now == shipped, f"nothing written into the installed package: {sorted(now - shipped)[:10]}")

done = timed("second xtalk-report", ["xtalk-report", "data.txt", "-o", "out"], cwd=work, env=env)
check(done.returncode == 0 and "library: building" not in done.stderr,
      f"a second report: exit 0, the library not built again (exit {done.returncode}):\n{done.stderr[-3000:]}")

# import xtalk in the venv's Python, from the user's folder: the installed package, the injected cross-talk.
done = timed("import xtalk; xtalk.analyse", [python, "-c", """
import json, sys, xtalk
r = xtalk.analyse("data.txt")
json.dump({"file": xtalk.__file__, "parity": r.pulsed_parity, "overall": list(r.cross_talk_overall),
           "error": list(r.cross_talk_overall_error), "trains": r.trains_used}, sys.stdout)
"""], cwd=work, env=env)
if check(done.returncode == 0, f"xtalk.analyse: exit {done.returncode}\n{done.stderr[-3000:]}"):
    r = json.loads(done.stdout)
    check(os.path.realpath(r["file"]).startswith(os.path.realpath(site) + os.sep),
          f"import xtalk imports the installed package, not the checkout's: {r['file']}")
    check(r["parity"] == "odd" and r["trains"] == 12, f"odd channels pulsed, 12 trains used: {r}")
    # Odd pulsed: the even channels' cross-talk, index 0.
    value, error = r["overall"][0], r["error"][0]
    check(0 < error < 0.002 and abs(value - injected) < 5 * error,
          f"the cross-talk injected, {injected}, within 5 errors: {value} ± {error}")
    with open(os.path.join(out, "summary.json")) as f:
        summary = json.load(f)["cross_talk"]["overall"]["even"]
    check(abs(summary["value"] - value) <= 1e-8 * abs(value) and abs(summary["error"] - error) <= 1e-8 * error,
          f"the report's numbers are analyse()'s: {summary} against {value} ± {error}")

# A campaign of the one recording: its report is made by the package's own xtalk-report.
done = timed("xtalk-campaign", ["xtalk-campaign", "data.txt", "-o", "campaign"], cwd=work, env=env)
check(done.returncode == 0 and os.path.isfile(os.path.join(work, "campaign", "campaign.csv"))
      and os.path.isfile(os.path.join(work, "campaign", "reports", "data", "summary.json")),
      f"xtalk-campaign data.txt -o campaign: exit 0, its table and the recording's report "
      f"(exit {done.returncode}):\n{done.stdout}{done.stderr[-3000:]}")

# Failures: the command's exit status, and no folder made.
for args, status, what in (
        (["missing.txt", "-o", "out_missing"], 2, "a recording that does not exist"),
        (["data.txt"], 2, "no output folder"),
):
    done = subprocess.run(["xtalk-report"] + args, cwd=work, env=env, capture_output=True, text=True, timeout=300)
    check(done.returncode == status and not os.path.exists(os.path.join(work, "out_missing")),
          f"xtalk-report {' '.join(args)} ({what}): exit {status}, nothing written (exit {done.returncode}):\n"
          f"{done.stderr[-2000:]}")
done = subprocess.run([python, "-c", "import xtalk; xtalk.analyse('missing.txt')"], cwd=work, env=env,
                      capture_output=True, text=True, timeout=300)
check(done.returncode == 1 and "FileNotFoundError" in done.stderr,
      f"xtalk.analyse of a recording that does not exist raises FileNotFoundError:\n{done.stderr[-2000:]}")

# Ctrl-C (SIGINT to the command) while it reads a pipe that never ends: 130, no folder.
report = subprocess.Popen(["xtalk-report", "-", "-o", "out_interrupted"], cwd=work, env=env, stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))  # as at a terminal
with open(os.path.join(work, "data.txt"), "rb") as f:
    report.stdin.write(f.read(4096))
report.stdin.flush()
time.sleep(2)
report.send_signal(signal.SIGINT)
try:
    err = report.communicate(timeout=120)[1].decode(errors="replace")
except subprocess.TimeoutExpired:
    report.kill()
    err = report.communicate()[1].decode(errors="replace")
check(report.returncode == 130 and not os.path.exists(os.path.join(work, "out_interrupted")),
      f"Ctrl-C ends xtalk-report with 130, nothing written (exit {report.returncode}):\n{err[-2000:]}")

finish("pip_install", "(" + "; ".join(figures) + ")")
