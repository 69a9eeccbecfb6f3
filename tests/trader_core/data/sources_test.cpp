// The candle source without a database: connection text, statement texts and binding,
// dates, argument checks that come before any database access, and calendar bins.
#include "stelvo/trader_core/data/sources.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/trader_core/data/sources_internal.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace src = stelvo::trader_core::data::sources;
using src::Date;
using src::SymbolCandleFrame;
using stelvo::test::LogCapture;
using stelvo::test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Date ymd(int y, unsigned m, unsigned d) { return Date{date::year{y}, date::month{m}, date::day{d}}; }

// The DSN tests clear all eight names before they set their own, because scripts/test.sh or a
// developer's shell may already have set some of them, and those values would otherwise show up in
// the expected text.
const char* kDbVariables[] = {"DB_HOST",     "DB_PORT",      "DB_NAME",          "POSTGRES_DB",
                              "DB_USER",     "POSTGRES_USER", "DB_PASSWORD", "POSTGRES_PASSWORD"};

// The empty password is written as '' because a connection string needs quotes around an empty
// value. The statement timeout is in milliseconds, so 30000 is the 30 seconds that a live session
// reports.
TEST(CandleDsn, DefaultsWhenNoVariableIsSet) {
  ScopedEnv env;
  for (const char* v : kDbVariables) env.unset(v);
  EXPECT_EQ(src::_build_dsn(),
            "host=localhost port=5432 dbname=stelvo user=stelvo password='' connect_timeout=10 "
            "options='-c statement_timeout=30000'");
}

// A DB_ name wins over its POSTGRES_ twin as soon as it is set, even to an empty text; the twin
// counts only when the DB_ name is absent. Values holding a blank, tab, quote or backslash are put
// in single quotes with a backslash before each quote and backslash, so it's\x becomes 'it\'s\\x'.
TEST(CandleDsn, VariablesAndTheirTwinsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;
    // The blanks around a part pin the whole value: " port=fifty " would not match a longer port
    // text. The host part has no leading blank because host opens the connection text.
    const char* expected_part;
  };
  const Case cases[] = {
      {"twin only", {{"POSTGRES_DB", "candles"}}, " dbname=candles "},
      {"both: DB_ wins", {{"POSTGRES_DB", "twin"}, {"DB_NAME", "main"}}, " dbname=main "},
      {"set but empty wins over the twin", {{"DB_NAME", ""}, {"POSTGRES_DB", "twin"}},
       " dbname='' "},
      {"user twin", {{"POSTGRES_USER", "reader"}}, " user=reader "},
      {"password twin", {{"POSTGRES_PASSWORD", "s3cret"}}, " password=s3cret "},
      {"blank in password", {{"DB_PASSWORD", "two words"}}, " password='two words' "},
      {"quote and backslash", {{"DB_PASSWORD", R"(it's\x)"}}, R"( password='it\'s\\x' )"},
      {"port as text, not checked", {{"DB_PORT", "fifty"}}, " port=fifty "},
      {"host with a tab", {{"DB_HOST", "a\tb"}}, "host='a\tb' "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Clearing again for each case keeps the variables of one case out of the next.
    for (const char* v : kDbVariables) env.unset(v);
    for (const auto& [k, v] : c.set) env.set(k, std::string(v));
    EXPECT_THAT(src::_build_dsn(), HasSubstr(c.expected_part));
  }
}

// The only known gap runs from 22 to 29 June 2026, and its second date is the last day inside the
// gap, not the first day after it.
TEST(CandleGaps, FreshListEachCall) {
  auto gaps = src::get_gap_ranges();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].first, ymd(2026, 6, 22));
  EXPECT_EQ(gaps[0].second, ymd(2026, 6, 29));
  gaps.push_back(gaps[0]);
  EXPECT_EQ(src::get_gap_ranges().size(), 1u);
}

// The clause text holds only placeholders; the dates go into the parameter set that the caller
// passes in, which therefore grows as a side effect. With an exclusive upper bound of 30 June,
// every minute of the 29th is left out while midnight of the 30th is kept.
TEST(CandleGaps, ClauseAddsHalfOpenDayBounds) {
  src::Params params;
  params.set("symbols", "{}");
  params.set("start", "2026-06-20 00:00:00");
  params.set("end", "2026-07-02 00:00:00");
  EXPECT_EQ(src::_gap_sql_clause(params),
            "AND NOT (ts >= %(gap_start_0)s AND ts < %(gap_end_0)s)");
  // Three parameters set above plus one start and one end for the single gap.
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(*params.find("gap_start_0"), "2026-06-22");
  EXPECT_EQ(*params.find("gap_end_0"), "2026-06-30");  // the day after the last gap day
}

