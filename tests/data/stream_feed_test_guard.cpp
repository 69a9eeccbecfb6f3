// The price guard on the stream provider's two message readers: prices far from their
// anchor, booleans, extremes and a glitch as the first price reach no tick, latest price,
// mark or bar; a new level is taken after confirmation, with a line; a pulse is judged
// before virtual ticks are made toward it; ticks stamped far from now are skipped. Every
// case runs on both roads (the reader of the hot messages, and the general road a NaN
// member sends a message down), which must agree.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/stream_feed_test_support.hpp"

namespace {

using namespace stelvo::test::stream;
using namespace std::chrono_literals;
using testing::HasSubstr;

const char* kUrl = "ws://127.0.0.1:9/ws/market";

// One provider on one road, its clock inside Monday's session, and all it showed.
struct Road {
  Road(bool fast, std::vector<std::string> symbols, const std::map<std::string, double>& anchors = {})
      : fast(fast),
        clock(std::make_shared<dt::FixedClock>(session_time())),
        feed({.symbols = std::move(symbols), .websocket_url = kUrl, .clock = clock}) {
    anchor(feed, anchors);
    rec.attach(feed);
  }

  // Sends `text` on this road, then moves the clock on by `step`.
  void send(const std::string& text, dt::Duration step = 1s) {
    feed._handle_shard_text(fast ? text : general(text), pulses);
    clock->advance(step);
  }

  // Every price the provider showed anywhere: ticks (with their optional figures), closed
  // and open bars, latest prices and marks.
  std::vector<double> shown() const {
    std::vector<double> out;
    for (const auto& t : rec.ticks) {
      out.push_back(t.price);
      for (const auto& v : {t.high, t.low, t.bid, t.ask}) {
        if (v) out.push_back(*v);
      }
    }
    for (const auto& b : rec.bars) out.insert(out.end(), {b.open, b.high, b.low, b.close});
    for (const auto& [symbol, price] : const_cast<sf::StreamFeed&>(feed).get_latest_prices()) {
      out.push_back(price);
      const auto* bar = feed.aggregator().get_current_bar(symbol);
      if (bar != nullptr) out.insert(out.end(), {bar->open, bar->high, bar->low, bar->close});
    }
    for (const auto& [symbol, mark] : const_cast<sf::StreamFeed&>(feed).get_mtm_prices()) out.push_back(mark);
    return out;
  }

  std::vector<double> tick_prices() const {
    std::vector<double> out;
    for (const auto& t : rec.ticks) out.push_back(t.price);
    return out;
  }

  bool fast;
  std::shared_ptr<dt::FixedClock> clock;
  sf::StreamFeed feed;
  sf::PricePulses pulses;
  Recorder rec;
};

std::string prices(double price) {
  return fmt::format(R"({{"type": "market_prices", "prices": {{"OGDC": {}}}}})", price);
}

// A tick message of OGDC at `price`, stamped `at` when given.
std::string tick(double price, std::optional<DateTime> at = std::nullopt) {
  const std::string time =
      at ? fmt::format(R"(, "timestamp_ms": {})", static_cast<long long>(at->timestamp() * 1000.0)) : "";
  return fmt::format(R"({{"type": "market_ticks", "ticks": {{"OGDC": {{"last": {}, "volume": 5{}}}}}}})", price,
                     time);
}

bool within_band(double price, double anchor) { return std::fabs(price - anchor) <= std::max(anchor * 0.5, 2.0); }

class StreamFeedGuard : public testing::Test {
 protected:
  LogCapture log;
  ScopedEnv virtual_ticks{"KORVANE_VIRTUAL_TICKS", "1"};
};

}  // namespace

