/*
 * Checks how the engine reads time, judges exchange hours and prints log lines. A fixed UTC clock
 * and scoped settings stand in for the real surroundings, so a case changes only the zone or the
 * session bounds. Both must be in place before the call under test, because the functions take
 * neither as an argument.
 */
#include "stelvo/platform/engine_utils.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stelvo/platform/console.hpp"
#include "stelvo/platform/settings.hpp"

namespace {

using namespace stelvo::platform::engine_utils;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::FixedClock;
using stelvo::common::datetime::Zone;
using stelvo::platform::settings::ExchangeCalendarBounds;
using stelvo::platform::settings::ScopedSettings;
using stelvo::platform::settings::Settings;

std::shared_ptr<Settings> settings_with_zone(std::optional<std::string> zone) {
  auto s = std::make_shared<Settings>();
  s->timezone = std::move(zone);
  return s;
}

TEST(EngineNow, ReadsTheInjectedClockInTheExchangeZone) {
  const auto utc_noon = DateTime::aware(Zone::utc(), 2024, 3, 4, 12, 0, 0, 250);
  ScopedEngineClock clock(std::make_shared<FixedClock>(utc_noon));

  {
    ScopedSettings s(settings_with_zone("Asia/Karachi"));
    EXPECT_EQ(now_tz().isoformat(), "2024-03-04T17:00:00.000250+05:00");
  }
  {
    ScopedSettings s(settings_with_zone(std::nullopt));
    // No configured zone, and in the next block no settings at all, both give Karachi time: 12:00
    // UTC plus five hours is 17:00.
    EXPECT_EQ(now_tz().isoformat(), "2024-03-04T17:00:00.000250+05:00");
  }
  {
    ScopedSettings s(nullptr);
    EXPECT_EQ(now_tz().isoformat(), "2024-03-04T17:00:00.000250+05:00");
  }
  {
    ScopedSettings s(settings_with_zone("America/New_York"));
    EXPECT_EQ(now_tz().isoformat(), "2024-03-04T07:00:00.000250-05:00");
  }
  {
    ScopedSettings s(settings_with_zone("Mars/Olympus"));
    // An unknown zone name is an error; it does not fall back to Karachi as a missing one does.
    EXPECT_THROW(now_tz(), std::invalid_argument);
  }
}

TEST(EngineMarketOpen, SessionBoundsAreInclusive) {
  ScopedSettings s(settings_with_zone("Asia/Karachi"));
  const Zone pkt = Zone::named("Asia/Karachi");
  struct Case {
    std::string name;
    DateTime at;
    bool open;
  };
  // Both bells count as open, so the close is tested one microsecond late. Aware times are
  // converted before comparison: 05:00 UTC is 10:00 in Karachi, while 11:00 UTC is 16:00, past the
  // 15:30 close.
  const std::vector<Case> cases = {
      {"open bell", DateTime::aware(pkt, 2024, 3, 4, 9, 0), true},
      {"just before open", DateTime::aware(pkt, 2024, 3, 4, 8, 59, 59, 999999), false},
      {"close bell", DateTime::aware(pkt, 2024, 3, 4, 15, 30), true},
      {"just after close", DateTime::aware(pkt, 2024, 3, 4, 15, 30, 0, 1), false},
      {"friday afternoon", DateTime::aware(pkt, 2024, 3, 8, 14, 0), true},
      {"saturday", DateTime::aware(pkt, 2024, 3, 9, 11, 0), false},
      {"UTC time seen in Karachi", DateTime::aware(Zone::utc(), 2024, 3, 4, 5, 0), true},
      {"UTC evening is Karachi night", DateTime::aware(Zone::utc(), 2024, 3, 4, 11, 0), false},
      {"naive time is exchange time", DateTime::naive(2024, 3, 4, 10, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_market_open(c.at), c.open);
  }
}

TEST(EngineMarketOpen, FollowsConfiguredBounds) {
  auto settings = settings_with_zone("Asia/Karachi");
  // The session becomes 09:30 to 13:00, so 09:15 and 13:01, both open under the bounds of the test
  // above, are now closed.
  settings->exchange_calendar = ExchangeCalendarBounds{9, 30, 13, 0};
  ScopedSettings s(settings);
  EXPECT_FALSE(is_market_open(DateTime::naive(2024, 3, 4, 9, 15)));
  EXPECT_TRUE(is_market_open(DateTime::naive(2024, 3, 4, 13, 0)));
  EXPECT_FALSE(is_market_open(DateTime::naive(2024, 3, 4, 13, 1)));
}

TEST(EngineLogLine, PrintsOneConsoleLine) {
  stelvo::platform::console::CaptureConsole capture;
  log_line("[WARN] something happened");
  // The newline is added by log_line, not by the caller.
  EXPECT_EQ(capture.text(), "[WARN] something happened\n");
}

}  // namespace
