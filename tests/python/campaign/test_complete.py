"""The campaign publishes only files that are whole (xtalk/campaign/complete.py):
its check of each kind of file against damaged copies of real ones (cut short,
a trailer without its table, a table that points elsewhere), and the campaign
on a nearly full disk, where it either publishes every file whole (exit 0) or
fails with exit 3 and leaves the earlier files as they were.

    python -m pytest tests/python/campaign/test_complete.py   (from the repository's top folder,
                                                              with the Python that imports ROOT)

The full disks are tmpfs mounts, which need root: without it that test is
skipped, and says why.
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import warnings

import pytest

from campaign_inputs import campaign, fresh_scratch, make_recording, no_stage_left, read_csv
from xtalk.campaign.complete import file_problem

CAMPAIGN_FILES = ("campaign.csv", "campaign.root", "campaign.pdf", "campaign_trend.png", "pairs.csv", "campaign.html")
MANIFEST = ".xtalk-campaign-manifest.json"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def contents(folder):
    """The campaign files and manifest in `folder`, None for one that is not there."""
    return {name: read(os.path.join(folder, name)) if os.path.exists(os.path.join(folder, name)) else None
            for name in CAMPAIGN_FILES + (MANIFEST,)}


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    scratch = tmp_path_factory.mktemp("recordings")
    paths = []
    for name, pulsed, xtalk, seed in (("even", "even", 0.02, 1), ("odd", "odd", 0.03, 2)):
        paths.append(str(scratch / (name + ".txt")))
        make_recording(paths[-1], pulsed, xtalk, seed)
    return paths


@pytest.fixture(scope="module")
def earlier(recordings, tmp_path_factory):
    """The folder of a complete campaign of the two recordings, paired."""
    folder = str(tmp_path_factory.mktemp("campaigns") / "earlier")
    first = campaign(*recordings, "--pairs", "-o", folder)
    assert first.returncode == 0, f"the earlier campaign is complete:\n{first.stdout}{first.stderr}"
    return folder


@pytest.fixture(scope="module")
def files(earlier):
    return {name: read(os.path.join(earlier, name)) for name in CAMPAIGN_FILES}


# --- the check, against damaged copies -----------------------------------------------------------
def startxref(pdf):
    return re.search(rb"startxref\s+(\d+)\s+%%EOF\s*$", pdf)


def first_entry(pdf):
    return re.search(rb"xref\s+\d+ \d+\s+(?:\d{10} \d{5} f[ \r\n]{2})*(\d{10}) \d{5} n", pdf)


def replaced(data, match, group, new):
    return data[:match.start(group)] + new + data[match.end(group):]


def test_the_pdf_has_what_the_damages_change(files):
    pdf = files["campaign.pdf"]
    assert startxref(pdf) and first_entry(pdf), \
        "campaign.pdf has the startxref and the table the damages below change"


# what: the file, how it is damaged (None: as written), what the check says (None: nothing)
DAMAGED = [
    ("the PDF as written", "campaign.pdf", None, None),
    ("the PDF cut at 4096 bytes", "campaign.pdf", lambda pdf: pdf[:4096], r"no %%EOF at its end"),
    ("the PDF cut before its last byte", "campaign.pdf", lambda pdf: pdf.rstrip()[:-1], r"no %%EOF at its end"),
    ("the PDF cut, a %%EOF put after it", "campaign.pdf", lambda pdf: pdf[:4096] + b"\n%%EOF\n",
     r"startxref does not lead to its cross-reference table"),
    ("the PDF's startxref off by 7", "campaign.pdf",
     lambda pdf: replaced(pdf, startxref(pdf), 1, b"%d" % (int(startxref(pdf)[1]) - 7)),
     r"startxref does not lead to its cross-reference table"),
    ("the PDF's first object elsewhere", "campaign.pdf",
     lambda pdf: replaced(pdf, first_entry(pdf), 1, b"%010d" % (int(first_entry(pdf)[1]) + 3)),
     r"object \d+ is not where its cross-reference table puts it"),
    ("the PDF's trailer without its root", "campaign.pdf", lambda pdf: pdf.replace(b"/Root", b"/Rxxx"),
     r"no complete trailer"),
    ("the PNG as written", "campaign_trend.png", None, None),
    ("the PNG cut in half", "campaign_trend.png", lambda png: png[:len(png) // 2], r"cut short"),
    ("the PNG with a byte changed", "campaign_trend.png", lambda png: png[:200] + bytes([png[200] ^ 1]) + png[201:],
     r"chunk is damaged"),
    ("the ROOT file as written", "campaign.root", None, None),
    ("the ROOT file cut in half", "campaign.root", lambda data: data[:len(data) // 2],
     r"ROOT (had to recover it|cannot open it)"),
    ("the ROOT file cut at 4096 bytes", "campaign.root", lambda data: data[:4096],
     r"ROOT (had to recover it|cannot open it)|does not hold"),
]


@pytest.mark.parametrize("what, name, damage, said", DAMAGED, ids=[case[0] for case in DAMAGED])
def test_the_check_of_a_damaged_copy(files, tmp_path, what, name, damage, said):
    path = str(tmp_path / ("damaged" + os.path.splitext(name)[1]))
    with open(path, "wb") as f:
        f.write(files[name] if damage is None else damage(files[name]))
    problem = file_problem(path, None, {"campaign": 2, "pairs": 1})
    assert problem is None if said is None else bool(problem and re.search(said, problem)), \
        f"{what}: the check says {said!r}: {problem!r}"


def test_a_table_is_whole_when_it_holds_every_byte(files, earlier, tmp_path):
    table = str(tmp_path / "campaign.csv")
    with open(table, "wb") as f:
        f.write(files["campaign.csv"][:-10])
    assert file_problem(table, files["campaign.csv"]) is not None \
        and file_problem(os.path.join(earlier, "campaign.csv"), files["campaign.csv"]) is None, \
        "a table is whole when it holds every byte written"


def test_a_root_file_is_whole_when_it_holds_every_entry(earlier):
    assert file_problem(os.path.join(earlier, "campaign.root"), None, {"campaign": 3, "pairs": 1}) is not None, \
        "a ROOT file is whole when it holds every entry of its trees"


# the objects asked for, what the check says (None: nothing)
OBJECTS = [
    (["trend", "cross_talk_map", "pedestal_map", "noise_map"], None),
    (["trend", "channels_map"], "it does not hold channels_map"),
]


@pytest.mark.parametrize("objects, said", OBJECTS, ids=["the drawings written", "one never written"])
def test_a_root_file_is_whole_when_it_holds_every_drawing(earlier, objects, said):
    assert file_problem(os.path.join(earlier, "campaign.root"), None, {"campaign": 2, "pairs": 1}, objects) == said


# --- a nearly full disk ------------------------------------------------------------------------
FREES = [0, 4096, 8192, 16384, 24576, 32768, 40960, 49152, 57344, 65536, 81920, 98304, 131072, 262144, 1048576]


@pytest.fixture
def disks(tmp_path_factory):
    """A folder for the tmpfs mounts beside pytest's own (which pytest removes
    before each run, and could not with a disk mounted in it): what a run that
    was killed left mounted there is unmounted first, what this test mounts at
    its end."""
    scratch = str(tmp_path_factory.getbasetemp()) + "-disks"
    mounts = fresh_scratch(scratch)
    try:
        yield mounts, scratch
    finally:
        mounts.unmount_all()


def test_on_a_nearly_full_disk(recordings, earlier, disks):
    mounts, scratch = disks
    pages = re.search(r"Pages: +\d+", subprocess.run(["pdfinfo", os.path.join(earlier, "campaign.pdf")],
                                                     capture_output=True, text=True).stdout)[0]

    def on_full_disk(free):
        """The earlier campaign copied onto a disk with `free` bytes left, and the
        campaign run into it again with another label name (new plots): the
        outcome and what its folder holds."""
        point = os.path.join(scratch, "disk", str(free))
        os.makedirs(point)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", point], capture_output=True,
                              text=True)
        if done.returncode != 0:
            return done.stderr.strip() or f"mount exited with {done.returncode}", None, None, None, None
        mounts.append(point)
        folder = os.path.join(point, "campaign")
        shutil.copytree(earlier, folder)
        before = contents(folder)
        filler = os.path.join(point, "filler")
        # The disk filled, then `free` bytes given back; unbuffered, so that what a
        # write could not put on the disk is not written again when the file is closed.
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
            except OSError:
                pass
        with open(filler, "r+b") as f:
            f.truncate(max(0, os.path.getsize(filler) - free))
        done = campaign(*recordings, "--pairs", "-o", folder, "--label-name", "on a full disk")
        after = contents(folder)
        return None, done, before, after, folder

    def whole(folder):
        """What is wrong with the campaign files in `folder`, by other readers than the campaign's own check."""
        with warnings.catch_warnings():  # PyPI's ROOT says it is an alpha release
            warnings.simplefilter("ignore", UserWarning)
            import ROOT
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
        if (len(read_csv(os.path.join(folder, "campaign.csv"))) != 2
                or len(read_csv(os.path.join(folder, "pairs.csv"))) != 1):
            wrong.append("the tables do not hold their rows")
        return wrong

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(on_full_disk, FREES))
    if results[0][0]:
        pytest.skip(f"no tmpfs mount for the full disks: {results[0][0]}")
    failed = []  # each disk's checks, all of them, before the test fails
    outcomes = set()
    for free, (why, done, before, after, folder) in zip(FREES, results):
        what = f"{free // 1024} KiB free"
        if why is not None:
            failed.append(f"{what}: mounted ({why})")
            continue
        outcomes.add(done.returncode)
        if done.returncode == 0:
            wrong = whole(folder)
            if wrong or not all(after[n] != before[n] for n in ("campaign.pdf", "campaign_trend.png")):
                failed.append(f"{what}: exit 0 with every campaign file new and whole: {wrong}")
        else:
            # ROOT says what it could not write in its own words; the campaign in one line of its own.
            own = [line for line in done.stderr.splitlines() if line.startswith("xtalk-campaign:")]
            if not (done.returncode == 3 and len(own) == 1 and "Traceback" not in done.stderr
                    and re.search(r"not complete|No space left|writing campaign\.root failed", own[0])):
                failed.append(f"{what}: exit 3 ({done.returncode}) and the reason in one line:\n{done.stderr}")
            if after != before:
                failed.append(f"{what}: the earlier campaign files and manifest are as they were")
        if no_stage_left(folder):
            failed.append(f"{what}: no staging folder is left: {no_stage_left(folder)}")
    if outcomes != {0, 3}:
        failed.append(f"the disks meet both outcomes, too full and enough room: {sorted(outcomes)}")
    assert not failed, "\n".join(failed)
