/*
 * Polls a data service for quotes in priority order and holds its requests to a token budget. The
 * ticker operations change the symbol set and recompute the pause; the loop copies the set for
 * each sweep and hands one symbol at a time to fetch_price, which takes a token, runs the blocking
 * call on a worker, caches the result and calls the callbacks. The loop bypasses the cache, so
 * hits come from direct callers. Tickers, cache and callbacks have separate mutexes, and no
 * function here holds two of them at once. The loop uses the queue's members, so stop must finish
 * before the queue is destroyed.
 */
#include "stelvo/data/quote_poller.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"

namespace stelvo::data::quote_poller {

namespace async = common::async;
namespace dt = common::datetime;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return common::logging::module_logger("stelvo.data.quote_poller");
}

// The steady clock read as an instant: only differences of its readings mean anything.
class SteadyClock final : public Clock {
 public:
  dt::Instant now() const override {
    return dt::Instant(std::chrono::duration_cast<dt::Duration>(
        std::chrono::steady_clock::now().time_since_epoch()));
  }
};

// A function-local static is initialised once even when several threads ask first, so buckets and
// queues built without a clock share one instance.
std::shared_ptr<const Clock> steady_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

constexpr auto kTokenTimeout = std::chrono::microseconds(10s);
// Used while no ticker is tracked and after a failed sweep, so that neither case spins.
constexpr auto kIdlePause = 1s;

