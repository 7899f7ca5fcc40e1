"""The campaign's recordings (xtalk/campaign/recordings.py): the list file as it
is read (fields, comments, names that are not UTF-8, the lines and files it
refuses), the report folders' names, and the pairs.

    python -m pytest tests/python/campaign/test_recordings.py   (from the repository's top folder)
"""
import os

import pytest

from xtalk.campaign.base import Failure
from xtalk.campaign.recordings import (LIST_LINE_LIMIT, Entry, base_name, is_address, make_pairs, name_entries,
                                       read_list, recording_argument)

# what: the list file's bytes, and its entries as (path, label, pair, line) or the reason it is refused
LISTS = [
    ("paths alone", b"a.txt\nb.txt\n", [("a.txt", "", "", 1), ("b.txt", "", "", 2)]),
    ("labels and pairs", b"a.txt\t1.5\tp\nb.txt\t 2 \t p \n", [("a.txt", "1.5", "p", 1), ("b.txt", "2", "p", 2)]),
    ("blank lines and comments left out", b"\n# a comment\n   \n  # indented\na.txt\n", [("a.txt", "", "", 5)]),
    ("Windows line ends", b"a.txt\tx\r\nb.txt\r\n", [("a.txt", "x", "", 1), ("b.txt", "", "", 2)]),
    ("no line end at the end", b"a.txt", [("a.txt", "", "", 1)]),
    ("a name that is not UTF-8, as the system gives it", b"caf\xe9.txt\t\xb5V\n",
     [(os.fsdecode(b"caf\xe9.txt"), "\\xb5V", "", 1)]),
    ("spaces inside a path kept, with tabs", b" a b.txt\tx\n", [(" a b.txt", "x", "", 1)]),
    ("fields separated by spaces", b"a.txt  1.5 p\nb.txt\t2\n", [("a.txt", "1.5", "p", 1), ("b.txt", "2", "", 2)]),
    ("a name with spaces in quotes", b"'run 7.txt' \"a label\" p\n\"say \\\"hi\\\".txt\"\n",
     [("run 7.txt", "a label", "p", 1), ('say "hi".txt', "", "", 2)]),
    ("a quote not closed", b"'run 7.txt 1.5\n", r':1: no closing quotation; a line is PATH \[LABEL \[PAIR\]\]'),
    ("four fields", b"a.txt\t1\tp\textra\n", r":1: more than three fields \(4\); a line is PATH"),
    ("four fields, by spaces", b"a.txt 1 p extra\n", r":1: more than three fields \(4\)"),
    ("a label without a path", b"a.txt\n\tlabel\n", r":2: no recording before the tab"),
    ("a NUL byte", b"a.txt\nb\0.txt\n", r":2: a NUL byte in the line"),
    ("a line too long", b"a.txt\n" + b"x" * (LIST_LINE_LIMIT + 1) + b"\n",
     rf":2: a line of more than {LIST_LINE_LIMIT} bytes"),
    ("a line just short enough", b"x" * (LIST_LINE_LIMIT - 1) + b"\n", [("x" * (LIST_LINE_LIMIT - 1), "", "", 1)]),
]


@pytest.mark.parametrize("what, data, want", LISTS, ids=[case[0] for case in LISTS])
def test_read_list(tmp_path, what, data, want):
    path = tmp_path / "list.txt"
    path.write_bytes(data)
    if isinstance(want, str):
        with pytest.raises(Failure, match=want) as refused:
            read_list(str(path))
        assert refused.value.status == 2 and str(refused.value).startswith(str(path))
    else:
        got = [(e.path, e.label, e.pair, e.where) for e in read_list(str(path))]
        assert got == [(p, label, pair, f"{path}:{line}") for p, label, pair, line in want]


def test_a_list_that_cannot_be_read(tmp_path):
    with pytest.raises(Failure, match=r"cannot read the list .*missing\.txt: No such file") as refused:
        read_list(str(tmp_path / "missing.txt"))
    assert refused.value.status == 2


# the recording, its report folder's name
BASE_NAMES = [
    ("runs/bias_50V.txt", "bias_50V"),
    ("runs/bias_50V.txt.gz", "bias_50V"),
    ("runs/BIAS.DAT.ZST", "BIAS"),
    ("runs/r.tar.xz", "r.tar"),
    ("runs/.txt", ".txt"),  # nothing left before the suffix: kept
    ("runs/caf\u00e9 at 5 V.txt", "caf__at_5_V"),
    ("runs/...", "recording"),
    ("root://host//data/r1.txt.gz?x=1", "r1"),
    ("https://host/data/dir/", "dir"),
    ("folder/sub/", "sub"),
]


