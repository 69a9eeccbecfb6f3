/*
 * Drives the market WebSocket client against a loopback server, and feeds it single messages
 * directly where no connection is needed. One io_context carries the client's coroutines and moves
 * only while something runs it, so a test that sends from the server must then pump until the
 * effect shows. The clock is fixed and pauses are recorded instead of waited for, which makes
 * timestamps and backoff exact. Many failures are swallowed by the client, so the captured log is
 * the evidence for them. A derived fixture adds a REST server and a response cache for symbols the
 * stream has not delivered.
 */
#include "stelvo/data/market_socket.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/async.hpp"
#include "stelvo/data/brindle_service.hpp"
#include "stelvo/data/cache/response_cache.hpp"
#include "stelvo/data/quote_spread.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/settings.hpp"
#include "support/log_capture.hpp"
#include "support/rest_fixture.hpp"
#include "support/secret_forms.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_server.hpp"

namespace stelvo::data::market_socket {
// GoogleTest finds this overload by argument-dependent lookup, so it has to live in the namespace
// of TickData. A failed comparison then prints the record's fields through str().
void PrintTo(const TickData& t, std::ostream* os) { *os << t.str(); }
}  // namespace stelvo::data::market_socket

namespace stelvo::test {
namespace {

namespace ms = data::market_socket;
namespace async = common::async;
namespace dt = common::datetime;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ms::Json;
using ms::PSXMarketSocket;
using ms::TickData;

// Karachi has no summer time: +05:00 all year.
const dt::Zone kZone = dt::Zone::named("Asia/Karachi");
// 2023-11-14T22:13:20Z
const dt::Instant kNow{std::chrono::seconds(1700000000)};

// Records every pause and returns at once (after letting ready work run).
class RecordingSleeper final : public async::Sleeper {
 public:
  async::Awaitable<void> sleep_for(async::Duration d) override {
    {
      // The inner block releases the mutex before the co_await below. Holding it across a
      // suspension would block pauses() for as long as the coroutine is parked, and the coroutine
      // might resume on a different thread from the one that locked it.
      std::lock_guard lock(m_);
      pauses_.push_back(std::chrono::duration<double>(d).count());
    }
    // A zero-length real sleep still goes through the event loop. Returning without suspending
    // would let a reconnect loop spin without giving the socket or the test's predicate a turn.
    co_await real_.sleep_for(async::Duration(0));
  }
  // Returns a copy made under the lock, so a test can index it while the client goes on adding
  // pauses.
  std::vector<double> pauses() {
    std::lock_guard lock(m_);
    return pauses_;
  }

 private:
  std::mutex m_;
  std::vector<double> pauses_;
  async::RealSleeper real_;
};

// Looks for a substring, which suits lines with a variable tail such as a parser's own message.
bool any_line(const std::vector<std::string>& lines, const std::string& needle) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}
// Compares whole lines, including the level word in front, so extra text at either end makes the
// count fall short.
std::size_t count_lines(const std::vector<std::string>& lines, const std::string& exact) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), exact));
}

// Clients are locals of the tests and are destroyed before these members, so their sockets go
// while io_ still exists. log_ is declared first and therefore outlives the server and the
// io_context.
class MarketSocketTest : public ::testing::Test {
 protected:
  // The sleeper and clock are shared with the client, so a test can read the pauses and move the
  // time after construction. Tests adjust the returned copy before passing it to make().
  ms::PSXMarketSocketOptions options(std::string path = "/ws/market") {
    ms::PSXMarketSocketOptions o;
    o.ws_url = server_.url(path);
    o.sleeper = sleeper_;
    o.clock = clock_;
    o.zone = kZone;
    o.receive_timeout = 0;  // no silence watch unless a test asks for it
    o.websocket.ping_interval = std::chrono::milliseconds(0);
    return o;
  }
  std::shared_ptr<PSXMarketSocket> make(ms::PSXMarketSocketOptions o) {
    return std::make_shared<PSXMarketSocket>(std::move(o));
  }
  // Runs io_ until the start coroutine has finished and returns its result. Later work of the
  // client, such as receiving, gets a turn only when io_ is run again.
  bool start(PSXMarketSocket& c, std::optional<std::vector<std::string>> symbols = std::nullopt) {
    return async::run_until_complete(io_, c.start(std::move(symbols)));
  }
  void stop(PSXMarketSocket& c) { async::run_until_complete(io_, c.stop()); }
  // Hands the text straight to the message handler, past the socket. It returns once the handler
  // has finished, so the cache and the log can be checked at once without polling.
  void handle(PSXMarketSocket& c, const std::string& text) {
    async::run_until_complete(io_, c._handle_message(text));
  }
  // Pumps io_ until the predicate holds and reports whether it did. Use it after a server-side
  // send or drop, whose effect arrives at no fixed moment.
  bool run_until(const std::function<bool()>& done) { return run_io_until(io_, done); }

  LogCapture log_{"stelvo.data.market_socket"};
  LoopbackWebSocketServer server_;
  boost::asio::io_context io_;
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
  std::shared_ptr<dt::FixedClock> clock_ = std::make_shared<dt::FixedClock>(kNow);
};

// ---- The tick record --------------------------------------------------------------------

