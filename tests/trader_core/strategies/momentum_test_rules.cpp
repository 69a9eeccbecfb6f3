// The worked tables of each crossing strategy's indicator and signal rule.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stelvo/trader_core/strategies/momentum.hpp"
#include "strategy_test_tables.hpp"

namespace mo = stelvo::trader_core::strategies::momentum;
using namespace stelvo::test_tables;

TEST(SMAMomentum, SignalsWhereTheStateOfCloseAgainstItsAverageChanges) {
  struct Case {
    std::string name;
    int period;
    Floats close;
    Floats ma;
    Integers signal;
  } cases[] = {
      {"first full window buys", 3, {1, 2, 3, 4}, {NA, NA, 2, 3}, {0, 0, 1, 0}},
      {"sell on the row that goes below", 2, {1, 3, 3, 3, 1}, {NA, 2, 3, 3, 2}, {0, 1, 0, 0, -1}},
      {"two buys without a sell", 2, {1, 3, 3, 5}, {NA, 2, 3, 4}, {0, 1, 0, 1}},
      {"direct flips", 2, {3, 1, 5, 1}, {NA, 2, 3, 3}, {0, -1, 1, -1}},
      {"missing close refills the window", 2, {1, 2, NA, 5, 6, 1},
       {NA, 1.5, NA, NA, 5.5, 3.5}, {0, 1, 0, 0, 1, -1}},
      {"shorter than the window", 5, {1, 2, 3}, {NA, NA, NA}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = mo::SMAMomentumStrategy({.ma_period = c.period}).generate_signals(with_close(c.close));
    expect_floats(out.table.floats("ma"), c.ma, "ma");
    EXPECT_EQ(out.signal(), c.signal);
  }
}

TEST(DualSMAMomentum, WaitsForTheSlowAverage) {
  const auto out = mo::DualSMAMomentumStrategy({.fast_period = 2, .slow_period = 3})
                       .generate_signals(with_close({1, 2, 3, 4, 1, 1}));
  expect_floats(out.table.floats("fast_ma"), {NA, 1.5, 2.5, 3.5, 2.5, 1}, "fast_ma");
  expect_floats(out.table.floats("slow_ma"), {NA, NA, 2, 3, 8.0 / 3, 2}, "slow_ma");
  EXPECT_EQ(out.signal(), (Integers{0, 0, 1, 0, -1, 0}));
  EXPECT_EQ(out.table.names(),
            (std::vector<std::string>{"close", "fast_ma", "slow_ma", "signal"}));
}

TEST(RSIMomentum, ReadsFiftyWhereTheIndexIsUndefined) {
  // A history that has only risen has no average loss yet: 50, not 100.
  auto rising = mo::RSIMomentumStrategy({.period = 3}).generate_signals(with_close({1, 2, 3, 4}));
  expect_floats(rising.table.floats("rsi"), {50, 50, 50, 50}, "rising");
  auto falling = mo::RSIMomentumStrategy({.period = 3}).generate_signals(with_close({4, 3, 2}));
  expect_floats(falling.table.floats("rsi"), {50, 0, 0}, "falling");
  auto flat = mo::RSIMomentumStrategy().generate_signals(with_close({5, 5, 5, 5}));
  expect_floats(flat.table.floats("rsi"), {50, 50, 50, 50}, "flat");
  EXPECT_EQ(flat.signal(), (Integers{0, 0, 0, 0}));
  auto one = mo::RSIMomentumStrategy().generate_signals(with_close({7}));
  expect_floats(one.table.floats("rsi"), {50}, "one row");
}

TEST(RSIMomentum, RecursiveMeansOfGainsAndLossesAcrossAGap) {
  // period 2, a = 0.5. Changes: -, +2, -1, (gap), (gap), +3.
  const auto out = mo::RSIMomentumStrategy({.period = 2, .lower_threshold = 40, .upper_threshold = 60})
                       .generate_signals(with_close({10, 12, 11, NA, 13, 16}));
  // Row 2: G = 0.5*2 + 0.5*0 = 1, L = 0.5*1 = 0.5, RSI = 100 - 100/3.
  // Rows 3 and 4 have no change: the means carry. Row 5 after k = 2 missing changes:
  // w = 0.125; G = (0.125*1 + 0.5*3)/0.625 = 2.6, L = (0.125*0.5 + 0)/0.625 = 0.1.
  const double row2 = 100 - 100 / 3.0;
  const double row5 = 100 - 100 / (1 + 26.0);
  expect_floats(out.table.floats("rsi"), {50, 50, row2, row2, row2, row5}, "rsi");
  // 50 -> 66.7 crosses neither 40 upward nor 60 downward; 66.7 -> 96.3 neither.
  EXPECT_EQ(out.signal(), (Integers{0, 0, 0, 0, 0, 0}));
}

TEST(RSIMomentum, LevelsAreCrossedStrictlyAndTheFilledFiftyCounts) {
  // A first fall after the start reads 0 after 50: a sell when the upper level is below 50.
  const auto fall = mo::RSIMomentumStrategy({.period = 2, .lower_threshold = 10, .upper_threshold = 40})
                        .generate_signals(with_close({5, 4}));
  EXPECT_EQ(fall.signal(), (Integers{0, -1}));
  // Reaching the lower level exactly from below is not a buy; leaving it upward is.
  // period 2: row 1 G 0, L 1; row 2 G 0.5, L 0.5; row 3 G 0.75, L 0.25.
  const auto exact = mo::RSIMomentumStrategy({.period = 2, .lower_threshold = 50, .upper_threshold = 90})
                         .generate_signals(with_close({2, 1, 2, 3}));
  expect_floats(exact.table.floats("rsi"), {50, 0, 50, 75}, "rsi");
  EXPECT_EQ(exact.signal(), (Integers{0, 0, 0, 1}));
}

TEST(MACDCrossover, TheSecondRowSignalsTheFirstMove) {
  struct Case {
    Floats close;
    std::int64_t second;
  } cases[] = {{{10, 11}, 1}, {{10, 9}, -1}, {{10, 10}, 0}};
  for (const auto& c : cases) {
    const auto out = mo::MACDCrossoverStrategy().generate_signals(with_close(c.close));
    EXPECT_EQ(out.signal(), (Integers{0, c.second}));
    EXPECT_EQ(out.table.floats("macd")[0], 0.0);
    EXPECT_EQ(out.table.floats("macd_signal")[0], 0.0);
  }
  const auto out = mo::MACDCrossoverStrategy().generate_signals(with_close({10, 12}));
  EXPECT_EQ(out.table.names(), (std::vector<std::string>{"close", "ema_fast", "ema_slow", "macd",
                                                         "macd_signal", "signal"}));
  EXPECT_DOUBLE_EQ(out.table.floats("ema_fast")[1], 10 + 2 * 2.0 / 13);
  EXPECT_DOUBLE_EQ(out.table.floats("ema_slow")[1], 10 + 2 * 2.0 / 27);
}

TEST(MACDCrossover, FlatClosesAndASignalSpanOfOneNeverSignal) {
  const auto flat = mo::MACDCrossoverStrategy().generate_signals(with_close(Floats(40, 101.3)));
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(flat.table.floats("ema_fast")[i], 101.3);
    EXPECT_EQ(flat.table.floats("macd")[i], 0.0);
    EXPECT_EQ(flat.table.floats("macd_signal")[i], 0.0);
    EXPECT_EQ(flat.signal()[i], 0);
  }
  const auto same_lines = mo::MACDCrossoverStrategy({.signal_period = 1})
                              .generate_signals(with_close({1, 5, 2, 8, 3, 9, 1}));
  EXPECT_EQ(same_lines.signal(), (Integers(7, 0)));
  // A missing close at the start: the means start at the first present one.
  const auto late = mo::MACDCrossoverStrategy().generate_signals(with_close({NA, 10, 11}));
  expect_floats(late.table.floats("macd"), {NA, 0, 2.0 / 13 - 2.0 / 27}, "macd");
  EXPECT_EQ(late.signal(), (Integers{0, 0, 1}));
}

