// Start-up of the bot's book: a portfolio database that holds bookings is the book, whatever
// state the account file is in (unreadable, another bot's or user's, renamed, removed,
// behind, not writable, no file at all), only a removed file the engine wrote last resets
// it, and the trade log is completed by identity, not by prefix, within the current book.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "engine_fixture.hpp"
#include "stelvo/common/crash_points.hpp"
#include "stelvo/common/files.hpp"
#include "support/folder_birth.hpp"
#include "support/no_wait.hpp"
#include "support/odd_entries.hpp"

namespace stelvo::test::engine {
namespace {

namespace fs = std::filesystem;
namespace ps = platform::portfolio_service;

// Half a cent: cash sums are compared to the cent, leaving room for rounding in floating point.
constexpr double kCent = 0.005;
// The cash a reset book starts with, as the "cash=1,000,000" lines show. Tests use other amounts,
// such as 700,000, where a reset must be told apart from a kept book.
constexpr double kDefaultCash = 1'000'000.0;

// While it lives, every write of the account file fails as on a full disk (the tests run as
// root, whom a read-only folder does not stop).
struct FailAccountWrites {
  FailAccountWrites() {
    // The hook sees every crash point, so it must throw at this one alone and let the others pass.
    // What it throws takes the place of the system's error text, which the engine prints in its
    // warning.
    common::crash_points::hook.store([](std::string_view point) {
      if (point == "account file: before write") {
        throw std::runtime_error("No space left on device");
      }
    });
  }
  // Clears the hook and does not put an earlier one back, so the lifetime of this object must not
  // overlap with another user of the hook.
  ~FailAccountWrites() { common::crash_points::hook.store(nullptr); }
};

// Each test plays several runs of the bot on one temporary folder. A start finds three things
// there: the portfolio database, the account file and the trade log. The tests change one of them
// between two starts and check which book comes out and what is printed about it.
class BookStartup : public EngineTest {
 protected:
  fs::path accounts() const { return dir.path() / "user_data/accounts"; }
  // The user id is part of the account file's name, while the database stays default.db. A change
  // of user therefore looks for another file beside the same database.
  fs::path file_of(const std::string& user = "default") const {
    return accounts() / (user + "-default.json");
  }
  fs::path trade_log() const { return dir.path() / "logs/streams/default/trades.jsonl"; }

  // Stands for one start of the process: the ledger settles the book while the engine is being
  // made, so its console lines have to be captured before this call.
  std::unique_ptr<ce::TradingEngine> start(const std::string& user = "default") {
    auto config = config_in_temp();
    config->user_id = user;
    auto opts = options(config);
    // The looks have to be handed over with the options, since the ledger uses them during
    // construction.
    opts.ledger_probes = probes;
    return make(std::move(opts));
  }

  // The ledger's looks at the accounts folder in the engines started next.
  trader_core::execution::paper_ledger::LedgerProbes probes;

  // A fill booked straight on the engine's portfolio, at minute `minute` of the morning.
  static void buy(ce::TradingEngine& e, std::int64_t qty, double price, int minute = 0) {
    // Goes past the engine's own fill path, so neither the account file nor the trade log hears of
    // the trade. That gap is what the tests of unsaved bookings and of missing log lines build on.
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
    // After this save the database also knows which file holds its book, and counts no unsaved
    // bookings.
    ASSERT_TRUE(e->save_paper_account(e->portfolio->get_summary()));
  }

  // 1,000,000 - 10,000 - 1 of fees = 989,999.
  static double cash_after_the_buy() { return kDefaultCash - 100 * 100.0 - 1.0; }

  // A symbol without a position counts as zero shares, so a reset book can be checked in the same
  // way as a kept one.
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
    // Equal sizes together with the lookup of every booked symbol mean that the file has no
    // position the book lacks.
    EXPECT_EQ(file->positions.size(), book.positions.size());
    for (const auto& p : book.positions) {
      ASSERT_TRUE(file->positions.contains(p.symbol)) << p.symbol;
      EXPECT_EQ(file->positions[p.symbol]["qty"].get<std::int64_t>(), p.qty) << p.symbol;
    }
    // The contents alone are not enough: the database must also have noted the save, or the next
    // start would treat the file as behind.
    EXPECT_EQ(e.portfolio->unsaved_bookings(), 0);
  }

  // Finds whatever was moved out of the way, under either name. The accounts folder has to exist,
  // as directory_iterator throws without it.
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
    // A log that does not exist gives no lines: the stream fails to open and the loop ends at
    // once.
    std::ifstream in(trade_log());
    std::string line;
    while (std::getline(in, line)) out.push_back(common::json::loads(line));
    return out;
  }
};

