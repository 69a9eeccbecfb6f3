/*
 * Feeds hand-timed ticks to a BarBuilder and checks the bars that come out. A tick's time is
 * aligned to the start of its interval; the tick then folds into its symbol's open bar or, if its
 * interval is a later one, closes that bar and opens the next. A closed bar is handed back by
 * add_tick and joins a bounded history, which seeded bars and forced closes feed as well. Symbols
 * can be given by name or by an id taken beforehand, and both lead to the same bar.
 */
#include "stelvo/data/bar_builder.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/log_capture.hpp"

namespace bb = stelvo::data::bar_builder;
namespace dt = stelvo::common::datetime;
using bb::AggregatedBar;
using bb::BarBuilder;
using bb::CurrentBar;
using bb::TickData;
using dt::DateTime;
using dt::Zone;
using testing::HasSubstr;

namespace {

// Times fall on 6 January 2025 unless a day is given. The day comes last because only the tests
// that cross midnight or seed older bars need it.
DateTime utc(int h, int m, int s = 0, int us = 0, int day = 6) {
  return DateTime::aware(Zone::utc(), 2025, 1, day, h, m, s, us);
}

// The volume defaults to 0 for the many tests that look only at times and prices; such a tick
// still counts as a trade.
TickData tick(const std::string& symbol, DateTime ts, double price, std::int64_t volume = 0) {
  return TickData{.symbol = symbol, .price = price, .volume = volume, .timestamp = ts};
}

// The numbers are given in the order open, high, low, close, volume, trades, the order in which
// expected bars are written throughout.
AggregatedBar bar(const std::string& symbol, DateTime ts, double o, double h, double l, double c,
                  std::int64_t v, std::int64_t trades) {
  return AggregatedBar{.symbol = symbol, .timestamp = ts, .open = o, .high = h, .low = l, .close = c,
                       .volume = v, .trades = trades};
}

// Captures the builder's log lines; the builder looks its logger up when it is made.
class BarBuilderTest : public testing::Test {
 protected:
  std::string log() const { return log_.text(); }
  // Making a builder already logs a line, so a test that expects silence has to clear the log
  // after construction.
  void clear_log() { log_.clear(); }

  // Set to debug because closed bars are logged at that level. As a fixture member it exists
  // before the test body runs, and so before any builder looks up its logger.
  stelvo::test::LogCapture log_{"stelvo.data.bar_builder", spdlog::level::debug};
};

// Closes `count` bars of `symbol`, one per 15-minute interval from 10:00, prices 1, 2, ...
void close_bars(BarBuilder& b, const std::string& symbol, int count) {
  // Runs count + 1 times, since a bar closes only when a tick of a later interval arrives. With a
  // count of 5, ticks priced 1 to 6 close the bars 1 to 5 and leave a bar at 6 open.
  for (int i = 0; i <= count; ++i) b.add_tick(tick(symbol, utc(10, 0) + std::chrono::minutes(15 * i), i + 1.0, 1));
}

}  // namespace

