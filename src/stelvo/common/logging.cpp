/*
 * Finds a logger in spdlog's registry by name or creates it there; a process-wide flag, read at
 * creation, picks the output stream.
 */
#include "stelvo/common/logging.hpp"

#include <atomic>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace stelvo::common::logging {

namespace {
// Relaxed access is enough, as the flag guards no other data.
std::atomic<bool> to_stderr{false};
}  // namespace

void send_module_logs_to_stderr() { to_stderr.store(true, std::memory_order_relaxed); }

std::shared_ptr<spdlog::logger> module_logger(std::string_view name) {
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  try {
    if (to_stderr.load(std::memory_order_relaxed)) return spdlog::stderr_color_mt(key);
    return spdlog::stdout_color_mt(key);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it between the lookup and the creation.
    if (auto registered = spdlog::get(key)) return registered;
    // Still unregistered, so creation failed for another reason, which the caller gets.
    throw;
  }
}

}  // namespace stelvo::common::logging
