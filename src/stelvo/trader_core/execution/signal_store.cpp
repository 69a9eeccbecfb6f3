/*
 * Holds trading signals in a SQLite table, where a row starts as queued and is later marked
 * executed or failed, or deleted. The operations take the store's lock, open a connection through
 * one helper and, when they write, run in a transaction that takes effect only at its commit.
 * Several bots and users can share one file, so the statements filter on the store's own bot and
 * user, and queueing refuses to overwrite a row that belongs to someone else. Times are stored as
 * ISO text and parsed again on reading. Console lines are printed after the lock is released.
 */
#include "stelvo/trader_core/execution/signal_store.hpp"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "stelvo/common/files.hpp"
#include "stelvo/common/sqlite.hpp"
#include "stelvo/platform/console.hpp"

namespace stelvo::trader_core::execution::signal_store {

using common::datetime::DateTime;
using common::datetime::Zone;

namespace {

// A writer holding the file longer than this fails the operation rather than hanging the
// engine's event loop.
constexpr int kBusyTimeoutMs = 5000;

// The primary key on signal_id is what makes INSERT OR REPLACE in enqueue_signal replace a row
// instead of adding a second one. An existing table is left as it is, so a column added here does
// not reach database files created earlier.
constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS signal_store (
    signal_id TEXT PRIMARY KEY,
    bot_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    symbol TEXT NOT NULL,
    side TEXT,
    strategy_signal TEXT NOT NULL,
    bias TEXT NOT NULL,
    generated_at TEXT NOT NULL,
    signal_price REAL NOT NULL,
    vwap REAL NOT NULL,
    target_qty INTEGER NOT NULL,
    note TEXT DEFAULT '',
    delta_pct REAL DEFAULT 0.0,
    batch_label TEXT,
    status TEXT DEFAULT 'queued',
    executed_at TEXT,
    created_at TEXT NOT NULL,
    UNIQUE(signal_id)
))sql";

// The queue queries compare status, bot and user for equality, which the first and third index
// cover. IF NOT EXISTS lets the list run again each time a store is constructed.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_signal_status ON signal_store(status, bot_id, user_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_generated ON signal_store(generated_at)",
    "CREATE INDEX IF NOT EXISTS idx_signal_bot_user ON signal_store(bot_id, user_id, status)",
};

// Runs `body` on a fresh connection and names the file and the operation in database errors.
template <typename Body>
auto with_db(const std::filesystem::path& path, std::string_view what, Body&& body) {
  // The result of `body` is passed back to the caller, which is how row lists and counts leave the
  // connection's scope.
  return common::sqlite::with_connection(path, kBusyTimeoutMs, "Signal store", what,
                                         std::forward<Body>(body));
}

// Together with optional_text this keeps an absent value apart from an empty one: nullopt is
// stored as NULL and read back as nullopt, while "" stays "".
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
  if (value) {
    q.bind(index, *value);
  } else {
    q.bind(index);  // NULL
  }
}

std::optional<std::string> optional_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// An unreadable time throws and so ends the whole read; the message carries the signal id and the
// column so that the row can be found.
DateTime read_time(const std::string& text, const std::string& signal_id, std::string_view column) {
  auto parsed = DateTime::try_parse(text);
  if (!parsed) {
    throw std::runtime_error(fmt::format(
        "Stored signal {} has {} '{}', which is not an ISO date-time.", signal_id, column, text));
  }
  return *parsed;
}

