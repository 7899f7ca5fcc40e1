#!/usr/bin/env bash
# Makes sure this machine has what xtalk needs, and records which ROOT to use.
#
#   scripts/setup.sh                    what running needs (bin/xtalk-report, the ROOT prompt)
#   scripts/setup.sh --install          the same, and as root on Debian or Ubuntu installs
#                                       the missing packages with apt-get (make setup)
#   scripts/setup.sh --develop          also what building and testing need; with
#                                       --install, installs those too (make test)
#   scripts/setup.sh --bench            also the Python readers that `make bench`
#                                       compares against, into .venv
#   scripts/setup.sh --dask             also dask and distributed, for
#                                       `bin/xtalk-campaign --scheduler`, into the
#                                       venv of ROOT's Python (--develop does too,
#                                       and adds pytest, for the Python tests)
#   scripts/setup.sh --view             also JSROOT, from npm into the build folder,
#                                       for report.html through bin/xtalk-view
#                                       (--develop does too)
#   scripts/setup.sh --browser          also Playwright for Python into .venv, and with
#                                       --install Debian's chromium, for the test of
#                                       report.html in a browser (--develop does too)
#
# - Running needs the chosen ROOT, a C++ compiler for ACLiC, cc, and the X11,
#   freetype, zlib and expat libraries that ROOT's graphics load, and the
#   headers of zlib, libbz2, liblzma and libzstd (compressed recordings;
#   the libraries themselves are loaded when such a file is read). Developing
#   also needs g++, make, CMake, GoogleTest, poppler's pdfinfo and pdftotext,
#   gzip, bzip2, xz and zstd (to make the compressed test inputs),
#   and uproot and awkward in .venv; clang with its libFuzzer runtime (the fuzz
#   tests), Xvfb with xauth (the window test), npm (JSROOT, for bin/xtalk-view
#   and its tests) and Chromium with Playwright (the browser test) are optional:
#   when they are missing setup says which tests will be skipped, and carries on.
# - Each requirement is found by the command, shared library or file itself
#   (the table below), not by asking a package manager, so that no particular
#   one is needed. What is missing is named as Debian packages for apt-get where
#   dpkg and apt-get exist, else as RPM packages for dnf, and setup stops.
#   Without --install it never installs a system package.
# - ROOT, the first of:
#     XTALK_ROOT=DIR            the ROOT whose bin folder (the one with root.exe)
#                               or installation folder DIR is
#     XTALK_ROOT_VERSION=V      ROOT==V from PyPI, in a venv of the project's own:
#                               .venv for the pinned version, else .venv-root-V
#     XTALK_OWN_ROOT=1          the pinned ROOT from PyPI, in .venv
#     the `root` on PATH        of any layout: thisroot.sh, a PyPI wheel's ROOT/bin,
#                               or a venv's bin holding PyPI ROOT's `root` command
#     (none on PATH)            the pinned ROOT from PyPI, in .venv
#   Setup says which one it uses and why. Installing needs python3 with venv.
#
# Writes the chosen ROOT's bin directory to root-bindir in the build folder
# (build/, or a per-user folder when the checkout is not writable: see
# paths.sh), the Python that imports that same ROOT (if any) to root-python,
# and env/bin/python and python3 that start it (scripts/env.sh puts them on
# PATH). Safe to run again and from many processes at once: one of them
# does the work under a lock, and once a part is in place a run that asks for
# no more than the parts already set up only compares a stamp.
set -euo pipefail
xtalk_top=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd -P)
source "$xtalk_top/scripts/paths.sh"
# XTALK_ROOT may be relative to the folder setup is started from.
xtalk_root=""
[ -z "${XTALK_ROOT:-}" ] || xtalk_root=$(readlink -m -- "$XTALK_ROOT")
cd "$xtalk_top"

usage() {
   echo "usage: scripts/setup.sh [--install] [--develop] [--bench] [--dask] [--view] [--browser]"
}
install=0 develop=0 bench=0 dask=0 view=0 browser=0
for arg in "$@"; do
   case "$arg" in
      --install) install=1 ;;
      --develop) develop=1 ;;
      --bench) bench=1 ;;
      --dask) dask=1 ;;
      --view) view=1 ;;
      --browser) browser=1 ;;
      -h|--help) usage; exit 0 ;;
      *) echo "setup: unknown option $arg" >&2; usage >&2; exit 2 ;;
   esac
