/*
 * Stores orders as rows of one SQLite table and drives their status through SQL alone; no copy of
 * the queue is kept in memory. Queueing, listing, release and the status changes each take the
 * instance's mutex, then run a lambda on a connection from with_db. An order goes in as JSON text
 * built by order_data_text and comes out through record_of, which joins that text with the row's
 * other columns. Operations that change rows open an IMMEDIATE transaction, so what they read
 * cannot be altered by another connection before they write. An exception before the commit leaves
 * the table as it was.
 */
#include "stelvo/data/order_backlog.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "stelvo/common/logging.hpp"
#include "stelvo/common/sqlite.hpp"
#include "stelvo/utils/calendar_service.hpp"
#include "stelvo/utils/exchange_calendar.hpp"

namespace stelvo::data::order_backlog {

using common::datetime::DateTime;
using common::datetime::Instant;
using common::datetime::Zone;
using common::json::Json;
using utils::exchange_calendar::PSXExchangeCalendar;
namespace records = platform::broker_records;

namespace {

// Ids per status change of a release: well below SQLite's smallest limit on bound
// parameters (999 before 3.32), so any number of due orders can be released.
constexpr std::size_t kReleaseChunk = 500;

// IF NOT EXISTS leaves a table already in the file untouched, even when its columns differ from
// these. Editing this text therefore changes new files only.
constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS order_backlog (
    order_id TEXT PRIMARY KEY,
    order_data TEXT NOT NULL,
    queued_at TEXT NOT NULL,
    execute_at TEXT,
    status TEXT DEFAULT 'queued',
    bot_id TEXT,
    FOREIGN KEY (order_id) REFERENCES orders(id)
))sql";

constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_queue_status ON order_backlog(status)",
    "CREATE INDEX IF NOT EXISTS idx_queue_execute_at ON order_backlog(execute_at)",
};

std::shared_ptr<spdlog::logger> logger() {
  return common::logging::module_logger("stelvo.data.order_backlog");
}

// Returns whatever the body returns, by value, so a lambda can hand its vector or row count
// straight to the caller. `what` completes the description of the operation that is passed along
// with the path.
template <typename Body>
auto with_db(const std::filesystem::path& path, int busy_timeout_ms, std::string_view what,
             Body&& body) {
  return common::sqlite::with_connection(path, busy_timeout_ms, "Order backlog", what,
                                         std::forward<Body>(body));
}

// An empty bot id means the same as none: no filter, so rows of every bot match. The SQL text and
// the bind calls both depend on this test and must agree, or a placeholder would be left unbound
// or a bind would have no target.
bool filters_bot(const std::optional<std::string>& bot_id) {
  return bot_id.has_value() && !bot_id->empty();
}

// Holds only the order itself. The queue times and the bot id live in their own columns, so that
// SQL can filter and sort on them, and record_of adds them when a row is read.
std::string order_data_text(const Order& order) {
  Json data = Json::object();
  data["id"] = order.id;
  data["symbol"] = order.symbol;
  data["qty"] = order.qty;
  data["side"] = records::to_string(order.side);
  data["order_type"] = records::to_string(order.order_type);
  // The key is written even without a price: a price of 101.5 gives "price": 101.5, none gives
  // "price": null.
  data["price"] = order.price ? Json(*order.price) : Json(nullptr);
  data["time_in_force"] = records::to_string(order.time_in_force);
  return common::json::dumps(data);
}

// Keeps NULL apart from empty text, which getString alone would not do: NULL becomes JSON null, ''
// stays "".
Json optional_text(const SQLite::Column& c) {
  if (c.isNull()) return nullptr;
  return c.getString();
}

