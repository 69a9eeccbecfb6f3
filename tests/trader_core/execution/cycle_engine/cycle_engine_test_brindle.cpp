// The engine in cycle mode on the REST market-data service, the service talking to the
// loopback REST peer: market orders priced from its snapshot and quote, held positions
// revalued from its quotes while the engine waits for the next cycle.
#include <gtest/gtest.h>

#include "lifecycle_fixture.hpp"
#include "order_fixture.hpp"
#include "stelvo/data/brindle_service.hpp"
#include "support/rest_fixture.hpp"

namespace stelvo::test::engine {
namespace {

namespace bs = data::brindle_service;
using namespace std::chrono_literals;

// The service over the loopback peer, its cache in `folder`; request spacing is not slept.
std::shared_ptr<bs::BrindleService> rest_service(const LoopbackRestFixture& rest,
                                                 const std::filesystem::path& folder,
                                                 std::shared_ptr<const common::datetime::Clock> clock) {
  return std::make_shared<bs::BrindleService>(bs::BrindleServiceOptions{
      .base_url = rest.base_url(),
      .timeout = 60s,
      .cache = std::make_shared<bs::ResponseCache>(folder / "brindle_cache.db", clock),
      .lifetimes = bs::CacheLifetimes{},
      .clock = clock,
      .sleep_seconds = [](double) {}});
}

class BrindleOrders : public orders::OrderTest {
 protected:
  LoopbackRestFixture rest_;
};

TEST_F(BrindleOrders, MarketOrdersArePricedFromTheSnapshotAndMarkedByTheQuote) {
  auto service = rest_service(rest_, dir.path(), clock);
  auto engine = make_engine(service, config_with(0.0, 0.0), nullptr, {"OGDC"});
  EXPECT_FALSE(engine->_using_websocket);

  const Json buy = engine->execute_order("OGDC", "BUY", 10);
  ASSERT_EQ(buy["success"], true) << buy.dump();
  // Snapshot "current" 101.25, marked to the synthetic ask of the synthesised quote.
  EXPECT_EQ(buy["execution_price"], 101.3);
  EXPECT_EQ(rest_.count("/ticks/REG/OGDC"), 1u);
  EXPECT_EQ(rest_.count("/companies/OGDC"), 1u);
  EXPECT_EQ(rest_.count("/fundamentals/OGDC"), 1u);
  EXPECT_EQ(rest_.count("/klines/OGDC/1d"), 1u);

  const Json sell = engine->execute_order("OGDC", "SELL", 10);
  ASSERT_EQ(sell["success"], true) << sell.dump();
  EXPECT_EQ(sell["execution_price"], 101.2) << "a sell takes the synthetic bid";
  EXPECT_EQ(rest_.count("/fundamentals/OGDC"), 1u) << "the quote came from the service's caches";
  EXPECT_EQ(engine->portfolio->get_trades(10).size(), 2u);
}

TEST_F(BrindleOrders, AnUnknownSymbolOnThePeerIsRefusedForWantOfAPrice) {
  auto service = rest_service(rest_, dir.path(), clock);
  auto engine = make_engine(service, config_with(0.0, 0.0), nullptr, {"ZZZ"});
  const Json result = engine->execute_order("ZZZ", "BUY", 10);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"], "Unable to determine execution price for ZZZ");
  EXPECT_EQ(rest_.count("/ticks/REG/ZZZ"), 1u);
  EXPECT_TRUE(engine->portfolio->get_trades(10).empty());
}

class BrindleWait : public life::LifecycleTest {
 protected:
  LoopbackRestFixture rest_;
};

TEST_F(BrindleWait, HeldPositionsAreRevaluedFromTheServicesQuotes) {
  auto sink = std::make_shared<life::RecordingTelemetry>();
  auto opts = scripted_options();
  opts.telemetry = sink;
  opts.data_service = rest_service(rest_, dir.path(), clock);
  auto& e = make_scripted(std::move(opts), {"OGDC"});
  e.portfolio->record_trade({.ts = life::pkt(2025, 1, 6, 10, 0),
                             .symbol = "OGDC",
                             .side = "BUY",
                             .quantity = 100,
                             .price = 100.0});
  e._session_start = life::pkt(2025, 1, 6, 9, 30);
  e._session_end = life::pkt(2025, 1, 6, 15, 45);
  e._last_cycle_close = life::pkt(2025, 1, 6, 10, 0);

  const auto now = life::pkt(2025, 1, 6, 10, 14, 10);  // the next cycle is 10:15
  clock->set(now);
  run(e._sleep_until_next_cycle());
  EXPECT_EQ(clock->now(), life::pkt(2025, 1, 6, 10, 15).instant());

  ASSERT_EQ(sink->reports.size(), 3u) << "one revaluation every 15 seconds of the wait";
  for (const auto& report : sink->reports) {
    EXPECT_EQ(report.status, "running");
    EXPECT_NEAR(report.prices["OGDC"].get<double>(), 101.2, 1e-9) << "a long position at the bid";
    EXPECT_NEAR(report.positions_value, 100 * 101.2, 0.005);
  }
  // One synthesis; the later passes were answered by the service's memory or response cache.
  EXPECT_EQ(rest_.count("/fundamentals/OGDC"), 1u);
}

}  // namespace
}  // namespace stelvo::test::engine
