// The two walks of FinebarReplayEngine over the minute rows of one outer bar.
#include <cmath>
#include <limits>

#include "stelvo/trader_core/backtesting/finebar.hpp"

namespace stelvo::trader_core::backtesting::finebar {

namespace {

// Stands for a price that is not there. An ordered comparison with NaN is false, so such a level
// fails a >= or <= test without a separate flag.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One replay row, read in place from the sub-bar view or from the fallback values.
struct Rows {
  // Null selects the fallback values, which then act as a single row. The pointer is not owned:
  // both walks point it into their local get_subbars result, which has to outlive this object.
  const SubbarFrame* sub = nullptr;
  double o = kNaN, h = kNaN, l = kNaN, c = kNaN;
  // Read by time() when there is no sub-bar view, so it must be set whenever sub is null.
  const DateTime* fallback_ts = nullptr;

  std::size_t size() const { return sub ? sub->size() : 1; }
  double open(std::size_t i) const { return sub ? sub->table->open[sub->first + i] : o; }
  double high(std::size_t i) const { return sub ? sub->table->high[sub->first + i] : h; }
  double low(std::size_t i) const { return sub ? sub->table->low[sub->first + i] : l; }
  double close(std::size_t i) const { return sub ? sub->table->close[sub->first + i] : c; }
  // Empty both for the fallback row and for a minute stored without volume, so apply_volume_cap
  // has to handle a missing volume.
  std::optional<double> volume(std::size_t i) const {
    if (!sub) return std::nullopt;
    const auto& v = sub->table->volume[sub->first + i];
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  }
  // The instant's tick count is relabelled as local time with no zone shift, so a row stored as
  // 09:15 comes out as 09:15.
  DateTime time(std::size_t i) const {
    if (!sub) return *fallback_ts;
    const Instant t = (*sub->ts)[sub->first + i];
    return DateTime::from_local(common::datetime::LocalTime{t.time_since_epoch()});
  }
};

}  // namespace

std::pair<std::vector<FillEvent>, bool> FinebarReplayEngine::resolve_entry_order(
    const std::string& symbol, OrderKind order_kind, double limit_price,
    std::optional<double> stop_trigger_price, bool stop_triggered, std::int64_t remaining_qty,
    const DateTime& window_start, const DateTime& window_end, double fallback_o,
    double fallback_h, double fallback_l, double fallback_c, const DateTime& fallback_ts,
    bool use_volume_caps, double participation_rate) {
  std::vector<FillEvent> fills;
  const bool triggered = resolve_entry_order_into(
      fills, symbol, order_kind, limit_price, stop_trigger_price, stop_triggered, remaining_qty,
      window_start, window_end, fallback_o, fallback_h, fallback_l, fallback_c, fallback_ts,
      use_volume_caps, participation_rate);
  return {std::move(fills), triggered};
}

// Walks the rows in time order, filling up to remaining_qty, and returns whether the stop has been
// triggered. The caller passes that flag back as stop_triggered to carry the state into another
// window. Old contents of fills are dropped first.
bool FinebarReplayEngine::resolve_entry_order_into(
    std::vector<FillEvent>& fills, const std::string& symbol, OrderKind order_kind,
    double limit_price, std::optional<double> stop_trigger_price, bool stop_triggered,
    std::int64_t remaining_qty, const DateTime& window_start, const DateTime& window_end,
    double fallback_o, double fallback_h, double fallback_l, double fallback_c,
    const DateTime& fallback_ts, bool use_volume_caps, double participation_rate) {
  fills.clear();
  if (remaining_qty <= 0) return stop_triggered;
  const auto sub = get_subbars(symbol, window_start, window_end);
  Rows rows{sub ? &*sub : nullptr, fallback_o, fallback_h, fallback_l, fallback_c, &fallback_ts};
  std::int64_t remaining = remaining_qty;
  bool triggered = stop_triggered;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (remaining <= 0) break;
    std::optional<double> price;
    // The trigger is tested until it is first reached; later rows take the plain limit branch.
    // With trigger 100 and limit 101, a row opening at 102 sets triggered but gives no price, and
    // the next row can fill as an ordinary limit buy.
    if (order_kind == OrderKind::BUY_STOP_LIMIT && !triggered) {
      // Written as a negated >= so that a NaN high skips the row too. A stop order without a
      // trigger price skips them all.
      if (!stop_trigger_price || !(rows.high(i) >= *stop_trigger_price)) continue;
      triggered = true;
      // On the row that reaches the trigger, nothing traded at or above it before the open
      // can have been bought: the fill is the open when the row opened above the trigger,
      // else the trigger, and only while that is within the limit.
      const double at = std::max(rows.open(i), *stop_trigger_price);
      if (at <= limit_price) price = at;
    } else {
      price = _limit_buy_fill(rows.open(i), rows.low(i), limit_price);
    }
    if (!price) continue;
    const std::int64_t qty =
        apply_volume_cap(remaining, rows.volume(i), use_volume_caps, participation_rate);
    // A row whose cap leaves nothing is passed over, but a trigger it reached stays set and the
    // quantity waits for later rows.
    if (qty <= 0) continue;
    fills.push_back(FillEvent{*price, qty, rows.time(i), {}});
    remaining -= qty;
  }
  return triggered;
}

