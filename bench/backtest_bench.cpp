// Backtest speed: an SMA crossing strategy over 1,000,000 one-minute bars of one symbol, end
// to end after loading (engine and portfolio file set-up, signals, order walk, fees,
// portfolio bookings, figures, benchmark), reported as bars per second beside the number of
// fills; the bars are loaded once, with their instants, and handed to each run as a source
// hands them over. And CSV bar loading in MB/s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "stelvo/data/csv_bars.hpp"
#include "stelvo/platform/backtest_engine.hpp"
#include "stelvo/trader_core/strategies/momentum.hpp"

namespace bt = stelvo::platform::backtest_engine;
namespace mom = stelvo::trader_core::strategies::momentum;
using stelvo::trader_core::data::candle_frame::CandleFrame;

namespace {

constexpr std::size_t kBars = 1'000'000;

// Minute bars from 2025-01-01 on, 360 a weekday (09:30..15:29 exchange time), a random walk;
// their instants go to `instants` when given.
CandleFrame make_bars(std::size_t n, std::vector<stelvo::common::datetime::Instant>* instants = nullptr) {
  CandleFrame f;
  f.reserve(n);
  if (instants != nullptr) instants->reserve(n);
  std::mt19937_64 rng(42);
  std::normal_distribution<double> step(0.0, 0.0008);
  double p = 100.0;
  auto day = date::sys_days{date::year{2025} / 1 / 1};
  std::size_t minute = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (date::weekday{day}.c_encoding() == 0 || date::weekday{day}.c_encoding() == 6) {
      day += date::days{1};
    }
    const auto t = day + std::chrono::hours(4) + std::chrono::minutes(30 + minute);
    const double o = p;
    const double c = o * (1.0 + step(rng));
    f.push_back({date::format("%FT%T+00:00", std::chrono::floor<std::chrono::seconds>(t)), o,
                 std::max(o, c) * 1.0002, std::min(o, c) * 0.9998, c, 1000});
    if (instants != nullptr) instants->push_back(t);
    p = c;
    if (++minute == 360) {
      minute = 0;
      day += date::days{1};
    }
  }
  return f;
}

const std::filesystem::path& work_dir() {
  // The portfolio file lives in memory-backed storage when there is one: the benchmark
  // measures the engine, not the disk's flush time.
  static const std::filesystem::path dir =
      std::filesystem::exists("/dev/shm") ? "/dev/shm/stelvo_backtest_bench" : "backtest_bench";
  return dir;
}

// The bars as a source hands them over: the table and the bar instants, loaded once.
std::shared_ptr<const bt::BacktestBars> loaded_bars() {
  static const auto bars = [] {
    auto b = std::make_shared<bt::BacktestBars>();
    std::vector<stelvo::common::datetime::Instant> instants;
    b->frames.set("BENCH", make_bars(kBars, &instants));
    b->instants.emplace("BENCH", std::move(instants));
    return std::shared_ptr<const bt::BacktestBars>(std::move(b));
  }();
  return bars;
}

void BM_BacktestSmaCrossing(benchmark::State& state) {
  const auto bars = loaded_bars();
  bt::BacktestConfig config;
  config.interval = "1m";
  config.work_dir = work_dir();
  std::int64_t fills = 0;
  for (auto _ : state) {
    bt::BacktestEngine engine({"BENCH"},
                              std::make_shared<mom::SMAMomentumStrategy>(
                                  mom::SMAMomentumParams{static_cast<int>(state.range(0))}),
                              config, "bench");
    engine.set_bar_loader([&](auto&&...) { return bars; });  // loaded: handed over, not copied
    const auto result = engine.run("2025-01-01");
    fills = result.trades_count;
    benchmark::DoNotOptimize(result.final_equity);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBars));
  state.counters["fills"] = static_cast<double>(fills);
}
BENCHMARK(BM_BacktestSmaCrossing)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_CsvLoad(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "stelvo_bench_bars.csv";
  {
    std::ofstream out(path);
    out << "timestamp,symbol,open,high,low,close,volume\n";
    const auto f = make_bars(200'000);
    for (std::size_t i = 0; i < f.size(); ++i) {
      out << fmt::format("{},OGDC,{:.2f},{:.2f},{:.2f},{:.2f},{}\n", f.datetime[i], f.open[i],
                         f.high[i], f.low[i], f.close[i], *f.volume[i]);
    }
  }
  const auto bytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    const stelvo::data::csv_bars::CSVDataProvider provider(path.string());
    benchmark::DoNotOptimize(provider.get_historical("OGDC").size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_CsvLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
