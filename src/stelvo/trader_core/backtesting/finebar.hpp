// Fill resolution for backtests: the fill rules that judge one bar of any length, the
// volume cap, the 1-minute replay of one backtest bar (`FinebarReplayEngine`) and the bar
// positions next to the candle source's known data gaps.
//
// The rules serve at two grains. With fine-bar resolution off the backtest engine applies
// them to each whole backtest bar; with it on the resolvers apply them to each 1-minute bar
// inside that bar, in time order. A window without 1-minute data is replayed as one
// synthetic row made of the outer bar, which gives exactly the whole-bar rules.
//
// Times: the replay compares naive UTC instants (a zoned time is converted to UTC, a naive
// one is read as UTC); the gap functions take each bar's calendar date as stored.
//
// Threads: everything runs in the caller's thread; an engine is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/trader_core/data/candle_frame.hpp"

namespace stelvo::trader_core::backtesting::finebar {

using common::datetime::Date;
using common::datetime::DateTime;
using common::datetime::Duration;
using common::datetime::Instant;
using common::datetime::Zone;
using data::candle_frame::CandleFrame;
using data::candle_frame::CandleFrameMap;

// ---- Fill rules of one bar --------------------------------------------------------------
// Each returns the fill price, or nothing when the level does not fill on the bar. The
// conditions compare inclusively, the price choice strictly; a NaN never fills.

// Buy limit L: fills when low <= L, at the open when the bar opens below L, else at L.
std::optional<double> _limit_buy_fill(double open_, double low, double limit_price);
// Sell limit L: fills when high >= L, at the open when the bar opens above L, else at L.
std::optional<double> _limit_sell_fill(double open_, double high, double limit_price);
// Stop-market sell T: fills when low <= T, at the open when the bar gaps below T, else at T.
std::optional<double> _stop_market_sell_fill(double open_, double low, double trigger_price);
// Stop-limit sell (T, L): fills at L when low <= T and the open is at or above L.
std::optional<double> _stop_limit_sell_fill(double open_, double low, double trigger_price,
                                            double limit_price);
// Stop-limit buy (T, L) judged on one whole bar: fills at L when high >= T and the open is
// at or below L.
std::optional<double> _stop_limit_buy_fill(double open_, double high, double trigger_price,
                                           double limit_price);

// Shares of an order with `remaining_qty` open that may fill on one bar: all of them when
// caps are off or the volume is absent, NaN, zero or negative; otherwise
// max(0, min(remaining_qty, trunc(volume × participation_rate))).
// Throws std::invalid_argument naming the values when that product is not finite.
std::int64_t apply_volume_cap(std::int64_t remaining_qty, std::optional<double> volume,
                              bool use_caps, double participation_rate);

// ---- Outer-bar durations -----------------------------------------------------------------
// Length of one bar per interval text (frozen, nine entries; "1M" is 31 days and "1Y" 366,
// fixed lengths; there is no "4h"). Lookup by find(); nothing is defaulted.
struct IntervalDuration {
  std::string_view interval;
  Duration length;
};
extern const std::vector<IntervalDuration> _INTERVAL_TIMEDELTA;
// The duration of `interval`, or nothing when it has no entry.
std::optional<Duration> interval_duration(std::string_view interval);

// ---- Time ----------------------------------------------------------------------------------
// The instant of `ts` as naive UTC: a zoned value converted to UTC, a naive one unchanged.
Instant _to_naive_utc(const DateTime& ts);
// Same for ISO-8601 text. Throws std::invalid_argument quoting text that is no time.
Instant _to_naive_utc(std::string_view ts);

// ---- Data gaps -----------------------------------------------------------------------------
using GapRange = std::pair<Date, Date>;

// First row on or after each gap start: position p + 1 of each neighbouring pair (p, p + 1)
// whose days differ and enclose a gap start (earlier day < start <= later day). Ascending.
// `days` is each bar's calendar date as stored, in row order.
std::vector<std::size_t> compute_gap_boundary_indices(std::span<const Date> days,
                                                      std::span<const GapRange> gap_ranges);
// The row before each boundary: the last row strictly before a gap starts.
std::set<std::size_t> compute_gap_forced_exit_indices(std::span<const Date> days,
                                                      std::span<const GapRange> gap_ranges);
// The calendar date of each time read on the wall clock of `zone` (how a bar table in that
// zone stores its days).
std::vector<Date> bar_days(std::span<const Instant> ts, const Zone& zone);

// ---- Replay --------------------------------------------------------------------------------
// The kind of a pending buy entry (frozen texts "BUY_LIMIT", "BUY_STOP_LIMIT").
enum class OrderKind { BUY_LIMIT, BUY_STOP_LIMIT };
// Throws std::invalid_argument quoting an unknown text.
OrderKind parse_order_kind(std::string_view text);
std::string_view order_kind_text(OrderKind kind);

// One fill inside an outer bar. `ts` is the 1-minute row's time (naive UTC) or the caller's
// fallback time unchanged; `leg` is "SL" or "TP" for bracket exits, empty for entries.
struct FillEvent {
  double price = 0.0;
  std::int64_t qty = 0;
  DateTime ts{};
  std::string leg{};
  bool operator==(const FillEvent&) const = default;
};

// The 1-minute rows of one symbol inside one outer bar: positions [first, last) of the
// engine's reference table (never empty). A view: valid while the engine lives and loads
// nothing new.
struct SubbarFrame {
  const CandleFrame* table = nullptr;
  const std::vector<Instant>* ts = nullptr;
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t size() const { return last - first; }
};

// Loads 1-minute candles: (symbols, first date "YYYY-MM-DD", last date, interval "1m").
using CandleLoader = std::function<CandleFrameMap(const std::vector<std::string>& symbols,
                                                  const std::string& start,
                                                  const std::string& end,
                                                  const std::string& interval)>;
// The candle database source's get_historical_data.
CandleLoader database_candle_loader();

// Owns a backtest's 1-minute reference data and resolves entries and brackets on it. Owned
// by the backtest engine; keeps no per-order state.
class FinebarReplayEngine {
 public:
  // `gap_ranges` and `coverage_start` are the candle source's (get_gap_ranges(),
  // INTRADAY_COVERAGE_START). `loader` fetches the candles; an empty one means the candle
  // source is not available, and load() then fails.
  FinebarReplayEngine(std::vector<GapRange> gap_ranges, Date coverage_start,
                      CandleLoader loader = database_candle_loader());

