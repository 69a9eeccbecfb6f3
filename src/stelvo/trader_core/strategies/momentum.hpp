// The crossing-strategy family: nine built-in strategies that compute indicator columns
// over a whole bar table in one pass and mark the rows where their rule fires in an integer
// `signal` column (1 buy, -1 sell, 0 nothing): SMAMomentumStrategy,
// DualSMAMomentumStrategy, RSIMomentumStrategy, MACDCrossoverStrategy, StochasticStrategy,
// WilliamsRStrategy, CCIStrategy, ATRBreakoutStrategy, OBVMomentumStrategy.
//
// Each class is its parameter record (a `...Params` struct, mutable public fields) plus the
// strategy contract. Construction validates the fields where the class says so and sets
// min_history_bars; changing a field later neither re-validates nor updates it.
//
// generate_signals reads any column table (or a BarFrame through to_table()) and returns a
// new SignalFrame: the input's rows and labels in order, the input's columns unchanged, the
// columns its preparation added (`close` from `price`, `high` and `low` from `close`), the
// indicator columns, then `signal`; a computed column whose name the input already has
// replaces that column in its place. The caller's table is never modified. Every row
// depends only on that row and earlier ones, so a longer table with the same first rows
// gives the same signals on those rows (hence _precompute_signals_ok). The per-bar answer
// (generate_signal) is the base class's: the last row of generate_signals.
//
// Missing values: comparisons with a missing value are false; rolling statistics are
// missing unless their whole window is present (common/series).
//
// generate_signals throws std::invalid_argument with the preparation's message for a table
// without the columns it needs, and, naming the field, for a period below 1.
//
// Instances keep no state between calls; one instance may serve several threads as long as
// nobody changes its fields meanwhile.
#pragma once

#include <optional>
#include <string>

#include "stelvo/common/table.hpp"
#include "stelvo/platform/frames.hpp"
#include "stelvo/platform/strategy.hpp"

