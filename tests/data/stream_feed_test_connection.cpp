// The provider against the loopback WebSocket server: start and stop, the credential in
// the query, the backend's messages over the wire, virtual ticks, and every way a
// connection can go wrong.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/stream_feed_test_support.hpp"
#include "stelvo/common/async.hpp"
#include "stelvo/platform/errors.hpp"
#include "support/secret_forms.hpp"
#include "support/websocket_server.hpp"

namespace {

using namespace stelvo::test::stream;
using namespace std::chrono_literals;
using stelvo::test::LoopbackWebSocketServer;
using stelvo::test::run_io_until;
using testing::HasSubstr;
using testing::Not;
namespace async = stelvo::common::async;

// The space and the ampersand make encoding matter: a raw ampersand would end the token early and
// start another query parameter.
constexpr const char* kToken = "s3cret tok&en";

// Each test drives the feed's coroutines on its own thread through one io_context, so the feed
// makes progress only while start, stop, until or a direct poll runs that context. The server is
// waited on separately, without running it.
class StreamFeedConnection : public testing::Test {
 protected:
  // The defaults most tests share: a token padded with blanks that must be trimmed before it is
  // sent, protocol pings switched off so that they add no traffic, and a message limit of 4096
  // bytes that an oversized frame can exceed cheaply.
  sf::StreamFeedOptions options(std::vector<std::string> symbols = {"OGDC", "HBL"}) {
    return {.symbols = std::move(symbols),
            .websocket_url = server.url("/ws/market"),
            .token = std::string("  ") + kToken + " ",
            .clock = clock,
            .websocket = {.connect_timeout = 2s, .handshake_timeout = 2s, .ping_interval = 0ms,
                          .max_message_bytes = 4096},
            .start_pause = 0ms};
  }

  // Returns when the coroutine has finished, and an exception thrown by it reaches the test, which
  // the failed-start tests rely on.
  void start(sf::StreamFeed& feed) { async::run_until_complete(io, feed.start()); }
  void stop(sf::StreamFeed& feed) { async::run_until_complete(io, feed.stop()); }
  // Runs the context until the condition holds. Its result has to be asserted, since false means
  // the awaited state did not come.
  bool until(const std::function<bool()>& done) { return run_io_until(io, done); }

  // Runs after the test body's locals are gone, so lines logged while a feed is being destroyed
  // are checked as well.
  void TearDown() override {
    // The credential never reaches a log line, whatever the test did.
    EXPECT_THAT(log.text(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(log.text(), Not(HasSubstr("s3cret%20tok")));
  }

  LogCapture log;
  // Set explicitly so that the result does not depend on the environment the tests are run in.
  ScopedEnv virtual_ticks{"KORVANE_VIRTUAL_TICKS", "1"};
  // Time moves only when a test moves it, which makes tick timestamps and the number of virtual
  // ticks exact.
  std::shared_ptr<dt::FixedClock> clock = std::make_shared<dt::FixedClock>(session_time());
  LoopbackWebSocketServer server;
  // Declared last and therefore destroyed first: handlers still queued in it are discarded while
  // the server, clock and log still exist.
  boost::asio::io_context io;
};

}  // namespace

TEST_F(StreamFeedConnection, StartsOneConnectionWithTheTokenEncodedInTheQuery) {
  sf::StreamFeed feed(options());
  start(feed);
  start(feed);  // already running: nothing happens
  EXPECT_TRUE(feed.is_connected());
  EXPECT_EQ(feed.shard_count(), 1u);
  ASSERT_TRUE(server.wait_for_connections(1));
  EXPECT_EQ(server.connection_count(), 1u);
  const auto hs = server.handshakes().at(0);
  EXPECT_EQ(hs.path, "/ws/market");
  EXPECT_EQ(hs.query, "token=s3cret%20tok%26en");
  // The decoded value equals the token without the blanks that options() put around it.
  EXPECT_EQ(hs.query_param("token"), kToken);
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("info Starting backend market WebSocket for 2 symbols"));
  // The newline directly after the address shows that the logged address ends before any query, so
  // the token is not part of it.
  EXPECT_THAT(text, HasSubstr("info Shard 0: Connecting to " + server.url("/ws/market") + "\n"));
  EXPECT_THAT(text, HasSubstr("info Shard 0: ✅ Connected (backend market WS)"));
  // The first and last occurrence being the same means one occurrence, so the second start logged
  // nothing.
  EXPECT_EQ(text.find("Starting backend"), text.rfind("Starting backend"));