TEST(TickDataTest, FromWebsocketDefaultsAndShortKeys) {
  dt::FixedClock clock(kNow);
  // The expected default time is exchange wall-clock time with the zone removed: 22:13:20 UTC
  // becomes 03:13:20 on the next day in Karachi.
  const auto wall_now = dt::DateTime::from_instant(kNow, kZone).replace_zone(std::nullopt);
  // The third text has its short keys at the top level instead of inside "tick", and still gives
  // the defaults: the fields are read from the "tick" object alone.
  for (const char* text : {R"({})", R"({"tick": {}})", R"({"s": "OGDC", "c": 5})"}) {
    TickData t = TickData::from_websocket(Json::parse(text), kZone, clock);
    EXPECT_EQ(t, (TickData{"", 0.0, 0.0, 0.0, 0, 0, 0.0, 0.0, 0.0, 0.0, 0, 0, wall_now, "UNKNOWN"}))
        << text;
    EXPECT_FALSE(t.timestamp.is_aware());
  }
  // Numeric strings convert and fractions are cut toward zero, so 1500.7 gives 1500 and -2.5 gives
  // -2, while true counts as 1. "pch" is a fraction and is stored as a percentage, 0.25 becoming
  // 25. "t" is in milliseconds, so 250 lands a quarter of a second after the epoch, which is 05:00
  // in Karachi. The long key "price" has no effect here.
  TickData full = TickData::from_websocket(
      Json::parse(R"({"tick": {"s": "OGDC", "c": "101.5", "ch": 1, "pch": 0.25, "v": 1500.7,
                     "tr": "12", "h": 102, "l": 99, "bp": 101.4, "ap": 101.6, "bv": true,
                     "av": -2.5, "t": 250, "st": "OPN", "price": 7}})"),
      kZone, clock);
  EXPECT_EQ(full.symbol, "OGDC");
  EXPECT_EQ(full.price, 101.5);
  EXPECT_EQ(full.change_percent, 25.0);
  EXPECT_EQ(full.volume, 1500);
  EXPECT_EQ(full.trades, 12);
  EXPECT_EQ(full.bid_volume, 1);
  EXPECT_EQ(full.ask_volume, -2);
  EXPECT_EQ(full.timestamp.isoformat(), "1970-01-01T05:00:00.250000") << "exchange wall-clock time";
  EXPECT_EQ(full.market_state, "OPN");
  EXPECT_EQ(TickData::from_websocket(Json::parse(R"({"tick": {"pch": -0.5}})"), kZone, clock)
                .change_percent,
            -50.0);
  EXPECT_THAT(full.str(), HasSubstr("symbol='OGDC'"));
  EXPECT_THAT(full.str(), HasSubstr("market_state='OPN'"));
}

TEST(TickDataTest, FromWebsocketRefusesValuesThatDoNotConvert) {
  dt::FixedClock clock(kNow);
  // An absent key takes its default, but an explicit null is refused. The whole-number fields
  // accept the number 1500.7 yet refuse the string "12.5", the time must be a JSON number, and
  // 1e30 milliseconds lies outside the range a timestamp can hold.
  for (const char* text : {R"({"tick": {"c": null}})", R"({"tick": {"v": "12.5"}})",
                           R"({"tick": {"c": "abc"}})", R"({"tick": null})", R"({"tick": [1]})",
                           R"({"tick": {"t": "250"}})", R"({"tick": {"t": 1e30}})"}) {
    EXPECT_THROW(TickData::from_websocket(Json::parse(text), kZone, clock), std::invalid_argument)
        << text;
  }
}

// ---- URL and credentials ---------------------------------------------------------------

TEST_F(MarketSocketTest, UrlComesFromSettingsWhenNoneIsGiven) {
  auto s = std::make_shared<platform::settings::Settings>();
  s->paper_ws_base = "ws://127.0.0.1:1";
  s->live_ws_base = "wss://live.example";
  platform::settings::ScopedSettings scoped(s);
  // The paper flag picks which base from the settings is used, and /ws/market is appended to it. A
  // URL given in the options is taken whole, query included.
  for (auto [url, paper, expected] :
       std::vector<std::tuple<std::optional<std::string>, bool, std::string>>{
           {std::nullopt, true, "ws://127.0.0.1:1/ws/market"},
           {"", false, "wss://live.example/ws/market"},
           {"wss://x.example/custom?a=1", false, "wss://x.example/custom?a=1"}}) {
    ms::PSXMarketSocketOptions o;
    o.ws_url = url;
    o.paper = paper;
    o.zone = kZone;
    EXPECT_EQ(PSXMarketSocket(o).ws_url(), expected);
  }
}

