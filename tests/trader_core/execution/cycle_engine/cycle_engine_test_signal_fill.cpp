// The fill of one batch-cycle signal against the pass's running cash and positions, on the
// shipped engine and the real portfolio.
#include <gtest/gtest.h>

#include <cmath>

#include "batch_fixture.hpp"
#include "order_fixture.hpp"

namespace stelvo::test::engine::orders {
namespace {

using ce::SignalSnapshot;

// Each test hands _execute_signal a signal, a batch summary and two running maps, which the call
// changes in place. The returned record repeats the summary and adds the trade, the commission and
// the slippage. A test therefore looks at both sides: what the caller's objects became, and what
// the engine's portfolio and log recorded.
class SignalFillTest : public OrderTest {
 protected:
  // Slippage 5 bps, commission 0.15 % of the notional, lot 1, no shorts unless changed.
  std::unique_ptr<ce::TradingEngine> make_fill_engine(
      std::shared_ptr<ce::EngineConfig> config = nullptr, std::string bot_id = "default") {
    // A null config falls back to 5 bps and 0.15 %. The bot id also ends up as the source of the
    // trade record.
    return make_engine(std::make_shared<BareService>(),
                       config ? std::move(config) : config_with(5.0, 0.0015), nullptr, {"HBL"},
                       std::move(bot_id));
  }

  // The strategy signal and the bias stay BUY even when a test asks for a SELL, so the side
  // argument alone must decide the direction of the fill.
  static SignalSnapshot signal(std::optional<std::string> side, double price, int target_qty,
                               std::string symbol = "HBL") {
    return SignalSnapshot{.symbol = std::move(symbol),
                          .side = std::move(side),
                          .strategy_signal = "BUY",
                          .bias = "BUY",
                          .generated_at = cycle_end(),
                          .signal_price = price,
                          .vwap = 99.5,
                          .target_qty = target_qty};
  }

  // This is the summary as it stands before a fill: HOLD, quantity 0 and a null price. A signal
  // that does not fill must leave the quantity and the price like this. The volume and the window
  // end are later copied into the trade record.
  static Json batch() {
    return Json{{"symbol", "HBL"},
                {"total_volume", 12000.0},
                {"window_end", "2025-01-06T11:00:00+05:00"},
                {"execution_side", "HOLD"},
                {"executed_qty", 0},
                {"execution_price", nullptr}};
  }

  // The same instant as window_end in batch(). It is passed as the cycle time, so a filled signal
  // must carry it in executed_at.
  static DateTime cycle_end() {
    return DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 11, 0);
  }

  // Starts empty: a symbol without an entry counts as a holding of 0, and the first buy creates
  // the entry.
  std::map<std::string, std::int64_t> positions;
  // The running cash sits under the key "value" and is lowered or raised by each fill. 50,000
  // differs from the portfolio's 1,000,000 on purpose, so a test can tell which of the two a
  // figure came from.
  std::map<std::string, double> cash{{"value", 50000.0}};
};

// The side must match exactly. An absent or empty side is reported as HOLD, while the lower-case
// "buy" is no order and is passed through to the summary as it was written.
TEST_F(SignalFillTest, NoSignalLeavesEverythingAlone) {
  struct Case {
    std::optional<std::string> side;
    const char* execution_side;
  } cases[] = {{std::nullopt, "HOLD"}, {"", "HOLD"}, {"HOLD", "HOLD"}, {"buy", "buy"}};
  // One engine, one cash map and one position map serve all four cases, so the checks after the
  // loop prove that none of them traded.
  auto engine = make_fill_engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.execution_side);
    SignalSnapshot s = signal(c.side, 100.0, 10);
    Json summary = batch();
    const Json result = engine->_execute_signal(s, summary, cycle_end(), positions, cash);
    // The record has the same four keys with or without a trade, so a caller can read the
    // commission and the slippage without asking first.
    EXPECT_EQ(keys_of(result),
              (std::vector<std::string>{"summary", "trade", "commission", "slippage_bps"}));
    EXPECT_TRUE(result["trade"].is_null());
    EXPECT_EQ(result["commission"], 0.0);
    EXPECT_EQ(result["slippage_bps"], 0.0);
    EXPECT_EQ(summary["execution_side"], c.execution_side);
    EXPECT_EQ(summary["note"], "no_signal");
    // The requested quantity is absent because a signal without a side ends before any sizing. In
    // QuantityRules it is present even when nothing fills.
    EXPECT_FALSE(summary.contains("requested_qty"));
    EXPECT_EQ(result["summary"], summary);
    EXPECT_FALSE(s.executed_at.has_value());
  }
  EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
  EXPECT_EQ(cash.at("value"), 50000.0);
  EXPECT_TRUE(positions.empty());
}

