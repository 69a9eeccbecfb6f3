// The column pass of the averaging strategies against their table pass.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "stelvo/platform/strategy.hpp"
#include "stelvo/trader_core/strategies/momentum.hpp"

namespace mo = stelvo::trader_core::strategies::momentum;
namespace st = stelvo::platform::strategy;
using stelvo::platform::frames::BarFrame;

namespace {

// A random walk with a missing close, a flat stretch (equal values: no crossing) and a
// jump, so the averages cross often and meet missing values.
BarFrame walk(std::size_t n) {
  BarFrame f;
  // The fixed seed makes each call draw the same steps, so a shorter walk is the start of a longer
  // one.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> step(0.0, 0.01);
  double p = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    p *= 1.0 + step(rng);
    double c = p;
    // The three replacements change c and leave p alone, so the walk resumes from its own level
    // afterwards: the jump at row 200 lasts one row. A walk of 10 rows reaches none of them.
    if (i == 40) c = std::numeric_limits<double>::quiet_NaN();
    if (i >= 100 && i < 130) c = 101.0;
    if (i == 200) c = p * 1.5;
    f.timestamp.push_back(stelvo::common::datetime::Instant{std::chrono::minutes(i)});
    f.open.push_back(c);
    f.high.push_back(c);
    f.low.push_back(c);
    f.close.push_back(c);
    f.volume.push_back(1000.0);
  }
  return f;
}

std::vector<std::int8_t> from_columns(const st::BaseStrategy& s, const BarFrame& f) {
  const st::BarColumns columns{f.open, f.high, f.low, f.close, f.volume};
  // 99 is outside the signal values -1, 0 and 1, so a row the column pass leaves unwritten shows
  // up as a mismatch.
  std::vector<std::int8_t> out(f.size(), 99);
  EXPECT_TRUE(s.signals_into(columns, out));
  return out;
}

std::vector<std::int8_t> from_table(st::BaseStrategy& s, const BarFrame& f) {
  const auto frame = s.generate_signals(f);
  std::vector<std::int8_t> out;
  // Narrowed so that both passes yield the same vector type and can be compared directly.
  for (const auto v : frame.signal()) out.push_back(static_cast<std::int8_t>(v));
  return out;
}

TEST(ColumnPass, AveragingStrategiesGiveTheSignalsOfTheirTablePass) {
  const BarFrame f = walk(400);
  std::vector<std::shared_ptr<st::BaseStrategy>> strategies = {
      std::make_shared<mo::SMAMomentumStrategy>(mo::SMAMomentumParams{1}),
      std::make_shared<mo::SMAMomentumStrategy>(mo::SMAMomentumParams{5}),
      std::make_shared<mo::SMAMomentumStrategy>(mo::SMAMomentumParams{50}),
      std::make_shared<mo::SMAMomentumStrategy>(mo::SMAMomentumParams{1000}),  // longer than the table
      std::make_shared<mo::DualSMAMomentumStrategy>(mo::DualSMAMomentumParams{2, 5}),
      std::make_shared<mo::DualSMAMomentumStrategy>(mo::DualSMAMomentumParams{12, 26}),
  };
  std::ptrdiff_t crossings = 0;
  for (const auto& s : strategies) {
    // No rows, one row without a predecessor, and the whole walk.
    for (const std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{400}}) {
      SCOPED_TRACE(::testing::Message() << s->class_name() << " over " << rows << " rows");
      // Cut a copy, since f must stay whole for the next length; the timestamps are cut with the
      // value columns to keep the lengths equal.
      BarFrame part = f;
      for (auto* v : {&part.open, &part.high, &part.low, &part.close, &part.volume}) v->resize(rows);
      part.timestamp.resize(rows);
      const auto expected = from_table(*s, part);
      EXPECT_EQ(from_columns(*s, part), expected);
      // Counts buys only, summed over every strategy and length.
      crossings += std::count(expected.begin(), expected.end(), 1);
    }
  }
  // Two passes that both returned nothing but zeros would agree too; this shows that the
  // comparison covered real signals.
  EXPECT_GT(crossings, 10) << "the walk crosses its averages";
}

TEST(ColumnPass, OtherStrategiesOfferNoneAndBadPeriodsAreRefusedAlike) {
  const BarFrame f = walk(10);
  std::vector<std::int8_t> out(f.size());
  const st::BarColumns columns{f.open, f.high, f.low, f.close, f.volume};
  EXPECT_FALSE(mo::RSIMomentumStrategy().signals_into(columns, out));
  // Construction accepts a period of 0; the refusal comes when signals are computed, with the same
  // exception type from either pass.
  mo::SMAMomentumStrategy bad(mo::SMAMomentumParams{0});
  EXPECT_THROW(bad.signals_into(columns, out), std::invalid_argument);
  EXPECT_THROW(bad.generate_signals(f), std::invalid_argument);
}

}  // namespace
