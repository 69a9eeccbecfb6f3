// Start-up of the bot's book: a portfolio database that holds bookings is the book, whatever
// state the account file is in (unreadable, another bot's or user's, renamed, removed,
// behind, not writable), and the trade log is completed by identity, not by prefix.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "engine_fixture.hpp"
#include "stelvo/common/crash_points.hpp"
#include "stelvo/common/files.hpp"

namespace stelvo::test::engine {
namespace {

namespace fs = std::filesystem;
namespace ps = platform::portfolio_service;

constexpr double kCent = 0.005;
constexpr double kDefaultCash = 1'000'000.0;

class BookStartup : public EngineTest {
 protected:
  fs::path accounts() const { return dir.path() / "user_data/accounts"; }
  fs::path file_of(const std::string& user = "default") const {
    return accounts() / (user + "-default.json");
  }
  fs::path trade_log() const { return dir.path() / "logs/streams/default/trades.jsonl"; }

  std::unique_ptr<ce::TradingEngine> start(const std::string& user = "default") {
    auto config = config_in_temp();
    config->user_id = user;
    return make(options(config));
  }

  // A fill booked straight on the engine's portfolio, at minute `minute` of the morning.
  static void buy(ce::TradingEngine& e, std::int64_t qty, double price, int minute = 0) {
    e.portfolio->record_trade({.ts = DateTime::aware(Zone::utc(), 2025, 1, 3, 5, minute),
                               .symbol = "HBL",
                               .side = "BUY",
                               .quantity = qty,
                               .price = price,
                               .fees = 1.0});
  }

  // A run that buys 100 HBL at 100.0 and stops cleanly: the file holds the book.
  void earlier_run_with_a_buy(const std::string& user = "default") {
    auto e = start(user);
    buy(*e, 100, 100.0);
    ASSERT_TRUE(e->save_paper_account(e->portfolio->get_summary()));
  }

  static double cash_after_the_buy() { return kDefaultCash - 100 * 100.0 - 1.0; }

  static std::int64_t held(const ce::TradingEngine& e, const std::string& symbol) {
    const auto p = e.portfolio->get_position(symbol);
    return p ? p->qty : 0;
  }

  // The account file holds the database's book exactly.
  static void expect_file_is_book(const ce::TradingEngine& e) {
    const auto file = e.account_manager->load_account();
    ASSERT_TRUE(file.has_value());
    const auto book = e.portfolio->get_summary();
    EXPECT_EQ(file->cash, book.cash);
    EXPECT_EQ(file->positions.size(), book.positions.size());
    for (const auto& p : book.positions) {
      ASSERT_TRUE(file->positions.contains(p.symbol)) << p.symbol;
      EXPECT_EQ(file->positions[p.symbol]["qty"].get<std::int64_t>(), p.qty) << p.symbol;
    }
    EXPECT_EQ(e.portfolio->unsaved_bookings(), 0);
  }

  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(accounts())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".corrupt-") != std::string::npos ||
          name.find(".other-bot-") != std::string::npos) {
        out.push_back(entry.path());
      }
    }
    return out;
  }

  std::vector<Json> trade_lines() const {
    std::vector<Json> out;
    std::ifstream in(trade_log());
    std::string line;
    while (std::getline(in, line)) out.push_back(common::json::loads(line));
    return out;
  }
};

TEST_F(BookStartup, AFileThatDoesNotLoadIsSetAsideAndTheBookKeptWhenTheDatabaseHoldsBookings) {
  const std::string other_user = R"({"user_id": "someone", "bot_id": "default", "cash": 5.0,
    "positions": {}, "equity": 5.0, "last_update": "2025-01-03T15:00:00+05:00",
    "account_id": null, "initial_capital": null})";
  const std::string other_bot = R"({"user_id": "default", "bot_id": "other", "cash": 5.0,
    "positions": {}, "equity": 5.0, "last_update": "2025-01-03T15:00:00+05:00",
    "account_id": null, "initial_capital": null})";
  struct Case {
    const char* name;
    std::string content;
    const char* aside_kind;
  } cases[] = {
      {"unreadable", "{", ".corrupt-20250106T110000"},
      {"another bot's", other_bot, ".other-bot-20250106T110000"},
      {"another user's file of this bot", other_user, ".other-bot-20250106T110000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "user_data");
    fs::remove_all(dir.path() / "logs");
    earlier_run_with_a_buy();
    write_file(file_of(), c.content);
    CaptureConsole lines;
    auto e = start();
    EXPECT_EQ(held(*e, "HBL"), 100);
    EXPECT_NEAR(e->portfolio->get_summary().cash, cash_after_the_buy(), kCent);
    expect_file_is_book(*e);
    const fs::path aside = accounts() / ("default-default.json" + std::string(c.aside_kind));
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(read_file(aside), c.content) << "the bytes are kept";
    EXPECT_TRUE(lines.contains("📂 Account file " + file_of().string() + " does not load ("))
        << lines.text();
    EXPECT_TRUE(lines.contains("); moved it aside to " + aside.string() +
                               " and rewrote it from the portfolio database " +
                               (dir.path() / "user_data/portfolios/default.db").string() + "\n"));
    EXPECT_FALSE(lines.contains("Reset paper account"));
    EXPECT_FALSE(lines.contains("[WARN] Moved")) << "one line says it all";
  }
}