// The faults as they were seen: each far price booked a trade once. Between two prices at
// the anchor, the message carrying it gives the ticks listed (none, or one with the far
// figures left out), and nothing the provider shows lies outside the anchor's band.
TEST_F(StreamFeedGuard, FarPricesReachNoTickMarkOrBarOnEitherRoad) {
  struct Case {
    const char* name;
    double anchor;
    std::string message;
    std::size_t ticks;
  } cases[] = {
      {"a tick of text \"1e300\"", 99.0, R"({"type": "market_ticks", "ticks": {"OGDC": {"last": "1e300"}}})", 0},
      {"a thousand times the price", 99.0, tick(98800.0), 0},
      {"a thousandth of the price", 99.0, tick(0.1), 0},
      {"the largest double in a price message", 99.0, prices(1.7e308), 0},
      {"true among prices, by a Re 1.50 share", 1.5, R"({"type": "market_prices", "prices": {"OGDC": true}})", 0},
      {"true as a tick's price", 1.5, R"({"type": "market_ticks", "ticks": {"OGDC": {"last": true}}})", 0},
      {"false, a list and an object as prices", 1.5,
       R"({"type": "market_prices", "prices": {"OGDC": false, " OGDC": [1], "ogdc ": {"p": 1}}})", 0},
      {"a far bid and ask: the synthetic pair", 99.0,
       R"({"type": "market_prices", "prices": {"OGDC": 99}, "bid": {"OGDC": 1e300}, "ask": {"OGDC": "0.001"}})", 1},
      {"a far high, low and bid on a tick: left out", 99.0,
       R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 99, "high": 1e300, "low": 0.01, "bid": "98800"}}})", 1},
  };
  for (const auto& c : cases) {
    for (bool fast : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fast ? " (fast road)" : " (general road)"));
      Road road(fast, {"OGDC"}, {{"OGDC", c.anchor}});
      road.send(prices(c.anchor));
      const std::size_t before = road.rec.ticks.size();
      road.send(c.message);
      EXPECT_EQ(road.rec.ticks.size() - before, c.ticks);
      road.send(prices(c.anchor), 20min);  // closes the bar
      road.send(prices(c.anchor));
      ASSERT_FALSE(road.rec.bars.empty());
      for (double shown : road.shown()) EXPECT_TRUE(within_band(shown, c.anchor)) << shown;
      EXPECT_EQ(road.feed.get_latest_price("OGDC"), c.anchor);
      EXPECT_FALSE(road.feed.price_level_pending("OGDC"));
    }
  }
}

TEST_F(StreamFeedGuard, AFarPriceIsSaidOncePerSymbolAndDayAndCounted) {
  Road road(true, {"OGDC", "HBL"}, {{"OGDC", 99.0}, {"HBL", 250.0}});
  road.send(R"({"type": "market_prices", "prices": {"OGDC": 98800, "HBL": 1e300}})");
  road.send(R"({"type": "market_prices", "prices": {"OGDC": 0.1, "HBL": 250}})");
  road.send(prices(99.0));
  EXPECT_EQ(road.feed.refused_price_count(), 3u);
  const auto lines = log.lines();
  const auto said = std::count_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.find("is not used") != std::string::npos; });
  EXPECT_EQ(said, 2);
  EXPECT_THAT(log.text(), HasSubstr("warning OGDC: price 98800.0 at 2025-01-06T05:00:00+00:00 is not used: it lies "
                                    "more than max(50%, Rs 2) from the anchor 99.0. Further such prices of OGDC "
                                    "today are counted without a line.\n"));
  EXPECT_THAT(log.text(), HasSubstr("warning HBL: price 1e+300 at 2025-01-06T05:00:00+00:00 is not used"));
  road.clock->advance(24h);
  road.send(prices(0.1));
  EXPECT_THAT(log.text(), HasSubstr("warning OGDC: price 0.1 at 2025-01-07T05:00:03+00:00 is not used"));
}

// A glitch as the day's first price: refused against the seeded close; without any anchor,
// held, and dropped when the next price does not confirm it; the next day's first price
// is judged against the day before.
TEST_F(StreamFeedGuard, AGlitchAsTheFirstPriceIsNeverUsed) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast road" : "general road");
    Road seeded(fast, {"OGDC"}, {{"OGDC", 99.0}});
    seeded.send(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": "1e300"}}})");
    seeded.send(prices(99.2));
    EXPECT_EQ(seeded.tick_prices(), std::vector<double>{99.2});

    Road bare(fast, {"OGDC"});
    bare.send(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": "1e300", "volume": 989}}})");
    EXPECT_TRUE(bare.feed.price_level_pending("OGDC"));
    bare.send(tick(99.0));
    EXPECT_EQ(bare.feed.get_latest_price("OGDC"), std::nullopt) << "one price is not yet a market";
    bare.send(tick(99.5));
    // The held price comes first, as it arrived; the glitch never.
    EXPECT_EQ(bare.tick_prices(), (std::vector<double>{99.0, 99.5}));
    EXPECT_EQ(bare.feed.aggregator().get_current_bar("OGDC")->volume, 10);
    EXPECT_FALSE(bare.feed.price_level_pending("OGDC"));
    EXPECT_EQ(bare.feed.refused_price_count(), 1u);

    bare.clock->advance(24h);
    bare.send(prices(0.1));
    bare.send(prices(99.9));
    EXPECT_EQ(bare.tick_prices(), (std::vector<double>{99.0, 99.5, 99.9}));
  }
  EXPECT_THAT(log.text(), HasSubstr("OGDC has no anchor yet and no second price within 10% of it followed"));
}

