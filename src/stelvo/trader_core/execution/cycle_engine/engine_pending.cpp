// Operations of the trading engine whose areas have not landed yet. Each entry is removed
// from this file when its area's source file implements it.
#include <stdexcept>

#include "stelvo/common/async.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace {

[[noreturn]] void not_available(const char* operation) {
  throw std::logic_error(std::string("TradingEngine::") + operation + " is not available yet");
}

}  // namespace

Json TradingEngine::execute_order(const std::string&, const std::string&, std::int64_t,
                                  const ExecuteOrderOptions&) { not_available("execute_order"); }

Json TradingEngine::execute_immediate(const std::string&, const std::string&, std::int64_t,
                                      std::optional<double>) { not_available("execute_immediate"); }

Json TradingEngine::_execute_signal(SignalSnapshot&, Json&, const DateTime&,
                                    std::map<std::string, std::int64_t>&,
                                    std::map<std::string, double>&) { not_available("_execute_signal"); }

void TradingEngine::_execute_strategy_for_symbol(const std::string&, const BarFrame&,
                                                 const DateTime&) { not_available("_execute_strategy_for_symbol"); }

void TradingEngine::_evaluate_strategy_with_seeded_data() { not_available("_evaluate_strategy_with_seeded_data"); }

void TradingEngine::_sync_initial_portfolio() { not_available("_sync_initial_portfolio"); }

void TradingEngine::_sync_portfolio_from_backend() { not_available("_sync_portfolio_from_backend"); }

}  // namespace stelvo::trader_core::execution::cycle_engine