TEST_F(SignalFillTest, BuyFillsAtTheSignalPriceWithSlippageAndMovesTheRunningRecords) {
  auto engine = make_fill_engine();
  // A last seen price that differs from the signal price: a fill based on it would cost about 90
  // per share instead of 100.05.
  engine->_last_seen_price["HBL"] = 90.0;
  SignalSnapshot s = signal("BUY", 100.0, 100);
  Json summary = batch();
  const Json result = engine->_execute_signal(s, summary, cycle_end(), positions, cash);

  // 100.05 per share, notional 10,005, commission 15.0075.
  EXPECT_NEAR(cash.at("value"), 39979.9925, 1e-9);
  EXPECT_EQ(positions.at("HBL"), 100);
  EXPECT_EQ(s.executed_at, cycle_end());
  // The keys are compared in order: the six of batch() keep their places and the six of the fill
  // follow them.
  EXPECT_EQ(keys_of(summary),
            (std::vector<std::string>{"symbol", "total_volume", "window_end", "execution_side",
                                      "executed_qty", "execution_price", "requested_qty",
                                      "execution_price_raw", "slippage_bps", "slippage_value",
                                      "commission", "realized_pnl"}));
  EXPECT_EQ(summary["execution_side"], "BUY");
  EXPECT_EQ(summary["requested_qty"], 100);
  EXPECT_EQ(summary["executed_qty"], 100);
  EXPECT_NEAR(summary["execution_price"].get<double>(), 100.05, 1e-9);
  EXPECT_EQ(summary["execution_price_raw"], 100.0);
  EXPECT_EQ(summary["slippage_bps"], 5.0);
  // Slippage value is the amount per share, 100.05 - 100.00 = 0.05, not the 5.00 of the whole
  // order.
  EXPECT_NEAR(summary["slippage_value"].get<double>(), 0.05, 1e-9);
  EXPECT_NEAR(summary["commission"].get<double>(), 15.0075, 1e-9);
  // A buy that opens a position realizes nothing. Its commission of 15.0075 lowers the cash but is
  // not booked as a loss here.
  EXPECT_EQ(summary["realized_pnl"], 0.0);
  EXPECT_FALSE(summary.contains("note"));
  EXPECT_EQ(result["summary"], summary);
  EXPECT_NEAR(result["commission"].get<double>(), 15.0075, 1e-9);
  EXPECT_EQ(result["slippage_bps"], 5.0);

  const Json& trade = result["trade"];
  EXPECT_EQ(keys_of(trade), (std::vector<std::string>{"id",
                                                      "timestamp",
                                                      "symbol",
                                                      "side",
                                                      "quantity",
                                                      "price",
                                                      "cost",
                                                      "pnl_realized",
                                                      "commission",
                                                      "slippage_bps",
                                                      "source",
                                                      "strategy_name",
                                                      "execution_type",
                                                      "bias",
                                                      "strategy_signal",
                                                      "vwap",
                                                      "volume",
                                                      "window_end",
                                                      "slippage_value",
                                                      "price_raw",
                                                      "price_executed"}));
  EXPECT_EQ(trade["source"], "default") << "a signal fill keeps the bot id as its source";
  // The average price comes from the signal, whereas the volume and the window end below come from
  // the batch summary.
  EXPECT_EQ(trade["vwap"], 99.5);
  EXPECT_EQ(trade["volume"], 12000.0);
  EXPECT_EQ(trade["window_end"], "2025-01-06T11:00:00+05:00");
  EXPECT_EQ(trade["price_raw"], 100.0);
  EXPECT_NEAR(trade["price_executed"].get<double>(), 100.05, 1e-9);

  // The portfolio's own cash is 1,000,000; the log's cash figures are the running bucket's,
  // its equity the portfolio's cash plus the position at the fill price.
  const auto logged = log_lines(*engine, "trades");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["cash_before"], 50000.0);
  EXPECT_NEAR(logged[0]["cash_after"].get<double>(), 39979.9925, 1e-9);
  EXPECT_EQ(logged[0]["position_before"], 0);
  EXPECT_EQ(logged[0]["position_after"], 100);
  // The cash falls by 10,005 + 15.0075 and the position is worth 100 x 100.05 = 10,005, so the
  // commission is the whole loss of equity.
  EXPECT_NEAR(logged[0]["equity_after"].get<double>(), 1000000.0 - 15.0075, 1e-6);
  EXPECT_EQ(engine->_last_seen_price.at("HBL"), 90.0) << "the engine's record is not changed";
  EXPECT_TRUE(console.text().find("✅ [") == std::string::npos) << "a fill prints no line";
}

