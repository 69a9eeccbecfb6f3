// The provider without a connection: construction, the message handlers fed directly,
// the tick dispatch, the getters and seeding.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/stream_feed_test_support.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/data/quote_spread.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/settings.hpp"

namespace {

using namespace stelvo::test::stream;
using stelvo::common::json::Json;
using testing::HasSubstr;
using testing::Not;

// Given explicitly in most tests so that the provider doesn't build an address from the settings;
// here it is only stored and compared.
const char* kUrl = "ws://127.0.0.1:9/ws/market";

// The clock stands still, so a tick without a stamp of its own gets exactly the time passed here
// and can be compared with ==.
std::shared_ptr<dt::FixedClock> clock_at(const DateTime& t) { return std::make_shared<dt::FixedClock>(t); }

// The symbols matter for the message handlers, which drop every symbol not in this list;
// _push_tick takes others too, as NEWCO shows in the mark table test. Each call makes a clock of
// its own at session_time().
sf::StreamFeedOptions options(std::vector<std::string> symbols = {"OGDC", "HBL"}) {
  return {.symbols = std::move(symbols), .websocket_url = kUrl, .clock = clock_at(session_time())};
}

Json json(const char* text) { return stelvo::common::json::loads(text); }

// Both members exist before a test body builds its provider, so the constructor's log lines are
// captured and the switch doesn't depend on the machine's environment. The log grows over a whole
// test; tests that look for a line's absence must mind what was written earlier.
class StreamFeedState : public testing::Test {
 protected:
  LogCapture log;
  ScopedEnv virtual_ticks{"KORVANE_VIRTUAL_TICKS", "1"};
};

}  // namespace

TEST_F(StreamFeedState, ConstructionSetsSymbolsUrlAndLogs) {
  sf::StreamFeed feed({.symbols = {"ogdc", "OGDC", "Hbl "}, .websocket_url = kUrl});
  // Symbols are upper-cased and then collapse in a set, but are not trimmed: "ogdc" and "OGDC"
  // become one, while "Hbl " keeps its space. That gives the symbols=2 in the log line.
  EXPECT_EQ(feed.user_symbols(), (std::set<std::string>{"OGDC", "HBL "}));
  EXPECT_EQ(feed.websocket_url(), kUrl);
  EXPECT_EQ(feed.mode(), sf::TradingMode::LIVE);
  EXPECT_FALSE(feed.is_connected());
  EXPECT_THAT(log.text(), HasSubstr("info StreamFeed initialized: mode=live, symbols=2"));
  EXPECT_THAT(log.text(), HasSubstr("info BarBuilder initialized: interval=15m, max_history=500"));

  sf::StreamFeed warm(sf::TradingMode::WARM_START);
  EXPECT_THAT(log.text(), HasSubstr("StreamFeed initialized: mode=warm_start, symbols=0"));

  try {
    sf::StreamFeed refused({.websocket_url = kUrl, .mode = sf::TradingMode::BACKTEST});
    // Without this line a constructor that accepted the mode would let the test pass, since the
    // check on the message sits in the catch block.
    ADD_FAILURE() << "BACKTEST accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "StreamFeed only supports LIVE and WARM_START modes, got backtest");
  }
  EXPECT_THROW(sf::StreamFeed({.interval_minutes = 0, .websocket_url = kUrl}), std::invalid_argument);
}

TEST_F(StreamFeedState, UrlComesFromTheSettingsWhenNoneIsGiven) {
  auto settings = std::make_shared<stelvo::platform::settings::Settings>();
  settings->paper_ws_base = "wss://paper.example";
  settings->live_ws_base = "wss://live.example";
  // Installed only for this scope. The two bases name different hosts, so a provider that took the
  // wrong one would show it in its URL.
  stelvo::platform::settings::ScopedSettings scoped(settings);
  // With no URL given, the path /ws/market is appended to the base from the settings.
  EXPECT_EQ(sf::StreamFeed().websocket_url(), "wss://paper.example/ws/market");
  EXPECT_EQ(sf::StreamFeed({.websocket_url = ""}).websocket_url(), "wss://paper.example/ws/market");
  // A URL that is given is kept as it stands, path and query included; nothing is appended.
  EXPECT_EQ(sf::StreamFeed({.websocket_url = "ws://h/x?a=1"}).websocket_url(), "ws://h/x?a=1");
}

TEST_F(StreamFeedState, CapacityWarningAboveOneHundredSymbols) {
  for (int count : {100, 101}) {
    log.clear();
    std::vector<std::string> symbols;
    for (int i = 0; i < count; ++i) {
      // Each name must differ, because equal symbols collapse into one and the count would stay
      // below the limit.
      std::string name = "S";
      name += std::to_string(i);
      symbols.push_back(name);
    }
    sf::StreamFeed feed({.symbols = symbols, .websocket_url = kUrl});
    const bool warned = log.text().find("warning Symbol count (101) exceeds max capacity (100). Some symbols "
                                        "may not be subscribed.") != std::string::npos;
    // The limit itself is still allowed: 100 symbols give no warning, 101 do. The warning doesn't
    // stop the construction.
    EXPECT_EQ(warned, count == 101) << count;
  }
}