TEST_F(MarketSocketTest, CredentialsFormsAndJoiners) {
  struct Case {
    std::string path;
    std::optional<std::string> token, key, secret;
    std::string query;
  };
  // A key is used only together with its secret, and the pair then wins over the token; a key
  // alone falls back to the token. Values are trimmed and then percent-encoded, so " tok en " is
  // sent as tok%20en. A path that already has a query is extended with & instead of ?. A blank
  // token with no usable pair adds nothing.
  const std::vector<Case> cases{
      {"/ws/market", " tok en ", std::nullopt, std::nullopt, "token=tok%20en"},
      {"/ws/market?x=1", "t", std::nullopt, std::nullopt, "x=1&token=t"},
      {"/ws/market", "t", "k", "s&e", "api_key=k&secret_key=s%26e"},
      {"/ws/market", "t", "k", "", "token=t"},
      {"/ws/market", "   ", "k", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto o = options(c.path);
    o.token = c.token;
    o.api_key = c.key;
    o.secret_key = c.secret;
    auto client = make(o);
    ASSERT_TRUE(start(*client)) << c.query;
    // Each case opens one connection on the shared server, so case i is connection i. The pointer
    // subtraction works because c is a reference into the vector; a copy would break it.
    const int index = static_cast<int>(&c - cases.data());
    ASSERT_TRUE(server_.wait_for_connections(index + 1));
    EXPECT_EQ(server_.connection(index).handshake.query, c.query);
    stop(*client);
  }
  const auto lines = log_.lines();
  // The encoded forms are what would appear if the full URL were logged, so they are searched for
  // instead of the raw values.
  EXPECT_FALSE(any_line(lines, "tok%20en") || any_line(lines, "s%26e") || any_line(lines, "token="));
}

TEST_F(MarketSocketTest, CredentialsNeverTravelOverPlainWsToAnotherHost) {
  auto o = options();
  o.ws_url = "ws://192.0.2.1:9/ws/market";
  o.token = "very-secret";
  auto client = make(o);
  EXPECT_FALSE(start(*client));
  EXPECT_FALSE(client->is_running());
  const auto lines = log_.lines();
  // The expected reason is the rule about credentials, not a network error, so a failed connection
  // to this host would not satisfy the test.
  EXPECT_TRUE(any_line(lines, "error WebSocket connection failed: Credentials are sent only over wss://"));
  EXPECT_FALSE(any_line(lines, "very-secret"));
}

TEST_F(MarketSocketTest, RefusedUpgradeFailsStartWithoutLeakingTheToken) {
  // A status other than 0 makes the server refuse the handshake with that code; 0 further down
  // lets upgrades through again.
  server_.refuse_upgrades(403);
  auto o = options();
  o.token = "hush";
  auto client = make(o);
  int notified = 0;
  client->register_connection_callback([&](bool) { ++notified; });
  EXPECT_FALSE(start(*client));
  EXPECT_FALSE(client->is_running());
  EXPECT_FALSE(client->is_connected());
  // A failed first start leaves no task behind and the client not running. Otherwise the second
  // start below would be turned away as already running.
  EXPECT_FALSE(client->_receive_task().valid());
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(any_line(log_.lines(), "hush"));
  server_.refuse_upgrades(0);
  EXPECT_TRUE(start(*client)) << "a later start tries again";
  EXPECT_EQ(notified, 1);
  stop(*client);
}

// ---- Message handling ------------------------------------------------------------------

TEST_F(MarketSocketTest, TickMapEntries) {
  auto client = make(options());
  // Entries with an unusable price, a value that is no object or no symbol are skipped one by one
  // without a log line. In "ogdc" the zero "last" gives way to "price". In "x" the inner symbol
  // beats the map key, so the record is stored as HBL. In "ubl" the long "market_state" beats
  // "st".
  handle(*client, R"({"type": "market_ticks", "ticks": {
      "ogdc": {"last": 0, "price": 101.5, "bid": 101.4, "ask": 101.6},
      "x": {"symbol": "hbl", "price": 100, "bid": 99.9, "st": "CLOSED", "volume": "12"},
      "bad1": {"price": "abc"}, "bad2": {"price": -1}, "bad3": {"price": "inf"}, "bad4": 5,
      "": {"price": 3},
      "ubl": {"price": 50, "bid": 49.9, "ask": 50.1, "change": 1.5, "change_percent": 3, "high": 51, "low": 49,
              "trades": 7, "bid_volume": 10, "ask_volume": 20, "market_state": "OPN", "st": "X"}}})");
  auto ogdc = client->get_tick("OGDC");
  ASSERT_TRUE(ogdc);
  EXPECT_EQ(ogdc->price, 101.5);
  EXPECT_EQ(ogdc->bid, 101.4);
  EXPECT_EQ(ogdc->ask, 101.6);
  // With no high or low in the entry, both fall back to the price.
  EXPECT_EQ(ogdc->high, 101.5);
  EXPECT_EQ(ogdc->low, 101.5);
  EXPECT_EQ(ogdc->volume, 0);
  EXPECT_EQ(ogdc->market_state, "UNKNOWN");
  EXPECT_EQ(ogdc->timestamp, dt::DateTime::from_instant(kNow, kZone).replace_zone(std::nullopt));
  auto hbl = client->get_tick("hbl");
  ASSERT_TRUE(hbl);
  EXPECT_EQ(std::make_pair(hbl->bid, hbl->ask), data::quote_spread::synthetic_bid_ask_from_last(100.0))
      << "a missing ask replaces both sides with the synthetic pair";
  // Fixes the number itself, since the check above compares with the same helper the client may
  // use. For a price of 100 the bid is 99.95, not the 99.9 that was sent.
  EXPECT_EQ(hbl->bid, 99.95);
  EXPECT_EQ(hbl->market_state, "CLOSED");
  EXPECT_EQ(hbl->volume, 12);
  auto ubl = client->get_tick("UBL");
  ASSERT_TRUE(ubl);
  // The record's own timestamp is copied into the expected value, so this comparison covers the
  // other fields and leaves the time to the OGDC check above.
  EXPECT_EQ(*ubl, (TickData{"UBL", 50, 1.5, 3, 0, 7, 51, 49, 49.9, 50.1, 10, 20, ubl->timestamp, "OPN"}));
  EXPECT_EQ(client->get_cached_prices(),
            (std::map<std::string, double>{{"HBL", 100}, {"OGDC", 101.5}, {"UBL", 50}}));
  EXPECT_TRUE(log_.lines().empty() || !any_line(log_.lines(), "error"));
}

TEST_F(MarketSocketTest, BadFieldStopsTheMessageAfterEarlierEntries) {
  auto client = make(options());
  // A bad price skips its entry, but another field that does not convert throws out of the loop.
  // "12.5" is no whole number, so B is not stored and the valid C behind it is not reached, while
  // A stays cached.
  handle(*client, R"({"type": "market_ticks", "ticks": {
      "a": {"price": 1}, "b": {"price": 2, "volume": "12.5"}, "c": {"price": 3}}})");
  EXPECT_EQ(client->get_cached_prices(), (std::map<std::string, double>{{"A", 1}}));
  EXPECT_TRUE(any_line(log_.lines(), "error Error handling message: "));
}

