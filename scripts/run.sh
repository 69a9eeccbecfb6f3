#!/usr/bin/env bash
# Fresh Debian machine to a running main job: installs what is missing, builds
# Release and runs a backtest of a built-in strategy on the shipped sample of one-minute
# bars (data/sample/psx_sample_1m.csv), printing the strategy against buy-and-hold.
# No network needed. `scripts/run.sh --help` lists the options (strategy, symbols, CSV
# file, dates, cash, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Only the main job and the libraries it links: no tests, no benchmarks.
scripts/build.sh Release backtest_demo
exec build/release/examples/backtest_demo/backtest_demo "$@"