done

root_pip_version=0.1a12 # ROOT 6.40.00, the release this project is verified with
root_version=${XTALK_ROOT_VERSION:-}
# A version reaches pip as one argument; only the characters of version numbers.
if [[ -n $root_version && ! $root_version =~ ^[0-9][0-9A-Za-z.+!-]*$ ]]; then
   echo "setup: XTALK_ROOT_VERSION=$root_version is not a version of ROOT on PyPI (such as 0.1a10)" >&2
   exit 2
fi
bench_pip_packages=(numpy==2.4.6 pandas==3.1.2 pyarrow==26.0.1 polars==2.1.0 polars-runtime-32==2.1.0 duckdb==2.0.0)
# A campaign on a Dask cluster (bin/xtalk-campaign --scheduler), in the Python that imports ROOT.
dask_pip_packages=(dask==2026.8.0 distributed==2026.8.0)
# The test that reads the report's xtalk.root as the Python HEP ecosystem does.
test_pip_packages=(uproot==5.7.9 awkward==2.15.1)
# The Python tests (tests/python), run by pytest with the Python that imports ROOT (--develop).
pytest_pip_packages=(pytest==9.2.0)
# The browser test drives the system's Chromium with these; never a browser of Playwright's own.
browser_pip_packages=(playwright==1.65.2)
venv=.venv

# Packages are named, and with --install installed, the Debian way where dpkg
# and apt-get are there, else as the RPM packages of Fedora, RHEL and AlmaLinux.
debian=0
if command -v dpkg >/dev/null && command -v apt-get >/dev/null; then debian=1; fi
can_install=0
if [ $install = 1 ] && [ $debian = 1 ] && [ "$EUID" -eq 0 ]; then can_install=1; fi

mkdir -p "$xtalk_build"
exec 9>>"$xtalk_build/.setup.lock"
flock 9

# The stamp: what the last complete setup was made for, then the parts it set
# up: run, develop, or develop-partial (developing, with an optional package
# missing that this run could not install; a run that can install tries again).
# Everything the choice of ROOT and of its Python depends on is in it, so that
# another choice does the work again.
stamp_key="$(sha1sum <"$xtalk_top/scripts/setup.sh") root=$xtalk_root version=$root_version own=${XTALK_OWN_ROOT:-0}"
stamp_key+=" path_root=$(command -v root || true) root_config=$(command -v root-config || true)"
# The python3 on PATH as the file it is: which folder of links leads to it does not matter.
stamp_key+=" python3=$(readlink -f "$(command -v python3)" 2>/dev/null || true)"
done_parts=" "
if mapfile -t stamp 2>/dev/null <"$xtalk_build/setup-done" && [ "${stamp[0]:-}" = "$stamp_key" ]; then
   done_parts=" ${stamp[1]:-} "
fi
part_done() { [[ $done_parts == *" $1 "* ]]; }
setup_done() {
   part_done run || return 1
   [ $develop = 0 ] || part_done develop || { part_done develop-partial && [ $can_install = 0 ]; } || return 1
   [ -x "$(cat "$xtalk_build/root-bindir" 2>/dev/null)/root.exe" ]
}

