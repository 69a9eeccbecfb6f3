/*
 * Checks a writer that appends metrics, trade and position rows to CSV files, by writing through
 * it and reading the files back. Each test gets its own temporary folder with a writer on m.csv
 * and t.csv; the positions file takes its name from the metrics file and first appears when
 * positions are written. Whole file text is compared where headers, quoting or line ends matter,
 * and parsed cells where one value matters. Rows pile up within a test, so checks of a single row
 * read the last one.
 */
#include "stelvo/trader_core/utils/metrics_table.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "stelvo/common/csv.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/platform/errors.hpp"
#include "support/no_wait.hpp"
#include "support/odd_entries.hpp"
#include "support/temp_dir.hpp"

namespace stelvo::trader_core::utils::metrics_table {
namespace {

namespace fs = std::filesystem;
using common::datetime::Zone;
using platform::errors::TypeError;
using test::read_file;
using test::write_file;
using ::testing::HasSubstr;

// Exact bytes, with the CRLF that ends each record. Tests pick cells by position in this list
// counted from 0, so total_return_pct is 4, sharpe_ratio is 10 and positions_snapshot is 21;
// moving a column means changing those indexes too.
const std::string kMetricsHeader =
    "timestamp,equity,cash,positions_value,total_return_pct,daily_return_pct,"
    "session_return_pct,cumulative_return_pct,unrealized_pnl,realized_pnl,sharpe_ratio,"
    "session_sharpe_ratio,sortino_ratio,max_drawdown_pct,drawdown,volatility_pct,"
    "win_loss_ratio,exposure_pct,turnover_pct,total_fees,avg_slippage_bps,"
    "positions_snapshot\r\n";
// An amount left out of a trade is written as 0.0, except slippage_value, whose cell then stays
// empty.
const std::string kTradesHeader =
    "timestamp,symbol,side,quantity,price,realized_pnl,cash_after,equity_after,"
    "slippage_value\r\n";
// The last two columns are computed by the writer from quantity, average cost and price, not
// copied from the position.
const std::string kPositionsHeader =
    "timestamp,symbol,qty,avg_price,market_price,unrealized_pnl,market_value\r\n";

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A naive time has no zone, so its cell ends at the seconds: 2024-03-04T15:30:00, with no offset
// and no fraction.
DateTime t0() { return DateTime::naive(2024, 3, 4, 15, 30, 0); }

// Runs the body with the working folder set to `dir`, restoring it afterwards.
class ScopedCwd {
 public:
  // The old folder is saved in the initialiser, before the body changes it; the other way round,
  // the destructor would "restore" the new folder.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // Runs also when a failed ASSERT or an exception leaves the test early, so later tests in the
  // process do not inherit the changed folder.
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Shared set-up for the writer tests. GoogleTest builds a new object for each test, so files and
// rows do not carry over from one to the next.
class MetricsTableTest : public ::testing::Test {
 protected:
  // Building the writer already creates both files with their headers, so a test body starts with
  // header-only files.
  MetricsTableTest() : writer_({.metrics_path = dir_ / "m.csv", .trades_path = dir_ / "t.csv"}) {}

  // Rows of a file after its header, as cells.
  static std::vector<common::csv::Row> rows(const fs::path& path) {
    // Goes through the CSV reader instead of splitting on line ends, because a quoted cell may
    // itself contain a line break.
    auto all = common::csv::read_all(read_file(path));
    // The first record is dropped without a look at its text, so this suits only files that start
    // with a header. The guard keeps an empty file from erasing at the end of an empty vector.
    if (!all.empty()) all.erase(all.begin());
    return all;
  }
  // Needs at least one row after the header, since back() on an empty vector is undefined.
  std::vector<std::string> last_metrics_row() { return rows(dir_ / "m.csv").back(); }

