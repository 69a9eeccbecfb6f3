/*
 * Pins down the quote poller from the inside out: the price record and priorities, the token
 * bucket that limits requests, and the queue that fetches, caches and hands out prices. The
 * fixtures share one fixed clock between the code under test and the virtual sleeper, so waiting
 * moves the clock and durations can be checked. The fake service supplies quotes and records
 * calls, while log lines and statistics show which path a fetch took. The last two tests use a
 * plain event loop and a real worker thread, because they check what happens while a request
 * blocks.
 */
#include "stelvo/data/quote_poller.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "stelvo/common/async.hpp"
#include "stelvo/platform/errors.hpp"
#include "support/fake_data_service.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"

namespace qp = stelvo::data::quote_poller;
namespace dt = stelvo::common::datetime;
namespace async = stelvo::common::async;
using qp::FetchPriority;
using qp::Json;
using stelvo::test::FakePrice;
using stelvo::test::LogCapture;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLogger = "stelvo.data.quote_poller";
const dt::Instant kStart = dt::Instant(1736937000s);  // 2025-01-15T10:30:00Z

// ---- records -------------------------------------------------------------------------------

TEST(PriceUpdate, DefaultsAndDictInOrder) {
  qp::PriceUpdate u{.symbol = "OGDC", .price = 95.5, .timestamp = dt::DateTime::naive(2025, 1, 15, 10, 30)};
  EXPECT_EQ(u.change, 0.0);
  EXPECT_EQ(u.volume, 0);
  const Json d = u.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("symbol", "price", "timestamp", "change", "change_percent", "volume", "bid", "ask"));
  EXPECT_EQ(d["timestamp"], "2025-01-15T10:30:00");
  // The fraction of a second appears only when it is not zero, and then with six digits: 500000
  // microseconds become .500000.
  u.timestamp = dt::DateTime::naive(2025, 1, 15, 10, 30, 0, 500000);
  EXPECT_EQ(u.to_dict()["timestamp"], "2025-01-15T10:30:00.500000");
}

TEST(FetchPriority, ValuesOrderAndNames) {
  EXPECT_EQ(qp::value(FetchPriority::HIGH), 1);
  EXPECT_EQ(qp::value(FetchPriority::LOW), 3);
  EXPECT_STREQ(qp::to_string(FetchPriority::MEDIUM), "MEDIUM");
}

// ---- token bucket --------------------------------------------------------------------------

class TokenBucketTest : public ::testing::Test {
 protected:
  // Declared before the sleeper because members are initialized in declaration order and the
  // sleeper's initializer reads this pointer.
  std::shared_ptr<dt::FixedClock> clock_ = std::make_shared<dt::FixedClock>(kStart);
  std::shared_ptr<async::VirtualSleeper> sleeper_ = std::make_shared<async::VirtualSleeper>(clock_);
  boost::asio::io_context io_;

  // Runs wait_for_token in virtual time; returns the result and the virtual time it took.
  std::pair<bool, dt::Duration> wait(qp::TokenBucket& b, std::int64_t tokens, dt::Duration timeout) {
    const auto t0 = clock_->now();
    // The sleeper moves the same clock the bucket refills from, so a sleep both passes time and
    // earns tokens.
    const bool got = async::run_virtual(io_, *sleeper_, b.wait_for_token(tokens, timeout, *sleeper_));
    return {got, clock_->now() - t0};
  }
};

