/*
 * Exercises a session keeper against real files in a temporary folder, with a clock the tests set
 * by hand so that timestamps and file contents can be compared exactly. Starting a session writes
 * its own info file, appends a line to the bot's registry and points the active pointer at it;
 * ending one rewrites the info file and appends another line for the same id. Reading goes two
 * ways: the active session is restored through the pointer and then the info file, while listings
 * come from the registry, where the last line for an id wins. The keeper tests share a fixture
 * whose keepers have nothing in common but the folder and the clock, and the closing tests check
 * the session record's JSON conversion without a keeper.
 */
#include "stelvo/trader_core/execution/session_keeper.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/platform/errors.hpp"
#include "support/no_wait.hpp"
#include "support/odd_entries.hpp"
#include "support/temp_dir.hpp"

namespace stelvo::trader_core::execution::session_keeper {
namespace {

namespace fs = std::filesystem;
using common::datetime::FixedClock;
using common::datetime::Zone;
using platform::console::CaptureConsole;
using platform::errors::FileNotFoundError;
using platform::errors::TypeError;
using test::read_file;
using test::write_file;
using ::testing::HasSubstr;

DateTime utc(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  return DateTime::aware(Zone::utc(), y, mo, d, h, mi, s, us);
}

// Counts newlines, not text after the last one, so a result of 2 on the registry means two
// complete, terminated records.
int count_lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Holds the temporary folder, the clock and a console capture. GoogleTest builds a new fixture for
// each test, so files and clock changes do not carry over from one test to the next.
class SessionKeeperTest : public ::testing::Test {
 protected:
  // The quarter second is deliberate: it makes the fraction visible in written times
  // (09:30:00.250000), while session ids stop at the whole second.
  SessionKeeperTest() : clock_(std::make_shared<FixedClock>(utc(2024, 3, 4, 9, 30, 0, 250000))) {}

  // Each call gives an independent keeper over the same logs folder and the same clock object. A
  // second call therefore stands for a restarted process: what it knows must come from the files.
  std::unique_ptr<SessionKeeper> keeper(const std::string& bot = "bot-1") {
    return std::make_unique<SessionKeeper>(bot, dir_.path() / "logs", clock_);
  }
  // The path is fixed to bot-1, the default bot of keeper(); the other path helpers build on it,
  // so they do not follow a keeper made for a different bot.
  fs::path bot_dir() const { return dir_.path() / "logs" / "bot-1"; }
  fs::path registry() const { return bot_dir() / "sessions.jsonl"; }
  fs::path pointer() const { return bot_dir() / "active_session.json"; }
  fs::path info(const std::string& id) const { return bot_dir() / id / "session_info.json"; }

  // A registry line as another process would have written it.
  static std::string line(const std::string& id, const std::string& start,
                          const std::string& end_json = "null",
                          const std::string& mode = "paper-live") {
    // Arguments are pasted in unescaped. An end time must bring its own quotes, as in
    // "\"2024-03-03T15:30:00+00:00\"", while the bare default gives null. A mode of m", "extra":
    // "1 closes its string early and so adds an unexpected key to the record.
    return "{\"session_id\": \"" + id + "\", \"bot_id\": \"bot-1\", \"start_time\": \"" + start +
           "\", \"end_time\": " + end_json + ", \"mode\": \"" + mode +
           "\", \"initial_cash\": 1000000.0, \"symbols\": [\"OGDC\"], \"config\": {}}\n";
  }

