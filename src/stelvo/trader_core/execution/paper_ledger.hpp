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
// Only a regular file is ever opened, without following a link and without blocking, and
// at most kMaxAccountFileBytes of it are read: a FIFO, a device, a folder or a link at the
// path is no account file. An account loads only when its amounts are sound (see
// read_positions and kMaxAmount): a file that fails is no account, as a malformed one is.
//
// Account file (frozen layout): "<data_dir>/<user_id>-<bot_id>.json", one object with
// the keys "user_id", "bot_id", "cash", "positions", "equity", "last_update",
// "account_id", "initial_capital" in this order; 2-space indentation, ": " after
// keys, ASCII only (\u escapes), shortest round-trip floats ("1000000.0"), bare
// NaN/Infinity tokens, null for an absent optional value, no final line break.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/json.hpp"

namespace stelvo::trader_core::execution::paper_ledger {

using common::json::Json;

// Open positions: a JSON object from symbol to an entry object with the numbers
// "qty" (quantity held) and "avg_cost" (average cost per share, PKR). Entries are
// written and read back unchanged (integers stay integers); a load refuses an account whose
// entries read_positions refuses.
using LedgerPositions = Json;

// The largest account file read, in bytes (some 40,000 positions); a larger one does not load.
inline constexpr std::uintmax_t kMaxAccountFileBytes = 4u << 20;
// Bounds of a sound account: |cash| and every |qty × avg_cost| at most kMaxAmount PKR,
// every |qty| at most kMaxQuantity shares (2^53, the whole numbers a double holds exactly).
inline constexpr double kMaxAmount = 1e15;
inline constexpr double kMaxQuantity = 9007199254740992.0;

// One saved position as numbers.
struct SavedPosition {
  std::string symbol;
  std::int64_t qty = 0;
  double avg_cost = 0.0;
};

// The entries of `positions` as numbers, in the file's order, flat ones included. An entry
// is an object whose "qty" (0 when absent) is a whole number within ±kMaxQuantity and whose
// "avg_cost" (0 when absent) is a finite number with |qty × avg_cost| <= kMaxAmount, under a
// symbol that is not empty. Throws std::invalid_argument naming the first entry that is not
// (its symbol shown escaped), also when `positions` is not an object.
std::vector<SavedPosition> read_positions(const Json& positions);

// The digest that tells one account file text from another: SHA-1, 40 lower-case hex digits.
std::string text_digest(std::string_view text);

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

// The ledger's own looks at the file system, each replaceable so that a test can make one
// fail as a file system may (NFS, a seccomp profile, a folder that cannot be read). A null
// field is the system's own.
struct LedgerProbes {
  // The identity of the folder at a path, as common::files::folder_identity reads it: none
  // when no folder stands there; throws std::runtime_error when it cannot be examined.
  std::function<std::optional<common::files::FolderIdentity>(const std::filesystem::path&)>
      folder_identity;
  // The names of the entries in a folder (the look beside the account file for set-aside
  // files). Throws std::runtime_error naming the folder when it cannot be listed.
  std::function<std::vector<std::string>(const std::filesystem::path&)> list_folder;
  // Opens a regular file the ledger reads (the account file, a set-aside file), as
  // common::files::open_regular does for reading with links not followed; the ledger looks
  // at the path without following a link first, and opens only a regular file.
  std::function<std::optional<common::files::RegularFile>(const std::filesystem::path&)>
      open_file;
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
  // The looks at the file system; empty: the system's own.
  LedgerProbes probes{};
};

// Why the account file in place is not this manager's account.
struct RefusedAccountFile {
  // A sound account of another user or bot (ids with dashes can share a file name); else
  // the file cannot be read as an account at all.
  bool foreign = false;
  std::string reason;  // a sentence part: the read error, or whose account the file holds
};

// What is at the account file's path, found without following a link and without opening
// anything but a regular file.
struct AccountFileEntry {
  enum class Kind { missing, regular, other };
  Kind kind = Kind::missing;
  // Kind::other: what it is ("a directory", "a symbolic link", "a FIFO", "a character
  // device", ...: common::files::kind_name).
  std::string what;
  // Kind::regular, read whole within kMaxAccountFileBytes: the bytes and their text_digest.
  std::optional<std::string> text;
  std::string digest;
  // Kind::regular: this manager's account when the file loads as one, else why not.
  std::optional<PaperLedgerState> account;
  std::optional<RefusedAccountFile> refused;
};

// Calls a save makes into its caller's records (each may throw, which fails the save with
// the file left as it was).
struct SaveHooks {
  // Something other than this account is at the path (a refused file, a folder, a link, a
  // FIFO, a device): called before it is touched.
  std::function<void()> found_other;
  // Called with the text about to be written, right before the write.
  std::function<void(std::string_view text)> before_write;
  // Looks a set-aside name up as lstat does: 0 when something is there, else the error
  // number (ENOENT: the name is free). Null: lstat itself.
  std::function<int(const std::filesystem::path& name)> look_up_name;
  // Renames `from` to `to` as renameat2 with RENAME_NOREPLACE does: 0, else the error number
  // (EINVAL or ENOSYS where the file system has no such rename). Null: renameat2 itself.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename_noreplace;
};

// What a save did.
struct SaveOutcome {
  bool written = false;
  // Where the entry in the way was put, and why it was in the way: what it is when it was
  // no regular file, else whether it is a sound account of another user or bot.
  std::optional<std::filesystem::path> aside;
  std::string aside_reason;
  std::string aside_what;
  bool aside_foreign = false;
  // This run had kept the same text aside there already: nothing new was made, and the line
  // about it was said then.
  bool aside_earlier = false;
  // Written: the folder the file was written in.
  std::optional<common::files::FolderIdentity> folder;
};

// What the look beside the account file for a set-aside copy of a text found.
struct SetAsideLook {
  enum class Kind {
    found,          // a set-aside file holds the text: `path`
    none,           // every set-aside file was read, and none holds it
    could_not_look  // the folder could not be listed, or a set-aside file not read: `error`
  };
  Kind kind = Kind::none;
  std::filesystem::path path{};
  std::string error{};

