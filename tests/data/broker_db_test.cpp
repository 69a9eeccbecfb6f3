/*
 * Exercises a SQLite-backed store of orders, positions and one account row by writing through its
 * methods, then checking the outcome both through its read methods and with raw SQL on the same
 * file. The fixture gives a test its own temporary folder and a clock that moves only when told
 * to, so stored times can be compared exactly. Several tests open a second store, a raw
 * connection, a child process or threads on that file to check what is committed, locked or left
 * behind. A store has to be opened before any raw SQL runs, because its constructor creates the
 * tables.
 */
#include "stelvo/data/broker_db.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.hpp"
#include "support/sqlite_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace stelvo::data::broker_db;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::FixedClock;
using stelvo::common::datetime::Zone;
using stelvo::platform::broker_records::OrderSide;
using stelvo::platform::broker_records::OrderType;
using stelvo::platform::broker_records::TimeInForce;
using stelvo::test::read_file;
using stelvo::test::TempDir;
using stelvo::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Five hours ahead of UTC, so the written hour and the UTC hour differ: 15:00 here is 10:00 UTC.
// That lets a test tell text stored as given from a time converted on reading.
const Zone kPkt = Zone::fixed(std::chrono::hours(5));

// The year and month are fixed at January 2025, so rows are put in order by day and hour alone.
DateTime utc(int day, int hour, int minute = 0, int second = 0, int micro = 0) {
  return DateTime::aware(Zone::utc(), 2025, 1, day, hour, minute, second, micro);
}

// Leaves out price, fills, costs and the later times, which tests rely on to see how absent fields
// are stored. The initializers must follow the member order of Order, as C++20 requires for
// designated initializers.
Order market_buy(std::string id, std::string symbol, DateTime created) {
  return {.id = std::move(id),
          .symbol = std::move(symbol),
          .qty = 100,
          .side = OrderSide::BUY,
          .order_type = OrderType::MARKET,
          .status = OrderStatus::PENDING,
          .time_in_force = TimeInForce::DAY,
          .created_at = created};
}

// Keeps the sequence of its input, so one ElementsAre checks both which rows came back and how
// they were sorted.
std::vector<std::string> ids(const std::vector<Order>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.id);
  return out;
}

// Everything here works on one file and one clock. Stores share the clock pointer, so advancing
// clock_ changes the time seen by stores that are already open.
class BrokerDbTest : public ::testing::Test {
 protected:
  // Opens a further connection on each call. Used as a bare statement, store() creates the tables
  // and closes again at the semicolon.
  BrokerDb store() { return BrokerDb({.db_path = db_, .clock = clock_}); }
  // The file as another tool sees it.
  SQLite::Database raw() { return stelvo::test::open_raw(db_); }
  // Opens the file anew and so sees committed data only. Tests rely on SQL NULL coming back as
  // nullopt, distinct from empty text.
  std::optional<std::string> cell(const std::string& sql) { return stelvo::test::first_cell(db_, sql); }
  // The name is pasted into the SQL, so pass a plain table name. COUNT(*) yields one non-null row
  // even for an empty table, which is why the result can be dereferenced.
  int count(const std::string& table) { return std::stoi(*cell("SELECT COUNT(*) FROM " + table)); }

  // Must stay declared before db_, whose initializer uses it: members are initialized in
  // declaration order and destroyed in reverse.
  TempDir dir_;
  fs::path db_ = dir_ / "stelvo.db";
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(utc(20, 12));
};

