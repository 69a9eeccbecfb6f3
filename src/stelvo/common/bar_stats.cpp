#include "stelvo/common/bar_stats.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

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

// The high, low and output columns of a bar statistic hold as many rows as the close.
void require_bar_columns(std::size_t rows, std::span<const double> high,
                         std::span<const double> low, std::span<double> out,
                         std::string_view what) {
  require_rows(rows, high.size(), what);
  require_rows(rows, low.size(), what);
  require_rows(rows, out.size(), what);
}

void require_window(std::size_t window) {
  series::require_window(static_cast<long long>(window));
}

// The larger of two values, leaving out a missing one; missing only when both are. (The
// library's fmax is a call, not an instruction, on the baseline target.)
inline double max_present(double a, double b) { return (a > b || std::isnan(b)) ? a : b; }

// The true range of row i; the terms that involve a missing value are left out.
inline double true_range_at(const double* h, const double* l, const double* c, std::size_t i) {
  const double span = h[i] - l[i];
  if (i == 0) return span;
  const double pc = c[i - 1];
  const double up = std::fabs(h[i] - pc);
  const double down = std::fabs(l[i] - pc);
  if (std::isnan(span + up + down)) [[unlikely]] return max_present(span, max_present(up, down));
  const double m = up > down ? up : down;
  return span > m ? span : m;
}

// The true range of rows [begin, end) into out: a branch-free pass that the compiler
// vectorises, then the rows with a missing input recomputed with the missing terms left
// out.
STELVO_VECTOR_CLONES
void true_range_into(const double* h, const double* l, const double* c, std::size_t begin,
                     std::size_t end, double* out) {
  std::size_t i = begin;
  if (i == 0 && i < end) out[i++] = h[0] - l[0];
  const std::size_t first = i;
  // A 64-bit flag beside the 64-bit values keeps the loop vectorisable.
  std::uint64_t missing = 0;
  for (; i < end; ++i) {
    const double span = h[i] - l[i];
    const double up = std::fabs(h[i] - c[i - 1]);
    const double down = std::fabs(l[i] - c[i - 1]);
    const double m = up > down ? up : down;
    out[i - begin] = span > m ? span : m;
    const double probe = span + up + down;
    missing |= static_cast<std::uint64_t>(probe != probe);
  }
  if (missing == 0) return;
  for (i = first; i < end; ++i) {
    if (std::isnan(h[i] + l[i] + c[i - 1])) out[i - begin] = true_range_at(h, l, c, i);
  }
}

// The true range as the rolling mean reads it: each requested range of rows computed
// into one buffer (vectorised), so that no full column of true ranges is ever stored.
class TrueRangeRows {
 public:
  TrueRangeRows(const double* h, const double* l, const double* c, std::size_t window)
      : h_(h), l_(l), c_(c), buffer_(series::detail::kRefreshRows + window + 1) {}
  // Requires: hi - lo <= kRefreshRows + window + 1.
  series::detail::Rows rows(std::size_t lo, std::size_t hi) {
    true_range_into(h_, l_, c_, lo, hi, buffer_.data());
    return series::detail::Rows{buffer_.data(), lo};
  }

 private:
  const double* h_;
  const double* l_;
  const double* c_;
  std::vector<double> buffer_;
};

}  // namespace

void true_range(std::span<const double> high, std::span<const double> low,
                std::span<const double> close, std::span<double> out) {
  const std::size_t n = close.size();
  require_bar_columns(n, high, low, out, "true_range");
  true_range_into(high.data(), low.data(), close.data(), 0, n, out.data());
}

void average_true_range(std::span<const double> high, std::span<const double> low,
                        std::span<const double> close, std::size_t window,
                        std::span<double> out) {
  require_window(window);
  const std::size_t n = close.size();
  require_bar_columns(n, high, low, out, "average_true_range");
  TrueRangeRows ranges(high.data(), low.data(), close.data(), window);
  series::detail::rolling_sum_from<true>(n, window, ranges, out.data());
}

void wilder_average_true_range(std::span<const double> high, std::span<const double> low,
                               std::span<const double> close, std::size_t window,
                               std::span<double> out) {
  require_window(window);
  const std::size_t n = close.size();
  require_bar_columns(n, high, low, out, "wilder_average_true_range");
  // The true ranges of a block (vectorised) into the output, then the smoothing over them
  // in place.
  constexpr std::size_t kBlock = series::detail::kRefreshRows;
  series::detail::WilderStep step(window);
  double* o = out.data();
  for (std::size_t begin = 0; begin < n; begin += kBlock) {
    const std::size_t end = begin + kBlock < n ? begin + kBlock : n;
    true_range_into(high.data(), low.data(), close.data(), begin, end, o + begin);
    series::detail::wilder_rows(step, o + begin, end - begin, o + begin);
  }
}

