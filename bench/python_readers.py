"""Reads a recording into an int array with the Python tools a physicist would
reach for, and prints the seconds each took, one line per run:

    python_readers.py RECORDING RUNS

prints "numpy S", "pandas S", "pyarrow S" and "pyarrow_threads N".
"""
import os
import sys
import time

import numpy as np
import pandas as pd
import pyarrow.csv as pacsv

NCHAN = 32


def with_numpy(path):
    return np.fromfile(path, dtype=np.int32, sep=" ")


def with_pandas(path):
    frame = pd.read_csv(path, sep=" ", header=None, engine="c", dtype=np.int32)
    return frame.to_numpy()


def with_pyarrow(path):
    table = pacsv.read_csv(
        path,
        read_options=pacsv.ReadOptions(autogenerate_column_names=True, use_threads=True),
        parse_options=pacsv.ParseOptions(delimiter=" "),
    )
    return np.column_stack([c.to_numpy() for c in table.columns])


def main():
    path, runs = sys.argv[1], int(sys.argv[2])
    import pyarrow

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
    sys.exit(0)


if __name__ == "__main__":
    main()
