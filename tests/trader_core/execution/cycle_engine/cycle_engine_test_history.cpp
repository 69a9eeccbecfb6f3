// Intraday history loading (column and time rules, the day's window, first trades,
// publication, the source-failure path and the stream-mode guard) and the warm start.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "market_data_fixture.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::test::engine::market {
namespace {

double epoch_seconds(const DateTime& when) { return when.timestamp(); }

class HistoryTest : public MarketDataTest {
 protected:
  // Works on the engine of the latest make_engine() call, so a test must make one first. The cache
  // is switched off, so each call asks the data service; publication and the fallback to an
  // earlier day are off unless a test asks for them.
  IntradayFrame load(const std::string& symbol, const DateTime& up_to, bool publish = false,
                     bool fallback = false) {
    return engine->_load_symbol_history(
        symbol, {.up_to = up_to, .use_cache = false, .publish = publish, .fallback_to_recent = fallback});
  }
  static std::vector<Instant> times(const IntradayFrame& f) { return f.ts; }
};

// Each case feeds raw records through a full load and compares three parallel columns. The cut of
// 15:30 in Karachi is 10:30 UTC, late enough to keep the row at 09:31 UTC.
TEST_F(HistoryTest, ReadsTheSourcesColumnNamesAndTimeForms) {
  auto& e = make_engine();
  const DateTime up_to = pkt(2025, 1, 6, 15, 30);
  struct Case {
    const char* what;
    Json records;
    std::vector<Instant> ts;
    std::vector<double> price;
    std::vector<double> volume;
  };
  // This is about 1.736e9 seconds, so the same moment in milliseconds, about 1.736e12, lies above
  // the 1e12 limit that picks the unit.
  const double s0931 = epoch_seconds(utc(2025, 1, 6, 4, 31));
  // The first value sets the unit for the whole column. In the mixed case the later millisecond
  // value, read as seconds, lands tens of thousands of years ahead and its row is gone. With a
  // first value of exactly 1e12 read as seconds, that row goes the same way and the 04:31 row
  // survives; read as milliseconds, the pair would fall in 2001 and 1970 and nothing would be
  // left. The last case also needs a stable sort: 1.0 stays before 2.0 at the same time.
  const std::vector<Case> cases = {
      {"upper-case keys and an ISO time with Z",
       Json::array({{{"timestamp", "2025-01-06T04:31:00Z"}, {"PRICE", 101.5}, {"VOLUME", 10}}}),
       {utc(2025, 1, 6, 4, 31).instant()}, {101.5}, {10.0}},
      {"ts wins over timestamp; no volume key gives 0",
       Json::array({{{"ts", "2025-01-06T05:00:00+00:00"}, {"timestamp", "garbage"}, {"price", 99.0}}}),
       {utc(2025, 1, 6, 5).instant()}, {99.0}, {0.0}},
      {"a text time without offset is UTC (09:31 UTC is 14:31 in Karachi)",
       Json::array({{{"ts", "2025-01-06 09:31"}, {"price", 100.0}, {"volume", "abc"}}}),
       {utc(2025, 1, 6, 9, 31).instant()}, {100.0}, {0.0}},
      {"milliseconds from a first value above 1e12",
       Json::array({{{"ts", s0931 * 1000.0}, {"price", 1.0}, {"volume", 5}}}),
       {utc(2025, 1, 6, 4, 31).instant()}, {1.0}, {5.0}},
      {"seconds chosen by the first value also read a later millisecond value as seconds",
       Json::array({{{"ts", s0931}, {"price", 2.0}}, {{"ts", s0931 * 1000.0}, {"price", 3.0}}}),
       {utc(2025, 1, 6, 4, 31).instant()}, {2.0}, {0.0}},
      {"a first value of exactly 1e12 is seconds",
       Json::array({{{"ts", 1e12}, {"price", 2.0}}, {{"ts", s0931}, {"price", 4.0}}}),
       {utc(2025, 1, 6, 4, 31).instant()}, {4.0}, {0.0}},
      {"unreadable times and null prices drop their rows",
       Json::array({{{"ts", "not a time"}, {"price", 1.0}},
                    {{"ts", "2025-01-06T05:00:00Z"}, {"price", nullptr}},
                    {{"ts", "2025-01-06T05:01:00Z"}, {"price", "7.5"}, {"volume", "12"}}}),
       {utc(2025, 1, 6, 5, 1).instant()}, {7.5}, {12.0}},
      {"unsorted rows come back sorted; equal times are both kept",
       Json::array({{{"ts", "2025-01-06T05:02:00Z"}, {"price", 3.0}},
                    {{"ts", "2025-01-06T05:01:00Z"}, {"price", 1.0}},
                    {{"ts", "2025-01-06T05:01:00Z"}, {"price", 2.0}}}),
       {utc(2025, 1, 6, 5, 1).instant(), utc(2025, 1, 6, 5, 1).instant(), utc(2025, 1, 6, 5, 2).instant()},
       {1.0, 2.0, 3.0}, {0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The engine remembers the first trade and cuts rows before it. A case starting at 05:00 UTC
    // could otherwise hide the 04:31 row of a later one, so each case begins with no memory.
    e._symbol_first_trade_time.clear();
    e._last_seen_ts.clear();
    fake->intraday["HBL"] = c.records;
    const IntradayFrame frame = load("HBL", up_to);
    EXPECT_EQ(frame.ts, c.ts);
    EXPECT_EQ(frame.price, c.price);
    EXPECT_EQ(frame.volume, c.volume);
  }
}

TEST_F(HistoryTest, KeepsTheSourcesPriceColumnsAndRefusesRecordsWithoutTimeOrPrice) {
  make_engine();
  fake->intraday["HBL"] = Json::array(
      {{{"ts", "2025-01-06T05:00:00Z"}, {"price", 10.0}, {"open", 9.5}, {"high", 10.5}, {"low", 9.0}}});
  const IntradayFrame frame = load("HBL", pkt(2025, 1, 6, 15));
  EXPECT_EQ(frame.open, std::vector<double>{9.5});
  EXPECT_EQ(frame.high, std::vector<double>{10.5});
  EXPECT_EQ(frame.low, std::vector<double>{9.0});

  fake->intraday["HBL"] = Json::array({{{"when", "2025-01-06T05:00:00Z"}, {"price", 10.0}}});
  // An unknown time column is an error and not an empty frame, so a changed source format is not
  // mistaken for a quiet day.
  EXPECT_THROW(load("HBL", pkt(2025, 1, 6, 15)), std::runtime_error);
  fake->intraday["HBL"] = Json::array({{{"ts", "2025-01-06T05:00:00Z"}, {"close", 10.0}}});
  // A closing price does not stand in for the price column.
  EXPECT_THROW(load("HBL", pkt(2025, 1, 6, 15)), std::runtime_error);
}

TEST_F(HistoryTest, KeepsTodaysRowsUpToTheCutAndFromTheFirstTrade) {
  auto& e = make_engine();
  fake->intraday["HBL"] = Json::array({
      {{"ts", "2025-01-03T05:00:00Z"}, {"price", 90.0}},  // Friday
      {{"ts", "2025-01-06T04:31:00Z"}, {"price", 100.0}},  // 09:31 PKT
      {{"ts", "2025-01-06T05:00:00Z"}, {"price", 101.0}},  // 10:00 PKT
      {{"ts", "2025-01-06T05:15:00Z"}, {"price", 102.0}},  // 10:15 PKT
  });
  // A row exactly at the cut stays; later ones go; the earlier day goes.
  const IntradayFrame frame = load("HBL", pkt(2025, 1, 6, 10, 0));
  // The cut of 10:00 in Karachi is 05:00 UTC, so the 05:00 row stays and the 05:15 row goes.
  EXPECT_EQ(frame.price, (std::vector<double>{100.0, 101.0}));
  EXPECT_EQ(e._symbol_first_trade_time.at("HBL").instant(), utc(2025, 1, 6, 4, 31).instant());
  EXPECT_EQ(e._symbol_open_price_today.at("HBL"), 100.0);
  EXPECT_TRUE(console.contains("[HBL] First trade today: 09:31:00 PKT @ 100.00"));
  // The watermark is the last row kept, not the 05:15 row that the source also sent.
  EXPECT_EQ(e._last_seen_ts.at("HBL").instant(), utc(2025, 1, 6, 5).instant());

  // A later call that sees an even earlier row keeps the recorded first trade and cuts the
  // row before it; a naive cut is exchange wall-clock time.
  fake->intraday["HBL"].push_back({{"ts", "2025-01-06T04:00:00Z"}, {"price", 95.0}});
  // Read as Karachi time, 10:15 is 05:15 UTC, so the 102.0 row now sits exactly on the cut and
  // stays. The added row is at 09:00 local time, before the recorded first trade at 09:31, and is
  // dropped.
  const IntradayFrame again = load("HBL", DateTime::naive(2025, 1, 6, 10, 15));
  EXPECT_EQ(again.price, (std::vector<double>{100.0, 101.0, 102.0}));
  // The day's open must not slide back to 95.0 when an older row turns up late.
  EXPECT_EQ(e._symbol_open_price_today.at("HBL"), 100.0);
}

TEST_F(HistoryTest, AnEarlierDayIsUsedOnlyWhenFallingBackToRecentData) {
  auto& e = make_engine();
  fake->intraday["HBL"] = Json::array({
      {{"ts", "2025-01-02T05:00:00Z"}, {"price", 88.0}},
      {{"ts", "2025-01-03T10:00:00Z"}, {"price", 90.0}},  // 15:00 PKT, after today's cut time
      {{"ts", "2025-01-03T05:00:00Z"}, {"price", 89.0}},
  });
  // Without the fallback, a day with no rows gives an empty frame and leaves no watermark behind.
  EXPECT_TRUE(load("HBL", pkt(2025, 1, 6, 11)).empty());
  EXPECT_FALSE(e._last_seen_ts.contains("HBL"));

  const IntradayFrame recent = load("HBL", pkt(2025, 1, 6, 11), /*publish=*/true, /*fallback=*/true);
  // The fallback takes the latest day alone, so 88.0 from 2 January is left out. The 11:00 cut is
  // not applied to that day's clock times, or the 15:00 row would be lost. The rows are also put
  // in time order.
  EXPECT_EQ(recent.price, (std::vector<double>{89.0, 90.0}));
  EXPECT_TRUE(console.contains("[HBL] No data for today. Falling back to most recent data: 2025-01-03"));
  // Old rows must not pass for today's session: they set no first trade and are not published even
  // though publish is true. The watermark below does move to them.
  EXPECT_FALSE(e._symbol_first_trade_time.contains("HBL"));
  EXPECT_TRUE(sink->published.empty());
  EXPECT_EQ(e._last_seen_ts.at("HBL").instant(), utc(2025, 1, 3, 10).instant());

  // With a first trade recorded today, the session-start cut leaves nothing of that day.
  e._symbol_first_trade_time["HBL"] = pkt(2025, 1, 6, 9, 31);
  // Today's 09:31 start is later than each row of 3 January, so the cut empties the fallback
  // frame.
  EXPECT_TRUE(load("HBL", pkt(2025, 1, 6, 11), false, true).empty());
}

TEST_F(HistoryTest, PublishesEachNewRowOnce) {
  auto& e = make_engine();
  fake->intraday["HBL"] = Json::array({
      {{"ts", "2025-01-06T04:31:00.250Z"}, {"price", 100.0}, {"volume", 10}},
      {{"ts", "2025-01-06T04:32:00Z"}, {"price", 100.5}},
  });
  load("HBL", pkt(2025, 1, 6, 11), /*publish=*/true);
  ASSERT_EQ(sink->published.size(), 1u);
  EXPECT_EQ(sink->published[0].first, "HBL");
  // New rows go out as one batch per call. Times are written in UTC, a fraction takes six digits,
  // and a row without volume carries 0.0.
  EXPECT_EQ(sink->published[0].second,
            Json::parse(R"([{"ts": "2025-01-06T04:31:00.250000+00:00", "price": 100.0, "volume": 10.0},
                            {"ts": "2025-01-06T04:32:00+00:00", "price": 100.5, "volume": 0.0}])"));

  load("HBL", pkt(2025, 1, 6, 11), true);  // nothing new
  // Both rows are at or before the watermark of 04:32, so no batch is sent, not even an empty one.
  EXPECT_EQ(sink->published.size(), 1u);

  // A load without publication still moves the watermark past its rows.
  fake->intraday["HBL"].push_back({{"ts", "2025-01-06T04:33:00Z"}, {"price", 101.0}});
  load("HBL", pkt(2025, 1, 6, 11), false);
  fake->intraday["HBL"].push_back({{"ts", "2025-01-06T04:34:00Z"}, {"price", 101.5}});
  fake->intraday["HBL"].push_back({{"ts", "2025-01-06T04:35:00Z"}, {"price", 102.0}});
  load("HBL", pkt(2025, 1, 6, 11), true);
  // The silent load moved the watermark to 04:33, so this batch starts at 04:34 and the 04:33 row
  // is not published later.
  ASSERT_EQ(sink->published.size(), 2u);
  ASSERT_EQ(sink->published[1].second.size(), 2u);
  EXPECT_EQ(sink->published[1].second[0]["ts"], "2025-01-06T04:34:00+00:00");
  (void)e;
}

// A data provider error is caught and reported, unlike the format errors above, which reach the
// caller.
TEST_F(HistoryTest, ASourceFailureGivesTodaysCachedFrameAndNeverYesterdays) {
  auto& e = make_engine();
  fake->intraday["HBL"] = Json::array({{{"ts", "2025-01-06T04:31:00Z"}, {"price", 100.0}}});
  const IntradayFrame first = load("HBL", pkt(2025, 1, 6, 11));
  e._intraday_cache["HBL"] = first;  // as the batch cycle keeps it

  fake->fail_with_data_provider_error("get_intraday", "service unavailable");
  // The frame cached at 11:00 comes back unchanged for the 11:15 request.
  EXPECT_EQ(load("HBL", pkt(2025, 1, 6, 11, 15)), first);
  EXPECT_TRUE(console.contains("Intraday fetch failed for HBL: service unavailable"));
  ASSERT_FALSE(e.events.empty());
  // An event is recorded as its name, its level and its JSON details, joined by bars.
  EXPECT_EQ(e.events.back(), R"(data_provider_error|error|{"symbol":"HBL"})");
  EXPECT_TRUE(load("OGDC", pkt(2025, 1, 6, 11, 15)).empty());  // never cached

  // The next trading day starts without yesterday's frames.
  e._today_date = pkt(2025, 1, 7, 9).date();
  EXPECT_TRUE(load("HBL", pkt(2025, 1, 7, 9, 45)).empty());
  // The change of date empties the cache itself, so a later failure cannot bring the old prices
  // back.
  EXPECT_TRUE(e._intraday_cache.empty());
}

TEST_F(HistoryTest, RefusesToLoadInLiveStreamModeBeforeAskingTheService) {
  auto& e = make_engine();
  e._using_websocket = true;
  e._trading_mode = ce::TradingMode::LIVE;
  // A try block is used because the message matters as well as the type. Finding the text at
  // position 0 with rfind is a prefix test, so more text may follow it.
  try {
    load("HBL", pkt(2025, 1, 6, 11));
    FAIL() << "no error";
  } catch (const std::runtime_error& err) {
    const std::string text = err.what();
    EXPECT_EQ(text.rfind("ARCHITECTURE VIOLATION: Cannot call _load_symbol_history() for HBL in "
                         "WebSocket LIVE mode. This method uses REST endpoints (ToolkitService).\n"
                         "For LIVE mode, use WebSocket bar history instead:\n"
                         "  history_df = self.service.get_bar_history(symbol)\n",
                         0),
              0u)
        << text;
  }
  // The count shows that the guard acts before the request is made.
  EXPECT_EQ(fake->call_count("get_intraday"), 0u);

  // The stream flag is still set here, so it takes both the flag and live mode to refuse a load.
  // Warm start may still fetch.
  e._trading_mode = ce::TradingMode::WARM_START;
  load("HBL", pkt(2025, 1, 6, 11));
  EXPECT_EQ(fake->call_count("get_intraday"), 1u);
}

// ---- Warm start ----

TEST_F(HistoryTest, WarmStartInStreamModeOnlySaysSo) {
  auto& e = make_engine();
  e._using_websocket = true;
  e._initialize_history(pkt(2025, 1, 6, 11));
  // The whole output is compared, so the skip must print this message and nothing else.
  EXPECT_EQ(printed(),
            "WebSocket mode: Skipping REST-based history initialization. History will come from "
            "WebSocket aggregator.\n");
  EXPECT_EQ(fake->call_count("get_intraday"), 0u);
  EXPECT_TRUE(e._session_data.empty());
}

// The four symbols take different paths: last trade (104.0), recorded open (250.5), cost after a
// failed load (250.5), and a failed load with zero cost, which yields no price. That makes three
// priced symbols.
TEST_F(HistoryTest, WarmStartPricesEachSymbolFromItsTradesItsFirstPriceOrItsCost) {
  auto& e = make_engine({"HBL", "OGDC", "PPL", "LUCK"});
  e.snapshot_to_build = ce::SignalSnapshot{};
  fake->intraday["HBL"] = Json::array({{{"ts", "2025-01-06T04:31:00Z"}, {"price", 100.0}},
                                       {{"ts", "2025-01-06T05:00:00Z"}, {"price", 104.0}}});
  e._symbol_open_price_today["OGDC"] = 250.5;  // recorded, but no trades in the frame
  // These two loads throw. The warm start must catch each one and carry on with the remaining
  // symbols.
  e.failing_loads = {"PPL", "LUCK"};
  e.portfolio->upsert_position("PPL", 10, 250.5);
  e.portfolio->upsert_position("LUCK", 5, 0.0);  // a cost of 0 gives no price

  e._initialize_history(pkt(2025, 1, 6, 11));

  EXPECT_TRUE(console.contains("[OGDC] Using today's first price: 250.50"));
  EXPECT_TRUE(console.contains("Could not load price for PPL during warm start: feed broke for PPL"));
  EXPECT_TRUE(console.contains("Revalued portfolio with current market prices for 3 symbols"));
  EXPECT_EQ(e._last_seen_ts.at("HBL").instant(), utc(2025, 1, 6, 5).instant());
  // A symbol without rows still gets an entry, an empty frame, so looking it up does not fail.
  EXPECT_TRUE(e._intraday_cache.at("OGDC").empty());
  EXPECT_TRUE(e._session_data.at("OGDC").empty());

  const auto valuation = e.portfolio->get_valuation();
  ASSERT_EQ(valuation.positions.size(), 2u);
  // PPL was added first but is listed second, so positions do not come back in the order of
  // insertion.
  EXPECT_EQ(valuation.positions[1].symbol, "PPL");
  EXPECT_DOUBLE_EQ(valuation.positions[1].current_price, 250.5);

  const auto summary = e.portfolio->get_summary();
  EXPECT_TRUE(console.contains("Warm start: Restored 2 positions, cash: 1,000,000 PKR, equity: 1,002,505 PKR"));
  // The baseline is taken after the revaluation: 1,000,000 cash plus 10 shares at 250.50 is
  // 1,002,505. The zero-cost position adds nothing.
  EXPECT_DOUBLE_EQ(e._session_start_equity, summary.equity);
  // Only symbols with rows are primed; no order results.
  EXPECT_EQ(e.snapshot_builds, std::vector<std::string>{"HBL"});
  EXPECT_EQ(e._active_signals.count("HBL"), 1u);
  EXPECT_TRUE(e.portfolio->get_trades(10).empty());
  EXPECT_TRUE(console.contains(
      "Warm start: Signals primed from cumulative intraday data (no trades executed)."));
}

// With no rows, no recorded open and no position, there is nothing to price the symbol from.
TEST_F(HistoryTest, WarmStartWithoutAnyPriceSkipsTheRevaluationButStillTakesTheBaseline) {
  auto& e = make_engine({"HBL"});
  // Set beforehand to show that priming leaves an existing signal alone when its symbol has no
  // rows.
  e._active_signals["HBL"] = ce::SignalSnapshot{.symbol = "HBL", .side = "BUY"};
  e._initialize_history(pkt(2025, 1, 6, 11));
  EXPECT_TRUE(console.contains("Warning: No prices available for warm start. Portfolio not revalued."));
  EXPECT_TRUE(console.contains("Warm start: No previous positions, cash: 1,000,000 PKR, equity: 1,000,000 PKR"));
  EXPECT_DOUBLE_EQ(e._session_start_equity, 1'000'000.0);
  // The skipped revaluation leaves no point on the equity curve, though the baseline is still set
  // from cash.
  EXPECT_TRUE(e.portfolio->get_equity_curve(10).empty());
  EXPECT_EQ(e._active_signals.at("HBL").side, "BUY");  // untouched without rows
}

}  // namespace
}  // namespace stelvo::test::engine::market
