"""The xtalk analysis from Python, through PyROOT.

    import sys; sys.path.insert(0, "python")   # from the repository's top folder
    import xtalk
    xtalk.load()                                # builds ana/xtalk.C with ACLiC once, loads it
    xtalk.analyse_tree("data/example.txt")
    xtalk.print_cross_talk("odd.txt", True)
    xtalk.display_peak_amp(3)
    peaks = xtalk.peaks()                       # numpy array, 15 pulses x 32 channels
    pedestals = xtalk.pedestals()               # numpy array, 32 channels

    result = xtalk.analyse("data/example.txt")  # the one-pass statistics, as numpy arrays
    result.cross_talk_overall, result.cross_talk_overall_error   # per parity: [even, odd]

    status = xtalk.report("data/example.txt", "out")   # the whole report, as bin/xtalk-report writes it

The three functions are the library's own, as ROOT's interpreter knows them.
`peaks()` and `pedestals()` return copies of the tables; without numpy, lists.
`analyse()` needs numpy.
"""
import os
import subprocess
import threading

import ROOT

from . import paths

_TOP = paths.SOURCES  # ana/ and macros/: the checkout's, or the installed package's copy
_loaded = set()  # the macros this process has loaded
_report_lock = threading.Lock()  # the report works on the library's tables, one per process


def load():
    """Builds the library when a source changed and loads it, with the names `.L ana/xtalk.C+` gives.

    The build runs once however many processes ask at once (scripts/library.sh,
    under a lock), into the project's build folder (the installed package's:
    in the user's cache, see xtalk.paths); ACLiC's build directory is then that
    folder for the rest of the session.
    """
    global _built
    env = paths.script_environment()
    env["XTALK_ROOT_BINDIR"] = str(ROOT.TROOT.GetBinDir())
    built = subprocess.run([os.path.join(_TOP, "scripts", "library.sh")], env=env, stdout=subprocess.PIPE, text=True)
    if built.returncode != 0:
        raise RuntimeError("the xtalk library could not be built (see the messages above)")
    _built = built.stdout.strip()
    ROOT.gSystem.SetBuildDir(_built, True)
    _load_macro("ana/xtalk.C")


_built = None  # the folder scripts/library.sh built the libraries into


def _load_macro(name):
    # The library ACLiC built for the macro, loaded as it is: the same names as
    # ACLiC's own load, without the checks ACLiC makes before it loads a
    # library (about 0.1 s each).
    library = os.path.join(_built, os.path.basename(name).replace(".", "_") + ".so")
    _load_root_libraries_of(library)
    if ROOT.gSystem.Load(library) < 0:
        raise RuntimeError(f"could not load {library}, the library of {os.path.join(_TOP, name)}")
    _loaded.add(name)