TEST_F(StreamFeedState, VirtualTickSwitchIsReadOnceFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Unset means on. A set value is trimmed and compared without regard to case, and only the
  // listed words switch it on; anything else, even "2", switches it off.
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {"1", true}, {" TRUE ", true}, {"On", true},
                                          {"yes", true}, {"0", false}, {"false", false}, {"off", false},
                                          {"", false}, {"2", false}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Overrides the fixture's "1" for this row; nullopt stands for the variable being unset.
    ScopedEnv env("KORVANE_VIRTUAL_TICKS", c.value);
    sf::StreamFeed feed({.websocket_url = kUrl});
    EXPECT_EQ(feed.enable_virtual_ticks(), c.on);
    // Turns the environment to the opposite after construction. The provider must keep what it
    // read, so a change in mid-session has no effect on a running one. The scoped values are
    // undone in reverse order at the end of the row.
    ScopedEnv later("KORVANE_VIRTUAL_TICKS", c.on ? "0" : "1");
    EXPECT_EQ(feed.enable_virtual_ticks(), c.on);
  }
}

TEST_F(StreamFeedState, PushTickRecordsPriceAndMarkThenCallsBarCloseBeforeRawTick) {
  sf::StreamFeed feed(options());
  Recorder rec;
  rec.attach(feed);
  struct Case {
    const char* name;
    double price;
    std::optional<double> bid;
    std::optional<double> mark;  // absent: unchanged from before
  };
  // The mark is the bid when that is a positive number, otherwise the synthetic bid, 99.95 for a
  // price of 100. NaN needs its own row because a test such as bid <= 0 is false for it and would
  // let it through as a mark.
  const std::vector<Case> cases{
      {"positive bid is the mark", 101.5, 101.2, 101.2},
      {"no bid: synthetic bid", 100.0, std::nullopt, 99.95},
      {"zero bid: synthetic bid", 100.0, 0.0, 99.95},
      {"negative bid: synthetic bid", 100.0, -3.0, 99.95},
      {"NaN bid: synthetic bid", 100.0, std::numeric_limits<double>::quiet_NaN(), 99.95},
  };
  // All rows go through one provider, so each also checks that the mark is replaced: the 101.2 of
  // the first row must not survive the second, which has no bid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row carries the same time, so all five ticks fall into one bar and none closes. That
    // is why the events counted below are raw ticks alone.
    feed._push_tick({.symbol = "OGDC", .price = c.price, .volume = 1, .timestamp = session_time(), .bid = c.bid});
    EXPECT_EQ(feed.get_latest_price("OGDC"), c.price);
    EXPECT_EQ(feed.get_mtm_prices().at("OGDC"), *c.mark);
  }
  EXPECT_EQ(rec.events.size(), cases.size());

  // Prices that are no usable price never get in: no latest price, mark, bar or callback.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // The latest price stays at the 100.0 of the last good row. Infinity is refused as well,
    // though it would pass a plain test for being above zero.
    feed._push_tick({.symbol = "OGDC", .price = bad, .volume = 1, .timestamp = session_time()});
    EXPECT_EQ(feed.get_latest_price("OGDC"), 100.0);
  }
  feed._push_tick({.symbol = "", .price = 50.0, .volume = 1, .timestamp = session_time()});
  EXPECT_EQ(rec.events.size(), cases.size());
  // The bar's trade count equals the good rows, which proves that the refused ticks were not
  // folded into the open bar either.
  EXPECT_EQ(feed.aggregator().get_current_bar("OGDC")->trades, static_cast<std::int64_t>(cases.size()));
  EXPECT_EQ(feed.latest_price_count(), 1u);

  // A tick of a later interval: the bar-close callbacks see the closed bar as the newest of
  // the history and this tick's price, then the raw-tick callbacks run.
  std::vector<std::string> seen;
  // The callback reads the provider while _push_tick is still running, so the getters must be
  // usable from inside a callback. It also pins the order: the closed bar is already in the
  // history (size 1) and the new price, 102, already the latest.
  feed.on_bar_close([&](const sf::AggregatedBar& bar) {
    seen.push_back("history newest " + std::to_string(feed.get_bar_history("OGDC").size()) + " latest " +
                   std::to_string(*feed.get_latest_price("OGDC")));
    EXPECT_EQ(bar.timestamp, DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 0));
  });
  // Drops the five earlier tick events, so the comparison below sees only what the next push
  // causes.
  rec.events.clear();
  // With 15-minute bars, 05:15 is the first moment of the next interval, so this tick closes the
  // bar of 05:00 and opens a new one. It lies 15 minutes ahead of the fixed clock: the window for
  // stamps that market messages pass is not applied in _push_tick.
  feed._push_tick({.symbol = "OGDC", .price = 102.0, .volume = 1, .timestamp = session_time() + std::chrono::minutes(15)});
  EXPECT_EQ(rec.events, (std::vector<std::string>{"bar OGDC", "tick OGDC"}));
  EXPECT_EQ(seen, std::vector<std::string>{"history newest 1 latest 102.000000"});
  EXPECT_THAT(log.text(), HasSubstr("info 📊 Bar closed: OGDC @ 2025-01-06 05:00:00+00:00"));
}

