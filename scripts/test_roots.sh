#!/usr/bin/env bash
# The tests of `make test` that run a ROOT (ctest's label root; the ROOT-free
# core's tests and fuzzers are neither built nor run again) with each ROOT
# from PyPI given, and a table of the results:
#
#   scripts/test_roots.sh VERSION...        (make test-roots: 0.1a8 0.1a9 0.1a10 0.1a12)
#
# Each VERSION of the package ROOT gets a copy of this work tree as it is
# (uncommitted changes included) in build/roots/VERSION/checkout/, made afresh
# with a fresh build/ in it, and runs those tests there with
# XTALK_ROOT_VERSION=VERSION: setup installs that ROOT into the copy's
# .venv-root-VERSION (kept from one run to the next, the pinned version into
# .venv, the project's own, linked in), so every build product, the CMake build
# folder and ACLiC's library included, belongs to that ROOT alone. The copies
# run one after the other, each ctest on every core. Exit status 0 when every
# version passed. The log of each run: build/roots/VERSION/log.
set -uo pipefail
xtalk_top=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd -P)
source "$xtalk_top/scripts/paths.sh"
cd "$xtalk_top" || exit 1

[ $# -gt 0 ] || { echo "usage: scripts/test_roots.sh VERSION..." >&2; exit 2; }
roots=$xtalk_build/roots

# The files of this work tree: tracked ones as they are now and new ones that are
# not ignored; without git, everything but the build products and the venvs.
work_tree_files() {
   if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      git ls-files -z --cached --others --exclude-standard
   else
      find . -mindepth 1 \( -path ./build -o -path './.venv*' -o -path ./out \) -prune -o \
           \( -type f -o -type l \) -printf '%P\0'
   fi
}
copy_work_tree() {
   local copy=$1 path
   while IFS= read -r -d '' path; do
      case "$path" in .venv*|build|build/*) continue ;; esac
      [ -e "$path" ] || [ -L "$path" ] || continue # deleted in the work tree
      printf '%s\0' "$path"
   done < <(work_tree_files) | tar --null -T - -cf - | tar -xf - -C "$copy"
}

# Passed, failed and skipped tests of ctest's JUnit file, and the names of those that failed.
junit_counts() {
   python3 - "$1" <<'PYTHON'
import sys
import xml.etree.ElementTree as ET

passed, failed, skipped = 0, [], 0
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    status = case.get("status", "")
    if case.find("failure") is not None or case.find("error") is not None or status == "fail":
        failed.append(case.get("name"))
    elif case.find("skipped") is not None or status in ("notrun", "disabled"):
        skipped += 1
    else:
        passed += 1
print(passed, len(failed), skipped, " ".join(failed))
PYTHON
}

rows=() all_passed=1 started=$SECONDS
for version in "$@"; do
   dir=$roots/$version copy=$roots/$version/checkout
   echo "test-roots: ROOT==$version in ${copy#"$xtalk_top"/} ..." >&2
   mkdir -p "$copy"
   # Afresh, but for the venv of this version.
   find "$copy" -mindepth 1 -maxdepth 1 ! -name ".venv-root-$version" -exec rm -rf {} +
   rm -f "$dir/log" "$dir/junit.xml"
   copy_work_tree "$copy"
   # A repository of its own, with nothing committed: the tests that list the
   # checkout's files as git does (new files that are not ignored) see this copy's.
   if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then git init -q "$copy"; fi
   # The project's own venv: uproot for the report test, and the pinned ROOT.
   [ ! -d .venv ] || ln -s "$xtalk_top/.venv" "$copy/.venv"
   begin=$SECONDS
   # Only the version chosen here: no ROOT of the caller's environment.
   env -u XTALK_ROOT -u XTALK_OWN_ROOT XTALK_ROOT_VERSION="$version" \
      make -C "$copy" test TOOLS_TARGETS="make_recording make_realistic_recording" CTEST_FLAGS="-L root --output-junit $dir/junit.xml" >"$dir/log" 2>&1
   status=$? seconds=$((SECONDS - begin))
   root=$(sed -n 2p "$copy/build/root-checked" 2>/dev/null)
   if [ -s "$dir/junit.xml" ] && read -r passed failed skipped names < <(junit_counts "$dir/junit.xml"); then
      result=passed
      [ $status = 0 ] && [ "$failed" = 0 ] || result=FAILED
   else
      passed=- failed=- skipped=- names="" result="FAILED before ctest (see the log)"
   fi
   [ "$result" = passed ] || all_passed=0
   rows+=("$version|${root:-?}|$result|$passed|$failed|$skipped|${seconds} s|$names")
done

printf '\n%-12s %-9s %-8s %6s %6s %7s %7s\n' "ROOT (PyPI)" "version" "result" passed failed skipped time
for row in "${rows[@]}"; do
   IFS='|' read -r version root result passed failed skipped seconds names <<<"$row"
   printf '%-12s %-9s %-8s %6s %6s %7s %7s\n' "$version" "$root" "$result" "$passed" "$failed" "$skipped" "$seconds"
   [ "$result" = passed ] || echo "    ${names:+failed: $names; }log: ${roots#"$xtalk_top"/}/$version/log"
done
echo "test-roots: $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s"
[ $all_passed = 1 ]
