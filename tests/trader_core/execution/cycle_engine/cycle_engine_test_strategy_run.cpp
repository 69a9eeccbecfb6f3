// Strategy runs in stream mode: the user-level road (data hook, placed orders, clearing), the
// built-in road (per-bar answer, sized as the batch cycle sizes), the evaluation on seeded
// bars at start-up, and a stream-mode engine killed after a fill.
#include <gtest/gtest.h>

#include "order_fixture.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/trader_core/strategies/momentum.hpp"

namespace stelvo::test::engine::orders {
namespace {

using strategy_api::StrategyOrder;

// The shipped engine, but an order of `failing_quantity` shares fails outright.
class FailingOrderEngine : public ce::TradingEngine {
 public:
  using ce::TradingEngine::TradingEngine;
  // No order here has a negative quantity, so with -1 each order goes to the shipped engine until
  // a test sets another value.
  std::int64_t failing_quantity = -1;
  Json execute_order(const std::string& symbol, const std::string& side, std::int64_t quantity,
                     const ce::ExecuteOrderOptions& options) override {
    // Thrown before the base method is called, so the failing order leaves no trade and no change
    // of cash.
    if (quantity == failing_quantity) throw std::runtime_error("order desk on fire");
    return ce::TradingEngine::execute_order(symbol, side, quantity, options);
  }
};

// Tests call the strategy run directly with a frame of bars instead of waiting for a stream event.
// Bars decide what is ordered and the stream's price decides what it costs, so a test can set the
// two apart.
class StrategyRunTest : public OrderTest {
 protected:
  // The stream exists by now, because its initializer runs before this body.
  StrategyRunTest() { stream->latest_prices["HBL"] = 100.0; }

  // Returns the concrete type so that a test can set failing_quantity. Slippage and commission are
  // 0, which leaves the stream's quote as the one thing that moves a fill price.
  std::unique_ptr<FailingOrderEngine> make_run_engine(
      std::shared_ptr<strategy_api::BaseStrategy> strategy,
      std::vector<std::string> symbols = {"HBL"}) {
    auto opts = options(config_with(0.0, 0.0));
    opts.data_service = stream;
    return std::make_unique<FailingOrderEngine>(std::move(symbols), std::move(strategy),
                                                std::move(opts));
  }

  // Trades of a bar run must carry this time. It is a fixed past moment, so a trade stamped with
  // some other clock would show up.
  static DateTime bar_time() {
    return DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 10, 45);
  }

  std::vector<platform::portfolio_service::Trade> trades_oldest_first(const ce::TradingEngine& e) {
    // The portfolio gives the newest trade first; the tests read them in the order in which they
    // were placed.
    auto t = e.portfolio->get_trades(100);
    std::reverse(t.begin(), t.end());
    return t;
  }

