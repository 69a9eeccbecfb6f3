// The stream URL rule shared by the public feeds (TickFeed, Streamer): an explicit URL or
// base (trimmed), else the settings' WebSocket base; a text holding "/ws/" is the stream
// URL as it is, anything else loses its trailing "/" and gets "/ws/market".
#pragma once

#include <optional>
#include <string>

namespace stelvo::feed_url {

// Throws what the settings throw when they are asked (no usable `ws_url`).
std::string resolve_stream_url(const std::optional<std::string>& ws_url, bool paper);

}  // namespace stelvo::feed_url
