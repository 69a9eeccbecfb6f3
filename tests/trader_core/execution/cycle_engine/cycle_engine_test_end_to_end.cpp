// The shipped engine, nothing replaced: a cycle-mode trading day on the test data service
// with a built-in strategy, in virtual time, then a warm restart on the next day.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "stelvo/common/async.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/trader_core/strategies/momentum.hpp"
#include "stelvo/utils/calendar_service.hpp"

namespace stelvo::test::engine {
namespace {

namespace async = common::async;
namespace fs = std::filesystem;
namespace momentum = trader_core::strategies::momentum;

const Zone& pkt_zone() {
  static const Zone zone = Zone::named("Asia/Karachi");
  return zone;
}

// One trade a minute from 09:30 to 15:29 of `day`: the price climbs for two hours, falls for
// two, and climbs again.
Json trades_of(int day) {
  Json out = Json::array();
  for (int minute = 0; minute < 360; ++minute) {
    const DateTime at = DateTime::aware(pkt_zone(), 2025, 1, day, 9, 30) + std::chrono::minutes(minute);
    const double leg = minute < 120 ? minute : minute < 240 ? 240 - minute : minute - 240;
    const double price = std::round((100.0 + leg * 0.05) * 100.0) / 100.0;
    // Times go out in UTC, so the 09:30 trade is stamped 04:30 with a +00:00 offset. Volume cycles
    // through seven values from 100 to 400.
    out.push_back({{"ts", at.astimezone(Zone::utc()).isoformat()},
                   {"price", price},
                   {"volume", 100 + minute % 7 * 50}});
  }
  return out;
}

// A market stream that never connects: the revaluation task then values over REST, as it
// does when the backend stream is down.
class OfflineStream final : public data::market_stream::MarketStreamClient {
 public:
  void register_tick_callback(TickHook) override {}
  async::Awaitable<bool> start(std::vector<std::string>) override { co_return false; }
  bool is_connected() const override { return false; }
  std::set<std::string> subscribed_symbols() const override { return {}; }
  void add_symbol(const std::string&) override {}
  std::map<std::string, double> get_cached_prices() const override { return {}; }
  async::Awaitable<void> stop() override { co_return; }
};

class EndToEndTest : public EngineTest {
 protected:
  // The settings with the 09:30 to 15:30 session are put in force first, as the member order below
  // requires, and stay so until the fixture is destroyed. The sleeper shares the fixture's clock,
  // so waiting moves the same time that the engine and calendar read.
  EndToEndTest()
      : session_settings_(settings_0930()),
        sleeper(std::make_shared<async::VirtualSleeper>(clock)) {}

  // The weekly exchange calendar's Monday-to-Thursday session, 09:30 to 15:30.
  static std::shared_ptr<platform::settings::Settings> settings_0930() {
    auto s = quiet_settings();
    s->exchange_calendar = platform::settings::ExchangeCalendarBounds{
        .open_hour = 9, .open_minute = 30, .close_hour = 15, .close_minute = 30};
    return s;
  }
  // Handlers may still be queued when a test ends. A stopped io_context runs nothing until it is
  // restarted, and poll then runs what is ready without blocking, while the sleeper and data
  // service are still alive.
  ~EndToEndTest() override {
    io.restart();
    io.poll();
  }

  // Both days get their engine here and differ in warm_start alone. The data service and sleeper
  // are shared between them.
  std::unique_ptr<ce::TradingEngine> make_day_engine(bool warm_start) {
    auto config = config_in_temp();
    config->warm_start = warm_start;
    config->cycle_minutes = 15;
    auto opts = options(config);
    opts.data_service = data;
    opts.sleeper = sleeper;
    opts.market_stream = [] { return std::make_unique<OfflineStream>(); };
    auto e = std::make_unique<ce::TradingEngine>(
        std::vector<std::string>{"HBL"},
        std::make_shared<momentum::SMAMomentumStrategy>(momentum::SMAMomentumParams{.ma_period = 5}),
        std::move(opts));
    // The calendar is swapped for one on the test's clock, so that its answers follow the virtual
    // date and not the real one.
    e->_calendar_service = std::make_shared<::stelvo::utils::calendar_service::CalendarService>(
        ::stelvo::utils::calendar_service::CalendarServiceOptions{.cache_ttl_seconds = 0,
                                                                  .clock = clock});
    return e;
  }

  platform::settings::ScopedSettings session_settings_;
  std::shared_ptr<async::VirtualSleeper> sleeper;
  boost::asio::io_context io;
  std::shared_ptr<FakeDataService> data = std::make_shared<FakeDataService>();
};

// Monday 6 January 2025, joined ten minutes after the open. The order matters: trade, note the
// closing account, destroy the engine, then build the second one from the files.
TEST_F(EndToEndTest, ACycleModeDayTradesWritesItsFilesAndAWarmRestartRestoresTheAccount) {
  clock->set(DateTime::aware(pkt_zone(), 2025, 1, 6, 9, 40));
  data->intraday["HBL"] = trades_of(6);
  auto day_one = make_day_engine(false);
  async::run_virtual(io, *sleeper, day_one->run_forever(20));

  const auto trades = day_one->portfolio->get_trades(100);
  // Without a trade, the restart below would compare an untouched account with itself, so the test
  // stops here and prints the console text.
  ASSERT_FALSE(trades.empty()) << console.text();
  const platform::portfolio_service::PortfolioSummary closing = day_one->portfolio->get_summary();

  const fs::path logs = dir.path() / "logs";
  const fs::path metrics_csv = logs / "default-default-metrics.csv";
  const fs::path trades_csv = logs / "default-default-trades.csv";
  ASSERT_TRUE(fs::exists(metrics_csv));
  ASSERT_TRUE(fs::exists(trades_csv));
  EXPECT_GT(lines_of(common::files::read_text(metrics_csv)).size(), 10u);
  // One line more than the trades allows for a header line.
  EXPECT_GE(lines_of(common::files::read_text(trades_csv)).size(), trades.size() + 1);
  bool equity_history = false;
  // The search is recursive because the test does not fix which folder under logs holds the equity
  // history.
  for (const auto& entry : fs::recursive_directory_iterator(logs)) {
    if (entry.path().filename() == "equity_history.jsonl") equity_history = true;
  }
  EXPECT_TRUE(equity_history);
  day_one.reset();

  // The next morning, from the paper account on file.
  clock->set(DateTime::aware(pkt_zone(), 2025, 1, 7, 10, 0));
  data->intraday["HBL"] = trades_of(7);
  auto day_two = make_day_engine(true);
  // Read before start(), so the account must already be restored when the constructor returns.
  const auto restored = day_two->portfolio->get_summary();
  EXPECT_DOUBLE_EQ(restored.cash, closing.cash);
  // The sizes must match before the loop, which uses one index for both lists and so also requires
  // the same order.
  ASSERT_EQ(restored.positions.size(), closing.positions.size());
  for (std::size_t i = 0; i < closing.positions.size(); ++i) {
    EXPECT_EQ(restored.positions[i].symbol, closing.positions[i].symbol);
    EXPECT_EQ(restored.positions[i].qty, closing.positions[i].qty);
    EXPECT_DOUBLE_EQ(restored.positions[i].avg_cost, closing.positions[i].avg_cost);
  }
  day_two->start();
  EXPECT_TRUE(day_two->_warm_start_complete);
  // Starting must not trade: cash is still the closing figure after the warm start has completed.
  EXPECT_DOUBLE_EQ(day_two->portfolio->get_summary().cash, closing.cash);
  day_two->stop();
}

}  // namespace
}  // namespace stelvo::test::engine
