/*
 * Checks the exchange calendar: conversion to Karachi time, the phase of the day, permission to
 * start trading and the next opening. An instant is first brought to exchange time, and the other
 * answers are judged on that wall clock, so naive, Karachi and UTC forms of one moment must agree.
 * Tables pin the edges of each phase to the microsecond. A final walk through a whole week
 * compares the methods with one another, which catches disagreements at times that no table row
 * names. The calendar's methods are static, so no test has to prepare an object.
 */
#include "stelvo/utils/exchange_calendar.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace cal = stelvo::utils::exchange_calendar;
namespace dt = stelvo::common::datetime;
using cal::PSXExchangeCalendar;
using dt::DateTime;
using dt::Zone;

namespace {

const Zone& karachi() {
  static const Zone z = Zone::named("Asia/Karachi");
  return z;
}

// 2024-03-04 is a Monday; the week runs to Sunday 2024-03-10.
struct Wall {
  // The day is a day of March 2024, and the member order is what the brace lists rely on: {4, 9,
  // 29, 59, 999999} is Monday 09:29:59.999999, and {4, 9, 30} leaves seconds and microseconds at
  // 0.
  int day, hour, minute, second = 0, micro = 0;
};

DateTime naive(const Wall& w) {
  return DateTime::naive(2024, 3, w.day, w.hour, w.minute, w.second, w.micro);
}

// The same exchange wall-clock reading in the three forms callers pass: naive,
// aware in the exchange zone, and aware in UTC (five hours earlier on the clock).
struct Form {
  const char* name;
  DateTime (*make)(const Wall&);
};
// replace_zone keeps the clock reading and attaches a zone, while astimezone keeps the instant and
// changes the reading. The UTC form needs both, in this order: 09:30 becomes 09:30+05:00 and then
// 04:30 UTC.
const Form kForms[] = {
    {"naive", naive},
    {"karachi", [](const Wall& w) { return naive(w).replace_zone(karachi()); }},
    {"utc", [](const Wall& w) { return naive(w).replace_zone(karachi()).astimezone(Zone::utc()); }},
};

}  // namespace

TEST(PSXExchangeCalendar, ExchangeZoneIsKarachi) {
  // ASSERT stops the test here when no zone is present, so the next line does not dereference an
  // empty optional.
  ASSERT_TRUE(cal::PSX_TIMEZONE().has_value());
  EXPECT_EQ(cal::PSX_TIMEZONE()->name(), "Asia/Karachi");
}

