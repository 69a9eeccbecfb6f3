#!/usr/bin/env bash
# Fresh Debian machine to a full test run: installs what is missing, builds,
# starts the services the tests need and runs every test with ctest.
#
#   scripts/test.sh                   Release build in build/release
#   scripts/test.sh --sanitize        AddressSanitizer and UndefinedBehaviorSanitizer build in
#                                     build/sanitize (no benchmarks); any finding fails its test
#   scripts/test.sh --sanitize=thread ThreadSanitizer build in build/tsan: the tests of the
#                                     modules that run threads (THREADED_MODULES below); a
#                                     data race fails its test
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

# The modules whose code or tests run threads (servers, timers, pollers, streams, the
# engine's loops): each one's test program, `<module>_test`.
THREADED_MODULES=(
  bot_registry brindle_service broker_db calendar_service client_bars common_async
  common_http common_websocket cycle_engine market_socket order_backlog order_tags
  platform_backend_client platform_backtest_engine platform_data_service
  platform_portfolio_service platform_telemetry platform_trading_client quote_poller
  quote_poller_demo response_cache signal_store sim_trading socket_quotes strategy_import
  stream_feed streamer tick_feed toolkit_service trader
)

sanitize=none
for arg in "$@"; do
  case "$arg" in
    --sanitize | --sanitize=address) sanitize=address ;;
    --sanitize=thread) sanitize=thread ;;
    *) echo "test.sh: unknown option '$arg' (known: --sanitize, --sanitize=thread)" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
jobs="${STELVO_JOBS:-$(nproc)}"
ctest_selection=()
if [ "$sanitize" = thread ]; then
  build_dir=build/tsan
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTELVO_SANITIZE=thread \
    -DSTELVO_BUILD_BENCH=OFF >/dev/null
  targets=()
  for module in "${THREADED_MODULES[@]}"; do targets+=("${module}_test"); done
  cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
  # Races inside outside libraries, each explained in the file.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt"
  ctest_selection=(-L "^($(IFS='|'; echo "${THREADED_MODULES[*]}"))\$")
elif [ "$sanitize" = address ]; then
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
ctest --output-on-failure -j "$jobs" --timeout 300 "${ctest_selection[@]}"
