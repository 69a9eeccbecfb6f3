/*
 * Turns a caught exception and the errors nested in it into console text, and reduces a trade to
 * five plain fields.
 */
#include "stelvo/trader_core/execution/cycle_engine/failure_lines.hpp"

#include <typeinfo>

#include "stelvo/platform/strategy.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

std::string error_trace(const std::exception& e) {
  // typeid of the reference gives the class actually thrown, not std::exception.
  std::string text = fmt::format("{}: {}", platform::strategy::class_name_of(typeid(e)), e.what());
  try {
    // Does nothing when no error is nested, which ends the recursion; otherwise the inner error
    // lands in a handler below.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    text += "\n" + error_trace(inner);
  } catch (...) {
    text += "\n(an error that is not a std::exception)";
  }
  return text;
}

common::json::Json minimal_trade_payload(const platform::portfolio_service::Trade& trade) {
  return common::json::Json{{"id", trade.id},
                            {"symbol", trade.symbol},
                            {"side", trade.side},
                            {"quantity", trade.quantity},
                            {"price", trade.price}};
}

void log_line_with_trace(std::string_view line, const std::exception& e) {
  platform::engine_utils::log_line(line);
  platform::engine_utils::log_line(error_trace(e));
}

}  // namespace stelvo::trader_core::execution::cycle_engine