// A phase includes its start and excludes its end. Monday to Thursday run from 09:30 to 15:30;
// Friday runs from 09:17 to 12:00 and from 14:15 to 16:30, with "closed" for the break between.
TEST(PSXExchangeCalendar, PhaseOfTheDayAtMicrosecondEdgesInEveryForm) {
  struct Case {
    const char* name;
    Wall wall;
    const char* status;
    // Starting is allowed 15 minutes after the day's first opening: from 09:45, or 09:32 on
    // Friday. Friday's second session has no such delay, so 14:15 already allows it.
    bool can_start;
  } cases[] = {
      {"Mon midnight", {4, 0, 0}, "pre_market", false},
      {"Mon just before open", {4, 9, 29, 59, 999999}, "pre_market", false},
      {"Mon open", {4, 9, 30}, "open", false},
      {"Mon just before close", {4, 15, 29, 59, 999999}, "open", true},
      {"Mon close", {4, 15, 30}, "post_market", false},
      {"Mon last microsecond", {4, 23, 59, 59, 999999}, "post_market", false},
      {"Tue delay not over", {5, 9, 44, 59, 999999}, "open", false},
      {"Tue delay over", {5, 9, 45}, "open", true},
      {"Tue afternoon", {5, 15, 29}, "open", true},
      {"Thu close", {7, 15, 30}, "post_market", false},
      {"Fri before open", {8, 9, 16, 59, 999999}, "pre_market", false},
      {"Fri open", {8, 9, 17}, "open", false},
      {"Fri delay not over", {8, 9, 31, 59, 999999}, "open", false},
      {"Fri delay over", {8, 9, 32}, "open", true},
      {"Fri before break", {8, 11, 59, 59, 999999}, "open", true},
      {"Fri break starts", {8, 12, 0}, "closed", false},
      {"Fri in break", {8, 13, 0}, "closed", false},
      {"Fri break ends soon", {8, 14, 14, 59, 999999}, "closed", false},
      {"Fri second session", {8, 14, 15}, "open", true},
      {"Fri before close", {8, 16, 29, 59, 999999}, "open", true},
      {"Fri close", {8, 16, 30}, "post_market", false},
      {"Sat midnight", {9, 0, 0}, "weekend", false},
      {"Sat in session hours", {9, 10, 0}, "weekend", false},
      {"Sun last microsecond", {10, 23, 59, 59, 999999}, "weekend", false},
  };
  using C = PSXExchangeCalendar;
  for (const auto& form : kForms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ": " + c.name);
      const DateTime t = form.make(c.wall);
      // The copy into a std::string makes the comparisons below compare text; with const char*
      // they would compare addresses.
      const std::string status = c.status;
      EXPECT_EQ(C::get_trading_status(t), status);
      EXPECT_EQ(C::is_market_open(t), status == "open");
      EXPECT_EQ(C::can_paper_trade(t), status == "open");
      // The flags are derived from the one expected status, so they cannot contradict it. During
      // Friday's break, status "closed", all of them must be false.
      EXPECT_EQ(C::is_weekend(t), status == "weekend");
      EXPECT_EQ(C::is_pre_market(t), status == "pre_market");
      EXPECT_EQ(C::is_post_market(t), status == "post_market");
      EXPECT_EQ(C::can_start_trading(t), c.can_start);
    }
  }
}

