// The time-indexed tables passed between data services, the engine and the strategies,
// as typed columns: one vector per column, rows numbered 0..size()-1, oldest first.
//
// How the tables are typed:
// - `BarFrame` is the one table a strategy reads: a symbol's OHLCV bars (the stream
//   provider's bar history, seeded bars, backtest bars, the intraday strategies' session
//   bars). Timestamps are UTC instants plus the zone in which the frame reads them as
//   wall-clock times (session dates, time of day).
// - `IntradayFrame` is a symbol's trade window in cycle mode: one row per trade or
//   1-minute record, `ts` (UTC), `price`, `volume`, and the `open`, `high` and `low` the
//   source's records carried, when they carried them. A strategy sees it through
//   `to_bar_frame`, which is exactly the table the strategies' own preparation would build:
//   `close` is the price, a missing open, high or low is the price, volume as given.
// - `SignalFrame` is a strategy's full-range answer: a column table (common/table) holding
//   the table the strategy read, the indicator columns it keeps and an integer `signal`
//   per row (1 buy, -1 sell, 0 nothing). Strategies read any column table; a `BarFrame`
//   reaches them through `to_table()`.
//
// Value types: copyable, no I/O; one thread at a time. The columns are public so that
// indicator code can take spans of them (`std::span(frame.close).last(20)`); the invariant
// that every present column has size() values is checked by `check_shape()` and kept by
// the members below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/table.hpp"

namespace stelvo::platform::frames {

using common::datetime::DateTime;
using common::datetime::Instant;
using common::datetime::Zone;
using common::table::Table;

// One bar. Prices in PKR, volume in shares.
struct BarRow {
  Instant timestamp{};  // start of the bar
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  bool operator==(const BarRow&) const = default;
};

// A symbol's bars as columns (column names frozen: "timestamp", "open", "high", "low",
// "close", "volume").
struct BarFrame {
  std::vector<Instant> timestamp;
  std::vector<double> open;
  std::vector<double> high;
  std::vector<double> low;
  std::vector<double> close;
  // Whole shares for bars built from ticks; a double so that every source fits.
  std::vector<double> volume;
  // The zone in which the timestamps are read as wall-clock times. UTC for bars built
  // from the stream; the exchange zone for sources that deliver local times.
  Zone zone = Zone::utc();

  std::size_t size() const { return timestamp.size(); }
  bool empty() const { return timestamp.empty(); }
  void reserve(std::size_t rows);
  void push_back(const BarRow& row);
  // Requires: i < size().
  BarRow row(std::size_t i) const;
  // The newest row, read without copying the table. Requires: !empty().
  BarRow back() const { return row(size() - 1); }
  // Row i's timestamp as a wall-clock time in `zone`. Requires: i < size().
  DateTime time_at(std::size_t i) const { return DateTime::from_instant(timestamp[i], zone); }
  // A new frame with the newest `n` rows (all when fewer are held). Costs O(n), whatever
  // the length of this one.
  BarFrame tail(std::size_t n) const;
  // Throws std::logic_error naming the first column whose length differs from
  // `timestamp`'s.
  void check_shape() const;

  // The bars as a column table: "timestamp" (times), "open", "high", "low", "close",
  // "volume" (floats), plain row numbers. The zone is not part of the table.
  Table to_table() const;
  // The six columns read from `table` by name: numeric columns as floats (integers and
  // numeric text converted), "timestamp" as times. Throws std::invalid_argument naming the
  // first missing column.
  static BarFrame from_table(const Table& table, const Zone& zone = Zone::utc());

  bool operator==(const BarFrame&) const = default;
};

// One trade (or 1-minute record) of an intraday window.
struct IntradayRow {
  Instant ts{};         // UTC
  double price = 0.0;   // PKR
  double volume = 0.0;  // shares; 0 when the source gave none
  std::optional<double> open = std::nullopt;
  std::optional<double> high = std::nullopt;
  std::optional<double> low = std::nullopt;
  bool operator==(const IntradayRow&) const = default;
};

// A symbol's intraday trades as columns (column names frozen: "ts", "price", "volume",
// "open", "high", "low"). The empty form has no rows and only the three main columns.
struct IntradayFrame {
  std::vector<Instant> ts;
  std::vector<double> price;
  std::vector<double> volume;
  // Further price columns of the source's records. Each is either empty (the column is
  // absent) or holds one value per row, NaN for a row whose record lacked it.
  std::vector<double> open;
  std::vector<double> high;
  std::vector<double> low;

