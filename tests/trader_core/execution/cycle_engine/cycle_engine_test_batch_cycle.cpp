// The batch cycle: the one-active-signal rule, fills and the backend hand-off, the close
// stage with its CSV rows, console report and publication, and the failure guards.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "batch_fixture.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/trader_core/utils/metrics_table.hpp"
#include "support/http_server.hpp"

namespace stelvo::test::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Matches are copied in the order given, so a test can assert the count first and then index the
// result. No match gives an empty vector.
std::vector<Json> events_named(const std::vector<Json>& events, const std::string& name) {
  std::vector<Json> out;
  for (const auto& e : events) {
    if (e["event"] == name) out.push_back(e);
  }
  return out;
}

// Counts the non-blank lines and takes one off for the header. A header, one trade and a trailing
// blank line give 2 - 1 = 1.
std::size_t data_rows(const std::filesystem::path& csv) {
  const auto lines = lines_of(read_file(csv));
  std::size_t n = 0;
  for (const auto& l : lines) n += l.empty() ? 0 : 1;
  // The zero case needs its own branch because n is unsigned: for an empty file 0 - 1 would wrap
  // to a huge count.
  return n == 0 ? 0 : n - 1;  // without the header
}

// The earlier signal of the rule table. Its price of 240 differs from the 250 that a fresh signal
// gets, so the price of a fill tells which of the two was filled.
ce::SignalSnapshot buy_signal(const DateTime& at, bool filled) {
  ce::SignalSnapshot s{.symbol = "HBL", .side = "BUY", .strategy_signal = "BUY", .bias = "BUY",
                       .generated_at = at, .signal_price = 240.0, .vwap = 239.0,
                       .target_qty = 400, .note = "bias aligned with strategy"};
  // A pending signal differs from a filled one only in executed_at, which stays empty here when
  // filled is false.
  if (filled) s.executed_at = at;
  return s;
}

// Each row seeds the engine with a previous signal, runs one cycle and checks three results: the
// reported status, which signal was filled and which one remains active. They are separate columns
// because a cycle can fill the old signal and then keep the new one.
TEST_F(BatchTest, OneActiveSignalPerSymbol) {
  enum Prev { none, pending, filled };
  enum New { absent, equal, differing };
  struct Case {
    const char* name;
    Prev prev;
    New fresh;
    const char* status;
    // Which signal is filled: "" none, "prev" or "new" (told apart by strategy_signal).
    const char* filled_signal;
    // What stays active: "" none, "prev" or "new".
    const char* active;
  } cases[] = {
      {"pending, differing new", pending, differing, "execute_pending", "prev", "new"},
      {"pending, equal new", pending, equal, "execute_pending", "prev", "prev"},
      {"pending, no new", pending, absent, "execute_pending", "prev", "prev"},
      {"filled, equal new", filled, equal, "unchanged", "", "prev"},
      {"filled, differing new", filled, differing, "refreshed", "new", "new"},
      {"none, new", none, equal, "refreshed", "new", "new"},
      {"filled, no new", filled, absent, "no_signal", "", ""},
      {"none, no new", none, absent, "no_signal", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets an engine with its own suffix, rule0 to rule7. The check for exactly one
    // signal_status event would fail if events of an earlier case were read back with it.
    auto& e = make_batch({"HBL"}, nullptr, "rule" + std::to_string(n++));
    const DateTime prev_time = pkt(6, 10, 45);
    if (c.prev != none) e._active_signals.emplace("HBL", buy_signal(prev_time, c.prev == filled));
    // Prices 200 -> 250: bias BUY, 400 shares at 250. A "BUY" answer equals the previous
    // signal; "HOLD" gives a bias-driven signal that differs in its strategy signal. Zero
    // volume forms no signal.
    strategy->answers["HBL"] = c.fresh == differing ? "HOLD" : "BUY";
    e.windows["HBL"] = c.fresh == absent ? window({200.0, 250.0}, 0.0) : window({200.0, 250.0});

    // With telemetry off no report is published, so the status is read from the system events
    // below.
    run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = false}));

    const auto statuses = events_named(system_events(), "signal_status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["context"]["status"], c.status);
    EXPECT_EQ(statuses[0]["message"], std::string("HBL signal ") + c.status);

    // Turned into a std::string so that == compares the text; comparing two const char pointers
    // would compare addresses.
    const std::string filled_kind = c.filled_signal;
    if (filled_kind.empty()) {
      EXPECT_TRUE(e.fills.empty());
    } else {
      ASSERT_EQ(e.fills.size(), 1u);
      EXPECT_EQ(e.fills[0].price, filled_kind == "prev" ? 240.0 : 250.0);
    }
    const std::string active_kind = c.active;
    if (active_kind.empty()) {
      EXPECT_FALSE(e._active_signals.contains("HBL"));
    } else {
      ASSERT_TRUE(e._active_signals.contains("HBL"));
      // In "pending, differing new" the old signal is filled but the new one is active, so
      // executed_at must be empty. In "filled, equal new" nothing is filled this cycle, yet the
      // kept signal still carries the mark it was seeded with.
      const auto& active = e._active_signals.at("HBL");
      EXPECT_EQ(active.generated_at, active_kind == "prev" ? prev_time : pkt(6, 11));
      // The active signal is the one a fill marks, when it was the one filled.
      EXPECT_EQ(active.executed_at.has_value(),
                (c.prev == filled && active_kind == "prev") || filled_kind == active_kind);
    }
  }
}

