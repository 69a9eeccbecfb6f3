/*
 * Folds ticks into price bars of a fixed length, one open bar per symbol, and keeps a bounded
 * history of closed bars. A tick reaches its symbol's state through a hash index or directly by
 * id, and then either updates the open bar or closes it and starts the next. No clock drives this:
 * a bar closes when a later tick arrives or when force_close_all_bars is called. The index and
 * by_id_ hold pointers into states_, so its elements must keep their addresses as it grows. The
 * methods take no lock of their own.
 */
#include "stelvo/data/bar_builder.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/logging.hpp"
#include "stelvo/common/text.hpp"

namespace stelvo::data::bar_builder {

using common::text::ascii_upper;

namespace {

constexpr const char* kLoggerName = "stelvo.data.bar_builder";
constexpr std::int64_t kMinuteUs = 60'000'000;
constexpr std::int64_t kDayUs = 1440 * kMinuteUs;

std::shared_ptr<spdlog::logger> module_logger() {
  return common::logging::module_logger(kLoggerName);
}

// Division in C++ rounds toward zero, which would put times before 1970 on the wrong day. Here -1
// / 10 gives q = 0 with remainder -1, and the differing signs lower it to -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::uint64_t mix(std::uint64_t h) {
  // MurmurHash3's finaliser: every input bit reaches the low bits the index masks.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

std::int64_t wall_us(const DateTime& ts) { return ts.local().time_since_epoch().count(); }

// The UTC offset in µs (0 for a naive time), taken as wall clock minus instant: reading
// it through utcoffset()'s optional costs a store-forwarding stall per tick.
std::int64_t offset_us(const DateTime& ts) {
  // For 10:00 at +02:00 the instant is 08:00, so the result is two hours, 7,200,000,000 µs.
  return ts.is_aware() ? wall_us(ts) - ts.instant().time_since_epoch().count() : 0;
}

common::datetime::Instant frame_instant(const DateTime& ts) {
  if (ts.is_aware()) return ts.instant();
  // A naive time keeps its wall-clock reading on the UTC line (the frame's zone is UTC).
  return common::datetime::Instant(ts.local().time_since_epoch());
}

// [first, size) of a history of `size` bars for the requested count.
std::size_t first_of(std::size_t size, std::optional<int> bars) {
  // For 5 bars: no count or 0 starts at 0 (all), 2 starts at 3 (the newest two), -2 starts at 2
  // (all but the oldest two), and -10 starts at 5 (none).
  if (!bars || *bars == 0) return 0;
  if (*bars > 0) return size - std::min<std::size_t>(size, static_cast<std::size_t>(*bars));
  // Widened before the sign change, because the smallest int has no positive counterpart.
  return std::min<std::size_t>(size, static_cast<std::size_t>(-static_cast<std::int64_t>(*bars)));
}

}  // namespace

BarBuilder::BarBuilder(int interval_minutes, int max_history)
    : interval_minutes_(interval_minutes),
      max_history_(max_history),
      interval_us_(static_cast<std::int64_t>(interval_minutes) * kMinuteUs),
      logger_(module_logger()) {
  // bar_start_wall divides by the interval, so zero must never get past here.
  if (interval_minutes < 1) {
    throw std::invalid_argument(
        fmt::format("interval_minutes must be at least 1, got {}", interval_minutes));
  }
  // append_history casts this to an unsigned size, where a negative value would become a huge
  // limit.
  if (max_history < 0) {
    throw std::invalid_argument(fmt::format("max_history must not be negative, got {}", max_history));
  }
  logger_->info("BarBuilder initialized: interval={}m, max_history={}", interval_minutes, max_history);
}

// The grid restarts at each local midnight. With 7 minutes, 10:00 is minute 600, 600 / 7 = 85, and
// the bar starts at minute 595, 09:55.
std::int64_t BarBuilder::bar_start_wall(std::int64_t wall) const {
  const std::int64_t day_start = floor_div(wall, kDayUs) * kDayUs;
  const std::int64_t into_day = wall - day_start;
  return day_start + (into_day / interval_us_) * interval_us_;
}

std::int64_t BarBuilder::bar_end_wall(std::int64_t start_wall) const {
  const std::int64_t next_day = (floor_div(start_wall, kDayUs) + 1) * kDayUs;
  // The day's last bar is cut at midnight: with 7 minutes it starts at 23:55 and ends at 24:00,
  // not at 00:02.
  return std::min(start_wall + interval_us_, next_day);
}

DateTime BarBuilder::align_to_interval(const DateTime& ts) const {
  const std::int64_t start = bar_start_wall(wall_us(ts));
  return DateTime::from_local(common::datetime::LocalTime(common::datetime::Duration(start)), ts.zone());
}

// Packs a symbol of up to 16 bytes into two words, so that comparing keys needs no look at the
// text. A longer one gets only a hash, and probe compares its text.
BarBuilder::Key BarBuilder::key_of(const std::string& symbol) {
  Key key;
  const std::size_t n = symbol.size();
  key.size = n;
  if (n <= 16 && symbol.capacity() >= 15) {
    // A std::string holds capacity() + 1 readable bytes, here at least 16: two fixed
    // loads, then the bytes past the text are masked off.
    std::memcpy(&key.w0, symbol.data(), 8);
    std::memcpy(&key.w1, symbol.data() + 8, 8);
    // The guard for 8 is needed because shifting a 64-bit value by 64 is undefined. For "AAPL" the
    // mask keeps the low 4 bytes of w0, and w1 becomes 0; this relies on little-endian order,
    // where the first character is the lowest byte.
    auto low_bytes = [](std::size_t k) { return k >= 8 ? ~0ULL : (1ULL << (8 * k)) - 1; };
    key.w0 &= low_bytes(n);
    key.w1 = n > 8 ? key.w1 & low_bytes(n - 8) : 0;
    key.hash = mix(key.w0 * 0x9E3779B97F4A7C15ULL ^ key.w1 * 0xC2B2AE3D27D4EB4FULL ^ n);
    return key;
  }
  std::uint64_t h = n;
  for (unsigned char c : symbol) h = h * 0x100000001B3ULL ^ c;
  key.hash = mix(h);
  key.size = n + 17;  // never equal to a short key's size; compared by text below
  return key;
}

// Linear probing: returns the symbol's slot, or the empty slot where it would go. It needs a
// non-empty table and ends because state_for keeps at least half the slots free. Entries are never
// removed, so an empty slot proves absence.
std::size_t BarBuilder::probe(const std::string& symbol, const Key& key) const {
  for (std::size_t i = key.hash & slot_mask_;; i = (i + 1) & slot_mask_) {
    const Slot& slot = slots_[i];
    if (slot.state == nullptr) return i;
    // The hash copy in the slot settles most mismatches without following the pointer to the
    // state.
    if (slot.hash != key.hash) continue;
    const Key& held = slot.state->key;
    if (held.size != key.size) continue;
    if (key.size <= 16 ? held.w0 == key.w0 && held.w1 == key.w1 : slot.state->symbol == symbol) return i;
  }
}

void BarBuilder::grow_index() {
  std::vector<Slot> old = std::move(slots_);
  // Starting at 64 and doubling keeps the size a power of two, which the mask needs.
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  slot_mask_ = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.state == nullptr) continue;
    // The stored hash is enough: the old entries are all distinct, so each takes the first free
    // slot without comparing text.
    std::size_t i = slot.hash & slot_mask_;
    while (slots_[i].state != nullptr) i = (i + 1) & slot_mask_;
    slots_[i] = slot;
  }
}