TEST_F(MarketSocketTest, PriceMapsAndHeartbeats) {
  for (const char* type : {"market_prices", "hb"}) {
    auto client = make(options());
    // Both message types take the same shape. Symbols match without regard to case across the
    // three maps, so "OGDC" in "bid" and "ogdc" in "ask" belong to one record. The zero price and
    // the text price are dropped silently, which leaves two of the four symbols.
    handle(*client, std::string(R"({"type": ")") + type +
                        R"(", "prices": {"ogdc": 100, "hbl": 0, "ubl": "x", "mcb": 20},
                        "bid": {"OGDC": 99.9, "mcb": 0}, "ask": {"ogdc": 100.2}})");
    auto ogdc = client->get_tick("OGDC");
    ASSERT_TRUE(ogdc) << type;
    EXPECT_EQ(*ogdc, (TickData{"OGDC", 100, 0, 0, 0, 0, 100, 100, 99.9, 100.2, 0, 0, ogdc->timestamp, "UNKNOWN"}));
    // A zero bid counts as missing, and there is no ask either, so MCB gets the synthetic pair.
    EXPECT_EQ(client->get_tick("MCB")->bid, data::quote_spread::synthetic_bid_ask_from_last(20.0).first);
    EXPECT_EQ(client->get_cached_prices().size(), 2u) << type;
  }
  auto client = make(options());
  log_.clear();
  // A heartbeat without prices is accepted quietly, and a "bid" that is no object is treated as
  // absent instead of failing the message.
  handle(*client, R"({"type": "hb"})");
  handle(*client, R"({"type": "market_prices", "prices": {"a": 10}, "bid": [1]})");
  EXPECT_EQ(client->get_tick("A")->bid, data::quote_spread::synthetic_bid_ask_from_last(10.0).first);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(MarketSocketTest, Candles) {
  auto client = make(options());
  // Seeds the cache with a quote and a change, so the candle that follows has something to merge
  // with.
  handle(*client, R"({"type": "market_ticks", "ticks": {"HBL": {"price": 48, "change": 2, "change_percent": 4, "bid": 47.9, "ask": 48.1}}})");
  // The close becomes the price, and high, low and volume come from the candle. The timestamp is
  // in milliseconds: 1500 is 1.5 seconds after the epoch.
  handle(*client, R"({"type": "kline", "symbol": "hbl", "kline": {"close": 50, "high": 51, "low": 49, "volume": 1200, "timestamp": 1500}})");
  auto hbl = client->get_tick("HBL");
  EXPECT_EQ(*hbl, (TickData{"HBL", 50, 2, 4, 1200, 0, 51, 49, 47.9, 48.1, 0, 0,
                            dt::DateTime::from_timestamp(1.5, kZone).replace_zone(std::nullopt), "UNKNOWN"}))
      << "a candle keeps the cached bid/ask and change";
  // The candle fields may also sit beside the symbol, without a "kline" object. A timestamp of 0
  // is a real time, the epoch, and does not fall back to the clock.
  handle(*client, R"({"type": "kline", "symbol": "mcb", "close": 20, "timestamp": 0})");
  EXPECT_EQ(client->get_tick("MCB")->bid, data::quote_spread::synthetic_bid_ask_from_last(20.0).first)
      << "no cached quote: the synthetic pair";
  EXPECT_EQ(client->get_tick("MCB")->timestamp.isoformat(), "1970-01-01T05:00:00");
  log_.clear();
  // A missing or negative close, or a missing symbol, drops the candle without a log line.
  for (const char* bad : {R"({"type": "kline", "symbol": "hbl", "high": 3})",
                          R"({"type": "kline", "symbol": "hbl", "close": -1})",
                          R"({"type": "kline", "close": 9})"}) {
    handle(*client, bad);
  }
  EXPECT_EQ(client->get_price("HBL"), 50.0) << "an unusable close never replaces a price";
  EXPECT_TRUE(log_.lines().empty());
  // A null close and a numeric symbol are type errors instead. They throw inside the handler,
  // which logs them and carries on, hence the two error lines counted below.
  handle(*client, R"({"type": "kline", "symbol": "hbl", "close": null})");
  handle(*client, R"({"type": "kline", "symbol": 5, "close": 1})");
  const auto lines = log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("error Error handling message: ", 0) == 0; }),
            2);
}

TEST_F(MarketSocketTest, ControlMessagesAndBadTexts) {
  auto client = make(options());
  const std::string garbage(250, 'z');
  struct Case {
    std::string message;
    std::string line;
  };
  // The status is compared exactly, so "SUCCESS" counts as a failure. An absent field is shown as
  // None. Text that is no JSON is cut to its first 100 characters, so 250 of them do not fill the
  // log. The type "heartbeat" is unknown; the handled one is "hb".
  const std::vector<Case> cases{
      {R"({"type": "subscribeResponse", "status": "success", "subscriptionKey": "k1"})", "info ✅ Subscribed: k1"},
      {R"({"type": "subscribeResponse", "status": "SUCCESS", "requestId": 7})", "error ❌ Subscription failed: 7"},
      {R"({"type": "subscribeResponse"})", "error ❌ Subscription failed: None"},
      {R"({"type": "error", "message": "rate limited"})", "error WebSocket error message: rate limited"},
      {R"({"type": "heartbeat"})", "debug Unknown message type: heartbeat"},
      {R"({"data": 1})", "debug Unknown message type: None"},
      {garbage, "error Invalid JSON message: " + garbage.substr(0, 100)},
  };
  for (const auto& c : cases) {
    log_.clear();
    handle(*client, c.message);
    // ElementsAre on a freshly cleared log also proves that the message produced no second line.
    EXPECT_THAT(log_.lines(), ElementsAre(c.line)) << c.message;
  }
  log_.clear();
  // This is valid JSON but no object, so it is reported as a handling error, not as invalid JSON.
  handle(*client, "[1, 2]");
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0], ::testing::StartsWith("error Error handling message: "));
  // Of the three responses only the successful one left a key, and the failed ones added no empty
  // entry.
  EXPECT_THAT(client->subscription_keys(), ElementsAre(std::optional<std::string>("k1")));
  EXPECT_TRUE(client->get_cached_prices().empty());
}

