// Fills of the batch cycle's signals: one simulated market fill per signal at the signal
// price with slippage, sized against the pass's running cash and positions, which the fill
// moves so that later symbols of the same pass see what earlier fills left.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/failure_lines.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

using platform::engine_utils::log_line;

namespace {

// Copies `summary` into the result, so whatever the caller should see there must be written before
// this call. A null `trade` marks a result without a fill.
Json fill_result(const Json& summary, Json trade, double commission, double slippage_bps) {
  Json out = Json::object();
  out["summary"] = summary;
  out["trade"] = std::move(trade);
  out["commission"] = commission;
  out["slippage_bps"] = slippage_bps;
  return out;
}

Json empty_result(const Json& summary) { return fill_result(summary, nullptr, 0.0, 0.0); }

// "Order Refused" -> "order_refused": lower case, each space one underscore, nothing else
// touched.
std::string rejection_note(std::string text) {
  for (char& c : text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes outside ASCII can be.
    c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Uses find because operator[] would add a zero entry for each symbol merely looked up.
std::int64_t entry_or_zero(const std::map<std::string, std::int64_t>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// The running cash lives under the single key "value"; a bucket without it reads as no cash.
double cash_of(const std::map<std::string, double>& bucket) {
  const auto it = bucket.find("value");
  return it == bucket.end() ? 0.0 : it->second;
}

}  // namespace

// Prices the signal, sizes it, books it, and only then moves the running maps and writes the fill
// into `summary`. A hold or refusal returns earlier with its reason in `summary["note"]`, leaving
// `snapshot`, the positions and the cash as they were. `summary` is changed in place and also
// copied into the result.
Json TradingEngine::_execute_signal(SignalSnapshot& snapshot, Json& summary,
                                    const DateTime& cycle_end,
                                    std::map<std::string, std::int64_t>& positions_snapshot,
                                    std::map<std::string, double>& cash_bucket) {
  const std::string side = snapshot.side.value_or("");
  summary["execution_side"] = side.empty() ? "HOLD" : side;
  if (side != "BUY" && side != "SELL") {
    summary["note"] = "no_signal";
    return empty_result(summary);
  }
  const std::string& symbol = snapshot.symbol;

  const double signal_price = snapshot.signal_price;
  const double direction = side == "BUY" ? 1.0 : -1.0;
  // The sign follows the side, so a positive setting worsens the price both ways: at 10 bps and a
  // price of 200, a BUY fills at 200.20 and a SELL at 199.80.
  const double applied_slippage_bps = config->slippage_bps * direction;
  const double execution_price = signal_price * (1.0 + applied_slippage_bps / 10000.0);
  // An amount per share, not multiplied by the quantity.
  const double slippage_value = std::abs(execution_price - signal_price);
  const double fees_per_share = config->commission_per_share;
  const double fees_pct_notional = config->commission_pct_notional;

  // A target of zero or less still asks for one share.
  const std::int64_t requested = std::max<std::int64_t>(snapshot.target_qty, 1);
  summary["requested_qty"] = requested;

  // The last check of the price, as every order makes it: refused like an order without a
  // price, before the cash and position checks.
  const auto no_price = [&] {
    const std::string reason = fmt::format("Unable to determine execution price for {}", symbol);
    summary["note"] = rejection_note(reason);
    _log_system_event("order_rejected", reason, "warning", Json{{"symbol", symbol}, {"side", side}});
    return empty_result(summary);
  };
  // The second test catches a slippage setting that turns a tradable signal price into infinity or
  // NaN.
  if (!price_tradable(symbol, signal_price) || !std::isfinite(execution_price)) return no_price();

  std::int64_t quantity = requested;
  if (side == "BUY") {
    const std::int64_t affordable =
        portfolio->calculate_affordable_quantity({.price = signal_price,
                                                  .fees_per_share = fees_per_share,
                                                  .fees_pct_notional = fees_pct_notional,
                                                  .slippage_bps = applied_slippage_bps,
                                                  .available_cash = cash_of(cash_bucket)});
    if (affordable <= 0) {
      summary["note"] = "insufficient_cash";
      return empty_result(summary);
    }
    quantity = std::min(requested, affordable);
    // A setting of 1 or less means single shares, which also keeps the division below from
    // dividing by zero. With 250 requested, 180 affordable and a lot of 50, the quantity becomes
    // 180 / 50 * 50 = 150; with 30 affordable it becomes 0 and is raised to 50.
    const std::int64_t lot = config->min_lot > 1 ? config->min_lot : 1;
    quantity = quantity / lot * lot;
    // Never below one lot, even above what is affordable: the portfolio decides at booking.
    if (quantity < lot) quantity = lot;
  } else {
    const std::int64_t held = entry_or_zero(positions_snapshot, symbol);
    // With allow_short set and nothing held, the whole requested quantity is sold and opens or
    // deepens a short. Sells are not rounded to lots, so an odd remainder can be closed: holding
    // 30 with 100 requested sells 30.
    if (held <= 0 && !config->allow_short) {
      summary["note"] = "no_position_to_sell";
      return empty_result(summary);
    }
    // One fill never turns a long position short, whatever allow_short says.
    if (held > 0) quantity = std::min(requested, held);
  }

  const double notional = execution_price * static_cast<double>(quantity);
  // The percentage setting is used as a fraction: 100 shares at 200.20 with 0.05 per share and
  // 0.001 of notional cost 5 + 20.02 = 25.02.
  const double commission =
      static_cast<double>(quantity) * fees_per_share + std::abs(notional) * fees_pct_notional;
  // Finite factors can still overflow when multiplied. Nothing is booked yet, so this can still
  // end as an ordinary refusal.
  if (!std::isfinite(notional) || !std::isfinite(commission)) return no_price();

  Trade trade;
  // Only std::invalid_argument counts as a refusal by the portfolio. Any other exception leaves
  // this method, with the running maps not yet moved.
  try {
    trade = portfolio->record_trade({.ts = cycle_end,
                                     .symbol = symbol,
                                     .side = side,
                                     .quantity = quantity,
                                     .price = execution_price,
                                     .fees = commission,
                                     .slippage_bps = applied_slippage_bps});
  } catch (const std::invalid_argument& e) {
    const std::string reason = e.what();
    summary["note"] = rejection_note(reason);
    _log_system_event("order_rejected", reason, "warning",
                      Json{{"symbol", symbol}, {"side", side}});
    return empty_result(summary);
  }

  // Both values are read before the maps move, since the trade log reports the state on each side
  // of the fill.
  const std::int64_t position_before = entry_or_zero(positions_snapshot, symbol);
  const double cash_before = cash_of(cash_bucket);
  if (side == "BUY") {
    positions_snapshot[symbol] = position_before + quantity;
    // A purchase raised to one full lot can cost more than the bucket holds. The floor at zero
    // keeps later symbols from being sized against negative cash: 1,000 less a cost of 1,200
    // leaves 0.
    cash_bucket["value"] = std::max(cash_before - notional - commission, 0.0);
  } else {
    positions_snapshot[symbol] = position_before - quantity;
    cash_bucket["value"] = cash_before + notional - commission;
  }

  // These keys are written only once the trade is booked, so a refusal does not set them.
  summary["executed_qty"] = quantity;
  summary["execution_price"] = execution_price;
  summary["execution_price_raw"] = signal_price;
  summary["slippage_bps"] = applied_slippage_bps;
  summary["slippage_value"] = slippage_value;
  summary["commission"] = commission;
  summary["realized_pnl"] = trade.pnl_realized;
  snapshot.executed_at = cycle_end;

  // The minimal payload is in place first, and the full one is built aside and moved over it as
  // the last step. An exception midway therefore leaves the minimal payload whole.
  Json trade_payload = minimal_trade_payload(trade);
  after_booking(trade, "the trade payload", [&] {
    Json payload = _serialize_trade(trade);
    payload["bias"] = snapshot.bias;
    payload["strategy_signal"] = snapshot.strategy_signal;
    payload["vwap"] = snapshot.vwap;
    // `summary` is not const, so operator[] on a missing key would insert a null into it; the
    // contains test prevents that.
    payload["volume"] = summary.contains("total_volume") ? summary["total_volume"] : Json(0.0);
    payload["window_end"] = summary.contains("window_end") ? summary["window_end"] : Json();
    payload["commission"] = commission;
    payload["slippage_bps"] = applied_slippage_bps;
    payload["slippage_value"] = slippage_value;
    payload["price_raw"] = signal_price;
    payload["price_executed"] = execution_price;
    trade_payload = std::move(payload);
  });

  if (_paper_logger) {
    after_booking(trade, "the trade log", [&] {
      // Taken after the booking, so the equity logged below includes this trade.
      const PortfolioSummary summary_after = portfolio->get_summary();
      // The traded symbol is valued at this fill's price; the engine's own record is left
      // to the cycle.
      PriceMap price_hints(_last_seen_price.begin(), _last_seen_price.end());
      price_hints[symbol] = execution_price;
      const PositionsSnapshot after =
          _build_positions_snapshot(summary_after.positions, price_hints);
      // Cash before and after come from the pass's running bucket, while the equity is built on
      // the portfolio's own cash.
      _paper_logger->log_trade({.timestamp = cycle_end,
                                .symbol = symbol,
                                .side = side,
                                .quantity = quantity,
                                .price = execution_price,
                                .cost = static_cast<double>(quantity) * execution_price,
                                .commission = commission,
                                .cash_before = cash_before,
                                .cash_after = cash_of(cash_bucket),
                                .position_before = position_before,
                                .position_after = entry_or_zero(positions_snapshot, symbol),
                                .realized_pnl = trade.pnl_realized,
                                .equity_after = summary_after.cash + after.total_market_value,
                                .unrealized_after = after.total_unrealized_pnl,
                                .slippage_value = slippage_value});
    });
  }

  // A killed process must not lose the fill: the account file is saved at once, as after
  // every booking.
  after_booking(trade, "saving the paper account",
                [&] { save_paper_account(portfolio->get_summary()); });

  // The slippage returned keeps its sign, so with a positive setting it is negative for a SELL.
  return fill_result(summary, std::move(trade_payload), commission, applied_slippage_bps);
}

}  // namespace stelvo::trader_core::execution::cycle_engine