// Each expression rounds a time down to the start of its bucket. At 15m, 10:44 gives 10:00 plus 44
// / 15 = 2 steps, so 10:30; at 4h, 09:30 gives midnight plus 9 / 4 = 2 steps, so 08:00. The cast
// to int matters: date_part returns a floating-point number, and without the cast the division
// would keep its fraction.
TEST(CandleBuckets, ExpressionPerInterval) {
  const std::pair<const char*, const char*> cases[] = {
      {"1h", "date_trunc('hour', ts)"},
      {"1d", "date_trunc('day', ts)"},
      {"4h", "date_trunc('day', ts) + (date_part('hour', ts)::int / 4) * interval '4 hour'"},
      {"5m", "date_trunc('hour', ts) + (date_part('minute', ts)::int / 5) * interval '5 min'"},
      {"15m", "date_trunc('hour', ts) + (date_part('minute', ts)::int / 15) * interval '15 min'"},
      {"30m", "date_trunc('hour', ts) + (date_part('minute', ts)::int / 30) * interval '30 min'"},
  };
  for (const auto& [interval, expr] : cases) EXPECT_EQ(src::_bucket_expr(interval), expr);
  // One-minute rows are read ungrouped, so 1m has no bucket expression. The month interval 1M
  // differs from it only in case and is refused here too.
  for (const char* bad : {"1m", "2h", "1M"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(
        {
          try {
            src::_bucket_expr(bad);
          } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr(std::string("'") + bad + "'"));
            // The inner catch looks at the message, then throws again so that the surrounding
            // EXPECT_THROW still sees the exception and can check its type.
            throw;
          }
        },
        std::invalid_argument);
  }
}

// The texts are compared whole, line breaks and indentation included, so even a change of layout
// in a statement shows up here.
TEST(CandleStatements, OneMinuteAndStoredDailyTexts) {
  EXPECT_EQ(src::candles_statement("1m", "AND NOT (x)"),
            "\n            SELECT ts AS bucket_ts, symbol, open, high, low, close, volume"
            "\n            FROM public.candles_1m"
            "\n            WHERE symbol = ANY(%(symbols)s)"
            "\n              AND ts >= %(start)s AND ts < %(end)s"
            "\n              AND NOT (x)"
            "\n            ORDER BY symbol, ts"
            "\n        ");
  // Both ends are inclusive here because the column holds whole days, whereas the one-minute
  // statement excludes its end instant. A caller that mixes up the two conventions gains or loses
  // a day.
  EXPECT_EQ(src::historical_statement(),
            "\n        SELECT symbol, date::text AS date, open, high, low, close, volume"
            "\n        FROM public.historical_ohlcv"
            "\n        WHERE symbol = ANY(%(symbols)s)"
            "\n          AND date >= %(start)s AND date <= %(end)s"
            "\n        ORDER BY symbol, date"
            "\n    ");
  // The close of a bucket is the close of its latest minute: the array is sorted by descending
  // time and its first element taken. An empty gap clause is accepted as well.
  EXPECT_THAT(src::candles_statement("15m", ""),
              HasSubstr("\n                   (array_agg(close ORDER BY ts DESC))[1] AS close,"
                        "\n                   SUM(volume)                             AS volume"
                        "\n            FROM public.candles_1m"));
}

TEST(CandleStatements, NamedPlaceholdersBecomePositional) {
  src::Params params;
  params.set("symbols", "{\"A\"}");
  params.set("start", "s");
  params.set("end", "e");
  // Numbers are given in order of first appearance in the text, not in the order the parameters
  // were set: start comes first and reuses $1 at its second place, while symbols, set first,
  // becomes $3. The values must follow the same numbering. A doubled percent sign turns into a
  // single one.
  auto bound = src::bind_named("a %(start)s b %(end)s c %(start)s 100%% %(symbols)s", params);
  EXPECT_EQ(bound.sql, "a $1 b $2 c $1 100% $3");
  EXPECT_THAT(bound.values, ElementsAre("s", "e", "{\"A\"}"));
  // A placeholder without a parameter is an error before any statement is sent.
  EXPECT_THROW(src::bind_named("%(missing)s", params), std::invalid_argument);
}

