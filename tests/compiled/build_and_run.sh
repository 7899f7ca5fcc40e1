#!/usr/bin/env bash
# Builds examples/compiled against the given ROOT with CMake's find_package(ROOT),
# as a user would, runs it on the noise-free fixture and compares its tables with
# the expected ones byte for byte; then runs it where the analysis must fail and
# checks that it says so in its exit status.
#
#   tests/compiled/build_and_run.sh ROOT_BINDIR SCRATCH_DIR     (from the repository's top folder)
set -euo pipefail
bindir=$1 scratch=$2
rm -rf "$scratch" && mkdir -p "$scratch/out"

prefix=$(cd "$bindir/.." && pwd)
root_dir_arg=()
[ -e "$prefix/cmake/ROOTConfig.cmake" ] && root_dir_arg=(-DROOT_DIR="$prefix/cmake") # ROOT from PyPI
cmake -S examples/compiled -B "$scratch/build" -DCMAKE_PREFIX_PATH="$prefix" "${root_dir_arg[@]}" >"$scratch/configure.log" 2>&1 ||
   { cat "$scratch/configure.log"; exit 1; }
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
[ $status -eq 0 ] && echo "compiled program: passed"
exit $status
