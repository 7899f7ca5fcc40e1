"""The reading benchmark behind `make bench`.

Generates two recordings with the project's generator (about 10 MB and at
least 1 GB, deterministic, kept in build/bench), then, on both, measures
side by side in this one run:

- analyse_tree inside ROOT, timed around the call, on the library as users
  load it (`.L ana/xtalk.C+`);
- bench/istream_reference: the same analysis with `std::ifstream >> int`,
  in turns with analyse_tree;
- numpy, pandas and pyarrow reading the file into an int array;
- `cat FILE > /dev/null`, the floor;

and prints one table of MB/s (median of the runs), ratios and the peak
resident memory of the ROOT process. Then the peer table: polars (read_csv
and the streaming scan_csv sum), DuckDB, pyarrow, pandas and numpy's loadtxt
(bench/python_readers.py), and on the 10 MB recording ROOT's own
TTree::ReadFile and RDF::FromCSV (bench/ttree_readfile.C, bench/rdf_from_csv.C),
each called in its fastest correct way, each with its thread count, its
seconds in the process (the read alone) and as a whole process (the whole
`python -c ...` or `root -b -q ...` command, start-up included), the same two
figures for analyse_tree (`root -l -b -q -e '.L ana/xtalk.C+' -e
'analyse_tree("FILE")'` from the top of the repository, and the whole process
again with the built library loaded by `gSystem->Load("xtalk_C");`), and a check of each
peer: the samples it read and its 32 column sums equal the reference's
(bench/istream_reference, itself checked against plain Python on the 10 MB
recording). Before every timed run `fincore` (util-linux) checks that the file
is in the page cache; one that is not is read afresh (read_afresh). Then, for each
usual readout format
the generator writes (--format: values of 1-2, 3, 4 and 5 digits, padded
columns, tabs with CRLF, a subtracted baseline, two spaces), a recording of
about 250 MB is read by analyse_tree and by the reference in turns, on one
core, and their MB/s and ratio printed. Then the 1 GB recording compressed
with gzip, bzip2, xz -T0, zstd, pzstd and pbzip2 (made once with those commands,
kept beside it): the fastest decompressor of each that is installed alone
(`igzip -d -c FILE > /dev/null`, else zcat; `lbzip2 -d -n<cores>`, else
bzcat; `xz -d -T0`; zstdcat) and analyse_tree on the compressed file, in
turns, their MB/s of text and the ratio of their times; then the thread
scaling (thread_scaling.py), the peak memory on all cores of a 100 MB
against a 4 GB recording (both generated once and kept) and read() against mmap of the 1 GB recording
(page_cache_reads, built with the tools); then the report's phases (report_phases.py), analyse_tree
against the read() and pread() limits and on one thread against all, and a campaign of 20
recordings (limits.py). Fails if any table of analyse_tree
differs from the reference's by a byte, or any peer's count or sums from
the reference's.

Everything it prints after the measurements it also writes into
docs/performance.md, under a header naming the machine (cores, CPU model),
the date and the ROOT version; the file's part from its heading KEPT_HEADING
on (figures measured by other means) is kept as it was. The file is replaced
in one rename, so a reader never sees half of it.

    bench.py ROOT_BINDIR TOOLS_DIR
"""
import contextlib
import datetime
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written beside the sources
import python_readers  # noqa: E402
import limits  # noqa: E402
import report_phases  # noqa: E402
import thread_scaling  # noqa: E402

ROOT_DIR = Path(__file__).resolve().parent.parent
WORK = ROOT_DIR / "build" / "bench"