TEST_F(TokenBucketTest, RefillsPerMinuteUpToTheCapacity) {
  LogCapture log(kLogger);
  qp::TokenBucket b(100, 100.0, clock_);
  EXPECT_THAT(log.lines(), ElementsAre("info TokenBucket initialized: 100 capacity, 100.0 tokens/min"));
  EXPECT_EQ(b.available_tokens(), 100.0);
  // At 100 tokens per minute a token takes 0.6 s. These calls empty the full bucket without moving
  // the clock, so 0.5 s later only 0.83 of a token is there and the next call fails.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(b.consume()) << "call " << i;
  clock_->advance(500ms);
  EXPECT_FALSE(b.consume()) << "101st within 0.6 s";
  EXPECT_NEAR(b.available_tokens(), 0.8333333, 1e-6) << "nothing taken by the refusal";
  clock_->advance(2500ms);
  EXPECT_NEAR(b.available_tokens(), 5.0, 1e-9) << "3 s at 100/min";
  // Asking for zero tokens succeeds and leaves the balance alone. Taking one then leaves 4.0, to
  // which 0.54 s adds 0.9.
  EXPECT_TRUE(b.consume(0));
  EXPECT_NEAR(b.available_tokens(), 5.0, 1e-9);
  ASSERT_TRUE(b.consume(1));
  clock_->advance(std::chrono::microseconds(540000));  // +0.9 tokens: 4.9
  EXPECT_FALSE(b.consume(5)) << "no partial consumption";
  EXPECT_NEAR(b.available_tokens(), 4.9, 1e-9);
  clock_->advance(3600s);
  EXPECT_EQ(b.available_tokens(), 100.0) << "never above the capacity";
}

TEST_F(TokenBucketTest, WaitSleepsForTheShortfallAtMostOneSecondPerRound) {
  qp::TokenBucket b(100, 100.0, clock_);
  while (b.consume()) {}
  struct Case {
    const char* name;
    std::int64_t tokens;
    dt::Duration timeout;
    bool want;
    dt::Duration took;
  };
  // One missing token costs 0.6 s, and the second case expects that whole sleep despite its
  // shorter time-out. A bucket of 100 can never hold 101 tokens, so the last wait uses up its 30
  // s.
  for (const Case& c : std::vector<Case>{
           {"one token", 1, 10s, true, 600ms},
           {"time-out shorter than one sleep", 1, 300ms, false, 600ms},
           {"zero time-out", 1, 0s, false, 0s},
           {"more than the capacity", 101, 30s, false, 30s},
       }) {
    SCOPED_TRACE(c.name);
    // Earlier cases let the clock run and so refill the bucket, hence a new drain. Draining can
    // leave a fraction of a token, which shortens the next wait by up to 0.6 s; the tolerance of
    // 0.61 s covers that.
    while (b.consume()) {}
    const auto [got, took] = wait(b, c.tokens, c.timeout);
    EXPECT_EQ(got, c.want);
    EXPECT_NEAR(std::chrono::duration<double>(took).count(),
                std::chrono::duration<double>(c.took).count(), 0.61);
  }
  // A full bucket answers at once, but a zero time-out still refuses.
  clock_->advance(120s);
  EXPECT_EQ(wait(b, 1, 1s), std::make_pair(true, dt::Duration(0)));
  EXPECT_FALSE(wait(b, 1, 0s).first);
}

TEST_F(TokenBucketTest, SlowRatesSleepOneSecondRounds) {
  qp::TokenBucket b(1, 30.0, clock_);
  ASSERT_TRUE(b.consume());
  // At 30 per minute the bucket earns half a token per second, so one token takes 2 s.
  const auto [got, took] = wait(b, 1, 10s);
  EXPECT_TRUE(got);
  EXPECT_EQ(took, 2s) << "2.0 s needed, slept as two rounds of 1.0 s";
}

TEST(TokenBucket, RefusesImpossibleSettingsNamingTheValue) {
  try {
    qp::TokenBucket b(0, 100.0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("capacity must be at least 1, got 0"));
  }
  // NaN is listed because ordered comparisons with it are false: a check written only as rate <= 0
  // would let it through.
  for (double rate : {0.0, -1.0, std::nan("")}) {
    EXPECT_THROW(qp::TokenBucket(10, rate), std::invalid_argument) << rate;
  }
}

