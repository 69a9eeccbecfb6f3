// The weighted-momentum strategies: construction and the missing-library refusal, the
// weight tables, the holding-period rule, the weight adaptation, the walk's entries and
// exits, and the full signal pass over bar tables.
#include "stelvo/trader_core/strategies/samplebots.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "strategy_test_tables.hpp"

namespace sb = stelvo::trader_core::strategies::samplebots;
using namespace stelvo::test_tables;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
namespace common = stelvo::common;

namespace {

double sum(const sb::Weights& w) {
  double s = 0.0;
  for (const auto& [name, value] : w) s += value;
  return s;
}

}  // namespace

TEST(WeightedMomentum, WithoutTheIndicatorLibraryEveryClassRefusesToBuild) {
  ASSERT_TRUE(sb::TA_AVAILABLE.load());
  sb::TA_AVAILABLE = false;
  const std::vector<std::function<void()>> builds{
      [] { sb::SampleBotsMomentumStrategy(); }, [] { sb::BuyingOnUpStrategy(); },
      [] { sb::BuyingOnDownStrategy(); }, [] { sb::MLLayerMomentumStrategy(); }};
  for (const auto& build : builds) {
    EXPECT_THAT(build, ThrowsMessage<sb::MissingDependencyError>(
                           HasSubstr("technical-analysis indicator library")));
  }
  sb::TA_AVAILABLE = true;
  EXPECT_NO_THROW(sb::MLLayerMomentumStrategy());
}

TEST(WeightedMomentum, ClassesAndTheirFields) {
  const sb::SampleBotsMomentumStrategy base;
  EXPECT_EQ(base.symbol, std::nullopt);
  EXPECT_EQ(base.min_history_bars(), 60);
  std::vector<std::string> names;
  for (const auto& [name, w] : base.weights) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("C_SMA3_gt_SMA20", "C_SMA20_gt_SMA50", "C_Ret5d_positive",
                                 "C_5d_Positive_Momentum", "MACD_Bullish", "StochRSI_Bull",
                                 "C_Volume_gt_250k", "C_Positive_Volume_Spike", "OBV_Positive",
                                 "C_ATR_not_too_high", "C_Price_in_range", "BB_Breakout", "Gap_Up",
                                 "C_RSI_Bullish"));
  struct Row {
    const sb::SampleBotsMomentumStrategy& s;
    double min_score_norm;
    int max_hold_days;
    double weight_sum, early_exit, stop_loss;
  };
  const sb::BuyingOnUpStrategy up("ABC");
  const sb::BuyingOnDownStrategy down;
  const sb::MLLayerMomentumStrategy ml({.learning_rate = 0.3});
  for (const Row& r : {Row{base, 0.45, 5, 8.6, 7.0, 4.0}, Row{up, 0.55, 7, 8.6, 7.0, 4.0},
                       Row{down, 0.35, 4, 8.3, 5.0, 5.5}, Row{ml, 0.5, 6, 8.6, 7.0, 4.0}}) {
    SCOPED_TRACE(r.s.class_name());
    EXPECT_EQ(r.s.min_score_norm, r.min_score_norm);
    EXPECT_EQ(r.s.max_hold_days, r.max_hold_days);
    EXPECT_NEAR(sum(r.s.weights), r.weight_sum, 1e-12);
    EXPECT_EQ(r.s.weights.size(), 14u);
    EXPECT_EQ(r.s.EARLY_EXIT_PCT, r.early_exit);
    EXPECT_EQ(r.s.STOP_LOSS, r.stop_loss);
    EXPECT_EQ(r.s.min_history_bars(), 60);
  }
  EXPECT_EQ(up.symbol, "ABC");
  EXPECT_EQ(ml.learning_rate, 0.3);
  // The dip buyer's three weights keep their places; the base instance keeps its own table.
  EXPECT_EQ(down.weights[12], (std::pair<std::string, double>{"Gap_Up", 0.2}));
  EXPECT_EQ(down.weights[2], (std::pair<std::string, double>{"C_Ret5d_positive", 0.4}));
  EXPECT_EQ(down.weights[10], (std::pair<std::string, double>{"C_Price_in_range", 0.6}));
  const sb::SampleBotsMomentumStrategy after;
  EXPECT_EQ(after.weight("Gap_Up"), 0.4);
  EXPECT_EQ(after.weight("C_Ret5d_positive"), 0.7);
  EXPECT_EQ(after.weight("C_Price_in_range"), 0.4);
  // Arguments are converted: a whole threshold to a float, a fractional bound truncated.
  const sb::SampleBotsMomentumStrategy converted({.min_score_norm = 1, .max_hold_days = 7.9});
  EXPECT_EQ(converted.min_score_norm, 1.0);
  EXPECT_EQ(converted.max_hold_days, 7);
  EXPECT_EQ(sb::SampleBotsMomentumStrategy({.max_hold_days = -2.5}).max_hold_days, -2);
  EXPECT_THAT([] { sb::SampleBotsMomentumStrategy({.max_hold_days = NA}); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("got nan")));
}