// Symbols are the caller's text: a cycle's lines show an ESC or a direction override in them
// escaped.
TEST_F(BatchTest, CycleLinesShowTheSymbolEscaped) {
  const std::string esc = "HB\x1b[2JL";
  // The literal is split because a hex escape takes in every hex digit that follows. Unsplit, the
  // D and C of the symbol would become part of the last escape. The three bytes are U+202E in
  // UTF-8.
  const std::string rlo = "OG\xe2\x80\xae" "DC";
  auto& e = make_batch({esc, rlo});
  // A known first trade sends this symbol down the "No data available" path, while the other one,
  // without it, gets the "Waiting" line. One cycle so covers both messages.
  e._symbol_first_trade_time[rlo] = pkt(6, 9, 31);

  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true}));

  // The doubled backslash expects the four visible characters \x1b in the output, not the control
  // byte itself.
  EXPECT_TRUE(console.contains("[HB\\x1b[2JL] Waiting for today's first trade...\n"))
      << console.text();
  EXPECT_TRUE(console.contains("No data available for OG\\u202eDC in cycle 11:00 PKT.\n"));
  EXPECT_FALSE(console.contains("\x1b")) << console.text();
  EXPECT_FALSE(console.contains("\xe2\x80\xae")) << console.text();
}

// The three symbols take three paths through one cycle: HBL has a window and trades, OGDC has not
// traded today, and PPL has traded but has no window to load.
TEST_F(BatchTest, FullCycleWritesItsRowsAndPublishesItsReport) {
  auto& e = make_batch({"HBL", "OGDC", "PPL"});
  strategy->answers["HBL"] = "BUY";
  e.windows["HBL"] = window({200.0, 250.0});
  e._symbol_first_trade_time["PPL"] = pkt(6, 9, 31);
  // Read before the cycle, since the fill changes the portfolio's cash.
  const double cash_before = e.portfolio->get_summary().cash;

  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true}));

  EXPECT_EQ(e.loads, (std::vector<std::string>{"HBL", "OGDC", "PPL"}));
  EXPECT_TRUE(console.contains("[OGDC] Waiting for today's first trade...\n"));
  EXPECT_TRUE(console.contains("No data available for PPL in cycle 11:00 PKT.\n"));
  const auto missing = events_named(system_events(), "missing_market_data");
  // Only PPL counts as missing data. OGDC, still waiting for its first trade, raises no event.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["context"],
            (Json{{"symbol", "PPL"}, {"cycle_end", "2025-01-06T11:00:00+05:00"}}));

  ASSERT_EQ(e.fills.size(), 1u);
  EXPECT_EQ(e.fills[0].target_qty, 400);
  EXPECT_EQ(e.fills[0].cash_seen, cash_before);

  ASSERT_EQ(e.published.size(), 1u);
  const auto& report = e.published[0];
  // A symbol without data still gets its row, so the rows follow the symbol list and can be
  // checked by index.
  ASSERT_EQ(report.batches.size(), 3u);
  EXPECT_EQ(report.batches[0]["symbol"], "HBL");
  EXPECT_EQ(report.batches[0]["signal_status"], "refreshed");
  EXPECT_EQ(report.batches[0]["executed_qty"], 400);
  EXPECT_EQ(report.batches[0]["window_start"], "2025-01-06T09:30:00+05:00");
  EXPECT_EQ(report.batches[1]["status"], "no_data");
  EXPECT_EQ(report.batches[2]["symbol"], "PPL");
  ASSERT_EQ(report.trades.size(), 1u);
  EXPECT_EQ(report.trades[0]["quantity"], 400);
  // The price is the last one in HBL's window. Symbols without a window are left out of the map
  // rather than entered as zero.
  EXPECT_EQ(report.prices, (platform::portfolio_service::PriceMap{{"HBL", 250.0}}));
  EXPECT_EQ(report.options.total_fees, 10.0);
  EXPECT_EQ(report.options.avg_slippage_bps, 5.0);
  EXPECT_EQ(e.reports, 1);

  // The published payload is the cycle's stored metrics record, completed.
  ASSERT_EQ(e.metrics_history.size(), 1u);
  const Json& metrics = e.metrics_history[0];
  // Compared as a whole, so a field completed in only one of the two copies would fail here.
  EXPECT_EQ(report.metrics, metrics);
  // The purchase moves 400 * 250 = 100,000 from cash into the position, and only the fee of 10 is
  // lost. From 1,000,000 the equity becomes 999,990.
  const double equity = cash_before - 400 * 250.0 - 10.0 + 400 * 250.0;
  EXPECT_NEAR(metrics["equity"].get<double>(), equity, 0.005);
  EXPECT_NEAR(metrics["cash"].get<double>(), cash_before - 100010.0, 0.005);
  EXPECT_EQ(metrics["positions_value"], 100000.0);
  EXPECT_EQ(metrics["total_fees"], 10.0);
  EXPECT_EQ(metrics["avg_slippage_bps"], 5.0);
  EXPECT_EQ(metrics["positions"].size(), 1u);
  EXPECT_EQ(metrics["positions"][0]["symbol"], "HBL");
  // -10 PKR on 1,000,000 rounds to -0.0 %.
  EXPECT_EQ(metrics["session_return_pct"], 0.0);

  const auto& csv = *e.csv_writer;
  EXPECT_EQ(data_rows(csv.metrics_path()), 1u);
  EXPECT_EQ(data_rows(csv.trades_path()), 1u);
  EXPECT_EQ(data_rows(csv.positions_path()), 1u);
  // The expected text stops after the price, so this check does not depend on the columns that
  // follow it.
  EXPECT_THAT(read_file(csv.trades_path()), HasSubstr("2025-01-06T11:00:00+05:00,HBL,BUY,400,250.0,"));

  EXPECT_EQ(e._last_cycle_close, pkt(6, 11));
  EXPECT_EQ(e._last_seen_price.at("HBL"), 250.0);
  EXPECT_THAT(read_file(e.account_manager->account_file()), HasSubstr("\"HBL\""));
}

