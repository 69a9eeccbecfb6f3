/*
 * Runs a streamer against a loopback WebSocket server on an io_context that the test pumps itself.
 * Each run is spawned as a task or driven to completion, and the loop is pumped until client and
 * server state show that a step has happened before the next one starts. One case follows a single
 * run through a dropped connection to a requested stop; the other has a refused upgrade, then a
 * cancelled run on the same streamer.
 */
#include "stelvo/streamer.hpp"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/async.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/settings.hpp"
#include "support/log_capture.hpp"
#include "support/stream_client_options.hpp"
#include "support/websocket_server.hpp"

namespace stelvo::test {
namespace {

namespace async = common::async;
using ::testing::ElementsAre;
using streamer::Streamer;
using streamer::StreamerOptions;
using streamer::TickData;

StreamerOptions options_for(const LoopbackWebSocketServer& server) {
  StreamerOptions o;
  o.ws_url = server.url("/");
  o.token = "t";
  quick_loopback_client(o.client);
  return o;
}

TEST(StreamerTest, StreamsAcrossAReconnectUntilStopped) {
  LoopbackWebSocketServer server;
  LogCapture log("stelvo.streamer");
  // The loop outlives the streamer, whose client holds sockets and timers on it.
  boost::asio::io_context io;
  Streamer streamer(options_for(server));
  std::vector<std::string> seen;
  streamer.on_tick([&](const TickData& t) { seen.push_back(t.symbol); });
  auto task = async::Task::spawn(io.get_executor(), "streamer", streamer.run(std::vector<std::string>{" ogdc"}),
                                 [](const async::Task&) {});
  // The server thread records the connection after the client already sees it open.
  ASSERT_TRUE(run_io_until(io, [&] {
    return streamer.client()->is_connected() && server.connection_count() >= 1;
  }));
  // The symbol " ogdc" is upper-cased but keeps its leading space.
  EXPECT_EQ(streamer.client()->subscribed_symbols(), (std::set<std::string>{" OGDC"}));
  EXPECT_EQ(server.connection(0).handshake.path, "/ws/market");
  EXPECT_EQ(server.connection(0).handshake.query, "token=t");
  server.drop();
  // A count of 2 proves a new handshake; is_connected alone could still reflect the dropped
  // socket.
  ASSERT_TRUE(run_io_until(io, [&] {
    return server.connection_count() == 2 && streamer.client()->is_connected();
  }));
  server.send_text(R"({"type": "market_prices", "prices": {"HBL": 10}})");
  ASSERT_TRUE(run_io_until(io, [&] { return !seen.empty(); }));
  EXPECT_FALSE(task.done()) << "a reconnection does not end run";
  // Completing stop does not by itself show that run has returned, so the loop is pumped again
  // until the task is done.
  async::run_until_complete(io, streamer.stop());
  ASSERT_TRUE(run_io_until(io, [&] { return task.done(); }));
  EXPECT_FALSE(task.exception());
  EXPECT_THAT(seen, ElementsAre("HBL"));
  EXPECT_THAT(log.lines(), ElementsAre("info Streamer connected; waiting for backend pulses…"));
}

TEST(StreamerTest, FailedConnectAndCancellation) {
  LoopbackWebSocketServer server;
  server.refuse_upgrades(403);
  boost::asio::io_context io;
  Streamer streamer(options_for(server));
  try {
    async::run_until_complete(io, streamer.run());
    FAIL() << "no error";
  } catch (const platform::errors::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "Streamer failed to connect to backend WebSocket");
  }
  // Zero lifts the refusal, so the same streamer can connect on its second run.
  server.refuse_upgrades(0);
  auto task = async::Task::spawn(io.get_executor(), "streamer", streamer.run(), [](const async::Task&) {});
  ASSERT_TRUE(run_io_until(io, [&] { return streamer.client()->is_connected(); }));
  task.cancel();
  ASSERT_TRUE(run_io_until(io, [&] { return task.done(); }));
  // The run ends normally on cancellation instead of finishing as cancelled, and its client is no
  // longer running.
  EXPECT_FALSE(task.cancelled());
  EXPECT_FALSE(streamer.client()->is_running());
}

}  // namespace
}  // namespace stelvo::test
