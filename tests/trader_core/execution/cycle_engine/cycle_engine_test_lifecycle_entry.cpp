// One cycle entry behind its gates: the running flag, the day rollover, the market status,
// the backend's queued orders, the first trades of the day and the cycle grid.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

#include "lifecycle_fixture.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/trader_core/execution/session_keeper.hpp"
#include "support/http_server.hpp"

namespace stelvo::test::engine::life {
namespace {

using namespace std::chrono_literals;

// 6 January 2025 is a Monday, a trading day in the test calendar; the 12th, used below, is a
// Sunday, when the market is closed. Both helpers build Pakistan times, which print with the
// offset +05:00.
DateTime mon(int h, int m = 0) { return pkt(2025, 1, 6, h, m); }
DateTime sun(int h, int m = 0) { return pkt(2025, 1, 12, h, m); }

// One complete queued signal. The case that uses it checks the number in the "1 signal(s) queued"
// line, so the values inside do not affect the result.
ce::SignalSnapshot queued_buy() {
  return ce::SignalSnapshot{.symbol = "HBL",
                            .side = "BUY",
                            .strategy_signal = "BUY",
                            .bias = "BUY",
                            .generated_at = mon(9, 0),
                            .signal_price = 100.0,
                            .vwap = 100.0,
                            .target_qty = 10};
}

// Turns times into ISO text, so that two lists compare as strings and a mismatch prints readable
// times instead of raw objects.
std::vector<std::string> shown(const std::vector<DateTime>& times) {
  std::vector<std::string> out;
  for (const auto& t : times) out.push_back(t.isoformat());
  return out;
}

// Shares one way to build an engine whose orders can never be loaded, which keeps the tests on the
// gates. The tests that need a real answer from the backend build their own engine with a token.
class CycleEntry : public LifecycleTest {
 protected:
  // An engine with a backend URL but no token, so no trading client is ever made; HBL
  // trades on Monday from 09:47, OGDC never.
  ScriptedEngine& engine_for(std::vector<std::string> symbols) {
    auto config = config_in_temp();
    config->backend_url = "http://127.0.0.1:9";
    auto& e = make_scripted(scripted_options(config), std::move(symbols));
    // The first trade at 09:47 puts the session start at 09:45, so 10:00 is the first slot that
    // can be processed.
    e.trades["HBL"] = trades_between(mon(9, 47), mon(15, 29));
    return e;
  }
};

// Walks a table through one call of cycle_once(). A case passes through four steps in a fixed
// order: start at start_at, change the engine with setup, move the clock to now, run the entry.
// What was processed, waited and printed then shows which gate ended the call.
TEST_F(CycleEntry, GatesDecideBetweenScanWaitAndBatchCycle) {
  const std::string no_client = "⚠️ No backend client configured - cannot load queued orders";
  const std::string no_trade = "Waiting for today's first market trade...";
  struct Case {
    const char* name;
    std::optional<DateTime> start_at;  // none: the engine is not started
    DateTime now;
    // Runs after start(), so it can overwrite the values that start() has just set, such as the
    // last cycle close.
    std::function<void(ScriptedEngine&)> setup;
    std::vector<DateTime> processed;
    // Virtual time that passes inside cycle_once(). It tells a gate that waits itself (3600 s when
    // closed, 30 s without data) from one that returns at once and leaves the wait to the loop.
    Duration paused;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
    int scans = 0;
    std::vector<std::string> symbols = {"HBL", "OGDC"};
  };
  const auto none = [](ScriptedEngine&) {};
  const Case cases[] = {
      {"not running: nothing at all", std::nullopt, sun(12, 5), none, {}, 0s, {}, {}, 0},
      {"closed day, first call: the off-hours scan only", sun(12), sun(12, 5), none, {}, 0s, {},
       {"Paper trading closed."}, 1},
      {"closed day, scan done, no slot due: queued count, then the closed wait", sun(12),
       sun(12, 5),
       [](ScriptedEngine& e) {
         // With the scan marked as done, the entry goes on to the closed wait. The case before
         // leaves the flag alone and gets the scan with no wait.
         e._off_hours_scan_done = true;
         e._queued_signals.push_back(queued_buy());
       },
       {}, 3600s, {"Paper trading closed. 1 signal(s) queued for next market open."}, {}},
      {"closed Sunday with a slot of that day's window due: the batch cycle runs", sun(12),
       sun(12, 16), [](ScriptedEngine& e) { e._off_hours_scan_done = true; }, {sun(12, 15)}, 0s,
       {}, {no_client, no_trade}},
      {"after the close with the grace slot due: the batch cycle runs", mon(10, 7), mon(15, 50),
       [](ScriptedEngine& e) {
         e._off_hours_scan_done = true;
         // The market closes at 15:30 but the session end lies one cycle later, at 15:45. With
         // 15:30 as the last close, the 15:45 slot is due at 15:50 and must still run although the
         // market is shut.
         e._last_cycle_close = mon(15, 30);
       },
       {mon(15, 45)}, 0s, {}, {no_client}},
      {"open, first data batch missing: wait 30 seconds", mon(10, 7), mon(9, 35), none, {}, 30s,
       {"Waiting for first data batch (15-min delay). Market opened at 9:32 AM, data available "
        "~9:45 AM..."},
       {no_client}},
      {"open and trading without a client: the line, then the cycle for all symbols",
       mon(10, 7), mon(10, 7), none, {mon(10, 0)}, 0s, {no_client}, {no_trade}},
      {"no symbol has a first trade: wait 30 seconds", mon(10, 7), mon(10, 16),
       [](ScriptedEngine& e) {
         // Both are emptied: the history, so that discovery finds nothing, and the recorded first
         // trades, so that nothing kept from start() at 10:07 can answer in its place.
         e.trades.clear();
         e._symbol_first_trade_time.clear();
       },
       {}, 30s, {no_client, no_trade}, {}},
      {"no symbols at all: nothing to discover, the cycle runs", mon(10, 7), mon(10, 16), none,
       {mon(10, 15)}, 0s, {}, {no_trade}, 0, {}},
      {"slot already processed: the next cycle time", mon(10, 7), mon(10, 7),
       [](ScriptedEngine& e) { e._last_cycle_close = mon(10, 0); },
       {}, 0s, {"\n⏸️  Waiting for next cycle at 10:15 PKT (current: 10:07 PKT)\n\n"}, {}},
      {"next cycle past the session end: the session is over", mon(10, 7), mon(15, 20),
       [](ScriptedEngine& e) { e._last_cycle_close = mon(15, 45); },
       {}, 0s, {"\n⏸️  Market session ended. Last cycle was at 15:45 PKT\n\n"}, {}},
      {"no cycle closed yet and none due: silent", mon(10, 7), mon(10, 16),
       [](ScriptedEngine& e) {
         // With no last close and a session that begins at 10:30, no slot is due at 10:16 and
         // there is no earlier cycle to report, so neither of the two pause lines may appear.
         e._last_cycle_close.reset();
         e._session_start = mon(10, 30);
       },
       {}, 0s, {}, {"⏸️"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& e = engine_for(c.symbols);
    if (c.start_at) {
      // The start has its own time because it fixes the grid. Starting on Sunday at 12:00 makes
      // 12:15 the slot that is due when the clock is later set to 12:16.
      clock->set(*c.start_at);
      e.start();
    }
    c.setup(e);
    clock->set(c.now);
    // Capturing begins after start() and setup, so the text checks see what cycle_once() prints
    // and nothing from the start-up.
    platform::console::CaptureConsole lines;
    run(e.cycle_once());

    EXPECT_EQ(shown(e.processed), shown(c.processed));
    // The clock stood at now just before the call, so the difference is exactly the wait made
    // inside it.
    EXPECT_EQ(elapsed_since(c.now), c.paused);
    EXPECT_EQ(e.off_hours_scans, c.scans);
    EXPECT_EQ(e.position_syncs, c.start_at ? 1 : 0) << "a backend URL starts the sync";
    for (const auto& text : c.shown) EXPECT_TRUE(lines.contains(text)) << text << lines.text();
    for (const auto& text : c.not_shown) EXPECT_FALSE(lines.contains(text)) << text;
    if (!c.start_at) {
      EXPECT_EQ(lines.text(), "");
    }
  }
}

// Checks that the event is not limited to the first wait: two calls at 09:35 give two events.
TEST_F(CycleEntry, WaitingForTheFirstDataBatchRecordsOneEventPerCall) {
  auto& e = engine_for({"HBL"});
  e.start();
  for (int call = 1; call <= 2; ++call) {
    // Set again for the second call, because the first one has moved the virtual clock on by its
    // 30-second wait. Both events therefore carry the local time 09:35:00.
    clock->set(mon(9, 35));
    run(e.cycle_once());
  }
  const auto waiting = e.events_named("waiting_for_data");
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].message,
            "Waiting for first data batch (15-min delay). Market opened at 9:32 AM, data "
            "available ~9:45 AM...");
  EXPECT_EQ(waiting[0].level, "info");
  EXPECT_EQ(waiting[0].context, (Json{{"local_time", "2025-01-06T09:35:00+05:00"}}));
  EXPECT_TRUE(e.processed.empty());
}

TEST_F(CycleEntry, StreamModeSkipsTheFirstTradeDiscovery) {
  auto opts = scripted_options();
  // Handing the engine a stream as its data service is what selects stream mode.
  opts.data_service = std::make_shared<FakeStream>();
  auto& e = make_scripted(std::move(opts));
  e.start();
  // A stream start leaves the last close at the start time, 10:07, which would make the 10:00 slot
  // look finished. Moving it back to 09:45 makes 10:00 due.
  e._last_cycle_close = mon(9, 45);
  run(e.cycle_once());
  EXPECT_EQ(shown(e.processed), shown({mon(10, 0)}));
  EXPECT_TRUE(e._symbol_first_trade_time.empty()) << "no history was loaded";
  EXPECT_FALSE(console.contains("Waiting for today's first market trade..."));
}

TEST_F(CycleEntry, AFailingBatchCycleIsReportedAndTheEntryCompletes) {
  auto& e = engine_for({"HBL"});
  e.start();
  // The exception leaves the batch step, and cycle_once() has to turn it into a printed line. The
  // slot still appears in processed, so it counts as entered although its work failed.
  e.on_process = [](ScriptedEngine&, const DateTime&) {
    throw std::runtime_error("window broke");
  };
  platform::console::CaptureConsole lines;
  EXPECT_NO_THROW(run(e.cycle_once()));
  EXPECT_TRUE(lines.contains(
      "Cycle processing failed: window broke. Continuing to next cycle...\nTraceback details: "))
      << lines.text();
  EXPECT_EQ(shown(e.processed), shown({mon(10, 0)}));
}

TEST_F(CycleEntry, ANewMarketDayResetsTheDayRecordsBeforeTheStatus) {
  auto& e = engine_for({"HBL"});
  e.start();
  // These values stand in for Monday's records. They are chosen so that a reset is visible: filled
  // maps must become empty, and the equity of 0 must become the portfolio's 1,000,000.
  e._last_seen_ts["HBL"] = mon(9, 45);
  e._symbol_open_price_today["HBL"] = 99.0;
  // Set to true so that the scan can run below only if the day change clears the flag before the
  // market status is looked at.
  e._off_hours_scan_done = true;
  e._session_start_equity = 0.0;
  // Sunday is a closed day: the re-armed scan is what the status then asks for.
  clock->set(sun(12));
  run(e.cycle_once());

  EXPECT_TRUE(console.contains("Market day changed. Resetting first trade tracking."));
  EXPECT_EQ(common::datetime::date_isoformat(*e._today_date), "2025-01-12");
  EXPECT_TRUE(e._symbol_first_trade_time.empty());
  EXPECT_TRUE(e._symbol_open_price_today.empty());
  EXPECT_TRUE(e._last_seen_ts.empty());
  EXPECT_EQ(e.off_hours_scans, 1) << "the scan is armed again for the new day";
  EXPECT_NEAR(e._session_start_equity, 1'000'000.0, 0.005);
}

// Gives the entry a trading client and a local server, and lets the server answer with no orders,
// one order or an error. The 10:00 batch cycle must run in all four cases.
TEST_F(CycleEntry, QueuedOrdersOfTheBackendAreReportedAndNeverStopTheCycle) {
  struct Case {
    const char* name;
    HttpReply reply;
    const char* line;
    // Symbols of the orders that reach the engine's order handling; empty where the reply holds
    // none or fails.
    std::vector<std::string> reported;
  } cases[] = {
      {"no orders member", {.body = "{}"}, "✓ No queued orders found in backend for default\n",
       {}},
      {"empty list", {.body = R"({"orders": []})"},
       "✓ No queued orders found in backend for default\n", {}},
      {"one order",
       {.body = R"({"orders": [{"symbol": "HBL", "side": "BUY", "quantity": 10,
                    "submission_time": "2025-01-03T16:00:00+05:00"}]})"},
       "✓ Found 1 queued order(s) from backend. Processing...\n", {"HBL"}},
      {"error status", {.status = 503, .body = "{}"},
       "❌ Failed to load queued orders from backend: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler keeps a reference to the case, which outlives the server because both belong to
    // the same pass of the loop.
    LoopbackHttpServer backend([&c](const HttpExchange&) { return c.reply; });
    auto config = config_in_temp();
    config->backend_url = backend.base_url();
    config->api_token = "secret-token";
    auto& e = make_scripted(scripted_options(config));
    e.trades["HBL"] = trades_between(mon(9, 47), mon(15, 29));
    clock->set(mon(10, 7));
    e.start();
    platform::console::CaptureConsole lines;
    run(e.cycle_once());

    EXPECT_TRUE(lines.contains(c.line)) << lines.text();
    EXPECT_EQ(e.backend_orders, c.reported);
    EXPECT_EQ(shown(e.processed), shown({mon(10, 0)})) << "the batch cycle still runs";
    EXPECT_FALSE(lines.contains("secret-token"));
    // Stops the case here if the count is wrong, since the next line reads the first request. The
    // one request comes from the cycle entry, as start-up sends none.
    ASSERT_EQ(backend.request_count(), 1u);
    const auto request = backend.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/orders");
    // The parameters are looked up one by one in the full target, so their order in the query does
    // not matter.
    for (const char* param : {"status=QUEUED", "bot_id=default", "limit=1000"}) {
      EXPECT_NE(request.target.find(param), std::string::npos) << param << " in "
                                                               << request.target;
    }
    EXPECT_EQ(request.header("x-trading-mode"), "live");
    EXPECT_EQ(request.header("X-Korvane-Token"), "secret-token");
  }
}