TEST_F(BrokerDbTest, NewFileGetsTheThreeTablesWithTheirColumnsInOrderAndNothingElse) {
  auto s = store();
  EXPECT_EQ(s.db_path(), db_);
  EXPECT_TRUE(s.get_orders().empty());
  EXPECT_TRUE(s.get_positions().empty());
  EXPECT_EQ(s.get_account(), std::nullopt);

  auto db = raw();
  std::vector<std::string> objects;
  // Leaves out the indexes SQLite makes by itself for keys. Sorting by rowid lists objects as they
  // were created, so an extra index, trigger or table fails the match, and so does a changed
  // order.
  SQLite::Statement q(db,
                      "SELECT type || ' ' || name FROM sqlite_master "
                      "WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY rowid");
  while (q.executeStep()) objects.push_back(q.getColumn(0).getString());
  EXPECT_THAT(objects, ElementsAre("table orders", "table positions", "table account"));

  auto columns = [&](const std::string& table) { return stelvo::test::column_names(db, table); };
  EXPECT_THAT(
      columns("orders"),
      ElementsAre("id", "symbol", "qty", "side", "order_type", "status", "time_in_force", "price",
                  "filled_avg_price", "filled_qty", "commission", "slippage_applied", "total_cost",
                  "created_at", "submitted_at", "filled_at", "cancelled_at"));
  EXPECT_THAT(columns("positions"),
              ElementsAre("symbol", "qty", "avg_price", "market_value", "unrealized_pnl",
                          "unrealized_pnl_pct", "updated_at"));
  // The INSERT below names no columns, so its five values land by position: 2 becomes the id, and
  // only the check on the id can refuse the row.
  EXPECT_THAT(columns("account"),
              ElementsAre("id", "balance", "equity", "buying_power", "updated_at"));
  // The check keeps a second account row out whoever writes it.
  EXPECT_THROW(db.exec("INSERT INTO account VALUES (2, 1, 1, 1, 'x')"), SQLite::Exception);
}

TEST_F(BrokerDbTest, ASecondStoreOnTheFileSeesAndKeepsEveryRow) {
  auto first = store();
  first.save_order(market_buy("o1", "ABC", utc(20, 9)));
  first.update_position("abc", 10, 99.5);
  first.update_account(1000, 1000, 1000);
  // Opened while the first store is still alive, so creating the tables has to accept ones that
  // already exist and hold rows.
  auto second = store();
  EXPECT_THAT(ids(second.get_orders()), ElementsAre("o1"));
  EXPECT_EQ(second.get_positions().size(), 1u);
  ASSERT_TRUE(second.get_account());
  EXPECT_EQ(second.get_account()->balance, 1000.0);
}

