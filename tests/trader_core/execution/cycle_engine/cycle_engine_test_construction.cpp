/*
 * Checks what building an engine does: which setups it refuses, the files, baselines and console
 * lines it produces, how a saved account is reconciled with the portfolio database, and which
 * telemetry sinks it puts together. Most tests alter the fixture's options or write an account
 * file, construct an engine and inspect its members, the disk and the captured console. The
 * restore tests often run an earlier engine in its own block, so that it is gone before the next
 * one opens the same account. The last tests run a loopback backend that hangs or fails, to show
 * that log pushes hold up neither the caller nor the exit.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>

#include "engine_fixture.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/telemetry.hpp"
#include "stelvo/trader_core/execution/session_keeper.hpp"
#include "stelvo/trader_core/utils/metrics_table.hpp"
#include "support/http_server.hpp"

namespace stelvo::test::engine {
namespace {

namespace fs = std::filesystem;
namespace telemetry = platform::telemetry;
using data::feed_mode::TradingMode;
using data::stream_feed::StreamFeed;

// Has to equal the rule the engine prints around its LIVE mode banner, as those lines are compared
// exactly.
const std::string kSep(70, '=');

class Construction : public EngineTest {};

// Each row spoils one option of an otherwise valid setup. A refusal must come before any folder is
// made or any line is printed, so that a rejected setup leaves no trace.
TEST_F(Construction, RefusesBadSetupsWithExactMessagesBeforeTouchingDisk) {
  struct Case {
    const char* name;
    std::function<void(ce::TradingEngineOptions&)> change;
    // Compared in full for a runtime_error, but only searched for within the text of an
    // invalid_argument; that is why two rows give just the name of the offending field.
    const char* message;
    bool runtime;  // std::runtime_error, else std::invalid_argument
  } cases[] = {
      {"no data service", [](auto& o) { o.data_service = nullptr; },
       "data_service is required. For LIVE mode, use StreamFeed. For BACKTEST, use ToolkitService.",
       false},
      {"live mode over a REST service", [](auto& o) { o.trading_mode = TradingMode::LIVE; },
       "ARCHITECTURE VIOLATION: LIVE mode requires StreamFeed. LIVE mode must use WebSocket-only "
       "data source (brindle). Ensure mode=TradingMode.LIVE and StreamFeed is provided.",
       true},
      {"bot id that climbs out of its folder", [](auto& o) { o.bot_id = "../other"; }, "bot_id",
       false},
      {"user id with a separator", [](auto& o) { o.config->user_id = "a/b"; }, "user_id", false},
      {"backend time-out of no time",
       [](auto& o) { o.backend_timeout = std::chrono::milliseconds(0); },
       "backend_timeout must be longer than zero, got 0 ms", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are built anew for each row, so one row's change does not carry over to the next.
    auto opts = options();
    c.change(opts);
    try {
      make(std::move(opts));
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      // The two exception types are not related by inheritance, so the handler that is reached
      // tells which kind was thrown, and the row's flag confirms it.
      EXPECT_TRUE(c.runtime);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.runtime);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Checked after each row, so the row that first touches the disk is the one reported.
    EXPECT_FALSE(fs::exists(dir.path() / "user_data"));
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
    EXPECT_EQ(console.text(), "");
  }
}

// Unlike the refusals above, this one comes late: by the time the token is missed, the paper
// account has been reset and its database exists. A failed start therefore leaves files behind.
TEST_F(Construction, RequiredTokenIsCheckedAfterTheAccountIsRestored) {
  auto config = config_in_temp();
  config->require_token = true;
  // An empty token counts as no token.
  config->api_token = "";
  try {
    make(options(config));
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Korvane Live Trading requires an API token. Set KORVANE_TOKEN or provide "
              "EngineConfig.api_token.");
  }
  EXPECT_TRUE(console.contains("[INFO] Reset paper account for default/default: cash=1,000,000"));
  EXPECT_TRUE(fs::exists(dir.path() / "user_data/portfolios/default.db"));
}

TEST_F(Construction, DefaultsMakeTheDocumentedFilesAndBaselines) {
  auto config = config_in_temp();
  // Symbols are trimmed and put into upper case, but a repeated one stays: " ogdc" and "OGDC" both
  // end up as OGDC in the list.
  auto engine = make(options(config), {" ogdc", "hbl ", "OGDC"});

  EXPECT_EQ(engine->symbols, (std::vector<std::string>{"OGDC", "HBL", "OGDC"}));
  EXPECT_EQ(engine->_strategy_name, "HoldStrategy");
  EXPECT_FALSE(engine->_using_websocket);
  EXPECT_FALSE(engine->_trading_mode.has_value());
  EXPECT_EQ(engine->config, config);
  EXPECT_TRUE(console.contains("[INFO] Reset paper account for default/default: cash=1,000,000\n"));
  EXPECT_FALSE(console.contains("WebSocket"));

  EXPECT_EQ(engine->portfolio->db_path().lexically_normal(),
            (dir.path() / "user_data/portfolios/default.db").lexically_normal());
  EXPECT_EQ(engine->portfolio->initial_cash(), 1000000.0);
  EXPECT_FALSE(engine->portfolio->allow_short());
  EXPECT_EQ(engine->portfolio->api_client(), nullptr);
  EXPECT_EQ(engine->csv_writer->metrics_path(), dir.path() / "logs/default-default-metrics.csv");
  EXPECT_EQ(engine->csv_writer->trades_path(), dir.path() / "logs/default-default-trades.csv");
  EXPECT_TRUE(fs::exists(dir.path() / "logs/default-default-metrics.csv"));

  EXPECT_EQ(engine->_initial_equity, 1000000.0);
  EXPECT_EQ(engine->_session_start_equity, 1000000.0);
  // The four baseline figures with their key order and number form; a new account has its whole
  // equity in cash.
  EXPECT_EQ(engine->_metrics_baseline.dump(),
            R"({"equity":1000000.0,"cash":1000000.0,"unrealized_pnl":0.0,"realized_pnl":0.0})");
  // This comes from a saved account file, and here there was none; it is not filled from the
  // starting cash.
  EXPECT_FALSE(engine->_initial_capital.has_value());
  EXPECT_EQ(engine->_cycle_delta, std::chrono::minutes(15));
  EXPECT_FALSE(engine->_sleep_seconds.has_value());
  EXPECT_EQ(engine->_price_log_threshold_pct, 0.25);
  EXPECT_EQ(engine->_unrealized_log_threshold, 250.0);
  EXPECT_FALSE(engine->is_running);
  EXPECT_FALSE(engine->_off_hours_scan_done);
  EXPECT_TRUE(engine->_queued_signals.empty());
  // Zone and date stay unset after construction; the first conversion of a time resolves the zone.
  EXPECT_FALSE(engine->_local_tz.has_value());
  EXPECT_FALSE(engine->_today_date.has_value());
  EXPECT_EQ(engine->_revaluation_task, nullptr);
  EXPECT_EQ(engine->signal_store, nullptr);
}

TEST_F(Construction, ModeLinesFollowTheDataSource) {
  {
    auto opts = options();
    opts.data_service = std::make_shared<StreamFeed>(TradingMode::LIVE);
    opts.trading_mode = TradingMode::LIVE;
    auto engine = make(std::move(opts));
    EXPECT_TRUE(engine->_using_websocket);
    const auto lines = lines_of(console.text());
    ASSERT_GE(lines.size(), 7u);
    // Only the first seven lines are compared, so the banner has to come before anything else the
    // constructor prints.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
              (std::vector<std::string>{
                  kSep, "🔌 LIVE MODE: WebSocket-Only Data Source", kSep,
                  "📡 Live prices: brindle WebSocket (real-time, no delay)",
                  "📚 Historical data: stelvo_toolkit library (separate install, optional, for "
                  "indicators only)",
                  "🚫 REST endpoints: DISABLED for live prices", kSep}));
  }
  // A capture of its own, so that the LIVE banner printed by the first engine cannot satisfy or
  // spoil the checks on the second.
  CaptureConsole second;
  auto opts = options();
  opts.bot_id = "b2";
  // A stream without LIVE trading mode: the engine notes the streaming source but prints no LIVE
  // banner.
  opts.data_service = std::make_shared<StreamFeed>(TradingMode::WARM_START);
  auto engine = make(std::move(opts));
  EXPECT_TRUE(engine->_using_websocket);
  EXPECT_EQ(lines_of(second.text()).front(), "🔌 Using WebSocket streaming for real-time data");
  EXPECT_FALSE(second.contains("LIVE MODE"));
}

// Several rules in one setup: verbose switches detailed logs on, a negative price threshold is
// raised to 0, a starting cash of 0 means the default 1,000,000, and a custom metrics path leaves
// the trades file at its usual place, named after the user.
TEST_F(Construction, ConfigurationRulesAppliedAtConstruction) {
  auto config = config_in_temp();
  config->verbose = true;
  config->price_log_threshold_pct = -1.0;
  config->initial_cash = 0.0;
  config->cycle_minutes = 5;
  config->fast_sleep_seconds = 0.5;
  config->metrics_path = dir.path() / "custom/m.csv";
  config->user_id = "alice";
  // The folder for the custom metrics file is made here, before the engine is given the path.
  fs::create_directories(dir.path() / "custom");
  auto engine = make(options(config));
  // The configuration is shared and not copied, so the change shows in the test's own object.
  EXPECT_TRUE(config->detailed_logs) << "the caller's record is the one changed";
  EXPECT_EQ(engine->_price_log_threshold_pct, 0.0);
  EXPECT_EQ(engine->portfolio->initial_cash(), 1000000.0);
  EXPECT_EQ(engine->_cycle_delta, std::chrono::minutes(5));
  EXPECT_EQ(engine->_sleep_seconds, 0.5);
  EXPECT_EQ(engine->csv_writer->metrics_path(), dir.path() / "custom/m.csv");
  EXPECT_EQ(engine->csv_writer->trades_path(), dir.path() / "logs/alice-default-trades.csv");

  // The reverse check: without verbose, construction must not switch detailed logs on by itself.
  auto quiet = config_in_temp();
  quiet->detailed_logs = false;
  // The lambda is called on the spot, so the bot id can be changed before the options go to make;
  // the new id keeps this engine apart from the first, which is still alive.
  auto other = make([&] {
    auto o = options(quiet);
    o.bot_id = "b2";
    return o;
  }());
  EXPECT_FALSE(quiet->detailed_logs);
}

class AccountRestore : public EngineTest {
 protected:
  // Writes the file that an engine with the default user and bot reads at start; its name is the
  // user id, a hyphen and the bot id.
  void write_account(const std::string& json) {
    write_file(dir.path() / "user_data/accounts/default-default.json", json);
  }
};

TEST_F(AccountRestore, AFileChangedOutsideTheEngineIsAdoptedWhole) {
  // A database left by an earlier run, whose every booking the file held, has other cash and
  // a position; a file written since (by hand, or a reset) becomes the account whole: its
  // cash and its positions, none of the database's kept beside them.
  {
    // Leaves the database at 1,000,000 - 50,000 - 10 x 200 = 948,000 in cash with 10 PSO, so its
    // contents differ from the file in both cash and positions.
    auto earlier = make(options());
    earlier->portfolio->apply_cash_adjustment(-50000.0);
    earlier->portfolio->record_trade({.ts = DateTime::aware(Zone::utc(), 2025, 1, 3, 5, 0),
                                      .symbol = "PSO",
                                      .side = "BUY",
                                      .quantity = 10,
                                      .price = 200.0});
    // Saving the account marks every booking as held by the file. With none outstanding, a file
    // that differs later is taken as a deliberate change and wins; with some outstanding, the
    // database wins instead.
    earlier->save_paper_account(earlier->portfolio->get_summary());
    EXPECT_EQ(earlier->portfolio->unsaved_bookings(), 0);
  }
  CaptureConsole lines;
  write_account(R"({"user_id": "default", "bot_id": "default", "cash": 250000.0,
    "positions": {"HBL": {"qty": 100, "avg_cost": 101.256}, "OGDC": {"qty": 99, "avg_cost": 50}},
    "equity": 265000.0, "last_update": "2025-01-03T15:00:00+05:00", "account_id": null,
    "initial_capital": 300000.0})");
  // This engine opens the same database and finds the rewritten file beside it.
  auto engine = make(options());
  const std::string file = (dir.path() / "user_data/accounts/default-default.json").string();
  EXPECT_TRUE(lines.contains("📂 Restored account state from " + file +
                             "\n   Cash: 250,000 | Positions: 2\n"));
  // The average cost is rounded for display only; the book keeps 101.256, as checked below.
  EXPECT_TRUE(lines.contains("Restored position: HBL x 100 @ 101.26\n"));
  EXPECT_TRUE(lines.contains("Restored position: OGDC x 99 @ 50.00\n"));
  EXPECT_TRUE(lines.contains("Restored 2 positions from account state\n"));
  // "lacks" belongs to the message for bookings missing from the file, so its absence shows that
  // the other branch was not taken.
  EXPECT_FALSE(lines.contains("lacks"));
  const auto summary = engine->portfolio->get_summary();
  EXPECT_DOUBLE_EQ(summary.cash, 250000.0);
  // Two positions and not three: the database's PSO is gone, since the file replaces the book and
  // is not merged into it.
  ASSERT_EQ(summary.positions.size(), 2u);
  EXPECT_EQ(summary.positions[0].symbol, "HBL");
  EXPECT_EQ(summary.positions[0].qty, 100);
  EXPECT_DOUBLE_EQ(summary.positions[0].avg_cost, 101.256);
  EXPECT_EQ(summary.positions[1].symbol, "OGDC");
  EXPECT_EQ(engine->_initial_capital, 300000.0);
  EXPECT_EQ(engine->portfolio->unsaved_bookings(), 0) << "the file holds the adopted book";
}

TEST_F(AccountRestore, BookingsTheFileLacksRewriteItFromTheDatabase) {
  // The process died between a booking and the account save after it: the file still
  // shows the account before the booking. The database wins whole; one line says so.
  write_account(R"({"user_id": "default", "bot_id": "default", "cash": 1000000.0,
    "positions": {"HBL": {"qty": 5, "avg_cost": 90.0}}, "equity": 1000450.0,
    "last_update": "2025-01-03T15:00:00+05:00", "account_id": "acc-1",
    "initial_capital": 1000000.0})");
  {
    // This engine first takes over the file, which gives it the 5 HBL that it then sells.
    auto earlier = make(options());
    earlier->portfolio->record_trade({.ts = DateTime::aware(Zone::utc(), 2025, 1, 3, 5, 0),
                                      .symbol = "HBL",
                                      .side = "SELL",
                                      .quantity = 5,
                                      .price = 100.0,
                                      .fees = 1.0});
    earlier->portfolio->apply_cash_adjustment(-100.0);
    // The sale and the cash adjustment count as one booking each. The engine is destroyed without
    // a save, which leaves the file behind the database.
    EXPECT_EQ(earlier->portfolio->unsaved_bookings(), 2);
  }
  CaptureConsole lines;
  auto engine = make(options());
  const std::string file = (dir.path() / "user_data/accounts/default-default.json").string();
  EXPECT_TRUE(lines.contains(" holds 2 booking(s) that the account file " + file +
                             " lacks; rewrote the account file from the database\n"))
      << lines.text();
  const auto summary = engine->portfolio->get_summary();
  // The file's 1,000,000 plus the sale of 5 x 100, less the fee of 1 and the adjustment of 100,
  // gives 1,000,399.
  EXPECT_NEAR(summary.cash, 1000000.0 + 500.0 - 1.0 - 100.0, 0.005);
  EXPECT_TRUE(summary.positions.empty());
  // Read back from disk, to show that the file itself was rewritten and not just the state in
  // memory.
  const auto saved = engine->account_manager->load_account();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->cash, summary.cash);
  EXPECT_TRUE(saved->positions.empty());
  EXPECT_EQ(saved->account_id, "acc-1") << "the rewrite keeps the file's own ids";
  EXPECT_EQ(engine->portfolio->unsaved_bookings(), 0);
}

TEST_F(AccountRestore, LedgerCashWithoutPositionsIsForcedOntoTheDatabase) {
  {
    // The save at the end of this block leaves no booking outstanding, so the file written next is
    // taken over and not overwritten from the database.
    auto earlier = make(options());
    earlier->portfolio->apply_cash_adjustment(-100000.0);  // database now at 900,000
    earlier->save_paper_account(earlier->portfolio->get_summary());
  }
  write_account(R"({"user_id": "default", "bot_id": "default", "cash": 1000000.0,
    "positions": {}, "equity": 1000000.0, "last_update": "2025-01-03T15:00:00+05:00",
    "account_id": null, "initial_capital": 0})");
  auto engine = make(options());
  // A file without positions still brings its cash: the 900,000 in the database gives way to the
  // file's 1,000,000.
  EXPECT_DOUBLE_EQ(engine->portfolio->get_summary().cash, 1000000.0);
  EXPECT_FALSE(engine->_initial_capital.has_value()) << "a saved initial capital of 0 is none";
}

TEST_F(AccountRestore, SavedZeroCashIsRestoredWhileZeroInitialCashMeansTheDefault) {
  // Only a missing saved cash falls back; an account that spent all its cash stays at 0.
  write_account(R"({"user_id": "default", "bot_id": "default", "cash": 0.0,
    "positions": {}, "equity": 0.0, "last_update": "2025-01-03T15:00:00+05:00",
    "account_id": null, "initial_capital": 500000.0})");
  auto config = config_in_temp();
  // A configured 0 stands for the default of 1,000,000, so a balance of 0 after start-up can only
  // have come from the file.
  config->initial_cash = 0.0;
  auto engine = make(options(config));
  EXPECT_TRUE(console.contains("\n   Cash: 0 | Positions: 0\n"));
  // The reset line belongs to a start without a usable account file and must not appear next to a
  // restore.
  EXPECT_FALSE(console.contains("Reset paper account"));
  EXPECT_EQ(engine->portfolio->get_summary().cash, 0.0);
  EXPECT_EQ(engine->_initial_equity, 0.0);
  EXPECT_EQ(engine->_initial_capital, 500000.0);
}

TEST_F(AccountRestore, AGivenPortfolioGetsTheSavedPositionsButNeverACashAdjustment) {
  struct Case {
    const char* name;
    const char* positions;
    // Quantity expected in the caller's portfolio once the engine is built.
    std::int64_t hbl_qty;  // 0: no position expected
  } cases[] = {
      {"ledger with positions", R"({"HBL": {"qty": 40, "avg_cost": 90.0}})", 40},
      {"ledger without positions", "{}", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bot = "given" + std::to_string(n++);
    write_file(dir.path() / ("user_data/accounts/default-" + bot + ".json"),
               std::string(R"({"user_id": "default", "bot_id": ")") + bot +
                   R"(", "cash": 1000000.0, "positions": )" + c.positions +
                   R"(, "equity": 1000000.0, "last_update": "2025-01-03T15:00:00+05:00",
                   "account_id": null, "initial_capital": null})");
    fs::create_directories(dir.path() / "own");
    // The caller's portfolio lives in its own database with 900,000 in cash, which differs from
    // the file's 1,000,000, so any adjustment towards the file would show.
    auto given = std::make_shared<platform::portfolio_service::PortfolioService>(
        platform::portfolio_service::PortfolioServiceOptions{
            .db_url = "sqlite:///" + (dir.path() / "own" / (bot + ".db")).string(),
            .initial_cash = 900000.0});
    auto opts = options();
    opts.bot_id = bot;
    opts.portfolio = given;
    auto engine = make(std::move(opts));
    EXPECT_EQ(engine->portfolio, given);
    const auto summary = given->get_summary();
    // Nor is the cash charged for the restored shares: 40 HBL at 90 enter the book, and the
    // balance stays at 900,000.
    EXPECT_EQ(summary.cash, 900000.0) << "the caller's service keeps its own cash";
    const auto hbl = given->get_position("HBL");
    EXPECT_EQ(hbl ? hbl->qty : 0, c.hbl_qty);
    // The engine's starting equity is taken after the restore, so it includes the positions added
    // from the file.
    EXPECT_EQ(engine->_initial_equity, summary.equity);
  }
}

// A saved position that does not read makes the file one that does not load: start-up goes
// on with the reset cash, nothing of the file is written into the book, and the file is
// left for the first save to set aside.
TEST_F(AccountRestore, BadSavedPositionMakesAFileThatDoesNotLoad) {
  // The HBL entry is valid and stands before the broken UBL one. A restore that wrote positions
  // while still reading would leave HBL in the book, and the check below would find it.
  const std::string text = R"({"user_id": "default", "bot_id": "default", "cash": 5000.0,
    "positions": {"HBL": {"qty": 10, "avg_cost": 1.0}, "UBL": {"qty": "ten", "avg_cost": 2.0}},
    "equity": 5000.0, "last_update": "2025-01-03T15:00:00+05:00", "account_id": null,
    "initial_capital": null})";
  write_account(text);
  auto engine = make(options());
  EXPECT_TRUE(console.contains("[WARN] Failed to load account state from "));
  EXPECT_TRUE(console.contains("the quantity of UBL must be a whole number"));
  EXPECT_TRUE(console.contains("[INFO] Reset paper account for default/default: cash=1,000,000\n"));
  EXPECT_FALSE(console.contains("Restored position"));
  EXPECT_EQ(engine->portfolio->get_summary().cash, 1'000'000.0);
  EXPECT_FALSE(engine->portfolio->get_position("HBL").has_value());
  // Start-up must leave the unreadable file exactly as it was, so that its contents are not lost.
  EXPECT_EQ(read_file(dir.path() / "user_data/accounts/default-default.json"), text);
}

// The two rows differ only in their scheme. Over https the portfolio receives a client and the bot
// id; over plain http it receives neither, a warning is printed, and the engine is still built.
TEST_F(Construction, WarmStartHandsTheBackendSessionToThePortfolioOnlyWhenItMaySendTheToken) {
  struct Case {
    const char* url;
    bool session;
  } cases[] = {{"https://backend.example.com", true}, {"http://backend.example.com", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CaptureConsole lines;
    auto config = config_in_temp();
    config->warm_start = true;
    config->api_token = "secret-token";
    config->backend_url = c.url;
    config->local_mode = true;  // no telemetry client: this is about the sync session
    auto opts = options(config);
    opts.bot_id = "warm" + std::to_string(n++);
    auto engine = make(std::move(opts));
    EXPECT_TRUE(lines.contains("Warm start enabled: Portfolio will be synced from backend "
                               "(user_id=default, bot_id=" +
                               engine->bot_id + ")."));
    EXPECT_EQ(engine->portfolio->api_client() != nullptr, c.session);
    // The bot id is handed over together with the client, so a portfolio without a session has no
    // bot id either.
    EXPECT_EQ(engine->portfolio->bot_id().has_value(), c.session);
    EXPECT_EQ(lines.contains("Warning: Could not create API client for portfolio sync: "),
              !c.session);
    // The token must not show up in the console, whether the client was created or refused.
    EXPECT_FALSE(lines.contains("secret-token"));
  }
}

TEST_F(Construction, GivenTelemetrySinkStillGetsALogFolderForTheCsvFiles) {
  auto config = config_in_temp();
  config->log_dir = dir.path() / "fresh/logs";
  auto opts = options(config);
  // With a sink supplied, the engine assembles nothing of its own: no session keeper, no backend
  // client and no log hook. The CSV writer still needs its folder, which therefore has to be made
  // separately.
  auto sink = std::make_shared<telemetry::NullTelemetry>();
  opts.telemetry = sink;
  auto engine = make(std::move(opts));
  EXPECT_EQ(engine->_telemetry, sink);
  EXPECT_EQ(engine->session_keeper, nullptr);
  EXPECT_EQ(engine->_backend_client, nullptr);
  EXPECT_FALSE(engine->_backend_log_hook);
  EXPECT_TRUE(fs::exists(dir.path() / "fresh/logs/default-default-trades.csv"));
  EXPECT_FALSE(fs::exists(dir.path() / "fresh/logs/default")) << "no session was opened";
}

// The rules are tried in order: an in-process push, then local mode, then a backend with both
// address and token, and otherwise a warning. The first row offers a usable backend as well, yet
// no client is made, and the third has address and token but stays local. The session and file
// sinks are present each time.
TEST_F(Construction, TelemetryAssemblyFollowsTheFirstRuleThatHolds) {
  struct Case {
    const char* name;
    bool push;
    std::optional<std::string> url;
    std::optional<std::string> token;
    bool local;
    std::vector<std::string> sinks;
    bool client;
    // Compared as a whole list, so an additional line with the bot's prefix fails the row just as
    // a missing one does.
    std::vector<std::string> lines;  // after the session line
  } cases[] = {
      {"push wins over backend", true, "https://api.example.com", "tok", false,
       {"SessionTelemetry", "FileTelemetry", "CallbackTelemetry"}, false,
       {"[b] Using CallbackTelemetry (dashboard mode)"}},
      {"backend relay", false, "https://api.example.com", "tok", false,
       {"SessionTelemetry", "FileTelemetry", "BackendRelayTelemetry"}, true,
       {"[b] ✓ Initializing BackendRelayTelemetry", "[b]   Backend URL: https://api.example.com",
        "[b]   Token: **********...",
        "[b] ✓ Backend telemetry ready - will push to https://api.example.com"}},
      {"local mode", false, "https://api.example.com", "tok", true,
       {"SessionTelemetry", "FileTelemetry"}, false,
       {"[b] 📁 Local mode: Using local files only (no backend)"}},
      {"url without token", false, "https://api.example.com", std::nullopt, false,
       {"SessionTelemetry", "FileTelemetry"}, false,
       {"[b] ⚠ WARNING: No backend telemetry (backend_url=https://api.example.com, token=False)"}},
      {"nothing", false, std::nullopt, std::nullopt, false, {"SessionTelemetry", "FileTelemetry"},
       false, {"[b] ⚠ WARNING: No backend telemetry (backend_url=None, token=False)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row uses the bot id "b", so a folder of its own is what keeps the sessions and
    // accounts apart.
    TempDir own;
    CaptureConsole lines;
    auto config = std::make_shared<ce::EngineConfig>();
    config->log_dir = own.path() / "logs";
    config->backend_url = c.url;
    config->api_token = c.token;
    config->local_mode = c.local;
    config->warm_start = true;
    auto opts = options(config);
    opts.user_data_dir = own.path() / "user_data";
    opts.bot_id = "b";
    if (c.push) opts.in_process_push = [](const Json&) {};
    auto engine = make(std::move(opts), {"HBL", "OGDC"});

    auto composite = std::dynamic_pointer_cast<telemetry::CompositeTelemetry>(engine->_telemetry);
    ASSERT_NE(composite, nullptr);
    std::vector<std::string> names;
    // The order of the sinks is checked too, not only which ones are there.
    for (const auto& s : composite->sinks()) names.emplace_back(s->name());
    EXPECT_EQ(names, c.sinks);
    EXPECT_EQ(engine->_backend_client != nullptr, c.client);
    // System lines are forwarded only where a backend client exists, so the hook and the client
    // come as a pair.
    EXPECT_EQ(static_cast<bool>(engine->_backend_log_hook), c.client);

    ASSERT_NE(engine->session_keeper, nullptr);
    const auto& session = engine->session_keeper->current_session();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->mode, "live-warm");
    EXPECT_EQ(session->initial_cash, 1000000.0);
    EXPECT_EQ(session->symbols, (std::vector<std::string>{"HBL", "OGDC"}));
    EXPECT_EQ(session->config.dump(),
              R"({"cycle_minutes":15,"position_notional":100000.0,"warm_start":true})");

    auto all = lines_of(lines.text());
    const std::string started = "[b] Started session: " + session->session_id;
    // The session id is known only after construction, so the expected line is built from it and
    // then looked up in the output.
    auto at = std::find(all.begin(), all.end(), started);
    ASSERT_NE(at, all.end());
    std::vector<std::string> after;
    // Takes the lines that directly follow the session line and stops at the first without the
    // "[b]" prefix, so later output does not enter the comparison.
    for (auto it = at + 1; it != all.end() && it->rfind("[b]", 0) == 0; ++it) after.push_back(*it);
    EXPECT_EQ(after, c.lines);
    // The newline is part of the search because the warning lines contain "token=False", in which
    // a bare "tok" would be found.
    EXPECT_FALSE(lines.contains("tok\n"));
  }
}

TEST_F(Construction, SessionOpensWithTheConfiguredCashAndMode) {
  struct Case {
    const char* name;
    // Both no value and 0 open the session with the default 1,000,000, while 250000.5 is passed on
    // with its fraction.
    std::optional<double> initial_cash;
    bool warm_start;
    double session_cash;
    const char* mode;
  } cases[] = {
      {"no cash, fresh start", std::nullopt, false, 1000000.0, "paper-live"},
      {"zero cash counts as none", 0.0, false, 1000000.0, "paper-live"},
      {"given cash, warm start", 250000.5, true, 250000.5, "live-warm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    auto config = std::make_shared<ce::EngineConfig>();
    config->log_dir = own.path() / "logs";
    config->initial_cash = c.initial_cash;
    config->warm_start = c.warm_start;
    auto opts = options(config);
    // Rows share the default bot id, so each needs its own user data folder; otherwise the first
    // row's account file or database could be picked up by the next.
    opts.user_data_dir = own.path() / "user_data";
    auto engine = make(std::move(opts));
    const auto& session = engine->session_keeper->current_session();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->initial_cash, c.session_cash);
    EXPECT_EQ(session->mode, c.mode);
    EXPECT_EQ(session->config["warm_start"], c.warm_start);
  }
}

// Waits until the jobs posted to `worker` so far have run.
void drain(boost::asio::thread_pool& worker) {
  // Posts a marker behind the queued jobs and waits for it. This needs a pool that runs its jobs
  // one at a time and in order; with more threads the marker could finish while an earlier job is
  // still running.
  std::promise<void> done;
  boost::asio::post(worker, [&done] { done.set_value(); });
  done.get_future().wait();
}

TEST_F(Construction, BackendLogPushesRunOffTheEventLoop) {
  // Optional, so that the test can shut the server down while the engine is still alive.
  std::optional<LoopbackHttpServer> backend;
  backend.emplace([](const HttpExchange&) { return HttpReply{.hang = true}; });
  auto config = config_in_temp();
  config->backend_url = backend->base_url();
  config->api_token = "tok";
  auto engine = make(options(config));
  const auto started = std::chrono::steady_clock::now();
  // With the hook in place this call writes the local log and only queues the push. The server
  // accepts the request and gives no answer, so a push made on this thread would hold the caller
  // up.
  engine->_log_system_event("bot_started", "Bot started", "info");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
      << "the caller does not wait for the backend";
  // Read before the server is closed, so the local record does not depend on how the push ends.
  EXPECT_NE(read_file(engine->_paper_logger->stream_path("system")).find("Bot started"),
            std::string::npos);
  backend.reset();  // closes the hanging connection: the push then fails at once
  // Has to follow the shutdown of the server: draining first would wait for a request that nobody
  // answers. It also makes sure the failure line is printed before the console is checked.
  drain(*engine->_blocking_worker);
  EXPECT_TRUE(console.contains("Failed to push system log: ")) << console.text();
}

TEST_F(Construction, BackendLogHookReportsAFailedPushAndCarriesOn) {
  // The server answers at once, but with an error status: a push the backend rejects, as opposed
  // to one that hangs.
  LoopbackHttpServer backend([](const HttpExchange&) {
    return HttpReply{.status = 500, .body = R"({"detail": "down"})"};
  });
  auto config = config_in_temp();
  config->backend_url = backend.base_url();
  config->api_token = "tok";
  auto opts = options(config);
  opts.bot_id = "b";
  auto engine = make(std::move(opts));
  ASSERT_TRUE(engine->_backend_log_hook);

  engine->_log_system_event("bot_started", "Bot started", "info");
  // A second event after the first failure shows that the hook is not switched off by an error.
  engine->_log_system_event("bot_started", "Bot started again", "info");
  drain(*engine->_blocking_worker);
  // At least two and not exactly two, so that a repeated request would not fail the test.
  EXPECT_GE(backend.request_count(), 2u) << "the next line is forwarded again";
  const auto all = lines_of(console.text());
  // One failure line for each event, no matter how many requests were made for it.
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& l) {
                            return l.rfind("[b] Failed to push system log: ", 0) == 0;
                          }),
            2);
  EXPECT_NE(read_file(engine->_paper_logger->stream_path("system")).find("Bot started again"),
            std::string::npos);
}

// The exit against a backend that accepts and never answers: the 20 log lines queued on the
// worker share one client time-out from the worker's release, so the teardown ends within
// that time and a second, not after one time-out per line; the lines still queued at the
// deadline are dropped with one counted line. An order hand-off queued behind them on the
// same worker is not dropped: it still reaches the backend.
TEST_F(Construction, ExitWaitsOneClientTimeOutForQueuedLogLines) {
  // Orders are answered at once and every other request hangs, so the log lines run into their
  // time-out while the order behind them can succeed.
  LoopbackHttpServer backend([](const HttpExchange& ex) {
    if (ex.path == "/orders") return HttpReply{.body = R"({"order_id": "o-1"})"};
    return HttpReply{.hang = true};
  });
  // Twenty lines at 400 ms each would hold the exit for 8 seconds; the limit checked below is 1.4
  // seconds, which tells the shared deadline from one for each line.
  constexpr auto kTimeout = std::chrono::milliseconds(400);
  auto config = config_in_temp();
  config->backend_url = backend.base_url();
  config->api_token = "tok";
  auto opts = options(config);
  opts.bot_id = "b";
  opts.backend_timeout = kTimeout;
  auto engine = make(std::move(opts));
  for (int i = 0; i < 20; ++i) {
    engine->_log_system_event("trade_executed", "trade " + std::to_string(i), "info");
  }
  // Declared outside the engine, so that the job can still deliver its result while the engine is
  // being torn down.
  std::promise<std::string> handed_off;
  // Queued after the log lines on the same worker, so it gets its turn only when they have been
  // tried or dropped.
  boost::asio::post(*engine->_blocking_worker, [&handed_off, url = backend.base_url()] {
    try {
      // The order uses its own client with a time-out of 5 seconds, so the short limit on the log
      // lines does not apply to it.
      const platform::backend_client::Korvane trading(
          {.bot_id = "b", .api_token = "tok", .backend_url = url, .timeout = 5.0});
      const Json answer =
          trading.create_order({.symbol = "HBL", .side = "BUY", .quantity = 1});
      handed_off.set_value(answer.dump());
    } catch (const std::exception& e) {
      // A failure becomes text, so the exception does not escape on the pool's thread, the promise
      // is still fulfilled, and the final check can show what went wrong.
      handed_off.set_value(std::string("failed: ") + e.what());
    }
  });

  const auto started = std::chrono::steady_clock::now();
  // Destroying the engine is the exit being measured; nothing else runs between the two time
  // readings.
  engine.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, kTimeout + std::chrono::seconds(1));

  auto outcome = handed_off.get_future();
  // Waiting for zero seconds only asks whether the result is there: the order must be finished by
  // the time the teardown returns, not some time after it.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THAT(outcome.get(), testing::HasSubstr("o-1"));

  // Every line either ran into the time-out (one failure line each) or was dropped.
  const auto all = lines_of(console.text());
  // Counts the pushes that were actually tried; the lines dropped at the deadline do not print
  // this message.
  const auto failed = std::count_if(all.begin(), all.end(), [](const std::string& l) {
    return l.rfind("[b] Failed to push system log: ", 0) == 0;
  });
  std::vector<std::string> drop_lines;
  for (const auto& l : all) {
    if (l.find("not sent to the backend") != std::string::npos) drop_lines.push_back(l);
  }
  // The dropped lines are reported together in a single message, not one message each.
  ASSERT_EQ(drop_lines.size(), 1u) << console.text();
  // Each of the twenty lines must be accounted for once: if one push ran into the time-out, the
  // message has to report 19.
  const auto dropped = 20 - failed;
  EXPECT_GE(dropped, 1);
  // The wording follows the number, so the singular form is expected when just one line was left.
  EXPECT_EQ(drop_lines[0], "[b] ⚠ " + std::to_string(dropped) +
                               (dropped == 1 ? " log line was" : " log lines were") +
                               " not sent to the backend");
}

}  // namespace
}  // namespace stelvo::test::engine