# Trains per recording: about 32.5 kB of text each.
RECORDINGS = {"10 MB": 320, "1 GB": 32000}
# The peak memory on all cores of a 100 MB against a 4 GB recording, MEMORY_PAIRS times.
MEMORY_RECORDINGS = {"100 MB": 3100, "4 GB": 124000}
MEMORY_PAIRS = 3
RUNS = {"python": 3, "numpy_big": 1, "cat": 5}
THREAD_RUNS = 5  # runs of each thread count, in turns with cat
# The format matrix: the generator's --format names, each recording about
# FORMAT_MB MB, FORMAT_ROUNDS turns of analyse_tree and the reference.
FORMATS = ["default", "digits12", "digits4", "digits5", "padded", "tabs-crlf", "negative", "spaces2"]
FORMAT_MB, FORMAT_ROUNDS = 250, 5
# analyse_tree and the reference take turns, so that both see the machine in
# the same state: each round is one ROOT process timing ROOT_CALLS calls, then
# one run of the reference.
ROUNDS, ROOT_CALLS = 3, 2
# The peer table: runs in the process and as whole processes, of each reader on
# each recording; fewer for the slow ones. ROOT's own readers (about 10 MB/s)
# read only the 10 MB recording.
PEER_RUNS = 3
# Compressed copies of the 1 GB recording: how each is made (a row whose command is not installed is left
# out), and the decompressors it is measured against alone, the fastest first: the first one installed is
# measured. xz -T0 writes blocks that decode in parallel, zstd one frame, pzstd many, bzip2 one stream,
# pbzip2 one for each block.
COMPRESSED = {"gzip": (["gzip", "-c"], "gz", [["igzip", "-d", "-c"], ["zcat"]]),
              "bzip2": (["bzip2", "-c"], "bz2", [["lbzip2", "-d", "-c", f"-n{len(os.sched_getaffinity(0))}"],
                                                 ["bzcat"]]),
              "xz": (["xz", "-c", "-T0"], "xz", [["xz", "-d", "-c", "-T0"]]),
              "zstd": (["zstd", "-q", "-c"], "zst", [["zstdcat"]]),
              "pzstd": (["pzstd", "-q", "-c"], "pzst", [["zstdcat"]]),
              "pbzip2": (["pbzip2", "-c"], "pbz2", [["lbzip2", "-d", "-c", f"-n{len(os.sched_getaffinity(0))}"],
                                                   ["bzcat"]])}
COMPRESSED_ROUNDS = 3
SLOW_PEER_RUNS = {("numpy", "1 GB"): 1}
ROOT_PEERS = {"TTree::ReadFile": "ttree_readfile", "RDF::FromCSV": "rdf_from_csv"}
# The tables of the last run, and the heading from which on the file is kept.
PERFORMANCE = ROOT_DIR / "docs" / "performance.md"
KEPT_HEADING = "## Measured by other means"