namespace {

// The highest high and lowest low of the windows of rows [begin, end) into hh and ll
// (indexed from 0), for windows without a missing value: by doubling, a window of 2s rows
// from two of s rows, up to the largest power of two s <= window, then the window as two
// overlapping spans of s. Maxima and minima are exact in any order, so this gives the
// values of a row-by-row scan. `scratch` holds 4 * (end - begin + window) values.
// Requires: begin + 1 >= window, no missing value among rows [begin + 1 - window, end).
STELVO_VECTOR_CLONES
void window_extremes(const double* high, const double* low, std::size_t begin, std::size_t end,
                     std::size_t window, double* hh, double* ll, double* scratch) {
  const std::size_t lo = begin + 1 - window;
  const std::size_t rows = end - lo;
  double* __restrict a_max = scratch;
  double* __restrict b_max = scratch + rows;
  double* __restrict a_min = scratch + 2 * rows;
  double* __restrict b_min = scratch + 3 * rows;
  const double* __restrict h = high + lo;
  const double* __restrict l = low + lo;
  for (std::size_t j = 0; j < rows; ++j) a_max[j] = h[j], a_min[j] = l[j];
  std::size_t span = 1;
  for (; span * 2 <= window; span *= 2) {
    // a[j] is the extreme of the `span` rows ending at j, for j >= span - 1.
    for (std::size_t j = 2 * span - 1; j < rows; ++j) {
      const double p = a_max[j], q = a_max[j - span];
      const double r = a_min[j], t = a_min[j - span];
      b_max[j] = p > q ? p : q;
      b_min[j] = r < t ? r : t;
    }
    std::swap(a_max, b_max);
    std::swap(a_min, b_min);
  }
  const std::size_t back = window - span;
  for (std::size_t j = window - 1; j < rows; ++j) {
    const double p = a_max[j], q = a_max[j - back];
    const double r = a_min[j], t = a_min[j - back];
    hh[j - (window - 1)] = p > q ? p : q;
    ll[j - (window - 1)] = r < t ? r : t;
  }
}

// True when rows [begin, end) of either column hold a missing value.
STELVO_VECTOR_CLONES
bool any_missing(const double* a, const double* b, std::size_t begin, std::size_t end) {
  std::uint64_t missing = 0;  // 64 bits beside the 64-bit values keep the loop vectorisable
  for (std::size_t i = begin; i < end; ++i) {
    const double probe = a[i] + b[i];
    missing |= static_cast<std::uint64_t>(probe != probe);
  }
  return missing != 0;
}

// out[i] = value(hh, ll, close) for the rolling highest high hh and lowest low ll over
// `window` rows, missing on rows without a full window or with a missing value in it. Block
// by block: the extremes of a block without a missing value by window_extremes
// (vectorised), those of a block with one row by row; then `values` for the block
// (vectorised).
template <class Values>
void range_oscillator(const double* high, const double* low, const double* close,
                      std::size_t n, std::size_t window, double* out, Values values) {
  const std::size_t head = window - 1 < n ? window - 1 : n;
  for (std::size_t i = 0; i < head; ++i) out[i] = kMissing;
  constexpr std::size_t kBlock = series::detail::kRefreshRows;
  std::vector<double> hh(kBlock), ll(kBlock), scratch(4 * (kBlock + window));
  for (std::size_t begin = head; begin < n; begin += kBlock) {
    const std::size_t end = begin + kBlock < n ? begin + kBlock : n;
    if (!any_missing(high, low, begin + 1 - window, end)) [[likely]] {
      window_extremes(high, low, begin, end, window, hh.data(), ll.data(), scratch.data());
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        double top = -std::numeric_limits<double>::infinity();
        double bottom = std::numeric_limits<double>::infinity();
        for (std::size_t j = i + 1 - window; j <= i; ++j) {
          if (std::isnan(high[j] + low[j])) {
            top = bottom = kMissing;
            break;
          }
          top = high[j] > top ? high[j] : top;
          bottom = low[j] < bottom ? low[j] : bottom;
        }
        hh[i - begin] = top;
        ll[i - begin] = bottom;
      }
    }
    values(hh.data(), ll.data(), close + begin, end - begin, out + begin);
    // The next block's output lines, fetched while its extremes are worked out.
    for (std::size_t i = end; i < end + kBlock && i < n; i += 8) __builtin_prefetch(out + i, 1);
  }
}

