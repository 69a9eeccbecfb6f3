/*
 * Converts toolkit answers to JSON and serves them through a response cache. A getter that fetches
 * reads its lifetime first, wraps the toolkit call and the conversion in a fetcher, and passes
 * both with a key to `_get_cached_or_call`, which runs the fetcher only when it has no live entry
 * to serve. The availability test and the shape checks run inside the fetcher, so a live entry is
 * served without them, and a throw there stores nothing. Some getters shape the value again after
 * the cache, so what is stored can be barer than what is returned.
 */
#include "stelvo/data/toolkit_service.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "stelvo/common/logging.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/toolkit_service_internal.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::toolkit_service {

using platform::errors::DataProviderError;
using platform::toolkit_library::ToolkitAnswer;
using platform::toolkit_library::ToolkitTable;

namespace detail {

std::shared_ptr<spdlog::logger> logger() {
  return common::logging::module_logger("stelvo.data.toolkit_service");
}

std::string missing_library(std::string_view what) {
  return fmt::format(
      "stelvo_toolkit library is not available. Cannot fetch {}. Please ensure stelvo_toolkit "
      "is installed: install the stelvo_toolkit package and set STELVO_TOOLKIT_LIBRARY to the "
      "absolute path of its shared library",
      what);
}

// A string comes back without the quotes that `dumps` would add, so a label "EPS" and a number 5
// give the plain keys EPS and 5.
std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : common::json::dumps(value);
}

std::string index_column(const ToolkitTable& table) {
  return table.index_name.is_null() ? std::string("index") : text_form(table.index_name);
}

// Makes one object per row, keyed by column name. An empty `label_name` means the table's own
// index name, or "index" when it has none; the label is used only when `with_labels` is true.
Json records(const ToolkitTable& table, bool with_labels, const std::string& label_name) {
  Json out = Json::array();
  const std::string label = label_name.empty() ? index_column(table) : label_name;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const auto& row = table.rows[i];
    // A row of another width cannot be matched to the column names. Throwing here, inside a
    // fetcher, fails the whole answer, so no partly converted table is cached.
    if (row.size() != table.columns.size()) {
      throw std::runtime_error(fmt::format("toolkit table row {} has {} cells for {} columns", i,
                                           row.size(), table.columns.size()));
    }
    Json record = Json::object();
    // An index shorter than the rows gives null labels. Cells are written afterwards, so a column
    // named like the label replaces it.
    if (with_labels) record[label] = i < table.index.size() ? table.index[i] : Json(nullptr);
    for (std::size_t j = 0; j < row.size(); ++j) record[table.columns[j]] = row[j];
    out.push_back(std::move(record));
  }
  return out;
}

Json plain(const ToolkitAnswer& answer) {
  return answer.is_table() ? records(answer.table(), true) : answer.json();
}

}  // namespace detail

using detail::logger;
using detail::missing_library;

namespace {

std::int64_t lifetime_from_env(const char* variable, std::int64_t fallback) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr) return fallback;
  const std::string_view text = common::text::strip(raw);
  // Steps over one optional sign. With nothing after it, `digits` starts false, so "", "+" and "-"
  // are refused just like "10m".
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  bool digits = i < text.size();
  for (std::size_t k = i; k < text.size(); ++k) digits = digits && text[k] >= '0' && text[k] <= '9';
  // At most 15 digits pass, which always fit in 64 bits, so std::stoll below cannot overflow; it
  // also reads the sign, and "+600" gives 600.
  if (!digits || text.size() - i > 15) {
    throw std::invalid_argument(fmt::format(
        "{} must be a whole number of seconds, got '{}'", variable, std::string(raw)));
  }
  return std::stoll(std::string(text));
}

// Alias groups of the main indices, canonical symbol first.
const std::array<std::vector<std::string>, 4>& index_aliases() {
  static const std::array<std::vector<std::string>, 4> groups = {{
      {"KSE100", "KSE 100", "KSE-100", "KSE100INDEX"},
      {"KSE30", "KSE 30", "KSE-30", "KMI30"},
      {"ALLSHR", "ALL SHARE", "KMIALLSHR", "KMI ALLSHR", "KMI ALLSHARE"},
      {"OGTI", "OGT", "OGTI INDEX"},
  }};
  return groups;
}

std::string upper_strip(const std::string& text) {
  return std::string(common::text::strip(common::text::upper(text)));
}

// The toolkit call behind a fetcher, after the availability test.
ToolkitLibrary& require(const std::shared_ptr<ToolkitLibrary>& toolkit, std::string_view what) {
  // Called from within the fetchers rather than before them, so a missing library matters only
  // once a fetch is needed. Its error is then wrapped like a failure of the library itself.
  if (!toolkit) throw DataProviderError(missing_library(what));
  return *toolkit;
}

}  // namespace

