/*
 * Checks date-times, zones and clocks through their ISO text, which shows the fields and the
 * offset together. Parsing and formatting are tested against each other first, and later tests
 * rely on both to state instants and expected results. Zones are then exercised in both
 * directions: from an instant to its offset, and from a wall-clock reading to the offset chosen
 * for it. The named zones are looked up by their IANA names, so these tests need time zone data
 * that holds them.
 */
#include <gtest/gtest.h>

#include "stelvo/common/datetime.hpp"

namespace dt = stelvo::common::datetime;
using dt::DateTime;
using dt::Zone;

TEST(DateTime, IsoformatOmitsZeroFractionAndShowsOffset) {
  auto pkt = Zone::named("Asia/Karachi");
  // Unlike the fraction, zero seconds are written out. The last argument of naive below counts
  // microseconds, so 1500 becomes ".001500".
  EXPECT_EQ(DateTime::aware(pkt, 2024, 3, 4, 9, 30).isoformat(), "2024-03-04T09:30:00+05:00");
  EXPECT_EQ(DateTime::naive(2024, 3, 4, 9, 30, 0, 1500).isoformat(), "2024-03-04T09:30:00.001500");
  EXPECT_EQ(DateTime::aware(Zone::utc(), 2024, 3, 4).isoformat(' '), "2024-03-04 00:00:00+00:00");
}