// The record of one row, or none (with a warning naming the order) when its order data is
// not a JSON object: one damaged row must not hold back every other order.
std::optional<Json> record_of(const std::filesystem::path& path, const std::string& order_id,
                              const std::string& order_data, const std::string& queued_at,
                              const std::optional<Json>& execute_at, const Json& bot_id) {
  std::optional<Json> record = common::json::try_loads(order_data);
  // Valid JSON of another kind, such as [1, 2], is refused too, because the members below can only
  // be added to an object.
  if (!record || !record->is_object()) {
    logger()->warn("Order backlog {} skipped order {}: its stored order data is not a JSON object",
                   path.string(), order_id);
    return std::nullopt;
  }
  (*record)["queued_at"] = queued_at;
  // Two kinds of absence meet here. std::nullopt, passed by dequeue_orders, omits the key; a JSON
  // null, passed by list for a NULL column, writes "execute_at": null.
  if (execute_at) (*record)["execute_at"] = *execute_at;
  (*record)["bot_id"] = bot_id;
  return record;
}

// Whether stored execute-at text denotes an instant not later than `now`. Text without
// offset counts as UTC, as SQLite's date functions read it.
bool is_due(const std::string& execute_at, Instant now) {
  const auto parsed = DateTime::try_parse(execute_at);
  if (!parsed) return false;
  const DateTime when = parsed->is_aware() ? *parsed : parsed->replace_zone(Zone::utc());
  return when.instant() <= now;
}

}  // namespace

// The members are initialised before the body runs, which matters because _init_queue_table
// already uses the path and the time-out. A null clock is replaced here, so later code calls
// clock_ without a check. The keeper is set up last, once the file and its table exist.
OrderBacklog::OrderBacklog(OrderBacklogOptions options)
    : db_path_(std::move(options.db_path)),
      clock_(options.clock ? std::move(options.clock) : common::datetime::system_clock()),
      market_is_open_(std::move(options.market_is_open)),
      busy_timeout_ms_(static_cast<int>(options.busy_timeout.count())) {
  _init_queue_table();
  keeper_ = common::sqlite::ConnectionKeeper(db_path_, busy_timeout_ms_, "Order backlog");
}

void OrderBacklog::_init_queue_table() {
  with_db(db_path_, busy_timeout_ms_, "create its table", [&](SQLite::Database& db) {
    // Table and indexes are created together: if one statement fails, tx is destroyed uncommitted
    // and none of them remains.
    SQLite::Transaction tx(db);
    db.exec(kCreateTable);
    for (const char* index : kIndexes) db.exec(index);
    tx.commit();
  });
}

// Asks the supplied function if there is one, otherwise the status service. A supplied function
// that throws leads straight to the weekly calendar; the service is not tried as a second source.
bool OrderBacklog::market_open_now() const {
  try {
    if (market_is_open_) return market_is_open_();
    return utils::calendar_service::get_calendar_service()->is_market_open();
  } catch (const std::exception& e) {
    // The weekly timetable is the offline answer whenever the status service cannot give one.
    logger()->debug("Market status unavailable ({}); using the weekly calendar", e.what());
    return PSXExchangeCalendar::is_market_open(clock_->now_in(Zone::utc()));
  }
}

void OrderBacklog::enqueue_order(const Order& order, const std::optional<std::string>& bot_id) {
  std::lock_guard guard(_lock);
  // Read once, under the mutex, so that queued_at and the opening derive from the same moment and
  // queue times follow the order in which callers got the lock.
  const DateTime now = clock_->now_in(Zone::utc());
  const DateTime opening = PSXExchangeCalendar::get_next_market_open(now);
  const std::string data = order_data_text(order);
  with_db(db_path_, busy_timeout_ms_, "queue an order", [&](SQLite::Database& db) {
    // The write lock is taken before the status is read. With a deferred transaction another
    // process could mark the order executed between the check and the replacement, and the mark
    // would be lost.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement current(db, "SELECT status FROM order_backlog WHERE order_id = ?");
    current.bind(1, order.id);
    // No row, or a row whose status is NULL (the column allows it), counts as not executed and may
    // be written.
    if (current.executeStep() && !current.getColumn(0).isNull() &&
        current.getColumn(0).getString() == "executed") {
      throw std::invalid_argument(fmt::format(
          "Order {} was already executed from the backlog {}; it is not queued again (remove "
          "it first to queue it anew).",
          order.id, db_path_.string()));
    }
    // The select may still stand on the order's row; resetting it ends the read before that same
    // row is replaced.
    current.reset();
    // REPLACE deletes the old row and inserts a new one, so an order queued again gets a new
    // queued_at and loses its earlier place in the release order. A row in "processing" goes back
    // to "queued" this way.
    SQLite::Statement q(db,
                        "INSERT OR REPLACE INTO order_backlog (order_id, order_data, queued_at, "
                        "execute_at, status, bot_id) VALUES (?, ?, ?, ?, 'queued', ?)");
    q.bind(1, order.id);
    q.bind(2, data);
    q.bind(3, now.isoformat());
    q.bind(4, opening.isoformat());
    // An empty bot id is stored as empty text, not NULL. No filter can select such rows by
    // themselves, since an empty filter means all bots.
    if (bot_id) {
      q.bind(5, *bot_id);
    } else {
      q.bind(5);  // NULL
    }
    q.exec();
    tx.commit();
  });
}

