"""bin/xtalk-campaign from the outside: a small campaign of generated recordings
(labels, pairs, a recording that is missing and one that is garbage), its
tables, tree and plots, the exit statuses, and the rerun that keeps what is up
to date.

    python tests/campaign/campaign_test.py SCRATCH_DIR    (from the repository's top folder,
                                                            with the Python that imports ROOT)
"""
import math
import os
import re
import urllib.parse
import shutil
import subprocess
import sys
sys.dont_write_bytecode = True  # nothing of the tests' own is written into the source folders
here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "common")]
from checks import check, finish  # noqa: E402
from campaign_inputs import (REPORT_MANIFEST, campaign, make_recording, no_stage_left, read_csv,  # noqa: E402
                             read_page, read_tree, whole_report)

scratch = os.path.abspath(sys.argv[1])
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
rec = os.path.join(scratch, "recordings")
os.makedirs(rec)

# name: pulsed parity, injected cross-talk, seed; pairs A and B are of opposite
# parity, C of the same one.
injected = {"v10_even": ("even", 0.010, 1), "v10_odd": ("odd", 0.012, 2), "v20_even": ("even", 0.020, 3),
            "v20_odd": ("odd", 0.024, 4), "same_a": ("even", 0.015, 5), "same_b": ("even", 0.017, 6),
            "lone": ("odd", 0.030, 7)}
for name, (pulsed, xtalk, seed) in injected.items():
    make_recording(os.path.join(rec, name + ".txt"), pulsed, xtalk, seed)
with open(os.path.join(rec, "garbage.txt"), "w") as f:
    f.write("this is no recording\n" * 50)
listing = os.path.join(scratch, "list.txt")
with open(listing, "w") as f:
    f.write("# path\tlabel\tpair\n\n")
    for name, label, pair in (("v10_even", "10", "A"), ("v10_odd", "10", "A"), ("v20_even", "20", "B"),
                              ("v20_odd", "20", "B"), ("same_a", "30", "C"), ("same_b", "30", "C"),
                              ("missing", "40", ""), ("garbage", "50", "")):
        f.write(f"{os.path.join(rec, name + '.txt')}\t{label}\t{pair}\n")

out = os.path.join(scratch, "campaign")
done = campaign(os.path.join(rec, "lone.txt"), "--list", listing, "-o", out, "-j", "4", "--label-name", "bias (V)")
check(done.returncode == 1, f"a campaign with failures exits 1, got {done.returncode}:\n{done.stdout}{done.stderr}")
rows = read_csv(os.path.join(out, "campaign.csv"))
order = ["lone", "v10_even", "v10_odd", "v20_even", "v20_odd", "same_a", "same_b", "missing", "garbage"]
check([r["name"] for r in rows] == order, f"one row per recording, in the order given: {[r['name'] for r in rows]}")
check([r["position"] for r in rows] == [str(i) for i in range(1, 10)], "the rows' positions count from 1")
check([r["label"] for r in rows] == ["", "10", "10", "20", "20", "30", "30", "40", "50"], "the labels of the list")
check([r["pair"] for r in rows] == ["", "A", "A", "B", "B", "C", "C", "", ""], "the pairs of the list")
by_name = {r["name"]: r for r in rows}

