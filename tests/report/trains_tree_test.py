"""xtalk.root's tree of trains, compressed in chunks on several threads
(XTALK_TRAINS_CHUNK trains each, macros/xtalk_report.C) and appended in order:
for each chunk size and number of threads, the tree read with uproot holds
every entry of the tree a one-chunk report fills on its own thread, in the
same order, with the same layout and title, every basket of it compressed
with ZLIB, and the file the same other objects.

    python3 tests/report/trains_tree_test.py SCRATCH_DIR MAKE_RECORDING    (from the repository's top folder)
"""
import json
import os
import shutil
import subprocess
import sys
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

scratch = os.path.abspath(sys.argv[1])
make_recording = sys.argv[2]
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)

TRAINS = 50
recording = os.path.join(scratch, "recording.txt")
subprocess.run([make_recording, "--seed", "5", "--trains", str(TRAINS), "-o", recording], check=True)


def report(name, chunk, threads):
    out = os.path.join(scratch, name)
    env = dict(os.environ, XTALK_TRAINS_CHUNK=str(chunk))
    done = subprocess.run(["bin/xtalk-report", recording, "-o", out, *(["-j", threads] if threads else [])],
                          capture_output=True, text=True, env=env)
    check(done.returncode == 0, f"{name}: the report succeeds (exit {done.returncode}):\n{done.stderr}")
    return os.path.join(out, "xtalk.root")


# What uproot reads of the tree and of the file, printed as one line of JSON: every branch's values,
# the branches' types, the tree's title, the file's keys with their classes, and the compression of
# the baskets of each branch as their headers name it ("ZL" for ZLIB), "none" for those ROOT stored
# uncompressed, as it does a basket that compression would not make smaller.
read_tree = r"""
import json, sys, uproot
f = uproot.open(sys.argv[1])
t = f["trains"]
raw = open(sys.argv[1], "rb")
codecs = {}
for b in t.branches:
    for i in range(b.num_baskets):
        key = b.basket_key(i)
        raw.seek(key.data_cursor.index)
        stored = key.fNbytes - key.fKeylen == key.fObjlen
        codecs.setdefault(b.name, set()).add("none" if stored else raw.read(2).decode("latin-1"))
arrays = t.arrays(library="np")
print(json.dumps({"title": t.title, "types": [(b.name, b.typename) for b in t.branches],
                  "values": {k: v.tolist() for k, v in arrays.items()},
                  "codecs": {k: sorted(v) for k, v in codecs.items()}, "amp_baskets": t["amp"].num_baskets,
                  "classes": sorted(f.classnames().items())}))
"""


def contents(path):
    done = subprocess.run([".venv/bin/python", "-c", read_tree, path], capture_output=True, text=True)
    check(done.returncode == 0, f"uproot reads {path}:\n{done.stderr}")
    return json.loads(done.stdout) if done.returncode == 0 else None


def zlib_only(codecs):
    """amp's baskets all ZLIB, the others ZLIB or stored."""
    return codecs["amp"] == ["ZL"] and all(set(c) <= {"ZL", "none"} for c in codecs.values())


# The reference: one chunk, filled on the report's own thread.
reference = contents(report("one_chunk", 10 * TRAINS, None))
if reference:
    check(reference["values"]["train"] == list(range(1, TRAINS + 1)),
          f"the reference holds trains 1 to {TRAINS} in order: {reference['values']['train']}")
    check(zlib_only(reference["codecs"]), f"the reference's baskets are ZLIB: {reference['codecs']}")

# chunk size, threads (-j; None: every core): chunks more than the threads and not dividing the
# trains, one thread, chunks that divide them, a last chunk of one train.
cases = [(7, "1"), (7, "3"), (7, None), (25, None), (49, "2")]
for chunk, threads in cases:
    name = f"chunk{chunk}_j{threads or 'all'}"
    got = contents(report(name, chunk, threads))
    if not got or not reference:
        continue
    for what in ("title", "types", "classes"):  # the tree's title and branches, the file's objects
        check(got[what] == reference[what], f"{name}: the {what} are the reference's: {got[what]}")
    differ = [k for k in reference["values"] if got["values"].get(k) != reference["values"][k]]
    check(not differ and list(got["values"]) == list(reference["values"]),
          f"{name}: every entry of the tree is the reference's, in order (branches that differ: {differ})")
    check(zlib_only(got["codecs"]), f"{name}: every basket is compressed with ZLIB: {got['codecs']}")
    check(got["amp_baskets"] >= -(-TRAINS // chunk),
          f"{name}: amp has a basket of each chunk at least ({got['amp_baskets']} baskets)")

finish("trains tree")
