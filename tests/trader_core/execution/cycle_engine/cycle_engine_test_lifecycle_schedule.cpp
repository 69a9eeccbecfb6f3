// The cycle grid, the next cycle time and the wait between cycles.
#include <chrono>
#include <optional>

#include "lifecycle_fixture.hpp"
#include "stelvo/data/quote_spread.hpp"

namespace stelvo::test::engine::life {
namespace {

using namespace std::chrono_literals;

// Monday 2025-01-06 to Monday 2025-01-13.
DateTime mon(int h, int m = 0, int s = 0, int us = 0) { return pkt(2025, 1, 6, h, m, s, us); }
DateTime tue(int h, int m = 0, int s = 0) { return pkt(2025, 1, 7, h, m, s); }
DateTime wed(int h, int m = 0) { return pkt(2025, 1, 8, h, m); }
DateTime thu(int h, int m = 0) { return pkt(2025, 1, 9, h, m); }
DateTime fri(int h, int m = 0) { return pkt(2025, 1, 10, h, m); }
DateTime sat(int h, int m = 0) { return pkt(2025, 1, 11, h, m); }
DateTime sun(int h, int m = 0) { return pkt(2025, 1, 12, h, m); }
DateTime next_mon(int h, int m = 0) { return pkt(2025, 1, 13, h, m); }

// Renders a time as ISO text, or "none" when it is empty, so both sides of a check are plain
// strings. A failed check then prints readable times, and one check covers both a result and the
// lack of one.
std::string show(const std::optional<DateTime>& t) { return t ? t->isoformat() : "none"; }

class Schedule : public LifecycleTest {
 protected:
  ScriptedEngine& engine_with(int cycle_minutes) {
    auto& e = make_scripted(scripted_options());
    set_cycle(e, cycle_minutes);
    return e;
  }
  // The cycle length is held twice, as a minute count in the config and as a duration in the
  // engine. Both are written together so that code reading either one sees the same length.
  static void set_cycle(ScriptedEngine& e, int cycle_minutes) {
    e.config->cycle_minutes = cycle_minutes;
    e._cycle_delta = std::chrono::minutes(cycle_minutes);
  }
  // Runs one wait in virtual time from `now`; returns how long it lasted.
  Duration wait_from(ScriptedEngine& e, const DateTime& now) {
    // The clock is set to the same instant that the elapsed time is measured from, so the result
    // is the length of this wait alone, even when one engine serves several rows.
    clock->set(now);
    run(e._sleep_until_next_cycle());
    return elapsed_since(now);
  }
};

// Lines are counted in whole cycles from the anchor, across midnight if need be. Monday 09:30 to
// Tuesday 09:26 is 1436 minutes; 205 whole cycles of 7 are 1435, which gives Tuesday 09:25. With
// 15 minutes a day is exactly 96 cycles, so the grid falls at the same times each day. A time
// before the anchor gives the anchor itself. Daily cycles ignore the count and give that day's
// open, or Monday's for a weekend, even when the open is still ahead.
TEST_F(Schedule, FloorToCycleMapsATimeToTheGridLineAtOrBeforeIt) {
  struct Case {
    const char* name;
    int minutes;
    std::optional<DateTime> anchor;
    DateTime when;
    DateTime want;
  } cases[] = {
      {"on the open", 15, mon(9, 30), mon(9, 30), mon(9, 30)},
      {"a tenth of a second before a line", 15, mon(9, 30), mon(9, 44, 59, 900000), mon(9, 30)},
      {"on a line", 15, mon(9, 30), mon(9, 45), mon(9, 45)},
      {"before the anchor", 15, mon(9, 30), mon(9, 10), mon(9, 30)},
      {"after the close, no upper clamp", 15, mon(9, 30), mon(16, 7), mon(16, 0)},
      {"anchor raised to the first cycle", 15, mon(9, 45), mon(10, 7), mon(10, 0)},
      {"yesterday's anchor, 15 minutes", 15, mon(9, 30), tue(10, 7), tue(10, 0)},
      {"yesterday's anchor, 7 minutes", 7, mon(9, 30), tue(9, 26), tue(9, 25)},
      {"yesterday's anchor, 7 minutes, next line", 7, mon(9, 30), tue(9, 33), tue(9, 32)},
      {"no anchor yet: today's open anchors", 15, std::nullopt, mon(10, 7), mon(10, 0)},
      {"daily, Wednesday afternoon", 1440, std::nullopt, wed(14, 0), wed(9, 30)},
      {"daily, before Wednesday's open", 1440, std::nullopt, wed(8, 0), wed(9, 30)},
      {"daily, Saturday", 1440, std::nullopt, sat(11, 0), next_mon(9, 30)},
      {"daily, late Sunday", 1440, std::nullopt, sun(23, 59), next_mon(9, 30)},
  };
  auto& e = engine_with(15);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_cycle(e, c.minutes);
    e._session_start = c.anchor;
    // Cleared for each row so that the last check can show that flooring sets no session end.
    e._session_end.reset();
    EXPECT_EQ(show(e._floor_to_cycle(c.when)), show(c.want));
    // Below 1440 minutes an empty anchor is filled in and kept on the engine. The fallback can be
    // Monday's open because the only short-cycle row without an anchor is on Monday.
    if (c.minutes < 1440) {
      EXPECT_EQ(show(e._session_start), show(c.anchor ? *c.anchor : mon(9, 30)));
    } else {
      EXPECT_EQ(show(e._session_start), show(c.anchor)) << "long cycles leave the anchor alone";
    }
    EXPECT_FALSE(e._session_end);
  }
}

// A line is due when it lies within the session, its end included, and has not been processed:
// 10:07 floors to 10:00, which is due after 09:45 but not after 10:00. With a fixed pause set, the
// wall clock no longer decides: after 09:45 the answer is 10:00 both at 09:31 and at 18:00.
TEST_F(Schedule, DetermineCycleEndGivesTheDueGridLineOrNone) {
  struct Case {
    const char* name;
    int minutes;
    // Being set is what selects the paced behaviour, not the size of the value. The paced rows use
    // 0.0, so a test for a positive pause would break them.
    std::optional<double> sleep_seconds;
    std::optional<DateTime> start, end, last;
    DateTime now;
    std::optional<DateTime> want;
  } cases[] = {
      {"before the session", 15, {}, mon(9, 30), mon(15, 45), {}, mon(9, 10), std::nullopt},
      {"next line due", 15, {}, mon(9, 30), mon(15, 45), mon(9, 45), mon(10, 7), mon(10, 0)},
      {"line already processed", 15, {}, mon(9, 30), mon(15, 45), mon(10, 0), mon(10, 7),
       std::nullopt},
      {"line equal to the session end is still due", 15, {}, mon(9, 30), mon(15, 45),
       mon(15, 30), mon(15, 50), mon(15, 45)},
      {"past the session end", 15, {}, mon(9, 30), mon(15, 45), mon(15, 45), mon(16, 1),
       std::nullopt},
      {"window absent: built from now's day", 15, {}, {}, {}, {}, mon(10, 7), mon(10, 0)},
      {"end absent: both rebuilt from now's day", 15, {}, pkt(2025, 1, 3, 9, 30), {}, {},
       mon(10, 7), mon(10, 0)},
      {"Saturday: the grid has no weekday test", 15, {}, {}, {}, {}, sat(10, 7), sat(10, 0)},
      {"paced, nothing processed yet", 15, 0.0, mon(9, 30), mon(15, 45), {}, mon(9, 31),
       mon(9, 45)},
      {"paced after 09:45, early", 15, 0.0, mon(9, 30), mon(15, 45), mon(9, 45), mon(9, 31),
       mon(10, 0)},
      {"paced after 09:45, evening", 15, 0.0, mon(9, 30), mon(15, 45), mon(9, 45), mon(18, 0),
       mon(10, 0)},
      {"daily, nothing processed", 1440, {}, wed(9, 30), wed(15, 45), {}, wed(11, 0),
       wed(9, 30)},
      {"daily, today's processed", 1440, {}, wed(9, 30), wed(15, 45), wed(9, 30), wed(15, 0),
       std::nullopt},
  };
  auto& e = engine_with(15);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_cycle(e, c.minutes);
    e._sleep_seconds = c.sleep_seconds;
    e._session_start = c.start;
    e._session_end = c.end;
    e._last_cycle_close = c.last;
    EXPECT_EQ(show(e._determine_cycle_end(c.now)), show(c.want));
    // The grid line alone can't prove the rebuild: an anchor left on January 3 at 09:30 would also
    // give 10:00, as whole days are multiples of 15 minutes. Both ends of the window are therefore
    // checked, and the stale start must have moved to the day of `now`.
    if (!c.start || !c.end) {
      const DateTime day = c.now;
      EXPECT_EQ(show(e._session_start), show(day.with_time(9, 30)));
      EXPECT_EQ(show(e._session_end), show(day.with_time(15, 45)));
    }
  }
}

