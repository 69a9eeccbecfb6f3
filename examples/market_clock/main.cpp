// Where the Pakistan Stock Exchange stands in its trading week, from the built-in
// weekly timetable (no network, no holidays).
//
//   market_clock                         now
//   market_clock 2024-03-08T13:00:00     a given exchange time (or any ISO-8601
//                                        time with an offset, e.g. ...Z)
#include <exception>
#include <optional>

#include <fmt/core.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/utils/exchange_calendar.hpp"

using stelvo::common::datetime::DateTime;
using stelvo::utils::exchange_calendar::PSXExchangeCalendar;

int main(int argc, char** argv) {
  try {
    if (argc > 2) {
      fmt::print(stderr, "usage: {} [ISO-8601 time]\n", argv[0]);
      return 2;
    }
    std::optional<DateTime> at;
    if (argc == 2) at = DateTime::fromisoformat(argv[1]);
    // One conversion, then every question about that same instant.
    const DateTime t = PSXExchangeCalendar::_to_pkt(at);
    fmt::print("Exchange time: {}\n", t.isoformat());
    fmt::print("PSX status: {}\n", PSXExchangeCalendar::get_trading_status(t));
    fmt::print("Can start trading: {}\n", PSXExchangeCalendar::can_start_trading(t) ? "yes" : "no");
    fmt::print("Next market open: {}\n", PSXExchangeCalendar::get_next_market_open(t).isoformat());
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "market_clock: {}\n", e.what());
    return 1;
  }
}