STELVO_VECTOR_CLONES
void stochastic_values(const double* hh, const double* ll, const double* c, std::size_t rows,
                       double* out) {
  for (std::size_t k = 0; k < rows; ++k) {
    const double range = hh[k] - ll[k];
    const double value = ((c[k] - ll[k]) / range) * 100.0;
    out[k] = range == 0.0 ? kMissing : value;
  }
}

STELVO_VECTOR_CLONES
void williams_values(const double* hh, const double* ll, const double* c, std::size_t rows,
                     double* out) {
  for (std::size_t k = 0; k < rows; ++k) {
    const double range = hh[k] - ll[k];
    const double value = ((hh[k] - c[k]) / range) * -100.0;
    out[k] = range == 0.0 ? kMissing : value;
  }
}

}  // namespace

void stochastic_k(std::span<const double> high, std::span<const double> low,
                  std::span<const double> close, std::size_t window, std::span<double> out) {
  require_window(window);
  const std::size_t n = close.size();
  require_bar_columns(n, high, low, out, "stochastic_k");
  range_oscillator(high.data(), low.data(), close.data(), n, window, out.data(),
                   stochastic_values);
}

void williams_r(std::span<const double> high, std::span<const double> low,
                std::span<const double> close, std::size_t window, std::span<double> out) {
  require_window(window);
  const std::size_t n = close.size();
  require_bar_columns(n, high, low, out, "williams_r");
  range_oscillator(high.data(), low.data(), close.data(), n, window, out.data(),
                   williams_values);
}

namespace {

// The index for rows [begin, end) of `out`, which holds the rolling mean of the typical
// price `tp` on entry: the mean absolute deviation around each window's own mean, with four
// partial sums per row (terms j = 0, 4, 8, ... in the first, 1, 5, 9, ... in the second
// and so on, the terms past the last multiple of four in the first), combined as
// ((a0 + a1) + (a2 + a3)). Four rows at a time side by side, one per lane, each lane doing
// its row's additions in that order; the rows left over one by one.
STELVO_VECTOR_CLONES
void commodity_channel_rows(const double* tp, std::size_t window, std::size_t begin,
                            std::size_t end, double* out) {
  using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
  using Bits = std::uint64_t __attribute__((vector_size(4 * sizeof(double))));
  const double count = static_cast<double>(window);
  const std::size_t main = window / 4 * 4;
  // |w[k..k+3] - m| added to a (loads through memcpy: no alignment is assumed); the
  // magnitude by clearing the sign bit, as std::fabs does.
  constexpr Bits kMagnitude = {~(1ULL << 63), ~(1ULL << 63), ~(1ULL << 63), ~(1ULL << 63)};
#define STELVO_ADD_MAGNITUDES(a, k)                                \
  do {                                                             \
    Lanes d_;                                                      \
    std::memcpy(&d_, w + (k), sizeof d_);                          \
    d_ -= m;                                                       \
    (a) += reinterpret_cast<Lanes>(reinterpret_cast<Bits>(d_) & kMagnitude); \
  } while (false)
  std::size_t i = begin < window - 1 ? window - 1 : begin;  // rows before have no window
  for (; i + 4 <= end; i += 4) {
    Lanes m, t;
    std::memcpy(&m, out + i, sizeof m);
    std::memcpy(&t, tp + i, sizeof t);
    const double* w = tp + (i + 1 - window);
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    std::size_t j = 0;
    for (; j < main; j += 4) {
      STELVO_ADD_MAGNITUDES(a0, j);
      STELVO_ADD_MAGNITUDES(a1, j + 1);
      STELVO_ADD_MAGNITUDES(a2, j + 2);
      STELVO_ADD_MAGNITUDES(a3, j + 3);
    }
    for (; j < window; ++j) STELVO_ADD_MAGNITUDES(a0, j);
    const Lanes deviation = ((a0 + a1) + (a2 + a3)) / count;
    const Lanes value = (t - m) / (0.015 * deviation);
    Lanes result = deviation == 0.0 ? kMissing : value;
    result = m != m ? m : result;  // no full window: stays missing
    std::memcpy(out + i, &result, sizeof result);
  }
  for (; i < end; ++i) {
    const double m = out[i];
    if (std::isnan(m)) continue;
    const double* w = tp + (i + 1 - window);
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    std::size_t j = 0;
    for (; j < main; j += 4) {
      a0 += std::fabs(w[j] - m);
      a1 += std::fabs(w[j + 1] - m);
      a2 += std::fabs(w[j + 2] - m);
      a3 += std::fabs(w[j + 3] - m);
    }
    for (; j < window; ++j) a0 += std::fabs(w[j] - m);
    const double deviation = ((a0 + a1) + (a2 + a3)) / count;
    out[i] = deviation == 0.0 ? kMissing : (tp[i] - m) / (0.015 * deviation);
  }
#undef STELVO_ADD_MAGNITUDES
}

}  // namespace