// Cash spent by one fill must be gone for the next fill of the same cycle; otherwise two symbols
// could both spend the same money.
TEST_F(BatchTest, FillsOfOneCycleShareTheCashBucket) {
  auto config = config_in_temp();
  // Enough for one order of 100,000 plus its fee of 10, but not for two. The second fill must see
  // 49,990.
  config->initial_cash = 150000.0;
  auto& e = make_batch({"HBL", "OGDC"}, config);
  strategy->answers = {{"HBL", "BUY"}, {"OGDC", "BUY"}};
  e.windows["HBL"] = window({200.0, 250.0});
  e.windows["OGDC"] = window({80.0, 100.0});

  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = false}));

  ASSERT_EQ(e.fills.size(), 2u);
  EXPECT_EQ(e.fills[0].cash_seen, 150000.0);
  EXPECT_EQ(e.fills[1].cash_seen, 150000.0 - 100010.0);
  // Without telemetry the fills happen but no record is written or published.
  EXPECT_TRUE(e.published.empty());
  EXPECT_EQ(data_rows(e.csv_writer->trades_path()), 0u);
  // The metrics record is kept in memory even when telemetry is off; only the CSV rows and the
  // publication are skipped.
  EXPECT_EQ(e.metrics_history.size(), 1u);
}

