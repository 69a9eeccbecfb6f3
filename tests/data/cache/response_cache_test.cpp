/*
 * Exercises a cache that keeps JSON values in a SQLite table under a text key, with an expiry
 * stored in whole seconds. Most tests store through set, read back through get, move a fixed clock
 * to see when a hit expires, and then check what prune or invalidate removes. Raw connections to
 * the same file count rows, plant broken text and look at the stored form. The last part covers
 * how the default file is chosen from the environment, which default folders are refused, and how
 * errors name the file or entry at fault.
 */
#include "stelvo/data/cache/response_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/no_wait.hpp"
#include "support/odd_entries.hpp"
#include "support/scoped_env.hpp"
#include "support/sqlite_file.hpp"
#include "support/temp_dir.hpp"

namespace rc = stelvo::data::cache::response_cache;
namespace dt = stelvo::common::datetime;
namespace fs = std::filesystem;
using rc::Json;
using rc::ResponseCache;
using stelvo::test::ScopedEnv;
using stelvo::test::TempDir;
using namespace std::chrono_literals;

namespace {

// 2024-01-01T00:00:00.250 UTC: a fraction of a second, so truncation shows.
const dt::Instant kStart = dt::Instant(1704067200s) + 250ms;

// An instance and the hits it returns are judged against clock_, so moving it makes time pass
// without sleeping.
class ResponseCacheTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<dt::FixedClock> clock_ = std::make_shared<dt::FixedClock>(kStart);
  fs::path file_ = dir_ / "cache.db";

  // Each call makes a further instance on the same file. The first must exist before rows() or
  // put_raw() is used, because construction creates the table.
  ResponseCache open() { return ResponseCache(file_, clock_); }

  // Counts through its own connection, so only committed rows are seen, and expired ones are
  // included.
  std::int64_t rows() {
    SQLite::Database db(file_.string());
    return db.execAndGet("SELECT COUNT(*) FROM cache_entries").getInt64();
  }
  // Writes past the cache's own encoding, so the text may be anything. Values are bound by
  // position: key, text, then expiry in seconds since 1970.
  void put_raw(const std::string& key, const std::string& text, std::int64_t expires) {
    SQLite::Database db(file_.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement q(db, "INSERT INTO cache_entries VALUES (?, ?, ?)");
    q.bind(1, key);
    q.bind(2, text);
    q.bind(3, static_cast<std::int64_t>(expires));
    q.exec();
  }
};

TEST_F(ResponseCacheTest, CreatesTheTableAndIndexAndKeepsEntriesAcrossInstances) {
  {
    // The block ends this instance before the next one opens, so the hit below has to come from
    // the file and not from memory.
    auto cache = open();
    cache.set("price::ogdc", Json{{"price", 101.5}}, 60);
  }
  auto again = open();
  auto hit = again.get("price::ogdc");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->value, (Json{{"price", 101.5}}));

  SQLite::Database db(file_.string());
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_cache_expires'")
                .getInt(),
            1);
  EXPECT_THAT(stelvo::test::column_names(db, "cache_entries"),
              ::testing::ElementsAre("cache_key", "value", "expires_at"));
}

TEST_F(ResponseCacheTest, UnknownKeyIsAbsentAndStoredNullIsPresent) {
  auto cache = open();
  EXPECT_FALSE(cache.get("never"));
  // A stored null is a hit whose value is null. Callers must therefore test the optional, not the
  // value, to find out whether a key is known.
  cache.set("nothing", Json(nullptr), 60);
  auto hit = cache.get("nothing");
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->value.is_null());
}

TEST_F(ResponseCacheTest, ExpiryDropsTheFractionAndIsExpiredFromItsOwnSecond) {
  auto cache = open();
  // The clock reads 1704067200.25; adding 60 gives 1704067260.25, and dropping the fraction leaves
  // 1704067260.
  cache.set("k", Json::array({1, 2}), 60);
  auto hit = cache.get("k");
  ASSERT_TRUE(hit);
  // Written at .250 past the second: the stored expiry lies 59.75 s ahead.
  EXPECT_EQ(hit->expires_at, dt::Instant(1704067260s));
  EXPECT_GT(hit->expires_at - kStart, 59s);
  EXPECT_LE(hit->expires_at - kStart, 60s);
  EXPECT_FALSE(hit->expired());

  // The same hit is asked again after the clock moves: expiry is judged when expired() is called,
  // not when the entry was read.
  clock_->set(dt::Instant(1704067260s) - 1us);
  EXPECT_FALSE(hit->expired());
  clock_->set(dt::Instant(1704067260s));
  EXPECT_TRUE(hit->expired()) << "the very expiry instant counts as expired";
  // An expired entry is still returned, and left in place.
  EXPECT_TRUE(cache.get("k"));
  // Reading does not delete, so expired rows stay until prune, invalidate or a new set for the
  // same key.
  EXPECT_EQ(rows(), 1);
}

