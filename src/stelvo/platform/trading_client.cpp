/*
 * Fetches historical and intraday bars from the backend over HTTP and returns the decoded JSON.
 * The constructor validates the base URL and timeout once, so the request code relies on them
 * without checking again. Both public fetch methods only build a path and query and hand them to
 * get, which sends the request and turns transport errors, non-success statuses and undecodable
 * bodies into BackendError. The mutex guards only the session pointer, which close drops and get
 * copies before sending.
 */
#include "stelvo/platform/trading_client.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "stelvo/common/redact.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/settings.hpp"

namespace stelvo::platform::trading_client {

namespace http = common::http;
using backend_client::BackendError;

namespace {

// Longest piece of an error answer quoted in a message.
constexpr std::size_t kQuotedBodyLimit = 200;

std::string checked_base_url(std::string url, bool has_key) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string shown = http::url_for_messages(url);
  const std::string scheme = http::url_scheme(url);
  if (scheme != "http" && scheme != "https") {
    throw std::invalid_argument(
        fmt::format("TradingClient backend_url must be an absolute http or https URL, got '{}'", shown));
  }
  if (http::url_host(url).empty()) {
    throw std::invalid_argument(fmt::format("TradingClient backend_url '{}' names no host", shown));
  }
  if (http::has_user_info(url)) {
    throw std::invalid_argument(
        "TradingClient backend_url must not carry a user name or password; pass the API key instead");
  }
  if (url.find_first_of("?#") != std::string::npos) {
    throw std::invalid_argument(fmt::format(
        "TradingClient backend_url must not carry a query string or fragment, got '{}'", shown));
  }
  // Applies only when a key is configured; without one, plain http to another machine is accepted.
  if (has_key && !http::may_send_credentials(url)) {
    throw std::invalid_argument(fmt::format(
        "TradingClient backend_url '{}' is plain http to another machine; the API key is only "
        "sent over https or to this machine (loopback)",
        shown));
  }
  return url;
}

std::chrono::milliseconds checked_timeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    throw std::invalid_argument(
        fmt::format("TradingClient timeout must be positive, got {} ms", timeout.count()));
  }
  return timeout;
}

}  // namespace

// An absent key and an empty one are treated alike: neither triggers the credentials check, and
// both leave api_key_ empty, which makes get omit the key header. A null http option is replaced
// by a new HttpSession.
TradingClient::TradingClient(TradingClientOptions options)
    : base_url_(checked_base_url(std::move(options.backend_url),
                                 options.api_key_id && !options.api_key_id->empty())),
      api_key_(options.api_key_id.value_or("")),
      timeout_(checked_timeout(options.timeout)),
      http_(options.http ? std::move(options.http) : std::make_shared<const http::HttpSession>()) {}

// Values already in the overrides win; only gaps are filled. The URL falls back to the settings
// and the key to the environment. A missing URL throws, while a missing key just yields a client
// that sends none. An api_key_id that is set but empty is not a gap, so it keeps the environment's
// key out.
std::shared_ptr<TradingClient> TradingClient::from_env(TradingClientOptions overrides) {
  if (overrides.backend_url.empty()) {
    auto s = settings::settings();
    if (!s || !s->backend_url || s->backend_url->empty()) {
      throw std::invalid_argument(
          "TradingClient needs a backend URL: set STELVO_BACKEND_URL or the settings' backend_url");
    }
    overrides.backend_url = *s->backend_url;
  }
  if (!overrides.api_key_id) {
    if (const char* key = std::getenv("STELVO_API_KEY_ID"); key != nullptr && *key != '\0') {
      overrides.api_key_id = std::string(key);
    }
  }
  return std::make_shared<TradingClient>(std::move(overrides));
}

Json TradingClient::get(const char* what, const std::string& path, http::QueryParams query) {
  std::shared_ptr<const http::HttpClient> client;
  {
    // The copy keeps the session alive for this request, so close() on another thread neither
    // waits for it nor destroys the session under it. Sending happens outside the lock, so
    // requests can run side by side.
    std::lock_guard lock(mutex_);
    client = http_;
  }
  const std::string url = base_url_ + path;
  const std::string shown = http::url_for_messages(url);
  if (!client) throw BackendError(fmt::format("{} {}: the TradingClient is closed", what, shown));
  http::Request request{.method = "GET", .url = url, .query = std::move(query),
                        .connect_timeout = timeout_, .timeout = timeout_};
  if (!api_key_.empty()) request.headers.emplace_back("X-Korvane-Token", api_key_);
  http::Response response;
  try {
    response = client->send(request);
  } catch (const http::HttpError& e) {
    // The exception text comes from the HTTP layer, so the key is masked in the whole message
    // before it leaves this class.
    throw BackendError(common::redact::redacted(
        fmt::format("{} {} failed: {}", what, shown, e.what()), std::string_view(api_key_)));
  }
  if (!response.ok()) {
    // A peer that echoes the key, in any form, must not put it into our messages: masked
    // within the excerpt (a cut before the mask could leave a piece of the key no mask
    // recognises), with what does not print escaped.
    const std::string_view secrets[] = {api_key_};
    const std::string body = common::redact::shown(response.body, kQuotedBodyLimit, secrets);
    throw BackendError(fmt::format("{} {} answered status {}: {}", what, shown, response.status, body));
  }
  // Reached only for a successful status. The error below does not quote the body.
  if (auto decoded = common::json::try_loads(response.body)) return *decoded;
  throw BackendError(fmt::format("{} {} answered a body that is not JSON", what, shown));
}

Json TradingClient::get_historical(const std::string& symbol, const std::optional<std::string>& start,
                                   const std::optional<std::string>& end,
                                   const std::string& interval) {
  // An absent bound is left out of the query, not sent as an empty value: with only an end given,
  // the query holds end and interval.
  http::QueryParams query;
  if (start) query.emplace_back("start", *start);
  if (end) query.emplace_back("end", *end);
  query.emplace_back("interval", interval);
  // The symbol goes through path_segment and then percent_encode before joining the path, because
  // get appends the path to the base URL as it stands.
  return get("historical bars",
             "/market/bars/" + http::percent_encode(http::path_segment(symbol, "Symbol")),
             std::move(query));
}

Json TradingClient::get_historical_intraday(const std::string& symbol, const std::string& start,
                                            const std::string& end, const std::string& interval) {
  return get("intraday bars",
             "/market/intraday/" + http::percent_encode(http::path_segment(symbol, "Symbol")),
             {{"start", start}, {"end", end}, {"interval", interval}});
}

// Can be called repeatedly. Nothing here restores the session, so later fetches throw
// BackendError; one that has already copied the pointer carries on.
void TradingClient::close() {
  std::lock_guard lock(mutex_);
  http_.reset();
}

// Locks because close may be resetting the pointer on another thread. A false result can be
// outdated by the time the caller acts on it, so get makes its own check.
bool TradingClient::closed() const {
  std::lock_guard lock(mutex_);
  return http_ == nullptr;
}

}  // namespace stelvo::platform::trading_client