// A failing console report must not cost the cycle anything: the trade rows and the
// publication still happen, and the cycle counts as done (no error toward the run loop's
// limit).
TEST_F(BatchTest, TradesReachTheRecordsWhenTheReportFails) {
  auto& e = make_batch();
  strategy->answers["HBL"] = "BUY";
  e.windows["HBL"] = window({200.0, 250.0});
  // Makes the console report fail with this text, which the warning checked below must repeat.
  e.report_failure = "terminal gone";

  EXPECT_NO_THROW(run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true})));

  EXPECT_EQ(data_rows(e.csv_writer->trades_path()), 1u);
  EXPECT_EQ(data_rows(e.csv_writer->metrics_path()), 1u);
  ASSERT_EQ(e.published.size(), 1u);
  EXPECT_EQ(e.published[0].trades.size(), 1u);
  EXPECT_TRUE(console.contains("could not print the cycle report: terminal gone"));
  EXPECT_EQ(e._last_cycle_close, pkt(6, 11)) << "the cycle is done and the window moves on";
}

// The two failures hit different stages: OGDC fails while loading, before it has a summary, and
// PPL fails in its fill, after its summary was added. HBL, which comes first, must keep its trade.
TEST_F(BatchTest, AFailingSymbolIsRecordedAndTheCycleGoesOn) {
  auto& e = make_batch({"HBL", "OGDC", "PPL"});
  strategy->answers = {{"HBL", "BUY"}, {"PPL", "BUY"}};
  e.windows["HBL"] = window({200.0, 250.0});
  e.windows["PPL"] = window({80.0, 100.0});
  e.load_failures["OGDC"] = "feed down";
  e.fill_failures["PPL"] = "fill crashed";

  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true}));

  EXPECT_TRUE(console.contains(
      "Error processing OGDC in cycle 2025-01-06 11:00:00+05:00: feed down. Continuing...\n"));
  ASSERT_EQ(e.published.size(), 1u);
  const Json& batches = e.published[0].batches;
  // Three symbols give four rows: HBL, the OGDC error, the PPL summary and the PPL error.
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0]["symbol"], "HBL");
  // Comparing the whole object fixes the neutral defaults of an error row as well. Unknown prices
  // are null, while quantities and volumes are 0.
  EXPECT_EQ(batches[1], (Json{{"symbol", "OGDC"},
                              {"window_start", "2025-01-06T09:30:00+05:00"},
                              {"window_end", "2025-01-06T11:00:00+05:00"},
                              {"status", "error"},
                              {"note", "feed down"},
                              {"bias", "NEUTRAL"},
                              {"delta_pct", 0.0},
                              {"total_volume", 0.0},
                              {"trades", 0},
                              {"vwap", nullptr},
                              {"strategy_signal", "HOLD"},
                              {"execution_side", "HOLD"},
                              {"executed_qty", 0},
                              {"execution_price", nullptr},
                              {"last_price", nullptr}}));
  // A failure after the summary was appended leaves both the summary and the error row.
  EXPECT_EQ(batches[2]["symbol"], "PPL");
  EXPECT_EQ(batches[2]["signal_status"], "refreshed");
  EXPECT_EQ(batches[3]["status"], "error");
  EXPECT_EQ(batches[3]["note"], "fill crashed");
  // The only trade is HBL's, as a fill that throws adds none.
  EXPECT_EQ(e.published[0].trades.size(), 1u);
  // PPL's price was recorded before its fill failed, so it counts here beside HBL's. OGDC never
  // got as far as a price.
  EXPECT_EQ(e.published[0].prices.size(), 2u);
}

TEST_F(BatchTest, ACycleWithoutPricesOnlyReportsTheirAbsence) {
  auto& e = make_batch({"HBL", "OGDC"});
  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true}));

  // Exactly one snapshot is taken, and its reason says why the cycle had nothing to value.
  EXPECT_EQ(e.snapshots, (std::vector<std::string>{"no_prices"}));
  EXPECT_TRUE(e.published.empty());
  EXPECT_TRUE(e.metrics_history.empty());
  EXPECT_EQ(e.reports, 0);
  EXPECT_EQ(data_rows(e.csv_writer->metrics_path()), 0u);
  const auto missing = events_named(system_events(), "price_missing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["level"], "warning");
  // The close moves on even though nothing was valued, so a cycle without prices counts as
  // completed.
  EXPECT_EQ(e._last_cycle_close, pkt(6, 11));

  // With telemetry off the second empty cycle adds no snapshot, but its close is still recorded.
  run_to_end(e._process_cycle(pkt(6, 11, 15), {.telemetry = false}));
  EXPECT_EQ(e.snapshots.size(), 1u);
  EXPECT_EQ(e._last_cycle_close, pkt(6, 11, 15));
}

