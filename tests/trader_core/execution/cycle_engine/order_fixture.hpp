// Set-up of the order, fill and strategy-run tests: the shipped engine on the real SQLite
// portfolio, over data services built from the fake capabilities in the shapes the real
// providers have, and strategy doubles of both kinds.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "support/fake_stream_feed.hpp"
#include "stelvo/platform/strategy.hpp"

namespace stelvo::test::engine::orders {

namespace strategy_api = platform::strategy;
using platform::frames::BarFrame;
using platform::frames::BarRow;
using platform::portfolio_metrics::TradeMetrics;
using platform::portfolio_service::PortfolioSummary;

// The live stream provider's shape: latest prices and bar history, no quote.
struct StreamService final : FakeStreamFeed {};
// The REST market-data service's shape: quotes and company snapshots.
struct RestService final : FakePrice, FakeCompanySnapshot {};
// A provider with company snapshots only (the toolkit service answers them as row lists).
struct SnapshotService final : FakeCompanySnapshot {};
// A provider with neither quotes nor snapshots.
struct BareService final : FakeIntraday {};

// A user-level strategy (what the strategy bridge presents to the engine): places the
// orders of `to_place` on each data-hook call and keeps what it was handed.
class UserStrategy : public strategy_api::BaseStrategy, public strategy_api::Strategy {
 public:
  explicit UserStrategy(std::vector<std::string> symbols = {"HBL"})
      : strategy_api::Strategy(std::move(symbols)) {}

  platform::frames::SignalFrame generate_signals(const BarFrame& t) override {
    return platform::frames::SignalFrame::from_bars(t);
  }

  void on_data(const strategy_api::BarTables& data) override {
    ++data_calls;
    last_data = data;
    if (on_data_failure) throw std::runtime_error(*on_data_failure);
    for (auto& order : to_place) place_order(order);
    to_place.clear();
  }
  std::vector<strategy_api::StrategyOrder> get_orders() const override {
    ++get_calls;
    if (get_failure) throw std::runtime_error(*get_failure);
    return strategy_api::Strategy::get_orders();
  }
  void clear_orders() override {
    ++clear_calls;
    if (clear_failure) throw std::runtime_error(*clear_failure);
    strategy_api::Strategy::clear_orders();
  }

  std::vector<strategy_api::StrategyOrder> to_place;
  std::optional<std::string> on_data_failure;
  std::optional<std::string> get_failure;
  std::optional<std::string> clear_failure;
  int data_calls = 0;
  mutable int get_calls = 0;
  int clear_calls = 0;
  strategy_api::BarTables last_data;
};

// A built-in strategy: answers `answer` for every table, or throws `failure`.
class SignalStrategy : public strategy_api::BaseStrategy {
 public:
  platform::frames::SignalFrame generate_signals(const BarFrame& t) override {
    return platform::frames::SignalFrame::from_bars(t);
  }
  std::string generate_signal(const std::string& symbol, const BarFrame& table) override {
    asked.emplace_back(symbol, table.size());
    if (failure) throw std::runtime_error(*failure);
    return answer;
  }
  std::string answer = "HOLD";
  std::optional<std::string> failure;
  std::vector<std::pair<std::string, std::size_t>> asked;
};

// `closes` as consecutive 15-minute bars from 09:30 PKT on the test day.
inline BarFrame bars(const std::vector<double>& closes) {
  BarFrame frame;
  const auto start = DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 9, 30).instant();
  for (std::size_t i = 0; i < closes.size(); ++i) {
    frame.push_back(BarRow{.timestamp = start + std::chrono::minutes(15 * i),
                           .open = closes[i],
                           .high = closes[i],
                           .low = closes[i],
                           .close = closes[i],
                           .volume = 1000.0});
  }
  return frame;
}

inline std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> out;
  for (const auto& item : record.items()) out.push_back(item.key());
  return out;
}

class OrderTest : public EngineTest {
 protected:
  // The shipped engine over `service`, with `config` (default: config_in_temp()) and
  // `strategy` (default: one that never trades).
  std::unique_ptr<ce::TradingEngine> make_engine(
      std::shared_ptr<platform::data_service::DataService> service,
      std::shared_ptr<ce::EngineConfig> config = nullptr,
      std::shared_ptr<strategy_api::BaseStrategy> strategy = nullptr,
      std::vector<std::string> symbols = {"HBL"}, std::string bot_id = "default") {
    auto opts = options(std::move(config));
    opts.data_service = std::move(service);
    opts.bot_id = std::move(bot_id);
    return std::make_unique<ce::TradingEngine>(
        std::move(symbols), strategy ? std::move(strategy) : std::make_shared<HoldStrategy>(),
        std::move(opts));
  }

  std::shared_ptr<ce::EngineConfig> config_with(double slippage_bps, double commission_pct,
                                                double cash = 1000000.0) {
    auto c = config_in_temp();
    c->slippage_bps = slippage_bps;
    c->commission_pct_notional = commission_pct;
    c->initial_cash = cash;
    return c;
  }

  // The trade logger's lines of `stream` as JSON.
  static std::vector<Json> log_lines(const ce::TradingEngine& engine, const char* stream) {
    std::vector<Json> out;
    for (const auto& line : lines_of(read_file(engine._paper_logger->stream_path(stream)))) {
      if (!line.empty()) out.push_back(common::json::loads(line));
    }
    return out;
  }

  // Makes the trade log unwritable: its file's place is taken by a folder.
  static void block_trade_log(const ce::TradingEngine& engine) {
    std::filesystem::create_directories(engine._paper_logger->stream_path("trades"));
  }
};

}  // namespace stelvo::test::engine::orders
