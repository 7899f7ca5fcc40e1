"""bin/xtalk-report from the outside: the files it writes, its summary, its
refusals and its exit codes.

    python3 tests/report/report_test.py SCRATCH_DIR     (from the repository's top folder)
"""
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

scratch = os.path.abspath(sys.argv[1])
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)


def report(*args):
    return subprocess.run(["bin/xtalk-report", *args], capture_output=True, text=True)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


# The noise-free fixture: its tables are known byte for byte.
out = os.path.join(scratch, "two_trains")
os.makedirs(out)
# A file of the user's under a report file's name is no earlier report: refused, kept.
mine = os.path.join(out, "cross_talk_odd.txt")
with open(mine, "w") as old:
    old.write("a table of the user's, not written by a report\n")
done = report("tests/fixtures/two_trains.txt", "-o", out)
check(done.returncode == 2 and "did not write" in done.stderr and os.listdir(out) == ["cross_talk_odd.txt"] and
      open(mine).read() == "a table of the user's, not written by a report\n",
      f"a folder holding the user's cross_talk_odd.txt is refused with exit 2 and kept:\n{done.stderr}")
os.remove(mine)
done = report("tests/fixtures/two_trains.txt", "-o", out)
check(done.returncode == 0, f"the report succeeds (exit {done.returncode}):\n{done.stdout}{done.stderr}")
for name in ("even", "odd"):
    with open(os.path.join(out, f"cross_talk_{name}.txt"), "rb") as got, \
         open(f"tests/fixtures/two_trains.{name}.txt", "rb") as want:
        check(got.read() == want.read(), f"cross_talk_{name}.txt is the table print_cross_talk writes")
def about(size, width, height):
    """The drawable area of a canvas of that size: ROOT leaves out the window's borders."""
    return size is not None and width - 10 <= size[0] <= width and height - 40 <= size[1] <= height


sizes = {png_size(os.path.join(out, f"amp_ch{c:02d}.png")) for c in range(32)}
check(len(sizes) == 1 and about(next(iter(sizes)), 900, 600), f"32 amplitude graphs of a 900 x 600 canvas, got {sizes}")
with open(os.path.join(out, "amp_all.pdf"), "rb") as f:
    pdf = f.read()
pages = len(re.findall(rb"/Type\s*/Page(?!s)", pdf))
check(pdf.startswith(b"%PDF") and pages == 32, f"amp_all.pdf has 32 pages, found {pages}")
for name, width, height in (("overview.png", 1000, 650), ("headline.png", 900, 600), ("stability.png", 900, 1000),
                            ("pedestal_noise.png", 900, 800)):
    check(about(png_size(os.path.join(out, name)), width, height), f"{name} is there, of a {width} x {height} canvas")
# report.pdf: the summary page, headline, overview, both tables, stability, pedestal and noise, 32 amplitudes.
done_info = subprocess.run(["pdfinfo", "-box", os.path.join(out, "report.pdf")], capture_output=True, text=True)
info = done_info.stdout
check("Pages:           39" in info and "Title:           Cross-talk report of two_trains.txt\n" in info
      and not done_info.stderr,
      f"report.pdf has 39 pages, a title that names the recording, and reads without complaint:\n{info}{done_info.stderr}")
boxes = re.findall(r"(MediaBox|CropBox):\s+([-\d. ]+)", info)
check(len(boxes) == 2 and boxes[0][1].split() == boxes[1][1].split() and boxes[0][1].split()[:2] != ["0.00", "0.00"],
      f"report.pdf's first page is the size of its drawing, no stray crop box: {boxes}")
text = subprocess.run(["pdftotext", "-layout", os.path.join(out, "report.pdf"), "-"], capture_output=True,
                      text=True).stdout
for said in ("trains found    2, 2 used for the statistics", "every train looks as a train should",
             "436 of", "pulsed parity   even channels", "odd channels / mean of the even"):
    check(" ".join(said.split()) in " ".join(text.split()), f"report.pdf says {said!r}")
check(not os.path.exists(out + ".partial"), "no staging folder is left")
summary = done.stdout
for line in ("trains found    2", "samples used    436 of", "480.0 (channel 0) to 494.0 (channel 7) ADC",
             f"written to {out}/"):
    check(line in summary, f"the summary says {line!r}:\n{summary}")

