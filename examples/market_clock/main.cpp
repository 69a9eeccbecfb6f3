// Where the Pakistan Stock Exchange stands in its trading week, from the built-in
// weekly timetable (no network, no holidays).
//
//   market_clock                         now
//   market_clock 2024-03-08T13:00:00     a given exchange time (or any ISO-8601
//                                        time with an offset, e.g. ...Z)
//   market_clock --help                  this usage
#include <exception>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/utils/exchange_calendar.hpp"

using stelvo::common::datetime::DateTime;
using stelvo::utils::exchange_calendar::PSXExchangeCalendar;

namespace {

constexpr const char* kUsage =
    "usage: market_clock [ISO-8601 time]\n"
    "\n"
    "Prints the PSX trading status, whether trading may start and the next market open, from\n"
    "the built-in weekly timetable (no network, no holidays), for now or for the given time:\n"
    "an exchange time such as 2024-03-08T13:00:00, or any time with an offset (...Z, +05:00).\n";

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "-h" || first == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (argc > 2 || (!first.empty() && first.front() == '-')) {
      fmt::print(stderr, "{}", kUsage);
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
