"""xtalk.analysis (import xtalk) in a real Python process with the project's
ROOT: load the library, call the three functions, read the tables as numpy
arrays, and check them against the noise-free fixture whose tables are known
exactly; the one-pass statistics, and their errors as Python exceptions.

    python -m pytest tests/python/test_analysis.py   (from the repository's top folder,
                                                      with the Python that imports ROOT)
"""
import contextlib
import os
import subprocess

import numpy
import pytest

import xtalk

FIXTURE = "tests/fixtures/two_trains.txt"
CHANNEL = numpy.arange(32)
WANT_PEDESTALS = 480 + 2 * (CHANNEL % 8)
DEPTH = 478 * (1 - 0.002 * numpy.arange(15))[:, None]
DROP = numpy.where(CHANNEL % 2 == 0, DEPTH, 0.02 * DEPTH)
WANT_PEAKS = numpy.floor(WANT_PEDESTALS - DROP + 0.5) - WANT_PEDESTALS  # std::lround, for these positive values


@pytest.fixture(scope="module")
def tables():
    """The library loaded: the peaks before any analysis, then the pedestals and
    peaks analyse_tree leaves of the fixture."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    xtalk.load()
    before = xtalk.peaks()
    xtalk.analyse_tree(FIXTURE)
    return before, xtalk.pedestals(), xtalk.peaks()


@pytest.fixture(scope="module")
def result(tables):
    return xtalk.analyse(FIXTURE)


def test_peaks_before_any_analysis_are_zeros(tables):
    before = tables[0]
    assert isinstance(before, numpy.ndarray) and before.shape == (15, 32), "peaks is a 15 x 32 numpy array"
    assert not before.any(), "the tables hold zeros before any analysis"


def test_tables_of_the_fixture(tables):
    import ROOT

    _, ped, pk = tables
    assert ped.shape == (32,) and numpy.array_equal(ped, WANT_PEDESTALS), "pedestals are the channels' pedestals"
    assert numpy.array_equal(pk, WANT_PEAKS), "peaks are the rounded pulse depths, pedestal subtracted"
    assert ROOT.nchan == 32 and ROOT.npeaks == 15, "nchan and npeaks are known"


@pytest.mark.parametrize("parity, name", [(False, "even"), (True, "odd")])
def test_print_cross_talk_matches_its_fixture(tables, tmp_path, parity, name):
    out = tmp_path / f"{name}.txt"
    xtalk.print_cross_talk(out, parity)
    with open(out, "rb") as got, open(f"tests/fixtures/two_trains.{name}.txt", "rb") as want:
        assert got.read() == want.read(), f"the {name} table matches its fixture"


def test_display_peak_amp(tables, tmp_path):
    pk = tables[2]
    canvas = xtalk.display_peak_amp(3)
    assert canvas and canvas.GetName() == "amp_canvas_ch3", "display_peak_amp gives the canvas amp_canvas_ch3"
    png = str(tmp_path / "ch3.png")
    canvas.SaveAs(png)
    assert os.path.getsize(png) > 0, "the canvas saves as PNG"
    graph = canvas.GetListOfPrimitives().FindObject("Graph")
    assert graph and graph.GetN() == 15 and graph.GetPointY(5) == pk[5][3], "the graph holds channel 3's amplitudes"


# The one-pass statistics: the same tables, the statistics of the noise-free
# fixture (no spread: every train alike).
def test_analyse_gives_the_tables_and_statistics(tables, result):
    _, ped, pk = tables
    assert numpy.array_equal(result.pedestals, ped) and numpy.array_equal(result.peaks, pk), \
        "analyse gives the tables analyse_tree gives"
    assert result.trains == 2 and result.trains_used == 2 and result.checks["failed_trains"] == 0, \
        f"analyse counts two clean trains: {result.trains}, {result.trains_used}, {result.checks}"
    assert numpy.array_equal(result.amp_mean, pk) and not result.amp_sd.any() and result.amp_n.shape == (15, 32), \
        "the fixture's trains are alike: the mean amplitudes are the table's, with no spread"
    assert result.pulsed_parity == "even" and result.cross_talk_channel.shape == (2, 16), \
        f"the even channels are found pulsed ({result.pulsed_parity})"
    want_odd = pk[:, 1::2].sum(axis=0) / pk[:, 0::2].mean(axis=1).sum()
    assert numpy.allclose(result.cross_talk_channel[1], want_odd, rtol=1e-12, atol=0), \
        "the cross-talk of each odd channel is its amplitude over the even mean, both summed over the pulses"


def test_analyse_of_a_compressed_recording(result, tmp_path):
    """A compressed recording (xz here, told by its first bytes) gives the same
    statistics; cut short, it is a read error."""
    packed = tmp_path / "two_trains.packed"
    with open(FIXTURE, "rb") as src, open(packed, "wb") as dst:
        subprocess.run(["xz", "-c"], stdin=src, stdout=dst, check=True)
    from_xz = xtalk.analyse(packed)
    assert all(numpy.array_equal(getattr(from_xz, f), getattr(result, f)) for f in
               ("pedestals", "peaks", "amp_mean", "amp_se", "noise", "cross_talk_channel", "cross_talk_overall")) \
        and from_xz.trains_used == result.trains_used, "analyse of the fixture compressed with xz gives its statistics"
    whole = packed.read_bytes()
    packed.write_bytes(whole[:-5])
    with pytest.raises(OSError):
        xtalk.analyse(packed)


def write_no_gap(path):
    path.write_text(" ".join(["500"] * 32 * 40))


# path, how it is made (None: as it is), the error, what ROOT warns of (None: nothing looked for).
# A NUL in the path is an error, never the path cut before it (which names the fixture here).
@pytest.mark.parametrize("path, make, error, warned", [
    ("no/such/recording.txt", None, FileNotFoundError, None),
    ("tests/fixtures", None, IsADirectoryError, None),
    ("no_gap.txt", write_no_gap, ValueError, r"no gap .* in 40 samples"),
    (FIXTURE + "\0.old", None, ValueError, None),
], ids=["missing", "a folder", "no gap", "a NUL in the path"])
def test_analyse_errors(tables, tmp_path, path, make, error, warned):
    if make:
        path = tmp_path / path
        make(path)
    with pytest.raises(error), (pytest.warns(RuntimeWarning, match=warned) if warned else contextlib.nullcontext()):
        xtalk.analyse(path)


def test_analyse_without_a_usable_train(tables, tmp_path):
    """Trains that all fail a check: the fixture's pulses lifted above the low
    threshold, so that each pulse sample is no zero line: ValueError, with the reason."""
    with open(FIXTURE) as f:
        rows = [line.split() for line in f]
    lifted = tmp_path / "no_usable_train.txt"
    with open(lifted, "w") as f:
        for i, row in enumerate(rows):
            # after the gap, pulse samples are the lines with many low values; lift those past 40 below 35
            low = sum(int(v) < 35 for v in row)
            if i > 10 and low > 10 and sum(int(v) == 0 for v in row) <= 15:
                row = [str(max(int(v), 36)) if j < 20 else v for j, v in enumerate(row)]
            f.write(" ".join(row) + "\n")
    with pytest.raises(ValueError, match="no usable train"), \
            pytest.warns(RuntimeWarning, match="do not look as a train should"):
        xtalk.analyse(lifted)
