"""One campaign, wherever and however its recordings are stored: the same six
generated recordings (even- and odd-pulsed, labelled, three pairs, one of them
of the same parity) run as a campaign from the plain files, from .gz copies made
by gzip and .zst copies made by zstd, from root:// addresses of a real xrootd
serving the plain files, and from the plain files on a Dask LocalCluster of two
worker processes. campaign.csv and pairs.csv are the plain files' byte for byte,
but for the one column that names the recording itself.

    python tests/campaign/sources_test.py SCRATCH_DIR    (from the repository's top folder,
                                                           with the Python that imports ROOT)

Exit status 77 (skipped) when xrootd or distributed is missing, after the other sources.
"""
import contextlib
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time
sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "common"), os.path.join(here, "..", "remote")]
from checks import check, failures, finish  # noqa: E402
from campaign_inputs import make_recording, read_csv, start_campaign as start, two_worker_cluster  # noqa: E402
from servers import CLIENT_ENVIRONMENT, XRootD  # noqa: E402

# name: pulsed parity, injected cross-talk, label, pair. Pair B lists its odd-pulsed
# recording first; pair C has the even channels pulsed twice (a failed pair).
RECORDINGS = {"v20_even": ("even", 0.010, "20", "A"), "v20_odd": ("odd", 0.012, "20", "A"),
              "v30_odd": ("odd", 0.016, "30", "B"), "v30_even": ("even", 0.014, "30", "B"),
              "v40_even": ("even", 0.018, "40", "C"), "v40_even_again": ("even", 0.019, "40", "C")}

# The column of campaign.csv that names the recording itself: `recording` is the
# path or address as the list gave it, so it is another text for every source.
# Everything else must not depend on the source: `name` and `report` (the report's
# folder) come from the file name without its .txt and compression suffixes, so a
# .gz copy or an address of the same recording is named as the plain file is; the
# numbers come from the same text. pairs.csv names recordings only by `name`.
RECORDING_COLUMN = "recording"


def start_campaign(source, where, env=None, scheduler=None):
    """Starts the campaign of the six recordings at `where` (name -> path or
    address) into SCRATCH_DIR/SOURCE on 2 cores (the campaigns run at once);
    its process."""
    listing = os.path.join(scratch, f"{source}.list")
    with open(listing, "w") as f:
        f.write("# recording\tbias voltage (V)\tpair\n")
        for name, (pulsed, xtalk, label, pair) in RECORDINGS.items():
            f.write(f"{where[name]}\t{label}\t{pair}\n")
    args = ["--list", listing, "-o", os.path.join(scratch, source), "--label-name", "bias voltage (V)"]
    args += ["--scheduler", scheduler] if scheduler else ["-j", "2"]
    return start(*args, env=env)


def check_same_tables(source, where, done):
    """campaign.csv and pairs.csv of the campaign from `source` against the plain files'."""
    out = os.path.join(scratch, source)
    check(done.returncode == 1, f"{source}: exit 1 for the pair of the same parity, as from the plain files "
                                f"(got {done.returncode}):\n{done.stdout}{done.stderr}")
    with open(os.path.join(out, "pairs.csv"), "rb") as f:
        check(f.read() == plain_tables["pairs.csv"], f"{source}: pairs.csv is that of the plain files")
    with open(os.path.join(out, "campaign.csv"), "rb") as f:
        lines = f.read().split(b"\n")
    want = plain_tables["campaign.csv"].split(b"\n")
    if not check(len(lines) == len(want) and lines[0] == want[0],
                 f"{source}: campaign.csv has the plain files' header and {len(want)} lines: {lines[:1]}"):
        return
    # The recording named as given, and the rest of each row the plain files' to the byte.
    columns = want[0].decode().split(",")
    for name, line, plain_line in zip(RECORDINGS, lines[1:], want[1:]):
        given = f",{where[name]},".encode()
        if not check(line.count(given) == 1 and line.replace(given, f",{plain[name]},".encode()) == plain_line,
                     f"{source}: the row of {name} names {where[name]} and is otherwise the plain file's"):
            got, wanted = next(csv.reader([line.decode()])), next(csv.reader([plain_line.decode()]))
            print("  the columns that differ:", [(c, a, b) for c, a, b in zip(columns, got, wanted)
                                                    if a != b and c != RECORDING_COLUMN])
    check(sorted(os.listdir(os.path.join(out, "reports"))) == sorted(RECORDINGS),
          f"{source}: the reports' folders are named as the plain files': {os.listdir(os.path.join(out, 'reports'))}")