  stop(feed);
  EXPECT_FALSE(feed.is_connected());
  EXPECT_EQ(feed.shard_count(), 0u);
  EXPECT_TRUE(server.wait_for_closed());
  // 1000 is the WebSocket code for a normal closure, so stop performed a closing handshake and did
  // not just drop the socket.
  EXPECT_EQ(server.connection().client_close_code, 1000);
  stop(feed);  // again: no error, "Disconnected" only once
  EXPECT_EQ(log.text().find("Shard 0: Disconnected"), log.text().rfind("Shard 0: Disconnected"));
  EXPECT_THAT(log.text(), HasSubstr("info All WebSocket shards stopped"));
}

TEST_F(StreamFeedConnection, QueryJoinerAndBlankTokens) {
  struct Case {
    std::string path;
    std::optional<std::string> token;
    std::string query;
  };
  // A path that already has a query gets the token after an ampersand. Blank, empty and absent
  // tokens add nothing at all, not even an empty token parameter.
  const std::vector<Case> cases{
      {"/ws/market?mode=paper", "abc", "mode=paper&token=abc"},
      {"/ws/market", "   ", ""},
      {"/ws/market", "", ""},
      {"/ws/market", std::nullopt, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto o = options();
    o.websocket_url = server.url(cases[i].path);
    o.token = cases[i].token;
    sf::StreamFeed feed(o);
    start(feed);
    // The server counts connections across the whole loop, so case i waits for i + 1 of them and
    // reads handshake i.
    ASSERT_TRUE(server.wait_for_connections(i + 1));
    EXPECT_EQ(server.handshakes().at(i).query, cases[i].query) << cases[i].path;
    stop(feed);
  }
}

TEST_F(StreamFeedConnection, TokenIsNotSentOverPlainWebSocketToAnotherHost) {
  auto o = options();
  o.websocket_url = "ws://192.0.2.10:8000/ws/market";  // a documentation address: never contacted
  sf::StreamFeed feed(o);
  try {
    start(feed);
    // Without this line a start that wrongly succeeds would pass, because the checks sit in the
    // catch block.
    ADD_FAILURE() << "started";
  } catch (const stelvo::platform::errors::ConnectionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to start WebSocket shards: The backend token is sent only over wss:// "
                                    "or to a loopback host, and ws://192.0.2.10:8000/ws/market is neither."));
  }
  // A start that fails is rolled back to not running, unlike one that is cancelled, which stays
  // started until stop is called.
  EXPECT_FALSE(feed.running());
}

TEST_F(StreamFeedConnection, RefusedConnectionStopsAndCanBeStartedAgain) {
  server.refuse_upgrades(403);
  sf::StreamFeed feed(options());
  try {
    start(feed);
    ADD_FAILURE() << "started";
  } catch (const stelvo::platform::errors::ConnectionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to start WebSocket shards: The WebSocket peer at " +
                                    server.url("/ws/market") + " refused the upgrade with HTTP status 403."));
    EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
  }
  EXPECT_FALSE(feed.running());
  EXPECT_EQ(feed.shard_count(), 0u);
  const std::string text = log.text();
  const auto connecting = text.find("info Shard 0: Connecting to");
  const auto failed = text.find("error Shard 0: Connection failed: The WebSocket peer");
  const auto stopped = text.find("info All WebSocket shards stopped");
  ASSERT_NE(failed, std::string::npos);
  // The order matters: the attempt is logged, then its failure, and only then the clean-up that
  // resets the feed.
  EXPECT_LT(connecting, failed);
  EXPECT_LT(failed, stopped);

  // Zero lifts the refusal. The same feed object is used again, so the failed start must have left
  // nothing behind that blocks a new one.
  server.refuse_upgrades(0);
  start(feed);
  EXPECT_TRUE(feed.is_connected());
  stop(feed);
}