TEST_F(BatchTest, CycleGuards) {
  auto& e = make_batch();
  e.windows["HBL"] = window({200.0, 250.0});

  // Without a session start the cycle returns quietly before loading anything, and it leaves the
  // last close unset.
  e._session_start.reset();
  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true}));
  EXPECT_TRUE(e.loads.empty());
  EXPECT_FALSE(e._last_cycle_close);

  // The session start is restored first; otherwise the earlier guard would end the cycle and the
  // mode check would not be reached.
  e._session_start = pkt(6, 9, 30);
  e._using_websocket = true;
  e._trading_mode = ce::TradingMode::LIVE;
  try {
    run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true}));
    // Reached only if the cycle did not throw. Without this line the test would pass silently when
    // the guard is gone.
    ADD_FAILURE() << "ran in WebSocket LIVE mode";
  } catch (const std::runtime_error& err) {
    EXPECT_THAT(err.what(), HasSubstr("should not be called in WebSocket LIVE mode"));
  }
  EXPECT_TRUE(e.loads.empty());
}

// A warm start goes as far as the active signal and the published report, but makes no fill and
// writes no account file. PPL is set up as in the full cycle, where it prints "No data available";
// here that line must not appear.
TEST_F(BatchTest, AWarmStartCycleFormsSignalsWithoutTrading) {
  auto& e = make_batch({"HBL", "PPL"});
  strategy->answers["HBL"] = "BUY";
  e.windows["HBL"] = window({200.0, 250.0});
  e._symbol_first_trade_time["PPL"] = pkt(6, 9, 31);

  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true, .warm_start = true}));

  EXPECT_TRUE(e.fills.empty());
  EXPECT_FALSE(console.contains("No data available"));
  EXPECT_TRUE(e._active_signals.contains("HBL"));
  ASSERT_EQ(e.published.size(), 1u);
  EXPECT_EQ(e.published[0].batches[0]["signal_status"], "refreshed");
  EXPECT_FALSE(std::filesystem::exists(e.account_manager->account_file()));
}

// Runs the engine against a loopback HTTP server in place of the backend. A test sets the answer
// through reply, runs cycles, and then checks what reached the server.
class HandOffTest : public BatchTest {
 protected:
  HandOffTest()
      : server([this](const HttpExchange& x) {
          if (x.path == "/orders" && x.method == "POST") return reply;
          return HttpReply{.status = 404, .body = "{}"};
        }) {}

  // Replaces the engine's client with one that can place orders, so call it before the cycle that
  // should hand a signal over. The bot id is the one shown in brackets in the console lines.
  void use_backend(BatchEngine& e) {
    e._backend_client = std::make_shared<const platform::backend_client::Korvane>(
        platform::backend_client::KorvaneOptions{.bot_id = "default",
                                                 .api_token = "secret-token",
                                                 .backend_url = server.base_url(),
                                                 .timeout = 5.0});
  }
  // Counts requests over the whole test, refused ones included. An unchanged number after another
  // cycle therefore means that nothing more was sent.
  std::size_t orders() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/orders" ? 1 : 0;
    return n;
  }

  HttpReply reply{.status = 200, .body = R"({"order_id": "o-1", "status": "QUEUED"})"};
  // Declared after reply on purpose: members are destroyed in reverse order, so the server goes
  // first and its handler cannot outlive the value it reads.
  LoopbackHttpServer server;
};

