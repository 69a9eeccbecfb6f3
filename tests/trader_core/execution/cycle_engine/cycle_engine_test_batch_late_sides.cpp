// The batch cycle with a multi-symbol user strategy behind the strategy bridge: the strategy
// decides once every symbol is in, so the symbols asked before that wait for the end of the
// pass and are decided and filled once, on the side the strategy gave them.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "batch_fixture.hpp"
#include "stelvo/strategy_bridge.hpp"
#include "stelvo/trader_core/utils/metrics_table.hpp"

namespace stelvo::test::engine {
namespace {

using ::testing::HasSubstr;
using platform::frames::BarFrame;
using platform::strategy::BarTables;
using platform::strategy::StrategyOrder;
using strategy_bridge::StrategyBridge;

// Places `orders` on every run of its data hook.
class Basket : public platform::strategy::Strategy {
 public:
  using Strategy::Strategy;
  void on_data(const BarTables&) override {
    ++runs;
    for (const auto& order : orders) place_order(order);
  }
  std::vector<StrategyOrder> orders;
  int runs = 0;
};

class CountingBridge : public StrategyBridge {
 public:
  using StrategyBridge::StrategyBridge;
  std::string generate_signal(const std::string& symbol, const BarFrame& table) override {
    asked.push_back(symbol);
    return StrategyBridge::generate_signal(symbol, table);
  }
  std::vector<std::string> asked;
};

// The batch engine with the engine's own fill (slippage and commission from the settings),
// counting window summaries.
class FillingEngine : public BatchEngine {
 public:
  using BatchEngine::BatchEngine;
  Json _execute_signal(ce::SignalSnapshot& s, Json& summary, const DateTime& cycle_end,
                       std::map<std::string, std::int64_t>& positions,
                       std::map<std::string, double>& cash) override {
    fills.push_back({s.symbol, s.side, s.signal_price, s.target_qty, cash["value"], cycle_end});
    return ce::TradingEngine::_execute_signal(s, summary, cycle_end, positions, cash);
  }
  Json _summarize_batch(const std::string& symbol, const IntradayFrame& batch,
                        const DateTime& start, const DateTime& end) override {
    summaries.push_back(symbol);
    return ce::TradingEngine::_summarize_batch(symbol, batch, start, end);
  }
  std::vector<std::string> summaries;
};

class LateSidesTest : public BatchTest {
 protected:
  FillingEngine& make_filling(std::vector<std::string> user_symbols) {
    user = std::make_shared<Basket>(std::move(user_symbols));
    bridge = std::make_shared<CountingBridge>(user);
    auto config = config_in_temp();
    config->slippage_bps = 20.0;  // commission: the default 0.15 % of the notional
    filling.reset();  // one engine per bot database at a time
    filling = std::make_unique<FillingEngine>(std::vector<std::string>{"HBL", "OGDC", "PPL"},
                                              bridge, options(config));
    filling->_session_start = pkt(6, 9, 30);
    bridge->set_portfolio_service(filling->portfolio);
    return *filling;
  }

