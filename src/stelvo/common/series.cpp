/*
 * Computes rolling, exponentially weighted, lagged and cumulative statistics over a column of
 * doubles, one output row per input row. The span overloads check their arguments and then write
 * into the caller's column; the vector overloads allocate that column and call them. Rolling sums,
 * means, deviations and extremes are left to kernels in the detail namespace, which receive raw
 * pointers with a single length, so the size checks have to come first. The deviation functions
 * also pass a sink, which lends the kernel its working buffers and turns finished sums into
 * results.
 */
#include "stelvo/common/series.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "stelvo/common/series_kernels.hpp"

namespace stelvo::common::series {

namespace {

void require_same_size(std::size_t in, std::size_t out, std::string_view what) {
  if (in != out) {
    throw std::invalid_argument(
        fmt::format("{} needs an output of {} rows, got {}.", what, in, out));
  }
}

}  // namespace

namespace detail {

// Works in place. On entry s1 holds each window's sum of deviations from anchor and s2 the sum of
// their squares; on return they hold mean and standard deviation. For values 11 and 13 with anchor
// 10, s1 is 4 and s2 is 10, so shift is 2, the mean is 12, and the variance is (10 - 4 * 2) *
// inv_divisor, or 2 for a divisor of 1. A second call on the same rows would take the means for
// sums.
STELVO_VECTOR_CLONES
void finish_moments_block(double* s1, double* s2, std::size_t rows, double anchor,
                          double inv_count, double inv_divisor) {
  for (std::size_t k = 0; k < rows; ++k) {
    const double shift = s1[k] * inv_count;
    const double variance = (s2[k] - s1[k] * shift) * inv_divisor;
    s1[k] = anchor + shift;
    // Rounding can take a tiny true variance below zero.
    s2[k] = std::sqrt(variance < 0.0 ? 0.0 : variance);
  }
}

// Writes to d the change of an n-row sum at each step: the entering value less the one that
// leaves. It reads back to v[-n] and v[-1], so those rows must exist before the block. The flags
// cover the block as a whole and do not tell which row raised them.
STELVO_VECTOR_CLONES
unsigned sum_terms(const double* v, std::size_t rows, std::size_t n, double* d) {
  // 64-bit flags beside the 64-bit values keep the loop vectorisable.
  std::uint64_t missing = 0, pair = 0;
  for (std::size_t k = 0; k < rows; ++k) {
    const double value = v[k];
    d[k] = value - v[k - n];
    // Only NaN differs from itself. The entering value alone is tested; a NaN that leaves still
    // makes d[k] NaN but raises no flag here.
    missing |= static_cast<std::uint64_t>(value != value);
    pair |= static_cast<std::uint64_t>(value == v[k - 1]);
  }
  return (missing != 0 ? kTermsMissing : 0u) | (pair != 0 ? kTermsPair : 0u);
}

// The counterpart of sum_terms for two sums at once, with output indexed from 0 at row begin. With
// anchor 10, entering 13 and leaving 11, a is 3 and b is 1, so the sum changes by 2 and the sum of
// squares by 8. begin must be at least n, and at least 1, for x[i - n] and x[i - 1] to exist.
STELVO_VECTOR_CLONES
unsigned moment_terms(const double* x, std::size_t begin, std::size_t end, std::size_t n,
                      double anchor, double* t, double* q) {
  // 64-bit flags beside the 64-bit values keep the loop vectorisable.
  std::uint64_t missing = 0, pair = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const double v = x[i];
    const double a = v - anchor, b = x[i - n] - anchor;
    t[i - begin] = a - b;
    q[i - begin] = a * a - b * b;
    missing |= static_cast<std::uint64_t>(v != v);
    // NaN equals nothing, so two neighbouring NaNs do not count as a pair.
    pair |= static_cast<std::uint64_t>(v == x[i - 1]);
  }
  return (missing != 0 ? kTermsMissing : 0u) | (pair != 0 ? kTermsPair : 0u);
}

}  // namespace detail

void require_window(long long window, std::string_view name) {
  if (window < 1) {
    throw std::invalid_argument(fmt::format("{} must be at least 1, got {}.", name, window));
  }
}

// Shares its kernel with rolling_mean; only the template flag differs.
void rolling_sum(std::span<const double> x, std::size_t window, std::span<double> out) {
  require_window(static_cast<long long>(window));
  require_same_size(x.size(), out.size(), "rolling_sum");
  detail::rolling_sum_of<false>(x.data(), x.size(), window, out.data());
}

std::vector<double> rolling_sum(std::span<const double> x, std::size_t window) {
  std::vector<double> out(x.size());
  rolling_sum(x, window, out);
  return out;
}

void rolling_mean(std::span<const double> x, std::size_t window, std::span<double> out) {
  require_window(static_cast<long long>(window));
  require_same_size(x.size(), out.size(), "rolling_mean");
  detail::rolling_sum_of<true>(x.data(), x.size(), window, out.data());
}

