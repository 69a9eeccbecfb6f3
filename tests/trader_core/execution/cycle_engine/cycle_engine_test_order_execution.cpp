// The engine's public market order: validation, price discovery and marking over each kind
// of data service, slippage and commission, the sell and cash rules, the booking and what
// the order leaves behind (result, payload, console line, trade log, last seen price,
// account file).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "order_fixture.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::test::engine::orders {
namespace {

// Key lists in the order the engine writes them. The tests compare them as vectors, so a key that
// is added, dropped or moved fails the check. The two differ in their second entry: a refusal
// carries an error text where a booking carries the trade.
const std::vector<std::string> kFailureKeys = {"success",  "error",      "execution_price",
                                               "quantity", "commission", "slippage_bps"};
const std::vector<std::string> kSuccessKeys = {"success",  "trade",      "execution_price",
                                               "quantity", "commission", "slippage_bps"};

// The first case is wrong in both side and quantity and must name the side, which fixes the order
// of the two checks. The case of the side is ignored, since "buy" gets as far as the quantity
// check, but blanks are not trimmed: " BUY" is refused and quoted with its space.
TEST_F(OrderTest, RefusesBadSideAndQuantityBeforeTouchingAnything) {
  struct Case {
    const char* side;
    std::int64_t quantity;
    const char* error;
  } cases[] = {
      {"HOLD", 0, "Invalid side: HOLD. Must be 'BUY' or 'SELL'"},  // side is checked first
      {" BUY", 10, "Invalid side:  BUY. Must be 'BUY' or 'SELL'"},
      {"", 10, "Invalid side: . Must be 'BUY' or 'SELL'"},
      {"buy", 0, "Invalid quantity: 0. Must be > 0"},
      {"SELL", -5, "Invalid quantity: -5. Must be > 0"},
  };
  // The service has a usable price for the symbol, so a refusal here can only come from validation
  // and not from the want of a price.
  auto service = std::make_shared<StreamService>();
  service->latest_prices["HBL"] = 100.0;
  auto engine = make_engine(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Json result = engine->execute_order("hbl", c.side, c.quantity);
    EXPECT_EQ(keys_of(result), kFailureKeys);
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], c.error);
    EXPECT_EQ(result["execution_price"], 0.0);
    // JSON numbers compare by value, so a quantity of 0.0 would pass the next check. The type is
    // therefore tested on its own.
    EXPECT_TRUE(result["quantity"].is_number_integer());
    EXPECT_EQ(result["quantity"], 0);
    EXPECT_EQ(result["commission"], 0.0);
    EXPECT_EQ(result["slippage_bps"], 0.0);
  }
  EXPECT_TRUE(service->calls.empty()) << "no price is looked for before validation passes";
  EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
}

