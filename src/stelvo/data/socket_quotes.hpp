// A market-data service with the toolkit service's interface that answers prices from its
// own market-stream client first (stream ticks, else the client's REST quote), and from
// the toolkit's market-watch quote only when the client has none. Intraday series come
// from the toolkit with the last record's close replaced by the stream's latest price.
//
// The client runs on an event loop and a thread of this instance, so every operation here
// is synchronous for its caller:
//
//   SocketQuotes quotes;
//   auto prices = quotes.get_latest_prices({"OGDC", "HBL"});   // starts the stream
//   ...
//   quotes.stop();   // stops the client and joins its thread
//
// Threads: one caller at a time uses an instance (its fields have no lock); the client's
// thread touches only the client and its loop.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stelvo/data/market_socket.hpp"
#include "stelvo/data/toolkit_service.hpp"

namespace boost::asio {
class io_context;
}

namespace spdlog {
class logger;
}

namespace stelvo::data::socket_quotes {

using market_socket::PSXMarketSocket;
using toolkit_service::Json;
namespace ds = platform::data_service;

struct SocketQuotesOptions {
  // Options of the toolkit service base.
  toolkit_service::ToolkitServiceOptions toolkit{};
  // Options of each client this instance creates (defaults: the settings' backend).
  market_socket::PSXMarketSocketOptions client{};
  // Longest wait for the client's stop.
  std::chrono::milliseconds stop_timeout = std::chrono::seconds(5);
};

class SocketQuotes : public toolkit_service::ToolkitService {
 public:
  explicit SocketQuotes(SocketQuotesOptions options = {});
  // Stops the client and joins its thread.
  ~SocketQuotes() override;

  // First call (or first after `stop`): creates the client, its loop and thread, and
  // starts it with the upper-cased symbols; a failure is logged and the next call tries
  // again. Later calls hand the client the symbols it does not hold yet.
  void ensure_websocket(const std::vector<std::string>& symbols);
  // The client's price of the upper-cased symbol, else the first readable number among
  // "current", "price", "close", "last" (or their capitals) of the market-watch quote,
  // else none. REST failures are logged and give none.
  std::optional<double> get_current_price(const std::string& symbol);
  // The toolkit's series; when the client has a non-zero price, the last record's
  // "close"/"Close" becomes it and its "ts"/"time"/"Date" the current exchange time.
  Json get_intraday(const std::string& symbol, const ds::IntradayQuery& query = {}) override;
  // Starts or extends the stream, then one price per symbol that has one, keyed as given.
  std::map<std::string, double> get_latest_prices(const std::vector<std::string>& symbols);
  // Ends a start still under way, stops the client (waiting at most `stop_timeout`),
  // ends its loop and joins its thread. Errors and the time-out are logged.
  void stop();

  const std::shared_ptr<PSXMarketSocket>& ws_client() const { return ws_client_; }
  bool ws_started() const { return ws_started_; }
  const std::set<std::string>& subscribed_symbols() const { return subscribed_symbols_; }

 protected:
  // The base's intraday series (a seam for tests).
  virtual Json _base_intraday(const std::string& symbol, const ds::IntradayQuery& query);

 private:
  void _shutdown_loop();

  market_socket::PSXMarketSocketOptions client_options_;
  std::chrono::milliseconds stop_timeout_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<PSXMarketSocket> ws_client_;
  std::shared_ptr<boost::asio::io_context> ws_loop_;
  std::thread ws_thread_;
  common::async::Task ws_start_task_;  // the client's start on its loop
  bool ws_started_ = false;
  std::set<std::string> subscribed_symbols_;
};

}  // namespace stelvo::data::socket_quotes
