"""The campaign's folder and inputs under faults: files of the user's under the
campaign's names, inputs where it writes, the staging folders that campaigns
killed on the way leave, a recording rewritten with its size and time kept,
names that are not UTF-8, and the inputs and folders it must refuse with its
own exit status and one line (never a traceback).

    python tests/campaign/folder_test.py SCRATCH_DIR    (from the repository's top folder,
                                                          with the Python that imports ROOT)

Mounting needs root: without it the read-only folder is made by its mode.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import threading
sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "common")]
from checks import check, finish  # noqa: E402
from campaign_inputs import campaign, fresh_scratch, make_recording, no_stage_left, read_csv  # noqa: E402

top = os.getcwd()
scratch = os.path.abspath(sys.argv[1])
mounts = fresh_scratch(scratch)
rec = os.path.join(scratch, "recordings")
os.makedirs(rec)
even, odd = os.path.join(rec, "even.txt"), os.path.join(rec, "odd.txt")
make_recording(even, "even", 0.02, 1)
make_recording(odd, "odd", 0.03, 2)


def snapshot(folder):
    """Every entry under `folder` with its kind, content and modification time."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            key = os.path.relpath(path, folder)
            if os.path.islink(path):
                out[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[key] = ("dir", st.st_mtime_ns)
            else:
                with open(path, "rb") as f:
                    out[key] = ("file", f.read(), st.st_mtime_ns)
    return out


def own_lines(stderr):
    """What the campaign said, without what setup says when it runs first (another test running
    setup with other parts at the same time makes it run again)."""
    return [line for line in stderr.splitlines() if line.strip() and not line.startswith("setup: ")]


def one_line(done):
    """The campaign said what went wrong in one line of its own, without a traceback."""
    lines = own_lines(done.stderr)
    return "Traceback" not in done.stderr and len(lines) == 1 and lines[0].startswith("xtalk-campaign: ")


earlier = os.path.join(scratch, "earlier")
first = campaign(even, odd, "--pairs", "-o", earlier)
check(first.returncode == 0, f"the earlier campaign is complete:\n{first.stdout}{first.stderr}")


def copy_of_earlier(folder):
    shutil.copytree(earlier, folder, symlinks=True)


# --- files of the user's under the campaign's names, and inputs where it writes ---------------------
def user_files(files):
    def make(folder):
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        return []
    return make


def recording_named(name):
    def make(folder):
        os.makedirs(folder)
        shutil.copyfile(even, os.path.join(folder, name))
        return [os.path.join(folder, name), odd, "--pairs"]
    return make


def list_named(name):
    def make(folder):
        os.makedirs(folder)
        with open(os.path.join(folder, name), "w") as f:
            f.write(f"{even}\n{odd}\n")
        return ["--list", os.path.join(folder, name), "--pairs"]
    return make


def campaign_file_rewritten(folder):
    """The earlier campaign's PDF, rewritten by the user with as many bytes."""
    copy_of_earlier(folder)
    path = os.path.join(folder, "campaign.pdf")
    size = os.path.getsize(path)
    with open(path, "wb") as f:
        f.write(b"%PDF-1.4 the user's own drawing".ljust(size, b" "))
    return []


def earlier_output_as(role):
    def make(folder):
        copy_of_earlier(folder)
        path = os.path.join(folder, "campaign.csv")
        return ["--list", path] if role == "list" else [path, even]
    return make


def link_to_user_file(folder):
    os.makedirs(folder)
    with open(os.path.join(scratch, "users_table.csv"), "w") as f:
        f.write("the user's table\n")
    os.symlink(os.path.join(scratch, "users_table.csv"), os.path.join(folder, "campaign.csv"))
    return []


# name: how the folder is made (returns the arguments before -o; none: the two recordings), what is said
refused = {
    "the user's pairs.csv": (user_files({"pairs.csv": b"pair,first,second\nmine,a,b\n"}), r"holds pairs\.csv"),
    "the user's campaign.pdf": (user_files({"campaign.pdf": b"%PDF-1.4 mine\n%%EOF\n"}), r"holds campaign\.pdf"),
    "a recording named campaign.csv": (recording_named("campaign.csv"), r"holds campaign\.csv"),
    "the list file named campaign.root": (list_named("campaign.root"), r"holds campaign\.root"),
    "a reports/ folder of the user's": (user_files({"reports/notes.txt": b"mine\n"}), r"holds reports/"),
    "a manifest that is not the campaign's": (user_files({".xtalk-campaign-manifest.json": b"[1, 2]\n",
                                                          "campaign.csv": b"mine\n"}),
                                              r"not a campaign's manifest"),
    "a campaign file rewritten with its size": (campaign_file_rewritten, r"holds campaign\.pdf"),
    "the earlier campaign.csv as the list": (earlier_output_as("list"), r"the list .*campaign\.csv is where"),
    "the earlier campaign.csv as a recording": (earlier_output_as("recording"),
                                                r"the recording .*campaign\.csv is where"),
    "a link named campaign.csv to the user's file": (link_to_user_file, r"holds campaign\.csv"),
}
for what, (make, said) in refused.items():
    folder = os.path.join(scratch, "refused", re.sub(r"\W+", "_", what))
    args = make(folder) or [even, odd, "--pairs"]
    before, outside = snapshot(folder), snapshot(rec)
    done = campaign(*args, "-o", folder)
    check(done.returncode == 2 and re.search(said, done.stderr) and "nothing was changed" in done.stderr
          and one_line(done), f"{what}: exit 2 ({done.returncode}), says {said!r} in one line:\n{done.stderr}")
    check(snapshot(folder) == before and snapshot(rec) == outside, f"{what}: nothing is changed")
with open(os.path.join(scratch, "users_table.csv")) as f:
    check(f.read() == "the user's table\n", "the file a link of the user's names is untouched")

# What the campaign wrote is replaced; files of other names beside it are left alone.
folder = os.path.join(scratch, "shared")
copy_of_earlier(folder)
with open(os.path.join(folder, "notes.txt"), "w") as f:
    f.write("the user's notes\n")
done = campaign(even, odd, "--pairs", "-o", folder, "--label-name", "another axis")
check(done.returncode == 0, f"a rerun into the campaign's own folder with the user's notes: exit 0:\n{done.stderr}")
with open(os.path.join(folder, "campaign.pdf"), "rb") as a, open(os.path.join(earlier, "campaign.pdf"), "rb") as b:
    check(a.read() != b.read(), "its campaign.pdf is new (another axis)")
with open(os.path.join(folder, "notes.txt")) as f:
    check(f.read() == "the user's notes\n", "the user's notes are untouched")
with open(os.path.join(folder, ".xtalk-campaign-manifest.json"), "rb") as f:
    manifest = json.loads(f.read().decode("ascii"))
check(sorted(manifest["files"]) == ["campaign.csv", "campaign.html", "campaign.pdf", "campaign.root",
                                    "campaign_trend.png", "pairs.csv"]
      and all(len(v) == 1 for v in manifest["files"].values()),
      f"the manifest lists the six files it published, once each: {manifest['files']}")


# --- staging folders left behind ---------------------------------------------------------------
def staging_folder(folder, content, alive):
    """A staging folder made by the campaign's own code in another process, with
    `content` in it; that process killed with -9, or left running (`alive`)."""
    code = ("import os, sys, time, xtalk.campaign.folder as x\n"
            "f = x.Folder(sys.argv[1]); stage, mark = f.new_stage()\n"
            "for name in sys.argv[2:]:\n"
            "    os.makedirs(os.path.join(stage, name)) if name.endswith('/') else "
            "open(os.path.join(stage, name), 'wb').write(b'%PDF-1.4 cut')\n"
            "print(stage, flush=True); time.sleep(600)\n")
    p = subprocess.Popen([sys.executable, "-c", code, folder, *content], stdout=subprocess.PIPE, text=True,
                         env=dict(os.environ, PYTHONPATH=os.path.join(top, "python")))
    stage = p.stdout.readline().strip()
    if not alive:
        p.kill()
        p.wait()
    return stage, p


folder = os.path.join(scratch, "stages")
copy_of_earlier(folder)
# kind: content, left running, whether the next campaign removes it
stages = {"killed, the campaign's own files": (["campaign.pdf", "campaign.csv"], False, True),
          "killed, something else in it": (["campaign.pdf", "mine/"], False, False),
          "its campaign still running": (["campaign.pdf"], True, False)}
made, alive = {}, []
for kind, (content, running, removed) in stages.items():
    made[kind], p = staging_folder(folder, content, running)
    alive += [p] if running else []
users_stage = os.path.join(folder, ".campaign-stage-of-the-user")
os.makedirs(users_stage)
with open(os.path.join(users_stage, "campaign.pdf"), "w") as f:
    f.write("the user's\n")
made["the user's, not marked"] = users_stage
stages["the user's, not marked"] = ([], False, False)
kept = {kind: snapshot(stage) for kind, stage in made.items()}
try:
    done = campaign(even, odd, "--pairs", "-o", folder)
finally:
    for p in alive:
        p.kill()
        p.wait()
check(done.returncode == 0, f"the campaign after the leftovers: exit 0:\n{done.stdout}{done.stderr}")
for kind, (content, running, removed) in stages.items():
    if removed:
        check(not os.path.exists(made[kind]), f"a staging folder {kind} is removed")
    else:
        check(os.path.isdir(made[kind]) and snapshot(made[kind]) == kept[kind], f"a staging folder {kind} is left as it was")


# --- the rerun skip and the recordings' content ------------------------------------------------
def rewritten_same_size(path):
    """Another recording of as many bytes written over it, its times put back (touch -r)."""
    st = os.stat(path)
    make_recording(path, "even", 0.05, 1)
    check(os.path.getsize(path) == st.st_size, "the rewritten recording has the size it had")
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def touched(path):
    os.utime(path)


def copied_over(path):
    shutil.copyfile(path, path + ".copy")
    os.replace(path + ".copy", path)


# name: what happens to the recording between the runs, whether its report is made again, its cross-talk then
changes = {"same": (lambda path: None, False, 0.02), "rewritten": (rewritten_same_size, True, 0.05),
           "touched": (touched, False, 0.02), "copied_over": (copied_over, False, 0.02)}
paths = {name: os.path.join(rec, f"{name}.txt") for name in changes}
for name, path in paths.items():
    make_recording(path, "even", 0.02, 1)
folder = os.path.join(scratch, "reruns")
done = campaign(*paths.values(), "-o", folder)
check(done.returncode == 0, f"the campaign of four copies: exit 0:\n{done.stdout}{done.stderr}")
for name, (change, _, _) in changes.items():
    change(paths[name])
again = campaign(*paths.values(), "-o", folder)
rows = {r["name"]: r for r in read_csv(os.path.join(folder, "campaign.csv"))}
for name, (change, remade, xtalk) in changes.items():
    kept_line = re.search(rf"\] {name}: .*\(report up to date, kept\)", again.stdout)
    check(bool(kept_line) != remade, f"{name}: its report is {'made again' if remade else 'kept'}:\n{again.stdout}")
    r = rows[name]
    check(abs(float(r["cross_talk"]) - xtalk) < 4 * float(r["cross_talk_error"]),
          f"{name}: the cross-talk of the recording as it is now, {xtalk}: {r['cross_talk']}")


# --- names that are not UTF-8 ------------------------------------------------------------------
latin = os.fsencode(rec) + b"/caf\xe9.txt"
listed = os.fsencode(rec) + b"/r\xff\xfe.txt"
shutil.copyfile(even, latin)
shutil.copyfile(odd, listed)
listing = os.path.join(scratch, "bytes.list")
with open(listing, "wb") as f:
    f.write(listed + b"\t\xb5V\n")
folder = os.path.join(scratch, "bytes")
argument = os.fsdecode(latin)
done = campaign(argument, "--list", listing, "-o", folder)
again = campaign(argument, "--list", listing, "-o", folder)
check(done.returncode == 0 == again.returncode and again.stdout.count("(report up to date, kept)") == 2
      and "Traceback" not in done.stderr + again.stderr,
      f"recordings whose names are not UTF-8: exit 0, kept by the rerun:\n{done.stdout}{done.stderr}{again.stdout}")
if done.returncode == 0:
    with open(os.path.join(folder, "campaign.csv"), "rb") as f:
        table = f.read().decode("utf-8")  # strict: the table is UTF-8
    check(f"{rec}/caf\\xe9.txt," in table and f"{rec}/r\\xff\\xfe.txt," in table and ",\\xb5V," in table,
          "campaign.csv names each byte that is not UTF-8 as \\xNN")
    with open(os.path.join(folder, ".xtalk-campaign-manifest.json"), "rb") as f:
        manifest = json.loads(f.read().decode("utf-8"))
    check(manifest["reports"]["caf_"]["recording"] == f"{rec}/caf\\xe9.txt", "the manifest is valid JSON naming them")


# --- refused inputs and folders: the documented status and one line ------------------------------
def list_file(data):
    def make(folder):
        path = os.path.join(scratch, re.sub(r"\W+", "_", folder) + ".list")
        with open(path, "wb") as f:
            f.write(data)
        return ["--list", path]
    return make


def endless_list(folder):
    """A list that never ends, lines of 60000 bytes from a pipe."""
    path = os.path.join(scratch, "endless.fifo")
    os.mkfifo(path)

    def feed():
        try:
            with open(path, "wb") as f:
                while True:
                    f.write(b"x" * 59999 + b"\n")
        except OSError:  # the campaign stopped reading
            pass
    threading.Thread(target=feed, daemon=True).start()
    return ["--list", path]


def read_only_folder(folder):
    """The earlier campaign, in a folder that cannot be written: a read-only
    mount as root (who may write anything else), else by its mode."""
    if os.geteuid() == 0:
        os.makedirs(folder)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", folder]).returncode == 0:
            mounts.append(folder)
            for name in os.listdir(earlier):
                src = os.path.join(earlier, name)
                (shutil.copytree if os.path.isdir(src) else shutil.copy2)(src, os.path.join(folder, name))
            subprocess.run(["mount", "-o", "remount,ro", folder], check=True)
            return [even, odd, "--pairs"]
        os.rmdir(folder)
    copy_of_earlier(folder)
    os.chmod(folder, 0o555)
    return [even, odd, "--pairs"]


def python_main(args):
    """The campaign called from Python, which may hand it a NUL."""
    def make(folder):
        return ["--python", *args]
    return make


def a_file(folder):
    with open(folder, "w") as f:
        f.write("a file\n")
    return [even]


# case: how it is made, exit status, what is said
bad = {
    "a NUL byte in a list line": (list_file(f"{even}\n{odd}\0.txt\n".encode()), 2, r"\.list:2: a NUL byte"),
    "the list /dev/zero": (lambda folder: ["--list", "/dev/zero"], 2, r"zero:1: a line of more than 65536 bytes"),
    "a list without end": (endless_list, 2, r"more than 64 MiB"),
    "a line longer than a list's": (list_file(b"#" * 70000 + b"\n"), 2, r"\.list:1: a line of more than"),
    "a NUL in the folder's path": (python_main([even, "-o", "out\0put"]), 2, r"-o holds a NUL byte"),
    "a NUL in a recording's path": (python_main([f"{even}\0.gz", "-o", "out"]), 2, r"holds a NUL byte"),
    "an unknown scheduler scheme": (lambda folder: [even, "--scheduler", "foo://127.0.0.1:1"], 2,
                                    r"foo:// is not one of Dask's"),
    "a folder that is a file": (a_file, 2, r"is not a folder"),
    "a read-only campaign folder": (read_only_folder, 3, r"cannot write into .*: (Read-only file system|Permission)"),
}
try:
    for what, (make, status, said) in bad.items():
        folder = os.path.join(scratch, "bad", re.sub(r"\W+", "_", what))
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        args = make(folder)
        before = snapshot(folder) if os.path.isdir(folder) else None
        if args[:1] == ["--python"]:  # a NUL cannot be a command's argument: handed over as JSON
            code = "import json, sys, xtalk.campaign.cli as cli; sys.exit(cli.main(json.loads(sys.argv[1])))"
            done = subprocess.run([sys.executable, "-c", code, json.dumps(args[1:])], capture_output=True, text=True,
                                  cwd=scratch, env=dict(os.environ, PYTHONPATH=os.path.join(top, "python")),
                                  timeout=120)
        else:
            done = campaign(*args, "-o", folder, timeout=300)
        # An argument's mistake is said by argparse, after the usage line.
        done.stderr = "\n".join(line for line in own_lines(done.stderr) if not line.startswith("usage:"))
        check(done.returncode == status and re.search(said, done.stderr) and
              ("Traceback" not in done.stderr and done.stderr.strip().count("\n") == 0),
              f"{what}: exit {status} ({done.returncode}), says {said!r} in one line:\n{done.stderr}")
        if before is not None:
            check(snapshot(folder) == before, f"{what}: the folder is as it was")
        elif not os.path.isfile(folder):
            check(not os.path.exists(folder) and not os.path.exists(os.path.join(scratch, "out")),
                  f"{what}: no folder is made")
finally:
    mounts.unmount_all()
    if os.path.isdir(os.path.join(scratch, "bad", "a_read_only_campaign_folder")):
        os.chmod(os.path.join(scratch, "bad", "a_read_only_campaign_folder"), 0o755)


# --- the arguments' mistakes before setup --------------------------------------------------------
# A checkout whose setup fails, as it does where ROOT's Python has no dask (--scheduler asks for it):
# the arguments' mistakes are still said as such.
checkout = os.path.join(scratch, "checkout")
os.makedirs(os.path.join(checkout, "bin"))
shutil.copy2(os.path.join(top, "bin", "xtalk-campaign"), os.path.join(checkout, "bin", "xtalk-campaign"))
shutil.copytree(os.path.join(top, "python"), os.path.join(checkout, "python"),
                ignore=shutil.ignore_patterns("__pycache__"))
shutil.copytree(os.path.join(top, "ana"), os.path.join(checkout, "ana"))  # the address schemes, the version
os.makedirs(os.path.join(checkout, "scripts"))
shutil.copy2(os.path.join(top, "scripts", "ready.sh"), os.path.join(checkout, "scripts", "ready.sh"))
with open(os.path.join(checkout, "scripts", "setup.sh"), "w") as f:
    f.write("#!/bin/sh\necho 'setup: dask and distributed are not installed for the Python that imports ROOT' >&2\n"
            "exit 1\n")
os.chmod(os.path.join(checkout, "scripts", "setup.sh"), 0o755)
command = os.path.join(checkout, "bin", "xtalk-campaign")
for args, status, said in (([even, "-j", "2", "--scheduler", "tcp://127.0.0.1:1"], 2, "-j is for a campaign"),
                           ([even, "--scheduler", "http://127.0.0.1:1"], 2, "http:// is not one of Dask's"),
                           ([even, "--connect-timeout", "0", "--scheduler", "tcp://127.0.0.1:1"], 2,
                            "--connect-timeout takes seconds"),
                           ([even, "--scheduler", "tcp://127.0.0.1:1"], 5, "setup failed")):
    out = os.path.join(scratch, "before_setup")
    done = subprocess.run([command, *args, "-o", out], capture_output=True, text=True)
    check(done.returncode == status and said in done.stderr and not os.path.exists(out),
          f"{args} where setup fails: exit {status} ({done.returncode}), says {said!r}:\n{done.stderr}")

check(not no_stage_left(os.path.join(scratch, "shared")), "no staging folder is left")
finish("campaign folder")
