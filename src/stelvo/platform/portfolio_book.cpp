/*
 * Keeps one portfolio in an SQLite database: a single account row, positions, trades, equity
 * snapshots and applied execution ids. Opening a Book creates or upgrades the tables, loads the
 * account and positions into memory and prepares the statements reused from then on. Fills are
 * planned on copies and valuations read memory alone, while the write and insert methods store
 * results and belong between begin_write() and a commit or rollback. Snapshots gather in pending
 * and are flushed at intervals. Memory must mirror the stored positions, because row counts are
 * checked against it.
 */
#include "stelvo/platform/portfolio_book.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "stelvo/common/logging.hpp"

namespace stelvo::platform::portfolio_book {

using common::datetime::Zone;
using portfolio_fill::usable_price;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Each statement does nothing when its table or index exists, so the script can run on every open.
// CHECK (id = 1) holds account to one row, ts values are UTC microseconds, and a null last_price
// means no mark is stored. Account columns added later are not listed here; Book's constructor
// adds them.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS account (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  initial_cash REAL NOT NULL,
  cash REAL NOT NULL,
  realized_pnl REAL NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS positions (
  symbol TEXT PRIMARY KEY,
  quantity INTEGER NOT NULL,
  avg_cost REAL NOT NULL,
  last_price REAL
);
CREATE TABLE IF NOT EXISTS trades (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  side TEXT NOT NULL,
  quantity INTEGER NOT NULL,
  price REAL NOT NULL,
  cost REAL NOT NULL,
  pnl_realized REAL NOT NULL,
  fees REAL NOT NULL,
  slippage_bps REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS trades_by_ts ON trades (ts, id);
CREATE TABLE IF NOT EXISTS equity_snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  day TEXT NOT NULL,
  equity REAL NOT NULL,
  cash REAL NOT NULL,
  positions_value REAL NOT NULL,
  realized_pnl REAL NOT NULL,
  unrealized_pnl REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS equity_snapshots_by_day ON equity_snapshots (day, ts);
CREATE INDEX IF NOT EXISTS equity_snapshots_by_ts ON equity_snapshots (ts, id);
)sql";

constexpr const char* kAppliedSchema = R"sql(
CREATE TABLE IF NOT EXISTS applied_executions (
  id TEXT PRIMARY KEY,
  applied_at INTEGER NOT NULL
);
)sql";

// The account row's counters: every booking, and the bookings the account file was last
// noted to hold. Added to databases made before they existed, as is the name of that file.
constexpr const char* kCounterColumns[] = {"bookings", "saved_bookings"};
constexpr const char* kAccountFileColumn = "account_file";
// Added later still: the digest of that file's text, the write of the account file last
// begun (name, digest, bookings; stored before the write), and the last trade before the
// book was last reset.
constexpr const char* kFileRecordColumns[][2] = {{"account_digest", "TEXT"},
                                                 {"write_file", "TEXT"},
                                                 {"write_digest", "TEXT"},
                                                 {"write_bookings", "INTEGER"},
                                                 {"book_start", "INTEGER NOT NULL DEFAULT 0"},
                                                 // Later: the folder that file was written
                                                 // in (device, inode, birth time).
                                                 {"account_folder_device", "INTEGER"},
                                                 {"account_folder_inode", "INTEGER"},
                                                 {"account_folder_birth", "INTEGER"}};

// read_trade() reads these by position, so a change in order or number here needs the same change
// there.
constexpr const char* kTradeColumns =
    "id, ts, symbol, side, quantity, price, cost, pnl_realized, fees, slippage_bps";
// The order read_point() expects; the closes query spells out the same list by hand and must
// follow any change.
constexpr const char* kPointColumns =
    "ts, equity, cash, positions_value, realized_pnl, unrealized_pnl";

// Snapshots closer together than this reach the database as the latest of them only.
constexpr std::int64_t kSnapshotIntervalMicros = 1'000'000;

