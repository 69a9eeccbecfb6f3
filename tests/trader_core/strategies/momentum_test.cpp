// The crossing family's frame: construction, warm-up counts, preparation of the input's
// columns, the shape of the answer, period refusals, and the consistency of the full-range
// pass with shorter tables and with the per-bar answer.
#include "stelvo/trader_core/strategies/momentum.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/strategy.hpp"
#include "strategy_test_tables.hpp"

namespace mo = stelvo::trader_core::strategies::momentum;
namespace st = stelvo::platform::strategy;
using namespace stelvo::test_tables;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

// Columns come back in table order, so comparing the result with a literal list checks where each
// column sits as well as whether it exists.
std::vector<std::string> names(const stelvo::platform::frames::SignalFrame& f) {
  return f.table.names();
}

// Every class of the family with its default fields, by name.
std::vector<std::pair<std::string, std::function<std::unique_ptr<st::BaseStrategy>()>>>
family() {
  // The order of this list matters: the warm-up test compares its counts by position. Each name
  // must also equal what the object's class_name() returns. Every call of a factory builds a fresh
  // strategy, so one test cannot pass changed fields on to another.
  return {
      {"SMAMomentumStrategy", [] { return std::make_unique<mo::SMAMomentumStrategy>(); }},
      {"DualSMAMomentumStrategy", [] { return std::make_unique<mo::DualSMAMomentumStrategy>(); }},
      {"RSIMomentumStrategy", [] { return std::make_unique<mo::RSIMomentumStrategy>(); }},
      {"MACDCrossoverStrategy", [] { return std::make_unique<mo::MACDCrossoverStrategy>(); }},
      {"StochasticStrategy", [] { return std::make_unique<mo::StochasticStrategy>(); }},
      {"WilliamsRStrategy", [] { return std::make_unique<mo::WilliamsRStrategy>(); }},
      {"CCIStrategy", [] { return std::make_unique<mo::CCIStrategy>(); }},
      {"ATRBreakoutStrategy", [] { return std::make_unique<mo::ATRBreakoutStrategy>(); }},
      {"OBVMomentumStrategy", [] { return std::make_unique<mo::OBVMomentumStrategy>(); }},
  };
}

}  // namespace

TEST(CrossingFamily, ConstructionValidatesOnlyWhereTheClassSays) {
  // Equal periods are the edge of the rule: 26 against 26 is refused, so the fast period must be
  // strictly smaller.
  EXPECT_THAT([] { mo::DualSMAMomentumStrategy({.fast_period = 26, .slow_period = 26}); },
              ThrowsMessage<std::invalid_argument>("fast_period must be < slow_period"));
  // Only the fast period is given here, so the refusal also relies on the default slow period
  // being 30 or less. The RSI case below relies in the same way on a default upper threshold of at
  // most 70.
  EXPECT_THAT([] { mo::MACDCrossoverStrategy({.fast_period = 30}); },
              ThrowsMessage<std::invalid_argument>("fast_period must be < slow_period"));
  EXPECT_THAT([] { mo::RSIMomentumStrategy({.lower_threshold = 70.0}); },
              ThrowsMessage<std::invalid_argument>("lower_threshold must be < upper_threshold"));
  // Crossed thresholds that RSI would refuse are accepted here, since this class does not compare
  // its two thresholds when built.
  EXPECT_NO_THROW(mo::StochasticStrategy({.lower_threshold = 90.0, .upper_threshold = 10.0}));
  EXPECT_NO_THROW(mo::CCIStrategy({.period = 0}));  // refused only when signals are asked for
}