// Two steps are pinned together: where a price comes from, and how it is then moved to the side of
// the market the order would hit. Without a quote the synthetic mark lies 0.05 % away from the
// price, up for a buy and down for a sell, so 200 becomes 200.10 or 199.90. With a quote from the
// service, its own bid or ask is used instead.
TEST_F(OrderTest, DiscoversAndMarksThePriceByTheKindOfDataService) {
  // Slippage and commission off, so the execution price is the marked price itself.
  struct Case {
    const char* name;
    // A factory rather than a service, so the table only describes the setup and the loop builds
    // the service when its case runs.
    std::function<std::shared_ptr<platform::data_service::DataService>()> service;
    // Written straight into the engine's map of last seen prices before the order; none leaves the
    // map without an entry for the symbol.
    std::optional<double> last_seen;
    const char* side;
    std::optional<double> expected;  // none: refused for want of a price
  } cases[] = {
      {"stream: latest price marked to the synthetic ask",
       [] {
         auto s = std::make_shared<StreamService>();
         s->latest_prices["HBL"] = 200.0;
         return s;
       },
       150.0, "BUY", 200.1},
      {"stream: synthetic bid for a sell",
       [] {
         auto s = std::make_shared<StreamService>();
         // No last seen price is set for this case, so the 199.90 can only come from the service's
         // 200.
         s->latest_prices["HBL"] = 200.0;
         return s;
       },
       std::nullopt, "SELL", 199.9},
      {"stream: latest price 0 ends the search",
       [] {
         auto s = std::make_shared<StreamService>();
         // A latest price of 0 counts as an answer. The engine does not go on to the last seen
         // 150, and the order is refused.
         s->latest_prices["HBL"] = 0.0;
         return s;
       },
       150.0, "BUY", std::nullopt},
      {"stream without a latest price falls back to the last seen price",
       [] { return std::make_shared<StreamService>(); }, 300.0, "BUY", 300.15},
      {"rest: the service's quote decides the mark",
       [] {
         auto s = std::make_shared<RestService>();
         s->snapshots["HBL"] = Json{{"current", 100.0}};
         // The ask of 100.3 differs on purpose from the synthetic one, which would be 100.05, so
         // the expected price tells which of the two marks was applied.
         s->quotes["HBL"] = Json{{"price", 100.0}, {"bid", 99.8}, {"ask", 100.3}};
         return s;
       },
       std::nullopt, "BUY", 100.3},
      {"rest: snapshot keys in order, a zero entry skipped",
       [] {
         auto s = std::make_shared<RestService>();
         // The 0 under "current" is passed over and "ldcp" is reached before "current_price", so
         // the search yields 80 and not 90.
         s->snapshots["HBL"] = Json{{"current", 0}, {"ldcp", 80.0}, {"current_price", 90.0}};
         // With the quote failing, the mark falls back to the synthetic ask: 80 x 1.0005 = 80.04.
         // The failure itself must not refuse the order.
         s->set_failure("get_price",
                        std::make_exception_ptr(platform::errors::DataProviderError("down")));
         return s;
       },
       std::nullopt, "BUY", 80.04},
      {"rest: a quote without a positive mark leaves the price unmarked",
       [] {
         auto s = std::make_shared<RestService>();
         // The price is given as text and must still be read as a number.
         s->snapshots["HBL"] = Json{{"current", "72.5"}};
         // A quote that answers with zeros is not the same as a quote that fails: the synthetic
         // bid is not applied, and the sell goes through at exactly 72.5.
         s->quotes["HBL"] = Json{{"price", 0}, {"bid", 0}, {"ask", 0}};
         return s;
       },
       std::nullopt, "SELL", 72.5},
      {"rest: a failing snapshot is no price",
       [] {
         auto s = std::make_shared<RestService>();
         s->set_failure("get_company_snapshot",
                        std::make_exception_ptr(platform::errors::SymbolNotFoundError("HBL")));
         // The quote holds a good price, yet the order is refused: a quote serves to mark a price
         // already found and does not replace the missing snapshot.
         s->quotes["HBL"] = Json{{"price", 100.0}};
         return s;
       },
       std::nullopt, "BUY", std::nullopt},
      {"snapshot rows (toolkit) are no price",
       [] {
         auto s = std::make_shared<SnapshotService>();
         // The snapshot is a list of rows instead of one object, so the 50.0 inside the row must
         // not be picked up as a price.
         s->snapshots["HBL"] = Json::array({Json{{"current", 50.0}}});
         return s;
       },
       std::nullopt, "BUY", std::nullopt},
      {"neither quote nor snapshot: the last seen price marked alone",
       [] { return std::make_shared<BareService>(); }, 40.0, "SELL", 39.98},
      {"nothing at all", [] { return std::make_shared<BareService>(); }, std::nullopt, "BUY",
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_with(0.0, 0.0);
    // The sell cases hold no shares. Without short selling they would be refused for the missing
    // position, and their price would never show in a successful result.
    config->allow_short = true;
    auto engine = make_engine(c.service(), config, nullptr, {"HBL"}, "disc" + std::to_string(n++));
    if (c.last_seen) engine->_last_seen_price["HBL"] = *c.last_seen;
    const Json result = engine->execute_order("HBL", c.side, 10);
    if (!c.expected) {
      EXPECT_EQ(result["error"], "Unable to determine execution price for HBL");
      EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
      // A refused order has no trade to look at, so the price checks below are skipped.
      continue;
    }
    ASSERT_EQ(result["success"], true) << result.dump();
    EXPECT_NEAR(result["execution_price"].get<double>(), *c.expected, 1e-9);
    // The raw price is taken after marking and before slippage. With slippage off it equals the
    // execution price; the order with 10 bps further down shows the two apart.
    EXPECT_NEAR(result["trade"]["price_raw"].get<double>(), *c.expected, 1e-9);
  }
}

// A given price counts as explicit only if it is positive and finite. Any other value goes through
// the same marking as a discovered price, and the order is refused if nothing usable comes out.
// This keeps a NaN or an infinity out of the cash, the positions and the last seen prices.
TEST_F(OrderTest, APriceThatIsNotPositiveAndFiniteNeverReachesThePortfolio) {
  struct Case {
    const char* name;
    // Passed as the order's price option, so each case starts from a price the caller did supply.
    double given;
    std::optional<Json> quote;  // the REST service's quote, when one is offered
    std::optional<double> expected;
  } cases[] = {
      // A given price that is not positive is marked like a discovered one.
      {"negative price marked from the service's quote", -1.0,
       Json{{"price", 90.0}, {"bid", 89.9}, {"ask", 90.2}}, 90.2},
      {"zero price without a usable quote", 0.0, Json{{"price", 0}}, std::nullopt},
      {"NaN price without a quote", std::numeric_limits<double>::quiet_NaN(), std::nullopt,
       std::nullopt},
      {"infinite price is not explicit either", std::numeric_limits<double>::infinity(),
       std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<platform::data_service::DataService> service;
    if (c.quote) {
      auto rest = std::make_shared<RestService>();
      // Only a quote is set and no snapshot. The expected 90.2 is the ask of that quote, reached
      // although the given price of -1 is worthless in itself.
      rest->quotes["HBL"] = *c.quote;
      service = rest;
    } else {
      service = std::make_shared<BareService>();
    }
    auto engine =
        make_engine(service, config_with(0.0, 0.0), nullptr, {"HBL"}, "np" + std::to_string(n++));
    const Json result = engine->execute_order("HBL", "BUY", 10, {.price = c.given});
    if (c.expected) {
      ASSERT_EQ(result["success"], true) << result.dump();
      EXPECT_DOUBLE_EQ(result["execution_price"].get<double>(), *c.expected);
    } else {
      EXPECT_EQ(result["error"], "Unable to determine execution price for HBL");
      EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
      // A refused order must not leave its price behind, because a later order without a price
      // would start from it.
      EXPECT_TRUE(engine->_last_seen_price.empty());
    }
  }
}

TEST_F(OrderTest, AGivenPriceIsNeitherDiscoveredNorMarked) {
  auto service = std::make_shared<RestService>();
  // A quote far from the given price, so that any use of it would show at once in the execution
  // prices.
  service->quotes["HBL"] = Json{{"price", 500.0}};
  auto engine = make_engine(service, config_with(10.0, 0.0));
  const Json buy = engine->execute_order("HBL", "BUY", 10, {.price = 100.0});
  // Sells the ten shares bought just before, so the position rule is met.
  const Json sell = engine->execute_order("HBL", "SELL", 10, {.price = 100.0});
  EXPECT_NEAR(buy["execution_price"].get<double>(), 100.1, 1e-9);
  EXPECT_NEAR(sell["execution_price"].get<double>(), 99.9, 1e-9);
  EXPECT_NEAR(buy["trade"]["slippage_value"].get<double>(), 0.1, 1e-9);
  // The slippage value is a positive amount per share on both sides, while the basis points
  // reported in the result carry a sign: +10 for the buy and -10 for the sell.
  EXPECT_NEAR(sell["trade"]["slippage_value"].get<double>(), 0.1, 1e-9);
  EXPECT_EQ(buy["slippage_bps"], 10.0);
  EXPECT_EQ(sell["slippage_bps"], -10.0);
  // Not even the mark may ask the service when the caller's price is explicit.
  EXPECT_TRUE(service->calls.empty());
}

TEST_F(OrderTest, SuccessRecordPayloadConsoleLineAndTradeLog) {
  auto service = std::make_shared<StreamService>();
  service->latest_prices["HBL"] = 200.0;
  auto config = config_with(10.0, 0.001);
  // Both kinds of commission are on at once, so the result shows that the fee per share and the
  // rate on the value are added up and neither replaces the other.
  config->commission_per_share = 0.05;
  auto engine = make_engine(service, config);
  // UBL has a price but no position, so it must add nothing to the equity checked further down.
  engine->_last_seen_price["UBL"] = 30.0;

  const Json result = engine->execute_order("hbl", "buy", 100);
  // 200 marked to the ask 200.10, then 10 bps: 200.3001; commission 100 x 0.05 plus 0.1 %
  // of 20,030.01.
  const double executed = 200.1 * 1.001;
  // The rate applies to the value after slippage, 100 x 200.3001 = 20,030.01, which gives 5 +
  // 20.03 = 25.03.
  const double commission = 5.0 + 20030.01 * 0.001;
  EXPECT_EQ(keys_of(result), kSuccessKeys);
  EXPECT_EQ(result["success"], true);
  EXPECT_NEAR(result["execution_price"].get<double>(), executed, 1e-9);
  EXPECT_EQ(result["quantity"], 100);
  EXPECT_NEAR(result["commission"].get<double>(), commission, 1e-9);
  EXPECT_EQ(result["slippage_bps"], 10.0);

  const Json& trade = result["trade"];
  EXPECT_EQ(keys_of(trade),
            (std::vector<std::string>{"id", "timestamp", "symbol", "side", "quantity", "price",
                                      "cost", "pnl_realized", "commission", "slippage_bps",
                                      "source", "strategy_name", "execution_type",
                                      "execution_price", "price_raw", "slippage_value"}));
  EXPECT_EQ(trade["symbol"], "HBL");
  EXPECT_EQ(trade["side"], "BUY");
  EXPECT_EQ(trade["timestamp"], "2025-01-06T11:00:00+05:00");
  EXPECT_EQ(trade["source"], "manual");
  EXPECT_EQ(trade["strategy_name"], "HoldStrategy");
  EXPECT_NEAR(trade["price_raw"].get<double>(), 200.1, 1e-9);
  EXPECT_NEAR(trade["commission"].get<double>(), commission, 1e-9);
  // Per share and not for the whole order: 200.3001 - 200.10 = 0.2001.
  EXPECT_NEAR(trade["slippage_value"].get<double>(), executed - 200.1, 1e-9);

  EXPECT_TRUE(console.contains(
      "✅ [manual] BUY 100 HBL @ 200.30 | Commission: 25.03 | Slippage: 10.0 bps\n"));
  // The price remembered is the one paid, slippage included, and not the marked 200.10. The next
  // order without a price starts from here.
  EXPECT_DOUBLE_EQ(engine->_last_seen_price.at("HBL"), executed);

  const auto logged = log_lines(*engine, "trades");
  ASSERT_EQ(logged.size(), 1u);
  const Json& entry = logged[0];
  EXPECT_EQ(entry["position_before"], 0);
  EXPECT_EQ(entry["position_after"], 0);
  EXPECT_NEAR(entry["cash_before"].get<double>(), 1000000.0, 1e-6);
  // 1,000,000 less 20,030.01 for the shares and 25.03 commission leaves 979,944.96.
  const double cash_after = 1000000.0 - executed * 100 - commission;
  EXPECT_NEAR(entry["cash_after"].get<double>(), cash_after, 1e-6);
  // The new position is valued at the execution price: equity is cash plus cost.
  EXPECT_NEAR(entry["equity_after"].get<double>(), cash_after + executed * 100, 1e-6);
  EXPECT_NEAR(entry["cost"].get<double>(), executed * 100, 1e-6);

  // The booked trade is in the account file at once, before any stop.
  const auto saved = engine->account_manager->load_account();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->positions["HBL"]["qty"], 100);
  // The tolerance of half a cent leaves room for a saved cash figure that is rounded to cents.
  EXPECT_NEAR(saved->cash, cash_after, 0.005);
}

// The basis points of a sell are reported with their sign turned, and turning 0.0 gives -0.0 in
// floating point. The sign is visible in the console line, so it is part of the expected output.
TEST_F(OrderTest, ASellAtZeroSlippageReportsNegativeZero) {
  auto engine = make_engine(std::make_shared<BareService>(), config_with(0.0, 0.0015));
  // The holding covers the whole sell, so the order is neither cut nor refused.
  engine->portfolio->upsert_position("HBL", 100, 90.0);
  const Json result = engine->execute_order("HBL", "SELL", 100, {.price = 100.0});
  ASSERT_EQ(result["success"], true);
  // An equality check cannot tell -0.0 from 0.0; only the sign bit can.
  EXPECT_TRUE(std::signbit(result["slippage_bps"].get<double>()));
  EXPECT_TRUE(console.contains(
      "✅ [manual] SELL 100 HBL @ 100.00 | Commission: 15.00 | Slippage: -0.0 bps\n"));
  EXPECT_EQ(engine->portfolio->get_trades(1)[0].slippage_bps, 0.0);
}

// A sell larger than a long holding is refused without short selling and cut to the holding with
// it: 100 asked against 60 held sells 60, and one order never turns this long position into a
// short one. With nothing held, or a short already open, the full 100 are sold short.
TEST_F(OrderTest, SellRuleWithAndWithoutShortSelling) {
  struct Case {
    const char* name;
    // Negative for a short position that is open before the order.
    std::int64_t held;
    bool allow_short;
    std::optional<std::int64_t> sold;  // none: refused
    const char* error;
  } cases[] = {
      {"more than held, no shorts", 60, false, std::nullopt,
       "Insufficient position: have 60, need 100"},
      {"more than held, shorts: cut to the holding", 60, true, 60, ""},
      {"nothing held, no shorts", 0, false, std::nullopt,
       "Insufficient position: have 0, need 100"},
      {"nothing held, shorts: a short sale", 0, true, 100, ""},
      {"short already, shorts: extends it", -20, true, 100, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_with(5.0, 0.0015);
    config->allow_short = c.allow_short;
    auto engine = make_engine(std::make_shared<BareService>(), config, nullptr, {"HBL"},
                              "sell" + std::to_string(n++));
    // With nothing held no row is written at all, so the rule is tested on a missing position and
    // not on a row of 0.
    if (c.held != 0) engine->portfolio->upsert_position("HBL", c.held, 50.0);
    const Json result = engine->execute_order("HBL", "SELL", 100, {.price = 100.0});
    if (!c.sold) {
      EXPECT_EQ(keys_of(result), kFailureKeys);
      EXPECT_EQ(result["error"], c.error);
      // The position is checked after slippage, so this refusal reports the price it would have
      // had, 100 x 0.9995 = 99.95, and the signed basis points. The refusals for a bad side or
      // quantity report 0 for both.
      EXPECT_NEAR(result["execution_price"].get<double>(), 99.95, 1e-9);
      EXPECT_EQ(result["quantity"], 0);
      EXPECT_EQ(result["commission"], 0.0);
      EXPECT_EQ(result["slippage_bps"], -5.0);
      EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
      continue;
    }
    ASSERT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(result["quantity"], *c.sold);
    // Charged on the shares really sold: for the order cut to 60 that is 99.95 x 60 x 0.0015 =
    // 8.9955, not the fee on 100.
    EXPECT_NEAR(result["commission"].get<double>(), 99.95 * *c.sold * 0.0015, 1e-9);
    // A position sold down to nothing has no row left.
    const auto position = engine->portfolio->get_position("HBL");
    // The missing row is read as 0 to match 60 - 60; the open short goes from -20 to -120.
    EXPECT_EQ(position ? position->qty : 0, c.held - *c.sold);
  }
}

// A buy that the cash does not cover is cut to what is affordable and then down to whole lots:
// 25,100 / 100.15 gives 250 shares, so 200 at a lot size of 100. If less than a lot is affordable,
// one full lot is still submitted and the portfolio refuses it. If not even one share is
// affordable, the engine refuses before submitting anything.
TEST_F(OrderTest, CashRuleCutsBuysToWholeLotsButSubmitsAtLeastOne) {
  struct Case {
    const char* name;
    double cash;
    int min_lot;
    std::int64_t requested;
    std::optional<std::int64_t> booked;  // none: refused
    // The two refusals have different texts. The portfolio names the lot it was given, the engine
    // the cost of the full request: 1000 x 100.15 = 100,150.
    std::string error;
    // The quantity the result reports. For a refused buy this is what was submitted, 100 after the
    // raise to one lot, or 0 if nothing got that far.
    std::int64_t result_quantity;
  } cases[] = {
      // At 100.00 with 0.15 % commission a share costs 100.15 PKR.
      {"fits the cash: kept, even off the lot size", 1000000.0, 100, 150, 150, "", 150},
      {"250 affordable of 1000: 200", 25100.0, 100, 1000, 200, "", 200},
      {"50 affordable: one lot goes in and is refused", 5100.0, 100, 1000, std::nullopt,
       "Insufficient cash to buy 100 HBL at 100.00: the order needs 10015.00 PKR with fees but "
       "the cash is 5100.00 PKR",
       100},
      {"nothing affordable", 50.0, 1, 1000, std::nullopt,
       "Insufficient cash: need 100150.00, have 50.00", 0},
      {"lot size 1: what is affordable", 25100.0, 1, 1000, 250, "", 250},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_with(0.0, 0.0015, c.cash);
    config->min_lot = c.min_lot;
    auto engine = make_engine(std::make_shared<BareService>(), config, nullptr, {"HBL"},
                              "cash" + std::to_string(n++));
    // Holds the output of this case alone, so the success line of an earlier case cannot spoil the
    // check that a refused order prints none.
    CaptureConsole lines;
    const Json result = engine->execute_order("HBL", "BUY", c.requested, {.price = 100.0});
    EXPECT_EQ(result["quantity"], c.result_quantity);
    if (!c.booked) {
      EXPECT_EQ(result["success"], false);
      EXPECT_EQ(result["error"], c.error);
      // The portfolio's refusal carries the commission of what was submitted.
      EXPECT_NEAR(result["commission"].get<double>(), c.result_quantity * 100.0 * 0.0015, 1e-9);
      EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
      EXPECT_TRUE(engine->_last_seen_price.empty());
      EXPECT_FALSE(lines.contains("✅ ["));
      // Only booked trades go to the trade log; a refused buy leaves no line in it.
      EXPECT_TRUE(log_lines(*engine, "trades").empty());
      continue;
    }
    ASSERT_EQ(result["success"], true) << result.dump();
    EXPECT_NEAR(result["commission"].get<double>(), *c.booked * 100.0 * 0.0015, 1e-9);
    EXPECT_EQ(engine->portfolio->get_position("HBL")->qty, *c.booked);
  }
}

TEST_F(OrderTest, ALaterOrderFindsTheLastExecutionPrice) {
  auto engine = make_engine(std::make_shared<BareService>(), config_with(10.0, 0.0));
  // This order is there for its side effect: 100 with 10 bps executes at 100.1, which becomes the
  // last seen price.
  ASSERT_EQ(engine->execute_order("HBL", "BUY", 10, {.price = 100.0})["success"], true);
  // No source but the last seen price: 100.1, marked to its ask and slipped again.
  const Json second = engine->execute_order("HBL", "BUY", 10);
  ASSERT_EQ(second["success"], true);
  // 100.1 x 1.0005 is 100.15005, and the mark comes out at two decimals, 100.15. The raw price is
  // compared because the execution price has the second slippage on top.
  EXPECT_NEAR(second["trade"]["price_raw"].get<double>(), 100.15, 1e-9);
}

// The direct route for strategies uses the same booking, but names its own source in the trade and
// in the console line and takes its time from the clock at the moment of the order.
TEST_F(OrderTest, ImmediateOrdersAreStampedNowWithTheirOwnSource) {
  auto engine = make_engine(std::make_shared<BareService>(), config_with(0.0, 0.0));
  // Moved to an odd time before the order, so the timestamp of the trade shows that the clock was
  // read then and not when the engine was built.
  clock->set(DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 11, 42, 7));
  const Json result = engine->execute_immediate("HBL", "BUY", 5, 80.0);
  ASSERT_EQ(result["success"], true);
  EXPECT_EQ(result["trade"]["source"], "strategy_immediate");
  EXPECT_EQ(result["trade"]["timestamp"], "2025-01-06T11:42:07+05:00");
  EXPECT_TRUE(console.contains("✅ [strategy_immediate] BUY 5 HBL @ 80.00"));
  // Through the interface a user strategy holds.
  platform::strategy::ImmediateExecutor& executor = *engine;
  // The five shares bought above are the whole holding, so the error text also proves that the
  // interface reaches the same portfolio.
  EXPECT_EQ(executor.execute_immediate("HBL", "SELL", 50, 80.0)["error"],
            "Insufficient position: have 5, need 50");
}

// The trade is booked in the portfolio before it is logged. A failing log must therefore be
// reported on the console only and must stop neither the success result nor the saving of the
// account file.
TEST_F(OrderTest, ABookedOrderReportsSuccessWhenTheTradeLogFails) {
  auto engine = make_engine(std::make_shared<BareService>(), config_with(0.0, 0.0));
  block_trade_log(*engine);
  const Json result = engine->execute_order("HBL", "BUY", 10, {.price = 50.0});
  EXPECT_EQ(result["success"], true) << "a caller told of a failure would book the trade again";
  EXPECT_EQ(result["trade"]["source"], "manual");
  // Exactly one trade: the failure of the log neither undoes the booking nor repeats it.
  EXPECT_EQ(engine->portfolio->get_trades(10).size(), 1u);
  EXPECT_TRUE(console.contains("is booked, but the trade log failed:"));
  EXPECT_TRUE(console.contains("✅ [manual] BUY 10 HBL @ 50.00"));
  // The account file is written although the log line was not, so the position is not lost on a
  // restart.
  EXPECT_EQ(engine->account_manager->load_account()->positions["HBL"]["qty"], 10);
}

}  // namespace
}  // namespace stelvo::test::engine::orders
