/*
 * Runs one market-stream client, either on the caller's event loop or on a private one. `start`
 * wraps `start_async` in a task on its own io_context and turns signals into an interrupt of that
 * task. `start_async` records its executor and thread id under `loop_lock_`, and `stop` reads them
 * to choose how to reach the client without blocking the loop it runs on. The symbol list kept
 * here is what `start_async` hands over on connecting; later changes also go straight to the
 * client.
 */
#include "stelvo/tick_feed.hpp"

#include <chrono>
#include <csignal>
#include <future>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/feed_client.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::tick_feed {

namespace async = common::async;

namespace {

std::shared_ptr<spdlog::logger> module_logger() {
  return common::logging::module_logger("stelvo.tick_feed");
}

std::string normalised(const std::string& symbol) {
  return common::text::upper(common::text::strip(symbol));
}

}  // namespace

TickFeed::TickFeed(TickFeedOptions options) : client_(feed_client::make_client(options)) {
  for (const auto& s : options.symbols.value_or(std::vector<std::string>{})) {
    symbols_.push_back(common::text::upper(s));
  }
}

TickFeed::~TickFeed() = default;

TickFeed& TickFeed::on_tick(TickCallback callback) {
  client_->register_tick_callback(std::move(callback));
  return *this;
}

void TickFeed::subscribe(const std::string& symbol) {
  const std::string s = normalised(symbol);
  // A symbol already listed is not added again, but the client is told either way.
  if (std::find(symbols_.begin(), symbols_.end(), s) == symbols_.end()) symbols_.push_back(s);
  client_->add_symbol(s);
}

void TickFeed::unsubscribe(const std::string& symbol) {
  const std::string s = normalised(symbol);
  std::vector<std::string> kept;
  for (const auto& x : symbols_)
    if (x != s) kept.push_back(x);
  symbols_ = std::move(kept);
  client_->remove_symbol(s);
}

async::Awaitable<void> TickFeed::start_async() {
  {
    auto executor = co_await boost::asio::this_coro::executor;
    // The block ends before the next co_await, so the mutex is not held while the coroutine is
    // suspended and `stop` can take it.
    std::lock_guard lock(loop_lock_);
    loop_ = executor;
    loop_thread_ = std::this_thread::get_id();
  }
  std::optional<std::vector<std::string>> wanted;
  if (!symbols_.empty()) wanted = symbols_;
  const bool connected = co_await client_->start(std::move(wanted));
  if (!connected) {
    throw platform::errors::ConnectionError("TickFeed: failed to connect to backend WebSocket");
  }
  module_logger()->info("TickFeed connected — streaming {}",
                        symbols_.empty() ? std::string("all symbols") : common::text::quoted_list(symbols_));
  // The failure comes back as a value, so the loop entry is cleared before it is rethrown.
  const auto failure = co_await feed_client::stream_until_stopped(*client_);
  {
    std::lock_guard lock(loop_lock_);
    loop_.reset();
    loop_thread_ = {};
  }
  if (failure) std::rethrow_exception(failure);
}

async::Awaitable<void> TickFeed::stop_async() { co_await client_->stop(); }

void TickFeed::start() {
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  auto task = async::Task::spawn(io.get_executor(), "tick feed", start_async(), [](const async::Task&) {});
  signals.async_wait([task](const boost::system::error_code& ec, int) mutable {
    // Cancelling the set below also completes this wait, with an error set; only a real signal
    // interrupts the task.
    if (!ec) task.interrupt();
  });
  try {
    async::run_until_complete(io, task.join());
  } catch (const async::InterruptedError&) {
    // Ctrl+C or SIGTERM ends the feed quietly.
  }
  boost::system::error_code ignored;
  signals.cancel(ignored);
}

void TickFeed::stop() {
  try {
    std::future<void> finished;
    {
      std::lock_guard lock(loop_lock_);
      // Waiting here would block the very thread that has to run the stop, so it is only started.
      if (loop_ && loop_thread_ == std::this_thread::get_id()) {
        async::Task::spawn(*loop_, "tick feed stop", client_->stop(), [](const async::Task&) {});
        return;
      }
      if (loop_) {
        // Posted under the lock: the feed's loop outlives its `loop_` entry.
        auto done = std::make_shared<std::promise<void>>();
        finished = done->get_future();
        // The client and the promise are captured by shared pointer, so both survive if the wait
        // below gives up first.
        boost::asio::post(*loop_, [loop = *loop_, client = client_, done] {
          async::Task::spawn(loop, "tick feed stop", client->stop(),
                             [done](const async::Task&) { done->set_value(); });
        });
      }
    }
    // Waited for outside the lock: `start_async` needs `loop_lock_` to finish, and holding it here
    // would stall the loop.
    if (finished.valid()) {
      finished.wait_for(std::chrono::seconds(5));
      return;
    }
    // With no loop recorded, a temporary one runs the client's stop to its end.
    boost::asio::io_context io;
    async::run_until_complete(io, client_->stop());
  } catch (const std::exception&) {
    // stop never fails
  }
}

}  // namespace stelvo::tick_feed
