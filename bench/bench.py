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
resident memory of the ROOT process. Fails if any table of analyse_tree
differs from the reference's by a byte.

    bench.py ROOT_BINDIR TOOLS_DIR
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT_DIR = Path(__file__).resolve().parent.parent
WORK = ROOT_DIR / "build" / "bench"

# Trains per recording: about 32.5 kB of text each.
RECORDINGS = {"10 MB": 320, "1 GB": 32000}
RUNS = {"python": 3, "numpy_big": 1, "cat": 5}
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


def time_root(bindir, path, outdir, runs):
    outdir.mkdir(parents=True, exist_ok=True)
    macro = f'bench/time_analyse_tree.C("{path}", "{outdir}", {runs})'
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
    if len(times) != runs or len(stats_times) != runs or min(stats_times) <= 0 or rss is None:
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
    small, big = rss["10 MB"], rss["1 GB"]
    print(f"peak resident memory of the ROOT process: 10 MB recording {small} KiB, "
          f"1 GB recording {big} KiB, difference {big - small:+d} KiB")
    print(f"tables of analyse_tree identical to the reference's, byte for byte: {'yes' if identical else 'NO'}")
    sys.exit(0 if identical else 1)


if __name__ == "__main__":
    main()