def _load_root_libraries_of(library):
    # A Python process has not ROOT's library folder on the system loader's
    # path, as root.exe has: with some ROOT versions the loader then cannot
    # find the ROOT libraries that a built library links to (libGpad.so: not
    # found). ROOT finds them by name, and once loaded they serve the library.
    try:
        listed = subprocess.run(["ldd", library], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    except OSError:
        return  # no ldd: the load below says what is missing
    for line in listed.splitlines():
        if "=> not found" in line:
            ROOT.gSystem.Load(line.split()[0])


class Analysis:
    """What one read of a recording gives (see `analyse`). Arrays are numpy arrays;
    channel arrays of one parity are indexed [parity][i], channel 2 i + parity,
    parity 0 even, 1 odd; cross-talk values are fractions, not percent.

    pedestals, peaks            the tables, exactly as analyse_tree leaves them
    trains, trains_used         trains found; complete ones that pass every check
    samples_used                samples of the trains that went into the tables
    checks                      {check name: trains that failed it}, and "failed_trains"
    check_first_samples         {check name: first samples (from 1) of the first few}
    amp_n, amp_mean, amp_sd, amp_se           [pulse, channel], across the trains used
    pedestal_mean, noise                      [channel]
    cross_talk, cross_talk_error              [parity, pulse, i]
    cross_talk_channel, cross_talk_channel_error   [parity, i], averaged over the pulses
    cross_talk_overall, cross_talk_overall_error   [parity], over pulses and channels
    cross_talk_pulse, cross_talk_pulse_error       [parity, pulse], over the channels
    cross_talk_overall_after_pulses(_error)        [parity], with the pedestal after the pulses
    cross_talk_overall_tables   [parity], from the tables (every train taken up)
    pulsed_parity               "even", "odd", or None when both or neither look pulsed
    pedestal_model              "after_pulses", or "interpolated" where a drift is flagged
    drift, drift_error          baseline before the trains less pedestal after, ADC per train
    drift_flagged, drift_trains, recording_drift, recording_drift_error (ADC along the recording)
    common_noise, noise_correlation           the noise the channels share (ADC), and its correlation
    clipped_trains, clipped_channel           trains with clipped values, and per channel
    """




def _check_names():
    """The names of the train checks, as the library gives them (train_check_key)."""
    core = ROOT.xtalk_core
    return [str(core.train_check_key(k)) for k in range(core.train_check_kinds)]


def _c_path(path):
    """PATH (str, bytes or os.PathLike) as ROOT's functions take it: its bytes as
    the system names the file (a name that is not UTF-8 too, which a str
    holds as surrogates); a NUL in it raises ValueError, as open() does,
    instead of cutting it there."""
    path = os.fsencode(os.fspath(path))
    if b"\0" in path:
        raise ValueError(f"embedded null character in path {os.fsdecode(path)!r}")
    return path


def analyse(path):
    """Reads a recording once (a path, or a root://, http:// or https:// address) and returns its Analysis.

    Raises FileNotFoundError, PermissionError (or another OSError) when the file
    cannot be opened or read, and ValueError when it has no gap or no train.
    """
    import numpy

    c_path = _c_path(path)
    path = os.fsdecode(c_path)  # as the messages name it
    _load_statistics()
    one = ROOT.xtalk_core.OnePass()
    status = ROOT.xtalk_statistics(c_path, one)
    if status > 0:
        raise OSError(status, os.strerror(status), path)  # FileNotFoundError etc. by errno
    if status == -1:
        raise ValueError(f"{path}: no gap (a zero line followed by a line of zeros) was found")
    if status == -2:
        raise ValueError(f"{path}: no pulse train follows the gap")
    if status == -3:
        raise ValueError(f"{path}: no usable train: {int(one.counts.trains)} found, none complete and passing "
                         f"every check ({int(one.counts.checks.failed_trains)} failed a check, "
                         f"{int(one.clipped_trains)} have clipped values)")

    def array(view, shape):
        return numpy.array(view, dtype=float).reshape(shape)

    r = Analysis()
    r.pedestals = array(one.pedestals, (32,))
    r.peaks = array(one.peaks, (15, 32))
    r.trains = int(one.counts.trains)
    r.trains_used = int(one.trains_used)
    r.samples_used = int(one.counts.used_samples)
    checks = one.counts.checks
    r.checks = {name: int(checks.failed[k]) for k, name in enumerate(_check_names())}
    r.checks["failed_trains"] = int(checks.failed_trains)
    r.check_first_samples = {name: [int(checks.first_samples[k][i]) for i in range(min(r.checks[name], 5))]
                             for k, name in enumerate(_check_names())}
    r.amp_n = numpy.full((15, 32), r.trains_used)  # every train used gives every amplitude
    r.amp_mean = array(one.amp_mean, (15, 32))
    r.amp_sd = array(one.amp_sd, (15, 32))
    r.amp_se = array(one.amp_se, (15, 32))
    r.pedestal_mean = array(one.pedestal_mean, (32,))
    r.noise = array(one.noise, (32,))
    r.cross_talk = array(one.ratio, (2, 15, 16))
    r.cross_talk_error = array(one.ratio_error, (2, 15, 16))
    r.cross_talk_channel = array(one.ratio_channel, (2, 16))
    r.cross_talk_channel_error = array(one.ratio_channel_error, (2, 16))
    r.cross_talk_overall = array(one.ratio_overall, (2,))
    r.cross_talk_overall_error = array(one.ratio_overall_error, (2,))
    r.cross_talk_pulse = array(one.ratio_pulse, (2, 15))
    r.cross_talk_pulse_error = array(one.ratio_pulse_error, (2, 15))
    r.cross_talk_overall_after_pulses = array(one.ratio_overall_after_pulses, (2,))
    r.cross_talk_overall_after_pulses_error = array(one.ratio_overall_after_pulses_error, (2,))
    r.cross_talk_overall_tables = array(one.ratio_overall_tables, (2,))
    r.pulsed_parity = {0: "even", 1: "odd"}.get(int(one.pulsed))
    r.pedestal_model = "interpolated" if int(one.pedestal_model) == 1 else "after_pulses"
    r.drift, r.drift_error = float(one.drift), float(one.drift_error)
    r.drift_flagged, r.drift_trains = bool(one.drift_flagged), int(one.drift_trains)
    r.recording_drift, r.recording_drift_error = float(one.recording_drift), float(one.recording_drift_error)
    r.common_noise, r.noise_correlation = float(one.common_noise), float(one.noise_correlation)
    r.clipped_trains = int(one.clipped_trains)
    r.clipped_channel = numpy.array(one.clipped_channel, dtype=int)
    return r


def _load_statistics():
    if "ana/xtalk.C" not in _loaded:
        load()
    if "macros/xtalk_statistics.C" not in _loaded:
        _load_macro("macros/xtalk_statistics.C")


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




def report(recording, outdir, threads=0, messages=None, ignore_lines=False):
    """Writes the whole report of `recording` into the folder `outdir`, as
    bin/xtalk-report does (macros/xtalk_report.C), and returns its status, one
    of macros/report_status.h: 0 done, 1 no usable train, 2 bad arguments or a
    folder it may not replace, 3 not written, 4 read error, 128 + N interrupted
    by signal N. `threads`:
    how many read a regular file (0: every core the process may use). When
    `messages` is a list, ROOT's warnings and errors of the report are appended
    to it, a line each, as ROOT prints them. `ignore_lines`: as --ignore-lines.
    One report at a time per process: ROOT's batch mode, error handler and
    canvases are the process's.
    """
    with _report_lock:
        if "ana/xtalk.C" not in _loaded:
            load()
        if "macros/xtalk_report.C" not in _loaded:
            _load_macro("macros/xtalk_report.C")
        if not hasattr(ROOT, "root_messages"):
            ROOT.gInterpreter.Declare(f'#include "{os.path.join(_TOP, "macros", "root_messages.h")}"')
        collector = ROOT.root_messages.Collector()  # Warning and above, as lines; every one passed on
        try:
            status = int(ROOT.xtalk_report(_c_path(recording), _c_path(outdir), False, int(threads),
                                           bool(ignore_lines)))
        finally:
            collector.stop()
        if messages is not None:
            # Decoded as a path is (a line may hold a path's bytes that are not UTF-8).
            messages.extend(bytes(line).decode("utf-8", "surrogateescape") for line in collector.lines())
        return status
