/*
 * Checks how ClientBars turns a symbol, dates and an interval into one client call and shapes the
 * answer into bars. Most cases inject a RecordingClient, which notes the arguments it gets and
 * returns preset JSON, so both the outgoing call and the returned data can be compared. A fixed
 * clock makes the default intraday dates repeatable. The last case also lets the service build its
 * own client against a loopback REST server, to tell apart who must close it.
 */
#include "stelvo/data/client_bars.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/settings.hpp"
#include "support/rest_fixture.hpp"
#include "support/scoped_env.hpp"

namespace cb = stelvo::data::client_bars;
namespace dt = stelvo::common::datetime;
namespace tc = stelvo::platform::trading_client;
namespace st = stelvo::platform::settings;
using cb::Json;
using stelvo::test::LoopbackRestFixture;

namespace {

// A bar client that records its calls and answers from fields.
struct RecordingClient : tc::BarClient {
  // The dates stay optional so that an omitted date and an empty string can be told apart; the
  // intraday override takes plain strings, so its calls record both dates as set.
  struct Call {
    std::string op, symbol;
    std::optional<std::string> start, end;
    std::string interval;
  };
  std::vector<Call> calls;
  Json daily = Json::array({Json{{"datetime", "2024-01-02"}, {"close", 1.0}}});
  Json intraday = Json::array();
  int closes = 0;
  Json get_historical(const std::string& s, const std::optional<std::string>& a,
                      const std::optional<std::string>& b, const std::string& i) override {
    calls.push_back({"daily", s, a, b, i});
    return daily;
  }
  Json get_historical_intraday(const std::string& s, const std::string& a, const std::string& b,
                               const std::string& i) override {
    calls.push_back({"intraday", s, a, b, i});
    return intraday;
  }
  void close() override { ++closes; }
};

// 2025-11-03T20:30Z is already 2025-11-04 in Karachi (UTC+5).
auto late_evening() {
  return std::make_shared<dt::FixedClock>(dt::DateTime::aware(dt::Zone::utc(), 2025, 11, 3, 20, 30));
}

TEST(ClientBars, DailyPathPassesDatesUnchangedAndReturnsTheClientsValue) {
  auto client = std::make_shared<RecordingClient>();
  cb::ClientBars bars({.client = client});
  // The trailing blank and the empty start must reach the client as they are, while the omitted
  // end stays unset.
  const Json got = bars.get_historical("ogdc ", {.start_date = ""});
  EXPECT_EQ(got, (Json{{"symbol", "ogdc "}, {"data", client->daily}}));
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(client->calls[0].op, "daily");
  EXPECT_EQ(client->calls[0].start, "");
  EXPECT_FALSE(client->calls[0].end);
  EXPECT_EQ(client->calls[0].interval, "1d");
}

TEST(ClientBars, IntradayPathDefaultsDatesInUtcAndMapsCandles) {
  st::ScopedSettings defaults(std::make_shared<st::Settings>());
  auto client = std::make_shared<RecordingClient>();
  // Two blocks are answered, but the expected data holds the first one's candle alone: "u" must
  // not appear.
  client->intraday = Json::array({Json{{"candles", Json::array({Json::array({"t", 1, 2, 0.5, 1.5, 100})})}},
                                  Json{{"candles", Json::array({Json::array({"u", 9, 9, 9, 9, 9})})}}});
  cb::ClientBars bars({.client = client, .clock = late_evening()});
  // The interval is matched by case: "1D" takes the intraday path, while the default "1d" takes
  // the daily one.
  for (const char* interval : {"5m", "1D"}) {
    SCOPED_TRACE(interval);
    // Both rounds share one client, so without this the second would see two calls.
    client->calls.clear();
    const Json got = bars.get_historical("OGDC", {.start_date = "", .interval = interval});
    EXPECT_EQ(got["data"], Json::array({Json{{"datetime", "t"}, {"open", 1}, {"high", 2}, {"low", 0.5},
                                             {"close", 1.5}, {"volume", 100}}}));
    ASSERT_EQ(client->calls.size(), 1u);
    EXPECT_EQ(client->calls[0].op, "intraday");
    // An empty start counts as absent here, unlike on the daily path: 14 days before 2025-11-03 is
    // 2025-10-20.
    EXPECT_EQ(client->calls[0].start, "2025-10-20");
    EXPECT_EQ(client->calls[0].end, "2025-11-03") << "today in UTC, not in Karachi";
    EXPECT_EQ(client->calls[0].interval, interval);
  }
}

TEST(ClientBars, IntradayAnswersOfTheWrongShapeFail) {
  auto client = std::make_shared<RecordingClient>();
  cb::ClientBars bars({.client = client, .clock = late_evening()});
  client->intraday = Json::array();
  EXPECT_EQ(bars.get_historical("X", {.interval = "1h"})["data"], Json::array());
  // A null answer means no bars, just as an empty array does, and is not an error.
  client->intraday = nullptr;
  EXPECT_EQ(bars.get_historical("X", {.interval = "1h"})["data"], Json::array());
  // In turn: an object where a list is due, a block without candles, then candles of five and
  // seven values, where six are needed.
  for (const Json& bad : {Json{{"candles", 1}}, Json::array({Json{{"rows", Json::array()}}}),
                          Json::array({Json{{"candles", Json::array({Json::array({1, 2, 3, 4, 5})})}}}),
                          Json::array({Json{{"candles", Json::array({Json::array({1, 2, 3, 4, 5, 6, 7})})}}})}) {
    SCOPED_TRACE(bad.dump());
    client->intraday = bad;
    EXPECT_THROW(bars.get_historical("X", {.interval = "1h"}), std::runtime_error);
  }
}

TEST(ClientBars, ClosesOnlyAClientItCreated) {
  auto given = std::make_shared<RecordingClient>();
  {
    // The inner scope ends before the count is checked, so it covers both the explicit close and
    // the destructor.
    cb::ClientBars bars({.client = given});
    EXPECT_FALSE(bars.owns_client());
    bars.close();
  }
  EXPECT_EQ(given->closes, 0);

  LoopbackRestFixture rest(std::nullopt);
  rest.set_body("/market/bars/OGDC", R"([{"datetime": "2024-01-02", "close": 1.0}])");
  std::shared_ptr<tc::BarClient> created;
  {
    cb::ClientBars bars({.client_kwargs = {.backend_url = rest.base_url(), .api_key_id = "k"}});
    EXPECT_TRUE(bars.owns_client());
    // This shared pointer keeps the client alive after the service is gone, so its closed state
    // can still be read.
    created = bars.client();
    EXPECT_EQ(bars.get_historical("OGDC")["data"][0]["close"], 1.0);
    EXPECT_EQ(rest.requests().at(0).header("X-Korvane-Token"), "k");
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<tc::TradingClient>(created)->closed())
      << "leaving the scope closed the client the service made";
}

}  // namespace
