// Publication of the engine's state: the report of each batch cycle (followed by the
// portfolio update to the backend-client slot) and the out-of-cycle snapshot.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/portfolio_update_sender.hpp"
#include "stelvo/trader_core/execution/cycle_engine/report_format.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

using platform::engine_utils::log_line;
using platform::telemetry::CycleReport;

namespace {

// Returns a reference into payload, so the result must not outlive it. A payload that is not an
// object, or lacks the key, throws std::invalid_argument naming the key; an entry that is present
// but null passes this check.
const Json& required_entry(const Json& payload, const char* key) {
  if (!payload.is_object() || !payload.contains(key)) {
    throw std::invalid_argument(
        fmt::format("The cycle record to publish has no \"{}\" entry", key));
  }
  return payload[key];
}

// The day's trades as a list of its own: a non-empty list as given, else an empty one.
Json trades_list(const std::optional<Json>& trades) {
  return trades && trades->is_array() && !trades->empty() ? *trades : Json::array();
}

}  // namespace

// Reads the cycle record, publishes the report to telemetry, then hands a smaller update to the
// backend sender. A missing entry throws to the caller before either has gone out, whereas an
// exception from the backend step is caught and logged.
void TradingEngine::_publish_cycle(const DateTime& ts, const Json& payload, const PriceMap& prices,
                                   const Json& trades, const Json& batches,
                                   const PublishCycleOptions& options) {
  const double equity = report_format::number_from(required_entry(payload, "equity"), "equity");
  const double cash = report_format::number_from(required_entry(payload, "cash"), "cash");
  const double positions_value =
      report_format::number_from(required_entry(payload, "positions_value"), "positions_value");
  const Json& metrics = required_entry(payload, "metrics");
  const Json& positions = required_entry(payload, "positions");

  // Starts as an object so that a cycle without prices publishes {} and not null.
  Json price_map = Json::object();
  for (const auto& [symbol, price] : prices) price_map[symbol] = static_cast<double>(price);

  CycleReport report{.bot_id = bot_id,
                     .timestamp = ts,
                     .status = "ok",
                     .equity = equity,
                     .cash = cash,
                     .positions_value = positions_value,
                     .metrics = metrics,
                     .positions = positions,
                     .trades = trades,
                     .prices = std::move(price_map),
                     .batches = batches,
                     .total_fees = options.total_fees,
                     .avg_slippage_bps = options.avg_slippage_bps,
                     .recent_trades = trades_list(options.recent_trades),
                     .initial_cash = portfolio->initial_cash()};

  log_line(fmt::format("[{}] Publishing cycle report: equity={:.2f}, positions={}", bot_id, equity,
                       positions.size()));
  if (_telemetry) _telemetry->publish(report);

  // A local copy of the pointer: the client tested here is the one handed to the sender, and it
  // stays alive meanwhile. Without a client the cycle ends with the telemetry report.
  const auto client = _backend_client;
  if (!client) return;
  try {
    // The sender is made on the first cycle that has a client and reused afterwards. It is given
    // _backend_calls, the lock the execution replay holds around its own backend request.
    if (!_portfolio_updates) _portfolio_updates = std::make_shared<PortfolioUpdateSender>(_backend_calls);
    // Sent by the worker, which prints the outcome; the loop goes on at once.
    _portfolio_updates->send(client,
                             platform::backend_client::PortfolioUpdate{
                                 .equity = equity,
                                 .cash = cash,
                                 .positions = positions,
                                 .positions_value = positions_value,
                                 .timestamp = ts,
                                 .status = "ok",
                                 .recent_trades = trades_list(options.recent_trades),
                                 .initial_cash = portfolio->initial_cash()},
                             bot_id);
  } catch (const std::exception& e) {
    // Reached only by exceptions thrown here, while making the sender or handing over the update.
    // Telemetry already has the report by then, so the cycle goes on.
    log_line(fmt::format("[{}] ⚠ Warning: Failed to send portfolio update to backend: {}", bot_id,
                         e.what()));
  }
}

// Blocks until the sender reports itself idle. Returns at once when no sender exists, as when no
// cycle has yet had a backend client.
void TradingEngine::_wait_for_portfolio_updates() {
  if (_portfolio_updates) _portfolio_updates->wait_idle();
}

// Builds its report from the portfolio's current summary instead of a cycle record, with the
// status the caller gives. It goes to telemetry alone; no portfolio update is sent to the backend.
void TradingEngine::_publish_snapshot(const DateTime& ts, const std::string& status) {
  const PortfolioSummary summary = portfolio->get_summary();
  Json recent_trades = _get_recent_trades();
  if (!recent_trades.is_array()) recent_trades = Json::array();

  // Only the cumulative result is set, open positions included: 120 realized and -20 unrealized
  // give 100. The other metrics keep their defaults.
  const TradeMetrics zeroed{.cumulative_pnl = summary.realized_pnl + summary.unrealized_pnl};
  Json positions = Json::array();
  for (const auto& p : summary.positions) positions.push_back(p.to_json());
  const double equity = summary.equity;
  const double cash = summary.cash;

  // The positions' value is derived as equity less cash, floored at zero: equity 10000 with cash
  // 4000 gives 6000, while equity 900 with cash 1000 gives 0, not -100. Trades, prices and batches
  // are empty because no cycle stands behind this report, and initial_cash is left at its default.
  CycleReport report{.bot_id = bot_id,
                     .timestamp = ts,
                     .status = status,
                     .equity = equity,
                     .cash = cash,
                     .positions_value = std::max(equity - cash, 0.0),
                     .metrics = zeroed.to_json(),
                     .positions = std::move(positions),
                     .trades = Json::array(),
                     .prices = Json::object(),
                     .batches = Json::array(),
                     .total_fees = 0.0,
                     .avg_slippage_bps = 0.0,
                     .recent_trades = std::move(recent_trades)};
  if (_telemetry) _telemetry->publish(report);
}

}  // namespace stelvo::trader_core::execution::cycle_engine
