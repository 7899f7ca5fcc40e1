"""How many workers a campaign on this machine starts."""
import pytest

from xtalk.campaign.runner import workers_for


@pytest.mark.parametrize("reports, jobs, workers", [
    (1, 15, 1),     # one report, one worker
    (15, 15, 15),   # one round on every core
    (16, 15, 8),    # two rounds either way: eight workers do them
    (20, 15, 10),
    (31, 15, 11),   # three rounds
    (5, 1, 1),
    (7, 2, 2),
])
def test_as_few_workers_as_the_same_rounds_need(reports, jobs, workers):
    assert workers_for(reports, jobs) == workers