  std::shared_ptr<StreamService> stream = std::make_shared<StreamService>();
};

// Of the five orders two are executed. Symbols are compared without regard to case, and an order
// without a side is taken as a buy. A dropped or refused order does not hold back those after it.
TEST_F(StrategyRunTest, UserOrdersOfTheBarsSymbolAreExecutedWithTheirDefaults) {
  auto user = std::make_shared<UserStrategy>(std::vector<std::string>{"HBL", "UBL"});
  user->to_place = {
      {.symbol = "hbl", .side = "BUY", .quantity = 10},  // the run's symbol in lower case
      {.symbol = "UBL", .side = "BUY", .quantity = 5},   // another symbol: dropped
      {.symbol = "", .side = "BUY", .quantity = 5},      // no symbol: dropped
      {.symbol = "HBL", .side = "BUY", .quantity = 0},   // no quantity: refused by the order
      StrategyOrder{.symbol = "HBL", .quantity = 3},     // no side: a buy
  };
  auto engine = make_run_engine(user);
  const BarFrame df = bars({99.0, 100.0});
  engine->_execute_strategy_for_symbol("hbl", df, bar_time());

  ASSERT_EQ(user->last_data.size(), 1u);
  EXPECT_EQ(user->last_data.begin()->first, "hbl") << "the data record keys the symbol as passed";
  EXPECT_EQ(user->last_data.begin()->second, df);
  const auto trades = trades_oldest_first(*engine);
  // The sizes 10 and 3 are unique among the orders, so they identify which two got through. The
  // UBL order of 5 must not be booked under HBL.
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].symbol, "HBL");
  EXPECT_EQ(trades[0].quantity, 10);
  EXPECT_EQ(trades[1].quantity, 3);
  EXPECT_EQ(trades[1].side, "BUY");
  EXPECT_EQ(trades[0].ts, bar_time());
  // Slippage is 0, but a buy pays the stream's ask, which is 100.05 for a latest price of 100.
  EXPECT_TRUE(console.contains("✅ [strategy_bar_close] BUY 10 HBL @ 100.05"));
  EXPECT_FALSE(console.contains("UBL"));
  EXPECT_TRUE(user->get_orders().empty()) << "dropped orders go with the rest";
  // The orders are cleared once for the whole run, not once per order.
  EXPECT_EQ(user->clear_calls, 1);
  EXPECT_TRUE(engine->portfolio->get_position("UBL") == std::nullopt);
}

TEST_F(StrategyRunTest, AFailingOrderInTheMiddleDoesNotStopTheOthers) {
  auto user = std::make_shared<UserStrategy>();
  user->to_place = {{.symbol = "HBL", .side = "BUY", .quantity = 10},
                    {.symbol = "HBL", .side = "BUY", .quantity = 13},
                    {.symbol = "HBL", .side = "SELL", .quantity = 4}};
  auto engine = make_run_engine(user);
  // The quantity picks out the order that breaks, the second of the three.
  engine->failing_quantity = 13;
  engine->_execute_strategy_for_symbol("HBL", bars({100.0}), bar_time());
  // An error of a single order has its own message, followed by a line with the error type. The
  // run's outer message, tested further down, is for failures that end the run.
  EXPECT_TRUE(console.contains(
      "Failed to execute strategy order for HBL: order desk on fire\nruntime_error: order desk on "
      "fire\n"))
      << console.text();
  const auto trades = trades_oldest_first(*engine);
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[1].side, "SELL");
  // 10 bought less 4 sold: the sell after the failed order was carried out, and the 13 shares were
  // not booked.
  EXPECT_EQ(engine->portfolio->get_position("HBL")->qty, 6);
  EXPECT_TRUE(user->get_orders().empty());
}

TEST_F(StrategyRunTest, NoOrderIsExecutedTwice) {
  auto user = std::make_shared<UserStrategy>();
  auto engine = make_run_engine(user);

  user->to_place = {{.symbol = "HBL", .side = "BUY", .quantity = 10}};
  engine->_execute_strategy_for_symbol("HBL", bars({100.0}), bar_time());
  // The strategy places nothing new in this run, so a second trade could come only from an order
  // that was left over.
  engine->_execute_strategy_for_symbol("HBL", bars({100.0, 101.0}), bar_time());
  EXPECT_EQ(engine->portfolio->get_trades(10).size(), 1u);
  EXPECT_EQ(user->clear_calls, 1) << "a run without orders does not clear";

  // Clearing fails: nothing of the run is executed, and the next run executes each order
  // once.
  user->to_place = {{.symbol = "HBL", .side = "BUY", .quantity = 7}};
  // Orders are cleared before they are executed. With the reverse order of steps, a failing clear
  // would leave executed orders in the strategy and the next run would send them again.
  user->clear_failure = "clear broke";
  engine->_execute_strategy_for_symbol("HBL", bars({100.0}), bar_time());
  EXPECT_TRUE(console.contains("Strategy execution error for HBL: clear broke\n"));
  // Still the one trade from the first part: the 7 shares wait in the strategy and have not been
  // sent.
  EXPECT_EQ(engine->portfolio->get_trades(10).size(), 1u);
  user->clear_failure.reset();
  engine->_execute_strategy_for_symbol("HBL", bars({100.0}), bar_time());
  // This extra run must find nothing. The position is then 10 + 7 = 17; executing the waiting
  // order twice would give 24.
  engine->_execute_strategy_for_symbol("HBL", bars({100.0}), bar_time());
  EXPECT_EQ(engine->portfolio->get_position("HBL")->qty, 17);
}

