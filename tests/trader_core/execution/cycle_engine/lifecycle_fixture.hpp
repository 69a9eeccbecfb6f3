// Set-up of the run-loop and schedule tests: an engine whose market data, batch cycle and
// background tasks are scripted, driven on one io_context in virtual time, with settings
// whose session runs 09:30 to 15:30 like the weekly exchange calendar's Monday to Thursday.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"
#include "stelvo/common/async.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "support/fake_stream_feed.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/telemetry.hpp"
#include "stelvo/trader_core/execution/cycle_engine/time_format.hpp"
#include "stelvo/utils/calendar_service.hpp"

namespace stelvo::test::engine::life {

namespace async = common::async;
using common::datetime::Duration;
using common::datetime::Instant;

inline const Zone& pkt_zone() {
  static const Zone zone = Zone::named("Asia/Karachi");
  return zone;
}

// An exchange wall-clock time. 2025-01-06 is a Monday.
inline DateTime pkt(int year, int month, int day, int hour, int minute = 0, int second = 0,
                    int microsecond = 0) {
  return DateTime::aware(pkt_zone(), year, month, day, hour, minute, second, microsecond);
}

// One system event the engine recorded.
struct RecordedEvent {
  std::string event;
  std::string message;
  std::string level;
  Json context;
};

// Keeps every report and counts closes; can be told to fail its close.
class RecordingTelemetry final : public platform::telemetry::Telemetry {
 public:
  void publish(const platform::telemetry::CycleReport& report) override {
    reports.push_back(report);
  }
  void close() override {
    ++closes;
    if (close_fails) throw std::runtime_error("sink is gone");
  }
  std::string_view name() const override { return "RecordingTelemetry"; }

  std::vector<platform::telemetry::CycleReport> reports;
  int closes = 0;
  bool close_fails = false;
};

// The engine with the operations of the other areas replaced by scripts and counters, so
// the lifecycle and schedule code runs for real around them.
class ScriptedEngine : public ce::TradingEngine {
 public:
  using ce::TradingEngine::TradingEngine;

  // Trades of each symbol as (time, price); the history loader answers the trades of
  // `up_to`'s exchange date up to `up_to`, and records the first one as the day's first
  // trade, as the real loader does.
  std::map<std::string, std::vector<std::pair<DateTime, double>>> trades;
  // Symbols whose history load fails with a data-service error.
  std::set<std::string> failing_history;
  // Symbols whose history load fails with a fault of the program (std::logic_error).
  std::set<std::string> faulty_history;
  // Cycle ends handed to the batch cycle, in order.
  std::vector<DateTime> processed;
  // Runs inside each batch cycle, after the cycle is recorded (may throw or stop).
  std::function<void(ScriptedEngine&, const DateTime&)> on_process;
  // Scripted cycle entries for run-loop tests: when non-empty, each entry takes the front
  // value: true fails with "boom", false succeeds. When empty the real entry runs.
  std::vector<bool> cycle_script;
  std::vector<RecordedEvent> events;
  bool session_summary_fails = false;

  int initial_syncs = 0;
  int history_inits = 0;
  int off_hours_scans = 0;
  int hourly_summaries = 0;
  int session_summaries = 0;
  int position_syncs = 0;
  int seeded_evaluations = 0;
  int revaluation_tasks = 0;
  int account_tasks = 0;
  std::vector<std::string> backend_orders;
  std::vector<DateTime> queued_signal_runs;

  platform::frames::IntradayFrame _load_symbol_history(
      const std::string& symbol, const ce::LoadHistoryOptions& options) override {
    if (failing_history.contains(symbol)) {
      throw platform::errors::DataProviderError("history of " + symbol + " is unavailable");
    }
    if (faulty_history.contains(symbol)) {
      throw std::logic_error("history loader of " + symbol + " is broken");
    }
    platform::frames::IntradayFrame frame;
    const auto today = options.up_to.astimezone(pkt_zone()).date();
    const auto it = trades.find(symbol);
    if (it == trades.end()) return frame;
    for (const auto& [when, price] : it->second) {
      if (when > options.up_to || when.astimezone(pkt_zone()).date() != today) continue;
      frame.push_back({.ts = when.instant(), .price = price, .volume = 100.0});
      if (!_symbol_first_trade_time.contains(symbol)) {
        _symbol_first_trade_time[symbol] = DateTime::from_instant(when.instant(), Zone::utc());
        _symbol_open_price_today[symbol] = price;
      }
    }
    return frame;
  }

  async::Awaitable<void> _process_cycle(const DateTime& cycle_end,
                                        const ce::ProcessCycleOptions&) override {
    processed.push_back(cycle_end);
    _last_cycle_close = cycle_end;
    if (on_process) on_process(*this, cycle_end);
    co_return;
  }

  async::Awaitable<void> cycle_once() override {
    if (cycle_script.empty()) {
      co_await ce::TradingEngine::cycle_once();
      co_return;
    }
    const bool fail = cycle_script.front();
    cycle_script.erase(cycle_script.begin());
    if (fail) throw std::runtime_error("boom");
  }

