"""The xtalk analysis from Python, through PyROOT.

    import sys; sys.path.insert(0, "python")   # from the repository's top folder
    import xtalk
    xtalk.load()                                # builds ana/xtalk.C with ACLiC once, loads it
    xtalk.analyse_tree("data/example.txt")
    xtalk.print_cross_talk("odd.txt", True)
    xtalk.display_peak_amp(3)
    peaks = xtalk.peaks()                       # numpy array, 15 pulses x 32 channels
    pedestals = xtalk.pedestals()               # numpy array, 32 channels

The three functions are the library's own, as ROOT's interpreter knows them.
`peaks()` and `pedestals()` return copies of the tables; without numpy, lists.
"""
import os
import subprocess

import ROOT

_TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))


def load():
    """Builds the library when a source changed and loads it, as `.L ana/xtalk.C+` does.

    The build runs once however many processes ask at once (scripts/library.sh,
    under a lock), into the project's build folder; ACLiC's build directory is
    then that folder for the rest of the session.
    """
    env = dict(os.environ, XTALK_ROOT_BINDIR=str(ROOT.TROOT.GetBinDir()))
    built = subprocess.run([os.path.join(_TOP, "scripts", "library.sh")], env=env, stdout=subprocess.PIPE, text=True)
    if built.returncode != 0:
        raise RuntimeError("the xtalk library could not be built (see the messages above)")
    ROOT.gSystem.SetBuildDir(built.stdout.strip(), True)
    macro = os.path.join(_TOP, "ana", "xtalk.C")
    if ROOT.gSystem.CompileMacro(macro, "k") != 1:
        raise RuntimeError(f"ACLiC could not load {macro}")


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
