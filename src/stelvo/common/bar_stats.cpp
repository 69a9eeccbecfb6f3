#include "stelvo/common/bar_stats.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "stelvo/common/series.hpp"
#include "stelvo/common/series_kernels.hpp"

namespace stelvo::common::bar_stats {

using series::kMissing;

namespace {

void require_rows(std::size_t rows, std::size_t got, std::string_view what) {
  if (got != rows) {
    throw std::invalid_argument(
        fmt::format("{} needs columns of {} rows, got one of {}.", what, rows, got));
  }
}

void require_window(std::size_t window) {
  series::require_window(static_cast<long long>(window));
}

// The true range of row i; the terms that involve a missing value are left out.
inline double true_range_at(const double* h, const double* l, const double* c, std::size_t i) {
  const double span = h[i] - l[i];
  if (i == 0) return span;
  const double pc = c[i - 1];
  const double up = std::fabs(h[i] - pc);
  const double down = std::fabs(l[i] - pc);
  // fmax returns the other operand when one is missing, and missing only when both are.
  return std::fmax(span, std::fmax(up, down));
}

}  // namespace

void true_range(std::span<const double> high, std::span<const double> low,
                std::span<const double> close, std::span<double> out) {
  const std::size_t n = close.size();
  require_rows(n, high.size(), "true_range");
  require_rows(n, low.size(), "true_range");
  require_rows(n, out.size(), "true_range");
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = true_range_at(high.data(), low.data(), close.data(), i);
  }
}

void average_true_range(std::span<const double> high, std::span<const double> low,
                        std::span<const double> close, std::size_t window,
                        std::span<double> out) {
  require_window(window);
  const std::size_t n = close.size();
  require_rows(n, high.size(), "average_true_range");
  require_rows(n, low.size(), "average_true_range");
  require_rows(n, out.size(), "average_true_range");
  const double* h = high.data();
  const double* l = low.data();
  const double* c = close.data();
  series::detail::rolling_sum_by<true>(
      n, window, [h, l, c](std::size_t i) { return true_range_at(h, l, c, i); }, out.data());
}

void stochastic_k(std::span<const double> high, std::span<const double> low,
                  std::span<const double> close, std::size_t window, std::span<double> out) {
  require_window(window);
  const std::size_t n = close.size();
  require_rows(n, high.size(), "stochastic_k");
  require_rows(n, low.size(), "stochastic_k");
  require_rows(n, out.size(), "stochastic_k");
  double* o = out.data();
  const double* c = close.data();
  series::detail::rolling_extreme<true>(high.data(), n, window,
                                        [o](std::size_t i, double hh) { o[i] = hh; });
  series::detail::rolling_extreme<false>(low.data(), n, window, [o, c](std::size_t i, double ll) {
    const double range = o[i] - ll;
    o[i] = range == 0.0 ? kMissing : ((c[i] - ll) / range) * 100.0;
  });
}

void williams_r(std::span<const double> high, std::span<const double> low,
                std::span<const double> close, std::size_t window, std::span<double> out) {
  require_window(window);
  const std::size_t n = close.size();
  require_rows(n, high.size(), "williams_r");
  require_rows(n, low.size(), "williams_r");
  require_rows(n, out.size(), "williams_r");
  double* o = out.data();
  const double* c = close.data();
  series::detail::rolling_extreme<true>(high.data(), n, window,
                                        [o](std::size_t i, double hh) { o[i] = hh; });
  series::detail::rolling_extreme<false>(low.data(), n, window, [o, c](std::size_t i, double ll) {
    const double hh = o[i];
    const double range = hh - ll;
    o[i] = range == 0.0 ? kMissing : ((hh - c[i]) / range) * -100.0;
  });
}

void commodity_channel_index(std::span<const double> high, std::span<const double> low,
                             std::span<const double> close, std::size_t window,
                             std::span<double> out) {
  require_window(window);
  const std::size_t n = close.size();
  require_rows(n, high.size(), "commodity_channel_index");
  require_rows(n, low.size(), "commodity_channel_index");
  require_rows(n, out.size(), "commodity_channel_index");
  const auto typical = std::make_unique_for_overwrite<double[]>(n);
  for (std::size_t i = 0; i < n; ++i) typical[i] = (high[i] + low[i] + close[i]) / 3.0;
  const std::span<const double> tp(typical.get(), n);
  series::rolling_mean(tp, window, out);
  const double count = static_cast<double>(window);
  for (std::size_t i = 0; i < n; ++i) {
    const double m = out[i];
    if (std::isnan(m)) continue;
    // The mean absolute deviation around this window's own mean, with four partial sums so
    // that the adds do not wait on each other.
    const double* w = tp.data() + (i + 1 - window);
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= window; j += 4) {
      a0 += std::fabs(w[j] - m);
      a1 += std::fabs(w[j + 1] - m);
      a2 += std::fabs(w[j + 2] - m);
      a3 += std::fabs(w[j + 3] - m);
    }
    for (; j < window; ++j) a0 += std::fabs(w[j] - m);
    const double deviation = ((a0 + a1) + (a2 + a3)) / count;
    out[i] = deviation == 0.0 ? kMissing : (tp[i] - m) / (0.015 * deviation);
  }
}

