/*
 * Keeps broker orders, positions and a single account row in a SQLite file. The constructor
 * creates the tables; after that each public method hands a lambda to `with_db`, which gives it a
 * database to work on. Data methods that write take the write lock at the start of their
 * transaction and commit last, so an exception on the way rolls the whole change back. Rows are
 * read by column position, which ties the read functions to the column order of the CREATE
 * statements. Times are stored as ISO text and come back in UTC through `_parse_ts`.
 */
#include "stelvo/data/broker_db.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cctype>
#include <stdexcept>
#include <utility>

#include "stelvo/common/sqlite.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/utils/currency.hpp"

namespace stelvo::data::broker_db {

using common::text::ascii_upper;
using common::datetime::DateTime;
using common::datetime::Zone;
namespace records = platform::broker_records;

namespace {

// `read_order` relies on this column order, so a column inserted in the middle shifts every later
// index there. IF NOT EXISTS leaves a table already in the file as it is: editing this text does
// not change existing stores.
constexpr const char* kCreateOrders = R"sql(
CREATE TABLE IF NOT EXISTS orders (
    id TEXT PRIMARY KEY,
    symbol TEXT NOT NULL,
    qty INTEGER NOT NULL,
    side TEXT NOT NULL,
    order_type TEXT NOT NULL,
    status TEXT NOT NULL,
    time_in_force TEXT NOT NULL,
    price REAL,
    filled_avg_price REAL,
    filled_qty INTEGER,
    commission REAL DEFAULT 0.0,
    slippage_applied REAL DEFAULT 0.0,
    total_cost REAL,
    created_at TEXT NOT NULL,
    submitted_at TEXT,
    filled_at TEXT,
    cancelled_at TEXT
))sql";

// The primary key allows one row per symbol. Its text comparison is case-sensitive, which is why
// the position methods upper-case the symbol first.
constexpr const char* kCreatePositions = R"sql(
CREATE TABLE IF NOT EXISTS positions (
    symbol TEXT PRIMARY KEY,
    qty INTEGER NOT NULL,
    avg_price REAL NOT NULL,
    market_value REAL,
    unrealized_pnl REAL,
    unrealized_pnl_pct REAL,
    updated_at TEXT NOT NULL
))sql";

// The CHECK on the key limits the table to one row, so reads and updates can name id 1 directly.
constexpr const char* kCreateAccount = R"sql(
CREATE TABLE IF NOT EXISTS account (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    balance REAL NOT NULL,
    equity REAL NOT NULL,
    buying_power REAL NOT NULL,
    updated_at TEXT NOT NULL
))sql";

// All 17 columns are named, so an absent commission or slippage is stored as NULL and the column
// default of 0.0 does not apply. With OR REPLACE, a row with the same id is dropped and written
// anew: fields absent from the new order do not keep their former values.
constexpr const char* kInsertOrder =
    "INSERT OR REPLACE INTO orders (id, symbol, qty, side, order_type, status, time_in_force, "
    "price, filled_avg_price, filled_qty, commission, slippage_applied, total_cost, "
    "created_at, submitted_at, filled_at, cancelled_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Passes on whatever the body returns, by value, so a query can build its result inside the lambda
// and hand it straight to its caller.
template <typename Body>
auto with_db(const std::filesystem::path& path, int busy_timeout_ms, std::string_view what,
             Body&& body) {
  return common::sqlite::with_connection(path, busy_timeout_ms, "Broker store", what,
                                         std::forward<Body>(body));
}

// Binds NULL explicitly because resetting a statement keeps its old bindings. In a batch, an order
// without a price that follows one at 101.5 would otherwise be saved with 101.5.
template <typename T>
void bind_optional(SQLite::Statement& q, int index, const std::optional<T>& value) {
  if (value) {
    q.bind(index, *value);
  } else {
    q.bind(index);  // NULL
  }
}

