#include "stelvo/data/stream_shard.hpp"

#include <cmath>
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
#include "stelvo/data/stream_values.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::stream_feed {

namespace async = common::async;
namespace http = common::http;

namespace {

std::string trim(const std::string& text) { return std::string(common::text::ascii_trim(text)); }

// The value of `key` when present and not empty (null, false, 0, "", [] and {} count as
// empty), else an empty object.
Json member_or_empty_object(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !values::truthy(*it)) return Json::object();
  return *it;
}

bool has_type(const Json& message, std::string_view type) {
  auto it = message.find("type");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

}  // namespace

std::string masked_token(std::string_view text, const std::optional<std::string>& token) {
  if (!token) return std::string(text);
  return common::redact::redacted(text,
                                  {std::string_view(*token), common::text::ascii_trim(*token)});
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
  links_.message_handler = nullptr;
  links_.wants = nullptr;
  links_.may_fill = nullptr;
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
  if (!links_.message_handler) co_return;  // detached: the provider is gone
  auto parsed = common::json::try_loads(text);
  if (!parsed) co_return;  // not JSON: dropped without a word, as the backend's noise
  Json message = std::move(*parsed);
  if (!message.is_object()) {
    throw platform::errors::TypeError(
        fmt::format("a message must be a JSON object, got {}",
                    masked_token(common::json::dumps(message), token).substr(0, 80)));
  }
  if (has_type(message, "ping")) {
    Json pong = Json::object();
    pong["type"] = "pong";
    auto stamp = message.find("timestamp");
    pong["timestamp"] = stamp == message.end() ? Json(nullptr) : *stamp;
    std::string reply = common::json::dumps(pong);
    co_await ws_->send_text(std::move(reply));
    co_return;
  }
  if (has_type(message, "hb")) {
    Json prices = Json::object();
    prices["type"] = "market_prices";
    prices["prices"] = member_or_empty_object(message, "prices");
    prices["bid"] = member_or_empty_object(message, "bid");
    prices["ask"] = member_or_empty_object(message, "ask");
    message = std::move(prices);
  }
  if (has_type(message, "market_prices")) {
    const Json prices = member_or_empty_object(message, "prices");
    if (prices.is_object()) {
      const DateTime now = DateTime::from_instant(links_.clock->now(), common::datetime::Zone::utc());
      for (const auto& [symbol, value] : prices.items()) {
        try {
          _emit_virtual_ticks(symbol, values::to_float(value), now);
        } catch (const std::exception&) {
          // A price that is no number, or a virtual tick the provider refused: that
          // symbol gets no virtual ticks this time; the pulse itself is handled below.
        }
      }
      for (const auto& [symbol, value] : prices.items()) {
        try {
          const double price = values::to_float(value);
          if (!values::usable_price(price)) continue;  // never interpolate from a bad price
          const std::string key = _normalize_symbol(symbol);
          _last_price[key] = price;
          _last_ts.insert_or_assign(key, now);
        } catch (const std::exception&) {
          // Not a number: the previous pulse stays the reference.
        }
      }
    }
  }
  if (links_.message_handler) links_.message_handler(message);
}

void _WebSocketShard::_emit_virtual_ticks(const std::string& symbol, double new_price,
                                          const DateTime& new_ts) {
  if (!enable_virtual_ticks || !values::usable_price(new_price)) return;
  const std::string key = _normalize_symbol(symbol);
  if (!links_.wants || !links_.wants(key)) return;
  auto price_it = _last_price.find(key);
  auto ts_it = _last_ts.find(key);
  if (price_it == _last_price.end() || ts_it == _last_ts.end()) return;
  const double previous_price = price_it->second;
  const DateTime previous_ts = ts_it->second;
  const auto gap = new_ts - previous_ts;
  const int steps = virtual_tick_steps(std::chrono::duration<double>(gap).count());
  if (steps <= 0) return;
  if (!links_.may_fill || !links_.may_fill(previous_ts, new_ts)) return;
  for (int i = 1; i <= steps; ++i) {
    const double f = static_cast<double>(i) / static_cast<double>(steps + 1);
    const double price = previous_price + (new_price - previous_price) * f;
    const auto offset = common::datetime::Duration(
        static_cast<std::int64_t>(std::floor(static_cast<double>(gap.count()) * f)));
    const auto instant = previous_ts.instant() + offset;
    Json tick = Json::object();
    tick["symbol"] = key;
    tick["price"] = price;
    tick["last"] = price;
    tick["timestamp_ms"] = std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
    tick["source"] = "virtual";
    Json message = Json::object();
    message["type"] = "market_ticks";
    message["ticks"] = Json::object();
    message["ticks"][key] = std::move(tick);
    if (links_.message_handler) links_.message_handler(message);
  }
}

}  // namespace stelvo::data::stream_feed
