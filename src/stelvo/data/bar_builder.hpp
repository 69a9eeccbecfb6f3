// The bar builder: turns the live tick stream into time-aligned OHLCV bars, one open bar
// per symbol and a bounded history of closed bars per symbol, which the strategies read.
//
// A bar closes only when a tick of the same symbol arrives in a later interval: there is
// no timer, no bar for an interval without ticks, and a symbol's last bar of the day
// stays open until its next tick or `force_close_all_bars`.
//
// Bar edges. Bars are aligned on the minutes since midnight of the tick's own zone (UTC
// for the stream provider's ticks): a bar starts at floor(minute_of_day / interval) ×
// interval. So 15 gives :00, :15, :30 and :45; 120 gives two-hour bars from midnight; an
// interval that does not divide the day (7) gives bars of its own length, the last bar
// of each day cut short at midnight; 1440 or more gives one bar per day.
//
// Logs through the logger "stelvo.data.bar_builder" (looked up at construction).
//
// Thread-safety: none. The stream provider and the engine use a builder from the event
// loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/data/bar_records.hpp"
#include "stelvo/platform/frames.hpp"

namespace spdlog {
class logger;
}

namespace stelvo::data::bar_builder {

using TickData = bar_records::TickData;
using AggregatedBar = bar_records::AggregatedBar;
using common::datetime::DateTime;
using platform::frames::BarFrame;

// The open bar of one symbol; its fields mean what AggregatedBar's of the same names
// mean ("ts" being the bar start).
struct CurrentBar {
  DateTime ts;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  std::int64_t volume = 0;
  std::int64_t trades = 0;
  bool operator==(const CurrentBar&) const = default;
};

class BarBuilder {
 public:
  // Throws std::invalid_argument naming the value when interval_minutes < 1 or
  // max_history < 0. A bound of 0 keeps no closed bar (closes still return theirs).
  // Logs "BarBuilder initialized: interval={interval_minutes}m, max_history={max_history}".
  explicit BarBuilder(int interval_minutes = 15, int max_history = 500);
  BarBuilder(const BarBuilder&) = delete;
  BarBuilder& operator=(const BarBuilder&) = delete;

  int interval_minutes() const { return interval_minutes_; }
  int max_history() const { return max_history_; }

  // A symbol's handle in this builder, for callers that resolve each symbol once (the
  // stream provider, per symbol of its stream) and then hand in ticks without the
  // per-tick lookup of the symbol's text. Stable for the builder's life.
  using SymbolId = std::size_t;

  // The id of `symbol` (matched exactly as written), making its empty state when it has
  // none; the symbol then exists as if a tick had named it, without an open bar.
  SymbolId symbol_id(const std::string& symbol);

  // Folds one tick into its symbol's open bar (keyed by `tick.symbol` as it is). Returns
  // the bar this tick closed: when the tick's bar start is later than the open bar's, the
  // open bar goes to the history and the tick opens the next one. A tick of the same or
  // an earlier interval (a late tick) updates the open bar. Reads only symbol, price,
  // volume and timestamp. Throws std::invalid_argument when the tick's timestamp and the
  // open bar's start are one aware and one naive (they cannot be ordered).
  // Constant time; no allocation unless a symbol is new or a bar closes.
  std::optional<AggregatedBar> add_tick(const TickData& tick);
  // The same for the symbol `id` names (from symbol_id of this builder); `tick.symbol` is
  // not read. Constant time with no lookup at all.
  std::optional<AggregatedBar> add_tick(SymbolId id, const TickData& tick);

  // The symbol's open bar itself (it keeps changing with later ticks of its interval), or
  // null when the symbol has none. Valid until the builder is destroyed.
  const CurrentBar* get_current_bar(const std::string& symbol) const;