// The null test keeps "no value" apart from a real zero, since reading NULL as a double yields
// 0.0.
std::optional<double> optional_real(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

std::optional<std::int64_t> optional_integer(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

// A stored time, with the row and column named when it cannot be read.
std::optional<DateTime> read_time(const SQLite::Column& c, std::string_view table,
                                  std::string_view key, std::string_view column) {
  if (c.isNull()) return std::nullopt;
  // Only a malformed text reaches the handler. An empty one is returned as nullopt, just like
  // NULL, and the caller decides whether the column may be empty.
  try {
    return _parse_ts(c.getString());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(
        fmt::format("Stored {} {} has an unreadable {}: {}", table, key, column, e.what()));
  }
}

// `parse` turns the stored text into its enum and signals unknown text with std::invalid_argument,
// which is rethrown here with the order id and column added. The message says "order", so this
// suits rows of that table only.
template <typename Parse>
auto read_enum(const SQLite::Column& c, std::string_view key, std::string_view column,
               Parse parse) {
  const std::string text = c.getString();
  try {
    return parse(text);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(
        fmt::format("Stored order {} has an unreadable {}: {}", key, column, e.what()));
  }
}

// The texts of an order's row, kept alive until its insert has run so that they are bound
// without copies; one set serves a whole batch, so their buffers are reused.
struct OrderTexts {
  std::string side, order_type, status, time_in_force;
  std::string created_at, submitted_at, filled_at, cancelled_at;
};

// The statement keeps a pointer into `text` rather than a copy, so `text` must stay alive and
// unchanged until the insert has run.
void bind_time(SQLite::Statement& q, int index, const std::optional<DateTime>& value,
               std::string& text) {
  if (value) {
    text = value->isoformat();
    q.bindNoCopy(index, text);
  } else {
    q.bind(index);  // NULL
  }
}

// Sets all 17 parameters on each call, so nothing from the previous order of a batch remains
// bound. Both `order` and `t` must outlive the following exec, because their strings are bound
// without copies.
void bind_order(SQLite::Statement& q, const Order& order, OrderTexts& t) {
  t.side = records::to_string(order.side);
  t.order_type = records::to_string(order.order_type);
  t.status = records::to_string(order.status);
  t.time_in_force = records::to_string(order.time_in_force);
  // Parameters count from 1 but columns from 0: commission is bound at 11 here and read from
  // column 10 in `read_order`.
  q.bindNoCopy(1, order.id);
  q.bindNoCopy(2, order.symbol);
  q.bind(3, order.qty);
  q.bindNoCopy(4, t.side);
  q.bindNoCopy(5, t.order_type);
  q.bindNoCopy(6, t.status);
  q.bindNoCopy(7, t.time_in_force);
  bind_optional(q, 8, order.price);
  bind_optional(q, 9, order.filled_avg_price);
  bind_optional(q, 10, order.filled_qty);
  bind_optional(q, 11, order.commission);
  bind_optional(q, 12, order.slippage_applied);
  bind_optional(q, 13, order.total_cost);
  bind_time(q, 14, order.created_at, t.created_at);
  bind_time(q, 15, order.submitted_at, t.submitted_at);
  bind_time(q, 16, order.filled_at, t.filled_at);
  bind_time(q, 17, order.cancelled_at, t.cancelled_at);
}

// One row of "SELECT * FROM orders", by column position.
Order read_order(SQLite::Statement& q) {
  Order o;
  // The id is read first because the error messages for the later columns name it.
  o.id = q.getColumn(0).getString();
  o.symbol = q.getColumn(1).getString();
  o.qty = q.getColumn(2).getInt64();
  o.side = read_enum(q.getColumn(3), o.id, "side", records::parse_order_side);
  o.order_type = read_enum(q.getColumn(4), o.id, "order_type", records::parse_order_type);
  o.status = read_enum(q.getColumn(5), o.id, "status", records::parse_order_status);
  o.time_in_force = read_enum(q.getColumn(6), o.id, "time_in_force", records::parse_time_in_force);
  o.price = optional_real(q.getColumn(7));
  o.filled_avg_price = optional_real(q.getColumn(8));
  o.filled_qty = optional_integer(q.getColumn(9));
  // NULL (a record saved without them) reads as no cost: getDouble of NULL is 0.0.
  o.commission = q.getColumn(10).getDouble();
  o.slippage_applied = q.getColumn(11).getDouble();
  o.total_cost = optional_real(q.getColumn(12));
  const auto created = read_time(q.getColumn(13), "order", o.id, "created_at");
  // NULL and empty text both arrive here as nullopt. The creation time is required, so the row is
  // refused instead of being given an invented time.
  if (!created) {
    throw std::invalid_argument(fmt::format("Stored order {} has an empty created_at.", o.id));
  }
  o.created_at = *created;
  o.submitted_at = read_time(q.getColumn(14), "order", o.id, "submitted_at");
  o.filled_at = read_time(q.getColumn(15), "order", o.id, "filled_at");
  o.cancelled_at = read_time(q.getColumn(16), "order", o.id, "cancelled_at");
  return o;
}

// One row of "SELECT * FROM positions", by column position.
Position read_position(SQLite::Statement& q) {
  Position p;
  p.symbol = q.getColumn(0).getString();
  p.qty = q.getColumn(1).getInt64();
  p.avg_price = q.getColumn(2).getDouble();
  p.market_value = optional_real(q.getColumn(3));
  p.unrealized_pnl = optional_real(q.getColumn(4));
  p.unrealized_pnl_pct = optional_real(q.getColumn(5));
  const auto updated = read_time(q.getColumn(6), "position", p.symbol, "updated_at");
  if (!updated) {
    throw std::invalid_argument(
        fmt::format("Stored position {} has an empty updated_at.", p.symbol));
  }
  p.updated_at = *updated;
  return p;
}

// Gives nullopt while no account has been written. Runs on the caller's connection, so
// `update_balance` can read inside its own write transaction.
std::optional<Account> read_account(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT * FROM account WHERE id = 1");
  if (!q.executeStep()) return std::nullopt;
  Account a;
  // Column 0 is the fixed id, so the values start at 1.
  a.balance = q.getColumn(1).getDouble();
  a.equity = q.getColumn(2).getDouble();
  a.buying_power = q.getColumn(3).getDouble();
  const auto updated = read_time(q.getColumn(4), "account", "row", "updated_at");
  if (!updated) throw std::invalid_argument("Stored account row has an empty updated_at.");
  a.updated_at = *updated;
  return a;
}

// The caller must already hold a write transaction. The existence check and the write are two
// statements, and without the lock another writer could insert the row between them.
void write_account(SQLite::Database& db, double balance, double equity, double buying_power,
                   const std::string& now) {
  using utils::currency::format_pkr;
  SQLite::Statement exists(db, "SELECT id FROM account WHERE id = 1");
  const bool found = exists.executeStep();
  // Both statements take their four parameters in the same order and carry the id as a literal, so
  // one set of binds serves either.
  SQLite::Statement q(db, found ? "UPDATE account SET balance = ?, equity = ?, "
                                  "buying_power = ?, updated_at = ? WHERE id = 1"
                                : "INSERT INTO account (balance, equity, buying_power, "
                                  "updated_at, id) VALUES (?, ?, ?, ?, 1)");
  q.bind(1, format_pkr(balance));
  q.bind(2, format_pkr(equity));
  q.bind(3, format_pkr(buying_power));
  q.bind(4, now);
  q.exec();
}

}  // namespace

// Null or empty input means "no time", while other text that cannot be parsed throws. A time
// without an offset is taken as UTC and keeps its clock reading; one with an offset is converted,
// so 10:00:00+05:00 becomes 05:00:00 UTC.
std::optional<DateTime> _parse_ts(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  const auto parsed = DateTime::try_parse(*value);
  if (!parsed) {
    throw std::invalid_argument(fmt::format("'{}' is not an ISO-8601 date and time.", *value));
  }
  if (!parsed->is_aware()) return parsed->replace_zone(Zone::utc());
  return parsed->astimezone(Zone::utc());
}

BrokerDb::BrokerDb(BrokerDbOptions options)
    : db_path_(std::move(options.db_path)),
      clock_(options.clock ? std::move(options.clock) : common::datetime::system_clock()),
      busy_timeout_ms_(static_cast<int>(options.busy_timeout.count())) {
  // Runs once the path and time-out members are set, as it uses both, and before the keeper is
  // created, so the tables exist by then.
  _init_db();
  keeper_ = common::sqlite::ConnectionKeeper(db_path_, busy_timeout_ms_, "Broker store");
}

void BrokerDb::_init_db() {
  with_db(db_path_, busy_timeout_ms_, "create its tables", [&](SQLite::Database& db) {
    // One transaction covers the three tables, so a failure part-way leaves none of them newly
    // created. On a store that already has them this changes nothing.
    SQLite::Transaction tx(db);
    db.exec(kCreateOrders);
    db.exec(kCreatePositions);
    db.exec(kCreateAccount);
    tx.commit();
  });
}

std::string BrokerDb::utc_now_text() const {
  return DateTime::from_instant(clock_->now(), Zone::utc()).isoformat();
}

// Orders and positions go together or not at all. The account row is left untouched, so balances
// survive a clear.
void BrokerDb::clear_all() {
  with_db(db_path_, busy_timeout_ms_, "clear orders and positions", [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec("DELETE FROM orders");
    db.exec("DELETE FROM positions");
    tx.commit();
  });
}

// Views the single order as a span of length one, without copying it, so both save methods share
// one path.
void BrokerDb::save_order(const Order& order) { save_orders(std::span<const Order>(&order, 1)); }

// The batch is all or nothing: an error on any order rolls back those before it. If two orders in
// it share an id, the later one wins.
void BrokerDb::save_orders(std::span<const Order> orders) {
  // An empty batch returns before the database is touched.
  if (orders.empty()) return;
  with_db(db_path_, busy_timeout_ms_, orders.size() == 1 ? "save an order" : "save orders",
          [&](SQLite::Database& db) {
            SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
            SQLite::Statement q(db, kInsertOrder);
            // Declared outside the loop so that the bound texts are still there when exec reads
            // them.
            OrderTexts texts;
            for (const Order& order : orders) {
              bind_order(q, order, texts);
              q.exec();
              // A finished statement must be reset before it can be bound and run again for the
              // next order.
              q.reset();
            }
            tx.commit();
          });
}

std::vector<Order> BrokerDb::get_orders(std::optional<OrderStatus> status,
                                        std::optional<std::string> symbol) const {
  // The always-true condition lets each filter be appended with AND, whichever of them are given.
  std::string sql = "SELECT * FROM orders WHERE 1=1";
  std::vector<std::string> params;
  if (status) {
    sql += " AND status = ?";
    params.push_back(records::to_string(*status));
  }
  // An empty symbol counts as no filter, the same as an absent one.
  if (symbol && !symbol->empty()) {
    sql += " AND symbol = ?";
    params.push_back(ascii_upper(*symbol));
  }
  // Compares the stored text, so newest-first holds among times written with the same offset and
  // format.
  sql += " ORDER BY created_at DESC";
  return with_db(db_path_, busy_timeout_ms_, "read orders", [&](SQLite::Database& db) {
    SQLite::Statement q(db, sql);
    // Values were pushed in the order their placeholders were appended: with both filters, status
    // is parameter 1 and symbol 2.
    for (std::size_t i = 0; i < params.size(); ++i) q.bind(static_cast<int>(i) + 1, params[i]);
    // One unreadable row ends the whole read, since `read_order` throws instead of skipping it.
    std::vector<Order> result;
    while (q.executeStep()) result.push_back(read_order(q));
    return result;
  });
}

std::optional<Order> BrokerDb::get_order_by_id(const std::string& order_id) const {
  // The return type is spelled out because the lambda returns both nullopt and an Order, from
  // which no common type can be deduced.
  return with_db(db_path_, busy_timeout_ms_, "read an order",
                 [&](SQLite::Database& db) -> std::optional<Order> {
                   // The key's own comparison is exact: ids differing only in case are different
                   // orders.
                   SQLite::Statement q(db, "SELECT * FROM orders WHERE id = ?");
                   q.bind(1, order_id);
                   if (!q.executeStep()) return std::nullopt;
                   return read_order(q);
                 });
}

// Changes the status and just those fill fields that are present; an absent one keeps its stored
// value, so this cannot reset a column to NULL. The present status is not looked at, so any
// transition is accepted. Returns the number of rows changed: 1, or 0 when the id is unknown.
int BrokerDb::update_order_status(const std::string& order_id, OrderStatus status,
                                  const OrderFill& fill) {
  std::string sql = "UPDATE orders SET status = ?";
  if (fill.filled_avg_price) sql += ", filled_avg_price = ?";
  if (fill.filled_qty) sql += ", filled_qty = ?";
  if (fill.filled_at) sql += ", filled_at = ?";
  if (fill.cancelled_at) sql += ", cancelled_at = ?";
  sql += " WHERE id = ?";
  const std::string status_text = records::to_string(status);
  return with_db(db_path_, busy_timeout_ms_, "update an order's status", [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db, sql);
    // The binds must repeat the tests above in the same order. With only `filled_qty` and
    // `filled_at` given, status is 1, the quantity 2, the time 3 and the id 4.
    int i = 1;
    q.bind(i++, status_text);
    if (fill.filled_avg_price) q.bind(i++, *fill.filled_avg_price);
    if (fill.filled_qty) q.bind(i++, *fill.filled_qty);
    // The plain bind copies its text, so passing a temporary string is fine here, unlike with
    // bindNoCopy.
    if (fill.filled_at) q.bind(i++, fill.filled_at->isoformat());
    if (fill.cancelled_at) q.bind(i++, fill.cancelled_at->isoformat());
    q.bind(i, order_id);
    const int changed = q.exec();
    tx.commit();
    return changed;
  });
}

