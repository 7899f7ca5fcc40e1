#!/usr/bin/env bash
# Builds the xtalk package with the ROOT that setup chose (or XTALK_ROOT_BINDIR)
# and installs it under PREFIX: the core's headers, libxtalk with its
# dictionary, and the CMake package (find_package(xtalk), xtalk::core and
# xtalk::xtalk), with the list of what it installed (scripts/uninstall.sh).
# The build goes to BUILD_DIR (build/install by default).
#
#   scripts/install.sh PREFIX [BUILD_DIR]
set -euo pipefail
xtalk_top=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd -P)
source "$xtalk_top/scripts/paths.sh"
prefix=${1:?usage: scripts/install.sh PREFIX [BUILD_DIR]}
prefix=$(realpath -m -- "$prefix") # absolute, as CMake and the list of what is installed take it
build=${2:-$xtalk_build/install}
bindir=${XTALK_ROOT_BINDIR:-$(cat "$xtalk_build/root-bindir" 2>/dev/null || true)}
if [ ! -x "$bindir/root.exe" ]; then
   echo "install: no ROOT to build with (run scripts/setup.sh, or set XTALK_ROOT_BINDIR)" >&2
   exit 1
fi
root_prefix=$(cd "$bindir/.." && pwd -P)
root_dir=()
[ -e "$root_prefix/cmake/ROOTConfig.cmake" ] && root_dir=(-DROOT_DIR="$root_prefix/cmake") # ROOT from PyPI
mkdir -p "$build"
if ! cmake -S "$xtalk_top" -B "$build" -DXTALK_TESTS=OFF -DXTALK_ROOT_LIBRARY=ON -DCMAKE_INSTALL_PREFIX="$prefix" \
     -DCMAKE_PREFIX_PATH="$root_prefix" "${root_dir[@]}" >"$build/configure.log" 2>&1; then
   cat "$build/configure.log" >&2
   echo "install: configuring failed (above)" >&2
   exit 1
fi
if ! cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1; then
   tail -n 60 "$build/build.log" >&2
   echo "install: the build failed; all of its output is in $build/build.log" >&2
   exit 1
fi
# What the install will write, learnt from an install into a scratch folder
# first: its files, and the folders it will make because they are not there
# yet. Both go into PREFIX/share/xtalk/installed (with that file itself), the
# list that scripts/uninstall.sh removes and nothing else; it is written
# before the install, so that one broken off can be removed too, and keeps
# what an earlier install into PREFIX listed. Under DESTDIR (a staged
# install, for a package) the list is staged with the files, and names them
# as they will be on the system.
dest=${DESTDIR:-}
trial=$(mktemp -d "$build/trial.XXXXXX")
trap 'rm -rf "$trial"' EXIT
DESTDIR=$trial cmake --install "$build" >"$build/install.log" 2>&1 || { cat "$build/install.log" >&2; exit 1; }
list=$prefix/share/xtalk/installed
files=()
while IFS= read -r file; do
   files+=("${file#"$trial"}")
done < <(find "$trial" -type f -o -type l)
files+=("$list")
made=()
for file in "${files[@]}"; do
   dir=$(dirname "$file")
   while [ "$dir" != "$prefix" ] && [ "$dir" != / ] && [ ! -e "$dest$dir" ]; do
      made+=("$dir")
      dir=$(dirname "$dir")
   done
done
mkdir -p "$dest$(dirname "$list")"
{
   [ ! -f "$dest$list" ] || grep -E '^(file|folder) ' "$dest$list" || true
   printf 'file %s\n' "${files[@]}"
   [ ${#made[@]} -eq 0 ] || printf 'folder %s\n' "${made[@]}"
} | sort -u >"$dest$list.new"
mv -f "$dest$list.new" "$dest$list"
cmake --install "$build" >"$build/install.log" 2>&1 || { cat "$build/install.log" >&2; exit 1; }
echo "install: xtalk $("$xtalk_top/scripts/version.sh") in $prefix (find_package(xtalk) with CMAKE_PREFIX_PATH=$prefix;" \
     "gSystem->Load(\"libxtalk\") with $prefix/lib on LD_LIBRARY_PATH)"
