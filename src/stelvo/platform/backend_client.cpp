/*
 * Talks to the backend over HTTP on behalf of one bot: it sends portfolios, log lines, telemetry
 * and orders, and reads valuations, executions and queued orders. The constructor checks the base
 * URL, bot id and timeout once, and the methods build their requests on them. Requests all go
 * through `send`, which adds the credentials, applies the time limit and turns transport errors
 * and unsuccessful answers into BackendError. Reads insist on a JSON body, while posts accept an
 * empty or undecodable one and return null.
 */
#include "stelvo/platform/backend_client.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "stelvo/common/redact.hpp"

namespace stelvo::platform::backend_client {

namespace http = common::http;

namespace {

// Longest piece of an error answer quoted in a message; enough to show the
// backend's "detail" without flooding the console.
constexpr std::size_t kQuotedBodyLimit = 200;

// Trailing slashes are dropped because url() adds the one slash that joins base and path. The
// user-info test must stay ahead of the others, since their messages quote the URL.
std::string checked_base_url(std::string url, bool has_token) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // User info in the URL would be a second, unguarded credential; refuse it without
  // quoting the URL.
  if (http::has_user_info(url)) {
    throw std::invalid_argument(
        "backend_url must not carry a user name or password; pass the API token instead");
  }
  const std::string scheme = http::url_scheme(url);
  if (scheme != "http" && scheme != "https") {
    throw std::invalid_argument(
        fmt::format("backend_url must be an absolute http or https URL, got '{}'",
                    http::url_for_messages(url)));
  }
  if (http::url_host(url).empty()) {
    throw std::invalid_argument(
        fmt::format("backend_url '{}' names no host", http::url_for_messages(url)));
  }
  // Request paths are appended to this text, so after a "?" or "#" they would end up in the query
  // or fragment instead of the path.
  if (url.find_first_of("?#") != std::string::npos) {
    throw std::invalid_argument(
        fmt::format("backend_url must not carry a query string or fragment, got '{}'",
                    http::url_for_messages(url)));
  }
  // Without a token, plain http to another machine is accepted, because there is no credential to
  // expose.
  if (has_token && !http::may_send_credentials(url)) {
    throw std::invalid_argument(fmt::format(
        "backend_url '{}' is plain http to another machine; the API token is only sent over "
        "https or to this machine (loopback)",
        http::url_for_messages(url)));
  }
  return url;
}

std::string checked_bot_id(std::string bot_id) {
  if (bot_id.empty()) {
    throw std::invalid_argument("bot_id of a backend client must not be empty");
  }
  // Called for its check alone: the result is dropped here, and bot_path asks for it again when it
  // builds a path.
  http::path_id(bot_id, "bot_id of a backend client");  // every request path holds it
  return bot_id;
}

std::chrono::milliseconds checked_timeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    throw std::invalid_argument(
        fmt::format("backend client timeout must be positive, got {} ms", timeout.count()));
  }
  return timeout;
}

std::chrono::milliseconds seconds_to_ms(double seconds) {
  // Written as a negated comparison so that NaN is refused too, since every ordered comparison
  // with NaN is false.
  if (!(seconds > 0.0) || !std::isfinite(seconds)) {
    throw std::invalid_argument(
        fmt::format("Korvane timeout must be a positive number of seconds, got {}", seconds));
  }
  // Rounding up keeps a tiny positive timeout usable: 0.0004 s becomes 1 ms, where truncation
  // would give 0 and checked_timeout would refuse it.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Moves only the connection members out of the options; the ids and the label stay for the
// constructor's other initialisers.
ConnectionOptions telemetry_connection(TelemetryClientOptions& o) {
  return {.backend_url = std::move(o.backend_url),
          .api_token = std::move(o.api_token),
          .use_jwt_auth = o.use_jwt_auth,
          .timeout = o.timeout,
          .http = std::move(o.http)};
}

ConnectionOptions korvane_connection(KorvaneOptions& o) {
  return {.backend_url = std::move(o.backend_url),
          .api_token = std::move(o.api_token),
          .use_jwt_auth = o.use_jwt_auth,
          .timeout = seconds_to_ms(o.timeout),
          .http = std::move(o.http)};
}

}  // namespace

// The token is copied out of `connection`, not moved, so the URL check sees it in whatever order
// the members are initialised. An empty token counts as none. Without a given HTTP client, the
// object makes its own.
HttpBackendClient::HttpBackendClient(std::string bot_id, std::optional<std::string> account_id,
                                     std::string user_id, ConnectionOptions connection)
    : bot_id_(checked_bot_id(std::move(bot_id))),
      account_id_(std::move(account_id)),
      user_id_(std::move(user_id)),
      base_url_(checked_base_url(std::move(connection.backend_url),
                                 connection.api_token && !connection.api_token->empty())),
      api_token_(connection.api_token.value_or("")),
      use_jwt_auth_(connection.use_jwt_auth),
      timeout_(checked_timeout(connection.timeout)),
      http_(connection.http ? std::move(connection.http)
                            : std::make_shared<const http::HttpClient>()) {}

