// A gate for loopback peers that stall on purpose: a handler passes through it and waits
// there until the test opens it, and the test can wait until a number of callers has
// arrived. So a test shows that its code goes on while a peer stalls without waiting on
// the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace stelvo::test {

class Gate {
 public:
  // Counts the caller as arrived and blocks until the gate is open. A safety bound ends the
  // wait after a minute, so a test that fails to open its gate fails instead of hanging.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
  }
  // Lets every waiting and later caller through.
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Blocks until `n` callers have arrived (a minute at most, as in pass()).
  void wait_for_arrivals(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return arrivals_ >= n; });
  }
  std::size_t arrivals() const {
    const std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrivals_ = 0;
  bool open_ = false;
};

}  // namespace stelvo::test