void commodity_channel_index(std::span<const double> high, std::span<const double> low,
                             std::span<const double> close, std::size_t window,
                             std::span<double> out) {
  require_window(window);
  const std::size_t n = close.size();
  require_bar_columns(n, high, low, out, "commodity_channel_index");
  const auto typical = std::make_unique_for_overwrite<double[]>(n);
  for (std::size_t i = 0; i < n; ++i) typical[i] = (high[i] + low[i] + close[i]) / 3.0;
  const std::span<const double> tp(typical.get(), n);
  series::rolling_mean(tp, window, out);
  commodity_channel_rows(tp.data(), window, 0, n, out.data());
}

namespace {

// The volume of row i >= 1 signed by the close's direction against the row before
// (comparisons with a missing close are false, so its direction is 0, and 0 * a missing
// volume stays missing).
inline double signed_volume(const double* c, const double* v, std::size_t i) {
  const double up = c[i] > c[i - 1] ? 1.0 : 0.0;
  const double down = c[i] < c[i - 1] ? 1.0 : 0.0;
  return v[i] * (up - down);
}

// The running sum of the signed volumes.
struct VolumeSum {
  double sum = 0.0;

  // One row: a missing signed volume leaves the row missing and adds nothing.
  void one(double s, double& out) {
    if (std::isnan(s)) {
      out = s;
      return;
    }
    sum += s;
    out = sum;
  }

  // Four rows into o[0..3], so that the sum waits on one addition per four rows (whole-share
  // volumes add exactly in any order); one by one where a row is missing (or infinite
  // volumes of both signs meet).
  void four(double s0, double s1, double s2, double s3, double* o) {
    const double s01 = s0 + s1;
    const double s23 = s2 + s3;
    if (std::isnan(s01 + s23)) [[unlikely]] {
      one(s0, o[0]);
      one(s1, o[1]);
      one(s2, o[2]);
      one(s3, o[3]);
      return;
    }
    o[0] = sum + s0;
    o[1] = sum + s01;
    o[2] = (sum + s01) + s2;
    sum += s01 + s23;
    o[3] = sum;
  }
};

// on_balance_volume over n rows in one pass: each group of four rows' signed volumes side
// by side (four lanes), then their running sum; the columns' lines kAhead rows further on
// are fetched meanwhile, since the pass waits on memory more than on arithmetic.
STELVO_VECTOR_CLONES
void volume_rows(const double* c, const double* v, std::size_t n, double* o) {
  using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
  const Lanes one = {1.0, 1.0, 1.0, 1.0};
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  constexpr std::size_t kAhead = 512;
  VolumeSum acc;
  const double first = v[0] * 0.0;  // no direction on the first row
  std::size_t i = 0;
  if (n >= 4) {
    acc.four(first, signed_volume(c, v, 1), signed_volume(c, v, 2), signed_volume(c, v, 3), o);
    i = 4;
  }
  for (; i + 3 < n; i += 4) {
    if ((i & 7) == 0 && i + kAhead < n) {  // one cache line of each column per 8 rows
      __builtin_prefetch(c + i + kAhead);
      __builtin_prefetch(v + i + kAhead);
      __builtin_prefetch(o + i + kAhead, 1);
    }
    Lanes now, before, volume;  // loads through memcpy: no alignment is assumed
    std::memcpy(&now, c + i, sizeof now);
    std::memcpy(&before, c + i - 1, sizeof before);
    std::memcpy(&volume, v + i, sizeof volume);
    const Lanes s = volume * ((now > before ? one : zero) - (now < before ? one : zero));
    acc.four(s[0], s[1], s[2], s[3], o + i);
  }
  for (; i < n; ++i) acc.one(i == 0 ? first : signed_volume(c, v, i), o[i]);
}

}  // namespace

void on_balance_volume(std::span<const double> close, std::span<const double> volume,
                       std::span<double> out) {
  const std::size_t n = close.size();
  require_rows(n, volume.size(), "on_balance_volume");
  require_rows(n, out.size(), "on_balance_volume");
  if (n == 0) return;
  volume_rows(close.data(), volume.data(), n, out.data());
}