TEST_F(BookStartup, AFileThatDoesNotLoadIsSetAsideAndTheBookKeptWhenTheDatabaseHoldsBookings) {
  // Sound JSON of the right shape whose user id is not the engine's. Its cash of 5.0 would show at
  // once if the file were taken.
  const std::string other_user = R"({"user_id": "someone", "bot_id": "default", "cash": 5.0,
    "positions": {}, "equity": 5.0, "last_update": "2025-01-03T15:00:00+05:00",
    "account_id": null, "initial_capital": null})";
  const std::string other_bot = R"({"user_id": "default", "bot_id": "other", "cash": 5.0,
    "positions": {}, "equity": 5.0, "last_update": "2025-01-03T15:00:00+05:00",
    "account_id": null, "initial_capital": null})";
  struct Case {
    const char* name;
    std::string content;
    // The suffix carries the time of the move, which is the fixture's clock: 6 January 2025,
    // 11:00.
    const char* aside_kind;
  } cases[] = {
      {"unreadable", "{", ".corrupt-20250106T110000"},
      {"another bot's", other_bot, ".other-bot-20250106T110000"},
      {"another user's file of this bot", other_user, ".other-bot-20250106T110000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Database, account file and log all go, so each case has a book of its own and the file set
    // aside in the case before is not found again.
    fs::remove_all(dir.path() / "user_data");
    fs::remove_all(dir.path() / "logs");
    earlier_run_with_a_buy();
    // Replaces the file after a clean stop, so the database is the only place left that holds the
    // 100 shares.
    write_file(file_of(), c.content);
    CaptureConsole lines;
    auto e = start();
    EXPECT_EQ(held(*e, "HBL"), 100);
    EXPECT_NEAR(e->portfolio->get_summary().cash, cash_after_the_buy(), kCent);
    // Moving the file aside is half the work; the name must also hold the database's book again,
    // or the next start would find it missing.
    expect_file_is_book(*e);
    const fs::path aside = accounts() / ("default-default.json" + std::string(c.aside_kind));
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(read_file(aside), c.content) << "the bytes are kept";
    EXPECT_TRUE(lines.contains("📂 Account file " + file_of().string() + " does not load ("))
        << lines.text();
    EXPECT_TRUE(lines.contains("); moved it aside to " + aside.string() +
                               " and rewrote it from the portfolio database " +
                               (dir.path() / "user_data/portfolios/default.db").string() + "\n"));
    // A reset here would throw away bookings because of a file that is merely unreadable.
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
      // Opening the service is enough to create the database with its cash. It closes with the
      // block, before the engine opens the same file.
      ps::PortfolioService db({.db_url = "sqlite:///" +
                                         (dir.path() / "user_data/portfolios/default.db").string(),
                               .initial_cash = 700'000.0});
    }
    write_file(file_of(), c.content);
    CaptureConsole lines;
    auto e = start();
    EXPECT_TRUE(lines.contains(c.warning)) << lines.text();
    EXPECT_TRUE(lines.contains("[INFO] Reset paper account for default/default: cash=1,000,000\n"));
    // The default cash, neither the 700,000 of the database nor the 5.0 of the file: without
    // bookings the database has no book to defend.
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
    // The database remembers that its last save went to local-user's file. A missing
    // alice-default.json is therefore a new name and not a removed file, and the book stays.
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
    // This save makes alice's file the recorded one. The local user's file still holds 100 shares,
    // while the book has 120.
    ASSERT_TRUE(e->save_paper_account(e->portfolio->get_summary()));
  }
  // Back to the local user: its file is the one from before the backend run.
  CaptureConsole lines;
  // The file found now loads without error and once belonged to this database. Only the recorded
  // name tells that it is no longer the latest save.
  auto e = start("local-user");
  EXPECT_EQ(held(*e, "HBL"), 120) << "the old file would have taken the second buy away";
  expect_file_is_book(*e);
  EXPECT_TRUE(lines.contains("last saved its book to the account file alice-default.json, not " +
                             file_of("local-user").string() +
                             "; rewrote the account file from the database\n"))
      << lines.text();
}

TEST_F(BookStartup, ARemovedAccountFileResetsTheWholeBook) {
  // A reset needs proof that the folder is the one last saved in. Where the file system gives no
  // birth time for folders, a removed file is written again and not taken as a wish to start over,
  // so this test cannot run there.
  STELVO_SKIP_WITHOUT_FOLDER_BIRTH_TIMES(dir.path());
  earlier_run_with_a_buy();
  // The last save was noted for this very file and nothing was booked since, so its absence can
  // only mean that it was taken away.
  fs::remove(file_of());
  {
    CaptureConsole lines;
    auto e = start();
    EXPECT_TRUE(lines.contains("[INFO] Reset paper account for default/default: cash=1,000,000\n"));
    EXPECT_EQ(e->portfolio->get_summary().cash, kDefaultCash);
    EXPECT_EQ(held(*e, "HBL"), 0) << "the positions go with the cash";
    // The reset writes a new account file at once. Without it the start below would find the name
    // missing and reset again.
    expect_file_is_book(*e);
    // Only cash and positions start over; the booked trade remains in the database.
    EXPECT_EQ(e->portfolio->get_booked_trades().size(), 1u) << "the history stays";
  }
  CaptureConsole lines;
  // A second start must find the reset book as an ordinary one and leave it alone.
  auto e = start();
  EXPECT_FALSE(lines.contains("Reset paper account"));
  EXPECT_EQ(e->portfolio->get_summary().cash, kDefaultCash);
  expect_file_is_book(*e);
}

TEST_F(BookStartup, AFailedRewriteKeepsTheDatabaseBookAndNeverAdoptsTheStaleFile) {
  // The tests run as root, whom a read-only folder does not stop: the write is made to fail
  // at the account file's write point instead, as a full disk would fail it.
  {
    auto e = start();
    buy(*e, 100, 100.0);
    ASSERT_TRUE(e->save_paper_account(e->portfolio->get_summary()));
    buy(*e, 20, 110.0, 1);  // the process stops before this booking's save
  }
  // The 100 shares of the first save; the book in the database already has 120.
  const std::string stale = read_file(file_of());
  std::size_t trades = 0;
  {
    // Declared before the engine so that it is destroyed after it: writes fail for the whole life
    // of that engine, including its end.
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
    // 1,000,000 - 10,000 - 2,200 - 2 of fees = 987,798: both buys, although the file knows only
    // the first.
    EXPECT_NEAR(e->portfolio->get_summary().cash, kDefaultCash - 10'000.0 - 2'200.0 - 2.0, kCent);
    EXPECT_EQ(e->portfolio->unsaved_bookings(), 1) << "the database is unchanged";
    // Kept for the next start, which must repair the file without booking anything more.
    trades = e->portfolio->get_booked_trades().size();
    // A failed write leaves the old bytes in place, neither emptied nor cut short.
    EXPECT_EQ(read_file(file_of()), stale);
  }
  CaptureConsole lines;
  // Writes work again here. The one unsaved booking is still counted, which is how this start
  // knows that the file is behind and not edited.
  auto e = start();
  EXPECT_TRUE(lines.contains("holds 1 booking(s) that the account file")) << lines.text();
  EXPECT_EQ(held(*e, "HBL"), 120);
  EXPECT_EQ(e->portfolio->get_booked_trades().size(), trades);
  expect_file_is_book(*e);
}

TEST_F(BookStartup, AFileChangedOutsideIsTakenWholeInOneBooking) {
  earlier_run_with_a_buy();
  // An edit by the user after a clean stop. The name, the ids and the types are right and only the
  // figures differ from the last save; 123,456 + 50 * 99 = 128,406 is the equity to match.
  write_file(file_of(), R"({"user_id": "default", "bot_id": "default", "cash": 123456.0,
    "positions": {"HBL": {"qty": 50, "avg_cost": 99.0}}, "equity": 128406.0,
    "last_update": "2025-01-03T15:00:00+05:00", "account_id": null, "initial_capital": null})");
  auto e = start();
  EXPECT_EQ(e->portfolio->get_summary().cash, 123456.0);
  EXPECT_EQ(held(*e, "HBL"), 50);
  // The average cost comes from the file too, and not the one worked out from the buy in the
  // database.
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
  // The trade of 20 shares is left out. Comparing by count would find two lines for three trades
  // and append the third again, giving 10 twice and 20 never.
  for (std::size_t i : {0u, 2u}) kept += common::json::dumps(lines[i]) + "\n";
  write_file(trade_log(), kept);

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(testing::Message() << "restart " << restart);
    CaptureConsole console_lines;
    start();
    lines = trade_lines();
    ASSERT_EQ(lines.size(), 3u);
    // The first restart appends the line and the second must recognise it, although it now stands
    // in another place than in the database.
    EXPECT_EQ(console_lines.contains("📝 Appended 1 booked trade(s) missing from"), restart == 1);
  }
  std::vector<std::int64_t> quantities;
  for (const auto& l : lines) quantities.push_back(l["quantity"].get<std::int64_t>());
  // The missing line goes to the end of the log; existing lines are not moved to restore the
  // booking order.
  EXPECT_EQ(quantities, (std::vector<std::int64_t>{100, 10, 20}));
  // The appended line carries the database's figures for its place in booking order.
  const Json& appended = lines[2];
  EXPECT_EQ(appended["price"].get<double>(), 101.0);
  // The database keeps no positions with a trade: they are not worked back (adoptions and
  // resets move them too).
  EXPECT_TRUE(appended["position_before"].is_null());
  EXPECT_TRUE(appended["position_after"].is_null());
  // The fees of the booking appear as the line's commission. Figures the database does not have,
  // such as the cash before the trade, are written as null and not estimated.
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
    // With every counter at zero the database looks as if nothing had ever been booked. Its trades
    // have to count as a sign of a book, or the broken file written next would lead to a reset.
    db.exec("UPDATE account SET bookings = 0, saved_bookings = 0, account_file = NULL");
  }
  write_file(file_of(), "{");
  auto e = start();
  EXPECT_EQ(held(*e, "HBL"), 100);
  EXPECT_NEAR(e->portfolio->get_summary().cash, cash_after_the_buy(), kCent);
  expect_file_is_book(*e);
}