TEST_F(SignalFillTest, SellRecordsTheNegativeSlippageAndRaisesTheBucket) {
  auto engine = make_fill_engine();
  // The holding has to be set up twice. The running map limits how much may be sold, and the
  // portfolio supplies the average cost of 90 for the realized result.
  engine->portfolio->upsert_position("HBL", 300, 90.0);
  positions["HBL"] = 300;
  cash["value"] = 20000.0;
  SignalSnapshot s = signal("SELL", 100.0, 100);
  Json summary = batch();
  const Json result = engine->_execute_signal(s, summary, cycle_end(), positions, cash);
  // 100 shares at 99.95 bring 9,995, less 14.9925 commission: 20,000 + 9,995 - 14.9925 =
  // 29,980.0075.
  EXPECT_NEAR(cash.at("value"), 29980.0075, 1e-9);
  EXPECT_EQ(positions.at("HBL"), 200);
  EXPECT_NEAR(summary["execution_price"].get<double>(), 99.95, 1e-9);
  // Slippage works against the order, so on a sell it lowers the price from 100 to 99.95 and is
  // recorded with a minus sign.
  EXPECT_EQ(summary["slippage_bps"], -5.0);
  EXPECT_EQ(result["slippage_bps"], -5.0);
  EXPECT_NEAR(result["commission"].get<double>(), 14.9925, 1e-9);
  const auto trade = engine->portfolio->get_trades(1).at(0);
  EXPECT_EQ(trade.slippage_bps, -5.0);
  // The commission is taken off the realized result of a sell: 9.95 x 100 - 14.9925 = 980.0075.
  // The summary must show this same net figure.
  EXPECT_NEAR(trade.pnl_realized, (99.95 - 90.0) * 100 - 14.9925, 1e-6);
  EXPECT_NEAR(summary["realized_pnl"].get<double>(), trade.pnl_realized, 1e-9);
}

