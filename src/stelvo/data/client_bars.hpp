// The backtest engine's default bar source: daily and intraday bars of one symbol through
// the backend's bar client. No cache, no state besides the client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/platform/data_service.hpp"
#include "stelvo/platform/trading_client.hpp"

namespace stelvo::data::client_bars {

using common::json::Json;
using platform::trading_client::BarClient;
using platform::trading_client::TradingClientOptions;
namespace ds = platform::data_service;

// First day asked for on the intraday path when the caller gives no start (a fixed date:
// the backend's intraday history begins there).
inline constexpr const char* kIntradayStartDate = "2025-10-20";

struct ClientBarsOptions {
  // The bar client; null: one from `TradingClient::from_env(client_kwargs)`, owned (closed by
  // `close()` and on destruction).
  std::shared_ptr<BarClient> client = nullptr;
  // Options for `from_env`; ignored when a client is given.
  TradingClientOptions client_kwargs{};
  // Reads "today" for the intraday path's default end; null: the system clock.
  std::shared_ptr<const common::datetime::Clock> clock = nullptr;
};

// One service per caller; not for concurrent use (it adds no synchronisation to the
// client's calls). Destruction closes an owned client, like leaving a guarded scope.
class ClientBars : public virtual ds::HasHistorical {
 public:
  // Throws what `TradingClient::from_env` throws when no client is given.
  explicit ClientBars(ClientBarsOptions options = {});
  ~ClientBars() override;

  // {"symbol": symbol, "data": ...}. Interval "1d" (exact): the client's daily answer
  // unchanged, dates passed as given. Any other interval: the intraday candles as
  // {"datetime", "open", "high", "low", "close", "volume"} records, start defaulting to
  // kIntradayStartDate and end to today's calendar date in UTC. Throws what the client throws; std::runtime_error when the
  // intraday answer is not a list, its first element holds no "candles" list, or a candle
  // does not have six values. `query.use_cache` is not used (there is no cache).
  Json get_historical(const std::string& symbol, const ds::HistoricalQuery& query = {}) override;

  // Closes the client when this service created it; does nothing otherwise. Every call
  // closes an owned client again.
  void close();

  bool owns_client() const { return _owns_client; }
  const std::shared_ptr<BarClient>& client() const { return _client; }

 private:
  const bool _owns_client;
  const std::shared_ptr<BarClient> _client;
  const std::shared_ptr<const common::datetime::Clock> clock_;
};

}  // namespace stelvo::data::client_bars
