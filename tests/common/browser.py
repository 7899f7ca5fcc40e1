"""What the browser tests need, or the reason they are skipped (exit 77): Playwright
for Python (in .venv, which setup --browser installs; the test then runs itself
with .venv's Python), the system's Chromium (Playwright never downloads one
here) and JSROOT in the build folder (setup --view)."""
import os
import shutil
import subprocess
import sys


def browser_or_skip(test):
    """(sync_playwright, the Chromium executable, the build folder), from the
    repository's top folder; exits 77 with the reason when one is missing."""
    def skip(reason):
        print(f"{test}: skipped: {reason}")
        sys.exit(77)

    top = os.getcwd()
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        venv = os.path.join(top, ".venv")
        venv_python = os.path.join(venv, "bin", "python")
        if os.path.realpath(sys.prefix) != os.path.realpath(venv) and os.access(venv_python, os.X_OK):
            os.execv(venv_python, [venv_python, *sys.argv])
        skip("Playwright for Python is not installed (scripts/setup.sh --browser installs it into .venv)")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        skip("no chromium on PATH (Debian: apt-get install chromium; scripts/setup.sh --install --browser)")
    build = subprocess.run(["bash", "-c", 'xtalk_top=$1; source "$1/scripts/paths.sh" && echo "$xtalk_build"', "-",
                            top], capture_output=True, text=True).stdout.strip()
    if not os.path.isfile(os.path.join(build, "jsroot", "modules", "main.mjs")):
        skip("JSROOT is not installed (scripts/setup.sh --view; it needs npm)")
    return sync_playwright, chromium, build