TEST_F(StrategyRunTest, FailuresOfTheStrategyEndTheRunWithTheOuterMessage) {
  struct Case {
    const char* name;
    // Sets the one failure of the case on a fresh strategy that already has an order to place.
    std::function<void(UserStrategy&)> arm;
    const char* line;
    // Shows how far the run got: a failing data hook ends it before the orders are fetched, while
    // the second case fails in the fetch itself.
    int get_calls;
  } cases[] = {
      {"data hook", [](UserStrategy& u) { u.on_data_failure = "hook broke"; },
       "Strategy execution error for hbl: hook broke\nruntime_error: hook broke\n", 0},
      {"get_orders", [](UserStrategy& u) { u.get_failure = "no orders today"; },
       "Strategy execution error for hbl: no orders today\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case, so a line printed by an earlier case cannot satisfy this one.
    CaptureConsole lines;
    auto user = std::make_shared<UserStrategy>();
    user->to_place = {{.symbol = "HBL", .side = "BUY", .quantity = 10}};
    c.arm(*user);
    auto engine = make_run_engine(user);
    engine->_execute_strategy_for_symbol("hbl", bars({100.0}), bar_time());
    EXPECT_TRUE(lines.contains(c.line)) << lines.text();
    EXPECT_EQ(user->get_calls, c.get_calls);
    // Neither failure reaches the clearing step, and no order may be sent without it.
    EXPECT_EQ(user->clear_calls, 0);
    EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
  }
}

// A built-in strategy gives an answer instead of placing orders, and the engine turns it into one.
// A BUY needs a flat position and gets the configured size; a SELL closes the whole holding and
// never opens a short.
TEST_F(StrategyRunTest, BuiltInStrategiesTradeOnTheirPerBarAnswer) {
  struct Case {
    const char* name;
    const char* answer;
    std::int64_t held;
    // None means that no order may be sent, so the portfolio must show no trade.
    std::optional<std::pair<std::string, std::int64_t>> order;  // side and quantity sent
  } cases[] = {
      // position_notional 100,000 at the last close 200: 500 shares.
      {"buy when flat: the configured size", "BUY", 0,
       std::pair<std::string, std::int64_t>{"BUY", 500}},
      {"buy while holding: nothing", "BUY", 40, std::nullopt},
      {"sell while holding: all of it", "SELL", 40,
       std::pair<std::string, std::int64_t>{"SELL", 40}},
      {"sell when flat: nothing", "SELL", 0, std::nullopt},
      {"hold: nothing", "HOLD", 40, std::nullopt},
      {"any other text: nothing", "buy", 0, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builtin = std::make_shared<SignalStrategy>();
    builtin->answer = c.answer;
    auto opts = options(config_with(0.0, 0.0));
    opts.data_service = stream;
    // Cases must not share a portfolio: a holding left by one would turn the next BUY into
    // nothing.
    opts.bot_id = "builtin" + std::to_string(n++);
    auto engine = std::make_unique<ce::TradingEngine>(std::vector<std::string>{"HBL"}, builtin,
                                                      std::move(opts));
    if (c.held != 0) engine->portfolio->upsert_position("HBL", c.held, 90.0);
    // The last close is 200 while the stream quotes 100. The expected 500 shares prove that the
    // size comes from the bar; the quote would give 1,000.
    engine->_execute_strategy_for_symbol("hbl", bars({190.0, 200.0}), bar_time());
    ASSERT_EQ(builtin->asked.size(), 1u);
    // The strategy is asked once, with the symbol as it was passed and both bars. The trade is
    // booked under the upper-case HBL all the same.
    EXPECT_EQ(builtin->asked[0], (std::pair<std::string, std::size_t>{"hbl", 2}));
    const auto trades = engine->portfolio->get_trades(10);
    if (!c.order) {
      EXPECT_TRUE(trades.empty());
      continue;
    }
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].symbol, "HBL");
    EXPECT_EQ(trades[0].side, c.order->first);
    EXPECT_EQ(trades[0].quantity, c.order->second);
    EXPECT_EQ(trades[0].ts, bar_time());
  }
}

