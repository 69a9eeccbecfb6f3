// A cycle-mode run in virtual time writes its session and telemetry files through the
// engine's own publication, and the dashboard's history loader restores from them the same
// equity history, trades and last snapshot.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "batch_fixture.hpp"
#include "lifecycle_fixture.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/dashboard/history_loader.hpp"
#include "stelvo/trader_core/execution/session_keeper.hpp"

namespace stelvo::test::engine::life {
namespace {

namespace fs = std::filesystem;
using dashboard::history_loader::SessionHistoryLoader;

// The run loop and the batch cycle as they are; the fill (an area of its own) books each
// signal at its price with a commission of 10 PKR, and the strategy turns from buying to
// selling as the run goes on.
class RoundTripEngine : public ScriptedEngine {
 public:
  using ScriptedEngine::ScriptedEngine;

  std::shared_ptr<ScriptedStrategy> script;

  async::Awaitable<void> _process_cycle(const DateTime& cycle_end,
                                        const ce::ProcessCycleOptions& options) override {
    processed.push_back(cycle_end);
    script->answers["HBL"] = processed.size() <= 2 ? "BUY" : "SELL";
    co_await ce::TradingEngine::_process_cycle(cycle_end, options);
  }
  void _print_hourly_summary(const DateTime& now) override {
    ce::TradingEngine::_print_hourly_summary(now);
  }
  void _print_session_summary() override { ce::TradingEngine::_print_session_summary(); }

  Json _execute_signal(ce::SignalSnapshot& s, Json& summary, const DateTime& cycle_end,
                       std::map<std::string, std::int64_t>& positions,
                       std::map<std::string, double>& cash) override {
    const std::string side = s.side.value_or("");
    std::int64_t qty = 0;
    if (side == "BUY") {
      qty = std::min<std::int64_t>(
          s.target_qty, static_cast<std::int64_t>((cash["value"] - 10.0) / s.signal_price));
    } else if (side == "SELL") {
      qty = std::min<std::int64_t>(s.target_qty, positions[s.symbol]);
    }
    Json result = {{"summary", nullptr}, {"trade", nullptr}, {"commission", 0.0},
                   {"slippage_bps", 0.0}};
    summary["execution_side"] = qty > 0 ? side : "HOLD";
    if (qty > 0) {
      const auto trade = portfolio->record_trade({.ts = cycle_end,
                                                  .symbol = s.symbol,
                                                  .side = side,
                                                  .quantity = qty,
                                                  .price = s.signal_price,
                                                  .fees = 10.0,
                                                  .slippage_bps = 5.0});
      const double notional = static_cast<double>(qty) * s.signal_price;
      cash["value"] += side == "BUY" ? -(notional + 10.0) : notional - 10.0;
      positions[s.symbol] += side == "BUY" ? qty : -qty;
      summary["executed_qty"] = qty;
      summary["commission"] = 10.0;
      s.executed_at = cycle_end;
      result["trade"] = _serialize_trade(trade);
      result["commission"] = 10.0;
      result["slippage_bps"] = 5.0;
    }
    result["summary"] = summary;
    return result;
  }
};

class ReportRoundTrip : public LifecycleTest {};

TEST_F(ReportRoundTrip, LoaderRestoresWhatTheRunPublished) {
  auto config = config_in_temp();
  config->revaluation_interval = 0;
  config->position_notional = 50000.0;
  auto opts = scripted_options(config);
  opts.bot_id = "rt";
  auto strategy = std::make_shared<ScriptedStrategy>();
  auto run_engine = std::make_unique<RoundTripEngine>(std::vector<std::string>{"HBL"}, strategy,
                                                      std::move(opts));
  run_engine->script = strategy;
  run_engine->_calendar_service = std::make_shared<::stelvo::utils::calendar_service::CalendarService>(
      ::stelvo::utils::calendar_service::CalendarServiceOptions{.cache_ttl_seconds = 0, .clock = clock});
  // Trades every minute from 09:31: rising to 11:00, then falling.
  for (int minute = 0; minute < 150; ++minute) {
    const double price = minute <= 90 ? 100.0 + minute * 0.5 : 145.0 - (minute - 90) * 0.75;
    run_engine->trades["HBL"].emplace_back(pkt(2025, 1, 6, 9, 31) + std::chrono::minutes(minute),
                                           price);
  }
  RoundTripEngine& e = *run_engine;
  engine = std::move(run_engine);

  platform::console::CaptureConsole lines;
  run(e.run_forever(4));

  ASSERT_GE(e.metrics_history.size(), 3u) << lines.text();
  const auto stored = e.portfolio->get_trades(100);  // newest first
  ASSERT_GE(stored.size(), 2u) << "the run bought and sold";
  const auto& session = e.session_keeper->current_session();
  ASSERT_TRUE(session && session->end_time) << "the stop ended the session";
  EXPECT_TRUE(lines.contains(fmt::format("Total Cycles: {} (0 warm-start + {} live)",
                                         e.metrics_history.size(), e.metrics_history.size())));

  const SessionHistoryLoader loader("rt", config->log_dir);
  const Json state = loader.load_latest_session();
  EXPECT_EQ(state["session_id"], session->session_id);
  EXPECT_EQ(state["session_info"], session->to_dict());

  // Equity history: one point per cycle that recorded metrics, as the cycle computed it.
  const Json& points = state["equity_history"];
  ASSERT_EQ(points.size(), e.metrics_history.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& cycle = e.metrics_history[i];
    EXPECT_EQ(points[i]["timestamp"], e.processed[i].astimezone(Zone::utc()).isoformat());
    EXPECT_EQ(points[i]["status"], "ok");
    EXPECT_EQ(points[i]["equity"], cycle["equity"]);
    EXPECT_EQ(points[i]["cash"], cycle["cash"]);
    EXPECT_EQ(points[i]["positions_value"], cycle["positions_value"]);
  }

  // Trades: every fill of the run, oldest first, as text cells.
  const Json& trades = state["trades"];
  ASSERT_EQ(trades.size(), stored.size());
  for (std::size_t i = 0; i < trades.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& t = stored[stored.size() - 1 - i];
    EXPECT_EQ(trades[i]["id"], std::to_string(t.id));
    EXPECT_EQ(trades[i]["timestamp"], t.ts.astimezone(Zone::utc()).isoformat());
    EXPECT_EQ(trades[i]["symbol"], t.symbol);
    EXPECT_EQ(trades[i]["side"], t.side);
    EXPECT_EQ(trades[i]["quantity"], std::to_string(t.quantity));
    EXPECT_EQ(trades[i]["price"], common::numbers::repr(t.price));
    EXPECT_EQ(trades[i]["realized_pnl"], common::numbers::repr(t.pnl_realized));
    EXPECT_EQ(trades[i]["commission"], "10.0");
  }

  // The last snapshot: the last cycle's amounts, positions and prices.
  const Json& last = e.metrics_history.back();
  const Json& snap = state["snapshot"];
  EXPECT_EQ(snap["status"], "restored");
  EXPECT_EQ(snap["bot"], (Json{{"id", "rt"}, {"symbols", {"HBL"}}}));
  EXPECT_EQ(snap["equity"], last["equity"]);
  EXPECT_EQ(snap["cash"], last["cash"]);
  EXPECT_EQ(snap["positions_value"], last["positions_value"]);
  EXPECT_EQ(snap["positions"], last["positions"]);
  ASSERT_EQ(snap["prices"].size(), 1u);
  EXPECT_EQ(snap["prices"]["HBL"], e._last_seen_price.at("HBL"));
  EXPECT_EQ(snap["updated_at"], points.back()["timestamp"]);
  EXPECT_EQ(snap["equity_history"], points);

  const auto all = loader.load_all_sessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], state);

