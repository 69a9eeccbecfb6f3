/*
 * Turns a backend path into an authenticated GET against the configured base URL. Construction
 * checks the token first and then the URL, so a bad configuration fails before a request exists.
 * Each get() goes through url_for, which checks the base again, and only then reads the token and
 * calls the HTTP client. The session changes none of its own state after construction.
 */
#include "stelvo/trader_core/execution/cycle_engine/portfolio_sync_session.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace stelvo::trader_core::execution::cycle_engine {

namespace http = common::http;

namespace {

// Unset and empty count alike as missing. The result refers into the configuration record, so it
// holds only while that field is unchanged.
const std::string& required(const std::optional<std::string>& value, std::string_view what) {
  if (!value || value->empty()) {
    throw std::invalid_argument(
        fmt::format("The portfolio sync session needs EngineConfig.{}, which is not set", what));
  }
  return *value;
}

// The configured base URL, checked: absolute http(s), no query, and a place the token may go.
std::string checked_base(const EngineConfig& config) {
  std::string base = required(config.backend_url, "backend_url");
  const std::string shown = http::url_for_messages(base);
  const std::string scheme = http::url_scheme(base);
  if ((scheme != "http" && scheme != "https") || http::url_host(base).empty()) {
    throw std::invalid_argument(
        fmt::format("backend_url '{}' is not an absolute http or https URL", shown));
  }
  if (base.find_first_of("?#") != std::string::npos) {
    throw std::invalid_argument(
        fmt::format("backend_url '{}' must not carry a query string or fragment", shown));
  }
  if (!http::may_send_credentials(base)) {
    throw std::invalid_argument(fmt::format(
        "backend_url '{}' is plain http to another machine; the API token is sent only over "
        "https or to this machine",
        shown));
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

http::Headers headers_with(const std::string& token) {
  return {{"X-Korvane-Token", token}, {"x-trading-mode", "live"}};
}

}  // namespace

// The later initialisers read config_, since the parameter is already moved from; this relies on
// config_ being declared before default_headers_.
PortfolioSyncSession::PortfolioSyncSession(std::shared_ptr<const EngineConfig> config,
                                           std::shared_ptr<const http::HttpClient> http)
    : config_(std::move(config)),
      http_(http ? std::move(http) : std::make_shared<const http::HttpClient>()),
      default_headers_(headers_with(required(config_->api_token, "api_token"))) {
  (void)checked_base(*config_);
}

std::string PortfolioSyncSession::url_for(std::string_view path) const {
  const std::string base = checked_base(*config_);
  if (path.find("://") != std::string_view::npos) {
    throw std::invalid_argument(fmt::format(
        "Backend path '{}' is a URL of its own; only paths below backend_url are fetched",
        http::url_for_messages(path)));
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url = base + "/" + std::string(path);
  if (http::url_host(url) != http::url_host(base)) {
    throw std::invalid_argument(fmt::format("Backend path '{}' leads away from the backend's host",
                                            http::url_for_messages(path)));
  }
  return url;
}

http::Response PortfolioSyncSession::get(std::string_view path,
                                         const BackendGetOptions& options) const {
  // A refused path throws here, before the token is read.
  const std::string url = url_for(path);
  const std::string& token = required(config_->api_token, "api_token");
  return http_->get(url, headers_with(token), options.query, options.timeout);
}

}  // namespace stelvo::trader_core::execution::cycle_engine
