// The shipped engine, nothing replaced, in stream mode on the live stream provider against
// the loopback WebSocket server: price messages become bars, closed bars run a built-in
// strategy that trades, a warm restart restores the account; a lost stream is started
// again, and one that stays down ends the run.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
using namespace std::chrono_literals;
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
  // handled it. The provider holds no anchor for HBL, so the first pulse waits for the
  // second to confirm it; both then reach the bars in order.
  void pulse(StreamFeed& feed, int minute, double price) {
    clock->set(DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 0, 1) + std::chrono::minutes(minute));
    server.send_text(fmt::format(R"({{"type": "market_prices", "prices": {{"HBL": {}}}}})", price));
    ASSERT_TRUE(run_io_until(io, [&] { return feed.last_data_time() == clock->now(); }));
    if (minute > 0) {
      ASSERT_EQ(feed.get_latest_price("HBL"), price);
    }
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

// ---- A stream that goes away ----

// The engine waits and the connections watch for stalls in virtual time, each on a clock
// of its own: the engine's clock also stamps the ticks, so the wire's clock can run ahead
// through a stall without moving the bars.
class StreamOutageTest : public StreamDayTest {
 protected:
  StreamOutageTest() { virtual_ticks_ = std::make_unique<ScopedEnv>("KORVANE_VIRTUAL_TICKS", "1"); }
  ~StreamOutageTest() override {
    // Stopped tasks end while their sleepers are still there.
    io.restart();
    io.poll();
  }

  std::shared_ptr<StreamFeed> make_watched_feed(const std::string& url) {
    return std::make_shared<StreamFeed>(StreamFeedOptions{
        .symbols = {"HBL"},
        .interval_minutes = 1,
        .websocket_url = url,
        .token = "tok",
        .mode = ce::TradingMode::LIVE,
        .clock = clock,
        .websocket = {.connect_timeout = 2s,
                      .handshake_timeout = 2s,
                      .ping_interval = 0ms,
                      .stall_timeout = 60s,
                      .sleeper = wire_sleeper},
        .start_pause = 0ms});
  }

  // An engine whose waits are virtual, with its own paper account under `user_data`.
  std::unique_ptr<ce::TradingEngine> make_waiting_engine(std::shared_ptr<StreamFeed> feed,
                                                         int attempts = 10,
                                                         const fs::path& user_data = {}) {
    auto config = config_in_temp();
    config->cycle_minutes = 1;
    auto opts = options(config);
    if (!user_data.empty()) opts.user_data_dir = user_data;
    opts.data_service = std::move(feed);
    opts.trading_mode = ce::TradingMode::LIVE;
    opts.sleeper = engine_sleeper;
    opts.stream_start_attempts = attempts;
    return std::make_unique<ce::TradingEngine>(
        std::vector<std::string>{"HBL"},
        std::make_shared<momentum::SMAMomentumStrategy>(momentum::SMAMomentumParams{.ma_period = 3}),
        std::move(opts));
  }

  // Runs the loop until `done()` holds, moving the engine's clock a second at a time while
  // nothing arrives (the back-off pauses); a real-time bound ends a fault that never gets
  // there.
  bool drive_until(const std::function<bool()>& done) {
    for (int step = 0; step < 200; ++step) {
      if (run_io_until(io, done, 20ms)) return true;
      engine_sleeper->advance(io, 1s);
    }
    return done();
  }

  std::shared_ptr<async::VirtualSleeper> engine_sleeper = std::make_shared<async::VirtualSleeper>(clock);
  std::shared_ptr<FixedClock> wire_clock = std::make_shared<FixedClock>(common::datetime::Instant(std::chrono::hours(1)));
  std::shared_ptr<async::VirtualSleeper> wire_sleeper = std::make_shared<async::VirtualSleeper>(wire_clock);
  std::unique_ptr<ScopedEnv> virtual_ticks_;
};