TEST_F(BrokerDbTest, CommitsSurviveAKilledProcessAndTheLogIsFoldedInOnceTheStoresAreGone) {
  // Creates the file and closes it before the fork, since a SQLite connection must not be carried
  // into a child process.
  store();
  // WAL mode is recorded in the database file, so even a fresh connection reports it.
  EXPECT_EQ(cell("PRAGMA journal_mode"), "wal");
  // A process that commits, then dies without unwinding: no destructor, no checkpoint.
  const pid_t child = stelvo::test::fork_single_threaded();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child must not return into the test framework. An exception is swallowed and ends in
    // _exit(1), which skips the fixture's destructors and gives the parent a status it can tell
    // from death by a signal.
    try {
      auto s = store();
      s.save_orders(std::vector<Order>{market_buy("o1", "ABC", utc(20, 9)),
                                       market_buy("o2", "ABC", utc(20, 10))});
      s.save_order(market_buy("o3", "XYZ", utc(20, 11)));
      ::raise(SIGKILL);  // with the store still open
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed before it was killed";
  // Its commits are in the log it left behind, and the next store reads them.
  EXPECT_TRUE(fs::exists(db_.string() + "-wal"));
  // The temporary store lives until the end of this statement. It is then the last connection, and
  // closing that one makes SQLite fold the log into the database. The order is by creation time,
  // newest first: 11:00, 10:00, 9:00.
  EXPECT_THAT(ids(store().get_orders()), ElementsAre("o3", "o2", "o1"));
  // With the last connection gone, the log was copied into the database and removed.
  EXPECT_FALSE(fs::exists(db_.string() + "-wal"));
  // The log is gone by now, so these three rows can only come from the main database file.
  EXPECT_EQ(count("orders"), 3);
}

TEST_F(BrokerDbTest, AFullOrderReadsBackFieldForFieldWithItsTimesInUtc) {
  auto s = store();
  // Mixes offsets on purpose: created and submitted at +05:00, filled in UTC. The 120 microseconds
  // show whether fractions survive the trip through text.
  Order o{.id = "20250120043000-3f2a9c1e",
          .symbol = "OGDC",
          .qty = 250,
          .side = OrderSide::SELL,
          .order_type = OrderType::LIMIT,
          .status = OrderStatus::PARTIALLY_FILLED,
          .time_in_force = TimeInForce::GTC,
          .price = 101.25,
          .filled_avg_price = 101.3,
          .filled_qty = 120,
          .commission = 12.16,
          .slippage_applied = 0.05,
          .total_cost = 12168.16,
          .created_at = DateTime::aware(kPkt, 2025, 1, 20, 10, 30, 0, 120),
          .submitted_at = DateTime::aware(kPkt, 2025, 1, 20, 10, 30, 1),
          .filled_at = utc(20, 5, 31),
          .cancelled_at = std::nullopt};
  s.save_order(o);

  // Times are written as they stand, offset included.
  EXPECT_EQ(cell("SELECT created_at FROM orders"), "2025-01-20T10:30:00.000120+05:00");
  // With zero microseconds no fraction is written, and UTC appears as +00:00 rather than Z.
  EXPECT_EQ(cell("SELECT filled_at FROM orders"), "2025-01-20T05:31:00+00:00");
  // Enum values are stored as lower-case words. In SQL, || gives NULL if any part is NULL, so a
  // match also shows that none of the four is missing.
  EXPECT_EQ(cell("SELECT side || ' ' || order_type || ' ' || status || ' ' || time_in_force "
                 "FROM orders"),
            "sell limit partially_filled gtc");

  const auto back = s.get_order_by_id(o.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);  // aware times compare by instant
  // The comparison above cannot see the offset, so the text is checked as well: 10:30 at +05:00 is
  // read back as 05:30 at +00:00.
  EXPECT_EQ(back->created_at.isoformat(), "2025-01-20T05:30:00.000120+00:00");
  EXPECT_EQ(back->submitted_at->isoformat(), "2025-01-20T05:30:01+00:00");
  EXPECT_EQ(back->cancelled_at, std::nullopt);
}

TEST_F(BrokerDbTest, AbsentCostsAreStoredNullAndReadAsZeroWhileOtherAbsentsStayAbsent) {
  auto s = store();
  s.save_order(market_buy("o1", "ABC", utc(20, 9)));
  // Two views of the same absent value: the column holds NULL here, while the read below gives
  // 0.0. Code that must tell "no commission" from "zero commission" cannot do so from the Order it
  // reads.
  EXPECT_EQ(cell("SELECT commission FROM orders"), std::nullopt);
  EXPECT_EQ(cell("SELECT slippage_applied FROM orders"), std::nullopt);
  // at() throws on an empty result, so a lost row fails the test instead of reading out of range.
  const Order back = s.get_orders().at(0);
  EXPECT_EQ(back.commission, 0.0);
  EXPECT_EQ(back.slippage_applied, 0.0);
  EXPECT_EQ(back.price, std::nullopt);
  EXPECT_EQ(back.filled_avg_price, std::nullopt);
  EXPECT_EQ(back.filled_qty, std::nullopt);
  EXPECT_EQ(back.total_cost, std::nullopt);
  EXPECT_EQ(back.submitted_at, std::nullopt);
}

TEST_F(BrokerDbTest, SavingTheSameIdAgainReplacesTheWholeRow) {
  auto s = store();
  Order first = market_buy("o1", "ABC", utc(20, 9));
  first.price = 10.0;
  first.commission = 3.0;
  s.save_order(first);
  // Leaves out the price and commission that the first record set, so anything carried over from
  // the old row would show.
  Order second = market_buy("o1", "XYZ", utc(20, 10));
  second.qty = 7;
  s.save_order(second);
  EXPECT_EQ(count("orders"), 1);
  const Order back = *s.get_order_by_id("o1");
  EXPECT_EQ(back.symbol, "XYZ");
  EXPECT_EQ(back.qty, 7);
  EXPECT_EQ(back.price, std::nullopt);  // not kept from the first record
  // A NULL commission reads as zero, so this shows that the 3.0 is gone.
  EXPECT_EQ(back.commission, 0.0);
}

TEST_F(BrokerDbTest, SymbolFilterUpperCasesItsArgumentButSavedSymbolsKeepTheirCase) {
  auto s = store();
  s.save_order(market_buy("lower", "abc", utc(20, 9)));
  s.save_order(market_buy("upper", "ABC", utc(20, 10)));
  // The filter is raised to ABC and then compared exactly. The row saved as abc therefore matches
  // no spelling of the filter and appears only in the two unfiltered cases.
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> want;
  } cases[] = {
      {"abc", {"upper"}},
      {"ABC", {"upper"}},
      {"aBc", {"upper"}},
      {"", {"upper", "lower"}},  // empty text: no filter
      {std::nullopt, {"upper", "lower"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("<none>"));
    EXPECT_EQ(ids(s.get_orders(std::nullopt, c.filter)), c.want);
  }
  EXPECT_EQ(cell("SELECT symbol FROM orders WHERE id = 'lower'"), "abc");
}

TEST_F(BrokerDbTest, FiltersCombineAndResultsComeNewestFirst) {
  auto s = store();
  auto order = [&](std::string id, std::string symbol, OrderStatus status, int hour) {
    Order o = market_buy(std::move(id), std::move(symbol), utc(20, hour));
    o.status = status;
    s.save_order(o);
  };
  // The hours rise from a to d, so rows are inserted in the reverse of the expected order and a
  // read without sorting would fail.
  order("a", "ABC", OrderStatus::FILLED, 9);
  order("b", "ABC", OrderStatus::PENDING, 10);
  order("c", "XYZ", OrderStatus::FILLED, 11);
  order("d", "ABC", OrderStatus::FILLED, 12);
  EXPECT_THAT(ids(s.get_orders()), ElementsAre("d", "c", "b", "a"));
  EXPECT_THAT(ids(s.get_orders(OrderStatus::FILLED)), ElementsAre("d", "c", "a"));
  // The status leaves d, c and a; the symbol, raised to ABC, then drops c.
  EXPECT_THAT(ids(s.get_orders(OrderStatus::FILLED, "abc")), ElementsAre("d", "a"));
  // No match gives an empty list, not an error.
  EXPECT_TRUE(s.get_orders(OrderStatus::CANCELLED, "ABC").empty());
}

TEST_F(BrokerDbTest, NaiveCreationTimeIsWrittenWithoutOffsetAndReadAsUtc) {
  auto s = store();
  s.save_order(market_buy("o1", "ABC", DateTime::naive(2024, 3, 1, 10, 0)));
  // No offset is added on writing, so the stored text does not show which zone was meant.
  EXPECT_EQ(cell("SELECT created_at FROM orders"), "2024-03-01T10:00:00");
  const DateTime back = s.get_orders().at(0).created_at;
  // Reading takes the missing offset as UTC without shifting the hour: 10:00 stays 10:00. A naive
  // time meant as local would come back as a different instant.
  EXPECT_EQ(back.isoformat(), "2024-03-01T10:00:00+00:00");
}

TEST_F(BrokerDbTest, LookupByIdIsExact) {
  auto s = store();
  s.save_order(market_buy("Order-1", "ABC", utc(20, 9)));
  EXPECT_TRUE(s.get_order_by_id("Order-1"));
  // Differs only in the case of one letter: ids are compared exactly, unlike position symbols,
  // which are upper-cased first.
  EXPECT_EQ(s.get_order_by_id("order-1"), std::nullopt);
  EXPECT_EQ(s.get_order_by_id("nope"), std::nullopt);
}

TEST_F(BrokerDbTest, StatusChangeWritesOnlyGivenFieldsAndCountsChangedRows) {
  auto s = store();
  Order o = market_buy("o1", "ABC", utc(20, 9));
  // Set beforehand so that overwriting and keeping can be told apart: the update below gives a
  // quantity, turning 40 into 0, but no fill time.
  o.filled_qty = 40;
  o.filled_at = utc(20, 9, 5);
  s.save_order(o);

  EXPECT_EQ(
      s.update_order_status("o1", OrderStatus::FILLED, {.filled_avg_price = 0.0, .filled_qty = 0}),
      1);
  Order back = *s.get_order_by_id("o1");
  EXPECT_EQ(back.status, OrderStatus::FILLED);
  EXPECT_EQ(back.filled_avg_price, 0.0);  // zero is written, not skipped
  EXPECT_EQ(back.filled_qty, 0);
  EXPECT_EQ(back.filled_at, utc(20, 9, 5));  // not given: kept
  EXPECT_EQ(back.cancelled_at, std::nullopt);

  // 15:00 at +05:00 is 10:00 UTC. The read below gives the UTC instant, while the column keeps the
  // text with its own offset.
  EXPECT_EQ(s.update_order_status("o1", OrderStatus::CANCELLED,
                                  {.cancelled_at = DateTime::aware(kPkt, 2025, 1, 20, 15)}),
            1);
  back = *s.get_order_by_id("o1");
  EXPECT_EQ(back.status, OrderStatus::CANCELLED);
  // This update gave no quantity, so the zero from the previous one stays.
  EXPECT_EQ(back.filled_qty, 0);
  EXPECT_EQ(back.cancelled_at, utc(20, 10));
  EXPECT_EQ(cell("SELECT cancelled_at FROM orders"), "2025-01-20T15:00:00+05:00");

  // An unknown id is reported by the count of zero; no exception is thrown and no row is created.
  EXPECT_EQ(s.update_order_status("ghost", OrderStatus::FILLED, {.filled_qty = 5}), 0);
  EXPECT_EQ(count("orders"), 1);
}

TEST(BrokerDbParseTs, StoredTimeTextBecomesUtcOrAbsent) {
  // A missing offset counts as UTC, and other offsets are converted: 02:00 at -03:30 becomes
  // 05:30. 00:30 at +05:00 falls back to 19:30 the day before, which is 29 February because 2024
  // is a leap year. Empty and missing text both give no time.
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> want;  // ISO text of the result
  } cases[] = {
      {"2024-03-01T10:00:00", "2024-03-01T10:00:00+00:00"},
      {"2024-03-01T10:00:00+05:00", "2024-03-01T05:00:00+00:00"},
      {"2024-03-01T02:00:00-03:30", "2024-03-01T05:30:00+00:00"},
      {"2024-03-01T10:00:00.250000Z", "2024-03-01T10:00:00.250000+00:00"},
      {"2024-03-01T00:30:00+05:00", "2024-02-29T19:30:00+00:00"},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<null>"));
    const auto got = _parse_ts(c.text);
    // Must be an ASSERT: once both sides agree, a parsed time guarantees that c.want holds a value
    // to dereference below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->isoformat(), *c.want);
    }
  }
  try {
    // Text that is neither empty nor a time raises an error instead of counting as absent, and the
    // message quotes it.
    _parse_ts(std::string("yesterday"));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("'yesterday'"));
  }
}