TEST(CrossingFamily, WarmUpBarsFollowTheFields) {
  std::vector<int> defaults;
  for (const auto& [name, make] : family()) defaults.push_back(make()->min_history_bars());
  // Listed in the order of family(). A new class there needs its count at the same position here,
  // and a changed default period shows up as a different count.
  EXPECT_EQ(defaults, (std::vector<int>{22, 28, 16, 35, 19, 16, 22, 16, 22}));
  // The count for this class is the period plus 2, with a period below zero taken as zero: 3 gives
  // 5, while 0 and -5 both give 2. Asking for the count does not refuse such periods; asking for
  // signals does.
  EXPECT_EQ(mo::SMAMomentumStrategy({.ma_period = 0}).min_history_bars(), 2);
  EXPECT_EQ(mo::SMAMomentumStrategy({.ma_period = -5}).min_history_bars(), 2);
  // Slow period plus signal period, 30 + 4 = 34, without the extra 2 that the moving average class
  // adds.
  EXPECT_EQ(mo::MACDCrossoverStrategy({.slow_period = 30, .signal_period = 4}).min_history_bars(),
            34);
  // Both periods count, plus 2: 5 + 2 + 2 = 9.
  EXPECT_EQ(mo::StochasticStrategy({.k_period = 5, .d_period = 2}).min_history_bars(), 9);
  // A field changed later is read by the signals but leaves the warm-up as it was.
  mo::SMAMomentumStrategy s({.ma_period = 3});
  s.ma_period = 2;
  // Still 3 + 2 from construction, although the field now says 2.
  EXPECT_EQ(s.min_history_bars(), 5);
  // Shows that the new period is the one in use: over two rows the averages are missing and then
  // 2, and the close of 3 lies above 2, so row 1 signals. A period of 3 would have no average in
  // two rows.
  EXPECT_EQ(s.generate_signals(with_close({1, 3})).signal(), (Integers{0, 1}));
}

TEST(CrossingFamily, EveryClassAnnouncesThatOnePassServesEveryRow) {
  for (const auto& [name, make] : family()) {
    SCOPED_TRACE(name);
    const auto s = make();
    EXPECT_TRUE(s->_precompute_signals_ok());
    EXPECT_EQ(s->class_name(), name);
  }
}

TEST(Preparation, APriceColumnBecomesCloseAndTheCallersTableIsUntouched) {
  Table input;
  input.set("ts", quarter_hours(3));
  input.set("price", Floats{1, 2, 3});
  // A full copy taken before the call, so the later comparison covers every column and value of
  // the caller's table.
  const Table before = input;
  const auto out = mo::SMAMomentumStrategy({.ma_period = 2}).generate_signals(input);
  EXPECT_EQ(names(out), (std::vector<std::string>{"ts", "price", "close", "ma", "signal"}));
  EXPECT_EQ(out.table.floats("close"), (Floats{1, 2, 3}));
  EXPECT_EQ(out.table.times("ts"), input.times("ts"));  // time columns pass through
  EXPECT_TRUE(input == before);
  EXPECT_FALSE(input.has("close"));

  // The class-level operation returns the table unchanged when it has a close.
  const Table has_close = with_close({4, 5});
  EXPECT_TRUE(mo::SMAMomentumStrategy::_ensure_close(has_close) == has_close);
}

TEST(Preparation, MissingColumnsReportTheClassesMessage) {
  // The only column is neither a close nor a price, so no class can derive its close from it.
  const Table nothing = with_columns({{"open", {1, 2}}});
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string message;
  } cases[] = {
      {"sma", [&] { mo::SMAMomentumStrategy().generate_signals(nothing); },
       "DataFrame must have 'close' or 'price' column"},
      {"dual", [&] { mo::DualSMAMomentumStrategy().generate_signals(nothing); },
       "DataFrame must have 'close' or 'price' column"},
      {"rsi", [&] { mo::RSIMomentumStrategy().generate_signals(nothing); },
       "DataFrame must include 'close' column for RSI strategy"},
      {"macd", [&] { mo::MACDCrossoverStrategy().generate_signals(nothing); },
       "DataFrame must include 'close' column for MACD strategy"},
      {"stoch", [&] { mo::StochasticStrategy().generate_signals(nothing); },
       "DataFrame must include 'close' column"},
      {"willr", [&] { mo::WilliamsRStrategy().generate_signals(nothing); },
       "DataFrame must include 'close' column"},
      {"cci", [&] { mo::CCIStrategy().generate_signals(nothing); },
       "DataFrame must include 'close' column"},
      {"atr", [&] { mo::ATRBreakoutStrategy().generate_signals(nothing); },
       "DataFrame must include 'close' column"},
      {"obv without close or volume", [&] { mo::OBVMomentumStrategy().generate_signals(nothing); },
       "DataFrame must include 'close' column"},
      {"obv without volume",
       [&] { mo::OBVMomentumStrategy().generate_signals(with_close({1, 2})); },
       "OBV strategy requires a 'volume' column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is matched in full, so the wording that differs between classes is part of what is
    // checked. The first OBV case lacks both columns and expects the close message, which fixes
    // the order of the checks: close first, then volume.
    EXPECT_THAT(c.run, ThrowsMessage<std::invalid_argument>(c.message));
  }
}

