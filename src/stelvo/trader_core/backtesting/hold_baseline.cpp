/*
 * Computes what buying and holding the requested symbols over a window would have earned, as a
 * yardstick for a backtest. Starting cash is split equally over the symbols that have bars in the
 * window, and each share buys whole trading units at the first open. The bars are then reduced to
 * one close per day, and a walk over the calendar values the holdings, accrues custody fees and
 * builds the equity curve. The windows must be complete before the split, because their number
 * sets each share. After an optional sale at the end, the return and risk figures are taken from
 * the rounded curve.
 */
#include "stelvo/trader_core/backtesting/hold_baseline.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/trader_core/portfolio/fees.hpp"
#include "stelvo/trader_core/utils/risk.hpp"

namespace stelvo::trader_core::backtesting::hold_baseline {

namespace {

namespace fees = portfolio::fees;
namespace risk = utils::risk;
using common::datetime::Date;
using common::datetime::DateTime;
using common::numbers::round_half_even;
using data::candle_frame::CandleFrame;

// Applied to reported figures only; cash and the fee totals run unrounded, so rounding does not
// build up from day to day.
double r2(double x) { return round_half_even(x, 2); }

// Reads only the date head and ignores any time or offset behind it. The length test rejects
// shorter texts such as '2024-1-5' even if the parser would take them.
Date parse_day(std::string_view datetime) {
  const std::string_view head = datetime.substr(0, 10);
  const auto parsed = DateTime::try_parse(head);
  if (!parsed || head.size() != 10) {
    throw std::invalid_argument(
        fmt::format("A bar time must start with a YYYY-MM-DD date, got '{}'.", datetime));
  }
  return parsed->date();
}

Json optional_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Whether a <= b as texts (byte order, a prefix first), eight bytes at a time: the rows of a
// long table differ only in their last characters.
bool text_not_after(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    // Copying the bytes avoids reading a 64-bit value from an address that may not be aligned for
    // it.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // The first character must be the most significant byte for an integer comparison to match
      // text order. Without the swap, '2024-01-' would sort before '2023-02-' on a little-endian
      // machine, because the later month digit would outweigh the year.
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y;
    }
  }
  for (; i < n; ++i) {
    // The casts matter where char is signed: bytes from 128 up would otherwise compare as negative
    // and disagree with the order of std::string.
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() <= b.size();
}

// std::is_sorted over texts, faster on long tables of similar texts.
bool texts_in_order(const std::vector<std::string>& texts) {
  for (std::size_t i = 1; i < texts.size(); ++i) {
    if (!text_not_after(texts[i - 1], texts[i])) return false;
  }
  return true;
}

// One symbol's rows inside the window, in time order, read in place from the caller's
// table (by time text) or series (by instant): rows first..first+count-1 when the rows are
// in order, else the rows listed in `order`.
struct Window {
  std::string symbol;  // upper case
  // compute_hold_baseline sets exactly one of frame and series. Both point into the caller's data,
  // which must outlive the window.
  const CandleFrame* frame = nullptr;
  const InstantSeries* series = nullptr;
  std::size_t first = 0;
  // Has to stay 0 when the rows go through `order`: if no row qualifies, `order` stays empty and
  // size() falls back to this count.
  std::size_t count = 0;
  std::vector<std::size_t> order;

  std::size_t size() const { return order.empty() ? count : order.size(); }
  // Turns a position in the window into a row of the table. The other accessors take window
  // positions too, and k must be below size().
  std::size_t row(std::size_t k) const { return order.empty() ? first + k : order[k]; }
  double open(std::size_t k) const { return series ? series->open[row(k)] : frame->open[row(k)]; }
  double close(std::size_t k) const {
    return series ? series->close[row(k)] : frame->close[row(k)];
  }
  // Whether rows j and k lie on one day (the date head of the text; the UTC date of the
  // instant).
  bool same_day(std::size_t j, std::size_t k) const {
    if (series) return utc_day(series->at[row(j)]) == utc_day(series->at[row(k)]);
    return day_text(j) == day_text(k);
  }
  // Throws for a table row whose time text does not start with a valid date, so a malformed bar
  // surfaces here, when its day is read.
  Date date(std::size_t k) const {
    if (series) return Date{utc_day(series->at[row(k)])};
    return parse_day(frame->datetime[row(k)]);
  }

