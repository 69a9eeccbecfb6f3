// The engine's portfolio updates to the backend, sent on a worker thread of their own so
// that a slow or unreachable backend never holds up the event loop: each request waits at
// most the client's own time-out, and only on the worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "stelvo/platform/backend_client.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

// One per engine. Updates are sent one at a time in the order handed over; an update that
// is still waiting when a newer one arrives is replaced by it, since the backend wants the
// latest state, not the history. After each request the worker prints
// "[{bot_id}] ✓ Portfolio state sent to backend (equity={equity:.2f})", or, when it failed,
// "[{bot_id}] ⚠ Warning: Failed to send portfolio update to backend: {error}"; nothing is
// retried. Thread-safe.
class PortfolioUpdateSender {
 public:
  // `call_mutex`, when given, is held around each request, so the worker's calls and the
  // engine's other calls on the same client go one at a time.
  explicit PortfolioUpdateSender(std::shared_ptr<std::mutex> call_mutex = nullptr)
      : call_mutex_(std::move(call_mutex)) {}
  // Sends what was handed over and not yet sent, then ends the worker.
  ~PortfolioUpdateSender();
  PortfolioUpdateSender(const PortfolioUpdateSender&) = delete;
  PortfolioUpdateSender& operator=(const PortfolioUpdateSender&) = delete;

  // Queues `update` for `client` and returns at once; starts the worker on first use.
  // Requires: `client` not null (std::invalid_argument otherwise).
  void send(std::shared_ptr<const platform::backend_client::BackendClient> client,
            platform::backend_client::PortfolioUpdate update, std::string bot_id);

  // Blocks until every update handed over so far was sent, failed or replaced.
  void wait_idle();

  // Updates replaced by a newer one before they were sent.
  std::size_t superseded() const;

 private:
  struct Job {
    std::shared_ptr<const platform::backend_client::BackendClient> client;
    platform::backend_client::PortfolioUpdate update;
    std::string bot_id;
  };

  void run();

  const std::shared_ptr<std::mutex> call_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Job> waiting_;
  bool busy_ = false;
  bool stopping_ = false;
  std::size_t superseded_ = 0;
  std::thread worker_;
};

}  // namespace stelvo::trader_core::execution::cycle_engine
