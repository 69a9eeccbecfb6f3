/*
 * Table-driven checks of how a quote gains a bid and an ask, and which of the two prices a trade.
 * A last price is turned into two sides around it, a quote with an unusable side has both sides
 * written into the caller's own JSON object, and fill and valuation prices are then read from that
 * completed object. Without a usable price nothing is written, and a side missing there is priced
 * at 0.0. Text that is no number raises std::invalid_argument, while a value of the wrong kind
 * raises TypeError.
 */
#include "stelvo/data/quote_spread.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stelvo/platform/errors.hpp"

namespace {

using namespace stelvo::data::quote_spread;
using stelvo::platform::errors::TypeError;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(SyntheticSpread, PairsAroundTheLastPrice) {
  struct Case {
    std::string name;
    Json last;
    double bid, ask;
  };
  // The offset scales with the price: 100 moves 0.05 each way, but 12.345 ends within a cent of
  // itself, so a fixed 0.05 would fail the second row. Sides have two decimals, which is why 0.01
  // keeps no spread. Zero, negative and NaN prices give 0.0 on both sides, whereas infinity passes
  // through.
  const std::vector<Case> cases = {
      {"round price", 100, 99.95, 100.05},
      {"half cents round to even", 12.345, 12.34, 12.35},
      {"spread vanishes at the tick", 0.01, 0.01, 0.01},
      {"zero", 0, 0.0, 0.0},
      {"negative", -5, 0.0, 0.0},
      {"not a number", kNaN, 0.0, 0.0},
      {"numeric text", "100", 99.95, 100.05},
      {"text with blanks", " 100 ", 99.95, 100.05},
      {"text nan", "nan", 0.0, 0.0},
      {"infinity", kInf, kInf, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [bid, ask] = synthetic_bid_ask_from_last(c.last);
    // Exact comparison works because a result rounded to two decimals should be the same double as
    // the literal.
    EXPECT_EQ(bid, c.bid);
    EXPECT_EQ(ask, c.ask);
  }
}

TEST(SyntheticSpread, UnconvertibleLastPriceIsAnError) {
  EXPECT_THROW(synthetic_bid_ask_from_last(Json("abc")), std::invalid_argument);
  EXPECT_THROW(synthetic_bid_ask_from_last(Json(nullptr)), TypeError);
  EXPECT_THROW(synthetic_bid_ask_from_last(Json::array({1})), TypeError);
}

TEST(EnsureBidAsk, CompletesOnlyWhenASideIsMissing) {
  struct Case {
    std::string name;
    Json quote;
    Json want;
  };
  // One unusable side replaces both: a stored bid of 99.9 without an ask becomes 99.95 and 100.05,
  // so a stored side is not paired with a synthetic one. Zero, null and empty text count as
  // unusable.
  const std::vector<Case> cases = {
      {"valid bid is replaced too", {{"price", 100}, {"bid", 99.9}},
       {{"price", 100}, {"bid", 99.95}, {"ask", 100.05}}},
      {"both sides valid stay as stored", {{"price", 100}, {"bid", 99.9}, {"ask", 100.2}},
       {{"price", 100}, {"bid", 99.9}, {"ask", 100.2}}},
      {"text sides stay text", {{"price", 100}, {"bid", "99.9"}, {"ask", "100.2"}},
       {{"price", 100}, {"bid", "99.9"}, {"ask", "100.2"}}},
      {"zero ask", {{"price", 100}, {"bid", 99.9}, {"ask", 0}},
       {{"price", 100}, {"bid", 99.95}, {"ask", 100.05}}},
      {"null bid keeps its place", {{"bid", nullptr}, {"price", 100}, {"ask", 100.2}},
       {{"bid", 99.95}, {"price", 100}, {"ask", 100.05}}},
      {"tiny mid gives zero sides", {{"price", 0.004}}, {{"price", 0.004}, {"bid", 0.0}, {"ask", 0.0}}},
      {"NaN mid gives zero sides", {{"price", kNaN}}, {{"price", kNaN}, {"bid", 0.0}, {"ask", 0.0}}},
      {"no price: untouched", {{"last_price", 100}, {"bid", 99.9}, {"ask", 100.1}},
       {{"last_price", 100}, {"bid", 99.9}, {"ask", 100.1}}},
      {"zero price: untouched", {{"price", 0}, {"bid", 0}}, {{"price", 0}, {"bid", 0}}},
      {"false price: untouched", {{"price", false}}, {{"price", false}}},
      {"empty text price: untouched", {{"price", ""}, {"bid", ""}}, {{"price", ""}, {"bid", ""}}},
      {"empty text sides are completed", {{"price", 100}, {"bid", ""}, {"ask", ""}},
       {{"price", 100}, {"bid", 99.95}, {"ask", 100.05}}},
      {"not an object: untouched", Json::array({1, 2}), Json::array({1, 2})},
      {"null: untouched", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json q = c.quote;
    Json& back = ensure_bid_ask_on_quote(q);
    EXPECT_EQ(&back, &q);
    // Dumped text is stricter than comparing values: it also shows key order and the difference
    // between 99.9 and "99.9", and it lets a NaN price match itself.
    EXPECT_EQ(stelvo::common::json::dumps(q), stelvo::common::json::dumps(c.want));
  }
}

TEST(MarkPrices, PreferenceBySideAndPosition) {
  struct Case {
    std::string name;
    Json quote;
    std::string side;
    double qty;
    double fill, valuation;
  };
  // Neither stored side equals the synthetic 99.95 or 100.05 for this price, so a result tells
  // which source it came from.
  const Json book = {{"price", 100}, {"bid", 99.9}, {"ask", 100.2}};
  // The fill depends on the side word: buy, in the three spellings tried, takes the ask and other
  // words take the bid. Valuation depends on the sign: a negative quantity takes the ask, while
  // zero and NaN, which are not below zero, take the bid. last_price does not stand in for price,
  // so a missing ask beside it gives 0.0.
  const std::vector<Case> cases = {
      {"buy takes the ask", book, "buy", 10, 100.2, 99.9},
      {"upper-case buy", book, "BUY", 10, 100.2, 99.9},
      {"mixed-case buy", book, "Buy", 10, 100.2, 99.9},
      {"sell takes the bid", book, "SELL", 10, 99.9, 99.9},
      {"no side sells", book, "", 0, 99.9, 99.9},
      {"other word sells", book, "hold", -10, 99.9, 100.2},
      {"short is valued at the ask", book, "sell", -10, 99.9, 100.2},
      {"only price: synthetic sides", {{"price", 100}}, "buy", 5, 100.05, 99.95},
      {"only price: short", {{"price", 100}}, "sell", -5, 99.95, 100.05},
      {"text sides are converted", {{"price", 100}, {"bid", "99.9"}, {"ask", "100.2"}}, "buy",
       -1, 100.2, 100.2},
      {"mock provider quote", {{"last_price", 100}, {"bid", 99.9}, {"ask", 100.1}}, "buy", 1,
       100.1, 99.9},
      {"no price and no ask", {{"last_price", 100}, {"bid", 99.9}}, "buy", -1, 0.0, 0.0},
      {"tiny mid", {{"price", 0.004}}, "buy", 1, 0.0, 0.0},
      {"tiny mid sells", {{"price", 0.004}}, "sell", -1, 0.0, 0.0},
      {"zero price and bid", {{"price", 0}, {"bid", 0}}, "sell", 1, 0.0, 0.0},
      {"NaN price", {{"price", kNaN}}, "buy", 1, 0.0, 0.0},
      {"NaN stored ask falls back to the mid", {{"price", 100}, {"bid", 99.9}, {"ask", kNaN}},
       "buy", -1, 100.05, 100.05},
      {"NaN quantity counts as long", book, "buy", kNaN, 100.2, 99.9},
      {"empty text price", {{"price", ""}, {"bid", 99.9}, {"ask", ""}}, "buy", 1, 0.0, 99.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json q1 = c.quote;
    EXPECT_EQ(mark_execution_price(q1, c.side), c.fill);
    // A fresh copy is needed because the call above may have written sides into q1.
    Json q2 = c.quote;
    EXPECT_EQ(mark_to_market_price(q2, c.qty), c.valuation);
  }
}

TEST(MarkPrices, CompleteTheCallersMap) {
  Json q = {{"symbol", "OGDC"}, {"price", 100}};
  EXPECT_EQ(mark_execution_price(q, "buy"), 100.05);
  EXPECT_EQ(stelvo::common::json::dumps(q),
            R"({"symbol": "OGDC", "price": 100, "bid": 99.95, "ask": 100.05})");
}

TEST(MarkPrices, BadValuesReachTheCaller) {
  Json bad_text = {{"price", 100}, {"bid", "n/a"}};
  EXPECT_THROW(mark_execution_price(bad_text, "sell"), std::invalid_argument);
  Json bad_kind = {{"price", Json::array({1})}};
  EXPECT_THROW(mark_to_market_price(bad_kind, 1), TypeError);
  // Completing a null quote leaves it null without an error, but pricing one throws.
  Json null_quote = nullptr;
  EXPECT_THROW(mark_execution_price(null_quote, "buy"), TypeError);
  EXPECT_THROW(mark_to_market_price(null_quote, 1), TypeError);

  // A usable bid does not save a quote whose ask cannot be read.
  Json half = {{"price", 100}, {"bid", 99.9}, {"ask", "x"}};
  EXPECT_THROW(mark_execution_price(half, "buy"), std::invalid_argument);
}

}  // namespace