  test::TempDir dir_;
  std::shared_ptr<FixedClock> clock_;
  CaptureConsole quiet_;  // keeps the keeper's progress lines out of the test log
};

TEST_F(SessionKeeperTest, ConstructionCreatesTheBotFolderAndReadsNothing) {
  auto k = keeper();
  EXPECT_TRUE(fs::is_directory(bot_dir()));
  EXPECT_TRUE(fs::is_empty(bot_dir()));
  EXPECT_EQ(k->log_dir(), bot_dir());
  EXPECT_EQ(k->sessions_file(), registry());
  EXPECT_EQ(k->active_pointer(), pointer());
  EXPECT_FALSE(k->current_session());

  // A second keeper of the same bot works on the same files.
  auto started = k->start_session("paper-live", 1000.0, {"OGDC"});
  auto other = keeper();
  // The second keeper did not start the session, so equality here shows that the whole record
  // survives the trip through the registry.
  EXPECT_EQ(other->get_latest_session(), started);
}

TEST_F(SessionKeeperTest, RefusesBotIdsThatCannotNameAFolder) {
  for (std::string bad :
       std::vector<std::string>{"", ".", "..", "../escape", "a/b", "a\\b", "a\nb"}) {
    SCOPED_TRACE(bad);
    try {
      // The exception has to come out of the constructor, as no method is called on the keeper.
      keeper(bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("bot_id"));
    }
  }
  // With the logs folder as parent, ../escape would land beside it, directly in the temporary
  // folder, which is where this looks.
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
}

TEST_F(SessionKeeperTest, StartWritesTheThreeFilesByteForByte) {
  auto k = keeper();
  // Opened after the keeper is built, so the text compared below holds just what start_session
  // prints.
  CaptureConsole console;
  common::json::Json config = {{"cycle_minutes", 15},
                               {"position_notional", 100000.0},
                               {"warm_start", false},
                               {"note", "caf\xc3\xa9 \xe2\x82\xa8"}};
  TradingSession s = k->start_session("paper-live", 1000000.0, {"OGDC", "HUBC"}, config);

  EXPECT_TRUE(std::regex_match(s.session_id, std::regex("20240304_093000_[0-9a-f]{8}")))
      << s.session_id;
  // 8 date digits, 6 time digits and 8 hex digits, plus two underscores, make 24.
  EXPECT_EQ(s.session_id.size(), 24u);
  EXPECT_EQ(s.start_time, utc(2024, 3, 4, 9, 30, 0, 250000));
  EXPECT_FALSE(s.end_time);
  EXPECT_EQ(k->current_session(), s);

  const std::string id = s.session_id;
  // The info file is indented by two spaces and has no newline after the closing brace.
  // Whole-number floats keep their .0, so 1000000.0 must not turn into 1000000.
  EXPECT_EQ(read_file(info(id)),
            "{\n"
            "  \"session_id\": \"" +
                id +
                "\",\n"
                "  \"bot_id\": \"bot-1\",\n"
                "  \"start_time\": \"2024-03-04T09:30:00.250000+00:00\",\n"
                "  \"end_time\": null,\n"
                "  \"mode\": \"paper-live\",\n"
                "  \"initial_cash\": 1000000.0,\n"
                "  \"symbols\": [\n"
                "    \"OGDC\",\n"
                "    \"HUBC\"\n"
                "  ],\n"
                "  \"config\": {\n"
                "    \"cycle_minutes\": 15,\n"
                "    \"position_notional\": 100000.0,\n"
                "    \"warm_start\": false,\n"
                "    \"note\": \"caf\\u00e9 \\u20a8\"\n"
                "  }\n"
                "}");
  // The same record on a single line. The closing newline matters here, because the next append
  // has to begin on a line of its own.
  EXPECT_EQ(read_file(registry()),
            "{\"session_id\": \"" + id +
                "\", \"bot_id\": \"bot-1\", \"start_time\": \"2024-03-04T09:30:00.250000+00:00\", "
                "\"end_time\": null, \"mode\": \"paper-live\", \"initial_cash\": 1000000.0, "
                "\"symbols\": [\"OGDC\", \"HUBC\"], \"config\": {\"cycle_minutes\": 15, "
                "\"position_notional\": 100000.0, \"warm_start\": false, "
                "\"note\": \"caf\\u00e9 \\u20a8\"}}\n");
  EXPECT_EQ(read_file(pointer()),
            "{\n"
            "  \"session_id\": \"" +
                id +
                "\",\n"
                "  \"updated_at\": \"2024-03-04T09:30:00.250000+00:00\"\n"
                "}");

  const std::string logs = (dir_.path() / "logs" / "bot-1").string();
  // The text is compared as a whole, which also fixes the order of the steps: folder, info file,
  // registry, then pointer. By the time the pointer is reported, the record it names has been
  // reported as written.
  EXPECT_EQ(console.text(),
            "[SessionKeeper] Created session directory: " + logs + "/" + id + "\n" +
                "[SessionKeeper] Wrote session info: " + logs + "/" + id + "/session_info.json\n" +
                "[SessionKeeper] Appended to sessions registry: " + logs + "/sessions.jsonl\n" +
                "[SessionKeeper] Updated active session pointer: " + logs +
                "/active_session.json\n");
  // Atomic rewrites leave no temporary files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(bot_dir() / id), fs::directory_iterator()), 1);
}

TEST_F(SessionKeeperTest, WholeSecondStartAndNoConfigGiveNoFractionAndEmptyObjects) {
  // With zero microseconds the time is written as 09:30:00+00:00, with no .000000 part.
  clock_->set(utc(2024, 3, 4, 9, 30, 0));
  // A missing config and an empty object must give the same output. Both rounds use one folder and
  // one clock time, so the registry ends up with two lines whose ids differ in the random-looking
  // suffix alone.
  for (auto config :
       {std::optional<common::json::Json>{}, std::optional(common::json::Json::object())}) {
    auto k = keeper();
    TradingSession s = k->start_session("backtest", 5.5, {}, config);
    const std::string text = read_file(info(s.session_id));
    EXPECT_THAT(text, HasSubstr("\"start_time\": \"2024-03-04T09:30:00+00:00\""));
    EXPECT_THAT(text, HasSubstr("\"symbols\": [],\n  \"config\": {}\n}"));
    EXPECT_THAT(read_file(pointer()), HasSubstr("\"updated_at\": \"2024-03-04T09:30:00+00:00\""));
  }
  std::string reg = read_file(registry());
  EXPECT_THAT(reg, HasSubstr("\"symbols\": [], \"config\": {}}\n"));
  EXPECT_EQ(count_lines(reg), 2);
}

TEST_F(SessionKeeperTest, RefusesAConfigThatIsNotAnObject) {
  auto k = keeper();
  EXPECT_THROW(k->start_session("paper-live", 1.0, {}, common::json::Json::array({1})),
               std::invalid_argument);
  // The refusal comes before the registry is touched, so a rejected start leaves no record to be
  // listed later.
  EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(SessionKeeperTest, EndingTwiceMovesTheEndTimeAndAppendsAThirdLine) {
  auto k = keeper();
  TradingSession s = k->start_session("paper-live", 1000000.0, {"OGDC"});
  const std::string pointer_before = read_file(pointer());

  CaptureConsole console;
  // Five microseconds check the zero padding: the fraction must read .000005.
  clock_->set(utc(2024, 3, 4, 15, 30, 0, 5));
  k->end_session();
  EXPECT_THAT(read_file(info(s.session_id)),
              HasSubstr("\"end_time\": \"2024-03-04T15:30:00.000005+00:00\",\n"));
  // Ending appends instead of editing the start line, so one session now has two lines. The
  // listing below folds them into a single session carrying the later values.
  EXPECT_EQ(count_lines(read_file(registry())), 2);
  ASSERT_EQ(k->get_all_sessions().size(), 1u);
  EXPECT_EQ(k->get_all_sessions()[0].end_time, utc(2024, 3, 4, 15, 30, 0, 5));

  clock_->set(utc(2024, 3, 4, 16, 0, 0));
  // A second end is accepted and replaces the first end time. The registry gains a third line, and
  // the listing still shows one session, now ended at 16:00.
  k->end_session();
  EXPECT_THAT(read_file(info(s.session_id)),
              HasSubstr("\"end_time\": \"2024-03-04T16:00:00+00:00\",\n"));
  const std::string reg = read_file(registry());
  EXPECT_EQ(count_lines(reg), 3);
  EXPECT_THAT(reg, HasSubstr("\"end_time\": \"2024-03-04T16:00:00+00:00\", \"mode\""));
  auto all = k->get_all_sessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].end_time, utc(2024, 3, 4, 16, 0, 0));

