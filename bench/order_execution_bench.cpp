// The trading engine's two roads to a fill on the real SQLite portfolio: the public market
// order of the stream mode (price discovery, marking, booking, trade log, console line and
// the paper account file), and a batch cycle's signal fills over 100 symbols. The bare
// booking of a trade in the portfolio is measured beside them: it holds the SQLite commit
// that every fill needs, so the difference is what the engine adds; the summary read and the
// account file are measured on their own too. Rates are wall-clock: fills wait on the disk.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/platform/portfolio_service.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/platform/strategy.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace {

namespace ce = stelvo::trader_core::execution::cycle_engine;
namespace fs = std::filesystem;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::FixedClock;
using stelvo::common::datetime::Zone;

// A stream provider that always knows the price: discovery ends at its first source.
class PricedStream final : public stelvo::data::stream_feed::StreamFeed {
 public:
  PricedStream() : StreamFeed({.websocket_url = "ws://127.0.0.1:9/ws/market"}) {}
  std::optional<double> get_latest_price(const std::string&) override { return 100.0; }
};

class Hold final : public stelvo::platform::strategy::BaseStrategy {
 public:
  stelvo::platform::frames::SignalFrame generate_signals(
      const stelvo::platform::frames::BarFrame& t) override {
    return stelvo::platform::frames::SignalFrame::from_bars(t);
  }
};

// An engine with all its files in a fresh folder under the temp folder, console silenced.
class BenchEngine {
 public:
  explicit BenchEngine(std::vector<std::string> symbols)
      : dir_(fs::temp_directory_path() /
             ("stelvo-order-bench-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))),
        settings_(quiet_settings()),
        previous_sink_(stelvo::platform::console::set_sink([](std::string_view) {})) {
    fs::create_directories(dir_);
    auto config = std::make_shared<ce::EngineConfig>();
    config->log_dir = dir_ / "logs";
    config->slippage_bps = 5.0;
    config->initial_cash = 1e12;  // never the limit: every order fills
    engine_ = std::make_unique<ce::TradingEngine>(
        std::move(symbols), std::make_shared<Hold>(),
        ce::TradingEngineOptions{.data_service = std::make_shared<PricedStream>(),
                                 .config = config,
                                 .clock = std::make_shared<FixedClock>(DateTime::aware(
                                     Zone::named("Asia/Karachi"), 2025, 1, 6, 11, 0)),
                                 .user_data_dir = dir_ / "user_data"});
  }
  ~BenchEngine() {
    engine_.reset();
    stelvo::platform::console::set_sink(previous_sink_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  ce::TradingEngine& operator*() { return *engine_; }
  ce::TradingEngine* operator->() { return engine_.get(); }

 private:
  static std::shared_ptr<stelvo::platform::settings::Settings> quiet_settings() {
    auto s = std::make_shared<stelvo::platform::settings::Settings>();
    s->backend_url.reset();
    s->api_token.reset();
    return s;
  }

  static inline std::atomic<int> next_{0};
  fs::path dir_;
  stelvo::platform::settings::ScopedSettings settings_;
  stelvo::platform::console::Sink previous_sink_;
  std::unique_ptr<ce::TradingEngine> engine_;
};

// Buys and sells of 10 shares in turn, so the position stays small.
void BM_ExecuteOrder(benchmark::State& state) {
  BenchEngine engine({"HBL"});
  bool buy = true;
  for (auto _ : state) {
    auto result = engine->execute_order("HBL", buy ? "BUY" : "SELL", 10);
    benchmark::DoNotOptimize(result);
    buy = !buy;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteOrder)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The booking alone, as execute_order hands it to the portfolio.
void BM_RecordTradeOnly(benchmark::State& state) {
  BenchEngine engine({"HBL"});
  const DateTime ts = engine->now_tz();
  bool buy = true;
  for (auto _ : state) {
    auto trade = engine->portfolio->record_trade({.ts = ts,
                                                  .symbol = "HBL",
                                                  .side = buy ? "BUY" : "SELL",
                                                  .quantity = 10,
                                                  .price = 100.05,
                                                  .fees = 1.5,
                                                  .slippage_bps = 5.0});
    benchmark::DoNotOptimize(trade);
    buy = !buy;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordTradeOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One pass of a batch cycle: running records built once, then one fill per symbol. Passes
// buy and sell in turn. Items are fills.
void BM_ExecuteSignalCycle(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> symbols;
  for (std::size_t i = 0; i < n; ++i) symbols.push_back("SYM" + std::to_string(i));
  BenchEngine engine(symbols);
  const DateTime cycle_end = engine->now_tz();
  std::vector<ce::SignalSnapshot> signals;
  for (const auto& s : symbols) {
    signals.push_back(ce::SignalSnapshot{.symbol = s,
                                         .side = "BUY",
                                         .strategy_signal = "BUY",
                                         .bias = "BUY",
                                         .generated_at = cycle_end,
                                         .signal_price = 100.0,
                                         .vwap = 100.0,
                                         .target_qty = 10});
  }
  bool buy = true;
  for (auto _ : state) {
    const auto summary = engine->portfolio->get_summary();
    std::map<std::string, std::int64_t> positions;
    for (const auto& p : summary.positions) positions[p.symbol] = p.qty;
    std::map<std::string, double> cash{{"value", summary.cash}};
    for (auto& signal : signals) {
      signal.side = buy ? "BUY" : "SELL";
      signal.executed_at.reset();
      stelvo::common::json::Json batch = {{"symbol", signal.symbol}, {"total_volume", 1000.0}};
      auto result = engine->_execute_signal(signal, batch, cycle_end, positions, cash);
      benchmark::DoNotOptimize(result);
    }
    buy = !buy;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ExecuteSignalCycle)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pieces of a fill besides the booking: the summary read and the account file.
void BM_GetSummary(benchmark::State& state) {
  BenchEngine engine({"HBL"});
  for (auto _ : state) benchmark::DoNotOptimize(engine->portfolio->get_summary());
}
BENCHMARK(BM_GetSummary)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaveAccount(benchmark::State& state) {
  BenchEngine engine({"HBL"});
  const auto summary = engine->portfolio->get_summary();
  for (auto _ : state) engine->save_paper_account(summary);
}
BENCHMARK(BM_SaveAccount)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A tick's revaluation as stream mode runs it: 20 held positions marked from a 20-entry
// price map, the equity snapshot taken in memory. Snapshot times advance a millisecond per
// call, so one call in a thousand also stores its snapshot (the once-a-second write).
void BM_RevalueAndSnapshot(benchmark::State& state) {
  namespace ps = stelvo::platform::portfolio_service;
  const fs::path dir = fs::temp_directory_path() /
                       ("stelvo-revalue-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    ps::PortfolioService portfolio({.db_url = "sqlite:///" + (dir / "bot.db").string(),
                                    .initial_cash = 1e9});
    std::vector<ps::PositionRecord> held;
    ps::PriceMap prices;
    for (int i = 0; i < 20; ++i) {
      const std::string symbol = "SYM" + std::to_string(i);
      held.push_back({symbol, 100 + i, 50.0 + i});
      prices[symbol] = 51.0 + i;
    }
    portfolio.upsert_positions(held);
    const DateTime start = DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 0);
    std::int64_t n = 0;
    for (auto _ : state) {
      auto point =
          portfolio.revalue_and_snapshot(start + std::chrono::milliseconds(n++), prices);
      benchmark::DoNotOptimize(point);
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_RevalueAndSnapshot)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