TEST(WeightedMomentum, HoldingPeriodRule) {
  struct Case {
    double rsi, atr_pct;
    bool rising;
    int max_hold, want;
  };
  const std::vector<Case> cases{
      {50, 2.0, true, 7, 6},  {50, 3.5, true, 7, 5},  {50, 3.5, false, 7, 3},
      {45, 3.9, false, 7, 3}, {55, 3.9, false, 7, 3}, {50, 4.0, false, 7, 2},
      {60, 2.0, true, 7, 6},  {47, 2.0, true, 7, 5},  {50, 2.0, true, 5, 5},
      {50, 2.0, true, 0, 0},  {NA, 2.0, true, 7, 2},  {NA, 2.0, true, 1, 1},
      {50, NA, true, 7, 2},   {44.9, 1.0, false, 7, 2},
  };
  for (const auto& c : cases) {
    const double sma_long = 100.0;
    const double sma_short = c.rising ? 101.0 : 99.0;
    EXPECT_EQ(sb::SampleBotsMomentumStrategy::_dynamic_hold_days(c.rsi, c.atr_pct, sma_short,
                                                                 sma_long, c.max_hold),
              c.want)
        << c.rsi << " " << c.atr_pct << " " << c.rising << " " << c.max_hold;
  }
  // A missing average is not above the other: 3, not 5.
  EXPECT_EQ(sb::SampleBotsMomentumStrategy::_dynamic_hold_days(50, 2.0, NA, 100.0, 7), 3);
}

TEST(WeightedMomentum, AdaptWeights) {
  sb::MLLayerMomentumStrategy s;
  const sb::Weights before = s.weights;
  s.adapt_weights({});
  EXPECT_EQ(s.weights, before);
  // Only the last five count: all missing there, whatever came earlier.
  s.adapt_weights(std::vector<double>{0.5, 0.5, NA, NA, NA, NA, NA});
  EXPECT_EQ(s.weights, before);
  // Mean of 0.02 and 0.04 (missing ones dropped): adjustment 1.003.
  s.adapt_weights(std::vector<double>{9.0, NA, 0.02, NA, NA, 0.04});
  EXPECT_NEAR(*s.weight("C_SMA3_gt_SMA20"), 1.003, 1e-12);
  EXPECT_NEAR(*s.weight("BB_Breakout"), 0.1003, 1e-12);
  // A large loss: adjustment -1, every weight floored at 0.1.
  s.adapt_weights(std::vector<double>{-20.0});
  for (const auto& [name, w] : s.weights) EXPECT_EQ(w, 0.1) << name;
  // A product that is not a number (here from a rate that is none) gives 0.1 too.
  sb::MLLayerMomentumStrategy odd({.learning_rate = NA});
  odd.adapt_weights(std::vector<double>{0.1});
  for (const auto& [name, w] : odd.weights) EXPECT_EQ(w, 0.1) << name;
}

// ---- The walk ----