// A real move beyond the band (a gap over days, a bonus issue): three prices in a row that
// agree make the new level, with a line. Orders wait meanwhile; no virtual tick draws a
// line from the old level to the new one.
TEST_F(StreamFeedGuard, ANewLevelIsTakenAfterThreeAgreeingPricesWithALine) {
  std::vector<std::vector<double>> ticks;
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast road" : "general road");
    Road road(fast, {"OGDC"}, {{"OGDC", 100.0}});
    road.send(prices(100.0), 5s);
    std::vector<bool> pending;
    for (double p : {33.4, 33.5, 33.3}) {
      road.send(prices(p), 5s);
      pending.push_back(road.feed.price_level_pending("OGDC"));
    }
    EXPECT_EQ(pending, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(road.feed.get_latest_price("OGDC"), 33.3);
    road.send(prices(33.6), 5s);
    // 100, then 33.3 taken as the new level (no path from 100), then four virtual ticks
    // from 33.3 toward 33.6 and 33.6 itself.
    const auto shown = road.tick_prices();
    ASSERT_EQ(shown.size(), 7u);
    EXPECT_EQ(shown[0], 100.0);
    EXPECT_EQ(shown[1], 33.3);
    for (std::size_t i = 2; i < 6; ++i) EXPECT_TRUE(shown[i] > 33.3 && shown[i] < 33.6) << shown[i];
    EXPECT_EQ(shown[6], 33.6);
    ticks.push_back(shown);
  }
  EXPECT_EQ(ticks[0], ticks[1]);
  EXPECT_THAT(log.text(), HasSubstr("warning OGDC: new price level 33.3 at 2025-01-06T05:00:15+00:00 accepted: 3 "
                                    "prices in a row within 10% of one another lay far from the anchor 100.0, which "
                                    "moves to it.\n"));
}

// A price pulse is judged first: a refused one gets no virtual ticks toward it and does
// not become the previous pulse, so the next usable pulse interpolates from the last one.
TEST_F(StreamFeedGuard, APulseIsJudgedBeforeVirtualTicksAreMadeTowardIt) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast road" : "general road");
    Road road(fast, {"OGDC"}, {{"OGDC", 100.0}});
    road.send(R"({"type": "hb", "prices": {"OGDC": 100}})", 5s);
    road.send(R"({"type": "hb", "prices": {"OGDC": "1e300"}})", 5s);
    road.send(R"({"type": "hb", "prices": {"OGDC": 101}})", 5s);
    const auto shown = road.tick_prices();
    // 100, nine virtual ticks over the 10 s from it, then 101.
    ASSERT_EQ(shown.size(), 11u);
    for (std::size_t i = 1; i < 10; ++i) EXPECT_NEAR(shown[i], 100.0 + static_cast<double>(i) / 10.0, 1e-9) << i;
    EXPECT_EQ(shown.back(), 101.0);
  }
}

