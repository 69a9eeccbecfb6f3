/*
 * Checks the clock helpers against instants and configuration that the tests fix themselves: the
 * zone of the current time, minute alignment, the session window, the next opening and whether the
 * market is open. FixedClock supplies the instant, ScopedSettings installs a settings record (or
 * none, with nullptr) and ScopedEnv sets or clears an environment variable. The helpers read that
 * configuration when they are called, so a guard must be in place before the call it is meant to
 * influence. Tables of cases drive the loops, and SCOPED_TRACE names the row that failed.
 */
#include "stelvo/utils/clock_tools.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "stelvo/platform/settings.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

// is_market_open is deprecated for callers, not for its own tests.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ct = stelvo::utils::clock_tools;
namespace cs = stelvo::utils::calendar_service;
namespace dt = stelvo::common::datetime;
namespace settings = stelvo::platform::settings;
using dt::DateTime;
using dt::Zone;
using settings::ExchangeCalendarBounds;
using settings::ScopedSettings;
using settings::Settings;
using stelvo::test::ScopedEnv;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// The function-local static builds the zone on first use, so the named lookup happens inside a
// running test and not during static initialisation.
const Zone& pkt() {
  static const Zone z = Zone::named("Asia/Karachi");
  return z;
}

// `change` is a plain function pointer, so only lambdas without captures convert to it. Tests that
// need a runtime value in the record build their Settings by hand.
std::shared_ptr<const Settings> with(void (*change)(Settings&)) {
  auto s = std::make_shared<Settings>();
  change(*s);
  return s;
}

// The pointee is not const, because a test may move the clock with advance() after handing it out.
std::shared_ptr<dt::FixedClock> clock_at(const DateTime& t) {
  return std::make_shared<dt::FixedClock>(t);
}

// The invalid_argument text `fn` throws; fails the test when it throws none.
template <class Fn>
std::string invalid_argument_text(Fn&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  // ADD_FAILURE records the failure and carries on. FAIL would not compile here, since it returns
  // void from a function that returns a string.
  ADD_FAILURE() << "no std::invalid_argument thrown";
  return {};
}

}  // namespace

