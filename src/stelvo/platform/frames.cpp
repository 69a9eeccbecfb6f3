#include "stelvo/platform/frames.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace stelvo::platform::frames {

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

template <typename T>
std::vector<T> last_values(const std::vector<T>& column, std::size_t n) {
  const std::size_t take = std::min(n, column.size());
  return std::vector<T>(column.end() - static_cast<std::ptrdiff_t>(take), column.end());
}

template <typename T>
void check_length(std::string_view table, std::string_view column, const std::vector<T>& values,
                  std::size_t rows) {
  if (values.size() != rows) {
    throw std::logic_error(fmt::format("{} column '{}' holds {} values for {} rows.", table, column,
                                       values.size(), rows));
  }
}

// A further intraday column: absent (empty) or one value per row.
void push_optional(std::vector<double>& column, std::size_t rows_before,
                   const std::optional<double>& value) {
  if (column.empty() && !value) return;
  if (column.empty()) column.assign(rows_before, kMissing);
  column.push_back(value.value_or(kMissing));
}

std::optional<double> read_optional(const std::vector<double>& column, std::size_t i) {
  if (column.empty() || std::isnan(column[i])) return std::nullopt;
  return column[i];
}

}  // namespace

void BarFrame::reserve(std::size_t rows) {
  timestamp.reserve(rows);
  open.reserve(rows);
  high.reserve(rows);
  low.reserve(rows);
  close.reserve(rows);
  volume.reserve(rows);
}

void BarFrame::push_back(const BarRow& row) {
  timestamp.push_back(row.timestamp);
  open.push_back(row.open);
  high.push_back(row.high);
  low.push_back(row.low);
  close.push_back(row.close);
  volume.push_back(row.volume);
}

BarRow BarFrame::row(std::size_t i) const {
  return BarRow{.timestamp = timestamp[i],
                .open = open[i],
                .high = high[i],
                .low = low[i],
                .close = close[i],
                .volume = volume[i]};
}

BarFrame BarFrame::tail(std::size_t n) const {
  BarFrame out;
  out.zone = zone;
  out.timestamp = last_values(timestamp, n);
  out.open = last_values(open, n);
  out.high = last_values(high, n);
  out.low = last_values(low, n);
  out.close = last_values(close, n);
  out.volume = last_values(volume, n);
  return out;
}

void BarFrame::check_shape() const {
  const std::size_t rows = size();
  check_length("BarFrame", "open", open, rows);
  check_length("BarFrame", "high", high, rows);
  check_length("BarFrame", "low", low, rows);
  check_length("BarFrame", "close", close, rows);
  check_length("BarFrame", "volume", volume, rows);
}

void IntradayFrame::reserve(std::size_t rows) {
  ts.reserve(rows);
  price.reserve(rows);
  volume.reserve(rows);
}

void IntradayFrame::push_back(const IntradayRow& row) {
  const std::size_t rows_before = size();
  ts.push_back(row.ts);
  price.push_back(row.price);
  volume.push_back(row.volume);
  push_optional(open, rows_before, row.open);
  push_optional(high, rows_before, row.high);
  push_optional(low, rows_before, row.low);
}

IntradayRow IntradayFrame::row(std::size_t i) const {
  return IntradayRow{.ts = ts[i],
                     .price = price[i],
                     .volume = volume[i],
                     .open = read_optional(open, i),
                     .high = read_optional(high, i),
                     .low = read_optional(low, i)};
}

IntradayFrame IntradayFrame::tail(std::size_t n) const {
  IntradayFrame out;
  out.ts = last_values(ts, n);
  out.price = last_values(price, n);
  out.volume = last_values(volume, n);
  out.open = last_values(open, n);
  out.high = last_values(high, n);
  out.low = last_values(low, n);
  return out;
}

void IntradayFrame::check_shape() const {
  const std::size_t rows = size();
  check_length("IntradayFrame", "price", price, rows);
  check_length("IntradayFrame", "volume", volume, rows);
  if (has_open()) check_length("IntradayFrame", "open", open, rows);
  if (has_high()) check_length("IntradayFrame", "high", high, rows);
  if (has_low()) check_length("IntradayFrame", "low", low, rows);
}

BarFrame to_bar_frame(const IntradayFrame& window, const Zone& zone) {
  window.check_shape();
  BarFrame bars;
  bars.zone = zone;
  bars.timestamp = window.ts;
  bars.close = window.price;
  bars.volume = window.volume;
  bars.open = window.has_open() ? window.open : window.price;
  bars.high = window.has_high() ? window.high : window.price;
  bars.low = window.has_low() ? window.low : window.price;
  return bars;
}

SignalFrame SignalFrame::from_bars(BarFrame bars, std::int64_t fill) {
  SignalFrame out;
  out.signal.assign(bars.size(), fill);
  out.bars = std::move(bars);
  return out;
}

void SignalFrame::push_back(const BarRow& row, std::int64_t row_signal) {
  bars.push_back(row);
  signal.push_back(row_signal);
  for (auto& column : columns) column.values.push_back(kMissing);
}

void SignalFrame::set_column(std::string name, std::vector<double> values) {
  if (values.size() != size()) {
    throw std::invalid_argument(fmt::format(
        "Column '{}' must hold one value per row ({}), got {} values.", name, size(), values.size()));
  }
  for (auto& column : columns) {
    if (column.name == name) {
      column.values = std::move(values);
      return;
    }
  }
  columns.push_back(NamedColumn{std::move(name), std::move(values)});
}

const std::vector<double>* SignalFrame::find_column(std::string_view name) const {
  for (const auto& column : columns) {
    if (column.name == name) return &column.values;
  }
  return nullptr;
}

const std::vector<double>& SignalFrame::column(std::string_view name) const {
  if (const auto* values = find_column(name)) return *values;
  throw std::invalid_argument(fmt::format("SignalFrame has no column '{}'.", name));
}

SignalFrame SignalFrame::tail(std::size_t n) const {
  SignalFrame out;
  out.bars = bars.tail(n);
  out.signal = last_values(signal, n);
  for (const auto& column : columns) {
    out.columns.push_back(NamedColumn{column.name, last_values(column.values, n)});
  }
  return out;
}

void SignalFrame::check_shape() const {
  bars.check_shape();
  const std::size_t rows = size();
  check_length("SignalFrame", "signal", signal, rows);
  for (const auto& column : columns) check_length("SignalFrame", column.name, column.values, rows);
}

}  // namespace stelvo::platform::frames