# Each injected value recovered within its uncertainty, overall and channel by
# channel. A channel's uncertainty comes from 20 trains: its pulls follow
# Student's t with 19 degrees of freedom, whose tails reach beyond 4 now and then.
pulls = []
for name, (pulsed, xtalk, seed) in injected.items():
    r = by_name[name]
    if not check(r["status"] == "ok" and r["report_status"] == "0", f"{name} is reported: {r['status']} {r['reason']}"):
        continue
    check(r["pulsed_parity"] == pulsed,
          f"{name}: the {pulsed} channels were pulsed, campaign.csv says {r['pulsed_parity']}")
    value, error = float(r["cross_talk"]), float(r["cross_talk_error"])
    check(0 < error < 0.002 and abs(value - xtalk) < 3 * error,
          f"{name}: cross-talk {value:.5f} ± {error:.5f} recovers the injected {xtalk}")
    measured = 1 if pulsed == "even" else 0
    for c in range(32):
        v, e = r[f"cross_talk_{c:02d}"], r[f"cross_talk_error_{c:02d}"]
        if c % 2 == measured:
            check(v != "" and abs(float(v) - xtalk) < 5 * float(e), f"{name}: channel {c}: {v} ± {e} against {xtalk}")
            pulls.append((float(v) - xtalk) / float(e))
        else:
            check(v == "" and e == "", f"{name}: channel {c} was pulsed, it has no cross-talk: {v!r}")
        check(470 < float(r[f"pedestal_{c:02d}"]) < 500 and 1.5 < float(r[f"noise_{c:02d}"]) < 2.5,
              f"{name}: channel {c}'s pedestal and noise as generated")
    check(r["trains"] == r["trains_used"] == "20" and r["failed_trains"] == "0" and r["samples_used"] == "4360",
          f"{name}: 20 trains, all used, 4360 samples: {r['trains']}, {r['trains_used']}, {r['samples_used']}")
    report = os.path.join(out, "reports", name)
    check(whole_report(report), f"{name}'s report folder is complete, as bin/xtalk-report writes it: "
                                f"{len(os.listdir(report))} entries")

mean = sum(pulls) / len(pulls)
width = math.sqrt(sum((x - mean) ** 2 for x in pulls) / len(pulls))
check(len(pulls) == 16 * len(injected) and abs(mean) < 0.4 and 0.7 < width < 1.5,
      f"the channels' pulls have mean {mean:.2f} and width {width:.2f}: the uncertainties are the right size")

# The failures: listed with their reason, no report folder.
for name, status, reason in (("missing", "", r"cannot read .*missing\.txt: No such file or directory"),
                             ("garbage", "1", r"no gap .*gave no complete tables")):
    r = by_name[name]
    check(r["status"] == "failed" and r["report_status"] == status and re.search(reason, r["reason"]),
          f"{name} is listed as failed, report status {status!r}, the reason {reason!r}: {r}")
    check(r["cross_talk"] == "" and r["trains"] == "", f"{name} has no numbers")
    check(not os.path.exists(os.path.join(out, "reports", name)), f"{name} has no report folder")
    check(f"failed: {name}" in done.stdout, f"the terminal names {name} as failed:\n{done.stdout}")

# Pairs: the 32-channel view from the two recordings of opposite parity; the same parity is an error.
pairs = {p["pair"]: p for p in read_csv(os.path.join(out, "pairs.csv"))}
check(sorted(pairs) == ["A", "B", "C"], f"pairs.csv has the three pairs: {sorted(pairs)}")
for pair, even, odd in (("A", "v10_even", "v10_odd"), ("B", "v20_even", "v20_odd")):
    p = pairs[pair]
    check(p["status"] == "ok" and p["even_pulsed"] == even and p["odd_pulsed"] == odd, f"pair {pair}: {p}")
    for c in range(32):
        source = by_name[odd if c % 2 == 0 else even]
        check(p[f"cross_talk_{c:02d}"] == source[f"cross_talk_{c:02d}"] != ""
              and p[f"cross_talk_error_{c:02d}"] == source[f"cross_talk_error_{c:02d}"],
              f"pair {pair}: channel {c} is taken from {source['name']}")
    mean = (float(by_name[even]["cross_talk"]) + float(by_name[odd]["cross_talk"])) / 2
    check(math.isclose(float(p["cross_talk"]), mean, rel_tol=1e-12),
          f"pair {pair}: all 32 channels' mean {p['cross_talk']}")
check(pairs["C"]["status"] == "failed" and "both recordings have the even channels pulsed" in pairs["C"]["reason"],
      f"a pair of the same parity is an error for that pair, said clearly: {pairs['C']}")
check("pair C" in done.stdout and "even channels pulsed" in done.stdout, f"the terminal says so:\n{done.stdout}")

# campaign.root: the same numbers, read back by another reader.
tree = read_tree(os.path.join(out, "campaign.root"), "campaign")
check(tree["name"] == order and tree["status"][-2:] == ["failed", "failed"],
      f"the tree's names and statuses: {tree['name']}")
