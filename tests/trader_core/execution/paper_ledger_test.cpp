#include "stelvo/trader_core/execution/paper_ledger.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/console.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace stelvo::trader_core::execution::paper_ledger;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::FixedClock;
using stelvo::common::datetime::Zone;
using stelvo::platform::console::CaptureConsole;
using stelvo::test::read_file;
using stelvo::test::TempDir;
using stelvo::test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PaperLedgerTest : public ::testing::Test {
 protected:
  PaperLedgerManager manager(std::string user = "default", std::string bot = "default",
                             double default_cash = 1000000.0) {
    return PaperLedgerManager({.user_id = std::move(user),
                               .bot_id = std::move(bot),
                               .data_dir = dir_.path() / "accounts",
                               .default_cash = default_cash,
                               .clock = clock_});
  }
  std::string file_text(const PaperLedgerManager& m) { return read_file(m.account_file()); }
  Json file_json(const PaperLedgerManager& m) {
    return stelvo::common::json::loads(file_text(m));
  }
  static Json one_position() {
    return {{"OGDC", {{"qty", 100}, {"avg_cost", 101.25}}}};
  }

  TempDir dir_;
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(
      DateTime::aware(Zone::named("Asia/Karachi"), 2024, 3, 4, 10, 15));
};

TEST_F(PaperLedgerTest, OnePositionAccountFileBytes) {
  auto m = manager();
  m.save_account(898750.0, one_position(), 1000000.0);
  EXPECT_EQ(file_text(m),
            "{\n"
            "  \"user_id\": \"default\",\n"
            "  \"bot_id\": \"default\",\n"
            "  \"cash\": 898750.0,\n"
            "  \"positions\": {\n"
            "    \"OGDC\": {\n"
            "      \"qty\": 100,\n"
            "      \"avg_cost\": 101.25\n"
            "    }\n"
            "  },\n"
            "  \"equity\": 1000000.0,\n"
            "  \"last_update\": \"2024-03-04T10:15:00+05:00\",\n"
            "  \"account_id\": null,\n"
            "  \"initial_capital\": null\n"
            "}");
}

TEST_F(PaperLedgerTest, FileLayoutEscapesAndNonFiniteNumbers) {
  clock_->advance(std::chrono::microseconds(1500));
  auto m = manager("usr\xc3\xbc", "bot");
  const double inf = std::numeric_limits<double>::infinity();
  m.save_account(std::numeric_limits<double>::quiet_NaN(), Json::object(), -inf,
                 {.account_id = "acc-1", .initial_capital = inf});
  EXPECT_EQ(m.account_file().filename().string(), "usr\xc3\xbc-bot.json");
  EXPECT_EQ(file_text(m),
            "{\n"
            "  \"user_id\": \"usr\\u00fc\",\n"
            "  \"bot_id\": \"bot\",\n"
            "  \"cash\": NaN,\n"
            "  \"positions\": {},\n"
            "  \"equity\": -Infinity,\n"
            "  \"last_update\": \"2024-03-04T10:15:00.001500+05:00\",\n"
            "  \"account_id\": \"acc-1\",\n"
            "  \"initial_capital\": Infinity\n"
            "}");
  // Written as given, but a NaN cash is refused when the account is loaded.
  CaptureConsole console;
  EXPECT_FALSE(m.load_account().has_value());
  EXPECT_THAT(console.text(), HasSubstr("cash must be a finite number, got nan"));

  m.save_account(7.0, Json::object(), -inf);
  const auto loaded = m.load_account();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->equity, -inf);
  EXPECT_EQ(loaded->user_id, "usr\xc3\xbc");
}