// Ticks stamped more than 5 minutes ahead of the provider's clock, or before the current
// PSX day began (midnight in Karachi, 19:00 UTC the day before), never trade: skipped,
// counted, and said once per kind and day. Inside that window the bar builder's rules stay.
TEST_F(StreamFeedGuard, TicksStampedFarFromNowAreSkippedCountedAndSaidOncePerKind) {
  const DateTime now = session_time();
  const DateTime midnight = DateTime::aware(Zone::utc(), 2025, 1, 5, 19, 0);
  struct Case {
    const char* name;
    DateTime at;
    bool used;
  } cases[] = {
      {"ten years ahead", DateTime::aware(Zone::utc(), 2036, 12, 15, 6, 15), false},
      {"thirty years back", DateTime::aware(Zone::utc(), 1996, 12, 25, 6, 15), false},
      {"five minutes ahead", now + 5min, true},
      {"a moment more", now + 5min + 1ms, false},
      {"the day's first moment", midnight, true},
      {"the day before", midnight - 1ms, false},
      {"a minute ago: a late tick for the open bar", now - 1min, true},
  };
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast road" : "general road");
    log.clear();
    Road road(fast, {"OGDC"}, {{"OGDC", 100.0}});
    std::size_t used = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t before = road.rec.ticks.size();
      road.send(tick(100.0, c.at), 0s);
      road.send(tick(100.0, c.at), 0s);  // the same again: counted, not said again
      EXPECT_EQ(road.rec.ticks.size() - before, c.used ? 2u : 0u);
      used += c.used ? 2 : 0;
    }
    EXPECT_EQ(road.feed.skipped_ticks(), (sf::StreamFeed::SkippedTicks{.ahead = 4, .before_today = 4}));
    EXPECT_EQ(road.rec.ticks.size(), used);
    EXPECT_THAT(log.text(), HasSubstr("warning Skipped a tick of OGDC stamped 2036-12-15T06:15:00+00:00: more than 5 "
                                      "minutes ahead of the provider's clock (2025-01-06T05:00:00+00:00). Further "
                                      "such ticks today are counted without a line.\n"));
    EXPECT_THAT(log.text(), HasSubstr("warning Skipped a tick of OGDC stamped 1996-12-25T06:15:00+00:00: before the "
                                      "start of the current PSX day (2025-01-05T19:00:00+00:00). Further such ticks "
                                      "today are counted without a line.\n"));
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Skipped a tick") != std::string::npos; }),
              2);
    // The ticks inside the window keep the bar builder's rules: the first opened the bar
    // of 10:00 (Karachi), the earlier ones were folded into it as late ticks.
    EXPECT_TRUE(road.rec.bars.empty());
    ASSERT_NE(road.feed.aggregator().get_current_bar("OGDC"), nullptr);
    EXPECT_EQ(road.feed.aggregator().get_current_bar("OGDC")->ts, now);
    EXPECT_EQ(road.feed.aggregator().get_current_bar("OGDC")->trades, static_cast<std::int64_t>(used));
    // The next day says it again.
    road.clock->advance(24h);
    road.send(tick(100.0, DateTime::aware(Zone::utc(), 2036, 12, 15, 6, 15)));
    EXPECT_THAT(log.text(), HasSubstr("ahead of the provider's clock (2025-01-07T05:00:00+00:00)"));
  }
}

// A stamp that is a number past every date-time (years 33658, ±10^20 ms) is far from now
// as well: skipped, counted and said as the ticks above, never taken for the receipt time.
// A stamp that is no number still costs the tick its time only.
TEST_F(StreamFeedGuard, StampsPastEveryDateTimeAreSkippedNotTakenForNow) {
  const auto stamped = [](std::string_view ms) {
    return fmt::format(R"({{"type": "market_ticks", "ticks": {{"OGDC": {{"last": 100, "volume": 5, "timestamp_ms": {}}}}}}})",
                       ms);
  };
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast road" : "general road");
    log.clear();
    Road road(fast, {"OGDC"}, {{"OGDC", 100.0}});
    road.send(stamped("1000000000000000"), 0s);
    road.send(stamped("99999999999999999999"), 0s);
    road.send(stamped("-99999999999999999999"), 0s);
    EXPECT_TRUE(road.rec.ticks.empty());
    EXPECT_EQ(road.feed.skipped_ticks(), (sf::StreamFeed::SkippedTicks{.ahead = 2, .before_today = 1}));
    EXPECT_THAT(log.text(), HasSubstr("warning Skipped a tick of OGDC stamped 1000000000000000.0 ms since 1970: more "
                                      "than 5 minutes ahead of the provider's clock"));
    EXPECT_THAT(log.text(), HasSubstr("warning Skipped a tick of OGDC stamped -1e+20 ms since 1970: before the "
                                      "start of the current PSX day"));
    road.send(stamped(R"("soon")"), 0s);
    ASSERT_EQ(road.rec.ticks.size(), 1u) << "a stamp that is no number takes the receipt time";
    EXPECT_EQ(road.rec.ticks[0].timestamp, session_time());
  }
}

