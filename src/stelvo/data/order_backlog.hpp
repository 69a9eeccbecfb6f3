// The off-hours order backlog: orders submitted while the exchange is closed wait in a
// SQLite table until the market is open and the next session opening, taken when they
// were queued, has come. The backlog executes nothing: its caller executes each released
// order and reports it back (mark_executed), or drops it (remove_queued_order).
//
// Table "order_backlog" (frozen):
//   order_id TEXT PRIMARY KEY, order_data TEXT NOT NULL (the order as JSON, below),
//   queued_at TEXT NOT NULL (UTC, ISO text with microseconds unless zero, "+00:00"),
//   execute_at TEXT (the next session opening when queued, exchange time to the second,
//   "+05:00"), status TEXT DEFAULT 'queued' ("queued", "processing", "executed"),
//   bot_id TEXT (NULL when none was given),
//   FOREIGN KEY (order_id) REFERENCES orders(id): the broker store's orders. No connection
//   switches foreign-key enforcement on, so a backlog row needs no order row.
//   Indexes idx_queue_status (status) and idx_queue_execute_at (execute_at).
// Order data, one line, keys in this order:
//   {"id": ..., "symbol": ..., "qty": ..., "side": ..., "order_type": ..., "price": ...,
//    "time_in_force": ...}
// with ", " and ": " separators, non-ASCII characters as \u escapes, the enumerations as
// their text values and null for an order without a price.
//
// Life of a row: enqueue_order makes it "queued"; dequeue_orders releases due rows to
// "processing"; mark_executed makes any row "executed"; remove_queued_order deletes it.
// A "processing" row whose caller died before reporting back stays listed by
// get_processing_orders until requeue_processing_orders (or enqueue_order of the same
// order) makes it "queued" again. An "executed" row is never queued again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/sqlite_keeper.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/platform/broker_records.hpp"

namespace stelvo::data::order_backlog {

using platform::broker_records::Order;

// One backlog row handed to the caller: the stored order data's members in their stored
// order, then "queued_at", then ("execute_at", only from the listing operations), then
// "bot_id" (null when the row has none). Frozen keys.
using BacklogOrderRecord = common::json::Json;

struct OrderBacklogOptions {
  // The database file (default "stelvo.db", relative to the working directory), created
  // when missing; its folder must exist.
  std::filesystem::path db_path = "stelvo.db";
  // Source of `queued_at`, of the next opening and of the due test; null reads the
  // system clock.
  std::shared_ptr<const common::datetime::Clock> clock = nullptr;
  // Whether the market is open now. Null asks the process's market-status service
  // (get_calendar_service). When it throws, the weekly exchange calendar decides.
  std::function<bool()> market_is_open = nullptr;
  // How long an operation waits for a lock held by another connection before it fails.
  std::chrono::milliseconds busy_timeout{5000};
};

// The backlog on one file. Thread-safe: one instance serialises its own operations with
// a mutex; instances and processes sharing the file are serialised by SQLite, and the
// release of due orders is one write transaction, so no order is ever released to two
// callers. Every operation opens its own connection (busy time-out 5 seconds by default) and
// commits before it returns.
//
// Database errors (a file that cannot be opened or is not a database, a lock held longer
// than the busy time-out) reach the caller as std::runtime_error naming the file and the
// operation; the operation's transaction is rolled back.
class OrderBacklog {
 public:
  // Creates the file, the table and its indexes when missing; existing rows stay.
  explicit OrderBacklog(OrderBacklogOptions options = {});
  explicit OrderBacklog(std::filesystem::path db_path)
      : OrderBacklog(OrderBacklogOptions{.db_path = std::move(db_path)}) {}
  OrderBacklog(const OrderBacklog&) = delete;
  OrderBacklog& operator=(const OrderBacklog&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Queues the order for the next session opening of the weekly calendar (a later
  // session when the market is open now), with status "queued", `queued_at` now and the
  // given bot id. A row with the same id in "queued" or "processing" is replaced whole.
  // Does not look at the market. Throws std::invalid_argument naming the order when its
  // row is already "executed": queuing it again would execute it twice (remove it first
  // to queue it anew); the row is left as it was.
  void enqueue_order(const Order& order, const std::optional<std::string>& bot_id = std::nullopt);

  // When the market is open: releases every "queued" row whose `execute_at` instant is not
  // later than now (rows without `execute_at` never), only the given bot's rows when
  // `bot_id` is non-empty, oldest `queued_at` first, and marks them "processing" in the
  // same write transaction. When the market is closed: an empty list, without opening the
  // file. A row whose order data cannot be read is skipped with a warning naming its id
  // and left "queued"; the others are released.
  std::vector<BacklogOrderRecord> dequeue_orders(
      const std::optional<std::string>& bot_id = std::nullopt);

  // Every "queued" row, due or not (of the given bot when `bot_id` is non-empty), earliest
  // `execute_at` first (rows without one first), with "execute_at" in each record.
  // Changes nothing and does not ask the market. Unreadable rows are skipped with a
  // warning naming their id.
  std::vector<BacklogOrderRecord> get_queued_orders(
      const std::optional<std::string>& bot_id = std::nullopt) const;

  // Rows released but neither reported executed nor removed, oldest `queued_at` first,
  // in the layout of get_queued_orders. After a crash of the process that released them
  // these are the orders whose outcome is unknown. Changes nothing.
  std::vector<BacklogOrderRecord> get_processing_orders(
      const std::optional<std::string>& bot_id = std::nullopt) const;

  // Returns every "processing" row (of the given bot when `bot_id` is non-empty) to
  // "queued", keeping its times, so that the next dequeue_orders releases it again.
  // Returns the number of rows changed. Only for orders known not to have been executed.
  int requeue_processing_orders(const std::optional<std::string>& bot_id = std::nullopt);

  // Sets the row to "executed", whatever its status; an unknown id changes nothing.
  void mark_executed(const std::string& order_id);

  // Deletes the row, whatever its status; an unknown id changes nothing.
  void remove_queued_order(const std::string& order_id);

 private:
  void _init_queue_table();
  bool market_open_now() const;
  std::vector<BacklogOrderRecord> list(const char* status, const char* order_by,
                                       const std::optional<std::string>& bot_id,
                                       const char* what) const;

  const std::filesystem::path db_path_;
  const std::shared_ptr<const common::datetime::Clock> clock_;
  const std::function<bool()> market_is_open_;
  const int busy_timeout_ms_;
  // Serialises this instance's operations (the market gate runs outside it).
  mutable std::mutex _lock;
  // Keeps the file open between operations (see common/sqlite_keeper.hpp).
  common::sqlite::ConnectionKeeper keeper_;
};

}  // namespace stelvo::data::order_backlog
