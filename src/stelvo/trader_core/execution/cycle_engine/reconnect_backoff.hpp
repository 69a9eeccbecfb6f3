// The pause before the next attempt to open a lost connection again, shared by the
// engine's connections (the stream loop's market stream, the account-update listener):
// 1 s, doubled after each failed attempt up to 30 s, back to 1 s once a connection is up.
#pragma once

#include <algorithm>
#include <chrono>

#include "stelvo/common/datetime.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

class ReconnectBackoff {
 public:
  static constexpr double kFirstSeconds = 1.0;
  static constexpr double kMaxSeconds = 30.0;

  // The pause to take now, in seconds (for log lines) and as a duration.
  double seconds() const { return seconds_; }
  common::datetime::Duration delay() const {
    return std::chrono::duration_cast<common::datetime::Duration>(
        std::chrono::duration<double>(seconds_));
  }
  // The attempt after this pause failed too: the next pause is twice as long, at most 30 s.
  void failed() { seconds_ = std::min(seconds_ * 2.0, kMaxSeconds); }
  // A connection is up: the next loss starts again at 1 s.
  void connected() { seconds_ = kFirstSeconds; }

 private:
  double seconds_ = kFirstSeconds;
};

}  // namespace stelvo::trader_core::execution::cycle_engine
