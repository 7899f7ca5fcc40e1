"""Reads a recording with the Python tools a physicist would reach for.

    python_readers.py RECORDING RUNS

reads it into an int array with numpy, pandas and pyarrow as they come, and
prints the seconds each took, one line per run: "numpy S", "pandas S",
"pyarrow S", and "pyarrow_threads N".

    python_readers.py --peer NAME RECORDING RUNS

is one reader of the peer table (PEERS below), each called in its fastest
correct way: prints "threads N", one "seconds S" per run (the read alone, in
this process), then "rows N" and "sums S0 ... S31" (the samples read and each
channel's exact sum, as 64-bit integers) of the last run. `command(NAME, PATH)`
gives the same read as one `python -c` command, for the whole-process time; it
prints "rows N" and "sums ..." too.

    python_readers.py --sums RECORDING

counts the samples and sums each channel in plain Python, line by line: the
slow, obviously exact reference for the small recording.
"""
import os
import sys
import time

NCHAN = 32


# --- the readers of the first table, as they come ---------------------------

def with_numpy(path):
    import numpy as np
    return np.fromfile(path, dtype=np.int32, sep=" ")


def with_pandas(path):
    import numpy as np
    import pandas as pd
    frame = pd.read_csv(path, sep=" ", header=None, engine="c", dtype=np.int32)
    return frame.to_numpy()


def with_pyarrow(path):
    import numpy as np
    import pyarrow.csv as pacsv
    table = pacsv.read_csv(
        path,
        read_options=pacsv.ReadOptions(autogenerate_column_names=True, use_threads=True),
        parse_options=pacsv.ParseOptions(delimiter=" "),
    )
    return np.column_stack([c.to_numpy() for c in table.columns])


def first_table(path, runs):
    import numpy as np
    import pandas  # noqa: F401 (imported before any run is timed)
    import pyarrow
    import pyarrow.csv  # noqa: F401

    print("pyarrow_threads", pyarrow.cpu_count())
    expected = None
    for name, read in (("numpy", with_numpy), ("pandas", with_pandas), ("pyarrow", with_pyarrow)):
        for _ in range(runs):
            start = time.perf_counter()
            values = read(path)
            seconds = time.perf_counter() - start
            print(name, f"{seconds:.6f}", flush=True)
        # Every reader must have read the same numbers.
        flat = np.asarray(values, dtype=np.int64).reshape(-1)
        if expected is None:
            expected = flat
        elif not np.array_equal(flat, expected):
            sys.exit(f"{name} read other values than numpy")
    del expected


# --- the peer table -----------------------------------------------------------
#
# Each peer is Python source in four parts: `setup` (imports, a connection: not
# timed), `read` (an expression, the value R: the timed read), `result` (an
# expression of R: the samples and the 32 exact sums, not timed) and `threads`.
# PATH is the recording, BLOCK pyarrow's block size. The in-process run and
# the whole-process command run the same text.

COLS = f"[f'c{{i}}' for i in range({NCHAN})]"
POLARS_SCHEMA = f"{{f'c{{i}}': pl.Int32 for i in range({NCHAN})}}"
DUCKDB_SETUP = """import duckdb
con = duckdb.connect()
P = PATH.replace("'", "''")
S = ', '.join(f'sum(c{i})' for i in range(32))
C = ', '.join(f"'c{i}': 'INTEGER'" for i in range(32))
Q = f"SELECT count(*), {S} FROM read_csv('{P}', delim=' ', header=false, auto_detect=false, columns={{{C}}})"
"""

