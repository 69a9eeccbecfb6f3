// The trading engine's configuration record.
//
// Every field is defaulted, so `EngineConfig{}` is a working paper-trading setup
// and callers set only what they change, by designated initialiser
// (`EngineConfig{.cycle_minutes = 5, .warm_start = true}`) or in field order.
// Options that arrive as JSON (the command's parameters, a saved setup) go
// through `from_json`, which refuses an unknown name with a TypeError naming it.
//
// The record performs no validation of values; the engine reads the fields
// afresh at each use. Value type: copyable, no I/O; not shared between threads
// while the engine runs.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "stelvo/common/json.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

// Field names, JSON keys and their order are frozen: callers build the record from JSON by
// these names, and the order is the positional order of the record.
struct EngineConfig {
  // Length of one cycle in minutes: the cycle grid, the waits between cycles, the bar interval
  // shown at start and the session's reported configuration.
  int cycle_minutes = 15;
  // Days of intraday history requested from the data service per symbol.
  int lookback_days = 2;
  // PKR committed per signal when `capital_allocation` is unset.
  double position_notional = 100000.0;
  // When set, the money per signal is the current equity times this fraction.
  std::optional<double> capital_allocation = std::nullopt;
  // Lot size in shares: target quantities are whole lots and fills cut buys to whole lots.
  int min_lot = 1;
  // Starting cash in PKR; unset or 0 means 1,000,000.
  std::optional<double> initial_cash = std::nullopt;
  // Root of the engine's files: "<log_dir>/streams", default CSV paths, session and telemetry
  // files. Relative paths are relative to the working directory.
  std::filesystem::path log_dir = "logs";
  // Base URL of the backend; enables the backend client, order and execution calls, backend
  // telemetry and, with a token and an account, the account-update listener.
  std::optional<std::string> backend_url = std::nullopt;
  // Kept for callers that set it; the engine does not read it.
  std::string backend_endpoint = "/live/metrics";
  // Backend token, sent as the header "X-Korvane-Token". A secret: never printed or logged.
  std::optional<std::string> api_token = std::nullopt;
  // Backend account id for the telemetry client, the backend client and the account listener.
  std::optional<std::string> account_id = std::nullopt;
  // Passed to the telemetry client and the backend client.
  bool use_jwt_auth = false;
  // When true, construction refuses a configuration whose `api_token` is empty.
  bool require_token = false;
  // Percent of VWAP change above which the window's bias is "BUY" (below its negative "SELL").
  double bias_threshold_pct = 0.1;
  // Cache flag handed to the intraday history loads.
  bool use_cache = false;
  // When false, a warm-start cycle prints no console metrics report.
  bool verbose_warm_start = false;
  // Kept for callers that set it; the engine does not read it.
  bool record_warm_start_trades = true;
  // Seconds; when set, cycles are paced by this fixed pause instead of the cycle boundary.
  std::optional<double> fast_sleep_seconds = std::nullopt;
  // Slippage applied to execution prices, in basis points.
  double slippage_bps = 0.0;
  // Commission per share traded, in PKR.
  double commission_per_share = 0.0;
  // Commission as a fraction of traded notional (0.0015 is 0.15 %).
  double commission_pct_notional = 0.0015;
  // Start with account restore and the session's history; the session mode is "live-warm".
  bool warm_start = false;
  // Kept for callers that set it; the engine does not read it.
  bool reset_account = false;
  // Names the paper account and the default CSV files; passed to the telemetry and backend
  // clients. Must be usable as one path component.
  std::string user_id = "default";
  // Allows sells beyond the held quantity; also passed to the portfolio service.
  bool allow_short = false;
  // True prints the full metrics block each cycle instead of one compact line.
  bool detailed_logs = false;
  // At construction, true turns `detailed_logs` on; nothing else reads it.
  bool verbose = false;
  // Metrics CSV; unset means "<log_dir>/<user_id>-<bot_id>-metrics.csv".
  std::optional<std::filesystem::path> metrics_path = std::nullopt;
  // Trades CSV; unset means "<log_dir>/<user_id>-<bot_id>-trades.csv".
  std::optional<std::filesystem::path> trades_path = std::nullopt;
  // Percent price change from which the batch cycle logs a symbol's price line.
  double price_log_threshold_pct = 0.25;
  // Change of unrealised profit (PKR) from which the batch cycle logs the line.
  double unrealized_log_threshold = 250.0;
  // Each session-baseline refresh (at a change of market day) also resets the metrics
  // baseline; the name notwithstanding it does not depend on a warm start.
  bool reset_session_metrics_on_warm_start = true;
  // The backend is never the source of truth: no account listener, no backend telemetry.
  bool local_mode = false;
  // Seconds between revaluations; 0 or less starts no revaluation task.
  int revaluation_interval = 30;
  // Kept for callers that set it; the engine does not read it.
  bool allow_immediate_execution = true;

  bool operator==(const EngineConfig&) const = default;

  // The 35 field names in record order.
  static std::span<const std::string_view> field_names();

  // Builds a record from a JSON object whose keys are field names; missing keys keep their
  // defaults, null clears an optional field. Throws platform::errors::TypeError naming the
  // key when `options` is not an object, a key is not a field, or a value has the wrong
  // kind (whole numbers for the integer fields; numbers, text, booleans as the field needs).
  static EngineConfig from_json(const common::json::Json& options);
  // Same for JSON text. Throws std::invalid_argument when the text is not JSON.
  static EngineConfig from_json_text(std::string_view text);

  // Sets one field from a JSON value, with the rules of from_json.
  void set(std::string_view name, const common::json::Json& value);
};

}  // namespace stelvo::trader_core::execution::cycle_engine