TEST_F(StrategyRunTest, AFailingBuiltInAnswerIsPrintedAndNothingTrades) {
  auto builtin = std::make_shared<SignalStrategy>();
  // The strategy throws instead of answering. The run must catch this itself, as the call below
  // has no handler around it.
  builtin->failure = "not enough bars";
  auto engine = make_run_engine(builtin);
  engine->_execute_strategy_for_symbol("HBL", bars({100.0}), bar_time());
  EXPECT_TRUE(console.contains("Strategy execution error for HBL: not enough bars\n"));
  EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
}

TEST_F(StrategyRunTest, AShippedBuiltInStrategyTradesItsCrossingsOnClosedBars) {
  namespace momentum = trader_core::strategies::momentum;
  auto sma =
      std::make_shared<momentum::SMAMomentumStrategy>(momentum::SMAMomentumParams{.ma_period = 3});
  auto engine = make_run_engine(sma);
  // The close crosses above its 3-bar average on the last bar: a buy of 100,000 / 12 shares
  // at the stream's ask.
  stream->latest_prices["HBL"] = 12.0;
  // The averages of the last three closes are 9.67 at the 9 and 10.33 at the 12, so the close goes
  // from below to above. 100,000 / 12 is 8,333.33, cut to 8,333 shares.
  engine->_execute_strategy_for_symbol("HBL", bars({10, 10, 10, 10, 9, 12}), bar_time());
  ASSERT_EQ(engine->portfolio->get_trades(10).size(), 1u);
  EXPECT_EQ(engine->portfolio->get_position("HBL")->qty, 8333);
  EXPECT_TRUE(console.contains("✅ [strategy_bar_close] BUY 8333 HBL @ 12.01"));
  // No crossing on the next bar: nothing. Then it crosses below: the whole holding is sold.
  engine->_execute_strategy_for_symbol("HBL", bars({10, 10, 10, 10, 9, 12, 13}), bar_time());
  EXPECT_EQ(engine->portfolio->get_trades(10).size(), 1u);
  // Fills use the stream's price, so it has to follow the bars by hand. Otherwise the sale would
  // be priced near 12.
  stream->latest_prices["HBL"] = 8.0;
  // The average is now (12 + 13 + 8) / 3 = 11 and the close of 8 lies below it, after 13 lay
  // above.
  engine->_execute_strategy_for_symbol("HBL", bars({10, 10, 10, 10, 9, 12, 13, 8}), bar_time());
  const auto held = engine->portfolio->get_position("HBL");
  // A closed position may be gone or may remain with quantity 0; both count as flat.
  EXPECT_EQ(held ? held->qty : 0, 0);
  EXPECT_TRUE(console.contains("✅ [strategy_bar_close] SELL 8333 HBL @ 8.00"));
  EXPECT_EQ(engine->_strategy_name, "SMAMomentumStrategy");
}

// Adds nothing to the fixture; it gives the start-up evaluation a suite name of its own.
class SeededEvaluationTest : public StrategyRunTest {};

