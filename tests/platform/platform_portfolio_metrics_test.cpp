/*
 * Checks the performance figures computed from a portfolio's stored trades and equity snapshots,
 * and their JSON form. The fixture books a small history in a temporary database; each computation
 * then values the account at a given time and prices, so every expected number can be worked out
 * by hand. The later tests vary the capital base, replace the day's trades, use an empty account,
 * and read loosely typed records back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "stelvo/platform/portfolio_metrics.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace dt = stelvo::common::datetime;
namespace pm = stelvo::platform::portfolio_metrics;
namespace ps = stelvo::platform::portfolio_service;
using dt::DateTime;
using dt::Zone;
using pm::Json;
using pm::TradeMetrics;
using ::testing::ElementsAre;

DateTime pkt(int day, int hour) {
  return DateTime::aware(Zone::named("Asia/Karachi"), 2024, 3, day, hour);
}

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

class PortfolioMetricsTest : public ::testing::Test {
 protected:
  PortfolioMetricsTest()
      : portfolio_({.db_url = "sqlite:///" + (dir_ / "bot.db").string(),
                    .initial_cash = 100'000.0,
                    .clock = std::make_shared<dt::FixedClock>(pkt(4, 9))}) {}

  // Three days of one holding: bought 100 at 100 on the 4th, closes of 100,500 and 99,500,
  // half sold at 110 on the 6th (realised 500), a snapshot of 101,000 at 11:00.
  void trade_three_days() {
    // Leaves 90,000 in cash. With 100 shares still held, a price of 105 gives equity of 100,500
    // and a price of 95 gives 99,500.
    portfolio_.record_trade(
        {.ts = pkt(4, 10), .symbol = "A", .side = "BUY", .quantity = 100, .price = 100.0});
    portfolio_.revalue_and_snapshot(pkt(4, 15), {{"A", 105.0}});
    portfolio_.revalue_and_snapshot(pkt(5, 15), {{"A", 95.0}});
    // Brings in 5,500, so cash becomes 95,500; the profit is 50 × (110 - 100) = 500. The order of
    // these calls matters, since each snapshot values the holding as it stands then.
    portfolio_.record_trade(
        {.ts = pkt(6, 10), .symbol = "A", .side = "SELL", .quantity = 50, .price = 110.0});
    portfolio_.revalue_and_snapshot(pkt(6, 11), {{"A", 110.0}});
  }

  // Must stay declared before portfolio_, whose initializer builds the database path from it; the
  // folder is then also destroyed after the service.
  stelvo::test::TempDir dir_;
  ps::PortfolioService portfolio_;
};

TEST_F(PortfolioMetricsTest, FiguresOfASmallKnownAccount) {
  trade_three_days();
  const auto r = pm::compute_portfolio_metrics(
      portfolio_, {.timestamp = pkt(6, 12), .latest_prices = {{"A", 108.0}}});
  const TradeMetrics& m = r.metrics;

  EXPECT_NEAR(r.equity, 100'900.0, 1e-6);  // 95,500 cash + 50 × 108
  EXPECT_NEAR(r.cash, 95'500.0, 1e-6);
  EXPECT_NEAR(r.positions_value, 5'400.0, 1e-6);
  EXPECT_NEAR(m.realized_pnl, 500.0, 1e-6);
  // The 50 shares left gain 108 - 100 = 8 each.
  EXPECT_NEAR(m.unrealized_pnl, 400.0, 1e-6);
  EXPECT_NEAR(m.cumulative_pnl, 900.0, 1e-6);
  EXPECT_DOUBLE_EQ(m.total_return_pct, 0.9);
  EXPECT_DOUBLE_EQ(m.cumulative_return_pct, 0.9);
  EXPECT_DOUBLE_EQ(m.daily_return_pct, 1.41);  // against the 5th's close of 99,500
  EXPECT_DOUBLE_EQ(m.session_return_pct, 1.41);
  // Daily series 100,000 / 100,500 / 99,500 / 100,900.
  EXPECT_TRUE(m.sharpe_ratio_available);
  // Daily returns are about 0.500%, -0.995% and 1.407%: mean 0.304%, sample deviation (n - 1)
  // 1.213%. The ratio 0.2506 times the square root of 252 gives 3.9786, and the same deviation
  // times that root gives the volatility of 19.26.
  EXPECT_DOUBLE_EQ(m.sharpe_ratio, 3.9786);
  EXPECT_TRUE(m.volatility_available);
  EXPECT_DOUBLE_EQ(m.volatility_pct, 19.26);
  EXPECT_FALSE(m.sortino_ratio_available);  // a single losing day
  // Session series 99,500 / 101,000 / 100,900, two periods a day.
  EXPECT_TRUE(m.session_sharpe_ratio_available);
  // Returns of about 1.508% and -0.099% have mean 0.704% and sample deviation 1.136%; the ratio is
  // scaled by the square root of 504, two periods for each of 252 days.
  EXPECT_DOUBLE_EQ(m.session_sharpe_ratio, 13.9178);
  // The fall is 1,000 / 100,500 = 0.995%, which two-decimal rounding turns into 1.0.
  EXPECT_DOUBLE_EQ(m.max_drawdown_pct, 1.0);  // 100,500 down to 99,500
  // 5,400 of holdings over equity of 100,900.
  EXPECT_DOUBLE_EQ(m.exposure_pct, 5.35);
  EXPECT_DOUBLE_EQ(m.turnover_pct, 5.45);    // today's sale of 5,500
  EXPECT_FALSE(m.win_loss_ratio_available);  // one winner, no loser

  ASSERT_EQ(r.positions.size(), 1u);
  EXPECT_EQ(r.positions[0].current_price, 108.0);
  // Only the three stored snapshots appear; the valuation at 12:00 adds no point to the curve.
  ASSERT_EQ(r.equity_curve.size(), 3u);
  EXPECT_EQ(r.equity_curve.back().ts, pkt(6, 11));
}

TEST_F(PortfolioMetricsTest, CapitalSetsTheBaseAndLaterSnapshotsAreLeftOut) {
  trade_three_days();
  // At 10:30 the 11:00 snapshot has not happened yet: the session holds one return only.
  const auto r =
      pm::compute_portfolio_metrics(portfolio_, {.timestamp = pkt(6, 10).with_time(10, 30),
                                                 .latest_prices = {{"A", 108.0}},
                                                 .initial_capital = 95'000.0});
  EXPECT_DOUBLE_EQ(r.metrics.total_return_pct, 6.21);  // 100,900 against 95,000
  // Still measured from the 5th's close of 99,500, so the capital given does not move it.
  EXPECT_DOUBLE_EQ(r.metrics.daily_return_pct, 1.41);
  // Only the first return changes, from 0.5% to 5,500 / 95,000 = 5.79%, which lifts the mean to
  // 2.067% and the deviation to 3.440%.
  EXPECT_DOUBLE_EQ(r.metrics.sharpe_ratio, 9.5391);  // daily series from 95,000
  EXPECT_FALSE(r.metrics.session_sharpe_ratio_available);

  // A capital of zero falls back to the account's starting cash.
  const auto fallback = pm::compute_portfolio_metrics(
      portfolio_,
      {.timestamp = pkt(6, 12), .latest_prices = {{"A", 108.0}}, .initial_capital = 0.0});
  EXPECT_DOUBLE_EQ(fallback.metrics.total_return_pct, 0.9);
}

TEST_F(PortfolioMetricsTest, TradesSnapshotReplacesTheStoredTradesOfTheDay) {
  trade_three_days();
  // One gain and one loss give a ratio of 1.0, so trades are counted, not amounts, which would
  // give 2.0. The price given as text is read as a number, and the buy without a timestamp or
  // profit is accepted and adds nothing. The stored sale of 5,500 is left out of turnover.
  const Json snapshot = Json::parse(R"([
    {"timestamp": "2024-03-06T10:00:00+05:00", "symbol": "A", "side": "SELL", "quantity": 10,
     "price": 100.0, "pnl_realized": 100.0},
    {"timestamp": "2024-03-06T10:30:00+05:00", "symbol": "A", "side": "SELL", "quantity": 10,
     "price": "100.0", "pnl_realized": -50.0},
    {"symbol": "A", "side": "BUY", "quantity": 1, "price": 0.0}
  ])");
  const auto r = pm::compute_portfolio_metrics(
      portfolio_,
      {.timestamp = pkt(6, 12), .latest_prices = {{"A", 108.0}}, .trades_snapshot = snapshot});
  EXPECT_TRUE(r.metrics.win_loss_ratio_available);
  EXPECT_DOUBLE_EQ(r.metrics.win_loss_ratio, 1.0);
  EXPECT_DOUBLE_EQ(r.metrics.turnover_pct, 1.98);  // 2,000 over 100,900

  // The snapshot must be an array; an object is refused even when empty.
  EXPECT_THROW(pm::compute_portfolio_metrics(
                   portfolio_, {.timestamp = pkt(6, 12), .trades_snapshot = Json::object()}),
               std::invalid_argument);
  EXPECT_THROW(pm::compute_portfolio_metrics(
                   portfolio_, {.timestamp = pkt(6, 12),
                                .trades_snapshot = Json::parse(R"([{"price": "cheap"}])")}),
               std::invalid_argument);
}

TEST_F(PortfolioMetricsTest, FreshAccountHasFlatFiguresAndNoRatios) {
  const auto r = pm::compute_portfolio_metrics(portfolio_, {.timestamp = pkt(4, 12)});
  // With no trades or snapshots, every figure and availability flag equals its default.
  EXPECT_EQ(r.metrics, (TradeMetrics{}));
  EXPECT_EQ(r.equity, 100'000.0);
  EXPECT_TRUE(r.positions.empty());
  EXPECT_TRUE(r.equity_curve.empty());

  const Json j = r.to_json();
  EXPECT_THAT(
      keys_of(j),
      ElementsAre("metrics", "total_return_pct", "daily_return_pct", "session_return_pct",
                  "cumulative_return_pct", "sharpe_ratio", "session_sharpe_ratio", "sortino_ratio",
                  "max_drawdown_pct", "volatility_pct", "win_loss_ratio", "exposure_pct",
                  "turnover_pct", "cumulative_pnl", "equity", "cash", "positions_value",
                  "realized_pnl", "unrealized_pnl", "positions", "equity_curve"));
  // Unavailable ratios are gaps, not zeros.
  EXPECT_TRUE(j["sharpe_ratio"].is_null());
  EXPECT_TRUE(j["win_loss_ratio"].is_null());
  // A drawdown of zero is a real figure, so it stays a number where the missing ratios are null.
  EXPECT_EQ(j["max_drawdown_pct"], 0.0);
}

TEST(TradeMetrics, JsonKeepsFieldOrderAndReadsBack) {
  // The Sharpe ratio is 0 with its flag set, so the round trip shows that a true zero stays
  // distinct from an unavailable ratio.
  const TradeMetrics m{.realized_pnl = 12.5,
                       .total_return_pct = 1.25,
                       .session_return_pct = -0.5,
                       .sharpe_ratio = 0.0,
                       .max_drawdown_pct = 3.1,
                       .cumulative_pnl = 20.0,
                       .sharpe_ratio_available = true};
  const Json j = m.to_json();
  EXPECT_THAT(
      keys_of(j),
      ElementsAre("realized_pnl", "unrealized_pnl", "total_return_pct", "daily_return_pct",
                  "session_return_pct", "cumulative_return_pct", "sharpe_ratio",
                  "session_sharpe_ratio", "sortino_ratio", "max_drawdown_pct", "volatility_pct",
                  "win_loss_ratio", "exposure_pct", "turnover_pct", "cumulative_pnl",
                  "sharpe_ratio_available", "session_sharpe_ratio_available",
                  "sortino_ratio_available", "volatility_available", "win_loss_ratio_available"));
  EXPECT_EQ(TradeMetrics::from_json(j), m);
  // Goes through text as well, so the values must survive printing and parsing, not just the
  // in-memory object.
  EXPECT_EQ(TradeMetrics::from_json(Json::parse(stelvo::common::json::dumps(j))), m);
}

TEST(TradeMetrics, ReadsLooseRecordsWithFallbacksAndTheFlagRule) {
  // A ratio without its own flag counts as available when its value is present and not null; an
  // explicit flag overrides that.
  const auto m = TradeMetrics::from_json(Json::parse(R"({
    "daily_return_pct": 0.7, "total_return_pct": "2.5", "sharpe_ratio": 0,
    "sortino_ratio": null, "volatility_pct": 12.0, "volatility_available": false,
    "win_loss_ratio": 1.5})"));
  EXPECT_EQ(m.session_return_pct, 0.7);     // falls back to the daily return
  EXPECT_EQ(m.cumulative_return_pct, 2.5);  // falls back to the total return, read from text
  EXPECT_TRUE(m.sharpe_ratio_available);    // present, even at 0
  EXPECT_FALSE(m.sortino_ratio_available);  // null
  EXPECT_FALSE(m.volatility_available);     // its own flag wins
  EXPECT_TRUE(m.win_loss_ratio_available);
  EXPECT_FALSE(m.session_sharpe_ratio_available);  // absent

  // Numeric text such as "2.5" is accepted above, but these are refused: a record that is no
  // object, text that is no number, a flag that is no boolean, and an array in place of a number.
  for (const char* bad : {R"([])", R"({"sharpe_ratio": "high"})",
                          R"({"sharpe_ratio_available": "yes"})", R"({"max_drawdown_pct": []})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TradeMetrics::from_json(Json::parse(bad)), std::invalid_argument);
  }
}

}  // namespace
