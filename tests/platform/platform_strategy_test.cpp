/*
 * Exercises column-wise market data frames and the two strategy styles that consume them, using
 * GoogleTest with small hand-made price series. Bars flow from the helper that turns closes into a
 * frame, through a full-range signal pass, to the BUY, SELL or HOLD text a caller receives for the
 * newest bar. The other style reacts to a data hook by queuing orders, or by calling an executor
 * directly. Tests share no mutable state: each builds its own frames, strategies and recorders, so
 * they can run in any order.
 */
#include "stelvo/platform/strategy.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/frames.hpp"

namespace st = stelvo::platform::strategy;
namespace fr = stelvo::platform::frames;
namespace dt = stelvo::common::datetime;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// The date is fixed and the clock is UTC, so expected local times can be worked out by hand: at(4,
// 30) reads as 09:30 at +05:00.
dt::Instant at(int hour, int minute) {
  return dt::DateTime::aware(dt::Zone::utc(), 2024, 3, 4, hour, minute).instant();
}

// Bars are 15 minutes apart, and high and low sit one above and one below the close. A close of 11
// therefore gives a high of 12, which later assertions rely on.
fr::BarFrame closes(const std::vector<double>& values) {
  fr::BarFrame bars;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double c = values[i];
    bars.push_back({.timestamp = at(4, 30) + std::chrono::minutes(15 * i),
                    .open = c, .high = c + 1, .low = c - 1, .close = c, .volume = 100});
  }
  return bars;
}

// Buys when the close rises above the previous close, sells when it falls below: a
// strategy that defines only the full-range pass, as most built-in ones do.
class StepStrategy : public st::BaseStrategy {
 public:
  // A change needs a previous close, so two bars are the least that can produce a signal.
  StepStrategy() { set_min_history_bars(2); }
  fr::SignalFrame generate_signals(const fr::BarFrame& table) override {
    auto out = fr::SignalFrame::from_bars(table);
    // The first row has no previous close, so its change stays NaN and its signal keeps the zero
    // that from_bars puts there. Starting the loop at 1 also keeps i - 1 in range and makes an
    // empty table a no-op.
    std::vector<double> change(table.size(), std::nan(""));
    for (std::size_t i = 1; i < table.size(); ++i) {
      change[i] = table.close[i] - table.close[i - 1];
      out.signal()[i] = change[i] > 0 ? 1 : change[i] < 0 ? -1 : 0;
    }
    out.set_column("change", std::move(change));
    return out;
  }
};

}  // namespace

TEST(BarFrame, AppendsReadsAndTakesTheNewestRowsWithoutTheRest) {
  auto bars = closes({10, 11, 12, 13});
  // The zone changes only how times are read: the stored instant stays 04:30 UTC.
  bars.zone = dt::Zone::named("Asia/Karachi");
  EXPECT_EQ(bars.size(), 4u);
  EXPECT_EQ(bars.back().close, 13);
  EXPECT_EQ(bars.row(1).high, 12);
  EXPECT_EQ(bars.time_at(0).isoformat(), "2024-03-04T09:30:00+05:00");

  struct Case {
    // Asking for more rows than exist (10 of 4) yields the whole frame, and asking for 0 yields an
    // empty one that still has a valid shape and the same zone.
    std::size_t n;
    std::vector<double> want;
  } cases[] = {{2, {12, 13}}, {4, {10, 11, 12, 13}}, {10, {10, 11, 12, 13}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto tail = bars.tail(c.n);
    EXPECT_EQ(tail.close, c.want);
    EXPECT_EQ(tail.size(), c.want.size());
    EXPECT_EQ(tail.zone, bars.zone);
    EXPECT_NO_THROW(tail.check_shape());
  }

  // Columns are separate vectors that can be edited one by one, so a frame can lose its shape.
  // Here volume has 3 values while the frame still counts 4 rows.
  bars.volume.pop_back();
  try {
    bars.check_shape();
    FAIL() << "a short column must be reported";
  } catch (const std::logic_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("'volume' holds 3 values for 4 rows"));
  }
}

