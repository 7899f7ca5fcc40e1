"""xtalk from Python: the analysis through PyROOT, and the campaign command.

    import sys; sys.path.insert(0, "python")   # from the repository's top folder
    import xtalk
    xtalk.load()
    result = xtalk.analyse("data/example.txt")
    status = xtalk.report("data/example.txt", "out")

xtalk.analysis   the library's functions, its one-pass statistics and the whole
                 report (see its docstring); its names are this package's own
xtalk.campaign   the reports of a whole campaign at once (bin/xtalk-campaign)

ROOT is imported with xtalk.analysis, at the first use of one of its names, not
by `import xtalk`: the campaign command checks its arguments before setup, with
a Python that may have no ROOT.
"""
import importlib
import os
import re


def _version():
    """The version of xtalk, from the one place it is written: ana/version.h in
    the checkout, or the metadata an installed package was built with from it."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
    try:
        with open(os.path.join(top, "ana", "version.h")) as f:
            return re.search(r'xtalk_version = "([0-9.]+)"', f.read())[1]
    except OSError:
        import importlib.metadata
        return importlib.metadata.version("xtalk")


__version__ = _version()

__all__ = ["Analysis", "analyse", "analyse_tree", "display_peak_amp", "load", "pedestals", "peaks",
           "print_cross_talk", "report"]


def __getattr__(name):
    # Each time, not copied here: xtalk.analysis rebinds some of its names (the build folder) as it runs.
    if name.startswith("__"):
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    analysis = importlib.import_module(".analysis", __name__)
    try:
        return getattr(analysis, name)
    except AttributeError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None


def __dir__():
    return sorted(set(globals()) | set(__all__))
