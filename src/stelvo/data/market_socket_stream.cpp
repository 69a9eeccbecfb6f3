/*
 * Adapts a `PSXMarketSocket` to the engine's `MarketStreamClient` interface, so the engine depends
 * on neither the socket class nor its tick record. Calls are forwarded to the one shared client,
 * which holds all the state; the adapter keeps none of its own.
 */
#include <utility>

#include "stelvo/common/async.hpp"
#include "stelvo/data/market_socket.hpp"
#include "stelvo/data/market_stream.hpp"

namespace stelvo::data::market_socket {

namespace {

// The engine's view of one PSXMarketSocket: the tick record is not passed on, only the
// signal that a tick arrived.
class SocketStreamClient final : public market_stream::MarketStreamClient {
 public:
  explicit SocketStreamClient(std::shared_ptr<PSXMarketSocket> client) : client_(std::move(client)) {}
  void register_tick_callback(TickHook hook) override {
    // The hook is moved into the lambda, which the client then stores, so it does not depend on
    // the caller's copy staying alive.
    client_->register_tick_callback([hook = std::move(hook)](const TickData&) { hook(); });
  }
  common::async::Awaitable<bool> start(std::vector<std::string> symbols) override {
    co_return co_await client_->start(std::move(symbols));
  }
  bool is_connected() const override { return client_->is_connected(); }
  std::set<std::string> subscribed_symbols() const override { return client_->subscribed_symbols(); }
  void add_symbol(const std::string& symbol) override { client_->add_symbol(symbol); }
  std::map<std::string, double> get_cached_prices() const override { return client_->get_cached_prices(); }
  common::async::Awaitable<void> stop() override { co_await client_->stop(); }

 private:
  std::shared_ptr<PSXMarketSocket> client_;
};

}  // namespace

std::unique_ptr<market_stream::MarketStreamClient> make_market_stream_client(PSXMarketSocketOptions options) {
  // The client must be owned by a shared_ptr, because its receive loop shares ownership while
  // running.
  return std::make_unique<SocketStreamClient>(std::make_shared<PSXMarketSocket>(std::move(options)));
}

}  // namespace stelvo::data::market_socket
