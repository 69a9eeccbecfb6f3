// The Pakistan Stock Exchange's fixed weekly timetable: where one instant lies in
// the trading week (weekend, before, inside or after the sessions), whether the
// day's first delayed data batch can be there, and when the next session opens.
//
// This is the system's local, offline answer: it knows no holidays and talks to
// no service. The market-status service falls back on it when the backend does
// not answer; other modules call it directly.
//
// Sessions in exchange wall-clock time (each interval includes its start and
// excludes its end, compared to the microsecond):
//   Monday..Thursday  [09:30, 15:30)
//   Friday            [09:17, 12:00) and [14:15, 16:30)
//   Saturday, Sunday  closed
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "stelvo/common/datetime.hpp"

namespace stelvo::utils::exchange_calendar {

// The exchange zone "Asia/Karachi", loaded from the tz database on first use and
// kept for the life of the process. nullopt when the platform has no tz database
// at all; the calendar then works on the wall clock of whatever it is given.
// Throws std::invalid_argument on first use when a tz database exists but has no
// "Asia/Karachi" entry (and again on every later use).
// Thread-safe.
const std::optional<common::datetime::Zone>& PSX_TIMEZONE();

// The weekly timetable. Never instantiated: constants and static operations only.
//
// Every operation takes one optional date-time: absent means now (system clock);
// a naive value is read as exchange wall-clock time (no shift); an aware value is
// converted to exchange time. Each call converts once and evaluates that one
// instant. Nothing is cached, nothing allocates, nothing throws for a valid
// date-time. Safe to call from any thread.
class PSXExchangeCalendar {
 public:
  using DateTime = common::datetime::DateTime;
  // A time of day, as the time since midnight on the exchange wall clock.
  using TimeOfDay = std::chrono::minutes;

  PSXExchangeCalendar() = delete;

  static constexpr TimeOfDay MARKET_OPEN_TIME_MON_THU{9 * 60 + 30};
  static constexpr TimeOfDay MARKET_CLOSE_TIME_MON_THU{15 * 60 + 30};
  // Friday trades in two sessions around the midday (Jumu'ah) break.
  static constexpr TimeOfDay MARKET_OPEN_TIME_FRI{9 * 60 + 17};
  static constexpr TimeOfDay MARKET_BREAK_START_FRI{12 * 60};
  static constexpr TimeOfDay MARKET_BREAK_END_FRI{14 * 60 + 15};
  static constexpr TimeOfDay MARKET_CLOSE_TIME_FRI{16 * 60 + 30};
  // Delay of the market data feed in whole minutes: the day's first batch arrives
  // this long after the day's first opening. Gates can_start_trading only.
  static constexpr int DATA_DELAY_MINUTES = 15;

  // `dt` as exchange time: absent -> now in the exchange zone; naive -> the same
  // wall-clock reading in the exchange zone; aware -> converted to the exchange zone.
  // Without a tz database: `dt` unchanged, or the machine's naive local time when absent.
  static DateTime _to_pkt(std::optional<DateTime> dt);

  // Saturday or Sunday.
  static bool is_weekend(std::optional<DateTime> dt = std::nullopt);
  // Inside a regular session.
  static bool is_market_open(std::optional<DateTime> dt = std::nullopt);
  // Whether paper trading may run: always the same answer as is_market_open.
  static bool can_paper_trade(std::optional<DateTime> dt = std::nullopt);
  // A weekday before the day's first opening (from midnight on).
  static bool is_pre_market(std::optional<DateTime> dt = std::nullopt);
  // A weekday at or after the day's last closing (up to midnight). Friday's
  // midday break is not post-market.
  static bool is_post_market(std::optional<DateTime> dt = std::nullopt);
  // Inside a session and at least DATA_DELAY_MINUTES after the day's first
  // opening: closes only the first 15 minutes of each trading day.
  static bool can_start_trading(std::optional<DateTime> dt = std::nullopt);
  // "weekend", "open", "pre_market", "post_market" or "closed" (frozen texts;
  // "closed" occurs only in Friday's midday break).
  static std::string get_trading_status(std::optional<DateTime> dt = std::nullopt);
  // The next day's opening once the day's first opening has passed (Friday 13:00
  // gives Monday 09:30: the answer is per day), else today's opening. Seconds and
  // microseconds zero, in the zone of the converted argument; always strictly later.
  static DateTime get_next_market_open(std::optional<DateTime> dt = std::nullopt);
};

namespace detail {

// The conversion behind _to_pkt with the zone and clock given, so that the rules
// can be checked for any zone, including none.
common::datetime::DateTime to_exchange_time(
    const std::optional<common::datetime::DateTime>& dt,
    const std::optional<common::datetime::Zone>& zone, const common::datetime::Clock& clock);

}  // namespace detail

}  // namespace stelvo::utils::exchange_calendar