Trade read_trade(SQLite::Statement& q) {
  return Trade{q.getColumn(0).getInt64(),  from_micros(q.getColumn(1).getInt64()),
               q.getColumn(2).getString(), q.getColumn(3).getString(),
               q.getColumn(4).getInt64(),  q.getColumn(5).getDouble(),
               q.getColumn(6).getDouble(), q.getColumn(7).getDouble(),
               q.getColumn(8).getDouble(), q.getColumn(9).getDouble()};
}

EquityPoint read_point(SQLite::Statement& q) {
  return EquityPoint{from_micros(q.getColumn(0).getInt64()),
                     q.getColumn(1).getDouble(),
                     q.getColumn(2).getDouble(),
                     q.getColumn(3).getDouble(),
                     q.getColumn(4).getDouble(),
                     q.getColumn(5).getDouble()};
}

// SQLite's ALTER TABLE has no IF NOT EXISTS for columns, so the constructor asks this first;
// adding a column that is already there would make the open fail.
bool has_column(SQLite::Database& db, const char* table, const char* column) {
  SQLite::Statement q(db, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?",
                                      table));
  q.bind(1, column);
  return q.executeStep();
}

}  // namespace

// A naive time is taken as UTC, not as local time, so naive 1970-01-01 00:00:01 gives 1000000. An
// aware one is converted through its own instant.
std::int64_t to_micros(const DateTime& ts) {
  const Instant at = ts.is_aware() ? ts.instant() : ts.replace_zone(Zone::utc()).instant();
  return at.time_since_epoch().count();
}
std::int64_t to_micros(Instant at) { return at.time_since_epoch().count(); }
DateTime from_micros(std::int64_t us) {
  return DateTime::from_instant(Instant(std::chrono::microseconds(us)), Zone::utc());
}

// Returns the held lock, which the caller must keep for as long as the database is in use. Two
// failures are told apart: an exception from try_take means the lock file could not be handled, an
// empty optional means another holder has it.
common::files::FileLock take_lock(const std::filesystem::path& db_path) {
  std::filesystem::path lock_path = db_path;
  lock_path += ".lock";
  std::optional<common::files::FileLock> lock;
  try {
    lock = common::files::FileLock::try_take(lock_path);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(
        fmt::format("Portfolio database {} cannot be locked: {}", db_path.string(), e.what()));
  }
  if (!lock) {
    throw std::runtime_error(fmt::format(
        "Portfolio database {} is already open in another engine (its lock {} is held): run "
        "one engine per bot, and stop the other one before starting this one",
        db_path.string(), lock_path.string()));
  }
  return std::move(*lock);
}

}  // namespace stelvo::platform::portfolio_book

