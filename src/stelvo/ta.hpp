// The technical-analysis indicator library of the weighted-momentum strategies: the seven
// indicator kinds they score bars with, by their standard definitions, over bar columns
// (spans of doubles, NaN for a missing value) into outputs the caller holds
// (out.size() == the inputs' size, no overlap). Each is one O(n) pass on the shared kernels
// of common/series and common/bar_stats, with their missing-value rules: a rolling
// statistic is missing until its window is full and wherever its window holds a missing
// value; Wilder's smoothing starts with the simple mean of its first `window` values and
// then moves by (x - m) / window (common/series wilder_mean: computed as
// (1 - 1/window) * m + x / window). Windows below 1 are refused with std::invalid_argument
// naming the window. Stateless; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace stelvo::ta {

// The indicator kinds this library supplies, in the order trend, momentum, volatility,
// volume: "sma", "macd", "rsi", "stoch", "bollinger", "atr", "obv".
const std::array<std::string_view, 7>& indicator_kinds();

// Simple moving average: the mean of the window's values (missing on the first window - 1
// rows).
void sma(std::span<const double> close, std::size_t window, std::span<double> out);

// Wilder's relative strength index: 100 - 100 / (1 + AG / AL), AG and AL Wilder's averages
// of the close-to-close gains and losses over `window` rows; 100 where AL is 0. The first
// value is on row `window` (the first change is on row 1); a missing close makes the
// changes beside it missing, which the averages step over.
void rsi(std::span<const double> close, std::size_t window, std::span<double> out);

// Stochastic oscillator %K: 100 * (close - lowest low) / (highest high - lowest low) over
// `window` rows; missing where that range is 0 (no %D).
void stoch_k(std::span<const double> high, std::span<const double> low,
             std::span<const double> close, std::size_t window, std::span<double> out);

// MACD: exponential average of the close over `fast` rows minus the one over `slow` rows
// (smoothing 2 / (span + 1), started at the first close, no warm-up gap), its signal line
// (the same average of the line over `signal` rows) and the histogram line - signal.
void macd(std::span<const double> close, std::size_t fast, std::size_t slow, std::size_t signal,
          std::span<double> line, std::span<double> signal_line, std::span<double> histogram);

// Upper Bollinger band: the window's mean plus `width` population standard deviations
// (divisor `window`) of the same values.
void bollinger_upper(std::span<const double> close, std::size_t window, double width,
                     std::span<double> out);

// Wilder's average true range: the true range (largest of high - low, |high - previous
// close|, |low - previous close|; high - low on the first row) under Wilder's smoothing over
// `window` rows; first value on row window - 1.
void atr(std::span<const double> high, std::span<const double> low,
         std::span<const double> close, std::size_t window, std::span<double> out);

// On-balance volume: running sum of the volume, added on rows whose close rose against the
// previous row and subtracted where it fell (an unchanged close adds nothing).
void obv(std::span<const double> close, std::span<const double> volume, std::span<double> out);

}  // namespace stelvo::ta