  // Must stay declared before writer_: members are built in this order and the writer's paths come
  // from dir_. Destruction runs in reverse, so the writer goes before the folder.
  test::TempDir dir_;
  MetricsTableWriter writer_;
};

TEST_F(MetricsTableTest, ConstructionCreatesBothFilesWithTheirHeaderOnce) {
  EXPECT_EQ(writer_.metrics_path(), dir_ / "m.csv");
  EXPECT_EQ(writer_.trades_path(), dir_ / "t.csv");
  EXPECT_EQ(read_file(dir_ / "m.csv"), kMetricsHeader);
  EXPECT_EQ(read_file(dir_ / "t.csv"), kTradesHeader);
  // Construction leaves the positions file alone; write_positions creates it.
  EXPECT_FALSE(fs::exists(dir_ / "m_positions.csv"));

  writer_.write_trade(
      {.timestamp = t0(), .symbol = "OGDC", .side = "BUY", .quantity = 10, .price = 120.5});
  // Taken after the first trade, so the comparison below shows that a second writer neither
  // truncates the file nor repeats the header.
  const std::string trades = read_file(dir_ / "t.csv");
  // A later writer on the same paths appends after the earlier rows; an existing
  // file, even an empty one, gets no header.
  write_file(dir_ / "empty.csv", "");
  // One path exists but is empty, the other holds a header and a row. Existence decides about the
  // header, not size, so both must stay byte for byte as they were.
  MetricsTableWriter again({.metrics_path = dir_ / "empty.csv", .trades_path = dir_ / "t.csv"});
  EXPECT_EQ(read_file(dir_ / "empty.csv"), "");
  EXPECT_EQ(read_file(dir_ / "t.csv"), trades);
  again.write_trade(
      {.timestamp = t0(), .symbol = "PPL", .side = "SELL", .quantity = 1, .price = 1.0});
  // The OGDC row from the first writer and the PPL row from the second.
  EXPECT_EQ(rows(dir_ / "t.csv").size(), 2u);
}

TEST_F(MetricsTableTest, RelativeAndDefaultPathsResolveAgainstTheWorkingFolder) {
  fs::create_directories(dir_ / "sub");
  // Has to come before the writers below, which turn relative names into full paths against the
  // folder current at their construction.
  ScopedCwd cwd(dir_.path());
  MetricsTableWriter defaults;
  EXPECT_EQ(defaults.metrics_path(), dir_ / "korvane_metrics.csv");
  EXPECT_EQ(defaults.trades_path(), dir_ / "korvane_trades.csv");
  // The suffix goes between the stem and the extension of the metrics file name.
  EXPECT_EQ(defaults.positions_path(), dir_ / "korvane_metrics_positions.csv");
  EXPECT_EQ(read_file(dir_ / "korvane_metrics.csv"), kMetricsHeader);

  // The folder sub must exist by now, because the writer does not create folders. The trades name
  // "x" has no extension and is used as it is.
  MetricsTableWriter relative({.metrics_path = "sub/../sub/./a.b.csv", .trades_path = "x"});
  // Dot segments are kept as given.
  EXPECT_EQ(relative.metrics_path().string(), (dir_.path() / "sub/../sub/./a.b.csv").string());
  // Only the last extension is split off: a.b.csv becomes a.b_positions.csv, not
  // a_positions.b.csv.
  EXPECT_EQ(relative.positions_path().string(),
            (dir_.path() / "sub/../sub/./a.b_positions.csv").string());
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "a.b.csv"));
  EXPECT_TRUE(fs::exists(dir_ / "x"));
}

// Two kinds of row in one file would ruin it, so the constructor compares the metrics, trades and
// derived positions paths.
TEST_F(MetricsTableTest, PathsThatNameOneFileAreRefused) {
  struct Case {
    const char* name;
    fs::path metrics;
    fs::path trades;
    // The path text the error message must contain, spelled as it was passed in, dots included.
    std::string named;
  } cases[] = {
      {"same path", dir_ / "same.csv", dir_ / "same.csv", (dir_ / "same.csv").string()},
      {"same after dots", dir_ / "d" / ".." / "same.csv", dir_ / "same.csv",
       (dir_ / "d" / ".." / "same.csv").string()},
      {"trades is the positions file", dir_ / "r.csv", dir_ / "r_positions.csv",
       (dir_ / "r_positions.csv").string()},
  };
  // The folder d in the second case is not created, so the clash has to be found without d
  // existing on disk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      MetricsTableWriter w({.metrics_path = c.metrics, .trades_path = c.trades});
      // Reached only if the constructor did not throw. ADD_FAILURE records the failure and lets
      // the loop go on to the next case.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
    }
    // The refusal must come before any header is written, otherwise a rejected set-up would leave
    // a file behind.
    EXPECT_FALSE(fs::exists(c.trades));
  }
}

