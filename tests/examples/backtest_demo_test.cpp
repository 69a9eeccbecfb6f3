// The main job (backtest_demo, run by scripts/run.sh) run as a user runs it: every built-in
// strategy and a plug-in on the shipped sample, the CSV options, the --out files and the
// refusals of bad option values.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/csv.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/strategy_import.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace stelvo {
namespace {

using common::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ProgramRun;
namespace text = common::text;

// The sample: three symbols of 5,040 one-minute bars each, all inside the default window.
constexpr std::size_t kSampleBars = 3 * 5040;

// Googletest builds a new fixture object for each test, so `dir` is a separate folder each time
// and files such as bars.csv, written by many of the tests, cannot reach another one. The tests
// write their inputs under `dir` and then name them to the program by relative path, which works
// because `run` hands the same folder to `run_program`. A test that wants the exit status or
// standard error calls `run`; one that wants the figures calls `result`, which is built on it.
struct MainJob : ::testing::Test {
  test::TempDir dir;

  // Takes the arguments by value because it adds to them: the caller's list stays as it was and
  // can be used again for a second run. The returned record carries the exit status, standard
  // output and standard error apart (`status`, `out`, `err`), and a failing status is not itself a
  // test failure here, since many callers expect one.
  ProgramRun run(std::vector<std::string> args) {
    // The work folder goes in front of the caller's arguments, below the test's own folder, so
    // that the portfolio files of a run stay out of the folder that holds the inputs. Callers of
    // `run` therefore never see the default work folder; the test of two runs at once, which needs
    // it, calls `run_program` directly.
    args.insert(args.begin(), {"--work-dir", (dir / "work").string()});
    return test::run_program(STELVO_BACKTEST_DEMO_EXE, args, dir.path());
  }

  // The run's --json result; a failed run fails the test with its standard error.
  Json result(std::vector<std::string> args) {
    // Appended last, so callers list only the options they are about. A caller must not pass
    // --json itself, nor use this for a run that ought to fail: any status but 0 is recorded as a
    // test failure just below.
    args.push_back("--json");
    const auto r = run(args);
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function returning `Json`. The failure is recorded here and the function goes on to return
    // an empty object, so a caller that reads members should look at `empty()` first; otherwise a
    // failed run shows up a second time as a missing key.
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return Json::object();
    return Json::parse(r.out);
  }
};

TEST_F(MainJob, HelpListsEveryBuiltInStrategyAndPointsToTheirPage) {
  const auto r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  // The names come from the registry the test links with, not from a list written here, so a
  // strategy added to the registry must also appear in the program's help without any change to
  // this loop. An empty registry would let the loop pass without checking anything; the count of
  // strategies is held by the next test.
  for (const auto& name : strategy_import::list_strategies()) {
    EXPECT_THAT(r.out, HasSubstr(name));
  }
  EXPECT_THAT(r.out, HasSubstr("docs/strategies.md"));
  for (const char* option : {"--config", "--delimiter", "--column-mapping", "--out"}) {
    EXPECT_THAT(r.out, HasSubstr(option));
  }
  // The default run's options beside the strategy's own, and the defaults the file settles.
  EXPECT_THAT(r.out, HasSubstr(R"(Without --strategy and --config the run is dual_sma_momentum )"
                               R"(with {"fast_period": 30, "slow_period": 120}; --strategy )"
                               R"(dual_sma_momentum without --config takes the strategy's own )"
                               R"(defaults, {"fast_period": 12, "slow_period": 26}.)"));
  EXPECT_THAT(r.out, HasSubstr("[default: the file's first day]"));
  EXPECT_THAT(r.out, HasSubstr("[default: the file's last day]"));
  EXPECT_THAT(r.out, HasSubstr("those of the file's symbol column, in the order of their first rows"));
}

TEST_F(MainJob, EveryBuiltInStrategyRunsOnTheSample) {
  const auto names = strategy_import::list_strategies();
  // The count is written out on purpose. With an empty or shortened list the loop below would
  // check less and still pass, so a strategy added or removed has to be entered here as well.
  // ASSERT stops the test at once, as the runs after it take time and would say nothing more.
  ASSERT_EQ(names.size(), 15u);
  std::int64_t trades = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const Json r = result({"--strategy", name});
    // The failed run has already been recorded by `result` with its standard error, and the trace
    // names the strategy. Going on to the next name keeps one broken strategy from hiding the
    // state of the others.
    if (r.empty()) continue;
    // The report gives the class name, while the option takes the registry's key, so the expected
    // text is taken from an instance built here with an empty configuration. That also shows that
    // the strategy can be built from its defaults alone, which is what the run without --config
    // does.
    EXPECT_EQ(r.at("strategy"), strategy_import::BUILTIN_STRATEGIES().find(name)->build({}).class_name);
    EXPECT_EQ(r.at("bars"), kSampleBars);
    EXPECT_EQ(r.at("symbols"), Json::parse(R"(["OGDC","HBL","LUCK"])"));
    EXPECT_GT(r.at("final_equity").get<double>(), 0.0);
    EXPECT_EQ(r.at("trades").size(), r.at("trades_count").get<std::size_t>());
    // Trades are added up over the strategies and compared with zero once, after the loop. A
    // single strategy may well find no signal in the sample, so a check inside the loop would ask
    // too much; a total of zero would mean that no strategy reached the broker side at all.
    trades += r.at("trades_count").get<std::int64_t>();
  }
  EXPECT_GT(trades, 0);
}

// The literal 142 trades and 915045.79 pin the whole chain from the sample to the fees: a change
// to the sample, the fees, the fills or the strategy moves them. The runs after it are compared
// with this first result as complete JSON objects, so they must agree in all fields and not merely
// in these two figures.
TEST_F(MainJob, DefaultRunIsTheThirtyOverOneTwentyCrossingAndConfigReachesTheStrategy) {
  const Json by_default = result({});
  EXPECT_EQ(by_default.at("strategy"), "DualSMAMomentumStrategy");
  EXPECT_EQ(by_default.at("trades_count"), 142);
  EXPECT_EQ(by_default.at("final_equity"), 915045.79);

  const std::string config = R"({"fast_period": 30, "slow_period": 120})";
  EXPECT_EQ(result({"--strategy", "dual_sma_momentum", "--config", config}), by_default);
  // Symbols are given here in two arguments, one of them holding a comma and a blank, and in mixed
  // letter case. "ogdc, hbl" and "Luck" must become OGDC, HBL, LUCK in that order, as the compared
  // result lists its symbols in order.
  EXPECT_EQ(result({"--config", config, "--symbols", "ogdc, hbl", "Luck"}), by_default);
  test::write_file(dir / "config.json", config);
  // The same settings by two other routes: the strategy's key in capitals, and the configuration
  // as a path instead of JSON text. The path is relative and is found because the program runs
  // from `dir`, where the file was written just before.
  EXPECT_EQ(result({"--strategy", "DUAL_SMA_MOMENTUM", "--config", "config.json"}), by_default);
  // The registry's own defaults (12 over 26) trade differently.
  EXPECT_NE(result({"--strategy", "dual_sma_momentum"}).at("trades_count"), 142);
}

#ifdef STELVO_TEST_PLUGIN_DIR
TEST_F(MainJob, RunsAPlugInFileWithItsConfiguration) {
  // A user strategy's every order is a booked fill, so a short file keeps the run short:
  // twelve minutes of closes going up and down (the plug-in buys on a rise, sells on a fall).
  std::string bars = "timestamp,symbol,open,high,low,close,volume\n";
  // Eleven moves lie between these twelve closes, and the expected list of sides below follows
  // from them one by one: up, up, down, down, up, up, up, down, up, up, up gives BUY, BUY, SELL,
  // SELL, BUY, BUY, BUY, SELL, BUY, BUY, BUY. The first close has nothing before it and so gives
  // no order. A change to one value means a change to that list.
  const double closes[] = {100, 101, 102, 101, 100, 101, 103, 104, 102, 103, 104, 105};
  for (int i = 0; i < 12; ++i) {
    // The minute is 30 + i, so the bars run from 09:30 to 09:41 at offset +05:00. The two-digit
    // field holds up to i = 29; a longer series would need the hour carried as well. High and low
    // lie one above and below the close, which keeps each bar well formed while the open equals
    // the close.
    bars += fmt::format("2026-06-15T09:{:02d}:00+05:00,OGDC,{},{},{},{},1000\n", 30 + i,
                        closes[i], closes[i] + 1, closes[i] - 1, closes[i]);
  }
  test::write_file(dir / "bars.csv", bars);
  const std::string plugin = std::string(STELVO_TEST_PLUGIN_DIR) + "/one_class.so";
  // Two configurations with one expected result. The shared object holds a single strategy class,
  // so it is found without being named; naming it through `class_name` must lead to the same
  // class. The second form also shows that `class_name` may stand beside the strategy's own
  // options without being refused as an unknown key.
  for (const std::string config : {R"({"quantity": 7})",
                                   R"({"quantity": 7, "class_name": "MyStrategy"})"}) {
    SCOPED_TRACE(config);
    // Start and end are the same day, and all twelve bars of that day are expected below, so the
    // end date counts as a whole day and not as its first instant. The symbol is given in small
    // letters while the file and the trades have it as OGDC.
    const Json r = result({"--strategy", plugin, "--config", config, "--symbols", "ogdc", "--csv",
                           "bars.csv", "--start", "2026-06-15", "--end", "2026-06-15"});
    if (r.empty()) continue;
    EXPECT_EQ(r.at("strategy"), "MyStrategy");
    EXPECT_EQ(r.at("bars"), 12);
    std::vector<std::string> sides;
    for (const auto& trade : r.at("trades")) {
      EXPECT_EQ(trade.at("symbol"), "OGDC");
      // Trades with the reason END are passed over before the quantity and the side are compared.
      // The expected list holds one side for each of the eleven price moves, and a trade with that
      // reason is not an answer to a move; its quantity need not be the configured 7 either.
      if (trade.at("reason") != "END") {
        EXPECT_EQ(trade.at("quantity"), 7);
        sides.push_back(trade.at("side"));
      }
    }
    EXPECT_EQ(sides, (std::vector<std::string>{"BUY", "BUY", "SELL", "SELL", "BUY", "BUY", "BUY",
                                                "SELL", "BUY", "BUY", "BUY"}));
  }
  // A misspelt option must stop the run instead of being dropped, because the strategy would then
  // trade its default quantity unnoticed. No --csv is given here: the refusal is expected to
  // concern the key alone, and the message must quote it.
  const auto refused = run({"--strategy", plugin, "--config", R"({"qty": 7})"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("'qty'"));
}

// A plug-in that calls the library's indicator functions (`ta::rsi`, `indicators::SMA`) runs
// in the main job, which holds every function of those modules; one that calls a function no
// program has is refused with the dynamic loader's reason printed under the loader's message.
TEST_F(MainJob, RunsAPlugInThatCallsTheLibrarysIndicatorFunctions) {
  std::string bars = "timestamp,symbol,open,high,low,close,volume\n";
  // The closes climb from 100 to 105, fall to 101 and turn up again. With a period of 3 the
  // average needs a few bars before it exists, so both the climb and the fall are made longer than
  // that; a shorter fall could end before the strategy had a reason to sell.
  const double closes[] = {100, 101, 102, 103, 104, 105, 104, 103, 102, 101, 102, 103};
  for (int i = 0; i < 12; ++i) {
    bars += fmt::format("2026-06-15T09:{:02d}:00+05:00,OGDC,{},{},{},{},1000\n", 30 + i,
                        closes[i], closes[i] + 1, closes[i] - 1, closes[i]);
  }
  test::write_file(dir / "bars.csv", bars);
  const Json r = result({"--strategy", std::string(STELVO_TEST_PLUGIN_DIR) + "/uses_library.so",
                         "--config", R"({"period": 3, "quantity": 5})", "--symbols", "OGDC",
                         "--csv", "bars.csv", "--start", "2026-06-15", "--end", "2026-06-15"});
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.at("strategy"), "LibraryUser");
  // A set, not a list: how many orders come out depends on the bar at which the indicators first
  // have a value, which is not what this test is about. It asks that both sides occurred, which
  // takes values from the library's functions on the way up and on the way down.
  std::set<std::string> sides;
  for (const auto& trade : r.at("trades")) {
    if (trade.at("reason") != "END") sides.insert(trade.at("side").get<std::string>());
  }
  // The rise above the average buys, the fall below it sells.
  EXPECT_EQ(sides, (std::set<std::string>{"BUY", "SELL"}));

  const std::string unresolved = std::string(STELVO_TEST_PLUGIN_DIR) + "/missing_symbol.so";
  const auto refused = run({"--strategy", unresolved});
  EXPECT_EQ(refused.status, 1);
  // The three checks cover three parts of one report: the loader's own message, the line that
  // introduces the underlying cause, and the name of the symbol that could not be resolved.
  // Without the last a user would learn that the plug-in failed but not which function it lacks.
  EXPECT_THAT(refused.err, HasSubstr("Could not load strategy from "));
  EXPECT_THAT(refused.err, HasSubstr("caused by: "));
  EXPECT_THAT(refused.err, HasSubstr("stelvo_function_nobody_defines"));
}
#endif

// Runs started together from one folder, with one --work-dir or with the default one, each
// keep their portfolio in a file of their own: both finish with the same result, and each
// removes its own files at its end.
TEST_F(MainJob, TwoRunsAtOnceInOneFolderBothSucceed) {
  // The reference result is produced first, with nothing running beside it, through `result` and
  // so in the folder "work". Neither of the folders used by the two cases below is touched by it,
  // which matters because they are checked for being empty at the end.
  const Json alone = result({});
  ASSERT_FALSE(alone.empty());
  struct Case {
    std::vector<std::string> args;
    std::filesystem::path work;
  };
  // The first case names a folder, relative to `dir`, and the second gives none, so that the
  // program falls back to "backtests" in the folder it runs from. `work` states where the files of
  // the case are expected, for the check after both runs have ended.
  const Case cases[] = {
      {{"--work-dir", "shared", "--json"}, dir / "shared"},
      {{"--json"}, dir / "backtests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto start = [&] {
      // The launch policy is given because the default one lets the library put the call off until
      // `get()`; the two programs would then run one after the other and the test would show
      // nothing about sharing a folder. The lambdas hold `c` by reference, which is valid since
      // both futures are waited for within the same turn of the loop.
      return std::async(std::launch::async, [&] {
        return test::run_program(STELVO_BACKTEST_DEMO_EXE, c.args, dir.path());
      });
    };
    auto first = start();
    auto second = start();
    // Both runs have been started by now; waiting for the first inside `start` would have made
    // them follow each other. The loop goes over pointers because a future can be moved but not
    // copied. Inside it the name `run` means the future and hides the fixture's method.
    for (auto* run : {&first, &second}) {
      const ProgramRun r = run->get();
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.status == 0) {
        EXPECT_EQ(Json::parse(r.out), alone);
      }
    }
    // `is_empty` throws when the folder does not exist, so this line asks for two things: the
    // folder was really used by the runs, and nothing is left in it. It has to come after both
    // `get()` calls, as a run still working would have its files there.
    EXPECT_TRUE(std::filesystem::is_empty(c.work));
  }
}

// Warnings of the run (a repeated time, a symbol the file lacks) go to standard error, so
// standard output stays the JSON result alone.
TEST_F(MainJob, WarningsLeaveTheJsonResultAlone) {
  std::string text = test::read_file(STELVO_SAMPLE_CSV);
  // The inner `find` gives the line end of the header, the outer one the line end of the first
  // data row. Both positions are needed below to cut that row out whole.
  const auto first_row_end = text.find('\n', text.find('\n') + 1);
  // Puts a copy of the first data row right behind it. With the header's line end at 50 and the
  // row's at 100, the copy takes 100 - 50 = 50 characters from 51 on, thus 51 to 100 with its own
  // line end, and goes in at 101. Leaving out the `+ 1` of the insert position would place it
  // before the line end and join two rows.
  text.insert(first_row_end + 1, text.substr(text.find('\n') + 1, first_row_end - text.find('\n')));
  test::write_file(dir / "bars.csv", text);
  // OGDC, HBL and LUCK are what the sample has and NOPE is not in it. A missing symbol beside ones
  // that are present costs a warning but not the run, so the status must be 0; a run in which no
  // requested symbol is found fails instead, as a later case shows.
  const auto r = run({"--csv", "bars.csv", "--symbols", "OGDC,HBL,LUCK,NOPE", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json parsed = Json::parse(r.out);  // throws when anything else is on standard output
  EXPECT_TRUE(parsed.contains("trades"));
  EXPECT_THAT(r.err, HasSubstr("NOPE"));
}

// The sample rewritten with ";" between fields and header names no detection knows.
std::string renamed_sample() {
  std::string text = test::read_file(STELVO_SAMPLE_CSV);
  const auto header_end = text.find('\n');
  // Replaces the header's text but leaves its line end, so the rows keep their line numbers. The
  // new names are written with commas and take part in the replacement that follows, which turns
  // them and the data into fields parted by ";" in one pass.
  text.replace(0, header_end, "when,ticker,o,h,l,c,v");
  for (auto& c : text) {
    if (c == ',') c = ';';
  }
  return text;
}

TEST_F(MainJob, DelimiterAndColumnMappingReadAFileDetectionCannot) {
  test::write_file(dir / "bars.csv", renamed_sample());
  const std::string mapping =
      R"({"timestamp": "when", "symbol": "ticker", "open": "o", "high": "h", "low": "l",
          "close": "c", "volume": "v"})";
  test::write_file(dir / "mapping.json", mapping);
  // The result of the untouched sample is the measure for the two runs below. Since the renamed
  // file differs only in its separator and header names, reading it properly has to give the same
  // object in full, symbols and trades included.
  const Json on_sample = result({});

  EXPECT_EQ(result({"--csv", "bars.csv", "--delimiter", ";", "--column-mapping", mapping}),
            on_sample);
  EXPECT_EQ(result({"--csv", "bars.csv", "--delimiter", ";", "--column-mapping", "mapping.json"}),
            on_sample);
  // Without either option the same file cannot be read.
  EXPECT_EQ(run({"--csv", "bars.csv", "--column-mapping", mapping}).status, 1);
  EXPECT_EQ(run({"--csv", "bars.csv", "--delimiter", ";"}).status, 1);
}