TEST_F(BookStartup, AFileThatDoesNotLoadResetsTheCashOnlyWhenTheDatabaseHoldsNoBookings) {
  struct Case {
    const char* name;
    std::string content;
    const char* warning;
  } cases[] = {
      {"unreadable", "{", "[WARN] Failed to load account state from "},
      {"another bot's",
       R"({"user_id": "default", "bot_id": "other", "cash": 5.0, "positions": {},
         "equity": 5.0, "last_update": "2025-01-03T15:00:00+05:00"})",
       "[WARN] Loaded account state has bot_id=other, expected default."},
      {"another user's file of this bot",
       R"({"user_id": "someone", "bot_id": "default", "cash": 5.0, "positions": {},
         "equity": 5.0, "last_update": "2025-01-03T15:00:00+05:00"})",
       "holds the account of user someone, expected default; not restored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "user_data");
    {
      // A database without bookings whose cash differs from the default.
      fs::create_directories(dir.path() / "user_data/portfolios");
      ps::PortfolioService db({.db_url = "sqlite:///" +
                                         (dir.path() / "user_data/portfolios/default.db").string(),
                               .initial_cash = 700'000.0});
    }
    write_file(file_of(), c.content);
    CaptureConsole lines;
    auto e = start();
    EXPECT_TRUE(lines.contains(c.warning)) << lines.text();
    EXPECT_TRUE(lines.contains("[INFO] Reset paper account for default/default: cash=1,000,000\n"));
    EXPECT_EQ(e->portfolio->get_summary().cash, kDefaultCash);
    EXPECT_TRUE(e->portfolio->get_summary().positions.empty());
    EXPECT_EQ(read_file(file_of()), c.content) << "left for the first save to move aside";
  }
}

TEST_F(BookStartup, ARenamedAccountFileIsWrittenFromTheDatabaseAndAStaleOneIsNotAdopted) {
  // Local runs saved "local-user-default.json"; a backend run's user id names another file.
  earlier_run_with_a_buy("local-user");
  {
    CaptureConsole lines;
    auto e = start("alice");
    EXPECT_EQ(held(*e, "HBL"), 100);
    EXPECT_NEAR(e->portfolio->get_summary().cash, cash_after_the_buy(), kCent);
    expect_file_is_book(*e);
    EXPECT_TRUE(lines.contains("📂 Account file " + file_of("alice").string() +
                               " is missing; wrote it from the portfolio database "))
        << lines.text();
    EXPECT_FALSE(lines.contains("Reset paper account"));
    // The run goes on under the new name.
    buy(*e, 20, 110.0, 1);
    ASSERT_TRUE(e->save_paper_account(e->portfolio->get_summary()));
  }
  // Back to the local user: its file is the one from before the backend run.
  CaptureConsole lines;
  auto e = start("local-user");
  EXPECT_EQ(held(*e, "HBL"), 120) << "the old file would have taken the second buy away";
  expect_file_is_book(*e);
  EXPECT_TRUE(lines.contains("last saved its book to the account file alice-default.json, not " +
                             file_of("local-user").string() +
                             "; rewrote the account file from the database\n"))
      << lines.text();
}

TEST_F(BookStartup, ARemovedAccountFileResetsTheWholeBook) {
  earlier_run_with_a_buy();
  fs::remove(file_of());
  {
    CaptureConsole lines;
    auto e = start();
    EXPECT_TRUE(lines.contains("[INFO] Reset paper account for default/default: cash=1,000,000\n"));
    EXPECT_EQ(e->portfolio->get_summary().cash, kDefaultCash);
    EXPECT_EQ(held(*e, "HBL"), 0) << "the positions go with the cash";
    expect_file_is_book(*e);
    EXPECT_EQ(e->portfolio->get_booked_trades().size(), 1u) << "the history stays";
  }
  CaptureConsole lines;
  auto e = start();
  EXPECT_FALSE(lines.contains("Reset paper account"));
  EXPECT_EQ(e->portfolio->get_summary().cash, kDefaultCash);
  expect_file_is_book(*e);
}