  // The pointer is left alone, nothing is printed, and the ended session stays current.
  EXPECT_EQ(read_file(pointer()), pointer_before);
  EXPECT_EQ(console.text(), "");
  // An ended session is still returned as active; callers have to look at end_time to tell whether
  // it is running.
  EXPECT_EQ(k->get_active_session(), all[0]);
}

TEST_F(SessionKeeperTest, EndWithoutASessionWritesAndPrintsNothing) {
  auto k = keeper();
  CaptureConsole console;
  k->end_session();
  EXPECT_TRUE(fs::is_empty(bot_dir()));
  EXPECT_EQ(console.text(), "");
}

TEST_F(SessionKeeperTest, EndAfterTheSessionFolderWasRemovedFailsAndWritesNoLine) {
  auto k = keeper();
  TradingSession s = k->start_session("paper-live", 1.0, {});
  // Removing the folder makes the info file impossible to rewrite, which is the step that comes
  // before the registry append.
  fs::remove_all(bot_dir() / s.session_id);
  clock_->advance(std::chrono::minutes(5));
  try {
    k->end_session();
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_THAT(e.what(), HasSubstr(s.session_id));
  }
  // The end time is set in memory before the write is tried, so it stays at 09:35:00.25 although
  // the call threw. The files do not reflect it: the registry still has its start line alone, and
  // the folder is not recreated.
  EXPECT_EQ(k->current_session()->end_time, utc(2024, 3, 4, 9, 35, 0, 250000));
  EXPECT_EQ(count_lines(read_file(registry())), 1);
  EXPECT_FALSE(fs::exists(bot_dir() / s.session_id));
}

TEST_F(SessionKeeperTest, StartingAgainLeavesTheEarlierSessionUnended) {
  auto k = keeper();
  TradingSession first = k->start_session("paper-live", 1.0, {});
  TradingSession second = k->start_session("live-warm", 2.0, {});
  EXPECT_NE(first.session_id, second.session_id);
  // The first 16 characters are the date, the time and both underscores, 20240304_093000_. They
  // match because the clock has not moved, so uniqueness within a second rests on the hex suffix.
  EXPECT_EQ(first.session_id.substr(0, 16), second.session_id.substr(0, 16));
  // Starting does not end the session before it. A caller that wants an end time on the earlier
  // one must call end_session first, since the keeper's current session is replaced.
  EXPECT_THAT(read_file(info(first.session_id)), HasSubstr("\"end_time\": null"));
  EXPECT_THAT(read_file(pointer()), HasSubstr(second.session_id));
  EXPECT_EQ(k->current_session(), second);
}

TEST_F(SessionKeeperTest, AFreshKeeperRestoresTheSessionThePointerNames) {
  // Declared outside the block so that the expected record outlives the first keeper, which is
  // destroyed before the second one is made.
  TradingSession started;
  {
    auto k = keeper();
    started = k->start_session("paper-live", 250000.0, {"OGDC", "PPL"},
                               common::json::Json{{"cycle_minutes", 15}});
    k->end_session();
    // Taken again after the end, because the copy returned by start_session has no end time and
    // would not equal the restored record.
    started = *k->current_session();
  }
  auto k = keeper();
  auto active = k->get_active_session();
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, started);
  EXPECT_EQ(k->current_session(), started);

