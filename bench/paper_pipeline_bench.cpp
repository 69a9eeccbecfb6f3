// The paper-trading road end to end, as stream mode wires it: the backend's market messages
// as text ("market_ticks" for 50 symbols, ten messages a second of stream time as a busy
// feed sends them) → the stream provider's road from text, as the live connection's
// receive loop takes it (JSON reading, latest prices, marks) → 1-minute bars → a crossing
// strategy on each closed bar → market orders filled on the paper book (durable booking,
// trade log, account file), with the per-tick revaluation of the held positions at the
// provider's marks (the equity snapshot reaches SQLite at most once a second of snapshot
// time and at every booking).
//
// Run alone with --benchmark_filter=BM_PaperPipeline --benchmark_repetitions=5; the figure
// is the median of the counter "ticks_per_second" (wall clock, the disk included). "fills"
// counts the fills of one pass (63: the strategy trades on every few closed bars).
//
// Measured 2026-12-17 about 14:05 UTC, load average about 5.4, old and new program
// alternated: 1.60–1.62 M ticks/s; before (one message a second parsed into Json, every
// message writing a snapshot, each mark looked up by symbol): 0.30–0.31 M ticks/s.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/platform/strategy.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace {

namespace ce = stelvo::trader_core::execution::cycle_engine;
namespace fs = std::filesystem;
namespace sf = stelvo::data::stream_feed;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::FixedClock;
using stelvo::common::datetime::Zone;

constexpr int kSymbols = 50;
constexpr int kSeconds = 1800;          // half an hour of stream: 30 bars per symbol
constexpr int kMessagesPerSecond = 10;  // a busy feed: a message every 100 ms of stream time
constexpr auto kSpacing = std::chrono::milliseconds(1000 / kMessagesPerSecond);

void quiet_logs() {
  for (const char* name : {"stelvo.data.bar_builder", "stelvo.data.stream_feed",
                           "stelvo.trader_core.execution.cycle_engine"}) {
    if (!spdlog::get(name)) {
      spdlog::register_logger(std::make_shared<spdlog::logger>(
          name, std::make_shared<spdlog::sinks::null_sink_mt>()));
    }
  }
}

// BUY when the last close crosses above the mean of the closes before it, SELL when it
// crosses below; the engine buys when flat and sells what is held.
class CrossingStrategy final : public stelvo::platform::strategy::BaseStrategy {
 public:
  stelvo::platform::frames::SignalFrame generate_signals(
      const stelvo::platform::frames::BarFrame& t) override {
    return stelvo::platform::frames::SignalFrame::from_bars(t);
  }
  std::string generate_signal(const std::string&,
                              const stelvo::platform::frames::BarFrame& t) override {
    constexpr std::size_t kWindow = 5;
    const auto& close = t.close;
    if (close.size() < kWindow + 2) return "HOLD";
    const auto mean_before = [&](std::size_t end) {
      double sum = 0.0;
      for (std::size_t i = end - kWindow; i < end; ++i) sum += close[i];
      return sum / static_cast<double>(kWindow);
    };
    const std::size_t n = close.size();
    const bool above_now = close[n - 1] > mean_before(n - 1);
    const bool above_before = close[n - 2] > mean_before(n - 2);
    if (above_now && !above_before) return "BUY";
    if (!above_now && above_before) return "SELL";
    return "HOLD";
  }
};

std::vector<std::string> symbols() {
  std::vector<std::string> out;
  for (int i = 0; i < kSymbols; ++i) out.push_back("SYM" + std::to_string(i));
  return out;
}