# summary.json, and the same report from a pipe and from standard input: one read is enough.
with open(os.path.join(out, "summary.json")) as f:
    summary_json = json.load(f)
with open("ana/version.h") as f:
    version = re.search(r'xtalk_version = "([0-9.]+)"', f.read())[1]
check(summary_json.get("xtalk_version") == version, f"summary.json names xtalk's version {version}")
check(summary_json["trains"] == 2 and summary_json["samples_used"] == 436 and summary_json["pulsed_parity"] == "even"
      and summary_json["measured_parity"] == "odd" and summary_json["checks"]["failed_trains"] == 0, f"summary.json counts the fixture's trains: {summary_json}")
odd = summary_json["cross_talk"]["odd"]
check([e["channel"] for e in odd] == list(range(1, 32, 2)) and all(0.0195 < e["value"] < 0.0215 for e in odd),
      f"summary.json has the cross-talk of the 16 odd channels: {odd}")
check(set(summary_json["cross_talk"]["overall"]) == {"even", "odd"}, "and one overall value per parity")
check("pulsed parity   even channels" in done.stdout and "odd channels / mean of the even" in done.stdout,
      f"the summary leads with the cross-talk of the parity not pulsed:\n{done.stdout}")

recording = "data/example.txt"
from_file = os.path.join(scratch, "from_file")
check(report(recording, "-o", from_file).returncode == 0, "the example's report")
for how, run in (("a pipe", lambda target: subprocess.run(
                      ["bash", "-c", 'bin/xtalk-report <(cat "$1") -o "$2"', "_", recording, target],
                      capture_output=True, text=True)),
                 ("standard input", lambda target: subprocess.run(
                      ["bin/xtalk-report", "-", "-o", target], stdin=open(recording), capture_output=True, text=True))):
    target = os.path.join(scratch, "from " + how)
    done = run(target)
    check(done.returncode == 0, f"the report from {how} succeeds (exit {done.returncode}):\n{done.stderr}")
    # The plots name the recording as it was given; the numbers must be the same.
    same = [n for n in ("cross_talk_even.txt", "cross_talk_odd.txt", "cross_talk.csv")
            if os.path.exists(os.path.join(target, n)) and
            open(os.path.join(target, n), "rb").read() == open(os.path.join(from_file, n), "rb").read()]
    check(len(same) == 3, f"from {how}: the tables are those of the file ({same} the same)")
    with open(os.path.join(target, "summary.json")) as a, open(os.path.join(from_file, "summary.json")) as b:
        piped, filed = json.load(a), json.load(b)
    piped.pop("recording"), filed.pop("recording")
    # What a rerun compares is known of a regular file only.
    provenance = [(piped.pop(k), filed.pop(k)) for k in ("recording_size", "recording_mtime_ns")]
    check(provenance == [(None, os.path.getsize(recording)), (None, os.stat(recording).st_mtime_ns)],
          f"from {how}: no size and modification time, from the file its own: {provenance}")
    check(piped.pop("library_build") == filed.pop("library_build") != None,  # noqa: E711
          f"from {how}: summary.json names the library's build")
    check(piped == filed, f"from {how}: summary.json is that of the file but for its name")

# xtalk.root read back: in a fresh ROOT process against the library's own
# numbers, and with uproot, as the Python HEP ecosystem reads it.
root_exe = os.path.join(open("build/root-bindir").read().strip(), "root.exe")
root_file = os.path.join(from_file, "xtalk.root")
done = subprocess.run([root_exe, "-l", "-b", "-q", "-e", ".L ana/xtalk.C+", "-e", ".L macros/xtalk_statistics.C+",
                       f'tests/report/read_root_file.C("{root_file}", "{recording}")'], capture_output=True, text=True)
