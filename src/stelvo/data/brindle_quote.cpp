// The quote fetch behind get_price: the ticks path for "BNB" symbols, synthesis from
// fundamentals and the latest daily bar for all others.
#include <cmath>
#include <future>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/data/brindle_detail.hpp"
#include "stelvo/data/brindle_service.hpp"
#include "stelvo/data/quote_spread.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::brindle_service {

namespace errors = platform::errors;
using detail::is_empty;
using detail::logger;
using detail::member;

// No value means that the request failed, which callers can tell from an empty answer. Catching
// here also keeps the exception out of the future in fetch_price, where get() would throw it
// again.
std::optional<Json> BrindleService::safe_fetch(const std::string& endpoint,
                                               const QueryParams& params) {
  try {
    return _make_request(endpoint, params);
  } catch (const std::exception& e) {
    logger()->warn("Fallback synthesis fetch failed for {}: {}", endpoint, e.what());
    return std::nullopt;
  }
}

// Both branches build a record with the same keys, so get_price and its callers need not know
// which one answered. Nothing is cached here; get_price does that.
Json BrindleService::fetch_price(const std::string& symbol) {
  const std::string sym = detail::upper(common::http::path_segment(symbol, "Symbol"));
  const std::string market = _psx_ticks_market(sym);
  // Read once, before any request, and used as the quote's time in either branch when the source
  // gives none.
  const double now_seconds = clock_->now_seconds();

  if (market == "BNB") {
    Json tick = _make_request("/ticks/" + market + "/" + sym);
    if (is_empty(tick)) throw errors::SymbolNotFoundError(fmt::format("Symbol {} not found", symbol));
    if (!tick.is_object())
      throw std::invalid_argument(
          fmt::format("the tick of {} is not a record: {}", sym, detail::shown(tick)));
    // Missing and empty values become 0.0, so the checks below need only one comparison to cover
    // absent and zero prices.
    auto real = [&](const char* key) {
      Json v = member(tick, key);
      return is_empty(v) ? 0.0 : detail::to_double(v, key);
    };
    const double price = real("price");
    double bid = real("bid");
    double ask = real("ask");
    // If one side is missing, both are replaced, so the pair comes from one source. With price
    // 100, bid 0 and ask 101, the given ask is dropped too. Without a positive price there is
    // nothing to derive from, and both stay as they are.
    if (price > 0 && (bid <= 0 || ask <= 0))
      std::tie(bid, ask) = quote_spread::synthetic_bid_ask_from_last(price);
    const Json change_pct = member(tick, "changePercent");
    const Json ts = member(tick, "timestamp");
    // A tick time in milliseconds is recognised by its size, like kline times.
    const double tick_seconds =
        ts.is_null() ? now_seconds : static_cast<double>(detail::epoch_ms(ts)) / 1000.0;
    return Json{{"symbol", member(tick, "symbol")},
                {"price", member(tick, "price")},
                {"change", member(tick, "change")},
                {"change_percent",
                 change_pct.is_null() ? 0.0 : detail::to_double(change_pct, "changePercent") * 100},
                {"volume", member(tick, "volume")},
                {"high", member(tick, "high")},
                {"low", member(tick, "low")},
                {"bid", bid},
                {"ask", ask},
                {"market_state", member(tick, "st")},
                {"st", member(tick, "st")},
                {"timestamp", ts},
                {"last_updated", detail::iso_utc(tick_seconds)}};
  }

  // Both requests are issued before either answer is awaited; the throttle spaces their
  // starts, their exchanges overlap.
  auto fundamentals_job =
      std::async(std::launch::async, [&] { return safe_fetch("/fundamentals/" + sym); });
  // The async policy is needed: the default one may put the work off until get(), and the requests
  // would then run in turn. The lambdas hold `sym` by reference, which is sound because both jobs
  // end before this function returns. The limit of 1 asks for a single bar.
  auto kline_job = std::async(std::launch::async, [&] {
    return safe_fetch("/klines/" + sym + "/1d", {{"limit", "1"}});
  });
  // Each get() blocks until its job is done, so the wait is about that of the slower request, not
  // the sum of both.
  std::optional<Json> fundamentals_reply = fundamentals_job.get();
  std::optional<Json> kline_reply = kline_job.get();

  // A failed request and an empty answer both become an empty object here, so one source can stand
  // in for the other. Only when both are empty is the symbol reported as not found.
  Json fundamentals = fundamentals_reply && !is_empty(*fundamentals_reply) ? *fundamentals_reply
                                                                           : Json::object();
  Json kline = Json::object();
  if (kline_reply && kline_reply->is_array() && !kline_reply->empty()) kline = (*kline_reply)[0];
  if (is_empty(fundamentals) && is_empty(kline))
    throw errors::SymbolNotFoundError(fmt::format("Symbol {} not found (synthesis failed)", symbol));
  // One malformed source fails the quote even when the other is usable. The check must come before
  // the member lookups below, which expect records.
  for (const auto* part : {&fundamentals, &kline})
    if (!part->is_object())
      throw std::invalid_argument(
          fmt::format("a synthesis source of {} is not a record: {}", sym, detail::shown(*part)));

  const Json price = detail::or_else(member(fundamentals, "price"), member(kline, "close"));
  // A quote at 0.0 would value positions and fill orders at nothing.
  if (is_empty(price))
    throw errors::SymbolNotFoundError(fmt::format(
        "Symbol {} has no price: neither its fundamentals nor its latest daily bar give one",
        symbol));
  // The number serves only to derive bid and ask. The record passes on `price` in the form in
  // which it arrived.
  const double price_value = detail::to_double(price, "price");

  const Json kline_ts = member(kline, "timestamp");
  // epoch_ms gives milliseconds, so a bar time of 1700000000000 becomes 1700000000.0 seconds.
  const double seconds = is_empty(kline_ts)
                             ? now_seconds
                             : static_cast<double>(detail::epoch_ms(kline_ts)) / 1000.0;
  const Json volume = member(kline, "volume");
  const double change_pct =
      detail::to_double(detail::or_else(member(fundamentals, "changePercent"), 0.0), "changePercent");
  // A negative price gets no spread; bid and ask are then both 0.
  auto [bid, ask] = price_value > 0 ? quote_spread::synthetic_bid_ask_from_last(price_value)
                                    : std::pair<double, double>{0.0, 0.0};
  // A bar without high or low is shown as flat at the price. A volume of 1234.9 is cut to 1234,
  // and a missing one is 0. A change of 1.125 is rounded to 1.12, since ties go to the even digit.
  // Neither source is read for a market state, so it is fixed text.
  return Json{{"symbol", sym},
              {"price", price},
              {"change", detail::or_else(member(fundamentals, "change"), 0.0)},
              {"change_percent", common::numbers::round_half_even(change_pct, 2)},
              {"volume", is_empty(volume)
                             ? std::int64_t{0}
                             : static_cast<std::int64_t>(std::trunc(detail::to_double(volume, "volume")))},
              {"high", detail::or_else(member(kline, "high"), price)},
              {"low", detail::or_else(member(kline, "low"), price)},
              {"bid", bid},
              {"ask", ask},
              {"market_state", "UNKNOWN"},
              {"st", "UNKNOWN"},
              {"timestamp", seconds},
              {"last_updated", detail::iso_utc(seconds)}};
}

}  // namespace stelvo::data::brindle_service
