// The rule every price the system trades on passes: a price is used only near its
// symbol's market level. PSX bounds a day's move to about 10 % (a rupee for the cheapest
// shares), so a price far outside that never traded; a feed's glitch ("1e300", one tick at
// a thousand times the price) must reach no latest price, mark, bar or fill.
//
// Each symbol has an anchor: the first confirmed price of the PSX day; before the day has
// one, the price its owner already holds (the last price accepted on an earlier day, or one
// handed in with `hold`, such as seeded history's last close). A price more than
// max(50 %, Rs 2) from the anchor is refused: far wider than any day's limit, narrow enough
// for a glitch of any size. Three refused prices in a row that lie within 10 % of one
// another are a new level (a gap over days, a bonus issue or a split): the third is
// accepted and becomes the anchor, with a line. With no anchor at all, the first price is
// held until a second within 10 % of it follows; the first then becomes the anchor and both
// are used. An accepted price ends a run of refused ones, and so does the end of the PSX day.
//
// Refused prices (and held ones that no second price confirmed) are counted; the first of
// each symbol and PSX day is said, with the price, its time and the anchor.
//
// Owned by one price road (the stream provider, the engine); not thread-safe. `judge` is
// O(1) and allocates only when it says something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/data/exchange_day.hpp"

namespace stelvo::data::price_guard {

using common::datetime::DateTime;

enum class Verdict : std::uint8_t {
  accepted,   // near the anchor: use it
  confirmed,  // a second price confirmed the held one: use the held price, then this one
  new_level,  // the third refused price in a row within 10 %: use it, the level moved
  held,       // no anchor yet: kept back until a second price confirms it
  refused,    // far from the anchor: not used
};

// Whether a price with this verdict is used.
inline bool usable(Verdict v) {
  return v == Verdict::accepted || v == Verdict::confirmed || v == Verdict::new_level;
}

class PriceGuard {
 public:
  // A symbol's handle in this guard; stable for the guard's life.
  using Slot = std::size_t;
  // Receives each line the guard says (a refusal, a new level), as a full sentence.
  using Say = std::function<void(const std::string&)>;

  // Refused when the distance from the anchor is above this share of the anchor, or above
  // kMinBand rupees, whichever is larger.
  static constexpr double kBandShare = 0.5;
  static constexpr double kMinBand = 2.0;
  // Prices of a run lie within this share of one another (largest ≤ 1.1 × smallest).
  static constexpr double kRunShare = 0.10;
  // Refused prices in a row that make a new level.
  static constexpr int kNewLevelRun = 3;

  // `say` receives the lines; none keeps the guard silent.
  explicit PriceGuard(Say say = nullptr);

  // Makes a slot for `symbol` (the name its lines use). Each call makes a new slot.
  Slot add(std::string symbol);
  std::size_t size() const { return states_.size(); }

  // Judges `price` (PKR) of the slot's symbol, traded at `when` (a naive time is read on
  // the exchange's wall clock), and updates the slot. A price that is not positive and
  // finite is refused without a word or a count: callers drop those before. Requires:
  // `slot` came from add().
  Verdict judge(Slot slot, double price, const DateTime& when);

  // A price the owner already holds for the symbol (seeded history's last close, a price
  // recorded earlier): the slot's anchor until a price is confirmed, when the slot has no
  // anchor yet; a held first price is dropped for it. Otherwise, or for a price that is not
  // positive and finite, nothing changes.
  void hold(Slot slot, double price);

  // Whether the slot has an anchor (of today or carried in).
  bool has_anchor(Slot slot) const { return states_[slot].anchor > 0.0; }
  // Whether a held first price or a run of refused prices waits for confirmation: the
  // symbol's last accepted price may then be stale.
  bool waiting(Slot slot) const { return states_[slot].run > 0; }
  // Whether `price` lies within the band around the slot's anchor; without an anchor, only
  // whether it is positive and finite. Changes nothing: bids, asks and a last check of an
  // order's price are judged with it.
  bool near(Slot slot, double price) const;
  // Prices of the slot refused so far, and of every slot.
  std::uint64_t refused(Slot slot) const { return states_[slot].refused; }
  std::uint64_t refused_total() const { return refused_total_; }

 private:
  // A day that is none: before any, or an anchor carried in from before today.
  static constexpr std::int64_t kCarried = std::numeric_limits<std::int64_t>::min();

  struct State {
    std::string symbol;
    double anchor = 0.0;  // 0: none
    // The PSX day the anchor was confirmed on; kCarried when it came from an earlier day or
    // from hold(), so the day's first accepted price replaces it.
    std::int64_t anchor_day = kCarried;
    double last = 0.0;  // the last price accepted
    // The run of refused prices in a row (or the held first price, without an anchor),
    // when its latest price was traded, and its PSX day: a run ends with its day.
    int run = 0;
    double run_low = 0.0;
    double run_high = 0.0;
    DateTime run_when;
    std::int64_t run_day = kCarried;
    std::int64_t said_day = kCarried;  // the PSX day of the last refusal said; kCarried: none
    std::uint64_t refused = 0;
  };
  // The PSX day of `when`, as days since 1970-01-01.
  std::int64_t day_of(const DateTime& when);
  // Adds `price` to the slot's run, or starts a new run with it; true when it joined.
  static bool extend_run(State& s, double price);
  // Counts a price that is not used, and says it when it is the first of the day.
  void count_refusal(State& s, double price, const DateTime& when, std::int64_t day, bool unconfirmed);

  const Say say_;
  std::vector<State> states_;
  std::uint64_t refused_total_ = 0;
  exchange_day::ExchangeDay days_;
};

}  // namespace stelvo::data::price_guard
