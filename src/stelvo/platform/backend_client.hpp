// Clients of the system's backend REST interface: the telemetry client that a bot
// builds when it starts, and the trading client `Korvane` that replaces it in the
// engine's backend-client slot once a cycle-mode bot trades. Both answer the three
// calls the slot receives whatever it holds (portfolio update, portfolio valuation,
// event log); only `Korvane` places orders and reads executions.
//
// Credentials: the API token travels only in its request header ("X-Korvane-Token",
// or "Authorization: Bearer" with JWT auth; the queued-orders request always uses
// "X-Korvane-Token", the one header that endpoint reads), never in a URL, and only to
// https URLs or to this machine (loopback). A client refuses at construction to hold a token
// for any other URL. Error texts name the request and the URL without its query
// string and never contain the token, even when a peer echoes it back.
//
// Endpoints (frozen: the backend serves them), relative to the base URL:
//   POST /bots/{bot_id}/portfolio             portfolio update
//   GET  /bots/{bot_id}/portfolio/valuation   portfolio valuation (mode, refresh)
//   POST /bots/{bot_id}/logs                  one log line
//   POST /bots/{bot_id}/telemetry             one cycle report (TelemetryClient)
//   POST /orders                              market order (Korvane)
//   GET  /orders/executions                   fills since a time (Korvane)
//   GET  /orders?status=QUEUED                orders held for the next open (Korvane)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/http.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/platform/trade_logger.hpp"

namespace stelvo::platform::backend_client {

using common::json::Json;
using trade_logger::LogEvent;

// Header names (frozen).
inline constexpr std::string_view kTokenHeader = "X-Korvane-Token";
inline constexpr std::string_view kTradingModeHeader = "x-trading-mode";

// The backend could not be reached, answered with an error status, or answered
// with a body the call cannot use. The message names the call and the URL without
// its query string, never the token.
class BackendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The portfolio state pushed after each cycle. Money in PKR.
struct PortfolioUpdate {
  double equity = 0.0;
  double cash = 0.0;
  Json positions = Json::array();  // PositionRow records
  double positions_value = 0.0;
  common::datetime::DateTime timestamp;
  std::string status = "ok";
  Json recent_trades = Json::array();  // RecentTrade records
  std::optional<double> initial_cash;
};

struct ValuationRequest {
  std::string mode = "PAPER";  // "PAPER" or "LIVE"
  std::string bot_id;          // empty: the client's own bot
  bool refresh = true;         // ask the backend to revalue before answering
};

// Settings shared by both clients.
struct ConnectionOptions {
  // Base URL of the backend, http or https, without query string; a trailing "/"
  // is dropped. Required.
  std::string backend_url;
  // API token; absent or empty sends no credential.
  std::optional<std::string> api_token;
  // Send the token as "Authorization: Bearer <token>" instead of "X-Korvane-Token".
  bool use_jwt_auth = false;
  // Connect and total time-out of every request. Must be positive.
  std::chrono::milliseconds timeout{5000};
  // Transport; the real libcurl client when null (tests pass a fake).
  std::shared_ptr<const common::http::HttpClient> http;
};

// What the engine's backend-client slot holds. Implementations are immutable after
// construction and may be used from several threads at once (the revaluation
// worker asks for valuations while the event loop pushes updates).
class BackendClient {
 public:
  virtual ~BackendClient() = default;

  // Sends the portfolio state; returns the decoded answer (null for an empty body).
  // Throws BackendError.
  virtual Json update_portfolio(const PortfolioUpdate& update) const = 0;
  // The backend's valuation of the bot's portfolio: a JSON object whose entries
  // include "timestamp", "equity", "cash", "positions_value" and "positions".
  // Throws BackendError, also when the answer is not a JSON object.
  virtual Json get_portfolio_valuation(const ValuationRequest& request) const = 0;
  // Sends one log line. Throws BackendError.
  virtual void log_event(const LogEvent& event) const = 0;
  // Sends one log line within `limit`: its request's time-outs are the client's own or
  // `limit`, whichever is shorter (for a sender with a deadline of its own). A client
  // without time-outs of its own sends as log_event does. Requires: limit > 0.
  // Throws BackendError.
  virtual void log_event_within(const LogEvent& event, std::chrono::milliseconds limit) const {
    static_cast<void>(limit);
    log_event(event);
  }