TEST_F(StreamFeedState, TheFlatMarkTableAgreesWithTheMarksAndKeepsItsSlots) {
  sf::StreamFeed feed(options({"OGDC", "HBL", "LUCK"}));
  // The symbol's slot, having checked that the table holds its mark (0 for none).
  const auto agrees = [&feed](const std::string& symbol) -> std::ptrdiff_t {
    SCOPED_TRACE(symbol);
    const std::ptrdiff_t slot = feed.mtm_slot(symbol);
    const auto marks = feed.mtm_marks_by_slot();
    const std::optional<double> mark = feed.get_mtm_price(symbol);
    // A mark requires a slot, but not the other way round: a symbol may have a slot with no mark
    // yet, and then the table must hold 0.
    EXPECT_TRUE(!mark || slot >= 0);
    EXPECT_LT(slot, static_cast<std::ptrdiff_t>(marks.size()));
    // The EXPECT above records a failure but doesn't stop the test, so the range is tested again
    // before the table is indexed.
    if (slot >= 0 && slot < static_cast<std::ptrdiff_t>(marks.size())) {
      EXPECT_EQ(marks[static_cast<std::size_t>(slot)], mark.value_or(0.0));
    }
    return slot;
  };
  feed._push_tick({.symbol = "OGDC", .price = 101.5, .volume = 1, .timestamp = session_time(), .bid = 101.2});
  feed._push_tick({.symbol = "HBL", .price = 100.0, .volume = 1, .timestamp = session_time()});
  const std::ptrdiff_t ogdc = agrees("OGDC");
  const std::ptrdiff_t hbl = agrees("HBL");
  EXPECT_NE(ogdc, hbl);
  // A subscribed symbol without a tick, another spelling and an unknown name: for each, the slot
  // lookup and the mark lookup must give the same answer.
  for (const char* symbol : {"LUCK", "ogdc", "NONE"}) agrees(symbol);
  EXPECT_EQ(feed.mtm_slot("NONE"), -1);

  // A new symbol gets a slot of its own; the others keep theirs and follow their ticks.
  feed._push_tick({.symbol = "NEWCO", .price = 7.0, .volume = 1, .timestamp = session_time()});
  // Pushed after NEWCO was added, so a table that moved its entries on growing would show this
  // mark in the wrong slot. A caller may therefore keep a slot number and read by it later.
  feed._push_tick({.symbol = "OGDC", .price = 102.0, .volume = 1, .timestamp = session_time(), .bid = 101.9});
  EXPECT_EQ(agrees("OGDC"), ogdc);
  EXPECT_EQ(agrees("HBL"), hbl);
  EXPECT_GE(agrees("NEWCO"), 0);
  EXPECT_EQ(feed.mtm_marks_by_slot()[static_cast<std::size_t>(ogdc)], 101.9);
}

TEST_F(StreamFeedState, FailingCallbacksAreLoggedAndTheOthersStillRun) {
  sf::StreamFeed feed(options());
  std::vector<std::string> calls;
  // Registered by copy but holding a reference to the list, so both registrations write to the
  // same one and each run leaves its own entry.
  auto counted = [&](const sf::AggregatedBar&) { calls.push_back("bar"); };
  // The throwing callback is registered first in both lists; if its exception escaped the loop, no
  // callback behind it would run.
  feed.on_bar_close([](const sf::AggregatedBar&) { throw std::runtime_error("strategy blew up"); });
  feed.on_bar_close(counted);
  feed.on_bar_close(counted);  // registered twice: runs twice
  feed.on_raw_tick([](const sf::TickData&) { throw std::runtime_error("revaluation blew up"); });
  feed.on_raw_tick([&](const sf::TickData&) { calls.push_back("tick"); });
  feed._push_tick({.symbol = "OGDC", .price = 1.0, .volume = 1, .timestamp = session_time()});
  // 05:20 lies in the interval after that of the first tick, so this push closes a bar. The
  // expected list is one "tick" from the first push, then "bar" twice and "tick" from this one.
  feed._push_tick({.symbol = "OGDC", .price = 2.0, .volume = 1, .timestamp = session_time() + std::chrono::minutes(20)});
  EXPECT_EQ(calls, (std::vector<std::string>{"tick", "bar", "bar", "tick"}));
  EXPECT_THAT(log.text(), HasSubstr("error Callback error: strategy blew up"));
  EXPECT_THAT(log.text(), HasSubstr("error Raw tick callback error: revaluation blew up"));
}