// A buy is limited by the running cash and cut down to whole lots: 3,710 / 100.2001 gives 37
// shares, and with a lot of 10 that becomes 30. A sell is limited by the running holding, and lots
// play no part in it.
TEST_F(SignalFillTest, QuantityRules) {
  struct Case {
    const char* name;
    std::string side;
    int target_qty;
    double bucket;
    std::int64_t running;  // running position of the symbol
    // The lot is also a floor for a buy that can pay for at least one share: 710 pays for 7
    // shares, yet 10 are bought. With 50 not even one share is affordable and the buy is dropped.
    int min_lot;
    // Allowing shorts does not let one sell cross zero: a holding of 30 sells 30 of the 50 asked
    // for. A position that is already short at -20 takes the full 50.
    bool allow_short;
    std::optional<std::int64_t> filled;  // none: nothing filled
    // Compared for the rows without a fill; the empty notes of the filled rows are placeholders.
    const char* note;
  } cases[] = {
      // A share costs 100.05 x 1.0015 = 100.2001 with slippage and commission.
      {"zero target requests one share", "BUY", 0, 50000.0, 0, 1, false, 1, ""},
      {"negative target requests one share", "BUY", -3, 50000.0, 0, 1, false, 1, ""},
      {"37 affordable, lot 10: 30", "BUY", 50, 3710.0, 0, 10, false, 30, ""},
      {"7 affordable, lot 10: one lot", "BUY", 50, 710.0, 0, 10, false, 10, ""},
      {"nothing affordable", "BUY", 50, 50.0, 0, 10, false, std::nullopt, "insufficient_cash"},
      {"sell beyond the holding, no shorts", "SELL", 50, 0.0, 30, 1, false, 30, ""},
      {"sell beyond the holding, shorts", "SELL", 50, 0.0, 30, 1, true, 30, ""},
      {"nothing to sell", "SELL", 50, 0.0, 0, 1, false, std::nullopt, "no_position_to_sell"},
      {"short extended", "SELL", 50, 0.0, -20, 1, true, 50, ""},
      {"sells are not rounded to lots", "SELL", 15, 0.0, 30, 10, false, 15, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_with(5.0, 0.0015);
    config->min_lot = c.min_lot;
    config->allow_short = c.allow_short;
    // Each case gets its own bot id, q0, q1 and so on, as each expects a portfolio that holds
    // nothing but its own position.
    auto engine = make_fill_engine(config, "q" + std::to_string(n++));
    // A short exists in the running map alone. The portfolio of that case starts flat, which shows
    // that the sizing reads the running map.
    if (c.running > 0) engine->portfolio->upsert_position("HBL", c.running, 90.0);
    std::map<std::string, std::int64_t> running;
    // A flat case leaves the symbol out of the map instead of storing 0, so the absent entry is
    // tested as well.
    if (c.running != 0) running["HBL"] = c.running;
    std::map<std::string, double> bucket{{"value", c.bucket}};
    SignalSnapshot s = signal(c.side, 100.0, c.target_qty);
    Json summary = batch();
    const Json result = engine->_execute_signal(s, summary, cycle_end(), running, bucket);
    // Targets of 0 and -3 are raised to 1 before the cash and holding limits apply. The summary
    // keeps this request even if less, or nothing, is filled.
    EXPECT_EQ(summary["requested_qty"], std::max(c.target_qty, 1));
    if (!c.filled) {
      EXPECT_EQ(summary["note"], c.note);
      EXPECT_TRUE(result["trade"].is_null());
      EXPECT_EQ(summary["executed_qty"], 0) << "the caller's value stays";
      EXPECT_TRUE(summary["execution_price"].is_null());
      EXPECT_EQ(bucket.at("value"), c.bucket);
      EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
      continue;
    }
    EXPECT_EQ(summary["executed_qty"], *c.filled);
    // Selling 50 from -20 leaves -70. After a full sale of 30 the entry must still exist with the
    // value 0, or at() would throw.
    EXPECT_EQ(running.at("HBL"), c.running + (c.side == "BUY" ? *c.filled : -*c.filled));
    const double notional = (c.side == "BUY" ? 100.05 : 99.95) * static_cast<double>(*c.filled);
    // The lot floor can cost more than the bucket holds: 10 shares need about 1,002 against 710.
    // The expected cash is then 0, not -292.
    const double expected_cash = c.side == "BUY" ? std::max(c.bucket - notional * 1.0015, 0.0)
                                                 : c.bucket + notional * (1.0 - 0.0015);
    EXPECT_NEAR(bucket.at("value"), expected_cash, 1e-6) << "the bucket never goes below 0";
  }
}

// Slippage and commission are 0 here, so the amounts are round and the emptied bucket can be
// compared exactly.
TEST_F(SignalFillTest, FillsOfOnePassShareTheCashBucket) {
  auto engine = make_fill_engine(config_with(0.0, 0.0));
  cash["value"] = 15000.0;
  SignalSnapshot first = signal("BUY", 100.0, 100, "HBL");
  // The batch summary of this signal still names HBL. The position is booked under UBL, because
  // the symbol is taken from the signal.
  SignalSnapshot second = signal("BUY", 100.0, 100, "UBL");
  Json s1 = batch();
  Json s2 = batch();
  engine->_execute_signal(first, s1, cycle_end(), positions, cash);
  // Must follow the first call: 15,000 - 10,000 leaves 5,000, which pays for 50 of the 100 shares
  // asked for.
  engine->_execute_signal(second, s2, cycle_end(), positions, cash);
  EXPECT_EQ(s1["executed_qty"], 100);
  EXPECT_EQ(s2["executed_qty"], 50) << "the second buy sees the 5,000 the first one left";
  EXPECT_EQ(cash.at("value"), 0.0);
  EXPECT_EQ((std::map<std::string, std::int64_t>{{"HBL", 100}, {"UBL", 50}}), positions);
}

TEST_F(SignalFillTest, APortfolioRefusalBecomesANoteAndAnEvent) {
  // The running bucket believes in more cash than the portfolio holds.
  auto engine = make_fill_engine(config_with(0.0, 0.0, 1000.0));
  // The sizing looks at this bucket, so all 50 shares pass it. The order for 5,000 is stopped
  // later, by the portfolio with its 1,000.
  cash["value"] = 1000000.0;
  SignalSnapshot refused = signal("BUY", 100.0, 50);
  Json summary = batch();
  const Json result = engine->_execute_signal(refused, summary, cycle_end(), positions, cash);
  const std::string reason =
      "Insufficient cash to buy 50 HBL at 100.00: the order needs 5000.00 PKR with fees but the "
      "cash is 1000.00 PKR";
  // The note is the refusal text in lower case with each space turned into an underscore; dots and
  // the colon stay. The event below keeps the text as it was.
  EXPECT_EQ(summary["note"],
            "insufficient_cash_to_buy_50_hbl_at_100.00:_the_order_needs_5000.00_pkr_with_fees_"
            "but_the_cash_is_1000.00_pkr");
  EXPECT_TRUE(result["trade"].is_null());
  EXPECT_EQ(summary["executed_qty"], 0);
  EXPECT_FALSE(refused.executed_at.has_value());
  EXPECT_EQ(cash.at("value"), 1000000.0) << "the next symbol sees the bucket unchanged";
  EXPECT_TRUE(positions.empty());
  const auto events = log_lines(*engine, "system");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "order_rejected");
  EXPECT_EQ(events[0]["message"], reason);
  EXPECT_EQ(events[0]["level"], "warning");
  EXPECT_EQ(events[0]["context"], (Json{{"symbol", "HBL"}, {"side", "BUY"}}));
}