TEST_F(MainJob, BadOptionValuesEndTheRunNamingTheValue) {
  // Three obstacles for the cases below: a file whose content is not JSON, an empty regular file
  // named "a-file" below which no output folder can be made, and an empty folder offered as a
  // strategy.
  test::write_file(dir / "bad.json", "{nope");
  test::write_file(dir / "a-file", "");
  std::filesystem::create_directory(dir / "plugins");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  // None of these cases names a CSV file, so the runs stand on the shipped sample and the value
  // under test is the sole reason to fail. `said` lists parts of the message and not its full
  // text: usually the option, the value in quotes as the user typed it, and the cause. A new
  // refusal is added as one more line.
  const Case cases[] = {
      {{"--delimiter", ";;"}, {"--delimiter", "';;'"}},
      {{"--delimiter", ""}, {"--delimiter", "''"}},
      {{"--column-mapping", "{nope"}, {"--column-mapping", "'{nope'", "Invalid JSON column mapping string"}},
      {{"--column-mapping", "bad.json"}, {"'bad.json'", "Invalid JSON in column mapping file"}},
      {{"--column-mapping", R"({"timestamp": "when", "colour": "c"})"}, {"'colour'"}},
      {{"--column-mapping", R"({"close": "c"})"}, {"timestamp column is required"}},
      {{"--column-mapping", "[1]"}, {"'[1]'", "must be an object"}},
      {{"--column-mapping", R"({"timestamp": "when", "close": "close"})"}, {"'when'"}},
      {{"--config", "{nope"}, {"--config", "'{nope'", "Invalid JSON config string"}},
      {{"--config", "bad.json"}, {"'bad.json'", "Invalid JSON in config file"}},
      {{"--strategy", "sma_momentum", "--config", R"({"fast_period": 5})"},
       {"'sma_momentum'", "'fast_period'"}},
      {{"--strategy", "sma_momentum", "--config", "{\"fast_period\": 5}"}, {"Invalid configuration for 'sma_momentum'"}},
      // --config: text beginning with "{" is JSON, anything else a file's path.
      {{"--config", "nosuch.json"}, {"--config", "Config file not found: nosuch.json"}},
      {{"--config", "[5]"}, {"--config", "Config file not found: [5]"}},
      {{"--strategy", "."}, {"Strategy '.' is a folder"}},
      {{"--strategy", "plugins"}, {"Strategy 'plugins' is a folder"}},
      {{"--start", "2026-13-01"}, {"Invalid --start '2026-13-01'"}},
      {{"--end", "2026-07-10T10:00"}, {"Invalid --end '2026-07-10T10:00'", "YYYY-MM-DD"}},
      {{"--start", "2026-06-15", "--end", "2026-06-01"},
       {"--end '2026-06-01' lies before --start '2026-06-15'"}},
      {{"--config", R"({"fast_period": "five"})"}, {"fast_period"}},
      {{"--strategy", "no_such"}, {"'no_such'", "'sma_momentum'"}},
      {{"--strategy", "missing/mine.so"}, {"Strategy file not found", "missing/mine.so"}},
      {{"--symbols", " , "}, {"--symbols", "At least one symbol must be provided."}},
      {{"--out", "a-file/out"}, {"--out", "'a-file/out'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // The message has to begin with the program's name, so nothing may be printed to standard
    // error before it, not even a warning. Together with the check for empty standard output this
    // means that a bad option is found before the run has produced anything.
    EXPECT_THAT(r.err, ::testing::StartsWith("backtest_demo: "));
    EXPECT_EQ(r.out, "");
    for (const auto& text : c.said) EXPECT_THAT(r.err, HasSubstr(text));
  }
  // A time column that does not read: the reader's message, then a note naming the column,
  // its first cells and the forms that read.
  test::write_file(dir / "dates.csv", "Date,Close\n15-Jun-2026,1\n2026/06/16,2\n15/06/2026,3\n16/06/2026,4\n");
  // All four dates are in forms the reader does not take, so no row gives a time. The complete
  // text is compared, not a part: the note quotes the first three cells and leaves out the fourth,
  // '16/06/2026', so the expected text also fixes where the list of examples ends.
  const auto r = run({"--csv", "dates.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "backtest_demo: No valid timestamps found in CSV after parsing\n"
            "  note: the time column 'Date' of 'dates.csv' begins '15-Jun-2026', '2026/06/16', "
            "'15/06/2026'; the accepted forms are an ISO 8601 date or date-time with an optional "
            "offset (2026-06-15, 2026-06-15T09:30:00+05:00, 2026-06-15 09:30:00Z), or a column of "
            "epoch numbers (seconds, milliseconds, microseconds or nanoseconds since 1970).\n");
  // The parser's own refusals end with status 2.
  EXPECT_EQ(run({"--cash", "lots"}).status, 2);
  // Status 2 belongs to what the argument parser itself turns away, here an option it does not
  // know, and status 1 to values that parse but make no sense to the job. Scripts can tell the two
  // apart, so a check moved from one place to the other changes what they see.
  EXPECT_EQ(run({"--no-such-option"}).status, 2);
}

// Rows of daily bars from `first` on, one per calendar day: "<day>,<close>,<volume>" with
// `day` written by `form`, a close that rises and falls in waves.
std::string daily_rows(date::sys_days first, int days, const std::string& symbol = "",
                       const std::function<std::string(date::year_month_day)>& form = {}) {
  std::string rows;
  // Goes by calendar days, weekends included, so `days` is also the number of bars and the last
  // day is `first` plus `days` - 1. Thirty rows from 2025-06-02 end on 2025-07-01, which is the
  // range that many of the expected reports name.
  for (int i = 0; i < days; ++i) {
    const date::year_month_day day{first + date::days{i}};
    // A wave of ten days: i % 10 from 0 to 4 gives 100 to 104, from 5 to 9 gives 105 down to 101,
    // and day 10 is at 100 again. The figures expected by the cases below, such as a first close
    // of 100.00, rest on this form, so changing it changes them.
    const double close = 100.0 + (i % 10 < 5 ? i % 10 : 10 - i % 10);
    // Without a symbol the row is "2025-06-02,100,1000"; with HBL it becomes
    // "2025-06-02,HBL,100,1000", so the caller's header must have a symbol column in second place
    // exactly when a symbol is passed. An empty `form` is tested before it is called, since
    // calling an empty `std::function` throws. The volume grows by one a day, which makes each row
    // of a series distinct.
    rows += fmt::format("{},{}{},{}\n", form ? form(day) : date::format("%F", day),
                        symbol.empty() ? "" : symbol + ",", close, 1000 + i);
  }
  return rows;
}

// Files as users have them, run as a user runs them: the report's first line, every warning
// line (in order, each named by a part of it) and the exit status. A failing run's standard
// error is checked for the parts named instead.
TEST_F(MainJob, UserFilesAreReadWholeAndEveryLeftOutRowIsSaid) {
  using date::sys_days;
  using namespace date::literals;
  // Writes 5 June 2025 as 05/06/2025. That form is not among those the reader takes, and it could
  // be the sixth of May as well, so the rows carrying it are expected to be left out and counted,
  // never guessed at.
  const auto dmy = [](date::year_month_day d) { return date::format("%d/%m/%Y", d); };
  // One file, one command line and what must come of it. The loop at the end writes `text` under
  // `file`, runs it and looks at `report`, `shown` and `same_as` when the expected status is 0, or
  // at `errors` when it is not. `warnings` counts in both events, and its length is compared too,
  // so a case must list each warning line it causes. An empty `same_as` means that no second run
  // is made.
  struct Case {
    std::string name;
    std::string file;  // the file's name
    std::string text;  // its content
    std::vector<std::string> args;
    int status;
    std::string report;                 // the first line of standard output
    std::vector<std::string> warnings;  // a part of each warning line, in order
    std::vector<std::string> errors;    // parts of standard error, for a failing run
    std::vector<std::string> shown = {};  // parts of standard output, for the figures
    std::string same_as = {};  // another text of the file whose run prints the same report
  };
  // Midnight at +05:00 is 19:00 UTC of the day before: 2024-01-02 00:00:00+05:00 is
  // 2024-01-01T19:00Z. The case that uses it expects the report to say 2024-01-02 nevertheless and
  // to match the file with bare dates, so days must not be taken from the UTC instant.
  const auto exchange_midnight = [](date::year_month_day d) {
    return date::format("%F", d) + " 00:00:00+05:00";
  };
  const std::string header = "Date,Close,Volume\n";
  // The start of the line on a file without open, high and low columns (the rest of it shows
  // the mapping read with).
  const std::string stand_in =
      "no column gives the open, the high or the low, so the close stands in for them on every "
      "bar. To read a column, name it with --column-mapping";
  // Daily rows from 2025-06-02 in other layouts: `row` writes one from its day, close and
  // volume.
  const auto rows_as = [](int days, const std::function<std::string(const std::string&, double, int)>& row) {
    std::string text;
    for (int i = 0; i < days; ++i) {
      // The start is fixed at Monday 2 June 2025, so a case chooses its length alone: 3 days end
      // on 4 June, 10 on 11 June, 20 on 21 June and 30 on 1 July. The last of these crosses into a
      // second month, which the case with a month column needs.
      const date::year_month_day day{sys_days{2025_y / 6 / 2} + date::days{i}};
      // The same wave of closes as in `daily_rows`, with the volume 1000 + i handed over as well.
      // Row writers use that volume as the day's index, by subtracting 1000 or by taking a
      // remainder, because they are given no index of their own.
      text += row(date::format("%F", day), 100.0 + (i % 10 < 5 ? i % 10 : 10 - i % 10), 1000 + i);
    }
    return text;
  };
  // Opens, highs and lows that do not read: '-', '0' and a quoted thousands value.
  const auto ohl_row = [](const std::string& d, double c, int v) {
    const int i = v - 1000;
    const std::string open = i == 0   ? "-"
                             : i == 3 ? "0"
                             : i == 5 ? "\"1,050.00\""
                                      : fmt::format("{}", c - 0.5);
    return fmt::format("{},{},{},{},{},{}\n", d, open, i < 2 ? "-" : fmt::format("{}", c + 1),
                       i == 4 ? "0.00" : fmt::format("{}", c - 1), c, v);
  };
  const auto symbol_row = [](std::string symbol) {
    // The writer returned here outlives the call that made it, so it holds its own copy of the
    // symbol; a reference to the parameter would be dangling by the time `rows_as` calls it.
    return [symbol](const std::string& d, double c, int v) {
      return fmt::format("{},{},{},{},{},{},{}\n", d, symbol, c, c + 1, c - 1, c, v);
    };
  };
  const auto dashed_dmy = [](date::year_month_day d) { return date::format("%d-%m-%Y", d); };
  // MetaStock's daily export with its dates written as ISO dates.
  const std::string meta_iso =
      "<TICKER>,<PER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>,<VOL>\n" +
      rows_as(30, [](const std::string& d, double c, int v) {
        // The time column holds 000000 on each row while the day stands in another column as an
        // ISO date. The numeric column is the one detection takes for the time, and the cases with
        // this file check that the refusal points to the column of dates, then that the mapping it
        // offers runs.
        return fmt::format("OGDC,D,{},000000,{},{},{},{},{}\n", d, c - 0.5, c + 1, c - 1, c, v);
      });
  // Open, high, low and close of a daily bar that moves within the day.
  const auto ohlc_row = [](const std::string& d, double c, int v) {
    // Shifts with periods of 3, 4 and 5 days keep open, high and low from moving in step with the
    // close, so a run that put the close in their place would give other figures. The bar stays
    // well formed: the open lies between close - 0.5 and the close, the high at least 1 above it
    // and the low at least 1 below. For v = 1000 and a close of 100 this gives 99.75, 101 and 99.
    return fmt::format("{},{},{},{},{},{}\n", d, c - 0.5 + (v % 3) * 0.25, c + 1 + (v % 4) * 0.5,
                       c - 1 - (v % 5) * 0.25, c, v);
  };
  // The same with a volume of millions, its digits grouped by `mark` (0: none).
  const auto grouped_volume_row = [](char mark) {
    return [mark](const std::string& d, double c, int v) {
      const int i = v - 1000;
      // Odd days lose 800,000, so the column mixes seven and six digits: 1281400 on day 0, and
      // 1281400 + 10350 - 800000 = 491750 on day 1. Grouped with dots these are 1.281.400 and
      // 491.750. The second alone could be a decimal number; the first, with its two dots, can
      // only be grouped, and it settles the form for the column.
      const std::string digits = std::to_string(1'281'400 + (i % 7) * 10'350 - (i % 2) * 800'000);
      std::string shown;
      for (std::size_t k = 0; k < digits.size(); ++k) {
        // A mark goes before a digit when the digits from there to the end are a multiple of
        // three. For 1281400 that holds at k = 1 (six left) and k = 4 (three left), giving
        // 1.281.400. The test for k > 0 keeps a six-digit number from starting with a mark, and a
        // mark of 0 leaves the digits plain for the file compared with.
        if (mark != 0 && k > 0 && (digits.size() - k) % 3 == 0) shown += mark;
        shown += digits[k];
      }
      return fmt::format("{},{},{},{},{},{}\n", d, c - 0.5, c + 1, c - 1, c, shown);
    };
  };
  // The same with volumes below a million, every third of them below a thousand.
  const auto small_volume_row = [](char mark) {
    return [mark](const std::string& d, double c, int v) {
      const int i = v - 1000;
      const int volume = i % 3 == 0 ? 900 + i : 56'800 + i * 1'000 + (i % 5) * 37'000;
      std::string shown = std::to_string(volume);
      // One mark is enough since the values stay below a million: 94800 has its mark put in at
      // position 2, three from the end, and becomes 94.800. Values under 1000 have no group to
      // part and are written as they are, which is the very mixture the case is about.
      if (mark != 0 && volume >= 1000) shown.insert(shown.size() - 3, 1, mark);
      return fmt::format("{},{},{},{},{},{}\n", d, c - 0.5 + (v % 3) * 0.25, c + 1, c - 1, c, shown);
    };
  };
  // The weekday of a day written YYYY-MM-DD, as "Mon".
  const auto weekday_of = [](const std::string& d) {
    // Takes the day apart by fixed positions, year at 0, month at 5 and day at 8, so it holds for
    // YYYY-MM-DD alone. For 2025-06-02 it yields "Mon", and the weekday column built from it
    // therefore agrees with the dates beside it.
    const date::year_month_day day{date::year{std::stoi(d.substr(0, 4))},
                                   date::month{static_cast<unsigned>(std::stoi(d.substr(5, 2)))},
                                   date::day{static_cast<unsigned>(std::stoi(d.substr(8, 2)))}};
    return date::format("%a", date::weekday{sys_days{day}});
  };
  // Two companies' daily bars under their names, no symbol column.
  const std::string companies =
      "Date,Company,Open,High,Low,Close,Volume\n" + rows_as(30, [](const std::string& d, double c, int v) {
        // Two rows for each date, the second company 65 above the first, so merging them would
        // make one series leap up and down. The numbered fields let both rows share the date and
        // the volume from a single argument each. Thirty days make the 60 bars expected once the
        // companies are run apart.
        return fmt::format("{0},Oil & Gas Development Company Limited,{1},{2},{3},{4},{5}\n"
                           "{0},Pakistan State Oil Company Limited,{6},{7},{8},{9},{5}\n",
                           d, c - 0.5, c + 1, c - 1, c, v, c + 64.5, c + 66, c + 64, c + 65);
      });
  // A finance library's newer exports: three header lines, the times under "Price".
  const std::string three_line_header =
      "Price,Close,High,Low,Open,Volume\nTicker,OGDC.KA,OGDC.KA,OGDC.KA,OGDC.KA,OGDC.KA\nDate,,,,,\n";
  const auto price_first_row = [](const std::string& d, double c, int v) {
    // The order follows the header of these files: close, high, low and then open, with the time
    // first under the name "Price". A writer in the usual open-high-low-close order would put the
    // prices under the wrong names without any cell failing to read.
    return fmt::format("{},{},{},{},{},{}\n", d, c, c + 1, c - 1, c - 0.5, v);
  };
  // A market-watch export: three symbols a day, the close under CURRENT, the previous close
  // (LDCP) first among the numbers.
  const std::string watch = "SYMBOL,LDCP,OPEN,HIGH,LOW,CURRENT,CHANGE,VOLUME,DATE\n" +
                            rows_as(30, [](const std::string& d, double c, int v) {
                              std::string day;
                              int k = 0;
                              for (const char* symbol : {"OGDC", "PSO", "HBL"}) {
                                // The counter raises the price by 50 from one symbol to the next,
                                // so on the first day OGDC closes at 100, PSO at 150 and HBL at
                                // 200. The previous close is written before it as the first number
                                // of the row, which is the column that is taken for the closes
                                // when none has a name that detection knows.
                                const double close = c + 50 * k++;
                                day += fmt::format("{},{},{},{},{},{},0.5,{},{}\n", symbol, close - 0.5,
                                                   close - 0.25, close + 1, close - 1, close, v, d);
                              }
                              return day;
                            });
  const Case cases[] = {
      // Every column named or passed over, and messages that name the true cause.
      {"a symbol column under a name detection does not know: refused, naming the way out",
       "ticks.csv",
       "Time,Scrip,Price,Volume\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // Both symbols have a bar at the same instant of each day, with HBL at a quarter of the
         // OGDC price. Rows of different names at one time are what speaks against a single series
         // here; files whose names never share a time run as one series further down, with no more
         // than a warning.
         return fmt::format("{0}T09:30:00+05:00,OGDC,{1},{2}\n{0}T09:30:00+05:00,HBL,{3},{2}\n", d,
                            c, v, c / 4);
       }),
       {}, 1, "", {},
       {"backtest_demo: The CSV file 'ticks.csv' has no symbol column that detection knows "
        "(symbol, sym, ticker, stock), but its column 'Scrip' names series (its first values are "
        "['OGDC', 'HBL']): run as one series, their rows would merge. To run each series apart, "
        "name that column as the symbol with --column-mapping, e.g. --column-mapping "
        "'{\"timestamp\": \"Time\", \"price\": \"Price\", \"volume\": \"Volume\", "
        "\"symbol\": \"Scrip\"}'; when the rows are one series after all, give that mapping "
        "without \"symbol\".\n"}},
      {"the same file asked for both symbols: the refusal names the column", "ticks.csv",
       "Time,Scrip,Price,Volume\n" + rows_as(3, [](const std::string& d, double c, int v) {
         // Three days are enough for the column to be recognised. Here the user asks for two
         // symbols of a file that has no symbol column as far as detection goes, so the message
         // answers that request first and names 'Scrip' as the likely remedy.
         return fmt::format("{0}T09:30:00+05:00,OGDC,{1},{2}\n{0}T09:30:00+05:00,HBL,{3},{2}\n", d,
                            c, v, c / 4);
       }),
       {"--symbols", "OGDC,HBL"}, 1, "", {},
       {"backtest_demo: The CSV file 'ticks.csv' has no symbol column, so its rows are one "
        "series, which is never traded under more than one name, here ['OGDC', 'HBL']: CSV file "
        "is configured for symbol OGDC, but HBL was requested. Either provide a CSV with symbol "
        "column, or use separate CSV files per symbol. Its column 'Scrip' names series (its "
        "first values are ['OGDC', 'HBL']): name it as the symbol column (key symbol) in the "
        "column mapping.\n"}},
      {"a close detection only guessed is left to the user in that refusal's mapping",
       "rates.csv",
       "Date,Scrip,Rate\n" + rows_as(3, [](const std::string& d, double c, int) {
         // The file has neither a close name that detection knows nor a volume. The column 'Rate'
         // would be a guess, so the mapping offered holds the placeholder "<column>" for the
         // close, where the other refusals fill in a name. Both warnings come out before the run
         // is refused, hence a failing case with entries under `warnings`.
         return fmt::format("{0},OGDC,{1}\n{0},HBL,{2}\n", d, c, c / 4);
       }),
       {}, 1, "", {"'rates.csv' has no column named close or price", "'rates.csv' has no volume"},
       {"--column-mapping '{\"timestamp\": \"Date\", \"close\": \"<column>\", \"symbol\": "
        "\"Scrip\"}'"}},
      {"the mapping that refusal names runs each series apart", "ticks.csv",
       "Time,Scrip,Price,Volume\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // The same rows as in the refused case, now with the mapping from its message. Thirty
         // days of two symbols make the 60 bars of the report, which shows that neither series
         // swallowed the other's rows. The one warning left concerns open, high and low, which
         // this file does not have.
         return fmt::format("{0}T09:30:00+05:00,OGDC,{1},{2}\n{0}T09:30:00+05:00,HBL,{3},{2}\n", d,
                            c, v, c / 4);
       }),
       {"--column-mapping",
        R"({"timestamp": "Time", "price": "Price", "volume": "Volume", "symbol": "Scrip"})"},
       0, "Backtest of DualSMAMomentumStrategy on OGDC, HBL from 2025-06-02 to 2025-07-01 (60 bars)",
       {"'ticks.csv': " + stand_in}, {}},
      {"two columns that name series: the refusal names both and offers the most symbol-like as "
       "the symbol",
       "isin.csv",
       "Time,Scrip,ISIN,Price,Volume\n" + rows_as(5, [](const std::string& d, double c, int v) {
         // 'Scrip' and 'ISIN' change together from row to row, so both would part the rows equally
         // well. The refusal has to list the two, choose one for its example, and say that the
         // other is then not read.
         return fmt::format("{0}T09:30:00+05:00,OGDC,PK0080201012,{1},{2}\n"
                            "{0}T09:30:00+05:00,HBL,PK0085101019,{3},{2}\n",
                            d, c, v, c / 4);
       }),
       {}, 1, "", {},
       {"backtest_demo: The CSV file 'isin.csv' has no symbol column that detection knows (symbol, "
        "sym, ticker, stock), but its columns 'Scrip' (its first values are ['OGDC', 'HBL']), "
        "'ISIN' (its first values are ['PK0080201012', 'PK0085101019']) name series: run as one "
        "series, their rows would merge. To run each series apart, name the most symbol-like of "
        "them, 'Scrip', as the symbol with --column-mapping, e.g. --column-mapping "
        "'{\"timestamp\": \"Time\", \"price\": \"Price\", \"volume\": \"Volume\", \"symbol\": "
        "\"Scrip\"}' ('ISIN' then is not read); when the rows are one series after all, give "
        "that mapping without \"symbol\".\n"}},
      {"company names beside two companies' daily prices: refused, naming the column and the way "
       "out",
       "co.csv", companies, {}, 1, "", {},
       {"backtest_demo: The CSV file 'co.csv' has no symbol column that detection knows (symbol, "
        "sym, ticker, stock), but its column 'Company' names series (its first values are ['Oil & "
        "Gas Development Company Limited', 'Pakistan State Oil Company Limited']): run as one "
        "series, their rows would merge. To run each series apart, name that column as the symbol "
        "with --column-mapping, e.g. --column-mapping '{\"timestamp\": \"Date\", \"open\": "
        "\"Open\", \"high\": \"High\", \"low\": \"Low\", \"close\": \"Close\", \"volume\": "
        "\"Volume\", \"symbol\": \"Company\"}'; when the rows are one series after all, give that "
        "mapping without \"symbol\".\n"}},
      {"that refusal's mapping followed: each company its own series", "co.csv", companies,
       {"--column-mapping", R"({"timestamp": "Date", "open": "Open", "high": "High", "low": "Low",
                               "close": "Close", "volume": "Volume", "symbol": "Company"})"},
       0, "Backtest of DualSMAMomentumStrategy on OIL & GAS DEVELOPMENT COMPANY LIMITED, PAKISTAN "
          "STATE OIL COMPANY LIMITED from 2025-06-02 to 2025-07-01 (60 bars)",
       {}, {}},
      {"a one-minute file of two companies, each with its own gaps: refused", "mins.csv",
       "Datetime,Security Name,Price,Volume\n" + rows_as(3, [](const std::string& d, double c, int v) {
         std::string day;
         // Within one hour OGDC has 54 bars, lacking the minutes that end in 9, and PSO has 20, at
         // multiples of three. They meet at 18 minutes; at 09:09 and 09:39 PSO stands alone. Many
         // times thus have a single row, and the column still has to be seen as naming series from
         // the times the two do share.
         for (int m = 0; m < 60; ++m) {
           // OGDC trades every minute but the tenth; PSO every third minute.
           if (m % 10 != 9) day += fmt::format("{}T09:{:02}:00+05:00,Oil & Gas Development,{},{}\n", d, m, c + m * 0.01, v);
           if (m % 3 == 0) day += fmt::format("{}T09:{:02}:00+05:00,Pakistan State Oil,{},{}\n", d, m, c + 50, v);
         }
         return day;
       }),
       {}, 1, "", {},
       {"but its column 'Security Name' names series (its first values are ['Oil & Gas "
        "Development', 'Pakistan State Oil'])"}},
      {"a weekday column in a one-series file: no series, the figures of the file without it",
       "days.csv",
       "Date,Day,Open,High,Low,Close,Volume\n" + rows_as(30, [&](const std::string& d, double c, int v) {
         // Position 11 is just behind the ten characters of the date and their comma, so
         // "2025-06-02,99.75,..." becomes "2025-06-02,Mon,99.75,...". The remaining cells come
         // from the same writer as the file given under `same_as`, so the two files differ in this
         // column and nothing else.
         return ohlc_row(d, c, v).insert(11, weekday_of(d) + ",");
       }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on DAYS from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'days.csv': the column 'Day' is not read. To read a column"}, {}, {},
       "Date,Open,High,Low,Close,Volume\n" + rows_as(30, ohlc_row)},
      {"two companies on days of their own: one series, and the line of unread columns names "
       "the companies and the mapping that reads them as symbols",
       "turns.csv",
       "Date,Company,Open,High,Low,Close,Volume\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // Even volumes belong to one company and odd ones to the other, so they take turns day by
         // day and no date has two rows. Nothing in the times contradicts a single series,
         // although prices leap by 300 between rows; the program runs it as 30 bars and tells the
         // user how to part the companies.
         const bool trg = v % 2 == 0;
         return fmt::format("{},{},{},{},{},{},{}\n", d, trg ? "TRG Pakistan Limited" : "Systems Limited",
                            trg ? c : c + 300, trg ? c + 1 : c + 301, trg ? c - 1 : c + 299,
                            trg ? c : c + 300, v);
       }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on TURNS from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'turns.csv': the column 'Company' is not read. To read a column, name it with "
        "--column-mapping under its key (open, high, low, close, price, volume or symbol) beside "
        "the columns read now, e.g. '{\"timestamp\": \"Date\", \"open\": \"Open\", \"high\": "
        "\"High\", \"low\": \"Low\", \"close\": \"Close\", \"volume\": \"Volume\", \"<key>\": "
        "\"Company\"}'. The column 'Company' holds text, its first values ['TRG Pakistan "
        "Limited', 'Systems Limited']: if they name series, name it as \"symbol\", e.g. "
        "--column-mapping '{\"timestamp\": \"Date\", \"open\": \"Open\", \"high\": \"High\", "
        "\"low\": \"Low\", \"close\": \"Close\", \"volume\": \"Volume\", \"symbol\": "
        "\"Company\"}', and each runs apart."},
       {}},
      {"one company for ten days, then another: the same line", "turns.csv",
       "Date,Company,Close,Volume\n" + rows_as(20, [](const std::string& d, double c, int v) {
         // The first ten days have volumes 1000 to 1009 and carry OGDC, the next ten carry PPL.
         // Again no date is shared, this time because one name follows the other instead of
         // alternating, and the same advice is expected.
         return fmt::format("{},{},{},{}\n", d, v < 1010 ? "OGDC" : "PPL", c, v);
       }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on TURNS from 2025-06-02 to 2025-06-21 (20 bars)",
       {"the close stands in for them on every bar. To read a column, name it with "
        "--column-mapping under its key (open, high, low, close, price, volume or symbol) beside "
        "the columns read now, e.g. '{\"timestamp\": \"Date\", \"close\": \"Close\", "
        "\"volume\": \"Volume\", \"<key>\": \"Company\"}'. The column 'Company' holds text, its first values ['OGDC', 'PPL']: if they name series, "
        "name it as \"symbol\", e.g. --column-mapping '{\"timestamp\": \"Date\", \"close\": "
        "\"Close\", \"volume\": \"Volume\", \"symbol\": \"Company\"}', and each runs apart."},
       {}},
      {"a month column and a constant sector: no series, the figures of the file without them",
       "months.csv",
       "Date,Month,Sector,Open,High,Low,Close,Volume\n" + rows_as(30, [&](const std::string& d, double c, int v) {
         // Two columns go in behind the date: the month, which changes once, from Jun to Jul on
         // the last row, and a sector that is the same throughout. Neither may split the file or
         // alter a figure, which the comparison with the plain file settles.
         return ohlc_row(d, c, v).insert(11, std::string(d.substr(5, 2) == "06" ? "Jun" : "Jul") +
                                                 ",Oil & Gas Exploration,");
       }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on MONTHS from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'months.csv': the columns 'Month' and 'Sector' are not read. To read a column"}, {}, {},
       "Date,Open,High,Low,Close,Volume\n" + rows_as(30, ohlc_row)},
      {"a daily file of 14 symbols under SCRIP, written in date blocks: refused, also with "
       "--symbols",
       "closing.csv",
       "DATE,SCRIP,OPEN,HIGH,LOW,CLOSE,VOLUME\n" +
           rows_as(5, [](const std::string& d, double c, int v) {
             // Fourteen rows per date with equal prices, so the names alone tell them apart. The
             // expected message quotes the first five and no more. Asking for one symbol with
             // --symbols does not help: the column is not known to hold symbols, so picking OGDC's
             // rows out of it is not possible.
             std::string day;
             for (const char* scrip : {"OGDC", "HBL", "LUCK", "PPL", "MCB", "UBL", "ENGRO", "FFC",
                                       "HUBC", "PSO", "MARI", "SYS", "TRG", "EFERT"}) {
               day += fmt::format("{},{},{},{},{},{},{}\n", d, scrip, c, c + 1, c - 1, c, v);
             }
             return day;
           }),
       {"--symbols", "OGDC"}, 1, "", {},
       {"its column 'SCRIP' names series (its first values are ['OGDC', 'HBL', 'LUCK', 'PPL', "
        "'MCB'])",
        "--column-mapping '{\"timestamp\": \"DATE\", \"open\": \"OPEN\", \"high\": "
        "\"HIGH\", \"low\": \"LOW\", \"close\": \"CLOSE\", \"volume\": \"VOLUME\", "
        "\"symbol\": \"SCRIP\"}'; when the rows are one series after all"}},
      {"a Total footer row under each day's symbols: skipped, its empty closes named as a "
       "footer's",
       "totals.csv",
       "Date,Symbol,Open,High,Low,Close,Volume\n" + rows_as(10, [](const std::string& d, double c, int v) {
         return fmt::format("{0},OGDC,{1},{2},{3},{1},{4}\n{0},Total,,,,,{4}\n", d, c, c + 1, c - 1, v);
       }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on OGDC from 2025-06-02 to 2025-06-11 (10 bars)",
       {"TOTAL: left out 10 rows of 'totals.csv' whose close did not read as a positive number",
        "Skipping TOTAL: none of its 10 rows with a time has a close in the column 'Close': the "
        "first close cell is empty, as in a total or footer row (lines 3, 5, 7 and 7 more)."},
       {}},
      {"a company-name column beside Symbol: the symbols are the Symbol column's", "names.csv",
       "Date,Symbol,Company,Close,Volume\n" +
           rows_as(10, [](const std::string& d, double c, int v) {
             // Both columns part the rows in the same way, but one has a name that detection knows
             // as the symbol. That one is used, and the company names are merely reported as not
             // read, with no refusal. Two symbols over ten days give the 20 bars.
             return fmt::format("{0},OGDC,Oil & Gas Development Company Limited,{1},{2}\n"
                                "{0},HBL,Habib Bank Limited,{1},{2}\n",
                                d, c, v);
           }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on OGDC, HBL from 2025-06-02 to 2025-06-11 (20 bars)",
       {"'names.csv': the column 'Company' is not read; " + stand_in}, {}},
      {"investing-style text columns of numbers (Change %, Vol.) name no series", "invest.csv",
       "Date,Price,Open,High,Low,Vol.,Change %\n" +
           rows_as(30, [](const std::string& d, double c, int v) {
             // The volume is text such as 1.21M, the last digit taken from v % 3, and the change
             // ends in a per cent sign. The cells repeat and vary as names might, yet they are
             // numbers in another dress, so they must neither be offered as the symbol nor be read
             // as a volume.
             return fmt::format("{},{},{},{},{},1.2{}M,{}\n", d, c, c, c + 1, c - 1, v % 3,
                                v % 2 == 0 ? "-0.52%" : "0.31%");
           }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on INVEST from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'invest.csv' has no volume column that detection knows (volume, vol, v, qty, quantity)",
        "'invest.csv': the columns 'Vol.' and 'Change %' are not read. 'Vol.' and 'Change %' hold "
        "numbers only in a form the reader does not take, as '1.21M' shows (a suffix such as K or "
        "M, a per cent sign or thousands separators), which no mapping reads: to read them, export "
        "their cells as plain numbers."},
       {}},
      {"a one-series file with a side column, run with a mapping that leaves out the symbol: said",
       "fills.csv",
       "Time,Side,Close,Volume\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // Buys and sells interleaved within each day.
         return fmt::format("{0}T09:30:00+05:00,BUY,{1},{2}\n{0}T09:31:00+05:00,SELL,{1},{2}\n"
                            "{0}T09:32:00+05:00,BUY,{1},{2}\n",
                            d, c, v);
       }),
       {"--column-mapping", R"({"timestamp": "Time", "close": "Close", "volume": "Volume"})"}, 0,
       "Backtest of DualSMAMomentumStrategy on FILLS from 2025-06-02 to 2025-07-01 (90 bars)",
       {"The column mapping (--column-mapping) names no symbol column, and the column 'Side' of "
        "'fills.csv' names series (its first values are ['BUY', 'SELL']): its rows run as one "
        "series. To run each series apart, name that column in the mapping (key symbol).",
        "'fills.csv': the column 'Side' is not read; " + stand_in},
       {}},
      {"a file without a header line: refused, not run without its first row", "nohead.csv",
       daily_rows(sys_days{2025_y / 6 / 2}, 30), {}, 1, "", {},
       {"backtest_demo: The first line of 'nohead.csv' looks like data, not a header: "
        "['2025-06-02', '100', '1000'], a cell of which reads as a time. The reader takes the "
        "first line for the names of the columns, so that row would not be read, and a mapping "
        "(--column-mapping) can only name columns a header names. Add a header line naming the "
        "columns, for example Date,Open,High,Low,Close,Volume.\n"}},
      {"a file of epoch numbers without a header line, mapped by its first row's values: refused",
       "epochs.csv", "1748822400,100,1000\n1748908800,101,1001\n1748995200,102,1002\n",
       {"--column-mapping", R"({"timestamp": "1748822400", "close": "100"})"}, 1, "", {},
       {"backtest_demo: The first line of 'epochs.csv' looks like data, not a header: "
        "['1748822400', '100', '1000'], every cell a number."}},
      {"a table saved with its index: the hint names the column as the reader does", "index.csv",
       ",Open,High,Low,Close,Volume\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // The header begins with a comma, so its first cell is empty although the column below
         // holds the dates. The reader gives such a column a name made from its position,
         // 'Unnamed: 0', and the hint must use exactly that name, as a mapping written with any
         // other would not find it.
         return fmt::format("{},{},{},{},{},{}\n", d, c, c + 1, c - 1, c, v);
       }),
       {}, 1, "", {},
       {"Please specify column_mapping manually.\n"
        "  hint: the header's column 1 has no name; the reader calls it 'Unnamed: 0'. When it "
        "holds the times, name it so with --column-mapping, e.g. '{\"timestamp\": \"Unnamed: "
        "0\", \"open\": \"Open\", \"high\": \"High\", \"low\": \"Low\", \"close\": "
        "\"Close\", \"volume\": \"Volume\"}', or write a name for it in the header (Date).\n"}},
      {"a table saved with its index, mapped with an empty name: the name that works",
       "index.csv",
       ",Open,High,Low,Close,Volume\n" + rows_as(3, [](const std::string& d, double c, int v) {
         return fmt::format("{},{},{},{},{},{}\n", d, c, c + 1, c - 1, c, v);
       }),
       {"--column-mapping", R"({"timestamp": "", "close": "Close"})"}, 1, "", {},
       {"timestamp column is required\n"
        "  hint: a column whose header cell is empty has the name the reader gives it, 'Unnamed: "
        "<its position from 0>': for the first column, '{\"timestamp\": \"Unnamed: 0\", ...}'; "
        "or write a name for it in the header.\n"}},
      {"the mapping that hint names runs", "index.csv",
       ",Open,High,Low,Close,Volume\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // The same file with the name from the hint: all 30 rows are read and no warning is
         // expected, as the mapping accounts for each of the six columns.
         return fmt::format("{},{},{},{},{},{}\n", d, c, c + 1, c - 1, c, v);
       }),
       {"--column-mapping", R"({"timestamp": "Unnamed: 0", "open": "Open", "high": "High",
                               "low": "Low", "close": "Close", "volume": "Volume"})"},
       0, "Backtest of DualSMAMomentumStrategy on INDEX from 2025-06-02 to 2025-07-01 (30 bars)",
       {}, {}},
      {"a window of Eid, a weekend and Pakistan Day inside the file: no PSX trading day",
       "march.csv",
       header + daily_rows(sys_days{2026_y / 3 / 16}, 4) + daily_rows(sys_days{2026_y / 3 / 24}, 4),
       {"--start", "2026-03-20", "--end", "2026-03-23"}, 1, "",
       {"Skipping MARCH: it has no bar in the window from 2026-03-20 to 2026-03-23; its rows run "
        "from 2026-03-16T00:00:00+00:00 to 2026-03-27T00:00:00+00:00.",
        "Left out 8 rows of 'march.csv' outside the window from 2026-03-20 to 2026-03-23"},
       {"backtest_demo: No bars for any of the symbols ['MARCH'] from 2026-03-20 to 2026-03-23 in "
        "'march.csv': the window holds no PSX trading day of the file, whose bars of them run "
        "from 2026-03-16T00:00:00+00:00 to 2026-03-27T00:00:00+00:00.\n"
        "  hint: the file has no bar on any day of the window (weekends and PSX holidays have "
        "none): widen it, or leave out --start and --end to run on the whole file.\n"}},
      {"a window past the file's end: the job's own line, no None", "march.csv",
       header + daily_rows(sys_days{2026_y / 3 / 16}, 4) + daily_rows(sys_days{2026_y / 3 / 24}, 4),
       {"--start", "2026-12-20"}, 1, "",
       {"Skipping MARCH: it has no bar in the window from 2026-12-20 on; its rows run from "
        "2026-03-16T00:00:00+00:00 to 2026-03-27T00:00:00+00:00.",
        "Left out 8 rows of 'march.csv' outside the window from 2026-12-20 on"},
       {"backtest_demo: No bars for any of the symbols ['MARCH'] from 2026-12-20 on in "
        "'march.csv': the file's bars of them run from 2026-03-16T00:00:00+00:00 to "
        "2026-03-27T00:00:00+00:00.\n"
        "  hint: give --start and --end inside the file's times"}},
      {"rows left out at both ends: the report's days are those of the bars run", "left.csv",
       header + "2025-06-01,-,5\n" + daily_rows(sys_days{2025_y / 6 / 2}, 30) + "2025-07-02,-,5\n",
       {}, 0, "Backtest of DualSMAMomentumStrategy on LEFT from 2025-06-02 to 2025-07-01 (30 bars)",
       {"LEFT: left out 2 rows of 'left.csv' whose close did not read as a positive number, the "
        "first '-' (lines 2 and 33).",
        "'left.csv': " + stand_in},
       {}},
      {"a header name holding U+202E: shown escaped, also in the mapping's example", "rtl.csv",
       "Date\u202e,Rate,Volume\n" + daily_rows(sys_days{2025_y / 6 / 2}, 30), {}, 0,
       "Backtest of DualSMAMomentumStrategy on RTL from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'rtl.csv' has no column named close or price (close, c, closing_price, price, p, "
        "last_price, last): the closes are read from 'Rate', the first column of numbers. To read "
        "another, name it with --column-mapping, e.g. '{\"timestamp\": \"Date\\u202e\", "
        "\"close\": \"<column>\", \"volume\": \"Volume\"}'; the columns are ['Date\\u202e', "
        "'Rate', 'Volume'].",
        "'rtl.csv': " + stand_in},
       {}},
      {"a daily file with no symbol column: one series named after the file, all of it",
       "ogdc.csv", header + daily_rows(sys_days{2025_y / 12 / 20}, 30), {}, 0,
       "Backtest of DualSMAMomentumStrategy on OGDC from 2025-12-20 to 2026-01-18 (30 bars)",
       {"'ogdc.csv': " + stand_in}, {}},
      {"the same file named with --symbols", "ogdc.csv", header + daily_rows(sys_days{2025_y / 12 / 20}, 30),
       {"--symbols", "hbl"}, 0,
       "Backtest of DualSMAMomentumStrategy on HBL from 2025-12-20 to 2026-01-18 (30 bars)",
       {"'ogdc.csv': " + stand_in}, {}},
      {"one series under two names is refused", "ogdc.csv",
       header + daily_rows(sys_days{2025_y / 12 / 20}, 30), {"--symbols", "OGDC,HBL"}, 1, "", {},
       {"The CSV file 'ogdc.csv' has no symbol column", "['OGDC', 'HBL']",
        "CSV file is configured for symbol OGDC, but HBL was requested."}},
      {"a file name that is no symbol asks for --symbols", "my bars (2025).csv",
       header + daily_rows(sys_days{2025_y / 12 / 20}, 3), {}, 1, "", {},
       {"'my bars (2025)' is no usable symbol name", "--symbols"}},
      {"a 2024 file runs on its own days", "bars.csv",
       "date,symbol,close,volume\n" + daily_rows(sys_days{2024_y / 3 / 1}, 20, "HBL") +
           daily_rows(sys_days{2024_y / 3 / 5}, 10, "UBL"),
       {}, 0, "Backtest of DualSMAMomentumStrategy on HBL, UBL from 2024-03-01 to 2024-03-20 (30 bars)",
       {"'bars.csv': " + stand_in}, {}},
      {"one bound given: the other is the file's, the rows outside are counted", "bars.csv",
       "date,symbol,close,volume\n" + daily_rows(sys_days{2024_y / 3 / 1}, 20, "HBL"),
       {"--start", "2024-03-11"}, 0,
       "Backtest of DualSMAMomentumStrategy on HBL from 2024-03-11 to 2024-03-20 (10 bars)",
       {"Left out 10 rows of 'bars.csv' outside the window from 2024-03-11 on; the file's bars "
        "run from 2024-03-01T00:00:00+00:00 to 2024-03-20T00:00:00+00:00.",
        "'bars.csv': " + stand_in},
       {}},
      {"a 2024 file outside the window given: the file's own times", "bars.csv",
       "date,symbol,close,volume\n" + daily_rows(sys_days{2024_y / 3 / 1}, 20, "HBL"),
       {"--start", "2026-06-15", "--end", "2026-07-10"}, 1, "",
       {"Skipping HBL: it has no bar in the window from 2026-06-15 to 2026-07-10; its rows run "
        "from 2024-03-01T00:00:00+00:00 to 2024-03-20T00:00:00+00:00.",
        "Left out 20 rows of 'bars.csv' outside the window from 2026-06-15 to 2026-07-10"},
       {"No bars for any of the symbols ['HBL'] from 2026-06-15 to 2026-07-10 in 'bars.csv': the "
        "file's bars of them run from 2024-03-01T00:00:00+00:00 to 2024-03-20T00:00:00+00:00.",
        "hint: give --start and --end inside the file's times"}},
      {"mixed date forms: the rows whose time does not read are said", "mixed.csv",
       header + daily_rows(sys_days{2025_y / 6 / 2}, 3) +
           daily_rows(sys_days{2025_y / 6 / 5}, 11, "", dmy),
       {}, 0, "Backtest of DualSMAMomentumStrategy on MIXED from 2025-06-02 to 2025-06-04 (3 bars)",
       {"MIXED: left out 11 rows of 'mixed.csv' whose time did not read, the first '05/06/2025' "
        "(lines 5, 6, 7 and 8 more). The accepted forms are an ISO 8601 date or date-time with an "
        "optional offset",
        "'mixed.csv': " + stand_in},
       {}},
      {"quoted volumes with thousands separators: read in that form, and said", "vol.csv",
       "Date,Close,Volume\n2025-06-02,100,\"1,507,780\"\n2025-06-03,101,\"2,000\"\n2025-06-04,102,300\n",
       {}, 0, "Backtest of DualSMAMomentumStrategy on VOL from 2025-06-02 to 2025-06-04 (3 bars)",
       {"The volumes of 'vol.csv' (column 'Volume') are written with digits grouped by ',', as "
        "'1,507,780' (line 2) shows: every cell of the column is read so.",
        "'vol.csv': " + stand_in},
       {}},
      {"times without an offset are read as UTC, and are said", "bars.csv",
       "timestamp,symbol,close\n2026-06-15 09:30:00,OGDC,1\n2026-06-15 09:31:00,OGDC,2\n"
       "2026-06-15T09:30:00,HBL,3\n",
       {}, 0, "Backtest of DualSMAMomentumStrategy on OGDC, HBL from 2026-06-15 to 2026-06-15 (3 bars)",
       {"OGDC: 2 times of 'bars.csv' have a time of day but no offset and are read as UTC, the "
        "first '2026-06-15 09:30:00'. For exchange time, add the offset: '2026-06-15 09:30:00+05:00'.",
        "HBL: 1 time of 'bars.csv' has a time of day", "'bars.csv' has no volume column",
        "'bars.csv': " + stand_in},
       {}},
      {"a ';' file without --delimiter", "semi.csv",
       "timestamp;symbol;close\n2026-06-15T09:30:00+05:00;OGDC;1\n", {}, 1, "", {},
       {"backtest_demo: Could not auto-detect price column. Found columns: "
        "['timestamp;symbol;close']. Please specify column_mapping manually.\n"
        "  hint: the header of 'semi.csv' reads as one column, 'timestamp;symbol;close', which "
        "holds ';': when that separates the file's fields, give --delimiter ';'.\n"}},
      {"a tab file without --delimiter", "tabs.csv",
       "timestamp\tclose\n2026-06-15T09:30:00+05:00\t1\n", {}, 1, "", {},
       {"which holds '\\t': when that separates the file's fields, give --delimiter $'\\t'."}},
      {"an empty file", "empty.csv", "", {}, 1, "", {},
       {"backtest_demo: The CSV file 'empty.csv' is empty: it holds no header and no rows.\n"
        "  caused by: Failed to read CSV header: \n"}},
      // The run and the result.
      {"a complete 2026 file runs through the candle database's known gap, as if dated 2025",
       "ogdc.csv", header + daily_rows(sys_days{2026_y / 5 / 1}, 90), {"--strategy", "sma_momentum"},
       0, "Backtest of SMAMomentumStrategy on OGDC from 2026-05-01 to 2026-07-29 (90 bars)",
       {"'ogdc.csv': " + stand_in}, {},
       {"Final equity (PKR)              798,947.69        1,005,389.79\n"
        "Total return                      -20.11 %              0.54 %\n",
        "Trades                                  14                   2\n"}},
      {"a day written twice: both sides leave the repeat out, with no word of merging columns",
       "twice.csv",
       header + daily_rows(sys_days{2025_y / 6 / 2}, 10) + "2025-06-11,1000,5\n" +
           daily_rows(sys_days{2025_y / 6 / 12}, 20),
       {}, 0, "Backtest of DualSMAMomentumStrategy on TWICE from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'twice.csv': " + stand_in,
        "TWICE: 1 row repeats an earlier time of the symbol and was left out (the first row of "
        "each time in file order is kept): 1 with other prices or volume than the row kept (line "
        "12), the first at 2025-06-11T00:00:00+00:00: rows of another series, or prices revised "
        "later."},
       {},
       {"Max drawdown                        0.00 %              4.76 %\n"
        "Volatility                          0.00 %             15.94 %\n"}},
      {"daily bars at exchange midnight run as the same days written as dates", "ogdc.csv",
       header + daily_rows(sys_days{2024_y / 1 / 2}, 60, "", exchange_midnight),
       {"--strategy", "sma_momentum", "--start", "2024-01-02"}, 0,
       "Backtest of SMAMomentumStrategy on OGDC from 2024-01-02 to 2024-03-01 (60 bars)",
       {"'ogdc.csv': " + stand_in}, {},
       {"Trades                                   8                   2\n"},
       header + daily_rows(sys_days{2024_y / 1 / 2}, 60)},
      {"a symbol buy-and-hold cannot buy is named in the report with the reason", "two.csv",
       "date,symbol,close,volume\n" + daily_rows(sys_days{2025_y / 6 / 2}, 5, "AAA") +
           "2025-06-02,BBB,600,1000\n2025-06-03,BBB,600,1000\n",
       {"--cash", "1000"}, 0,
       "Backtest of DualSMAMomentumStrategy on AAA, BBB from 2025-06-02 to 2025-06-06 (7 bars)",
       {"'two.csv': " + stand_in}, {},
       {"\nBuy and hold skipped: BBB (one share at its first open, 600.00, costs more with its "
        "fees than its share of the cash, 500.00)\n"}},
      // Columns taken or left out, prices that do not hold, and the messages of failures.
      {"an export whose last column 'Stock Splits' holds \"ts\": the column 'Date' is the time",
       "export.csv",
       "Date,Open,High,Low,Close,Volume,Dividends,Stock Splits\n" +
           rows_as(30, [](const std::string& d, double c, int v) {
             // The two trailing columns hold 0.0 and have no role in a run. The times must come
             // from 'Date' even though another header name contains a piece of text that looks
             // like a time column's name.
             return fmt::format("{},{},{},{},{},{},0.0,0.0\n", d, c, c + 1, c - 1, c, v);
           }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on EXPORT from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'export.csv': the columns 'Dividends' and 'Stock Splits' are not read. To read a column"},
       {}},
      {"a closing-rate file whose first column of numbers is the turnover: said", "rates.csv",
       "Date,Symbol,Company,Turnover,Prev.Rate,Open Rate,Highest,Lowest,Last Rate\n" +
           rows_as(30, [](const std::string& d, double c, int v) {
             // The turnover is the first column of numbers, 2,800,000 on the first day, and is
             // taken for the close while the real one stands last. The run goes through, so the
             // warning is the user's one sign that the prices are not prices; it offers 'Last
             // Rate' as the close and 'Turnover' as the volume.
             return fmt::format("{},OGDC,Oil & Gas,{},{},{},{},{},{}\n", d, 2800 * v, c, c, c + 1, c - 1, c);
           }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on OGDC from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'rates.csv' has no column named close or price (close, c, closing_price, price, p, "
        "last_price, last): the closes are read from 'Turnover', the first column of numbers. To "
        "read another, name it with --column-mapping, e.g. '{\"timestamp\": \"Date\", \"open\": "
        "\"Open Rate\", \"high\": \"Highest\", \"low\": \"Lowest\", \"close\": \"Last Rate\", "
        "\"volume\": \"Turnover\", \"symbol\": \"Symbol\"}'; the columns are ['Date', 'Symbol', 'Company', 'Turnover', 'Prev.Rate', "
        "'Open Rate', 'Highest', 'Lowest', 'Last Rate'].",
        "'rates.csv' has no volume column that detection knows (volume, vol, v, qty, quantity): "
        "every volume counts as 0",
        "'rates.csv': the columns 'Company', 'Prev.Rate', 'Open Rate', 'Highest', 'Lowest' and "
        "'Last Rate' are not read; " + stand_in + " under its key (open, high, low, close, price, "
        "volume or symbol) beside the columns read now, e.g. '{\"timestamp\": \"Date\", \"open\": "
        "\"Open Rate\", \"high\": \"Highest\", \"low\": \"Lowest\", \"close\": \"Last Rate\", "
        "\"volume\": \"Turnover\", \"symbol\": \"Symbol\"}'."},
       {}},
      {"a 'Close Price' column is no close name: the line names it beside the column read",
       "luck.csv",
       "Date,Open Price,High Price,Low Price,Close Price\n" +
           rows_as(30, [](const std::string& d, double c, int) {
             // The closes are taken from 'Open Price' here, because the fallback goes by position
             // and not by likeness. Open and close are equal in these rows, so the figures alone
             // would not give the choice away; the text of the warning has to.
             return fmt::format("{},{},{},{},{}\n", d, c, c + 1, c - 1, c);
           }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on LUCK from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'luck.csv' has no column named close or price (close, c, closing_price, price, p, "
        "last_price, last) ('Close Price' is not one of these names): the closes are read from "
        "'Open Price', the first column of numbers.",
        "'luck.csv' has no volume column",
        "'luck.csv': the columns 'High Price', 'Low Price' and 'Close Price' are not read; " + stand_in},
       {}},
      {"NaN, infinite, zero and negative cells: the close drops its row, the others fall back",
       "prices.csv",
       "Date,Open,Close,Volume\n2025-06-02,NaN,100,1000\n2025-06-03,101,NaN,1000\n"
       "2025-06-04,102,inf,1000\n2025-06-05,103,0,1000\n2025-06-06,104,-5,1000\n"
       "2025-06-09,-1,110,inf\n2025-06-10,111,120,-3\n",
       {}, 0, "Backtest of DualSMAMomentumStrategy on PRICES from 2025-06-02 to 2025-06-10 (3 bars)",
       {"PRICES: left out 4 rows of 'prices.csv' whose close did not read as a positive number, "
        "the first 'NaN' (lines 3, 4, 5 and 1 more).",
        "PRICES: 2 open cells of 'prices.csv' (column 'Open') did not read as positive numbers and "
        "took the close of their row, the first 'NaN' (lines 2 and 7).",
        "PRICES: 2 volume cells of 'prices.csv' did not read as numbers of 0 or more and count as "
        "0, the first 'inf' (lines 7 and 8).",
        "'prices.csv': no column gives the high or the low, so the close stands in for them on "
        "every bar."},
       {},
       {"Buy and hold entered PRICES at its first close, 100.00: the open cell 'NaN' of that bar "
        "(line 2) did not read.\n",
        "Final equity (PKR)            1,000,000.00        1,166,352.78\n",
        "Max drawdown                        0.00 %              0.00 %\n"}},
      {"yyyymmdd dates read as seconds since 1970: refused", "ymd.csv",
       header + daily_rows(sys_days{2025_y / 6 / 2}, 30, "",
                           [](date::year_month_day d) { return date::format("%Y%m%d", d); }),
       {}, 1, "", {},
       {"backtest_demo: The time column 'Date' of 'ymd.csv' holds numbers, which count from 1970 "
        "in seconds, milliseconds, microseconds or nanoseconds by their size: its earliest cell "
        "'20250602' (line 2) became 1970-08-23T09:10:02+00:00, before 1980, so the column holds no "
        "bar times that read. The accepted forms are an ISO 8601 date"}},
      {"a mapping naming a column the header writes otherwise", "tickers.csv",
       "Date,Ticker,Close,Volume\n2025-06-02,HBL,1,5\n",
       {"--column-mapping", R"({"timestamp": "Date", "close": "Close", "symbol": "ticker"})"}, 1, "",
       {},
       {"backtest_demo: The column mapping (--column-mapping) names the column 'ticker' for "
        "symbol, which the header of 'tickers.csv' does not have (it has 'Ticker'). The header's "
        "columns are ['Date', 'Ticker', 'Close', 'Volume']"}},
      {"a mapping that leaves out the open, high, low and volume the file has", "mine.csv",
       "Date,Ticker,Open,High,Low,Last,Volume\n" +
           rows_as(30, [](const std::string& d, double c, int v) {
             // The mapping names the time, the close and the symbol and passes over four columns
             // that the file does have. A mapping counts as written: those columns are not filled
             // in by detection, and the warnings say what that costs, volumes of 0 and the close
             // in place of open, high and low.
             return fmt::format("{},HBL,{},{},{},{},{}\n", d, c, c + 1, c - 1, c, v);
           }),
       {"--column-mapping", R"({"timestamp": "Date", "close": "Last", "symbol": "Ticker"})"}, 0,
       "Backtest of DualSMAMomentumStrategy on HBL from 2025-06-02 to 2025-07-01 (30 bars)",
       {"The column mapping (--column-mapping) names no volume column of 'mine.csv': every volume "
        "counts as 0",
        "'mine.csv': the columns 'Open', 'High', 'Low' and 'Volume' are not read; " + stand_in +
            " under its key (open, high, low, close, price, volume or symbol) beside the columns "
            "read now, e.g. '{\"timestamp\": \"Date\", \"open\": \"Open\", \"high\": \"High\", "
            "\"low\": \"Low\", \"close\": \"Last\", \"volume\": \"Volume\", \"symbol\": "
            "\"Ticker\"}'."},
       {}},
      {"rows with an empty symbol cell: counted", "blank.csv",
       "date,symbol,close,volume\n" + daily_rows(sys_days{2025_y / 6 / 2}, 5, "HBL") +
           "2025-06-07,,101,1000\n2025-06-08, ,102,1000\n",
       {}, 0, "Backtest of DualSMAMomentumStrategy on HBL from 2025-06-02 to 2025-06-06 (5 bars)",
       {"Left out 2 rows of 'blank.csv' whose symbol cell (column 'symbol') is empty (lines 7 and 8).",
        "'blank.csv': " + stand_in},
       {}},
      {"a volume column detection does not know: every volume 0, said", "vol.csv",
       "Date,Close,Vol.\n" + daily_rows(sys_days{2025_y / 6 / 2}, 3), {}, 0,
       "Backtest of DualSMAMomentumStrategy on VOL from 2025-06-02 to 2025-06-04 (3 bars)",
       {"'vol.csv' has no volume column that detection knows (volume, vol, v, qty, quantity): "
        "every volume counts as 0, and volume-based strategies do not trade. To read one, name it "
        "with --column-mapping (key volume).",
        "'vol.csv': the column 'Vol.' is not read; " + stand_in},
       {}},
      {"closes with thousands separators: the form refused, not a window", "sep.csv",
       "Date,Close,Volume\n2025-06-02,\"7,022.17\",5\n2025-06-03,\"7,023.50\",5\n", {}, 1, "",
       {},
       {"backtest_demo: The closes of 'sep.csv' (column 'Close') are written with grouping commas: "
        "2 close cells, the first '7,022.17' (lines 2 and 3), read as numbers only with them"}},
      {"a symbol the file does not have: the file's symbols", "bars.csv",
       "date,symbol,close,volume\n" + daily_rows(sys_days{2024_y / 3 / 1}, 3, "HBL") +
           daily_rows(sys_days{2024_y / 3 / 1}, 3, "UBL"),
       {"--symbols", "NOPE"}, 1, "", {"Skipping NOPE: No data found for symbol NOPE in CSV"},
       {"backtest_demo: No bars for any of the symbols ['NOPE'] in 'bars.csv': the file has no "
        "rows of ['NOPE']; its symbols are ['HBL', 'UBL'].\n"}},
      {"a row with a field too many: its line", "extra.csv",
       "Date,Close\n2025-06-02,1\n\n2025-06-03,2,3\n", {}, 1, "", {},
       {"backtest_demo: Failed to read CSV file: Expected 2 fields in line 4, saw 3. Likely a value "
        "holds the separator ',' unquoted (quote such values), or the line ends with separators "
        "the header does not have.\n"}},
      {"a header detection cannot map: the option that maps it", "kurs.csv",
       "Datum,Kurs\n02.06.2025,1\n", {}, 1, "", {},
       {"backtest_demo: Could not auto-detect timestamp column. Found columns: ['Datum', 'Kurs']. "
        "Please specify column_mapping manually.\n"
        "  hint: name the file's columns with --column-mapping, e.g. '{\"timestamp\": \"Date\", "
        "\"close\": \"Close\"}'"}},
      {"a UTF-16 file: save it as UTF-8", "utf16.csv", "\xFF\xFE" "Date,Close\n", {}, 1, "", {},
       {"'utf-8' codec can't decode the bytes of 'utf16.csv'",
        "  hint: 'utf16.csv' is not UTF-8 text (it begins with the mark of UTF-16 text): save it "
        "as UTF-8"}},
      {"--config given a folder", "ogdc.csv", header + daily_rows(sys_days{2025_y / 6 / 2}, 3),
       {"--config", "."}, 1, "", {},
       {"backtest_demo: Invalid --config '.': '.' is a folder, not a file holding the strategy's "
        "options as JSON.\n"}},
      // Every cell accounted for: stand-ins said, bad lines and bad symbols, number forms and
      // numeric times that can only give a wrong run.
      {"opens, highs and lows with '-', '0' and a quoted thousands value: each column's stand-ins "
       "said, and buy-and-hold's entry at the first close",
       "ohl.csv", "Date,Open,High,Low,Close,Volume\n" + rows_as(30, ohl_row), {}, 0,
       "Backtest of DualSMAMomentumStrategy on OHL from 2025-06-02 to 2025-07-01 (30 bars)",
       {"OHL: 3 open cells of 'ohl.csv' (column 'Open') did not read as positive numbers and took "
        "the close of their row, the first '-' (lines 2, 5 and 7).",
        "OHL: 2 high cells of 'ohl.csv' (column 'High') did not read as positive numbers and took "
        "the close of their row, the first '-' (lines 2 and 3).",
        "OHL: 1 low cell of 'ohl.csv' (column 'Low') did not read as positive numbers and took the "
        "close of their row, the first '0.00' (line 6)."},
       {},
       {"Buy and hold entered OHL at its first close, 100.00: the open cell '-' of that bar (line "
        "2) did not read.\n"}},
      {"the same in --json: beside the benchmark", "ohl.csv",
       "Date,Open,High,Low,Close,Volume\n" + rows_as(30, ohl_row), {"--json"}, 0, "{",
       {"OHL: 3 open cells", "OHL: 2 high cells", "OHL: 1 low cell"}, {},
       {"\"benchmark_stand_in_entries\": [\n    {\n      \"symbol\": \"OHL\",\n      \"open_cell\": "
        "\"-\",\n      \"line\": 2,\n      \"price\": 100.0\n    }\n  ],\n  \"unread_columns\": []\n}"}},
      {"a suspended PSX day (OPEN 0.00, VOLUME 0): it fills at the close that stands in, said",
       "psx.csv",
       "Date,Symbol,Open,High,Low,Close,Volume\n" +
           rows_as(10, [](const std::string& d, double c, int v) {
             return v == 1004 ? fmt::format("{},OGDC,0.00,0.00,0.00,{:.2f},0\n", d, c)
                              : fmt::format("{},OGDC,{},{},{},{},{}\n", d, c, c + 1, c - 1, c, v);
           }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on OGDC from 2025-06-02 to 2025-06-11 (10 bars)",
       {"OGDC: 1 open cell of 'psx.csv' (column 'Open') did not read as positive numbers and took "
        "the close of their row, the first '0.00' (line 6).",
        "OGDC: 1 high cell of 'psx.csv' (column 'High')", "OGDC: 1 low cell of 'psx.csv' (column 'Low')"},
       {}},
      {"a mapping without a close or a price: the closes read from the open, said", "map.csv",
       "Date,Open,High,Low,Close,Volume\n" +
           rows_as(30, [](const std::string& d, double c, int v) {
             // The open is always half below the close, so it matters which column the closes are
             // read from. The mapping names the open and no close, and the open is then used for
             // it, although the header has a column called Close; the warning has to offer that
             // one.
             return fmt::format("{},{},{},{},{},{}\n", d, c - 0.5, c + 1, c - 1, c, v);
           }),
       {"--column-mapping", R"({"timestamp": "Date", "open": "Open", "volume": "Volume"})"}, 0,
       "Backtest of DualSMAMomentumStrategy on MAP from 2025-06-02 to 2025-07-01 (30 bars)",
       {"The column mapping (--column-mapping) names no close or price column of 'map.csv': the "
        "closes are read from 'Open', the open column. To read another, name it with "
        "--column-mapping, e.g. '{\"timestamp\": \"Date\", \"open\": \"Open\", \"high\": "
        "\"High\", \"low\": \"Low\", \"close\": \"Close\", \"volume\": \"Volume\"}'",
        "'map.csv': the columns 'High', 'Low' and 'Close' are not read; no column gives the high "
        "or the low, so the close stands in for them on every bar."},
       {}},
      {"two files joined and a footer: the header row and the footer's symbol left out, said",
       "joined.csv",
       "Date,Symbol,Open,High,Low,Close,Volume\n" + rows_as(10, symbol_row("OGDC")) +
           "Date,Symbol,Open,High,Low,Close,Volume\n" + rows_as(10, symbol_row("HBL")) +
           ",Total,,,,,123456\n",
       {}, 0, "Backtest of DualSMAMomentumStrategy on OGDC, HBL from 2025-06-02 to 2025-06-11 (20 bars)",
       {"Left out 1 row of 'joined.csv' equal to its header (line 12), as where two files are joined.",
        "Skipping TOTAL: its one row lacks a time that reads, the first cell '' (line 23). The "
        "accepted forms are"},
       {}},
      {"one symbol's dates written dd-mm-yyyy: that symbol skipped with its cause", "dmy.csv",
       "Date,Symbol,Close,Volume\n" + daily_rows(sys_days{2025_y / 6 / 2}, 5, "HBL") +
           daily_rows(sys_days{2025_y / 6 / 2}, 5, "UBL", dashed_dmy),
       {}, 0, "Backtest of DualSMAMomentumStrategy on HBL from 2025-06-02 to 2025-06-06 (5 bars)",
       {"Skipping UBL: none of its 5 rows has a time that reads, the first cell '02-06-2025' (lines "
        "7, 8, 9 and 2 more). The accepted forms are",
        "'dmy.csv': " + stand_in},
       {}},
      {"the same symbol asked for with --symbols: the run fails with its cause", "dmy.csv",
       "Date,Symbol,Close,Volume\n" + daily_rows(sys_days{2025_y / 6 / 2}, 5, "HBL") +
           daily_rows(sys_days{2025_y / 6 / 2}, 5, "UBL", dashed_dmy),
       {"--symbols", "HBL,UBL"}, 1, "", {},
       {"backtest_demo: No bar of UBL in 'dmy.csv' reads: none of its 5 rows has a time that "
        "reads, the first cell '02-06-2025' (lines 7, 8, 9 and 2 more)."}},
      {"MetaStock's <DTYYYYMMDD> and <TIME>: the times of 1970 refused", "meta.csv",
       "<TICKER>,<PER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>,<VOL>\n"
       "OGDC,D,20250602,000000,100,101,99,100,1000\nOGDC,D,20250603,000000,101,102,100,101,1000\n",
       {}, 1, "", {},
       {"backtest_demo: The time column '<TIME>' of 'meta.csv' holds numbers, which count from "
        "1970", "its earliest cell '000000' (line 2) became 1970-01-01T00:00:00+00:00, before 1980",
        "(seconds, milliseconds, microseconds or nanoseconds since 1970).",
        // The way out names the dates' column and every other column, and the dates' form.
        "\n  hint: the time column '<TIME>' holds times of day, '000000' on every row shown, and "
        "the dates stand in '<DTYYYYMMDD>': the rows are days. Name that column as the time with "
        "--column-mapping, e.g. '{\"timestamp\": \"<DTYYYYMMDD>\", \"open\": \"<OPEN>\", "
        "\"high\": \"<HIGH>\", \"low\": \"<LOW>\", \"close\": \"<CLOSE>\", \"volume\": "
        "\"<VOL>\", \"symbol\": \"<TICKER>\"}', with its dates written as ISO dates "
        "(2025-06-02, not 20250602): a column of numbers is read as counts since 1970.\n"}},
      {"the same with ISO dates: refused again, the hint's mapping without the dates' form",
       "meta.csv", meta_iso, {}, 1, "", {},
       {"hint: the time column '<TIME>' holds times of day, '000000' on every row shown, and the "
        "dates stand in '<DTYYYYMMDD>': the rows are days. Name that column as the time with "
        "--column-mapping, e.g. '{\"timestamp\": \"<DTYYYYMMDD>\", \"open\": \"<OPEN>\", "
        "\"high\": \"<HIGH>\", \"low\": \"<LOW>\", \"close\": \"<CLOSE>\", \"volume\": "
        "\"<VOL>\", \"symbol\": \"<TICKER>\"}'.\n"}},
      {"that mapping followed: the days run, the columns it leaves are named", "meta.csv",
       meta_iso,
       {"--column-mapping", R"({"timestamp": "<DTYYYYMMDD>", "open": "<OPEN>", "high": "<HIGH>",
                               "low": "<LOW>", "close": "<CLOSE>", "volume": "<VOL>",
                               "symbol": "<TICKER>"})"},
       0, "Backtest of DualSMAMomentumStrategy on OGDC from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'meta.csv': the columns '<PER>' and '<TIME>' are not read."}, {}},
      {"a file without its header, MetaTrader's history: the way out is a header line",
       "hbl1.csv", "2024.03.04,09:32,101.0,101.18,100.98,101.17,1800\n2024.03.04,09:33,101.2,101.3,101.1,101.2,900\n",
       {}, 1, "", {},
       {"backtest_demo: Could not auto-detect timestamp column.",
        "\n  hint: the first line of 'hbl1.csv' holds numbers ('101.0', '101.18', '100.98', …), so it "
        "looks like data, not a header: add a header line that names the columns "
        "(Date,Open,High,Low,Close,Volume, with the file's separator), with the times written as "
        "ISO dates or date-times (2025-06-02, 2025-06-02 09:30:00+05:00).\n"}},
      {"the time of day in a column of its own: named as times of day, to be joined with the "
       "dates", "ltp.csv",
       "Date,Time,LTP,Volume\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // The dates are read and the time of day beside them is left aside, the same on each row
         // here, so the rows stay 30 daily bars. The advice is to join both columns in the file,
         // because a mapping can name one column for the time and not two.
         return fmt::format("{},09:32:00,{},{}\n", d, c, v);
       }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on LTP from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'ltp.csv' has no column named close or price",
        "'Time' holds times of day, as '09:32:00' shows, which no mapping reads apart from the "
        "dates: write each row's date and time as one ISO date-time in one column (2025-06-02 "
        "09:30:00+05:00) and name it as the time (key timestamp)."},
       {}},
      {"MetaStock rows of several times a day: the hint says to join date and time", "meta.csv",
       "<TICKER>,<PER>,<DTYYYYMMDD>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>,<VOL>\n"
       "OGDC,1,20250602,093000,100,101,99,100,1000\nOGDC,1,20250602,093100,101,102,100,101,1000\n",
       {}, 1, "", {},
       {"hint: the time column '<TIME>' holds times of day ('093000'), and the dates stand in "
        "'<DTYYYYMMDD>': write each row's date and time as one ISO date-time in one column "
        "(2025-06-02 09:30:00) and name it as the time with --column-mapping (key timestamp)."}},
      {"a <DATE> column read as the time, the closes guessed from <TIME>: the hint places every "
       "column", "meta.csv",
       "<TICKER>,<PER>,<DATE>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>,<VOL>\n"
       "OGDC,D,2025-06-02,000000,100,101,99,100,1000\nOGDC,D,2025-06-03,000000,101,102,100,101,1000\n",
       {}, 1, "", {"left out 2 rows of 'meta.csv' whose close did not read as a positive number"},
       {"in the column '<TIME>', the first cell '000000'",
        "hint: the file has no column named close or price (close, c, closing_price, price, p, "
        "last_price, last), so the closes were taken from '<TIME>', the first column of numbers. "
        "Name the file's columns with --column-mapping, e.g. '{\"timestamp\": \"<DATE>\", "
        "\"open\": \"<OPEN>\", \"high\": \"<HIGH>\", \"low\": \"<LOW>\", \"close\": "
        "\"<CLOSE>\", \"volume\": \"<VOL>\", \"symbol\": \"<TICKER>\"}'."}},
      {"date and time as one number, 20240102093000: read as milliseconds of 2611, refused",
       "stamp.csv", "Time,Close,Volume\n20240102093000,100,10\n20240102093100,101,10\n", {}, 1, "",
       {},
       {"its latest cell '20240102093100' (line 3) became 2611-05-21T10:34:53.100000+00:00, after "
        "2100"}},
      {"investing-style prices, some with thousands separators: refused, not run on the rest",
       "inv.csv",
       "Date,Price,Open,High,Low,Vol.,Change %\n"
       "2025-06-02,999.50,999.50,999.50,999.50,1.23M,-0.52%\n"
       "2025-06-03,\"1,163.79\",\"1,163.79\",\"1,170.00\",\"1,150.00\",1.10M,16.44%\n"
       "2025-06-04,998.10,998.10,998.10,998.10,0.98M,-14.24%\n",
       {}, 1, "", {},
       {"backtest_demo: The closes of 'inv.csv' (column 'Price') are written with grouping commas: "
        "1 close cell, the first '1,163.79' (line 3), read as numbers only with them",
        "Export the file without thousands separators and with a decimal point"}},
      // Every header cell read or named, a missing open said, one number form per column,
      // counts with their lines and hints that work when followed.
      {"open, high and low under names detection does not know: named in the one line, the "
       "close standing in for them, buy-and-hold's entry at a close said",
       "rate.csv", "Date,Open Rate,Highest,Lowest,Close,Volume\n" + rows_as(30, ohlc_row), {}, 0,
       "Backtest of DualSMAMomentumStrategy on RATE from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'rate.csv': the columns 'Open Rate', 'Highest' and 'Lowest' are not read; no column gives "
        "the open, the high or the low, so the close stands in for them on every bar. To read a "
        "column, name it with --column-mapping under its key (open, high, low, close, price, "
        "volume or symbol) beside the columns read now, e.g. '{\"timestamp\": \"Date\", \"open\": "
        "\"Open Rate\", \"high\": \"Highest\", \"low\": \"Lowest\", \"close\": \"Close\", "
        "\"volume\": \"Volume\"}'."},
       {},
       {"Buy and hold entered RATE at its first close, 100.00: no column gives the open of that "
        "bar (line 2).\n"}},
      {"that line's mapping followed: the figures of the file whose header names them Open, High "
       "and Low",
       "rate.csv", "Date,Open Rate,Highest,Lowest,Close,Volume\n" + rows_as(30, ohlc_row),
       {"--strategy", "stochastic", "--column-mapping",
        R"({"timestamp": "Date", "open": "Open Rate", "high": "Highest", "low": "Lowest",
            "close": "Close", "volume": "Volume"})"},
       0, "Backtest of StochasticStrategy on RATE from 2025-06-02 to 2025-07-01 (30 bars)", {}, {},
       {}, "Date,Open Rate,Highest,Lowest,Close,Volume\n" + rows_as(30, ohlc_row)},
      {"the closes-taken line's mapping followed ('Close Price'): the open, high and low it does "
       "not name are named in turn",
       "luck.csv", "Date,Open Price,High Price,Low Price,Close Price,Volume\n" + rows_as(30, ohlc_row),
       {"--column-mapping", R"({"timestamp": "Date", "close": "Close Price", "volume": "Volume"})"}, 0,
       "Backtest of DualSMAMomentumStrategy on LUCK from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'luck.csv': the columns 'Open Price', 'High Price' and 'Low Price' are not read; no column "
        "gives the open, the high or the low, so the close stands in for them on every bar. To read "
        "a column, name it with --column-mapping under its key (open, high, low, close, price, "
        "volume or symbol) beside the columns read now, e.g. '{\"timestamp\": \"Date\", \"open\": "
        "\"Open Price\", \"high\": \"High Price\", \"low\": \"Low Price\", \"close\": \"Close "
        "Price\", \"volume\": \"Volume\"}'."},
       {}},
      {"closes from an open-like first column under other names: the offered mapping keeps it "
       "as the open and places every other column",
       "trg.csv", "Date,Opening,Max,Min,Closing,Turnover\n" + rows_as(30, ohlc_row), {}, 0,
       "Backtest of DualSMAMomentumStrategy on TRG from 2025-06-02 to 2025-07-01 (30 bars)",
       {"the closes are read from 'Opening', the first column of numbers. To read another, name it "
        "with --column-mapping, e.g. '{\"timestamp\": \"Date\", \"open\": \"Opening\", \"high\": "
        "\"Max\", \"low\": \"Min\", \"close\": \"Closing\", \"volume\": \"Turnover\"}'",
        "'trg.csv' has no volume column that detection knows",
        "'trg.csv': the columns 'Max', 'Min', 'Closing' and 'Turnover' are not read; no column "
        "gives the open, the high or the low, so the close stands in for them on every bar. To "
        "read a column, name it with --column-mapping under its key (open, high, low, close, "
        "price, volume or symbol) beside the columns read now, e.g. '{\"timestamp\": \"Date\", "
        "\"open\": \"Opening\", \"high\": \"Max\", \"low\": \"Min\", \"close\": "
        "\"Closing\", \"volume\": \"Turnover\"}'."},
       {}},
      {"MetaTrader's <TICKVOL> beside <VOL>: the offered mapping takes the volume", "mt.csv",
       "<DATE>,<OPEN>,<HIGH>,<LOW>,<CLOSE>,<TICKVOL>,<VOL>\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // The tick volume runs from 0 to 6 and the volume from 1000 up, and the tick volume comes
         // first. The offered mapping must therefore choose by name and not take the first column
         // that has to do with volume.
         return fmt::format("{},{},{},{},{},{},{}\n", d, c - 0.5, c + 1, c - 1, c, v % 7, v);
       }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on MT from 2025-06-02 to 2025-07-01 (30 bars)",
       {"e.g. '{\"timestamp\": \"<DATE>\", \"open\": \"<OPEN>\", \"high\": \"<HIGH>\", \"low\": "
        "\"<LOW>\", \"close\": \"<CLOSE>\", \"volume\": \"<VOL>\"}'",
        "'mt.csv' has no volume column that detection knows", "'mt.csv': the columns"},
       {}},
      {"AmiBroker's <TICKER>,<DATE>,<OPEN>,…: the closes-taken line offers every column detection "
       "found, and the rest are named",
       "ami.csv", "<TICKER>,<DATE>,<OPEN>,<HIGH>,<LOW>,<CLOSE>,<VOL>\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // With its angle brackets none of the price or volume names is known to detection, so the
         // first number, '<OPEN>', serves as the close. The symbol column is the same on all rows,
         // so nothing forces the series apart, and the run is named AMI after the file and not
         // OGDC.
         return fmt::format("OGDC,{},{},{},{},{},{}\n", d, c - 0.5, c + 1, c - 1, c, v);
       }),
       {}, 0, "Backtest of DualSMAMomentumStrategy on AMI from 2025-06-02 to 2025-07-01 (30 bars)",
       {"the closes are read from '<OPEN>', the first column of numbers. To read another, name it "
        "with --column-mapping, e.g. '{\"timestamp\": \"<DATE>\", \"open\": \"<OPEN>\", \"high\": "
        "\"<HIGH>\", \"low\": \"<LOW>\", \"close\": \"<CLOSE>\", \"volume\": \"<VOL>\", "
        "\"symbol\": \"<TICKER>\"}'",
        "'ami.csv' has no volume column that detection knows",
        "'ami.csv': the columns '<TICKER>', '<HIGH>', '<LOW>', '<CLOSE>' and '<VOL>' are not read; "
        "no column gives the open, the high or the low"},
       {}},
      {"no open column: buy-and-hold's entry at the first close in --json, the cell null",
       "hl.csv", "Date,High,Low,Close,Volume\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // Without an open column, buy-and-hold can enter only at a close. The JSON marks this
         // with a null `open_cell`, whereas a file whose open cell failed to read gives the text
         // of the cell, '-' in the earlier case. The line is 2 and the price 100.0 in both.
         return fmt::format("{},{},{},{},{}\n", d, c + 1, c - 1, c, v);
       }),
       {"--json"}, 0, "{",
       {"'hl.csv': no column gives the open, so the close stands in for it on every bar."}, {},
       {"\"benchmark_stand_in_entries\": [\n    {\n      \"symbol\": \"HL\",\n      \"open_cell\": "
        "null,\n      \"line\": 2,\n      \"price\": 100.0\n    }\n  ],\n  \"unread_columns\": []\n}"}},
      {"volumes grouped with dots: read in that form, said, and run as the same volumes written "
       "plainly",
       "vols.csv", "Date,Open,High,Low,Close,Volume\n" + rows_as(30, grouped_volume_row('.')),
       {"--strategy", "obv_momentum"}, 0,
       "Backtest of OBVMomentumStrategy on VOLS from 2025-06-02 to 2025-07-01 (30 bars)",
       {"The volumes of 'vols.csv' (column 'Volume') are written with digits grouped by '.', as "
        "'1.281.400' (line 2) shows: every cell of the column is read so."},
       {}, {}, "Date,Open,High,Low,Close,Volume\n" + rows_as(30, grouped_volume_row(0))},
      {"volumes grouped with dots, none reaching a million: digits alone beside one dot and "
       "three digits read in that form, said, and run as the same volumes written plainly",
       "vols.csv", "Date,Open,High,Low,Close,Volume\n" + rows_as(30, small_volume_row('.')),
       {"--strategy", "obv_momentum"}, 0,
       "Backtest of OBVMomentumStrategy on VOLS from 2025-06-02 to 2025-07-01 (30 bars)",
       {"The volumes of 'vols.csv' (column 'Volume') are written with digits grouped by '.', as "
        "'94.800' (line 3) beside '900' (line 2) shows (a writer of decimals would write "
        "900.000): every cell of the column is read so."},
       {}, {}, "Date,Open,High,Low,Close,Volume\n" + rows_as(30, small_volume_row(0))},
      {"every volume one dot and three digits: read as decimals, and said", "vols.csv",
       "Date,Open,High,Low,Close,Volume\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // Volume 1000 is written as 100.000, 1001 as 101.100 and 1002 as 102.200, the three
         // examples of the warning. No cell stands out as grouped or as plain, so nothing in the
         // column decides between thousands and decimals; decimals are assumed and the user is
         // told.
         return fmt::format("{},{},{},{},{},{}.{}00\n", d, c - 0.5, c + 1, c - 1, c, v % 900, v % 10);
       }),
       {"--strategy", "obv_momentum"}, 0,
       "Backtest of OBVMomentumStrategy on VOLS from 2025-06-02 to 2025-07-01 (30 bars)",
       {"Every volume of 'vols.csv' (column 'Volume') has one '.' and three digits after it, as "
        "'100.000' (line 2), '101.100' (line 3), '102.200' (line 4): they are read as decimals "
        "('100.000' as 100). Volumes are share counts: if the '.' groups thousands, export the "
        "column without separators."},
       {}, {}, "Date,Open,High,Low,Close,Volume\n" + rows_as(30, [](const std::string& d, double c, int v) {
         // The same numbers without the padding zeros, 100.0, 101.1 and 102.2. Equal output from
         // both files shows that the padded ones were read as decimals and not multiplied by a
         // thousand.
         return fmt::format("{},{},{},{},{},{}.{}\n", d, c - 0.5, c + 1, c - 1, c, v % 900, v % 10);
       })},
      {"a volume column in two forms: left unread, said, every volume 0", "vols.csv",
       "Date,Open,High,Low,Close,Volume\n" + rows_as(30, grouped_volume_row('.')) +
           "2025-07-02,100,101,99,100,694.8\n",
       {}, 0, "Backtest of DualSMAMomentumStrategy on VOLS from 2025-06-02 to 2025-07-02 (31 bars)",
       {"The column 'Volume' of 'vols.csv' is not read: its volumes are written with digits grouped "
        "by '.', as '1.281.400' (line 2) shows, but 1 cell holds a number written otherwise, the "
        "first '694.8' (line 32), and no one form reads them all; every volume counts as 0.",
        "'vols.csv': the column 'Volume' is not read. 'Volume' holds numbers written in more than "
        "one form, which no mapping reads: export it in one form."},
       {}},
      {"closes grouped with dots: refused", "dots.csv",
       "Date,Close,Volume\n2025-06-02,1.163.790,5\n2025-06-03,1.170.000,5\n2025-06-04,998.5,5\n",
       {}, 1, "", {},
       {"backtest_demo: The closes of 'dots.csv' (column 'Close') are written with grouping dots: 2 "
        "close cells, the first '1.163.790' (lines 2 and 3)"}},
      {"a repeated day: the duplicate said apart from the row with other prices, with their lines",
       "again.csv",
       header + daily_rows(sys_days{2025_y / 6 / 2}, 10) + "2025-06-04,102,1002\n2025-06-05,150,9\n" +
           daily_rows(sys_days{2025_y / 6 / 12}, 20),
       {}, 0, "Backtest of DualSMAMomentumStrategy on AGAIN from 2025-06-02 to 2025-07-01 (30 bars)",
       {"'again.csv': " + stand_in,
        "AGAIN: 2 rows repeat an earlier time of the symbol and were left out (the first row of "
        "each time in file order is kept): 1 the same as the row kept (line 12); 1 with other "
        "prices or volume than the row kept (line 13), the first at 2025-06-05T00:00:00+00:00: rows "
        "of another series, or prices revised later."},
       {}},
      {"two exports joined, each with a byte-order mark: the second header left out as a header",
       "joined.csv",
       "\xEF\xBB\xBF" "Date,Symbol,Open,High,Low,Close,Volume\n" + rows_as(10, symbol_row("OGDC")) +
           "\xEF\xBB\xBF" "Date,Symbol,Open,High,Low,Close,Volume\n" + rows_as(10, symbol_row("HBL")),
       {}, 0, "Backtest of DualSMAMomentumStrategy on OGDC, HBL from 2025-06-02 to 2025-06-11 (20 bars)",
       {"Left out 1 row of 'joined.csv' equal to its header (line 12), as where two files are "
        "joined."},
       {}},
      {"title lines above the header: refused, naming the header's line", "title.csv",
       "OGDC Historical Data\nExported 2025-07-02 10:15\n\nDate,Open,High,Low,Close,Volume\n" +
           rows_as(5, ohlc_row),
       {}, 1, "", {},
       {"backtest_demo: The first line of 'title.csv' is no header: ['OGDC Historical Data']. Line 4 "
        "holds the names of the columns (['Date', 'Open', 'High', 'Low', 'Close', 'Volume']): remove "
        "the 3 lines above it, so that the names come first, and run again.\n"}},
      {"a finance library's three header lines: the hint names the time column the first line "
       "names",
       "ogdc.csv", three_line_header + rows_as(30, price_first_row), {}, 1, "", {},
       {"Could not auto-detect timestamp column.",
        "  hint: line 3 names the times 'Date' in the column the first line names 'Price' (the "
        "header runs over several lines): read the file with --column-mapping '{\"timestamp\": "
        "\"Price\", \"open\": \"Open\", \"high\": \"High\", \"low\": \"Low\", \"close\": \"Close\", "
        "\"volume\": \"Volume\"}'; lines 2 and 3 are then left out as rows whose time does not "
        "read.\n"}},
      {"that hint followed: the bars of the rows below the three lines", "ogdc.csv",
       three_line_header + rows_as(30, price_first_row),
       {"--column-mapping", R"({"timestamp": "Price", "open": "Open", "high": "High", "low": "Low",
                               "close": "Close", "volume": "Volume"})"},
       0, "Backtest of DualSMAMomentumStrategy on OGDC from 2025-06-02 to 2025-07-01 (30 bars)",
       {"OGDC: left out 2 rows of 'ogdc.csv' whose time did not read, the first 'Ticker' (lines 2 "
        "and 3)."},
       {}, {}, "Price,Close,High,Low,Open,Volume\n" + rows_as(30, price_first_row)},
      {"an unquoted 694,800: refused naming the likely cause", "comma.csv",
       "Date,Open,High,Low,Close,Volume\n2025-06-02,100.5,101.5,99.5,100.5,694,800\n", {}, 1, "", {},
       {"backtest_demo: Failed to read CSV file: Expected 6 fields in line 2, saw 7. Likely a value "
        "holds the separator ',' unquoted: '694,800' is read as 2 cells. Export the numbers without "
        "thousands separators, or quote such values.\n"}},
      {"a separator ending every data line: refused naming the likely cause", "trail.csv",
       "Date,Close,Volume\n2025-06-02,100.5,5,\n2025-06-03,100.5,5,\n", {}, 1, "", {},
       {"Expected 3 fields in line 2, saw 4. The line ends with a separator ',' after its last "
        "value: remove the separators at the ends of the data lines"}},
      {"a market-watch file: the closes-taken line's mapping keeps the symbol column", "watch.csv",
       watch, {}, 0, "Backtest of DualSMAMomentumStrategy on OGDC, PSO, HBL from 2025-06-02 to "
                     "2025-07-01 (90 bars)",
       {"'watch.csv' has no column named close or price (close, c, closing_price, price, p, "
        "last_price, last): the closes are read from 'LDCP', the first column of numbers. To read "
        "another, name it with --column-mapping, e.g. '{\"timestamp\": \"DATE\", \"open\": "
        "\"OPEN\", \"high\": \"HIGH\", \"low\": \"LOW\", \"close\": \"<column>\", \"volume\": "
        "\"VOLUME\", \"symbol\": \"SYMBOL\"}'",
        "'watch.csv': the columns 'CURRENT' and 'CHANGE' are not read."},
       {}},
      {"that mapping with the close named: each symbol its own series, nothing unread but the "
       "change",
       "watch.csv", watch,
       {"--column-mapping", R"({"timestamp": "DATE", "open": "OPEN", "high": "HIGH", "low": "LOW",
                               "close": "CURRENT", "volume": "VOLUME", "symbol": "SYMBOL"})"},
       0, "Backtest of DualSMAMomentumStrategy on OGDC, PSO, HBL from 2025-06-02 to 2025-07-01 (90 bars)",
       {"'watch.csv': the columns 'LDCP' and 'CHANGE' are not read. To read a column"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written right before its run, because many cases reuse a name such as ogdc.csv
    // or vols.csv and the later text replaces the earlier. Cases must stay in this one loop and
    // one thread for that reason.
    test::write_file(dir / c.file, c.text);
    std::vector<std::string> args = {"--csv", c.file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> warnings;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) {
      // Keeps the lines marked as warnings, in the order printed. The final error with its hints,
      // or other log lines, also go to standard error but are not counted, so a failing case can
      // list warnings and errors apart.
      if (line.find("[warning]") != std::string::npos) warnings.push_back(line);
    }
    EXPECT_EQ(warnings.size(), c.warnings.size()) << r.err;
    // The sizes were compared with EXPECT, which goes on after a mismatch, so the shorter length
    // bounds the loop and keeps it within both lists. The count above is what catches a
    // superfluous warning; this loop alone would pass over it.
    for (std::size_t k = 0; k < std::min(warnings.size(), c.warnings.size()); ++k) {
      EXPECT_THAT(warnings[k], HasSubstr(c.warnings[k]));
    }
    if (c.status == 0) {
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.report);
      for (const auto& text : c.shown) EXPECT_THAT(r.out, HasSubstr(text));
      if (!c.same_as.empty()) {
        // The same file name in a folder of its own: the same series.
        test::write_file(dir / "same" / c.file, c.same_as);
        // Element 1 is the path behind --csv, so the options of the case stay the same for the
        // second run. The file goes to another folder but keeps its name, because a file without a
        // symbol column gives its name to the series, and another name would change the report.
        args[1] = (std::filesystem::path("same") / c.file).string();
        const auto same = run(args);
        EXPECT_EQ(same.status, 0) << same.err;
        // Compares the complete standard output, so any figure that a passed-over column or
        // another number form had altered would show. Warnings are not compared, since the first
        // file is expected to cause some that the second does not.
        EXPECT_EQ(same.out, r.out);
      }
    } else {
      // A run that fails must not leave part of a report on standard output, where a script
      // reading it might take it for a result.
      EXPECT_EQ(r.out, "");
      for (const auto& text : c.errors) EXPECT_THAT(r.err, HasSubstr(text));
    }
  }
}