// Every item is quoted, so a comma or brace inside it does not split the array, and the text NULL
// stays a four-letter symbol instead of becoming an SQL null. Quotes and backslashes inside an
// item get a backslash.
TEST(CandleStatements, ArrayLiteralEscapesEveryItem) {
  EXPECT_EQ(src::array_literal({}), "{}");
  EXPECT_EQ(src::array_literal({"OGDC", "A,B", "q\"x", "b\\s", "NULL", "{}"}),
            R"({"OGDC","A,B","q\"x","b\\s","NULL","{}"})");
}

// The written calendar day is what counts. 23:30 at -05:00 is already 04:30 on the 21st in UTC,
// yet the result stays the 20th.
TEST(CandleDates, TextsDatesAndDateTimes) {
  const std::pair<const char*, Date> good[] = {
      {"2025-10-20", ymd(2025, 10, 20)},
      {"  2025-10-20 \t", ymd(2025, 10, 20)},
      {"20251020", ymd(2025, 10, 20)},
      {"2025-10-20T09:30:00Z", ymd(2025, 10, 20)},
      {"2025-10-20T23:30:00-05:00", ymd(2025, 10, 20)},  // the offset is not applied
      {"2025-10-20T23:59:59+05:00", ymd(2025, 10, 20)},
      {"2025-10-20 09:30", ymd(2025, 10, 20)},
      {"2025-10-20 end of day", ymd(2025, 10, 20)},  // first ten characters
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(src::DateArg(text).parse(), want);
  }
  EXPECT_EQ(src::DateArg(ymd(2024, 2, 29)).parse(), ymd(2024, 2, 29));
  auto late = stelvo::common::datetime::DateTime::aware(
      stelvo::common::datetime::Zone::named("Asia/Karachi"), 2025, 10, 20, 23, 59);
  EXPECT_EQ(src::DateArg(late).parse(), ymd(2025, 10, 20));  // no conversion to UTC
  // The first of these has ten characters like a real date but the wrong layout, and the third has
  // the right layout but a month 13; both must throw rather than yield some other day.
  for (const char* bad : {"20/10/2025", "", "2025-13-01", "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(src::DateArg(bad).parse(), std::invalid_argument);
  }
}

// PostgreSQL shortens a whole-hour offset to +05, which is widened to +05:00. A fraction is padded
// to six digits, a time without an offset gets none, and a text that is no time, such as infinity,
// passes through unchanged.
TEST(CandleServerTimes, IsoTextWithMinutesInTheOffset) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-10-20 09:30:00+05", "2025-10-20T09:30:00+05:00"},
      {"2025-10-20 00:00:00+05:30", "2025-10-20T00:00:00+05:30"},
      {"2025-10-20 09:30:00.5+05", "2025-10-20T09:30:00.500000+05:00"},
      {"2025-10-20 09:30:00", "2025-10-20T09:30:00"},
      {"2025-10-20 09:30:00-03", "2025-10-20T09:30:00-03:00"},
      {"infinity", "infinity"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(src::iso_from_server_time(in), want) << in;
}

// Argument errors come first, in their order, before the database is touched: the
// server named here does not exist, so any database access would fail differently.
class CandleArgumentsTest : public ::testing::Test {
 protected:
  // A pool keeps the connection text it was made with, so any pool left from an earlier test has
  // to go before the unreachable address can take effect.
  void SetUp() override {
    src::reset_pool_for_tests();
    env_.set("DB_HOST", "127.0.0.1");
    env_.set("DB_PORT", "1");
  }
  // Leaves no pool behind that could carry this fixture's address into a later test.
  void TearDown() override { src::reset_pool_for_tests(); }

  // Only std::invalid_argument is turned into text. A connection error would escape and fail the
  // test, so a call that reached the database cannot pass for one that stopped at its arguments.
  static std::string message_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    // A marker no expected message equals, so a call that returns normally fails the comparison.
    return "(no std::invalid_argument)";
  }

  // A member rather than a local of SetUp, so that the variables stay set through the test body.
  ScopedEnv env_;
};

