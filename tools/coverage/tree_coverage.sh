#!/usr/bin/env bash
# The tree's own coverage: the host test suite built with gcc's coverage counters (the
# `coverage` preset, build/host-coverage), run, gathered by lcov over firmware/, platform/,
# sim/ and app/, rendered by genhtml into build/coverage/index.html; the totals at the end.
# Usage: tools/coverage/tree_coverage.sh [JOBS]   (make coverage)
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${1:-8}
root=$(pwd -P)
build=build/host-coverage
out=build/coverage
rc=(--rc lcov_branch_coverage=1)

cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$jobs"
lcov -q "${rc[@]}" --zerocounters --directory "$build"
# A failing test still leaves its counts: the report is made, the status kept for the end.
status=0
ctest --preset coverage -j "$jobs" || status=$?

mkdir -p "$out"
lcov -q "${rc[@]}" --capture --directory "$build" --base-directory "$root" \
  -o "$out/all.info" 2>"$out/lcov.log"
lcov -q "${rc[@]}" --extract "$out/all.info" "$root/firmware/*" "$root/platform/*" \
  "$root/sim/*" "$root/app/*" -o "$out/tree.info"
genhtml -q "${rc[@]}" --demangle-cpp --title "board: the tree's host tests" \
  -o "$out" "$out/tree.info"
echo "coverage: $out/index.html"
lcov "${rc[@]}" --summary "$out/tree.info" 2>&1 | grep -E '^ +(lines|functions|branches)'
exit "$status"
