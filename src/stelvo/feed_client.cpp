/*
 * Waits for a market client to stop, then stops it and hands back any failure.
 */
#include "stelvo/feed_client.hpp"

#include "stelvo/common/async.hpp"

namespace stelvo::feed_client {

namespace async = common::async;

async::Awaitable<std::exception_ptr> stream_until_stopped(
    data::market_socket::PSXMarketSocket& client) {
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    co_await client.wait_until_stopped();
  } catch (const async::Interruption&) {
    cancelled = true;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // A catch handler may not contain co_await, so the flag carries the cancellation here.
  if (cancelled) co_await async::reset_cancellation();
  co_await client.stop();
  co_return failure;
}

}  // namespace stelvo::feed_client
