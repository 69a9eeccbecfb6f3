#include "stelvo/common/sqlite.hpp"

#include "stelvo/common/sqlite_keeper.hpp"

#include <fmt/format.h>

namespace stelvo::common::sqlite {

SQLite::Database open(const std::filesystem::path& path, int busy_timeout_ms) {
  // SQLite would stop reading the name at the NUL and open another file.
  const std::string& name = path.native();
  if (const auto nul = name.find('\0'); nul != std::string::npos) {
    throw std::invalid_argument(fmt::format("The database path '{}\\x00{}' contains a NUL byte",
                                            name.substr(0, nul), name.substr(nul + 1)));
  }
  // A connection serves one operation on one thread at a time, so it needs no mutex of
  // its own.
  SQLite::Database db(path.string(),
                      SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
                      busy_timeout_ms);
  // The write-ahead log is a setting of the file: the first connection switches it and the
  // others find it so (asking again costs one look at the file header). The log is copied
  // into the database, with the disk syncs, once it holds kCheckpointPages pages.
  db.exec(fmt::format("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                      "PRAGMA wal_autocheckpoint={}",
                      kCheckpointPages));
  return db;
}

void rethrow_with_context(std::string_view store, const std::filesystem::path& path,
                          std::string_view what) {
  try {
    throw;
  } catch (const SQLite::Exception& e) {
    throw std::runtime_error(
        fmt::format("{} {} failed to {}: {}", store, path.string(), what, e.what()));
  }
}

StatementReset::~StatementReset() {
  // sqlite3_reset repeats the failed step's error, which the caller has already had.
  (void)q_.tryReset();
  try {
    q_.clearBindings();
  } catch (const SQLite::Exception&) {
    // Clearing never fails on a statement that exists; a destructor throws nothing.
  }
}

ConnectionKeeper::ConnectionKeeper(const std::filesystem::path& path, int busy_timeout_ms,
                                   const char* store) {
  try {
    db_ = std::make_unique<SQLite::Database>(open(path, busy_timeout_ms));
  } catch (const SQLite::Exception&) {
    rethrow_with_context(store, path, "open its file");
  }
}

ConnectionKeeper::ConnectionKeeper() = default;
ConnectionKeeper::~ConnectionKeeper() = default;
ConnectionKeeper::ConnectionKeeper(ConnectionKeeper&&) noexcept = default;
ConnectionKeeper& ConnectionKeeper::operator=(ConnectionKeeper&&) noexcept = default;

}  // namespace stelvo::common::sqlite
