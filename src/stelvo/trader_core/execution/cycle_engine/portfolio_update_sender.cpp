/*
 * Passes portfolio states from callers to a single worker thread through a one-job slot. send()
 * fills the slot under mutex_, and run() empties it and makes the request with mutex_ released, so
 * callers are not held up by a slow request. One condition variable announces changes to the
 * worker and to wait_idle(). On destruction, a job still in the slot goes out before the join
 * returns.
 */
#include "stelvo/trader_core/execution/cycle_engine/portfolio_update_sender.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "stelvo/platform/engine_utils.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

using platform::engine_utils::log_line;

PortfolioUpdateSender::~PortfolioUpdateSender() {
  {
    // Without the lock, the worker could test the old flag, miss the notify and sleep on, and the
    // join would never return.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void PortfolioUpdateSender::send(
    std::shared_ptr<const platform::backend_client::BackendClient> client,
    platform::backend_client::PortfolioUpdate update, std::string bot_id) {
  if (!client) {
    throw std::invalid_argument(fmt::format(
        "A portfolio update of bot '{}' needs a backend client to go to, got none", bot_id));
  }
  {
    std::lock_guard lock(mutex_);
    // A job already being sent has left the slot, so it is neither replaced nor counted.
    if (waiting_) ++superseded_;
    waiting_ = Job{std::move(client), std::move(update), std::move(bot_id)};
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  // Callers of wait_idle() share this condition variable; notify_one could wake one of them
  // instead of the worker.
  changed_.notify_all();
}

void PortfolioUpdateSender::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !waiting_ && !busy_; });
}

std::size_t PortfolioUpdateSender::superseded() const {
  std::lock_guard lock(mutex_);
  return superseded_;
}

void PortfolioUpdateSender::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return waiting_.has_value() || stopping_; });
    if (!waiting_) return;  // stopping with nothing left to send
    Job job = std::move(*waiting_);
    // A moved-from optional still holds a value; without the reset the loop would take the emptied
    // job again.
    waiting_.reset();
    // Set before unlocking, or wait_idle() would see an empty slot and return in mid-request.
    busy_ = true;
    lock.unlock();
    try {
      {
        std::unique_lock<std::mutex> one_call_at_a_time;
        if (call_mutex_) one_call_at_a_time = std::unique_lock(*call_mutex_);
        job.client->update_portfolio(job.update);
      }
      log_line(fmt::format("[{}] ✓ Portfolio state sent to backend (equity={:.2f})", job.bot_id,
                           job.update.equity));
    } catch (const std::exception& e) {
      log_line(fmt::format("[{}] ⚠ Warning: Failed to send portfolio update to backend: {}",
                           job.bot_id, e.what()));
    } catch (...) {
      // An exception leaving the thread function would end the process.
      log_line(fmt::format("[{}] ⚠ Warning: Failed to send portfolio update to backend: {}",
                           job.bot_id, "an error that is not a std::exception"));
    }
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace stelvo::trader_core::execution::cycle_engine
