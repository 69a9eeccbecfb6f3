// The session-anchored frame (column checks, the per-bar window, truncation to recent
// sessions, the output's shape, construction refusals), the opening-range breakout and the
// gap strategy, on every road a table reaches them.
#include "stelvo/trader_core/strategies/intraday.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intraday_test_sessions.hpp"

namespace in = stelvo::trader_core::strategies::intraday;
using namespace stelvo::test_sessions;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;
using stelvo::platform::frames::SignalFrame;
namespace common = stelvo::common;

namespace {

Table without(Table t, const std::string& name) {
  t.drop(name);
  return t;
}

}  // namespace

// ---- The frame ----

TEST(SessionFrame, MissingTimestampIsRefusedOnBothPathsEvenWhenEmpty) {
  const auto bars = minutes(4, 10, 0, 10, 5);
  in::OpeningRangeBreakoutStrategy orb;
  in::GapStrategy gap;
  in::VWAPIntradayStrategy vwap;
  in::TimeOfDayMomentumStrategy tod;
  for (const Table& t : {without(table_of(bars), "ts"), without(table_of({}), "ts")}) {
    EXPECT_THAT([&] { orb.generate_signal("A", t); },
                ThrowsMessage<std::invalid_argument>("OpeningRangeBreakoutStrategy requires a 'ts' column"));
    EXPECT_THAT([&] { orb.generate_signals(t); },
                ThrowsMessage<std::invalid_argument>("OpeningRangeBreakoutStrategy requires a 'ts' column"));
    EXPECT_THAT([&] { gap.generate_signal("A", t); },
                ThrowsMessage<std::invalid_argument>("GapStrategy requires a 'ts' column"));
    EXPECT_THAT([&] { gap.generate_signals(t); },
                ThrowsMessage<std::invalid_argument>("GapStrategy requires a 'ts' column"));
    EXPECT_THAT([&] { tod.generate_signal("A", t); },
                ThrowsMessage<std::invalid_argument>("TimeOfDayMomentumStrategy requires a 'ts' column"));
    EXPECT_THAT([&] { tod.generate_signals(t); },
                ThrowsMessage<std::invalid_argument>("TimeOfDayMomentumStrategy requires a 'ts' column"));
    EXPECT_THAT([&] { vwap.generate_signal("A", t); },
                ThrowsMessage<std::invalid_argument>("VWAPIntradayStrategy requires 'ts' and 'volume' columns"));
    EXPECT_THAT([&] { vwap.generate_signals(t); },
                ThrowsMessage<std::invalid_argument>("VWAPIntradayStrategy requires a 'ts' column"));
  }
  const Table no_volume = without(table_of(bars), "volume");
  EXPECT_THAT([&] { vwap.generate_signal("A", no_volume); },
              ThrowsMessage<std::invalid_argument>("VWAPIntradayStrategy requires 'ts' and 'volume' columns"));
  EXPECT_THAT([&] { vwap.generate_signals(no_volume); },
              ThrowsMessage<std::invalid_argument>("VWAPIntradayStrategy requires a 'volume' column"));
  // A bar table's `timestamp` is its `ts`: "timestamp" in a plain table is not.
  Table renamed = without(table_of(bars), "ts");
  renamed.set("timestamp", table_of(bars).at("ts"));
  EXPECT_THROW(gap.generate_signals(renamed), std::invalid_argument);
}

TEST(SessionFrame, EmptyTablesHoldAndKeepTheirShape) {
  const Table empty = table_of({});
  in::OpeningRangeBreakoutStrategy orb;
  in::GapStrategy gap;
  in::VWAPIntradayStrategy vwap;
  in::TimeOfDayMomentumStrategy tod;
  EXPECT_EQ(orb.generate_signal("A", empty), "HOLD");
  EXPECT_EQ(gap.generate_signal("A", empty), "HOLD");
  EXPECT_EQ(vwap.generate_signal("A", empty), "HOLD");
  EXPECT_EQ(tod.generate_signal("A", empty), "HOLD");
  EXPECT_EQ(orb.generate_signal("A", BarFrame{}), "HOLD");
  const auto out = vwap.generate_signals(empty);
  EXPECT_THAT(out.table.names(),
              ElementsAre("ts", "open", "high", "low", "close", "volume", "vwap", "signal"));
  EXPECT_EQ(out.size(), 0u);
  EXPECT_THAT(orb.generate_signals(empty).table.names(),
              ElementsAre("ts", "open", "high", "low", "close", "volume", "signal"));
}

