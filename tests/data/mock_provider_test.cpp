/*
 * Pins down a simulated quote source whose numbers come from a seeded random walk and whose dates
 * come from an injected clock. A quote moves the symbol's entry in last_prices and returns the new
 * price with a bid and ask around it, so the order and number of calls shape later results.
 * History reads that same entry as its centre but leaves it alone.
 */
#include "stelvo/data/mock_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mp = stelvo::data::mock_provider;
namespace dt = stelvo::common::datetime;

namespace {

// The half second is there so that the timestamp text has a fraction to show, .500000.
auto fixed_clock() {
  return std::make_shared<dt::FixedClock>(dt::DateTime::aware(dt::Zone::utc(), 2025, 1, 15, 10, 30, 0, 500000));
}

TEST(PSXDataProvider, FixedSeedRepeatsTheSameSimulation) {
  mp::PSXDataProvider a({.seed = 42, .clock = fixed_clock()});
  mp::PSXDataProvider b({.seed = 42, .clock = fixed_clock()});
  // Both providers must make the same calls in the same order, since every quote starts from the
  // one before; the history comparison below relies on that too.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(a.get_quote("HBL"), b.get_quote("HBL")) << "quote " << i;
  EXPECT_EQ(a.get_history("HBL"), b.get_history("HBL"));
  mp::PSXDataProvider c({.seed = 43, .clock = fixed_clock()});
  EXPECT_NE(a.get_quote("X").last_price, c.get_quote("X").last_price);
}

TEST(PSXDataProvider, QuotesWalkWithinHalfARupeeAboveTheFloorWithASymmetricSpread) {
  mp::PSXDataProvider p({.seed = 7, .clock = fixed_clock()});
  const auto first = p.get_quote("OGDC");
  // OGDC starts from 95.5 and one step is at most 0.5, hence 95 to 96. A symbol without a start of
  // its own begins at 100.
  EXPECT_GE(first.last_price, 95.0);
  EXPECT_LE(first.last_price, 96.0);
  EXPECT_EQ(p.last_prices.at("OGDC"), first.last_price);
  EXPECT_EQ(first.timestamp, "2025-01-15T10:30:00.500000+00:00");

  const auto fresh = p.get_quote("new");
  EXPECT_GE(fresh.last_price, 99.5);
  EXPECT_LE(fresh.last_price, 100.5);
  EXPECT_TRUE(p.last_prices.count("new"));
  EXPECT_FALSE(p.last_prices.count("NEW")) << "symbols are case-sensitive";

  // Writing to last_prices places the walk near the floor, so the next quote starts from 1.2.
  p.last_prices["PENNY"] = 1.2;
  double previous = 1.2;
  bool floored = false;
  for (int i = 0; i < 2000; ++i) {
    const auto q = p.get_quote("PENNY");
    ASSERT_GE(q.last_price, 1.0) << "quote " << i;
    if (q.last_price == 1.0) {
      floored = true;
    } else {
      ASSERT_LE(std::abs(q.last_price - previous), 0.5 + 1e-12) << "quote " << i;
    }
    ASSERT_LT(q.bid, q.last_price);
    ASSERT_GT(q.ask, q.last_price);
    // The spread is a thousandth of the price, half on each side: at 1.0 the bid is 0.9995 and the
    // ask 1.0005.
    ASSERT_NEAR(q.ask - q.bid, 0.001 * q.last_price, 1e-12);
    ASSERT_NEAR((q.bid + q.ask) / 2, q.last_price, 1e-12);
    previous = q.last_price;
  }
  EXPECT_TRUE(floored) << "a walk from 1.2 meets the floor within 2000 steps";
}

TEST(PSXDataProvider, HistoryScattersAroundTheLastPriceAndChangesNothing) {
  mp::PSXDataProvider p({.seed = 1, .clock = fixed_clock()});
  struct Case {
    const char* symbol;
    double base;
  };
  const double quoted = p.get_quote("HBL").last_price;
  // Three sources of the centre: a listed start, the fallback of 100, and a price already moved by
  // a quote.
  for (const Case& c : {Case{"OGDC", 95.5}, Case{"UNSEEN", 100.0}, Case{"HBL", quoted}}) {
    SCOPED_TRACE(c.symbol);
    const auto before = p.last_prices;
    // The requested month has no effect: 100 bars come back, all dated on the clock's day.
    const auto bars = p.get_history(c.symbol, dt::DateTime::naive(2020, 1, 1), dt::DateTime::naive(2020, 2, 1));
    ASSERT_EQ(bars.size(), 100u);
    for (const auto& bar : bars) {
      EXPECT_EQ(bar.date, dt::Date(date::year(2025), date::month(1), date::day(15)));
      EXPECT_EQ(bar.open, bar.close);
      EXPECT_DOUBLE_EQ(bar.high, bar.open * 1.01);
      EXPECT_DOUBLE_EQ(bar.low, bar.open * 0.99);
      EXPECT_LE(std::abs(bar.open / c.base - 1), 0.02 + 1e-12);
      EXPECT_GE(bar.volume, 100000);
      EXPECT_LE(bar.volume, 1000000);
    }
    // Comparing the whole map also shows that asking for UNSEEN adds no entry.
    EXPECT_EQ(p.last_prices, before);
  }
}

TEST(PSXDataProvider, BarsAreAlwaysAbsent) {
  mp::PSXDataProvider p({.seed = 1});
  EXPECT_FALSE(p.get_bars("OGDC"));
  EXPECT_FALSE(p.get_bars("X", "1d", 5));
}

}  // namespace