// Each symbol with held bars goes through the same run as a closed bar does, in the order of the
// engine's symbol list. A symbol without bars is skipped and counted.
TEST_F(SeededEvaluationTest, RunsOncePerSymbolOnTheHeldBarsAtTheCurrentTime) {
  stream->bar_history["HBL"] = bars({98.0, 99.0, 100.0});
  stream->bar_history["MCB"] = bars({50.0});
  auto builtin = std::make_shared<SignalStrategy>();
  builtin->answer = "BUY";
  auto engine = make_run_engine(builtin, {"HBL", "UBL", "MCB"});
  // Differs from MCB's close of 50: the size is 100,000 / 50 = 2,000 shares, but they are paid at
  // 40.02.
  stream->latest_prices["MCB"] = 40.0;
  // Opened after the engine is built, because the whole text is compared and start-up output would
  // spoil it.
  CaptureConsole lines;
  engine->_evaluate_strategy_with_seeded_data();
  const std::string sep(70, '=');
  EXPECT_EQ(
      lines.text(),
      "\n" + sep + "\n" + "🔍 Initial Strategy Evaluation with Seeded Historical Data\n" + sep +
          "\n" +
          "  📊 HBL: 3 bar(s) available\n"
          "✅ [strategy_bar_close] BUY 1000 HBL @ 100.05 | Commission: 0.00 | Slippage: 0.0 bps\n"
          "  ⏭️  UBL: No historical bars (will wait for WebSocket bars)\n"
          "  📊 MCB: 1 bar(s) available\n"
          "✅ [strategy_bar_close] BUY 2000 MCB @ 40.02 | Commission: 0.00 | Slippage: 0.0 bps\n" +
          sep + "\n" +
          "✅ Initial evaluation complete: 2 symbol(s) evaluated\n"
          "⏭️  Skipped: 1 symbol(s) (no historical data)\n"
          "📊 Strategy will now react to live WebSocket bar close events\n" +
          sep + "\n\n");
  // The orders carry the current time, not the start of the last seeded bar.
  for (const auto& trade : engine->portfolio->get_trades(10)) {
    EXPECT_EQ(trade.ts.instant(), clock->now()) << trade.symbol;
  }
}

TEST_F(SeededEvaluationTest, FailuresAndEmptyHistoriesAreSkippedAndCounted) {
  struct Failing final : FakeStreamFeed {
    platform::frames::BarFrame get_bar_history(const std::string& symbol,
                                               std::optional<int> count) override {
      // Only UBL breaks, and it stands between the two others, so MCB shows that the evaluation
      // goes on after an error.
      if (symbol == "UBL") throw platform::errors::DataProviderError("bar builder gone");
      return FakeStreamFeed::get_bar_history(symbol, count);
    }
  };
  auto service = std::make_shared<Failing>();
  service->bar_history["MCB"] = bars({50.0});
  auto user = std::make_shared<UserStrategy>();
  user->on_data_failure = "strategy broke";  // handled by the run: still counts as evaluated
  auto opts = options(config_with(0.0, 0.0));
  opts.data_service = service;
  ce::TradingEngine engine({"HBL", "UBL", "MCB"}, user, std::move(opts));
  CaptureConsole lines;
  engine._evaluate_strategy_with_seeded_data();
  EXPECT_TRUE(lines.contains("  ⏭️  HBL: No historical bars (will wait for WebSocket bars)\n"));
  EXPECT_TRUE(lines.contains("  ❌ UBL: Error during initial evaluation: bar builder gone\n"));
  EXPECT_TRUE(lines.contains("Strategy execution error for MCB: strategy broke\n"));
  // MCB is the one evaluated. Both HBL, which has no bars, and UBL, whose request failed, are
  // counted as skipped under the same wording.
  EXPECT_TRUE(
      lines.contains("✅ Initial evaluation complete: 1 symbol(s) evaluated\n"
                     "⏭️  Skipped: 2 symbol(s) (no historical data)\n"));
}

