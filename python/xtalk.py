"""The xtalk analysis from Python, through PyROOT.

    import sys; sys.path.insert(0, "python")   # from the repository's top folder
    import xtalk
    xtalk.load()                                # builds ana/xtalk.C with ACLiC if needed, loads it
    xtalk.analyse_tree("data/example.txt")
    xtalk.print_cross_talk("odd.txt", True)
    xtalk.display_peak_amp(3)
    peaks = xtalk.peaks()                       # numpy array, 15 pulses x 32 channels
    pedestals = xtalk.pedestals()               # numpy array, 32 channels

The three functions are the library's own, as ROOT's interpreter knows them.
`peaks()` and `pedestals()` return copies of the tables; without numpy, lists.
"""
import os

import ROOT

_MACRO = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "ana", "xtalk.C")


def load():
    """Builds (when a source changed) and loads the library, as `.L ana/xtalk.C+` does."""
    if ROOT.gSystem.CompileMacro(os.path.normpath(_MACRO), "k") != 1:
        raise RuntimeError(f"ACLiC could not build {os.path.normpath(_MACRO)}")


def analyse_tree(fname):
    ROOT.analyse_tree(str(fname))


def print_cross_talk(fname, parity):
    ROOT.print_cross_talk(str(fname), bool(parity))


def display_peak_amp(channel):
    """Draws the channel's amplitudes and returns the canvas, e.g. for canvas.SaveAs("ch3.png")."""
    ROOT.display_peak_amp(int(channel))
    return ROOT.gROOT.GetListOfCanvases().FindObject(f"amp_canvas_ch{int(channel)}")


def _table(view):
    try:
        import numpy
    except ImportError:
        return [list(row) for row in view] if hasattr(view[0], "__len__") else list(view)
    return numpy.array(view, dtype=float)


def pedestals():
    return _table(ROOT.pedestals)


def peaks():
    return _table(ROOT.peaks)
