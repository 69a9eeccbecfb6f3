// Market-stream client options for tests against a loopback server: reconnection pauses
// take no time, and there is no silence watch and no protocol ping unless a test sets one.
#pragma once

#include <chrono>
#include <memory>

#include "stelvo/common/async.hpp"
#include "stelvo/data/market_socket.hpp"

namespace stelvo::test {

// Returns at once (after one turn of the loop), whatever the pause asked for.
class NoWaitSleeper final : public common::async::Sleeper {
 public:
  common::async::Awaitable<void> sleep_for(common::async::Duration) override {
    co_await real_.sleep_for(common::async::Duration(0));
  }

 private:
  common::async::RealSleeper real_;
};

// Sets the sleeper, the silence watch and the pings of `client` as said above.
inline void quick_loopback_client(data::market_socket::PSXMarketSocketOptions& client) {
  client.sleeper = std::make_shared<NoWaitSleeper>();
  client.receive_timeout = 0;
  client.websocket.ping_interval = std::chrono::milliseconds(0);
}

}  // namespace stelvo::test
