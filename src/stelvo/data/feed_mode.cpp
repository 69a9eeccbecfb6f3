/*
 * Maps each trading mode to its text and back, with to_string as the one table that both
 * directions use.
 */
#include "stelvo/data/feed_mode.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace stelvo::data::feed_mode {

std::string to_string(TradingMode mode) {
  switch (mode) {
    case TradingMode::LIVE: return "live";
    case TradingMode::BACKTEST: return "backtest";
    case TradingMode::WARM_START: return "warm_start";
  }
  // Reached only by a value cast from outside the enumerators, since each named member returns
  // above.
  throw std::invalid_argument(
      fmt::format("{} is not a valid TradingMode", static_cast<int>(mode)));
}

TradingMode parse_trading_mode(std::string_view text) {
  // Matching is exact because it compares to_string's output: "LIVE" matches nothing and throws.
  for (TradingMode mode : {TradingMode::LIVE, TradingMode::BACKTEST, TradingMode::WARM_START})
    if (to_string(mode) == text) return mode;
  throw std::invalid_argument(fmt::format(
      "'{}' is not a valid TradingMode; expected 'live', 'backtest' or 'warm_start'", text));
}

std::ostream& operator<<(std::ostream& os, TradingMode mode) { return os << to_string(mode); }

}  // namespace stelvo::data::feed_mode
