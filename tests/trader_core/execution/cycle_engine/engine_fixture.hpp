// Shared set-up of the trading engine tests: a temp folder for every file the engine makes,
// fixed settings (exchange zone, no backend), a fixed clock and captured console lines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "stelvo/common/async.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/platform/strategy.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"
#include "support/fake_data_service.hpp"
#include "support/temp_dir.hpp"

namespace stelvo::test::engine {

namespace ce = stelvo::trader_core::execution::cycle_engine;
using common::datetime::DateTime;
using common::datetime::FixedClock;
using common::datetime::Zone;
using common::json::Json;
using platform::console::CaptureConsole;

// A strategy that never trades.
class HoldStrategy : public platform::strategy::BaseStrategy {
 public:
  platform::frames::SignalFrame generate_signals(const platform::frames::BarFrame& t) override {
    return platform::frames::SignalFrame::from_bars(t);
  }
};

inline std::shared_ptr<platform::settings::Settings> quiet_settings() {
  auto s = std::make_shared<platform::settings::Settings>();
  s->timezone = "Asia/Karachi";
  s->backend_url.reset();
  s->api_token.reset();
  return s;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Runs one operation of the engine (a batch cycle, an off-hours scan) to its end on a loop
// of its own, in real time.
template <typename T>
T run_to_end(common::async::Awaitable<T> operation) {
  boost::asio::io_context io;
  return common::async::run_until_complete(io, std::move(operation));
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : settings_(quiet_settings()),
        clock(std::make_shared<FixedClock>(
            DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 11, 0))),
        engine_clock_(clock) {}

  std::shared_ptr<ce::EngineConfig> config_in_temp() {
    auto c = std::make_shared<ce::EngineConfig>();
    c->log_dir = dir.path() / "logs";
    return c;
  }

  // Options that keep every file in the temp folder; `config` defaults to config_in_temp().
  ce::TradingEngineOptions options(std::shared_ptr<ce::EngineConfig> config = nullptr) {
    return ce::TradingEngineOptions{.data_service = std::make_shared<FakeDataService>(),
                                    .config = config ? config : config_in_temp(),
                                    .clock = clock,
                                    .user_data_dir = dir.path() / "user_data"};
  }

  std::unique_ptr<ce::TradingEngine> make(ce::TradingEngineOptions opts,
                                          std::vector<std::string> symbols = {"HBL"}) {
    return std::make_unique<ce::TradingEngine>(std::move(symbols),
                                               std::make_shared<HoldStrategy>(), std::move(opts));
  }

  TempDir dir;
  platform::settings::ScopedSettings settings_;
  std::shared_ptr<FixedClock> clock;
  platform::engine_utils::ScopedEngineClock engine_clock_;
  platform::console::CaptureConsole console;
};

}  // namespace stelvo::test::engine
