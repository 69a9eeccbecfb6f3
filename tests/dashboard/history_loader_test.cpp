// The session history loader on bot folders written by hand: which session it loads, how
// the registry orders and limits sessions, the flat-file fallback, and the reading rules
// of the JSON-lines and CSV files.
#include "stelvo/dashboard/history_loader.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "stelvo/common/files.hpp"
#include "support/no_wait.hpp"
#include "support/odd_entries.hpp"
#include "support/temp_dir.hpp"

namespace stelvo::test {
namespace {

namespace fs = std::filesystem;
using dashboard::history_loader::SessionHistoryLoader;
using Json = common::json::Json;

// Each id is also the name of a session folder. The ids begin with their date and time, so as
// plain text kS1 sorts below kS2 and kS2 below kS3; the registry test relies on this when it
// breaks ties between equal start times by id.
const char* kS1 = "20250304_093000_aaaaaaaa";
const char* kS2 = "20250305_093000_bbbbbbbb";
const char* kS3 = "20250306_093000_cccccccc";

// The members are public because the case tables hold lambdas that reach them through a
// HistoryLoaderTest reference. Inside a TEST_F body, which belongs to a derived class, protected
// members could not be used through such a reference.
class HistoryLoaderTest : public ::testing::Test {

 public:
  // Only builds the path. Whether the folder exists is left to each test, and some tests depend on
  // it being absent.
  fs::path bot() const { return dir.path() / "logs" / "b1"; }
  // Makes a new loader on each call, so a test can change the files between two loads and the
  // second load starts from a loader with no earlier reads behind it.
  SessionHistoryLoader loader() const { return SessionHistoryLoader("b1", dir.path() / "logs"); }

  // Paths are relative to the bot folder, so a session's file is written as id + "/name". Tests
  // call this before any folder has been made and rely on write_file to create the missing
  // parents.
  void write(const std::string& relative, const std::string& text) {
    write_file(bot() / relative, text);
  }
  // The id is pasted into the JSON text without escaping, so it must hold no quote or backslash.
  // An id such as "../other" passes through unchanged, which the pointer cases need.
  void pointer_to(const std::string& id) {
    write("active_session.json",
          "{\n  \"session_id\": \"" + id + "\",\n  \"updated_at\": \"2025-03-05T09:30:00+00:00\"\n}");
  }
  // A registry line of the session keeper's form.
  static std::string registry_line(const std::string& id, const std::string& start,
                                   const std::string& end = "null") {
    // The end argument is raw JSON, not text: the default gives a null, and a time has to bring
    // its own quotes, as in "\"2025-03-07T10:00:00+00:00\"". The closing newline lets calls be
    // joined into a whole registry.
    return "{\"session_id\": \"" + id + "\", \"bot_id\": \"b1\", \"start_time\": \"" + start +
           "\", \"end_time\": " + end +
           ", \"mode\": \"paper-live\", \"initial_cash\": 1000000.0, \"symbols\": [\"HBL\"], "
           "\"config\": {}}\n";
  }
  // Writes one point per value, an hour apart: {2.0, 2.5} gives points at 04:45 and 05:45. The
  // hour is a literal 0 followed by 4 + i, so at most six values give a well-formed time; a
  // seventh would read "010".
  void equity_points(const std::string& id, const std::vector<double>& equities) {
    std::string text;
    for (std::size_t i = 0; i < equities.size(); ++i) {
      text += "{\"timestamp\": \"2025-03-05T0" + std::to_string(4 + i) +
              ":45:00+00:00\", \"status\": \"ok\", \"equity\": " + std::to_string(equities[i]) +
              ", \"cash\": 1000.0, \"positions_value\": 0.0}\n";
    }
    write(id + "/equity_history.jsonl", text);
  }

