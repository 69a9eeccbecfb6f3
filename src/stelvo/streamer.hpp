// A lightweight public market stream for programs that run their own event loop: one
// market-stream client, callbacks for every price pulse of the backend, `run` until the
// stream is stopped (a reconnection does not end it).
//
//   Streamer streamer({.token = token});
//   streamer.on_tick([](const TickData& t) { ... });
//   co_await streamer.run();          // every symbol
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stelvo/common/async_fwd.hpp"
#include "stelvo/data/market_socket.hpp"

namespace stelvo::streamer {

using data::market_socket::PSXMarketSocket;
using data::market_socket::TickCallback;
using data::market_socket::TickData;

struct StreamerOptions {
  std::optional<std::string> token = std::nullopt;
  // An explicit stream URL or base URL (see feed_url.hpp).
  std::optional<std::string> ws_url = std::nullopt;
  bool paper = true;
  std::optional<std::string> api_key = std::nullopt;
  std::optional<std::string> secret_key = std::nullopt;
  // Further options of the client; its URL, credentials and `paper` are the streamer's.
  data::market_socket::PSXMarketSocketOptions client{};
};

// Everything runs on the caller's event loop; `on_tick` may be called from any thread.
class Streamer {
 public:
  explicit Streamer(StreamerOptions options = {});

  void on_tick(TickCallback callback);
  // Starts the client with `symbols` as given (none: every symbol); throws
  // platform::errors::ConnectionError "Streamer failed to connect to backend WebSocket"
  // when it cannot connect. Streams until stopped or cancelled, then stops the client.
  common::async::Awaitable<void> run(std::optional<std::vector<std::string>> symbols = std::nullopt);
  common::async::Awaitable<void> stop();

  const std::shared_ptr<PSXMarketSocket>& client() const { return client_; }

 private:
  std::shared_ptr<PSXMarketSocket> client_;
};

}  // namespace stelvo::streamer