TEST_F(StreamFeedConnection, PingsAreAnsweredAndMessagesOfEveryTypeHandled) {
  sf::StreamFeed feed(options());
  anchor(feed, {{"OGDC", 101.0}, {"HBL", 50.0}});
  Recorder rec;
  rec.attach(feed);
  start(feed);
  ASSERT_TRUE(server.wait_for_connections(1));
  // Both pings must be answered in order, each with the timestamp it carried, or null when it had
  // none. The extra field in the heartbeat must not keep its price from being read.
  server.send_texts({
      R"({"type": "ping", "timestamp": 42})",
      R"({"type": "ping"})",
      R"({"type": "hb", "prices": {"OGDC": 101.5}, "extra": 1})",
      R"({"type": "market_prices", "prices": {"HBL": 50}, "bid": {"HBL": 49.9}, "ask": {"HBL": 50.1}})",
      R"({"type": "market_ticks", "ticks": {"ogdc": {"last": 102, "volume": 10, "timestamp_ms": 1736139660000}}})",
      R"({"type": "error", "message": "slow down"})",
      R"({"type": "subscribeResponse", "requestId": 1, "status": "success"})",
      R"({"type": "kline", "kline": {"symbol": "OGDC", "close": 1}})",
  });
  ASSERT_TRUE(until([&] { return server.connection().received.size() >= 2; }));
  EXPECT_EQ(server.connection().received,
            (std::vector<std::string>{R"({"type": "pong", "timestamp": 42})", R"({"type": "pong", "timestamp": null})"}));
  // The pongs prove only that the first two messages were handled. The error was sent after the
  // price and tick messages, so its log line shows that those are done too and the recorded events
  // can be compared.
  ASSERT_TRUE(until([&] { return log.text().find("slow down") != std::string::npos; }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"tick OGDC", "tick HBL", "tick OGDC"}));
  // The heartbeat carried no bid, so this one is derived from its price: 101.5 less about 0.05,
  // rounded to two decimals. The HBL message brought its own bid of 49.9, which is kept.
  EXPECT_EQ(rec.ticks[0].bid, 101.45);
  EXPECT_EQ(rec.ticks[1].bid, 49.9);
  EXPECT_EQ(rec.ticks[2].volume, 10);
  // 1736139660000 ms is 05:01:00 UTC on 6 January 2025, so the tick takes the time in the message
  // and not the feed's clock.
  EXPECT_EQ(rec.ticks[2].timestamp, DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 1));
  // The later tick of 102 has replaced the heartbeat's 101.5 for OGDC.
  EXPECT_EQ(feed.get_latest_prices(), (stelvo::platform::data_service::PriceMap{{"HBL", 50.0}, {"OGDC", 102.0}}));
  EXPECT_THAT(log.text(), HasSubstr("error WebSocket error from shard: slow down"));
  stop(feed);
}