  // Fetches the 1-minute candles of `symbols` for the calendar dates of `start` to `end`
  // (as written, no zone conversion) and keeps one sorted reference table per symbol that
  // has rows, replacing an earlier one. Sets globally_available. Throws DataProviderError
  // when no loader is bound; the loader's failures pass through, state unchanged.
  void load(const std::vector<std::string>& symbols, const DateTime& start, const DateTime& end);

  // The rows of `symbol` with window_start <= ts < window_end, or nothing (use the outer
  // bar). An empty window inside coverage prints one "[finebar]" console line per symbol and
  // UTC start date.
  std::optional<SubbarFrame> get_subbars(const std::string& symbol, const DateTime& window_start,
                                         const DateTime& window_end);
  bool _available_for_window(const std::string& symbol, const DateTime& window_start,
                             const DateTime& window_end) const;

  // Walks a pending buy entry over the outer bar's minute rows (or its fallback row).
  // A stop-limit buy turns into a resting limit on the row whose high reaches the trigger;
  // on that row it fills at the larger of the open and the trigger when that is at or below
  // the limit (the price can not have traded below the trigger after it was reached), and
  // from the next row on by the limit rule. Returns the fills and the trigger flag.
  std::pair<std::vector<FillEvent>, bool> resolve_entry_order(
      const std::string& symbol, OrderKind order_kind, double limit_price,
      std::optional<double> stop_trigger_price, bool stop_triggered, std::int64_t remaining_qty,
      const DateTime& window_start, const DateTime& window_end, double fallback_o,
      double fallback_h, double fallback_l, double fallback_c, const DateTime& fallback_ts,
      bool use_volume_caps, double participation_rate);
  // Same, appending to `fills` (cleared first) so a caller can reuse its buffer.
  bool resolve_entry_order_into(std::vector<FillEvent>& fills, const std::string& symbol,
                                OrderKind order_kind, double limit_price,
                                std::optional<double> stop_trigger_price, bool stop_triggered,
                                std::int64_t remaining_qty, const DateTime& window_start,
                                const DateTime& window_end, double fallback_o,
                                double fallback_h, double fallback_l, double fallback_c,
                                const DateTime& fallback_ts, bool use_volume_caps,
                                double participation_rate);

  // Walks the exit bracket of a long position: stop-loss as a stop-market sell, take-profit
  // as a limit sell; when both fill on one row, "OPEN_TO_CLOSE_DIRECTION" picks the take-
  // profit when close >= open, any other policy the stop-loss. Once a leg filled, the other
  // is cancelled for the rest of the walk.
  std::vector<FillEvent> resolve_bracket_exit(
      const std::string& symbol, std::optional<double> sl_price, std::optional<double> tp_price,
      std::int64_t remaining_qty, const DateTime& window_start, const DateTime& window_end,
      double fallback_o, double fallback_h, double fallback_l, double fallback_c,
      const DateTime& fallback_ts, bool use_volume_caps, double participation_rate,
      std::string_view same_minute_conflict);
  void resolve_bracket_exit_into(std::vector<FillEvent>& fills, const std::string& symbol,
                                 std::optional<double> sl_price, std::optional<double> tp_price,
                                 std::int64_t remaining_qty, const DateTime& window_start,
                                 const DateTime& window_end, double fallback_o,
                                 double fallback_h, double fallback_l, double fallback_c,
                                 const DateTime& fallback_ts, bool use_volume_caps,
                                 double participation_rate,
                                 std::string_view same_minute_conflict);

  // False until a load() completed, then true for good.
  bool globally_available = false;

  // The reference table of `symbol` (with its `ts` array), or null.
  const CandleFrame* reference_table(const std::string& symbol) const;

 private:
  struct Reference {
    CandleFrame table;
    std::vector<Instant> ts;
  };
  const std::vector<GapRange> _gap_ranges;
  const Date _coverage_start;
  const CandleLoader loader_;
  std::map<std::string, Reference> _cache;
  std::set<std::pair<std::string, std::string>> _warned;
};

}  // namespace stelvo::trader_core::backtesting::finebar
