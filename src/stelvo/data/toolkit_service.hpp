// The delayed-data service over the market toolkit library: indices, market watch, company
// data, symbols, intraday and historical bars, every answer kept in the persistent
// response cache for a lifetime per kind of data.
//
// The toolkit's data reach PSX users 15 minutes late, so the service is deprecated for
// live and paper trading (use BrindleService): it is meant for backtests over history,
// local development, and as a fallback when the REST market-data service is down. Every
// construction logs a deprecation warning saying so.
//
// Every getter builds a key with `_build_cache_key`, a fetcher of fixed name that calls
// one toolkit operation and converts its answer, and returns through `_get_cached_or_call`.
// Failures reach the caller as `errors::DataProviderError` with the message
// "Library call failed: <cause>", after the error line "Error calling <fetcher>: <cause>".
// Without a toolkit library the service is still built (it logs "Stelvo library not
// available. Service will fail.") and every fetch fails that way, while entries that are
// still live in the cache are served.
//
// Cache entries are stored under "toolkit::" followed by the key, so another service that
// shares the cache file and builds the same key text never reads this service's entries.
// A cache row that cannot be decoded counts as a miss and is overwritten by the fetch; a
// cache that cannot be read or written is logged and bypassed.
//
// Threads: the service holds no state besides its cache (which serialises itself) and
// takes no lock; any thread may call any getter. Two callers that miss one key at the same
// time both fetch and both store; the later store stays.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stelvo/common/json.hpp"
#include "stelvo/data/cache/response_cache.hpp"
#include "stelvo/platform/data_service.hpp"
#include "stelvo/platform/toolkit_library.hpp"

namespace stelvo::common::http {
class HttpClient;
}

namespace stelvo::data::toolkit_service {

using common::json::Json;
using data::cache::response_cache::ResponseCache;
using platform::toolkit_library::ToolkitLibrary;
namespace ds = platform::data_service;

// Prefix of every key this service stores (frozen: it is in the cache file).
inline constexpr std::string_view kCacheKeyPrefix = "toolkit::";

// Base URL of the REST market-data service used by the market-watch synthesis when
// BRINDLE_BASE_URL is unset or empty.
inline constexpr const char* kDefaultBrindleBaseUrl = "https://api.brindle.example/api";

// Time-out of each request of the market-watch synthesis.
inline constexpr std::chrono::seconds kSynthesisTimeout{10};

// The five cache lifetimes, in whole seconds.
struct CacheLifetimes {
  std::int64_t intraday = 600;         // KORVANE_INTRADAY_TTL: get_intraday
  std::int64_t historical = 21600;     // KORVANE_HISTORICAL_TTL: get_historical
  std::int64_t metadata = 86400;       // KORVANE_METADATA_TTL: symbols, fundamentals,
                                       // business description, metadata
  std::int64_t prices = 60;            // KORVANE_PRICES_TTL: all prices, company snapshot
  std::int64_t market_watch = 30;      // KORVANE_MARKET_WATCH_TTL: indices, live summary,
                                       // market watch

  // Reads the five variables now, each a decimal whole number (blanks around it allowed);
  // an unset variable keeps its default. Throws std::invalid_argument naming the variable
  // and its text when it holds anything else (an empty value included).
  static CacheLifetimes from_environment();

