/*
 * Drives a TickFeed against a loopback WebSocket server and checks what reaches the callbacks, the
 * log and the client's state. Since start blocks its caller, a running feed is stopped from
 * another thread, by a signal or from inside a tick callback; the coroutine form is stepped by
 * hand on an io_context. The server is declared before the feed, so the feed is destroyed first.
 * The URL and symbol tests need no connection.
 */
#include "stelvo/tick_feed.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/async.hpp"
#include "stelvo/feed_url.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/settings.hpp"
#include "support/log_capture.hpp"
#include "support/stream_client_options.hpp"
#include "support/websocket_server.hpp"

namespace stelvo::test {
namespace {

namespace async = common::async;
using ::testing::ElementsAre;
using tick_feed::TickData;
using tick_feed::TickFeed;
using tick_feed::TickFeedOptions;

TickFeedOptions feed_options(const LoopbackWebSocketServer& server) {
  TickFeedOptions o;
  o.ws_url = server.url("");
  quick_loopback_client(o.client);
  return o;
}

// Blank text counts as no URL, and the paper flag then picks the base from the settings. Outer
// spaces and trailing slashes go before /ws/market is added. A URL with a path below /ws/ is kept,
// but one ending in a bare /ws gets the full suffix.
TEST(FeedUrlTest, ExplicitAndSettingsUrls) {
  auto s = std::make_shared<platform::settings::Settings>();
  s->paper_ws_base = "wss://paper.example";
  s->live_ws_base = "wss://live.example/";
  platform::settings::ScopedSettings scoped(s);
  struct Case {
    std::optional<std::string> url;
    bool paper;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, true, "wss://paper.example/ws/market"},
           {"   ", false, "wss://live.example/ws/market"},
           {" wss://h.example// ", true, "wss://h.example/ws/market"},
           {"wss://h.example/ws/custom", true, "wss://h.example/ws/custom"},
           {"wss://h.example/ws", true, "wss://h.example/ws/ws/market"},
       }) {
    EXPECT_EQ(feed_url::resolve_stream_url(c.url, c.paper), c.expected) << c.url.value_or("none");
  }
}

TEST(TickFeedTest, SymbolsAreKeptAsTheUserGaveThem) {
  LoopbackWebSocketServer server;
  auto o = feed_options(server);
  o.symbols = std::vector<std::string>{"ogdc", "hbl", "ogdc"};
  TickFeed feed(o);
  EXPECT_THAT(feed.symbols(), ElementsAre("OGDC", "HBL", "OGDC"));
  feed.subscribe(" ppl ");
  feed.subscribe("ogdc");
  EXPECT_THAT(feed.symbols(), ElementsAre("OGDC", "HBL", "OGDC", "PPL"));
  feed.unsubscribe("Ogdc ");
  // One unsubscribe removes both OGDC entries, after trimming and upper-casing the name.
  EXPECT_THAT(feed.symbols(), ElementsAre("HBL", "PPL"));
  // The feed was not started, so HBL from the options has not reached the client's set; PPL is
  // there because of the subscribe call.
  EXPECT_EQ(feed.client()->subscribed_symbols(), (std::set<std::string>{"PPL"}));
}

TEST(TickFeedTest, FailedConnectRaisesTheConnectionError) {
  LoopbackWebSocketServer server;
  server.refuse_upgrades(401);
  TickFeed feed(feed_options(server));
  try {
    feed.start();
    FAIL() << "no error";
  } catch (const platform::errors::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "TickFeed: failed to connect to backend WebSocket");
  }
  EXPECT_FALSE(feed.client()->is_running());
}

TEST(TickFeedTest, SurvivesAReconnectAndStopsFromAnotherThread) {
  LoopbackWebSocketServer server;
  LogCapture log("stelvo.tick_feed");
  auto o = feed_options(server);
  o.symbols = std::vector<std::string>{"ogdc", "hbl"};
  TickFeed feed(o);
  std::atomic<int> ticks{0};
  // Both callbacks count each one-price message, so the two messages sent below give 2 × 2 = 4.
  // The counter is atomic because this thread reads it while the feed is still delivering.
  feed.on_tick([&](const TickData&) { ++ticks; }).on_tick([&](const TickData&) { ++ticks; });
  std::thread runner([&] { feed.start(); });

  ASSERT_TRUE(server.wait_for_connections(1));
  server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 100}})");
  server.drop();
  ASSERT_TRUE(server.wait_for_connections(2)) << "the client reconnects; the feed keeps running";
  server.send_text(R"({"type": "market_prices", "prices": {"HBL": 50}})");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ticks < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(ticks.load(), 4);
  EXPECT_TRUE(feed.client()->is_running());

  feed.stop();
  runner.join();
  EXPECT_FALSE(feed.client()->is_running());
  // Two connections but one line: a reconnect does not log the start message again.
  EXPECT_THAT(log.lines(), ElementsAre("info TickFeed connected — streaming ['OGDC', 'HBL']"));
  EXPECT_TRUE(server.wait_for_closed(1));
}

TEST(TickFeedTest, SigintOrSigtermEndsABlockingStartQuietly) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    LoopbackWebSocketServer server;
    auto o = feed_options(server);
    o.symbols = std::vector<std::string>{"ogdc"};
    TickFeed feed(o);
    // Written by the runner and read after join, which orders the two accesses. An exception
    // leaving a thread function would call std::terminate.
    std::exception_ptr failure;
    std::thread runner([&] {
      try {
        feed.start();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const bool connected = server.wait_for_connections(1);  // the handlers are in place by now
    if (connected) ::kill(::getpid(), signal);
    // Without a connection no signal is sent, so stop has to release the runner before join. The
    // assertion waits until after join because it returns on failure, and destroying a joinable
    // thread terminates the process.
    if (!connected) feed.stop();
    runner.join();
    ASSERT_TRUE(connected);
    EXPECT_EQ(failure, nullptr);
  }
}

TEST(TickFeedTest, StopFromATickCallbackEndsTheFeed) {
  LoopbackWebSocketServer server;
  LogCapture log("stelvo.tick_feed");
  server.set_greeting({R"({"type": "market_prices", "prices": {"OGDC": 100}})"});
  TickFeed feed(feed_options(server));
  feed.on_tick([&](const TickData&) { feed.stop(); });
  feed.start();  // returns once the callback has stopped it
  EXPECT_FALSE(feed.client()->is_running());
  EXPECT_THAT(log.lines(), ElementsAre("info TickFeed connected — streaming all symbols"));
  EXPECT_EQ(feed.client()->get_cached_prices().at("OGDC"), 100.0);
}

TEST(TickFeedTest, CancellingStartAsyncStopsTheClient) {
  LoopbackWebSocketServer server;
  boost::asio::io_context io;  // outlives the feed's client and its timers
  TickFeed feed(feed_options(server));
  auto task = async::Task::spawn(io.get_executor(), "feed", feed.start_async(), [](const async::Task&) {});
  ASSERT_TRUE(run_io_until(io, [&] { return feed.client()->is_connected(); }));
  // The loop has to run again after this request, so that the coroutine can shut the client down
  // and complete.
  task.cancel();
  ASSERT_TRUE(run_io_until(io, [&] { return task.done(); }));
  EXPECT_FALSE(task.cancelled()) << "the feed ends normally";
  EXPECT_FALSE(feed.client()->is_running());
}

}  // namespace
}  // namespace stelvo::test