# What xtalk needs, one row each: the part it belongs to (run: always; venv:
# when .venv has to be made; develop; fuzz, window and remote: optional, for
# those tests), its Debian package, its RPM package, and the check that finds it.
requirements=(
   "run      g++                 gcc-c++               have_command c++"
   "run      gcc                 gcc                   have_command cc"
   "run      libx11-6            libX11                have_library libX11.so.6"
   "run      libxext6            libXext               have_library libXext.so.6"
   "run      libxrender1         libXrender            have_library libXrender.so.1"
   "run      libxpm4             libXpm                have_library libXpm.so.4"
   "run      libxft2             libXft                have_library libXft.so.2"
   "run      libsm6              libSM                 have_library libSM.so.6"
   "run      libice6             libICE                have_library libICE.so.6"
   "run      libfreetype6        freetype              have_library libfreetype.so.6"
   "run      zlib1g              zlib                  have_library libz.so.1"
   "run      libexpat1           expat                 have_library libexpat.so.1"
   "run      zlib1g-dev          zlib-devel            have_file /usr/include/zlib.h"
   "run      libbz2-dev          bzip2-devel           have_file /usr/include/bzlib.h"
   "run      liblzma-dev         xz-devel              have_file /usr/include/lzma.h"
   "run      libzstd-dev         libzstd-devel         have_file /usr/include/zstd.h"
   "venv     python3-venv        python3               python3_venv"
   "develop  g++                 gcc-c++               have_command g++"
   "develop  make                make                  have_command make"
   "develop  cmake               cmake                 have_command cmake"
   "develop  libgtest-dev        gtest-devel           have_file /usr/include/gtest/gtest.h /usr/local/include/gtest/gtest.h"
   "develop  libgtest-dev        gtest-devel           have_file /usr/lib*/cmake/GTest/GTestConfig.cmake /usr/lib/*/cmake/GTest/GTestConfig.cmake /usr/local/lib*/cmake/GTest/GTestConfig.cmake"
   "develop  poppler-utils       poppler-utils         have_command pdfinfo"
   "develop  poppler-utils       poppler-utils         have_command pdftotext"
   "develop  gzip                gzip                  have_command gzip"
   "develop  bzip2               bzip2                 have_command bzip2"
   "develop  xz-utils            xz                    have_command xz"
   "develop  zstd                zstd                  have_command zstd"
   "fuzz     clang-14            clang                 have_command clang++-14 clang++"
   "fuzz     libclang-rt-14-dev  compiler-rt           libfuzzer_runtime"
   "window   xvfb                xorg-x11-server-Xvfb  have_command xvfb-run"
   "window   xauth               xorg-x11-xauth        have_command xauth"
   "remote   xrootd-server       xrootd-server         have_command xrootd"
   "view     npm                 npm                   have_command npm"
   "browser  chromium            chromium              have_command chromium chromium-browser"
)
have_command() {
   local c
   for c in "$@"; do command -v "$c" >/dev/null && return 0; done
   return 1
}
have_library() {
   # The loader's cache, read once per check round; then the usual folders.
   [ -n "${ld_cache+set}" ] || ld_cache=$(PATH=$PATH:/sbin:/usr/sbin ldconfig -p 2>/dev/null || true)
   [[ $ld_cache == *$'\t'"$1 ("* ]] && return 0
   local d
   for d in /lib64 /usr/lib64 /lib /usr/lib /lib/*-linux-gnu* /usr/lib/*-linux-gnu* /usr/local/lib; do
      [ -e "$d/$1" ] && return 0
   done
   return 1
}
have_file() {
   local pattern
   for pattern in "$@"; do compgen -G "$pattern" >/dev/null && return 0; done
   return 1
}
python3_venv() {
   python3 -c 'import venv, ensurepip' >/dev/null 2>&1
}
libfuzzer_runtime() {
   # -fsanitize=fuzzer links clang's libclang_rt.fuzzer, which comes in a package of its own.
   local clang dir
   clang=$(command -v clang++-14 || command -v clang++) || return 1
   dir=$("$clang" -print-resource-dir 2>/dev/null) || return 1
   compgen -G "$dir/lib/*/libclang_rt.fuzzer*.a" >/dev/null
}

# Appends VALUE to the array named LIST unless it holds it already.
add_unique() {
   local -n list=$1
   local x
   for x in "${list[@]}"; do [ "$x" != "$2" ] || return 0; done
   list+=("$2")
}
# Checks the rows of the parts asked for. Sets missing (what is missing, for
# the message) and packages (theirs), and for the optional ones optional,
# optional_packages and skipped (the tests that will be left out).
check_requirements() {
   missing=() packages=() optional=() optional_packages=() skipped=()
   unset ld_cache
   local row f what package
   for row in "${requirements[@]}"; do
      read -r -a f <<<"$row"
      case ${f[0]} in
         venv) [ $need_venv = 1 ] || continue ;;
         develop|fuzz|window|remote) [ $develop = 1 ] || continue ;;
         view) [ $develop = 1 ] || [ $view = 1 ] || continue ;;
         browser) [ $develop = 1 ] || [ $browser = 1 ] || continue ;;
      esac
      "${f[@]:3}" && continue
      # What is missing: the command, library or file looked for, else the check's name.
      if [ ${#f[@]} -gt 4 ]; then what=${f[4]##*/}; else what=${f[3]//_/ }; fi
      if [ $debian = 1 ]; then package=${f[1]}; else package=${f[2]}; fi
      case ${f[0]} in
         fuzz|window|remote|view|browser)
            add_unique optional "$what"
            add_unique optional_packages "$package"
            case ${f[0]} in
               fuzz) add_unique skipped "the fuzz tests" ;;
               window) add_unique skipped "the window test" ;;
               remote) add_unique skipped "the root:// cases of the remote tests" ;;
               view) add_unique skipped "bin/xtalk-view's tests" ;;
               browser) add_unique skipped "the browser test" ;;
            esac ;;
         *)
            add_unique missing "$what"
            add_unique packages "$package" ;;
      esac
   done
}
# The command line that installs the packages given.
install_command() {
   local sudo=""
   [ "$EUID" -eq 0 ] || sudo="sudo "
   if [ $debian = 1 ]; then echo "${sudo}apt-get install $*"; else echo "${sudo}dnf install $*"; fi
}
# The words given, as a list: "a, b, c".
listed() {
   local IFS=,
   local text="$*"
   echo "${text//,/, }"
}