// Each call with several faults shows which check runs first: the start text, then the end text,
// then the order of the two dates, and the interval last. The first call has a valid pair in the
// wrong order and the unsupported 1D, and reports the dates.
TEST_F(CandleArgumentsTest, ErrorsInTheirOrder) {
  EXPECT_EQ(message_of([] { src::get_historical_data("OGDC", "2025-02-01", "2025-01-01", "1D"); }),
            "end_date (2025-01-01) must not be before start_date (2025-02-01)");
  EXPECT_THAT(message_of([] { src::get_historical_data("OGDC", "bad", "also bad", "1D"); }),
              HasSubstr("'bad'"));
  EXPECT_THAT(message_of([] { src::get_historical_data("OGDC", "2025-01-01", "also bad"); }),
              HasSubstr("'also bad'"));
  // Interval names are case-sensitive: 1d is known but 1D is not. Start and end are the same day,
  // which is a valid range, so only the interval can fail.
  for (const char* interval : {"1D", "1H", "1W", "daily", "", "1y"}) {
    SCOPED_TRACE(interval);
    EXPECT_EQ(message_of([&] {
                src::get_historical_data("OGDC", "2025-01-01", "2025-01-01", interval);
              }),
              std::string("Unsupported interval: '") + interval + "'");
  }
  // A text holding an apostrophe is shown in double quotes instead of single ones.
  EXPECT_EQ(message_of([] { src::get_historical_data("OGDC", "2025-01-01", "2025-01-01", "it's"); }),
            "Unsupported interval: \"it's\"");
}

TEST_F(CandleArgumentsTest, IntradayBeforeCoverageAnswersWithoutTheDatabase) {
  LogCapture log(src::kLoggerName);
  // The whole range lies before 20 October, so nothing is left once the start has moved up and no
  // query is needed. The symbols still come back, in upper case, with the second OGDC merged into
  // the first.
  auto got = src::get_historical_data({"ogdc", "PPL", "OGDC"}, "2025-09-01", "2025-09-30", "5m");
  EXPECT_THAT(got.keys(), ElementsAre("OGDC", "PPL"));
  for (const auto& [symbol, frame] : got) EXPECT_TRUE(frame.empty()) << symbol;
  EXPECT_THAT(log.lines(),
              ElementsAre("warning Intraday data only available from 2025-10-20. Requested "
                          "start date 2025-09-01 has been adjusted to 2025-10-20."));
}

// The dates lie inside the covered range, so it is the empty list alone that ends the call before
// the unreachable server is tried.
TEST_F(CandleArgumentsTest, EmptySymbolListGivesEmptyMap) {
  EXPECT_TRUE(src::get_historical_data(std::vector<std::string>{}, "2025-10-20", "2025-10-21")
                  .empty());
}

// ---- calendar bins ----

struct DayRow {
  const char* symbol;
  // Either a plain date, as stored days have, or a midnight with the exchange offset, as candle
  // days have.
  const char* datetime;
  double open;
  double high;
  double low;
  double close;
  std::optional<std::int64_t> volume;
};

// The symbol list and the bars grow together, one entry each per row, so the same index refers to
// the same row in both.
SymbolCandleFrame frame_of(std::initializer_list<DayRow> rows) {
  SymbolCandleFrame f;
  for (const auto& r : rows) {
    f.symbol.emplace_back(r.symbol);
    f.bars.push_back({r.datetime, r.open, r.high, r.low, r.close, r.volume});
  }
  return f;
}

// Stands for a missing price, as std::nullopt does for a missing volume.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CandleResample, WeeksEndOnSundayAndEmptyWeeksGiveNoBar) {
  auto daily = frame_of({
      {"OGDC", "2025-10-13", 10, 11, 9, 10.5, 100},
      {"OGDC", "2025-10-15", 11, 15, 8, 12, std::nullopt},  // missing volume: not counted
      {"OGDC", "2025-10-19", 12, 13, 11, 12.5, 50},        // Sunday closes its own week
      {"OGDC", "2025-10-20T00:00:00+05:00", 20, 21, 19, 20.5, 7},
      {"OGDC", "2025-10-24T00:00:00+05:00", 21, 22, 18, 21.5, 3},
      // the week ending 2025-11-02 has no row
      {"OGDC", "2025-11-03T00:00:00+05:00", 30, 31, 29, 30.5, 1},
  });
  // A week runs from Monday to Sunday and is labelled with its Sunday at midnight UTC: 13 October
  // 2025 is a Monday and falls in the bar of the 19th, and the 20th starts the bar of the 26th.
  auto weekly = src::_resample_calendar(daily, "1w");
  ASSERT_EQ(weekly.size(), 3u);
  EXPECT_THAT(weekly.bars.datetime,
              ElementsAre("2025-10-19 00:00:00+00:00", "2025-10-26 00:00:00+00:00",
                          "2025-11-09 00:00:00+00:00"));
  // Open 10 is from the 13th, high 15 and low 8 from the 15th, close 12.5 from the 19th, and the
  // volume is 100 + 50.
  EXPECT_EQ(weekly.bars.row(0), (stelvo::trader_core::data::candle_frame::CandleRow{
                                    "2025-10-19 00:00:00+00:00", 10, 15, 8, 12.5, 150}));
  EXPECT_EQ(weekly.bars.open[1], 20);
  EXPECT_EQ(weekly.bars.low[1], 18);
  EXPECT_EQ(weekly.bars.close[1], 21.5);
  EXPECT_EQ(weekly.bars.volume[1], 10);
}