check(done.returncode == 0 and "xtalk.root: passed" in done.stdout, f"xtalk.root reads back in ROOT:\n{done.stdout}{done.stderr}")
uproot_check = """
import json, sys, numpy, uproot
f = uproot.open(sys.argv[1])
summary = json.load(open(sys.argv[2]))
classes = {k.split(";")[0]: v for k, v in f.classnames().items()}
assert classes["amp_ch03"] == "TGraphErrors" and classes["trains"] == "TTree", classes
assert classes["cross_talk_odd"] == "TH2D" and classes["cross_talk_channel_odd"] == "TH1D", classes
values, errors = f["cross_talk_channel_odd"].values(), f["cross_talk_channel_odd"].errors()
want = numpy.array([[e["value"], e["error"]] for e in summary["cross_talk"]["odd"]])
assert numpy.allclose(values, 100 * want[:, 0], rtol=1e-9) and numpy.allclose(errors, 100 * want[:, 1], rtol=1e-9), \
    (values, want)
assert list(f["cross_talk_channel_odd"].axis().centers()) == [e["channel"] for e in summary["cross_talk"]["odd"]]
trains = f["trains"].arrays(["train", "first_sample", "amp"], library="np")
assert len(trains["train"]) == summary["trains"] and trains["amp"].shape[1:] == (15, 32), trains["amp"].shape
print("uproot: passed")
"""
done = subprocess.run([".venv/bin/python", "-c", uproot_check, root_file, os.path.join(from_file, "summary.json")],
                      capture_output=True, text=True)
check(done.returncode == 0 and "uproot: passed" in done.stdout, f"xtalk.root reads with uproot:\n{done.stdout}{done.stderr}")

# cross_talk.csv against summary.json (its pulse averages) and the tables (to their printed digits).
import csv  # noqa: E402

with open(os.path.join(from_file, "cross_talk.csv")) as f:
    rows = list(csv.DictReader(f))
with open(os.path.join(from_file, "summary.json")) as f:
    example_summary = json.load(f)
check(len(rows) == 2 * 15 * 16 and list(rows[0]) == ["parity", "pulse", "channel", "ratio", "error", "measured"],
      f"cross_talk.csv has a row per parity, pulse and channel: {len(rows)}")
shown = {"even": "odd", "odd": "even"}[example_summary["pulsed_parity"]]
check(all(r["measured"] == ("true" if r["parity"] == shown else "false") for r in rows),
      f"cross_talk.csv marks the rows of the {shown} channels, the parity not pulsed, as measured")