void on_balance_volume(std::span<const double> close, std::span<const double> volume,
                       std::span<double> out) {
  const std::size_t n = close.size();
  require_rows(n, volume.size(), "on_balance_volume");
  require_rows(n, out.size(), "on_balance_volume");
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = close[i];
    const double pc = i == 0 ? kMissing : close[i - 1];
    // Comparisons with a missing close are false, so its direction is 0.
    const double direction = static_cast<double>((c > pc) - (c < pc));
    const double step = volume[i] * direction;
    if (std::isnan(step)) [[unlikely]] {
      out[i] = kMissing;
      continue;
    }
    sum += step;
    out[i] = sum;
  }
}

void simple_rsi(std::span<const double> x, std::size_t window, std::span<double> out) {
  require_window(window);
  const std::size_t n = x.size();
  require_rows(n, out.size(), "simple_rsi");
  const double* v = x.data();
  // The change of row i, 0 where it has none.
  auto change = [v](std::size_t i) {
    if (i == 0) return 0.0;
    const double d = v[i] - v[i - 1];
    return std::isnan(d) ? 0.0 : d;
  };
  // Sums of gains and losses over the window, with counts of their non-zero terms so that
  // a window without gains (or losses) sums to exactly 0 whatever rounding came before.
  double gains = 0.0, losses = 0.0;
  std::size_t gain_terms = 0, loss_terms = 0, since = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = change(i);
    gains += d > 0.0 ? d : 0.0;
    losses += d < 0.0 ? -d : 0.0;
    gain_terms += d > 0.0;
    loss_terms += d < 0.0;
    if (i >= window) {
      if (++since == series::detail::kRefreshRows) [[unlikely]] {
        since = 0;
        gains = losses = 0.0;
        for (std::size_t j = i + 1 - window; j <= i; ++j) {
          const double dj = change(j);
          gains += dj > 0.0 ? dj : 0.0;
          losses += dj < 0.0 ? -dj : 0.0;
        }
      } else {
        const double old = change(i - window);
        gains -= old > 0.0 ? old : 0.0;
        losses -= old < 0.0 ? -old : 0.0;
      }
      gain_terms -= change(i - window) > 0.0;
      loss_terms -= change(i - window) < 0.0;
    }
    if (i + 1 < window) {
      out[i] = kMissing;
      continue;
    }
    const double g = gain_terms == 0 ? 0.0 : gains;
    const double l = loss_terms == 0 ? 0.0 : losses;
    // 100 - 100 / (1 + g / l) in one division: g / (g + l) is exactly 1 without losses,
    // exactly 0 without gains and 0 / 0 (missing) with neither.
    out[i] = 100.0 * (g / (g + l));
  }
}

void macd(std::span<const double> x, std::size_t fast_span, std::size_t slow_span,
          std::size_t signal_span, std::span<double> line, std::span<double> signal,
          std::span<double> histogram) {
  require_window(fast_span);
  require_window(slow_span);
  require_window(signal_span);
  const std::size_t n = x.size();
  require_rows(n, line.size(), "macd");
  require_rows(n, signal.size(), "macd");
  require_rows(n, histogram.size(), "macd");
  series::detail::EwmStep fast(2.0 / (static_cast<double>(fast_span) + 1.0));
  series::detail::EwmStep slow(2.0 / (static_cast<double>(slow_span) + 1.0));
  series::detail::EwmStep sig(2.0 / (static_cast<double>(signal_span) + 1.0));
  for (std::size_t i = 0; i < n; ++i) {
    const double m = fast(x[i]) - slow(x[i]);
    const double s = sig(m);
    line[i] = m;
    signal[i] = s;
    histogram[i] = m - s;
  }
}

void bollinger_bands(std::span<const double> x, std::size_t window, double width, int ddof,
                     std::span<double> upper, std::span<double> middle,
                     std::span<double> lower) {
  require_window(window);
  const std::size_t n = x.size();
  require_rows(n, upper.size(), "bollinger_bands");
  require_rows(n, middle.size(), "bollinger_bands");
  require_rows(n, lower.size(), "bollinger_bands");
  double* u = upper.data();
  double* m = middle.data();
  double* l = lower.data();
  const double* in = x.data();
  series::detail::rolling_moments_by(
      n, window, ddof, [in](std::size_t i) { return in[i]; },
      [m, u](std::size_t i, double mean, double variance) {
        m[i] = mean;
        u[i] = variance;
      });
  // Square roots and bands in a second, vectorisable pass.
  for (std::size_t i = 0; i < n; ++i) {
    const double band = std::sqrt(u[i]) * width;
    u[i] = m[i] + band;
    l[i] = m[i] - band;
  }
}

}  // namespace stelvo::common::bar_stats
