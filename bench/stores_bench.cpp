// The local SQLite stores: orders saved by the broker store in batches of 1,000 (one
// transaction) and one by one, bots registered one call each, orders queued and released
// by the off-hours backlog, and the read-back of 100,000 stored orders. Every operation
// opens its own connection, as the stores do. Files live in the system temp folder, so
// the figures include that disk's cost. The figures in docs/performance.md are the medians
// of five interleaved runs:
//   stores_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "stelvo/data/broker_db.hpp"
#include "stelvo/data/order_backlog.hpp"
#include "stelvo/utils/bot_registry.hpp"

namespace {

namespace fs = std::filesystem;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::FixedClock;
using stelvo::common::datetime::Zone;
using stelvo::data::broker_db::BrokerDb;
using stelvo::data::order_backlog::OrderBacklog;
using stelvo::platform::broker_records::Order;
using stelvo::platform::broker_records::OrderSide;
using stelvo::platform::broker_records::OrderStatus;
using stelvo::platform::broker_records::OrderType;
using stelvo::platform::broker_records::TimeInForce;

// A fresh database file path, removed with its folder at the end.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) {
    dir_ = fs::temp_directory_path() / fmt::format("stelvo-bench-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    path_ = dir_ / name;
  }
  ~ScratchFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  fs::path path_;
};

// A filled order as the engine would record it: every column holds a value.
Order filled_order(std::int64_t n) {
  const DateTime created =
      DateTime::aware(Zone::utc(), 2025, 1, 20, 4, 30) + std::chrono::microseconds(n * 1000);
  return {.id = fmt::format("20250120043000-{:08x}", n),
          .symbol = n % 2 == 0 ? "OGDC" : "HBL",
          .qty = 100 + n % 7,
          .side = n % 3 == 0 ? OrderSide::SELL : OrderSide::BUY,
          .order_type = OrderType::MARKET,
          .status = OrderStatus::FILLED,
          .time_in_force = TimeInForce::DAY,
          .price = 101.25,
          .filled_avg_price = 101.3,
          .filled_qty = 100,
          .commission = 15.2,
          .slippage_applied = 0.05,
          .total_cost = 10145.2,
          .created_at = created,
          .submitted_at = created,
          .filled_at = created + std::chrono::microseconds(250)};
}

void BM_SaveOrdersInBatchesOf1000(benchmark::State& state) {
  ScratchFile file("broker.db");
  BrokerDb store(file.path());
  std::int64_t next = 0;
  std::vector<Order> batch(1000);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& o : batch) o = filled_order(next++);
    state.ResumeTiming();
    store.save_orders(batch);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SaveOrdersInBatchesOf1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveOrderOneByOne(benchmark::State& state) {
  ScratchFile file("broker.db");
  BrokerDb store(file.path());
  std::int64_t next = 0;
  for (auto _ : state) store.save_order(filled_order(next++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveOrderOneByOne)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Registers bots one call each (a read of the bot's owner and an upsert in one write
// transaction).
void BM_RegisterBotOneByOne(benchmark::State& state) {
  ScratchFile file("stelvo.db");
  stelvo::utils::bot_registry::BotRegistry registry(file.path(), "bench_user");
  std::int64_t next = 0;
  for (auto _ : state) registry.register_bot(fmt::format("bot-{}", next++ % 5000));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterBotOneByOne)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Queues 10,000 orders one call each, as a bot does while the market is closed.
void BM_BacklogEnqueue10000(benchmark::State& state) {
  const DateTime sunday = DateTime::aware(Zone::utc(), 2025, 1, 19, 20);
  for (auto _ : state) {
    state.PauseTiming();
    auto file = std::make_unique<ScratchFile>("backlog.db");
    OrderBacklog backlog({.db_path = file->path(),
                          .clock = std::make_shared<FixedClock>(sunday),
                          .market_is_open = [] { return true; }});
    state.ResumeTiming();
    for (std::int64_t i = 0; i < 10000; ++i) backlog.enqueue_order(filled_order(i));
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_BacklogEnqueue10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Releases 10,000 due orders in one call at the next opening.
void BM_BacklogRelease10000(benchmark::State& state) {
  const DateTime sunday = DateTime::aware(Zone::utc(), 2025, 1, 19, 20);
  const DateTime monday = DateTime::aware(Zone::utc(), 2025, 1, 20, 7);
  for (auto _ : state) {
    state.PauseTiming();
    auto file = std::make_unique<ScratchFile>("backlog.db");
    auto clock = std::make_shared<FixedClock>(sunday);
    OrderBacklog backlog(
        {.db_path = file->path(), .clock = clock, .market_is_open = [] { return true; }});
    for (std::int64_t i = 0; i < 10000; ++i) backlog.enqueue_order(filled_order(i));
    clock->set(monday);
    state.ResumeTiming();
    auto released = backlog.dequeue_orders();
    benchmark::DoNotOptimize(released);
    state.PauseTiming();
    if (released.size() != 10000) state.SkipWithError("not every order was released");
    file.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_BacklogRelease10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ReadBack100000Orders(benchmark::State& state) {
  ScratchFile file("broker.db");
  BrokerDb store(file.path());
  std::vector<Order> batch(1000);
  for (std::int64_t b = 0; b < 100; ++b) {
    for (std::int64_t i = 0; i < 1000; ++i) batch[i] = filled_order(b * 1000 + i);
    store.save_orders(batch);
  }
  for (auto _ : state) {
    auto orders = store.get_orders();
    benchmark::DoNotOptimize(orders);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ReadBack100000Orders)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