TEST_F(BookStartup, AFailedRewriteKeepsTheDatabaseBookAndNeverAdoptsTheStaleFile) {
  // The tests run as root, whom a read-only folder does not stop: the write is made to fail
  // at the account file's write point instead, as a full disk would fail it.
  struct FailAccountWrites {
    FailAccountWrites() {
      common::crash_points::hook.store([](std::string_view point) {
        if (point == "account file: before write") {
          throw std::runtime_error("No space left on device");
        }
      });
    }
    ~FailAccountWrites() { common::crash_points::hook.store(nullptr); }
  };
  {
    auto e = start();
    buy(*e, 100, 100.0);
    ASSERT_TRUE(e->save_paper_account(e->portfolio->get_summary()));
    buy(*e, 20, 110.0, 1);  // the process stops before this booking's save
  }
  const std::string stale = read_file(file_of());
  std::size_t trades = 0;
  {
    const FailAccountWrites full_disk;
    CaptureConsole lines;
    auto e = start();
    EXPECT_TRUE(lines.contains("[WARN] Failed to save account state to " + file_of().string() +
                               ": No space left on device\n"))
        << lines.text();
    EXPECT_TRUE(lines.contains("[WARN] The portfolio database " +
                               (dir.path() / "user_data/portfolios/default.db").string() +
                               " keeps the book; the account file " + file_of().string() +
                               " was not written"));
    EXPECT_FALSE(lines.contains("rewrote"));
    EXPECT_FALSE(lines.contains("Restored account state")) << "the stale file is not read";
    EXPECT_EQ(held(*e, "HBL"), 120);
    EXPECT_NEAR(e->portfolio->get_summary().cash, kDefaultCash - 10'000.0 - 2'200.0 - 2.0, kCent);
    EXPECT_EQ(e->portfolio->unsaved_bookings(), 1) << "the database is unchanged";
    trades = e->portfolio->get_booked_trades().size();
    EXPECT_EQ(read_file(file_of()), stale);
  }
  CaptureConsole lines;
  auto e = start();
  EXPECT_TRUE(lines.contains("holds 1 booking(s) that the account file")) << lines.text();
  EXPECT_EQ(held(*e, "HBL"), 120);
  EXPECT_EQ(e->portfolio->get_booked_trades().size(), trades);
  expect_file_is_book(*e);
}

TEST_F(BookStartup, AFileChangedOutsideIsTakenWholeInOneBooking) {
  earlier_run_with_a_buy();
  write_file(file_of(), R"({"user_id": "default", "bot_id": "default", "cash": 123456.0,
    "positions": {"HBL": {"qty": 50, "avg_cost": 99.0}}, "equity": 128406.0,
    "last_update": "2025-01-03T15:00:00+05:00", "account_id": null, "initial_capital": null})");
  auto e = start();
  EXPECT_EQ(e->portfolio->get_summary().cash, 123456.0);
  EXPECT_EQ(held(*e, "HBL"), 50);
  EXPECT_EQ(e->portfolio->get_position("HBL")->avg_cost, 99.0);
  expect_file_is_book(*e);
}

TEST_F(BookStartup, ATradeLineMissingInTheMiddleIsAppendedOnceAcrossRestarts) {
  {
    auto e = start();
    buy(*e, 100, 100.0, 0);
    buy(*e, 20, 101.0, 1);
    buy(*e, 10, 102.0, 2);
    ASSERT_TRUE(e->save_paper_account(e->portfolio->get_summary()));
  }
  start();  // writes the three lines the log lacked
  auto lines = trade_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The second line's write failed: the log reads 100, 10.
  std::string kept;
  for (std::size_t i : {0u, 2u}) kept += common::json::dumps(lines[i]) + "\n";
  write_file(trade_log(), kept);

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(testing::Message() << "restart " << restart);
    CaptureConsole console_lines;
    start();
    lines = trade_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(console_lines.contains("📝 Appended 1 booked trade(s) missing from"), restart == 1);
  }
  std::vector<std::int64_t> quantities;
  for (const auto& l : lines) quantities.push_back(l["quantity"].get<std::int64_t>());
  EXPECT_EQ(quantities, (std::vector<std::int64_t>{100, 10, 20}));
  // The appended line carries the database's figures for its place in booking order.
  const Json& appended = lines[2];
  EXPECT_EQ(appended["price"].get<double>(), 101.0);
  EXPECT_EQ(appended["position_before"].get<std::int64_t>(), 100);
  EXPECT_EQ(appended["position_after"].get<std::int64_t>(), 120);
  EXPECT_EQ(appended["commission"].get<double>(), 1.0);
  EXPECT_TRUE(appended["cash_before"].is_null());
  EXPECT_TRUE(appended["slippage_value"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, value] : appended.items()) keys.push_back(key);
  std::vector<std::string> logged_keys;
  for (const auto& [key, value] : lines[0].items()) logged_keys.push_back(key);
  EXPECT_EQ(keys, logged_keys) << "the line's keys are the logger's";
}

TEST_F(BookStartup, ADatabaseFromBeforeTheCountersHoldsItsBookThroughItsTrades) {
  earlier_run_with_a_buy();
  {
    // What a database of that time looked like: trades and positions, counters at 0.
    SQLite::Database db((dir.path() / "user_data/portfolios/default.db").string(),
                        SQLite::OPEN_READWRITE);
    db.exec("UPDATE account SET bookings = 0, saved_bookings = 0, account_file = NULL");
  }
  write_file(file_of(), "{");
  auto e = start();
  EXPECT_EQ(held(*e, "HBL"), 100);
  EXPECT_NEAR(e->portfolio->get_summary().cash, cash_after_the_buy(), kCent);
  expect_file_is_book(*e);
}

}  // namespace
}  // namespace stelvo::test::engine
