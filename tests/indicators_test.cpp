/*
 * Pins the indicator functions to hand-worked results on short series, so a change in warm-up
 * length, weighting or treatment of missing values shows up as a wrong number. Test data goes
 * through small builders into series or tables, and most results come back through one comparison
 * helper with a tiny tolerance. Exact equality is kept for constant inputs, where no rounding
 * residue is accepted. The last tests cover labels, untouched inputs and the wording of refusals.
 */
#include "stelvo/indicators.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/series.hpp"
#include "support/expect_floats.hpp"

namespace ind = stelvo::indicators;
namespace tb = stelvo::common::table;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

constexpr double NA = stelvo::common::series::kMissing;
using Values = std::vector<double>;

tb::Series series(Values v) { return tb::Series::plain(std::move(v)); }

void expect_values(const tb::Series& got, const Values& want, const std::string& what) {
  // The tolerance absorbs last-bit differences between a running calculation and the closed
  // fractions written as expectations, such as 32.0 / 3.
  stelvo::test::expect_floats_near(got.values, want, what, 1e-12);
}

// The column names are the ones VWAP looks for when the caller names none.
tb::Table trades(Values price, Values volume) {
  tb::Table t;
  t.set("price", std::move(price));
  t.set("volume", std::move(volume));
  return t;
}

}  // namespace

TEST(Indicators, SmaNeedsAFullWindowOfPresentValues) {
  expect_values(ind::SMA(series({1, 2, 3, 4, 5}), 3), {NA, NA, 2, 3, 4}, "plain");
  // With period 3 on five rows, the windows ending at rows 2, 3 and 4 all contain the missing row
  // 2, so no mean appears.
  expect_values(ind::SMA(series({1, 2, NA, 4, 5}), 3), {NA, NA, NA, NA, NA}, "gap");
  expect_values(ind::SMA(series({}), 3), {}, "empty");
}

// Without an explicit alpha the weight is 2 / (period + 1), so period 3 gives 0.5 and 1, 2, 3
// becomes 1, 1.5, 2.25. A given alpha replaces it, and then even period -1 is accepted. In the gap
// case the old average keeps fading across the missing row, to 0.5 * 0.5 = 0.25, while the new
// value weighs 0.5; dividing by their sum 0.75 gives 2.5 / 0.75, about 3.33.
TEST(Indicators, EmaTable) {
  struct Case {
    std::string name;
    Values x;
    int period;
    std::optional<double> alpha;
    Values want;
  } cases[] = {
      {"period 3", {1, 2, 3}, 3, std::nullopt, {1, 1.5, 2.25}},
      {"alpha wins over the period", {1, 2, 3}, 3, 0.2, {1, 1.2, 1.56}},
      {"alpha with an unusable period", {1, 2, 3}, -1, 0.2, {1, 1.2, 1.56}},
      {"period 1", {4, 7, 5}, 1, std::nullopt, {4, 7, 5}},
      {"leading missing", {NA, 4, 6}, 3, std::nullopt, {NA, 4, 5}},
      {"gap", {2, NA, 4}, 3, std::nullopt, {2, 2, (0.25 * 2 + 0.5 * 4) / 0.75}},
  };
  for (const auto& c : cases) {
    expect_values(ind::EMA(series(c.x), c.period, c.alpha), c.want, c.name);
  }
}

TEST(Indicators, VwapIsCumulativeAndStepsOverMissingTerms) {
  expect_values(ind::VWAP(trades({10, 20}, {1, 3})), {10, 17.5}, "plain");
  // Zero cumulative volume gives a missing row, not a division result; the next row is 40 / 2 =
  // 20.
  expect_values(ind::VWAP(trades({10, 20}, {0, 2})), {NA, 20}, "no volume yet");
  // Row 1's price is missing: the row is missing but its volume counts later; row 2's
  // volume is missing: neither its price nor its volume counts.
  expect_values(ind::VWAP(trades({10, NA, 30, 40}, {1, 1, NA, 2})), {10, NA, NA, 90.0 / 4},
                "missing terms");
  tb::Table named;
  named.set("close", tb::Floats{10, 20});
  named.set("qty", tb::Integers{1, 1});
  expect_values(ind::VWAP(named, "close", "qty"), {10, 15}, "named columns");
  tb::Table no_volume;
  no_volume.set("price", tb::Floats{1});
  EXPECT_THAT([&] { ind::VWAP(no_volume); },
              ThrowsMessage<std::invalid_argument>("DataFrame must have 'price' and 'volume' columns"));
  // The table has a close column but no volume column, and the message must name the columns asked
  // for, not the defaults.
  EXPECT_THAT([&] { ind::VWAP(named, "close", "volume"); },
              ThrowsMessage<std::invalid_argument>("DataFrame must have 'close' and 'volume' columns"));
}

// The first row counts as a change of 0, so period 2 already answers at row 1. Without losses the
// result is 100, without gains 0, and with neither it is missing.
TEST(Indicators, RsiOfSimpleMeans) {
  expect_values(ind::RSI(series({1, 2, 3}), 2), {NA, 100, 100}, "rising");
  expect_values(ind::RSI(series({3, 2, 1}), 2), {NA, 0, 0}, "falling");
  expect_values(ind::RSI(series({4, 4, 4, 4}), 2), {NA, NA, NA, NA}, "flat");
  // Row 2's window holds 0 (the first row), +1 and -0.5; row 3's +1, -0.5 and +1.5.
  expect_values(ind::RSI(series({1, 2, 1.5, 3}), 3), {NA, NA, 100 * (1 / 1.5), 100 * (2.5 / 3)},
                "mixed");
}

