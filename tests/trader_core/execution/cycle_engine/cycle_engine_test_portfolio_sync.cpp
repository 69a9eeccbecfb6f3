// The portfolio around start-up: the first "running" report of the restored portfolio, the
// cash sync against a backend on the loopback interface, and the restore of saved positions
// into the portfolio's SQLite file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "order_fixture.hpp"
#include "stelvo/platform/telemetry.hpp"
#include "support/http_server.hpp"

namespace stelvo::test::engine::orders {
namespace {

using platform::telemetry::CycleReport;

// Stands in for the dashboard: it keeps a copy of each report for the tests to read, or fails on
// demand.
class RecordingSink final : public platform::telemetry::Telemetry {
 public:
  void publish(const CycleReport& report) override {
    // Thrown before the report is stored, so a failed publication leaves no trace in the list.
    if (failure) throw std::runtime_error(*failure);
    reports.push_back(report);
  }
  std::string_view name() const override { return "RecordingSink"; }
  std::vector<CycleReport> reports;
  // While set, publishing throws with this text as its message; when empty, reports are recorded.
  std::optional<std::string> failure;
};

// Engines for a single symbol whose telemetry goes to the recording sink. The tests place
// positions and prices in the engine by hand and call the initial sync themselves, without going
// through start, except for the last test of the group.
class InitialPublicationTest : public OrderTest {
 protected:
  std::unique_ptr<ce::TradingEngine> make_published(std::string bot_id = "default") {
    auto opts = options(config_in_temp());
    // This service offers neither quote nor snapshot, so the prices in a report come from what the
    // test has set.
    opts.data_service = std::make_shared<BareService>();
    opts.telemetry = sink;
    opts.bot_id = std::move(bot_id);
    return std::make_unique<ce::TradingEngine>(std::vector<std::string>{"ABC"},
                                               std::make_shared<HoldStrategy>(), std::move(opts));
  }

  // Builds a session table with one trade a minute from 10:00 in the order given, so the last
  // element is the latest trade. An empty list gives a table without rows, which is not the same
  // as having no table.
  static platform::frames::IntradayFrame trades_at(std::vector<double> prices) {
    platform::frames::IntradayFrame f;
    const auto start = DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 10, 0).instant();
    for (std::size_t i = 0; i < prices.size(); ++i) {
      f.push_back({.ts = start + std::chrono::minutes(i), .price = prices[i], .volume = 10.0});
    }
    return f;
  }

