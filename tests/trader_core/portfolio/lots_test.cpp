/*
 * Checks the bookkeeping of share lots: buys append a lot to the caller's list, sells use up lots
 * from the oldest on and return the lots still open together with one match per lot touched. A
 * sell leaves the list it was given alone unless that list is moved in, so callers have to store
 * the returned lots themselves. Quantities are compared with a small tolerance, which decides both
 * what counts as overselling and when a lot is closed. A refused buy or sell throws
 * std::invalid_argument and changes nothing.
 */
#include "stelvo/trader_core/portfolio/lots.hpp"

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace stelvo::trader_core::portfolio::lots;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::Zone;
using ::testing::HasSubstr;

// Only the day varies, so a lot's day number alone sets its age against the others.
DateTime at(int day) { return DateTime::aware(Zone::named("Asia/Karachi"), 2024, 3, day, 10); }

// Builds an unsold lot: remaining equals original, and no buy order is linked to it.
Lot lot(std::string id, double qty, double cost, int day, double fee = 0.0) {
  return Lot{.id = std::move(id),
             .quantity_original = qty,
             .quantity_remaining = qty,
             .cost_per_share = cost,
             .acquired_at = at(day),
             .linked_buy_order_id = std::nullopt,
             .entry_fee_per_share = fee};
}

// Returns a marker text when nothing is thrown, so a missing refusal shows up as a message
// mismatch. An exception of another type is not caught here and fails the test by itself.
std::string invalid_argument_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no std::invalid_argument>";
}

TEST(ApplySell, ConsumesOldestFirstAndLeavesInputUntouched) {
  const std::vector<Lot> lots = {lot("A", 100, 10.0, 1), lot("B", 50, 12.0, 2)};
  const std::vector<Lot> before = lots;

  const auto [updated, matches] = apply_sell(lots, {.quantity = 120, .price = 15.0});

  // Of the 120 sold, A gives its whole 100 for (15 - 10) * 100 = 500 and B the other 20 for (15 -
  // 12) * 20 = 60. A is then gone from the open lots, while B keeps its original 50 beside a
  // remaining 30.
  const std::vector<MatchedSale> want_matches = {
      {"A", 10.0, 15.0, 100, 500.0, at(1), 0.0},
      {"B", 12.0, 15.0, 20, 60.0, at(2), 0.0},
  };
  EXPECT_EQ(matches, want_matches);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].id, "B");
  EXPECT_EQ(updated[0].quantity_remaining, 30);
  EXPECT_EQ(updated[0].quantity_original, 50);
  EXPECT_EQ(lots, before);
}

TEST(ApplySell, MovingOverloadGivesTheSameResult) {
  const std::vector<Lot> lots = {lot("A", 100, 10.0, 1), lot("B", 50, 12.0, 2),
                                 lot("C", 10, 11.0, 3)};
  const auto copied = apply_sell(lots, {.quantity = 120, .price = 15.0});
  auto owned = lots;
  const auto moved = apply_sell(std::move(owned), {.quantity = 120, .price = 15.0});
  EXPECT_EQ(moved.updated_lots, copied.updated_lots);
  EXPECT_EQ(moved.matches, copied.matches);

  // A refused sell must not have emptied the caller's list.
  auto kept = lots;
  // std::move is only a cast, so the list survives as long as the overload checks the quantity
  // before it takes the lots over.
  EXPECT_THROW(apply_sell(std::move(kept), {.quantity = 1000, .price = 1.0}),
               std::invalid_argument);
  EXPECT_EQ(kept, lots);
}