TEST(TokenBucket, TwoThreadsRaceForTheLastToken) {
  for (int round = 0; round < 50; ++round) {
    // The clock stands still, so no refill can supply a second token: two wins would mean that
    // both threads took the same one.
    auto clock = std::make_shared<dt::FixedClock>(kStart);
    qp::TokenBucket b(1, 1.0, clock);
    std::atomic<int> wins{0};
    std::thread t1([&] { wins += b.consume() ? 1 : 0; });
    std::thread t2([&] { wins += b.consume() ? 1 : 0; });
    t1.join();
    t2.join();
    ASSERT_EQ(wins, 1) << "round " << round;
  }
}

// ---- the queue -------------------------------------------------------------------------------

class QueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<dt::FixedClock> clock_ = std::make_shared<dt::FixedClock>(kStart);
  std::shared_ptr<async::VirtualSleeper> sleeper_ = std::make_shared<async::VirtualSleeper>(clock_);
  std::shared_ptr<FakePrice> service_ = std::make_shared<FakePrice>();
  boost::asio::io_context io_;

  // Overrides the time sources in the options a test passes, so cache age, token refill and loop
  // pauses follow one clock. The service is shared, so quotes may change after the queue is built.
  std::unique_ptr<qp::PriceFetcherQueue> queue(qp::PriceFetcherQueueOptions o = {}) {
    o.sleeper = sleeper_;
    o.clock = clock_;
    o.monotonic = clock_;
    return std::make_unique<qp::PriceFetcherQueue>(service_, o);
  }
  template <typename T>
  T run(async::Awaitable<T> a) {
    return async::run_virtual(io_, *sleeper_, std::move(a));
  }
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& c : service_->calls) out.push_back(c.symbol);
    return out;
  }
};

TEST_F(QueueTest, NewQueueDefaultsAndStats) {
  LogCapture log(kLogger);
  auto q = queue({.batch_size = 5});
  EXPECT_EQ(q->batch_size(), 1) << "batching is off";
  EXPECT_EQ(q->cache_ttl(), 30s);
  // With no tickers the interval is 60000 / 100 ms, one request's share of a minute at the default
  // limit.
  EXPECT_EQ(q->current_interval_ms(), 600.0);
  EXPECT_FALSE(q->is_running());
  EXPECT_EQ(log.lines().back(), "info PriceFetcherQueue initialized: max_rpm=100, batch_size=1");
  const Json stats = q->get_stats();
  EXPECT_EQ(stats.dump(), R"({"total_requests":0,"cache_hits":0,"cache_misses":0,"rate_limit_hits":0,"errors":0,"active_tickers":0,"cached_prices":0,"current_interval_ms":600.0,"available_tokens":100.0})");
  Json copy = stats;
  copy["errors"] = 9;
  EXPECT_EQ(q->get_stats()["errors"], 0);
  EXPECT_EQ(queue({.batch_size = 5, .enable_batching = true})->batch_size(), 5);
}

TEST_F(QueueTest, ConstructorRefusesImpossibleOptions) {
  EXPECT_THROW(queue({.max_rpm = 0}), std::invalid_argument);
  try {
    queue({.batch_size = 0, .enable_batching = true});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("batch_size must be at least 1 when batching is enabled, got 0"));
  }
  // A batch size of 0 is accepted while batching is off, because 1 is used in its place.
  EXPECT_NO_THROW(queue({.batch_size = 0}));
  EXPECT_THROW(qp::PriceFetcherQueue(nullptr), std::invalid_argument);
}

TEST_F(QueueTest, IntervalFollowsTheTickerCount) {
  struct Case {
    std::size_t tickers;
    std::int64_t batch;
    double want;
  };
  // The interval is 60000 ms divided by the number of batches, plus ten percent, and not below 100
  // ms. Batches are rounded up: 3 tickers in batches of 5 make one batch, so 66000, while 20 make
  // four, so 16500. For 1000 single tickers the formula gives 66, so the floor applies.
  for (const Case& c : std::vector<Case>{{0, 1, 600.0}, {1, 1, 66000.0}, {7, 1, 60000.0 / 7 * 1.1},
                                         {100, 1, 660.0}, {600, 1, 110.0}, {660, 1, 100.0},
                                         {1000, 1, 100.0}, {3, 5, 66000.0}, {20, 5, 16500.0}}) {
    SCOPED_TRACE(c.tickers);
    auto q = queue({.batch_size = c.batch, .enable_batching = c.batch != 1});
    std::vector<std::string> symbols;
    for (std::size_t i = 0; i < c.tickers; ++i) symbols.push_back(fmt::format("S{}", i));
    q->set_tickers(symbols);
    EXPECT_NEAR(q->current_interval_ms(), c.want, 1e-9);
  }
}

