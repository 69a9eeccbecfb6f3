// Return and risk measures over an equity series or a series of period returns.
//
// Pure functions without state or input/output. Too-short or degenerate input
// gives no value (std::nullopt), an empty vector or the all-zero drawdown
// summary, never an error, so a report can show a gap instead of failing.
//
// Units: returns and volatility are fractions (0.01 is one per cent); the
// drawdown percentage and the growth rate are percentages. Rounding is half to
// even on the double's exact value: 4 decimals for the Sharpe and Sortino ratios
// and volatility, 2 for the drawdown percentage and the growth rate; returns and
// the absolute drawdown are not rounded.
//
// Mean is the arithmetic mean; standard deviation is the sample deviation
// (n - 1 in the denominator). Sums use pairwise summation, so long series keep
// their accuracy. Each function reads its input at most twice and allocates
// nothing except the result of calculate_returns.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "stelvo/common/json.hpp"

namespace stelvo::trader_core::utils::risk {

// Trading periods in a year, the default annualisation factor for daily returns.
inline constexpr int kPeriodsPerYear = 252;

// The largest fall of an equity series from its running peak.
struct DrawdownSummary {
  // Largest fall from the running peak, in value units; not rounded.
  double max_drawdown = 0.0;
  // The same fall as a percentage of the peak it fell from, rounded to 2 decimals;
  // 0.0 when that peak was not positive.
  double max_drawdown_pct = 0.0;
  // The running peak at the end of the series (its highest value), which may be a
  // high reached after the trough.
  double peak_value = 0.0;
  // The value at which the largest fall was reached.
  double trough_value = 0.0;
  // Index of the first occurrence of the highest value.
  std::size_t peak_index = 0;
  // Index of the trough.
  std::size_t trough_index = 0;

  bool operator==(const DrawdownSummary&) const = default;

  // The record with its frozen keys in this order: "max_drawdown",
  // "max_drawdown_pct", "peak_value", "trough_value", "peak_index", "trough_index".
  common::json::Json to_json() const;
};

// Annualised Sharpe ratio: (mean × periods_per_year − risk_free_rate) /
// (sample std × periods_per_year^0.5), rounded to 4 decimals. `risk_free_rate` is an
// annual fraction, subtracted unchanged from the annualised mean.
// No value for fewer than 2 returns, a zero deviation or periods_per_year 0.
// Throws std::invalid_argument when periods_per_year is negative.
std::optional<double> calculate_sharpe_ratio(std::span<const double> returns,
                                             double risk_free_rate = 0.0,
                                             int periods_per_year = kPeriodsPerYear);

// Annualised Sortino ratio: like the Sharpe ratio, but the deviation is the sample
// deviation of the returns strictly below `risk_free_rate` (compared unchanged with
// the per-period returns), around their own mean. The numerator uses the mean of
// all returns. No value for fewer than 2 returns, fewer than 2 downside returns, a
// zero downside deviation or periods_per_year 0.
// Throws std::invalid_argument when periods_per_year is negative.
std::optional<double> calculate_sortino_ratio(std::span<const double> returns,
                                              double risk_free_rate = 0.0,
                                              int periods_per_year = kPeriodsPerYear);

// The largest fall by value from the running peak (strictly greater falls replace
// earlier ones; on equal highs the first stays the peak). Fewer than 2 values give
// the zero summary with peak and trough both the first value (0.0 when empty).
DrawdownSummary calculate_max_drawdown(std::span<const double> portfolio_values);

// Annualised volatility: sample std × periods_per_year^0.5, rounded to 4 decimals
// (0.2245 is 22.45 per cent). Constant returns give 0.0; fewer than 2 returns no value.
// Throws std::invalid_argument when periods_per_year is negative.
std::optional<double> calculate_volatility(std::span<const double> returns,
                                           int periods_per_year = kPeriodsPerYear);

// Simple period returns (v[i] − v[i−1]) / v[i−1], one per step whose previous value
// is positive (other steps add nothing), not rounded. Fewer than 2 values: empty.
std::vector<double> calculate_returns(std::span<const double> portfolio_values);

// Compound annual growth rate in per cent: ((final / initial)^(365 / days) − 1) × 100,
// rounded to 2 decimals. No value when initial_value <= 0, final_value <= 0 or
// days <= 0. A factor below the double range gives −100.0.
// Throws std::overflow_error, naming the inputs, when the annualised factor exceeds
// the double range (a large gain over very few days).
std::optional<double> calculate_cagr(double initial_value, double final_value, long long days);

}  // namespace stelvo::trader_core::utils::risk
