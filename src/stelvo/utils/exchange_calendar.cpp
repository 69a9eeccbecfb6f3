#include "stelvo/utils/exchange_calendar.hpp"

#include <exception>

#include <date/tz.h>

namespace stelvo::utils::exchange_calendar {

namespace {

using common::datetime::Clock;
using common::datetime::DateTime;
using common::datetime::Duration;
using common::datetime::LocalTime;
using common::datetime::Zone;
using PSX = PSXExchangeCalendar;

constexpr int kFriday = 4;

// Day number (Monday 0) and time since midnight of an exchange-time reading; every
// rule below looks at nothing else, so one reading serves a whole call.
struct Reading {
  int day;
  Duration time;
};

Reading read(const DateTime& t) { return {t.weekday(), t.time_of_day()}; }

constexpr bool weekend(int day) { return day >= 5; }

constexpr PSX::TimeOfDay day_open(int day) {
  return day == kFriday ? PSX::MARKET_OPEN_TIME_FRI : PSX::MARKET_OPEN_TIME_MON_THU;
}

constexpr PSX::TimeOfDay day_close(int day) {
  return day == kFriday ? PSX::MARKET_CLOSE_TIME_FRI : PSX::MARKET_CLOSE_TIME_MON_THU;
}

bool open_at(const Reading& r) {
  if (weekend(r.day)) return false;
  if (r.day == kFriday)
    return (PSX::MARKET_OPEN_TIME_FRI <= r.time && r.time < PSX::MARKET_BREAK_START_FRI) ||
           (PSX::MARKET_BREAK_END_FRI <= r.time && r.time < PSX::MARKET_CLOSE_TIME_FRI);
  return PSX::MARKET_OPEN_TIME_MON_THU <= r.time && r.time < PSX::MARKET_CLOSE_TIME_MON_THU;
}

bool pre_market_at(const Reading& r) { return !weekend(r.day) && r.time < day_open(r.day); }

bool post_market_at(const Reading& r) { return !weekend(r.day) && r.time >= day_close(r.day); }

// The feed's first batch of the day arrives DATA_DELAY_MINUTES after the day's
// first opening; Friday's second session is tradable at once.
bool start_trading_at(const Reading& r) {
  if (!open_at(r)) return false;
  return r.time - day_open(r.day) >= std::chrono::minutes{PSX::DATA_DELAY_MINUTES};
}

const char* status_at(const Reading& r) {
  if (weekend(r.day)) return "weekend";
  if (open_at(r)) return "open";
  if (pre_market_at(r)) return "pre_market";
  if (post_market_at(r)) return "post_market";
  return "closed";
}

DateTime at_time_of_day(date::sys_days day, PSX::TimeOfDay time, const DateTime& like) {
  return DateTime::from_local(LocalTime{day.time_since_epoch() + time}, like.zone());
}

std::optional<Zone> load_psx_zone() {
  // A platform without any tz database runs on plain wall clocks; a database that
  // lacks the exchange's zone is a broken installation and must not pass silently.
  try {
    (void)date::get_tzdb();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return Zone::named("Asia/Karachi");
}

}  // namespace

const std::optional<Zone>& PSX_TIMEZONE() {
  static const std::optional<Zone> zone = load_psx_zone();
  return zone;
}

namespace detail {

DateTime to_exchange_time(const std::optional<DateTime>& dt, const std::optional<Zone>& zone,
                          const Clock& clock) {
  if (!dt) {
    if (zone) return clock.now_in(*zone);
    return clock.now_in(Zone::local()).replace_zone(std::nullopt);
  }
  if (!zone) return *dt;
  if (!dt->is_aware()) return dt->replace_zone(*zone);
  if (*dt->zone() == *zone) return *dt;  // already exchange time: skip a zone lookup
  return DateTime::from_instant(dt->instant(), *zone);
}

}  // namespace detail

DateTime PSXExchangeCalendar::_to_pkt(std::optional<DateTime> dt) {
  const common::datetime::SystemClock clock;
  return detail::to_exchange_time(dt, PSX_TIMEZONE(), clock);
}

bool PSXExchangeCalendar::is_weekend(std::optional<DateTime> dt) {
  return weekend(_to_pkt(dt).weekday());
}

bool PSXExchangeCalendar::is_market_open(std::optional<DateTime> dt) {
  return open_at(read(_to_pkt(dt)));
}

bool PSXExchangeCalendar::can_paper_trade(std::optional<DateTime> dt) {
  return open_at(read(_to_pkt(dt)));
}

bool PSXExchangeCalendar::is_pre_market(std::optional<DateTime> dt) {
  return pre_market_at(read(_to_pkt(dt)));
}

bool PSXExchangeCalendar::is_post_market(std::optional<DateTime> dt) {
  return post_market_at(read(_to_pkt(dt)));
}

bool PSXExchangeCalendar::can_start_trading(std::optional<DateTime> dt) {
  return start_trading_at(read(_to_pkt(dt)));
}

std::string PSXExchangeCalendar::get_trading_status(std::optional<DateTime> dt) {
  return status_at(read(_to_pkt(dt)));
}

DateTime PSXExchangeCalendar::get_next_market_open(std::optional<DateTime> dt) {
  const DateTime t = _to_pkt(dt);
  const Reading r = read(t);
  const date::sys_days today{t.date()};
  if (weekend(r.day))
    return at_time_of_day(today + date::days{(7 - r.day) % 7}, MARKET_OPEN_TIME_MON_THU, t);
  if (r.time < day_open(r.day)) return at_time_of_day(today, day_open(r.day), t);
  // Per-day answer: once the day's first opening has passed, the next opening is
  // the next weekday's, even while Friday's second session is still to come.
  date::sys_days next = today + date::days{1};
  int next_day = (r.day + 1) % 7;
  if (weekend(next_day)) {
    next += date::days{(7 - next_day) % 7};
    next_day = 0;
  }
  return at_time_of_day(next, day_open(next_day), t);
}

}  // namespace stelvo::utils::exchange_calendar
