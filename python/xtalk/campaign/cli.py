"""The command (bin/xtalk-campaign): its arguments, the campaign from the
recordings to its published files, and the exit status.
"""
import argparse
import contextlib
import os
import re
import signal
import sys
import textwrap

from .base import INTERRUPTS, Failure, Interrupted, nul_problem, printable
from .cluster import CONNECT_TIMEOUT, connect, run_dask, scheduler_problem
from .fits import fit_text, label_fits
from .folder import Folder
from .publish import prepare, publish
from .recordings import Entry, is_address, make_pairs, name_entries, read_list
from .runner import run_local
from .tables import measured_parity, percent

USAGE_STATUS = """exit status:
  0  every recording has its complete report, every pair its 32 channels
  1  some recording failed or some pair is wrong (each is named, in campaign.csv
     and pairs.csv with its reason); the others are complete, the campaign files written
  2  bad arguments or list file, or DIR holds files the campaign did not write
     under its names; nothing done
  3  the campaign files could not be written completely (the reason is given),
     or another campaign writes into DIR; the campaign files are as they were
  5  setup, the library's build or ROOT's Python failed
  6  the Dask cluster could not be used (distributed missing, no scheduler at the address)
  128+N  interrupted by signal N; the campaign files are as they were"""


def parse(argv):
    p = argparse.ArgumentParser(
        prog="xtalk-campaign",
        usage="xtalk-campaign [RECORDING ...] [--list FILE] -o DIR [-j N] [--pairs] [--label-name TEXT] "
              "[--scheduler tcp://HOST:PORT [--connect-timeout SECONDS]]",
        description=textwrap.fill("The report of every recording of a campaign (bin/xtalk-report's, into "
                                  "DIR/reports/NAME/), "
                    "and the campaign's tables and plots: DIR/campaign.csv, campaign.root (its trees and drawings), "
                    "campaign.pdf and campaign_trend.png (trends against the position in the list or the label), "
                    "pairs.csv (the 32-channel view of each pair), campaign.html (all of it in a browser: "
                    "bin/xtalk-view DIR). A rerun keeps the reports that are up to date.", 100),
        epilog=textwrap.fill("list file: one recording a line (a path or an address), optionally followed by a "
                             "label and by the name of its pair (two recordings of opposite pulsed parity), "
                             "separated by spaces or tabs, a name with spaces in quotes: \"run 7.txt\" 1.5 a; "
                             "blank lines and lines starting with # are left out; a relative path is taken from the "
                             "current folder.", 100)
               + "\n\n" + USAGE_STATUS,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("recordings", nargs="*", metavar="RECORDING", help="a recording (a path or an address)")
    p.add_argument("--list", metavar="FILE", help="a list file of recordings (see below), after those given")
    p.add_argument("-o", dest="outdir", metavar="DIR", required=True, help="the campaign's folder")
    p.add_argument("-j", dest="jobs", metavar="N", type=int, default=0,
                   help="cores to use (default: every core this process may use)")
    p.add_argument("--pairs", action="store_true", help="pair consecutive recordings: 1 with 2, 3 with 4, ...")
    p.add_argument("--label-name", metavar="TEXT", default="", help="what the labels are, for the plots' axis")
    p.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                   help="run the reports on this Dask cluster (DIR must be reachable by the workers)")
    p.add_argument("--connect-timeout", metavar="SECONDS", type=float, default=CONNECT_TIMEOUT,
                   help=f"how long to wait for the scheduler to answer (default {CONNECT_TIMEOUT:g})")
    args = p.parse_args(argv)
    if args.jobs < 0 or args.jobs > 4096:
        p.error(f"-j takes a number of cores from 1 on, not {args.jobs}")
    if args.scheduler and args.jobs:
        p.error("-j is for a campaign on this machine; on a cluster the workers' own cores are used")
    if not 0 < args.connect_timeout <= 3600:
        p.error(f"--connect-timeout takes seconds from more than 0 to 3600, not {args.connect_timeout:g}")
    if args.scheduler and scheduler_problem(args.scheduler):
        p.error(scheduler_problem(args.scheduler))
    for text, what in ([(args.outdir, "-o"), (args.list or "", "--list"), (args.label_name, "--label-name")]
                       + [(r, f"the recording {r!r}") for r in args.recordings]):
        if nul_problem(text, what):
            p.error(nul_problem(text, what))
    args.label_name = printable(args.label_name)
    return args


def check_arguments(argv):
    """The arguments' own mistakes (exit status 2), found before setup: a
    mistake is said as such whatever setup would find."""
    parse(argv)
    return 0


