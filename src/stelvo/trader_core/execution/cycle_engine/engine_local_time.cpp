// Local-time text of the engine's console lines and labels (cycle labels, batch labels,
// schedule lines).
#include <string>
#include <string_view>

#include "stelvo/trader_core/execution/cycle_engine/time_format.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

std::string TradingEngine::_format_local_time(const DateTime& when, std::string_view fmt) {
  const std::optional<Zone> zone = resolve_engine_zone();
  if (!zone) return strftime(when, fmt);
  // A time without zone is already a reading of the local clock.
  const DateTime local = when.is_aware() ? when.astimezone(*zone) : when.replace_zone(*zone);
  return strftime(local, fmt);
}

}  // namespace stelvo::trader_core::execution::cycle_engine
