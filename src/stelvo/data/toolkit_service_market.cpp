// The market-watch getters with their REST synthesis, and the historical bars.
#include <cstdlib>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/http.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/toolkit_service.hpp"
#include "stelvo/data/toolkit_service_internal.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::toolkit_service {

using detail::logger;
using detail::missing_library;
using platform::errors::DataProviderError;
using platform::toolkit_library::HistoricalRequest;
using platform::toolkit_library::ToolkitAnswer;

namespace {

// The variable is read at each call, so a changed environment applies from the next synthesis on.
std::string brindle_base_url() {
  // An empty value counts as unset, so a blanked variable never makes relative URLs.
  const char* v = std::getenv("BRINDLE_BASE_URL");
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(kDefaultBrindleBaseUrl);
}

// The `data` member of a 200 answer; `empty` for any other status or a missing member.
// Throws std::invalid_argument for a body that is not JSON, std::runtime_error for a
// `data` member of another shape than `empty`'s.
Json envelope_data(const common::http::Response& response, Json empty, std::string_view what) {
  if (response.status != 200) return empty;
  const Json body = common::json::loads(response.body);
  if (!body.is_object() || !body.contains("data")) return empty;
  const Json& data = body["data"];
  // The types must match exactly, so a body of {"data": null} throws here instead of counting as a
  // missing member.
  if (data.type() != empty.type()) {
    throw std::runtime_error(fmt::format("the {} answer's data is {}, not {}", what,
                                         data.type_name(), empty.type_name()));
  }
  return data;
}

// Decides whether a fundamentals price is usable: null, false and a numeric 0 are not, so the
// caller falls back to another source.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The presence test comes first so that a const record is never indexed with a key it lacks; the
// caller sees null instead.
Json member_or_null(const Json& record, const char* key) {
  return record.contains(key) ? record[key] : Json(nullptr);
}

// The calendar date of an ISO date or date-time as written, as YYYY-MM-DD; the text
// unchanged when it is no such date; absent for an absent or empty text.
std::optional<std::string> normalise_date(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string replaced = *text;
  // A UTC suffix is rewritten as an offset before parsing: "2024-05-01T22:00:00Z" becomes
  // "2024-05-01T22:00:00+00:00" and gives "2024-05-01". The inserted text holds no Z, so searching
  // on from the same position ends.
  for (auto pos = replaced.find('Z'); pos != std::string::npos; pos = replaced.find('Z', pos)) {
    replaced.replace(pos, 1, "+00:00");
  }
  if (auto parsed = common::datetime::DateTime::try_parse(replaced)) {
    return common::datetime::date_isoformat(parsed->date());
  }
  // Returns the caller's own text, not the copy in which Z was replaced.
  return *text;
}

std::string or_none(const std::optional<std::string>& text) { return text ? *text : "None"; }

// Bar columns of the toolkit and the keys they get.
std::string bar_key(const std::string& column) {
  // Names are matched exactly, capitals included; a column outside this list keeps its own name as
  // the key.
  if (column == "TIME") return "date";
  if (column == "OPEN") return "open";
  if (column == "HIGH") return "high";
  if (column == "LOW") return "low";
  if (column == "CLOSE") return "close";
  if (column == "VOLUME") return "volume";
  return column;
}

}  // namespace