  virtual const std::string& bot_id() const = 0;
  // The base URL as used (no trailing "/").
  virtual const std::string& base_url() const = 0;
};

// The HTTP plumbing both clients share. Not used on its own.
class HttpBackendClient : public BackendClient {
 public:
  Json update_portfolio(const PortfolioUpdate& update) const override;
  Json get_portfolio_valuation(const ValuationRequest& request) const override;
  void log_event(const LogEvent& event) const override;
  void log_event_within(const LogEvent& event, std::chrono::milliseconds limit) const override;
  const std::string& bot_id() const override { return bot_id_; }
  const std::string& base_url() const override { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 protected:
  // Throws std::invalid_argument when the base URL is not an absolute http or https
  // URL, carries a query string, or is plain http to another machine while a token
  // is set; when the time-out is not positive; when `bot_id` is empty.
  HttpBackendClient(std::string bot_id, std::optional<std::string> account_id,
                    std::string user_id, ConnectionOptions connection);

  // Base URL joined with `path` by exactly one "/".
  std::string url(std::string_view path) const;
  // "/bots/<bot id, percent-encoded><suffix>".
  std::string bot_path(std::string_view suffix) const;
  // Sends one request with the credential header and the client's time-out (or `limit`
  // when that is shorter); returns the decoded body (null when empty). `what` names the
  // call in error texts. With `json_required` a body that is not JSON is a BackendError.
  // With `korvane_token_header` the token goes in "X-Korvane-Token" even under JWT auth.
  Json send(std::string_view what, common::http::Request request, bool json_required,
            bool korvane_token_header = false,
            std::chrono::milliseconds limit = std::chrono::milliseconds::max()) const;
  Json get(std::string_view what, std::string_view path, common::http::QueryParams query,
           common::http::Headers extra_headers = {}) const;
  Json post(std::string_view what, std::string_view path, const Json& body,
            std::chrono::milliseconds limit = std::chrono::milliseconds::max()) const;

  const std::string bot_id_;
  const std::optional<std::string> account_id_;
  const std::string user_id_;

 private:
  // `text` with the API token masked in every form a peer may echo it in.
  std::string redact(std::string_view text) const;

  const std::string base_url_;
  const std::string api_token_;  // secret: never printed, logged or put in a message
  const bool use_jwt_auth_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<const common::http::HttpClient> http_;
};

struct TelemetryClientOptions {
  std::string bot_id;
  std::optional<std::string> api_token;
  std::optional<std::string> account_id;
  std::string backend_url;
  // Name shown for the bot on the backend; the bot id when empty.
  std::string bot_label;
  std::string user_id = "default";
  bool use_jwt_auth = false;
  std::chrono::milliseconds timeout{5000};
  std::shared_ptr<const common::http::HttpClient> http;
};

// The backend telemetry client: portfolio updates, valuations, log lines and the
// cycle reports that the backend relay sink forwards.
class TelemetryClient final : public HttpBackendClient {
 public:
  // Throws as HttpBackendClient does.
  explicit TelemetryClient(TelemetryClientOptions options);

  // Sends one cycle report (its JSON form) with the bot's label. Throws BackendError.
  void push_report(const Json& report) const;

  const std::string& bot_label() const { return bot_label_; }

 private:
  const std::string bot_label_;
};

struct KorvaneOptions {
  std::string bot_id;
  std::optional<std::string> api_token;
  std::optional<std::string> account_id;
  std::string user_id = "default";
  std::string backend_url;
  // Seconds allowed for each request, connecting included.
  double timeout = 5.0;
  bool use_jwt_auth = false;
  std::shared_ptr<const common::http::HttpClient> http;
};

struct OrderRequest {
  std::string symbol;
  std::string side;  // "BUY" or "SELL"
  std::int64_t quantity = 0;
  std::string order_type = "MARKET";
};

// The backend trading client of a paper bot.
class Korvane final : public HttpBackendClient {
 public:
  // Throws as HttpBackendClient does, and std::invalid_argument for a time-out that
  // is not a positive number of seconds.
  explicit Korvane(KorvaneOptions options);

  // Hands a market order to the backend, which holds it until the market can
  // trade. Returns the decoded answer. Throws std::invalid_argument for an empty
  // symbol, a side other than "BUY"/"SELL" or a quantity below 1; BackendError.
  Json create_order(const OrderRequest& order) const;

  // The bot's fills recorded by the backend since `since` (ISO-8601 text; absent
  // for all), at most `limit`, as a JSON array of execution records in the
  // backend's order. The answer may be the array itself or an object holding it
  // under "executions". Throws std::invalid_argument for `limit` below 1;
  // BackendError, also for an answer of another shape.
  Json get_order_executions(const std::optional<std::string>& since, int limit = 100) const;

  // The orders the backend holds for the next open, for `bot_id`: the decoded
  // answer, a JSON object whose "orders" member lists them. Sends the trading-mode
  // header "live" and the token as "X-Korvane-Token", also under JWT auth. Throws std::invalid_argument for `limit` below 1; BackendError,
  // also when the answer is not an object.
  Json get_queued_orders(const std::string& bot_id, int limit = 1000) const;
};

}  // namespace stelvo::platform::backend_client
