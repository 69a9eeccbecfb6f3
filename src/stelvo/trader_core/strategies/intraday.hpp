// The intraday session strategies: OpeningRangeBreakoutStrategy, GapStrategy,
// VWAPIntradayStrategy and TimeOfDayMomentumStrategy, in that order, on one
// session-anchored frame.
//
// Sessions and clock time. Each strategy reads a table of one symbol's bars with a
// timestamp column and treats every calendar date of it as one session; clock settings
// ("15:25") and session dates are read in the zone the timestamps carry, never converted:
// - a column table's `ts` column of times is read in the zone passed beside the table
//   (UTC when none is passed); a `ts` column of ISO text is read as written, with the
//   offset the text carries, if any;
// - a BarFrame's `timestamp` column is its `ts`, read in the frame's zone. The engine hands
//   the strategies bar frames in the exchange's zone on both of its roads, so "15:25" means
//   15:25 on the exchange's clock.
//
// Two paths. The per-bar answer generate_signal(symbol, table) gives "BUY", "SELL" or
// "HOLD" for the table's last row and looks only at its last 1000 rows (a caller may hand
// it the whole history: _bounds_own_history_window); the full-range pass generate_signals
// marks every row (1 buy, -1 sell, 0 nothing) and returns a copy of the table with an
// integer `signal` column (and `vwap` for the session VWAP strategy), each row depending
// only on that row and earlier ones (_precompute_signals_ok). The per-bar path works in
// whole minutes of the day, the full-range path in full clock times; each class states
// where else the two paths part.
//
// Errors: a table without its timestamp column (or, for the VWAP strategy, `volume`) is
// refused with std::invalid_argument and the class's text; a price column the strategy
// needs and the table lacks raises std::out_of_range naming it. Construction refuses a
// clock setting that is not a time of day ("HH:MM", "HH:MM:SS" or with a fraction) and a
// `direction` outside the class's set, naming the value.
//
// Instances hold nothing but their fields and derived settings; one instance may serve
// several threads at once as long as nobody changes its fields meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/table.hpp"
#include "stelvo/platform/frames.hpp"
#include "stelvo/platform/strategy.hpp"

namespace stelvo::trader_core::strategies::intraday {

using common::datetime::Duration;
using common::datetime::Zone;
using common::table::Table;
using platform::frames::BarFrame;
using platform::frames::SignalFrame;
using platform::strategy::BaseStrategy;

// The frame's limits.
inline constexpr std::size_t kPerBarWindow = 1000;  // rows the per-bar path looks at

// The rows of the `sessions` most recent session dates within the table's last
// max(sessions * 400, 1000) rows, in table order; the table itself when it is empty, and
// that tail unchanged when it holds at most `sessions` dates. `ts_column` names the
// timestamp column, read in `zone`. Requires sessions >= 1.
Table _truncate_to_recent_sessions(const Table& df, std::size_t sessions = 2,
                                   const Zone& zone = Zone::utc(),
                                   std::string_view ts_column = "ts");

// The frame the four strategies stand on: both class flags set, and a per-bar answer for a
// class that defines none of its own: the base class's answer on the table cut to its two
// most recent sessions. (The four strategies define their own per-bar answers.)
class SessionAnchoredMixin : public BaseStrategy {
 public:
  bool _bounds_own_history_window() const override { return true; }
  bool _precompute_signals_ok() const override { return true; }
  std::string generate_signal(const std::string& symbol, const BarFrame& historical_data) override;
};

// ---- Opening-range breakout ----

struct OpeningRangeBreakoutParams {
  int range_minutes = 30;                 // opening range, from the session's first bar
  std::string direction = "both";         // "long", "short" or "both"
  std::string session_end_time = "15:25"; // day-end exit, in the zone of `ts`
};

// Buys when a close rises out of the session's opening range (above the highest high of its
// first range_minutes), sells when one falls out of it (below the lowest low), on the
// crossing bar only, and marks one day-end exit on the session's first bar at or after
// session_end_time: "SELL", or "BUY" for direction "short". The first bar after the range
// never signals. Reads `high`, `low`, `close`. min_history_bars: 2.
//
// Where the paths part: after the day-end bar the per-bar path holds while the full-range
// pass still marks breakouts; a session whose bars all lie in the range gets the day-end
// exit only per bar, one whose first bar is already past the end time only in full range;
// a missing opening high (low) blocks upward (downward) breakouts per bar, while the full
// range skips missing values; a session of more than 1000 bars starts its range later per
// bar. A range_minutes of 0 or less gives no opening range: no breakouts on either path.
class OpeningRangeBreakoutStrategy : public SessionAnchoredMixin, public OpeningRangeBreakoutParams {
 public:
  // Throws std::invalid_argument for a direction outside "long", "short", "both" or an
  // end time that is not a time of day.
  explicit OpeningRangeBreakoutStrategy(OpeningRangeBreakoutParams params = {});