for parity in ("even", "odd"):
    for entry in example_summary["cross_talk"][parity]:
        mine = [float(r["ratio"]) for r in rows if r["parity"] == parity and int(r["channel"]) == entry["channel"]]
        # The channel's value is the ratio of its amplitude to the reference, both over the pulses: the
        # pulses' ratios weighted by the reference, which droops by a few per mille along the train.
        check(len(mine) == 15 and abs(sum(mine) / 15 - entry["value"]) <= 1e-3 * abs(entry["value"]),
              f"cross_talk.csv averages to summary.json for channel {entry['channel']}")
    with open(os.path.join(from_file, f"cross_talk_{parity}.txt")) as f:
        table = [line.split() for line in f][1:]
    for r in rows:
        if r["parity"] == parity:
            printed = float(table[int(r["pulse"])][1 + int(r["channel"]) // 2])
            check(abs(float(r["ratio"]) - printed) <= 0.02 * abs(printed),
                  f"cross_talk.csv {parity} pulse {r['pulse']} channel {r['channel']} agrees with the table")

# A folder named with a trailing slash is the same folder; the report replaces its own earlier one,
# and the folder keeps its permissions.
os.chmod(out, 0o700)
done = report("tests/fixtures/two_trains.txt", "-o", out + "/")
check(done.returncode == 0 and not os.path.exists(os.path.join(out, ".partial")) and
      os.path.exists(os.path.join(out, "overview.png")), f"-o DIR/ replaces the earlier report in DIR:\n{done.stderr}")
check(os.stat(out).st_mode & 0o7777 == 0o700, f"DIR keeps its mode 700: {os.stat(out).st_mode & 0o7777:o}")

# The manifest: ASCII JSON listing every file of the report by its size and SHA-256; nothing else is in DIR.
MANIFEST = ".xtalk-report-manifest.json"
with open(os.path.join(out, MANIFEST), "rb") as f:
    manifest = json.loads(f.read().decode("ascii"))
listed = {e["name"]: e for e in manifest["files"]}
check(manifest["program"] == "xtalk-report" and manifest["version"] == 1 and len(listed) == 44
      and set(os.listdir(out)) == set(listed) | {MANIFEST},
      f"DIR holds the 44 files its manifest lists, and the manifest: {sorted(set(os.listdir(out)) ^ set(listed))}")
for name, e in listed.items():
    with open(os.path.join(out, name), "rb") as f:
        data = f.read()
    check(e["size"] == len(data) and e["sha256"] == hashlib.sha256(data).hexdigest(),
          f"the manifest lists {name} by its size and SHA-256")


def snapshot(path):
    """Every entry under `path`, its content's hash (a link's target), to compare before and after."""
    tree = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, path)
            if os.path.islink(full):
                tree[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                tree[rel] = ("folder",)
            else:
                with open(full, "rb") as f:
                    tree[rel] = ("file", hashlib.sha256(f.read()).hexdigest())
    return tree


# A report folder copied with cp -r (no extended attributes: the manifest comes along as a file) is still a
# report: a later report into the copy replaces it, and the original stays as it was.
copied = os.path.join(scratch, "copied")
subprocess.run(["cp", "-r", out, copied], check=True)
original = snapshot(out)
done = report("data/example.txt", "-o", copied)
with open(os.path.join(copied, "summary.json")) as f:
    check(done.returncode == 0 and json.load(f)["recording"].endswith("data/example.txt") and snapshot(out) == original,
          f"a later report replaces a report folder copied with cp -r (exit {done.returncode}):\n{done.stderr}")


# A file system that takes no flags of renameat2 (NFS answers EINVAL to them, as this shim does): the
# report replaces its earlier one all the same, in two renames.
shim_source = os.path.join(scratch, "noflags.c")
with open(shim_source, "w") as f:
    f.write("#define _GNU_SOURCE\n#include <errno.h>\n#include <sys/syscall.h>\n#include <unistd.h>\n"
            "int renameat2(int a, const char *b, int c, const char *d, unsigned int flags) {\n"
            "   if (flags) { errno = EINVAL; return -1; }\n"
            "   return syscall(SYS_renameat2, a, b, c, d, 0);\n}\n")
shim = os.path.join(scratch, "noflags.so")
subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, shim_source], check=True)
on_nfs = os.path.join(scratch, "on_nfs")
for recording in ("tests/fixtures/two_trains.txt", "data/example.txt"):
    done = subprocess.run(["bin/xtalk-report", recording, "-o", on_nfs], capture_output=True, text=True,
                          env=dict(os.environ, LD_PRELOAD=shim))
    with open(os.path.join(on_nfs, "summary.json")) as f:
        check(done.returncode == 0 and json.load(f)["recording"].endswith(recording),
              f"without renameat2's flags, the report of {recording} replaces the one before (exit "
              f"{done.returncode}):\n{done.stderr}")


def edit_manifest(change):
    def apply(folder):
        path = os.path.join(folder, MANIFEST)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(change(text))
    return apply


def add_users_file(folder):
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("mine\n")
    entry = {"name": "notes.txt", "size": 5, "sha256": hashlib.sha256(b"mine\n").hexdigest()}
    edit_manifest(lambda text: text.replace('"files": [', '"files": [\n  ' + json.dumps(entry) + ",", 1))(folder)


first_hash = manifest["files"][0]["sha256"]
# A manifest that is not as the report wrote it vouches for nothing: refused with exit 2, nothing touched.
for what, change in (
        ("a hash changed", edit_manifest(lambda text: text.replace(first_hash, first_hash[::-1], 1))),
        ("an entry added for a file of the user's, with its size and hash", add_users_file),
        ("invalid JSON", edit_manifest(lambda text: text.replace("]", "", 1))),
        ("the manifest missing", lambda folder: os.remove(os.path.join(folder, MANIFEST)))):
    folder = os.path.join(scratch, "edited", what.replace(" ", "_"))
    shutil.copytree(out, folder)
    change(folder)
    before = snapshot(os.path.dirname(folder))
    done = report("tests/fixtures/two_trains.txt", "-o", folder)
    check(done.returncode == 2 and "did not write" in done.stderr and snapshot(os.path.dirname(folder)) == before,
          f"a report folder whose manifest has {what}: refused with exit 2, nothing touched "
          f"(exit {done.returncode}):\n{done.stderr}")
    check(("removed by hand" in done.stderr) == (what == "the manifest missing"),
          f"{what}: the refusal says that a folder without a manifest may be an earlier xtalk's:\n{done.stderr}")

