/*
 * Tests the SQLite-backed signal queue through real files in a temporary folder. The fixture gives
 * its stores one database path and one fixed clock, so instances for different bots and users meet
 * in the same table and times are predictable. A typical test enqueues signals, moves them on to
 * executed or failed, then checks the result through the store's own queries, through direct reads
 * of the file that bypass bot and user filtering, and through captured console text. Other tests
 * cover refused paths and ids, clean-up by age, and several threads on one instance.
 */
#include "stelvo/trader_core/execution/signal_store.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/console.hpp"
#include "support/sqlite_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace stelvo::trader_core::execution::signal_store;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::FixedClock;
using stelvo::common::datetime::Zone;
using stelvo::platform::console::CaptureConsole;
using stelvo::test::TempDir;
using stelvo::test::write_file;
using ::testing::HasSubstr;

const Zone kPkt = Zone::fixed(std::chrono::hours(5));

// Builds a January 2025 time at +05:00. The tests can then vary only the day and time of day, and
// check that the offset survives storage.
DateTime pkt(int day, int hour, int minute = 0, int second = 0, int micro = 0) {
  return DateTime::aware(kPkt, 2025, 1, day, hour, minute, second, micro);
}

// Fills in the optional fields too, so a round trip covers them. Tests vary the symbol and time
// because, together with the bot, these make up the signal id.
NewSignal buy(std::string symbol, DateTime at) {
  return {.symbol = std::move(symbol),
          .side = "BUY",
          .strategy_signal = "BUY",
          .bias = "BUY",
          .generated_at = at,
          .signal_price = 101.255,
          .vwap = 100.5,
          .target_qty = 300,
          .note = "bias aligned with strategy",
          .delta_pct = 0.42,
          .batch_label = "10:30 PKT"};
}

// Each test gets its own folder and database file. Stores made within a test share that file,
// which is how the isolation tests put several bots and users in one table.
class SignalStoreTest : public ::testing::Test {
 protected:
  // Each call opens another instance on the same file, so calling it twice is also how a test
  // reopens the database.
  SignalStore store(std::string bot = "b1", std::string user = "u1") {
    return SignalStore({.db_path = db_,
                        .bot_id = std::move(bot),
                        .user_id = std::move(user),
                        .clock = clock_});
  }
  // Raw access to the file, as another tool would have it.
  SQLite::Database raw() { return stelvo::test::open_raw(db_); }
  // Reads a single cell as text, looking it up by signal id alone, so it sees rows whichever bot
  // or user owns them. SQL NULL comes back as nullopt.
  std::optional<std::string> column(const std::string& id, const std::string& name) {
    return stelvo::test::cell_of(db_, "signal_store", "signal_id", id, name);
  }

  // Must stay above db_, whose initializer uses it: members are initialized in declaration order.
  TempDir dir_;
  fs::path db_ = dir_ / "signals.db";
  // 2025-01-20 12:00 UTC.
  std::shared_ptr<FixedClock> clock_ =
      std::make_shared<FixedClock>(DateTime::aware(Zone::utc(), 2025, 1, 20, 12));
};

// The test never creates the nested data folder itself, so the store has to make it, then the
// file. The empty queries show that the table is ready straight after construction.
TEST_F(SignalStoreTest, DefaultFileIsNamedByUserThenBotInsideTheDataFolder) {
  const fs::path data = dir_ / "user_data" / "signals";
  SignalStore s({.bot_id = "b1", .user_id = "u1", .data_dir = data, .clock = clock_});
  EXPECT_EQ(s.db_path(), data / "u1_b1_signals.db");
  EXPECT_TRUE(fs::exists(s.db_path()));
  EXPECT_EQ(s.count_queued(), 0);
  EXPECT_TRUE(s.get_queued_signals().empty());
}

// The id check has to come before any folder is made. The data folder is tested for absence after
// each case, so an id refused too late would still fail here.
TEST_F(SignalStoreTest, IdsThatCannotNameAFileAreRefusedBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    std::string bot;
    std::string user;
    // The option name that the error message must mention, so a caller can tell which id was
    // refused.
    const char* named;
  } cases[] = {
      {"bot escapes the folder", "../x", "u1", "bot_id"},
      {"user with separator", "b1", "a/b", "user_id"},
      {"empty bot", "", "u1", "bot_id"},
      {"control character", "b\n1", "u1", "bot_id"},
  };
  const fs::path data = dir_ / "signals";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SignalStore({.bot_id = c.bot, .user_id = c.user, .data_dir = data});
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
    }
    EXPECT_FALSE(fs::exists(data));
  }
}

