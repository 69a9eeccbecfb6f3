/*
 * Sends log events over a shared client, picking each request's time-out from a deadline that
 * stays unset until close(). calls_ is held for the whole request, while mutex_ guards the
 * deadline and counters only briefly, so close() and dropped() never wait for a request in flight.
 * Lines dropped at the deadline are counted in send() and printed by report_dropped().
 */
#include "stelvo/trader_core/execution/cycle_engine/backend_log_posts.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "stelvo/platform/engine_utils.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

using platform::engine_utils::log_line;

BackendLogPosts::BackendLogPosts(
    std::shared_ptr<const platform::backend_client::BackendClient> client, std::string bot_id,
    std::shared_ptr<std::mutex> calls, std::chrono::milliseconds grace,
    std::function<Clock::time_point()> now)
    : client_(std::move(client)),
      bot_id_(std::move(bot_id)),
      calls_(std::move(calls)),
      grace_(grace),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {
  // Checks the members, since the parameters have been moved from.
  if (!client_ || !calls_) {
    throw std::invalid_argument("BackendLogPosts needs a backend client and a call mutex");
  }
  if (grace_.count() <= 0) {
    throw std::invalid_argument(fmt::format(
        "The grace of the backend log lines must be longer than zero, got {} ms", grace_.count()));
  }
}

void BackendLogPosts::send(const platform::trade_logger::LogEvent& event) {
  try {
    // Locked before the time left is read, so waiting here uses up the grace: after a 200 ms wait,
    // 500 ms becomes 300.
    const std::lock_guard one_call_at_a_time(*calls_);
    std::optional<std::chrono::milliseconds> left;
    {
      const std::lock_guard lock(mutex_);
      if (deadline_) {
        // Whole milliseconds, rounded down: the request never outlasts the deadline.
        left = std::chrono::floor<std::chrono::milliseconds>(*deadline_ - now_());
        // A remainder of 0.4 ms floors to 0 and drops the line.
        if (left->count() <= 0) {
          ++dropped_;
          return;
        }
      }
    }
    // A close() from here on does not shorten this request.
    if (left) {
      client_->log_event_within(event, *left);
    } else {
      client_->log_event(event);
    }
  } catch (const std::exception& e) {
    // Failed sends are not counted in dropped_.
    log_line(fmt::format("[{}] Failed to push {} log: {}", bot_id_, event.stream, e.what()));
  }
}

void BackendLogPosts::close() {
  const std::lock_guard lock(mutex_);
  if (!deadline_) deadline_ = now_() + grace_;
}

std::size_t BackendLogPosts::dropped() const {
  const std::lock_guard lock(mutex_);
  return dropped_;
}

void BackendLogPosts::report_dropped() {
  std::size_t fresh = 0;
  {
    // One lock covers both steps, so concurrent reports never count a line twice: 5 dropped with 3
    // reported gives 2.
    const std::lock_guard lock(mutex_);
    fresh = dropped_ - reported_;
    reported_ = dropped_;
  }
  if (fresh == 0) return;
  log_line(fmt::format("[{}] ⚠ {} log line{} not sent to the backend", bot_id_, fresh,
                       fresh == 1 ? " was" : "s were"));
}

}  // namespace stelvo::trader_core::execution::cycle_engine