TEST(Stochastic, CrossesItsLevelsOnPercentK) {
  const Table bars = with_columns({{"high", {10, 10, 10, 10, 10, 10}},
                                   {"low", {0, 0, 0, 0, 0, 0}},
                                   {"close", {5, 1, 2, 9, 7, 8}}});
  const auto out = mo::StochasticStrategy({.k_period = 2, .d_period = 2, .lower_threshold = 20, .upper_threshold = 80})
                       .generate_signals(bars);
  expect_floats(out.table.floats("stoch_k"), {NA, 10, 20, 90, 70, 80}, "stoch_k");
  expect_floats(out.table.floats("stoch_d"), {NA, NA, 15, 55, 80, 75}, "stoch_d");
  // Row 2 reaches 20 exactly from below: no buy; row 3 leaves it upward: buy; row 4 falls
  // through 80: sell; row 5 returns to 80 exactly: nothing.
  EXPECT_EQ(out.signal(), (Integers{0, 0, 0, 1, -1, 0}));
}

TEST(Stochastic, AFlatWindowHasNoRangeAndAnExactWindowNoSignal) {
  const auto flat = mo::StochasticStrategy({.k_period = 2, .d_period = 2})
                        .generate_signals(with_close({4, 4, 4, 1, 9}));
  expect_floats(flat.table.floats("stoch_k"), {NA, NA, NA, 0, 100}, "stoch_k");
  expect_floats(flat.table.floats("stoch_d"), {NA, NA, NA, NA, 50}, "stoch_d");
  EXPECT_EQ(flat.signal(), (Integers{0, 0, 0, 0, 1}));
  // Exactly k_period rows: the first %K has no present predecessor.
  const auto exact = mo::StochasticStrategy({.k_period = 3}).generate_signals(with_close({1, 9, 3}));
  EXPECT_EQ(exact.signal(), (Integers{0, 0, 0}));
  // Levels in the wrong order are evaluated as stated.
  const auto swapped = mo::StochasticStrategy({.k_period = 2, .lower_threshold = 80, .upper_threshold = 20})
                           .generate_signals(with_close({0, 10, 0, 10, 5}));
  expect_floats(swapped.table.floats("stoch_k"), {NA, 100, 0, 100, 0}, "stoch_k");
  EXPECT_EQ(swapped.signal(), (Integers{0, 0, -1, 1, -1}));
}

