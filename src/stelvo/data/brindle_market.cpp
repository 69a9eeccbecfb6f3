// Market-wide getters: top-list prices, symbols, index quotes, statistics, sectors, the
// index overview and the live summary.
#include <fmt/format.h>

#include "stelvo/data/brindle_detail.hpp"
#include "stelvo/data/brindle_service.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::brindle_service {

namespace errors = platform::errors;
using detail::is_empty;
using detail::logger;
using detail::member;

namespace {

// Gives both the requests of get_indices and the order of its rows. get_index_overview falls back
// on that list, so its fallback can find only these codes.
constexpr const char* kIndexCodes[] = {"KSE100", "KSE30", "ALLSHR", "KMI30", "KMIALLSHR"};

// `changePercent` (a fraction) as a percentage; 0 when missing. Throws for null or text
// that is no number.
Json percent(const Json& record) {
  // The test comes before the lookup because a const record must not be indexed by a key it lacks.
  // A value of 0.0125 comes out as 1.25.
  if (!record.contains("changePercent")) return 0;
  return detail::to_double(record["changePercent"], "changePercent") * 100;
}

// Most callers want only the check and drop the returned copy. Inside a fetch the exception
// reaches cached_call, which wraps it in a DataProviderError with this one nested.
Json require_record(const Json& value, std::string_view what) {
  if (!value.is_object())
    throw std::invalid_argument(
        fmt::format("{} is not a record: {}", what, detail::shown(value)));
  return value;
}

// Null becomes an empty list, so callers can loop without a test of their own. Any other value
// that is no list throws, because skipping it would pass a changed answer off as an empty one.
Json list_member(const Json& record, const char* key) {
  Json v = member(record, key);
  if (v.is_null()) return Json::array();
  if (!v.is_array())
    throw std::invalid_argument(fmt::format("{} is not a list: {}", key, detail::shown(v)));
  return v;
}

// The symbol fills `name` as well, and the price is handed out as `value`. A record without
// changePercent still gets a row, with change_pct 0.
Json index_quote(const Json& p) {
  require_record(p, "an index answer");
  return Json{{"symbol", member(p, "symbol")}, {"name", member(p, "symbol")},
              {"value", member(p, "price")},   {"change", member(p, "change")},
              {"change_pct", percent(p)},      {"high", member(p, "high")},
              {"low", member(p, "low")}};
}

// One top list as summary rows; elements without a text symbol are left out.
Json top_rows(const Json& list) {
  // An element that is no record fails the whole list, while one without a text symbol costs only
  // its own row. Repeated symbols are kept here, unlike in get_all_prices, and the price goes out
  // under two keys.
  Json rows = Json::array();
  for (const Json& e : list) {
    require_record(e, "a top-list element");
    if (!member(e, "symbol").is_string()) continue;
    rows.push_back(Json{{"symbol", e["symbol"]},
                        {"current", member(e, "price")},
                        {"price", member(e, "price")},
                        {"change", member(e, "change")},
                        {"change_percent", percent(e)},
                        {"volume", member(e, "volume")},
                        {"value", member(e, "value")}});
  }
  return rows;
}

}  // namespace

// Merges the three top lists into one list with each symbol once. An empty answer still gives a
// record whose `symbols` is an empty list, and that record is cached like a full one.
Json BrindleService::get_all_prices() {
  auto fetch = [this]() -> Json {
    Json payload = _make_request("/stats/REG");
    Json entries = Json::array();
    if (!is_empty(payload)) {
      require_record(payload, "the statistics answer");
      std::vector<std::string> seen;
      // The order of the lists decides which entry wins: a symbol in both topGainers and topVolume
      // keeps its topGainers row, and the later one is skipped.
      for (const char* list : {"topGainers", "topLosers", "topVolume"})
        for (const Json& e : list_member(payload, list)) {
          require_record(e, "a top-list element");
          Json sym = member(e, "symbol");
          if (is_empty(sym)) continue;
          // A symbol that is not text is compared by its JSON text, but the row keeps the original
          // value.
          const std::string text = sym.is_string() ? sym.get<std::string>() : common::json::dumps(sym);
          if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
          seen.push_back(text);
          entries.push_back(Json{{"symbol", sym},
                                 {"price", member(e, "price")},
                                 {"change", member(e, "change")},
                                 {"change_pct", percent(e)},
                                 {"volume", member(e, "volume")}});
        }
    }
    return Json{{"symbols", entries}};
  };
  return _get_cached_or_call(_build_cache_key("all_prices"), price_ttl(), "fetch_all", fetch);
}

