// One connection of the stream provider to the backend market WebSocket: opening it with
// the credential in the query, the receive loop (each text handed to the provider, its
// reply sent back), and closing it. Internal to the stream_feed module.
//
// Owned by its provider (shared with its receive task, so the task may finish after the
// provider dropped it). Only touched on the event-loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stelvo/common/async.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/common/websocket.hpp"
#include "stelvo/data/stream_feed.hpp"

namespace spdlog {
class logger;
}

namespace stelvo::data::stream_feed {

using common::datetime::DateTime;
using common::json::Json;

// `text` as a log line or message shows what a server said (or an error text quoting it):
// its first `limit` bytes with the backend token masked in every form a server may echo it
// in, as configured and as sent (trimmed), and what does not print escaped. Masking reads
// only the excerpt and its margin, whatever the text's size.
std::string masked_token(std::string_view text, const std::optional<std::string>& token,
                         std::size_t limit = common::redact::kErrorTextLimit);
// A symbol key of a server's message as a log line shows it: masked as `masked_token`
// (before it is upper-cased, which would hide the token's form), then in its symbol form.
std::string shown_key(std::string_view key, const std::optional<std::string>& token);

// What a shard needs of its provider, as plain calls.

struct ShardLinks {
  // Handles the text of one message with this connection's pulse memory (never waits)
  // and returns the reply to send, if any; its errors are the receive loop's to log.
  std::function<std::optional<std::string>(std::string_view, PricePulses&)> text_handler;
  // The connection ended by itself (server close or failure), with the reason.
  std::function<void(const std::string&)> lost;
  std::shared_ptr<const common::datetime::Clock> clock;
  std::shared_ptr<spdlog::logger> logger;
  common::websocket::WebSocketOptions websocket;
};

class _WebSocketShard : public std::enable_shared_from_this<_WebSocketShard> {
 public:
  _WebSocketShard(int shard_id, std::vector<std::string> symbols, std::string websocket_url,
                  ShardLinks links, std::optional<std::string> token = std::nullopt,
                  bool enable_virtual_ticks = false);

  // Opens the connection (token percent-encoded in the query, only over wss:// or to a
  // loopback host) and starts the receive task. Logs and rethrows a failure.
  common::async::Awaitable<void> start();
  // Cancels the receive task and closes the connection; logs "Shard N: Disconnected"
  // when there was one. Calling it again does nothing visible.
  common::async::Awaitable<void> stop();
  // The provider is going away: no more calls back into it.
  void detach();

  // The URL the connection opens: websocket_url plus "token=<percent-encoded token>".
  std::string connection_url() const;

  const int shard_id;
  const std::vector<std::string> symbols;
  const std::string websocket_url;
  const std::optional<std::string> token;
  const bool enable_virtual_ticks;
  bool running = false;

 private:
  static common::async::Awaitable<void> _receive_loop(std::shared_ptr<_WebSocketShard> self);
  common::async::Awaitable<void> handle_text(const std::string& text);

  ShardLinks links_;
  std::unique_ptr<common::websocket::WebSocketClient> ws_;
  bool stopping_ = false;  // stop() began: the loop's end is no loss
  common::async::Task task_;
  // The previous price pulse of each symbol: its price and receive time.
  PricePulses pulses_;
};

}  // namespace stelvo::data::stream_feed
