// Prices far from the market reach no fill: the shipped engine on the live stream provider
// (closed bars run a strategy whose orders take the provider's prices), orders while a new
// price level waits, order figures that are not finite, the signal fill's last check, and
// the engine's own price roads (the intraday window's last trade, a company snapshot).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "batch_fixture.hpp"
#include "order_fixture.hpp"
#include "stelvo/data/stream_feed.hpp"

namespace stelvo::test::engine::orders {
namespace {

using namespace std::chrono_literals;
using data::stream_feed::PricePulses;
using data::stream_feed::StreamFeed;

const char* kNoPrice = "Unable to determine execution price for HBL";

// Buys when flat and sells what is held, on every closed bar.
class EveryBarStrategy : public strategy_api::BaseStrategy {
 public:
  platform::frames::SignalFrame generate_signals(const BarFrame& t) override {
    return platform::frames::SignalFrame::from_bars(t);
  }
  std::string generate_signal(const std::string&, const BarFrame&) override {
    buy_next = !buy_next;
    return buy_next ? "BUY" : "SELL";
  }
  bool buy_next = false;
};

// The live stream provider of HBL (1-minute bars) on the test clock, fed message texts as
// the connection's receive loop hands them on, with the engine's stream callbacks wired
// as the stream loop wires them.
struct Stream {
  Stream(const std::shared_ptr<FixedClock>& clock, std::optional<double> seeded_close)
      : feed(std::make_shared<StreamFeed>(data::stream_feed::StreamFeedOptions{
            .symbols = {"HBL"}, .interval_minutes = 1, .websocket_url = "ws://127.0.0.1:9/ws/market", .clock = clock})),
        clock(clock) {
    if (seeded_close) {
      feed->seed_historical_bars(
          "HBL", Json::array({Json{{"timestamp", "2025-01-03"}, {"open", *seeded_close}, {"high", *seeded_close},
                                   {"low", *seeded_close}, {"close", *seeded_close}}}));
    }
  }
  void wire(ce::TradingEngine& engine) {
    feed->on_bar_close([e = &engine](const data::bar_records::AggregatedBar& bar) { e->_on_websocket_bar_close(bar); });
    feed->on_raw_tick([e = &engine](const data::bar_records::TickData& tick) { e->_on_backend_heartbeat_tick(tick); });
  }
  void send(const std::string& text, std::chrono::seconds step = 20s) {
    feed->_handle_shard_text(text, pulses);
    clock->advance(step);
  }

  std::shared_ptr<StreamFeed> feed;
  std::shared_ptr<FixedClock> clock;
  PricePulses pulses;
};

std::string prices(double price) {
  return fmt::format(R"({{"type": "market_prices", "prices": {{"HBL": {}}}}})", price);
}
std::string tick(const std::string& last) {
  return fmt::format(R"({{"type": "market_ticks", "ticks": {{"HBL": {{"last": {}, "volume": 989}}}}}})", last);
}

class PriceGuardTest : public OrderTest {
 protected:
  PriceGuardTest() { clock->set(DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 10, 0)); }

  // The shipped engine in stream mode on `stream`, trading on every closed bar.
  std::unique_ptr<ce::TradingEngine> stream_engine(Stream& stream, const std::string& bot) {
    auto config = config_with(0.0, 0.0015, 1'000'000.0);
    config->position_notional = 100'000.0;
    auto engine = make_engine(stream.feed, config, std::make_shared<EveryBarStrategy>(), {"HBL"}, bot);
    stream.wire(*engine);
    return engine;
  }

