/*
 * Forwards each indicator calculation to the shared series and bar-statistics routines, which
 * write into spans the caller supplies. Nothing is kept between calls or checked here, so window
 * limits and length rules are those of the routines called.
 */
#include "stelvo/ta.hpp"

#include <cmath>
#include <vector>

#include "stelvo/common/bar_stats.hpp"
#include "stelvo/common/series.hpp"

namespace stelvo::ta {

namespace series = common::series;
namespace bar_stats = common::bar_stats;

const std::array<std::string_view, 7>& indicator_kinds() {
  // Static storage keeps the returned reference valid after the call. The size is part of the
  // return type, so adding a kind means changing the declaration too.
  static constexpr std::array<std::string_view, 7> kinds{"sma",       "macd", "rsi", "stoch",
                                                         "bollinger", "atr",  "obv"};
  return kinds;
}

void sma(std::span<const double> close, std::size_t window, std::span<double> out) {
  series::rolling_mean(close, window, out);
}

void rsi(std::span<const double> close, std::size_t window, std::span<double> out) {
  bar_stats::wilder_rsi(close, window, out);
}

void stoch_k(std::span<const double> high, std::span<const double> low,
             std::span<const double> close, std::size_t window, std::span<double> out) {
  bar_stats::stochastic_k(high, low, close, window, out);
}

// The three periods share one type, as do the three outputs, so a swapped pair still compiles.
void macd(std::span<const double> close, std::size_t fast, std::size_t slow, std::size_t signal,
          std::span<double> line, std::span<double> signal_line, std::span<double> histogram) {
  bar_stats::macd(close, fast, slow, signal, line, signal_line, histogram);
}

void bollinger_upper(std::span<const double> close, std::size_t window, double width,
                     std::span<double> out) {
  // The routine fills three bands but only the upper is wanted; the others go to scratch buffers
  // as long as the input. For 1000 closes that is 2000 doubles allocated per call.
  std::vector<double> middle(close.size()), lower(close.size());
  bar_stats::bollinger_bands(close, window, width, 0, out, middle, lower);
}

void atr(std::span<const double> high, std::span<const double> low,
         std::span<const double> close, std::size_t window, std::span<double> out) {
  bar_stats::wilder_average_true_range(high, low, close, window, out);
}

void obv(std::span<const double> close, std::span<const double> volume, std::span<double> out) {
  bar_stats::on_balance_volume(close, volume, out);
}

}  // namespace stelvo::ta
