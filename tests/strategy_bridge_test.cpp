/*
 * Tests the bridge that lets a strategy working on all its symbols at once answer calls that come
 * one symbol at a time. generate_signal collects a table per symbol; when the expected symbols are
 * in, the bridge runs on_data once and turns the orders placed there into answers, with late sides
 * for symbols asked before the run. A Recorder plays the user strategy and places scripted orders,
 * and a fake portfolio feeds the context or makes it fail. The tests read the bridge's underscore
 * fields between calls, so the order of calls inside a test matters.
 */
#include "stelvo/strategy_bridge.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "stelvo/platform/console.hpp"

namespace stelvo::strategy_bridge {
namespace {

using platform::console::CaptureConsole;
using platform::portfolio_service::PositionRecord;

// Makes flat bars one minute apart, the first at second 60: open, high and low equal the close, so
// bars({10, 11.5}) has two rows and a last price of 11.5.
BarFrame bars(std::initializer_list<double> closes) {
  BarFrame f;
  std::int64_t t = 0;
  for (double c : closes) {
    f.push_back({.timestamp = common::datetime::Instant(std::chrono::seconds(t += 60)),
                 .open = c, .high = c, .low = c, .close = c, .volume = 100});
  }
  return f;
}

// A user strategy that records what it is given and places scripted orders.
class Recorder : public Strategy {
 public:
  using Strategy::Strategy;
  void on_data(const BarTables& data) override {
    ++runs;
    // seen is replaced on each run while contexts grows, so contexts.back() belongs to the latest
    // run.
    seen.clear();
    for (const auto& [symbol, table] : data) seen.push_back(symbol);
    contexts.push_back(context());
    for (const auto& order : script) place_order(order);
    // Throws after the orders are placed, so a failing run still leaves them behind.
    if (fail) throw std::runtime_error("hook broke");
  }
  void set_engine(ImmediateExecutor* engine) override {
    // The base has to be called as well, since engine() answers with the pointer stored there.
    Strategy::set_engine(engine);
    ++engine_calls;
  }
  std::optional<int> min_history_bars() const override { return warmup; }

