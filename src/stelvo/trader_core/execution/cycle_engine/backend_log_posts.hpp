// The trade logger's lines on their way to the backend: each is sent on the engine's one
// blocking worker, in order, with the client's time-out. Once that worker is released at
// teardown the lines still queued share one deadline, so a backend that accepts and never
// answers holds the exit for one client time-out, not one per queued line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/trade_logger.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

// One per engine with a backend client; shared by the log hook and the worker's release.
// `send` runs on the worker, `close` and `report_dropped` where the worker is released;
// thread-safe.
class BackendLogPosts {
 public:
  using Clock = std::chrono::steady_clock;

  // `calls` is held around each request, so these calls and the engine's other calls on
  // the same client go one at a time. `grace` is the time the lines still queued get, all
  // together, once `close` is called (the client's time-out). `now` reads the time the
  // deadline is kept in; null: the steady clock (the clock the requests' time-outs run on).
  // Requires: `client` and `calls` not null, `grace` > 0 (std::invalid_argument otherwise).
  BackendLogPosts(std::shared_ptr<const platform::backend_client::BackendClient> client,
                  std::string bot_id, std::shared_ptr<std::mutex> calls,
                  std::chrono::milliseconds grace,
                  std::function<Clock::time_point()> now = nullptr);
  BackendLogPosts(const BackendLogPosts&) = delete;
  BackendLogPosts& operator=(const BackendLogPosts&) = delete;

  // Sends `event` (the job the hook queues on the worker). Before `close`, with the
  // client's time-out; after it, with the time left to the deadline at most, or not at all
  // once the deadline has passed (counted). A failed send prints
  // "[{bot_id}] Failed to push {stream} log: {error}" and is not retried.
  void send(const platform::trade_logger::LogEvent& event);
  // Starts the deadline: `grace` from now. A second call keeps the first deadline.
  void close();
  // Lines dropped so far because they were still queued at the deadline.
  std::size_t dropped() const;
  // Prints "[{bot_id}] ⚠ N log lines were not sent to the backend" when lines were dropped
  // since the last report; prints nothing otherwise.
  void report_dropped();

 private:
  const std::shared_ptr<const platform::backend_client::BackendClient> client_;
  const std::string bot_id_;
  const std::shared_ptr<std::mutex> calls_;
  const std::chrono::milliseconds grace_;
  const std::function<Clock::time_point()> now_;

  mutable std::mutex mutex_;
  std::optional<Clock::time_point> deadline_;  // guarded by mutex_
  std::size_t dropped_ = 0;                    // guarded by mutex_
  std::size_t reported_ = 0;                   // guarded by mutex_
};

}  // namespace stelvo::trader_core::execution::cycle_engine
