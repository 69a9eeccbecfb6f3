// The engine's own clock and console helpers: the current time in the exchange
// zone, a local market-hours test and the operator line printer.
//
// The engine, the paper account store and the strategy bridge call these by name.
// They are separate from the clock-tools functions of the same names, which ask
// the market-status service first.
//
// The clock behind now_tz() is process-wide and replaceable (tests and virtual
// time); every function reads the settings afresh on each call.
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "stelvo/common/datetime.hpp"

namespace stelvo::platform::engine_utils {

// Prints `text` as one console line (platform::console::log_line).
void log_line(std::string_view text);

// The exchange zone: the settings' `timezone`, "Asia/Karachi" when the settings
// object or its member is absent. Throws std::invalid_argument naming a zone the
// tz database does not know.
common::datetime::Zone exchange_zone();

// The current time of the process-wide clock, aware, in the exchange zone.
common::datetime::DateTime now_tz();
// The current time of `clock`, aware, in the exchange zone.
common::datetime::DateTime now_tz(const common::datetime::Clock& clock);

// The clock now_tz() reads; the system clock unless replaced. Never null.
std::shared_ptr<const common::datetime::Clock> engine_clock();
// Replaces the process-wide clock; null restores the system clock.
void set_engine_clock(std::shared_ptr<const common::datetime::Clock> clock);

// Replaces the process-wide clock for the lifetime of the object (tests).
class ScopedEngineClock {
 public:
  explicit ScopedEngineClock(std::shared_ptr<const common::datetime::Clock> clock)
      : previous_(engine_clock()) {
    set_engine_clock(std::move(clock));
  }
  ~ScopedEngineClock() { set_engine_clock(previous_); }
  ScopedEngineClock(const ScopedEngineClock&) = delete;
  ScopedEngineClock& operator=(const ScopedEngineClock&) = delete;

 private:
  std::shared_ptr<const common::datetime::Clock> previous_;
};

// True when `now` lies in a trading session by the settings' market-hours bounds
// (default 09:00 to 15:30, both ends inclusive to the microsecond) on Monday to
// Friday. An aware time is first seen in the exchange zone; a naive one is taken as
// exchange wall-clock time. Holidays and the Friday break are not known here.
bool is_market_open(const common::datetime::DateTime& now);

}  // namespace stelvo::platform::engine_utils
