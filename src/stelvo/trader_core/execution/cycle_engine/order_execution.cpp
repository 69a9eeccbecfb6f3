// Public market orders of the trading engine: validation, price discovery over the data
// service's capabilities, the executable side of the quote, slippage, commission, the sell
// and cash rules, the booking and what follows it (trade log, console line, payload, account
// file).
#include <cctype>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/quote_spread.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/failure_lines.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

using common::text::ascii_upper;
namespace data_service = platform::data_service;
using platform::engine_utils::log_line;

namespace {

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// The order result: "success", then "trade" or "error", then the four figures (frozen keys).
Json order_result(bool success, const char* detail_key, Json detail, double execution_price,
                  std::int64_t quantity, double commission, double slippage_bps) {
  Json out = Json::object();
  out["success"] = success;
  out[detail_key] = std::move(detail);
  out["execution_price"] = execution_price;
  out["quantity"] = quantity;
  out["commission"] = commission;
  out["slippage_bps"] = slippage_bps;
  return out;
}

Json rejected(std::string error, double execution_price = 0.0, std::int64_t quantity = 0,
              double commission = 0.0, double slippage_bps = 0.0) {
  return order_result(false, "error", std::move(error), execution_price, quantity, commission,
                      slippage_bps);
}

// A company snapshot's entry `key` as a number (numeric text counts), or none.
std::optional<double> snapshot_number(const Json& snapshot, const char* key) {
  const auto it = snapshot.find(key);
  if (it == snapshot.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return common::numbers::parse_double(it->get_ref<const std::string&>());
  return std::nullopt;
}

// A company snapshot's price: the first of "current", "ldcp", "current_price" that holds a
// number other than zero. A list of rows, or any other answer, has none. The price passes
// the engine's price guard, anchored (when the symbol has no anchor yet) at the snapshot's
// previous close, else at its own price.
std::optional<double> snapshot_price(TradingEngine& e, const std::string& symbol, const Json& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  for (const char* key : {"current", "ldcp", "current_price"}) {
    const std::optional<double> value = snapshot_number(snapshot, key);
    if (!value || *value == 0.0) continue;
    // A value that is not a positive finite number ends the search all the same: no price.
    if (!positive_finite(*value)) return value;
    const std::optional<double> close = snapshot_number(snapshot, "ldcp");
    const double held = close && positive_finite(*close) ? *close : *value;
    return e.admit_price(symbol, *value, e.now_tz(), held).value_or(0.0);
  }
  return std::nullopt;
}

// The price sources in order; the first that answers at all ends the search, even with 0.
std::optional<double> discover_price(TradingEngine& e, const std::string& symbol) {
  if (e._using_websocket) {
    if (auto* stream = dynamic_cast<data_service::HasLatestPrice*>(e.service.get())) {
      if (auto latest = stream->get_latest_price(symbol)) return latest;
    }
  }
  if (const auto it = e._last_seen_price.find(symbol); it != e._last_seen_price.end()) {
    return it->second;
  }
  if (auto* company = dynamic_cast<data_service::HasCompanySnapshot*>(e.service.get())) {
    try {
      return snapshot_price(e, symbol, company->get_company_snapshot(symbol));
    } catch (const std::exception&) {
      // A snapshot that cannot be fetched is one source less, not a failed order.
    }
  }
  return std::nullopt;
}

// The executable side of the quote for `price`: the service's own quote when it has one,
// else a quote of the price alone. A mark that is not positive leaves the price as it is.
double marked_price(TradingEngine& e, const std::string& symbol, const std::string& side,
                    double price) {
  try {
    Json quote = Json::object();
    quote["price"] = price;
    if (auto* quotes = dynamic_cast<data_service::HasPrice*>(e.service.get())) {
      try {
        Json raw = quotes->get_price(symbol);
        if (raw.is_object()) quote = std::move(raw);
      } catch (const std::exception&) {
        // Without the service's quote the price alone is marked.
      }
    }
    const double edge = data::quote_spread::mark_execution_price(quote, side);
    return edge > 0.0 ? edge : price;
  } catch (const std::exception&) {
    // A quote that cannot be read leaves the discovered price unmarked.
    return price;
  }
}

// The price of one share for the order, before slippage: the given price when it is
// positive, else the discovered one, marked to the executable side of the quote. None when
// no positive finite price results.
std::optional<double> order_price(TradingEngine& e, const std::string& symbol,
                                  const std::string& side, std::optional<double> given) {
  // A given price of 0, below 0 or NaN is no price of its own: it is marked like a
  // discovered one.
  const bool explicit_price_supplied = given && *given > 0.0;
  std::optional<double> price = given;
  if (!price) {
    price = discover_price(e, symbol);
    if (!price || *price <= 0.0) return std::nullopt;
  }
  if (!explicit_price_supplied) price = marked_price(e, symbol, side, *price);
  // Nothing is ever booked at a price that is not a positive finite number, whether it was
  // given, discovered or left so by the marking, nor at one far from the symbol's market
  // level or while a new level waits for confirmation.
  return e.price_tradable(symbol, *price) ? price : std::nullopt;
}

// The working figures of one order, from its price to its final quantity.
struct OrderFigures {
  double price_raw = 0.0;             // after marking, before slippage
  double applied_slippage_bps = 0.0;  // signed: negative for a sell (-0.0 at 0 bps)
  double executed_price = 0.0;
  double slippage_value = 0.0;  // PKR per share
  double fees_per_share = 0.0;
  double fees_pct_notional = 0.0;
  std::int64_t quantity = 0;
  double commission = 0.0;  // of `quantity`

  OrderFigures(const EngineConfig& config, bool buy, double price, std::int64_t requested)
      : price_raw(price),
        applied_slippage_bps(config.slippage_bps * (buy ? 1.0 : -1.0)),
        executed_price(price * (1.0 + applied_slippage_bps / 10000.0)),
        slippage_value(std::abs(executed_price - price)),
        fees_per_share(config.commission_per_share),
        fees_pct_notional(config.commission_pct_notional) {
    set_quantity(requested);
  }
  double notional() const { return executed_price * static_cast<double>(quantity); }
  // Whether every figure that reaches the book is a finite number: a price near the
  // largest double overflows its notional and commission.
  bool finite() const {
    return std::isfinite(executed_price) && std::isfinite(notional()) && std::isfinite(commission);
  }
  void set_quantity(std::int64_t qty) {
    quantity = qty;
    commission =
        static_cast<double>(qty) * fees_per_share + std::abs(notional()) * fees_pct_notional;
  }
  // The record of an order refused before the booking: price and slippage, nothing traded.
  Json refusal(std::string error) const {
    return rejected(std::move(error), executed_price, 0, 0.0, applied_slippage_bps);
  }
};

// Sell rule: without shorting, no more than is held; with it, a long holding is only closed
// and a flat or short one may be extended. A refusal record, or none with the quantity set.
std::optional<Json> apply_sell_rule(const EngineConfig& config, const PortfolioSummary& summary,
                                    const std::string& symbol, OrderFigures& f) {
  std::int64_t current_position = 0;
  for (const auto& p : summary.positions) {
    if (ascii_upper(p.symbol) == symbol) {
      current_position = p.qty;
      break;
    }
  }
  if (current_position < f.quantity && !config.allow_short) {
    return f.refusal(
        fmt::format("Insufficient position: have {}, need {}", current_position, f.quantity));
  }
  if (current_position > 0 && current_position < f.quantity) f.set_quantity(current_position);
  return std::nullopt;
}

// Cash rule: a buy the cash does not cover is cut to the affordable whole lots, but at least
// one lot goes to the portfolio, whose refusal of an overdraft is then the answer.
std::optional<Json> apply_cash_rule(const EngineConfig& config, const PortfolioService& portfolio,
                                    const PortfolioSummary& summary, OrderFigures& f) {
  const double available_cash = summary.cash;
  const double total_cost = f.notional() + f.commission;
  if (!(total_cost > available_cash)) return std::nullopt;
  const std::int64_t max_affordable =
      portfolio.calculate_affordable_quantity({.price = f.executed_price,
                                               .fees_per_share = f.fees_per_share,
                                               .fees_pct_notional = f.fees_pct_notional,
                                               .slippage_bps = f.applied_slippage_bps,
                                               .available_cash = available_cash});
  if (max_affordable <= 0) {
    return f.refusal(
        fmt::format("Insufficient cash: need {:.2f}, have {:.2f}", total_cost, available_cash));
  }
  const std::int64_t lot = config.min_lot > 1 ? config.min_lot : 1;
  const std::int64_t affordable = max_affordable < f.quantity ? max_affordable : f.quantity;
  const std::int64_t whole_lots = affordable / lot * lot;
  f.set_quantity(whole_lots > lot ? whole_lots : lot);
  return std::nullopt;
}

}  // namespace

Json TradingEngine::execute_immediate(const std::string& symbol, const std::string& side,
                                      std::int64_t quantity, std::optional<double> price) {
  return execute_order(
      symbol, side, quantity,
      {.execution_timestamp = now_tz(), .price = price, .source = "strategy_immediate"});
}

Json TradingEngine::execute_order(const std::string& symbol_in, const std::string& side_in,
                                  std::int64_t quantity, const ExecuteOrderOptions& options) {
  const std::string symbol = ascii_upper(symbol_in);
  const std::string side = ascii_upper(side_in);
  if (side != "BUY" && side != "SELL") {
    return rejected(fmt::format("Invalid side: {}. Must be 'BUY' or 'SELL'", side));
  }
  if (quantity <= 0) return rejected(fmt::format("Invalid quantity: {}. Must be > 0", quantity));

  const PortfolioSummary summary = portfolio->get_summary();
  const DateTime execution_timestamp =
      options.execution_timestamp ? *options.execution_timestamp : now_tz();
  const std::optional<double> price = order_price(*this, symbol, side, options.price);
  if (!price) return rejected(fmt::format("Unable to determine execution price for {}", symbol));

  const bool buy = side == "BUY";
  OrderFigures f(*config, buy, *price, quantity);
  const auto no_price = [&] { return rejected(fmt::format("Unable to determine execution price for {}", symbol)); };
  if (!f.finite()) return no_price();
  if (auto refused = buy ? apply_cash_rule(*config, *portfolio, summary, f)
                         : apply_sell_rule(*config, summary, symbol, f)) {
    return *refused;
  }
  // The cash rule may raise the quantity to one lot: the figures are checked again.
  if (!f.finite()) return no_price();

  Trade trade;
  try {
    trade = portfolio->record_trade({.ts = execution_timestamp,
                                     .symbol = symbol,
                                     .side = side,
                                     .quantity = f.quantity,
                                     .price = f.executed_price,
                                     .fees = f.commission,
                                     .slippage_bps = f.applied_slippage_bps});
  } catch (const std::invalid_argument& e) {
    return rejected(e.what(), f.executed_price, f.quantity, f.commission, f.applied_slippage_bps);
  }
  _last_seen_price[symbol] = f.executed_price;

  std::optional<PortfolioSummary> summary_after;
  if (_paper_logger) {
    after_booking(trade, "the trade log", [&] {
      summary_after = portfolio->get_summary();
      PriceMap price_hints(_last_seen_price.begin(), _last_seen_price.end());
      price_hints[symbol] = f.executed_price;
      const PositionsSnapshot after =
          _build_positions_snapshot(summary_after->positions, price_hints);
      _paper_logger->log_trade({.timestamp = execution_timestamp,
                                .symbol = symbol,
                                .side = side,
                                .quantity = f.quantity,
                                .price = f.executed_price,
                                .cost = f.notional(),
                                .commission = f.commission,
                                // The cash before the order for both sides, as the signal
                                // fills log it.
                                .cash_before = summary.cash,
                                .cash_after = summary_after->cash,
                                .position_before = 0,
                                .position_after = 0,
                                .realized_pnl = trade.pnl_realized,
                                .equity_after = summary_after->cash + after.total_market_value,
                                .unrealized_after = after.total_unrealized_pnl,
                                .slippage_value = f.slippage_value});
    });
  }
  after_booking(trade, "the console line", [&] {
    log_line(fmt::format("✅ [{}] {} {} {} @ {:.2f} | Commission: {:.2f} | Slippage: {:.1f} bps",
                         options.source, side, f.quantity, symbol, f.executed_price, f.commission,
                         f.applied_slippage_bps));
  });

  // The minimal record stands in when the full payload cannot be built.
  Json trade_payload = minimal_trade_payload(trade);
  after_booking(trade, "the trade payload", [&] {
    Json payload = _serialize_trade(trade);
    payload["source"] = options.source;
    payload["execution_price"] = f.executed_price;
    payload["price_raw"] = f.price_raw;
    payload["slippage_bps"] = f.applied_slippage_bps;
    payload["slippage_value"] = f.slippage_value;
    payload["commission"] = f.commission;
    trade_payload = std::move(payload);
  });

  // A killed process must not lose the trade: the account file is what a restart restores
  // positions from, and a stale one would overwrite the newer portfolio.
  after_booking(trade, "saving the paper account", [&] {
    save_paper_account(summary_after ? *summary_after : portfolio->get_summary());
  });

  return order_result(true, "trade", std::move(trade_payload), f.executed_price, f.quantity,
                      f.commission, f.applied_slippage_bps);
}

bool TradingEngine::save_paper_account(const PortfolioSummary& summary) {
  return write_paper_account(summary, false).written;
}

paper_ledger::SaveOutcome TradingEngine::write_paper_account(
    const PortfolioSummary& summary, bool quiet, const paper_ledger::SaveAccountOptions& options) {
  paper_ledger::LedgerPositions positions = paper_ledger::LedgerPositions::object();
  for (const auto& position : summary.positions) {
    positions[position.symbol] = Json{{"qty", position.qty}, {"avg_cost", position.avg_cost}};
  }
  paper_ledger::SaveHooks hooks;
  const std::string name = account_manager->account_file().filename().string();
  if (portfolio) {
    hooks.found_other = [&] { portfolio->forget_account_file(); };
    hooks.before_write = [&](std::string_view text) {
      // The bookings the text holds: every one when the summary written is the book as it
      // stands now; else an earlier state (-1), which a start-up rewrites.
      const auto [now, count] = portfolio->summary_and_bookings();
      const bool current = now.cash == summary.cash && now.positions == summary.positions;
      portfolio->note_account_write(name, paper_ledger::text_digest(text), current ? count : -1);
    };
  }
  paper_ledger::SaveOutcome outcome =
      account_manager->save(summary.cash, positions, summary.equity, options, hooks);
  if (!quiet) account_manager->log_set_aside(outcome);
  if (outcome.written && portfolio) portfolio->note_account_written(outcome.folder);
  return outcome;
}

}  // namespace stelvo::trader_core::execution::cycle_engine
