/*
 * Collects one bar table per symbol, runs the wrapped strategy over the set once it is complete,
 * and answers symbols from a cache of the sides it ordered. A batch call goes through
 * generate_signal, which stores the table, decides whether a new cycle begins and starts
 * run_user_strategy. Symbols asked before that run were answered "HOLD", so take_late_sides has to
 * be called after the per-symbol pass and before the next cycle clears the cache. The stream hooks
 * leave this collection state alone.
 */
#include "stelvo/strategy_bridge.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>

#include "stelvo/common/text.hpp"
#include "stelvo/platform/console.hpp"

namespace stelvo::strategy_bridge {

using platform::console::log_line;

namespace {

constexpr const char* kPrefix = "[StrategyBridge] ";

class ServiceView final : public PortfolioView {
 public:
  // Shares ownership, so the service lives at least as long as a view of it.
  explicit ServiceView(std::shared_ptr<PortfolioService> service) : service_(std::move(service)) {}
  PortfolioSummary get_summary() const override { return service_->get_summary(); }
  Json get_trades(std::int64_t limit) const override {
    return platform::portfolio_service::to_json(service_->get_trades(limit));
  }

 private:
  std::shared_ptr<PortfolioService> service_;
};

// The failure's kind and message on standard error, after its console line: there is no
// stack to print, so the exception's class is what a reader gets to find where it came from.
void print_trace(const std::exception& error) {
  std::cerr << "Traceback: " << platform::strategy::class_name_of(typeid(error)) << ": "
            << error.what() << '\n';
}

Json price_record(const PriceMap& prices) {
  Json out = Json::object();
  for (const auto& [symbol, price] : prices) out[symbol] = price;
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::shared_ptr<PortfolioView> portfolio_view(std::shared_ptr<PortfolioService> service) {
  // A view around a null service would itself be non-null, pass the test in build_context and then
  // dereference null there.
  if (!service) return nullptr;
  return std::make_shared<ServiceView>(std::move(service));
}

Table prepare_table(const Table& table) {
  Table out = table;
  // With neither "price" nor "CLOSE" the table stays without "close", while "volume" is there
  // afterwards in any case. Where a row has "price" 101.5 and "CLOSE" 101.0, its "close" is 101.5.
  if (!out.has("close")) {
    if (out.has("price")) {
      out.set("close", out.at("price"));
    } else if (out.has("CLOSE")) {
      out.set("close", out.at("CLOSE"));
    }
  }
  if (!out.has("volume")) {
    if (out.has("VOLUME")) {
      out.set("volume", out.at("VOLUME"));
    } else {
      out.set("volume", common::table::Integers(out.rows(), 0));
    }
  }
  return out;
}

StrategyBridge::StrategyBridge(std::shared_ptr<Strategy> user_strategy_in,
                               std::shared_ptr<PortfolioView> portfolio_service_in)
    : user_strategy(std::move(user_strategy_in)),
      portfolio_service(std::move(portfolio_service_in)) {
  // Tests the member, since the parameter has been moved from and is null by now.
  if (!user_strategy) {
    throw std::invalid_argument("StrategyBridge needs a user strategy, got none");
  }
  set_min_history_bars(std::max(0, user_strategy->min_history_bars().value_or(0)));
}

StrategyBridge::StrategyBridge(std::shared_ptr<Strategy> user_strategy_in,
                               std::shared_ptr<PortfolioService> portfolio_service_in)
    : StrategyBridge(std::move(user_strategy_in), portfolio_view(std::move(portfolio_service_in))) {}

void StrategyBridge::set_portfolio_service(std::shared_ptr<PortfolioView> service) {
  portfolio_service = std::move(service);
}

void StrategyBridge::set_portfolio_service(std::shared_ptr<PortfolioService> service) {
  portfolio_service = portfolio_view(std::move(service));
}

void StrategyBridge::set_engine(ImmediateExecutor* engine) { user_strategy->set_engine(engine); }

std::string StrategyBridge::get_name() const { return user_strategy->class_name(); }

// The keys get empty values first, so the strategy finds them whatever fails later. If get_summary
// throws, positions, summary and trades stay empty; if get_trades throws, the first two are
// already filled.
StrategyContext StrategyBridge::build_context(const std::optional<PriceMap>& prices) const {
  // A stream call whose tables are all empty passes an empty map and so falls back to the batch
  // cycle's closes.
  const PriceMap& used = prices && !prices->empty() ? *prices : _current_prices;
  StrategyContext context = Json::object();
  context["current_prices"] = price_record(used);
  context["positions"] = Json::array();
  context["portfolio_summary"] = Json::object();
  context["trades"] = Json::array();
  if (!portfolio_service) return context;

  try {
    const PortfolioSummary summary = portfolio_service->get_summary();
    Json record = Json::object();
    record["cash"] = summary.cash;
    record["equity"] = summary.equity;
    record["unrealized_pnl"] = summary.unrealized_pnl;
    record["realized_pnl"] = summary.realized_pnl;
    record["last_updated"] = summary.last_updated ? Json(summary.last_updated->isoformat()) : Json();
    context["portfolio_summary"] = std::move(record);

    Json positions = Json::array();
    for (const auto& position : summary.positions) {
      if (position.symbol.empty()) continue;
      const auto price = used.find(position.symbol);
      // Without a price the average cost stands in, so the position shows no gain: 10 shares at
      // 120 are valued 1200, and 1300 once a close of 130 is known.
      const double current_price = price != used.end() ? price->second : position.avg_cost;
      Json entry = Json::object();
      entry["symbol"] = position.symbol;
      entry["qty"] = position.qty;
      entry["avg_cost"] = position.avg_cost;
      entry["market_value"] = current_price * static_cast<double>(position.qty);
      entry["current_price"] = current_price;
      positions.push_back(std::move(entry));
    }
    context["positions"] = std::move(positions);
    context["trades"] = portfolio_service->get_trades(100);
  } catch (const std::exception& error) {
    log_line(fmt::format("{}Warning: Could not build context: {}", kPrefix, error.what()));
  }
  return context;
}

void StrategyBridge::reset_cycle() {
  _all_symbols_data.clear();
  _current_prices.clear();
  _signals_cache.clear();
  _cycle_processed = false;
  answered_.clear();
  pending_late_.clear();
}

void StrategyBridge::run_user_strategy(const std::set<std::string>& collected) {
  user_strategy->set_context(build_context());
  // Must come before on_data: orders left from the last run would otherwise be read back below as
  // this run's sides.
  user_strategy->clear_orders();
  // A new map of the same tables: the hook may keep what it is given.
  const BarTables data = _all_symbols_data;
  try {
    user_strategy->on_data(data);
  } catch (const std::exception& error) {
    // Orders placed before the failure are still read below, and the cycle counts as processed, so
    // a failing hook is not run again for the next symbol of the same cycle.
    log_line(fmt::format("{}Error in {}.on_data: {}", kPrefix, get_name(), error.what()));
    print_trace(error);
  }
  std::map<std::string, std::string> cache;
  for (const auto& order : user_strategy->get_orders()) {
    // A later entry replaces an earlier one for the same symbol: "BUY" then "SELL" leaves "SELL".
    cache.insert_or_assign(common::text::upper(order.symbol), order.side);
  }
  _signals_cache = std::move(cache);
  _cycle_processed = true;
  _last_cycle_symbols = collected;
}

// With the list AAA, BBB: asking AAA stores its table and returns "HOLD"; asking BBB completes the
// set, runs the strategy, moves AAA to pending_late_ and returns BBB's side; take_late_sides then
// hands out AAA's side if it got an order. The next call for AAA, first in the list, starts a new
// cycle.
std::string StrategyBridge::generate_signal(const std::string& symbol,
                                            const BarFrame& historical_data) {
  _current_symbol = symbol;
  const bool has_close = !historical_data.empty();
  const double latest_close = has_close ? historical_data.close.back() : 0.0;
  const std::string symbol_upper = common::text::upper(symbol);

  // A new cycle starts at the first symbol the strategy trades, or, without such a list,
  // at every call. A symbol already answered since the latest run starts one too, so a
  // cycle whose first symbol had no data never answers the previous run's sides again.
  if (_cycle_processed) {
    const bool first = _expected_symbols.empty() || _expected_symbols.front() == symbol_upper;
    if (first || contains(answered_, symbol_upper)) {
      reset_cycle();
      // An empty set switches the next test off until a run fills it, so an ordinary new cycle
      // keeps the strategy's list.
      _last_cycle_symbols.clear();
    }
  }
  // A symbol outside the latest run's set means the traded symbols changed: collect anew
  // and read the strategy's list again.
  if (!_last_cycle_symbols.empty() && !_last_cycle_symbols.contains(symbol_upper)) {
    reset_cycle();
    _expected_symbols.clear();
  }

  // An empty table counts as collected too, so a symbol without bars does not hold up the run;
  // only its price is missing.
  _all_symbols_data.insert_or_assign(symbol_upper, historical_data);
  if (has_close) _current_prices.insert_or_assign(symbol_upper, latest_close);

  if (_expected_symbols.empty()) {
    for (const auto& s : user_strategy->symbols()) {
      _expected_symbols.push_back(common::text::upper(s));
    }
  }

  std::set<std::string> collected;
  for (const auto& [key, table] : _all_symbols_data) collected.insert(key);
  // Without a list one table is enough, so each call runs the strategy on its own symbol. With a
  // list, tables of other symbols do not stand in for a missing one.
  const bool should_process =
      _expected_symbols.empty()
          ? !collected.empty() && !_cycle_processed
          : std::all_of(_expected_symbols.begin(), _expected_symbols.end(),
                        [&](const std::string& s) { return collected.contains(s); });

  // A complete set stays complete, so the flag is what keeps later symbols of the cycle from
  // running the strategy again.
  if (should_process && !_cycle_processed) {
    run_user_strategy(collected);
    // Those asked before this run were answered from an empty cache.
    pending_late_ = answered_;
    answered_ = {symbol_upper};
  } else if (!contains(answered_, symbol_upper)) {
    answered_.push_back(symbol_upper);
  }

  const auto side = _signals_cache.find(symbol_upper);
  return side != _signals_cache.end() ? side->second : std::string(platform::strategy::kHold);
}

bool StrategyBridge::signal_is_provisional(const std::string& symbol) const {
  // Tells the "HOLD" of an unfinished collection from a final one: after the run the flag makes
  // this false, even for a symbol without an order.
  return !_cycle_processed && contains(answered_, common::text::upper(symbol));
}

std::vector<std::pair<std::string, std::string>> StrategyBridge::take_late_sides() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& symbol : pending_late_) {
    if (const auto side = _signals_cache.find(symbol); side != _signals_cache.end()) {
      out.emplace_back(symbol, side->second);
    }
    if (!contains(answered_, symbol)) answered_.push_back(symbol);
  }
  pending_late_.clear();
  return out;
}

SignalFrame StrategyBridge::generate_signals(const BarFrame& historical_data) {
  if (_all_symbols_data.size() > 1) {
    user_strategy->set_context(build_context());
    user_strategy->clear_orders();
    try {
      user_strategy->on_data(_all_symbols_data);
    } catch (const std::exception& error) {
      log_line(fmt::format("{}Error in multi-symbol on_data: {}", kPrefix, error.what()));
      print_trace(error);
    }
    _all_symbols_data = BarTables{};
    _current_prices = PriceMap{};
  }
  SignalFrame result = SignalFrame::from_bars(historical_data);
  // generate_signal stores the name it is given, so "UNKNOWN" remains the current symbol until a
  // per-symbol call names another.
  const std::string symbol =
      _current_symbol && !_current_symbol->empty() ? *_current_symbol : std::string("UNKNOWN");
  const std::int64_t value =
      platform::strategy::signal_value(generate_signal(symbol, historical_data));
  std::fill(result.signal().begin(), result.signal().end(), value);
  return result;
}

const std::vector<std::string>& StrategyBridge::symbols() const {
  return user_strategy->symbols();
}

// Unlike the batch run, this clears no orders and catches nothing: clearing is left to the caller,
// and errors of the hook reach it. Prices are keyed in upper case, the tables keep the caller's
// keys.
void StrategyBridge::on_data(const BarTables& data) {
  PriceMap prices;
  for (const auto& [symbol, table] : data) {
    if (!table.empty()) prices[common::text::upper(symbol)] = table.close.back();
  }
  user_strategy->set_context(build_context(prices));
  user_strategy->on_data(data);
}

std::vector<StrategyOrder> StrategyBridge::get_orders() const { return user_strategy->get_orders(); }

void StrategyBridge::clear_orders() { user_strategy->clear_orders(); }

std::shared_ptr<StrategyBridge> bridge_user_strategy(std::shared_ptr<Strategy> user_strategy) {
  return std::make_shared<StrategyBridge>(std::move(user_strategy));
}

void wire_bridge(StrategyBridge& bridge, std::shared_ptr<PortfolioService> portfolio,
                 ImmediateExecutor* engine) {
  bridge.set_portfolio_service(std::move(portfolio));
  // A null engine leaves one that was set earlier in place, whereas a null portfolio detaches the
  // old one.
  if (engine != nullptr) bridge.set_engine(engine);
}

}  // namespace stelvo::strategy_bridge