TEST_F(QueueTest, TickerOperationsUpperCaseAndLog) {
  auto q = queue();
  LogCapture log(kLogger);
  // The set stores the upper-case symbol, while the log line repeats the name as it was passed.
  q->add_ticker("ogdc");
  EXPECT_THAT(log.lines(), ElementsAre("debug Updated fetch interval: 66000ms for 1 tickers",
                                       "debug Added ticker ogdc (priority=MEDIUM), total=1"));
  q->add_ticker("OGDC", FetchPriority::HIGH);
  EXPECT_EQ(q->tickers(), (std::set<std::string>{"OGDC"}));
  EXPECT_EQ(q->priority_map().at("OGDC"), FetchPriority::HIGH);
  log.clear();
  // Removing an unknown name is no error and still works out the interval again. Removing the last
  // ticker logs no interval line, and the interval falls back to 600.
  q->remove_ticker("xyz");
  q->remove_ticker("ogdc");
  EXPECT_THAT(log.lines(), ElementsAre("debug Updated fetch interval: 66000ms for 1 tickers",
                                       "debug Removed ticker xyz, total=1",
                                       "debug Removed ticker ogdc, total=0"));
  EXPECT_EQ(q->current_interval_ms(), 600.0);
  log.clear();
  // Duplicates are found after upper-casing, but spaces are not trimmed, so the name with a
  // leading space stays separate. The logged 4 counts the names passed in, not the three kept.
  q->set_tickers({"ogdc", "OGDC", "hbl", " hbl"});
  EXPECT_EQ(q->tickers(), (std::set<std::string>{"OGDC", "HBL", " HBL"}));
  EXPECT_EQ(log.lines().back(), "info Set 4 tickers for fetching");
  q->set_tickers({});
  EXPECT_TRUE(q->tickers().empty());
  EXPECT_TRUE(q->priority_map().empty());
  EXPECT_EQ(q->current_interval_ms(), 600.0);
}

