// Ticks into bars: the live path's per-tick cost in the bar builder, for a universe of
// 500 symbols streaming round-robin, one tick per symbol per second, 15-minute bars (by
// symbol text, and by the symbol ids the stream provider resolves once); and the whole
// road from the text of a backend message to bars (reading the text, the message
// handlers with virtual ticks on, latest prices, marks and the builder), on the provider's
// road from text and, for comparison, parsed into Json first.
//
// Run with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true and read
// the medians: the machine is shared, so single runs wander.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/json.hpp"
#include "stelvo/data/bar_builder.hpp"
#include "stelvo/data/stream_feed.hpp"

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
// `by_id`: each symbol resolved to its id once per pass, as the stream provider does.
template <bool by_id>
void ticks_into_bars(benchmark::State& state) {
  quiet_logs();
  auto ticks = make_ticks();
  const int seconds = static_cast<int>(state.range(0));
  const auto start = dt::DateTime::aware(dt::Zone::utc(), 2025, 1, 6, 4, 0);
  std::vector<dt::DateTime> stamps;
  for (int s = 0; s < seconds; ++s) stamps.push_back(start + std::chrono::seconds(s));
  std::size_t closed = 0;
  for (auto _ : state) {
    bb::BarBuilder builder(15, 500);
    std::vector<bb::BarBuilder::SymbolId> ids;
    if constexpr (by_id) {
      for (const auto& t : ticks) ids.push_back(builder.symbol_id(t.symbol));
    }
    for (int s = 0; s < seconds; ++s) {
      const dt::DateTime& now = stamps[static_cast<std::size_t>(s)];
      for (std::size_t i = 0; i < ticks.size(); ++i) {
        auto& t = ticks[i];
        t.timestamp = now;
        t.price += (s & 1) ? 0.05 : -0.05;
        auto bar = by_id ? builder.add_tick(ids[i], t) : builder.add_tick(t);
        if (bar) ++closed;
        benchmark::DoNotOptimize(bar);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(seconds) * kSymbols);
  state.counters["bars_closed_per_pass"] =
      static_cast<double>(closed) / static_cast<double>(state.iterations());
}
void BM_TicksIntoBars(benchmark::State& state) { ticks_into_bars<false>(state); }
void BM_TicksIntoBarsById(benchmark::State& state) { ticks_into_bars<true>(state); }
BENCHMARK(BM_TicksIntoBars)->Arg(1800)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TicksIntoBarsById)->Arg(1800)->Unit(benchmark::kMillisecond);

// One message per second carrying `range(1)` symbols: "market_ticks" (range 0 = 0) with a
// time and volume per tick, or "market_prices" (range 0 = 1) with prices only; read from
// the text (`from_text`) or parsed into Json and handed to _handle_shard_message.
template <bool from_text>
void messages_to_bars(benchmark::State& state) {
  quiet_logs();
  namespace sf = stelvo::data::stream_feed;
  const bool prices = state.range(0) == 1;
  const int count = static_cast<int>(state.range(1));
  const int seconds = 300;
  auto names = symbols();
  names.resize(static_cast<std::size_t>(count));
  const auto start = dt::DateTime::aware(dt::Zone::utc(), 2025, 1, 6, 5, 0);
  std::vector<std::string> texts;
  for (int s = 0; s < seconds; ++s) {
    std::string text = prices ? R"({"type": "market_prices", "prices": {)" : R"({"type": "market_ticks", "ticks": {)";
    const auto ms = static_cast<long long>((start + std::chrono::seconds(s)).timestamp() * 1000.0);
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ", ";
      const double price = 100.0 + i * 0.01 + (s % 13) * 0.05;
      text += "\"" + names[static_cast<std::size_t>(i)] + "\": ";
      text += prices ? fmt::format("{:.2f}", price)
                     : fmt::format(R"({{"last": {:.2f}, "volume": {}, "timestamp_ms": {}}})", price, 10 + s % 7, ms);
    }
    text += "}}";
    texts.push_back(std::move(text));
  }
  auto clock = std::make_shared<dt::FixedClock>(start);
  for (auto _ : state) {
    clock->set(start);
    sf::StreamFeed feed({.symbols = names, .websocket_url = "ws://127.0.0.1:9/ws/market", .clock = clock});
    sf::PricePulses pulses;
    for (const auto& text : texts) {
      if constexpr (from_text) {
        benchmark::DoNotOptimize(feed._handle_shard_text(text, pulses));
      } else {
        feed._handle_shard_message(stelvo::common::json::loads(text));
      }
      clock->advance(std::chrono::seconds(1));
    }
    benchmark::DoNotOptimize(feed.latest_price_count());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(seconds) * count);
}
void BM_MessagesToBars(benchmark::State& state) { messages_to_bars<true>(state); }
void BM_JsonMessagesToBars(benchmark::State& state) { messages_to_bars<false>(state); }
BENCHMARK(BM_MessagesToBars)
    ->Args({0, 500})
    ->Args({1, 500})
    ->Args({0, 50})
    ->Args({1, 50})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonMessagesToBars)->Args({0, 500})->Args({1, 500})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