  // A new fixture is built for each test, so tests do not see each other's files. Cases looped
  // inside one test do share this folder and must clear or overwrite what the case before them
  // left.
  TempDir dir;
};

// ---- Which state load_latest_session returns ----

TEST_F(HistoryLoaderTest, EmptyStateWhenTheBotFolderDoesNotExist) {
  const Json state = loader().load_latest_session();
  const Json expected = Json::parse(R"({
    "session_id": null, "session_info": {}, "equity_history": [], "trades": [],
    "snapshot": {"bot": {"id": "b1", "symbols": []}, "status": "no_data", "equity": 0.0,
                 "cash": 0.0, "positions_value": 0.0, "positions": [], "prices": {},
                 "metrics": {}, "recent_trades": [],
                 "last_cycle": {"timestamp": "", "trades": [], "batches": [],
                                "total_fees": 0.0, "avg_slippage_bps": 0.0},
                 "equity_history": [], "updated_at": ""}})");
  EXPECT_EQ(state, expected);
  // Comparing the values is not enough here, since a JSON integer 0 equals 0.0. The dumped text
  // tells them apart.
  EXPECT_EQ(state.dump(), expected.dump()) << "keys in their order, amounts as 0.0";
  EXPECT_TRUE(loader().load_all_sessions().empty());
  // Checked after both loads, so neither of them may have made the folder.
  EXPECT_FALSE(fs::exists(bot())) << "the loader creates nothing";
}

// There are three outcomes. A pointer that yields no usable id leads to the flat files, with the
// id "file_telemetry". A usable id whose folder is gone leads to the empty state with a null id,
// not to the flat files. A usable id with a folder, even an empty one, is loaded as a session.
TEST_F(HistoryLoaderTest, PointerCasesDecideBetweenSessionFallbackAndEmptyState) {
  struct Case {
    const char* name;
    std::function<void(HistoryLoaderTest&)> arrange;
    // Held as Json so that a case can expect either a text or, through nullptr, a JSON null.
    Json session_id;
    const char* status;
  } cases[] = {
      {"no pointer, empty bot folder", [](HistoryLoaderTest& t) { fs::create_directories(t.bot()); },
       "file_telemetry", "restored"},
      {"pointer not JSON", [](HistoryLoaderTest& t) { t.write("active_session.json", "{\"sess"); },
       "file_telemetry", "restored"},
      {"pointer with a byte-order mark",
       [](HistoryLoaderTest& t) {
         // The session folder is there on purpose. Had the pointer been read in spite of the mark,
         // the state would carry kS1 instead of the fallback's id.
         fs::create_directories(t.bot() / kS1);
         t.write("active_session.json", "\xEF\xBB\xBF{\"session_id\": \"" + std::string(kS1) + "\"}");
       },
       "file_telemetry", "restored"},
      {"pointer without session_id",
       [](HistoryLoaderTest& t) { t.write("active_session.json", "{\"updated_at\": \"x\"}"); },
       "file_telemetry", "restored"},
      {"pointer with null session_id",
       [](HistoryLoaderTest& t) { t.write("active_session.json", "{\"session_id\": null}"); },
       "file_telemetry", "restored"},
      {"pointer with empty session_id", [](HistoryLoaderTest& t) { t.pointer_to(""); },
       "file_telemetry", "restored"},
      {"pointer that is a JSON list",
       [](HistoryLoaderTest& t) { t.write("active_session.json", "[\"" + std::string(kS1) + "\"]"); },
       "file_telemetry", "restored"},
      {"pointer leading out of the bot folder",
       [](HistoryLoaderTest& t) {
         // The folder the pointer leads to exists, so the fallback cannot be put down to a missing
         // folder; it comes from the id itself being refused.
         fs::create_directories(t.dir.path() / "logs" / "other");
         t.pointer_to("../other");
       },
       "file_telemetry", "restored"},
      {"pointer naming a deleted session", [](HistoryLoaderTest& t) { t.pointer_to(kS2); }, nullptr,
       "no_data"},
      {"pointer naming an empty session folder",
       [](HistoryLoaderTest& t) {
         t.pointer_to(kS2);
         // Existence of the folder is all that counts. With no file in it the session still comes
         // back as "restored", filled with defaults.
         fs::create_directories(t.bot() / kS2);
       },
       kS2, "restored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes all of logs and not just the bot folder, because one case also makes a neighbouring
    // folder beside it.
    fs::remove_all(dir.path() / "logs");
    c.arrange(*this);
    const Json state = loader().load_latest_session();
    EXPECT_EQ(state["session_id"], c.session_id);
    EXPECT_EQ(state["snapshot"]["status"], c.status);
    // No case writes any equity, trade or session info, so from here on the expectations are the
    // same defaults for a session, for the fallback and for the empty state.
    EXPECT_EQ(state["session_info"], Json::object());
    EXPECT_EQ(state["equity_history"], Json::array());
    EXPECT_EQ(state["snapshot"]["equity"], 0.0);
    EXPECT_EQ(state["snapshot"]["updated_at"], "");
    EXPECT_EQ(state["snapshot"]["bot"], (Json{{"id", "b1"}, {"symbols", Json::array()}}));
  }
}

TEST_F(HistoryLoaderTest, LatestSessionFollowsThePointerNotTheRegistry) {
  // The registry names only kS3, which is the newer session, while the pointer names kS2. A loader
  // that took the newest registered session would be caught by the id check below.
  write("sessions.jsonl", registry_line(kS3, "2025-03-06T09:30:00+00:00"));
  pointer_to(kS2);
  write(std::string(kS2) + "/session_info.json",
        "{\n  \"session_id\": \"" + std::string(kS2) +
            "\",\n  \"symbols\": [\n    \"HBL\",\n    \"OGDC\"\n  ],\n  \"config\": {}\n}");
  // Four lines of which two count: a full point, a blank line, a point without cash, and a line
  // cut off as if writing had stopped midway. The missing cash in the last good point matters for
  // the snapshot below.
  write(std::string(kS2) + "/equity_history.jsonl",
        "{\"timestamp\": \"2025-03-05T04:45:00+00:00\", \"equity\": 1000000.0, \"cash\": 900000}\n"
        "\n"
        "{\"timestamp\": \"2025-03-05T05:00:00+00:00\", \"equity\": 1000250.5, \"note\": null}\n"
        "{\"timestamp\": \"2025-03-05T05:15:00+00:00\", \"equi");
  // The t2 line is the last one that parses as a record. Its positions and prices replace those of
  // t1 as a whole, so HBL must appear in neither.
  write(std::string(kS2) + "/positions_snapshot.jsonl",
        "{\"timestamp\": \"t1\", \"positions\": [{\"symbol\": \"HBL\", \"qty\": 1}], "
        "\"prices\": {\"HBL\": 150.5}}\n"
        "{\"timestamp\": \"t2\", \"positions\": [{\"symbol\": \"OGDC\", \"qty\": 2}], "
        "\"prices\": {\"OGDC\": 80}}\n"
        "[1, 2]\n"
        "{\"timestamp\": \"t3\", \"posit");
  write(std::string(kS2) + "/trades.csv",
        "timestamp,id,symbol,side,quantity,price\r\n"
        "2025-03-05T04:50:00+00:00,1,HBL,BUY,100,150.5\r\n");

  const Json state = loader().load_latest_session();
  EXPECT_EQ(state["session_id"], kS2);
  EXPECT_EQ(state["session_info"]["symbols"], (Json{"HBL", "OGDC"}));
  // This stops the test if the count is wrong, since the next check indexes the second point.
  ASSERT_EQ(state["equity_history"].size(), 2u) << "blank and cut-short lines are skipped";
  EXPECT_EQ(state["equity_history"][1],
            (Json{{"timestamp", "2025-03-05T05:00:00+00:00"}, {"equity", 1000250.5}, {"note", nullptr}}));
  const Json& snap = state["snapshot"];
  EXPECT_EQ(snap["bot"], (Json{{"id", "b1"}, {"symbols", {"HBL", "OGDC"}}}));
  EXPECT_EQ(snap["status"], "restored");
  // The snapshot's amounts come from the last equity point alone. Nothing is carried over from
  // earlier points, so cash falls to 0.0 although the first point has 900000.
  EXPECT_EQ(snap["equity"], 1000250.5);
  EXPECT_EQ(snap["cash"], 0.0) << "the last point has no cash";
  EXPECT_EQ(snap["positions_value"], 0.0);
  EXPECT_EQ(snap["positions"], Json::parse(R"([{"symbol": "OGDC", "qty": 2}])"))
      << "the last line that is a record wins; a list line and a cut line do not";
  EXPECT_EQ(snap["prices"], (Json{{"OGDC", 80}})) << "stored numbers keep their kind";
  // The time is that of the last equity point, not the "t2" of the positions line, although the
  // positions come from there.
  EXPECT_EQ(snap["updated_at"], "2025-03-05T05:00:00+00:00");
  EXPECT_EQ(snap["last_cycle"]["timestamp"], "2025-03-05T05:00:00+00:00");
  EXPECT_EQ(snap["equity_history"], state["equity_history"]);
  EXPECT_EQ(snap["metrics"], Json::object());
  // Stays empty even though the session has a trade; the rows of trades.csv appear only under the
  // state's own "trades" key.
  EXPECT_EQ(snap["recent_trades"], Json::array());
  ASSERT_EQ(state["trades"].size(), 1u);
  EXPECT_EQ(state["trades"][0]["quantity"], "100") << "CSV cells stay text";
  EXPECT_EQ(state["trades"][0]["price"], "150.5");
}

TEST_F(HistoryLoaderTest, SessionInfoThatIsNotARecordLeavesTheSessionWithout) {
  // One text that does not parse and two that parse but are not objects. Each round overwrites the
  // same file, so no clearing is needed.
  for (const std::string info : {"{not json", "[1, 2]", "\"text\""}) {
    SCOPED_TRACE(info);
    write(std::string(kS1) + "/session_info.json", info);
    // Called directly with an id, so no pointer file has to be written first.
    const Json state = loader()._load_session_data(kS1);
    EXPECT_EQ(state["session_id"], kS1);
    EXPECT_EQ(state["session_info"], Json::object());
    EXPECT_EQ(state["snapshot"]["bot"]["symbols"], Json::array());
  }
}

TEST_F(HistoryLoaderTest, FilesThatCannotBeReadReachTheCaller) {
  pointer_to(kS1);
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. A line that is merely bad JSON is skipped, but
  // bytes that do not decode make the whole load fail.
  write(std::string(kS1) + "/equity_history.jsonl", "{\"equity\": 1.0, \"who\": \"\xff\xfe\"}\n");
  EXPECT_THROW(loader().load_latest_session(), std::runtime_error) << "not UTF-8";

  // The undecodable file has to go first, or it could raise the error that the folder named
  // trades.csv is meant to cause.
  fs::remove(bot() / kS1 / "equity_history.jsonl");
  fs::create_directories(bot() / kS1 / "trades.csv");
  EXPECT_THROW(loader().load_latest_session(), std::runtime_error) << "a folder in its place";

  // Passed in directly, an id leading out of the bot folder throws, whereas the same kind of id in
  // the pointer file quietly leads to the flat-file fallback. The bot id is held to the same rule
  // when the loader is made.
  EXPECT_THROW(loader()._load_session_data("../b2"), std::invalid_argument);
  EXPECT_THROW(SessionHistoryLoader("../b1", dir.path()), std::invalid_argument);
}

// Every file the loader reads is opened without waiting: a FIFO (which the session keeper
// leaves alone), a device, a socket or a folder in its place is an error naming the file and
// what stands there, which reaches the caller; the loader prints nothing of its own. Before,
// a FIFO held the loader for ever.
TEST_F(HistoryLoaderTest, AFileThatIsNoRegularFileIsAnErrorNamingItWithoutWaiting) {
  // Which files get opened depends on the entry point and on the pointer, so each place states the
  // set-up under which the loader comes to it.
  struct Place {
    std::string file;  // under the bot folder
    bool pointer;      // active_session.json names kS1
    bool all;          // read through load_all_sessions, else load_latest_session
  };
  const std::string s1 = kS1;
  // The session's files are reached only when the pointer names kS1. The flat trades.csv and
  // metrics.jsonl are reached only without a pointer, and sessions.jsonl only through
  // load_all_sessions.
  const Place places[] = {
      {"active_session.json", false, false},
      {"sessions.jsonl", false, true},
      {s1 + "/session_info.json", true, false},
      {s1 + "/equity_history.jsonl", true, false},
      {s1 + "/trades.csv", true, false},
      {s1 + "/positions_snapshot.jsonl", true, false},
      {"trades.csv", false, false},
      {"metrics.jsonl", false, false},
  };
  for (const auto& place : places) {
    for (const auto& odd : entries_that_are_no_regular_file()) {
      SCOPED_TRACE(place.file + ": " + odd.kind);
      // The order matters: clear the last round, make the session folder so that a pointer to kS1
      // is accepted, write the pointer, then put the odd entry in place. For active_session.json
      // the pointer is left unwritten, because the odd entry takes its name.
      fs::remove_all(bot());
      fs::create_directories(bot() / kS1);
      if (place.pointer) pointer_to(kS1);
      const fs::path entry = bot() / place.file;
      odd.make(entry);
      // gtest allows one capture of each stream at a time, so both must be ended before the next
      // round begins. The failures in between are therefore noted with ADD_FAILURE, which does not
      // leave the function.
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      try {
        finishes_without_waiting(
            [&] {
              // The list of states is wrapped in a Json so that both branches of the conditional
              // have the same type.
              return place.all ? Json(loader().load_all_sessions()) : loader().load_latest_session();
            },
            {entry, entry.string() + ".target"});
        ADD_FAILURE() << "loaded";
      } catch (const common::files::NotRegularFile& e) {
        // The error must name the entry that was put in place, which shows that this very file
        // stopped the load and not some other one.
        EXPECT_EQ(e.path(), entry);
        EXPECT_EQ(std::string(e.what()),
                  "'" + entry.string() + "' is " + odd.kind + ", not a regular file");
      } catch (const std::exception& e) {
        ADD_FAILURE() << "another failure: " << e.what();
      }
      // Read after the handlers, so the captured text covers the whole load, including the way out
      // through the exception.
      const std::string out = testing::internal::GetCapturedStdout();
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(out + err, "") << "the loader printed nothing of its own";
    }
  }
}

// ---- Registry: ordering, duplicates and limits ----

TEST_F(HistoryLoaderTest, RegistryOrdersAndLimitsSessionsWithEquityPoints) {
  // Has the same start time as kS2 and differs only after the second underscore. "1" sorts below
  // "b", so kS2, the greater id, must come first.
  const char* kSame1 = "20250305_093000_11111111";
  // Besides the good lines there is an empty line, one of spaces and a broken one, which must not
  // disturb the others. The second kS1 line has the latest start of all: if it counted, kS1 would
  // lead the list instead of ending it.
  write("sessions.jsonl",
        registry_line(kS1, "2025-03-04T09:30:00+00:00") + "\n   \n" +
            registry_line(kS2, "2025-03-05T09:30:00+00:00") + "{broken\r\n" +
            registry_line(kSame1, "2025-03-05T09:30:00+00:00") +
            registry_line(kS1, "2025-03-07T09:30:00+00:00", "\"2025-03-07T10:00:00+00:00\"") +
            registry_line(kS3, "2025-03-06T09:30:00+00:00"));
  // Every session gets points because one without any would be left out. Only kS2 gets two, which
  // lets a later check recognise it by its count.
  equity_points(kS1, {1.0});
  equity_points(kS2, {2.0, 2.5});
  equity_points(kSame1, {3.0});
  equity_points(kS3, {4.0});

  auto ids = [](const std::vector<Json>& states) {
    std::vector<std::string> out;
    for (const auto& s : states) out.push_back(s["session_id"].get<std::string>());
    return out;
  };
  const std::vector<std::string> all = {kS3, kS2, kSame1, kS1};
  EXPECT_EQ(ids(loader().load_all_sessions()), all)
      << "newest start first; equal starts by greater id; an id's first line fixes its start";
  EXPECT_EQ(ids(loader().load_all_sessions(2)), (std::vector<std::string>{kS3, kS2}));
  EXPECT_EQ(ids(loader().load_all_sessions(0)), std::vector<std::string>{});
  // A negative limit drops that many from the old end. Of four sessions, -1 leaves the three
  // newest and -4 leaves none, while 0 also means none rather than no limit.
  EXPECT_EQ(ids(loader().load_all_sessions(-1)), (std::vector<std::string>{kS3, kS2, kSame1}));
  EXPECT_EQ(ids(loader().load_all_sessions(-4)), std::vector<std::string>{});
  EXPECT_EQ(ids(loader().load_all_sessions(99)), all);
  // Index 1 is kS2, the session that was given two points.
  EXPECT_EQ(loader().load_all_sessions()[1]["equity_history"].size(), 2u);

  // The newest session has no equity points: the cut to the limit comes first, so only
  // one state comes back, not two.
  fs::remove(bot() / kS3 / "equity_history.jsonl");
  EXPECT_EQ(ids(loader().load_all_sessions(2)), (std::vector<std::string>{kS2}));
  // A kept session whose folder is gone is dropped as well.
  fs::remove_all(bot() / kS2);
  // A limit of 3 keeps kS3, kS2 and kSame1. The first has no points and the second no folder, so
  // one state is left, and kS1 does not move up to fill a gap.
  EXPECT_EQ(ids(loader().load_all_sessions(3)), (std::vector<std::string>{kSame1}));
}

TEST_F(HistoryLoaderTest, RegistryLinesThatNameNoUsableSessionArePassedOver) {
  // A start time that is missing and one that cannot be read are treated differently. The kS1 line
  // without a start is accepted and sorts last. The kS3 line with "soon" is passed over, so kS3
  // never appears although it has equity points. The first kS2 line is passed over too, but does
  // not block the good one after it.
  write("sessions.jsonl",
        "[\"" + std::string(kS1) + "\"]\n"                                    // a list
        "{\"session_id\": 12, \"start_time\": \"2025-03-09T09:30:00+00:00\"}\n"  // id not text
        "{\"session_id\": \"../b2\", \"start_time\": \"2025-03-09T09:30:00+00:00\"}\n"
        "{\"session_id\": \"" + std::string(kS2) + "\", \"start_time\": 5}\n"  // unreadable start
        "{\"session_id\": \"" + std::string(kS3) + "\", \"start_time\": \"soon\"}\n" +
        registry_line(kS2, "2025-03-05T09:30:00+00:00") +
        "{\"session_id\": \"" + std::string(kS1) + "\"}\n");  // no start time: last
  equity_points(kS1, {1.0});
  equity_points(kS2, {2.0});
  equity_points(kS3, {3.0});
  fs::create_directories(dir.path() / "logs" / "b2");
  // The neighbouring bot's folder holds a valid point, and its registry line has the newest start.
  // If "../b2" were accepted, it would show up as a first, third state.
  write_file(dir.path() / "logs" / "b2" / "equity_history.jsonl", "{\"equity\": 9}\n");

  const auto states = loader().load_all_sessions();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["session_id"], kS2) << "a later readable line of the id counts";
  EXPECT_EQ(states[1]["session_id"], kS1);
}

TEST_F(HistoryLoaderTest, NoRegistryMeansNoSessions) {
  // The session is complete and pointed to, yet load_all_sessions goes by the registry alone and
  // does not look through the folders. load_latest_session, in turn, needs no registry.
  equity_points(kS1, {1.0});
  pointer_to(kS1);
  EXPECT_TRUE(loader().load_all_sessions().empty());
  EXPECT_EQ(loader().load_latest_session()["session_id"], kS1);
}

// ---- Readers: JSON lines and CSV rules ----

TEST_F(HistoryLoaderTest, JsonLinesReadTheSameWhateverTheLineEnds) {
  // NaN and Infinity are not part of standard JSON, and the repeated key "k" is left open by it;
  // the three lines pin how the loader reads each of them. None of them holds a line break, so the
  // cases below can join them with any line end.
  const std::string a = "{\"timestamp\": \"a\", \"equity\": 1.5, \"x\": NaN}";
  const std::string b = "{\"timestamp\": \"b\", \"equity\": -Infinity, \"k\": 1, \"k\": 2}";
  const std::string c = "{\"timestamp\": \"c\", \"equity\": 3}";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"LF", a + "\n" + b + "\n" + c + "\n"},
      {"CRLF", a + "\r\n" + b + "\r\n" + c + "\r\n"},
      {"lone CR, no final end", a + "\r" + b + "\r" + c},
      {"blank lines and padding", "\n  " + a + "  \n\t\n" + b + "\r\n\r\n " + c},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    write(std::string(kS1) + "/equity_history.jsonl", cs.text);
    const Json points = loader()._load_equity_history(bot() / kS1);
    // Empty and padded lines add no points, so each variant gives exactly three.
    ASSERT_EQ(points.size(), 3u);
    // NaN compares unequal to everything, itself included, so it needs isnan where the other
    // values use an equality check.
    EXPECT_TRUE(std::isnan(points[0]["x"].get<double>()));
    EXPECT_EQ(points[1]["equity"], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(points[1]["k"], 2) << "a repeated key keeps its last value";
    EXPECT_EQ(points[2]["equity"], 3);
  }
  write(std::string(kS1) + "/equity_history.jsonl", "\xEF\xBB\xBF" + a + "\n" + c + "\n");
  EXPECT_EQ(loader()._load_equity_history(bot() / kS1).size(), 1u)
      << "the first line of a file with a byte-order mark does not decode";
}