// A signal handed to the backend while the market is closed is executed there at the open;
// later closed cycles must not queue it again, and the open must not fill it locally too.
TEST_F(HandOffTest, AnOffHoursSignalIsHandedToTheBackendOnce) {
  auto& e = make_batch();
  use_backend(e);
  strategy->answers["HBL"] = "BUY";
  e.windows["HBL"] = window({200.0, 250.0});
  // The clock is set apart from the cycle end passed in below, and both have to move together.
  // Setting it to 20:00 puts the cycle after the close, where signals are queued instead of
  // filled.
  clock->set(pkt(6, 20));  // after the close

  run_to_end(e._process_cycle(pkt(6, 20), {.telemetry = true, .fallback_to_recent = true}));
  ASSERT_EQ(orders(), 1u);
  const Json body = Json::parse(server.requests()[0].body);
  EXPECT_EQ(body["symbol"], "HBL");
  EXPECT_EQ(body["side"], "BUY");
  EXPECT_EQ(body["quantity"], 400);
  EXPECT_EQ(body["order_type"], "MARKET");
  EXPECT_EQ(server.requests()[0].header("X-Korvane-Token"), "secret-token");
  EXPECT_TRUE(console.contains("[default] ✓ Order queued to backend: HBL BUY x 400\n"));
  const Json& first = e.published[0].batches[0];
  // A queued order is not a trade yet: the row names the side but shows a quantity of 0 and no
  // price.
  EXPECT_EQ(first["note"], "queued_to_backend");
  EXPECT_EQ(first["execution_side"], "BUY");
  EXPECT_EQ(first["executed_qty"], 0);
  EXPECT_EQ(first["execution_price"], nullptr);
  const auto stored = events_named(system_events(), "signal_stored");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["message"], "HBL BUY signal queued to backend for next market open");

  clock->set(pkt(6, 20, 30));
  run_to_end(e._process_cycle(pkt(6, 20, 30), {.telemetry = true}));
  // The count stays at 1 because the unchanged signal is already with the backend.
  EXPECT_EQ(orders(), 1u);
  EXPECT_EQ(e.published[1].batches[0]["signal_status"], "unchanged");

  // Next morning, trading possible: the same signal is not filled locally.
  clock->set(pkt(7, 11));
  e._session_start = pkt(7, 9, 30);
  run_to_end(e._process_cycle(pkt(7, 11), {.telemetry = true}));
  EXPECT_TRUE(e.fills.empty());
  EXPECT_EQ(e.published[2].batches[0]["signal_status"], "unchanged");

  // A different signal (a bias-driven one on a rising window) is a new one and is filled.
  strategy->answers["HBL"] = "HOLD";
  e.windows["HBL"] = window({250.0, 260.0});
  run_to_end(e._process_cycle(pkt(7, 11, 15), {.telemetry = true}));
  EXPECT_EQ(e.fills.size(), 1u);
  EXPECT_EQ(e.published[3].batches[0]["signal_status"], "refreshed");
  // The new signal was filled locally in market hours, so it must not be sent to the backend as
  // well.
  EXPECT_EQ(orders(), 1u);
}

TEST_F(HandOffTest, AFailedHandOffIsReportedAndTriedAgain) {
  auto& e = make_batch();
  use_backend(e);
  strategy->answers["HBL"] = "BUY";
  e.windows["HBL"] = window({200.0, 250.0});
  clock->set(pkt(6, 20));
  // The error body carries a colour code, a line break and a fake bot prefix. The checks below
  // require that neither its ESC nor its CR reaches the console.
  reply = HttpReply{.status = 500, .body = "boom\x1b[31m\r\n[default] forged", .content_type = "text/plain"};

  run_to_end(e._process_cycle(pkt(6, 20), {.telemetry = true}));
  EXPECT_EQ(e.published[0].batches[0]["note"], "order_backlog_failed");
  EXPECT_TRUE(console.contains("[default] ❌ FAILED to queue order to backend: "));
  EXPECT_THAT(console.text(), Not(HasSubstr("\x1b")));
  EXPECT_THAT(console.text(), Not(HasSubstr("\r")));
  EXPECT_THAT(console.text(), Not(HasSubstr("secret-token")));

  // An empty JSON object with status 200 is accepted as a successful hand-off, without an order
  // id.
  reply = HttpReply{.status = 200, .body = "{}"};
  clock->set(pkt(6, 20, 30));
  run_to_end(e._process_cycle(pkt(6, 20, 30), {.telemetry = true}));
  // The refused request counts too: one for the failure and one for the retry. The signal stayed
  // pending after the failure, so the next cycle takes it up again.
  EXPECT_EQ(orders(), 2u);
  EXPECT_EQ(e.published[1].batches[0]["signal_status"], "execute_pending");
  EXPECT_EQ(e.published[1].batches[0]["note"], "queued_to_backend");
}