namespace {

// Changes of rows [begin, end), each row's own (d) and the one leaving its window (od, the
// change `window` rows earlier), with a missing change read as 0; gains and losses enter
// as differences g = max(d, 0) - max(od, 0), l = max(-d, 0) - max(-od, 0).
// Requires: begin > window.
STELVO_VECTOR_CLONES
void rsi_changes(const double* x, std::size_t begin, std::size_t end, std::size_t window,
                 double* d_out, double* g_out, double* l_out) {
  for (std::size_t i = begin; i < end; ++i) {
    double d = x[i] - x[i - 1];
    double od = x[i - window] - x[i - window - 1];
    d = d == d ? d : 0.0;
    od = od == od ? od : 0.0;
    const std::size_t k = i - begin;
    d_out[k] = d;
    g_out[k] = (d > 0.0 ? d : 0.0) - (od > 0.0 ? od : 0.0);
    l_out[k] = (d < 0.0 ? -d : 0.0) - (od < 0.0 ? -od : 0.0);
  }
}

// 100 * g / (g + l) for each row: 100 - 100 / (1 + g / l) with one division, exactly 100
// without losses, exactly 0 without gains, 0 / 0 (missing) with neither.
STELVO_VECTOR_CLONES
void rsi_values(const double* g, const double* l, std::size_t rows, double* out) {
  for (std::size_t k = 0; k < rows; ++k) out[k] = 100.0 * (g[k] / (g[k] + l[k]));
}

// One block of rows [begin, end) with the running sums carried row by row. `last_gain` and
// `last_loss` are 1 + the row of the newest gain (loss) before `begin`, 0 for none; only one
// within the window before `begin` counts. Requires: begin > window; d, g and l hold
// end - begin rows.
void rsi_block(const double* v, std::size_t begin, std::size_t end, std::size_t window,
               double* d, double* g, double* l, double* o) {
  double gains = 0.0, losses = 0.0;
  std::size_t last_gain = 0, last_loss = 0;
  for (std::size_t j = begin - window; j < begin; ++j) {
    double c = v[j] - v[j - 1];
    c = c == c ? c : 0.0;
    gains += c > 0.0 ? c : 0.0;
    losses += c < 0.0 ? -c : 0.0;
    if (c > 0.0) last_gain = j + 1;
    if (c < 0.0) last_loss = j + 1;
  }
  rsi_changes(v, begin, end, window, d, g, l);
  for (std::size_t k = 0; k < end - begin; ++k) {
    const std::size_t i = begin + k;
    gains += g[k];
    losses += l[k];
    last_gain = d[k] > 0.0 ? i + 1 : last_gain;
    last_loss = d[k] < 0.0 ? i + 1 : last_loss;
    g[k] = last_gain + window > i + 1 ? gains : 0.0;
    l[k] = last_loss + window > i + 1 ? losses : 0.0;
  }
  rsi_values(g, l, end - begin, o + begin);
}

// Four blocks side by side, one per lane.
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
constexpr std::size_t kLanes = 4;

// kLanes blocks of `block` rows from `begin` at once: lane j holds the rows from
// begin + j * block. Each lane does exactly the steps of rsi_block on its rows (same
// operations, same order), so the values are the same; the lanes' running sums are
// independent chains, so they do not wait on one another. For each row the distance to
// the newest gain (loss) is counted instead of the row itself: the window has one while
// that distance is below `window`. `d` holds window + block entries: the changes that
// leave the lanes' windows. Requires: begin > window.
STELVO_VECTOR_CLONES
void rsi_lanes(const double* x, std::size_t begin, std::size_t block, std::size_t window,
               Lanes* d, double* out) {
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  const Lanes one = {1.0, 1.0, 1.0, 1.0};
  const Lanes hundred = {100.0, 100.0, 100.0, 100.0};
  const double wd = static_cast<double>(window);
  const Lanes w = {wd, wd, wd, wd};
  Lanes prev = zero;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const std::size_t start = begin + lane * block;
    for (std::size_t j = 0; j < window; ++j) {
      const std::size_t r = start - window + j;
      const double c = x[r] - x[r - 1];
      d[j][lane] = c == c ? c : 0.0;
    }
    prev[lane] = x[start - 1];
  }
  // Each block's first window summed afresh; a distance of `window` or more means none.
  Lanes gains = zero, losses = zero, since_gain = w, since_loss = w;
  for (std::size_t j = 0; j < window; ++j) {
    const Lanes c = d[j];
    gains += c > zero ? c : zero;
    losses += c < zero ? -c : zero;
    since_gain = c > zero ? zero : since_gain + one;
    since_loss = c < zero ? zero : since_loss + one;
  }
  for (std::size_t k = 0; k < block; ++k) {
    Lanes xv;
    for (std::size_t lane = 0; lane < kLanes; ++lane) xv[lane] = x[begin + lane * block + k];
    Lanes dv = xv - prev;
    prev = xv;
    dv = dv == dv ? dv : zero;
    const Lanes od = d[k];
    d[k + window] = dv;
    gains += (dv > zero ? dv : zero) - (od > zero ? od : zero);
    losses += (dv < zero ? -dv : zero) - (od < zero ? -od : zero);
    since_gain = dv > zero ? zero : since_gain + one;
    since_loss = dv < zero ? zero : since_loss + one;
    const Lanes g = since_gain < w ? gains : zero;
    const Lanes l = since_loss < w ? losses : zero;
    const Lanes r = hundred * (g / (g + l));
    for (std::size_t lane = 0; lane < kLanes; ++lane) out[begin + lane * block + k] = r[lane];
  }
}

}  // namespace