// The time of the last data message: prices, ticks and heartbeats on either road of the
// reader, for wanted symbols or not; nothing else a server sends. Each start forgets it.
TEST_F(StreamFeedConnection, OnlyDataMessagesSetTheDataTimeAndEachStartForgetsIt) {
  // Each row pairs a message with whether it counts as data. A prices object without a type does
  // not count, whereas a market_prices message whose only price is NaN does, because the time
  // records that the backend spoke and not that a price was usable.
  const struct {
    const char* message;
    bool data;
  } cases[] = {
      {R"({"type": "ping", "timestamp": 1})", false},
      {R"({"type": "pong"})", false},
      {R"({"type": "error", "message": "slow down"})", false},
      {R"({"type": "subscribeResponse", "requestId": 1, "status": "success"})", false},
      {R"({"type": "kline", "kline": {"symbol": "OGDC", "close": 1}})", false},
      {R"({"prices": {"OGDC": 100}})", false},
      {"not json at all", false},
      {R"({"type": "hb"})", true},  // a pulse without prices is still the backend's pulse
      {R"({"type": "hb", "prices": {"OGDC": 101}})", true},
      {R"({"type": "market_prices", "prices": {"OGDC": 102}})", true},
      {R"({"type": "market_prices", "prices": {"OGDC": NaN}})", true},  // the general road
      {R"({"type": "market_prices", "prices": {"OGDC": 1, "OGDC": 103}})", true},
      {R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 104}}})", true},
      {R"({"type": "market_ticks", "ticks": {"ZZZ": {"last": 1}}})", true},  // not wanted, still data
      {R"({"type": "ping"})", false},
  };
  sf::StreamFeed feed(options({"OGDC"}));
  start(feed);
  ASSERT_TRUE(server.wait_for_connections(1));
  EXPECT_EQ(feed.last_data_time(), std::nullopt);
  std::optional<dt::Instant> want;
  std::size_t pongs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // One second per row gives each message its own time, so one that wrongly counted as data
    // would show up as a newer value.
    clock->set(clock->now() + 1s);
    // The ping after it is answered once the message before it was handled.
    server.send_texts({c.message, R"({"type": "ping"})"});
    // A row that is itself a ping is answered as well as the marker after it, so it adds two
    // pongs; other rows add one. The pong row does not match the searched text and gets no reply.
    pongs += std::string_view(c.message).find(R"("type": "ping")") != std::string_view::npos ? 2 : 1;
    ASSERT_TRUE(until([&] { return server.connection().received.size() == pongs; }));
    // For other rows the expected time stays at the last data message, or empty if there has been
    // none yet.
    if (c.data) want = clock->now();
    EXPECT_EQ(feed.last_data_time(), want);
  }
  stop(feed);
  EXPECT_EQ(feed.last_data_time(), want);  // kept while stopped
  start(feed);
  EXPECT_EQ(feed.last_data_time(), std::nullopt);
  stop(feed);
}

TEST_F(StreamFeedConnection, VirtualTicksFillTheGapBetweenPulses) {
  sf::StreamFeed feed(options({"OGDC"}));
  anchor(feed, {{"OGDC", 100.0}});
  Recorder rec;
  rec.attach(feed);
  start(feed);
  ASSERT_TRUE(server.wait_for_connections(1));
  const DateTime t0 = clock->now_in(Zone::utc());
  server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 100.0}})");
  ASSERT_TRUE(until([&] { return rec.ticks.size() == 1; }));  // the first pulse: no virtual tick
  clock->advance(5s);
  // The blanks and lower case in the key are deliberate: it must be matched to OGDC, or there
  // would be no earlier pulse to fill from.
  server.send_text(R"({"type": "market_prices", "prices": {" ogdc ": 104.0}})");
  // One tick from the first pulse, four virtual ones and the second pulse make six.
  ASSERT_TRUE(until([&] { return rec.ticks.size() == 6; }));
  // A straight line from 100 to 104 over five seconds rises 0.8 a second. Seconds one to four give
  // these prices, and second five is the pulse itself.
  const std::vector<double> prices{100.8, 101.6, 102.4, 103.2};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& t = rec.ticks[i + 1];
    EXPECT_NEAR(t.price, prices[i], 1e-9) << i;
    EXPECT_EQ(t.timestamp, t0 + std::chrono::seconds(i + 1)) << i;
    EXPECT_EQ(t.volume, 0);
    // Virtual ticks carry no volume and no bid, which sets them apart from ticks built from a
    // message.
    EXPECT_EQ(t.bid, std::nullopt);
    EXPECT_EQ(t.symbol, "OGDC");
  }
  EXPECT_EQ(rec.ticks[5].price, 104.0);  // the pulse itself comes last
  EXPECT_EQ(rec.ticks[5].timestamp, t0 + 5s);
  // The bar counts virtual ticks as trades: four of them plus the two pulses.
  EXPECT_EQ(feed.aggregator().get_current_bar("OGDC")->trades, 6);

  // Tick messages never make virtual ticks, and never become the previous pulse; a bad
  // price is no previous pulse either.
  clock->advance(30s);
  server.send_text(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 140}}})");
  server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 0}})");
  // The tick message adds the seventh tick, and the zero price adds none. The total of 18 awaited
  // below would not come out if it had.
  ASSERT_TRUE(until([&] { return rec.ticks.size() == 7; }));
  clock->advance(30s);
  server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 115.0}})");
  ASSERT_TRUE(until([&] { return rec.ticks.size() == 18; }));  // 60 s after 104: ten, then the pulse
  // Sixty seconds would allow 59 points, but the number is capped at ten. They split the rise from
  // 104 to 115 into eleven equal steps of 1, so the first is 105 and the last 114. Had 140 become
  // the previous pulse, the first price would lie between 115 and 140.
  EXPECT_NEAR(rec.ticks[7].price, 104.0 + 11.0 / 11.0, 1e-9);
  EXPECT_EQ(rec.ticks[17].price, 115.0);
  stop(feed);
}