  // Every price the engine booked or valued with: trade prices, position marks, last seen.
  static std::vector<double> used_prices(ce::TradingEngine& engine) {
    std::vector<double> out;
    for (const auto& t : engine.portfolio->get_trades(10'000)) out.push_back(t.price);
    for (const auto& p : engine.portfolio->get_valuation().positions) out.push_back(p.current_price);
    for (const auto& [symbol, price] : engine._last_seen_price) out.push_back(price);
    return out;
  }
};

// The faults as they were booked: a "1e300" tick filled a sell at 9.995e+299, a tick 1000
// times the price a sell at 98,750, one 1000 times lower a buy at 0.10, and true a sell at
// 1.0. Each glitch here comes as the first tick of a new minute, so it closes the bar and
// is the latest price when the strategy's order looks for one.
TEST_F(PriceGuardTest, StreamGlitchesAtABarCloseFillNothing) {
  const std::string glitches[] = {R"("1e300")", "98800", "0.1", "true", "1.7e308"};
  int n = 0;
  for (const auto& glitch : glitches) {
    SCOPED_TRACE(glitch);
    Stream stream(clock, 99.0);
    auto engine = stream_engine(stream, "glitch" + std::to_string(n++));
    for (int minute = 0; minute < 6; ++minute) {
      stream.send(prices(99.0 + minute * 0.1));
      stream.send(prices(99.05 + minute * 0.1));
      stream.send(minute % 2 == 1 ? tick(glitch) : prices(99.1 + minute * 0.1));
    }
    const auto trades = engine->portfolio->get_trades(100);
    EXPECT_GE(trades.size(), 3u) << console.text();
    for (double p : used_prices(*engine)) EXPECT_TRUE(p > 98.0 && p < 101.0) << p;
    EXPECT_FALSE(console.contains("e+299")) << console.text();
    EXPECT_GT(engine->portfolio->get_summary().cash, 850'000.0);
    EXPECT_LT(engine->portfolio->get_summary().cash, 1'000'001.0);
  }
}

// Generated streams (prices and ticks, moves within the daily limit, a gap or a bonus
// issue between days) with glitches mixed in: whatever the strategy trades, every fill,
// mark and last seen price is a real price of the stream (within its spread).
TEST_F(PriceGuardTest, GeneratedStreamsWithGlitchesFillOnlyRealPrices) {
  std::mt19937_64 random(1996);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto chance = [&](double p) { return unit(random) < p; };
  std::size_t fills = 0;
  for (int stream_no = 0; stream_no < 12; ++stream_no) {
    SCOPED_TRACE(stream_no);
    clock->set(DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 10, 0));
    double open = std::round(std::exp(std::log(5.0) + unit(random) * std::log(400.0)) * 100.0) / 100.0;
    const bool seeded = chance(0.5);
    Stream stream(clock, seeded ? std::optional<double>(open) : std::nullopt);
    auto engine = stream_engine(stream, "gen" + std::to_string(stream_no));
    std::vector<double> reals;
    for (int day = 0; day < 3; ++day) {
      const double limit = open < 10.0 ? 1.0 : open * 0.1;
      double real = open;
      for (int i = 0; i < 45; ++i) {
        if (chance(0.12) && (seeded || day > 0 || i > 1)) {
          const int count = chance(0.5) ? 2 : 1;
          for (int k = 0; k < count; ++k) {
            const double pick = unit(random);
            stream.send(pick < 0.25   ? tick(fmt::format("{}", real * 1000.0))
                        : pick < 0.5  ? tick(R"("1e300")")
                        : pick < 0.75 ? tick("true")
                                      : prices(real / 1000.0),
                        0s);
          }
        }
        stream.send(chance(0.5) ? prices(real) : tick(fmt::format("{}", real)));
        reals.push_back(real);
        real = std::clamp(std::round((real + (unit(random) * 2.0 - 1.0) * limit * 0.05) * 100.0) / 100.0,
                          std::max(0.01, open - limit), open + limit);
      }
      const double close = reals.back();
      clock->advance(24h - 45 * 20s);
      const double pick = unit(random);
      open = pick < 0.15 ? close / 2.0 : pick < 0.3 ? close / 3.0 : close * (1.0 + (unit(random) - 0.5) * 0.2);
      open = std::round(open * 100.0) / 100.0;
    }
    const double low = *std::min_element(reals.begin(), reals.end());
    const double high = *std::max_element(reals.begin(), reals.end());
    for (double p : used_prices(*engine)) EXPECT_TRUE(p >= low * 0.99 && p <= high * 1.01) << p;
    fills += engine->portfolio->get_trades(10'000).size();
  }
  EXPECT_GT(fills, 50u) << "the strategy traded all along";
}

// While a new level waits for confirmation the latest price is stale: an order gets the
// refusal of an order without a price, whatever it was given; the level confirmed, it fills.
TEST_F(PriceGuardTest, AnOrderWaitsWhileANewLevelAwaitsConfirmation) {
  Stream stream(clock, 100.0);
  auto engine = make_engine(stream.feed, config_with(0.0, 0.0));
  stream.send(prices(100.0));
  EXPECT_EQ(engine->execute_order("HBL", "BUY", 10)["success"], true);
  stream.send(prices(300.0));
  EXPECT_TRUE(stream.feed->price_level_pending("HBL"));
  const Json waiting = engine->execute_order("HBL", "BUY", 10);
  EXPECT_EQ(waiting["error"], kNoPrice);
  EXPECT_EQ(waiting["execution_price"], 0.0);
  stream.send(prices(301.0));
  stream.send(prices(302.0));
  EXPECT_FALSE(stream.feed->price_level_pending("HBL"));
  const Json filled = engine->execute_order("HBL", "BUY", 10);
  ASSERT_EQ(filled["success"], true) << filled.dump();
  EXPECT_NEAR(filled["execution_price"].get<double>(), 302.15, 1e-9);

  // A given price far from the market is no price either; one near it is taken as given.
  EXPECT_EQ(engine->execute_order("HBL", "SELL", 10, {.price = 1e300})["error"], kNoPrice);
  EXPECT_EQ(engine->execute_order("HBL", "SELL", 10, {.price = 3.02})["error"], kNoPrice);
  EXPECT_EQ(engine->execute_order("HBL", "SELL", 10, {.price = 305.0})["execution_price"], 305.0);
  EXPECT_EQ(engine->portfolio->get_trades(10).size(), 3u);
}

// A price, notional or commission that is not finite refuses the order as one without a
// price, before the booking: no trade, no console line, no last seen price. (A price of
// 1.7e308 once overflowed its fees, the booking refused it, and the sell came a bar later.)
TEST_F(PriceGuardTest, OrderFiguresThatAreNotFiniteGetTheNoPriceRefusal) {
  struct Case {
    const char* name;
    const char* side;
    double price;
    std::int64_t quantity;
    double commission_per_share;
  } cases[] = {
      {"a buy at the largest double", "BUY", 1.7e308, 10, 0.0},
      {"a sell at the largest double", "SELL", 1.7e308, 10, 0.0},
      {"a notional past the largest double", "SELL", 1e305, 10'000, 0.0},
      {"a commission past the largest double", "SELL", 100.0, 10, 1e308},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_with(0.0, 0.0015);
    config->commission_per_share = c.commission_per_share;
    config->allow_short = true;
    auto engine = make_engine(std::make_shared<BareService>(), config, nullptr, {"HBL"}, "nf" + std::to_string(n++));
    platform::console::CaptureConsole lines;
    const Json result = engine->execute_order("HBL", c.side, c.quantity, {.price = c.price});
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], kNoPrice);
    EXPECT_EQ(result["execution_price"], 0.0);
    EXPECT_EQ(result["quantity"], 0);
    EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
    EXPECT_TRUE(engine->_last_seen_price.empty());
    EXPECT_FALSE(lines.contains("✅")) << lines.text();
  }
}

class SignalPriceTest : public PriceGuardTest {
 protected:
  static ce::SignalSnapshot signal(const char* side, double price) {
    return ce::SignalSnapshot{.symbol = "HBL",
                              .side = side,
                              .strategy_signal = side,
                              .bias = side,
                              .generated_at = DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 11, 0),
                              .signal_price = price,
                              .vwap = price,
                              .target_qty = 10};
  }
};

// The signal fill makes the same last check: a price far from the engine's anchor, one
// that waits for confirmation, or figures that are not finite give the no-price refusal
// as a note and an event, and nothing is booked.
TEST_F(SignalPriceTest, ASignalFillRefusesAPriceAnOrderWouldRefuse) {
  auto engine = make_engine(std::make_shared<BareService>(), config_with(5.0, 0.0015), nullptr, {"HBL"}, "fill");
  const DateTime now = DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 11, 0);
  ASSERT_EQ(engine->admit_price("HBL", 100.0, now, 100.0), 100.0);
  struct Case {
    const char* name;
    double price;
    bool waiting;  // a far price was taken in just before
  } cases[] = {
      {"the largest double", 1.7e308, false},
      {"a thousand times the anchor", 100'000.0, false},
      {"near the anchor, but a new level waits", 101.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.waiting) {
      EXPECT_EQ(engine->admit_price("HBL", 400.0, now), std::nullopt);
    }
    auto s = signal("BUY", c.price);
    Json summary = Json{{"symbol", "HBL"}, {"executed_qty", 0}};
    std::map<std::string, std::int64_t> positions;
    std::map<std::string, double> cash{{"value", 1e9}};
    const Json result = engine->_execute_signal(s, summary, now, positions, cash);
    EXPECT_TRUE(result["trade"].is_null());
    EXPECT_EQ(summary["note"], "unable_to_determine_execution_price_for_hbl");
    EXPECT_EQ(summary["requested_qty"], 10);
    EXPECT_EQ(summary["executed_qty"], 0);
    EXPECT_EQ(cash.at("value"), 1e9);
  }
  EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
  const auto events = log_lines(*engine, "system");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "order_rejected");
  EXPECT_EQ(events[0]["message"], kNoPrice);
  // Confirmed, the new level fills.
  EXPECT_EQ(engine->admit_price("HBL", 401.0, now), std::nullopt);
  EXPECT_EQ(engine->admit_price("HBL", 402.0, now), 402.0);
  auto s = signal("BUY", 402.0);
  Json summary = Json::object();
  std::map<std::string, std::int64_t> positions;
  std::map<std::string, double> cash{{"value", 1e9}};
  EXPECT_FALSE(engine->_execute_signal(s, summary, now, positions, cash)["trade"].is_null());
}

// A company snapshot's price far from its own previous close is no price; a snapshot near
// it, or the next one once the engine holds an anchor, prices the order.
TEST_F(PriceGuardTest, ACompanySnapshotFarFromItsPreviousCloseIsNoPrice) {
  auto rest = std::make_shared<RestService>();
  rest->snapshots["HBL"] = Json{{"current", 98800.0}, {"ldcp", 99.0}};
  auto engine = make_engine(rest, config_with(0.0, 0.0));
  EXPECT_EQ(engine->execute_order("HBL", "BUY", 10)["error"], kNoPrice);
  rest->snapshots["HBL"] = Json{{"current", "99.5"}, {"ldcp", 99.0}};
  const Json filled = engine->execute_order("HBL", "BUY", 10);
  ASSERT_EQ(filled["success"], true) << filled.dump();
  EXPECT_NEAR(filled["execution_price"].get<double>(), 99.55, 1e-9);
}

}  // namespace