// The expected rows fix several rules. Blank rows vanish, a doubled quote stands for one, and a
// line break inside quotes is kept. Spaces around a cell stay. A repeated column keeps its last
// cell, so for the header a,b,a the row 1,2,3,4,5 gives a = "3", with "4" and "5" gathered under
// an empty key. A short row gets nulls. An oversized cell discards the whole file, including the
// good row before it.
TEST_F(HistoryLoaderTest, SessionTradesFollowTheCsvRules) {
  struct Case {
    const char* name;
    std::string text;
    Json rows;
  } cases[] = {
      {"missing file", "", Json::array()},
      {"header only", "timestamp,symbol\r\n", Json::array()},
      {"quoted cells, blank rows, CRLF",
       "timestamp,symbol,note\r\n\r\nt1,HBL,\"a, \"\"b\"\"\r\nc\"\r\n\r\nt2,OGDC, x \r\n",
       Json::parse(R"([{"timestamp": "t1", "symbol": "HBL", "note": "a, \"b\"\r\nc"},
                       {"timestamp": "t2", "symbol": "OGDC", "note": " x "}])")},
      {"short and long rows", "a,b,a\nx\n1,2,3,4,5\n",
       Json::parse(R"([{"a": null, "b": null}, {"a": "3", "b": "2", "": ["4", "5"]}])")},
      {"format error on the last row",
       "timestamp,symbol\nt1,HBL\nt2,\"" + std::string(200000, 'x') + "\"\n", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bot());
    fs::create_directories(bot() / kS1);
    // The name is turned into a std::string because comparing two char pointers would compare
    // addresses, not text.
    if (std::string(c.name) != "missing file") write(std::string(kS1) + "/trades.csv", c.text);
    EXPECT_EQ(loader()._load_trades(bot() / kS1), c.rows);
  }
}

