// The road from message text: price and tick messages are read straight from their text,
// other messages (and text that reader refuses) are parsed into Json first. Both roads
// must give the same ticks, bars, prices, marks, log lines, replies and errors; a message
// is sent down the general road by a NaN member, which only the Json reader accepts.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/stream_feed_test_support.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/platform/errors.hpp"

namespace {

using namespace stelvo::test::stream;
using testing::HasSubstr;

const char* kUrl = "ws://127.0.0.1:9/ws/market";

// One provider and everything it shows of the messages it was given.
struct FeedRun {
  explicit FeedRun(std::shared_ptr<dt::FixedClock> clock, std::vector<std::string> symbols = {"OGDC", "HBL", "LUCK"},
                   const std::map<std::string, double>& anchors = {})
      : feed({.symbols = std::move(symbols), .websocket_url = kUrl, .clock = std::move(clock)}) {
    anchor(feed, anchors);
    rec.attach(feed);
  }

  // The reply, or the error's type and text.
  std::string send(const std::string& text) {
    try {
      auto reply = feed._handle_shard_text(text, pulses);
      return reply ? "reply " + *reply : "";
    } catch (const stelvo::platform::errors::TypeError& e) {
      return std::string("TypeError ") + e.what();
    }
  }

  sf::StreamFeed feed;
  sf::PricePulses pulses;
  Recorder rec;
};

class StreamFeedText : public testing::Test {
 protected:
  // Sends `texts` (at one second apart, or as `step` says) to a provider on each road and
  // expects the same of both; returns the fast road's run for further checks.
  // `anchors`: prices the providers already hold (seeded closes); without one, a symbol's
  // first price waits for a second to confirm it.
  std::unique_ptr<FeedRun> both_roads(const std::vector<std::string>& texts,
                                  std::vector<std::chrono::seconds> steps = {},
                                  std::vector<std::string> symbols = {"OGDC", "HBL", "LUCK"},
                                  const std::map<std::string, double>& anchors = {}) {
    std::vector<std::string> logs;
    std::vector<std::unique_ptr<FeedRun>> runs;
    for (bool fast : {true, false}) {
      auto clock = std::make_shared<dt::FixedClock>(session_time());
      auto run = std::make_unique<FeedRun>(clock, symbols, anchors);
      log.clear();
      std::vector<std::string> replies;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        replies.push_back(run->send(fast ? texts[i] : general(texts[i])));
        clock->advance(i < steps.size() ? steps[i] : std::chrono::seconds(1));
      }
      logs.push_back(log.text());
      run->rec.events.push_back("replies: " + testing::PrintToString(replies));
      runs.push_back(std::move(run));
    }
    const FeedRun& a = *runs[0];
    const FeedRun& b = *runs[1];
    EXPECT_EQ(a.rec.events, b.rec.events);
    EXPECT_EQ(a.rec.ticks, b.rec.ticks);
    EXPECT_EQ(a.rec.bars, b.rec.bars);
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(runs[0]->feed.get_latest_prices(), runs[1]->feed.get_latest_prices());
    EXPECT_EQ(runs[0]->feed.get_mtm_prices(), runs[1]->feed.get_mtm_prices());
    EXPECT_EQ(runs[0]->feed.latest_price_count(), runs[1]->feed.latest_price_count());
    last_log = logs[0];
    return std::move(runs[0]);
  }

  LogCapture log;
  ScopedEnv virtual_ticks{"KORVANE_VIRTUAL_TICKS", "1"};
  std::string last_log;
};

}  // namespace

