"""xtalk from Python: the analysis through PyROOT, and the campaign command.

    import sys; sys.path.insert(0, "python")   # from the checkout's top folder; not once pip installed it
    import xtalk
    xtalk.load()
    result = xtalk.analyse("data/example.txt")
    status = xtalk.report("data/example.txt", "out")

xtalk.analysis   the library's functions, its one-pass statistics and the whole
                 report (see its docstring); its names are this package's own
xtalk.campaign   the reports of a whole campaign at once (bin/xtalk-campaign)
xtalk.commands   the installed package's xtalk-report, xtalk-campaign and xtalk-view
xtalk.paths      where the sources it builds are, and where it builds them

ROOT is imported with xtalk.analysis, at the first use of one of its names, not
by `import xtalk`: the campaign command checks its arguments before setup, with
a Python that may have no ROOT.
"""
import importlib
import os
import re


def _version():
    """The version of xtalk, from the one place it is written: ana/version.h, the
    checkout's or the copy the installed package carries (xtalk.paths)."""
    # As xtalk.paths finds them, without importing it: setuptools reads this
    # module alone, as a file, for the version of the package it builds.
    here = os.path.dirname(os.path.abspath(__file__))
    header = os.path.join(here, "_share", "ana", "version.h")
    if not os.path.isfile(header):
        header = os.path.join(here, os.pardir, os.pardir, "ana", "version.h")
    with open(header) as f:
        return re.search(r'xtalk_version = "([0-9.]+)"', f.read())[1]


__version__ = _version()

__all__ = ["Analysis", "analyse", "analyse_tree", "display_peak_amp", "load", "pedestals", "peaks",
           "print_cross_talk", "report"]


# The package's modules: `from xtalk import paths` asks this module for the
# name before it imports the module, which must not import ROOT.
_MODULES = {"analysis", "campaign", "commands", "paths", "view"}


def __getattr__(name):
    # Each time, not copied here: xtalk.analysis rebinds some of its names (the build folder) as it runs.
    if name.startswith("__") or name in _MODULES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    analysis = importlib.import_module(".analysis", __name__)
    try:
        return getattr(analysis, name)
    except AttributeError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None


def __dir__():
    return sorted(set(globals()) | set(__all__))
