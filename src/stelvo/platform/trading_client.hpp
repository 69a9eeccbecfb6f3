// The backend's bar client: daily and intraday bars of a symbol for backtests, over the
// backend's REST interface with the account's API key.
//
// Endpoints (frozen: the backend serves them), relative to the base URL; the symbol is one
// percent-encoded path segment, the query parameters are sent only when given:
//   GET /market/bars/{symbol}?start=&end=&interval=      daily bars: a JSON list of
//       {"datetime", "open", "high", "low", "close", "volume"} records
//   GET /market/intraday/{symbol}?start=&end=&interval=  intraday bars: a JSON list whose
//       first element is {"candles": [[time, open, high, low, close, volume], ...]}
//
// Credentials: the API key travels only in the "X-Korvane-Token" header and only to https
// URLs or to this machine (loopback); the client refuses at construction to hold a key for
// any other URL. Error texts name the call and the URL without its query string, never the
// key.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "stelvo/common/http.hpp"
#include "stelvo/common/json.hpp"

namespace stelvo::platform::trading_client {

using common::json::Json;

// What the backtest bar service needs of a bar client. Implementations state their own
// thread rules.
class BarClient {
 public:
  virtual ~BarClient() = default;
  // Daily bars of `symbol` between the optional dates (ISO text), in the backend's shape.
  virtual Json get_historical(const std::string& symbol, const std::optional<std::string>& start,
                              const std::optional<std::string>& end,
                              const std::string& interval) = 0;
  // Intraday bars: a list whose first element holds "candles" (an empty list: no bars).
  virtual Json get_historical_intraday(const std::string& symbol, const std::string& start,
                                       const std::string& end, const std::string& interval) = 0;
  // Releases the client's connections.
  virtual void close() = 0;
};

struct TradingClientOptions {
  // Base URL of the backend, http or https, without query string; a trailing "/" is
  // dropped. Empty: the settings' `backend_url` (from_env only).
  std::string backend_url;
  // API key; absent: STELVO_API_KEY_ID (from_env only); empty sends no credential.
  std::optional<std::string> api_key_id;
  // Connect and total time-out of each request. Must be positive.
  std::chrono::milliseconds timeout{30000};
  // Transport; null: a connection-keeping session (tests pass a fake).
  std::shared_ptr<const common::http::HttpClient> http;
};

// The backend bar client. Thread-safe: requests may run on several threads at once.
class TradingClient final : public BarClient {
 public:
  // Throws std::invalid_argument for a base URL that is not absolute http(s), names no
  // host, carries a query, user info or, with a key, is plain http to another machine;
  // and for a time-out that is not positive.
  explicit TradingClient(TradingClientOptions options);

  // A client from the environment: `overrides` as given, the backend URL from the settings
  // when none is given, the key from STELVO_API_KEY_ID when none is given.
  // Throws std::invalid_argument when no backend URL is configured, or as the constructor.
  static std::shared_ptr<TradingClient> from_env(TradingClientOptions overrides = {});

  // Throws backend_client::BackendError for a transport failure, an error status, a body
  // that is not JSON, or a closed client.
  Json get_historical(const std::string& symbol, const std::optional<std::string>& start,
                      const std::optional<std::string>& end, const std::string& interval) override;
  Json get_historical_intraday(const std::string& symbol, const std::string& start,
                               const std::string& end, const std::string& interval) override;
  // Drops the connections; later requests throw. Closing twice is harmless.
  void close() override;
  bool closed() const;

  const std::string& base_url() const { return base_url_; }

 private:
  Json get(const char* what, const std::string& path, common::http::QueryParams query);

  const std::string base_url_;
  const std::string api_key_;  // secret: never printed, logged or put in a message
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;   // guards http_
  std::shared_ptr<const common::http::HttpClient> http_;  // null once closed
};

}  // namespace stelvo::platform::trading_client