// Leading slashes are stripped, so "/orders" and "orders" give the same URL with a single joining
// slash.
std::string HttpBackendClient::url(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base_url_ + "/" + std::string(path);
}

// Only the bot id goes through path_id; the suffix is appended as it is and must already be valid
// path text.
std::string HttpBackendClient::bot_path(std::string_view suffix) const {
  return "/bots/" + http::path_id(bot_id_, "bot_id") + std::string(suffix);
}

std::string HttpBackendClient::redact(std::string_view text) const {
  return common::redact::redacted(text, std::string_view(api_token_));
}

// The one way out to the network. `json_required` decides whether a successful answer without
// usable JSON is an error or null; `korvane_token_header` forces the token header even when JWT
// authentication is on.
Json HttpBackendClient::send(std::string_view what, http::Request request, bool json_required,
                             bool korvane_token_header, std::chrono::milliseconds limit) const {
  // The limit can only shorten the client's own timeout: with 5000 ms configured, a limit of 800
  // gives 800, and one of 9000 still gives 5000.
  request.connect_timeout = std::min(timeout_, limit);
  request.timeout = std::min(timeout_, limit);
  // Without a token, neither credential header is sent.
  if (!api_token_.empty()) {
    if (use_jwt_auth_ && !korvane_token_header) {
      request.headers.emplace_back("Authorization", "Bearer " + api_token_);
    } else {
      request.headers.emplace_back(std::string(kTokenHeader), api_token_);
    }
  }
  request.headers.emplace_back("Accept", "application/json");
  const std::string shown = http::url_for_messages(request.url);

  http::Response response;
  try {
    response = http_->send(request);
  } catch (const http::HttpError& e) {
    throw BackendError(redact(fmt::format("Backend {} failed: {}", what, e.what())));
  }
  // An unsuccessful status throws even when no JSON is required, so a null result always means
  // that the backend answered with success.
  if (!response.ok()) {
    // The peer's text: masked within its excerpt (never cut before masking, which could
    // leave a token's head no mask recognises) and shown with what does not print escaped.
    const std::string_view secrets[] = {api_token_};
    const std::string quoted = common::redact::shown(response.body, kQuotedBodyLimit, secrets);
    throw BackendError(redact(fmt::format("Backend {} failed: {} {} answered status {}: {}", what,
                                          request.method, shown, response.status, quoted)));
  }
  // A body of nothing but whitespace counts as empty.
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    if (json_required) {
      throw BackendError(fmt::format("Backend {} failed: {} {} answered with an empty body", what,
                                     request.method, shown));
    }
    return nullptr;
  }
  auto decoded = common::json::try_loads(response.body);
  if (!decoded) {
    if (json_required) {
      throw BackendError(fmt::format("Backend {} failed: {} {} answered with a body that is not "
                                     "JSON",
                                     what, request.method, shown));
    }
    // For a post the status alone decides success, so an undecodable body is dropped and not
    // reported.
    return nullptr;
  }
  return std::move(*decoded);
}

Json HttpBackendClient::get(std::string_view what, std::string_view path, http::QueryParams query,
                            http::Headers extra_headers) const {
  http::Request request;
  request.method = "GET";
  request.url = url(path);
  request.headers = std::move(extra_headers);
  request.query = std::move(query);
  return send(what, std::move(request), /*json_required=*/true);
}