Json BrindleService::get_symbols() {
  auto fetch = [this]() -> Json {
    Json payload = _make_request("/symbols");
    Json symbols = Json::array();
    // An answer that is no list leaves `symbols` empty, and elements that are not text are
    // dropped, so callers get a list of strings in every case.
    if (payload.is_array())
      for (const Json& e : payload)
        if (e.is_string()) symbols.push_back(e);
    return symbols;
  };
  return _get_cached_or_call(_build_cache_key("symbols"), metadata_ttl(), "fetch_symbols", fetch);
}

// Asks for the indices one after another, each in its own try, so one failure costs one row and
// not the list. It returns a Fetched rather than plain Json because a partial list has to be
// marked as not cacheable.
Json BrindleService::get_indices() {
  auto fetch = [this]() -> Fetched {
    Fetched out{Json::array()};
    for (const char* code : kIndexCodes) {
      try {
        Json payload = _make_request(std::string("/ticks/IDX/") + code);
        // An empty answer drops the index without counting as a failure, so the shorter list may
        // still be cached.
        if (is_empty(payload)) continue;
        // The conversion sits inside the try too: an answer of the wrong shape is handled like a
        // failed request.
        out.value.push_back(index_quote(payload));
      } catch (const std::exception& e) {
        logger()->warn("Failed to fetch index {}: {}", code, e.what());
        // A list with a failed index in it is not kept: the next call asks again.
        out.cacheable = false;
      }
    }
    return out;
  };
  return cached_call(_build_cache_key("indices"), price_ttl(), "fetch_indices", fetch);
}

Json BrindleService::get_market_stats(const std::string& market_type) {
  auto fetch = [this, &market_type]() -> Json {
    // The path carries the market type in upper case while _build_cache_key lowers it, so "reg"
    // and "REG" ask the same path and share one cache entry.
    Json reply = _make_request(
        "/stats/" + detail::upper(common::http::path_segment(market_type, "Market type")));
    // Null would not be stored by cached_call. An empty object is, so an empty answer is not asked
    // for again until it expires.
    return is_empty(reply) ? Json::object() : reply;
  };
  return _get_cached_or_call(_build_cache_key("stats", {market_type}), price_ttl(), "fetch_stats",
                             fetch);
}

Json BrindleService::get_sectors() {
  auto fetch = [this]() -> Json {
    Json reply = _make_request("/stats/sectors");
    Json sectors = Json::array();
    if (is_empty(reply)) return sectors;
    require_record(reply, "the sectors answer");
    // The answer is a record keyed by sector name. Each key becomes the `name` of a row, and
    // values that are no records are passed over.
    for (const auto& [name, s] : reply.items()) {
      if (!s.is_object()) continue;
      Json row = {{"name", name}};
      for (const char* key : {"totalVolume", "totalValue", "totalTrades", "gainers", "losers",
                              "unchanged", "avgChange", "avgChangePercent"})
        row[key] = member(s, key);
      // Unlike the members copied above, a missing `symbols` becomes an empty list, so a reader
      // can loop over it.
      row["symbols"] = s.contains("symbols") ? s["symbols"] : Json::array();
      sectors.push_back(std::move(row));
    }
    return sectors;
  };
  try {
    return _get_cached_or_call(_build_cache_key("stats", {"sectors"}), price_ttl(),
                               "fetch_sectors", fetch);
  } catch (const errors::DataProviderError& e) {
    // Not stored as an empty list: a failure is no answer, the next call asks again.
    std::string cause = e.what();
    // cached_call wraps every fetch failure, so the real cause is the nested exception. A nested
    // DataProviderError comes from the request and is logged as a warning; another one, such as
    // the shape check's, goes to the error log below. If nothing is nested, `cause` keeps the
    // outer message.
    try {
      std::rethrow_if_nested(e);
    } catch (const errors::DataProviderError& inner) {
      logger()->warn("Sectors endpoint error: {}", inner.what());
      return Json::array();
    } catch (const std::exception& inner) {
      cause = inner.what();
    }
    logger()->error("Error fetching sectors: {}", cause);
    return Json::array();
  }
}

