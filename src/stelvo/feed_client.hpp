// What the public feeds (TickFeed, Streamer) share: their market-stream client, made from
// the feed's options, and the stream that lasts until that client stops.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "stelvo/common/async_fwd.hpp"
#include "stelvo/data/market_socket.hpp"
#include "stelvo/feed_url.hpp"

namespace stelvo::feed_client {

// The client of a feed whose options hold `client` (further client options), `ws_url`,
// `paper`, `token`, `api_key` and `secret_key`: the further options with the stream URL
// resolved as feed_url.hpp says and the feed's credentials and `paper`. Moves those members
// out of `options`; errors of the settings or the client pass out.
template <typename FeedOptions>
std::shared_ptr<data::market_socket::PSXMarketSocket> make_client(FeedOptions& options) {
  auto client_options = std::move(options.client);
  client_options.ws_url = feed_url::resolve_stream_url(options.ws_url, options.paper);
  client_options.token = std::move(options.token);
  client_options.api_key = std::move(options.api_key);
  client_options.secret_key = std::move(options.secret_key);
  client_options.paper = options.paper;
  return std::make_shared<data::market_socket::PSXMarketSocket>(std::move(client_options));
}

// Awaits `client` until it stops, or until the awaiting task is cancelled or interrupted,
// then stops it. A cancellation is absorbed (so that the stop can still be awaited) and is
// no failure; any other failure of the wait is returned, for the caller to rethrow once it
// has tidied up. Errors of the stop pass out.
common::async::Awaitable<std::exception_ptr> stream_until_stopped(
    data::market_socket::PSXMarketSocket& client);

}  // namespace stelvo::feed_client