TEST(SessionFrame, FullRangeKeepsRowsLabelsAndColumnsAndAddsNoHelperColumns) {
  auto bars = minutes(4, 14, 20, 15, 20);
  auto more = minutes(5, 14, 20, 15, 20);
  bars.insert(bars.end(), more.begin(), more.end());
  Table input = table_of(bars);
  input.set("note", common::table::Texts(bars.size(), "x"));
  input.set("signal", Floats(bars.size(), 7.0));  // replaced in its place
  common::table::Texts labels;
  for (std::size_t i = 0; i < bars.size(); ++i) labels.push_back("r" + std::to_string(i));
  input.set_labels(common::table::Labels{.values = common::table::Column(labels)});
  const Table before = input;
  in::OpeningRangeBreakoutStrategy orb;
  in::GapStrategy gap;
  in::VWAPIntradayStrategy vwap;
  in::TimeOfDayMomentumStrategy tod;
  const std::vector<std::string> plain{"ts", "open", "high", "low", "close", "volume", "note",
                                       "signal"};
  for (const auto& out : {orb.generate_signals(input, pkt()), gap.generate_signals(input, pkt()),
                          tod.generate_signals(input, pkt())}) {
    EXPECT_EQ(out.table.names(), plain);
    EXPECT_EQ(out.table.labels(), input.labels());
    EXPECT_EQ(out.table.texts("note"), input.texts("note"));
  }
  const auto v = vwap.generate_signals(input, pkt());
  EXPECT_THAT(v.table.names(), ElementsAre("ts", "open", "high", "low", "close", "volume", "note",
                                           "signal", "vwap"));
  EXPECT_EQ(input, before);
  // The bar-frame roads answer with the frame's own columns and zone.
  const auto from_bars = tod.generate_signals(stream_bars(bars));
  EXPECT_THAT(from_bars.table.names(),
              ElementsAre("timestamp", "open", "high", "low", "close", "volume", "signal"));
  EXPECT_EQ(from_bars.zone, pkt());
}