// Floating point keeps the fraction of a second that an integer cast would drop; refill needs it
// when calls follow each other closely.
double seconds(dt::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The number is the sort rank in _fetch_loop.
int value(FetchPriority priority) { return static_cast<int>(priority); }

const char* to_string(FetchPriority priority) {
  switch (priority) {
    case FetchPriority::HIGH: return "HIGH";
    case FetchPriority::MEDIUM: return "MEDIUM";
    case FetchPriority::LOW: return "LOW";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "LOW";
}

Json PriceUpdate::to_dict() const {
  Json out = Json::object();
  out["symbol"] = symbol;
  out["price"] = price;
  out["timestamp"] = timestamp.isoformat();
  out["change"] = change;
  out["change_percent"] = change_percent;
  out["volume"] = volume;
  out["bid"] = bid;
  out["ask"] = ask;
  return out;
}

// ---- TokenBucket --------------------------------------------------------------------------

TokenBucket::TokenBucket(std::int64_t capacity, double refill_rate,
                         std::shared_ptr<const Clock> monotonic)
    : capacity_(capacity),
      refill_rate_(refill_rate),
      monotonic_(monotonic ? std::move(monotonic) : steady_clock()),
      tokens_(static_cast<double>(capacity)),
      last_refill_(monotonic_->now()) {
  // The initialisers run in the order of declaration in the class, so monotonic_ must stay
  // declared before last_refill_, which reads it.
  if (capacity < 1) {
    throw std::invalid_argument(
        fmt::format("TokenBucket capacity must be at least 1, got {}", capacity));
  }
  // Written as !(x > 0) so that NaN, which fails the comparison, is rejected too. wait_for_token
  // divides by this rate.
  if (!(refill_rate > 0.0) || !std::isfinite(refill_rate)) {
    throw std::invalid_argument(fmt::format(
        "TokenBucket refill_rate must be a positive number of tokens per minute, got {}",
        common::numbers::repr(refill_rate)));
  }
  logger()->info("TokenBucket initialized: {} capacity, {} tokens/min", capacity,
                 common::numbers::repr(refill_rate));
}

// Credits the time since the last call, fractions included. At 100 tokens per minute, 3 s earn 3 /
// 60 * 100 = 5 tokens; with 98 of 100 held, the count stops at 100.
void TokenBucket::refill() {
  const dt::Instant now = monotonic_->now();
  const double added = seconds(now - last_refill_) / 60.0 * refill_rate_;
  tokens_ = std::min(tokens_ + added, static_cast<double>(capacity_));
  last_refill_ = now;  // also when clamped: time spent full earns nothing
}

// Refill, comparison and subtraction share one lock, so two threads cannot spend the same token.
// With 0.7 tokens held, a request for 1 fails and the 0.7 stays.
bool TokenBucket::consume(std::int64_t tokens) {
  std::lock_guard lock(mutex_);
  refill();
  if (tokens_ < static_cast<double>(tokens)) return false;
  tokens_ -= static_cast<double>(tokens);
  return true;
}

double TokenBucket::available_tokens() {
  std::lock_guard lock(mutex_);
  refill();
  return tokens_;
}

Awaitable<bool> TokenBucket::wait_for_token(std::int64_t tokens, std::chrono::microseconds timeout,
                                            async::Sleeper& sleeper) {
  const dt::Instant start = monotonic_->now();
  // The time-out is tested before each attempt, and a sleep is not shortened to the time left. A
  // sleep that crosses the limit therefore ends in false, up to about a second late, without
  // another attempt.
  while (monotonic_->now() - start < timeout) {
    if (consume(tokens)) co_return true;
    // Declared outside the block so that the lock is released before the co_await; holding it
    // across the suspension would block the other users of the bucket.
    double sleep_seconds = 0.0;
    {
      std::lock_guard lock(mutex_);
      refill();
      if (tokens_ >= static_cast<double>(tokens)) continue;  // earned meanwhile: try again
      const double needed = static_cast<double>(tokens) - tokens_;
      // With 0.4 tokens held, 1 wanted and 100 per minute, this gives 0.6 / 100 * 60 = 0.36 s. An
      // empty bucket at 30 per minute needs 2 s and sleeps in steps of at most 1 s.
      sleep_seconds = std::min(needed / refill_rate_ * 60.0, 1.0);
    }
    co_await sleeper.sleep_for(std::chrono::duration_cast<dt::Duration>(
        std::chrono::duration<double>(sleep_seconds)));
  }
  co_return false;
}

// ---- PriceFetcherQueue: set-up and tickers ------------------------------------------------

struct PriceFetcherQueue::Workers {
  // Zero or a negative count still gives one thread; with none, the posted get_price calls would
  // never run.
  explicit Workers(int threads) : pool(static_cast<std::size_t>(std::max(1, threads))) {}
  // Waits for the get_price calls still running or queued, so destroying the queue can take as
  // long as they do.
  ~Workers() { pool.join(); }
  boost::asio::thread_pool pool;
};

namespace {

// One blocking quote request, shared by the fetching coroutine and the worker that runs it.
struct PriceJob {
  std::shared_ptr<ds::HasPrice> service;
  std::string symbol;
};

// Called from the initialiser list before the bucket is built, so a bad value is reported as
// max_rpm and not as the bucket's capacity.
std::int64_t checked_rpm(std::int64_t max_rpm) {
  if (max_rpm < 1) {
    throw std::invalid_argument(
        fmt::format("PriceFetcherQueue max_rpm must be at least 1, got {}", max_rpm));
  }
  return max_rpm;
}

// With batching off, batch_size is not checked, so even 0 is accepted and becomes 1. The result is
// a divisor in _update_fetch_interval and must not be 0.
std::int64_t checked_batch(const PriceFetcherQueueOptions& o) {
  if (!o.enable_batching) return 1;
  if (o.batch_size < 1) {
    throw std::invalid_argument(fmt::format(
        "PriceFetcherQueue batch_size must be at least 1 when batching is enabled, got {}",
        o.batch_size));
  }
  return o.batch_size;
}

}  // namespace

PriceFetcherQueue::PriceFetcherQueue(std::shared_ptr<ds::HasPrice> data_service,
                                     PriceFetcherQueueOptions options)
    : data_service_(data_service ? std::move(data_service)
                                 : throw std::invalid_argument(
                                       "PriceFetcherQueue needs a data service, got none")),
      max_rpm_(checked_rpm(options.max_rpm)),
      safety_buffer_(options.safety_buffer),
      batch_size_(checked_batch(options)),
      cache_ttl_(options.cache_ttl_seconds),
      enable_batching_(options.enable_batching),
      sleeper_(options.sleeper ? std::move(options.sleeper) : async::real_sleeper()),
      clock_(options.clock ? std::move(options.clock) : dt::system_clock()),
      monotonic_(options.monotonic ? std::move(options.monotonic) : steady_clock()),
      token_bucket_(max_rpm_, static_cast<double>(max_rpm_), monotonic_),
      workers_(std::make_unique<Workers>(options.worker_threads)) {
  // The bucket starts full and refills at max_rpm per minute: with 100, an idle queue can serve
  // 100 requests in a burst, then about 1.67 per second. No polling happens until start.
  logger()->info("PriceFetcherQueue initialized: max_rpm={}, batch_size={}", max_rpm_, batch_size_);
}

// Defined here, where Workers is complete; the unique_ptr could not delete the type that the
// header only declares.
PriceFetcherQueue::~PriceFetcherQueue() = default;

void PriceFetcherQueue::add_ticker(const std::string& symbol, FetchPriority priority) {
  {
    // Set and map change under one lock, so the loop, which copies both under it, finds a priority
    // for each symbol.
    std::lock_guard lock(_ticker_lock);
    const std::string key = common::text::upper(symbol);
    tickers_.insert(key);
    priority_map_[key] = priority;
  }
  // Called after the block has released _ticker_lock: the function takes the same non-recursive
  // mutex and would deadlock inside it.
  _update_fetch_interval();
  logger()->debug("Added ticker {} (priority={}), total={}", symbol, to_string(priority),
                  tickers().size());
}

void PriceFetcherQueue::remove_ticker(const std::string& symbol) {
  const std::string key = common::text::upper(symbol);
  {
    std::lock_guard lock(_ticker_lock);
    tickers_.erase(key);
    priority_map_.erase(key);
  }
  {
    // Taken only after the ticker lock is released, so there is no lock order to respect.
    std::lock_guard lock(_cache_lock);
    price_cache_.erase(key);
    cache_timestamps_.erase(key);
  }
  _update_fetch_interval();
  logger()->debug("Removed ticker {}, total={}", symbol, tickers().size());
}

// A sweep under way goes on with its own copy of the symbols; the new set is used from the next
// sweep.
void PriceFetcherQueue::set_tickers(const std::vector<std::string>& symbols,
                                    FetchPriority priority) {
  {
    std::lock_guard lock(_ticker_lock);
    tickers_.clear();
    priority_map_.clear();
    for (const auto& s : symbols) {
      // Upper-casing merges spellings: "ogdc" and "OGDC" become one ticker.
      const std::string key = common::text::upper(s);
      tickers_.insert(key);
      priority_map_[key] = priority;
    }
  }
  _update_fetch_interval();
  logger()->info("Set {} tickers for fetching", symbols.size());
}

// Spreads one sweep over a minute, stretched by safety_buffer_. Ten tickers with batch size 1 and
// buffer 1.1 give 60000 / 10 * 1.1 = 6600 ms. max_rpm plays no part here; the token bucket
// enforces it.
void PriceFetcherQueue::_update_fetch_interval() {
  std::size_t num_tickers = 0;
  {
    std::lock_guard lock(_ticker_lock);
    num_tickers = tickers_.size();
  }
  if (num_tickers == 0) {
    // Avoids a division by zero. The loop does not use this value while the set is empty; it
    // sleeps for kIdlePause.
    _current_interval_ms = 600.0;
    return;
  }
  // Batching changes only this count; the loop still makes one get_price call per symbol.
  double effective_requests = batch_size_ == 1 ? static_cast<double>(num_tickers)
                                                : static_cast<double>(num_tickers) /
                                                      static_cast<double>(batch_size_);
  // Two tickers with batch size 10 would count as 0.2 requests and pause 330000 ms at buffer 1.1;
  // counted as 1, they pause 66000 ms.
  effective_requests = std::max(effective_requests, 1.0);
  const double interval = 60000.0 / effective_requests * safety_buffer_;
  // 1000 tickers at batch size 1 and buffer 1.1 give 66 ms, raised to 100 ms. With max_rpm 100 the
  // wait for tokens then sets the pace.
  _current_interval_ms = std::max(interval, 100.0);
  logger()->debug("Updated fetch interval: {:.0f}ms for {} tickers", _current_interval_ms.load(),
                  num_tickers);
}

// Callbacks cannot be removed, so whatever one refers to must outlive the fetching. An empty
// function is accepted; calling it throws std::bad_function_call, which notify logs.
void PriceFetcherQueue::register_callback(PriceUpdateCallback callback) {
  std::lock_guard lock(callbacks_mutex_);
  update_callbacks_.push_back(std::move(callback));
}

std::set<std::string> PriceFetcherQueue::tickers() const {
  std::lock_guard lock(_ticker_lock);
  return tickers_;
}

std::map<std::string, FetchPriority> PriceFetcherQueue::priority_map() const {
  std::lock_guard lock(_ticker_lock);
  return priority_map_;
}

// ---- cache, fetching and the loop -------------------------------------------------------

std::shared_ptr<const PriceUpdate> PriceFetcherQueue::get_cached_price(const std::string& symbol) {
  const std::string key = common::text::upper(symbol);
  std::lock_guard lock(_cache_lock);
  auto entry = price_cache_.find(key);
  if (entry == price_cache_.end()) return nullptr;
  auto stamp = cache_timestamps_.find(key);
  if (stamp == cache_timestamps_.end()) return nullptr;
  // An age equal to the limit is still a hit: with 30 s, an entry exactly 30 s old is returned and
  // an older one is erased.
  if (monotonic_->now() - stamp->second > cache_ttl_) {
    price_cache_.erase(entry);
    cache_timestamps_.erase(stamp);
    return nullptr;
  }
  // Only hits are counted here; fetch_price counts the misses.
  ++cache_hits_;
  // The pointer is copied under the lock and the update is const, so the caller may keep it after
  // the entry is replaced or erased.
  return entry->second;
}

std::shared_ptr<const PriceUpdate> PriceFetcherQueue::build_update(const std::string& symbol,
                                                                   const Json& quote) const {
  // The exception ends in fetch_price's handler and counts as an error, whereas a null return from
  // this function does not.
  if (!quote.is_object()) {
    throw std::runtime_error(fmt::format("get_price answered {}, not a quote record",
                                         quote.type_name()));
  }
  // A missing or non-numeric field gives the fallback. A price sent as the text "95.5" thus reads
  // as 0.0, and the quote is dropped below.
  auto number = [&quote](const char* key, double fallback) {
    auto it = quote.find(key);
    return it != quote.end() && it->is_number() ? it->get<double>() : fallback;
  };
  const double price = number("price", 0.0);
  // A quote without a positive price is no quote: it must not reach the cache or callbacks.
  if (!(price > 0.0) || !std::isfinite(price)) return nullptr;
  auto update = std::make_shared<PriceUpdate>();
  update->symbol = symbol;
  update->price = price;
  update->timestamp =
      DateTime::from_instant(clock_->now(), dt::Zone::local()).replace_zone(std::nullopt);
  update->change = number("change", 0.0);
  update->change_percent = number("change_percent", 0.0);
  // The volume passes through a double and loses any fraction: 1200.9 becomes 1200.
  update->volume = static_cast<std::int64_t>(number("volume", 0.0));
  update->bid = number("bid", 0.0);
  update->ask = number("ask", 0.0);
  return update;
}

void PriceFetcherQueue::notify(const PriceUpdate& update) {
  // Walk by position and re-read the size each step, so a callback registered during the
  // pass is called in it too; the mutex is never held while a callback runs.
  for (std::size_t i = 0;; ++i) {
    PriceUpdateCallback callback;
    {
      std::lock_guard lock(callbacks_mutex_);
      if (i >= update_callbacks_.size()) break;
      // A copy, because a registration during the call may reallocate the vector and move the
      // stored function.
      callback = update_callbacks_[i];
    }
    // Caught for each callback, so one that fails neither keeps the later ones from running nor
    // turns a successful fetch into an error in fetch_price.
    try {
      callback(update);
    } catch (const std::exception& e) {
      logger()->error("Callback error: {}", e.what());
    }
  }
}

Awaitable<std::shared_ptr<const PriceUpdate>> PriceFetcherQueue::fetch_price(std::string symbol,
                                                                             bool use_cache) {
  // The symbol is taken by value, so the coroutine frame owns it across suspensions. Upper-casing
  // makes it match the keys of the ticker and cache maps.
  symbol = common::text::upper(symbol);
  if (use_cache) {
    if (auto cached = get_cached_price(symbol)) co_return cached;
  }
  // Also counted when use_cache is false, so every fetch by the loop adds a miss without a lookup.
  ++cache_misses_;
  // The token is spent before the request and is not given back if the service fails or has no
  // quote.
  if (!co_await token_bucket_.wait_for_token(1, kTokenTimeout, *sleeper_)) {
    ++rate_limit_hits_;
    logger()->warn("Rate limit reached, could not fetch {}", symbol);
    co_return nullptr;
  }
  std::shared_ptr<const PriceUpdate> update;
  std::string failure;
  try {
    // Counts attempts, including those that fail or bring an empty quote, but not fetches that got
    // no token.
    ++total_requests_;
    // The worker owns what it reads: a stop cancels this wait at once while the call runs
    // on, so the job (service and symbol) is shared with the worker, never a reference into
    // this frame. Named steps: g++ 12 can destroy the owning captures of a lambda that is a
    // temporary of a co_await expression twice.
    const auto job = std::make_shared<const PriceJob>(PriceJob{data_service_, symbol});
    auto call = [job] { return job->service->get_price(job->symbol); };
    auto handoff = async::run_blocking(workers_->pool, std::move(call));
    const Json quote = co_await std::move(handoff);
    // Null or {} is treated as no quote: nothing is logged or counted as an error, and an earlier
    // cached price stays.
    if (quote.is_null() || (quote.is_object() && quote.empty())) co_return nullptr;
    update = build_update(symbol, quote);
    if (!update) co_return nullptr;
    {
      std::lock_guard lock(_cache_lock);
      price_cache_[symbol] = update;
      cache_timestamps_[symbol] = monotonic_->now();
    }
    // Runs after the store and with the cache lock released, so a callback that calls
    // get_cached_price finds this update and does not deadlock.
    notify(*update);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The other null results have returned already, so a null update here means an exception, even
  // one whose what() is empty.
  if (!failure.empty() || !update) {
    ++errors_;
    logger()->error("Error fetching price for {}: {}", symbol, failure);
    co_return nullptr;
  }
  co_return update;
}

Awaitable<void> PriceFetcherQueue::_fetch_loop() {
  // The task takes its first step only after its starter has yielded; a stop that came
  // before then ends it here, without its log lines.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_await async::check_cancelled();
  logger()->info("Starting price fetch loop");
  while (is_running_) {
    // co_await is not allowed inside a catch handler, so the flag carries the failure to the pause
    // after it.
    bool failed = false;
    try {
      std::vector<std::string> current;
      std::map<std::string, FetchPriority> priorities;
      {
        std::lock_guard lock(_ticker_lock);
        current.assign(tickers_.begin(), tickers_.end());
        priorities = priority_map_;
      }
      if (current.empty()) {
        co_await sleeper_->sleep_for(kIdlePause);
        continue;
      }
      auto rank = [&priorities](const std::string& s) {
        auto it = priorities.find(s);
        return value(it == priorities.end() ? FetchPriority::LOW : it->second);
      };
      // The set yields the symbols in alphabetical order and the stable sort keeps it within a
      // priority: EFERT and HBL at HIGH with FFC at LOW gives EFERT, HBL, FFC.
      std::stable_sort(current.begin(), current.end(),
                       [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
      for (const auto& symbol : current) {
        if (!is_running_) break;
        // Skips the cache: a cached price would be returned without a request and without running
        // the callbacks.
        co_await fetch_price(symbol, false);
        // The interval is read anew for each pause, so a ticker change during a sweep affects the
        // rest of it. The pause is added to the time of the fetch.
        co_await sleeper_->sleep_for(std::chrono::duration_cast<dt::Duration>(
            std::chrono::duration<double, std::milli>(_current_interval_ms.load())));
      }
    } catch (const async::CancelledError&) {
      // Leaves the loop normally, so the closing log line is still written.
      break;
    } catch (const std::exception& e) {
      logger()->error("Error in fetch loop: {}", e.what());
      failed = true;
    }
    // Outside the guard: a cancellation during this pause ends the task as cancelled.
    if (failed) co_await sleeper_->sleep_for(kIdlePause);
  }
  logger()->info("Price fetch loop stopped");
}

// ---- lifecycle and statistics -------------------------------------------------------------

Awaitable<void> PriceFetcherQueue::start() {
  if (is_running_) {
    logger()->warn("Fetch queue already running");
    co_return;
  }
  // Set before the task is spawned, because the loop runs only while the flag is true.
  is_running_ = true;
  const auto executor = co_await boost::asio::this_coro::executor;
  _fetch_task = std::make_unique<async::Task>(
      async::Task::spawn(executor, "price-fetch-loop", _fetch_loop()));
  logger()->info("Price fetch queue started");
}

Awaitable<void> PriceFetcherQueue::stop() {
  if (!is_running_) co_return;
  // Cleared before the cancellation, so the loop also ends at its next check of the flag; the
  // cancellation cuts a long pause short.
  is_running_ = false;
  if (_fetch_task && _fetch_task->valid()) {
    _fetch_task->cancel();
    try {
      // Waiting here ensures that the task no longer uses the queue when stop returns.
      co_await _fetch_task->join();
    } catch (const async::CancelledError&) {
      // The task ended through the cancellation we asked for.
    }
  }
  logger()->info("Price fetch queue stopped");
}

// The figures are read one after another without a common lock, so they may be slightly out of
// step while a fetch runs.
Json PriceFetcherQueue::get_stats() {
  Json out = Json::object();
  out["total_requests"] = total_requests_.load();
  out["cache_hits"] = cache_hits_.load();
  out["cache_misses"] = cache_misses_.load();
  out["rate_limit_hits"] = rate_limit_hits_.load();
  out["errors"] = errors_.load();
  out["active_tickers"] = tickers().size();
  {
    std::lock_guard lock(_cache_lock);
    // Includes expired prices, which stay until get_cached_price looks them up or the ticker is
    // removed.
    out["cached_prices"] = price_cache_.size();
  }
  out["current_interval_ms"] = _current_interval_ms.load();
  out["available_tokens"] = token_bucket_.available_tokens();
  return out;
}

}  // namespace stelvo::data::quote_poller