BarBuilder::SymbolState& BarBuilder::state_for(const std::string& symbol) {
  if (slots_.empty()) grow_index();
  const Key key = key_of(symbol);
  std::size_t at = probe(symbol, key);
  if (slots_[at].state == nullptr) {
    // Counts the symbol about to be added: with 64 slots, the 33rd gives 66 > 64 and the table
    // doubles first.
    if ((states_.size() + 1) * 2 > slots_.size()) {
      grow_index();
      // Growing moved the slots, so the earlier index no longer holds.
      at = probe(symbol, key);
    }
    SymbolState& st = states_.emplace_back();
    st.key = key;
    st.symbol = symbol;
    // Position in both states_ and by_id_, which grow together; it is the id that symbol_id hands
    // out.
    st.position = states_.size() - 1;
    by_id_.push_back(&st);
    slots_[at] = Slot{key.hash, &st};
  }
  return *slots_[at].state;
}

// Unlike state_for, this never registers a symbol; an unknown one gives null.
const BarBuilder::SymbolState* BarBuilder::find(const std::string& symbol) const {
  if (slots_.empty()) return nullptr;
  return slots_[probe(symbol, key_of(symbol))].state;
}

BarBuilder::SymbolId BarBuilder::symbol_id(const std::string& symbol) { return state_for(symbol).position; }

