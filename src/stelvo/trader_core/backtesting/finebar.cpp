/*
 * Decides whether an order level fills within one bar and cuts the 1-minute rows of a backtest bar
 * out of candles held in memory. `load` fills the cache with one time-sorted table per symbol plus
 * a parallel array of instants, and `get_subbars` relies on that order for its binary searches, so
 * until a load completes it returns nothing. What it returns is a view into the cache rather than
 * a copy. Separate helpers turn calendar dates and known data gaps into row positions through one
 * shared scan.
 */
#include "stelvo/trader_core/backtesting/finebar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "stelvo/platform/console.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/trader_core/data/sources.hpp"

namespace stelvo::trader_core::backtesting::finebar {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

Date date_of(Instant t) { return Date{std::chrono::floor<days>(t)}; }

// The bound as the console line shows it: date, a blank, the time, and the offset of a
// zoned value.
std::string bound_text(const DateTime& t) { return t.isoformat(' '); }

}  // namespace

std::optional<double> _limit_buy_fill(double open_, double low, double limit_price) {
  // The negated comparison also turns away a NaN low or limit, which `low > limit_price` would let
  // through.
  if (!(low <= limit_price)) return std::nullopt;
  // With limit 100 and low 97, an open of 98 fills at 98 and an open of 103 fills at 100.
  return limit_price < open_ ? limit_price : open_;
}

std::optional<double> _limit_sell_fill(double open_, double high, double limit_price) {
  if (!(high >= limit_price)) return std::nullopt;
  return limit_price > open_ ? limit_price : open_;
}

// A gap costs the seller: with trigger 95 and low 91, an open of 97 fills at 95, but an open of 92
// fills at 92.
std::optional<double> _stop_market_sell_fill(double open_, double low, double trigger_price) {
  if (!(low <= trigger_price)) return std::nullopt;
  return trigger_price < open_ ? trigger_price : open_;
}

std::optional<double> _stop_limit_sell_fill(double open_, double low, double trigger_price,
                                            double limit_price) {
  // With trigger 95, limit 94 and low 93, an open of 96 fills at 94, while an open of 93 is
  // already under the limit and gives no fill.
  if (low <= trigger_price && open_ >= limit_price) return limit_price;
  return std::nullopt;
}

std::optional<double> _stop_limit_buy_fill(double open_, double high, double trigger_price,
                                           double limit_price) {
  if (high >= trigger_price && open_ <= limit_price) return limit_price;
  return std::nullopt;
}

std::int64_t apply_volume_cap(std::int64_t remaining_qty, std::optional<double> volume,
                              bool use_caps, double participation_rate) {
  // Missing or unusable volume means no cap here, not a cap of zero.
  if (!use_caps || !volume || !(*volume > 0.0)) return remaining_qty;
  const double cap = *volume * participation_rate;
  // Checked before the cast because converting a double outside the int64 range is undefined
  // behaviour; the bound sits just under that type's maximum of about 9.22e18.
  if (!std::isfinite(cap) || std::fabs(cap) > 9.2e18) {
    throw std::invalid_argument(fmt::format(
        "The volume cap of volume {} at participation_rate {} has no integer value.", *volume,
        participation_rate));
  }
  const auto whole = static_cast<std::int64_t>(cap);  // truncation toward zero
  // Volume 1250 at rate 0.25 gives 312.5, so 312 of 500 open shares may fill; volume 3 gives 0.75,
  // so none may. The outer max keeps a negative rate or quantity from producing a negative fill.
  return std::max<std::int64_t>(0, std::min(remaining_qty, whole));
}

const std::vector<IntervalDuration> _INTERVAL_TIMEDELTA = {
    {"1m", minutes(1)},        {"5m", minutes(5)},        {"15m", minutes(15)},
    {"30m", minutes(30)},      {"1h", hours(1)},          {"1d", days(1)},
    {"1w", days(7)},           {"1M", days(31)},          {"1Y", days(366)},
};

std::optional<Duration> interval_duration(std::string_view interval) {
  for (const auto& entry : _INTERVAL_TIMEDELTA) {
    // The match is exact and case-sensitive, which is what keeps "1m" (a minute) apart from "1M"
    // (a month).
    if (entry.interval == interval) return entry.length;
  }
  return std::nullopt;
}