// Each message is sent twice, a second apart: the providers hold no anchor, so the first
// sending's prices wait and the second's confirm them (both then count).
TEST_F(StreamFeedText, EveryMessageKindGivesTheSameOnBothRoads) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t ticks;  // of both sendings on the fast road, as a check that the case does what it says
  };
  const std::vector<Case> cases{
      {"prices with sides", R"({"type": "market_prices", "prices": {"OGDC": 100, " hbl ": "50.5"},
        "bid": {"OGDC": 99.9, "HBL": 50.4}, "ask": {"OGDC": "100.1", "HBL": 0}})", 4},
      {"side found by the symbol, not the key", R"({"type": "market_prices", "prices": {"ogdc": 100},
        "bid": {"OGDC": 99.8, "ogdc": 0}, "ask": {"OGDC": 100.2}})", 2},
      {"bad prices and sides", R"({"type": "market_prices", "prices": {"OGDC": 0, "HBL": -5, "X": null,
        "Y": "abc", "Z": [1], "W": "NaN", "V": "inf", "HBL ": "101.5", "LUCK": {"a": 1}}, "bid": {"HBL ": [2]}})", 0},
      // A boolean is no price; a huge number twice in a row confirms itself without an anchor.
      {"unusual numbers", R"({"type": "market_prices", "prices": {"OGDC": true, "HBL": 18446744073709551615,
        "LUCK": 1e2}})", 4},
      {"escaped key", R"({"type": "market_prices", "prices": {"OG\u0044C": 7}})", 2},
      {"prices that are no map", R"({"type": "market_prices", "prices": [100]})", 0},
      {"empty prices", R"({"type": "market_prices", "prices": {}})", 0},
      {"heartbeat", R"({"type": "hb", "prices": {"OGDC": 101.5}, "bid": 5, "extra": 1})", 2},
      {"heartbeat without prices", R"({"type": "hb", "prices": 0})", 0},
      {"ticks of every field", R"({"type": "market_ticks", "ticks": {
        "ogdc": {"last": 0, "price": "101.5", "volume": 12, "timestamp_ms": 1736139660000, "high": 102,
                 "low": -1, "bid": "", "ask": "101.6"},
        "HBL": {"current": 99, "volume": 1500.7, "timestamp_ms": "90000", "bid": 0},
        "LUCK": {"last": 5, "timestamp_ms": "soon", "high": null}}})", 4},  // HBL's tick is from 1970
      {"bad tick entries", R"({"type": "market_ticks", "ticks": {
        "OGDC": {"last": 1, "volume": "12.5"}, "HBL": {"last": "x"}, "LUCK": {"last": 3, "volume": [1]},
        "SKIP": "not a payload", "NEW": {"last": 9, "volume": "bad"}, " luck ": {"last": 2, "high": "abc"}}})", 0},
      {"volumes out of range", R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 1, "volume": 1e19},
        "HBL": {"last": 1, "volume": 18446744073709551615}, "LUCK": {"last": 1, "timestamp_ms": 1e300}}})",
       2},  // LUCK's stamp lies past every date-time: skipped
      {"repeated fields: the last counts", R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 1, "last": 2,
        "volume": 3, "volume": null}}, "ticks": {"HBL": {"last": 4}}})", 2},
      {"repeated sides and type", R"({"type": "error", "type": "market_prices", "prices": {"OGDC": 10},
        "bid": {"OGDC": 9.5, "OGDC": 9.8}, "ask": {"OGDC": 10.5}})", 2},
      {"ticks that are no map", R"({"type": "market_ticks", "ticks": [1]})", 0},
      {"ping", R"({"type": "ping", "timestamp": {"at": [1, 2.5]}})", 0},
      {"error", R"({"type": "error", "message": {"code": 1}})", 0},
      {"other types", R"({"type": "subscribeResponse", "ticks": {"OGDC": {"last": 1}}})", 0},
      {"no type", R"({"prices": {"OGDC": 1}})", 0},
      {"a type that is no text", R"({"type": 5, "prices": {"OGDC": 1}})", 0},
      {"not an object", R"([1, 2, 3])", 0},
      {"not JSON", R"({"type": "market_prices", "prices": {"OGDC":)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = both_roads({c.text, c.text});
    EXPECT_EQ(run->rec.ticks.size(), c.ticks);
  }
}