# Below only in the test's own process: the cluster's workers are started anew and import this file.
if __name__ == "__main__":
    scratch = os.path.abspath(sys.argv[1])
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    skipped = []
    # The recordings in a folder of their own, which xrootd exports.
    served = tempfile.mkdtemp(prefix="xtalk-campaign-sources-")
    try:
        data = os.path.join(served, "data")
        os.makedirs(data)
        plain = {}
        for seed, (name, (pulsed, xtalk, label, pair)) in enumerate(RECORDINGS.items(), 41):
            plain[name] = os.path.join(data, name + ".txt")
            make_recording(plain[name], pulsed, xtalk, seed)
        copies = {}
        for command, suffix in ((["gzip", "-c"], ".gz"), (["zstd", "-q", "-c"], ".zst")):
            copies[command[0]] = {name: path + suffix for name, path in plain.items()}
            for name, path in plain.items():
                with open(path, "rb") as src, open(copies[command[0]][name], "wb") as dst:
                    subprocess.run(command, stdin=src, stdout=dst, check=True)

        sources = {"plain": plain, **copies}
        with contextlib.ExitStack() as servers:
            environment = {}
            if XRootD.available():
                xrootd = servers.enter_context(XRootD(data, os.path.join(served, "xrootd")))
                sources["xrootd"] = {name: xrootd.url(name + ".txt") for name in RECORDINGS}
                environment["xrootd"] = {**os.environ, **CLIENT_ENVIRONMENT}
            else:
                skipped.append("root:// (no xrootd: apt-get install xrootd-server)")
            try:
                import distributed  # noqa: F401
            except ImportError as e:
                skipped.append(f"Dask (distributed cannot be imported: {e}; scripts/setup.sh --dask installs it)")
                cluster = None
            else:
                cluster, workers = servers.enter_context(two_worker_cluster())
            started = time.monotonic()
            running = {source: start_campaign(source, where, environment.get(source))
                       for source, where in sources.items()}
            if cluster:
                sources["dask"] = plain
                running["dask"] = start_campaign("dask", plain, scheduler=cluster.scheduler_address)
            done = {}
            for source, process in running.items():
                stdout, stderr = process.communicate(timeout=600)
                done[source] = subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
            timing = f"{len(done)} campaigns at once in {time.monotonic() - started:.1f} s"

        out = os.path.join(scratch, "plain")
        check(done["plain"].returncode == 1,
              f"plain files: exit 1 for the pair of the same parity:\n{done['plain'].stdout}{done['plain'].stderr}")
        plain_tables = {}
        for table in ("campaign.csv", "pairs.csv"):
            with open(os.path.join(out, table), "rb") as f:
                plain_tables[table] = f.read()
        # The reference itself: every recording reported, pairs A and B complete, C failed.
        rows = read_csv(os.path.join(out, "campaign.csv"))
        check([(r["name"], r["status"], r["pulsed_parity"], r["label"], r["pair"], r[RECORDING_COLUMN]) for r in rows]
              == [(n, "ok", p, lab, pair, plain[n]) for n, (p, x, lab, pair) in RECORDINGS.items()],
              f"plain files: every recording reported, as listed: {rows}")
        pairs = read_csv(os.path.join(out, "pairs.csv"))
        check([(p["pair"], p["status"], p["even_pulsed"], p["odd_pulsed"]) for p in pairs]
              == [("A", "ok", "v20_even", "v20_odd"), ("B", "ok", "v30_even", "v30_odd"), ("C", "failed", "", "")],
              f"plain files: pairs A and B complete, C of the same parity failed: {pairs}")
        if cluster:
            check(len(workers) == len(RECORDINGS) and len(set(workers.values())) == 2,
                  f"dask: the reports ran on the cluster's two workers: {workers}")
        for source, where in sources.items():
            if source != "plain":
                check_same_tables(source, where, done[source])
    finally:
        shutil.rmtree(served, ignore_errors=True)

    for what in skipped:
        print("campaign sources: skipped:", what)
    if skipped and not failures:
        print("campaign sources: skipped (the other sources passed);", timing)
        sys.exit(77)
    finish("campaign sources", f"({', '.join(sorted(done))}; {timing})")