  // The restored session is the one end_session ends.
  clock_->set(utc(2024, 3, 5, 10, 0, 0));
  k->end_session();
  // One line for the start, one for the first keeper's end and one for the restored session's end.
  EXPECT_EQ(count_lines(read_file(registry())), 3);
  EXPECT_THAT(read_file(info(started.session_id)),
              HasSubstr("\"end_time\": \"2024-03-05T10:00:00+00:00\""));
}

TEST_F(SessionKeeperTest, PointersThatNameNoReadableSessionGiveNone) {
  const std::string id = "20240304_093000_0badc0de";
  const std::string good_info =
      "{\"session_id\": \"" + id +
      "\", \"bot_id\": \"bot-1\", \"start_time\": \"2024-03-04T09:30:00+00:00\", \"end_time\": "
      "null, \"mode\": \"paper-live\", \"initial_cash\": 1.0, \"symbols\": [], \"config\": {}}";
  const std::string good_pointer = "{\"session_id\": \"" + id + "\"}";
  // An absent optional means the file is not written at all, which differs from a file with
  // unusable content. These cases count as having no session and must not throw; the next test
  // holds the ones that do.
  struct Case {
    const char* name;
    std::optional<std::string> pointer;
    std::optional<std::string> info;
  } cases[] = {
      {"no pointer", std::nullopt, good_info},
      {"pointer not json", "{\"session_id\": ", good_info},
      {"pointer without session_id", "{\"updated_at\": \"x\"}", good_info},
      {"empty session_id", "{\"session_id\": \"\"}", good_info},
      {"null session_id", "{\"session_id\": null}", good_info},
      {"no session_info.json", good_pointer, std::nullopt},
      {"session_info.json not json", good_pointer, "{\"session_id\""},
      {"session_info.json without start_time", good_pointer, "{\"session_id\": \"" + id + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wipe comes before the keeper is built, since the constructor creates the bot folder
    // again.
    fs::remove_all(dir_.path() / "logs");
    auto k = keeper();
    if (c.pointer) write_file(pointer(), *c.pointer);
    if (c.info) write_file(info(id), *c.info);
    EXPECT_FALSE(k->get_active_session());
    EXPECT_FALSE(k->current_session());
  }

  // A keeper that found nothing looks again on the next call.
  fs::remove_all(dir_.path() / "logs");
  auto k = keeper();
  write_file(pointer(), good_pointer);
  // The pointer is good but its record is not there yet. The same keeper succeeds once the record
  // appears, so an empty result must not be remembered.
  EXPECT_FALSE(k->get_active_session());
  write_file(info(id), good_info);
  auto active = k->get_active_session();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->session_id, id);
}