TEST_F(BrokerDbTest, StoredTimesOfOtherWritersAreReadTheSameWay) {
  auto s = store();
  s.save_order(market_buy("o1", "ABC", utc(20, 9)));
  // The temporary connection commits and closes at the end of this statement while the store stays
  // open, so the read below has to pick up another connection's change.
  raw().exec(
      "UPDATE orders SET created_at = '2024-03-01T10:00:00+05:00', submitted_at = '', "
      "filled_at = NULL");
  const Order back = s.get_orders().at(0);
  EXPECT_EQ(back.created_at.isoformat(), "2024-03-01T05:00:00+00:00");
  EXPECT_EQ(back.submitted_at, std::nullopt);
  EXPECT_EQ(back.filled_at, std::nullopt);
}

TEST_F(BrokerDbTest, UnreadableStoredTextFailsTheReadNamingTheRowAndColumn) {
  // Each update damages only the row named bad. The status case shows that stored words are
  // matched exactly: FILLED is refused because the stored form is lower case.
  struct Case {
    const char* name;
    const char* update;
    const char* column;
  } cases[] = {
      {"time", "UPDATE orders SET filled_at = 'not a time' WHERE id = 'bad'", "filled_at"},
      {"status", "UPDATE orders SET status = 'FILLED' WHERE id = 'bad'", "status"},
      {"side", "UPDATE orders SET side = 'short' WHERE id = 'bad'", "side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store();
    // The cases share one file, so each starts by emptying what the previous one left.
    s.clear_all();
    s.save_order(market_buy("good", "ABC", utc(20, 9)));
    s.save_order(market_buy("bad", "ABC", utc(20, 10)));
    raw().exec(c.update);
    try {
      s.get_orders();
      // Records the failure without leaving the function, so the remaining cases still run.
      ADD_FAILURE() << "read";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("bad"));
      EXPECT_THAT(e.what(), HasSubstr(c.column));
    }
    EXPECT_THROW(s.get_order_by_id("bad"), std::invalid_argument);
    EXPECT_TRUE(s.get_order_by_id("good"));  // a lookup by key reads only its own row
  }
}