TEST_F(ResponseCacheTest, ZeroOrNegativeLifetimeIsExpiredAtOnceAndPruned) {
  auto cache = open();
  // Lifetime 0 gives expiry second 1704067200, already a quarter of a second in the past; -30
  // gives 1704067170. Neither is refused on storing.
  cache.set("zero", 1, 0);
  cache.set("negative", 2, -30);
  cache.set("live", 3, 10);
  EXPECT_TRUE(cache.get("zero")->expired());
  EXPECT_TRUE(cache.get("negative")->expired());
  EXPECT_FALSE(cache.get("live")->expired());
  EXPECT_EQ(cache.prune(), 2);
  EXPECT_FALSE(cache.get("zero"));
  EXPECT_TRUE(cache.get("live"));
  EXPECT_EQ(cache.prune(), 0) << "nothing left to prune";
}

TEST_F(ResponseCacheTest, PruneRemovesRowsWhoseExpirySecondHasCome) {
  auto cache = open();
  cache.set("a", 1, 1);  // expires at second +1 (written at +0.25)
  cache.set("b", 2, 2);
  cache.set("c", 3, 3);
  clock_->advance(1750ms);  // now +2.0: a and b are due
  // b falls due at exactly this instant, so prune follows the same rule as expired(): the expiry
  // second itself counts.
  EXPECT_EQ(cache.prune(), 2);
  EXPECT_TRUE(cache.get("c"));
  EXPECT_EQ(rows(), 1);
}

TEST_F(ResponseCacheTest, StoringAKeyTwiceKeepsTheSecondValueAndExpiryEvenWhenEarlier) {
  auto cache = open();
  cache.set("k", "first", 600);
  // The later set wins even though its expiry, 1704067205, comes before the first one's
  // 1704067800; the longer of the two is not kept.
  cache.set("k", "second", 5);
  auto hit = cache.get("k");
  EXPECT_EQ(hit->value, "second");
  EXPECT_EQ(hit->expires_at, dt::Instant(1704067205s));
  EXPECT_EQ(rows(), 1);
}

TEST_F(ResponseCacheTest, NonFiniteNumbersAndNestedValuesRoundTrip) {
  auto cache = open();
  // Standard JSON has no spelling for NaN or the infinities, so these three show that the cache
  // writes and reads its own extension of the format.
  Json value = {{"nan", std::nan("")},
                {"inf", INFINITY},
                {"ninf", -INFINITY},
                {"list", Json::array({1, 2.5, "x", nullptr})},
                {"unicode", "Karāchi"}};
  cache.set("v", value, 60);
  Json got = cache.get("v")->value;
  // NaN is unequal even to itself, so comparing the whole value with the original would fail;
  // members are checked one by one.
  EXPECT_TRUE(std::isnan(got["nan"].get<double>()));
  EXPECT_EQ(got["inf"].get<double>(), INFINITY);
  EXPECT_EQ(got["ninf"].get<double>(), -INFINITY);
  EXPECT_EQ(got["list"], value["list"]);
  EXPECT_EQ(got["unicode"], "Karāchi");
  EXPECT_TRUE(got["list"][0].is_number_integer()) << "integers stay integers";

  SQLite::Database db(file_.string());
  // Pins the exact text: the three words, one blank after each colon and comma, and members in
  // insertion order, since sorting would put inf before nan.
  EXPECT_THAT(db.execAndGet("SELECT value FROM cache_entries").getString(),
              ::testing::HasSubstr("\"nan\": NaN, \"inf\": Infinity, \"ninf\": -Infinity"));
}