TEST_F(SessionKeeperTest, DamagedPointersAndRecordsReachTheCaller) {
  const std::string id = "20240304_093000_0badc0de";
  const std::string good_pointer = "{\"session_id\": \"" + id + "\"}";
  // The extra text goes in just before the closing brace and must bring its own leading comma, as
  // in , "x": 1.
  auto record = [&](const std::string& start, const std::string& extra) {
    return "{\"session_id\": \"" + id + "\", \"bot_id\": \"bot-1\", \"start_time\": \"" + start +
           "\", \"end_time\": null, \"mode\": \"m\", \"initial_cash\": 1.0, \"symbols\": [], "
           "\"config\": {}" +
           extra + "}";
  };
  // The two kinds of damage differ in exception type: wrong shape or wrong JSON type gives
  // TypeError, while text of the right type with an unusable value gives a plain invalid_argument.
  // In the "time not text" case other keys are missing as well, yet the expected message is about
  // the time, so times are checked before the missing keys are reported.
  struct Case {
    const char* name;
    std::string pointer;
    std::string info;
    std::string message;
    bool type_error;
  } cases[] = {
      {"pointer is a list", "[1]", record("2024-03-04T09:30:00", ""), "must hold a JSON object",
       true},
      {"session_id escapes the folder", "{\"session_id\": \"../../x\"}", "", "session_id '../../x'",
       false},
      {"extra key", good_pointer, record("2024-03-04T09:30:00", ", \"x\": 1"), "unexpected key 'x'",
       true},
      {"missing key", good_pointer, "{\"start_time\": \"2024-03-04T09:30:00\"}",
       "no 'session_id' key", true},
      {"time not text", good_pointer, "{\"session_id\": \"x\", \"start_time\": 5}",
       "must be ISO-8601 text", true},
      {"time not iso", good_pointer, record("yesterday", ""), "yesterday", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "logs");
    auto k = keeper();
    write_file(pointer(), c.pointer);
    // The escaping id has no record to go with it: it must be refused for its own sake, before a
    // file is looked up.
    if (!c.info.empty()) write_file(info(id), c.info);
    try {
      k->get_active_session();
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      // TypeError is caught by the invalid_argument handler too, so the cast is needed to tell
      // them apart. It checks both directions: a plain error must not arrive as a TypeError.
      EXPECT_EQ(dynamic_cast<const TypeError*>(&e) != nullptr, c.type_error);
    }
    // A lookup that throws must not leave a half-read session as the current one.
    EXPECT_FALSE(k->current_session());
  }
}

