#include "stelvo/common/sqlite.hpp"

#include "stelvo/common/sqlite_keeper.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "stelvo/common/files.hpp"

namespace stelvo::common::sqlite {

namespace fs = std::filesystem;

namespace {

// Links SQLite follows from a database path before it gives up, as the kernel does.
constexpr int kMaxLinks = 40;

// The path SQLite opens for `path`: the last part's links followed, each relative target
// taken from the link's own folder. SQLite keeps the journal files beside that file.
fs::path linked_file(fs::path path) {
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

}  // namespace

EntryNotRegular::EntryNotRegular(const fs::path& entry, const std::string& what_is_there)
    : SQLite::Exception(fmt::format("{} is {}, and only a regular file (or nothing) may stand "
                                    "there; move it away and start again",
                                    entry.string(), what_is_there)),
      entry_(entry) {}

void check_entries(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw EntryNotRegular(path, files::kind_name(st.st_mode));
  }
  const fs::path file = linked_file(path);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path side = file;
    side += suffix;
    // A link is refused whatever it leads to: SQLite will not open its journal through one.
    if (::lstat(side.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      throw EntryNotRegular(side, files::kind_name(st.st_mode));
    }
  }
}

SQLite::Database open(const fs::path& path, int busy_timeout_ms) {
  // SQLite would stop reading the name at the NUL and open another file.
  const std::string& name = path.native();
  if (const auto nul = name.find('\0'); nul != std::string::npos) {
    throw std::invalid_argument(fmt::format("The database path '{}\\x00{}' contains a NUL byte",
                                            name.substr(0, nul), name.substr(nul + 1)));
  }
  check_entries(path);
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
