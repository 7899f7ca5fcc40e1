"""The campaign's tables: a row of campaign.csv for each recording, a row of
pairs.csv for each pair (its 32 channels), and their CSV text.
"""
import csv
import io
import math

from .base import NCHAN, check_names, printable


def number(v):
    """A cell: the number as JSON gave it, empty when unknown."""
    if v is None or (isinstance(v, float) and not math.isfinite(v)):
        return ""
    return repr(v) if isinstance(v, float) else str(v)


def percent(v):
    """A fraction in percent for the terminal; "nan" when the report could not give it (null)."""
    return "nan" if v is None else f"{100 * v:.3f}"


def measured_parity(summary):
    """0 (even) or 1 (odd): the parity whose cross-talk the report gives, as its summary says."""
    return 0 if summary["measured_parity"] == "even" else 1


def per_channel(summary):
    """Cross-talk and uncertainty of each of the 32 channels, None for the pulsed parity's."""
    values, errors = [None] * NCHAN, [None] * NCHAN
    p = measured_parity(summary)
    for item in summary["cross_talk"]["even" if p == 0 else "odd"]:
        values[item["channel"]], errors[item["channel"]] = item["value"], item["error"]
    return values, errors


def row_of(e):
    o, s = e.outcome, e.outcome["summary"]
    row = {"position": e.position, "name": e.name, "label": e.label, "pair": e.pair, "recording": printable(e.path),
           "report": f"reports/{e.name}", "status": o["status"], "report_status": number(o["report_status"]),
           "reason": printable(o["reason"])}
    if s:
        p = measured_parity(s)
        overall = s["cross_talk"]["overall"]["even" if p == 0 else "odd"]
        values, errors = per_channel(s)
        row.update(trains=s["trains"], trains_used=s["trains_used"], samples_used=s["samples_used"],
                   samples_read=s["samples_read"], pulsed_parity=s["pulsed_parity"] or "",
                   failed_trains=s["checks"]["failed_trains"], cross_talk=number(overall["value"]),
                   cross_talk_error=number(overall["error"]))
        row.update({k: s["checks"][k] for k in check_names()})
        for c in range(NCHAN):
            row[f"pedestal_{c:02d}"] = number(s["pedestal"][c])
            row[f"noise_{c:02d}"] = number(s["noise"][c])
            row[f"cross_talk_{c:02d}"] = number(values[c])
            row[f"cross_talk_error_{c:02d}"] = number(errors[c])
    return row


def campaign_columns():
    return (["position", "name", "label", "pair", "recording", "report", "status", "report_status", "reason",
             "trains", "trains_used", "samples_used", "samples_read", "pulsed_parity", "failed_trains", *check_names(),
             "cross_talk", "cross_talk_error"] + [f"pedestal_{c:02d}" for c in range(NCHAN)]
            + [f"noise_{c:02d}" for c in range(NCHAN)] + [f"cross_talk_{c:02d}" for c in range(NCHAN)]
            + [f"cross_talk_error_{c:02d}" for c in range(NCHAN)])


def pair_row(name, a, b):
    """The 32-channel view of a pair: each channel from the recording in which
    its parity was not pulsed; the pair's cross-talk the mean of the two
    parities' overall values."""
    row = {"pair": name, "first": a.name, "second": b.name, "even_pulsed": "", "odd_pulsed": ""}
    failed = [e for e in (a, b) if e.outcome["status"] != "ok"]
    if failed:
        return dict(row, status="failed", reason="; ".join(f"{e.name} failed" for e in failed))
    parities = [e.outcome["summary"].get("pulsed_parity") for e in (a, b)]
    if None in parities:
        unknown = [e.name for e, p in zip((a, b), parities) if p is None]
        return dict(row, status="failed", reason=f"no pulsed parity was found in {', '.join(unknown)}")
    if parities[0] == parities[1]:
        return dict(row, status="failed",
                    reason=f"both recordings have the {parities[0]} channels pulsed; a pair needs one of each")
    even, odd = (a, b) if parities[0] == "even" else (b, a)
    row.update(even_pulsed=even.name, odd_pulsed=odd.name, status="ok", reason="")
    values, errors = [None] * NCHAN, [None] * NCHAN
    overall = {}
    for e in (even, odd):
        s = e.outcome["summary"]
        v, err = per_channel(s)
        for c in range(NCHAN):
            if v[c] is not None:
                values[c], errors[c] = v[c], err[c]
        p = "even" if measured_parity(s) == 0 else "odd"
        overall[p] = s["cross_talk"]["overall"][p]
    row["cross_talk_odd_channels"] = number(overall["odd"]["value"])
    row["cross_talk_odd_channels_error"] = number(overall["odd"]["error"])
    row["cross_talk_even_channels"] = number(overall["even"]["value"])
    row["cross_talk_even_channels_error"] = number(overall["even"]["error"])
    # A value the report could not give (null: one train has no spread) leaves the combination unknown.
    odd, even = overall["odd"], overall["even"]
    row["cross_talk"] = number(None if None in (odd["value"], even["value"]) else (odd["value"] + even["value"]) / 2)
    row["cross_talk_error"] = number(None if None in (odd["error"], even["error"])
                                     else math.hypot(odd["error"], even["error"]) / 2)
    for c in range(NCHAN):
        row[f"cross_talk_{c:02d}"] = number(values[c])
        row[f"cross_talk_error_{c:02d}"] = number(errors[c])
    return row


def pair_columns():
    return (["pair", "first", "second", "even_pulsed", "odd_pulsed", "status", "reason", "cross_talk_odd_channels",
             "cross_talk_odd_channels_error", "cross_talk_even_channels", "cross_talk_even_channels_error",
             "cross_talk", "cross_talk_error"] + [f"cross_talk_{c:02d}" for c in range(NCHAN)]
            + [f"cross_talk_error_{c:02d}" for c in range(NCHAN)])


def csv_text(columns, rows):
    out = io.StringIO()
    w = csv.DictWriter(out, columns, restval="", lineterminator="\n")
    w.writeheader()
    w.writerows(rows)
    return out.getvalue()


def label_values(entries):
    """The labels as numbers when every recording has a numeric label, else None."""
    try:
        values = [float(e.label) for e in entries]
    except ValueError:
        return None
    return values if all(math.isfinite(v) for v in values) else None


def cell(v):
    return float(v) if v not in ("", None) else math.nan
