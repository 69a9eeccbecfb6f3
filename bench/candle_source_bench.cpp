// The candle source against the test server (scripts/start-postgres.sh, whose fixture
// holds the symbol BENCH: every trading minute of November 2025 and ten years of stored
// days). Run with the server's DB_* variables exported:
//   eval "$(scripts/start-postgres.sh start)" && build/release/bench/candle_source_bench
// Items are bars delivered (or, for the calendar bins, daily bars read and binned), per
// second of wall time, since most of the work is the server's.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "stelvo/trader_core/data/sources.hpp"
#include "stelvo/trader_core/data/sources_internal.hpp"

namespace {

namespace src = stelvo::trader_core::data::sources;

bool have_server(benchmark::State& state) {
  if (std::getenv("DB_HOST") && std::getenv("DB_PORT") && !std::getenv("STELVO_PG_UNAVAILABLE"))
    return true;
  state.SkipWithError("no test server: export the DB_* variables of scripts/start-postgres.sh");
  return false;
}

// Database round trip, transfer and conversion of one symbol's month of 1-minute candles.
void BM_OneMinuteCandlesOfAMonth(benchmark::State& state) {
  if (!have_server(state)) return;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto frame = src::get_historical_data_single("BENCH", "2025-11-01", "2025-11-30", "1m");
    rows = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_OneMinuteCandlesOfAMonth)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same month bucketed to 15 minutes inside the database.
void BM_FifteenMinuteBucketsOfAMonth(benchmark::State& state) {
  if (!have_server(state)) return;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto frame = src::get_historical_data_single("BENCH", "2025-11-01", "2025-11-30", "15m");
    rows = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_FifteenMinuteBucketsOfAMonth)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten years of stored daily bars.
void BM_StoredDailyBarsOfTenYears(benchmark::State& state) {
  if (!have_server(state)) return;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto frame = src::get_historical_data_single("BENCH", "2015-10-19", "2025-10-17", "1d");
    rows = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_StoredDailyBarsOfTenYears)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten years of daily bars read and binned into weeks, months or years; items are the
// daily bars resampled.
void BM_ResampledDailyBarsOfTenYears(benchmark::State& state, const char* interval) {
  if (!have_server(state)) return;
  const auto daily = src::get_historical_data_single("BENCH", "2015-10-19", "2025-10-17", "1d");
  std::size_t bins = 0;
  for (auto _ : state) {
    auto frame = src::get_historical_data_single("BENCH", "2015-10-19", "2025-10-17", interval);
    bins = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["bins"] = static_cast<double>(bins);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * daily.size()));
}
BENCHMARK_CAPTURE(BM_ResampledDailyBarsOfTenYears, weekly, "1w")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ResampledDailyBarsOfTenYears, monthly, "1M")->Unit(benchmark::kMillisecond)->UseRealTime();

// The binning alone, in memory, on ten years of daily bars as the daily path gives them.
void BM_CalendarBinningInMemory(benchmark::State& state) {
  src::SymbolCandleFrame daily;
  const date::sys_days first{date::year{2015} / 10 / 19};
  for (int i = 0; i < 3650; ++i) {
    const date::sys_days d = first + date::days{i};
    daily.symbol.emplace_back("BENCH");
    daily.bars.push_back({.datetime = stelvo::common::datetime::date_isoformat(date::year_month_day{d}),
                          .open = 100.0 + i % 7,
                          .high = 101.0 + i % 7,
                          .low = 99.0 + i % 7,
                          .close = 100.5 + i % 7,
                          .volume = 1000 + i});
  }
  for (auto _ : state) {
    auto weekly = src::_resample_calendar(daily, "1w");
    benchmark::DoNotOptimize(weekly);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * daily.size()));
}
BENCHMARK(BM_CalendarBinningInMemory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
