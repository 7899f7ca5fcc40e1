#!/usr/bin/env bash
# Builds examples/compiled against the installed ROOT with CMake's
# find_package(ROOT), as a user would, runs it on the noise-free fixture and
# compares its tables with the expected ones byte for byte.
#
#   tests/compiled/build_and_run.sh ROOT_BINDIR SCRATCH_DIR     (from the repository's top folder)
set -euo pipefail
bindir=$1 scratch=$2
rm -rf "$scratch" && mkdir -p "$scratch/out"

prefix=$(cd "$bindir/.." && pwd)
root_dir_arg=()
[ -e "$prefix/cmake/ROOTConfig.cmake" ] && root_dir_arg=(-DROOT_DIR="$prefix/cmake") # ROOT from PyPI
cmake -S examples/compiled -B "$scratch/build" -DCMAKE_PREFIX_PATH="$prefix" "${root_dir_arg[@]}" >"$scratch/configure.log" ||
   { cat "$scratch/configure.log"; exit 1; }
cmake --build "$scratch/build" -j 2 >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }

"$scratch/build/xtalk_analyse" tests/fixtures/two_trains.txt "$scratch/out" >"$scratch/run.log" 2>&1 ||
   { cat "$scratch/run.log"; exit 1; }
status=0
for parity in even odd; do
   cmp "$scratch/out/cross_talk_$parity.txt" "tests/fixtures/two_trains.$parity.txt" || status=1
done
[ -s "$scratch/out/amp_ch03.png" ] || { echo "no amp_ch03.png"; status=1; }
grep -q "pulse  0: channel 3  -10.000 ADC" "$scratch/run.log" || { echo "unexpected output:"; cat "$scratch/run.log"; status=1; }
# A recording without data is an error of the program.
if "$scratch/build/xtalk_analyse" /dev/null "$scratch/out" >/dev/null 2>&1; then
   echo "xtalk_analyse succeeded on an empty recording"; status=1
fi
[ $status -eq 0 ] && echo "compiled program: passed"
exit $status
