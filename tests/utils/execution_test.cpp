/*
 * Checks simulated order execution: a price is picked from the quote for the side, moved against
 * the trader by slippage and spread, rounded to two decimals, and turned into order value,
 * commission and total. The pieces are also tested alone: price, commission and delay. The delay
 * is random, drawn from a shared engine or from one passed in the options, so tests that need a
 * repeatable result seed an engine or narrow the range to a single value.
 */
#include "stelvo/utils/execution.hpp"

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/errors.hpp"

namespace {

using namespace stelvo::utils::execution;
using stelvo::platform::errors::TypeError;
using ::testing::HasSubstr;

// The three prices differ, so base_price reveals which one was read.
const Json kBook = {{"ask", 100.0}, {"bid", 99.9}, {"last_price", 99.95}};

MarketOrderOptions with_commission(double fee) {
  MarketOrderOptions o;
  o.commission_per_trade = fee;
  return o;
}

void expect_delay_in_ms_steps(double seconds, int lo, int hi) {
  const double ms = seconds * 1000.0;
  // The delay is in seconds, and scaling it leaves binary noise; the tolerance accepts that noise
  // but not a fraction of a millisecond.
  EXPECT_NEAR(ms, std::round(ms), 1e-9) << seconds;
  EXPECT_GE(std::round(ms), lo);
  EXPECT_LE(std::round(ms), hi);
}

// Slippage and spread add about 0.1 % each: a buy goes from 100.0 to 100.2 and a sell from 99.9 to
// 99.7. For 10 units sold the value is 997.0, and a commission of 25 is subtracted to give 972.0,
// where a buy adds it.
TEST(ExecuteMarketOrder, FillsAgainstTheQuote) {
  struct Case {
    std::string name;
    std::string side;
    MarketOrderOptions options;
    double base, price, value, commission, total;
  };
  const std::vector<Case> cases = {
      {"buy at the ask", "buy", {}, 100.0, 100.2, 1002.0, 0.0, 1002.0},
      {"sell at the bid", "sell", {}, 99.9, 99.7, 997.0, 0.0, 997.0},
      {"buy pays the commission", "BUY", with_commission(25.0), 100.0, 100.2, 1002.0, 25.0,
       1027.0},
      {"sell nets the commission", "Sell", with_commission(25.0), 99.9, 99.7, 997.0, 25.0,
       972.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SimulatedFill f = execute_market_order(kBook, c.side, 10, c.options);
    EXPECT_EQ(f.base_price, c.base);
    EXPECT_EQ(f.execution_price, c.price);
    EXPECT_EQ(f.order_value, c.value);
    EXPECT_EQ(f.commission, c.commission);
    EXPECT_EQ(f.total_cost, c.total);
    EXPECT_EQ(f.slippage_applied, 0.001);
    expect_delay_in_ms_steps(f.execution_delay, 100, 500);
  }
}

TEST(ExecuteMarketOrder, SpreadStaysWithoutSlippage) {
  MarketOrderOptions o;
  o.slippage_pct = 0.0;
  const auto f = execute_market_order(kBook, "buy", 1, o);
  EXPECT_EQ(f.execution_price, 100.1);
  EXPECT_EQ(f.slippage_applied, 0.0);
}

// Zero, null and false in the bid or ask count as no price and lead to last_price. A last_price of
// 0 is accepted, though, and yields a fill of zeros.
TEST(ExecuteMarketOrder, BasePriceFallsBackToLastPrice) {
  EXPECT_EQ(execute_market_order({{"ask", 0}, {"last_price", 101}}, "buy", 1).base_price, 101);
  EXPECT_EQ(execute_market_order({{"bid", nullptr}, {"last_price", 50}}, "sell", 1).base_price,
            50);
  EXPECT_EQ(execute_market_order({{"ask", false}, {"last_price", 7.5}}, "buy", 1).base_price,
            7.5);
  EXPECT_EQ(execute_market_order({{"ask", ""}, {"last_price", 7.5}}, "buy", 1).base_price, 7.5);
  EXPECT_EQ(execute_market_order({{"bid", ""}, {"last_price", 50}}, "sell", 1).base_price, 50);
  const auto zero = execute_market_order({{"ask", 0}, {"last_price", 0}}, "buy", 3);
  EXPECT_EQ(zero.base_price, 0.0);
  EXPECT_EQ(zero.execution_price, 0.0);
  EXPECT_EQ(zero.total_cost, 0.0);
}

// The price is looked up before the side is validated, and an unknown side looks at the bid and
// not the ask. HOLD with a bid is therefore refused for its side, but HOLD with only an ask for
// the missing price.
TEST(ExecuteMarketOrder, RefusalsInOrder) {
  struct Case {
    std::string name;
    Json quote;
    std::string side;
    std::string message;
  };
  const std::string no_price = "Quote must contain 'last_price', 'bid', or 'ask'";
  const std::vector<Case> cases = {
      {"zero ask without last price", {{"ask", 0}}, "buy", no_price},
      {"only price, buy", {{"price", 100}}, "buy", no_price},
      {"only price, sell", {{"price", 100}}, "sell", no_price},
      {"buy never reads the bid", {{"bid", 99.9}}, "buy", no_price},
      {"null last price", {{"last_price", nullptr}}, "sell", no_price},
      {"unknown side with a bid", {{"bid", 99.9}}, "HOLD",
       "Invalid side: HOLD. Must be 'buy' or 'sell'"},
      {"unknown side without prices", {{"ask", 100.0}}, "HOLD", no_price},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      execute_market_order(c.quote, c.side, 1);
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A numeric string is not parsed: it raises TypeError, as does a quote that is null.
  EXPECT_THROW(execute_market_order({{"ask", "100"}}, "buy", 1), TypeError);
  EXPECT_THROW(execute_market_order(Json(nullptr), "buy", 1), TypeError);
}

TEST(ExecutionPrice, SidesAndRounding) {
  EXPECT_EQ(calculate_execution_price(100.0, "buy"), 100.2);
  EXPECT_EQ(calculate_execution_price(100.0, "SELL"), 99.8);
  ExecutionPriceOptions wide;
  wide.slippage_pct = 0.01;
  wide.spread_pct = 0.02;
  // One and two percent on 12.34 give about 12.71 after rounding.
  EXPECT_EQ(calculate_execution_price(12.34, "buy", wide), 12.71);
  try {
    calculate_execution_price(100.0, "Short");
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    // The side is matched without regard to case, yet the message repeats it as the caller wrote
    // it.
    EXPECT_THAT(e.what(), HasSubstr("Invalid side: Short."));
  }
}

// The fee is flat: the order value, whether 0 or a million, does not change it.
TEST(ExecutionCommission, FlatFeeRoundedHalfToEven) {
  struct Case {
    double fee, order_value, want;
  };
  for (const Case& c : std::vector<Case>{{0.125, 10.0, 0.12},
                                         {2.675, 1e6, 2.67},
                                         {0.375, 0.0, 0.38},
                                         {25.0, 5.0, 25.0},
                                         {0.0, 999.0, 0.0}}) {
    SCOPED_TRACE(c.fee);
    // The order value comes first in the call, while the table rows list the fee first.
    EXPECT_EQ(calculate_commission(c.order_value, c.fee), c.want);
  }
}

TEST(ExecutionDelay, DrawsWholeMillisecondsOverTheClosedRange) {
  // Equal bounds leave one possible result, so no seed is needed.
  EXPECT_EQ(simulate_execution_delay(250, 250), 0.25);

  RandomEngine gen(42);
  std::set<double> seen;
  // With three possible values, 300 draws make missing one of them practically impossible, so the
  // set shows that both ends are included.
  for (int i = 0; i < 300; ++i) {
    const double d = simulate_execution_delay(gen, 1, 3);
    seen.insert(d);
  }
  EXPECT_EQ(seen, (std::set<double>{0.001, 0.002, 0.003}));

  EXPECT_THROW(simulate_execution_delay(500, 100), std::invalid_argument);
  MarketOrderOptions bad;
  bad.execution_delay_ms = {5, 4};
  EXPECT_THROW(execute_market_order(kBook, "buy", 1, bad), std::invalid_argument);
}

TEST(ExecutionDelay, SeededGeneratorsRepeat) {
  seed_execution_random(7);
  // Elements of a braced list are evaluated left to right, so both vectors record their draws in
  // the same order.
  const std::vector<double> a = {simulate_execution_delay(), simulate_execution_delay()};
  seed_execution_random(7);
  const std::vector<double> b = {simulate_execution_delay(), simulate_execution_delay()};
  EXPECT_EQ(a, b);

  RandomEngine g1(11), g2(11);
  MarketOrderOptions o1, o2;
  // The options hold a pointer, so the engine must outlive the call.
  o1.generator = &g1;
  o2.generator = &g2;
  EXPECT_EQ(execute_market_order(kBook, "buy", 10, o1), execute_market_order(kBook, "buy", 10, o2));
}

TEST(SimulatedFill, JsonKeysInFixedOrder) {
  MarketOrderOptions o;
  // A range of one value fixes the delay at 0.12 s, which lets the whole JSON text be compared,
  // key order and spacing included.
  o.execution_delay_ms = {120, 120};
  EXPECT_EQ(stelvo::common::json::dumps(execute_market_order(kBook, "buy", 10, o).to_json()),
            R"({"execution_price": 100.2, "slippage_applied": 0.001, "commission": 0.0, )"
            R"("total_cost": 1002.0, "execution_delay": 0.12, "base_price": 100.0, )"
            R"("order_value": 1002.0})");
}

}  // namespace
