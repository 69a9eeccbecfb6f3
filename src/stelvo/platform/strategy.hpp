// The two strategy contracts. `BaseStrategy` is the internal one that the built-in
// strategies and the strategy bridge implement and the engines call: a warm-up bar count,
// a full-range pass over a bar table and a per-bar "BUY"/"SELL"/"HOLD" answer. `Strategy`
// is the user-level one: a data hook that receives bar tables by symbol and answers by
// placing orders, a context record and an engine handed in from outside.
//
// Tables: every strategy reads `frames::BarFrame`. In cycle mode the engine holds the
// symbol's intraday trades (`frames::IntradayFrame`) and hands a strategy
// `frames::to_bar_frame(window)`, whose `close` is the trade price; the stream mode and the
// backtests hand the bar history as it is. See "stelvo/platform/frames.hpp".
//
// Neither contract depends on the engine: a user strategy reaches it through the small
// `ImmediateExecutor` interface, which the trading engine implements.
//
// Threads: strategies are called one call at a time from the engine's event loop (or the
// backtest's run); none of these classes takes a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "stelvo/common/json.hpp"
#include "stelvo/platform/frames.hpp"

namespace stelvo::platform::strategy {

using common::json::Json;
using frames::BarFrame;
using frames::IntradayFrame;
using frames::SignalFrame;

// The per-bar answers (frozen texts).
inline constexpr std::string_view kBuy = "BUY";
inline constexpr std::string_view kSell = "SELL";
inline constexpr std::string_view kHold = "HOLD";

// "BUY" for 1, "SELL" for -1, "HOLD" for anything else.
std::string_view signal_text(std::int64_t signal);
// 1 for exactly "BUY", -1 for exactly "SELL", 0 for any other text (case matters).
std::int64_t signal_value(std::string_view side);

// The name of an object's concrete class without its namespaces ("SMAMomentumStrategy"),
// or "" when the compiler's name cannot be read.
std::string class_name_of(const std::type_info& type);

// Consecutive bars of one symbol as plain columns (the backtest engine's form): open,
// high, low, close in PKR, volume in shares (NaN where the source had none; a BarFrame of
// the same rows holds 0 there). All spans have the same length.
struct BarColumns {
  std::span<const double> open, high, low, close, volume;
  std::size_t size() const { return close.size(); }
};

// The internal strategy contract. Built-in classes are constructed from their options
// alone and set `min_history_bars` in their constructor.
class BaseStrategy {
 public:
  virtual ~BaseStrategy() = default;

  // The full-range pass: a copy of `table` with one `signal` per row (1 buy, -1 sell,
  // 0 nothing) and the indicator columns the class keeps. Never modifies `table`. Each
  // row's signal may depend only on that row and earlier ones.
  virtual SignalFrame generate_signals(const BarFrame& table) = 0;

  // The answer for the table's last row: "BUY", "SELL" or "HOLD"; `table` holds the
  // symbol's rows so far. This default reads the last row of generate_signals(table), so
  // a class that defines only the full-range pass answers consistently with it; it
  // answers "HOLD" for an empty table. Callers treat any other text as "HOLD".
  virtual std::string generate_signal(const std::string& symbol, const BarFrame& table);

  // The full-range pass's signals alone, straight from columns: writes into `out` (one
  // per row of `bars`, out.size() == bars.size()) what the `signal` column of
  // generate_signals over the same rows holds, and returns true. A class without such a
  // pass returns false (this default), and the caller uses generate_signals. For
  // backtests over long histories: no table is built, and nothing is allocated per row.
  virtual bool signals_into(const BarColumns& bars, std::span<std::int8_t> out) const;

  // Bars a caller should hold before the signals count.
  int min_history_bars() const { return min_history_bars_; }

  // For a strategy that decides all its symbols together once each has been asked (a
  // multi-symbol user strategy behind the strategy bridge): true when the answer that
  // generate_signal has just given for `symbol` is provisional, because that decision is
  // still to come. A caller asking symbol by symbol then acts on such a symbol only after
  // its pass, with the side take_late_sides() gives for it, or with the provisional answer
  // when it gives none. False by default.
  virtual bool signal_is_provisional(const std::string& /*symbol*/) const { return false; }
  // After a caller's pass over its symbols: (symbol, side) for the symbols answered
  // provisionally that the decision made since gave a side, in the order they were asked,
  // the sides as generate_signal would give them. Each is handed out once. Empty by default.
  virtual std::vector<std::pair<std::string, std::string>> take_late_sides() { return {}; }

  // The display name the class gives itself; absent when it gives none.
  virtual std::optional<std::string> name() const { return std::nullopt; }
  // The concrete class's name ("SMAMomentumStrategy"); a class may override it.
  virtual std::string class_name() const { return class_name_of(typeid(*this)); }

