/*
 * Checks how bar requests are built and how their answers are turned into results. The first tests
 * call the free functions that convert caller times, normalise intervals, choose a default start
 * and pick the market of a symbol. The Bars tests then follow the same rules through get_intraday
 * and get_historical, comparing the query string sent, the rows returned, the cache keys and the
 * warnings. Intervals fall into two groups: the short minute ones send a start, while for 1h, 4h
 * and 1d the start is omitted and the latest bars are requested.
 */
#include "brindle_test_fixture.hpp"

namespace stelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Numbers below 1000000000000 count as seconds and are multiplied by 1000; from that value on they
// are taken as milliseconds. So 999999999999 becomes 999999999999000, while 1000000000000 stays as
// it is. A fraction is dropped before scaling, so 1700000000.9 gives 1700000000000 and not
// 1700000000900.
TEST(KlineQueryTime, ConvertsEveryKindOfCallerValue) {
  // Five o'clock at an offset of +5 hours is midnight UTC, the same instant as the naive
  // 2024-01-01 row, so both expect 1704067200000.
  const auto at5 = dt::DateTime::aware(dt::Zone::fixed(std::chrono::hours(5)), 2024, 1, 1, 5);
  struct Case {
    const char* name;
    bs::KlineTime value;
    // No value means that no time is sent. Blank text, interval tokens such as "1D" and unreadable
    // words all end there, without an error.
    std::optional<std::string> want;
  } cases[] = {
      {"absent", std::monostate{}, std::nullopt},
      {"empty text", std::string(""), std::nullopt},
      {"blanks", std::string("  \t"), std::nullopt},
      {"token 1D", std::string("1D"), std::nullopt},
      {"token 1H", std::string("1H"), std::nullopt},
      {"token with blanks", std::string(" 15m "), std::nullopt},
      {"2d is no token and no time", std::string("2d"), std::nullopt},
      {"seconds", std::int64_t{1700000000}, "1700000000000"},
      {"seconds text", std::string("1700000000"), "1700000000000"},
      {"milliseconds", std::int64_t{1700000000000}, "1700000000000"},
      {"milliseconds text", std::string("1700000000000"), "1700000000000"},
      {"largest seconds", std::int64_t{999999999999}, "999999999999000"},
      {"threshold", std::int64_t{1000000000000}, "1000000000000"},
      {"fraction dropped first", 1700000000.9, "1700000000000"},
      {"zero", std::int64_t{0}, std::nullopt},
      {"negative", std::int64_t{-5}, std::nullopt},
      {"negative double", -5.5, std::nullopt},
      {"zero text", std::string("0"), "0"},
      {"negative text", std::string("-5"), std::nullopt},
      {"leading zeros", std::string("000123"), "123000"},
      {"naive date-time is UTC", dt::DateTime::naive(2024, 1, 1), "1704067200000"},
      {"aware date-time converted", at5, "1704067200000"},
      {"date text", std::string("2024-01-01"), "1704067200000"},
      {"Z text", std::string("2024-01-01T00:00:00Z"), "1704067200000"},
      {"offset text", std::string("2024-01-01T05:00:00+05:00"), "1704067200000"},
      {"space separator", std::string("2024-01-01 00:00"), "1704067200000"},
      {"sub-millisecond cut", dt::DateTime::naive(2024, 1, 1, 0, 0, 0, 999), "1704067200000"},
      {"before 1970", dt::DateTime::naive(1969, 12, 31, 23, 59, 59), "-1000"},
      {"word", std::string("yesterday"), std::nullopt},
      {"calendar date", dt::Date{date::year(2024), date::month(1), date::day(1)}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace puts the row's name into a failure message, as all rows share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bs::_to_psx_kline_query_ts(c.value), c.want);
  }
  // NaN and infinity are refused with an exception, whereas other unusable values count as absent.
  EXPECT_THROW(bs::_to_psx_kline_query_ts(std::nan("")), std::invalid_argument);
  EXPECT_THROW(bs::_to_psx_kline_query_ts(INFINITY), std::invalid_argument);
}

// Normalising is lenient: blanks and letter case are removed, and anything unknown, such as "30m"
// or "daily", becomes "1d". checked_interval treats case and blanks alike but throws where the
// lenient function falls back.
TEST(KlineInterval, NormalisesAndKnowsTheLatestOnlyIntervals) {
  struct Case {
    std::optional<std::string> in;
    std::string token;
    // True for intervals whose request leaves the start out and takes the newest bars: 1h, 4h, 1d
    // and whatever falls back to 1d.
    bool latest_only;
  } cases[] = {{std::nullopt, "1d", true}, {"", "1d", true},    {"1D", "1d", true},
               {" 4H ", "4h", true},       {"1h", "1h", true},  {"1m", "1m", false},
               {"5m", "5m", false},        {"15M", "15m", false}, {"30m", "1d", true},
               {"daily", "1d", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(bs::_normalize_psx_kline_interval(c.in), c.token);
    EXPECT_EQ(bs::_psx_kline_omit_start_use_latest_only(c.in), c.latest_only);
  }
  EXPECT_EQ(bs::checked_interval(" 15M "), "15m");
  for (const char* bad : {"30m", "", "2h", "1w"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(bs::checked_interval(bad), std::invalid_argument);
  }
}

TEST(KlineInterval, DefaultStartIsNowLessTheLookback) {
  // A clock reading with a fraction, so the truncation shows.
  dt::FixedClock clock(dt::Instant(std::chrono::seconds(kNow)) + std::chrono::microseconds(123456));
  // The clock stands 123456 microseconds past kNow. Cut to milliseconds that leaves 123, which is
  // added after the seconds are scaled.
  auto at = [](std::int64_t lookback) { return std::to_string((kNow - lookback) * 1000 + 123); };
  // The lookbacks are whole days in seconds: 5 for 1m, 20 for 5m, 60 for 15m, 150 for 1h, 540 for
  // 4h and 100 for 1d. An unknown interval uses the daily 100.
  EXPECT_EQ(bs::default_psx_kline_start_ms("1m", clock), at(432000));
  EXPECT_EQ(bs::default_psx_kline_start_ms("5m", clock), at(1728000));
  EXPECT_EQ(bs::default_psx_kline_start_ms("15m", clock), at(5184000));
  EXPECT_EQ(bs::default_psx_kline_start_ms("1h", clock), at(12960000));
  EXPECT_EQ(bs::default_psx_kline_start_ms("4h", clock), at(46656000));
  EXPECT_EQ(bs::default_psx_kline_start_ms("1d", clock), at(8640000));
  EXPECT_EQ(bs::default_psx_kline_start_ms("weekly", clock), at(8640000));

  EXPECT_EQ(bs::resolve_psx_kline_start_ms(std::monostate{}, "1m", clock), at(432000));
  EXPECT_EQ(bs::resolve_psx_kline_start_ms(std::string(""), "5m", clock), at(1728000));
  // A token given as the start is not a time, so the default applies. The lookback follows the
  // interval argument "1m", not the "1d" in the start.
  EXPECT_EQ(bs::resolve_psx_kline_start_ms(std::string("1d"), "1m", clock), at(432000));
  EXPECT_EQ(bs::resolve_psx_kline_start_ms(std::string("2024-01-01T00:00Z"), "4h", clock), "1704067200000");
}

// Blanks and letter case do not matter, and only the first two characters decide: " p1X " is an
// odd lot, while "P" alone, "PA1" and "1P" are regular. An absent or empty symbol counts as
// regular.
TEST(TicksMarket, PFollowedByADigitIsTheOddLotBoard) {
  struct Case {
    std::optional<std::string> symbol;
    const char* want;
  } cases[] = {{"P01", "BNB"},  {"p01", "BNB"},  {" p1X ", "BNB"}, {"P", "REG"},
               {"PA1", "REG"},  {"1P", "REG"},   {"OGDC", "REG"},  {"KSE100", "REG"},
               {std::nullopt, "REG"}, {"", "REG"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol.value_or("<none>"));
    EXPECT_EQ(bs::_psx_ticks_market(c.symbol), c.want);
  }
}

class Bars : public BrindleTest {};

TEST_F(Bars, IntradayAsksForFiveDaysOfMinuteBarsWhateverTheLookback) {
  Json bars = service().get_intraday("ogdc", 10);
  // The caller asks for 10 days, yet the start lies 432000 seconds back, which is 5 days. The
  // lookback argument changes neither the query nor the cache key.
  EXPECT_EQ(last_query("/klines/OGDC/1m"),
            "limit=100&start=" + std::to_string((kNow - 432000) * 1000));
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0], Json::parse(R"({"timestamp": 1700028000000, "price": 100.2, "volume": 5000,
                                      "open": 100.0, "high": 100.4, "low": 99.9})"));
  EXPECT_EQ(bars[0].begin().key(), "timestamp");
  EXPECT_TRUE(bars[2]["price"].is_null()) << "a bar without close stays, without price";

  EXPECT_TRUE(cache_->get("intraday::ogdc"));
  service().get_intraday("OGDC", 2);
  EXPECT_EQ(rest_.count("/klines/OGDC/1m"), 1u) << "the lookback is not part of the key";
  // With use_cache off the stored entry is passed over, so a second request goes out.
  service().get_intraday("OGDC", {.lookback_days = 1, .use_cache = false});
  EXPECT_EQ(rest_.count("/klines/OGDC/1m"), 2u);
}

TEST_F(Bars, HistoricalDefaultsToLatestDailyBars) {
  Json h = service().get_historical("ogdc", std::monostate{}, std::monostate{});
  // Daily bars go out with the limit alone; no start is added even though a default exists for 1d.
  EXPECT_EQ(last_query("/klines/OGDC/1d"), "limit=100");
  EXPECT_EQ(h["symbol"], "ogdc");
  EXPECT_EQ(h["interval"], "1d");
  ASSERT_EQ(h["data"].size(), 1u);
  EXPECT_EQ(h["data"][0].dump(),
            R"({"Date":"2023-11-14T22:13:20+00:00","Open":100.0,"High":102.0,"Low":99.5,"Close":101.0,"Volume":1234.9,"timestamp":1700000000000})");
  // The key joins symbol, start, end and interval, with "none" for an absent time, so each date
  // range has its own entry.
  EXPECT_TRUE(cache_->get("historical::ogdc::none::none::1d"));

  // Another letter case within the lifetime is the same entry, symbol included.
  EXPECT_EQ(service().get_historical("OGDC", std::monostate{}, std::monostate{})["symbol"], "ogdc");
  EXPECT_EQ(rest_.count("/klines/OGDC/1d"), 1u);
}

TEST_F(Bars, HistoricalDailyDatesAreNotSentButBarsOutsideThemAreDropped) {
  // The bars lie at midnight UTC on 13, 14 and 15 November. The range runs from midnight to noon
  // on the 14th, so just the second bar stays, which also shows that a bar exactly on the start is
  // kept.
  rest_.set_data("/klines/LUCK/1d", Json::parse(R"([
      {"timestamp": 1699833600000, "close": 1.0}, {"timestamp": 1699920000000, "close": 2.0},
      {"timestamp": 1700006400000, "close": 3.0}])"));
  Json h = service().get_historical("LUCK", std::string("2023-11-14"), std::string("2023-11-14T12:00:00Z"));
  EXPECT_EQ(last_query("/klines/LUCK/1d"), "limit=100");
  ASSERT_EQ(h["data"].size(), 1u);
  EXPECT_EQ(h["data"][0]["Close"], 2.0);
  EXPECT_THAT(logged("warning"), IsEmpty()) << "the answer reaches back past the start";

  // Other dates: another key, the same request; a range the answer does not reach is warned.
  Json old = service().get_historical("LUCK", std::string("2023-01-01"), std::string("2023-02-01"));
  EXPECT_EQ(rest_.count("/klines/LUCK/1d"), 2u);
  EXPECT_THAT(old["data"], IsEmpty());
  ASSERT_EQ(logged("warning").size(), 1u);
  EXPECT_THAT(logged("warning")[0], HasSubstr("do not cover the asked range"));
  EXPECT_THAT(logged("warning")[0], HasSubstr("2023-01-01T00:00:00+00:00"));
}

TEST_F(Bars, HistoricalMinuteIntervalsSendTheirStartAndEnd) {
  rest_.set_data("/klines/OGDC/5m", Json::array());
  service().get_historical("OGDC", std::string("2024-01-01T00:00:00Z"), std::monostate{}, "5m");
  EXPECT_EQ(last_query("/klines/OGDC/5m"), "limit=100&start=1704067200000");
  // Empty text as the end is treated like an absent end, so the query has no end parameter.
  service().get_historical("OGDC", std::string("2024-01-01T00:00:00Z"), std::string(""), "5m", false);
  EXPECT_EQ(last_query("/klines/OGDC/5m"), "limit=100&start=1704067200000");
  // Both times are given in seconds and sent in milliseconds; the end lies 3600 seconds after the
  // start.
  service().get_historical("OGDC", std::int64_t{1704067200}, std::int64_t{1704070800}, "5m", false);
  EXPECT_EQ(last_query("/klines/OGDC/5m"), "limit=100&start=1704067200000&end=1704070800000");

  rest_.set_data("/klines/OGDC/15m", Json::array());
  // With no start given, 15m goes back 5184000 seconds, or 60 days. The normalised "15m" is used
  // in both the path and the result.
  Json h = service().get_historical("OGDC", {.interval = "15M"});
  EXPECT_EQ(last_query("/klines/OGDC/15m"),
            "limit=100&start=" + std::to_string((kNow - 5184000) * 1000));
  EXPECT_EQ(h["interval"], "15m");
}

// The getter uses the strict check, so "30m" is an error here and does not quietly become daily
// bars. It fails before any request is made.
TEST_F(Bars, HistoricalRefusesAnIntervalThatIsNoToken) {
  auto text = error_text<std::invalid_argument>(
      [&] { service().get_historical("OGDC", {.interval = "30m"}); });
  EXPECT_THAT(text, HasSubstr("'30m'"));
  EXPECT_EQ(rest_.request_count(), 0u);
}

TEST_F(Bars, BarTimesTable) {
  struct Case {
    const char* name;
    // The value may be a number or text, in seconds or milliseconds, or an ISO time. An offset is
    // applied: 03:13:20 at +05:00 is 22:13:20 UTC on the day before. Unreadable or absent times
    // fall back to the start of 1970, and the bar is kept.
    Json timestamp;  // null: key absent
    const char* date;
  } cases[] = {
      {"milliseconds number", 1700000000000, "2023-11-14T22:13:20+00:00"},
      {"milliseconds text", "1700000000000", "2023-11-14T22:13:20+00:00"},
      {"seconds number", 1700000000, "2023-11-14T22:13:20+00:00"},
      {"seconds text", " 1700000000 ", "2023-11-14T22:13:20+00:00"},
      {"with milliseconds", 1700000000123, "2023-11-14T22:13:20.123000+00:00"},
      {"float text", "1.7e12", "2023-11-14T22:13:20+00:00"},
      {"ISO with offset applied", "2023-11-15T03:13:20+05:00", "2023-11-14T22:13:20+00:00"},
      {"ISO with Z", "2023-11-14T22:13:20Z", "2023-11-14T22:13:20+00:00"},
      {"unreadable", "soon", "1970-01-01T00:00:00+00:00"},
      {"list", Json::array({1}), "1970-01-01T00:00:00+00:00"},
      {"absent", nullptr, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json bar = {{"open", 1.0}, {"close", 2.0}};
    if (!c.timestamp.is_null()) bar["timestamp"] = c.timestamp;
    rest_.set_data("/klines/T/1d", Json::array({bar}));
    // Every row asks for the same symbol and range and so has the same cache key. With the cache
    // on, later rows could get the first row's bar.
    Json h = service().get_historical("T", std::monostate{}, std::monostate{}, "1d", false);
    ASSERT_EQ(h["data"].size(), 1u);
    EXPECT_EQ(h["data"][0]["Date"], c.date);
    // An absent raw time is reported as 0, matching the 1970 date; anything else, even unreadable
    // text, is passed through unchanged.
    EXPECT_EQ(h["data"][0]["timestamp"], c.timestamp.is_null() ? Json(0) : c.timestamp)
        << "the raw time is kept as received";
  }
}

TEST_F(Bars, PayloadsThatAreNoListGiveEmptyResultsAndBadElementsFail) {
  // The whole body is replaced here, so the answer is successful but carries no list of bars.
  rest_.set_body("/klines/T/1d", R"({"success": true})");
  rest_.set_body("/klines/T/1m", R"({"success": true})");
  EXPECT_THAT(service().get_historical("T", {})["data"], IsEmpty());
  EXPECT_THAT(service().get_intraday("T"), IsEmpty());
  EXPECT_TRUE(cache_->get("intraday::t")) << "an empty answer is an answer";

  // The list itself is fine but its elements are numbers, not records. That fails the whole call,
  // and unlike the empty answer above it is not cached.
  rest_.set_data("/klines/U/1m", Json::array({1, 2}));
  auto text = error_text<errors::DataProviderError>([&] { service().get_intraday("U"); });
  EXPECT_THAT(text, HasSubstr("Brindle API call failed: "));
  EXPECT_FALSE(cache_->get("intraday::u"));
}

}  // namespace
}  // namespace stelvo::test