// Tries the index's own path first, then the rows of get_indices, and gives an empty object when
// neither knows it.
Json BrindleService::get_index_overview(const std::string& symbol) {
  auto fetch = [this, &symbol]() -> Fetched {
    // This stands outside the try: a name that path_segment refuses is an error for the caller and
    // does not lead to the fallback list.
    const std::string name = detail::upper(common::http::path_segment(symbol, "Index name"));
    bool failed = false;
    try {
      Json reply = _make_request("/ticks/IDX/" + name);
      if (!is_empty(reply)) {
        require_record(reply, "the index answer of " + name);
        // Without this test percent would report a missing change as 0. A change_pct sent by the
        // service is left alone.
        if (reply.contains("changePercent") && !reply.contains("change_pct"))
          reply["change_pct"] = percent(reply);
        return {reply};
      }
    } catch (const std::exception&) {
      // The index list below may still know the index.
      failed = true;
    }
    // get_indices has its own cache entry and handles its failed requests itself, so this often
    // costs no request. The comparison needs `name` in upper case, as the codes are.
    for (const Json& q : get_indices())
      if (member(q, "symbol") == name) return {q};
    // An empty answer is kept only when it is the service's own.
    return {Json::object(), !failed};
  };
  return cached_call(_build_cache_key("index", {symbol}), price_ttl(), "fetch_index", fetch);
}

// Joins the market statistics with the KSE100 record. The statistics are required, so their
// failure fails the call, while a failed index leaves its fields to their defaults.
Json BrindleService::get_live_summary() {
  auto fetch = [this]() -> Json {
    Json stats = _make_request("/stats/REG");
    if (is_empty(stats)) stats = Json::object();
    require_record(stats, "the statistics answer");
    Json overview = Json::object();
    try {
      // This runs a second cached_call inside the first one's fetch, which works because
      // cached_call holds no lock of its own while a fetch runs.
      overview = get_index_overview("KSE100");
    } catch (const std::exception&) {
      // The summary stands without the index.
    }
    Json gainers = top_rows(list_member(stats, "topGainers"));
    Json losers = top_rows(list_member(stats, "topLosers"));
    Json volume = top_rows(list_member(stats, "topVolume"));
    Json value = detail::or_else(member(overview, "current"), member(overview, "price"));
    Json pct = member(overview, "change_pct");
    // With no index record percent gets an empty object and returns 0, so this field is a number
    // even when the index request failed.
    if (is_empty(pct)) pct = percent(overview.is_object() ? overview : Json::object());
    // Several values go out under two names: advancers repeats gainers, decliners repeats losers,
    // and top_decliners repeats top_losers. A change to one of a pair has to be made to both.
    return Json{{"kse100_value", value},
                {"kse100_change", member(overview, "change")},
                {"kse100_change_pct", pct},
                {"total_volume", member(stats, "totalVolume")},
                {"total_value", member(stats, "totalValue")},
                {"total_trades", member(stats, "totalTrades")},
                {"gainers", member(stats, "gainers")},
                {"losers", member(stats, "losers")},
                {"unchanged", member(stats, "unchanged")},
                {"advancers", member(stats, "gainers")},
                {"decliners", member(stats, "losers")},
                {"top_gainers", gainers},
                {"top_losers", losers},
                {"top_decliners", losers},
                {"top_volume", volume}};
  };
  return _get_cached_or_call(_build_cache_key("live_summary"), price_ttl(), "fetch_summary", fetch);
}

}  // namespace stelvo::data::brindle_service
