#!/usr/bin/env bash
# Fresh Debian machine to a full test run: installs what is missing, builds,
# starts the services the tests need and runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
scripts/install-deps.sh
scripts/build.sh Release

# The candle source's tests read DB_* from a throw-away PostgreSQL server of their own,
# stopped on the way out whatever happens (the run's exit status is kept). When it cannot
# start, those tests skip and say why (STELVO_PG_UNAVAILABLE).
stop_postgres() {
  local status=$?
  "$root/scripts/start-postgres.sh" stop "${STELVO_PG_DIR:-}" || true
  exit "$status"
}
trap stop_postgres EXIT
pg_env="$("$root/scripts/start-postgres.sh" start)"
eval "$pg_env"

cd build/release
ctest --output-on-failure -j "${STELVO_JOBS:-$(nproc)}" --timeout 300
