// The account-update listener against the loopback WebSocket server: the stream URL, cash
// updates applied and saved, refused and foreign updates, reconnects with growing delays,
// and the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "market_data_fixture.hpp"
#include "stelvo/common/files.hpp"
#include "support/secret_forms.hpp"
#include "support/websocket_server.hpp"

namespace stelvo::test::engine::market {
namespace {

using namespace std::chrono_literals;

// Trailing slashes go, however many; https becomes wss and http becomes ws, while a wss address or
// one without a scheme keeps its start. The last case needs the token encoded: a bare & would end
// the parameter early, so "a b&c" must travel as a%20b%26c.
TEST(AccountStreamUrl, TurnsTheBackendUrlIntoTheStreamUrlWithEncodedCredentials) {
  struct Case {
    std::string backend;
    std::string token;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"https://api.example.com//", "abc",
            "wss://api.example.com/ws/account_updates/me?token=abc&account_id=acc-1"},
           {"http://127.0.0.1:8000/", "abc",
            "ws://127.0.0.1:8000/ws/account_updates/me?token=abc&account_id=acc-1"},
           {"wss://stream.example.com/", "abc",
            "wss://stream.example.com/ws/account_updates/me?token=abc&account_id=acc-1"},
           {"backend.local", "abc", "backend.local/ws/account_updates/me?token=abc&account_id=acc-1"},
           {"https://api.example.com", "a b&c=d/+",
            "wss://api.example.com/ws/account_updates/me?token=a%20b%26c%3Dd%2F%2B&account_id=acc-1"},
       }) {
    ce::EngineConfig config;
    config.backend_url = c.backend;
    config.api_token = c.token;
    config.account_id = "acc-1";
    EXPECT_EQ(ce::TradingEngine::_account_update_stream_url(config), c.expected) << c.backend;
  }
}

// Runs the real listener loop as a task on the test's event loop. A test calls listening_engine
// first, then start_listener, and drives both with `until`; reconnect pauses pass only when the
// test ends them.
class AccountListenerTest : public MarketDataTest {
 protected:
  MarketEngine& listening_engine(const std::string& backend_url) {
    auto& e = make_engine();
    e.config->backend_url = backend_url;
    // The space makes the token's encoded form differ from its plain one, so the tests cover both
    // the encoding in the URL and the masking in the output.
    e.config->api_token = "s3cret token";
    e.config->account_id = "acc-1";
    // Must exist before stop_listener, which sets it through this pointer.
    e._account_update_stop_event = std::make_shared<async::StopEvent>();
    return e;
  }
  void start_listener() { task = spawn(engine->_account_update_listener_loop()); }
  bool until(const std::function<bool()>& done) { return run_io_until(io, done); }
  // Waits for the listener's reconnect pause and ends it; returns the pause's length.
  Duration end_reconnect_pause() {
    EXPECT_TRUE(until([this] { return sleeper->sleeping() > 0; }));
    // Read once the listener is asleep and before it is woken, so the difference is exactly how
    // far waking it moved the test clock.
    const Instant before = clock->now();
    sleeper->wake_next();
    return clock->now() - before;
  }
  // The loop has to end by returning: neither a cancellation nor an escaped exception counts as a
  // proper stop.
  void stop_listener() {
    engine->_account_update_stop_event->set();
    EXPECT_TRUE(until([this] { return task.done(); }));
    EXPECT_FALSE(task.cancelled());
    EXPECT_EQ(task.exception(), nullptr);
  }
  // Reads the file afresh at each call, so it proves the save itself and not just the portfolio's
  // value in memory.
  double account_file_cash() const {
    const Json saved =
        common::json::loads(common::files::read_text(engine->account_manager->account_file()));
    return saved.at("cash").get<double>();
  }

  // Declared before `task` so that it is destroyed after it, and the listener's task never
  // outlives the server it talks to.
  LoopbackWebSocketServer server;
  async::Task task;
};

