// Strategy runs of the stream mode: one run per closed bar, and once per symbol on the bars
// the stream already holds when the engine starts. Every decision becomes a market order
// through execute_order.
#include <cctype>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stelvo/common/text.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/failure_lines.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

using common::text::ascii_upper;
namespace data_service = platform::data_service;
namespace strategy_api = platform::strategy;
using platform::engine_utils::log_line;

namespace {

constexpr const char* kBarCloseSource = "strategy_bar_close";
const std::string kSeparator(70, '=');

// Sends one order; its failure is the order's alone and the run goes on.
void send_order(TradingEngine& e, const std::string& order_symbol, const std::string& side,
                std::int64_t quantity, const DateTime& timestamp) {
  try {
    e.execute_order(order_symbol, side, quantity,
                    {.execution_timestamp = timestamp, .source = kBarCloseSource});
  } catch (const std::exception& error) {
    log_line_with_trace(
        fmt::format("Failed to execute strategy order for {}: {}", order_symbol, error.what()),
        error);
  }
}

// A user-level strategy: the table through the data hook, then the orders it placed. The
// orders are cleared before any is executed, so an order is never sent twice: not when a
// later run fails, and not when clearing fails (then none is sent).
void run_user_strategy(TradingEngine& e, strategy_api::UserStrategyHooks& hooks,
                       const std::string& symbol, const BarFrame& df, const DateTime& timestamp) {
  // The hook takes its tables by symbol; the history is bounded by the stream's bar
  // builder, so this copy does not grow with the session.
  hooks.on_data(strategy_api::BarTables{{symbol, df}});
  const std::vector<strategy_api::StrategyOrder> orders = hooks.get_orders();
  if (orders.empty()) return;
  hooks.clear_orders();
  const std::string run_symbol = ascii_upper(symbol);
  for (const auto& order : orders) {
    const std::string order_symbol = ascii_upper(order.symbol);
    // Every user-level strategy names the symbols it trades, so an order placed for another
    // symbol than the bar's (or for none) is dropped; that symbol's own bars trade it.
    if (order_symbol != run_symbol) continue;
    send_order(e, order_symbol, order.side, order.quantity, timestamp);
  }
}

// A built-in strategy: its answer for the last bar, acted on as the batch cycle sizes it.
// A buy opens a position of the configured size when none is held; a sell closes a long
// holding. Anything else, or an answer that would only add to or reverse a holding, is
// nothing to do.
void run_builtin_strategy(TradingEngine& e, strategy_api::BaseStrategy& strategy,
                          const std::string& symbol, const BarFrame& df,
                          const DateTime& timestamp) {
  const std::string side = strategy.generate_signal(symbol, df);
  if (side != strategy_api::kBuy && side != strategy_api::kSell) return;
  const std::string order_symbol = ascii_upper(symbol);
  const PortfolioSummary summary = e.portfolio->get_summary();
  const auto held =
      static_cast<std::int64_t>(TradingEngine::held_quantity(summary.positions, order_symbol));
  if (side == strategy_api::kSell) {
    if (held > 0) send_order(e, order_symbol, side, held, timestamp);
    return;
  }
  if (held != 0 || df.empty()) return;
  const double price = df.close.back();
  if (!std::isfinite(price) || price <= 0.0) {
    log_line(fmt::format("[{}] Skipping BUY signal: last close {} is not a positive number.",
                         common::text::escaped(order_symbol), price));
    return;
  }
  send_order(e, order_symbol, side, e._position_size_for(price), timestamp);
}

}  // namespace

void TradingEngine::_execute_strategy_for_symbol(const std::string& symbol, const BarFrame& df,
                                                 const DateTime& timestamp) {
  try {
    if (!strategy) throw std::logic_error("the engine holds no strategy");
    if (auto* hooks = dynamic_cast<strategy_api::UserStrategyHooks*>(strategy.get())) {
      run_user_strategy(*this, *hooks, symbol, df, timestamp);
    } else {
      run_builtin_strategy(*this, *strategy, symbol, df, timestamp);
    }
  } catch (const std::exception& error) {
    log_line_with_trace(fmt::format("Strategy execution error for {}: {}", common::text::escaped(symbol), error.what()),
                        error);
  }
}

void TradingEngine::_evaluate_strategy_with_seeded_data() {
  if (!_using_websocket) return;
  auto* history = dynamic_cast<data_service::HasBarHistory*>(service.get());
  if (history == nullptr) return;

  log_line("\n" + kSeparator);
  log_line("🔍 Initial Strategy Evaluation with Seeded Historical Data");
  log_line(kSeparator);
  int evaluated = 0;
  int skipped = 0;
  for (const auto& symbol : symbols) {
    try {
      BarFrame df = history->get_bar_history(symbol);
      // The strategy reads the bars on the exchange's wall clock.
      df.zone = _local_tz ? *_local_tz : platform::engine_utils::exchange_zone();
      if (df.empty()) {
        ++skipped;
        log_line(
            fmt::format("  ⏭️  {}: No historical bars (will wait for WebSocket bars)",
                        common::text::escaped(symbol)));
        continue;
      }
      log_line(fmt::format("  📊 {}: {} bar(s) available", common::text::escaped(symbol), df.size()));
      // The seeded bars may be hours old; an order placed on them is placed now, not at the
      // start of the last bar.
      _execute_strategy_for_symbol(symbol, df, now_tz());
      ++evaluated;
    } catch (const std::exception& error) {
      ++skipped;
      log_line(fmt::format("  ❌ {}: Error during initial evaluation: {}", common::text::escaped(symbol),
                           error.what()));
    }
  }
  log_line(kSeparator);
  if (evaluated > 0) {
    log_line(fmt::format("✅ Initial evaluation complete: {} symbol(s) evaluated", evaluated));
    log_line(fmt::format("⏭️  Skipped: {} symbol(s) (no historical data)", skipped));
    log_line("📊 Strategy will now react to live WebSocket bar close events");
  } else {
    log_line("ℹ️  No symbols evaluated (no seeded historical data)");
    log_line("📊 Strategy will evaluate when first bar closes from WebSocket");
  }
  log_line(kSeparator + "\n");
}

}  // namespace stelvo::trader_core::execution::cycle_engine
