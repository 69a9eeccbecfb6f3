/*
 * Exercises the capability interfaces of a data service and the fake provider that stands in for
 * one. A provider inherits just the capabilities it has, and callers find them by dynamic_cast
 * from the common base or from one another. The fake answers from public maps filled by each test,
 * logs its calls and can raise an exception chosen per method name. The remaining tests cover bar
 * history, stream callbacks and coroutine start and stop, mostly through interface references as a
 * real caller would.
 */
#include "stelvo/platform/data_service.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "stelvo/common/async.hpp"
#include "stelvo/platform/errors.hpp"
#include "support/fake_data_service.hpp"

namespace ds = stelvo::platform::data_service;
namespace dt = stelvo::common::datetime;
using stelvo::common::json::Json;
using stelvo::test::FakeCall;
using stelvo::test::FakeDataService;

namespace {

// A REST-style provider: quotes, intraday records and snapshots, nothing streamed.
struct RestLike : stelvo::test::FakePrice,
                  stelvo::test::FakeIntraday,
                  stelvo::test::FakeCompanySnapshot {};

// One flag per capability. Both offers() and the case table fill this by position, so a field that
// is added or moved must change in all three places.
struct Offers {
  bool price, latest_price, latest_prices, intraday, snapshot, historical, bar_history, mtm,
      connection, start, stop, bar_close, raw_tick;
  bool operator==(const Offers&) const = default;
};

// A pointer dynamic_cast gives null when the object's real type lacks that base, so each flag
// shows what the provider really inherits, whatever static type the caller holds.
Offers offers(ds::DataService& s) {
  return {dynamic_cast<ds::HasPrice*>(&s) != nullptr,
          dynamic_cast<ds::HasLatestPrice*>(&s) != nullptr,
          dynamic_cast<ds::HasLatestPrices*>(&s) != nullptr,
          dynamic_cast<ds::HasIntraday*>(&s) != nullptr,
          dynamic_cast<ds::HasCompanySnapshot*>(&s) != nullptr,
          dynamic_cast<ds::HasHistorical*>(&s) != nullptr,
          dynamic_cast<ds::HasBarHistory*>(&s) != nullptr,
          dynamic_cast<ds::HasMtmPrices*>(&s) != nullptr,
          dynamic_cast<ds::HasConnectionState*>(&s) != nullptr,
          dynamic_cast<ds::Startable*>(&s) != nullptr,
          dynamic_cast<ds::Stoppable*>(&s) != nullptr,
          dynamic_cast<ds::HasBarCloseCallbacks*>(&s) != nullptr,
          dynamic_cast<ds::HasRawTickCallbacks*>(&s) != nullptr};
}

// Counts through the default of latest_price_count.
struct PricesOnly : ds::HasLatestPrices {
  // An empty list asks for every symbol. Any other list gets an empty map, so a count of 2 can
  // only come from asking with no symbols.
  ds::PriceMap get_latest_prices(const std::vector<std::string>& symbols) override {
    if (!symbols.empty()) return {};
    return {{"OGDC", 101.5}, {"HUBC", 88.0}};
  }
};

dt::DateTime utc(int hour, int minute) { return dt::DateTime::aware(dt::Zone::utc(), 2024, 3, 4, hour, minute); }

}  // namespace

