// The price poller's hot paths: the token bucket's consume under contention, and one sweep
// of the fetch loop over 500 tickers against an in-process data service (virtual time, so
// the pauses cost nothing and the figure is the queue's own work per update).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "stelvo/common/async.hpp"
#include "stelvo/data/quote_poller.hpp"

namespace qp = stelvo::data::quote_poller;
namespace dt = stelvo::common::datetime;
namespace async = stelvo::common::async;
using namespace std::chrono_literals;

namespace {

// A bucket that never runs dry, so every consume does the full refill-and-take path.
qp::TokenBucket& shared_bucket() {
  static qp::TokenBucket bucket(1'000'000'000'000, 1e15);
  return bucket;
}

void BM_TokenBucketConsume(benchmark::State& state) {
  auto& bucket = shared_bucket();
  for (auto _ : state) benchmark::DoNotOptimize(bucket.consume());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenBucketConsume)->Threads(1)->Threads(4)->UseRealTime();

// Answers every symbol at once from memory.
struct InProcessPrices : stelvo::platform::data_service::HasPrice {
  qp::Json get_price(const std::string& symbol, bool) override {
    return qp::Json{{"symbol", symbol}, {"price", 100.0}, {"change", 0.5}, {"change_percent", 0.5},
                    {"volume", 1000}, {"bid", 99.95}, {"ask", 100.05}};
  }
};

void BM_PollerSweep500(benchmark::State& state) {
  constexpr int kTickers = 500;
  auto clock = std::make_shared<dt::FixedClock>(dt::Instant(1736937000s));
  auto sleeper = std::make_shared<async::VirtualSleeper>(clock);
  qp::PriceFetcherQueue queue(std::make_shared<InProcessPrices>(),
                              {.max_rpm = 1'000'000'000, .sleeper = sleeper, .clock = clock,
                               .monotonic = clock});
  std::vector<std::string> symbols;
  for (int i = 0; i < kTickers; ++i) symbols.push_back(fmt::format("SYM{}", i));
  queue.set_tickers(symbols);
  std::int64_t updates = 0;
  queue.register_callback([&updates](const qp::PriceUpdate&) { ++updates; });
  // One sweep: 500 fetches, each followed by its pause; stop just before the 501st.
  const auto sweep = std::chrono::duration_cast<dt::Duration>(
      std::chrono::duration<double, std::milli>(queue.current_interval_ms() * kTickers - 1.0));
  boost::asio::io_context io;
  for (auto _ : state) {
    async::run_virtual(io, *sleeper, [&]() -> async::Awaitable<void> {
      co_await queue.start();
      co_await sleeper->sleep_for(sweep);
      co_await queue.stop();
    }());
  }
  state.SetItemsProcessed(updates);
  state.counters["updates_per_sweep"] =
      static_cast<double>(updates) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PollerSweep500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
