// A user strategy built as a plug-in, as the README shows, loaded by file, wrapped in the
// bridge and traded by the shipped engine on closed bars.
#include <gtest/gtest.h>

#include "stelvo/strategy_bridge.hpp"
#include "stelvo/strategy_import.hpp"
#include "trader_core/execution/cycle_engine/order_fixture.hpp"

namespace stelvo::test::engine::orders {
namespace {

namespace loader = stelvo::strategy_import;
using stelvo::strategy_bridge::StrategyBridge;

class PluginRunTest : public OrderTest {};

TEST_F(PluginRunTest, APluginStrategyLoadedByFileTradesOnClosedBars) {
  const auto loaded = loader::load_strategy(std::string(STELVO_TEST_PLUGIN_DIR "/one_class.so"),
                                            std::vector<std::string>{"HBL"}, Json{{"quantity", 4}});
  ASSERT_TRUE(loaded.user);
  auto bridge = std::make_shared<StrategyBridge>(loaded.user);
  EXPECT_EQ(bridge->min_history_bars(), 2);

  auto stream = std::make_shared<StreamService>();
  stream->latest_prices["HBL"] = 101.0;
  auto opts = options(config_with(0.0, 0.0));
  opts.data_service = stream;
  ce::TradingEngine engine({"HBL"}, bridge, std::move(opts));
  bridge->set_portfolio_service(engine.portfolio);
  bridge->set_engine(&engine);
  EXPECT_EQ(loaded.user->engine(), &engine);

  const auto at = DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 10, 45);
  engine._execute_strategy_for_symbol("HBL", bars({100.0, 101.0}), at);
  const auto trades = engine.portfolio->get_trades(10);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].symbol, "HBL");
  EXPECT_EQ(trades[0].side, "BUY");
  EXPECT_EQ(trades[0].quantity, 4);
  // The hook saw the bar's price in its context.
  EXPECT_EQ(loaded.user->context()["current_prices"], Json({{"HBL", 101.0}}));
  EXPECT_TRUE(loaded.user->get_orders().empty());
}

}  // namespace
}  // namespace stelvo::test::engine::orders