// Regression: a cycle length of zero divided by zero while placing the first cycle.
TEST_F(CycleEntry, StartWithAZeroCycleLengthFailsWithAnError) {
  auto& e = engine_for({"HBL"});
  e.config->cycle_minutes = 0;
  // The engine was built with a valid cycle length, so the interval it already holds is set to
  // zero together with the configuration.
  e._cycle_delta = std::chrono::minutes(0);
  try {
    e.start();
    FAIL() << "started";
  } catch (const std::invalid_argument& err) {
    EXPECT_STREQ(err.what(), "cycle_minutes must be a positive number of minutes, got 0");
  }
  EXPECT_FALSE(e.is_running);
}

// Regression: a keeper without an open session was reported as "Session ended: None".
TEST_F(CycleEntry, StopWithoutAnOpenSessionWarnsAndStillSaves) {
  auto& e = engine_for({"HBL"});
  // A newly made keeper has no session yet, so ending one fails inside stop(). The warning must
  // not keep the account from being saved.
  e.session_keeper = std::make_shared<trader_core::execution::session_keeper::SessionKeeper>(
      "other", dir.path() / "logs");
  // Set by hand because start() is not called here, and stop() returns without doing anything on
  // an engine that is not running.
  e.is_running = true;
  platform::console::CaptureConsole lines;
  e.stop();
  EXPECT_TRUE(lines.contains(
      "Warning: Could not end session: the session keeper has no open session\n"))
      << lines.text();
  EXPECT_FALSE(lines.contains("Session ended:"));
  EXPECT_TRUE(e.account_manager->load_account().has_value());
}

}  // namespace
}  // namespace stelvo::test::engine::life
