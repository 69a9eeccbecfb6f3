// Speed of the indicator computations on 1,000,000 bars, in the form that the indicator
// functions and strategies run them: one pass over the input columns into outputs the
// caller holds. The input is the reference yardstick's: p[0] = 100,
// p[i] = p[i-1] * (1 + sin(i * 0.37) * 0.005), serving as open, high, low, close and
// volume. Parameters as in the yardstick: window 14, Bollinger 20 / 2, MACD 12 / 26 / 9,
// stochastic 14 with a %D of 3. scripts/bench-indicators.sh runs this beside the
// yardstick and prints the ratio per indicator; items_per_second is bars per second.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "stelvo/common/bar_stats.hpp"
#include "stelvo/common/series.hpp"

namespace {

namespace bs = stelvo::common::bar_stats;
namespace series = stelvo::common::series;

constexpr std::size_t kBars = 1'000'000;

const std::vector<double>& prices() {
  static const std::vector<double> x = [] {
    std::vector<double> v(kBars);
    double p = 100;
    for (std::size_t i = 0; i < kBars; ++i) {
      if (i > 0) p *= 1 + std::sin(static_cast<double>(i) * 0.37) * 0.005;
      v[i] = p;
    }
    return v;
  }();
  return x;
}

struct Outputs {
  std::vector<double> a = std::vector<double>(kBars);
  std::vector<double> b = std::vector<double>(kBars);
  std::vector<double> c = std::vector<double>(kBars);
};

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

}  // namespace

BENCHMARK_MAIN();
