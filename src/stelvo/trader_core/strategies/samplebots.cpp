/*
 * Scores each bar of a price table against weighted yes/no conditions and turns the scores into
 * alternating entry and exit signals. Both generate_signals overloads end in signals_of, which
 * computes the indicators column by column, builds a score per row from the strategy's weights,
 * hands the arrays to weighted_walk and then stores the results in its own copy of the table. The
 * walk carries a single position from row to row and fixes its holding period at entry through
 * _dynamic_hold_days. The weights are the state the methods share: set_weight and adapt_weights
 * change them in place, and the next signal pass reads whatever they left. Constructors fill them
 * first, so derived constructors can adjust single entries afterwards.
 */
#include "stelvo/trader_core/strategies/samplebots.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "stelvo/common/series.hpp"
#include "stelvo/ta.hpp"
#include "stelvo/trader_core/strategies/strategy_columns.hpp"

namespace stelvo::trader_core::strategies::samplebots {

namespace {

using common::table::Floats;
namespace series = common::series;
constexpr double kNaN = series::kMissing;

// The condition columns, in their order.
constexpr std::array<std::string_view, 14> kConditions{
    "C_SMA3_gt_SMA20",  "C_SMA20_gt_SMA50",        "C_Ret5d_positive", "C_5d_Positive_Momentum",
    "MACD_Bullish",     "StochRSI_Bull",           "C_Volume_gt_250k", "C_Positive_Volume_Spike",
    "OBV_Positive",     "C_ATR_not_too_high",      "C_Price_in_range", "BB_Breakout",
    "Gap_Up",           "C_RSI_Bullish"};

// Paired by position with kConditions, and cond[] in signals_of uses the same positions, so a
// reordering has to be made in all three places.
constexpr std::array<double, 14> kBaseWeights{1.0, 0.9, 0.7, 0.8, 0.8, 0.6, 0.5,
                                              0.7, 0.5, 0.4, 0.4, 0.1, 0.4, 0.8};

// Exact, case-sensitive match; -1 tells signals_of that a weight has no condition behind it.
int condition_index(std::string_view name) {
  for (std::size_t c = 0; c < kConditions.size(); ++c) {
    if (kConditions[c] == name) return static_cast<int>(c);
  }
  return -1;
}

int whole_bars(double value) {
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) {
    throw std::invalid_argument(
        fmt::format("max_hold_days must be a whole number of bars, got {}.", value));
  }
  return static_cast<int>(value);  // toward zero
}

// Replaces NaN only; an infinite value passes through.
double or_value(double x, double fallback) { return std::isnan(x) ? fallback : x; }

}  // namespace

// A single absent kind is enough for false.
bool probe_indicator_library() {
  constexpr std::array<std::string_view, 7> needed{"sma",       "macd", "rsi", "stoch",
                                                   "bollinger", "atr",  "obv"};
  const auto& kinds = ta::indicator_kinds();
  return std::all_of(needed.begin(), needed.end(), [&](std::string_view k) {
    return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
  });
}

Weights default_weights() {
  Weights w;
  for (std::size_t c = 0; c < kConditions.size(); ++c) {
    w.emplace_back(std::string(kConditions[c]), kBaseWeights[c]);
  }
  return w;
}

// ---- Construction ----

SampleBotsMomentumStrategy::SampleBotsMomentumStrategy(SampleBotsMomentumParams params) {
  // The flag is read at each construction, so a later change affects only strategies built after
  // it.
  if (!TA_AVAILABLE.load()) {
    throw MissingDependencyError(
        "The weighted-momentum strategies require the technical-analysis indicator library: "
        "link the stelvo_ta library (module 'ta') into the program.");
  }
  symbol = std::move(params.symbol);
  min_score_norm = params.min_score_norm;
  max_hold_days = whole_bars(params.max_hold_days);
  set_min_history_bars(60);
  weights = default_weights();
}

BuyingOnUpStrategy::BuyingOnUpStrategy(std::optional<std::string> symbol)
    : SampleBotsMomentumStrategy({.symbol = std::move(symbol), .min_score_norm = 0.55,
                                  .max_hold_days = 7}) {}