TEST(DataService, CapabilitiesAreFoundByCastingFromTheOneBase) {
  RestLike rest;
  FakeDataService full;
  PricesOnly prices;
  struct Case {
    const char* name;
    ds::DataService* service;
    Offers want;
  } cases[] = {
      {"REST-style", &rest, {true, false, false, true, true, false, false, false, false, false, false, false, false}},
      {"everything", &full, {true, true, true, true, true, true, true, true, true, true, true, true, true}},
      {"prices only", &prices, {false, false, true, false, false, false, false, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the expectation itself is the same for all
    // rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offers(*c.service), c.want);
  }
  // A caller holding one capability reaches another of the same provider.
  ds::HasIntraday* intraday = &rest;
  // HasIntraday and HasPrice are sibling bases, so crossing between them needs the runtime type.
  // The static_cast from the full object gives the address the cross-cast has to reach.
  EXPECT_EQ(dynamic_cast<ds::HasPrice*>(intraday), static_cast<ds::HasPrice*>(&rest));
  EXPECT_EQ(prices.latest_price_count(), 2u);
}

TEST(FakeDataService, AnswersRecordsTheCallsAndRaisesInjectedFailures) {
  FakeDataService service;
  service.quotes["OGDC"] = Json{{"price", 101.5}, {"bid", 101.4}, {"ask", 101.6}};
  service.intraday["OGDC"] = Json::array({Json{{"timestamp", "2024-03-04T04:31:00Z"}, {"price", 101.0}}});
  service.latest_prices = {{"OGDC", 101.5}, {"HUBC", 88.0}};

  // Default arguments come from the static type of the call, so going through these references
  // tests the defaults the interfaces declare, such as use_cache being true.
  ds::HasPrice& prices = service;
  ds::HasIntraday& intraday = service;
  ds::HasLatestPrices& latest = service;
  EXPECT_EQ(prices.get_price("OGDC")["price"], 101.5);
  // An unknown symbol is not an error: a quote comes back as null JSON, intraday records as an
  // empty array and a single latest price as nullopt.
  EXPECT_TRUE(prices.get_price("PSO", false).is_null());
  EXPECT_EQ(intraday.get_intraday("OGDC", {.lookback_days = 3, .use_cache = false}).size(), 1u);
  EXPECT_EQ(intraday.get_intraday("PSO"), Json::array());
  EXPECT_EQ(latest.get_latest_prices(), (ds::PriceMap{{"HUBC", 88.0}, {"OGDC", 101.5}}));
  // PSO has no stored price, so it is left out of the map and gets no placeholder entry.
  EXPECT_EQ(latest.get_latest_prices({"OGDC", "PSO"}), (ds::PriceMap{{"OGDC", 101.5}}));
  EXPECT_EQ(service.get_latest_price("PSO"), std::nullopt);

  // Calls are listed in the order made above, with defaulted arguments written out: the plain PSO
  // intraday request logs lookback_days 2 and use_cache true. A request for several symbols leaves
  // the symbol field empty and puts the list in the arguments.
  const std::vector<FakeCall> want{
      {"get_price", "OGDC", Json{{"use_cache", true}}},
      {"get_price", "PSO", Json{{"use_cache", false}}},
      {"get_intraday", "OGDC", Json{{"lookback_days", 3}, {"use_cache", false}}},
      {"get_intraday", "PSO", Json{{"lookback_days", 2}, {"use_cache", true}}},
      {"get_latest_prices", "", Json{{"symbols", Json::array()}}},
      {"get_latest_prices", "", Json{{"symbols", {"OGDC", "PSO"}}}},
      {"get_latest_price", "PSO", Json::object()},
  };
  // Compares the whole log, so a missing, extra or reordered call fails. It has to run before the
  // calls below add more entries.
  EXPECT_EQ(service.calls, want);

  service.fail_with_data_provider_error("get_intraday", "Brindle API call failed: 503");
  try {
    intraday.get_intraday("OGDC");
    FAIL() << "the injected failure should be raised";
  } catch (const stelvo::platform::errors::DataProviderError& e) {
    EXPECT_STREQ(e.what(), "Brindle API call failed: 503");
  }
  // Two successful calls above plus the one that threw.
  EXPECT_EQ(service.call_count("get_intraday"), 3u) << "a failing call is still recorded";
  // A null exception pointer clears the injected failure.
  service.set_failure("get_intraday", nullptr);
  EXPECT_NO_THROW(intraday.get_intraday("OGDC"));
}

TEST(FakeDataService, BarHistoryAnswersTheNewestBarsWhenACountIsGiven) {
  FakeDataService service;
  ds::BarFrame bars;
  // Builds bars at 05:00, 05:15, 05:30 and 05:45 with closes 100 to 103, so each close identifies
  // its bar.
  for (int i = 0; i < 4; ++i) {
    bars.push_back({.timestamp = utc(5, 15 * i).instant(), .open = 1, .high = 2, .low = 0.5,
                    .close = 100.0 + i, .volume = 10});
  }
  service.bar_history["OGDC"] = bars;
  ds::HasBarHistory& history = service;
  EXPECT_EQ(history.get_bar_history("OGDC").size(), 4u);
  // A count of 2 keeps the last two bars, still oldest first. Rows are pushed in, but the frame is
  // read by column, hence the vector of closes.
  EXPECT_EQ(history.get_bar_history("OGDC", 2).close, (std::vector<double>{102.0, 103.0}));
  // Symbol lookup is case-sensitive, and a miss gives an empty frame.
  EXPECT_TRUE(history.get_bar_history("ogdc").empty());
}

TEST(FakeDataService, StreamCallbacksRunInOrderAndAFailingOneDoesNotStopTheRest) {
  FakeDataService service;
  std::vector<std::string> seen;
  ds::HasBarCloseCallbacks& bars = service;
  ds::HasRawTickCallbacks& ticks = service;
  bars.on_bar_close([&](const ds::AggregatedBar& bar) { seen.push_back("bar " + bar.symbol); });
  // Registered between two working callbacks, so "bar again" appears only if delivery carries on
  // past the exception.
  bars.on_bar_close([&](const ds::AggregatedBar&) { throw std::runtime_error("strategy blew up"); });
  bars.on_bar_close([&](const ds::AggregatedBar& bar) { seen.push_back("bar again " + bar.symbol); });
  ticks.on_raw_tick([&](const ds::TickData& tick) { seen.push_back("tick " + std::to_string(tick.price)); });

  service.emit_bar({.symbol = "OGDC", .timestamp = utc(5, 0), .open = 100, .high = 101, .low = 99,
                    .close = 100.5, .volume = 500, .trades = 7});
  service.emit_tick({.symbol = "OGDC", .price = 100.25, .volume = 10, .timestamp = utc(5, 15)});
  // std::to_string prints a double with six decimals, hence 100.250000.
  EXPECT_EQ(seen, (std::vector<std::string>{"bar OGDC", "bar again OGDC", "tick 100.250000"}));
  EXPECT_EQ(service.callback_errors, (std::vector<std::string>{"strategy blew up"}));
}

TEST(FakeDataService, StartsAndStopsOnTheEventLoop) {
  boost::asio::io_context io;
  FakeDataService service;
  ds::Startable& startable = service;
  ds::Stoppable& stoppable = service;
  // The coroutine reaches its captures through the lambda object, so the lambda must outlive it.
  // Keeping it in a named local ensures that; a temporary destroyed before the coroutine resumed
  // would leave it dangling.
  auto run = [&]() -> ds::Awaitable<void> {
    co_await startable.start();
    // EXPECT is needed here because a failing ASSERT does a plain return, which a coroutine does
    // not allow.
    EXPECT_TRUE(service.is_connected());
    co_await stoppable.stop();
  };
  stelvo::common::async::run_until_complete(io, run());
  EXPECT_FALSE(service.is_connected());

  service.set_failure("start", std::make_exception_ptr(
                                   std::runtime_error("Failed to start WebSocket shards: refused")));
  // The exception raised inside the coroutine must come out of run_until_complete to the caller,
  // and the service must stay disconnected.
  EXPECT_THROW(stelvo::common::async::run_until_complete(io, startable.start()), std::runtime_error);
  EXPECT_FALSE(service.is_connected());
  // One start succeeded and one failed; both are logged.
  EXPECT_EQ(service.call_count("start"), 2u);
}
