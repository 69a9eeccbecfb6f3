// One trading signal for one symbol, as the batch cycle forms it and the fill completes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stelvo/common/datetime.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

// A mutable record: the first eight fields are required (give them all), the last four
// defaulted. Writers after construction: the fill sets `executed_at`; the execution of queued
// signals refreshes `signal_price` and `generated_at`; the queued-signal path sets `signal_id`.
// Field names are frozen: the signal store keeps the row form under them.
struct SignalSnapshot {
  std::string symbol;                       // upper-case symbol
  std::optional<std::string> side;          // "BUY" or "SELL"; none when no trade is decided
  std::string strategy_signal;              // the strategy's own "BUY", "SELL" or "HOLD"
  std::string bias;                         // window bias: "BUY", "SELL" or "NEUTRAL"
  common::datetime::DateTime generated_at;  // when the signal was formed
  double signal_price = 0.0;                // PKR price at which the signal was formed
  double vwap = 0.0;                        // PKR VWAP of the window
  std::int64_t target_qty = 0;              // sized quantity in shares
  std::string note = "";                    // decision note of the batch cycle
  double delta_pct = 0.0;  // VWAP change against the previous window, percent units
  // When the signal was filled; none until then.
  std::optional<common::datetime::DateTime> executed_at = std::nullopt;
  // Display label of the cycle window, in local time.
  std::optional<std::string> batch_label = std::nullopt;

  // The signal store's id of this signal once it was stored or loaded back; not one of the
  // record's fields, so it takes no part in equality. Absent on a snapshot never stored.
  std::optional<std::string> signal_id = std::nullopt;

  // Compares the twelve fields; `signal_id` is ignored.
  friend bool operator==(const SignalSnapshot& a, const SignalSnapshot& b) {
    return a.symbol == b.symbol && a.side == b.side && a.strategy_signal == b.strategy_signal &&
           a.bias == b.bias && a.generated_at == b.generated_at &&
           a.signal_price == b.signal_price && a.vwap == b.vwap && a.target_qty == b.target_qty &&
           a.note == b.note && a.delta_pct == b.delta_pct && a.executed_at == b.executed_at &&
           a.batch_label == b.batch_label;
  }
};

}  // namespace stelvo::trader_core::execution::cycle_engine
