#!/usr/bin/env bash
# Makes sure this machine has what xtalk needs, and records which ROOT to use.
#
# - Debian packages: a C++ compiler for ACLiC, CMake and GoogleTest for the tests,
#   the X11 and image libraries that ROOT's graphics load. Installed with apt-get
#   when running as root; otherwise the missing ones are named and setup stops.
# - ROOT: the `root` found on PATH, if there is one. Otherwise, or when
#   XTALK_OWN_ROOT=1, ROOT from PyPI in the project's own virtual environment .venv.
#
# Writes the chosen ROOT's bin directory to root-bindir in the build folder
# (build/, or a per-user folder when the checkout is not writable: see
# paths.sh). Safe to run again and from many processes at once: one of them
# does the work under a lock, and once everything is in place a run only
# compares a stamp.
#
# `setup.sh --bench` also puts the Python readers that `make bench` compares
# against into .venv.
set -euo pipefail
xtalk_top=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd -P)
source "$xtalk_top/scripts/paths.sh"
cd "$xtalk_top"

root_pip_version=0.1a12 # ROOT 6.40.00, the release this project is verified with
bench_pip_packages=(numpy==2.4.6 pandas==3.1.2 pyarrow==26.0.1)
# The test that reads the report's xtalk.root as the Python HEP ecosystem does.
test_pip_packages=(uproot==5.7.9 awkward==2.15.1)
venv=.venv

mkdir -p "$xtalk_build"
exec 9>>"$xtalk_build/.setup.lock"
flock 9

# What the last complete setup was made for; the same again means nothing to do.
stamp_text="$(sha1sum <"$xtalk_top/scripts/setup.sh") own=${XTALK_OWN_ROOT:-0} path_root=$(command -v root || true)"
setup_done() {
   [ "$(cat "$xtalk_build/setup-done" 2>/dev/null)" = "$stamp_text" ] &&
      [ -x "$(cat "$xtalk_build/root-bindir" 2>/dev/null)/root.exe" ]
}