TEST_F(StreamFeedText, RepeatedSymbolsKeepTheirFirstPlaceAndTheirLastValue) {
  auto run = both_roads({R"({"type": "market_prices", "prices": {"OGDC": 100, "HBL": 50, "OGDC": 101}})",
                         R"({"type": "market_ticks", "ticks": {"HBL": {"last": 1}, "LUCK": {"last": 2},
                             "HBL": {"last": "bad"}}})"},
                        {}, {"OGDC", "HBL", "LUCK"}, {{"OGDC", 100.0}, {"HBL", 50.0}, {"LUCK", 2.0}});
  ASSERT_EQ(run->rec.ticks.size(), 3u);
  EXPECT_EQ(run->rec.ticks[0].symbol, "OGDC");
  EXPECT_EQ(run->rec.ticks[0].price, 101.0);
  EXPECT_EQ(run->rec.ticks[1].symbol, "HBL");
  EXPECT_EQ(run->rec.ticks[2].symbol, "LUCK");
  EXPECT_THAT(last_log, HasSubstr("warning Skipped the HBL entry of a market_ticks message: could not convert "
                                  "string to float: 'bad'"));
}

TEST_F(StreamFeedText, PulsesVirtualTicksBarsAndAddedSymbolsAgreeOverAStream) {
  using std::chrono::seconds;
  // Gaps of 5 s (virtual ticks), 30 s, 60 s (ten), across a bar edge; a symbol asked for
  // only once it was streamed.
  const std::vector<std::string> texts{
      R"({"type": "market_prices", "prices": {"OGDC": 100.0, "HBL": 50, "LUCK": 700}})",
      R"({"type": "market_prices", "prices": {" ogdc ": 104.0, "HBL": "x", "LUCK": 701}})",
      R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 200}}})",
      R"({"type": "market_prices", "prices": {"OGDC": 0, "HBL": 51}})",
      R"({"type": "hb", "prices": {"OGDC": 115.0, "HBL": 52, "LUCK": 690}})",
      R"({"type": "market_prices", "prices": {"OGDC": 116.0, "HBL": 53, "LUCK": 689}})",
  };
  const std::vector<seconds> steps{seconds(5), seconds(30), seconds(30), seconds(900), seconds(60)};
  auto run = both_roads(texts, steps, {"OGDC", "HBL"}, {{"LUCK", 690.0}});
  EXPECT_GT(run->rec.ticks.size(), 30u);
  EXPECT_FALSE(run->rec.bars.empty());
  EXPECT_EQ(run->feed.get_latest_price("LUCK"), std::nullopt);

  run->feed.add_symbols({"luck"});
  run->send(R"({"type": "market_prices", "prices": {"LUCK": 688}})");
  EXPECT_EQ(run->feed.get_latest_price("LUCK"), 688.0);
}

TEST_F(StreamFeedText, ALargeMessageGivesEverySymbolItsTick) {
  std::vector<std::string> symbols;
  std::string prices = R"({"type": "market_prices", "prices": {)";
  std::string ticks = R"({"type": "market_ticks", "ticks": {)";
  for (int i = 0; i < 500; ++i) {
    std::string name = "SYM";
    name += std::to_string(i);
    symbols.push_back(name);
    const std::string comma = i > 0 ? ", " : "";
    prices += fmt::format(R"({}"{}": {})", comma, name, 100 + i);
    ticks += fmt::format(R"({}"{}": {{"last": {}, "volume": 3}})", comma, name, 101 + i);
  }
  prices += "}}";
  ticks += "}}";
  auto run = both_roads({prices, ticks, prices}, {std::chrono::minutes(20), std::chrono::seconds(1)}, symbols);
  EXPECT_EQ(run->rec.ticks.size(), 1500u);
  EXPECT_EQ(run->rec.bars.size(), 500u);
  EXPECT_EQ(run->feed.latest_price_count(), 500u);
  EXPECT_EQ(run->feed.get_latest_price("SYM499"), 599.0);
}