CacheLifetimes CacheLifetimes::from_environment() {
  // A default-constructed object supplies the fallbacks, which keeps the default numbers in the
  // struct alone.
  CacheLifetimes d;
  CacheLifetimes out;
  out.intraday = lifetime_from_env("KORVANE_INTRADAY_TTL", d.intraday);
  out.historical = lifetime_from_env("KORVANE_HISTORICAL_TTL", d.historical);
  out.metadata = lifetime_from_env("KORVANE_METADATA_TTL", d.metadata);
  out.prices = lifetime_from_env("KORVANE_PRICES_TTL", d.prices);
  out.market_watch = lifetime_from_env("KORVANE_MARKET_WATCH_TTL", d.market_watch);
  return out;
}

const CacheLifetimes& environment_lifetimes() {
  // A throwing initialiser leaves the static uninitialised, so the next use reads again.
  static const CacheLifetimes lifetimes = CacheLifetimes::from_environment();
  return lifetimes;
}

std::string _build_cache_key(std::string_view kind,
                             const std::vector<std::optional<std::string>>& parts) {
  std::string key(kind);
  for (const auto& part : parts) {
    // The separator goes before each part: "snapshot" with the part "ABC" gives "snapshot::abc",
    // stored as "toolkit::snapshot::abc". Lower-casing lets "ABC" and "abc" share one entry.
    key += "::";
    key += part ? common::text::lower(*part) : std::string("none");
  }
  return key;
}

ToolkitService::ToolkitService(ToolkitServiceOptions options)
    : cache_([&] {
        // Logged inside the initialiser of `cache_`, the first member declared, so the warning
        // appears even when opening the default cache throws.
        logger()->warn(
            "ToolkitService has 15-minute data delay. For live/paper trading, use "
            "BrindleService instead: #include \"stelvo/data/brindle_service.hpp\"");
        return options.cache ? std::move(options.cache) : std::make_shared<ResponseCache>();
      }()),
      toolkit_(options.toolkit ? std::move(*options.toolkit)
                               : platform::toolkit_library::default_toolkit()),
      lifetimes_(options.lifetimes),
      http_(std::move(options.http)) {
  // Construction goes on without a toolkit, because live cache entries and `get_metadata` do not
  // need one.
  if (!toolkit_) logger()->error("Stelvo library not available. Service will fail.");
}

ToolkitService::~ToolkitService() = default;

const CacheLifetimes& ToolkitService::lifetimes() const {
  // Getters call this before they touch the cache, so a bad environment variable reaches the
  // caller as std::invalid_argument, not wrapped as DataProviderError.
  return lifetimes_ ? *lifetimes_ : environment_lifetimes();
}

Json ToolkitService::_get_cached_or_call(const std::string& cache_key, std::int64_t ttl_seconds,
                                         std::string_view fetcher_name, const Fetcher& func,
                                         bool use_cache) {
  const std::string stored_key = std::string(kCacheKeyPrefix) + cache_key;
  if (use_cache) {
    // The first handler must precede the second, since std::exception is a base of
    // std::invalid_argument and would catch it. Either way a read failure costs only a fetch.
    try {
      if (auto hit = cache_->get(stored_key); hit && !hit->expired()) return hit->value;
    } catch (const std::invalid_argument& e) {
      // A row another writer left undecodable: a miss, overwritten below.
      logger()->warn("Cache entry {} cannot be decoded, fetching instead: {}", stored_key,
                     e.what());
    } catch (const std::exception& e) {
      logger()->warn("Response cache unreadable for {}, fetching instead: {}", stored_key,
                     e.what());
    }
  }
  Json result;
  try {
    result = func();
  } catch (const std::exception& e) {
    logger()->error("Error calling {}: {}", fetcher_name, e.what());
    // Nesting keeps the original exception reachable for a caller that unwraps it, while the
    // message already carries its text.
    std::throw_with_nested(DataProviderError(std::string("Library call failed: ") + e.what()));
  }
  // Null means no answer and is not stored, so the next call asks again. An empty list or object
  // is not null and is kept for its full lifetime.
  if (!result.is_null()) {
    // A failed write is only logged, since the fresh result is already in hand. The write also
    // happens when `use_cache` is false, so a forced fetch renews the entry for later callers.
    try {
      cache_->set(stored_key, result, ttl_seconds);
    } catch (const std::exception& e) {
      logger()->warn("Response cache not written for {}: {}", stored_key, e.what());
    }
  }
  return result;
}

