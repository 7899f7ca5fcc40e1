"""The campaign publishes only files that are whole: its check of each kind of
file against damaged copies of real ones (cut short, a trailer without its
table, a table that points elsewhere), and the campaign on a nearly full disk,
where it either publishes every file whole (exit 0) or fails with exit 3 and
leaves the earlier files as they were.

    python tests/campaign/complete_files_test.py SCRATCH_DIR    (from the repository's top folder,
                                                                  with the Python that imports ROOT)

The full disks are tmpfs mounts, which need root: without it those cases are
skipped, and say so.
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import warnings
sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "common"), os.path.join(here, "..", "..", "python")]
from checks import check, finish  # noqa: E402
from campaign_inputs import campaign, fresh_scratch, make_recording, no_stage_left, read_csv  # noqa: E402
from xtalk.campaign.complete import file_problem  # noqa: E402
with warnings.catch_warnings():  # PyPI's ROOT says it is an alpha release
    warnings.simplefilter("ignore", UserWarning)
    import ROOT  # noqa: E402

CAMPAIGN_FILES = ("campaign.csv", "campaign.root", "campaign.pdf", "campaign_trend.png", "pairs.csv")
MANIFEST = ".xtalk-campaign-manifest.json"
scratch = os.path.abspath(sys.argv[1])
mounts = fresh_scratch(scratch)
recordings = []
for name, pulsed, xtalk, seed in (("even", "even", 0.02, 1), ("odd", "odd", 0.03, 2)):
    recordings.append(os.path.join(scratch, name + ".txt"))
    make_recording(recordings[-1], pulsed, xtalk, seed)
earlier = os.path.join(scratch, "earlier")
first = campaign(*recordings, "--pairs", "-o", earlier)
check(first.returncode == 0, f"the earlier campaign is complete:\n{first.stdout}{first.stderr}")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def contents(folder):
    """The campaign files and manifest in `folder`, None for one that is not there."""
    return {name: read(os.path.join(folder, name)) if os.path.exists(os.path.join(folder, name)) else None
            for name in CAMPAIGN_FILES + (MANIFEST,)}


files = {name: read(os.path.join(earlier, name)) for name in CAMPAIGN_FILES}
pages = re.search(r"Pages: +\d+", subprocess.run(["pdfinfo", os.path.join(earlier, "campaign.pdf")],
                                                 capture_output=True, text=True).stdout)[0]
pdf = files["campaign.pdf"]
startxref = re.search(rb"startxref\s+(\d+)\s+%%EOF\s*$", pdf)
first_entry = re.search(rb"xref\s+\d+ \d+\s+(?:\d{10} \d{5} f[ \r\n]{2})*(\d{10}) \d{5} n", pdf)
check(startxref and first_entry, "campaign.pdf has the startxref and the table the damages below change")


def replaced(data, match, group, new):
    return data[:match.start(group)] + new + data[match.end(group):]


# --- the check, against damaged copies -----------------------------------------------------------
# name: the file, its damaged content (None: as written), what the check says (None: nothing)
damaged = {
    "the PDF as written": ("campaign.pdf", None, None),
    "the PDF cut at 4096 bytes": ("campaign.pdf", pdf[:4096], r"no %%EOF at its end"),
    "the PDF cut before its last byte": ("campaign.pdf", pdf.rstrip()[:-1], r"no %%EOF at its end"),
    "the PDF cut, a %%EOF put after it": ("campaign.pdf", pdf[:4096] + b"\n%%EOF\n", r"startxref does not lead to its cross-reference table"),
    "the PDF's startxref off by 7": ("campaign.pdf", replaced(pdf, startxref, 1, b"%d" % (int(startxref[1]) - 7)),
                                     r"startxref does not lead to its cross-reference table"),
    "the PDF's first object elsewhere": ("campaign.pdf",
                                         replaced(pdf, first_entry, 1, b"%010d" % (int(first_entry[1]) + 3)),
                                         r"object \d+ is not where its cross-reference table puts it"),
    "the PDF's trailer without its root": ("campaign.pdf", pdf.replace(b"/Root", b"/Rxxx"),
                                           r"no complete trailer"),
    "the PNG as written": ("campaign_trend.png", None, None),
    "the PNG cut in half": ("campaign_trend.png", files["campaign_trend.png"][:len(files["campaign_trend.png"]) // 2],
                            r"cut short"),
    "the PNG with a byte changed": ("campaign_trend.png",
                                    files["campaign_trend.png"][:200] + bytes([files["campaign_trend.png"][200] ^ 1])
                                    + files["campaign_trend.png"][201:], r"chunk is damaged"),
    "the ROOT file as written": ("campaign.root", None, None),
    "the ROOT file cut in half": ("campaign.root", files["campaign.root"][:len(files["campaign.root"]) // 2],
                                 r"ROOT (had to recover it|cannot open it)"),
    "the ROOT file cut at 4096 bytes": ("campaign.root", files["campaign.root"][:4096],
                                        r"ROOT (had to recover it|cannot open it)|does not hold"),
}
damage_dir = os.path.join(scratch, "damaged")
os.makedirs(damage_dir)
for what, (name, data, said) in damaged.items():
    path = os.path.join(damage_dir, re.sub(r"\W+", "_", what) + os.path.splitext(name)[1])
    with open(path, "wb") as f:
        f.write(files[name] if data is None else data)
    problem = file_problem(path, None, {"campaign": 2, "pairs": 1})
    check(problem is None if said is None else bool(problem and re.search(said, problem)),
          f"{what}: the check says {said!r}: {problem!r}")
table = os.path.join(damage_dir, "campaign.csv")
with open(table, "wb") as f:
    f.write(files["campaign.csv"][:-10])
check(file_problem(table, files["campaign.csv"]) is not None
      and file_problem(os.path.join(earlier, "campaign.csv"), files["campaign.csv"]) is None,
      "a table is whole when it holds every byte written")
check(file_problem(os.path.join(earlier, "campaign.root"), None, {"campaign": 3, "pairs": 1})
      is not None, "a ROOT file is whole when it holds every entry of its trees")


# --- a nearly full disk ------------------------------------------------------------------------
def on_full_disk(free):
    """The earlier campaign copied onto a disk with `free` bytes left, and the
    campaign run into it again with another label name (new plots): the
    outcome and what its folder holds."""
    point = os.path.join(scratch, "disk", str(free))
    os.makedirs(point)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", point], capture_output=True, text=True)
    if done.returncode != 0:
        return done.stderr.strip() or f"mount exited with {done.returncode}", None, None, None
    mounts.append(point)
    folder = os.path.join(point, "campaign")
    shutil.copytree(earlier, folder)
    before = contents(folder)
    filler = os.path.join(point, "filler")
    with open(filler, "wb") as f:  # the disk filled, then `free` bytes given back
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError:
            pass
    with open(filler, "r+b") as f:
        f.truncate(max(0, os.path.getsize(filler) - free))
    done = campaign(*recordings, "--pairs", "-o", folder, "--label-name", "on a full disk")
    after = contents(folder)
    return None, done, before, after, folder


def whole(folder):
    """What is wrong with the campaign files in `folder`, by other readers than the campaign's own check."""
    wrong = []
    info = subprocess.run(["pdfinfo", os.path.join(folder, "campaign.pdf")], capture_output=True, text=True)
    if info.returncode != 0 or info.stderr.strip() or pages not in info.stdout:
        wrong.append(f"pdfinfo: {info.stderr.strip()} {info.returncode}")
    png = read(os.path.join(folder, "campaign_trend.png"))
    if not png.endswith(b"IEND\xaeB`\x82"):
        wrong.append("the PNG does not end with its IEND chunk")
    f = ROOT.TFile.Open(os.path.join(folder, "campaign.root"))
    if not f or f.IsZombie() or f.TestBit(ROOT.TFile.kRecovered) or f.Get("campaign").GetEntries() != 2:
        wrong.append("ROOT does not read campaign.root as written")
    if f:
        f.Close()
    if len(read_csv(os.path.join(folder, "campaign.csv"))) != 2 or len(read_csv(os.path.join(folder, "pairs.csv"))) != 1:
        wrong.append("the tables do not hold their rows")
    return wrong


