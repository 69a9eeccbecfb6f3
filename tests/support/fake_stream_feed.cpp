#include "support/fake_stream_feed.hpp"

#include <exception>
#include <utility>

#include "stelvo/common/async.hpp"

namespace stelvo::test {

// A loopback URL nobody connects to: the fake never opens a connection.
FakeStreamFeed::FakeStreamFeed() : StreamFeed({.websocket_url = "ws://127.0.0.1:9/ws/market"}) {}

ds::Awaitable<void> FakeStreamFeed::start() {
  enter("start");
  connected = true;
  co_return;
}

ds::Awaitable<void> FakeStreamFeed::stop() {
  enter("stop");
  connected = false;
  co_return;
}

void FakeStreamFeed::on_bar_close(ds::BarCloseCallback callback) {
  enter("on_bar_close");
  bar_close_callbacks_.push_back(std::move(callback));
}

void FakeStreamFeed::on_raw_tick(ds::RawTickCallback callback) {
  enter("on_raw_tick");
  raw_tick_callbacks_.push_back(std::move(callback));
}

void FakeStreamFeed::emit_bar(const ds::AggregatedBar& bar) {
  for (const auto& callback : bar_close_callbacks_) {
    try {
      callback(bar);
    } catch (const std::exception& e) {
      callback_errors.emplace_back(e.what());
    }
  }
}

void FakeStreamFeed::emit_tick(const ds::TickData& tick) {
  for (const auto& callback : raw_tick_callbacks_) {
    try {
      callback(tick);
    } catch (const std::exception& e) {
      callback_errors.emplace_back(e.what());
    }
  }
}

std::optional<double> FakeStreamFeed::get_latest_price(const std::string& symbol) {
  enter("get_latest_price", symbol);
  auto it = latest_prices.find(symbol);
  if (it == latest_prices.end()) return std::nullopt;
  return it->second;
}

ds::PriceMap FakeStreamFeed::get_latest_prices(const std::vector<std::string>& symbols) {
  enter("get_latest_prices", "", Json{{"symbols", symbols}});
  if (symbols.empty()) return ds::PriceMap(latest_prices.begin(), latest_prices.end());
  ds::PriceMap out;
  for (const auto& symbol : symbols) {
    if (auto it = latest_prices.find(symbol); it != latest_prices.end()) out[symbol] = it->second;
  }
  return out;
}

ds::PriceMap FakeStreamFeed::get_mtm_prices() {
  enter("get_mtm_prices");
  return mtm_prices;
}

ds::BarFrame FakeStreamFeed::get_bar_history(const std::string& symbol, std::optional<int> bars) {
  enter("get_bar_history", symbol, Json{{"bars", bars ? Json(*bars) : Json()}});
  auto it = bar_history.find(symbol);
  if (it == bar_history.end()) return ds::BarFrame{};
  if (bars && *bars > 0) return it->second.tail(static_cast<std::size_t>(*bars));
  return it->second;
}

}  // namespace stelvo::test
