"""Checks for the test scripts. A failed check prints what failed and is
counted; finish() ends the script, with exit status 1 if any check failed."""

import sys

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)
    return ok


def finish(test, *notes):
    print(f"{test}:", "FAILED" if failures else "passed", *notes)
    sys.exit(1 if failures else 0)