TEST_F(StreamFeedConnection, NoVirtualTicksWhenSwitchedOff) {
  // Overrides the fixture's setting for this test and must come before the feed is built. The
  // five-second gap and the prices are those that give four virtual ticks when the feature is on.
  ScopedEnv off("KORVANE_VIRTUAL_TICKS", "off");
  sf::StreamFeed feed(options({"OGDC"}));
  anchor(feed, {{"OGDC", 100.0}});
  Recorder rec;
  rec.attach(feed);
  start(feed);
  ASSERT_TRUE(server.wait_for_connections(1));
  server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 100.0}})");
  ASSERT_TRUE(until([&] { return rec.ticks.size() == 1; }));
  clock->advance(5s);
  server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 104.0}})");
  ASSERT_TRUE(until([&] { return rec.ticks.size() == 2; }));
  server.send_text(R"({"type": "ping", "timestamp": 1})");  // marks the end of what was sent
  ASSERT_TRUE(until([&] { return server.connection().received.size() == 1; }));
  EXPECT_EQ(rec.ticks.size(), 2u);
  stop(feed);
}

TEST_F(StreamFeedConnection, GarbageIsSurvived) {
  sf::StreamFeed feed(options({"OGDC"}));
  anchor(feed, {{"OGDC", 100.0}});
  Recorder rec;
  rec.attach(feed);
  start(feed);
  ASSERT_TRUE(server.wait_for_connections(1));
  // Drops the lines from connecting, so the checks below see only what the messages caused.
  log.clear();
  // Plain text, JSON of the wrong kind and a price message cut off in the middle: none may end the
  // receive loop.
  server.send_texts({"not json at all", "[1, 2, 3]", "42", "{\"type\": \"market_prices\", \"prices\": {\"OGDC\":"});
  // The length is given because the first byte is zero; without it the string would be empty.
  server.send_binary(std::string("\x00\x01\x02", 3));
  // Sent last on purpose: its tick shows that everything before it was read and that the loop
  // still works.
  server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 100}})");
  ASSERT_TRUE(until([&] { return rec.ticks.size() == 1; }));
  EXPECT_TRUE(feed.is_connected());
  EXPECT_THAT(log.text(), HasSubstr("error Shard 0: Message error: a message must be a JSON object, got [1, 2, 3]"));
  // Text that cannot be parsed is not quoted in the log, while parsed JSON that is no object is
  // shown in its error line.
  EXPECT_THAT(log.text(), Not(HasSubstr("not json")));
  // The error callback reports a stream that has ended, so bad messages on a living connection
  // must not reach it.
  EXPECT_TRUE(rec.errors.empty());
  stop(feed);
}

