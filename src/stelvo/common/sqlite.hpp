// The one way the stores reach SQLite: a fresh connection per operation with a busy
// time-out, and database errors that name the store, its file and the operation.
//
// Every file is kept in write-ahead-log mode (each connection asks for it; the first one
// switches the file, the others find it so), and every connection commits with
// synchronous=NORMAL: a commit writes the log without waiting for the disk, and the disk
// is synced when the log is copied into the database (a checkpoint, once the log holds
// kCheckpointPages pages, and when the file's last connection closes). A process that is
// killed loses nothing it committed (the writes are with the operating system); a power
// cut or an operating-system crash may undo the transactions committed since the last
// checkpoint (at most kCheckpointPages pages of changes), but leaves the file consistent.
// A store holds a ConnectionKeeper (common/sqlite_keeper.hpp) so that its operations'
// connections are never the last one.
//
// Include from .cpp files only: it brings in SQLiteCpp.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>

namespace stelvo::common::sqlite {

// Pages (4 KiB by default) the write-ahead log grows to before it is copied into the
// database: fewer checkpoints mean fewer disk syncs (with one connection per operation,
// SQLite's default of 1,000 pages syncs every few hundred single-row commits), at the price
// of a larger log (up to 32 MiB beside the file while a store has it open) and of more
// recent commits that a power cut can undo.
inline constexpr int kCheckpointPages = 8000;

// Thrown where something other than a regular file stands at a database's path or at one
// of the files SQLite keeps beside it. A SQLite::Exception, so that each store puts its
// name and the operation in front of it as it does for any other failure to open its file.
// The message names the entry: "<db>-journal is a FIFO, and only a regular file (or
// nothing) may stand there; move it away and start again".
class EntryNotRegular : public SQLite::Exception {
 public:
  EntryNotRegular(const std::filesystem::path& entry, const std::string& what_is_there);
  const std::filesystem::path& entry() const noexcept { return entry_; }

 private:
  std::filesystem::path entry_;
};

// Checks what SQLite would open for the database at `path`, opening nothing: the database
// itself must be absent or a regular file, a link to one included (a link that leads
// nowhere counts as absent: SQLite makes the file it names). Its journal, write-ahead log
// and shared-memory index ("-journal", "-wal", "-shm" beside the file the links lead to,
// where SQLite keeps them) must each be absent or a regular file, looked at without
// following a link: SQLite opens them blocking and by name, so a FIFO there would hold the
// open for ever and anything else would fail every write.
// Throws EntryNotRegular naming the first entry that is not. An entry that cannot be
// looked at is left to SQLite's open, which names its own error.
void check_entries(const std::filesystem::path& path);

// Opens `path` read-write (created when missing) with `busy_timeout_ms` of waiting on locks,
// in write-ahead-log mode with synchronous=NORMAL and a checkpoint every kCheckpointPages
// pages, once check_entries(path) has passed.
// Throws std::invalid_argument for a path with a NUL byte; EntryNotRegular as
// check_entries does; SQLite::Exception when SQLite cannot open the file.
SQLite::Database open(const std::filesystem::path& path, int busy_timeout_ms);

// Rethrows the SQLite error being handled as std::runtime_error
// "<store> <path> failed to <what>: <error>"; other errors pass unchanged.
// Requires: called inside a catch block.
[[noreturn]] void rethrow_with_context(std::string_view store, const std::filesystem::path& path,
                                       std::string_view what);

// Resets a prepared statement and clears its bindings when it goes away, whether the
// statement's execution finished or threw. A statement left in a failed step (an I/O error,
// a full disk, a constraint) refuses every later bind with "bad parameter or other API
// misuse"; with this guard around each execution, the next use runs once the cause is gone.
class StatementReset {
 public:
  explicit StatementReset(SQLite::Statement& q) noexcept : q_(q) {}
  ~StatementReset();
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  SQLite::Statement& q_;
};

// Runs `body(db)` on a fresh connection and returns its result. A transaction that `body`
// did not commit rolls back when the connection's objects go away.
template <typename Body>
auto with_connection(const std::filesystem::path& path, int busy_timeout_ms,
                     std::string_view store, std::string_view what, Body&& body) {
  try {
    SQLite::Database db = open(path, busy_timeout_ms);
    return body(db);
  } catch (const SQLite::Exception&) {
    rethrow_with_context(store, path, what);
  }
}

}  // namespace stelvo::common::sqlite