def tell(text):
    """A line on the terminal; a closed standard output changes neither the files nor the exit status."""
    try:
        print(text, flush=True)
    except OSError:
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)

    def on_signal(signum, frame):
        raise Interrupted(signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        return campaign(args)
    except Failure as f:
        message = f"xtalk-campaign: {printable(f)}"
        status = f.status
    except Interrupted as i:
        message = f"xtalk-campaign: interrupted (signal {i.signum}); the campaign files are as they were"
        status = 128 + i.signum
    except OSError as e:  # what the system refused, where no other status says more
        message = f"xtalk-campaign: {printable(e.filename or '')}{': ' if e.filename else ''}{e.strerror or e}"
        status = 3
    except Exception as e:  # noqa: BLE001 one line and a status of the campaign's, never a traceback
        text = re.sub(r"\s+", " ", str(e))
        message = f"xtalk-campaign: {type(e).__name__}: {printable(text)}"
        status = 3
    with contextlib.suppress(OSError):
        print(message, file=sys.stderr, flush=True)
    return status


def campaign(args):
    entries = [Entry(0, path, where=f"argument {i}") for i, path in enumerate(args.recordings, 1)]
    if args.list:
        entries += read_list(args.list)
    if not entries:
        raise Failure(2, "no recordings given (RECORDING ... or --list FILE)")
    for i, e in enumerate(entries, 1):
        e.position = i
        if e.path == "-":
            raise Failure(2, f"{e.where}: standard input cannot be one of a campaign's recordings")
    name_entries(entries)
    pairs = make_pairs(entries, args.pairs)

    client = connect(args.scheduler, args.connect_timeout) if args.scheduler else None
    folder = Folder(os.path.abspath(args.outdir))
    inputs = [("the list", args.list)] if args.list else []
    inputs += [("the recording", e.path) for e in entries if not is_address(e.path)]
    try:
        folder.open(inputs)
    except Failure:
        if client:
            client.close()
        raise

    done = [0]

    def say(e):
        done[0] += 1
        o = e.outcome
        if o["made"]:
            folder.record_report(e.name, o["record"])
        if o["status"] == "ok":
            s = o["summary"]
            p = measured_parity(s)
            overall = s["cross_talk"]["overall"]["even" if p == 0 else "odd"]
            value = overall.get("text") or f"{percent(overall['value'])} ± {percent(overall['error'])} %"
            what = (f"{s['pulsed_parity'] or 'no parity'} pulsed, cross-talk {value}"
                    + ("" if o["made"] else " (report up to date, kept)"))
        else:
            what = f"FAILED: {printable(o['reason'])}"
        tell(f"[{done[0]:{len(str(len(entries)))}d}/{len(entries)}] {e.name}: {what}")

    if args.scheduler:
        run_dask(entries, folder, client, say)
    else:
        jobs = args.jobs or len(os.sched_getaffinity(0))
        library_build = os.path.basename(os.environ.get("XTALK_LIB_DIR", "").rstrip("/"))
        run_local(entries, folder, jobs, library_build, say, meanwhile=prepare)

    rows, pair_rows = publish(folder, entries, pairs, args.label_name)
    # Published: an interrupt from now on would report as interrupted a
    # campaign whose files are all new; what is left only tells of them.
    for s in INTERRUPTS:
        signal.signal(s, signal.SIG_IGN)
    failed = [r for r in rows if r["status"] != "ok"]
    bad_pairs = [r for r in pair_rows if r["status"] != "ok"]
    tell(f"campaign of {len(rows)} recordings written to {printable(folder.path)}/: campaign.csv, campaign.root, "
         f"campaign.pdf, campaign_trend.png, pairs.csv, campaign.html (bin/xtalk-view {printable(folder.path)}); "
         f"reports in reports/")
    for parity, fit in label_fits(entries, rows).items():
        if fit:
            tell(f"  cross-talk against {args.label_name or 'the label'} ({parity} pulsed): "
                 f"{fit_text(fit, args.label_name or 'the label')}")
    for r in failed:
        tell(f"  failed: {r['name']} ({r['recording']}): {r['reason']}")
    for r in bad_pairs:
        tell(f"  pair {r['pair']} ({r['first']}, {r['second']}): {r['reason']}")
    if folder.record_failed:
        print(f"xtalk-campaign: warning: {folder.record_failed}; the reports made are kept, and made again by the "
              f"next run", file=sys.stderr)
    return 1 if failed or bad_pairs else 0


if __name__ == "__main__":
    sys.exit(main())
