"""The same campaign on a Dask cluster: a real distributed.LocalCluster with two
worker processes on 127.0.0.1, whose workers load the library through PyROOT
and run the report macro; its campaign.csv and pairs.csv are those of the run
on this machine, byte for byte. A scheduler that does not answer: exit 6.

    python tests/campaign/dask_test.py SCRATCH_DIR    (with the Python that imports ROOT and distributed)
"""
import os
import shutil
import sys
sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "common")]
from checks import check, finish  # noqa: E402
from campaign_inputs import (campaign, make_recording, read_csv, require_distributed, two_worker_cluster,  # noqa: E402
                             whole_report)

require_distributed("campaign on Dask")


if __name__ == "__main__":
    scratch = os.path.abspath(sys.argv[1])
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    listing = os.path.join(scratch, "list.txt")
    with open(listing, "w") as f:
        for i, (pulsed, xtalk) in enumerate((("even", 0.01), ("odd", 0.02), ("even", 0.03), ("odd", 0.04))):
            path = os.path.join(scratch, f"r{i}.txt")
            make_recording(path, pulsed, xtalk, i + 11)
            f.write(f"{path}\t{xtalk}\t{i // 2}\n")
        with open(os.path.join(scratch, "garbage.txt"), "w") as g:
            g.write("1 2 3 x\n")
        f.write(f"{scratch}/garbage.txt\t0.05\n{scratch}/missing.txt\t0.06\n")

    local = campaign("--list", listing, "-o", os.path.join(scratch, "local"))
    check(local.returncode == 1, f"the local campaign: exit 1 for its two failures:\n{local.stdout}{local.stderr}")
    with two_worker_cluster() as (cluster, workers):
        on_dask = campaign("--list", listing, "-o", os.path.join(scratch, "dask"), "--scheduler",
                           cluster.scheduler_address)
    check(on_dask.returncode == 1, f"the campaign on Dask: exit 1 as well:\n{on_dask.stdout}{on_dask.stderr}")
    check(len(workers) == 6 and len(set(workers.values())) == 2,
          f"six reports ran on the cluster's two workers: {workers}")
    for name in ("campaign.csv", "pairs.csv"):
        with open(os.path.join(scratch, "local", name)) as a, open(os.path.join(scratch, "dask", name)) as b:
            check(a.read() == b.read(), f"{name} of the campaign on Dask is that of the local one")
    rows = read_csv(os.path.join(scratch, "dask", "campaign.csv"))
    check([r["status"] for r in rows] == ["ok"] * 4 + ["failed"] * 2, f"the statuses: {[r['status'] for r in rows]}")
    check(all(whole_report(os.path.join(scratch, "dask", "reports", f"r{i}")) for i in range(4)),
          "the workers wrote the reports into the shared folder")

    env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    nobody = campaign("--list", listing, "-o", os.path.join(scratch, "nobody"), "--scheduler", "tcp://127.0.0.1:9",
                      env=env)
    check(nobody.returncode == 6 and "no Dask scheduler answers at tcp://127.0.0.1:9" in nobody.stderr
          and not os.path.exists(os.path.join(scratch, "nobody")),
          f"no scheduler: exit 6, nothing made:\n{nobody.stderr}")
    finish("campaign on Dask")