TEST_F(MetricsTableTest, AMissingFolderFailsConstructionAndIsNotCreated) {
  EXPECT_THROW(
      MetricsTableWriter({.metrics_path = dir_ / "nope" / "m.csv", .trades_path = dir_ / "t2.csv"}),
      fs::filesystem_error);
  // A mistyped folder shows up as an error instead of quietly becoming a new folder.
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

// What is no regular file at a path (a folder, a FIFO no one reads, a link to a device) gets
// no header and fails each append at once, naming the path and what stands there: a FIFO
// never holds the cycle.
TEST_F(MetricsTableTest, WhatIsNoRegularFileAtThePathFailsEachAppendAtOnceNamingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // The wording for the entry in the error message. For a link it describes what the link leads
    // to, not the link.
    const char* kind;
  } cases[] = {
      {"a folder", test::make_folder, "a directory"},
      {"a FIFO with no reader", test::make_fifo, "a FIFO"},
      {"a link to /dev/zero", test::make_link_to_device, "a character device"},
      {"a link to a FIFO", test::make_link_to_fifo, "a FIFO"},
      {"a socket", test::make_socket, "a socket"},
  };
  // Numbers the files, so each case works on fresh names and does not meet the entry an earlier
  // case left. The metrics and trades names share one number, which is raised after the second.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path metrics = dir_ / fmt::format("m{}.csv", n);
    const fs::path trades = dir_ / fmt::format("t{}.csv", n++);
    // Both entries are put in place before the writer is built, so construction already meets them
    // and must still succeed; the error belongs to the appends.
    c.make(metrics);
    c.make(trades);
    MetricsTableWriter w({.metrics_path = metrics, .trades_path = trades});
    // The lambdas hold w by reference and run within this loop pass, while w is still alive. Each
    // is paired with the path its error must name.
    const std::vector<std::pair<fs::path, std::function<void()>>> appends = {
        {metrics, [&] { w.write_metrics({.timestamp = t0()}); }},
        {trades, [&] { w.write_trade({.timestamp = t0(), .symbol = "HBL"}); }},
    };
    for (const auto& [path, append] : appends) {
      try {
        // Opening a FIFO for writing normally blocks until a reader comes, so a plain call here
        // could hang the whole test run instead of failing.
        test::finishes_without_waiting(append, {path, path.string() + ".target"});
        ADD_FAILURE() << "appended to " << path;
      } catch (const common::files::NotRegularFile& e) {
        // The message quotes the path as configured, even when it is a link to something else.
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("'{}' is {}, not a regular file", path.string(), c.kind));
      }
    }
  }
}

// Reals use the shortest digits that read back to the same double, and a whole real keeps .0 so
// that it differs from an integer. 0.1 + 0.2 therefore needs 17 digits, while 0.1 needs one.
// Exponents start below 1e-4 and from 1e16 up.
TEST_F(MetricsTableTest, NumbersAreWrittenAsHandedInWithShortestText) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  } cases[] = {
      {"whole real keeps .0", 12.0, "12.0"},
      {"zero real", 0.0, "0.0"},
      {"tenth", 0.1, "0.1"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"small uses exponent", 1e-05, "1e-05"},
      {"1e-4 stays positional", 0.0001, "0.0001"},
      {"large uses exponent", 1.5e16, "1.5e+16"},
      {"below 1e16 positional", 1234567890123456.0, "1234567890123456.0"},
      {"nan", kNan, "nan"},
      {"inf", kInf, "inf"},
      {"minus inf", -kInf, "-inf"},
      {"negative integer", -3, "-3"},
      {"negative real", -3.0, "-3.0"},
      {"text as is", "n/a", "n/a"},
      {"null is empty", nullptr, ""},
      {"truth value", true, "True"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer_.write_metrics({.timestamp = t0(), .metrics = {{"total_return_pct", c.value}}});
    // Cell 4 is total_return_pct, the key set just above.
    EXPECT_EQ(last_metrics_row().at(4), c.want);
  }
  // Arguments follow the same rules.
  writer_.write_metrics({.timestamp = t0(),
                         .equity = 1.5e16,
                         .cash = 1e-05,
                         .positions_value = kNan,
                         .total_fees = -3.0,
                         .avg_slippage_bps = kInf});
  // The record's own fields take another way in than the metrics keys, so the same number rules
  // are checked for them as well: cells 1 to 3 are equity, cash and positions value, 19 and 20 are
  // fees and slippage.
  auto row = last_metrics_row();
  EXPECT_EQ(row[1], "1.5e+16");
  EXPECT_EQ(row[2], "1e-05");
  EXPECT_EQ(row[3], "nan");
  EXPECT_EQ(row[19], "-3.0");
  EXPECT_EQ(row[20], "inf");
}