  int runs = 0;
  int engine_calls = 0;
  bool fail = false;
  // Unset means the strategy states no need, which the bridge reports as 0 bars.
  std::optional<int> warmup;
  std::vector<std::string> seen;
  std::vector<StrategyOrder> script;
  std::vector<StrategyContext> contexts;
};

// The tests compare only its address; none reads the empty object it answers.
class FakeEngine : public ImmediateExecutor {
 public:
  Json execute_immediate(const std::string&, const std::string&, std::int64_t,
                         std::optional<double>) override {
    return Json::object();
  }
};

// The two failures can be switched on separately, so a test can break the context before the
// summary is there or after it.
class FakePortfolio : public PortfolioView {
 public:
  PortfolioSummary get_summary() const override {
    if (fail_summary) throw std::runtime_error("summary down");
    return summary;
  }
  Json get_trades(std::int64_t limit) const override {
    // Noted before the throw, so that a failing call leaves its mark too.
    last_limit = limit;
    if (fail_trades) throw std::runtime_error("trades down");
    return Json::array({Json{{"symbol", "OGDC"}}});
  }
  PortfolioSummary summary;
  bool fail_summary = false;
  bool fail_trades = false;
  // Stays 0 until get_trades is called, which shows whether a portfolio was used at all. It is
  // mutable because get_trades is const.
  mutable std::int64_t last_limit = 0;
};

TEST(StrategyBridge, BasicsWarmupNameAndEngine) {
  auto user = std::make_shared<Recorder>(std::vector<std::string>{"OGDC"});
  StrategyBridge plain(user);
  EXPECT_EQ(plain.min_history_bars(), 0);
  user->warmup = 30;
  StrategyBridge bridge(user);
  EXPECT_EQ(bridge.min_history_bars(), 30);
  user->warmup = 5;  // read once
  EXPECT_EQ(bridge.min_history_bars(), 30);
  // The name is the bare class name, though Recorder lives in nested and unnamed namespaces.
  EXPECT_EQ(bridge.get_name(), "Recorder");

  FakeEngine engine;
  bridge.set_engine(&engine);
  EXPECT_EQ(user->engine(), &engine);
  EXPECT_EQ(user->engine_calls, 1);
  EXPECT_THROW(StrategyBridge(nullptr), std::invalid_argument);
}

TEST(StrategyBridge, ForwardsTheUserLevelHooksWithAPricedContext) {
  auto user = std::make_shared<Recorder>(std::vector<std::string>{"OGDC", "PPL"});
  user->script = {{.symbol = "OGDC", .side = "BUY", .quantity = 5}};
  StrategyBridge bridge(user);
  // Through this interface on_data skips the collecting: the strategy runs at once, although PPL
  // has no table.
  UserStrategyHooks& hooks = bridge;
  EXPECT_EQ(hooks.symbols(), user->symbols());
  // The table comes in under a lower-case key and is priced as OGDC, from its last close of 11.5.
  hooks.on_data({{"ogdc", bars({10, 11.5})}});
  ASSERT_EQ(user->runs, 1);
  EXPECT_EQ(user->contexts.back()["current_prices"], Json({{"OGDC", 11.5}}));
  ASSERT_EQ(hooks.get_orders().size(), 1u);
  hooks.clear_orders();
  // Clearing through the bridge has to reach the strategy's own list, or the next run would find
  // the old orders still there.
  EXPECT_TRUE(user->get_orders().empty());
}

TEST(PrepareTable, ColumnAliases) {
  using common::table::Floats;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Floats>> columns;
    Floats want_close;  // empty: no close column
    Floats want_volume;
  };
  const std::vector<Case> cases = {
      {"price becomes close", {{"ts", {1, 2}}, {"price", {5, 6}}, {"volume", {7, 8}}}, {5, 6}, {7, 8}},
      {"own close kept", {{"close", {1, 2}}, {"price", {5, 6}}}, {1, 2}, {}},
      {"upper-case columns", {{"CLOSE", {3, 4}}, {"VOLUME", {9, 9}}}, {3, 4}, {9, 9}},
      {"price wins over CLOSE", {{"CLOSE", {3, 4}}, {"price", {5, 6}}}, {5, 6}, {}},
      {"nothing to alias", {{"open", {1, 1}}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table in(2);
    for (const auto& [name, values] : c.columns) in.set(name, values);
    // A copy to compare with afterwards: prepare_table must put its new columns in a table of its
    // own and leave the input as it was.
    const Table before = in;
    const Table out = prepare_table(in);
    EXPECT_EQ(in, before);
    // Aliasing adds columns and drops none, so price or CLOSE stays beside the new close.
    for (const auto& [name, values] : c.columns) EXPECT_TRUE(out.has(name)) << name;
    if (c.want_close.empty()) {
      // With neither a price nor an upper-case close to draw on, no close column may be made up.
      EXPECT_FALSE(out.has("close") && !in.has("close"));
    } else {
      EXPECT_EQ(out.floats("close"), c.want_close);
    }
    if (c.want_volume.empty()) {
      // A table without volume gets zeros, one for each of its two rows, and as integers, where a
      // volume taken from the input keeps its floats.
      EXPECT_EQ(out.integers("volume"), (common::table::Integers{0, 0}));
    } else {
      EXPECT_EQ(out.floats("volume"), c.want_volume);
    }
  }
}

TEST(StrategyBridgeCycle, RunsOnceWhenTheCollectionIsCompleteAndAnswersLastOrder) {
  auto user = std::make_shared<Recorder>(std::vector<std::string>{"ogdc", "ppl"});
  // OGDC is ordered twice, once in lower case. Symbols match whatever their case and the last
  // order wins, so its side is SELL. The side itself is passed on as written, which is why PPL
  // answers "buy" below.
  user->script = {{.symbol = "ogdc", .side = "BUY", .quantity = 1},
                  {.symbol = "OGDC", .side = "SELL", .quantity = 1},
                  {.symbol = "PPL", .side = "buy", .quantity = 1}};
  StrategyBridge bridge(user);
  // One of two expected symbols is in, so HOLD is only a placeholder here and not a decision of
  // the strategy.
  EXPECT_EQ(bridge.generate_signal("OGDC", bars({10})), "HOLD");
  EXPECT_EQ(user->runs, 0);
  // Answered before the run: provisional until it happens.
  EXPECT_TRUE(bridge.signal_is_provisional("ogdc"));
  EXPECT_EQ(bridge.generate_signal("PPL", bars({20})), "buy");
  EXPECT_EQ(user->runs, 1);
  EXPECT_FALSE(bridge.signal_is_provisional("PPL"));
  EXPECT_FALSE(bridge.signal_is_provisional("OGDC"));
  EXPECT_EQ(user->seen, (std::vector<std::string>{"OGDC", "PPL"}));
  EXPECT_EQ(user->contexts.back()["current_prices"], Json({{"OGDC", 10.0}, {"PPL", 20.0}}));
  // The run's side for the symbol asked before it completed, handed out once.
  const auto late = bridge.take_late_sides();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0], (std::pair<std::string, std::string>{"OGDC", "SELL"}));
  EXPECT_TRUE(bridge.take_late_sides().empty());