TEST_F(BrokerDbTest, ABatchIsSavedWholeOrNotAtAll) {
  auto s = store();
  std::vector<Order> batch;
  for (int i = 0; i < 5; ++i)
    batch.push_back(market_buy(fmt::format("o{}", i), "ABC", utc(20, 9 + i)));
  s.save_orders(batch);
  EXPECT_EQ(count("orders"), 5);

  // The valid order comes first on purpose. If orders were committed one by one, n1 would remain
  // after n2 failed.
  std::vector<Order> broken = {market_buy("n1", "ABC", utc(21, 9)),
                               market_buy("n2", "ABC", utc(21, 9))};
  broken[1].side = static_cast<OrderSide>(42);  // has no text value
  EXPECT_THROW(s.save_orders(broken), std::invalid_argument);
  // The five rows saved earlier are untouched by the failed batch.
  EXPECT_EQ(count("orders"), 5);
  EXPECT_EQ(s.get_order_by_id("n1"), std::nullopt);
}

TEST_F(BrokerDbTest, ClearAllEmptiesOrdersAndPositionsButKeepsTheAccountAndOtherTables) {
  auto s = store();
  s.save_order(market_buy("o1", "ABC", utc(20, 9)));
  s.update_position("ABC", 10, 5.0);
  s.update_account(100, 200, 300);
  // Stands for a table that the store did not create and must leave alone.
  raw().exec("CREATE TABLE order_backlog (order_id TEXT); INSERT INTO order_backlog VALUES ('o1')");
  const auto before = cell("SELECT updated_at FROM account");
  // With the clock moved on, any rewrite of the account row by clear_all would change its
  // updated_at text.
  clock_->advance(std::chrono::hours(1));
  s.clear_all();
  EXPECT_TRUE(s.get_orders().empty());
  EXPECT_TRUE(s.get_positions().empty());
  EXPECT_EQ(cell("SELECT updated_at FROM account"), before);
  EXPECT_EQ(s.get_account()->equity, 200.0);
  EXPECT_EQ(count("order_backlog"), 1);
}

