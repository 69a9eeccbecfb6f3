/*
 * Checks a registry of bots that is stored in a SQLite file, both through its own methods and by
 * reading the rows behind them. The fixture gives a test one temporary database path and one fixed
 * clock, and the registries it builds share both. Time moves when a test advances the clock, so
 * listing orders and stored timestamps come out exact. Separate SQLite connections inspect the
 * table directly or hold a lock against the registry, and the last test covers the accessor that
 * hands out a shared registry.
 */
#include "stelvo/utils/bot_registry.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sqlite_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace stelvo::utils::bot_registry;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::FixedClock;
using stelvo::common::datetime::Zone;
using stelvo::test::read_file;
using stelvo::test::TempDir;
using stelvo::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class BotRegistryTest : public ::testing::Test {
 protected:
  // Builds a new object per call, on the same file and clock. Two calls with different users
  // therefore give two registries that compete for one table.
  BotRegistry registry(std::string user = "alice") {
    return BotRegistry({.db_path = db_, .user_id = std::move(user), .clock = clock_});
  }
  // Registers `bot` one second after the previous registration.
  void later(BotRegistry& r, const std::string& bot,
             const std::optional<std::string>& store = std::nullopt) {
    // The clock has to move before the registration, so that the new created_at is strictly later
    // than the previous one and the listing order follows from time alone.
    clock_->advance(std::chrono::seconds(1));
    r.register_bot(bot, store);
  }
  // Reads the cell through a path of its own instead of the registry, so a test can see inactive
  // rows and other users' rows. A NULL cell comes back as nullopt.
  std::optional<std::string> column(const std::string& bot, const std::string& name) {
    return stelvo::test::cell_of(db_, "bot_instances", "bot_id", bot, name);
  }

  // Must stay declared before db_, whose initialiser uses it; members are initialised in
  // declaration order.
  TempDir dir_;
  fs::path db_ = dir_ / "stelvo.db";
  std::shared_ptr<FixedClock> clock_ =
      std::make_shared<FixedClock>(DateTime::aware(Zone::utc(), 2025, 1, 20, 12, 0, 0, 500));
};

TEST_F(BotRegistryTest, NewFileGetsTheTableAndNoBots) {
  auto r = registry();
  EXPECT_EQ(r.get_active_bot_count(), 0);
  EXPECT_THAT(r.get_active_bots(), IsEmpty());
  // Opened read-only, so this connection cannot create the table it is looking for.
  SQLite::Database db(db_.string(), SQLite::OPEN_READONLY);
  EXPECT_THAT(stelvo::test::column_names(db, "bot_instances"), ElementsAre("bot_id", "user_id", "created_at", "is_active", "store_path"));
}

TEST_F(BotRegistryTest, DefaultsAreTheSharedFileAndTheDefaultUser) {
  BotRegistryOptions defaults;
  // The defaults are read from the options without opening them: a registry on the relative path
  // "stelvo.db" would put a file in the working folder.
  EXPECT_EQ(defaults.db_path, "stelvo.db");
  EXPECT_EQ(defaults.user_id, "default_user");
  BotRegistry r(db_);
  EXPECT_EQ(r.user_id(), "default_user");
  EXPECT_EQ(r.db_path(), db_);
}