// A server that echoes a credential, in any form a JSON writer or URL encoder gives it, in an
// error message, a message that is no object or one that is no JSON: every line masks it.
TEST_F(MarketSocketTest, EchoedCredentialsAreMaskedInEveryForm) {
  // The slash, plus and equals sign are characters that URL encoders rewrite, and JSON writers may
  // escape the slash, so the echoed forms really differ from the raw token.
  const std::string token = "tok/en+AbC=";
  auto o = options();
  o.token = token;
  auto client = make(o);
  ASSERT_TRUE(start(*client));
  ASSERT_TRUE(server_.wait_for_connections(1));
  log_.clear();
  const auto forms = secret_forms(token);
  for (const auto& [name, form] : forms) {
    // One message for each of three log paths: the error message, valid JSON that is no object,
    // and text that does not parse.
    server_.send_texts({R"({"type": "error", "message": "bad token )" + form + R"("})",
                        R"([")" + form + R"("])", "no json " + form});
  }
  auto count = [&](const std::string& needle) {
    const auto lines = log_.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  };
  // The unparsable text is sent last for each form. Messages are handled in order, so once its
  // count is complete the other two lines have been logged as well.
  ASSERT_TRUE(
      run_until([&] { return count("Invalid JSON message: no json ***") == forms.size(); }));
  EXPECT_EQ(count("WebSocket error message: bad token ***"), forms.size());
  EXPECT_EQ(count(R"(not ["***"].)"), forms.size());
  // Searches for pieces of the token, which catches a mask that covers only part of it.
  EXPECT_FALSE(any_line(log_.lines(), "tok/en")) << log_.text();
  EXPECT_FALSE(any_line(log_.lines(), "AbC")) << log_.text();
  stop(*client);
}

// The server's own fields (a subscription's request id and key, a message type, an error's
// message, a value a converter names) are peer text: each line masks the credential in them
// and escapes what does not print, so no echoed token, terminal sequence or fake log line
// reaches the log.
TEST_F(MarketSocketTest, ServerFieldsAreMaskedAndShownEscaped) {
  const std::string token = "tok/en+AbC=";
  auto o = options();
  o.token = token;
  auto client = make(o);
  ASSERT_TRUE(start(*client));
  ASSERT_TRUE(server_.wait_for_connections(1));
  log_.clear();
  const auto forms = secret_forms(token, 4);
  for (const auto& [name, form] : forms) {
    server_.send_texts({
        R"({"type": "subscribeResponse", "status": "no", "requestId": ")" + form + R"(\u001b[2J"})",
        R"({"type": "subscribeResponse", "status": "success", "subscriptionKey": "k\r\n[INFO] )" + form + R"("})",
        R"({"type": ")" + form + R"(\u202e"})",
        R"({"type": "error", "message": {"detail": ")" + form + R"(", "e": "\u001b]0;x\u0007"}})",
        R"({"type": "market_ticks", "ticks": {"HBL": {"last": 1, "volume": ")" + form + R"(\u001b"}}})",
    });
  }
  const std::vector<std::string> want = {
      "error ❌ Subscription failed: ***\\x1b[2J",
      "info ✅ Subscribed: k\\r\\n[INFO] ***",
      "debug Unknown message type: ***\\u202e",
      R"(error WebSocket error message: {"detail":"***","e":"\u001b]0;x\u0007"})",
      "error Error handling message: invalid literal for a whole number: '***\\x1b'",
  };
  ASSERT_TRUE(run_until([&] { return count_lines(log_.lines(), want.back()) == forms.size(); }))
      << log_.text();
  const auto lines = log_.lines();
  for (const auto& line : want) EXPECT_EQ(count_lines(lines, line), forms.size()) << line;
  for (const auto& line : lines) {
    // Looks for the real bytes rather than their escaped spelling. The sequence on the next line
    // is the UTF-8 form of U+202E, which reverses the display direction.
    EXPECT_EQ(line.find_first_of("\x1b\x07\r\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok/en"), std::string::npos) << line;
    EXPECT_EQ(line.find("AbC"), std::string::npos) << line;
  }
  stop(*client);
}

TEST_F(MarketSocketTest, PingIsAnsweredWithPong) {
  auto client = make(options());
  async::run_until_complete(io_, client->_send_pong(Json(1)));  // no connection: nothing sent
  ASSERT_TRUE(start(*client));
  ASSERT_TRUE(server_.wait_for_connections(1));
  // The timestamp is sent back as it came, whatever its JSON type: a number too large for 32 bits,
  // a missing one as null, and a string unchanged.
  server_.send_text(R"({"type": "ping", "timestamp": 1700000000123})");
  server_.send_text(R"({"type": "ping"})");
  server_.send_text(R"({"type": "ping", "timestamp": "abc"})");
  ASSERT_TRUE(run_until([&] { return server_.connection().received.size() >= 3; }));
  // Compares the raw text, so key order and the spaces after the colons count too.
  EXPECT_THAT(server_.connection().received,
              ElementsAre(R"({"type": "pong", "timestamp": 1700000000123})",
                          R"({"type": "pong", "timestamp": null})",
                          R"({"type": "pong", "timestamp": "abc"})"));
  stop(*client);
}