  void _log_system_event(const std::string& event, const std::string& message,
                         const std::string& level, Json context) override {
    events.push_back({event, message, level, context});
  }

  std::vector<RecordedEvent> events_named(const std::string& name) const {
    std::vector<RecordedEvent> out;
    for (const auto& e : events) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }

  std::string _format_local_time(const DateTime& when, std::string_view fmt) override {
    return ce::strftime(when.astimezone(pkt_zone()), fmt);
  }

  void _sync_initial_portfolio() override { ++initial_syncs; }
  void _initialize_history(const DateTime&) override { ++history_inits; }
  async::Awaitable<void> _run_off_hours_scan() override {
    _off_hours_scan_done = true;
    ++off_hours_scans;
    co_return;
  }
  void _print_hourly_summary(const DateTime&) override { ++hourly_summaries; }
  void _print_session_summary() override {
    ++session_summaries;
    if (session_summary_fails) throw std::runtime_error("summary block broke");
  }
  void _evaluate_strategy_with_seeded_data() override { ++seeded_evaluations; }
  void _process_queued_signals(const DateTime& now) override { queued_signal_runs.push_back(now); }
  void _on_websocket_bar_close(const data::bar_records::AggregatedBar&) override {}
  void _on_backend_heartbeat_tick(const data::bar_records::TickData&) override {}
  void _process_backend_queued_orders(const Json& orders, const DateTime&) override {
    for (const auto& o : orders) backend_orders.push_back(o.value("symbol", "?"));
  }
  bool _backend_is_source_of_truth() const override { return false; }
  async::Awaitable<void> _sync_positions_with_backend() override {
    ++position_syncs;
    co_return;
  }
  // The background tasks only wait for their stop signal.
  async::Awaitable<void> _continuous_revaluation_loop() override {
    ++revaluation_tasks;
    co_await _revaluation_stop_event->wait();
  }
  async::Awaitable<void> _websocket_revaluation_loop() override {
    ++revaluation_tasks;
    co_await _revaluation_stop_event->wait();
  }
  async::Awaitable<void> _account_update_listener_loop() override {
    ++account_tasks;
    co_await _account_update_stop_event->wait();
  }
};

class LifecycleTest : public EngineTest {
 protected:
  LifecycleTest()
      : session_settings_(settings_0930()),
        sleeper(std::make_shared<async::VirtualSleeper>(clock)) {
    clock->set(pkt(2025, 1, 6, 10, 7));
  }

  ~LifecycleTest() override {
    // Lets cancelled background tasks reach their end before the engine goes away.
    io.restart();
    io.poll();
  }

  static std::shared_ptr<platform::settings::Settings> settings_0930() {
    auto s = quiet_settings();
    s->exchange_calendar = platform::settings::ExchangeCalendarBounds{
        .open_hour = 9, .open_minute = 30, .close_hour = 15, .close_minute = 30};
    return s;
  }

  ce::TradingEngineOptions scripted_options(std::shared_ptr<ce::EngineConfig> config = nullptr) {
    auto opts = options(std::move(config));
    opts.sleeper = sleeper;
    return opts;
  }

  // An engine over the fake data service, kept by the fixture so that it outlives the
  // tasks it started; the market status is computed afresh at every question so
  // virtual-time runs see the session open and close on time.
  ScriptedEngine& make_scripted(ce::TradingEngineOptions opts,
                                std::vector<std::string> symbols = {"HBL"}) {
    engine.reset();  // one engine per bot database at a time
    engine = std::make_unique<ScriptedEngine>(std::move(symbols), std::make_shared<HoldStrategy>(),
                                              std::move(opts));
    engine->_calendar_service =
        std::make_shared<::stelvo::utils::calendar_service::CalendarService>(
            ::stelvo::utils::calendar_service::CalendarServiceOptions{.cache_ttl_seconds = 0,
                                                                      .clock = clock});
    return *engine;
  }

  template <typename T>
  T run(async::Awaitable<T> main) {
    return async::run_virtual(io, *sleeper, std::move(main));
  }

  // Time the virtual clock moved since `from`.
  Duration elapsed_since(const DateTime& from) const { return clock->now() - from.instant(); }

  platform::settings::ScopedSettings session_settings_;
  // Declared so that the loop goes last: the engine first, then the sleeper, whose pending
  // sleeps hold timers of the loop (a sleeper still held by a coroutine goes with the loop's
  // coroutines, while the loop is being taken down), and only then the loop itself.
  boost::asio::io_context io;
  std::shared_ptr<async::VirtualSleeper> sleeper;
  std::unique_ptr<ScriptedEngine> engine;
};

// A stream provider that connects, registers callbacks and reports latest prices on demand.
class FakeStream final : public FakeStreamFeed {};

// Trades every 15 minutes from `first` to `last`, at 100 PKR.
inline std::vector<std::pair<DateTime, double>> trades_between(const DateTime& first,
                                                               const DateTime& last) {
  std::vector<std::pair<DateTime, double>> out;
  for (DateTime t = first; t <= last; t = t + std::chrono::minutes(15)) out.emplace_back(t, 100.0);
  return out;
}

}  // namespace stelvo::test::engine::life
