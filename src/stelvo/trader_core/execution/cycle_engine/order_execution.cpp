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
#include "stelvo/data/quote_spread.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/failure_lines.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace data_service = platform::data_service;
using platform::engine_utils::log_line;

namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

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

// A company snapshot's price: the first of "current", "ldcp", "current_price" that holds a
// number other than zero (numeric text counts). A list of rows, or any other answer, has none.
std::optional<double> snapshot_price(const Json& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  for (const char* key : {"current", "ldcp", "current_price"}) {
    const auto it = snapshot.find(key);
    if (it == snapshot.end()) continue;
    std::optional<double> value;
    if (it->is_number()) {
      value = it->get<double>();
    } else if (it->is_string()) {
      value = common::numbers::parse_double(it->get_ref<const std::string&>());
    }
    if (value && *value != 0.0) return value;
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
      return snapshot_price(company->get_company_snapshot(symbol));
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

}  // namespace

Json TradingEngine::execute_immediate(const std::string& symbol, const std::string& side,
                                      std::int64_t quantity, std::optional<double> price) {
  return execute_order(symbol, side, quantity,
                       {.execution_timestamp = now_tz(), .price = price,
                        .source = "strategy_immediate"});
}

Json TradingEngine::execute_order(const std::string& symbol_in, const std::string& side_in,
                                  std::int64_t quantity, const ExecuteOrderOptions& options) {
  const std::string symbol = upper(symbol_in);
  const std::string side = upper(side_in);
  if (side != "BUY" && side != "SELL") {
    return rejected(fmt::format("Invalid side: {}. Must be 'BUY' or 'SELL'", side));
  }
  if (quantity <= 0) return rejected(fmt::format("Invalid quantity: {}. Must be > 0", quantity));

  const PortfolioSummary summary = portfolio->get_summary();
  const DateTime execution_timestamp =
      options.execution_timestamp ? *options.execution_timestamp : now_tz();

  // A given price of 0, below 0 or NaN is no price of its own: it is marked like a
  // discovered one.
  const bool explicit_price_supplied = options.price && *options.price > 0.0;
  std::optional<double> price = options.price;
  if (!price) {
    price = discover_price(*this, symbol);
    if (!price || *price <= 0.0) {
      return rejected(fmt::format("Unable to determine execution price for {}", symbol));
    }
  }
  if (!explicit_price_supplied) price = marked_price(*this, symbol, side, *price);
  // Nothing is ever booked at a price that is not a positive finite number, whether it was
  // given, discovered or left so by the marking.
  if (!positive_finite(*price)) {
    return rejected(fmt::format("Unable to determine execution price for {}", symbol));
  }
  const double price_raw = *price;

  const double config_slippage = config->slippage_bps;
  const double side_sign = side == "BUY" ? 1.0 : -1.0;
  // Signed: a sell of 0 bps reports -0.0, as the console line shows it.
  const double applied_slippage_bps = config_slippage * side_sign;
  const double executed_price = price_raw * (1.0 + applied_slippage_bps / 10000.0);
  const double slippage_value = std::abs(executed_price - price_raw);

  const double fees_per_share = config->commission_per_share;
  const double fees_pct_notional = config->commission_pct_notional;
  const auto commission_of = [&](std::int64_t qty) {
    const double notional = executed_price * static_cast<double>(qty);
    return static_cast<double>(qty) * fees_per_share + std::abs(notional) * fees_pct_notional;
  };
  const std::int64_t requested = quantity;
  double commission = commission_of(quantity);

  if (side == "SELL") {
    std::int64_t current_position = 0;
    for (const auto& p : summary.positions) {
      if (upper(p.symbol) == symbol) {
        current_position = p.qty;
        break;
      }
    }
    if (current_position < quantity && !config->allow_short) {
      return rejected(
          fmt::format("Insufficient position: have {}, need {}", current_position, quantity),
          executed_price, 0, 0.0, applied_slippage_bps);
    }
    // Shorting may extend a flat or short holding, but a long holding is only closed.
    if (current_position > 0 && current_position < quantity) quantity = current_position;
  } else {
    const double available_cash = summary.cash;
    const double total_cost = executed_price * static_cast<double>(quantity) + commission;
    if (total_cost > available_cash) {
      const std::int64_t max_affordable = portfolio->calculate_affordable_quantity(
          {.price = executed_price,
           .fees_per_share = fees_per_share,
           .fees_pct_notional = fees_pct_notional,
           .slippage_bps = applied_slippage_bps,
           .available_cash = available_cash});
      if (max_affordable <= 0) {
        return rejected(fmt::format("Insufficient cash: need {:.2f}, have {:.2f}", total_cost,
                                    available_cash),
                        executed_price, 0, 0.0, applied_slippage_bps);
      }
      const std::int64_t lot = config->min_lot > 1 ? config->min_lot : 1;
      const std::int64_t affordable = max_affordable < quantity ? max_affordable : quantity;
      const std::int64_t whole_lots = affordable / lot * lot;
      // At least one lot goes to the portfolio even when less is affordable; its refusal of
      // the overdraft is then the answer.
      quantity = whole_lots > lot ? whole_lots : lot;
    }
  }
  if (quantity != requested) commission = commission_of(quantity);
  const double notional = executed_price * static_cast<double>(quantity);

  Trade trade;
  try {
    trade = portfolio->record_trade({.ts = execution_timestamp,
                                     .symbol = symbol,
                                     .side = side,
                                     .quantity = quantity,
                                     .price = executed_price,
                                     .fees = commission,
                                     .slippage_bps = applied_slippage_bps});
  } catch (const std::invalid_argument& e) {
    return rejected(e.what(), executed_price, quantity, commission, applied_slippage_bps);
  }

  _last_seen_price[symbol] = executed_price;
  std::optional<PortfolioSummary> summary_after;
  if (_paper_logger) {
    after_booking(trade, "the trade log", [&] {
      summary_after = portfolio->get_summary();
      PriceMap price_hints(_last_seen_price.begin(), _last_seen_price.end());
      price_hints[symbol] = executed_price;
      const PositionsSnapshot after = _build_positions_snapshot(summary_after->positions,
                                                                price_hints);
      _paper_logger->log_trade({.timestamp = execution_timestamp,
                                .symbol = symbol,
                                .side = side,
                                .quantity = quantity,
                                .price = executed_price,
                                .cost = notional,
                                .commission = commission,
                                // The cash before the order for both sides, as the signal
                                // fills log it.
                                .cash_before = summary.cash,
                                .cash_after = summary_after->cash,
                                .position_before = 0,
                                .position_after = 0,
                                .realized_pnl = trade.pnl_realized,
                                .equity_after = summary_after->cash + after.total_market_value,
                                .unrealized_after = after.total_unrealized_pnl,
                                .slippage_value = slippage_value});
    });
  }
  after_booking(trade, "the console line", [&] {
    log_line(fmt::format(
        "✅ [{}] {} {} {} @ {:.2f} | Commission: {:.2f} | Slippage: {:.1f} bps", options.source,
        side, quantity, symbol, executed_price, commission, applied_slippage_bps));
  });

  // The minimal record stands in when the full payload cannot be built.
  Json trade_payload = Json{{"id", trade.id},
                            {"symbol", trade.symbol},
                            {"side", trade.side},
                            {"quantity", trade.quantity},
                            {"price", trade.price}};
  after_booking(trade, "the trade payload", [&] {
    Json payload = _serialize_trade(trade);
    payload["source"] = options.source;
    payload["execution_price"] = executed_price;
    payload["price_raw"] = price_raw;
    payload["slippage_bps"] = applied_slippage_bps;
    payload["slippage_value"] = slippage_value;
    payload["commission"] = commission;
    trade_payload = std::move(payload);
  });

  // A killed process must not lose the trade: the account file is what a restart restores
  // positions from, and a stale one would overwrite the newer portfolio.
  after_booking(trade, "saving the paper account", [&] {
    save_paper_account(summary_after ? *summary_after : portfolio->get_summary());
  });

  return order_result(true, "trade", std::move(trade_payload), executed_price, quantity,
                      commission, applied_slippage_bps);
}

void TradingEngine::save_paper_account(const PortfolioSummary& summary) {
  paper_ledger::LedgerPositions positions = paper_ledger::LedgerPositions::object();
  for (const auto& position : summary.positions) {
    positions[position.symbol] = Json{{"qty", position.qty}, {"avg_cost", position.avg_cost}};
  }
  account_manager->save_account(summary.cash, positions, summary.equity);
}

}  // namespace stelvo::trader_core::execution::cycle_engine