TEST(ApplySell, QuantityEdgesAroundTheOpenTotal) {
  struct Case {
    std::string name;
    std::vector<Lot> lots;
    double quantity;
    std::vector<std::string> matched_ids;
    double matched_total;
    std::vector<std::pair<std::string, double>> left;  // id, remaining
  };
  // These cases sit on both sides of the 1e-9 tolerance. Selling 100 - 5e-10 leaves 5e-10 in A,
  // which is too little to keep, so only B stays open. A lot holding exactly 1e-9 is dropped as
  // well, even when the quantity sold is zero, and it produces no match.
  const std::vector<Case> cases = {
      {"exactly the open total", {lot("A", 100, 10, 1), lot("B", 50, 12, 2)}, 150,
       {"A", "B"}, 150, {}},
      {"a hair above the total is accepted and not filled",
       {lot("A", 100, 10, 1), lot("B", 50, 12, 2)}, 150 + 1e-9, {"A", "B"}, 150, {}},
      {"zero sells nothing", {lot("A", 100, 10, 1)}, 0, {}, 0, {{"A", 100}}},
      {"negative sells nothing", {lot("A", 100, 10, 1)}, -5, {}, 0, {{"A", 100}}},
      {"empty lot is skipped and dropped", {lot("Z", 0, 9, 1), lot("A", 100, 10, 2)}, 40,
       {"A"}, 40, {{"A", 60}}},
      {"tiny remainder is dropped", {lot("A", 100, 10, 1), lot("B", 50, 12, 2)},
       100 - 5e-10, {"A"}, 100 - 5e-10, {{"B", 50}}},
      {"tolerance-sized lot is dropped untouched", {lot("T", 1e-9, 9, 1), lot("A", 10, 10, 2)},
       0, {}, 0, {{"A", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = apply_sell(c.lots, {.quantity = c.quantity, .price = 20.0});
    std::vector<std::string> ids;
    double total = 0;
    for (const auto& m : out.matches) {
      ids.push_back(m.lot_id);
      total += m.quantity;
    }
    EXPECT_EQ(ids, c.matched_ids);
    // The bound is tighter than the 1e-9 excess in the second case, so a match of 150 + 1e-9 would
    // fail: the sell may ask for slightly more than is open, but only 150 is reported as sold.
    EXPECT_NEAR(total, c.matched_total, 1e-12);
    std::vector<std::pair<std::string, double>> left;
    for (const auto& l : out.updated_lots) left.emplace_back(l.id, l.quantity_remaining);
    EXPECT_EQ(left, c.left);
  }
}

TEST(ApplySell, RefusedSellsNameTheQuantities) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Lot> open = {lot("A", 100, 10, 1), lot("B", 50, 12, 2)};
  struct Case {
    std::string name;
    std::vector<Lot> lots;
    double quantity;
    std::string message;
  };
  // A quantity that is not finite has its own message, so infinity is reported as invalid rather
  // than as insufficient. NaN needs this check because each ordering comparison with it is false,
  // which would let it pass a plain "more than open" test. Minus infinity is refused too, although
  // a finite negative quantity just sells nothing.
  const std::vector<Case> cases = {
      {"more than open", open, 200,
       "Insufficient lot quantity to sell: requested=200.0, available=150.0"},
      {"empty list", {}, 1, "Insufficient lot quantity to sell: requested=1.0, available=0.0"},
      {"not a number", open, nan, "Invalid lot quantity: nan"},
      {"infinite", open, inf, "Invalid lot quantity: inf"},
      {"minus infinity", open, -inf, "Invalid lot quantity: -inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invalid_argument_text([&] { apply_sell(c.lots, {.quantity = c.quantity}); }),
              c.message);
  }
}

TEST(ApplySell, EntryFeeIsReportedApartFromProfit) {
  const std::vector<Lot> lots = {lot("A", 100, 10.0, 1, 0.05)};
  const auto out = apply_sell(lots, {.quantity = 20, .price = 11.0});
  ASSERT_EQ(out.matches.size(), 1u);
  // The fee is 20 * 0.05 = 1.0 and the profit (11 - 10) * 20 = 20.0, not 19.0. Code that wants the
  // net result has to subtract the fee itself.
  EXPECT_DOUBLE_EQ(out.matches[0].entry_fee_paid, 1.0);
  EXPECT_DOUBLE_EQ(out.matches[0].realized_pnl, 20.0);
  // The fee is stored per share, so the 80 shares left keep the same figure after a partial sale.
  EXPECT_EQ(out.updated_lots[0].entry_fee_per_share, 0.05);
}

TEST(ApplyBuy, AppendsTheNewLot) {
  std::vector<Lot> lots = {lot("A", 100, 10, 1)};
  int calls = 0;
  const Lot got = apply_buy(lots, {.quantity = 25,
                                   .price = 11.5,
                                   .acquired_at = at(2),
                                   .order_id = "ord-1",
                                   .id_factory = [&] { return "L" + std::to_string(++calls); },
                                   .entry_fee_per_share = 0.02});
  const Lot want{"L1", 25, 25, 11.5, at(2), "ord-1", 0.02};
  EXPECT_EQ(got, want);
  ASSERT_EQ(lots.size(), 2u);
  EXPECT_EQ(lots.back(), want);
  // One buy draws one id; a second draw would leave a gap in a numbered sequence.
  EXPECT_EQ(calls, 1);
}

TEST(ApplyBuy, RefusesBadQuantityWithoutDrawingAnId) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double quantity;
    std::string message;
  };
  // Unlike a sell, a buy refuses zero and negative quantities instead of ignoring them.
  const std::vector<Case> cases = {{0, "Invalid lot quantity: 0.0"},
                                   {-3, "Invalid lot quantity: -3.0"},
                                   {nan, "Invalid lot quantity: nan"},
                                   {inf, "Invalid lot quantity: inf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<Lot> lots = {lot("A", 100, 10, 1)};
    const auto before = lots;
    bool drew = false;
    EXPECT_EQ(invalid_argument_text([&] {
                apply_buy(lots, {.quantity = c.quantity,
                                 .price = 10,
                                 .id_factory = [&] {
                                   drew = true;
                                   return std::string("x");
                                 }});
              }),
              c.message);
    // The quantity is checked before an id is drawn or the list is touched, so a refused buy
    // leaves no trace.
    EXPECT_EQ(lots, before);
    EXPECT_FALSE(drew);
  }
}

TEST(ApplyBuy, DefaultIdsAreDistinctVersion4Uuids) {
  // The third group has to start with 4, the version digit, and the fourth with 8, 9, a or b, the
  // variant bits. Upper-case hex would not match.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<Lot> lots;
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const Lot l = apply_buy(lots, {.quantity = 1, .price = 1, .acquired_at = at(1)});
    EXPECT_TRUE(std::regex_match(l.id, v4)) << l.id;
    ids.insert(l.id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(LotTotals, AverageCostAndOpenQuantity) {
  // Weighted by quantity: (100 * 10 + 50 * 13) / 150 = 11.
  EXPECT_DOUBLE_EQ(weighted_avg_cost(std::vector<Lot>{lot("A", 100, 10.0, 1),
                                                      lot("B", 50, 13.0, 2)}),
                   11.0);
  EXPECT_EQ(weighted_avg_cost(std::vector<Lot>{}), 0.0);
  // The total of 9e-10 lies below the tolerance, so the lots count as no holding and the average
  // is 0 rather than about 11.67.
  EXPECT_EQ(weighted_avg_cost(std::vector<Lot>{lot("A", 4e-10, 10.0, 1),
                                               lot("B", 5e-10, 13.0, 2)}),
            0.0);
  EXPECT_EQ(open_quantity(std::vector<Lot>{}), 0.0);

  std::vector<Lot> lots;
  apply_buy(lots, {.quantity = 100, .price = 10, .acquired_at = at(1)});
  apply_buy(lots, {.quantity = 40, .price = 12, .acquired_at = at(2)});
  // The sell closes the first lot and takes 15 from the second, leaving 25 at a cost of 12. The
  // returned lots are assigned back because the list was moved from.
  lots = apply_sell(std::move(lots), {.quantity = 115, .price = 13}).updated_lots;
  EXPECT_DOUBLE_EQ(open_quantity(lots), 25);
  EXPECT_DOUBLE_EQ(weighted_avg_cost(lots), 12.0);
}

}  // namespace