// A column of weekday or month names never shares a day between its values, as companies
// trading on days of their own do not; it is named as not read, but never offered as the
// symbol, whole names or three letters, in any letter case.
TEST_F(MainJob, CalendarColumnsAreNotOfferedAsSeries) {
  const char* const forms[][5] = {{"Mon", "Tue", "Wed", "Thu", "Fri"},
                                  {"MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY"},
                                  {"jun", "jul", "aug", "sep", "oct"}};
  for (const auto& names : forms) {
    SCOPED_TRACE(names[0]);
    std::string text = "Date,Day,Close,Volume\n";
    for (int i = 0; i < 20; ++i) {
      // The names go round in fives over twenty days in a row, so they do not fit the dates: "Mon"
      // stands on Monday 2 June and again on Saturday 7 June, and the third set puts "jul" on 3
      // June. The column is recognised by its words, not by agreement with the dates. One row a
      // day means that no two names share a date.
      text += fmt::format("2025-06-{:02},{},{},{}\n", i + 2, names[i % 5], 100 + i % 3, 1000 + i);
    }
    test::write_file(dir / "cal.csv", text);
    const auto r = run({"--csv", "cal.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("'cal.csv': the column 'Day' is not read"));
    // "holds text" opens the sentence that offers a column as the symbol, as the last line of this
    // test shows. Its absence is checked beside the line saying that 'Day' is not read, so silence
    // about the column would not pass either.
    EXPECT_THAT(r.err, Not(HasSubstr("holds text"))) << r.err;
  }
  // Any other value among them: offered.
  std::string text = "Date,Day,Close,Volume\n";
  for (int i = 0; i < 20; ++i) {
    // Half of the cells are still a weekday, but PPL is not one, and that is enough to make the
    // column a possible list of names again. The days stay unshared, so the file runs and the
    // advice comes as a warning.
    text += fmt::format("2025-06-{:02},{},{},{}\n", i + 2, i % 2 == 0 ? "Mon" : "PPL", 100, 1000 + i);
  }
  test::write_file(dir / "cal.csv", text);
  EXPECT_THAT(run({"--csv", "cal.csv"}).err, HasSubstr("The column 'Day' holds text, its first values ['Mon', 'PPL']"));
}

// Property: with the open, high and low under header names of every kind (names detection
// knows, in any letter case and with blanks around them, and names it does not know), in any
// column order and beside columns a run has no use for, every header cell is read or named:
// `unread_columns` lists exactly the cells no role reads, and the one line of columns not
// read names each of them and says which of the open, high and low the close stands in for.
// Where it names none of them the figures are those of the file with the plain header;
// where it names some, following its mapping (for names that hold the role's word) gives
// those figures too.
TEST_F(MainJob, OpenHighAndLowUnderAnyHeaderNameAreReadOrNamed) {
  std::uint64_t state = 2024;
  // Returns a number from 0 to n - 1, so n must not be 0. The seed above is fixed, and each call
  // moves `state` on: the same rounds come up on every run and machine, and a failing one can be
  // repeated. A call added or removed anywhere shifts all the draws after it, and with them the
  // counts checked at the end.
  const auto next = [&](std::uint64_t n) {  // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return (z ^ (z >> 31)) % n;
  };
  struct Pool {
    // The role does three jobs: it tells `write` which price to put below the header name, it is
    // the word the expected message uses ("the open"), and it is the word a header name must
    // contain for the offered mapping to find it.
    std::string role;
    std::vector<std::string> known, unknown;
  };
  const Pool pools[] = {
      {"open", {"Open", "open", "OPEN", " Open ", "o", "O"}, {"Open Rate", "Opening Price", "Day Open", "<OPEN>", "First"}},
      {"high", {"High", "HIGH", "h", " high"}, {"Highest", "Day High", "High Price", "<HIGH>", "Top"}},
      {"low", {"Low", "LOW", "l", "Low "}, {"Lowest", "Day Low", "Low Price", "<LOW>", "Bottom"}},
  };
  const std::vector<std::string> extras[] = {{}, {"Adj Close"}, {"Change %", "Adj Close"}};
  // Daily bars whose open, high and low move apart from the close.
  struct Bar {
    std::string day;
    double open, high, low, close;
    int volume;
  };
  std::vector<Bar> bars;
  for (int i = 0; i < 60; ++i) {
    const date::year_month_day day{date::sys_days{date::year{2025} / 6 / 2} + date::days{i}};
    const double close = 100.0 + 8 * std::sin(i / 4.0) + (i % 3);
    // Keeps each bar well formed while its parts move on their own: the open lies between 1.5
    // below and 1.5 above the close, the high 2 to 4 above it, the low 2 to 3 below. If the close
    // stood in for one of them, the stochastic strategy, which works on highs and lows, would have
    // other figures to go by.
    bars.push_back({date::format("%F", day), close - 1.5 + (i % 4), close + 2 + (i % 5) * 0.5,
                    close - 2 - (i % 3) * 0.5, close, 1000 + 37 * i});
  }
  const auto write = [&](const std::filesystem::path& path, const std::vector<std::string>& header,
                         const std::vector<std::string>& roles) {
    std::string text = fmt::format("{}\n", fmt::join(header, ","));
    for (const auto& b : bars) {
      std::vector<std::string> cells;
      for (const auto& role : roles) {
        // Cells are chosen by role and not by header name, so the same prices go into the file
        // whatever the columns are called and in whatever order they stand. A role not listed here
        // gets 1.5, a plain number, so an extra column could pass for a price if the program went
        // by content.
        cells.push_back(role == "date"     ? b.day
                        : role == "open"   ? fmt::format("{}", b.open)
                        : role == "high"   ? fmt::format("{}", b.high)
                        : role == "low"    ? fmt::format("{}", b.low)
                        : role == "close"  ? fmt::format("{}", b.close)
                        : role == "volume" ? std::to_string(b.volume)
                                           : std::string("1.5"));
      }
      text += fmt::format("{}\n", fmt::join(cells, ","));
    }
    test::write_file(path, text);
  };
  const std::vector<std::string> plain_roles = {"date", "open", "high", "low", "close", "volume"};
  write(dir / "plain" / "bars.csv", {"Date", "Open", "High", "Low", "Close", "Volume"}, plain_roles);
  const Json reference = result({"--csv", "plain/bars.csv", "--strategy", "stochastic"});
  ASSERT_FALSE(reference.empty());
  // The comparisons below include the list of trades. Were the reference run to make none, two
  // empty lists would agree and the property would hold for no good reason, so the test stops here
  // instead.
  ASSERT_GT(reference.at("trades_count").get<int>(), 0);
  const auto same_figures = [&](const Json& got) {
    // Four parts of the result are compared and not the whole object, because `unread_columns`
    // rightly differs between the files. The last key tells whether buy-and-hold entered at a
    // close for lack of an open, so it catches an open that was not read even when the prices
    // happen to agree.
    for (const char* key : {"final_equity", "trades", "benchmark", "benchmark_stand_in_entries"}) {
      EXPECT_EQ(got.at(key), reference.at(key)) << key;
    }
  };
  int all_read = 0, followed = 0;
  for (int round = 0; round < 24; ++round) {
    std::vector<std::pair<std::string, std::string>> columns;  // (name, role)
    std::vector<std::string> unread, absent;
    for (const auto& pool : pools) {
      // One draw per role decides whether its name comes from the known or the unknown list, so a
      // round may have none, some or all three unknown. `unread` collects the header names and
      // `absent` the roles, in the order open, high, low, which is the order the message uses too.
      const bool known = next(2) == 0;
      const auto& names = known ? pool.known : pool.unknown;
      columns.emplace_back(names[next(names.size())], pool.role);
      if (!known) {
        unread.push_back(columns.back().first);
        absent.push_back(pool.role);
      }
    }
    columns.emplace_back("Close", "close");
    columns.emplace_back("Volume", "volume");
    for (const auto& extra : extras[next(3)]) columns.emplace_back(extra, "extra");
    // An even shuffle: from the last place down, each column changes places with one at a position
    // from 0 to itself. The date goes in front only afterwards and so stays first, while prices,
    // volume and extras stand in any order.
    for (std::size_t i = columns.size(); i > 1; --i) std::swap(columns[i - 1], columns[next(i)]);
    columns.insert(columns.begin(), {"Date", "date"});
    std::vector<std::string> header, roles, want_unread;
    for (const auto& [name, role] : columns) {
      header.push_back(name);
      roles.push_back(role);
      // Goes through the columns after the shuffle, so `want_unread` is in the file's order. The
      // comparison with `unread_columns` below is one of lists and depends on it: the right names
      // in another order would fail.
      const bool is_unread = role == "extra" || std::ranges::find(unread, name) != unread.end();
      if (is_unread) want_unread.push_back(name);
    }
    const std::string folder = fmt::format("round{}", round);
    write(dir / folder / "bars.csv", header, roles);
    SCOPED_TRACE(fmt::format("round {}: {}", round, fmt::join(header, ",")));
    const auto r = run({"--csv", folder + "/bars.csv", "--strategy", "stochastic", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json got = Json::parse(r.out);
    EXPECT_EQ(got.at("unread_columns"), Json(want_unread));
    // The one line of columns not read.
    std::string line;
    std::istringstream err(r.err);
    for (std::string l; std::getline(err, l);) {
      // Picks the line by the program's tag and by the path as it was given, "round3/bars.csv" for
      // instance, followed by a colon. The folder's number keeps rounds apart in the output. If no
      // such line is printed, `line` stays empty, which is right when nothing is unread.
      if (l.find("[backtest_demo]") != std::string::npos && l.find("'" + folder + "/bars.csv': ") != std::string::npos) line = l;
    }
    if (want_unread.empty()) {
      EXPECT_EQ(line, "") << r.err;
      same_figures(got);
      ++all_read;
      continue;
    }
    ASSERT_NE(line, "") << r.err;
    for (const auto& name : want_unread) EXPECT_THAT(line, HasSubstr("'" + name + "'"));
    // What is unread here is an extra such as "Adj Close" alone, while open, high and low were all
    // found. The line must then name the extra without claiming that the close stands in for
    // anything, and the figures must be those of the reference.
    if (absent.empty()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("no column gives")));
      same_figures(got);
      ++all_read;
      continue;
    }
    std::vector<std::string> the;
    for (const auto& role : absent) the.push_back("the " + role);
    std::string listed = the[0];
    // Builds the list as the message words it. With three roles, i = 1 adds ", the high" and i =
    // 2, being the last, adds " or the low": "the open, the high or the low". Two give "the open
    // or the low", and a single one stays as it is and takes "it" instead of "them" below.
    for (std::size_t i = 1; i < the.size(); ++i) listed += (i + 1 == the.size() ? " or " : ", ") + the[i];
    EXPECT_THAT(line, HasSubstr(fmt::format("no column gives {}, so the close stands in for {} on every bar",
                                            listed, absent.size() == 1 ? "it" : "them")));
    // Its mapping, followed where each name holds its role's word.
    const bool guessable = std::ranges::all_of(columns, [&](const auto& column) {
      const auto& [name, role] = column;
      if (std::ranges::find(absent, role) == absent.end()) return true;
      // "Highest" holds "high" and "<OPEN>" in small letters holds "open", so a mapping can place
      // them. "First", "Top" and "Bottom" say nothing of their role to a program, and a round with
      // one of these ends here, once its warning has been checked.
      return text::lower(name).find(role) != std::string::npos;
    });
    if (!guessable) continue;
    const auto at = line.find("e.g. '");
    ASSERT_NE(at, std::string::npos);
    // Cuts the JSON out of the line: `at` + 6 skips the six characters of "e.g. '", and the 2
    // taken off at the end are the closing quote and the full stop. This needs the mapping to be
    // the last thing on the line; a sentence added after it would come along and make the option
    // unreadable.
    const std::string mapping = line.substr(at + 6, line.size() - at - 6 - 2);
    const auto again = run({"--csv", folder + "/bars.csv", "--strategy", "stochastic", "--json",
                            "--column-mapping", mapping});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("no column gives"), std::string::npos) << again.err;
    const Json mapped = Json::parse(again.out);
    // Once the mapping is followed, the extras are all that may be left unread. Open, high and low
    // must be used, including those detection had found by itself: a mapping replaces detection,
    // so the offered one has to repeat them.
    std::vector<std::string> still;  // the columns a run has no use for
    for (const auto& [name, role] : columns) {
      if (role == "extra") still.push_back(name);
    }
    EXPECT_EQ(mapped.at("unread_columns"), Json(still));
    same_figures(mapped);
    ++followed;
  }
  // Both outcomes were generated.
  EXPECT_GT(all_read, 1);
  // Guards against a property that passes because its branches were never entered. Of the 24
  // rounds, more than one must have had open, high and low all found, and more than three must
  // have gone through the offered mapping. After a change to the name lists or the seed, these are
  // the lines to look at.
  EXPECT_GT(followed, 3);
}

// Property: a file's series come from what its rows show. Files of two to four companies
// sharing days carry a label column under a generated header, with generated labels
// (tickers, long names with blanks, other scripts), daily or one-minute, the companies' times
// shared or each its own, sorted by time or in blocks by company, and weekday, month,
// session and constant columns beside: no series that runs holds rows of two labels (the
// run is refused naming the label column, and the mapping it offers runs one series a
// label, with every row). A file of one company with those per-day columns runs with the
// figures of the same file without them.
TEST_F(MainJob, SeriesComeFromWhatTheRowsShow) {
  std::uint64_t state = 51;
  const auto next = [&](std::uint64_t n) {  // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return (z ^ (z >> 31)) % n;
  };
  const std::vector<std::string> label_pool = {
      "OGDC", "PSO", "HBL", "Oil & Gas Development Company Limited",
      "Pakistan State Oil Company Limited", "Habib Bank Limited", "Lucky Cement",
      "\xd8\xa2\xd8\xa6\xd9\x84 \xd8\xa7\xdb\x8c\xd9\x86\xda\x88 \xda\xaf\xdb\x8c\xd8\xb3",  // Urdu
      "Engro Fertilizers Ltd.", "MCB Bank", "Fauji Fertilizer Co. (FFC)"};
  // None of these headers is a name that detection takes for a symbol column; the last is in Urdu,
  // so names outside ASCII pass through the messages and the mapping as well. A header that
  // detection knows would make the file run at once and fail the check for status 1.
  const std::vector<std::string> label_headers = {"Company", "Security Name", "Name", "Scrip Name",
                                                  "Instrument", "\xd9\x86\xd8\xa7\xd9\x85"};
  const char* const weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct Row {
    // One number holds day and minute together, so rows sort by time with a plain comparison and
    // `write` can take both apart again. The company is an index into the round's labels, not the
    // label itself, which lets the same rows be written with or without a label column.
    std::int64_t minutes;  // since the first day's midnight, exchange time
    std::size_t company;
    double close;
  };
  const date::sys_days first_day{date::year{2025} / 6 / 2};
  // The rows of `companies` companies: daily, or one-minute over a morning, on 12 weekdays.
  const auto make_rows = [&](std::size_t companies, bool daily, bool shared_times) {
    std::vector<Row> rows;
    // `d` counts calendar days and `weekday` those that are not a weekend, and the loop ends at
    // twelve of the latter. From Monday 2 June 2025 that is d = 15, Tuesday 17 June. A daily
    // company thus has 12 rows and a one-minute one at most 12 * 40 = 480.
    for (int d = 0, weekday = 0; weekday < 12; ++d) {
      const date::weekday wd{first_day + date::days{d}};
      if (wd == date::Saturday || wd == date::Sunday) continue;
      ++weekday;
      for (std::size_t k = 0; k < companies; ++k) {
        // The companies lie 40 apart and swing by no more than 5, so their daily prices never
        // overlap. If rows of two of them were merged into one series, it would jump by tens at
        // each change of company.
        const double base = 100.0 + 40 * k + 5 * std::sin(d / 3.0 + k);
        if (daily) {
          rows.push_back({d * 1440 + 0, k, base});
          continue;
        }
        for (int m = 0; m < 40; ++m) {
          // Each company's own gaps, or every company at every minute.
          if (!shared_times && next(3) == 0) continue;
          // Minutes since the first midnight: 1440 for each day and 570 for 09:30, so the bars of
          // a day run from 09:30 to 10:09. With times of their own, each company drops about one
          // minute in three by its own draw, and the two still meet at many of the rest.
          rows.push_back({d * 1440 + 9 * 60 + 30 + m, k, base + 0.01 * m});
        }
      }
    }
    return rows;
  };
  // The file: Date, the label column (when `label` is given), the per-day columns asked
  // for, Close and Volume.
  const auto write = [&](const std::filesystem::path& path, std::vector<Row> rows, bool daily,
                         const std::optional<std::string>& label_header,
                         const std::vector<std::string>& labels, const std::string& extras,
                         bool blocks) {
    // `rows` is a copy, so sorting leaves the caller's list alone. In blocks, a company's rows
    // stay together and in time order; otherwise companies alternate within each time. The sort is
    // stable and the rows arrive company by company within each day, so both layouts come out the
    // same each time.
    if (blocks) {
      std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.company < b.company; });
    } else {
      std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.minutes < b.minutes; });
    }
    std::string text = "Date";
    if (label_header) text += "," + *label_header;
    for (const char c : extras) {
      // Four letters choose the columns: w for the weekday, m for the month, s for the session and
      // anything else for the sector. The loop over the cells below uses the same letters in the
      // same order; a fifth column needs an entry in both places, or header and rows part ways.
      text += c == 'w' ? ",Day" : c == 'm' ? ",Month" : c == 's' ? ",Session" : ",Sector";
    }
    text += ",Close,Volume\n";
    for (const auto& r : rows) {
      // Takes the combined number apart: 2010 minutes are day 2010 / 1440 = 1 with 570 left over,
      // which prints as 09:30. The offset +05:00 is written into the text and not added to the
      // number, because the minutes already count exchange time.
      const auto day = first_day + date::days{r.minutes / 1440};
      const auto minute = r.minutes % 1440;
      text += daily ? date::format("%F", day)
                    : fmt::format("{}T{:02}:{:02}:00+05:00", date::format("%F", day), minute / 60, minute % 60);
      if (label_header) {
        const std::string& label = labels[r.company];
        // A label with a comma has to be quoted or it would become two cells. The labels of the
        // present pool have none, though they do hold blanks, "&", full stops and brackets, which
        // need no quotes.
        text += "," + (label.find(',') == std::string::npos ? label : "\"" + label + "\"");
      }
      for (const char c : extras) {
        const date::year_month_day ymd{day};
        // `c_encoding` counts from Sunday as 0 while the table begins with Monday, so six is
        // added: Monday 1 becomes 7 % 7 = 0, Sunday 0 becomes 6. Months count from 1 and are
        // lowered by one. The session changes at 09:50, which gives each full one-minute day
        // twenty bars of either name, at times no two sessions share.
        text += c == 'w'   ? fmt::format(",{}", weekdays[(date::weekday{day}.c_encoding() + 6) % 7])
                : c == 'm' ? fmt::format(",{}", months[unsigned(ymd.month()) - 1])
                : c == 's' ? std::string(minute < 9 * 60 + 50 ? ",Morning" : ",Afternoon")
                           : std::string(",Oil & Gas Exploration");
      }
      text += fmt::format(",{},{}\n", r.close, 1000 + r.minutes % 997);
    }
    test::write_file(path, text);
  };
  int refused = 0, one_series = 0;
  for (int round = 0; round < 20; ++round) {
    const bool daily = next(2) == 0;
    const bool shared_times = next(2) == 0;
    const bool blocks = next(2) == 0;
    std::string extras;
    for (const char c : std::string("wmsc")) {
      // The draw comes first in the condition, so each letter uses up one number whether or not it
      // can be taken. The session is kept out of daily files because their rows all stand at
      // minute 0 and would carry a single value.
      if (next(2) == 0 && (c != 's' || !daily)) extras += c;
    }
    const std::string folder = fmt::format("round{}", round);
    // Rounds 3, 7, 11, 15 and 19 have one company, the other fifteen have several. The limits at
    // the end of the test, more than 3 and more than 10, rest on this division.
    if (round % 4 == 3) {
      // One company, with per-day columns and without them.
      const auto rows = make_rows(1, daily, shared_times);
      write(dir / folder / "one.csv", rows, daily, std::nullopt, {}, extras, blocks);
      // The same rows once more without the per-day columns, under the same file name in a folder
      // below. The name matters: there is no symbol column, so the series is called after the
      // file, and the trades compared below carry that symbol.
      write(dir / folder / "plain" / "one.csv", rows, daily, std::nullopt, {}, "", blocks);
      SCOPED_TRACE(fmt::format("round {}: one company, daily {}, columns '{}'", round, daily, extras));
      const Json with = result({"--csv", folder + "/one.csv"});
      const Json without = result({"--csv", folder + "/plain/one.csv"});
      ASSERT_FALSE(with.empty() || without.empty());
      for (const char* key : {"bars", "final_equity", "trades", "benchmark", "benchmark_stand_in_entries"}) {
        EXPECT_EQ(with.at(key), without.at(key)) << key;
      }
      ++one_series;
      continue;
    }
    const std::size_t companies = 2 + next(3);
    std::vector<std::string> labels;
    // Draws again when a label is already chosen, since two companies under one label would be one
    // series and the counts below would not fit. It ends because at most four are wanted and the
    // pool has eleven different ones.
    while (labels.size() < companies) {
      const std::string& label = label_pool[next(label_pool.size())];
      if (std::ranges::find(labels, label) == labels.end()) labels.push_back(label);
    }
    const std::string header = label_headers[next(label_headers.size())];
    const auto rows = make_rows(companies, daily, shared_times);
    write(dir / folder / "many.csv", rows, daily, header, labels, extras, blocks);
    SCOPED_TRACE(fmt::format("round {}: {} under '{}', daily {}, shared times {}, blocks {}, columns '{}'",
                             round, fmt::join(labels, " | "), header, daily, shared_times, blocks, extras));
    const auto r = run({"--csv", folder + "/many.csv", "--json"});
    // Stops the test when the program accepted the file, and shows the start of its output, as
    // rows of several companies have then been run as one series. A refusal is the desired outcome
    // here, whatever the layout, the gaps or the columns beside.
    ASSERT_EQ(r.status, 1) << "ran as one series: " << r.out.substr(0, 200);
    EXPECT_THAT(r.err, HasSubstr("names series")) << r.err;
    EXPECT_THAT(r.err, HasSubstr("\"symbol\": ")) << r.err;
    // The mapping it offers: one series a label, every row read.
    const auto at = r.err.find("--column-mapping '{");
    ASSERT_NE(at, std::string::npos) << r.err;
    const auto end = r.err.find("}'", at);
    // The text searched for is 18 characters long with its brace; `at` + 18 would lie just behind
    // it, were the brace not its nineteenth: 16 for the option, then the blank and the quote. The
    // cut therefore begins at the brace and runs to the first closing brace followed by a quote,
    // that brace included.
    const std::string offered = r.err.substr(at + 18, end + 1 - (at + 18));
    Json mapping = Json::parse(offered);
    ASSERT_TRUE(mapping.contains("symbol")) << offered;
    // The offered text is parsed and written out again before it is passed on, so it must be valid
    // JSON and not merely look like it. Names in Urdu and names with blanks make this trip too.
    const auto mapped = run({"--csv", folder + "/many.csv", "--json", "--column-mapping", mapping.dump()});
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    const Json got = Json::parse(mapped.out);
    EXPECT_EQ(got.at("symbols").size(), companies) << got.at("symbols");
    // All the rows written must come back as bars, with as many symbols as companies. A mapping
    // that took the wrong column for the symbol would miss the count of symbols, and one that
    // merged series would lose rows that share a time.
    EXPECT_EQ(got.at("bars").get<std::size_t>(), rows.size());
    ++refused;
  }
  EXPECT_GT(refused, 10);
  EXPECT_GT(one_series, 3);
}

