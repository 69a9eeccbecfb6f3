#include "stelvo/trader_core/utils/risk.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"

namespace stelvo::trader_core::utils::risk {

namespace {

using common::numbers::round_half_even;

// Two doubles per operation: the width of SSE2 and NEON, so the sums stay in
// vector registers on every 64-bit target without extra compiler flags. A
// comparison of two `Pair`s gives a `PairMask` of all-ones or all-zero lanes.
using Pair = double __attribute__((vector_size(16)));
using PairMask = std::int64_t __attribute__((vector_size(16)));

Pair load_pair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// `v` where `mask` is set, +0.0 elsewhere, without a branch: the downside filter
// sees a random mix of gains and losses that a branch would mispredict half the
// time. (Multiplying by 0/1 instead would turn an infinite gain into NaN.)
Pair keep(Pair v, PairMask mask) {
  return std::bit_cast<Pair>(std::bit_cast<PairMask>(v) & mask);
}

// K sums of f over x[0..n), where f maps two elements to K pairs of terms.
// Pairwise summation: blocks of up to 128 elements, each summed in G independent
// pairs of accumulators, are added in a balanced tree, so the rounding error grows
// with log n instead of n, and the independent accumulators keep the adder busy:
// one pass costs about what a naive loop does.
template <std::size_t K, std::size_t G, class F>
std::array<double, K> pairwise_sums(const double* x, std::size_t n, const F& f) {
  constexpr std::size_t kBlock = 128;
  constexpr std::size_t kStep = 2 * G;
  if (n > kBlock) {
    std::size_t half = n / 2;
    half -= half % 8;
    auto left = pairwise_sums<K, G>(x, half, f);
    const auto right = pairwise_sums<K, G>(x + half, n - half, f);
    for (std::size_t k = 0; k < K; ++k) left[k] += right[k];
    return left;
  }
  std::array<std::array<Pair, G>, K> acc{};
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (std::size_t g = 0; g < G; ++g) {
      const auto terms = f(load_pair(x + i + 2 * g));
      for (std::size_t k = 0; k < K; ++k) acc[k][g] += terms[k];
    }
  }
  for (; i < n; i += 2) {
    // The last one or two elements, padded; the padding lane's terms are dropped.
    const std::size_t left = n - i < 2 ? 1 : 2;
    double buf[2] = {0.0, 0.0};
    std::memcpy(buf, x + i, left * sizeof(double));
    const PairMask used = PairMask{0, 1} < static_cast<std::int64_t>(left);
    const auto terms = f(load_pair(buf));
    for (std::size_t k = 0; k < K; ++k) acc[k][0] += keep(terms[k], used);
  }
  std::array<double, K> out;
  for (std::size_t k = 0; k < K; ++k) {
    Pair s = acc[k][0];
    for (std::size_t g = 1; g < G; ++g) s += acc[k][g];
    out[k] = s[0] + s[1];
  }
  return out;
}

double sum_of(std::span<const double> xs) {
  return pairwise_sums<1, 4>(xs.data(), xs.size(),
                             [](Pair v) { return std::array<Pair, 1>{v}; })[0];
}

// Sum of squared deviations from `mean`, over the whole series.
double squared_deviations(std::span<const double> xs, double mean) {
  return pairwise_sums<1, 4>(xs.data(), xs.size(), [mean](Pair v) {
    const Pair d = v - mean;
    return std::array<Pair, 1>{d * d};
  })[0];
}

// Whether every element of x[0..n) that `take` selects equals the first one selected and
// that one is finite. Equal values have no spread at all, but their computed mean can be
// off by a rounding (seven times 0.1 does not sum to 0.7), which leaves a tiny deviation.
// Stops at the first difference, so a varied series costs a few elements.
template <class Take>
bool all_selected_equal(const double* x, std::size_t n, const Take& take) {
  std::size_t i = 0;
  while (i < n && !take(x[i])) ++i;
  if (i == n || !std::isfinite(x[i])) return false;
  const double first = x[i];
  for (++i; i < n; ++i) {
    if (take(x[i]) && x[i] != first) return false;
  }
  return true;
}

bool all_equal(std::span<const double> xs) {
  return all_selected_equal(xs.data(), xs.size(), [](double) { return true; });
}

// Sample standard deviation of the whole series; two passes, exactly 0 for equal values.
// Requires: size >= 2.
double sample_std(std::span<const double> xs) {
  if (all_equal(xs)) return 0.0;
  const double n = static_cast<double>(xs.size());
  const double mean = sum_of(xs) / n;
  return std::sqrt(squared_deviations(xs, mean) / (n - 1.0));
}

void check_periods(int periods_per_year) {
  // The square root of a negative period count has no real value.
  if (periods_per_year < 0) {
    throw std::invalid_argument(
        fmt::format("periods_per_year must not be negative, got {}", periods_per_year));
  }
}

double annualisation(int periods_per_year) {
  return std::pow(static_cast<double>(periods_per_year), 0.5);
}

}  // namespace