std::vector<FillEvent> FinebarReplayEngine::resolve_bracket_exit(
    const std::string& symbol, std::optional<double> sl_price, std::optional<double> tp_price,
    std::int64_t remaining_qty, const DateTime& window_start, const DateTime& window_end,
    double fallback_o, double fallback_h, double fallback_l, double fallback_c,
    const DateTime& fallback_ts, bool use_volume_caps, double participation_rate,
    std::string_view same_minute_conflict) {
  std::vector<FillEvent> fills;
  resolve_bracket_exit_into(fills, symbol, sl_price, tp_price, remaining_qty, window_start,
                            window_end, fallback_o, fallback_h, fallback_l, fallback_c,
                            fallback_ts, use_volume_caps, participation_rate,
                            same_minute_conflict);
  return fills;
}

// Walks the rows with both exit levels live until one fills. That first fill cancels the other
// level, and what is left can then leave only by the same leg.
void FinebarReplayEngine::resolve_bracket_exit_into(
    std::vector<FillEvent>& fills, const std::string& symbol, std::optional<double> sl_price,
    std::optional<double> tp_price, std::int64_t remaining_qty, const DateTime& window_start,
    const DateTime& window_end, double fallback_o, double fallback_h, double fallback_l,
    double fallback_c, const DateTime& fallback_ts, bool use_volume_caps,
    double participation_rate, std::string_view same_minute_conflict) {
  fills.clear();
  if (remaining_qty <= 0 || (!sl_price && !tp_price)) return;
  const auto sub = get_subbars(symbol, window_start, window_end);
  Rows rows{sub ? &*sub : nullptr, fallback_o, fallback_h, fallback_l, fallback_c, &fallback_ts};
  // An absent or cancelled level is NaN, which never fills.
  double stop = sl_price.value_or(kNaN);
  double target = tp_price.value_or(kNaN);
  std::int64_t remaining = remaining_qty;
  // Any other text means that the stop wins when a row reaches both levels.
  const bool by_direction = same_minute_conflict == "OPEN_TO_CLOSE_DIRECTION";
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (remaining <= 0) break;
    const double o = rows.open(i);
    const auto stop_fill = _stop_market_sell_fill(o, rows.low(i), stop);
    const auto target_fill = _limit_sell_fill(o, rows.high(i), target);
    const char* leg = nullptr;
    double price = 0.0;
    // Both levels lie within this row and the order of touch is unknown. By direction, open 100
    // and close 103 take the target; open 100 and close 97 take the stop. A close equal to the
    // open counts as up.
    if (stop_fill && target_fill) {
      if (by_direction && rows.close(i) >= o) {
        leg = "TP";
        price = *target_fill;
      } else {
        leg = "SL";
        price = *stop_fill;
      }
    } else if (stop_fill) {
      leg = "SL";
      price = *stop_fill;
    } else if (target_fill) {
      leg = "TP";
      price = *target_fill;
    } else {
      continue;
    }
    const std::int64_t qty =
        apply_volume_cap(remaining, rows.volume(i), use_volume_caps, participation_rate);
    // Skipping here comes before the cancelling below, so a row that reached a level but could
    // sell nothing leaves both levels live.
    if (qty <= 0) continue;
    fills.push_back(FillEvent{price, qty, rows.time(i), leg});
    remaining -= qty;
    // The first letter tells the legs apart, so the SL and TP texts above cannot be renamed
    // without changing this test. Repeating the cancel after a further partial fill does no harm.
    if (leg[0] == 'S') {
      target = kNaN;
    } else {
      stop = kNaN;
    }
  }
}

}  // namespace stelvo::trader_core::backtesting::finebar