BuyingOnDownStrategy::BuyingOnDownStrategy(std::optional<std::string> symbol)
    : SampleBotsMomentumStrategy({.symbol = std::move(symbol), .min_score_norm = 0.35,
                                  .max_hold_days = 4}) {
  // The base constructor has already filled the table, so these calls overwrite existing entries
  // and keep their order. The changes of -0.2, -0.3 and +0.2 take the total from 8.6 to 8.3, and
  // since the score is divided by that total, the other conditions' shares move slightly too.
  set_weight("Gap_Up", 0.2);
  set_weight("C_Ret5d_positive", 0.4);
  set_weight("C_Price_in_range", 0.6);
  EARLY_EXIT_PCT = 5.0;
  STOP_LOSS = 5.5;
}

MLLayerMomentumStrategy::MLLayerMomentumStrategy(MLLayerMomentumParams params)
    : SampleBotsMomentumStrategy({.symbol = std::move(params.symbol), .min_score_norm = 0.5,
                                  .max_hold_days = 6}),
      learning_rate(params.learning_rate) {}

std::optional<double> SampleBotsMomentumStrategy::weight(std::string_view condition) const {
  for (const auto& [name, w] : weights) {
    if (name == condition) return w;
  }
  return std::nullopt;
}

// A name outside kConditions is still stored and counts in the total but can't earn score.
// Appending one with weight 1.4 to the base table makes the total 10, so a row meeting all
// fourteen conditions reaches 0.86 instead of 1.
void SampleBotsMomentumStrategy::set_weight(std::string_view condition, double value) {
  for (auto& [name, w] : weights) {
    if (name == condition) {
      w = value;
      return;
    }
  }
  weights.emplace_back(std::string(condition), value);
}

// ---- Holding period and adaptation ----

int SampleBotsMomentumStrategy::_dynamic_hold_days(double rsi, double atr_pct, double sma_short,
                                                   double sma_long, int max_hold_days) {
  int hold = 2;
  if (45 <= rsi && rsi <= 55 && atr_pct < 4.0) hold = sma_short > sma_long ? 5 : 3;
  // Comes second so that it overrides the 5 set above: an RSI of 50 with 2 % ATR in an uptrend
  // gives 5, then 6. It has no upper RSI limit, so an RSI of 70 also gets 6.
  if (sma_short > sma_long && rsi >= 48 && atr_pct < 3.0) hold = 6;
  // The bound also wins below the starting 2. With a bound of 5 the results 5 and 6 come out the
  // same.
  return hold < max_hold_days ? hold : max_hold_days;
}

void MLLayerMomentumStrategy::adapt_weights(std::span<const double> returns) {
  // span::last requires a count no larger than the span, hence the minimum for short input.
  const auto recent = returns.last(std::min<std::size_t>(returns.size(), 5));
  double sum = 0.0;
  std::size_t count = 0;
  for (double r : recent) {
    if (std::isnan(r)) continue;
    sum += r;
    ++count;
  }
  if (count == 0) return;
  // The divisor counts present values only: returns of 0.02, NaN and 0.04 average 0.03, and a rate
  // of 0.1 then gives a factor of 1.003. It is applied to the current weights, not the base ones,
  // so repeated calls compound.
  const double adjustment = 1.0 + learning_rate * (sum / static_cast<double>(count));
  for (auto& [name, w] : weights) {
    const double product = w * adjustment;
    // Written as a "greater than" test so that a NaN product falls to the floor as well. A weight
    // already at 0.1 stays there under any factor below 1.
    w = product > 0.1 ? product : 0.1;
  }
}

// ---- The walk ----