// The column numbers are positions in the SELECT list of get_queued_signals, counted from 0,
// whereas bind indexes count from 1. Changing that list means changing these numbers with it.
QueuedSignalRow read_row(SQLite::Statement& q) {
  QueuedSignalRow row;
  // Read first because read_time needs the id for its error message.
  row.signal_id = q.getColumn(0).getString();
  row.symbol = q.getColumn(1).getString();
  row.side = optional_text(q.getColumn(2));
  row.strategy_signal = q.getColumn(3).getString();
  row.bias = q.getColumn(4).getString();
  row.generated_at = read_time(q.getColumn(5).getString(), row.signal_id, "generated_at");
  row.signal_price = q.getColumn(6).getDouble();
  row.vwap = q.getColumn(7).getDouble();
  row.target_qty = q.getColumn(8).getInt64();
  row.note = optional_text(q.getColumn(9));
  row.delta_pct = q.getColumn(10).getDouble();
  row.batch_label = optional_text(q.getColumn(11));
  row.status = q.getColumn(12).getString();
  const auto executed = optional_text(q.getColumn(13));
  // Empty text counts as not executed, just as NULL does; without this test read_time would be
  // given an empty string to parse.
  if (executed && !executed->empty()) {
    row.executed_at = read_time(*executed, row.signal_id, "executed_at");
  }
  return row;
}

}  // namespace

// The ids are moved out of `options`, so the body must use the members instead. An explicit
// db_path is taken as given, without checking the ids or creating a folder. Otherwise user "u1"
// and bot "b7" get the file "u1_b7_signals.db" in the data folder, and the two path checks are
// called only for the exception they throw.
SignalStore::SignalStore(SignalStoreOptions options)
    : bot_id_(std::move(options.bot_id)),
      user_id_(std::move(options.user_id)),
      clock_(options.clock ? std::move(options.clock) : common::datetime::system_clock()) {
  if (options.db_path) {
    db_path_ = *options.db_path;
  } else {
    // The ids name the file here, so they must not be able to leave the folder.
    common::files::safe_path_component(user_id_, "user_id");
    common::files::safe_path_component(bot_id_, "bot_id");
    std::filesystem::create_directories(options.data_dir);
    db_path_ = options.data_dir / fmt::format("{}_{}_signals.db", user_id_, bot_id_);
  }
  // The table is created before the keeper is set up, so a failure here ends construction with no
  // keeper made.
  _init_queue_table();
  keeper_ = common::sqlite::ConnectionKeeper(db_path_, kBusyTimeoutMs, "Signal store");
}

void SignalStore::_init_queue_table() {
  with_db(db_path_, "create its table", [&](SQLite::Database& db) {
    // The table and its indexes appear together or not at all: if a statement throws, the
    // transaction object rolls back when it is destroyed.
    SQLite::Transaction tx(db);
    db.exec(kCreateTable);
    for (const char* index : kIndexes) db.exec(index);
    tx.commit();
  });
}

DateTime SignalStore::utc_now() const { return DateTime::from_instant(clock_->now(), Zone::utc()); }

// The id is derived from the signal instead of being drawn at random: bot "b7", symbol "XYZ" and
// 09:30 UTC on 2024-03-04 give "b7_XYZ_2024-03-04T09:30:00+00:00". Queueing the same bot, symbol
// and generation time again therefore yields the same id and replaces the store's own earlier row.
std::string SignalStore::enqueue_signal(const NewSignal& signal) {
  const std::string signal_id =
      fmt::format("{}_{}_{}", bot_id_, signal.symbol, signal.generated_at.isoformat());
  const std::string created_at = utc_now().isoformat();
  {
    std::lock_guard guard(_lock);
    with_db(db_path_, "queue a signal", [&](SQLite::Database& db) {
      // IMMEDIATE takes the database's write lock at once, so no other process can insert the same
      // id between the owner check and the insert.
      SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
      // Ids leave out the user, so two users sharing one file could name the same signal;
      // replacing the other user's row would silently drop their signal.
      SQLite::Statement owner(db, "SELECT bot_id, user_id FROM signal_store WHERE signal_id = ?");
      owner.bind(1, signal_id);
      if (owner.executeStep()) {
        const std::string row_bot = owner.getColumn(0).getString();
        const std::string row_user = owner.getColumn(1).getString();
        // A row of the same bot and user falls through and is replaced. For a foreign row the
        // throw leaves the transaction uncommitted, so that row stays untouched.
        if (row_bot != bot_id_ || row_user != user_id_) {
          throw std::runtime_error(fmt::format(
              "Signal store {} already holds signal {} of bot {} and user {}; it was not "
              "replaced by bot {} and user {}.",
              db_path_.string(), signal_id, row_bot, row_user, bot_id_, user_id_));
        }
      }
      // A replaced row is deleted and inserted anew. executed_at is not in the column list, so it
      // returns to NULL, and the status starts again at 'queued' whatever it was before.
      SQLite::Statement ins(db,
                            "INSERT OR REPLACE INTO signal_store (signal_id, bot_id, user_id, "
                            "symbol, side, strategy_signal, bias, generated_at, signal_price, "
                            "vwap, target_qty, note, delta_pct, batch_label, status, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?)");
      ins.bind(1, signal_id);
      ins.bind(2, bot_id_);
      ins.bind(3, user_id_);
      ins.bind(4, signal.symbol);
      bind_optional(ins, 5, signal.side);
      ins.bind(6, signal.strategy_signal);
      ins.bind(7, signal.bias);
      ins.bind(8, signal.generated_at.isoformat());
      ins.bind(9, signal.signal_price);
      ins.bind(10, signal.vwap);
      ins.bind(11, static_cast<std::int64_t>(signal.target_qty));
      ins.bind(12, signal.note);
      ins.bind(13, signal.delta_pct);
      bind_optional(ins, 14, signal.batch_label);
      // The status is a literal and takes no placeholder, so created_at, the sixteenth column, is
      // parameter 15.
      ins.bind(15, created_at);
      ins.exec();
      tx.commit();
    });
  }
  platform::console::log_line(fmt::format("[SignalStore] Queued signal: {} {} @ {:.2f} (ID: {})",
                                          signal.symbol, signal.side.value_or("None"),
                                          signal.signal_price, signal_id));
  return signal_id;
}