common::json::Json DrawdownSummary::to_json() const {
  common::json::Json j = common::json::Json::object();
  j["max_drawdown"] = max_drawdown;
  j["max_drawdown_pct"] = max_drawdown_pct;
  j["peak_value"] = peak_value;
  j["trough_value"] = trough_value;
  j["peak_index"] = static_cast<std::int64_t>(peak_index);
  j["trough_index"] = static_cast<std::int64_t>(trough_index);
  return j;
}

std::optional<double> calculate_sharpe_ratio(std::span<const double> returns,
                                             double risk_free_rate, int periods_per_year) {
  check_periods(periods_per_year);
  if (returns.size() < 2) return std::nullopt;
  const double n = static_cast<double>(returns.size());
  const double avg_return = sum_of(returns) / n;
  const double std_return = all_equal(returns)
                                ? 0.0
                                : std::sqrt(squared_deviations(returns, avg_return) / (n - 1.0));
  if (std_return == 0.0) return std::nullopt;
  const double annual_return = avg_return * periods_per_year;
  const double annual_std = std_return * annualisation(periods_per_year);
  if (annual_std <= 0.0) return std::nullopt;
  return round_half_even((annual_return - risk_free_rate) / annual_std, 4);
}

std::optional<double> calculate_sortino_ratio(std::span<const double> returns,
                                              double risk_free_rate, int periods_per_year) {
  check_periods(periods_per_year);
  if (returns.size() < 2) return std::nullopt;
  const double rf = risk_free_rate;
  const double* x = returns.data();
  const std::size_t n = returns.size();
  // First pass: the sum of all returns, and the sum and count of those below the rate.
  const auto [sum_all, sum_below, count_below] =
      pairwise_sums<3, 2>(x, n, [rf](Pair v) {
        const PairMask below = v < rf;
        return std::array<Pair, 3>{v, keep(v, below), keep(Pair{1.0, 1.0}, below)};
      });
  if (count_below < 2.0) return std::nullopt;
  if (all_selected_equal(x, n, [rf](double v) { return v < rf; })) return std::nullopt;
  const double down_mean = sum_below / count_below;
  // Second pass: squared deviations of the downside returns from their own mean.
  const double down_ss = pairwise_sums<1, 4>(x, n, [rf, down_mean](Pair v) {
    const Pair d = keep(v - down_mean, v < rf);
    return std::array<Pair, 1>{d * d};
  })[0];
  const double downside_std = std::sqrt(down_ss / (count_below - 1.0));
  if (downside_std == 0.0) return std::nullopt;
  const double avg_return = sum_all / static_cast<double>(n);
  const double annual_return = avg_return * periods_per_year;
  const double annual_downside_std = downside_std * annualisation(periods_per_year);
  if (annual_downside_std <= 0.0) return std::nullopt;
  return round_half_even((annual_return - risk_free_rate) / annual_downside_std, 4);
}

DrawdownSummary calculate_max_drawdown(std::span<const double> portfolio_values) {
  DrawdownSummary out;
  if (portfolio_values.empty()) return out;
  out.peak_value = out.trough_value = portfolio_values.front();
  if (portfolio_values.size() < 2) return out;

  double peak = portfolio_values.front();
  std::size_t peak_index = 0;
  double largest = 0.0;
  double largest_pct = 0.0;
  for (std::size_t i = 0; i < portfolio_values.size(); ++i) {
    const double value = portfolio_values[i];
    if (value > peak) {
      peak = value;
      peak_index = i;
    }
    const double drawdown = peak - value;
    if (drawdown > largest) {
      largest = drawdown;
      largest_pct = peak > 0.0 ? drawdown / peak * 100.0 : 0.0;
      out.trough_value = value;
      out.trough_index = i;
    }
  }
  out.max_drawdown = largest;
  out.max_drawdown_pct = round_half_even(largest_pct, 2);
  out.peak_value = peak;
  out.peak_index = peak_index;
  return out;
}

std::optional<double> calculate_volatility(std::span<const double> returns,
                                           int periods_per_year) {
  check_periods(periods_per_year);
  if (returns.size() < 2) return std::nullopt;
  return round_half_even(sample_std(returns) * annualisation(periods_per_year), 4);
}

std::vector<double> calculate_returns(std::span<const double> portfolio_values) {
  std::vector<double> out;
  if (portfolio_values.size() < 2) return out;
  out.reserve(portfolio_values.size() - 1);
  for (std::size_t i = 1; i < portfolio_values.size(); ++i) {
    const double prev = portfolio_values[i - 1];
    if (prev > 0.0) out.push_back((portfolio_values[i] - prev) / prev);
  }
  return out;
}

std::optional<double> calculate_cagr(double initial_value, double final_value, long long days) {
  if (initial_value <= 0.0 || final_value <= 0.0 || days <= 0) return std::nullopt;
  const double ratio = final_value / initial_value;
  const double factor = std::pow(ratio, 365.0 / static_cast<double>(days));
  if (std::isinf(factor) && std::isfinite(ratio)) {
    throw std::overflow_error(fmt::format(
        "Annual growth from {} to {} over {} days exceeds the range of a double",
        common::numbers::repr(initial_value), common::numbers::repr(final_value), days));
  }
  return round_half_even((factor - 1.0) * 100.0, 2);
}

}  // namespace stelvo::trader_core::utils::risk
