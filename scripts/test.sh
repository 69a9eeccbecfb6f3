#!/usr/bin/env bash
# Fresh Debian machine to a full test run: installs what is missing, builds,
# starts the services the tests need and runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh Release
cd build/release
ctest --output-on-failure -j "${STELVO_JOBS:-$(nproc)}" --timeout 300
