/*
 * Exercises PaperLedgerManager on real files in a temporary folder and compares the stored bytes,
 * the loaded state and the console lines. The fixture builds managers that take one fixed clock,
 * so time stamps and set-aside names are known in advance. Most tests put something at the account
 * path, then load, inspect, save or reset, and look at what stands in the folder afterwards.
 * Failures come from the process-wide crash-point hook, from the hooks handed to a save, from the
 * probes given to a manager, or from the system itself through inode flags and a file-size limit.
 * Whatever a test changes outside its folder has to be put back before the next one runs.
 */
#include "stelvo/trader_core/execution/paper_ledger.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/crash_points.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "support/no_wait.hpp"
#include "support/odd_entries.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace stelvo::trader_core::execution::paper_ledger;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::FixedClock;
using stelvo::common::datetime::Zone;
using stelvo::platform::console::CaptureConsole;
using stelvo::test::finishes_without_waiting;
using stelvo::test::make_dangling_link;
using stelvo::test::make_fifo;
using stelvo::test::make_folder;
using stelvo::test::make_link_to_device;
using stelvo::test::make_link_to_file;
using stelvo::test::make_socket;
using stelvo::test::read_file;
using stelvo::test::TempDir;
using stelvo::test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives a file or folder an inode flag while it lives (where the file system and the user
// allow it): FS_IMMUTABLE_FL (no link, no change), FS_APPEND_FL on a folder (entries may be
// made, none removed or renamed).
struct FileFlag {
  // The flag is set at once and the outcome kept in `set`, because many file systems and ordinary
  // users refuse it. Callers check `set` and skip their test when it is false.
  FileFlag(const fs::path& file, int flag) : path(file), flag(flag) { set = flags(flag); }
  // Clears the flag only if this object managed to set it. Without that, an immutable file or
  // append-only folder could not be deleted when the temporary folder is cleaned up.
  ~FileFlag() {
    if (set) flags(0);
  }
  // Reads the inode flags, replaces the one this object handles and writes them back. Pass `flag`
  // to set it and 0 to clear it; the result is false if the open or either ioctl fails.
  bool flags(int value) const {
    // Read-only access is enough for both ioctls and is the only way a folder can be opened.
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int f = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &f) == 0;
    // Other flags on the inode are kept. With `flag` 0x10 and stored flags 0x80000, flags(0x10)
    // writes 0x80010 and flags(0) brings back 0x80000.
    f = (f & ~flag) | value;
    // Skipped when the read failed, since `f` would then not hold the real flags and writing it
    // could drop others.
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &f) == 0;
    ::close(fd);
    return ok;
  }
  fs::path path;
  int flag;
  // Stays false when the flag was refused, which also turns the destructor into a no-op.
  bool set = false;
};

// Gives each test its own folder, clock and probes. Managers made in one test share the "accounts"
// folder, so two of them can meet at the same file.
class PaperLedgerTest : public ::testing::Test {
 protected:
  // Builds a manager from the fixture's values at the time of the call, so a test that wants its
  // own `probes_` must set them first. Constructing one also creates the data folder, which tests
  // that delete the folder between rounds can rely on.
  PaperLedgerManager manager(std::string user = "default", std::string bot = "default",
                             double default_cash = 1000000.0) {
    return PaperLedgerManager({.user_id = std::move(user),
                               .bot_id = std::move(bot),
                               .data_dir = dir_.path() / "accounts",
                               .default_cash = default_cash,
                               .clock = clock_,
                               .probes = probes_});
  }
  // Raw bytes, for tests that compare layout or prove a file was left untouched; file_json is for
  // checks where only the values matter.
  std::string file_text(const PaperLedgerManager& m) { return read_file(m.account_file()); }
  Json file_json(const PaperLedgerManager& m) {
    return stelvo::common::json::loads(file_text(m));
  }
  // The holding costs 100 * 101.25 = 10125. Tests pass equity separately and the ledger stores it
  // as given: with cash 898750 the sum would be 908875, yet 1000000.0 is what the first test saves
  // and finds in the file.
  static Json one_position() {
    return {{"OGDC", {{"qty", 100}, {"avg_cost", 101.25}}}};
  }

  TempDir dir_;
  // Stands still unless a test advances it. Hence last_update reads 10:15:00+05:00, set-aside
  // names carry 20240304T101500, and a second set-aside in one test meets a taken name and has to
  // use "-2".
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(
      DateTime::aware(Zone::named("Asia/Karachi"), 2024, 3, 4, 10, 15));
  // The looks of the managers made after they are set.
  LedgerProbes probes_;
};

// Pins the stored form to the byte: key order, two-space indent, ".0" on whole doubles but not on
// the integer quantity, null for absent options, and no newline at the end.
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
  // 1500 microseconds is 0.0015 s, so the stamp gains a six-digit fraction, ".001500". On a whole
  // second the fraction is left out, as the other tests show.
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
  EXPECT_THAT(console.text(),
              HasSubstr("cash must be a finite number within ±1000000000000000, got nan"));

  // This save replaces the refused NaN file. Equity is still -inf, yet the account loads, because
  // a non-finite equity does not make an account unsound as a non-finite cash does.
  m.save_account(7.0, Json::object(), -inf);
  const auto loaded = m.load_account();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->equity, -inf);
  EXPECT_EQ(loaded->user_id, "usr\xc3\xbc");
}

TEST_F(PaperLedgerTest, SaveThenLoadRoundTrips) {
  auto m = manager();
  // 500.5 + 10125 is 10625.5, so the equity of 10626.5 shows that the round trip returns the
  // stored figure and does not work it out again.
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
  // The quantity must come back as the integer 100, not 100.0, or the next save would change the
  // file's text.
  EXPECT_TRUE(loaded->positions["OGDC"]["qty"].is_number_integer());
}

// A missing file is the normal state of a new account, so it gives no warning. The summary then
// falls back to the manager's default cash for both cash and equity, and has no last_update.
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
  // For a stored account the summary takes its figures from the file, not from the defaults, and
  // adds last_update. The bot id, account id and initial capital are left out of it.
  EXPECT_EQ(stelvo::common::json::dumps(m.get_account_summary()),
            R"({"user_id": "u1", "cash": 100.0, "positions": {"OGDC": {"qty": 100, )"
            R"("avg_cost": 101.25}}, "equity": 200.0, "last_update": )"
            R"("2024-03-04T10:15:00+05:00", "exists": true})");
}

