// The mean-reversion strategies: BollingerBandRevertStrategy (buy at or below the lower
// Bollinger band, sell at or above the upper one) and VWAPReversionStrategy (buy a
// threshold below a rolling volume-weighted average price, sell a threshold above it).
//
// Unlike the crossing family (momentum.hpp) their signals are levels: every row inside a
// zone carries that zone's 1 or -1, not only the first. Otherwise the same frame: a
// parameter record (mutable public fields, none validated), min_history_bars set at
// construction, generate_signals over any column table (or a BarFrame) returning a new
// SignalFrame with the input's rows and columns first, then the added columns, then
// `signal`; the caller's table is never modified; each row depends only on it and earlier
// rows. generate_signals refuses a period (lookback) below 1 with std::invalid_argument
// naming the field. Stateless between calls.
#pragma once

#include <optional>
#include <string>

#include "stelvo/common/table.hpp"
#include "stelvo/platform/frames.hpp"
#include "stelvo/platform/strategy.hpp"

namespace stelvo::trader_core::strategies::band_revert {

using common::table::Table;
using platform::frames::BarFrame;
using platform::frames::SignalFrame;
using platform::strategy::BaseStrategy;

struct BollingerBandRevertParams {
  int period = 20;        // window length in rows
  double std_dev = 2.0;   // half-width of the band in standard deviations
  std::optional<std::string> symbol = std::nullopt;  // not read by the computation
};

// Adds `close` (from `price`, only when the input has no `close`), `ma` and `std` (mean and
// sample standard deviation of `close` over `period` rows), `upper` and `lower`
// (ma +/- std_dev * std). Signal 1 where close <= lower, -1 where close >= upper (the sell
// wins on a row that is both, as on a flat window), 0 where `ma` is missing.
// min_history_bars: max(period + 2, 2).
class BollingerBandRevertStrategy : public BaseStrategy, public BollingerBandRevertParams {
 public:
  explicit BollingerBandRevertStrategy(BollingerBandRevertParams params = {});
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;
  bool _precompute_signals_ok() const override { return true; }
  // Adds `close` from `price` when missing; "DataFrame must have 'close' or 'price' column"
  // when both are.
  static Table _ensure_close(Table df);
};

struct VWAPReversionParams {
  int lookback = 30;           // window length in rows
  double threshold_pct = 0.8;  // distance from the average price, in percent
  std::optional<std::string> symbol = std::nullopt;  // not read by the computation
};

// Adds `vwap`: sum of close * volume over sum of volume across the last `lookback` rows
// (negative volumes count as 0; missing while the window is not full or holds a missing
// value, or when its volumes are all 0). With deviation = (close - vwap) / vwap * 100:
// signal 1 where deviation <= -threshold_pct, -1 where deviation >= threshold_pct, 0 where
// `vwap` is missing. Throws std::invalid_argument "DataFrame must include 'close' and
// 'volume'" for a table without either (there is no fallback to `price`).
// min_history_bars: max(lookback + 2, 2).
class VWAPReversionStrategy : public BaseStrategy, public VWAPReversionParams {
 public:
  explicit VWAPReversionStrategy(VWAPReversionParams params = {});
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;
  bool _precompute_signals_ok() const override { return true; }
};

}  // namespace stelvo::trader_core::strategies::band_revert
