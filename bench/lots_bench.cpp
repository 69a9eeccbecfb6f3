// FIFO matching of one sell across a long list of open lots (a backtest's symbol
// after many small buys).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "stelvo/trader_core/portfolio/lots.hpp"

namespace {

using namespace stelvo::trader_core::portfolio::lots;

std::vector<Lot> make_lots(std::size_t n) {
  std::vector<Lot> lots;
  lots.reserve(n);
  const auto t = stelvo::common::datetime::DateTime::naive(2024, 3, 4, 10);
  for (std::size_t i = 0; i < n; ++i) {
    // UUID-length ids, as the default factory makes, so copies cost what they do in use.
    apply_buy(lots, {.quantity = 10.0,
                     .price = 100.0 + static_cast<double>(i % 50),
                     .acquired_at = t,
                     .order_id = std::nullopt,
                     .id_factory = [i] { return "lot-" + std::string(27, '0') + std::to_string(i); },
                     .entry_fee_per_share = 0.01});
  }
  return lots;
}

// Sells 95 % of the open quantity: all but the last 5 % of lots are matched, the
// rest are copied into the returned list.
void BM_ApplySellCopy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<Lot> lots = make_lots(n);
  const double qty = open_quantity(lots) * 0.95 + 5.0;
  for (auto _ : state) {
    auto out = apply_sell(lots, {.quantity = qty, .price = 120.0});
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// The backtest form: the caller hands its list over and takes the result back.
// Refilling (and freeing) the handed-over list is left out of the timing.
void BM_ApplySellMove(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<Lot> lots = make_lots(n);
  const double qty = open_quantity(lots) * 0.95 + 5.0;
  std::vector<Lot> owned;
  for (auto _ : state) {
    state.PauseTiming();
    owned = lots;
    state.ResumeTiming();
    auto out = apply_sell(std::move(owned), {.quantity = qty, .price = 120.0});
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_WeightedAvgCost(benchmark::State& state) {
  const std::vector<Lot> lots = make_lots(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(weighted_avg_cost(lots));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_ApplySellCopy)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplySellMove)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeightedAvgCost)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
