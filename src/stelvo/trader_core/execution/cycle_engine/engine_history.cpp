// Market data of the cycle mode: a symbol's intraday trades of the trading day, loaded from
// the data service and normalised into an IntradayFrame, and the warm start that brings a
// restored account up to the present.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/platform/data_service.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace data_service = platform::data_service;
using common::datetime::Instant;
using platform::engine_utils::log_line;
using platform::frames::IntradayRow;

namespace {

// A first numeric time above this is in milliseconds, else in seconds.
constexpr double kMillisecondThreshold = 1e12;

// A JSON number that is not a boolean.
bool is_plain_number(const Json& v) { return v.is_number(); }

// A number, or text holding one; none for anything else.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return common::numbers::parse_double(v.get_ref<const std::string&>());
  return std::nullopt;
}

// `count` units of `unit_us` microseconds after the epoch; none when it does not fit.
std::optional<Instant> epoch_plus(double count, double unit_us) {
  // NaN and infinity are stopped here because casting them to an integer further down would be
  // undefined behaviour in C++.
  if (!std::isfinite(count)) return std::nullopt;
  // Truncation goes toward zero and drops any part below one microsecond: 1500 nanoseconds with
  // unit 1e-3 become 1.5 and then 1.
  const double micros = std::trunc(count * unit_us);
  // The limit stays a little under 2^63, about 9.223e18, so the cast below cannot overflow.
  constexpr double kLimit = 9.2e18;  // within the range of the 64-bit microsecond count
  if (!std::isfinite(micros) || std::fabs(micros) > kLimit) return std::nullopt;
  return Instant(std::chrono::microseconds(static_cast<std::int64_t>(micros)));
}

// The source's time values read as UTC instants (see the loader's time rules).
std::vector<std::optional<Instant>> read_times(const std::vector<const Json*>& values) {
  // Slot i of the result belongs to value i and stays empty when that value is missing, null or
  // unreadable. The loader relies on this to match times to records by position.
  std::vector<std::optional<Instant>> out(values.size());
  // The column is read in one mode only. A single value that is neither a number nor null switches
  // all of it to text, and numbers in such a mixed column then get no time.
  bool numeric = true;
  for (const Json* v : values) {
    if (v != nullptr && !v->is_null() && !is_plain_number(*v)) {
      numeric = false;
      break;
    }
  }
  if (numeric) {
    // The first value (in response order) picks the unit for the whole column.
    const Json* first = values.empty() ? nullptr : values.front();
    // For example, 1700000000000 is above 1e12 and is scaled by 1e3, while 1700000000 is scaled by
    // 1e6; both give 1.7e15 microseconds. A missing or null first value leaves the unit at
    // seconds.
    const bool millis = first != nullptr && first->is_number() &&
                        first->get<double>() > kMillisecondThreshold;
    const double unit_us = millis ? 1e3 : 1e6;
    bool overflow = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const Json* v = values[i];
      if (v == nullptr || v->is_null()) continue;
      out[i] = epoch_plus(v->get<double>(), unit_us);
      // Nanosecond input shows itself here: 1.7e18 is taken for milliseconds, and times 1e3 it
      // gives 1.7e21, far over the limit.
      if (!out[i] && std::isfinite(v->get<double>())) overflow = true;
    }
    if (overflow) {
      // Values too large for the unit are read once more as nanoseconds.
      for (std::size_t i = 0; i < values.size(); ++i) {
        const Json* v = values[i];
        // The whole column is read again, including values that had fitted, so that one column
        // never mixes units. 1.7e18 times 1e-3 is 1.7e15 microseconds.
        out[i] = (v == nullptr || v->is_null()) ? std::nullopt : epoch_plus(v->get<double>(), 1e-3);
      }
    }
    return out;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Json* v = values[i];
    if (v == nullptr || !v->is_string()) continue;
    const auto parsed = DateTime::try_parse(v->get_ref<const std::string&>());
    if (!parsed) continue;
    // A time without an offset is UTC here: the data services deliver UTC.
    out[i] = parsed->is_aware() ? parsed->instant() : parsed->replace_zone(Zone::utc()).instant();
  }
  return out;
}

// The value of `key` in `record`, or null when the record lacks it.
const Json* member(const Json& record, std::string_view key) {
  // A record that is not an object, such as a bare number in the list, counts as lacking the key.
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  // The pointer refers into the record itself, so it holds only while the record is alive and
  // unchanged. A key that is present with a null value gives a non-null pointer, so callers test
  // for null separately.
  return it == record.end() ? nullptr : &*it;
}

// One record with the key is enough, even if its value there is null, so the first records of a
// response may be incomplete without hiding a column.
bool any_has(const Json& records, std::string_view key) {
  return std::any_of(records.begin(), records.end(),
                     [key](const Json& r) { return member(r, key) != nullptr; });
}