std::vector<double> rolling_mean(std::span<const double> x, std::size_t window) {
  std::vector<double> out(x.size());
  rolling_mean(x, window, out);
  return out;
}

namespace {

// Means and deviations written straight into the caller's columns.
// finish_moments_block for the deviations alone (into s2).
STELVO_VECTOR_CLONES
void finish_deviation_block(const double* s1, double* s2, std::size_t rows, double inv_count,
                            double inv_divisor) {
  for (std::size_t k = 0; k < rows; ++k) {
    const double shift = s1[k] * inv_count;
    // The anchor plays no part here, because moving all values by the same amount leaves their
    // variance unchanged.
    const double variance = (s2[k] - s1[k] * shift) * inv_divisor;
    s2[k] = std::sqrt(variance < 0.0 ? 0.0 : variance);
  }
}

// The caller's two columns double as the kernel's working space: they hold running sums until
// finish converts them, so each row may be finished only once. The pointers are borrowed.
struct ColumnsSink {
  double* mean;
  double* deviation;
  std::pair<double*, double*> buffers(std::size_t begin, std::size_t) {
    return {mean + begin, deviation + begin};
  }
  void done(std::size_t, std::size_t) {}
  void finish(std::size_t, std::size_t from, std::size_t end, double anchor, double inv_count,
              double inv_divisor) {
    detail::finish_moments_block(mean + from, deviation + from, end - from, anchor, inv_count,
                                 inv_divisor);
  }
#if defined(__SSE2__)
  // Stores two rows, begin + k and the next, already in final form. The unaligned stores allow any
  // starting row.
  void finish_pair(std::size_t begin, std::size_t k, __m128d m, __m128d sd) {
    _mm_storeu_pd(mean + begin + k, m);
    _mm_storeu_pd(deviation + begin + k, sd);
  }
#endif
  void set_flat(std::size_t row, double value, double flat_deviation) {
    mean[row] = value;
    deviation[row] = flat_deviation;
  }
  void prefetch(std::size_t row) {
    __builtin_prefetch(mean + row, 1);
    __builtin_prefetch(deviation + row, 1);
  }
};

// Deviations into the caller's column, means into a scratch block.
struct DeviationSink {
  double* deviation;
  // Indexed from the start of the current block, so a block may not exceed kRefreshRows rows.
  double scratch[detail::kRefreshRows];
  std::pair<double*, double*> buffers(std::size_t begin, std::size_t) {
    return {scratch, deviation + begin};
  }
  void prefetch(std::size_t row) { __builtin_prefetch(deviation + row, 1); }
  void done(std::size_t, std::size_t) {}
  void finish(std::size_t begin, std::size_t from, std::size_t end, double, double inv_count,
              double inv_divisor) {
    // The two offsets differ on purpose: with begin 4096 and from 4100, the sums start at scratch
    // + 4 but the deviations at row 4100.
    finish_deviation_block(scratch + (from - begin), deviation + from, end - from, inv_count,
                           inv_divisor);
  }
#if defined(__SSE2__)
  void finish_pair(std::size_t begin, std::size_t k, __m128d, __m128d sd) {
    _mm_storeu_pd(deviation + begin + k, sd);
  }
#endif
  void set_flat(std::size_t row, double, double flat_deviation) {
    deviation[row] = flat_deviation;
  }
};

}  // namespace

// mean and std must be separate memory, since each holds a different running sum until its rows
// are finished.
void rolling_mean_std(std::span<const double> x, std::size_t window, int ddof,
                      std::span<double> mean, std::span<double> std) {
  require_window(static_cast<long long>(window));
  require_same_size(x.size(), mean.size(), "rolling_mean_std");
  require_same_size(x.size(), std.size(), "rolling_mean_std");
  ColumnsSink sink{mean.data(), std.data()};
  detail::rolling_moments_of(x.data(), x.size(), window, ddof, sink);
}

void rolling_std(std::span<const double> x, std::size_t window, int ddof, std::span<double> out) {
  require_window(static_cast<long long>(window));
  require_same_size(x.size(), out.size(), "rolling_std");
  // The sink contains a whole scratch block, which this keeps off the stack.
  auto sink = std::make_unique<DeviationSink>();
  sink->deviation = out.data();
  detail::rolling_moments_of(x.data(), x.size(), window, ddof, *sink);
}

std::vector<double> rolling_std(std::span<const double> x, std::size_t window, int ddof) {
  std::vector<double> out(x.size());
  rolling_std(x, window, ddof, out);
  return out;
}

void rolling_max(std::span<const double> x, std::size_t window, std::span<double> out) {
  require_window(static_cast<long long>(window));
  require_same_size(x.size(), out.size(), "rolling_max");
  double* o = out.data();
  detail::rolling_extreme<true>(x.data(), x.size(), window,
                                [o](std::size_t i, double v) { o[i] = v; });
}

void rolling_min(std::span<const double> x, std::size_t window, std::span<double> out) {
  require_window(static_cast<long long>(window));
  require_same_size(x.size(), out.size(), "rolling_min");
  double* o = out.data();
  detail::rolling_extreme<false>(x.data(), x.size(), window,
                                 [o](std::size_t i, double v) { o[i] = v; });
}

