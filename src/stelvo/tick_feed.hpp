// The public real-time tick feed for user programs: one market-stream client with the
// user's credentials (API key and secret, or a WebSocket token), the user's symbols and
// tick callbacks, run either blocking (`start`, ends on Ctrl+C, SIGTERM or `stop`) or on the
// caller's own event loop (`start_async`).
//
//   TickFeed feed({.api_key = key, .secret_key = secret, .symbols = {{"OGDC", "HBL"}}});
//   feed.on_tick([](const TickData& t) { ... }).on_tick(...);
//   feed.start();   // blocks until stopped
//
// The feed streams until it is stopped: a lost connection is bridged by the client's
// reconnection and does not end it. `stop()` may be called from any thread, from a tick
// callback included. The other operations belong to the thread that created the feed,
// except `on_tick`, which may be called while the feed runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "stelvo/common/async_fwd.hpp"
#include "stelvo/data/market_socket.hpp"

namespace stelvo::tick_feed {

using data::market_socket::PSXMarketSocket;
using data::market_socket::TickCallback;
using data::market_socket::TickData;

struct TickFeedOptions {
  std::optional<std::string> api_key = std::nullopt;
  std::optional<std::string> secret_key = std::nullopt;
  std::optional<std::string> token = std::nullopt;
  // Initial symbols, upper-cased in order (duplicates kept); none or empty: every symbol.
  std::optional<std::vector<std::string>> symbols = std::nullopt;
  bool paper = true;
  // An explicit stream URL or base URL (see feed_url.hpp).
  std::optional<std::string> ws_url = std::nullopt;
  // Further options of the client (sleeper, clock, zone, ...); its URL, credentials and
  // `paper` are the feed's.
  data::market_socket::PSXMarketSocketOptions client{};
};

class TickFeed {
 public:
  // Resolves the stream URL and creates the client; errors of the settings or the client
  // pass out.
  explicit TickFeed(TickFeedOptions options = {});
  ~TickFeed();
  TickFeed(const TickFeed&) = delete;
  TickFeed& operator=(const TickFeed&) = delete;

  TickFeed& on_tick(TickCallback callback);
  // Trimmed and upper-cased; listed once; handed to the client.
  void subscribe(const std::string& symbol);
  // Trimmed and upper-cased; every equal entry goes; handed to the client.
  void unsubscribe(const std::string& symbol);

  // Blocking: runs `start_async` on an event loop of its own. Ctrl+C, SIGTERM or `stop()` end it
  // without an error; a failed connection throws platform::errors::ConnectionError.
  void start();
  // Connects (ConnectionError "TickFeed: failed to connect to backend WebSocket" when it
  // cannot), streams until stopped or cancelled, then stops the client.
  common::async::Awaitable<void> start_async();
  common::async::Awaitable<void> stop_async();
  // Stops the client from any thread; never fails. On the feed's own loop thread (a tick
  // callback) the stop is started there and not awaited; from another thread it is
  // handed to the feed's loop and awaited for at most 5 seconds.
  void stop();

  const std::vector<std::string>& symbols() const { return symbols_; }
  const std::shared_ptr<PSXMarketSocket>& client() const { return client_; }

 private:
  std::shared_ptr<PSXMarketSocket> client_;
  std::vector<std::string> symbols_;
  std::mutex loop_lock_;  // guards the two below
  std::optional<boost::asio::any_io_executor> loop_;
  std::thread::id loop_thread_{};
};

}  // namespace stelvo::tick_feed
