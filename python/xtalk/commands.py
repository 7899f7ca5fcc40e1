"""The commands of the installed package: xtalk-report, xtalk-campaign and
xtalk-view (its console entry points). Each becomes the command of the same
name in bin/ of SOURCES (xtalk.paths), by exec: its options, messages, exit
statuses and signals (128 + N, 130 for Ctrl-C) are that command's own. Instead
of the checkout's setup, it uses the ROOT that this Python imports
(XTALK_ROOT_PYTHON), and the installed package builds into the user's cache.
"""
import os
import shutil
import sys

from . import paths


def _run(name, argv):
    bash = shutil.which("bash")
    if not bash:
        print(f"{name}: no bash on PATH, which the command needs", file=sys.stderr)
        return 5
    env = paths.script_environment()
    env["XTALK_ROOT_PYTHON"] = sys.executable
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        os.execve(bash, [name, os.path.join(paths.SOURCES, "bin", name)] + argv, env)
    except OSError as e:
        print(f"{name}: cannot run {bash}: {e.strerror}", file=sys.stderr)
        return 5


def report(argv=None):
    return _run("xtalk-report", argv)


def campaign(argv=None):
    return _run("xtalk-campaign", argv)


def view(argv=None):
    return _run("xtalk-view", argv)