namespace {

// A walk over closes with a constant score, RSI 50, no ATR, rising averages (hold 5 with
// the default bound), a positive histogram and the 20-bar mean far below.
struct Walk {
  Floats close;
  Floats score;
  Floats rsi;
  Floats atr_pct;
  Floats sma3, sma20, hist;
  double threshold = 0.45;
  int max_hold = 5;

  explicit Walk(Floats c, double s = 0.5) : close(std::move(c)) {
    const std::size_t n = close.size();
    score.assign(n, s);
    rsi.assign(n, 50.0);
    atr_pct.assign(n, 2.0);
    sma3.assign(n, 2.0);
    sma20.assign(n, 1.0);
    hist.assign(n, 1.0);
  }
  Integers run() const {
    return sb::weighted_walk({.close = close, .score_norm = score, .rsi = rsi,
                              .atr_pct = atr_pct, .sma3 = sma3, .sma20 = sma20,
                              .macd_hist = hist, .threshold = threshold,
                              .max_hold_days = max_hold});
  }
};

}  // namespace

TEST(WeightedWalk, EntryAtTheThresholdAndEarlyExitsInsideTheHoldingPeriod) {
  // Hold 5 (rising averages, RSI 50, ATR 2 %, bound 5): rows 1-4 are inside it.
  Walk w({100, 95, 93, 100, 107, 100});
  w.score.assign(6, 0.45);  // exactly the threshold: enters
  // -5 % holds, -7 % exits; the flat walk enters again on the next row, +7 % exits.
  EXPECT_EQ(w.run(), (Integers{1, 0, -1, 1, -1, 1}));
  // A gain of 7 % exits too; the exit row is not an entry row.
  Walk g({100, 107, 100});
  EXPECT_EQ(g.run(), (Integers{1, -1, 1}));
  // Below the threshold nothing happens; a missing score never enters.
  Walk below({100, 100}, 0.4499);
  EXPECT_EQ(below.run(), (Integers{0, 0}));
  Walk missing({100, 100}, NA);
  EXPECT_EQ(missing.run(), (Integers{0, 0}));
}

TEST(WeightedWalk, AfterTheHoldingPeriodStopTargetAndIndicatorExits) {
  // Hold 2 (RSI 60, ATR 5 %: neither rule applies): row 2 is the first after the period.
  auto after = [](Floats close) {
    Walk w(std::move(close));
    w.rsi.assign(w.close.size(), 60.0);
    w.atr_pct.assign(w.close.size(), 5.0);
    return w;
  };
  EXPECT_EQ(after({100, 99, 95}).run(), (Integers{1, 0, -1}));       // -5 %: the stop loss
  EXPECT_EQ(after({100, 99, 96.5, 96}).run(), (Integers{1, 0, 0, -1}));  // -3.5 % holds, -4 % exits
  EXPECT_EQ(after({100, 101, 102.4, 102.5}).run(), (Integers{1, 0, 0, -1}));  // target 102.50
  EXPECT_EQ(after({10, 10.1, 10.34, 10.35}).run(), (Integers{1, 0, 0, -1}));  // floor 0.35
  EXPECT_EQ(after({100, 103, 100}).run(), (Integers{1, 0, 0}));  // target not tested inside
  // The score rule is strict: equal stays, below exits.
  Walk equal = after({100, 100, 100, 100});
  equal.score = {0.5, 0.5, 0.45, 0.4};
  EXPECT_EQ(equal.run(), (Integers{1, 0, 0, -1}));
  // RSI below 50 (a missing RSI does not exit), a negative histogram, a close under its mean.
  Walk rsi = after({100, 100, 100, 100});
  rsi.rsi = {60, 60, NA, 49.9};
  EXPECT_EQ(rsi.run(), (Integers{1, 0, 0, -1}));
  Walk hist = after({100, 100, 100});
  hist.hist = {1, 1, -0.01};
  EXPECT_EQ(hist.run(), (Integers{1, 0, -1}));
  Walk mean = after({100, 100, 100});
  mean.sma20 = {1, 1, 100.01};
  EXPECT_EQ(mean.run(), (Integers{1, 0, -1}));
  // No exit at all: the position stays open to the last row.
  EXPECT_EQ(after({100, 100, 100, 100}).run(), (Integers{1, 0, 0, 0}));
}

