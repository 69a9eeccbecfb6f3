#include <gtest/gtest.h>

#include "stelvo/common/datetime.hpp"

namespace dt = stelvo::common::datetime;
using dt::DateTime;
using dt::Zone;

TEST(DateTime, IsoformatOmitsZeroFractionAndShowsOffset) {
  auto pkt = Zone::named("Asia/Karachi");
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
    EXPECT_EQ(DateTime::fromisoformat(c.iso).isoformat(), c.iso);
  }
  EXPECT_EQ(Zone::fixed(-(hours(3) + minutes(30))).name(), "UTC-03:30");
}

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
  for (const char* bad : {"", "soon", "2024-13-01", "2024-03-04T25:00", "2024-03-04X"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DateTime::try_parse(bad).has_value());
  }
  EXPECT_THROW(DateTime::fromisoformat("soon"), std::invalid_argument);
}

TEST(DateTime, ConvertsBetweenZonesAndComparesByInstant) {
  auto pkt = Zone::named("Asia/Karachi");
  auto utc = DateTime::aware(Zone::utc(), 2024, 3, 3, 20, 0);
  auto local = utc.astimezone(pkt);
  EXPECT_EQ(local.isoformat(), "2024-03-04T01:00:00+05:00");
  EXPECT_EQ(local.weekday(), 0);  // Monday
  EXPECT_EQ(local, utc);
  EXPECT_EQ(local - utc, dt::Duration{0});
  EXPECT_NE(local, local.replace_zone(std::nullopt));
  EXPECT_THROW((void)(local < local.replace_zone(std::nullopt)), std::invalid_argument);
  EXPECT_THROW(Zone::named("Mars/Olympus"), std::invalid_argument);
}

TEST(Clock, FixedClockMovesOnlyWhenTold) {
  dt::FixedClock clock(DateTime::aware(Zone::utc(), 2024, 1, 1));
  auto t0 = clock.now();
  clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(300));
  EXPECT_DOUBLE_EQ(clock.now_seconds(), 1704067500.0);
}