// ---- One table of start-up cases: what the database holds × what is at the account path ----

// What the earlier run left in the database.
enum class Db {
  book,     // a buy and a sell, saved, a clean stop: HBL 70, realised profit booked
  unsaved,  // a buy saved, then a second buy and the process stopped before its save
  unnoted,  // both buys saved, the process stopped before the second save was noted
  fresh,    // a database without bookings, of other cash than the default
  legacy,   // the book of a database made before the account file records
  unplaced,  // the book, its last save recorded before the folder of the file was kept
};

// Something at the account path, done after the earlier run.
using FileState = std::function<void(const fs::path& file)>;

// Cash and positions are given as JSON text and not as numbers, so that a case can write values no
// account would save, such as NaN, 1.7e308 or a quantity in words. The equity of 1.0 fits none of
// them and does not keep an edit from being adopted.
std::string account_text(const std::string& cash, const std::string& positions) {
  return R"({"user_id": "default", "bot_id": "default", "cash": )" + cash +
         R"(, "positions": )" + positions +
         R"(, "equity": 1.0, "last_update": "2025-01-06T10:00:00+05:00", "account_id": null,
         "initial_capital": null})";
}
// Captures by value: the returned function is kept in the table and runs long after the arguments
// are gone.
FileState text_of(const std::string& cash, const std::string& positions) {
  return [=](const fs::path& file) { write_file(file, account_text(cash, positions)); };
}
const FileState kAsLeft = [](const fs::path&) {};
const FileState kRemoved = [](const fs::path& file) { fs::remove(file); };
// Differs from every book the earlier runs leave, in cash, quantity and cost, so adopting it
// cannot be confused with keeping the database's book.
const FileState kEdited = text_of("123456.0", R"({"HBL": {"qty": 50, "avg_cost": 99.0}})");

using Book = std::pair<double, std::map<std::string, std::int64_t>>;

// Adds two things to the fixture: earlier_run, which puts the folder into one of the Db states,
// and cash_of with book_of, which say by plain arithmetic what that state must hold.
class StartUpTable : public BookStartup {
 protected:
  static double cash_of(Db db) {
    switch (db) {
      case Db::book:
      case Db::legacy:
      case Db::unplaced:
        // 100 bought at 100 with 1.0 of fees cost 10,001, and 30 sold at 110 bring 3,300 less 1.0:
        // 1,000,000 - 10,001 + 3,299 = 993,298.
        return kDefaultCash - 10'001.0 + 3'300.0 - 1.0;
      case Db::unsaved:
      case Db::unnoted:
        // The two buys cost 10,001 and 20 * 110 + 1 = 2,201, which leaves 987,798.
        return kDefaultCash - 10'001.0 - 2'201.0;
      case Db::fresh:
        return 700'000.0;
    }
    return 0.0;
  }
  // The shares that go with cash_of: 100 - 30 = 70 after the sell, 100 + 20 = 120 after the second
  // buy.
  static Book book_of(Db db) {
    switch (db) {
      case Db::book:
      case Db::legacy:
      case Db::unplaced:
        return {cash_of(db), {{"HBL", 70}}};
      case Db::unsaved:
      case Db::unnoted:
        return {cash_of(db), {{"HBL", 120}}};
      case Db::fresh:
        return {cash_of(db), {}};
    }
    return {};
  }

