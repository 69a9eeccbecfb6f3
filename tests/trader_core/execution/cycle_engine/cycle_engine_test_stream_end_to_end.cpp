// The shipped engine, nothing replaced, in stream mode on the live stream provider against
// the loopback WebSocket server: price messages become bars, closed bars run a built-in
// strategy that trades, a warm restart restores the account; a dropped stream ends the run.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine_fixture.hpp"
#include "stelvo/common/async.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/trader_core/strategies/momentum.hpp"
#include "support/scoped_env.hpp"
#include "support/websocket_server.hpp"

namespace stelvo::test::engine {
namespace {

namespace async = common::async;
namespace fs = std::filesystem;
namespace momentum = trader_core::strategies::momentum;
using data::stream_feed::StreamFeed;
using data::stream_feed::StreamFeedOptions;

const Zone& pkt_zone() {
  static const Zone zone = Zone::named("Asia/Karachi");
  return zone;
}

class StreamDayTest : public EngineTest {
 protected:
  StreamDayTest() : no_virtual_ticks_("KORVANE_VIRTUAL_TICKS", "0") {}
  ~StreamDayTest() override {
    io.restart();
    io.poll();
  }

  std::shared_ptr<StreamFeed> make_feed() {
    return std::make_shared<StreamFeed>(StreamFeedOptions{.symbols = {"HBL"},
                                                          .interval_minutes = 1,
                                                          .websocket_url = server.url("/ws/market"),
                                                          .token = "tok",
                                                          .mode = ce::TradingMode::LIVE,
                                                          .clock = clock});
  }

  std::unique_ptr<ce::TradingEngine> make_engine(std::shared_ptr<StreamFeed> feed, bool warm_start) {
    auto config = config_in_temp();
    config->cycle_minutes = 1;
    config->warm_start = warm_start;
    auto opts = options(config);
    opts.data_service = std::move(feed);
    opts.trading_mode = ce::TradingMode::LIVE;
    return std::make_unique<ce::TradingEngine>(
        std::vector<std::string>{"HBL"},
        std::make_shared<momentum::SMAMomentumStrategy>(momentum::SMAMomentumParams{.ma_period = 3}),
        std::move(opts));
  }

  // One price pulse at `minute` past 10:00 (plus a second), waited for until the provider
  // holds it.
  void pulse(StreamFeed& feed, int minute, double price) {
    clock->set(DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 0, 1) + std::chrono::minutes(minute));
    server.send_text(fmt::format(R"({{"type": "market_prices", "prices": {{"HBL": {}}}}})", price));
    ASSERT_TRUE(run_io_until(io, [&] { return feed.get_latest_price("HBL") == price; }));
  }

  ScopedEnv no_virtual_ticks_;
  LoopbackWebSocketServer server;
  boost::asio::io_context io;
};

TEST_F(StreamDayTest, ClosedBarsTradeTheStrategyAndAWarmRestartRestoresTheAccount) {
  clock->set(DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 0));
  auto feed = make_feed();
  auto engine = make_engine(feed, false);
  async::Task run = async::Task::spawn(io.get_executor(), "run", engine->run_forever());
  ASSERT_TRUE(run_io_until(io, [&] { return console.contains("Waiting for ticks and bar close events"); }));

  // Down, up (a buy on the cross), down (the sell), up again (a second buy, still held).
  const std::vector<double> prices = {100, 99, 98, 97, 96, 98, 100, 102, 100, 97, 94, 96, 99, 102, 104};
  for (std::size_t m = 0; m < prices.size(); ++m) pulse(*feed, static_cast<int>(m), prices[m]);

  const auto trades = engine->portfolio->get_trades(100);
  ASSERT_GE(trades.size(), 3u) << console.text();
  EXPECT_EQ(trades.back().side, "BUY");  // oldest last: the first trade was a buy
  EXPECT_TRUE(console.contains("📊 Bar closed: HBL @ 2025-01-06 05:0"));
  const auto closing = engine->portfolio->get_summary();
  ASSERT_EQ(closing.positions.size(), 1u);

  engine->stop();
  ASSERT_TRUE(run_io_until(io, [&] { return run.done(); }));
  EXPECT_EQ(run.exception(), nullptr);
  EXPECT_FALSE(feed->is_connected());

  // The session's files and the trade log are on disk.
  bool session_info = false;
  bool trade_log = false;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "logs")) {
    if (entry.path().filename() == "session_info.json") session_info = true;
    if (entry.path().string().find("streams") != std::string::npos && entry.is_regular_file() &&
        entry.file_size() > 0) {
      trade_log = true;
    }
  }
  EXPECT_TRUE(session_info);
  EXPECT_TRUE(trade_log);
  engine.reset();

  // The next day, from the paper account on file.
  clock->set(DateTime::aware(pkt_zone(), 2025, 1, 7, 10, 0));
  auto next = make_engine(make_feed(), true);
  const auto restored = next->portfolio->get_summary();
  EXPECT_DOUBLE_EQ(restored.cash, closing.cash);
  ASSERT_EQ(restored.positions.size(), 1u);
  EXPECT_EQ(restored.positions[0], closing.positions[0]);
}

TEST_F(StreamDayTest, ADroppedStreamEndsTheRunWithItsConnectionError) {
  clock->set(DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 0));
  auto feed = make_feed();
  auto engine = make_engine(feed, false);
  async::Task run = async::Task::spawn(io.get_executor(), "run", engine->run_forever(),
                                       [](const async::Task&) {});
  ASSERT_TRUE(run_io_until(io, [&] { return console.contains("Waiting for ticks and bar close events"); }));
  server.drop();
  ASSERT_TRUE(run_io_until(io, [&] { return run.done(); }));
  ASSERT_NE(run.exception(), nullptr);
  EXPECT_THROW(std::rethrow_exception(run.exception()), platform::errors::ConnectionError);
  EXPECT_TRUE(console.contains("❌ WebSocket stream lost: "));
  EXPECT_TRUE(console.contains("LIVE mode requires WebSocket connection. Stopping."));
  engine->stop();
}

}  // namespace
}  // namespace stelvo::test::engine