TEST_F(PaperLedgerTest, SaveThenLoadRoundTrips) {
  auto m = manager();
  m.save_account(500.5, one_position(), 10626.5, {.initial_capital = 10000});
  const auto loaded = m.load_account();
  ASSERT_TRUE(loaded.has_value());
  const PaperLedgerState want{.user_id = "default",
                              .bot_id = "default",
                              .cash = 500.5,
                              .positions = one_position(),
                              .equity = 10626.5,
                              .last_update = "2024-03-04T10:15:00+05:00",
                              .account_id = std::nullopt,
                              .initial_capital = 10000.0};
  EXPECT_EQ(*loaded, want);
  EXPECT_TRUE(loaded->positions["OGDC"]["qty"].is_number_integer());
}

TEST_F(PaperLedgerTest, NewAccountLoadsNothingSilently) {
  auto m = manager("u1", "b1", 250000.0);
  CaptureConsole console;
  EXPECT_FALSE(m.load_account().has_value());
  EXPECT_EQ(stelvo::common::json::dumps(m.get_account_summary()),
            R"({"user_id": "u1", "cash": 250000.0, "positions": {}, "equity": 250000.0, )"
            R"("exists": false})");
  EXPECT_EQ(console.text(), "");
}

TEST_F(PaperLedgerTest, SummaryOfAStoredAccount) {
  auto m = manager("u1", "b1");
  m.save_account(100.0, one_position(), 200.0);
  EXPECT_EQ(stelvo::common::json::dumps(m.get_account_summary()),
            R"({"user_id": "u1", "cash": 100.0, "positions": {"OGDC": {"qty": 100, )"
            R"("avg_cost": 101.25}}, "equity": 200.0, "last_update": )"
            R"("2024-03-04T10:15:00+05:00", "exists": true})");
}

TEST_F(PaperLedgerTest, InitialCapitalAndAccountIdCarryOver) {
  auto m = manager();
  m.save_account(1000.0, Json::object(), 1000.0);
  EXPECT_TRUE(file_json(m)["initial_capital"].is_null());
  m.save_account(900.0, Json::object(), 950.0);
  EXPECT_TRUE(file_json(m)["initial_capital"].is_null());

  m.save_account(900.0, Json::object(), 950.0,
                 {.account_id = "acc-7", .initial_capital = 5000.0});
  // The engine's savers pass neither: both stay as stored.
  m.save_account(800.0, one_position(), 990.0);
  const Json j = file_json(m);
  EXPECT_EQ(j["account_id"], "acc-7");
  EXPECT_EQ(j["initial_capital"], 5000.0);
  EXPECT_EQ(j["cash"], 800.0);

  // An explicit zero is a value, not an absence.
  m.save_account(800.0, one_position(), 990.0, {.initial_capital = 0.0});
  EXPECT_EQ(file_json(m)["initial_capital"], 0.0);
  EXPECT_EQ(file_json(m)["account_id"], "acc-7");
}

TEST_F(PaperLedgerTest, ResetWritesCashAsInitialCapital) {
  auto m = manager("alice", "bot1", 2500000.0);
  {
    CaptureConsole console;
    const auto state = m.reset_account();
    EXPECT_EQ(console.text(), "[INFO] Reset paper account for alice/bot1: cash=2,500,000\n");
    EXPECT_EQ(state.cash, 2500000.0);
    EXPECT_EQ(state.equity, 2500000.0);
    EXPECT_EQ(state.initial_capital, 2500000.0);
    EXPECT_EQ(state.positions, Json::object());
    EXPECT_EQ(m.load_account(), state);
  }
  m.save_account(2400000.0, one_position(), 2510000.0);
  EXPECT_EQ(file_json(m)["initial_capital"], 2500000.0);

  const auto zero = m.reset_account(0.0);
  EXPECT_EQ(zero.cash, 0.0);
  EXPECT_EQ(zero.initial_capital, 0.0);
  const Json j = file_json(m);
  EXPECT_EQ(j["cash"], 0.0);
  EXPECT_EQ(j["equity"], 0.0);
  EXPECT_EQ(j["initial_capital"], 0.0);
}

