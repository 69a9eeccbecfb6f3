#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "stelvo/platform/portfolio_service.hpp"
#include "support/log_capture.hpp"
#include "support/no_wait.hpp"
#include "support/odd_entries.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace dt = stelvo::common::datetime;
namespace fs = std::filesystem;
namespace ps = stelvo::platform::portfolio_service;
using dt::DateTime;
using dt::Zone;
using ps::PortfolioService;
using ps::PriceMap;
using ::testing::HasSubstr;

// Money is compared to the cent.
constexpr double kCent = 0.005;

DateTime pkt(int day, int hour, int minute = 0) {
  return DateTime::aware(Zone::named("Asia/Karachi"), 2024, 3, day, hour, minute);
}

class PortfolioServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<PortfolioService> open(double initial_cash = 100'000.0,
                                         bool allow_short = false) {
    return std::make_unique<PortfolioService>(
        ps::PortfolioServiceOptions{.db_url = "sqlite:///" + (dir_ / "bot.db").string(),
                                    .initial_cash = initial_cash,
                                    .allow_short = allow_short,
                                    .clock = clock_});
  }

  static ps::Trade trade(PortfolioService& p, const std::string& side, const std::string& symbol,
                         std::int64_t qty, double price, double fees = 0.0,
                         DateTime ts = pkt(4, 10)) {
    return p.record_trade(
        {.ts = ts, .symbol = symbol, .side = side, .quantity = qty, .price = price, .fees = fees});
  }

  stelvo::test::TempDir dir_;
  std::shared_ptr<dt::FixedClock> clock_ = std::make_shared<dt::FixedClock>(pkt(4, 9));
};