TEST_F(MetricsTableTest, EngineRecordGivesTheExactRow) {
  // realized_pnl is an integer on purpose and must come out as 300, not 300.0. The null ratios
  // must give empty cells, not the word null.
  Json metrics = {{"total_return_pct", 1.25},   {"daily_return_pct", 0.5},
                  {"session_return_pct", 0.25}, {"cumulative_return_pct", 2.0},
                  {"unrealized_pnl", -150.75},  {"realized_pnl", 300},
                  {"sharpe_ratio", nullptr},    {"session_sharpe_ratio", nullptr},
                  {"sortino_ratio", nullptr},   {"max_drawdown_pct", 3.5},
                  {"volatility_pct", nullptr},  {"win_loss_ratio", nullptr},
                  {"exposure_pct", 45.0},       {"turnover_pct", 12.0}};
  // The last argument is in microseconds: 120000 is written as .120000 with all six digits,
  // followed by the offset +05:00.
  writer_.write_metrics({.timestamp = DateTime::aware(Zone::fixed(std::chrono::hours(5)), 2024, 3,
                                                      4, 15, 30, 0, 120000),
                         .equity = 1001250.0,
                         .cash = 500000.0,
                         .positions_value = 501250.0,
                         .metrics = metrics,
                         .total_fees = 12.34,
                         .avg_slippage_bps = 1.5});
  // The second 3.5 is the drawdown column, filled from max_drawdown_pct although the record has no
  // drawdown key. The row ends in a comma because no snapshot was given and the last cell is
  // empty.
  EXPECT_EQ(read_file(dir_ / "m.csv"),
            kMetricsHeader +
                "2024-03-04T15:30:00.120000+05:00,1001250.0,500000.0,501250.0,1.25,0.5,0.25,2.0,"
                "-150.75,300,,,,3.5,3.5,,,45.0,12.0,12.34,1.5,\r\n");
}

TEST_F(MetricsTableTest, MissingKeysTakeDefaultsAndFallbacksApplyOnlyToMissingKeys) {
  writer_.write_metrics({.timestamp = t0()});
  // Amounts and percentages default to 0.0, while the ratios, volatility and snapshot stay empty,
  // so a reader can tell "not known" from a real zero.
  EXPECT_EQ(last_metrics_row(), (std::vector<std::string>{"2024-03-04T15:30:00",
                                                          "0.0",
                                                          "0.0",
                                                          "0.0",
                                                          "0.0",
                                                          "0.0",
                                                          "0.0",
                                                          "0.0",
                                                          "0.0",
                                                          "0.0",
                                                          "",
                                                          "",
                                                          "",
                                                          "0.0",
                                                          "0.0",
                                                          "",
                                                          "",
                                                          "0.0",
                                                          "0.0",
                                                          "0.0",
                                                          "0.0",
                                                          ""}));

  // Neither session_return_pct nor cumulative_return_pct is present, so each borrows from its
  // partner.
  writer_.write_metrics(
      {.timestamp = t0(), .metrics = {{"daily_return_pct", 0.7}, {"total_return_pct", 4.0}}});
  auto row = last_metrics_row();
  EXPECT_EQ(row[6], "0.7");  // session_return_pct from daily_return_pct
  EXPECT_EQ(row[7], "4.0");  // cumulative_return_pct from total_return_pct

  // Here both keys are present with null. That counts as an answer, so the cells stay empty even
  // though 0.7 and 4.0 are at hand.
  writer_.write_metrics({.timestamp = t0(),
                         .metrics = {{"daily_return_pct", 0.7},
                                     {"session_return_pct", nullptr},
                                     {"total_return_pct", 4.0},
                                     {"cumulative_return_pct", nullptr}}});
  row = last_metrics_row();
  EXPECT_EQ(row[6], "");
  EXPECT_EQ(row[7], "");
}

