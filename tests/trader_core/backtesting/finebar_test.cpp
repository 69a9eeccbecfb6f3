/*
 * Checks how orders are filled from one-minute rows inside a wider bar. The plain functions come
 * first: fill levels, the volume cap and the scan for gaps in the data. Then comes the engine:
 * load takes tables from a loader and sorts them, get_subbars cuts a window out of one table, and
 * the entry and bracket walks go through a window row by row and return fill events. Load has to
 * run before a window can yield rows; without rows an entry walk uses the outer bar it was given.
 */
#include "stelvo/trader_core/backtesting/finebar.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "stelvo/platform/console.hpp"
#include "stelvo/platform/errors.hpp"

namespace fb = stelvo::trader_core::backtesting::finebar;
using fb::CandleFrame;
using fb::CandleFrameMap;
using fb::Date;
using fb::DateTime;
using fb::FillEvent;
using fb::OrderKind;
using stelvo::common::datetime::Zone;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Date ymd(int y, unsigned m, unsigned d) { return Date{date::year{y}, date::month{m}, date::day{d}}; }
DateTime utc(int y, int mo, int d, int h = 0, int mi = 0) {
  return DateTime::aware(Zone::utc(), y, mo, d, h, mi);
}
// Fixed +05:00, so a local midnight falls on the previous UTC date: pkt(2026, 6, 30) is 2026-06-29
// 19:00 UTC. The coverage cases below depend on that shift.
DateTime pkt(int y, int mo, int d, int h = 0, int mi = 0) {
  return DateTime::aware(Zone::fixed(std::chrono::hours(5)), y, mo, d, h, mi);
}

// Both dates belong to the gap: the availability cases refuse a window ending on 22 June and one
// starting on 29 June UTC.
const std::vector<fb::GapRange> kGap = {{ymd(2026, 6, 22), ymd(2026, 6, 29)}};

