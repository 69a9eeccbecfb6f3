// Speed of the indicator computations on 1,000,000 bars, in the form that the indicator
// functions and strategies run them: one pass over the input columns into outputs the
// caller holds. The input is the reference yardstick's: p[0] = 100,
// p[i] = p[i-1] * (1 + sin(i * 0.37) * 0.005), serving as open, high, low, close and
// volume. Parameters as in the yardstick: window 14, Bollinger 20 / 2, MACD 12 / 26 / 9,
// stochastic 14 with a %D of 3; items_per_second is bars per second. The comparison with
// the reference C library, side by side in one process, is indicators_vs_reference.cpp
// (scripts/bench-indicators.sh).
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "stelvo/common/bar_stats.hpp"
#include "stelvo/common/series.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/platform/frames.hpp"
#include "stelvo/trader_core/strategies/intraday.hpp"
#include "stelvo/trader_core/strategies/samplebots.hpp"
#include "yardstick_prices.hpp"

namespace {

namespace bs = stelvo::common::bar_stats;
namespace series = stelvo::common::series;

using stelvo::bench::kBars;
using stelvo::bench::Outputs;
using stelvo::bench::prices;

template <class Run>
void run_bench(benchmark::State& state, Run run) {
  const auto& x = prices();
  Outputs out;
  for (auto _ : state) {
    run(x, out);
    benchmark::DoNotOptimize(out.a.data());
    benchmark::DoNotOptimize(out.b.data());
    benchmark::DoNotOptimize(out.c.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBars);
}

void BM_sma(benchmark::State& s) {
  run_bench(s, [](const auto& x, Outputs& o) { series::rolling_mean(x, 14, o.a); });
}
void BM_ema(benchmark::State& s) {
  run_bench(s, [](const auto& x, Outputs& o) { series::ewm_mean(x, 2.0 / 15.0, o.a); });
}
void BM_rsi(benchmark::State& s) {
  run_bench(s, [](const auto& x, Outputs& o) { bs::simple_rsi(x, 14, o.a); });
}
void BM_bbands(benchmark::State& s) {
  run_bench(s, [](const auto& x, Outputs& o) { bs::bollinger_bands(x, 20, 2.0, 1, o.a, o.b, o.c); });
}
void BM_stddev(benchmark::State& s) {
  run_bench(s, [](const auto& x, Outputs& o) { series::rolling_std(x, 14, 1, o.a); });
}
void BM_macd(benchmark::State& s) {
  run_bench(s, [](const auto& x, Outputs& o) { bs::macd(x, 12, 26, 9, o.a, o.b, o.c); });
}
void BM_cci(benchmark::State& s) {
  run_bench(s, [](const auto& x, Outputs& o) { bs::commodity_channel_index(x, x, x, 14, o.a); });
}
void BM_atr(benchmark::State& s) {
  run_bench(s, [](const auto& x, Outputs& o) { bs::average_true_range(x, x, x, 14, o.a); });
}
void BM_willr(benchmark::State& s) {
  run_bench(s, [](const auto& x, Outputs& o) { bs::williams_r(x, x, x, 14, o.a); });
}
void BM_stoch(benchmark::State& s) {
  run_bench(s, [](const auto& x, Outputs& o) {
    bs::stochastic_k(x, x, x, 14, o.a);
    series::rolling_mean(o.a, 3, o.b);
  });
}
void BM_obv(benchmark::State& s) {
  run_bench(s, [](const auto& x, Outputs& o) { bs::on_balance_volume(x, x, o.a); });
}

BENCHMARK(BM_sma);
BENCHMARK(BM_ema);
BENCHMARK(BM_rsi);
BENCHMARK(BM_bbands);
BENCHMARK(BM_stddev);
BENCHMARK(BM_macd);
BENCHMARK(BM_cci);
BENCHMARK(BM_atr);
BENCHMARK(BM_willr);
BENCHMARK(BM_stoch);
BENCHMARK(BM_obv);

// ---- Strategies: the full-range pass over 1,000,000 one-minute bars (items_per_second is
// bars per second) and the per-bar answer on the last 1,000 of them (one answer per
// iteration). The bars are the yardstick's prices on the exchange's clock, 09:30 to 15:30
// every minute, in the exchange zone, as the engine hands them.
namespace strategy_bench {

namespace in = stelvo::trader_core::strategies::intraday;
using stelvo::platform::frames::BarFrame;

const BarFrame& minute_bars() {
  static const BarFrame bars = [] {
    const auto& p = prices();
    BarFrame f;
    f.zone = stelvo::common::datetime::Zone::named("Asia/Karachi");
    f.reserve(kBars);
    const auto first =
        stelvo::common::datetime::DateTime::aware(f.zone, 2020, 1, 6, 9, 30).instant();
    constexpr int kPerDay = 361;
    for (std::size_t i = 0; i < kBars; ++i) {
      const auto day = static_cast<int>(i / kPerDay);
      const auto minute = static_cast<int>(i % kPerDay);
      const double c = p[i];
      f.push_back({.timestamp = first + std::chrono::hours(24 * day) + std::chrono::minutes(minute),
                   .open = i > 0 ? p[i - 1] : c,
                   .high = c * 1.001,
                   .low = c * 0.999,
                   .close = c,
                   .volume = 1000.0 + static_cast<double>(i % 97)});
    }
    return f;
  }();
  return bars;
}

template <class S>
void full_range(benchmark::State& state) {
  S strategy;
  const BarFrame& bars = minute_bars();
  for (auto _ : state) {
    auto out = strategy.generate_signals(bars);
    benchmark::DoNotOptimize(out.signal().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBars);
}

template <class S>
void per_bar(benchmark::State& state) {
  S strategy;
  const BarFrame window = minute_bars().tail(1000);
  for (auto _ : state) {
    auto answer = strategy.generate_signal("ABC", window);
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(full_range<in::OpeningRangeBreakoutStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(full_range<in::GapStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(full_range<in::VWAPIntradayStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(full_range<in::TimeOfDayMomentumStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(per_bar<in::OpeningRangeBreakoutStrategy>)->Unit(benchmark::kMicrosecond);
BENCHMARK(per_bar<in::GapStrategy>)->Unit(benchmark::kMicrosecond);
BENCHMARK(per_bar<in::VWAPIntradayStrategy>)->Unit(benchmark::kMicrosecond);
BENCHMARK(per_bar<in::TimeOfDayMomentumStrategy>)->Unit(benchmark::kMicrosecond);

namespace sb = stelvo::trader_core::strategies::samplebots;
BENCHMARK(full_range<sb::SampleBotsMomentumStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(full_range<sb::BuyingOnUpStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(full_range<sb::BuyingOnDownStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(full_range<sb::MLLayerMomentumStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(per_bar<sb::SampleBotsMomentumStrategy>)->Unit(benchmark::kMicrosecond);
BENCHMARK(per_bar<sb::BuyingOnUpStrategy>)->Unit(benchmark::kMicrosecond);
BENCHMARK(per_bar<sb::BuyingOnDownStrategy>)->Unit(benchmark::kMicrosecond);
BENCHMARK(per_bar<sb::MLLayerMomentumStrategy>)->Unit(benchmark::kMicrosecond);

}  // namespace strategy_bench

}  // namespace

BENCHMARK_MAIN();