// ---- Flat-file fallback ----

TEST_F(HistoryLoaderTest, FallbackBuildsItsStateFromTheFlatFiles) {
  // The second row stops after the quantity. Its price and realized_pnl columns exist in the
  // header, so the missing cells become null rather than 0. Columns such as id and cost do not
  // reach the state, and realized_pnl comes out as pnl_realized.
  write("trades.csv",
        "timestamp,id,symbol,side,quantity,price,cost,commission,slippage_bps,realized_pnl,source\r\n"
        "2025-03-05T04:50:00+00:00,1,HBL,BUY,100,150.5,15050.0,10.0,5.0,0.0,b1\r\n"
        "2025-03-05T05:20:00+00:00,2,HBL,SELL,40\r\n");
  write("metrics.jsonl",
        "{\"timestamp\": \"2025-03-05T04:45:00+00:00\", \"bot_id\": \"b1\", \"equity\": 1000000.0, "
        "\"cash\": 1000000.0, \"positions_value\": 0.0, \"metrics\": {}}\n"
        "42\n"
        "{}\n"
        "{\"timestamp\": \"2025-03-05T05:30:00+00:00\", \"equity\": 1000120, \"cash\": null, "
        "\"positions_value\": 9000.5}\n");

  const Json state = loader().load_latest_session();
  EXPECT_EQ(state["session_id"], "file_telemetry");
  EXPECT_EQ(state["session_info"], Json::object());
  EXPECT_EQ(state["trades"], Json::parse(R"([
      {"timestamp": "2025-03-05T04:50:00+00:00", "symbol": "HBL", "side": "BUY", "quantity": "100",
       "price": "150.5", "pnl_realized": "0.0", "commission": 0, "note": ""},
      {"timestamp": "2025-03-05T05:20:00+00:00", "symbol": "HBL", "side": "SELL", "quantity": "40",
       "price": null, "pnl_realized": null, "commission": 0, "note": ""}])"));
  // An absent key takes a default, "" or 0.0, but a key that is present with null keeps the null.
  // The third point shows this with its cash, and the snapshot, built from that last point,
  // inherits it.
  EXPECT_EQ(state["equity_history"], Json::parse(R"([
      {"timestamp": "2025-03-05T04:45:00+00:00", "equity": 1000000.0, "cash": 1000000.0,
       "positions_value": 0.0},
      {"timestamp": "", "equity": 0.0, "cash": 0.0, "positions_value": 0.0},
      {"timestamp": "2025-03-05T05:30:00+00:00", "equity": 1000120, "cash": null,
       "positions_value": 9000.5}])"))
      << "a line that is not a record is skipped; an empty record gives the defaults";
  const Json& snap = state["snapshot"];
  EXPECT_EQ(snap["status"], "restored");
  EXPECT_EQ(snap["equity"], 1000120);
  EXPECT_TRUE(snap["cash"].is_null()) << "a stored null stays null";
  EXPECT_EQ(snap["positions_value"], 9000.5);
  EXPECT_EQ(snap["positions"], Json::array());
  EXPECT_EQ(snap["prices"], Json::object());
  EXPECT_EQ(snap["updated_at"], "2025-03-05T05:30:00+00:00");
  EXPECT_EQ(snap["last_cycle"]["timestamp"], "2025-03-05T05:30:00+00:00");
  EXPECT_EQ(snap["equity_history"], state["equity_history"]);
  EXPECT_EQ(snap["bot"], (Json{{"id", "b1"}, {"symbols", Json::array()}}));
}