// The two Sharpe columns empty only missing, null and empty text, so a ratio of exactly 0 stays
// visible. The other three also empty 0, 0.0 and false. NaN is not a false value and is written in
// both groups.
TEST_F(MetricsTableTest, RatioColumnsEmptyTheirOwnSetOfValues) {
  // Expected cells for sharpe_ratio, session_sharpe_ratio, and the three
  // columns that empty every false value (sortino, volatility, win/loss).
  struct Case {
    const char* name;
    std::optional<Json> value;  // nullopt: key missing
    std::string sharpe, session_sharpe, falsy_empty;
  } cases[] = {
      {"missing", std::nullopt, "", "", ""},
      {"null", Json(nullptr), "", "", ""},
      {"empty text", Json(""), "", "", ""},
      {"integer zero", Json(0), "0", "0", ""},
      {"real zero", Json(0.0), "0.0", "0.0", ""},
      {"false", Json(false), "False", "False", ""},
      {"number", Json(1.5), "1.5", "1.5", "1.5"},
      {"negative", Json(-0.25), "-0.25", "-0.25", "-0.25"},
      {"text", Json("n/a"), "n/a", "n/a", "n/a"},
      {"nan counts as a value", Json(kNan), "nan", "nan", "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = Json::object();
    // With no value the object stays empty, which is how the missing-key case differs from the
    // null case.
    if (c.value)
      for (const char* k : {"sharpe_ratio", "session_sharpe_ratio", "sortino_ratio",
                            "volatility_pct", "win_loss_ratio"})
        m[k] = *c.value;
    writer_.write_metrics({.timestamp = t0(), .metrics = m});
    auto row = last_metrics_row();
    // Cells 10 and 11 are the Sharpe columns; 12, 15 and 16 are Sortino, volatility and win/loss.
    EXPECT_EQ(row[10], c.sharpe);
    EXPECT_EQ(row[11], c.session_sharpe);
    EXPECT_EQ(row[12], c.falsy_empty);
    EXPECT_EQ(row[15], c.falsy_empty);
    EXPECT_EQ(row[16], c.falsy_empty);
  }
}

TEST_F(MetricsTableTest, DrawdownRepeatsMaxDrawdown) {
  for (Json v : {Json(7.25), Json(nullptr), Json("x")}) {
    writer_.write_metrics({.timestamp = t0(), .metrics = {{"max_drawdown_pct", v}}});
    auto row = last_metrics_row();
    // Compares the two cells with each other, so the copy must hold for a number, null and text
    // alike.
    EXPECT_EQ(row[13], row[14]);
  }
}

TEST_F(MetricsTableTest, PositionsSnapshotIsOneLineAsciiJsonInAQuotedCell) {
  Json snapshot = Json::array(
      {{{"symbol", "OGDC"}, {"qty", 10}, {"avg_cost", 120.5}, {"note", "caf\xc3\xa9"}},
       {{"symbol", "PPL"}, {"qty", -5}, {"avg_cost", kNan}, {"flag", true}, {"x", nullptr}}});
  writer_.write_metrics({.timestamp = t0(), .positions_snapshot = snapshot});
  const std::string want_json =
      "[{\"symbol\": \"OGDC\", \"qty\": 10, \"avg_cost\": 120.5, \"note\": \"caf\\u00e9\"}, "
      "{\"symbol\": \"PPL\", \"qty\": -5, \"avg_cost\": NaN, \"flag\": true, \"x\": null}]";
  EXPECT_EQ(last_metrics_row().back(), want_json);
  // Builds the cell as it must stand in the file: wrapped in quotes, with each inner quote
  // doubled, then the CRLF of the record.
  std::string quoted = "\"";
  for (char ch : want_json) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  quoted += "\"\r\n";
  const std::string file = read_file(dir_ / "m.csv");
  // The parsed cell above cannot show how it was quoted, so the raw end of the file is compared
  // too.
  EXPECT_EQ(file.substr(file.size() - quoted.size()), quoted);

  // No snapshot, an empty list and empty text all give an empty cell, not "[]" or a pair of
  // quotes.
  for (std::optional<Json> empty :
       {std::optional<Json>{}, std::optional(Json::array()), std::optional(Json(""))}) {
    writer_.write_metrics({.timestamp = t0(), .positions_snapshot = empty});
    EXPECT_EQ(last_metrics_row().back(), "");
  }
}

TEST_F(MetricsTableTest, TradeRowsQuoteCommaQuoteCrAndLf) {
  // The trailing 5 is microseconds, padded to .000005 in the row.
  writer_.write_trade({.timestamp = DateTime::naive(2024, 3, 4, 9, 45, 1, 5),
                       .symbol = "A,B",
                       .side = "say \"buy\"",
                       .quantity = -100,
                       .price = 12.0,
                       .realized_pnl = -0.5,
                       .cash_after = 1e-05,
                       .equity_after = 1.5e16,
                       .slippage_value = 0.0});
  writer_.write_trade({.timestamp = t0(),
                       .symbol = "line\nfeed",
                       .side = "carriage\rreturn",
                       .quantity = 3,
                       .price = 0.1});
  // Only cells holding a comma, quote, CR or LF are quoted; numbers stay bare. The second trade
  // leaves out its later amounts, so they read 0.0 and the slippage cell is empty.
  EXPECT_EQ(read_file(dir_ / "t.csv"),
            kTradesHeader +
                "2024-03-04T09:45:01.000005,\"A,B\",\"say \"\"buy\"\"\",-100,12.0,-0.5,1e-05,"
                "1.5e+16,0.0\r\n"
                "2024-03-04T15:30:00,\"line\nfeed\",\"carriage\rreturn\",3,0.1,0.0,0.0,0.0,\r\n");
  // Reading back shows that the line breaks inside cells do not split a record: two trades give
  // two rows. The ASSERT guards the indexing that follows.
  auto back = rows(dir_ / "t.csv");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0][1], "A,B");
  EXPECT_EQ(back[0][2], "say \"buy\"");
  EXPECT_EQ(back[1][1], "line\nfeed");
  EXPECT_EQ(back[1][2], "carriage\rreturn");
}

