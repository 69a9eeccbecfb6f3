// Rolling, recursive and cumulative statistics over one column of doubles: the building
// blocks that the indicator functions and the indicator strategies share. Each is one
// O(n) pass over the column (the mean absolute deviation excepted, which costs the window
// length per row), and each row's value depends only on that row and earlier ones, so a
// longer table with the same first rows gives the same values on those rows.
//
// Missing values are NaN. The rules, the same everywhere:
// - A rolling statistic over a window of n rows is present only where all n rows of the
//   window are present: the first n - 1 rows are missing, and a missing value makes the
//   n rows whose window holds it missing. There is no shorter warm-up window.
// - A window whose n values are all equal gives exactly that value as its mean, n times it
//   as its sum (so exactly 0 for zeros) and exactly 0 as its deviation, whatever rounding
//   the running sums carried before.
// - The recursive mean starts at the first present value and weights a value after a gap
//   by the gap's length (see ewm_mean).
//
// The functions that write into `out` require out.size() == x.size() and `out` not to
// overlap the inputs; the ones that return a vector allocate it. Windows below 1 are
// refused with std::invalid_argument naming the window. No function keeps state; all may
// run on any thread at the same time.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace stelvo::common::series {

inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Throws std::invalid_argument "<name> must be at least 1, got <window>." for window < 1.
void require_window(long long window, std::string_view name = "window");

// Sum of the window's values.
void rolling_sum(std::span<const double> x, std::size_t window, std::span<double> out);
std::vector<double> rolling_sum(std::span<const double> x, std::size_t window);

// Arithmetic mean of the window's values.
void rolling_mean(std::span<const double> x, std::size_t window, std::span<double> out);
std::vector<double> rolling_mean(std::span<const double> x, std::size_t window);

// Mean and standard deviation of the window, in one pass. The deviation divides the sum of
// squared deviations by (window - ddof): ddof 1 is the sample deviation, ddof 0 the
// population deviation. With window - ddof <= 0 (one value, sample deviation) the
// deviation is missing on every row; the mean is not affected.
void rolling_mean_std(std::span<const double> x, std::size_t window, int ddof,
                      std::span<double> mean, std::span<double> std);
// The deviation alone.
void rolling_std(std::span<const double> x, std::size_t window, int ddof, std::span<double> out);
std::vector<double> rolling_std(std::span<const double> x, std::size_t window, int ddof = 1);

// Largest / smallest value of the window. Costs O(1) per row whatever the window.
void rolling_max(std::span<const double> x, std::size_t window, std::span<double> out);
void rolling_min(std::span<const double> x, std::size_t window, std::span<double> out);
std::vector<double> rolling_max(std::span<const double> x, std::size_t window);
std::vector<double> rolling_min(std::span<const double> x, std::size_t window);

// Mean absolute deviation around the window's own mean: with m the mean of the window's
// values x1..xn, (|x1 - m| + ... + |xn - m|) / n. `mean` is the rolling mean of x over the
// same window (rolling_mean's output); `out` may not alias it. Costs `window` per row.
void rolling_mean_abs_dev(std::span<const double> x, std::size_t window,
                          std::span<const double> mean, std::span<double> out);

// Recursive exponential mean with smoothing factor alpha (0 < alpha <= 1):
// - rows before the first present value are missing; that value starts the mean;
// - a present value x equal to the mean keeps it exactly; otherwise, after k missing rows
//   (k = 0 without a gap), the mean becomes (w*m + alpha*x) / (w + alpha) with
//   w = (1 - alpha)^(k+1), which for k = 0 is the plain (1 - alpha)*m + alpha*x;
// - a missing value after the start repeats the current mean.
// Throws std::invalid_argument naming alpha when it lies outside (0, 1].
void ewm_mean(std::span<const double> x, double alpha, std::span<double> out);
std::vector<double> ewm_mean(std::span<const double> x, double alpha);

// Wilder's smoothing over `window` rows: missing until `window` values have been present
// without a gap since the first present value; then the simple mean of those values on
// that row, and m + (x - m) / window on each later row, computed as
// (1 - 1/window) * m + x / window (a value equal to m leaves it exactly). A missing value
// after the start repeats the current value (the average of the true range and of RSI
// gains and losses).
void wilder_mean(std::span<const double> x, std::size_t window, std::span<double> out);
std::vector<double> wilder_mean(std::span<const double> x, std::size_t window);

// x[i] - x[i - lag]; the first `lag` rows are missing.
void diff(std::span<const double> x, std::size_t lag, std::span<double> out);
// x[i - lag] (a shift down by `lag` rows); the first `lag` rows are missing.
void shift(std::span<const double> x, std::size_t lag, std::span<double> out);
// x[i] / x[i - lag] - 1; the first `lag` rows are missing.
void pct_change(std::span<const double> x, std::size_t lag, std::span<double> out);
// Running sum from the first row that steps over missing values: a missing row reads
// missing and later rows leave it out of their sums.
void cumsum(std::span<const double> x, std::span<double> out);

}  // namespace stelvo::common::series