// Short cycles step one cycle on from the last close. If that is not after `now`, the next grid
// line is taken, but at least 5 seconds ahead: at 10:29:58 the line at 10:30 becomes 10:30:03. A
// result at or past the session end moves to the next open, so 15:45 is refused here although the
// due-line check accepts it. Long cycles add their length to the last close and keep its time of
// day, moving to an open when it falls outside trading hours.
TEST_F(Schedule, NextCycleTimeFollowsTheGridAndSkipsToTheNextSession) {
  struct Case {
    const char* name;
    int minutes;
    // When empty, short cycles step on from the floor of `now`, while long ones go to the open
    // that many whole days ahead, past any weekend. For 2000 minutes that is one day, so Thursday
    // gives Friday 09:30.
    std::optional<DateTime> last;
    DateTime now;
    // May lie before `now` for long cycles: a Monday 09:30 close gives Tuesday 09:30 even on
    // Wednesday, one cycle on from the last.
    DateTime want;
    // Defaults to Monday's window, which the short-cycle rows on Monday need. The Friday row has
    // to pass its own, since its result depends on Friday's session end.
    DateTime session_start = mon(9, 30);
    DateTime session_end = mon(15, 45);
  } cases[] = {
      {"nothing processed, on a line", 15, {}, mon(10, 0), mon(10, 15)},
      {"nothing processed, a second past a line", 15, {}, mon(10, 0, 1), mon(10, 15)},
      {"next line inside the session", 15, mon(15, 15), mon(15, 16), mon(15, 30)},
      {"next line at the grace end", 15, mon(15, 30), mon(15, 31), tue(9, 30)},
      {"a minute before the grace end", 15, mon(15, 29), mon(15, 30), mon(15, 44)},
      {"Friday past the grace end", 15, fri(15, 30), fri(15, 31), next_mon(9, 30), fri(9, 30),
       fri(15, 45)},
      {"candidate equal to now counts as behind", 15, mon(10, 0), mon(10, 15), mon(10, 30)},
      {"behind, boundary nearer than 5 seconds", 15, mon(10, 0), mon(10, 29, 58),
       pkt(2025, 1, 6, 10, 30, 3)},
      {"behind, next boundary past the grace end", 15, mon(14, 0), mon(15, 40), tue(9, 30)},
      {"daily first call on Thursday", 1440, {}, thu(11, 0), fri(9, 30)},
      {"daily first call on Friday", 1440, {}, fri(11, 0), next_mon(9, 30)},
      {"weekly first call on Wednesday", 10080, {}, wed(11, 0), pkt(2025, 1, 15, 9, 30)},
      {"2000 minutes: whole days ahead", 2000, {}, thu(11, 0), fri(9, 30)},
      {"daily, candidate before the open", 1440, mon(8, 0), mon(9, 0), tue(9, 30)},
      {"daily, candidate at the close", 1440, mon(15, 30), tue(9, 0), tue(15, 30)},
      {"daily, candidate after the close", 1440, mon(15, 31), tue(9, 0), wed(9, 30)},
      {"daily, candidate on Saturday", 1440, fri(10, 0), fri(11, 0), next_mon(10, 0)},
      {"daily, missed cycles are not caught up", 1440, mon(9, 30), wed(10, 0), tue(9, 30)},
  };
  auto& e = engine_with(15);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_cycle(e, c.minutes);
    e._session_start = c.session_start;
    e._session_end = c.session_end;
    e._last_cycle_close = c.last;
    EXPECT_EQ(show(e._next_cycle_ts(c.now)), show(c.want));
  }
}