std::vector<BacklogOrderRecord> OrderBacklog::dequeue_orders(
    const std::optional<std::string>& bot_id) {
  // Asked before the mutex is taken, so a slow status service does not hold up other operations of
  // this instance.
  if (!market_open_now()) return {};
  std::lock_guard guard(_lock);
  // Read after the mutex is obtained, so an order that became due during the wait is released by
  // this call.
  const Instant now = clock_->now();
  const std::int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::string sql =
      "SELECT order_id, order_data, queued_at, bot_id, execute_at FROM order_backlog "
      "WHERE status = 'queued' AND execute_at IS NOT NULL AND unixepoch(execute_at) <= ?";
  if (filters_bot(bot_id)) sql += " AND bot_id = ?";
  // rowid orders rows queued within one microsecond as they were written.
  sql += " ORDER BY queued_at ASC, rowid ASC";
  return with_db(db_path_, busy_timeout_ms_, "release due orders", [&](SQLite::Database& db) {
    // Selection and status change in one write transaction: a second instance or process
    // on the file waits, then finds these rows no longer "queued".
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db, sql);
    // Whole seconds make the query a coarse filter. At 04:32:00.4 a row for 04:32:00.7 passes it,
    // since both floor to 04:32:00, and is_due then rejects it.
    q.bind(1, now_seconds);
    if (filters_bot(bot_id)) q.bind(2, *bot_id);
    std::vector<BacklogOrderRecord> released;
    std::vector<std::string> ids;
    while (q.executeStep()) {
      // The query compares whole seconds; the exact instant decides for a fractional time.
      if (!is_due(q.getColumn(4).getString(), now)) continue;
      std::string order_id = q.getColumn(0).getString();
      auto record =
          record_of(db_path_, order_id, q.getColumn(1).getString(), q.getColumn(2).getString(),
                    std::nullopt, optional_text(q.getColumn(3)));
      // Skipped before its id is collected, so the row is not marked and the warning returns with
      // each later release that reaches it.
      if (!record) continue;
      released.push_back(std::move(*record));
      // `ids` grows in step with `released`, so exactly the rows handed to the caller are marked.
      ids.push_back(std::move(order_id));
    }
    q.reset();
    // 1,200 ids take three updates of 500, 500 and 200. All run in the one transaction, so a
    // failure in the last also undoes the first two and no order is returned.
    for (std::size_t start = 0; start < ids.size(); start += kReleaseChunk) {
      const std::size_t n = std::min(kReleaseChunk, ids.size() - start);
      // The loop runs only while ids remain, so n is at least 1 and the list is never empty; n = 3
      // gives "?, ?, ?".
      std::string marks = "?";
      for (std::size_t i = 1; i < n; ++i) marks += ", ?";
      SQLite::Statement mark(db, fmt::format("UPDATE order_backlog SET status = 'processing' "
                                             "WHERE status = 'queued' AND order_id IN ({})",
                                             marks));
      for (std::size_t i = 0; i < n; ++i) mark.bind(static_cast<int>(i) + 1, ids[start + i]);
      mark.exec();
    }
    // The commit comes before the list is returned, so a caller never holds orders still marked
    // "queued". Without ids nothing was changed, and the transaction simply rolls back.
    if (!ids.empty()) tx.commit();
    return released;
  });
}