void simple_rsi(std::span<const double> x, std::size_t window, std::span<double> out) {
  require_window(window);
  const std::size_t n = x.size();
  require_rows(n, out.size(), "simple_rsi");
  const double* v = x.data();
  double* o = out.data();
  // The change of row i, 0 where it has none (first row, a missing value on either side).
  auto change = [v](std::size_t i) {
    const double d = i == 0 ? 0.0 : v[i] - v[i - 1];
    return d == d ? d : 0.0;
  };
  // The first window + 1 rows one by one: a window of sums built up from nothing.
  const std::size_t head = window + 1 < n ? window + 1 : n;
  double gains = 0.0, losses = 0.0;
  std::size_t last_gain = 0, last_loss = 0;  // 1 + the row of the newest gain (loss); 0: none
  auto value = [&](std::size_t i) {
    const bool any_gain = last_gain > 0 && last_gain + window > i + 1;
    const bool any_loss = last_loss > 0 && last_loss + window > i + 1;
    const double g = any_gain ? gains : 0.0;
    const double l = any_loss ? losses : 0.0;
    return 100.0 * (g / (g + l));
  };
  for (std::size_t i = 0; i < head; ++i) {
    const double d = change(i);
    const double od = i >= window ? change(i - window) : 0.0;
    gains += (d > 0.0 ? d : 0.0) - (od > 0.0 ? od : 0.0);
    losses += (d < 0.0 ? -d : 0.0) - (od < 0.0 ? -od : 0.0);
    if (d > 0.0) last_gain = i + 1;
    if (d < 0.0) last_loss = i + 1;
    o[i] = i + 1 < window ? kMissing : value(i);
  }
  // Then block by block. A window without a gain (or a loss) counts exactly 0, whatever
  // rounding its running sum carries; every block's first window is summed afresh, so
  // rounding does not pile up, and a block depends on nothing but the rows of its own and
  // its first window. So the full blocks go kLanes at a time side by side, the rest one by
  // one: the changes (vectorised), the running sums with the newest gain and loss (the only
  // serial part), the values (vectorised).
  constexpr std::size_t kBlock = series::detail::kRefreshRows;
  std::size_t begin = head;
  if (n - head >= kLanes * kBlock) {
    auto lanes = std::make_unique_for_overwrite<Lanes[]>(window + kBlock);
    for (; n - begin >= kLanes * kBlock; begin += kLanes * kBlock) {
      rsi_lanes(v, begin, kBlock, window, lanes.get(), o);
    }
  }
  if (begin == n) return;
  auto buffers = std::make_unique_for_overwrite<double[]>(3 * kBlock);
  double* d = buffers.get();
  for (; begin < n; begin += kBlock) {
    const std::size_t end = begin + kBlock < n ? begin + kBlock : n;
    rsi_block(v, begin, end, window, d, d + kBlock, d + 2 * kBlock, o);
  }
}