namespace stelvo::trader_core::strategies::momentum {

using common::table::Table;
using platform::frames::BarFrame;
using platform::frames::SignalFrame;
using platform::strategy::BaseStrategy;

struct SMAMomentumParams {
  int ma_period = 20;
  std::optional<std::string> symbol = std::nullopt;  // not read by the computation
};

// Buys when the close crosses above its moving average, sells when it crosses below,
// holds otherwise. Adds `ma` (mean of `close` over ma_period rows). min_history_bars:
// max(ma_period + 2, 2).
class SMAMomentumStrategy : public BaseStrategy, public SMAMomentumParams {
 public:
  explicit SMAMomentumStrategy(SMAMomentumParams params = {});
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;
  // The signals of generate_signals from the close column alone.
  bool signals_into(const platform::strategy::BarColumns& bars,
                    std::span<std::int8_t> out) const override;
  bool _precompute_signals_ok() const override { return true; }
  // Adds `close` from `price` when missing; "DataFrame must have 'close' or 'price' column"
  // when both are.
  static Table _ensure_close(Table df);
};

struct DualSMAMomentumParams {
  int fast_period = 12;
  int slow_period = 26;
  std::optional<std::string> symbol = std::nullopt;  // not read by the computation
};

// Buys when the fast average crosses above the slow one, sells when it crosses below. Adds
// `fast_ma`, `slow_ma`. Throws std::invalid_argument "fast_period must be < slow_period"
// at construction when fast_period >= slow_period. min_history_bars: slow_period + 2.
class DualSMAMomentumStrategy : public BaseStrategy, public DualSMAMomentumParams {
 public:
  explicit DualSMAMomentumStrategy(DualSMAMomentumParams params = {});
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;
  // The signals of generate_signals from the close column alone.
  bool signals_into(const platform::strategy::BarColumns& bars,
                    std::span<std::int8_t> out) const override;
  bool _precompute_signals_ok() const override { return true; }
  static Table _ensure_close(Table df);
};

struct RSIMomentumParams {
  int period = 14;
  double lower_threshold = 30.0;
  double upper_threshold = 70.0;
};

// Momentum strategy using RSI thresholds. Adds `rsi` (from recursive means of gains and
// losses with factor 1/period; 50 where undefined, so a history that has only risen reads
// 50); buys where the RSI rises through lower_threshold, sells where it falls through
// upper_threshold. Throws std::invalid_argument "lower_threshold must be < upper_threshold"
// at construction. min_history_bars: period + 2.
class RSIMomentumStrategy : public BaseStrategy, public RSIMomentumParams {
 public:
  explicit RSIMomentumStrategy(RSIMomentumParams params = {});
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;
  bool _precompute_signals_ok() const override { return true; }
  // "DataFrame must include 'close' column for RSI strategy" without `close` and `price`.
  static Table _ensure_close(Table df);
};

struct MACDCrossoverParams {
  int fast_period = 12;
  int slow_period = 26;
  int signal_period = 9;
};

// Classic MACD signal-line crossover strategy. Adds `ema_fast`, `ema_slow`, `macd`,
// `macd_signal`; buys where the MACD line rises through the signal line, sells where it
// falls through it. Throws std::invalid_argument "fast_period must be < slow_period" at
// construction. min_history_bars: slow_period + signal_period.
class MACDCrossoverStrategy : public BaseStrategy, public MACDCrossoverParams {
 public:
  explicit MACDCrossoverStrategy(MACDCrossoverParams params = {});
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;
  bool _precompute_signals_ok() const override { return true; }
  // "DataFrame must include 'close' column for MACD strategy" without `close` and `price`.
  static Table _ensure_close(Table df);
};

struct StochasticParams {
  int k_period = 14;
  int d_period = 3;
  double lower_threshold = 20.0;
  double upper_threshold = 80.0;
};

// Stochastic Oscillator strategy — buy oversold, sell overbought. Adds `stoch_k` (%K over
// k_period rows) and `stoch_d` (mean of %K over d_period rows, not read by the rule); buys
// where %K rises through lower_threshold, sells where it falls through upper_threshold.
// The thresholds are not compared. min_history_bars: k_period + d_period + 2.
class StochasticStrategy : public BaseStrategy, public StochasticParams {
 public:
  explicit StochasticStrategy(StochasticParams params = {});
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;
  bool _precompute_signals_ok() const override { return true; }
  // `close` from `price` ("DataFrame must include 'close' column" without either), then
  // `high` and `low` from `close` when missing.
  static Table _ensure_ohlc(Table df);
};

struct WilliamsRParams {
  int period = 14;
  double lower_threshold = -80.0;
  double upper_threshold = -20.0;
};

// Williams %R momentum strategy — buy deep oversold, sell overbought. Adds `willr`.
// min_history_bars: period + 2.
class WilliamsRStrategy : public BaseStrategy, public WilliamsRParams {
 public:
  explicit WilliamsRStrategy(WilliamsRParams params = {});
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;
  bool _precompute_signals_ok() const override { return true; }
  static Table _ensure_ohlc(Table df);
};

struct CCIParams {
  int period = 20;
  double lower_threshold = -100.0;
  double upper_threshold = 100.0;
};

// Commodity Channel Index strategy — buy oversold, sell overbought. Adds `cci`.
// min_history_bars: period + 2.
class CCIStrategy : public BaseStrategy, public CCIParams {
 public:
  explicit CCIStrategy(CCIParams params = {});
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;
  bool _precompute_signals_ok() const override { return true; }
  static Table _ensure_ohlc(Table df);
};

struct ATRBreakoutParams {
  int period = 14;
};

// Volatility breakout: buys on every row whose close clears the highest close of the
// `period` rows before it by more than the average true range. Adds `atr` (simple mean of
// the true range over `period` rows) and `atr_upper` (that highest close plus `atr`). It
// has no exit rule: it never signals -1, so callers need their own exits.
// min_history_bars: period + 2.
class ATRBreakoutStrategy : public BaseStrategy, public ATRBreakoutParams {
 public:
  explicit ATRBreakoutStrategy(ATRBreakoutParams params = {});
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;
  bool _precompute_signals_ok() const override { return true; }
  static Table _ensure_ohlc(Table df);
};

struct OBVMomentumParams {
  int period = 20;
};

// On-Balance Volume momentum strategy. Adds `obv` (running sum of volume signed by the
// close's direction, negative volumes counting as 0) and `obv_sma` (its mean over `period`
// rows); buys where the OBV rises through its average, sells where it falls through it.
// min_history_bars: period + 2.
class OBVMomentumStrategy : public BaseStrategy, public OBVMomentumParams {
 public:
  explicit OBVMomentumStrategy(OBVMomentumParams params = {});
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;
  bool _precompute_signals_ok() const override { return true; }
  // `close` from `price` ("DataFrame must include 'close' column" without either), then
  // "OBV strategy requires a 'volume' column" without `volume`.
  static Table _ensure_close_volume(Table df);
};

}  // namespace stelvo::trader_core::strategies::momentum