// Unlike the default data folder, a folder in an explicit path is not created on demand. The error
// must carry the path.
TEST_F(SignalStoreTest, ExplicitPathInAMissingFolderFailsAndCreatesNoFolder) {
  const fs::path missing = dir_ / "nope" / "s.db";
  try {
    SignalStore({.db_path = missing});
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(missing.string()));
  }
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

TEST_F(SignalStoreTest, APathWithANulByteIsRefusedAndOpensNothing) {
  // The explicit length 7 counts the NUL and the six characters of ".other". Without it the string
  // constructor would stop at the NUL and add nothing.
  const fs::path with_nul = db_.string() + std::string("\0.other", 7);
  try {
    SignalStore({.db_path = with_nul});
    ADD_FAILURE() << "opened";
  } catch (const std::invalid_argument& e) {
    // The NUL must appear in the message as the visible text \x00, since a raw one would end the C
    // string returned by what().
    EXPECT_THAT(e.what(), HasSubstr(db_.string() + "\\x00.other"));
  }
  // A path cut at the NUL would name db_ itself, so its absence shows that the shortened path was
  // not opened either.
  EXPECT_FALSE(fs::exists(db_));
}

TEST_F(SignalStoreTest, AFileThatIsNotADatabaseIsAnErrorNamingIt) {
  // SQLite does not read a file's header when opening it, so the constructor has to run a
  // statement for this content to be rejected at once.
  write_file(db_, std::string(4096, 'x'));
  EXPECT_THROW(store(), std::runtime_error);
}

// The id is built from the time's text, not its instant: 10:30+05:00 and 05:30+00:00 are the same
// moment but give two ids. Microseconds appear only when they are not zero, and a naive time has
// no offset suffix.
TEST_F(SignalStoreTest, IdJoinsBotSymbolAndTheIsoTextOfTheGenerationTime) {
  struct Case {
    const char* name;
    DateTime at;
    const char* id;
  } cases[] = {
      {"offset", pkt(15, 10, 30), "b1_ABC_2025-01-15T10:30:00+05:00"},
      {"microseconds", pkt(15, 10, 30, 5, 120), "b1_ABC_2025-01-15T10:30:05.000120+05:00"},
      {"naive", DateTime::naive(2025, 1, 15, 10, 30), "b1_ABC_2025-01-15T10:30:00"},
      {"utc", DateTime::aware(Zone::utc(), 2025, 1, 15, 5, 30), "b1_ABC_2025-01-15T05:30:00+00:00"},
  };
  auto s = store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.enqueue_signal(buy("ABC", c.at)), c.id);
    // The prefix "b1_ABC_" is 7 characters long, so the rest of the id must equal the stored
    // generated_at text exactly.
    EXPECT_EQ(column(c.id, "generated_at"), std::string(c.id).substr(7));
  }
}

TEST_F(SignalStoreTest, EnqueuedSignalReadsBackFieldForField) {
  auto s = store();
  CaptureConsole console;
  NewSignal sig = buy("OGDC", pkt(15, 10, 30, 0, 250));
  const std::string id = s.enqueue_signal(sig);
  // Leaves note, delta_pct and batch_label at their defaults, to show how unset fields come back:
  // an empty note, but no batch label.
  NewSignal bare = {.symbol = "PPL",
                    .side = std::nullopt,
                    .strategy_signal = "HOLD",
                    .bias = "NEUTRAL",
                    .generated_at = pkt(15, 11),
                    .signal_price = 7.0,
                    .vwap = 7.0,
                    .target_qty = 1};
  const std::string bare_id = s.enqueue_signal(bare);

  // The double nearest 101.255 lies just below it, so two decimals print as 101.25. Only the log
  // line is rounded; the row below must still hold 101.255.
  EXPECT_EQ(console.text(),
            "[SignalStore] Queued signal: OGDC BUY @ 101.25 (ID: " + id + ")\n"
            "[SignalStore] Queued signal: PPL None @ 7.00 (ID: " + bare_id + ")\n");

  const auto rows = s.get_queued_signals();
  ASSERT_EQ(rows.size(), 2u);
  QueuedSignalRow want{.signal_id = id,
                       .symbol = "OGDC",
                       .side = "BUY",
                       .strategy_signal = "BUY",
                       .bias = "BUY",
                       .generated_at = sig.generated_at,
                       .signal_price = 101.255,
                       .vwap = 100.5,
                       .target_qty = 300,
                       .note = "bias aligned with strategy",
                       .delta_pct = 0.42,
                       .batch_label = "10:30 PKT",
                       .status = "queued",
                       .executed_at = std::nullopt};
  EXPECT_EQ(rows[0], want);
  // Checked apart from the whole-row comparison, so that the time must come back at +05:00 and not
  // merely as the same moment in another zone.
  EXPECT_EQ(rows[0].generated_at.utcoffset(), std::chrono::hours(5));
  EXPECT_EQ(rows[1].side, std::nullopt);
  EXPECT_EQ(rows[1].note, "");
  EXPECT_EQ(rows[1].batch_label, std::nullopt);
  // A missing side is stored as SQL NULL; the word None belongs to the console line only.
  EXPECT_EQ(column(bare_id, "side"), std::nullopt);
  // The creation time comes from the injected clock, not from the signal's generation time.
  EXPECT_EQ(column(id, "created_at"), "2025-01-20T12:00:00+00:00");
  EXPECT_EQ(column(id, "user_id"), "u1");
}

