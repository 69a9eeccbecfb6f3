#include "stelvo/data/price_guard.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/data/exchange_day.hpp"

namespace pg = stelvo::data::price_guard;
namespace dt = stelvo::common::datetime;
using dt::DateTime;
using dt::Zone;
using pg::PriceGuard;
using pg::Verdict;
using testing::HasSubstr;

namespace {

// Monday 6 January 2025 at 10:00 in Karachi, and `seconds` later.
DateTime at(double seconds = 0.0) {
  return DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 0) +
         std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

const char* name(Verdict v) {
  switch (v) {
    case Verdict::accepted: return "accepted";
    case Verdict::confirmed: return "confirmed";
    case Verdict::new_level: return "new_level";
    case Verdict::held: return "held";
    case Verdict::refused: return "refused";
  }
  return "?";
}

// A guard whose lines are kept.
struct Guarded {
  Guarded() : guard([this](const std::string& line) { lines.push_back(line); }) { slot = guard.add("OGDC"); }

  // The verdicts of `prices`, a second apart from `start` seconds.
  std::vector<std::string> judge(const std::vector<double>& prices, double start = 0.0) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < prices.size(); ++i) {
      out.push_back(name(guard.judge(slot, prices[i], at(start + static_cast<double>(i)))));
    }
    return out;
  }

  std::vector<std::string> lines;
  PriceGuard guard;
  PriceGuard::Slot slot = 0;
};

using Verdicts = std::vector<std::string>;

}  // namespace