TEST(CandleResample, TheFirstOfAMonthStaysInItsMonthWhateverTheOffset) {
  // Daily buckets written in the exchange zone: 1 December 00:00+05:00 is 30 November in
  // UTC, yet it opens December's bar.
  auto daily = frame_of({
      {"OGDC", "2025-10-17", 96, 97, 95, 96.5, 500},
      {"OGDC", "2025-10-20T00:00:00+05:00", 100, 103.5, 99.5, 103.2, 2850},
      {"OGDC", "2025-11-28T00:00:00+05:00", 110, 111, 109, 110.5, 800},
      {"OGDC", "2025-12-01T00:00:00+05:00", 112, 113, 111, 112.5, 900},
      {"OGDC", "2026-01-01T00:00:00+05:00", 121, 122, 120, 121.5, 1200},
  });
  // Months are labelled with their first day even when the first row comes later, as on 17
  // October. That month also joins a plain date with a zoned one: it opens at 96 and closes at
  // 103.2.
  auto monthly = src::_resample_calendar(daily, "1M");
  EXPECT_THAT(monthly.bars.datetime,
              ElementsAre("2025-10-01 00:00:00+00:00", "2025-11-01 00:00:00+00:00",
                          "2025-12-01 00:00:00+00:00", "2026-01-01 00:00:00+00:00"));
  EXPECT_THAT(monthly.bars.open, ElementsAre(96, 110, 112, 121));
  EXPECT_THAT(monthly.bars.close, ElementsAre(103.2, 110.5, 112.5, 121.5));
  // The last row would be 19:00 on 31 December in UTC; counted by its written day, it opens 2026
  // instead.
  auto yearly = src::_resample_calendar(daily, "1Y");
  EXPECT_THAT(yearly.bars.datetime,
              ElementsAre("2025-01-01 00:00:00+00:00", "2026-01-01 00:00:00+00:00"));
  EXPECT_THAT(yearly.bars.volume, ElementsAre(500 + 2850 + 800 + 900, 1200));
}

TEST(CandleResample, SymbolsAscendingAndBinsWithoutOpenDropped) {
  auto daily = frame_of({
      {"PPL", "2025-10-20", 50, 51, 49, 50.5, 1},
      {"OGDC", "2025-10-21", kNaN, 12, 9, 11, 2},
      {"OGDC", "2025-10-22", 10, 11, 8, 10.5, 3},
      {"HBL", "2025-11-03", kNaN, kNaN, kNaN, kNaN, std::nullopt},  // no open at all
  });
  // HBL disappears altogether because its only bin has no open. OGDC keeps its bin: a row without
  // an open still adds its high of 12 and its volume, 2 + 3 = 5.
  auto weekly = src::_resample_calendar(daily, "1w");
  EXPECT_THAT(weekly.symbol, ElementsAre("OGDC", "PPL"));
  EXPECT_EQ(weekly.bars.open[0], 10);  // the first open that is there
  EXPECT_EQ(weekly.bars.high[0], 12);
  EXPECT_EQ(weekly.bars.volume[0], 5);
}

TEST(CandleResample, EmptyInputBadIntervalAndBadTimes) {
  SymbolCandleFrame empty;
  EXPECT_TRUE(src::_resample_calendar(empty, "1d").empty());  // unchanged, rule not looked up
  auto one = frame_of({{"OGDC", "2025-10-20", 1, 1, 1, 1, 1}});
  // Only calendar intervals have a binning rule, so 1d fails as soon as there is a row to bin.
  EXPECT_THROW(src::_resample_calendar(one, "1d"), std::out_of_range);
  auto bad = frame_of({{"OGDC", "20/10/2025", 1, 1, 1, 1, 1}});
  // The interval is valid here, so the exception comes from the row's time text.
  EXPECT_THROW(src::_resample_calendar(bad, "1M"), std::invalid_argument);
}

}  // namespace