// Builds a one-row market watch for a single symbol from two REST answers, fundamentals first and
// then the latest daily bar. An HTTP failure or a malformed answer passes out as an exception,
// which fetch_market_watch logs and rewords.
Json ToolkitService::synthesise_market_watch(const std::string& symbol) const {
  auto http = http_ ? http_ : std::make_shared<const common::http::HttpClient>();
  const std::string upper = common::text::upper(symbol);
  const std::string base = brindle_base_url();
  // The symbol becomes a path segment: checked as the REST service checks it, and encoded,
  // so it can never add segments or a query.
  const std::string segment =
      common::http::percent_encode(common::http::path_segment(upper, "Symbol"));
  // Each of the two requests gets this whole limit, and they run one after the other.
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSynthesisTimeout);

  const Json fundamentals = envelope_data(
      http->get(base + "/fundamentals/" + segment, {}, {}, timeout), Json::object(),
      "fundamentals");
  const Json klines =
      envelope_data(http->get(base + "/klines/" + segment + "/1d?limit=1", {}, {}, timeout),
                    Json::array(), "klines");
  // With no bar an empty object stands in, so the later lookups yield null instead of reading the
  // front of an empty array.
  const Json kline = klines.empty() ? Json::object() : klines.front();
  if (!kline.is_object()) {
    throw std::runtime_error(fmt::format("the first kline is {}, not a record", kline.type_name()));
  }
  // Only when both sources are empty is there no row; with one of them present the row is built
  // and the other's fields are null.
  if (fundamentals.empty() && kline.empty()) return Json::array();

  // A price of 0 or null gives way to the bar's close: price 0 with close 101.5 gives 101.5. If
  // the close is absent too, the price is null.
  const Json price = truthy(member_or_null(fundamentals, "price")) ? fundamentals["price"]
                                                                   : member_or_null(kline, "close");
  Json row = Json::object();
  row["symbol"] = upper;
  row["current"] = price;
  row["price"] = price;
  row["change"] = member_or_null(fundamentals, "change");
  row["change_percent"] = member_or_null(fundamentals, "changePercent");
  row["volume"] = member_or_null(kline, "volume");
  return Json::array({row});
}

// Asks the toolkit first and uses the synthesis only for a named symbol, when the toolkit fails or
// returns no rows. The result can still be the toolkit's whole market, so get_market_watch does
// the filtering.
Json ToolkitService::fetch_market_watch(const std::optional<std::string>& symbol) const {
  // Thrown outside the try block, so a missing library is reported as such and never leads to the
  // synthesis.
  if (!toolkit_) throw DataProviderError(missing_library("market watch"));
  std::optional<std::string> toolkit_failure;
  try {
    const ToolkitAnswer answer = toolkit_->get_market_watch();
    Json rows = answer.is_table() ? detail::records(answer.table(), false) : answer.json();
    // Anything but a non-empty array falls through to the steps below.
    if (rows.is_array() && !rows.empty()) return rows;
  } catch (const std::exception& e) {
    logger()->warn("Stelvo market watch failed: {}. Attempting synthesis fallback...", e.what());
    // The message is copied because the exception object may be gone once the handler ends, and
    // later errors quote it.
    toolkit_failure = e.what();
  }
  // A failed toolkit call must not be remembered as an empty market.
  if (!symbol || symbol->empty()) {
    if (toolkit_failure) {
      throw std::runtime_error("the toolkit's market watch failed: " + *toolkit_failure);
    }
    return Json::array();
  }
  Json rows;
  try {
    rows = synthesise_market_watch(*symbol);
  } catch (const std::exception& e) {
    logger()->warn("Stelvo synthesis fallback failed: {}", e.what());
    throw std::runtime_error(fmt::format("the market-watch synthesis for {} failed: {}",
                                         common::text::quoted(*symbol), e.what()));
  }
  // Empty rows are a valid answer only if the toolkit itself worked; after a failure they would
  // hide it, so both outcomes go into one error.
  if (rows.empty() && toolkit_failure) {
    throw std::runtime_error(fmt::format(
        "the toolkit's market watch failed ({}) and the REST service has no data for {}",
        *toolkit_failure, common::text::quoted(*symbol)));
  }
  return rows;
}

Json ToolkitService::get_market_watch(const std::optional<std::string>& symbol) {
  const bool one = symbol && !symbol->empty();
  const auto ttl = lifetimes().market_watch;
  // The symbol is copied, but `this` is a plain pointer, so the lambda must not outlive the
  // service.
  auto fetch_mw = [this, symbol]() { return fetch_market_watch(symbol); };
  Json value = _get_cached_or_call(_build_cache_key("market_watch", {one ? *symbol : "all"}), ttl,
                                   "fetch_mw", fetch_mw);
  if (!one || !value.is_array()) return value;
  // A toolkit answer covers other symbols as well, so the rows are narrowed after the cache
  // lookup. A synthesised row already carries the symbol in upper case and passes the same test.
  const std::string wanted = common::text::upper(*symbol);
  Json out = Json::array();
  for (const auto& record : value) {
    // Matching is exact on the record's own symbol: a record without one matches nothing.
    if (record.is_object() && record.contains("symbol") &&
        common::text::upper(detail::text_form(record["symbol"])) == wanted) {
      out.push_back(record);
    }
  }
  return out;
}