TEST_F(StreamOutageTest, ALostStreamIsStartedAgainAndTradingGoesOnWithoutDuplicatesOrVirtualTicks) {
  struct Case {
    const char* name;
    std::function<void()> outage;
    const char* why;  // part of the loss line
  } cases[] = {
      {"abrupt drop", [this] { server.drop(); }, "ended: "},
      {"server close", [this] { server.close(1001, "going away"); },
       "the server closed the connection (code 1001)"},
      {"silent server", [this] { wire_sleeper->advance(io, 75s); },
       "nothing arrived from the peer for 60.0 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console::CaptureConsole lines;
    clock->set(DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 0));
    const std::size_t connections_before = server.connection_count();
    auto feed = make_watched_feed(server.url("/ws/market"));
    std::vector<std::string> bar_times;
    std::vector<DateTime> ticks;
    feed->on_bar_close([&](const ::stelvo::data::stream_feed::AggregatedBar& bar) {
      bar_times.push_back(bar.timestamp.isoformat());
    });
    feed->on_raw_tick([&](const ::stelvo::data::stream_feed::TickData& tick) {
      ticks.push_back(tick.timestamp);
    });
    auto engine = make_waiting_engine(feed, 10, dir.path() / c.name);
    async::Task run = async::Task::spawn(io.get_executor(), "run", engine->run_forever(),
                                         [](const async::Task&) {});
    ASSERT_TRUE(run_io_until(io, [&] { return lines.contains("Waiting for ticks and bar close events"); }));
    ASSERT_TRUE(server.wait_for_connections(connections_before + 1));

    const std::vector<double> prices = {100, 99, 98, 97, 96, 98, 100, 102, 100, 97, 94, 96, 99, 102, 104};
    for (int m = 0; m <= 7; ++m) pulse(*feed, m, prices[static_cast<std::size_t>(m)]);

    const std::size_t trades_before = engine->portfolio->get_trades(100).size();
    EXPECT_EQ(trades_before, 1u) << "the buy of 10:05";
    c.outage();
    ASSERT_TRUE(drive_until([&] {
      return server.connection_count() == connections_before + 2 && feed->is_connected() &&
             lines.contains("✅ WebSocket connection re-established");
    })) << lines.text();
    EXPECT_TRUE(lines.contains("❌ WebSocket stream lost: ")) << lines.text();
    EXPECT_TRUE(lines.contains(c.why)) << lines.text();
    EXPECT_TRUE(lines.contains("🔄 Restarting the market stream in 1.0s\n"));
    EXPECT_TRUE(lines.contains("✅ WebSocket connection re-established"));
    EXPECT_FALSE(run.done());

    // 30 s after the last pulse, the same price again: a gap that virtual ticks fill on one
    // connection (as they do between this pulse and the next), but not across the outage.
    const DateTime last_before = DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 7, 1);
    const DateTime first_after = DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 7, 31);
    clock->set(first_after);
    const std::size_t ticks_before = ticks.size();
    server.send_text(R"({"type": "market_prices", "prices": {"HBL": 102}})");
    ASSERT_TRUE(run_io_until(io, [&] { return ticks.size() == ticks_before + 1; }));
    for (int m = 8; m < static_cast<int>(prices.size()); ++m) {
      pulse(*feed, m, prices[static_cast<std::size_t>(m)]);
    }
    std::size_t across = 0;
    std::size_t after = 0;
    for (const DateTime& t : ticks) {
      across += t > last_before && t < first_after ? 1 : 0;
      after += t > first_after && t < last_before + std::chrono::minutes(1) ? 1 : 0;
    }
    EXPECT_EQ(across, 0u) << "no virtual tick spans the outage";
    EXPECT_GT(after, 0u) << "virtual ticks are on within one connection";

    // Every minute's bar closed once, in order, across the outage.
    std::vector<std::string> want;
    for (int m = 0; m + 1 < static_cast<int>(prices.size()); ++m) {
      want.push_back((DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 0) + std::chrono::minutes(m)).isoformat());
    }
    EXPECT_EQ(bar_times, want);
    // The strategy traded again after the outage.
    EXPECT_GT(engine->portfolio->get_trades(100).size(), trades_before) << lines.text();

    engine->stop();
    ASSERT_TRUE(run_io_until(io, [&] { return run.done(); }));
    EXPECT_EQ(run.exception(), nullptr);
  }
}

