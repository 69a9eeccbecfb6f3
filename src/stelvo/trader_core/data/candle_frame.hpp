// The bar tables of the historical data sources: `CandleFrame`, one symbol's bars with
// their times as text, and `CandleFrameMap`, those tables by symbol in request order.
// The candle database source returns them; the buy-and-hold benchmark and the fine-bar
// replay read them.
//
// Value types: copyable, no I/O; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stelvo::trader_core::data::candle_frame {

// The column names of every `CandleFrame`, in this order (frozen).
inline constexpr std::string_view kColumnNames[] = {"datetime", "open", "high",
                                                    "low",      "close", "volume"};

// One bar.
struct CandleRow {
  // The bar's time as the source wrote it: ISO-8601 date-time text such as
  // "2025-10-20T09:30:00+05:00", a bare date "2025-10-17" for stored daily bars, or
  // "2025-10-26 00:00:00+00:00" for weekly, monthly and yearly bins.
  std::string datetime;
  double open = 0.0;   // PKR; NaN when the source had none
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  // Shares; absent only where a stored daily bar had none.
  std::optional<std::int64_t> volume;
  bool operator==(const CandleRow&) const = default;
};

// One symbol's bars as columns, rows in time order, numbered 0..size()-1. Every column
// holds size() values; `check_shape()` tests it.
struct CandleFrame {
  std::vector<std::string> datetime;
  std::vector<double> open;
  std::vector<double> high;
  std::vector<double> low;
  std::vector<double> close;
  std::vector<std::optional<std::int64_t>> volume;

  std::size_t size() const { return datetime.size(); }
  bool empty() const { return datetime.empty(); }
  void reserve(std::size_t rows);
  void push_back(CandleRow row);
  // Appends row `i` of `other`. Requires: i < other.size().
  void append_row(const CandleFrame& other, std::size_t i);
  // Requires: i < size().
  CandleRow row(std::size_t i) const;
  // Throws std::logic_error naming the first column whose length differs from
  // `datetime`'s.
  void check_shape() const;

  bool operator==(const CandleFrame&) const = default;
};

// Tables by upper-case symbol, in the order in which the symbols were first requested.
// Setting a symbol again replaces its table in place.
class CandleFrameMap {
 public:
  using Entry = std::pair<std::string, CandleFrame>;

  void set(std::string symbol, CandleFrame frame);
  // The table of `symbol`, or null.
  const CandleFrame* find(std::string_view symbol) const;
  // The table of `symbol`. Throws std::out_of_range naming the symbol when absent.
  const CandleFrame& at(std::string_view symbol) const;
  bool contains(std::string_view symbol) const { return find(symbol) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The symbols in order.
  std::vector<std::string> keys() const;
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  bool operator==(const CandleFrameMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace stelvo::trader_core::data::candle_frame