std::vector<std::int64_t> weighted_walk(const WalkInputs& in) {
  const std::size_t n = in.close.size();
  // Checked up front because the loop below indexes all the arrays with the row number of close.
  for (auto s : {in.score_norm, in.rsi, in.atr_pct, in.sma3, in.sma20, in.macd_hist}) {
    if (s.size() != n) {
      throw std::invalid_argument(
          fmt::format("The walk's arrays must have one length: {} closes, got {} values.", n,
                      s.size()));
    }
  }
  std::vector<std::int64_t> signals(n, 0);
  // The entry fields below mean something only while in_position is true; an entry sets them
  // together and an exit leaves them stale.
  bool in_position = false;
  std::size_t entry_idx = 0;
  double entry_price = kNaN;
  int hold_days = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double price = in.close[i];
    if (!in_position) {
      // A gain is a fraction of the entry price: no entry on a close that is not a positive
      // number.
      if (in.score_norm[i] >= in.threshold && price > 0.0) {
        signals[i] = 1;
        in_position = true;
        entry_idx = i;
        entry_price = price;
        hold_days = SampleBotsMomentumStrategy::_dynamic_hold_days(
            or_value(in.rsi[i], 50.0), or_value(in.atr_pct[i], 0.0), or_value(in.sma3[i], 0.0),
            or_value(in.sma20[i], 0.0), in.max_hold_days);
      }
      continue;
    }
    // A close that is not positive is no price to exit at; a missing one still lets the
    // indicator exits speak (its gain is missing, so the price rules stay false).
    if (price <= 0.0) continue;
    // Counts rows, not calendar days, and rows skipped by the check above count too. It is at
    // least 1 here, because the entry row never gets this far.
    const auto days_held = static_cast<long long>(i - entry_idx);
    const double gain_pct = (price - entry_price) / entry_price * 100.0;
    bool exit = false;
    // With a holding period of 2, the row after entry uses this branch and the second row after it
    // already uses the other. A period of 1 or less goes straight to the other.
    if (days_held < hold_days) {
      exit = gain_pct >= in.early_exit_pct || gain_pct <= -in.early_exit_pct;
    } else {
      // The fixed 0.35 decides for entries below 14, the percentage above: an entry at 10 has its
      // target at 10.35, one at 100 at 102.5.
      const double hybrid_target = std::max(0.35, entry_price * 0.025);
      // Comparisons with NaN are false, so a missing value never triggers an exit. Nothing forces
      // an exit when the holding period ends: the position stays open until one rule holds,
      // possibly to the last row, which leaves a final 1 without its -1.
      exit = price >= entry_price + hybrid_target || gain_pct <= -in.stop_loss ||
             in.score_norm[i] < in.threshold || (!std::isnan(in.rsi[i]) && in.rsi[i] < 50) ||
             in.macd_hist[i] < 0 || price < in.sma20[i];
    }
    if (exit) {
      signals[i] = -1;
      in_position = false;
    }
  }
  return signals;
}

// ---- The signal pass ----

SignalFrame SampleBotsMomentumStrategy::generate_signals(const BarFrame& historical_data) {
  SignalFrame out = signals_of(historical_data.to_table());
  // signals_of sees only the table, so the zone is carried over here.
  out.zone = historical_data.zone;
  return out;
}

SignalFrame SampleBotsMomentumStrategy::generate_signals(const Table& historical_data) const {
  return signals_of(historical_data);
}