@pytest.mark.parametrize("path, want", BASE_NAMES)
def test_base_name(path, want):
    assert base_name(path) == want


def test_names_of_repeated_recordings():
    entries = [Entry(i, p) for i, p in enumerate(["a/r.txt", "b/r.txt", "r-2.txt", "c/r.gz", "s.txt"], 1)]
    name_entries(entries)
    assert [e.name for e in entries] == ["r", "r-2", "r-2-2", "r-3", "s"]


def test_recording_argument(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    assert recording_argument("r.txt") == os.path.join(str(tmp_path), "r.txt")
    assert recording_argument("/data/r.txt") == "/data/r.txt"
    assert recording_argument("root://host//r.txt") == "root://host//r.txt"


def entries_of(*pairs):
    out = [Entry(i, f"r{i}.txt", pair=p, where=f"argument {i}") for i, p in enumerate(pairs, 1)]
    name_entries(out)
    return out


# what: the entries' pair names, --pairs, and the pairs as (name, first, second) or the reason they are refused
PAIRS = [
    ("no pairs", ("", "", ""), False, []),
    ("named pairs, in the order of their first entry", ("b", "a", "b", "", "a"), False,
     [("b", "r1", "r3"), ("a", "r2", "r5")]),
    ("consecutive", ("", "", "", ""), True, [("1", "r1", "r2"), ("2", "r3", "r4")]),
    ("consecutive, an odd number", ("", "", ""), True, r"3 recordings cannot be paired consecutively"),
    ("consecutive and named", ("p", "p"), True, r"must not name pairs as well"),
    ("a pair of one", ("p", ""), False, r"pair 'p' has 1 recording \(argument 1\)"),
    ("a pair of three", ("p", "p", "p"), False, r"pair 'p' has 3 recordings \(argument 1, argument 2, argument 3\)"),
]


@pytest.mark.parametrize("what, pairs, consecutive, want", PAIRS, ids=[case[0] for case in PAIRS])
def test_make_pairs(what, pairs, consecutive, want):
    entries = entries_of(*pairs)
    if isinstance(want, str):
        with pytest.raises(Failure, match=want) as refused:
            make_pairs(entries, consecutive)
        assert refused.value.status == 2
    else:
        assert [(n, a.name, b.name) for n, a, b in make_pairs(entries, consecutive)] == want


# name, whether it is an address: the same for the campaign, the library and bin/xtalk-report
ADDRESSES = [("root://host//data/run.txt", True), ("XROOT://host/run.txt", True), ("http://host/run.txt", True),
             ("HTTPS://host/run.txt", True), ("s3://bucket/run.txt", False), ("file:///data/run.txt", False),
             ("root:/not/an/address", False), ("data/root://run.txt", False), ("run.txt", False),
             ("httpsx://host/run.txt", False)]


@pytest.mark.parametrize("name, address", ADDRESSES, ids=[case[0] for case in ADDRESSES])
def test_addresses_as_the_library_tells_them(name, address):
    from xtalk.campaign.base import declared

    assert is_address(name) == address
    assert bool(declared("ana/input/addresses.h").xtalk_core.is_remote_address(name)) == address


def test_report_takes_an_unknown_scheme_for_a_path(tmp_path):
    import subprocess

    done = subprocess.run(["bin/xtalk-report", "s3://bucket/run.txt", "-o", str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and "cannot read s3://bucket/run.txt" in done.stderr, done.stderr


def test_a_name_with_spaces_unquoted_is_said_so(tmp_path):
    recording = tmp_path / "run 7.txt"
    recording.write_text("1 2 3\n")
    listed = tmp_path / "list.txt"
    listed.write_bytes(os.fsencode(f"{recording}\n"))
    with pytest.raises(Failure, match=r":1: .*run 7.txt is a file, but its spaces separate fields here: put it in quotes"):
        read_list(str(listed))
    listed.write_bytes(os.fsencode(f"'{recording}' 1.5\n"))
    assert [(e.path, e.label) for e in read_list(str(listed))] == [(str(recording), "1.5")]