  fs::path db_file() const { return dir.path() / "user_data/portfolios/default.db"; }

  // Begins with an empty folder each time, so a case never depends on the one before. It uses the
  // probes set at that moment, which decide what the database can record about the folder.
  void earlier_run(Db db) {
    fs::remove_all(dir.path() / "user_data");
    fs::remove_all(dir.path() / "logs");
    if (db == Db::fresh) {
      fs::create_directories(db_file().parent_path());
      // Only the database is made. There is no account file and no accounts folder yet, so a case
      // that puts something odd there has to create the folder first.
      ps::PortfolioService fresh({.db_url = "sqlite:///" + db_file().string(),
                                  .initial_cash = 700'000.0});
      return;
    }
    auto e = start();
    buy(*e, 100, 100.0);
    if (db == Db::book || db == Db::legacy || db == Db::unplaced) {
      // The buy's fee is part of the cost, so the average is 10,001 / 100 = 100.01. The sell then
      // realises 30 * (110 - 100.01) - 1 = 298.70, the figure the reset line has to name.
      e->portfolio->record_trade({.ts = DateTime::aware(Zone::utc(), 2025, 1, 3, 5, 1),
                                  .symbol = "HBL",
                                  .side = "SELL",
                                  .quantity = 30,
                                  .price = 110.0,
                                  .fees = 1.0});
    }
    ASSERT_TRUE(e->save_paper_account(e->portfolio->get_summary()));
    // Booked after the save, so the file is behind by exactly this buy.
    if (db == Db::unsaved || db == Db::unnoted) buy(*e, 20, 110.0, 2);
    if (db == Db::unnoted) {
      // The text is written, then the process stops before the write is noted as finished.
      common::crash_points::hook.store([](std::string_view point) {
        if (point == "account file: after write") throw std::runtime_error("killed");
      });
      e->save_paper_account(e->portfolio->get_summary());
      // Cleared before the engine is closed and the next one starts, which would otherwise be
      // stopped at the same point.
      common::crash_points::hook.store(nullptr);
    }
    // The engine lets go of the database before it is opened directly below.
    e.reset();
    if (db == Db::legacy) {
      SQLite::Database sql(db_file().string(), SQLite::OPEN_READWRITE);
      // Takes away what the database knew of its last write, so such a file can be recognised only
      // by its contents.
      sql.exec("UPDATE account SET account_digest = NULL, write_file = NULL, write_digest = NULL, "
               "write_bookings = NULL");
    }
    if (db == Db::legacy || db == Db::unplaced) {
      SQLite::Database sql(db_file().string(), SQLite::OPEN_READWRITE);
      // Without these columns the database cannot tell whether the accounts folder is still the
      // same one. The legacy state lacks them as well, hence the condition for both.
      sql.exec("UPDATE account SET account_folder_device = NULL, account_folder_inode = NULL, "
               "account_folder_birth = NULL");
    }
  }


  // Cash and quantities only; average costs are checked through the printed lines.
  static Book book_in(const ce::TradingEngine& e) {
    Book b{e.portfolio->get_summary().cash, {}};
    for (const auto& p : e.portfolio->get_summary().positions) b.second[p.symbol] = p.qty;
    return b;
  }
};

// Each case prepares a database, changes one entry on disk and starts the engine twice. The first
// start must choose the right book and say why; the second must keep that book. In short, a book
// in the database is given up only for a readable edit with plausible figures or for a file that
// was provably removed.
TEST_F(StartUpTable, EachDatabaseAndFileStateStartsTheBookItShouldAndNeverStopsOrHangs) {
  STELVO_SKIP_WITHOUT_FOLDER_BIRTH_TIMES(dir.path());
  // Another folder at the same path says nothing about what the user did with the file, so its
  // absence there is no reason to reset.
  const std::string kOtherFolder =
      "is missing, and the folder " + accounts().string() +
      " is not the one it was last saved in (made anew, or another folder linked in its "
      "place); wrote it from the portfolio database ";
  // The advice holds because this start writes the file and records its folder: removing the file
  // after that does reset the book.
  const std::string kFolderUnknown =
      "is missing, and the portfolio database does not know the folder it was last saved in; "
      "wrote it from the portfolio database " + db_file().string() +
      ", which holds the bot's book. To start the book over, remove the account file\n";
  // Where removing the file cannot reset the book, the line names a way that can.
  const std::string kRemoveTheDatabase =
      "wrote it from the portfolio database " + db_file().string() +
      ", which holds the bot's book. To start the book over, while the bot is stopped, remove "
      "the account file and the portfolio database " + db_file().string() +
      " with its -wal and -shm\n";
  // Removing the file would be answered in the same way at the next start too, so this text ends
  // with the longer advice, which includes the database.
  const std::string kNoBirthTime = "is missing, and whether the folder " + accounts().string() +
                                   " is the one it was last saved in cannot be told (its file "
                                   "system gives no birth time); " + kRemoveTheDatabase;
  // Looks at the folder as a file system without birth times (NFS, ext4 with 128-byte
  // inodes) gives them, and as one without statx (ENOSYS, or EPERM under a seccomp profile).
  const auto without_birth_times = [](const fs::path& folder) {
    // Device and inode are left as they are, so the folder seems the same but cannot be proved to
    // be.
    auto id = common::files::folder_identity(folder);
    if (id) id->birth_ns.reset();
    return id;
  };
  const auto statx_fails = [](const fs::path& folder) -> std::optional<common::files::FolderIdentity> {
    throw std::runtime_error("Could not examine the folder '" + folder.string() +
                             "': Function not implemented");
  };
  const Book edited{123'456.0, {{"HBL", 50}}};
  const Book reset{kDefaultCash, {}};
  const std::string file = "user_data/accounts/default-default.json";
  const std::string trade_log = "logs/streams/default/trades.jsonl";
  // 120,000 positions of about 39 bytes each make some 4.7 million bytes, past the limit of
  // 4,194,304. Every entry is valid, so the size alone is the reason for the refusal.
  const std::string big_positions = [] {
    std::string p = "{";
    for (int i = 0; i < 120'000; ++i) {
      p += (i ? ", " : "") + fmt::format(R"("S{}": {{"qty": 1, "avg_cost": 1.0}})", i);
    }
    return p + "}";
  }();
  struct Case {
    const char* name;
    Db db;
    FileState state;
    std::optional<Book> want;  // none: the database's book as the earlier run left it
    // Pieces of text the first start must print; the rest of its output is free.
    std::vector<std::string> says{};
    // Pieces of text the first start must not print, such as a reset where the book is kept, or
    // raw control characters.
    std::vector<std::string> never{};
    bool aside = false;       // what was at the path is kept aside
    bool file_is_book = true;  // the account file holds the book after the start
    std::string at{};          // the entry `state` changes, when not the account file
    // The ledger's looks in every start of the case, or from its first start on (not in the
    // earlier run) with `from_start`.
    trader_core::execution::paper_ledger::LedgerProbes probes{};
    bool from_start = false;
  } cases[] = {
      {"the engine's own file", Db::book, kAsLeft, {}, {"📂 Restored account state"},
       {"rewrote", "Adopted", "Reset"}},
      {"removed after a clean stop: the whole book is reset, and the line names what went",
       Db::book, kRemoved, reset,
       {"[INFO] Reset paper account for default/default: cash=1,000,000\n"
        "[INFO] The reset dropped the book of the portfolio database ",
        ": cash 993,298.00 (now 1,000,000.00), realised profit 298.70, positions: HBL 70 @ "
        "100.01\n"}},
      {"removed after a booking the file lacks: written from the database", Db::unsaved,
       kRemoved, {}, {"is missing; wrote it from the portfolio database"}, {"Reset"}},
      {"the engine's own stale file: rewritten, the bookings it lacks counted", Db::unsaved,
       kAsLeft, {}, {"holds 1 booking(s) that the account file"}, {"Adopted"}},
      {"the engine's own file, its save not noted: no false message", Db::unnoted, kAsLeft, {},
       {"📂 Restored account state"}, {"lacks", "rewrote", "Adopted"}},
      {"edited after a save not noted: adopted", Db::unnoted, kEdited, edited,
       {"📂 Adopted the account file "}, {"lacks"}},
      {"edited after a booking not saved: adopted, the booking named", Db::unsaved, kEdited,
       edited,
       {"cash 987,798.00 -> 123,456.00; changed HBL 120 @ 101.68 -> 50 @ 99.00; it replaces 1 "
        "booking(s) made since the file's last save\n"}},
      {"edited after a clean stop: adopted, the change named", Db::book, kEdited, edited,
       {"cash 993,298.00 -> 123,456.00; changed HBL 70 @ 100.01 -> 50 @ 99.00\n"}},
      {"edited with new and dropped symbols", Db::book,
       text_of("5000.0", R"({"LUCK": {"qty": 3, "avg_cost": 10.0}})"),
       Book{5'000.0, {{"LUCK", 3}}},
       {"; added LUCK 3 @ 10.00; removed HBL 70 @ 100.01\n"}},
      {"edited with a symbol that does not print: shown escaped", Db::book,
       text_of("5000.0", R"({"HBL\u001b]0;pwned\u0007\u202e": {"qty": 5, "avg_cost": 9.0}})"),
       Book{5'000.0, {{"HBL\x1b]0;pwned\x07\u202e", 5}}},
       {"Restored position: HBL\\x1b]0;pwned\\x07\\u202e x 5 @ 9.00\n"}, {"\x1b", "\u202e"}},
      {"edited to negative cash: refused while the database holds a book", Db::book,
       text_of("-5.0", "{}"), {}, {"it holds negative cash -5.00, and it was changed outside"},
       {"Adopted"}, true},
      {"edited to a short position with shorting off: refused", Db::book,
       text_of("5.0", R"({"HBL": {"qty": -10, "avg_cost": 9.0}})"), {},
       {"it holds a short position of -10 HBL while shorting is off"}, {"Adopted"}, true},
      {"negative cash in a database without bookings: taken with a warning", Db::fresh,
       text_of("-5.0", "{}"), Book{-5.0, {}},
       {"is taken as it is, although it holds negative cash -5.00\n"}},
      {"a short position in a database without bookings: taken with a warning", Db::fresh,
       text_of("5.0", R"({"HBL": {"qty": -10, "avg_cost": 9.0}})"), Book{5.0, {{"HBL", -10}}},
       {"although it holds a short position of -10 HBL while shorting is off\n"}},
      {"broken JSON", Db::book, [](const fs::path& f) { write_file(f, "{"); }, {},
       {"does not load ("}, {}, true},
      {"a quantity in words", Db::book, text_of("5.0", R"({"HBL": {"qty": "ten"}})"), {},
       {"the quantity of HBL must be a whole number"}, {}, true},
      {"a quantity of 1e30", Db::book, text_of("5.0", R"({"HBL": {"qty": 1e30}})"), {},
       {"the quantity of HBL"}, {}, true},
      {"a fractional quantity", Db::book, text_of("5.0", R"({"HBL": {"qty": 1.5}})"), {},
       {"the quantity of HBL"}, {}, true},
      {"a quantity of 2^63-1", Db::book,
       text_of("5.0", R"({"HBL": {"qty": 9223372036854775807}})"), {}, {"the quantity of HBL"},
       {}, true},
      {"an avg_cost of NaN", Db::book, text_of("5.0", R"({"HBL": {"qty": 1, "avg_cost": NaN}})"),
       {}, {"the avg_cost of HBL must be a finite number"}, {}, true},
      {"an avg_cost of 1e308", Db::book,
       text_of("5.0", R"({"HBL": {"qty": 1, "avg_cost": 1e308}})"), {}, {"is worth more than"},
       {}, true},
      {"an empty symbol", Db::book, text_of("5.0", R"({"": {"qty": 1, "avg_cost": 1.0}})"), {},
       {"a saved position has an empty symbol"}, {}, true},
      {"a symbol that does not print, refused: shown escaped", Db::book,
       text_of("5.0", R"({"X\u001b[2J": {"qty": "ten"}})"), {}, {"X\\x1b[2J"}, {"\x1b"}, true},
      {"cash of 1.7e308", Db::book, text_of("1.7e308", "{}"), {},
       {"the account's cash must be a finite number"}, {}, true},
      {"another user's account with an id that does not print", Db::book,
       [](const fs::path& f) {
         // JSON turns these escapes into a real escape byte and a carriage return when the file is
         // read. The message has to show them escaped again.
         write_file(f, R"({"user_id": "ev\u001bil\r", "bot_id": "default", "cash": 5.0,
           "positions": {}, "equity": 5.0, "last_update": "x"})");
       },
       {}, {"it holds the account of user ev\\x1bil\\r and bot default"}, {"\x1b", "\r"}, true},
      {"past the size limit", Db::book,
       [&](const fs::path& f) { write_file(f, account_text("5.0", big_positions)); }, {},
       {"past the 4194304 bytes an account file may hold"}, {}, true},
      {"a directory", Db::book, [](const fs::path& f) { fs::remove(f); make_folder(f); },
       {}, {"(it is a directory, not a file); moved it aside to "}, {"Reset"}, true},
      {"a dangling link", Db::book,
       [](const fs::path& f) { fs::remove(f); make_dangling_link(f); },
       {}, {"(it is a symbolic link, not a file); moved it aside to "}, {"Reset"}, true},
      {"a link to a sound account", Db::book,
       [](const fs::path& f) {
         // The target is a sound account file, so the link itself is the only thing that can be
         // objected to. The link is moved aside and its target stays where it is.
         fs::rename(f, f.string() + ".real");
         fs::create_symlink(f.string() + ".real", f);
       },
       {}, {"(it is a symbolic link, not a file)"}, {"Reset"}, true},
      {"a FIFO: never opened", Db::book,
       [](const fs::path& f) { fs::remove(f); make_fifo(f); }, {},
       {"(it is a FIFO, not a file)"}, {}, true},
      {"a link to /dev/zero: never read", Db::book,
       [](const fs::path& f) { fs::remove(f); make_link_to_device(f); }, {},
       {"(it is a symbolic link, not a file)"}, {}, true},
      {"a FIFO in a database without bookings: the reset cash", Db::fresh,
       [](const fs::path& f) {
         // A database without bookings comes without an accounts folder, so it is made here for
         // the FIFO to stand in.
         fs::create_directories(f.parent_path());
         make_fifo(f);
       },
       reset, {"it is a FIFO, not a file\n", "[INFO] Reset paper account"}, {}, false, false},
      {"positions that do not read in a database without bookings: the reset cash", Db::fresh,
       text_of("5.0", R"({"HBL": {"qty": "ten"}})"), reset,
       {"[WARN] Failed to load account state from ", "[INFO] Reset paper account"}, {}, false,
       false},
      {"a database from before the records: its own file", Db::legacy, kAsLeft, {},
       {"📂 Restored account state"}, {"rewrote", "Adopted", "Reset"}},
      {"a database from before the records: an edit is adopted", Db::legacy, kEdited, edited,
       {"📂 Adopted the account file "}},
      {"a database from before the records: a removed file is written, to be removed again",
       Db::legacy, kRemoved, {}, {kFolderUnknown}, {"Reset"}},
      {"moved aside by another bot, not removed: written from the database, no reset", Db::book,
       [](const fs::path& f) { fs::rename(f, f.string() + ".other-bot-20250105T090000"); }, {},
       {"is missing, and its last save lies beside it, set aside as " + (dir.path() / file).string() +
        ".other-bot-20250105T090000; wrote it from the portfolio database "},
       {"Reset"}, true},
      {"the folder removed as a whole: written from the database, no reset", Db::book,
       [](const fs::path& f) { fs::remove_all(f.parent_path()); }, {}, {kOtherFolder}, {"Reset"}},
      {"the folder made anew", Db::book,
       [](const fs::path& f) {
         // Path and contents look like those after a plain removal of the file; only the identity
         // of the folder tells the two apart.
         fs::remove_all(f.parent_path());
         fs::create_directories(f.parent_path());
       },
       {}, {kOtherFolder}, {"Reset"}},
      {"the folder a link to an empty folder (a drive not mounted)", Db::book,
       [](const fs::path& f) {
         // The link's target is relative and resolves beside the link, in user_data. The accounts
         // path thus leads to a folder that exists and is empty.
         fs::rename(f.parent_path(), f.parent_path().string() + ".mounted");
         fs::create_directories(f.parent_path().parent_path() / "empty");
         fs::create_directory_symlink("empty", f.parent_path());
       },
       {}, {kOtherFolder}, {"Reset"}},
      {"a record without the folder: a removed file is written, to be removed again",
       Db::unplaced, kRemoved, {}, {kFolderUnknown}, {"Reset"}},
      {"a record without the folder: its own file", Db::unplaced, kAsLeft, {},
       {"📂 Restored account state"}, {"rewrote", "Adopted", "Reset", "wrote it"}},
      {"edited to a negative average cost: refused", Db::book,
       text_of("5.0", R"({"HBL": {"qty": 10, "avg_cost": -250.0}})"), {},
       {"it holds 10 HBL at an average cost of -250, not above 0, and it was changed outside"},
       {"Adopted"}, true},
      {"edited to an average cost of 0: refused", Db::book,
       text_of("5.0", R"({"HBL": {"qty": 10, "avg_cost": 0}})"), {},
       {"at an average cost of 0, not above 0"}, {"Adopted"}, true},
      {"edited with a flat position at no cost: adopted", Db::book,
       text_of("5.0", R"({"HBL": {"qty": 0, "avg_cost": -1.0}})"), Book{5.0, {}},
       {"📂 Adopted the account file "}, {}, false, false},
      {"no birth time (NFS): a removed file is written, with a way to start over that works",
       Db::book, kRemoved, {}, {kNoBirthTime}, {"Reset"}, false, true, {},
       {.folder_identity = without_birth_times}},
      {"no birth time, the folder made anew with the removed one's inode (ext4): no reset",
       Db::book,
       [](const fs::path& f) {
         // A file system may give a new folder the inode of the removed one. The probe of this
         // case plays that by answering with the same device and inode for both folders.
         fs::remove_all(f.parent_path());
         fs::create_directories(f.parent_path());
       },
       {}, {kNoBirthTime}, {"Reset"}, false, true, {},
       {.folder_identity = [](const fs::path&) {
         // Without a birth time, equal numbers prove nothing, so the start must not take the
         // missing file for a removed one.
         return std::optional<common::files::FolderIdentity>({.device = 1, .inode = 2});
       }}},
      {"statx fails: a removed file is written, with a way to start over that works", Db::book,
       kRemoved, {},
       {"is missing, and the portfolio database does not know the folder it was last saved "
        "in; " + kRemoveTheDatabase},
       {"Reset"}, false, true, {}, {.folder_identity = statx_fails}},
      {"statx fails only since the last save: a removed file is written, the cause named",
       Db::book, kRemoved, {},
       {"is missing, and whether the folder " + accounts().string() + " is the one it was last "
        "saved in cannot be told (Could not examine the folder '" + accounts().string() +
        "': Function not implemented); " + kRemoveTheDatabase},
       {"Reset"}, false, true, {}, {.folder_identity = statx_fails}, true},
      {"could not look beside the path: a removed file is written, the cause named", Db::book,
       kRemoved, {},
       {"is missing, and the folder " + accounts().string() + " could not be searched for a "
        "set-aside copy of its last save (Could not list the folder '" + accounts().string() +
        "': Permission denied); " + kRemoveTheDatabase},
       {"Reset"}, false, true, {},
       {.list_folder = [](const fs::path& folder) -> std::vector<std::string> {
         // A folder that cannot be listed may hold a set-aside copy of the last save. As long as
         // that is not ruled out, the file does not count as removed.
         throw std::runtime_error("Could not list the folder '" + folder.string() +
                                  "': Permission denied");
       }}},
      {"a FIFO in place of the trade log: named, neither read nor appended", Db::book,
       [](const fs::path& f) {
         // Here the path is that of the trade log. The earlier run books straight on the
         // portfolio, so the log's folder may not exist yet.
         fs::create_directories(f.parent_path());
         make_fifo(f);
       },
       {},
       {"[WARN] The trade log ", "/" + trade_log + " is a FIFO, not a regular file: it is "
        "neither read nor completed from the portfolio\n",
        "📂 Restored account state"},
       {"📝 Appended"}, false, true, trade_log},
      {"the trade log linked to /dev/zero: named, neither read nor appended", Db::book,
       [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         make_link_to_device(f);
       },
       {},
       {"/" + trade_log + " is a character device, not a regular file: it is neither read"},
       {"📝 Appended"}, false, true, trade_log},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With from_start the earlier run looks normally and records the folder, and only the later
    // starts fail to. Otherwise the record itself is made with the case's probes, which leads to
    // another message.
    probes = c.from_start ? trader_core::execution::paper_ledger::LedgerProbes{} : c.probes;
    earlier_run(c.db);
    probes = c.probes;
    const fs::path changed = dir.path() / (c.at.empty() ? file : c.at);
    // Done with the engine closed, as a user or another program would change the file between two
    // runs.
    c.state(changed);
    const Book want = c.want ? *c.want : book_of(c.db);
    CaptureConsole lines;
    // Opening a FIFO to read it waits for a writer that never comes, and a device such as
    // /dev/zero never ends. The start therefore runs through finishes_without_waiting, and a hang
    // becomes a failed test.
    auto e = finishes_without_waiting([&] { return start(); }, {changed});
    EXPECT_NEAR(book_in(*e).first, want.first, kCent);
    EXPECT_EQ(book_in(*e).second, want.second);
    for (const auto& text : c.says) {
      EXPECT_TRUE(lines.contains(text)) << text << "\n" << lines.text();
    }
    for (const auto& text : c.never) {
      EXPECT_FALSE(lines.contains(text)) << text << "\n" << lines.text();
    }
    // Counts the exact number, so a copy left behind without need fails as much as a lost one.
    EXPECT_EQ(set_aside().size(), c.aside ? 1u : 0u);
    // Not so where a database without bookings leaves a bad file in place, nor where the file
    // still lists a flat position that the book does not have.
    if (c.file_is_book) expect_file_is_book(*e);
    if (c.want == reset) {
      EXPECT_EQ(e->portfolio->get_summary().realized_pnl, 0.0) << "the whole book starts over";
    }
    // The first engine is closed before the second opens the same database and files.
    e.reset();
    // The next start keeps that book to the cent, and says nothing of a reset.
    CaptureConsole again;
    auto next = finishes_without_waiting([&] { return start(); }, {changed});
    EXPECT_NEAR(book_in(*next).first, want.first, kCent);
    EXPECT_EQ(book_in(*next).second, want.second);
    if (c.file_is_book) {
      // A repair or an adoption has to be final: seeing it again would mean that the first start
      // did not record what it had done. A bad file left in place is exempt, as it is met again at
      // each start.
      EXPECT_FALSE(again.contains("Reset paper account")) << again.text();
      EXPECT_FALSE(again.contains("rewrote")) << again.text();
      EXPECT_FALSE(again.contains("Adopted")) << again.text();
    }
  }
}

// A file removed while the database does not know its folder is written again, not reset;
// removed again once the database knows the folder, it resets the book, as the line says.
TEST_F(StartUpTable, AFileRemovedTwiceAfterARecordWithoutItsFolderResetsTheSecondTime) {
  STELVO_SKIP_WITHOUT_FOLDER_BIRTH_TIMES(dir.path());
  // The save is recorded but its folder is not, so the removal that follows cannot be proved.
  earlier_run(Db::unplaced);
  fs::remove(file_of());
  {
    CaptureConsole lines;
    auto e = start();
    EXPECT_TRUE(lines.contains("To start the book over, remove the account file\n")) << lines.text();
    EXPECT_FALSE(lines.contains("Reset paper account"));
    // The book is kept this time. The same start writes the file and records where it lies, which
    // makes the next removal count.
    EXPECT_EQ(book_in(*e), book_of(Db::unplaced));
  }
  // The same act as before, with the other outcome, because the database can now compare the
  // folder.
  fs::remove(file_of());
  CaptureConsole lines;
  auto e = start();
  EXPECT_TRUE(lines.contains("[INFO] Reset paper account for default/default: cash=1,000,000\n"))
      << lines.text();
  EXPECT_EQ(book_in(*e), (Book{kDefaultCash, {}}));
  expect_file_is_book(*e);
}

// A save that fails or is stopped never leaves the name missing while the database still
// takes the file for its own: the next start keeps the book to the cent.
TEST_F(StartUpTable, AFailedSaveNeverLeadsTheNextStartToAReset) {
  const fs::path file = dir.path() / "user_data/accounts/default-default.json";
  struct Case {
    const char* name;
    // The state the earlier run leaves; the book expected at the end is the one of this state,
    // whatever the failing run did.
    Db db;
    // Run with failing writes on the earlier run's folder; then what the user does.
    std::function<void()> failing_run;
    FileState then;
  } cases[] = {
      {"a file that stopped loading during a run, its rewrite failing", Db::book,
       [&] {
         // The engine is already running when the file breaks, so it is the save that meets the
         // bad file and not the start.
         auto e = start();
         write_file(file, "{");
         const FailAccountWrites full_disk;
         EXPECT_FALSE(e->save_paper_account(e->portfolio->get_summary()));
         EXPECT_EQ(read_file(file), "{") << "the name is never left empty";
       },
       kAsLeft},
      {"the same, the user then removing the broken file", Db::book,
       [&] {
         auto e = start();
         // The user removes this broken file afterwards. The database must by then no longer count
         // it as its own last save, or the missing name would read as a wish to start over.
         write_file(file, "{");
         const FailAccountWrites full_disk;
         e->save_paper_account(e->portfolio->get_summary());
       },
       kRemoved},
      {"a directory during a run, its save failing, then removed", Db::book,
       [&] {
         auto e = start();
         // A directory cannot be replaced by writing a file over it, so the save has to deal with
         // the entry first, and then its write fails.
         fs::remove(file);
         make_folder(file);
         const FailAccountWrites full_disk;
         EXPECT_FALSE(e->save_paper_account(e->portfolio->get_summary()));
       },
       [](const fs::path& f) { fs::remove_all(f); }},
      {"a failed rewrite of a stale file, which the user then deletes", Db::unsaved,
       [&] {
         // Fails the rewrite during the start itself, with one booking not in the file. The file
         // the user then deletes was stale, so its removal must not take that booking along.
         const FailAccountWrites full_disk;
         CaptureConsole lines;
         auto e = start();
         EXPECT_TRUE(lines.contains("keeps the book; the account file")) << lines.text();
       },
       kRemoved},
      {"a dangling link at a start whose write fails", Db::book,
       [&] {
         // The entry exists but leads nowhere. The start has to treat it as something to move
         // aside, and its write fails after that.
         fs::remove(file);
         make_dangling_link(file);
         const FailAccountWrites full_disk;
         auto e = start();
       },
       kAsLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    earlier_run(c.db);
    const Book want = book_of(c.db);
    // The failing hook lives inside this call, so the start further down can write again.
    c.failing_run();
    c.then(file);
    CaptureConsole lines;
    auto e = start();
    EXPECT_FALSE(lines.contains("Reset paper account")) << lines.text();
    EXPECT_NEAR(book_in(*e).first, want.first, kCent);
    EXPECT_EQ(book_in(*e).second, want.second);
    // The last start must also have put the file right, whatever the failed saves left at the
    // path.
    expect_file_is_book(*e);
  }
}

// A user who starts over by removing the account file and the trade log gets a new book and
// an empty log: the old book's trades are history, not lines of the new one.
TEST_F(StartUpTable, TheTradeLogIsCompletedWithinTheCurrentBookOnly) {
  STELVO_SKIP_WITHOUT_FOLDER_BIRTH_TIMES(dir.path());
  earlier_run(Db::book);
  start();  // the log gets its two lines
  ASSERT_EQ(trade_lines().size(), 2u);
  // The removal of the account file asks for the new book. The log is removed as well, so the next
  // start has no old lines from which to recognise the two trades.
  fs::remove(file_of());
  fs::remove(trade_log());
  {
    CaptureConsole lines;
    auto e = start();
    EXPECT_TRUE(lines.contains("[INFO] Reset paper account")) << lines.text();
    // The database still has both old trades and the log has neither. Only the border between the
    // two books keeps them from being appended.
    EXPECT_FALSE(lines.contains("📝 Appended")) << lines.text();
    EXPECT_EQ(e->portfolio->get_booked_trades().size(), 2u) << "the history stays";
    // Booked straight on the portfolio, so its line is missing from the log until the next start
    // completes it.
    buy(*e, 10, 50.0, 30);
    ASSERT_TRUE(e->save_paper_account(e->portfolio->get_summary()));
  }
  // Completes the log: one trade of the new book is missing from it, and the two older ones still
  // do not count.
  start();
  const auto lines = trade_lines();
  ASSERT_EQ(lines.size(), 1u) << "only the new book's trade";
  EXPECT_EQ(lines[0]["quantity"].get<std::int64_t>(), 10);
  EXPECT_TRUE(lines[0]["position_before"].is_null());
}

}  // namespace
}  // namespace stelvo::test::engine
