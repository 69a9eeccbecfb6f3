// The trade log completed from the portfolio at start-up: every booked trade of the current
// book that the log holds no line for is appended, with its figures from the database.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stelvo/common/files.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trade_log_index.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace fs = std::filesystem;
using platform::engine_utils::log_line;

void TradingEngine::append_missing_trade_lines() {
  if (!_paper_logger || !owns_portfolio_) return;
  // The current book's trades only: those of a book that was reset are history.
  const std::vector<Trade> trades = portfolio->get_current_trades();
  if (trades.empty()) return;
  const fs::path path = _paper_logger->stream_path(platform::trade_logger::kTradesStream);
  // Each booked trade takes one line of its identity, in booking order; the trades left
  // without one are missing, wherever in the log the gap is (a write that failed, a process
  // stopped between a booking and its line). Lines of no booked trade (an older book's) are
  // left alone.
  // Only a regular file is read and appended to: a FIFO or a device in the log's place
  // (a link to one included) is named and left alone, and start-up goes on without it.
  std::optional<common::files::RegularFile> log;
  try {
    log = common::files::open_regular(path, common::files::Access::read);
  } catch (const common::files::NotRegularFile& e) {
    log_line(fmt::format("[WARN] The trade log {} is {}, not a regular file: it is neither read "
                         "nor completed from the portfolio",
                         path.string(), e.what_is_there()));
    return;
  }
  trade_log_index::MissingTrades found;
  if (log) {
    found = trade_log_index::find_missing(*log, trades);
    log.reset();
  } else {
    found.missing.assign(trades.size(), true);
    found.count = trades.size();
  }
  if (found.scan.too_long > 0) {
    log_line(fmt::format("[WARN] Passed over {} line(s) of the trade log {} longer than {} KiB "
                         "(the first is line {}): no trade line is that long",
                         found.scan.too_long, path.string(),
                         trade_log_index::kMaxTradeLineBytes / 1024, found.scan.first_too_long));
  }
  if (found.count == 0) return;
  const Zone zone = _local_tz ? *_local_tz : platform::engine_utils::exchange_zone();
  for (std::size_t i = 0; i < trades.size(); ++i) {
    if (!found.missing[i]) continue;
    const Trade& t = trades[i];
    Json line = _paper_logger->trade_line({.timestamp = t.ts.astimezone(zone),
                                           .symbol = t.symbol,
                                           .side = t.side,
                                           .quantity = t.quantity,
                                           .price = t.price,
                                           .cost = t.cost,
                                           .commission = t.fees,
                                           .realized_pnl = t.pnl_realized});
    // Figures the portfolio does not keep with a trade (the positions around it are not
    // worked back: adoptions and resets move them too).
    for (const char* unknown : {"position_before", "position_after", "cash_before", "cash_after",
                                "equity_after", "unrealized_after", "slippage_value"}) {
      line[unknown] = nullptr;
    }
    _paper_logger->append_trade_line(line);
  }
  log_line(fmt::format("📝 Appended {} booked trade(s) missing from {}", found.count,
                       path.string()));
}

}  // namespace stelvo::trader_core::execution::cycle_engine