// A server that echoes the token in any form, in an error message or a message that is no
// object: the log lines mask it (the fixture's tear-down checks no piece of it is left).
TEST_F(StreamFeedConnection, EchoedTokenIsMaskedInEveryForm) {
  sf::StreamFeed feed(options({"OGDC"}));
  start(feed);
  ASSERT_TRUE(server.wait_for_connections(1));
  const auto forms = stelvo::test::secret_forms(kToken);
  // Every form goes out twice, inside an error message and inside an array, because the two reach
  // the log by different routes.
  for (const auto& [name, form] : forms) {
    server.send_texts(
        {R"({"type": "error", "message": "bad token )" + form + R"("})", R"([")" + form + R"("])"});
  }
  // Counts occurrences over the whole log, so a form that was left unmasked shows up as a missing
  // one.
  auto count = [&](const std::string& needle) {
    const std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(until(
      // The excerpt is of the text as sent: a long escaped form may end it with the mask.
      [&] { return count(R"(a message must be a JSON object, got ["***)") == forms.size(); })) << log.text();
  // The newline in the searched text makes sure that nothing of the token follows the mask.
  EXPECT_EQ(count("WebSocket error from shard: bad token ***\n"), forms.size());
  stop(feed);
}

// What a server sends that reaches a log line (an error's message, text or not; a tick's key;
// the value a converter could not read) is masked within its excerpt and shown with what does
// not print escaped: no echoed token, terminal sequence or fake "[INFO]" line gets through.
TEST_F(StreamFeedConnection, ServerTextIsMaskedAndShownEscaped) {
  sf::StreamFeed feed(options({"OGDC"}));
  start(feed);
  ASSERT_TRUE(server.wait_for_connections(1));
  log.clear();
  const auto forms = stelvo::test::secret_forms(kToken, 4);
  for (const auto& [name, form] : forms) {
    server.send_texts({
        R"({"type": "error", "message": "msg\u001b]0;x\u0007 )" + form + R"(\r\n[INFO] fake \u202e"})",
        R"({"type": "error", "message": {"d": ")" + form + R"("}})",
        R"({"type": "market_ticks", "ticks": {")" + form + R"(\u001b": {"last": "x"}}})",
        R"({"type": "market_ticks", "ticks": {"OGDC": {"last": ")" + form + R"(\r\n"}}})",
    });
  }
  // One expected line per message above, in the same order. The doubled backslashes stand for a
  // single one in the log, so a control character must appear as readable text.
  const std::vector<std::string> want = {
      "error WebSocket error from shard: msg\\x1b]0;x\\x07 ***\\r\\n[INFO] fake \\u202e\n",
      "error WebSocket error from shard: {\"d\":\"***\"}\n",
      "warning Skipped the ***\\x1b entry of a market_ticks message: could not convert string to float: 'x'\n",
      "warning Skipped the OGDC entry of a market_ticks message: could not convert string to float: '***\\r\\n'\n",
  };
  auto count = [&](const std::string& needle) {
    const std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // The last of the four messages in each group is awaited, so once every form has produced its
  // line the other three kinds have been handled too.
  ASSERT_TRUE(until([&] { return count(want.back()) == forms.size(); })) << log.text();
  for (const auto& line : want) EXPECT_EQ(count(line), forms.size()) << line;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\x1b\x07\r\n"), std::string::npos) << line;
    // These three bytes are the UTF-8 form of U+202E, which reverses the direction of the text
    // after it and could disguise a log line.
    EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << line;
  }
  stop(feed);
}

TEST_F(StreamFeedConnection, EndedConnectionsAreReportedAndNotReopened) {
  struct Case {
    const char* name;
    std::function<void(LoopbackWebSocketServer&)> end;
    const char* reason;
  };
  // The oversized frame has 5000 bytes against the fixture's limit of 4096, and sixteen 0xff bytes
  // do not form a valid frame header. Only the clean close gives the peer's code as the reason.
  const std::vector<Case> cases{
      {"server drop", [](auto& s) { s.drop(); }, "broke"},
      {"clean close", [](auto& s) { s.close(1001, "going away"); }, "the server closed the connection (code 1001)"},
      {"oversized frame", [](auto& s) { s.send_text(std::string(5000, 'x')); }, "exceeded the limit of 4096 bytes"},
      {"broken framing", [](auto& s) { s.send_raw(std::string(16, '\xff')); }, "broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server outlives each case, so connections are counted from here and not from zero.
    const std::size_t before = server.connection_count();
    sf::StreamFeed feed(options({"OGDC"}));
    anchor(feed, {{"OGDC", 100.0}});
    Recorder rec;
    rec.attach(feed);
    start(feed);
    ASSERT_TRUE(server.wait_for_connections(before + 1));
    server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 100}})");
    ASSERT_TRUE(until([&] { return rec.ticks.size() == 1; }));
    c.end(server);
    ASSERT_TRUE(until([&] { return !rec.errors.empty(); }));
    // Connected and running are separate states: losing the connection clears the first but not
    // the second. That is why the plain start below does nothing and a stop has to come before a
    // reconnect.
    EXPECT_FALSE(feed.is_connected());
    EXPECT_TRUE(feed.running());  // the provider stays started: stop, then start, reconnects
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_THAT(rec.errors[0], HasSubstr("The backend market stream (shard 0) ended: "));
    EXPECT_THAT(rec.errors[0], HasSubstr(c.reason));
    EXPECT_THAT(rec.errors[0], Not(HasSubstr("s3cret")));
    EXPECT_EQ(server.connection_count(), before + 1);  // no reconnect by itself
    start(feed);  // still running: does nothing
    EXPECT_EQ(server.connection_count(), before + 1);

    stop(feed);
    start(feed);  // a restart keeps what was collected
    ASSERT_TRUE(server.wait_for_connections(before + 2));
    EXPECT_TRUE(feed.is_connected());
    EXPECT_EQ(feed.get_latest_price("OGDC"), 100.0);
    stop(feed);
  }
}

// The defaults: a 30 s ping with a 30 s pong deadline, a 60 s stall watch, and a read
// limit of 16 MiB, so a large snapshot passes and only a bigger message ends the stream.
TEST_F(StreamFeedConnection, DefaultsWatchTheConnectionAndReadMessagesUpTo16MiB) {
  const sf::StreamFeedOptions defaults;
  EXPECT_EQ(defaults.websocket.ping_interval, 30s);
  EXPECT_EQ(defaults.websocket.pong_timeout, 30s);
  EXPECT_EQ(defaults.websocket.stall_timeout, 60s);
  EXPECT_EQ(defaults.websocket.max_message_bytes, std::size_t{16} << 20);

  auto o = options({"OGDC"});
  // Replaces the fixture's small message limit and its disabled pings with the values checked
  // above.
  o.websocket = defaults.websocket;
  sf::StreamFeed feed(o);
  anchor(feed, {{"OGDC", 100.0}});
  Recorder rec;
  rec.attach(feed);
  start(feed);
  ASSERT_TRUE(server.wait_for_connections(1));
  const std::string padding(std::size_t{2} << 20, 'x');  // over the former 1 MiB limit
  server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 100}, "pad": ")" + padding + R"("})");
  ASSERT_TRUE(until([&] { return rec.ticks.size() == 1; }));
  // 16 << 20 is 16777216 bytes, so this message is one byte too long. Its content is no JSON
  // either, but the reported reason must be the size.
  server.send_text(std::string((std::size_t{16} << 20) + 1, 'x'));
  ASSERT_TRUE(until([&] { return !rec.errors.empty(); }));
  EXPECT_THAT(rec.errors[0], HasSubstr("exceeded the limit of 16777216 bytes"));
  EXPECT_FALSE(feed.is_connected());
  stop(feed);
}