// One instant is read in several zones: 04:30 UTC is 09:30 at +05:00, 13:30 at +09:00, and 23:30
// on the previous day at -05:00, where New York is still on winter time on 4 March.
TEST(NowTz, ZoneComesFromSettingsThenEnvironment) {
  // 04:30 UTC on Monday 2024-03-04.
  auto clock = clock_at(DateTime::aware(Zone::utc(), 2024, 3, 4, 4, 30));
  struct Case {
    const char* name;
    // A null pointer and a record whose timezone is reset are different cases. With no record the
    // environment is consulted; with a record that lacks the member it is not, and the default
    // Asia/Karachi applies.
    std::shared_ptr<const Settings> settings;
    std::optional<std::string> env;
    const char* want;
  } cases[] = {
      {"no settings, no KORVANE_TZ", nullptr, std::nullopt, "2024-03-04T09:30:00+05:00"},
      {"no settings, KORVANE_TZ", nullptr, "Asia/Tokyo", "2024-03-04T13:30:00+09:00"},
      {"settings without timezone beat KORVANE_TZ",
       with([](Settings& s) { s.timezone.reset(); }), "Asia/Tokyo", "2024-03-04T09:30:00+05:00"},
      {"settings timezone", with([](Settings& s) { s.timezone = "America/New_York"; }),
       "Asia/Tokyo", "2024-03-03T23:30:00-05:00"},
      {"name in the wrong case", with([](Settings& s) { s.timezone = "asia/KARACHI"; }),
       std::nullopt, "2024-03-04T09:30:00+05:00"},
      {"link name in the wrong case", with([](Settings& s) { s.timezone = "us/eastern"; }),
       std::nullopt, "2024-03-03T23:30:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both guards belong to the loop body, so they end with the iteration and the next row sets up
    // its own pair.
    ScopedSettings scoped(c.settings);
    ScopedEnv env("KORVANE_TZ", c.env);
    EXPECT_EQ(ct::now_tz(clock).isoformat(), c.want);
  }
}

// An unknown name must not make now_tz fail: the result is in UTC and the log holds one line
// however often the same name is looked up.
TEST(NowTz, UnknownZoneGivesUtcAndOneWarningNamingIt) {
  stelvo::test::LogCapture log("stelvo.utils.clock_tools", spdlog::level::info);

  // Each name warns once per process, so a repeated run needs names of its own.
  static int run = 0;
  ++run;
  const std::string mars = "Mars/Olympus_Mons_" + std::to_string(run);
  const std::string atlantis = "Nowhere/Atlantis_" + std::to_string(run);

  auto clock = clock_at(DateTime::aware(Zone::utc(), 2024, 3, 4, 4, 30));
  auto s = std::make_shared<Settings>();
  s->timezone = mars;
  ScopedSettings scoped(s);
  auto t = ct::now_tz(clock);
  EXPECT_EQ(t.utcoffset(), std::chrono::seconds(0));
  // The fallback replaces the zone alone; the instant must still be the clock's.
  EXPECT_EQ(t.instant(), clock->now());
  // This second call with the same name must add nothing, which the comparison of the whole log
  // text below verifies.
  ct::now_tz(clock);
  EXPECT_EQ(log.text(), "warning Time zone '" + mars +
                            "' is not known to any zone database; using UTC instead.\n");

  // The record holding the first name has to be hidden, because an installed record would keep
  // KORVANE_TZ from being read.
  ScopedSettings none(nullptr);
  ScopedEnv env("KORVANE_TZ", atlantis);
  EXPECT_EQ(ct::now_tz(clock).utcoffset(), std::chrono::seconds(0));
  // The log still holds the line about the first name, so this looks for the second name inside
  // the text and does not compare all of it.
  EXPECT_THAT(log.text(), HasSubstr("'" + atlantis + "'"));
}

// The result is the time to the next boundary in whole minutes, rounded down, and the boundary
// must lie strictly ahead. From 10:14:30 to 10:15 is half a minute, giving 0, while exactly 10:15
// looks on to 10:30 and gives 15. Half a second later 14 min 59.5 s remain, giving 14.
TEST(Alignment, MinutesUntilTheNextBoundary) {
  ScopedSettings scoped(std::make_shared<const Settings>());  // Asia/Karachi
  struct Case {
    // Boundaries are multiples of this number counted from the start of the current hour, and the
    // count may run past minute 59. With 7, minute 55 goes to 56 and gives 1; with 90, 10:00 goes
    // to minute 90, which is 11:30.
    int alignment;
    DateTime at;
    int want;
  } cases[] = {
      {15, DateTime::aware(pkt(), 2024, 3, 4, 10, 14, 30), 0},
      {15, DateTime::aware(pkt(), 2024, 3, 4, 10, 15, 0), 15},
      {15, DateTime::aware(pkt(), 2024, 3, 4, 10, 15, 0, 500'000), 14},
      {15, DateTime::aware(pkt(), 2024, 3, 4, 10, 59, 59), 0},
      {15, DateTime::aware(pkt(), 2024, 3, 4, 23, 50), 10},  // boundary on the next day
      {7, DateTime::aware(pkt(), 2024, 3, 4, 10, 58), 5},    // minute 63 = 11:03
      {7, DateTime::aware(pkt(), 2024, 3, 4, 10, 55), 1},
      {60, DateTime::aware(pkt(), 2024, 3, 4, 10, 0), 60},
      {90, DateTime::aware(pkt(), 2024, 3, 4, 10, 0), 90},  // 11:30
      {1, DateTime::aware(pkt(), 2024, 3, 4, 10, 0, 59, 999'999), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.isoformat() + " every " + std::to_string(c.alignment));
    EXPECT_EQ(ct::minutes_until_next_alignment(c.alignment, clock_at(c.at)), c.want);
  }
}

// Two conditions must hold: the minute is a multiple of the alignment and the second is below 5.
// At 11:15:04.999999 the answer is true, at 11:15:05 false, and 11:16:00 fails on the minute.
TEST(Alignment, BoundaryMinuteCountsItsFirstFiveSeconds) {
  ScopedSettings scoped(std::make_shared<const Settings>());
  struct Case {
    // Minute 0 is a multiple of any alignment, so it matches for 7 as well as 15. Minute 30 is
    // refused for 60 because 30 is not a multiple of it.
    int alignment;
    int minute, second, microsecond;
    bool want;
  } cases[] = {
      {15, 15, 4, 999'999, true}, {15, 15, 5, 0, false}, {15, 16, 0, 0, false},
      {15, 0, 0, 0, true},        {7, 0, 0, 0, true},    {7, 56, 0, 0, true},
      {7, 3, 0, 0, false},        {60, 30, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto at = DateTime::aware(pkt(), 2024, 3, 4, 11, c.minute, c.second, c.microsecond);
    SCOPED_TRACE(at.isoformat() + " every " + std::to_string(c.alignment));
    EXPECT_EQ(ct::is_alignment_minute(c.alignment, at), c.want);
  }
  // Without `at` the clock decides.
  auto clock = clock_at(DateTime::aware(pkt(), 2024, 3, 4, 11, 45, 2));
  // 11:45:02 is two seconds into a quarter-hour boundary, so the clock's time falls within the
  // window.
  EXPECT_TRUE(ct::is_alignment_minute(15, std::nullopt, clock));
}

// The sources form a strict order: the argument, then an installed settings record, then
// KORVANE_ALIGN_MIN, then 15. A record lacking the member ends the search at the default and does
// not pass on to the variable.
TEST(Alignment, ValueComesFromArgumentThenSettingsThenEnvironment) {
  // 10:50 exchange time: 10 minutes to an hourly or quarter boundary (11:00), 6 to the 7-grid (10:56).
  auto clock = clock_at(DateTime::aware(pkt(), 2024, 3, 4, 10, 50));
  struct Case {
    const char* name;
    std::optional<int> argument;
    std::shared_ptr<const Settings> settings;
    std::optional<std::string> env;
    // The 7-grid is the one that gives 6 here, so a 6 shows that the 7 was used and a 10 that it
    // was not. In the row with " 7 " the 6 also shows that surrounding blanks are accepted.
    int want;
  } cases[] = {
      {"argument beats settings", 60, std::make_shared<const Settings>(), "7", 10},
      {"settings value", std::nullopt, with([](Settings& s) { s.alignment_minutes = 7; }), "60",
       6},
      {"settings without the member ignore the environment", std::nullopt,
       with([](Settings& s) { s.alignment_minutes.reset(); }), "7", 10},
      {"no settings: KORVANE_ALIGN_MIN", std::nullopt, nullptr, " 7 ", 6},
      {"no settings, no variable: 15", std::nullopt, nullptr, std::nullopt, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSettings scoped(c.settings);
    ScopedEnv env("KORVANE_ALIGN_MIN", c.env);
    EXPECT_EQ(ct::minutes_until_next_alignment(c.argument, clock), c.want);
  }
}

// A bad value is refused whichever source it comes from, and the lower sources are not tried in
// its place. The variable must be a whole number as it stands: "7.5" is rejected and not cut down
// to 7.
TEST(Alignment, NonPositiveOrUnreadableAlignmentIsRefusedNamingIt) {
  auto clock = clock_at(DateTime::aware(pkt(), 2024, 3, 4, 10, 50));
  struct Case {
    const char* name;
    std::optional<int> argument;
    std::shared_ptr<const Settings> settings;
    std::optional<std::string> env;
    // This is the part of the message that leads back to the bad value: the number or text itself,
    // in some rows with the setting or variable that supplied it.
    const char* named;
  } cases[] = {
      {"argument 0", 0, std::make_shared<const Settings>(), std::nullopt, "got 0"},
      {"argument -5", -5, std::make_shared<const Settings>(), std::nullopt, "got -5"},
      {"settings 0", std::nullopt, with([](Settings& s) { s.alignment_minutes = 0; }),
       std::nullopt, "alignment_minutes setting must be at least 1 minute, got 0"},
      {"variable 0", std::nullopt, nullptr, "0", "KORVANE_ALIGN_MIN must be at least 1 minute"},
      {"variable not a number", std::nullopt, nullptr, "quarter", "'quarter'"},
      {"variable with a fraction", std::nullopt, nullptr, "7.5", "'7.5'"},
      {"variable empty", std::nullopt, nullptr, "", "got ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSettings scoped(c.settings);
    ScopedEnv env("KORVANE_ALIGN_MIN", c.env);
    EXPECT_THAT(invalid_argument_text([&] { ct::minutes_until_next_alignment(c.argument, clock); }),
                HasSubstr(c.named));
    // 10:00 would be on the boundary for any positive alignment, so the throw shows that the value
    // is validated before the minute is judged.
    EXPECT_THROW(ct::is_alignment_minute(c.argument, DateTime::aware(pkt(), 2024, 3, 4, 10, 0)),
                 std::invalid_argument);
  }
}

// The window is built on the argument's own date, without moving a weekend to a weekday or
// converting the zone. Saturday 20:00:07.000123 UTC gives 09:00 to 15:30 UTC on that same
// Saturday, with seconds and microseconds cleared.
TEST(SessionWindow, KeepsDateAndZoneOfItsArgument) {
  ScopedSettings none(nullptr);
  auto sat = DateTime::aware(Zone::utc(), 2024, 3, 2, 20, 0, 7, 123);
  auto [start, end] = ct::today_session_window(sat);
  EXPECT_EQ(start.isoformat(), "2024-03-02T09:00:00+00:00");
  EXPECT_EQ(end.isoformat(), "2024-03-02T15:30:00+00:00");

  // A naive argument gives naive bounds, so the printed times carry no offset.
  auto naive = ct::today_session_window(DateTime::naive(2024, 3, 4, 1, 2, 3));
  EXPECT_EQ(naive.first.isoformat(), "2024-03-04T09:00:00");
  EXPECT_EQ(naive.second.isoformat(), "2024-03-04T15:30:00");

  // With no argument the date must be taken after conversion to the configured zone. 20:00 UTC on
  // the 4th is already the 5th in Karachi, so the window belongs to the 5th.
  auto clock = clock_at(DateTime::aware(Zone::utc(), 2024, 3, 4, 20, 0));  // 01:00 next day PKT
  ScopedEnv env("KORVANE_TZ", std::nullopt);
  EXPECT_EQ(ct::today_session_window(std::nullopt, clock).first.isoformat(),
            "2024-03-05T09:00:00+05:00");
}

// Unset bounds fall back one by one and a missing record falls back as a whole, while a bound
// outside its range is refused and not clamped.
TEST(SessionWindow, BoundsComeFromSettingsEachWithItsDefault) {
  auto at = DateTime::aware(pkt(), 2024, 3, 4, 12, 0);
  {
    // A record that sets only open_hour and the close: open_minute stays 0.
    ScopedSettings scoped(with([](Settings& s) {
      s.exchange_calendar = ExchangeCalendarBounds{.open_hour = 10, .close_hour = 14, .close_minute = 45};
    }));
    auto [start, end] = ct::today_session_window(at);
    EXPECT_EQ(start.isoformat(), "2024-03-04T10:00:00+05:00");
    EXPECT_EQ(end.isoformat(), "2024-03-04T14:45:00+05:00");
  }
  {
    ScopedSettings scoped(with([](Settings& s) { s.exchange_calendar.reset(); }));
    EXPECT_EQ(ct::today_session_window(at).first.isoformat(), "2024-03-04T09:00:00+05:00");
  }
  struct Case {
    // One field per row is out of range and the others keep their defaults, so the message can
    // name just that field with its range and value.
    ExchangeCalendarBounds bounds;
    const char* named;
  } bad[] = {
      {{.open_hour = 24}, "exchange_calendar.open_hour must be between 0 and 23, got 24"},
      {{.open_minute = 60}, "exchange_calendar.open_minute must be between 0 and 59, got 60"},
      {{.close_hour = -1}, "exchange_calendar.close_hour must be between 0 and 23, got -1"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.named);
    // The row's bounds are known only at run time, which rules out the with() helper and its
    // captureless lambdas.
    auto s = std::make_shared<Settings>();
    s->exchange_calendar = c.bounds;
    ScopedSettings scoped(s);
    EXPECT_EQ(invalid_argument_text([&] { ct::today_session_window(at); }), c.named);
    EXPECT_THROW(ct::next_market_open(at), std::invalid_argument);
    // The source hands back a null service, and a bad bound must still surface as an exception
    // here, not as a plain "closed".
    EXPECT_THROW(ct::is_market_open(at, nullptr, [] { return nullptr; }), std::invalid_argument);
  }
}

// The result is strictly later than the argument: Wednesday 08:59:59.999999 still gets 09:00 that
// day, but 09:00 itself gets Thursday. Friday afternoon, Saturday and Sunday lead to Monday. The
// opening stays in the argument's zone, or naive, and 1 January 2025 is returned because it is a
// Wednesday.
TEST(NextMarketOpen, SkipsOnlyWeekendsAndNeverReturnsABegunSession) {
  ScopedSettings none(nullptr);
  struct Case {
    DateTime after;
    const char* want;
  } cases[] = {
      {DateTime::aware(pkt(), 2024, 3, 6, 8, 59), "2024-03-06T09:00:00+05:00"},
      {DateTime::aware(pkt(), 2024, 3, 6, 8, 59, 59, 999'999), "2024-03-06T09:00:00+05:00"},
      {DateTime::aware(pkt(), 2024, 3, 6, 9, 0), "2024-03-07T09:00:00+05:00"},
      {DateTime::aware(pkt(), 2024, 3, 6, 23, 0), "2024-03-07T09:00:00+05:00"},
      {DateTime::aware(pkt(), 2024, 3, 8, 16, 0), "2024-03-11T09:00:00+05:00"},
      {DateTime::aware(pkt(), 2024, 3, 2, 8, 0), "2024-03-04T09:00:00+05:00"},
      {DateTime::aware(pkt(), 2024, 3, 3, 8, 0), "2024-03-04T09:00:00+05:00"},
      {DateTime::aware(Zone::utc(), 2024, 3, 29, 12, 30, 15), "2024-04-01T09:00:00+00:00"},
      {DateTime::naive(2024, 12, 31, 10, 0), "2025-01-01T09:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.isoformat());
    EXPECT_EQ(ct::next_market_open(c.after).isoformat(), c.want);
  }
}

// A service that cannot be obtained must not fail the caller; the answer then comes from the
// weekday and the session window. Both ends belong to the session: 09:00:00 and 15:30:00 are open,
// one microsecond after 15:30 is closed.
TEST(IsMarketOpen, LocalRuleWhenTheServiceFails) {
  ScopedSettings none(nullptr);
  // The return type has to be spelled out: a body that only throws would be deduced as void, not
  // as a service pointer.
  ct::ServiceSource failing = []() -> std::shared_ptr<cs::CalendarService> {
    throw std::runtime_error("market-status service unavailable");
  };
  struct Case {
    DateTime at;
    bool want;
  } cases[] = {
      {DateTime::aware(pkt(), 2024, 3, 8, 13, 0), true},  // Friday: no midday break here
      {DateTime::aware(pkt(), 2024, 3, 4, 15, 30, 0), true},
      {DateTime::aware(pkt(), 2024, 3, 4, 15, 30, 0, 1), false},
      {DateTime::aware(pkt(), 2024, 3, 4, 15, 30, 1), false},
      {DateTime::aware(pkt(), 2024, 3, 4, 8, 59, 59), false},
      {DateTime::aware(pkt(), 2024, 3, 4, 9, 0, 0), true},
      {DateTime::aware(pkt(), 2024, 3, 9, 10, 0), false},  // Saturday
      {DateTime::aware(Zone::utc(), 2024, 3, 4, 10, 0), true},  // its own zone, no conversion
      {DateTime::naive(2024, 3, 4, 16, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.isoformat());
    // The rows pass a null clock, since `at` already supplies the time.
    EXPECT_EQ(ct::is_market_open(c.at, nullptr, failing), c.want);
  }
  // Without `at`: now in the configured zone (KORVANE_TZ unset: Asia/Karachi).
  ScopedEnv env("KORVANE_TZ", std::nullopt);
  auto clock = clock_at(DateTime::aware(Zone::utc(), 2024, 3, 4, 4, 0));  // 09:00 PKT
  EXPECT_TRUE(ct::is_market_open(std::nullopt, clock, failing));
  // The clock is shared with the call below, so moving it back one second to 08:59:59 turns the
  // answer to closed.
  clock->advance(-1s);
  EXPECT_FALSE(ct::is_market_open(std::nullopt, clock, failing));
}

// When a service is available its answer is final, and it judges its own clock, not `at`. Each
// half pairs an open time with a closed one, so the source of the answer is visible.
TEST(IsMarketOpen, ServiceAnswersForThePresentWhateverAtSays) {
  ScopedSettings no_backend(std::make_shared<const Settings>());
  // The service's clock says Tuesday 10:00 exchange time (open); `at` says Saturday.
  auto service = std::make_shared<cs::CalendarService>(
      cs::CalendarServiceOptions{.clock = clock_at(DateTime::aware(pkt(), 2024, 3, 5, 10, 0))});
  auto saturday = DateTime::aware(pkt(), 2024, 3, 9, 10, 0);
  // The local rule would refuse a Saturday, so true can only come from the service.
  EXPECT_TRUE(ct::is_market_open(saturday, nullptr, [&] { return service; }));

  // And a closed present wins over an open `at`.
  auto sunday_service = std::make_shared<cs::CalendarService>(
      cs::CalendarServiceOptions{.clock = clock_at(DateTime::aware(pkt(), 2024, 3, 10, 10, 0))});
  auto tuesday = DateTime::aware(pkt(), 2024, 3, 5, 10, 0);
  // Tuesday 10:00 is inside the local session, so false must be the service's verdict on its
  // Sunday.
  EXPECT_FALSE(ct::is_market_open(tuesday, nullptr, [&] { return sunday_service; }));
}
