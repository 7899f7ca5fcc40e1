"""campaign.html as xtalk/campaign/page.py writes it, from recordings made up
here: the data written into the page reads back as the campaign's rows, a
name or label that holds HTML cannot end the page's script early, a recording
links to its report.html only where its report folder holds one, and JSROOT is
loaded from where report.html loads it.

    python -m pytest tests/python/campaign/test_page.py   (from the repository's top folder)
"""
import html.parser
import json
import os

import pytest

from xtalk.campaign.base import NCHAN, check_names, declared
from xtalk.campaign.page import page
from xtalk.campaign.recordings import Entry
from xtalk.campaign.tables import row_of


def summary(pulsed, overall):
    """A report's summary.json as far as the campaign reads it."""
    measured = "even" if pulsed == "odd" else "odd"
    channels = range(0 if measured == "even" else 1, NCHAN, 2)
    checks = {k: 0 for k in check_names()}
    checks.update(failed_trains=0, first_samples={})
    return {"pulsed_parity": pulsed, "measured_parity": measured, "trains": 12, "trains_used": 11, "samples_used": 2000, "samples_read": 2100,
            "checks": checks, "pedestal": [480.0] * NCHAN, "noise": [2.0] * NCHAN,
            "cross_talk": {measured: [{"channel": c, "value": overall, "error": 0.0001} for c in channels],
                           "overall": {measured: {"value": overall, "error": 0.0001,
                                                  "text": f"{100 * overall:.2f} ± 0.01 %"}}}}


def entry(position, name, label, pulsed=None, overall=None):
    e = Entry(position, f"{name}.txt", label=label)
    e.name = name
    if pulsed:
        e.outcome = {"status": "ok", "report_status": 0, "reason": "", "summary": summary(pulsed, overall)}
    else:
        e.outcome = {"status": "failed", "report_status": None, "reason": "cannot read it", "summary": None}
    return e


class Scripts(html.parser.HTMLParser):
    """The page's script elements, each (its attributes, its text)."""

    def __init__(self):
        super().__init__()
        self.scripts = []

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self.scripts.append((dict(attrs), ""))

    def handle_data(self, text):
        if self.scripts and self.lasttag == "script":
            attrs, before = self.scripts[-1]
            self.scripts[-1] = (attrs, before + text)


# what: the recordings (position, name, label, pulsed parity or None for a failed one, overall),
# which of them have a report.html in their report folder
CAMPAIGNS = [
    ("numbers as labels", [(1, "a", "10", "even", 0.01), (2, "b", "20", "even", 0.02), (3, "c", "20", "odd", 0.03),
                           (4, "d", "30", None, None)],
     {"a", "b", "c"}),
    ("names and labels holding HTML", [(1, "<script>alert(1)", "</script><script>alert(1)</script>", "even", 0.01),
                                       (2, "r & <!--", "</SCRIPT >", "odd", 0.02)],
     {"<script>alert(1)"}),
    ("a report folder without report.html", [(1, "old", "a", "even", 0.01), (2, "new", "b", "odd", 0.02)], {"new"}),
]


@pytest.mark.parametrize("what, recordings, with_page", CAMPAIGNS, ids=[case[0] for case in CAMPAIGNS])
def test_the_page_holds_the_campaign(tmp_path, what, recordings, with_page):
    entries = [entry(*r) for r in recordings]
    rows = [row_of(e) for e in entries]
    for e in entries:
        if e.outcome["status"] == "ok":
            os.makedirs(tmp_path / "reports" / e.name)
            if e.name in with_page:
                (tmp_path / "reports" / e.name / "report.html").write_text("")
    text = page(str(tmp_path), entries, rows, [], "bias (V)")
    parser = Scripts()
    parser.feed(text)
    kinds = [attrs.get("type") for attrs, _ in parser.scripts]
    assert kinds == ["application/json", None, "module"], "no name ends the data's script element early"
    data = json.loads(parser.scripts[0][1])
    listed = data["recordings"]
    assert [(r["name"], r["label"], r["status"]) for r in listed] == [(e.name, e.label, e.outcome["status"])
                                                                    for e in entries]
    for r, e in zip(listed, entries):
        s = e.outcome["summary"]
        if e.outcome["status"] != "ok":
            assert r["report"] is None and r["reason"] == "cannot read it" and "text" not in r
            continue
        measured = "even" if s["pulsed_parity"] == "odd" else "odd"
        assert r["text"] == s["cross_talk"]["overall"][measured]["text"]
        assert (r["trains"], r["trains_used"]) == (12, 11)
        folder = "reports/" + "".join(c if c.isalnum() or c in "_.-~" else "%%%02X" % ord(c) for c in e.name)
        assert r["report"] == (folder + "/report.html" if e.name in with_page else folder + "/")
    assert data["labels_numeric"] == (what == "numbers as labels")
    if data["labels_numeric"]:  # a fit where a parity has two recordings, none through one point
        assert data["trend"] == {"even": [0, 1], "odd": [2]} and set(data["fits"]) == {"even"}
        assert abs(data["fits"]["even"]["slope"] - 0.001) < 1e-12


def test_jsroot_from_where_report_html_loads_it(tmp_path):
    e = entry(1, "a", "", "even", 0.01)
    text = page(str(tmp_path), [e], [row_of(e)], [], "")
    modules = str(declared("macros/report_html.h").report_html.jsroot_modules())
    report = str(declared("macros/report_html.h").report_html.page("{}"))
    assert f'import("{modules}main.mjs")' in text and f'import("{modules}main.mjs")' in report
    assert "@jsroot_modules@" not in text + report
