// Return and risk measures over a long return series, each beside a plain summation
// loop over the same array, so the ratio of the two shows the passes each one makes.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "stelvo/trader_core/utils/risk.hpp"

namespace {

namespace risk = stelvo::trader_core::utils::risk;
constexpr std::size_t kN = 1'000'000;

// Built once, on the first call, and shared by reference afterwards. The fixed seed gives the same
// series on every run with the same standard library, so timings from separate runs stay
// comparable.
const std::vector<double>& returns() {
  static const std::vector<double> r = [] {
    std::mt19937_64 gen(1);
    std::normal_distribution<double> d(0.0004, 0.012);
    std::vector<double> v(kN);
    for (double& x : v) x = d(gen);
    return v;
  }();
  return r;
}

const std::vector<double>& equity() {
  static const std::vector<double> e = [] {
    std::vector<double> v(kN);
    double value = 1e6;
    // Compounds in place and stores the value after bar i, so the starting 1e6 is not itself an
    // element: a first return of 0.01 would give v[0] = 1,010,000.
    for (std::size_t i = 0; i < kN; ++i) v[i] = value *= 1.0 + returns()[i];
    return v;
  }();
  return e;
}

void BM_PlainSum(benchmark::State& state) {
  // Fetched ahead of the loop, so building the series on first use is not timed.
  const auto& r = returns();
  for (auto _ : state) {
    double s = 0.0;
    for (double x : r) s += x;
    // Without this the unused sum could be dropped, and the loop with it.
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

void BM_Sharpe(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(risk::calculate_sharpe_ratio(returns()));
  state.SetItemsProcessed(state.iterations() * kN);
}

void BM_Sortino(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(risk::calculate_sortino_ratio(returns()));
  state.SetItemsProcessed(state.iterations() * kN);
}

void BM_Volatility(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(risk::calculate_volatility(returns()));
  state.SetItemsProcessed(state.iterations() * kN);
}

// Reads the equity curve, since a drawdown is measured on levels and not on returns.
void BM_MaxDrawdown(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(risk::calculate_max_drawdown(equity()));
  state.SetItemsProcessed(state.iterations() * kN);
}

void BM_Returns(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(risk::calculate_returns(equity()));
  // Counts input values, as the other benchmarks do, so the rates compare directly.
  state.SetItemsProcessed(state.iterations() * kN);
}

}  // namespace

// All share one time unit, so each time divides directly by this baseline's.
BENCHMARK(BM_PlainSum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sharpe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sortino)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Volatility)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaxDrawdown)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Returns)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