TEST_F(StreamOutageTest, AStreamThatStaysDownEndsTheRunAfterTheConfiguredStarts) {
  auto market = std::make_unique<LoopbackWebSocketServer>();
  clock->set(DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 0));
  auto engine = make_waiting_engine(make_watched_feed(market->url("/ws/market")), 3);
  async::Task run = async::Task::spawn(io.get_executor(), "run", engine->run_forever(),
                                       [](const async::Task&) {});
  ASSERT_TRUE(run_io_until(io, [&] { return console.contains("Waiting for ticks and bar close events"); }));
  market.reset();  // every connection dropped, and nobody listens on the port any more
  ASSERT_TRUE(drive_until([&] { return run.done(); })) << console.text();
  ASSERT_NE(run.exception(), nullptr);
  EXPECT_THROW(std::rethrow_exception(run.exception()), platform::errors::ConnectionError);
  EXPECT_TRUE(console.contains("❌ WebSocket stream lost: "));
  EXPECT_TRUE(console.contains("🔄 Restarting the market stream in 1.0s\n⚠️ Market stream start failed "
                               "(1 of 3 attempts): Failed to start WebSocket shards: "))
      << console.text();
  EXPECT_TRUE(console.contains("(2 of 3 attempts)"));
  EXPECT_TRUE(console.contains("Starting again in 4.0s\n"));
  EXPECT_FALSE(console.contains("(3 of 3 attempts)"));
  EXPECT_TRUE(console.contains("❌ WebSocket connection failed: Failed to start WebSocket shards: "));
  EXPECT_TRUE(console.contains("LIVE mode requires WebSocket connection. Stopping."));
  engine->stop();
  io.restart();
  io.poll();  // the stopped revaluation task ends before its engine goes
}

// ---- A stream that stays up but carries no data ----

class StreamSilenceTest : public StreamOutageTest {
 protected:
  // A connection that watches itself as in production: a ping every 30 s with a 30 s pong
  // deadline and a 60 s stall watch, all on the wire's own virtual time.
  std::shared_ptr<StreamFeed> make_pinging_feed() {
    return std::make_shared<StreamFeed>(StreamFeedOptions{
        .symbols = {"HBL"},
        .interval_minutes = 1,
        .websocket_url = server.url("/ws/market"),
        .token = "tok",
        .mode = ce::TradingMode::LIVE,
        .clock = clock,
        .websocket = {.connect_timeout = 2s,
                      .handshake_timeout = 2s,
                      .ping_interval = 30s,
                      .pong_timeout = 30s,
                      .stall_timeout = 60s,
                      .sleeper = wire_sleeper},
        .start_pause = 0ms});
  }

  // Starts the engine on `feed` at `start` and waits for its first connection; `shown`
  // captures the console now.
  async::Task run_engine(const std::shared_ptr<StreamFeed>& feed, const DateTime& start,
                         std::unique_ptr<ce::TradingEngine>& engine,
                         const platform::console::CaptureConsole& shown) {
    clock->set(start);
    connections_before = server.connection_count();
    // HBL's last close, as a warm start seeds it: the anchor of the first streamed price.
    feed->seed_historical_bars("HBL", common::json::Json::array({{{"timestamp", "2025-01-03"},
                                                                  {"open", 100.0},
                                                                  {"high", 100.0},
                                                                  {"low", 100.0},
                                                                  {"close", 100.0}}}));
    engine = make_waiting_engine(feed, 10, dir.path() / "silence");
    async::Task run = async::Task::spawn(io.get_executor(), "run", engine->run_forever(),
                                         [](const async::Task&) {});
    EXPECT_TRUE(run_io_until(io, [&] { return shown.contains("Waiting for ticks and bar close events"); }));
    EXPECT_TRUE(server.wait_for_connections(connections_before + 1));
    return run;
  }

  // One price message now, waited for until the provider holds it.
  void send_price(StreamFeed& feed, double price) {
    server.send_text(fmt::format(R"({{"type": "market_prices", "prices": {{"HBL": {}}}}})", price));
    ASSERT_TRUE(run_io_until(io, [&] { return feed.get_latest_price("HBL") == price; }));
  }