TEST_F(PaperLedgerTest, ForeignBotFileIsNotLoadedAndIsReplaced) {
  auto m = manager("u", "mine");
  write_file(m.account_file(),
             R"({"user_id": "u", "bot_id": "theirs", "cash": 1.0, "positions": {}, )"
             R"("equity": 1.0, "last_update": "x", "account_id": "a", "initial_capital": 9.0})");
  CaptureConsole console;
  EXPECT_FALSE(m.load_account().has_value());
  EXPECT_EQ(console.text(),
            "[WARN] Loaded account state has bot_id=theirs, expected mine. State mismatch - "
            "returning None.\n");

  m.save_account(5.0, Json::object(), 5.0);
  const Json j = file_json(m);
  EXPECT_EQ(j["bot_id"], "mine");
  EXPECT_TRUE(j["initial_capital"].is_null());
  EXPECT_TRUE(j["account_id"].is_null());
}

// Ids with dashes can share a file name: "alice"/"x-1" and "alice-x"/"1" both use
// "alice-x-1.json". The second bot's save writes its own account, but the first bot's is
// moved aside whole first, as an unreadable file is: nothing is lost.
TEST_F(PaperLedgerTest, ClashingFileNameMovesTheOtherBotsAccountAsideBeforeTheSave) {
  auto first = manager("alice", "x-1");
  auto second = manager("alice-x", "1");
  ASSERT_EQ(first.account_file(), second.account_file());
  first.save_account(5'000'000.0, Json::object(), 5'000'000.0, {.initial_capital = 5'000'000.0});
  const std::string theirs = read_file(first.account_file());

  CaptureConsole console;
  EXPECT_FALSE(second.load_account().has_value());
  second.save_account(10.0, Json::object(), 10.0);
  const fs::path aside = first.data_dir() / "alice-x-1.json.other-bot-20240304T101500";
  EXPECT_EQ(read_file(aside), theirs);
  EXPECT_THAT(console.text(),
              HasSubstr("[WARN] Moved another bot's account file " + first.account_file().string() +
                        " aside to " + aside.string() + "\n"));
  EXPECT_EQ(second.load_account()->cash, 10.0);
  second.save_account(20.0, Json::object(), 20.0);  // its own file now: nothing more moved
  EXPECT_EQ(std::distance(fs::directory_iterator(first.data_dir()), fs::directory_iterator()), 2);
}

TEST_F(PaperLedgerTest, RefusalJudgesBothIdsAndMovingAsideKeepsTheBytesQuietly) {
  const std::string ours = R"({"user_id": "u", "bot_id": "b", "cash": 1.0, "positions": {},
    "equity": 1.0, "last_update": "x"})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool refused;
    bool foreign;
    const char* reason;  // part of the refusal's reason
  } cases[] = {
      {"no file", std::nullopt, false, false, ""},
      {"this account", ours, false, false, ""},
      {"unreadable", "{", true, false, ""},
      {"another bot's",
       R"({"user_id": "u", "bot_id": "c", "cash": 1.0, "positions": {}, "equity": 1.0,
         "last_update": "x"})",
       true, true, "the account of user u and bot c"},
      {"another user's file of this bot",
       R"({"user_id": "v", "bot_id": "b", "cash": 1.0, "positions": {}, "equity": 1.0,
         "last_update": "x"})",
       true, true, "the account of user v and bot b"},
  };
  auto m = manager("u", "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m.data_dir());
    fs::create_directories(m.data_dir());
    if (c.content) write_file(m.account_file(), *c.content);
    CaptureConsole console;
    const auto refused = m.refusal();
    ASSERT_EQ(refused.has_value(), c.refused);
    if (!refused) continue;
    EXPECT_EQ(refused->foreign, c.foreign);
    EXPECT_THAT(refused->reason, HasSubstr(c.reason));
    const std::string kind = c.foreign ? ".other-bot-" : ".corrupt-";
    const fs::path first = m.move_aside(*refused);
    EXPECT_EQ(first.filename().string(), "u-b.json" + kind + "20240304T101500");
    write_file(m.account_file(), *c.content);
    const fs::path second = m.move_aside(*refused);
    EXPECT_EQ(second.filename().string(), "u-b.json" + kind + "20240304T101500-2");
    EXPECT_EQ(read_file(first), *c.content);
    EXPECT_EQ(read_file(second), *c.content);
    EXPECT_FALSE(fs::exists(m.account_file()));
    EXPECT_EQ(console.text(), "");
  }
}