TEST(WeightedWalk, MissingEntryValuesAndNonPositiveCloses) {
  // RSI, ATR and both averages missing on the entry row: 50, 0, 0, 0 give a hold of 3, so a
  // 5 % loss on row 3 exits by the stop loss, not on row 2.
  Walk w({100, 100, 95, 95});
  w.rsi.assign(4, NA);
  w.atr_pct.assign(4, NA);
  w.sma3.assign(4, NA);
  w.sma20.assign(4, NA);
  EXPECT_EQ(w.run(), (Integers{1, 0, 0, -1}));
  // A non-positive close while holding is skipped; it counts towards the days held.
  Walk skip({100, 0, -1, 92});
  EXPECT_EQ(skip.run(), (Integers{1, 0, 0, -1}));
  // A missing close while holding: the price rules are false, the indicator exits still
  // apply (here the score after the holding period).
  Walk gap({100, 100, NA, NA});
  gap.rsi.assign(4, 60.0);
  gap.atr_pct.assign(4, 5.0);  // hold 2
  gap.score = {0.5, 0.5, 0.5, 0.4};
  EXPECT_EQ(gap.run(), (Integers{1, 0, 0, -1}));
  // No entry on a close that is zero, negative or missing.
  Walk flat({0, -5, NA, 10});
  EXPECT_EQ(flat.run(), (Integers{0, 0, 0, 1}));
  EXPECT_THROW(sb::weighted_walk({.close = w.close, .score_norm = Floats(3)}),
               std::invalid_argument);
}

// ---- The full signal pass ----

namespace {

// `n` bars at `price` times growth^i, highs and lows half a percent away, volume 300,000.
Table trend(std::size_t n, double growth, double price = 100.0) {
  Floats open, high, low, close, volume;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = price * std::pow(growth, static_cast<double>(i));
    open.push_back(i == 0 ? c : close.back());
    close.push_back(c);
    high.push_back(c * 1.005);
    low.push_back(c * 0.995);
    volume.push_back(300000);
  }
  return with_columns({{"open", open}, {"high", high}, {"low", low}, {"close", close},
                       {"volume", volume}});
}

}  // namespace

TEST(WeightedMomentumSignals, RequiredColumnsAndTheShapeOfTheAnswer) {
  sb::SampleBotsMomentumStrategy s;
  Table t = trend(80, 1.0);
  t.drop("volume");
  EXPECT_THAT([&] { s.generate_signals(t); },
              ThrowsMessage<std::invalid_argument>("DataFrame must include 'volume' column"));
  t.drop("open");
  EXPECT_THAT([&] { s.generate_signals(t); },
              ThrowsMessage<std::invalid_argument>("DataFrame must include 'open' column"));
  Table input = trend(80, 1.0);
  input.set("note", common::table::Texts(80, "n"));
  input.set("score", common::table::Integers(80, 9));  // replaced in its place
  const Table before = input;
  const auto out = s.generate_signals(input);
  EXPECT_EQ(input, before);
  EXPECT_THAT(out.table.names(), ElementsAre("open", "high", "low", "close", "volume", "note",
                                             "score", "signal", "score_norm", "gain_pct"));
  EXPECT_EQ(out.table.texts("note"), input.texts("note"));
  const Floats& gain = out.table.floats("gain_pct");
  EXPECT_TRUE(std::isnan(gain[0]));
  EXPECT_DOUBLE_EQ(gain[1], 0.0);
  // A close that is not a number fails the conversion.
  Table bad = trend(3, 1.0);
  bad.set("close", common::table::Texts{"1", "x", "2"});
  EXPECT_THROW(s.generate_signals(bad), std::invalid_argument);
}

