// The candle source against the real test server that scripts/test.sh starts (see
// scripts/start-postgres.sh and candle_fixture.sql). The server's default zone is UTC;
// the candle source must read every time in the exchange zone all the same.
// (Built only with the PostgreSQL client library; without it see
// sources_without_client_test.cpp.)
#ifdef STELVO_HAVE_PQXX
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/trader_core/data/candle_pool.hpp"
#include "stelvo/trader_core/data/sources.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace src = stelvo::trader_core::data::sources;
namespace settings = stelvo::platform::settings;
using stelvo::test::LogCapture;
using stelvo::test::ScopedEnv;
using stelvo::trader_core::data::candle_frame::CandleFrame;
using stelvo::trader_core::data::candle_frame::CandleRow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class CandleDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable's value is the reason, shown in the skip message. A skip in SetUp also leaves
    // the test body out, so nothing below touches a server that is not there.
    if (const char* why = std::getenv("STELVO_PG_UNAVAILABLE"))
      GTEST_SKIP() << "The PostgreSQL test server could not start: " << why;
    if (!std::getenv("DB_HOST") || !std::getenv("DB_PORT"))
      GTEST_SKIP() << "No PostgreSQL test server: DB_HOST and DB_PORT are not set. "
                      "scripts/test.sh starts one; by hand: eval \"$(scripts/start-postgres.sh "
                      "start)\" before ctest.";
    // Each test starts from default settings, whatever ran before. This happens after the skip
    // checks, which is why the member is a pointer filled here and stays null in a skipped test.
    settings_ = std::make_unique<settings::ScopedSettings>(std::make_shared<settings::Settings>());
    src::reset_pool_for_tests();
  }
  // Runs after a skipped test too, so it has to cope with a pool that was never made.
  void TearDown() override { src::reset_pool_for_tests(); }

  // Sends the query through the same scope as the candle source, so that it sees that session's
  // zone and time-outs. The text is copied into a string inside the scope because the result it
  // points into is a temporary. The query must return at least one row.
  static std::string one_value(const std::string& sql) {
    std::string value;
    src::_connect([&](pqxx::work& tx) { value = tx.exec(sql)[0][0].c_str(); });
    return value;
  }

  std::unique_ptr<settings::ScopedSettings> settings_;
};

// The frame stores columns; turning them into rows lets one expectation compare whole bars. The
// shape is checked first because a row is gathered across all columns at one index.
std::vector<CandleRow> rows_of(const CandleFrame& f) {
  f.check_shape();
  std::vector<CandleRow> out;
  for (std::size_t i = 0; i < f.size(); ++i) out.push_back(f.row(i));
  return out;
}

std::vector<std::string> times_of(const CandleFrame& f) { return f.datetime; }