// Regression: the lateness test of long cycles compared with a fixed 15:30 whatever the
// configured close, so a session closing at 16:30 lost its last hour.
TEST_F(Schedule, LongCycleLatenessUsesTheConfiguredClose) {
  auto late = settings_0930();
  late->exchange_calendar->close_hour = 16;
  // The later close is in force before the engine is built and stays so for both calls below.
  platform::settings::ScopedSettings scoped(late);
  auto& e = engine_with(1440);
  // One day on is Tuesday 16:00, which is within a 16:30 close and so is kept. A limit of 15:30
  // would have pushed it to Wednesday's open.
  e._last_cycle_close = mon(16, 0);
  EXPECT_EQ(show(e._next_cycle_ts(mon(17, 0))), show(tue(16, 0)));
  // One minute past the close is enough to move the cycle to the next day's open.
  e._last_cycle_close = mon(16, 31);
  EXPECT_EQ(show(e._next_cycle_ts(mon(17, 0))), show(wed(9, 30)));
}

// A start without an end counts as no window at all, so the start from January 3 is replaced as
// well. With no cycle processed, 10:07 floors to 10:00 and the next line is 10:15.
TEST_F(Schedule, NextCycleTimeFillsAnAbsentWindowFromNow) {
  auto& e = engine_with(15);
  e._session_start = pkt(2025, 1, 3, 9, 30);
  EXPECT_EQ(show(e._next_cycle_ts(mon(10, 7))), show(mon(10, 15)));
  EXPECT_EQ(show(e._session_start), show(mon(9, 30)));
  EXPECT_EQ(show(e._session_end), show(mon(15, 45)));
}