def run(cmd, **kw):
    done = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        sys.exit(f"bench: {' '.join(cmd)} failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def generate(tools, name, trains):
    path = WORK / f"recording_{trains}_trains.txt"
    if not path.exists():
        print(f"bench: generating the {name} recording ({trains} trains) ...", file=sys.stderr, flush=True)
        tmp = path.with_suffix(".part")
        run([str(tools / "make_recording"), "--seed", "11", "--trains", str(trains), "-o", str(tmp)])
        tmp.rename(path)
    return path


def generate_format(tools, fmt):
    # Trains for about FORMAT_MB MB, from the size of 100 of them in this format.
    sample = subprocess.run([str(tools / "make_recording"), "--seed", "11", "--trains", "100", "--format", fmt],
                            capture_output=True, check=True).stdout
    trains = max(1, round(FORMAT_MB * 1e6 * 100 / len(sample)))
    path = WORK / f"format_{fmt}_{trains}_trains.txt"
    if not path.exists():
        print(f"bench: generating the {fmt} recording ({trains} trains) ...", file=sys.stderr, flush=True)
        tmp = path.with_suffix(".part")
        run([str(tools / "make_recording"), "--seed", "11", "--trains", str(trains), "--format", fmt, "-o", str(tmp)])
        tmp.rename(path)
    return path


def measure_formats(bindir, tools):
    """analyse_tree and the reference in turns on each format: (format, MB, MB/s, MB/s, ratio, cat's MB/s,
    identical). cat reads the file at the start of each turn: how fast the machine's memory is then,
    which moves analyse_tree's speed more than the reference's.
    In each turn the reference runs once (seconds), then analyse_tree as many times as fill as many
    seconds, and its time is their mean: this machine's load comes in stretches of a second or two in
    which one core runs up to half again slower, which a single call of a tenth of a second would catch
    or miss whole. The ratio is the median of each turn's (the reference's time over analyse_tree's),
    which the machine's drift from one turn to the next moves less than the ratio of the medians."""
    rows = []
    for fmt in FORMATS:
        path = generate_format(tools, fmt)
        print(f"bench: measuring the {fmt} format ...", file=sys.stderr, flush=True)
        mb = path.stat().st_size / 1e6
        read_afresh(path)
        root_out, ref_out = WORK / f"tables_root_{fmt}", WORK / f"tables_reference_{fmt}"
        root_times, ref_times, cat_times = [], [], []
        for _ in range(FORMAT_ROUNDS):
            cat_times += time_cat(path, 1)
            ref_times += time_reference(tools, path, ref_out, 1)
            calls = time_root(bindir, path, root_out, 1, statistics=False, min_seconds=ref_times[-1])[0]
            root_times.append(statistics.fmean(calls))
        same = all(same_bytes(root_out / t, ref_out / t) for t in ("cross_talk_even.txt", "cross_talk_odd.txt"))
        if not same:
            print(f"bench: {fmt}: the tables of analyse_tree differ from the reference's", file=sys.stderr)
        ratio = statistics.median(ref / root for root, ref in zip(root_times, ref_times))
        rows.append((fmt, mb, mb / statistics.median(root_times), mb / statistics.median(ref_times), ratio,
                     mb / statistics.median(cat_times), same))
    return rows


def compressed_copy(path, fmt):
    """The recording compressed by the format's own command, made once beside it."""
    command, ending, _ = COMPRESSED[fmt]
    packed = path.with_name(f"{path.name}.{ending}")
    if not packed.exists():
        print(f"bench: compressing the 1 GB recording with {command[0]} ...", file=sys.stderr, flush=True)
        tmp = packed.with_name(packed.name + ".part")
        with open(path, "rb") as src, open(tmp, "wb") as dst:
            subprocess.run(command, stdin=src, stdout=dst, check=True)
        tmp.rename(packed)
    return packed


def measure_compressed(bindir, path, plain_out):
    """Each decompressor alone and analyse_tree on its file, in turns, on one thread:
    (format, compressed MB, decompressor, its MB/s, analyse_tree's MB/s, tables identical)."""
    rows, mb = [], path.stat().st_size / 1e6
    for fmt, (command, _, decompressors) in COMPRESSED.items():
        installed = [d for d in decompressors if shutil.which(d[0])]
        if not shutil.which(command[0]) or not installed:
            print(f"bench: {fmt}: no {command[0]} or no decompressor installed, left out", file=sys.stderr)
            continue
        decompressor = installed[0]
        packed = compressed_copy(path, fmt)
        print(f"bench: measuring the {fmt} recording ...", file=sys.stderr, flush=True)
        read_afresh(packed)
        outdir = WORK / f"tables_root_{fmt}"
        alone, ours = [], []
        for _ in range(COMPRESSED_ROUNDS):
            start = time.perf_counter()
            subprocess.run(decompressor + [str(packed)], check=True, stdout=subprocess.DEVNULL)
            alone.append(time.perf_counter() - start)
            ours += time_root(bindir, packed, outdir, 1, statistics=False)[0]
        same = same_tables(outdir, plain_out)
        if not same:
            print(f"bench: {fmt}: the tables of analyse_tree differ from those of the plain file", file=sys.stderr)
        rows.append((fmt, packed.stat().st_size / 1e6, " ".join(decompressor), mb / statistics.median(alone),
                     mb / statistics.median(ours), same))
    return rows


def read_afresh(path):
    """Drops the file's pages from the page cache and reads it back in whole with cat, as a file just
    written or read once lies there. This machine evicts a few pages of a file at a time, and a read
    brings each back on its own: a file kept for hours comes to lie in small pieces, out of which the
    kernel copies it slower (analyse_tree on one core took 1.25-1.55 times as long on such a file as on
    a fresh copy of it, the reference 1.02 times)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)  # pages not yet written back stay in the page cache
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    time_cat(path, 1)


def time_cat(path, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(["cat", str(path)], check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return times


def time_reference(tools, path, outdir, runs):
    outdir.mkdir(parents=True, exist_ok=True)
    return [float(run([str(tools / "istream_reference"), str(path), str(outdir)])) for _ in range(runs)]


def time_root(bindir, path, outdir, runs, threads=1, statistics=True, min_seconds=0.0):
    """analyse_tree and xtalk_statistics (statistics False: analyse_tree alone) timed in one ROOT
    process, on `threads` threads (ROOT::EnableImplicitMT for more than one), `runs` times and more
    until analyse_tree's times add up to `min_seconds`: (times, statistics times, peak RSS KiB,
    ACLiC flags)."""
    outdir.mkdir(parents=True, exist_ok=True)
    macro = (f'bench/time_analyse_tree.C("{path}", "{outdir}", {runs}, {threads}, '
             f'{"true" if statistics else "false"}, {min_seconds!r})')
    out = run([str(Path(bindir) / "root"), "-l", "-b", "-q", "-e", ".L ana/xtalk.C+",
               "-e", ".L macros/xtalk_statistics.C+", macro], cwd=ROOT_DIR)
    times, stats_times, rss, flags = [], [], None, ""
    for line in out.splitlines():
        key, _, value = line.partition(" ")
        if key == "seconds":
            times.append(float(value))
        elif key == "statistics_seconds":
            stats_times.append(float(value))
        elif key == "peak_rss_kib":
            rss = int(value)
        elif key == "aclic_flags":
            flags = value
    if len(times) < runs or len(stats_times) != (len(times) if statistics else 0) or rss is None or \
            (statistics and min(stats_times) <= 0):
        sys.exit(f"bench: unexpected output from ROOT:\n{out}")
    return times, stats_times, rss, flags


def time_python(path, runs):
    out = run([sys.executable, str(ROOT_DIR / "bench" / "python_readers.py"), str(path), str(runs)])
    times, threads = {}, None
    for line in out.splitlines():
        key, _, value = line.partition(" ")
        if key == "pyarrow_threads":
            threads = int(value)
        else:
            times.setdefault(key, []).append(float(value))
    return times, threads


# --- the peer table -----------------------------------------------------------

class PageCache:
    """Makes sure a file is in the page cache before a timed run: fincore (util-linux) tells
    how much of it is resident; a file not wholly so is read afresh, and checked again."""

    def __init__(self):
        self.fincore = shutil.which("fincore")
        self.checks = self.reads = self.still_out = 0

    def resident(self, path):
        out = subprocess.run([self.fincore, "--bytes", "--noheadings", "--output", "RES,SIZE", str(path)],
                             capture_output=True, text=True, check=True).stdout.split()
        return int(out[0]) >= int(out[1])

    def ensure(self, path):
        self.checks += 1
        if self.fincore is None:
            self.reads += 1
            read_afresh(path)
            return
        if not self.resident(path):
            self.reads += 1
            read_afresh(path)
            if not self.resident(path):
                self.still_out += 1

    def describe(self):
        if self.fincore is None:
            return (f"page cache: no fincore here: each file was read afresh right before each of "
                    f"{self.checks} timed batches")
        text = (f"page cache: fincore before each of {self.checks} timed batches and whole-process runs; "
                f"{self.reads} found the file not wholly resident and read it afresh first")
        if self.still_out:
            text += f", {self.still_out} of them still not wholly resident after it"
        return text


def time_process(cmd, cwd=ROOT_DIR):
    """One whole process: (wall seconds, peak RSS KiB of its largest process, its output)."""
    with tempfile.TemporaryFile(mode="w+", dir=WORK) as out:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read()
    if proc.returncode != 0:
        sys.exit(f"bench: {' '.join(cmd)} failed:\n{text}")
    return seconds, usage.ru_maxrss, text


def parse_check(text):
    """The "threads", "seconds", "rows" and "sums" lines of a peer: (threads, seconds, (rows, sums))."""
    threads, seconds, rows, sums = None, [], None, None
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if key == "threads":
            threads = int(value)
        elif key == "seconds":
            seconds.append(float(value))
        elif key == "rows":
            rows = int(value)
        elif key == "sums":
            sums = [int(v) for v in value.split()]
    return threads, seconds, (rows, sums)


def read_sums(path):
    return parse_check(Path(path).read_text())[2]


class PeerRow:
    def __init__(self, label, threads, inproc, whole, rss, ok, ours=False):
        self.label, self.threads, self.inproc, self.whole, self.rss, self.ok = label, threads, inproc, whole, rss, ok
        self.ours = ours


# The two documented ways of loading the library in a batch job.
LOAD_ACLIC, LOAD_BUILT = ".L ana/xtalk.C+", 'gSystem->Load("xtalk_C");'


def root_command(bindir, path, threads, load=LOAD_ACLIC):
    cmd = [str(Path(bindir) / "root"), "-l", "-b", "-q"]
    if threads > 1:
        cmd += ["-e", f"ROOT::EnableImplicitMT({threads})"]
    return cmd + ["-e", load, "-e", f'analyse_tree("{path}")']


def same_tables(a, b):
    return all(same_bytes(a / t, b / t) for t in ("cross_talk_even.txt", "cross_talk_odd.txt"))


def measure_peers(bindir, name, path, ref_out, root_out, ours_inproc, cache):
    """The peer table of one recording: a PeerRow per reader, analyse_tree first. ref_out holds
    the reference's tables and sums, root_out analyse_tree's tables on one core, whose times in
    the process (ours_inproc) the first table measured."""
    cores = len(os.sched_getaffinity(0))
    reference = read_sums(ref_out / "column_sums.txt")
    rows = []

    outdir = WORK / f"tables_peers_{name[:-3]}"
    cache.ensure(path)
    many, _, _, _ = time_root(bindir, path, outdir, PEER_RUNS, threads=cores)
    for threads, inproc, same in ((1, ours_inproc, same_tables(root_out, ref_out)),
                                  (cores, many, same_tables(outdir, ref_out))):
        whole, rss = [], 0
        for _ in range(PEER_RUNS):
            cache.ensure(path)
            seconds, peak, _ = time_process(root_command(bindir, path, threads))
            whole.append(seconds)
            rss = max(rss, peak)
        rows.append(PeerRow(f"analyse_tree, {threads} thread{'s' if threads > 1 else ''}", threads, inproc, whole,
                            rss, same, ours=True))
        whole, rss = [], 0
        for _ in range(PEER_RUNS):
            cache.ensure(path)
            seconds, peak, _ = time_process(root_command(bindir, path, threads, LOAD_BUILT))
            whole.append(seconds)
            rss = max(rss, peak)
        rows.append(PeerRow(f"  the same, gSystem->Load(\"xtalk_C\")", threads, inproc, whole, rss, same))

    def add(label, inproc_cmd, whole_cmd, runs):
        cache.ensure(path)
        threads, inproc, got = parse_check(run(inproc_cmd, cwd=ROOT_DIR))
        ok = got == reference and len(inproc) == runs
        whole, rss = [], 0
        for _ in range(runs):
            cache.ensure(path)
            seconds, peak, text = time_process(whole_cmd)
            whole.append(seconds)
            rss = max(rss, peak)
            ok = ok and parse_check(text)[2] == reference
        if not ok:
            print(f"bench: {name}: {label} read other samples or sums than the reference", file=sys.stderr)
        rows.append(PeerRow(label, threads, inproc, whole, rss, ok))

    for peer, reader in python_readers.PEERS.items():
        print(f"bench: {name}: {peer} ...", file=sys.stderr, flush=True)
        runs = SLOW_PEER_RUNS.get((peer, name), PEER_RUNS)
        add(reader["label"], [sys.executable, str(ROOT_DIR / "bench" / "python_readers.py"), "--peer", peer,
                            str(path), str(runs)],
            python_readers.command(peer, path), runs)
    if name == "10 MB":
        root = str(Path(bindir) / "root")
        for label, macro in ROOT_PEERS.items():
            print(f"bench: {name}: {label} ...", file=sys.stderr, flush=True)
            # -n: no rootlogon.C, these readers need nothing of the project.
            add(label, [root, "-l", "-b", "-n", "-q", f'bench/{macro}.C("{path}", {PEER_RUNS})'],
                [root, "-l", "-b", "-n", "-q", f'bench/{macro}.C("{path}", 1)'], PEER_RUNS)
    whole = []
    for _ in range(PEER_RUNS):
        cache.ensure(path)
        whole += time_cat(path, 1)
    rows.append(PeerRow("cat FILE > /dev/null", 1, [], whole, 0, True))
    return rows


def print_peers(tables, cache):
    cores = len(os.sched_getaffinity(0))
    print("peers: each reader in its fastest correct way on the same recording (values separated by single")
    print("spaces, 32 a line, no header); seconds are medians, the runs in brackets; 'in process' times the")
    print("read alone (the import, the connection or ROOT's start not counted), 'whole process' the whole")
    print("command, start-up included; 'x ours' is the time over analyse_tree's on as many threads (1, or all")
    print(f"{cores}), in process / whole; 'check' is the samples and the 32 column sums against")
    print("ifstream>>int's (checked against plain Python on the 10 MB recording), and for analyse_tree")
    print("its tables against the reference's, byte for byte")
    for name, (mb, rows) in tables.items():
        ours = {r.threads: r for r in rows if r.ours}
        print(f"{mb:,.1f} MB:")
        print(f"{'reader':>34} {'thr':>3} {'in process s':>15} {'MB/s':>7} {'whole process s':>16} {'MB/s':>7}"
              f" {'peak RSS MiB':>12} {'x ours':>13} {'check':>5}")
        for r in rows:
            base = ours[1 if r.threads == 1 else cores]
            if r.inproc:
                t_in = statistics.median(r.inproc)
                cell_in = f"{t_in:9.4f} ({len(r.inproc)})"
                speed_in = f"{mb / t_in:7.0f}"
                ratio_in = f"{t_in / statistics.median(base.inproc):.1f}"
            else:
                cell_in, speed_in, ratio_in = "-", "-", "-"
            t_whole = statistics.median(r.whole)
            ratio = "" if r.ours or not r.inproc else f"{ratio_in}/{t_whole / statistics.median(base.whole):.1f}"
            rss = f"{r.rss / 1024:.0f}" if r.rss else "-"
            print(f"{r.label:>34} {r.threads:>3} {cell_in:>15} {speed_in:>7} {f'{t_whole:9.3f} ({len(r.whole)})':>16}"
                  f" {mb / t_whole:7.0f} {rss:>12} {ratio:>13} {'ok' if r.ok else 'NO':>5}")
    print(cache.describe())
    print("calls:")
    for reader in python_readers.PEERS.values():
        print(f"  {reader['label']}: {reader['read']}")
    print("  DuckDB's query Q: SELECT count(*), sum(c0), ..., sum(c31) FROM read_csv(PATH, delim=' ', header=false,"
          " auto_detect=false, columns={'c0': 'INTEGER', ...})")
    print("  TTree::ReadFile: bench/ttree_readfile.C; RDF::FromCSV: bench/rdf_from_csv.C (one thread: RCsvDS"
          " reads the text on one, and implicit multithreading made it no faster)")


class Tee(io.TextIOBase):
    """Standard output that also keeps what is written to it."""

    def __init__(self, out):
        self.out, self.kept = out, io.StringIO()

    def write(self, text):
        self.out.write(text)
        return self.kept.write(text)

    def flush(self):
        self.out.flush()


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            if key.strip() in ("model name", "Model", "cpu model"):
                return value.strip()
    except OSError:
        pass
    return "unknown"


def root_version(bindir):
    try:
        done = subprocess.run([str(Path(bindir) / "root-config"), "--version"], capture_output=True, text=True)
    except OSError:
        return "unknown"
    return done.stdout.strip() if done.returncode == 0 and done.stdout.strip() else "unknown"


def write_performance(tables, bindir, path=PERFORMANCE):
    """docs/performance.md: a header, the machine, the date, the ROOT version and `tables` (the
    printed text, as it is), then the file's part from KEPT_HEADING on, as it was; written
    beside it and renamed into place."""
    kept = ""
    if path.exists():
        text = path.read_text()
        at = text.find("\n" + KEPT_HEADING + "\n")
        if at >= 0:
            kept = "\n" + text[at + 1:]
    cores = len(os.sched_getaffinity(0))
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    body = (f"# Performance\n\n"
            f"This part is written by `make bench` (bench/bench.py) at the end of each run; it holds the\n"
            f"tables of the last run, as the command printed them.\n\n"
            f"- machine: {cores} cores, {cpu_model()}\n"
            f"- date: {date}\n"
            f"- ROOT: {root_version(bindir)}\n\n"
            f"```\n{tables.strip(chr(10))}\n```\n{kept}")
    fd, staging = tempfile.mkstemp(prefix=".performance.", suffix=".md", dir=path.parent)
    try:
        with os.fdopen(fd, "w") as out:
            out.write(body)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(staging, 0o644)
        os.replace(staging, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(staging)
        raise


def same_bytes(a, b):
    return Path(a).read_bytes() == Path(b).read_bytes()


def main():
    bindir, tools = sys.argv[1], Path(sys.argv[2])
    WORK.mkdir(parents=True, exist_ok=True)
    paths = {name: generate(tools, name, trains) for name, trains in RECORDINGS.items()}

    rows, rss, identical, flags, threads, measured = {}, {}, True, "", None, {}
    for name, path in paths.items():
        print(f"bench: measuring the {name} recording ...", file=sys.stderr, flush=True)
        mb = path.stat().st_size / 1e6
        root_out, ref_out = WORK / f"tables_root_{name[:-3]}", WORK / f"tables_reference_{name[:-3]}"
        read_afresh(path)
        t = {"cat": time_cat(path, RUNS["cat"]), "analyse_tree": [], "statistics": [], "reference": []}
        rss[name] = 0
        for _ in range(ROUNDS):
            times, stats_times, peak, flags = time_root(bindir, path, root_out, ROOT_CALLS)
            t["analyse_tree"] += times
            t["statistics"] += stats_times
            rss[name] = max(rss[name], peak)
            t["reference"] += time_reference(tools, path, ref_out, 1)
        py_runs = RUNS["numpy_big"] if mb > 500 else RUNS["python"]
        py, threads = time_python(path, py_runs)
        t.update(py)
        for table in ("cross_talk_even.txt", "cross_talk_odd.txt"):
            if not same_bytes(root_out / table, ref_out / table):
                identical = False
                print(f"bench: {name}: {table} of analyse_tree differs from the reference's", file=sys.stderr)
        rows[name] = (mb, {k: mb / statistics.median(v) for k, v in t.items()}, {k: len(v) for k, v in t.items()})
        measured[name] = (path, ref_out, root_out, t["analyse_tree"])

    # The reference's sums, which every peer must give, against plain Python's on the small recording.
    small_path, small_ref = measured["10 MB"][0], measured["10 MB"][1]
    plain = parse_check(run([sys.executable, str(ROOT_DIR / "bench" / "python_readers.py"), "--sums",
                             str(small_path)]))[2]
    sums_checked = plain == read_sums(small_ref / "column_sums.txt")
    if not sums_checked:
        print("bench: 10 MB: the reference's sums differ from plain Python's", file=sys.stderr)
    cache, peers = PageCache(), {}
    for name, (path, ref_out, root_out, inproc) in measured.items():
        print(f"bench: the peers on the {name} recording ...", file=sys.stderr, flush=True)
        peers[name] = (path.stat().st_size / 1e6, measure_peers(bindir, name, path, ref_out, root_out, inproc, cache))
    peers_ok = sums_checked and all(r.ok for _, table in peers.values() for r in table)

    formats = measure_formats(bindir, tools)
    identical = identical and all(f[6] for f in formats)
    compressed = measure_compressed(bindir, paths["1 GB"], measured["1 GB"][2])
    identical = identical and all(c[5] for c in compressed)
    print("bench: measuring the 1 GB recording by threads ...", file=sys.stderr, flush=True)
    read_afresh(paths["1 GB"])
    scaling = thread_scaling.measure(bindir, paths["1 GB"], THREAD_RUNS, time_root, time_cat)
    small, big = (generate(tools, name, trains) for name, trains in MEMORY_RECORDINGS.items())
    memory = thread_scaling.memory_by_size(bindir, small, big, MEMORY_PAIRS, time_root)
    phases = report_phases.measure(paths, WORK)
    against_limits = limits.measure(bindir, tools, paths, time_root)
    campaign = limits.measure_campaign(tools)

    tee = Tee(sys.stdout)
    with contextlib.redirect_stdout(tee):
        identical = print_results(rows, threads, flags, peers, cache, formats, compressed, scaling, memory,
                                  paths, tools, small, big, rss, identical, peers_ok)
        print()
        report_phases.print_table(phases)
        print()
        limits.print_limits(against_limits)
        print()
        limits.print_campaign(*campaign)
    write_performance(tee.kept.getvalue(), bindir)
    print(f"bench: the tables are in {PERFORMANCE.relative_to(ROOT_DIR)}", file=sys.stderr)
    sys.exit(0 if identical and peers_ok else 1)


def print_results(rows, threads, flags, peers, cache, formats, compressed, scaling, memory, paths, tools,
                  small, big, rss, identical, peers_ok):
    """Prints the tables of the run; returns `identical` and-ed with whether every thread count gave one
    core's tables."""
    cols = ["analyse_tree", "statistics", "reference", "numpy", "pandas", "pyarrow", "cat"]
    heads = ["analyse_tree", "statistics", "ifstream>>int", "numpy", "pandas", f"pyarrow({threads}thr)", "cat"]
    print()
    print(f"xtalk reading benchmark: {os.cpu_count()} cores, ACLiC flags of `.L ana/xtalk.C+`: {flags}")
    print("MB/s: the median, with the number of runs in brackets; 1 MB = 10^6 bytes")
    print(f"{'recording':>12} " + " ".join(f"{h:>17}" for h in heads))
    for name, (mb, speed, nruns) in rows.items():
        cells = [f"{speed[c]:9.1f} ({nruns[c]})" for c in cols]
        print(f"{f'{mb:,.1f} MB':>12} " + " ".join(f"{c:>17}" for c in cells))
    print()
    print("ratios, analyse_tree against each, same run:")
    for name, (mb, speed, _) in rows.items():
        parts = [f"{h} x{speed['analyse_tree'] / speed[c]:.2f}" for h, c in zip(heads[2:], cols[2:])]
        print(f"  {mb:,.1f} MB: " + ", ".join(parts))
    print("the one-pass statistics (xtalk_statistics: tables, checks, errors) at this fraction of analyse_tree's speed:")
    for name, (mb, speed, _) in rows.items():
        print(f"  {mb:,.1f} MB: {speed['statistics'] / speed['analyse_tree']:.2f}")
    print()
    print_peers(peers, cache)
    print()
    print(f"readout formats, about {FORMAT_MB} MB each, one core, ifstream>>int and analyse_tree in turns "
          f"({FORMAT_ROUNDS} turns, medians; in each turn analyse_tree's time is the mean of as many calls "
          "as fill the reference's run; ratio: the median of the turns' ratios; cat: `cat FILE > /dev/null` at "
          "the start of each turn, the machine's memory speed then):")
    print(f"{'format':>12} {'MB':>8} {'analyse_tree':>13} {'ifstream>>int':>14} {'ratio':>7} {'cat':>8}")
    for fmt, mb, root_speed, ref_speed, ratio, cat_speed, _ in formats:
        print(f"{fmt:>12} {mb:8.1f} {root_speed:13.1f} {ref_speed:14.1f} {ratio:6.1f}x {cat_speed:8.0f}")
    print()
    print(f"compressed copies of the {rows['1 GB'][0]:,.1f} MB recording (made by gzip, bzip2, xz -T0, zstd, "
          "pzstd and pbzip2), the fastest decompressor installed alone (> /dev/null) and analyse_tree on the "
          "compressed file (one analysis thread; the decoders of xz blocks, zstd frames and bzip2 streams on "
          f"every core) in turns ({COMPRESSED_ROUNDS} runs each, median; MB/s of text; ratio: analyse_tree's "
          "time over the decompressor's):")
    print(f"{'format':>8} {'compressed MB':>14} {'decompressor':>22} {'MB/s':>8} {'analyse_tree MB/s':>18}"
          f" {'ratio':>6} {'tables':>7}")
    for fmt, packed_mb, decompressor, alone, ours, same in compressed:
        print(f"{fmt:>8} {packed_mb:14.1f} {decompressor:>22} {alone:8.1f} {ours:18.1f} {alone / ours:6.2f}"
              f" {'same' if same else 'DIFFER':>7}")
    print()
    thread_scaling.print_table(scaling, paths["1 GB"], THREAD_RUNS)
    identical = identical and scaling.identical
    thread_scaling.print_memory(memory, small, big)
    print()
    cache.ensure(paths["1 GB"])
    cores = len(os.sched_getaffinity(0))
    print(run([str(tools / "page_cache_reads"), str(paths["1 GB"]), "1", "4", str(cores)]), end="")
    print()
    small, big = rss["10 MB"], rss["1 GB"]
    print(f"peak resident memory of the ROOT process: 10 MB recording {small} KiB, "
          f"1 GB recording {big} KiB, difference {big - small:+d} KiB")
    print(f"tables of analyse_tree identical to the reference's, byte for byte: {'yes' if identical else 'NO'}")
    print(f"every peer's samples and column sums equal to the reference's: {'yes' if peers_ok else 'NO'}")
    return identical


if __name__ == "__main__":
    main()