TEST_F(SeededEvaluationTest, NoBarsAnywhereTakesTheWaitingBranch) {
  auto engine = make_run_engine(std::make_shared<SignalStrategy>(), {"HBL", "UBL"});
  CaptureConsole lines;
  engine->_evaluate_strategy_with_seeded_data();
  const std::string sep(70, '=');
  // The expected text is one unbroken piece, so it also proves that no line with a count of
  // skipped symbols comes between the separator and the waiting message.
  EXPECT_TRUE(
      lines.contains("  ⏭️  HBL: No historical bars (will wait for WebSocket bars)\n"
                     "  ⏭️  UBL: No historical bars (will wait for WebSocket bars)\n" +
                     sep + "\n" +
                     "ℹ️  No symbols evaluated (no seeded historical data)\n"
                     "📊 Strategy will evaluate when first bar closes from WebSocket\n" +
                     sep + "\n\n"))
      << lines.text();
}

TEST_F(SeededEvaluationTest, NothingOutsideStreamModeOrWithoutBarHistory) {
  // Shared by both services, so the single check after the loop covers them both. Its BUY answer
  // would lead to a trade if it were ever asked.
  auto builtin = std::make_shared<SignalStrategy>();
  builtin->answer = "BUY";
  // Every stream provider offers bar history; one that holds none prints the waiting
  // branch (NoBarsAnywhereTakesTheWaitingBranch) and asks no strategy either.
  struct StreamWithoutHistory final : FakeStreamFeed {};
  auto rest = std::make_shared<FakeDataService>();  // has bar history, but is no stream
  rest->bar_history["HBL"] = bars({100.0});
  // A braced list needs one element type, hence the casts to the common base.
  for (std::shared_ptr<platform::data_service::DataService> service :
       {std::static_pointer_cast<platform::data_service::DataService>(rest),
        std::static_pointer_cast<platform::data_service::DataService>(
            std::make_shared<StreamWithoutHistory>())}) {
    auto opts = options(config_with(0.0, 0.0));
    opts.data_service = service;
    ce::TradingEngine engine({"HBL"}, builtin, std::move(opts));
    CaptureConsole lines;
    engine._evaluate_strategy_with_seeded_data();
    // Silence is required of the service that is no stream. The stream without bars prints its
    // waiting text, so its output is not compared.
    if (service == rest) {
      EXPECT_EQ(lines.text(), "");
    }
  }
  EXPECT_TRUE(builtin->asked.empty());
}

TEST_F(StrategyRunTest, AStreamEngineKilledAfterAFillWarmStartsWithItsTrades) {
  auto user = std::make_shared<UserStrategy>();
  // Declared outside the block because it must outlive the first engine.
  PortfolioSummary after_fill;
  {
    // The engine is destroyed at the end of this block, so whatever the second one knows must have
    // been saved when the fill was booked.
    auto engine = make_run_engine(user);
    user->to_place = {{.symbol = "HBL", .side = "BUY", .quantity = 250}};
    engine->_execute_strategy_for_symbol("HBL", bars({100.0}), bar_time());
    after_fill = engine->portfolio->get_summary();
    ASSERT_EQ(after_fill.positions.size(), 1u);
    // Dropped without stop(), as a killed process would leave it.
  }
  auto config = config_with(0.0, 0.0);
  // Tells the new engine to take up the saved account instead of starting afresh with the
  // configured cash.
  config->warm_start = true;
  auto opts = options(config);
  opts.data_service = stream;
  // Has to be in place before the engine is built, as the restored positions are printed during
  // construction.
  CaptureConsole lines;
  ce::TradingEngine restarted({"HBL"}, user, std::move(opts));
  const PortfolioSummary summary = restarted.portfolio->get_summary();
  // The 250 shares at 100.05 cost 25,012.50. Cash equal to that after the fill shows that the
  // purchase was neither lost nor charged a second time.
  EXPECT_NEAR(summary.cash, after_fill.cash, 0.005);
  ASSERT_EQ(summary.positions.size(), 1u);
  EXPECT_EQ(summary.positions[0].qty, 250);
  EXPECT_DOUBLE_EQ(summary.positions[0].avg_cost, after_fill.positions[0].avg_cost);
  EXPECT_TRUE(lines.contains("Updated position: HBL x 250 @ 100.05\n"));
}

}  // namespace
}  // namespace stelvo::test::engine::orders
