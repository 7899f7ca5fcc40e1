"""analyse_tree and the one-pass statistics on 1, 2, 4, 8 and all cores (run by bench.py,
or alone).

For each thread count, one ROOT process (`ROOT::EnableImplicitMT(N)` for N > 1,
as a user turns it on) times analyse_tree and xtalk_statistics around the call,
in turns with `cat FILE > /dev/null` on the same file, and reports its peak
resident memory. Prints MB/s (medians), the ratio to cat's speed in the same
run, and fails if any thread count's tables differ by a byte from one core's.
memory_by_size (run by bench.py) compares the peak resident memory on all
cores of a small and a large recording.

    thread_scaling.py ROOT_BINDIR RECORDING [RUNS]
"""
import os
import statistics
import sys
from pathlib import Path

ROOT_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT_DIR / "bench"))
sys.dont_write_bytecode = True
WORK = ROOT_DIR / "build" / "bench"


def tables(outdir):
    return [(outdir / t).read_bytes() for t in ("cross_talk_even.txt", "cross_talk_odd.txt")]


class Scaling:
    """Rows (threads, analyse_tree MB/s, statistics MB/s, cat MB/s, peak RSS KiB), and
    whether every thread count gave one core's tables."""

    def __init__(self, rows, identical):
        self.rows, self.identical = rows, identical


def measure(bindir, path, runs, time_root, time_cat):
    """time_root, time_cat: bench.py's timings of analyse_tree in a ROOT process and of cat."""
    cores = len(os.sched_getaffinity(0))
    counts = sorted({n for n in (1, 2, 4, 8) if n <= cores} | {cores})
    mb = path.stat().st_size / 1e6
    rows, identical, reference = [], True, None
    for n in counts:
        print(f"thread_scaling: {n} thread(s) ...", file=sys.stderr, flush=True)
        outdir = WORK / f"tables_threads_{n}"
        cat, times, stats_times, rss = [], [], [], 0
        # cat and ROOT take turns, so both see the machine in the same state.
        for _ in range(runs):
            cat += time_cat(path, 1)
            t, s, peak, _ = time_root(bindir, path, outdir, 1, threads=n)
            times += t
            stats_times += s
            rss = max(rss, peak)
        got = tables(outdir)
        if reference is None:
            reference = got
        elif got != reference:
            identical = False
            print(f"thread_scaling: the tables on {n} threads differ from one core's", file=sys.stderr)
        rows.append((n, mb / statistics.median(times), mb / statistics.median(stats_times),
                     mb / statistics.median(cat), rss))
    return Scaling(rows, identical)


def print_table(scaling, path, runs):
    mb = path.stat().st_size / 1e6
    print(f"analyse_tree on {mb:,.0f} MB in the page cache by threads ({len(os.sched_getaffinity(0))} cores;"
          f" medians of {runs} runs; cat FILE > /dev/null in turns with them)")
    print(f"{'threads':>8} {'analyse_tree MB/s':>18} {'x cat':>7} {'statistics MB/s':>16} {'x cat':>7}"
          f" {'cat MB/s':>9} {'peak RSS KiB':>13}")
    for n, speed, stats_speed, cat_speed, rss in scaling.rows:
        print(f"{n:>8} {speed:>18.0f} {speed / cat_speed:>7.2f} {stats_speed:>16.0f} {stats_speed / cat_speed:>7.2f}"
              f" {cat_speed:>9.0f} {rss:>13}")
    print(f"tables on every thread count identical to one core's, byte for byte: "
          f"{'yes' if scaling.identical else 'NO'}")


def memory_by_size(bindir, small, big, pairs, time_root):
    """Peak RSS KiB of a ROOT process that runs analyse_tree and the statistics once on all
    cores, on `small` and on `big` in turns, `pairs` times: ([small's], [big's])."""
    cores = len(os.sched_getaffinity(0))
    peaks = ([], [])
    for _ in range(pairs):
        for i, path in enumerate((small, big)):
            print(f"thread_scaling: peak memory on {path.name} ...", file=sys.stderr, flush=True)
            peaks[i].append(time_root(bindir, path, WORK / "tables_memory", 1, threads=cores)[2])
    return peaks


def print_memory(peaks, small, big):
    cores = len(os.sched_getaffinity(0))
    differences = [b - s for s, b in zip(*peaks)]
    print(f"peak resident memory of the ROOT process on {cores} threads (analyse_tree and the statistics once"
          f" each), {small.stat().st_size / 1e6:,.0f} MB against {big.stat().st_size / 1e6:,.0f} MB,"
          f" in turns: {', '.join(f'{s} KiB against {b} KiB' for s, b in zip(*peaks))};"
          f" differences {', '.join(f'{d:+d}' for d in differences)} KiB,"
          f" median {statistics.median(differences):+.0f} KiB")


def main():
    bindir, path = sys.argv[1], Path(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    import bench
    bench.read_afresh(path)
    scaling = measure(bindir, path, runs, bench.time_root, bench.time_cat)
    print()
    print_table(scaling, path, runs)
    sys.exit(0 if scaling.identical else 1)


if __name__ == "__main__":
    main()
