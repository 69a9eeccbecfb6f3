/*
 * Stores JSON answers in one SQLite table. Construction settles the path, creates its folders,
 * then either marks the object bypassed or creates the table and index. Afterwards each operation
 * checks that flag first, and otherwise passes a short SQL body to `with_connection`, which locks
 * the mutex and opens the file. Times are stored as whole seconds made by `whole_seconds`; `get`
 * turns them back into an instant and hands over the cache's clock, so writing, judging and
 * pruning an expiry use one time source.
 */
#include "stelvo/data/cache/response_cache.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/logging.hpp"
#include "stelvo/common/sqlite.hpp"
#include "stelvo/common/text.hpp"

namespace stelvo::data::cache::response_cache {

namespace fs = std::filesystem;
namespace dt = common::datetime;

namespace {

constexpr int kBusyTimeoutMs = 10'000;
constexpr const char* kStore = "response cache";
constexpr const char* kFileName = "korvane_cache.db";
constexpr const char* kLoggerName = "stelvo.data.cache";

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS cache_entries (\n"
    "    cache_key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL,\n"
    "    expires_at INTEGER NOT NULL\n"
    ")";
// Serves the range condition on `expires_at` in `prune`; look-ups by key use the primary key
// instead.
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_cache_expires ON cache_entries (expires_at)";
// A second write of a key updates its row in place: `excluded` is the row that could not be
// inserted, so value and expiry are both taken from the new call.
constexpr const char* kUpsert =
    "INSERT INTO cache_entries (cache_key, value, expires_at)\n"
    "VALUES (?, ?, ?)\n"
    "ON CONFLICT(cache_key)\n"
    "DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at";
// Literal prefix match: LIKE would treat "%" and "_" as wildcards and ignore the case of
// ASCII letters, so one service's invalidation could remove another's entries.
constexpr const char* kPrefixWhere = " WHERE substr(cache_key, 1, length(?1)) = ?1";

// `getenv` gives null for an unset variable; turning it into empty text makes unset and blank
// variables look alike to the callers.
std::string trim(const char* text) {
  return std::string(common::text::ascii_trim(text ? text : ""));
}

// An empty HOME counts as unset. The password entry lives in storage that the library may reuse,
// so its text is copied out at once.
std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir);
  return std::nullopt;
}

// Creates `folder` and its missing parents, each new one readable by its owner only.
void create_private_folders(const fs::path& folder) {
  // Walks upwards to the first existing ancestor. With only /home/a present, /home/a/.cache/stelvo
  // gives the list stelvo, .cache: deepest first.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this stop the walk would not end there.
    if (p == p.parent_path()) break;
  }
  // Goes through the list backwards because `create_directory` makes one level and needs the
  // parent to exist.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    // A false result without an error means the folder is already there, for example made by
    // another process since the walk; that is not a failure.
    if (!fs::create_directory(*it, ec) && ec)
      throw std::runtime_error(fmt::format("The response cache folder {} could not be created: {}",
                                           it->string(), ec.message()));
    // The mode is set explicitly because creation alone depends on the process's umask. Folders
    // that existed before the walk are not in the list and keep their mode.
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  // Catches a path that exists as something else, such as a plain file: the walk stops at it at
  // once and creates nothing.
  if (!fs::is_directory(folder))
    throw std::runtime_error(
        fmt::format("The response cache folder {} is not a folder.", folder.string()));
}

// Why the default cache folder `folder` (symbolic links followed) may not hold this user's
// cache, or nullopt when it may: it must belong to this user and be writable by nobody
// else, or another user could plant cached prices there.
std::optional<std::string> unsafe_folder(const fs::path& folder) {
  // `stat`, unlike `lstat`, follows links, so owner and mode below are those of the real folder.
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    return fmt::format("it cannot be examined ({})", std::strerror(errno));
  }
  if (st.st_uid != ::geteuid()) {
    return fmt::format("it belongs to user id {}, not to this user (id {})", st.st_uid,
                       ::geteuid());
  }
  // Only write bits matter: 0755 passes, 0775 is refused for its group write bit. The mask 07777
  // drops the file type bits from the message.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("other users may write to it (mode {:o})", st.st_mode & 07777);
  }
  return std::nullopt;
}

