// The price poller: keeps the quotes of a changing set of symbols fresh within a
// per-minute request budget. One task on the caller's event loop fetches symbol after
// symbol in priority order, pausing after each fetch so that one sweep spreads over about a
// minute; a token bucket holds all callers together to `max_rpm` requests per minute; each
// price is cached and handed to the registered callbacks.
//
// The data service's `get_price` is a blocking call: it runs on the queue's own worker
// threads, so a slow request never stalls the other tasks of the event loop.
//
// Clocks: elapsed time (token refills, cache ages, time-outs) is read from a monotonic clock,
// so a wall-clock step never empties the bucket or revives a stale price; the wall clock
// only stamps `PriceUpdate::timestamp`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stelvo/common/async_fwd.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/platform/data_service.hpp"

namespace stelvo::data::quote_poller {

using common::async::Awaitable;
using common::datetime::Clock;
using common::datetime::DateTime;
using common::json::Json;
namespace ds = platform::data_service;

// Fetch priority; a lower value is fetched earlier.
enum class FetchPriority { HIGH = 1, MEDIUM = 2, LOW = 3 };

// 1, 2 or 3.
int value(FetchPriority priority);
// "HIGH", "MEDIUM", "LOW" (frozen: log lines show it).
const char* to_string(FetchPriority priority);

// One polled quote. Money in PKR; `change_percent` in percent.
struct PriceUpdate {
  std::string symbol;
  double price = 0.0;
  // Local wall-clock time of the fetch, without a zone.
  DateTime timestamp;
  double change = 0.0;
  double change_percent = 0.0;
  std::int64_t volume = 0;
  double bid = 0.0;
  double ask = 0.0;

  // {"symbol", "price", "timestamp" (ISO text), "change", "change_percent", "volume", "bid",
  // "ask"}, in this order.
  Json to_dict() const;

  bool operator==(const PriceUpdate&) const = default;
};

// Called with every fresh price, on the event-loop thread, with no lock of the queue held.
using PriceUpdateCallback = std::function<void(const PriceUpdate&)>;

// A request budget: at most `capacity` tokens, refilled lazily at `refill_rate` tokens per
// minute from the elapsed monotonic time. Thread-safe: `consume` and `available_tokens` may
// be called from any thread while `wait_for_token` runs on an event loop.
class TokenBucket {
 public:
  // Starts full. `monotonic` measures elapsed time (null: the steady clock).
  // Throws std::invalid_argument when capacity < 1 or refill_rate is not a positive number.
  explicit TokenBucket(std::int64_t capacity = 100, double refill_rate = 100.0,
                       std::shared_ptr<const Clock> monotonic = nullptr);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  std::int64_t capacity() const { return capacity_; }
  // Tokens per minute.
  double refill_rate() const { return refill_rate_; }

  // Takes `tokens` when that many are available (all or nothing). consume(0) is true.
  bool consume(std::int64_t tokens = 1);
  // Tries until `tokens` were taken (true) or `timeout` of monotonic time has passed
  // (false), sleeping on `sleeper` for the time the refill needs, at most one second at a
  // time. A time-out of zero or less returns false at once. Throws CancelledError when the
  // waiting task is cancelled.
  Awaitable<bool> wait_for_token(std::int64_t tokens, std::chrono::microseconds timeout,
                                 common::async::Sleeper& sleeper);
  // The count after a refill, unrounded.
  double available_tokens();

 private:
  void refill();  // requires mutex_ held

  const std::int64_t capacity_;
  const double refill_rate_;
  const std::shared_ptr<const Clock> monotonic_;
  std::mutex mutex_;  // guards tokens_ and last_refill_
  double tokens_;
  common::datetime::Instant last_refill_;
};

struct PriceFetcherQueueOptions {
  // Request budget per minute; sizes the token bucket. At least 1.
  std::int64_t max_rpm = 100;
  // Multiplier of the pause between fetches.
  double safety_buffer = 1.1;
  // Symbols counted as one request in the pause formula, with `enable_batching` only
  // (then at least 1); 1 otherwise.
  std::int64_t batch_size = 1;
  // Lifetime of a cached price, in seconds.
  std::int64_t cache_ttl_seconds = 30;
  bool enable_batching = false;
  // Sleeping (pauses, token waits); null: real time.
  std::shared_ptr<common::async::Sleeper> sleeper = nullptr;
  // Wall clock for the updates' time stamps; null: the system clock.
  std::shared_ptr<const Clock> clock = nullptr;
  // Monotonic clock for the bucket and cache ages; null: the steady clock. In virtual time
  // pass the sleeper's clock to both.
  std::shared_ptr<const Clock> monotonic = nullptr;
  // Worker threads that run the data service's blocking `get_price`.
  int worker_threads = 2;
};

// The polling queue. The caller owns it and the data service; the queue never closes the
// service. The ticker operations, `register_callback`, `get_cached_price` and `get_stats`
// may be called from any thread; `start`, `stop` and `fetch_price` run on the caller's event
// loop (one loop per queue). Stop the queue before destroying it.
class PriceFetcherQueue {
 public:
  // Throws std::invalid_argument for a null data service, max_rpm < 1, or batching with a
  // batch size below 1, naming the value.
  explicit PriceFetcherQueue(std::shared_ptr<ds::HasPrice> data_service,
                             PriceFetcherQueueOptions options = {});
  ~PriceFetcherQueue();
  PriceFetcherQueue(const PriceFetcherQueue&) = delete;
  PriceFetcherQueue& operator=(const PriceFetcherQueue&) = delete;

