/*
 * Finds, opens and checks the toolkit shared library and keeps one instance of its object for the
 * process. default_toolkit drives the rest: inside a single call_once it asks for the configured
 * path and, if there is one, loads it. The loader signals failure by throwing, and default_toolkit
 * turns a std::exception into a null result and two log lines, so its callers test the pointer.
 * Calling load_toolkit_library directly bypasses that shared instance and runs the library's
 * create function again.
 */
#include "stelvo/platform/toolkit_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/logging.hpp"
#include "stelvo/platform/settings.hpp"

namespace stelvo::platform::toolkit_library {

namespace {

using VersionFn = int (*)();
using CreateFn = ToolkitLibrary* (*)();

// The toolkit is the toolkit data service's outside component; its load messages belong
// on that service's logger.
std::shared_ptr<spdlog::logger> service_logger() {
  return common::logging::module_logger("stelvo.data.toolkit_service");
}

// An empty text counts as blank too, since the search finds nothing in it.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::shared_ptr<ToolkitLibrary> load_toolkit_library(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    throw std::invalid_argument(fmt::format(
        "the toolkit library path must be absolute, got '{}' (a relative path would be "
        "looked up from the working folder)",
        path.string()));
  }
  // Never closed: the created object's code and vtable live in the library, and it may be
  // shared for the life of the process.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable, because dlerror clears its message when it returns it.
    const char* why = dlerror();
    throw std::runtime_error(fmt::format("cannot load the toolkit library '{}': {}",
                                         path.string(), why ? why : "unknown error"));
  }
  auto version = reinterpret_cast<VersionFn>(dlsym(handle, "stelvo_toolkit_interface_version"));
  auto create = reinterpret_cast<CreateFn>(dlsym(handle, "stelvo_toolkit_create"));
  if (version == nullptr || create == nullptr) {
    throw std::runtime_error(fmt::format(
        "the toolkit library '{}' does not export stelvo_toolkit_interface_version and "
        "stelvo_toolkit_create",
        path.string()));
  }
  // Checked before create runs, so no object is made from a library built for another
  // ToolkitLibrary layout: with the constant at 1, a library reporting 2 stops here.
  if (const int v = version(); v != kToolkitInterfaceVersion) {
    throw std::runtime_error(fmt::format(
        "the toolkit library '{}' implements interface version {}, this program needs {}",
        path.string(), v, kToolkitInterfaceVersion));
  }
  ToolkitLibrary* made = create();
  if (made == nullptr) {
    throw std::runtime_error(
        fmt::format("the toolkit library '{}' created no toolkit object", path.string()));
  }
  return std::shared_ptr<ToolkitLibrary>(made);
}

std::optional<std::filesystem::path> configured_toolkit_path() {
  if (auto s = settings::settings(); s && s->toolkit_library && !s->toolkit_library->empty()) {
    return s->toolkit_library;
  }
  if (const char* v = std::getenv("STELVO_TOOLKIT_LIBRARY"); v != nullptr && !blank(v)) {
    return std::filesystem::path(v);
  }
  return std::nullopt;
}

std::shared_ptr<ToolkitLibrary> default_toolkit() {
  static std::once_flag once;
  static std::shared_ptr<ToolkitLibrary> toolkit;
  // A std::exception is caught inside the lambda, so a failed attempt also completes the once
  // flag: later calls return null without retrying or logging again, even if the configuration has
  // changed since.
  std::call_once(once, [] {
    std::string reason = "no toolkit library is configured (STELVO_TOOLKIT_LIBRARY)";
    try {
      if (auto path = configured_toolkit_path()) toolkit = load_toolkit_library(*path);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (!toolkit) {
      auto log = service_logger();
      log->warn("Could not import stelvo_toolkit library. Ensure it is installed.");
      log->debug("{}", reason);
    }
  });
  return toolkit;
}

}  // namespace stelvo::platform::toolkit_library