// Streams of a real price over days (moves within the daily limit, days at the limit,
// gaps, bonus issues), as prices and ticks, with glitches mixed in: far numbers, numbers as
// text ("1e300"), booleans, extremes, one or two in a row, now and then as a day's first
// price. No glitch reaches a tick, a bar, a latest price or a mark, on either road; the
// roads agree; every real price is used at once, or after the confirmation a new level
// needs, which is said.
TEST_F(StreamFeedGuard, GeneratedStreamsShowNoGlitchAndLoseNoRealMove) {
  std::mt19937_64 random(61);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto chance = [&](double p) { return unit(random) < p; };
  int levels = 0;
  for (int stream = 0; stream < 60; ++stream) {
    SCOPED_TRACE(stream);
    // The stream as texts with the clock step after each, and what each real price is.
    std::vector<std::pair<std::string, dt::Duration>> texts;
    std::vector<double> reals;
    double open = std::exp(std::log(1.2) + unit(random) * std::log(2000.0));
    const bool seeded = chance(0.5);
    const double seed = open;
    for (int day = 0; day < 6; ++day) {
      const double limit = open < 10.0 ? 1.0 : open * 0.1;
      double real = open;
      for (int i = 0; i < 30; ++i) {
        // Without a seeded close, glitches start once two real prices made the anchor: two
        // equal glitches first would confirm each other, as two real prices do.
        if (chance(i == 0 ? 0.3 : 0.06) && (seeded || day > 0 || i > 1)) {
          const int count = chance(0.5) ? 2 : 1;
          for (int k = 0; k < count; ++k) {
            switch (static_cast<int>(unit(random) * 4)) {
              case 0: texts.push_back({prices(real * 1000.0), 1s}); break;
              case 1: texts.push_back({R"({"type": "market_ticks", "ticks": {"OGDC": {"last": "1e300"}}})", 1s}); break;
              case 2: texts.push_back({R"({"type": "market_prices", "prices": {"OGDC": true}})", 1s}); break;
              default: texts.push_back({prices(1.7e308), 1s}); break;
            }
          }
        }
        const bool as_tick = chance(0.5);
        texts.push_back({as_tick ? tick(real) : prices(real), 2s});
        reals.push_back(real);
        const double step = (unit(random) * 2.0 - 1.0) * limit * 0.05;
        real = std::clamp(std::round((real + step) * 100.0) / 100.0, std::max(0.01, open - limit), open + limit);
      }
      // The next session opens within the limit of this close, or after a bonus issue
      // (halved, or cut to a third), or after a gap at the limit over three sessions.
      texts.back().second = 24h - 2s * 30;
      const double close = reals.back();
      const double close_limit = close < 10.0 ? 1.0 : close * 0.1;
      const double pick = unit(random);
      open = pick < 0.1   ? close / 2.0
             : pick < 0.2 ? close / 3.0
             : pick < 0.3 ? close + 3.0 * close_limit
                          : std::max(0.01, close + (unit(random) * 2.0 - 1.0) * close_limit);
      open = std::round(open * 100.0) / 100.0;
    }

    std::vector<std::vector<double>> shown;
    for (bool fast : {true, false}) {
      log.clear();
      Road road(fast, {"OGDC"}, seeded ? std::map<std::string, double>{{"OGDC", seed}} : std::map<std::string, double>{});
      for (const auto& [text, step] : texts) road.send(text, step);
      // Every price shown is a real one (virtual ticks lie between two real ones).
      const double low = *std::min_element(reals.begin(), reals.end());
      const double high = *std::max_element(reals.begin(), reals.end());
      for (double p : road.shown()) EXPECT_TRUE(p >= low * 0.999 && p <= high * 1.001) << p;
      // Real prices are never lost for long: all but those a confirmation held back.
      std::size_t used = 0;
      for (const auto& t : road.rec.ticks) used += std::find(reals.begin(), reals.end(), t.price) != reals.end();
      const auto lines = log.lines();
      const auto new_levels = static_cast<std::size_t>(std::count_if(
          lines.begin(), lines.end(), [](const std::string& l) { return l.find("new price level") != std::string::npos; }));
      EXPECT_GE(used + 2 * new_levels + (seeded ? 0 : 1) + 2, reals.size());
      EXPECT_EQ(road.feed.get_latest_price("OGDC"), reals.back());
      levels += static_cast<int>(new_levels);
      shown.push_back(road.tick_prices());
    }
    EXPECT_EQ(shown[0], shown[1]);
  }
  EXPECT_GT(levels, 0) << "the streams hold moves that need confirmation";
}