TEST_F(StreamFeedState, PriceMessagesBecomeTicksWithBidAndAsk) {
  struct Case {
    const char* name;
    const char* message;
    std::vector<std::tuple<std::string, double, double, double>> ticks;  // symbol, price, bid, ask
  };
  const std::vector<Case> cases{
      {"padded lower-case key, no bid or ask", R"({"type": "market_prices", "prices": {" ogdc ": 100}})",
       {{"OGDC", 100.0, 99.95, 100.05}}},
      {"a valid pair is kept", R"({"type": "market_prices", "prices": {"OGDC": 100}, "bid": {"OGDC": 99.9},
        "ask": {"OGDC": "100.1"}})",
       {{"OGDC", 100.0, 99.9, 100.1}}},
      {"one side 0: both synthetic", R"({"type": "market_prices", "prices": {"OGDC": 100}, "bid": {"OGDC": 99.9},
        "ask": {"OGDC": 0}})",
       {{"OGDC", 100.0, 99.95, 100.05}}},
      {"bid found by the normalised key", R"({"type": "market_prices", "prices": {"ogdc": 100}, "bid": {"OGDC": 99.8},
        "ask": {"OGDC": 100.2}})",
       {{"OGDC", 100.0, 99.8, 100.2}}},
      {"bad prices skipped, the rest handled", R"({"type": "market_prices", "prices": {"OGDC": 0, "HBL": -5,
        "X": null, "Y": "abc", "Z": [1], "W": "NaN", "V": "inf", "HBL ": "101.5"}})",
       {{"HBL", 101.5, 101.45, 101.55}}},
      {"bid that is no number: that entry is logged and skipped", R"({"type": "market_prices",
        "prices": {"OGDC": 100, "HBL": 50}, "bid": {"OGDC": "abc"}})",
       {{"HBL", 50.0, 49.98, 50.02}}},
      {"symbols not asked for are dropped", R"({"type": "market_prices", "prices": {"LUCK": 700, "OGDC": 100}})",
       {{"OGDC", 100.0, 99.95, 100.05}}},
      {"prices as a list", R"({"type": "market_prices", "prices": [100]})", {}},
      {"no prices", R"({"type": "market_prices"})", {}},
  };
  // A new provider for each row, so that latest prices and anchors of one message can't influence
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sf::StreamFeed feed(options());
    // The anchors let the price guard accept a first price at once instead of holding it for
    // confirmation. HBL is put at 80 because its band of 50% reaches from 40 to 120 and so covers
    // both of its prices, 50 and 101.5.
    anchor(feed, {{"OGDC", 100.0}, {"HBL", 80.0}});
    Recorder rec;
    rec.attach(feed);
    feed._handle_shard_message(json(c.message));
    // Must be an ASSERT: the loop below indexes rec.ticks by the expected count and would read
    // past the end if ticks were missing.
    ASSERT_EQ(rec.ticks.size(), c.ticks.size());
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      const auto& [symbol, price, bid, ask] = c.ticks[i];
      const auto& t = rec.ticks[i];
      EXPECT_EQ(t.symbol, symbol);
      EXPECT_EQ(t.price, price);
      // A price message carries neither volume nor range, so the tick has volume 0, the price
      // itself as high and low, and the clock's time.
      EXPECT_EQ(t.volume, 0);
      EXPECT_EQ(t.high, price);
      EXPECT_EQ(t.low, price);
      EXPECT_EQ(t.bid, bid);
      EXPECT_EQ(t.ask, ask);
      EXPECT_EQ(t.timestamp, session_time());
    }
  }
  // Written by the row with the bid "abc". A bid that can't be read costs the whole entry, though
  // its price of 100 was good; the HBL entry of the same message still gives its tick.
  EXPECT_THAT(log.text(), HasSubstr("warning Skipped the OGDC entry of a market_prices message: could not convert "
                                    "string to float: 'abc'"));
}

