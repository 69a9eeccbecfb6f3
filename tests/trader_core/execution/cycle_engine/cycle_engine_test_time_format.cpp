#include <gtest/gtest.h>

#include "stelvo/trader_core/execution/cycle_engine/time_format.hpp"

namespace ce = stelvo::trader_core::execution::cycle_engine;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::Zone;

TEST(TimeFormat, ZoneAbbreviationAndWholeSeconds) {
  struct Case {
    const char* name;
    DateTime when;
    const char* fmt;
    const char* out;
  } cases[] = {
      {"tz database zone", DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 9, 32, 15, 999999),
       "%H:%M:%S %Z", "09:32:15 PKT"},
      {"daylight saving", DateTime::aware(Zone::named("Europe/London"), 2025, 7, 1, 12, 0),
       "%Y-%m-%d %H:%M %Z", "2025-07-01 12:00 BST"},
      {"fixed offset", DateTime::aware(Zone::fixed(std::chrono::hours(5)), 2025, 1, 6, 9, 30),
       "%H:%M %Z", "09:30 UTC+05:00"},
      {"utc", DateTime::aware(Zone::utc(), 2025, 1, 6, 4, 30), "%H:%M %Z", "04:30 UTC"},
      {"naive", DateTime::naive(2025, 1, 6, 9, 30), "%H:%M %Z", "09:30 "},
      {"literal percent", DateTime::naive(2025, 1, 6, 9, 30), "100%% at %H", "100% at 09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ce::strftime(c.when, c.fmt), c.out);
  }
}
