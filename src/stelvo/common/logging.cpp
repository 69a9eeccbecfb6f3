#include "stelvo/common/logging.hpp"

#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace stelvo::common::logging {

std::shared_ptr<spdlog::logger> module_logger(std::string_view name) {
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  try {
    return spdlog::stdout_color_mt(key);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it between the lookup and the creation.
    if (auto registered = spdlog::get(key)) return registered;
    throw;
  }
}

}  // namespace stelvo::common::logging
