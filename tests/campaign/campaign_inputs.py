"""What the campaign tests share: generated recordings, running bin/xtalk-campaign,
reading its tables back."""
import contextlib
import csv
import os
import re
import shutil
import subprocess
import sys

MAKE_RECORDING = os.environ.get("XTALK_MAKE_RECORDING", "build/cmake/make_recording")
# A report folder as bin/xtalk-report writes it: its 44 files and the manifest that lists them.
REPORT_MANIFEST = ".xtalk-report-manifest.json"
REPORT_ENTRIES = 45


def make_recording(path, pulsed, xtalk, seed, trains=20):
    subprocess.run([MAKE_RECORDING, "--seed", str(seed), "--pulsed", pulsed, "--xtalk", repr(xtalk), "--trains",
                    str(trains), "-o", path], check=True)


def campaign(*args, **kwargs):
    return subprocess.run(["bin/xtalk-campaign", *args], capture_output=True, text=True, **kwargs)


def start_campaign(*args, **kwargs):
    """The campaign started, its output to be read with communicate()."""
    return subprocess.Popen(["bin/xtalk-campaign", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            **kwargs)


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def read_tree(path, name):
    """The branches of a TTree as {branch: list of values}: with uproot where the
    Python has it, else with ROOT itself."""
    try:
        import uproot
    except ImportError:
        uproot = None
    if uproot:
        with uproot.open(path) as f:
            arrays = f[name].arrays(library="np")
            return {k: [v.decode() if isinstance(v, bytes) else v for v in arrays[k]] for k in arrays}
    import ROOT
    f = ROOT.TFile.Open(path)
    tree = f.Get(name)
    out = {b.GetName(): [] for b in tree.GetListOfBranches()}
    for entry in tree:
        for k in out:
            v = getattr(entry, k)
            out[k].append(str(v) if isinstance(v, ROOT.std.string) else list(v) if hasattr(v, "__len__") else v)
    f.Close()
    return out


@contextlib.contextmanager
def two_worker_cluster():
    """A real distributed.LocalCluster with two worker processes on 127.0.0.1,
    and {job key: worker address} of the reports its scheduler saw finish.
    ImportError when distributed is missing."""
    from distributed import LocalCluster
    from distributed.diagnostics.plugin import SchedulerPlugin

    class FinishedReports(SchedulerPlugin):
        def __init__(self):
            self.workers = {}

        def transition(self, key, start, finish, *args, **kwargs):
            if finish == "memory" and str(key).startswith("xtalk-report-"):
                self.workers[key] = kwargs.get("worker")

    reports = FinishedReports()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster:
        cluster.scheduler.add_plugin(reports)
        yield cluster, reports.workers


def whole_report(folder):
    """Whether `folder` holds what a report writes: 45 entries, report.pdf and the manifest among them."""
    names = os.listdir(folder)
    return len(names) == REPORT_ENTRIES and "report.pdf" in names and REPORT_MANIFEST in names


def no_stage_left(folder):
    """Staging folders of the campaign or of a report left anywhere under `folder`."""
    left = []
    for root, dirs, files in os.walk(folder):
        left += [os.path.join(root, d) for d in dirs if "stage" in d]
    return left


sys.dont_write_bytecode = True


class Mounts:
    """The tmpfs mounts a test makes under its scratch folder, unmounted at its end."""

    def __init__(self):
        self.points = []

    def append(self, point):
        self.points.append(point)

    def unmount_all(self):
        for point in reversed(self.points):
            if subprocess.run(["umount", point], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", point], capture_output=True)
        self.points.clear()


def fresh_scratch(scratch):
    """An empty folder `scratch`, after unmounting what a run that was killed left mounted in it; the
    Mounts of this run."""
    mounts = Mounts()
    if os.path.isdir(scratch):
        with open("/proc/self/mountinfo") as f:
            mounts.points += [line.split()[4] for line in f if line.split()[4].startswith(scratch + "/")]
        mounts.unmount_all()
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    return mounts


def require_distributed(test):
    """Ends the test with ctest's skip status 77, saying why, when dask's distributed cannot be imported."""
    try:
        import distributed  # noqa: F401
    except ImportError as e:
        print(f"{test} skipped: distributed cannot be imported ({e}); scripts/setup.sh --dask installs it")
        sys.exit(77)


def read_page(folder):
    """campaign.html of the campaign in `folder`: (the data written into it, the
    addresses of its links and of what it loads, each as written: those of the
    page's own elements, those its script links to from the data, its imports)."""
    import html.parser
    import json

    class Parser(html.parser.HTMLParser):
        def __init__(self):
            super().__init__()
            self.addresses, self.data, self.in_data = [], None, False

        def handle_starttag(self, tag, attrs):
            attrs = dict(attrs)
            self.addresses += [attrs[a] for a in ("href", "src") if a in attrs]
            self.in_data = tag == "script" and attrs.get("id") == "campaign-json"

        def handle_data(self, text):
            if self.in_data:
                self.data = json.loads(text)
                self.in_data = False

    with open(os.path.join(folder, "campaign.html"), encoding="utf-8") as f:
        text = f.read()
    parser = Parser()
    parser.feed(text)
    parser.addresses += re.findall(r'import\("([^"]+)"\)', text)
    parser.addresses += [r["report"] for r in parser.data["recordings"] if r["report"]]
    parser.addresses += [name for name, _ in parser.data["files"]]
    return parser.data, parser.addresses
