#!/usr/bin/env bash
# Builds the xtalk library (ana/xtalk.C) and the macros that use it
# (macros/xtalk_report.C, macros/xtalk_statistics.C) with ACLiC, once for each state of their sources and
# each ROOT, into a folder of their own under the build folder, and prints
# that folder. ACLiC's `.L ana/xtalk.C+` with that folder as its build
# directory (rootlogon.C sets it) then only loads the library.
#
#   scripts/library.sh                  the ROOT that setup chose
#   XTALK_ROOT_BINDIR=DIR scripts/library.sh
#
# Any number of processes may ask at once: one builds under a lock, the others
# wait for it. A folder is used only once its build is complete (the file
# `complete` in it), so a build that was killed is simply made again.
set -euo pipefail
xtalk_top=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd -P)
source "$xtalk_top/scripts/paths.sh"
cd "$xtalk_top"

bindir=${XTALK_ROOT_BINDIR:-$(cat "$xtalk_build/root-bindir" 2>/dev/null || true)}
bindir=$(readlink -f "$bindir" 2>/dev/null || printf '%s' "$bindir") # one key for one ROOT, however it is reached
if [ ! -x "$bindir/root.exe" ]; then
   echo "library: no ROOT to build with (run scripts/setup.sh, or set XTALK_ROOT_BINDIR)" >&2
   exit 1
fi

# The one set of optimisation flags of the project (see that file).
if ! opt_flags=$(sed -e '/^[[:space:]]*#/d' scripts/optimisation_flags | tr -s '[:space:]' ' '); then
   echo "library: cannot read scripts/optimisation_flags" >&2
   exit 1
fi

# A source or the flags edited, touched or checked out makes a new folder: ACLiC, which
# compares times, then finds the library in it newer than every source.
shopt -s nullglob
sources=(ana/*.h ana/*/*.h ana/*.C macros/*.h macros/*.C scripts/start_blocked.c scripts/optimisation_flags)
# So is ISA-L's header installed or removed: with it, the library reads gzip through ISA-L.
optional_headers=(/usr/include/isa-l/igzip_lib.h)
key=$( { echo "$bindir"; stat -c "%n %s %.9Y" "${sources[@]}"; ls "${optional_headers[@]}" 2>/dev/null || true; } |
       sha1sum | cut -c1-16)
libs=$xtalk_build/lib
dir=$libs/$key

if [ ! -e "$dir/complete" ]; then
   mkdir -p "$libs"
   exec 8>>"$libs/.lock"
   flock 8
   if [ ! -e "$dir/complete" ]; then
      rm -rf "$dir"
      mkdir -p "$dir"
      echo "library: building ana/xtalk.C and the macros with ACLiC into $dir" >&2
      # The folder and the flags reach ROOT through the environment, never as
      # code; -n: no rootlogon.C, which would ask this script again. "O" builds
      # with the flags of SetFlagsOpt, "k" keeps the products.
      if ! XTALK_LIB_DIR=$dir XTALK_OPT_FLAGS=$opt_flags "$bindir/root.exe" -l -b -n -q -e '
            gSystem->SetBuildDir(gSystem->Getenv("XTALK_LIB_DIR"), kTRUE);
            gSystem->SetFlagsOpt(gSystem->Getenv("XTALK_OPT_FLAGS"));
            gSystem->Exit(gSystem->CompileMacro("ana/xtalk.C", "kO") == 1 &&
                          gSystem->CompileMacro("macros/xtalk_report.C", "kO") == 1 &&
                          gSystem->CompileMacro("macros/xtalk_statistics.C", "kO") == 1 ? 0 : 1);' \
            >"$dir/build.log" 2>&1; then
         echo "library: ACLiC could not build the library with ROOT in $bindir:" >&2
         cat "$dir/build.log" >&2
         exit 1
      fi
      # bin/xtalk-report starts ROOT through it (see there).
      # shellcheck disable=SC2086 # the flags are words
      if ! cc $opt_flags -o "$dir/start_blocked" scripts/start_blocked.c 2>>"$dir/build.log"; then
         echo "library: cannot compile scripts/start_blocked.c:" >&2
         cat "$dir/build.log" >&2
         exit 1
      fi
      : >"$dir/complete"
      # Keep the newest few folders (processes started a moment ago may still
      # load from them), remove the older ones.
      ls -1td "$libs"/*/ 2>/dev/null | tail -n +5 | while read -r old; do rm -rf "$old"; done
   fi
   flock -u 8
fi
echo "$dir"
