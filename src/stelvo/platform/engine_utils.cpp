/*
 * Gives the engine its time: a replaceable clock, the exchange's time zone and a trading-hours
 * test. The zone and hours are read from the settings on each call, so changed settings apply at
 * once.
 */
#include "stelvo/platform/engine_utils.hpp"

#include <chrono>
#include <mutex>

#include "stelvo/platform/console.hpp"
#include "stelvo/platform/settings.hpp"

namespace stelvo::platform::engine_utils {

namespace {

using common::datetime::Clock;
using common::datetime::DateTime;
using common::datetime::Zone;

std::mutex clock_mutex;
std::shared_ptr<const Clock> current_clock;  // null: the system clock

}  // namespace

void log_line(std::string_view text) { console::log_line(text); }

Zone exchange_zone() {
  const auto s = settings::settings();
  if (s && s->timezone) return Zone::named(*s->timezone);
  return Zone::named("Asia/Karachi");
}

// Returns shared ownership, so a clock still in use survives a concurrent set_engine_clock.
std::shared_ptr<const Clock> engine_clock() {
  std::lock_guard lock(clock_mutex);
  if (current_clock) return current_clock;
  return common::datetime::system_clock();
}

void set_engine_clock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(clock_mutex);
  current_clock = std::move(clock);
}

DateTime now_tz() { return now_tz(*engine_clock()); }

DateTime now_tz(const Clock& clock) { return clock.now_in(exchange_zone()); }

// A naive time is taken as exchange time already; an aware one is converted first, which can
// change its weekday.
bool is_market_open(const DateTime& now) {
  const DateTime t = now.is_aware() ? now.astimezone(exchange_zone()) : now;
  if (t.weekday() >= 5) return false;
  settings::ExchangeCalendarBounds bounds;
  // Without a configured calendar the default bounds stay in force.
  if (const auto s = settings::settings(); s && s->exchange_calendar) bounds = *s->exchange_calendar;
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto open = hours(bounds.open_hour) + minutes(bounds.open_minute);
  const auto close = hours(bounds.close_hour) + minutes(bounds.close_minute);
  const auto tod = t.time_of_day();
  // Both ends are inclusive: with a 15:30 close, exactly 15:30:00 still counts as open.
  return open <= tod && tod <= close;
}

}  // namespace stelvo::platform::engine_utils