// Rows are enqueued for 12:00, 09:45 and 11:00, so insertion order differs from time order.
// Marking the 11:00 one executed takes it out of the default query and the count.
TEST_F(SignalStoreTest, QueuedSignalsComeOldestFirstAndOnlyWithTheAskedStatus) {
  auto s = store();
  const auto late = s.enqueue_signal(buy("C", pkt(15, 12)));
  const auto early = s.enqueue_signal(buy("A", pkt(15, 9, 45)));
  const auto mid = s.enqueue_signal(buy("B", pkt(15, 11)));
  s.mark_executed(mid, pkt(16, 9, 30));

  std::vector<std::string> ids;
  for (const auto& r : s.get_queued_signals()) ids.push_back(r.signal_id);
  EXPECT_EQ(ids, (std::vector<std::string>{early, late}));

  const auto executed = s.get_queued_signals("executed");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].status, "executed");
  EXPECT_EQ(executed[0].executed_at, pkt(16, 9, 30));
  EXPECT_EQ(executed[0].executed_at->utcoffset(), std::chrono::hours(5));
  EXPECT_TRUE(s.get_queued_signals("nothing-has-this").empty());
  EXPECT_EQ(s.count_queued(), 2);
}

// A repeated id overwrites the row instead of merging into it: the executed status and time are
// gone, the signal is queued again, and the creation time moves to 12:05 with the clock.
TEST_F(SignalStoreTest, EnqueueingTheSameIdReplacesTheRowWhole) {
  auto s = store();
  const auto id = s.enqueue_signal(buy("ABC", pkt(15, 10)));
  s.mark_executed(id);
  clock_->advance(std::chrono::minutes(5));
  NewSignal second = buy("ABC", pkt(15, 10));
  second.side = "SELL";
  // Larger than a 32-bit integer can hold, so the quantity must stay 64-bit on the way in and out.
  second.target_qty = 9'000'000'000;
  second.note = "again";
  EXPECT_EQ(s.enqueue_signal(second), id);

  const auto rows = s.get_queued_signals();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].side, "SELL");
  EXPECT_EQ(rows[0].target_qty, 9'000'000'000);
  EXPECT_EQ(rows[0].note, "again");
  EXPECT_EQ(rows[0].executed_at, std::nullopt);
  EXPECT_EQ(column(id, "created_at"), "2025-01-20T12:05:00+00:00");
}

TEST_F(SignalStoreTest, MarkExecutedStoresTheGivenTimeOrTheClocksUtcTime) {
  auto s = store();
  const auto given = s.enqueue_signal(buy("A", pkt(15, 10)));
  const auto defaulted = s.enqueue_signal(buy("B", pkt(15, 10)));
  CaptureConsole console;
  s.mark_executed(given, pkt(16, 9, 31, 2, 500));
  s.mark_executed(defaulted);
  // An unknown id is not an error, and the console line is printed even though no row changes.
  s.mark_executed("b1_NOPE_2025-01-15T10:00:00+05:00");

  EXPECT_EQ(column(given, "executed_at"), "2025-01-16T09:31:02.000500+05:00");
  EXPECT_EQ(column(defaulted, "executed_at"), "2025-01-20T12:00:00+00:00");
  EXPECT_EQ(column(given, "status"), "executed");
  EXPECT_EQ(console.text(),
            "[SignalStore] Marked signal " + given + " as executed\n"
            "[SignalStore] Marked signal " + defaulted + " as executed\n"
            "[SignalStore] Marked signal b1_NOPE_2025-01-15T10:00:00+05:00 as executed\n");
}