TEST(IntradayFrame, FurtherColumnsAppearWhenFirstCarriedAndReadBackAsAbsent) {
  fr::IntradayFrame window;
  window.push_back({.ts = at(4, 31), .price = 100.0, .volume = 10});
  // The first high arrives on the second row, so the column has to be padded for the row before
  // it. The padding is NaN in the raw column but nullopt when read through row().
  window.push_back({.ts = at(4, 32), .price = 101.0, .volume = 5, .high = 101.5});
  window.push_back({.ts = at(4, 33), .price = 99.0, .volume = 0, .high = 100.0, .low = 98.5});
  EXPECT_NO_THROW(window.check_shape());
  EXPECT_FALSE(window.has_open());
  // This must stop the test on failure, since the next line indexes into the column.
  ASSERT_TRUE(window.has_high());
  EXPECT_TRUE(std::isnan(window.high[0]));
  EXPECT_EQ(window.row(0).high, std::nullopt);
  EXPECT_EQ(window.row(1).high, 101.5);
  EXPECT_EQ(window.row(2).low, 98.5);
  EXPECT_EQ(window.row(1).low, std::nullopt);
  EXPECT_EQ(window.tail(1).back(), window.back());
}

TEST(IntradayFrame, StrategiesSeeTheWindowAsBarsClosingAtThePrice) {
  fr::IntradayFrame plain;
  plain.push_back({.ts = at(4, 31), .price = 100.0, .volume = 10});
  plain.push_back({.ts = at(4, 32), .price = 102.0, .volume = 7});
  const auto bars = fr::to_bar_frame(plain);
  EXPECT_EQ(bars.timestamp, plain.ts);
  EXPECT_EQ(bars.close, plain.price);
  EXPECT_EQ(bars.open, plain.price);
  EXPECT_EQ(bars.high, plain.price);
  EXPECT_EQ(bars.low, plain.price);
  EXPECT_EQ(bars.volume, plain.volume);
  EXPECT_EQ(bars.zone, dt::Zone::utc());

  fr::IntradayFrame klines;  // 1-minute records carry their own range
  // The record's own open, high and low win over the price, which still supplies the close of 100.
  klines.push_back({.ts = at(4, 31), .price = 100.0, .volume = 10, .open = 99.0, .high = 101.0, .low = 98.0});
  const auto kbars = fr::to_bar_frame(klines, dt::Zone::named("Asia/Karachi"));
  EXPECT_EQ(kbars.row(0), (fr::BarRow{at(4, 31), 99.0, 101.0, 98.0, 100.0, 10}));
  EXPECT_EQ(kbars.time_at(0).hour(), 9);

  EXPECT_TRUE(fr::to_bar_frame(fr::IntradayFrame{}).empty());
}

