#include "stelvo/common/bar_stats.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stelvo/common/series.hpp"
#include "support/expect_floats.hpp"

namespace bs = stelvo::common::bar_stats;
namespace se = stelvo::common::series;

namespace {

constexpr double NA = se::kMissing;
using Values = std::vector<double>;

void expect_series(const Values& got, const Values& want, double tol = 1e-12) {
  stelvo::test::expect_floats_near(got, want, "", tol);
}

template <class F>
Values run(std::size_t n, F f) {
  Values out(n);
  f(out);
  return out;
}

}  // namespace

TEST(TrueRange, TakesTheLargestOfThePresentTerms) {
  const Values high{10, 12, 11, NA, 9};
  const Values low{8, 11, 10, 7, NA};
  const Values close{9, 11.5, NA, 8, 8.5};
  // Row 0: no previous close, high - low; row 2: |10 - 11.5| beats 1 and 0.5; row 3: the
  // high and the previous close are missing, so every term is; row 4: the low is missing,
  // leaving |9 - 8|.
  const auto tr = run(5, [&](auto& o) { bs::true_range(high, low, close, o); });
  expect_series(tr, {2, 3, 1.5, NA, 1});
}

TEST(AverageTrueRange, IsTheSimpleMeanOfTheTrueRange) {
  const Values flat(5, 100.0);
  expect_series(run(5, [&](auto& o) { bs::average_true_range(flat, flat, flat, 3, o); }),
                {NA, NA, 0, 0, 0});
  const Values c{100, 100, 100, 103};
  // The jump's true range is 3, so its three-row mean is 1.
  expect_series(run(4, [&](auto& o) { bs::average_true_range(c, c, c, 3, o); }),
                {NA, NA, 0, 1});
}

TEST(Oscillators, StochasticAndWilliamsReadTheWindowRange) {
  const Values high{10, 12, 11, 13, 12};
  const Values low{8, 9, 9, 10, 12};
  const Values close{9, 11, 10, 12, 12};
  // Window 3 on row 2: HH 12, LL 8; row 3: HH 13, LL 9; row 4: HH 13, LL 9.
  expect_series(run(5, [&](auto& o) { bs::stochastic_k(high, low, close, 3, o); }),
                {NA, NA, 50, 75, 75});
  expect_series(run(5, [&](auto& o) { bs::williams_r(high, low, close, 3, o); }),
                {NA, NA, -50, -25, -25});
  // A flat window has no range: missing, not a division error.
  const Values flat(4, 7.0);
  expect_series(run(4, [&](auto& o) { bs::stochastic_k(flat, flat, flat, 2, o); }),
                {NA, NA, NA, NA});
  expect_series(run(4, [&](auto& o) { bs::williams_r(flat, flat, flat, 2, o); }),
                {NA, NA, NA, NA});
  // A close above the window's highest high is not clipped.
  const Values h{10, 10}, l{8, 8}, c{10, 11};
  expect_series(run(2, [&](auto& o) { bs::stochastic_k(h, l, c, 2, o); }), {NA, 150});
}

TEST(Oscillators, CommodityChannelIndexUsesTheWindowsOwnMeanDeviation) {
  const Values tp{1, 2, 3, 4, 8};
  // Window 3 on row 2: mean 2, mean deviation 2/3, (3 - 2) / (0.015 * 2/3) = 100.
  // Row 4: window 3, 4, 8: mean 5, deviation (2 + 1 + 3) / 3 = 2, (8 - 5) / 0.03 = 100.
  expect_series(run(5, [&](auto& o) { bs::commodity_channel_index(tp, tp, tp, 3, o); }),
                {NA, NA, 100, 100, 100});
  const Values flat(4, 3.0);
  expect_series(run(4, [&](auto& o) { bs::commodity_channel_index(flat, flat, flat, 2, o); }),
                {NA, NA, NA, NA});
}

TEST(OnBalanceVolume, AddsSignedVolumeAndStepsOverMissingVolume) {
  const Values close{10, 11, 11, 9, NA, 10, 12};
  const Values volume{5, 3, 4, 2, 7, 1, NA};
  // Row 0 adds 0; a missing close on either side counts as no change.
  expect_series(run(7, [&](auto& o) { bs::on_balance_volume(close, volume, o); }),
                {0, 3, 3, 1, 1, 1, NA});
  const Values v2{1, NA, 2, 3};
  const Values c2{1, 2, 3, 4};
  expect_series(run(4, [&](auto& o) { bs::on_balance_volume(c2, v2, o); }), {0, NA, 2, 5});
}

