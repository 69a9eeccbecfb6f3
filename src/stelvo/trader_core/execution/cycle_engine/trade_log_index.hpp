// Which booked trades the trade log holds no line for. The log is read once, line by line
// and in bounded memory: what is kept is one counter per distinct trade of the book, however
// long the log or its lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stelvo/common/files.hpp"
#include "stelvo/platform/portfolio_service.hpp"

namespace stelvo::trader_core::execution::cycle_engine::trade_log_index {

// No trade line comes near this length; a longer line is passed over without being held.
inline constexpr std::size_t kMaxTradeLineBytes = 64 * 1024;

struct MissingTrades {
  std::vector<bool> missing{};  // one per trade given, in their order
  std::size_t count = 0;        // how many of them are missing
  common::files::RegularFile::LineScan scan{};  // the log's lines, those passed over counted
};

// Reads the log open in `log` from its current offset and matches its trade lines (a JSON
// object with "timestamp", "symbol", "side", "quantity" and "price") to `trades`: each trade
// takes one line of its identity (time to the microsecond, a time without an offset read as
// UTC; symbol; side; quantity) and price (to float noise), in the order given; the trades
// left without one are missing, wherever in the log the gap is. Lines that match no trade
// of `trades`, that are no trade line, or that are longer than kMaxTradeLineBytes are passed
// over. Throws std::runtime_error naming the log when a read fails.
MissingTrades find_missing(common::files::RegularFile& log,
                           std::span<const platform::portfolio_service::Trade> trades);

}  // namespace stelvo::trader_core::execution::cycle_engine::trade_log_index
