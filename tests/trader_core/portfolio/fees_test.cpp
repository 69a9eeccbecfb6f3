/*
 * Pins the portfolio charges to worked numbers: daily custody, commission, the CDC transaction fee
 * and capital gains tax. The CDC fee also returns a flag that the caller has to pass into the next
 * fill of the same order, since that flag is what stops the floor being charged again.
 */
#include "stelvo/trader_core/portfolio/fees.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace stelvo::trader_core::portfolio::fees;

TEST(Fees, DailyCustodyRateIsTheAnnualRateOver365Days) {
  EXPECT_EQ(CDC_CUSTODY_DAILY_RATE, 1.5410958904109588e-07);
  EXPECT_EQ(calc_daily_custody_fee(1'000'000), 0.15410958904109587);
  double year = 0;
  // The daily rate times 365 is 0.00005625, so a million held for a year costs 56.25; adding 365
  // rounded doubles can drift, hence the tolerance.
  for (int d = 0; d < 365; ++d) year += calc_daily_custody_fee(1'000'000);
  EXPECT_NEAR(year, 56.25, 1e-9);
}

TEST(Fees, CommissionIsNeverRounded) {
  EXPECT_DOUBLE_EQ(calc_commission(100'000, 0.0015), 150.0);
  // The default is held in percent (0.15), so it is divided by 100 to get the fraction the
  // function takes.
  EXPECT_DOUBLE_EQ(calc_commission(1234.56, COMMISSION_RATE_DEFAULT_PCT / 100), 1.85184);
  EXPECT_DOUBLE_EQ(calc_commission(-1000, 0.0015), -1.5);
}

TEST(Fees, CdcFloorIsChargedOncePerOrder) {
  struct Case {
    std::string name;
    double trade_value;
    bool floor_applied;
    double fee;
  };
  // At a rate of 0.000036 the percentage overtakes the 5.0 floor near 138,888.89; a zero or
  // negative first fill still pays the floor.
  const std::vector<Case> cases = {
      {"small first fill pays the floor", 100'000, false, 5.0},
      {"later fill pays the percentage", 100'000, true, 3.6},
      {"large first fill pays the percentage", 1'000'000, false, 36.0},
      {"large later fill", 1'000'000, true, 36.0},
      {"zero first fill", 0, false, 5.0},
      {"zero later fill", 0, true, 0.0},
      {"negative first fill", -50'000, false, 5.0},
      {"just above the break-even value", 138'888.89, false, 138'888.89 * 0.000036},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [fee, applied] = calc_cdc_transaction_fee(c.trade_value, c.floor_applied);
    EXPECT_DOUBLE_EQ(fee, c.fee);
    EXPECT_TRUE(applied);
  }

  // One order filled in three parts: the flag handed back keeps the floor to the first.
  bool floor_state = false;
  std::vector<double> charged;
  for (double value : {10'000.0, 10'000.0, 200'000.0}) {
    auto [fee, next] = calc_cdc_transaction_fee(value, floor_state);
    charged.push_back(fee);
    floor_state = next;
  }
  ASSERT_EQ(charged.size(), 3u);
  EXPECT_DOUBLE_EQ(charged[0], 5.0);
  EXPECT_DOUBLE_EQ(charged[1], 0.36);
  EXPECT_DOUBLE_EQ(charged[2], 7.2);
}

TEST(Fees, CapitalGainsTaxOnlyOnProfit) {
  EXPECT_DOUBLE_EQ(calc_cgt(10'000, true), 1500.0);
  EXPECT_DOUBLE_EQ(calc_cgt(10'000, false), 1500.0);
  EXPECT_EQ(calc_cgt(0, true), 0.0);
  EXPECT_EQ(calc_cgt(-500, false), 0.0);
}

}  // namespace