TEST_F(ResponseCacheTest, StoredTextThatIsNotJsonFailsTheReadAndStays) {
  auto cache = open();
  // The expiry lies about 100 seconds ahead, so the failure below comes from the text and not from
  // age.
  put_raw("bad", "{not json", 1704067300);
  try {
    // Unreadable text is an error naming key and file, not a miss. The row is kept, so further
    // reads of this key go on failing until it is replaced or removed.
    cache.get("bad");
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("bad"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr(file_.string()));
  }
  EXPECT_EQ(rows(), 1);
}

TEST_F(ResponseCacheTest, InvalidateMatchesThePrefixLiterally) {
  auto cache = open();
  // The keys come in pairs that a pattern match would confuse. Used as a LIKE pattern, the prefix
  // a% would also take axb::1, a_c and abc, and a_ would take abc. A match that ignored case would
  // let PRICE take pricey.
  for (const char* key : {"price::ogdc", "price::hubc", "PRICE::luck", "pricey", "stats::reg",
                          "a%b::1", "axb::1", "a_c", "abc"})
    cache.set(key, 1, 60);

  struct Case {
    const char* prefix;
    std::int64_t removed;
    std::vector<std::string> gone;
  };
  // Removal runs in table order, so each row sees what the rows above left.
  const Case cases[] = {
      {"price::", 2, {"price::ogdc", "price::hubc"}},
      {"nothing", 0, {}},
      {"a%", 1, {"a%b::1"}},  // % is a plain character, "axb::1" stays
      {"a_", 1, {"a_c"}},     // _ too, "abc" stays
      {"PRICE", 1, {"PRICE::luck"}},  // exact case: "pricey" stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(cache.invalidate(std::string(c.prefix)), c.removed);
    for (const auto& key : c.gone) EXPECT_FALSE(cache.get(key)) << key;
  }
  for (const char* key : {"pricey", "stats::reg", "axb::1", "abc"})
    EXPECT_TRUE(cache.get(key)) << key;
}

TEST_F(ResponseCacheTest, InvalidateWithoutPrefixEmptiesTheTable) {
  auto cache = open();
  EXPECT_EQ(cache.invalidate(), 0) << "empty table";
  cache.set("a", 1, 60);
  // Already expired when stored, yet still counted by the invalidate below, which does not look at
  // expiry.
  cache.set("b", 1, -5);
  // An empty prefix acts like no prefix at all and removes both rows.
  EXPECT_EQ(cache.invalidate(std::string()), 2);
  cache.set("c", 1, 60);
  EXPECT_EQ(cache.invalidate(), 1);
  EXPECT_EQ(rows(), 0);
}

TEST_F(ResponseCacheTest, ThreadsAndInstancesOnOneFileLoseNoWrite) {
  auto first = open();
  auto second = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Odd threads use the first instance and even ones the second, so two threads share each
      // object while both objects share the file.
      ResponseCache& cache = t % 2 ? first : second;
      for (int i = 0; i < 25; ++i) {
        cache.set(fmt::format("t{}::{}", t, i), i, 60);
        cache.set("shared", t, 60);
        // A failed ASSERT leaves only this lambda; the other threads carry on and the joins still
        // happen.
        ASSERT_TRUE(cache.get(fmt::format("t{}::{}", t, i)));
      }
    });
  for (auto& th : threads) th.join();
  // Four threads with 25 keys of their own make 100 rows, and the one shared key makes 101.
  EXPECT_EQ(rows(), 101);
  // Which thread writes the shared key last is not fixed, so any of the four numbers is accepted.
  EXPECT_THAT(first.get("shared")->value.get<int>(), ::testing::AllOf(::testing::Ge(0), ::testing::Le(3)));
}

TEST_F(ResponseCacheTest, ConstructorCreatesMissingFoldersForTheOwnerOnly) {
  fs::path nested = dir_ / "a" / "b" / "cache.db";
  ResponseCache cache(nested, clock_);
  cache.set("k", 1, 60);
  // Two levels are missing, and both must come out private, not just the innermost one.
  for (fs::path folder : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700) << folder;
  }
}

