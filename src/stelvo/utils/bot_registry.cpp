/*
 * Records the bots of one user in an SQLite table. Construction creates the table; each later
 * operation takes the registry's mutex, runs its SQL through with_db and, if it writes, commits
 * before returning. Registering and unregistering set the is_active flag that the count and the
 * list filter on. Updates and queries are limited to the registry's user id, except the owner
 * check, which has to see other users' rows. get_bot_registry shares one instance behind a
 * separate mutex.
 */
#include "stelvo/utils/bot_registry.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <stdexcept>
#include <string_view>
#include <utility>

#include "stelvo/common/sqlite.hpp"

namespace stelvo::utils::bot_registry {

using common::datetime::DateTime;
using common::datetime::Zone;

namespace {

constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS bot_instances (
    bot_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    is_active INTEGER DEFAULT 1,
    store_path TEXT
))sql";

template <typename Body>
auto with_db(const std::filesystem::path& path, int busy_timeout_ms, std::string_view what,
             Body&& body) {
  return common::sqlite::with_connection(path, busy_timeout_ms, "Bot registry", what,
                                         std::forward<Body>(body));
}

// Resolves no links: ./stelvo.db and stelvo.db become equal, but a link and its target stay
// different.
std::filesystem::path comparable(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal();
}

std::mutex global_mutex;
std::shared_ptr<BotRegistry> _global_bot_registry;  // guarded by global_mutex

}  // namespace

BotRegistry::BotRegistry(BotRegistryOptions options)
    : db_path_(std::move(options.db_path)),
      user_id_(std::move(options.user_id)),
      clock_(options.clock ? std::move(options.clock) : common::datetime::system_clock()),
      busy_timeout_ms_(static_cast<int>(options.busy_timeout.count())) {
  _init_bot_tracking_table();
  keeper_ = common::sqlite::ConnectionKeeper(db_path_, busy_timeout_ms_, "Bot registry");
}

void BotRegistry::_init_bot_tracking_table() {
  with_db(db_path_, busy_timeout_ms_, "create its table", [&](SQLite::Database& db) {
    // Without the commit the transaction's destructor rolls back, so an exception on the way
    // leaves the database as it was.
    SQLite::Transaction tx(db);
    db.exec(kCreateTable);
    tx.commit();
  });
}

void BotRegistry::register_bot(const std::string& bot_id,
                               const std::optional<std::string>& store_path) {
  std::lock_guard guard(_lock);
  // Read inside the lock, so one registry takes its times in the order in which it writes the
  // rows.
  const std::string now = DateTime::from_instant(clock_->now(), Zone::utc()).isoformat();
  with_db(db_path_, busy_timeout_ms_, "register a bot", [&](SQLite::Database& db) {
    // Owner check and replacement in one write transaction, so no other user's
    // registration can slip in between.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement owner(db, "SELECT user_id FROM bot_instances WHERE bot_id = ?");
    owner.bind(1, bot_id);
    // No row means that the id is free. An inactive row still holds the id for its user, as
    // is_active is not looked at.
    if (owner.executeStep() && owner.getColumn(0).getString() != user_id_) {
      throw std::invalid_argument(fmt::format(
          "Bot id {} belongs to another user in the bot registry {}; user {} cannot register "
          "it.",
          bot_id, db_path_.string(), user_id_));
    }
    // Ends the SELECT before its row is replaced.
    owner.reset();
    // REPLACE deletes the old row and inserts a new one, so neither its inactive flag nor its
    // store path survives.
    SQLite::Statement q(db,
                        "INSERT OR REPLACE INTO bot_instances (bot_id, user_id, created_at, "
                        "is_active, store_path) VALUES (?, ?, ?, 1, ?)");
    q.bind(1, bot_id);
    q.bind(2, user_id_);
    q.bind(3, now);
    if (store_path) {
      q.bind(4, *store_path);
    } else {
      q.bind(4);  // NULL
    }
    q.exec();
    tx.commit();
  });
}

void BotRegistry::unregister_bot(const std::string& bot_id) {
  std::lock_guard guard(_lock);
  with_db(db_path_, busy_timeout_ms_, "unregister a bot", [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    // For another user's bot the condition matches no row. created_at and store_path stay as
    // stored.
    SQLite::Statement q(db,
                        "UPDATE bot_instances SET is_active = 0 WHERE bot_id = ? AND user_id = ?");
    q.bind(1, bot_id);
    q.bind(2, user_id_);
    q.exec();
    tx.commit();
  });
}

int BotRegistry::get_active_bot_count() const {
  std::lock_guard guard(_lock);
  return with_db(db_path_, busy_timeout_ms_, "count active bots", [&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT COUNT(*) FROM bot_instances WHERE user_id = ? AND is_active = 1");
    q.bind(1, user_id_);
    // COUNT without grouping gives exactly one row, holding 0 when nothing matches, so the step
    // needs no test.
    q.executeStep();
    return q.getColumn(0).getInt();
  });
}

std::vector<std::string> BotRegistry::get_active_bots() const {
  std::lock_guard guard(_lock);
  return with_db(db_path_, busy_timeout_ms_, "list active bots", [&](SQLite::Database& db) {
    // A replacement gets a new rowid, so rowid breaks ties of equal registration times.
    SQLite::Statement q(db,
                        "SELECT bot_id FROM bot_instances WHERE user_id = ? AND is_active = 1 "
                        "ORDER BY created_at DESC, rowid DESC");
    q.bind(1, user_id_);
    std::vector<std::string> bots;
    while (q.executeStep()) bots.push_back(q.getColumn(0).getString());
    return bots;
  });
}

std::shared_ptr<BotRegistry> get_bot_registry(const std::string& user_id,
                                              const std::filesystem::path& db_path) {
  // Held through construction, so two threads asking for the same registry at once do not build it
  // twice.
  std::lock_guard guard(global_mutex);
  // There is a single slot: alternating between two users builds a new registry at each change.
  if (!_global_bot_registry || _global_bot_registry->user_id() != user_id ||
      comparable(_global_bot_registry->db_path()) != comparable(db_path)) {
    // Built before it replaces the shared one, so a failed construction changes nothing.
    auto made =
        std::make_shared<BotRegistry>(BotRegistryOptions{.db_path = db_path, .user_id = user_id});
    _global_bot_registry = std::move(made);
  }
  return _global_bot_registry;
}

}  // namespace stelvo::utils::bot_registry