// Takes the table by value, so the columns stored at the end go into this copy and not into the
// caller's table.
SignalFrame SampleBotsMomentumStrategy::signals_of(Table work) const {
  for (std::string_view column : {"open", "high", "low", "close", "volume"}) {
    if (!work.has(column)) {
      throw std::invalid_argument(fmt::format("DataFrame must include '{}' column", column));
    }
  }
  // Views of the five columns (converted copies only where they are not floats); they stay
  // valid while no column is added, which happens only at the end.
  const columns::FloatColumn open_price(work, "open");
  const columns::FloatColumn high_col(work, "high");
  const columns::FloatColumn low_col(work, "low");
  const columns::FloatColumn close_col(work, "close");
  const columns::FloatColumn volume_col(work, "volume");
  const auto high = high_col.values();
  const auto low = low_col.values();
  const auto close = close_col.values();
  const auto volume = volume_col.values();
  const std::size_t n = close.size();

  // `atr` becomes `atr_pct` (percent of the close) row by row once the score has read it.
  Floats sma3(n), sma20(n), sma50(n), rsi(n), stoch(n), macd_line(n), macd_signal(n),
      macd_hist(n), bb_upper(n), atr(n), obv(n), vol_avg_5d(n), vol_avg_20d(n);
  ta::sma(close, 3, sma3);
  ta::sma(close, 20, sma20);
  ta::sma(close, 50, sma50);  // also the 50-row price mean of the range condition
  ta::rsi(close, 14, rsi);
  ta::stoch_k(high, low, close, 14, stoch);
  ta::macd(close, 12, 26, 9, macd_line, macd_signal, macd_hist);
  ta::bollinger_upper(close, 20, 2.0, bb_upper);
  ta::atr(high, low, close, 14, atr);
  ta::obv(close, volume, obv);
  series::rolling_mean(volume, 5, vol_avg_5d);
  series::rolling_mean(volume, 20, vol_avg_20d);
  Floats ret5d(n), gain_pct(n);
  series::pct_change(close, 5, ret5d);
  series::pct_change(close, 1, gain_pct);
  // From here both are in percent, matching the limits 1.0 and 2.0 below: a close going from 100
  // to 103 in five rows gives 3.0.
  for (std::size_t i = 0; i < n; ++i) {
    ret5d[i] *= 100.0;
    gain_pct[i] *= 100.0;
  }

  // The score's terms in the weight table's order: (condition, weight); keys that name no
  // condition count only in the total.
  std::vector<std::pair<int, double>> terms;
  // Names are resolved to indices once here, so the row loop compares no strings.
  double total_weight = 0.0;
  for (const auto& [name, w] : weights) {
    total_weight += w;
    if (const int c = condition_index(name); c >= 0) terms.emplace_back(c, w);
  }

  Floats score(n), score_norm(n);
  std::array<bool, 14> cond{};
  for (std::size_t i = 0; i < n; ++i) {
    const double c = close[i];
    const double price_dev = (c - sma50[i]) / sma50[i] * 100.0;
    // A fraction, not a percentage: after a close of 100 the open must be above 102. The first row
    // has no previous close and gets NaN, which makes its condition false.
    const double gap_up = i >= 1 ? (open_price[i] - close[i - 1]) / close[i - 1] : kNaN;
    cond[0] = sma3[i] > sma20[i];
    cond[1] = sma20[i] > sma50[i];
    // Overlaps with the next condition: a return above 2 % earns both weights, 1.5 with the base
    // table.
    cond[2] = ret5d[i] > 1.0;
    cond[3] = ret5d[i] > 2.0;
    cond[4] = macd_line[i] > macd_signal[i];
    cond[5] = stoch[i] > 80;
    cond[6] = vol_avg_20d[i] > 250000;
    cond[7] = volume[i] > vol_avg_5d[i] * 1.5;
    // The row test comes first because i is unsigned and i - 5 would wrap on the first five rows.
    cond[8] = i >= 5 && obv[i] > obv[i - 5];
    cond[9] = atr[i] / c < 0.04;
    // With a 50-row mean of 50, the close must lie strictly between 40 and 65.
    cond[10] = price_dev > -20.0 && price_dev < 30.0;
    cond[11] = c > bb_upper[i];
    cond[12] = gap_up > 0.02;
    cond[13] = rsi[i] > 55 && rsi[i] < 70;
    // Has to follow the fraction test on atr above. The walk expects percent: an ATR of 2 on a
    // close of 50 becomes 4.0.
    atr[i] = atr[i] / c * 100.0;
    double s = 0.0;
    for (const auto& [k, w] : terms) s += (cond[k] ? 1.0 : 0.0) * w;
    score[i] = s;
    // With the base total of 8.6, the default threshold of 0.45 needs a score of about 3.87.
    const double norm = s / total_weight;
    // NaN is passed on, for instance from 0 / 0 when the weights total zero, and such a row can't
    // open a position. The clamp matters when negative weights push the ratio outside 0 to 1.
    score_norm[i] = std::isnan(norm) ? norm : std::clamp(norm, 0.0, 1.0);
  }

  auto signal = weighted_walk({.close = close,
                               .score_norm = score_norm,
                               .rsi = rsi,
                               .atr_pct = atr,
                               .sma3 = sma3,
                               .sma20 = sma20,
                               .macd_hist = macd_hist,
                               .threshold = min_score_norm,
                               .max_hold_days = max_hold_days,
                               .early_exit_pct = EARLY_EXIT_PCT,
                               .stop_loss = STOP_LOSS});
  // The walk has finished with its spans by now, so score_norm can be moved out and the table may
  // change under the column views.
  work.set("signal", std::move(signal));
  work.set("score", std::move(score));
  work.set("score_norm", std::move(score_norm));
  work.set("gain_pct", std::move(gain_pct));
  SignalFrame out;
  out.table = std::move(work);
  return out;
}

}  // namespace stelvo::trader_core::strategies::samplebots