// Despite its name this returns the rows of whichever status is passed, oldest generation time
// first. The sort compares text, which follows time order for values with the same offset:
// "09:30:00+00:00" comes before "09:30:00.250000+00:00" because "+" sorts below ".".
std::vector<QueuedSignalRow> SignalStore::get_queued_signals(const std::string& status) const {
  std::lock_guard guard(_lock);
  return with_db(db_path_, "read queued signals", [&](SQLite::Database& db) {
    // rowid keeps signals that share one generation time in the order they were queued.
    SQLite::Statement q(db,
                        "SELECT signal_id, symbol, side, strategy_signal, bias, generated_at, "
                        "signal_price, vwap, target_qty, note, delta_pct, batch_label, status, "
                        "executed_at FROM signal_store WHERE bot_id = ? AND user_id = ? "
                        "AND status = ? ORDER BY generated_at ASC, rowid ASC");
    q.bind(1, bot_id_);
    q.bind(2, user_id_);
    q.bind(3, status);
    std::vector<QueuedSignalRow> rows;
    while (q.executeStep()) rows.push_back(read_row(q));
    return rows;
  });
}

// Without a time given, the store's clock supplies the current UTC time. The row's present status
// is not examined, so a repeated call overwrites the earlier execution time.
void SignalStore::mark_executed(const std::string& signal_id,
                                std::optional<DateTime> executed_at) {
  const std::string when = (executed_at ? *executed_at : utc_now()).isoformat();
  write_signal_row("mark a signal executed",
                   "UPDATE signal_store SET status = 'executed', executed_at = ? "
                   "WHERE signal_id = ? AND bot_id = ? AND user_id = ?",
                   when, signal_id);
  platform::console::log_line(
      fmt::format("[SignalStore] Marked signal {} as executed", signal_id));
}

// The reason is added to the note instead of replacing it: "gap up" with reason "no cash" becomes
// "gap up | Failed: no cash". A second call appends a second reason.
void SignalStore::mark_failed(const std::string& signal_id, const std::string& reason) {
  // SQL concatenation with a NULL note stays NULL, so a note-less row keeps no note.
  write_signal_row("mark a signal failed",
                   "UPDATE signal_store SET status = 'failed', "
                   "note = note || ' | Failed: ' || ? "
                   "WHERE signal_id = ? AND bot_id = ? AND user_id = ?",
                   reason, signal_id);
  platform::console::log_line(
      fmt::format("[SignalStore] Marked signal {} as failed: {}", signal_id, reason));
}