TEST_F(BarBuilderTest, FoldsTicksAndClosesOnTheFirstTickOfALaterInterval) {
  BarBuilder b(15, 500);
  EXPECT_THAT(log(), HasSubstr("info BarBuilder initialized: interval=15m, max_history=500"));
  struct Step {
    const char* what;
    TickData tick;
    std::optional<AggregatedBar> closed;
    CurrentBar current;
  };
  // The steps build on each other, so their order is part of the test. The late 10:13 tick does
  // not reopen the closed 10:00 bar: it lowers the open bar's low to 100.2 and raises its volume
  // from 7 to 8. The 11:40 tick lies 700 minutes into the day, and 46 whole intervals of 15 make
  // 690, so its bar starts at 11:30.
  const std::vector<Step> steps{
      {"first tick opens the 10:00 bar", tick("OGDC", utc(10, 7, 31, 250000), 100.0, 50), std::nullopt,
       {utc(10, 0), 100.0, 100.0, 100.0, 100.0, 50, 1}},
      {"same interval, new high", tick("OGDC", utc(10, 9), 101.5, 10), std::nullopt,
       {utc(10, 0), 100.0, 101.5, 100.0, 101.5, 60, 2}},
      {"last microsecond of the interval", tick("OGDC", utc(10, 14, 59, 999000), 99.0, 5), std::nullopt,
       {utc(10, 0), 100.0, 101.5, 99.0, 99.0, 65, 3}},
      {"10:15:00 closes the 10:00 bar", tick("OGDC", utc(10, 15), 100.5, 7),
       bar("OGDC", utc(10, 0), 100.0, 101.5, 99.0, 99.0, 65, 3), {utc(10, 15), 100.5, 100.5, 100.5, 100.5, 7, 1}},
      {"late tick of 10:13 folds into the open bar", tick("OGDC", utc(10, 13), 100.2, 1), std::nullopt,
       {utc(10, 15), 100.5, 100.5, 100.2, 100.2, 8, 2}},
      {"price equal to the high leaves it and counts a trade", tick("OGDC", utc(10, 20), 100.5, 0),
       std::nullopt, {utc(10, 15), 100.5, 100.5, 100.2, 100.5, 8, 3}},
      {"11:40 closes only the 10:15 bar", tick("OGDC", utc(11, 40), 102.0, 2),
       bar("OGDC", utc(10, 15), 100.5, 100.5, 100.2, 100.5, 8, 3), {utc(11, 30), 102.0, 102.0, 102.0, 102.0, 2, 1}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Both results of a tick are checked: the bar it closed, if any, and the bar that is open
    // afterwards.
    EXPECT_EQ(b.add_tick(s.tick), s.closed);
    const CurrentBar* current = b.get_current_bar("OGDC");
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(*current, s.current);
  }
  const auto history = b.get_history("OGDC");
  ASSERT_EQ(history.size(), 2u);  // no bars for 10:30 to 11:15
  EXPECT_EQ(history.time_at(0), utc(10, 0));
  EXPECT_EQ(history.time_at(1), utc(10, 15));
  EXPECT_EQ(history.row(0).volume, 65.0);
  // The log line carries the bar's start, not the time of the tick that closed it.
  EXPECT_THAT(log(), HasSubstr("debug Bar closed: OGDC @ 2025-01-06 10:00:00+00:00 | O:100.00 H:101.50 "
                               "L:99.00 C:99.00 V:65"));
  EXPECT_EQ(b.get_current_bar("HBL"), nullptr);
  EXPECT_TRUE(b.get_history("HBL").empty());
}

TEST_F(BarBuilderTest, BarStartsAreMinutesSinceMidnightOfTheTicksZone) {
  const Zone pkt = Zone::fixed(std::chrono::hours(5));
  struct Case {
    int interval;
    DateTime tick;
    DateTime start;
  };
  // The start is the largest multiple of the interval that fits in the minutes since local
  // midnight. For 09:37 at UTC+5 and 120 minutes, 577 minutes hold four whole bars, giving 08:00;
  // counting in UTC would give 09:00 local time. An interval longer than a day, such as 5000,
  // gives one bar per day, starting at midnight.
  const std::vector<Case> cases{
      {15, utc(10, 7, 31, 250000), utc(10, 0)},
      {1, utc(13, 59, 59, 999999), utc(13, 59)},
      {7, utc(13, 59), utc(13, 53)},   // 839 minutes into the day: 119 whole bars of 7
      {7, utc(14, 0), utc(14, 0)},     // 840 = 120 × 7
      {7, utc(23, 59), utc(23, 55)},   // the day's last bar is cut short at midnight
      {45, utc(0, 44), utc(0, 0)},
      {45, utc(0, 45), utc(0, 45)},
      {60, utc(13, 59), utc(13, 0)},
      {120, utc(13, 59), utc(12, 0)},  // two-hour bars, not hour bars
      {120, utc(14, 5), utc(14, 0)},
      {1440, utc(13, 0), utc(0, 0)},
      {5000, utc(23, 0), utc(0, 0)},
      {15, DateTime::aware(pkt, 2025, 1, 6, 9, 37), DateTime::aware(pkt, 2025, 1, 6, 9, 30)},
      {120, DateTime::aware(pkt, 2025, 1, 6, 9, 37), DateTime::aware(pkt, 2025, 1, 6, 8, 0)},
      {15, DateTime::naive(2025, 1, 6, 9, 37, 12), DateTime::naive(2025, 1, 6, 9, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    SCOPED_TRACE(c.tick.isoformat());
    BarBuilder b(c.interval, 10);
    const DateTime aligned = b.align_to_interval(c.tick);
    EXPECT_EQ(aligned, c.start);
    EXPECT_EQ(aligned.isoformat(), c.start.isoformat());  // zone kept
    // The open bar must start exactly where align_to_interval says, so the same case checks both
    // routes.
    b.add_tick(tick("X", c.tick, 1.0));
    EXPECT_EQ(b.get_current_bar("X")->ts.isoformat(), c.start.isoformat());
  }
}

TEST_F(BarBuilderTest, EdgesDecideWhichTickCloses) {
  struct Case {
    const char* name;
    int interval;
    DateTime first;
    DateTime second;
    std::optional<DateTime> closed_start;
  };
  // What decides is whether the second tick's aligned start is later than the open bar's, not how
  // much time has passed. At 7 minutes, 13:59 and 14:00 are a minute apart yet fall into the bars
  // of 13:53 and 14:00. The count restarts at midnight, so the 23:55 bar gives way to one at 00:00
  // after five minutes.
  const std::vector<Case> cases{
      {"7: 14:00 starts the bar after 13:53", 7, utc(13, 59), utc(14, 0), utc(13, 53)},
      {"7: 13:59:59 stays in 13:53", 7, utc(13, 53), utc(13, 59, 59), std::nullopt},
      {"120: 13:59 then 14:05 closes the 12:00 bar", 120, utc(13, 59), utc(14, 5), utc(12, 0)},
      {"120: 12:00 then 13:59 stays", 120, utc(12, 0), utc(13, 59), std::nullopt},
      {"7: 23:58 then 00:01 the next day closes the cut bar", 7, utc(23, 58), utc(0, 1, 0, 0, 7), utc(23, 55)},
      {"15: the previous day's 23:50 bar closes at 00:00", 15, utc(23, 50, 0, 0, 5), utc(0, 0),
       utc(23, 45, 0, 0, 5)},
      {"15: a tick an hour earlier never closes", 15, utc(11, 0), utc(10, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BarBuilder b(c.interval, 10);
    EXPECT_EQ(b.add_tick(tick("X", c.first, 1.0)), std::nullopt);
    const auto closed = b.add_tick(tick("X", c.second, 2.0));
    // Once this holds, a closed bar also means that the case has an expected start, so reading it
    // below is valid.
    ASSERT_EQ(closed.has_value(), c.closed_start.has_value());
    if (closed) {
      EXPECT_EQ(closed->timestamp, *c.closed_start);
    }
  }
}

TEST_F(BarBuilderTest, HistoryKeepsTheNewestBarsAndSelectsByCount) {
  BarBuilder b(15, 3);
  close_bars(b, "OGDC", 5);  // bars 1..5 closed, the oldest two dropped
  struct Case {
    std::optional<int> count;
    std::vector<double> opens;
  };
  // An absent count and 0 both return everything held. A positive count takes that many from the
  // new end, capped at what is there. A negative one drops that many from the old end: -1 turns 3,
  // 4, 5 into 4, 5, and -3 or beyond leaves nothing.
  const std::vector<Case> cases{
      {std::nullopt, {3, 4, 5}}, {0, {3, 4, 5}}, {10, {3, 4, 5}}, {3, {3, 4, 5}}, {2, {4, 5}},
      {1, {5}},                  {-1, {4, 5}},   {-3, {}},        {-7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count ? std::to_string(*c.count) : "absent");
    const auto frame = b.get_history("OGDC", c.count);
    frame.check_shape();
    EXPECT_EQ(frame.open, c.opens);
    // The frame and the list of bars have to agree on what a count selects.
    EXPECT_EQ(b.history_bars("OGDC", c.count).size(), c.opens.size());
  }
  EXPECT_TRUE(b.get_history("ogdc").empty());  // matched exactly as written

  BarBuilder none(15, 0);  // a bound of 0 keeps nothing, closes still return their bar
  none.add_tick(tick("X", utc(10, 0), 1.0));
  EXPECT_TRUE(none.add_tick(tick("X", utc(10, 15), 2.0)).has_value());
  EXPECT_TRUE(none.get_history("X").empty());
}

TEST_F(BarBuilderTest, SeededBarsGoBehindTheHistoryUnderTheUpperCasedSymbol) {
  BarBuilder b(15, 500);
  // Drops the constructor's line, so the empty log below speaks for the seeding call alone.
  clear_log();
  b.seed_history("ogdc", {});
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(b.get_history("OGDC").empty());

  std::vector<AggregatedBar> seeded;
  // Bar i opens at i, so the opens show which bars survive. Of 600 bars, a bound of 500 drops the
  // opens 0 to 99 and leaves 100 to 599.
  for (int i = 0; i < 600; ++i) {
    seeded.push_back(bar("OGDC", utc(0, 0, 0, 0, 1) + std::chrono::minutes(5 * i), i, i, i, i, i, 0));
  }
  b.seed_history("ogdc", seeded);
  // The log counts the bars handed in, not the 500 that were kept.
  EXPECT_THAT(log(), HasSubstr("info Seeded 600 historical bars for OGDC"));
  // Seeding upper-cases the symbol but looking it up does not, so the spelling used for seeding
  // finds nothing.
  EXPECT_TRUE(b.get_history("ogdc").empty());
  auto frame = b.get_history("OGDC");
  ASSERT_EQ(frame.size(), 500u);
  EXPECT_EQ(frame.open.front(), 100.0);
  EXPECT_EQ(frame.open.back(), 599.0);
  EXPECT_EQ(b.get_current_bar("OGDC"), nullptr);  // seeding opens no bar

  // Live bars come behind the seeded ones, even in the seeded bars' interval.
  BarBuilder live(15, 500);
  live.seed_history("HBL", {bar("HBL", utc(10, 0), 1, 1, 1, 1, 10, 0)});
  live.add_tick(tick("HBL", utc(10, 5), 2.0));
  // Closes the live 10:00 bar at price 2. The bar opened here at price 3 stays open and so is
  // missing from the history.
  live.add_tick(tick("HBL", utc(10, 15), 3.0));
  // This bar is older than both others but still goes to the end. The history keeps the order of
  // arrival and does not sort by time, nor does it merge two bars with the same start.
  live.seed_history("HBL", {bar("HBL", utc(9, 0), 4, 4, 4, 4, 0, 0)});
  const auto mixed = live.get_history("HBL");
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed.open, (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(mixed.time_at(0), utc(10, 0));
  EXPECT_EQ(mixed.time_at(1), utc(10, 0));
}

TEST_F(BarBuilderTest, NaiveSeededTimesKeepTheirWallClockReading) {
  BarBuilder b(15, 10);
  b.seed_history("X", {bar("X", DateTime::naive(2024, 1, 15, 9, 30), 1, 1, 1, 1, 0, 0)});
  const auto frame = b.get_history("X");
  // The frame gives the zone-less 09:30 back as 09:30 UTC, with no shift, while history_bars
  // returns the bar with its time still naive.
  EXPECT_EQ(frame.time_at(0).isoformat(), "2024-01-15T09:30:00+00:00");
  EXPECT_EQ(b.history_bars("X").at(0).timestamp, DateTime::naive(2024, 1, 15, 9, 30));
}

TEST_F(BarBuilderTest, ForceCloseClosesInTheOrderSymbolsGotTheirBars) {
  BarBuilder b(15, 10);
  // B comes before A and gets a second tick after A, which shows that the order is neither
  // alphabetical nor that of the latest tick.
  b.add_tick(tick("B", utc(10, 1), 1.0));
  b.add_tick(tick("A", utc(10, 2), 2.0));
  b.add_tick(tick("B", utc(10, 3), 3.0));
  const auto closed = b.force_close_all_bars();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0], bar("B", utc(10, 0), 1, 3, 1, 3, 0, 2));
  EXPECT_EQ(closed[1], bar("A", utc(10, 0), 2, 2, 2, 2, 0, 1));
  // Closing removes the open bars, so a second call has nothing left to return.
  EXPECT_TRUE(b.force_close_all_bars().empty());
  EXPECT_EQ(b.get_current_bar("A"), nullptr);

  // After a force close the next tick opens a bar in the interval just closed, and A now
  // comes first.
  b.add_tick(tick("A", utc(10, 4), 5.0));
  b.add_tick(tick("B", utc(10, 4), 6.0));
  const auto again = b.force_close_all_bars();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].symbol, "A");
  const auto history = b.get_history("A");
  ASSERT_EQ(history.size(), 2u);
  // Two bars with the same start now stand side by side, because the forced close ended the first
  // one early and the next tick fell into the same interval.
  EXPECT_EQ(history.timestamp[0], history.timestamp[1]);
}

TEST_F(BarBuilderTest, CurrentBarIsTheLiveRecord) {
  BarBuilder b(15, 10);
  b.add_tick(tick("X", utc(10, 0), 1.0));
  // Fetched once and read again after the next tick without another call, which works only if the
  // builder updates the record in place instead of replacing it.
  const CurrentBar* current = b.get_current_bar("X");
  b.add_tick(tick("X", utc(10, 1), 2.0));
  EXPECT_EQ(current->close, 2.0);
  EXPECT_EQ(current->trades, 2);
  b.add_tick(tick("Y", utc(10, 1), 2.0));  // a new symbol does not move X's record
  EXPECT_EQ(b.get_current_bar("X"), current);
}

TEST_F(BarBuilderTest, NanPriceLeavesHighAndLowButBecomesTheClose) {
  BarBuilder b(15, 10);
  b.add_tick(tick("X", utc(10, 0), 100.0));
  b.add_tick(tick("X", utc(10, 1), std::numeric_limits<double>::quiet_NaN()));
  const CurrentBar* c = b.get_current_bar("X");
  // Any comparison with NaN is false, so it counts neither as a new high nor as a new low. The
  // close is taken over without a comparison, and NaN gets through there.
  EXPECT_EQ(c->high, 100.0);
  EXPECT_EQ(c->low, 100.0);
  EXPECT_TRUE(std::isnan(c->close));
}

TEST_F(BarBuilderTest, RefusesIntervalsBelowOneAndNegativeBounds) {
  for (int interval : {0, -15}) {
    try {
      BarBuilder b(interval, 10);
      // Reached only when the constructor has not thrown. The try block is used in place of
      // EXPECT_THROW so that the message can be checked, including the refused value in it.
      ADD_FAILURE() << "accepted interval " << interval;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("interval_minutes must be at least 1, got " + std::to_string(interval)));
    }
  }
  try {
    // A bound of 0 is allowed, as the history test shows; only values below it are refused.
    BarBuilder b(15, -1);
    ADD_FAILURE() << "accepted a negative bound";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("max_history must not be negative, got -1"));
  }
}