// A save that is given no account id or initial capital takes them over from this account's stored
// file. Dropping that step would lose both at the first ordinary save after a reset.
TEST_F(PaperLedgerTest, InitialCapitalAndAccountIdCarryOver) {
  auto m = manager();
  m.save_account(1000.0, Json::object(), 1000.0);
  EXPECT_TRUE(file_json(m)["initial_capital"].is_null());
  m.save_account(900.0, Json::object(), 950.0);
  // Two saves without an initial capital leave it null; the ledger does not fill it in from cash
  // or equity.
  EXPECT_TRUE(file_json(m)["initial_capital"].is_null());

  m.save_account(900.0, Json::object(), 950.0,
                 {.account_id = "acc-7", .initial_capital = 5000.0});
  // The engine's savers pass neither: both stay as stored.
  m.save_account(800.0, one_position(), 990.0);
  // Cash is the new 800.0 while the two options are those of the save before, so only what was not
  // passed is carried over.
  const Json j = file_json(m);
  EXPECT_EQ(j["account_id"], "acc-7");
  EXPECT_EQ(j["initial_capital"], 5000.0);
  EXPECT_EQ(j["cash"], 800.0);

  // An explicit zero is a value, not an absence.
  m.save_account(800.0, one_position(), 990.0, {.initial_capital = 0.0});
  // Each option is carried over separately: the capital changes from 5000.0 to 0.0 while the
  // account id, not passed this time, stays "acc-7". A test for truth instead of presence would
  // have kept 5000.0.
  EXPECT_EQ(file_json(m)["initial_capital"], 0.0);
  EXPECT_EQ(file_json(m)["account_id"], "acc-7");
}

TEST_F(PaperLedgerTest, ResetWritesCashAsInitialCapital) {
  auto m = manager("alice", "bot1", 2500000.0);
  {
    CaptureConsole console;
    // With no argument the reset uses the manager's default cash, here 2500000, for cash, equity
    // and initial capital alike, and empties the positions.
    const auto state = m.reset_account();
    EXPECT_EQ(console.text(), "[INFO] Reset paper account for alice/bot1: cash=2,500,000\n");
    EXPECT_EQ(state.cash, 2500000.0);
    EXPECT_EQ(state.equity, 2500000.0);
    EXPECT_EQ(state.initial_capital, 2500000.0);
    EXPECT_EQ(state.positions, Json::object());
    // The returned state must equal what a fresh load reads, last_update included, so a caller can
    // go on with it without loading again.
    EXPECT_EQ(m.load_account(), state);
  }
  m.save_account(2400000.0, one_position(), 2510000.0);
  // The capital set by the reset survives an ordinary save with other cash and equity, so it stays
  // usable as the starting point for returns.
  EXPECT_EQ(file_json(m)["initial_capital"], 2500000.0);

  // An explicit zero must not be mistaken for "no amount given", which would bring back the
  // default of 2500000.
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
  // The file name fits this manager but the bot_id inside does not. Its account id and capital are
  // set so that a wrong carry-over would show in the checks after the save.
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
  // The new file belongs to "mine" and both options are null: values are carried over only from a
  // file that is this account's own, never from another bot's.
  EXPECT_EQ(j["bot_id"], "mine");
  EXPECT_TRUE(j["initial_capital"].is_null());
  EXPECT_TRUE(j["account_id"].is_null());
}

// Ids with dashes can share a file name: "alice"/"x-1" and "alice-x"/"1" both use
// "alice-x-1.json". The second bot's save writes its own account, but the first bot's is
// moved aside whole first, as an unreadable file is: nothing is lost.
TEST_F(PaperLedgerTest, ClashingFileNameMovesTheOtherBotsAccountAsideBeforeTheSave) {
  // The file name is user, dash, bot, so "alice" + "x-1" and "alice-x" + "1" come out the same.
  // Only the ids inside the file tell the two accounts apart.
  auto first = manager("alice", "x-1");
  auto second = manager("alice-x", "1");
  ASSERT_EQ(first.account_file(), second.account_file());
  first.save_account(5'000'000.0, Json::object(), 5'000'000.0, {.initial_capital = 5'000'000.0});
  const std::string theirs = read_file(first.account_file());

  CaptureConsole console;
  EXPECT_FALSE(second.load_account().has_value());
  second.save_account(10.0, Json::object(), 10.0);
  // The set-aside name is the whole account file name, then the kind, then the clock's stamp
  // without separators.
  const fs::path aside = first.data_dir() / "alice-x-1.json.other-bot-20240304T101500";
  EXPECT_EQ(read_file(aside), theirs);
  EXPECT_THAT(console.text(),
              HasSubstr("[WARN] Moved another bot's account file " + first.account_file().string() +
                        " aside to " + aside.string() + "\n"));
  EXPECT_EQ(second.load_account()->cash, 10.0);
  second.save_account(20.0, Json::object(), 20.0);  // its own file now: nothing more moved
  // Two entries are the live file and the one set aside. A third would mean that the second save
  // moved its own file away or that a temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(first.data_dir()), fs::directory_iterator()), 2);
}

TEST_F(PaperLedgerTest, RefusalJudgesBothIdsAndKeepingAsideKeepsTheBytesQuietly) {
  const std::string ours = R"({"user_id": "u", "bot_id": "b", "cash": 1.0, "positions": {},
    "equity": 1.0, "last_update": "x"})";
  // `refused` says whether inspect turns the file down, `foreign` whether it did so over the ids.
  // The last two cases differ from this account in just one id each, so a check of the bot id
  // alone would not pass.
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
    // Each case starts from an empty folder; otherwise the stamped name from the case before would
    // be taken and the expected names would shift to "-2".
    fs::remove_all(m.data_dir());
    fs::create_directories(m.data_dir());
    if (c.content) write_file(m.account_file(), *c.content);
    CaptureConsole console;
    const auto entry = m.inspect();
    const auto& refused = entry.refused;
    ASSERT_EQ(refused.has_value(), c.refused);
    // A missing file and this account's own file are both not refused, so there is nothing to keep
    // aside for them.
    if (!refused) continue;
    EXPECT_EQ(refused->foreign, c.foreign);
    EXPECT_THAT(refused->reason, HasSubstr(c.reason));
    const std::string kind = c.foreign ? ".other-bot-" : ".corrupt-";
    // The kind in the name follows the refusal: ".other-bot-" for a sound file of other ids,
    // ".corrupt-" for one that cannot be loaded.
    const KeptAside first = m.keep_aside(*refused, entry);
    EXPECT_EQ(first.path.filename().string(), "u-b.json" + kind + "20240304T101500");
    EXPECT_FALSE(first.earlier);
    EXPECT_EQ(read_file(m.account_file()), *c.content) << "the file stays under its name";
    // The same text again is kept already; another text takes the next name.
    const KeptAside again = m.keep_aside(*refused, m.inspect());
    EXPECT_EQ(again.path, first.path);
    EXPECT_TRUE(again.earlier);
    fs::remove(m.account_file());  // the kept link shares its bytes
    // One added space makes it a different text. The stamped name already holds the first one, so
    // this one has to go to the "-2" name, and both are checked to be intact below.
    write_file(m.account_file(), *c.content + " ");
    const KeptAside second = m.keep_aside(*refused, m.inspect());
    EXPECT_EQ(second.path.filename().string(), "u-b.json" + kind + "20240304T101500-2");
    EXPECT_FALSE(second.earlier);
    EXPECT_EQ(read_file(first.path), *c.content);
    EXPECT_EQ(read_file(second.path), *c.content + " ");
    // keep_aside reports through its result only. The "[WARN] Moved ..." line comes from a save,
    // so a caller that uses keep_aside directly must tell the user itself.
    EXPECT_EQ(console.text(), "");
  }
}

