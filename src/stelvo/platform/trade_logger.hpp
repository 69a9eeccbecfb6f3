// The paper-trading bot's own record of what it did: trades, portfolio snapshots,
// price moves and system events, each appended as one JSON line to a per-bot file,
// with trades and system events also handed to an optional backend hook.
//
// Files (frozen: names and keys are read by people and tools after a run):
//   <log_root>/<bot_id>/trades.jsonl     one line per fill
//   <log_root>/<bot_id>/portfolio.jsonl  one line per portfolio snapshot
//   <log_root>/<bot_id>/prices.jsonl     one line per logged price move
//   <log_root>/<bot_id>/system.jsonl     one line per system event
// The engine passes `<log_dir>/streams` as the log root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"

namespace stelvo::platform::trade_logger {

using common::json::Json;

// Stream names (frozen): the file stem of each log and the `stream` of a backend line.
inline constexpr std::string_view kTradesStream = "trades";
inline constexpr std::string_view kPortfolioStream = "portfolio";
inline constexpr std::string_view kPricesStream = "prices";
inline constexpr std::string_view kSystemStream = "system";

// One log line on its way to the backend.
struct LogEvent {
  std::string level;                  // "debug", "info", "warning", "error"
  std::string message;                // one human-readable sentence
  Json context = Json::object();      // structured detail of the line
  std::string stream;                 // one of the stream names above
  bool operator==(const LogEvent&) const = default;
};

// Forwards one log line to the backend. The logger calls it for trades and system
// events, on the thread that logs; an exception it throws is logged and dropped, so a
// backend failure never fails the trade or event being recorded.
using BackendHook = std::function<void(const LogEvent&)>;

struct SimTradingLoggerOptions {
  // The bot whose activity is logged; must be usable as a folder name.
  std::string bot_id = "default";
  // Folder that holds one sub-folder per bot (the engine passes `<log_dir>/streams`).
  std::filesystem::path log_root = "logs/streams";
  // Where trades and system events are forwarded; empty for none.
  BackendHook backend_hook;
  // Source of the time stamp of system events; the system clock when null.
  std::shared_ptr<const common::datetime::Clock> clock;
};

// One fill as the engine reports it. Money in PKR, quantities in shares.
struct TradeLogEntry {
  common::datetime::DateTime timestamp;
  std::string symbol;
  std::string side;  // "BUY" or "SELL"
  std::int64_t quantity = 0;
  double price = 0.0;       // executed price per share
  double cost = 0.0;        // quantity x price
  double commission = 0.0;
  double cash_before = 0.0;
  double cash_after = 0.0;
  std::int64_t position_before = 0;
  std::int64_t position_after = 0;
  double realized_pnl = 0.0;
  double equity_after = 0.0;
  double unrealized_after = 0.0;
  std::optional<double> slippage_value;  // PKR per share; absent when unknown
};

struct PortfolioSnapshotEntry {
  common::datetime::DateTime timestamp;
  double cash = 0.0;
  double positions_value = 0.0;
  double equity = 0.0;
  double realized_pnl = 0.0;
  double unrealized_pnl = 0.0;
};

struct PriceUpdateEntry {
  common::datetime::DateTime timestamp;
  std::string symbol;
  std::optional<double> old_price;  // absent when the symbol had no earlier price
  double new_price = 0.0;
  std::int64_t position_qty = 0;
  double unrealized_pnl = 0.0;
  double equity = 0.0;
};

struct SystemEventEntry {
  std::string event;           // machine name, e.g. "bot_started"
  std::string message;         // human-readable sentence
  std::string level = "info";  // "debug", "info", "warning", "error"
  Json context;                // null when the event carries no detail
};

// Per-bot trade logger. Owned by the engine; safe to call from several threads
// (appends are serialised). Every write opens, appends one whole line and closes the
// file, so a crash never leaves a half-written line behind a complete one.
class SimTradingLogger {
 public:
  // Throws std::invalid_argument when `bot_id` cannot name a folder
  // (common::files::safe_path_component). Creates nothing until the first write.
  explicit SimTradingLogger(SimTradingLoggerOptions options);

  SimTradingLogger(const SimTradingLogger&) = delete;
  SimTradingLogger& operator=(const SimTradingLogger&) = delete;

  // Each appends one line to its stream's file and returns the line's JSON.
  // Throws std::runtime_error naming the file when the write fails.
  Json log_trade(const TradeLogEntry& entry);
  // The trades line of `entry`, as log_trade writes it.
  Json trade_line(const TradeLogEntry& entry) const;
  // Appends a trades line made by trade_line (a booked trade written again from the
  // portfolio's record); nothing is forwarded.
  void append_trade_line(const Json& line);
  Json log_portfolio_snapshot(const PortfolioSnapshotEntry& entry);
  Json log_price_update(const PriceUpdateEntry& entry);
  Json log_system(const SystemEventEntry& entry);

  const std::string& bot_id() const { return bot_id_; }
  // `<log_root>/<bot_id>`.
  const std::filesystem::path& bot_dir() const { return bot_dir_; }
  // The file of `stream` (one of the stream names).
  std::filesystem::path stream_path(std::string_view stream) const;

 private:
  void append(std::string_view stream, const Json& line);
  void forward(LogEvent event) const;

  const std::string bot_id_;
  const std::filesystem::path bot_dir_;
  const BackendHook backend_hook_;
  const std::shared_ptr<const common::datetime::Clock> clock_;

  std::mutex write_mutex_;  // serialises appends across threads
};

}  // namespace stelvo::platform::trade_logger