  // Shared with the engine through its options. The tests keep this handle so they can read the
  // reports and switch the failure on.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// The report must agree with itself: 100 shares at 55 are worth 5,500, the cash of 1,000,000 is
// untouched by placing the position directly, and equity is the sum of the two.
TEST_F(InitialPublicationTest, PublishesTheRestoredPortfolioAtTheBestKnownPrice) {
  auto engine = make_published();
  engine->portfolio->upsert_position("ABC", 100, 50.0);
  // Differs from the average cost of 50, so the report shows which of the two prices was taken.
  engine->_last_seen_price["ABC"] = 55.0;
  CaptureConsole lines;
  engine->_sync_initial_portfolio();

  ASSERT_EQ(sink->reports.size(), 1u);
  const CycleReport& report = sink->reports[0];
  EXPECT_EQ(report.bot_id, "default");
  EXPECT_EQ(report.status, "running");
  EXPECT_EQ(report.timestamp.instant(), clock->now());
  EXPECT_EQ(report.cash, 1000000.0);
  EXPECT_EQ(report.positions_value, 5500.0);
  EXPECT_EQ(report.equity, 1005500.0);
  EXPECT_EQ(report.prices, (Json{{"ABC", 55.0}}));
  ASSERT_EQ(report.positions.size(), 1u);
  EXPECT_EQ(report.positions[0]["current_price"], 55.0);
  // (55 - 50) x 100, measured against the average cost of the restored position.
  EXPECT_EQ(report.positions[0]["unrealized_pnl"], 500.0);
  // Trades and batches are sent as empty lists and not as null.
  EXPECT_EQ(report.trades, Json::array());
  EXPECT_EQ(report.batches, Json::array());
  EXPECT_EQ(report.metrics, TradeMetrics{}.to_json());
  // The starting cash stays unset, which is different from reporting it as 0.
  EXPECT_FALSE(report.initial_cash.has_value());
  EXPECT_EQ(lines.text(),
            "✅ Synced initial portfolio to backend: 1 position(s), equity Rs. 1,005,500.00\n"
            "   Positions: ABC x 100\n");
  // The portfolio was revalued at the same prices: its snapshot carries the new mark.
  const auto curve = engine->portfolio->get_equity_curve(10);
  ASSERT_FALSE(curve.empty());
  EXPECT_EQ(curve.back().equity, 1005500.0);
  EXPECT_EQ(curve.back().ts.instant(), clock->now());
}

// The price is looked for in the order last trade of the session, last seen price, average cost,
// and a 0 passes the search on to the next source. A NaN is not passed on: the first pass ends
// without a price, and a second pass, announced by a warning, takes the average cost of 50 and
// skips the last seen 55.
TEST_F(InitialPublicationTest, PricePrecedence) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // None means that the symbol has no table at all; an empty list means a table without trades.
    // Both must lead on to the last seen price.
    std::optional<std::vector<double>> cache;  // the session's trades of ABC
    std::optional<double> last_seen;
    double avg_cost;
    std::optional<double> price;  // none: nothing published
    // Marks the second pass. Reaching the average cost as the last step of the first pass prints
    // no warning, so the price of 50 alone would not tell the two ways apart.
    bool avg_cost_warning;
  } cases[] = {
      {"the session's last trade first", std::vector<double>{58.0, 60.0}, 55.0, 50.0, 60.0, false},
      {"a last trade of 0 falls back to the last seen price", std::vector<double>{58.0, 0.0}, 55.0,
       50.0, 55.0, false},
      {"an empty table counts as no entry", std::vector<double>{}, 55.0, 50.0, 55.0, false},
      {"a last seen price of 0 falls back to the average cost", std::nullopt, 0.0, 50.0, 50.0,
       false},
      {"a NaN trade is neither replaced nor taken; the second pass prices it",
       std::vector<double>{nan}, 55.0, 50.0, 50.0, true},
      {"no price above 0 anywhere", std::nullopt, std::nullopt, 0.0, std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink outlives the engines of the loop, so the reports of the previous case have to go
    // before the count is checked.
    sink->reports.clear();
    auto engine = make_published("prec" + std::to_string(n++));
    engine->portfolio->upsert_position("ABC", 10, c.avg_cost);
    if (c.cache) engine->_intraday_cache["ABC"] = trades_at(*c.cache);
    if (c.last_seen) engine->_last_seen_price["ABC"] = *c.last_seen;
    CaptureConsole lines;
    engine->_sync_initial_portfolio();
    EXPECT_EQ(
        lines.contains("⚠️ No market prices available for initial sync, using avg_cost\n"),
        c.avg_cost_warning);
    if (!c.price) {
      // Both warnings in one text, so their order and the absence of anything between them are
      // checked as well.
      EXPECT_TRUE(lines.contains(
          "⚠️ No market prices available for initial sync, using avg_cost\n"
          "⚠️ No prices available for initial portfolio sync, will sync on first cycle\n"));
      EXPECT_TRUE(sink->reports.empty());
      EXPECT_TRUE(engine->portfolio->get_equity_curve(10).empty()) << "nothing revalued";
      continue;
    }
    ASSERT_EQ(sink->reports.size(), 1u);
    EXPECT_EQ(sink->reports[0].prices, (Json{{"ABC", *c.price}}));
  }
}

// Either condition alone is enough to skip the sync: first telemetry without positions, then a
// position without telemetry. The portfolio is not revalued in either case, so no equity point is
// written.
TEST_F(InitialPublicationTest, NothingWithoutTelemetryOrPositions) {
  auto engine = make_published();
  engine->_sync_initial_portfolio();  // no positions
  engine->portfolio->upsert_position("ABC", 10, 50.0);
  // Removed only after construction, so the same engine serves both halves of the test.
  engine->_telemetry = nullptr;
  engine->_sync_initial_portfolio();
  EXPECT_TRUE(sink->reports.empty());
  EXPECT_TRUE(engine->portfolio->get_equity_curve(10).empty());
  EXPECT_FALSE(console.contains("Synced initial portfolio"));
}

// With nothing but a short of 40 shares the report has no position rows, a positions value of 0
// and the cash alone as equity. The price of 45 is still sent.
TEST_F(InitialPublicationTest, ShortPositionsAreRevaluedButGiveNoRows) {
  auto engine = make_published();
  engine->portfolio->upsert_position("ABC", -40, 50.0);
  engine->_last_seen_price["ABC"] = 45.0;
  CaptureConsole lines;
  engine->_sync_initial_portfolio();
  ASSERT_EQ(sink->reports.size(), 1u);
  EXPECT_EQ(sink->reports[0].positions, Json::array());
  EXPECT_EQ(sink->reports[0].positions_value, 0.0);
  EXPECT_EQ(sink->reports[0].equity, 1000000.0);
  EXPECT_EQ(sink->reports[0].prices, (Json{{"ABC", 45.0}}));
  EXPECT_EQ(lines.text(),
            "✅ Synced initial portfolio to backend: 0 position(s), equity Rs. 1,000,000.00\n"
            "   Positions: \n");
}

// A dashboard that cannot be reached must not stop the start-up: the exception is caught in the
// sync and becomes a warning.
TEST_F(InitialPublicationTest, AFailingPublishIsPrintedAndTheRevaluationStays) {
  auto engine = make_published();
  engine->portfolio->upsert_position("ABC", 10, 50.0);
  sink->failure = "dashboard unreachable";
  CaptureConsole lines;
  EXPECT_NO_THROW(engine->_sync_initial_portfolio());
  EXPECT_EQ(lines.text(), "⚠️ Failed to sync initial portfolio: dashboard unreachable\n");
  // The revaluation comes before the publication, so its equity point is there although the report
  // was never delivered.
  EXPECT_EQ(engine->portfolio->get_equity_curve(10).size(), 1u);
}

// Goes through the real start instead of calling the sync directly, to pin its place in the
// sequence: after the starting cash is reported and before live mode is announced.
TEST_F(InitialPublicationTest, AStreamModeStartPublishesTheRestoredPortfolio) {
  auto service = std::make_shared<StreamService>();
  auto opts = options(config_in_temp());
  opts.data_service = service;
  opts.telemetry = sink;
  ce::TradingEngine engine({"ABC"}, std::make_shared<HoldStrategy>(), std::move(opts));
  // Position and price are placed before the start, because the sync reads them while starting.
  engine.portfolio->upsert_position("ABC", 100, 50.0);
  engine._last_seen_price["ABC"] = 55.0;
  CaptureConsole lines;
  engine.start();
  ASSERT_EQ(sink->reports.size(), 1u);
  EXPECT_EQ(sink->reports[0].status, "running");
  EXPECT_EQ(sink->reports[0].equity, 1005500.0);
  // One continuous text, so the test also fails if another line is printed between these steps.
  EXPECT_TRUE(lines.contains("💰 Starting fresh | Cash: 1,000,000 PKR\n"
                             "✅ Synced initial portfolio to backend: 1 position(s), equity Rs. "
                             "1,005,500.00\n"
                             "   Positions: ABC x 100\n"
                             "✅ WebSocket LIVE mode initialized."))
      << lines.text();
  engine.stop();
}

// ---- Cash sync from the backend's bot state ----

class BackendSyncTest : public OrderTest {
 protected:
  // Has a form that cannot turn up in the output by chance, since the tests search the console
  // text for it to show that it is never printed.
  static constexpr const char* kToken = "tok-SECRET-123";

