#!/usr/bin/env bash
# Fresh Debian machine to a running main job: installs what is missing, builds
# Release and runs a backtest of a built-in strategy on the shipped sample of one-minute
# bars (data/sample/psx_sample_1m.csv), printing the strategy against buy-and-hold.
# No network needed. `scripts/run.sh --help` lists the options (strategy, symbols, CSV
# file, dates, cash, ...).
#
# Standard output is the main job's alone: what package installation and the build print
# goes to standard error, so `scripts/run.sh --json` prints nothing but the result.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2

# Only the main job and the libraries it links: no tests, no benchmarks.
scripts/build.sh Release backtest_demo >&2
exec build/release/examples/backtest_demo/backtest_demo "$@"