  std::shared_ptr<Basket> user;
  std::shared_ptr<CountingBridge> bridge;
  std::unique_ptr<FillingEngine> filling;
};

TEST_F(LateSidesTest, ASymbolDecidedAfterItWasAskedIsFilledOnceOnItsSide) {
  auto& e = make_filling({"HBL", "OGDC", "PPL"});
  user->orders = {{.symbol = "HBL", .side = "BUY", .quantity = 1}};
  // HBL 200 -> 250: VWAP 225, bias BUY (+25 %); OGDC and PPL flat: no bias.
  e.windows = {{"HBL", window({200.0, 250.0})},
               {"OGDC", window({80.0, 80.0})},
               {"PPL", window({50.0, 50.0})}};

  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true}));

  // Each symbol asked and summarised once; the strategy ran once, at the last symbol.
  EXPECT_EQ(bridge->asked, (std::vector<std::string>{"HBL", "OGDC", "PPL"}));
  EXPECT_EQ(e.summaries, (std::vector<std::string>{"HBL", "OGDC", "PPL"}));
  EXPECT_EQ(user->runs, 1);
  EXPECT_EQ(e._last_vwap.at("HBL"), 225.0);

  // 400 shares (100,000 PKR at 250) at 250 + 20 bps = 250.50; commission 0.15 % of
  // 100,200 = 150.30.
  ASSERT_EQ(e.fills.size(), 1u);
  const auto trades = e.portfolio->get_trades(10);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].symbol, "HBL");
  EXPECT_EQ(trades[0].side, "BUY");
  EXPECT_EQ(trades[0].quantity, 400);
  EXPECT_NEAR(trades[0].price, 250.50, 0.005);
  EXPECT_NEAR(trades[0].fees, 150.30, 0.005);
  EXPECT_NEAR(e.portfolio->get_summary().cash, 1000000.0 - 100200.0 - 150.30, 0.005);

  ASSERT_EQ(e.published.size(), 1u);
  const Json& rows = e.published[0].batches;
  ASSERT_EQ(rows.size(), 3u);
  const Json& hbl = rows[0];
  EXPECT_EQ(hbl["symbol"], "HBL");
  // The window's own bias, not one summarised a second time against its own VWAP.
  EXPECT_EQ(hbl["bias"], "BUY");
  EXPECT_NEAR(hbl["delta_pct"].get<double>(), 25.0, 1e-9);
  EXPECT_EQ(hbl["strategy_signal"], "BUY");
  EXPECT_EQ(hbl["execution_side"], "BUY");
  EXPECT_EQ(hbl["note"], "bias aligned with strategy");
  EXPECT_EQ(hbl["signal_status"], "refreshed");
  EXPECT_EQ(hbl["executed_qty"], 400);
  EXPECT_NEAR(hbl["execution_price"].get<double>(), 250.50, 0.005);
  EXPECT_NEAR(hbl["commission"].get<double>(), 150.30, 0.005);
  EXPECT_EQ(rows[1]["symbol"], "OGDC");
  EXPECT_EQ(rows[1]["signal_status"], "no_signal");
  EXPECT_EQ(rows[2]["symbol"], "PPL");
  EXPECT_EQ(rows[2]["signal_status"], "no_signal");

  ASSERT_EQ(e.published[0].trades.size(), 1u);
  EXPECT_EQ(e.published[0].trades[0]["strategy_signal"], "BUY");
  EXPECT_NEAR(e.published[0].options.total_fees, 150.30, 0.005);
  EXPECT_NEAR(e.metrics_history.back()["total_fees"].get<double>(), 150.30, 0.005);
  const auto trade_rows = lines_of(read_file(e.csv_writer->trades_path()));
  ASSERT_GE(trade_rows.size(), 2u);  // the header and one trade
  EXPECT_THAT(trade_rows[1], HasSubstr(",HBL,BUY,400,250.5,"));
  EXPECT_TRUE(trade_rows.size() == 2 || trade_rows[2].empty());

  // The next cycle takes the same decision: the filled signal stands, nothing is bought again.
  e.windows["HBL"] = window({200.0, 250.0, 250.0});
  run_to_end(e._process_cycle(pkt(6, 11, 15), {.telemetry = true}));
  EXPECT_EQ(user->runs, 2);
  EXPECT_EQ(e.fills.size(), 1u);
  EXPECT_EQ(e.portfolio->get_trades(10).size(), 1u);
  ASSERT_EQ(e.published.size(), 2u);
  EXPECT_EQ(e.published[1].batches[0]["signal_status"], "unchanged");
  EXPECT_EQ(e.published[1].batches[0]["strategy_signal"], "BUY");
}

// A strategy listing a symbol the engine never asks never runs: the symbols it was asked
// still get their one decision, on their first answers, after the pass.
TEST_F(LateSidesTest, WithoutALateSideTheFirstAnswerIsActedOn) {
  auto& e = make_filling({"HBL", "OGDC", "PPL", "LUCK"});
  user->orders = {{.symbol = "HBL", .side = "SELL", .quantity = 1}};
  e.windows = {{"HBL", window({200.0, 250.0})}};

  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true}));

  EXPECT_EQ(user->runs, 0);
  ASSERT_EQ(e.fills.size(), 1u);
  EXPECT_EQ(e.fills[0].side, "BUY");
  ASSERT_EQ(e.published.size(), 1u);
  const Json& rows = e.published[0].batches;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["strategy_signal"], "HOLD");
  EXPECT_EQ(rows[0]["note"], "bias-driven trade");
  EXPECT_EQ(rows[0]["executed_qty"], 400);
  EXPECT_EQ(rows[1]["status"], "no_data");
  EXPECT_EQ(rows[2]["status"], "no_data");
}

}  // namespace
}  // namespace stelvo::test::engine