TEST(OnBalanceVolume, EveryTableLengthGivesTheRowByRowSum) {
  // Rows go four at a time with the rest one by one: tables of every length around those
  // steps, with missing closes and volumes inside a group of four and at its edges.
  Values close, volume;
  for (int i = 0; i < 1040; ++i) {
    close.push_back(i % 11 == 4 ? NA : 100 + (i * 7 % 5));
    volume.push_back(i % 13 == 6 || i == 1025 ? NA : 100 + i % 9);
  }
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 1023u, 1024u, 1026u, 1027u, 1040u}) {
    SCOPED_TRACE("rows " + std::to_string(n));
    const Values c(close.begin(), close.begin() + n), v(volume.begin(), volume.begin() + n);
    Values want(n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double pc = i == 0 ? NA : c[i - 1];
      const double s = v[i] * ((c[i] > pc) - (c[i] < pc));
      want[i] = std::isnan(s) ? NA : (sum += s);
    }
    expect_series(run(n, [&](auto& o) { bs::on_balance_volume(c, v, o); }), want);
  }
}

TEST(SimpleRsi, AveragesGainsAndLossesBySimpleMeans) {
  struct Case {
    std::string name;
    Values x;
    std::size_t window;
    Values want;
  } cases[] = {
      {"rising", {1, 2, 3}, 2, {NA, 100, 100}},
      {"falling", {3, 2, 1}, 2, {NA, 0, 0}},
      {"flat", {5, 5, 5, 5}, 2, {NA, NA, NA, NA}},
      // The changes next to the gap count as 0: row 3's window holds 2, 0, 0 and row 4's
      // 0, 0, -2.
      {"gap", {1, 3, NA, 4, 2}, 3, {NA, NA, 100, 100, 0}},
      {"mixed", {1, 2, 1.5, 3}, 3, {NA, NA, 100.0 * 1 / 1.5, 100.0 * 2.5 / 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_series(run(c.x.size(), [&](auto& o) { bs::simple_rsi(c.x, c.window, o); }), c.want);
  }
  // A flat stretch after a long history is exactly flat, not a rounding residue.
  Values x;
  for (int i = 0; i < 5000; ++i) x.push_back(100 + std::sin(i * 0.37) * 3.3);
  for (int i = 0; i < 20; ++i) x.push_back(42.42);
  const auto rsi = run(x.size(), [&](auto& o) { bs::simple_rsi(x, 14, o); });
  EXPECT_TRUE(std::isnan(rsi.back()));
}

TEST(Macd, ConstantInputGivesZeroAndTheLinesFollowTheMeans) {
  const Values flat(50, 101.7);
  Values line(50), signal(50), hist(50);
  bs::macd(flat, 12, 26, 9, line, signal, hist);
  for (std::size_t i = 0; i < flat.size(); ++i) {
    EXPECT_EQ(line[i], 0.0);
    EXPECT_EQ(signal[i], 0.0);
    EXPECT_EQ(hist[i], 0.0);
  }
  const Values x{NA, 1, 2, 4, NA, 3};
  Values l2(6), s2(6), h2(6);
  bs::macd(x, 2, 3, 2, l2, s2, h2);
  const auto fast = se::ewm_mean(x, 2.0 / 3.0);
  const auto slow = se::ewm_mean(x, 0.5);
  Values want_line(6);
  for (std::size_t i = 0; i < 6; ++i) want_line[i] = fast[i] - slow[i];
  const auto want_signal = se::ewm_mean(want_line, 2.0 / 3.0);
  expect_series(l2, want_line);
  expect_series(s2, want_signal);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_DOUBLE_EQ(h2[i], want_line[i] - want_signal[i]);
}

TEST(BollingerBands, SampleOrPopulationDeviationAroundTheMean) {
  const Values x{10, 11, 12, 9};
  Values u(4), m(4), l(4);
  bs::bollinger_bands(x, 3, 1.0, 1, u, m, l);
  expect_series(m, {NA, NA, 11, 32.0 / 3});
  expect_series(u, {NA, NA, 12, 32.0 / 3 + std::sqrt(7.0 / 3)});
  expect_series(l, {NA, NA, 10, 32.0 / 3 - std::sqrt(7.0 / 3)});
  bs::bollinger_bands(x, 3, 2.0, 0, u, m, l);
  expect_series(u, {NA, NA, 11 + 2 * std::sqrt(2.0 / 3), 32.0 / 3 + 2 * std::sqrt(14.0 / 9)});
  // Exactness on a flat window: the close lies on both bands.
  const Values flat(20, 100.0);
  Values fu(20), fm(20), fl(20);
  bs::bollinger_bands(flat, 20, 2.0, 1, fu, fm, fl);
  EXPECT_EQ(fu.back(), 100.0);
  EXPECT_EQ(fl.back(), 100.0);
}

namespace {

// A long bar series crossing many blocks, with missing values, flat stretches and an
// outlier, and each statistic computed the plain way, row by row.
struct LongBars {
  Values high, low, close, volume;
};

LongBars long_bars(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  LongBars b;
  double p = 100;
  for (std::size_t i = 0; i < n; ++i) {
    if (unit(gen) > 0.2) p = std::max(1.0, p + step(gen));  // one row in five repeats
    const double spike = i == n / 2 ? 1e6 : 0.0;
    b.close.push_back(unit(gen) < 0.005 ? NA : p + spike);
    b.high.push_back(unit(gen) < 0.005 ? NA : p + unit(gen) + spike);
    b.low.push_back(p - unit(gen));
    b.volume.push_back(unit(gen) < 0.005 ? NA : std::floor(unit(gen) * 100));
  }
  return b;
}

double naive_true_range(const LongBars& b, std::size_t i) {
  double best = NA;
  auto take = [&](double t) {
    if (!std::isnan(t) && (std::isnan(best) || t > best)) best = t;
  };
  take(b.high[i] - b.low[i]);
  if (i > 0) {
    take(std::fabs(b.high[i] - b.close[i - 1]));
    take(std::fabs(b.low[i] - b.close[i - 1]));
  }
  return best;
}

}  // namespace

TEST(BarStats, LongSeriesMatchThePlainComputationAcrossBlocks) {
  const std::size_t n = 6000;
  const auto b = long_bars(n, 21);
  for (std::size_t window : {1u, 3u, 14u}) {
    SCOPED_TRACE("window " + std::to_string(window));
    Values tr(n), want_atr(n, NA), want_rsi(n, NA);
    for (std::size_t i = 0; i < n; ++i) tr[i] = naive_true_range(b, i);
    for (std::size_t i = window - 1; i < n; ++i) {
      double sum = 0, gains = 0, losses = 0;
      bool complete = true;
      for (std::size_t j = i + 1 - window; j <= i; ++j) {
        complete = complete && !std::isnan(tr[j]);
        sum += tr[j];
        const double d = j == 0 ? 0.0 : b.close[j] - b.close[j - 1];
        if (d > 0) gains += d;
        if (d < 0) losses -= d;
      }
      if (complete) want_atr[i] = sum / window;
      want_rsi[i] = 100.0 - 100.0 / (1.0 + gains / losses);
    }
    {
      SCOPED_TRACE("average_true_range");
      expect_series(run(n, [&](auto& o) { bs::average_true_range(b.high, b.low, b.close, window, o); }),
                    want_atr, 1e-9);
    }
    {
      SCOPED_TRACE("simple_rsi");
      // The spike's change of 1e6 leaves about 1e-10 in the running sums until the block
      // ends; on gains of about 1 that moves the index in its eighth decimal.
      expect_series(run(n, [&](auto& o) { bs::simple_rsi(b.close, window, o); }), want_rsi, 1e-7);
    }
  }
  // Wilder's smoothing by its definition, row by row: the seed is the mean of the first
  // `window` values without a gap, then m += (x - m) / window, a missing value skipped.
  auto wilder = [](const Values& x, std::size_t window) {
    Values out(x.size(), NA);
    double sum = 0, m = NA;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (seen == window) {
        if (!std::isnan(x[i])) m += (x[i] - m) / static_cast<double>(window);
        out[i] = m;
      } else if (std::isnan(x[i])) {
        sum = 0, seen = 0;
      } else {
        sum += x[i];
        if (++seen == window) out[i] = m = sum / static_cast<double>(window);
      }
    }
    return out;
  };
  for (std::size_t window : {1u, 2u, 14u}) {
    SCOPED_TRACE("Wilder, window " + std::to_string(window));
    Values tr(n), gains(n), losses(n);
    for (std::size_t i = 0; i < n; ++i) {
      tr[i] = naive_true_range(b, i);
      const double d = i == 0 ? NA : b.close[i] - b.close[i - 1];
      gains[i] = std::isnan(d) ? NA : std::max(d, 0.0);
      losses[i] = std::isnan(d) ? NA : std::max(-d, 0.0);
    }
    const Values ag = wilder(gains, window), al = wilder(losses, window);
    Values want_rsi(n);
    for (std::size_t i = 0; i < n; ++i) {
      want_rsi[i] = al[i] == 0 ? 100.0 : 100.0 - 100.0 / (1.0 + ag[i] / al[i]);
    }
    expect_series(run(n, [&](auto& o) { bs::wilder_rsi(b.close, window, o); }), want_rsi, 1e-9);
    expect_series(
        run(n, [&](auto& o) { bs::wilder_average_true_range(b.high, b.low, b.close, window, o); }),
        wilder(tr, window), 1e-9);
    expect_series(se::wilder_mean(tr, window), wilder(tr, window), 1e-9);
  }
  for (std::size_t window : {1u, 5u, 14u, 20u}) {
    SCOPED_TRACE("range oscillators, window " + std::to_string(window));
    Values want_k(n, NA), want_r(n, NA);
    for (std::size_t i = window - 1; i < n; ++i) {
      double hh = -INFINITY, ll = INFINITY;
      bool gap = false;
      for (std::size_t j = i + 1 - window; j <= i; ++j) {
        gap = gap || std::isnan(b.high[j]) || std::isnan(b.low[j]);
        hh = std::max(hh, b.high[j]);
        ll = std::min(ll, b.low[j]);
      }
      if (gap || hh == ll) continue;
      want_k[i] = (b.close[i] - ll) / (hh - ll) * 100.0;
      want_r[i] = (hh - b.close[i]) / (hh - ll) * -100.0;
    }
    expect_series(run(n, [&](auto& o) { bs::stochastic_k(b.high, b.low, b.close, window, o); }),
                  want_k);
    expect_series(run(n, [&](auto& o) { bs::williams_r(b.high, b.low, b.close, window, o); }),
                  want_r);
    Values tp(n), want_cci(n, NA);
    for (std::size_t i = 0; i < n; ++i) tp[i] = (b.high[i] + b.low[i] + b.close[i]) / 3.0;
    for (std::size_t i = window - 1; i < n; ++i) {
      double mean = 0, deviation = 0;
      for (std::size_t j = i + 1 - window; j <= i; ++j) mean += tp[j] / window;
      for (std::size_t j = i + 1 - window; j <= i; ++j) deviation += std::fabs(tp[j] - mean) / window;
      if (!std::isnan(deviation) && deviation > 1e-9) want_cci[i] = (tp[i] - mean) / (0.015 * deviation);
    }
    expect_series(
        run(n, [&](auto& o) { bs::commodity_channel_index(b.high, b.low, b.close, window, o); }),
        want_cci, 1e-6);
  }
  {
    SCOPED_TRACE("macd");
    // The line from the two recursive means, the signal the same mean of the line.
    const Values fast = se::ewm_mean(b.close, 2.0 / 13.0), slow = se::ewm_mean(b.close, 2.0 / 27.0);
    Values want_line(n);
    for (std::size_t i = 0; i < n; ++i) want_line[i] = fast[i] - slow[i];
    const Values want_signal = se::ewm_mean(want_line, 2.0 / 10.0);
    Values line(n), signal(n), histogram(n);
    bs::macd(b.close, 12, 26, 9, line, signal, histogram);
    expect_series(line, want_line, 1e-9);
    expect_series(signal, want_signal, 1e-9);
  }
  Values want_obv(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = b.close[i];
    const double pc = i == 0 ? NA : b.close[i - 1];
    const double s = b.volume[i] * ((c > pc) - (c < pc));
    if (std::isnan(s)) {
      want_obv[i] = NA;
    } else {
      sum += s;
      want_obv[i] = sum;
    }
  }
  expect_series(run(n, [&](auto& o) { bs::on_balance_volume(b.close, b.volume, o); }), want_obv);
}