TEST_F(AccountListenerTest, AppliesThisAccountsCashAndSavesThePaperAccount) {
  auto& e = listening_engine(server.url("/"));
  start_listener();
  ASSERT_TRUE(until([this] { return server.connection_count() == 1; }));
  const WsHandshake handshake = server.connection().handshake;
  EXPECT_EQ(handshake.path, "/ws/account_updates/me");
  // The server sees the token with its space back, which shows that the encoding in the URL
  // survives the round trip.
  EXPECT_EQ(handshake.query_param("token"), "s3cret token");
  EXPECT_EQ(handshake.query_param("account_id"), "acc-1");
  ASSERT_TRUE(until([this] { return printed().find("🔔 ACCOUNT_UPDATE listener connected | account_id=acc-1") != std::string::npos; }));

  server.send_text(R"({"event": "ACCOUNT_UPDATE", "account_id": "acc-1", "new_cash": 1050000})");
  ASSERT_TRUE(until([&e] { return e.portfolio->get_summary().cash == 1'050'000.0; }));
  // There is no wait between the two checks: once the portfolio shows the new cash, the file must
  // already hold it. The printed line may come later, so that one is waited for.
  EXPECT_EQ(account_file_cash(), 1'050'000.0);
  EXPECT_TRUE(until([this] { return printed().find("💰 ACCOUNT_UPDATE received | new_cash=1,050,000\n") != std::string::npos; }));

  // Zero is the lowest amount accepted and must not be mistaken for a missing one.
  server.send_text(R"({"event": "ACCOUNT_UPDATE", "new_cash": "0"})");  // text, no account named
  ASSERT_TRUE(until([&e] { return e.portfolio->get_summary().cash == 0.0; }));
  EXPECT_EQ(account_file_cash(), 0.0);
  EXPECT_TRUE(until([this] { return printed().find("💰 ACCOUNT_UPDATE received | new_cash=0\n") != std::string::npos; }));

  stop_listener();
  // Checked after the stop, so it covers all that the listener printed, from connecting to
  // closing.
  EXPECT_EQ(printed().find("s3cret"), std::string::npos);
}

TEST_F(AccountListenerTest, RefusesUnusableCashAndIgnoresOtherAccountsAndOtherMessages) {
  auto& e = listening_engine(server.url("/"));
  start_listener();
  ASSERT_TRUE(until([this] { return server.connection_count() == 1; }));
  // The first five name this event with unusable cash and are each refused aloud. The next six
  // (another account, two other event names, an array, text that is not JSON, a null amount) must
  // add no refusal line. The last is valid and serves as a marker: messages arrive in order, so
  // once its cash shows, those before it have been handled.
  server.send_texts({
      R"({"event": "ACCOUNT_UPDATE", "new_cash": true})",
      R"({"event": "ACCOUNT_UPDATE", "new_cash": "nan"})",
      R"({"event": "ACCOUNT_UPDATE", "new_cash": -5})",
      R"({"event": "ACCOUNT_UPDATE", "new_cash": "lots"})",
      R"({"event": "ACCOUNT_UPDATE", "new_cash": "\u001b]0;x\u0007 \u202e"})",
      R"({"event": "ACCOUNT_UPDATE", "account_id": "acc-2", "new_cash": 5})",
      R"({"event": "account_update", "new_cash": 6})",
      R"({"event": "ACCOUNT_UPDATES", "new_cash": 7})",
      R"([{"event": "ACCOUNT_UPDATE", "new_cash": 8}])",
      "not json",
      R"({"event": "ACCOUNT_UPDATE", "new_cash": null})",
      R"({"event": "ACCOUNT_UPDATE", "account_id": "acc-1", "new_cash": 2500.5})",
  });
  ASSERT_TRUE(until([&e] { return e.portfolio->get_summary().cash == 2500.5; }));
  const auto lines = lines_of(printed());
  std::vector<std::string> refusals;
  for (const auto& line : lines) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (line.rfind("⚠️ ACCOUNT_UPDATE refused", 0) == 0) refusals.push_back(line);
  }
  // Compares the whole list, so a missing, extra or reordered refusal fails. Text amounts appear
  // in quotes, while true and -5 appear bare.
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "⚠️ ACCOUNT_UPDATE refused: new_cash true is not a finite amount of at least 0",
                          "⚠️ ACCOUNT_UPDATE refused: new_cash \"nan\" is not a finite amount of at least 0",
                          "⚠️ ACCOUNT_UPDATE refused: new_cash -5 is not a finite amount of at least 0",
                          "⚠️ ACCOUNT_UPDATE refused: new_cash \"lots\" is not a finite amount of at least 0",
                          // what does not print is shown escaped
                          "⚠️ ACCOUNT_UPDATE refused: new_cash \"\\u001b]0;x\\u0007 \\u202e\" is not a finite "
                          "amount of at least 0"}));
  EXPECT_EQ(server.connection_count(), 1u);  // the connection was kept throughout
  stop_listener();
}