// ---- The batch cycle's intake ----

namespace {

// The window's last trade far from the others: the symbol has no price that cycle and no
// signal is formed at it; the window's median anchors the symbol, and the next cycle's
// real price forms the signal.
TEST_F(BatchTest, AFarLastTradePricesNothingAndFormsNoSignal) {
  auto& e = make_batch();
  strategy->answers["HBL"] = "BUY";
  e.windows["HBL"] = window({99.0, 99.5, 99.2, 98800.0});
  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true}));
  EXPECT_TRUE(e.fills.empty());
  // The cycle closes as one without prices.
  EXPECT_TRUE(e.published.empty());
  EXPECT_EQ(e.snapshots, std::vector<std::string>{"no_prices"});
  EXPECT_FALSE(e._last_seen_price.contains("HBL"));
  EXPECT_TRUE(console.contains("HBL: price 98800.0 at 2025-01-06T11:00:00+05:00 is not used: it lies more than "
                               "max(50%, Rs 2) from the anchor 99.5."))
      << console.text();
  EXPECT_TRUE(console.contains("[HBL] Skipping BUY signal: last trade price 98800.0 is not confirmed near the market."));

  e.windows["HBL"] = window({99.0, 99.5, 99.2, 99.4});
  run_to_end(e._process_cycle(pkt(6, 11, 15), {.telemetry = true}));
  ASSERT_EQ(e.fills.size(), 1u) << console.text();
  EXPECT_EQ(e.fills[0].price, 99.4);
}

}  // namespace
}  // namespace stelvo::test::engine::orders