TEST_F(StreamFeedState, TickMessagesBecomeTicks) {
  // Only fills the time column of rows whose tick is skipped; those rows end before the time is
  // compared.
  const DateTime epoch = DateTime::aware(Zone::utc(), 1970, 1, 1);
  struct Case {
    const char* name;
    const char* payload;
    std::optional<double> price;  // absent: no tick
    std::int64_t volume = 0;
    DateTime time = session_time();
    std::optional<double> bid = std::nullopt;
    std::optional<double> high = std::nullopt;
    // Counts only stamps before the current day. The row stamped 1e300 lies ahead and is counted
    // elsewhere, so this stays 0 there.
    std::uint64_t skipped_before_today = 0;
  };
  // The stamp 1736139660000 in the rows is 2025-01-06 05:01:00 UTC, one minute after the fixed
  // clock and so inside the five minutes a tick may be ahead.
  const DateTime minute_later = session_time() + std::chrono::minutes(1);
  const std::vector<Case> cases{
      {"last 0 falls back to price text", R"({"last": 0, "price": "101.5"})", 101.5},
      {"current as the last resort", R"({"current": 99, "volume": 12})", 99.0, 12},
      {"no price at all: no tick", R"({"volume": 5})", std::nullopt},
      {"negative price: no tick", R"({"last": -1})", std::nullopt},
      {"timestamp_ms", R"({"last": 1, "timestamp_ms": 1736139660000})", 1.0, 0, minute_later},
      {"timestamp_ms as text", R"({"last": 1, "timestamp_ms": "1736139660000"})", 1.0, 0, minute_later},
      // The epoch is a time, but one long before today: that tick never traded now.
      {"timestamp_ms 0 is the epoch: skipped", R"({"last": 1, "timestamp_ms": 0})", std::nullopt, 0, epoch,
       std::nullopt, std::nullopt, 1},
      {"timestamp_ms 90000 as text: skipped", R"({"last": 1, "timestamp_ms": "90000"})", std::nullopt, 0, epoch,
       std::nullopt, std::nullopt, 1},
      {"timestamp_ms no number: receipt time", R"({"last": 1, "timestamp_ms": "soon"})", 1.0},
      // Past every date-time: far ahead, so that tick never traded now either.
      {"timestamp_ms past every date-time: skipped", R"({"last": 1, "timestamp_ms": 1e300})", std::nullopt},
      {"empty bid text: no bid", R"({"last": 5, "bid": ""})", 5.0},
      {"bid and high carried", R"({"last": 5, "bid": "4.9", "high": 6})", 5.0, 0, session_time(), 4.9, 6.0},
      {"zero bid and negative high left out", R"({"last": 5, "bid": 0, "high": -6})", 5.0},
      {"fractional volume cut toward zero", R"({"last": 5, "volume": 1500.7})", 5.0, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sf::StreamFeed feed(options());
    Recorder rec;
    rec.attach(feed);
    // Anchored at the tick's own price: this is about reading the tick, not judging it.
    anchor(feed, {{"OGDC", c.price.value_or(1.0)}});
    // The payload is put under a lower-case key, so every row also passes through the normalising
    // of the symbol to OGDC.
    Json message = json(R"({"type": "market_ticks", "ticks": {}})");
    message["ticks"]["ogdc"] = json(c.payload);
    feed._handle_shard_message(message);
    EXPECT_EQ(feed.skipped_ticks().before_today, c.skipped_before_today);
    ASSERT_EQ(rec.ticks.size(), c.price ? 1u : 0u);
    // Rows without a tick end here; below, the missing price would be dereferenced and an empty
    // list indexed.
    if (!c.price) continue;
    const auto& t = rec.ticks[0];
    EXPECT_EQ(t.symbol, "OGDC");
    EXPECT_EQ(t.price, *c.price);
    EXPECT_EQ(t.volume, c.volume);
    EXPECT_EQ(t.timestamp, c.time);
    // Compares optionals: a bid of 0 must arrive as no bid at all, not as 0, or it could be taken
    // for a real quote.
    EXPECT_EQ(t.bid, c.bid);
    EXPECT_EQ(t.high, c.high);
    // The expected mark is worked out with the library's own function, since the rows have
    // different prices. Its first element is the bid.
    EXPECT_EQ(feed.get_mtm_prices().at("OGDC"), c.bid ? *c.bid : std::get<0>(stelvo::data::quote_spread::synthetic_bid_ask_from_last(*c.price)));
  }
}

TEST_F(StreamFeedState, OneBadTickEntryIsLoggedAndTheRestHandled) {
  sf::StreamFeed feed(options({"OGDC", "HBL", "LUCK"}));
  // Only LUCK needs an anchor: the OGDC and HBL entries fail while being read, and NEW is not a
  // requested symbol.
  anchor(feed, {{"LUCK", 3.0}});
  Recorder rec;
  rec.attach(feed);
  // A volume as text must be a whole number, so "12.5" fails its entry, whereas the JSON number
  // 1500.7 in the test above is cut to 1500. The bad entries come before LUCK, which shows that
  // the loop goes on after a failure.
  feed._handle_shard_message(json(R"({"type": "market_ticks", "ticks": {
      "OGDC": {"last": 1, "volume": "12.5"}, "HBL": {"last": "x"}, "LUCK": {"last": 3, "volume": "7"},
      "SKIP": "not a payload", "NEW": {"last": 9}}})"));
  ASSERT_EQ(rec.ticks.size(), 1u);
  EXPECT_EQ(rec.ticks[0].symbol, "LUCK");
  EXPECT_EQ(rec.ticks[0].volume, 7);
  EXPECT_EQ(feed.get_latest_price("NEW"), std::nullopt);  // not asked for
  EXPECT_THAT(log.text(), HasSubstr("warning Skipped the OGDC entry of a market_ticks message: invalid literal for "
                                    "a whole number: '12.5'"));
  EXPECT_THAT(log.text(), HasSubstr("warning Skipped the HBL entry of a market_ticks message"));

  // These have a wrong shape, an unhandled type or no usable type. They must pass without an
  // exception and without a tick, so the count stays at 1.
  for (const char* ignored : {R"({"type": "market_ticks", "ticks": [1]})", R"({"type": "subscribeResponse"})",
                              R"({"type": "kline", "kline": {"close": 1}})", R"({"no": "type"})", R"({"type": 5})"}) {
    feed._handle_shard_message(json(ignored));
  }
  EXPECT_EQ(rec.ticks.size(), 1u);
}