TEST_F(PaperLedgerTest, MalformedFilesLoadAsNoAccountWithAWarning) {
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  const std::string good_tail =
      R"("positions": {}, "equity": 1.0, "last_update": "2024-03-04T10:15:00+05:00")";
  const std::vector<Case> cases = {
      {"extra key", R"({"user_id": "u", "bot_id": "b", "cash": 1.0, )" + good_tail +
                        R"(, "note": 1})", "note"},
      {"missing cash", R"({"user_id": "u", "bot_id": "b", )" + good_tail + "}", "cash"},
      {"empty file", "", ""},
      {"array at the top", "[1, 2]", "array"},
      {"not JSON", "{\"user_id\": ", ""},
      {"cash as text", R"({"user_id": "u", "bot_id": "b", "cash": "1", )" + good_tail + "}",
       "cash"},
  };
  auto m = manager("u", "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(m.account_file(), c.text);
    CaptureConsole console;
    EXPECT_FALSE(m.load_account().has_value());
    EXPECT_THAT(console.text(),
                StartsWith("[WARN] Failed to load account state from " +
                           m.account_file().string() + ": "));
    EXPECT_THAT(console.text(), HasSubstr(c.reason));
  }

  // Without the two optional keys the record loads with both absent.
  write_file(m.account_file(), R"({"user_id": "u", "bot_id": "b", "cash": 1, )" + good_tail + "}");
  const auto loaded = m.load_account();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->cash, 1.0);
  EXPECT_FALSE(loaded->account_id.has_value());
  EXPECT_FALSE(loaded->initial_capital.has_value());
}

TEST_F(PaperLedgerTest, AnUnloadableFileIsKeptAsideBeforeANewOneIsWritten) {
  const std::string tail = R"("positions": {"OGDC": {"qty": 10, "avg_cost": 1.0}}, "equity": 1.0, )"
                           R"("last_update": "2024-03-04T10:15:00+05:00"})";
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"cut short", R"({"user_id": "u", "bot_id": "b", "cash": 12)", "Invalid JSON"},
      {"NaN cash", R"({"user_id": "u", "bot_id": "b", "cash": NaN, )" + tail, "cash"},
      {"infinite quantity",
       R"({"user_id": "u", "bot_id": "b", "cash": 1.0, "positions": {"HBL": {"qty": )"
       R"(-Infinity}}, "equity": 1.0, "last_update": "x"})",
       "quantity of HBL"},
  };
  auto m = manager("u", "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m.data_dir());
    fs::create_directories(m.data_dir());
    write_file(m.account_file(), c.text);
    CaptureConsole console;
    EXPECT_FALSE(m.load_account().has_value());
    EXPECT_THAT(console.text(), HasSubstr(c.reason));
    m.reset_account(500.0);
    m.reset_account(600.0);  // the new file is sound: nothing more is moved
    const fs::path aside = m.data_dir() / "u-b.json.corrupt-20240304T101500";
    EXPECT_EQ(read_file(aside), c.text);
    EXPECT_THAT(console.text(),
                HasSubstr("[WARN] Moved unreadable account file " + m.account_file().string() +
                          " aside to " + aside.string() + "\n"));
    EXPECT_EQ(m.load_account()->cash, 600.0);
    EXPECT_EQ(std::distance(fs::directory_iterator(m.data_dir()), fs::directory_iterator()), 2);
  }
  // A second unreadable file in the same second gets a name of its own.
  write_file(m.account_file(), "{");
  m.reset_account(700.0);
  EXPECT_EQ(read_file(m.data_dir() / "u-b.json.corrupt-20240304T101500-2"), "{");
}

