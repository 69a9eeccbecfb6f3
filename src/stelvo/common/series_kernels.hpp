// The loops behind common/series and common/bar_stats, as templates over where a row's
// value comes from, so that a statistic of a derived column (the true range, the typical
// price) runs in the same pass that derives it instead of storing it first. Internal to the
// common_series module: include it only from its .cpp files.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "stelvo/common/series.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


// Passes over whole blocks built twice on x86-64 with GCC, for AVX2 and the baseline; the
// loader picks one for the machine. Not under ThreadSanitizer: the clones' resolver runs
// before its run-time is set up, and crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define STELVO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define STELVO_VECTOR_CLONES
#endif

namespace stelvo::common::series::detail {

// Every this many rows of an unbroken full window, the running sums are summed afresh from
// the window, so rounding left behind by values that have since left the window (a spike
// of 1e9 among prices of 100) lingers at most until the next refresh. The refresh depends
// only on the row's place in the table, so a longer table gives the same values on its
// first rows.
inline constexpr std::size_t kRefreshRows = 1024;

// Rolling sum (kMean false) or mean (kMean true) of x[0..size-1] over n rows into out.
//
// Shape of the loop: a run of present values first fills its window; then blocks of
// kRefreshRows rows go through a loop that only adds the entering and subtracts the
// leaving value. The mean is the sum times 1/n (a division per row would halve the speed;
// the result may differ from sum / n in the last bit). Windows of equal values are only
// possible where two neighbouring values are equal, so the block is searched for such a
// pair (a vectorised pass) and only then walked a second time to set those rows exactly.
// A missing value ends the block early and starts a new run after it.
// Rows of a column as a kernel reads them: r[i] is row i, for the range it was asked for.
struct Rows {
  const double* values;
  std::size_t first;  // the row that values[0] holds
  double operator[](std::size_t i) const { return values[i - first]; }
};

// A plain column as a source of rows.
struct ColumnRows {
  const double* x;
  Rows rows(std::size_t, std::size_t) const { return Rows{x, 0}; }
};

// Sets the rows of out[begin, end) that end a window of n equal values to that value
// exactly (n times it for a sum); `same` is the run of equal values ending at begin - 1.
template <bool kMean>
void fix_equal_windows(Rows x, std::size_t begin, std::size_t end, std::size_t n,
                       std::size_t same, double* out) {
  const double count = static_cast<double>(n);
  double prev = x[begin - 1];
  for (std::size_t k = begin; k < end; ++k) {
    const double v = x[k];
    same = v == prev ? same + 1 : 1;
    prev = v;
    if (same >= n) out[k] = kMean ? v : v * count;
  }
}

// What flags the terms of a block showed (sum_terms, moment_terms).
inline constexpr unsigned kTermsMissing = 1;  // a missing value entered
inline constexpr unsigned kTermsPair = 2;     // a value equal to the one before it entered

// The terms that `rows` rows add to a running sum over n rows, d[k] = v[k] - v[k - n]
// (v points at the first row; the n rows before it are read too), and the flags above.
// Vectorised (built like finish_moments_block).
unsigned sum_terms(const double* v, std::size_t rows, std::size_t n, double* d);

// Rolling sum (kMean false) or mean (kMean true) over n rows into out, of the rows that
// `source.rows(lo, hi)` gives (valid for rows lo..hi-1). A derived column (the true range)
// can so be computed block by block into a small buffer instead of being stored in full.
//
// Shape of the loop: a run of present values first fills its window; then blocks of
// kRefreshRows rows go through a loop that only adds the entering and subtracts the
// leaving value, two rows per step so that the running sum waits on one addition per
// pair. The mean is the sum times 1/n (a division per row would halve the speed; the
// result may differ from sum / n in the last bit). Windows of equal values are only
// possible where two neighbouring values are equal, so the loop notes such pairs and only
// then walks the block a second time to set those rows exactly. A missing value ends the
// block early and starts a new run after it.
template <bool kMean, class Source>
void rolling_sum_from(std::size_t size, std::size_t n, Source& source, double* out) {
  const double count = static_cast<double>(n);
  const double scale = kMean ? 1.0 / count : 1.0;
  std::size_t i = 0;
  while (i < size) {
    // Fill the window of a new run.
    double sum = 0.0;
    std::size_t run = 0;
    std::size_t same = 0;
    double prev = kMissing;
    while (i < size && run < n) {
      const std::size_t hi = i + (n - run) < size ? i + (n - run) : size;
      const Rows x = source.rows(i, hi);
      for (; i < hi; ++i) {
        const double v = x[i];
        if (std::isnan(v)) {
          run = 0;
          sum = 0.0;
          same = 0;
          prev = v;
          out[i++] = kMissing;
          break;
        }
        same = v == prev ? same + 1 : 1;
        prev = v;
        sum += v;
        ++run;
        double value = sum * scale;
        if (same >= n) value = kMean ? v : v * count;
        out[i] = run < n ? kMissing : value;
      }
    }
    // Full windows, block by block, until a missing value or the end.
    while (i < size) {
      const std::size_t begin = i;
      const std::size_t end = i + kRefreshRows < size ? i + kRefreshRows : size;
      const Rows x = source.rows(begin - n, end);
      // First the terms of the whole block (vectorised) into the output; when no value is
      // missing, the running sum over them in place. Otherwise the loop below, which stops
      // at the missing value.
      const unsigned flags = sum_terms(&x.values[begin - x.first], end - begin, n, out + begin);
      bool pair = (flags & kTermsPair) != 0;
      bool counted = false;  // the runs of equal values were followed in the loop
      if ((flags & kTermsMissing) == 0 && (pair || n == 1)) {
        // Equal neighbours: the same sums, with the run of equal values followed beside
        // them (an integer chain that does not hold up the sum) and a window of equal values
        // set exactly as it is written.
        const double whole = kMean ? 1.0 : count;
        for (; i + 1 < end; i += 2) {
          if (((i - begin) & 7) == 0) __builtin_prefetch(out + i + kRefreshRows, 1);
          const double v0 = x[i], v1 = x[i + 1];
          const std::size_t same0 = v0 == prev ? same + 1 : 1;
          same = v1 == v0 ? same0 + 1 : 1;
          prev = v1;
          const double d0 = out[i], d1 = out[i + 1];
          const double value0 = (sum + d0) * scale;
          sum += d0 + d1;
          out[i] = same0 >= n ? v0 * whole : value0;
          out[i + 1] = same >= n ? v1 * whole : sum * scale;
        }
        if (i < end) {
          const double v = x[i];
          same = v == prev ? same + 1 : 1;
          prev = v;
          const double d = out[i];
          const double value = (sum + d) * scale;
          sum += d;
          out[i] = same >= n ? v * whole : value;
          ++i;
        }
        counted = true;
      } else if ((flags & kTermsMissing) == 0) {
        for (; i + 1 < end; i += 2) {
          // The sum waits on its additions, so the memory is free to fetch the lines that
          // the next block writes (one per 8 rows).
          if (((i - begin) & 7) == 0) __builtin_prefetch(out + i + kRefreshRows, 1);
          const double d0 = out[i], d1 = out[i + 1];
          out[i] = (sum + d0) * scale;
          sum += d0 + d1;
          out[i + 1] = sum * scale;
        }
        if (i < end) {
          const double d = out[i];
          out[i] = (sum + d) * scale;
          sum += d;
          ++i;
        }
        prev = x[i - 1];
      }
      for (; i + 1 < end; i += 2) {
        const double v0 = x[i];
        const double v1 = x[i + 1];
        if (std::isnan(v0 + v1)) [[unlikely]] break;
        const double d0 = v0 - x[i - n];
        const double d1 = v1 - x[i + 1 - n];
        pair |= (v0 == prev) | (v1 == v0);
        prev = v1;
        out[i] = (sum + d0) * scale;
        sum += d0 + d1;
        out[i + 1] = sum * scale;
      }
      for (; i < end; ++i) {
        const double v = x[i];
        if (std::isnan(v)) [[unlikely]] break;
        pair |= v == prev;
        prev = v;
        const double d = v - x[i - n];
        out[i] = (sum + d) * scale;
        sum += d;
      }
      if (!counted && (pair || n == 1)) fix_equal_windows<kMean>(x, begin, i, n, same, out);
      // The run of equal values that the next block continues, counted back from its end.
      if (!counted && i > begin) {
        std::size_t k = i - 1;
        while (k > begin && x[k] == x[k - 1]) --k;
        same = (k == begin && x[begin] == x[begin - 1]) ? same + (i - begin) : i - k;
      }
      if (i < end) {  // a missing value: a new run starts after it
        out[i++] = kMissing;
        break;
      }
      // Sum the next block's first window afresh.
      sum = 0.0;
      for (std::size_t j = i - n; j < i; ++j) sum += x[j];
    }
  }
}

template <bool kMean>
void rolling_sum_of(const double* x, std::size_t size, std::size_t n, double* out) {
  ColumnRows source{x};
  rolling_sum_from<kMean>(size, n, source, out);
}

// Turns a block's running sums of shifted values (s1 = sum of x - anchor, s2 = sum of
// (x - anchor)^2, both over full windows) into means and standard deviations in place:
// mean = anchor + s1/n, deviation = sqrt(max(0, (s2 - s1 * s1/n) / (n - ddof))). Built
// twice on x86-64, for AVX2 (four square roots at a time) and the baseline, and chosen
// when the program loads.
void finish_moments_block(double* s1, double* s2, std::size_t rows, double anchor,
                          double inv_count, double inv_divisor);

// The terms that the rows [begin, end) of x add to the two running sums of
// rolling_moments_of, t = a - b and q = a * a - b * b with a = x[i] - anchor and
// b = x[i - n] - anchor, into t and q (indexed from 0), and the flags above. Vectorised (and
// built like finish_moments_block). Requires: begin >= n and begin >= 1.
unsigned moment_terms(const double* x, std::size_t begin, std::size_t end, std::size_t n,
                      double anchor, double* t, double* q);

#if defined(__SSE2__)
// Two rows' mean and deviation from their running sums s1[0..1] and s2[0..1], with the
// operations of finish_moments_block (so the same values). Two lanes of the square-root
// unit give as many roots per cycle as four on the processors this runs on.
struct MomentPair {
  __m128d mean;
  __m128d deviation;
};

inline MomentPair finish_moment_pair(const double* s1, const double* s2, __m128d anchor,
                                     __m128d inv_count, __m128d inv_divisor) {
  const __m128d a = _mm_loadu_pd(s1);
  const __m128d shift = _mm_mul_pd(a, inv_count);
  const __m128d variance =
      _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(s2), _mm_mul_pd(a, shift)), inv_divisor);
  // max(0, v) is 0 where v < 0 and v otherwise (a missing v stays missing), as
  // `v < 0 ? 0 : v`.
  const __m128d root = _mm_sqrt_pd(_mm_max_pd(_mm_setzero_pd(), variance));
  return {_mm_add_pd(anchor, shift), root};
}
#endif

