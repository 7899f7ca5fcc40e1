"""The campaign's tables (xtalk/campaign/tables.py): the cells, the parity each
report measures, and the 32-channel view of a pair, from summaries made here.

    python -m pytest tests/python/campaign/test_tables.py   (from the repository's top folder)
"""
import math

import pytest

from xtalk.campaign.recordings import Entry
from xtalk.campaign.tables import csv_text, measured_parity, number, pair_columns, pair_row


def summary(pulsed, overall=0.02, error=0.001, base=0.01):
    """A report's summary.json as far as the tables read it: the parity not
    pulsed (odd when none is found pulsed) has channel c's cross-talk base + c / 1000."""
    measured = "even" if pulsed == "odd" else "odd"
    channels = range(0 if measured == "even" else 1, 32, 2)
    return {"pulsed_parity": pulsed, "measured_parity": measured,
            "cross_talk": {measured: [{"channel": c, "value": base + c / 1000, "error": c / 1e5} for c in channels],
                           "overall": {measured: {"value": overall, "error": error}}}}


def entry(position, pulsed=None, status="ok", **values):
    e = Entry(position, f"r{position}.txt")
    e.name = f"r{position}"
    e.outcome = {"status": status, "summary": summary(pulsed, **values) if status == "ok" else None}
    return e


@pytest.mark.parametrize("value, cell", [(None, ""), (math.nan, ""), (math.inf, ""), (-math.inf, ""), (0.1, "0.1"),
                                         (1e-17, "1e-17"), (3, "3"), (0, "0")])
def test_number(value, cell):
    assert number(value) == cell


@pytest.mark.parametrize("said, measured", [("even", 0), ("odd", 1)])
def test_measured_parity_is_the_summarys(said, measured):
    # The report's word, not a rule of the campaign's own: with no parity found
    # pulsed, whichever the summary names.
    assert measured_parity({"pulsed_parity": None, "measured_parity": said}) == measured


@pytest.mark.parametrize("even_first", [True, False], ids=["even pulsed first", "odd pulsed first"])
def test_a_pair_gives_all_32_channels(even_first):
    even = entry(1, "even", overall=0.03, error=0.003, base=0.01)
    odd = entry(2, "odd", overall=0.02, error=0.004, base=0.05)
    first, second = (even, odd) if even_first else (odd, even)
    row = pair_row("p", first, second)
    assert (row["status"], row["reason"], row["first"], row["second"]) == ("ok", "", first.name, second.name)
    assert (row["even_pulsed"], row["odd_pulsed"]) == ("r1", "r2")
    # Each channel from the recording in which its parity was not pulsed.
    for c in range(32):
        base = 0.01 if c % 2 else 0.05
        assert row[f"cross_talk_{c:02d}"] == repr(base + c / 1000), c
        assert row[f"cross_talk_error_{c:02d}"] == repr(c / 1e5), c
    assert row["cross_talk_odd_channels"] == "0.03" and row["cross_talk_odd_channels_error"] == "0.003"
    assert row["cross_talk_even_channels"] == "0.02" and row["cross_talk_even_channels_error"] == "0.004"
    assert row["cross_talk"] == repr((0.03 + 0.02) / 2)
    assert row["cross_talk_error"] == repr(math.hypot(0.003, 0.004) / 2)


# what: the two recordings, the pair's reason
REFUSED = [
    ("one failed", (entry(1, "even"), entry(2, status="failed")), "r2 failed"),
    ("both failed", (entry(1, status="failed"), entry(2, status="failed")), "r1 failed; r2 failed"),
    ("no parity found pulsed", (entry(1, "even"), entry(2, None)), "no pulsed parity was found in r2"),
    ("the same parity pulsed", (entry(1, "odd"), entry(2, "odd")),
     "both recordings have the odd channels pulsed; a pair needs one of each"),
]


@pytest.mark.parametrize("what, members, reason", REFUSED, ids=[case[0] for case in REFUSED])
def test_a_pair_that_cannot_be_made(what, members, reason):
    row = pair_row("p", *members)
    assert (row["status"], row["reason"]) == ("failed", reason)
    assert "cross_talk" not in row and "cross_talk_00" not in row


@pytest.mark.parametrize("unknown", ["overall", "error"])
def test_a_value_the_report_could_not_give_leaves_the_pair_unknown(unknown):
    """null in a summary (one train: no spread) leaves the combination unknown, the other parity's value kept."""
    even = entry(1, "even", **{unknown: None})
    row = pair_row("p", even, entry(2, "odd", overall=0.02, error=0.004))
    assert row["status"] == "ok"
    assert row["cross_talk_even_channels"] == "0.02"
    assert row["cross_talk_error" if unknown == "error" else "cross_talk"] == ""
    assert row["cross_talk" if unknown == "error" else "cross_talk_error"] != ""


def test_csv_text_of_a_pair_that_failed():
    text = csv_text(pair_columns(), [pair_row("p", entry(1, "even"), entry(2, status="failed"))])
    header, line = text.splitlines()
    assert header.split(",") == pair_columns()
    assert line.split(",") == ["p", "r1", "r2", "", "", "failed", "r2 failed"] + [""] * (len(pair_columns()) - 7)
    assert text.endswith("\n") and "\r" not in text