// Missing, null, non-numeric and NaN values all end as none, so callers have one case to handle.
// Infinity is not filtered.
std::optional<double> optional_number(const Json& record, std::string_view key) {
  const Json* v = member(record, key);
  if (v == nullptr) return std::nullopt;
  const auto n = number_of(*v);
  if (!n || std::isnan(*n)) return std::nullopt;
  return n;
}

// The calendar day depends on the zone: 20:30 UTC is already 01:30 of the next day at UTC+5.
// Comparisons with the trading day therefore go through here and not through the UTC date.
Date local_date(Instant instant, const Zone& zone) {
  return DateTime::from_instant(instant, zone).date();
}

std::string iso_utc(Instant instant) { return DateTime::from_instant(instant, Zone::utc()).isoformat(); }

// The frame's rows at `keep` positions, in order.
IntradayFrame select_rows(const IntradayFrame& frame, const std::vector<std::size_t>& keep) {
  // Serves both sorting and filtering, since the positions may come in any order. Each must be
  // below the frame's size.
  IntradayFrame out;
  out.reserve(keep.size());
  for (const std::size_t i : keep) out.push_back(frame.row(i));
  return out;
}

}  // namespace

// Fetches a window of days, turns it into sorted rows, then narrows them to one day, to the
// cut-off time and to the session start. Besides returning the frame it may set the trading day,
// the symbol's first trade and its last-seen time. An empty frame means no usable rows; malformed
// responses throw.
IntradayFrame TradingEngine::_load_symbol_history(const std::string& symbol,
                                                  const LoadHistoryOptions& options) {
  // Checked before any member is touched, so a refused call leaves the engine's state as it was.
  if (_using_websocket && _trading_mode == TradingMode::LIVE) {
    throw std::runtime_error(fmt::format(
        "ARCHITECTURE VIOLATION: Cannot call _load_symbol_history() for {} in WebSocket LIVE "
        "mode. This method uses REST endpoints (ToolkitService).\n"
        "For LIVE mode, use WebSocket bar history instead:\n"
        "  history_df = self.service.get_bar_history(symbol)\n"
        "Historical data should be seeded separately using seed_historical_bars() from "
        "stelvo_toolkit library (separate installation).",
        symbol));
  }

  // The cache holds one trading day: a new day never falls back on yesterday's frames.
  const Date cache_day = _today_date ? *_today_date : now_tz().date();
  // This must come before the fetch, because the error path below reads the cache.
  if (_intraday_cache_day != cache_day) {
    _intraday_cache.clear();
    _intraday_cache_day = cache_day;
  }

  // Intraday loading is an optional ability of the service, found at run time. The cast also gives
  // null when no service is set.
  auto* source = dynamic_cast<data_service::HasIntraday*>(service.get());
  if (source == nullptr) {
    throw std::runtime_error(fmt::format(
        "The data service offers no get_intraday(), so no intraday history can be loaded for {}.",
        symbol));
  }
  Json records;
  try {
    records = source->get_intraday(
        symbol, data_service::IntradayQuery{.lookback_days = config->lookback_days,
                                            .use_cache = options.use_cache});
  } catch (const platform::errors::DataProviderError& e) {
    const std::string text = fmt::format("Intraday fetch failed for {}: {}", symbol, e.what());
    log_line(text);
    _log_system_event("data_provider_error", text, "error", Json{{"symbol", symbol}});
    // The cached frame is returned as stored: it is not cut to this call's time, nothing is
    // published and the last-seen time stays put. Other exception types pass through to the
    // caller.
    const auto cached = _intraday_cache.find(symbol);
    return cached != _intraday_cache.end() ? cached->second : IntradayFrame{};
  }
  // Tested before the array check, so null and an empty object count as no data instead of a
  // malformed response.
  if (records.is_null() || records.empty()) return IntradayFrame{};
  if (!records.is_array()) {
    throw std::runtime_error(fmt::format("The intraday records of {} are not a list of records: {}",
                                         common::text::escaped(symbol),
                                         common::redact::shown_json(records, common::redact::kShownLimit, {})));
  }

  // Column names: each rule once, in order.
  const std::string time_key = any_has(records, "ts")          ? "ts"
                               : any_has(records, "timestamp") ? "timestamp"
                                                                : "";
  // The choice holds for the whole response. If any record has "price", records that carry only
  // "PRICE" are dropped below for want of a price.
  const std::string price_key = any_has(records, "price")   ? "price"
                                : any_has(records, "PRICE") ? "PRICE"
                                                            : "";
  // Unlike time and price, volume may be absent altogether; the key then stays empty and each row
  // gets volume 0.
  const std::string volume_key = any_has(records, "volume")   ? "volume"
                                 : any_has(records, "VOLUME") ? "VOLUME"
                                                              : "";
  if (time_key.empty()) {
    throw std::runtime_error(fmt::format(
        "The intraday records of {} carry no time column (\"ts\" or \"timestamp\").", symbol));
  }
  if (price_key.empty()) {
    throw std::runtime_error(fmt::format(
        "The intraday records of {} carry no price column (\"price\" or \"PRICE\").", symbol));
  }

  // One entry per record, null where the time is lacking, keeps this list aligned with the
  // records. The pointers refer into the records, which must not change until the times are read.
  std::vector<const Json*> time_values;
  time_values.reserve(records.size());
  for (const Json& r : records) time_values.push_back(member(r, time_key));
  const auto times = read_times(time_values);

  // Rows with a time and a price, in response order, then sorted by time (stable, so
  // rows of equal time keep their order).
  IntradayFrame loaded;
  loaded.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json& r = records[i];
    if (!times[i]) continue;
    const Json* price = member(r, price_key);
    if (price == nullptr || price->is_null()) continue;
    const auto price_value = number_of(*price);
    // A price the frame cannot hold as a number leaves no usable trade.
    if (!price_value || std::isnan(*price_value)) continue;
    // A missing, unreadable or NaN volume counts as 0, so the trade's price is still kept.
    double volume = 0.0;
    if (!volume_key.empty()) {
      const auto v = optional_number(r, volume_key);
      if (v) volume = *v;
    }
    loaded.push_back(IntradayRow{.ts = *times[i],
                                 .price = *price_value,
                                 .volume = volume,
                                 .open = optional_number(r, "open"),
                                 .high = optional_number(r, "high"),
                                 .low = optional_number(r, "low")});
  }
  // Positions are sorted instead of rows because the frame stores its values by column. Times 30,
  // 10, 20 give the order 1, 2, 0, which is then used to build the sorted frame.
  std::vector<std::size_t> order(loaded.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&loaded](std::size_t a, std::size_t b) { return loaded.ts[a] < loaded.ts[b]; });
  IntradayFrame frame = select_rows(loaded, order);

  // Once set here, the day stays fixed for later calls, which then use it for the cache check as
  // well.
  if (!_today_date) _today_date = now_tz().date();
  const Zone zone = _local_tz ? *_local_tz : platform::engine_utils::exchange_zone();
  const Date today = *_today_date;

  Date target = today;
  bool has_today = false;
  for (const Instant ts : frame.ts) {
    if (local_date(ts, zone) == today) {
      has_today = true;
      break;
    }
  }
  // Without the fallback option the target stays today, and the filter below then leaves an empty
  // frame.
  if (!has_today && options.fallback_to_recent && !frame.empty()) {
    Date latest = local_date(frame.ts.front(), zone);
    for (const Instant ts : frame.ts) latest = std::max(latest, local_date(ts, zone));
    target = latest;
    log_line(fmt::format("[{}] No data for today. Falling back to most recent data: {}", symbol,
                         common::datetime::date_isoformat(target)));
  }

  std::optional<Instant> cut_after;
  // Only today is cut at the requested time; an earlier day is taken whole. A trade exactly at the
  // cut-off is kept.
  if (target == today) cut_after = _to_utc_timestamp(options.up_to).instant();
  std::vector<std::size_t> keep;
  keep.reserve(frame.size());
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (local_date(frame.ts[i], zone) != target) continue;
    if (cut_after && frame.ts[i] > *cut_after) continue;
    keep.push_back(i);
  }
  frame = select_rows(frame, keep);

  // The rows are sorted and cut by now, so the front one is the earliest trade of today. A
  // fallback day is excluded, as its price must not be recorded as today's first.
  if (!frame.empty() && target == today) {
    _record_symbol_first_trade(symbol, DateTime::from_instant(frame.ts.front(), Zone::utc()),
                               frame.price.front());
  }

  const std::optional<DateTime> session_start = _get_symbol_session_start(symbol);
  std::optional<Instant> first_trade;
  if (session_start) {
    first_trade = _to_utc_timestamp(session_start).instant();
    keep.clear();
    for (std::size_t i = 0; i < frame.size(); ++i) {
      // A trade exactly at the session start is kept.
      if (frame.ts[i] >= *first_trade) keep.push_back(i);
    }
    if (keep.size() != frame.size()) frame = select_rows(frame, keep);
  }

  if (!frame.empty()) {
    // The old mark is read before it is replaced below; the other way round, no row would count as
    // new. With a mark of 10:05, rows at 10:04 and 10:05 are skipped and 10:06 is published.
    const auto seen = _last_seen_ts.find(symbol);
    const std::optional<Instant> watermark =
        seen != _last_seen_ts.end() ? std::optional<Instant>(seen->second.instant()) : std::nullopt;
    if (options.publish && _telemetry) {
      Json points = Json::array();
      for (std::size_t i = 0; i < frame.size(); ++i) {
        const Instant ts = frame.ts[i];
        if (watermark && ts <= *watermark) continue;
        // Rows of a fallback day are returned to the caller but not published.
        if (local_date(ts, zone) != today) continue;
        if (first_trade && ts < *first_trade) continue;
        points.push_back(Json{{"ts", iso_utc(ts)},
                              {"price", frame.price[i]},
                              {"volume", frame.volume[i]}});
      }
      if (!points.empty()) _telemetry->publish_intraday(symbol, points);
    }
    // The mark moves even when nothing is published, so rows loaded silently are not sent by a
    // later publishing call.
    const Instant latest = *std::max_element(frame.ts.begin(), frame.ts.end());
    _last_seen_ts[symbol] = DateTime::from_instant(latest, Zone::utc());
  }
  return frame;
}