// Every field at its widest and narrowest, and offsets west of UTC and with seconds.
TEST(DateTime, IsoformatPadsEveryFieldAndWritesAnyOffset) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    DateTime value;
    const char* iso;
  } cases[] = {
      {DateTime::naive(1, 1, 1), "0001-01-01T00:00:00"},
      {DateTime::naive(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999"},
      {DateTime::naive(2024, 3, 4, 9, 5, 7, 1), "2024-03-04T09:05:07.000001"},
      {DateTime::aware(Zone::fixed(-(hours(3) + minutes(30))), 2024, 3, 4, 9),
       "2024-03-04T09:00:00-03:30"},
      {DateTime::aware(Zone::fixed(hours(5) + minutes(45) + seconds(12)), 2024, 3, 4, 9),
       "2024-03-04T09:00:00+05:45:12"},
      {DateTime::aware(Zone::fixed(-hours(11)), 2024, 3, 4, 9, 0, 0, 10),
       "2024-03-04T09:00:00.000010-11:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.isoformat(), c.iso);
    // Parsing the text and formatting it again must give the same text, so a sign or an offset's
    // seconds lost in parsing would show here.
    EXPECT_EQ(DateTime::fromisoformat(c.iso).isoformat(), c.iso);
  }
  EXPECT_EQ(Zone::fixed(-(hours(3) + minutes(30))).name(), "UTC-03:30");
}

// A fraction is brought to six digits: ".123" is padded to ".123000", and the seventh digit of
// ".1234567" is cut off, not rounded. Text without an offset gives a value without one.
TEST(DateTime, ParsesTheIsoFormsTheSystemReads) {
  struct Case {
    const char* text;
    const char* iso;
  } cases[] = {
      {"2024-03-04T09:30:00+05:00", "2024-03-04T09:30:00+05:00"},
      {"2024-03-04T04:30:00Z", "2024-03-04T04:30:00+00:00"},
      {"2024-03-04", "2024-03-04T00:00:00"},
      {"2024-03-04 09:30:00.123", "2024-03-04T09:30:00.123000"},
      {"2024-03-04T09:30:00.1234567+0500", "2024-03-04T09:30:00.123456+05:00"},
      {"2024-03-04T09:30", "2024-03-04T09:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DateTime::fromisoformat(c.text).isoformat(), c.iso);
  }
  // These cover no text, no date, a month and an hour out of range, and a stray character after a
  // valid date. try_parse reports failure as an empty optional, where fromisoformat throws.
  for (const char* bad : {"", "soon", "2024-13-01", "2024-03-04T25:00", "2024-03-04X"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DateTime::try_parse(bad).has_value());
  }
  EXPECT_THROW(DateTime::fromisoformat("soon"), std::invalid_argument);
}

TEST(DateTime, ConvertsBetweenZonesAndComparesByInstant) {
  auto pkt = Zone::named("Asia/Karachi");
  // 20:00 UTC on the 3rd plus five hours is 01:00 on the 4th, so the conversion must carry into
  // the next day, and the weekday is taken from the local date.
  auto utc = DateTime::aware(Zone::utc(), 2024, 3, 3, 20, 0);
  auto local = utc.astimezone(pkt);
  EXPECT_EQ(local.isoformat(), "2024-03-04T01:00:00+05:00");
  EXPECT_EQ(local.weekday(), 0);  // Monday
  EXPECT_EQ(local, utc);
  EXPECT_EQ(local - utc, dt::Duration{0});
  // A value without a zone names no instant. Equality with an aware value is therefore simply
  // false, while ordering the two has no answer and throws.
  EXPECT_NE(local, local.replace_zone(std::nullopt));
  EXPECT_THROW((void)(local < local.replace_zone(std::nullopt)), std::invalid_argument);
  EXPECT_THROW(Zone::named("Mars/Olympus"), std::invalid_argument);
}

TEST(Clock, FixedClockMovesOnlyWhenTold) {
  dt::FixedClock clock(DateTime::aware(Zone::utc(), 2024, 1, 1));
  auto t0 = clock.now();
  clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(300));
  // 2024-01-01T00:00:00Z is 1704067200 seconds after the Unix epoch, and the 300 seconds advanced
  // make 1704067500.
  EXPECT_DOUBLE_EQ(clock.now_seconds(), 1704067500.0);
}

// Past the last transition a zone file lists (2037 in the system's files), a zone follows
// the recurring rule the file closes with; summer time goes on there.
TEST(Zone, FollowsTheZonesRuleAfterItsLastListedTransition) {
  // The two rows for 2100 stand one second apart on either side of the change: 02:00 at UTC-5 is
  // 07:00 UTC, when the offset goes from -300 to -240 minutes.
  struct Case {
    const char* zone;
    const char* utc;
    int offset_minutes;
    const char* abbreviation;
  } cases[] = {
      {"America/New_York", "2040-07-01T12:00:00Z", -240, "EDT"},
      {"America/New_York", "2040-01-01T12:00:00Z", -300, "EST"},
      {"America/New_York", "2100-03-14T06:59:59Z", -300, "EST"},  // second Sunday of March
      {"America/New_York", "2100-03-14T07:00:00Z", -240, "EDT"},
      {"Australia/Sydney", "2040-01-15T00:00:00Z", 660, "AEDT"},  // southern summer
      {"Australia/Sydney", "2040-07-15T00:00:00Z", 600, "AEST"},
      {"Europe/Dublin", "2040-07-01T00:00:00Z", 60, "IST"},  // summer is the standard offset
      {"Europe/Dublin", "2040-01-01T00:00:00Z", 0, "GMT"},
      {"America/Santiago", "2040-01-15T00:00:00Z", -180, "-03"},  // quoted names, "/24" times
      {"America/Santiago", "2040-07-15T00:00:00Z", -240, "-04"},
      {"America/Nuuk", "2040-07-01T00:00:00Z", -60, "-01"},  // a change at "-1" o'clock
      {"America/Nuuk", "2040-01-01T00:00:00Z", -120, "-02"},
      {"Asia/Karachi", "2040-07-01T00:00:00Z", 300, "PKT"},  // no summer time
      {"America/New_York", "2030-07-01T12:00:00Z", -240, "EDT"},  // listed transitions
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + c.utc);
    const Zone zone = Zone::named(c.zone);
    // The text ends in "Z", so the instant is fixed without using the zone under test.
    const auto instant = DateTime::fromisoformat(c.utc).instant();
    EXPECT_EQ(zone.offset_at(instant), std::chrono::minutes(c.offset_minutes));
    EXPECT_EQ(zone.abbreviation_at(instant), c.abbreviation);
    EXPECT_EQ(DateTime::from_instant(instant, zone).utcoffset(),
              std::chrono::minutes(c.offset_minutes));
  }
}

// A wall-clock reading can name no instant or two. On 2040-03-11 the clock jumps from 02:00 to
// 03:00, so 02:30 never occurs and keeps -05:00. On 2040-11-04 it goes back from 02:00 to 01:00,
// so 01:30 occurs twice and the -04:00 reading, an hour earlier, is taken.
TEST(Zone, WallClockReadingsAfterTheListedTransitionsFollowTheRule) {
  const Zone ny = Zone::named("America/New_York");
  struct Case {
    int month, day, hour, minute;
    const char* iso;
  } cases[] = {
      {7, 1, 9, 30, "2040-07-01T09:30:00-04:00"},
      {3, 11, 1, 59, "2040-03-11T01:59:00-05:00"},
      {3, 11, 2, 30, "2040-03-11T02:30:00-05:00"},  // skipped: the offset before the change
      {3, 11, 3, 0, "2040-03-11T03:00:00-04:00"},
      {11, 4, 1, 30, "2040-11-04T01:30:00-04:00"},  // repeated: the earlier reading
      {11, 4, 2, 30, "2040-11-04T02:30:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(DateTime::aware(ny, 2040, c.month, c.day, c.hour, c.minute).isoformat(), c.iso);
  }
  // A fixed zone has no letters such as "EST" to give, so its abbreviation is its offset written
  // out after "UTC".
  EXPECT_EQ(Zone::fixed(std::chrono::hours(5)).abbreviation_at(dt::Instant{}), "UTC+05:00");
}
