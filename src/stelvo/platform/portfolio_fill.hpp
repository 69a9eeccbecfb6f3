// The arithmetic and the checks of fills against a book kept at average cost, shared by every
// booking road of the portfolio service (one fill, a batch, a replayed backend execution).
// Pure functions: no store, no clock. Internal to the portfolio service.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "stelvo/platform/portfolio_service.hpp"

namespace stelvo::platform::portfolio_fill {

using portfolio_service::AffordableQuantityOptions;
using portfolio_service::PositionRecord;
using portfolio_service::RecordTradeOptions;
using portfolio_service::Trade;

// Float noise tolerated when comparing money with cash: far below a paisa, far above the
// rounding error of a sum of a few prices.
inline constexpr double kCashTolerance = 1e-6;

// Whether `price` can mark or fill anything: finite and positive.
bool usable_price(double price);

// The effect of one fill on cash and on the symbol's position at average cost.
struct FillEffect {
  std::int64_t new_qty = 0;
  double new_avg_cost = 0.0;
  double cash_delta = 0.0;
  double realized = 0.0;
};

// The effect of a fill of `qty` shares at `price` with commission `fees` on a position of
// `held` shares at `avg_cost` (see portfolio_service.hpp for the accounting model).
// Requires: qty > 0, and held ± qty within the 64-bit range (check_position_sum).
FillEffect fill_effect(bool is_buy, std::int64_t qty, double price, double fees,
                       std::int64_t held, double avg_cost);

// The trade record of one fill, before the store gives it its id.
Trade trade_of(const RecordTradeOptions& o, const FillEffect& effect);

// Each throws std::invalid_argument naming the value and the rule.
void check_finite(double value, std::string_view name);
// A fill's own fields: symbol, side, quantity, price, fees, slippage.
void validate_trade(const RecordTradeOptions& o);
// Positions to write as given: a symbol and a finite cost.
void validate_positions(std::span<const PositionRecord> positions);
// The held quantity after the fill stays a share count whose size can be taken.
void check_position_sum(std::int64_t held, const RecordTradeOptions& o);
// A buy the cash pays for with its fees; without short selling, no sell beyond what is held.
void check_funds(const RecordTradeOptions& o, bool is_buy, double cash, std::int64_t held,
                 bool allow_short);
// A whole positive share count given as a number (a replayed execution's quantity).
std::int64_t whole_quantity(double quantity, std::string_view symbol);
// A row limit of a read: at least 0.
void check_limit(std::int64_t limit);

// Whole shares that `o.available_cash` pays for (see
// PortfolioService::calculate_affordable_quantity).
std::int64_t affordable_quantity(const AffordableQuantityOptions& o);

}  // namespace stelvo::platform::portfolio_fill
