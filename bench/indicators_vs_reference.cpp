// The indicator kernels against the reference C indicator library (the yardstick of
// scripts/bench-indicators.sh), both in this one process on the same 1,000,000-bar input:
// p[0] = 100, p[i] = p[i-1] * (1 + sin(i * 0.37) * 0.005), serving as open, high, low,
// close and volume. Each benchmark alternates one call of ours and one of the reference,
// swapping which goes first every iteration, and takes the median time per call on each
// side; "ratio" is the reference's median over ours (above 1: ours is faster). Each row
// does the same work on both sides, and "max_diff" is the largest difference between the
// two sides' values on the rows where both have one (relative to the value's size for
// the price-sized indicators), so that a row that computed something else shows.
//
// Rows and their parameters (the yardstick's):
//   sma 14, ema 14 (smoothing 2/15), stddev 14 and bbands 20 / 2 with the population
//   divisor (window) on both sides; rsi 14 and atr 14 with Wilder's smoothing (the
//   weighted-momentum `ta` library's rsi and atr); macd 12 / 26 / 9 (the reference uses
//   smoothings 0.15 and 0.075 for 12 / 26 instead of 2/13 and 2/27, so its values differ
//   slightly); cci 14; willr 14; stoch 14 with a %D of 3 and no slowing of %K (the
//   reference's option 1; the yardstick script's 14 / 3 / 3 slows %K by a 3-row mean first,
//   which this system's stochastic does not do); obv.
//
// Built only when CMake is given STELVO_INDICATOR_REFERENCE (the folder of the
// reference's tiamalgamation.c and indicators.h); scripts/bench-indicators.sh does that.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "stelvo/common/bar_stats.hpp"
#include "stelvo/common/series.hpp"
#include "stelvo/ta.hpp"
#include "yardstick_prices.hpp"

extern "C" {
#include "indicators.h"
}

