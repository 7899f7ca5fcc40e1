"""A long-lived process of the campaign on this machine: it loads the library
once, then makes the reports it is given one after another, in its own
process, as xtalk.report makes them in any Python (the same files as
bin/xtalk-report's).

    python -m xtalk.campaign.worker RESULT_FD

Each job comes on standard input as a JSON line, {"recording", "folder",
"threads"}; its answer goes to the file descriptor RESULT_FD as a JSON line,
{"status", "messages"}: the report's exit status and ROOT's messages of it.
The worker ends with 0 when its standard input ends, and with 128 + N on
signal N: a report under way first cleans up after itself (its staging
folder removed, its folder as it was) and is answered.
"""
import json
import os
import signal
import sys


def serve(result_fd):
    def end(signum, frame):
        os._exit(128 + signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, end)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    import xtalk

    xtalk.load()
    results = os.fdopen(result_fd, "w", buffering=1)
    results.write(json.dumps({"ready": True}) + "\n")
    for line in sys.stdin:
        job = json.loads(line)
        messages = []
        status = xtalk.report(job["recording"], job["folder"], job["threads"], messages)
        results.write(json.dumps({"status": status, "messages": messages}) + "\n")
        if status > 128:  # the report was interrupted: so is the worker
            os._exit(status)
    # Every report is written and answered: ROOT's teardown at exit (a second or so,
    # which the campaign would wait for before it publishes) has nothing left to do.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(serve(int(sys.argv[1])))
