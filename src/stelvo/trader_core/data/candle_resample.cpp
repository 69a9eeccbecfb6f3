// Weekly, monthly and yearly bins of daily bars.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "stelvo/common/text.hpp"
#include "stelvo/trader_core/data/sources_internal.hpp"

namespace stelvo::trader_core::data::sources {
namespace {

namespace dt = common::datetime;
using date::days;
using date::sys_days;

enum class Rule { kWeekEndingSunday, kMonthStart, kYearStart };

Rule rule_of(std::string_view interval) {
  for (const auto& [code, rule] : _CALENDAR_RESAMPLE_RULE) {
    if (code != interval) continue;
    if (rule == "W") return Rule::kWeekEndingSunday;
    if (rule == "MS") return Rule::kMonthStart;
    return Rule::kYearStart;
  }
  throw std::out_of_range(fmt::format("No calendar resampling rule for the interval {}",
                                      common::text::quoted(interval)));
}

// The label of the bin holding the wall-clock reading `t`. Weeks are closed on the
// right: a Sunday at 00:00 still belongs to the week that this Sunday closes.
Date bin_label(dt::LocalTime t, Rule rule) {
  const auto day = date::floor<days>(t);
  const Date d{day};
  switch (rule) {
    case Rule::kWeekEndingSunday: {
      const int monday0 = dt::weekday(d);  // Monday 0 ... Sunday 6
      const bool at_midnight = (t - day) == dt::LocalTime::duration::zero();
      if (monday0 == 6 && at_midnight) return d;
      const int ahead = monday0 == 6 ? 7 : 6 - monday0;
      return Date{sys_days{d} + days{ahead}};
    }
    case Rule::kMonthStart:
      return Date{d.year(), d.month(), date::day{1}};
    case Rule::kYearStart:
      return Date{d.year(), date::month{1}, date::day{1}};
  }
  return d;
}

// Aggregates rows of one bin; a bin whose rows all lack an open yields nothing.
struct BinTotals {
  double open = std::numeric_limits<double>::quiet_NaN();
  double high = std::numeric_limits<double>::quiet_NaN();
  double low = std::numeric_limits<double>::quiet_NaN();
  double close = std::numeric_limits<double>::quiet_NaN();
  std::int64_t volume = 0;

  void add(const CandleFrame& f, std::size_t i) {
    if (std::isnan(open)) open = f.open[i];
    if (!std::isnan(f.high[i]) && !(f.high[i] <= high)) high = f.high[i];
    if (!std::isnan(f.low[i]) && !(f.low[i] >= low)) low = f.low[i];
    if (!std::isnan(f.close[i])) close = f.close[i];
    if (f.volume[i]) volume += *f.volume[i];
  }
};

}  // namespace

SymbolCandleFrame _resample_calendar(const SymbolCandleFrame& df, std::string_view interval) {
  if (df.empty()) return df;
  const Rule rule = rule_of(interval);

  // Wall-clock reading of every row, as written (the offset is not applied, so the first
  // day of a month stays in its month whatever zone the text carries).
  std::vector<dt::LocalTime> wall(df.size());
  for (std::size_t i = 0; i < df.size(); ++i) {
    auto parsed = dt::DateTime::try_parse(df.bars.datetime[i]);
    if (!parsed)
      throw std::invalid_argument(fmt::format("Invalid isoformat string: {}",
                                              common::text::quoted(df.bars.datetime[i])));
    wall[i] = parsed->local();
  }

  std::map<std::string_view, std::vector<std::size_t>> groups;  // ascending symbol text
  for (std::size_t i = 0; i < df.size(); ++i) groups[df.symbol[i]].push_back(i);

  SymbolCandleFrame out;
  for (auto& [symbol, rows] : groups) {
    std::stable_sort(rows.begin(), rows.end(),
                     [&](std::size_t a, std::size_t b) { return wall[a] < wall[b]; });
    std::size_t k = 0;
    while (k < rows.size()) {
      const Date label = bin_label(wall[rows[k]], rule);
      BinTotals totals;
      for (; k < rows.size() && bin_label(wall[rows[k]], rule) == label; ++k)
        totals.add(df.bars, rows[k]);
      if (std::isnan(totals.open)) continue;
      out.symbol.emplace_back(symbol);
      out.bars.push_back({.datetime = dt::date_isoformat(label) + " 00:00:00+00:00",
                          .open = totals.open,
                          .high = totals.high,
                          .low = totals.low,
                          .close = totals.close,
                          .volume = totals.volume});
    }
  }
  return out;
}

}  // namespace stelvo::trader_core::data::sources
