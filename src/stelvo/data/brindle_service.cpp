/*
 * Serves market data through two layers of caching and sets up what the service's requests run on.
 * A quote is looked for in a one-second memory map, then in the response cache, and only then
 * fetched; other getters use the response cache alone through cached_call. That function also
 * turns any fetch failure into a DataProviderError with the cause nested. The multi-symbol getters
 * loop over get_price and leave out symbols that fail. The memory map is shared between threads
 * under _mem_tick_lock, which is never held during a fetch.
 */
#include "stelvo/data/brindle_service.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "stelvo/data/brindle_detail.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::brindle_service {

namespace errors = platform::errors;
namespace http = common::http;
using detail::logger;

// ---- lifetimes ----

std::int64_t ttl_seconds_from_environment(const char* variable, const char* default_text) {
  // The default is used only when the variable is unset. One that is set but blank ends up as
  // empty text and is refused.
  const char* raw = std::getenv(variable);
  const std::string text = detail::trim(raw ? raw : default_text);
  std::size_t used = 0;
  std::int64_t value = 0;
  bool ok = !text.empty();
  if (ok) {
    try {
      value = std::stoll(text, &used);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  // stoll stops at the first character that is no digit, so "30s" gives 30 with `used` at 2 and a
  // text size of 3. Comparing the two refuses such text. A number too large for the type makes
  // stoll throw and ends here as well.
  if (!ok || used != text.size())
    throw std::invalid_argument(fmt::format(
        "{} must be a whole number of seconds, got '{}'", variable, raw ? raw : default_text));
  return value;
}

// Each is read on its first use and kept: a later change of the variable has no effect.
// A failed read is not kept, so the error repeats at every use until the value is fixed.
std::int64_t PRICE_TTL_SECONDS() {
  static const std::int64_t v = ttl_seconds_from_environment("BRINDLE_PRICE_TTL", "30");
  return v;
}
std::int64_t INTRADAY_TTL_SECONDS() {
  static const std::int64_t v = ttl_seconds_from_environment("BRINDLE_INTRADAY_TTL", "60");
  return v;
}
std::int64_t HISTORICAL_TTL_SECONDS() {
  static const std::int64_t v = ttl_seconds_from_environment("BRINDLE_HISTORICAL_TTL", "3600");
  return v;
}
std::int64_t METADATA_TTL_SECONDS() {
  static const std::int64_t v = ttl_seconds_from_environment("BRINDLE_METADATA_TTL", "86400");
  return v;
}

// ---- cache keys ----

std::string _build_cache_key(std::string_view kind, std::initializer_list<CacheKeyPart> parts) {
  // Kind "price" with the part "ABC" gives "price::abc", so spellings that differ in case share an
  // entry. A part without text still adds "none", which keeps the number of segments fixed.
  std::string key(kind);
  for (const auto& part : parts) {
    key += "::";
    key += part.text ? detail::lower(*part.text) : "none";
  }
  return key;
}

// ---- construction ----

namespace {

// The option wins over both variables, BRINDLE_BASE_URL over BRINDLE_BASE, and the built-in root
// comes last.
std::string resolve_base_url(const std::string& given) {
  if (!given.empty()) return given;
  // An empty variable counts as unset: an empty root would send requests to bare paths.
  for (const char* name : {"BRINDLE_BASE_URL", "BRINDLE_BASE"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return kDefaultBaseUrl;
}

// Only differences between two readings mean anything. Setting the system clock does not move
// them, so intervals stay right.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Every collaborator left out of the options gets a working default. The user agent is used only
// for the default session; a session passed in keeps its own headers.
BrindleService::BrindleService(BrindleServiceOptions options)
    : base_url_(resolve_base_url(options.base_url)),
      timeout_(options.timeout),
      cache_(options.cache ? std::move(options.cache) : std::make_shared<ResponseCache>()),
      lifetimes_(options.lifetimes),
      clock_(options.clock ? std::move(options.clock) : common::datetime::system_clock()),
      monotonic_(options.monotonic_seconds ? std::move(options.monotonic_seconds)
                                           : std::function<double()>(steady_seconds)),
      sleep_(options.sleep_seconds
                 ? std::move(options.sleep_seconds)
                 : std::function<void(double)>([](double s) {
                     std::this_thread::sleep_for(std::chrono::duration<double>(s));
                   })),
      session_(options.http ? std::move(options.http)
                            : std::make_shared<const http::HttpSession>(http::Headers{
                                  {"User-Agent", options.user_agent.value_or(kDefaultUserAgent)},
                                  {"Accept", "application/json"}})) {
  if (timeout_.count() <= 0)
    throw std::invalid_argument(
        fmt::format("timeout must be positive, got {} ms", timeout_.count()));
  logger()->info("BrindleService initialized with base_url: {}", http::url_for_messages(base_url_));
}

BrindleService::~BrindleService() = default;

// Lifetimes given in the options win, and the environment is then not read at all. Callers
// evaluate this before cached_call starts, so a malformed variable reaches them as
// invalid_argument and not wrapped as a DataProviderError.
std::int64_t BrindleService::price_ttl() const {
  return lifetimes_ ? lifetimes_->price : PRICE_TTL_SECONDS();
}
std::int64_t BrindleService::intraday_ttl() const {
  return lifetimes_ ? lifetimes_->intraday : INTRADAY_TTL_SECONDS();
}
std::int64_t BrindleService::historical_ttl() const {
  return lifetimes_ ? lifetimes_->historical : HISTORICAL_TTL_SECONDS();
}
std::int64_t BrindleService::metadata_ttl() const {
  return lifetimes_ ? lifetimes_->metadata : METADATA_TTL_SECONDS();
}

// The throttle and the memory quote cache take their time from here, so a function passed in the
// options governs both.
double BrindleService::monotonic_now() const { return monotonic_(); }
void BrindleService::sleep_for(double seconds) const { sleep_(seconds); }

// ---- cache-through ----

Json BrindleService::_get_cached_or_call(const std::string& cache_key, std::int64_t ttl_seconds,
                                         std::string_view name,
                                         const std::function<Json()>& func) {
  return cached_call(cache_key, ttl_seconds, name, [&] { return Fetched{func()}; });
}

Json BrindleService::cached_call(const std::string& cache_key, std::int64_t ttl_seconds,
                                 std::string_view name, const std::function<Fetched()>& func) {
  try {
    // An expired entry counts as a miss and is replaced when the fetch below succeeds.
    if (auto entry = cache_->get(cache_key); entry && !entry->expired()) {
      logger()->debug("Cache HIT: {}", cache_key);
      return std::move(entry->value);
    }
  } catch (const std::exception& e) {
    // A broken cache file must not take the market data down with it.
    logger()->warn("Response cache unreadable for {}, fetching instead: {}", cache_key, e.what());
  }
  logger()->debug("Cache MISS: {}, calling function...", cache_key);
  Fetched fetched;
  try {
    // No lock covers this call, so two threads that miss the same key may both fetch, and the
    // later one to store wins. After a failure nothing is stored.
    fetched = func();
  } catch (const std::exception& e) {
    logger()->error("Error calling {}: {}", name, e.what());
    std::throw_with_nested(errors::DataProviderError(fmt::format("Brindle API call failed: {}", e.what())));
  }
  // Null is never stored, so the next call asks again. Empty lists and objects are stored unless
  // the fetch forbids it.
  if (fetched.cacheable && !fetched.value.is_null()) {
    try {
      // A failed write is only logged, because the value is already at hand and is returned
      // anyway.
      cache_->set(cache_key, fetched.value, ttl_seconds);
    } catch (const std::exception& e) {
      logger()->warn("Response cache not written for {}: {}", cache_key, e.what());
    }
  }
  return std::move(fetched.value);
}

// ---- quotes ----

Json BrindleService::get_price(const std::string& symbol, bool use_cache) {
  // The memory map is keyed in upper case, so "abc" and "ABC" find the same quote.
  const std::string key = detail::upper(symbol);
  if (use_cache) {
    std::lock_guard lock(_mem_tick_lock);
    if (auto it = _mem_tick_cache.find(key);
        it != _mem_tick_cache.end() && monotonic_now() - it->second.first < 1.0)
      return it->second.second;
  }
  // Without the cache both lookups are skipped and errors arrive as fetch_price throws them, for
  // instance SymbolNotFoundError. With it they arrive wrapped in a DataProviderError.
  Json quote = use_cache ? cached_call(_build_cache_key("price", {symbol}), price_ttl(),
                                       "fetch_price", [&] { return Fetched{fetch_price(symbol)}; })
                         : fetch_price(symbol);
  {
    std::lock_guard lock(_mem_tick_lock);
    // A fresh quote is kept even when use_cache is false, so cached callers profit from it. The
    // second counts from now, not from the fetch: a quote taken from the response cache at an age
    // of 29.9 s can be served until 30.9 s.
    _mem_tick_cache[key] = {monotonic_now(), quote};
  }
  return quote;
}

ds::PriceMap BrindleService::get_latest_prices(const std::vector<std::string>& symbols) {
  return get_latest_prices(symbols, true);
}

ds::PriceMap BrindleService::get_latest_prices(const std::vector<std::string>& symbols,
                                               bool use_cache) {
  // The map is keyed in upper case and may hold fewer symbols than were asked for, so callers must
  // look a symbol up rather than assume it is there.
  ds::PriceMap prices;
  for (const auto& s : symbols) {
    const std::string sym = detail::upper(s);
    try {
      Json price = detail::member(get_price(sym, use_cache), "price");
      if (price.is_null()) continue;
      double value = detail::to_double(price, "price");
      // A price of 0 means the service knows none; it must not value a position at nothing.
      if (std::isfinite(value) && value > 0) prices[sym] = value;
    } catch (const std::exception&) {
      // One symbol's failure drops only that symbol.
    }
  }
  return prices;
}

// Returns an object keyed by upper-case symbol, so a symbol given twice has one row. The price is
// there as both current_price and current. Failed symbols have no row, and if all fail the object
// is empty.
Json BrindleService::get_market_watch_bulk(const std::vector<std::string>& symbols) {
  Json rows = Json::object();
  for (const auto& s : symbols) {
    const std::string sym = detail::upper(s);
    try {
      Json q = get_price(sym);
      if (detail::is_empty(q)) continue;
      rows[sym] = Json{{"symbol", sym},
                       {"current_price", detail::member(q, "price")},
                       {"current", detail::member(q, "price")},
                       {"change", detail::member(q, "change")},
                       {"change_percent", detail::member(q, "change_percent")},
                       {"volume", detail::member(q, "volume")},
                       {"bid", detail::member(q, "bid")},
                       {"ask", detail::member(q, "ask")}};
    } catch (const std::exception&) {
      // One symbol's failure drops only that symbol.
    }
  }
  return rows;
}

Json BrindleService::get_market_watch(const std::string& symbol) {
  return get_company_snapshot(symbol);
}

}  // namespace stelvo::data::brindle_service
