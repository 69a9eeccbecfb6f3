/*
 * Computes indicators over whole series: each function checks its input, allocates results of the
 * input's length with its labels, and fills them in place. The shared kernels do the arithmetic,
 * except for the volume-weighted average, which runs its own loop here. Nothing is kept between
 * calls.
 */
#include "stelvo/indicators.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "stelvo/common/bar_stats.hpp"
#include "stelvo/common/series.hpp"

namespace stelvo::indicators {

namespace {

using common::table::Floats;
namespace series = common::series;
namespace bar_stats = common::bar_stats;

// The check must precede the cast, since a negative int would turn into a huge unsigned window.
std::size_t window(int period, std::string_view name) {
  series::require_window(period, name);
  return static_cast<std::size_t>(period);
}

// A result series of the input's length with the input's labels.
Series like(const Series& data) {
  return Series{Floats(data.size()), data.labels};
}

}  // namespace

Series SMA(const Series& data, int period) {
  const std::size_t n = window(period, "period");
  Series out = like(data);
  series::rolling_mean(data.values, n, out.values);
  return out;
}

// With period 9 and no alpha, the smoothing factor is 2 / (9 + 1) = 0.2.
Series EMA(const Series& data, int period, std::optional<double> alpha) {
  // Without alpha the period gives it, so only then must the period be usable.
  const double a = alpha ? *alpha : 2.0 / (static_cast<double>(window(period, "period")) + 1.0);
  Series out = like(data);
  series::ewm_mean(data.values, a, out.values);
  return out;
}

Series VWAP(const Table& df, std::string_view price_col, std::string_view volume_col) {
  if (!df.has(price_col) || !df.has(volume_col)) {
    throw std::invalid_argument(
        fmt::format("DataFrame must have '{}' and '{}' columns", price_col, volume_col));
  }
  const Floats price = df.numeric(price_col);
  const Floats volume = df.numeric(volume_col);
  Series out{Floats(df.rows()), df.labels()};
  double traded = 0.0;  // running sum of price * volume
  double shares = 0.0;  // running sum of volume
  for (std::size_t i = 0; i < price.size(); ++i) {
    const double p = price[i];
    const double v = volume[i];
    if (std::isnan(v)) {
      out.values[i] = series::kMissing;
      continue;
    }
    // Volume is added before the price is tested, so an unpriced row still weighs on later rows.
    // For (10, 100), (missing, 50), (20, 50) the results are 10, missing and (1000 + 1000) / 200 =
    // 10.
    shares += v;
    if (std::isnan(p)) {
      out.values[i] = series::kMissing;
      continue;
    }
    traded += p * v;
    // 0 / 0 while no volume has traded: missing.
    out.values[i] = traded / shares;
  }
  return out;
}

Series RSI(const Series& data, int period) {
  const std::size_t n = window(period, "period");
  Series out = like(data);
  bar_stats::simple_rsi(data.values, n, out.values);
  return out;
}

MACDLines MACD(const Series& data, int fast_period, int slow_period, int signal_period) {
  const std::size_t fast = window(fast_period, "fast_period");
  const std::size_t slow = window(slow_period, "slow_period");
  const std::size_t signal = window(signal_period, "signal_period");
  MACDLines out{like(data), like(data), like(data)};
  bar_stats::macd(data.values, fast, slow, signal, out.macd.values, out.signal.values,
                  out.histogram.values);
  return out;
}

Bands BollingerBands(const Series& data, int period, double std_dev) {
  const std::size_t n = window(period, "period");
  Bands out{like(data), like(data), like(data)};
  // The argument 1 is what the deviation's divisor takes off the window length: period 20 divides
  // by 19.
  bar_stats::bollinger_bands(data.values, n, std_dev, 1, out.upper.values, out.middle.values,
                             out.lower.values);
  return out;
}

}  // namespace stelvo::indicators
