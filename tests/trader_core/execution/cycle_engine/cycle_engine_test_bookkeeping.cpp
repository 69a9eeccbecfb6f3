/*
 * Checks the engine's records and reports around a trading cycle: the data-source guard, the
 * off-hours scan, trade lists, position snapshots, the session baseline, system events, first
 * trades of the day and the conversion to UTC. Each test builds an engine on the fixture's
 * temporary folder and clock, calls the engine's members directly and compares console text, JSON
 * or log files, often to the character. Captures are opened only after the setup whose output
 * should not count. Several tests set or remove engine state by hand to reach a branch that
 * construction alone does not lead to.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <sstream>

#include "engine_fixture.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/portfolio_service.hpp"
#include "support/log_capture.hpp"

namespace stelvo::test::engine {
namespace {

namespace fs = std::filesystem;
using common::datetime::Date;
using data::feed_mode::TradingMode;
using data::stream_feed::StreamFeed;
using platform::portfolio_service::PositionRecord;
using platform::portfolio_service::PriceMap;
using platform::portfolio_service::RecordTradeOptions;

// Must match the rule the engine prints, since the scan test compares its banner and tail
// character by character.
const std::string kSep(70, '=');
// Karachi is UTC+5, so a local day runs from 19:00 UTC of the day before to 19:00 UTC; the
// trade-date cases below sit on both sides of that edge.
const Zone kPkt = Zone::named("Asia/Karachi");

class Bookkeeping : public EngineTest {};

// Captures the engine module's logger (info and above) for the duration of a test.
class CaptureLog : public LogCapture {
 public:
  CaptureLog() : LogCapture("stelvo.trader_core.execution.cycle_engine", spdlog::level::info) {}
};

// Construction already refuses LIVE mode without a StreamFeed, so the two violation rows build a
// valid engine and break it afterwards; the guard has to notice a change made later. Without LIVE
// mode the guard prints nothing and throws nothing, whatever the service.
TEST_F(Bookkeeping, DataSourceGuard) {
  // Held in a named string because the table stores its c_str(); the pointers stay valid for as
  // long as this object lives unchanged.
  const std::string passed = "✅ Data source validation passed: WebSocket-only mode confirmed\n";
  struct Case {
    const char* name;
    std::optional<TradingMode> mode;
    std::optional<TradingMode> feed;  // a StreamFeed in this mode, else a REST service
    bool replace_service;             // swap in a REST service after construction
    bool clear_websocket;             // turn stream mode off after construction
    // The whole console text expected, so an empty string means that nothing may be printed.
    const char* output;
    // Exact exception text; null means the call must not throw.
    const char* error;
    // Part of the expected log text; null means the log must stay empty.
    const char* warning;
  } cases[] = {
      {"no mode, REST", std::nullopt, std::nullopt, false, false, "", nullptr, nullptr},
      {"backtest, stream", TradingMode::BACKTEST, TradingMode::LIVE, false, false, "", nullptr,
       nullptr},
      {"warm start, REST", TradingMode::WARM_START, std::nullopt, false, false, "", nullptr,
       nullptr},
      {"live, live stream", TradingMode::LIVE, TradingMode::LIVE, false, false, passed.c_str(),
       nullptr, nullptr},
      {"live, warm-start stream", TradingMode::LIVE, TradingMode::WARM_START, false, false,
       passed.c_str(), nullptr,
       "StreamFeed mode is warm_start, but engine is in LIVE mode. This may cause issues."},
      {"live, stream mode lost", TradingMode::LIVE, TradingMode::LIVE, false, true, "",
       "ARCHITECTURE VIOLATION: LIVE mode requires WebSocket data source, but StreamFeed is not "
       "being used. LIVE mode cannot use REST-based data sources.",
       nullptr},
      {"live, service replaced", TradingMode::LIVE, TradingMode::LIVE, true, false, "",
       "ARCHITECTURE VIOLATION: LIVE mode requires StreamFeed, but got FakeDataService. LIVE mode "
       "must use WebSocket-only data source.",
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = options();
    // The account file's name carries the bot id, so a new id for each row keeps one case's saved
    // state out of the next.
    opts.bot_id = "guard" + std::to_string(n++);
    opts.trading_mode = c.mode;
    if (c.feed) opts.data_service = std::make_shared<StreamFeed>(*c.feed);
    auto engine = make(std::move(opts));
    // The violation message names the type it found, hence the FakeDataService in the expected
    // text.
    if (c.replace_service) engine->service = std::make_shared<FakeDataService>();
    if (c.clear_websocket) engine->_using_websocket = false;

    // Opened after construction, because a LIVE engine prints its own mode lines while it is built
    // and they would spoil the exact comparison.
    CaptureConsole out;
    CaptureLog log;
    if (c.error) {
      try {
        engine->_validate_data_source();
        // ADD_FAILURE records the miss and carries on, so the output checks and the remaining rows
        // still run; FAIL would leave the test here.
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    } else {
      engine->_validate_data_source();
    }
    // Holds for the throwing rows too: their expected output is empty, so the "passed" line must
    // not appear before the violation is raised.
    EXPECT_EQ(out.text(), c.output);
    if (c.warning) {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

// An engine whose batch cycle is replaced by a script.
class ScriptedCycleEngine : public ce::TradingEngine {
 public:
  using TradingEngine::TradingEngine;
  // Stands in for the batch cycle and keeps a copy of both arguments, which arrive by reference
  // and may not outlive the call. The scan around it is the real code.
  common::async::Awaitable<void> _process_cycle(const DateTime& cycle_end,
                                                const ce::ProcessCycleOptions& o) override {
    // Recorded before the possible throw, so that a failing cycle also counts as one call.
    calls.push_back({cycle_end, o});
    if (fail) throw std::runtime_error("no data for HBL");
    // The scan's closing report is drawn from this queue, so filling it here decides how many
    // signals are announced.
    for (const auto& s : to_queue) _queued_signals.push_back(s);
    co_return;
  }
  std::vector<std::pair<DateTime, ce::ProcessCycleOptions>> calls;
  std::vector<ce::SignalSnapshot> to_queue;
  bool fail = false;
};

// Runs the real scan over a scripted cycle. One call must be made with the scan's own options, the
// result must be reported on the console, and an exception from the cycle must end as a printed
// line and not reach the caller.
TEST_F(Bookkeeping, OffHoursScanReportsQueuedSignalsAndContainsFailures) {
  const std::string banner = "\n" + kSep + "\n🌙 MARKET CLOSED: Running off-hours strategy scan...\n" +
                             kSep + "\n";
  // The clock is set to this same moment further down, and the scan has to pass it on as the cycle
  // end.
  const auto at = DateTime::aware(kPkt, 2025, 1, 6, 20, 0);
  struct Case {
    const char* name;
    std::vector<ce::SignalSnapshot> queued;
    bool fail;
    // Text expected after the banner; for the failing row only its beginning, as a trace follows.
    // The signal lines show the first of the snapshot's two prices with two decimals: 95.5 gives
    // 95.50, and 120.125, which binary holds exactly, is a tie that goes to the even digit,
    // 120.12.
    std::string tail;
  } cases[] = {
      {"no signals", {}, false, "✅ OFF-HOURS SCAN COMPLETE: No signals generated.\n\n"},
      {"two signals",
       {ce::SignalSnapshot{"HBL", "BUY", "BUY", "BUY", at, 95.5, 95.0, 500},
        ce::SignalSnapshot{"OGDC", "SELL", "SELL", "SELL", at, 120.125, 121.0, 20}},
       false,
       kSep + "\n✅ OFF-HOURS SCAN COMPLETE: 2 signal(s) queued for next market open.\n" +
           "   -> HBL: BUY 500 @ ~95.50\n   -> OGDC: SELL 20 @ ~120.12\n" + kSep + "\n\n"},
      {"failing cycle", {}, true, "Off-hours scan failed: no data for HBL\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = options();
    opts.bot_id = "scan" + std::to_string(n++);
    ScriptedCycleEngine engine({"HBL"}, std::make_shared<HoldStrategy>(), std::move(opts));
    engine.to_queue = c.queued;
    engine.fail = c.fail;
    clock->set(DateTime::aware(kPkt, 2025, 1, 6, 20, 0));

    CaptureConsole out;
    EXPECT_NO_THROW(run_to_end(engine._run_off_hours_scan()));
    // Checked for all three rows, so a scan that failed is marked done just like one that
    // succeeded.
    EXPECT_TRUE(engine._off_hours_scan_done);
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].first, at);
    // The scan runs without telemetry or warm start and lets the cycle fall back to recent data.
    EXPECT_FALSE(engine.calls[0].second.telemetry);
    EXPECT_FALSE(engine.calls[0].second.warm_start);
    EXPECT_FALSE(engine.calls[0].second.log_warm);
    EXPECT_TRUE(engine.calls[0].second.fallback_to_recent);
    const std::string text = out.text();
    // rfind with position 0 is a starts-with test. It asserts because the substr calls below would
    // throw on a text shorter than the banner.
    ASSERT_EQ(text.rfind(banner, 0), 0u) << text;
    if (c.fail) {
      EXPECT_EQ(text.substr(banner.size(), c.tail.size()), c.tail);
      // The search begins behind the failure line, so the match must come from the trace.
      EXPECT_NE(text.find("runtime_error: no data for HBL", banner.size() + c.tail.size()),
                std::string::npos)
          << "the error's trace follows the failure line";
    } else {
      EXPECT_EQ(text.substr(banner.size()), c.tail);
    }
  }
}

// The date filter works on the market's local date, not on the UTC date in the stored text. 20:00
// UTC on the 5th is 01:00 on the 6th in Karachi and stays; 19:30 UTC on the 6th is already the 7th
// and goes.
TEST_F(Bookkeeping, RecentTradesKeepTodayInTheExchangeZoneOldestFirst) {
  // Market date 2025-01-06 in Karachi (UTC+5).
  const Date today{date::year(2025), date::month(1), date::day(6)};
  // Prices are stored as text here, to show that the rows carry numbers. A null time leaves the
  // "ts" key out altogether instead of storing a null.
  auto trade = [](Json ts, const char* symbol) {
    Json t = {{"id", 1}, {"symbol", symbol}, {"side", "BUY"}, {"quantity", 10},
              {"price", "12.50"}, {"pnl_realized", 0.0}};
    if (!ts.is_null()) t["ts"] = ts;
    return t;
  };
  // Deliberately out of order, so that the result shows a sort by time and not the stored
  // sequence.
  const Json stored = Json::array({
      trade("2025-01-06T10:00:00+00:00", "LATE"),      // 15:00 local, today
      trade("2025-01-05T20:00:00Z", "EARLY"),          // 01:00 local on the 6th, today
      trade("2025-01-06T19:30:00Z", "NEXTDAY"),        // 00:30 local on the 7th: not today
      trade("2025-01-05T18:30:00+00:00", "YESTERDAY"),  // 23:30 local on the 5th
      trade("garbled", "UNREADABLE"),
      trade(nullptr, "NOTIME"),
      trade("2025-01-06T04:00:00", "NAIVE"),  // stored without offset: UTC, 09:00 local
  });
  const Json rows = ce::TradingEngine::recent_trade_rows(stored, today, kPkt, std::nullopt);
  std::vector<std::string> symbols;
  for (const auto& r : rows) symbols.push_back(r["symbol"]);
  // Readable times come first, oldest to newest. Trades whose time is unreadable or absent cannot
  // be dated, yet they are kept, at the end and in stored order.
  EXPECT_EQ(symbols, (std::vector<std::string>{"EARLY", "NAIVE", "LATE", "UNREADABLE", "NOTIME"}));
  // Comparing the dump also fixes key order and number form. The timestamp keeps its stored text
  // and is not rewritten in local time, the price "12.50" becomes 12.5, and the id is left out.
  EXPECT_EQ(rows[0].dump(),
            R"({"timestamp":"2025-01-05T20:00:00Z","symbol":"EARLY","side":"BUY",)"
            R"("quantity":10,"price":12.5,"pnl_realized":0.0})");
  EXPECT_EQ(rows[3]["timestamp"], "garbled");
  EXPECT_EQ(rows[4]["timestamp"], "");

  // The limit takes rows from the end of the sorted list: of the five kept, the last two are
  // UNREADABLE and NOTIME.
  const Json last_two = ce::TradingEngine::recent_trade_rows(stored, today, kPkt, 2);
  ASSERT_EQ(last_two.size(), 2u);
  EXPECT_EQ(last_two[0]["symbol"], "UNREADABLE");

  Json bad_price = Json::array({trade("2025-01-06T05:00:00Z", "X")});
  // An unreadable price is treated more strictly than an unreadable time: the whole call throws,
  // and the row is not skipped.
  bad_price[0]["price"] = "n/a";
  EXPECT_THROW(ce::TradingEngine::recent_trade_rows(bad_price, today, kPkt, std::nullopt),
               std::invalid_argument);
}

TEST_F(Bookkeeping, RecentTradesFromThePortfolioAndTheirFailure) {
  auto engine = make(options());
  // A new engine has neither its zone nor today's date set, so the test supplies both before
  // asking for today's trades.
  engine->_local_tz = kPkt;
  engine->_today_date = Date{date::year(2025), date::month(1), date::day(6)};
  EXPECT_EQ(engine->_get_recent_trades(), Json::array());
  EXPECT_EQ(engine->_current_trade_count(), 0);

  const auto utc = Zone::utc();
  // Recorded out of order, with the minute added to the price: minute 1 costs 101.0 and minute 5
  // costs 105.0, so a price shows a trade's place in time.
  for (int minute : {5, 1, 3, 2, 4}) {
    engine->portfolio->record_trade(RecordTradeOptions{
        .ts = DateTime::aware(utc, 2025, 1, 6, 5, minute), .symbol = "HBL", .side = "BUY",
        .quantity = 1, .price = 100.0 + minute});
  }
  engine->portfolio->record_trade(RecordTradeOptions{
      .ts = DateTime::aware(utc, 2025, 1, 5, 18, 0), .symbol = "HBL", .side = "BUY",
      .quantity = 1, .price = 99.0});  // 23:00 on the 5th in Karachi
  const Json all = engine->_get_recent_trades();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["price"], 101.0);
  // The newest three of 101 to 105, still oldest first: 103, 104, 105.
  const Json latest = engine->_get_recent_trades(3);
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_EQ(latest[0]["price"], 103.0);
  EXPECT_EQ(latest[2]["price"], 105.0);
  // A limit of 0 means no limit, not an empty list.
  EXPECT_EQ(engine->_get_recent_trades(0).size(), 5u);
  // The count covers the whole store, so yesterday's trade is in it: five of today plus one,
  // although the list above has five rows.
  EXPECT_EQ(engine->_current_trade_count(), 6);

  // A store that cannot be read: the count is 0 quietly, the list empty with one line.
  {
    // The engine's connection stays open; another one takes the table away under it.
    SQLite::Database raw(engine->portfolio->db_path().string(), SQLite::OPEN_READWRITE);
    raw.exec("DROP TABLE trades");
  }
  CaptureConsole out;
  EXPECT_EQ(engine->_current_trade_count(), 0);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(engine->_get_recent_trades(), Json::array());
  // Only the start is compared, because the rest of the line is the error's own text.
  EXPECT_EQ(out.text().rfind("Could not retrieve recent trades: ", 0), 0u) << out.text();
}

TEST_F(Bookkeeping, SerialisedTradeHasItsThirteenKeys) {
  auto opts = options();
  opts.bot_id = "bot-7";
  auto engine = make(std::move(opts));
  const auto trade = engine->portfolio->record_trade(RecordTradeOptions{
      .ts = DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 0, 0, 250000), .symbol = "HBL",
      .side = "BUY", .quantity = 10, .price = 100.0, .fees = 1.5, .slippage_bps = 2.0});
  const Json t = engine->_serialize_trade(trade);
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.items()) keys.push_back(k);
  // The order of the keys is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "symbol", "side", "quantity",
                                            "price", "cost", "pnl_realized", "commission",
                                            "slippage_bps", "source", "strategy_name",
                                            "execution_type"}));
  EXPECT_EQ(t["id"], trade.id);
  EXPECT_EQ(t["timestamp"], "2025-01-06T05:00:00.250000+00:00");
  EXPECT_EQ(t["quantity"], 10);
  // The equality above would also accept 10.0, as Json compares numbers by value; this makes sure
  // the quantity is written as a whole number.
  EXPECT_TRUE(t["quantity"].is_number_integer());
  // Quantity times price, 10 x 100.0; the fee of 1.5 is not part of it and appears under
  // "commission".
  EXPECT_EQ(t["cost"], 1000.0);
  EXPECT_EQ(t["commission"], 1.5);
  EXPECT_EQ(t["slippage_bps"], 2.0);
  EXPECT_EQ(t["source"], "bot-7");
  EXPECT_EQ(t["strategy_name"], "HoldStrategy");
  EXPECT_EQ(t["execution_type"], "average_cost");
}

TEST_F(Bookkeeping, PositionsSnapshotRowsAndTotals) {
  auto engine = make(options());
  // One flat, one short and two long positions: only the long ones get a row, and the short's
  // value stays out of the totals as well.
  const std::vector<PositionRecord> positions = {
      {"UBL", 0, 10.0}, {"HBL", 100, 50.0}, {"OGDC", -50, 80.0}, {"ENGRO", 10, 300.0}};
  // Only HBL has a price: 100 x 55 = 5500 with a gain of 100 x (55 - 50) = 500. ENGRO has none and
  // is valued at its cost, 10 x 300 = 3000 with no gain, which makes 8500 and 500 in total.
  const auto snap = engine->_build_positions_snapshot(positions, PriceMap{{"HBL", 55.0}});
  EXPECT_EQ(snap.rows.dump(),
            R"([{"symbol":"HBL","qty":100,"avg_cost":50.0,"current_price":55.0,)"
            R"("market_value":5500.0,"unrealized_pnl":500.0},)"
            R"({"symbol":"ENGRO","qty":10,"avg_cost":300.0,"current_price":300.0,)"
            R"("market_value":3000.0,"unrealized_pnl":0.0}])");
  EXPECT_EQ(snap.total_market_value, 8500.0);
  EXPECT_EQ(snap.total_unrealized_pnl, 500.0);

  // A price that is no price (0, negative, NaN) values the position at its cost, as the
  // portfolio's own summary does, instead of reporting a loss of the whole position.
  for (double bad : {0.0, -5.0, std::nan("")}) {
    SCOPED_TRACE(bad);
    const auto at_cost = engine->_build_positions_snapshot(positions, PriceMap{{"HBL", bad}});
    EXPECT_EQ(at_cost.rows[0]["current_price"], 50.0);
    // HBL at cost is 100 x 50 = 5000, plus ENGRO's 3000.
    EXPECT_EQ(at_cost.total_market_value, 8000.0);
    EXPECT_EQ(at_cost.total_unrealized_pnl, 0.0);
  }

  const auto empty = engine->_build_positions_snapshot({});
  // No positions give an empty array and not a null, so the rows keep their JSON type.
  EXPECT_EQ(empty.rows, Json::array());
  EXPECT_EQ(empty.total_market_value, 0.0);
  EXPECT_EQ(empty.total_unrealized_pnl, 0.0);

  EXPECT_EQ(ce::TradingEngine::held_quantity(positions, "HBL"), 100.0);
  EXPECT_EQ(ce::TradingEngine::held_quantity(positions, "MISSING"), 0.0);
  const std::vector<PositionRecord> twice = {{"HBL", 0, 50.0}, {"HBL", 30, 50.0}};
  EXPECT_EQ(ce::TradingEngine::held_quantity(twice, "HBL"), 0.0) << "only the first row counts";
}

TEST_F(Bookkeeping, SessionBaselineRefreshAndItsEvent) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset);
    auto config = config_in_temp();
    config->reset_session_metrics_on_warm_start = reset;
    auto opts = options(config);
    opts.bot_id = reset ? "reset" : "keep";
    auto engine = make(std::move(opts));
    const Json before = engine->_metrics_baseline;
    // Moves the account away from its state at construction, 1,000,000 - 1,000 = 999,000, so a
    // refreshed figure can be told from an old one.
    engine->portfolio->apply_cash_adjustment(-1000.0);
    engine->_refresh_session_baseline();
    // The start equity is refreshed in both runs; the setting governs only the metrics baseline
    // and its event.
    EXPECT_EQ(engine->_session_start_equity, 999000.0);
    EXPECT_EQ(engine->_metrics_baseline["cash"], reset ? 999000.0 : 1000000.0);
    const std::string system = read_file(engine->_paper_logger->stream_path("system"));
    EXPECT_EQ(system.find("session_metrics_reset") != std::string::npos, reset) << system;
    if (reset) {
      EXPECT_NE(system.find("Session metrics reset at warm start"), std::string::npos);
    }
  }
}

TEST_F(Bookkeeping, SystemEventsCarryTheirContextOrNull) {
  auto engine = make(options());
  engine->_log_system_event("session_metrics_reset", "Session metrics reset at warm start");
  engine->_log_system_event("signal", "Signal formed", "warning", Json{{"symbol", "HBL"}});
  // The stream holds one JSON object per line. Indexing from 0 also expects that construction
  // wrote nothing to it before these two events.
  const auto lines = lines_of(read_file(engine->_paper_logger->stream_path("system")));
  ASSERT_GE(lines.size(), 2u);
  const Json first = Json::parse(lines[0]);
  EXPECT_EQ(first["event"], "session_metrics_reset");
  EXPECT_EQ(first["level"], "info");
  EXPECT_TRUE(first["context"].is_null()) << lines[0];
  const Json second = Json::parse(lines[1]);
  EXPECT_EQ(second["level"], "warning");
  EXPECT_EQ(second["context"], (Json{{"symbol", "HBL"}}));

  // Without a paper logger an event is dropped quietly, so callers need not check for one.
  engine->_paper_logger = nullptr;
  EXPECT_NO_THROW(engine->_log_system_event("x", "y"));
}

TEST_F(Bookkeeping, FirstTradeOfTheDayIsRecordedOnceInTheEngineZone) {
  auto engine = make(options());
  EXPECT_FALSE(engine->get_today_first_trade_time("OGDC").has_value());
  EXPECT_FALSE(engine->get_today_first_price("OGDC").has_value());

  CaptureConsole out;
  // The trade time arrives in UTC and is kept in the engine's zone: 04:32:15 becomes 09:32:15. The
  // price is rounded for the printed line only, to 123.46; the stored value stays 123.456.
  engine->_record_symbol_first_trade("OGDC", DateTime::aware(Zone::utc(), 2025, 1, 6, 4, 32, 15),
                                     123.456);
  // A later trade of the same symbol must neither replace the first nor print a line, which the
  // exact text below confirms.
  engine->_record_symbol_first_trade("OGDC", DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 0), 130.0);
  EXPECT_EQ(out.text(), "[OGDC] First trade today: 09:32:15 PKT @ 123.46\n");
  const auto at = engine->get_today_first_trade_time("OGDC");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->isoformat(), "2025-01-06T09:32:15+05:00");
  EXPECT_EQ(engine->_get_symbol_session_start("OGDC"), at);
  EXPECT_EQ(engine->get_today_first_price("OGDC"), 123.456);
  EXPECT_EQ(engine->_local_tz, kPkt) << "the first conversion resolves the zone";

  // A time without a zone cannot be placed on the day. It is refused before anything is stored, so
  // HBL still has no first price.
  EXPECT_THROW(
      engine->_record_symbol_first_trade("HBL", DateTime::naive(2025, 1, 6, 4, 0), 1.0),
      std::invalid_argument);
  EXPECT_FALSE(engine->get_today_first_price("HBL").has_value());
}

// Each input names the same instant, 04:30 UTC. A time without a zone is read as the engine's
// local time, so 09:30 loses five hours.
TEST_F(Bookkeeping, ConversionToUtc) {
  auto engine = make(options());
  struct Case {
    const char* name;
    DateTime in;
    const char* out;
  } cases[] = {
      {"naive is engine-local", DateTime::naive(2025, 1, 6, 9, 30), "2025-01-06T04:30:00+00:00"},
      {"fixed offset", DateTime::aware(Zone::fixed(std::chrono::hours(5)), 2025, 1, 6, 9, 30),
       "2025-01-06T04:30:00+00:00"},
      {"already UTC", DateTime::aware(Zone::utc(), 2025, 1, 6, 4, 30), "2025-01-06T04:30:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine->_to_utc_timestamp(c.in).isoformat(), c.out);
  }
  try {
    engine->_to_utc_timestamp(std::nullopt);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot convert NaT to UTC timestamp");
  }

  auto unknown = quiet_settings();
  unknown->timezone = "Mars/Olympus_Mons";
  // The engine looks its zone up at the first conversion, not at construction, so these settings
  // have to stay in force until the calls below are done.
  platform::settings::ScopedSettings scoped(unknown);
  auto opts = options();
  opts.bot_id = "nozone";
  auto zoneless = make(std::move(opts));
  // With no zone to interpret it, a naive time comes back unchanged and still without an offset;
  // it is not labelled as UTC.
  EXPECT_EQ(zoneless->_to_utc_timestamp(DateTime::naive(2025, 1, 6, 9, 30)).isoformat(),
            "2025-01-06T09:30:00");
  EXPECT_FALSE(zoneless->_local_tz.has_value());
}

TEST_F(Bookkeeping, WithoutAnEngineZoneTheFirstTradeKeepsItsOwnZone) {
  auto unknown = quiet_settings();
  unknown->timezone = "Mars/Olympus_Mons";
  platform::settings::ScopedSettings scoped(unknown);
  auto engine = make(options());
  CaptureConsole out;
  // The counterpart of the test in the engine's zone: with no zone resolved, the trade is still
  // recorded, and both the printed label and the stored offset are those of the time passed in.
  engine->_record_symbol_first_trade("OGDC", DateTime::aware(Zone::utc(), 2025, 1, 6, 4, 32, 15),
                                     123.456);
  EXPECT_EQ(out.text(), "[OGDC] First trade today: 04:32:15 UTC @ 123.46\n");
  EXPECT_EQ(engine->get_today_first_trade_time("OGDC")->isoformat(), "2025-01-06T04:32:15+00:00");
  EXPECT_FALSE(engine->_local_tz.has_value());
}

}  // namespace
}  // namespace stelvo::test::engine
