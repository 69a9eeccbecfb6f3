// Window summaries and the VWAP bias, the execution decision, sizing, signal formation and
// the report of the backend's queued orders.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "batch_fixture.hpp"

namespace stelvo::test::engine {
namespace {

using ::testing::HasSubstr;

// Keeps the order in which the record holds its keys, so comparing the result with a list checks
// the order of the fields as well as their presence.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

// The fields each window summary starts with, in this order. A summary of real trades adds
// first_price at the end, and a formed signal adds target_qty and signal_price after that.
const std::vector<std::string> kSummaryKeys = {
    "symbol",          "window_start",   "window_end",   "status",
    "bias",            "delta_pct",      "total_volume", "trades",
    "vwap",            "strategy_signal", "execution_side", "executed_qty",
    "execution_price", "note",           "last_price"};

// The stored VWAP moves with each summary, so the three calls depend on their order: the first has
// nothing to compare with, and the later ones compare with the 100.5 it left.
TEST_F(BatchTest, WindowSummaryMeasuresTheVwapAgainstTheSymbolsPreviousSummary) {
  auto& e = make_batch();
  const auto start = pkt(6, 9, 30);
  const auto end = pkt(6, 11);

  // First summary after start: no previous VWAP, so first to last price.
  Json first = e._summarize_batch("HBL", window({100.0, 101.0}), start, end);
  EXPECT_EQ(first["status"], "ok");
  EXPECT_DOUBLE_EQ(first["delta_pct"].get<double>(), 1.0);
  EXPECT_EQ(first["bias"], "BUY");
  // Both trades have the same volume of 100, so the VWAP is (100 + 101) / 2 = 100.5.
  EXPECT_DOUBLE_EQ(first["vwap"].get<double>(), 100.5);
  EXPECT_DOUBLE_EQ(first["total_volume"].get<double>(), 200.0);
  EXPECT_EQ(first["trades"], 2);
  EXPECT_EQ(first["window_start"], "2025-01-06T09:30:00+05:00");
  EXPECT_EQ(first["first_price"], 100.0);
  EXPECT_EQ(first["last_price"], 101.0);
  auto keys = kSummaryKeys;
  keys.push_back("first_price");
  EXPECT_EQ(keys_of(first), keys);
  EXPECT_EQ(e._last_vwap.at("HBL"), 100.5);

  // Same VWAP again: no change whatever the first and last prices say.
  Json second = e._summarize_batch("HBL", window({99.0, 102.0}), start, end);
  EXPECT_EQ(second["delta_pct"], 0.0);
  EXPECT_EQ(second["bias"], "NEUTRAL");

  // A VWAP 2 % below the stored one.
  Json third = e._summarize_batch("HBL", window({98.49}), start, end);
  EXPECT_NEAR(third["delta_pct"].get<double>(), -2.0, 1e-9);
  EXPECT_EQ(third["bias"], "SELL");
}

TEST_F(BatchTest, WindowSummaryEdgeCases) {
  auto& e = make_batch();
  const auto start = pkt(6, 9, 30);
  const auto end = pkt(6, 11);
  e._last_vwap["OLD"] = 50.0;

  Json none = e._summarize_batch("OLD", IntradayFrame{}, start, end);
  EXPECT_EQ(none["status"], "no_trades");
  EXPECT_EQ(keys_of(none), kSummaryKeys);
  EXPECT_EQ(none["vwap"], nullptr);
  // A window without trades leaves the stored VWAP alone, so the next real window is still
  // measured against 50.0.
  EXPECT_EQ(e._last_vwap.at("OLD"), 50.0);

  // With no volume a weighted mean would be 0 / 0. The result must still be a number: 11.0 is the
  // last price here, and also the plain mean of 10, 12 and 11.
  Json zero_volume = e._summarize_batch("ZV", window({10.0, 12.0, 11.0}, 0.0), start, end);
  EXPECT_EQ(zero_volume["vwap"], 11.0);
  EXPECT_EQ(zero_volume["total_volume"], 0.0);
  EXPECT_EQ(zero_volume["trades"], 3);
  EXPECT_EQ(e._last_vwap.at("ZV"), 11.0);

  // The change is a percentage of the first price, so a first price of zero gives no change in
  // place of a division by zero.
  Json zero_first = e._summarize_batch("ZF", window({0.0, 5.0}), start, end);
  EXPECT_EQ(zero_first["delta_pct"], 0.0);
  EXPECT_EQ(zero_first["bias"], "NEUTRAL");

  // A missing volume counts as zero in both sums.
  Json gap = e._summarize_batch("NAN", window({10.0, 20.0}, {100.0, NAN}), start, end);
  EXPECT_EQ(gap["total_volume"], 100.0);
  EXPECT_EQ(gap["vwap"], 10.0);

  Json empty = e._summarize_empty_batch("E", start, end);
  EXPECT_EQ(keys_of(empty), kSummaryKeys);
  EXPECT_EQ(empty["status"], "no_data");
  EXPECT_EQ(empty["note"], "no trades in window");
}

TEST_F(BatchTest, BiasThresholdComparisonsAreStrict) {
  auto& e = make_batch();
  // Worked out with the same steps as the engine's change, so that "equal to threshold" means the
  // very same double; a rounded literal could fall on either side.
  const double up = (101.0 - 100.0) / 100.0 * 100.0;
  const double down = (100.0 - 101.0) / 101.0 * 100.0;
  struct Case {
    const char* name;
    std::vector<double> prices;
    double threshold;
    const char* bias;
  } cases[] = {
      {"rise equal to threshold", {100.0, 101.0}, up, "NEUTRAL"},
      {"rise just above", {100.0, 101.0}, std::nextafter(up, 0.0), "BUY"},
      {"fall equal to threshold", {101.0, 100.0}, -down, "NEUTRAL"},
      {"fall just beyond", {101.0, 100.0}, std::nextafter(-down, 0.0), "SELL"},
      {"default threshold, small rise", {1000.0, 1000.5}, 0.1, "NEUTRAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a case would be measured against the VWAP of the case before it. The first two
    // share a window, so the second would show no change and never reach BUY.
    e._last_vwap.clear();
    e.config->bias_threshold_pct = c.threshold;
    EXPECT_EQ(e._summarize_batch("X", window(c.prices), pkt(6, 9), pkt(6, 10))["bias"], c.bias);
  }
}

TEST_F(BatchTest, DecisionTable) {
  // Volume is looked at first, and zero or less ends the matter. A neutral bias then leaves the
  // choice to the strategy, whose answer must be exactly BUY or SELL, so "buy" trades nothing. Any
  // other bias wins over the strategy, and the note tells whether the strategy agreed, held or was
  // overruled.
  auto& e = make_batch();
  struct Case {
    double volume;
    const char* bias;
    const char* signal;
    std::optional<std::string> side;
    const char* note;
  } cases[] = {
      {0.0, "BUY", "BUY", std::nullopt, "zero volume"},
      {-5.0, "NEUTRAL", "SELL", std::nullopt, "zero volume"},
      {10.0, "NEUTRAL", "SELL", "SELL", "strategy-driven trade"},
      {10.0, "NEUTRAL", "BUY", "BUY", "strategy-driven trade"},
      {10.0, "NEUTRAL", "HOLD", std::nullopt, "neutral bias"},
      {10.0, "NEUTRAL", "buy", std::nullopt, "neutral bias"},
      {10.0, "BUY", "BUY", "BUY", "bias aligned with strategy"},
      {10.0, "SELL", "HOLD", "SELL", "bias-driven trade"},
      {10.0, "BUY", "SELL", "BUY", "bias overrode strategy (SELL)"},
      {10.0, "SELL", "maybe", "SELL", "bias overrode strategy (maybe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bias) + "/" + c.signal + "/" + std::to_string(c.volume));
    Json summary = {{"total_volume", c.volume}, {"bias", c.bias}, {"note", ""}};
    EXPECT_EQ(e._decide_execution(summary, c.signal), c.side);
    EXPECT_EQ(summary["note"], c.note);
  }
  // A summary without a volume is treated as one of zero volume, and the note is added to it.
  Json bare = Json::object();
  EXPECT_EQ(e._decide_execution(bare, "BUY"), std::nullopt);
  EXPECT_EQ(bare["note"], "zero volume");
}

TEST_F(BatchTest, SizingTable) {
  auto config = config_in_temp();
  // Has to be set before the engine is made, since the share-of-equity case needs this cash:
  // 2,000,000 * 0.5 / 100 = 10,000 shares.
  config->initial_cash = 2000000.0;
  auto& e = make_batch({"HBL"}, config);
  // The amount is divided by the price and cut to whole shares, then to whole lots, but never
  // below one lot. 100,000 / 333 = 300.3 gives 300, which a lot of 400 lifts to 400. An
  // allocation, when set, replaces the notional even at 0.0: that case gives one lot of 10, where
  // the notional would have given 1,000. A price of zero is divided as 0.000001, hence 10^11
  // shares.
  struct Case {
    const char* name;
    double notional;
    std::optional<double> allocation;
    int min_lot;
    double price;
    std::int64_t qty;
  } cases[] = {
      {"defaults", 100000.0, std::nullopt, 1, 250.0, 400},
      {"expensive share", 100000.0, std::nullopt, 1, 150000.0, 1},
      {"floor", 100000.0, std::nullopt, 1, 333.0, 300},
      {"whole lots", 100000.0, std::nullopt, 50, 333.0, 300},
      {"lot larger than the order", 100000.0, std::nullopt, 400, 333.0, 400},
      {"zero price floors the divisor", 100000.0, std::nullopt, 1, 0.0, 100000000000},
      {"negative notional", -5.0, std::nullopt, 25, 10.0, 25},
      {"share of equity", 100000.0, 0.5, 1, 100.0, 10000},
      {"zero allocation counts as set", 100000.0, 0.0, 10, 100.0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e.config->position_notional = c.notional;
    e.config->capital_allocation = c.allocation;
    e.config->min_lot = c.min_lot;
    EXPECT_EQ(e._position_size_for(c.price), c.qty);
  }
  EXPECT_THROW(e._position_size_for(std::nan("")), std::invalid_argument);
  // The last case left an allocation of 0.0 behind, which would hide the notional set next.
  e.config->capital_allocation = std::nullopt;
  e.config->position_notional = 1e300;
  // A quantity that no 64-bit integer can hold is refused, not cut down to fit.
  EXPECT_THROW(e._position_size_for(1.0), std::invalid_argument);
}

// Equality tells whether a new signal asks for the same trade. Price, VWAP, note, time and change
// differ between two windows that want the same thing, so they do not count.
TEST_F(BatchTest, SignalsAreEqualBySideStrategySignalAndQuantity) {
  const ce::SignalSnapshot a{.symbol = "HBL", .side = "BUY", .strategy_signal = "BUY",
                             .bias = "BUY", .generated_at = pkt(6, 10), .signal_price = 100.0,
                             .vwap = 99.0, .target_qty = 300, .note = "x"};
  ce::SignalSnapshot b = a;
  b.signal_price = 101.0;
  b.vwap = 98.0;
  b.note = "y";
  b.generated_at = pkt(6, 11);
  b.delta_pct = 3.0;
  EXPECT_TRUE(ce::TradingEngine::_signals_equal(a, b));
  b.target_qty = 301;
  EXPECT_FALSE(ce::TradingEngine::_signals_equal(a, b));
  // Each check starts again from a copy of a, so that a single field is responsible for the
  // difference.
  b = a;
  b.side = "SELL";
  EXPECT_FALSE(ce::TradingEngine::_signals_equal(a, b));
  b = a;
  b.strategy_signal = "HOLD";
  EXPECT_FALSE(ce::TradingEngine::_signals_equal(a, b));
}

TEST_F(BatchTest, ASizedOrderBeyondTwoToTheThirtyOneSharesFormsASignal) {
  auto& e = make_batch();
  strategy->answers["HBL"] = "HOLD";
  // An allocation would take the place of the notional. Without one, 1e12 / 250.0 gives
  // 4,000,000,000 shares, above the 2,147,483,647 a signed 32-bit integer holds.
  e.config->capital_allocation = std::nullopt;
  e.config->position_notional = 1e12;
  auto [snapshot, summary] = e._build_signal_snapshot("HBL", window({200.0, 250.0}), pkt(6, 11));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->target_qty, 4'000'000'000);
  EXPECT_EQ(summary["target_qty"], 4'000'000'000);
}

TEST_F(BatchTest, SignalSnapshotCarriesTheDecisionAndTheSizedQuantity) {
  auto& e = make_batch();
  // The strategy holds, so the side comes from the bias alone: the price goes from 200 to 250, a
  // rise of 25 %. The quantity is 100,000 / 250 = 400 and the VWAP (200 + 250) / 2 = 225.
  strategy->answers["HBL"] = "HOLD";
  const auto end = pkt(6, 11);
  auto [snapshot, summary] = e._build_signal_snapshot("HBL", window({200.0, 250.0}), end);

  ASSERT_TRUE(snapshot);
  EXPECT_EQ(strategy->last_rows, 2u);
  EXPECT_EQ(snapshot->side, "BUY");
  EXPECT_EQ(snapshot->strategy_signal, "HOLD");
  EXPECT_EQ(snapshot->bias, "BUY");
  EXPECT_EQ(snapshot->generated_at, end);
  EXPECT_EQ(snapshot->signal_price, 250.0);
  EXPECT_EQ(snapshot->vwap, 225.0);
  EXPECT_EQ(snapshot->target_qty, 400);
  EXPECT_EQ(snapshot->note, "bias-driven trade");
  EXPECT_DOUBLE_EQ(snapshot->delta_pct, 25.0);
  EXPECT_EQ(snapshot->executed_at, std::nullopt);
  EXPECT_EQ(snapshot->batch_label, "11:00 PKT");
  // The id stays empty until the signal is saved to the store.
  EXPECT_EQ(snapshot->signal_id, std::nullopt);

  EXPECT_EQ(summary["note"], snapshot->note);
  EXPECT_EQ(summary["execution_side"], "BUY");
  EXPECT_EQ(summary["strategy_signal"], "HOLD");
  EXPECT_EQ(summary["target_qty"], 400);
  EXPECT_EQ(summary["signal_price"], 250.0);
  EXPECT_EQ(summary["window_start"], "2025-01-06T09:30:00+05:00");
  EXPECT_EQ(keys_of(summary).back(), "signal_price");
}

TEST_F(BatchTest, SignalFormationWithoutATrade) {
  auto& e = make_batch();
  const auto end = pkt(6, 11);

  // Empty window: the strategy is not asked and the window is one cycle long, whatever the
  // session start.
  auto [none, empty] = e._build_signal_snapshot("HBL", IntradayFrame{}, end);
  EXPECT_FALSE(none);
  EXPECT_EQ(empty["status"], "no_data");
  EXPECT_EQ(empty["window_start"], "2025-01-06T10:45:00+05:00");
  EXPECT_TRUE(strategy->asked.empty());

  // Without a session start the window is one cycle long too.
  e._session_start.reset();
  strategy->answers["HBL"] = "BUY";
  // The strategy is asked even though a window of zero volume cannot trade, and its answer is kept
  // in the summary. The side None is written there as HOLD.
  auto [zero, zero_summary] = e._build_signal_snapshot("HBL", window({10.0, 11.0}, 0.0), end);
  EXPECT_FALSE(zero);
  EXPECT_EQ(zero_summary["window_start"], "2025-01-06T10:45:00+05:00");
  EXPECT_EQ(zero_summary["note"], "zero volume");
  EXPECT_EQ(zero_summary["strategy_signal"], "BUY");
  EXPECT_EQ(zero_summary["execution_side"], "HOLD");
  EXPECT_EQ(strategy->asked.size(), 1u);
}

TEST_F(BatchTest, AFailingStrategyIsReportedAndFormsNoSignal) {
  auto& e = make_batch();
  // The window rises by 10 %, which would be enough for a bias-driven trade. A failed strategy
  // must still end in no signal and not be taken for one that answered HOLD.
  strategy->failure = "indicator blew up";
  auto [snapshot, summary] = e._build_signal_snapshot("HBL", window({10.0, 11.0}), pkt(6, 11));
  EXPECT_FALSE(snapshot);
  EXPECT_EQ(summary["note"], "strategy_error");
  EXPECT_EQ(summary["strategy_signal"], "HOLD");
  EXPECT_EQ(summary["execution_side"], "HOLD");
  EXPECT_TRUE(console.contains("Strategy error for HBL: indicator blew up\n"));
  const auto events = system_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "strategy_error");
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["message"], "Strategy error for HBL: indicator blew up");
  EXPECT_EQ(events[0]["context"], (Json{{"symbol", "HBL"}}));
}

TEST_F(BatchTest, AVwapOfZeroFallsBackToTheLastPrice) {
  auto& e = make_batch();
  strategy->answers["HBL"] = "BUY";
  e._last_vwap["HBL"] = 4.0;  // gives the window a bias, so a side is decided
  // All the volume lies on the trade at 0.0, so the VWAP is (0 * 10 + 5 * 0) / 10 = 0. The summary
  // keeps that zero, while the snapshot takes the last price of 5.0.
  auto [snapshot, summary] =
      e._build_signal_snapshot("HBL", window({0.0, 5.0}, {10.0, 0.0}), pkt(6, 11));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(summary["vwap"], 0.0);
  EXPECT_EQ(snapshot->vwap, 5.0);
}

// A window whose last price cannot be traded at forms no signal: the sizing floor would
// otherwise turn a zero price into 10^11 shares.
TEST_F(BatchTest, AnUnusableLastPriceFormsNoSignal) {
  auto& e = make_batch();
  strategy->answers["HBL"] = "BUY";
  for (double bad : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    // Each bad price is to be judged from 10.0 to itself and not against a VWAP left by the case
    // before.
    e._last_vwap.clear();
    auto [snapshot, summary] = e._build_signal_snapshot("HBL", window({10.0, bad}), pkt(6, 11));
    EXPECT_FALSE(snapshot);
    EXPECT_EQ(summary["note"], "invalid_price");
    EXPECT_EQ(summary["execution_side"], "HOLD");
    // The quantity is worked out only after the price has passed, so the summary never shows one.
    EXPECT_FALSE(summary.contains("target_qty"));
  }
  // The fall from 10 to 0 gives a SELL bias, which overrules the strategy's BUY; hence SELL in the
  // text.
  EXPECT_THAT(console.text(), HasSubstr("[HBL] Skipping SELL signal: last trade price 0 is not a "
                                        "positive number."));
}

TEST_F(BatchTest, BackendQueuedOrdersAreListedAsGiven) {
  auto& e = make_batch();
  platform::console::CaptureConsole out;
  e._process_backend_queued_orders(Json::array(), pkt(6, 11));
  EXPECT_EQ(out.text(), "");

  // The quantity is printed as the JSON number it came as, so 100 and 100.0 differ in the report.
  // The empty record shows the text used for each missing field.
  const Json orders = Json::parse(R"([
    {"symbol": "HBL", "side": "BUY", "quantity": 100, "submission_time": "2025-01-07T09:30:00"},
    {"symbol": "OGDC", "side": "SELL", "quantity": 100.0, "id": 7},
    {}
  ])");
  e._process_backend_queued_orders(orders, pkt(6, 11));
  const std::string want =
      "ℹ️ Found 3 queued order(s) from backend:\n"
      "  - BUY 100 HBL (scheduled for 2025-01-07T09:30:00)\n"
      "  - SELL 100.0 OGDC (scheduled for unknown)\n"
      "  - UNKNOWN 0 UNKNOWN (scheduled for unknown)\n"
      "✓ Backend will auto-execute these orders when market opens\n"
      "✓ SDK will sync executions and create positions afterward\n";
  EXPECT_EQ(out.text(), want);

  platform::console::CaptureConsole later;
  // Three days later the report is the same: the engine does not compare the submission times with
  // the cycle's time.
  e._process_backend_queued_orders(orders, pkt(9, 15));
  EXPECT_EQ(later.text(), want);
}

TEST_F(BatchTest, BackendQueuedOrderTextIsPrintedWithoutControlCharacters) {
  auto& e = make_batch();
  // The line break could start a line that looks like the bot's own, and the direction marks could
  // reorder what is shown. Line breaks, direction marks, the escape byte, the C1 control and the
  // byte order mark are dropped, while the visible text around them stays: "[2J" remains as three
  // plain characters.
  e._process_backend_queued_orders(
      Json::array({{{"symbol", "HBL\n[bot] ✓ forged line\u202e\u2066"}, {"side", "\x1b[2JBUY"},
                    {"quantity", 5}, {"submission_time", "9:30\r\xc2\x9b\ufeff"}}}),
      pkt(6, 11));
  EXPECT_THAT(console.text(),
              HasSubstr("  - [2JBUY 5 HBL[bot] ✓ forged line (scheduled for 9:30)\n"));
}

TEST_F(BatchTest, ABackendOrderThatIsNotARecordEndsTheReportAfterTheLinesSoFar) {
  auto& e = make_batch();
  // Orders are printed one by one as they are read, so the line for HBL is already out when the
  // string is met. The closing lines about automatic execution are not reached.
  EXPECT_THROW(e._process_backend_queued_orders(
                   Json::array({{{"symbol", "HBL"}}, "garbage"}), pkt(6, 11)),
               std::invalid_argument);
  EXPECT_THAT(console.text(), HasSubstr("  - UNKNOWN 0 HBL (scheduled for unknown)\n"));
  EXPECT_FALSE(console.contains("auto-execute"));
}

}  // namespace
}  // namespace stelvo::test::engine