  // The symbol's closed bars (matched exactly as written), oldest first: all when `bars`
  // is absent or 0, the newest `bars` when positive (all when fewer are held), all but the
  // oldest -`bars` when negative. The empty frame when there are none. The frame's zone
  // is that of the newest bar (UTC for naive times, which keep their wall-clock reading on
  // the UTC time line). A new table on every call.
  BarFrame get_history(const std::string& symbol, std::optional<int> bars = std::nullopt) const;

  // The symbol's closed bars as records, in the same order and selection as get_history.
  std::vector<AggregatedBar> history_bars(const std::string& symbol,
                                          std::optional<int> bars = std::nullopt) const;

  // Appends `bars` in the given order behind the history of the upper-cased `symbol`
  // (no sorting, no de-duplication, nothing checked), dropping the oldest beyond
  // max_history, and logs "Seeded {count} historical bars for {SYMBOL}" with the number
  // given. An empty list changes nothing and logs nothing. Touches no open bar.
  void seed_history(const std::string& symbol, const std::vector<AggregatedBar>& bars);

  // Closes every open bar, in the order the symbols got them, and returns those bars
  // (each also goes to its history). Afterwards no symbol has an open bar.
  std::vector<AggregatedBar> force_close_all_bars();

  // The aligned bar start for `ts` (see Bar edges), in ts's zone.
  DateTime align_to_interval(const DateTime& ts) const;

 private:
  // A symbol as the index compares it: texts of up to 16 bytes are held whole in two
  // words, so a comparison is two word compares.
  struct Key {
    std::uint64_t hash = 0;
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;
    std::size_t size = 0;
  };

  // Fields a tick touches come first, so a tick reads one or two cache lines.
  struct SymbolState {
    Key key;
    bool has_open = false;
    bool aware = false;
    std::size_t position = 0;  // in states_
    // The open bar's edges as comparable keys: instants (µs since the epoch) for an aware
    // bar, wall-clock readings for a naive one; `offset_us` is the bar's UTC offset.
    std::int64_t offset_us = 0;
    std::int64_t start_key = 0;
    std::int64_t end_key = 0;
    CurrentBar bar;
    std::string symbol;
    std::deque<AggregatedBar> history;
  };

  // The symbol's state, made (empty) when it has none.
  SymbolState& state_for(const std::string& symbol);
  const SymbolState* find(const std::string& symbol) const;
  static Key key_of(const std::string& symbol);
  // Index of the slot holding `symbol`, or of the empty slot where it would go.
  std::size_t probe(const std::string& symbol, const Key& key) const;
  void grow_index();
  std::optional<AggregatedBar> add_tick_to(SymbolState& state, const TickData& tick);
  void reset_bar(SymbolState& state, const TickData& tick, std::int64_t start_wall_us);
  AggregatedBar close_bar(SymbolState& state);
  void append_history(SymbolState& state, AggregatedBar bar);
  // Start of the bar holding the wall-clock reading `wall_us`, as a wall-clock reading.
  std::int64_t bar_start_wall(std::int64_t wall_us) const;
  std::int64_t bar_end_wall(std::int64_t start_wall_us) const;

  const int interval_minutes_;
  const int max_history_;
  const std::int64_t interval_us_;
  const std::shared_ptr<spdlog::logger> logger_;

  // Per symbol, in the order symbols first appeared; a deque keeps references stable.
  std::deque<SymbolState> states_;
  // states_ by id (the position), one load away.
  std::vector<SymbolState*> by_id_;
  // Open-addressing index from symbol to position in states_ (the per-tick lookup;
  // a node-based map costs more than the rest of a tick). Power-of-two size, at most half
  // full; an empty slot has no state. Sixteen bytes a slot, so 500 symbols' slots stay in
  // the first-level cache.
  struct Slot {
    std::uint64_t hash = 0;
    SymbolState* state = nullptr;
  };
  std::vector<Slot> slots_;
  std::size_t slot_mask_ = 0;
  // Symbols with an open bar, in the order they got it since the last force close.
  std::vector<std::size_t> open_order_;
};

}  // namespace stelvo::data::bar_builder
