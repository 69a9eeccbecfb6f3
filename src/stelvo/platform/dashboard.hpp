// The live dashboard as the trading facade sees it: a handle that serves the dashboard of
// one bot and takes the engine's in-process pushes.
//
// This build carries no dashboard runtime: `make_dashboard_handle` refuses every request
// with std::invalid_argument "dashboard runtime not available in this build". Programs that
// bring their own runtime implement `DashboardHandle` and hand the facade a factory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stelvo/common/json.hpp"

namespace stelvo::platform::dashboard {

using common::json::Json;

// What a new handle is created with.
struct DashboardOptions {
  std::string bot_id;
  std::vector<std::string> symbols;
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string log_level = "warning";
  std::filesystem::path log_dir = "logs";
};

// Thread-safety: implementations must be thread-safe. The facade calls `mark_owned`,
// `start`, `close` and `running` from the thread of the run's event loop, but the engine's
// in-process push calls `running` and `publish` from other threads too: in stream mode the
// revaluation payloads are handed over on a worker thread, so a `publish` may run while
// the event loop calls `close`. The facade's push owns a reference to its handle, so the
// handle outlives every `publish` under way.
class DashboardHandle {
 public:
  virtual ~DashboardHandle() = default;
  // Records whether the current run owns the dashboard (an owned one is closed at its end).
  virtual void mark_owned(bool owned) = 0;
  // Serves the dashboard in the background and returns without waiting for it; may be
  // called again after an earlier start or close.
  virtual void start(bool auto_open) = 0;
  // Takes one in-process push of the engine.
  virtual void publish(const Json& payload) = 0;
  // Stops serving.
  virtual void close() = 0;
  // Started and not closed since.
  virtual bool running() const = 0;
};

using DashboardFactory =
    std::function<std::shared_ptr<DashboardHandle>(const DashboardOptions& options)>;

// The factory of this build. Throws std::invalid_argument
// "dashboard runtime not available in this build".
std::shared_ptr<DashboardHandle> make_dashboard_handle(const DashboardOptions& options);

}  // namespace stelvo::platform::dashboard
