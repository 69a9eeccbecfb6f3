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
// - `SignalFrame` is a strategy's full-range answer: the bars it read, an integer `signal`
//   per row (1 buy, -1 sell, 0 nothing) and the indicator columns the strategy keeps.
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

namespace stelvo::platform::frames {

using common::datetime::DateTime;
using common::datetime::Instant;
using common::datetime::Zone;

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

// A named float column a strategy adds to its answer ("ma", "vwap", "score", ...).
struct NamedColumn {
  std::string name;
  std::vector<double> values;
  bool operator==(const NamedColumn&) const = default;
};

// A strategy's full-range answer.
struct SignalFrame {
  // The rows and columns the strategy read.
  BarFrame bars;
  // One per row: 1 buy, -1 sell, 0 nothing (frozen encoding).
  std::vector<std::int64_t> signal;
  // The columns the strategy keeps, in the order it first stored them.
  std::vector<NamedColumn> columns;

  // A copy of `bars` with `signal` set to `fill` on every row and no further columns.
  static SignalFrame from_bars(BarFrame bars, std::int64_t fill = 0);

  std::size_t size() const { return bars.size(); }
  bool empty() const { return bars.empty(); }
  // Appends a row; each further column gets NaN for it.
  void push_back(const BarRow& row, std::int64_t row_signal);
  // The newest row's signal. Requires: !empty().
  std::int64_t last_signal() const { return signal.back(); }
  // Stores a column, replacing one of the same name in its place or appending a new one.
  // Throws std::invalid_argument when `values` does not hold one value per row.
  void set_column(std::string name, std::vector<double> values);
  // The column named `name`, or null.
  const std::vector<double>* find_column(std::string_view name) const;
  // The column named `name`. Throws std::invalid_argument naming it when absent.
  const std::vector<double>& column(std::string_view name) const;
  // A new frame with the newest `n` rows of every column; O(n).
  SignalFrame tail(std::size_t n) const;
  // Throws std::logic_error naming the first column whose length differs from the rows'.
  void check_shape() const;

  bool operator==(const SignalFrame&) const = default;
};

}  // namespace stelvo::platform::frames