TEST_F(StreamFeedConnection, SendsProtocolPings) {
  auto o = options();
  o.websocket.ping_interval = 20ms;
  sf::StreamFeed feed(o);
  start(feed);
  ASSERT_TRUE(server.wait_for_connections(1));
  // These are WebSocket ping frames, not the JSON ping messages of the other tests. Waiting for
  // two shows that the timer repeats.
  ASSERT_TRUE(until([&] { return server.connection().pings_received >= 2; }));
  EXPECT_TRUE(feed.is_connected());
  stop(feed);
}

TEST_F(StreamFeedConnection, StopDuringAQuietStreamEndsTheReceiveLoopWithoutAnError) {
  sf::StreamFeed feed(options());
  Recorder rec;
  rec.attach(feed);
  start(feed);
  ASSERT_TRUE(server.wait_for_connections(1));
  // Runs the handlers that are ready without waiting for more, so the receive loop can settle into
  // its read before stop interrupts it.
  io.poll();
  stop(feed);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_THAT(log.text(), Not(HasSubstr("Loop error")));
  EXPECT_THAT(log.text(), HasSubstr("info Shard 0: Disconnected"));
}

TEST_F(StreamFeedConnection, OneConnectionWhateverTheNumberOfSymbols) {
  // With no symbols a connection is still opened, and 150 do not spread over several.
  for (int count : {0, 150}) {
    SCOPED_TRACE(count);
    std::vector<std::string> symbols;
    for (int i = 0; i < count; ++i) {
      std::string name = "S";
      name += std::to_string(i);
      symbols.push_back(name);
    }
    const std::size_t before = server.connection_count();
    sf::StreamFeed feed(options(symbols));
    start(feed);
    ASSERT_TRUE(server.wait_for_connections(before + 1));
    EXPECT_EQ(feed.shard_count(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("info Starting backend market WebSocket for " + std::to_string(count) +
                                      " symbols\n"));
    stop(feed);
    // Checked again after stop, when a further connection would have been counted as well.
    EXPECT_EQ(server.connection_count(), before + 1);
  }
}

TEST_F(StreamFeedConnection, CancellingTheCallerDuringStartPassesThrough) {
  server.hold_upgrades(true);  // the connection never opens
  sf::StreamFeed feed(options());
  bool cancelled = false;
  // The coroutine uses the lambda's captures after its first suspension, so the lambda is kept in
  // a named variable that outlives the task. Called as a temporary, it would leave them dangling.
  auto starting = [&]() -> async::Awaitable<void> {
    try {
      co_await feed.start();
    } catch (const async::CancelledError&) {
      cancelled = true;
    }
  };
  auto task = async::Task::spawn(io.get_executor(), "start", starting());
  // The handshake has reached the server but is not answered, so the cancel hits a start that is
  // truly waiting and not one that has yet to begin.
  ASSERT_TRUE(until([&] { return server.handshakes().size() == 1; }));
  task.cancel();
  // Cancelling only requests the end; the context has to run for the exception to reach the
  // coroutine.
  ASSERT_TRUE(until([&] { return task.done(); }));
  EXPECT_TRUE(cancelled);
  // Not a failure: no "Connection failed", no stop; the provider stays started until stopped.
  EXPECT_TRUE(feed.running());
  EXPECT_EQ(feed.shard_count(), 1u);
  EXPECT_FALSE(feed.is_connected());
  EXPECT_THAT(log.text(), Not(HasSubstr("Connection failed")));
  EXPECT_THAT(log.text(), Not(HasSubstr("All WebSocket shards stopped")));
  stop(feed);
  EXPECT_FALSE(feed.running());
  EXPECT_EQ(feed.shard_count(), 0u);
}

TEST_F(StreamFeedConnection, StopBeforeStartAndDroppingAStartedProviderAreHarmless) {
  sf::StreamFeed never(options());
  // Stopping a feed that was not started still logs the closing line, but no shard reports a
  // disconnect because there is none.
  stop(never);
  EXPECT_THAT(log.text(), HasSubstr("info All WebSocket shards stopped"));
  EXPECT_THAT(log.text(), Not(HasSubstr("Disconnected")));

  // Dropped while streaming (a killed engine): messages already on the way reach nothing.
  auto feed = std::make_unique<sf::StreamFeed>(options({"OGDC"}));
  start(*feed);
  ASSERT_TRUE(server.wait_for_connections(1));
  server.send_texts({R"({"type": "market_prices", "prices": {"OGDC": 100}})",
                     R"({"type": "market_prices", "prices": {"OGDC": 101}})"});
  // One price is enough to show that streaming is under way. The second message may still be on
  // its way when the feed is destroyed.
  ASSERT_TRUE(until([&] { return feed->get_latest_price("OGDC").has_value(); }));
  feed.reset();
  // Needs both conditions: no handler is ready to run any more, and the server has seen the
  // connection close. Handlers that were pending when the feed went away have to finish without
  // touching it.
  EXPECT_TRUE(until([&] { return io.poll() == 0 && server.open_connection_count() == 0; }));
}
