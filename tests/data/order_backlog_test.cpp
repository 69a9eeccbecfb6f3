/*
 * Tests a SQLite-backed queue that holds orders until the next market opening and hands them out
 * once. A row goes from queued to processing when it is released and to executed when the caller
 * reports back; it can also be put back to queued, or be removed. Release depends on the market
 * being open and on the row's execution time having come, so the tests steer a shared fixed clock
 * and a replaceable market status. Many of them read or alter the table through a second, raw
 * connection, and the last ones let threads, processes and a held lock compete for one file.
 */
#include "stelvo/data/order_backlog.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stelvo/common/json.hpp"
#include "stelvo/data/broker_db.hpp"
#include "stelvo/utils/bot_registry.hpp"
#include "support/log_capture.hpp"
#include "support/program_run.hpp"
#include "support/sqlite_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace stelvo::data::order_backlog;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::FixedClock;
using stelvo::common::datetime::Zone;
using stelvo::common::json::Json;
using stelvo::platform::broker_records::OrderSide;
using stelvo::platform::broker_records::OrderType;
using stelvo::platform::broker_records::TimeInForce;
using stelvo::test::read_file;
using stelvo::test::TempDir;
using stelvo::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 2025-01-19 is a Sunday; Monday's session is 09:30-15:30 exchange time, 04:30-10:30 UTC.
DateTime utc(int day, int hour, int minute = 0, int second = 0, int micro = 0) {
  // Year and month are fixed at January 2025, so a test names a day and a UTC time; exchange time
  // is five hours ahead.
  return DateTime::aware(Zone::utc(), 2025, 1, day, hour, minute, second, micro);
}
const DateTime kSunday = utc(19, 20);
const DateTime kMondayOpen = utc(20, 4, 30);  // 09:30+05:00
const DateTime kMondayMidday = utc(20, 7);

// Passing a price makes a limit order, leaving it out a market order. created_at stays Sunday
// whatever the clock says, so queue times in the tests come from the clock and not from here.
Order order(std::string id, std::optional<double> price = std::nullopt) {
  return {.id = std::move(id),
          .symbol = "OGDC",
          .qty = 100,
          .side = OrderSide::BUY,
          .order_type = price ? OrderType::LIMIT : OrderType::MARKET,
          .time_in_force = TimeInForce::DAY,
          .price = price,
          .created_at = kSunday};
}

std::vector<std::string> ids(const std::vector<BacklogOrderRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.at("id").get<std::string>());
  return out;
}

// Keeps the record's own iteration order, so comparing with ElementsAre checks the order of the
// members as well as their names.
std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (const auto& item : record.items()) out.push_back(item.key());
  return out;
}

// Each call to backlog() builds a new instance on the same file and clock, which is how tests play
// a restart. The status callback reads the fixture's flags when it is called, so a test can change
// them after building the instance.
class OrderBacklogTest : public ::testing::Test {
 protected:
  OrderBacklog backlog() {
    return OrderBacklog({.db_path = db_, .clock = clock_, .market_is_open = [this] {
                           // Counted before the possible throw, so a failing call is counted too.
                           ++status_calls_;
                           if (status_fails_) throw std::runtime_error("status service down");
                           return market_open_;
                         }});
  }
  SQLite::Database raw() { return stelvo::test::open_raw(db_); }
  // Reads one cell past the class under test; a NULL cell comes back as nullopt.
  std::optional<std::string> column(const std::string& id, const std::string& name) {
    return stelvo::test::cell_of(db_, "order_backlog", "order_id", id, name);
  }
  // Queues `id` on Sunday evening: due from Monday's opening.
  void queue_sunday(OrderBacklog& b, const std::string& id,
                    const std::optional<std::string>& bot = std::nullopt) {
    clock_->set(kSunday);
    b.enqueue_order(order(id, 101.5), bot);
  }

  // Must stay above db_, whose initializer uses it: members are initialized in the order of their
  // declaration.
  TempDir dir_;
  fs::path db_ = dir_ / "stelvo.db";
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(kSunday);
  bool market_open_ = true;
  bool status_fails_ = false;
  int status_calls_ = 0;
};