  // Moves the engine's clock (and with `wire` the connection's) a second at a time until
  // `done()` holds, at most `seconds` steps; returns the engine's time then. Each ping the
  // wire sends is waited for at the server, and its pong given time to come back.
  std::optional<DateTime> step_until(const std::function<bool()>& done, int seconds, bool wire = false) {
    for (int step = 0; step < seconds; ++step) {
      if (wire) {
        wire_sleeper->advance(io, 1s);
        if (++wire_seconds % 30 == 0) {
          const std::size_t pings = static_cast<std::size_t>(wire_seconds / 30);
          EXPECT_TRUE(run_io_until(io, [&] {
            return server.connection(static_cast<int>(connections_before)).pings_received >= pings;
          }));
          run_io_until(io, [] { return false; }, 20ms);  // the pong
        }
      }
      engine_sleeper->advance(io, 1s);
      if (run_io_until(io, done, 5ms)) return DateTime::from_instant(clock->now(), pkt_zone());
    }
    return std::nullopt;
  }

  std::size_t count_of(std::string_view needle) const {
    const std::string text = console.text();
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }
  std::size_t silent_lines() const { return count_of("❌ WebSocket stream silent"); }

  void finish(ce::TradingEngine& engine, async::Task& run) {
    engine.stop();
    ASSERT_TRUE(run_io_until(io, [&] { return run.done(); }));
    EXPECT_EQ(run.exception(), nullptr);
  }

  std::size_t connections_before = 0;
  int wire_seconds = 0;
};

// The fault as seen: a server that answers every protocol ping but sends no data kept the
// connection up for good. The engine starts the stream again after 120 s without data.
TEST_F(StreamSilenceTest, AFeedThatAnswersPingsButSendsNoDataIsStartedAgainAfterTheSilenceTime) {
  auto feed = make_pinging_feed();
  std::unique_ptr<ce::TradingEngine> engine;
  async::Task run = run_engine(feed, DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 0), engine, console);
  clock->set(DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 0, 1));
  send_price(*feed, 100);
  const DateTime data_at = DateTime::from_instant(clock->now(), pkt_zone());

  const auto silent_at = step_until([&] { return silent_lines() > 0; }, 200, true);
  ASSERT_TRUE(silent_at) << console.text();
  EXPECT_GE(*silent_at - data_at, 120s);
  EXPECT_LE(*silent_at - data_at, 123s);
  EXPECT_GE(server.connection(static_cast<int>(connections_before)).pings_received, 4u)
      << "the connection answered its pings all along";
  EXPECT_FALSE(console.contains("❌ WebSocket stream lost")) << console.text();
  EXPECT_TRUE(console.contains("💓 WebSocket active | 1 symbol(s) with price data | Waiting for bar close..."));
  ASSERT_TRUE(drive_until([&] {
    return server.connection_count() == connections_before + 2 && feed->is_connected() &&
           console.contains("✅ WebSocket connection re-established");
  })) << console.text();
  EXPECT_TRUE(console.contains("❌ WebSocket stream silent: no market data for 120s of session time\n"
                               "🔄 Restarting the market stream in 1.0s\n"))
      << console.text();
  EXPECT_EQ(feed->get_latest_price("HBL"), 100.0) << "prices stay across the restart";
  finish(*engine, run);
}

