// The strategy bridge: presents one user-level `Strategy` to the engines as a `BaseStrategy`.
//
// The batch cycle asks its strategy for one side per symbol (`generate_signal`); a user
// strategy instead receives the tables of all its symbols at once through `on_data` and
// answers by placing orders. The bridge collects one table per symbol for the current
// cycle, runs the user strategy once when the collection holds every symbol the strategy
// trades, and answers each symbol with the side of the last order placed for it, or "HOLD".
//
// In stream mode the engine calls the user-level hooks (`on_data`, `get_orders`,
// `clear_orders`, `symbols`) on the strategy object it holds; the bridge passes each on to
// the wrapped strategy, setting the context first, so a bridged strategy trades there too.
//
// Ownership: the bridge shares the wrapped strategy with its creator (the facade also calls
// its start and end hooks) and shares the portfolio view with the engine. It keeps no
// reference to any engine. Threads: one call at a time (the engine's event loop or the
// backtest's run); no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "stelvo/common/json.hpp"
#include "stelvo/common/table.hpp"
#include "stelvo/platform/frames.hpp"
#include "stelvo/platform/portfolio_service.hpp"
#include "stelvo/platform/strategy.hpp"

namespace stelvo::strategy_bridge {

using common::json::Json;
using common::table::Table;
using platform::frames::BarFrame;
using platform::frames::SignalFrame;
using platform::portfolio_service::PortfolioService;
using platform::portfolio_service::PortfolioSummary;
using platform::strategy::BarTables;
using platform::strategy::BaseStrategy;
using platform::strategy::ImmediateExecutor;
using platform::strategy::Strategy;
using platform::strategy::StrategyContext;
using platform::strategy::StrategyOrder;
using platform::strategy::UserStrategyHooks;

// Symbol -> price (PKR).
using PriceMap = std::map<std::string, double>;

// What the context reads of a portfolio: its summary and its recent trades (JSON records as
// the portfolio service serialises them). The engines' `PortfolioService` reaches the
// bridge through `portfolio_view`; tests put failing views here.
class PortfolioView {
 public:
  virtual ~PortfolioView() = default;
  virtual PortfolioSummary get_summary() const = 0;
  virtual Json get_trades(std::int64_t limit) const = 0;
};

// A view of `service` (shared, not copied). Null for a null service.
std::shared_ptr<PortfolioView> portfolio_view(std::shared_ptr<PortfolioService> service);

// The column aliases a user strategy relies on, applied to a copy of `table`:
// - no "close": "close" = "price" when there is one, else "close" = "CLOSE" ("price" wins);
// - no "volume": "volume" = "VOLUME" when there is one, else an integer 0 in every row.
// Every input column stays; an existing "close" or "volume" is never replaced. For a
// `BarFrame` (which always carries "close" and "volume") this is a plain copy; tables
// from other sources reach user strategies through it.
Table prepare_table(const Table& table);

// Wraps a user-level strategy for the engines.
class StrategyBridge : public BaseStrategy, public UserStrategyHooks {
 public:
  // Requires: user_strategy is not null (std::invalid_argument otherwise). Reads the user
  // strategy's warm-up count once (0 when it states none).
  explicit StrategyBridge(std::shared_ptr<Strategy> user_strategy,
                          std::shared_ptr<PortfolioView> portfolio_service = nullptr);
  StrategyBridge(std::shared_ptr<Strategy> user_strategy,
                 std::shared_ptr<PortfolioService> portfolio_service);

  // Replaces the portfolio the context reads; the latest call wins. Null detaches it.
  void set_portfolio_service(std::shared_ptr<PortfolioView> portfolio_service);
  void set_portfolio_service(std::shared_ptr<PortfolioService> portfolio_service);
  // Hands `engine` to the wrapped strategy unchanged; the bridge keeps nothing. Errors of
  // the user strategy's set_engine reach the caller.
  void set_engine(ImmediateExecutor* engine);

