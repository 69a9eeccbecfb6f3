// A small persistent key/value store with expiry on one SQLite file, through which the
// market-data services reuse answers across calls and across runs.
//
// Each entry is a JSON value with an absolute expiry in whole UTC seconds. A read never
// hides an expired entry: `get` returns it with its expiry and the caller decides through
// `CacheResult::expired()` whether it may still be used. Keys are opaque text.
//
// Database file (frozen: other processes and the toolkit service open the same file):
//   table "cache_entries" (cache_key TEXT PRIMARY KEY, value TEXT NOT NULL,
//                          expires_at INTEGER NOT NULL), index "idx_cache_expires".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"

namespace stelvo::data::cache::response_cache {

using common::datetime::Clock;
using common::datetime::Instant;
using common::json::Json;

// One stored entry as `ResponseCache::get` returns it. Copyable value.
struct CacheResult {
  // The decoded JSON value (null, boolean, number, text, array or object).
  Json value;
  // Expiry instant, whole seconds (UTC).
  Instant expires_at{};

  // True when the current time (of the cache's clock) is at or past `expires_at`;
  // computed at each call.
  bool expired() const;

  // The clock `expired()` reads; the cache sets it to its own, else the system clock.
  std::shared_ptr<const Clock> clock{};
};

// The default database path:
// 1. `KORVANE_CACHE_DB` without surrounding blanks, when that is not empty (used as given);
// 2. `$XDG_CACHE_HOME/stelvo/korvane_cache.db` when XDG_CACHE_HOME is an absolute path;
// 3. `~/.cache/stelvo/korvane_cache.db` (home from HOME, else the password database).
// Never the shared temporary folder and never the install tree, where other users could
// plant or read the file. Creates nothing.
// Throws std::runtime_error when none of them can be determined (no home folder).
std::filesystem::path _default_cache_db_path();
// Steps 2 and 3 alone: the built-in default, whatever KORVANE_CACHE_DB says.
std::filesystem::path _builtin_cache_db_path();

// The cache. Owns only its path and a mutex: every operation opens its own connection
// (10-second busy time-out), runs, commits and closes, so nothing stays open. Any thread
// may call any operation; one instance serialises its operations, separate instances and
// processes meet at SQLite's file locks.
//
// Errors: every failure (folder, file, SQL, a stored text that is not JSON) reaches the
// caller as an exception after the connection was closed without commit. The cache logs
// one line only: the warning that it refused its default folder.
class ResponseCache {
 public:
  // `db_path` empty uses `_default_cache_db_path()`. Creates the missing folders of the
  // path (mode 0700: cached answers are nobody else's business), the table and the index.
  // `clock` (default: the system clock) dates expiries.
  // The built-in default folder (no path given, KORVANE_CACHE_DB unset) must belong to this
  // user and be writable by nobody else, symbolic links followed; when it is not, a warning
  // is logged and the cache is bypassed: it stores nothing and finds nothing. A path the
  // caller or KORVANE_CACHE_DB chose is used as chosen.
  // Throws std::runtime_error when the folder, file or schema cannot be made; for a file
  // that is no SQLite database, the message names it and says how to fix it.
  explicit ResponseCache(std::filesystem::path db_path = {},
                         std::shared_ptr<const Clock> clock = nullptr);
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  // The database path, as given or defaulted (a relative path stays relative).
  const std::filesystem::path& db_path() const { return db_path_; }
  // True when the default folder was refused and the cache stores nothing.
  bool bypassed() const { return bypassed_; }

  // The entry of `key`, expired or not; nullopt when there is none. A stored JSON null
  // is a present result whose value is null.
  // Throws std::invalid_argument when the stored text is not JSON (the row is left as it is).
  std::optional<CacheResult> get(const std::string& key) const;

  // Stores or replaces `key`: `value` as JSON text (non-finite numbers as the bare tokens
  // NaN, Infinity and -Infinity, which `get` reads back) with the expiry now plus
  // `ttl_seconds`, the fraction of a second dropped (so an entry lives between
  // ttl_seconds - 1 and ttl_seconds). Zero or a negative time-to-live stores an entry that
  // is already expired.
  void set(const std::string& key, const Json& value, std::int64_t ttl_seconds);

  // Removes every entry whose key begins with `key_prefix`, compared literally: no
  // wildcard characters, exact letter case. No prefix (or an empty one) removes all.
  // Returns how many entries matched just before the removal.
  std::int64_t invalidate(const std::optional<std::string>& key_prefix = std::nullopt);

  // Removes every entry whose expiry second is at or before the current second; returns
  // how many it removed.
  std::int64_t prune();

 private:
  // Runs `body(db)` on a fresh connection under `mutex_`.
  // `path`: the file, and whether it is the built-in default whose folder is checked.
  ResponseCache(std::pair<std::filesystem::path, bool> path, std::shared_ptr<const Clock> clock);

  template <typename Body>
  auto with_connection(const char* what, Body&& body) const;

  const std::filesystem::path db_path_;
  const std::shared_ptr<const Clock> clock_;
  bool bypassed_ = false;
  // Serialises this instance's operations, from before the connection opens until after
  // it closes.
  mutable std::mutex mutex_;
};

}  // namespace stelvo::data::cache::response_cache