// Silence counts only inside the exchange's sessions, and only once data has come: a
// closed market or a session without any data never starts the stream again; data just
// before the close leaves the night uncounted, and the morning's session counts on.
TEST_F(StreamSilenceTest, SilenceCountsOnlyInsideTheSessionsAndOnlyAfterData) {
  const struct {
    const char* name;
    DateTime start;
    std::optional<DateTime> data_at;  // one price message then
    async::Duration quiet;            // then this long without a restart
  } cases[] = {
      {"a weekend with nothing sent", DateTime::aware(pkt_zone(), 2025, 1, 11, 10, 0), std::nullopt, 3h},
      {"a session with nothing sent (a holiday)", DateTime::aware(pkt_zone(), 2025, 1, 6, 9, 0),
       std::nullopt, 8h},
      {"data 61 s before the close, then the night", DateTime::aware(pkt_zone(), 2025, 1, 6, 15, 28),
       DateTime::aware(pkt_zone(), 2025, 1, 6, 15, 28, 59), 18h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console::CaptureConsole lines;
    auto feed = make_watched_feed(server.url("/ws/market"));
    std::unique_ptr<ce::TradingEngine> engine;
    async::Task run = run_engine(feed, c.start, engine, lines);
    if (c.data_at) {
      clock->set(*c.data_at);
      send_price(*feed, 100);
    }
    engine_sleeper->advance(io, c.quiet);
    io.poll();
    EXPECT_FALSE(lines.contains("❌ WebSocket stream silent")) << lines.text();
    EXPECT_EQ(server.connection_count(), connections_before + 1);
    EXPECT_TRUE(feed->is_connected());

    if (c.data_at) {
      // The night did not count: at Tuesday 09:30:59 the silence is the 60 s before the
      // close and 59 s of the new session, not yet 120 s.
      ASSERT_EQ(DateTime::from_instant(clock->now(), pkt_zone()),
                DateTime::aware(pkt_zone(), 2025, 1, 7, 9, 28, 59));
      engine_sleeper->advance(io, 120s);
      io.poll();
      EXPECT_FALSE(lines.contains("❌ WebSocket stream silent")) << lines.text();
      const auto silent_at = step_until([&] { return lines.contains("❌ WebSocket stream silent"); }, 10);
      ASSERT_TRUE(silent_at) << lines.text();
      EXPECT_GE(*silent_at, DateTime::aware(pkt_zone(), 2025, 1, 7, 9, 30, 59));
      EXPECT_LE(*silent_at, DateTime::aware(pkt_zone(), 2025, 1, 7, 9, 31, 2));
    }
    finish(*engine, run);
  }
}

// A restart that brings no data doubles the time before the next one; data on a later
// connection brings it back to the configured time.
TEST_F(StreamSilenceTest, ARestartThatBringsNoDataDoublesTheSilenceTime) {
  auto feed = make_watched_feed(server.url("/ws/market"));
  std::unique_ptr<ce::TradingEngine> engine;
  async::Task run = run_engine(feed, DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 0), engine, console);
  clock->set(DateTime::aware(pkt_zone(), 2025, 1, 6, 10, 0, 1));
  send_price(*feed, 100);

  // Waits out `quiet` in one go (no restart may come), then steps to the next silence and
  // through its restart; returns when the silence was seen.
  auto silence_after = [&](async::Duration quiet, std::size_t connections) -> std::optional<DateTime> {
    const std::size_t seen = silent_lines();
    engine_sleeper->advance(io, quiet);
    io.poll();
    EXPECT_EQ(silent_lines(), seen) << console.text();
    const auto at = step_until([&] { return silent_lines() > seen; }, 10);
    EXPECT_TRUE(drive_until([&] {
      return server.connection_count() == connections && feed->is_connected() &&
             count_of("✅ WebSocket connection re-established") == seen + 1;
    })) << console.text();
    return at;
  };

  const DateTime first_data = DateTime::from_instant(clock->now(), pkt_zone());
  const auto first = silence_after(118s, connections_before + 2);
  ASSERT_TRUE(first);
  EXPECT_GE(*first - first_data, 120s);
  EXPECT_LE(*first - first_data, 123s);
  EXPECT_TRUE(console.contains("no market data for 120s of session time\n"));
  const DateTime restarted = DateTime::from_instant(clock->now(), pkt_zone());

  // The new connection brings nothing: 240 s this time.
  const auto second = silence_after(238s, connections_before + 3);
  ASSERT_TRUE(second);
  EXPECT_GE(*second - restarted, 238s);
  EXPECT_LE(*second - restarted, 243s);
  EXPECT_TRUE(console.contains("no market data for 240s of session time\n")) << console.text();

  // Data on the third connection: back to 120 s.
  send_price(*feed, 101);
  const DateTime third_data = DateTime::from_instant(clock->now(), pkt_zone());
  const auto third = silence_after(118s, connections_before + 4);
  ASSERT_TRUE(third);
  EXPECT_GE(*third - third_data, 120s);
  EXPECT_LE(*third - third_data, 123s);
  EXPECT_EQ(silent_lines(), 3u);
  EXPECT_FALSE(console.contains("no market data for 480s")) << console.text();
  finish(*engine, run);
}

}  // namespace
}  // namespace stelvo::test::engine