TEST(Preparation, AClosesOnlyTableGainsHighAndLowInThatOrder) {
  Table input;
  input.set("symbol", stelvo::common::table::Texts{"HBL", "HBL", "HBL"});
  input.set("price", Floats{3, 1, 2});
  // Each run is labelled with the first column its class adds after the prepared ones, and that
  // label is also the expected sixth name.
  const std::vector<std::pair<std::string, std::function<Table(const Table&)>>> runs = {
      {"stoch_k", [](const Table& t) { return mo::StochasticStrategy({.k_period = 2}).generate_signals(t).table; }},
      {"willr", [](const Table& t) { return mo::WilliamsRStrategy({.period = 2}).generate_signals(t).table; }},
      {"cci", [](const Table& t) { return mo::CCIStrategy({.period = 2}).generate_signals(t).table; }},
      {"atr", [](const Table& t) { return mo::ATRBreakoutStrategy({.period = 2}).generate_signals(t).table; }},
  };
  for (const auto& [first_added, run] : runs) {
    SCOPED_TRACE(first_added);
    const Table out = run(input);
    // This has to stop the test on a narrow table, because the next check builds a range from the
    // first six names and would run past the end.
    ASSERT_GE(out.width(), 6u);
    EXPECT_EQ(std::vector<std::string>(out.names().begin(), out.names().begin() + 6),
              (std::vector<std::string>{"symbol", "price", "close", "high", "low", first_added}));
    EXPECT_EQ(out.names().back(), "signal");
    // With only a price given, high and low are both filled from the close, so every bar has a
    // range of zero within itself.
    EXPECT_EQ(out.floats("high"), (Floats{3, 1, 2}));
    EXPECT_EQ(out.floats("low"), (Floats{3, 1, 2}));
    EXPECT_EQ(out.texts("symbol")[0], "HBL");
  }
}

TEST(SignalColumn, AnInputSignalIsOverwrittenInItsPlaceAndWorkingColumnsDisappear) {
  Table input;
  input.set("signal", Floats{9, 9, 9, 9});
  input.set("ma", stelvo::common::table::Texts{"a", "b", "c", "d"});
  input.set("close", Floats{1, 2, 3, 4});
  input.set("signal_change", Floats{7, 7, 7, 7});
  // The averages are missing, missing, 2, 3. Row 2 closes at 3 above 2 and signals on entering
  // that side; row 3 closes at 4 above 3, the same side, so it gives 0. The input's text column
  // "ma" is replaced by numbers in its place, and its "signal_change" column is dropped.
  const auto out = mo::SMAMomentumStrategy({.ma_period = 3}).generate_signals(input);
  EXPECT_EQ(names(out), (std::vector<std::string>{"signal", "ma", "close"}));
  EXPECT_EQ(out.signal(), (Integers{0, 0, 1, 0}));  // integer-typed, in its old place
  expect_floats(out.table.floats("ma"), {NA, NA, 2, 3}, "ma");
}