TEST(WilliamsR, RisesThroughMinusEightyAndFallsThroughMinusTwenty) {
  const Table bars = with_columns({{"high", {10, 10, 10, 10, 10}},
                                   {"low", {0, 0, 0, 0, 0}},
                                   {"close", {5, 1, 5, 9, 3}}});
  const auto out = mo::WilliamsRStrategy({.period = 2}).generate_signals(bars);
  expect_floats(out.table.floats("willr"), {NA, -90, -50, -10, -70}, "willr");
  EXPECT_EQ(out.signal(), (Integers{0, 0, 1, 0, -1}));
  // A missing close touches only its own row; a missing high its whole window.
  const auto gap = mo::WilliamsRStrategy({.period = 2})
                       .generate_signals(with_columns({{"high", {10, 10, NA, 10, 10}},
                                                       {"low", {0, 0, 0, 0, 0}},
                                                       {"close", {5, NA, 5, 9, 3}}}));
  expect_floats(gap.table.floats("willr"), {NA, NA, NA, NA, -70}, "willr");
  // A close above the window's highest high is used as it is.
  const auto above = mo::WilliamsRStrategy({.period = 2})
                         .generate_signals(with_columns({{"high", {10, 10}}, {"low", {0, 0}}, {"close", {5, 12}}}));
  expect_floats(above.table.floats("willr"), {NA, 20}, "willr");
}

