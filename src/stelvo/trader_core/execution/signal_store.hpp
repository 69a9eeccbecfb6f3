// The persistent queue of trading signals taken while the market is closed.
//
// Signals wait in a SQLite file of their own, by default one file per user and bot,
// so that they outlive the bot process and can be executed when the market opens.
// Each store instance serves one bot id and one user id: every read, update, delete
// and count is confined to that pair's rows, and every row it writes carries the pair.
//
// Table "signal_store" (frozen: column names, status texts and the id rule are read
// back by later runs):
//   signal_id TEXT PRIMARY KEY, bot_id, user_id, symbol, side (nullable),
//   strategy_signal, bias, generated_at (ISO text), signal_price, vwap, target_qty,
//   note DEFAULT '', delta_pct DEFAULT 0.0, batch_label (nullable),
//   status DEFAULT 'queued' ("queued", "executed" or "failed"),
//   executed_at (ISO text, nullable), created_at (ISO text, UTC).
// Signal id: "<bot_id>_<symbol>_<ISO text of generated_at>".
// ISO text: "YYYY-MM-DDTHH:MM:SS", ".ffffff" only when the microseconds are not zero,
// "+HH:MM" for a time that carries a zone (UTC is "+00:00"). Times keep their own offset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/sqlite_keeper.hpp"

namespace stelvo::trader_core::execution::signal_store {

// A signal to store, field for field as the engine's signal record holds it.
struct NewSignal {
  std::string symbol;                       // stored unchanged
  std::optional<std::string> side;          // "BUY", "SELL", or none
  std::string strategy_signal;              // "BUY", "SELL" or "HOLD"
  std::string bias;                         // "BUY", "SELL" or "NEUTRAL"
  common::datetime::DateTime generated_at;  // becomes part of the signal id
  double signal_price = 0.0;                // PKR
  double vwap = 0.0;                        // PKR
  std::int64_t target_qty = 0;              // shares
  std::string note = "";
  double delta_pct = 0.0;                   // percent units
  std::optional<std::string> batch_label = std::nullopt;
};

// One stored signal as it is read back. Bot id, user id and creation time are not part
// of it.
struct QueuedSignalRow {
  std::string signal_id;
  std::string symbol;
  std::optional<std::string> side;  // none when the column is null
  std::string strategy_signal;
  std::string bias;
  common::datetime::DateTime generated_at;  // carries the offset written in the text, or none
  double signal_price = 0.0;
  double vwap = 0.0;
  std::int64_t target_qty = 0;
  std::optional<std::string> note;  // none when the column is null
  double delta_pct = 0.0;
  std::optional<std::string> batch_label;
  std::string status;
  // None when the column is null or empty.
  std::optional<common::datetime::DateTime> executed_at;

  bool operator==(const QueuedSignalRow&) const = default;
};

struct SignalStoreOptions {
  // The database file, used unchanged; its folder is not created. When absent the file is
  // "<data_dir>/<user_id>_<bot_id>_signals.db" and `data_dir` is created with its parents.
  std::optional<std::filesystem::path> db_path = std::nullopt;
  std::string bot_id = "default";
  std::string user_id = "default";
  // Folder of the default files, relative to the working directory unless absolute.
  std::filesystem::path data_dir = "user_data/signals";
  // Source of the creation time, the default execution time and the clean-up cut-off;
  // null reads the system clock.
  std::shared_ptr<const common::datetime::Clock> clock = nullptr;
};

// The signal queue of one bot and one user. Holds no open connection: every operation
// opens its own (busy time-out 5 seconds) and commits before it returns. Thread-safe:
// threads sharing an instance are serialised by its mutex; instances and processes
// sharing one file are serialised by SQLite's file locking.
//
// Database errors (a file that cannot be opened, a lock held longer than the busy
// time-out, a constraint violation) reach the caller as std::runtime_error naming the
// file; the operation's transaction is rolled back and nothing is printed.
class SignalStore {
 public:
  // Creates the default folder (db_path absent), the file, the table and its indexes; an
  // existing table is used unchanged with all its rows. When the ids name the default
  // file they must each be one safe path component (std::invalid_argument naming the id
  // otherwise, before anything is created).
  explicit SignalStore(SignalStoreOptions options = {});
  SignalStore(const SignalStore&) = delete;
  SignalStore& operator=(const SignalStore&) = delete;

  const std::string& bot_id() const { return bot_id_; }
  const std::string& user_id() const { return user_id_; }
  const std::filesystem::path& db_path() const { return db_path_; }

  // Stores the signal with status "queued" and returns its id. A row of this bot and user
  // with the same id is replaced whole (new values, no execution time, a new creation
  // time). Prints "[SignalStore] Queued signal: {symbol} {side} @ {price:.2f} (ID: {id})"
  // ("None" for an absent side). Throws std::runtime_error when the id already belongs to
  // another user's row in the same file (only possible with a shared explicit db_path);
  // that row is left as it was.
  std::string enqueue_signal(const NewSignal& signal);

  // This bot and user's rows with exactly that status, oldest stored `generated_at` text
  // first (chronological among times written with one offset). Throws std::runtime_error
  // naming the signal when a stored time cannot be read back.
  std::vector<QueuedSignalRow> get_queued_signals(const std::string& status = "queued") const;

  // Sets the row to "executed" at `executed_at` (the current UTC time when absent), whatever
  // its status was. Prints "[SignalStore] Marked signal {id} as executed", also when no row
  // matched.
  void mark_executed(const std::string& signal_id,
                     std::optional<common::datetime::DateTime> executed_at = std::nullopt);

  // Sets the row to "failed" and appends " | Failed: {reason}" to its note (a null note
  // stays null); the execution time is kept. Prints
  // "[SignalStore] Marked signal {id} as failed: {reason}", also when no row matched.
  void mark_failed(const std::string& signal_id, const std::string& reason = "");

  // Deletes the row; an unknown id is not an error. Prints nothing.
  void remove_signal(const std::string& signal_id);

  // Deletes this bot and user's "executed" and "failed" rows whose execution time lies more
  // than `days` days of 24 hours before now, compared as instants (a stored time without
  // offset counts as UTC). Queued rows and rows never executed stay. Returns the number
  // removed; prints "[SignalStore] Cleared {n} old signal(s) older than {days} days" when
  // it is above 0.
  int clear_old_signals(int days = 7);

  // Number of this bot and user's rows with status "queued".
  int count_queued() const;

 private:
  void _init_queue_table();
  common::datetime::DateTime utc_now() const;
  // Runs `sql`, which ends in "WHERE signal_id = ? AND bot_id = ? AND user_id = ?", on this
  // bot and user's row `signal_id` in one write transaction, under `_lock`; `value`, when
  // given, is bound first. `what` names the operation in errors.
  void write_signal_row(std::string_view what, const char* sql,
                        const std::optional<std::string>& value, const std::string& signal_id);

  std::string bot_id_;
  std::string user_id_;
  std::filesystem::path db_path_;
  std::shared_ptr<const common::datetime::Clock> clock_;
  // Serialises this instance's operations; never held while printing.
  mutable std::mutex _lock;
  // Keeps the file open between operations (see common/sqlite_keeper.hpp).
  common::sqlite::ConnectionKeeper keeper_;
};

}  // namespace stelvo::trader_core::execution::signal_store