Instant _to_naive_utc(const DateTime& ts) {
  if (ts.is_aware()) return ts.instant();
  // The wall-clock digits are taken over as UTC: a naive 09:30 stays 09:30, whereas 09:30+05:00
  // takes the branch above and becomes 04:30.
  return Instant{ts.local().time_since_epoch()};
}

Instant _to_naive_utc(std::string_view ts) {
  return _to_naive_utc(DateTime::fromisoformat(ts));
}

namespace {

// The shared scan of the two gap functions: calls `record(p)` for each neighbouring pair
// (p, p + 1) whose days enclose a gap start.
template <typename Record>
void scan_gaps(std::span<const Date> days, std::span<const GapRange> gaps, Record record) {
  if (days.empty() || gaps.empty()) return;
  for (std::size_t p = 0; p + 1 < days.size(); ++p) {
    const Date earlier = days[p];
    const Date later = days[p + 1];
    // Rows of one day cannot enclose a gap start, so intraday neighbours skip the gap loop.
    if (earlier == later) continue;
    for (const auto& gap : gaps) {
      // For rows on 3 and 10 March, a gap starting on the 5th or the 10th matches; one starting on
      // the 3rd belongs to the pair that ends on the 3rd. A gap starting on or before the first
      // row's day, or after the last, matches no pair in date-ordered rows.
      if (earlier < gap.first && gap.first <= later) {
        record(p);
        // Two gaps starting between the same two rows must record the pair once, or the boundary
        // list would hold duplicates.
        break;
      }
    }
  }
}

}  // namespace

std::vector<std::size_t> compute_gap_boundary_indices(std::span<const Date> days,
                                                      std::span<const GapRange> gap_ranges) {
  std::vector<std::size_t> out;
  scan_gaps(days, gap_ranges, [&](std::size_t p) { out.push_back(p + 1); });
  return out;
}

std::set<std::size_t> compute_gap_forced_exit_indices(std::span<const Date> days,
                                                      std::span<const GapRange> gap_ranges) {
  std::set<std::size_t> out;
  scan_gaps(days, gap_ranges, [&](std::size_t p) { out.insert(p); });
  return out;
}

std::vector<Date> bar_days(std::span<const Instant> ts, const Zone& zone) {
  std::vector<Date> out;
  out.reserve(ts.size());
  // Zone offsets change on whole hours: look one up per UTC hour, not per bar; and work
  // out the calendar date once per day. The bounds of the current hour and day are kept,
  // so a bar inside both costs comparisons only.
  Instant hour_start = Instant::max(), hour_end = Instant::min();
  // The inverted bounds make the first bar fail both range tests, so offset and date are computed
  // before they are used.
  Instant day_start = Instant::max(), day_end = Instant::min();  // on the zone's clock
  std::chrono::seconds offset{0};
  Date current{};
  for (const Instant t : ts) {
    if (t < hour_start || t >= hour_end) {
      hour_start = std::chrono::floor<hours>(t);
      hour_end = hour_start + hours{1};
      offset = zone.offset_at(t);
    }
    // The offset is added before the day is cut: 20:00 UTC at +05:00 is 01:00 on the next date.
    const Instant wall = t + offset;
    if (wall < day_start || wall >= day_end) {
      const auto day = std::chrono::floor<days>(wall);
      day_start = day;
      day_end = day_start + days{1};
      current = Date{day};
    }
    out.push_back(current);
  }
  return out;
}

OrderKind parse_order_kind(std::string_view text) {
  if (text == "BUY_LIMIT") return OrderKind::BUY_LIMIT;
  if (text == "BUY_STOP_LIMIT") return OrderKind::BUY_STOP_LIMIT;
  throw std::invalid_argument(fmt::format(
      "order_kind must be 'BUY_LIMIT' or 'BUY_STOP_LIMIT', got '{}'.", text));
}

std::string_view order_kind_text(OrderKind kind) {
  return kind == OrderKind::BUY_STOP_LIMIT ? "BUY_STOP_LIMIT" : "BUY_LIMIT";
}

CandleLoader database_candle_loader() {
  return [](const std::vector<std::string>& symbols, const std::string& start,
            const std::string& end, const std::string& interval) {
    return data::sources::get_historical_data(symbols, start, end, interval);
  };
}

FinebarReplayEngine::FinebarReplayEngine(std::vector<GapRange> gap_ranges, Date coverage_start,
                                         CandleLoader loader)
    : _gap_ranges(std::move(gap_ranges)),
      _coverage_start(coverage_start),
      loader_(std::move(loader)) {}