# The bin folder of a ROOT given as its bin folder or its installation folder, or the reason there is none.
root_in_folder() {
   local dir=$1 what=$2
   if [ ! -d "$dir" ]; then
      echo "setup: $what: no such folder" >&2
      return 1
   fi
   [ -x "$dir/root.exe" ] || [ ! -x "$dir/bin/root.exe" ] || dir=$dir/bin
   if [ ! -x "$dir/root.exe" ]; then
      echo "setup: $what: no root.exe in $dir (give ROOT's bin folder, the one that holds root.exe)" >&2
      return 1
   fi
   readlink -f "$dir"
}
# The bin folder of the ROOT whose `root` is on PATH: the folder of `root` itself
# (thisroot.sh, or a PyPI wheel's ROOT/bin on PATH); for the `root` command that
# PyPI's ROOT puts in a venv's bin, a Python script, the ROOT of its Python;
# else what root-config says. root-config of ROOT from PyPI names a folder in
# mock_site_packages that is not there, so it comes last.
root_on_path() {
   local root dir line python
   root=$(command -v root)
   dir=$(dirname "$(readlink -f "$root")")
   if [ -x "$dir/root.exe" ]; then readlink -f "$dir"; return 0; fi
   if IFS= read -r line <"$root" && [[ $line == '#!'* ]]; then
      read -r -a line <<<"${line#\#!}"
      python=${line[0]:-}
      [[ ${python##*/} != env ]] || python=$(command -v "${line[1]:-}" || true)
      if [ -n "$python" ] && dir=$("$python" -c 'import importlib.util, os
package = importlib.util.find_spec("ROOT")
print(os.path.join(os.path.dirname(package.origin), "bin"))' 2>/dev/null) && [ -x "$dir/root.exe" ]; then
         readlink -f "$dir"
         return 0
      fi
   fi
   if command -v root-config >/dev/null && dir=$(root-config --bindir 2>/dev/null) && [ -x "$dir/root.exe" ]; then
      readlink -f "$dir"
      return 0
   fi
   echo "setup: the ROOT on PATH ($root) has no root.exe beside it, nor does its Python's ROOT or" >&2
   echo "  root-config --bindir name one; set XTALK_ROOT to ROOT's bin folder, or XTALK_OWN_ROOT=1" >&2
   return 1
}
# The first Python of those given that imports the ROOT of the bin folder $1: its
# package found without starting ROOT where it lies beside its bin folder (ROOT
# from PyPI), else imported and asked (TROOT::GetBinDir). None: nothing printed.
python_for_root() {
   local want=$1 python tried=" "
   shift
   for python in "$@"; do
      [ -n "$python" ] && [ -x "$python" ] && [[ $tried != *" $python "* ]] || continue
      tried+="$python "
      if "$python" - "$want" >/dev/null 2>&1 <<'PYTHON'
import importlib.util, os, sys
package = importlib.util.find_spec("ROOT")
if package is None or not package.origin:
    sys.exit(1)
beside = os.path.join(os.path.dirname(package.origin), "bin")
if not os.path.isdir(beside):
    import ROOT
    beside = str(ROOT.TROOT.GetBinDir())
sys.exit(os.path.realpath(beside) != sys.argv[1])
PYTHON
      then
         echo "$python"
         return 0
      fi
   done
   return 0
}
# ROOT from PyPI: its CMake files name its folders through a folder
# mock_site_packages (root-project/root#22654) that the wheel does not have, and
# each version expects it elsewhere: 6.40 beside site-packages, 6.37 to 6.39 in
# the package ROOT itself. Where the files say (ROOTConfig.cmake from its own
# folder, the targets from _IMPORT_PREFIX, as many folders up as they go), a
# link of that name to the folder that holds the package makes them right.
pypi_cmake_links() {
   local prefix=${1%/bin} site place up link
   local config=$prefix/cmake/ROOTConfig.cmake targets=$prefix/cmake/ROOTConfig-targets.cmake
   [ -f "$config" ] && grep -q mock_site_packages "$config" "$targets" 2>/dev/null || return 0
   site=$(dirname "$prefix")
   local places=()
   grep -qF '${_thisdir}/../mock_site_packages' "$config" && places+=("$prefix")
   if [ -f "$targets" ] && grep -qF '${_IMPORT_PREFIX}/mock_site_packages' "$targets"; then
      place=$prefix/cmake
      up=$(grep -cF 'get_filename_component(_IMPORT_PREFIX "${_IMPORT_PREFIX}" PATH)' "$targets" || true)
      while [ "$up" -gt 0 ]; do place=$(dirname "$place"); up=$((up - 1)); done
      places+=("$place")
   fi
   for place in "${places[@]}"; do
      link=$place/mock_site_packages
      [ "$(readlink -f "$link")" != "$(readlink -f "$site")" ] || continue
      if [ -w "$place" ] && [ ! -e "$link" ]; then
         ln -s "$(realpath --relative-to="$place" "$site")" "$link"
      else
         echo "setup: cannot add $link (a link to $site) that the CMake files of this ROOT need;" >&2
         echo "  CMake's find_package(ROOT) will fail for it (examples/compiled, the compiled_program test)" >&2
      fi
   done
   return 0
}
# Why ROOT in $1 cannot compile and run a macro with ACLiC ($2: the check's log):
# ROOT does not start, the compiler ACLiC calls is missing, or what ROOT said.
aclic_failure() {
   local bindir=$1 log=$2 out compiler
   if ! out=$("$bindir/root.exe" -l -b -n -q -e 'printf("xtalk-make: %s\n", gSystem->GetMakeSharedLib());' 2>&1) ||
      [[ $out != *"xtalk-make: "* ]]; then
      echo "setup: ROOT in $bindir does not start:" >&2
      printf '%s\n' "$out" | tail -n 20 >&2
      return
   fi
   # The first command of ACLiC's build line that is not `cd`: the compiler.
   out=${out#*xtalk-make: }
   out=${out%%$'\n'*}
   compiler=$(printf '%s\n' "$out" | tr ';' '\n' | sed -e 's/^[[:space:]]*//' | grep -v '^cd ' | head -n 1 | cut -d ' ' -f 1)
   if [ -n "$compiler" ] && ! command -v "$compiler" >/dev/null; then
      echo "setup: ROOT in $bindir compiles macros with '$compiler' (gSystem->GetMakeSharedLib()), which is not" >&2
      echo "  on PATH: install it, or put the folder that holds it on PATH" >&2
      return
   fi
   echo "setup: ROOT in $bindir cannot compile and run a macro with ACLiC ($compiler):" >&2
   tail -n 40 "$log" >&2
}

# A run that fails leaves the stamp as it was: the parts it names are still in place.
if ! setup_done; then
   # Which ROOT, and why (the order of the header above).
   own=0 own_version=$root_pip_version own_venv=.venv
   if [ -n "$xtalk_root" ]; then
      how=named
   elif [ -n "$root_version" ]; then
      how=own own=1 own_version=$root_version
      [ "$root_version" = "$root_pip_version" ] || own_venv=.venv-root-$root_version
      why="XTALK_ROOT_VERSION=$root_version"
   elif [ "${XTALK_OWN_ROOT:-0}" = 1 ]; then
      how=own own=1 why="XTALK_OWN_ROOT=1"
   elif command -v root >/dev/null 2>&1; then
      how=path
   else
      how=own own=1 why="no root on PATH"
   fi
   # `python3 -m venv` is needed only when a venv has to be made: for the own
   # ROOT, or for the Python test packages.
   need_venv=0
   if [ -w "$xtalk_top" ] && { { [ $own = 1 ] && [ ! -x "$own_venv/bin/python" ]; } ||
                               { [ $develop = 1 ] && [ ! -x "$venv/bin/python" ]; }; }; then
      need_venv=1
   fi
   check_requirements
   if [ $can_install = 1 ] && [ $((${#packages[@]} + ${#optional_packages[@]})) -gt 0 ]; then
      export DEBIAN_FRONTEND=noninteractive
      echo "setup: installing Debian packages: ${packages[*]}${optional_packages[*]:+ ${optional_packages[*]}}" >&2
      apt-get update -qq || echo "setup: apt-get update failed; installing with the package lists as they are" >&2
      # Apart, so that an optional package this release lacks does not hold back the others.
      for group in "${packages[*]}" "${optional_packages[*]}"; do
         read -r -a group_packages <<<"$group"
         [ ${#group_packages[@]} = 0 ] || apt-get install -y -qq --no-install-recommends "${group_packages[@]}" >/dev/null ||
            echo "setup: apt-get could not install $group" >&2
      done
      hash -r
      check_requirements
   fi
   if [ ${#packages[@]} -gt 0 ]; then
      echo "setup: missing: $(listed "${missing[@]}"); install with" >&2
      echo "  $(install_command "${packages[@]}")" >&2
      if [ $debian = 1 ] && [ $can_install = 0 ]; then
         again="scripts/setup.sh --install"
         [ $develop = 0 ] || again+=" --develop"
         echo "  (or, as root: $again)" >&2
      elif [ $debian = 0 ] && ! command -v dnf >/dev/null; then
         echo "  (as Fedora, RHEL and AlmaLinux name them; your system's names may differ)" >&2
      fi
      exit 1
   fi
   if [ ${#optional_packages[@]} -gt 0 ]; then
      tests=${skipped[*]: -1}
      [ ${#skipped[@]} -lt 2 ] || tests="$(listed "${skipped[@]:0:${#skipped[@]}-1}") and $tests"
      echo "setup: optional, missing: $(listed "${optional[@]}") ($(install_command "${optional_packages[@]}"));" \
           "$tests will be skipped" >&2
   fi

   own_root() {
      # (Re)install when ROOT is missing from the venv or is not the version asked for.
      local venv=$own_venv
      if ! "$venv/bin/python" -c 'import importlib.metadata as m, sys; sys.exit(m.version("ROOT") != sys.argv[1])' \
           "$own_version" 2>/dev/null; then
         if [ -e "$venv/bin/python" ] && ! "$venv/bin/python" -c '' 2>/dev/null; then
            echo "setup: the Python of $xtalk_top/$venv cannot be run by this user:" >&2
            "$venv/bin/python" -c '' 2>&1 | sed 's/^/  /' >&2
            echo "  (a venv made from a Python that only its owner can reach?); put a ROOT on PATH instead" >&2
            exit 1
         fi
         if [ ! -w "$xtalk_top" ]; then
            echo "setup: ROOT==$own_version is not installed in $xtalk_top/$venv, and this checkout is not" >&2
            echo "  writable: run 'make setup' once as its owner, or put a ROOT on PATH" >&2
            exit 1
         fi
         echo "setup: installing ROOT from PyPI (ROOT==$own_version) into $venv" >&2
         [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
         if ! "$venv/bin/pip" install -q --disable-pip-version-check --pre "ROOT==$own_version" >&2; then
            echo "setup: pip could not install ROOT==$own_version into $venv (see above)" >&2
            exit 1
         fi
      fi
      # A venv of a version of its own is nothing for git to track.
      [ "$venv" = .venv ] || [ -e "$venv/.gitignore" ] || [ ! -w "$venv" ] || echo '*' >"$venv/.gitignore"
      # Find the package without importing it: importing ROOT starts the interpreter.
      "$venv/bin/python" -c 'import importlib.util, os; print(os.path.join(os.path.dirname(importlib.util.find_spec("ROOT").origin), "bin"))'
   }

   case $how in
      named)
         bindir=$(root_in_folder "$xtalk_root" "XTALK_ROOT=$XTALK_ROOT")
         origin="XTALK_ROOT names it"
         # Its own Python if it is ROOT from PyPI in a venv, else python3 or python on PATH.
         pythons=("${bindir%/*/*/*/*/*}/bin/python" "$(command -v python3 || true)" "$(command -v python || true)") ;;
      path)
         bindir=$(root_on_path)
         origin="the ROOT on PATH, $(command -v root) (XTALK_ROOT=DIR, XTALK_ROOT_VERSION=V or XTALK_OWN_ROOT=1 choose another)"
         pythons=("$(command -v python3 || true)" "$(command -v python || true)" "${bindir%/*/*/*/*/*}/bin/python") ;;
      own)
         bindir=$(own_root)
         bindir=$(readlink -f "$bindir") # as ROOT itself names it (TROOT::GetBinDir)
         origin="$why: ROOT==$own_version from PyPI in $own_venv"
         pythons=("$xtalk_top/$own_venv/bin/python") ;;
   esac
   if [ ! -x "$bindir/root.exe" ]; then
      echo "setup: no root.exe in $bindir" >&2
      exit 1
   fi
   # The Python that imports this very ROOT (for PyROOT, its test and scripts/env.sh); none: PyROOT is left out.
   python=$(python_for_root "$bindir" "${pythons[@]}")
   pypi_cmake_links "$bindir"

   # Once per ROOT: prove that ACLiC can compile and load a macro that draws.
   # root-checked names the ROOT checked last and its version: another
   # version installed into the same folder is checked again.
   version=$("$bindir/root-config" --version 2>/dev/null || true)
   if [ "$(cat "$xtalk_build/root-checked" 2>/dev/null)" != "$(printf '%s\n%s' "$bindir" "$version")" ]; then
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
         aclic_failure "$bindir" "$check/log"
         exit 1
      fi
      printf '%s\n%s\n' "$bindir" "$version" | write_atomically "$xtalk_build/root-checked"
   fi
   # Recorded only now: a ROOT that failed is never left as the chosen one.
   echo "$python" | write_atomically "$xtalk_build/root-python"
   mkdir -p "$xtalk_build/env/bin"
   for name in python python3; do
      if [ -n "$python" ]; then
         printf '#!/bin/sh\n# The Python that imports the ROOT setup chose (build/root-python).\nexec '\''%s'\'' "$@"\n' \
            "${python//\'/\'\\\'\'}" | write_atomically "$xtalk_build/env/bin/$name"
         chmod +x "$xtalk_build/env/bin/$name"
      else
         rm -f "$xtalk_build/env/bin/$name"
      fi
   done

   [ "$(cat "$xtalk_build/root-bindir" 2>/dev/null)" = "$bindir" ] ||
      echo "$bindir" | write_atomically "$xtalk_build/root-bindir"

   echo "setup: using ROOT $version in $bindir: $origin${python:+; its Python: $python}" >&2

   if [ $develop = 1 ] && { [ -w "$xtalk_top" ] || [ -d "$venv" ]; }; then
      [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
      if ! "$venv/bin/python" -c 'import uproot' 2>/dev/null; then
         if [ -w "$venv" ]; then
            echo "setup: installing ${test_pip_packages[*]} into $venv" >&2
            "$venv/bin/pip" install -q --disable-pip-version-check "${test_pip_packages[@]}" >&2
         fi
      fi
   fi

   # The parts set up now, and the develop part of an earlier run under the same key.
   parts=run
   if [ $develop = 1 ]; then
      if [ ${#optional_packages[@]} = 0 ] || [ $can_install = 1 ]; then parts+=" develop"; else parts+=" develop-partial"; fi
   elif part_done develop; then
      parts+=" develop"
   elif part_done develop-partial; then
      parts+=" develop-partial"
   fi
   printf '%s\n%s\n' "$stamp_key" "$parts" | write_atomically "$xtalk_build/setup-done"
fi

# Whether the Python $1 has each package NAME==VERSION given after it, in that version.
has_pip_versions() {
   "$1" -c '
import importlib.metadata as m, sys
sys.exit(any(m.version(p.split("==")[0]) != p.split("==")[1] for p in sys.argv[1:]))' "${@:2}" 2>/dev/null
}

# dask and distributed go where the campaign and its workers import ROOT, and
# pytest where the Python tests do: into that Python's venv when it is one of
# the project's (.venv, .venv-root-V).
if [ $dask = 1 ] || [ $develop = 1 ]; then
   root_python=$(cat "$xtalk_build/root-python" 2>/dev/null || true)
   root_pip_packages=("${dask_pip_packages[@]}")
   [ $develop = 0 ] || root_pip_packages+=("${pytest_pip_packages[@]}")
   if [ -n "$root_python" ] && ! has_pip_versions "$root_python" "${root_pip_packages[@]}"; then
      case $root_python in
         "$xtalk_top"/.venv/bin/python|"$xtalk_top"/.venv-root-*/bin/python) own_python=1 ;;
         *) own_python=0 ;;
      esac
      if [ $own_python = 1 ] && [ -w "${root_python%/bin/python}" ]; then
         echo "setup: installing ${root_pip_packages[*]} into ${root_python%/bin/python}" >&2
         "${root_python%/bin/python}/bin/pip" install -q --disable-pip-version-check "${root_pip_packages[@]}" >&2 ||
            { echo "setup: pip could not install ${root_pip_packages[*]} (see above)" >&2; [ $dask = 0 ] || exit 1; }
      elif [ $dask = 1 ] && ! has_pip_versions "$root_python" "${dask_pip_packages[@]}"; then
         echo "setup: ${dask_pip_packages[*]} are not installed for $root_python, the Python that imports ROOT:" >&2
         echo "  install them there ($root_python -m pip install ${dask_pip_packages[*]})" >&2
         exit 1
      fi
   elif [ -z "$root_python" ] && [ $dask = 1 ]; then
      echo "setup: no Python imports the ROOT setup chose, so dask has nowhere to go (see above)" >&2
      exit 1
   fi
fi

# JSROOT into the build folder (scripts/jsroot.sh), for bin/xtalk-view.
# Failing (npm missing) only fails --view: for --develop the tests of
# bin/xtalk-view are skipped.
if [ $view = 1 ] || [ $develop = 1 ]; then
   if ! "$xtalk_top/scripts/jsroot.sh"; then
      [ $view = 0 ] || exit 1
      echo "  bin/xtalk-view's tests will be skipped" >&2
   fi
fi

# The browser test: Debian's (or the system's) Chromium, driven by Playwright for
# Python in .venv. Playwright never downloads a browser here: the test names the
# system's. Missing, they fail --browser; --develop only skips the test.
if [ $browser = 1 ] || [ $develop = 1 ]; then
   browser_failed=""
   if ! have_command chromium chromium-browser; then
      if [ $browser = 1 ] && [ $can_install = 1 ]; then
         echo "setup: installing Debian's chromium" >&2
         DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium >/dev/null ||
            echo "setup: apt-get could not install chromium" >&2
         hash -r
      fi
      have_command chromium chromium-browser ||
         browser_failed="no chromium on PATH ($(install_command chromium); elsewhere the distribution's Chromium)"
   fi
   if [ -w "$xtalk_top" ] || [ -d "$venv" ]; then
      [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
      if ! "$venv/bin/python" -c '
import importlib.metadata as m, sys
sys.exit(any(m.version(p.split("==")[0]) != p.split("==")[1] for p in sys.argv[1:]))' "${browser_pip_packages[@]}" 2>/dev/null; then
         if [ -w "$venv" ]; then
            echo "setup: installing ${browser_pip_packages[*]} into $venv" >&2
            "$venv/bin/pip" install -q --disable-pip-version-check "${browser_pip_packages[@]}" >&2 ||
               browser_failed+="${browser_failed:+; }pip could not install ${browser_pip_packages[*]} (see above)"
         else
            browser_failed+="${browser_failed:+; }${browser_pip_packages[*]} not in $venv, which this user cannot write"
         fi
      fi
   fi
   if [ -n "$browser_failed" ]; then
      echo "setup: the browser test cannot run: $browser_failed" >&2
      [ $browser = 0 ] || exit 1
      echo "  it will be skipped" >&2
   fi
fi

if [ $bench = 1 ]; then
   [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
   if ! "$venv/bin/python" -c '
import importlib.metadata as m, sys
sys.exit(any(m.version(p.split("==")[0]) != p.split("==")[1] for p in sys.argv[1:]))' "${bench_pip_packages[@]}" 2>/dev/null; then
      echo "setup: installing ${bench_pip_packages[*]} into $venv" >&2
      "$venv/bin/pip" install -q --disable-pip-version-check "${bench_pip_packages[@]}" >&2
   fi
fi