TEST_F(BotRegistryTest, AFileWithOtherStoresTablesIsUsedUnchanged) {
  {
    // The inner scope closes this connection before the registry opens the same file.
    SQLite::Database db(db_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE orders (id TEXT PRIMARY KEY); INSERT INTO orders VALUES ('o1')");
  }
  auto r = registry();
  r.register_bot("b1");
  SQLite::Database db(db_.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT id FROM orders").getString(), "o1");
}

TEST_F(BotRegistryTest, RegistrationWritesTheRowAndListsLatestFirst) {
  auto r = registry();
  r.register_bot("b1", "/data/b1.db");
  EXPECT_EQ(column("b1", "user_id"), "alice");
  // The fixture's clock starts 500 microseconds past noon, which is stored as six digits, .000500,
  // with the UTC offset written out.
  EXPECT_EQ(column("b1", "created_at"), "2025-01-20T12:00:00.000500+00:00");
  EXPECT_EQ(column("b1", "is_active"), "1");
  EXPECT_EQ(column("b1", "store_path"), "/data/b1.db");
  later(r, "b2");
  later(r, "b3");
  EXPECT_THAT(r.get_active_bots(), ElementsAre("b3", "b2", "b1"));
  EXPECT_EQ(r.get_active_bot_count(), 3);
}

TEST_F(BotRegistryTest, RegisteringAgainMovesTheBotToTheFrontAndReplacesItsPath) {
  auto r = registry();
  r.register_bot("b1", "/data/b1.db");
  later(r, "b2");
  later(r, "b1");  // no path this time
  EXPECT_THAT(r.get_active_bots(), ElementsAre("b1", "b2"));
  // A repeated registration replaces the stored path instead of keeping the old one, so leaving
  // the path out clears it. The count of 2 below shows that b1 was updated in place and did not
  // gain a second row.
  EXPECT_EQ(column("b1", "store_path"), std::nullopt);
  SQLite::Database db(db_.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM bot_instances").getInt(), 2);
}

TEST_F(BotRegistryTest, RegistrationsWithinOneMicrosecondListTheLaterFirst) {
  auto r = registry();
  // The clock stands still here, so the three registrations carry the same created_at. Time cannot
  // order them; the b1 registered last must still come before b2.
  r.register_bot("b1");
  r.register_bot("b2");
  r.register_bot("b1");
  EXPECT_THAT(r.get_active_bots(), ElementsAre("b1", "b2"));
}

TEST_F(BotRegistryTest, UnregisteringDeactivatesAndAnotherRegistrationRevives) {
  auto r = registry();
  r.register_bot("b1");
  later(r, "b2");
  r.unregister_bot("b1");
  EXPECT_EQ(column("b1", "is_active"), "0");
  EXPECT_THAT(r.get_active_bots(), ElementsAre("b2"));
  EXPECT_EQ(r.get_active_bot_count(), 1);
  later(r, "b1");
  EXPECT_THAT(r.get_active_bots(), ElementsAre("b1", "b2"));
  // b1 was first registered at 12:00:00, b2 at 12:00:01 and b1 again at 12:00:02. Reviving takes
  // the new time, which is what moves b1 ahead of b2.
  EXPECT_EQ(column("b1", "created_at"), "2025-01-20T12:00:02.000500+00:00");
}

TEST_F(BotRegistryTest, UnregisteringWhatIsNotThereChangesNothing) {
  auto alice = registry("alice");
  auto bob = registry("bob");
  alice.register_bot("a1");
  later(bob, "b1");
  alice.unregister_bot("ghost");
  alice.unregister_bot("b1");  // bob's bot
  bob.unregister_bot("b1");
  bob.unregister_bot("b1");  // twice
  EXPECT_THAT(alice.get_active_bots(), ElementsAre("a1"));
  // Unregistering clears the flag but keeps the row, so the owner can still be read afterwards.
  EXPECT_EQ(column("b1", "user_id"), "bob");
  EXPECT_EQ(column("b1", "is_active"), "0");
}

TEST_F(BotRegistryTest, RegistriesOfOneFileSeeOnlyTheirUsersBots) {
  auto alice = registry("alice");
  auto alice_too = registry("alice");
  auto bob = registry("bob");
  alice.register_bot("a1");
  later(bob, "b1");
  later(alice_too, "a2");
  EXPECT_THAT(alice.get_active_bots(), ElementsAre("a2", "a1"));
  // The bots were written through two different objects, yet both list a2 and a1: the listing has
  // to come from the file, not from what one object remembers.
  EXPECT_THAT(alice_too.get_active_bots(), ElementsAre("a2", "a1"));
  EXPECT_THAT(bob.get_active_bots(), ElementsAre("b1"));
  EXPECT_EQ(bob.get_active_bot_count(), 1);
}

// A bot id is one row: taking another user's id would silently drop their bot.
TEST_F(BotRegistryTest, ABotIdOfAnotherUserIsNotTaken) {
  auto alice = registry("alice");
  auto bob = registry("bob");
  alice.register_bot("shared", "/alice.db");
  // The second pass repeats the attempt after alice has unregistered the bot. An inactive row
  // still belongs to its user, so the id is not free for bob.
  for (bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "inactive");
    if (!active) alice.unregister_bot("shared");
    try {
      bob.register_bot("shared", "/bob.db");
      ADD_FAILURE() << "taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("shared"));
      EXPECT_THAT(e.what(), HasSubstr("another user"));
    }
    EXPECT_EQ(column("shared", "user_id"), "alice");
    EXPECT_EQ(column("shared", "store_path"), "/alice.db");
    EXPECT_THAT(bob.get_active_bots(), IsEmpty());
  }
}

TEST_F(BotRegistryTest, CountAndListAgreeUnderConcurrentRegistrations) {
  auto shared = registry();
  std::atomic<int> errors = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the other names are captured by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      BotRegistry own({.db_path = db_, .user_id = "alice", .clock = clock_});
      for (int i = 0; i < 10; ++i) {
        try {
          BotRegistry& r = i % 2 == 0 ? shared : own;
          r.register_bot(fmt::format("t{}-{}", t, i));
          // This holds for i = 0, 3, 6 and 9, so each thread unregisters 4 of its 10 bots. Ids
          // carry the thread number, as in "t2-7", so threads do not touch one another's rows.
          if (i % 3 == 0) r.unregister_bot(fmt::format("t{}-{}", t, i));
        } catch (const std::exception&) {
          ++errors;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(shared.get_active_bot_count(), 24);  // 40 registered, 16 unregistered
  EXPECT_EQ(shared.get_active_bots().size(), 24u);
}

TEST_F(BotRegistryTest, AGarbageFileIsNamedAndLeftUntouched) {
  stelvo::test::expect_garbage_file_refused(db_, [&] { registry(); }, "create its table");
  EXPECT_THROW(get_bot_registry("alice", db_), std::runtime_error);
}

TEST_F(BotRegistryTest, ALockedFileFailsNamingFileAndOperation) {
  // Opened before the lock is taken, because construction creates the table. The short busy
  // time-out bounds how long the registration waits.
  BotRegistry r({.db_path = db_, .busy_timeout = std::chrono::milliseconds(50)});
  SQLite::Database holder(db_.string(), SQLite::OPEN_READWRITE);
  // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write.
  holder.exec("BEGIN IMMEDIATE");
  try {
    r.register_bot("b1");
    ADD_FAILURE() << "registered through a held lock";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(db_.string()));
    EXPECT_THAT(e.what(), HasSubstr("register a bot"));
  }
  holder.exec("ROLLBACK");
  // Counted after the lock is released: the failed registration must leave no row.
  EXPECT_EQ(r.get_active_bot_count(), 0);
}

TEST_F(BotRegistryTest, SharedRegistryIsKeptPerUserAndFile) {
  const fs::path other = dir_ / "other.db";
  auto a = get_bot_registry("A", db_);
  EXPECT_EQ(get_bot_registry("A", db_), a);
  EXPECT_EQ(get_bot_registry("A", dir_ / "." / "stelvo.db"), a);  // same file, other spelling
  auto b = get_bot_registry("B", db_);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->user_id(), "B");
  auto a_again = get_bot_registry("A", db_);
  // Asking for B displaced A's registry, so the next request for A builds a new object. Comparing
  // pointers is what tells reuse from rebuilding.
  EXPECT_NE(a_again, a);
  EXPECT_EQ(a_again->user_id(), "A");
  a->register_bot("still-usable");  // an earlier registry keeps working
  EXPECT_THAT(a_again->get_active_bots(), ElementsAre("still-usable"));

  auto on_other = get_bot_registry("A", other);
  EXPECT_NE(on_other, a_again);
  EXPECT_EQ(on_other->db_path(), other);
  EXPECT_TRUE(fs::exists(other));
  EXPECT_THAT(on_other->get_active_bots(), IsEmpty());

  // A failed construction keeps the shared registry.
  write_file(dir_ / "junk.db", std::string(4096, 'x'));
  EXPECT_THROW(get_bot_registry("A", dir_ / "junk.db"), std::runtime_error);
  // Getting on_other back shows that the failed call did not displace it.
  EXPECT_EQ(get_bot_registry("A", other), on_other);
}

}  // namespace
