/*
 * Wraps a stream provider's interface around the shared fake state. Start, stop and the lookups go
 * to the `fake_*` helpers of `FakeDataState`, which log the call and answer from the test's maps.
 * The two registrations log here, then hand the callback to `FakeCallbackLists`.
 */
#include "support/fake_stream_feed.hpp"

#include <utility>

#include "stelvo/common/async.hpp"

namespace stelvo::test {

// A loopback URL nobody connects to: the fake never opens a connection.
FakeStreamFeed::FakeStreamFeed() : StreamFeed({.websocket_url = "ws://127.0.0.1:9/ws/market"}) {}

ds::Awaitable<void> FakeStreamFeed::start() {
  fake_start();
  co_return;
}

ds::Awaitable<void> FakeStreamFeed::stop() {
  fake_stop();
  co_return;
}

void FakeStreamFeed::on_bar_close(ds::BarCloseCallback callback) {
  // Logging comes first because `enter` throws an injected failure: a registration that fails this
  // way keeps no callback.
  enter("on_bar_close");
  keep_bar_close(std::move(callback));
}

void FakeStreamFeed::on_raw_tick(ds::RawTickCallback callback) {
  enter("on_raw_tick");
  keep_raw_tick(std::move(callback));
}

std::optional<double> FakeStreamFeed::get_latest_price(const std::string& symbol) {
  return fake_latest_price(symbol);
}

ds::PriceMap FakeStreamFeed::get_latest_prices(const std::vector<std::string>& symbols) {
  return fake_latest_prices(symbols);
}

ds::PriceMap FakeStreamFeed::get_mtm_prices() { return fake_mtm_prices(); }

ds::BarFrame FakeStreamFeed::get_bar_history(const std::string& symbol, std::optional<int> bars) {
  return fake_bar_history(symbol, bars);
}

}  // namespace stelvo::test
