// How the engine prints a failure it catches and carries on from: the failure line, the
// error's trace, and the rule for failures that come after a trade was booked.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "stelvo/common/json.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/platform/portfolio_service.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

// One "Type: message" line for `e` and one for each error nested in it, innermost last.
std::string error_trace(const std::exception& e);

// Prints `line`, then the trace of `e`, as console lines.
void log_line_with_trace(std::string_view line, const std::exception& e);

// Runs `step`, one piece of work after `trade` was booked. Its failure is printed, never
// thrown: the trade is in the portfolio, and a caller that saw an error would book it again.
template <typename Step>
void after_booking(const platform::portfolio_service::Trade& trade, std::string_view what,
                   Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    platform::engine_utils::log_line(
        fmt::format("⚠️ Trade {} ({} {} {}) is booked, but {} failed: {}", trade.id, trade.side,
                    trade.quantity, trade.symbol, what, e.what()));
  }
}

// The minimal record of `trade` (id, symbol, side, quantity, price): what stands in for its
// full payload when that cannot be built after booking.
common::json::Json minimal_trade_payload(const platform::portfolio_service::Trade& trade);

}  // namespace stelvo::trader_core::execution::cycle_engine
