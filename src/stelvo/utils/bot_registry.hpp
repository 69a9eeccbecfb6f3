// The bot registry: which bot instances a user runs, in the table "bot_instances" of a
// local SQLite file. A program registers a bot when it starts, unregisters it when it
// stops, and asks how many and which of the user's bots are active.
//
// Table "bot_instances" (frozen): bot_id TEXT PRIMARY KEY, user_id TEXT NOT NULL,
// created_at TEXT NOT NULL (UTC of the latest registration, ISO text with microseconds
// unless zero and "+00:00", so text order is time order), is_active INTEGER DEFAULT 1,
// store_path TEXT (NULL when none). Rows are never deleted: unregistering sets
// is_active to 0, registering again replaces the row.
//
// With its default path the registry shares "stelvo.db" with the broker store and the
// order backlog; it creates and touches only its own table.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/sqlite_keeper.hpp"

namespace stelvo::utils::bot_registry {

struct BotRegistryOptions {
  // The database file, relative to the working directory unless absolute; created when
  // missing, its folder must exist.
  std::filesystem::path db_path = "stelvo.db";
  // The user whose bots this registry writes and reads.
  std::string user_id = "default_user";
  // Source of `created_at`; null reads the system clock.
  std::shared_ptr<const common::datetime::Clock> clock = nullptr;
  // How long an operation waits for a lock held by another connection before it fails.
  std::chrono::milliseconds busy_timeout{5000};
};

// The bots of one user on one file. Thread-safe: one registry serialises its operations
// with a mutex; registries and processes sharing the file are serialised by SQLite. Every
// operation opens its own connection (busy time-out 5 seconds by default) and commits before it
// returns, so a registration is seen at once by every registry of the user on the file.
//
// Database errors (a file that cannot be opened or is not a database, a lock held longer
// than the busy time-out) reach the caller as std::runtime_error naming the file and the
// operation; the operation's transaction is rolled back.
class BotRegistry {
 public:
  // Creates the file and the table when missing; existing rows stay.
  explicit BotRegistry(BotRegistryOptions options);
  explicit BotRegistry(std::filesystem::path db_path = "stelvo.db",
                       std::string user_id = "default_user")
      : BotRegistry(
            BotRegistryOptions{.db_path = std::move(db_path), .user_id = std::move(user_id)}) {}
  BotRegistry(const BotRegistry&) = delete;
  BotRegistry& operator=(const BotRegistry&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }
  const std::string& user_id() const { return user_id_; }

  // Marks the bot active for this user with `created_at` now and the given store path
  // (NULL when absent, also over a stored one), replacing the user's earlier row of that
  // bot. Throws std::invalid_argument naming the bot id when the id belongs to another
  // user's row (active or not); that row is left as it was.
  void register_bot(const std::string& bot_id,
                    const std::optional<std::string>& store_path = std::nullopt);

  // Marks this user's bot inactive. A bot without a row, of another user, or already
  // inactive changes nothing; no error.
  void unregister_bot(const std::string& bot_id);

  // Number of this user's active bots.
  int get_active_bot_count() const;

  // This user's active bot ids, latest registration first (rows registered within one
  // microsecond: the later write first).
  std::vector<std::string> get_active_bots() const;

 private:
  void _init_bot_tracking_table();

  const std::filesystem::path db_path_;
  const std::string user_id_;
  const std::shared_ptr<const common::datetime::Clock> clock_;
  const int busy_timeout_ms_;
  // Serialises this registry's operations (table creation runs outside it).
  mutable std::mutex _lock;
  // Keeps the file open between operations (see common/sqlite_keeper.hpp).
  common::sqlite::ConnectionKeeper keeper_;
};

// The process's shared registry: the one made by the previous call when it has this user
// id and the same file (compared as absolute, normalised paths), else a new registry on
// `db_path` for `user_id`, which becomes the shared one. Whoever holds an earlier
// registry may go on using it. Thread-safe. Throws what the construction throws; the
// shared registry then stays as it was.
std::shared_ptr<BotRegistry> get_bot_registry(const std::string& user_id = "default_user",
                                              const std::filesystem::path& db_path = "stelvo.db");

}  // namespace stelvo::utils::bot_registry