TEST_F(PaperLedgerTest, FailedSaveIsAWarningOnly) {
  auto m = manager();
  fs::create_directories(m.account_file());  // the file's name is taken by a folder
  CaptureConsole console;
  EXPECT_NO_THROW(m.save_account(1.0, Json::object(), 1.0));
  EXPECT_THAT(console.text(), HasSubstr("[WARN] Failed to save account state to " +
                                        m.account_file().string() + ": "));
  EXPECT_NO_THROW(m.reset_account());
}

// Regression: the account used to be rewritten in place, so a write cut short left
// a truncated file that the next start read as "no account" and replaced with
// default cash.
TEST_F(PaperLedgerTest, WriteCutShortLeavesThePreviousAccountWhole) {
  auto m = manager();
  m.save_account(123.0, one_position(), 456.0, {.initial_capital = 1000.0});
  const std::string before = file_text(m);

  // Limit regular-file size below the new document so the write fails mid-way.
  Json big = Json::object();
  for (int i = 0; i < 200; ++i) big["SYM" + std::to_string(i)] = {{"qty", i}, {"avg_cost", 1.5}};
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    CaptureConsole console;
    m.save_account(1.0, big, 2.0);
    EXPECT_THAT(console.text(), HasSubstr("[WARN] Failed to save account state"));
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(file_text(m), before);
  ASSERT_TRUE(m.load_account().has_value());
  EXPECT_EQ(m.load_account()->cash, 123.0);
}

TEST_F(PaperLedgerTest, IdsThatWouldLeaveTheFolderAreRefused) {
  struct Case {
    std::string user, bot, named;
  };
  const std::vector<Case> cases = {{"../evil", "b", "user_id"},
                                   {"u", "../../etc/passwd", "bot_id"},
                                   {"u", "..", "bot_id"},
                                   {"", "b", "user_id"},
                                   {"u", "a\\b", "bot_id"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.bot);
    try {
      manager(c.user, c.bot);
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "evil-b.json"));
}

TEST(PaperLedgerDefaults, DefaultFileUnderWorkingDirectory) {
  TempDir dir;
  struct RestoreCwd {
    fs::path previous = fs::current_path();
    ~RestoreCwd() { fs::current_path(previous); }
  };
  {
    RestoreCwd restore;
    fs::current_path(dir.path());
    stelvo::platform::engine_utils::ScopedEngineClock clock(std::make_shared<FixedClock>(
        DateTime::aware(Zone::utc(), 2024, 3, 4, 5, 15)));
    PaperLedgerManager m;
    EXPECT_EQ(m.user_id(), "default");
    EXPECT_EQ(m.bot_id(), "default");
    EXPECT_EQ(m.default_cash(), 1000000.0);
    EXPECT_EQ(m.account_file(), fs::path("user_data/accounts/default-default.json"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "user_data" / "accounts"));
    m.save_account(1.0, Json::object(), 1.0);
    // Without an injected clock the engine clock is read, in exchange time.
    EXPECT_EQ(m.load_account()->last_update, "2024-03-04T10:15:00+05:00");
  }
  EXPECT_TRUE(fs::exists(dir.path() / "user_data/accounts/default-default.json"));
}

TEST(PaperLedgerState, ToDictIsACopyInFieldOrder) {
  PaperLedgerState s{.user_id = "u",
                     .bot_id = "b",
                     .cash = 1,
                     .positions = {{"X", {{"qty", 1}, {"avg_cost", 2.0}}}},
                     .equity = 3,
                     .last_update = "t",
                     .account_id = "a",
                     .initial_capital = 4};
  Json d = s.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "bot_id", "cash", "positions", "equity",
                                            "last_update", "account_id", "initial_capital"}));
  d["positions"]["X"]["qty"] = 99;
  EXPECT_EQ(s.positions["X"]["qty"], 1);
  EXPECT_EQ(PaperLedgerState::from_dict(s.to_dict()), s);
}

}  // namespace
