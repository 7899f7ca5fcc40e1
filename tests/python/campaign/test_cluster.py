"""The campaign on a Dask cluster (xtalk/campaign/cluster.py): the addresses
--scheduler takes, and a scheduler that is not there, said at once with exit
status 6. The campaign's jobs on a real cluster are tests/campaign/dask_test.py's.

    python -m pytest tests/python/campaign/test_cluster.py   (from the repository's top folder)
"""
import re
import socket

import pytest

from xtalk.campaign.base import Failure
from xtalk.campaign.cluster import connect, scheduler_problem

# the address, what is said of it (None: nothing, it is taken)
ADDRESSES = [
    ("tcp://127.0.0.1:8786", None),
    ("TCP://scheduler.example:8786", None),
    ("tls://[::1]:8786", None),
    ("127.0.0.1:8786", None),
    ("ws://host:8786", None),
    ("ucx://host:13337", None),
    ("http://127.0.0.1:8786", r"http:// is not one of Dask's \(tcp://, tls://, ws://, wss://, ucx://\)"),
    ("foo+bar://host:1", r"foo\+bar:// is not one of Dask's"),
    ("tcp://host\0:1", r"is not an address such as tcp://HOST:8786"),
    ("", r"is not an address such as tcp://HOST:8786"),
]


@pytest.mark.parametrize("address, said", ADDRESSES)
def test_scheduler_problem(address, said):
    problem = scheduler_problem(address)
    if said is None:
        assert problem is None
    else:
        assert problem and problem.startswith("--scheduler ") and re.search(said, problem), problem


def test_a_closed_port_is_said_as_such():
    """Refused by the system before Dask's client is tried (whose own words would be others)."""
    pytest.importorskip("distributed", reason="distributed cannot be imported; scripts/setup.sh --dask installs it")
    closed = socket.socket()  # bound, never listening
    closed.bind(("127.0.0.1", 0))
    address = f"tcp://127.0.0.1:{closed.getsockname()[1]}"
    try:
        with pytest.raises(Failure, match=rf"no Dask scheduler answers at {address}: Connection refused") as failed:
            connect(address, 30)
    finally:
        closed.close()
    assert failed.value.status == 6
