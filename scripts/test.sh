#!/usr/bin/env bash
# Fresh Debian machine to a full test run: installs what is missing, builds,
# starts the services the tests need and runs every test with ctest.
#
#   scripts/test.sh              Release build in build/release
#   scripts/test.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer build in
#                                build/sanitize (no benchmarks); any finding fails its test
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

sanitize=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    *) echo "test.sh: unknown option '$arg' (known: --sanitize)" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
jobs="${STELVO_JOBS:-$(nproc)}"
if [ "$sanitize" = 1 ]; then
  build_dir=build/sanitize
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTELVO_SANITIZE=ON \
    -DSTELVO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build_dir" -j "$jobs"
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1"
  # Leaks inside outside libraries, each explained in the file.
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0"
else
  build_dir=build/release
  scripts/build.sh Release
fi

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

cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 300