TEST(SessionFrame, ConstructionRefusesUnknownDirectionsAndClockTexts) {
  EXPECT_THAT([] { in::OpeningRangeBreakoutStrategy({.direction = "Both"}); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("got \"Both\"")));
  EXPECT_THAT([] { in::VWAPIntradayStrategy({.direction = "Reversion"}); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("got \"Reversion\"")));
  EXPECT_THAT([] { in::TimeOfDayMomentumStrategy({.direction = "both"}); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("got \"both\"")));
  EXPECT_THAT([] { in::TimeOfDayMomentumStrategy({.lookback_bars = -1}); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("got -1")));
  for (const char* bad : {"2:30 pm", "14:30 pm", "24:00", "14:60", "1430", "", "14:30:61",
                          "14:30:00.1234567"}) {
    EXPECT_THAT([&] { in::TimeOfDayMomentumStrategy({.entry_time = bad}); },
                ThrowsMessage<std::invalid_argument>(HasSubstr(std::string("\"") + bad + "\"")))
        << bad;
    EXPECT_THROW(in::OpeningRangeBreakoutStrategy({.session_end_time = bad}), std::invalid_argument);
  }
  const in::TimeOfDayMomentumStrategy tod({.entry_time = "14:30:30.5", .exit_time = "09:05"});
  EXPECT_EQ(tod._entry_minute, 870);
  EXPECT_EQ(tod._entry_t.count(), (870 * 60 + 30) * 1'000'000LL + 500'000);
  EXPECT_EQ(tod._exit_minute, 545);
  EXPECT_EQ(in::OpeningRangeBreakoutStrategy()._end_minute, 925);
  EXPECT_EQ(in::TimeOfDayMomentumStrategy().min_history_bars(), 7);
  EXPECT_EQ(in::TimeOfDayMomentumStrategy({.lookback_bars = 0}).min_history_bars(), 2);
  EXPECT_EQ(in::GapStrategy().min_history_bars(), 2);
  in::VWAPIntradayStrategy vwap({.direction = "trend"});
  EXPECT_EQ(vwap.min_history_bars(), 2);
  EXPECT_TRUE(vwap._precompute_signals_ok());
  EXPECT_TRUE(vwap._bounds_own_history_window());
  EXPECT_TRUE(in::OpeningRangeBreakoutStrategy()._precompute_signals_ok());
}

TEST(SessionFrame, TruncationKeepsTheLastTwoDatesOfABoundedTail) {
  // Five dates of 300 rows each.
  std::vector<Bar> bars;
  for (int d = 4; d <= 8; ++d) {
    auto day = minutes(d, 9, 0, 13, 59);
    bars.insert(bars.end(), day.begin(), day.end());
  }
  ASSERT_EQ(bars.size(), 1500u);
  const Table all = table_of(bars);
  const Table cut = in::_truncate_to_recent_sessions(all, 2, pkt());
  EXPECT_EQ(cut.rows(), 600u);
  EXPECT_EQ(cut.label_text(0), "900");
  EXPECT_EQ(cut, all.slice(900, 1500));
  // Three sessions ask for a tail of 1200 rows: dates six to eight of it.
  EXPECT_EQ(in::_truncate_to_recent_sessions(all, 3, pkt()).rows(), 900u);
  // Two dates or fewer in the tail: the tail unchanged.
  const Table two = all.slice(900, 1500);
  EXPECT_EQ(in::_truncate_to_recent_sessions(two, 2, pkt()), two);
  EXPECT_EQ(in::_truncate_to_recent_sessions(all, 2, pkt()).rows(), 600u);
  const Table four_hundred_of_five = all.slice(0, 1100);  // tail 1000: dates 1 (part) to 4
  EXPECT_EQ(in::_truncate_to_recent_sessions(four_hundred_of_five, 2, pkt()), all.slice(600, 1100));
  EXPECT_TRUE(in::_truncate_to_recent_sessions(table_of({}), 2, pkt()).empty());
  // Dates are read in the given zone:
  // 17 hours ahead of UTC each exchange day (04:00 to 08:59 UTC) straddles a midnight, so
  // the last two dates are the end of one exchange day and both parts of the next.
  const Table shifted =
      in::_truncate_to_recent_sessions(all.slice(900, 1500), 2,
                                       Zone::fixed(std::chrono::hours(17)));
  EXPECT_EQ(shifted.rows(), 420u);
}

TEST(SessionFrame, TruncationOfRowsOutOfDateOrderPicksThemWithTheirLabels) {
  std::vector<Bar> bars{{.day = 5}, {.day = 4}, {.day = 6}, {.day = 4}, {.day = 5}};
  const Table cut = in::_truncate_to_recent_sessions(table_of(bars), 2, pkt());
  // Dates in order of first appearance: 5, 4, 6; the cutoff is date 4: every row stays on
  // or after it.
  EXPECT_EQ(cut.rows(), 5u);
  std::vector<Bar> later{{.day = 4}, {.day = 6}, {.day = 5}, {.day = 4}, {.day = 6}};
  const Table picked = in::_truncate_to_recent_sessions(table_of(later), 2, pkt());
  // First appearances 4, 6, 5: the cutoff is date 6, so the date-5 row goes too.
  ASSERT_EQ(picked.rows(), 2u);
  EXPECT_EQ(picked.label_text(0), "1");
  EXPECT_EQ(picked.label_text(1), "4");
}

namespace {
// A strategy on the frame with no per-bar answer of its own: its full-range pass marks the
// last row with the number of rows it was given.
class CountingStrategy : public in::SessionAnchoredMixin {
 public:
  SignalFrame generate_signals(const BarFrame& bars) override {
    seen = bars.size();
    auto out = SignalFrame::from_bars(bars);
    out.signal().back() = 1;
    return out;
  }
  std::size_t seen = 0;
};
}  // namespace

TEST(SessionFrame, TheFramesOwnPerBarAnswerSeesTheTwoRecentSessions) {
  std::vector<Bar> bars;
  for (int d = 4; d <= 6; ++d) {
    auto day = minutes(d, 10, 0, 10, 9);
    bars.insert(bars.end(), day.begin(), day.end());
  }
  CountingStrategy s;
  EXPECT_EQ(s.generate_signal("A", stream_bars(bars)), "BUY");
  EXPECT_EQ(s.seen, 20u);
  EXPECT_EQ(s.generate_signal("A", stream_bars(head(bars, 15))), "BUY");
  EXPECT_EQ(s.seen, 15u);
  EXPECT_TRUE(s._bounds_own_history_window());
}

TEST(SessionFrame, PerBarPathLooksAtTheLast1000RowsOnly) {
  // One long session of 1-minute bars from midnight. A heavy first bar at 99 pulls the VWAP
  // down; without it the last bar's rise of 0.9 % enters the upper zone.
  auto make = [](std::size_t rows) {
    auto bars = minutes(4, 0, 0, 23, 59);
    bars.resize(rows);
    bars.front().close = 99.0;
    bars.front().volume = 2000;
    for (std::size_t i = 1; i < rows; ++i) bars[i].volume = 1;
    bars.back().close = 100.9;
    return bars;
  };
  in::VWAPIntradayStrategy vwap;
  for (Road road : all_roads()) {
    EXPECT_EQ(per_bar(vwap, make(1001), road), -1) << road_name(road);
    EXPECT_EQ(per_bar(vwap, make(1000), road), 0) << road_name(road);
  }
}

// ---- Opening-range breakout ----

namespace {
// 09:30 to 15:30 every minute; opening range 09:30-09:59 with highs 100.5 and lows 99.5.
std::vector<Bar> orb_day() {
  auto bars = minutes(4, 9, 30, 15, 30);
  for (auto& b : bars) {
    b.high = b.close + 0.5;
    b.low = b.close - 0.5;
  }
  auto set = [&](int h, int m, double c) {
    Bar& b = at(bars, 4, h, m);
    b.close = b.open = c;
    b.high = c + 0.05;
    b.low = c - 0.05;
  };
  set(10, 0, 100.6);   // first bar after the range: never signals
  set(10, 1, 100.4);
  set(10, 2, 100.7);   // crosses above 100.5
  set(10, 3, 100.8);   // still above: no second signal
  set(11, 1, 99.4);    // crosses below 99.5
  set(15, 26, 100.0);
  set(15, 27, 101.0);  // after the day-end bar: marked only by the full range
  return bars;
}
}  // namespace

TEST(OpeningRangeBreakout, WorkedSessionOnBothPathsAndEveryRoad) {
  const auto bars = orb_day();
  const std::size_t end_row = row_at(bars, 4, 15, 25);
  struct Case {
    std::string direction;
    std::vector<std::string> full;
  };
  const std::vector<Case> cases{
      {"both", {mark(bars, 4, 10, 2, 1), mark(bars, 4, 11, 1, -1), mark(bars, 4, 15, 25, -1),
                mark(bars, 4, 15, 27, 1)}},
      {"long", {mark(bars, 4, 10, 2, 1), mark(bars, 4, 15, 25, -1), mark(bars, 4, 15, 27, 1)}},
      {"short", {mark(bars, 4, 11, 1, -1), mark(bars, 4, 15, 25, 1)}},
  };
  for (const auto& c : cases) {
    in::OpeningRangeBreakoutStrategy s({.direction = c.direction});
    for (Road road : all_roads()) {
      SCOPED_TRACE(c.direction + " " + road_name(road));
      const auto full = full_range(s, bars, road);
      EXPECT_EQ(marks(full), c.full);
      const auto walk = per_bar_walk(s, bars, road);
      // Both paths agree up to the day-end bar; after it the per-bar path holds.
      for (std::size_t i = 0; i < bars.size(); ++i) {
        EXPECT_EQ(walk[i], i <= end_row ? full[i] : 0) << "row " << i;
      }
    }
  }
}

TEST(OpeningRangeBreakout, DayEndBarThatBreaksOutCarriesTheExit) {
  auto bars = minutes(4, 15, 0, 15, 30);
  at(bars, 4, 15, 25).close = 105.0;  // a breakout on the day-end bar
  in::OpeningRangeBreakoutStrategy s({.range_minutes = 10});
  for (Road road : all_roads()) {
    EXPECT_THAT(marks(full_range(s, bars, road)), ElementsAre(mark(bars, 4, 15, 25, -1)));
    EXPECT_EQ(per_bar(s, head(bars, 26), road), -1);
  }
}

TEST(OpeningRangeBreakout, SessionsWithoutAPostRangeBarGiveNothing) {
  in::OpeningRangeBreakoutStrategy s;
  // One bar: no signal.
  const std::vector<Bar> single{{.hour = 15, .minute = 26}};
  EXPECT_EQ(per_bar(s, single, Road::kTable), 0);
  EXPECT_THAT(marks(full_range(s, single, Road::kTable)), IsEmpty());
  // All bars inside the range, before the end time.
  auto inside = minutes(4, 10, 0, 10, 20);
  at(inside, 4, 10, 20).close = 150;
  EXPECT_THAT(marks(full_range(s, inside, Road::kTable)), IsEmpty());
  EXPECT_THAT(marks(per_bar_walk(s, inside, Road::kTable)), IsEmpty());
  // All bars in a range that reaches past the end time: the exit only per bar.
  const auto late = minutes(4, 15, 0, 15, 26);
  EXPECT_THAT(marks(full_range(s, late, Road::kTable)), IsEmpty());
  EXPECT_EQ(per_bar(s, head(late, 26), Road::kTable), -1);
  // A session that opens after the end time: the exit on its first bar, full range only.
  auto after = minutes(4, 15, 26, 16, 10);
  EXPECT_THAT(marks(full_range(s, after, Road::kTable)), ElementsAre("0:-1"));
  EXPECT_THAT(marks(per_bar_walk(s, after, Road::kTable)), IsEmpty());
}

TEST(OpeningRangeBreakout, MissingOpeningHighBlocksUpwardBreakoutsPerBarOnly) {
  auto bars = orb_day();
  at(bars, 4, 9, 40).high = NA;
  in::OpeningRangeBreakoutStrategy s;
  const auto cut = head(bars, row_at(bars, 4, 10, 2) + 1);
  EXPECT_EQ(per_bar(s, cut, Road::kTable), 0);
  EXPECT_EQ(full_range(s, cut, Road::kTable).back(), 1);
  // Downward breakouts still fire per bar.
  EXPECT_EQ(per_bar(s, head(bars, row_at(bars, 4, 11, 1) + 1), Road::kTable), -1);
}

TEST(OpeningRangeBreakout, MissingPriceColumnsAreNamedWhereNeeded) {
  in::OpeningRangeBreakoutStrategy s;
  const Table t = without(table_of(orb_day()), "low");
  EXPECT_THAT([&] { s.generate_signal("A", t, pkt()); },
              ThrowsMessage<std::out_of_range>(HasSubstr("'low'")));
  EXPECT_THAT([&] { s.generate_signals(t, pkt()); },
              ThrowsMessage<std::out_of_range>(HasSubstr("'low'")));
  // A single bar today never reads the prices.
  EXPECT_EQ(s.generate_signal("A", without(table_of({{}}), "low")), "HOLD");
}

TEST(OpeningRangeBreakout, ClockSettingsAreReadInTheZoneOfTheTimestamps) {
  // 15:25 in Karachi is 10:25 UTC: read in UTC, the exchange's day-end bar is not one.
  const auto bars = orb_day();
  in::OpeningRangeBreakoutStrategy s;
  const auto in_utc = s.generate_signals(table_of(bars)).signal();  // no zone: UTC
  EXPECT_EQ(in_utc[row_at(bars, 4, 15, 25)], 0);
  BarFrame utc_bars = stream_bars(bars);
  utc_bars.zone = Zone::utc();
  EXPECT_EQ(s.generate_signals(utc_bars).signal()[row_at(bars, 4, 15, 25)], 0);
}

// ---- Gap ----

namespace {
// Two sessions: the first ends with `prev_close`, the second opens at `open`.
std::vector<Bar> gap_days(double prev_close, double open, int second_day = 5) {
  auto bars = minutes(4, 15, 0, 15, 2);
  bars.back().close = prev_close;
  auto next = minutes(second_day, 9, 30, 9, 32, 100.0);
  next.front().open = open;
  bars.insert(bars.end(), next.begin(), next.end());
  return bars;
}
}  // namespace

TEST(Gap, FiresOnTheFirstBarOfASessionByTheGapsSizeAndMode) {
  struct Case {
    double prev_close, open, threshold;
    bool fade;
    int want;
  };
  const std::vector<Case> cases{
      {100.0, 101.5, 1.5, false, 1},  // exactly the threshold fires
      {100.0, 101.5, 1.5, true, -1},
      {100.0, 98.5, 1.5, false, -1},
      {100.0, 98.5, 1.5, true, 1},
      {100.0, 101.4, 1.5, false, 0},  // below the threshold
      {100.0, 100.0, 0.0, false, -1}, // a gap of 0 fires and is not a gap up
      {0.0, 101.0, 1.5, false, 0},    // no previous close to divide by
      {100.0, NA, 1.5, false, 0},     // a gap that is not a number is no gap
      {NA, 101.0, 0.0, true, 0},
  };
  for (const auto& c : cases) {
    in::GapStrategy s({.gap_threshold_pct = c.threshold, .trade_fade = c.fade});
    const auto bars = gap_days(c.prev_close, c.open);
    for (Road road : {Road::kTable, Road::kStreamBars, Road::kIsoText}) {
      SCOPED_TRACE(std::to_string(c.prev_close) + " -> " + std::to_string(c.open) + " " +
                   road_name(road));
      // Only the second session's first bar (row 3) can carry a mark. (With a missing last
      // close the full range falls back to the close before it: see below.)
      if (!std::isnan(c.prev_close)) {
        Integers want(bars.size(), 0);
        want[3] = c.want;
        EXPECT_EQ(full_range(s, bars, road), want);
      }
      EXPECT_EQ(per_bar_walk(s, bars, road), (Integers{0, 0, 0, c.want, 0, 0}));
    }
  }
}

TEST(Gap, FullRangeTakesThePricesThatArePresent) {
  // The previous session's last close is missing: the full range uses the one before it
  // (100), the per-bar path finds no number and holds.
  auto bars = gap_days(NA, 102.0);
  bars[1].close = 100.0;
  in::GapStrategy s;
  EXPECT_EQ(full_range(s, bars, Road::kTable)[3], 1);
  EXPECT_EQ(per_bar(s, head(bars, 4), Road::kTable), 0);
  // A missing first open: the full range takes the session's first open present.
  auto later_open = gap_days(100.0, NA);
  later_open[4].open = 97.0;
  EXPECT_EQ(full_range(s, later_open, Road::kTable)[3], -1);
  EXPECT_EQ(per_bar(s, head(later_open, 4), Road::kTable), 0);
}

TEST(Gap, ComparesWithTheLastSessionPresentAndNeverMarksTheFirst) {
  // Thursday then Monday: the weekend is no session.
  const auto bars = gap_days(100.0, 103.0, 11);
  const auto thursday = gap_days(100.0, 103.0, 7);
  in::GapStrategy s;
  for (Road road : all_roads()) {
    EXPECT_EQ(marks(full_range(s, bars, road)), std::vector<std::string>{"3:+1"});
    EXPECT_EQ(per_bar(s, head(bars, 1), road), 0);
  }
  // The first session's first bar, and every later bar of a session, hold.
  EXPECT_EQ(per_bar(s, head(thursday, 5), Road::kTable), 0);
  // Three sessions: each compared with the one before.
  auto three = gap_days(100.0, 103.0);
  auto third = minutes(6, 9, 30, 9, 31, 95.0);
  three.insert(three.end(), third.begin(), third.end());
  EXPECT_EQ(marks(full_range(s, three, Road::kCycleBars)),
            (std::vector<std::string>{"3:+1", "6:-1"}));
  EXPECT_EQ(per_bar(s, head(three, 7), Road::kCycleBars), -1);
}

TEST(Gap, MissingPriceColumnsAreNamed) {
  in::GapStrategy s;
  const Table t = without(table_of(gap_days(100.0, 103.0)), "open");
  EXPECT_THAT([&] { s.generate_signals(t, pkt()); },
              ThrowsMessage<std::out_of_range>(HasSubstr("'open'")));
  EXPECT_THAT([&] { s.generate_signals(without(table_of({}), "close")); },
              ThrowsMessage<std::out_of_range>(HasSubstr("'close'")));
  EXPECT_THAT([&] { s.generate_signal("A", t.slice(0, 4), pkt()); },
              ThrowsMessage<std::out_of_range>(HasSubstr("'open'")));
  // The per-bar path reads no price on a bar that is not a session's first.
  EXPECT_EQ(s.generate_signal("A", t, pkt()), "HOLD");
}

TEST(SessionFrame, RowsWithoutATimeBelongToNoSession) {
  // ISO text stamps; an empty one is a row without a time.
  auto bars = minutes(4, 14, 20, 15, 20);
  at(bars, 4, 14, 24).close = 101.0;
  at(bars, 4, 14, 25).close = 99.0;
  Table t = table_of(bars, true);
  auto stamps = t.texts("ts");
  stamps[7] = "";  // 14:27
  t.set("ts", stamps);
  in::TimeOfDayMomentumStrategy tod;
  in::VWAPIntradayStrategy vwap;
  in::GapStrategy gap;
  // Without the 14:27 row the 14:30 bar's base bar is 14:24 (101), not 14:25 (99): a
  // momentum of -1, no entry; the exit still fires.
  const auto full = tod.generate_signals(t).signal();
  EXPECT_EQ(marks(full), (std::vector<std::string>{mark(bars, 4, 15, 15, -1)}));
  EXPECT_EQ(tod.generate_signals(table_of(bars, true)).signal()[10], 1);
  EXPECT_EQ(full[7], 0);
  // The timeless row has no VWAP; the session's sums go on around it.
  const auto v = vwap.generate_signals(t);
  EXPECT_TRUE(std::isnan(v.table.floats("vwap")[7]));
  EXPECT_DOUBLE_EQ(v.table.floats("vwap")[8], 100.0);
  // The per-bar path on a table whose last row has no time holds.
  EXPECT_EQ(tod.generate_signal("A", t.slice(0, 8)), "HOLD");
  EXPECT_EQ(gap.generate_signal("A", t.slice(0, 8)), "HOLD");
  // A time column of another kind is refused, naming the column.
  Table numbers = table_of(bars);
  numbers.set("ts", Floats(bars.size(), 1.0));
  EXPECT_THAT([&] { tod.generate_signals(numbers); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("'ts'")));
}

TEST(OpeningRangeBreakout, NoOpeningRangeMeansNoBreakouts) {
  auto bars = orb_day();
  in::OpeningRangeBreakoutStrategy s({.range_minutes = 0});
  for (Road road : {Road::kTable, Road::kStreamBars}) {
    EXPECT_THAT(marks(full_range(s, bars, road)), IsEmpty());
    const auto walk = per_bar_walk(s, bars, road);
    EXPECT_THAT(marks(walk), ElementsAre(mark(bars, 4, 15, 25, -1)));
  }
}