std::vector<double> rolling_max(std::span<const double> x, std::size_t window) {
  std::vector<double> out(x.size());
  rolling_max(x, window, out);
  return out;
}

std::vector<double> rolling_min(std::span<const double> x, std::size_t window) {
  std::vector<double> out(x.size());
  rolling_min(x, window, out);
  return out;
}

// Sums the distances from the given mean afresh for each window, so the cost grows with rows times
// window. For 1, 2, 6 and mean 3 the distances 2, 1 and 3 give 6 / 3 = 2.
void rolling_mean_abs_dev(std::span<const double> x, std::size_t window,
                          std::span<const double> mean, std::span<double> out) {
  require_window(static_cast<long long>(window));
  require_same_size(x.size(), mean.size(), "rolling_mean_abs_dev");
  require_same_size(x.size(), out.size(), "rolling_mean_abs_dev");
  const std::size_t n = window;
  const double count = static_cast<double>(n);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double m = mean[i];
    // This test also guards the pointer below: mean must be NaN in the first window - 1 rows, or w
    // would start before x.
    if (std::isnan(m)) {
      out[i] = kMissing;
      continue;
    }
    // Four partial sums keep the adds independent; the window is contiguous in x.
    const double* w = x.data() + (i + 1 - n);
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
      a0 += std::fabs(w[j] - m);
      a1 += std::fabs(w[j + 1] - m);
      a2 += std::fabs(w[j + 2] - m);
      a3 += std::fabs(w[j + 3] - m);
    }
    for (; j < n; ++j) a0 += std::fabs(w[j] - m);
    // The order of these additions affects rounding, so regrouping them can change the last
    // digits.
    out[i] = ((a0 + a1) + (a2 + a3)) / count;
  }
}

void ewm_mean(std::span<const double> x, double alpha, std::span<double> out) {
  // Written as a negated range so that a NaN alpha is rejected too.
  if (!(alpha > 0.0 && alpha <= 1.0)) {
    throw std::invalid_argument(fmt::format("alpha must be in (0, 1], got {}.", alpha));
  }
  require_same_size(x.size(), out.size(), "ewm_mean");
  detail::EwmStep step(alpha);
  // The recursion leaves the memory idle: every 8 rows, the output line kAhead rows further
  // on is fetched ahead.
  constexpr std::size_t kAhead = 1024;
  const std::size_t n = x.size();
  std::size_t i = 0;
  // Stops kAhead rows early so the prefetched address stays inside out. With 1030 rows this loop
  // handles rows 0 to 5 and the next one the rest; step carries its state across both.
  for (; i + kAhead < n; ++i) {
    if ((i & 7) == 0) __builtin_prefetch(out.data() + i + kAhead, 1);
    out[i] = step(x[i]);
  }
  for (; i < n; ++i) out[i] = step(x[i]);
}

std::vector<double> ewm_mean(std::span<const double> x, double alpha) {
  std::vector<double> out(x.size());
  ewm_mean(x, alpha, out);
  return out;
}

void wilder_mean(std::span<const double> x, std::size_t window, std::span<double> out) {
  require_window(static_cast<long long>(window));
  require_same_size(x.size(), out.size(), "wilder_mean");
  detail::WilderStep step(window);
  detail::wilder_rows(step, x.data(), x.size(), out.data());
}

std::vector<double> wilder_mean(std::span<const double> x, std::size_t window) {
  std::vector<double> out(x.size());
  wilder_mean(x, window, out);
  return out;
}

// The lag test comes first because i - lag is unsigned and would wrap. For a lag of 1 or more, out
// must not be x itself, as earlier rows would be overwritten before they are read.
void diff(std::span<const double> x, std::size_t lag, std::span<double> out) {
  require_same_size(x.size(), out.size(), "diff");
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = i < lag ? kMissing : x[i] - x[i - lag];
}

void shift(std::span<const double> x, std::size_t lag, std::span<double> out) {
  require_same_size(x.size(), out.size(), "shift");
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = i < lag ? kMissing : x[i - lag];
}

// A change from 100 to 125 gives 0.25. An earlier value of zero does not throw: the division
// yields an infinity, or NaN for 0 / 0.
void pct_change(std::span<const double> x, std::size_t lag, std::span<double> out) {
  require_same_size(x.size(), out.size(), "pct_change");
  for (std::size_t i = 0; i < x.size(); ++i) {
    out[i] = i < lag ? kMissing : x[i] / x[i - lag] - 1.0;
  }
}

// A NaN marks only its own row and leaves the sum untouched: 1, NaN, 2 gives 1, missing, 3.
void cumsum(std::span<const double> x, std::span<double> out) {
  require_same_size(x.size(), out.size(), "cumsum");
  double sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) {
      out[i] = kMissing;
    } else {
      sum += x[i];
      out[i] = sum;
    }
  }
}

}  // namespace stelvo::common::series