Json ToolkitService::get_indices() {
  const auto ttl = lifetimes().market_watch;
  auto toolkit = toolkit_;
  auto fetch_indices = [toolkit]() -> Json {
    const ToolkitAnswer answer = require(toolkit, "indices").get_indices();
    if (!answer.is_table()) return answer.json();
    const auto& table = answer.table();
    // An index with no name, the name 0 or the name "index" says nothing about its content, so its
    // labels go under "symbol", the key `get_index_overview` looks up. Another name is kept as it
    // is.
    const bool unnamed = table.index_name.is_null() || table.index_name == Json(0) ||
                         table.index_name == Json("index");
    return detail::records(table, true, unnamed ? "symbol" : "");
  };
  return _get_cached_or_call(_build_cache_key("indices"), ttl, "fetch_indices", fetch_indices);
}

Json ToolkitService::get_index_overview(const std::string& index_symbol) {
  const Json indices = get_indices();
  const std::string search = upper_strip(index_symbol);
  // An empty search must stop here, because `find("")` matches at position 0 and the first record
  // with a symbol would be returned.
  if (search.empty() || !indices.is_array()) return Json::object();
  // The search text comes first, then its whole alias group if it belongs to one: " kse 30 "
  // becomes "KSE 30" and adds KSE30, KSE 30, KSE-30 and KMI30. The repeated entry does no harm.
  std::vector<std::string> candidates{search};
  for (const auto& group : index_aliases()) {
    bool member = false;
    for (const auto& alias : group) member = member || common::text::upper(alias) == search;
    if (!member) continue;
    for (const auto& alias : group) candidates.push_back(common::text::upper(alias));
    break;
  }
  for (const auto& record : indices) {
    // The key is tested first because `record` is const, and operator[] on a const object cannot
    // add a missing key.
    if (!record.is_object() || !record.contains("symbol")) continue;
    const std::string symbol = upper_strip(detail::text_form(record["symbol"]));
    std::string name;
    // The first spelling present supplies the name. With none, the name stays empty and no
    // candidate is found in it, leaving the symbol to decide.
    for (const char* key : {"NAME", "Name", "name"}) {
      if (record.contains(key)) {
        name = upper_strip(detail::text_form(record[key]));
        break;
      }
    }
    // Records are the outer loop, so table order decides, not candidate order: an earlier record
    // matching an alias wins over a later one matching the search text. Symbols must be equal,
    // while names need only contain the candidate.
    for (const auto& candidate : candidates) {
      if (symbol == candidate || name.find(candidate) != std::string::npos) return record;
    }
  }
  return Json::object();
}

Json ToolkitService::get_live_summary() {
  const auto ttl = lifetimes().market_watch;
  auto toolkit = toolkit_;
  auto fetch_summary = [toolkit]() -> Json {
    const ToolkitAnswer answer = require(toolkit, "market summary").get_market_watch();
    return answer.is_table() ? detail::records(answer.table(), false) : answer.json();
  };
  // The bare list is what the cache holds; the "summary" wrapper is added after each read. The
  // same toolkit operation feeds `get_all_prices` under another key and lifetime, so the two can
  // show different moments.
  Json value =
      _get_cached_or_call(_build_cache_key("live_summary"), ttl, "fetch_summary", fetch_summary);
  if (!value.is_array()) return value;
  Json out = Json::object();
  out["summary"] = std::move(value);
  return out;
}

Json ToolkitService::get_company_snapshot(const std::string& symbol) {
  const auto ttl = lifetimes().prices;
  auto toolkit = toolkit_;
  auto fetch_snapshot = [toolkit, symbol]() -> Json {
    const ToolkitAnswer answer =
        require(toolkit, "snapshot for " + symbol).get_snapshot(symbol);
    if (!answer.is_table()) return answer.json();
    Json rows = detail::records(answer.table(), false);
    // A table without rows gives an empty object rather than null, so that answer is cached too.
    return rows.empty() ? Json::object() : rows.front();
  };
  return _get_cached_or_call(_build_cache_key("snapshot", {symbol}), ttl, "fetch_snapshot",
                             fetch_snapshot);
}

Json ToolkitService::get_all_prices() {
  const auto ttl = lifetimes().prices;
  auto toolkit = toolkit_;
  auto fetch_prices = [toolkit]() -> Json {
    const ToolkitAnswer answer = require(toolkit, "prices").get_market_watch();
    return answer.is_table() ? detail::records(answer.table(), false) : answer.json();
  };
  Json out = Json::object();
  // Whatever comes back is wrapped, so a null answer gives {"symbols": null} and, not being
  // stored, is fetched again next time.
  out["symbols"] =
      _get_cached_or_call(_build_cache_key("all_prices"), ttl, "fetch_prices", fetch_prices);
  return out;
}

