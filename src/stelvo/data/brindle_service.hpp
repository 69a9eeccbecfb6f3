// Client of the Brindle REST market-data service: quotes, intraday and historical bars,
// price lists, index quotes, company data and market statistics, without the delay of the
// market toolkit library.
//
// Every network call goes through `_make_request`, which spaces request starts of one
// instance at least 0.6 s apart across threads, retries time-outs, 429 and 503 answers and
// unwraps the service's {"success": ..., "data": ...} envelope. Most getters put the
// persistent `ResponseCache` in front of their fetch through `_get_cached_or_call`, under a
// key built by `_build_cache_key` and one of four lifetimes; `get_price` adds a one-second
// memory cache. No credential is sent: two default headers and each endpoint's query
// parameters are the whole request.
//
// Errors: a cached getter reports any failure of its fetch as
// `errors::DataProviderError` "Brindle API call failed: <error>", with the fetch's error
// nested (std::nested_exception) as its cause; calls with `use_cache` false let the
// fetch's own `SymbolNotFoundError` / `DataProviderError` through. A symbol, index or
// market name that could leave its path segment (anything but letters, digits, ".", "-"
// and "&") is refused with std::invalid_argument naming it, before any request.
//
// Logger: "stelvo.data.brindle_service".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/http.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/data/cache/response_cache.hpp"
#include "stelvo/platform/data_service.hpp"

