#!/usr/bin/env bash
# The installed package, used as a user would: scripts/install.sh into a
# prefix, then examples/compiled (a project of its own) configured with
# find_package(xtalk) at that prefix, run on the noise-free fixture, its
# tables compared with the expected ones byte for byte, its statistics
# printed; then run where the analysis must fail, its exit status checked.
# ROOT loads the installed libxtalk with gSystem->Load and knows its names;
# a ROOT-free program builds with xtalk::core alone; uninstalled, nothing of it
# is left.
#
#   tests/compiled/build_and_run.sh ROOT_BINDIR SCRATCH_DIR     (from the repository's top folder)
set -euo pipefail
bindir=$1 scratch=$2
rm -rf "$scratch" && mkdir -p "$scratch/out"

prefix=$scratch/prefix
mkdir -p "$prefix/include" # there before: the install only puts its files into it
XTALK_ROOT_BINDIR=$bindir scripts/install.sh "$prefix" "$scratch/package" >"$scratch/install.log" 2>&1 ||
   { cat "$scratch/install.log"; exit 1; }
root_prefix=$(cd "$bindir/.." && pwd)
root_dir_arg=()
[ -e "$root_prefix/cmake/ROOTConfig.cmake" ] && root_dir_arg=(-DROOT_DIR="$root_prefix/cmake") # ROOT from PyPI
cmake -S examples/compiled -B "$scratch/build" -DCMAKE_PREFIX_PATH="$prefix;$root_prefix" "${root_dir_arg[@]}" \
   >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; exit 1; }
cmake --build "$scratch/build" -j 2 >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }
program=$scratch/build/xtalk_analyse

"$program" tests/fixtures/two_trains.txt "$scratch/out" >"$scratch/run.log" 2>&1 ||
   { echo "xtalk_analyse failed on the fixture, exit $?:"; cat "$scratch/run.log"; exit 1; }
status=0
for parity in even odd; do
   cmp "$scratch/out/cross_talk_$parity.txt" "tests/fixtures/two_trains.$parity.txt" || status=1
done
[ -s "$scratch/out/amp_ch03.png" ] || { echo "no amp_ch03.png"; status=1; }
grep -q "pulse  0: channel 3  -10.000 ADC" "$scratch/run.log" || { echo "unexpected output:"; cat "$scratch/run.log"; status=1; }
grep -q "cross-talk of the odd channels: .* over 2 trains" "$scratch/run.log" ||
   { echo "no statistics in the output:"; cat "$scratch/run.log"; status=1; }
if grep -q "Error" "$scratch/run.log"; then echo "an Error on the fixture:"; cat "$scratch/run.log"; status=1; fi

# Where it must fail: recording, output folder, exit status, what its messages must hold.
cases=(
   "/dev/null|$scratch/out|1|no data"
   "tests/fixtures/two_trains.txt|$scratch/no/such/folder|3|3 errors reported"
   "tests/fixtures/two_trains.txt|$scratch/out/cross_talk_even.txt|3|errors reported"
   "no/such/recording.txt|$scratch/out|1|Error in <analyse_tree>"
)
for row in "${cases[@]}"; do
   IFS='|' read -r recording outdir want message <<<"$row"
   got=0
   "$program" "$recording" "$outdir" >"$scratch/case.log" 2>&1 || got=$?
   if [ "$got" != "$want" ] || ! grep -qF "$message" "$scratch/case.log"; then
      echo "xtalk_analyse $recording ${outdir#"$scratch"/}: exit $got (want $want), output (want '$message'):"
      sed 's/^/  /' "$scratch/case.log"
      status=1
   fi
done

# The installed library in ROOT: loaded by name, its tables and functions known.
LD_LIBRARY_PATH=$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$bindir/root.exe" -l -b -n -q \
   -e 'gSystem->Load("libxtalk")' -e 'analyse_tree("tests/fixtures/two_trains.txt")' \
   -e "print_cross_talk(\"$scratch/root_odd.txt\", 1)" -e 'printf("peaks %g of %d x %d\n", peaks[0][3], npeaks, nchan);' -e 'gSystem->Exit(0)' \
   >"$scratch/root.log" 2>&1 || { echo "ROOT with libxtalk failed:"; cat "$scratch/root.log"; status=1; }
cmp -s "$scratch/root_odd.txt" tests/fixtures/two_trains.odd.txt && grep -q "peaks -10 of 15 x 32" "$scratch/root.log" ||
   { echo "gSystem->Load(\"libxtalk\") does not give the seven names:"; cat "$scratch/root.log"; status=1; }

# xtalk::core alone: the ROOT-free headers, no ROOT asked for.
mkdir -p "$scratch/core"
cat >"$scratch/core/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(core_only CXX)
find_package(xtalk REQUIRED COMPONENTS core)
add_executable(core_only main.cpp)
target_link_libraries(core_only PRIVATE xtalk::core)
CMAKE
cat >"$scratch/core/main.cpp" <<'CPP'
#include "pulse_train.h"
#include <cstdio>
int main() { std::printf("%d samples a train\n", xtalk_core::train_used_samples); }
CPP
{ cmake -S "$scratch/core" -B "$scratch/core/build" -DCMAKE_PREFIX_PATH="$prefix" &&
  cmake --build "$scratch/core/build" && "$scratch/core/build/core_only"; } >"$scratch/core.log" 2>&1 &&
   grep -q "218 samples a train" "$scratch/core.log" || { echo "xtalk::core alone:"; cat "$scratch/core.log"; status=1; }
# Installed again over itself, then uninstalled, the prefix holds nothing of
# the install's; a folder that was there before stays, and so does a file of
# the user's, with its folder.
XTALK_ROOT_BINDIR=$bindir scripts/install.sh "$prefix" "$scratch/package" >"$scratch/reinstall.log" 2>&1 ||
   { cat "$scratch/reinstall.log"; status=1; }
echo "mine" >"$prefix/lib/user_file.txt"
scripts/uninstall.sh "$prefix" >"$scratch/uninstall.log" 2>&1 || { cat "$scratch/uninstall.log"; status=1; }
left=$(cd "$prefix" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./include ./lib ./lib/user_file.txt " ] || { echo "uninstalled, the prefix still holds: $left"; status=1; }
rm "$prefix/lib/user_file.txt"
scripts/uninstall.sh "$prefix" >"$scratch/uninstall_again.log" 2>&1 &&
   { echo "a second uninstall does not say that nothing is installed"; status=1; }
# Staged under DESTDIR (for a package): the files and their list there, naming
# the final paths; nothing outside it; uninstalled there, nothing of it left.
stage=$scratch/stage
final=$scratch/final_prefix
DESTDIR=$stage XTALK_ROOT_BINDIR=$bindir scripts/install.sh "$final" "$scratch/package" >"$scratch/staged.log" 2>&1 ||
   { cat "$scratch/staged.log"; status=1; }
[ ! -e "$final" ] && [ -f "$stage$final/lib/libxtalk.so" ] && grep -qx "file $final/lib/libxtalk.so" \
   "$stage$final/share/xtalk/installed" || { echo "a staged install is not all under DESTDIR"; status=1; }
DESTDIR=$stage scripts/uninstall.sh "$final" >"$scratch/staged_uninstall.log" 2>&1 ||
   { cat "$scratch/staged_uninstall.log"; status=1; }
left=$(cd "$stage$final" && find . -mindepth 1 | tr '\n' ' ')
[ -z "$left" ] || { echo "uninstalled under DESTDIR, the staged prefix still holds: $left"; status=1; }
[ $status -eq 0 ] && echo "compiled program: passed"
exit $status
