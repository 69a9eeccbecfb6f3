#include "stelvo/trader_core/backtesting/hold_baseline.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stelvo/trader_core/utils/risk.hpp"

namespace hb = stelvo::trader_core::backtesting::hold_baseline;
using hb::FeeSettings;
using stelvo::trader_core::data::candle_frame::CandleFrame;
using stelvo::trader_core::data::candle_frame::CandleFrameMap;
using stelvo::trader_core::data::candle_frame::CandleRow;

namespace {

FeeSettings detailed() {
  FeeSettings c;
  c.enable_detailed_fees = true;
  c.commission_rate = 0.15;
  return c;
}

TEST(BenchmarkFees, WorkedValuesAndSwitches) {
  const FeeSettings d = detailed();
  EXPECT_DOUBLE_EQ(hb::_calc_commission(500000.0, 2000, d), 750.0);
  EXPECT_DOUBLE_EQ(hb::_calc_cdc_fee(500000.0, d), 18.0);
  EXPECT_DOUBLE_EQ(hb::_calc_commission(475000.0, 1900, d), 712.5);
  EXPECT_NEAR(hb::_calc_cdc_fee(475000.0, d), 17.1, 1e-9);
  EXPECT_DOUBLE_EQ(hb::_calc_commission(5000.0, 100, d), 7.5);
  EXPECT_DOUBLE_EQ(hb::_calc_cdc_fee(5000.0, d), 5.0);  // the minimum
  EXPECT_DOUBLE_EQ(hb::_calc_cdc_fee(-5000.0, d), 5.0);
  EXPECT_DOUBLE_EQ(hb::_calc_commission(-5000.0, 100, d), 7.5);  // absolute value charged

  FeeSettings per_share = d;
  per_share.commission_per_share = 0.01;
  per_share.commission_pct_notional = 0.5;  // not read by the detailed model
  EXPECT_DOUBLE_EQ(hb::_calc_commission(5000.0, 100, per_share), 8.5);

  FeeSettings simple;
  simple.enable_detailed_fees = false;
  simple.enable_cdc_transaction_fee = true;  // no effect without the detailed model
  simple.commission_rate = 99.0;             // no effect either
  simple.commission_per_share = 0.01;
  simple.commission_pct_notional = 0.001;
  EXPECT_DOUBLE_EQ(hb::_calc_commission(100000.0, 1000, simple), 110.0);
  EXPECT_DOUBLE_EQ(hb::_calc_cdc_fee(100000.0, simple), 0.0);
  simple.commission_per_share.reset();
  simple.commission_pct_notional.reset();
  EXPECT_DOUBLE_EQ(hb::_calc_commission(100000.0, 1000, simple), 0.0);

  FeeSettings no_cdc = d;
  no_cdc.enable_cdc_transaction_fee = false;
  EXPECT_DOUBLE_EQ(hb::_calc_cdc_fee(500000.0, no_cdc), 0.0);

  // Each call gives a fresh summary: a change to one is not seen by the next.
  auto a = hb::_zero_fee_summary();
  a.total_fees = 3.0;
  EXPECT_EQ(a.total_fees, 3.0);
  EXPECT_EQ(hb::_zero_fee_summary().total_fees, 0.0);
}

TEST(BenchmarkFees, TradingUnit) {
  FeeSettings c;
  for (auto lot : {std::optional<double>{}, std::optional<double>{0.0},
                   std::optional<double>{0.5}}) {
    c.min_lot = lot;
    EXPECT_EQ(hb::trading_unit(c), 1);
  }
  c.min_lot = 100.7;
  EXPECT_EQ(hb::trading_unit(c), 100);
}

// Daily bars of one symbol: (date, open, close) at 09:30 exchange time.
CandleFrame daily(std::initializer_list<std::tuple<const char*, double, double>> rows) {
  CandleFrame f;
  for (const auto& [day, open, close] : rows) {
    f.push_back(CandleRow{fmt::format("{}T09:30:00+05:00", day), open, open, close, close, 1});
  }
  return f;
}

TEST(HoldBaseline, WorkedExampleCustodyAcrossMonthEndWithoutLiquidation) {
  // 1,000,000 over two symbols in lots of 100 at 250.0: 2,000 shares would cost 500,768.0
  // with fees, above the 500,000 allocation, so 1,900 are bought for 475,729.6 each.
  CandleFrameMap data;
  const auto bars = daily({{"2024-01-30", 250, 250}, {"2024-02-02", 250, 250}});
  data.set("AAA", bars);
  data.set("BBB", bars);
  FeeSettings c = detailed();
  c.min_lot = 100;
  c.liquidate_at_end = false;
  const auto r = hb::compute_hold_baseline(data, {"aaa", "BBB"}, "2024-01-30", "2024-02-02",
                                           1'000'000.0, c);
  const double daily_fee = 2 * 1900 * 250.0 * 0.00005625 / 365;
  const double cash_after_buy = 1'000'000.0 - 2 * 475'729.6;
  ASSERT_EQ(r.equity_curve.size(), 4u);  // every calendar day from 30 Jan to 2 Feb
  EXPECT_EQ(r.equity_curve[0].ts, "2024-01-30T00:00:00+00:00");
  EXPECT_DOUBLE_EQ(r.equity_curve[0].cash, 48'540.8);
  EXPECT_DOUBLE_EQ(r.equity_curve[1].cash, 48'540.8);
  // January's two days of custody are paid on 1 February.
  EXPECT_NEAR(r.equity_curve[2].cash, cash_after_buy - 2 * daily_fee, 0.005);
  // The last point shows February's custody, paid after the last day, and keeps the shares.
  EXPECT_NEAR(r.equity_curve[3].cash, cash_after_buy - 4 * daily_fee, 0.005);
  EXPECT_DOUBLE_EQ(r.equity_curve[3].positions_value, 950'000.0);
  EXPECT_NEAR(r.final_equity, cash_after_buy - 4 * daily_fee + 950'000.0, 0.005);
  EXPECT_EQ(r.trades_count, 2);
  EXPECT_EQ(r.symbols_used, (std::vector<std::string>{"AAA", "BBB"}));
  EXPECT_DOUBLE_EQ(r.fee_summary.total_commission, 1425.0);
  EXPECT_DOUBLE_EQ(r.fee_summary.total_cdc_transaction_fees, 34.2);
  EXPECT_DOUBLE_EQ(r.fee_summary.total_cgt, 0.0);
  EXPECT_DOUBLE_EQ(r.fee_summary.total_cdc_custody_fees, 0.59);  // 4 × 0.1464
  EXPECT_DOUBLE_EQ(r.fee_summary.total_fees, 1459.79);
  EXPECT_EQ(r.cagr_pct.has_value(), true);
  const auto j = r.to_json();
  EXPECT_EQ(j.begin().key(), "total_return_pct");
  EXPECT_EQ(j["fee_summary"].begin().key(), "total_commission");
}

TEST(HoldBaseline, LiquidationPaysTaxOnProfitAndCarriesWeekends) {
  CandleFrameMap data;
  // Friday 2024-03-01 to Monday 2024-03-04: the weekend repeats Friday's values.
  data.set("OGDC", daily({{"2024-03-01", 100, 100}, {"2024-03-04", 101, 110}}));
  FeeSettings c = detailed();
  c.enable_cdc_custody_fee = false;
  const auto r =
      hb::compute_hold_baseline(data, {"OGDC"}, "2024-03-01", "2024-03-04", 10'000.0, c);
  // 99 shares: 9,900 + 14.85 commission + 5.0 CDC = 9,919.85 <= 10,000.
  ASSERT_EQ(r.equity_curve.size(), 4u);
  EXPECT_DOUBLE_EQ(r.equity_curve[1].equity, r.equity_curve[0].equity);
  EXPECT_DOUBLE_EQ(r.equity_curve[2].equity, r.equity_curve[0].equity);
  // Sold at 110: 10,890 − 16.335 commission − 5.0 CDC − 15 % of the 990 profit.
  const double cash = 10'000.0 - 9'919.85 + 10'890.0 - 16.335 - 5.0 - 148.5;
  EXPECT_NEAR(r.final_equity, cash, 0.005);
  EXPECT_DOUBLE_EQ(r.equity_curve.back().positions_value, 0.0);
  EXPECT_DOUBLE_EQ(r.fee_summary.total_cgt, 148.5);
  EXPECT_EQ(r.trades_count, 2);
  EXPECT_DOUBLE_EQ(r.total_return_pct, 8.0);  // 10,800.315 / 10,000 − 1, rounded
  // Three days at 9,900 / 9,980.15 and one at 10,890 / 10,970.15.
  EXPECT_DOUBLE_EQ(r.avg_exposure_pct, 99.22);
}

TEST(HoldBaseline, LossPaysNoTax) {
  CandleFrameMap data;
  data.set("OGDC", daily({{"2024-03-01", 100, 100}, {"2024-03-04", 95, 90}}));
  const auto r = hb::compute_hold_baseline(data, {"OGDC"}, "2024-03-01", "2024-03-04",
                                           10'000.0, detailed());
  EXPECT_DOUBLE_EQ(r.fee_summary.total_cgt, 0.0);
}

TEST(HoldBaseline, SkippedSymbolsAndEmptyRuns) {
  CandleFrameMap data;
  data.set("ABC", daily({{"2024-03-01", 100, 100}}));
  data.set("ZERO", daily({{"2024-03-01", 0, 10}}));
  data.set("DEAR", daily({{"2024-03-01", 1e9, 1e9}}));
  const auto r = hb::compute_hold_baseline(data, {"abc", "XYZ", "zero", "dear"}, "2024-03-01",
                                           "2024-03-01", 40'000.0, detailed());
  EXPECT_EQ(r.symbols_used, (std::vector<std::string>{"ABC"}));
  EXPECT_EQ(r.skipped_symbols, (std::vector<std::string>{"XYZ", "ZERO", "DEAR"}));

  const auto none = hb::compute_hold_baseline(data, {"abc", "xyz"}, "2025-01-01",
                                              "2025-01-31", 1000.0, detailed());
  EXPECT_EQ(none.final_equity, 1000.0);
  EXPECT_EQ(none.total_return_pct, 0.0);
  EXPECT_FALSE(none.sharpe_ratio);
  EXPECT_FALSE(none.cagr_pct);
  EXPECT_TRUE(none.equity_curve.empty());
  EXPECT_EQ(none.skipped_symbols, (std::vector<std::string>{"abc", "xyz"}));
  EXPECT_EQ(none.fee_summary, hb::_zero_fee_summary());
  EXPECT_EQ(none.trades_count, 0);
}

TEST(HoldBaseline, DayCountForTheGrowthRate) {
  CandleFrameMap data;
  data.set("OGDC", daily({{"2024-01-02", 100, 100}, {"2024-12-30", 100, 121}}));
  FeeSettings c;
  c.enable_detailed_fees = false;
  const auto year = hb::compute_hold_baseline(data, {"OGDC"}, "2024-01-01", "2024-12-31",
                                              10'000.0, c);
  // 365 days: the growth rate equals the total return.
  EXPECT_EQ(year.cagr_pct, year.total_return_pct);
  // An end text that is no date (it sorts after every date, so the window keeps all rows):
  // the day count falls back to the two trading dates.
  const auto words = hb::compute_hold_baseline(data, {"OGDC"}, "2024-01-01", "this year",
                                               10'000.0, c);
  const auto two_days = stelvo::trader_core::utils::risk::calculate_cagr(
      10'000.0, words.final_equity, 2);
  EXPECT_EQ(words.cagr_pct, two_days);
  EXPECT_THROW(hb::compute_hold_baseline(data, {"OGDC"}, "2024-01-01T00:00:00+05:00",
                                         "2024-12-31", 10'000.0, c),
               std::invalid_argument);
}

}  // namespace

namespace {

// The rule as written: from floor(allocation / price / unit) units down one unit at a time
// to the first quantity whose cost fits.
std::int64_t stepped_quantity(double allocation, double price, std::int64_t unit,
                              const FeeSettings& c) {
  auto q = static_cast<std::int64_t>(std::floor(allocation / price / static_cast<double>(unit))) * unit;
  while (q > 0) {
    const double value = static_cast<double>(q) * price;
    if (value + hb::_calc_commission(value, q, c) + hb::_calc_cdc_fee(value, c) <= allocation) break;
    q -= unit;
  }
  return std::max<std::int64_t>(q, 0);
}

double entry_cost(std::int64_t q, double price, const FeeSettings& c) {
  const double value = static_cast<double>(q) * price;
  return value + hb::_calc_commission(value, q, c) + hb::_calc_cdc_fee(value, c);
}

TEST(HoldBaselineEntry, ClosedFormEqualsTheStepDown) {
  std::mt19937_64 rng(20261217);
  std::uniform_real_distribution<double> log_cash(0.0, 8.0), log_price(-2.0, 4.0), unit01(0.0, 1.0);
  for (int n = 0; n < 40000; ++n) {
    FeeSettings c;
    c.enable_detailed_fees = unit01(rng) < 0.7;
    c.enable_cdc_transaction_fee = unit01(rng) < 0.8;
    c.commission_rate = unit01(rng) < 0.2 ? 0.0 : unit01(rng) * 3.0;
    if (unit01(rng) < 0.4) c.commission_per_share = unit01(rng) * 0.5;
    if (unit01(rng) < 0.5) c.commission_pct_notional = unit01(rng) * 0.01;
    // Negative settings are followed step by step.
    if (unit01(rng) < 0.03) c.commission_per_share = -unit01(rng) * 0.01;
    const std::int64_t unit = unit01(rng) < 0.5 ? 1 : std::int64_t{1} << static_cast<int>(unit01(rng) * 10);
    const double allocation = std::pow(10.0, log_cash(rng));
    const double price = std::round(std::pow(10.0, log_price(rng)) * 100.0) / 100.0 + 0.01;
    c.min_lot = static_cast<double>(unit);
    // Cases where the step-down itself is quick (at most 20,000 units to try).
    if (allocation / price / static_cast<double>(unit) > 20000.0) continue;
    ASSERT_EQ(hb::entry_quantity(allocation, price, unit, c), stepped_quantity(allocation, price, unit, c))
        << "allocation " << allocation << " price " << price << " unit " << unit;
  }
  // Where the step-down would take minutes: the rule's bounds hold instead.
  for (const double allocation : {1e12, 1e15, 3.3e15}) {
    for (const double price : {0.01, 1.0, 182.37, 905.0}) {
      for (const std::int64_t unit : {std::int64_t{1}, std::int64_t{100}, std::int64_t{500}}) {
        FeeSettings c = detailed();
        c.min_lot = static_cast<double>(unit);
        c.commission_per_share = 0.05;
        const auto q = hb::entry_quantity(allocation, price, unit, c);
        ASSERT_GT(q, 0);
        EXPECT_EQ(q % unit, 0);
        EXPECT_LE(entry_cost(q, price, c), allocation) << allocation << " " << price;
        EXPECT_GT(entry_cost(q + unit, price, c), allocation) << allocation << " " << price;
      }
    }
  }
  EXPECT_EQ(hb::entry_quantity(100.0, 250.0, 1, detailed()), 0);
}

// The benchmark read by instant equals the one read from the same bars written as UTC texts.
TEST(HoldBaseline, InstantSeriesEqualsTheirUtcTexts) {
  using stelvo::common::datetime::Instant;
  std::vector<Instant> at;
  std::vector<double> open, close;
  CandleFrame frame;
  // Bars every 7 hours over two months, out of order in one place.
  const Instant first{date::sys_days{date::year{2024} / 1 / 30}};
  for (int i = 0; i < 200; ++i) {
    const Instant t = first + std::chrono::hours(7 * (i == 50 ? 60 : i == 60 ? 50 : i));
    at.push_back(t);
    open.push_back(100.0 + i % 13);
    close.push_back(101.0 + i % 7);
    frame.push_back({stelvo::common::datetime::DateTime::from_instant(t, stelvo::common::datetime::Zone::utc()).isoformat(),
                     open.back(), open.back() + 1, open.back() - 1, close.back(), 10});
  }
  CandleFrameMap texts;
  texts.set("AAA", frame);
  CandleFrameMap other;
  other.set("BBB", frame);
  const std::vector<hb::InstantSeries> series = {{"AAA", at, open, close}};
  for (const auto& [lo, hi] : {std::pair{"2024-01-30", "2024-03-01"}, std::pair{"2024-02-03", "2024-02-20"}}) {
    for (const bool detailed_fees : {true, false}) {
      FeeSettings c = detailed();
      c.enable_detailed_fees = detailed_fees;
      c.min_lot = 10;
      CandleFrameMap both = texts;
      both.set("BBB", frame);
      const auto want = hb::compute_hold_baseline(both, {"AAA", "BBB", "CCC"}, lo, hi, 1e6, c);
      const auto got = hb::compute_hold_baseline(other, series, {"AAA", "BBB", "CCC"}, lo, hi, 1e6, c);
      EXPECT_EQ(got.to_json(), want.to_json()) << lo << " " << hi;
    }
  }
}

}  // namespace
