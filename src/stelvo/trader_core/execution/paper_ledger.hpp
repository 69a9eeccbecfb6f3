// The paper account of one user and bot, kept in one JSON file across engine runs.
//
// `PaperLedgerState` is the account record; `PaperLedgerManager` names the file,
// loads, saves and resets the account and summarises it. The file is the whole state,
// read on every load and rewritten whole (atomically) on every save; a save only
// remembers the file it wrote last, so that the next save need not read it back while
// it stands unchanged.
//
// The store fails soft: a missing, unreadable, malformed or foreign file loads as
// no account with a warning line, and a failed save is a warning line only. Lines
// go through platform::engine_utils::log_line.
//
// Account file (frozen layout): "<data_dir>/<user_id>-<bot_id>.json", one object with
// the keys "user_id", "bot_id", "cash", "positions", "equity", "last_update",
// "account_id", "initial_capital" in this order; 2-space indentation, ": " after
// keys, ASCII only (\u escapes), shortest round-trip floats ("1000000.0"), bare
// NaN/Infinity tokens, null for an absent optional value, no final line break.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"

namespace stelvo::trader_core::execution::paper_ledger {

using common::json::Json;

// Open positions: a JSON object from symbol to an entry object with the numbers
// "qty" (quantity held) and "avg_cost" (average cost per share, PKR). Entries are
// written and read back unchanged (integers stay integers); the store checks nothing.
using LedgerPositions = Json;

// The account record. A value type; it checks nothing.
struct PaperLedgerState {
  std::string user_id;
  std::string bot_id;
  double cash = 0.0;  // PKR
  LedgerPositions positions = LedgerPositions::object();
  double equity = 0.0;  // total account value as the saver computed it, PKR
  // Time of the save or reset, ISO 8601 in exchange time with its UTC offset
  // ("2024-03-04T10:15:00+05:00", a fraction only when non-zero).
  std::string last_update;
  std::optional<std::string> account_id;
  std::optional<double> initial_capital;  // PKR

  bool operator==(const PaperLedgerState&) const = default;

  // The eight fields as an object in field order (a copy: changing it leaves the
  // record unchanged).
  Json to_dict() const;

  // Builds a record from an object of field names. "account_id" and
  // "initial_capital" may be absent or null. Throws platform::errors::TypeError
  // when `data` is not an object, a key is not a field name, a required field is
  // missing or a value has the wrong kind (text for ids and time, a number for the
  // amounts, an object for the positions).
  static PaperLedgerState from_dict(const Json& data);
};

struct PaperLedgerOptions {
  // Owner and bot of the account; both become part of the file name.
  std::string user_id = "default";
  std::string bot_id = "default";
  // Folder of the account files, relative to the working directory unless absolute.
  std::filesystem::path data_dir = "user_data/accounts";
  // Cash of an account that does not exist yet, PKR.
  double default_cash = 1000000.0;
  // Time source for "last_update"; null reads engine_utils::now_tz().
  std::shared_ptr<const common::datetime::Clock> clock;
};

// Why the account file in place is not this manager's account.
struct RefusedAccountFile {
  // A sound account of another user or bot (ids with dashes can share a file name); else
  // the file cannot be read as an account at all.
  bool foreign = false;
  std::string reason;  // a sentence part: the read error, or whose account the file holds
};

struct SaveAccountOptions {
  // Absent: the account id on file is kept.
  std::optional<std::string> account_id;
  // Absent: the initial capital on file is kept (null when there is none).
  std::optional<double> initial_capital;
};

// Loads and saves one account file. Holds only its configuration. Not
// thread-safe: one engine calls it from its own control flow. Two managers on the
// same ids overwrite each other's saves; the last save wins.
class PaperLedgerManager {
 public:
  // Checks both ids with common::files::safe_path_component (std::invalid_argument
  // naming a bad id) and creates `data_dir` with its parents
  // (std::filesystem::filesystem_error when that fails).
  explicit PaperLedgerManager(PaperLedgerOptions options = {});
  PaperLedgerManager(const PaperLedgerManager&) = delete;
  PaperLedgerManager& operator=(const PaperLedgerManager&) = delete;
  PaperLedgerManager(PaperLedgerManager&&) = default;
  PaperLedgerManager& operator=(PaperLedgerManager&&) = default;