 private:
  static date::sys_days utc_day(common::datetime::Instant t) {
    // Rounds down rather than towards zero, so an instant one second before the 1970 epoch falls
    // on 1969-12-31 and not on 1970-01-01.
    return std::chrono::floor<date::days>(t);
  }
  std::string_view day_text(std::size_t k) const {
    return std::string_view(frame->datetime[row(k)]).substr(0, 10);
  }
};

// The first ten characters of a window bound as a date, for windows read by instant.
date::sys_days bound_day(const std::string& text) {
  const std::string head = text.substr(0, 10);
  const auto parsed = head.size() == 10 ? DateTime::try_parse(head) : std::nullopt;
  if (!parsed) {
    throw std::invalid_argument(
        fmt::format("A benchmark window bound must start with a YYYY-MM-DD date, got '{}'.", text));
  }
  return date::sys_days{parsed->date()};
}

}  // namespace

Json BenchmarkFeeSummary::to_json() const {
  Json j = Json::object();
  j["total_commission"] = total_commission;
  j["total_cdc_transaction_fees"] = total_cdc_transaction_fees;
  j["total_cgt"] = total_cgt;
  j["total_cdc_custody_fees"] = total_cdc_custody_fees;
  j["total_fees"] = total_fees;
  return j;
}

// All keys are written in every case: a Sharpe ratio or growth rate that could not be computed
// appears as null instead of being left out.
Json HoldBaselineResult::to_json() const {
  Json curve = Json::array();
  for (const auto& p : equity_curve) {
    Json point = Json::object();
    point["ts"] = p.ts;
    point["equity"] = p.equity;
    point["cash"] = p.cash;
    point["positions_value"] = p.positions_value;
    point["unrealized_pnl"] = p.unrealized_pnl;
    curve.push_back(std::move(point));
  }
  Json j = Json::object();
  j["total_return_pct"] = total_return_pct;
  j["final_equity"] = final_equity;
  j["sharpe_ratio"] = optional_json(sharpe_ratio);
  j["max_drawdown_pct"] = max_drawdown_pct;
  j["volatility_pct"] = volatility_pct;
  j["cagr_pct"] = optional_json(cagr_pct);
  j["equity_curve"] = std::move(curve);
  j["symbols_used"] = symbols_used;
  j["skipped_symbols"] = skipped_symbols;
  j["fee_summary"] = fee_summary.to_json();
  j["trades_count"] = trades_count;
  j["avg_exposure_pct"] = avg_exposure_pct;
  return j;
}

double _calc_commission(double trade_value, std::int64_t qty, const FeeSettings& config) {
  const double per_share = config.commission_per_share.value_or(0.0);
  const double value = std::fabs(trade_value);
  if (config.enable_detailed_fees) {
    return fees::calc_commission(value, config.commission_rate / 100.0) +
           static_cast<double>(qty) * per_share;
  }
  return static_cast<double>(qty) * per_share +
         value * config.commission_pct_notional.value_or(0.0);
}

// Charged only when both the detailed fees and this particular fee are switched on.
double _calc_cdc_fee(double trade_value, const FeeSettings& config) {
  if (config.enable_detailed_fees && config.enable_cdc_transaction_fee) {
    return fees::calc_cdc_transaction_fee(std::fabs(trade_value), false).first;
  }
  return 0.0;
}

BenchmarkFeeSummary _zero_fee_summary() { return BenchmarkFeeSummary{}; }

// Shares in one tradable lot, at least 1. A fractional lot is cut down, so 100.7 gives 100.
std::int64_t trading_unit(const FeeSettings& config) {
  const double lot = config.min_lot.value_or(1.0);
  if (!(lot >= 1.0)) return 1;  // absent, zero, fractions and NaN count as one share
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(lot));
}