TEST_F(OrderBacklogTest, NewFileGetsTheTableWithItsKeyIndexesAndForeignKey) {
  auto b = backlog();
  {
    auto db = raw();
    EXPECT_THAT(stelvo::test::column_names(db, "order_backlog"), ElementsAre("order_id", "order_data", "queued_at", "execute_at", "status",
                                     "bot_id"));
    SQLite::Statement fk(db, "PRAGMA foreign_key_list(order_backlog)");
    ASSERT_TRUE(fk.executeStep());
    EXPECT_EQ(fk.getColumn(2).getString(), "orders");
    EXPECT_EQ(fk.getColumn(3).getString(), "order_id");
    EXPECT_EQ(fk.getColumn(4).getString(), "id");
    std::set<std::string> indexes;
    SQLite::Statement idx(
        db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
    while (idx.executeStep()) indexes.insert(idx.getColumn(0).getString());
    EXPECT_EQ(indexes, (std::set<std::string>{"idx_queue_execute_at", "idx_queue_status"}));
  }
  // No orders table in this file, and none needed: foreign keys are not enforced.
  b.enqueue_order(order("o1"));
  EXPECT_EQ(column("o1", "status"), "queued");
}

// The default file holds the broker store's, the backlog's and the registry's tables side
// by side; each store touches only its own.
TEST_F(OrderBacklogTest, ThreeStoresShareOneFile) {
  stelvo::data::broker_db::BrokerDb broker(db_);
  auto b = backlog();
  stelvo::utils::bot_registry::BotRegistry registry(db_, "alice");
  Order o = order("o1");
  broker.save_order(o);
  b.enqueue_order(o, "bot-1");
  registry.register_bot("bot-1");
  broker.clear_all();
  EXPECT_TRUE(broker.get_orders().empty());
  EXPECT_THAT(ids(b.get_queued_orders()), ElementsAre("o1"));  // its order row is gone: fine
  EXPECT_THAT(registry.get_active_bots(), ElementsAre("bot-1"));
  stelvo::data::broker_db::BrokerDb reopened(db_);  // every creation is conditional
  EXPECT_THAT(ids(OrderBacklog(db_).get_queued_orders()), ElementsAre("o1"));
}

TEST_F(OrderBacklogTest, AnOrderWhoseDataCannotBeBuiltWritesNothing) {
  auto b = backlog();
  Order o = order("o1");
  // The enum accepts the cast, so the failure arises only when the value is turned into text, and
  // that has to happen before a row is written.
  o.time_in_force = static_cast<TimeInForce>(17);  // no text value
  EXPECT_THROW(b.enqueue_order(o), std::invalid_argument);
  EXPECT_THAT(b.get_queued_orders(), IsEmpty());
}

TEST_F(OrderBacklogTest, EmptyTableReleasesNothingAndWritesNothing) {
  auto b = backlog();
  clock_->set(kMondayMidday);
  // Comparing the file's bytes catches even a write that leaves the rows as they were. The market
  // is open here, so the closed-market shortcut does not explain the result.
  const std::string before = read_file(db_);
  EXPECT_THAT(b.dequeue_orders(), IsEmpty());
  EXPECT_THAT(b.get_queued_orders(), IsEmpty());
  EXPECT_EQ(read_file(db_), before);
}

TEST_F(OrderBacklogTest, QueuedRowHoldsTheOrderDataInItsExactLayoutAndTheTimes) {
  auto b = backlog();
  clock_->set(utc(19, 20, 0, 0, 250));
  Order o = order("o1", 101.5);
  o.symbol = "\xC3\x84ZZ";  // "ÄZZ": escaped in the stored text
  o.side = OrderSide::SELL;
  o.status = stelvo::platform::broker_records::OrderStatus::FILLED;  // not stored
  b.enqueue_order(o);
  EXPECT_EQ(column("o1", "order_data"),
            R"({"id": "o1", "symbol": "\u00c4ZZ", "qty": 100, "side": "sell", )"
            R"("order_type": "limit", "price": 101.5, "time_in_force": "day"})");
  EXPECT_EQ(column("o1", "queued_at"), "2025-01-19T20:00:00.000250+00:00");
  // Stored with the exchange's offset while queued_at is in UTC. 09:30+05:00 is 04:30 UTC, so the
  // two columns can't be compared as plain text.
  EXPECT_EQ(column("o1", "execute_at"), "2025-01-20T09:30:00+05:00");
  EXPECT_EQ(column("o1", "status"), "queued");
  EXPECT_EQ(column("o1", "bot_id"), std::nullopt);

  b.enqueue_order(order("o2"), "bot-7");
  // A missing price is written as null, not left out, so every stored order has the same members.
  EXPECT_THAT(*column("o2", "order_data"), HasSubstr(R"("price": null)"));
  EXPECT_EQ(column("o2", "bot_id"), "bot-7");
}

TEST_F(OrderBacklogTest, RecordsCarryTheStoredMembersThenTheColumnsInOrder) {
  auto b = backlog();
  queue_sunday(b, "o1");
  b.enqueue_order(order("o2"));  // no price, no bot
  const auto listed = b.get_queued_orders();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_THAT(keys(listed[0]), ElementsAre("id", "symbol", "qty", "side", "order_type", "price",
                                           "time_in_force", "queued_at", "execute_at", "bot_id"));
  EXPECT_EQ(listed[0]["execute_at"], "2025-01-20T09:30:00+05:00");
  EXPECT_EQ(listed[0]["queued_at"], "2025-01-19T20:00:00+00:00");
  clock_->set(kMondayMidday);
  const auto released = b.dequeue_orders();
  ASSERT_EQ(released.size(), 2u);
  // A released record has no execute_at, unlike a listed one; code that needs the time must take
  // it from a listing.
  EXPECT_THAT(keys(released[0]), ElementsAre("id", "symbol", "qty", "side", "order_type", "price",
                                             "time_in_force", "queued_at", "bot_id"));
  EXPECT_EQ(released[0]["qty"], 100);
  EXPECT_EQ(released[0]["price"], 101.5);
  EXPECT_TRUE(released[1]["price"].is_null());
  EXPECT_TRUE(released[1]["bot_id"].is_null());
}

TEST_F(OrderBacklogTest, ClosedMarketReleasesNothingWithoutOpeningTheFile) {
  auto b = backlog();
  queue_sunday(b, "o1");
  clock_->set(kMondayMidday);
  market_open_ = false;
  // With the file gone, a release that touched the database before asking for the market status
  // would show up as a new file.
  fs::remove(db_);
  EXPECT_THAT(b.dequeue_orders(), IsEmpty());
  EXPECT_FALSE(fs::exists(db_));  // an opened connection would have created it
  EXPECT_EQ(status_calls_, 1);
}

TEST_F(OrderBacklogTest, AFailingStatusServiceLeavesTheDecisionToTheWeeklyCalendar) {
  auto b = backlog();
  queue_sunday(b, "o1");
  status_fails_ = true;
  // 07:00 UTC is 12:00 at the exchange, inside weekday session hours, so it is the day alone that
  // closes the market.
  clock_->set(utc(25, 7));  // Saturday: closed by the calendar, though due
  EXPECT_THAT(b.dequeue_orders(), IsEmpty());
  EXPECT_EQ(column("o1", "status"), "queued");
  // The service is still failing here; the calendar can open the market as well as close it.
  clock_->set(kMondayMidday);  // open by the calendar
  EXPECT_THAT(ids(b.dequeue_orders()), ElementsAre("o1"));
}

TEST_F(OrderBacklogTest, AnOrderBecomesDueAtTheInstantOfItsExecutionTime) {
  auto b = backlog();
  queue_sunday(b, "o1");
  // The limit is inclusive: 04:29:59.999999 UTC is too early, 04:30:00 is due. The market status
  // says open both times, so only the execution time holds the order back.
  clock_->set(kMondayOpen - std::chrono::microseconds(1));
  EXPECT_THAT(b.dequeue_orders(), IsEmpty());
  clock_->set(kMondayOpen);
  EXPECT_THAT(ids(b.dequeue_orders()), ElementsAre("o1"));
}

TEST_F(OrderBacklogTest, AnOrderQueuedDuringASessionWaitsForTheNextOpening) {
  auto b = backlog();
  clock_->set(kMondayMidday);
  b.enqueue_order(order("o1"));
  // Queued at 12:00 exchange time on Monday, the order gets Tuesday's opening, not the session
  // already running.
  EXPECT_EQ(column("o1", "execute_at"), "2025-01-21T09:30:00+05:00");
  clock_->set(utc(20, 10, 29));  // late Monday, still open
  EXPECT_THAT(b.dequeue_orders(), IsEmpty());
  clock_->set(utc(21, 4, 30));
  EXPECT_THAT(ids(b.dequeue_orders()), ElementsAre("o1"));
}

TEST_F(OrderBacklogTest, DueOrdersComeOldestQueuedFirstWhateverTheirExecutionTimes) {
  auto b = backlog();
  queue_sunday(b, "first");
  // The second's difference gives the two rows distinct queue times, which the release order below
  // depends on.
  clock_->advance(std::chrono::seconds(1));
  b.enqueue_order(order("second"));
  // A later execution time for the older order changes the listing, not the release.
  raw().exec(
      "UPDATE order_backlog SET execute_at = '2025-01-20T10:00:00+05:00' "
      "WHERE order_id = 'first'");
  // The listing sorts by execution time, 09:30 before 10:00. By Monday noon both are due, and the
  // release goes by queue time instead.
  EXPECT_THAT(ids(b.get_queued_orders()), ElementsAre("second", "first"));
  clock_->set(kMondayMidday);
  EXPECT_THAT(ids(b.dequeue_orders()), ElementsAre("first", "second"));
}

TEST_F(OrderBacklogTest, ListingShowsDueAndWaitingOrdersEarliestFirstAndChangesNothing) {
  auto b = backlog();
  clock_->set(kMondayMidday);
  // Queued first in the test but due last, so insertion order can't produce the expected listing.
  b.enqueue_order(order("tuesday"));
  queue_sunday(b, "monday");
  b.enqueue_order(order("no-time"));
  // SQLite sorts NULL before other values in ascending order, which puts this row at the head of
  // the listing.
  raw().exec("UPDATE order_backlog SET execute_at = NULL WHERE order_id = 'no-time'");
  clock_->set(kMondayMidday);
  const std::string before = read_file(db_);
  EXPECT_THAT(ids(b.get_queued_orders()), ElementsAre("no-time", "monday", "tuesday"));
  EXPECT_EQ(read_file(db_), before);
  // A row without an execution time is never due.
  EXPECT_THAT(ids(b.dequeue_orders()), ElementsAre("monday"));
}

TEST_F(OrderBacklogTest, BotFilterAppliesOnlyToANonEmptyBotId) {
  auto b = backlog();
  // The three rows share one queue time and one execution time, so the expected lists also require
  // ties to keep the order of insertion.
  queue_sunday(b, "b1-order", "b1");
  queue_sunday(b, "b2-order", "b2");
  queue_sunday(b, "anon");
  EXPECT_THAT(ids(b.get_queued_orders("b1")), ElementsAre("b1-order"));
  // An empty id means no filter, just like a missing one; it does not select the orders without a
  // bot.
  EXPECT_THAT(ids(b.get_queued_orders("")), ElementsAre("b1-order", "b2-order", "anon"));
  clock_->set(kMondayMidday);
  EXPECT_THAT(ids(b.dequeue_orders("b1")), ElementsAre("b1-order"));
  EXPECT_EQ(column("b2-order", "status"), "queued");
  EXPECT_EQ(column("anon", "status"), "queued");
  EXPECT_THAT(b.dequeue_orders("nobody"), IsEmpty());
  EXPECT_THAT(ids(b.dequeue_orders("")), ElementsAre("b2-order", "anon"));
}

TEST_F(OrderBacklogTest, AReleasedOrderIsReleasedOnceThenExecuted) {
  auto b = backlog();
  queue_sunday(b, "o1");
  clock_->set(kMondayMidday);
  EXPECT_THAT(ids(b.dequeue_orders()), ElementsAre("o1"));
  // The release itself sets this status, so a second call finds nothing to hand out even before
  // the caller has reported the order as executed.
  EXPECT_EQ(column("o1", "status"), "processing");
  EXPECT_THAT(b.dequeue_orders(), IsEmpty());
  EXPECT_THAT(b.get_queued_orders(), IsEmpty());
  b.mark_executed("o1");
  EXPECT_EQ(column("o1", "status"), "executed");
}

TEST_F(OrderBacklogTest, QueuingAReleasedOrderAgainReplacesItsRowAsQueued) {
  auto b = backlog();
  queue_sunday(b, "o1", "b1");
  clock_->set(kMondayMidday);
  b.dequeue_orders();
  Order changed = order("o1", 99.0);
  changed.qty = 5;
  b.enqueue_order(changed, "b2");  // during Monday's session: due on Tuesday
  auto db = raw();
  SQLite::Statement q(db, "SELECT COUNT(*) FROM order_backlog");
  q.executeStep();
  // The order id is the key, so queuing again overwrites the row with new data, bot and times
  // instead of adding a second one.
  EXPECT_EQ(q.getColumn(0).getInt(), 1);
  EXPECT_EQ(column("o1", "status"), "queued");
  EXPECT_EQ(column("o1", "bot_id"), "b2");
  EXPECT_EQ(column("o1", "queued_at"), "2025-01-20T07:00:00+00:00");
  EXPECT_EQ(column("o1", "execute_at"), "2025-01-21T09:30:00+05:00");
  EXPECT_THAT(*column("o1", "order_data"), HasSubstr(R"("qty": 5)"));
}

// Queuing an executed order again would execute it a second time.
TEST_F(OrderBacklogTest, AnExecutedOrderIsNotQueuedAgain) {
  auto b = backlog();
  queue_sunday(b, "o1");
  b.mark_executed("o1");  // straight from "queued"
  clock_->set(kMondayMidday);
  EXPECT_THAT(b.dequeue_orders(), IsEmpty());
  // Kept for comparison: the refused call carries another price, and none of it may reach the row.
  const auto data = column("o1", "order_data");
  try {
    b.enqueue_order(order("o1", 1.0));
    FAIL() << "queued again";
  } catch (const std::invalid_argument& e) {
    // The message has to name both the order and the status that blocks it.
    EXPECT_THAT(e.what(), HasSubstr("o1"));
    EXPECT_THAT(e.what(), HasSubstr("executed"));
  }
  EXPECT_EQ(column("o1", "status"), "executed");
  EXPECT_EQ(column("o1", "order_data"), data);
  // The refusal rests on the executed row alone. Once that row is removed nothing remembers the
  // order, and the same id can be queued and released again.
  b.remove_queued_order("o1");
  b.enqueue_order(order("o1"));
  EXPECT_EQ(column("o1", "status"), "queued");
}

TEST_F(OrderBacklogTest, UnknownIdsChangeNothing) {
  auto b = backlog();
  queue_sunday(b, "o1");
  const std::string before = read_file(db_);
  EXPECT_NO_THROW(b.mark_executed("ghost"));
  EXPECT_NO_THROW(b.remove_queued_order("ghost"));
  // Updating or deleting a row that does not exist must leave the file byte for byte as it was.
  EXPECT_EQ(read_file(db_), before);
  EXPECT_EQ(column("o1", "status"), "queued");
  b.remove_queued_order("o1");
  EXPECT_THAT(b.get_queued_orders(), IsEmpty());
}

// A process that dies between release and report leaves "processing" rows behind: a later
// instance sees them and can hand them out again.
TEST_F(OrderBacklogTest, OrdersLeftProcessingByACrashAreListedAndCanBeReleasedAgain) {
  {
    auto crashed = backlog();
    queue_sunday(crashed, "a", "b1");
    queue_sunday(crashed, "b", "b2");
    clock_->set(kMondayMidday);
    // The release marks both rows, then the instance goes out of scope without reporting either as
    // executed.
    EXPECT_EQ(crashed.dequeue_orders().size(), 2u);
  }
  auto b = backlog();
  const auto stuck = b.get_processing_orders();
  EXPECT_THAT(ids(stuck), ElementsAre("a", "b"));
  EXPECT_EQ(stuck[0]["execute_at"], "2025-01-20T09:30:00+05:00");
  EXPECT_THAT(ids(b.get_processing_orders("b2")), ElementsAre("b"));
  // The result is the number of rows put back, here only b1's.
  EXPECT_EQ(b.requeue_processing_orders("b1"), 1);
  EXPECT_THAT(ids(b.dequeue_orders()), ElementsAre("a"));
  // Order a was released again just above and b was still processing, which makes two; the next
  // call finds none left.
  EXPECT_EQ(b.requeue_processing_orders(), 2);
  EXPECT_EQ(b.requeue_processing_orders(), 0);
  EXPECT_THAT(ids(b.dequeue_orders()), ElementsAre("a", "b"));
}

TEST_F(OrderBacklogTest, AnUnreadableRowIsSkippedWithAWarningAndHoldsBackNothing) {
  auto b = backlog();
  queue_sunday(b, "good-1");
  queue_sunday(b, "broken");
  queue_sunday(b, "not-object");
  queue_sunday(b, "good-2");
  // Two kinds of damage: text that is cut short and does not parse, and below it valid JSON that
  // is an array instead of an object.
  raw().exec("UPDATE order_backlog SET order_data = '{\"id\": ' WHERE order_id = 'broken'");
  raw().exec("UPDATE order_backlog SET order_data = '[1, 2]' WHERE order_id = 'not-object'");
  stelvo::test::LogCapture log("stelvo.data.order_backlog", spdlog::level::info);
  EXPECT_THAT(ids(b.get_queued_orders()), ElementsAre("good-1", "good-2"));
  clock_->set(kMondayMidday);
  // The damaged rows lie between the good ones, so stopping at the first of them would lose
  // good-2.
  EXPECT_THAT(ids(b.dequeue_orders()), ElementsAre("good-1", "good-2"));
  EXPECT_THAT(log.text(), HasSubstr("broken"));
  EXPECT_THAT(log.text(), HasSubstr("not-object"));
  EXPECT_EQ(column("broken", "status"), "queued");  // kept for whoever repairs or removes it
}

TEST_F(OrderBacklogTest, ManyDueOrdersAreReleasedInOneCall) {
  auto b = backlog();
  auto db = raw();
  SQLite::Transaction tx(db);
  // The insert names no status, so the rows rely on the column's default to count as queued.
  SQLite::Statement ins(db,
                        "INSERT INTO order_backlog (order_id, order_data, queued_at, execute_at) "
                        "VALUES (?, ?, ?, '2025-01-20T09:30:00+05:00')");
  const int n = 1234;  // more ids than one status change binds
  for (int i = 0; i < n; ++i) {
    const std::string id = fmt::format("o{:05}", i);
    ins.bind(1, id);
    ins.bind(2, fmt::format(R"({{"id": "{}"}})", id));
    // The row number becomes the microseconds, .000000 up to .001233, so queue times rise with the
    // ids and the first and last released order are known.
    ins.bind(3, fmt::format("2025-01-19T20:00:00.{:06}+00:00", i));
    ins.exec();
    // A stepped statement must be reset before it can be bound and run again.
    ins.reset();
  }
  tx.commit();
  clock_->set(kMondayMidday);
  const auto released = b.dequeue_orders();
  ASSERT_EQ(released.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(released.front()["id"], "o00000");
  EXPECT_EQ(released.back()["id"], "o01233");
  // Counts rows in any other status, so a batch that was returned but not marked would be noticed.
  SQLite::Statement left(db, "SELECT COUNT(*) FROM order_backlog WHERE status != 'processing'");
  left.executeStep();
  EXPECT_EQ(left.getColumn(0).getInt(), 0);
}

// Instances on one file, each on its own thread, release every order exactly once.
TEST_F(OrderBacklogTest, InstancesSharingAFileNeverReleaseAnOrderTwice) {
  {
    auto b = backlog();
    for (int i = 0; i < 60; ++i)
      queue_sunday(b, fmt::format("o{}", i), fmt::format("bot{}", i % 3));
  }
  clock_->set(kMondayMidday);
  // Sized before the threads start, and each thread appends to its own element, so the results
  // need no lock.
  std::vector<std::vector<std::string>> got(4);
  std::atomic<int> errors = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      try {
        // Uses its own status callback because the fixture's increments a plain int, which would
        // be a data race between threads.
        OrderBacklog mine({.db_path = db_, .clock = clock_, .market_is_open = [] { return true; }});
        // Even rounds filter by bot and odd ones take everything. Thread 1 asks for bot1, bot0 and
        // bot2 in rounds 0, 2 and 4, so filtered and unfiltered releases overlap on the same rows.
        for (int round = 0; round < 5; ++round) {
          const std::optional<std::string> bot =
              round % 2 == 0 ? std::optional<std::string>(fmt::format("bot{}", (t + round) % 3))
                             : std::nullopt;
          for (const auto& r : mine.dequeue_orders(bot)) got[t].push_back(r["id"]);
        }
      } catch (const std::exception&) {
        // An exception leaving a thread's function would end the whole program, so it is counted
        // here and checked after the join.
        ++errors;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors, 0);
  // The multiset keeps repeats. Total and distinct count are both needed: one order lost and
  // another released twice would still add up to 60.
  std::multiset<std::string> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 60u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 60u);
}

// Two processes queue and release on one file at once; every order is released once.
TEST_F(OrderBacklogTest, TwoProcessesOnOneFileNeverReleaseAnOrderTwice) {
  // Creating the table before the fork keeps its creation out of the competition between the two
  // processes.
  backlog();  // table first
  const fs::path child_out = dir_ / "child.txt";
  // Runs in both processes, and each builds its own clock and instance after the fork, because a
  // SQLite connection must not be carried across one. The prefix keeps their ids apart. A release
  // may well return the other side's orders.
  const auto run = [&](const std::string& prefix) {
    std::vector<std::string> released;
    auto clock = std::make_shared<FixedClock>(kSunday);
    OrderBacklog mine({.db_path = db_, .clock = clock, .market_is_open = [] { return true; }});
    for (int i = 0; i < 25; ++i) {
      clock->set(kSunday);
      mine.enqueue_order(order(fmt::format("{}{}", prefix, i)));
      clock->set(kMondayMidday);
      for (const auto& r : mine.dequeue_orders()) released.push_back(r["id"]);
    }
    return released;
  };
  const pid_t child = stelvo::test::fork_single_threaded();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int code = 0;
    try {
      // The child can't share memory with the parent, so its ids travel through a file. The stream
      // closes at the end of the try block, which matters because _exit does not flush it.
      std::ofstream out(child_out);
      for (const auto& id : run("c")) out << id << "\n";
    } catch (...) {
      code = 1;
    }
    // Leaves at once, so the child neither goes on with the rest of the test nor runs the
    // fixture's destructors, which belong to the parent.
    _exit(code);
  }
  std::vector<std::string> mine = run("p");
  int status = 0;
  // Waiting for the child comes before the final release and the reading of its file; earlier, it
  // could still be queuing or writing.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  clock_->set(kMondayMidday);
  for (const auto& r : backlog().dequeue_orders()) mine.push_back(r["id"]);  // stragglers
  std::istringstream theirs(read_file(child_out));
  for (std::string id; std::getline(theirs, id);) mine.push_back(id);
  // 25 orders from each process; as with the threads, total and distinct count together rule out
  // both loss and repetition.
  EXPECT_EQ(mine.size(), 50u);
  EXPECT_EQ(std::set<std::string>(mine.begin(), mine.end()).size(), 50u);
}