// `stod` throws when a cell does not begin with a number, so an empty or textual cell in an output
// file fails the test at that point and is not counted as 0.
double number(const std::string& cell) { return std::stod(cell); }

std::vector<common::csv::Row> csv_rows(const std::filesystem::path& path) {
  // Reads in strict mode, so that a badly formed output file is an error here and not patched up
  // by the reader. The line after it drops empty rows at the end, such as a final line end may
  // leave, because the tests compare the number of rows with the result's lists.
  auto rows = common::csv::read_all(test::read_file(path), {.strict = true});
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

TEST_F(MainJob, OutWritesTheEquityCurvesAndTradesBesideTheReport) {
  const auto printed = run({"--out", "out/run1"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // The report file must equal the printed report to the byte, so there is one text and two places
  // for it. This needs the first run to print the plain report; the run after it uses --json and
  // another folder, and the CSV files are checked against its result.
  EXPECT_EQ(test::read_file(dir / "out/run1/report.txt"), printed.out);

  const Json r = result({"--out", "out/run2"});
  ASSERT_FALSE(r.empty());
  const auto folder = dir.path() / "out/run2";

  const auto trades = csv_rows(folder / "trades.csv");
  // One more than the trades, for the header. The same shift runs through the loops below: row i
  // of a file belongs to element i - 1 of the JSON list, and the loops start at 1 to pass over the
  // names. ASSERT protects them from reading past the end.
  ASSERT_EQ(trades.size(), r.at("trades").size() + 1);
  EXPECT_EQ(trades[0], (common::csv::Row{"ts", "symbol", "side", "quantity", "price", "commission",
                                         "cdc_fee", "cgt", "realized_pnl", "reason"}));
  double commission = 0.0, cdc = 0.0, cgt = 0.0;
  for (std::size_t i = 1; i < trades.size(); ++i) {
    const Json& trade = r.at("trades")[i - 1];
    EXPECT_EQ(trades[i][0], trade.at("ts"));
    EXPECT_EQ(trades[i][1], trade.at("symbol"));
    EXPECT_EQ(trades[i][2], trade.at("side"));
    EXPECT_EQ(std::stoll(trades[i][3]), trade.at("quantity").get<std::int64_t>());
    // Price and realized profit must come back as the same double, so the file may not round them
    // further than the JSON does. The three fees in between are not compared row by row but added
    // up and held against the totals.
    EXPECT_DOUBLE_EQ(number(trades[i][4]), trade.at("price").get<double>());
    EXPECT_DOUBLE_EQ(number(trades[i][8]), trade.at("realized_pnl").get<double>());
    EXPECT_EQ(trades[i][9], trade.at("reason"));
    commission += number(trades[i][5]);
    cdc += number(trades[i][6]);
    cgt += number(trades[i][7]);
  }
  // The fees in the file add up to the result's totals, up to each fill's rounding to the
  // cent.
  const Json& fees = r.at("fee_summary");
  // Rounding to the cent moves a fill's fee by at most 0.005, so the sum over all fills can be off
  // by that much for each. With the 142 trades of the default run the margin is 0.71, and it grows
  // with the trades instead of being a fixed guess.
  const double rounding = 0.005 * static_cast<double>(trades.size() - 1);
  EXPECT_NEAR(commission, fees.at("total_commission").get<double>(), rounding);
  EXPECT_NEAR(cdc, fees.at("total_cdc_transaction_fees").get<double>(), rounding);
  EXPECT_NEAR(cgt, fees.at("total_cgt").get<double>(), rounding);

  const auto daily = csv_rows(folder / "equity_curve.csv");
  ASSERT_EQ(daily.size(), r.at("equity_curve").size() + 1);
  EXPECT_EQ(daily[0], (common::csv::Row{"date", "equity"}));
  for (std::size_t i = 1; i < daily.size(); ++i) {
    EXPECT_EQ(daily[i][0], r.at("equity_curve")[i - 1].at("date"));
    EXPECT_DOUBLE_EQ(number(daily[i][1]), r.at("equity_curve")[i - 1].at("equity").get<double>());
  }

  // One row per minute of the sample, the last one the final equity to the cent.
  const auto bars = csv_rows(folder / "equity_bars.csv");
  // 15120 / 3 + 1 = 5041 rows: the three symbols share their minutes, so the curve has one point
  // for each of the 5,040 and a header. A point per bar instead of per minute would make it three
  // times as long.
  ASSERT_EQ(bars.size(), kSampleBars / 3 + 1);
  EXPECT_EQ(bars[0], (common::csv::Row{"time", "equity"}));
  // The file writes UTC, and 04:30 there is 09:30 at +05:00. On this first bar no trade can have
  // changed the account yet, so the equity is still the 1,000,000 the run starts with.
  EXPECT_EQ(bars[1][0], "2026-06-15T04:30:00+00:00");
  EXPECT_DOUBLE_EQ(number(bars[1][1]), 1'000'000.0);
  EXPECT_DOUBLE_EQ(number(bars.back()[1]), r.at("final_equity").get<double>());

  const Json& hold = r.at("benchmark");
  const auto benchmark = csv_rows(folder / "benchmark_equity_curve.csv");
  ASSERT_EQ(benchmark.size(), hold.at("equity_curve").size() + 1);
  EXPECT_EQ(benchmark[0],
            (common::csv::Row{"ts", "equity", "cash", "positions_value", "unrealized_pnl"}));
  for (std::size_t i = 1; i < benchmark.size(); ++i) {
    const Json& point = hold.at("equity_curve")[i - 1];
    EXPECT_EQ(benchmark[i][0], point.at("ts"));
    // Equity should be cash plus the value of the positions. The three cells are numbers written
    // separately, so the sum is allowed half a cent of difference; the equity itself is then
    // compared with the JSON exactly.
    EXPECT_NEAR(number(benchmark[i][1]), number(benchmark[i][2]) + number(benchmark[i][3]), 0.005);
    EXPECT_DOUBLE_EQ(number(benchmark[i][1]), point.at("equity").get<double>());
  }
  // The curve's last point and the benchmark's final equity are two ways to the same figure. If
  // closing the position at the end cost fees that the curve did not show, they would part here.
  EXPECT_DOUBLE_EQ(number(benchmark.back()[1]), hold.at("final_equity").get<double>());
}

}  // namespace
}  // namespace stelvo
