// The broker store: a trading account's orders, positions and single account row in
// one SQLite file, so that they outlast the process.
//
// Tables (frozen: later runs and other tools read them by column position, so the
// column order is part of the format; no indexes, triggers or foreign keys):
//   orders    (id TEXT PRIMARY KEY, symbol, qty, side, order_type, status,
//              time_in_force, price, filled_avg_price, filled_qty,
//              commission DEFAULT 0.0, slippage_applied DEFAULT 0.0, total_cost,
//              created_at, submitted_at, filled_at, cancelled_at)
//   positions (symbol TEXT PRIMARY KEY, always upper case, qty, avg_price,
//              market_value, unrealized_pnl, unrealized_pnl_pct, updated_at)
//   account   (id INTEGER PRIMARY KEY CHECK (id = 1), balance, equity,
//              buying_power, updated_at): one row or none.
// Enumerations are stored as their text values. Times are ISO-8601 text:
// "YYYY-MM-DDTHH:MM:SS", ".ffffff" only when the microseconds are not zero, and the
// offset when the value carries one. An order's own times are written as they stand
// (naive ones without offset); the store's own times are UTC written with "+00:00".
// Every time read back is UTC: text without offset is taken as UTC.
//
// With its default path the store shares "stelvo.db" with the order backlog and the
// bot registry; it creates and touches only its three tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/sqlite_keeper.hpp"
#include "stelvo/platform/broker_records.hpp"

namespace stelvo::data::broker_db {

using platform::broker_records::Account;
using platform::broker_records::Order;
using platform::broker_records::OrderStatus;
using platform::broker_records::Position;

// Stored time text as a UTC time: none for absent or empty text; text without offset
// keeps its clock time and becomes UTC; text with an offset is converted to the same
// instant in UTC. Accepts every form DateTime::fromisoformat reads ("Z" included).
// Throws std::invalid_argument quoting the text when it is not an ISO-8601 date-time.
std::optional<common::datetime::DateTime> _parse_ts(std::optional<std::string_view> value);

struct BrokerDbOptions {
  // The database file, used unchanged (relative paths from the working directory). The
  // file is created when missing; its folder must exist.
  std::filesystem::path db_path = "stelvo.db";
  // Source of the store's own times (`updated_at` of positions and the account); null
  // reads the system clock.
  std::shared_ptr<const common::datetime::Clock> clock = nullptr;
  // How long an operation waits for a lock held by another connection before it fails.
  std::chrono::milliseconds busy_timeout{5000};
};

// Fields that update_order_status changes besides the status; absent ones keep the
// stored value.
struct OrderFill {
  std::optional<double> filled_avg_price = std::nullopt;  // 0.0 is written
  std::optional<std::int64_t> filled_qty = std::nullopt;  // 0 is written
  std::optional<common::datetime::DateTime> filled_at = std::nullopt;
  std::optional<common::datetime::DateTime> cancelled_at = std::nullopt;
};

// The store. Holds only its path and clock: every operation opens its own connection
// (busy time-out 5 seconds by default), changes data in one transaction that it commits before it
// returns, and closes the connection. So one store may be used from several threads,
// and several stores and processes (and the other stores sharing the file) may use one
// file; SQLite's file locking serialises the writers.
//
// Database errors (a file that cannot be opened or is not a database, a lock held longer
// than the busy time-out, a constraint) reach the caller as std::runtime_error naming
// the file and the operation; the operation's transaction is rolled back, so a failed
// operation leaves the tables as they were. Stored text that cannot be read back (a time,
// an enumeration value) is std::invalid_argument naming the row and the column.
class BrokerDb {
 public:
  // Creates the file when missing and the three tables when missing; existing rows stay.
  explicit BrokerDb(BrokerDbOptions options = {});
  explicit BrokerDb(std::filesystem::path db_path)
      : BrokerDb(BrokerDbOptions{.db_path = std::move(db_path)}) {}
  BrokerDb(const BrokerDb&) = delete;
  BrokerDb& operator=(const BrokerDb&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Deletes every order and every position in one transaction. The account row and the
  // tables of other stores in the file are not touched.
  void clear_all();

  // --- orders ---

  // Inserts the order, or replaces the row with the same id whole. Absent optional
  // fields are stored as NULL (commission and slippage too, not the column default).
  void save_order(const Order& order);
  // Saves every order in one transaction: all are stored, or none when one fails.
  void save_orders(std::span<const Order> orders);
  // Orders with that status and symbol (each filter only when given; the symbol is
  // upper-cased and an empty symbol applies no filter), newest stored `created_at` text
  // first, rows with equal text in the database's order. Commission and slippage read
  // NULL as 0.0. Builds the whole list before returning; fails as a whole on a row it
  // cannot read.
  std::vector<Order> get_orders(std::optional<OrderStatus> status = std::nullopt,
                                std::optional<std::string> symbol = std::nullopt) const;
  // The order whose id equals `order_id` exactly (case included), or none.
  std::optional<Order> get_order_by_id(const std::string& order_id) const;
  // Sets the status and the fill fields that are given. Returns the number of rows
  // changed: 1, or 0 when no order has that id (no error).
  int update_order_status(const std::string& order_id, OrderStatus status,
                          const OrderFill& fill = {});

  // --- positions ---

  // Every position in the database's row order.
  std::vector<Position> get_positions() const;
  // The position of `symbol` in any letter case, or none.
  std::optional<Position> get_position(const std::string& symbol) const;
  // Writes the position of the upper-cased symbol: updates its row when it has one,
  // inserts it otherwise; `price` is the average entry price; absent values are written
  // as NULL over stored ones; `updated_at` becomes now. A quantity of 0 is kept as a row.
  // Look-up and write run in one write transaction, so two writers of a new symbol do not
  // collide on its key.
  void update_position(const std::string& symbol, std::int64_t qty, double price,
                       std::optional<double> market_value = std::nullopt,
                       std::optional<double> unrealized_pnl = std::nullopt,
                       std::optional<double> unrealized_pnl_pct = std::nullopt);
  // Deletes the position of the upper-cased symbol. Returns the number of rows deleted
  // (0 when there was none; no error).
  int delete_position(const std::string& symbol);

  // --- account ---

  // The account row, or none before the first account write.
  std::optional<Account> get_account() const;
  // Writes the account row (creating it the first time) with each amount rounded to the
  // paisa by format_pkr and `updated_at` now. The table never holds more than one row.
  void update_account(double balance, double equity, double buying_power);
  // Sets the balance (rounded) and `updated_at`, keeping equity and buying power; without
  // an account row, creates one whose three amounts are all the balance. Read and write
  // are one write transaction, so a writer in between cannot be overwritten.
  void update_balance(double balance);

 private:
  void _init_db();
  std::string utc_now_text() const;

  const std::filesystem::path db_path_;
  const std::shared_ptr<const common::datetime::Clock> clock_;
  const int busy_timeout_ms_;
  // Keeps the file open between operations (see common/sqlite_keeper.hpp).
  common::sqlite::ConnectionKeeper keeper_;
};

}  // namespace stelvo::data::broker_db
