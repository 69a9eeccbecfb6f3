// What the trading engine needs from a market-stream client of the backend market
// WebSocket ("/ws/market") for its cycle-mode revaluation: start it on a list of symbols,
// learn of every tick, read the cached latest prices, add symbols while it runs, stop it.
//
// The engine reads no field of a tick: a tick is only the signal to revalue from the
// client's price cache, so the hook below carries no record. The market-stream client
// (`PSXMarketSocket`) implements this interface; the engine makes one client per
// revaluation task through a `MarketStreamFactory` and owns it until the task ends.
//
// Thread-safety: a client belongs to the event loop that starts it; its tick hooks run
// synchronously on that loop, from the client's receive task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "stelvo/common/async_fwd.hpp"

namespace stelvo::data::market_stream {

using common::async::Awaitable;

class MarketStreamClient {
 public:
  // Called once per tick the client produces, in registration order. A hook's exception
  // is logged by the client and does not stop the other hooks.
  using TickHook = std::function<void()>;

  virtual ~MarketStreamClient() = default;

  // Appends `hook`; it runs for every tick from then on.
  virtual void register_tick_callback(TickHook hook) = 0;
  // Connects and starts receiving for `symbols` (upper-cased by the client, replacing its
  // tracked set). True when the connection is up; false when it could not be opened or
  // the client was already running. Only a cancellation passes out of it.
  virtual Awaitable<bool> start(std::vector<std::string> symbols) = 0;
  // True while the connection is open.
  virtual bool is_connected() const = 0;
  // The symbols the client tracks.
  virtual std::set<std::string> subscribed_symbols() const = 0;
  // Adds `symbol`, upper-cased, to the tracked set; sends nothing to the server.
  virtual void add_symbol(const std::string& symbol) = 0;
  // A copy of the latest price per symbol of the client's tick cache; empty before the
  // first tick.
  virtual std::map<std::string, double> get_cached_prices() const = 0;
  // Ends receiving and closes the connection; also safe on a client whose start
  // reported false.
  virtual Awaitable<void> stop() = 0;
};

// Makes a new, unconnected client with the client's default endpoint and credentials
// (the settings' backend WebSocket base for paper trading). May throw; the engine then
// revalues over REST.
using MarketStreamFactory = std::function<std::unique_ptr<MarketStreamClient>()>;

}  // namespace stelvo::data::market_stream
