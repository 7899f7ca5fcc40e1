"""Whether a campaign file is whole: a table byte for byte, a PDF or PNG by the
report's own checks (macros/report_folder.h), a ROOT file as ROOT opens it.
"""

from .base import declared


def whole_file_checks():
    """macros/report_folder.h in ROOT's interpreter: the report's own checks that a PDF or PNG is whole."""
    return declared("macros/report_folder.h").report_folder


def root_file_problem(path, trees, objects=()):
    """Why the ROOT file at `path` is not whole, or None: ROOT must open it
    without recovering it, each TTree of `trees` ({name: entries}) must be
    there with its entries, and each object named in `objects` there too."""
    import ROOT

    before = ROOT.gErrorIgnoreLevel
    ROOT.gErrorIgnoreLevel = ROOT.kFatal + 1  # ROOT's own messages of a damaged file: said in one line below
    try:
        try:
            f = ROOT.TFile.Open(path, "READ")
        except OSError:  # PyROOT's word for a file TFile::Open could not open
            f = None
        if not f or f.IsZombie():
            return "ROOT cannot open it"
        try:
            if f.TestBit(ROOT.TFile.kRecovered):
                return "ROOT had to recover it (cut short)"
            for name, entries in trees.items():
                tree = f.Get(name)
                if not tree or tree.GetEntries() != entries:
                    return f"its tree {name} does not hold its {entries} entries"
            for name in objects:
                if not f.Get(name):
                    return f"it does not hold {name}"
        finally:
            f.Close()
    finally:
        ROOT.gErrorIgnoreLevel = before
    return None


def file_problem(path, expected=None, trees=None, objects=()):
    """Why the campaign file at `path` is not complete, or None; `expected`: the
    bytes a table must hold, `trees` and `objects`: what a ROOT file must hold."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return e.strerror
    if expected is not None:
        return None if data == expected else f"{len(data)} of its {len(expected)} bytes written"
    if path.endswith(".pdf"):
        return whole_file_checks().pdf_problem(data) or None
    if path.endswith(".png"):
        return whole_file_checks().png_problem(data) or None
    if path.endswith(".root"):
        return root_file_problem(path, trees or {}, objects)
    return None if data else "empty"
