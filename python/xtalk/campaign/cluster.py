"""The reports on a Dask cluster: the scheduler's address checked, the
connection made within a time limit, each report a job on a worker.
"""
import re
import signal
import socket
import sys
import uuid

from .base import Failure, Interrupted, REPORTS, TOP, nul_problem, printable
from .recordings import recording_argument
from .report import outcome, report_on_worker

CONNECT_TIMEOUT = 5.0  # seconds to reach a Dask scheduler, unless --connect-timeout says otherwise
SCHEDULER_SCHEMES = ("tcp", "tls", "ws", "wss", "ucx")


class ConnectTimeout(Exception):
    pass


def scheduler_problem(scheduler):
    """Why `scheduler` is not an address of a Dask scheduler, or None."""
    m = re.match(r"^(?:([A-Za-z][A-Za-z0-9+.-]*)://)?(.+)$", scheduler)
    if nul_problem(scheduler, "--scheduler") or not m:
        return f"--scheduler {printable(scheduler)!r} is not an address such as tcp://HOST:8786"
    if m.group(1) and m.group(1).lower() not in SCHEDULER_SCHEMES:
        return (f"--scheduler {printable(scheduler)!r}: {m.group(1)}:// is not one of Dask's "
                f"({', '.join(s + '://' for s in SCHEDULER_SCHEMES)})")
    return None


def connect(scheduler, timeout):
    """A client of the Dask scheduler at `scheduler`, within `timeout` seconds
    however the other end behaves (a closed port, a server that takes the
    connection and says nothing); Ctrl-C ends the wait at once."""
    try:
        from distributed import Client
    except ImportError as e:
        raise Failure(6, f"--scheduler needs distributed ({e}); scripts/setup.sh --dask installs it")
    m = re.match(r"^(?:(tcp|tls)://)?\[?([^\[\]/]+?)\]?:(\d+)$", scheduler, re.I)
    if m:  # a TCP address: a port nobody listens on is said at once, not after the whole timeout
        try:
            socket.create_connection((m.group(2), int(m.group(3))), timeout=timeout).close()
        except socket.timeout:
            raise Failure(6, f"no Dask scheduler answers at {scheduler}: no connection within {timeout:g} s")
        except OSError as e:
            raise Failure(6, f"no Dask scheduler answers at {scheduler}: {e.strerror or e}")

    def late(signum, frame):
        raise ConnectTimeout()

    before = signal.signal(signal.SIGALRM, late)
    signal.setitimer(signal.ITIMER_REAL, timeout)
    try:
        return Client(scheduler, timeout=timeout)
    except ConnectTimeout:
        raise Failure(6, f"no Dask scheduler answers at {scheduler}: it took the connection but did not answer "
                         f"within {timeout:g} s")
    except Interrupted:
        raise
    except Exception as e:  # noqa: BLE001 Dask's own: TLS not set up, an address it cannot use, ...
        text = re.sub(r"\s+", " ", str(e)).strip()
        if scheduler.lower().startswith("tls://") and isinstance(e, TypeError):
            text = (f"{text}; tls:// needs Dask's TLS settings (distributed.comm.tls.ca-file, "
                    f"distributed.comm.tls.client.cert and .key)")
        raise Failure(6, f"no Dask scheduler answers at {scheduler}: {type(e).__name__}: {text}")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)


def run_dask(entries, folder, client, say):
    """Every report as a job on the Dask cluster of `client`; the reports'
    folder must be one the workers reach under the same path."""
    import cloudpickle
    from distributed import as_completed

    # The scheduler and the workers need only the checkout, not this package: the
    # job's function travels by value (cloudpickle), and so do the functions of
    # the package's modules it calls, also where distributed would pickle it by
    # reference inside the graph it sends.
    cloudpickle.register_pickle_by_value(sys.modules[__package__])
    job = _ByValue(report_on_worker, cloudpickle)
    futures = {}
    # Keys name the jobs on the scheduler, which other campaigns share: unique to this one.
    campaign_id = uuid.uuid4().hex
    try:
        for e in entries:
            f = client.submit(job, TOP, recording_argument(e.path), folder.join(REPORTS, e.name), 0,
                              folder.report_record(e.name),
                              key=f"xtalk-report-{e.position}-{e.name}-{campaign_id}", pure=False, retries=0)
            futures[f] = e
        for f in as_completed(list(futures)):
            e = futures[f]
            try:
                e.outcome = f.result()
            except Interrupted:
                raise
            except Exception as error:  # the job failed on the cluster (a lost worker, an exception)
                e.outcome = outcome("failed", None, f"the job failed on the cluster: {type(error).__name__}: {error}")
            say(e)
    except Interrupted:
        client.cancel(list(futures))
        raise
    finally:
        client.close()


class _ByValue:
    """A function that pickles as cloudpickle's copy of itself."""

    def __init__(self, function, cloudpickle):
        self.function = function
        self.blob = cloudpickle.dumps(function)
        self.loads = cloudpickle.loads
        self.__name__ = function.__name__

    def __call__(self, *args):
        return self.function(*args)

    def __reduce__(self):
        return self.loads, (self.blob,)