// A backend that echoes the token, in any form, where the cash should be: the refusal line
// shows it masked.
TEST_F(AccountListenerTest, EchoedTokenIsMaskedInEveryForm) {
  listening_engine(server.url("/"));
  start_listener();
  ASSERT_TRUE(until([this] { return server.connection_count() == 1; }));
  const auto forms = secret_forms("s3cret token");
  for (const auto& [name, form] : forms) {
    // The form is pasted into the JSON as it is, so each one must be valid inside a JSON string.
    server.send_text(R"({"event": "ACCOUNT_UPDATE", "new_cash": ")" + form + R"("})");
  }
  const std::string masked =
      "⚠️ ACCOUNT_UPDATE refused: new_cash \"***\" is not a finite amount of at least 0";
  // Counts only lines equal to the masked one in full. A form masked in part, or not at all, keeps
  // the count short and fails the wait below, which then prints the output.
  auto count = [&] {
    const auto lines = lines_of(printed());
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), masked));
  };
  ASSERT_TRUE(until([&] { return count() == forms.size(); })) << printed();
  stop_listener();
  EXPECT_EQ(printed().find("s3cret"), std::string::npos);
}

// Both pauses are 1 second, not 1 and then 2, because the successful connection between them
// resets the delay.
TEST_F(AccountListenerTest, ReconnectsAfterADropWithAFreshDelay) {
  listening_engine(server.url("/"));
  start_listener();
  ASSERT_TRUE(until([this] { return server.connection_count() == 1; }));
  server.drop();
  EXPECT_EQ(end_reconnect_pause(), Duration(1s));
  EXPECT_TRUE(printed().find(". Reconnecting in 1.0s") != std::string::npos);
  // The total tells the new connection from the dropped one, and the open count shows that it is
  // up before the server closes it.
  ASSERT_TRUE(until([this] { return server.open_connection_count() == 1 && server.connection_count() == 2; }));
  server.close();  // a clean close by the server is a drop for the listener too
  EXPECT_EQ(end_reconnect_pause(), Duration(1s));
  ASSERT_TRUE(until([this] { return server.connection_count() == 3; }));
  stop_listener();
}

// The delay doubles from 1 second while no connection opens: 1, 2, 4, 8, 16, and then 30 in place
// of 32. The seventh round shows that it stays at the cap.
TEST_F(AccountListenerTest, RefusedConnectionsWaitLongerEachTimeUpToThirtySeconds) {
  server.refuse_upgrades(401);
  listening_engine(server.url("/"));
  start_listener();
  std::vector<double> pauses;
  for (int i = 0; i < 7; ++i) {
    pauses.push_back(std::chrono::duration<double>(end_reconnect_pause()).count());
  }
  EXPECT_EQ(pauses, (std::vector<double>{1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}));
  for (const char* delay : {"1.0s", "2.0s", "4.0s", "8.0s", "16.0s", "30.0s"}) {
    EXPECT_NE(printed().find(std::string("⚠️ ACCOUNT_UPDATE listener error: ")), std::string::npos);
    EXPECT_NE(printed().find(std::string("Reconnecting in ") + delay), std::string::npos) << delay;
  }
  EXPECT_EQ(printed().find("s3cret"), std::string::npos);

  // An opened connection starts the delays over.
  server.refuse_upgrades(0);
  // The seventh pause is already over, so the next attempt meets a server that accepts again and
  // no further pause has to be ended.
  ASSERT_TRUE(until([this] { return server.open_connection_count() == 1; }));
  server.drop();
  // Back to 1 second, where a delay carried over from the refusals would still be 30.
  EXPECT_EQ(end_reconnect_pause(), Duration(1s));
  stop_listener();
}

// An unchanged clock shows that the listener left its wait for messages directly, without going
// through a reconnect pause. The server must also see the connection close.
TEST_F(AccountListenerTest, TheStopEventEndsAnIdleListenerAtOnce) {
  listening_engine(server.url("/"));
  start_listener();
  ASSERT_TRUE(until([this] { return server.open_connection_count() == 1; }));
  const Instant before = clock->now();
  stop_listener();
  EXPECT_EQ(clock->now(), before);
  EXPECT_TRUE(server.wait_for_closed());
}

// An http backend turns into a ws stream, which the listener accepts only for this machine, as
// with the loopback server in the other tests.
TEST_F(AccountListenerTest, NeverSendsTheTokenInTheClearToAnotherMachine) {
  listening_engine("http://backend.example.com");
  start_listener();
  // The loop ends by itself here; nobody sets the stop event.
  ASSERT_TRUE(until([this] { return task.done(); }));
  // Comparing the entire output rules out any connection or retry line, and the address is shown
  // without its query, where the token would be.
  EXPECT_EQ(printed(),
            "⚠️ ACCOUNT_UPDATE listener not started: the token is sent only over wss:// or to this "
            "machine, not to ws://backend.example.com/ws/account_updates/me\n");
}

}  // namespace
}  // namespace stelvo::test::engine::market
