"""Where xtalk's files are, from a checkout and from the installed package.

SOURCES     the folder holding ana/, macros/, scripts/ and bin/: the checkout's
            top folder, or the copy of them that the installed package carries
            (xtalk/_share), which ACLiC builds from on first use
INSTALLED   whether SOURCES is the installed package's copy

The builds of the installed package go to a folder of the user's cache, one per
installation, as scripts/paths.sh names it ($XTALK_CACHE_DIR, else
$XDG_CACHE_HOME/xtalk, else ~/.cache/xtalk). A checkout builds into its build/.

    python -m xtalk.paths      prints the bin folder of the ROOT this Python imports
"""
import importlib.util
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
_PACKAGED = os.path.join(_HERE, "_share")
INSTALLED = os.path.isfile(os.path.join(_PACKAGED, "ana", "version.h"))
SOURCES = _PACKAGED if INSTALLED else os.path.normpath(os.path.join(_HERE, os.pardir, os.pardir))


def script_environment(env=None):
    """The environment (a new dict, from `env` or os.environ) in which the
    scripts of SOURCES run: for the installed package, XTALK_BUILD_IN_CACHE=1,
    so that scripts/paths.sh puts its builds into the user's cache."""
    env = dict(os.environ if env is None else env)
    if INSTALLED:
        env["XTALK_BUILD_IN_CACHE"] = "1"
    return env


def root_bindir():
    """The bin folder (the one with root.exe) of the ROOT this Python imports, or
    None when it imports none. Found without starting ROOT where it lies in the
    installation of the package ROOT: beside it (ROOT from PyPI), or two folders
    up (thisroot.sh's lib/ROOT); else ROOT is imported and asked."""
    try:
        found = importlib.util.find_spec("ROOT")
    except (ImportError, ValueError):
        return None
    if found is None or not found.origin:
        return None
    package = os.path.dirname(found.origin)
    for bindir in (os.path.join(package, "bin"), os.path.join(package, os.pardir, os.pardir, "bin")):
        if os.access(os.path.join(bindir, "root.exe"), os.X_OK):
            return os.path.realpath(bindir)
    try:
        import ROOT
        bindir = str(ROOT.TROOT.GetBinDir())
    except Exception:  # noqa: BLE001 a ROOT that does not start is none to use
        return None
    return os.path.realpath(bindir) if os.access(os.path.join(bindir, "root.exe"), os.X_OK) else None


if __name__ == "__main__":
    found = root_bindir()
    if not found:
        print(f"xtalk: this Python ({sys.executable}) imports no ROOT with a root.exe: install ROOT into its "
              "environment (pip install ROOT), or source the thisroot.sh of a ROOT built for it", file=sys.stderr)
        sys.exit(1)
    print(found)
