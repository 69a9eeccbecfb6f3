// The real stream provider's type with its connection, prices, bar history and callbacks
// replaced by the fake's bookkeeping, for tests of code that looks for a `StreamFeed`
// (the engine's stream mode) but should not stream. Every operation behaves as the fake
// capability of the same name (fake_data_service.hpp) and is logged in `calls`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "stelvo/data/stream_feed.hpp"
#include "support/fake_data_service.hpp"

namespace stelvo::test {

class FakeStreamFeed : public data::stream_feed::StreamFeed,
                       public virtual FakeDataState,
                       public FakeCallbackLists {
 public:
  FakeStreamFeed();

  // start() sets `connected` (an injected "start" failure leaves it unset); stop() clears it.
  ds::Awaitable<void> start() override;
  ds::Awaitable<void> stop() override;
  bool is_connected() const override { return connected; }

  // Kept for emit_bar and emit_tick (FakeCallbackLists).
  void on_bar_close(ds::BarCloseCallback callback) override;
  void on_raw_tick(ds::RawTickCallback callback) override;

  // From `latest_prices`, `mtm_prices` and `bar_history`, keyed as passed.
  std::optional<double> get_latest_price(const std::string& symbol) override;
  ds::PriceMap get_latest_prices(const std::vector<std::string>& symbols = {}) override;
  std::size_t latest_price_count() override { return get_latest_prices().size(); }
  ds::PriceMap get_mtm_prices() override;
  // The newest `bars` rows when positive, else all.
  ds::BarFrame get_bar_history(const std::string& symbol, std::optional<int> bars = std::nullopt) override;
};

}  // namespace stelvo::test