  std::size_t size() const { return ts.size(); }
  bool empty() const { return ts.empty(); }
  bool has_open() const { return !open.empty(); }
  bool has_high() const { return !high.empty(); }
  bool has_low() const { return !low.empty(); }
  void reserve(std::size_t rows);
  // Appends a row; a further column that appears for the first time is filled with NaN
  // for the rows before it.
  void push_back(const IntradayRow& row);
  // Requires: i < size(). Further columns read back as absent when absent or NaN.
  IntradayRow row(std::size_t i) const;
  // Requires: !empty().
  IntradayRow back() const { return row(size() - 1); }
  // A new frame with the newest `n` rows; O(n).
  IntradayFrame tail(std::size_t n) const;
  // Throws std::logic_error naming the first column whose length differs from `ts`'s.
  void check_shape() const;

  bool operator==(const IntradayFrame&) const = default;
};

// The bars a strategy reads for an intraday window: timestamp = ts, close = price,
// open/high/low = the window's columns when present, else the price; volume unchanged.
// `zone` becomes the frame's zone.
BarFrame to_bar_frame(const IntradayFrame& window, const Zone& zone = Zone::utc());

// A strategy's full-range answer: the table it read, the columns it added and an integer
// `signal` column (1 buy, -1 sell, 0 nothing; frozen encoding), all in one column table.
// The strategies' own rules for the columns: the input's columns first, in their order and
// unchanged; then the added columns in the order first stored; a computed column whose
// name the input already has replaces that column in its place; `signal` is added last
// unless the input had one.
struct SignalFrame {
  Table table;
  // The zone of the bars it was built from (for bars()).
  Zone zone = Zone::utc();

  // A copy of `bars` as a table with `signal` set to `fill` on every row.
  static SignalFrame from_bars(const BarFrame& bars, std::int64_t fill = 0);
  // `table` with `signal` set to `fill` on every row (in its place when it has one).
  static SignalFrame from_table(Table table, std::int64_t fill = 0);

  std::size_t size() const { return table.rows(); }
  bool empty() const { return table.empty(); }
  // The `signal` column. Throws std::invalid_argument when the table has none or holds
  // another kind under that name.
  std::vector<std::int64_t>& signal() { return table.integers("signal"); }
  const std::vector<std::int64_t>& signal() const { return table.integers("signal"); }
  // Appends a row: the bar columns from `row`, `signal` from `row_signal`, every other
  // column its empty value (NaN for floats).
  void push_back(const BarRow& row, std::int64_t row_signal);
  // The newest row's signal. Requires: !empty().
  std::int64_t last_signal() const { return signal().back(); }
  // Stores a float column, replacing one of the same name in its place or appending it.
  // Throws std::invalid_argument when `values` does not hold one value per row.
  void set_column(std::string name, std::vector<double> values);
  // The float column named `name`, or null when there is none of that name and kind.
  const std::vector<double>* find_column(std::string_view name) const;
  // The float column named `name`. Throws std::invalid_argument naming it when absent.
  const std::vector<double>& column(std::string_view name) const;
  // The bar columns read back as a BarFrame in `zone`. Throws std::invalid_argument naming
  // the first of "timestamp", "open", "high", "low", "close", "volume" that is missing.
  BarFrame bars() const;
  // A new frame with the newest `n` rows of every column; O(n).
  SignalFrame tail(std::size_t n) const;
  // Throws std::logic_error naming the first column whose length differs from the rows',
  // or when there is no integer `signal` column.
  void check_shape() const;

  bool operator==(const SignalFrame&) const = default;
};

}  // namespace stelvo::platform::frames