// Every interval is built from the same seven minutes, so the volumes add up to 2850 in each case;
// at 4h that is 2100 + 750. Buckets without a minute give no row.
TEST_F(CandleDbTest, EveryIntervalBucketsTheSameMinutes) {
  struct Case {
    const char* interval;
    std::vector<CandleRow> want;
  };
  // The minutes 10:44 and 10:59 show the bucket edges. At 15m they fall in 10:30 and 10:45; at 30m
  // both fall in 10:30, which opens at 101.0 from the first, closes at 101.2 from the second and
  // holds 300 + 200.
  const Case cases[] = {
      {"1m",
       {{"2025-10-20T09:30:00+05:00", 100.0, 101.0, 99.5, 100.5, 1000},
        {"2025-10-20T09:31:00+05:00", 100.5, 102.0, 100.0, 101.5, 500},
        {"2025-10-20T10:44:00+05:00", 101.0, 101.2, 100.8, 101.1, 300},
        {"2025-10-20T10:59:00+05:00", 101.1, 101.3, 100.9, 101.2, 200},
        {"2025-10-20T11:00:00+05:00", 101.2, 101.4, 101.0, 101.3, 100},
        {"2025-10-20T12:15:00+05:00", 102.0, 103.0, 101.5, 102.5, 50},
        {"2025-10-20T15:29:00+05:00", 103.0, 103.5, 102.5, 103.2, 700}}},
      {"5m",
       {{"2025-10-20T09:30:00+05:00", 100.0, 102.0, 99.5, 101.5, 1500},
        {"2025-10-20T10:40:00+05:00", 101.0, 101.2, 100.8, 101.1, 300},
        {"2025-10-20T10:55:00+05:00", 101.1, 101.3, 100.9, 101.2, 200},
        {"2025-10-20T11:00:00+05:00", 101.2, 101.4, 101.0, 101.3, 100},
        {"2025-10-20T12:15:00+05:00", 102.0, 103.0, 101.5, 102.5, 50},
        {"2025-10-20T15:25:00+05:00", 103.0, 103.5, 102.5, 103.2, 700}}},
      {"15m",
       {{"2025-10-20T09:30:00+05:00", 100.0, 102.0, 99.5, 101.5, 1500},
        {"2025-10-20T10:30:00+05:00", 101.0, 101.2, 100.8, 101.1, 300},
        {"2025-10-20T10:45:00+05:00", 101.1, 101.3, 100.9, 101.2, 200},
        {"2025-10-20T11:00:00+05:00", 101.2, 101.4, 101.0, 101.3, 100},
        {"2025-10-20T12:15:00+05:00", 102.0, 103.0, 101.5, 102.5, 50},
        {"2025-10-20T15:15:00+05:00", 103.0, 103.5, 102.5, 103.2, 700}}},
      {"30m",
       {{"2025-10-20T09:30:00+05:00", 100.0, 102.0, 99.5, 101.5, 1500},
        {"2025-10-20T10:30:00+05:00", 101.0, 101.3, 100.8, 101.2, 500},
        {"2025-10-20T11:00:00+05:00", 101.2, 101.4, 101.0, 101.3, 100},
        {"2025-10-20T12:00:00+05:00", 102.0, 103.0, 101.5, 102.5, 50},
        {"2025-10-20T15:00:00+05:00", 103.0, 103.5, 102.5, 103.2, 700}}},
      {"1h",
       {{"2025-10-20T09:00:00+05:00", 100.0, 102.0, 99.5, 101.5, 1500},
        {"2025-10-20T10:00:00+05:00", 101.0, 101.3, 100.8, 101.2, 500},
        {"2025-10-20T11:00:00+05:00", 101.2, 101.4, 101.0, 101.3, 100},
        {"2025-10-20T12:00:00+05:00", 102.0, 103.0, 101.5, 102.5, 50},
        {"2025-10-20T15:00:00+05:00", 103.0, 103.5, 102.5, 103.2, 700}}},
      {"4h",
       {{"2025-10-20T08:00:00+05:00", 100.0, 102.0, 99.5, 101.3, 2100},
        {"2025-10-20T12:00:00+05:00", 102.0, 103.5, 101.5, 103.2, 750}}},
      {"1d", {{"2025-10-20T00:00:00+05:00", 100.0, 103.5, 99.5, 103.2, 2850}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    // The end date is inclusive: asking from the 20th to the 20th returns that whole day.
    auto got = src::get_historical_data("OGDC", "2025-10-20", "2025-10-20", c.interval);
    EXPECT_THAT(got.keys(), ElementsAre("OGDC"));
    EXPECT_EQ(rows_of(got.at("OGDC")), c.want);
  }
}

TEST_F(CandleDbTest, SessionReadsTheExchangeZoneWithItsTimeOuts) {
  EXPECT_EQ(one_value("SHOW TimeZone"), "Asia/Karachi");
  // The server shows 30000 milliseconds as 30s, which proves that the options part of the
  // connection text took effect.
  EXPECT_EQ(one_value("SHOW statement_timeout"), "30s");
  // A minute at 03:00 on New Year's Day is 22:00 on 31 December in UTC, the server's
  // default zone: its day bucket is still 1 January.
  auto day = src::get_historical_data_single("OGDC", "2026-01-01", "2026-01-01");
  // With no interval given, the result is daily bars.
  EXPECT_THAT(times_of(day), ElementsAre("2026-01-01T00:00:00+05:00"));
}

TEST_F(CandleDbTest, ZoneComesFromTheSettings) {
  auto custom = std::make_shared<settings::Settings>();
  // The zone is set before the settings are put in force, and no request has run yet in this test,
  // so its first connection is opened with UTC.
  custom->timezone = "UTC";
  settings::ScopedSettings scoped(custom);
  // Read in UTC, the New Year's minute at 03:00+05:00 belongs to 31 December.
  auto day = src::get_historical_data_single("OGDC", "2025-12-31", "2025-12-31", "1m");
  // The day limits move with the zone as well as the printed offset: 03:00 on 1 January at +05:00
  // is 22:00 on 31 December in UTC, so the minute is now found by a request for the 31st.
  EXPECT_THAT(times_of(day), ElementsAre("2025-12-31T10:00:00+00:00", "2025-12-31T22:00:00+00:00"));
}

TEST_F(CandleDbTest, SymbolsInRequestOrderWithEmptyTablesForTheUnknown) {
  // Symbols are put in upper case and repeats dropped at their first place, so ppl and PPL give
  // one entry at the front.
  auto got = src::get_historical_data({"ppl", "ogdc", "NOPE", "PPL", " ogdc"}, "2025-10-20",
                                      "2025-10-20", "15m");
  EXPECT_THAT(got.keys(), ElementsAre("PPL", "OGDC", "NOPE", " OGDC"));
  EXPECT_THAT(times_of(got.at("PPL")),
              ElementsAre("2025-10-20T09:30:00+05:00", "2025-10-20T09:45:00+05:00"));
  // The same six 15m bars as in the interval test, so asking for several symbols at once mixes no
  // rows between them.
  EXPECT_EQ(got.at("OGDC").size(), 6u);
  EXPECT_TRUE(got.at("NOPE").empty());
  EXPECT_TRUE(got.at(" OGDC").empty());  // not trimmed, so no such symbol
  // The single-symbol call gives the same table as the matching entry of the map, and it also
  // accepts lower case.
  EXPECT_EQ(src::get_historical_data_single("ogdc", "2025-10-20", "2025-10-20", "15m"),
            got.at("OGDC"));
}

TEST_F(CandleDbTest, CombinedTableListsSymbolsInDatabaseOrder) {
  // The limits carry no zone and are read in the exchange zone: 09:30 here matches the minute
  // stored as 09:30+05:00. PPL is asked for first, yet OGDC comes first because the statement
  // sorts by symbol.
  auto combined = src::_run_candles_query(
      {"PPL", "OGDC"}, stelvo::common::datetime::DateTime::naive(2025, 10, 20, 9, 30),
      stelvo::common::datetime::DateTime::naive(2025, 10, 20, 9, 45), "1m");
  // The window is half-open: PPL's minute at 09:45 is left out.
  EXPECT_THAT(combined.symbol, ElementsAre("OGDC", "OGDC", "PPL"));
  // Times line up with the symbols by index, so the second 09:30 belongs to PPL.
  EXPECT_THAT(combined.bars.datetime,
              ElementsAre("2025-10-20T09:30:00+05:00", "2025-10-20T09:31:00+05:00",
                          "2025-10-20T09:30:00+05:00"));
}

TEST_F(CandleDbTest, SymbolTextIsBoundNeverPasted) {
  // The second text would close its own array item and add OGDC as another if its quotes were not
  // escaped; the third would read as an array of its own. Either slip would bring back OGDC's
  // rows.
  auto got = src::get_historical_data({"X') OR 1=1 --", "A\",\"OGDC", "{OGDC}", "b\\c"},
                                      "2025-10-20", "2025-10-20", "1m");
  // Four keys for four inputs: no text was split, merged or dropped.
  ASSERT_EQ(got.size(), 4u);
  for (const auto& [symbol, frame] : got) EXPECT_TRUE(frame.empty()) << symbol;
}

TEST_F(CandleDbTest, NoRowFromTheKnownGapAtAnyInterval) {
  for (const char* interval : {"1m", "5m", "15m", "30m", "1h", "4h", "1d"}) {
    SCOPED_TRACE(interval);
    auto frame = src::get_historical_data_single("OGDC", "2026-06-20", "2026-07-01", interval);
    // Without this an empty answer would pass the loop below without checking a single time.
    ASSERT_FALSE(frame.empty());
    for (const auto& t : frame.datetime) {
      // The first ten characters are the day in year-month-day order, so comparing them as text
      // also compares them as dates.
      const std::string day = t.substr(0, 10);
      EXPECT_FALSE(day >= "2026-06-22" && day <= "2026-06-29") << t;
    }
    // The days right before and after the gap must still be there; a clause that cut too much
    // would fail here rather than in the loop.
    EXPECT_THAT(frame.datetime.front(), HasSubstr("2026-06-21"));
    EXPECT_THAT(frame.datetime.back(), HasSubstr("2026-06-30"));
  }
  // Midnight of 30 June (19:00 on the 29th in UTC) is the first minute after the gap.
  EXPECT_THAT(times_of(src::get_historical_data_single("OGDC", "2026-06-20", "2026-07-01", "1m")),
              ElementsAre("2026-06-21T10:00:00+05:00", "2026-06-30T00:00:00+05:00",
                          "2026-06-30T09:30:00+05:00"));
}

TEST_F(CandleDbTest, IntradayStartBeforeCoverageMovesUpWithAWarning) {
  // Has to exist before the request, since the warning is written during it.
  LogCapture log(src::kLoggerName);
  auto frame = src::get_historical_data_single("OGDC", "2025-10-01", "2025-10-31", "5m");
  EXPECT_THAT(log.lines(),
              ElementsAre("warning Intraday data only available from 2025-10-20. Requested "
                          "start date 2025-10-01 has been adjusted to 2025-10-20."));
  // Six of the eight bars are those of 20 October from the interval test; the other two belong to
  // later days. The rest of the range is served as usual after the start has moved.
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame.datetime.front(), "2025-10-20T09:30:00+05:00");
  EXPECT_EQ(frame.datetime.back(), "2025-10-24T09:30:00+05:00");
}

TEST_F(CandleDbTest, DailyBarsComeFromTheTableThatHoldsEachDay) {
  // Before the coverage start: stored days only.
  EXPECT_EQ(rows_of(src::get_historical_data_single("OGDC", "2025-10-19", "2025-10-19")),
            (std::vector<CandleRow>{{"2025-10-19", 97, 98, 96, 97.5, 600}}));
  // From it on: candle days only; the stored decoy row of 2025-10-20 is never read.
  EXPECT_EQ(rows_of(src::get_historical_data_single("OGDC", "2025-10-20", "2025-10-20")),
            (std::vector<CandleRow>{{"2025-10-20T00:00:00+05:00", 100, 103.5, 99.5, 103.2, 2850}}));
  // Straddling: stored days as dates, then candle days as date-times.
  auto both = src::get_historical_data({"OGDC", "PPL", "HBL"}, "2025-10-13", "2025-10-22");
  EXPECT_THAT(times_of(both.at("OGDC")),
              ElementsAre("2025-10-13", "2025-10-14", "2025-10-15", "2025-10-16", "2025-10-17",
                          "2025-10-19", "2025-10-20T00:00:00+05:00",
                          "2025-10-21T00:00:00+05:00"));
  // Index 2 is 15 October, a stored day.
  EXPECT_EQ(both.at("OGDC").volume[2], std::nullopt);  // stored null stays missing
  // Index 6 is 20 October, the first day taken from candles, and 100 is the open of its 09:30
  // minute.
  EXPECT_EQ(both.at("OGDC").open[6], 100);
  // PPL has candles but no stored days in this range, and HBL below has it the other way round;
  // having rows in only one of the two tables is no error.
  EXPECT_THAT(times_of(both.at("PPL")), ElementsAre("2025-10-20T00:00:00+05:00"));
  EXPECT_EQ(rows_of(both.at("HBL")),
            (std::vector<CandleRow>{{"2025-10-17", 150.25, 151, 149.75, 150.5, 7000}}));
}

TEST_F(CandleDbTest, CalendarBinsAcrossTheCoverageStartAndMonthAndYearEnds) {
  // The first week is made of stored days only and the second of candle days only, so both kinds
  // of time text must end up under the same kind of label. The second volume is 2850 from the 20th
  // plus 1000 from the days after it.
  auto weekly = src::get_historical_data_single("OGDC", "2025-10-13", "2025-10-26", "1w");
  EXPECT_EQ(rows_of(weekly),
            (std::vector<CandleRow>{{"2025-10-19 00:00:00+00:00", 92, 98, 91, 97.5, 1800},
                                    {"2025-10-26 00:00:00+00:00", 100, 106, 99.5, 105.5, 3850}}));

  // October joins both tables: 1800 and 3850 are the two weeks above and 6100 comes from the days
  // before the 13th, which also give the open of 91 and the low of 90. High and close come from
  // the second week.
  auto monthly = src::get_historical_data_single("OGDC", "2025-10-01", "2025-12-31", "1M");
  EXPECT_EQ(rows_of(monthly),
            (std::vector<CandleRow>{
                {"2025-10-01 00:00:00+00:00", 91, 106, 90, 105.5, 6100 + 1800 + 3850},
                {"2025-11-01 00:00:00+00:00", 110, 111, 109, 110.5, 800},
                // 1 December opens December's bar although its day bucket is 30 November
                // in UTC.
                {"2025-12-01 00:00:00+00:00", 112, 121, 111, 120.5, 900 + 1100}}));

  // The 2024 bar is labelled 1 January although the request starts in December: the label names
  // the year, not the first day asked for.
  auto yearly = src::get_historical_data_single("OGDC", "2024-12-01", "2026-01-31", "1Y");
  EXPECT_THAT(times_of(yearly), ElementsAre("2024-01-01 00:00:00+00:00",
                                            "2025-01-01 00:00:00+00:00",
                                            "2026-01-01 00:00:00+00:00"));
  EXPECT_EQ(yearly.open[1], 81);
  // The same close as December's monthly bar, since both end with the last day of 2025.
  EXPECT_EQ(yearly.close[1], 120.5);
  EXPECT_EQ(rows_of(yearly)[2], (CandleRow{"2026-01-01 00:00:00+00:00", 121, 122, 120, 121.5, 1200}));
}

// ---- connections ----

TEST_F(CandleDbTest, PoolIsMadeOnceAndKeepsItsConnectionText) {
  // Makes the pool while the variables still point to the real server; the change below comes too
  // late to affect it.
  src::get_historical_data_single("OGDC", "2025-10-20", "2025-10-20");
  ScopedEnv env("DB_HOST", std::string("192.0.2.1"));  // would never answer
  EXPECT_EQ(src::get_historical_data_single("OGDC", "2025-10-20", "2025-10-20").size(), 1u);
  // Both requests used one connection and gave it back; a second idle one would mean that it was
  // not reused.
  EXPECT_EQ(src::_get_pool().idle_count(), 1u);
}

TEST_F(CandleDbTest, UnreachableServerFailsAndTheNextRequestTriesAgain) {
  {
    // SetUp has dropped the pool, so the first request must connect with this port. The inner
    // block ends before the second request, which puts the real port back.
    ScopedEnv env("DB_PORT", std::string("1"));
    EXPECT_THROW(src::get_historical_data_single("OGDC", "2025-10-20", "2025-10-20"),
                 pqxx::broken_connection);
  }
  // Succeeds only if the failed attempt left nothing behind: a pool kept from it would go on using
  // port 1.
  EXPECT_EQ(src::get_historical_data_single("OGDC", "2025-10-20", "2025-10-20").size(), 1u);
}

TEST_F(CandleDbTest, PasswordNeverInTheErrorText) {
  // The blanks and quotes also test the quoting of the connection text: the password must arrive
  // whole and be refused as wrong, not break the text into other options.
  ScopedEnv env("DB_PASSWORD", std::string("wrong secret 'x'"));
  try {
    src::get_historical_data_single("OGDC", "2025-10-20", "2025-10-20");
    FAIL() << "a wrong password was accepted";
  } catch (const pqxx::broken_connection& e) {
    EXPECT_THAT(e.what(), HasSubstr("password authentication failed"));
    // Looks for a word from the middle of the password, so that even a part of it in the message
    // is caught.
    EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
  }
}

TEST_F(CandleDbTest, ErrorInsideAScopeRollsBackAndReturnsTheConnection) {
  // The failed statement leaves the transaction aborted, and PostgreSQL refuses further statements
  // in it until it is rolled back. The connection is of use to others only after that.
  EXPECT_THROW(src::_connect([](pqxx::work& tx) { tx.exec("SELECT * FROM no_such_table"); }),
               pqxx::undefined_table);
  auto& pool = src::_get_pool();
  EXPECT_EQ(pool.idle_count(), 1u);
  EXPECT_EQ(pool.in_use_count(), 0u);
  // An exception of the caller's own leaves the scope with its type unchanged and is cleaned up in
  // the same way, though the server saw no error.
  EXPECT_THROW(src::_connect([](pqxx::work&) { throw std::logic_error("caller's own"); }),
               std::logic_error);
  EXPECT_EQ(pool.idle_count(), 1u);
  // The same connection serves the next request, in a fresh transaction.
  EXPECT_EQ(one_value("SELECT count(*) FROM public.candles_1m WHERE symbol = 'PPL'"), "2");
}

TEST_F(CandleDbTest, ABrokenConnectionIsDroppedNotHandedOutAgain) {
  // Each connection has its own server process, so this number tells whether a later query got the
  // same connection.
  std::string first_pid = one_value("SELECT pg_backend_pid()");
  // The query ends the very process that runs it. Only the fact of an exception is checked, since
  // its type depends on how the loss is noticed.
  EXPECT_ANY_THROW(src::_connect(
      [](pqxx::work& tx) { tx.exec("SELECT pg_terminate_backend(pg_backend_pid())"); }));
  // Unlike a failed statement, which leaves the connection idle in the pool, a lost connection is
  // not put back.
  EXPECT_EQ(src::_get_pool().idle_count(), 0u);
  std::string second_pid = one_value("SELECT pg_backend_pid()");
  EXPECT_NE(first_pid, second_pid);
  EXPECT_EQ(src::get_historical_data_single("PPL", "2025-10-20", "2025-10-20", "1m").size(), 2u);
}

TEST_F(CandleDbTest, AtMostFiveConnections) {
  // A pool of its own, so that its limit can be reached without touching the shared one.
  src::ConnectionPool pool(src::_build_dsn(), 1, 5);
  // Declared after the pool, so the connections still held here are closed before the pool itself
  // goes.
  std::vector<std::unique_ptr<pqxx::connection>> out;
  for (int i = 0; i < 5; ++i) out.push_back(pool.getconn());
  EXPECT_EQ(pool.in_use_count(), 5u);
  try {
    // The pool does not wait for a connection to come free; at the limit it throws at once and
    // names the limit.
    pool.getconn();
    FAIL() << "a sixth connection was handed out";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("all 5 connections are in use"));
  }
  // The move leaves an empty pointer at the end of the vector, which pop_back then removes so that
  // the list again holds live connections only.
  pool.putconn(std::move(out.back()));
  out.pop_back();
  EXPECT_EQ(pool.idle_count(), 1u);
  // The returned connection frees its place: the count goes from five to four and back to five
  // without passing the limit.
  out.push_back(pool.getconn());
  EXPECT_EQ(pool.in_use_count(), 5u);
}

}  // namespace

#endif  // STELVO_HAVE_PQXX