TEST_F(ResponseCacheTest, FolderThatCannotBeMadeFailsConstructionNamingIt) {
  // A regular file stands where a folder is needed, so nothing can be created beneath it, whatever
  // the user's rights.
  stelvo::test::write_file(dir_ / "plain", "a file, not a folder");
  try {
    ResponseCache cache(dir_ / "plain" / "sub" / "cache.db", clock_);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr((dir_ / "plain").string()));
  }
}

TEST(ResponseCacheDefaultPath, EnvironmentThenXdgThenHome) {
  TempDir dir;
  const std::string xdg = (dir / "xdg").string();
  const std::string home = (dir / "home").string();
  struct Case {
    const char* name;
    std::optional<std::string> korvane, xdg_home;
    fs::path want;
  };
  // The cases follow the order of choice: the named file, then the XDG folder, then .cache under
  // HOME. Blanks are cut only at the ends, so the one inside "my cache.db" stays. A relative file
  // name is kept, but a relative XDG folder is passed over.
  const Case cases[] = {
      {"explicit file, blanks trimmed", "  /data/my cache.db \t", xdg, "/data/my cache.db"},
      {"relative path kept relative", "rel/c.db", xdg, "rel/c.db"},
      {"blank counts as unset", "   ", xdg, fs::path(xdg) / "stelvo" / "korvane_cache.db"},
      {"unset", std::nullopt, xdg, fs::path(xdg) / "stelvo" / "korvane_cache.db"},
      {"relative XDG folder ignored", std::nullopt, "rel/xdg",
       fs::path(home) / ".cache" / "stelvo" / "korvane_cache.db"},
      {"no XDG folder", std::nullopt, std::nullopt,
       fs::path(home) / ".cache" / "stelvo" / "korvane_cache.db"},
  };
  ScopedEnv home_env("HOME", home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv a("KORVANE_CACHE_DB", c.korvane);
    ScopedEnv b("XDG_CACHE_HOME", c.xdg_home);
    EXPECT_EQ(rc::_default_cache_db_path(), c.want);
  }
}