// A FIFO or a link to a device in place of a session file never holds the keeper: a
// registry that is no regular file is named and left alone while sessions start and end;
// reading any of the three files refuses it, naming it.
TEST_F(SessionKeeperTest, SessionFilesThatAreNoRegularFileAreNamedAndNeverWaitedOn) {
  const std::string id = "20240304_093000_0badc0de";
  // The name is used both as the trace label and as the wording expected in the message and the
  // exception.
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
  } kinds[] = {
      {"a FIFO", test::make_fifo},
      {"a character device", test::make_link_to_device},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // The registry: sessions start and end with a line naming it; listing refuses it.
    fs::remove_all(dir_.path() / "logs");
    auto k = keeper();
    // Placed after the keeper is built, because the bot folder has to exist first.
    kind.make(registry());
    CaptureConsole console;
    // An ordinary open of a FIFO blocks until the other end is opened, so a keeper that simply
    // opened the registry could hang. The helper turns that into a test result.
    test::finishes_without_waiting(
        [&] {
          k->start_session("paper-live", 1.0, {});
          k->end_session();
        },
        {registry()});
    const std::string named = "[SessionKeeper] Not appending to the sessions registry " +
                              registry().string() + ": it is " + kind.name +
                              ", not a regular file\n";
    const std::string said = console.text();
    const auto first = said.find(named);
    ASSERT_NE(first, std::string::npos) << said;
    // Searching from one past the first match finds a second copy of the same line: one from the
    // start and one from the end of the session.
    EXPECT_NE(said.find(named, first + 1), std::string::npos) << "at the end too\n" << said;
    EXPECT_FALSE(console.contains("Appended to sessions registry")) << console.text();
    // symlink_status looks at the entry itself without following a link, so a keeper that had
    // swapped the link or FIFO for a regular file would be noticed.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(registry())));
    // Appending tolerates an irregular registry, but reading does not: an empty list here would
    // look the same as having no sessions.
    EXPECT_THROW(test::finishes_without_waiting([&] { return k->get_all_sessions(); },
                                                {registry()}),
                 common::files::NotRegularFile);

    // The pointer, then the record it names.
    for (const fs::path& file : {pointer(), info(id)}) {
      SCOPED_TRACE(file.string());
      fs::remove_all(dir_.path() / "logs");
      auto fresh = keeper();
      fs::create_directories(info(id).parent_path());
      // The pointer is written in both rounds, then the file under test is removed. In the pointer
      // round that takes away what was just written; in the record round there is nothing to
      // remove, which fs::remove accepts, and the pointer stays valid so that the lookup gets as
      // far as the record.
      write_file(pointer(), "{\"session_id\": \"" + id + "\"}");
      fs::remove(file);
      kind.make(file);
      try {
        test::finishes_without_waiting([&] { return fresh->get_active_session(); }, {file});
        ADD_FAILURE() << "read";
      } catch (const common::files::NotRegularFile& e) {
        EXPECT_EQ(e.path(), file);
        EXPECT_EQ(e.what_is_there(), kind.name);
      }
    }
  }
}

TEST_F(SessionKeeperTest, WithoutARegistryThereAreNoSessions) {
  auto k = keeper();
  // A registry that does not exist yet is the normal state before the first start, so it reads as
  // empty instead of throwing.
  EXPECT_TRUE(k->get_all_sessions().empty());
  EXPECT_FALSE(k->get_latest_session());
}

TEST_F(SessionKeeperTest, ListingSkipsBadLinesKeepsLastLinePerIdAndSortsNewestFirst) {
  auto k = keeper();
  // BADEND and X carry the newest start dates, 9 and 10 March, so accepting either would put it at
  // the head of the list. The indented line for A and the stray carriage return at the end check
  // that surrounding whitespace does no harm.
  write_file(
      registry(),
      line("A", "2024-03-01T09:00:00+00:00") +                 //
          "\n   \n" +                                          // blank lines
          "not json\n" +                                       //
          "[1, 2]\n" +                                         // not an object
          "{\"session_id\": \"NOSTART\"}\n" +                  // no start_time
          line("B", "2024-03-02T09:00:00+00:00") +             //
          line("BADTIME", "the day before") +                  // unreadable time
          line("BADEND", "2024-03-09T09:00:00+00:00", "42") +  // end time not text
          // an extra key, then A's later line (indented)
          line("X", "2024-03-10T09:00:00+00:00", "null", "m\", \"extra\": \"1") + "  " +
          line("A", "2024-03-01T09:00:00+00:00", "\"2024-03-03T15:30:00+00:00\"", "live-warm") +
          line("C", "2024-03-02T09:00:00+00:00") +  // same start as B, later line
          line("D", "2024-02-28T09:00:00.5+00:00") + "\r\n");
  auto all = k->get_all_sessions();
  std::vector<std::string> ids;
  for (const auto& s : all) ids.push_back(s.session_id);
  // B and C share 2 March and keep their file order, A follows with 1 March and D with 28
  // February.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "C", "A", "D"}));
  ASSERT_EQ(all.size(), 4u);
  // A takes the values of its last line.
  EXPECT_EQ(all[2].mode, "live-warm");
  EXPECT_EQ(all[2].end_time, utc(2024, 3, 3, 15, 30, 0));
  // The half second written as .5 is read as 500000 microseconds.
  EXPECT_EQ(all[3].start_time, utc(2024, 2, 28, 9, 0, 0, 500000));

  // The newest start wins even over an ended session, and an ended one counts.
  EXPECT_EQ(k->get_latest_session()->session_id, "B");
}