TEST_F(PaperLedgerTest, MalformedFilesLoadAsNoAccountWithAWarning) {
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  // The fields shared by the cases, so that each text has one fault only and the warning can be
  // tied to it.
  const std::string good_tail =
      R"("positions": {}, "equity": 1.0, "last_update": "2024-03-04T10:15:00+05:00")";
  // Unknown keys are refused as strictly as missing ones, and a number given as text is not
  // converted.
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
  // Only account_id and initial_capital may be missing. The cash is the integer 1 in the text and
  // still loads as 1.0, so integer amounts are accepted.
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
    // The first reset finds the damaged file, keeps it and writes 500. The load alone only warned
    // and changed nothing, which is why the bytes are still there to keep.
    m.reset_account(500.0);
    m.reset_account(600.0);  // the new file is sound: nothing more is moved
    const fs::path aside = m.data_dir() / "u-b.json.corrupt-20240304T101500";
    EXPECT_EQ(read_file(aside), c.text);
    EXPECT_THAT(console.text(),
                HasSubstr("[WARN] Moved unreadable account file " + m.account_file().string() +
                          " aside to " + aside.string() + "\n"));
    EXPECT_EQ(m.load_account()->cash, 600.0);
    // The new account file and one kept file. The second reset must not add another, since it
    // finds a file it can load.
    EXPECT_EQ(std::distance(fs::directory_iterator(m.data_dir()), fs::directory_iterator()), 2);
  }
  // A second unreadable file in the same second gets a name of its own.
  write_file(m.account_file(), "{");
  // The last case of the loop left its kept file under the plain stamped name. The clock has not
  // moved and the text differs, so this one gets "-2".
  m.reset_account(700.0);
  EXPECT_EQ(read_file(m.data_dir() / "u-b.json.corrupt-20240304T101500-2"), "{");
}

TEST_F(PaperLedgerTest, FailedSaveIsAWarningOnly) {
  auto m = manager();
  m.save_account(1.0, Json::object(), 1.0);
  const std::string before = file_text(m);
  // The hook is called with the name of each crash point passed, and throwing at this one stands
  // in for a full disk. It is global to the process, not tied to this manager.
  stelvo::common::crash_points::hook.store([](std::string_view point) {
    if (point == "account file: before write") throw std::runtime_error("No space left on device");
  });
  CaptureConsole console;
  EXPECT_NO_THROW(EXPECT_FALSE(m.save_account(2.0, Json::object(), 2.0)));
  // The reset swallows the failed write as well. It still prints its "[INFO] Reset" line after the
  // warning, so that line does not prove that the file was written.
  EXPECT_NO_THROW(m.reset_account());
  // Must be cleared before the test ends, or saves in later tests of the same process would fail
  // too.
  stelvo::common::crash_points::hook.store(nullptr);
  EXPECT_EQ(console.text(), "[WARN] Failed to save account state to " + m.account_file().string() +
                                ": No space left on device\n[WARN] Failed to save account state "
                                "to " +
                                m.account_file().string() +
                                ": No space left on device\n[INFO] Reset paper account for "
                                "default/default: cash=1,000,000\n");
  // Neither attempt touched the stored account; it still holds the cash of 1.0 from the first
  // save.
  EXPECT_EQ(file_text(m), before);
}

// Only a regular file is opened, without following a link or waiting: anything else at the
// path is no account, and a save renames it aside unopened before it writes.
TEST_F(PaperLedgerTest, WhatIsNoRegularFileIsNeverOpenedAndASaveMovesItAside) {
  // `make` puts the odd entry at the path and `what` is the wording expected in the messages.
  // Links are named as links whatever they point to.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* what;
  } cases[] = {
      {"a directory", make_folder, "a directory"},
      {"a FIFO", make_fifo, "a FIFO"},
      {"a link to /dev/zero", make_link_to_device, "a symbolic link"},
      {"a link to a FIFO", stelvo::test::make_link_to_fifo, "a symbolic link"},
      {"a dangling link", make_dangling_link, "a symbolic link"},
      {"a socket", make_socket, "a socket"},
  };
  auto m = manager("u", "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m.data_dir());
    fs::create_directories(m.data_dir());
    c.make(m.account_file());
    CaptureConsole console;
    int found = 0;
    // The calls are wrapped because a plain open of a FIFO without a writer would block, and
    // reading /dev/zero would not come to an end. A regression should fail here and not hang the
    // run.
    finishes_without_waiting(
        [&] {
          EXPECT_FALSE(m.load_account().has_value());
          EXPECT_EQ(console.text(), "[WARN] Failed to load account state from " +
                                        m.account_file().string() + ": it is " + c.what +
                                        ", not a file\n");
          // `refused` is for regular files whose content was turned down. Anything else is
          // reported through `kind` and `what`, with no judgement on its content, since it was not
          // read.
          const auto entry = m.inspect();
          EXPECT_FALSE(entry.refused.has_value());
          EXPECT_EQ(entry.kind, AccountFileEntry::Kind::other);
          EXPECT_EQ(entry.what, c.what);
          // found_other runs before the entry is moved, so a caller can still act on what stands
          // at the path. The save then succeeds because the entry is renamed out of the way.
          EXPECT_TRUE(m.save_account(5.0, Json::object(), 5.0, {},
                                     {.found_other = [&] {
                                       ++found;
                                       // Called before anything is touched.
                                       EXPECT_TRUE(fs::symlink_status(m.account_file()).type() !=
                                                   fs::file_type::regular);
                                     }}));
        },
        {m.account_file(), m.account_file().string() + ".target"});
    // Once per save. The load and the inspect before it do not call the hook.
    EXPECT_EQ(found, 1);
    const fs::path aside = m.data_dir() / "u-b.json.corrupt-20240304T101500";
    EXPECT_THAT(console.text(), HasSubstr(std::string("[WARN] Moved ") + c.what +
                                          " found in place of the account file " +
                                          m.account_file().string() + " aside to " +
                                          aside.string() + "\n"));
    // symlink_status looks at the entry itself. For a link this shows that the link was moved, not
    // a copy of its target.
    EXPECT_NE(fs::symlink_status(aside).type(), fs::file_type::regular);
    EXPECT_EQ(m.load_account()->cash, 5.0);
  }
}