  // Without the pointer the flat files of the bot folder tell the same story.
  fs::remove(config->log_dir / "rt" / "active_session.json");
  const Json flat = loader.load_latest_session();
  EXPECT_EQ(flat["session_id"], "file_telemetry");
  ASSERT_EQ(flat["equity_history"].size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(flat["equity_history"][i],
              (Json{{"timestamp", points[i]["timestamp"]},
                    {"equity", points[i]["equity"]},
                    {"cash", points[i]["cash"]},
                    {"positions_value", points[i]["positions_value"]}}));
  }
  ASSERT_EQ(flat["trades"].size(), trades.size());
  EXPECT_EQ(flat["trades"].back()["pnl_realized"], trades.back()["realized_pnl"]);
  EXPECT_EQ(flat["snapshot"]["equity"], last["equity"]);
}

class FailingSummaryEngine : public ScriptedEngine {
 public:
  using ScriptedEngine::ScriptedEngine;
  void _print_hourly_summary(const DateTime&) override {
    ++hourly_summaries;
    throw std::runtime_error("terminal gone");
  }
};

// The hourly summary is a console report: when it fails the run goes on as if it had not
// been due, without a cycle error or the pause after one, and tries again next cycle.
TEST_F(ReportRoundTrip, AFailingHourlySummaryIsNoCycleError) {
  auto config = config_in_temp();
  config->fast_sleep_seconds = 600.0;
  config->revaluation_interval = 0;
  engine.reset();  // one engine per bot database at a time
  engine = std::make_unique<FailingSummaryEngine>(std::vector<std::string>{"HBL"},
                                                  std::make_shared<HoldStrategy>(),
                                                  scripted_options(config));
  auto& e = *engine;
  e.cycle_script = std::vector<bool>(20, false);
  clock->set(pkt(2025, 1, 12, 12));  // a Sunday: the entries only wait
  platform::console::CaptureConsole lines;
  // Entries end at 0, 600, ..., 4800 seconds: those at 3600, 4200 and 4800 try the summary.
  run(e.run_forever(9));
  EXPECT_EQ(e.hourly_summaries, 3);
  EXPECT_TRUE(lines.contains("Hourly summary failed: terminal gone\n"));
  EXPECT_TRUE(e.events_named("cycle_error").empty());
  EXPECT_TRUE(lines.contains("Session ended. Total cycles: 9\n")) << lines.text();
}

}  // namespace
}  // namespace stelvo::test::engine::life
