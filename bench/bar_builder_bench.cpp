// Ticks into bars: the live path's per-tick cost in the bar builder, for a universe of
// 500 symbols streaming round-robin, one tick per symbol per second, 15-minute bars.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "stelvo/data/bar_builder.hpp"

namespace {

namespace bb = stelvo::data::bar_builder;
namespace dt = stelvo::common::datetime;

constexpr int kSymbols = 500;

// The builder's info lines at construction would flood the output.
void quiet_logs() {
  for (const char* name : {"stelvo.data.bar_builder", "stelvo.data.stream_feed"}) {
    if (!spdlog::get(name)) {
      spdlog::register_logger(std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>()));
    }
  }
}

std::vector<std::string> symbols() {
  std::vector<std::string> out;
  for (int i = 0; i < kSymbols; ++i) {
    std::string name = "SYM";
    name += std::to_string(i);
    out.push_back(name);
  }
  return out;
}

// One tick per symbol, restamped every round as a price message stamps all its ticks with
// one receipt time; the ticks stay in cache, as ticks fresh from a message do.
std::vector<bb::TickData> make_ticks() {
  const auto names = symbols();
  std::vector<bb::TickData> ticks;
  for (int i = 0; i < kSymbols; ++i) {
    ticks.push_back({.symbol = names[static_cast<std::size_t>(i)], .price = 100.0 + i * 0.01, .volume = 10});
  }
  return ticks;
}

// `range(0)` seconds of stream per pass; half an hour closes one 15-minute bar per symbol.
void BM_TicksIntoBars(benchmark::State& state) {
  quiet_logs();
  auto ticks = make_ticks();
  const int seconds = static_cast<int>(state.range(0));
  const auto start = dt::DateTime::aware(dt::Zone::utc(), 2025, 1, 6, 4, 0);
  std::vector<dt::DateTime> stamps;
  for (int s = 0; s < seconds; ++s) stamps.push_back(start + std::chrono::seconds(s));
  std::size_t closed = 0;
  for (auto _ : state) {
    bb::BarBuilder builder(15, 500);
    for (int s = 0; s < seconds; ++s) {
      const dt::DateTime& now = stamps[static_cast<std::size_t>(s)];
      for (auto& t : ticks) {
        t.timestamp = now;
        t.price += (s & 1) ? 0.05 : -0.05;
        auto bar = builder.add_tick(t);
        if (bar) ++closed;
        benchmark::DoNotOptimize(bar);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(seconds) * kSymbols);
  state.counters["bars_closed_per_pass"] =
      static_cast<double>(closed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TicksIntoBars)->Arg(1800)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
