#!/usr/bin/env bash
# Fresh Debian machine to a running main job: installs what is missing, builds
# Release and runs the main program on its built-in defaults (no network needed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

scripts/build.sh Release
exec build/release/examples/market_clock/market_clock "$@"
