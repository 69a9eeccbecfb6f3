/*
 * Each strategy here runs the same pass over a whole table: it checks its periods, fills in
 * missing price columns on its own copy, computes indicator columns, and turns them into a signal
 * column of 1, -1 and 0 that columns::finish packs with the table. The BarFrame overloads convert
 * through columns::from_bars and hand over to the Table overloads, where the rules live. The two
 * moving-average strategies also have signals_into, which repeats the same arithmetic on bare
 * columns and must be changed together with the table pass. Constructors only set the warm-up and
 * compare related fields, so a period below 1 is refused when signals are computed.
 */
#include "stelvo/trader_core/strategies/momentum.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "stelvo/common/bar_stats.hpp"
#include "stelvo/common/series.hpp"
#include "stelvo/trader_core/strategies/strategy_columns.hpp"

namespace stelvo::trader_core::strategies::momentum {

namespace {

using columns::FloatColumn;
using common::table::Floats;
namespace series = common::series;
namespace bar_stats = common::bar_stats;

constexpr std::string_view kRsiMessage = "DataFrame must include 'close' column for RSI strategy";
constexpr std::string_view kMacdMessage =
    "DataFrame must include 'close' column for MACD strategy";

// The base refuses a negative warm-up; only periods that the signal pass refuses reach one.
int warm_up(int bars) { return std::max(bars, 0); }

// The check has to come before the cast: a negative int turned into std::size_t becomes an
// enormous window length, so -1 would no longer look like a bad period.
std::size_t period_of(int value, std::string_view field) {
  columns::require_period(value, field);
  return static_cast<std::size_t>(value);
}

// The table comes in by value, so the added column lands in this copy and not in the caller's
// table. `message` is the text for a table with neither `close` nor `price`.
Table ensure_close(Table df, std::string_view message) {
  columns::add_close_from_price(df, message);
  return df;
}

// The order matters: `high` and `low` are filled from `close`, so `close` must exist first. A
// table holding only `price` leaves here with all three columns.
Table ensure_ohlc(Table df) {
  columns::add_close_from_price(df, columns::kCloseMessage);
  columns::add_high_low_from_close(df);
  return df;
}

// The recursive mean of ewm_mean with the factor of a span: 2 / (span + 1).
Floats span_mean(std::span<const double> x, std::size_t span) {
  // A span of 9 gives a factor of 0.2, 12 gives about 0.154 and 26 about 0.074; the longer the
  // span, the less the newest value moves the mean.
  return series::ewm_mean(x, 2.0 / (static_cast<double>(span) + 1.0));
}

}  // namespace

// ---- SMAMomentumStrategy ----

SMAMomentumStrategy::SMAMomentumStrategy(SMAMomentumParams params)
    : SMAMomentumParams(std::move(params)) {
  // The default 20 gives 22, and a period of -5 gives max(-3, 2) = 2, so the base class never sees
  // a negative value. The bad period itself is refused later by period_of.
  set_min_history_bars(std::max(ma_period + 2, 2));
}

Table SMAMomentumStrategy::_ensure_close(Table df) {
  return ensure_close(std::move(df), columns::kCloseOrPriceMessage);
}

SignalFrame SMAMomentumStrategy::generate_signals(const BarFrame& historical_data) {
  // The lambda passes a Table, so overload resolution picks the const table overload and this
  // method does not call itself.
  return columns::from_bars(historical_data, [this](Table t) { return generate_signals(t); });
}

SignalFrame SMAMomentumStrategy::generate_signals(const Table& historical_data) const {
  // The period is checked on every call because the field is public and may have changed since
  // construction.
  const std::size_t n = period_of(ma_period, "ma_period");
  Table work = _ensure_close(historical_data);
  const FloatColumn close(work, "close");
  Floats ma = series::rolling_mean(close.values(), n);
  // The signals must be taken before `ma` is moved into the table on the next line; afterwards the
  // local vector no longer holds the averages.
  auto signal = columns::state_change_signals(close.values(), ma);
  work.set("ma", std::move(ma));
  // The family's working column: an input column of that name is not passed on.
  work.drop("signal_change");
  return columns::finish(std::move(work), std::move(signal));
}

bool SMAMomentumStrategy::signals_into(const platform::strategy::BarColumns& bars,
                                       std::span<std::int8_t> out) const {
  // The check runs before anything is written, so a refused period leaves `out` untouched. It
  // throws, as the table pass does, and does not return false.
  const std::size_t n = period_of(ma_period, "ma_period");
  std::vector<double> ma(bars.size());
  series::rolling_mean(bars.close, n, ma);
  columns::state_change_signals(bars.close, ma, out);
  return true;
}

// ---- DualSMAMomentumStrategy ----

DualSMAMomentumStrategy::DualSMAMomentumStrategy(DualSMAMomentumParams params)
    : DualSMAMomentumParams(std::move(params)) {
  // Only the relation between the periods is tested, and equal ones are refused too. A fast period
  // of 0 with a slow one of 5 passes here and is refused by the signal pass.
  if (fast_period >= slow_period) {
    throw std::invalid_argument("fast_period must be < slow_period");
  }
  // With a slow period of -5 and a fast one of -9 the sum is -3, which warm_up raises to 0 so that
  // construction succeeds.
  set_min_history_bars(warm_up(slow_period + 2));
}

Table DualSMAMomentumStrategy::_ensure_close(Table df) {
  return ensure_close(std::move(df), columns::kCloseOrPriceMessage);
}

SignalFrame DualSMAMomentumStrategy::generate_signals(const BarFrame& historical_data) {
  return columns::from_bars(historical_data, [this](Table t) { return generate_signals(t); });
}

SignalFrame DualSMAMomentumStrategy::generate_signals(const Table& historical_data) const {
  const std::size_t fast = period_of(fast_period, "fast_period");
  const std::size_t slow = period_of(slow_period, "slow_period");
  Table work = _ensure_close(historical_data);
  const FloatColumn close(work, "close");
  Floats fast_ma = series::rolling_mean(close.values(), fast);
  // With the defaults and no missing closes, the fast average starts at row index 11 and the slow
  // one at index 25, so the rows between have only one side to compare.
  Floats slow_ma = series::rolling_mean(close.values(), slow);
  // A missing slow average compares false both ways: state 0, as the rule asks.
  auto signal = columns::state_change_signals(fast_ma, slow_ma);
  work.set("fast_ma", std::move(fast_ma));
  work.set("slow_ma", std::move(slow_ma));
  work.drop("signal_change");
  return columns::finish(std::move(work), std::move(signal));
}

bool DualSMAMomentumStrategy::signals_into(const platform::strategy::BarColumns& bars,
                                           std::span<std::int8_t> out) const {
  // Both periods are checked before the buffers are allocated and before `out` is written.
  const std::size_t fast = period_of(fast_period, "fast_period");
  const std::size_t slow = period_of(slow_period, "slow_period");
  std::vector<double> fast_ma(bars.size()), slow_ma(bars.size());
  series::rolling_mean(bars.close, fast, fast_ma);
  series::rolling_mean(bars.close, slow, slow_ma);
  columns::state_change_signals(fast_ma, slow_ma, out);
  return true;
}

// ---- RSIMomentumStrategy ----

RSIMomentumStrategy::RSIMomentumStrategy(RSIMomentumParams params)
    : RSIMomentumParams(std::move(params)) {
  if (lower_threshold >= upper_threshold) {
    throw std::invalid_argument("lower_threshold must be < upper_threshold");
  }
  set_min_history_bars(warm_up(period + 2));
}

Table RSIMomentumStrategy::_ensure_close(Table df) {
  return ensure_close(std::move(df), kRsiMessage);
}

SignalFrame RSIMomentumStrategy::generate_signals(const BarFrame& historical_data) {
  return columns::from_bars(historical_data, [this](Table t) { return generate_signals(t); });
}

SignalFrame RSIMomentumStrategy::generate_signals(const Table& historical_data) const {
  const std::size_t n = period_of(period, "period");
  Table work = _ensure_close(historical_data);
  const FloatColumn close(work, "close");
  const std::size_t rows = close.size();
  // Gain and loss parts of each change; a missing change stays missing in both, so the
  // recursive means carry over it and weight the next change by the gap.
  Floats gain(rows), loss(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // The first row has no earlier close, so its change is missing; a 0 would enter both means as
    // a real, flat change.
    const double d = i == 0 ? series::kMissing : close[i] - close[i - 1];
    gain[i] = std::isnan(d) ? d : (d > 0.0 ? d : 0.0);
    // Losses keep their negative sign here and are flipped after averaging. Closes 10, 12, 11 give
    // gains missing, 2, 0 and losses missing, 0, -1.
    loss[i] = std::isnan(d) ? d : (d < 0.0 ? d : 0.0);
  }
  // For the default 14 this is about 0.071, roughly half the factor span_mean would use for 14
  // (2/15, about 0.133), so the two are not interchangeable.
  const double alpha = 1.0 / static_cast<double>(n);
  const Floats avg_gain = series::ewm_mean(gain, alpha);
  const Floats avg_loss = series::ewm_mean(loss, alpha);
  Floats rsi(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const double g = avg_gain[i];
    double l = -avg_loss[i];
    // Negating a zero mean yields -0.0, which still equals 0.0, so the test catches it. Without
    // this line a positive gain over zero would be infinite and the RSI would read 100.
    if (l == 0.0) l = series::kMissing;  // no loss yet: undefined, read as 50 below
    const double rs = g / l;
    const double value = 100.0 - 100.0 / (1.0 + rs);
    // A mean gain of 2 and a mean loss of -1 give l = 1, rs = 2 and an RSI of about 66.7.
    // Undefined rows, the first included, become 50, so the level test below meets no missing
    // value.
    rsi[i] = std::isnan(value) ? 50.0 : value;
  }
  auto signal = columns::level_crossing_signals(rsi, lower_threshold, upper_threshold);
  work.set("rsi", std::move(rsi));
  return columns::finish(std::move(work), std::move(signal));
}

// ---- MACDCrossoverStrategy ----

MACDCrossoverStrategy::MACDCrossoverStrategy(MACDCrossoverParams params)
    : MACDCrossoverParams(std::move(params)) {
  if (fast_period >= slow_period) {
    throw std::invalid_argument("fast_period must be < slow_period");
  }
  // The warm-up covers both smoothing stages: 26 + 9 = 35 with the defaults. signal_period is not
  // checked here but in the signal pass.
  set_min_history_bars(warm_up(slow_period + signal_period));
}

Table MACDCrossoverStrategy::_ensure_close(Table df) {
  return ensure_close(std::move(df), kMacdMessage);
}

SignalFrame MACDCrossoverStrategy::generate_signals(const BarFrame& historical_data) {
  return columns::from_bars(historical_data, [this](Table t) { return generate_signals(t); });
}

SignalFrame MACDCrossoverStrategy::generate_signals(const Table& historical_data) const {
  const std::size_t fast = period_of(fast_period, "fast_period");
  const std::size_t slow = period_of(slow_period, "slow_period");
  const std::size_t sig = period_of(signal_period, "signal_period");
  Table work = _ensure_close(historical_data);
  const FloatColumn close(work, "close");
  Floats ema_fast = span_mean(close.values(), fast);
  Floats ema_slow = span_mean(close.values(), slow);
  Floats macd(close.size());
  for (std::size_t i = 0; i < macd.size(); ++i) macd[i] = ema_fast[i] - ema_slow[i];
  // The signal line smooths the MACD line, not the close, so the loop above must have filled every
  // row of `macd` first.
  Floats macd_signal = span_mean(macd, sig);
  // Both lines are read here and moved into the table below, so this call has to stay ahead of the
  // set calls.
  auto signal = columns::crossing_signals(macd, macd_signal);
  work.set("ema_fast", std::move(ema_fast));
  work.set("ema_slow", std::move(ema_slow));
  work.set("macd", std::move(macd));
  work.set("macd_signal", std::move(macd_signal));
  return columns::finish(std::move(work), std::move(signal));
}

// ---- StochasticStrategy ----

StochasticStrategy::StochasticStrategy(StochasticParams params)
    : StochasticParams(std::move(params)) {
  // Both windows count because %D averages %K: 14 + 3 + 2 = 19 with the defaults.
  set_min_history_bars(warm_up(k_period + d_period + 2));
}

Table StochasticStrategy::_ensure_ohlc(Table df) { return ensure_ohlc(std::move(df)); }

SignalFrame StochasticStrategy::generate_signals(const BarFrame& historical_data) {
  return columns::from_bars(historical_data, [this](Table t) { return generate_signals(t); });
}

SignalFrame StochasticStrategy::generate_signals(const Table& historical_data) const {
  const std::size_t k = period_of(k_period, "k_period");
  // %D plays no part in the signal, yet a d_period below 1 still refuses the whole call, since the
  // column is part of the result.
  const std::size_t d = period_of(d_period, "d_period");
  Table work = _ensure_ohlc(historical_data);
  const FloatColumn high(work, "high"), low(work, "low"), close(work, "close");
  // The bar_stats functions write into a buffer the caller provides, so it is sized to the row
  // count beforehand.
  Floats stoch_k(close.size());
  bar_stats::stochastic_k(high.values(), low.values(), close.values(), k, stoch_k);
  Floats stoch_d = series::rolling_mean(stoch_k, d);
  auto signal = columns::level_crossing_signals(stoch_k, lower_threshold, upper_threshold);
  work.set("stoch_k", std::move(stoch_k));
  work.set("stoch_d", std::move(stoch_d));
  return columns::finish(std::move(work), std::move(signal));
}

// ---- WilliamsRStrategy ----

WilliamsRStrategy::WilliamsRStrategy(WilliamsRParams params) : WilliamsRParams(std::move(params)) {
  set_min_history_bars(warm_up(period + 2));
}

Table WilliamsRStrategy::_ensure_ohlc(Table df) { return ensure_ohlc(std::move(df)); }

SignalFrame WilliamsRStrategy::generate_signals(const BarFrame& historical_data) {
  return columns::from_bars(historical_data, [this](Table t) { return generate_signals(t); });
}

SignalFrame WilliamsRStrategy::generate_signals(const Table& historical_data) const {
  const std::size_t n = period_of(period, "period");
  Table work = _ensure_ohlc(historical_data);
  const FloatColumn high(work, "high"), low(work, "low"), close(work, "close");
  Floats willr(close.size());
  bar_stats::williams_r(high.values(), low.values(), close.values(), n, willr);
  // %R runs from -100, a close at the window's low, to 0, a close at its high, which is why the
  // default levels are negative. A rise from -85 to -70 passes -80 and buys.
  auto signal = columns::level_crossing_signals(willr, lower_threshold, upper_threshold);
  work.set("willr", std::move(willr));
  return columns::finish(std::move(work), std::move(signal));
}

// ---- CCIStrategy ----

CCIStrategy::CCIStrategy(CCIParams params) : CCIParams(std::move(params)) {
  set_min_history_bars(warm_up(period + 2));
}

Table CCIStrategy::_ensure_ohlc(Table df) { return ensure_ohlc(std::move(df)); }

SignalFrame CCIStrategy::generate_signals(const BarFrame& historical_data) {
  return columns::from_bars(historical_data, [this](Table t) { return generate_signals(t); });
}

SignalFrame CCIStrategy::generate_signals(const Table& historical_data) const {
  const std::size_t n = period_of(period, "period");
  Table work = _ensure_ohlc(historical_data);
  const FloatColumn high(work, "high"), low(work, "low"), close(work, "close");
  Floats cci(close.size());
  bar_stats::commodity_channel_index(high.values(), low.values(), close.values(), n, cci);
  // CCI has no fixed bounds, so the thresholds are levels to cross and not limits. With the
  // defaults a rise from -120 to -90 buys and a fall from 110 to 95 sells.
  auto signal = columns::level_crossing_signals(cci, lower_threshold, upper_threshold);
  work.set("cci", std::move(cci));
  return columns::finish(std::move(work), std::move(signal));
}

// ---- ATRBreakoutStrategy ----

ATRBreakoutStrategy::ATRBreakoutStrategy(ATRBreakoutParams params)
    : ATRBreakoutParams(std::move(params)) {
  set_min_history_bars(warm_up(period + 2));
}

Table ATRBreakoutStrategy::_ensure_ohlc(Table df) { return ensure_ohlc(std::move(df)); }

SignalFrame ATRBreakoutStrategy::generate_signals(const BarFrame& historical_data) {
  return columns::from_bars(historical_data, [this](Table t) { return generate_signals(t); });
}

SignalFrame ATRBreakoutStrategy::generate_signals(const Table& historical_data) const {
  const std::size_t n = period_of(period, "period");
  Table work = _ensure_ohlc(historical_data);
  const FloatColumn high(work, "high"), low(work, "low"), close(work, "close");
  const std::size_t rows = close.size();
  Floats atr(rows);
  bar_stats::average_true_range(high.values(), low.values(), close.values(), n, atr);
  Floats previous_close(rows);
  // The shift keeps the current close out of its own band. If the maximum included it, the close
  // could never exceed that maximum plus a non-negative range. Row 0 has no earlier close and is
  // missing, so the first full window, and the first possible signal, is at row index n.
  series::shift(close.values(), 1, previous_close);
  // The band's base: the highest close of the n rows before this one.
  Floats atr_upper = series::rolling_max(previous_close, n);
  for (std::size_t i = 0; i < rows; ++i) atr_upper[i] += atr[i];
  // Buy-only: the rule marks each row whose close lies above its own band.
  common::table::Integers signal(rows, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    // The previous close is part of the maximum, so the first test holds wherever the band exists,
    // and consecutive rows can each fire. With period 3, closes 10, 11, 12, 15, 18 and high and
    // low filled from them, the band is about 13.67 at 15 and 17.33 at 18, so both rows get 1. A
    // missing band compares false and leaves 0.
    if (previous_close[i] <= atr_upper[i] && close[i] > atr_upper[i]) signal[i] = 1;
  }
  work.set("atr", std::move(atr));
  work.set("atr_upper", std::move(atr_upper));
  return columns::finish(std::move(work), std::move(signal));
}

// ---- OBVMomentumStrategy ----

OBVMomentumStrategy::OBVMomentumStrategy(OBVMomentumParams params)
    : OBVMomentumParams(std::move(params)) {
  set_min_history_bars(warm_up(period + 2));
}

Table OBVMomentumStrategy::_ensure_close_volume(Table df) {
  // `close` is settled before `volume` is looked at, so a table lacking both is refused with the
  // message about `close`.
  columns::add_close_from_price(df, columns::kCloseMessage);
  if (!df.has("volume")) throw std::invalid_argument(std::string(columns::kVolumeMessage));
  return df;
}

SignalFrame OBVMomentumStrategy::generate_signals(const BarFrame& historical_data) {
  return columns::from_bars(historical_data, [this](Table t) { return generate_signals(t); });
}

SignalFrame OBVMomentumStrategy::generate_signals(const Table& historical_data) const {
  const std::size_t n = period_of(period, "period");
  Table work = _ensure_close_volume(historical_data);
  const FloatColumn close(work, "close");
  // A negative volume counts as none; a missing one stays missing.
  Floats volume = work.numeric("volume");
  // Only the local copy is clipped; the table's `volume` column keeps its negative values. NaN <
  // 0.0 is false, which is how a missing volume passes through unchanged.
  for (double& v : volume) v = v < 0.0 ? 0.0 : v;
  Floats obv(close.size());
  bar_stats::on_balance_volume(close.values(), volume, obv);
  Floats obv_sma = series::rolling_mean(obv, n);
  // Only the gap between the OBV and its own mean matters: adding a constant to every OBV value
  // moves both lines equally, so the level at which the running sum starts does not affect the
  // crossings.
  auto signal = columns::crossing_signals(obv, obv_sma);
  work.set("obv", std::move(obv));
  work.set("obv_sma", std::move(obv_sma));
  return columns::finish(std::move(work), std::move(signal));
}

}  // namespace stelvo::trader_core::strategies::momentum
