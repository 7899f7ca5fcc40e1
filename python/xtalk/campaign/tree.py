"""campaign.root: the campaign's tables as the TTrees campaign and pairs, and
the drawings of campaign.html (graphs.py): the TMultiGraph trend, the TH2Ds
cross_talk_map, pedestal_map and noise_map.
"""
import math

from .base import NCHAN, check_names
from .tables import cell


def write_root(path, rows, pairs, drawings=()):
    """The trees of `rows` and `pairs`, and the ROOT objects `drawings`, into
    the file at `path`, compressed with ZLIB (whatever this ROOT's default or
    the user's .rootrc), which JSROOT reads without other codecs."""
    import ROOT
    from array import array

    zlib = ROOT.RCompressionSetting.EAlgorithm.kZLIB
    f = ROOT.TFile.Open(path, "RECREATE", "", ROOT.CompressionSettings(zlib, 1))
    if not f or f.IsZombie():
        raise OSError(f"ROOT cannot create {path}")
    tree = ROOT.TTree("campaign", "one entry per recording of the campaign")
    ints = {k: array("i", [0]) for k in ("position", "report_status")}
    longs = {k: array("q", [0]) for k in ("trains", "trains_used", "samples_used", "samples_read", "failed_trains",
                                          *check_names())}
    doubles = {k: array("d", [0.0]) for k in ("label_value", "cross_talk", "cross_talk_error")}
    arrays = {k: array("d", [0.0] * NCHAN) for k in ("pedestal", "noise", "cross_talk_channel",
                                                   "cross_talk_channel_error")}
    # The pulsed parity as the CSV has it: "even", "odd", or "" when neither or both look pulsed.
    strings = {k: ROOT.std.string() for k in ("name", "label", "pair", "recording", "report", "status", "reason",
                                              "pulsed_parity")}
    for k, a in ints.items():
        tree.Branch(k, a, f"{k}/I")
    for k, a in longs.items():
        tree.Branch(k, a, f"{k}/L")
    for k, a in doubles.items():
        tree.Branch(k, a, f"{k}/D")
    for k, a in arrays.items():
        tree.Branch(k, a, f"{k}[{NCHAN}]/D")
    for k, s in strings.items():
        tree.Branch(k, s)
    for r in rows:
        ints["position"][0] = r["position"]
        ints["report_status"][0] = int(r["report_status"]) if r["report_status"] != "" else -1
        for k in longs:
            longs[k][0] = int(r[k]) if k in r else -1
        try:
            doubles["label_value"][0] = float(r["label"])
        except ValueError:
            doubles["label_value"][0] = math.nan
        doubles["cross_talk"][0] = cell(r.get("cross_talk"))
        doubles["cross_talk_error"][0] = cell(r.get("cross_talk_error"))
        for c in range(NCHAN):
            arrays["pedestal"][c] = cell(r.get(f"pedestal_{c:02d}"))
            arrays["noise"][c] = cell(r.get(f"noise_{c:02d}"))
            arrays["cross_talk_channel"][c] = cell(r.get(f"cross_talk_{c:02d}"))
            arrays["cross_talk_channel_error"][c] = cell(r.get(f"cross_talk_error_{c:02d}"))
        for k, s in strings.items():
            s.assign(str(r.get(k, "")))
        tree.Fill()
    tree.Write()
    ptree = ROOT.TTree("pairs", "one entry per pair: the 32 channels, each from the recording it was not pulsed in")
    pstrings = {k: ROOT.std.string() for k in ("pair", "even_pulsed", "odd_pulsed", "status", "reason")}
    pdoubles = {k: array("d", [0.0]) for k in ("cross_talk", "cross_talk_error", "cross_talk_odd_channels",
                                               "cross_talk_odd_channels_error", "cross_talk_even_channels",
                                               "cross_talk_even_channels_error")}
    parrays = {k: array("d", [0.0] * NCHAN) for k in ("cross_talk_channel", "cross_talk_channel_error")}
    for k, s in pstrings.items():
        ptree.Branch(k, s)
    for k, a in pdoubles.items():
        ptree.Branch(k, a, f"{k}/D")
    for k, a in parrays.items():
        ptree.Branch(k, a, f"{k}[{NCHAN}]/D")
    for r in pairs:
        for k, s in pstrings.items():
            s.assign(str(r[k]))
        for k in pdoubles:
            pdoubles[k][0] = cell(r.get(k))
        for c in range(NCHAN):
            parrays["cross_talk_channel"][c] = cell(r.get(f"cross_talk_{c:02d}"))
            parrays["cross_talk_channel_error"][c] = cell(r.get(f"cross_talk_error_{c:02d}"))
        ptree.Fill()
    ptree.Write()
    for d in drawings:
        d.Write(d.GetName())
    f.Close()
    if f.TestBit(ROOT.TFile.kWriteError):
        raise OSError(f"writing {path} failed")
