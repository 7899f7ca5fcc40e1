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
resident memory of the ROOT process. Then, for each usual readout format
the generator writes (--format: values of 1-2, 3, 4 and 5 digits, padded
columns, tabs with CRLF, a subtracted baseline, two spaces), a recording of
about 250 MB is read by analyse_tree and by the reference in turns, on one
core, and their MB/s and ratio printed. Fails if any table of analyse_tree
differs from the reference's by a byte.

    bench.py ROOT_BINDIR TOOLS_DIR
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written beside the sources
import thread_scaling  # noqa: E402

ROOT_DIR = Path(__file__).resolve().parent.parent
WORK = ROOT_DIR / "build" / "bench"

# Trains per recording: about 32.5 kB of text each.
RECORDINGS = {"10 MB": 320, "1 GB": 32000}
RUNS = {"python": 3, "numpy_big": 1, "cat": 5}
THREAD_RUNS = 5  # runs of each thread count, in turns with cat
# The format matrix: the generator's --format names, each recording about
# FORMAT_MB MB, FORMAT_ROUNDS turns of analyse_tree and the reference.
FORMATS = ["default", "digits12", "digits4", "digits5", "padded", "tabs-crlf", "negative", "spaces2"]
FORMAT_MB, FORMAT_ROUNDS = 250, 3
# analyse_tree and the reference take turns, so that both see the machine in
# the same state: each round is one ROOT process timing ROOT_CALLS calls, then
# one run of the reference.
ROUNDS, ROOT_CALLS = 3, 2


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
    """analyse_tree and the reference in turns on each format: (format, MB, MB/s, MB/s, identical)."""
    rows = []
    for fmt in FORMATS:
        path = generate_format(tools, fmt)
        print(f"bench: measuring the {fmt} format ...", file=sys.stderr, flush=True)
        mb = path.stat().st_size / 1e6
        time_cat(path, 1)  # into the page cache
        root_out, ref_out = WORK / f"tables_root_{fmt}", WORK / f"tables_reference_{fmt}"
        root_times, ref_times = [], []
        for _ in range(FORMAT_ROUNDS):
            root_times += time_root(bindir, path, root_out, 1, need_statistics=False)[0]
            ref_times += time_reference(tools, path, ref_out, 1)
        same = all(same_bytes(root_out / t, ref_out / t) for t in ("cross_talk_even.txt", "cross_talk_odd.txt"))
        if not same:
            print(f"bench: {fmt}: the tables of analyse_tree differ from the reference's", file=sys.stderr)
        rows.append((fmt, mb, mb / statistics.median(root_times), mb / statistics.median(ref_times), same))
    return rows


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


def time_root(bindir, path, outdir, runs, need_statistics=True, threads=1):
    """analyse_tree and xtalk_statistics timed in one ROOT process, on `threads` threads
    (ROOT::EnableImplicitMT for more than one): (times, statistics times, peak RSS KiB, ACLiC flags)."""
    outdir.mkdir(parents=True, exist_ok=True)
    macro = f'bench/time_analyse_tree.C("{path}", "{outdir}", {runs}, {threads})'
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
    # A recording without trains (the subtracted baseline of the format matrix)
    # leaves the statistics nothing to do, and needs none.
    if len(times) != runs or len(stats_times) != runs or rss is None or (need_statistics and min(stats_times) <= 0):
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


def same_bytes(a, b):
    return Path(a).read_bytes() == Path(b).read_bytes()


def main():
    bindir, tools = sys.argv[1], Path(sys.argv[2])
    WORK.mkdir(parents=True, exist_ok=True)
    paths = {name: generate(tools, name, trains) for name, trains in RECORDINGS.items()}

    rows, rss, identical, flags, threads = {}, {}, True, "", None
    for name, path in paths.items():
        print(f"bench: measuring the {name} recording ...", file=sys.stderr, flush=True)
        mb = path.stat().st_size / 1e6
        root_out, ref_out = WORK / f"tables_root_{name[:-3]}", WORK / f"tables_reference_{name[:-3]}"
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

    formats = measure_formats(bindir, tools)
    identical = identical and all(f[4] for f in formats)
    print("bench: measuring the 1 GB recording by threads ...", file=sys.stderr, flush=True)
    scaling = thread_scaling.measure(bindir, paths["1 GB"], THREAD_RUNS, time_root)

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
    print(f"readout formats, about {FORMAT_MB} MB each, one core, analyse_tree and ifstream>>int in turns "
          f"({FORMAT_ROUNDS} runs each, median):")
    print(f"{'format':>12} {'MB':>8} {'analyse_tree':>13} {'ifstream>>int':>14} {'ratio':>7}")
    for fmt, mb, root_speed, ref_speed, _ in formats:
        print(f"{fmt:>12} {mb:8.1f} {root_speed:13.1f} {ref_speed:14.1f} {root_speed / ref_speed:6.1f}x")
    print()
    thread_scaling.print_table(scaling, paths["1 GB"], THREAD_RUNS)
    identical = identical and scaling.identical
    print()
    small, big = rss["10 MB"], rss["1 GB"]
    print(f"peak resident memory of the ROOT process: 10 MB recording {small} KiB, "
          f"1 GB recording {big} KiB, difference {big - small:+d} KiB")
    print(f"tables of analyse_tree identical to the reference's, byte for byte: {'yes' if identical else 'NO'}")
    sys.exit(0 if identical else 1)


if __name__ == "__main__":
    main()