# A recording whose name is not UTF-8: summary.json is valid JSON all the same (a byte that is not UTF-8 is
# written \udcXX, as Python's surrogateescape holds it), and gives the name's bytes back.
odd_name = os.path.join(os.fsencode(scratch), b"run\xff\xfe.txt")
shutil.copyfile("tests/fixtures/two_trains.txt", odd_name)
odd_out = os.path.join(scratch, "odd_name")
done = subprocess.run([b"bin/xtalk-report", odd_name, b"-o", os.fsencode(odd_out)], capture_output=True)
check(done.returncode == 0, f"a recording whose name is not UTF-8 is reported (exit {done.returncode}):\n"
                            f"{done.stderr.decode(errors='replace')}")
try:
    with open(os.path.join(odd_out, "summary.json"), "rb") as f:
        odd_summary = json.loads(f.read().decode("utf-8"))  # strict: no byte that is not UTF-8
    check(os.fsencode(odd_summary["recording"]) == odd_name,
          f"summary.json names the recording, its bytes given back by os.fsencode: {odd_summary['recording']!r}")
except (OSError, ValueError) as e:
    check(False, f"summary.json of a recording whose name is not UTF-8 is valid JSON: {e}")

# Bad arguments: a usage message and exit 2, nothing written.
for args, why in (((), "no arguments"), (("tests/fixtures/two_trains.txt",), "no -o"),
                  (("tests/fixtures/two_trains.txt", "-o"), "-o without a folder"),
                  (("tests/fixtures/two_trains.txt", "-x", "d"), "an unknown option"),
                  (("no/such/recording.txt", "-o", os.path.join(scratch, "x")), "a missing recording")):
    done = report(*args)
    check(done.returncode == 2 and ("usage:" in done.stderr or "cannot read" in done.stderr),
          f"{why}: exit 2 with a reason (exit {done.returncode}, {done.stderr!r})")
check(not os.path.exists(os.path.join(scratch, "x")), "nothing is written for bad arguments")

# A recording without data: the diagnostics, exit 1, and no report at all.
empty = os.path.join(scratch, "no_data.txt")
with open(empty, "w") as f:
    f.write("1 2 3 x\n")
target = os.path.join(scratch, "no_data_report")
done = report(empty, "-o", target + "/")
check(done.returncode == 1, f"no data: exit 1 (exit {done.returncode})")
check("Warning in <xtalk_report>" in done.stderr and "no report written" in done.stderr,
      f"no data: the diagnostics and the refusal are shown:\n{done.stderr}")
check(not os.path.exists(target) and not os.path.exists(target + ".partial"), "no data: no report folder")

# XTALK_KERNELS forces a set of reading kernels: the portable one, which every processor runs, writes
# the fixture's tables too; a name that is no set is said, with the sets there are, and nothing is read.
kernels_out = os.path.join(scratch, "portable_kernels")
done = subprocess.run(["bin/xtalk-report", "tests/fixtures/two_trains.txt", "-o", kernels_out],
                      capture_output=True, text=True, env=dict(os.environ, XTALK_KERNELS="portable"))
check(done.returncode == 0, f"the report with the portable kernels succeeds (exit {done.returncode}):\n{done.stderr}")
for name in ("even", "odd"):
    with open(os.path.join(kernels_out, f"cross_talk_{name}.txt"), "rb") as got, \
         open(f"tests/fixtures/two_trains.{name}.txt", "rb") as want:
        check(got.read() == want.read(), f"with the portable kernels, cross_talk_{name}.txt is the fixture's")
kernels_out = os.path.join(scratch, "no_such_kernels")
done = subprocess.run(["bin/xtalk-report", "tests/fixtures/two_trains.txt", "-o", kernels_out],
                      capture_output=True, text=True, env=dict(os.environ, XTALK_KERNELS="avx9"))
check(done.returncode == 4 and "XTALK_KERNELS=avx9: no such kernel set (there are portable, sse, avx2, avx512)"
      in done.stderr and not os.path.exists(kernels_out),
      f"XTALK_KERNELS=avx9 is said, exit 4, no report (exit {done.returncode}):\n{done.stderr}")

finish("report")
