// The buy-and-hold benchmark of a backtest: the initial cash split equally over the
// backtest's symbols, each bought once at its first open of the window, valued every
// calendar day at its last close, charged the exchange's fees and custody, and (by default)
// sold at the end. Also the fee settings every backtest reads.
//
// Pure calculations in the caller's thread: nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/trader_core/data/candle_frame.hpp"

namespace stelvo::trader_core::backtesting::hold_baseline {

using common::json::Json;
using data::candle_frame::CandleFrameMap;

// The exchange fee model of a backtest and its closing rule. Amounts in PKR.
struct FeeSettings {
  // Master switch. True: percentage commission plus per-share commission, and the CDC fees
  // and capital gains tax their own switches enable. False: per-share plus
  // commission_pct_notional only; no CDC fee, custody or tax.
  bool enable_detailed_fees = true;
  bool enable_cdc_transaction_fee = true;  // CDC fee on each trade (detailed model only)
  bool enable_cdc_custody_fee = true;      // daily custody on the held value (detailed only)
  bool enable_cgt = true;                  // capital gains tax on profitable sales (detailed)
  bool is_filer = true;                    // tax-filer status for the tax rate
  double commission_rate = 0.15;           // per cent of the trade value (detailed model)
  std::optional<double> commission_per_share{};     // PKR per share, both models; absent = 0
  std::optional<double> commission_pct_notional{};  // fraction of the value (simple model)
  std::optional<double> min_lot{};  // trading unit in shares; absent, 0 or < 1 count as 1
  bool liquidate_at_end = true;     // sell every position at the end of the window
  bool operator==(const FeeSettings&) const = default;
};

// The five fee totals of a benchmark run, PKR.
struct BenchmarkFeeSummary {
  double total_commission = 0.0;
  double total_cdc_transaction_fees = 0.0;
  double total_cgt = 0.0;
  double total_cdc_custody_fees = 0.0;
  double total_fees = 0.0;
  bool operator==(const BenchmarkFeeSummary&) const = default;
  // Keys in the order above (frozen).
  Json to_json() const;
};

// Commission of one trade of `qty` shares worth `trade_value`, unrounded.
double _calc_commission(double trade_value, std::int64_t qty, const FeeSettings& config);
// CDC transaction fee of one trade (with its 5.0 PKR minimum), 0.0 unless the detailed
// model and the CDC switch are on.
double _calc_cdc_fee(double trade_value, const FeeSettings& config);
BenchmarkFeeSummary _zero_fee_summary();
// The trading unit: max(1, integer part of min_lot).
std::int64_t trading_unit(const FeeSettings& config);

struct BenchmarkPosition {
  std::int64_t qty = 0;
  double avg_cost = 0.0;  // entry price per share, fees excluded
};

// One calendar day of the holding period; amounts rounded to 2 decimals.
struct BenchmarkEquityPoint {
  std::string ts;  // the day at midnight UTC, "2024-03-01T00:00:00+00:00"
  double equity = 0.0;
  double cash = 0.0;
  double positions_value = 0.0;
  double unrealized_pnl = 0.0;
  bool operator==(const BenchmarkEquityPoint&) const = default;
};

struct HoldBaselineResult {
  double total_return_pct = 0.0;
  double final_equity = 0.0;
  std::optional<double> sharpe_ratio{};
  double max_drawdown_pct = 0.0;
  double volatility_pct = 0.0;
  std::optional<double> cagr_pct{};
  std::vector<BenchmarkEquityPoint> equity_curve{};
  std::vector<std::string> symbols_used{};
  std::vector<std::string> skipped_symbols{};
  BenchmarkFeeSummary fee_summary{};
  std::int64_t trades_count = 0;
  double avg_exposure_pct = 0.0;
  // The twelve keys in the order above (frozen); absent figures are null.
  Json to_json() const;
};

// The benchmark over `data_map` (bars by upper-case symbol, `datetime` ISO text) for
// `symbols` in the window of the date texts `start_date`..`end_date` (first ten characters,
// both included). Symbols without rows, with a non-positive first open or too little money
// for one unit are listed in skipped_symbols. Throws std::invalid_argument for a held
// symbol's datetime that is no date, and when one window text carries an offset and the
// other does not.
HoldBaselineResult compute_hold_baseline(const CandleFrameMap& data_map,
                                         const std::vector<std::string>& symbols,
                                         const std::string& start_date,
                                         const std::string& end_date, double initial_cash,
                                         const FeeSettings& config);

// One symbol's bars by UTC instant (a CSV file's bars as its reader gives them): the same
// benchmark as from a table whose `datetime` texts are these instants written in UTC
// ("2024-03-01T04:30:00+00:00"), read without any text.
struct InstantSeries {
  std::string symbol;  // upper case
  std::span<const common::datetime::Instant> at;
  std::span<const double> open;
  std::span<const double> close;
};

// The benchmark over `series` and `data_map` together: a symbol is looked up in `series`
// first. Same rules and failures as above; `start_date` and `end_date` must begin with a
// YYYY-MM-DD date when a held symbol comes from `series` (std::invalid_argument otherwise).
HoldBaselineResult compute_hold_baseline(const CandleFrameMap& data_map,
                                         const std::vector<InstantSeries>& series,
                                         const std::vector<std::string>& symbols,
                                         const std::string& start_date,
                                         const std::string& end_date, double initial_cash,
                                         const FeeSettings& config);

// The entry quantity of one symbol: the largest multiple of `unit` not above
// floor(allocation / price / unit) × unit whose cost (value, commission, CDC fee) fits the
// allocation, the quantity the one-unit step-down from there finds, found in closed form
// and checked by that rule. 0 when not one unit fits.
std::int64_t entry_quantity(double allocation, double price, std::int64_t unit,
                            const FeeSettings& config);

}  // namespace stelvo::trader_core::backtesting::hold_baseline