// Each failure adds " | Failed: " and its reason to the existing note, so earlier reasons are
// kept. The reason may be left out, which leaves the text after the colon empty.
TEST_F(SignalStoreTest, MarkFailedAppendsEachReasonToTheNoteAndKeepsTheExecutionTime) {
  auto s = store();
  NewSignal with_note = buy("A", pkt(15, 10));
  with_note.note = "n";
  const auto a = s.enqueue_signal(with_note);
  const auto b = s.enqueue_signal(buy("B", pkt(15, 10)));
  const auto c = s.enqueue_signal(buy("C", pkt(15, 10)));
  {
    // The inner scope closes this second connection before the store writes to the file again.
    auto db = raw();
    db.exec("UPDATE signal_store SET note = NULL WHERE symbol = 'C'");
  }
  s.mark_executed(b, pkt(16, 9, 30));

  CaptureConsole console;
  s.mark_failed(a, "r1");
  s.mark_failed(a, "r2");
  s.mark_failed(b);
  s.mark_failed(c, "gone");

  EXPECT_EQ(column(a, "note"), "n | Failed: r1 | Failed: r2");
  EXPECT_EQ(column(b, "note"), "bias aligned with strategy | Failed: ");
  EXPECT_EQ(column(b, "executed_at"), "2025-01-16T09:30:00+05:00");
  // A NULL note stays NULL, as joining text to NULL in SQL gives NULL. The status still changes to
  // failed.
  EXPECT_EQ(column(c, "note"), std::nullopt);
  for (const auto& id : {a, b, c}) EXPECT_EQ(column(id, "status"), "failed") << id;
  EXPECT_THAT(console.text(), HasSubstr("[SignalStore] Marked signal " + a + " as failed: r2\n"));
  EXPECT_THAT(console.text(), HasSubstr("[SignalStore] Marked signal " + b + " as failed: \n"));

  const auto failed = s.get_queued_signals("failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[2].note, std::nullopt);
}

// Updates and removals match on the owner as well as the id. Calls with a foreign id do nothing
// and throw nothing.
TEST_F(SignalStoreTest, OtherBotsAndUsersInTheSameFileAreInvisible) {
  auto mine = store("b1", "u1");
  auto other_user = store("b1", "u2");
  auto other_bot = store("b2", "u1");
  const auto id = mine.enqueue_signal(buy("ABC", pkt(15, 10)));
  const auto theirs = other_bot.enqueue_signal(buy("ABC", pkt(15, 10)));

  for (SignalStore* s : {&other_user, &other_bot}) {
    s->mark_executed(id);
    s->mark_failed(id, "not yours");
    s->remove_signal(id);
  }
  EXPECT_EQ(column(id, "status"), "queued");
  EXPECT_EQ(column(id, "note"), "bias aligned with strategy");
  EXPECT_EQ(other_user.count_queued(), 0);
  EXPECT_TRUE(other_user.get_queued_signals().empty());
  ASSERT_EQ(other_bot.get_queued_signals().size(), 1u);
  EXPECT_EQ(other_bot.get_queued_signals()[0].signal_id, theirs);
  EXPECT_EQ(mine.count_queued(), 1);

  mine.remove_signal(id);
  mine.remove_signal(id);  // already gone: no error
  EXPECT_EQ(mine.count_queued(), 0);
  EXPECT_EQ(other_bot.count_queued(), 1);
}

// The user is not part of the id, so two users running the same bot id can produce the same one.
// The second enqueue must throw and leave the first user's row as it was, where the same user
// would have replaced it.
TEST_F(SignalStoreTest, AnotherUsersSignalWithTheSameIdIsNotReplaced) {
  auto mine = store("b1", "u1");
  auto other_user = store("b1", "u2");
  const auto id = mine.enqueue_signal(buy("ABC", pkt(15, 10)));
  CaptureConsole console;
  NewSignal clash = buy("ABC", pkt(15, 10));
  clash.target_qty = 1;
  try {
    other_user.enqueue_signal(clash);
    ADD_FAILURE() << "replaced";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(id));
  }
  // Nothing may be logged as queued when the write was refused.
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(column(id, "user_id"), "u1");
  EXPECT_EQ(column(id, "target_qty"), "300");
  // The failed operation released the instance's lock and its transaction.
  EXPECT_EQ(other_user.count_queued(), 0);
  other_user.enqueue_signal(buy("XYZ", pkt(15, 10)));
  EXPECT_EQ(other_user.count_queued(), 1);
}

