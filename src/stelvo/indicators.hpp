// Indicator functions for users who write their own strategies: SMA, EMA, VWAP, RSI, MACD
// and BollingerBands, in that order, the module's whole interface. Pure calculations on
// number series (common/table `Series`: float values with row labels, NaN for a missing
// value) and tables; every result has the input's length and row labels (for VWAP, the
// table's rows) and the input is never modified. The system's own strategies do not call
// them; they share the same kernels (common/series, common/bar_stats).
//
// Windows count rows, not time: a window of `period` ending at row i holds rows
// i - period + 1 to i.
//
// Periods below 1 are refused with std::invalid_argument naming the argument ("period must
// be at least 1, got 0."); for EMA only when no alpha is given. Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "stelvo/common/table.hpp"

namespace stelvo::indicators {

using common::table::Series;
using common::table::Table;

// Simple moving average: the mean of the `period` values of the window ending at each row;
// missing on the first period - 1 rows and on every row whose window holds a missing value.
Series SMA(const Series& data, int period);

// Exponential moving average in its recursive form, with smoothing factor alpha when given
// (period is then not used) or 2 / (period + 1). Leading missing values give missing rows;
// the first present value starts the average; each later value x gives
// (1 - a) * previous + a * x; a missing value repeats the previous output, and the next
// present value after k missing rows gives ((1 - a)^(k+1) * previous + a * x) /
// ((1 - a)^(k+1) + a). No warm-up. Throws std::invalid_argument for an alpha outside (0, 1].
Series EMA(const Series& data, int period, std::optional<double> alpha = std::nullopt);

// Volume-weighted average price, cumulative from the table's first row: running sum of
// price * volume over running sum of volume. A row whose price or volume is missing is
// missing and its terms are left out of later sums (a present volume still counts toward
// the running volume); rows while the running volume is 0 are missing. Reads numeric
// columns (floats, integers, numeric text). Throws std::invalid_argument "DataFrame must
// have '<price_col>' and '<volume_col>' columns" when either column is absent.
Series VWAP(const Table& df, std::string_view price_col = "price",
            std::string_view volume_col = "volume");

// Relative strength index with simple moving averages of gains and losses over `period`
// rows (the first row and rows next to a missing value count as no change): 100 with gains
// and no losses, 0 with losses and no gains, missing for a flat window and on the first
// period - 1 rows.
Series RSI(const Series& data, int period = 14);

// The three MACD series, in this order.
struct MACDLines {
  Series macd;       // EMA(data, fast_period) - EMA(data, slow_period)
  Series signal;     // EMA of the MACD line with signal_period
  Series histogram;  // macd - signal
};
// All three have values from the first present value of `data` on (0 on that row).
MACDLines MACD(const Series& data, int fast_period = 12, int slow_period = 26,
               int signal_period = 9);

// The three Bollinger bands, in this order.
struct Bands {
  Series upper;   // middle + deviation * std_dev
  Series middle;  // SMA(data, period)
  Series lower;   // middle - deviation * std_dev
};
// Deviation: the sample standard deviation (divisor period - 1) of the same window, so with
// period 1 the upper and lower bands are missing on every row.
Bands BollingerBands(const Series& data, int period = 20, double std_dev = 2.0);

}  // namespace stelvo::indicators