  bool operator==(const SetAsideLook&) const = default;
};

// The folder the account file is in, as a look at it now found it.
struct FolderLook {
  // Its identity; none when no folder stands there, or it could not be examined (`error`).
  std::optional<common::files::FolderIdentity> identity{};
  // Why it could not be examined (statx failed); empty when it was.
  std::string error{};

  bool operator==(const FolderLook&) const = default;
};

// Where keep_aside kept a refused file.
struct KeptAside {
  std::filesystem::path path;
  bool earlier = false;  // kept there earlier in this run, the same text: nothing new made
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

  // The stored account, or nullopt: silently when nothing is at the path; with the line
  // "[WARN] Failed to load account state from {file}: {error}" when it cannot be
  // read or is not a sound record (see the file comment), or is no regular file; with the
  // bot-id mismatch warning when it belongs to another bot. Never blocks.
  std::optional<PaperLedgerState> load_account() const;

  // What is at the path now (see AccountFileEntry). Prints nothing. Throws
  // std::runtime_error naming the file only when the path cannot be examined at all.
  AccountFileEntry inspect() const;

  // Rewrites the account file with the given amounts and positions, stamped with the
  // current exchange time. An absent account id or initial capital is carried over
  // from the file (read once). A failed write prints
  // "[WARN] Failed to save account state to {file}: {error}" and returns normally;
  // the previous file is then left whole, under its name. What is in the way is first kept
  // aside under a set-aside name (see keep_aside), never over another entry, and the path
  // never stands empty on a regular file's account:
  //  - a regular file that does not load (corrupt) is kept as
  //    "{file}.corrupt-{YYYYmmddTHHMMSS}" with the line "[WARN] Moved unreadable account
  //    file {file} aside to {new name}"; a sound file of another user or bot (ids with dashes
  //    can share a file name) as "{file}.other-bot-{YYYYmmddTHHMMSS}" with "[WARN] Moved
  //    another bot's account file {file} aside to {new name}". Kept by a hard link (or a
  //    copy where no link can be made), so the file stays under its name until the new one
  //    is renamed over it. A text this manager has kept aside already, still there, is not
  //    kept again, and its line is said once;
  //  - anything else (a folder, a link, a FIFO, a device) is never opened: it is renamed to
  //    "{file}.corrupt-…" with "[WARN] Moved {what} found in place of the account file
  //    {file} aside to {new name}".
  // When that fails, nothing is written and the save warning names the reason. The new file
  // is renamed into place without a flush to disk, so a power cut may leave the old file or
  // an empty one. The engine's portfolio database, beside it, does not make that good on its
  // own: under synchronous=NORMAL its last commits may go with the same power cut. What a
  // power cut cannot take is the database's soundness: it holds whole bookings, never half
  // of one, and its start-up rewrites (or sets aside and rewrites) a file that lost its last
  // save. Returns whether the file was written.
  bool save_account(double cash, const LedgerPositions& positions, double equity,
                    const SaveAccountOptions& options = {}, const SaveHooks& hooks = {}) const;
  // The same save without the lines about what was kept aside: the outcome says it.
  SaveOutcome save(double cash, const LedgerPositions& positions, double equity,
                   const SaveAccountOptions& options = {}, const SaveHooks& hooks = {}) const;