namespace stelvo::platform::portfolio_service {

using portfolio_book::from_micros;
using portfolio_book::to_micros;
using portfolio_fill::usable_price;

// Creation, upgrade and loading share one transaction, so a failure part way rolls back when tx is
// destroyed and leaves the tables as they were. initial_cash_if_new counts only for a database
// that has no account row yet.
PortfolioService::Book::Book(const std::filesystem::path& path, double initial_cash_if_new,
                             std::int64_t now)
    : db(common::sqlite::open(path, portfolio_book::kBusyTimeoutMs)) {
  // common::sqlite::open set the write-ahead log, synchronous=NORMAL and the checkpoints.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  db.exec(portfolio_book::kSchema);
  db.exec(portfolio_book::kAppliedSchema);
  for (const char* column : portfolio_book::kCounterColumns) {
    if (!portfolio_book::has_column(db, "account", column)) {
      db.exec(
          fmt::format("ALTER TABLE account ADD COLUMN {} INTEGER NOT NULL DEFAULT 0", column));
    }
  }
  if (!portfolio_book::has_column(db, "account", portfolio_book::kAccountFileColumn)) {
    db.exec(fmt::format("ALTER TABLE account ADD COLUMN {} TEXT",
                        portfolio_book::kAccountFileColumn));
  }
  // The type text may carry a constraint, as book_start's does; SQLite needs its default to add a
  // NOT NULL column. The other columns are nullable, and null means nothing is recorded.
  for (const auto& [column, type] : portfolio_book::kFileRecordColumns) {
    if (!portfolio_book::has_column(db, "account", column)) {
      db.exec(fmt::format("ALTER TABLE account ADD COLUMN {} {}", column, type));
    }
  }
  // Ignored when row 1 exists: opening a book stored with 500000 and passing 200000 keeps 500000.
  // Only base columns are listed, so the added ones get their defaults.
  SQLite::Statement ins(db,
                        "INSERT OR IGNORE INTO account (id, initial_cash, cash, realized_pnl, "
                        "updated_at) VALUES (1, ?, ?, 0, ?)");
  ins.bind(1, initial_cash_if_new);
  ins.bind(2, initial_cash_if_new);
  ins.bind(3, now);
  ins.exec();
  SQLite::Statement row(db,
                        "SELECT initial_cash, cash, realized_pnl, updated_at, bookings, "
                        "saved_bookings, account_file, account_digest, write_file, "
                        "write_digest, write_bookings, book_start, account_folder_device, "
                        "account_folder_inode, account_folder_birth FROM account WHERE id = 1");
  if (!row.executeStep()) throw SQLite::Exception("the account row is missing");
  initial_cash = row.getColumn(0).getDouble();
  cash = row.getColumn(1).getDouble();
  realized = row.getColumn(2).getDouble();
  updated_at = row.getColumn(3).getInt64();
  bookings = row.getColumn(4).getInt64();
  saved_bookings = row.getColumn(5).getInt64();
  if (!row.getColumn(6).isNull()) account_file = row.getColumn(6).getString();
  if (!row.getColumn(7).isNull()) account_digest = row.getColumn(7).getString();
  // write_account() stores the name, digest and bookings of a begun write together, so the name
  // alone tells whether there is one.
  if (!row.getColumn(8).isNull()) {
    file_write = portfolio_service::AccountFileRecord{row.getColumn(8).getString(),
                                                      row.getColumn(9).getString(),
                                                      row.getColumn(10).getInt64()};
  }
  book_start = row.getColumn(11).getInt64();
  if (!row.getColumn(12).isNull() && !row.getColumn(13).isNull()) {
    // Stored as SQLite's signed integers, bit for bit.
    account_folder = common::files::FolderIdentity{
        .device = static_cast<std::uint64_t>(row.getColumn(12).getInt64()),
        .inode = static_cast<std::uint64_t>(row.getColumn(13).getInt64())};
    if (!row.getColumn(14).isNull()) account_folder->birth_ns = row.getColumn(14).getInt64();
  }
  SQLite::Statement rows(db, "SELECT symbol, quantity, avg_cost, last_price FROM positions");
  while (rows.executeStep()) {
    // The false flag says the mark already matches the database, so write_pending() leaves this
    // row alone until a newer mark arrives.
    Held h{rows.getColumn(1).getInt64(), rows.getColumn(2).getDouble(), std::nullopt, false};
    if (!rows.getColumn(3).isNull()) h.last_price = rows.getColumn(3).getDouble();
    positions.emplace(rows.getColumn(0).getString(), h);
  }
  // MAX over an empty table still returns one row, holding null; last_stored_at then stays empty
  // and the first snapshot is written at once.
  SQLite::Statement last(db, "SELECT MAX(ts) FROM equity_snapshots");
  if (last.executeStep() && !last.getColumn(0).isNull()) {
    last_stored_at = last.getColumn(0).getInt64();
  }
  tx.commit();
  // Comes last because the statements name columns that the upgrade above may only just have
  // added.
  prepare();
}

// Compiles each statement once for reuse. The parameter numbers in the write methods follow the
// question marks here, so change both together.
void PortfolioService::Book::prepare() {
  using portfolio_book::kPointColumns;
  using portfolio_book::kTradeColumns;
  // IMMEDIATE claims the write lock at the start, so a busy database shows before any change has
  // been made instead of halfway through a booking.
  begin.emplace(db, "BEGIN IMMEDIATE");
  commit.emplace(db, "COMMIT");
  rollback.emplace(db, "ROLLBACK");
  account.emplace(db,
                  "UPDATE account SET cash = ?, realized_pnl = ?, updated_at = ?, bookings = ?, "
                  "saved_bookings = ?, account_file = ?, account_digest = ?, write_file = ?, "
                  "write_digest = ?, write_bookings = ?, initial_cash = ?, book_start = ?, "
                  "account_folder_device = ?, account_folder_inode = ?, "
                  "account_folder_birth = ? WHERE id = 1");
  // The fill price is the freshest mark of the symbol until the next revaluation.
  upsert.emplace(db,
                 "INSERT INTO positions (symbol, quantity, avg_cost, last_price) "
                 "VALUES (?, ?, ?, ?) ON CONFLICT(symbol) DO UPDATE SET "
                 "quantity = excluded.quantity, avg_cost = excluded.avg_cost, "
                 "last_price = excluded.last_price");
  upsert_keep_mark.emplace(db,
                           "INSERT INTO positions (symbol, quantity, avg_cost) VALUES (?, ?, ?) "
                           "ON CONFLICT(symbol) DO UPDATE SET quantity = excluded.quantity, "
                           "avg_cost = excluded.avg_cost");
  del.emplace(db, "DELETE FROM positions WHERE symbol = ?");
  mark.emplace(db, "UPDATE positions SET last_price = ? WHERE symbol = ?");
  snapshot.emplace(db,
                   "INSERT INTO equity_snapshots (ts, day, equity, cash, positions_value, "
                   "realized_pnl, unrealized_pnl) VALUES (?, ?, ?, ?, ?, ?, ?)");
  trade.emplace(db,
                "INSERT INTO trades (ts, symbol, side, quantity, price, cost, pnl_realized, "
                "fees, slippage_bps) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  applied_find.emplace(db, "SELECT 1 FROM applied_executions WHERE id = ?");
  applied_insert.emplace(
      db, "INSERT OR IGNORE INTO applied_executions (id, applied_at) VALUES (?, ?)");
  trades_newest.emplace(
      db, fmt::format("SELECT {} FROM trades ORDER BY ts DESC, id DESC LIMIT ?", kTradeColumns));
  trades_all.emplace(db, fmt::format("SELECT {} FROM trades ORDER BY id", kTradeColumns));
  // A half-open range: a trade at exactly the upper bound is left out, so adjacent ranges never
  // count one twice.
  trades_between.emplace(
      db, fmt::format("SELECT {} FROM trades WHERE ts >= ? AND ts < ? ORDER BY ts, id",
                      kTradeColumns));
  // The inner query picks the newest rows and the outer one puts them back in time order: with
  // times 1, 2, 3 and a limit of 2 it returns 2, 3.
  curve.emplace(db, fmt::format("SELECT {} FROM (SELECT * FROM equity_snapshots ORDER BY ts "
                                "DESC, id DESC LIMIT ?) ORDER BY ts, id",
                                kPointColumns));
  // SQLite takes the bare columns of an aggregate query from the row holding MAX(ts).
  closes.emplace(
      db,
      "SELECT ts, equity, cash, positions_value, realized_pnl, unrealized_pnl FROM ("
      "SELECT MAX(ts) AS ts, equity, cash, positions_value, realized_pnl, unrealized_pnl, "
      "day FROM equity_snapshots WHERE day < ? AND ts <= ? GROUP BY day) ORDER BY day");
  points_on.emplace(db, fmt::format("SELECT {} FROM equity_snapshots WHERE day = ? AND ts <= ? "
                                    "ORDER BY ts, id",
                                    kPointColumns));
}

// For statements with no row count to check, such as BEGIN and ROLLBACK. The guard resets q on the
// way out, even when exec() throws, so that it can run again.
void PortfolioService::Book::run(SQLite::Statement& q) {
  const common::sqlite::StatementReset reset(q);
  q.exec();
}

// Runs a write and throws unless it changed between least and most rows. The throw leaves the
// transaction open, so whoever began it has to roll back. With both limits at 1, an UPDATE that
// finds no row fails instead of passing unnoticed.
void PortfolioService::Book::change(SQLite::Statement& q, std::string_view statement, int least,
                                    int most) {
  const common::sqlite::StatementReset reset(q);
  // exec() returns sqlite3_changes(): the rows this statement changed itself, those of
  // triggers left out.
  const int changed = q.exec();
  if (changed >= least && changed <= most) return;
  const std::string must = least == most ? fmt::format("exactly {}", least)
                                         : fmt::format("{} to {}", least, most);
  throw SQLite::Exception(fmt::format(
      "{} changed {} row(s) where it must change {}; something other than this service (a "
      "trigger, another program) is changing the database, and the write is not stored",
      statement, changed, must));
}

void PortfolioService::Book::begin_write() {
  // A rollback that failed while SQLite still held the transaction open (an I/O error in
  // the rollback itself) leaves the connection outside autocommit; BEGIN would then fail
  // for every later booking.
  if (sqlite3_get_autocommit(db.getHandle()) == 0) {
    common::logging::module_logger("stelvo.platform.portfolio_service")
        ->warn("The portfolio database {} was still inside an unfinished transaction; it is "
               "rolled back before the next booking.",
               db.getFilename());
    run(*rollback);
  }
  run(*begin);
}

// Swallowing its own failure lets this be called while another exception is being handled, without
// replacing that one.
void PortfolioService::Book::roll_back() noexcept {
  try {
    run(*rollback);
  } catch (...) {
    // Nothing was left to roll back, or the next begin_write() rolls back what was.
  }
}

// Writes the waiting snapshot and the changed marks inside the caller's transaction and clears
// nothing. The flags stay set until pending_written(), which belongs after the commit: cleared
// earlier, a rollback would lose them.
void PortfolioService::Book::write_pending() {
  if (pending) {
    auto& q = *snapshot;
    q.bind(1, pending->at);
    q.bind(2, pending->day);
    q.bind(3, pending->point.equity);
    q.bind(4, pending->point.cash);
    q.bind(5, pending->point.positions_value);
    q.bind(6, pending->point.realized_pnl);
    q.bind(7, pending->point.unrealized_pnl);
    change(q, "INSERT INTO equity_snapshots", 1, 1);
  }
  for (const auto& [symbol, h] : positions) {
    if (!h.mark_unsaved || !h.last_price) continue;
    mark->bind(1, *h.last_price);
    mark->bind(2, symbol);
    // Memory holds a row for every stored position: its mark is there to update.
    change(*mark, "UPDATE positions SET last_price", 1, 1);
  }
}

void PortfolioService::Book::pending_written() {
  if (pending) last_stored_at = pending->at;
  pending.reset();
  for (auto& [symbol, h] : positions) h.mark_unsaved = false;
  needs_flush = false;
}

// Binds all fifteen parameters on each call. SQLite keeps old bindings through a plain reset, so a
// branch that bound nothing could store a previous call's value.
void PortfolioService::Book::write_account(const AccountRow& next) {
  auto& q = *account;
  q.bind(1, next.cash);
  q.bind(2, next.realized);
  q.bind(3, next.updated_at);
  q.bind(4, next.bookings);
  q.bind(5, next.saved_bookings);
  if (next.account_file) {
    q.bind(6, *next.account_file);
    q.bind(7, next.account_digest);
  } else {
    q.bind(6);
    q.bind(7);
  }
  if (next.file_write) {
    q.bind(8, next.file_write->file);
    q.bind(9, next.file_write->digest);
    q.bind(10, next.file_write->bookings);
  } else {
    q.bind(8);
    q.bind(9);
    q.bind(10);
  }
  q.bind(11, next.initial_cash);
  q.bind(12, next.book_start);
  if (next.account_file && next.account_folder) {
    // A value above the signed range turns negative here and the constructor's cast restores it:
    // 18446744073709551615 is stored as -1.
    q.bind(13, static_cast<std::int64_t>(next.account_folder->device));
    q.bind(14, static_cast<std::int64_t>(next.account_folder->inode));
    if (next.account_folder->birth_ns) {
      q.bind(15, *next.account_folder->birth_ns);
    } else {
      q.bind(15);
    }
  } else {
    q.bind(13);
    q.bind(14);
    q.bind(15);
  }
  change(q, "UPDATE account", 1, 1);
}

// A closed position is removed instead of being stored with quantity 0; a negative quantity, a
// short, is stored like any other.
void PortfolioService::Book::write_position(const std::string& symbol, std::int64_t qty,
                                            double avg_cost, double last_price) {
  if (qty == 0) {
    delete_position(symbol);
    return;
  }
  upsert->bind(1, symbol);
  upsert->bind(2, qty);
  upsert->bind(3, avg_cost);
  upsert->bind(4, last_price);
  // An upsert changes one row, inserted or updated.
  change(*upsert, "INSERT INTO positions", 1, 1);
}

void PortfolioService::Book::write_position_keeping_mark(const std::string& symbol,
                                                         std::int64_t qty, double avg_cost) {
  upsert_keep_mark->bind(1, symbol);
  upsert_keep_mark->bind(2, qty);
  upsert_keep_mark->bind(3, avg_cost);
  change(*upsert_keep_mark, "INSERT INTO positions", 1, 1);
}

// The positions map must still show the state before this write. Erasing the symbol from memory
// first would make the expected count 0, and the successful DELETE would then throw.
void PortfolioService::Book::delete_position(const std::string& symbol) {
  del->bind(1, symbol);
  // Memory holds a row for every stored position; a position opened and closed within one
  // batch of fills has none.
  const int stored = positions.contains(symbol) ? 1 : 0;
  change(*del, "DELETE FROM positions", stored, stored);
}

void PortfolioService::Book::insert_applied(const std::string& id, std::int64_t at) {
  applied_insert->bind(1, id);
  applied_insert->bind(2, at);
  // An id stored before is left as it is.
  change(*applied_insert, "INSERT OR IGNORE INTO applied_executions", 0, 1);
}

std::int64_t PortfolioService::Book::insert_trade(const Trade& t) {
  auto& q = *trade;
  q.bind(1, to_micros(t.ts));
  q.bind(2, t.symbol);
  q.bind(3, t.side);
  q.bind(4, t.quantity);
  q.bind(5, t.price);
  q.bind(6, t.cost);
  q.bind(7, t.pnl_realized);
  q.bind(8, t.fees);
  q.bind(9, t.slippage_bps);
  change(q, "INSERT INTO trades", 1, 1);
  // trades.id is the rowid, so this is the new trade's id; it has to be read before another insert
  // on the connection replaces it.
  return db.getLastInsertRowid();
}

void PortfolioService::Book::flush() {
  if (!pending && !needs_flush) return;
  write(row(), [] {}, [] {});
}

// Works out a batch on copies, in order, so each fill sees the cash and position left by those
// before it: with 1000 in cash and a first cash_delta of -500, the second is checked against 500.
// Nothing is stored here, so a check that throws drops the whole batch with book and database
// untouched.
PortfolioService::Book::FillPlan PortfolioService::Book::plan_fills(
    std::span<const RecordTradeOptions> fills, bool allow_short) const {
  FillPlan plan;
  plan.next = row();
  // Counted once for the batch, not once for each fill.
  ++plan.next.bookings;
  plan.trades.reserve(fills.size());
  for (const auto& o : fills) {
    auto it = plan.touched.find(o.symbol);
    if (it == plan.touched.end()) {
      Held start;
      if (const auto h = positions.find(o.symbol); h != positions.end()) {
        start.qty = h->second.qty;
        start.avg_cost = h->second.avg_cost;
      }
      it = plan.touched.emplace(o.symbol, start).first;
    }
    Held& h = it->second;
    // Both checks use the quantity before this fill, so they must run before h is overwritten
    // below.
    portfolio_fill::check_position_sum(h.qty, o);
    const bool is_buy = o.side == "BUY";
    portfolio_fill::check_funds(o, is_buy, plan.next.cash, h.qty, allow_short);
    const auto effect =
        portfolio_fill::fill_effect(is_buy, o.quantity, o.price, o.fees, h.qty, h.avg_cost);
    // The fill price is the freshest mark of the symbol until the next revaluation.
    h = Held{effect.new_qty, effect.new_avg_cost, o.price, false};
    plan.next.cash += effect.cash_delta;
    plan.next.realized += effect.realized;
    // The last fill in the span decides the time, whether or not it is the latest.
    plan.next.updated_at = to_micros(o.ts);
    plan.trades.push_back(portfolio_fill::trade_of(o, effect));
  }
  return plan;
}

// Values the book without changing it. The mark is the passed price if usable, else the stored
// last_price if usable, else the average cost. With 10 held at cost 50 and a mark of 55 the value
// is 550 and the unrealized profit 50; with -10 they are -550 and -50, while gross exposure still
// grows by 550.
Valuation PortfolioService::Book::value(const PriceMap& prices) const {
  Valuation v;
  v.summary.cash = cash;
  v.summary.realized_pnl = realized;
  v.summary.last_updated = from_micros(updated_at);
  for (const auto& [symbol, h] : positions) {
    if (h.qty == 0) continue;
    double mark_price = h.avg_cost;
    if (auto it = prices.find(symbol); it != prices.end() && usable_price(it->second)) {
      mark_price = it->second;
    } else if (h.last_price && usable_price(*h.last_price)) {
      mark_price = *h.last_price;
    }
    const auto qty = static_cast<double>(h.qty);
    PositionValuation position{symbol,         h.qty, h.avg_cost, mark_price, qty * mark_price,
                               (mark_price - h.avg_cost) * qty};
    v.positions_value += position.market_value;
    v.gross_exposure += std::abs(position.market_value);
    v.summary.unrealized_pnl += position.unrealized_pnl;
    v.summary.positions.push_back(PositionRecord{symbol, h.qty, h.avg_cost});
    v.positions.push_back(std::move(position));
  }
  v.summary.equity = v.summary.cash + v.positions_value;
  return v;
}

// Takes no prices: it values positions at their stored marks. One pending point is kept and each
// call overwrites it. With last_stored_at at 10000000, calls at 10400000 and 10900000 wait, the
// second replacing the first, and a call at 11000000 is written.
EquityPoint PortfolioService::Book::snapshot_at(const DateTime& ts) {
  const std::int64_t at = to_micros(ts);
  double positions_value = 0.0;
  double unrealized = 0.0;
  for (const auto& [symbol, h] : positions) {
    if (h.qty == 0) continue;
    const double m = h.last_price && usable_price(*h.last_price) ? *h.last_price : h.avg_cost;
    const auto qty = static_cast<double>(h.qty);
    positions_value += qty * m;
    unrealized += (m - h.avg_cost) * qty;
  }
  // The point's time is in UTC, while the day below comes from ts in its own zone: 01:00 on 2
  // January at +05:00 counts as 2 January though it is still 1 January in UTC.
  const EquityPoint point{from_micros(at), cash + positions_value, cash, positions_value,
                          realized, unrealized};
  if (!pending) pending.emplace();
  pending->point = point;
  pending->at = at;
  // The day's text is formatted only when the date changes (ticks come many a second).
  if (const auto day = ts.date(); pending->day.empty() || day != pending_date) {
    // An empty day means the pending entry is new since the last write, so the text is made again
    // even if pending_date still matches.
    pending->day = common::datetime::date_isoformat(day);
    pending_date = day;
  }
  updated_at = at;
  needs_flush = true;
  // Writes at once when nothing has been stored yet, when a full second has passed, or when the
  // time lies before the last stored one, as after a clock set back; otherwise storage would pause
  // until the clock caught up.
  if (!last_stored_at || at >= *last_stored_at + portfolio_book::kSnapshotIntervalMicros ||
      at < *last_stored_at) {
    flush();
  }
  return point;
}

// The caller binds the parameters first. If reading throws half way, the guard still ends the
// SELECT, which could otherwise hold its read transaction open.
std::vector<Trade> PortfolioService::Book::read_trades(SQLite::Statement& q) {
  const common::sqlite::StatementReset reset(q);
  std::vector<Trade> out;
  while (q.executeStep()) out.push_back(portfolio_book::read_trade(q));
  return out;
}

std::vector<EquityPoint> PortfolioService::Book::read_points(SQLite::Statement& q) {
  const common::sqlite::StatementReset reset(q);
  std::vector<EquityPoint> out;
  while (q.executeStep()) out.push_back(portfolio_book::read_point(q));
  return out;
}

}  // namespace stelvo::platform::portfolio_service