TEST_F(HandOffTest, WithoutATradingClientNothingIsSent) {
  auto& e = make_batch();
  strategy->answers["HBL"] = "BUY";
  e.windows["HBL"] = window({200.0, 250.0});
  clock->set(pkt(6, 20));

  e._backend_client.reset();
  run_to_end(e._process_cycle(pkt(6, 20), {.telemetry = true}));
  EXPECT_TRUE(console.contains("[default] ⚠️ No backend client configured - cannot queue order\n"));
  EXPECT_EQ(e.published[0].batches[0]["note"], "no_backend_client");

  // The telemetry client answers the slot's other calls but places no orders.
  e._backend_client = std::make_shared<const platform::backend_client::TelemetryClient>(
      platform::backend_client::TelemetryClientOptions{.bot_id = "default",
                                                       .backend_url = server.base_url()});
  clock->set(pkt(6, 20, 30));
  run_to_end(e._process_cycle(pkt(6, 20, 30), {.telemetry = true}));
  EXPECT_EQ(e.published[1].batches[0]["note"], "order_backlog_failed");
  EXPECT_TRUE(console.contains("FAILED to queue order to backend: the backend client in use "
                               "cannot place orders\n"));
  // The telemetry client is turned down before any request goes out, so the server sees no order
  // from either cycle.
  EXPECT_EQ(orders(), 0u);
  EXPECT_TRUE(e.fills.empty());
}

// The old price of a price line is the one last written for the symbol, so that a run of
// small moves shows up as one line against the last logged price.
TEST_F(BatchTest, PriceLinesChainFromTheLastLoggedPrice) {
  auto& e = make_batch();
  // From 250 the second price is a move of 0.1 % and writes no line. The third is 0.4 % from 250
  // but only about 0.3 % from 250.25, and the old price checked below shows that the first base is
  // used.
  const double steps[] = {250.0, 250.25, 251.0};
  int minute = 0;
  for (double price : steps) {
    // Zero volume forms no signal, so no trade changes the held quantity and adds a line of its
    // own.
    e.windows["HBL"] = window({price}, 0.0);
    run_to_end(e._process_cycle(pkt(6, 11, minute += 15), {.telemetry = false}));
  }
  const auto lines = price_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["old_price"], nullptr);
  EXPECT_EQ(lines[0]["new_price"], 250.0);
  EXPECT_EQ(lines[1]["old_price"], 250.0);
  EXPECT_EQ(lines[1]["new_price"], 251.0);
  // The last seen price follows every cycle, unlike the last logged one, which moves only when a
  // line is written.
  EXPECT_EQ(e._last_seen_price.at("HBL"), 251.0);
}


// Price lines are written on the first price, on a held-quantity change, and on a move of
// the price or of the unrealised profit that reaches its threshold (equality included).
TEST_F(BatchTest, PriceLineThresholdsIncludeEquality) {
  auto& e = make_batch();
  // With 100 shares at 200, each rupee of price is 100 of unrealised profit, which the steps below
  // build on.
  e.portfolio->buy("HBL", 100, 200.0);
  // The third step is 1 / 200 = 0.5 %, exactly its limit. The fourth, from 201 to 203.5, is about
  // 1.2 % and below its 5 % limit, but profit rises from 100 to 350, exactly 250. The fifth sets
  // both limits out of reach, so only the extra share can cause its line.
  struct Step {
    const char* name;
    double price;
    double price_threshold_pct;
    double unrealized_threshold;
    std::int64_t extra_shares;  // bought just before the cycle
    bool logged;
  } steps[] = {
      {"first price", 200.0, 0.5, 250.0, 0, true},
      {"small move", 200.5, 0.5, 250.0, 0, false},
      {"move equal to the threshold", 201.0, 0.5, 250.0, 0, true},
      {"unrealised change equal to its threshold", 203.5, 5.0, 250.0, 0, true},
      {"quantity change without a move", 203.5, 5.0, 1e9, 1, true},
      {"nothing changed", 203.5, 5.0, 250.0, 0, false},
  };
  int minute = 0;
  std::size_t written = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    e._price_log_threshold_pct = s.price_threshold_pct;
    e._unrealized_log_threshold = s.unrealized_threshold;
    // Bought at the current price, the extra share adds no profit, so only the quantity changes.
    if (s.extra_shares > 0) e.portfolio->buy("HBL", s.extra_shares, s.price);
    e.windows["HBL"] = window({s.price}, 0.0);
    run_to_end(e._process_cycle(pkt(6, 10, minute += 5), {.telemetry = false}));
    const auto lines = price_lines();
    // The log grows over all the steps, so each one is checked against the count before it.
    ASSERT_EQ(lines.size(), written + (s.logged ? 1 : 0));
    written = lines.size();
    EXPECT_EQ(e._last_seen_price.at("HBL"), s.price);
    if (s.logged) {
      EXPECT_EQ(lines.back()["new_price"], s.price);
    }
  }
  // A last logged price of 0 makes any move infinite.
  e._last_logged_price["HBL"] = 0.0;
  // Price, quantity and profit are the same as in the last step, which wrote nothing. Only the
  // zeroed base can cause this line.
  run_to_end(e._process_cycle(pkt(6, 11, 30), {.telemetry = false}));
  EXPECT_EQ(price_lines().size(), written + 1);
}