TEST_F(QueueTest, FetchBuildsCachesAndNotifies) {
  service_->quotes["OGDC"] = Json{{"price", 95.5}, {"change_percent", 1.25}, {"volume", 1200.0}};
  auto q = queue();
  std::vector<std::string> seen;
  q->register_callback([&](const qp::PriceUpdate& u) { seen.push_back("a:" + u.symbol); });
  // Placed between two working callbacks to show that an exception is logged and the later
  // callback still runs.
  q->register_callback([&](const qp::PriceUpdate&) { throw std::runtime_error("broken"); });
  q->register_callback([&](const qp::PriceUpdate& u) { seen.push_back("c:" + u.symbol); });
  LogCapture log(kLogger);
  auto u = run(q->fetch_price("ogdc"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->symbol, "OGDC");
  EXPECT_EQ(u->price, 95.5);
  EXPECT_EQ(u->change, 0.0);
  EXPECT_EQ(u->volume, 1200);
  EXPECT_EQ(u->timestamp.isoformat().size(), 19u) << "local time without a zone";
  EXPECT_FALSE(u->timestamp.is_aware());
  EXPECT_THAT(seen, ElementsAre("a:OGDC", "c:OGDC"));
  EXPECT_THAT(log.lines(), ElementsAre("error Callback error: broken"));
  EXPECT_EQ(q->get_cached_price("ogdc"), u) << "the shared record itself";

  // Served from the cache: no token, no service call.
  EXPECT_EQ(run(q->fetch_price("OGDC")), u);
  EXPECT_EQ(service_->call_count("get_price"), 1u);
  // use_cache false goes to the service again.
  run(q->fetch_price("OGDC", false));
  EXPECT_EQ(service_->call_count("get_price"), 2u);
  // The two hits are the direct cache lookup and the second fetch; the two misses are the first
  // fetch and the one that skipped the cache. Those two fetches each took a token, and as the
  // clock has not moved, 100 - 2 = 98 remain.
  const Json s = q->get_stats();
  EXPECT_EQ(s["total_requests"], 2);
  EXPECT_EQ(s["cache_hits"], 2);
  EXPECT_EQ(s["cache_misses"], 2);
  EXPECT_EQ(s["errors"], 0);
  EXPECT_EQ(s["cached_prices"], 1);
  EXPECT_NEAR(s["available_tokens"].get<double>(), 98.0, 1e-9);
}

TEST_F(QueueTest, QuotesWithoutAPositivePriceAreNoQuote) {
  struct Case {
    const char* name;
    Json quote;
  };
  auto q = queue();
  int notified = 0;
  q->register_callback([&](const qp::PriceUpdate&) { ++notified; });
  const std::vector<Case> cases = {{"absent", nullptr},          {"empty", Json::object()},
                                   {"no price", Json{{"bid", 1.0}}}, {"null price", Json{{"price", nullptr}}},
                                   {"zero", Json{{"price", 0}}},  {"negative", Json{{"price", -3.5}}},
                                   {"text", Json{{"price", "95.5"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One symbol serves all the cases because a reply without a usable price is not cached, so the
    // next fetch asks the service again. A price given as text is refused, not converted.
    service_->quotes["X"] = c.quote;
    EXPECT_EQ(run(q->fetch_price("X")), nullptr);
  }
  EXPECT_EQ(notified, 0);
  const Json s = q->get_stats();
  EXPECT_EQ(s["total_requests"], cases.size());
  EXPECT_EQ(s["cache_misses"], cases.size());
  EXPECT_EQ(s["errors"], 0);
  EXPECT_EQ(s["cached_prices"], 0);
}

TEST_F(QueueTest, ServiceFailuresAndRateLimitsStayInside) {
  service_->fail_with_data_provider_error("get_price", "Brindle API call failed: down");
  // With one request a minute the bucket holds a single token. The failing first fetch uses it,
  // and the 10 s wait of the second earns only a sixth of a token.
  auto q = queue({.max_rpm = 1});
  LogCapture log(kLogger);
  EXPECT_EQ(run(q->fetch_price("ogdc")), nullptr);
  EXPECT_THAT(log.lines(), ElementsAre("error Error fetching price for OGDC: Brindle API call failed: down"));
  log.clear();
  const auto t0 = clock_->now();
  EXPECT_EQ(run(q->fetch_price("hbl")), nullptr);
  EXPECT_GE(clock_->now() - t0, 10s) << "waited the whole 10 s for a token";
  EXPECT_THAT(log.lines(), ElementsAre("warning Rate limit reached, could not fetch HBL"));
  // A miss is counted even when no token is granted, but a request is not, so two fetches give two
  // misses and one request.
  const Json s = q->get_stats();
  EXPECT_EQ(s["errors"], 1);
  EXPECT_EQ(s["rate_limit_hits"], 1);
  EXPECT_EQ(s["total_requests"], 1);
  EXPECT_EQ(s["cache_misses"], 2);
}

TEST_F(QueueTest, CachedPriceLivesExactlyTheTtl) {
  service_->quotes["HBL"] = Json{{"price", 120.0}};
  auto q = queue();
  q->add_ticker("HBL");
  run(q->fetch_price("HBL"));
  // An entry aged exactly 30 s is still served. One microsecond later the lookup finds nothing and
  // the entry is gone from the count as well.
  clock_->advance(30s);
  EXPECT_TRUE(q->get_cached_price("hbl"));
  clock_->advance(1us);
  EXPECT_FALSE(q->get_cached_price("HBL"));
  EXPECT_EQ(q->get_stats()["cached_prices"], 0);
  EXPECT_EQ(q->get_stats()["cache_hits"], 1);

  // Removal drops the entry; replacing the set keeps it.
  run(q->fetch_price("HBL"));
  q->set_tickers({"OGDC"});
  EXPECT_TRUE(q->get_cached_price("HBL"));
  q->remove_ticker("hbl");
  EXPECT_EQ(q->get_stats()["cached_prices"], 0);
}

TEST_F(QueueTest, LoopFetchesByPriorityAndStopsCleanly) {
  // PSO has a quote but is not added to the queue, so a fetch of it would show the loop straying
  // from its ticker set.
  for (const char* s : {"OGDC", "HBL", "UBL", "PSO"}) service_->quotes[s] = Json{{"price", 10.0}};
  auto q = queue();
  q->add_ticker("OGDC", FetchPriority::LOW);
  q->add_ticker("HBL", FetchPriority::HIGH);
  q->add_ticker("UBL", FetchPriority::MEDIUM);
  int updates = 0;
  q->register_callback([&](const qp::PriceUpdate&) { ++updates; });
  LogCapture log(kLogger);
  // The temporary lambda lives until run returns, as both belong to one full expression, so the
  // coroutine may use its captures throughout. Three tickers give 60000 / 3 * 1.1 = 22000 ms, so
  // fetches fall at 0, 22, 44 and 66 s, the last one opening a second sweep before the stop at 70
  // s.
  run([&]() -> async::Awaitable<void> {
    co_await q->start();
    co_await q->start();
    co_await sleeper_->sleep_for(70s);  // three pauses of 22 s make a sweep
    co_await q->stop();
    co_await q->stop();
  }());
  EXPECT_THAT(fetched(), ElementsAre("HBL", "UBL", "OGDC", "HBL"));
  EXPECT_EQ(updates, 4);
  EXPECT_FALSE(q->is_running());
  // The second start only warns, and the second stop logs nothing. The warning precedes the loop's
  // first message because the loop's body runs only once this coroutine gives way, and the loop
  // reports its end before the queue does.
  EXPECT_THAT(log.lines(), ElementsAre("info Price fetch queue started", "warning Fetch queue already running",
                                       "info Starting price fetch loop", "info Price fetch loop stopped",
                                       "info Price fetch queue stopped"));
  // Start again: a new task, counters kept.
  log.clear();
  run([&]() -> async::Awaitable<void> {
    co_await q->start();
    co_await sleeper_->sleep_for(1s);
    co_await q->stop();
  }());
  // The loop fetches before its first pause, so one second of running is enough for the fifth
  // request.
  EXPECT_EQ(q->get_stats()["total_requests"], 5);
  EXPECT_EQ(log.lines().front(), "info Price fetch queue started");
}

TEST_F(QueueTest, StopBeforeTheFirstStepAndAnIdleLoop) {
  auto q = queue();
  LogCapture log(kLogger);
  run([&]() -> async::Awaitable<void> {
    co_await q->start();
    co_await q->stop();
  }());
  // The loop's own start and end messages are absent because it was stopped before its body ran.
  EXPECT_THAT(log.lines(), ElementsAre("info Price fetch queue started", "info Price fetch queue stopped"));
  // With no tickers the loop only pauses.
  run([&]() -> async::Awaitable<void> {
    co_await q->start();
    co_await sleeper_->sleep_for(5500ms);
    co_await q->stop();
  }());
  EXPECT_EQ(service_->call_count("get_price"), 0u);
}

TEST_F(QueueTest, AFetchThatBlocksDoesNotStallTheEventLoop) {
  // The service blocks until the loop's other task has run: it would never return if the
  // call ran on the event-loop thread.
  std::atomic<bool> other_task_ran{false};
  struct Blocking : stelvo::platform::data_service::HasPrice {
    std::atomic<bool>* flag;
    // Gives up after about 5 s and then returns a negative price, which the queue treats as no
    // quote. Running this on the event-loop thread would therefore fail the test instead of
    // hanging it.
    Json get_price(const std::string&, bool) override {
      for (int i = 0; i < 5000 && !*flag; ++i) std::this_thread::sleep_for(1ms);
      return Json{{"price", *flag ? 1.0 : -1.0}};
    }
  };
  auto blocking = std::make_shared<Blocking>();
  blocking->flag = &other_task_ran;
  qp::PriceFetcherQueue q(blocking, {.sleeper = sleeper_, .clock = clock_, .monotonic = clock_});
  boost::asio::io_context io;
  std::shared_ptr<const qp::PriceUpdate> u;
  // A named lambda: the coroutine refers to its captures after spawn returns.
  auto fetch_body = [&]() -> async::Awaitable<void> { u = co_await q.fetch_price("X"); };
  async::run_until_complete(io, [&]() -> async::Awaitable<void> {
    const auto exec = co_await boost::asio::this_coro::executor;
    auto fetch = async::Task::spawn(exec, "fetch", fetch_body());
    // Let the fetch task reach its request, then run this task's own step.
    co_await boost::asio::post(exec, boost::asio::use_awaitable);
    co_await boost::asio::post(exec, boost::asio::use_awaitable);
    // Must come before the join: the worker waits for this flag, and the fetch cannot finish until
    // the worker returns.
    other_task_ran = true;
    co_await fetch.join();
  }());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->price, 1.0);
}

// A stop while the worker is inside a slow request: the loop ends at once, and the worker,
// let go afterwards, still reads its own symbol (the sanitizer run shows any read of the
// ended fetch's frame).
TEST_F(QueueTest, AStopDuringASlowRequestLeavesTheWorkerItsOwnJob) {
  // The gate holds the worker inside the request until the test opens it, which moves the read of
  // the symbol reference to a time after the fetch has ended.
  struct Slow final : stelvo::platform::data_service::HasPrice {
    stelvo::test::Gate gate;
    std::mutex mutex;
    std::vector<std::string> asked;
    Json get_price(const std::string& symbol, bool) override {
      gate.pass();
      const std::lock_guard lock(mutex);
      asked.push_back(symbol);
      return Json{{"price", 5.0}};
    }
  };
  auto slow = std::make_shared<Slow>();
  auto q = std::make_unique<qp::PriceFetcherQueue>(
      slow, qp::PriceFetcherQueueOptions{.sleeper = sleeper_, .clock = clock_, .monotonic = clock_});
  q->add_ticker("ogdc");
  int updates = 0;
  q->register_callback([&](const qp::PriceUpdate&) { ++updates; });
  boost::asio::io_context io;
  async::run_until_complete(io, [&]() -> async::Awaitable<void> {
    co_await q->start();
    const auto exec = co_await boost::asio::this_coro::executor;
    // Lets the loop hand its request to the worker, then waits until the worker is inside.
    for (int turn = 0; turn < 100 && q->get_stats()["total_requests"] == 0; ++turn) {
      co_await boost::asio::post(exec, boost::asio::use_awaitable);
    }
    // Blocks the event-loop thread itself, which works only because the worker runs on another
    // thread.
    slow->gate.wait_for_arrivals(1);
    EXPECT_EQ(slow->gate.arrivals(), 1u);
    // The gate is still shut here, so a stop that waited for the worker would never return.
    co_await q->stop();
  }());
  EXPECT_FALSE(q->is_running());
  // Opened before the queue is destroyed, since the destructor waits for the worker and the worker
  // waits for the gate.
  slow->gate.open();
  q.reset();  // waits for the worker
  // Read without the mutex because the worker has finished by now. The service receives the
  // upper-case symbol although the ticker was added in lower case.
  EXPECT_EQ(slow->asked, std::vector<std::string>{"OGDC"});
  EXPECT_EQ(updates, 0) << "a late answer reaches nobody";
}

}  // namespace