TEST_F(BrokerDbTest, PositionSymbolsAreUpperCasedOnEveryWriteAndLookup) {
  auto s = store();
  s.update_position("abc", 10, 99.5, 1000.0, 5.0, 0.5);
  EXPECT_EQ(cell("SELECT symbol FROM positions"), "ABC");
  const auto p = s.get_position("Abc");
  ASSERT_TRUE(p);
  // Compares the whole record, so updated_at must equal the fixed clock's time as well.
  EXPECT_EQ(*p, (Position{.symbol = "ABC",
                          .qty = 10,
                          .avg_price = 99.5,
                          .market_value = 1000.0,
                          .unrealized_pnl = 5.0,
                          .unrealized_pnl_pct = 0.5,
                          .updated_at = utc(20, 12)}));
  EXPECT_EQ(cell("SELECT updated_at FROM positions"), "2025-01-20T12:00:00+00:00");
  EXPECT_EQ(s.delete_position("aBc"), 1);
  EXPECT_EQ(s.get_position("ABC"), std::nullopt);
  EXPECT_EQ(s.delete_position("aBc"), 0);  // nothing left: no error
}

TEST_F(BrokerDbTest, WritingAPositionAgainReplacesItsValuesAndNullsWhatIsNotGiven) {
  auto s = store();
  s.update_position("ABC", 10, 99.5, 1000.0, 5.0, 0.5);
  clock_->advance(std::chrono::microseconds(1500));
  // Gives none of the three optional amounts. Unlike update_order_status, which keeps what is not
  // given, this sets them to NULL, so a caller must pass every amount it wants to keep.
  s.update_position("abc", -20, 101.0);
  EXPECT_EQ(count("positions"), 1);
  const Position p = *s.get_position("ABC");
  EXPECT_EQ(p.qty, -20);  // a short position
  EXPECT_EQ(p.avg_price, 101.0);
  EXPECT_EQ(p.market_value, std::nullopt);
  EXPECT_EQ(p.unrealized_pnl, std::nullopt);
  EXPECT_EQ(p.unrealized_pnl_pct, std::nullopt);
  // The 1500 microseconds appear as .001500, so update times keep microsecond precision.
  EXPECT_EQ(p.updated_at.isoformat(), "2025-01-20T12:00:00.001500+00:00");

  s.update_position("ABC", 0, 101.0);
  EXPECT_EQ(s.get_position("ABC")->qty, 0);  // a flat position keeps its row
}

