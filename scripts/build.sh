#!/usr/bin/env bash
# Configures and builds into build/<type> (default Release): everything, or only the targets
# named after the type. Used by run.sh and test.sh.
#
#   scripts/build.sh [Release|RelWithDebInfo|Debug] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-Release}"
shift || true
dir="build/$(echo "$type" | tr '[:upper:]' '[:lower:]')"
jobs="${STELVO_JOBS:-$(nproc)}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" >/dev/null
if [ "$#" -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