namespace {

// 100 - 100 / (1 + g / l) with one division: 100 * g / (g + l); 100 where l is 0, missing
// where either is.
inline double wilder_rsi_value(double g, double l) {
  const double value = 100.0 * (g / (g + l));
  return l == 0.0 ? 100.0 : value;
}

// wilder_rsi_value for each row, in place of the average gains `g` (vectorised).
STELVO_VECTOR_CLONES
void wilder_rsi_values(double* g, const double* l, std::size_t rows) {
  for (std::size_t k = 0; k < rows; ++k) g[k] = wilder_rsi_value(g[k], l[k]);
}

// The changes of rows [begin, end) of x into d and their gains max(change, 0) into g
// (arrays indexed from 0); true when a change is missing. Requires: begin >= 1.
STELVO_VECTOR_CLONES
bool rsi_moves(const double* v, std::size_t begin, std::size_t end, double* g, double* d) {
  std::uint64_t missing = 0;  // 64 bits beside the 64-bit values keep the loop vectorisable
  for (std::size_t i = begin; i < end; ++i) {
    const double change = v[i] - v[i - 1];
    d[i - begin] = change;
    g[i - begin] = change > 0.0 ? change : 0.0;
    missing |= static_cast<std::uint64_t>(change != change);
  }
  return missing != 0;
}

// Turns the gains g and changes d of `rows` rows (from rsi_moves) into the average gains
// (in g) and average losses (in d), continuing both smoothings (`following`: the rows after
// these, whose output lines are fetched meanwhile). A loss is the gain minus
// the change (exact: one of the two is 0). Both averages see the same missing rows, so
// they are seeded on the same row; from then on a missing change only repeats them.
void wilder_averages(double* g, double* d, std::size_t rows, bool missing,
                     series::detail::WilderStep& gains, series::detail::WilderStep& losses,
                     std::size_t following) {
  std::size_t k = 0;
  if (missing || !gains.seeded()) {
    for (; k < rows; ++k) {
      const bool absent = std::isnan(d[k]);
      const double loss = g[k] - d[k];
      g[k] = gains(absent ? kMissing : g[k]);
      d[k] = losses(absent ? kMissing : loss);
    }
    return;
  }
  // No missing change: two rows per step. The averages wait on their recursions, so the
  // memory is free to fetch the output lines of the next block (one per 8 rows).
  for (; k + 1 < rows; k += 2) {
    if ((k & 7) == 0 && k < following) __builtin_prefetch(g + rows + k, 1);
    const double g0 = g[k], g1 = g[k + 1];
    const double l0 = g0 - d[k], l1 = g1 - d[k + 1];
    g[k] = gains.next2(g0, g1);
    g[k + 1] = gains.mean;
    d[k] = losses.next2(l0, l1);
    d[k + 1] = losses.mean;
  }
  for (; k < rows; ++k) {
    const double loss = g[k] - d[k];
    g[k] = gains.next(g[k]);
    d[k] = losses.next(loss);
  }
}

}  // namespace