  std::string generate_signal(const std::string& symbol, const BarFrame& historical_data) override;
  std::string generate_signal(const std::string& symbol, const Table& historical_data,
                              const Zone& zone = Zone::utc()) const;
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data, const Zone& zone = Zone::utc()) const;
  bool _precompute_signals_ok() const override { return true; }

  Duration _end_t{};      // session_end_time as time since midnight
  int _end_minute = 0;    // its hour * 60 + minute
};

// ---- Gap ----

struct GapParams {
  double gap_threshold_pct = 1.5;  // smallest absolute gap that fires, in percent
  bool trade_fade = false;         // false: follow the gap; true: fade it
};

// On a session's first bar, compares its open with the previous session's last close (the
// nearest earlier date in the table): a gap of at least gap_threshold_pct percent either
// way buys a gap up and sells a gap down, or the opposite with trade_fade. A gap of exactly
// 0 is not a gap up. A previous close of 0, or a gap that is not a number (a missing close
// or open), signals nothing. Entries only. Reads `open`, `close`. min_history_bars: 2.
//
// Where the paths part: per bar the previous close is the last row's close of the previous
// session and the open that of the session's first row, as they are; the full range takes
// the last close and first open that are present.
class GapStrategy : public SessionAnchoredMixin, public GapParams {
 public:
  explicit GapStrategy(GapParams params = {});

  std::string generate_signal(const std::string& symbol, const BarFrame& historical_data) override;
  std::string generate_signal(const std::string& symbol, const Table& historical_data,
                              const Zone& zone = Zone::utc()) const;
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data, const Zone& zone = Zone::utc()) const;
};

// ---- Session VWAP ----

struct VWAPIntradayParams {
  double threshold_pct = 0.5;          // half-width of the inside zone, percent of the VWAP
  std::string direction = "reversion"; // "reversion" or "trend"
};

// Volume-weighted average of the close that restarts every session (volumes below 0 count
// as 0); a bar is in the lower zone when its close lies threshold_pct percent or more below
// it, in the upper zone when that much above, else inside. A bar signals the value of its
// zone (reversion: lower +1, upper -1; trend: the opposite; inside 0) when that value
// differs from the previous bar's. Reads `close`, `volume`; the full range keeps `vwap`.
// min_history_bars: 2.
//
// Where the paths part: per bar the first bar of a session always holds and a missing close
// or volume holds the rest of the session; the full range compares a session's first bar
// with the previous session's last and steps over missing values. With threshold_pct <= 0
// the zones overlap: +1 wins per bar, -1 in full range.
class VWAPIntradayStrategy : public SessionAnchoredMixin, public VWAPIntradayParams {
 public:
  // Throws std::invalid_argument for a direction other than "reversion" or "trend".
  explicit VWAPIntradayStrategy(VWAPIntradayParams params = {});

  std::string generate_signal(const std::string& symbol, const BarFrame& historical_data) override;
  std::string generate_signal(const std::string& symbol, const Table& historical_data,
                              const Zone& zone = Zone::utc()) const;
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data, const Zone& zone = Zone::utc()) const;
};

// ---- Time-of-day momentum ----

struct TimeOfDayMomentumParams {
  std::string entry_time = "14:30";  // in the zone of `ts`
  std::string exit_time = "15:15";
  std::string direction = "long";    // "long" or "short"
  int lookback_bars = 5;             // 0 or more
};

// On the session's first bar at or after entry_time, with momentum = its close minus the
// close lookback_bars bars earlier in the same session (none when the session has fewer
// bars before it): "long" buys when the momentum is above 0, "short" sells when it is a
// number not above 0. On the session's first bar at or after exit_time: "SELL" for "long",
// "BUY" for "short"; the exit wins a bar that is both. Reads `close`.
// min_history_bars: lookback_bars + 2.
//
// Where the paths part: clock settings with seconds (per bar a whole minute counts as
// reached), and sessions of more than 1000 bars up to the row.
class TimeOfDayMomentumStrategy : public SessionAnchoredMixin, public TimeOfDayMomentumParams {
 public:
  // Throws std::invalid_argument for a direction other than "long" or "short", a negative
  // lookback_bars, or a clock setting that is not a time of day.
  explicit TimeOfDayMomentumStrategy(TimeOfDayMomentumParams params = {});

  std::string generate_signal(const std::string& symbol, const BarFrame& historical_data) override;
  std::string generate_signal(const std::string& symbol, const Table& historical_data,
                              const Zone& zone = Zone::utc()) const;
  SignalFrame generate_signals(const BarFrame& historical_data) override;
  SignalFrame generate_signals(const Table& historical_data, const Zone& zone = Zone::utc()) const;

  Duration _entry_t{};
  Duration _exit_t{};
  int _entry_minute = 0;
  int _exit_minute = 0;
};

// A clock setting as time since midnight: "HH:MM", "HH:MM:SS" or "HH:MM:SS.ffffff" on the
// 24-hour clock. Throws std::invalid_argument naming `field` and the text otherwise.
Duration parse_clock_setting(std::string_view text, std::string_view field);

}  // namespace stelvo::trader_core::strategies::intraday
