// The engine's price intake: prices it takes in from its own roads (the intraday window's
// last trade, a company snapshot, a quote, the market-stream client's cache) pass the
// engine's price guard, and the last check every order and signal fill makes of its price.
// The stream provider judges its own prices with the same rule; in stream mode the last
// check asks it.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stelvo/data/price_guard.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace {

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

}  // namespace

struct TradingEngine::PriceIntake {
  data::price_guard::PriceGuard guard{
      [](const std::string& line) { platform::engine_utils::log_line(line); }};
  std::map<std::string, data::price_guard::PriceGuard::Slot> slots;

  data::price_guard::PriceGuard::Slot slot(const std::string& symbol) {
    const auto it = slots.find(symbol);
    if (it != slots.end()) return it->second;
    return slots.emplace(symbol, guard.add(symbol)).first->second;
  }
};

void TradingEngine::PriceIntakeDeleter::operator()(PriceIntake* intake) const { delete intake; }

std::optional<double> TradingEngine::admit_price(const std::string& symbol, double price, const DateTime& when,
                                                 std::optional<double> held) {
  if (!positive_finite(price)) return std::nullopt;
  if (!_price_intake) _price_intake.reset(new PriceIntake());
  auto& guard = _price_intake->guard;
  const auto slot = _price_intake->slot(symbol);
  if (!guard.has_anchor(slot)) {
    // A price the engine already holds anchors the symbol: the last one it saw, else the
    // one its caller holds beside the answer.
    const auto seen = _last_seen_price.find(symbol);
    if (seen != _last_seen_price.end()) guard.hold(slot, seen->second);
    if (held) guard.hold(slot, *held);
  }
  const auto verdict = guard.judge(slot, price, when);
  return data::price_guard::usable(verdict) ? std::optional<double>(price) : std::nullopt;
}

bool TradingEngine::price_tradable(const std::string& symbol, double price) {
  if (!positive_finite(price)) return false;
  if (_using_websocket) {
    if (const auto* feed = dynamic_cast<const data::stream_feed::StreamFeed*>(service.get())) {
      return !feed->price_level_pending(symbol) && feed->price_near_market(symbol, price);
    }
  }
  if (!_price_intake) return true;
  const auto it = _price_intake->slots.find(symbol);
  if (it == _price_intake->slots.end()) return true;
  return !_price_intake->guard.waiting(it->second) && _price_intake->guard.near(it->second, price);
}

double TradingEngine::window_median(const IntradayFrame& frame) {
  std::vector<double> prices;
  prices.reserve(frame.price.size());
  for (const double p : frame.price) {
    if (positive_finite(p)) prices.push_back(p);
  }
  if (prices.empty()) return 0.0;
  const auto middle = prices.begin() + static_cast<std::ptrdiff_t>(prices.size() / 2);
  std::nth_element(prices.begin(), middle, prices.end());
  return *middle;
}

}  // namespace stelvo::trader_core::execution::cycle_engine