// The cut-off is the clock's time minus the given days, here 13 January 12:00 UTC. It is compared
// with the execution time, so a row without one stays, whether queued or failed.
TEST_F(SignalStoreTest, ClearOldSignalsRemovesOnlyExecutedOrFailedRowsPastTheCutOff) {
  auto s = store();
  // Must match the fixture's clock, since the ages below are counted back from it.
  const auto now = DateTime::aware(Zone::utc(), 2025, 1, 20, 12);
  struct Row {
    const char* symbol;
    std::optional<DateTime> executed_at;  // none: stays queued
    bool fail_after = false;
    bool removed_at_7 = false;
  } rows[] = {
      {"EXEC8D", now - std::chrono::hours(24 * 8), false, true},
      {"EXEC6D", now - std::chrono::hours(24 * 6), false, false},
      // +05:00 wall time; as an instant 7 days and 1 hour ago.
      {"OFFSET", (now - std::chrono::hours(24 * 7 + 1)).astimezone(kPkt), false, true},
      {"FAILEDOLD", now - std::chrono::hours(24 * 9), true, true},
      {"QUEUEDOLD", std::nullopt, false, false},
      {"FAILNOEXEC", std::nullopt, true, false},
      {"RECENT", now - std::chrono::minutes(1), false, false},
  };
  for (const auto& r : rows) {
    // Every row is generated on 1 January, well before the cut-off, so the generation time cannot
    // be what decides removal.
    const auto id = s.enqueue_signal(buy(r.symbol, pkt(1, 10)));
    // Executed first and failed second, so FAILEDOLD keeps its execution time and is old enough to
    // go.
    if (r.executed_at) s.mark_executed(id, r.executed_at);
    if (r.fail_after) s.mark_failed(id, "x");
  }

  CaptureConsole console;
  EXPECT_EQ(s.clear_old_signals(), 3);
  EXPECT_EQ(console.text(), "[SignalStore] Cleared 3 old signal(s) older than 7 days\n");
  std::vector<std::string> left;
  for (const char* status : {"queued", "executed", "failed"}) {
    for (const auto& r : s.get_queued_signals(status)) left.push_back(r.symbol);
  }
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("QUEUEDOLD", "EXEC6D", "RECENT",
                                                    "FAILNOEXEC"));

  CaptureConsole quiet;
  // A run that removes nothing prints nothing.
  EXPECT_EQ(s.clear_old_signals(), 0);
  EXPECT_EQ(quiet.text(), "");
  // With 0 days the cut-off is now, which takes EXEC6D and RECENT. FAILNOEXEC stays too, but as a
  // failed row it is not in the queued count.
  EXPECT_EQ(s.clear_old_signals(0), 2);  // everything executed before now
  EXPECT_EQ(s.count_queued(), 1);
}

// The cut-off is exclusive: a row executed exactly at it is kept. The gaps are under half a
// millisecond, so rounding to milliseconds would make them all equal to the cut-off.
TEST_F(SignalStoreTest, ClearOldSignalsComparesExecutionTimesToTheMicrosecond) {
  auto s = store();
  const auto now = DateTime::aware(Zone::utc(), 2025, 1, 20, 12);
  struct Row {
    const char* symbol;
    DateTime executed_at;
    bool removed;
  } rows[] = {
      {"JUSTBEFORE", now - std::chrono::microseconds(100), true},
      {"OFFSETBEFORE", (now - std::chrono::microseconds(50)).astimezone(kPkt), true},
      {"NAIVEBEFORE", DateTime::naive(2025, 1, 20, 11, 59, 59, 999999), true},
      {"ATCUTOFF", now, false},
      {"JUSTAFTER", now + std::chrono::microseconds(400), false},
  };
  for (const auto& r : rows) {
    s.mark_executed(s.enqueue_signal(buy(r.symbol, pkt(1, 10))), r.executed_at);
  }
  EXPECT_EQ(s.clear_old_signals(0), 3);
  std::vector<std::string> left;
  for (const auto& r : s.get_queued_signals("executed")) left.push_back(r.symbol);
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("ATCUTOFF", "JUSTAFTER"));
}

// The first store is a temporary that is gone by the end of its statement, so the second opens an
// existing file and must leave its table and rows in place.
TEST_F(SignalStoreTest, ASecondInstanceOnTheFileKeepsItsRows) {
  store().enqueue_signal(buy("ABC", pkt(15, 10)));
  EXPECT_EQ(store().count_queued(), 1);
}

TEST_F(SignalStoreTest, ThreadsSharingOneInstanceAreSerialised) {
  auto s = store();
  CaptureConsole console;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads run; the
    // store is captured by reference so that all of them use one instance.
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 20; ++i) {
        // Symbol and minute together make each id unique, so nothing is replaced and 4 threads of
        // 20 signals must give exactly 80 rows.
        s.enqueue_signal(buy(fmt::format("S{}", t), pkt(15, 10, i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.count_queued(), 80);
}

}  // namespace
