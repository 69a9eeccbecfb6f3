/*
 * Marks closes that stray far from a rolling average, with 1 when they are low enough, -1 when
 * they are high enough and 0 in between. One strategy measures the distance in rolling standard
 * deviations, the other in percent of a volume-weighted average. Bar input is turned into a table
 * and joins the table overload, which works on a copy, adds its indicator columns and hands the
 * signals to `columns::finish`.
 */
#include "stelvo/trader_core/strategies/band_revert.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "stelvo/common/series.hpp"
#include "stelvo/trader_core/strategies/strategy_columns.hpp"

namespace stelvo::trader_core::strategies::band_revert {

namespace {

using columns::FloatColumn;
using common::table::Floats;
using common::table::Integers;
namespace series = common::series;

// The check comes before the cast because a negative int would become a huge size_t.
std::size_t period_of(int value, std::string_view field) {
  columns::require_period(value, field);
  return static_cast<std::size_t>(value);
}

}  // namespace

BollingerBandRevertStrategy::BollingerBandRevertStrategy(BollingerBandRevertParams params)
    : BollingerBandRevertParams(std::move(params)) {
  // A period of 20 gives 22 bars; the floor of 2 covers a zero or negative period, which is
  // checked only when signals are generated.
  set_min_history_bars(std::max(period + 2, 2));
}

// Taken by value, so the caller's table keeps its columns.
Table BollingerBandRevertStrategy::_ensure_close(Table df) {
  columns::add_close_from_price(df, columns::kCloseOrPriceMessage);
  return df;
}

SignalFrame BollingerBandRevertStrategy::generate_signals(const BarFrame& historical_data) {
  return columns::from_bars(historical_data, [this](Table t) { return generate_signals(t); });
}

SignalFrame BollingerBandRevertStrategy::generate_signals(const Table& historical_data) const {
  const std::size_t n = period_of(period, "period");
  Table work = _ensure_close(historical_data);
  const FloatColumn close(work, "close");
  const std::size_t rows = close.size();
  Floats ma(rows), sd(rows), upper(rows), lower(rows);
  series::rolling_mean_std(close.values(), n, 1, ma, sd);
  Integers signal(rows, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    upper[i] = ma[i] + std_dev * sd[i];
    lower[i] = ma[i] - std_dev * sd[i];
    // With mean 100, deviation 2 and `std_dev` 2 the bands are 96 and 104: a close of 96 gives 1,
    // 104 gives -1. Where both tests hold, the later one decides.
    if (close[i] <= lower[i]) signal[i] = 1;
    if (close[i] >= upper[i]) signal[i] = -1;
    if (std::isnan(ma[i])) signal[i] = 0;
  }
  work.set("ma", std::move(ma));
  work.set("std", std::move(sd));
  work.set("upper", std::move(upper));
  work.set("lower", std::move(lower));
  return columns::finish(std::move(work), std::move(signal));
}

VWAPReversionStrategy::VWAPReversionStrategy(VWAPReversionParams params)
    : VWAPReversionParams(std::move(params)) {
  set_min_history_bars(std::max(lookback + 2, 2));
}

SignalFrame VWAPReversionStrategy::generate_signals(const BarFrame& historical_data) {
  return columns::from_bars(historical_data, [this](Table t) { return generate_signals(t); });
}

SignalFrame VWAPReversionStrategy::generate_signals(const Table& historical_data) const {
  if (!historical_data.has("close") || !historical_data.has("volume")) {
    throw std::invalid_argument("DataFrame must include 'close' and 'volume'");
  }
  const std::size_t n = period_of(lookback, "lookback");
  Table work = historical_data;
  const FloatColumn price(work, "close");
  const std::size_t rows = price.size();
  // Working columns, not stored: the volume with negatives as 0, and price * volume.
  Floats volume = work.numeric("volume");
  Floats traded(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // A NaN volume fails the comparison and stays NaN.
    volume[i] = volume[i] < 0.0 ? 0.0 : volume[i];
    traded[i] = price[i] * volume[i];
  }
  const Floats traded_sum = series::rolling_sum(traded, n);
  const Floats volume_sum = series::rolling_sum(volume, n);
  Floats vwap(rows);
  Integers signal(rows, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    vwap[i] = traded_sum[i] / volume_sum[i];  // 0 / 0 for a window without volume: missing
    const double deviation = (price[i] - vwap[i]) / vwap[i] * 100.0;
    // At a threshold of 2, a price of 98 against a vwap of 100 deviates by -2 percent and gives 1.
    if (deviation <= -threshold_pct) signal[i] = 1;
    if (deviation >= threshold_pct) signal[i] = -1;
    if (std::isnan(vwap[i])) signal[i] = 0;
  }
  work.set("vwap", std::move(vwap));
  return columns::finish(std::move(work), std::move(signal));
}

}  // namespace stelvo::trader_core::strategies::band_revert
