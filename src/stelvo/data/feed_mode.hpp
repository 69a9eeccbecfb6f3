// Where a trading run takes its market data from: the live stream only, historical
// data, or a replay of today's session followed by the live stream.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace stelvo::data::feed_mode {

// The run's data mode. The engine, the live stream provider and the facade compare
// members directly; a member is never equal to its text.
enum class TradingMode {
  // Real-time prices from the WebSocket stream only; a missing stream is an error at once.
  LIVE,
  // Historical data from the market toolkit library; a 15-minute data delay is acceptable.
  BACKTEST,
  // Replays the session from the open up to now, then switches to the WebSocket stream.
  WARM_START,
};

// The member's text value (frozen: shown in messages and stored): "live",
// "backtest", "warm_start".
std::string to_string(TradingMode mode);

// The member whose text value is `text` (exact, lower case).
// Throws std::invalid_argument naming the text when no member has it.
TradingMode parse_trading_mode(std::string_view text);

// The mode needs a WebSocket connection (LIVE, WARM_START).
constexpr bool requires_websocket(TradingMode mode) {
  return mode == TradingMode::LIVE || mode == TradingMode::WARM_START;
}

// The mode may use historical or delayed data (BACKTEST, WARM_START).
constexpr bool allows_historical(TradingMode mode) {
  return mode == TradingMode::BACKTEST || mode == TradingMode::WARM_START;
}

// The mode may fall back to the REST interface, for data other than prices (all but LIVE).
constexpr bool allows_rest_fallback(TradingMode mode) { return mode != TradingMode::LIVE; }

// Writes the text value.
std::ostream& operator<<(std::ostream& os, TradingMode mode);

}  // namespace stelvo::data::feed_mode

// Formats a mode as its text value: fmt::format("{}", TradingMode::LIVE) == "live".
template <>
struct fmt::formatter<stelvo::data::feed_mode::TradingMode> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(stelvo::data::feed_mode::TradingMode mode, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        stelvo::data::feed_mode::to_string(mode), ctx);
  }
};