// A missing text and a null text are told apart: the first is logged as "Unknown error", the
// second as "None". The line break in each pattern makes sure nothing follows the text.
TEST_F(StreamFeedState, ErrorMessagesAreLogged) {
  sf::StreamFeed feed(options());
  feed._handle_shard_message(json(R"({"type": "error", "message": "bad token"})"));
  feed._handle_shard_message(json(R"({"type": "error"})"));
  feed._handle_shard_message(json(R"({"type": "error", "message": null})"));
  EXPECT_THAT(log.text(), HasSubstr("error WebSocket error from shard: bad token\n"));
  EXPECT_THAT(log.text(), HasSubstr("error WebSocket error from shard: Unknown error\n"));
  EXPECT_THAT(log.text(), HasSubstr("error WebSocket error from shard: None\n"));
}

TEST_F(StreamFeedState, LatestPricesAndBarHistoryReads) {
  sf::StreamFeed feed(options({"OGDC"}));
  EXPECT_TRUE(feed.get_latest_prices().empty());
  EXPECT_TRUE(feed.get_bar_history("OGDC").empty());
  feed._push_tick({.symbol = "OGDC", .price = 101.0, .volume = 1, .timestamp = session_time()});
  // An empty list of symbols asks for all prices.
  EXPECT_EQ(feed.get_latest_prices({}), (stelvo::platform::data_service::PriceMap{{"OGDC", 101.0}}));
  // The answer is keyed by the spelling that was asked for, so one price can appear under two
  // keys; a symbol without a price is left out rather than given as 0.
  EXPECT_EQ(feed.get_latest_prices({"ogdc", "OGDC", "HBL"}),
            (stelvo::platform::data_service::PriceMap{{"ogdc", 101.0}, {"OGDC", 101.0}}));
  EXPECT_EQ(feed.get_latest_price("ogdc"), 101.0);
  // The lookup ignores case but doesn't trim, so a leading space finds nothing.
  EXPECT_EQ(feed.get_latest_price(" OGDC"), std::nullopt);

  // Prices 102, 103 and 104 come at 05:15, 05:30 and 05:45, and each closes the bar before it. The
  // history then holds the bars that opened at 101, 102 and 103; the bar of 104 is still open and
  // not part of it.
  for (int i = 1; i <= 3; ++i) {
    feed._push_tick({.symbol = "OGDC", .price = 101.0 + i, .volume = 1, .timestamp = session_time() + std::chrono::minutes(15 * i)});
  }
  EXPECT_EQ(feed.get_bar_history("OGDC").size(), 3u);
  // A limit of 0 means no limit, and one above the number of bars gives what there is.
  EXPECT_EQ(feed.get_bar_history("OGDC", 0).size(), 3u);
  EXPECT_EQ(feed.get_bar_history("OGDC", 2).open, (std::vector<double>{102.0, 103.0}));
  EXPECT_EQ(feed.get_bar_history("OGDC", 10).size(), 3u);
  // A limit of -1 leaves out the oldest bar, 101, and returns the rest; it is neither refused nor
  // read as "no limit".
  EXPECT_EQ(feed.get_bar_history("OGDC", -1).open, (std::vector<double>{102.0, 103.0}));
  // Unlike the latest price, the history is looked up by the exact upper-case symbol.
  EXPECT_TRUE(feed.get_bar_history("ogdc").empty());
}

TEST_F(StreamFeedState, AddedSymbolsAreAcceptedFromThenOn) {
  sf::StreamFeed feed(options({"OGDC"}));
  // Anchored before HBL is requested, so that its single price later counts at once and doesn't
  // wait for a second one to confirm it.
  anchor(feed, {{"HBL", 50.0}});
  // Already present under another case, so nothing is added and no warning is written.
  feed.add_symbols({"ogdc"});
  EXPECT_THAT(log.text(), Not(HasSubstr("Dynamic symbol addition")));
  feed._handle_shard_message(json(R"({"type": "market_prices", "prices": {"HBL": 50}})"));
  EXPECT_EQ(feed.get_latest_price("HBL"), std::nullopt);
  feed.add_symbols({"hbl", "HBL"});
  EXPECT_THAT(log.text(), HasSubstr("warning Dynamic symbol addition not fully supported in sharded mode yet. "
                                    "Restart recommended."));
  EXPECT_EQ(feed.user_symbols(), (std::set<std::string>{"OGDC", "HBL"}));
  // The same message as before the call, now accepted: the filter reads the symbol set as it is at
  // that moment, despite the warning about a restart.
  feed._handle_shard_message(json(R"({"type": "market_prices", "prices": {"HBL": 50}})"));
  EXPECT_EQ(feed.get_latest_price("HBL"), 50.0);
}

TEST_F(StreamFeedState, VirtualTickCountsFollowTheGap) {
  struct Case {
    double gap;
    int steps;
  };
  // The gap is in seconds. The rows fit the whole seconds less one, kept between 0 and 10: 4.2
  // gives 4 - 1 = 3, 1.9 gives 0, 30 stops at 10 and a negative gap gives 0.
  for (const auto& c : std::vector<Case>{{0.0, 0}, {1.4, 0}, {1.5, 0}, {1.9, 0}, {2.0, 1}, {4.2, 3}, {5.0, 4},
                                          {11.0, 10}, {30.0, 10}, {-3.0, 0}}) {
    EXPECT_EQ(sf::virtual_tick_steps(c.gap), c.steps) << c.gap;
  }
}