void wilder_rsi(std::span<const double> x, std::size_t window, std::span<double> out) {
  require_window(window);
  const std::size_t n = x.size();
  require_rows(n, out.size(), "wilder_rsi");
  if (n == 0) return;
  // Block by block: the changes and gains (vectorised), both averages row by row, two
  // rows per step, in place (the average gain in the output, the average loss in a
  // buffer), then the index of the block's rows (vectorised).
  series::detail::WilderStep gains(window), losses(window);
  constexpr std::size_t kBlock = series::detail::kRefreshRows;
  double loss_average[kBlock];
  double* o = out.data();
  o[0] = kMissing;  // no change on the first row
  for (std::size_t begin = 1; begin < n; begin += kBlock) {
    const std::size_t end = begin + kBlock < n ? begin + kBlock : n;
    const bool missing = rsi_moves(x.data(), begin, end, o + begin, loss_average);
    wilder_averages(o + begin, loss_average, end - begin, missing, gains, losses, n - end);
    wilder_rsi_values(o + begin, loss_average, end - begin);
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
  std::size_t i = 0;
  // Up to the first present value, and again at any missing value, the general steps.
  auto general = [&](std::size_t k) {
    const double m = fast(x[k]) - slow(x[k]);
    const double s = sig(m);
    line[k] = m;
    signal[k] = s;
    histogram[k] = m - s;
  };
  for (; i < n && !fast.started; ++i) general(i);
  // Then the three recursions side by side, as long as values are present: the same
  // formulas as EwmStep without its checks for a start or a gap.
  // Once started, a recursion has a gap exactly when the row before was missing (the same
  // rows for all three), so that is the one thing to watch besides the row itself.
  // The recursions leave the memory idle, and the three output columns (24 bytes a row)
  // outgrow the caches on long tables: every 8 rows, the lines that the rows kAhead further
  // on write are fetched ahead.
  constexpr std::size_t kAhead = 1024;
  double f = fast.mean, sl = slow.mean, sg = sig.mean;
  bool after_gap = false;
  for (; i < n; ++i) {
    if ((i & 7) == 0 && i + kAhead < n) {
      __builtin_prefetch(line.data() + i + kAhead, 1);
      __builtin_prefetch(signal.data() + i + kAhead, 1);
      __builtin_prefetch(histogram.data() + i + kAhead, 1);
    }
    const double v = x[i];
    if (std::isnan(v) || after_gap) [[unlikely]] {
      fast.mean = f, slow.mean = sl, sig.mean = sg;
      general(i);
      f = fast.mean, sl = slow.mean, sg = sig.mean;
      after_gap = std::isnan(v);
      continue;
    }
    if (v != f) f = fast.keep * f + fast.alpha * v;
    if (v != sl) sl = slow.keep * sl + slow.alpha * v;
    const double m = f - sl;
    if (m != sg) sg = sig.keep * sg + sig.alpha * m;
    line[i] = m;
    signal[i] = sg;
    histogram[i] = m - sg;
  }
}

namespace {

// The bands of a block of full windows from the two running sums of
// series::detail::rolling_moments_of (s1 in `middle`, s2 in `upper`): the mean and the
// deviation as finish_moments_block computes them, then middle = mean, upper/lower = mean
// +/- width * deviation, in one pass.
STELVO_VECTOR_CLONES
void finish_bands_block(double* middle, double* upper, double* lower, std::size_t rows,
                        double anchor, double inv_count, double inv_divisor, double width) {
  for (std::size_t k = 0; k < rows; ++k) {
    const double s1 = middle[k];
    const double shift = s1 * inv_count;
    const double variance = (upper[k] - s1 * shift) * inv_divisor;
    const double mean = anchor + shift;
    // Rounding can take a tiny true variance below zero.
    const double band = std::sqrt(variance < 0.0 ? 0.0 : variance) * width;
    middle[k] = mean;
    upper[k] = mean + band;
    lower[k] = mean - band;
  }
}

}  // namespace

void bollinger_bands(std::span<const double> x, std::size_t window, double width, int ddof,
                     std::span<double> upper, std::span<double> middle,
                     std::span<double> lower) {
  require_window(window);
  const std::size_t n = x.size();
  require_rows(n, upper.size(), "bollinger_bands");
  require_rows(n, middle.size(), "bollinger_bands");
  require_rows(n, lower.size(), "bollinger_bands");
  // The kernel writes each row's mean into the middle band and its deviation into the upper
  // one (a block of full windows: the running sums, which finish_bands_block turns into the
  // bands in place).
  struct BandsSink {
    double* upper;
    double* middle;
    double* lower;
    double width;
    bool finished = false;  // the last block was finished in place

    std::pair<double*, double*> buffers(std::size_t begin, std::size_t) {
      finished = false;
      return {middle + begin, upper + begin};
    }
    void finish(std::size_t, std::size_t from, std::size_t end, double anchor,
                double inv_count, double inv_divisor) {
      finish_bands_block(middle + from, upper + from, lower + from, end - from, anchor,
                         inv_count, inv_divisor, width);
      finished = true;
    }
#if defined(__SSE2__)
    // The bands of two rows as finish_bands_block computes them.
    void finish_pair(std::size_t begin, std::size_t k, __m128d mean, __m128d deviation) {
      const __m128d band = _mm_mul_pd(deviation, _mm_set1_pd(width));
      _mm_storeu_pd(middle + begin + k, mean);
      _mm_storeu_pd(upper + begin + k, _mm_add_pd(mean, band));
      _mm_storeu_pd(lower + begin + k, _mm_sub_pd(mean, band));
    }
#endif
    void set_flat(std::size_t row, double value, double flat_deviation) {
      set(row, value, flat_deviation);
    }
    void done(std::size_t begin, std::size_t end) {
      if (finished) return;
      for (std::size_t k = begin; k < end; ++k) set(k, middle[k], upper[k]);
    }
    void prefetch(std::size_t row) {
      __builtin_prefetch(middle + row, 1);
      __builtin_prefetch(upper + row, 1);
      __builtin_prefetch(lower + row, 1);
    }
    void set(std::size_t row, double mean, double deviation) {
      const double band = deviation * width;
      middle[row] = mean;
      upper[row] = mean + band;
      lower[row] = mean - band;
    }
  } sink{upper.data(), middle.data(), lower.data(), width};
  series::detail::rolling_moments_of(x.data(), n, window, ddof, sink);
}

}  // namespace stelvo::common::bar_stats
