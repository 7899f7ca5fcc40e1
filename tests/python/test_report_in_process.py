"""xtalk.report run again and again in one Python process, and from two
threads at once: the report keeps no state of its own between runs, so each
run writes the same files as the first.

    python -m pytest tests/python/test_report_in_process.py   (from the repository's top folder,
                                                               with the Python that imports ROOT)
"""
import os
import threading
import warnings

import pytest

import xtalk

# Files whose bytes depend on the data alone (the PDF and the ROOT file carry their time of writing).
COMPARED = ("cross_talk_even.txt", "cross_talk_odd.txt", "cross_talk.csv", "headline.png", "overview.png",
            "amp_ch03.png")


def contents(folder):
    out = {}
    for name in COMPARED:
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    with open(os.path.join(folder, "summary.json")) as f:  # but for the build it names
        out["summary.json"] = "".join(line for line in f if "library_build" not in line)
    return out


@pytest.fixture(scope="module")
def pause(tmp_path_factory):
    """The example with a DAQ pause: trains left out, so the report's tables are its own, not analyse_tree's."""
    path = str(tmp_path_factory.mktemp("recordings") / "pause.txt")
    with open("data/example.txt") as f:
        lines = f.readlines()
    with open(path, "w") as f:
        f.writelines(lines[:2690] + [" ".join(["0"] * 32) + "\n"] * 5 + lines[2690:])
    return path


@pytest.fixture(scope="module")
def runs(pause, tmp_path_factory):
    """The reports of the pause, the example and the pause again, one after the
    other: [(recording, status, ROOT's messages, the files compared)]."""
    scratch = tmp_path_factory.mktemp("runs")
    out = []
    for i, recording in enumerate([pause, "data/example.txt", pause]):
        messages = []
        with warnings.catch_warnings():  # the pause's trains left out, as PyROOT passes on ROOT's warning
            warnings.simplefilter("ignore", RuntimeWarning)
            status = xtalk.report(recording, str(scratch / f"run{i}"), messages=messages)
        out.append((recording, status, messages, contents(scratch / f"run{i}") if status == 0 else None))
    return out


def test_each_run_succeeds(runs):
    for i, (recording, status, messages, _) in enumerate(runs):
        assert status == 0, f"run {i} of {recording}: status {status}: {messages}"


def test_the_messages_of_each_report(runs):
    """Each report's own warnings, as ROOT prints them, and no other report's."""
    pause_first, example, pause_again = (messages for _, _, messages, _ in runs)
    assert pause_first and all(m.startswith("Warning in <") for m in pause_first), pause_first
    assert example == [], f"the example's report has nothing to say: {example}"
    assert pause_again == pause_first, "the pause's report again says the same"


@pytest.mark.parametrize("name", COMPARED + ("summary.json",))
def test_the_third_run_is_the_first(runs, name):
    assert runs[0][3][name] == runs[2][3][name], f"{name}: the third run, after another recording, is the first's"


def test_the_example_differs(runs):
    assert runs[0][3]["cross_talk_odd.txt"] != runs[1][3]["cross_talk_odd.txt"], "the example's own report differs"


def test_two_threads_at_once(runs, pause, tmp_path):
    results = {}

    def in_thread(i):
        results[i] = xtalk.report(pause, str(tmp_path / f"thread{i}"))

    threads = [threading.Thread(target=in_thread, args=(i,)) for i in range(2)]
    with warnings.catch_warnings():  # the pause's, as in the runs
        warnings.simplefilter("ignore", RuntimeWarning)
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert results == {0: 0, 1: 0}, f"two threads at once: both succeed ({results})"
    for i in range(2):
        got = contents(tmp_path / f"thread{i}")
        for name in got:
            assert got[name] == runs[0][3][name], f"thread {i}: {name} is the first run's"


# A NUL in a path is an error, never the path cut before it (which names the example here).
@pytest.mark.parametrize("recording, outdir", [("data/example.txt\0.old", "nul_recording"),
                                               ("data/example.txt", "nul_folder\0.old")],
                         ids=["in the recording", "in the folder"])
def test_a_nul_in_a_path(tmp_path, recording, outdir):
    outdir = str(tmp_path / outdir)
    with pytest.raises(ValueError):
        xtalk.report(recording, outdir)
    assert not os.path.exists(outdir.split("\0")[0]), f"report({recording!r}, {outdir!r}) makes no folder"


def test_the_messages_name_a_path_that_is_not_utf8(tmp_path):
    """ROOT's lines about a recording whose name is not UTF-8 name it as Python does (os.fsdecode)."""
    recording = os.fsdecode(os.fsencode(str(tmp_path)) + b"/no\xffsuch.txt")
    messages = []
    status = xtalk.report(recording, str(tmp_path / "out"), messages=messages)
    assert status == 4, f"a recording that is not there: status {status}"
    assert messages and all(isinstance(m, str) and not m.startswith("b'") for m in messages), messages
    assert any(recording in m for m in messages), f"the path as given is in the messages: {ascii(messages)}"