for i, r in enumerate(rows):
    want = float(r["cross_talk"]) if r["cross_talk"] else math.nan
    got = float(tree["cross_talk"][i])
    check(got == want or (math.isnan(got) and math.isnan(want)), f"the tree's cross-talk of {r['name']}: {got} {want}")
    check(len(tree["pedestal"][i]) == 32
          and (r["status"] != "ok" or float(tree["pedestal"][i][5]) == float(r["pedestal_05"])),
          f"the tree's pedestals of {r['name']}")
check(tree["pulsed_parity"] == [r["pulsed_parity"] for r in rows],
      f"the tree's pulsed parity is campaign.csv's words: {tree['pulsed_parity']}")
check([float(v) for v in tree["label_value"][1:3]] == [10.0, 10.0] and math.isnan(float(tree["label_value"][0])),
      "the tree has each label as a number where it is one")
ptree = read_tree(os.path.join(out, "campaign.root"), "pairs")
check(ptree["pair"] == ["A", "B", "C"]
      and float(ptree["cross_talk_channel"][0][1]) == float(pairs["A"]["cross_talk_01"]),
      "the tree of the pairs")

# campaign.pdf and the trend plot.
info = subprocess.run(["pdfinfo", os.path.join(out, "campaign.pdf")], capture_output=True, text=True).stdout
check("Pages:           6" in info and "Title:           campaign.pdf" in info,
      f"campaign.pdf has its 6 pages:\n{info}")
with open(os.path.join(out, "campaign_trend.png"), "rb") as f:
    check(f.read(8) == b"\x89PNG\r\n\x1a\n", "campaign_trend.png is a PNG")
check(not no_stage_left(out), f"no staging folder is left: {no_stage_left(out)}")


def check_page(folder, rows):
    """campaign.html lists every recording of campaign.csv with its values and
    status, links each reported one to its report.html, and every address it
    links to or loads is a file of the folder (JSROOT's, beside the page, is
    served by bin/xtalk-view) or one of its reports."""
    data, addresses = read_page(folder)
    listed = data["recordings"]
    check([r["name"] for r in listed] == [r["name"] for r in rows]
          and all(p["label"] == r["label"] and p["status"] == r["status"] and p["reason"] == r["reason"]
                  for p, r in zip(listed, rows)),
          f"campaign.html lists every recording with its label and status: {[r['name'] for r in listed]}")
    for p, r in zip(listed, rows):
        if r["status"] == "ok":
            check(p["report"] == f"reports/{urllib.parse.quote(r['name'])}/report.html" and p["report"] in addresses
                  and p["cross_talk"] == float(r["cross_talk"]),
                  f"campaign.html links {r['name']} to its report.html, with its value: {p}")
        else:
            check(p["report"] is None and p["report"] not in addresses, f"a failed recording has no link: {p}")
    jsroot = [a for a in addresses if "jsroot/" in a]
    check("./jsroot/modules/main.mjs" in jsroot and all(a.startswith("./jsroot/modules/") for a in jsroot),
          f"campaign.html loads JSROOT from beside itself: {jsroot}")
    missing = [a for a in addresses if a not in jsroot and not a.startswith("data:") and
               not os.path.exists(os.path.join(folder, urllib.parse.unquote(a)))]
    check("campaign.root" in addresses and not missing,
          f"every address of campaign.html is a file of the folder: {missing} of {addresses}")


check_page(out, rows)


def trend_graphs(folder):
    """{graph's name: ([(x, y, error y)], marker style, {function's name: (intercept, slope)})} of the
    TMultiGraph trend in the folder's campaign.root, and the TH2D cross_talk_map's contents by (bin x, channel)."""
    import ROOT
    f = ROOT.TFile.Open(os.path.join(folder, "campaign.root"))
    graphs = {}
    for g in f.Get("trend").GetListOfGraphs():
        graphs[g.GetName()] = ([(g.GetPointX(i), g.GetPointY(i), g.GetErrorY(i)) for i in range(g.GetN())],
                               g.GetMarkerStyle(),
                               {fn.GetName(): (fn.GetParameter(0), fn.GetParameter(1))
                                for fn in g.GetListOfFunctions()})
    m = f.Get("cross_talk_map")
    cells = {(i, c): (m.GetBinContent(i, m.GetYaxis().FindBin(c)), m.GetBinError(i, m.GetYaxis().FindBin(c)))
             for i in range(1, m.GetNbinsX() + 1) for c in range(32)}
    f.Close()
    return graphs, cells