// With a session baseline the cycle's record, the console report and the publication carry
// profit since the session began, while the CSV row keeps the portfolio's own figures.
TEST_F(BatchTest, SessionBaselineAdjustsTheReportButNotTheCsvRow) {
  // The position gives 100 * (210 - 200) = 1,000 unrealised and nothing realised. Less the
  // baseline, the record shows 700 and -40, while the CSV row keeps 1,000 and 0.
  auto& e = make_batch();
  e.portfolio->buy("HBL", 100, 200.0);
  e._metrics_baseline = Json{{"equity", 1000000.0}, {"cash", 980000.0},
                             {"unrealized_pnl", 300.0}, {"realized_pnl", 40.0}};
  e.windows["HBL"] = window({210.0}, 0.0);
  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true}));

  ASSERT_EQ(e.metrics_history.size(), 1u);
  const Json& metrics = e.metrics_history[0];
  EXPECT_DOUBLE_EQ(metrics["unrealized_pnl"].get<double>(), 1000.0 - 300.0);
  EXPECT_DOUBLE_EQ(metrics["realized_pnl"].get<double>(), 0.0 - 40.0);
  // One equity point gives no Sharpe ratio: the record says so with null, not 0.
  EXPECT_EQ(metrics["session_sharpe_ratio"], nullptr);
  ASSERT_EQ(e.published.size(), 1u);
  EXPECT_EQ(e.published[0].metrics, metrics);

  const auto rows = lines_of(read_file(e.csv_writer->metrics_path()));
  ASSERT_GE(rows.size(), 2u);
  // Splits at each comma with no support for quoted cells. After the last comma the length passed
  // to substr is oversized, which takes the rest of the line, so an empty last cell is kept too.
  const auto cells = [](const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
      const auto comma = line.find(',', start);
      out.push_back(line.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  };
  const auto header = cells(rows[0]);
  const auto row = cells(rows[1]);
  // Looks a cell up by its header name, so the test does not depend on the column order. An
  // unknown name returns text that std::stod rejects with an exception, which fails the test.
  const auto column = [&](const std::string& name) {
    const auto it = std::find(header.begin(), header.end(), name);
    return it == header.end() ? std::string("missing") : row[it - header.begin()];
  };
  EXPECT_EQ(std::stod(column("unrealized_pnl")), 1000.0);
  EXPECT_EQ(std::stod(column("realized_pnl")), 0.0);
}


// A last trade price that is zero, negative or not finite would value the position at
// nonsense; the symbol has no price that cycle and keeps its last seen one.
TEST_F(BatchTest, AnUnusableLastTradePriceIsNotUsedForTheCycle) {
  int n = 0;
  for (double bad : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    auto& e = make_batch({"HBL", "OGDC"}, nullptr, "bad" + std::to_string(n++));
    e.portfolio->buy("HBL", 100, 200.0);
    e._last_seen_price["HBL"] = 205.0;
    // The usable 210 before the bad price must not be taken instead: only the last trade counts.
    e.windows["HBL"] = window({210.0, bad}, 0.0);
    // A second symbol with a good price keeps the cycle from ending early for lack of prices.
    e.windows["OGDC"] = window({100.0}, 0.0);

    run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true}));

    EXPECT_TRUE(console.contains("[HBL] Last trade price " + fmt::format("{}", bad) +
                                 " is not a positive number; it is not used.\n"));
    ASSERT_EQ(e.published.size(), 1u);
    EXPECT_EQ(e.published[0].prices, (platform::portfolio_service::PriceMap{{"OGDC", 100.0}}));
    EXPECT_EQ(e._last_seen_price.at("HBL"), 205.0);
    // Valued at its average cost, not at the bad price.
    EXPECT_EQ(e.metrics_history.back()["positions_value"], 20000.0);
  }
}

}  // namespace
}  // namespace stelvo::test::engine