if ! setup_done; then
   rm -f "$xtalk_build/setup-done"
   debian_packages=(g++ make cmake libgtest-dev python3-venv clang-14 libclang-rt-14-dev xvfb xauth poppler-utils
                    libx11-6 libxext6 libxrender1 libxpm4 libxft2 libsm6 libice6 libfreetype6 zlib1g libexpat1)
   missing=()
   for p in "${debian_packages[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
   done
   if [ ${#missing[@]} -gt 0 ]; then
      if [ "$(id -u)" -eq 0 ]; then
         echo "setup: installing Debian packages: ${missing[*]}" >&2
         export DEBIAN_FRONTEND=noninteractive
         apt-get update -qq
         apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
      else
         echo "setup: these Debian packages are missing; install them with" >&2
         echo "  sudo apt-get install ${missing[*]}" >&2
         exit 1
      fi
   fi

   own_root() {
      # (Re)install when ROOT is missing from the venv or is not the pinned version.
      if ! "$venv/bin/python" -c 'import importlib.metadata as m, sys; sys.exit(m.version("ROOT") != sys.argv[1])' \
           "$root_pip_version" 2>/dev/null; then
         if [ -e "$venv/bin/python" ] && ! "$venv/bin/python" -c '' 2>/dev/null; then
            echo "setup: the Python of $xtalk_top/$venv cannot be run by this user:" >&2
            "$venv/bin/python" -c '' 2>&1 | sed 's/^/  /' >&2
            echo "  (a venv made from a Python that only its owner can reach?); put a ROOT on PATH instead" >&2
            exit 1
         fi
         if [ ! -w "$xtalk_top" ]; then
            echo "setup: ROOT==$root_pip_version is not installed in $xtalk_top/$venv, and this checkout is not" >&2
            echo "  writable: run 'make setup' once as its owner, or put a ROOT on PATH" >&2
            exit 1
         fi
         echo "setup: installing ROOT from PyPI (ROOT==$root_pip_version) into $venv" >&2
         python3 -m venv "$venv"
         "$venv/bin/pip" install -q --disable-pip-version-check --pre "ROOT==$root_pip_version" >&2
         rm -f "$xtalk_build/root-checked"
      fi
      # This ROOT's CMake files and root-config name its folder as if it were in
      # mock_site_packages (root-project/root#22654); point that name at the real one.
      local site
      site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
      [ -e "$(dirname "$site")/mock_site_packages" ] || [ ! -w "$(dirname "$site")" ] ||
         ln -s "$(basename "$site")" "$(dirname "$site")/mock_site_packages"
      # Find the package without importing it: importing ROOT starts the interpreter.
      "$venv/bin/python" -c 'import importlib.util, os; print(os.path.join(os.path.dirname(importlib.util.find_spec("ROOT").origin), "bin"))'
   }

   if [ "${XTALK_OWN_ROOT:-0}" != 1 ] && command -v root >/dev/null 2>&1 && command -v root-config >/dev/null 2>&1; then
      bindir=$(readlink -f "$(root-config --bindir)")
      origin="the ROOT on PATH (set XTALK_OWN_ROOT=1 to use the project's own)"
      python=$(command -v python3 || true)
      # Only if that Python can import this ROOT (ROOT built with PyROOT).
      if [ -n "$python" ] && ! "$python" -c 'import ROOT' >/dev/null 2>&1; then python=""; fi
   else
      bindir=$(readlink -f "$(own_root)") # as ROOT itself names it (TROOT::GetBinDir)
      origin="the project's own ROOT in $venv"
      python=$xtalk_top/$venv/bin/python
   fi
   # The Python that imports this ROOT, for the PyROOT test.
   echo "$python" | write_atomically "$xtalk_build/root-python"

   if [ "$(cat "$xtalk_build/root-bindir" 2>/dev/null)" != "$bindir" ]; then
      echo "$bindir" | write_atomically "$xtalk_build/root-bindir"
      rm -f "$xtalk_build/root-checked"
   fi

   # Once per ROOT: prove that ACLiC can compile and load a macro that draws.
   if [ ! -e "$xtalk_build/root-checked" ]; then
      check=$(mktemp -d)
      trap 'rm -rf "$check"' EXIT
      cat >"$check/aclic_check.C" <<'MACRO'
#include "TCanvas.h"
#include "TGraph.h"
int aclic_check()
{
   auto g = new TGraph(2);
   g->SetPoint(1, 1, 1);
   auto c = new TCanvas("aclic_check", "aclic_check", 200, 100);
   g->Draw("AP");
   c->SaveAs("aclic_check.png");
   return 0;
}
MACRO
      if ! (cd "$check" && "$bindir/root.exe" -l -b -n -q aclic_check.C+ >log 2>&1 && [ -s aclic_check.png ]); then
         echo "setup: ROOT in $bindir cannot compile and run a macro with ACLiC:" >&2
         cat "$check/log" >&2
         exit 1
      fi
      "$bindir/root-config" --version | write_atomically "$xtalk_build/root-checked"
      echo "setup: using ROOT $(cat "$xtalk_build/root-checked") from $origin" >&2
   fi
   if [ -w "$xtalk_top" ] || [ -d "$venv" ]; then
      [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
      if ! "$venv/bin/python" -c 'import uproot' 2>/dev/null; then
         if [ -w "$venv" ]; then
            echo "setup: installing ${test_pip_packages[*]} into $venv" >&2
            "$venv/bin/pip" install -q --disable-pip-version-check "${test_pip_packages[@]}" >&2
         fi
      fi
   fi
   echo "$stamp_text" | write_atomically "$xtalk_build/setup-done"
fi

if [ "${1:-}" = --bench ]; then
   [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
   if ! "$venv/bin/python" -c '
import importlib.metadata as m, sys
sys.exit(any(m.version(p.split("==")[0]) != p.split("==")[1] for p in sys.argv[1:]))' "${bench_pip_packages[@]}" 2>/dev/null; then
      echo "setup: installing ${bench_pip_packages[*]} into $venv" >&2
      "$venv/bin/pip" install -q --disable-pip-version-check "${bench_pip_packages[@]}" >&2
   fi
fi
