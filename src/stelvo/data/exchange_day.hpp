// The exchange's calendar day of an instant: the date on the PSX wall clock (Asia/Karachi)
// and the instant that date begins. The price guard keys its anchors and its once-a-day
// lines by it; the stream provider skips ticks stamped before the current day's start.
//
// Owned by its user; not thread-safe (it remembers the last day it was asked about).
#pragma once

#include <cstdint>

#include "stelvo/common/datetime.hpp"

namespace stelvo::data::exchange_day {

using common::datetime::Instant;

// Answers for a stream of nearby instants: the bounds of the last day asked about are
// kept, so an instant inside them costs two comparisons; another day costs one zone
// conversion. Without a tz database the exchange's fixed UTC+05:00 is used (Pakistan has
// kept it since 2009).
class ExchangeDay {
 public:
  // Days since 1970-01-01 of the exchange date holding `t`.
  std::int64_t number(Instant t) {
    if (t < start_ || t >= end_) find(t);
    return number_;
  }
  // Midnight on the exchange wall clock that begins the day holding `t`.
  Instant start(Instant t) {
    if (t < start_ || t >= end_) find(t);
    return start_;
  }

 private:
  void find(Instant t);

  // [start_, end_) is the day numbered number_; empty until the first question.
  Instant start_ = Instant::max();
  Instant end_ = Instant::min();
  std::int64_t number_ = 0;
};

}  // namespace stelvo::data::exchange_day
