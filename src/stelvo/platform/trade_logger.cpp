/*
 * Turns trades, snapshots, price moves and system events into JSON lines and appends each to its
 * stream's file under the bot's folder. The log_ methods build the line, pass it to append, which
 * holds the one mutex during the write, and return the same JSON. Trades and system events then go
 * through forward to the backend hook, after the file write, so a write that throws forwards
 * nothing. Snapshots and price moves stay on disk only.
 */
#include "stelvo/platform/trade_logger.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/crash_points.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/logging.hpp"

namespace stelvo::platform::trade_logger {

namespace {

using common::datetime::DateTime;
using common::datetime::Zone;

std::shared_ptr<spdlog::logger> module_logger() {
  return common::logging::module_logger("stelvo.platform.trade_logger");
}

// An absent value becomes JSON null, so the key is present in the line either way.
Json optional_number(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// bot_dir_ is built from the checked bot_id_, which works because bot_id_ is declared first in the
// class; keep that order. With the default options the folder is logs/streams/default.
SimTradingLogger::SimTradingLogger(SimTradingLoggerOptions options)
    : bot_id_(common::files::safe_path_component(options.bot_id, "bot_id")),
      bot_dir_(options.log_root / bot_id_),
      backend_hook_(std::move(options.backend_hook)),
      clock_(options.clock ? std::move(options.clock) : common::datetime::system_clock()) {}

std::filesystem::path SimTradingLogger::stream_path(std::string_view stream) const {
  return bot_dir_ / (std::string(stream) + ".jsonl");
}

void SimTradingLogger::append(std::string_view stream, const Json& line) {
  std::string text = common::json::dumps(line);
  text.push_back('\n');
  // The text is complete, newline included, before the lock is taken, so the mutex covers only the
  // file write. One mutex serves all four streams.
  std::lock_guard lock(write_mutex_);
  common::files::append_line(stream_path(stream), text);
}

// Called after append has released write_mutex_, so a slow hook does not hold up other threads'
// writes; hook calls from different threads can therefore overlap.
void SimTradingLogger::forward(LogEvent event) const {
  if (!backend_hook_) return;
  try {
    backend_hook_(event);
  } catch (const std::exception& e) {
    // The line is already on disk; the backend copy is best effort.
    module_logger()->warn("[{}] backend hook failed for the {} stream: {}", bot_id_,
                          event.stream, e.what());
  }
}

// Copies the entry's figures as given and checks none of them against each other, such as cost
// against quantity times price. It touches no file, so a line can be built now and written later
// with append_trade_line.
Json SimTradingLogger::trade_line(const TradeLogEntry& entry) const {
  Json line = Json::object();
  line["timestamp"] = entry.timestamp.isoformat();
  line["bot_id"] = bot_id_;
  line["symbol"] = entry.symbol;
  line["side"] = entry.side;
  line["quantity"] = entry.quantity;
  line["price"] = entry.price;
  line["cost"] = entry.cost;
  line["commission"] = entry.commission;
  line["cash_before"] = entry.cash_before;
  line["cash_after"] = entry.cash_after;
  line["position_before"] = entry.position_before;
  line["position_after"] = entry.position_after;
  line["realized_pnl"] = entry.realized_pnl;
  line["equity_after"] = entry.equity_after;
  line["unrealized_after"] = entry.unrealized_after;
  line["slippage_value"] = optional_number(entry.slippage_value);
  return line;
}

// Passes the same two crash points as log_trade. The line is written as received: its bot_id is
// not compared with this logger's.
void SimTradingLogger::append_trade_line(const Json& line) {
  common::crash_points::reach("trade log: before line");
  append(kTradesStream, line);
  common::crash_points::reach("trade log: after line");
}

Json SimTradingLogger::log_trade(const TradeLogEntry& entry) {
  const Json line = trade_line(entry);
  // The two crash points bracket the write: at the first, this call has written nothing; at the
  // second, the line is written but not yet forwarded.
  common::crash_points::reach("trade log: before line");
  append(kTradesStream, line);
  common::crash_points::reach("trade log: after line");
  // A buy of 100 ABC at 12.5 gives the message "BUY 100 ABC @ 12.50"; the two-decimal rounding
  // affects only this text, while the context keeps the full price.
  forward({.level = "info",
           .message = fmt::format("{} {} {} @ {:.2f}", entry.side, entry.quantity, entry.symbol,
                                  entry.price),
           .context = line,
           .stream = std::string(kTradesStream)});
  return line;
}

Json SimTradingLogger::log_portfolio_snapshot(const PortfolioSnapshotEntry& entry) {
  Json line = Json::object();
  line["timestamp"] = entry.timestamp.isoformat();
  line["bot_id"] = bot_id_;
  line["cash"] = entry.cash;
  line["positions_value"] = entry.positions_value;
  line["equity"] = entry.equity;
  line["realized_pnl"] = entry.realized_pnl;
  line["unrealized_pnl"] = entry.unrealized_pnl;
  append(kPortfolioStream, line);
  return line;
}

Json SimTradingLogger::log_price_update(const PriceUpdateEntry& entry) {
  Json line = Json::object();
  line["timestamp"] = entry.timestamp.isoformat();
  line["bot_id"] = bot_id_;
  line["symbol"] = entry.symbol;
  line["old_price"] = optional_number(entry.old_price);
  line["new_price"] = entry.new_price;
  line["position_qty"] = entry.position_qty;
  line["unrealized_pnl"] = entry.unrealized_pnl;
  line["equity"] = entry.equity;
  append(kPricesStream, line);
  return line;
}

Json SimTradingLogger::log_system(const SystemEventEntry& entry) {
  // Refused before anything is written or forwarded, so a rejected event leaves no trace in either
  // place.
  if (entry.event.empty()) {
    throw std::invalid_argument(
        fmt::format("A system event of bot '{}' needs an event name; got an empty one "
                    "with message '{}'.",
                    bot_id_, entry.message));
  }
  Json line = Json::object();
  // SystemEventEntry carries no time of its own, so the stamp comes from clock_, in UTC; the other
  // streams use the time in their entry.
  line["timestamp"] = DateTime::from_instant(clock_->now(), Zone::utc()).isoformat();
  line["bot_id"] = bot_id_;
  line["event"] = entry.event;
  line["level"] = entry.level;
  line["message"] = entry.message;
  line["context"] = entry.context;
  append(kSystemStream, line);

  // The backend gets a flattened context: the event name plus the detail's own keys. An "event"
  // key in the detail is skipped so that it cannot replace the real name: event "bot_started" with
  // detail {"event": "x", "mode": "paper"} gives {"event": "bot_started", "mode": "paper"}. Detail
  // that is not an object, such as null or a list, is left out here but stays whole in the file
  // line.
  Json context = Json::object();
  context["event"] = entry.event;
  if (entry.context.is_object()) {
    for (const auto& [key, value] : entry.context.items()) {
      if (key != "event") context[key] = value;
    }
  }
  forward({.level = entry.level,
           .message = entry.message,
           .context = std::move(context),
           .stream = std::string(kSystemStream)});
  return line;
}

}  // namespace stelvo::platform::trade_logger