std::vector<Position> BrokerDb::get_positions() const {
  return with_db(db_path_, busy_timeout_ms_, "read positions", [&](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT * FROM positions");
    std::vector<Position> result;
    while (q.executeStep()) result.push_back(read_position(q));
    return result;
  });
}

std::optional<Position> BrokerDb::get_position(const std::string& symbol) const {
  const std::string key = ascii_upper(symbol);
  return with_db(db_path_, busy_timeout_ms_, "read a position",
                 [&](SQLite::Database& db) -> std::optional<Position> {
                   // Every write upper-cases the symbol, so the key finds any spelling.
                   SQLite::Statement q(db, "SELECT * FROM positions WHERE symbol = ?");
                   q.bind(1, key);
                   if (!q.executeStep()) return std::nullopt;
                   return read_position(q);
                 });
}

// Stores the values as given: `qty` and `price` replace the old ones and are not added to or
// averaged with them. An absent optional value overwrites the stored one with NULL. A quantity of
// 0 keeps the row; `delete_position` is what removes it.
void BrokerDb::update_position(const std::string& symbol, std::int64_t qty, double price,
                               std::optional<double> market_value,
                               std::optional<double> unrealized_pnl,
                               std::optional<double> unrealized_pnl_pct) {
  const std::string key = ascii_upper(symbol);
  // Taken before the transaction begins, so time spent waiting for the write lock is not included.
  const std::string now = utc_now_text();
  with_db(db_path_, busy_timeout_ms_, "write a position", [&](SQLite::Database& db) {
    // A write transaction from the start: two writers of a new symbol must not both see
    // no row and then collide on the key.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    // Only whether a row exists matters; the selected quantity is not used.
    SQLite::Statement exists(db, "SELECT qty FROM positions WHERE symbol = ?");
    exists.bind(1, key);
    const bool found = exists.executeStep();
    // Symbol comes last in both texts, so the same seven binds fit the update and the insert.
    SQLite::Statement q(db, found ? "UPDATE positions SET qty = ?, avg_price = ?, "
                                    "market_value = ?, unrealized_pnl = ?, "
                                    "unrealized_pnl_pct = ?, updated_at = ? WHERE symbol = ?"
                                  : "INSERT INTO positions (qty, avg_price, market_value, "
                                    "unrealized_pnl, unrealized_pnl_pct, updated_at, symbol) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, qty);
    q.bind(2, price);
    bind_optional(q, 3, market_value);
    bind_optional(q, 4, unrealized_pnl);
    bind_optional(q, 5, unrealized_pnl_pct);
    q.bind(6, now);
    q.bind(7, key);
    q.exec();
    tx.commit();
  });
}

// Returns 1 when a row was removed and 0 when the symbol had no position, which is not an error.
int BrokerDb::delete_position(const std::string& symbol) {
  const std::string key = ascii_upper(symbol);
  return with_db(db_path_, busy_timeout_ms_, "delete a position", [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db, "DELETE FROM positions WHERE symbol = ?");
    q.bind(1, key);
    const int changed = q.exec();
    tx.commit();
    return changed;
  });
}

// Returns nullopt until `update_account` or `update_balance` has written the row.
std::optional<Account> BrokerDb::get_account() const {
  return with_db(db_path_, busy_timeout_ms_, "read the account",
                 [&](SQLite::Database& db) { return read_account(db); });
}

// Replaces all three amounts at once and creates the row on first use; `update_balance` is the one
// that carries the other two over.
void BrokerDb::update_account(double balance, double equity, double buying_power) {
  const std::string now = utc_now_text();
  with_db(db_path_, busy_timeout_ms_, "write the account", [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    write_account(db, balance, equity, buying_power, now);
    tx.commit();
  });
}

void BrokerDb::update_balance(double balance) {
  const std::string now = utc_now_text();
  with_db(db_path_, busy_timeout_ms_, "write the balance", [&](SQLite::Database& db) {
    // Read and write in one write transaction: equity and buying power written by another
    // store meanwhile are never replaced by stale values.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    const std::optional<Account> current = read_account(db);
    if (current) {
      write_account(db, balance, current->equity, current->buying_power, now);
    } else {
      // The first balance also sets equity and buying power.
      write_account(db, balance, balance, balance, now);
    }
    tx.commit();
  });
}

}  // namespace stelvo::data::broker_db