// A column missing from the header gives a default, unlike a missing cell, which gives null. A
// byte-order mark becomes part of the first column's name, so "timestamp" is not found and comes
// out as "". An oversized cell ends the reading but keeps the rows before it, where the session
// reader returns none.
TEST_F(HistoryLoaderTest, FallbackTradeColumnsAndDamage) {
  struct Case {
    const char* name;
    std::string text;
    Json trades;
  } cases[] = {
      {"no realized_pnl column, a commission column",
       "timestamp,symbol,side,quantity,price,commission\nt1,HBL,BUY,1,2,9.5\n",
       Json::parse(R"([{"timestamp": "t1", "symbol": "HBL", "side": "BUY", "quantity": "1",
                        "price": "2", "pnl_realized": 0, "commission": 0, "note": ""}])")},
      {"byte-order mark before the first column name",
       "\xEF\xBB\xBFtimestamp,symbol\nt1,HBL\n",
       Json::parse(R"([{"timestamp": "", "symbol": "HBL", "side": "", "quantity": 0, "price": 0,
                        "pnl_realized": 0, "commission": 0, "note": ""}])")},
      {"format error keeps the rows before it",
       "symbol\nHBL\n\"" + std::string(200000, 'x') + "\"\nOGDC\n",
       Json::parse(R"([{"timestamp": "", "symbol": "HBL", "side": "", "quantity": 0, "price": 0,
                        "pnl_realized": 0, "commission": 0, "note": ""}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites trades.csv, the only file in play, so the folder needs no clearing
    // between rounds.
    write("trades.csv", c.text);
    const Json state = loader()._load_file_telemetry_data();
    EXPECT_EQ(state["trades"], c.trades);
    // Equality alone would accept 0.0 for 0, so the kind of number is checked as well. Each case
    // expects one trade, which makes index 0 valid.
    EXPECT_EQ(state["trades"][0]["commission"].type(), Json::value_t::number_integer);
  }
}

}  // namespace
}  // namespace stelvo::test