  // The next call for the first symbol starts a new cycle with that symbol's own price.
  EXPECT_EQ(bridge.generate_signal("OGDC", bars({11})), "HOLD");
  // The PPL price of the finished cycle is gone: prices are dropped when a new collection starts,
  // so old and new ones never mix.
  EXPECT_EQ(bridge._current_prices, (PriceMap{{"OGDC", 11.0}}));
  EXPECT_EQ(bridge.generate_signal("PPL", bars({21})), "buy");
  EXPECT_EQ(user->runs, 2);
}

TEST(StrategyBridgeCycle, AMissingFirstSymbolNeverRepeatsTheOldSides) {
  auto user = std::make_shared<Recorder>(std::vector<std::string>{"A", "B", "C"});
  // A gets no order. So of A and B, both answered before the run, only B has a late side to hand
  // out.
  user->script = {{.symbol = "B", .side = "BUY", .quantity = 1},
                  {.symbol = "C", .side = "SELL", .quantity = 1}};
  StrategyBridge bridge(user);
  bridge.generate_signal("A", bars({1}));
  bridge.generate_signal("B", bars({2}));
  EXPECT_EQ(bridge.generate_signal("C", bars({3})), "SELL");
  ASSERT_EQ(bridge.take_late_sides().size(), 1u);  // B's BUY, acted on in its own cycle
  // Next cycle, A has no data and is not asked: B and C were answered already, so they
  // start a new collection instead of answering BUY and SELL again.
  EXPECT_EQ(bridge.generate_signal("B", bars({2})), "HOLD");
  EXPECT_EQ(bridge.generate_signal("C", bars({3})), "HOLD");
  EXPECT_EQ(user->runs, 1);
  // The flag went down when the new collection started, and only a run raises it again. With A
  // still missing no run came.
  EXPECT_FALSE(bridge._cycle_processed);
  // No run came for them: both answers stay provisional, and no late side is handed out.
  EXPECT_TRUE(bridge.signal_is_provisional("B"));
  EXPECT_TRUE(bridge.signal_is_provisional("C"));
  EXPECT_TRUE(bridge.take_late_sides().empty());
}

TEST(StrategyBridgeCycle, ASymbolOutsideTheLastCycleRestartsTheCollection) {
  auto user = std::make_shared<Recorder>(std::vector<std::string>{"S1", "S2"});
  StrategyBridge bridge(user);
  bridge.generate_signal("S1", bars({1}));
  bridge.generate_signal("S2", bars({2}));
  EXPECT_EQ(user->runs, 1);
  // S3 is not one of the strategy's symbols. Arriving after a finished cycle, it opens a new
  // collection that holds its own table alone, and the expected list does not grow.
  EXPECT_EQ(bridge.generate_signal("S3", bars({3})), "HOLD");
  EXPECT_EQ(bridge._all_symbols_data.size(), 1u);
  EXPECT_EQ(bridge._expected_symbols, (std::vector<std::string>{"S1", "S2"}));
  bridge.generate_signal("S1", bars({1}));
  bridge.generate_signal("S2", bars({2}));
  // S1 and S2 complete the second cycle, and the table of S3 goes into the run with them.
  EXPECT_EQ(user->runs, 2);
  EXPECT_EQ(user->seen, (std::vector<std::string>{"S1", "S2", "S3"}));
}

TEST(StrategyBridgeCycle, WithoutSymbolsEveryCallIsACycleAndEmptyTablesAddNoPrice) {
  auto user = std::make_shared<Recorder>();
  StrategyBridge bridge(user);
  // With no expected symbols a single table completes the collection, even an empty one. It counts
  // as data but has no last close, so no price is noted.
  bridge.generate_signal("X", BarFrame{});
  EXPECT_EQ(user->runs, 1);
  EXPECT_FALSE(bridge.signal_is_provisional("X"));  // its own cycle: decided at once
  EXPECT_TRUE(bridge._current_prices.empty());
  EXPECT_EQ(bridge._all_symbols_data.size(), 1u);
  bridge.generate_signal("X", bars({4}));
  EXPECT_EQ(user->runs, 2);
}

TEST(StrategyBridgeCycle, AFailingHookIsLoggedAndItsOrdersStillCount) {
  auto user = std::make_shared<Recorder>(std::vector<std::string>{"A"});
  user->script = {{.symbol = "A", .side = "BUY", .quantity = 1}};
  user->fail = true;
  StrategyBridge bridge(user);
  CaptureConsole console;
  EXPECT_EQ(bridge.generate_signal("A", bars({1})), "BUY");
  EXPECT_TRUE(console.contains("[StrategyBridge] Error in Recorder.on_data: hook broke"));
  // A failed run still closes the cycle, so the hook is not run again for the same tables.
  EXPECT_TRUE(bridge._cycle_processed);
}

TEST(StrategyBridgeSignals, FullRangeTable) {
  struct Case {
    std::string side;
    std::int64_t want;
  };
  // generate_signals gives one side to the whole table, here three equal rows. Only upper-case BUY
  // and SELL map to 1 and -1, so "buy" becomes 0, although generate_signal hands the same text
  // through.
  for (const auto& c : std::vector<Case>{{"BUY", 1}, {"SELL", -1}, {"HOLD", 0}, {"buy", 0}}) {
    SCOPED_TRACE(c.side);
    auto user = std::make_shared<Recorder>();
    user->script = {{.symbol = "A", .side = c.side, .quantity = 1}};
    StrategyBridge bridge(user);
    // This call makes A the current symbol. generate_signals takes no symbol and works for the one
    // asked last.
    bridge.generate_signal("A", bars({1}));
    const BarFrame input = bars({1, 2, 3});
    const SignalFrame out = bridge.generate_signals(input);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out.signal(), std::vector<std::int64_t>(3, c.want));
  }
  // Before any per-symbol call the symbol is "UNKNOWN"; an empty table gives an empty one.
  auto user = std::make_shared<Recorder>();
  user->script = {{.symbol = "UNKNOWN", .side = "SELL", .quantity = 1}};
  StrategyBridge bridge(user);
  const SignalFrame empty = bridge.generate_signals(BarFrame{});
  EXPECT_TRUE(empty.empty());
  // The signal column is there even without rows, so a reader needs no special case for empty
  // input.
  EXPECT_TRUE(empty.table.has("signal"));
  EXPECT_EQ(bridge._current_symbol, "UNKNOWN");
}

