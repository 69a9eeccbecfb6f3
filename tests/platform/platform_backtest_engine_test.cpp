#include "stelvo/platform/backtest_engine.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/data/csv_bars.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/trader_core/strategies/momentum.hpp"
#include "stelvo/trader_core/utils/risk.hpp"
#include "support/log_capture.hpp"
#include "stelvo/trader_core/data/sources.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/strategy_bridge.hpp"
#include "support/rest_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace bt = stelvo::platform::backtest_engine;
namespace st = stelvo::platform::settings;
using stelvo::platform::frames::BarFrame;
using stelvo::platform::frames::SignalFrame;
using stelvo::trader_core::data::candle_frame::CandleFrame;
using stelvo::trader_core::data::candle_frame::CandleFrameMap;

namespace {

// Answers 1 or -1 on the bars of the given exchange dates, 0 elsewhere.
class ScriptedStrategy : public stelvo::platform::strategy::BaseStrategy {
 public:
  explicit ScriptedStrategy(std::map<std::string, int> signals) : signals_(std::move(signals)) {}
  SignalFrame generate_signals(const BarFrame& table) override {
    passes.push_back(table.size());
    auto frame = SignalFrame::from_bars(table);
    auto& col = frame.signal();
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto day = stelvo::common::datetime::date_isoformat(table.time_at(i).date());
      if (const auto it = signals_.find(day); it != signals_.end()) col[i] = it->second;
    }
    return frame;
  }
  bool _precompute_signals_ok() const override { return true; }
  std::vector<std::size_t> passes;  // rows of each full-range pass

 private:
  std::map<std::string, int> signals_;
};

struct Engine : ::testing::Test {
  stelvo::test::TempDir dir;
  bt::BacktestConfig config(const std::string& csv) {
    bt::BacktestConfig c;
    c.csv_path = (dir / "bars.csv").string();
    stelvo::test::write_file(dir / "bars.csv", csv);
    c.work_dir = dir / "work";
    c.initial_cash = 100'000.0;
    c.position_notional = 50'000.0;
    return c;
  }
};