TEST(FillRules, TableOfLevels) {
  struct Case {
    const char* name;
    std::optional<double> got;
    std::optional<double> want;
  };
  // The arguments are the open, the low or high that can reach the level, then the level;
  // stop-limits take the stop before the limit. A gap through a plain level fills at the open, a
  // touch at the level. With a NaN low, an open of 99 under a buy limit of 100 is still not
  // enough.
  const Case cases[] = {
      {"buy limit gap below", fb::_limit_buy_fill(99, 98, 100), 99},
      {"buy limit touch", fb::_limit_buy_fill(101, 100, 100), 100},
      {"buy limit miss", fb::_limit_buy_fill(101, 100.01, 100), std::nullopt},
      {"buy limit open equal", fb::_limit_buy_fill(100, 99, 100), 100},
      {"sell limit gap above", fb::_limit_sell_fill(112, 113, 110), 112},
      {"sell limit touch", fb::_limit_sell_fill(105, 110, 110), 110},
      {"sell limit miss", fb::_limit_sell_fill(105, 109.99, 110), std::nullopt},
      {"stop gap down fills at open", fb::_stop_market_sell_fill(93, 90, 95), 93},
      {"stop touch", fb::_stop_market_sell_fill(97, 95, 95), 95},
      {"stop miss", fb::_stop_market_sell_fill(97, 95.5, 95), std::nullopt},
      {"stop-limit sell open below limit", fb::_stop_limit_sell_fill(93.9, 90, 95, 94),
       std::nullopt},
      {"stop-limit sell fills at limit", fb::_stop_limit_sell_fill(96, 94.5, 95, 94), 94},
      {"stop-limit sell open at limit", fb::_stop_limit_sell_fill(94, 94, 95, 94), 94},
      {"stop-limit buy whole bar", fb::_stop_limit_buy_fill(104, 105, 105, 106), 106},
      {"stop-limit buy open above limit", fb::_stop_limit_buy_fill(106.5, 107, 105, 106),
       std::nullopt},
      {"NaN low never fills", fb::_limit_buy_fill(99, kNaN, 100), std::nullopt},
      {"NaN high never fills", fb::_limit_sell_fill(99, kNaN, 100), std::nullopt},
      {"NaN open fails stop-limit", fb::_stop_limit_buy_fill(kNaN, 110, 105, 106), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(VolumeCap, Table) {
  struct Case {
    std::int64_t remaining;
    std::optional<double> volume;
    bool caps;
    double rate;
    std::int64_t want;
  };
  // The result is the smaller of the remaining quantity and volume times rate rounded down: 5000 ×
  // 0.1 allows 500, while 5 × 0.1 = 0.5 allows 0. An absent, NaN, zero or negative volume lifts
  // the cap instead of blocking the fill. A negative remainder becomes 0 under a cap but passes
  // unchanged with caps off.
  const Case cases[] = {
      {1000, 5000, true, 0.1, 500},  {300, 5000, true, 0.1, 300},
      {1000, 5, true, 0.1, 0},       {1000, std::nullopt, true, 0.1, 1000},
      {1000, kNaN, true, 0.1, 1000}, {1000, 0, true, 0.1, 1000},
      {1000, -10, true, 0.1, 1000},  {1000, 5, false, 0.1, 1000},
      {1000, 100, true, 0.29, 28},  // 100 * 0.29 is just below 29 in binary
      {1000, 5000, true, 0.0, 0},    {0, 5000, true, 0.1, 0},
      {-5, 5000, true, 0.1, 0},      {-5, 5000, false, 0.1, -5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fb::apply_volume_cap(c.remaining, c.volume, c.caps, c.rate), c.want)
        << c.remaining << " " << c.volume.value_or(-1) << " " << c.rate;
  }
  EXPECT_THROW(fb::apply_volume_cap(10, INFINITY, true, 0.1), std::invalid_argument);
  EXPECT_THROW(fb::apply_volume_cap(10, 100, true, kNaN), std::invalid_argument);
}

TEST(IntervalDurations, NineFixedEntriesWithoutFourHours) {
  ASSERT_EQ(fb::_INTERVAL_TIMEDELTA.size(), 9u);
  EXPECT_EQ(fb::_INTERVAL_TIMEDELTA.front().interval, "1m");
  EXPECT_EQ(fb::interval_duration("1M"), std::chrono::days(31));
  EXPECT_EQ(fb::interval_duration("1Y"), std::chrono::days(366));
  EXPECT_EQ(fb::interval_duration("4h"), std::nullopt);
}

TEST(GapIndices, ScanTable) {
  struct Case {
    const char* name;
    std::vector<Date> days;
    std::vector<fb::GapRange> gaps;
    std::vector<std::size_t> boundary;
  };
  const std::vector<fb::GapRange> two = {{ymd(2026, 6, 22), ymd(2026, 6, 23)},
                                         {ymd(2026, 6, 25), ymd(2026, 6, 29)}};
  std::vector<Date> intraday(25, ymd(2026, 6, 19));
  intraday.insert(intraday.end(), 5, ymd(2026, 6, 30));
  // An index i is reported when days[i-1] < gap start <= days[i]. In the unsorted case the step
  // from 30 June down to 19 June does not match, but the step back up does, giving 2.
  const Case cases[] = {
      {"intraday across the gap", intraday, kGap, {25}},
      {"gap start on later day counts", {ymd(2026, 6, 19), ymd(2026, 6, 22)}, kGap, {1}},
      {"gap start on earlier day does not", {ymd(2026, 6, 22), ymd(2026, 6, 30)}, kGap, {}},
      {"rows inside the gap",
       {ymd(2026, 6, 19), ymd(2026, 6, 23), ymd(2026, 6, 24), ymd(2026, 6, 30)},
       kGap,
       {1}},
      {"two gaps in one step recorded once", {ymd(2026, 6, 19), ymd(2026, 6, 30)}, two, {1}},
      {"gap before the first row", {ymd(2026, 6, 23), ymd(2026, 6, 30)}, kGap, {}},
      {"gap after the last row", {ymd(2026, 6, 10), ymd(2026, 6, 11)}, kGap, {}},
      {"single row", {ymd(2026, 6, 19)}, kGap, {}},
      {"empty table", {}, kGap, {}},
      {"empty gap list", {ymd(2026, 6, 19), ymd(2026, 6, 30)}, {}, {}},
      {"unsorted rows are not sorted",
       {ymd(2026, 6, 30), ymd(2026, 6, 19), ymd(2026, 6, 30)},
       kGap,
       {2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fb::compute_gap_boundary_indices(c.days, c.gaps), c.boundary) << c.name;
    std::set<std::size_t> forced;
    // The forced exit is the last row before the gap, one below the boundary. A boundary needs a
    // row before it, so b is at least 1 and the unsigned subtraction cannot wrap.
    for (auto b : c.boundary) forced.insert(b - 1);
    EXPECT_EQ(fb::compute_gap_forced_exit_indices(c.days, c.gaps), forced) << c.name;
  }
}

TEST(GapIndices, DaysAreReadInTheTablesOwnZone) {
  // 2026-06-30 00:30 at +05:00 is still 2026-06-29 in UTC, which lies inside the gap.
  const std::vector<stelvo::common::datetime::Instant> ts = {
      pkt(2026, 6, 19, 15, 0).instant(), pkt(2026, 6, 30, 0, 30).instant()};
  const auto days = fb::bar_days(ts, Zone::fixed(std::chrono::hours(5)));
  // This check is the one that proves the zone: read in UTC the day would be 29 June, and the
  // boundary index below would still be 1.
  EXPECT_EQ(days[1], ymd(2026, 6, 30));
  EXPECT_EQ(fb::compute_gap_boundary_indices(days, kGap), std::vector<std::size_t>{1});
}

// Minutes count from midnight UTC, so 0 with 600 rows covers 00:00 to 09:59. Keep from_minute +
// count within 1440, or the hour runs past 23.
CandleFrame minutes(const std::string& day, int from_minute, int count, double base = 100.0) {
  CandleFrame f;
  for (int i = 0; i < count; ++i) {
    const int m = from_minute + i;
    f.push_back(stelvo::trader_core::data::candle_frame::CandleRow{
        fmt::format("{}T{:02}:{:02}:00+00:00", day, m / 60, m % 60), base, base + 1, base - 1,
        base, 1000});
  }
  return f;
}

// The loader returns the same map whatever is asked of it. The map is captured by value, but calls
// and args are plain pointers, so their targets must outlive the engine's loads.
fb::CandleLoader fixed_loader(CandleFrameMap map, int* calls = nullptr,
                              std::string* args = nullptr) {
  return [map, calls, args](const std::vector<std::string>& symbols, const std::string& s,
                            const std::string& e, const std::string& interval) {
    if (calls) ++*calls;
    if (args) *args = fmt::format("{}|{}|{}|{}", fmt::join(symbols, ","), s, e, interval);
    return map;
  };
}

TEST(FinebarReplay, NothingBeforeLoadAndUnboundSourceFails) {
  // An empty loader is accepted at construction and fails when load is called. Until then a lookup
  // finds no table and returns nothing, without a warning.
  fb::FinebarReplayEngine engine(kGap, ymd(2025, 10, 20), fb::CandleLoader{});
  stelvo::platform::console::CaptureConsole console;
  EXPECT_FALSE(engine.get_subbars("OGDC", utc(2026, 6, 15, 4), utc(2026, 6, 15, 5)));
  try {
    engine.load({"OGDC"}, utc(2026, 6, 15), utc(2026, 6, 16));
    FAIL() << "load without a source";
  } catch (const stelvo::platform::errors::DataProviderError& e) {
    EXPECT_EQ(std::string(e.what()),
              "stelvo.trader_core.data.sources is unavailable; cannot load 1-minute finebar "
              "reference data. Install libpqxx or set finebar_fill_resolution=False.");
  }
  EXPECT_FALSE(engine.globally_available);
  EXPECT_EQ(console.text(), "");
}

TEST(FinebarReplay, LoadPassesDatesAsWrittenAndKeysByReturnedSymbol) {
  CandleFrameMap map;
  map.set("OGDC", minutes("2026-06-15", 0, 600));
  map.set("PPL", CandleFrame{});
  int calls = 0;
  std::string args;
  fb::FinebarReplayEngine engine(kGap, ymd(2025, 10, 20), fixed_loader(map, &calls, &args));
  engine.load({"ogdc", "PPL"}, pkt(2026, 6, 15, 1), pkt(2026, 6, 16, 2));
  // The first bound, 01:00 at +05:00, is still 14 June in UTC, yet the loader gets 15 June: dates
  // are taken in the bound's own zone.
  EXPECT_EQ(args, "ogdc,PPL|2026-06-15|2026-06-16|1m");
  EXPECT_TRUE(engine.globally_available);
  stelvo::platform::console::CaptureConsole console;
  // Tables are filed under the loader's key, OGDC, so the lower-case name finds nothing. PPL came
  // back empty and counts as not loaded, so neither lookup warns.
  EXPECT_FALSE(engine.get_subbars("ogdc", utc(2026, 6, 15, 4), utc(2026, 6, 15, 5)));
  EXPECT_FALSE(engine.get_subbars("PPL", utc(2026, 6, 15, 4), utc(2026, 6, 15, 5)));
  EXPECT_EQ(console.text(), "");
  // Exchange-time bounds 09:30..09:45 cut the rows 04:30..04:44 UTC, labels kept.
  const auto sub = engine.get_subbars("OGDC", pkt(2026, 6, 15, 9, 30), pkt(2026, 6, 15, 9, 45));
  ASSERT_TRUE(sub);
  // The window is an offset into the table: 04:30 UTC is minute 4 × 60 + 30 = 270 of rows that
  // start at midnight.
  EXPECT_EQ(sub->first, 270u);
  EXPECT_EQ(sub->size(), 15u);
  EXPECT_EQ(sub->table->datetime[sub->first], "2026-06-15T04:30:00+00:00");
  // Start exactly on a row includes it, end exactly on a row excludes it.
  const auto exact = engine.get_subbars("OGDC", utc(2026, 6, 15, 0, 10), utc(2026, 6, 15, 0, 11));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1u);
}

TEST(FinebarReplay, SecondLoadKeepsOrReplacesTables) {
  CandleFrameMap first;
  first.set("OGDC", minutes("2026-06-15", 0, 10));
  first.set("PPL", minutes("2026-06-15", 0, 10));
  CandleFrameMap second;
  second.set("OGDC", CandleFrame{});
  second.set("PPL", minutes("2026-06-15", 0, 3));
  // The counter gives the first load one map and the second the other. On reload an empty frame
  // leaves the ten OGDC rows in place, while a non-empty one replaces PPL's table without merging.
  int round = 0;
  fb::FinebarReplayEngine engine(kGap, ymd(2025, 10, 20),
                                 [&](auto&&...) { return round++ == 0 ? first : second; });
  engine.load({"OGDC", "PPL"}, utc(2026, 6, 15), utc(2026, 6, 15));
  engine.load({"OGDC", "PPL"}, utc(2026, 6, 15), utc(2026, 6, 15));
  EXPECT_EQ(engine.reference_table("OGDC")->size(), 10u);
  EXPECT_EQ(engine.reference_table("PPL")->size(), 3u);
}

TEST(FinebarReplay, UnsortedRowsAreSortedAndUnreadableTimesGoLast) {
  CandleFrame f;
  f.push_back({"2026-06-15T04:02:00+00:00", 3, 3, 3, 3, 1});
  f.push_back({"garbage", 9, 9, 9, 9, 1});
  f.push_back({"2026-06-15T09:00:00+05:00", 1, 1, 1, 1, 1});
  CandleFrameMap map;
  map.set("OGDC", f);
  fb::FinebarReplayEngine engine(kGap, ymd(2025, 10, 20), fixed_loader(map));
  engine.load({"OGDC"}, utc(2026, 6, 15), utc(2026, 6, 15));
  const auto* t = engine.reference_table("OGDC");
  // Rows are ordered by instant, not by text: 09:00+05:00 is 04:00 UTC and goes before 04:02 UTC.
  // The row with the unreadable time is kept.
  EXPECT_EQ(t->open, (std::vector<double>{1, 3, 9}));
}

TEST(FinebarReplay, AvailabilityCoverageAndGaps) {
  CandleFrameMap map;
  map.set("OGDC", minutes("2026-06-15", 0, 10));
  fb::FinebarReplayEngine engine(kGap, ymd(2025, 10, 20), fixed_loader(map));
  engine.load({"OGDC"}, utc(2026, 6, 15), utc(2026, 6, 15));
  struct Case {
    DateTime start, end;
    bool available;
  };
  // The check works on UTC dates, so an end at midnight on 22 June is refused though no minute of
  // that day is inside the window. Loaded rows play no part: the table holds 15 June alone, yet
  // 2025-10-20 is available.
  const Case cases[] = {
      {utc(2025, 10, 19, 23, 59), utc(2025, 10, 20, 1), false},
      {utc(2025, 10, 20), utc(2025, 10, 20, 1), true},
      {pkt(2025, 10, 20), pkt(2025, 10, 21), false},  // starts 2025-10-19 in UTC
      {utc(2025, 10, 20), utc(2025, 10, 21), true},
      {utc(2026, 6, 21), utc(2026, 6, 22), false},  // end date touches the gap
      {utc(2026, 6, 30), utc(2026, 7, 1), true},
      {utc(2026, 6, 21, 9), utc(2026, 6, 21, 10), true},
      {pkt(2026, 6, 30), pkt(2026, 7, 1), false},  // starts 2026-06-29 in UTC
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine._available_for_window("OGDC", c.start, c.end), c.available)
        << c.start.isoformat() << " " << c.end.isoformat();
  }
}

TEST(FinebarReplay, EmptyWindowWarnsOncePerSymbolAndDay) {
  CandleFrameMap map;
  map.set("OGDC", minutes("2026-06-15", 0, 10));
  map.set("PPL", minutes("2026-06-15", 0, 10));
  fb::FinebarReplayEngine engine(kGap, ymd(2025, 10, 20), fixed_loader(map));
  engine.load({"OGDC", "PPL"}, utc(2026, 6, 15), utc(2026, 6, 16));
  // Captured after load, so the text holds the lookups' output alone. The second OGDC window on 15
  // June adds no line, while 16 June and PPL get their own. PPL has a row at 00:05, but a
  // half-open window with equal ends is empty.
  stelvo::platform::console::CaptureConsole console;
  EXPECT_FALSE(engine.get_subbars("OGDC", pkt(2026, 6, 15, 9, 30), pkt(2026, 6, 15, 9, 45)));
  EXPECT_FALSE(engine.get_subbars("OGDC", utc(2026, 6, 15, 6), utc(2026, 6, 15, 7)));
  EXPECT_FALSE(engine.get_subbars("OGDC", utc(2026, 6, 16, 6), utc(2026, 6, 16, 7)));
  EXPECT_FALSE(engine.get_subbars("PPL", utc(2026, 6, 15, 0, 5), utc(2026, 6, 15, 0, 5)));
  EXPECT_EQ(console.text(),
            "[finebar] No 1-minute rows for OGDC in [2026-06-15 09:30:00+05:00, 2026-06-15 "
            "09:45:00+05:00) despite being inside intraday coverage -- falling back to "
            "outer-bar OHLC for this window.\n"
            "[finebar] No 1-minute rows for OGDC in [2026-06-16 06:00:00+00:00, 2026-06-16 "
            "07:00:00+00:00) despite being inside intraday coverage -- falling back to "
            "outer-bar OHLC for this window.\n"
            "[finebar] No 1-minute rows for PPL in [2026-06-15 00:05:00+00:00, 2026-06-15 "
            "00:05:00+00:00) despite being inside intraday coverage -- falling back to "
            "outer-bar OHLC for this window.\n");
}

// An engine whose "OGDC" window 2026-06-15 04:00..05:00 UTC holds the given rows
// (open, high, low, close, volume), one minute apart from 04:00.
struct Walk {
  explicit Walk(const std::vector<std::array<double, 5>>& rows) {
    CandleFrame f;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      std::optional<std::int64_t> v;
      // A NaN volume is stored as absent, and the test has to come before the cast, since
      // converting NaN to an integer is undefined.
      if (!std::isnan(r[4])) v = static_cast<std::int64_t>(r[4]);
      f.push_back(stelvo::trader_core::data::candle_frame::CandleRow{
          fmt::format("2026-06-15T04:{:02}:00+00:00", i), r[0], r[1], r[2], r[3], v});
    }
    CandleFrameMap map;
    map.set("OGDC", f);
    engine.emplace(kGap, ymd(2025, 10, 20), fixed_loader(map));
    engine->load({"OGDC"}, utc(2026, 6, 15), utc(2026, 6, 15));
  }
  std::pair<std::vector<FillEvent>, bool> entry(OrderKind kind, double limit,
                                                std::optional<double> trigger, bool triggered,
                                                std::int64_t qty, bool caps = false,
                                                double rate = 0.1) {
    // The outer bar is 1 at every price, far from the levels under test, so using it by mistake
    // would give a fill at 1 or none.
    return engine->resolve_entry_order("OGDC", kind, limit, trigger, triggered, qty,
                                      utc(2026, 6, 15, 4), utc(2026, 6, 15, 5), 1, 1, 1, 1,
                                      utc(2026, 6, 15, 4), caps, rate);
  }
  std::vector<FillEvent> bracket(std::optional<double> sl, std::optional<double> tp,
                                 std::int64_t qty, std::string_view policy, bool caps = false) {
    return engine->resolve_bracket_exit("OGDC", sl, tp, qty, utc(2026, 6, 15, 4),
                                       utc(2026, 6, 15, 5), 1, 1, 1, 1, utc(2026, 6, 15, 4),
                                       caps, 0.1, policy);
  }
  std::optional<fb::FinebarReplayEngine> engine;
};

// Fill times come back without a zone, even though the rows carry +00:00, so the expected events
// are built from naive values.
DateTime minute_ts(int m) { return DateTime::naive(2026, 6, 15, 4, m); }

TEST(EntryWalk, StopLimitBuyFillsAtTheTriggerOnItsRow) {
  // Row 0 peaks at 104, short of the trigger at 105. Row 1 opens below it and reaches 105.5, so
  // the whole 500 fills at 105. _stop_limit_buy_fill, which sees a whole bar, gives the limit of
  // 106 for such an order.
  Walk w({{100, 104, 99, 100, 1000}, {104, 105.5, 103, 105, 1000}, {105, 107, 100, 106, 1000}});
  const auto [fills, triggered] = w.entry(OrderKind::BUY_STOP_LIMIT, 106, 105, false, 500);
  EXPECT_TRUE(triggered);
  // Not at the row's open of 104: that price traded before the trigger was reached.
  EXPECT_EQ(fills, (std::vector<FillEvent>{{105.0, 500, minute_ts(1), ""}}));
}

TEST(EntryWalk, StopLimitTriggerRowAboveTheLimitWaitsForTheLimitRule) {
  // Opens at 106.5 above the trigger and the limit: no fill on that row; the next row that
  // dips to the limit fills by the limit rule (at its open 105.8, below the limit).
  Walk w({{106.5, 108, 106.2, 107, 1000}, {105.8, 106.4, 105.5, 106, 1000}});
  const auto [fills, triggered] = w.entry(OrderKind::BUY_STOP_LIMIT, 106, 105, false, 10);
  EXPECT_TRUE(triggered);
  EXPECT_EQ(fills, (std::vector<FillEvent>{{105.8, 10, minute_ts(1), ""}}));
}

TEST(EntryWalk, TriggerFlagOutcomes) {
  Walk w({{100, 104, 99, 100, 1000}, {104, 104.5, 103, 104, 1000}});
  auto never = w.entry(OrderKind::BUY_STOP_LIMIT, 106, 105, false, 10);
  EXPECT_TRUE(never.first.empty());
  EXPECT_FALSE(never.second);
  // The returned flag tells whether the trigger was reached, even when nothing filled. Row 0's
  // high of 105 reaches it, but the lows of 104.5 and 104.6 stay above the limit of 104.
  Walk high_limit_miss({{100, 105, 104.5, 104.8, 1000}, {104.9, 105.2, 104.6, 105, 1000}});
  auto no_limit = high_limit_miss.entry(OrderKind::BUY_STOP_LIMIT, 104, 105, false, 10);
  EXPECT_TRUE(no_limit.first.empty());
  EXPECT_TRUE(no_limit.second);
  // Already triggered: a limit buy from the first row (open 100 below the limit 104).
  auto as_limit = w.entry(OrderKind::BUY_STOP_LIMIT, 104, 105, true, 10);
  EXPECT_EQ(as_limit.first, (std::vector<FillEvent>{{100.0, 10, minute_ts(0), ""}}));
  auto zero = w.entry(OrderKind::BUY_LIMIT, 104, std::nullopt, true, 0);
  EXPECT_TRUE(zero.first.empty());
  EXPECT_TRUE(zero.second);
  // Without a trigger price a stop-limit cannot fire, even with a limit of 200 far above the rows.
  auto no_trigger = w.entry(OrderKind::BUY_STOP_LIMIT, 200, std::nullopt, false, 10);
  EXPECT_TRUE(no_trigger.first.empty());
  EXPECT_FALSE(no_trigger.second);
}

TEST(EntryWalk, CappedLimitBuyFillsInPiecesAndSkipsThinRows) {
  Walk w({{101, 102, 100, 101, 3000},
          {100.5, 101, 99, 100, 5},
          {100, 101, 99.5, 100, 5000},
          {99, 100, 98, 99, 20000},
          {98, 99, 97, 98, 20000}});
  // Row 0 touches 100 and allows 3000 × 0.1 = 300. Row 1 is low enough, but its cap rounds down to
  // 0 and leaves no event. Row 2 adds 500; row 3 could take 2000, but 200 remain, filled at its
  // open of 99.
  const auto [fills, triggered] = w.entry(OrderKind::BUY_LIMIT, 100, std::nullopt, false, 1000,
                                          true, 0.1);
  EXPECT_FALSE(triggered);
  EXPECT_EQ(fills, (std::vector<FillEvent>{{100.0, 300, minute_ts(0), ""},
                                           {100.0, 500, minute_ts(2), ""},
                                           {99.0, 200, minute_ts(3), ""}}));
}

TEST(EntryWalk, FallbackRowUsesTheOuterBar) {
  fb::FinebarReplayEngine engine(kGap, ymd(2025, 10, 20), fixed_loader({}));
  const auto ts = utc(2026, 6, 15, 4);
  // The empty map leaves no table. The outer bar opens at 101 and its low of 99 reaches the limit,
  // so the fill is at 100. All 700 fill despite the cap, since no volume is passed for the outer
  // bar.
  const auto [fills, _] = engine.resolve_entry_order("OGDC", OrderKind::BUY_LIMIT, 100,
                                                     std::nullopt, false, 700, ts,
                                                     utc(2026, 6, 15, 5), 101, 102, 99, 100, ts,
                                                     true, 0.1);
  EXPECT_EQ(fills, (std::vector<FillEvent>{{100.0, 700, ts, ""}}));
}

TEST(OrderKinds, UnknownKindIsRefused) {
  EXPECT_EQ(fb::parse_order_kind("BUY_STOP_LIMIT"), OrderKind::BUY_STOP_LIMIT);
  EXPECT_EQ(fb::parse_order_kind("BUY_LIMIT"), OrderKind::BUY_LIMIT);
  EXPECT_THROW(fb::parse_order_kind("buy_limit"), std::invalid_argument);
  EXPECT_THROW(fb::parse_order_kind("SELL_STOP"), std::invalid_argument);
}

TEST(BracketWalk, SameRowConflictPolicies) {
  struct Case {
    double close;
    const char* policy;
    FillEvent want;
  };
  // The row spans 94 to 111, so the stop at 95 and the target at 110 are both reached and the
  // policy decides. By direction, a close at or above the open of 100 takes the target; a NaN
  // close fails that comparison and takes the stop.
  const Case cases[] = {
      {105, "STOP_LOSS_FIRST", {95, 100, minute_ts(0), "SL"}},
      {105, "OPEN_TO_CLOSE_DIRECTION", {110, 100, minute_ts(0), "TP"}},
      {99, "OPEN_TO_CLOSE_DIRECTION", {95, 100, minute_ts(0), "SL"}},
      {100, "OPEN_TO_CLOSE_DIRECTION", {110, 100, minute_ts(0), "TP"}},
      {kNaN, "OPEN_TO_CLOSE_DIRECTION", {95, 100, minute_ts(0), "SL"}},
  };
  for (const auto& c : cases) {
    Walk w({{100, 111, 94, c.close, 1000}});
    EXPECT_EQ(w.bracket(95, 110, 100, c.policy), std::vector<FillEvent>{c.want})
        << c.policy << " " << c.close;
  }
}

TEST(BracketWalk, OneCancelsTheOther) {
  // Capped: after an SL piece, a row reaching only the target gives nothing; the rest of
  // the stop fills on a later row that is again at or below it, at that row's open.
  Walk capped({{100, 101, 94, 96, 300},
               {99, 111, 98, 110, 1000},
               {93, 94, 92, 93, 100000}});
  // Row 0 gives 300 × 0.1 = 30 at 95, which ties the exit to the stop. Row 1's high of 111 is then
  // ignored, and row 2 opens at 93 with ample volume for the other 70.
  EXPECT_EQ(capped.bracket(95, 110, 100, "OPEN_TO_CLOSE_DIRECTION", true),
            (std::vector<FillEvent>{{95, 30, minute_ts(0), "SL"}, {93, 70, minute_ts(2), "SL"}}));
  Walk uncapped({{100, 101, 94, 96, 300}, {99, 111, 98, 110, 1000}});
  EXPECT_EQ(uncapped.bracket(95, 110, 100, "STOP_LOSS_FIRST"),
            (std::vector<FillEvent>{{95, 100, minute_ts(0), "SL"}}));
  // With no levels or no quantity the result is empty. The policy text "x" is accepted here and in
  // the target-only call below, where no row has to choose between two levels.
  EXPECT_TRUE(uncapped.bracket(std::nullopt, std::nullopt, 100, "x").empty());
  EXPECT_TRUE(uncapped.bracket(95, 110, 0, "x").empty());
  Walk tp_only({{100, 111, 98, 110, 1000}});
  EXPECT_EQ(tp_only.bracket(std::nullopt, 110, 5, "x"),
            (std::vector<FillEvent>{{110, 5, minute_ts(0), "TP"}}));
}

}  // namespace
