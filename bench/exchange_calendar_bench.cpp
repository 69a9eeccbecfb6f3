// Exchange-calendar status checks per second: the market-status fallback and the
// engine ask them on every cycle and queue decision.
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/utils/exchange_calendar.hpp"

namespace {

using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::Zone;
using stelvo::utils::exchange_calendar::PSXExchangeCalendar;

// Instants spread over two weeks at an odd step (so every phase of the day shows
// up), in the three forms callers pass: naive, exchange-zoned and UTC.
std::vector<std::optional<DateTime>> varied_instants() {
  const Zone pkt = Zone::named("Asia/Karachi");
  const DateTime start = DateTime::aware(pkt, 2024, 3, 4);
  std::vector<std::optional<DateTime>> out;
  for (int i = 0; i < 1024; ++i) {
    const DateTime t = start + std::chrono::seconds(i * 1181);
    switch (i % 3) {
      case 0: out.emplace_back(t.replace_zone(std::nullopt)); break;
      case 1: out.emplace_back(t); break;
      default: out.emplace_back(t.astimezone(Zone::utc())); break;
    }
  }
  return out;
}

template <typename F>
void run_over_instants(benchmark::State& state, F&& check) {
  const auto instants = varied_instants();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(check(instants[i]));
    i = (i + 1) & (instants.size() - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_GetTradingStatus(benchmark::State& state) {
  run_over_instants(state, [](const auto& t) { return PSXExchangeCalendar::get_trading_status(t); });
}
BENCHMARK(BM_GetTradingStatus);

void BM_IsMarketOpen(benchmark::State& state) {
  run_over_instants(state, [](const auto& t) { return PSXExchangeCalendar::is_market_open(t); });
}
BENCHMARK(BM_IsMarketOpen);

void BM_GetNextMarketOpen(benchmark::State& state) {
  run_over_instants(state,
                    [](const auto& t) { return PSXExchangeCalendar::get_next_market_open(t); });
}
BENCHMARK(BM_GetNextMarketOpen);

// The no-argument form reads the system clock on every call.
void BM_IsMarketOpenNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PSXExchangeCalendar::is_market_open());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IsMarketOpenNow);

}  // namespace

BENCHMARK_MAIN();
