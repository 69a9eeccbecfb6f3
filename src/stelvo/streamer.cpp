/*
 * Drives a market stream through one shared client: callbacks are registered on it, run() starts
 * it and waits, and stop() ends the stream that run() is waiting on.
 */
#include "stelvo/streamer.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/feed_client.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::streamer {

namespace async = common::async;

namespace {

std::shared_ptr<spdlog::logger> module_logger() {
  return common::logging::module_logger("stelvo.streamer");
}

}  // namespace

Streamer::Streamer(StreamerOptions options) : client_(feed_client::make_client(options)) {}

void Streamer::on_tick(TickCallback callback) { client_->register_tick_callback(std::move(callback)); }

async::Awaitable<void> Streamer::run(std::optional<std::vector<std::string>> symbols) {
  const bool connected = co_await client_->start(std::move(symbols));
  if (!connected) throw platform::errors::ConnectionError("Streamer failed to connect to backend WebSocket");
  module_logger()->info("Streamer connected; waiting for backend pulses…");
  // A failure comes back as an exception pointer instead of being thrown. Null means a normal end,
  // so run() returns quietly; otherwise the original exception reaches whoever awaits run().
  if (auto failure = co_await feed_client::stream_until_stopped(*client_)) {
    std::rethrow_exception(failure);
  }
}

async::Awaitable<void> Streamer::stop() { co_await client_->stop(); }

}  // namespace stelvo::streamer
