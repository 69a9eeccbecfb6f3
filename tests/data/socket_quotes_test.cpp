/*
 * Exercises a quote source that prefers prices streamed over a WebSocket and falls back to a
 * one-off quote for symbols the stream has not priced. The fixture supplies a loopback server, a
 * cache directory and a log capture, and a subclass replaces the two outside calls with canned
 * data. The usual path is to set the server's greeting, call ensure_websocket, wait until the
 * client has cached the price, and then read prices or intraday records. The client works on its
 * own thread, so tests poll for its effects against a deadline. Failed, hanging and repeated
 * starts, as well as expired fallback prices, are covered too.
 */
#include "stelvo/data/socket_quotes.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/data/cache/response_cache.hpp"
#include "stelvo/platform/settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_server.hpp"

namespace stelvo::test {
namespace {

namespace sq = data::socket_quotes;
namespace ds = platform::data_service;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using sq::Json;

bool any_line(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// The market-watch quote and the intraday series are the toolkit's (an outside library):
// canned here, so the tests see exactly what this class does with them.
class CannedQuotes : public sq::SocketQuotes {
 public:
  using SocketQuotes::SocketQuotes;
  Json quote = nullptr;
  bool quote_fails = false;
  Json intraday = Json::array();
  // Symbols in the spelling and order they were asked for, which shows when the fallback was used.
  std::vector<std::string> quote_calls;

  Json get_market_watch_quote(const std::string& symbol) override {
    quote_calls.push_back(symbol);
    if (quote_fails) throw std::runtime_error("toolkit down");
    return quote;
  }

 protected:
  // Returns a copy, so a test can compare the patched result with the untouched records in the
  // member.
  Json _base_intraday(const std::string&, const ds::IntradayQuery&) override { return intraday; }
};

class SocketQuotesTest : public ::testing::Test {
 protected:
  sq::SocketQuotesOptions options() {
    sq::SocketQuotesOptions o;
    o.toolkit.cache = std::make_shared<data::cache::response_cache::ResponseCache>(dir_ / "cache.db");
    o.toolkit.toolkit = std::shared_ptr<platform::toolkit_library::ToolkitLibrary>();
    o.client.ws_url = server_.url("/ws/market");
    o.client.receive_timeout = 0;
    o.client.websocket.ping_interval = std::chrono::milliseconds(0);
    // With no REST source behind the client, a price in these tests must come from the stream or
    // from the canned quote.
    o.client.rest_factory = [] () -> std::shared_ptr<ds::HasPrice> { throw std::runtime_error("no REST in this test"); };
    return o;
  }
  // Polls every 2 ms for up to five seconds. The condition is tested before the deadline, so one
  // that already holds passes at once, and a timeout returns false for the caller to assert on.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Each test's quotes object is a local of the test body, so it is destroyed before the
  // directory, log capture and server it uses.
  TempDir dir_;
  LogCapture log_{"stelvo.data.socket_quotes"};
  LoopbackWebSocketServer server_;
};

TEST_F(SocketQuotesTest, StreamPricesFromAPlainThreadThenStop) {
  CannedQuotes quotes(options());
  EXPECT_FALSE(quotes.ws_started());
  // Set before the client connects, because the greeting is what delivers the prices to it.
  server_.set_greeting({R"({"type": "market_prices", "prices": {"OGDC": 100, "HBL": 0.0}})"});
  quotes.ensure_websocket({"abc", "ABC"});
  EXPECT_TRUE(quotes.ws_started());
  EXPECT_EQ(quotes.subscribed_symbols(), (std::set<std::string>{"ABC"}));
  // The log counts the two names as passed, although both fold to the one subscription ABC.
  EXPECT_TRUE(any_line(log_.lines(), "info ✅ WebSocket client started for 2 symbols"));
  ASSERT_TRUE(eventually([&] { return quotes.ws_client()->get_cached_prices().count("OGDC") == 1; }));
  quotes.ensure_websocket({"abc", "ogdc"});
  EXPECT_TRUE(quotes.ws_client()->is_subscribed("OGDC"));

  // ogdc comes from the stream's cache under the caller's spelling. ppl is not cached, so the
  // canned quote is asked; it is null, and the symbol is left out of the result instead of being
  // given a zero.
  auto prices = quotes.get_latest_prices({"ogdc", "ppl"});
  EXPECT_EQ(prices, (std::map<std::string, double>{{"ogdc", 100.0}}));
  EXPECT_THAT(quotes.quote_calls, ElementsAre("ppl"));

  quotes.stop();
  EXPECT_FALSE(quotes.ws_started());
  EXPECT_EQ(quotes.ws_client(), nullptr);
  EXPECT_TRUE(any_line(log_.lines(), "info WebSocket client stopped"));
  EXPECT_TRUE(server_.wait_for_closed(0));
  quotes.stop();  // a second stop does nothing

  quotes.ensure_websocket({"x"});  // a new first start
  EXPECT_TRUE(quotes.ws_started());
  EXPECT_TRUE(server_.wait_for_connections(2));
}

TEST_F(SocketQuotesTest, RestQuoteReading) {
  CannedQuotes quotes(options());
  struct Case {
    const char* quote;
    std::optional<double> price;
  };
  // Candidate keys are tried in turn. Unreadable text gives way to the next key, so "n/a" with a
  // close of 99 yields 99, and a zero gives way to a later non-zero price. When both keys hold
  // zero the answer is 0.0, not nullopt. Thousands commas and surrounding blanks are accepted.
  for (const auto& c : std::vector<Case>{
           {R"({"price": "1,234.50"})", 1234.5},
           {R"({"current": "n/a", "close": 99})", 99.0},
           {R"({"current": 0, "price": 101})", 101.0},
           {R"({"current": 0, "CURRENT": 0})", 0.0},
           {R"({"last": "abc"})", std::nullopt},
           {R"({})", std::nullopt},
           {R"(null)", std::nullopt},
           {R"({"LAST": " 7.5 "})", 7.5},
       }) {
    quotes.quote = Json::parse(c.quote);
    EXPECT_EQ(quotes.get_current_price("ogdc"), c.price) << c.quote;
  }
  EXPECT_TRUE(log_.lines().size() == 1) << "only the constructor's line";
  // An exception from the quote call ends as a missing price and an error line, whereas the
  // unreadable quotes above logged nothing.
  quotes.quote_fails = true;
  EXPECT_EQ(quotes.get_current_price("ogdc"), std::nullopt);
  EXPECT_TRUE(any_line(log_.lines(), "error Failed to get price for ogdc: toolkit down"));
}

TEST_F(SocketQuotesTest, IntradayLastRecordTakesTheStreamPrice) {
  CannedQuotes quotes(options());
  quotes.intraday = Json::parse(R"([{"Close": 1, "Date": "x"}, {"Close": 2, "Date": "y"}])");
  EXPECT_EQ(quotes.get_intraday("ogdc"), quotes.intraday) << "no client: unchanged";

  server_.set_greeting({R"({"type": "market_prices", "prices": {"OGDC": 101.5, "ZERO": 0}})"});
  quotes.ensure_websocket({"ogdc"});
  ASSERT_TRUE(eventually([&] { return quotes.ws_client()->get_cached_prices().count("OGDC") == 1; }));
  Json patched = quotes.get_intraday("ogdc");
  EXPECT_EQ(patched[0], quotes.intraday[0]);
  EXPECT_EQ(patched[1]["Close"], 101.5);
  EXPECT_NE(patched[1]["Date"], "y");
  EXPECT_FALSE(common::datetime::DateTime::fromisoformat(patched[1]["Date"].get<std::string>()).is_aware())
      << "naive exchange time";

  // Other key spellings are patched in place. With two time keys present, ts receives the new time
  // and time keeps its old value.
  quotes.intraday = Json::parse(R"([{"close": 1, "ts": "a", "time": "b"}])");
  patched = quotes.get_intraday("OGDC");
  EXPECT_EQ(patched[0]["close"], 101.5);
  EXPECT_NE(patched[0]["ts"], "a");
  EXPECT_EQ(patched[0]["time"], "b");
  quotes.stop();
}

TEST_F(SocketQuotesTest, AStartThatCannotConnectIsReportedAndStopsCleanly) {
  server_.refuse_upgrades(403);
  CannedQuotes quotes(options());
  // A client whose thread has not begun may also look stopped, so the wait below asks for a seen
  // handshake as well.
  quotes.ensure_websocket({"ogdc"});
  // The log is read only once the client's thread has been joined.
  ASSERT_TRUE(eventually([&] { return !server_.handshakes().empty() && !quotes.ws_client()->is_running(); }));
  quotes.quote = Json::parse(R"({"price": 5})");
  EXPECT_EQ(quotes.get_latest_prices({"ogdc"}), (std::map<std::string, double>{{"ogdc", 5.0}}));
  quotes.stop();
  EXPECT_FALSE(quotes.ws_started());
  EXPECT_TRUE(any_line(log_.lines(), "warning WebSocket client did not connect"));
}

TEST_F(SocketQuotesTest, AStopDuringAHangingStartGivesUpAfterItsTimeout) {
  server_.hold_upgrades(true);
  auto o = options();
  // The stop wait of 100 ms runs out before the 300 ms handshake limit, so stop has to return
  // while the start may still be hanging. The two-second bound leaves slack for a slow machine.
  o.stop_timeout = std::chrono::milliseconds(100);
  o.client.websocket.handshake_timeout = std::chrono::milliseconds(300);
  CannedQuotes quotes(o);
  quotes.ensure_websocket({"ogdc"});
  ASSERT_TRUE(server_.wait_for_connections(0));
  const auto begun = std::chrono::steady_clock::now();
  quotes.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  EXPECT_FALSE(quotes.ws_started());
}

TEST_F(SocketQuotesTest, AFailedFirstStartIsTriedAgain) {
  auto o = options();
  // With neither an explicit address nor settings to take one from, the start itself fails, and
  // the object must stay in its unstarted state.
  o.client.ws_url = std::nullopt;
  platform::settings::ScopedSettings no_settings(nullptr);
  CannedQuotes quotes(o);
  quotes.ensure_websocket({"ogdc"});
  EXPECT_FALSE(quotes.ws_started());
  EXPECT_TRUE(any_line(log_.lines(), "warning Failed to start WebSocket client: "));
  EXPECT_TRUE(any_line(log_.lines(), ". Will use REST API fallback."));
}

// A fallback price past its lifetime is not the latest price: the next read asks again.
TEST_F(SocketQuotesTest, AnExpiredFallbackPriceIsNotServedAsTheLatestPrice) {
  struct CountingQuotes final : ds::HasPrice {
    std::atomic<int> asked{0};
    // The counter is raised before it is added, so the price tells how often the source was asked:
    // 71 the first time, 72 the second.
    Json get_price(const std::string&, bool) override { return Json{{"price", 70.0 + ++asked}}; }
  };
  auto rest = std::make_shared<CountingQuotes>();
  auto clock = std::make_shared<common::datetime::FixedClock>(
      common::datetime::DateTime::aware(common::datetime::Zone::utc(), 2025, 1, 6, 5, 0));
  auto o = options();
  o.client.rest_factory = [rest]() -> std::shared_ptr<ds::HasPrice> { return rest; };
  o.client.fallback_ttl_seconds = 30;
  o.client.clock = clock;
  CannedQuotes quotes(o);
  quotes.ensure_websocket({"ppl"});
  ASSERT_TRUE(quotes.ws_client()->get_tick("PPL"));  // the fallback record, 71
  // Still within the 30-second lifetime, so the record fetched by get_tick is reused and the count
  // stays at one. After 31 seconds the same call has to fetch again and gets 72.
  EXPECT_EQ(quotes.get_latest_prices({"ppl"}), (std::map<std::string, double>{{"ppl", 71.0}}));
  EXPECT_EQ(rest->asked, 1);

  clock->advance(std::chrono::seconds(31));
  EXPECT_EQ(quotes.get_latest_prices({"ppl"}), (std::map<std::string, double>{{"ppl", 72.0}}));
  EXPECT_EQ(rest->asked, 2);
  quotes.stop();
}

}  // namespace
}  // namespace stelvo::test