// Sunday noon is chosen because the market is closed then, so without the pause setting the wait
// would be the closed-market one. A pause of zero must still take the fast path and return at
// once.
TEST_F(Schedule, FastModeSleepsItsFixedPauseAndNothingElse) {
  for (double pause : {0.0, 2.5}) {
    SCOPED_TRACE(pause);
    auto& e = engine_with(15);
    e._sleep_seconds = pause;
    // Taken after the engine is built, so anything printed during construction does not count as
    // output of the wait.
    const std::string before = console.text();
    EXPECT_EQ(wait_from(e, sun(12, 0)), std::chrono::duration_cast<Duration>(
                                            std::chrono::duration<double>(pause)));
    EXPECT_EQ(console.text(), before) << "no market check and no line";
  }
}

// The wait is the time to the open, held between 60 and 3600 seconds: 30 seconds becomes 60, and
// 10 hours becomes one hour. A long closure is thus slept through in several calls, with the
// market checked afresh in each. The line names the open by time of day only, so Saturday's text
// does not show that the open is on Monday.
TEST_F(Schedule, ClosedMarketWaitsForTheOpenAtLeastAMinuteAndAtMostAnHour) {
  struct Case {
    const char* name;
    DateTime now;
    Duration want;
    const char* line;
  } cases[] = {
      {"open 30 seconds away", pkt(2025, 1, 6, 9, 29, 30), 60s,
       "Market closed at 09:29 PKT. Waiting until next session at 09:30 PKT..."},
      {"open 10 hours away", mon(23, 30), 3600s,
       "Market closed at 23:30 PKT. Waiting until next session at 09:30 PKT..."},
      {"Saturday", sat(12, 0), 3600s,
       "Market closed at 12:00 PKT. Waiting until next session at 09:30 PKT..."},
  };
  auto& e = engine_with(15);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wait_from(e, c.now), c.want);
    // Each row's line carries its own clock time, so text left over from an earlier row cannot
    // satisfy this check.
    EXPECT_TRUE(console.contains(c.line)) << console.text();
  }
}

// The wait runs to the next cycle but lasts at least 5 seconds, so 3 seconds becomes 5. With 09:45
// as the last close, 10:00 is already behind 10:14:57, the line at 10:15 is too near, and the
// result is again 5 seconds. Only waits above 60 seconds are announced; exactly 60 stays silent.
TEST_F(Schedule, OpenMarketWaitsUntilTheNextCycleAndAnnouncesLongWaits) {
  struct Case {
    const char* name;
    DateTime last;
    DateTime now;
    Duration want;
    bool announced;
  } cases[] = {
      {"next cycle 3 seconds away", mon(10, 0), pkt(2025, 1, 6, 10, 14, 57), 5s, false},
      {"next cycle already past", mon(9, 45), pkt(2025, 1, 6, 10, 14, 57), 5s, false},
      {"exactly 60 seconds", mon(10, 0), mon(10, 14), 60s, false},
      {"61 seconds", mon(10, 0), pkt(2025, 1, 6, 10, 13, 59), 61s, true},
  };
  auto& e = engine_with(15);
  e._session_start = mon(9, 30);
  e._session_end = mon(15, 45);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per row, because every row looks for the same text and some expect it to be
    // absent.
    platform::console::CaptureConsole lines;
    e._last_cycle_close = c.last;
    EXPECT_EQ(wait_from(e, c.now), c.want);
    EXPECT_EQ(lines.contains("Waiting for next 15-minute batch at 10:15 PKT..."), c.announced)
        << lines.text();
  }
}