// Finds how many shares, in whole units, the allocation can pay for with fees included; 0 means
// none. The price must be positive and the unit at least 1, which the caller ensures. With 10,000,
// price 33, unit 100 and a 0.02 notional fee, 3 units cost 9,900 + 198 and do not fit, while 2
// units cost 6,732, so the result is 200.
std::int64_t entry_quantity(double allocation, double price, std::int64_t unit,
                            const FeeSettings& config) {
  const double start_units = std::floor(allocation / price / static_cast<double>(unit));
  // The negated test also turns a NaN quotient into no purchase.
  if (!(start_units >= 1.0)) return 0;
  // Quantities stay within 2^62 shares, so that one unit more still counts.
  const double max_units = static_cast<double>((std::int64_t{1} << 62) / unit);
  // The limit is applied while the value is still a double, because converting one beyond the
  // integer range is undefined.
  const auto k0 = static_cast<std::int64_t>(std::min(start_units, max_units));
  // Uses the same sum as the purchase in compute_hold_baseline. The two must stay in step, or a
  // quantity found here could cost more than its share there.
  const auto cost = [&](std::int64_t k) {
    const std::int64_t q = k * unit;
    const double value = static_cast<double>(q) * price;
    return value + _calc_commission(value, q, config) + _calc_cdc_fee(value, config);
  };
  const auto fits = [&](std::int64_t k) { return cost(k) <= allocation; };
  // The step-down of the rule: from k0 one unit at a time to the first quantity that fits.
  const auto step_down = [&] {
    std::int64_t k = k0;
    while (k > 0 && !fits(k)) --k;
    return k * unit;
  };
  // With fees that never fall as the quantity grows, the cost rises with the quantity, so
  // the quantity the step-down finds is the largest that fits. Negative fee settings break
  // that: then the rule is followed step by step.
  const bool rising = config.commission_rate >= 0.0 &&
                      config.commission_per_share.value_or(0.0) >= 0.0 &&
                      config.commission_pct_notional.value_or(0.0) >= 0.0;
  if (!rising) return step_down();
  // Cost is a fixed part plus a part per unit: solve a + b k = allocation from two points,
  // then walk from there in doubling strides and bisect.
  const std::int64_t half = std::max<std::int64_t>(1, k0 / 2);
  // With a single unit there is no second point, so the whole cost counts as the price per unit
  // and the fixed part becomes 0. In the example above, cost(3) = 10,098 and cost(1) = 3,366 give
  // 3,366 per unit, nothing fixed and a guess of 2.
  const double per_unit = half < k0 ? (cost(k0) - cost(half)) / static_cast<double>(k0 - half)
                                    : cost(k0);
  const double fixed = cost(k0) - per_unit * static_cast<double>(k0);
  double guess = per_unit > 0.0 ? std::floor((allocation - fixed) / per_unit) : static_cast<double>(k0);
  // A fixed part larger than the allocation gives a negative guess, and NaN fails the test as
  // well; both start the search from zero.
  if (!(guess >= 0.0)) guess = 0.0;
  std::int64_t lo = 0, hi = k0 + 1;  // fits(lo) (or lo == 0), !fits(hi) (or hi == k0 + 1)
  // 9.2e18 lies just below the largest 64-bit integer, which keeps the conversion in range before
  // the limit k0 applies.
  const auto k = std::min<std::int64_t>(k0, static_cast<std::int64_t>(std::min(guess, 9.2e18)));
  // The guess is only a starting point. If it fits, the search climbs by 1, 2, 4 and so on until a
  // probe fails or k0 is reached. In the example 2 fits and 3 does not, so it ends at once.
  if (k == 0 || fits(k)) {
    lo = k;
    for (std::int64_t stride = 1; lo < k0; stride *= 2) {
      const std::int64_t probe = std::min(k0, lo + stride);
      if (!fits(probe)) {
        hi = probe;
        break;
      }
      lo = probe;
    }
  } else {
    // The guess was too high. Each failed probe becomes the new upper end, so hi stays a quantity
    // that does not fit while the strides go down.
    hi = k;
    for (std::int64_t stride = 1;; stride *= 2) {
      const std::int64_t probe = hi - stride;
      if (probe <= 0) break;  // lo stays 0
      if (fits(probe)) {
        lo = probe;
        break;
      }
      hi = probe;
    }
  }
  // Narrows the gap while keeping a fitting lo and a failing hi, and stops when they are
  // neighbours.
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) lo = mid; else hi = mid;
  }
  // The rule's own check: lo fits (or is none) and one unit more does not (or lies beyond
  // the step-down's start).
  const bool checked = (lo == 0 || fits(lo)) && (lo == k0 || !fits(lo + 1));
  return checked ? lo * unit : step_down();
}

