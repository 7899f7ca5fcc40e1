"""Two parts of `make bench` (bench/bench.py calls them):

- the analysis against the machine's own limits: analyse_tree on the 1 GB
  recording on one thread against one thread read()ing the file in blocks, and
  on every core against as many threads pread()ing its pieces into their own
  buffers (bench/page_cache_reads, run here in turns with analyse_tree); and on
  the 10 MB and the 1 GB recording, every core against one thread;
- a campaign: bin/xtalk-campaign on 20 generated recordings of about 10 MB
  (kept in build/bench/campaign), into a new folder each time, timed as a
  whole command.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT_DIR = Path(__file__).resolve().parent.parent
LIMIT_RUNS = 5
CAMPAIGN_RECORDINGS, CAMPAIGN_TRAINS, CAMPAIGN_RUNS = 20, 320, 3


def page_cache_reads(tools, path, threads):
    """Seconds of one thread's read() in blocks and of `threads` threads' pread() of pieces
    (bench/page_cache_reads' medians of 5)."""
    out = subprocess.run([str(tools / "page_cache_reads"), str(path), "1", str(threads)], capture_output=True,
                         text=True, check=True).stdout
    seconds = {}
    for line in out.splitlines():
        words = line.split()
        if len(words) == 7 and words[0].isdigit() and words[1] == "read()":
            seconds[int(words[0])] = float(words[2])
    return seconds[1], seconds[threads]


def measure(bindir, tools, paths, time_root):
    """{"1 GB": {"one": [s], "all": [s], "read": [s], "pread": [s]}, "10 MB": {"one": ..., "all": ...}}:
    analyse_tree's seconds on one thread and on every core, and for the 1 GB recording the read() and
    pread() limits, in turns."""
    cores = len(os.sched_getaffinity(0))
    got = {}
    for name, path in paths.items():
        print(f"limits: the {name} recording on 1 and {cores} threads ...", file=sys.stderr, flush=True)
        out = ROOT_DIR / "build" / "bench" / "tables_limits"
        t = {"one": [], "all": [], "read": [], "pread": []}
        for _ in range(LIMIT_RUNS):
            t["one"].append(statistics.median(time_root(bindir, path, out, 3, threads=1, statistics=False)[0]))
            t["all"].append(statistics.median(time_root(bindir, path, out, 3, threads=cores, statistics=False)[0]))
            if name == "1 GB":
                one, many = page_cache_reads(tools, path, cores)
                t["read"].append(one)
                t["pread"].append(many)
        got[name] = t
    return got


def print_limits(got):
    cores = len(os.sched_getaffinity(0))
    med = {name: {k: statistics.median(v) for k, v in t.items() if v} for name, t in got.items()}
    big = med["1 GB"]
    print(f"analyse_tree against the machine's limits (medians of {LIMIT_RUNS} turns, each the median of 3 calls; "
          "the file in the page cache):")
    print(f"  1 GB, one thread: {big['one']:.4f} s against one thread's read() of it in blocks {big['read']:.4f} s: "
          f"x{big['one'] / big['read']:.2f}")
    print(f"  1 GB, {cores} threads: {big['all']:.4f} s against {cores} threads' pread() of its pieces "
          f"{big['pread']:.4f} s: x{big['all'] / big['pread']:.2f}")
    for name, m in med.items():
        print(f"  {name}: {cores} threads {m['all']:.4f} s, one thread {m['one']:.4f} s: "
              f"{cores} threads at x{m['one'] / m['all']:.2f} of one thread's speed")


def campaign_recordings(tools):
    folder = ROOT_DIR / "build" / "bench" / "campaign"
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(CAMPAIGN_RECORDINGS):
        path = folder / f"r{i:02d}.txt"
        if not path.exists():
            subprocess.run([str(tools / "make_recording"), "--seed", str(100 + i), "--trains", str(CAMPAIGN_TRAINS),
                            "-o", str(path) + ".tmp"], check=True, capture_output=True)
            os.replace(str(path) + ".tmp", path)
        paths.append(path)
    return paths


def measure_campaign(tools):
    """Seconds of each whole bin/xtalk-campaign run on the 20 recordings, into a new folder."""
    recordings = campaign_recordings(tools)
    out = ROOT_DIR / "build" / "bench" / "campaign_out"
    seconds = []
    for _ in range(CAMPAIGN_RUNS):
        print("limits: a campaign of 20 recordings ...", file=sys.stderr, flush=True)
        shutil.rmtree(out, ignore_errors=True)
        start = time.perf_counter()
        done = subprocess.run([str(ROOT_DIR / "bin" / "xtalk-campaign"), *map(str, recordings), "-o", str(out)],
                              capture_output=True, text=True)
        seconds.append(time.perf_counter() - start)
        if done.returncode != 0:
            sys.exit(f"bench: the campaign failed ({done.returncode}):\n{done.stderr[-2000:]}")
    size = sum(p.stat().st_size for p in recordings) / 1e6
    return seconds, size


def print_campaign(seconds, size):
    cores = len(os.sched_getaffinity(0))
    print(f"bin/xtalk-campaign of {CAMPAIGN_RECORDINGS} recordings ({size:,.0f} MB in all, {CAMPAIGN_TRAINS} trains "
          f"each) on {cores} cores, each run into a new folder, whole command: median {statistics.median(seconds):.2f} s"
          f" (runs: {', '.join(f'{s:.2f}' for s in seconds)})")