  // Tracks the upper-cased symbol, or changes its priority.
  void add_ticker(const std::string& symbol, FetchPriority priority = FetchPriority::MEDIUM);
  // Stops tracking the symbol and drops its cached price; an untracked symbol is no error.
  void remove_ticker(const std::string& symbol);
  // Replaces the whole set; every symbol gets `priority`. Cached prices stay.
  void set_tickers(const std::vector<std::string>& symbols,
                   FetchPriority priority = FetchPriority::MEDIUM);
  // Recomputes the pause from the number of tickers: 600 ms with none, else
  // 60000 / max(1, tickers / batch_size) * safety_buffer, at least 100 ms.
  void _update_fetch_interval();
  // Appends a callback (no duplicate check).
  void register_callback(PriceUpdateCallback callback);

  // The cached update of the (upper-cased) symbol when it is at most `cache_ttl` old, else
  // null (a stale entry is removed). A hit counts in `cache_hits`.
  std::shared_ptr<const PriceUpdate> get_cached_price(const std::string& symbol);
  // The symbol's update: the cached one (with `use_cache`), else a fresh one after taking a
  // token (waiting up to 10 s); null when no token came, the quote was empty or had no
  // positive price, or the service failed. Failures of the service never reach the caller.
  Awaitable<std::shared_ptr<const PriceUpdate>> fetch_price(std::string symbol,
                                                            bool use_cache = true);
  // The polling loop; run by `start`.
  Awaitable<void> _fetch_loop();

  // Starts the polling task on the awaiting coroutine's executor; a second start warns.
  Awaitable<void> start();
  // Cancels the polling task and waits for it to end; nothing when stopped.
  Awaitable<void> stop();

  // Counters and state: total_requests, cache_hits, cache_misses, rate_limit_hits, errors,
  // active_tickers, cached_prices, current_interval_ms, available_tokens, in this order.
  Json get_stats();

  bool is_running() const { return is_running_; }
  double current_interval_ms() const { return _current_interval_ms; }
  std::int64_t batch_size() const { return batch_size_; }
  std::chrono::seconds cache_ttl() const { return cache_ttl_; }
  std::set<std::string> tickers() const;
  std::map<std::string, FetchPriority> priority_map() const;
  TokenBucket& token_bucket() { return token_bucket_; }

 private:
  std::shared_ptr<const PriceUpdate> build_update(const std::string& symbol, const Json& quote) const;
  void notify(const PriceUpdate& update);

  // Set once by the constructor.
  const std::shared_ptr<ds::HasPrice> data_service_;
  const std::int64_t max_rpm_;
  const double safety_buffer_;
  const std::int64_t batch_size_;
  const std::chrono::seconds cache_ttl_;
  const bool enable_batching_;
  const std::shared_ptr<common::async::Sleeper> sleeper_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<const Clock> monotonic_;
  TokenBucket token_bucket_;
  struct Workers;
  std::unique_ptr<Workers> workers_;

  mutable std::mutex _ticker_lock;  // guards tickers_ and priority_map_
  std::set<std::string> tickers_;
  std::map<std::string, FetchPriority> priority_map_;

  std::mutex _cache_lock;  // guards price_cache_ and cache_timestamps_
  std::map<std::string, std::shared_ptr<const PriceUpdate>> price_cache_;
  std::map<std::string, common::datetime::Instant> cache_timestamps_;  // monotonic readings

  std::mutex callbacks_mutex_;  // guards update_callbacks_ (not held while one runs)
  std::vector<PriceUpdateCallback> update_callbacks_;

  std::atomic<bool> is_running_{false};
  std::atomic<double> _current_interval_ms{600.0};
  std::unique_ptr<common::async::Task> _fetch_task;  // touched only on the event loop

  std::atomic<std::int64_t> total_requests_{0};
  std::atomic<std::int64_t> cache_hits_{0};
  std::atomic<std::int64_t> cache_misses_{0};
  std::atomic<std::int64_t> rate_limit_hits_{0};
  std::atomic<std::int64_t> errors_{0};
};

}  // namespace stelvo::data::quote_poller
