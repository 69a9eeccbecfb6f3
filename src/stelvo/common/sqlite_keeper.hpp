// A store's idle connection to its database file, held for the store's lifetime. The
// store's operations each open and close a connection of their own; while this one stays
// open, theirs is never the last, so closing it neither copies the write-ahead log into
// the database (a disk sync) nor makes the next one rebuild the log's index. When the
// keeper goes away the log is copied over and removed as usual.
//
// Light on purpose: store headers hold one without bringing in SQLiteCpp.
#pragma once

#include <filesystem>
#include <memory>

namespace SQLite {
class Database;
}

namespace stelvo::common::sqlite {

class ConnectionKeeper {
 public:
  // Holds nothing.
  ConnectionKeeper();
  // Opens `path` as common::sqlite::open does (the file must be there or creatable);
  // throws std::runtime_error "<store> <path> failed to open its file: <error>".
  ConnectionKeeper(const std::filesystem::path& path, int busy_timeout_ms, const char* store);
  ~ConnectionKeeper();
  ConnectionKeeper(ConnectionKeeper&&) noexcept;
  ConnectionKeeper& operator=(ConnectionKeeper&&) noexcept;

 private:
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace stelvo::common::sqlite
