// The two records of the live bar path: a tick as the stream provider hands it to the bar
// builder and to the raw-tick listeners, and a closed OHLCV bar as the builder hands it to
// the bar-close listeners and keeps it in a symbol's history. The bar builder module names
// them as its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stelvo/common/datetime.hpp"

namespace stelvo::data::bar_records {

using common::datetime::DateTime;

// One tick. Plain record, every field settable by name; no checks (the stream provider
// builds ticks from messages it has already validated).
struct TickData {
  // Trimmed and upper-case when the stream provider made it; the builder keys by it as is.
  std::string symbol;
  // PKR; the mid price for stream ticks.
  double price = 0.0;
  // Shares this tick adds to its bar's volume.
  std::int64_t volume = 0;
  // Time of the tick, with a zone: UTC for the stream provider's ticks.
  DateTime timestamp;
  std::optional<double> high = std::nullopt;
  std::optional<double> low = std::nullopt;
  // Opening price, when a producer supplies one (the stream provider does not).
  std::optional<double> open_price = std::nullopt;
  std::optional<double> bid = std::nullopt;
  std::optional<double> ask = std::nullopt;

  bool operator==(const TickData&) const = default;
};

// One closed bar. Plain record, every field settable by name.
struct AggregatedBar {
  std::string symbol;
  // Start of the bar's interval: the aligned time of its first tick, in the ticks' zone.
  DateTime timestamp;
  double open = 0.0;   // first tick's price
  double high = 0.0;   // highest tick price
  double low = 0.0;    // lowest tick price
  double close = 0.0;  // last tick's price
  std::int64_t volume = 0;  // sum of the ticks' volumes
  // Ticks folded into the bar: at least 1 for a bar built from ticks; a seeded bar carries
  // whatever its producer gave.
  std::int64_t trades = 0;

  bool operator==(const AggregatedBar&) const = default;
};

}  // namespace stelvo::data::bar_records
