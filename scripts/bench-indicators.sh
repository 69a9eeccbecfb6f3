#!/usr/bin/env bash
# Runs the indicator benchmark (bench/indicators_bench.cpp, Release build) and the reference
# C indicator library's yardstick on the same 1,000,000-bar input, and prints per indicator
# both speeds in M bars/s (best of 7 runs each) and their ratio, project / reference.
# Usage: scripts/bench-indicators.sh   (REFERENCE_INDICATORS: the yardstick script, default
# ../shared/perf/reference-indicators.sh beside the repository; STELVO_JOBS: build jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
reference=${REFERENCE_INDICATORS:-../shared/perf/reference-indicators.sh}
build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target indicators_bench -j "${STELVO_JOBS:-4}" >/dev/null

ours=$(mktemp)
theirs=$(mktemp)
trap 'rm -f "$ours" "$theirs"' EXIT
"$reference" >"$theirs"
# "BM_sma  2547845 ns ... items_per_second=392.522M/s" -> "sma 392.522", best run kept.
"$build/bench/indicators_bench" --benchmark_repetitions=7 2>/dev/null |
  awk '/^BM_/ && split($1, parts, "_") == 2 {
         name = substr($1, 4)
         for (i = 2; i <= NF; i++) if ($i ~ /^items_per_second=/) {
           v = substr($i, 18); unit = substr(v, length(v) - 2, 1); v = v + 0
           if (unit == "G") v *= 1000; else if (unit == "k") v /= 1000; else if (unit != "M") v /= 1e6
           if (v > best[name]) best[name] = v
         }
       }
       END { for (n in best) printf "%s %.1f\n", n, best[n] }' >"$ours"

printf "%-8s %14s %14s %7s\n" indicator "stelvo M/s" "reference M/s" ratio
awk 'NR == FNR { ours[$1] = $2; next }
     { r = ($1 in ours) ? ours[$1] / $2 : 0
       printf "%-8s %14.1f %14.1f %7.2f\n", $1, ours[$1], $2, r }' "$ours" "$theirs"