// Shared by both listings. `order_by` is pasted into the SQL because a placeholder cannot stand
// for a sort expression, so it must be a fixed text of this code, as both callers pass. One select
// sees one state of the table and needs no explicit transaction.
std::vector<BacklogOrderRecord> OrderBacklog::list(const char* status, const char* order_by,
                                                   const std::optional<std::string>& bot_id,
                                                   const char* what) const {
  std::string sql =
      "SELECT order_id, order_data, queued_at, execute_at, bot_id FROM order_backlog "
      "WHERE status = ?";
  if (filters_bot(bot_id)) sql += " AND bot_id = ?";
  sql += fmt::format(" ORDER BY {}", order_by);
  std::lock_guard guard(_lock);
  return with_db(db_path_, busy_timeout_ms_, what, [&](SQLite::Database& db) {
    SQLite::Statement q(db, sql);
    q.bind(1, status);
    if (filters_bot(bot_id)) q.bind(2, *bot_id);
    std::vector<BacklogOrderRecord> result;
    while (q.executeStep()) {
      auto record = record_of(db_path_, q.getColumn(0).getString(), q.getColumn(1).getString(),
                              q.getColumn(2).getString(), optional_text(q.getColumn(3)),
                              optional_text(q.getColumn(4)));
      if (record) result.push_back(std::move(*record));
    }
    return result;
  });
}

std::vector<BacklogOrderRecord> OrderBacklog::get_queued_orders(
    const std::optional<std::string>& bot_id) const {
  // All execute-at texts carry the exchange offset, so text order is time order; NULL
  // sorts first.
  return list("queued", "execute_at ASC, queued_at ASC, rowid ASC", bot_id, "list queued orders");
}

// Sorted as dequeue_orders sorts, by queue time and then by rowid.
std::vector<BacklogOrderRecord> OrderBacklog::get_processing_orders(
    const std::optional<std::string>& bot_id) const {
  return list("processing", "queued_at ASC, rowid ASC", bot_id, "list released orders");
}

// Changes the status alone. As execute_at is kept and has already passed, the rows are normally
// due at once and return to their former place by queued_at.
int OrderBacklog::requeue_processing_orders(const std::optional<std::string>& bot_id) {
  std::string sql = "UPDATE order_backlog SET status = 'queued' WHERE status = 'processing'";
  if (filters_bot(bot_id)) sql += " AND bot_id = ?";
  std::lock_guard guard(_lock);
  return with_db(db_path_, busy_timeout_ms_, "queue released orders again",
                 [&](SQLite::Database& db) {
                   SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
                   SQLite::Statement q(db, sql);
                   // The status is a literal in this statement, so the bot id is parameter 1 here
                   // and not 2 as in the selects.
                   if (filters_bot(bot_id)) q.bind(1, *bot_id);
                   const int changed = q.exec();
                   tx.commit();
                   return changed;
                 });
}

// The row is kept, not deleted, because enqueue_order recognises an executed order only by finding
// it here.
void OrderBacklog::mark_executed(const std::string& order_id) {
  std::lock_guard guard(_lock);
  with_db(db_path_, busy_timeout_ms_, "mark an order executed", [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db, "UPDATE order_backlog SET status = 'executed' WHERE order_id = ?");
    q.bind(1, order_id);
    q.exec();
    tx.commit();
  });
}

// Deleting an executed row also deletes the mark that enqueue_order checks, so the same id can be
// queued again afterwards.
void OrderBacklog::remove_queued_order(const std::string& order_id) {
  std::lock_guard guard(_lock);
  with_db(db_path_, busy_timeout_ms_, "remove an order", [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db, "DELETE FROM order_backlog WHERE order_id = ?");
    q.bind(1, order_id);
    q.exec();
    tx.commit();
  });
}

}  // namespace stelvo::data::order_backlog
