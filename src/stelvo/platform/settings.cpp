/*
 * Layers environment variables over the built-in defaults and shares one immutable result
 * process-wide. If set_settings() runs before the first settings() call, that call returns the
 * installed object without reading the environment. Callers holding an earlier pointer keep the
 * old object after a replacement.
 */
#include "stelvo/platform/settings.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace stelvo::platform::settings {

namespace {

std::mutex g_mutex;
// Separate from the pointer because null can be installed on purpose; testing the pointer would
// rebuild over it.
bool g_initialised = false;
std::shared_ptr<const Settings> g_settings;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to empty text counts as unset, so the default stays.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string Settings::resolve_backend_ws_base(bool paper) const {
  return paper ? paper_ws_base : live_ws_base;
}

Settings Settings::from_environment() {
  Settings s;
  if (auto v = env("STELVO_TIMEZONE")) s.timezone = *v;
  if (auto v = env("STELVO_ALIGNMENT_MINUTES")) {
    try {
      size_t used = 0;
      int n = std::stoi(*v, &used);
      // stoi stops at the first non-digit: "15m" gives 15 with used 2, not 3, and is refused.
      if (used != v->size()) throw std::invalid_argument("trailing text");
      s.alignment_minutes = n;
    } catch (const std::exception&) {
      throw std::invalid_argument(fmt::format(
          "STELVO_ALIGNMENT_MINUTES must be a whole number of minutes, got '{}'", *v));
    }
  }
  if (auto v = env("STELVO_BACKEND_URL")) s.backend_url = *v;
  if (auto v = env("STELVO_API_TOKEN")) s.api_token = *v;
  if (auto v = env("STELVO_PAPER_WS_BASE")) s.paper_ws_base = *v;
  if (auto v = env("STELVO_LIVE_WS_BASE")) s.live_ws_base = *v;
  if (auto v = env("STELVO_PACKAGE_DIR")) s.package_dir = *v;
  if (auto v = env("STELVO_TOOLKIT_LIBRARY"); v && v->find_first_not_of(" \t\r\n") != std::string::npos) {
    s.toolkit_library = *v;
  }
  return s;
}

std::shared_ptr<const Settings> settings() {
  std::lock_guard lock(g_mutex);
  if (!g_initialised) {
    // If this throws, the flag stays false and the next call tries again.
    g_settings = std::make_shared<const Settings>(Settings::from_environment());
    g_initialised = true;
  }
  return g_settings;
}

void set_settings(std::shared_ptr<const Settings> s) {
  std::lock_guard lock(g_mutex);
  g_settings = std::move(s);
  g_initialised = true;
}

}  // namespace stelvo::platform::settings
