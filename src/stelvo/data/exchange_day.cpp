/*
 * Converts an instant to the exchange's wall-clock date and stores that date's number with its two
 * bounding midnights, which the inline accessors reuse until an instant falls outside them.
 */
#include "stelvo/data/exchange_day.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>

#include <date/date.h>

#include "stelvo/utils/exchange_calendar.hpp"

namespace stelvo::data::exchange_day {

namespace {

using common::datetime::DateTime;
using common::datetime::LocalTime;
using common::datetime::Zone;

Zone exchange_zone() {
  try {
    if (const auto& zone = utils::exchange_calendar::PSX_TIMEZONE()) return *zone;
  } catch (const std::invalid_argument&) {
    // A tz database without Asia/Karachi: the fixed offset below is that zone's today.
  }
  return Zone::fixed(std::chrono::hours(5));
}

}  // namespace

void ExchangeDay::find(Instant t) {
  static const Zone zone = exchange_zone();
  const date::sys_days day{DateTime::from_instant(t, zone).date()};
  const auto midnight = [&](date::sys_days d) {
    return DateTime::from_local(LocalTime(d.time_since_epoch()), zone).instant();
  };
  number_ = day.time_since_epoch().count();
  start_ = midnight(day);
  // Converted from the next calendar date instead of adding 24 hours, so the end is that date's
  // own local midnight.
  end_ = midnight(day + date::days{1});
}

}  // namespace stelvo::data::exchange_day