  // The context handed to the user strategy before each run of its data hook: keys
  // "current_prices" (`prices` when given and not empty, else the cycle's latest closes),
  // "positions", "portfolio_summary", "trades", in that order. Never throws for a failing
  // or incomplete portfolio: it logs one warning line and returns what it has built.
  StrategyContext build_context(const std::optional<PriceMap>& prices = std::nullopt) const;

  // The side of the last order the user strategy placed for `symbol` in its latest run, as
  // placed, or "HOLD". Collects the symbol's table for the current cycle and runs the user
  // strategy once the cycle's collection is complete. Errors of the user strategy's data
  // hook are logged and the run counts; other errors of its hooks reach the caller.
  std::string generate_signal(const std::string& symbol, const BarFrame& historical_data) override;
  // A copy of `historical_data` whose `signal` (1 "BUY", -1 "SELL", 0 otherwise) is the
  // side generate_signal gives for the latest symbol ("UNKNOWN" before any), on every row.
  // With two or more collected tables the user strategy first runs once on them.
  SignalFrame generate_signals(const BarFrame& historical_data) override;

  // The wrapped strategy's class name (not its display name).
  std::string get_name() const;
  std::string class_name() const override { return get_name(); }

  // True while the user strategy has not run for the cycle that `symbol` (answered last)
  // belongs to: its answer came from the empty cache of a collection still incomplete.
  bool signal_is_provisional(const std::string& symbol) const override;
  // After the batch cycle's per-symbol pass: the sides of the latest run for the symbols
  // that were answered before that run completed (in the order they were asked), so that
  // every order of the run is acted on once in its cycle. Each symbol is handed out once;
  // it then counts as answered, and asking it again starts a new cycle.
  std::vector<std::pair<std::string, std::string>> take_late_sides() override;

  // The user-level hooks, passed on to the wrapped strategy. on_data first sets the
  // context, priced at the last close of each table it is given.
  const std::vector<std::string>& symbols() const override;
  void on_data(const BarTables& data) override;
  std::vector<StrategyOrder> get_orders() const override;
  void clear_orders() override;

  // State, public as the engines and tests read it; only the bridge writes it.
  std::shared_ptr<Strategy> user_strategy;
  std::shared_ptr<PortfolioView> portfolio_service;
  std::optional<std::string> _current_symbol;    // latest per-symbol call, as passed
  BarTables _all_symbols_data;                   // upper-case symbol -> the cycle's table
  PriceMap _current_prices;                      // upper-case symbol -> latest close
  std::vector<std::string> _expected_symbols;    // the user strategy's symbols, upper-cased
  std::map<std::string, std::string> _signals_cache;  // upper-case symbol -> side
  bool _cycle_processed = false;
  std::set<std::string> _last_cycle_symbols;     // collected when the latest run happened

 private:
  void reset_cycle();
  void run_user_strategy(const std::set<std::string>& collected);

  // Symbols answered since the latest run (or reset), in the order asked; a symbol asked
  // again starts a new cycle, so a side is never answered twice.
  std::vector<std::string> answered_;
  // Symbols answered "HOLD" before the latest run completed, whose sides take_late_sides
  // hands out.
  std::vector<std::string> pending_late_;
};

// The one place where a user strategy becomes what the engines drive: a new bridge over it,
// without a portfolio (wire_bridge gives it one). Throws std::invalid_argument for null.
std::shared_ptr<StrategyBridge> bridge_user_strategy(std::shared_ptr<Strategy> user_strategy);

// Hands a bridge to the engine about to run it: the engine's portfolio for the context,
// then, when the engine takes immediate orders (`engine` not null), the engine itself for
// the user strategy's immediate orders. Errors of the user strategy's set_engine reach the
// caller.
void wire_bridge(StrategyBridge& bridge, std::shared_ptr<PortfolioService> portfolio,
                 ImmediateExecutor* engine);

}  // namespace stelvo::strategy_bridge