TEST_F(MarketSocketTest, FailingCallbacksDoNotStopTheOthers) {
  auto client = make(options());
  std::vector<std::string> seen;
  std::vector<std::size_t> cache_sizes;
  // Registered first, so an exception that ended the round would keep the second callback from
  // being called.
  client->register_tick_callback([](const TickData&) { throw std::runtime_error("boom"); });
  client->register_tick_callback([&](const TickData& t) {
    seen.push_back(t.symbol);
    // Calls back into the client from inside a callback. The client must not hold a non-recursive
    // lock while it notifies, or this line would deadlock.
    cache_sizes.push_back(client->get_cached_prices().size());
  });
  handle(*client, R"({"type": "market_prices", "prices": {"a": 1, "b": 2, "c": 3}})");
  EXPECT_THAT(seen, ElementsAre("A", "B", "C"));
  EXPECT_THAT(cache_sizes, ElementsAre(1u, 2u, 3u)) << "records appear one by one";
  EXPECT_EQ(count_lines(log_.lines(), "error Tick callback error: boom"), 3u);
}

// ---- Operations ------------------------------------------------------------------------

TEST_F(MarketSocketTest, StartStopAndSymbols) {
  auto client = make(options());
  client->add_symbol("ppl");
  EXPECT_EQ(client->subscribed_symbols(), (std::set<std::string>{"PPL"}));
  std::vector<bool> notices;
  client->register_connection_callback([&](bool up) { notices.push_back(up); });
  // A throwing listener must not make start fail; its error shows up in the log instead.
  client->register_connection_callback([](bool) { throw std::runtime_error("cb"); });
  stop(*client);  // never started: nothing happens
  EXPECT_TRUE(notices.empty());

  // The list given to start replaces the symbols added before, so PPL is gone. Names are
  // upper-cased first, which makes "ogdc" and "OGDC" one entry.
  ASSERT_TRUE(start(*client, std::vector<std::string>{"ogdc", "OGDC", "hbl"}));
  EXPECT_EQ(client->subscribed_symbols(), (std::set<std::string>{"OGDC", "HBL"}));
  EXPECT_TRUE(client->is_running());
  EXPECT_TRUE(client->is_connected());
  // A start on a running client returns false and leaves the current symbols alone, so "x" is not
  // taken over.
  EXPECT_FALSE(start(*client, std::vector<std::string>{"x"}));
  EXPECT_EQ(count_lines(log_.lines(), "warning WebSocket client already running"), 1u);
  EXPECT_EQ(client->subscribed_symbols(), (std::set<std::string>{"OGDC", "HBL"}));
  EXPECT_TRUE(any_line(log_.lines(), "error Connection callback error: cb"));

  ASSERT_TRUE(server_.wait_for_connections(1));
  server_.send_text(R"({"type": "market_prices", "prices": {"ogdc": 100}})");
  ASSERT_TRUE(run_until([&] { return client->get_cached_prices().count("OGDC") == 1; }));
  // Removing a symbol drops its cached price as well, so a price for a symbol no longer followed
  // does not linger.
  client->remove_symbol("ogdc");
  EXPECT_FALSE(client->is_subscribed("OGDC"));
  EXPECT_EQ(client->get_cached_prices().count("OGDC"), 0u);

  stop(*client);
  EXPECT_FALSE(client->is_running());
  EXPECT_FALSE(client->is_connected());
  // The receive task has already ended when stop returns; no further pumping is needed to see it
  // done.
  EXPECT_TRUE(client->_receive_task().done());
  // One true from start, then two false notices from a single stop. Listeners have to tolerate the
  // repeat; the second stop below adds none.
  EXPECT_THAT(notices, ElementsAre(true, false, false));
  EXPECT_TRUE(any_line(log_.lines(), "info WebSocket client stopped"));
  EXPECT_TRUE(sleeper_->pauses().empty()) << "a stop never reconnects";
  stop(*client);
  EXPECT_EQ(notices.size(), 3u);

  ASSERT_TRUE(start(*client)) << "a stopped client starts again";
  EXPECT_TRUE(server_.wait_for_connections(2));
  stop(*client);
}

TEST_F(MarketSocketTest, DropReconnectsWithBackoffAndTicksFlowAgain) {
  auto client = make(options());
  std::vector<bool> notices;
  client->register_connection_callback([&](bool up) { notices.push_back(up); });
  ASSERT_TRUE(start(*client));
  // Keeps a handle to the first receive task, to compare it with the one that follows the
  // reconnect.
  auto first_task = client->_receive_task();

  ASSERT_TRUE(server_.wait_for_connections(1));
  // Refusal has to be switched on before the drop. In the other order the first attempt could
  // succeed, and the delays would not grow to the third pause.
  server_.refuse_upgrades(503);  // the first attempts fail
  server_.drop();
  ASSERT_TRUE(run_until([&] { return sleeper_->pauses().size() >= 3; }));
  server_.refuse_upgrades(0);
  ASSERT_TRUE(run_until([&] { return client->is_connected(); }));
  const auto pauses = sleeper_->pauses();
  // At least three, not exactly three: another attempt may begin before the server accepts again.
  ASSERT_GE(pauses.size(), 3u);
  EXPECT_EQ(pauses[0], 1.0);
  EXPECT_EQ(pauses[1], 2.0);
  EXPECT_EQ(pauses[2], 4.0);
  // A successful connection resets the delay, so the next drop begins at one second again, not at
  // the last doubled value.
  EXPECT_EQ(client->reconnect_delay(), 1.0);
  EXPECT_TRUE(first_task.done());
  // The new connection gets a new receive task, so a handle kept from before the drop refers to a
  // finished one.
  EXPECT_FALSE(client->_receive_task() == first_task);
  EXPECT_TRUE(any_line(log_.lines(), "warning WebSocket connection closed"));
  EXPECT_TRUE(any_line(log_.lines(), "info Attempting reconnection in 1.0s..."));
  EXPECT_TRUE(any_line(log_.lines(), "info Attempting reconnection in 2.0s..."));

  ASSERT_TRUE(server_.wait_for_connections(2));
  server_.send_text(R"({"type": "market_prices", "prices": {"ppl": 30}})");
  ASSERT_TRUE(run_until([&] { return client->get_cached_prices().count("PPL") == 1; }));
  stop(*client);
  // Only the first two notices and the number of true ones are fixed, so the test does not depend
  // on what the failed attempts report.
  EXPECT_EQ(notices.front(), true);
  EXPECT_EQ(notices[1], false);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), true), 2);
}