HoldBaselineResult compute_hold_baseline(const CandleFrameMap& data_map,
                                         const std::vector<std::string>& symbols,
                                         const std::string& start_date,
                                         const std::string& end_date, double initial_cash,
                                         const FeeSettings& config) {
  // With no series given, each symbol is looked up in data_map.
  return compute_hold_baseline(data_map, {}, symbols, start_date, end_date, initial_cash, config);
}

// A symbol found in series is read from there and data_map is not consulted, even if that series
// is empty. The series names are compared with the upper-case key as they stand, so they must be
// upper case themselves.
HoldBaselineResult compute_hold_baseline(const CandleFrameMap& data_map,
                                         const std::vector<InstantSeries>& series,
                                         const std::vector<std::string>& symbols,
                                         const std::string& start_date,
                                         const std::string& end_date, double initial_cash,
                                         const FeeSettings& config) {
  const std::int64_t unit = trading_unit(config);
  // Only the date heads choose rows, so both end days count in full whatever time the bounds
  // carry.
  const std::string lo = start_date.substr(0, 10);
  const std::string hi = end_date.substr(0, 10);

  // Collects the skipped symbols as it goes and serves as the result when nothing can be bought.
  HoldBaselineResult empty;
  empty.final_equity = initial_cash;
  std::vector<Window> windows;
  for (const auto& requested : symbols) {
    const std::string key = common::text::ascii_upper(requested);
    const auto in_series = std::find_if(series.begin(), series.end(),
                                        [&](const InstantSeries& x) { return x.symbol == key; });
    const InstantSeries* bars = in_series != series.end() ? &*in_series : nullptr;
    const auto* frame = bars == nullptr ? data_map.find(key) : nullptr;
    if (bars != nullptr ? bars->at.empty() : (frame == nullptr || frame->empty())) {
      empty.skipped_symbols.push_back(requested);
      continue;
    }
    Window w{key, frame, bars, 0, 0, {}};
    if (bars != nullptr) {
      // By instant: the rows of the UTC dates lo..hi, in time order (equal times in row
      // order, as the texts would sort).
      const auto first_day = bound_day(start_date), last_day = bound_day(end_date);
      const auto& at = bars->at;
      const auto day_of = [&](std::size_t i) { return std::chrono::floor<date::days>(at[i]); };
      if (std::is_sorted(at.begin(), at.end())) {
        const auto lo_it = std::lower_bound(at.begin(), at.end(), common::datetime::Instant{first_day});
        // The upper end is midnight after the last day and is itself excluded, so bars late on the
        // last day are still in.
        const auto hi_it = std::lower_bound(at.begin(), at.end(),
                                            common::datetime::Instant{last_day + date::days{1}});
        w.first = static_cast<std::size_t>(lo_it - at.begin());
        w.count = static_cast<std::size_t>(hi_it - lo_it);
      } else {
        std::vector<std::size_t> order(at.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return at[a] < at[b]; });
        for (const std::size_t i : order) {
          if (day_of(i) < first_day || day_of(i) > last_day) continue;
          w.order.push_back(i);
        }
      }
    } else {
      const auto day_of = [&](std::size_t i) {
        return std::string_view(frame->datetime[i]).substr(0, 10);
      };
      // Rows are ordered by their text, which matches true time order only while the texts share
      // one format and offset.
      if (texts_in_order(frame->datetime)) {
        // In text order the date heads are in order too, so the window is one run of rows.
        const std::size_t n = frame->size();
        std::size_t a = 0, b = n;
        while (a < b) {
          const std::size_t m = a + (b - a) / 2;
          if (day_of(m) < lo) a = m + 1; else b = m;
        }
        const std::size_t lo_row = a;
        // Only b is reset. The second search begins at the first row of the window, so the count
        // taken below cannot be negative.
        b = n;
        while (a < b) {
          const std::size_t m = a + (b - a) / 2;
          if (day_of(m) > hi) b = m; else a = m + 1;
        }
        w.first = lo_row;
        w.count = a - lo_row;
      } else {
        std::vector<std::size_t> order(frame->size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
          return frame->datetime[a] < frame->datetime[b];
        });
        for (const std::size_t i : order) {
          const std::string_view day = day_of(i);
          if (day < lo || day > hi) continue;
          w.order.push_back(i);
        }
      }
    }
    if (w.size() == 0) {
      empty.skipped_symbols.push_back(requested);
      continue;
    }
    // A symbol requested twice, in whatever letter case, is held once and takes one share of the
    // cash. The repeat is not reported as skipped.
    const bool seen = std::any_of(windows.begin(), windows.end(),
                                  [&](const Window& x) { return x.symbol == key; });
    if (!seen) windows.push_back(std::move(w));
  }
  if (windows.empty()) return empty;

  std::vector<std::string> skipped = empty.skipped_symbols;
  double cash = initial_cash;
  // Fixed before the entry prices are checked. With 90,000 and three symbols each gets 30,000, and
  // if one of them cannot be bought its 30,000 stays in cash instead of going to the others.
  const double allocation = initial_cash / static_cast<double>(windows.size());
  double entry_cost_total = 0.0, commission_total = 0.0, cdc_total = 0.0, tax_total = 0.0,
         custody_total = 0.0;
  // These pointers lead into windows, which must not grow or be reordered from here on. held,
  // positions, closes, last_close and next_close all share the index s.
  std::vector<const Window*> held;
  std::vector<BenchmarkPosition> positions;
  for (const auto& w : windows) {
    const double entry = w.open(0);
    // Refuses zero, negative and NaN opens before entry_quantity divides by the price.
    if (!(entry > 0.0)) {
      skipped.push_back(w.symbol);
      continue;
    }
    const std::int64_t qty = entry_quantity(allocation, entry, unit, config);
    const double value = static_cast<double>(qty) * entry;
    const double commission = _calc_commission(value, qty, config);
    const double cdc = _calc_cdc_fee(value, config);
    const double cost = value + commission + cdc;
    // Must come before the cash is touched: a symbol whose share does not cover one unit leaves no
    // trace in the totals.
    if (qty <= 0) {
      skipped.push_back(w.symbol);
      continue;
    }
    cash -= cost;
    // Holds the price paid without fees, so the unrealized profit in the curve shows price
    // movement alone while the fees show up in cash.
    entry_cost_total += value;
    commission_total += commission;
    cdc_total += cdc;
    held.push_back(&w);
    positions.push_back({qty, entry});
  }
  if (held.empty()) {
    empty.skipped_symbols = skipped;
    empty.final_equity = cash;
    return empty;
  }

  // Calendar and the day's last close per symbol (rows are in time order, so a day's rows
  // are adjacent and its text is read once).
  std::vector<std::vector<std::pair<Date, double>>> closes(held.size());
  std::vector<Date> trading_dates;
  for (std::size_t s = 0; s < held.size(); ++s) {
    // A day's rows are adjacent: find where each day ends (strides doubling from its
    // first row, then bisection), read its date once and take its last close.
    const Window& w = *held[s];
    const std::size_t n = w.size();
    for (std::size_t k = 0; k < n;) {
      std::size_t a = k + 1, b = n;
      // For a day covering rows 0 to 4 of 10, probes at 1, 2 and 4 match and the one at 8 does
      // not. That leaves 5 to 8 for the bisection, which settles on 5, the first row of the next
      // day.
      for (std::size_t stride = 1; a < n; stride *= 2) {
        const std::size_t probe = std::min(n, k + stride);
        if (probe >= n || !w.same_day(probe, k)) {
          b = probe;
          break;
        }
        a = probe + 1;
      }
      while (a < b) {
        const std::size_t m = a + (b - a) / 2;
        if (w.same_day(m, k)) a = m + 1; else b = m;
      }
      const Date d = w.date(k);
      // a is now the first row past the day, so a - 1 is its last bar.
      closes[s].emplace_back(d, w.close(a - 1));
      trading_dates.push_back(d);
      k = a;
    }
  }
  // Merges the days of all held symbols. The first and last set the calendar below, and the number
  // of distinct days is the fallback length for the growth rate.
  std::sort(trading_dates.begin(), trading_dates.end());
  trading_dates.erase(std::unique(trading_dates.begin(), trading_dates.end()),
                      trading_dates.end());
  const auto first_day = date::sys_days{trading_dates.front()};
  const auto last_day = date::sys_days{trading_dates.back()};

  std::vector<double> last_close(held.size());
  // All purchases leave cash before the first day, so a symbol whose bars start later is valued at
  // its entry price until its first close. Starting from zero would show a false loss on those
  // days.
  for (std::size_t s = 0; s < held.size(); ++s) last_close[s] = positions[s].avg_cost;
  const auto positions_value = [&] {
    double v = 0.0;
    for (std::size_t s = 0; s < held.size(); ++s) {
      v += static_cast<double>(positions[s].qty) * last_close[s];
    }
    return v;
  };

  // Custody fees owed but not yet taken from cash. The curve therefore shows them when they are
  // paid, not day by day.
  double accrued = 0.0;
  // The year is part of the key, so the same month of two years is told apart.
  std::optional<std::pair<int, unsigned>> custody_month;
  std::vector<BenchmarkEquityPoint> curve;
  std::vector<double> exposure;
  const bool custody_on = config.enable_detailed_fees && config.enable_cdc_custody_fee;
  std::vector<std::size_t> next_close(held.size(), 0);
  // Runs over calendar days, weekends and holidays included. A day without a bar keeps the
  // previous close: after a Friday close of 50, Saturday and Sunday are valued at 50 too.
  for (auto day = first_day; day <= last_day; day += date::days{1}) {
    const Date d{day};
    for (std::size_t s = 0; s < held.size(); ++s) {
      auto& k = next_close[s];
      while (k < closes[s].size() && closes[s][k].first < d) ++k;
      if (k < closes[s].size() && closes[s][k].first == d) last_close[s] = closes[s][k].second;
    }
    const std::pair<int, unsigned> month{static_cast<int>(d.year()),
                                         static_cast<unsigned>(d.month())};
    // Pays the finished month's fees on the first day of the next one, before that day's own fee
    // is added: January's leave cash on 1 February.
    if (custody_month && *custody_month != month && accrued > 0.0) {
      cash -= accrued;
      accrued = 0.0;
    }
    custody_month = month;
    if (custody_on) {
      const double invested = positions_value();
      if (invested > 0.0) {
        const double fee = fees::calc_daily_custody_fee(invested);
        accrued += fee;
        custody_total += fee;
      }
    }
    const double pv = positions_value();
    const double equity = cash + pv;
    // The invested share of equity, at most 100. Days without positive equity are left out, since
    // the ratio would mean nothing there.
    if (equity > 0.0) exposure.push_back(std::min(pv / equity * 100.0, 100.0));
    curve.push_back({common::datetime::date_isoformat(d) + "T00:00:00+00:00", r2(equity),
                     r2(cash), r2(pv), r2(pv - entry_cost_total)});
  }
  // Settles the last month, which no later month change would do. The last curve point was written
  // before this, so both branches below replace it.
  if (accrued > 0.0) cash -= accrued;

  std::int64_t trades = static_cast<std::int64_t>(positions.size());
  // Sells at each symbol's last known close, which may be from an earlier day than the end of the
  // curve.
  if (config.liquidate_at_end) {
    const bool tax_on = config.enable_detailed_fees && config.enable_cgt;
    for (std::size_t s = 0; s < held.size(); ++s) {
      const auto qty = positions[s].qty;
      const double value = static_cast<double>(qty) * last_close[s];
      const double commission = _calc_commission(value, qty, config);
      const double cdc = _calc_cdc_fee(value, config);
      // The gain is the price difference alone; commissions and transaction fees do not reduce the
      // amount handed to the tax calculation.
      const double profit = value - static_cast<double>(qty) * positions[s].avg_cost;
      const double tax = tax_on ? fees::calc_cgt(profit, config.is_filer) : 0.0;
      cash += value - commission - cdc - tax;
      commission_total += commission;
      cdc_total += cdc;
      tax_total += tax;
      ++trades;
    }
    // Replaces the last point instead of adding one, so the sale does not create an extra day in
    // the returns.
    curve.back() = {curve.back().ts, r2(cash), r2(cash), 0.0, 0.0};
  } else {
    const double pv = positions_value();
    curve.back() = {curve.back().ts, r2(cash + pv), r2(cash), r2(pv), r2(pv - entry_cost_total)};
  }

  HoldBaselineResult out;
  // Averages the shares recorded while the positions were held; a sale at the end does not lower
  // it.
  out.avg_exposure_pct =
      exposure.empty()
          ? 0.0
          : r2(std::accumulate(exposure.begin(), exposure.end(), 0.0) /
               static_cast<double>(exposure.size()));
  // The total is rounded from the unrounded sum, so it can differ from the rounded parts: four
  // fees of 0.004 each show as 0.00, while the total shows 0.02.
  out.fee_summary = {r2(commission_total), r2(cdc_total), r2(tax_total), r2(custody_total),
                     r2(commission_total + cdc_total + tax_total + custody_total)};
  // Taken from the rounded last point, so the result agrees with the curve that is returned with
  // it.
  out.final_equity = curve.back().equity;
  std::vector<double> values;
  values.reserve(curve.size());
  for (const auto& p : curve) values.push_back(p.equity);
  const auto returns = risk::calculate_returns(values);

  long long days = 0;
  // Here the whole bound must parse, time included, unlike the choice of rows, which needs only
  // the date head.
  const auto start = DateTime::try_parse(start_date);
  const auto end = DateTime::try_parse(end_date);
  if (start && end) {
    // Mixing a text with an offset and one without throws here, as it should.
    const auto span = *end - *start;
    // Counts whole days, rounded down and at least 1: from 1 January 00:00 to 3 January 12:00 is
    // 2.
    days = std::max<long long>(
        1, std::chrono::floor<std::chrono::days>(span).count());
  } else {
    // Without two readable bounds the length is the number of days with bars, which is shorter
    // than the calendar span when there are gaps.
    days = std::max<long long>(1, static_cast<long long>(trading_dates.size()));
  }

  // The guard avoids dividing by zero. Growing from 10,000 to 11,250 gives 12.5.
  out.total_return_pct =
      initial_cash <= 0.0 ? 0.0 : r2((out.final_equity / initial_cash - 1.0) * 100.0);
  out.sharpe_ratio = risk::calculate_sharpe_ratio(returns, 0.0, 252);
  out.max_drawdown_pct = risk::calculate_max_drawdown(values).max_drawdown_pct;
  const auto vol = risk::calculate_volatility(returns, 252);
  // A missing volatility is reported as 0.0, whereas the Sharpe ratio and the growth rate may stay
  // absent.
  out.volatility_pct = (!vol || *vol == 0.0) ? 0.0 : r2(*vol * 100.0);
  out.cagr_pct = risk::calculate_cagr(initial_cash, out.final_equity, days);
  out.equity_curve = std::move(curve);
  // Upper-case names in the order of their first request. The skipped list can also hold names as
  // the caller spelled them, if they had no bars in the window.
  for (const auto* w : held) out.symbols_used.push_back(w->symbol);
  out.skipped_symbols = std::move(skipped);
  out.fee_summary = out.fee_summary;
  out.trades_count = trades;
  return out;
}

}  // namespace stelvo::trader_core::backtesting::hold_baseline