TEST_F(SessionKeeperTest, EqualStartTimesKeepTheOrderOfTheirLastLines) {
  auto k = keeper();
  const std::string t = "2024-03-02T09:00:00+00:00";
  // A has the first line and also the last. Its place comes from the last one, giving B, C, A;
  // updating A where it first appeared would give A, B, C.
  write_file(registry(), line("A", t) + line("B", t) + line("C", t) +
                             line("A", t, "\"2024-03-02T10:00:00+00:00\""));
  std::vector<std::string> ids;
  for (const auto& s : k->get_all_sessions()) ids.push_back(s.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "C", "A"}));
}

TEST_F(SessionKeeperTest, SessionDirOfAnUnknownIdIsNotCreated) {
  auto k = keeper();
  // The path is computed from the id without checking that such a session exists, so a caller must
  // not take a returned path as proof of one. The id is still validated, as the ".." case below
  // shows.
  EXPECT_EQ(k->get_session_dir("20990101_000000_deadbeef"), bot_dir() / "20990101_000000_deadbeef");
  EXPECT_FALSE(fs::exists(bot_dir() / "20990101_000000_deadbeef"));
  EXPECT_THROW(k->get_session_dir(".."), std::invalid_argument);
}

TEST(TradingSession, RecordRoundTripsThroughItsJsonForm) {
  // The values are ones that a careless conversion would lose: a single microsecond, a very small
  // float, and a null inside a nested list.
  TradingSession s{
      .session_id = "20240304_093000_abcdef01",
      .bot_id = "b",
      .start_time = utc(2024, 3, 4, 9, 30, 0, 1),
      .end_time = utc(2024, 3, 4, 10, 0, 0),
      .mode = "backtest",
      .initial_cash = 1e-05,
      .symbols = {"OGDC"},
      .config = {{"nested", {{"list", {1, 2.5, nullptr}}}}},
  };
  common::json::Json d = s.to_dict();
  TradingSession back = TradingSession::from_dict(d);
  EXPECT_EQ(back, s);
  // Comparing the dumped text as well pins down key order and number formatting.
  EXPECT_EQ(common::json::dumps(back.to_dict()), common::json::dumps(d));

  // to_dict copies: later changes to the record do not reach an earlier form.
  s.symbols.push_back("PPL");
  // Replacing the nested object with a number would show up in d if the two shared storage.
  s.config["nested"] = 1;
  EXPECT_EQ(d["symbols"].size(), 1u);
  EXPECT_TRUE(d["config"]["nested"].is_object());
}

TEST(TradingSession, EmptyEndTimeAndOffsetlessTimesAreReadAsExpected) {
  // Input looser than what the keeper writes: a time with no offset is taken as UTC, an empty end
  // time means not ended, and an integer cash amount becomes 100.0.
  common::json::Json d = {{"session_id", "s"},
                          {"bot_id", "b"},
                          {"start_time", "2024-03-04T09:30:00"},
                          {"end_time", ""},
                          {"mode", "m"},
                          {"initial_cash", 100},
                          {"symbols", common::json::Json::array()},
                          {"config", common::json::Json::object()}};
  TradingSession s = TradingSession::from_dict(d);
  EXPECT_EQ(s.start_time, utc(2024, 3, 4, 9, 30, 0));
  EXPECT_FALSE(s.end_time);
  EXPECT_EQ(s.initial_cash, 100.0);
  d.erase("start_time");
  // The conversion itself throws on a missing start time. The keeper's lookup treats an info file
  // with the same gap as no session, so that leniency belongs to the keeper and not to from_dict.
  EXPECT_THROW(TradingSession::from_dict(d), MissingKeyError);
}

}  // namespace
}  // namespace stelvo::trader_core::execution::session_keeper