TEST_F(BrokerDbTest, FirstBalanceCreatesTheAccountWithAllThreeAmounts) {
  auto s = store();
  EXPECT_EQ(s.get_account(), std::nullopt);
  // With no account row yet, this one figure fills balance, equity and buying power, each rounded
  // from 100000.456 to 100000.46.
  s.update_balance(100000.456);
  const Account a = *s.get_account();
  EXPECT_EQ(a.balance, 100000.46);
  EXPECT_EQ(a.equity, 100000.46);
  EXPECT_EQ(a.buying_power, 100000.46);
  EXPECT_EQ(a.updated_at, utc(20, 12));
}

TEST_F(BrokerDbTest, BalanceChangeKeepsEquityAndBuyingPower) {
  auto s = store();
  s.update_account(1000, 2000, 3000);
  clock_->advance(std::chrono::minutes(5));
  // Now the row exists, so only the balance and the update time change. The amounts above differ
  // from each other so that a mix-up between columns would show.
  s.update_balance(555.556);
  const Account a = *s.get_account();
  EXPECT_EQ(a.balance, 555.56);
  EXPECT_EQ(a.equity, 2000.0);
  EXPECT_EQ(a.buying_power, 3000.0);
  EXPECT_EQ(a.updated_at, utc(20, 12, 5));
}

