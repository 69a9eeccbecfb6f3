/*
 * Checks two strategies that trade against a move away from a rolling average: one measures the
 * distance in standard deviations of the close, the other in percent of a volume-weighted average.
 * Both take a table or bars and return a copy with their working columns and a signal column
 * added, where 1 buys, -1 sells and 0 holds. A row without a full window holds. The last test ties
 * the two entry points together: the answer for a single bar has to equal the last row of the full
 * pass over the same bars.
 */
#include "stelvo/trader_core/strategies/band_revert.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/strategy.hpp"
#include "strategy_test_tables.hpp"

namespace br = stelvo::trader_core::strategies::band_revert;
namespace st = stelvo::platform::strategy;
using namespace stelvo::test_tables;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(BollingerBandRevert, SignalsEveryRowAtOrBeyondABand) {
  // In the first case row 2 has mean 11 and deviation 1, so the close of 12 lies exactly on the
  // upper band and sells; in row 3 the lower band is 32/3 - 1.53 = 9.14, so 9 buys. In the last
  // case each window holding the missing close has no mean, which makes row 5, with closes 12, 13
  // and 14, the first to have one.
  struct Case {
    std::string name;
    Floats close;
    Floats ma, sd;
    Integers signal;
  } cases[] = {
      {"both bands touched", {10, 11, 12, 9}, {NA, NA, 11, 32.0 / 3}, {NA, NA, 1, std::sqrt(7.0 / 3)},
       {0, 0, -1, 1}},
      // A divisor of 3 would put the upper band at 13.485 and sell.
      {"sample deviation", {10, 12, 13.8}, {NA, NA, 11.9333333333}, {NA, NA, 1.9008769905}, {0, 0, 0}},
      {"rows staying below all buy", {20, 20, 20, 14, 6, -4, -18},
       {NA, NA, 20, 18, 40.0 / 3, 16.0 / 3, -16.0 / 3},
       {NA, NA, 0, 3.4641016151377544, 7.023769168568492, 9.018499505645789, 12.055427546683417},
       {0, 0, -1, 1, 1, 1, 1}},
      {"missing close", {10, 11, NA, 12, 13, 14}, {NA, NA, NA, NA, NA, 13}, {NA, NA, NA, NA, NA, 1},
       {0, 0, 0, 0, 0, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = br::BollingerBandRevertStrategy({.period = 3, .std_dev = 1.0})
                         .generate_signals(with_close(c.close));
    expect_floats(out.table.floats("ma"), c.ma, "ma");
    // The looser tolerance is for expected deviations written out to only ten decimals.
    expect_floats(out.table.floats("std"), c.sd, "std", 1e-8);
    EXPECT_EQ(out.signal(), c.signal);
  }
  const auto out = br::BollingerBandRevertStrategy({.period = 3, .std_dev = 1.0})
                       .generate_signals(with_close({10, 11, 12, 9}));
  expect_floats(out.table.floats("upper"), {NA, NA, 12, 32.0 / 3 + std::sqrt(7.0 / 3)}, "upper");
  expect_floats(out.table.floats("lower"), {NA, NA, 10, 32.0 / 3 - std::sqrt(7.0 / 3)}, "lower");
  EXPECT_EQ(out.table.names(),
            (std::vector<std::string>{"close", "ma", "std", "upper", "lower", "signal"}));
}

TEST(BollingerBandRevert, AFlatWindowPutsTheCloseOnBothBandsAndSells) {
  const auto out = br::BollingerBandRevertStrategy().generate_signals(with_close(Floats(25, 100.0)));
  // The default period is 20, so row 19 is the first with a full window. Its deviation is 0 and
  // both bands equal the close, so the buy and sell conditions hold together and the sell wins.
  for (std::size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(out.signal()[i], i < 19 ? 0 : -1) << "row " << i;
  }
  EXPECT_EQ(out.table.floats("std")[19], 0.0);
  EXPECT_EQ(out.table.floats("upper")[24], 100.0);
  EXPECT_EQ(out.table.floats("lower")[24], 100.0);
}

TEST(BollingerBandRevert, TakesCloseFromPriceAndRefusesATableWithNeither) {
  Table input = with_columns({{"price", {1, 2, 3}}, {"volume", {5, 5, 5}}});
  const auto out = br::BollingerBandRevertStrategy({.period = 2}).generate_signals(input);
  // The price is copied into a new close column placed after the input's own columns, ahead of the
  // working ones.
  EXPECT_EQ(out.table.names(), (std::vector<std::string>{"price", "volume", "close", "ma", "std",
                                                         "upper", "lower", "signal"}));
  EXPECT_FALSE(input.has("close"));
  EXPECT_THAT([&] { br::BollingerBandRevertStrategy().generate_signals(with_columns({{"open", {1}}})); },
              ThrowsMessage<std::invalid_argument>("DataFrame must have 'close' or 'price' column"));
  // The input still has only price and volume here, and this strategy does not fall back to price.
  EXPECT_THAT([&] { br::VWAPReversionStrategy().generate_signals(input); },
              ThrowsMessage<std::invalid_argument>("DataFrame must include 'close' and 'volume'"));
  EXPECT_THAT([&] { br::VWAPReversionStrategy().generate_signals(with_close({1})); },
              ThrowsMessage<std::invalid_argument>("DataFrame must include 'close' and 'volume'"));
}

TEST(VWAPReversion, BuysBelowAndSellsAboveTheRollingAverage) {
  const auto out = br::VWAPReversionStrategy({.lookback = 3, .threshold_pct = 0.8})
                       .generate_signals(with_columns({{"close", {100, 100, 100, 98}},
                                                       {"volume", {10, 10, 10, 10}}}));
  // Row 3 averages (100 + 100 + 98) / 3 = 99.33 on equal volumes; 98 is 1.34 % below that, past
  // the 0.8 % threshold, so it buys.
  expect_floats(out.table.floats("vwap"), {NA, NA, 100, 298.0 / 3}, "vwap");
  EXPECT_EQ(out.signal(), (Integers{0, 0, 0, 1}));
  EXPECT_EQ(out.table.names(), (std::vector<std::string>{"close", "volume", "vwap", "signal"}));

  // In row 2 the average is (1030 + 1040) / 20 = 103.5, so 104 is only 0.48 % above it and holds;
  // in row 3 the close equals the average.
  const auto above = br::VWAPReversionStrategy({.lookback = 2, .threshold_pct = 1.0})
                         .generate_signals(with_columns({{"close", {100, 103, 104, 104}},
                                                         {"volume", {30, 10, 10, 10}}}));
  // Row 1: vwap (3000 + 1030) / 40 = 100.75, +2.23 %: sell; rows 2 and 3 stay above: sell.
  EXPECT_EQ(above.signal(), (Integers{0, -1, 0, 0}));
  // With a zero threshold a close equal to the average sells.
  const auto zero = br::VWAPReversionStrategy({.lookback = 2, .threshold_pct = 0.0})
                        .generate_signals(with_columns({{"close", {5, 5}}, {"volume", {1, 1}}}));
  EXPECT_EQ(zero.signal(), (Integers{0, -1}));
}

TEST(VWAPReversion, NegativeVolumeCountsAsNoneAndAQuietWindowHasNoAverage) {
  Table input = with_columns({{"close", {10, 20, 30, 40, 50}}, {"volume", {0, 0, 0, -5, 2}}});
  const auto out = br::VWAPReversionStrategy({.lookback = 3}).generate_signals(input);
  // Rows 2 and 3 have no volume in their windows once -5 is taken as 0, so there is nothing to
  // divide by. Row 4 has only its own volume of 2, giving 50; counting the -5 would give -100 / -3
  // = 33.33.
  expect_floats(out.table.floats("vwap"), {NA, NA, NA, NA, 50}, "vwap");
  // The parentheses matter: this is five zeros, whereas braces would make the two values 5 and 0.
  EXPECT_EQ(out.signal(), (Integers(5, 0)));
  EXPECT_EQ(out.table.floats("volume")[3], -5);  // the output keeps the input's volume
}

TEST(MeanReversion, WarmUpPrefixConsistencyAndThePerBarAnswer) {
  EXPECT_EQ(br::BollingerBandRevertStrategy().min_history_bars(), 22);
  EXPECT_EQ(br::VWAPReversionStrategy().min_history_bars(), 32);
  // The defaults ask for two bars more than their window; a negative period is accepted at
  // construction and still asks for 2.
  EXPECT_EQ(br::BollingerBandRevertStrategy({.period = -4}).min_history_bars(), 2);
  EXPECT_THAT([] { br::VWAPReversionStrategy({.lookback = 0}).generate_signals(with_columns({{"close", {1}}, {"volume", {1}}})); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("lookback must be at least 1, got 0")));
  EXPECT_THAT([] { br::BollingerBandRevertStrategy({.period = 0}).generate_signals(with_close({1})); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("period must be at least 1, got 0")));

  const auto bars = random_bars(300, 4);
  // Factories returning the base type let both strategies run through the same checks.
  const std::vector<std::pair<std::string, std::function<std::unique_ptr<st::BaseStrategy>()>>> all = {
      {"bollinger", [] { return std::make_unique<br::BollingerBandRevertStrategy>(); }},
      {"vwap", [] { return std::make_unique<br::VWAPReversionStrategy>(br::VWAPReversionParams{.threshold_pct = 0.3}); }},
  };
  for (const auto& [name, make] : all) {
    SCOPED_TRACE(name);
    const auto s = make();
    EXPECT_TRUE(s->_precompute_signals_ok());
    const auto full = s->generate_signals(bars);
    // Index of the first full window: 30 bars for vwap, 20 for bollinger.
    const std::size_t first = name == "vwap" ? 29 : 19;
    for (std::size_t i = 0; i < first; ++i) EXPECT_EQ(full.signal()[i], 0) << "row " << i;
    int fired = 0;
    for (auto v : full.signal()) fired += v != 0;
    // Without at least one signal, the prefix comparison below would pass on zeros alone.
    EXPECT_GT(fired, 0);
    // Prefixes of 1, 18, 35 and so on up to 290 bars are run afresh. If a row's signal depended on
    // later bars, it would differ between the prefix and the full run.
    for (std::size_t t = 1; t <= bars.size(); t += 17) {
      stelvo::platform::frames::BarFrame head;
      for (std::size_t i = 0; i < t; ++i) head.push_back(bars.row(i));
      const auto part = s->generate_signals(head);
      for (std::size_t i = 0; i < t; ++i) ASSERT_EQ(part.signal()[i], full.signal()[i]) << "row " << i;
      // The per-bar call answers for the last bar it is given, which is row t - 1 of the full run.
      EXPECT_EQ(s->generate_signal("HBL", head), st::signal_text(full.signal()[t - 1]));
    }
  }
}
