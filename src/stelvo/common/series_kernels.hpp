// The loops behind common/series and common/bar_stats, as templates over where a row's
// value comes from, so that a statistic of a derived column (the true range, the typical
// price) runs in the same pass that derives it instead of storing it first. Internal to the
// common_series module: include it only from its .cpp files.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

#include "stelvo/common/series.hpp"

namespace stelvo::common::series::detail {

// Every this many rows of an unbroken full window, the running sums are summed afresh from
// the window, so rounding left behind by values that have since left the window (a spike
// of 1e9 among prices of 100) cannot linger. The refresh depends only on the row's place
// in the table, so a longer table gives the same values on its first rows.
inline constexpr std::size_t kRefreshRows = 1024;

// Rolling sum (kMean false) or mean (kMean true) of get(0..size-1) over n rows into out.
// get(i) is called again for a value leaving the window, so it must be cheap and pure.
template <bool kMean, class Get>
void rolling_sum_by(std::size_t size, std::size_t n, Get get, double* out) {
  const double count = static_cast<double>(n);
  std::size_t run = 0;    // present values since the last missing one
  std::size_t same = 0;   // equal values ending at this row
  std::size_t since = 0;  // rows since the sum was last summed afresh
  double prev = kMissing;
  double sum = 0.0;
  for (std::size_t i = 0; i < size; ++i) {
    const double x = get(i);
    if (std::isnan(x)) [[unlikely]] {
      run = 0;
      same = 0;
      sum = 0.0;
      prev = x;
      out[i] = kMissing;
      continue;
    }
    same = x == prev ? same + 1 : 1;
    prev = x;
    if (run < n) {
      sum += x;
      if (++run < n) {
        out[i] = kMissing;
        continue;
      }
      since = 0;
    } else if (++since == kRefreshRows) [[unlikely]] {
      since = 0;
      sum = 0.0;
      for (std::size_t j = i + 1 - n; j <= i; ++j) sum += get(j);
    } else {
      sum += x - get(i - n);
    }
    if constexpr (kMean) {
      out[i] = same >= n ? x : sum / count;
    } else {
      out[i] = same >= n ? x * count : sum;
    }
  }
}

// Rolling mean and deviation of get() over n rows; sink(i, mean, variance) receives each
// row (both missing on rows without a full window). Sums run on values shifted by an
// anchor near the window, so the variance does not cancel away against the mean's square.
template <class Get, class Sink>
void rolling_moments_by(std::size_t size, std::size_t n, int ddof, Get get, Sink sink) {
  const double count = static_cast<double>(n);
  const double inv_count = 1.0 / count;
  const double divisor = count - static_cast<double>(ddof);
  const double inv_divisor = divisor > 0 ? 1.0 / divisor : kMissing;
  std::size_t run = 0;
  std::size_t same = 0;
  std::size_t since = 0;
  double prev = kMissing;
  double anchor = 0.0;
  double s1 = 0.0;  // sum of (x - anchor)
  double s2 = 0.0;  // sum of (x - anchor)^2
  for (std::size_t i = 0; i < size; ++i) {
    const double x = get(i);
    if (std::isnan(x)) [[unlikely]] {
      run = 0;
      same = 0;
      s1 = s2 = 0.0;
      prev = x;
      sink(i, kMissing, kMissing);
      continue;
    }
    same = x == prev ? same + 1 : 1;
    prev = x;
    if (run < n) {
      if (run == 0) anchor = x;
      const double d = x - anchor;
      s1 += d;
      s2 += d * d;
      if (++run < n) {
        sink(i, kMissing, kMissing);
        continue;
      }
      since = 0;
    } else if (++since == kRefreshRows) [[unlikely]] {
      since = 0;
      anchor = x;
      s1 = s2 = 0.0;
      for (std::size_t j = i + 1 - n; j <= i; ++j) {
        const double d = get(j) - anchor;
        s1 += d;
        s2 += d * d;
      }
    } else {
      const double d_in = x - anchor;
      const double d_out = get(i - n) - anchor;
      s1 += d_in - d_out;
      s2 += d_in * d_in - d_out * d_out;
    }
    if (same >= n) [[unlikely]] {
      sink(i, x, divisor > 0 ? 0.0 : kMissing);
      continue;
    }
    const double mean_shift = s1 * inv_count;
    double variance = (s2 - s1 * mean_shift) * inv_divisor;
    // Rounding can take a tiny true variance below zero.
    variance = variance < 0.0 ? 0.0 : variance;
    sink(i, anchor + mean_shift, variance);
  }
}

// Rolling largest (kMax) or smallest value over n rows, O(1) per row: the van Herk /
// Gil-Werman scheme on blocks of n rows, where a window is the suffix of one block plus a
// prefix of the next. sink(i, value) receives each row, missing where the window is not
// full or holds a missing value. Missing values are stepped over by the comparisons and
// masked afterwards.
template <bool kMax, class Sink>
void rolling_extreme(const double* x, std::size_t size, std::size_t n, Sink sink) {
  constexpr double kWorst =
      kMax ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  auto better = [](double v, double acc) { return kMax ? v > acc : v < acc; };
  const auto suffix = std::make_unique_for_overwrite<double[]>(n + 1);
  suffix[n] = kWorst;
  std::size_t clean_from = n - 1;  // first row whose window is full and holds no missing value
  for (std::size_t b = 0; b < size; b += n) {
    const std::size_t e = b + n < size ? b + n : size;
    if (b >= n) {
      double acc = kWorst;
      for (std::size_t j = n; j-- > 0;) {
        const double v = x[b - n + j];
        acc = better(v, acc) ? v : acc;
        suffix[j] = acc;
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) suffix[j] = kWorst;
    }
    double prefix = kWorst;
    for (std::size_t i = b; i < e; ++i) {
      const double v = x[i];
      if (std::isnan(v)) [[unlikely]] clean_from = i + n;
      prefix = better(v, prefix) ? v : prefix;
      const double s = suffix[i - b + 1];
      const double best = better(s, prefix) ? s : prefix;
      sink(i, i < clean_from ? kMissing : best);
    }
  }
}

// The recursive exponential mean of ewm_mean, one row at a time.
struct EwmStep {
  double alpha;
  double keep;  // 1 - alpha
  double mean = kMissing;
  std::size_t gap = 0;  // missing rows since the last present one, once started
  bool started = false;

  EwmStep(double a) : alpha(a), keep(1.0 - a) {}

  double operator()(double x) {
    if (std::isnan(x)) [[unlikely]] {
      gap += started ? 1 : 0;
      return mean;
    }
    if (x != mean) [[likely]] {
      if (gap == 0 && started) [[likely]] {
        mean = keep * mean + alpha * x;
      } else if (!started) {
        started = true;
        mean = x;
      } else {
        const double w = std::pow(keep, static_cast<double>(gap + 1));
        mean = (w * mean + alpha * x) / (w + alpha);
      }
    }
    gap = 0;
    return mean;
  }
};

}  // namespace stelvo::common::series::detail
