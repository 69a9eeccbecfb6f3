/*
 * Drives the WebSocket client against a loopback server that each case scripts to greet, echo,
 * drop, stall or refuse. The client's coroutines run on an io_context owned by the case, which
 * pumps it either to the end of one operation or until a condition holds, so client work advances
 * only while the case is pumping. What the server saw is checked through its waits and its records
 * of handshakes and connections. Deadlines are tested with short real times or with a virtual
 * sleeper moved by hand. Many URLs carry a marker token, and the error texts are checked not to
 * contain it.
 */
#include "stelvo/common/websocket.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/async.hpp"
#include "support/websocket_server.hpp"

namespace async = stelvo::common::async;
namespace ws = stelvo::common::websocket;
using stelvo::test::LoopbackWebSocketServer;
using stelvo::test::run_io_until;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

namespace {

// Short deadlines keep failing cases fast; nothing here waits for them to pass except
// the cases about deadlines.
ws::WebSocketOptions quick(ws::WebSocketOptions o = {}) {
  // These three overwrite whatever the caller passed, so a case that needs another value must set
  // it on the returned options.
  o.connect_timeout = 2s;
  o.handshake_timeout = 300ms;
  o.close_timeout = 1s;
  // An interval of 30 s counts as "not chosen" and turns pings off. A case that really wants 30 s
  // has to set it after this call; any other interval, such as 20 ms, is kept.
  if (o.ping_interval == 30s) o.ping_interval = 0ms;
  return o;
}

// Holds one io_context across several runs, because a connection opened in one run is read and
// closed in later ones. The cases declare it before the client, so it is destroyed after the
// client that uses it.
struct Loop {
  boost::asio::io_context io;
  template <typename T>
  T run(async::Awaitable<T> main) {
    return async::run_until_complete(io, std::move(main));
  }
};

// Turns a WebSocketError into its text. Any other exception passes through and fails the test, and
// success gives a marker that none of the expected error texts match.
std::string error_of(Loop& loop, async::Awaitable<void> op) {
  try {
    loop.run(std::move(op));
  } catch (const ws::WebSocketError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(WebSocketClient, ExchangesTextAndClosesCleanly) {
  LoopbackWebSocketServer server;
  server.set_greeting({R"({"type": "hello"})"});
  server.set_responder([](const std::string& m) { return std::vector<std::string>{"echo:" + m}; });
  Loop loop;
  ws::WebSocketClient client(quick());
  loop.run(client.connect(server.url("/ws/market?token=s3cret&x=1")));
  EXPECT_TRUE(client.is_open());
  EXPECT_EQ(client.shown_url(), server.url("/ws/market"));

  EXPECT_EQ(loop.run(client.read()), std::optional<std::string>(R"({"type": "hello"})"));
  loop.run(client.send_text("one"));
  EXPECT_EQ(loop.run(client.read()), std::optional<std::string>("echo:one"));

  // The query is left out only where the URL is shown; the server must still receive it whole.
  const auto hs = server.handshakes().at(0);
  EXPECT_EQ(hs.path, "/ws/market");
  EXPECT_EQ(hs.query_param("token"), "s3cret");
  EXPECT_EQ(hs.query_param("x"), "1");

  loop.run(client.close());
  EXPECT_FALSE(client.is_open());
  // Waits for the server to see the close before its record is read, otherwise the code and
  // messages could be checked too early. 1000 is the protocol's code for a normal closure.
  ASSERT_TRUE(server.wait_for_closed());
  EXPECT_EQ(server.connection().client_close_code, 1000);
  EXPECT_EQ(server.connection().received, std::vector<std::string>{"one"});
  loop.run(client.close());  // a second close does nothing
}

TEST(WebSocketClient, ServerCloseEndsReadingWithNoMessageAndTheCode) {
  LoopbackWebSocketServer server;
  Loop loop;
  ws::WebSocketClient client(quick());
  loop.run(client.connect(server.url("/")));
  // The server needs a registered connection before it can send on it or close it.
  ASSERT_TRUE(server.wait_for_connections(1));
  server.send_text("last");
  server.close(4001, "bye");
  // A message sent before the close frame is still delivered. Only the next read reports the end,
  // as an empty optional and not as an exception, which is kept for broken connections.
  EXPECT_EQ(loop.run(client.read()), std::optional<std::string>("last"));
  EXPECT_EQ(loop.run(client.read()), std::nullopt);
  EXPECT_FALSE(client.is_open());
  ASSERT_TRUE(client.close_info());
  EXPECT_EQ(client.close_info()->code, 4001);
  EXPECT_EQ(client.close_info()->reason, "bye");
  EXPECT_EQ(loop.run(client.read()), std::nullopt);  // stays ended
}

TEST(WebSocketClient, BrokenConnectionsFailTheReadWithoutTheQuery) {
  struct Case {
    const char* name;
    std::function<void(LoopbackWebSocketServer&)> act;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"dropped socket", [](auto& s) { s.drop(); }, "broke"},
      {"garbage on the stream", [](auto& s) { s.send_raw(std::string("\xff\x7f garbage", 10)); }, "broke"},
      {"message over the limit", [](auto& s) { s.send_text(std::string(2048, 'x')); },
       "exceeded the limit of 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWebSocketServer server;
    Loop loop;
    // With a limit of 1024 bytes, the 2048-byte message in the last case is twice what the client
    // accepts.
    ws::WebSocketClient client(quick({.max_message_bytes = 1024}));
    loop.run(client.connect(server.url("/ws/market?token=s3cret")));
    ASSERT_TRUE(server.wait_for_connections(1));
    c.act(server);
    // Stays empty if the read does not throw, and the first substring check below then fails the
    // case.
    std::string message;
    try {
      loop.run(client.read());
    } catch (const ws::WebSocketError& e) {
      message = e.what();
    }
    EXPECT_THAT(message, HasSubstr(c.expected));
    EXPECT_THAT(message, HasSubstr(server.url("/ws/market")));
    EXPECT_THAT(message, Not(HasSubstr("s3cret")));
    EXPECT_FALSE(client.is_open());
    // Close information exists after a break too. The code is 0 here, unlike the 4001 of a server
    // that closes in order.
    EXPECT_EQ(client.close_info()->code, 0);
  }
}

TEST(WebSocketClient, ConnectFailuresNameTheUrlWithoutTheQuery) {
  LoopbackWebSocketServer refusing;
  refusing.refuse_upgrades(401);
  // This server leaves the upgrade request unanswered, so the 300 ms handshake deadline from
  // quick() ends the attempt, shown as 0.3 seconds.
  LoopbackWebSocketServer holding;
  holding.hold_upgrades(true);
  // A port nobody listens on: one that was just given back.
  std::string closed_url;
  {
    LoopbackWebSocketServer gone;
    closed_url = gone.url("/ws/market?token=s3cret");
  }
  struct Case {
    const char* name;
    std::string url;
    const char* expected;
  };
  // In the last entry substr(2) cuts off "ws" and keeps "://" and the rest, so "wss" in front
  // gives a TLS URL for a server that does not speak TLS.
  const std::vector<Case> cases{
      {"refused upgrade", refusing.url("/ws/market?token=s3cret"), "refused the upgrade with HTTP status 401"},
      {"unanswered upgrade", holding.url("/ws/market?token=s3cret"), "did not finish within 0.3 seconds"},
      {"nobody listening", closed_url, "Could not connect to"},
      {"TLS to a plain server", "wss" + holding.url("/ws/market?token=s3cret").substr(2), "TLS handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    ws::WebSocketClient client(quick());
    const std::string message = error_of(loop, client.connect(c.url));
    EXPECT_THAT(message, HasSubstr(c.expected));
    EXPECT_THAT(message, HasSubstr(":" ));
    EXPECT_THAT(message, Not(HasSubstr("s3cret")));
    EXPECT_FALSE(client.is_open());
  }
  // The token did reach the server in the request, so its absence from the message comes from how
  // the error is worded and not from a query that was never sent.
  EXPECT_EQ(refusing.handshakes().at(0).query_param("token"), "s3cret");
  EXPECT_FALSE(refusing.handshakes().at(0).accepted);
}

// The client offers no extension; an upgrade answer that claims one anyway fails the
// handshake, naming each claimed extension (without its parameters, escaped as messages show
// a peer's text), and the connection is dropped. Empty elements claim nothing.
TEST(WebSocketClient, AnUpgradeClaimingAnExtensionNotOfferedFails) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;  // "" when the connection opens
  };
  const std::vector<Case> cases{
      {"compression", {{"Sec-WebSocket-Extensions", "permessage-deflate"}},
       "the peer claimed the extension 'permessage-deflate', which the client did not offer."},
      {"compression with parameters",
       {{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits=15"}},
       "claimed the extension 'permessage-deflate', which"},
      {"a list and a second line",
       {{"Sec-WebSocket-Extensions", " x-webkit-deflate-frame ,permessage-deflate"},
        {"sec-websocket-extensions", "x-private; a=1"}},
       "claimed the extensions 'x-webkit-deflate-frame', 'permessage-deflate', 'x-private', "
       "which"},
      {"a name that does not print", {{"Sec-WebSocket-Extensions", "x\xe2\x80\xae" "etalfed"}},
       "claimed the extension 'x\\u202eetalfed'"},
      {"an empty claim", {{"Sec-WebSocket-Extensions", ""}}, ""},
      {"parameters without a name", {{"Sec-WebSocket-Extensions", " , ;x=1"}},
       "claimed the extension ';x=1', which"},
      {"only separators", {{"Sec-WebSocket-Extensions", " ,\t, "}}, ""},
      {"no claim", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case keeps the headers of one case out of the next.
    LoopbackWebSocketServer server;
    server.set_upgrade_headers(c.headers);
    Loop loop;
    ws::WebSocketClient client(quick());
    const std::string message =
        error_of(loop, client.connect(server.url("/ws/market?token=s3cret")));
    // An empty expectation means the claim names no extension, so the connection must open and
    // stay usable.
    if (c.expected.empty()) {
      EXPECT_EQ(message, "(no error)");
      EXPECT_TRUE(client.is_open());
      continue;
    }
    EXPECT_THAT(message, HasSubstr("The WebSocket handshake with " + server.url("/ws/market") +
                                   " failed: "));
    EXPECT_THAT(message, HasSubstr(c.expected));
    EXPECT_THAT(message, Not(HasSubstr("s3cret")));
    EXPECT_FALSE(client.is_open());
    ASSERT_TRUE(server.wait_for_closed(0)) << "the client leaves the connection";
  }
}

TEST(WebSocketClient, RefusesUrlsThatAreNotWebSocketUrls) {
  // The last URL gives its length, 41, because a string built from the literal alone would stop at
  // the NUL after 17 characters and lose the rest, token included.
  for (const std::string& url : {std::string("http://127.0.0.1:1/ws"), std::string("127.0.0.1:1/ws"),
                                std::string("ws:///path?token=s3cret"),
                                std::string("ws://127.0.0.1:1/\0@elsewhere?token=s3cret", 41)}) {
    SCOPED_TRACE(url);
    Loop loop;
    ws::WebSocketClient client(quick());
    try {
      loop.run(client.connect(url));
      ADD_FAILURE() << "connect accepted " << url;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
    }
  }
  // The refusal shows the whole URL, what does not print escaped: no byte of it can start a
  // line of its own or move the cursor.
  {
    Loop loop;
    ws::WebSocketClient client(quick());
    try {
      // The length of 25 counts the NUL at index 21 and the three characters after it, so the
      // carriage return and line feed also reach the check and must appear escaped.
      loop.run(client.connect(std::string("ws://127.0.0.1:1/\x1b[2J\0x\r\n", 25)));
      ADD_FAILURE() << "connect accepted a NUL";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "The WebSocket URL ws://127.0.0.1:1/\\x1b[2J\\x00x\\r\\n contains a NUL byte");
    }
  }
  // A port past 65535 or not of digits is refused before anything is dialled: the resolver
  // would wrap 83617 to 18081 and reach a port the URL does not name.
  for (const char* port : {"83617", "65536", "0", "+18081", " 18081", "8o80", "123456"}) {
    SCOPED_TRACE(port);
    Loop loop;
    ws::WebSocketClient client(quick());
    try {
      loop.run(client.connect(std::string("ws://127.0.0.1:") + port + "/ws/market"));
      ADD_FAILURE() << "connect accepted the port " << port;
    } catch (const std::invalid_argument& e) {
      // Only invalid_argument is caught here. A WebSocketError from an attempt to connect would
      // escape and fail the test, so a failed dial cannot pass for a refusal of the port.
      EXPECT_THAT(e.what(), HasSubstr(std::string("has the port '") + port +
                                      "', which is not a whole number from 1 to 65535."));
    }
  }
  EXPECT_THROW(ws::WebSocketClient({.max_message_bytes = 0}), std::invalid_argument);
}

TEST(WebSocketClient, SendsProtocolPingsAndCountsPongs) {
  LoopbackWebSocketServer server;
  Loop loop;
  ws::WebSocketClient client(quick({.ping_interval = 20ms}));
  loop.run(client.connect(server.url("/")));
  // Pongs are noticed while a read is pending; the server's message ends the read.
  // Named, so the coroutine's captures outlive it.
  auto read_all = [&]() -> async::Awaitable<void> {
    // Discards messages until the server or the client closes, when read() gives an empty optional
    // and the loop ends.
    while (co_await client.read()) {
    }
  };
  // The reader runs as its own task, so the test can go on pumping the loop and look at the pong
  // count while the read is pending.
  auto reader = async::Task::spawn(loop.io.get_executor(), "reader", read_all());
  ASSERT_TRUE(run_io_until(loop.io, [&] { return client.pongs_received() >= 2; }));
  EXPECT_GE(server.connection().pings_received, 2u);
  loop.run(client.close());
  // The reader must finish before the test returns, because its coroutine refers to the client and
  // the lambda, which are locals here.
  ASSERT_TRUE(run_io_until(loop.io, [&] { return reader.done(); }));
}

TEST(WebSocketClient, DropsAPeerThatDoesNotAnswerPings) {
  LoopbackWebSocketServer server;
  server.pause_new_connections(true);  // a peer that reads nothing answers no ping
  Loop loop;
  ws::WebSocketClient client(quick({.ping_interval = 20ms, .pong_timeout = 50ms}));
  loop.run(client.connect(server.url("/ws/market?token=s3cret")));
  // Wraps the read to drop its result, since error_of() takes an operation that returns nothing.
  // The pending read is also where the missed pong surfaces as an error.
  auto read_one = [&]() -> async::Awaitable<void> { co_await client.read(); };
  const std::string message = error_of(loop, read_one());
  EXPECT_THAT(message, HasSubstr("did not answer a ping within 0.05 seconds"));
  EXPECT_THAT(message, Not(HasSubstr("s3cret")));
  EXPECT_FALSE(client.is_open());
}

// The stall watch in virtual time: a message starts the count of silence again, and a
// whole stall time without any frame drops the connection and fails the pending read.
TEST(WebSocketClient, DropsAPeerThatSendsNothingForTheStallTime) {
  LoopbackWebSocketServer server;
  Loop loop;
  // Time in this case moves only through advance(), so a stall of 60 s is tested without waiting
  // for it. The hour is just a starting point.
  auto clock = std::make_shared<stelvo::common::datetime::FixedClock>(
      stelvo::common::datetime::Instant(std::chrono::hours(1)));
  auto sleeper = std::make_shared<async::VirtualSleeper>(clock);
  ws::WebSocketClient client(quick({.stall_timeout = 60s, .sleeper = sleeper}));
  loop.run(client.connect(server.url("/ws/market?token=s3cret")));
  ASSERT_TRUE(server.wait_for_connections(1));
  std::vector<std::string> messages;
  std::string failure;
  auto read_all = [&]() -> async::Awaitable<void> {
    try {
      while (auto text = co_await client.read()) messages.push_back(*text);
    } catch (const ws::WebSocketError& e) {
      failure = e.what();
    }
  };
  auto reader = async::Task::spawn(loop.io.get_executor(), "reader", read_all());
  // Lets the reader reach its pending read before virtual time starts to move.
  loop.io.poll();

  sleeper->advance(loop.io, 45s);
  server.send_text("still here");
  // The message has to arrive before time moves again, or the count of silence would not have
  // started over. After the next step 90 s have passed since the opening, more than the 60 s
  // limit, but only 45 s since the message.
  ASSERT_TRUE(run_io_until(loop.io, [&] { return messages.size() == 1; }));
  sleeper->advance(loop.io, 45s);  // 45 s since the message at most: not yet a stall
  EXPECT_TRUE(client.is_open());
  EXPECT_TRUE(failure.empty());

  // Brings the silence to 75 s, past the limit of 60 s, so the watch must now drop the connection
  // and end the reader with an error.
  sleeper->advance(loop.io, 30s);
  ASSERT_TRUE(run_io_until(loop.io, [&] { return reader.done(); }));
  EXPECT_THAT(failure, HasSubstr("broke: nothing arrived from the peer for 60.0 seconds"));
  EXPECT_THAT(failure, Not(HasSubstr("s3cret")));
  EXPECT_FALSE(client.is_open());
  EXPECT_TRUE(server.wait_for_closed());
}

// Pings in virtual time keep their interval while a pong deadline runs, shorter or longer
// than the interval; a ping left unanswered drops the connection at its own deadline.
TEST(WebSocketClient, PingsGoOutEveryIntervalWhileThePongDeadlineRuns) {
  const struct {
    const char* name;
    std::chrono::seconds pong_timeout;
    const char* failure;
  } cases[] = {
      {"deadline shorter than the interval", 20s, "did not answer a ping within 20.0 seconds"},
      {"deadline longer than the interval", 45s, "did not answer a ping within 45.0 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWebSocketServer server;
    Loop loop;
    auto clock = std::make_shared<stelvo::common::datetime::FixedClock>(
        stelvo::common::datetime::Instant(std::chrono::hours(1)));
    auto sleeper = std::make_shared<async::VirtualSleeper>(clock);
    ws::WebSocketOptions options = quick({.pong_timeout = c.pong_timeout, .sleeper = sleeper});
    options.ping_interval = 30s;  // quick() turns the default interval off
    ws::WebSocketClient client(options);
    loop.run(client.connect(server.url("/")));
    ASSERT_TRUE(server.wait_for_connections(1));
    std::string failure;
    auto read_all = [&]() -> async::Awaitable<void> {
      try {
        while (co_await client.read()) {
        }
      } catch (const ws::WebSocketError& e) {
        failure = e.what();
      }
    };
    auto reader = async::Task::spawn(loop.io.get_executor(), "reader", read_all());
    // Gets the read pending first, because pongs are noticed only during a read.
    loop.io.poll();

    // One ping per interval, each answered before the next.
    for (std::size_t n = 1; n <= 3; ++n) {
      // Pings are due at 30, 60 and 90 s. The counts are compared for equality, so an extra ping
      // fails the case just as a missing one does.
      sleeper->advance(loop.io, 30s);
      ASSERT_TRUE(run_io_until(loop.io, [&] {
        return server.connection().pings_received == n && client.pongs_received() == n;
      })) << "ping " << n << " is due " << 30 * n << " s after the opening; the server saw "
          << server.connection().pings_received;
    }

    // The peer stops reading (the read under way takes one last message), so the ping of
    // 120 s is never answered: the connection lasts until its deadline, and no longer.
    server.pause_reading(true);
    // This message uses up the read that was already under way when the pause began. Waiting until
    // the server has it makes sure that read cannot take the ping of 120 s instead.
    loop.run(client.send_text("last"));
    ASSERT_TRUE(server.wait_for_received(1));
    sleeper->advance(loop.io, 30s);
    // Lets the ping go out and its deadline start before time moves again.
    loop.io.poll();
    // Stops one second short of the deadline: 139 s for the 20 s timeout and 164 s for the 45 s
    // one. In the second case another ping falls due at 150 s, and it must not push back the
    // deadline of the ping sent at 120 s.
    sleeper->advance(loop.io, c.pong_timeout - 1s);
    loop.io.poll();
    EXPECT_TRUE(client.is_open());
    EXPECT_TRUE(failure.empty()) << failure;
    // Reaches the deadline exactly, at 140 s or 165 s, which must be enough to end the read.
    sleeper->advance(loop.io, 1s);
    ASSERT_TRUE(run_io_until(loop.io, [&] { return reader.done(); }));
    EXPECT_THAT(failure, HasSubstr(c.failure));
    EXPECT_FALSE(client.is_open());
  }
}

TEST(WebSocketClient, StopEventAndTaskCancellationEndAPendingRead) {
  // Both ways of stopping must look the same to the reader: CancelledError, not a WebSocketError
  // or an empty result, and a connection that is closed on both sides.
  for (bool by_event : {true, false}) {
    SCOPED_TRACE(by_event ? "stop event" : "task cancel");
    LoopbackWebSocketServer server;
    Loop loop;
    auto stop = std::make_shared<async::StopEvent>();
    ws::WebSocketClient client(quick({.stop = stop}));
    loop.run(client.connect(server.url("/")));
    bool cancelled = false;
    auto read_one = [&]() -> async::Awaitable<void> {
      try {
        co_await client.read();
      } catch (const async::CancelledError&) {
        cancelled = true;
      }
    };
    auto reader = async::Task::spawn(loop.io.get_executor(), "reader", read_one());
    // Puts the read in its waiting state first, so that the stop interrupts a pending read and not
    // one that has yet to begin.
    loop.io.poll();
    if (by_event) {
      stop->set();
    } else {
      reader.cancel();
    }
    ASSERT_TRUE(run_io_until(loop.io, [&] { return reader.done(); }));
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(client.is_open());
    EXPECT_TRUE(server.wait_for_closed());
  }
}

TEST(WebSocketClient, ConcurrentSendsArriveWholeAndInOrder) {
  LoopbackWebSocketServer server;
  Loop loop;
  ws::WebSocketClient client(quick());
  loop.run(client.connect(server.url("/")));
  std::vector<async::Task> senders;
  // Every send is started without waiting for the one before, so they compete for the connection.
  // The number in front shows the order, and the 5000 characters behind it would show frames mixed
  // into each other.
  for (int i = 0; i < 20; ++i) {
    senders.push_back(async::Task::spawn(loop.io.get_executor(), "sender",
                                         client.send_text(std::to_string(i) + std::string(5000, 'x'))));
  }
  ASSERT_TRUE(run_io_until(loop.io, [&] {
    for (auto& s : senders) if (!s.done()) return false;
    return true;
  }));
  // Must be an assertion that ends the test, since the loop below indexes twenty entries without
  // checking the size.
  ASSERT_TRUE(server.wait_for_received(20));
  const auto received = server.connection().received;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(received[i], std::to_string(i) + std::string(5000, 'x'));
  loop.run(client.close());
  // Sending after the close is an error, whereas a second close or a read after the end is
  // harmless.
  EXPECT_THROW(loop.run(client.send_text("late")), ws::WebSocketError);
}

TEST(WebSocketCredentials, TravelOnlyOverTlsOrToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"wss://backend.example/ws/market", true},
                                          {"ws://127.0.0.1:8000/ws/market", true},
                                          {"ws://localhost/ws/market", true},
                                          {"ws://[::1]:80/ws", true},
                                          {"ws://backend.example/ws/market", false},
                                          {"ws://10.0.0.5/ws/market", false},
                                          {"https://backend.example/ws", false},
                                          {"wss:///ws", false}}) {
    EXPECT_EQ(ws::may_send_credentials(c.url), c.allowed) << c.url;
  }
}