TEST_F(MetricsTableTest, PositionsFileSitsBesideMetricsAndPricesEachRow) {
  // A call without positions still creates the file, with its header and no rows.
  writer_.write_positions(t0(), Json::array(), Json::object());
  EXPECT_EQ(read_file(dir_ / "m_positions.csv"), kPositionsHeader);

  // The market_value of 999 must be ignored: 10 at 101.5 gives 1015.0, and (101.5 - 100.0) * 10
  // gives the gain of 15.0.
  Json positions = Json::array({
      {{"symbol", "OGDC"}, {"qty", 10}, {"avg_cost", 100.0}, {"market_value", 999}},
      {{"symbol", "PPL"}, {"qty", 4}, {"avg_cost", 50.25}},  // no price: average cost
      {{"symbol", "HUBC"}, {"qty", 3}, {"avg_cost", 10}},    // integers stay integers
      {{"qty", 2}},                                          // defaults
  });
  // MARI has a price but no position and must not produce a row. HUBC is added as an integer, so 3
  // * 12 stays 36 and (12 - 10) * 3 stays 6.
  Json prices = std::map<std::string, double>{{"OGDC", 101.5}, {"MARI", 7.0}};
  prices["HUBC"] = 12;
  writer_.write_positions(DateTime::aware(Zone::utc(), 2024, 3, 4, 10, 0), positions, prices);
  // The last position has only a quantity: its symbol is empty, its cost 0.0, and its price falls
  // back to that cost. The file keeps the single header from the empty call above.
  EXPECT_EQ(read_file(dir_ / "m_positions.csv"),
            kPositionsHeader +
                "2024-03-04T10:00:00+00:00,OGDC,10,100.0,101.5,15.0,1015.0\r\n"
                "2024-03-04T10:00:00+00:00,PPL,4,50.25,50.25,0.0,201.0\r\n"
                "2024-03-04T10:00:00+00:00,HUBC,3,10,12,6,36\r\n"
                "2024-03-04T10:00:00+00:00,,2,0.0,0.0,0.0,0.0\r\n");
}