  // Builds an engine with known cash and baselines of 1,000,000 each, so that any change made by
  // the sync can be seen. Missing URL or token are allowed, as the guard tests need them.
  std::unique_ptr<ce::TradingEngine> make_synced(std::optional<std::string> url,
                                                 std::optional<std::string> token = kToken,
                                                 bool local_mode = false) {
    auto config = config_in_temp();
    auto engine = make_engine(std::make_shared<BareService>(), config);
    // Set after construction, which would refuse some of these setups itself; the sync reads
    // the shared record at each call.
    config->backend_url = std::move(url);
    config->api_token = std::move(token);
    config->local_mode = local_mode;
    engine->_initial_equity = 1000000.0;
    engine->_session_start_equity = 1000000.0;
    return engine;
  }

  void serve(int status, std::string body) {
    // Status and body are captured by value, because the handler answers requests long after this
    // function has returned.
    server.set_handler(
        [status, body](const HttpExchange&) { return HttpReply{.status = status, .body = body}; });
  }

  // Requests of the sync (telemetry of a configured backend may add its own).
  std::vector<HttpExchange> state_requests() const {
    std::vector<HttpExchange> out;
    for (const auto& r : server.requests()) {
      if (r.path.find("/state") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // Cash and both baselines together, since a sync that is skipped must not change one without the
  // others.
  void expect_untouched(const ce::TradingEngine& engine) {
    EXPECT_EQ(engine.portfolio->get_summary().cash, 1000000.0);
    EXPECT_EQ(engine._initial_equity, 1000000.0);
    EXPECT_EQ(engine._session_start_equity, 1000000.0);
  }

  // Until a test sets its own reply each request is answered with 500, so an unplanned one cannot
  // pass for a good sync.
  LoopbackHttpServer server{[](const HttpExchange&) { return HttpReply{.status = 500}; }};
};

// Cash and equity are used for different things: the cash of the portfolio moves by the
// difference, 1,050,000 - 1,000,000 = +50,000, while both baselines take the backend's equity of
// 1,062,500 and not its cash.
TEST_F(BackendSyncTest, AdjustsTheCashAndResetsTheBaselines) {
  serve(200, R"({"cash": 1050000.0, "equity": 1062500.0, "positions": [{"symbol": "HBL"}, {}],
                 "bot_id": "default"})");
  // The extra slashes at the end must be removed before the path is added; the request target
  // below has none of them.
  auto engine = make_synced(server.base_url() + "//");
  CaptureConsole lines;
  engine->_sync_portfolio_from_backend();
  EXPECT_EQ(lines.text(),
            "🔄 Syncing portfolio from backend state...\n"
            "💰 Adjusted cash by +50,000 to match backend\n"
            "✅ Synced from backend: Equity=Rs.1,062,500, Cash=Rs.1,050,000, 2 position(s)\n");
  // The cash is set to the backend's figure, but the two positions of the reply are only counted
  // for the console line, an empty entry included.
  EXPECT_EQ(engine->portfolio->get_summary().cash, 1050000.0);
  EXPECT_EQ(engine->_initial_equity, 1062500.0);
  EXPECT_EQ(engine->_session_start_equity, 1062500.0);
  const auto requests = state_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/bots/default/state");
  // The token travels in a header and not in the target, which is compared in full above.
  EXPECT_EQ(requests[0].header("X-Korvane-Token"), kToken);
  EXPECT_EQ(requests[0].header("x-trading-mode"), "live");
}

// The order of the checks shows in the cases. Cash and equity are both verified before the cash is
// moved, so a good cash of 5.0 next to a bad equity changes nothing. The positions are checked
// after the cash is adjusted and before the baselines are set, so a null there leaves new cash
// with the old baselines.
TEST_F(BackendSyncTest, OutcomesOfTheExchange) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    // A difference of 0.005 is too small to move the cash, which stays at exactly 1,000,000, while
    // the baselines still take the backend's 999,999.995.
    double cash_after;
    std::optional<double> baseline;  // none: the baselines keep their values
    // May hold two placeholders: {URL} for the address of the request, and {FETCH} for a line of
    // which only the beginning is fixed.
    std::vector<std::string> lines;  // after the syncing line
  } cases[] = {
      {"a difference within a cent is no adjustment",
       200,
       R"({"cash": 999999.995, "equity": 999999.995})",
       1000000.0,
       999999.995,
       {"✅ Synced from backend: Equity=Rs.1,000,000, Cash=Rs.1,000,000, 0 position(s)"}},
      {"cash as text, a lower backend cash",
       200,
       R"({"cash": "990000", "equity": 990000})",
       990000.0,
       990000.0,
       {"💰 Adjusted cash by -10,000 to match backend",
        "✅ Synced from backend: Equity=Rs.990,000, Cash=Rs.990,000, 0 position(s)"}},
      {"not found",
       404,
       R"({"detail": "Not Found"})",
       1000000.0,
       std::nullopt,
       {"⚠️ Warning: Could not fetch state from backend: the backend answered 404 for GET " +
            std::string("{URL}"),
        "Continuing with local initial cash"}},
      {"a body that is not JSON",
       200,
       "<html>",
       1000000.0,
       std::nullopt,
       {"{FETCH}", "Continuing with local initial cash"}},
      {"a JSON list",
       200,
       "[1, 2]",
       1000000.0,
       std::nullopt,
       {"⚠️ Warning: Failed to sync from backend: the backend's bot state is array, not a JSON "
        "object",
        "Continuing with local state"}},
      // A missing or unusable figure changes nothing, rather than moving the cash to the
      // starting cash or the baselines to nonsense.
      {"no cash",
       200,
       R"({"equity": 5.0})",
       1000000.0,
       std::nullopt,
       {"⚠️ Warning: Failed to sync from backend: the backend's bot state has no \"cash\"",
        "Continuing with local state"}},
      {"no equity",
       200,
       R"({"cash": 5.0})",
       1000000.0,
       std::nullopt,
       {"⚠️ Warning: Failed to sync from backend: the backend's bot state has no \"equity\"",
        "Continuing with local state"}},
      {"cash that is not a number",
       200,
       R"({"cash": "lots", "equity": 5.0})",
       1000000.0,
       std::nullopt,
       {"⚠️ Warning: Failed to sync from backend: the backend's bot state has \"cash\" "
        "\"lots\", "
        "which is not a finite number",
        "Continuing with local state"}},
      {"equity that is not finite",
       200,
       R"({"cash": 5.0, "equity": "nan"})",
       1000000.0,
       std::nullopt,
       {"⚠️ Warning: Failed to sync from backend: the backend's bot state has \"equity\" "
        "\"nan\", which is not a finite number",
        "Continuing with local state"}},
      {"null positions: the cash is already adjusted",
       200,
       R"({"cash": 1010000, "equity": 1010000, "positions": null})",
       1010000.0,
       std::nullopt,
       {"💰 Adjusted cash by +10,000 to match backend",
        "⚠️ Warning: Failed to sync from backend: the backend's bot state has \"positions\" "
        "null, "
        "which is not a list",
        "Continuing with local state"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.status, c.body);
    auto config = config_in_temp();
    config->backend_url = server.base_url();
    // Here the backend is configured before the engine is built, unlike in the helper above, and
    // each case has its own bot id, which becomes part of the request path.
    config->api_token = kToken;
    auto engine = make_engine(std::make_shared<BareService>(), config, nullptr, {"HBL"},
                              "sync" + std::to_string(n++));
    // Set by hand so that a kept baseline can be told from one replaced by the backend's equity.
    engine->_initial_equity = 1000000.0;
    engine->_session_start_equity = 1000000.0;
    CaptureConsole lines;
    engine->_sync_portfolio_from_backend();
    auto got = lines_of(lines.text());
    // The text ends with a line break, which leaves an empty last element after splitting.
    if (!got.empty() && got.back().empty()) got.pop_back();
    // One more than the table lists, for the syncing line. This has to be an ASSERT because the
    // loop below indexes the lines by these counts.
    ASSERT_EQ(got.size(), c.lines.size() + 1) << lines.text();
    EXPECT_EQ(got[0], "🔄 Syncing portfolio from backend state...");
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      std::string want = c.lines[i];
      const std::string url = server.base_url() + "/bots/" + engine->bot_id + "/state";
      // The address of the loopback server is known only at run time, so it is put in here; 5 is
      // the length of the placeholder.
      if (auto at = want.find("{URL}"); at != std::string::npos) want.replace(at, 5, url);
      if (want == "{FETCH}") {
        // Only the start is compared, as the rest is the wording of the failed parse and not part
        // of what the sync promises.
        EXPECT_EQ(got[i + 1].rfind("⚠️ Warning: Could not fetch state from backend: ", 0), 0u)
            << got[i + 1];
        continue;
      }
      EXPECT_EQ(got[i + 1], want);
    }
    EXPECT_NEAR(engine->portfolio->get_summary().cash, c.cash_after, 1e-6);
    const double baseline = c.baseline.value_or(1000000.0);
    EXPECT_EQ(engine->_initial_equity, baseline);
    EXPECT_EQ(engine->_session_start_equity, baseline);
    EXPECT_FALSE(lines.contains(kToken));
  }
}

// The first four cases stop before the syncing line is printed. The last one gets past it and is
// stopped by the check of the URL, so it ends like a failed sync, but still without a request.
TEST_F(BackendSyncTest, GuardsMakeNoRequest) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> token;
    bool local_mode;
    std::vector<std::string> lines;
  } cases[] = {
      {"local mode",
       "{URL}",
       kToken,
       true,
       {"📁 Local mode: Skipping backend sync (using local files only)"}},
      {"a URL without a token",
       "{URL}",
       std::nullopt,
       false,
       {"⚠️ Warning: No backend configured, skipping portfolio sync"}},
      {"a token without a URL",
       std::nullopt,
       kToken,
       false,
       {"⚠️ Warning: No backend configured, skipping portfolio sync"}},
      {"an empty token",
       "{URL}",
       "",
       false,
       {"⚠️ Warning: No backend configured, skipping portfolio sync"}},
      // The token never travels in the clear to another machine.
      {"plain http to another host",
       "http://backend.example.com",
       kToken,
       false,
       {"🔄 Syncing portfolio from backend state...",
        "⚠️ Warning: Failed to sync from backend: backend_url 'http://backend.example.com' is "
        "plain http to another machine; the API token is sent only over https or to this machine",
        "Continuing with local state"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good reply with figures far from the local ones: if a guard let the request through, cash
    // and baselines would visibly change.
    serve(200, R"({"cash": 1.0, "equity": 1.0})");
    std::optional<std::string> url = c.url;
    // Comparing an empty optional with a text is false and not an error, so the case without a URL
    // passes through unchanged.
    if (url == "{URL}") url = server.base_url();
    auto engine = make_synced(url, c.token, c.local_mode);
    CaptureConsole lines;
    engine->_sync_portfolio_from_backend();
    auto got = lines_of(lines.text());
    if (!got.empty() && got.back().empty()) got.pop_back();
    EXPECT_EQ(got, c.lines);
    // The server keeps its requests over the whole loop, so a request sent in an earlier case
    // would also be found here.
    EXPECT_TRUE(state_requests().empty());
    expect_untouched(*engine);
  }
}

// ---- Restore of saved positions ----

TEST_F(OrderTest, RestoreWritesSavedPositionsInOneCommit) {
  auto engine = make_engine(std::make_shared<BareService>());
  // A row that the saved positions do not mention, to show that the restore adds and updates but
  // does not clear the table.
  engine->portfolio->upsert_position("XYZ", 5, 10.0);
  CaptureConsole lines;
  // Each entry covers one rule: a fraction is cut towards zero (99.7 gives 99), a negative
  // quantity is kept as a short, a quantity of 0 or one under another key gives no row, and a
  // missing average cost is taken as 0.
  engine->_restore_positions_from_account(common::json::loads(R"({
      "ABC": {"qty": 150, "avg_cost": 101.256},
      "DEF": {"qty": 99.7, "avg_cost": 20},
      "SHRT": {"qty": -50, "avg_cost": 30.5},
      "ZERO": {"qty": 0, "avg_cost": 12.5},
      "OLD": {"quantity": 40, "avg_cost": 12.5},
      "FREE": {"qty": 7}})"));
  EXPECT_EQ(lines.text(),
            "Restored position: ABC x 150 @ 101.26\n"
            "Restored position: DEF x 99 @ 20.00\n"
            "Restored position: SHRT x -50 @ 30.50\n"
            "Restored position: FREE x 7 @ 0.00\n"
            "Restored 6 positions from account state\n");
  const auto abc = engine->portfolio->get_position("ABC");
  ASSERT_TRUE(abc.has_value());
  EXPECT_EQ(abc->qty, 150);
  // The console shows 101.26, but the row keeps the full 101.256.
  EXPECT_DOUBLE_EQ(abc->avg_cost, 101.256);
  EXPECT_EQ(engine->portfolio->get_position("SHRT")->qty, -50);
  EXPECT_FALSE(engine->portfolio->get_position("ZERO").has_value());
  EXPECT_FALSE(engine->portfolio->get_position("OLD").has_value());
  EXPECT_EQ(engine->portfolio->get_position("XYZ")->qty, 5) << "other rows stay";

  // Again, with an existing row updated and a bad entry after it: nothing is committed.
  CaptureConsole again;
  EXPECT_THROW(engine->_restore_positions_from_account(common::json::loads(
                   R"({"ABC": {"qty": 10, "avg_cost": 1.0}, "DEF": {"qty": "ten"}})")),
               std::invalid_argument);
  // The line is printed as the row is written and before the commit, so it appears even though the
  // bad entry after it undoes the update.
  EXPECT_EQ(again.text(), "Updated position: ABC x 10 @ 1.00\n");
  EXPECT_EQ(engine->portfolio->get_position("ABC")->qty, 150);

  // Quantities past the 64-bit range are refused as non-finite ones are (their conversion
  // would be undefined), and nothing is committed.
  for (const char* qty : {"1e30", "-1e30", "9223372036854775808.0", "18446744073709551615"}) {
    // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value, and
    // 18446744073709551615 is 2^64 - 1, which fits only an unsigned integer. Both the
    // floating-point and the integer form of a number must therefore be checked against the range.
    SCOPED_TRACE(qty);
    CaptureConsole huge;
    EXPECT_THROW(engine->_restore_positions_from_account(common::json::loads(
                     std::string(R"({"ABC": {"qty": 10}, "BIG": {"qty": )") + qty + "}}")),
                 std::invalid_argument);
    // The valid entry for ABC comes before the bad one and would have set 10; the 150 shows that
    // it was undone with the rest.
    EXPECT_EQ(engine->portfolio->get_position("ABC")->qty, 150);
    EXPECT_FALSE(engine->portfolio->get_position("BIG").has_value());
  }

  CaptureConsole empty;
  // An empty account prints nothing, not even the closing line with the count.
  engine->_restore_positions_from_account(Json::object());
  EXPECT_EQ(empty.text(), "");
}

}  // namespace
}  // namespace stelvo::test::engine::orders
