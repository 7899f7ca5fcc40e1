"""The campaign files written into a staging folder, each checked complete, and
renamed into DIR all at once under the manifest.
"""
import errno
import os
import shutil
import signal
import warnings

from .base import (CAMPAIGN_FILES, INTERRUPTS, MANIFEST, Failure, Interrupted, check_names, declared, identity,
                   interrupts_held, sync_folder, write_durably)
from .complete import file_problem
from .graphs import channel_maps, trend
from .page import page
from .plots import draw_plots
from .tables import campaign_columns, csv_text, pair_columns, pair_row, row_of
from .tree import write_root


def prepare():
    """Asks ROOT now for what publishing will ask of it (the library's headers
    that the checks, fits, file checks and page declare; batch mode and the
    graphics libraries), so that it happens while the reports are made. Under
    the held interrupts, as every call into ROOT's interpreter here."""
    with interrupts_held():
        check_names()
        for header in ("ana/trains/measurement.h", "macros/report_folder.h", "macros/report_html.h"):
            ROOT = declared(header)
        ROOT.gROOT.SetBatch(True)
        ROOT.TCanvas, ROOT.TFile  # their libraries loaded


def publish(folder, entries, pairs_list, label_name):
    """Writes the campaign files into a staging folder inside DIR, checks each
    complete (a table byte for byte, the PDF and the PNG to their ends, the
    ROOT file as ROOT opens it), and renames each into DIR, so that DIR gets
    all of them or none (a file already there stays as it was until its
    rename). The manifest lists the earlier and the new files during the
    renames, and the new ones after them. The interrupts are held throughout
    (ROOT is not to be broken off in the middle of a call): one that came in
    before the renames ends the campaign with nothing published, one that comes
    during them finds the campaign finished."""
    with interrupts_held():
        # The rows ask ROOT's interpreter (the checks' names, the fits): a signal
        # must not reach the Python handler inside one of its lookups, which
        # would turn it into an AttributeError.
        rows = [row_of(e) for e in entries]
        pairs = [pair_row(n, a, b) for n, a, b in pairs_list]
        try:
            stage, mark = folder.new_stage()
        except OSError as e:
            raise Failure(3, f"the campaign files could not be written into {folder.path}: {e.strerror}")
        try:
            try:
                new = write_campaign_files(stage, entries, rows, pairs, label_name, folder.path)
            except OSError as e:
                raise Failure(3, f"the campaign files could not be written into {folder.path}: "
                                 f"{e.strerror or e}; nothing was published")
            foreign = [n for n in CAMPAIGN_FILES if os.path.lexists(folder.join(n)) and not folder.owns(n)]
            if foreign:  # put there while the reports ran
                raise Failure(2, f"{folder.path} now holds {', '.join(foreign)}, which this campaign did not "
                                 f"write; nothing was published")
            files = folder.manifest["files"]
            final = dict(files, **{n: [new[n]] for n in CAMPAIGN_FILES})
            during = dict(files, **{n: [i for i in [identity(folder.join(n))] if i] + [new[n]]
                                    for n in CAMPAIGN_FILES})
            try:
                folder.manifest["files"] = during
                folder.write_manifest(os.path.join(stage, MANIFEST + ".publishing"))
                folder.manifest["files"] = final
                folder.write_manifest(os.path.join(stage, MANIFEST + ".published"))
            except OSError as e:
                folder.manifest["files"] = files
                raise Failure(3, f"the campaign's manifest could not be written into {folder.path}: "
                                 f"{e.strerror}; nothing was published")
            came = signal.sigpending() & INTERRUPTS
            if came:
                folder.manifest["files"] = files
                raise Interrupted(min(came))
            os.replace(os.path.join(stage, MANIFEST + ".publishing"), folder.join(MANIFEST))
            for name in CAMPAIGN_FILES:
                os.replace(os.path.join(stage, name), folder.join(name))
            os.replace(os.path.join(stage, MANIFEST + ".published"), folder.join(MANIFEST))
            sync_folder(folder.path)
            while signal.sigtimedwait(INTERRUPTS, 0):  # too late: the campaign is published
                pass
        finally:
            shutil.rmtree(stage, ignore_errors=True)  # this run's own
            os.close(mark)
    return rows, pairs


def write_campaign_files(stage, entries, rows, pairs, label_name, folder_path):
    """The campaign files in `stage`, each checked complete and on the disk:
    {name: identity}. OSError for one that is not. campaign.html links to the
    reports in `folder_path`, the campaign's folder."""
    tables = {"campaign.csv": csv_text(campaign_columns(), rows).encode("utf-8"),
              "pairs.csv": csv_text(pair_columns(), pairs).encode("utf-8"),
              "campaign.html": page(folder_path, entries, rows, pairs, label_name).encode("utf-8")}
    for name, data in tables.items():
        write_durably(os.path.join(stage, name), data)
    with warnings.catch_warnings():  # PyPI's ROOT says it is an alpha release
        warnings.simplefilter("ignore", UserWarning)
        import ROOT
    ROOT.gErrorIgnoreLevel = ROOT.kWarning  # no "file has been created" for each page
    before = os.open(".", os.O_RDONLY)
    os.chdir(stage)  # ROOT's PDF takes its title from the plain name
    try:
        drawings = [d for d in [trend(entries, rows, label_name)] if d] + list(channel_maps(entries, rows).values())
        write_root("campaign.root", rows, pairs, drawings)
        draw_plots(entries, rows, pairs, "campaign.pdf", "campaign_trend.png", label_name)
    finally:
        os.fchdir(before)
        os.close(before)
    made = {}
    for name in CAMPAIGN_FILES:
        path = os.path.join(stage, name)
        try:
            with open(path, "rb") as f:
                os.fsync(f.fileno())
        except OSError as e:
            raise OSError(e.errno, f"{name} was not written: {e.strerror}")
        problem = file_problem(path, tables.get(name), {"campaign": len(rows), "pairs": len(pairs)},
                               [d.GetName() for d in drawings])
        if problem:
            raise OSError(errno.EIO, f"{name} is not complete ({problem}): the disk may be full")
        made[name] = identity(path)
    return made
