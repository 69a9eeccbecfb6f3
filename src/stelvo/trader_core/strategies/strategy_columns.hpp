// What the indicator strategies share about tables: the preparation of the input's
// columns, float views of numeric columns, and the signal rules (state change, crossing of
// two lines, crossing of two levels). Used by `momentum`, `band_revert` and the strategy
// families built on them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "stelvo/common/table.hpp"
#include "stelvo/platform/frames.hpp"

namespace stelvo::trader_core::strategies::columns {

using common::table::Floats;
using common::table::Integers;
using common::table::Table;

// Preparation messages (frozen texts, raised as std::invalid_argument).
inline constexpr std::string_view kCloseOrPriceMessage =
    "DataFrame must have 'close' or 'price' column";
inline constexpr std::string_view kCloseMessage = "DataFrame must include 'close' column";
inline constexpr std::string_view kVolumeMessage = "OBV strategy requires a 'volume' column";

// Gives `df` a `close` column equal to its `price` column (same kind, appended) when it has
// no `close`. Throws std::invalid_argument(message) when it has neither.
void add_close_from_price(Table& df, std::string_view message);
// Gives `df` a `high` and then a `low` column equal to `close` where they are missing.
// Requires: df has `close`.
void add_high_low_from_close(Table& df);

// Throws std::invalid_argument "<field> must be at least 1, got <value>." for value < 1.
void require_period(long long value, std::string_view field);

// A column read as floats without copying a float column: the column itself, or its
// numeric reading (integers, numeric text) held here. Throws as Table::numeric does.
class FloatColumn {
 public:
  FloatColumn(const Table& table, std::string_view name);
  FloatColumn(const FloatColumn&) = delete;
  FloatColumn& operator=(const FloatColumn&) = delete;
  std::span<const double> values() const { return view_; }
  std::size_t size() const { return view_.size(); }
  double operator[](std::size_t i) const { return view_[i]; }

 private:
  Floats converted_;
  std::span<const double> view_;
};

// State-change form: each row's state is 1 where a > b, -1 where a < b, 0 otherwise (equal,
// or either missing); a row signals its state where the state differs from the previous
// row's and is not 0; the first row signals nothing.
Integers state_change_signals(std::span<const double> a, std::span<const double> b);
// The same rule written into `out` (out.size() == a.size()).
void state_change_signals(std::span<const double> a, std::span<const double> b,
                          std::span<std::int8_t> out);

// Previous-row form for two lines: 1 where a[i-1] <= b[i-1] and a[i] > b[i] (a rises
// through b), -1 where a[i-1] >= b[i-1] and a[i] < b[i]; comparisons with a missing value
// are false, so the first row and rows next to a missing value signal nothing.
Integers crossing_signals(std::span<const double> a, std::span<const double> b);

// Previous-row form for two levels: 1 where v[i-1] <= lower and v[i] > lower, then -1 where
// v[i-1] >= upper and v[i] < upper (overwriting a 1 on the same row).
Integers level_crossing_signals(std::span<const double> v, double lower, double upper);

// The strategy's answer: `work` with `signal` stored in its place when the table already
// has one, else appended last. Requires: signal.size() == work.rows().
platform::frames::SignalFrame finish(Table work, Integers signal);

// The bar table entry of every strategy: generate(bars.to_table()) with the bars' zone
// kept on the answer.
template <class Generate>
platform::frames::SignalFrame from_bars(const platform::frames::BarFrame& bars, Generate generate) {
  platform::frames::SignalFrame out = generate(bars.to_table());
  out.zone = bars.zone;
  return out;
}

}  // namespace stelvo::trader_core::strategies::columns