# campaign.root's drawings, as campaign.html draws them: the trend against the
# position (the labels are not all numbers), one graph per pulsed parity, each
# point a recording with its marker stored; the map of every channel.
graphs, cells = trend_graphs(out)
for parity in ("even", "odd"):
    want = [(float(r["position"]), 100 * float(r["cross_talk"]), 100 * float(r["cross_talk_error"]))
            for r in rows if r["status"] == "ok" and r["pulsed_parity"] == parity]
    points, marker, functions = graphs.get(f"trend_{parity}_pulsed", ([], 0, {}))
    check(len(points) == len(want) and all(math.isclose(a, b, rel_tol=1e-12) for p, w in zip(points, want)
                                           for a, b in zip(p, w)) and marker > 1 and not functions,
          f"the trend of the {parity}-pulsed recordings: {points} against {want}, marker {marker}, no fit")
check(all(cells[i, c] == ((100 * float(r[f"cross_talk_{c:02d}"]), 100 * float(r[f"cross_talk_error_{c:02d}"]))
                          if r[f"cross_talk_{c:02d}"] else (0, 0))
          for i, r in enumerate(rows, 1) for c in range(32)),
      "the map of every channel holds each recording's cross-talk and error, in %, by channel number")

# A rerun keeps the reports that are up to date and redoes the one whose recording changed.
before = {n: os.stat(os.path.join(out, "reports", n, "summary.json")).st_mtime_ns for n in injected}
with open(os.path.join(out, "campaign.csv")) as f:
    first_csv = f.read()
again = campaign(os.path.join(rec, "lone.txt"), "--list", listing, "-o", out, "--label-name", "bias (V)")
check(again.returncode == 1 and again.stdout.count("(report up to date, kept)") == len(injected),
      f"the rerun keeps every complete report:\n{again.stdout}{again.stderr}")
check(all(os.stat(os.path.join(out, "reports", n, "summary.json")).st_mtime_ns == before[n] for n in injected),
      "no report was written again")
with open(os.path.join(out, "campaign.csv")) as f:
    check(f.read() == first_csv, "the rerun's campaign.csv is the same")
make_recording(os.path.join(rec, "v20_even.txt"), "even", 0.028, 33)
changed = campaign(os.path.join(rec, "lone.txt"), "--list", listing, "-o", out)
check(changed.returncode == 1 and changed.stdout.count("(report up to date, kept)") == len(injected) - 1
      and re.search(r"v20_even: even pulsed, cross-talk [\d.]+ ± [\d.]+ %\n", changed.stdout),
      f"a changed recording is analysed again, the others kept:\n{changed.stdout}")
r = {x["name"]: x for x in read_csv(os.path.join(out, "campaign.csv"))}["v20_even"]
check(abs(float(r["cross_talk"]) - 0.028) < 3 * float(r["cross_talk_error"]), f"with its new value: {r['cross_talk']}")

# The campaign's folder copied with cp -r, which keeps no extended attributes: each report's manifest is a
# file and comes along, so a rerun into the copy replaces the report whose recording changed.
copy = os.path.join(scratch, "copied")
subprocess.run(["cp", "-r", out, copy], check=True)
make_recording(os.path.join(rec, "v20_even.txt"), "even", 0.024, 34)
redone = campaign(os.path.join(rec, "lone.txt"), "--list", listing, "-o", copy)
r = {x["name"]: x for x in read_csv(os.path.join(copy, "campaign.csv"))}["v20_even"]
check(redone.returncode == 1 and redone.stdout.count("(report up to date, kept)") == len(injected) - 1
      and r["status"] == "ok" and abs(float(r["cross_talk"]) - 0.024) < 3 * float(r["cross_talk_error"])
      and whole_report(os.path.join(copy, "reports", "v20_even")),
      f"in a copy made with cp -r, the changed recording's report replaces the copied one: "
      f"{r['status']} {r['reason']} {r['cross_talk']}\n{redone.stdout}{redone.stderr}")