Json ToolkitService::get_company_fundamentals(const std::string& symbol) {
  const auto ttl = lifetimes().metadata;
  auto toolkit = toolkit_;
  auto fetch_funds = [toolkit, symbol]() -> Json {
    const ToolkitAnswer answer =
        require(toolkit, "fundamentals for " + symbol).get_company_fundamentals(symbol);
    if (!answer.is_table()) return answer.json();
    const auto& table = answer.table();
    Json out = Json::object();
    // A series has one value per row, so it becomes a flat object: label "EPS" with the cell 4.2
    // gives {"EPS": 4.2}. A row without cells gives null.
    if (table.is_series) {
      // A series: label -> value.
      for (std::size_t i = 0; i < table.rows.size(); ++i) {
        const Json label = i < table.index.size() ? table.index[i] : Json(nullptr);
        out[detail::text_form(label)] = table.rows[i].empty() ? Json(nullptr) : table.rows[i][0];
      }
      return out;
    }
    // A table: column -> (label -> value).
    for (std::size_t j = 0; j < table.columns.size(); ++j) {
      // Turns the rows into one object per column: column "2023" with row label "EPS" and the cell
      // 4.2 gives {"2023": {"EPS": 4.2}}. Unlike `records`, a short row does not throw here; its
      // absent cells become null.
      Json column = Json::object();
      for (std::size_t i = 0; i < table.rows.size(); ++i) {
        const Json label = i < table.index.size() ? table.index[i] : Json(nullptr);
        column[detail::text_form(label)] = j < table.rows[i].size() ? table.rows[i][j] : Json();
      }
      out[table.columns[j]] = std::move(column);
    }
    return out;
  };
  return _get_cached_or_call(_build_cache_key("fundamentals", {symbol}), ttl, "fetch_funds",
                             fetch_funds);
}

Json ToolkitService::get_business_description(const std::string& symbol) {
  const auto ttl = lifetimes().metadata;
  auto toolkit = toolkit_;
  auto fetch_business_desc = [toolkit, symbol]() -> Json {
    // A table becomes labelled records and other answers pass unchanged, so callers must accept
    // either shape.
    return detail::plain(require(toolkit, "business description for " + symbol)
                             .get_business_description(symbol));
  };
  return _get_cached_or_call(_build_cache_key("bus_desc", {symbol}), ttl, "fetch_business_desc",
                             fetch_business_desc);
}

Json ToolkitService::get_metadata(const std::string& symbol) {
  const auto ttl = lifetimes().metadata;
  auto fetch_metadata = [symbol]() -> Json {
    Json out = Json::object();
    out["symbol"] = symbol;
    return out;
  };
  // Goes through the cache like the other getters, though the fetcher only builds the object from
  // its argument.
  return _get_cached_or_call(_build_cache_key("metadata", {symbol}), ttl, "fetch_metadata",
                             fetch_metadata);
}

Json ToolkitService::get_symbols() {
  const auto ttl = lifetimes().metadata;
  auto toolkit = toolkit_;
  auto fetch_syms = [toolkit]() -> Json {
    const ToolkitAnswer answer = require(toolkit, "symbols").get_symbols();
    // Anything but a list is an unusable answer, not "no symbols": it must not be
    // remembered for a day.
    if (answer.is_table()) {
      throw std::runtime_error("the toolkit answered the symbol list with a table, not a list");
    }
    const Json& list = answer.json();
    if (!list.is_array()) {
      throw std::runtime_error(fmt::format(
          "the toolkit answered the symbol list with {}, not a list",
          list.is_null() ? std::string("nothing") : std::string(list.type_name())));
    }
    // Only the first element decides: text means a list of names to wrap, and anything else is
    // taken as records already. An empty list is returned as it is and cached.
    if (list.empty() || !list.front().is_string()) return list;
    Json out = Json::array();
    // The inner braces form one key and value pair, so "ABC" becomes {"symbol": "ABC"}.
    for (const auto& element : list) out.push_back(Json{{"symbol", element}});
    return out;
  };
  return _get_cached_or_call(_build_cache_key("symbols"), ttl, "fetch_syms", fetch_syms);
}

Json ToolkitService::get_intraday(const std::string& symbol, const ds::IntradayQuery& query) {
  const auto ttl = lifetimes().intraday;
  auto toolkit = toolkit_;
  auto fetch_intraday = [toolkit, symbol]() -> Json {
    return detail::plain(require(toolkit, "intraday data").get_intraday(symbol));
  };
  // The key holds the symbol alone, so queries that differ in other fields share one entry; of the
  // query, only `use_cache` is read.
  return _get_cached_or_call(_build_cache_key("intraday", {symbol}), ttl, "fetch_intraday",
                             fetch_intraday, query.use_cache);
}

}  // namespace stelvo::data::toolkit_service