// The label comes from the length in whole days: 10080 minutes is 7 days, hence weekly, and 40320
// is 28 days. The time shown is 09:30 in each row because a first long cycle is placed at an open,
// although the wait starts at 10:00.
TEST_F(Schedule, LongCyclesAreDescribedByTheirLength) {
  struct Case {
    int minutes;
    const char* description;
  } cases[] = {{1440, "daily"},          {2880, "2-day"},
               {4320, "3-day"},          {10080, "weekly"},
               {40320, "monthly (~28 days)"}, {43200, "monthly (~30 days)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    auto& e = engine_with(c.minutes);
    platform::console::CaptureConsole lines;
    // The length of the wait is not checked here, only the line it prints.
    wait_from(e, mon(10, 0));
    EXPECT_TRUE(lines.contains(fmt::format("Waiting for next {} cycle at 09:30 PKT...",
                                           c.description)))
        << lines.text();
  }
}

// With a position held, the wait is cut into 15-second sleeps, with a revaluation after each full
// one. A 50-second wait gives passes at 15, 30 and 45 seconds and then sleeps the last 5; a
// 14-second wait has none. Without positions no quote is asked for.
TEST_F(Schedule, HeldPositionsAreRevaluedEveryFifteenSecondsOfTheWait) {
  struct Case {
    const char* name;
    DateTime now;  // the next cycle is 10:15
    bool holds;
    Json quote;
    std::size_t quotes_asked;
    // Differs from the number of quotes when the price is missing or zero: the quote is still
    // fetched, but nothing is reported from it.
    std::size_t reports;
  } cases[] = {
      {"20 seconds: one pass", pkt(2025, 1, 6, 10, 14, 40), true, Json{{"price", 110.0}}, 1, 1},
      {"14 seconds: one sleep, no pass", pkt(2025, 1, 6, 10, 14, 46), true,
       Json{{"price", 110.0}}, 0, 0},
      {"50 seconds: three passes", pkt(2025, 1, 6, 10, 14, 10), true, Json{{"price", 110.0}}, 3,
       3},
      {"no positions: one plain sleep", pkt(2025, 1, 6, 10, 14, 40), false,
       Json{{"price", 110.0}}, 0, 0},
      {"quote without a price", pkt(2025, 1, 6, 10, 14, 40), true, Json{{"bid", 109.0}}, 1, 0},
      {"zero price", pkt(2025, 1, 6, 10, 14, 40), true, Json{{"price", 0.0}}, 1, 0},
  };
  int bot = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingTelemetry>();
    auto opts = scripted_options();
    opts.bot_id = fmt::format("bot{}", ++bot);  // a fresh account per case
    opts.telemetry = sink;
    // Made anew for each row, like the sink, so the call and report counts start at zero.
    auto data = std::make_shared<FakeDataService>();
    data->quotes["HBL"] = c.quote;
    opts.data_service = data;
    auto& e = make_scripted(std::move(opts));
    if (c.holds) {
      e.portfolio->record_trade(
          {.ts = mon(10, 0), .symbol = "HBL", .side = "BUY", .quantity = 100, .price = 100.0});
    }
    e._session_start = mon(9, 30);
    e._session_end = mon(15, 45);
    e._last_cycle_close = mon(10, 0);

    // Passes must not lengthen the wait: asking for quotes and reporting fit inside it, and the
    // next cycle still starts at 10:15.
    EXPECT_EQ(wait_from(e, c.now), mon(10, 15) - c.now) << "the wait ends on time";
    EXPECT_EQ(data->call_count("get_price"), c.quotes_asked);
    // An assertion that stops the test, since the code below reads the first report and needs it
    // to exist.
    ASSERT_EQ(sink->reports.size(), c.reports);
    if (c.reports == 0) continue;
    Json quote = c.quote;
    // The expected price comes from the shared pricing helper, so the test checks that the report
    // is valued at that price, not how the price is derived.
    const double mark = data::quote_spread::mark_to_market_price(quote, 100.0);
    const auto& report = sink->reports.front();
    // Read back from the portfolio instead of worked out from the trade, so the checks hold
    // whatever the purchase cost beyond its price.
    const double cash = e.portfolio->get_summary().cash;
    EXPECT_EQ(report.status, "running");
    // The first report is stamped with the time of its pass, 15 seconds into the wait, not with
    // the start of the wait or the coming cycle.
    EXPECT_EQ(report.timestamp.isoformat(), (c.now + 15s).isoformat());
    EXPECT_NEAR(report.positions_value, 100 * mark, 0.005);
    EXPECT_NEAR(report.cash, cash, 0.005);
    EXPECT_NEAR(report.equity, cash + 100 * mark, 0.005);
    EXPECT_NEAR(report.prices["HBL"].get<double>(), mark, 1e-9);
    EXPECT_EQ(report.trades, Json::array());
    EXPECT_EQ(report.positions.size(), 1u);
    EXPECT_TRUE(report.metrics.contains("total_return_pct"));
    EXPECT_EQ(e.portfolio->get_equity_curve(10).size(), c.reports) << "one snapshot per pass";
  }
}

}  // namespace
}  // namespace stelvo::test::engine::life