TEST_F(BarBuilderTest, AZonedTickAgainstANaiveBarIsRefusedWithoutChange) {
  BarBuilder b(15, 10);
  b.add_tick(tick("X", DateTime::naive(2025, 1, 6, 10, 0), 1.0));
  // A naive and an aware time have no common order, so the builder cannot tell whether the tick is
  // later.
  EXPECT_THROW(b.add_tick(tick("X", utc(10, 20), 2.0)), std::invalid_argument);
  EXPECT_EQ(b.get_current_bar("X")->trades, 1);
  // This is the telling check. Had the tick closed the bar and opened a new one, trades would
  // still read 1, but the close would be 2.0.
  EXPECT_EQ(b.get_current_bar("X")->close, 1.0);
}

TEST_F(BarBuilderTest, KeepsEverySymbolApartWhateverItsLength) {
  // Short and long texts, texts that are prefixes of others, and enough of them to grow
  // the index several times.
  std::vector<std::string> symbols{"", "A", "AB", "ABCDEFGH", "ABCDEFGHI", "ABCDEFGHIJKLMNOP",
                                   "ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "ogdc", "OGDC"};
  for (int i = 0; i < 1000; ++i) {
    std::string name = "S";  // appended, not "S" + …: GCC 12 warns falsely on that temporary
    name += std::to_string(i);
    symbols.push_back(name);
  }
  BarBuilder b(15, 10);
  // All symbols get their first tick before any gets its second, so the second pass looks each one
  // up in an index that has grown since. The price is the symbol's position, so an open or close
  // that landed in the wrong bar shows at once.
  for (std::size_t i = 0; i < symbols.size(); ++i) b.add_tick(tick(symbols[i], utc(10, 0), static_cast<double>(i)));
  for (std::size_t i = 0; i < symbols.size(); ++i) b.add_tick(tick(symbols[i], utc(10, 1), static_cast<double>(i) + 0.5));
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    SCOPED_TRACE(symbols[i]);
    const CurrentBar* c = b.get_current_bar(symbols[i]);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->open, static_cast<double>(i));
    EXPECT_EQ(c->close, static_cast<double>(i) + 0.5);
    EXPECT_EQ(c->trades, 2);
  }
  // One letter longer than a symbol that is known, so a match on the shared beginning alone would
  // be caught here.
  EXPECT_EQ(b.get_current_bar("ABCDEFGHIJKLMNOPQR"), nullptr);
  // One bar per symbol, with the empty text counting as a symbol and "ogdc" and "OGDC" as two.
  EXPECT_EQ(b.force_close_all_bars().size(), symbols.size());
}