std::optional<AggregatedBar> BarBuilder::add_tick(const TickData& tick) { return add_tick_to(state_for(tick.symbol), tick); }

// The id is not range-checked and tick.symbol is not compared with it, so it must come from
// symbol_id of this same builder.
std::optional<AggregatedBar> BarBuilder::add_tick(SymbolId id, const TickData& tick) { return add_tick_to(*by_id_[id], tick); }

std::optional<AggregatedBar> BarBuilder::add_tick_to(SymbolState& st, const TickData& tick) {
  const DateTime& ts = tick.timestamp;
  const std::int64_t wall = wall_us(ts);
  const bool aware = ts.is_aware();
  const std::int64_t offset = offset_us(ts);

  if (!st.has_open) {
    reset_bar(st, tick, bar_start_wall(wall));
    // Reached only while no bar is open, and has_open is cleared only by force_close_all_bars,
    // which empties the list too. A symbol therefore stands here at most once.
    open_order_.push_back(st.position);
    return std::nullopt;
  }
  // Checked before anything is changed, so the open bar survives the exception intact.
  if (aware != st.aware) {
    throw std::invalid_argument(fmt::format(
        "The tick of {} at {} cannot be placed against the open bar starting {}: one time has a "
        "zone and the other has none.",
        st.symbol, ts.isoformat(), st.bar.ts.isoformat()));
  }
  // Fast path: a tick in the open bar's zone before the bar's end belongs to it (a late
  // tick of an earlier interval is folded in too).
  if (offset != st.offset_us || wall - offset >= st.end_key) {
    const std::int64_t start_wall = bar_start_wall(wall);
    // With 5-minute bars and 10:00 open, a tick at 10:17 closes it and opens 10:15; the intervals
    // between get no bar. A tick in another zone that falls in the same interval is not later and
    // is folded in below.
    if (start_wall - offset > st.start_key) {
      // Has to come before reset_bar, which overwrites the open bar.
      AggregatedBar closed = close_bar(st);
      reset_bar(st, tick, start_wall);
      return closed;
    }
  }
  CurrentBar& bar = st.bar;
  // Strict comparisons: an equal price or a NaN leaves the bound as it was.
  if (tick.price > bar.high) bar.high = tick.price;
  if (tick.price < bar.low) bar.low = tick.price;
  // Follows arrival order, so a late tick sets the close as well.
  bar.close = tick.price;
  bar.volume += tick.volume;
  bar.trades += 1;
  return std::nullopt;
}

void BarBuilder::reset_bar(SymbolState& st, const TickData& tick, std::int64_t start_wall) {
  const auto& zone = tick.timestamp.zone();
  st.bar = CurrentBar{
      .ts = DateTime::from_local(common::datetime::LocalTime(common::datetime::Duration(start_wall)), zone),
      .open = tick.price,
      .high = tick.price,
      .low = tick.price,
      .close = tick.price,
      .volume = tick.volume,
      .trades = 1,
  };
  st.has_open = true;
  st.aware = zone.has_value();
  st.offset_us = st.aware ? offset_us(tick.timestamp) : 0;
  // Taken at the bar's start, since a zone's offset there may differ from the one at the tick.
  // Both keys are instants for aware times and plain wall-clock values for naive ones.
  const std::int64_t bar_offset = st.aware ? offset_us(st.bar.ts) : 0;
  st.start_key = start_wall - bar_offset;
  st.end_key = bar_end_wall(start_wall) - bar_offset;
}