TEST(WeightedMomentumSignals, FlatPricesScoreOnlyTheirWarmedUpConditions) {
  // Equal closes (highs and lows half a percent away): only C_ATR_not_too_high (an ATR of 1 %
  // from row 13), C_Volume_gt_250k (from row 19) and C_Price_in_range (from row 49) hold; the
  // RSI without losses reads 100, out of its bullish band.
  sb::SampleBotsMomentumStrategy s;
  const auto out = s.generate_signals(trend(60, 1.0));
  const Floats& score = out.table.floats("score");
  const Floats& norm = out.table.floats("score_norm");
  for (std::size_t i = 0; i < 60; ++i) {
    const double want = (i >= 13 ? 0.4 : 0.0) + (i >= 19 ? 0.5 : 0.0) + (i >= 49 ? 0.4 : 0.0);
    EXPECT_NEAR(score[i], want, 1e-12) << i;
    EXPECT_NEAR(norm[i], want / 8.6, 1e-12) << i;
  }
  EXPECT_THAT(out.signal(), ::testing::Each(0));
  // A key that names no condition counts only in the total: every row scaled alike.
  sb::SampleBotsMomentumStrategy extra;
  extra.set_weight("Something_else", 4.3);
  const auto scaled = extra.generate_signals(trend(60, 1.0));
  EXPECT_NEAR(scaled.table.floats("score_norm")[59], 1.3 / 12.9, 1e-12);
  EXPECT_NEAR(scaled.table.floats("score")[59], 1.3, 1e-12);
  // All weights 0: a zero score has no normalised value.
  sb::SampleBotsMomentumStrategy zero;
  for (auto& [name, w] : zero.weights) w = 0.0;
  EXPECT_TRUE(std::isnan(zero.generate_signals(trend(60, 1.0)).table.floats("score_norm")[59]));
}

TEST(WeightedMomentumSignals, ASteadyRiseEntersAndSignalsAlternate) {
  // Rising 1 % a bar: ten conditions hold once every window is full (score 6.6 of 8.6).
  sb::SampleBotsMomentumStrategy s;
  const auto out = s.generate_signals(trend(120, 1.01));
  EXPECT_NEAR(out.table.floats("score")[100], 6.6, 1e-12);
  const auto& signal = out.signal();
  std::vector<std::int64_t> events;
  for (auto v : signal) {
    if (v != 0) events.push_back(v);
  }
  ASSERT_FALSE(events.empty());
  for (std::size_t k = 0; k < events.size(); ++k) EXPECT_EQ(events[k], k % 2 == 0 ? 1 : -1);
  // The per-bar answer (the base class's) is the last row's of the pass.
  sb::BuyingOnUpStrategy up;
  Table timed = trend(120, 1.01);
  timed.set("timestamp", quarter_hours(120));
  const auto full = up.generate_signals(timed).signal();
  ASSERT_THAT(full, ::testing::Contains(1));
  for (std::size_t n = 1; n <= 120; ++n) {
    const auto bars = stelvo::platform::frames::BarFrame::from_table(timed.head(n));
    EXPECT_EQ(up.generate_signal("ABC", bars),
              stelvo::platform::strategy::signal_text(full[n - 1]))
        << n;
  }
}

TEST(WeightedMomentumSignals, EachRowDependsOnlyOnEarlierRows) {
  const auto bars = random_bars(400, 7);
  for (auto make : std::vector<std::function<std::unique_ptr<sb::SampleBotsMomentumStrategy>()>>{
           [] { return std::make_unique<sb::SampleBotsMomentumStrategy>(
                    sb::SampleBotsMomentumParams{.min_score_norm = 0.3}); },
           [] { return std::make_unique<sb::BuyingOnDownStrategy>(); }}) {
    auto s = make();
    const auto whole = s->generate_signals(bars.to_table());
    for (std::size_t n : {1u, 30u, 77u, 250u, 399u}) {
      Table head = bars.to_table().head(n);
      const auto part = s->generate_signals(head);
      for (const char* column : {"score", "score_norm", "gain_pct"}) {
        expect_floats(part.table.floats(column),
                      Floats(whole.table.floats(column).begin(),
                             whole.table.floats(column).begin() + static_cast<long>(n)),
                      column);
      }
      EXPECT_EQ(part.signal(), Integers(whole.signal().begin(),
                                        whole.signal().begin() + static_cast<long>(n)));
    }
  }
}