  const std::string& user_id() const { return user_id_; }
  const std::string& bot_id() const { return bot_id_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& account_file() const { return account_file_; }
  double default_cash() const { return default_cash_; }

  // The stored account, or nullopt: silently when no file exists; with the line
  // "[WARN] Failed to load account state from {file}: {error}" when it cannot be
  // read or is not a valid record (a cash or position "qty" that is not a finite
  // number included); with the bot-id mismatch warning when it belongs
  // to another bot. Throws only when the existence test itself fails.
  std::optional<PaperLedgerState> load_account() const;

  // Rewrites the account file with the given amounts and positions, stamped with the
  // current exchange time. An absent account id or initial capital is carried over
  // from the file (read once, with load_account's warnings). A failed write prints
  // "[WARN] Failed to save account state to {file}: {error}" and returns normally;
  // the previous file is then left whole. An account file that cannot be loaded
  // (corrupt) is first renamed to "{file}.corrupt-{YYYYmmddTHHMMSS}" with the line
  // "[WARN] Moved unreadable account file {file} aside to {new name}"; a sound file of
  // another user or bot (ids with dashes can share a file name) is renamed to
  // "{file}.other-bot-{YYYYmmddTHHMMSS}" with "[WARN] Moved another bot's account file
  // {file} aside to {new name}". When that rename fails, nothing is written and the save
  // warning names the reason. The rename is not flushed to disk (the engine's portfolio
  // database is what a power cut cannot take). Returns whether the file was written.
  bool save_account(double cash, const LedgerPositions& positions, double equity,
                    const SaveAccountOptions& options = {}) const;

  // Why the account file is not this manager's account: it cannot be read as one, or it
  // holds another user's or bot's (the save's test, which compares both ids). None when
  // there is no regular file or it is this account. Prints nothing.
  std::optional<RefusedAccountFile> refusal() const;
  // Renames a refused file to "{file}.corrupt-{YYYYmmddTHHMMSS}" (unreadable) or
  // "{file}.other-bot-{YYYYmmddTHHMMSS}" (foreign), with "-2", "-3" … added when that name
  // is taken, and returns the new path; the bytes are kept. Prints nothing. Throws
  // std::filesystem::filesystem_error when the rename fails.
  std::filesystem::path move_aside(const RefusedAccountFile& refused) const;

  // Resets the account to `initial_cash` (default_cash when absent): no positions,
  // equity and initial capital equal to the cash, the account id on file kept.
  // Prints "[INFO] Reset paper account for {user}/{bot}: cash={cash:,.0f}" and
  // returns the record, also when the save only printed its warning.
  PaperLedgerState reset_account(std::optional<double> initial_cash = std::nullopt) const;

  // "user_id", "cash", "positions", "equity", "last_update", "exists": true for a
  // stored account; without one "user_id", "cash" and "equity" (default_cash),
  // "positions" {} and "exists": false, with no "last_update".
  Json get_account_summary() const;

 private:
  // Builds the record a save writes, writes it (flushed to disk when `flush`), and returns
  // it with whether the write succeeded.
  std::pair<PaperLedgerState, bool> write_account(double cash, const LedgerPositions& positions,
                                                  double equity, const SaveAccountOptions& options,
                                                  bool flush) const;
  common::datetime::DateTime now() const;
  // The record on file; throws when it cannot be read or is not a valid account.
  PaperLedgerState read_file() const;
  // Renames an existing file that read_file refuses, or that holds another user's or bot's
  // account, so a save never replaces it.
  void set_aside_if_not_ours() const;

  std::string user_id_;
  std::string bot_id_;
  std::filesystem::path data_dir_;
  std::filesystem::path account_file_;
  double default_cash_;
  std::shared_ptr<const common::datetime::Clock> clock_;
  // The file the last save wrote: its identity (device, inode, size, change time) and the
  // two values a save carries over. A file that still has this identity is the one written.
  struct Written {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t ctime_ns = 0;
    std::optional<std::string> account_id;
    std::optional<double> initial_capital;
  };
  mutable std::optional<Written> written_;
  std::optional<Written> identity() const;
};

}  // namespace stelvo::trader_core::execution::paper_ledger
