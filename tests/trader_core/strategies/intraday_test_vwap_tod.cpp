// The session VWAP strategy and the time-of-day momentum strategy, on both paths and every
// road a table reaches them.
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intraday_test_sessions.hpp"
#include "stelvo/trader_core/strategies/intraday.hpp"

namespace in = stelvo::trader_core::strategies::intraday;
using namespace stelvo::test_sessions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

namespace {

// One session of (close, volume) rows from 10:00, a minute apart.
std::vector<Bar> cv(std::vector<std::pair<double, double>> rows, int day = 4, int minute = 0) {
  std::vector<Bar> out;
  for (auto [c, v] : rows) {
    out.push_back({.day = day, .hour = 10, .minute = minute++, .open = c, .high = c, .low = c,
                   .close = c, .volume = v});
  }
  return out;
}

std::vector<Bar> join(std::vector<Bar> a, const std::vector<Bar>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// ---- Session VWAP ----

TEST(SessionVwap, WorkedSessionOnBothPathsAndEveryRoad) {
  const auto bars =
      cv({{100.0, 1000}, {99.0, 1000}, {98.9, 1000}, {98.0, 1000}, {98.5, 1000}});
  in::VWAPIntradayStrategy reversion;
  in::VWAPIntradayStrategy trend({.direction = "trend"});
  for (Road road : all_roads()) {
    SCOPED_TRACE(road_name(road));
    EXPECT_EQ(full_range(reversion, bars, road), (Integers{0, 1, 0, 1, 0}));
    EXPECT_EQ(per_bar_walk(reversion, bars, road), (Integers{0, 1, 0, 1, 0}));
    EXPECT_EQ(full_range(trend, bars, road), (Integers{0, -1, 0, -1, 0}));
    EXPECT_EQ(per_bar_walk(trend, bars, road), (Integers{0, -1, 0, -1, 0}));
  }
  const auto out = reversion.generate_signals(table_of(bars), pkt());
  const Floats& vwap = out.table.floats("vwap");
  const Floats want{100.0, 99.5, 99.3, 98.975, 98.88};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(vwap[i], want[i], 1e-9) << i;
}

TEST(SessionVwap, ZoneChangesSignalOnlyOnEnteringAZone) {
  in::VWAPIntradayStrategy s;
  // Straight from the lower zone to the upper one: the new zone's signal.
  const auto jump = cv({{100.0, 1000}, {99.0, 1000}, {101.0, 3000}});
  EXPECT_EQ(full_range(s, jump, Road::kTable), (Integers{0, 1, -1}));
  EXPECT_EQ(per_bar(s, jump, Road::kStreamBars), -1);
  // Staying in the lower zone: nothing after the entry.
  const auto stay = cv({{100.0, 1000}, {99.0, 1000}, {98.0, 1000}});
  EXPECT_EQ(full_range(s, stay, Road::kTable), (Integers{0, 1, 0}));
  EXPECT_EQ(per_bar(s, stay, Road::kTable), 0);
  // Leading zero volumes: no VWAP, inside zone; negative volume counts as 0; the first
  // positive volume starts the VWAP at its own close.
  const auto quiet = cv({{90.0, 0}, {110.0, -50}, {100.0, 1000}, {99.0, 1000}});
  const auto out = s.generate_signals(table_of(quiet), pkt());
  EXPECT_TRUE(std::isnan(out.table.floats("vwap")[0]));
  EXPECT_TRUE(std::isnan(out.table.floats("vwap")[1]));
  EXPECT_DOUBLE_EQ(out.table.floats("vwap")[2], 100.0);
  EXPECT_EQ(out.signal(), (Integers{0, 0, 0, 1}));
  EXPECT_EQ(per_bar_walk(s, quiet, Road::kTable), (Integers{0, 0, 0, 1}));
}

TEST(SessionVwap, SessionBoundaries) {
  in::VWAPIntradayStrategy s;
  // The previous session ends in the lower zone; the new one restarts its VWAP (first row
  // inside) and enters the lower zone again on its second row.
  const auto bars = join(cv({{100.0, 1000}, {99.0, 1000}}),
                         cv({{50.0, 1000}, {49.0, 1000}}, 5));
  for (Road road : all_roads()) {
    EXPECT_EQ(full_range(s, bars, road), (Integers{0, 1, 0, 1})) << road_name(road);
    EXPECT_EQ(per_bar_walk(s, bars, road), (Integers{0, 1, 0, 1})) << road_name(road);
  }
}

TEST(SessionVwap, OverlappingZonesAndMissingValuesPartThePaths) {
  // threshold 0: a deviation of exactly 0 is in both zones, +1 per bar and -1 in full.
  in::VWAPIntradayStrategy zero({.threshold_pct = 0.0});
  const auto both = cv({{100.0, 1000}, {101.0, 1000}, {100.5, 2000}});
  EXPECT_EQ(per_bar(zero, both, Road::kTable), 1);
  EXPECT_EQ(full_range(zero, both, Road::kTable)[2], 0);  // -1 after -1: no change
  // A missing volume: per bar the rest of the session holds; the full range steps over it.
  in::VWAPIntradayStrategy s;
  const auto gap = cv({{100.0, 1000}, {100.0, NA}, {100.0, 1000}, {99.0, 1000}});
  EXPECT_EQ(full_range(s, gap, Road::kTable), (Integers{0, 0, 0, 1}));
  EXPECT_EQ(per_bar(s, gap, Road::kTable), 0);
  // The last session has one row: per bar HOLD.
  const auto single = join(cv({{100.0, 1000}, {99.0, 1000}}), cv({{120.0, 1000}}, 5));
  EXPECT_EQ(per_bar(s, single, Road::kTable), 0);
  // Close missing as a column: per bar on any table with rows, full range always.
  Table t = table_of(gap);
  t.drop("close");
  EXPECT_THAT([&] { s.generate_signal("A", t, pkt()); },
              ThrowsMessage<std::out_of_range>(HasSubstr("'close'")));
  EXPECT_THAT([&] { s.generate_signals(t.slice(0, 0)); },
              ThrowsMessage<std::out_of_range>(HasSubstr("'close'")));
}

// ---- Time-of-day momentum ----

namespace {
// One session of 1-minute bars from 14:20 to 15:20 at 100, close(14:30) = `entry_close`.
std::vector<Bar> tod_day(double entry_close) {
  auto bars = minutes(4, 14, 20, 15, 20);
  at(bars, 4, 14, 30).close = entry_close;
  return bars;
}
}  // namespace

TEST(TimeOfDay, WorkedSessionsOnBothPathsAndEveryRoad) {
  struct Case {
    std::string direction;
    double entry_close;
    int entry, exit;
  };
  const std::vector<Case> cases{
      {"long", 101.0, 1, -1}, {"long", 100.0, 0, -1}, {"long", 99.0, 0, -1},
      {"short", 101.0, 0, 1}, {"short", 100.0, -1, 1}, {"short", 99.0, -1, 1},
  };
  for (const auto& c : cases) {
    in::TimeOfDayMomentumStrategy s({.direction = c.direction});
    const auto bars = tod_day(c.entry_close);
    Integers want(bars.size(), 0);
    want[row_at(bars, 4, 14, 30)] = c.entry;
    want[row_at(bars, 4, 15, 15)] = c.exit;
    for (Road road : all_roads()) {
      SCOPED_TRACE(c.direction + " " + std::to_string(c.entry_close) + " " + road_name(road));
      EXPECT_EQ(full_range(s, bars, road), want);
      EXPECT_EQ(per_bar_walk(s, bars, road), want);
    }
  }
}

TEST(TimeOfDay, EntryAndExitBarsWithinASession) {
  in::TimeOfDayMomentumStrategy long_s;
  // No bar at 14:30: the 14:33 bar is the entry bar.
  auto sparse = minutes(4, 14, 20, 14, 28);
  sparse.push_back({.hour = 14, .minute = 33, .close = 105.0});
  sparse.push_back({.hour = 14, .minute = 34, .close = 106.0});
  EXPECT_THAT(marks(full_range(long_s, sparse, Road::kTable)), ElementsAre("9:+1"));
  EXPECT_EQ(per_bar(long_s, head(sparse, 10), Road::kTable), 1);
  // The second bar at or after the entry time holds.
  EXPECT_EQ(per_bar(long_s, sparse, Road::kTable), 0);
  // A session that opens at 14:28: the entry bar is too early in it; the exit still fires.
  auto late = minutes(4, 14, 28, 15, 20);
  at(late, 4, 14, 30).close = 150.0;
  EXPECT_THAT(marks(full_range(long_s, late, Road::kTable)),
              ElementsAre(mark(late, 4, 15, 15, -1)));
  EXPECT_THAT(marks(per_bar_walk(long_s, late, Road::kTable)),
              ElementsAre(mark(late, 4, 15, 15, -1)));
  // Entry time equal to the exit time: the exit's signal.
  in::TimeOfDayMomentumStrategy same({.entry_time = "14:30", .exit_time = "14:30"});
  in::TimeOfDayMomentumStrategy same_short(
      {.entry_time = "14:30", .exit_time = "14:30", .direction = "short"});
  const auto up = tod_day(101.0);
  EXPECT_THAT(marks(full_range(same, up, Road::kTable)), ElementsAre(mark(up, 4, 14, 30, -1)));
  EXPECT_THAT(marks(per_bar_walk(same_short, up, Road::kTable)),
              ElementsAre(mark(up, 4, 14, 30, 1)));
  // An exit time before the entry time: each on its own row.
  in::TimeOfDayMomentumStrategy early_exit({.exit_time = "14:25"});
  EXPECT_THAT(marks(full_range(early_exit, up, Road::kTable)),
              ElementsAre(mark(up, 4, 14, 25, -1), mark(up, 4, 14, 30, 1)));
  EXPECT_THAT(marks(per_bar_walk(early_exit, up, Road::kTable)),
              ElementsAre(mark(up, 4, 14, 25, -1), mark(up, 4, 14, 30, 1)));
}

TEST(TimeOfDay, LookbackZeroAndMissingMomentum) {
  const auto flat = tod_day(100.0);
  in::TimeOfDayMomentumStrategy long0({.lookback_bars = 0});
  in::TimeOfDayMomentumStrategy short0({.direction = "short", .lookback_bars = 0});
  EXPECT_EQ(full_range(long0, tod_day(150.0), Road::kTable)[10], 0);
  EXPECT_EQ(full_range(short0, tod_day(50.0), Road::kTable)[10], -1);
  EXPECT_EQ(per_bar(short0, head(flat, 11), Road::kTable), -1);
  // A momentum that is not a number enters neither side.
  auto missing = tod_day(100.0);
  at(missing, 4, 14, 25).close = NA;
  in::TimeOfDayMomentumStrategy short_s({.direction = "short"});
  EXPECT_EQ(full_range(short_s, missing, Road::kTable)[10], 0);
  EXPECT_EQ(per_bar(short_s, head(missing, 11), Road::kTable), 0);
  EXPECT_EQ(per_bar(short_s, head(missing, 11), Road::kCycleBars), 0);
}

TEST(TimeOfDay, ClockSettingsWithSecondsPartThePaths) {
  in::TimeOfDayMomentumStrategy s({.entry_time = "14:30:30"});
  auto bars = tod_day(101.0);
  at(bars, 4, 14, 31).close = 102.0;
  // Per bar the 14:30 bar has reached 14:30:30's minute; in full range it lies before it.
  EXPECT_EQ(per_bar(s, head(bars, 11), Road::kTable), 1);
  const auto full = full_range(s, bars, Road::kTable);
  EXPECT_EQ(full[10], 0);
  EXPECT_EQ(full[11], 1);  // close(14:31) 102 against close(14:26) 100
}

TEST(TimeOfDay, SessionsAreSeparateAndMissingCloseIsNamedWhenReached) {
  in::TimeOfDayMomentumStrategy s;
  auto two = join(tod_day(101.0), tod_day(99.0));
  for (std::size_t i = 61; i < two.size(); ++i) two[i].day = 5;
  const auto full = full_range(s, two, Road::kStreamBars);
  EXPECT_EQ(marks(full), (std::vector<std::string>{"10:+1", "55:-1", "116:-1"}));
  // Without `close`: the full range fails only when a session reaches the momentum.
  Table t = table_of(minutes(4, 14, 20, 14, 29));
  t.drop("close");
  EXPECT_THAT(marks(s.generate_signals(t, pkt()).signal()), IsEmpty());
  Table reached = table_of(tod_day(100.0));
  reached.drop("close");
  EXPECT_THAT([&] { s.generate_signals(reached, pkt()); },
              ThrowsMessage<std::out_of_range>(HasSubstr("'close'")));
  EXPECT_THAT([&] { s.generate_signal("A", t, pkt()); },
              ThrowsMessage<std::out_of_range>(HasSubstr("'close'")));
}