TEST_F(MarketSocketTest, BackoffIsCappedAndNoReconnectWhenSwitchedOff) {
  auto o = options();
  // Doubling gives 1, 2 and then 4, which the cap lowers to 3; the fourth pause stays there.
  o.max_reconnect_delay = 3.0;
  auto client = make(o);
  ASSERT_TRUE(start(*client));
  ASSERT_TRUE(server_.wait_for_connections(1));
  server_.refuse_upgrades(503);
  server_.drop();
  ASSERT_TRUE(run_until([&] { return sleeper_->pauses().size() >= 4; }));
  // The server still refuses at this point, so stop has to end a client that is in the middle of
  // its retries.
  stop(*client);
  const auto pauses = sleeper_->pauses();
  EXPECT_EQ(pauses[0], 1.0);
  EXPECT_EQ(pauses[1], 2.0);
  EXPECT_EQ(pauses[2], 3.0);
  EXPECT_EQ(pauses[3], 3.0);
  EXPECT_FALSE(client->is_running());

  server_.refuse_upgrades(0);
  auto o2 = options();
  o2.auto_reconnect = false;
  auto quiet = make(o2);
  // The sleeper is shared with the first client and already holds its pauses, so the check below
  // compares against this count, not against zero.
  const auto before = sleeper_->pauses().size();
  ASSERT_TRUE(start(*quiet));
  // The server's count carries over from the first client, so the quiet client's connection is the
  // second.
  ASSERT_TRUE(server_.wait_for_connections(2));
  server_.close(1000);
  ASSERT_TRUE(run_until([&] { return !quiet->is_connected(); }));
  EXPECT_TRUE(quiet->is_running()) << "running, disconnected";
  EXPECT_EQ(sleeper_->pauses().size(), before);
  stop(*quiet);
}

TEST_F(MarketSocketTest, SilenceIsLoggedWithoutReconnecting) {
  auto o = options();
  // The recording sleeper returns at once, so a 60-second silence is reported without a real wait.
  o.receive_timeout = 60;
  auto client = make(o);
  ASSERT_TRUE(start(*client));
  ASSERT_TRUE(run_until([&] { return any_line(log_.lines(), "warning WebSocket receive timeout (60s)"); }));
  EXPECT_TRUE(client->is_connected());
  EXPECT_TRUE(server_.wait_for_connections(1));
  // Still the first connection: the timeout was logged and the socket was kept.
  EXPECT_EQ(server_.connection_count(), 1u);
  // The silence watch pauses through the injected sleeper too, so a recorded pause here is no sign
  // of a reconnect.
  EXPECT_TRUE(sleeper_->pauses().size() >= 1);
  stop(*client);
}

// ---- The engine's view ----------------------------------------------------------------

TEST_F(MarketSocketTest, EngineInterfaceDrivesTheRealClient) {
  auto stream = ms::make_market_stream_client(options());
  int hooks = 0;
  // Through this interface the callback takes no tick. It is a bare signal, and the caller reads
  // the prices from the client afterwards.
  stream->register_tick_callback([&] { ++hooks; });
  ASSERT_TRUE(async::run_until_complete(io_, stream->start({"ogdc"})));
  EXPECT_TRUE(stream->is_connected());
  stream->add_symbol("hbl");
  EXPECT_EQ(stream->subscribed_symbols(), (std::set<std::string>{"OGDC", "HBL"}));
  ASSERT_TRUE(server_.wait_for_connections(1));
  server_.send_text(R"({"type": "market_prices", "prices": {"OGDC": 100, "HBL": 50}})");
  // One message with two prices fires the hook twice, once for each stored record.
  ASSERT_TRUE(run_until([&] { return hooks == 2; }));
  EXPECT_EQ(stream->get_cached_prices(), (std::map<std::string, double>{{"HBL", 50}, {"OGDC", 100}}));
  async::run_until_complete(io_, stream->stop());
  EXPECT_FALSE(stream->is_connected());
}

// ---- REST fallback -----------------------------------------------------------------------

class FallbackTest : public MarketSocketTest {
 protected:
  ms::PSXMarketSocketOptions fallback_options() {
    auto o = options();
    o.fallback_ttl_seconds = 30;
    // The factory counts its calls, so a test can tell whether the client keeps one service or
    // builds a new one for each lookup. It captures the fixture, which outlives the clients made
    // in the tests.
    o.rest_factory = [this] {
      ++services_made_;
      data::brindle_service::BrindleServiceOptions b;
      b.base_url = rest_.base_url();
      b.timeout = std::chrono::seconds(60);
      b.cache = cache_;
      // The service uses the same fixed clock as the client, so advancing it moves time for both.
      b.clock = clock_;
      // A service that pauses between attempts would slow the tests down, so its sleep does
      // nothing.
      b.sleep_seconds = [](double) {};
      return std::make_shared<data::brindle_service::BrindleService>(b);
    };
    return o;
  }
  // Has to stay above cache_, whose initializer uses this directory. Destruction runs the other
  // way, so the cache object goes before its directory.
  TempDir dir_;
  std::shared_ptr<data::cache::response_cache::ResponseCache> cache_ =
      std::make_shared<data::cache::response_cache::ResponseCache>(dir_ / "cache.db");
  LoopbackRestFixture rest_;
  int services_made_ = 0;
};