// Returns the decoded answer, or null when a successful answer holds no JSON; callers must not
// read null as a failure.
Json HttpBackendClient::post(std::string_view what, std::string_view path, const Json& body,
                             std::chrono::milliseconds limit) const {
  http::Request request;
  request.method = "POST";
  request.url = url(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = common::json::dumps(body);
  return send(what, std::move(request), /*json_required=*/false, /*korvane_token_header=*/false,
              limit);
}

Json HttpBackendClient::update_portfolio(const PortfolioUpdate& update) const {
  Json body = Json::object();
  body["bot_id"] = bot_id_;
  // An absent account is sent as an explicit null, so the key is present in every update.
  body["account_id"] = optional_text(account_id_);
  body["user_id"] = user_id_;
  body["equity"] = update.equity;
  body["cash"] = update.cash;
  body["positions"] = update.positions;
  body["positions_value"] = update.positions_value;
  body["timestamp"] = update.timestamp.isoformat();
  body["status"] = update.status;
  body["recent_trades"] = update.recent_trades;
  body["initial_cash"] = update.initial_cash ? Json(*update.initial_cash) : Json(nullptr);
  return post("portfolio update", bot_path("/portfolio"), body);
}

Json HttpBackendClient::get_portfolio_valuation(const ValuationRequest& request) const {
  // The request may name another bot; an empty id means this client's own.
  const std::string& bot = request.bot_id.empty() ? bot_id_ : request.bot_id;
  Json answer = get("portfolio valuation",
                    "/bots/" + http::path_id(bot, "bot_id") + "/portfolio/valuation",
                    {{"mode", request.mode}, {"refresh", request.refresh ? "true" : "false"}});
  // Any valid JSON gets past `send`, so the shape is checked here, before callers look up members.
  if (!answer.is_object()) {
    throw BackendError(fmt::format(
        "Backend portfolio valuation failed: {} answered with a JSON {} instead of an object",
        url(bot_path("/portfolio/valuation")), answer.type_name()));
  }
  return answer;
}

void HttpBackendClient::log_event(const LogEvent& event) const {
  // The largest duration never wins the minimum taken in `send`, so the client's own timeout
  // applies.
  log_event_within(event, std::chrono::milliseconds::max());
}

// For callers that can spare only a short wait. A failed delivery throws BackendError as any other
// post does, so a caller that must go on has to catch it.
void HttpBackendClient::log_event_within(const LogEvent& event,
                                         std::chrono::milliseconds limit) const {
  Json body = Json::object();
  body["bot_id"] = bot_id_;
  body["stream"] = event.stream;
  body["level"] = event.level;
  body["message"] = event.message;
  body["context"] = event.context;
  post("log line", bot_path("/logs"), body, limit);
}

// The base class is built first and takes the bot id out of the options, so the label falls back
// to the member bot_id_ and not to the emptied option.
TelemetryClient::TelemetryClient(TelemetryClientOptions options)
    : HttpBackendClient(std::move(options.bot_id), std::move(options.account_id),
                        std::move(options.user_id), telemetry_connection(options)),
      bot_label_(options.bot_label.empty() ? bot_id_ : std::move(options.bot_label)) {}

// The backend's answer is discarded, but a failed push still throws.
void TelemetryClient::push_report(const Json& report) const {
  Json body = Json::object();
  body["bot_id"] = bot_id_;
  body["bot_label"] = bot_label_;
  body["account_id"] = optional_text(account_id_);
  body["user_id"] = user_id_;
  body["report"] = report;
  post("telemetry push", bot_path("/telemetry"), body);
}

// The timeout arrives in seconds and is converted, and checked, before the base class sees it.
Korvane::Korvane(KorvaneOptions options)
    : HttpBackendClient(std::move(options.bot_id), std::move(options.account_id),
                        std::move(options.user_id), korvane_connection(options)) {}

// Arguments are checked before anything is sent, so std::invalid_argument means that no order went
// out. BackendError gives no such assurance: a connection can fail after the backend has received
// the request, so repeating the call may order twice.
Json Korvane::create_order(const OrderRequest& order) const {
  if (order.symbol.empty()) {
    throw std::invalid_argument("create_order needs a symbol, got an empty one");
  }
  // The comparison is exact, so "buy" in lower case is refused.
  if (order.side != "BUY" && order.side != "SELL") {
    throw std::invalid_argument(fmt::format(
        "create_order side must be BUY or SELL, got '{}' for {}", order.side, order.symbol));
  }
  if (order.quantity < 1) {
    throw std::invalid_argument(fmt::format(
        "create_order quantity must be at least 1, got {} for {}", order.quantity, order.symbol));
  }
  Json body = Json::object();
  body["bot_id"] = bot_id_;
  body["account_id"] = optional_text(account_id_);
  body["user_id"] = user_id_;
  body["symbol"] = order.symbol;
  body["side"] = order.side;
  body["quantity"] = order.quantity;
  body["order_type"] = order.order_type;
  return post("order creation", "/orders", body);
}

Json Korvane::get_order_executions(const std::optional<std::string>& since, int limit) const {
  if (limit < 1) {
    throw std::invalid_argument(
        fmt::format("get_order_executions limit must be at least 1, got {}", limit));
  }
  http::QueryParams query = {{"bot_id", bot_id_}, {"limit", std::to_string(limit)}};
  // The parameter is left out altogether when no start is given, instead of being sent empty.
  if (since) query.emplace_back("since", *since);
  Json answer = get("order executions", "/orders/executions", std::move(query));
  // Both answer shapes are accepted: a bare list, or an object holding the list under
  // "executions". An object without that member fails the array check below.
  if (answer.is_object() && answer.contains("executions")) answer = answer["executions"];
  if (!answer.is_array()) {
    throw BackendError(fmt::format(
        "Backend order executions failed: {} answered with a JSON {} instead of a list",
        url("/orders/executions"), answer.type_name()));
  }
  return answer;
}

// Lists the queued orders of the bot named in the argument, which need not be this client's own.
// It calls `send` directly because `get` has no way to ask for the token header.
Json Korvane::get_queued_orders(const std::string& bot_id, int limit) const {
  if (limit < 1) {
    throw std::invalid_argument(
        fmt::format("get_queued_orders limit must be at least 1, got {}", limit));
  }
  http::Request request;
  request.method = "GET";
  request.url = url("/orders");
  request.headers = {{std::string(kTradingModeHeader), "live"}};
  request.query = {{"status", "QUEUED"}, {"bot_id", bot_id}, {"limit", std::to_string(limit)}};
  // The object is returned whole, so the caller picks the orders out of it.
  Json answer = send("queued orders", std::move(request), /*json_required=*/true,
                     /*korvane_token_header=*/true);
  if (!answer.is_object()) {
    throw BackendError(fmt::format(
        "Backend queued orders failed: {} answered with a JSON {} instead of an object",
        url("/orders"), answer.type_name()));
  }
  return answer;
}

}  // namespace stelvo::platform::backend_client