TEST(CCI, CrossesItsLevelsAndReadsMissingOnAFlatWindow) {
  // Closes only, so the typical price is the close.
  const auto out = mo::CCIStrategy({.period = 3, .lower_threshold = -50, .upper_threshold = 50})
                       .generate_signals(with_close({1, 2, 3, 3, 3, 3, 0, 3}));
  // Row 2: mean 2, deviation 2/3: 100. Row 3: window 2, 3, 3: mean 8/3, deviation 4/9:
  // (1/3) / (0.015 * 4/9) = 50. Rows 4, 5: flat windows. Row 6: window 3, 3, 0: mean 2,
  // deviation 4/3: -2 / 0.02 = -100. Row 7: 3, 0, 3: mean 2, deviation 4/3: 50.
  expect_floats(out.table.floats("cci"), {NA, NA, 100, 50, NA, NA, -100, 50}, "cci");
  // Row 3 falls from 100 to 50, not below 50: no sell; row 7 rises through -50: buy.
  EXPECT_EQ(out.signal(), (Integers{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(ATRBreakout, MarksEveryRowAboveItsBandAndNeverSells) {
  // Four flat bars at 100, then a jump of 8: true range 8, atr 8/4 = 2, band 102.
  const auto jump = mo::ATRBreakoutStrategy({.period = 4})
                        .generate_signals(with_close({100, 100, 100, 100, 108, 120, 121}));
  expect_floats(jump.table.floats("atr"), {NA, NA, NA, 0, 2, 5, 5.25}, "atr");
  expect_floats(jump.table.floats("atr_upper"), {NA, NA, NA, NA, 102, 113, 125.25}, "atr_upper");
  EXPECT_EQ(jump.signal(), (Integers{0, 0, 0, 0, 1, 1, 0}));
  EXPECT_EQ(jump.table.names(),
            (std::vector<std::string>{"close", "high", "low", "atr", "atr_upper", "signal"}));

  const auto flat = mo::ATRBreakoutStrategy({.period = 3}).generate_signals(with_close(Floats(6, 50)));
  expect_floats(flat.table.floats("atr_upper"), {NA, NA, NA, 50, 50, 50}, "flat band");
  EXPECT_EQ(flat.signal(), (Integers(6, 0)));
  // A constant whole-number step: the band equals the close, which must exceed it.
  const auto steps = mo::ATRBreakoutStrategy({.period = 3}).generate_signals(with_close({1, 3, 5, 7, 9, 11}));
  expect_floats(steps.table.floats("atr_upper"), {NA, NA, NA, 7, 9, 11}, "step band");
  EXPECT_EQ(steps.signal(), (Integers(6, 0)));
}

TEST(ATRBreakout, AMissingCloseSilencesTheRowsThatReadIt) {
  const auto out = mo::ATRBreakoutStrategy({.period = 2})
                       .generate_signals(with_columns({{"high", {10, 10, 10, 10, 30, 40}},
                                                       {"low", {10, 10, 10, 10, 30, 40}},
                                                       {"close", {10, 10, NA, 10, 30, 40}}}));
  // Row 3's true range falls back to high - low (0): its previous close is missing, and so
  // is the band's base on the two rows whose window holds that previous close.
  expect_floats(out.table.floats("atr"), {NA, 0, 0, 0, 10, 15}, "atr");
  expect_floats(out.table.floats("atr_upper"), {NA, NA, 10, NA, NA, 45}, "atr_upper");
  EXPECT_EQ(out.signal(), (Integers(6, 0)));
}

TEST(OBVMomentum, CrossesItsAverageAndCountsNegativeVolumeAsNone) {
  const Table bars = with_columns({{"close", {10, 11, 10, 12, 13, 12}},
                                   {"volume", {100, 10, 30, -50, 20, 5}}});
  const auto out = mo::OBVMomentumStrategy({.period = 2}).generate_signals(bars);
  expect_floats(out.table.floats("obv"), {0, 10, -20, -20, 0, -5}, "obv");
  expect_floats(out.table.floats("obv_sma"), {NA, 5, -5, -20, -10, -2.5}, "obv_sma");
  // Row 3 only reaches its average (equal): nothing; row 4 rises above it from equal: buy.
  EXPECT_EQ(out.signal(), (Integers{0, 0, -1, 0, 1, -1}));
  // The input's own volume column keeps its values.
  EXPECT_EQ(out.table.floats("volume")[3], -50);
}

TEST(OBVMomentum, AMissingVolumeLeavesAHoleTheSumStepsOver) {
  const Table bars = with_columns({{"close", {1, 2, 3, 4, 5, 6}},
                                   {"volume", {1, 1, NA, 1, 1, 1}}});
  const auto out = mo::OBVMomentumStrategy({.period = 2}).generate_signals(bars);
  expect_floats(out.table.floats("obv"), {0, 1, NA, 2, 3, 4}, "obv");
  expect_floats(out.table.floats("obv_sma"), {NA, 0.5, NA, NA, 2.5, 3.5}, "obv_sma");
  EXPECT_EQ(out.signal(), (Integers(6, 0)));
  const auto quiet = mo::OBVMomentumStrategy({.period = 2})
                         .generate_signals(with_columns({{"close", {1, 2, 1, 2}}, {"volume", {0, 0, 0, 0}}}));
  expect_floats(quiet.table.floats("obv_sma"), {NA, 0, 0, 0}, "obv_sma");
  EXPECT_EQ(quiet.signal(), (Integers(4, 0)));
}