TEST_F(PortfolioServiceTest, BooksFeesIntoCostAndRealisedProfitToTheCent) {
  auto p = open(100'000.0);
  trade(*p, "BUY", "OGDC", 100, 50.25, 7.54);
  trade(*p, "BUY", "OGDC", 50, 52.00, 3.90);
  auto held = p->get_position("OGDC");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->qty, 150);
  // (5025.00 + 7.54 + 2600.00 + 3.90) / 150 shares
  EXPECT_NEAR(held->avg_cost, 50.9096, 1e-9);

  const ps::Trade sell = trade(*p, "SELL", "OGDC", 120, 55.10, 9.92);
  // (55.10 - 50.9096) × 120 - 9.92
  EXPECT_NEAR(sell.pnl_realized, 492.93, kCent);
  EXPECT_NEAR(sell.cost, 6612.00, kCent);
  EXPECT_NEAR(sell.fees, 9.92, 1e-12);

  const auto s = p->get_summary({{"OGDC", 56.00}});
  EXPECT_NEAR(s.cash, 98'965.64, kCent);
  ASSERT_EQ(s.positions.size(), 1u);
  EXPECT_EQ(s.positions[0].qty, 30);
  EXPECT_NEAR(s.positions[0].avg_cost, 50.9096, 1e-9);
  EXPECT_NEAR(s.realized_pnl, 492.93, kCent);
  EXPECT_NEAR(s.unrealized_pnl, 152.71, kCent);
  EXPECT_NEAR(s.equity, 100'645.64, kCent);
  // Nothing leaks: the gain over the starting cash is exactly realised plus unrealised.
  EXPECT_NEAR(s.equity - p->initial_cash(), s.realized_pnl + s.unrealized_pnl, 1e-6);
}

TEST_F(PortfolioServiceTest, ShortPositionCoveredAcrossZeroSplitsTheCommission) {
  auto p = open(10'000.0, /*allow_short=*/true);
  trade(*p, "SELL", "LUCK", 100, 20.00, 2.00);
  auto held = p->get_position("LUCK");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->qty, -100);
  EXPECT_NEAR(held->avg_cost, 19.98, 1e-9);  // net proceeds per share

  // 100 shares cover the short (commission 1.80), 50 open a long (commission 0.90).
  const ps::Trade cover = trade(*p, "BUY", "LUCK", 150, 18.00, 2.70);
  EXPECT_NEAR(cover.pnl_realized, 196.20, kCent);
  held = p->get_position("LUCK");
  EXPECT_EQ(held->qty, 50);
  EXPECT_NEAR(held->avg_cost, 18.018, 1e-9);

  const auto s = p->get_summary({{"LUCK", 18.00}});
  EXPECT_NEAR(s.cash, 9'295.30, kCent);
  EXPECT_NEAR(s.unrealized_pnl, -0.90, kCent);
  EXPECT_NEAR(s.equity, 10'195.30, kCent);
  EXPECT_NEAR(s.equity - p->initial_cash(), s.realized_pnl + s.unrealized_pnl, 1e-6);
}

TEST_F(PortfolioServiceTest, RefusesOverdraftsUncoveredSellsAndBadInputWithoutRecording) {
  auto p = open(10'000.0);
  trade(*p, "BUY", "HBL", 50, 100.0, 5.0);  // cash left: 4995.00
  const auto before = p->get_summary();

  struct Case {
    const char* name;
    ps::RecordTradeOptions order;
    const char* reason;
  } cases[] = {
      {"buy beyond cash", {pkt(4, 11), "HBL", "BUY", 50, 100.0, 0.0}, "Insufficient cash"},
      {"fees tip it over", {pkt(4, 11), "HBL", "BUY", 49, 101.0, 47.0}, "Insufficient cash"},
      {"sell beyond position", {pkt(4, 11), "HBL", "SELL", 51, 100.0}, "Insufficient position"},
      {"sell without position", {pkt(4, 11), "MCB", "SELL", 1, 100.0}, "Insufficient position"},
      {"lower-case side", {pkt(4, 11), "HBL", "buy", 1, 100.0}, "\"buy\""},
      {"zero quantity", {pkt(4, 11), "HBL", "BUY", 0, 100.0}, "quantity must be positive, got 0"},
      {"zero price", {pkt(4, 11), "HBL", "BUY", 1, 0.0}, "price must be"},
      {"nan price", {pkt(4, 11), "HBL", "BUY", 1, std::nan("")}, "price must be"},
      {"negative fees", {pkt(4, 11), "HBL", "BUY", 1, 10.0, -1.0}, "fees must be"},
      {"empty symbol", {pkt(4, 11), "", "BUY", 1, 10.0}, "symbol must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      p->record_trade(c.order);
      ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
  EXPECT_EQ(p->get_summary(), before);
  EXPECT_EQ(p->get_trades(100).size(), 1u);

  // The cash check names the amounts; an exact fit is accepted.
  try {
    trade(*p, "BUY", "HBL", 50, 100.0);
    ADD_FAILURE() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("needs 5000.00 PKR"));
    EXPECT_THAT(e.what(), HasSubstr("cash is 4995.00 PKR"));
  }
  EXPECT_NO_THROW(trade(*p, "BUY", "HBL", 49, 101.0, 46.0));
  EXPECT_NEAR(p->get_summary().cash, 0.0, 1e-9);
  // Selling exactly what is held closes the position.
  EXPECT_NO_THROW(trade(*p, "SELL", "HBL", 99, 100.0));
  EXPECT_FALSE(p->get_position("HBL").has_value());
}

TEST_F(PortfolioServiceTest, AccountSurvivesARestartAndKeepsItsStartingCash) {
  ps::PortfolioSummary summary;
  std::vector<ps::Trade> trades;
  {
    auto p = open(50'000.0);
    trade(*p, "BUY", "ENGRO", 10, 300.0, 4.5, pkt(4, 10));
    trade(*p, "SELL", "ENGRO", 4, 310.0, 1.86, pkt(4, 11));
    p->revalue_and_snapshot(pkt(4, 12), {{"ENGRO", 305.0}});
    p->apply_cash_adjustment(1'000.0);
    summary = p->get_summary();
    trades = p->get_trades(10);
  }
  auto reopened = open(999.0);
  EXPECT_EQ(reopened->initial_cash(), 50'000.0);
  EXPECT_EQ(reopened->get_summary(), summary);
  EXPECT_EQ(reopened->get_trades(10).size(), 2u);
  EXPECT_EQ(reopened->get_trades(10)[0].pnl_realized, trades[0].pnl_realized);
  ASSERT_EQ(reopened->get_equity_curve(10).size(), 1u);
  // The mark of the last revaluation is kept: ENGRO is still valued at 305.
  EXPECT_NEAR(summary.equity, summary.cash + 6 * 305.0, 1e-9);
}

TEST_F(PortfolioServiceTest, SummaryIsMarkedToGivenPricesThenLastKnownPricesThenCost) {
  auto p = open(100'000.0);
  trade(*p, "BUY", "AAA", 10, 100.0);
  trade(*p, "BUY", "BBB", 5, 200.0);
  p->upsert_position("CCC", 4, 50.0);  // restored: no price known yet

  EXPECT_NEAR(p->get_summary().equity, 100'000.0 + 4 * 50.0, 1e-9);

  p->revalue_and_snapshot(pkt(4, 12), {{"AAA", 110.0}, {"ZZZ", 1.0}});
  const auto v = p->get_valuation({{"BBB", 190.0}, {"AAA", std::nan("")}, {"CCC", -1.0}});
  ASSERT_EQ(v.positions.size(), 3u);
  EXPECT_EQ(v.positions[0].current_price, 110.0);  // last revaluation; NaN ignored
  EXPECT_EQ(v.positions[1].current_price, 190.0);  // given price
  EXPECT_EQ(v.positions[2].current_price, 50.0);   // average cost; negative price ignored
  EXPECT_NEAR(v.summary.unrealized_pnl, 10 * 10.0 - 5 * 10.0, 1e-9);
  EXPECT_NEAR(v.positions_value, 1'100.0 + 950.0 + 200.0, 1e-9);
  EXPECT_NEAR(v.summary.equity, v.summary.cash + v.positions_value, 1e-9);
  EXPECT_EQ(p->get_summary(PriceMap{{"BBB", 190.0}}), v.summary);
}

TEST_F(PortfolioServiceTest, AFlatMarkTableMarksEachHeldPositionResolvingItsSlotOnce) {
  auto p = open(100'000.0);
  p->upsert_position("AAA", 10, 100.0);
  p->upsert_position("BBB", 5, 200.0);  // no slot: asked of the lookup
  p->upsert_position("CCC", 4, 50.0);   // its mark is no usable price
  p->upsert_position("DDD", 1, 10.0);   // its slot lies beyond the table
  std::map<std::string, std::ptrdiff_t> slots{{"AAA", 0}, {"AAB", 2}, {"BBB", -1}, {"CCC", 1}, {"DDD", 7}};
  std::vector<std::string> resolved;
  int asked = 0;
  std::vector<double> marks{110.0, std::nan("")};
  ps::MarkTable table{.slot_of = [&](const std::string& symbol) {
                        resolved.push_back(symbol);
                        return slots.at(symbol);
                      },
                      .mark_of = [&](const std::string&) -> std::optional<double> {
                        ++asked;
                        return 190.0;
                      }};
  const auto current_prices = [&p] {
    std::map<std::string, double> out;
    for (const auto& row : p->get_valuation().positions) out[row.symbol] = row.current_price;
    return out;
  };

  table.marks = marks;
  const auto point = p->revalue_at_marks(pkt(4, 12), table);
  EXPECT_EQ(current_prices(), (std::map<std::string, double>{
                                  {"AAA", 110.0}, {"BBB", 190.0}, {"CCC", 50.0}, {"DDD", 10.0}}));
  EXPECT_NEAR(point.equity, 100'000.0 + 1'100.0 + 950.0 + 200.0 + 10.0, kCent);
  EXPECT_EQ(resolved, (std::vector<std::string>{"AAA", "BBB", "CCC", "DDD"}));

  marks = {111.0, 52.0};
  table.marks = marks;
  p->revalue_at_marks(pkt(4, 12, 1), table);
  EXPECT_EQ(current_prices(), (std::map<std::string, double>{
                                  {"AAA", 111.0}, {"BBB", 190.0}, {"CCC", 52.0}, {"DDD", 10.0}}));
  EXPECT_EQ(resolved.size(), 4u);  // a steady book resolves nothing again
  EXPECT_EQ(asked, 2);

  // A position opened before others in symbol order and one closed: the slots follow.
  p->upsert_position("AAB", 3, 20.0);
  p->upsert_position("CCC", 0, 50.0);
  marks = {112.0, 53.0, 21.0};
  table.marks = marks;
  p->revalue_at_marks(pkt(4, 12, 2), table);
  EXPECT_EQ(current_prices(), (std::map<std::string, double>{
                                  {"AAA", 112.0}, {"AAB", 21.0}, {"BBB", 190.0}, {"DDD", 10.0}}));
  EXPECT_EQ(table.resolved, (std::vector<std::pair<std::string, std::ptrdiff_t>>{
                                {"AAA", 0}, {"AAB", 2}, {"BBB", -1}, {"DDD", 7}}));
}

TEST_F(PortfolioServiceTest, AffordableQuantityCoversSlippageAndBothCommissions) {
  auto p = open();
  struct Case {
    const char* name;
    ps::AffordableQuantityOptions o;
    std::int64_t want;
  } cases[] = {
      {"plain", {100.0, 0.0, 0.0, 0.0, 10'000.0}, 100},
      {"percent commission", {100.0, 0.0, 0.0015, 0.0, 10'000.0}, 99},
      {"exact fit with commission", {100.0, 0.0, 0.0015, 0.0, 10'015.0}, 100},
      {"slippage raises the price", {100.0, 0.0, 0.0, 50.0, 10'000.0}, 99},
      {"per-share commission", {10.0, 0.5, 0.0, 0.0, 1'000.0}, 95},
      {"no cash", {10.0, 0.0, 0.0, 0.0, 0.0}, 0},
      {"negative cash", {10.0, 0.0, 0.0, 0.0, -50.0}, 0},
      {"less than one share", {10.0, 0.0, 0.0015, 0.0, 10.0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p->calculate_affordable_quantity(c.o), c.want);
  }
  EXPECT_THROW(p->calculate_affordable_quantity({.price = 0.0, .available_cash = 10.0}),
               std::invalid_argument);

  // What it answers, record_trade accepts.
  p.reset();  // one service per database at a time
  auto small = open();
  small->overwrite_cash(10'015.0);
  const auto n = small->calculate_affordable_quantity(
      {.price = 100.0, .fees_pct_notional = 0.0015, .available_cash = 10'015.0});
  EXPECT_NO_THROW(trade(*small, "BUY", "X", n, 100.0, static_cast<double>(n) * 100.0 * 0.0015));
}

TEST_F(PortfolioServiceTest, TradesComeNewestFirstWithinTheLimitInUtc) {
  auto p = open();
  // Recorded out of time order: the order of the answer follows the fill times.
  trade(*p, "BUY", "B", 1, 10.0, 0.0, pkt(4, 11));
  trade(*p, "BUY", "A", 1, 10.0, 0.0, pkt(4, 10));
  trade(*p, "BUY", "C", 1, 10.0, 0.0, pkt(4, 12, 30));

  const auto all = p->get_trades(10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].symbol, "C");
  EXPECT_EQ(all[1].symbol, "B");
  EXPECT_EQ(all[2].symbol, "A");
  EXPECT_EQ(all[0].ts.isoformat(), "2024-03-04T07:30:00+00:00");
  EXPECT_EQ(all[0].ts, pkt(4, 12, 30));

  const auto two = p->get_trades(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].symbol, "B");
  EXPECT_TRUE(p->get_trades(0).empty());
  EXPECT_THROW(p->get_trades(-1), std::invalid_argument);

  const auto j = all[0].to_json();
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "ts", "symbol", "side", "quantity", "price",
                                           "cost", "pnl_realized", "fees", "slippage_bps"));
  EXPECT_EQ(j["ts"], "2024-03-04T07:30:00+00:00");
}

TEST_F(PortfolioServiceTest, NaiveFillTimeIsStoredAsUtcWhateverTheHostZone) {
  auto p = open();
  trade(*p, "BUY", "A", 1, 10.0, 0.0, DateTime::naive(2024, 3, 4, 9, 30));
  EXPECT_EQ(p->get_trades(1).at(0).ts.isoformat(), "2024-03-04T09:30:00+00:00");
}

TEST_F(PortfolioServiceTest, EquityCurveKeepsTheLatestPointsOldestFirst) {
  auto p = open(1'000.0);
  trade(*p, "BUY", "A", 10, 10.0);
  for (int i = 0; i < 4; ++i) p->revalue_and_snapshot(pkt(4, 10 + i), {{"A", 10.0 + i}});
  const auto curve = p->get_equity_curve(2);
  ASSERT_EQ(curve.size(), 2u);
  EXPECT_EQ(curve[0].ts, pkt(4, 12));
  EXPECT_NEAR(curve[0].equity, 1'020.0, 1e-9);
  EXPECT_NEAR(curve[1].equity, 1'030.0, 1e-9);
  EXPECT_EQ(p->get_summary().last_updated, pkt(4, 13));
}

TEST_F(PortfolioServiceTest, DailyClosesAndTheDaysPointsFollowTheWallClockDay) {
  auto p = open(1'000.0);
  p->revalue_and_snapshot(pkt(4, 10), {});
  p->apply_cash_adjustment(10.0);
  p->revalue_and_snapshot(pkt(4, 15), {});
  p->apply_cash_adjustment(10.0);
  // 02:00 in Karachi is still the previous day in UTC; the day follows the time as given.
  p->revalue_and_snapshot(pkt(5, 2), {});
  p->apply_cash_adjustment(10.0);
  p->revalue_and_snapshot(pkt(5, 11), {});

  const auto closes = p->get_daily_closes(pkt(5, 0).date(), pkt(5, 23).instant());
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_NEAR(closes[0].equity, 1'010.0, 1e-9);
  const auto today = p->get_equity_points_on(pkt(5, 0).date(), pkt(5, 10).instant());
  ASSERT_EQ(today.size(), 1u);
  EXPECT_NEAR(today[0].equity, 1'020.0, 1e-9);
  EXPECT_EQ(p->get_trades_between(pkt(4, 0).instant(), pkt(5, 0).instant()).size(), 0u);
}

TEST_F(PortfolioServiceTest, RestoredPositionsAreWrittenAllOrNone) {
  auto p = open();
  p->upsert_position("ABC", 150, 101.256);
  p->upsert_position("ABC", -50, 99.0);  // overwrite, short included
  EXPECT_EQ(p->get_position("ABC"), (ps::PositionRecord{"ABC", -50, 99.0}));

  const std::vector<ps::PositionRecord> batch = {{"DEF", 10, 5.0}, {"", 1, 1.0}};
  EXPECT_THROW(p->upsert_positions(batch), std::invalid_argument);
  EXPECT_FALSE(p->get_position("DEF").has_value());

  const std::vector<ps::PositionRecord> good = {{"DEF", 10, 5.0}, {"GHI", 0, 7.0}};
  p->upsert_positions(good);
  // A zero quantity is stored but is no holding.
  EXPECT_EQ(p->get_position("GHI")->qty, 0);
  EXPECT_EQ(p->get_summary().positions.size(), 2u);
}

TEST_F(PortfolioServiceTest, CashCanBeAdjustedAndOverwritten) {
  auto p = open(1'000.0);
  clock_->set(pkt(6, 9));
  p->apply_cash_adjustment(-250.5);
  EXPECT_NEAR(p->get_summary().cash, 749.5, 1e-9);
  p->overwrite_cash(12.34);
  EXPECT_NEAR(p->get_summary().cash, 12.34, 1e-9);
  EXPECT_EQ(p->get_summary().last_updated, pkt(6, 9));
  EXPECT_THROW(p->apply_cash_adjustment(std::numeric_limits<double>::infinity()),
               std::invalid_argument);
  EXPECT_THROW(p->overwrite_cash(std::nan("")), std::invalid_argument);
}

TEST_F(PortfolioServiceTest, ReplayedFillsNeedWholeShares) {
  auto p = open(1'000.0);
  const auto t = p->buy("UBL", 3.0, 100.0);
  EXPECT_EQ(t.quantity, 3);
  EXPECT_EQ(t.fees, 0.0);
  EXPECT_EQ(t.ts, pkt(4, 9));
  EXPECT_NEAR(p->sell("UBL", 1.0, 110.0).pnl_realized, 10.0, 1e-9);
  EXPECT_THROW(p->buy("UBL", 1.5, 100.0), std::invalid_argument);
  EXPECT_THROW(p->sell("UBL", 5.0, 100.0), std::invalid_argument);
}

TEST_F(PortfolioServiceTest, FillsThatWouldOverflowTheHeldQuantityAreRefused) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto p = open(1'000'000.0, /*allow_short=*/true);
  p->upsert_positions(std::vector<ps::PositionRecord>{{"LONG", kMax - 5, 0.01},
                                                       {"SHORT", -(kMax - 5), 0.01}});
  struct Case {
    const char* name;
    std::function<void()> fill;
  } cases[] = {
      {"buy onto a long", [&] { trade(*p, "BUY", "LONG", 10, 0.01); }},
      {"replayed buy onto a long", [&] { p->buy("LONG", 10.0, 0.01); }},
      {"sell onto a short", [&] { trade(*p, "SELL", "SHORT", 10, 0.01); }},
      {"replayed sell onto a short", [&] { p->sell("SHORT", 10.0, 0.01); }},
      {"sell to the lowest count", [&] { trade(*p, "SELL", "SHORT", 6, 0.01); }},
      {"largest quantity from flat, then more", [&] {
         trade(*p, "SELL", "FLAT", kMax, 0.01);
         trade(*p, "SELL", "FLAT", 1, 0.01);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fill();
      ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("quantity must keep the position within"));
    }
  }
  EXPECT_EQ(p->get_position("LONG")->qty, kMax - 5);
  EXPECT_EQ(p->get_position("SHORT")->qty, -(kMax - 5));
  EXPECT_EQ(p->get_position("FLAT")->qty, -kMax);
  // Up to the largest count is fine.
  trade(*p, "BUY", "LONG", 5, 0.01);
  EXPECT_EQ(p->get_position("LONG")->qty, kMax);
}

TEST_F(PortfolioServiceTest, ASecondServiceOnTheSameDatabaseIsRefusedWhileTheFirstLives) {
  auto first = open();
  try {
    open();
    FAIL() << "a second service opened the same database";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr((dir_ / "bot.db").string()));
    EXPECT_THAT(e.what(), HasSubstr("already open in another engine"));
  }
  first.reset();
  EXPECT_NO_THROW(open()) << "the lock goes with the service";
}

// SQLite's journal files and the lock are opened by name: anything but a regular file (or
// nothing) there refuses the open before the database is touched, naming the entry and what
// it is, and never waits on a FIFO (one at "-journal" used to hold the open for ever). A link
// is refused whatever it leads to.
TEST_F(PortfolioServiceTest, JournalAndLockEntriesThatAreNoRegularFileRefuseTheOpenNamingThem) {
  const fs::path db = dir_ / "bot.db";
  {
    auto p = open();
    trade(*p, "BUY", "A", 10, 10.0);
  }
  struct Kind {
    const char* what;
    std::function<void(const fs::path&)> make;
  } refused[] = {
      {"a FIFO", stelvo::test::make_fifo},
      {"a directory", stelvo::test::make_folder},
      {"a symbolic link", stelvo::test::make_link_to_file},
      {"a symbolic link", stelvo::test::make_link_to_device},
      {"a symbolic link", stelvo::test::make_link_to_fifo},
  };
  for (const char* suffix : {"-journal", "-wal", "-shm", ".lock"}) {
    const fs::path side = db.string() + suffix;
    for (const auto& kind : refused) {
      SCOPED_TRACE(std::string(suffix) + ": " + kind.what);
      fs::remove(side);
      kind.make(side);
      try {
        stelvo::test::finishes_without_waiting([&] { return open(); },
                                               {side, side.string() + ".target"});
        ADD_FAILURE() << "opened";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Portfolio database " + db.string() + " cannot be opened: " + side.string() +
                      " is " + kind.what +
                      ", and only a regular file (or nothing) may stand there; move it away "
                      "and start again");
      }
      fs::remove_all(side);
      fs::remove(side.string() + ".target");
    }
    // A regular file there is used as SQLite and the lock use it.
    std::ofstream(side).flush();
    EXPECT_NEAR(open()->cash(), 100'000.0 - 100.0, 0.005) << suffix;
  }
}

// Every write the service tries is counted, and each failed one with its error.
TEST_F(PortfolioServiceTest, TheWriteTallyCountsTriedAndFailedWrites) {
  auto p = open();
  trade(*p, "BUY", "A", 10, 10.0);
  EXPECT_EQ(p->write_tally().tried, 1);
  EXPECT_EQ(p->write_tally().failed, 0);
  // Refused before it reaches the database: no write.
  EXPECT_THROW(trade(*p, "SELL", "A", 20, 10.0), std::invalid_argument);
  EXPECT_EQ(p->write_tally().tried, 1);
  {
    SQLite::Database sql((dir_ / "bot.db").string(), SQLite::OPEN_READWRITE);
    sql.exec("CREATE TRIGGER refuse BEFORE UPDATE ON account "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  EXPECT_THROW(trade(*p, "BUY", "A", 1, 10.0), std::runtime_error);
  const auto tally = p->write_tally();
  EXPECT_EQ(tally.tried, 2);
  EXPECT_EQ(tally.failed, 1);
  EXPECT_THAT(tally.last_error, HasSubstr("refused by the test"));
  EXPECT_NEAR(p->cash(), 100'000.0 - 100.0, 0.005);
}

TEST_F(PortfolioServiceTest, SnapshotsReachTheDatabaseOnceASecondAndAtEveryBooking) {
  const auto at = [](int ms) { return pkt(4, 10) + std::chrono::milliseconds(ms); };
  {
    auto p = open(1'000.0);
    trade(*p, "BUY", "A", 10, 10.0);
    p->revalue_and_snapshot(at(0), {{"A", 11.0}});     // stored: the first
    p->revalue_and_snapshot(at(300), {{"A", 12.0}});   // superseded within the second
    p->revalue_and_snapshot(at(600), {{"A", 13.0}});   // pending, then stored by the booking
    trade(*p, "SELL", "A", 1, 13.0, 0.0, at(700));
    p->revalue_and_snapshot(at(900), {{"A", 14.0}});   // pending: readers see it at once
    const auto curve = p->get_equity_curve(10);
    ASSERT_EQ(curve.size(), 3u);
    EXPECT_EQ(curve[0].ts, at(0));
    EXPECT_EQ(curve[1].ts, at(600));
    EXPECT_NEAR(curve[1].equity, 900.0 + 10 * 13.0, 1e-9);
    EXPECT_EQ(curve[2].ts, at(900));
    p->revalue_and_snapshot(at(950), {{"A", 15.0}});   // pending until the service goes
  }
  auto reopened = open();
  const auto curve = reopened->get_equity_curve(10);
  ASSERT_EQ(curve.size(), 4u);
  EXPECT_EQ(curve[3].ts, at(950));
  // The marks went with the last snapshot.
  EXPECT_NEAR(reopened->get_summary().equity, 913.0 + 9 * 15.0, 1e-9);
}

TEST_F(PortfolioServiceTest, AnExecutionIsBookedWithItsIdOnce) {
  auto p = open(1'000.0);
  const ps::RecordTradeOptions fill{
      .ts = pkt(4, 10), .symbol = "A", .side = "BUY", .quantity = 5, .price = 10.0};
  EXPECT_FALSE(p->execution_applied("x"));
  ASSERT_TRUE(p->apply_execution("x", fill).has_value());
  EXPECT_TRUE(p->execution_applied("x"));
  // A refused fill stores neither the trade nor the id.
  ps::RecordTradeOptions too_big = fill;
  too_big.quantity = 1'000;
  EXPECT_THROW(p->apply_execution("y", too_big), std::invalid_argument);
  EXPECT_FALSE(p->execution_applied("y"));
  // An execution that cannot be booked is only remembered.
  EXPECT_FALSE(p->apply_execution("z", std::nullopt).has_value());
  const std::vector<std::string> earlier = {"old-1", "old-2", ""};
  p->import_applied_executions(earlier);
  p.reset();
  auto reopened = open();
  for (const char* id : {"x", "z", "old-1", "old-2"}) EXPECT_TRUE(reopened->execution_applied(id));
  EXPECT_EQ(reopened->get_trades(10).size(), 1u);
  EXPECT_NEAR(reopened->get_summary().cash, 950.0, kCent);
}

// A statement whose execution fails (here a trigger raises the error a full disk would) is
// made ready again: the failed write stores nothing, and once the cause is gone the next
// booking of every kind succeeds.
TEST_F(PortfolioServiceTest, AFailedStatementBlocksNoLaterBooking) {
  struct Case {
    const char* name;
    const char* trigger;  // the rows the failure hits
    std::function<void(PortfolioService&)> write;
    double cash_after;  // the write, a purchase of 100.00 and the execution's of 50.00
  };
  const ps::RecordTradeOptions fill{
      .ts = pkt(4, 10), .symbol = "B", .side = "BUY", .quantity = 5, .price = 10.0};
  const Case cases[] = {
      {"a trade row", "BEFORE INSERT ON trades",
       [&](PortfolioService& p) { p.record_trade(fill); }, 800.0},
      {"a position row", "BEFORE INSERT ON positions",
       [&](PortfolioService& p) { p.record_trade(fill); }, 800.0},
      {"the account row", "BEFORE UPDATE ON account",
       [&](PortfolioService& p) { p.apply_cash_adjustment(-1.0); }, 849.0},
      {"a snapshot row", "BEFORE INSERT ON equity_snapshots",
       [&](PortfolioService& p) { p.revalue_and_snapshot(pkt(4, 11), {}); }, 850.0},
      {"an execution id", "BEFORE INSERT ON applied_executions",
       [&](PortfolioService& p) { p.apply_execution("x", fill); }, 800.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = (dir_ / (std::string(c.name) + ".db")).string();
    PortfolioService p(ps::PortfolioServiceOptions{
        .db_url = "sqlite:///" + db, .initial_cash = 1'000.0, .clock = clock_});
    SQLite::Database raw(db, SQLite::OPEN_READWRITE);
    raw.exec(std::string("CREATE TRIGGER disk_full ") + c.trigger +
             " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    try {
      c.write(p);
      ADD_FAILURE() << "the write went through the failing statement";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("database or disk is full"));
    }
    EXPECT_NEAR(p.get_summary().cash, 1'000.0, kCent);
    EXPECT_TRUE(p.get_trades(10).empty());

    raw.exec("DROP TRIGGER disk_full");
    c.write(p);
    trade(p, "BUY", "A", 10, 10.0);
    ASSERT_TRUE(p.apply_execution("y", fill).has_value());
    p.revalue_and_snapshot(pkt(4, 12), {});
    EXPECT_TRUE(p.execution_applied("y"));
    EXPECT_FALSE(p.get_equity_curve(10).empty());
    EXPECT_EQ(p.get_position("A")->qty, 10);
    EXPECT_NEAR(p.get_summary().cash, c.cash_after, kCent);
  }
}

// Runs SQL on the service's own connection, handed over through `on_connection`: what a
// connection sets for itself (a page limit) reaches no other.
class OwnConnection {
 public:
  std::function<void(sqlite3*)> hook() {
    return [this](sqlite3* c) { conn_ = c; };
  }
  void exec(const std::string& sql) const {
    ASSERT_NE(conn_, nullptr) << "the service handed over no connection";
    char* error = nullptr;
    const int rc = sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
  }

 private:
  sqlite3* conn_ = nullptr;
};

// However a booking's transaction ends, the next booking finds the connection free: a
// trigger's RAISE(ROLLBACK) (SQLite rolls back itself, and the service's ROLLBACK finds
// nothing to roll back), then a RAISE(ABORT) (the transaction is still open for it), then a
// page limit the booking does not fit (a full disk). With the cause gone, the next booking
// goes through, and the file holds every booking that went through.
TEST_F(PortfolioServiceTest, EveryWayABookingFailsLeavesTheNextBookingFree) {
  const std::string db_url = "sqlite:///" + (dir_ / "bot.db").string();
  OwnConnection own;
  // 100 fills of one share at 1.25: 125.00 a booking, more rows than one page holds.
  const std::vector<ps::RecordTradeOptions> fills(
      100, {.ts = pkt(4, 10), .symbol = "LUCK", .side = "BUY", .quantity = 1, .price = 1.25});
  struct Step {
    const char* name;
    const char* cause;
    const char* cure;
  };
  const Step steps[] = {
      {"a trigger raising ROLLBACK",
       "CREATE TRIGGER fail BEFORE INSERT ON trades "
       "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END",
       "DROP TRIGGER fail"},
      {"a trigger raising ABORT",
       "CREATE TRIGGER fail BEFORE INSERT ON trades "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
       "DROP TRIGGER fail"},
      // The limit cannot fall below the file's size: 1 stands for the pages it has now.
      {"a page limit", "PRAGMA max_page_count = 1", "PRAGMA max_page_count = 1000000"},
  };
  double cash = 10'000.0;
  {
    PortfolioService p(ps::PortfolioServiceOptions{.db_url = db_url,
                                                   .initial_cash = cash,
                                                   .clock = clock_,
                                                   .on_connection = own.hook()});
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      own.exec(step.cause);
      try {
        p.record_trades(fills);
        ADD_FAILURE() << "the booking went through";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("database or disk is full"));
      }
      EXPECT_NEAR(p.get_summary().cash, cash, kCent);
      own.exec(step.cure);
      ASSERT_NO_THROW(p.record_trades(fills));
      cash -= 125.0;
      EXPECT_NEAR(p.get_summary().cash, cash, kCent);
      ASSERT_NO_THROW(trade(p, "SELL", "LUCK", 1, 2.00));
      cash += 2.0;
      EXPECT_NEAR(p.get_summary().cash, cash, kCent);
    }
  }
  auto reopened = open();
  EXPECT_NEAR(reopened->get_summary().cash, 9'631.00, kCent);
  EXPECT_EQ(reopened->get_position("LUCK")->qty, 297);
  EXPECT_EQ(reopened->get_trades(1000).size(), 303u);
}

// A connection found inside a transaction that no booking finished is rolled back before
// the next booking, with one warning naming the database; the booking goes through.
TEST_F(PortfolioServiceTest, AnUnfinishedTransactionIsRolledBackBeforeTheNextBooking) {
  const auto db = dir_ / "bot.db";
  OwnConnection own;
  PortfolioService p(ps::PortfolioServiceOptions{.db_url = "sqlite:///" + db.string(),
                                                 .initial_cash = 1'000.0,
                                                 .clock = clock_,
                                                 .on_connection = own.hook()});
  stelvo::test::LogCapture log("stelvo.platform.portfolio_service");
  own.exec("BEGIN; UPDATE account SET cash = 1 WHERE id = 1");
  trade(p, "BUY", "A", 10, 10.0);
  trade(p, "BUY", "A", 10, 10.0);
  EXPECT_THAT(log.lines(),
              testing::ElementsAre("warning The portfolio database " + db.string() +
                                   " was still inside an unfinished transaction; it is rolled "
                                   "back before the next booking."));
  EXPECT_NEAR(p.get_summary().cash, 800.0, kCent);
  p.flush();
  SQLite::Database raw(db.string(), SQLite::OPEN_READONLY);
  EXPECT_NEAR(raw.execAndGet("SELECT cash FROM account WHERE id = 1").getDouble(), 800.0, kCent);
}

// A statement of a write that changes another number of rows than it must (here a trigger's
// RAISE(IGNORE), which SQLite counts as success) fails the write, which rolls back and is
// counted as failed: the account, the positions and the trades table stay in step, cash to
// the cent. Before, the booking counted as written with its trade, position or account row
// missing from the file. With the trigger gone, the same write goes through.
TEST_F(PortfolioServiceTest, AWriteStatementThatChangesTooFewRowsFailsTheWrite) {
  const fs::path db = dir_ / "bot.db";
  struct Case {
    const char* name;
    const char* trigger;
    std::function<void(PortfolioService&)> write;
    const char* statement;
    double cash_after;      // once the write goes through
    std::int64_t a_after;   // shares of A held then
    std::size_t trades_after;
  };
  const Case cases[] = {
      {"a trade", "BEFORE INSERT ON trades",
       [](PortfolioService& p) { trade(p, "BUY", "A", 5, 10.0); }, "INSERT INTO trades", 9'850.0,
       15, 2},
      {"the account row", "BEFORE UPDATE ON account",
       [](PortfolioService& p) { trade(p, "BUY", "A", 5, 10.0); }, "UPDATE account", 9'850.0, 15,
       2},
      {"a new position", "BEFORE INSERT ON positions",
       [](PortfolioService& p) { trade(p, "BUY", "B", 2, 25.0); }, "INSERT INTO positions",
       9'850.0, 10, 2},
      {"a held position", "BEFORE UPDATE ON positions",
       [](PortfolioService& p) { trade(p, "BUY", "A", 5, 10.0); }, "INSERT INTO positions",
       9'850.0, 15, 2},
      {"a closed position", "BEFORE DELETE ON positions",
       [](PortfolioService& p) { trade(p, "SELL", "A", 10, 12.0); }, "DELETE FROM positions",
       10'020.0, 0, 2},
      {"a snapshot", "BEFORE INSERT ON equity_snapshots",
       [](PortfolioService& p) { p.revalue_and_snapshot(pkt(4, 11), {{"A", 12.0}}); },
       "INSERT INTO equity_snapshots", 9'900.0, 10, 1},
      {"a mark", "BEFORE UPDATE ON positions",
       [](PortfolioService& p) { p.revalue_and_snapshot(pkt(4, 11), {{"A", 12.0}}); },
       "UPDATE positions SET last_price", 9'900.0, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    OwnConnection own;
    PortfolioService p(ps::PortfolioServiceOptions{.db_url = "sqlite:///" + db.string(),
                                                   .initial_cash = 10'000.0,
                                                   .clock = clock_,
                                                   .on_connection = own.hook()});
    trade(p, "BUY", "A", 10, 10.0);
    p.flush();
    // What the file holds and what the service says must agree, whatever happened.
    const auto expect_in_step = [&](double cash, std::int64_t a, std::size_t trades) {
      EXPECT_NEAR(p.cash(), cash, kCent);
      EXPECT_EQ(p.get_position("A") ? p.get_position("A")->qty : 0, a);
      EXPECT_EQ(p.get_booked_trades().size(), trades);
      SQLite::Database raw(db.string(), SQLite::OPEN_READONLY);
      EXPECT_NEAR(raw.execAndGet("SELECT cash FROM account WHERE id = 1").getDouble(), cash,
                  kCent);
      EXPECT_EQ(raw.execAndGet("SELECT COALESCE(SUM(quantity), 0) FROM positions "
                               "WHERE symbol = 'A'")
                    .getInt64(),
                a);
      EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM trades").getInt64(),
                static_cast<std::int64_t>(trades));
    };
    const auto tried = p.write_tally().tried;
    own.exec(std::string("CREATE TEMP TRIGGER ignore_it ") + c.trigger +
             " BEGIN SELECT RAISE(IGNORE); END");
    try {
      c.write(p);
      ADD_FAILURE() << "the write counted as stored";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("Portfolio database " + db.string() + " failed to "));
      EXPECT_THAT(e.what(), HasSubstr(std::string(c.statement) +
                                      " changed 0 row(s) where it must change exactly 1"));
    }
    EXPECT_EQ(p.write_tally().tried, tried + 1);
    EXPECT_EQ(p.write_tally().failed, 1);
    expect_in_step(9'900.0, 10, 1);
    own.exec("DROP TRIGGER ignore_it");
    ASSERT_NO_THROW(c.write(p));
    p.flush();
    expect_in_step(c.cash_after, c.a_after, c.trades_after);
  }
}

TEST_F(PortfolioServiceTest, BookingsAreCountedUntilTheAccountFileIsNotedToHoldThem) {
  {
    auto p = open(1'000.0);
    EXPECT_EQ(p->unsaved_bookings(), 0);
    trade(*p, "BUY", "A", 5, 10.0);
    p->apply_cash_adjustment(1.0);
    EXPECT_EQ(p->unsaved_bookings(), 2);
    p->note_account_file({"u-b.json", "", p->bookings()});
    EXPECT_EQ(p->unsaved_bookings(), 0);
    p->overwrite_cash(500.0);
    EXPECT_EQ(p->unsaved_bookings(), 1);
  }
  auto p = open();
  EXPECT_EQ(p->unsaved_bookings(), 1) << "the note is stored with the next write";
  // Positions restored as they already stand are no booking.
  const std::vector<ps::PositionRecord> same = {{"A", 5, 10.0}};
  p->upsert_positions(same);
  EXPECT_EQ(p->unsaved_bookings(), 1);
  // An adopted book is exactly what is given.
  const std::vector<ps::PositionRecord> adopted = {{"B", 3, 7.0}};
  p->replace_book(123.0, adopted);
  const auto s = p->get_summary();
  EXPECT_EQ(s.cash, 123.0);
  ASSERT_EQ(s.positions.size(), 1u);
  EXPECT_EQ(s.positions[0], (ps::PositionRecord{"B", 3, 7.0}));
  EXPECT_FALSE(p->get_position("A").has_value());
}

TEST_F(PortfolioServiceTest, TheAccountFileNotedIsKeptForgottenAndResetAway) {
  {
    auto p = open(1'000.0);
    EXPECT_FALSE(p->saved_account_file().has_value());
    trade(*p, "BUY", "A", 5, 10.0);
    p->note_account_file({"u-b.json", "", p->bookings()});
    EXPECT_EQ(p->saved_account_file(), "u-b.json");
  }
  {
    auto p = open();
    EXPECT_EQ(p->saved_account_file(), "u-b.json") << "stored when the service closed";
    p->forget_account_file();
    EXPECT_FALSE(p->saved_account_file().has_value());
  }
  {
    auto p = open();
    EXPECT_FALSE(p->saved_account_file().has_value()) << "forgotten at once";
    p->note_account_file({"u-b.json", "", p->bookings()});
    p->reset_book(2'000.0);
    EXPECT_FALSE(p->saved_account_file().has_value());
    EXPECT_EQ(p->unsaved_bookings(), 1);
    const auto s = p->get_summary();
    EXPECT_EQ(s.cash, 2'000.0);
    EXPECT_TRUE(s.positions.empty());
    EXPECT_EQ(p->get_booked_trades().size(), 1u) << "the history stays";
  }
  auto p = open();
  EXPECT_FALSE(p->saved_account_file().has_value());
  EXPECT_EQ(p->get_summary().cash, 2'000.0);
}

TEST_F(PortfolioServiceTest, AResetStartsTheWholeBookOverAndMarksWhereItDid) {
  {
    auto p = open(1'000.0);
    trade(*p, "BUY", "A", 5, 10.0);
    trade(*p, "SELL", "A", 2, 20.0);
    ASSERT_GT(p->get_summary().realized_pnl, 0.0);
    EXPECT_EQ(p->get_current_trades().size(), 2u) << "never reset: every trade counts";
    p->reset_book(2'000.0);
    const auto s = p->get_summary();
    EXPECT_EQ(s.cash, 2'000.0);
    EXPECT_TRUE(s.positions.empty());
    EXPECT_EQ(s.realized_pnl, 0.0) << "the realised profit goes with the book";
    EXPECT_EQ(p->initial_cash(), 2'000.0) << "returns are measured from the reset cash";
    EXPECT_TRUE(p->get_current_trades().empty());
    trade(*p, "BUY", "B", 1, 10.0);
  }
  auto p = open(5.0);
  EXPECT_EQ(p->initial_cash(), 2'000.0);
  EXPECT_EQ(p->get_booked_trades().size(), 3u) << "the history stays";
  const auto current = p->get_current_trades();
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].symbol, "B");
}

// The records of the account file's writes: the write begun is stored at once (a process
// killed after it finds it), its finish and the file found at start-up with the next write,
// and what the user removed from what was never written is told by the name and count.
TEST_F(PortfolioServiceTest, TheAccountFileWritesAreRecordedBeginningAndEnd) {
  const auto stored_write = [&] {
    SQLite::Database sql((dir_ / "bot.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(sql, "SELECT write_file, write_digest, write_bookings FROM account");
    q.executeStep();
    return q.getColumn(0).isNull()
               ? std::optional<ps::AccountFileRecord>()
               : ps::AccountFileRecord{q.getColumn(0).getString(), q.getColumn(1).getString(),
                                       q.getColumn(2).getInt64()};
  };
  // Past 2^63 and with a birth time, as a file system may give them.
  const stelvo::common::files::FolderIdentity folder{
      .device = 0xfd01, .inode = 0xfffffffffffffff0u, .birth_ns = 1'700'000'000'123'456'789};
  {
    auto p = open(1'000.0);
    EXPECT_FALSE(p->account_file_write().has_value());
    trade(*p, "BUY", "A", 5, 10.0);
    p->note_account_write("u-b.json", "d1", p->bookings());
    EXPECT_EQ(stored_write(), (ps::AccountFileRecord{"u-b.json", "d1", 1})) << "stored at once";
    EXPECT_FALSE(p->account_file_saved().has_value()) << "not finished yet";
    p->note_account_written(folder);
    EXPECT_EQ(p->account_file_saved(), (ps::AccountFileRecord{"u-b.json", "d1", 1, folder}));
    EXPECT_EQ(p->unsaved_bookings(), 0);
  }
  {
    auto p = open();
    EXPECT_EQ(p->account_file_saved(), (ps::AccountFileRecord{"u-b.json", "d1", 1, folder}))
        << "stored when the service closed";
    p->forget_account_file();
    EXPECT_FALSE(p->account_file_saved().has_value());
    EXPECT_EQ(p->account_file_write(), (ps::AccountFileRecord{"u-b.json", "d1", 1}))
        << "the write begun stays: a file equal to it is the engine's own";
    p->note_account_file({"u-b.json", "d2", 1});
  }
  auto p = open();
  EXPECT_EQ(p->account_file_saved(), (ps::AccountFileRecord{"u-b.json", "d2", 1}));
  const auto [summary, bookings] = p->summary_and_bookings();
  EXPECT_EQ(bookings, 1);
  EXPECT_EQ(summary.positions.size(), 1u);
}

// A database made before the folder of the account file was kept opens: the columns are added
// and its record of the last finished write holds no folder.
TEST_F(PortfolioServiceTest, ADatabaseWithoutTheFolderColumnsOpensWithARecordWithoutAFolder) {
  {
    auto p = open(1'000.0);
    trade(*p, "BUY", "A", 5, 10.0);
    p->note_account_write("u-b.json", "d1", p->bookings());
    p->note_account_written(stelvo::common::files::FolderIdentity{.device = 1, .inode = 2});
  }
  {
    SQLite::Database sql((dir_ / "bot.db").string(), SQLite::OPEN_READWRITE);
    for (const char* column :
         {"account_folder_device", "account_folder_inode", "account_folder_birth"}) {
      sql.exec(fmt::format("ALTER TABLE account DROP COLUMN {}", column));
    }
  }
  {
    auto p = open();
    EXPECT_EQ(p->account_file_saved(), (ps::AccountFileRecord{"u-b.json", "d1", 1}));
    p->note_account_write("u-b.json", "d2", p->bookings());
    p->note_account_written(stelvo::common::files::FolderIdentity{.device = 3, .inode = 4});
  }
  EXPECT_EQ(open()->account_file_saved(),
            (ps::AccountFileRecord{"u-b.json", "d2", 1,
                                   stelvo::common::files::FolderIdentity{.device = 3, .inode = 4}}));
}

TEST_F(PortfolioServiceTest, ADatabaseHoldsBookingsByItsCountOrItsRows) {
  struct Case {
    const char* name;
    std::function<void(PortfolioService&)> book;
    const char* old_counters;  // SQL run on the closed file, as a database made before the
                               // counters existed would read
    bool holds;
  } cases[] = {
      {"new", [](PortfolioService&) {}, nullptr, false},
      {"a cash booking", [](PortfolioService& p) { p.apply_cash_adjustment(5.0); }, nullptr, true},
      {"trades, counted 0",
       [](PortfolioService& p) {
         trade(p, "BUY", "A", 5, 10.0);
         trade(p, "SELL", "A", 5, 10.0);
       },
       "UPDATE account SET bookings = 0, saved_bookings = 0", true},
      {"a position row, counted 0",
       [](PortfolioService& p) { p.upsert_position("A", 5, 10.0); },
       "UPDATE account SET bookings = 0, saved_bookings = 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "bot.db");
    std::filesystem::remove(dir_ / "bot.db-wal");
    std::filesystem::remove(dir_ / "bot.db-shm");
    {
      auto p = open();
      c.book(*p);
    }
    if (c.old_counters) {
      SQLite::Database db((dir_ / "bot.db").string(), SQLite::OPEN_READWRITE);
      db.exec(c.old_counters);
    }
    EXPECT_EQ(open()->holds_bookings(), c.holds);
  }
}

TEST(PortfolioDbUrl, AcceptsOnlySqliteFileUrls) {
  EXPECT_EQ(ps::db_path_from_url("sqlite:///user_data/portfolios/default.db"),
            "user_data/portfolios/default.db");
  EXPECT_EQ(ps::db_path_from_url("sqlite:////tmp/x.db"), "/tmp/x.db");
  for (const char* bad : {"", "postgres://host/db", "sqlite://x.db", "sqlite:///",
                          "sqlite:///:memory:", "sqlite:///folder/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ps::db_path_from_url(bad), std::invalid_argument);
  }
  // A NUL would make SQLite open the file named by the text before it.
  try {
    (void)ps::db_path_from_url(std::string("sqlite:///bot.db\0.backup", 24));
    ADD_FAILURE() << "accepted a NUL byte";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("sqlite:///bot.db\\x00"));
    EXPECT_THAT(e.what(), HasSubstr("NUL byte"));
  }
}

TEST(PortfolioDbUrl, MissingFolderIsARuntimeErrorNamingTheFile) {
  stelvo::test::TempDir dir;
  const auto path = dir / "missing" / "bot.db";
  try {
    PortfolioService p({.db_url = "sqlite:///" + path.string()});
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(path.string()));
  }
}

// A batch leaves the store exactly as the same fills booked one by one: rows, ids, cash,
// realised profit and positions (one closed and reopened, one closed for good), across more
// rows than one insert statement carries (64); a refused fill in the middle books nothing.
TEST_F(PortfolioServiceTest, ABatchBooksWhatSingleFillsBook) {
  std::vector<ps::RecordTradeOptions> fills;
  std::map<std::string, std::int64_t> held;
  for (int k = 0; k < 80; ++k) {
    const std::string symbol = (k / 2) % 3 == 0 ? "HBL" : "OGDC";
    const bool buy = k % 2 == 0;
    // Fill 59 sells all the OGDC held; the next OGDC buy opens it again.
    const std::int64_t qty = buy ? 30 + k % 7 : (k == 59 ? held[symbol] : 30);
    held[symbol] += buy ? qty : -qty;
    fills.push_back({.ts = pkt(4, 10, k % 60),
                     .symbol = symbol,
                     .side = buy ? "BUY" : "SELL",
                     .quantity = qty,
                     .price = 50.0 + 0.37 * (k % 11),
                     .fees = 0.013 * k});
  }
  fills.push_back({.ts = pkt(5, 10), .symbol = "LUCK", .side = "BUY", .quantity = 10, .price = 700.5, .fees = 1.0});
  fills.push_back({.ts = pkt(5, 11), .symbol = "LUCK", .side = "SELL", .quantity = 10, .price = 705.25, .fees = 1.1});

  auto single = std::make_unique<PortfolioService>(ps::PortfolioServiceOptions{
      .db_url = "sqlite:///" + (dir_ / "single.db").string(), .initial_cash = 100'000.0, .clock = clock_});
  std::vector<ps::Trade> one_by_one;
  for (const auto& f : fills) one_by_one.push_back(single->record_trade(f));
  auto batch = open(100'000.0);
  const auto batched = batch->record_trades(fills);

  EXPECT_EQ(batched, one_by_one);
  EXPECT_EQ(batch->get_trades(1000), single->get_trades(1000));
  const auto a = batch->get_summary(), b = single->get_summary();
  EXPECT_EQ(a.cash, b.cash);
  EXPECT_EQ(a.realized_pnl, b.realized_pnl);
  EXPECT_EQ(a.positions, b.positions);
  EXPECT_FALSE(batch->get_position("LUCK").has_value());

  // A sell beyond the shares held, after a fill that would have gone through.
  const std::vector<ps::RecordTradeOptions> refused = {
      {.ts = pkt(6, 10), .symbol = "OGDC", .side = "BUY", .quantity = 1, .price = 50.0},
      {.ts = pkt(6, 11), .symbol = "HBL", .side = "SELL", .quantity = 1'000'000, .price = 50.0}};
  EXPECT_THROW(batch->record_trades(refused), std::invalid_argument);
  EXPECT_EQ(batch->get_trades(1000).size(), fills.size());
  EXPECT_EQ(batch->get_summary().cash, a.cash);
}

}  // namespace