TEST(ResponseCacheDefaultPath, EmptyPathUsesTheDefaultAndNeverTheTempFolder) {
  TempDir dir;
  ScopedEnv a("KORVANE_CACHE_DB", std::nullopt);
  ScopedEnv b("XDG_CACHE_HOME", (dir / "xdg").string());
  // SQLite takes an empty file name as a request for a private temporary database, so an empty
  // path has to be replaced before it gets there.
  ResponseCache cache("");
  EXPECT_EQ(cache.db_path(), dir / "xdg" / "stelvo" / "korvane_cache.db");
  EXPECT_TRUE(fs::exists(cache.db_path()));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "xdg" / "stelvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

// The built-in default folder must be this user's and private: one that others may write
// to, directly or behind a symbolic link, or that belongs to another user, is refused with
// a warning and the cache stores and finds nothing. A path the user chose stays as chosen.
TEST(ResponseCacheDefaultPath, RefusesADefaultFolderOthersCouldPlantAnswersIn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& xdg, const fs::path& elsewhere)> prepare;
  };
  const Case cases[] = {
      {"world-writable folder",
       [](const fs::path& xdg, const fs::path&) {
         fs::create_directories(xdg / "stelvo");
         fs::permissions(xdg / "stelvo", fs::perms::all, fs::perm_options::replace);
       }},
      {"group-writable folder",
       [](const fs::path& xdg, const fs::path&) {
         fs::create_directories(xdg / "stelvo");
         fs::permissions(xdg / "stelvo", fs::perms::owner_all | fs::perms::group_write,
                         fs::perm_options::replace);
       }},
      {"symbolic link to a world-writable folder",
       [](const fs::path& xdg, const fs::path& elsewhere) {
         // The sticky bit stops users from deleting each other's files but not from adding new
         // ones, so such a folder must still be refused. The link leads there, so the check has to
         // look at the target.
         fs::permissions(elsewhere, fs::perms::all | fs::perms::sticky_bit,
                         fs::perm_options::replace);
         fs::create_directories(xdg);
         fs::create_directory_symlink(elsewhere, xdg / "stelvo");
       }},
      {"folder of another user",
       [](const fs::path& xdg, const fs::path&) {
         fs::create_directories(xdg / "stelvo");
         fs::permissions(xdg / "stelvo", fs::perms::owner_all, fs::perm_options::replace);
         // Only root may give a folder away, so without root the ownership stays as it is.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown((xdg / "stelvo").c_str(), 65534, 65534), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the prepared folder would still belong to the current user with private
    // permissions and would rightly be accepted, so this case is left out.
    if (std::string(c.name) == "folder of another user" && ::geteuid() != 0) continue;
    TempDir dir;
    TempDir elsewhere;
    const fs::path xdg = dir / "xdg";
    c.prepare(xdg, elsewhere.path());
    ScopedEnv a("KORVANE_CACHE_DB", std::nullopt);
    ScopedEnv b("XDG_CACHE_HOME", xdg.string());
    // Must exist before the cache is made, because the warning is logged during construction.
    stelvo::test::LogCapture log("stelvo.data.cache");
    ResponseCache cache;
    EXPECT_TRUE(cache.bypassed());
    // On a refused folder, storing does nothing, reading finds nothing and invalidate counts zero.
    // None of them throws, so callers need no special handling, and no database file appears.
    cache.set("k", 1, 60);
    EXPECT_EQ(cache.get("k"), std::nullopt);
    EXPECT_EQ(cache.invalidate(), 0);
    EXPECT_FALSE(fs::exists(cache.db_path()));
    EXPECT_THAT(log.text(), ::testing::HasSubstr("The response cache is not used: its folder " +
                                                 (xdg / "stelvo").string() + " is refused"));

    // The same folder named by the user is used as chosen.
    ScopedEnv chosen("KORVANE_CACHE_DB", (xdg / "stelvo" / "mine.db").string());
    // Picks up the variable set just above. The folder's permissions are unchanged, so what
    // decides is where the path came from.
    ResponseCache mine;
    EXPECT_FALSE(mine.bypassed());
    mine.set("k", 1, 60);
    EXPECT_TRUE(mine.get("k").has_value());
  }
}

TEST_F(ResponseCacheTest, FileThatIsNoDatabaseFailsConstructionNamingItAndTheWayOut) {
  // Long enough to be read as a database page but without the SQLite header, so it is rejected as
  // a foreign file and not taken for an empty database.
  stelvo::test::write_file(file_, std::string(4096, 'x'));
  try {
    ResponseCache cache(file_, clock_);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("The response cache file " + file_.string() +
                                               " is not a usable SQLite database"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("delete it or move it aside"));
  }
}

// A FIFO that appears at the database's journal after the cache was made fails the
// operations that open the file, naming the entry, instead of holding them for ever; the
// cache works again once it is gone.
TEST_F(ResponseCacheTest, AFifoAtTheJournalFailsEachOperationNamingItWithoutWaiting) {
  auto cache = open();
  cache.set("price::ogdc", Json{{"price", 101.5}}, 60);
  // SQLite names its rollback journal after the database with -journal added and looks for it even
  // when reading, so that an interrupted write can be undone. Opening a FIFO normally waits for
  // the other end.
  const fs::path journal = file_.string() + "-journal";
  stelvo::test::make_fifo(journal);
  // The first part of each pair serves as the trace label and also as the operation's wording in
  // the expected message.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"read an entry", [&] { cache.get("price::ogdc"); }},
      {"store an entry", [&] { cache.set("price::hbl", Json{{"price", 1.0}}, 60); }},
      {"prune expired entries", [&] { cache.prune(); }},
  };
  for (const auto& [what, operation] : operations) {
    SCOPED_TRACE(what);
    try {
      stelvo::test::finishes_without_waiting(operation, {journal});
      ADD_FAILURE() << "the operation ran";
    } catch (const std::runtime_error& e) {
      // Compares the whole message, so any change to its wording has to be made here too.
      EXPECT_EQ(std::string(e.what()),
                "response cache " + file_.string() + " failed to " + what + ": " +
                    journal.string() +
                    " is a FIFO, and only a regular file (or nothing) may stand there; move it "
                    "away and start again");
    }
  }
  fs::remove(journal);
  // The same instance works again without being reopened, and the entry stored before the FIFO
  // appeared is intact.
  auto hit = cache.get("price::ogdc");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->value, (Json{{"price", 101.5}}));
  EXPECT_FALSE(cache.get("price::hbl")) << "the refused store wrote nothing";
}

}  // namespace