frees = [0, 4096, 8192, 16384, 24576, 32768, 40960, 49152, 57344, 65536, 81920, 98304, 131072, 262144, 1048576]
outcomes = set()
try:
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(on_full_disk, frees))
    if results[0][0]:
        print(f"campaign complete files: the full-disk cases skipped: {results[0][0]}")
    else:
        for free, (why, done, before, after, folder) in zip(frees, results):
            what = f"{free // 1024} KiB free"
            if not check(why is None, f"{what}: mounted ({why})"):
                continue
            outcomes.add(done.returncode)
            print(f"{what}: exit {done.returncode}")
            if done.returncode == 0:
                wrong = whole(folder)
                check(not wrong and all(after[n] != before[n] for n in ("campaign.pdf", "campaign_trend.png")),
                      f"{what}: exit 0 with every campaign file new and whole: {wrong}")
            else:
                # ROOT says what it could not write in its own words; the campaign in one line of its own.
                own = [line for line in done.stderr.splitlines() if line.startswith("xtalk-campaign:")]
                check(done.returncode == 3 and len(own) == 1 and "Traceback" not in done.stderr
                      and re.search(r"not complete|No space left|writing campaign\.root failed", own[0]),
                      f"{what}: exit 3 ({done.returncode}) and the reason in one line:\n{done.stderr}")
                check(after == before, f"{what}: the earlier campaign files and manifest are as they were")
            check(not no_stage_left(folder), f"{what}: no staging folder is left: {no_stage_left(folder)}")
        check(outcomes == {0, 3}, f"the disks meet both outcomes, too full and enough room: {sorted(outcomes)}")
finally:
    mounts.unmount_all()
finish("campaign complete files")