TEST_F(SignalFillTest, WithoutATradeLoggerNothingIsLoggedAndTheFillIsTheSame) {
  auto engine = make_fill_engine();
  // The path has to be read before the logger is dropped in the next step.
  const auto log_file = engine->_paper_logger->stream_path("trades");
  engine->_paper_logger = nullptr;
  SignalSnapshot s = signal("BUY", 100.0, 100);
  Json summary = batch();
  // Without these two keys the trade falls back to a volume of 0 and a null window end, and the
  // fill itself goes on as usual.
  summary.erase("total_volume");
  summary.erase("window_end");
  const Json result = engine->_execute_signal(s, summary, cycle_end(), positions, cash);
  EXPECT_EQ(summary["executed_qty"], 100);
  EXPECT_NEAR(cash.at("value"), 39979.9925, 1e-9);
  EXPECT_EQ(result["trade"]["volume"], 0.0);
  EXPECT_TRUE(result["trade"]["window_end"].is_null());
  EXPECT_FALSE(std::filesystem::exists(log_file));
}

TEST_F(SignalFillTest, AFailingTradeLogAfterTheBookingStillReturnsTheFill) {
  auto engine = make_fill_engine();
  // From here on writing the trade log fails, while the portfolio still books.
  block_trade_log(*engine);
  SignalSnapshot s = signal("BUY", 100.0, 100);
  Json summary = batch();
  const Json result = engine->_execute_signal(s, summary, cycle_end(), positions, cash);
  EXPECT_FALSE(result["trade"].is_null()) << "the cycle must still report and write the trade";
  EXPECT_EQ(result["trade"]["price_executed"], summary["execution_price"]);
  EXPECT_EQ(summary["executed_qty"], 100);
  // The running records and the executed_at stamp must move in spite of the log error. Otherwise
  // the next signal of the pass would spend cash that is already gone.
  EXPECT_EQ(positions.at("HBL"), 100);
  EXPECT_EQ(s.executed_at, cycle_end());
  EXPECT_TRUE(console.contains("is booked, but the trade log failed:"));
}

