// Indicator statistics over bar columns (high, low, close, volume), built on the rolling
// and recursive blocks of common/series with the same missing-value rules. These are the
// computations that the indicator functions and the indicator strategies run; each writes
// into outputs the caller holds (out.size() == the inputs' size, no overlap with the
// inputs unless a function says otherwise) and costs O(n), the commodity channel index
// excepted (O(n * window)). Windows below 1 are refused with std::invalid_argument naming
// the window. Stateless; any thread.
#pragma once

#include <cstddef>
#include <span>

namespace stelvo::common::bar_stats {

// True range: the largest of high - low, |high - previous close| and |low - previous
// close| among those that are present (the first row has no previous close, so it is
// high - low); missing only when all three are.
void true_range(std::span<const double> high, std::span<const double> low,
                std::span<const double> close, std::span<double> out);

// Simple mean of the true range over `window` rows (a rolling mean, not Wilder's
// smoothing): missing unless all `window` true ranges of the window are present.
void average_true_range(std::span<const double> high, std::span<const double> low,
                        std::span<const double> close, std::size_t window,
                        std::span<double> out);

// Wilder's average true range: the true range under Wilder's smoothing over `window` rows
// (common/series wilder_mean), in one pass without a stored column of true ranges.
void wilder_average_true_range(std::span<const double> high, std::span<const double> low,
                               std::span<const double> close, std::size_t window,
                               std::span<double> out);

// Stochastic %K: ((close - lowest low) / (highest high - lowest low)) * 100 over `window`
// rows, missing where that range is exactly 0 or a window value is missing.
void stochastic_k(std::span<const double> high, std::span<const double> low,
                  std::span<const double> close, std::size_t window, std::span<double> out);

// Williams %R: ((highest high - close) / (highest high - lowest low)) * -100 over `window`
// rows, missing where that range is exactly 0 or a window value is missing.
void williams_r(std::span<const double> high, std::span<const double> low,
                std::span<const double> close, std::size_t window, std::span<double> out);

// Commodity channel index over `window` rows: typical price TP = (high + low + close) / 3,
// (TP - mean of TP) / (0.015 * mean absolute deviation of TP around the window's own
// mean); missing where the deviation is exactly 0 or a window value is missing.
void commodity_channel_index(std::span<const double> high, std::span<const double> low,
                             std::span<const double> close, std::size_t window,
                             std::span<double> out);

// On-balance volume: a running sum from the first row of volume * s, where s is 1 when
// the close rose against the previous row, -1 when it fell, 0 otherwise (first row, an
// unchanged close, a missing close on either row). A row whose volume is missing reads
// missing and adds nothing. Volumes are taken as given (clamp negatives before calling
// when they must count as 0).
void on_balance_volume(std::span<const double> close, std::span<const double> volume,
                       std::span<double> out);

// Relative strength index with simple means: with change = x[i] - x[i-1] (none on the
// first row or next to a missing value, counted as 0), gains and losses averaged over
// `window` rows by simple means, 100 - 100 / (1 + gain / loss): 100 for gains without
// losses, 0 for losses without gains, missing for a window with neither and on the first
// window - 1 rows.
void simple_rsi(std::span<const double> x, std::size_t window, std::span<double> out);

// Relative strength index with Wilder's averages: AG and AL are Wilder's smoothing
// (common/series wilder_mean) over `window` rows of the gains max(change, 0) and losses
// max(-change, 0), where change = x[i] - x[i-1] is missing on the first row and next to a
// missing value (the averages step over it); 100 - 100 / (1 + AG / AL), computed as
// 100 * AG / (AG + AL); 100 where AL is 0.
void wilder_rsi(std::span<const double> x, std::size_t window, std::span<double> out);

// MACD with recursive exponential means (common/series ewm_mean) of smoothing 2/(span+1):
// line = fast mean - slow mean, signal = mean of the line over `signal_span`, histogram =
// line - signal. One pass for all three.
void macd(std::span<const double> x, std::size_t fast_span, std::size_t slow_span,
          std::size_t signal_span, std::span<double> line, std::span<double> signal,
          std::span<double> histogram);

// Bollinger bands over `window` rows: middle = rolling mean, upper/lower = middle +/-
// width * standard deviation with divisor (window - ddof) (1: sample, 0: population).
void bollinger_bands(std::span<const double> x, std::size_t window, double width, int ddof,
                     std::span<double> upper, std::span<double> middle,
                     std::span<double> lower);

}  // namespace stelvo::common::bar_stats
