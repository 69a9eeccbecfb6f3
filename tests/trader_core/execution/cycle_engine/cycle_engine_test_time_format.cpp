/*
 * Checks how times are turned into text at two levels. The free strftime prints a time in whatever
 * zone it carries, while the engine's _format_local_time first converts aware times to the
 * engine's zone and takes naive ones as already local. The engine looks its zone up on first use
 * and keeps it in _local_tz.
 */
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "stelvo/trader_core/execution/cycle_engine/time_format.hpp"

namespace ce = stelvo::trader_core::execution::cycle_engine;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::Zone;

TEST(TimeFormat, ZoneAbbreviationAndWholeSeconds) {
  // Fractions are cut, not rounded: 32:15.999999 prints as 32:15. A fixed offset has no
  // abbreviation and shows as UTC+05:00; a naive time has no zone, so %Z is empty and the space
  // before it stays.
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

namespace stelvo::test::engine {
namespace {

class LocalTime : public EngineTest {};

TEST_F(LocalTime, TimesAreShownInTheEngineZoneResolvedOnFirstUse) {
  auto engine = make(options());
  // Has to come before the first formatting call, which fills the field.
  ASSERT_FALSE(engine->_local_tz.has_value());
  // In the last row 20:00:05 UTC plus five hours is 01:00:05 on the next day, so the date must
  // also come from the converted time.
  struct Case {
    const char* name;
    DateTime when;
    const char* fmt;
    const char* out;
  } cases[] = {
      {"aware UTC is converted", DateTime::aware(Zone::utc(), 2025, 1, 6, 4, 30), "%H:%M %Z",
       "09:30 PKT"},
      {"naive is already local", DateTime::naive(2025, 1, 6, 9, 30), "%H:%M %Z", "09:30 PKT"},
      {"full pattern across midnight", DateTime::aware(Zone::utc(), 2025, 1, 5, 20, 0, 5),
       "%Y-%m-%d %H:%M:%S %Z", "2025-01-06 01:00:05 PKT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine->_format_local_time(c.when, c.fmt), c.out);
  }
  EXPECT_EQ(engine->_local_tz, Zone::named("Asia/Karachi")) << "stored for later calls";
}

TEST_F(LocalTime, WithoutAZoneTimesAreShownUnconverted) {
  auto unknown = quiet_settings();
  unknown->timezone = "Mars/Olympus_Mons";
  platform::settings::ScopedSettings scoped(unknown);
  auto engine = make(options());
  EXPECT_EQ(engine->_format_local_time(DateTime::aware(Zone::utc(), 2025, 1, 6, 4, 30)),
            "04:30 UTC");
  // With no zone to lend, a naive time keeps an empty %Z, unlike the "09:30 PKT" of the test
  // above.
  EXPECT_EQ(engine->_format_local_time(DateTime::naive(2025, 1, 6, 9, 30)), "09:30 ");
  EXPECT_FALSE(engine->_local_tz.has_value()) << "nothing stored, so the next call tries again";
}

}  // namespace
}  // namespace stelvo::test::engine
