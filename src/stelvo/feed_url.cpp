/*
 * Picks the market stream URL from an explicit text or the settings.
 */
#include "stelvo/feed_url.hpp"

#include <stdexcept>

#include "stelvo/common/text.hpp"
#include "stelvo/platform/settings.hpp"

namespace stelvo::feed_url {

std::string resolve_stream_url(const std::optional<std::string>& ws_url, bool paper) {
  std::string url(common::text::strip(ws_url.value_or("")));
  if (url.empty()) {
    auto s = platform::settings::settings();
    if (!s) throw std::runtime_error("No settings are loaded to resolve the backend WebSocket base.");
    url = s->resolve_backend_ws_base(paper);
  }
  // Checked before slashes are trimmed: "host/ws/x/" keeps its last slash, while "host//" becomes
  // "host/ws/market".
  if (url.find("/ws/") != std::string::npos) return url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/ws/market";
}

}  // namespace stelvo::feed_url
