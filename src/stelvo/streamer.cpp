#include "stelvo/streamer.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/feed_url.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::streamer {

namespace async = common::async;

namespace {

std::shared_ptr<spdlog::logger> module_logger() {
  return common::logging::module_logger("stelvo.streamer");
}

}  // namespace

Streamer::Streamer(StreamerOptions options) {
  auto client_options = std::move(options.client);
  client_options.ws_url = feed_url::resolve_stream_url(options.ws_url, options.paper);
  client_options.token = std::move(options.token);
  client_options.api_key = std::move(options.api_key);
  client_options.secret_key = std::move(options.secret_key);
  client_options.paper = options.paper;
  client_ = std::make_shared<PSXMarketSocket>(std::move(client_options));
}

void Streamer::on_tick(TickCallback callback) { client_->register_tick_callback(std::move(callback)); }

async::Awaitable<void> Streamer::run(std::optional<std::vector<std::string>> symbols) {
  const bool connected = co_await client_->start(std::move(symbols));
  if (!connected) throw platform::errors::ConnectionError("Streamer failed to connect to backend WebSocket");
  module_logger()->info("Streamer connected; waiting for backend pulses…");
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    co_await client_->wait_until_stopped();
  } catch (const async::Interruption&) {
    cancelled = true;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (cancelled) co_await async::reset_cancellation();
  co_await client_->stop();
  if (failure) std::rethrow_exception(failure);
}

async::Awaitable<void> Streamer::stop() { co_await client_->stop(); }

}  // namespace stelvo::streamer