void SignalStore::remove_signal(const std::string& signal_id) {
  // No value is passed, so the three placeholders of this statement are the id, the bot and the
  // user.
  write_signal_row("remove a signal",
                   "DELETE FROM signal_store WHERE signal_id = ? AND bot_id = ? "
                   "AND user_id = ?",
                   std::nullopt, signal_id);
}

// Shared by the updates and the delete. The SQL must list its placeholders in a fixed order: the
// optional value first, then signal id, bot and user. With a value these are parameters 1 to 4,
// without one the ids move up to 1 to 3. An id that matches no row of this bot and user changes
// nothing and raises no error.
void SignalStore::write_signal_row(std::string_view what, const char* sql,
                                   const std::optional<std::string>& value,
                                   const std::string& signal_id) {
  std::lock_guard guard(_lock);
  with_db(db_path_, what, [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db, sql);
    int index = 1;
    if (value) q.bind(index++, *value);
    q.bind(index++, signal_id);
    q.bind(index++, bot_id_);
    q.bind(index, user_id_);
    q.exec();
    tx.commit();
  });
}

int SignalStore::clear_old_signals(int days) {
  // With days = 7 and a clock at noon on 10 March, the cut-off is noon UTC on 3 March. A row
  // executed exactly then is kept, because the test below is strictly "earlier than".
  const common::datetime::Instant cutoff = (utc_now() - std::chrono::hours(24) * days).instant();
  int removed = 0;
  {
    std::lock_guard guard(_lock);
    removed = with_db(db_path_, "clear old signals", [&](SQLite::Database& db) {
      SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
      // The execution times are compared here as exact instants: SQLite's own date functions
      // round to the millisecond, which would keep a row executed a fraction of a millisecond
      // before the cut-off. A stored text without offset counts as UTC; a text that cannot be
      // read is left alone.
      SQLite::Statement candidates(db,
                                   "SELECT rowid, executed_at FROM signal_store "
                                   "WHERE bot_id = ? AND user_id = ? "
                                   "AND status IN ('executed', 'failed') "
                                   "AND executed_at IS NOT NULL AND executed_at != ''");
      candidates.bind(1, bot_id_);
      candidates.bind(2, user_id_);
      // The row ids are collected first and deleted afterwards, so the table does not change under
      // the running SELECT.
      std::vector<std::int64_t> expired;
      while (candidates.executeStep()) {
        const auto executed = DateTime::try_parse(candidates.getColumn(1).getString());
        if (!executed) continue;
        const DateTime when = executed->is_aware() ? *executed : executed->replace_zone(Zone::utc());
        if (when.instant() < cutoff) expired.push_back(candidates.getColumn(0).getInt64());
      }
      // Ends the SELECT, so it is no longer open while rows are deleted and the transaction
      // commits.
      candidates.reset();
      SQLite::Statement del(db, "DELETE FROM signal_store WHERE rowid = ?");
      int n = 0;
      for (const std::int64_t rowid : expired) {
        del.bind(1, rowid);
        // exec returns the number of rows changed, so the sum counts actual deletions.
        n += del.exec();
        // SQLite requires a statement to be reset before a new value can be bound for the next
        // round.
        del.reset();
      }
      tx.commit();
      return n;
    });
  }
  // A run that removes nothing prints nothing.
  if (removed > 0) {
    platform::console::log_line(fmt::format(
        "[SignalStore] Cleared {} old signal(s) older than {} days", removed, days));
  }
  return removed;
}

int SignalStore::count_queued() const {
  std::lock_guard guard(_lock);
  return with_db(db_path_, "count queued signals", [&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT COUNT(*) FROM signal_store WHERE bot_id = ? AND user_id = ? "
                        "AND status = 'queued'");
    q.bind(1, bot_id_);
    q.bind(2, user_id_);
    // COUNT(*) without grouping yields exactly one row, 0 included, so the result of the step
    // needs no test.
    q.executeStep();
    return q.getColumn(0).getInt();
  });
}

}  // namespace stelvo::trader_core::execution::signal_store