TEST_F(BarBuilderTest, TicksByIdFoldIntoTheSameBarsAsTicksByName) {
  BarBuilder b(15, 10);
  // Ids are taken before and after the index grows; taking one opens no bar.
  std::vector<std::string> symbols;
  std::vector<BarBuilder::SymbolId> ids;
  for (int i = 0; i < 300; ++i) {
    std::string name = "S";
    name += std::to_string(i);
    symbols.push_back(name);
    ids.push_back(b.symbol_id(name));
  }
  // Asking again for a known name returns the id given the first time, even after hundreds of
  // others have been added.
  EXPECT_EQ(b.symbol_id("S7"), ids[7]);
  EXPECT_EQ(b.get_current_bar("S7"), nullptr);
  EXPECT_TRUE(b.force_close_all_bars().empty());

  // By id, by name, by id again: one bar per symbol, the id's tick closing it later.
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // The id alone decides where the tick goes; the symbol written in the tick is not used. The
    // checks below confirm that no bar named "ignored" appears.
    EXPECT_EQ(b.add_tick(ids[i], tick("ignored", utc(10, 0), 1.0, 2)), std::nullopt);
    EXPECT_EQ(b.add_tick(tick(symbols[i], utc(10, 5), 3.0, 1)), std::nullopt);
  }
  // The closed bar combines the tick by id and the tick by name: open 1, high and close 3, volume
  // 2 + 1 = 3, two trades. It carries the name S42 although this tick's own symbol is empty.
  EXPECT_EQ(b.add_tick(ids[42], tick("", utc(10, 15), 2.0)), bar("S42", utc(10, 0), 1, 3, 1, 3, 3, 2));
  EXPECT_EQ(b.get_history("S42").size(), 1u);
  // Closing S42 leaves its neighbour's bar open with both of its ticks.
  EXPECT_EQ(b.get_current_bar("S41")->trades, 2);
  EXPECT_EQ(b.get_current_bar("ignored"), nullptr);

  // The refusal names the id's symbol.
  try {
    // The tick's symbol is left empty, so the S3 in the message can only come from the id.
    b.add_tick(ids[3], tick("", DateTime::naive(2025, 1, 6, 10, 20), 2.0));
    ADD_FAILURE() << "a naive tick against an aware bar was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("The tick of S3 at 2025-01-06T10:20:00"));
  }
}