TEST(SignalFrame, ColumnsKeepTheirPlaceWhenReplacedAndRefuseAWrongLength) {
  auto out = fr::SignalFrame::from_bars(closes({1, 2, 3}));
  EXPECT_EQ(out.signal(), (std::vector<std::int64_t>{0, 0, 0}));
  out.set_column("ma", {1, 1.5, 2});
  out.set_column("vwap", {1, 2, 3});
  // Replacing a column must not move it to the end: "ma" stays ahead of "vwap" in the names below.
  out.set_column("ma", {0, 0, 0});
  EXPECT_EQ(out.table.names(), (std::vector<std::string>{"timestamp", "open", "high", "low",
                                                         "close", "volume", "signal", "ma",
                                                         "vwap"}));
  EXPECT_EQ(out.column("ma"), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(out.find_column("score"), nullptr);
  EXPECT_THAT([&] { out.column("score"); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("'score'")));
  EXPECT_THAT([&] { out.set_column("score", {1, 2}); },
              ::testing::ThrowsMessage<std::invalid_argument>(
                  HasSubstr("Column 'score' must hold one value per row (3), got 2 values.")));

  // Appending a bar gives no values for the added columns, so they are padded with NaN to keep
  // every column at four rows.
  out.push_back(closes({4}).back(), -1);
  EXPECT_NO_THROW(out.check_shape());
  EXPECT_EQ(out.last_signal(), -1);
  EXPECT_TRUE(std::isnan(out.column("vwap").back()));
  const auto last_two = out.tail(2);
  EXPECT_EQ(last_two.signal(), (std::vector<std::int64_t>{0, -1}));
  EXPECT_EQ(last_two.column("ma").size(), 2u);
  EXPECT_EQ(last_two.bars().close, (std::vector<double>{3, 4}));
}

TEST(SignalText, EncodesAndDecodesExactlyTheThreeAnswers) {
  struct Case {
    std::string side;
    // Matching is exact, so lower case, a leading space or empty text all count as no trade.
    std::int64_t value;
  } cases[] = {{"BUY", 1}, {"SELL", -1}, {"HOLD", 0}, {"buy", 0}, {"", 0}, {" SELL", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    EXPECT_EQ(st::signal_value(c.side), c.value);
  }
  EXPECT_EQ(st::signal_text(1), "BUY");
  EXPECT_EQ(st::signal_text(-1), "SELL");
  EXPECT_EQ(st::signal_text(0), "HOLD");
  // Values outside the three known signals also fall back to HOLD.
  EXPECT_EQ(st::signal_text(2), "HOLD");
}

TEST(BaseStrategy, PerBarAnswerEqualsTheFullRangeSignalOfEveryPrefix) {
  StepStrategy strategy;
  const auto bars = closes({10, 11, 11, 9, 12, 12, 8});
  const auto full = strategy.generate_signals(bars);
  // The changes are +1, 0, -2, +3, 0 and -4, and the leading zero belongs to the first bar.
  EXPECT_EQ(full.signal(), (std::vector<std::int64_t>{0, 1, 0, -1, 1, 0, -1}));
  for (std::size_t t = 1; t <= bars.size(); ++t) {
    SCOPED_TRACE(t);
    fr::BarFrame prefix;
    for (std::size_t i = 0; i < t; ++i) prefix.push_back(bars.row(i));
    // A prefix of t bars ends at index t - 1. Equality here means the signal for a bar does not
    // depend on later bars, so a pass that looked ahead would fail.
    EXPECT_EQ(strategy.generate_signal("OGDC", prefix), st::signal_text(full.signal()[t - 1]));
  }
  EXPECT_EQ(strategy.generate_signal("OGDC", fr::BarFrame{}), "HOLD");
  EXPECT_EQ(strategy.min_history_bars(), 2);
  EXPECT_EQ(strategy.name(), std::nullopt);
  EXPECT_EQ(strategy.class_name(), "StepStrategy");
  EXPECT_FALSE(strategy._precompute_signals_ok());
  EXPECT_FALSE(strategy._bounds_own_history_window());
}

TEST(BaseStrategy, RefusesAFullRangePassThatDropsRows) {
  // Keeping only the last row returns one signal for three bars, which could no longer be matched
  // to rows by position.
  struct Short : st::BaseStrategy {
    fr::SignalFrame generate_signals(const fr::BarFrame& table) override {
      return fr::SignalFrame::from_bars(table.tail(1));
    }
  } strategy;
  EXPECT_THAT([&] { strategy.generate_signal("OGDC", closes({1, 2, 3})); },
              ::testing::ThrowsMessage<std::logic_error>(
                  HasSubstr("Short.generate_signals returned 1 signals for 3 rows")));

  struct Negative : st::BaseStrategy {
    Negative() { set_min_history_bars(-1); }
    fr::SignalFrame generate_signals(const fr::BarFrame& t) override {
      return fr::SignalFrame::from_bars(t);
    }
  };
  // The check runs inside the constructor, so the object has to be created within the lambda for
  // the exception to be caught.
  EXPECT_THAT([] { Negative n; },
              ::testing::ThrowsMessage<std::invalid_argument>(
                  HasSubstr("min_history_bars must be at least 0, got -1")));
}

namespace {

struct RecordingExecutor : st::ImmediateExecutor {
  std::vector<std::string> calls;
  st::Json execute_immediate(const std::string& symbol, const std::string& side,
                             std::int64_t quantity, std::optional<double> price) override {
    // The price suffix appears only when a price is given, so an order without one is recorded as
    // "BUY 5 HUBC".
    calls.push_back(side + " " + std::to_string(quantity) + " " + symbol +
                    (price ? " @" + std::to_string(*price) : ""));
    return st::Json{{"success", true}};
  }
};

// Buys on a rising close, and trades at once through the engine when the move is large.
class MoveStrategy : public st::Strategy {
 public:
  using st::Strategy::Strategy;
  void on_data(const st::BarTables& data) override {
    for (const auto& [symbol, bars] : data) {
      // With fewer than two bars, the unsigned size() - 2 below would wrap around and index out of
      // range.
      if (bars.size() < 2) continue;
      const double move = bars.close.back() - bars.close[bars.size() - 2];
      if (move > 0) buy(symbol, 10);
      // A large move does both: the queued order for 10 stays, and a further 5 go straight to the
      // engine. The null check lets the strategy run with no engine set.
      if (move > 5 && engine() != nullptr) engine()->execute_immediate(symbol, "BUY", 5);
    }
  }
};

}  // namespace

TEST(Strategy, OrdersPlacedInTheDataHookAreHandedOutUntilCleared) {
  MoveStrategy strategy({"OGDC", "HUBC"});
  RecordingExecutor engine;
  strategy.set_engine(&engine);
  strategy.on_data({{"OGDC", closes({10, 11})}, {"HUBC", closes({10, 20})}, {"PSO", closes({5})}});
  // HUBC comes first because orders follow the iteration order of the tables, not the
  // constructor's list. Its move of 10 passes the threshold of 5 while OGDC's move of 1 does not,
  // and PSO is skipped for having one bar. The immediate trade never enters the queue.
  EXPECT_EQ(strategy.get_orders(),
            (std::vector<st::StrategyOrder>{{"HUBC", "BUY", 10}, {"OGDC", "BUY", 10}}));
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"BUY 5 HUBC"}));
  strategy.clear_orders();
  EXPECT_TRUE(strategy.get_orders().empty());

  // The engine finds the user-level hooks through the interface.
  st::UserStrategyHooks* hooks = dynamic_cast<st::UserStrategyHooks*>(&strategy);
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(hooks->symbols(), (std::vector<std::string>{"OGDC", "HUBC"}));
  // Unlike the strategy above that sets 2, no minimum was declared here, and that reads as absent
  // rather than zero.
  EXPECT_EQ(strategy.min_history_bars(), std::nullopt);
  EXPECT_EQ(strategy.class_name(), "MoveStrategy");

  strategy.set_context(st::Json{{"current_prices", {{"OGDC", 11.0}}}});
  EXPECT_EQ(strategy.context()["current_prices"]["OGDC"], 11.0);
}

TEST(Strategy, RefusesOrdersWithoutSymbolOrQuantity) {
  st::Strategy strategy;
  EXPECT_THAT([&] { strategy.buy("OGDC", 0); },
              ::testing::ThrowsMessage<std::invalid_argument>(
                  HasSubstr("A BUY order for OGDC needs a positive quantity, got 0.")));
  EXPECT_THAT([&] { strategy.sell("", 5); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("SELL order needs a symbol")));
  // A refused order must leave nothing behind in the queue.
  EXPECT_TRUE(strategy.get_orders().empty());
}
