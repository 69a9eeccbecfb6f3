// Set-up of the market-data and revaluation tests: an engine whose strategy runs and signal
// builds are recorded (the rest is the shipped engine), a fake data service, a virtual
// sleeper and one io_context, with the exchange clock standing on a Monday in session.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"
#include "stelvo/common/async.hpp"
#include "stelvo/platform/telemetry.hpp"
#include "stelvo/utils/calendar_service.hpp"

namespace stelvo::test::engine::market {

namespace async = common::async;
using common::datetime::Duration;
using common::datetime::Instant;
using platform::frames::BarFrame;
using platform::frames::IntradayFrame;

inline const Zone& pkt_zone() {
  static const Zone zone = Zone::named("Asia/Karachi");
  return zone;
}

// An exchange wall-clock time. 2025-01-06 is a Monday.
inline DateTime pkt(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  return DateTime::aware(pkt_zone(), year, month, day, hour, minute, second);
}

inline DateTime utc(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  return DateTime::aware(Zone::utc(), year, month, day, hour, minute, second);
}

// Keeps the intraday points handed to it; drops reports.
class IntradaySink final : public platform::telemetry::Telemetry {
 public:
  void publish(const platform::telemetry::CycleReport&) override {}
  void publish_intraday(const std::string& symbol, const Json& points) override {
    published.emplace_back(symbol, points);
  }
  std::string_view name() const override { return "IntradaySink"; }
  std::vector<std::pair<std::string, Json>> published;
};

// Collects payloads from any thread.
struct PayloadLog {
  void push(const Json& payload) {
    std::lock_guard lock(mutex);
    payloads.push_back(payload);
  }
  std::vector<Json> all() const {
    std::lock_guard lock(mutex);
    return payloads;
  }
  std::size_t size() const { return all().size(); }
  mutable std::mutex mutex;
  std::vector<Json> payloads;
};

// The shipped engine with the strategy run, the signal builder and the system events of the
// other areas recorded.
class MarketEngine : public ce::TradingEngine {
 public:
  using ce::TradingEngine::TradingEngine;

  struct StrategyRun {
    std::string symbol;
    BarFrame history;
    DateTime at;
  };
  std::vector<StrategyRun> strategy_runs;
  // Runs inside each strategy run (may throw).
  std::function<void()> on_strategy_run;
  // Symbols whose history load throws a plain error.
  std::set<std::string> failing_loads;
  std::vector<std::string> snapshot_builds;
  // The snapshot each signal build returns (its symbol set to the symbol), or none.
  std::optional<ce::SignalSnapshot> snapshot_to_build;
  // "event|level|context" per system event.
  std::vector<std::string> events;

  void _execute_strategy_for_symbol(const std::string& symbol, const BarFrame& df,
                                    const DateTime& timestamp) override {
    strategy_runs.push_back({symbol, df, timestamp});
    if (on_strategy_run) on_strategy_run();
  }
  IntradayFrame _load_symbol_history(const std::string& symbol,
                                     const ce::LoadHistoryOptions& options) override {
    if (failing_loads.contains(symbol)) throw std::runtime_error("feed broke for " + symbol);
    return ce::TradingEngine::_load_symbol_history(symbol, options);
  }
  std::pair<std::optional<ce::SignalSnapshot>, Json> _build_signal_snapshot(
      const std::string& symbol, const IntradayFrame&, const DateTime&) override {
    snapshot_builds.push_back(symbol);
    if (!snapshot_to_build) return {std::nullopt, Json::object()};
    ce::SignalSnapshot snapshot = *snapshot_to_build;
    snapshot.symbol = symbol;
    return {snapshot, Json::object()};
  }
  void _log_system_event(const std::string& event, const std::string&, const std::string& level,
                         Json context) override {
    events.push_back(event + "|" + level + "|" + context.dump());
  }
};

class MarketDataTest : public EngineTest {
 protected:
  MarketDataTest() : sleeper(std::make_shared<async::VirtualSleeper>(clock)) {}
  ~MarketDataTest() override {
    // Lets cancelled tasks reach their end before the engine goes away.
    io.restart();
    io.poll();
  }

  // An engine over `service` (a FakeDataService when null) reporting to `telemetry` (an
  // IntradaySink when null), with the exchange zone and today's date set as start() sets
  // them and a market-status service that follows the test clock.
  MarketEngine& make_engine(std::vector<std::string> symbols = {"HBL"},
                            std::shared_ptr<platform::data_service::DataService> service = nullptr,
                            std::shared_ptr<platform::telemetry::Telemetry> telemetry = nullptr) {
    if (!service) {
      fake = std::make_shared<FakeDataService>();
      service = fake;
    }
    if (!telemetry) {
      sink = std::make_shared<IntradaySink>();
      telemetry = sink;
    }
    auto opts = options();
    opts.data_service = service;
    opts.telemetry = telemetry;
    opts.sleeper = sleeper;
    opts.market_stream = market_stream;
    engine.reset();  // one engine per bot database at a time
    engine = std::make_unique<MarketEngine>(std::move(symbols), std::make_shared<HoldStrategy>(),
                                            std::move(opts));
    engine->_local_tz = pkt_zone();
    engine->_today_date = clock->now_in(pkt_zone()).date();
    engine->_calendar_service =
        std::make_shared<::stelvo::utils::calendar_service::CalendarService>(
            ::stelvo::utils::calendar_service::CalendarServiceOptions{.cache_ttl_seconds = 0,
                                                                      .clock = clock});
    printed_from_ = console.text().size();
    return *engine;
  }

  // What was printed since the engine was made.
  std::string printed() const { return console.text().substr(printed_from_); }

  // A telemetry fan-out of a file sink and one callback sink per given log.
  std::shared_ptr<platform::telemetry::Telemetry> callbacks_to(
      std::vector<std::shared_ptr<PayloadLog>> logs, bool first_throws = false) {
    std::vector<std::shared_ptr<platform::telemetry::Telemetry>> sinks = {
        std::make_shared<platform::telemetry::FileTelemetry>(dir.path() / "logs", "default")};
    if (first_throws) {
      sinks.push_back(std::make_shared<platform::telemetry::CallbackTelemetry>(
          [](const Json&) { throw std::runtime_error("dashboard is gone"); }));
    }
    for (auto& log : logs) {
      sinks.push_back(std::make_shared<platform::telemetry::CallbackTelemetry>(
          [log](const Json& payload) { log->push(payload); }));
    }
    return std::make_shared<platform::telemetry::CompositeTelemetry>(std::move(sinks));
  }

  template <typename T>
  T run(async::Awaitable<T> main) {
    return async::run_virtual(io, *sleeper, std::move(main));
  }

  // Starts `body` as a task on the test's loop.
  async::Task spawn(async::Awaitable<void> body) {
    return async::Task::spawn(io.get_executor(), "test-task", std::move(body));
  }

  Duration elapsed_since(Instant from) const { return clock->now() - from; }

  std::shared_ptr<async::VirtualSleeper> sleeper;
  boost::asio::io_context io;
  std::shared_ptr<FakeDataService> fake;
  std::shared_ptr<IntradaySink> sink;
  // Engines get no market-stream client unless a test gives them one.
  data::market_stream::MarketStreamFactory market_stream =
      []() -> std::unique_ptr<data::market_stream::MarketStreamClient> {
    throw std::runtime_error("no market-stream client is available to this engine");
  };
  std::unique_ptr<MarketEngine> engine;
  std::size_t printed_from_ = 0;
};

}  // namespace stelvo::test::engine::market