// Rolling mean and standard deviation over n rows of x, with divisor (n - ddof), into the
// places the sink gives: for rows [begin, end), sink.buffers(begin, end) returns where the
// kernel writes their means and deviations (arrays indexed from 0, missing on rows without
// a full window). Rows one at a time (a window filling up, a missing value) are written
// there and handed over by sink.done(begin, end). A block of full windows holds the two
// running sums there instead, and sink.finish(begin, from, end, anchor, inv_count,
// inv_divisor) turns those of rows [from, end) into the sink's values (as
// finish_moments_block does); sink.finish_pair(begin, k, mean, deviation) gives the sink
// the values of rows begin + k and begin + k + 1 (finish_moment_pair). Then
// sink.set_flat(row, value, deviation) gives each window of equal values its exact mean
// and deviation, and sink.done(begin, end) follows. sink.prefetch(row) is a hint that the
// row is written next.
//
// The sums run on values shifted by an anchor near the window (the first value of the
// run, renewed at every block), so the variance does not cancel away against the square
// of the mean. Like rolling_sum_from: a fill loop per run, then blocks of kRefreshRows rows
// whose loop only updates the two sums, two rows per step. The variance and its square
// root follow kFinishLag rows behind in the same loop (the sums wait on their additions
// while the square-root unit is idle), and for the block's last rows after it; windows of
// equal values are set to exactly their value and a zero deviation.
template <class Sink>
void rolling_moments_of(const double* x, std::size_t size, std::size_t n, int ddof,
                        Sink& sink) {
  constexpr std::size_t kBlock = kRefreshRows;
  constexpr std::size_t kFinishLag = 32;  // even: the finished pairs are the summed pairs
  const double count = static_cast<double>(n);
  const double inv_count = 1.0 / count;
  const double divisor = count - static_cast<double>(ddof);
  const double inv_divisor = divisor > 0 ? 1.0 / divisor : kMissing;
  const double flat_deviation = divisor > 0 ? 0.0 : kMissing;
  auto put_one = [&](std::size_t row, double m, double sd) {
    auto [mean, deviation] = sink.buffers(row, row + 1);
    mean[0] = m;
    deviation[0] = sd;
    sink.done(row, row + 1);
  };
  std::size_t i = 0;
  while (i < size) {
    double anchor = 0.0, s1 = 0.0, s2 = 0.0;
    std::size_t run = 0, same = 0;
    double prev = kMissing;
    while (i < size && run < n) {
      const double v = x[i];
      if (std::isnan(v)) {
        run = same = 0;
        s1 = s2 = 0.0;
        prev = v;
        put_one(i++, kMissing, kMissing);
        continue;
      }
      same = v == prev ? same + 1 : 1;
      prev = v;
      if (run == 0) anchor = v;
      const double d = v - anchor;
      s1 += d;
      s2 += d * d;
      ++run;
      double m = kMissing, sd = kMissing;
      if (run == n) {
        const double shift = s1 * inv_count;
        const double variance = (s2 - s1 * shift) * inv_divisor;
        m = anchor + shift;
        sd = std::sqrt(variance < 0.0 ? 0.0 : variance);
        if (same >= n) m = v, sd = flat_deviation;
      }
      put_one(i++, m, sd);
    }
    while (i < size) {
      const std::size_t begin = i;
      const std::size_t end = i + kBlock < size ? i + kBlock : size;
      auto [mean, deviation] = sink.buffers(begin, end);
      // First the terms of the whole block (vectorised) into the two buffers; when no value
      // is missing, the running sums over them in place. Otherwise the loop below, which
      // stops at the missing value.
      const unsigned flags = moment_terms(x, begin, end, n, anchor, mean, deviation);
      bool pair = (flags & kTermsPair) != 0;
      std::size_t finished = 0;  // rows of the block already handed to the sink
      if ((flags & kTermsMissing) == 0) {
#if defined(__SSE2__)
        const __m128d anchor2 = _mm_set1_pd(anchor), inv_count2 = _mm_set1_pd(inv_count),
                      inv_divisor2 = _mm_set1_pd(inv_divisor);
#endif
        // Two rows per step, so that each sum waits on one addition per pair.
        for (; i + 1 < end; i += 2) {
          const std::size_t k = i - begin;
          // The sums wait on their additions, so the memory is free to fetch the lines
          // that the next block writes (one line of each column per 8 rows).
          if ((k & 7) == 0 && i + kBlock < size) sink.prefetch(i + kBlock);
          const double t0 = mean[k], t1 = mean[k + 1];
          const double q0 = deviation[k], q1 = deviation[k + 1];
          mean[k] = s1 + t0;
          deviation[k] = s2 + q0;
          s1 += t0 + t1;
          s2 += q0 + q1;
          mean[k + 1] = s1;
          deviation[k + 1] = s2;
#if defined(__SSE2__)
          if (k >= kFinishLag) {
            const std::size_t j = k - kFinishLag;
            const MomentPair p =
                finish_moment_pair(mean + j, deviation + j, anchor2, inv_count2, inv_divisor2);
            sink.finish_pair(begin, j, p.mean, p.deviation);
            finished = j + 2;
          }
#endif
        }
        if (i < end) {
          s1 += mean[i - begin];
          s2 += deviation[i - begin];
          mean[i - begin] = s1;
          deviation[i - begin] = s2;
          ++i;
        }
        prev = x[i - 1];
      }
      // Two rows per step, so that each sum waits on one addition per pair.
      for (; i + 1 < end; i += 2) {
        const double v0 = x[i];
        const double v1 = x[i + 1];
        if (std::isnan(v0 + v1)) [[unlikely]] break;
        pair |= (v0 == prev) | (v1 == v0);
        prev = v1;
        const double a0 = v0 - anchor, b0 = x[i - n] - anchor;
        const double a1 = v1 - anchor, b1 = x[i + 1 - n] - anchor;
        const double t0 = a0 - b0, t1 = a1 - b1;
        const double q0 = a0 * a0 - b0 * b0, q1 = a1 * a1 - b1 * b1;
        mean[i - begin] = s1 + t0;
        deviation[i - begin] = s2 + q0;
        s1 += t0 + t1;
        s2 += q0 + q1;
        mean[i + 1 - begin] = s1;
        deviation[i + 1 - begin] = s2;
      }
      for (; i < end; ++i) {
        const double v = x[i];
        if (std::isnan(v)) [[unlikely]] break;
        pair |= v == prev;
        prev = v;
        const double d_in = v - anchor;
        const double d_out = x[i - n] - anchor;
        s1 += d_in - d_out;
        s2 += d_in * d_in - d_out * d_out;
        mean[i - begin] = s1;
        deviation[i - begin] = s2;
      }
      const std::size_t rows = i - begin;
      sink.finish(begin, begin + finished, i, anchor, inv_count, inv_divisor);
      if (pair || n == 1) {
        double p = x[begin - 1];
        std::size_t run_same = same;
        for (std::size_t k = 0; k < rows; ++k) {
          const double v = x[begin + k];
          run_same = v == p ? run_same + 1 : 1;
          p = v;
          if (run_same >= n) sink.set_flat(begin + k, v, flat_deviation);
        }
      }
      sink.done(begin, i);
      if (rows > 0) {
        std::size_t k = i - 1;
        while (k > begin && x[k] == x[k - 1]) --k;
        same = (k == begin && x[begin] == x[begin - 1]) ? same + rows : i - k;
      }
      if (i < end) {
        put_one(i++, kMissing, kMissing);
        break;
      }
      // Sum the next block's first window afresh around a new anchor.
      anchor = x[i - 1];
      s1 = s2 = 0.0;
      for (std::size_t j = i - n; j < i; ++j) {
        const double d = x[j] - anchor;
        s1 += d;
        s2 += d * d;
      }
    }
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

// Wilder's smoothing over a window: missing until `window` values have been present
// without a gap; then their simple mean, and from the next row on
// (1 - 1/window) * m + x / window, which is m + (x - m) / window with the division taken
// out of the chain from one row to the next; a run of values equal to the mean leaves it
// exactly as it is, and a missing value repeats it. Rows go two at a time where they can
// (next2): the mean after the second row comes straight from the one before the first,
// (1 - 1/window)^2 * m + ((1 - 1/window) / window * x0 + x1 / window), so the chain waits
// on one multiply and one add per two rows.
struct WilderStep {
  std::size_t window;
  double count;
  double alpha;   // 1 / window
  double keep;    // 1 - alpha
  double keep2;   // keep * keep
  double alpha1;  // keep * alpha: the weight of the first of two values
  double mean = kMissing;
  double sum = 0.0;
  std::size_t seen = 0;

  explicit WilderStep(std::size_t n)
      : window(n),
        count(static_cast<double>(n)),
        alpha(1.0 / count),
        keep(1.0 - alpha),
        keep2(keep * keep),
        alpha1(keep * alpha) {}

  bool seeded() const { return seen == window; }

  // One present value once seeded.
  double next(double x) {
    if (x != mean) [[likely]] mean = keep * mean + alpha * x;
    return mean;
  }

  // Two present values once seeded; returns the mean after the first, leaves the one after
  // the second. A first value equal to the mean takes the two one at a time, so that a run
  // of values equal to the mean leaves it exactly.
  double next2(double x0, double x1) {
    if (x0 == mean) [[unlikely]] {
      const double first = next(x0);
      next(x1);
      return first;
    }
    const double m1 = keep * mean + alpha * x0;
    mean = keep2 * mean + (alpha1 * x0 + alpha * x1);
    return m1;
  }

  // Any value, seeded or not.
  double operator()(double x) {
    if (seen == window) [[likely]] return std::isnan(x) ? mean : next(x);
    if (std::isnan(x)) {
      sum = 0.0;
      seen = 0;
      return kMissing;
    }
    sum += x;
    if (++seen < window) return kMissing;
    mean = sum / count;
    return mean;
  }
};

// Wilder's smoothing of x[0..size) into out (out may be x), continuing `step`.
inline void wilder_rows(WilderStep& step, const double* x, std::size_t size, double* out) {
  std::size_t i = 0;
  for (; i < size && !step.seeded(); ++i) out[i] = step(x[i]);
  for (; i + 1 < size; i += 2) {
    const double x0 = x[i], x1 = x[i + 1];
    if (std::isnan(x0 + x1)) [[unlikely]] {
      out[i] = step(x0);
      out[i + 1] = step(x1);
      continue;
    }
    out[i] = step.next2(x0, x1);
    out[i + 1] = step.mean;
  }
  for (; i < size; ++i) out[i] = step(x[i]);
}

}  // namespace stelvo::common::series::detail
