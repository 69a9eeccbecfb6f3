/*
 * Opens the loopback port, then runs accepting and all work spawned on `ioc()` on one thread.
 * `start` does the binding on the caller's thread, so the port is known when it returns.
 */
#include "support/loopback_listener.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stelvo::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                  const std::function<void(tcp::socket)>& on_accept) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    on_accept(std::move(socket));
  }
}

}  // namespace

void LoopbackListener::start(std::function<void(Socket)> on_accept) {
  // Kept in a member because `accept_loop` holds a reference to it for as long as it runs.
  on_accept_ = std::move(on_accept);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts: `run()` returns at once when it has no work.
  asio::co_spawn(ioc_, accept_loop(acceptor_, on_accept_), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

void LoopbackListener::stop() {
  ioc_.stop();
  // The check makes a second call harmless, such as the destructor's after an explicit `stop()`.
  if (thread_.joinable()) thread_.join();
}

}  // namespace stelvo::test
