// The weighted-momentum strategies: SampleBotsMomentumStrategy scores every bar against
// fourteen weighted conditions computed with the technical-analysis library (stelvo/ta),
// enters when the normalised score reaches its threshold and holds for a bounded number of
// bars; BuyingOnUpStrategy (higher threshold, longer hold), BuyingOnDownStrategy (dip
// buying: lower threshold, three conditions reweighted, wider exits) and
// MLLayerMomentumStrategy (weights nudged by recent returns) derive from it.
//
// They are not in the strategy registry: a program constructs them and hands them on. The
// per-bar answer is the base class's (the last row of generate_signals).
//
// generate_signals(table) reads `open`, `high`, `low`, `close`, `volume` (refusing a table
// without one of them, in that order, with std::invalid_argument "DataFrame must include
// '<name>' column") and returns a copy of the table with `signal` (1 entry, -1 exit, 0
// nothing; the non-zero values alternate 1, -1, ... from a 1), `score`, `score_norm` and
// `gain_pct` (the close-to-close change in percent), each replacing a column of the same
// name in its place or appended in that order. Each row depends only on that row and
// earlier ones. The walk:
// - flat: enter where score_norm >= min_score_norm and the close is a positive number
//   (a gain is a fraction of the entry price), with a holding period of
//   _dynamic_hold_days(rsi or 50, atr_pct or 0, sma3 or 0, sma20 or 0, max_hold_days) bars;
// - holding, on a row whose close is not zero or negative: inside the holding period exit only on a gain
//   or loss of EARLY_EXIT_PCT percent or more; after it, exit on the first of: the close
//   reaching entry + max(0.35, 2.5 % of entry), a loss of STOP_LOSS percent or more,
//   score_norm below the threshold, an RSI below 50, a negative MACD histogram, the close
//   below its 20-bar mean. No exit on the entry row, no entry on the exit row.
//
// Construction reads TA_AVAILABLE and throws MissingDependencyError when it is false.
// Instances keep no state between calls; one may serve several threads at once as long as
// nobody changes its fields (weights included) meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "stelvo/common/table.hpp"
#include "stelvo/platform/frames.hpp"
#include "stelvo/platform/strategy.hpp"

namespace stelvo::trader_core::strategies::samplebots {

using common::table::Table;
using platform::frames::BarFrame;
using platform::frames::SignalFrame;
using platform::strategy::BaseStrategy;

// True when the technical-analysis library supplied all seven indicator kinds when the
// program loaded; read by every constructor. (Tests store false to see the refusal.)
bool probe_indicator_library();
inline std::atomic<bool> TA_AVAILABLE{probe_indicator_library()};

// A strategy of this module built without its indicator library.
class MissingDependencyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Condition name -> weight, in insertion order (also the order of the score's sum).
using Weights = std::vector<std::pair<std::string, double>>;

// The fourteen conditions with their base weights (sum 8.6).
Weights default_weights();

// The walk of the signal pass over per-row arrays of one length (NaN for a missing value),
// as generate_signals runs it: entries, holding periods and exits as described above.
struct WalkInputs {
  std::span<const double> close;
  std::span<const double> score_norm;
  std::span<const double> rsi;
  std::span<const double> atr_pct;
  std::span<const double> sma3;
  std::span<const double> sma20;
  std::span<const double> macd_hist;
  double threshold = 0.45;
  int max_hold_days = 5;
  double early_exit_pct = 7.0;
  double stop_loss = 4.0;
};
// One signal per row: 1 entry, -1 exit, 0 nothing. Throws std::invalid_argument when the
// arrays differ in length.
std::vector<std::int64_t> weighted_walk(const WalkInputs& in);

struct SampleBotsMomentumParams {
  std::optional<std::string> symbol = std::nullopt;  // kept as given
  double min_score_norm = 0.45;
  double max_hold_days = 5;  // truncated toward zero to a whole number of bars
};

class SampleBotsMomentumStrategy : public BaseStrategy {
 public:
  // Throws MissingDependencyError when TA_AVAILABLE is false, std::invalid_argument naming
  // the value when max_hold_days is not a finite number within the integers.
  explicit SampleBotsMomentumStrategy(SampleBotsMomentumParams params = {});

  // The holding period in bars: 2; 5 (sma_short > sma_long) or 3 when 45 <= rsi <= 55 and
  // atr_pct < 4; then 6 when sma_short > sma_long, rsi >= 48 and atr_pct < 3; capped at
  // max_hold_days. Comparisons with NaN are false.
  static int _dynamic_hold_days(double rsi, double atr_pct, double sma_short, double sma_long,
                                int max_hold_days);

  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data) const;

  // The weight of `condition`, or nullopt when the table has no such key.
  std::optional<double> weight(std::string_view condition) const;
  // Sets the weight of `condition` in its place, or appends it.
  void set_weight(std::string_view condition, double value);

  std::optional<std::string> symbol;
  double min_score_norm;
  int max_hold_days;
  Weights weights;
  double EARLY_EXIT_PCT = 7.0;
  double STOP_LOSS = 4.0;

 private:
  SignalFrame signals_of(Table work) const;
};

// Threshold 0.55, holding bound 7.
class BuyingOnUpStrategy : public SampleBotsMomentumStrategy {
 public:
  explicit BuyingOnUpStrategy(std::optional<std::string> symbol = std::nullopt);
};

// Threshold 0.35, holding bound 4; Gap_Up 0.2, C_Ret5d_positive 0.4, C_Price_in_range 0.6
// (sum 8.3); early exit at 5 %, stop loss at 5.5 %.
class BuyingOnDownStrategy : public SampleBotsMomentumStrategy {
 public:
  explicit BuyingOnDownStrategy(std::optional<std::string> symbol = std::nullopt);
};

struct MLLayerMomentumParams {
  std::optional<std::string> symbol = std::nullopt;
  double learning_rate = 0.1;
};

// Threshold 0.5, holding bound 6, and adapt_weights.
class MLLayerMomentumStrategy : public SampleBotsMomentumStrategy {
 public:
  explicit MLLayerMomentumStrategy(MLLayerMomentumParams params = {});

  // With m the mean of the present values among the last five `returns` (oldest first; NaN
  // for a missing one), multiplies every weight by 1 + learning_rate * m, with a floor of
  // 0.1 (a product that is not a number gives 0.1 too). No present value among the last
  // five: nothing changes.
  void adapt_weights(std::span<const double> returns);

  double learning_rate;
};

}  // namespace stelvo::trader_core::strategies::samplebots