TEST_F(FallbackTest, UncachedSymbolIsAskedOnceThenExpires) {
  auto client = make(fallback_options());
  int ticks = 0;
  client->register_tick_callback([&](const TickData&) { ++ticks; });
  // The client was not started and io_ is not running: a miss is answered by a blocking REST
  // request on the calling thread.
  auto tick = client->get_tick("ogdc");  // the canned OGDC quote
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->symbol, "OGDC");
  EXPECT_EQ(tick->price, 101.25);
  EXPECT_EQ(tick->change, 1.25);
  EXPECT_EQ(tick->bid, 101.2);
  EXPECT_EQ(tick->ask, 101.3);
  EXPECT_EQ(tick->trades, 0);
  EXPECT_EQ(tick->bid_volume, 0);
  // The quote's 22:13:20 UTC is 03:13:20 next day in Karachi: one zone in the cache.
  EXPECT_EQ(tick->timestamp.isoformat(), "2023-11-15T03:13:20");
  EXPECT_EQ(client->get_cached_prices(), (std::map<std::string, double>{{"OGDC", 101.25}}));
  const auto asked = rest_.request_count();
  // Compares pointers, so the second lookup must return the very same record. The different case
  // of the symbol makes no difference.
  EXPECT_EQ(client->get_tick("OGDC"), tick) << "served from the cache";
  EXPECT_EQ(rest_.request_count(), asked);
  // A record fetched through the fallback does not notify tick listeners; they hear of stream
  // messages.
  EXPECT_EQ(ticks, 0);

  // One second beyond the 30-second lifetime set in fallback_options().
  clock_->advance(std::chrono::seconds(31));
  EXPECT_TRUE(client->get_cached_prices().empty()) << "an expired fallback price is no price";
  auto fresh = client->get_tick("OGDC");
  ASSERT_TRUE(fresh);
  // A different pointer proves a new record, even where the canned quote gives equal values.
  EXPECT_NE(fresh, tick) << "an expired fallback record is asked for again";
  EXPECT_EQ(services_made_, 1);

  // A stream price replaces the fallback record and its expiry with it. An hour later it is still
  // served, where the fallback record would have lapsed after 30 seconds.
  handle(*client, R"({"type": "market_prices", "prices": {"ogdc": 99}})");
  clock_->advance(std::chrono::seconds(3600));
  EXPECT_EQ(client->get_price("OGDC"), 99.0) << "a stream record does not expire";
  EXPECT_EQ(client->get_cached_prices(), (std::map<std::string, double>{{"OGDC", 99.0}}));
}

TEST_F(FallbackTest, FailedLookupGivesNothingAndCachesNothing) {
  auto client = make(fallback_options());
  // The failed request does not reach the caller as an exception; it gives a null record here and
  // an empty optional from get_price.
  EXPECT_EQ(client->get_tick("nope"), nullptr);
  EXPECT_EQ(client->get_price("nope"), std::nullopt);
  EXPECT_TRUE(client->get_cached_prices().empty());
  // The log names the symbol as the caller wrote it, not in upper case.
  EXPECT_TRUE(any_line(log_.lines(), "error Fallback get_tick failed for nope: "));
}

// ---- Threads -----------------------------------------------------------------------------

TEST_F(MarketSocketTest, PlainThreadsReadAndRegisterWhileTicksFlow) {
  auto client = make(options());
  ASSERT_TRUE(start(*client));
  ASSERT_TRUE(server_.wait_for_connections(1));
  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  // From here until the join, io_ belongs to this thread. The test thread may use the client's
  // public methods but not start, stop or handle, which would run io_ as well.
  std::thread loop([&] { run_io_until(io_, [&] { return done.load(); }, std::chrono::seconds(20)); });
  std::vector<std::string> burst;
  // Gives 200 messages over the 20 symbols s0 to s19. Prices start at 1 because a price of 0 would
  // be dropped.
  for (int i = 0; i < 200; ++i)
    burst.push_back(R"({"type": "market_prices", "prices": {"s)" + std::to_string(i % 20) + R"(": )" +
                    std::to_string(i + 1) + "}}");
  server_.send_texts(burst);
  for (int i = 0; i < 50; ++i) {
    // Registers while ticks are being delivered, so the callback list changes under the notifier.
    // How many ticks each callback sees depends on timing, so delivered is not checked.
    client->register_tick_callback([&](const TickData&) { ++delivered; });
    // Adds s0 to s49, the 50 symbols counted at the end. Ticks for s0 to s19 arrive meanwhile and
    // must not add further subscriptions.
    client->add_symbol(fmt::format("s{}", i));
    (void)client->get_cached_prices();
    (void)client->is_subscribed("S1");
  }
  // Ten seconds is below the loop thread's limit of twenty, so a slow run ends here while the loop
  // is still being served.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client->get_cached_prices().size() < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // Must come before the join: apart from its time limit, this flag is what ends the loop thread.
  done = true;
  loop.join();
  // An io_context that has stopped does no work until it is restarted, and the stop below needs
  // it. The join has to come first, since restart must not be called while another thread is
  // running it.
  io_.restart();
  EXPECT_EQ(client->get_cached_prices().size(), 20u);
  EXPECT_EQ(client->subscribed_symbols().size(), 50u);
  stop(*client);
}

}  // namespace
}  // namespace stelvo::test