namespace {

namespace bs = stelvo::common::bar_stats;
namespace series = stelvo::common::series;

using stelvo::bench::kBars;
using stelvo::bench::prices;
using Columns = stelvo::bench::Outputs;

constexpr int kCalls = 31;  // calls per side and row

// What one row runs on our side: x in, up to three outputs; `compare` names which of our
// outputs line up with the reference's outputs 0, 1 and 2.
using Ours = std::function<void(const std::vector<double>&, Columns&)>;

struct Row {
  const char* name;
  std::vector<double> options;
  Ours ours;
  std::vector<int> compare;  // our output (0: a, 1: b, 2: c) for each reference output
  bool relative;             // price-sized values: differences relative to the value
};

struct Result {
  double ours_mbars;
  double reference_mbars;
  double ratio;
  double max_diff;
};

std::map<std::string, Result>& results() {
  static std::map<std::string, Result> r;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class Run>
double seconds(Run&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void compare_row(benchmark::State& state, const Row& row) {
  const auto& x = prices();
  const ti_indicator_info* info = ti_find_indicator(row.name);
  if (info == nullptr) {
    state.SkipWithError("the reference has no such indicator");
    return;
  }
  Columns ours, theirs;
  const double* inputs[5] = {x.data(), x.data(), x.data(), x.data(), x.data()};
  double* outputs[3] = {theirs.a.data(), theirs.b.data(), theirs.c.data()};
  const int size = static_cast<int>(kBars);
  auto run_ours = [&] {
    row.ours(x, ours);
    benchmark::DoNotOptimize(ours.a.data());
    benchmark::ClobberMemory();
  };
  auto run_reference = [&] {
    if (info->indicator(size, inputs, row.options.data(), outputs) != TI_OKAY) {
      state.SkipWithError("the reference refused its options");
    }
    benchmark::DoNotOptimize(theirs.a.data());
    benchmark::ClobberMemory();
  };
  std::vector<double> our_times, reference_times;
  bool ours_first = true;
  for (auto _ : state) {
    double t_ours, t_reference;
    if (ours_first) {
      t_ours = seconds(run_ours);
      t_reference = seconds(run_reference);
    } else {
      t_reference = seconds(run_reference);
      t_ours = seconds(run_ours);
    }
    ours_first = !ours_first;
    our_times.push_back(t_ours);
    reference_times.push_back(t_reference);
    state.SetIterationTime(t_ours + t_reference);
  }
  // The reference writes its outputs from its first complete row on (`start`): its row k
  // is our row start + k.
  const int start = info->start(row.options.data());
  double max_diff = 0.0;
  const std::vector<double>* our_columns[3] = {&ours.a, &ours.b, &ours.c};
  const std::vector<double>* their_columns[3] = {&theirs.a, &theirs.b, &theirs.c};
  for (std::size_t k = 0; k < row.compare.size(); ++k) {
    const auto& mine = *our_columns[row.compare[k]];
    const auto& other = *their_columns[k];
    for (std::size_t i = static_cast<std::size_t>(start); i < kBars; ++i) {
      const double a = mine[i], b = other[i - static_cast<std::size_t>(start)];
      if (std::isnan(a) || std::isnan(b)) continue;
      const double d = std::fabs(a - b) / (row.relative ? std::max(std::fabs(b), 1e-300) : 1.0);
      max_diff = std::max(max_diff, d);
    }
  }
  const double ours_median = median(our_times), reference_median = median(reference_times);
  const Result r{kBars / ours_median / 1e6, kBars / reference_median / 1e6,
                 reference_median / ours_median, max_diff};
  results()[row.name] = r;
  state.counters["ours_Mbars/s"] = r.ours_mbars;
  state.counters["reference_Mbars/s"] = r.reference_mbars;
  state.counters["ratio"] = r.ratio;
  state.counters["max_diff"] = r.max_diff;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"sma", {14}, [](const auto& x, Columns& o) { series::rolling_mean(x, 14, o.a); }, {0},
       true},
      {"ema", {14}, [](const auto& x, Columns& o) { series::ewm_mean(x, 2.0 / 15.0, o.a); },
       {0}, true},
      {"rsi", {14}, [](const auto& x, Columns& o) { stelvo::ta::rsi(x, 14, o.a); }, {0}, false},
      {"bbands", {20, 2},
       [](const auto& x, Columns& o) { bs::bollinger_bands(x, 20, 2.0, 0, o.c, o.b, o.a); },
       {0, 1, 2}, true},
      {"stddev", {14}, [](const auto& x, Columns& o) { series::rolling_std(x, 14, 0, o.a); },
       {0}, true},
      {"macd", {12, 26, 9},
       [](const auto& x, Columns& o) { bs::macd(x, 12, 26, 9, o.a, o.b, o.c); }, {0, 1, 2},
       false},
      {"cci", {14},
       [](const auto& x, Columns& o) { bs::commodity_channel_index(x, x, x, 14, o.a); }, {0},
       false},
      {"atr", {14}, [](const auto& x, Columns& o) { stelvo::ta::atr(x, x, x, 14, o.a); }, {0},
       true},
      {"willr", {14}, [](const auto& x, Columns& o) { bs::williams_r(x, x, x, 14, o.a); }, {0},
       false},
      {"stoch", {14, 1, 3},
       [](const auto& x, Columns& o) {
         bs::stochastic_k(x, x, x, 14, o.a);
         series::rolling_mean(o.a, 3, o.b);  // %D
       },
       {0, 1}, false},
      {"obv", {}, [](const auto& x, Columns& o) { bs::on_balance_volume(x, x, o.a); }, {0},
       true},
  };
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  for (const Row& row : rows()) {
    benchmark::RegisterBenchmark(row.name, [&row](benchmark::State& s) { compare_row(s, row); })
        ->Iterations(kCalls)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The table that scripts/bench-indicators.sh shows, one line per row run.
  std::printf("\n%-8s %12s %15s %7s %10s\n", "row", "ours M/s", "reference M/s", "ratio",
              "max diff");
  for (const Row& row : rows()) {
    const auto found = results().find(row.name);
    if (found == results().end()) continue;
    const Result& r = found->second;
    std::printf("%-8s %12.1f %15.1f %7.2f %10.1e\n", row.name, r.ours_mbars, r.reference_mbars,
                r.ratio, r.max_diff);
  }
  return 0;
}