TEST_F(BrokerDbTest, AccountAmountsAreRoundedToThePaisaAndTheTableKeepsOneRow) {
  auto s = store();
  s.update_account(1234.567, 1500, 1234.561);
  Account a = *s.get_account();
  EXPECT_EQ(a.balance, 1234.57);
  EXPECT_EQ(a.equity, 1500.0);
  EXPECT_EQ(a.buying_power, 1234.56);
  // As doubles, 2.675 lies just below the tie and goes down to 2.67, while 99.995 lies just above
  // and goes up to 100. 0.125 is an exact tie and goes to the even digit, 0.12. Rounding half away
  // from zero would give 0.13.
  s.update_account(2.675, 0.125, 99.995);  // half-even on the exact double
  a = *s.get_account();
  EXPECT_EQ(a.balance, 2.67);
  EXPECT_EQ(a.equity, 0.12);
  EXPECT_EQ(a.buying_power, 100.0);
  s.update_balance(1);
  EXPECT_EQ(count("account"), 1);
  EXPECT_EQ(cell("SELECT id FROM account"), "1");
}

TEST_F(BrokerDbTest, AFolderThatDoesNotExistIsAnErrorNamingTheFile) {
  // The parent folder is missing, not just the file. The store does not create folders, so opening
  // fails.
  const fs::path missing = dir_ / "nope" / "stelvo.db";
  try {
    BrokerDb s(missing);
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(missing.string()));
  }
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

TEST_F(BrokerDbTest, AFileThatIsNotADatabaseIsNamedAndLeftUntouched) {
  // SQLite opens files lazily, so garbage is noticed by the first statement that reads the file,
  // not by the open itself.
  stelvo::test::expect_garbage_file_refused(db_, [&] { store(); }, "create its tables");
}

TEST_F(BrokerDbTest, ALockHeldLongerThanTheBusyTimeOutFailsNamingFileAndOperation) {
  auto s =
      BrokerDb({.db_path = db_, .clock = clock_, .busy_timeout = std::chrono::milliseconds(50)});
  // Written before the lock is taken, so the end of the test has a known balance to compare with.
  s.update_account(100, 100, 100);
  auto holder = raw();
  // IMMEDIATE takes the write lock at once. A plain BEGIN would hold no lock until its first
  // statement, and the store's write would go through.
  holder.exec("BEGIN IMMEDIATE");
  try {
    s.update_balance(5);
    ADD_FAILURE() << "wrote through a held lock";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(db_.string()));
    EXPECT_THAT(e.what(), HasSubstr("write the balance"));
    EXPECT_THAT(e.what(), HasSubstr("locked"));
  }
  holder.exec("ROLLBACK");
  // The refused write changed nothing, and the same store can be used again once the lock is gone.
  EXPECT_EQ(s.get_account()->balance, 100.0);
}

// Two stores writing the same new symbols and the account at once: the look-up and the
// write of each call are one transaction, so no writer meets another's fresh key.
TEST_F(BrokerDbTest, StoresOnOneFileWriteConcurrentlyWithoutKeyCollisions) {
  store();  // tables first
  std::atomic<int> failures = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The other captures are
    // references, which stay valid because the threads are joined before the locals go.
    writers.emplace_back([&, t] {
      BrokerDb mine({.db_path = db_, .clock = clock_});
      // i % 5 gives s0 to s4 twice per writer, so all four writers compete to insert the same five
      // symbols and later to update them.
      for (int i = 0; i < 10; ++i) {
        try {
          mine.update_position(fmt::format("s{}", i % 5), t, 1.0 + i);
          if (i % 2 == 0) {
            mine.update_balance(1000 + i);
          } else {
            mine.update_account(1, 2, 3);
          }
        } catch (const std::exception&) {
          // An exception that left the thread function would end the whole process, so it is
          // counted here and checked after the joins.
          ++failures;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count("positions"), 5);
  EXPECT_EQ(count("account"), 1);
}

}  // namespace
