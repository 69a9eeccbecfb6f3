// Operations of the trading engine whose areas have not landed yet. Each entry is removed
// from this file when its area's source file implements it.
#include <stdexcept>

#include "stelvo/common/async.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace {

// Throws std::logic_error naming the operation, so _initialize_history reports
// "TradingEngine::_initialize_history is not available yet". [[noreturn]] is what lets callers
// with a result type, such as _load_symbol_history, end without a return statement.
[[noreturn]] void not_available(const char* operation) {
  throw std::logic_error(std::string("TradingEngine::") + operation + " is not available yet");
}

}  // namespace

IntradayFrame TradingEngine::_load_symbol_history(const std::string&, const LoadHistoryOptions&) { not_available("_load_symbol_history"); }

void TradingEngine::_initialize_history(const DateTime&) { not_available("_initialize_history"); }

void TradingEngine::_on_backend_heartbeat_tick(const data::bar_records::TickData&) { not_available("_on_backend_heartbeat_tick"); }

void TradingEngine::_on_websocket_bar_close(const data::bar_records::AggregatedBar&) { not_available("_on_websocket_bar_close"); }

common::async::Awaitable<void> TradingEngine::_websocket_revaluation_loop() {
  not_available("_websocket_revaluation_loop");
  // Not reached, but needed: co_return is what makes this function a coroutine. The throw above
  // therefore happens inside the coroutine body and goes to its promise, not straight out of the
  // call. The other loops here keep theirs for the same reason.
  co_return;
}

common::async::Awaitable<void> TradingEngine::_account_update_listener_loop() {
  not_available("_account_update_listener_loop");
  co_return;
}

// Throws instead of returning a default, so no caller can take a placeholder true or false for a
// real answer.
bool TradingEngine::_backend_is_source_of_truth() const { not_available("_backend_is_source_of_truth"); }

common::async::Awaitable<void> TradingEngine::_continuous_revaluation_loop() {
  not_available("_continuous_revaluation_loop");
  co_return;
}

void TradingEngine::_publish_revaluation_update(const DateTime&, const PriceMap&) { not_available("_publish_revaluation_update"); }

common::async::Awaitable<void> TradingEngine::_sync_positions_with_backend() {
  not_available("_sync_positions_with_backend");
  co_return;
}

}  // namespace stelvo::trader_core::execution::cycle_engine