Json ToolkitService::get_market_watch_quote(const std::string& symbol) {
  const Json rows = get_market_watch(symbol);
  return rows.is_array() && !rows.empty() ? rows.front() : Json(nullptr);
}

// Makes one whole-market request, so no symbol is synthesised here. Symbols without a record are
// left out of the result, keys are in upper case, and if a symbol occurs twice the later record
// wins.
Json ToolkitService::get_market_watch_bulk(const std::vector<std::string>& symbols) {
  const Json rows = get_market_watch();
  std::unordered_set<std::string> targets;
  for (const auto& s : symbols) targets.insert(common::text::upper(s));
  Json out = Json::object();
  if (!rows.is_array()) return out;
  for (const auto& record : rows) {
    if (!record.is_object() || !record.contains("symbol")) continue;
    const std::string key = common::text::upper(detail::text_form(record["symbol"]));
    if (targets.count(key) != 0) out[key] = record;
  }
  return out;
}

// Wraps the bars, cached or fetched, in an object with the symbol as the caller wrote it.
Json ToolkitService::get_historical(const std::string& symbol, const ds::HistoricalQuery& query) {
  const auto ttl = lifetimes().historical;
  // A local copy lets the lambda hold the toolkit itself instead of going through `this`.
  auto toolkit = toolkit_;
  auto fetch_hist = [toolkit, symbol, query]() -> Json {
    if (!toolkit) throw DataProviderError(missing_library("historical data"));
    HistoricalRequest request{.start_date = normalise_date(query.start_date),
                              .end_date = normalise_date(query.end_date),
                              .interval = query.interval};
    logger()->info("[{}] Fetching historical data: {} to {} (interval: {})", symbol,
                   or_none(request.start_date), or_none(request.end_date), query.interval);
    // The library may offer either call; both take the same request, and their answers are handled
    // alike below.
    const ToolkitAnswer answer = toolkit->has_historical_data()
                                     ? toolkit->get_historical_data(symbol, request)
                                     : toolkit->get_historical(symbol, request);
    // An answer that is not a table skips the renaming of columns and the conversion of dates.
    if (!answer.is_table()) return answer.json();
    const auto& table = answer.table();
    if (table.row_count() == 0) {
      logger()->warn("[{}] No historical data found for {} to {}", symbol,
                     or_none(request.start_date), or_none(request.end_date));
      return Json::array();
    }
    logger()->info("[{}] Loaded {} records", symbol, table.row_count());
    Json bars = Json::array();
    // Row labels are kept here, unlike in the market watch, so labels named TIME become each bar's
    // date.
    for (const auto& row : detail::records(table, true)) {
      Json bar = Json::object();
      for (const auto& [column, value] : row.items()) {
        const std::string key = bar_key(column);
        // Dates are forced to text whatever type the toolkit used: a numeric 20240105 becomes
        // "20240105". Other values keep their type.
        bar[key] = key == "date" ? Json(detail::text_form(value)) : value;
      }
      bars.push_back(std::move(bar));
    }
    return bars;
  };
  // The key is given the dates as the caller wrote them, not the normalised ones that the request
  // carries.
  Json data = _get_cached_or_call(
      _build_cache_key("historical_v2", {symbol, query.start_date, query.end_date, query.interval}),
      ttl, "fetch_hist", fetch_hist, query.use_cache);
  Json out = Json::object();
  out["symbol"] = symbol;
  out["data"] = std::move(data);
  return out;
}

}  // namespace stelvo::data::toolkit_service