TEST(StrategyBridgeSignals, MultiSymbolRunThenEmptiedMaps) {
  auto user = std::make_shared<Recorder>(std::vector<std::string>{"A", "B", "C"});
  StrategyBridge bridge(user);
  bridge.generate_signal("A", bars({1}));
  bridge.generate_signal("B", bars({2}));
  user->fail = true;
  CaptureConsole console;
  // Two collected tables are enough for a run over several symbols, though C is missing. The maps
  // are emptied after it, and the generate_signal call that follows sees one table for three
  // expected symbols. It therefore does not run the strategy again, and runs stays at 1.
  const SignalFrame out = bridge.generate_signals(bars({1, 2}));
  EXPECT_EQ(user->runs, 1);
  EXPECT_EQ(user->seen, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(console.contains("[StrategyBridge] Error in multi-symbol on_data: hook broke"));
  EXPECT_EQ(out.size(), 2u);
  // generate_signal then collected B's table again.
  EXPECT_EQ(bridge._all_symbols_data.size(), 1u);
}

TEST(StrategyContext, DefaultsPricesAndPositions) {
  auto user = std::make_shared<Recorder>();
  StrategyBridge bridge(user);
  bridge._current_prices = {{"OGDC", 100.0}};
  const Json bare = bridge.build_context(PriceMap{});
  // An empty price map falls back to the bridge's own prices. Comparing the dumped text also fixes
  // the order of the keys.
  EXPECT_EQ(bare.dump(), R"({"current_prices":{"OGDC":100.0},"positions":[],"portfolio_summary":{},"trades":[]})");

  auto first = std::make_shared<FakePortfolio>();
  auto portfolio = std::make_shared<FakePortfolio>();
  portfolio->summary.cash = 1000.5;
  portfolio->summary.equity = 2000.25;
  portfolio->summary.positions = {PositionRecord{.symbol = "OGDC", .qty = 10, .avg_cost = 90.0},
                                  PositionRecord{.symbol = "PPL", .qty = 5, .avg_cost = 50.0},
                                  PositionRecord{.symbol = "", .qty = 1, .avg_cost = 1.0}};
  bridge.set_portfolio_service(std::shared_ptr<PortfolioView>(first));
  // The second service replaces the first. The limits at the end prove it: 100 was asked of this
  // one, and the first still has 0.
  bridge.set_portfolio_service(std::shared_ptr<PortfolioView>(portfolio));
  const Json ctx = bridge.build_context();
  EXPECT_EQ(ctx["portfolio_summary"].dump(),
            R"({"cash":1000.5,"equity":2000.25,"unrealized_pnl":0.0,"realized_pnl":0.0,"last_updated":null})");
  // OGDC is valued at its current price, 10 * 100.0 = 1000.0. PPL has no price, so its average
  // cost takes that place: 5 * 50.0 = 250.0.
  EXPECT_EQ(ctx["positions"].dump(),
            R"([{"symbol":"OGDC","qty":10,"avg_cost":90.0,"market_value":1000.0,"current_price":100.0},)"
            R"({"symbol":"PPL","qty":5,"avg_cost":50.0,"market_value":250.0,"current_price":50.0}])");
  EXPECT_EQ(ctx["trades"].size(), 1u);
  EXPECT_EQ(portfolio->last_limit, 100);
  EXPECT_EQ(first->last_limit, 0);
}

TEST(StrategyContext, PartialFailuresKeepWhatWasBuilt) {
  auto user = std::make_shared<Recorder>();
  auto portfolio = std::make_shared<FakePortfolio>();
  portfolio->summary.positions = {PositionRecord{.symbol = "OGDC", .qty = 1, .avg_cost = 2.0}};
  StrategyBridge bridge(user, std::shared_ptr<PortfolioView>(portfolio));
  {
    // The trades are fetched after the summary and positions are built, so this failure costs only
    // the trades.
    portfolio->fail_trades = true;
    CaptureConsole console;
    const Json ctx = bridge.build_context();
    EXPECT_EQ(ctx["positions"].size(), 1u);
    EXPECT_FALSE(ctx["portfolio_summary"].empty());
    EXPECT_TRUE(ctx["trades"].empty());
    EXPECT_EQ(console.text(), "[StrategyBridge] Warning: Could not build context: trades down\n");
  }
  {
    // fail_trades is still set, but the summary is asked first and its failure ends the build, so
    // one warning is printed and not two.
    portfolio->fail_summary = true;
    CaptureConsole console;
    const Json ctx = bridge.build_context();
    EXPECT_TRUE(ctx["positions"].empty());
    EXPECT_TRUE(ctx["portfolio_summary"].empty());
    EXPECT_EQ(console.text(), "[StrategyBridge] Warning: Could not build context: summary down\n");
  }
}

}  // namespace
}  // namespace stelvo::strategy_bridge
