// Performance figures of a bot's account: returns, risk ratios, drawdown, exposure and
// turnover, computed from the portfolio service's equity snapshots and trades.
//
// Definitions (all percentages in percent units, rounded to 2 decimals half to even; the
// ratios come rounded to 4 decimals from the risk module):
// - base: `initial_capital` when given and positive, else the account's starting cash.
// - today: the wall-clock date of `timestamp`. Daily closes are the last snapshot of each
//   earlier day; the previous close is the last of them, or the base when there is none.
// - daily series: base, the daily closes, the current equity. Sharpe, Sortino and
//   volatility are those of its returns, 252 periods a year.
// - session series: previous close, today's snapshots, the current equity (which replaces a
//   snapshot stamped exactly `timestamp`). The session Sharpe ratio is that of its returns,
//   annualised as if every trading day had as many periods as this session so far.
// - max_drawdown_pct: over base, the daily closes and the session's points.
// - total/cumulative return: equity against the base; daily/session return: equity
//   against the previous close.
// - win_loss_ratio: today's trades with a realised gain over those with a realised loss,
//   available when there is at least one loss; turnover: today's traded notional over
//   equity; exposure: gross market value of the positions over equity.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/platform/portfolio_service.hpp"

namespace stelvo::platform::portfolio_metrics {

using common::datetime::DateTime;
using common::json::Json;
using portfolio_service::EquityPoint;
using portfolio_service::PortfolioService;
using portfolio_service::PositionValuation;
using portfolio_service::PriceMap;

// The portfolio metrics proper, as reports and telemetry carry them. Fields are declared in
// the order callers build the record with designated initialisers; the JSON keys (frozen)
// are the field names in this order. A ratio whose flag is false is unavailable and reads 0.
struct TradeMetrics {
  double realized_pnl = 0.0;    // PKR
  double unrealized_pnl = 0.0;  // PKR
  double total_return_pct = 0.0;
  double daily_return_pct = 0.0;
  double session_return_pct = 0.0;
  double cumulative_return_pct = 0.0;
  double sharpe_ratio = 0.0;
  double session_sharpe_ratio = 0.0;
  double sortino_ratio = 0.0;
  double max_drawdown_pct = 0.0;
  double volatility_pct = 0.0;  // annualised, percent
  double win_loss_ratio = 0.0;
  double exposure_pct = 0.0;
  double turnover_pct = 0.0;
  double cumulative_pnl = 0.0;  // PKR, realised plus unrealised
  bool sharpe_ratio_available = false;
  bool session_sharpe_ratio_available = false;
  bool sortino_ratio_available = false;
  bool volatility_available = false;
  bool win_loss_ratio_available = false;

  bool operator==(const TradeMetrics&) const = default;

  Json to_json() const;
  // Reads a record of metrics. Numbers (or numeric text) are read under the field names; an
  // absent or null value reads 0.0, except that "session_return_pct" falls back to
  // "daily_return_pct" and "cumulative_return_pct" to "total_return_pct". A flag is its own
  // key's value when present and not null, else whether the ratio's key holds a non-null
  // value. Throws std::invalid_argument naming the key for a value of another kind, and for
  // a `record` that is not an object.
  static TradeMetrics from_json(const Json& record);
};

struct PortfolioMetricsOptions {
  // The moment the figures stand for; snapshots after it are ignored. Its wall-clock date
  // is "today" (a naive time is read as UTC for the trade window).
  DateTime timestamp{};
  // Marks for the current valuation (see PortfolioService::get_valuation).
  PriceMap latest_prices{};
  // Base of the returns, PKR; absent, zero or negative means the account's starting cash.
  std::optional<double> initial_capital{};
  // Today's trades as records with "quantity", "price" and "pnl_realized"; when given they
  // replace the stored trades of today for the win/loss ratio and the turnover.
  std::optional<Json> trades_snapshot{};
  // How many of the latest equity snapshots the result carries.
  std::int64_t equity_curve_limit = 500;
};

// Result of compute_portfolio_metrics. JSON keys (frozen), in this order: "metrics" (the
// TradeMetrics object), the thirteen figures "total_return_pct" … "cumulative_pnl" in
// TradeMetrics order (an unavailable ratio as null), "equity", "cash", "positions_value",
// "realized_pnl", "unrealized_pnl", "positions" (position rows), "equity_curve".
struct PortfolioMetrics {
  TradeMetrics metrics{};
  double equity = 0.0;
  double cash = 0.0;
  double positions_value = 0.0;
  double realized_pnl = 0.0;
  double unrealized_pnl = 0.0;
  std::vector<PositionValuation> positions{};
  std::vector<EquityPoint> equity_curve{};  // oldest first

  Json to_json() const;
};

// Values the account at `options.latest_prices` and computes its figures (definitions at
// the top of this header). Reads the store only; database errors reach the caller.
// Throws std::invalid_argument for a trades_snapshot that is not an array of objects or
// holds a value of the wrong kind.
PortfolioMetrics compute_portfolio_metrics(const PortfolioService& portfolio,
                                           const PortfolioMetricsOptions& options);

}  // namespace stelvo::platform::portfolio_metrics