TEST_F(StreamFeedState, VirtualTicksFillOnlyShortGapsInsideOneSession) {
  const Zone utc = Zone::utc();
  // Monday 6 and Friday 10 January 2025; Karachi is UTC+5.
  struct Case {
    const char* name;
    DateTime from;
    DateTime to;
    // In minutes. The gap must be strictly shorter than this: with 1, a gap of 60 s is refused and
    // one of 59 s filled.
    int interval;
    bool fill;
  };
  // The session opens at 04:30 and closes at 10:30 UTC on that Monday. The Friday and overnight
  // rows use long bars on purpose: gaps of 137 and 1082 minutes are shorter than 240 and 2880, so
  // only the closed market between the two times can refuse them.
  const std::vector<Case> cases{
      {"a few seconds in the session", DateTime::aware(utc, 2025, 1, 6, 5, 0), DateTime::aware(utc, 2025, 1, 6, 5, 0, 5), 15, true},
      {"a gap as long as the bar", DateTime::aware(utc, 2025, 1, 6, 5, 0), DateTime::aware(utc, 2025, 1, 6, 5, 1), 1, false},
      {"just under the bar", DateTime::aware(utc, 2025, 1, 6, 5, 0), DateTime::aware(utc, 2025, 1, 6, 5, 0, 59), 1, true},
      {"before the open", DateTime::aware(utc, 2025, 1, 6, 4, 29, 55), DateTime::aware(utc, 2025, 1, 6, 4, 30, 2), 15, false},
      {"after the close", DateTime::aware(utc, 2025, 1, 6, 10, 29, 55), DateTime::aware(utc, 2025, 1, 6, 10, 30, 5), 15, false},
      {"across the Friday break", DateTime::aware(utc, 2025, 1, 10, 6, 59), DateTime::aware(utc, 2025, 1, 10, 9, 16), 240, false},
      {"inside Friday's second session", DateTime::aware(utc, 2025, 1, 10, 9, 16), DateTime::aware(utc, 2025, 1, 10, 9, 17), 15, true},
      {"overnight", DateTime::aware(utc, 2025, 1, 6, 10, 29), DateTime::aware(utc, 2025, 1, 7, 4, 31), 1440 * 2, false},
      {"weekend", DateTime::aware(utc, 2025, 1, 11, 5, 0), DateTime::aware(utc, 2025, 1, 11, 5, 0, 5), 15, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sf::may_fill_gap(c.from, c.to, c.interval), c.fill) << c.name;
}

TEST_F(StreamFeedState, SeedingReadsBothKeyStylesAndKeepsTimes) {
  sf::StreamFeed feed(options());
  // Field names may be lower-case or capitalised, and numbers may come as text. A numeric open of
  // 0 counts as missing and drops its record without an error, so later bars move up: bars[3] is
  // the fifth record.
  feed.seed_historical_bars("ogdc", json(R"([
      {"timestamp": "2024-01-15T09:30:00+05:00", "open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 1234.9},
      {"Date": "2024-01-15 09:35:00", "Open": "2", "High": 3, "Low": 1, "Close": 2, "Volume": "10"},
      {"ts": " 2024-01-15 09:40:00 UTC ", "open": 2, "high": 3, "low": 1, "price": 2.5},
      {"timestamp": "2024-01-15T09:45:00Z", "open": 0, "high": 3, "low": 1, "close": 2},
      {"timestamp": "2024-01-15T09:50:00Z", "open": "0", "high": 3, "low": 1, "close": 2},
      {"timestamp": "", "open": 1, "high": 3, "low": 1, "close": 2},
      {"timestamp": 20240115, "open": 1, "high": 3, "low": 1, "close": 2}])"), 15);
  const auto bars = feed.aggregator().history_bars("OGDC");
  ASSERT_EQ(bars.size(), 5u);
  EXPECT_EQ(bars[0].timestamp.isoformat(), "2024-01-15T09:30:00+05:00");
  // A fractional volume is cut, not rounded: 1234.9 becomes 1234. A record without a volume gets
  // 0, as bars[2] shows.
  EXPECT_EQ(bars[0].volume, 1234);
  EXPECT_EQ(bars[0].trades, 0);
  EXPECT_EQ(bars[1].timestamp.isoformat(), "2024-01-15T09:35:00");  // no zone
  EXPECT_EQ(bars[1].open, 2.0);
  EXPECT_EQ(bars[1].volume, 10);
  EXPECT_EQ(bars[2].timestamp.isoformat(), "2024-01-15T09:40:00+00:00");
  // The record has no close; its "price" is used instead.
  EXPECT_EQ(bars[2].close, 2.5);
  EXPECT_EQ(bars[2].volume, 0);
  EXPECT_EQ(bars[3].open, 0.0);  // "0" as text passes the presence test
  // The number 20240115 is read as a date written without separators: midnight of that day, with
  // no zone.
  EXPECT_EQ(bars[4].timestamp.isoformat(), "2024-01-15T00:00:00");
  EXPECT_TRUE(feed.get_bar_history("ogdc").empty());
  // The bar builder's line names the normalised symbol; the provider's line below repeats the
  // caller's spelling.
  EXPECT_THAT(log.text(), HasSubstr("info Seeded 5 historical bars for OGDC"));
  EXPECT_THAT(log.text(), HasSubstr("info ✅ Seeded 5 historical bars for ogdc from stelvo_toolkit library (separate "
                                    "installation). Strategy can now evaluate immediately."));
  EXPECT_EQ(feed.get_latest_price("OGDC"), std::nullopt);  // seeded bars are no live prices
}

TEST_F(StreamFeedState, SeedingOrderLimitsAndFailures) {
  sf::StreamFeed feed({.symbols = {"OGDC"}, .max_bar_history = 500, .websocket_url = kUrl});
  Json many = Json::array();
  // Opens run from 1 to 600, so the first and last open of the result show which bars were kept:
  // the oldest 100 are dropped and 101 to 600 remain.
  for (int i = 0; i < 600; ++i) {
    many.push_back({{"timestamp", (DateTime::aware(Zone::utc(), 2024, 1, 1) + std::chrono::minutes(5 * i)).isoformat()},
                    {"open", i + 1}, {"high", i + 1}, {"low", i + 1}, {"close", i + 1}});
  }
  feed.seed_historical_bars("OGDC", many);
  auto frame = feed.get_bar_history("OGDC");
  ASSERT_EQ(frame.size(), 500u);
  EXPECT_EQ(frame.open.front(), 101.0);
  EXPECT_EQ(frame.open.back(), 600.0);

  // A bad record anywhere fails the whole call and stores nothing.
  Json twenty = Json::array();
  // The bad close sits at index 9, behind nine good records. All records must therefore be read
  // before any is stored, or those nine would be left in the history.
  for (int i = 0; i < 20; ++i) {
    twenty.push_back({{"timestamp", "2024-01-02T09:30:00Z"}, {"open", 1}, {"high", 1}, {"low", 1},
                      {"close", i == 9 ? Json("abc") : Json(1)}});
  }
  sf::StreamFeed other(options());
  try {
    other.seed_historical_bars("OGDC", twenty);
    ADD_FAILURE() << "a bad close was accepted";
  } catch (const std::invalid_argument& e) {
    // The record number in the message counts from 0, so 9 is the tenth record.
    EXPECT_THAT(e.what(), HasSubstr("Seed record 9 for OGDC cannot be read: could not convert string to float: 'abc'"));
  }
  EXPECT_TRUE(other.get_bar_history("OGDC").empty());
  EXPECT_THROW(other.seed_historical_bars("OGDC", json(R"([{"timestamp": "yesterday", "open": 1, "high": 1,
      "low": 1, "close": 1}])")), std::invalid_argument);
  // A wrong shape, here a record that is no object and below a whole that is no array, raises
  // TypeError, while an unreadable value raises invalid_argument.
  EXPECT_THROW(other.seed_historical_bars("OGDC", json(R"([5])")), stelvo::platform::errors::TypeError);
  EXPECT_THROW(other.seed_historical_bars("OGDC", json(R"({"open": 1})")), stelvo::platform::errors::TypeError);

  // Nothing usable: the provider's line with 0, the builder's none.
  log.clear();
  other.seed_historical_bars("OGDC", Json::array());
  EXPECT_THAT(log.text(), HasSubstr("✅ Seeded 0 historical bars for OGDC"));
  // The provider's own line has a sign between "info" and "Seeded", so this pattern can match only
  // the bar builder's line.
  EXPECT_THAT(log.text(), Not(HasSubstr("info Seeded 0")));

  // Newest first stays newest first; seeding twice stores twice; live bars go behind.
  sf::StreamFeed order(options());
  const Json two = json(R"([{"timestamp": "2025-01-06T05:30:00Z", "open": 2, "high": 2, "low": 2, "close": 2},
                            {"timestamp": "2025-01-06T05:15:00Z", "open": 1, "high": 1, "low": 1, "close": 1}])");
  // Seeding neither sorts nor removes duplicates, so the caller decides the order and must not
  // seed the same bars twice.
  order.seed_historical_bars("OGDC", two);
  order.seed_historical_bars("OGDC", two);
  order._push_tick({.symbol = "OGDC", .price = 3.0, .volume = 1, .timestamp = DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 31)});
  // Closes the bar of 05:30 that opened at 3 and puts it behind the seeded ones; the bar of 4
  // stays open and is not in the history. The opens are thus 2, 1, 2, 1, 3.
  order._push_tick({.symbol = "OGDC", .price = 4.0, .volume = 1, .timestamp = DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 45)});
  EXPECT_EQ(order.get_bar_history("OGDC").open, (std::vector<double>{2, 1, 2, 1, 3}));
}