// kMessagesPerSecond messages a second of stream time, every symbol in each, prices on a
// slow wave per symbol so that the closes cross their means every few bars.
std::vector<std::string> messages(const DateTime& start) {
  const auto names = symbols();
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(kSeconds) * kMessagesPerSecond);
  const auto start_ms = static_cast<long long>(start.timestamp() * 1000.0);
  for (int m = 0; m < kSeconds * kMessagesPerSecond; ++m) {
    const double s = static_cast<double>(m) / kMessagesPerSecond;  // stream seconds
    const long long ms = start_ms + static_cast<long long>(m) * kSpacing.count();
    std::string text = R"({"type": "market_ticks", "ticks": {)";
    for (int i = 0; i < kSymbols; ++i) {
      if (i > 0) text += ", ";
      const double price =
          100.0 + i + 3.0 * std::sin((s + 37.0 * i) / (180.0 + 7.0 * i)) + (m % 7) * 0.01;
      text += fmt::format(R"("{}": {{"last": {:.2f}, "volume": {}, "timestamp_ms": {}}})",
                          names[static_cast<std::size_t>(i)], price, 10 + m % 5, ms);
    }
    text += "}}";
    texts.push_back(std::move(text));
  }
  return texts;
}

std::shared_ptr<stelvo::platform::settings::Settings> quiet_settings() {
  auto s = std::make_shared<stelvo::platform::settings::Settings>();
  s->backend_url.reset();
  s->api_token.reset();
  return s;
}

void BM_PaperPipeline(benchmark::State& state) {
  quiet_logs();
  const stelvo::platform::settings::ScopedSettings settings(quiet_settings());
  const auto previous_sink = stelvo::platform::console::set_sink([](std::string_view) {});
  const DateTime start = DateTime::aware(Zone::utc(), 2025, 1, 6, 4, 30);
  const std::vector<std::string> texts = messages(start);
  const auto clock = std::make_shared<FixedClock>(start);
  static std::atomic<int> next{0};
  std::int64_t fills = 0;
  std::int64_t ticks = 0;

  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fs::temp_directory_path() /
                         fmt::format("stelvo-pipeline-bench-{}-{}", ::getpid(), next++);
    fs::create_directories(dir);
    clock->set(start);
    auto feed = std::make_shared<sf::StreamFeed>(sf::StreamFeedOptions{
        .symbols = symbols(),
        .interval_minutes = 1,
        .websocket_url = "ws://127.0.0.1:9/ws/market",
        .clock = clock});
    auto config = std::make_shared<ce::EngineConfig>();
    config->log_dir = dir / "logs";
    config->initial_cash = 1e10;
    config->position_notional = 100'000.0;
    config->slippage_bps = 5.0;
    config->commission_pct_notional = 0.0015;
    auto engine = std::make_unique<ce::TradingEngine>(
        symbols(), std::make_shared<CrossingStrategy>(),
        ce::TradingEngineOptions{.data_service = feed,
                                 .config = config,
                                 .clock = clock,
                                 .user_data_dir = dir / "user_data"});
    engine->_local_tz = Zone::named("Asia/Karachi");
    // As the stream loop wires them: closed bars run the strategy, every tick revalues.
    feed->on_bar_close([e = engine.get()](const stelvo::data::bar_records::AggregatedBar& bar) {
      e->_on_websocket_bar_close(bar);
    });
    feed->on_raw_tick([e = engine.get()](const stelvo::data::bar_records::TickData& tick) {
      e->_on_backend_heartbeat_tick(tick);
    });
    const auto before = engine->portfolio->get_trades(1'000'000).size();
    state.ResumeTiming();

    // The text road of the live connection's receive loop, with its own pulse memory.
    sf::PricePulses pulses;
    for (const auto& text : texts) {
      feed->_handle_shard_text(text, pulses);
      clock->advance(kSpacing);
    }

    state.PauseTiming();
    fills += static_cast<std::int64_t>(engine->portfolio->get_trades(1'000'000).size() - before);
    ticks += static_cast<std::int64_t>(texts.size()) * kSymbols;
    engine.reset();
    feed.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    state.ResumeTiming();
  }
  stelvo::platform::console::set_sink(previous_sink);
  state.counters["ticks_per_second"] =
      benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
  state.counters["fills"] = static_cast<double>(fills) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(ticks);
}
BENCHMARK(BM_PaperPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
