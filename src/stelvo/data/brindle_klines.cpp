// Kline time rules and the bar getters.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/data/brindle_detail.hpp"
#include "stelvo/data/brindle_service.hpp"

namespace stelvo::data::brindle_service {

namespace dt = common::datetime;
using detail::logger;
using detail::member;

namespace {

constexpr std::int64_t kSecondsBelow = 1'000'000'000'000;  // whole numbers below are seconds

// Compares exactly, so callers trim and lower-case the text first.
bool is_token(std::string_view text) {
  return std::find(std::begin(_PSX_KLINE_TF_TOKENS), std::end(_PSX_KLINE_TF_TOKENS), text) !=
         std::end(_PSX_KLINE_TF_TOKENS);
}

// How far back a default start lies: 5, 20, 60, 150 and 540 days for the tokens tested here, and
// 100 days for 1d.
std::int64_t lookback_seconds(std::string_view token) {
  if (token == "1m") return 432000;
  if (token == "5m") return 1728000;
  if (token == "15m") return 5184000;
  if (token == "1h") return 12960000;
  if (token == "4h") return 46656000;
  return 8640000;  // 1d
}

// Length of one bar, used as the slack in fetch_historical's coverage check. Any token not tested
// here counts as 1d.
std::int64_t interval_ms(std::string_view token) {
  if (token == "1m") return 60'000;
  if (token == "5m") return 300'000;
  if (token == "15m") return 900'000;
  if (token == "1h") return 3'600'000;
  if (token == "4h") return 14'400'000;
  return 86'400'000;
}

std::string ms_text(dt::Instant at) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

std::optional<std::string> from_datetime(const DateTime& value) {
  // A naive date-time is read as UTC.
  dt::Instant at = value.is_aware() ? value.instant() : dt::Instant(value.local().time_since_epoch());
  // An aware value keeps its moment: 2024-01-01T05:00+05:00 gives "1704067200000", which is
  // midnight UTC.
  return ms_text(at);
}

std::optional<std::string> from_whole(std::int64_t n) {
  // Zero and negative numbers mean no bound rather than a time at or before the epoch.
  if (n <= 0) return std::nullopt;
  return std::to_string(n < kSecondsBelow ? n * 1000 : n);
}

// The text form a key part shows for a kline time ("none" when absent).
CacheKeyPart key_part(const KlineTime& value) {
  // The value goes into the key as the caller gave it, not resolved to a moment, so a date-time
  // and the same moment in epoch seconds get separate cache entries.
  struct Visitor {
    CacheKeyPart operator()(std::monostate) const { return std::nullopt; }
    CacheKeyPart operator()(const DateTime& d) const { return d.isoformat(' '); }
    CacheKeyPart operator()(std::int64_t n) const { return n; }
    CacheKeyPart operator()(double d) const { return common::numbers::repr(d); }
    CacheKeyPart operator()(const std::string& s) const { return s; }
    CacheKeyPart operator()(const dt::Date& d) const { return dt::date_isoformat(d); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

// Turns each accepted form of time into epoch milliseconds as text. Nullopt means no usable bound,
// and callers then fall back to a default or leave the bound out; only a non-finite or
// out-of-range double throws.
std::optional<std::string> _to_psx_kline_query_ts(const KlineTime& value) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (auto* d = std::get_if<DateTime>(&value)) return from_datetime(*d);
  if (auto* n = std::get_if<std::int64_t>(&value)) return from_whole(*n);
  if (auto* x = std::get_if<double>(&value)) {
    if (!std::isfinite(*x))
      throw std::invalid_argument(
          fmt::format("a kline time must be a finite number, got {}", *x));
    // Just under the int64 maximum of about 9.22e18, so the cast below stays defined.
    if (std::fabs(*x) >= 9.2e18)
      throw std::invalid_argument(fmt::format("a kline time is out of range, got {}", *x));
    // Truncation comes first, so 0.5 becomes 0 and then no bound.
    return from_whole(static_cast<std::int64_t>(std::trunc(*x)));
  }
  if (auto* s = std::get_if<std::string>(&value)) {
    const std::string text = detail::trim(*s);
    // An interval token such as "15m" in the place of a time is ignored, not reported as an error.
    if (text.empty() || is_token(detail::lower(text))) return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
      // Strips leading zeros so they don't count towards the length limit. For "000" the search
      // finds nothing, and the min keeps the last digit, giving "0".
      const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
      // Up to 18 digits fit in an int64, so stoll cannot overflow; longer text counts as no bound.
      if (digits.size() > 18) return std::nullopt;
      std::int64_t n = std::stoll(digits);
      return std::to_string(n < kSecondsBelow ? n * 1000 : n);
    }
    std::string iso = text;
    // Rewrites a UTC suffix as an offset before parsing. The search resumes 6 characters on, just
    // past the inserted "+00:00".
    for (auto p = iso.find('Z'); p != std::string::npos; p = iso.find('Z', p + 6))
      iso.replace(p, 1, "+00:00");
    if (auto parsed = DateTime::try_parse(iso)) return from_datetime(*parsed);
    return std::nullopt;
  }
  return std::nullopt;  // a calendar date without a time of day
}

std::string _normalize_psx_kline_interval(const std::optional<std::string>& interval) {
  const std::string token = detail::lower(detail::trim(interval.value_or("")));
  // Lenient: " 1H " gives "1h", and absent or unknown text quietly becomes "1d". checked_interval
  // is the variant that throws.
  return is_token(token) ? token : "1d";
}

// True for the intervals that are requested without dates. Absent or unknown text counts as 1d and
// so is true as well.
bool _psx_kline_omit_start_use_latest_only(const std::optional<std::string>& interval) {
  const std::string token = _normalize_psx_kline_interval(interval);
  return token == "1h" || token == "4h" || token == "1d";
}

std::string default_psx_kline_start_ms(const std::optional<std::string>& interval,
                                       const Clock& clock) {
  const std::int64_t lookback = lookback_seconds(_normalize_psx_kline_interval(interval));
  // With the clock at 1700000000000 ms and interval 1m, the start is 432000 seconds earlier,
  // "1699568000000".
  return ms_text(clock.now() - std::chrono::seconds(lookback));
}

std::string resolve_psx_kline_start_ms(const KlineTime& start,
                                       const std::optional<std::string>& interval,
                                       const Clock& clock) {
  // A start that is absent or unreadable falls back to the default; the exceptions for bad doubles
  // pass through.
  if (auto ts = _to_psx_kline_query_ts(start); ts && !ts->empty()) return *ts;
  return default_psx_kline_start_ms(interval, clock);
}

std::string _psx_ticks_market(const std::optional<std::string>& symbol) {
  const std::string s = detail::upper(detail::trim(symbol.value_or("")));
  // A P followed by a digit selects BNB: "p01" does, "PAB" and a lone "P" do not. The length test
  // guards the read of s[1]. An absent symbol gives REG.
  if (s.size() >= 2 && s[0] == 'P' && std::isdigit(static_cast<unsigned char>(s[1]))) return "BNB";
  return "REG";
}

std::string checked_interval(std::string_view interval) {
  const std::string token = detail::lower(detail::trim(interval));
  if (!is_token(token))
    throw std::invalid_argument(fmt::format(
        "interval must be one of 1m, 5m, 15m, 1h, 4h, 1d, got '{}'", interval));
  return token;
}

// ---- intraday ----

Json BrindleService::get_intraday(const std::string& symbol, const ds::IntradayQuery& query) {
  return get_intraday(symbol, query.lookback_days, query.use_cache);
}

// The day count has no effect: the request starts at the 1m default, 5 days back, and asks for at
// most 100 bars.
Json BrindleService::get_intraday(const std::string& symbol, int /*lookback_days*/,
                                  bool use_cache) {
  auto fetch = [this, symbol]() -> Json {
    const std::string path =
        "/klines/" + detail::upper(common::http::path_segment(symbol, "Symbol")) + "/1m";
    Json payload = _make_request(path, {{"limit", "100"}, {"start", default_psx_kline_start_ms("1m", *clock_)}});
    Json records = Json::array();
    // A reply that is no list gives an empty result, whereas a single entry that is no record
    // fails the whole call.
    if (!payload.is_array()) return records;
    for (const Json& k : payload) {
      if (!k.is_object())
        throw std::invalid_argument(fmt::format("a kline of {} is not a record: {}", path,
                                                detail::shown(k)));
      // The bar's close is served as "price", and the timestamp stays in the service's own form.
      records.push_back(Json{{"timestamp", member(k, "timestamp")},
                             {"price", member(k, "close")},
                             {"volume", member(k, "volume")},
                             {"open", member(k, "open")},
                             {"high", member(k, "high")},
                             {"low", member(k, "low")}});
    }
    return records;
  };
  // Without the cache the answer is neither looked up nor stored.
  if (!use_cache) return fetch();
  return _get_cached_or_call(_build_cache_key("intraday", {symbol}), intraday_ttl(),
                             "fetch_intraday", fetch);
}

// ---- historical ----

Json BrindleService::get_historical(const std::string& symbol, const ds::HistoricalQuery& query) {
  auto time = [](const std::optional<std::string>& s) -> KlineTime {
    if (!s) return std::monostate{};
    return *s;
  };
  return get_historical(symbol, time(query.start_date), time(query.end_date), query.interval,
                        query.use_cache);
}

Json BrindleService::get_historical(const std::string& symbol, const KlineTime& start_date,
                                    const KlineTime& end_date, const std::string& interval,
                                    bool use_cache) {
  // Checked before the cache and the request. The normalised token goes into the key, so "1D" and
  // "1d" share an entry.
  const std::string token = checked_interval(interval);
  auto fetch = [&] { return fetch_historical(symbol, start_date, end_date, token); };
  if (!use_cache) return fetch();
  const std::string key = _build_cache_key(
      "historical", {symbol, key_part(start_date), key_part(end_date), token});
  return _get_cached_or_call(key, historical_ttl(), "fetch_historical", fetch);
}

Json BrindleService::fetch_historical(const std::string& symbol, const KlineTime& start_date,
                                      const KlineTime& end_date, const std::string& token) {
  // Both bounds are converted before the request, so a bad double throws without any network
  // traffic. An absent or unreadable start stays nullopt here even when a default start is sent.
  const std::optional<std::string> start_ts = _to_psx_kline_query_ts(start_date);
  const std::optional<std::string> end_ts = _to_psx_kline_query_ts(end_date);
  QueryParams query = {{"limit", "100"}};
  // For 1h, 4h and 1d neither start nor end is sent; the loop below applies the range instead.
  if (!_psx_kline_omit_start_use_latest_only(token)) {
    query.emplace_back("start", resolve_psx_kline_start_ms(start_date, token, *clock_));
    if (end_ts && !end_ts->empty()) query.emplace_back("end", *end_ts);
  }
  const std::string path =
      "/klines/" + detail::upper(common::http::path_segment(symbol, "Symbol")) + "/" + token;
  Json payload = _make_request(path, query);

  Json result = {{"symbol", symbol}, {"interval", token}, {"data", Json::array()}};
  // Returns before the coverage check, so a reply that is no list gives empty data without a
  // warning.
  if (!payload.is_array()) return result;

  // The asked range, in epoch ms; the service answers latest-only intervals with its newest
  // bars whatever the dates, so bars outside the range are dropped here.
  // Plain bounds with flags: optionals here trip a false maybe-uninitialized warning.
  const bool has_lo = start_ts.has_value();
  const bool has_hi = end_ts.has_value();
  const std::int64_t lo = has_lo ? std::stoll(*start_ts) : 0;
  const std::int64_t hi = has_hi ? std::stoll(*end_ts) : 0;
  std::optional<std::int64_t> first_ms;
  Json& data = result["data"];
  for (const Json& k : payload) {
    if (!k.is_object())
      throw std::invalid_argument(
          fmt::format("a kline of {} is not a record: {}", path, detail::shown(k)));
    // A bar without a timestamp counts as time 0, the epoch, so a later start bound drops it.
    const Json raw = k.contains("timestamp") ? k["timestamp"] : Json(0);
    const std::int64_t ms = detail::epoch_ms(raw);
    // Taken before the range filter, so it is the earliest bar the service sent, not the earliest
    // one kept.
    first_ms = first_ms ? std::min(*first_ms, ms) : ms;
    // Both bounds are inclusive: a bar exactly at `lo` or `hi` stays.
    if ((has_lo && ms < lo) || (has_hi && ms > hi)) continue;
    data.push_back(Json{{"Date", detail::iso_utc(static_cast<double>(ms) / 1000.0)},
                        {"Open", member(k, "open")},
                        {"High", member(k, "high")},
                        {"Low", member(k, "low")},
                        {"Close", member(k, "close")},
                        {"Volume", member(k, "volume")},
                        {"timestamp", raw}});
  }
  // Only an explicit start is checked, never the default one. One interval of slack allows for a
  // start between two bars: for 1h and a start of 10:00, a first bar at 11:00 is accepted and a
  // later one warns. The result is returned either way.
  if (has_lo && (!first_ms || *first_ms > lo + interval_ms(token)))
    logger()->warn(
        "Historical {} bars of {} do not cover the asked range: it starts at {}, the service's "
        "answer {}",
        token, symbol, detail::iso_utc(static_cast<double>(lo) / 1000.0),
        first_ms ? "at " + detail::iso_utc(static_cast<double>(*first_ms) / 1000.0)
                 : std::string("holds no bars"));
  return result;
}

}  // namespace stelvo::data::brindle_service