TEST_F(OrderBacklogTest, AGarbageFileIsNamedAndLeftUntouched) {
  // Building an instance is enough to reach the file, since the constructor creates the table.
  stelvo::test::expect_garbage_file_refused(db_, [&] { backlog(); }, "create its table");
}

TEST_F(OrderBacklogTest, ALockedFileFailsTheReleaseNamingFileAndOperationAndMarksNothing) {
  // Built by hand instead of through backlog() to set a short busy timeout, so the test waits
  // about 50 ms for the lock.
  auto b = OrderBacklog({.db_path = db_,
                         .clock = clock_,
                         .market_is_open = [] { return true; },
                         .busy_timeout = std::chrono::milliseconds(50)});
  queue_sunday(b, "o1");
  clock_->set(kMondayMidday);
  auto holder = raw();
  // IMMEDIATE takes the write lock right away; a plain BEGIN would hold no lock yet, and the
  // release would go through.
  holder.exec("BEGIN IMMEDIATE");
  try {
    b.dequeue_orders();
    // ADD_FAILURE records the failure and carries on, so the rollback below still runs; FAIL would
    // return from the test here.
    ADD_FAILURE() << "released through a held lock";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(db_.string()));
    EXPECT_THAT(e.what(), HasSubstr("release due orders"));
  }
  holder.exec("ROLLBACK");
  EXPECT_EQ(column("o1", "status"), "queued");
}

}  // namespace