// The error of a cache file that SQLite cannot read as a database, naming the file and
// the way out; nullopt for any other failure.
std::optional<std::string> not_a_database(const fs::path& file, const std::exception& e) {
  // The two failures are told apart by SQLite's own message text, so a change to how that text is
  // wrapped must keep these phrases intact. A lock or permission error matches neither, and the
  // caller rethrows it.
  const std::string why = e.what();
  if (why.find("file is not a database") == std::string::npos &&
      why.find("database disk image is malformed") == std::string::npos) {
    return std::nullopt;
  }
  return fmt::format(
      "The response cache file {} is not a usable SQLite database ({}). It holds only cached "
      "answers: delete it or move it aside and it is made anew, or set KORVANE_CACHE_DB to "
      "another file.",
      file.string(), why);
}

// With a clock at 1000.7 and a time-to-live of 60, `set` passes 1060.7 and 1060 is stored.
std::int64_t whole_seconds(Instant t) {
  // Truncation toward zero, as the stored integer is defined.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool CacheResult::expired() const {
  const Instant now = clock ? clock->now() : dt::system_clock()->now();
  // The boundary is inclusive, in line with the `<=` in `prune`: an expiry of 1060 is expired at
  // 1060.0.
  return now >= expires_at;
}

fs::path _default_cache_db_path() {
  if (std::string env = trim(std::getenv("KORVANE_CACHE_DB")); !env.empty()) return env;
  return _builtin_cache_db_path();
}

fs::path _builtin_cache_db_path() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / "stelvo" / kFileName;
  auto home = home_folder();
  if (!home)
    throw std::runtime_error(
        "The response cache has no default file: KORVANE_CACHE_DB and XDG_CACHE_HOME are unset "
        "and the user has no home folder; set KORVANE_CACHE_DB.");
  return fs::path(*home) / ".cache" / "stelvo" / kFileName;
}

namespace {

// The path to open, and whether it is the built-in default (not chosen by the caller or
// by KORVANE_CACHE_DB).
std::pair<fs::path, bool> resolved_path(fs::path given) {
  // The flag is true only for the built-in path, and it is what switches on the folder check in
  // the constructor.
  if (!given.empty()) return {std::move(given), false};
  if (std::string env = trim(std::getenv("KORVANE_CACHE_DB")); !env.empty()) return {env, false};
  return {_builtin_cache_db_path(), true};
}

}  // namespace

// The return type is deduced, so this definition must stand before its first use. The mutex is not
// recursive: a body must not call another operation of the same cache.
template <typename Body>
auto ResponseCache::with_connection(const char* what, Body&& body) const {
  std::lock_guard lock(mutex_);
  return common::sqlite::with_connection(db_path_, kBusyTimeoutMs, kStore, what,
                                         std::forward<Body>(body));
}

// Resolving the path once into a pair lets the constant `db_path_` be initialised while the flag
// still reaches the constructor body.
ResponseCache::ResponseCache(fs::path db_path, std::shared_ptr<const Clock> clock)
    : ResponseCache(resolved_path(std::move(db_path)), std::move(clock)) {}

ResponseCache::ResponseCache(std::pair<fs::path, bool> path, std::shared_ptr<const Clock> clock)
    : db_path_(std::move(path.first)), clock_(clock ? std::move(clock) : dt::system_clock()) {
  const bool builtin_folder = path.second;
  // A bare file name has no parent path; making it absolute first yields the working directory.
  // `db_path_` itself stays as given.
  const fs::path folder = fs::absolute(db_path_).parent_path();
  if (!folder.empty()) create_private_folders(folder);
  // A path the user chose is used as chosen; the built-in folder must be this user's own.
  if (builtin_folder) {
    if (auto why = unsafe_folder(folder)) {
      common::logging::module_logger(kLoggerName)
          ->warn(
              "The response cache is not used: its folder {} is refused because {}. Make "
              "the folder yours and private (chmod 700), or set KORVANE_CACHE_DB.",
              folder.string(), *why);
      // Returning here skips the table creation, so the database file is not opened. The flag does
      // not change after construction, which is why the operations read it without the mutex.
      bypassed_ = true;
      return;
    }
  }
  try {
    with_connection("create its table", [](SQLite::Database& db) {
      db.exec(kCreateTable);
      db.exec(kCreateIndex);
    });
  } catch (const std::runtime_error& e) {
    if (auto message = not_a_database(db_path_, e)) throw std::runtime_error(*message);
    throw;
  }
}