// A refused regular file is kept aside by a link: the name holds it until the new file is
// renamed over it, so a write that fails leaves it in place.
TEST_F(PaperLedgerTest, ARefusedFileStaysInPlaceWhenTheWriteAfterItsSetAsideFails) {
  auto m = manager("u", "b");
  write_file(m.account_file(), "{");
  std::vector<std::string> calls;
  stelvo::common::crash_points::hook.store([](std::string_view point) {
    if (point == "account file: before write") throw std::runtime_error("No space left on device");
  });
  // Both hooks record into one list, so their order can be checked as well as the calls
  // themselves.
  const SaveHooks hooks{.found_other = [&] { calls.push_back("found other"); },
                        .before_write = [&](std::string_view) { calls.push_back("write"); }};
  const auto outcome = m.save(5.0, Json::object(), 5.0, {}, hooks);
  stelvo::common::crash_points::hook.store(nullptr);
  // `written` and `aside` are independent: here the old file was kept aside although the new one
  // was never written.
  EXPECT_FALSE(outcome.written);
  ASSERT_TRUE(outcome.aside.has_value());
  EXPECT_EQ(read_file(*outcome.aside), "{");
  EXPECT_EQ(read_file(m.account_file()), "{") << "the name is never left empty";
  // A refused regular file also counts as "found other". before_write comes after it, and is
  // reached even when the write itself then fails.
  EXPECT_EQ(calls, (std::vector<std::string>{"found other", "write"}));

  // The next save's text is the one handed to before_write, and its digest tells it.
  std::string handed;
  ASSERT_TRUE(m.save(6.0, Json::object(), 6.0, {},
                     {.before_write = [&](std::string_view text) { handed = text; }})
                  .written);
  // before_write gets the exact bytes that end up in the file. Its caller can therefore note the
  // digest beforehand and later recognise the file through inspect.
  EXPECT_EQ(read_file(m.account_file()), handed);
  EXPECT_EQ(m.inspect().digest, text_digest(handed));
  // The well-known SHA-1 test value for "abc", in lower-case hex. Any stored digest stops matching
  // if the algorithm or its text form is changed.
  EXPECT_EQ(text_digest("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// A set-aside name always fits the folder's name limit, whatever the account name's length
// and characters: the account name is cut at a character boundary, the kind and stamp are kept
// whole, and the file so named is found again by its text.
TEST_F(PaperLedgerTest, SetAsideNamesFitTheFolderAndCutTheNameAtACharacterBoundary) {
  const std::string pieces[] = {"a", "\xc3\xbc", "\xe2\x82\xac", "\xf0\x9f\x93\x88"};
  // A fixed seed, so each run tries the same names and a failing round can be repeated.
  std::mt19937 gen(46);
  for (int round = 0; round < 80; ++round) {
    // An account name "{user}-b.json" of 200 to 255 bytes (the limit), of 1- to 4-byte
    // characters.
    const std::size_t target = 200 + gen() % 56;
    std::string user;
    // The 7 is the length of "-b.json". A piece that would go past the target is replaced by "a":
    // for a target of 200 with 191 bytes so far, a 3-byte piece would make 201, so one "a" is
    // added and the loop goes on to exactly 200.
    while (user.size() + 7 < target) {
      const std::string& piece = pieces[gen() % 4];
      user += user.size() + piece.size() + 7 <= target ? piece : "a";
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ", name of " << target << " bytes");
    fs::remove_all(dir_.path() / "accounts");
    auto m = manager(user, "b");
    const std::string name = m.account_file().filename().string();
    ASSERT_EQ(name.size(), target);
    // Asked of the folder itself, since the limit depends on the file system. It needs the folder
    // to exist, which the manager's construction just above has seen to.
    const std::size_t limit = static_cast<std::size_t>(::pathconf(m.data_dir().c_str(), _PC_NAME_MAX));
    const bool foreign = round % 2 == 0;
    const std::string kind = foreign ? ".other-bot-" : ".corrupt-";
    // Two different texts under one clock reading: the first takes the plain stamped name, the
    // second needs "-2" and so has two bytes less for the account name.
    for (const std::string text : {"{", "{{"}) {
      // The kept file may be a hard link to this one, so writing into the old file could change
      // the kept text too. Removing the name first gives the new text an inode of its own.
      fs::remove(m.account_file());
      write_file(m.account_file(), text);
      const auto entry = m.inspect();
      ASSERT_TRUE(entry.refused.has_value());
      // The refusal is made by hand with only `foreign` set, which chooses the kind and so tests
      // both suffix lengths whatever the content is.
      const KeptAside kept = m.keep_aside({.foreign = foreign}, entry);
      const std::string aside = kept.path.filename().string();
      EXPECT_LE(aside.size(), limit);
      // Searched from the end, because the kind is followed by the stamp alone while the account
      // name stands before it. The offset found is where the account name was cut.
      const std::size_t at = aside.rfind(kind);
      ASSERT_NE(at, std::string::npos) << aside;
      EXPECT_EQ(aside.substr(at), kind + (text == "{" ? "20240304T101500" : "20240304T101500-2"));
      EXPECT_EQ(name.substr(0, at), aside.substr(0, at)) << "a cut of the account name";
      if (at < name.size()) {
        // UTF-8 continuation bytes have the form 10xxxxxx. If the first byte dropped were one, the
        // cut would have split a character.
        EXPECT_NE(static_cast<unsigned char>(name[at]) & 0xC0, 0x80) << "cut within a character";
        // 17 is the 15-byte stamp plus "-2". With a limit of 255 and ".corrupt-" (9 bytes), the
        // cut must be at 226 or later; the numbered name has room for 229, and stepping back over
        // a 4-byte character costs up to 3 more.
        EXPECT_GT(at + kind.size() + 17, limit - 4) << "cut no more than one character needs";
      }
      EXPECT_EQ(read_file(kept.path), text);
      // The search must accept the shortened name as belonging to this account, otherwise a
      // long-named account could never find its own kept files.
      EXPECT_EQ(m.find_set_aside(entry.digest).path, kept.path);
    }
  }
}

// A set-aside name that cannot be looked up (any answer but "nothing there") ends the search:
// the save fails naming the name and the cause, and what is at the path stays as it was.
TEST_F(PaperLedgerTest, AFailedLookUpOfASetAsideNameFailsTheSaveOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a refused file", [](const fs::path& f) { write_file(f, "{"); }},
      {"a FIFO", make_fifo},
  };
  auto m = manager("u", "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m.data_dir());
    fs::create_directories(m.data_dir());
    c.make(m.account_file());
    const auto type = fs::symlink_status(m.account_file()).type();
    int looks = 0;
    CaptureConsole console;
    const SaveOutcome outcome = finishes_without_waiting(
        [&] {
          // The hook answers with an errno value, where 0 means the name exists and ENOENT that it
          // is free. ENAMETOOLONG is neither, so the manager cannot tell and must stop.
          return m.save(5.0, Json::object(), 5.0, {}, {.look_up_name = [&](const fs::path&) {
                                                         ++looks;
                                                         return ENAMETOOLONG;
                                                       }});
        },
        {m.account_file()});
    EXPECT_FALSE(outcome.written);
    // One look only. Going on to "-2", "-3" and so on after an error that each name would give
    // could loop without end.
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(console.text(), "[WARN] Failed to save account state to " +
                                  m.account_file().string() +
                                  ": could not look up the set-aside name " +
                                  (m.data_dir() / "u-b.json.corrupt-20240304T101500").string() +
                                  ": File name too long\n");
    // Nothing was moved and nothing written: the entry has its old type and is still alone in the
    // folder.
    EXPECT_EQ(fs::symlink_status(m.account_file()).type(), type);
    EXPECT_EQ(std::distance(fs::directory_iterator(m.data_dir()), fs::directory_iterator()), 1);
  }
}

// Another process may take a set-aside name between the look and the link or rename: what it
// put there (a file, or an empty folder, which a bare rename would replace) is never
// replaced, and the next name is taken; so too where the file system refuses the no-replace
// rename (NFS, CIFS), where a folder is moved by claiming the name with a folder of its own
// and anything else is linked and then unlinked.
TEST_F(PaperLedgerTest, ASetAsideNameTakenAfterTheLookIsNeverReplaced) {
  struct Entry {
    const char* name;
    std::function<void(const fs::path&)> make;
    fs::file_type type;  // as it stands aside
  } entries[] = {
      {"a refused file, kept by a link", [](const fs::path& f) { write_file(f, "{"); },
       fs::file_type::regular},
      {"a FIFO, renamed", make_fifo, fs::file_type::fifo},
      {"a folder with a file in it, renamed",
       [](const fs::path& f) {
         make_folder(f);
         write_file(f / "inside", "kept");
       },
       fs::file_type::directory},
      {"a dangling link, renamed", make_dangling_link, fs::file_type::symlink},
      {"a socket, renamed", make_socket, fs::file_type::socket},
  };
  struct Taken {
    const char* name;
    std::function<void(const fs::path&)> make;
  } takers[] = {
      {"by a file", [](const fs::path& f) { write_file(f, "theirs"); }},
      {"by an empty folder", make_folder},
  };
  // The three answers cover both ways of moving: the system's own rename, and the fallback when
  // the no-replace form is unsupported. Both error codes must lead to the same result.
  struct Rename {
    const char* name;
    int answer;  // what renameat2 with RENAME_NOREPLACE answers; 0: the system's own answer
  } renames[] = {{"renameat2", 0}, {"no RENAME_NOREPLACE (EINVAL)", EINVAL},
                 {"no renameat2 (ENOSYS)", ENOSYS}};
  auto m = manager("u", "b");
  const fs::path taken = m.data_dir() / "u-b.json.corrupt-20240304T101500";
  for (const auto& rename : renames) {
    // Counts the simulated calls for one kind of rename over all pairs. Four entries that are not
    // regular files, two takers and two names tried each make 16; the regular file is linked and
    // never asks.
    int refused = 0;
    // Calling the taken name free gets the manager past its look, so the link or rename itself has
    // to notice the clash. Other names get a true answer through lstat, which also counts a
    // dangling link as present.
    SaveHooks hooks{.look_up_name = [&](const fs::path& name) {
      if (name == taken) return ENOENT;  // the look came before the other process
      struct ::stat st {};
      return ::lstat(name.c_str(), &st) == 0 ? 0 : errno;
    }};
    // For answer 0 the hook is left unset and the real system call decides.
    if (rename.answer != 0) {
      hooks.rename_noreplace = [&](const fs::path&, const fs::path&) {
        ++refused;
        return rename.answer;
      };
    }
    for (const auto& entry : entries) {
      for (const auto& taker : takers) {
        SCOPED_TRACE(std::string(entry.name) + ", the name taken " + taker.name + ", " +
                     rename.name);
        fs::remove_all(m.data_dir());
        fs::create_directories(m.data_dir());
        entry.make(m.account_file());
        taker.make(taken);
        // Noted before the call, so that the check afterwards shows that the other process's entry
        // was not swapped for one of another type.
        const auto taken_type = fs::symlink_status(taken).type();
        CaptureConsole console;
        const fs::path aside = finishes_without_waiting(
            [&] {
              const auto found = m.inspect();
              // A refused regular file is tried through keep_aside alone and no account is
              // written. The other kinds are not refused by inspect, so they go through a whole
              // save, which must also write a loadable account.
              if (found.refused) return m.keep_aside(*found.refused, found, hooks).path;
              const SaveOutcome outcome = m.save(5.0, Json::object(), 5.0, {}, hooks);
              EXPECT_TRUE(outcome.written) << console.text();
              EXPECT_EQ(m.load_account()->cash, 5.0);
              return outcome.aside.value_or(fs::path());
            },
            {m.account_file()});
        EXPECT_EQ(aside.filename().string(), "u-b.json.corrupt-20240304T101500-2");
        EXPECT_EQ(fs::symlink_status(aside).type(), entry.type);
        if (entry.type == fs::file_type::regular) { EXPECT_EQ(read_file(aside), "{"); }
        if (entry.type == fs::file_type::directory) {
          // The folder has to arrive with its content. In the fallback it is renamed over an empty
          // folder the manager made to claim the name, which POSIX allows only while that folder
          // is empty.
          EXPECT_EQ(read_file(aside / "inside"), "kept");
        }
        EXPECT_EQ(fs::symlink_status(taken).type(), taken_type) << "what took the name stays";
        if (taken_type == fs::file_type::regular) { EXPECT_EQ(read_file(taken), "theirs"); }
        // Still empty, so the moved folder was neither put inside it nor renamed over it.
        if (taken_type == fs::file_type::directory) { EXPECT_TRUE(fs::is_empty(taken)); }
        for (const auto& e : fs::directory_iterator(m.data_dir())) {
          EXPECT_EQ(e.path().filename().string().find(".set-aside-"), std::string::npos)
              << "no temporary copy is left";
        }
      }
    }
    // Only the entries renamed ask for the rename, once for the taken name and once for the
    // next.
    if (rename.answer != 0) { EXPECT_EQ(refused, 4 * 2 * 2); }
  }
}

// A refused file that no link can be made to (an immutable file) is kept by a copy, written
// under a temporary name and put in place by the same rule: never over a name taken after
// the look, and no temporary copy left.
TEST_F(PaperLedgerTest, ARefusedFileThatCannotBeLinkedIsKeptByACopyUnderAFreeName) {
  auto m = manager("u", "b");
  const fs::path taken = m.data_dir() / "u-b.json.corrupt-20240304T101500";
  // As in the test above, the look misses a name that is in fact taken, so here the step that puts
  // the copy in place must refuse to overwrite.
  const SaveHooks hooks{.look_up_name = [&](const fs::path& name) {
    if (name == taken) return ENOENT;
    struct ::stat st {};
    return ::lstat(name.c_str(), &st) == 0 ? 0 : errno;
  }};
  write_file(m.account_file(), "{");
  write_file(taken, "theirs");
  // Linux allows no new hard link to an immutable file, but it can still be read, which leaves
  // copying as the way to keep it. It is set last, since the file could not be written afterwards.
  std::optional<FileFlag> fixed(std::in_place, m.account_file(), FS_IMMUTABLE_FL);
  if (!fixed->set) GTEST_SKIP() << "no immutable files here";
  const auto entry = m.inspect();
  ASSERT_TRUE(entry.refused.has_value());
  const KeptAside kept = m.keep_aside(*entry.refused, entry, hooks);
  // Cleared before the checks, so the folder can be removed afterwards. If an assertion ends the
  // test earlier, the optional's destructor does it.
  fixed.reset();
  EXPECT_EQ(kept.path.filename().string(), "u-b.json.corrupt-20240304T101500-2");
  EXPECT_EQ(read_file(kept.path), "{");
  // A count of 1 means that no second name shares the inode, so the kept text has to be a copy.
  EXPECT_EQ(fs::hard_link_count(m.account_file()), 1u) << "a copy, not a link";
  EXPECT_EQ(read_file(taken), "theirs");
  EXPECT_EQ(read_file(m.account_file()), "{") << "the file stays under its name";
  for (const auto& e : fs::directory_iterator(m.data_dir())) {
    EXPECT_EQ(e.path().filename().string().find(".set-aside-"), std::string::npos)
        << "no temporary copy is left";
  }
}

// Where the no-replace rename is refused, an entry is linked to its set-aside name and then
// unlinked from the account path. When that unlink fails (here a folder that only takes new
// entries), the save fails saying so, the link made is taken back where it can be, and
// nothing is lost.
TEST_F(PaperLedgerTest, AnUnlinkThatFailsAfterTheLinkIsSaidAndTheSaveFails) {
  auto m = manager("u", "b");
  make_fifo(m.account_file());
  // An append-only folder accepts the new link but refuses the unlink after it. That is the exact
  // half-way point this test needs.
  std::optional<FileFlag> append_only(std::in_place, m.data_dir(), FS_APPEND_FL);
  if (!append_only->set) GTEST_SKIP() << "no append-only folders here";
  CaptureConsole console;
  const SaveOutcome outcome = finishes_without_waiting(
      [&] {
        // EINVAL sends the manager down the link-then-unlink path; with the system's own rename
        // the unlink under test would not be reached.
        return m.save(5.0, Json::object(), 5.0, {},
                      {.rename_noreplace = [](const fs::path&, const fs::path&) { return EINVAL; }});
      },
      {m.account_file()});
  append_only.reset();
  EXPECT_FALSE(outcome.written);
  const fs::path aside = m.data_dir() / "u-b.json.corrupt-20240304T101500";
  // The message carries two failures: the unlink of the account path, and then the attempt to take
  // back the new link, which the same folder flag refuses. Both names are given, so a user can see
  // that the entry now stands under two.
  EXPECT_EQ(console.text(),
            "[WARN] Failed to save account state to " + m.account_file().string() +
                ": could not remove " + m.account_file().string() + " after linking it to " +
                aside.string() + ": Operation not permitted; " + aside.string() +
                " stays too: Operation not permitted\n");
  // The entry is still at the account path, so the failed save neither lost it nor wrote over it.
  EXPECT_EQ(fs::symlink_status(m.account_file()).type(), fs::file_type::fifo);
  // Once the folder lets it go, the next save moves it aside and writes the account.
  fs::remove(aside);
  EXPECT_TRUE(finishes_without_waiting(
      [&] {
        return m.save(6.0, Json::object(), 6.0, {},
                      {.rename_noreplace = [](const fs::path&, const fs::path&) { return EINVAL; }})
            .written;
      },
      {m.account_file()}));
  EXPECT_EQ(m.load_account()->cash, 6.0);
  // The set-aside name was freed above and the clock stands still, so the FIFO ends up under that
  // same first name.
  EXPECT_EQ(fs::symlink_status(aside).type(), fs::file_type::fifo);
}

// A refused file that stays in place (its rewrite fails) is kept aside once in a run, with
// one line, however many saves find it.
TEST_F(PaperLedgerTest, ARefusedFileIsKeptAsideOncePerRunWhileItStays) {
  auto m = manager("u", "b");
  write_file(m.account_file(), "{");
  stelvo::common::crash_points::hook.store([](std::string_view point) {
    if (point == "account file: before write") throw std::runtime_error("No space left on device");
  });
  CaptureConsole console;
  // The file is never replaced, so each of the three saves meets the same refused text again.
  // Without a check for a copy already kept, they would leave three set-aside files.
  for (int save = 0; save < 3; ++save) EXPECT_FALSE(m.save_account(5.0, Json::object(), 5.0));
  stelvo::common::crash_points::hook.store(nullptr);
  const fs::path aside = m.data_dir() / "u-b.json.corrupt-20240304T101500";
  EXPECT_EQ(read_file(aside), "{");
  // The refused file and its one kept copy, with no remains of the failed writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(m.data_dir()), fs::directory_iterator()), 2);
  const std::string line = "[WARN] Moved unreadable account file " + m.account_file().string() +
                           " aside to " + aside.string() + "\n";
  const std::string text = console.text();
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // The search starts one character past the first hit, so any second copy of the line would be
  // found.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "said once: " << text;
  // Once the kept copy is gone, the file is kept again.
  fs::remove(aside);
  // The hook is gone, so this save replaces the file. It must first see that the earlier copy no
  // longer exists, and not rely on having kept one before.
  EXPECT_TRUE(m.save_account(6.0, Json::object(), 6.0));
  EXPECT_EQ(read_file(aside), "{");
}

// Files beside the account file are its set-aside files only under the names keep_aside gives
// (shortened names included); only a regular file is opened, and only its text tells. A look
// that cannot read the folder, or a set-aside file, did not complete: it never says "none".
TEST_F(PaperLedgerTest, ASetAsideFileIsFoundByItsNameAndText) {
  using Kind = SetAsideLook::Kind;
  const std::string ours = "the text last written";
  // The search is by this digest, so a file with a fitting name and any other content does not
  // count.
  const std::string digest = text_digest(ours);
  const fs::path d = dir_.path() / "accounts";
  // A name that fits the pattern, so the manager will want to open it. Only the injected opener
  // refuses it, which works the same for any user, root included.
  const fs::path unreadable = d / "u-b.json.corrupt-20240101T000000";
  // Opens as the ledger does, but the file `unreadable` cannot be opened.
  const auto refuse_one = [&](const fs::path& path) -> std::optional<stelvo::common::files::RegularFile> {
    if (path == unreadable) {
      throw std::runtime_error("Could not open for reading '" + path.string() +
                               "': Permission denied");
    }
    // Other paths are opened for real and without following links, so the link case behaves as it
    // does without the probe.
    return stelvo::common::files::open_regular(path, stelvo::common::files::Access::read,
                                               {.follow_links = false});
  };
  const auto unlistable = [](const fs::path& folder) -> std::vector<std::string> {
    throw std::runtime_error("Could not list the folder '" + folder.string() +
                             "': Permission denied");
  };
  // `probes` is empty in most cases, which leaves the manager's own listing and opening in use.
  // "none" must come only from a look that was completed.
  struct Case {
    const char* name;
    std::function<void()> make;
    Kind kind;
    std::string found{};  // kind found: the name; could_not_look: part of the cause
    LedgerProbes probes{};
  } cases[] = {
      {"nothing beside", [] {}, Kind::none},
      {"another bot's name", [&] { write_file(d / "u-b.json.other-bot-20240101T000000", ours); },
       Kind::found, "u-b.json.other-bot-20240101T000000"},
      {"a numbered one", [&] { write_file(d / "u-b.json.corrupt-20240101T000000-12", ours); },
       Kind::found, "u-b.json.corrupt-20240101T000000-12"},
      {"another text", [&] { write_file(d / "u-b.json.corrupt-20240101T000000", "other"); },
       Kind::none},
      {"another account's name", [&] { write_file(d / "x-b.json.corrupt-20240101T000000", ours); },
       Kind::none},
      {"a name cut though it fits", [&] { write_file(d / "u-b.js.corrupt-20240101T000000", ours); },
       Kind::none},
      {"no stamp", [&] { write_file(d / "u-b.json.corrupt-yesterday", ours); }, Kind::none},
      {"a link to the text",
       [&] {
         // Neither entry counts here: the first has a fitting name but is a link, and the second
         // holds the text but its name ends in ".target" after the stamp.
         make_link_to_file(d / "u-b.json.corrupt-20240101T000000");
         write_file(d / "u-b.json.corrupt-20240101T000000.target", ours);
       },
       Kind::none},
      {"a FIFO: never opened", [&] { make_fifo(d / "u-b.json.corrupt-20240101T000000"); },
       Kind::none},
      {"a file past the account file's bound: no text a start would load",
       [&] { write_file(d / "u-b.json.corrupt-20240101T000000", std::string(kMaxAccountFileBytes + 1, ' ')); },
       Kind::none},
      {"a folder that cannot be listed",
       [&] { write_file(d / "u-b.json.other-bot-20240101T000000", ours); }, Kind::could_not_look,
       "Could not list the folder '" + d.string() + "': Permission denied",
       {.list_folder = unlistable}},
      {"a file in place of the folder", [&] {
         // Done after the manager was built, since its constructor expects to make or find a
         // folder there. The listing then fails with the system's own "Not a directory".
         fs::remove_all(d);
         write_file(d, ours);
       },
       Kind::could_not_look, "Could not list the folder '" + d.string() + "': Not a directory"},
      {"a set-aside file that cannot be opened",
       [&] { write_file(unreadable, ours); }, Kind::could_not_look,
       "Could not open for reading '" + unreadable.string() + "': Permission denied",
       {.open_file = refuse_one}},
      {"one that cannot be opened, and another that holds the text",
       [&] {
         // A file that cannot be opened does not end the search. A match found later outweighs the
         // error, which is reported only if nothing matches.
         write_file(unreadable, "other");
         write_file(d / "u-b.json.corrupt-20240101T000001", ours);
       },
       Kind::found, "u-b.json.corrupt-20240101T000001", {.open_file = refuse_one}},
      {"a set-aside file gone since the listing: not there",
       [] {}, Kind::none, "",
       {.list_folder = [](const fs::path&) {
         // The listing names a file that does not exist, as when it is deleted between listing and
         // opening. That counts as absent, not as a failed look.
         return std::vector<std::string>{"u-b.json.corrupt-20240101T000000"};
       }}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(d);
    // Has to come before manager(), which passes the current probes on. Building the manager also
    // makes the folder again, so the order remove, probes, manager, make must be kept.
    probes_ = c.probes;
    const auto m = manager("u", "b");
    c.make();
    const SetAsideLook look =
        finishes_without_waiting([&] { return m.find_set_aside(digest); }, {unreadable});
    EXPECT_EQ(look.kind, c.kind) << look.error;
    if (c.kind == Kind::found) { EXPECT_EQ(look.path, d / c.found); }
    if (c.kind == Kind::could_not_look) { EXPECT_EQ(look.error, c.found); }
    EXPECT_EQ(m.find_set_aside("").kind, Kind::none) << "nothing to look for";
  }
}

// An account loads only with sound amounts; the file's own equity is not read for it.
TEST_F(PaperLedgerTest, OnlyASoundAccountLoads) {
  // At the bound, 9007199254740992 (2^53) * 0.1 is about 9.0e14 and still loads, while 1000 * 1e13
  // = 1e16 is refused for its worth although its quantity is small. A quantity of 3.0 passes as a
  // whole number and 2.5 does not, and a flat position needs no avg_cost.
  struct Case {
    const char* name;
    std::string cash;
    std::string positions;
    const char* refusal;  // nullptr: it loads
  } cases[] = {
      {"sound, a short and a flat position", "-5.5",
       R"({"A": {"qty": -10, "avg_cost": 2.5}, "B": {"qty": 0}, "C": {"qty": 3.0}})", nullptr},
      {"quantities at the bound", "1.0",
       R"({"A": {"qty": 9007199254740992, "avg_cost": 0.1}})", nullptr},
      {"cash past the bound", "1.7e308", "{}", "the account's cash must be a finite number"},
      {"cash of 1e15 and a bit", "1000000000000001.0", "{}", "cash"},
      {"a quantity in words", "1.0", R"({"A": {"qty": "ten"}})",
       "the quantity of A must be a whole number within ±9007199254740992, got \"ten\""},
      {"a fractional quantity", "1.0", R"({"A": {"qty": 2.5}})", "the quantity of A"},
      {"a quantity past 2^53", "1.0", R"({"A": {"qty": 9007199254740993}})", "the quantity of A"},
      {"an avg_cost in words", "1.0", R"({"A": {"qty": 1, "avg_cost": "1"}})",
       "the avg_cost of A must be a finite number"},
      {"an infinite avg_cost", "1.0", R"({"A": {"qty": 1, "avg_cost": Infinity}})",
       "the avg_cost of A"},
      {"a position worth too much", "1.0", R"({"A": {"qty": 1000, "avg_cost": 1e13}})",
       "is worth more than"},
      {"an empty symbol", "1.0", R"({"": {"qty": 1}})", "empty symbol"},
      {"an entry that is no record", "1.0", R"({"A": 5})", "not a record"},
      {"a symbol that does not print", "1.0", R"({"A\u001b[31m": {"qty": "x"}})",
       "the quantity of A\\x1b[31m"},
      {"a key that does not print", "1.0", R"({}, "\u202enote\r": 1)",
       "has no field named '\\u202enote\\r'"},
  };
  auto m = manager("u", "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Equity is NaN in each case, including those that load, so it is clearly not what decides.
    // The last case uses its positions text to add an unknown key after the empty object.
    write_file(m.account_file(), R"({"user_id": "u", "bot_id": "b", "cash": )" + c.cash +
                                     R"(, "positions": )" + c.positions +
                                     R"(, "equity": NaN, "last_update": "x"})");
    CaptureConsole console;
    const auto loaded = m.load_account();
    EXPECT_EQ(loaded.has_value(), c.refusal == nullptr) << console.text();
    if (c.refusal) {
      EXPECT_THAT(console.text(), HasSubstr(c.refusal));
      // Text from the file is repeated in the warning, so an escape sequence, a carriage return or
      // a right-to-left override could distort the terminal line. They must appear only in escaped
      // form.
      for (const char* raw : {"\x1b", "\r", "\u202e"}) {
        EXPECT_EQ(console.text().find(raw), std::string::npos) << "shown escaped";
      }
      // inspect must give the same reason as the load, so callers that use one or the other tell
      // the user the same thing.
      const auto refused = m.inspect().refused;
      ASSERT_TRUE(refused.has_value());
      EXPECT_THAT(refused->reason, HasSubstr(c.refusal));
    }
  }
  // Past the size limit a file is not read at all.
  write_file(m.account_file(), std::string(kMaxAccountFileBytes + 1, ' '));
  // The bound is 4 * 1024 * 1024 = 4194304 bytes and the file holds one more. The reason names the
  // size, not bad JSON, so the check comes before any parsing.
  const auto refused = m.inspect().refused;
  ASSERT_TRUE(refused.has_value());
  EXPECT_THAT(refused->reason, HasSubstr("past the 4194304 bytes an account file may hold"));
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
  // 200 positions give a document many times larger than the 512 bytes allowed below, so the write
  // cannot complete.
  for (int i = 0; i < 200; ++i) big["SYM" + std::to_string(i)] = {{"qty", i}, {"avg_cost", 1.5}};
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default the signal for passing the size limit ends the process. When it is ignored, the
  // write returns an error instead, which the save can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so an ordinary user can raise the soft
  // one again afterwards.
  small.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    CaptureConsole console;
    m.save_account(1.0, big, 2.0);
    EXPECT_THAT(console.text(), HasSubstr("[WARN] Failed to save account state"));
  }
  // Limit and signal handler belong to the whole process, so both are restored before the
  // remaining checks and the tests that follow.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  // The old account is whole because the new text goes to another file first and takes the name
  // only once complete.
  EXPECT_EQ(file_text(m), before);
  ASSERT_TRUE(m.load_account().has_value());
  EXPECT_EQ(m.load_account()->cash, 123.0);
}

TEST_F(PaperLedgerTest, IdsThatWouldLeaveTheFolderAreRefused) {
  struct Case {
    std::string user, bot, named;
  };
  // Covers parent steps, slashes, a bare "..", a missing id and a backslash. Each would otherwise
  // become part of a file name.
  const std::vector<Case> cases = {{"../evil", "b", "user_id"},
                                   {"u", "../../etc/passwd", "bot_id"},
                                   {"u", "..", "bot_id"},
                                   {"", "b", "user_id"},
                                   {"u", "a\\b", "bot_id"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.bot);
    try {
      // The constructor itself must throw, before a path is ever used, and the message must name
      // the id at fault.
      manager(c.user, c.bot);
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
    }
  }
  // "../evil" joined to the accounts folder would have landed one level up, at this path.
  EXPECT_FALSE(fs::exists(dir_.path() / "evil-b.json"));
}

TEST(PaperLedgerDefaults, DefaultFileUnderWorkingDirectory) {
  TempDir dir;
  // Declared first in the block below, so it is destroyed last there and the working directory is
  // restored even if the test throws. That also happens before `dir` removes the folder it pointed
  // to.
  struct RestoreCwd {
    fs::path previous = fs::current_path();
    ~RestoreCwd() { fs::current_path(previous); }
  };
  {
    RestoreCwd restore;
    fs::current_path(dir.path());
    // 05:15 UTC is 10:15 at +05:00, the time expected in last_update. A manager that wrote the
    // clock's own zone would store 05:15 instead.
    stelvo::platform::engine_utils::ScopedEngineClock clock(std::make_shared<FixedClock>(
        DateTime::aware(Zone::utc(), 2024, 3, 4, 5, 15)));
    PaperLedgerManager m;
    EXPECT_EQ(m.user_id(), "default");
    EXPECT_EQ(m.bot_id(), "default");
    EXPECT_EQ(m.default_cash(), 1000000.0);
    // The default path is relative and stays so, which means that the account used depends on the
    // directory the process runs in.
    EXPECT_EQ(m.account_file(), fs::path("user_data/accounts/default-default.json"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "user_data" / "accounts"));
    m.save_account(1.0, Json::object(), 1.0);
    // Without an injected clock the engine clock is read, in exchange time.
    EXPECT_EQ(m.load_account()->last_update, "2024-03-04T10:15:00+05:00");
  }
  // Checked by its absolute path after the working directory is back, so the file really was made
  // under the temporary folder.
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
  // The order matters, since the file is written in it and the byte tests above depend on it.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "bot_id", "cash", "positions", "equity",
                                            "last_update", "account_id", "initial_capital"}));
  // Changing the nested quantity in the dictionary must not reach the state, so the positions have
  // to be copied in depth.
  d["positions"]["X"]["qty"] = 99;
  EXPECT_EQ(s.positions["X"]["qty"], 1);
  // from_dict undoes to_dict with all eight fields set, so a field added to one but not to the
  // other would show here once this test sets it.
  EXPECT_EQ(PaperLedgerState::from_dict(s.to_dict()), s);
}

}  // namespace
