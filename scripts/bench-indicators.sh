#!/usr/bin/env bash
# Measures the indicator kernels against the reference C indicator library in one program
# (bench/indicators_vs_reference.cpp, Release build): per indicator, one call of each side
# after the other (the first side swapped every time), 31 calls each on the same
# 1,000,000-bar input, the median time per call on each side, and the ratio reference /
# ours (above 1: ours is faster), with the largest difference between the two sides' values.
# Prints the machine's load average before and after, since the figures depend on it.
#
# The reference's sources come from the yardstick script (REFERENCE_INDICATORS, default
# ../shared/perf/reference-indicators.sh beside the repository), which fetches them into its
# work folder (REFERENCE_WORK, default ~/.cache/indicator-reference) and prints its own
# stand-alone figures (best of 7, a separate process), shown here for comparison only.
# Usage: scripts/bench-indicators.sh [benchmark options]   (STELVO_JOBS: build jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
reference=${REFERENCE_INDICATORS:-../shared/perf/reference-indicators.sh}
work=${REFERENCE_WORK:-${XDG_CACHE_HOME:-$HOME/.cache}/indicator-reference}
build=build/release

echo "== the yardstick on its own (best of 7, separate process; not the comparison)"
"$reference" "$work"
sources="$work/node_modules/tulind/external"
[ -f "$sources/tiamalgamation.c" ] || { echo "no reference sources in $sources" >&2; exit 1; }

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DSTELVO_INDICATOR_REFERENCE="$(cd "$sources" && pwd)" >/dev/null
cmake --build "$build" --target indicators_vs_reference -j "${STELVO_JOBS:-4}" >/dev/null

echo "== side by side in one process (median per call)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/indicators_vs_reference" "$@" 2>/dev/null | sed -n '/^row /,$p'
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
