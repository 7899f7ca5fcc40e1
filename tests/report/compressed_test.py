"""Compressed recordings through the whole program: analyse_tree (on one
thread and after ROOT::EnableImplicitMT) and bin/xtalk-report on a .gz and a
.zst made by gzip and zstd give the tables and summary of the plain file, from
a file and from standard input; a truncated one is a read error with its reason
(the report's exit status 4).

    python3 tests/report/compressed_test.py ROOT_EXE SCRATCH_DIR     (from the repository's top folder)
"""
import json
import os
import shutil
import subprocess
import sys
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

root_exe, scratch = sys.argv[1], os.path.abspath(sys.argv[2])
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)

plain = os.path.join(scratch, "run.txt")
shutil.copyfile("data/example.txt", plain)
# Named without their usual endings: the first bytes tell the format, never the name.
recordings = {"plain": plain}
for name, command in (("gzip", ["gzip", "-c"]), ("zstd", ["zstd", "-q", "-c"])):
    recordings[name] = os.path.join(scratch, f"run_{name}.dat")
    with open(plain, "rb") as src, open(recordings[name], "wb") as dst:
        subprocess.run(command, stdin=src, stdout=dst, check=True)
truncated = os.path.join(scratch, "cut.txt.gz")
with open(recordings["gzip"], "rb") as f:
    data = f.read()
with open(truncated, "wb") as f:
    f.write(data[:len(data) // 2])


def analyse_tree(path, threads):
    """The tables analyse_tree leaves, printed to the last bit, and its messages."""
    mt = f"ROOT::EnableImplicitMT({threads});" if threads > 1 else ""
    done = subprocess.run([root_exe, "-l", "-b", "-q", "-e", ".L ana/xtalk.C+", "-e",
                           f'{mt} analyse_tree("{path}"); for (int c = 0; c < nchan; ++c) {{ printf("T %a", pedestals[c]);'
                           ' for (int k = 0; k < npeaks; ++k) printf(" %a", peaks[k][c]); printf("\\n"); }'],
                          capture_output=True, text=True)
    tables = [line for line in done.stdout.splitlines() if line.startswith("T ")]
    return tables, done.stdout + done.stderr


want, _ = analyse_tree(plain, 1)
check(len(want) == 32 and "nan" not in " ".join(want), f"the plain file's tables: {want[:2]}")
for name in ("gzip", "zstd"):
    for threads in (1, 4):
        tables, said = analyse_tree(recordings[name], threads)
        check(tables == want, f"analyse_tree on the {name} file, {threads} threads: the plain file's tables:\n{said}")
        check("Error" not in said and "Warning" not in said, f"... and no message:\n{said}")
tables, said = analyse_tree(truncated, 1)
check("Error in <analyse_tree>: error reading" in said and "gzip-decompressed text" in said
      and "the gzip stream is truncated" in said and "the data ends there" in said,
      f"analyse_tree on a truncated .gz: the read error and its reason:\n{said}")


def report(path, target, stdin=None):
    return subprocess.run(["bin/xtalk-report", path, "-o", target], stdin=stdin, capture_output=True, text=True)


def outputs(target):
    """The report's numbers: the tables, the CSV and summary.json but for the recording's name."""
    got = {}
    for name in ("cross_talk_even.txt", "cross_talk_odd.txt", "cross_talk.csv"):
        with open(os.path.join(target, name), "rb") as f:
            got[name] = f.read()
    with open(os.path.join(target, "summary.json")) as f:
        summary = json.load(f)
    # What names the recording file itself: the compressed file is another file.
    for identity in ("recording", "recording_size", "recording_mtime_ns"):
        summary.pop(identity)
    got["summary.json"] = summary
    return got


reports = {}
for name, path in recordings.items():
    target = os.path.join(scratch, f"report_{name}")
    done = report(path, target)
    check(done.returncode == 0, f"the report of the {name} file succeeds (exit {done.returncode}):\n{done.stderr}")
    if done.returncode == 0:
        reports[name] = outputs(target)
        check("trains found    20" in done.stdout, f"its summary counts the trains:\n{done.stdout}")
target = os.path.join(scratch, "report_stdin")
with open(recordings["zstd"], "rb") as stdin:
    done = report("-", target, stdin=stdin)
check(done.returncode == 0, f"the report of zstd on standard input succeeds (exit {done.returncode}):\n{done.stderr}")
if done.returncode == 0:
    reports["zstd on standard input"] = outputs(target)
for name in ("gzip", "zstd", "zstd on standard input"):
    check(name in reports and "plain" in reports and reports[name] == reports["plain"],
          f"the report of the {name} recording has the plain file's tables and summary")

target = os.path.join(scratch, "report_cut")
done = report(truncated, target)
check(done.returncode == 4 and "the gzip stream is truncated" in done.stderr and not os.path.exists(target),
      f"a truncated .gz: exit 4, the reason, nothing written (exit {done.returncode}):\n{done.stderr}")

finish("compressed")