TEST(SignalColumn, PeriodsBelowOneAreRefusedNamingTheField) {
  // The volume column is there so that the OBV case meets the period check and not the missing
  // column message. The two-period cases keep the fast period below the slow one, so that
  // construction succeeds and the refusal comes from the signal pass.
  const Table t = with_columns({{"close", {1, 2, 3}}, {"volume", {1, 1, 1}}});
  struct Case {
    std::function<void()> run;
    std::string field;
  } cases[] = {
      {[&] { mo::SMAMomentumStrategy({.ma_period = 0}).generate_signals(t); }, "ma_period"},
      {[&] { mo::DualSMAMomentumStrategy({.fast_period = 0, .slow_period = 3}).generate_signals(t); }, "fast_period"},
      {[&] { mo::RSIMomentumStrategy({.period = 0}).generate_signals(t); }, "period"},
      {[&] { mo::MACDCrossoverStrategy({.fast_period = -2, .slow_period = 5}).generate_signals(t); }, "fast_period"},
      {[&] { mo::MACDCrossoverStrategy({.signal_period = 0}).generate_signals(t); }, "signal_period"},
      {[&] { mo::StochasticStrategy({.d_period = 0}).generate_signals(t); }, "d_period"},
      {[&] { mo::WilliamsRStrategy({.period = -1}).generate_signals(t); }, "period"},
      {[&] { mo::CCIStrategy({.period = 0}).generate_signals(t); }, "period"},
      {[&] { mo::ATRBreakoutStrategy({.period = 0}).generate_signals(t); }, "period"},
      {[&] { mo::OBVMomentumStrategy({.period = 0}).generate_signals(t); }, "period"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_THAT(c.run, ThrowsMessage<std::invalid_argument>(HasSubstr(c.field + " must be at least 1")));
  }
}

TEST(SignalColumn, EmptyAndShortTablesGiveTheColumnsAndNoSignals) {
  for (const auto& [name, make] : family()) {
    SCOPED_TRACE(name);
    const auto s = make();
    const auto empty = s->generate_signals(stelvo::platform::frames::BarFrame{});
    EXPECT_TRUE(empty.empty());
    // Even without rows the signal column is added, and added last, so callers can read it without
    // a special case for empty input.
    EXPECT_EQ(empty.table.names().back(), "signal");
    EXPECT_EQ(s->generate_signal("OGDC", stelvo::platform::frames::BarFrame{}), "HOLD");
    // The first row never signals.
    const auto one = s->generate_signals(random_bars(1, 5));
    EXPECT_EQ(one.signal(), (Integers{0}));
  }
}

TEST(SignalColumn, ALongerTableKeepsEarlierSignalsAndThePerBarAnswerIsTheLastRow) {
  const auto bars = random_bars(400, 11);
  for (const auto& [name, make] : family()) {
    SCOPED_TRACE(name);
    const auto s = make();
    const auto full = s->generate_signals(bars);
    // The loops below index the full signals by bar number, so a different length must end the
    // test here.
    ASSERT_EQ(full.size(), bars.size());
    int fired = 0;
    // Prefixes of 1, 14, 27 and so on up to 391 rows. A step of 13 keeps the repeated passes few
    // while still cutting the table at many different places.
    for (std::size_t t = 1; t <= bars.size(); t += 13) {
      stelvo::platform::frames::BarFrame head;
      for (std::size_t i = 0; i < t; ++i) head.push_back(bars.row(i));
      const auto part = s->generate_signals(head);
      for (std::size_t i = 0; i < t; ++i) {
        // A signal may depend only on its own row and earlier ones. If a later bar could change
        // it, the full pass would disagree with what was known at that bar.
        ASSERT_EQ(part.signal()[i], full.signal()[i]) << "row " << i << " of " << t;
      }
      EXPECT_EQ(s->generate_signal("OGDC", head), st::signal_text(full.signal()[t - 1]))
          << "row " << t - 1;
    }
    // Without this count the comparisons above would also hold for a strategy that answers 0 on
    // every row.
    for (auto v : full.signal()) fired += v != 0;
    EXPECT_GT(fired, 0) << "a random walk of 400 bars should fire the rule at least once";
  }
}
