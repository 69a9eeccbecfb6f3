// The named loggers that modules write their debug, info, warning and error lines to.
#pragma once

#include <memory>
#include <string_view>

namespace spdlog {
class logger;
}

namespace stelvo::common::logging {

// The logger registered under `name` (by convention `stelvo.<module path>`), made on first
// use as a colour console logger on standard output, with the registry's level and pattern.
// Looked up at every call and never cached, so a logger put in the registry under that name
// meanwhile (a test capturing it, an application sending it elsewhere) is the one returned.
// Safe to call from any thread: when two threads make the logger at once, both get the one
// that was registered. Never returns null.
std::shared_ptr<spdlog::logger> module_logger(std::string_view name);

// Makes the loggers `module_logger` creates from now on write to standard error instead of
// standard output: for programs whose standard output is their result (a report, JSON).
// Loggers made before the call keep their stream.
void send_module_logs_to_stderr();

}  // namespace stelvo::common::logging