TEST_F(Engine, MarketEntryAndSignalExitByHand) {
  auto c = config(
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-01,OGDC,100,101,99,100,1000\n"
      "2026-06-02,OGDC,102,103,101,102,1000\n"
      "2026-06-03,OGDC,104,106,103,105,1000\n"
      "2026-06-04,OGDC,103,104,100,101,1000\n"
      "2026-06-05,OGDC,101,101,101,101,1000\n");
  c.enable_detailed_fees = false;
  c.commission_pct_notional = 0.001;
  bt::BacktestEngine engine({"ogdc"},
                            std::make_shared<ScriptedStrategy>(std::map<std::string, int>{
                                {"2026-06-01", 1}, {"2026-06-03", -1}}),
                            c, "hand");
  std::vector<int> percents;
  const auto r = engine.run("2026-06-01", "2026-06-05",
                            [&](int p, const std::string&) { percents.push_back(p); });
  // 500 shares (50,000 / the signal close 100) at the next open 102 for 51,000 + 51.00;
  // sold on the bar after the sell signal at its open 103 for 51,500 − 51.50.
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].side, "BUY");
  EXPECT_EQ(r.trades[0].quantity, 500);
  EXPECT_EQ(r.trades[0].price, 102.0);
  EXPECT_EQ(r.trades[0].ts.isoformat(), "2026-06-02T00:00:00+00:00");
  EXPECT_EQ(r.trades[1].price, 103.0);
  EXPECT_EQ(r.trades[1].reason, "SIGNAL_EXIT");
  EXPECT_NEAR(r.trades[1].realized_pnl, 448.5, 1e-9);
  EXPECT_DOUBLE_EQ(r.final_equity, 100'397.5);
  EXPECT_DOUBLE_EQ(r.fee_summary.total_commission, 102.5);
  EXPECT_EQ(r.bars, 5u);
  EXPECT_EQ(r.equity_values[1], 100'000.0 - 51.0);  // marked at the close 102
  EXPECT_EQ(percents.back(), 100);
  // The portfolio file holds the same account.
  const auto summary = engine.portfolio().get_summary();
  EXPECT_DOUBLE_EQ(summary.cash, 100'397.5);
  EXPECT_EQ(engine.portfolio().get_trades(10).size(), 2u);
  // Buy-and-hold beside it: 500 shares at the first open 100 (per-symbol allocation is
  // the whole cash here: 999 shares), sold at 101.
  EXPECT_EQ(r.benchmark.symbols_used, std::vector<std::string>{"OGDC"});
  EXPECT_EQ(r.to_json()["benchmark"]["trades_count"], 2);
}

TEST_F(Engine, StopLossTakeProfitAndTheGapExit) {
  auto c = config(
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-15,HBL,100,100,100,100,1000\n"
      "2026-06-16,HBL,100,101,99,100,1000\n"   // entry at 100, bracket 95 / 110
      "2026-06-17,HBL,97,98,94,96,1000\n"      // opens above the stop, trades to 94: out at 95
      "2026-06-18,HBL,100,100,100,100,1000\n"  // buy signal again
      "2026-06-19,HBL,100,104,99,103,1000\n"   // entry at 100; last bar before the gap: out at 103
      "2026-06-30,HBL,90,90,90,90,1000\n");
  c.enable_detailed_fees = false;
  c.stop_loss_pct = 5.0;
  c.take_profit_pct = 10.0;
  auto strategy = std::make_shared<ScriptedStrategy>(std::map<std::string, int>{
      {"2026-06-15", 1}, {"2026-06-18", 1}, {"2026-06-30", 1}});
  bt::BacktestEngine engine({"HBL"}, strategy, c);
  const auto r = engine.run("2026-06-15", "2026-06-30");
  // The look-back never spans the gap: one pass over the five bars before it, one after.
  EXPECT_EQ(strategy->passes, (std::vector<std::size_t>{5, 1}));
  ASSERT_EQ(r.trades.size(), 4u);
  EXPECT_EQ(r.trades[1].reason, "SL");
  EXPECT_EQ(r.trades[1].price, 95.0);
  EXPECT_EQ(r.trades[3].reason, "GAP_EXIT");
  EXPECT_EQ(r.trades[3].price, 103.0);
  EXPECT_EQ(r.trades[3].ts.isoformat(), "2026-06-19T00:00:00+00:00");
  // 500 × (95 − 100) + 500 × (103 − 100); no fees in this model; the last signal has no
  // following bar, so nothing is open at the end.
  EXPECT_DOUBLE_EQ(r.final_equity, 100'000.0 - 2'500.0 + 1'500.0);
}

// A second engine on the bot id and work folder of an engine still open refuses before it
// removes anything: the first engine's book stays whole in its file. Once the first is gone,
// a new engine starts from a new account.
TEST_F(Engine, ASecondEngineOnAnOpenBookLeavesItsFilesAlone) {
  const auto c = config(
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-01,OGDC,100,101,99,100,1000\n"
      "2026-06-02,OGDC,102,103,101,102,1000\n"
      "2026-06-03,OGDC,104,106,103,105,1000\n");
  const auto strategy =
      std::make_shared<ScriptedStrategy>(std::map<std::string, int>{{"2026-06-01", 1}});
  const auto db = c.work_dir / "backtest_same.db";
  std::size_t booked = 0;
  {
    bt::BacktestEngine first({"OGDC"}, strategy, c, "same");
    booked = first.run("2026-06-01", "2026-06-03").trades.size();
    ASSERT_EQ(booked, 2u);  // the entry and the sale at the end
    try {
      bt::BacktestEngine second({"OGDC"}, strategy, c, "same");
      ADD_FAILURE() << "a second engine opened a book that is open";
    } catch (const std::runtime_error& e) {
      const std::string said = e.what();
      EXPECT_NE(said.find("in use by another engine"), std::string::npos) << said;
      EXPECT_NE(said.find(db.string()), std::string::npos) << said;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_TRUE(std::filesystem::exists(db.string() + suffix)) << suffix;
    }
  }
  {
    // What the first engine booked is in its file, read by a service of its own.
    stelvo::platform::portfolio_service::PortfolioService book({.db_url = "sqlite:///" + db.string()});
    EXPECT_EQ(book.get_trades(10).size(), booked);
  }
  bt::BacktestEngine next({"OGDC"}, strategy, c, "same");
  EXPECT_TRUE(next.portfolio().get_trades(10).empty());
  EXPECT_DOUBLE_EQ(next.portfolio().cash(), c.initial_cash);
}

TEST_F(Engine, LimitEntryWithVolumeCapAndDetailedFees) {
  auto c = config(
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-01,LUCK,100,100,100,100,1000\n"
      "2026-06-02,LUCK,101,102,100.5,101,1000\n"  // limit 99 not reached
      "2026-06-03,LUCK,100,100,98,99,2000\n"      // fills 200 at 99 (10 % of 2,000)
      "2026-06-04,LUCK,98,99,97,98,3000\n"        // fills 300 at the open 98
      "2026-06-05,LUCK,100,100,99,100,0\n");      // no volume: no cap, the rest fills
  c.entry_order_kind = bt::EntryOrderKind::LIMIT;
  c.entry_limit_offset_pct = 1.0;
  c.use_volume_caps = true;
  c.participation_rate = 0.1;
  c.position_notional = 50'000.0;
  c.enable_cdc_custody_fee = false;
  c.liquidate_at_end = false;
  bt::BacktestEngine engine({"LUCK"},
                            std::make_shared<ScriptedStrategy>(std::map<std::string, int>{{"2026-06-01", 1}}),
                            c);
  const auto r = engine.run("2026-06-01", "2026-06-05");
  // Limit 99 sized to floor(50,000 / 99) = 505 shares.
  ASSERT_EQ(r.trades.size(), 3u);
  EXPECT_EQ(r.trades[0].quantity, 200);
  EXPECT_EQ(r.trades[0].price, 99.0);
  EXPECT_EQ(r.trades[1].quantity, 300);
  EXPECT_EQ(r.trades[1].price, 98.0);
  EXPECT_EQ(r.trades[2].quantity, 5);
  EXPECT_EQ(r.trades[2].price, 99.0);  // the last bar opens at 100: the limit fills at 99
  // The CDC minimum is charged once per order, on its first fill.
  EXPECT_DOUBLE_EQ(r.trades[0].cdc_fee, 5.0);
  EXPECT_NEAR(r.trades[1].cdc_fee, 300 * 98 * 0.000036, 1e-12);
  EXPECT_NEAR(r.trades[0].commission, 200 * 99 * 0.0015, 1e-12);
}

TEST_F(Engine, OptionsAndRefusals) {
  const auto c = bt::BacktestConfig::from_options(
      {{"initial_cash", 5000.0}, {"csv_path", "x.csv"}, {"entry_order_kind", "STOP_LIMIT"},
       {"csv_column_mapping", {{"timestamp", "t"}, {"close", "c"}}}, {"min_lot", nullptr}});
  EXPECT_EQ(c.initial_cash, 5000.0);
  EXPECT_EQ(c.entry_order_kind, bt::EntryOrderKind::STOP_LIMIT);
  EXPECT_EQ(c.csv_column_mapping->close, "c");
  EXPECT_THROW(bt::BacktestConfig::from_options({{"intial_cash", 1.0}}),
               stelvo::platform::errors::TypeError);
  EXPECT_THROW(bt::BacktestConfig::from_options({{"entry_order_kind", "ICEBERG"}}),
               std::invalid_argument);
  EXPECT_THROW(bt::BacktestConfig::from_options({{"same_minute_conflict", "TP_FIRST"}}),
               std::invalid_argument);
  EXPECT_THROW(bt::BacktestConfig::from_options({{"data_source", "web"}}), std::invalid_argument);
  bt::BacktestConfig client;
  client.work_dir = dir / "work";
  bt::BacktestEngine engine({"OGDC"}, std::make_shared<ScriptedStrategy>(std::map<std::string, int>{}),
                            client);
  {
    // The default source is the client one; without a backend URL its client cannot be
    // made, and that error reaches the caller.
    st::ScopedSettings no_backend(std::make_shared<st::Settings>());
    try {
      engine.run("2026-06-01");
      FAIL() << "no backend URL is configured";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("backend URL"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(engine.execute_immediate("OGDC", "BUY", 1)["success"], false);
  EXPECT_THROW(bt::BacktestEngine({"OGDC"}, std::make_shared<ScriptedStrategy>(std::map<std::string, int>{}),
                                  client, "../x"),
               std::invalid_argument);
}

TEST_F(Engine, FineBarsDecideTheEntryInsideTheBar) {
  auto c = config(
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-01,OGDC,100,100,100,100,1000\n"
      "2026-06-02,OGDC,100,101,97,100,1000\n"
      "2026-06-03,OGDC,100,100,100,100,1000\n");
  c.enable_detailed_fees = false;
  c.entry_order_kind = bt::EntryOrderKind::LIMIT;
  c.entry_limit_offset_pct = 2.0;  // limit 98
  c.finebar_fill_resolution = true;
  c.liquidate_at_end = false;
  bt::BacktestEngine engine({"OGDC"},
                            std::make_shared<ScriptedStrategy>(std::map<std::string, int>{{"2026-06-01", 1}}),
                            c);
  // Minute rows of 2 June: the second minute opens below the limit, at 97.5.
  engine.set_candle_loader([](auto&&...) {
    CandleFrame f;
    f.push_back({"2026-06-02T04:30:00+00:00", 100, 101, 99, 100, 100});
    f.push_back({"2026-06-02T04:31:00+00:00", 97.5, 98, 97, 97.8, 100});
    CandleFrameMap m;
    m.set("OGDC", f);
    return m;
  });
  const auto r = engine.run("2026-06-01", "2026-06-03");
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].price, 97.5);  // the whole-bar rule would have given the limit, 98
  EXPECT_EQ(r.trades[0].ts.isoformat(), "2026-06-02T04:31:00+00:00");
}

// A source may hand over the bar instants beside the texts; without them the engine reads
// the texts, in whatever order the rows come. Both give the same run.
TEST_F(Engine, BarsWithTheirInstantsOrAsTextsInAnyOrderRunAlike) {
  auto c = config("date,close\n2026-06-01,1\n");
  c.enable_detailed_fees = false;
  c.commission_pct_notional = 0.001;
  using stelvo::common::datetime::Instant;
  const auto at = [](int day) {
    return Instant{date::sys_days{date::year{2026} / 6 / day}} - std::chrono::hours(5);
  };
  CandleFrame in_order;
  std::vector<Instant> instants;
  const double prices[][4] = {{100, 101, 99, 100}, {102, 103, 101, 102}, {104, 106, 103, 105},
                              {103, 104, 100, 101}, {101, 101, 101, 101}};
  for (int d = 1; d <= 5; ++d) {
    const auto& p = prices[d - 1];
    in_order.push_back({fmt::format("2026-06-0{}T00:00:00+05:00", d), p[0], p[1], p[2], p[3], 1000});
    instants.push_back(at(d));
  }
  CandleFrame shuffled;
  for (const std::size_t i : {3u, 0u, 4u, 2u, 1u}) shuffled.append_row(in_order, i);

  const auto run_with = [&](std::shared_ptr<bt::BacktestBars> bars) {
    bt::BacktestEngine engine({"OGDC"},
                              std::make_shared<ScriptedStrategy>(std::map<std::string, int>{
                                  {"2026-06-01", 1}, {"2026-06-03", -1}}),
                              c, "instants");
    engine.set_bar_loader([bars](auto&&...) { return bars; });
    return engine.run("2026-06-01", "2026-06-05");
  };
  auto with_instants = std::make_shared<bt::BacktestBars>();
  with_instants->frames.set("OGDC", in_order);
  with_instants->instants.emplace("OGDC", instants);
  auto texts_only = std::make_shared<bt::BacktestBars>();
  texts_only->frames.set("OGDC", shuffled);
  const auto a = run_with(with_instants);
  const auto b = run_with(texts_only);
  ASSERT_EQ(a.trades.size(), 2u);
  EXPECT_EQ(a.trades[0].price, 102.0);
  EXPECT_EQ(a.trades[0].ts.isoformat(), "2026-06-01T19:00:00+00:00");
  EXPECT_DOUBLE_EQ(a.final_equity, 100'397.5);
  EXPECT_EQ(a.to_json(), b.to_json());
  EXPECT_EQ(a.equity_times, b.equity_times);

  with_instants->instants["OGDC"].pop_back();
  try {
    run_with(with_instants);
    FAIL() << "a short instants column was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The bar source gave 4 instants for the 5 bars of OGDC.");
  }
}

// A file with the date and the time in two columns: the date is detected as the bar time,
// so every day repeats it. Each day's first row is kept, the symbol goes on to its later
// days, and a warning counts the rows left out.
TEST_F(Engine, ARepeatedTimeKeepsItsFirstRowAndTheSymbolGoesOn) {
  std::string csv = "date,time,symbol,open,high,low,close,volume\n";
  for (int d = 1; d <= 5; ++d) {
    for (const char* t : {"09:30", "09:31"}) {
      const int bump = t[4] == '1' ? 50 : 0;  // the later row of a day is far off
      csv += fmt::format("2026-06-0{},{},OGDC,{},{},{},{},1000\n", d, t, 100 + d + bump,
                         101 + d + bump, 99 + d + bump, 100 + d + bump);
    }
    csv += fmt::format("2026-06-0{},09:30,HBL,50,50,50,50,1000\n", d);
  }
  auto c = config(csv);
  c.enable_detailed_fees = false;
  stelvo::test::LogCapture log("stelvo.platform.backtest_engine");
  bt::BacktestEngine engine({"OGDC", "HBL"},
                            std::make_shared<ScriptedStrategy>(std::map<std::string, int>{
                                {"2026-06-01", 1}, {"2026-06-03", -1}}),
                            c, "repeats");
  const auto r = engine.run("2026-06-01", "2026-06-05");
  EXPECT_EQ(r.bars, 10u);  // five days of each symbol
  // OGDC and HBL both buy at the second day's open and sell at the fourth's: the first
  // rows' prices (102 and 104 for OGDC), not the later rows'.
  ASSERT_EQ(r.trades.size(), 4u);
  EXPECT_EQ(r.trades[0].symbol, "OGDC");
  EXPECT_EQ(r.trades[0].price, 102.0);
  EXPECT_EQ(r.trades[2].symbol, "OGDC");
  EXPECT_EQ(r.trades[2].price, 104.0);
  EXPECT_EQ(r.trades[2].ts.isoformat(), "2026-06-04T00:00:00+00:00");
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_NE(log.lines()[0].find("OGDC: 5 rows repeat an earlier time"), std::string::npos);
  EXPECT_NE(log.lines()[0].find("merge the date and time columns into one first"),
            std::string::npos);
}

TEST_F(Engine, SymbolsWithoutBarsInTheFileAreSkippedOtherFailuresEndTheRun) {
  const std::string csv =
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-01,OGDC,100,101,99,100,1000\n"
      "2026-06-02,OGDC,102,103,101,102,1000\n"
      "2026-05-04,HBL,50,50,50,50,1000\n";
  auto c = config(csv);
  const auto strategy = std::make_shared<ScriptedStrategy>(std::map<std::string, int>{});
  {
    stelvo::test::LogCapture log("stelvo.platform.backtest_engine");
    bt::BacktestEngine engine({"OGDC", "XYZ", "HBL"}, strategy, c, "skips");
    const auto r = engine.run("2026-06-01", "2026-06-02");
    EXPECT_EQ(r.symbols, std::vector<std::string>{"OGDC"});
    EXPECT_EQ(r.skipped_symbols, (std::vector<std::string>{"XYZ", "HBL"}));
    EXPECT_NE(bt::format_report(r).find("Skipped (no bars): XYZ, HBL"), std::string::npos);
    EXPECT_NE(log.text().find("Skipping XYZ: No data found for symbol XYZ in CSV"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("Skipping HBL: it has no bar in the window from 2026-06-01 to "
                              "2026-06-02; its rows run from 2026-05-04T00:00:00+00:00 to "
                              "2026-05-04T00:00:00+00:00."),
              std::string::npos)
        << log.text();
  }
  // No symbol with bars: the run fails.
  bt::BacktestEngine none({"XYZ"}, strategy, c, "none");
  EXPECT_THROW(none.run("2026-06-01", "2026-06-02"), stelvo::platform::errors::DataProviderError);
  // Any other failure of the file ends the run.
  c.csv_column_mapping = stelvo::data::csv_bars::CSVColumnMapping("date", {}, {}, {}, {}, "nope");
  bt::BacktestEngine wrong({"OGDC"}, strategy, c, "wrong");
  try {
    wrong.run("2026-06-01", "2026-06-02");
    FAIL() << "a missing close column was passed over";
  } catch (const stelvo::platform::errors::DataProviderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Close column 'nope' not found in CSV.", 0), 0u) << e.what();
  }
}

// The CSV loader: the symbols a file settles (its symbol column in the order of first rows,
// or its one series under the file's name), the open ends of the window, and one warning per
// kind of cell passed over, per symbol, with the count and the first cell.
TEST_F(Engine, CsvLoaderSettlesSymbolsAndWindowAndSaysWhatItPassedOver) {
  auto c = config(
      "date,symbol,close,volume\n"
      "2026-06-02,UBL,10,\"1,000\"\n"
      "2026-06-01T09:30:00,HBL,1,5\n"
      "02/06/2026,HBL,2,5\n"
      "2026-06-03,HBL,-,5\n"
      "2026-06-04,HBL,4,5\n"
      "2026-06-05,UBL,11,x\n");
  stelvo::test::LogCapture log("stelvo.platform.backtest_engine");
  const auto all = bt::load_csv_bars(c, {}, {}, {});
  EXPECT_EQ(all.symbols, (std::vector<std::string>{"UBL", "HBL"}));
  EXPECT_EQ(stelvo::data::csv_bars::detail::time_text({*all.first, 0}), "2026-06-01T09:30:00+00:00");
  EXPECT_EQ(stelvo::data::csv_bars::detail::time_text({*all.last, 0}), "2026-06-05T00:00:00+00:00");
  EXPECT_EQ(all.bars->columns.at("UBL").size(), 2u);
  EXPECT_EQ(all.bars->columns.at("HBL").size(), 2u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << log.text();
  EXPECT_NE(lines[0].find("UBL: 2 volume cells of '"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the first '1,000'"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("HBL: left out 1 row of '"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("whose time did not read, the first '02/06/2026'"), std::string::npos);
  EXPECT_NE(lines[2].find("HBL: left out 1 row of '"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("whose close did not read as a positive number, the first '-'"), std::string::npos);
  EXPECT_NE(lines[3].find("HBL: 1 time of '"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("add the offset: '2026-06-01T09:30:00+05:00'"), std::string::npos);

  // One bound: the other end is the file's; the rows outside are counted in one line.
  log.clear();
  const auto from = bt::load_csv_bars(c, {"hbl", "HBL"}, "2026-06-02", {});
  EXPECT_EQ(from.symbols, std::vector<std::string>{"HBL"});
  EXPECT_EQ(from.bars->columns.at("HBL").size(), 1u);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_NE(log.lines().back().find("Left out 1 row of '"), std::string::npos) << log.text();
  EXPECT_NE(log.lines().back().find("outside the window from 2026-06-02 on"), std::string::npos);
  // No bar left: the file's own times of the symbols.
  try {
    bt::load_csv_bars(c, {"HBL"}, {}, "2026-05-31");
    ADD_FAILURE() << "no bars, no failure";
  } catch (const stelvo::platform::errors::DataProviderError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "No bars for any of the symbols ['HBL'] up to 2026-05-31 in '" + *c.csv_path +
                  "': the file's bars of them run from 2026-06-01T09:30:00+00:00 to "
                  "2026-06-04T00:00:00+00:00."),
              std::string::npos)
        << e.what();
  }

  // A file without a symbol column: one series, the one symbol asked for or the file's name.
  stelvo::test::write_file(dir / "ogdc.csv", "date,close\n2026-06-01,1\n2026-06-02,2\n");
  c.csv_path = (dir / "ogdc.csv").string();
  EXPECT_EQ(bt::load_csv_bars(c, {}, {}, {}).symbols, std::vector<std::string>{"OGDC"});
  const auto named = bt::load_csv_bars(c, {"luck"}, {}, {});
  EXPECT_EQ(named.symbols, std::vector<std::string>{"LUCK"});
  EXPECT_EQ(named.bars->columns.at("LUCK").size(), 2u);
  EXPECT_THROW(bt::load_csv_bars(c, {"LUCK", "HBL"}, {}, {}), stelvo::platform::errors::DataProviderError);
  stelvo::test::write_file(dir / "two words.csv", "date,close\n2026-06-01,1\n");
  c.csv_path = (dir / "two words.csv").string();
  EXPECT_THROW(bt::load_csv_bars(c, {}, {}, {}), std::invalid_argument);
  EXPECT_EQ(bt::load_csv_bars(c, {"X"}, {}, {}).symbols, std::vector<std::string>{"X"});
}

// A run takes finite positive prices only: a close that is not drops its row, an open, high
// or low that is not takes the close, a volume that is not a number of 0 or more counts as 0;
// each is counted in its warning (per column, with the lines), as are rows without a symbol.
// A symbol whose rows give no bar is skipped and said; asked for by name, it fails the load.
// When no bar is left, the failure says why: closes that did not read (naming the column), or
// symbols the file does not have (listing those it has); a symbol in a warning is shown
// escaped, whole line and all.
TEST_F(Engine, CsvLoaderTakesFinitePositivePricesAndSaysWhyNoBarIsLeft) {
  auto c = config(
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-01,HBL,nan,inf,-1,10,inf\n"
      "2026-06-02,HBL,11,12,10,nan,5\n"
      "2026-06-03,HBL,11,12,10,-inf,5\n"
      "2026-06-04,HBL,11,12,10,0,5\n"
      "2026-06-05,HBL,11,12,10,-2,5\n"
      "2026-06-08,HBL,12,13,0,12,\n"
      "2026-06-09,,12,13,11,12,5\n"
      "2026-06-09,UBL,1,1,1,-,5\n");
  stelvo::test::LogCapture log("stelvo.platform.backtest_engine");
  const auto all = bt::load_csv_bars(c, {}, {}, {});
  EXPECT_EQ(all.symbols, (std::vector<std::string>{"HBL", "UBL"}));
  const auto& hbl = all.bars->columns.at("HBL");
  ASSERT_EQ(hbl.size(), 2u);
  EXPECT_EQ(hbl.close, (std::vector<double>{10, 12}));
  EXPECT_EQ(hbl.open, (std::vector<double>{10, 12}));
  EXPECT_EQ(hbl.high, (std::vector<double>{10, 13}));
  EXPECT_EQ(hbl.low, (std::vector<double>{10, 12}));
  EXPECT_EQ(hbl.volume, (std::vector<double>{0, 0}));
  EXPECT_EQ(all.bars->columns.at("UBL").size(), 0u);
  auto lines = log.lines();
  const std::string file = "'" + *c.csv_path + "'";
  const std::vector<std::string> said = {
      "Left out 1 row of " + file + " whose symbol cell (column 'symbol') is empty (line 8).",
      "HBL: left out 4 rows of " + file + " whose close did not read as a positive number, the "
      "first 'nan' (lines 3, 4, 5 and 1 more).",
      "HBL: 1 open cell of " + file + " (column 'open') did not read as positive numbers and "
      "took the close of their row, the first 'nan' (line 2).",
      "HBL: 1 high cell of " + file + " (column 'high') did not read as positive numbers and "
      "took the close of their row, the first 'inf' (line 2).",
      "HBL: 2 low cells of " + file + " (column 'low') did not read as positive numbers and "
      "took the close of their row, the first '-1' (lines 2 and 7).",
      "HBL: 2 volume cells of " + file + " did not read as numbers of 0 or more and count as 0, "
      "the first 'inf' (lines 2 and 7).",
      "UBL: left out 1 row of " + file + " whose close did not read as a positive number, the "
      "first '-' (line 9).",
      "Skipping UBL: its one row with a time lacks a close that reads as a positive number in "
      "the column 'close', the first cell '-' (write prices as plain numbers"};
  ASSERT_EQ(lines.size(), said.size()) << log.text();
  for (std::size_t k = 0; k < said.size(); ++k) {
    EXPECT_NE(lines[k].find(said[k]), std::string::npos) << lines[k];
  }

  const auto failure = [&](const std::vector<std::string>& symbols) {
    try {
      bt::load_csv_bars(c, symbols, {}, {});
    } catch (const stelvo::platform::errors::DataProviderError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failure({"HBL", "UBL"}),
            "No bar of UBL in '" + *c.csv_path + "' reads: its one row with a time lacks a close "
            "that reads as a positive number in the column 'close', the first cell '-' (write "
            "prices as plain numbers: 7022.17, not 7,022.17 or 7022,17).");
  log.clear();
  EXPECT_EQ(failure({"NOPE", "X\x1b]0;t\x07"}),
            "No bars for any of the symbols ['NOPE', 'X\\x1b]0;T\\x07'] in '" + *c.csv_path +
                "': the file has no rows of ['NOPE', 'X\\x1b]0;T\\x07']; its symbols are "
                "['HBL', 'UBL'].");
  lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << log.text();
  EXPECT_NE(lines[2].find("Skipping X\\x1b]0;T\\x07: No data found for symbol X\\x1b]0;T\\x07 in CSV"),
            std::string::npos)
      << lines[2];
}

// Forms that can only give a wrong run are refused before any bar is used: closes that read
// only with grouping commas or a decimal comma (the rows that happen to read are not the
// file), and a time column of numbers whose earliest or latest time lies before 1980 or
// after 2100 (dates or clock times written as numbers, read as counts since 1970). The
// refusal names the cell, its line and the way out.
TEST_F(Engine, CsvLoaderRefusesCommaClosesAndNumericTimesOutsideTheYearsOfBars) {
  const auto failure = [&](const std::string& text) {
    auto c = config(text);
    try {
      bt::load_csv_bars(c, {}, {}, {});
    } catch (const stelvo::platform::errors::DataProviderError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> said;  // parts of the failure; empty: the load succeeds
  };
  const Case cases[] = {
      {"grouping commas in some closes", "date,close\n2026-06-01,999.5\n2026-06-02,\"1,000.5\"\n",
       {"are written with grouping commas: 1 close cell, the first '1,000.5' (line 3)",
        "Export the file without thousands separators"}},
      {"a decimal comma", "date,close\n2026-06-01,\"121,29\"\n2026-06-02,\"121,30\"\n",
       {"are written with a decimal comma: 2 close cells, the first '121,29' (lines 2 and 3)"}},
      {"grouping dots", "date,close\n2026-06-01,1.163.790\n2026-06-02,1163.5\n",
       {"are written with grouping dots: 1 close cell, the first '1.163.790' (line 2)"}},
      {"dates as numbers: 1970", "ts,close\n20240102,1\n20240103,2\n",
       {"The time column 'ts' of '", "its earliest cell '20240102' (line 2) became "
        "1970-08-23T06:15:02+00:00, before 1980", "microseconds or nanoseconds since 1970)."}},
      {"date and time as milliseconds: 2611", "ts,close\n20240102093000,1\n20240102093100,2\n",
       {"its latest cell '20240102093100' (line 3) became 2611-05-21T10:34:53.100000+00:00, after "
        "2100"}},
      {"a stray early number among good seconds", "ts,close\n1717200000,1\n0,2\n",
       {"its earliest cell '0' (line 3) became 1970-01-01T00:00:00+00:00, before 1980"}},
      {"epoch seconds, milliseconds and nanoseconds of 2024 read",
       "ts,close\n1717200000,1\n1717286400000,2\n1717372800000000000,3\n", {}},
      {"the last day of 2100 reads", "ts,close\n4133894400,1\n", {}},
      {"a dash close is no comma form: its row is left out", "date,close\n2026-06-01,1\n2026-06-02,-\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = failure(c.text);
    if (c.said.empty()) {
      EXPECT_EQ(got, "no failure");
    }
    for (const auto& part : c.said) EXPECT_NE(got.find(part), std::string::npos) << got;
  }
}

// The rows a run leaves out for repeating a time are said with their lines, the duplicates
// of the row kept apart from the rows with other prices, in a file in time order and in one
// out of order alike.
TEST_F(Engine, ARepeatedTimeIsSaidWithItsLinesAndWhetherItsPricesDiffer) {
  const std::string in_order =
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-01,OGDC,10,11,9,10,100\n"
      "2026-06-01,OGDC,10,11,9,10,100\n"   // line 3: a duplicate
      "2026-06-02,OGDC,11,12,10,11,100\n"
      "2026-06-02,OGDC,50,51,49,50,100\n"  // line 5: another series' prices
      "2026-06-03,OGDC,12,13,11,12,100\n";
  // The same rows, the first day last: its repeat comes after the row kept in file order.
  const std::string out_of_order =
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-02,OGDC,11,12,10,11,100\n"
      "2026-06-02,OGDC,50,51,49,50,100\n"  // line 3
      "2026-06-03,OGDC,12,13,11,12,100\n"
      "2026-06-01,OGDC,10,11,9,10,100\n"
      "2026-06-01,OGDC,10,11,9,10,100\n";  // line 6
  const struct {
    const char* name;
    std::string text;
    std::string said;
  } cases[] = {
      {"in time order", in_order,
       "OGDC: 2 rows repeat an earlier time of the symbol and were left out (the first row of each "
       "time in file order is kept): 1 the same as the row kept (line 3); 1 with other prices or "
       "volume than the row kept (line 5), the first at 2026-06-02T00:00:00+00:00: rows of another "
       "series, or prices revised later."},
      {"out of order", out_of_order,
       "OGDC: 2 rows repeat an earlier time of the symbol and were left out (the first row of each "
       "time in file order is kept): 1 the same as the row kept (line 6); 1 with other prices or "
       "volume than the row kept (line 3), the first at 2026-06-02T00:00:00+00:00: rows of another "
       "series, or prices revised later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stelvo::test::LogCapture log("stelvo.platform.backtest_engine");
    bt::BacktestEngine engine({"OGDC"}, std::make_shared<ScriptedStrategy>(std::map<std::string, int>{}),
                              config(c.text), "repeats");
    const auto r = engine.run("2026-06-01", "2026-06-03");
    EXPECT_EQ(r.bars, 3u);
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_NE(log.lines()[0].find(c.said), std::string::npos) << log.lines()[0];
  }
}

// Buy-and-hold's entry at a close is listed where no column gives the open (no cell, the
// first bar's line), as where the first open cell does not read; a volume column whose
// cells show digit grouping is read in that form, and one of two forms is left unread.
TEST_F(Engine, CsvLoaderSaysTheOpenNoColumnGivesAndReadsEachVolumeColumnInOneForm) {
  auto c = config(
      "date,symbol,high,low,close,volume\n"
      "2026-06-01,HBL,11,9,10,1.281.400\n"
      "2026-06-02,HBL,12,10,11,694.800\n"
      "2026-06-01,UBL,11,9,10,5.000.000\n"
      "2026-06-02,UBL,12,10,11,694.8\n");
  stelvo::test::LogCapture log("stelvo.platform.backtest_engine");
  const auto all = bt::load_csv_bars(c, {}, {}, {});
  EXPECT_EQ(all.bars->columns.at("HBL").volume, (std::vector<double>{0, 0}))
      << "one column, one form: UBL's 694.8 leaves the column unread for HBL too";
  EXPECT_EQ(all.unread_columns, (std::vector<std::string>{"volume"}));
  ASSERT_EQ(all.bars->first_open_stand_ins.count("HBL"), 1u);
  const auto& hbl = all.bars->first_open_stand_ins.at("HBL");
  EXPECT_EQ(hbl.cell, std::nullopt);
  EXPECT_EQ(hbl.line, 2u);
  EXPECT_EQ(all.bars->first_open_stand_ins.at("UBL").line, 4u);
  const std::string file = "'" + *c.csv_path + "'";
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_NE(log.lines()[0].find("The column 'volume' of " + file + " is not read: its volumes are "
                                "written with digits grouped by '.', as '1.281.400' (line 2) shows, "
                                "but 1 cell holds a number written otherwise, the first '694.8' "
                                "(line 5), and no one form reads them all; every volume counts as 0."),
            std::string::npos)
      << log.text();

  bt::BacktestEngine engine({"HBL", "UBL"}, std::make_shared<ScriptedStrategy>(std::map<std::string, int>{}),
                            config("date,symbol,high,low,close,volume\n"
                                   "2026-06-01,HBL,11,9,10,1.281.400\n"
                                   "2026-06-02,HBL,12,10,11,694.800\n"),
                            "no-open");
  const auto r = engine.run("2026-06-01", "2026-06-02");
  ASSERT_EQ(r.benchmark_stand_in_entries.size(), 1u);
  EXPECT_EQ(r.benchmark_stand_in_entries[0],
            (bt::BacktestResult::StandInEntry{"HBL", std::nullopt, 2, 10.0}));
  EXPECT_TRUE(r.to_json().at("benchmark_stand_in_entries")[0].at("open_cell").is_null());
  EXPECT_NE(bt::format_report(r).find("Buy and hold entered HBL at its first close, 10.00: no "
                                      "column gives the open of that bar (line 2).\n"),
            std::string::npos);
}

// A file of several symbols accounts for each row: a row equal to the header (two files
// joined) is left out and names no symbol, and a symbol whose rows give no bar (a footer, a
// symbol with another date form) is skipped with its cause; asked for by name, such a symbol
// fails the load, and when no symbol is left the failure names each one's cause.
TEST_F(Engine, CsvLoaderSkipsHeaderRowsAndSymbolsWhoseRowsDoNotRead) {
  const std::string text =
      "date,symbol,close\n"
      "2026-06-01,HBL,1\n2026-06-02,HBL,2\n"
      "date,symbol,close\n"
      "2026-06-01,UBL,3\n2026-06-02,UBL,4\n"
      "01-06-2026,MCB,5\n02-06-2026,MCB,6\n"
      ",Total,123\n";
  auto c = config(text);
  stelvo::test::LogCapture log("stelvo.platform.backtest_engine");
  const auto all = bt::load_csv_bars(c, {}, {}, {});
  EXPECT_EQ(all.symbols, (std::vector<std::string>{"HBL", "UBL", "MCB", "TOTAL"}));
  EXPECT_EQ(all.bars->columns.at("HBL").close, (std::vector<double>{1, 2}));
  EXPECT_EQ(all.bars->columns.at("UBL").close, (std::vector<double>{3, 4}));
  EXPECT_FALSE(all.bars->columns.contains("MCB"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << log.text();
  EXPECT_NE(lines[0].find("Left out 1 row of '" + *c.csv_path + "' equal to its header (line 4)"),
            std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Skipping MCB: none of its 2 rows has a time that reads, the first cell "
                          "'01-06-2026' (lines 7 and 8). The accepted forms are "),
            std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Skipping TOTAL: its one row lacks a time that reads, the first cell '' "
                          "(line 9)."),
            std::string::npos) << lines[2];
  // Epoch times keep their kind with a header row among them.
  c = config("ts,symbol,close\n1780272000,HBL,1\nts,symbol,close\n1780358400,HBL,2\n");
  EXPECT_EQ(bt::load_csv_bars(c, {}, {}, {}).bars->columns.at("HBL").size(), 2u);

  c = config(text);
  try {
    bt::load_csv_bars(c, {"HBL", "MCB"}, {}, {});
    ADD_FAILURE() << "a symbol asked for whose rows do not read was passed over";
  } catch (const stelvo::platform::errors::DataProviderError& e) {
    EXPECT_NE(std::string(e.what()).find("No bar of MCB in '" + *c.csv_path + "' reads: none of "
                                         "its 2 rows has a time that reads, the first cell "
                                         "'01-06-2026' (lines 7 and 8). The accepted forms are "),
              std::string::npos) << e.what();
  }
  // A symbol the file lacks is still skipped.
  EXPECT_EQ(bt::load_csv_bars(c, {"HBL", "NOPE"}, {}, {}).bars->columns.at("HBL").size(), 2u);
  // No symbol left: each one's cause.
  c = config("date,symbol,close\n01-06-2026,MCB,5\n2026-06-01,UBL,-\n");
  try {
    bt::load_csv_bars(c, {}, {}, {});
    ADD_FAILURE() << "no bars, no failure";
  } catch (const stelvo::platform::errors::DataProviderError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "No bars for any of the symbols ['MCB', 'UBL'] in '" + *c.csv_path + "': MCB: "
                  "its one row lacks a time that reads, the first cell '01-06-2026' (line 2); UBL: "
                  "its one row with a time lacks a close that reads as a positive number in the "
                  "column 'close', the first cell '-' (write prices as plain numbers"),
              std::string::npos) << e.what();
  }
}

// The strategy's Sharpe ratio and volatility count every calendar day from the first to the
// last day with bars, as the benchmark's do; the equity curve keeps exchange days only.
TEST_F(Engine, RatiosOnCalendarDaysLikeTheBenchmark) {
  auto c = config(
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-04,OGDC,100,101,99,100,1000\n"
      "2026-06-05,OGDC,102,103,101,104,1000\n"
      "2026-06-08,OGDC,104,106,103,99,1000\n"
      "2026-06-09,OGDC,99,104,98,103,1000\n"
      "2026-06-12,OGDC,103,104,100,101,1000\n");
  c.enable_detailed_fees = false;
  bt::BacktestEngine engine({"OGDC"},
                            std::make_shared<ScriptedStrategy>(std::map<std::string, int>{
                                {"2026-06-04", 1}}),
                            c, "ratios");
  const auto r = engine.run("2026-06-04", "2026-06-12");
  ASSERT_EQ(r.daily_equity.size(), 5u);
  std::vector<double> calendar;
  for (std::size_t k = 0; k < r.daily_equity.size(); ++k) {
    if (k > 0) {
      const auto gap = stelvo::common::datetime::DateTime::fromisoformat(r.daily_equity[k].first) -
                       stelvo::common::datetime::DateTime::fromisoformat(r.daily_equity[k - 1].first);
      for (int d = 1; d < std::chrono::floor<std::chrono::days>(gap).count(); ++d) {
        calendar.push_back(calendar.back());
      }
    }
    calendar.push_back(r.daily_equity[k].second);
  }
  ASSERT_EQ(calendar.size(), 9u);  // 4 to 12 June
  namespace risk = stelvo::trader_core::utils::risk;
  const auto returns = risk::calculate_returns(calendar);
  ASSERT_TRUE(r.sharpe_ratio.has_value());
  EXPECT_EQ(*r.sharpe_ratio, *risk::calculate_sharpe_ratio(returns, 0.0, 252));
  EXPECT_EQ(r.volatility_pct,
            stelvo::common::numbers::round_half_even(*risk::calculate_volatility(returns, 252) * 100.0, 2));
  EXPECT_EQ(r.benchmark.equity_curve.size(), 9u);  // the benchmark's basis
  EXPECT_EQ(r.to_json()["equity_curve"].size(), 5u);
  EXPECT_NE(bt::format_report(r).find("daily returns over calendar days"), std::string::npos);
}

// A CSV file's bars (read as columns) run exactly as the same bars handed over as tables of
// UTC texts with their instants.
TEST_F(Engine, CsvColumnsRunAsTheirRecordsWould) {
  std::string csv = "timestamp,symbol,open,high,low,close,volume\n";
  std::uint64_t seed = 7;
  const auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 40) / static_cast<double>(1ULL << 24);
  };
  std::map<std::string, double> price = {{"OGDC", 180.0}, {"HBL", 140.0}};
  for (const int day : {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 30}) {
    for (const auto& symbol : {"OGDC", "HBL"}) {
      for (int m = 0; m < 40; ++m) {
        const double o = price[symbol];
        const double cl = o * (1.0 + (next() - 0.5) * 0.01);
        csv += fmt::format("2026-06-{:02}T09:{:02}:00+05:00,{},{:.2f},{:.2f},{:.2f},{:.2f},{:.1f}\n",
                           day, 30 + m, symbol, o, std::max(o, cl) + 0.1, std::min(o, cl) - 0.1, cl,
                           std::floor(next() * 5000) + 0.5);
        price[symbol] = cl;
      }
    }
  }
  auto c = config(csv);
  c.stop_loss_pct = 0.4;
  c.take_profit_pct = 0.6;
  c.use_volume_caps = true;
  const auto run = [&](bool as_tables) {
    bt::BacktestEngine engine({"OGDC", "HBL"},
                              std::make_shared<stelvo::trader_core::strategies::momentum::DualSMAMomentumStrategy>(
                                  stelvo::trader_core::strategies::momentum::DualSMAMomentumParams{3, 8}),
                              c, "columns");
    if (as_tables) {
      const stelvo::data::csv_bars::CSVDataProvider provider(*c.csv_path);
      auto bars = std::make_shared<bt::BacktestBars>();
      for (const std::string symbol : {"OGDC", "HBL"}) {
        CandleFrame frame;
        std::vector<stelvo::common::datetime::Instant> at;
        for (const auto& rec : provider.get_historical(symbol, "2026-06-01", "2026-06-30T23:59:59.999999")) {
          frame.push_back({rec.datetime, rec.open, rec.high, rec.low, rec.close,
                           static_cast<std::int64_t>(rec.volume)});
          at.push_back(rec.at);
        }
        bars->frames.set(symbol, std::move(frame));
        bars->instants.emplace(symbol, std::move(at));
      }
      engine.set_bar_loader([bars](auto&&...) { return bars; });
    }
    return engine.run("2026-06-01", "2026-06-30");
  };
  const auto columns = run(false);
  const auto tables = run(true);
  EXPECT_GT(columns.trades.size(), 10u);
  EXPECT_EQ(columns.to_json(), tables.to_json());
  EXPECT_EQ(columns.equity_values, tables.equity_values);
}

// Buys 10 shares through an order on its first bar and sells them through the engine's
// immediate order on its third.
class UserBot : public stelvo::platform::strategy::Strategy {
 public:
  UserBot() : Strategy({"OGDC"}) {}
  void on_data(const stelvo::platform::strategy::BarTables& data) override {
    ++calls;
    rows_seen.push_back(data.at("OGDC").size());
    if (calls == 1) buy("OGDC", 10);
    if (calls == 3) answer = engine()->execute_immediate("OGDC", "SELL", 10);
  }
  void on_start() override { ++started; }
  void on_end() override { ended = true; }
  void set_context(stelvo::platform::strategy::StrategyContext context) override {
    contexts.push_back(context);
    Strategy::set_context(std::move(context));
  }
  int calls = 0;
  int started = 0;
  bool ended = false;
  std::vector<stelvo::common::json::Json> contexts;
  std::vector<std::size_t> rows_seen;
  stelvo::common::json::Json answer;
};

TEST_F(Engine, UserStrategyOrdersFillAtTheBarCloseStampedWithTheBarTime) {
  auto c = config(
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-01,OGDC,100,101,99,100,1000\n"
      "2026-06-02,OGDC,102,103,101,102,1000\n"
      "2026-06-03,OGDC,104,106,103,105,1000\n");
  c.enable_detailed_fees = false;
  c.history_window_bars = 2;
  auto bot = std::make_shared<UserBot>();
  bt::BacktestEngine engine({"OGDC"}, bot, c);
  const auto r = engine.run("2026-06-01");
  EXPECT_EQ(bot->calls, 3);
  EXPECT_TRUE(bot->ended);
  EXPECT_EQ(bot->rows_seen, (std::vector<std::size_t>{1, 2, 2}));
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].price, 100.0);
  EXPECT_EQ(r.trades[1].price, 105.0);
  EXPECT_EQ(r.trades[1].reason, "IMMEDIATE");
  EXPECT_EQ(r.trades[1].ts.isoformat(), "2026-06-03T00:00:00+00:00");  // not the wall clock
  EXPECT_EQ(bot->answer["success"], true);
  EXPECT_EQ(bot->answer["quantity"], 10);
  EXPECT_DOUBLE_EQ(r.final_equity, 100'000.0 + 50.0);
  EXPECT_EQ(bot->started, 1);
  // It ran behind the strategy bridge: before each data hook, the context of the run's
  // portfolio as booked so far, priced at the bar's close.
  ASSERT_EQ(bot->contexts.size(), 3u);
  EXPECT_EQ(bot->contexts[0]["portfolio_summary"]["cash"], 100'000.0);
  EXPECT_EQ(bot->contexts[0]["positions"], stelvo::common::json::Json::array());
  const auto& second = bot->contexts[1];
  EXPECT_EQ(second["current_prices"], (stelvo::common::json::Json{{"OGDC", 102.0}}));
  EXPECT_EQ(second["portfolio_summary"]["cash"], 99'000.0);
  ASSERT_EQ(second["positions"].size(), 1u);
  EXPECT_EQ(second["positions"][0]["qty"], 10);
  EXPECT_EQ(second["positions"][0]["market_value"], 1020.0);
  EXPECT_EQ(second["trades"].size(), 1u);
  // The engine keeps its place as the strategy's executor until it is gone.
  EXPECT_EQ(bot->engine(), &engine);
}

TEST_F(Engine, ABridgeHandedInRunsWithoutTheEnginesHooksAndGivesTheSameTrades) {
  auto c = config(
      "date,symbol,open,high,low,close,volume\n"
      "2026-06-01,OGDC,100,101,99,100,1000\n"
      "2026-06-02,OGDC,102,103,101,102,1000\n"
      "2026-06-03,OGDC,104,106,103,105,1000\n");
  c.enable_detailed_fees = false;
  c.history_window_bars = 2;
  auto bot = std::make_shared<UserBot>();
  auto bridge = stelvo::strategy_bridge::bridge_user_strategy(bot);
  std::optional<bt::BacktestEngine> engine;
  engine.emplace(std::vector<std::string>{"OGDC"}, bridge, c);
  stelvo::strategy_bridge::wire_bridge(*bridge, engine->shared_portfolio(), &*engine);
  const auto r = engine->run("2026-06-01");
  EXPECT_EQ(r.strategy, "UserBot");
  EXPECT_EQ(bot->rows_seen, (std::vector<std::size_t>{1, 2, 2}));
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].price, 100.0);
  EXPECT_EQ(r.trades[1].price, 105.0);
  EXPECT_EQ(r.trades[1].reason, "IMMEDIATE");
  EXPECT_DOUBLE_EQ(r.final_equity, 100'000.0 + 50.0);
  EXPECT_EQ(bot->contexts.at(1)["portfolio_summary"]["cash"], 99'000.0);
  EXPECT_EQ(bot->started, 0) << "whoever made the bridge calls the hooks";
  EXPECT_FALSE(bot->ended);
  engine.reset();
  EXPECT_EQ(bot->engine(), nullptr) << "no executor left dangling";
}

// The backend's bar paths on a loopback server: daily records and intraday candles as the
// bar client's interface documents them, each answer filtered by nothing but its path.
struct ClientSource : Engine {
  stelvo::test::LoopbackRestFixture rest{std::nullopt};
  std::shared_ptr<st::Settings> settings = [this] {
    auto s = std::make_shared<st::Settings>();
    s->backend_url = rest.base_url();
    return s;
  }();
  st::ScopedSettings scoped{settings};
  stelvo::test::ScopedEnv key{"STELVO_API_KEY_ID", "bt-key"};

  bt::BacktestConfig client_config(const std::string& interval) {
    bt::BacktestConfig c;
    c.work_dir = dir / "work";
    c.interval = interval;
    c.initial_cash = 100'000.0;
    c.position_notional = 50'000.0;
    c.enable_detailed_fees = false;
    c.commission_pct_notional = 0.001;
    return c;
  }
};

TEST_F(ClientSource, DailyBarsFromTheBackendGiveTheHandCheckedTrades) {
  // The same bars as MarketEntryAndSignalExitByHand, plus one before the window that the
  // backend sent anyway; one symbol answers with no bars and is skipped.
  rest.set_body("/market/bars/OGDC", R"([
    {"datetime": "2026-05-29", "open": 90, "high": 91, "low": 89, "close": 90, "volume": 500},
    {"datetime": "2026-06-01", "open": 100, "high": 101, "low": 99, "close": 100, "volume": 1000},
    {"datetime": "2026-06-02", "open": 102, "high": 103, "low": 101, "close": 102, "volume": 1000},
    {"datetime": "2026-06-03", "open": 104, "high": 106, "low": 103, "close": 105, "volume": 1000},
    {"datetime": "2026-06-04", "open": 103, "high": 104, "low": 100, "close": 101, "volume": 1000},
    {"datetime": "2026-06-05", "open": 101, "high": 101, "low": 101, "close": 101, "volume": null}
  ])");
  rest.set_body("/market/bars/HBL", "[]");
  bt::BacktestEngine engine({"ogdc", "hbl"},
                            std::make_shared<ScriptedStrategy>(std::map<std::string, int>{
                                {"2026-06-01", 1}, {"2026-06-03", -1}}),
                            client_config("1d"), "client");
  const auto r = engine.run("2026-06-01", "2026-06-05");
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].quantity, 500);
  EXPECT_EQ(r.trades[0].price, 102.0);
  EXPECT_EQ(r.trades[1].price, 103.0);
  EXPECT_DOUBLE_EQ(r.final_equity, 100'397.5);
  EXPECT_EQ(r.bars, 5u);
  EXPECT_EQ(r.skipped_symbols, std::vector<std::string>{"HBL"});
  // One daily request per symbol with the run's dates and interval, the key in its header.
  const auto requests = rest.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/market/bars/OGDC?start=2026-06-01&end=2026-06-05&interval=1d");
  EXPECT_EQ(requests[1].path, "/market/bars/HBL");
  EXPECT_EQ(requests[0].header("X-Korvane-Token"), "bt-key");
}

TEST_F(ClientSource, IntradayCandlesFromTheBackendAndTheirFaults) {
  // Minute candles with epoch-millisecond and ISO times; the second element of the answer
  // is not read.
  rest.set_body("/market/intraday/LUCK", R"([
    {"candles": [
      [1781152200000, 100, 100, 100, 100, 10],
      ["2026-06-11T09:31:00+05:00", 101, 101, 101, 101, 10],
      ["2026-06-11T09:32:00+05:00", 102, 102, 102, 102, 10]]},
    {"candles": [["2026-06-11T09:33:00+05:00", 1, 1, 1, 1, 1]]}
  ])");
  bt::BacktestEngine engine({"LUCK"}, std::make_shared<ScriptedStrategy>(std::map<std::string, int>{}),
                            client_config("1m"));
  const auto r = engine.run("2026-06-11");
  EXPECT_EQ(r.bars, 3u);
  EXPECT_EQ(r.end_date, "2026-06-11");
  EXPECT_EQ(rest.requests().at(0).path, "/market/intraday/LUCK");
  EXPECT_NE(rest.requests().at(0).target.find("start=2026-06-11&end="), std::string::npos)
      << "no end date: the intraday path ends today";

  // A failing backend and malformed answers reach the caller.
  rest.set_body("/market/intraday/LUCK", R"({"success": false})", 503);
  EXPECT_THROW(engine.run("2026-06-11"), std::exception);
  rest.set_body("/market/intraday/LUCK", R"([{"candles": [[1, 2, 3]]}])");
  EXPECT_THROW(engine.run("2026-06-11"), std::runtime_error);
}

TEST(ClientBarsFrame, ReadsTheAnswerAndRefusesWhatItCannotRead) {
  namespace errors = stelvo::platform::errors;
  using stelvo::common::json::Json;
  const Json data = Json::parse(R"([
    {"datetime": "2026-06-10T10:00:00+05:00", "open": "1.5", "high": 2, "low": 1, "close": 1.5, "volume": "7"},
    {"datetime": "2026-06-11", "open": 2, "high": 2, "low": 2, "close": 2},
    {"datetime": 1781208000, "open": 3, "high": 3, "low": 3, "close": 3, "volume": 1e3},
    {"datetime": "2026-06-13", "open": 4, "high": 4, "low": 4, "close": 4, "volume": 1}
  ])");
  const auto f = bt::client_bars_frame("OGDC", data, "2026-06-10", std::string("2026-06-12"));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f.datetime[0], "2026-06-10T10:00:00+05:00");
  EXPECT_EQ(f.open[0], 1.5);
  EXPECT_EQ(f.volume[0], 7);
  EXPECT_EQ(f.volume[1], std::nullopt);
  EXPECT_EQ(f.datetime[2], "2026-06-11T20:00:00+00:00");  // 01:00 on the 12th in Karachi
  EXPECT_EQ(f.volume[2], 1000);
  EXPECT_EQ(bt::client_bars_frame("OGDC", data, "2026-06-10", std::nullopt).size(), 4u);

  struct Case {
    const char* data;
    const char* message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"bars": []})", "instead of a list of bars"},
           {R"([[1, 2, 3, 4, 5, 6]])", "Bar 0 of 'OGDC' from the client bar source has no record"},
           {R"([{"open": 1, "high": 1, "low": 1, "close": 1}])", "has the datetime null"},
           {R"([{"datetime": "soon", "open": 1, "high": 1, "low": 1, "close": 1}])", "the datetime \"soon\""},
           // A number of no year from 1 to 9999 is no time.
           {R"([{"datetime": 1e22, "open": 1, "high": 1, "low": 1, "close": 1}])", "the datetime 1e+22"},
           {R"([{"datetime": "2026-06-10", "open": 1, "high": 1, "low": 1, "close": 1},
                {"datetime": "2026-06-11", "open": 1, "high": "x", "low": 1, "close": 1}])",
            "Bar 1 of 'OGDC' from the client bar source has the high \"x\""},
           {R"([{"datetime": "2026-06-10", "open": 1, "high": 1, "low": 1, "close": 1, "volume": true}])",
            "the volume true"}}) {
    SCOPED_TRACE(c.data);
    try {
      bt::client_bars_frame("OGDC", Json::parse(c.data), "2026-06-01", std::nullopt);
      FAIL() << "accepted";
    } catch (const errors::DataProviderError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(EngineDatabase, BacktestReadsItsBarsFromTheDatabase) {
  if (const char* why = std::getenv("STELVO_PG_UNAVAILABLE"))
    GTEST_SKIP() << "The PostgreSQL test server could not start: " << why;
  if (!std::getenv("DB_HOST") || !std::getenv("DB_PORT"))
    GTEST_SKIP() << "No PostgreSQL test server: DB_HOST and DB_PORT are not set. "
                    "Run scripts/test.sh, which starts one.";
  stelvo::test::TempDir dir;
  bt::BacktestConfig c;
  c.data_source = bt::DataSource::database;
  c.interval = "1d";
  c.work_dir = dir / "work";
  c.enable_detailed_fees = false;
  c.entry_order_kind = bt::EntryOrderKind::LIMIT;
  c.entry_limit_offset_pct = 0.5;
  c.finebar_fill_resolution = true;  // the minute rows come from the same database
  bt::BacktestEngine engine({"bench"},
                            std::make_shared<ScriptedStrategy>(std::map<std::string, int>{{"2025-11-03", 1}}),
                            c);
  const auto r = engine.run("2025-11-03", "2025-11-07");
  const auto daily = stelvo::trader_core::data::sources::get_historical_data_single(
      "BENCH", "2025-11-03", "2025-11-07", "1d");
  EXPECT_EQ(r.bars, daily.size());
  EXPECT_EQ(r.bars, 5u);
  ASSERT_FALSE(r.trades.empty());
  // The fill comes from a minute of 4 November whose low reached the limit.
  const double limit = daily.close[0] * 0.995;
  EXPECT_LE(r.trades[0].price, limit + 1e-9);
  EXPECT_EQ(r.trades[0].ts.date(), (stelvo::common::datetime::Date{date::year{2025}, date::month{11}, date::day{4}}));
  EXPECT_NE(r.trades[0].ts.isoformat().substr(11), "00:00:00+00:00");
  EXPECT_EQ(r.benchmark.symbols_used, std::vector<std::string>{"BENCH"});
}

// The candle database's known gap (2026-06-22 to 2026-06-29) applies only where no bar of
// the run lies on a day inside it: bars with the gap's days missing (daily, weekly, monthly,
// from a file or from the database) are sold before it with one line naming it, and bars
// with a day inside it (in any symbol) run straight through.
TEST_F(Engine, AKnownGapAppliesOnlyWhereNoBarLiesInIt) {
  using date::sys_days;
  using namespace date::literals;
  // One row per day listed, each day's prices 100 (the entry) and 103 after it.
  const auto rows = [](const std::string& symbol, std::vector<sys_days> days) {
    std::string out;
    for (std::size_t i = 0; i < days.size(); ++i) {
      const double p = i == 0 ? 100.0 : 103.0;
      out += fmt::format("{},{},{},{},{},{},1000\n", date::format("%F", days[i]), symbol, p, p,
                         p, p);
    }
    return out;
  };
  const auto every_day = [](sys_days from, sys_days to, int step = 1) {
    std::vector<sys_days> days;
    for (auto d = from; d <= to; d += date::days{step}) days.push_back(d);
    return days;
  };
  std::vector<sys_days> around_gap = every_day(sys_days{2026_y / 6 / 15}, sys_days{2026_y / 6 / 19});
  for (const auto d : every_day(sys_days{2026_y / 6 / 30}, sys_days{2026_y / 7 / 3})) around_gap.push_back(d);
  const std::vector<sys_days> weekly = {sys_days{2026_y / 6 / 5}, sys_days{2026_y / 6 / 12},
                                        sys_days{2026_y / 6 / 19}, sys_days{2026_y / 7 / 3}};
  const std::vector<sys_days> monthly = {sys_days{2026_y / 5 / 1}, sys_days{2026_y / 6 / 1},
                                         sys_days{2026_y / 7 / 1}, sys_days{2026_y / 8 / 1}};
  const auto complete = every_day(sys_days{2026_y / 6 / 15}, sys_days{2026_y / 7 / 3});
  const std::string gap_line =
      "warning The candle database has a known data gap from 2026-06-22 to 2026-06-29 and no "
      "bar of this run lies in it, so it is taken as missing data: positions held into it were "
      "sold at the last close before it (GAP_EXIT), ";
  const std::string look_back = "; the strategy's look-back starts again after it.";
  struct Case {
    std::string name;
    std::string rows;      // date,symbol,open,high,low,close,volume
    bool as_database;      // handed over as tables of texts, as the candle database gives them
    std::string exits;     // the GAP_EXIT sells, "<symbol> <day>" each
    std::string line;      // the warning, "" for none
  };
  const Case cases[] = {
      {"daily bars without the gap's days (the sample's)", rows("HBL", around_gap), false,
       "HBL 2026-06-19", gap_line + "HBL 500 shares at 103.00 on 2026-06-19" + look_back},
      {"the same bars from the database", rows("HBL", around_gap), true, "HBL 2026-06-19",
       gap_line + "HBL 500 shares at 103.00 on 2026-06-19" + look_back},
      {"weekly bars without the gap's week", rows("HBL", weekly), false, "HBL 2026-06-19",
       gap_line + "HBL 500 shares at 103.00 on 2026-06-19" + look_back},
      {"monthly bars", rows("HBL", monthly), false, "HBL 2026-06-01",
       gap_line + "HBL 500 shares at 103.00 on 2026-06-01" + look_back},
      {"a complete daily file", rows("HBL", complete), false, "", ""},
      {"another symbol with bars inside the gap", rows("HBL", around_gap) + rows("OGDC", complete),
       false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config_ = config("date,symbol,open,high,low,close,volume\n" + c.rows);
    config_.enable_detailed_fees = false;
    // The first day's signal buys 500 shares (50,000 at the close 100) at the second bar's
    // open, 103.
    auto strategy = std::make_shared<ScriptedStrategy>(std::map<std::string, int>{
        {"2026-06-15", 1}, {"2026-06-05", 1}, {"2026-05-01", 1}});
    const std::vector<std::string> symbols =
        c.rows.find("OGDC") != std::string::npos ? std::vector<std::string>{"HBL", "OGDC"}
                                                 : std::vector<std::string>{"HBL"};
    stelvo::test::LogCapture log("stelvo.platform.backtest_engine");
    bt::BacktestEngine engine(symbols, strategy, config_, "gaps");
    if (c.as_database) {
      auto loaded = std::make_shared<bt::BacktestBars>();
      const auto cols = bt::load_csv_bars(config_, symbols, {}, {}).bars->columns.at("HBL");
      CandleFrame frame;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        frame.push_back({stelvo::data::csv_bars::detail::time_text({cols.at[i], 0}), cols.open[i],
                         cols.high[i], cols.low[i], cols.close[i], 1000});
      }
      loaded->frames.set("HBL", frame);
      engine.set_bar_loader([loaded](auto&&...) { return loaded; });
    }
    log.clear();
    const auto r = engine.run("2026-05-01", "2026-08-01");
    std::string exits;
    for (const auto& t : r.trades) {
      if (t.reason != "GAP_EXIT") continue;
      exits += (exits.empty() ? "" : ", ") + t.symbol + " " + t.ts.isoformat().substr(0, 10);
    }
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(log.text(), c.line.empty() ? "" : c.line + "\n");
  }
}

// Buy-and-hold reads exactly the bars the strategy walked: a repeated time left out, the
// window's bars only, each on its exchange day. Bars at exchange midnight handed over with
// a repeated row and rows outside the window give the benchmark of the clean rows, and its
// curve has the strategy curve's days. The warning on the repeat shows the symbol escaped
// and, with one time column, does not advise merging columns.
TEST_F(Engine, TheBenchmarkReadsTheBarsTheStrategyWalked) {
  auto c = config("date,close\n2026-06-01,1\n");
  c.enable_detailed_fees = false;
  using stelvo::common::datetime::Instant;
  const auto midnight = [](int day) {  // 2026-06-<day> 00:00 at the exchange
    return Instant{date::sys_days{date::year{2026} / 6 / 1} + date::days{day - 1}} -
           std::chrono::hours(5);
  };
  struct Row {
    int day;
    double price;
  };
  const auto columns = [&](std::vector<Row> rows) {
    stelvo::data::csv_bars::detail::BarColumns cols;
    for (const auto& row : rows) {
      cols.at.push_back(midnight(row.day));
      for (auto* v : {&cols.open, &cols.high, &cols.low, &cols.close}) v->push_back(row.price);
      cols.volume.push_back(1000);
    }
    return cols;
  };
  const std::string odd = "X\x1b[2J";
  const auto run_with = [&](std::vector<Row> rows, std::vector<Row> odd_rows) {
    auto bars = std::make_shared<bt::BacktestBars>();
    bars->columns.emplace("OGDC", columns(rows));
    bars->columns.emplace(odd, columns(odd_rows));
    bt::BacktestEngine engine({"OGDC", odd},
                              std::make_shared<ScriptedStrategy>(std::map<std::string, int>{
                                  {"2026-06-02", 1}}),
                              c, "benchmark");
    engine.set_bar_loader([bars](auto&&...) { return bars; });
    return engine.run("2026-06-02", "2026-06-05");
  };
  stelvo::test::LogCapture log("stelvo.platform.backtest_engine");
  const auto messy = run_with({{1, 500}, {2, 100}, {3, 101}, {3, 1}, {4, 102}, {5, 104}, {6, 900}},
                              {{2, 50}, {2, 50}, {5, 55}});
  ASSERT_EQ(log.lines().size(), 2u) << log.text();
  EXPECT_EQ(log.lines()[0],
            "warning OGDC: 1 row repeats an earlier time of the symbol and was left out (the "
            "first row of each time in file order is kept).");
  EXPECT_EQ(log.lines()[1],
            "warning X\\x1b[2J: 1 row repeats an earlier time of the symbol and was left out "
            "(the first row of each time in file order is kept).");
  const auto clean = run_with({{2, 100}, {3, 101}, {4, 102}, {5, 104}}, {{2, 50}, {5, 55}});
  EXPECT_EQ(messy.bars, 6u);
  EXPECT_EQ(messy.to_json(), clean.to_json());
  // Both curves run over the exchange days of the window: the first open 100 on 2 June.
  ASSERT_EQ(messy.daily_equity.front().first, "2026-06-02");
  ASSERT_EQ(messy.benchmark.equity_curve.size(), 4u);
  for (std::size_t k = 0; k < messy.daily_equity.size(); ++k) {
    EXPECT_EQ(messy.benchmark.equity_curve[k].ts.substr(0, 10), messy.daily_equity[k].first);
  }
  // Half the cash each: 500 shares of OGDC at 100 held to 104, and 1,000 of the other at 50
  // to 55, no fees.
  EXPECT_DOUBLE_EQ(messy.benchmark.final_equity, 100'000.0 + 500 * 4.0 + 1'000 * 5.0);
}

}  // namespace

// Symbols from a user's file and a plug-in's own name reach the report with what does not
// print escaped, so an escape sequence in a cell cannot repaint the console.
TEST(BacktestReport, NamesThatDoNotPrintAreShownEscaped) {
  bt::BacktestResult r;
  r.strategy = "mine\xe2\x80\xae" "evil";  // U+202E turns the line around
  r.symbols = {"HBL", "OG\x1b[2JDC"};
  r.skipped_symbols = {"LU\rCK"};
  const std::string report = bt::format_report(r);
  EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
  EXPECT_EQ(report.find('\r'), std::string::npos) << report;
  EXPECT_EQ(report.find("\xe2\x80\xae"), std::string::npos) << report;
  EXPECT_NE(report.find("Backtest of mine"), std::string::npos) << report;
  EXPECT_NE(report.find("on HBL, OG"), std::string::npos) << report;
  EXPECT_NE(report.find("Skipped (no bars): LU"), std::string::npos) << report;
}