// Rows are written one by one, not as a whole: a bad value ends the call with an error, but what
// came before it stays in the file.
TEST_F(MetricsTableTest, ABadPositionStopsTheCallAfterTheRowsBeforeIt) {
  struct Case {
    const char* name;
    Json bad;
    Json prices;
    std::string message;
  } cases[] = {
      {"avg_cost null",
       {{"symbol", "BAD"}, {"qty", 1}, {"avg_cost", nullptr}},
       Json::object(),
       "avg_cost null"},
      {"avg_cost text",
       {{"symbol", "BAD"}, {"qty", 1}, {"avg_cost", "1.0"}},
       Json::object(),
       "avg_cost \"1.0\""},
      {"price null",
       {{"symbol", "BAD"}, {"qty", 1}, {"avg_cost", 1.0}},
       {{"BAD", nullptr}},
       "price null"},
      {"qty text",
       {{"symbol", "BAD"}, {"qty", "1"}, {"avg_cost", 1.0}},
       Json::object(),
       "qty \"1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a file of its own; the next call creates it again with a header.
    fs::remove(dir_ / "m_positions.csv");
    // The bad entry stands between two good ones, so the file shows both that the earlier row was
    // kept and that the later one was not reached.
    Json positions = Json::array({{{"symbol", "OK"}, {"qty", 1}, {"avg_cost", 2.0}},
                                  c.bad,
                                  {{"symbol", "AFTER"}, {"qty", 1}, {"avg_cost", 2.0}}});
    try {
      writer_.write_positions(t0(), positions, c.prices);
      ADD_FAILURE() << "no TypeError";
    } catch (const TypeError& e) {
      // Positions are counted from 0 in the message, so the second entry is number 1.
      EXPECT_THAT(e.what(), HasSubstr("Position 1 ('BAD')"));
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // With no price given, OK is valued at its cost: price 2.0, gain 0.0, value 2.0.
    EXPECT_EQ(read_file(dir_ / "m_positions.csv"),
              kPositionsHeader + "2024-03-04T15:30:00,OK,1,2.0,2.0,0.0,2.0\r\n");
  }
}

TEST_F(MetricsTableTest, RemovedFilesComeBackWithOrWithoutTheirHeader) {
  // Metrics and trades files are tested only at construction, so a removed one
  // returns without a header; the positions file is tested on every call.
  fs::remove(dir_ / "m.csv");
  writer_.write_metrics({.timestamp = t0()});
  // rfind with start 0 can match only at the very beginning, so this says the file starts with the
  // data row. rows() would be wrong here, as it would drop that row as a header.
  EXPECT_EQ(read_file(dir_ / "m.csv").rfind("2024-03-04T15:30:00,0.0,", 0), 0u);

  Json one = Json::array({{{"symbol", "OGDC"}, {"qty", 1}, {"avg_cost", 1.0}}});
  writer_.write_positions(t0(), one, Json::object());
  // The row from the first call goes with the file, so exactly one header and one row must be
  // there after the second call.
  fs::remove(dir_ / "m_positions.csv");
  writer_.write_positions(t0(), one, Json::object());
  EXPECT_EQ(read_file(dir_ / "m_positions.csv"),
            kPositionsHeader + "2024-03-04T15:30:00,OGDC,1,1.0,1.0,0.0,1.0\r\n");
}

}  // namespace
}  // namespace stelvo::trader_core::utils::metrics_table