  // Prints the line save_account prints about what a save kept aside (nothing when none, or
  // when it was said earlier in this run).
  void log_set_aside(const SaveOutcome& outcome) const;
  // Keeps the regular file `entry` found at the path (inspect()) under a set-aside name, by
  // a hard link or, where none can be made, a copy of its text; the file stays under its own
  // name too. The set-aside name is "{name}.corrupt-{YYYYmmddTHHMMSS}" (unreadable) or
  // "{name}.other-bot-{YYYYmmddTHHMMSS}" (foreign), with "-2", "-3" … added while the name
  // is taken, and {name}, the account file's name, cut at a UTF-8 character boundary so that
  // the whole fits the folder's name limit. Nothing is ever put over an existing entry. A
  // text this manager kept aside earlier, still there, is not kept again (`earlier`). Prints
  // nothing. Throws std::runtime_error naming the path and the cause when the file cannot
  // be kept, or a name cannot be looked up (`hooks.look_up_name`).
  KeptAside keep_aside(const RefusedAccountFile& refused, const AccountFileEntry& entry,
                       const SaveHooks& hooks = {}) const;

  // Looks beside the account file for a file named as keep_aside names a kept file (shortened
  // names included) whose text has `digest`: a regular file, opened as inspect() opens the
  // account file. Entries that are no regular file, gone since the listing, or past
  // kMaxAccountFileBytes hold no such text. `found` when one does (the first by name); else
  // `could_not_look` with the cause when the folder cannot be listed or a set-aside file
  // cannot be examined, opened or read; else `none` (also when `digest` is empty). Prints
  // nothing. Never blocks.
  SetAsideLook find_set_aside(std::string_view digest) const;
  // The folder the account file is in now: its identity, none, or why it cannot be examined.
  FolderLook look_at_folder() const;
  // The identity of the folder the account file is in now; none when no folder is there or
  // it cannot be examined.
  std::optional<common::files::FolderIdentity> folder() const;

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
  std::pair<PaperLedgerState, SaveOutcome> write_account(double cash,
                                                         const LedgerPositions& positions,
                                                         double equity,
                                                         const SaveAccountOptions& options,
                                                         bool flush, const SaveHooks& hooks) const;
  common::datetime::DateTime now() const;
  // The record of `text`; throws when it is not a sound account.
  static PaperLedgerState parse(std::string_view text);
  // Renames what is at the path (an entry that is no regular file, which is not opened) to a
  // set-aside name as keep_aside gives, never over an existing entry, and returns the new
  // path. Throws std::runtime_error when the rename fails.
  std::filesystem::path move_aside(bool foreign, const SaveHooks& hooks) const;
  // Puts `source` under the first free set-aside name, by a hard link (`link`) or a rename,
  // never over an entry that is there. Where the file system refuses the no-replace rename,
  // a folder is renamed onto an empty folder made first under the name (which claims it), and
  // anything else is linked there and then removed from its old name. Returns the name, or
  // none with the last name tried and the error number when the link or rename failed other
  // than by a taken name. Throws std::runtime_error when an entry cannot be removed after it
  // was linked or renamed (the message names both names).
  struct Placed {
    std::optional<std::filesystem::path> path;
    std::filesystem::path tried;
    int error = 0;
  };
  Placed place_aside(const std::filesystem::path& source, bool foreign, bool link,
                     const SaveHooks& hooks) const;
  // The first free set-aside name from the n-th on ("-n" added from 2); `n` is left at the one
  // given. Throws std::runtime_error when a look-up fails other than by finding nothing.
  std::filesystem::path aside_name(bool foreign, int& n, const SaveHooks& hooks) const;

  std::string user_id_;
  std::string bot_id_;
  std::filesystem::path data_dir_;
  std::filesystem::path account_file_;
  double default_cash_;
  std::shared_ptr<const common::datetime::Clock> clock_;
  LedgerProbes probes_;
  // What stands at `path`, opened as the account file is (see AccountFileEntry).
  struct Opened;
  Opened open_unfollowed(const std::filesystem::path& path) const;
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
  // The texts this manager kept aside in this run, by digest, and where.
  mutable std::vector<std::pair<std::string, std::filesystem::path>> kept_;
};

}  // namespace stelvo::trader_core::execution::paper_ledger
