#include "stelvo/data/stream_shard.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/http.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::stream_feed {

namespace async = common::async;
namespace http = common::http;

namespace {

std::string trim(const std::string& text) { return std::string(common::text::ascii_trim(text)); }

std::string masked_excerpt(std::string_view text, const std::optional<std::string>& token,
                           std::size_t limit) {
  if (!token) return common::redact::excerpt(text, limit, {});
  return common::redact::excerpt(text, limit, {std::string_view(*token), common::text::ascii_trim(*token)});
}

}  // namespace

std::string masked_token(std::string_view text, const std::optional<std::string>& token,
                         std::size_t limit) {
  return common::text::escaped(masked_excerpt(text, token, limit));
}

std::string shown_key(std::string_view key, const std::optional<std::string>& token) {
  return common::text::escaped(
      _normalize_symbol(masked_excerpt(key, token, common::redact::kShownLimit)));
}

_WebSocketShard::_WebSocketShard(int shard_id_, std::vector<std::string> symbols_,
                                 std::string websocket_url_, ShardLinks links,
                                 std::optional<std::string> token_, bool enable_virtual_ticks_)
    : shard_id(shard_id_),
      symbols(std::move(symbols_)),
      websocket_url(std::move(websocket_url_)),
      token(std::move(token_)),
      enable_virtual_ticks(enable_virtual_ticks_),
      links_(std::move(links)) {}

std::string _WebSocketShard::connection_url() const {
  const std::string credential = token ? trim(*token) : std::string();
  if (credential.empty()) return websocket_url;
  const char joiner = websocket_url.find('?') == std::string::npos ? '?' : '&';
  return websocket_url + joiner + "token=" + http::percent_encode(credential);
}

async::Awaitable<void> _WebSocketShard::start() {
  const std::string shown = http::url_for_messages(websocket_url);
  links_.logger->info("Shard {}: Connecting to {}", shard_id, shown);
  std::exception_ptr failure;
  std::string why;
  try {
    const std::string url = connection_url();
    if (url != websocket_url && !common::websocket::may_send_credentials(websocket_url)) {
      throw platform::errors::ConnectionError(fmt::format(
          "The backend token is sent only over wss:// or to a loopback host, and {} is neither.",
          shown));
    }
    auto client = std::make_unique<common::websocket::WebSocketClient>(links_.websocket);
    co_await client->connect(url);
    ws_ = std::move(client);
    running = true;
    links_.logger->info("Shard {}: ✅ Connected (backend market WS)", shard_id);
    // Named steps throughout: GCC 12 may destroy temporaries of a co_await
    // full-expression twice.
    auto executor = co_await boost::asio::this_coro::executor;
    task_ = async::Task::spawn(executor, fmt::format("market stream shard {}", shard_id),
                               _receive_loop(shared_from_this()),
                               [](const async::Task&) {});  // the loop logs its own end
  } catch (const std::exception& e) {
    failure = std::current_exception();
    why = masked_token(e.what(), token);
  }
  if (failure) {
    running = false;
    links_.logger->error("Shard {}: Connection failed: {}", shard_id, why);
    std::rethrow_exception(failure);
  }
}

async::Awaitable<void> _WebSocketShard::stop() {
  running = false;
  stopping_ = true;
  // The closing handshake goes first, while the receive loop still reads: its pending read
  // ends with the close, and the peer sees a clean close. Cancelling the read first would
  // leave the connection fit only to be dropped.
  if (ws_ && ws_->is_open()) {
    std::string reason;
    co_await ws_->close(1000, std::move(reason));
  }
  if (task_.valid()) {
    task_.cancel();
    try {
      co_await task_.join();
    } catch (const async::CancelledError&) {
      // The loop ends by this cancellation; that is the point of stopping.
    }
  }
  if (ws_) {
    std::string reason;
    co_await ws_->close(1000, std::move(reason));  // does nothing once closed
    ws_.reset();
    links_.logger->info("Shard {}: Disconnected", shard_id);
  }
}

void _WebSocketShard::detach() {
  // Every link refers to the provider; a message already read must not reach it.
  links_.text_handler = nullptr;
  links_.lost = nullptr;
  if (task_.valid()) task_.cancel();
}

async::Awaitable<void> _WebSocketShard::_receive_loop(std::shared_ptr<_WebSocketShard> self) {
  for (;;) {
    std::optional<std::string> text;
    std::string broke;
    try {
      text = co_await self->ws_->read();
    } catch (const std::exception& e) {
      broke = masked_token(e.what(), self->token);
    }
    if (self->stopping_) co_return;  // our own close ended the read
    if (!broke.empty()) {
      self->links_.logger->error("Shard {}: Loop error: {}", self->shard_id, broke);
      self->running = false;
      if (self->links_.lost) self->links_.lost(broke);
      co_return;
    }
    if (!text) {
      // A clean close by the server still ends the stream: nothing more will arrive.
      const auto info = self->ws_->close_info();
      const std::string why = fmt::format("the server closed the connection (code {})",
                                          info ? info->code : 0);
      self->links_.logger->warn("Shard {}: Connection closed: {}", self->shard_id, why);
      self->running = false;
      if (self->links_.lost) self->links_.lost(why);
      co_return;
    }
    std::string failed;
    try {
      co_await self->handle_text(*text);
    } catch (const std::exception& e) {
      failed = masked_token(e.what(), self->token);
    }
    if (!failed.empty()) self->links_.logger->error("Shard {}: Message error: {}", self->shard_id, failed);
  }
}

async::Awaitable<void> _WebSocketShard::handle_text(const std::string& text) {
  if (!links_.text_handler) co_return;  // detached: the provider is gone
  std::optional<std::string> reply = links_.text_handler(text, pulses_);
  if (reply) co_await ws_->send_text(std::move(*reply));
}

}  // namespace stelvo::data::stream_feed
