"""Whether a rerun keeps a report (xtalk/campaign/report.py's up_to_date): only
when the recording's content, the library's build, the summary and the
report's files are all those the campaign recorded.

    python -m pytest tests/python/campaign/test_report.py   (from the repository's top folder)
"""
import json
import os

import pytest

from xtalk.campaign.base import REPORT_MANIFEST, content_hash
from xtalk.campaign.report import up_to_date

BUILD = "0123456789abcdef"


@pytest.fixture
def kept(tmp_path):
    """A recording, its complete report and the campaign's record of it."""
    recording = tmp_path / "run.txt"
    recording.write_text("1 2 3\n")
    folder = tmp_path / "report"
    folder.mkdir()
    (folder / "summary.json").write_text(json.dumps({"library_build": BUILD, "trains": 3}))
    (folder / "headline.png").write_bytes(b"png")
    (folder / REPORT_MANIFEST).write_text(json.dumps({"files": [{"name": "summary.json"},
                                                                {"name": "headline.png"}]}))
    record = {"recording": str(recording), "recording_size": 6, "recording_sha256": content_hash(recording),
              "library_build": BUILD, "summary_sha256": content_hash(folder / "summary.json")}
    return recording, folder, record


def same_size_other_content(recording, folder, record):
    st = os.stat(recording)
    recording.write_text("1 2 4\n")
    os.utime(recording, ns=(st.st_atime_ns, st.st_mtime_ns))  # its time kept too


def other_build_in_summary(recording, folder, record):
    (folder / "summary.json").write_text(json.dumps({"library_build": "fedcba9876543210", "trains": 3}))
    record["summary_sha256"] = content_hash(folder / "summary.json")


@pytest.mark.parametrize("change, build", [
    (lambda recording, folder, record: None, "fedcba9876543210"),  # the library was built anew
    (same_size_other_content, BUILD),
    (other_build_in_summary, BUILD),
    (lambda recording, folder, record: (folder / "summary.json").write_text('{"library_build": "%s"}' % BUILD), BUILD),
    (lambda recording, folder, record: (folder / "headline.png").unlink(), BUILD),
    (lambda recording, folder, record: (folder / REPORT_MANIFEST).unlink(), BUILD),
    (lambda recording, folder, record: record.update(recording="other.txt"), BUILD),
], ids=["library rebuilt", "recording's content changed, size and time kept", "summary of another build",
        "summary not the recorded one", "a listed file missing", "no manifest", "another recording"])
def test_a_report_is_made_again_when(kept, change, build):
    recording, folder, record = kept
    assert up_to_date(str(recording), str(folder), BUILD, record) is not None, "the unchanged report is kept"
    change(recording, folder, record)
    assert up_to_date(str(recording), str(folder), build, record) is None
