// The system's local clock: the current time in the configured exchange zone, the
// cycle grid every `alignment_minutes` minutes, the day's session window from the
// settings' market-hours bounds, and the next session start.
//
// Stateless: every call reads the settings object afresh. Only when that object is
// absent (null) do the environment variables KORVANE_TZ and KORVANE_ALIGN_MIN stand
// in. The session bounds here (default 09:00 to 15:30 on every weekday) are the
// settings' own and may disagree with the weekly exchange calendar, Fridays above all.
// Every function may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "stelvo/common/datetime.hpp"
#include "stelvo/utils/calendar_service.hpp"

namespace stelvo::utils::clock_tools {

using common::datetime::DateTime;
// Source of "now"; null means the system clock.
using ClockPtr = std::shared_ptr<const common::datetime::Clock>;
// Where is_market_open finds the market-status service; empty means
// calendar_service::get_calendar_service().
using ServiceSource = std::function<std::shared_ptr<calendar_service::CalendarService>()>;

// The current time in the configured zone: the settings' `timezone` ("Asia/Karachi"
// when unset), or KORVANE_TZ (same default) when there are no settings. A name the tz
// database does not know is looked up again ignoring case (and through zone links);
// a name nobody knows gives UTC and logs one warning naming it. Never throws for an
// unknown zone.
DateTime now_tz(const ClockPtr& clock = nullptr);

// Whole minutes until the next cycle boundary (never below 0). Boundaries are the
// minutes of each hour that are multiples of the alignment; the grid restarts every
// full hour, so with 7 the boundary after minute 56 is minute 63 (3 past the hour).
// The alignment is `alignment_minutes` when given, else the settings'
// `alignment_minutes` (15 when unset), else KORVANE_ALIGN_MIN (default "15").
// Throws std::invalid_argument naming the value when the alignment is 0 or less, or
// when KORVANE_ALIGN_MIN is not a whole number.
int minutes_until_next_alignment(std::optional<int> alignment_minutes = std::nullopt,
                                 const ClockPtr& clock = nullptr);

// True when `at` (now when absent) lies in seconds 0 to 4 of a boundary minute.
// Same alignment rule and errors as minutes_until_next_alignment.
bool is_alignment_minute(std::optional<int> alignment_minutes = std::nullopt,
                         std::optional<DateTime> at = std::nullopt,
                         const ClockPtr& clock = nullptr);

// (session start, session end) on the date of `at` (now when absent), in its zone
// (none for a naive value), seconds zero, from the settings' `exchange_calendar`
// bounds (09:00 and 15:30 when unset). No weekday test: a Saturday gets its window.
// Throws std::invalid_argument naming a bound outside 0..23 hours or 0..59 minutes.
std::pair<DateTime, DateTime> today_session_window(std::optional<DateTime> at = std::nullopt,
                                                   const ClockPtr& clock = nullptr);

// The next session start after `after` (now when absent): today's start when `after`
// is a weekday before it, else the next Monday-to-Friday day's start (no holidays).
// Same zone as `after`, seconds zero. Throws like today_session_window.
DateTime next_market_open(std::optional<DateTime> after = std::nullopt,
                          const ClockPtr& clock = nullptr);

// Whether the market is open now. Asks the market-status service (which answers for
// the present moment, whatever `at` says); only when obtaining or asking it throws,
// applies the local rule to `at` (now when absent): a weekday and open <= time of day
// <= close in `at`'s own zone, both ends inclusive to the microsecond.
// Throws like today_session_window on the local path.
[[deprecated("ask calendar_service::CalendarService::is_market_open() instead")]]
bool is_market_open(std::optional<DateTime> at = std::nullopt, const ClockPtr& clock = nullptr,
                    const ServiceSource& service = nullptr);

}  // namespace stelvo::utils::clock_tools