TEST(Indicators, MacdIsZeroOnAConstantSeriesAndFromTheFirstValue) {
  const auto flat = ind::MACD(series(Values(30, 55.5)));
  for (std::size_t i = 0; i < 30; ++i) {
    // Exact comparison: fast and slow averages of a constant must agree to the last bit.
    EXPECT_EQ(flat.macd.values[i], 0.0);
    EXPECT_EQ(flat.signal.values[i], 0.0);
    EXPECT_EQ(flat.histogram.values[i], 0.0);
  }
  // Fast alpha is 2/3 and slow alpha 2/5, so the step from 10 to 11 gives 4/15; signal alpha 0.5
  // takes half, leaving the other half as histogram.
  const auto lines = ind::MACD(series({NA, 10, 11}), 2, 4, 3);
  expect_values(lines.macd, {NA, 0, (2.0 / 3 - 2.0 / 5)}, "macd");
  expect_values(lines.signal, {NA, 0, 0.5 * (2.0 / 3 - 2.0 / 5)}, "signal");
  expect_values(lines.histogram, {NA, 0, 0.5 * (2.0 / 3 - 2.0 / 5)}, "histogram");
}

TEST(Indicators, BollingerBandsUseTheSampleDeviation) {
  // The last window 11, 12, 9 has mean 32/3 and squared deviations summing to 14/3; dividing by n
  // - 1 = 2 gives the variance 7/3.
  const auto b = ind::BollingerBands(series({10, 11, 12, 9}), 3, 1.0);
  expect_values(b.middle, {NA, NA, 11, 32.0 / 3}, "middle");
  expect_values(b.upper, {NA, NA, 12, 32.0 / 3 + std::sqrt(7.0 / 3)}, "upper");
  expect_values(b.lower, {NA, NA, 10, 32.0 / 3 - std::sqrt(7.0 / 3)}, "lower");
  const auto flat = ind::BollingerBands(series(Values(25, 7.25)));
  EXPECT_EQ(flat.upper.values[19], 7.25);
  EXPECT_EQ(flat.middle.values[24], 7.25);
  EXPECT_EQ(flat.lower.values[24], 7.25);
  // Row 18 is missing and row 19 present, which fixes the default period at 20.
  EXPECT_TRUE(std::isnan(flat.upper.values[18]));
  // One value has no sample deviation, since n - 1 is 0, so the bands are missing while the middle
  // line remains.
  const auto one = ind::BollingerBands(series({1, 2, 3}), 1);
  expect_values(one.middle, {1, 2, 3}, "period 1 middle");
  expect_values(one.upper, {NA, NA, NA}, "period 1 upper");
  expect_values(one.lower, {NA, NA, NA}, "period 1 lower");
}

TEST(Indicators, ResultsKeepTheInputsLabelsAndLeaveItUnchanged) {
  tb::Series input{{1, 2, 3, 4}, tb::Labels{.values = tb::Texts{"a", "b", "c", "d"}}};
  const tb::Series before = input;
  EXPECT_EQ(ind::SMA(input, 2).labels, input.labels);
  EXPECT_EQ(ind::EMA(input, 2).labels, input.labels);
  EXPECT_EQ(ind::RSI(input, 2).labels, input.labels);
  EXPECT_EQ(ind::MACD(input).histogram.labels, input.labels);
  EXPECT_EQ(ind::BollingerBands(input, 2).lower.labels, input.labels);
  EXPECT_EQ(input, before);
  tb::Table t = trades({1, 2}, {1, 1});
  t.set_labels(tb::Labels{.start = 40});
  EXPECT_EQ(ind::VWAP(t).labels, t.labels());
}

TEST(Indicators, PeriodsBelowOneAreRefusedNamingTheArgument) {
  const auto x = series({1, 2, 3});
  EXPECT_THAT([&] { ind::SMA(x, 0); },
              ThrowsMessage<std::invalid_argument>("period must be at least 1, got 0."));
  // The same period passes in the EMA table when an alpha comes with it; here the period is needed
  // to derive one.
  EXPECT_THAT([&] { ind::EMA(x, -1); },
              ThrowsMessage<std::invalid_argument>("period must be at least 1, got -1."));
  EXPECT_THAT([&] { ind::EMA(x, 3, 1.5); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("alpha must be in (0, 1], got 1.5")));
  EXPECT_THAT([&] { ind::RSI(x, 0); }, ThrowsMessage<std::invalid_argument>(HasSubstr("period")));
  EXPECT_THAT([&] { ind::MACD(x, 12, 0); },
              ThrowsMessage<std::invalid_argument>("slow_period must be at least 1, got 0."));
  EXPECT_THAT([&] { ind::MACD(x, 12, 26, -9); },
              ThrowsMessage<std::invalid_argument>("signal_period must be at least 1, got -9."));
  EXPECT_THAT([&] { ind::BollingerBands(x, 0); },
              ThrowsMessage<std::invalid_argument>("period must be at least 1, got 0."));
}
