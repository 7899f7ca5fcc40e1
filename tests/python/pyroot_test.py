"""The library from PyROOT, in a real Python process with the project's ROOT:
load it, call the three functions, read the tables as numpy arrays, and check
them against the noise-free fixture whose tables are known exactly.

    python tests/python/pyroot_test.py SCRATCH_DIR     (from the repository's top folder)
"""
import os
import sys

sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, "python")
import ROOT  # noqa: E402
import numpy  # noqa: E402

import xtalk  # noqa: E402
from checks import check, finish  # noqa: E402

ROOT.gROOT.SetBatch(True)
scratch = sys.argv[1]
os.makedirs(scratch, exist_ok=True)

xtalk.load()
before = xtalk.peaks()
check(isinstance(before, numpy.ndarray) and before.shape == (15, 32), "peaks is a 15 x 32 numpy array")
check(not before.any(), "the tables hold zeros before any analysis")

xtalk.analyse_tree("tests/fixtures/two_trains.txt")
ped, pk = xtalk.pedestals(), xtalk.peaks()
channel = numpy.arange(32)
want_ped = 480 + 2 * (channel % 8)
check(ped.shape == (32,) and numpy.array_equal(ped, want_ped), "pedestals are the channels' pedestals")
depth = 478 * (1 - 0.002 * numpy.arange(15))[:, None]
drop = numpy.where(channel % 2 == 0, depth, 0.02 * depth)
want_pk = numpy.floor(want_ped - drop + 0.5) - want_ped  # std::lround, for these positive values
check(numpy.array_equal(pk, want_pk), "peaks are the rounded pulse depths, pedestal subtracted")
check(ROOT.nchan == 32 and ROOT.npeaks == 15, "nchan and npeaks are known")

for parity, name in ((False, "even"), (True, "odd")):
    out = os.path.join(scratch, f"{name}.txt")
    xtalk.print_cross_talk(out, parity)
    with open(out, "rb") as got, open(f"tests/fixtures/two_trains.{name}.txt", "rb") as want:
        check(got.read() == want.read(), f"the {name} table matches its fixture")

canvas = xtalk.display_peak_amp(3)
check(canvas and canvas.GetName() == "amp_canvas_ch3", "display_peak_amp gives the canvas amp_canvas_ch3")
png = os.path.join(scratch, "ch3.png")
canvas.SaveAs(png)
check(os.path.getsize(png) > 0, "the canvas saves as PNG")
graph = canvas.GetListOfPrimitives().FindObject("Graph")
check(graph and graph.GetN() == 15 and graph.GetPointY(5) == pk[5][3], "the graph holds channel 3's amplitudes")

# The one-pass statistics: the same tables, the statistics of the noise-free
# fixture (no spread: every train alike), and errors as Python exceptions.
result = xtalk.analyse("tests/fixtures/two_trains.txt")
check(numpy.array_equal(result.pedestals, ped) and numpy.array_equal(result.peaks, pk),
      "analyse gives the tables analyse_tree gives")
check(result.trains == 2 and result.trains_used == 2 and result.checks["failed_trains"] == 0,
      f"analyse counts two clean trains: {result.trains}, {result.trains_used}, {result.checks}")
check(numpy.array_equal(result.amp_mean, pk) and not result.amp_sd.any() and result.amp_n.shape == (15, 32),
      "the fixture's trains are alike: the mean amplitudes are the table's, with no spread")
check(result.pulsed_parity == "even" and result.cross_talk_channel.shape == (2, 16),
      f"the even channels are found pulsed ({result.pulsed_parity})")
want_odd = pk[:, 1::2].sum(axis=0) / pk[:, 0::2].mean(axis=1).sum()
check(numpy.allclose(result.cross_talk_channel[1], want_odd, rtol=1e-12, atol=0),
      "the cross-talk of each odd channel is its amplitude over the even mean, both summed over the pulses")
# A compressed recording (xz here, told by its first bytes) gives the same statistics.
import subprocess  # noqa: E402

packed = os.path.join(scratch, "two_trains.packed")
with open("tests/fixtures/two_trains.txt", "rb") as src, open(packed, "wb") as dst:
    subprocess.run(["xz", "-c"], stdin=src, stdout=dst, check=True)
from_xz = xtalk.analyse(packed)
check(all(numpy.array_equal(getattr(from_xz, f), getattr(result, f)) for f in
          ("pedestals", "peaks", "amp_mean", "amp_se", "noise", "cross_talk_channel", "cross_talk_overall"))
      and from_xz.trains_used == result.trains_used, "analyse of the fixture compressed with xz gives its statistics")
with open(packed, "rb") as f:
    whole = f.read()
with open(packed, "wb") as f:
    f.write(whole[:-5])
try:
    xtalk.analyse(packed)
    check(False, "analyse of a truncated xz file raises OSError")
except OSError:
    pass
# A NUL in the path is an error, never the path cut before it (which names the fixture here).
for path, error in (("no/such/recording.txt", FileNotFoundError), ("tests/fixtures", IsADirectoryError),
                    (os.path.join(scratch, "no_gap.txt"), ValueError),
                    ("tests/fixtures/two_trains.txt\0.old", ValueError)):
    if path.endswith("no_gap.txt"):
        with open(path, "w") as f:
            f.write(" ".join(["500"] * 32 * 40))
    try:
        xtalk.analyse(path)
        check(False, f"analyse({path!r}) raises {error.__name__}")
    except error:
        pass

# Trains that all fail a check: the fixture's pulses lifted above the low threshold, so that
# each pulse sample is no zero line. No usable train: ValueError, with the reason.
with open("tests/fixtures/two_trains.txt") as f:
    rows = [line.split() for line in f]
lifted = os.path.join(scratch, "no_usable_train.txt")
with open(lifted, "w") as f:
    for i, row in enumerate(rows):
        # after the gap, pulse samples are the lines with many low values; lift those past 40 below 35
        low = sum(int(v) < 35 for v in row)
        if i > 10 and low > 10 and sum(int(v) == 0 for v in row) <= 15:
            row = [str(max(int(v), 36)) if j < 20 else v for j, v in enumerate(row)]
        f.write(" ".join(row) + "\n")
try:
    xtalk.analyse(lifted)
    check(False, "analyse of a recording without a usable train raises ValueError")
except ValueError as e:
    check("no usable train" in str(e), f"the reason is given: {e}")

finish("pyroot")