// An aware time is judged by the exchange's date and hour, which can fall on another weekday.
// Friday 19:30 in New York is Saturday 00:30 UTC and Saturday 05:30 in Karachi, hence "weekend".
TEST(PSXExchangeCalendar, ConvertsAwareTimesFromAnyZone) {
  using C = PSXExchangeCalendar;
  struct Case {
    const char* name;
    DateTime t;
    const char* status;
    // The weekday after conversion, counted from Monday as 0, so 5 is Saturday.
    int day;
  } cases[] = {
      {"UTC 04:30 is exchange 09:30", DateTime::aware(Zone::utc(), 2024, 3, 4, 4, 30), "open", 0},
      {"UTC 04:29 is exchange 09:29", DateTime::aware(Zone::utc(), 2024, 3, 4, 4, 29),
       "pre_market", 0},
      // Sunday evening in UTC is already Monday morning at the exchange.
      {"UTC Sunday 20:00 is Monday 01:00", DateTime::aware(Zone::utc(), 2024, 3, 3, 20, 0),
       "pre_market", 0},
      // Friday evening in New York (EST, UTC-5) is Saturday at the exchange.
      {"New York Friday 19:30", DateTime::aware(Zone::named("America/New_York"), 2024, 3, 8, 19, 30),
       "weekend", 5},
      {"fixed +09:00 Monday 14:00 is 10:00", DateTime::aware(Zone::fixed(std::chrono::hours(9)), 2024,
                                                             3, 4, 14, 0),
       "open", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(C::get_trading_status(c.t), c.status);
    DateTime pkt = C::_to_pkt(c.t);
    EXPECT_EQ(pkt, c.t) << "conversion must keep the instant";
    ASSERT_TRUE(pkt.zone().has_value());
    // Equality of aware times looks at the instant and would hold in any zone, so the zone needs
    // its own check.
    EXPECT_EQ(*pkt.zone(), karachi());
    EXPECT_EQ(pkt.weekday(), c.day);
  }
  // A naive reading is taken as exchange time with no shift.
  DateTime naive = DateTime::naive(2024, 3, 4, 9, 30);
  EXPECT_EQ(C::_to_pkt(naive).isoformat(), "2024-03-04T09:30:00+05:00");
}

// The system clock cannot be pinned here, so the result is held between a reading taken before the
// call and one taken after it.
TEST(PSXExchangeCalendar, AbsentArgumentMeansNowInExchangeTime) {
  auto before = dt::SystemClock().now();
  DateTime now = PSXExchangeCalendar::_to_pkt(std::nullopt);
  auto after = dt::SystemClock().now();
  ASSERT_TRUE(now.zone().has_value());
  EXPECT_EQ(*now.zone(), karachi());
  EXPECT_LE(before, now.instant());
  EXPECT_LE(now.instant(), after);
  // The no-argument forms evaluate some single current instant without failing.
  auto status = PSXExchangeCalendar::get_trading_status();
  // The phase depends on when the test runs, so any of the five known names is accepted.
  EXPECT_TRUE(status == "weekend" || status == "open" || status == "pre_market" ||
              status == "post_market" || status == "closed")
      << status;
  // `before` is earlier than the instant the call reads for itself, so the strict comparison holds
  // even if an opening passes in between.
  EXPECT_GT(PSXExchangeCalendar::get_next_market_open(), DateTime::from_instant(before, karachi()));
}

// to_exchange_time takes the zone and the clock as parameters, so an empty optional can stand for
// a machine without a zone database.
TEST(PSXExchangeCalendar, ConversionRulesWithAndWithoutAZoneDatabase) {
  dt::FixedClock clock(DateTime::aware(Zone::utc(), 2024, 3, 4, 4, 30));
  const std::optional<Zone> none;
  const std::optional<Zone> pkt = karachi();
  using cal::detail::to_exchange_time;

  EXPECT_EQ(to_exchange_time(std::nullopt, pkt, clock).isoformat(), "2024-03-04T09:30:00+05:00");
  // Without a zone database: now is the machine's naive local wall clock, and
  // arguments pass unchanged, so an aware value is judged on its own wall clock.
  DateTime local_now = to_exchange_time(std::nullopt, none, clock);
  EXPECT_FALSE(local_now.is_aware());
  // The expected value is worked out from the machine's own zone, so the check does not depend on
  // where it runs.
  EXPECT_EQ(local_now, clock.now_in(Zone::local()).replace_zone(std::nullopt));

  DateTime naive = DateTime::naive(2024, 3, 4, 9, 30);
  DateTime utc = DateTime::aware(Zone::utc(), 2024, 3, 4, 9, 30);
  EXPECT_EQ(to_exchange_time(naive, none, clock).isoformat(), "2024-03-04T09:30:00");
  EXPECT_EQ(to_exchange_time(utc, none, clock).isoformat(), "2024-03-04T09:30:00+00:00");
  // The same argument with a zone available is converted: 09:30 UTC becomes 14:30+05:00, where the
  // line above left it at 09:30.
  EXPECT_EQ(to_exchange_time(utc, pkt, clock).isoformat(), "2024-03-04T14:30:00+05:00");
}

// The answer is the first opening of a trading day strictly after the argument, given in Karachi
// time even for naive input. Exactly 09:30 on Monday leads to Tuesday, and Thursday noon, though
// in session, leads to Friday 09:17.
TEST(PSXExchangeCalendar, NextMarketOpenIsPerDay) {
  struct Case {
    const char* name;
    DateTime t;
    const char* next;
  } cases[] = {
      {"Sat 10:00", DateTime::naive(2024, 3, 9, 10, 0), "2024-03-11T09:30:00+05:00"},
      {"Sun 23:59", DateTime::naive(2024, 3, 10, 23, 59), "2024-03-11T09:30:00+05:00"},
      {"Mon 08:00", DateTime::naive(2024, 3, 4, 8, 0), "2024-03-04T09:30:00+05:00"},
      {"Mon 09:29:59.999999", DateTime::naive(2024, 3, 4, 9, 29, 59, 999999),
       "2024-03-04T09:30:00+05:00"},
      {"Mon 09:30 exactly", DateTime::naive(2024, 3, 4, 9, 30), "2024-03-05T09:30:00+05:00"},
      {"Tue 16:00", DateTime::naive(2024, 3, 5, 16, 0), "2024-03-06T09:30:00+05:00"},
      {"Thu 12:00", DateTime::naive(2024, 3, 7, 12, 0), "2024-03-08T09:17:00+05:00"},
      {"Thu 16:00", DateTime::naive(2024, 3, 7, 16, 0), "2024-03-08T09:17:00+05:00"},
      {"Fri 08:00", DateTime::naive(2024, 3, 8, 8, 0), "2024-03-08T09:17:00+05:00"},
      {"Fri 10:00", DateTime::naive(2024, 3, 8, 10, 0), "2024-03-11T09:30:00+05:00"},
      // Friday's re-opening at 14:15 is never the answer.
      {"Fri 13:00 in the break", DateTime::naive(2024, 3, 8, 13, 0), "2024-03-11T09:30:00+05:00"},
      {"Fri 17:00", DateTime::naive(2024, 3, 8, 17, 0), "2024-03-11T09:30:00+05:00"},
      {"across the year", DateTime::naive(2024, 12, 31, 15, 45), "2025-01-01T09:30:00+05:00"},
      {"across a month", DateTime::naive(2024, 5, 31, 16, 45), "2024-06-03T09:30:00+05:00"},
      {"UTC Sunday 20:00 is Monday 01:00", DateTime::aware(Zone::utc(), 2024, 3, 3, 20, 0),
       "2024-03-04T09:30:00+05:00"},
      {"UTC Friday 19:30 is Saturday 00:30", DateTime::aware(Zone::utc(), 2024, 3, 8, 19, 30),
       "2024-03-11T09:30:00+05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DateTime next = PSXExchangeCalendar::get_next_market_open(c.t);
    EXPECT_EQ(next.isoformat(), c.next);
    // The argument goes through _to_pkt so that two aware times are compared, even in the naive
    // rows.
    EXPECT_GT(next, PSXExchangeCalendar::_to_pkt(c.t));
  }
}

// Walks one whole week minute by minute (and a microsecond before each minute) and
// checks the rules against each other rather than against a copy of themselves.
TEST(PSXExchangeCalendar, AWeekOfInstantsIsConsistent) {
  using C = PSXExchangeCalendar;
  const DateTime monday = DateTime::aware(karachi(), 2024, 3, 4);
  int open_minutes = 0;
  for (int m = 0; m < 7 * 24 * 60; ++m) {
    // The offset of minus one microsecond tests the last instant before each minute; at m = 0 that
    // is still the Sunday before.
    for (auto offset : {std::chrono::microseconds(0), std::chrono::microseconds(-1)}) {
      const DateTime t = monday + std::chrono::minutes(m) + offset;
      const std::string status = C::get_trading_status(t);
      // Counting at offset 0 alone makes each open minute count once.
      if (offset == std::chrono::microseconds(0) && status == "open") ++open_minutes;
      // ASSERT ends the walk at the first contradiction, which avoids thousands of repeated
      // failures.
      ASSERT_EQ(C::can_paper_trade(t), C::is_market_open(t)) << t.isoformat();
      // Days 0 to 3 are Monday to Thursday, which have no midday break.
      if (t.weekday() < 4) {
        ASSERT_NE(status, "closed") << t.isoformat();
      }
      if (C::can_start_trading(t)) {
        ASSERT_EQ(status, "open") << t.isoformat();
      }
      const DateTime next = C::get_next_market_open(t);
      ASSERT_GT(next, t) << t.isoformat();
      ASSERT_EQ(next.second(), 0);
      ASSERT_EQ(next.microsecond(), 0);
      ASSERT_EQ(C::get_trading_status(next), "open") << next.isoformat();
      // The instant before the opening must be "pre_market". Friday's 14:15 would fail this, since
      // "closed" comes before it.
      ASSERT_EQ(C::get_trading_status(next - std::chrono::microseconds(1)), "pre_market")
          << next.isoformat();
    }
  }
  // Four six-hour days, then Friday's 2h43 and 2h15 sessions.
  EXPECT_EQ(open_minutes, 4 * 360 + 163 + 135);
}