# A report folder whose manifest is gone is no report the campaign keeps, nor one a report may replace:
# that recording fails, and says why.
os.remove(os.path.join(copy, "reports", "v10_odd", REPORT_MANIFEST))
stripped = campaign(os.path.join(rec, "lone.txt"), "--list", listing, "-o", copy)
r = {x["name"]: x for x in read_csv(os.path.join(copy, "campaign.csv"))}["v10_odd"]
check(stripped.returncode == 1 and r["status"] == "failed" and r["report_status"] == "2"
      and "did not write" in r["reason"] and "removed by hand" in r["reason"]
      and len(os.listdir(os.path.join(copy, "reports", "v10_odd"))) == 44,
      f"a report folder without its manifest is refused, kept as it is, and the reason given: {r}")

# All well, pairs taken consecutively, labels that are no numbers: exit 0.
fine = os.path.join(scratch, "fine")
with open(os.path.join(scratch, "fine.txt"), "w") as f:
    f.write(f"{rec}/v10_odd.txt\tfirst\n{rec}/v10_even.txt\tsecond\n")
done = campaign("--list", os.path.join(scratch, "fine.txt"), "--pairs", "-o", fine)
p = read_csv(os.path.join(fine, "pairs.csv"))
check(done.returncode == 0 and len(p) == 1 and p[0]["pair"] == "1" and p[0]["even_pulsed"] == "v10_even",
      f"--pairs pairs the consecutive recordings; all well, exit 0:\n{done.stdout}{done.stderr}")

# Labels that are numbers: the cross-talk fitted against them, 0.1 % more per volt.
for volts, seed in ((10, 8), (20, 9), (30, 10), (40, 11)):
    make_recording(os.path.join(rec, f"bias{volts}.txt"), "even", 0.001 * volts, seed)
with open(os.path.join(scratch, "volts.txt"), "w") as f:
    f.write("".join(f"{rec}/bias{v}.txt\t{v}\n" for v in (10, 20, 30, 40)))
done = campaign("--list", os.path.join(scratch, "volts.txt"), "-o", os.path.join(scratch, "volts"),
                "--label-name", "bias (V)")
fit = re.search(r"cross-talk against bias \(V\) \(even pulsed\): slope ([\d.e+-]+) ± ([\d.e+-]+) % per unit of "
                r"bias \(V\), intercept ([\d.e+-]+) ± ([\d.e+-]+) %, chi2/ndf ([\d.]+) \(2\)", done.stdout)
check(done.returncode == 0 and fit and abs(float(fit[1]) - 0.1) < 3 * float(fit[2])
      and abs(float(fit[3])) < 3 * float(fit[4]),
      f"the fit against the label finds 0.1 % per volt through 0:\n{done.stdout}{done.stderr}")
if fit:
    graphs, _ = trend_graphs(os.path.join(scratch, "volts"))
    points, marker, functions = graphs["trend_even_pulsed"]
    line = functions.get("fit_even_pulsed")
    check([p[0] for p in points] == [10, 20, 30, 40] and line
          and abs(line[1] - float(fit[1])) <= 0.51 * 10 ** -len(fit[1].split(".")[1])
          and abs(line[0] - float(fit[3])) <= 0.51 * 10 ** -len(fit[3].split(".")[1]),
          f"campaign.root's trend is against the bias, with the fit the terminal gives: {points} {functions}")
    volts_rows = read_csv(os.path.join(scratch, "volts", "campaign.csv"))
    check_page(os.path.join(scratch, "volts"), volts_rows)
    data, _ = read_page(os.path.join(scratch, "volts"))
    check(list(data["fits"]) == ["even"] and data["fits"]["even"]["text"] in done.stdout,
          f"campaign.html gives the fit as the terminal does: {data['fits']}")

# Bad arguments: exit 2, nothing done.
with open(os.path.join(scratch, "three.txt"), "w") as f:
    f.write("".join(f"{rec}/{n}.txt\t\tP\n" for n in ("v10_even", "v10_odd", "lone")))
with open(os.path.join(scratch, "fields.txt"), "w") as f:
    f.write(f"{rec}/lone.txt\t1\tP\textra\n")