  bool operator==(const CacheLifetimes&) const = default;
};

// The lifetimes of the process, read from the environment on first use. A bad value
// throws (see from_environment) at that use, and the next use reads again.
const CacheLifetimes& environment_lifetimes();

// `kind` unchanged, then each part as text lower-cased ("none" for an absent part), all
// joined with "::": ("market_watch", {"OGDC"}) gives "market_watch::ogdc"; with no parts the
// key is the kind alone.
std::string _build_cache_key(std::string_view kind,
                             const std::vector<std::optional<std::string>>& parts = {});

struct ToolkitServiceOptions {
  // The response cache; null opens a `ResponseCache` on its default file.
  std::shared_ptr<ResponseCache> cache = nullptr;
  // The toolkit. Unset: the process-wide library (`default_toolkit()`); set to null: none,
  // the service runs on its not-available road.
  std::optional<std::shared_ptr<ToolkitLibrary>> toolkit = std::nullopt;
  // Unset: `environment_lifetimes()`, read at the first getter call.
  std::optional<CacheLifetimes> lifetimes = std::nullopt;
  // Transport of the market-watch synthesis; null: the real client, made when it runs.
  std::shared_ptr<const common::http::HttpClient> http = nullptr;
};

class ToolkitService : public virtual ds::HasIntraday,
                       public virtual ds::HasCompanySnapshot,
                       public virtual ds::HasHistorical {
 public:
  // A fetcher: takes nothing, returns the fresh value (null for "no answer").
  using Fetcher = std::function<Json()>;

  // Logs the deprecation warning, then opens the default cache when none is given.
  // Throws what opening the default cache throws.
  explicit ToolkitService(ToolkitServiceOptions options = {});
  ~ToolkitService() override;

  const std::shared_ptr<ResponseCache>& cache() const { return cache_; }
  // The toolkit in use; null when not available.
  const std::shared_ptr<ToolkitLibrary>& toolkit() const { return toolkit_; }
  // The lifetimes in use. Throws std::invalid_argument for a bad lifetime variable.
  const CacheLifetimes& lifetimes() const;

  // Serves a live entry of `cache_key` (unless `use_cache` is false), else calls `func`,
  // stores a non-null result for `ttl_seconds` and returns it. A failure of `func` is
  // logged as "Error calling <fetcher_name>: <cause>" and thrown as DataProviderError
  // "Library call failed: <cause>" with the cause nested; nothing is stored then and an
  // expired entry is never served in its place.
  Json _get_cached_or_call(const std::string& cache_key, std::int64_t ttl_seconds,
                           std::string_view fetcher_name, const Fetcher& func,
                           bool use_cache = true);

  // Every index as a list of records (row labels under "symbol"). Key "indices".
  virtual Json get_indices();
  // The first index record whose symbol equals `index_symbol` (upper-cased, trimmed) or one
  // of its aliases, or whose name contains one of them; an empty record when none does.
  // Records without a "symbol" match nothing; an empty search matches nothing.
  virtual Json get_index_overview(const std::string& index_symbol);
  // {"summary": market-watch records}, or the toolkit's non-list answer unchanged.
  virtual Json get_live_summary();
  // The first row of the toolkit's snapshot as a record; {} when it has none.
  Json get_company_snapshot(const std::string& symbol) override;
  // {"symbols": market-watch records (or the toolkit's other answer)}.
  virtual Json get_all_prices();
  virtual Json get_company_fundamentals(const std::string& symbol);
  virtual Json get_business_description(const std::string& symbol);
  // {"symbol": symbol}; needs no toolkit.
  virtual Json get_metadata(const std::string& symbol);
  // The listed symbols as {"symbol": ...} records (or the toolkit's list of records).
  // An answer that is not a list is an error, never cached as "no symbols".
  virtual Json get_symbols();
  // The market-watch records, all of them or those whose "symbol" equals `symbol`
  // (compared upper-cased). When the toolkit fails and a symbol is given, its row is
  // synthesised from the REST market-data service; a failed toolkit call that yields no row,
  // and a failed synthesis, are errors (nothing is cached).
  virtual Json get_market_watch(const std::optional<std::string>& symbol = std::nullopt);
  // Upper-cased symbol -> its market-watch record, from the whole market watch.
  virtual Json get_market_watch_bulk(const std::vector<std::string>& symbols);
  // The first market-watch record of `symbol`; null when there is none.
  virtual Json get_market_watch_quote(const std::string& symbol);
  // The intraday series as records (row labels first). `lookback_days` is not used by the
  // toolkit; `use_cache` false skips the cache read (the fresh answer is stored).
  Json get_intraday(const std::string& symbol, const ds::IntradayQuery& query = {}) override;
  // {"symbol": symbol, "data": bar records with date/open/high/low/close/volume}. The
  // interval reaches the toolkit and the key; `use_cache` false skips the cache read.
  Json get_historical(const std::string& symbol, const ds::HistoricalQuery& query = {}) override;

 private:
  Json synthesise_market_watch(const std::string& symbol) const;
  Json fetch_market_watch(const std::optional<std::string>& symbol) const;

  const std::shared_ptr<ResponseCache> cache_;
  const std::shared_ptr<ToolkitLibrary> toolkit_;
  const std::optional<CacheLifetimes> lifetimes_;
  const std::shared_ptr<const common::http::HttpClient> http_;
};

}  // namespace stelvo::data::toolkit_service