void FinebarReplayEngine::load(const std::vector<std::string>& symbols, const DateTime& start,
                               const DateTime& end) {
  // Calling an empty std::function would throw std::bad_function_call, so the absent source is
  // reported here in terms the user can act on.
  if (!loader_) {
    throw platform::errors::DataProviderError(
        "stelvo.trader_core.data.sources is unavailable; cannot load 1-minute finebar "
        "reference data. Install libpqxx or set finebar_fill_resolution=False.");
  }
  const CandleFrameMap result = loader_(symbols, common::datetime::date_isoformat(start.date()),
                                        common::datetime::date_isoformat(end.date()), "1m");
  for (const auto& [symbol, frame] : result) {
    // A symbol that comes back without rows keeps the table of an earlier load.
    if (frame.empty()) continue;
    frame.check_shape();
    const std::size_t n = frame.size();
    std::vector<Instant> ts(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto parsed = DateTime::try_parse(frame.datetime[i]);
      // A time that does not read sorts after every other row.
      ts[i] = parsed ? _to_naive_utc(*parsed) : Instant::max();
    }
    // Sorting positions instead of rows lets the table and its instants be rebuilt in the same
    // order; the stable sort keeps rows of equal time in the loader's order.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ts[a] < ts[b]; });
    Reference ref;
    ref.table.reserve(n);
    ref.ts.reserve(n);
    for (const std::size_t i : order) {
      ref.table.append_row(frame, i);
      ref.ts.push_back(ts[i]);
    }
    _cache.insert_or_assign(symbol, std::move(ref));
  }
  // Reached only after each frame was stored, and also when the loader returned no rows; the
  // per-symbol lookup in `_available_for_window` covers that case.
  globally_available = true;
}

const CandleFrame* FinebarReplayEngine::reference_table(const std::string& symbol) const {
  const auto it = _cache.find(symbol);
  return it == _cache.end() ? nullptr : &it->second.table;
}

bool FinebarReplayEngine::_available_for_window(const std::string& symbol,
                                                const DateTime& window_start,
                                                const DateTime& window_end) const {
  if (!globally_available) return false;
  if (!_cache.contains(symbol)) return false;
  const Date start_day = date_of(_to_naive_utc(window_start));
  // The end counts as a whole day, so a window ending at 00:00 on 5 March also touches the 5th in
  // the gap test.
  const Date end_day = date_of(_to_naive_utc(window_end));
  if (start_day < _coverage_start) return false;
  for (const auto& [gap_start, gap_end] : _gap_ranges) {
    // Both ranges include their ends: a window on 4 to 5 March is refused for a gap of 5 to 9
    // March.
    if (start_day <= gap_end && end_day >= gap_start) return false;
  }
  return true;
}

std::optional<SubbarFrame> FinebarReplayEngine::get_subbars(const std::string& symbol,
                                                            const DateTime& window_start,
                                                            const DateTime& window_end) {
  if (!_available_for_window(symbol, window_start, window_end)) return std::nullopt;
  const auto it = _cache.find(symbol);
  if (it == _cache.end() || it->second.table.empty()) return std::nullopt;
  const auto& ts = it->second.ts;
  const Instant start = _to_naive_utc(window_start);
  const Instant end = _to_naive_utc(window_end);
  // Using lower_bound for both ends includes a row at the start and excludes one at the end, so
  // adjoining windows share no row: 10:00 to 10:15 yields 10:00 through 10:14.
  const auto left = static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), start) -
                                             ts.begin());
  const auto right =
      static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), end) - ts.begin());
  // Also catches a reversed window, which would otherwise make the unsigned size wrap around.
  if (right <= left) {
    auto key = std::make_pair(symbol, common::datetime::date_isoformat(date_of(start)));
    // `second` is true only when the key is new, which limits the message to once per symbol and
    // day.
    if (_warned.insert(std::move(key)).second) {
      platform::console::log_line(fmt::format(
          "[finebar] No 1-minute rows for {} in [{}, {}) despite being inside intraday "
          "coverage -- falling back to outer-bar OHLC for this window.",
          symbol, bound_text(window_start), bound_text(window_end)));
    }
    return std::nullopt;
  }
  return SubbarFrame{&it->second.table, &it->second.ts, left, right};
}

}  // namespace stelvo::trader_core::backtesting::finebar
