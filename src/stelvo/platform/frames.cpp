/*
 * Builds, slices, checks and converts the column tables that carry market data. An intraday window
 * becomes a BarFrame through to_bar_frame, a BarFrame becomes a Table through to_table, and
 * SignalFrame adds an integer signal column to such a table. A Table carries no zone, so
 * SignalFrame::from_bars copies it separately. Columns are plain vectors tied only by their row
 * index, so an append has to touch all present ones, and check_shape() verifies their lengths.
 */
#include "stelvo/platform/frames.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace stelvo::platform::frames {

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Clamping to the column's own size makes a larger n return all of it: n = 10 on 3 values gives 3.
// An empty column stays empty, so tail() keeps an absent optional column absent.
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
  // The column appears late here, so the earlier rows are filled first: with rows_before = 2 and a
  // value of 7.5 it becomes NaN, NaN, 7.5.
  if (column.empty()) column.assign(rows_before, kMissing);
  column.push_back(value.value_or(kMissing));
}

// An absent column and a NaN entry both read back as nullopt. The empty test must come first,
// because an empty column has no element i.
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
  // A new frame starts in UTC, so without this copy time_at() could give other wall-clock times
  // for the same rows.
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
  // Taken before ts grows, because size() counts ts; read later, a newly appearing column would be
  // filled one row too long.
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
  // An empty optional column means absent, so its length is compared only when it holds something.
  if (has_open()) check_length("IntradayFrame", "open", open, rows);
  if (has_high()) check_length("IntradayFrame", "high", high, rows);
  if (has_low()) check_length("IntradayFrame", "low", low, rows);
}

// The fallback to price is chosen for a whole column: a present open, high or low column is copied
// as it is, including NaN in rows whose record had none. The shape check comes first, since the
// vectors are then copied without comparing lengths.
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

Table BarFrame::to_table() const {
  check_shape();
  Table out;
  out.set("timestamp", timestamp);
  out.set("open", open);
  out.set("high", high);
  out.set("low", low);
  out.set("close", close);
  out.set("volume", volume);
  return out;
}

BarFrame BarFrame::from_table(const Table& table, const Zone& zone) {
  // All names are tested before any column is converted, and the order of this list decides which
  // missing one is reported.
  for (const char* name : {"timestamp", "open", "high", "low", "close", "volume"}) {
    if (!table.has(name)) {
      throw std::invalid_argument(fmt::format("A bar table needs a '{}' column.", name));
    }
  }
  BarFrame out;
  out.zone = zone;
  out.timestamp = table.times("timestamp");
  out.open = table.numeric("open");
  out.high = table.numeric("high");
  out.low = table.numeric("low");
  out.close = table.numeric("close");
  out.volume = table.numeric("volume");
  return out;
}

SignalFrame SignalFrame::from_bars(const BarFrame& bars, std::int64_t fill) {
  SignalFrame out = from_table(bars.to_table(), fill);
  // The table made by to_table() has no zone, so it is taken from the bars here for a later bars()
  // call.
  out.zone = bars.zone;
  return out;
}

SignalFrame SignalFrame::from_table(Table table, std::int64_t fill) {
  SignalFrame out;
  // The row count must be read before the move, after which the content of the parameter can no
  // longer be relied on.
  const std::size_t rows = table.rows();
  out.table = std::move(table);
  out.table.set("signal", std::vector<std::int64_t>(rows, fill));
  return out;
}

// append_row() first lengthens every column with its empty value, then the values in row overwrite
// the new cell where they have a column. Columns without a match, such as indicators, keep the
// empty value.
void SignalFrame::push_back(const BarRow& row, std::int64_t row_signal) {
  table.append_row();
  const std::size_t last = table.rows() - 1;
  // Each value goes to the column of its name when that column holds its kind.
  auto put = [&](std::string_view name, auto value) {
    if (!table.has(name)) return;
    // decltype(value) is Instant, double or std::int64_t according to the argument, so get_if
    // yields null for a column of another kind and its new cell stays as append_row() left it.
    if (auto* column = std::get_if<std::vector<decltype(value)>>(&table.at(name))) {
      (*column)[last] = value;
    }
  };
  put("timestamp", row.timestamp);
  put("open", row.open);
  put("high", row.high);
  put("low", row.low);
  put("close", row.close);
  put("volume", row.volume);
  put("signal", row_signal);
}

void SignalFrame::set_column(std::string name, std::vector<double> values) {
  table.set(std::move(name), std::move(values));
}

const std::vector<double>* SignalFrame::find_column(std::string_view name) const {
  if (!table.has(name)) return nullptr;
  // get_if gives null for another kind, so the integer signal column is not found here even though
  // the name exists.
  return std::get_if<common::table::Floats>(&table.at(name));
}

const std::vector<double>& SignalFrame::column(std::string_view name) const {
  if (const auto* values = find_column(name)) return *values;
  throw std::invalid_argument(fmt::format("SignalFrame has no float column '{}'.", name));
}

BarFrame SignalFrame::bars() const { return BarFrame::from_table(table, zone); }

SignalFrame SignalFrame::tail(std::size_t n) const {
  SignalFrame out;
  out.table = table.tail(n);
  out.zone = zone;
  return out;
}

void SignalFrame::check_shape() const {
  const std::size_t rows = size();
  for (const auto& name : table.names()) {
    const std::size_t got = common::table::column_size(table.at(name));
    if (got != rows) {
      throw std::logic_error(fmt::format("SignalFrame column '{}' holds {} values for {} rows.",
                                         name, got, rows));
    }
  }
  // has() is asked first, so at() is called only for a name that exists.
  if (!table.has("signal") ||
      !std::holds_alternative<common::table::Integers>(table.at("signal"))) {
    throw std::logic_error("SignalFrame has no integer 'signal' column.");
  }
}

}  // namespace stelvo::platform::frames