for args, said in (([], "no recordings given"),
                   (["--list", os.path.join(scratch, "three.txt")], "pair 'P' has 3 recordings"),
                   (["--list", os.path.join(scratch, "fields.txt")], "fields.txt:1: more than three"),
                   (["--list", os.path.join(scratch, "absent.txt")], "cannot read the list"),
                   ([f"{rec}/lone.txt", "--pairs"], "cannot be paired"),
                   (["--list", listing, "--pairs"], "must not name pairs as well"),
                   (["-"], "standard input cannot be"),
                   ([f"{rec}/lone.txt", "-j", "2", "--scheduler", "tcp://127.0.0.1:1"], "-j is for a campaign")):
    bad = os.path.join(scratch, "bad")
    done = campaign(*args, "-o", bad)
    check(done.returncode == 2 and said in done.stderr and not os.path.exists(bad),
          f"{args}: exit 2 ({done.returncode}), says {said!r}, nothing made:\n{done.stderr}")

# Recordings the report takes that the campaign must take too: one of a
# single train (the report has no uncertainty for it: null), paired with an
# odd-pulsed one, and a named pipe, which only the report may open.
odd = os.path.join(scratch, "odd")
os.makedirs(odd)
make_recording(os.path.join(odd, "one_train.txt"), "even", 0.02, 11, trains=1)
make_recording(os.path.join(odd, "partner.txt"), "odd", 0.02, 12)
make_recording(os.path.join(odd, "source.txt"), "even", 0.02, 13)
fifo = os.path.join(odd, "piped.txt")
os.mkfifo(fifo)
writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", os.path.join(odd, "source.txt"), fifo])
with open(os.path.join(scratch, "odd.txt"), "w") as f:
    f.write(f"{odd}/one_train.txt\t\tQ\n{odd}/partner.txt\t\tQ\n{fifo}\n")
out = os.path.join(scratch, "odd_campaign")
try:
    done = campaign("--list", os.path.join(scratch, "odd.txt"), "-o", out, "-j", "3", timeout=300)
finally:
    if writer.poll() is None:
        writer.kill()
    writer.wait()
check(done.returncode == 0 and writer.returncode == 0,
      f"a one-train recording and a named pipe: exit 0 ({done.returncode}), the pipe's writer done "
      f"({writer.returncode}):\n{done.stdout}{done.stderr}")
rows = {r["name"]: r for r in read_csv(os.path.join(out, "campaign.csv"))} if done.returncode == 0 else {}
if rows:
    one = rows["one_train"]
    check(one["status"] == "ok" and one["trains"] == "1" and one["cross_talk"] != "" and one["cross_talk_error"] == "",
          f"one train: a cross-talk without an uncertainty: {one['cross_talk']!r} ± {one['cross_talk_error']!r}")
    check(rows["piped"]["status"] == "ok" and rows["piped"]["trains"] == "20",
          f"the named pipe is read by its report: {rows['piped']['status']} {rows['piped']['reason']}")
    q = read_csv(os.path.join(out, "pairs.csv"))[0]
    check(q["status"] == "ok" and q["cross_talk"] != "" and q["cross_talk_error"] == "",
          f"the pair with one train: a combined value, no combined uncertainty: {q['cross_talk']!r} ± "
          f"{q['cross_talk_error']!r}")
    check(all(os.path.exists(os.path.join(out, n)) for n in ("campaign.root", "campaign.pdf", "campaign_trend.png")),
          "the campaign files are written")

# The campaign's own standard input as a recording (a worker's is its job channel): read, not waited on.
out = os.path.join(scratch, "stdin_campaign")
with open(os.path.join(odd, "source.txt"), "rb") as source:
    done = subprocess.run(["bin/xtalk-campaign", "/dev/stdin", "-o", out], stdin=source, capture_output=True,
                          text=True, timeout=300)
rows = read_csv(os.path.join(out, "campaign.csv")) if done.returncode == 0 else []
check(done.returncode == 0 and [r["status"] for r in rows] == ["ok"] and rows[0]["trains"] == "20",
      f"/dev/stdin as a recording is the campaign's standard input: exit {done.returncode}, {rows}:\n{done.stderr}")

finish("campaign")
