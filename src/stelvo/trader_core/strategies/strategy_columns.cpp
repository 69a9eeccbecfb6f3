/*
 * Fills in missing price columns, reads numeric columns as floats, and turns pairs of lines or
 * levels into 1, -1 and 0 signals. A strategy first completes its table, then takes FloatColumn
 * views, computes signals from them and passes the table and signals to finish. The signal rules
 * work on plain spans and keep nothing between calls.
 */
#include "stelvo/trader_core/strategies/strategy_columns.hpp"

#include <stdexcept>
#include <string>

#include "stelvo/common/series.hpp"

namespace stelvo::trader_core::strategies::columns {

void add_close_from_price(Table& df, std::string_view message) {
  if (df.has("close")) return;
  if (!df.has("price")) throw std::invalid_argument(std::string(message));
  df.set("close", df.at("price"));
}

void add_high_low_from_close(Table& df) {
  if (!df.has("high")) df.set("high", df.at("close"));
  if (!df.has("low")) df.set("low", df.at("close"));
}

void require_period(long long value, std::string_view field) {
  common::series::require_window(value, field);
}

// For a float column the view points into the table, so the table must outlive this object and
// keep that column unchanged. Otherwise it points into converted_.
FloatColumn::FloatColumn(const Table& table, std::string_view name) {
  if (const auto* floats = std::get_if<Floats>(&table.at(name))) {
    view_ = *floats;
  } else {
    converted_ = table.numeric(name);
    view_ = converted_;
  }
}

namespace {

template <class T>
void state_change_into(std::span<const double> a, std::span<const double> b, std::span<T> out) {
  T previous = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A NaN on either side makes both comparisons false and gives 0.
    const T state = a[i] > b[i] ? 1 : a[i] < b[i] ? -1 : 0;
    out[i] = i > 0 && state != previous ? state : 0;
    // Neutral rows are remembered too, so states 1, 1, 0, 1 signal 0, 0, 0, 1.
    previous = state;
  }
}

}  // namespace

Integers state_change_signals(std::span<const double> a, std::span<const double> b) {
  Integers out(a.size(), 0);
  state_change_into<std::int64_t>(a, b, out);
  return out;
}

void state_change_signals(std::span<const double> a, std::span<const double> b,
                          std::span<std::int8_t> out) {
  state_change_into<std::int8_t>(a, b, out);
}

Integers crossing_signals(std::span<const double> a, std::span<const double> b) {
  Integers out(a.size(), 0);
  // Starts at 1 because each test reads the row before.
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i - 1] <= b[i - 1] && a[i] > b[i]) out[i] = 1;
    if (a[i - 1] >= b[i - 1] && a[i] < b[i]) out[i] = -1;
  }
  return out;
}

Integers level_crossing_signals(std::span<const double> v, double lower, double upper) {
  Integers out(v.size(), 0);
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i - 1] <= lower && v[i] > lower) out[i] = 1;
    if (v[i - 1] >= upper && v[i] < upper) out[i] = -1;
  }
  return out;
}

platform::frames::SignalFrame finish(Table work, Integers signal) {
  work.set("signal", std::move(signal));
  platform::frames::SignalFrame out;
  out.table = std::move(work);
  return out;
}

}  // namespace stelvo::trader_core::strategies::columns