namespace stelvo::data::brindle_service {

using common::datetime::Clock;
using common::datetime::DateTime;
using common::json::Json;
using common::http::QueryParams;
using cache::response_cache::ResponseCache;
namespace ds = platform::data_service;

// The service root used when neither the options nor the environment name one.
inline constexpr const char* kDefaultBaseUrl = "https://api.brindle.example/api";
// Default "User-Agent" of every request (a desktop browser's; the service expects one).
inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// ---- Response-cache lifetimes ----------------------------------------------------------

// Seconds an answer stays live in the response cache, per class of data.
struct CacheLifetimes {
  std::int64_t price = 30;        // quotes, price lists, indices, snapshots, dividends, stats
  std::int64_t intraday = 60;     // intraday bars
  std::int64_t historical = 3600; // historical bars
  std::int64_t metadata = 86400;  // symbol list, fundamentals, company information
};

// The whole number of seconds in environment variable `variable` (surrounding blanks
// allowed), or `default_text` when it is unset.
// Throws std::invalid_argument naming the variable and its value when that is no whole number.
std::int64_t ttl_seconds_from_environment(const char* variable, const char* default_text);

// The lifetimes from `BRINDLE_PRICE_TTL` (default 30), `BRINDLE_INTRADAY_TTL` (60),
// `BRINDLE_HISTORICAL_TTL` (3600) and `BRINDLE_METADATA_TTL` (86400). Each is read once, on
// its first use, and kept for the life of the process; a bad value is an error of that use
// (std::invalid_argument naming the variable), never a failure at program start.
std::int64_t PRICE_TTL_SECONDS();
std::int64_t INTRADAY_TTL_SECONDS();
std::int64_t HISTORICAL_TTL_SECONDS();
std::int64_t METADATA_TTL_SECONDS();

// ---- Cache keys ------------------------------------------------------------------------

// One part of a cache key: absent ("none") or its text form.
struct CacheKeyPart {
  std::optional<std::string> text;
  CacheKeyPart(std::nullopt_t) {}
  CacheKeyPart(std::string s) : text(std::move(s)) {}
  CacheKeyPart(const char* s) : text(std::string(s)) {}
  CacheKeyPart(std::optional<std::string> s) : text(std::move(s)) {}
  CacheKeyPart(std::int64_t n) : text(std::to_string(n)) {}
  CacheKeyPart(int n) : text(std::to_string(n)) {}
};

// `kind` unchanged, then each part lower-cased ("none" when absent), joined with "::":
// ("price", {"OGDC"}) gives "price::ogdc"; ("historical", {"OGDC", nullopt, nullopt, "1d"})
// gives "historical::ogdc::none::none::1d". Nothing is trimmed or escaped.
std::string _build_cache_key(std::string_view kind, std::initializer_list<CacheKeyPart> parts = {});

// ---- Kline time rules ------------------------------------------------------------------

// The six kline interval tokens, lower case.
inline constexpr std::string_view _PSX_KLINE_TF_TOKENS[] = {"1m", "5m", "15m", "1h", "4h", "1d"};

// A caller's kline start or end: absent, a date-time (naive ones are UTC), whole or
// fractional epoch seconds or milliseconds, text (digits, ISO-8601 or an interval token),
// or a plain calendar date (which is never a query time).
using KlineTime = std::variant<std::monostate, DateTime, std::int64_t, double, std::string,
                               common::datetime::Date>;

// `value` as the decimal digits of UTC epoch milliseconds, or nullopt when it is absent,
// empty, not above 0 (numbers), an interval token, unreadable text or a calendar date.
// Whole numbers below 1e12 are seconds and are multiplied by 1000; a fraction is dropped
// before that. ISO text: "Z" means UTC, an offset is applied, none means UTC.
// Throws std::invalid_argument for a number that is not finite.
std::optional<std::string> _to_psx_kline_query_ts(const KlineTime& value);

// One of the six tokens: `interval` trimmed and lower-cased when it is one, else "1d"
// (also for absent or empty text).
std::string _normalize_psx_kline_interval(const std::optional<std::string>& interval);
// True for "1h", "4h" and "1d" after normalisation: requests for them carry neither a
// start nor an end, and the service answers with its latest bars.
bool _psx_kline_omit_start_use_latest_only(const std::optional<std::string>& interval);
// Now less the interval's default lookback (1m 5 days, 5m 20, 15m 60, 1h 150, 4h 540,
// 1d 100), in epoch-millisecond digits.
std::string default_psx_kline_start_ms(const std::optional<std::string>& interval,
                                       const Clock& clock);
// `start` in query form, or the interval's default start when it gives none.
std::string resolve_psx_kline_start_ms(const KlineTime& start,
                                       const std::optional<std::string>& interval,
                                       const Clock& clock);
// "BNB" when the trimmed, upper-cased symbol has at least two characters, "P" first and a
// digit second; else "REG".
std::string _psx_ticks_market(const std::optional<std::string>& symbol);

// The interval token of a public bar request: `interval` trimmed and lower-cased.
// Throws std::invalid_argument naming it when it is not one of the six tokens (a
// thirty-minute request must not quietly come back as daily bars).
std::string checked_interval(std::string_view interval);

// ---- The service -----------------------------------------------------------------------

struct BrindleServiceOptions {
  // Service root; every request URL is the root followed directly by the endpoint path.
  // Empty: `BRINDLE_BASE_URL` when set and not empty, else `BRINDLE_BASE` when set and not
  // empty, else kDefaultBaseUrl. Used unchanged (a trailing "/" stays).
  std::string base_url{};
  // Time-out of each HTTP attempt (connecting and awaiting the answer).
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Shared response cache; null opens a `ResponseCache` on its default file.
  std::shared_ptr<ResponseCache> cache{};
  // Replaces kDefaultUserAgent when set.
  std::optional<std::string> user_agent{};
  // Response-cache lifetimes; absent reads them from the environment on first use.
  std::optional<CacheLifetimes> lifetimes{};
  // Wall clock for default kline starts and quote times; null: the system clock.
  std::shared_ptr<const Clock> clock{};
  // Monotonic seconds for the request spacing and the memory quote cache; empty: the
  // steady clock.
  std::function<double()> monotonic_seconds{};
  // Sleeps the throttle and retry waits (seconds); empty: the calling thread sleeps.
  std::function<void(double)> sleep_seconds{};
  // HTTP client; null: an `HttpSession` that keeps connections open between requests.
  // A given client must be safe for concurrent use.
  std::shared_ptr<const common::http::HttpClient> http{};
};

// One service instance may be used by any number of threads at once. It owns its HTTP
// session and its memory quote cache and shares the response cache it was given.
class BrindleService : public ds::HasPrice,
                       public ds::HasLatestPrices,
                       public ds::HasIntraday,
                       public ds::HasCompanySnapshot,
                       public ds::HasHistorical {
 public:
  // Resolves the base URL and logs it (without user info or query) at info level.
  // Throws what opening the default response cache throws.
  explicit BrindleService(BrindleServiceOptions options = {});
  ~BrindleService() override;

  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::shared_ptr<ResponseCache>& cache() const { return cache_; }

  // ---- request core ----

  // GET base URL + `endpoint` with `params`; returns the envelope's "data" ({} when
  // missing). Up to `max_retries` attempts: 429 waits 3 x 2^a s, 503 waits 2^a s and a
  // time-out 1 s before the next attempt (a counted from 0); 404, other statuses,
  // transport failures, bodies that are not JSON and envelopes without success end the
  // call at once. Throws errors::DataProviderError whose message names `endpoint` (never
  // the query), with the lower-level failure nested.
  Json _make_request(const std::string& endpoint, const QueryParams& params = {},
                     int max_retries = 5);

  // The live cached value of `cache_key`, else `func()`, stored for `ttl_seconds` unless it
  // is null. A cache that cannot be read or written is logged and bypassed. Any error of
  // `func` is logged ("Error calling <name>: <error>") and thrown as DataProviderError
  // "Brindle API call failed: <error>" with the error nested.
  Json _get_cached_or_call(const std::string& cache_key, std::int64_t ttl_seconds,
                           std::string_view name, const std::function<Json()>& func);

  // ---- quotes and price lists ----

  // The `Quote` of `symbol` (upper-cased, not trimmed): keys "symbol", "price", "change",
  // "change_percent", "volume", "high", "low", "bid", "ask", "market_state", "st",
  // "timestamp", "last_updated". Served from memory for 1 s, from the response cache for
  // the price lifetime, else fetched: from the ticks path for "BNB" symbols, synthesised
  // from fundamentals and the latest daily bar otherwise.
  Json get_price(const std::string& symbol, bool use_cache = true) override;
  // Upper-cased symbol -> price for each symbol whose quote has a positive price; failures
  // are dropped silently.
  ds::PriceMap get_latest_prices(const std::vector<std::string>& symbols = {}) override;
  ds::PriceMap get_latest_prices(const std::vector<std::string>& symbols, bool use_cache);
  // Upper-cased symbol -> market-watch row built from its quote; failures dropped.
  Json get_market_watch_bulk(const std::vector<std::string>& symbols);
  // `get_company_snapshot(symbol)`.
  Json get_market_watch(const std::string& symbol);
  // {"symbols": [...]} of the symbols in the three top lists, first occurrence wins.
  Json get_all_prices();
  // The service's symbol list (text elements only).
  Json get_symbols();
  // Quotes of KSE100, KSE30, ALLSHR, KMI30 and KMIALLSHR, those that answered.
  Json get_indices();

  // ---- bars ----

  // Recent 1-minute bars of `symbol` ("timestamp", "price", "volume", "open", "high",
  // "low" per record). `lookback_days` has no effect: the request reaches back 5 days.
  Json get_intraday(const std::string& symbol, int lookback_days = 2, bool use_cache = true);
  Json get_intraday(const std::string& symbol, const ds::IntradayQuery& query) override;
  // {"symbol", "interval", "data": [{"Date", "Open", "High", "Low", "Close", "Volume",
  // "timestamp"}]}. Only bars inside the asked range are returned; a warning says when the
  // service's answer does not cover the range. Throws std::invalid_argument for an interval
  // that is not one of the six tokens.
  Json get_historical(const std::string& symbol, const KlineTime& start_date,
                      const KlineTime& end_date, const std::string& interval = "1d",
                      bool use_cache = true);
  Json get_historical(const std::string& symbol, const ds::HistoricalQuery& query) override;

  // ---- company data ----

  Json get_company_snapshot(const std::string& symbol) override;
  Json get_company_fundamentals(const std::string& symbol);
  // {} for an empty or "BNB" symbol; {} without caching when the request fails.
  Json get_company_information(const std::optional<std::string>& symbol);
  Json get_business_description(const std::string& symbol);
  Json get_dividends(const std::string& symbol);
  // The snapshot merged with the fundamentals; {"symbol": symbol} on any failure.
  Json get_metadata(const std::string& symbol);

  // ---- market-wide ----

  Json get_live_summary();
  Json get_market_stats(const std::string& market_type = "REG");
  // Per-sector records; [] (not cached) when the request fails.
  Json get_sectors();
  Json get_index_overview(const std::string& symbol);

 protected:
  // The quote fetch behind `get_price`; `symbol` as the caller gave it (for messages).
  virtual Json fetch_price(const std::string& symbol);

 private:
  struct Fetched {
    Json value;
    bool cacheable = true;  // false: returned, but not stored (built from a failure)
  };
  Json cached_call(const std::string& cache_key, std::int64_t ttl_seconds,
                   std::string_view name, const std::function<Fetched()>& func);
  // Lifetimes: the options' when given, else the environment's.
  std::int64_t price_ttl() const;
  std::int64_t intraday_ttl() const;
  std::int64_t historical_ttl() const;
  std::int64_t metadata_ttl() const;
  double monotonic_now() const;
  void sleep_for(double seconds) const;
  std::optional<Json> safe_fetch(const std::string& endpoint, const QueryParams& params = {});
  Json fetch_historical(const std::string& symbol, const KlineTime& start_date,
                        const KlineTime& end_date, const std::string& token);

  const std::string base_url_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<ResponseCache> cache_;
  const std::optional<CacheLifetimes> lifetimes_;
  const std::shared_ptr<const Clock> clock_;
  const std::function<double()> monotonic_;
  const std::function<void(double)> sleep_;
  const std::shared_ptr<const common::http::HttpClient> session_;

  // Throttle state: start time (monotonic seconds) of the latest request.
  std::mutex _request_lock;
  double _last_request_time = 0.0;
  const double _min_request_interval = 0.6;
  bool first_request_ = true;  // guarded by _request_lock

  // Memory quote cache: upper-cased symbol -> (stored at, monotonic seconds; quote).
  std::mutex _mem_tick_lock;
  std::map<std::string, std::pair<double, Json>> _mem_tick_cache;
};

// Another name of the same class (it has no asynchronous operations).
using AsyncBrindleService = BrindleService;

}  // namespace stelvo::data::brindle_service
