// The HTTP session the engine hands to the portfolio service on a warm start, so the
// service can read the bot's state from the backend with the engine's credentials.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "stelvo/common/http.hpp"
#include "stelvo/trader_core/execution/cycle_engine/engine_config.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

// Options of one GET through the session. There is deliberately no header field: the
// session always sends exactly its own two headers, so a caller cannot replace the
// credential or the trading mode.
struct BackendGetOptions {
  // Appended to the URL, percent-encoded.
  common::http::QueryParams query = {};
  // Connect and total time-out.
  std::chrono::milliseconds timeout = common::http::kDefaultTimeout;
};

// GETs against the backend named by the engine's configuration. The backend URL and the
// token are read from the configuration at every call, so a changed record takes effect at
// once. The token goes only to the backend's own host and only over https or to a loopback
// host; it never appears in a URL or an error text.
// Shares the engine's configuration record; used from the engine's event loop.
class PortfolioSyncSession {
 public:
  // Throws std::invalid_argument when the configuration has no backend URL or token, or when
  // the URL is not an absolute http(s) URL the token may travel to (https, or http to a
  // loopback host). Requires: `config` not null. A null `http` uses a real client.
  PortfolioSyncSession(std::shared_ptr<const EngineConfig> config,
                       std::shared_ptr<const common::http::HttpClient> http = nullptr);

  // "X-Korvane-Token" with the token as it was at construction, and "x-trading-mode": "live".
  const common::http::Headers& default_headers() const { return default_headers_; }

  // The backend URL followed by `path`, joined by exactly one "/".
  // Throws std::invalid_argument when `path` is a URL of its own ("https://…", "//host/…")
  // or would move the request off the backend's host, and when the configured URL may not
  // receive the token.
  std::string url_for(std::string_view path) const;

  // Sends GET url_for(path) with the two headers above, the token read afresh.
  // Throws what url_for throws and common::http::HttpError on a transport failure; an answer
  // with any status is returned.
  common::http::Response get(std::string_view path, const BackendGetOptions& options = {}) const;

 private:
  const std::shared_ptr<const EngineConfig> config_;
  const std::shared_ptr<const common::http::HttpClient> http_;
  const common::http::Headers default_headers_;
};

}  // namespace stelvo::trader_core::execution::cycle_engine