TEST(PriceGuard, TheBandIsHalfTheAnchorOrTwoRupeesWhicheverIsWider) {
  struct Case {
    const char* name;
    double anchor;
    double price;
    const char* verdict;
  } cases[] = {
      {"half above: not more than the band", 100.0, 150.0, "accepted"},
      {"just above the band", 100.0, 150.01, "refused"},
      {"half below", 100.0, 50.0, "accepted"},
      {"just below the band", 100.0, 49.99, "refused"},
      {"a thousand times", 99.0, 98800.0, "refused"},
      {"a thousandth", 99.0, 0.1, "refused"},
      {"the largest double", 99.0, 1.7e308, "refused"},
      {"a cheap share: Rs 2 is wider than half", 1.2, 3.2, "accepted"},
      {"a cheap share beyond Rs 2", 1.2, 3.21, "refused"},
      {"a cheap share near nothing", 1.2, 0.01, "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded g;
    g.guard.hold(g.slot, c.anchor);
    EXPECT_EQ(g.judge({c.price}), Verdicts{c.verdict});
    // near() draws the same line without changing anything.
    EXPECT_EQ(g.guard.near(g.slot, c.price), std::string(c.verdict) == "accepted");
    EXPECT_FALSE(g.guard.waiting(g.slot) && std::string(c.verdict) == "accepted");
  }
}

TEST(PriceGuard, ThreeRefusedPricesInARowWithinTenPercentMakeANewLevel) {
  struct Case {
    const char* name;
    std::vector<double> prices;  // judged against the anchor 100
    Verdicts verdicts;
  } cases[] = {
      {"a new level", {300, 310, 305, 300, 100},
       {"refused", "refused", "new_level", "accepted", "refused"}},
      {"an accepted price ends the run", {300, 100, 300, 300, 300},
       {"refused", "accepted", "refused", "refused", "new_level"}},
      {"a run wider than 10 % starts again", {300, 340, 300, 300},
       {"refused", "refused", "refused", "refused"}},
      {"exactly 10 % apart is within", {300, 330, 300}, {"refused", "refused", "new_level"}},
      {"glitches of two sizes never agree", {1e300, 0.1, 1e300, 0.1, 1e300, 0.1},
       Verdicts(6, "refused")},
      {"a bonus issue: one in two halves the price", {50, 50.5}, {"accepted", "accepted"}},
      {"a two-for-one bonus issue", {33.4, 33.5, 33.3, 33.6}, {"refused", "refused", "new_level", "accepted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded g;
    g.guard.hold(g.slot, 100.0);
    EXPECT_EQ(g.judge(c.prices), c.verdicts);
  }
}

TEST(PriceGuard, WithoutAnAnchorTheFirstPriceWaitsForASecondWithinTenPercent) {
  struct Case {
    const char* name;
    std::vector<double> prices;
    Verdicts verdicts;
    std::uint64_t refused;  // held prices that no second one confirmed
  } cases[] = {
      {"confirmed by the next", {100, 105, 149}, {"held", "confirmed", "accepted"}, 0},
      {"a glitch first", {1e300, 99, 99.5, 98}, {"held", "held", "confirmed", "accepted"}, 1},
      {"true is no reason to start at 1", {1.0, 99, 100}, {"held", "held", "confirmed"}, 1},
      {"never two alike", {10, 20, 40, 80}, {"held", "held", "held", "held"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded g;
    EXPECT_FALSE(g.guard.has_anchor(g.slot));
    EXPECT_EQ(g.judge(c.prices), c.verdicts);
    EXPECT_EQ(g.guard.refused(g.slot), c.refused);
  }

  // The held price anchors once confirmed: the band is drawn around it.
  Guarded g;
  EXPECT_EQ(g.judge({100, 109}), (Verdicts{"held", "confirmed"}));
  EXPECT_TRUE(g.guard.near(g.slot, 150.0));
  EXPECT_FALSE(g.guard.near(g.slot, 150.5));
}

TEST(PriceGuard, WaitingCoversTheHeldPriceAndEveryRunOfRefusals) {
  Guarded g;
  std::vector<bool> waiting;
  for (double price : {100.0, 101.0, 500.0, 510.0, 100.0, 520.0, 505.0, 500.0}) {
    g.guard.judge(g.slot, price, at());
    waiting.push_back(g.guard.waiting(g.slot));
  }
  EXPECT_EQ(waiting, (std::vector<bool>{true, false, true, true, false, true, true, false}));
}

TEST(PriceGuard, EachDayTakesItsAnchorFromTheLastPriceBefore) {
  Guarded g;
  const double day = 86400.0;
  // Monday's anchor is 100; its last price 140 anchors Tuesday until Tuesday's first price.
  EXPECT_EQ(g.judge({100, 100, 140}), (Verdicts{"held", "confirmed", "accepted"}));
  // 205 is within half of 140 (the carried price), not of Monday's anchor.
  EXPECT_EQ(g.judge({205, 300, 305}, day), (Verdicts{"accepted", "accepted", "accepted"}));
  // Tuesday's anchor is its first price, 205: the band does not walk with later prices.
  EXPECT_EQ(g.judge({310}, day + 10), (Verdicts{"refused"}));
  // A gap over a long weekend at the daily limits: three sessions of 10 % each is within
  // half of Friday's last price; four more need confirmation, which comes.
  Guarded weekend;
  weekend.guard.hold(weekend.slot, 100.0);
  EXPECT_EQ(weekend.judge({133.1}, 4 * day), (Verdicts{"accepted"}));
  EXPECT_EQ(weekend.judge({214.4, 214.0, 215.0}, 8 * day), (Verdicts{"refused", "refused", "new_level"}));

  // Confirmation comes from the same day: a price held overnight is dropped (and counted),
  // a run of refusals starts again.
  Guarded held;
  EXPECT_EQ(held.judge({100}), Verdicts{"held"});
  EXPECT_EQ(held.judge({101, 102}, day), (Verdicts{"held", "confirmed"}));
  EXPECT_EQ(held.guard.refused(held.slot), 1u);
  Guarded run;
  run.guard.hold(run.slot, 100.0);
  EXPECT_EQ(run.judge({300, 301}), (Verdicts{"refused", "refused"}));
  EXPECT_EQ(run.judge({302, 303, 304}, day), (Verdicts{"refused", "refused", "new_level"}));
}

// A naive time is a reading of the exchange's wall clock: its date is the PSX day.
TEST(PriceGuard, NaiveTimesAreReadOnTheExchangesWallClock) {
  Guarded g;
  g.guard.hold(g.slot, 100.0);
  EXPECT_EQ(g.guard.judge(g.slot, 140.0, DateTime::naive(2025, 1, 6, 23, 59)), Verdict::accepted);
  // Still Monday: its anchor 140 holds, 215 is far from it.
  EXPECT_EQ(g.guard.judge(g.slot, 215.0, DateTime::naive(2025, 1, 6, 23, 59, 59)), Verdict::refused);
  // Tuesday: Monday's last price anchors until Tuesday's first.
  EXPECT_EQ(g.guard.judge(g.slot, 205.0, DateTime::naive(2025, 1, 7, 0, 0, 1)), Verdict::accepted);
}

TEST(PriceGuard, HoldAnchorsOnlyASymbolWithoutOne) {
  Guarded g;
  EXPECT_EQ(g.judge({300}), Verdicts{"held"});
  g.guard.hold(g.slot, 100.0);  // seeded history arrives: the held price is dropped
  EXPECT_FALSE(g.guard.waiting(g.slot));
  EXPECT_EQ(g.judge({300, 120}), (Verdicts{"refused", "accepted"}));
  g.guard.hold(g.slot, 1000.0);  // an anchor exists: nothing changes
  EXPECT_EQ(g.judge({130}), Verdicts{"accepted"});
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Guarded fresh;
    fresh.guard.hold(fresh.slot, bad);
    EXPECT_FALSE(fresh.guard.has_anchor(fresh.slot)) << bad;
  }
}

TEST(PriceGuard, PricesThatAreNoNumberAreRefusedWithoutAWordOrACount) {
  Guarded g;
  g.guard.hold(g.slot, 100.0);
  for (double bad : {0.0, -0.0, -12.5, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(g.guard.judge(g.slot, bad, at()), Verdict::refused) << bad;
    EXPECT_FALSE(g.guard.near(g.slot, bad)) << bad;
  }
  EXPECT_EQ(g.guard.refused_total(), 0u);
  EXPECT_FALSE(g.guard.waiting(g.slot));
  EXPECT_TRUE(g.lines.empty());
}

TEST(PriceGuard, RefusalsAreCountedAndSaidOncePerSymbolAndDay) {
  std::vector<std::string> lines;
  PriceGuard guard([&](const std::string& line) { lines.push_back(line); });
  const auto ogdc = guard.add("OGDC");
  const auto hbl = guard.add("HBL");
  guard.hold(ogdc, 99.0);
  guard.hold(hbl, 250.0);
  EXPECT_EQ(guard.judge(ogdc, 98800.0, at()), Verdict::refused);
  EXPECT_EQ(guard.judge(ogdc, 0.1, at(1)), Verdict::refused);
  EXPECT_EQ(guard.judge(hbl, 1e300, at(2)), Verdict::refused);
  EXPECT_EQ(guard.judge(ogdc, 98800.0, at(86400)), Verdict::refused);  // the next day
  EXPECT_EQ(guard.refused(ogdc), 3u);
  EXPECT_EQ(guard.refused(hbl), 1u);
  EXPECT_EQ(guard.refused_total(), 4u);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "OGDC: price 98800.0 at 2025-01-06T05:00:00+00:00 is not used: it lies more than max(50%, Rs 2) from the "
            "anchor 99.0. Further such prices of OGDC today are counted without a line.");
  EXPECT_THAT(lines[1], HasSubstr("HBL: price 1e+300 at 2025-01-06T05:00:02+00:00 is not used"));
  EXPECT_THAT(lines[2], HasSubstr("OGDC: price 98800.0 at 2025-01-07T05:00:00+00:00"));

  // A new level is always said, and a held price no second one confirmed is a refusal.
  lines.clear();
  guard.judge(ogdc, 300.0, at(86401));
  guard.judge(ogdc, 301.0, at(86402));
  EXPECT_EQ(guard.judge(ogdc, 302.0, at(86403)), Verdict::new_level);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "OGDC: new price level 302.0 at 2025-01-07T05:00:03+00:00 accepted: 3 prices in a row within 10% of "
            "one another lay far from the anchor 99.0, which moves to it.");
  const auto luck = guard.add("LU\x1b[2JCK");
  guard.judge(luck, 1e300, at());
  guard.judge(luck, 700.0, at(1));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "LU\\x1b[2JCK: price 1e+300 at 2025-01-06T05:00:00+00:00 is not used: LU\\x1b[2JCK has no anchor yet and "
            "no second price within 10% of it followed. Further such prices of LU\\x1b[2JCK today are counted "
            "without a line.");
}

TEST(ExchangeDay, DaysBeginAtMidnightInKarachi) {
  stelvo::data::exchange_day::ExchangeDay days;
  const auto karachi = Zone::named("Asia/Karachi");
  const auto monday = DateTime::aware(karachi, 2025, 1, 6).instant();
  for (const auto& [t, start] : std::vector<std::pair<DateTime, dt::Instant>>{
           {DateTime::aware(karachi, 2025, 1, 6, 0, 0), monday},
           {DateTime::aware(Zone::utc(), 2025, 1, 5, 19, 0), monday},
           {DateTime::aware(Zone::utc(), 2025, 1, 5, 18, 59, 59, 999999), monday - std::chrono::days(1)},
           {DateTime::aware(karachi, 2025, 1, 6, 23, 59, 59), monday},
           {DateTime::aware(karachi, 2025, 1, 7, 0, 0), monday + std::chrono::days(1)},
           {DateTime::aware(karachi, 2025, 1, 6, 12, 0), monday}}) {
    SCOPED_TRACE(t.isoformat());
    EXPECT_EQ(days.start(t.instant()), start);
    EXPECT_EQ(days.number(t.instant()), std::chrono::floor<std::chrono::days>(start + std::chrono::hours(5))
                                            .time_since_epoch()
                                            .count());
  }
}

// Streams of a real price over many days: each day stays within PSX's daily limit of its
// open (10 %, or a rupee for shares under Rs 10), some days run straight to the limit,
// some gaps span a long weekend, some days open after a bonus issue (the price halved or
// cut to a third). Glitches far off the market (a thousand times the price or a
// thousandth of it, extremes such as 1e300 or 1.7e308, one or two in a row, now and then
// as the day's first price) are mixed in. No glitch is ever used, and no real price waits
// longer than a new level's confirmation needs.
TEST(PriceGuard, GlitchesAreNeverUsedAndRealMovesAreNeverLost) {
  std::mt19937_64 random(20250106);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto chance = [&](double p) { return unit(random) < p; };
  const double day = 86400.0;
  int new_levels = 0;
  for (int stream = 0; stream < 300; ++stream) {
    SCOPED_TRACE(stream);
    Guarded g;
    double open = std::exp(std::log(1.2) + unit(random) * std::log(2500.0));  // Rs 1.20 to 3000
    if (chance(0.5)) g.guard.hold(g.slot, open);  // seeded history's last close
    const auto glitch = [&](double real) {
      switch (static_cast<int>(unit(random) * 4)) {
        case 0: return real * 1000.0;
        case 1: return real >= 4.0 ? real / 1000.0 : 1e300;  // a thousandth is far only above Rs 4
        case 2: return 1e300;
        default: return 1.7e308;
      }
    };
    int lost_in_a_row = 0;
    double t = 0.0;
    for (int d = 0; d < 30; ++d) {
      const double limit = open < 10.0 ? 1.0 : open * 0.1;
      const bool to_the_limit = chance(0.2);
      double real = open;
      for (int i = 0; i < 40; ++i) {
        t += 1.0;
        // Glitches: one or two far-off prices, the second close to the first; the
        // day's first price may be one, though never twice without an anchor.
        if (chance(i == 0 ? 0.2 : 0.05)) {
          const double first = glitch(real);
          const int count = g.guard.has_anchor(g.slot) && chance(0.5) ? 2 : 1;
          for (int k = 0; k < count; ++k) {
            const double price = k == 0 ? first : first * 1.01;
            const Verdict v = g.guard.judge(g.slot, price, at(t));
            EXPECT_FALSE(pg::usable(v)) << "glitch " << price << " used as " << name(v) << " near " << real;
          }
        }
        const Verdict v = g.guard.judge(g.slot, real, at(t));
        new_levels += v == Verdict::new_level;
        lost_in_a_row = pg::usable(v) ? 0 : lost_in_a_row + 1;
        // Two held back for a new level's confirmation, one more for each glitch run
        // that breaks it.
        EXPECT_LE(lost_in_a_row, 4) << "real price " << real << " on day " << d << " held back as " << name(v);
        // Trades follow one another in small steps; the day's range is the limit.
        const double step = to_the_limit ? limit / 40.0 : (unit(random) * 2.0 - 1.0) * limit * 0.05;
        real = std::clamp(real + step, std::max(0.01, open - limit), open + limit);
      }
      // The next session: the next day, or after a long weekend; its open within the
      // limit of this close, or after a bonus issue.
      t = (std::floor(t / day) + (chance(0.2) ? 4.0 : 1.0)) * day;
      const double close = real;
      const double close_limit = close < 10.0 ? 1.0 : close * 0.1;
      open = chance(0.05)   ? close / (chance(0.5) ? 2.0 : 3.0)
             : chance(0.05) ? close + 3.0 * close_limit  // three sessions at the limit
                            : std::max(0.01, close + (unit(random) * 2.0 - 1.0) * close_limit);
    }
  }
  EXPECT_GT(new_levels, 0) << "the streams hold level changes that need confirmation";
}