  // Class-level flags, read only by the backtest engine. True when one full-range pass
  // over a whole window may replace per-row generate_signal calls (no look-ahead).
  virtual bool _precompute_signals_ok() const { return false; }
  // True when generate_signal trims the history it is given itself, so a caller may hand
  // it the whole history.
  virtual bool _bounds_own_history_window() const { return false; }

 protected:
  // Requires: bars >= 0.
  void set_min_history_bars(int bars);

 private:
  int min_history_bars_ = 0;
};

// An order a user strategy placed. Read by the engine's bar-close run (symbol, side,
// quantity) and by the strategy bridge (symbol, side).
struct StrategyOrder {
  std::string symbol;
  std::string side = "BUY";  // "BUY" or "SELL"; passed on as placed
  std::int64_t quantity = 0;  // shares
  bool operator==(const StrategyOrder&) const = default;
};

// The record handed to `Strategy::set_context` before each data-hook run: keys
// "current_prices" (symbol -> price), "positions" (list), "portfolio_summary" (record),
// "trades" (list), in that order (frozen keys; built by the strategy bridge).
using StrategyContext = Json;

// The data a user strategy's hook receives: symbol -> that symbol's bar table.
using BarTables = std::map<std::string, BarFrame>;

// What a user strategy may call on the engine it was handed: an immediate market order.
// Implemented by the trading engine (and a backtest engine that supports it).
class ImmediateExecutor {
 public:
  virtual ~ImmediateExecutor() = default;
  // Fills a market order of `quantity` shares now, at `price` when given (else the
  // engine's own price discovery). Returns the engine's order result record ("success",
  // then "trade" or "error", "execution_price", "quantity", "commission",
  // "slippage_bps"). Never throws for a rejected order.
  virtual Json execute_immediate(const std::string& symbol, const std::string& side,
                                 std::int64_t quantity,
                                 std::optional<double> price = std::nullopt) = 0;
};

// The user-level operations that the engine's bar-close run calls on the strategy object it
// holds. `Strategy` implements them; a wrapper that presents a user strategy to the
// engines as a BaseStrategy implements them too, by passing each call on, so that
// strategies placed behind it still trade on closed bars. The engine finds them with
// dynamic_cast.
class UserStrategyHooks {
 public:
  virtual ~UserStrategyHooks() = default;
  // The symbols the strategy trades.
  virtual const std::vector<std::string>& symbols() const = 0;
  // The data hook: bar tables by symbol. It may place orders. Its failure is the caller's
  // to log; it ends that call only.
  virtual void on_data(const BarTables& data) = 0;
  // The orders placed and not yet cleared, in the order placed.
  virtual std::vector<StrategyOrder> get_orders() const = 0;
  // Forgets the orders handed out so far.
  virtual void clear_orders() = 0;
};

// Base of user strategies. Subclass it, override on_data (and the other hooks you need),
// and place orders with buy(), sell() or place_order() inside on_data.
class Strategy : public UserStrategyHooks {
 public:
  // `symbols` is kept as given; callers upper-case symbols on entry.
  explicit Strategy(std::vector<std::string> symbols = {});
  ~Strategy() override = default;

  const std::vector<std::string>& symbols() const override { return symbols_; }

  // Called once after loading, and once when a backtest or paper run ends.
  virtual void on_start() {}
  virtual void on_end() {}

  // Stores the context of the next data-hook run; read it with context().
  virtual void set_context(StrategyContext context);
  const StrategyContext& context() const { return context_; }

  // Does nothing by default.
  void on_data(const BarTables& data) override;
  std::vector<StrategyOrder> get_orders() const override { return orders_; }
  void clear_orders() override { orders_.clear(); }

  // Hands over the engine for immediate orders; null detaches it. The engine is not
  // owned: the caller keeps it alive while the strategy may call it.
  virtual void set_engine(ImmediateExecutor* engine) { engine_ = engine; }
  ImmediateExecutor* engine() const { return engine_; }

  // Warm-up bars the strategy needs; absent when it states none (the bridge takes 0).
  virtual std::optional<int> min_history_bars() const { return std::nullopt; }
  // The concrete class's name, for reports.
  virtual std::string class_name() const { return class_name_of(typeid(*this)); }

  // Places an order as given.
  void place_order(StrategyOrder order) { orders_.push_back(std::move(order)); }
  // Places a market order. Throws std::invalid_argument naming the value when `symbol` is
  // empty or `quantity` is not positive.
  void buy(const std::string& symbol, std::int64_t quantity);
  void sell(const std::string& symbol, std::int64_t quantity);

 private:
  std::vector<std::string> symbols_;
  StrategyContext context_ = Json::object();
  std::vector<StrategyOrder> orders_;
  ImmediateExecutor* engine_ = nullptr;
};

}  // namespace stelvo::platform::strategy