PEERS = {
    "polars.read_csv": dict(
        label="polars read_csv, Int32 schema",
        setup="import polars as pl",
        read=f"pl.read_csv(PATH, has_header=False, separator=' ', schema={POLARS_SCHEMA})",
        result="(R.height, list(R.select(pl.all().cast(pl.Int64).sum()).row(0)))",
        threads="pl.thread_pool_size()",
    ),
    "polars.scan_csv": dict(
        label="polars scan_csv sum, streaming",
        setup="import polars as pl",
        read=(f"pl.scan_csv(PATH, has_header=False, separator=' ', schema={POLARS_SCHEMA})"
              ".select(pl.len(), pl.all().cast(pl.Int64).sum()).collect(engine='streaming')"),
        result="(R.row(0)[0], list(R.row(0)[1:]))",
        threads="pl.thread_pool_size()",
    ),
    "duckdb": dict(
        label="DuckDB read_csv sum, INTEGER",
        setup=DUCKDB_SETUP,
        read="con.execute(Q).fetchone()",
        result="(R[0], list(R[1:]))",
        threads="con.execute(\"SELECT current_setting('threads')\").fetchone()[0]",
    ),
    "pyarrow": dict(
        label="pyarrow.csv.read_csv, int32",
        setup="import pyarrow as pa, pyarrow.compute as pc, pyarrow.csv as pacsv",
        read=(f"pacsv.read_csv(PATH, read_options=pacsv.ReadOptions(column_names={COLS}, use_threads=True,"
              " block_size=BLOCK), parse_options=pacsv.ParseOptions(delimiter=' '),"
              f" convert_options=pacsv.ConvertOptions(column_types={{c: pa.int32() for c in {COLS}}}))"),
        result="(R.num_rows, [pc.sum(c.cast(pa.int64())).as_py() for c in R.columns])",
        threads="pa.cpu_count()",
    ),
    "pandas": dict(
        label="pandas read_csv, C engine, int32",
        setup="import numpy as np, pandas as pd",
        read="pd.read_csv(PATH, sep=' ', header=None, engine='c', dtype=np.int32)",
        result=f"(len(R) if R.shape[1] == {NCHAN} else -1, R.to_numpy().sum(axis=0, dtype=np.int64).tolist())",
        threads="1",
    ),
    "numpy": dict(
        label="numpy loadtxt, int32",
        setup="import numpy as np",
        read="np.loadtxt(PATH, dtype=np.int32, delimiter=' ', ndmin=2)",
        result=f"(R.shape[0] if R.shape[1] == {NCHAN} else -1, R.sum(axis=0, dtype=np.int64).tolist())",
        threads="1",
    ),
}


def block_size(path):
    """pyarrow's block size: a quarter of the file per thread, within 1 and 16 MiB (on the 1 GB
    recording 16 MiB read fastest of 1, 4, 16 and 64 MiB; on the 10 MB one 1 MiB)."""
    threads = os.cpu_count() or 1
    return max(1 << 20, min(16 << 20, os.path.getsize(path) // (4 * threads)))


def source(name, path):
    peer = PEERS[name]
    return f"PATH = {str(path)!r}\nBLOCK = {block_size(path)}\n{peer['setup']}"


def command(name, path):
    """The whole-process command of one peer: start Python, import, read, print the check."""
    peer = PEERS[name]
    code = (f"{source(name, path)}\nR = {peer['read']}\nrows, sums = {peer['result']}\n"
            "print('rows', rows); print('sums', *sums)")
    return [sys.executable, "-c", code]


def one_peer(name, path, runs):
    peer = PEERS[name]
    space = {}
    exec(source(name, path), space)
    print("threads", eval(peer["threads"], space), flush=True)
    read = compile(peer["read"], f"<{name}>", "eval")
    for _ in range(runs):
        start = time.perf_counter()
        space["R"] = eval(read, space)
        seconds = time.perf_counter() - start
        print(f"seconds {seconds:.6f}", flush=True)
    rows, sums = eval(peer["result"], space)
    print("rows", rows)
    print("sums", *sums)


def plain_sums(path):
    rows, sums = 0, [0] * NCHAN
    with open(path) as f:
        for line in f:
            values = line.split()
            if not values:
                continue
            if len(values) != NCHAN:
                sys.exit(f"{path}: a line of {len(values)} values")
            rows += 1
            for c, v in enumerate(values):
                sums[c] += int(v)
    print("rows", rows)
    print("sums", *sums)


def main():
    if sys.argv[1] == "--peer":
        one_peer(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1] == "--sums":
        plain_sums(sys.argv[2])
    else:
        first_table(sys.argv[1], int(sys.argv[2]))
    sys.exit(0)


if __name__ == "__main__":
    main()