// Works in a fixed order: load each symbol and find a price, revalue the portfolio, take the
// starting equity, then build signals from the loaded frames.
void TradingEngine::_initialize_history(const DateTime& now) {
  // On this path the portfolio is not revalued, and neither the starting equity nor the signals
  // are set here.
  if (_using_websocket) {
    log_line(
        "WebSocket mode: Skipping REST-based history initialization. History will come from "
        "WebSocket aggregator.");
    return;
  }

  PriceMap current_prices;
  for (const std::string& symbol : symbols) {
    try {
      const IntradayFrame frame = _load_symbol_history(
          symbol, {.up_to = now, .use_cache = config->use_cache, .publish = false});
      // The loader reads this cache when a later fetch fails on the same trading day.
      _intraday_cache[symbol] = frame;
      _session_data[symbol] = frame;
      if (!frame.empty()) {
        // The frame is sorted by time, so its last row holds the most recent price.
        current_prices[symbol] = frame.price.back();
        const Instant latest = *std::max_element(frame.ts.begin(), frame.ts.end());
        _last_seen_ts[symbol] = DateTime::from_instant(latest, Zone::utc());
      } else if (const auto open = _symbol_open_price_today.find(symbol);
                 open != _symbol_open_price_today.end()) {
        // With no rows, a first price already known for today still lets the symbol be valued.
        current_prices[symbol] = open->second;
        log_line(fmt::format("[{}] Using today's first price: {:.2f}", symbol, open->second));
      }
    } catch (const std::exception& e) {
      // One symbol's failure does not stop the others. A held position is valued at its average
      // cost, if that is positive; a symbol that is not held gets no price. Provider errors do not
      // arrive here, since the loader handles them itself.
      log_line(fmt::format("Could not load price for {} during warm start: {}", symbol, e.what()));
      const PortfolioSummary summary = portfolio->get_summary();
      for (const PositionRecord& position : summary.positions) {
        if (position.symbol == symbol && position.avg_cost > 0.0) {
          current_prices[symbol] = position.avg_cost;
          break;
        }
      }
    }
  }

  if (!current_prices.empty()) {
    portfolio->revalue_and_snapshot(now, current_prices);
    log_line(fmt::format("Revalued portfolio with current market prices for {} symbols",
                         current_prices.size()));
  } else {
    log_line("Warning: No prices available for warm start. Portfolio not revalued.");
  }

  _log_daily_first_trades();

  // Read after the revaluation, so cash, equity and the starting equity below reflect the prices
  // just found, if there were any.
  const PortfolioSummary summary = portfolio->get_summary();
  const std::string cash = common::numbers::format_thousands(summary.cash, 0);
  const std::string equity = common::numbers::format_thousands(summary.equity, 0);
  if (!summary.positions.empty()) {
    log_line(fmt::format("Warm start: Restored {} positions, cash: {} PKR, equity: {} PKR",
                         summary.positions.size(), cash, equity));
  } else {
    log_line(fmt::format("Warm start: No previous positions, cash: {} PKR, equity: {} PKR", cash,
                         equity));
  }
  _session_start_equity = summary.equity;

  for (const std::string& symbol : symbols) {
    const auto it = _session_data.find(symbol);
    // Symbols whose load failed or gave no rows may have nothing to build a signal from and are
    // passed over.
    if (it == _session_data.end() || it->second.empty()) continue;
    auto [snapshot, batch] = _build_signal_snapshot(symbol, it->second, now);
    (void)batch;
    // Without a snapshot, an existing entry for the symbol is left unchanged.
    if (snapshot) _active_signals[symbol] = *snapshot;
  }
  log_line("Warm start: Signals primed from cumulative intraday data (no trades executed).");
}

}  // namespace stelvo::trader_core::execution::cycle_engine