std::optional<CacheResult> ResponseCache::get(const std::string& key) const {
  if (bypassed_) return std::nullopt;
  auto row = with_connection("read an entry", [&](SQLite::Database& db)
                                                  -> std::optional<std::pair<std::string, std::int64_t>> {
    SQLite::Statement q(db, "SELECT value, expires_at FROM cache_entries WHERE cache_key = ?");
    q.bind(1, key);
    if (!q.executeStep()) return std::nullopt;
    return std::make_pair(q.getColumn(0).getString(), q.getColumn(1).getInt64());
  });
  if (!row) return std::nullopt;
  CacheResult result;
  // Decoding runs after the connection is closed and the mutex released, so a long value does not
  // hold up other calls.
  try {
    result.value = common::json::loads(row->first);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(fmt::format(
        "The response cache entry {} in {} does not hold JSON: {}", key, db_path_.string(), e.what()));
  }
  result.expires_at = Instant(std::chrono::seconds(row->second));
  result.clock = clock_;
  return result;
}

void ResponseCache::set(const std::string& key, const Json& value, std::int64_t ttl_seconds) {
  if (bypassed_) return;
  // Expiry and text are made before the lock: they need no database.
  const std::int64_t expires =
      whole_seconds(clock_->now() + std::chrono::seconds(ttl_seconds));
  const std::string text = common::json::dumps(value);
  with_connection("store an entry", [&](SQLite::Database& db) {
    SQLite::Statement q(db, kUpsert);
    q.bind(1, key);
    q.bind(2, text);
    q.bind(3, static_cast<std::int64_t>(expires));
    q.exec();
  });
}

std::int64_t ResponseCache::invalidate(const std::optional<std::string>& key_prefix) {
  if (bypassed_) return 0;
  const bool all = !key_prefix || key_prefix->empty();
  return with_connection("remove entries", [&](SQLite::Database& db) -> std::int64_t {
    // One transaction keeps the count and the deletion on the same set of rows. An exception
    // before `commit` rolls back when `tx` is destroyed.
    SQLite::Transaction tx(db);
    SQLite::Statement count(db, std::string("SELECT COUNT(*) FROM cache_entries") +
                                    (all ? "" : kPrefixWhere));
    SQLite::Statement remove(db,
                             std::string("DELETE FROM cache_entries") + (all ? "" : kPrefixWhere));
    if (!all) {
      // `?1` occurs twice in the condition, but one bind fills both. The prefix "ab_" compares
      // three characters: "ab_1" matches, "abc1" does not.
      count.bind(1, *key_prefix);
      remove.bind(1, *key_prefix);
    }
    count.executeStep();
    const std::int64_t n = count.getColumn(0).getInt64();
    remove.exec();
    tx.commit();
    return n;
  });
}

std::int64_t ResponseCache::prune() {
  if (bypassed_) return 0;
  const std::int64_t now = whole_seconds(clock_->now());
  return with_connection("prune expired entries", [&](SQLite::Database& db) -> std::int64_t {
    SQLite::Statement q(db, "DELETE FROM cache_entries WHERE expires_at <= ?");
    q.bind(1, static_cast<std::int64_t>(now));
    // `exec` returns the number of rows deleted; a single statement commits by itself, so no
    // explicit transaction is needed.
    return q.exec();
  });
}

}  // namespace stelvo::data::cache::response_cache
