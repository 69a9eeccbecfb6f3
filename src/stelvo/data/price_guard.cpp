/*
 * Decides for each incoming price whether it fits its symbol's recent level, using a small state
 * per slot. judge first carries the state over a change of day, then follows one of two paths:
 * without an anchor it holds a price until a second agrees, with one it tests the band and counts
 * far prices as a run. Both paths build their runs with extend_run and report unused prices
 * through count_refusal. Prices of a slot must arrive in trading order, since a different day ends
 * a run.
 */
#include "stelvo/data/price_guard.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"

namespace stelvo::data::price_guard {

namespace {

// NaN fails the first comparison and infinity the second, so neither reaches the arithmetic below.
bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// An anchor of 100 gives 50, so 50 to 150 passes. An anchor of 3 gives the minimum of 2, so 1 to 5
// passes; the two rules meet at 4.
double band_of(double anchor) { return std::max(PriceGuard::kBandShare * anchor, PriceGuard::kMinBand); }

}  // namespace

PriceGuard::PriceGuard(Say say) : say_(std::move(say)) {}

// The slot is an index and slots are never erased, so it stays valid. A State reference does not
// survive this call, as the vector may move its elements.
PriceGuard::Slot PriceGuard::add(std::string symbol) {
  states_.push_back(State{.symbol = std::move(symbol)});
  return states_.size() - 1;
}

bool PriceGuard::near(Slot slot, double price) const {
  if (!positive_finite(price)) return false;
  const State& s = states_[slot];
  return s.anchor == 0.0 || std::fabs(price - s.anchor) <= band_of(s.anchor);
}

void PriceGuard::hold(Slot slot, double price) {
  State& s = states_[slot];
  if (s.anchor > 0.0 || !positive_finite(price)) return;
  s.anchor = price;
  // Marked as carried so that the first price judge accepts replaces it as the anchor.
  s.anchor_day = kCarried;
  s.last = price;
  s.run = 0;
}

std::int64_t PriceGuard::day_of(const DateTime& when) {
  if (when.is_aware()) return days_.number(when.instant());
  // A naive time is a reading of the exchange's own wall clock, as the calendar takes it.
  return std::chrono::floor<std::chrono::days>(when.local().time_since_epoch()).count();
}

// Tests the whole run's lowest and highest price, not just neighbours, so a slow drift does not
// count as agreement. After 100 and 108, a price of 112 exceeds 1.1 × 100 and starts a new run
// alone.
bool PriceGuard::extend_run(State& s, double price) {
  const double low = std::min(s.run_low, price);
  const double high = std::max(s.run_high, price);
  if (s.run > 0 && high <= (1.0 + kRunShare) * low) {
    ++s.run;
    s.run_low = low;
    s.run_high = high;
    return true;
  }
  s.run = 1;
  s.run_low = price;
  s.run_high = price;
  return false;
}

void PriceGuard::count_refusal(State& s, double price, const DateTime& when, std::int64_t day,
                               bool unconfirmed) {
  ++s.refused;
  ++refused_total_;
  // Both counters have already risen, so repeats on the same day are counted though not said.
  if (s.said_day == day) return;
  s.said_day = day;
  if (!say_) return;
  const std::string symbol = common::text::escaped(s.symbol);
  const std::string why =
      unconfirmed ? fmt::format("{} has no anchor yet and no second price within {:g}% of it followed", symbol,
                                kRunShare * 100.0)
                  : fmt::format("it lies more than max({:g}%, Rs {:g}) from the anchor {}", kBandShare * 100.0,
                                kMinBand, common::numbers::repr(s.anchor));
  say_(fmt::format("{}: price {} at {} is not used: {}. Further such prices of {} today are counted without a line.",
                   symbol, common::numbers::repr(price), when.isoformat(), why, symbol));
}

Verdict PriceGuard::judge(Slot slot, double price, const DateTime& when) {
  if (!positive_finite(price)) return Verdict::refused;
  State& s = states_[slot];
  const std::int64_t day = day_of(when);
  if (s.anchor > 0.0 && s.anchor_day != kCarried && s.anchor_day != day) {
    // A new PSX day: the last price accepted anchors until the day's first is confirmed.
    s.anchor = s.last;
    s.anchor_day = kCarried;
  }
  if (s.run > 0 && s.run_day != day) {
    // Confirmation comes from the same day: a price held since an earlier one never traded
    // today and is dropped; a run of refusals starts again.
    if (s.anchor == 0.0) count_refusal(s, s.run_low, s.run_when, s.run_day, true);
    s.run = 0;
  }
  s.run_day = day;

  if (s.anchor == 0.0) {
    // Copied first, because run_when is overwritten just below and extend_run may replace run_low.
    const double held = s.run_low;
    const DateTime held_when = s.run_when;
    const bool had_held = s.run > 0;
    s.run_when = when;
    if (extend_run(s, price)) {
      // The earlier price becomes the anchor and the newer one the last: 100 followed by 105
      // leaves anchor 100, last 105.
      s.anchor = held;
      s.anchor_day = day;
      s.last = price;
      s.run = 0;
      return Verdict::confirmed;
    }
    // Unconfirmed, the held price is dropped; this one is held in its place.
    if (had_held) count_refusal(s, held, held_when, day_of(held_when), true);
    return Verdict::held;
  }

  if (std::fabs(price - s.anchor) <= band_of(s.anchor)) {
    // Only the first accepted price moves a carried anchor: carried 100, then 120, sets the band
    // to 60 to 180. Later prices of the day change `last` alone.
    if (s.anchor_day == kCarried) {
      s.anchor = price;
      s.anchor_day = day;
    }
    s.last = price;
    s.run = 0;
    return Verdict::accepted;
  }

  const double from = s.anchor;
  s.run_when = when;
  // extend_run must come first, as it updates the run. With anchor 100, prices 200 and 205 are
  // refused as runs of 1 and 2; 210 makes it 3 and becomes the anchor. The two earlier refusals
  // stay counted.
  if (extend_run(s, price) && s.run >= kNewLevelRun) {
    s.anchor = price;
    s.anchor_day = day;
    s.last = price;
    s.run = 0;
    if (say_) {
      say_(fmt::format("{}: new price level {} at {} accepted: {} prices in a row within {:g}% of one another "
                       "lay far from the anchor {}, which moves to it.",
                       common::text::escaped(s.symbol), common::numbers::repr(price), when.isoformat(), kNewLevelRun,
                       kRunShare * 100.0, common::numbers::repr(from)));
    }
    return Verdict::new_level;
  }
  count_refusal(s, price, when, day, false);
  return Verdict::refused;
}

}  // namespace stelvo::data::price_guard