void BarBuilder::append_history(SymbolState& st, AggregatedBar bar) {
  if (max_history_ == 0) return;
  // One pop is enough, as bars arrive singly. With a limit of 3, seeding 5 bars leaves the last 3.
  if (st.history.size() >= static_cast<std::size_t>(max_history_)) st.history.pop_front();
  st.history.push_back(std::move(bar));
}

// Copies the open bar out and records it but leaves has_open set; the caller must then reset the
// bar or clear the flag. The bar is returned even when max_history_ is 0.
AggregatedBar BarBuilder::close_bar(SymbolState& st) {
  const CurrentBar& cur = st.bar;
  AggregatedBar bar{
      .symbol = st.symbol,
      .timestamp = cur.ts,
      .open = cur.open,
      .high = cur.high,
      .low = cur.low,
      .close = cur.close,
      .volume = cur.volume,
      .trades = cur.trades,
  };
  // Spares the timestamp formatting when debug output is off.
  if (logger_->should_log(spdlog::level::debug)) {
    logger_->debug("Bar closed: {} @ {} | O:{:.2f} H:{:.2f} L:{:.2f} C:{:.2f} V:{}", bar.symbol,
                   bar.timestamp.isoformat(' '), bar.open, bar.high, bar.low, bar.close, bar.volume);
  }
  append_history(st, bar);
  return bar;
}

// The pointer leads to the live bar: later ticks change what it shows.
const CurrentBar* BarBuilder::get_current_bar(const std::string& symbol) const {
  const SymbolState* st = find(symbol);
  return st != nullptr && st->has_open ? &st->bar : nullptr;
}

std::vector<AggregatedBar> BarBuilder::history_bars(const std::string& symbol, std::optional<int> bars) const {
  const SymbolState* st = find(symbol);
  if (st == nullptr) return {};
  const std::size_t first = first_of(st->history.size(), bars);
  return std::vector<AggregatedBar>(st->history.begin() + static_cast<std::ptrdiff_t>(first), st->history.end());
}

BarFrame BarBuilder::get_history(const std::string& symbol, std::optional<int> bars) const {
  BarFrame frame;
  const SymbolState* st = find(symbol);
  if (st == nullptr || st->history.empty()) return frame;
  const std::size_t first = first_of(st->history.size(), bars);
  frame.reserve(st->history.size() - first);
  for (std::size_t i = first; i < st->history.size(); ++i) {
    const AggregatedBar& b = st->history[i];
    frame.push_back({.timestamp = frame_instant(b.timestamp),
                     .open = b.open,
                     .high = b.high,
                     .low = b.low,
                     .close = b.close,
                     .volume = static_cast<double>(b.volume)});
  }
  // The rows hold bare instants, so a single zone, that of the newest bar, stands for the whole
  // frame. A naive newest bar leaves the frame's default.
  const auto& newest_zone = st->history.back().timestamp.zone();
  if (newest_zone) frame.zone = *newest_zone;
  return frame;
}

void BarBuilder::seed_history(const std::string& symbol, const std::vector<AggregatedBar>& bars) {
  const std::string key = ascii_upper(symbol);
  // Returns before state_for, so an empty list does not register the symbol.
  if (bars.empty()) return;
  SymbolState& st = state_for(key);
  // Bars go behind the existing history in the given order, without sorting, and the open bar is
  // left alone.
  for (const AggregatedBar& bar : bars) append_history(st, bar);
  logger_->info("Seeded {} historical bars for {}", bars.size(), key);
}

std::vector<AggregatedBar> BarBuilder::force_close_all_bars() {
  std::vector<AggregatedBar> closed;
  closed.reserve(open_order_.size());
  // Closes in the order in which the symbols opened their first bar since the last forced close.
  for (std::size_t i : open_order_) {
    SymbolState& st = states_[i];
    if (!st.has_open) continue;
    closed.push_back(close_bar(st));
    // The next tick now starts a fresh bar and enters the symbol in open_order_ again.
    st.has_open = false;
  }
  open_order_.clear();
  return closed;
}

}  // namespace stelvo::data::bar_builder