// The batch cycle with its real fills: only the history loader and the reporting, which
// belong to other parts of the engine, are scripted.
class RealFillEngine : public ce::TradingEngine {
 public:
  using ce::TradingEngine::TradingEngine;
  // A symbol without an entry gets an empty frame, as if it had no history.
  std::map<std::string, IntradayFrame> windows;
  std::vector<Json> published_trades;

  IntradayFrame _load_symbol_history(const std::string& symbol,
                                     const ce::LoadHistoryOptions&) override {
    const auto it = windows.find(symbol);
    return it == windows.end() ? IntradayFrame{} : it->second;
  }
  void _log_metrics(const Json&, const DateTime&, bool, const std::optional<Json>&) override {}
  void _publish_cycle(const DateTime&, const Json&, const platform::portfolio_service::PriceMap&,
                      const Json& trades, const Json&, const ce::PublishCycleOptions&) override {
    // The trades are kept in the order in which the cycle reports them, so a test can read them by
    // index.
    for (const auto& t : trades) published_trades.push_back(t);
  }
  void _publish_snapshot(const DateTime&, const std::string&) override {}
};

TEST_F(SignalFillTest, ACycleFillsItsSignalsFromOneCashBucket) {
  auto strategy = std::make_shared<ScriptedStrategy>();
  strategy->answers = {{"HBL", "BUY"}, {"OGDC", "BUY"}};
  auto opts = options(config_with(5.0, 0.0015, 150000.0));
  RealFillEngine engine({"HBL", "OGDC"}, strategy, std::move(opts));
  engine._session_start = pkt(6, 9, 30);
  // The last close, 250, becomes the signal price and sets the size asked for. OGDC's last close
  // of 100 gives its 1,000 shares in the same way.
  engine.windows["HBL"] = window({200.0, 250.0});
  engine.windows["OGDC"] = window({80.0, 100.0});

  run_to_end(engine._process_cycle(pkt(6, 11), {.telemetry = true}));

  // HBL: 100,000 / 250 = 400 shares at 250.125 with 150.075 commission. OGDC then has
  // 49,799.925 left: 497 shares at 100.05 plus commission, not the 1,000 it asked for.
  const auto hbl = engine.portfolio->get_position("HBL");
  const auto ogdc = engine.portfolio->get_position("OGDC");
  // Both positions are dereferenced below, so the test has to stop here if one is absent.
  ASSERT_TRUE(hbl && ogdc);
  EXPECT_EQ(hbl->qty, 400);
  EXPECT_EQ(ogdc->qty, 497);
  // 150,000 - 100,200.075 - 49,799.437 leaves about 0.49. One more OGDC share would need another
  // 100.20.
  const double left = 150000.0 - 400 * 250.125 * 1.0015 - 497 * 100.05 * 1.0015;
  EXPECT_NEAR(engine.portfolio->get_summary().cash, left, 0.005);
  ASSERT_EQ(engine.published_trades.size(), 2u);
  EXPECT_NEAR(engine.published_trades[0]["price_executed"].get<double>(), 250.125, 1e-9);
  EXPECT_EQ(engine.published_trades[1]["quantity"], 497);
  // The stamp is checked on the signal the engine keeps as active, not on a copy made for the
  // fill.
  EXPECT_EQ(engine._active_signals.at("HBL").executed_at, pkt(6, 11));
  // The cycle saved the account with what the fills left.
  EXPECT_EQ(engine.account_manager->load_account()->positions["OGDC"]["qty"], 497);
}

}  // namespace
}  // namespace stelvo::test::engine::orders
