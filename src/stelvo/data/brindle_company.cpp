// Company data: snapshot, fundamentals, company record, description, dividends, metadata.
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

// Callers use this only for its throw and drop the returned copy. The message carries an excerpt
// of the offending value.
Json require_record(const Json& value, std::string_view what) {
  if (!value.is_object())
    throw std::invalid_argument(
        fmt::format("{} is not a record: {}", what, detail::shown(value)));
  return value;
}

// The "numeric" figure of one financial statistic, null unless it is a record.
Json figure(const Json& stats, std::string_view key) {
  // A missing statistic comes back as null and fails the object test, so {"shares": {"numeric":
  // 5}} gives 5 while {"shares": 5} or no "shares" gives null.
  Json stat = member(stats, key);
  return stat.is_object() ? member(stat, "numeric") : Json(nullptr);
}

}  // namespace

// Builds one flat record from the tick and, where there is one, the company record. The lambda
// holds `symbol` by reference, so it must not outlive this call.
Json BrindleService::get_company_snapshot(const std::string& symbol) {
  auto fetch = [this, &symbol]() -> Json {
    const std::string sym = detail::upper(common::http::path_segment(symbol, "Symbol"));
    const std::string market = _psx_ticks_market(symbol);
    Json tick = _make_request("/ticks/" + market + "/" + sym);
    // The emptiness test has to come before the record test: a null or {} reply means an unknown
    // symbol, while a non-empty reply of another shape is an invalid_argument.
    if (is_empty(tick))
      throw errors::SymbolNotFoundError(fmt::format("Symbol {} not found", symbol));
    require_record(tick, "the tick of " + sym);

    Json company = Json::object();
    // For a BNB symbol `company` stays {}, so the figures and the description below come out null
    // and key_people as [].
    if (market != "BNB") {
      try {
        // The assignment happens only when the request returns, so after a failure `company` is
        // still the empty object.
        company = _make_request("/companies/" + sym);
      } catch (const std::exception&) {
        // The company facts are extras: the snapshot stands on the tick alone.
      }
      // Outside the try on purpose of scope: a failed request is tolerated, but a reply that
      // arrived and is no object fails the snapshot.
      require_record(company, "the company record of " + sym);
    }
    // The contains test keeps operator[] from inserting a null member into `company`. A
    // "financialStats" that is present but null is not replaced by {} and throws on the next line.
    Json stats = company.contains("financialStats") ? company["financialStats"] : Json::object();
    require_record(stats, "the financial statistics of " + sym);
    // The tick gives a fraction and the snapshot a percentage: 0.0125 becomes 1.25. An absent or
    // null change becomes 0, because to_double throws on null.
    const Json change_pct = member(tick, "changePercent");
    Json people = member(company, "keyPeople");
    return Json{{"symbol", member(tick, "symbol")},
                {"current", member(tick, "price")},
                {"change", member(tick, "change")},
                {"change_pct",
                 change_pct.is_null() ? Json(0) : Json(detail::to_double(change_pct, "changePercent") * 100)},
                {"volume", member(tick, "volume")},
                {"value", member(tick, "value")},
                {"high", member(tick, "high")},
                {"low", member(tick, "low")},
                {"bid_price", member(tick, "bid")},
                {"bid_volume", member(tick, "bidVol")},
                {"ask_price", member(tick, "ask")},
                {"ask_volume", member(tick, "askVol")},
                {"market_cap", figure(stats, "marketCap")},
                {"shares", figure(stats, "shares")},
                {"free_float", figure(stats, "freeFloat")},
                {"free_float_pct", figure(stats, "freeFloatPercent")},
                {"business_description", member(company, "businessDescription")},
                {"key_people", company.contains("keyPeople") ? people : Json::array()}};
  };
  return _get_cached_or_call(_build_cache_key("snapshot", {symbol}), price_ttl(), "fetch_snapshot",
                             fetch);
}

Json BrindleService::get_company_fundamentals(const std::string& symbol) {
  // Answered before the cache and the request, so BNB symbols cost neither.
  if (_psx_ticks_market(symbol) == "BNB") return Json::object();
  auto fetch = [this, &symbol]() -> Json {
    Json reply = _make_request("/fundamentals/" +
                               detail::upper(common::http::path_segment(symbol, "Symbol")));
    // Only empty replies become {}. A non-empty reply that is no object passes through, which is
    // why get_metadata tests the type again.
    return is_empty(reply) ? Json::object() : reply;
  };
  return _get_cached_or_call(_build_cache_key("fundamentals", {symbol}), metadata_ttl(),
                             "fetch_fundamentals", fetch);
}

Json BrindleService::get_company_information(const std::optional<std::string>& symbol) {
  // Normalised before the key is built, so "abc" and " ABC " share one cache entry.
  const std::string sym = detail::upper(detail::trim(symbol.value_or("")));
  if (sym.empty() || _psx_ticks_market(sym) == "BNB") return Json::object();
  auto fetch = [this, &sym]() -> Json {
    Json reply = _make_request("/companies/" + common::http::path_segment(sym, "Symbol"));
    return reply.is_object() ? reply : Json::object();
  };
  try {
    // Only DataProviderError is turned into an empty record; other exceptions reach the caller.
    return _get_cached_or_call(_build_cache_key("company_info", {sym}), metadata_ttl(),
                               "fetch_info", fetch);
  } catch (const errors::DataProviderError& e) {
    // A failure is not stored as an empty record: the next call asks again.
    logger()->warn("get_company_information failed for {}: {}", sym, e.what());
    return Json::object();
  }
}

// Goes through the whole snapshot, so it shares that cache entry and throws the same errors, for
// instance for an unknown symbol.
Json BrindleService::get_business_description(const std::string& symbol) {
  return member(get_company_snapshot(symbol), "business_description");
}

Json BrindleService::get_dividends(const std::string& symbol) {
  auto fetch = [this, &symbol]() -> Json {
    Json reply =
        _make_request("/dividends/" + detail::upper(common::http::path_segment(symbol, "Symbol")));
    // The service's list is accepted bare or wrapped as {"data": ...}; the wrapped value is
    // returned without a check of its type. Other shapes give an empty list.
    if (reply.is_array()) return reply;
    if (reply.is_object() && reply.contains("data")) return reply["data"];
    return Json::array();
  };
  return _get_cached_or_call(_build_cache_key("dividends", {symbol}), price_ttl(),
                             "fetch_dividends", fetch);
}

Json BrindleService::get_metadata(const std::string& symbol) {
  try {
    Json merged = get_company_snapshot(symbol);
    Json fundamentals = get_company_fundamentals(symbol);
    if (!merged.is_object() || !fundamentals.is_object())
      throw std::invalid_argument("snapshot or fundamentals is not a record");
    // Fundamentals are written last, so they replace snapshot members of the same name.
    for (const auto& [key, value] : fundamentals.items()) merged[key] = value;
    return merged;
  } catch (const std::exception&) {
    // Any standard exception above, an unknown symbol included, ends in this minimal record, so
    // callers can't tell the causes apart.
    return Json{{"symbol", symbol}};
  }
}

}  // namespace stelvo::data::brindle_service
