#include "stelvo/trader_core/portfolio/lots.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"

namespace stelvo::trader_core::portfolio::lots {

namespace {

using common::numbers::repr;

std::string default_id_factory() {
  // The generator is not thread-safe and costly to seed; one per thread.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

[[noreturn]] void invalid_quantity(double quantity) {
  throw std::invalid_argument(fmt::format("Invalid lot quantity: {}", repr(quantity)));
}

// What one pass over the list tells before any matching: the open total, and how
// many lots the sell will touch (to size both result lists once).
struct SellPlan {
  double total_available = 0.0;
  std::size_t lots_touched = 0;
};

// Checks the sell against the open total before anything is built, so a refused
// sell leaves the caller's list untouched.
SellPlan plan_sell(std::span<const Lot> lots, double quantity) {
  // NaN would slip past every comparison below and spread into the lots.
  if (!std::isfinite(quantity)) invalid_quantity(quantity);
  SellPlan plan;
  double filled = 0.0;
  for (const Lot& lot : lots) {
    plan.total_available += lot.quantity_remaining;
    if (filled < quantity && lot.quantity_remaining > 0.0) {
      filled += lot.quantity_remaining;
      ++plan.lots_touched;
    }
  }
  if (quantity > plan.total_available + kQuantityTolerance) {
    throw std::invalid_argument(
        fmt::format("Insufficient lot quantity to sell: requested={}, available={}",
                    repr(quantity), repr(plan.total_available)));
  }
  return plan;
}

// One FIFO pass: consumes lots until the sell is filled and keeps every lot whose
// remainder stays above the tolerance. `Source` is a const span (lots copied) or a
// vector the caller gave up (lots moved).
template <class Source>
SellOutcome match_fifo(Source& lots, const ApplySellOptions& options, const SellPlan& plan) {
  SellOutcome out;
  // The last lot touched may keep a remainder, hence the one extra place.
  out.matches.reserve(plan.lots_touched);
  out.updated_lots.reserve(lots.size() - plan.lots_touched + 1);
  double remaining_to_sell = options.quantity;
  for (auto& lot : lots) {
    double left = lot.quantity_remaining;
    if (remaining_to_sell > kQuantityTolerance && left > 0.0) {
      const double consume_qty = std::min(remaining_to_sell, left);
      out.matches.push_back(MatchedSale{
          .lot_id = lot.id,
          .buy_price = lot.cost_per_share,
          .sell_price = options.price,
          .quantity = consume_qty,
          .realized_pnl = (options.price - lot.cost_per_share) * consume_qty,
          .acquired_at = lot.acquired_at,
          .entry_fee_paid = lot.entry_fee_per_share * consume_qty,
      });
      left -= consume_qty;
      remaining_to_sell -= consume_qty;
    }
    if (left > kQuantityTolerance) {
      if constexpr (std::is_const_v<std::remove_reference_t<decltype(lot)>>) {
        out.updated_lots.push_back(lot);
      } else {
        out.updated_lots.push_back(std::move(lot));
      }
      out.updated_lots.back().quantity_remaining = left;
    }
  }
  return out;
}

}  // namespace

Lot apply_buy(std::vector<Lot>& lots, const ApplyBuyOptions& options) {
  if (!(options.quantity > 0.0) || !std::isfinite(options.quantity)) {
    invalid_quantity(options.quantity);
  }
  Lot lot{
      .id = options.id_factory ? options.id_factory() : default_id_factory(),
      .quantity_original = options.quantity,
      .quantity_remaining = options.quantity,
      .cost_per_share = options.price,
      .acquired_at = options.acquired_at,
      .linked_buy_order_id = options.order_id,
      .entry_fee_per_share = options.entry_fee_per_share,
  };
  lots.push_back(lot);
  return lot;
}

SellOutcome apply_sell(std::span<const Lot> lots, const ApplySellOptions& options) {
  const SellPlan plan = plan_sell(lots, options.quantity);
  return match_fifo(lots, options, plan);
}

SellOutcome apply_sell(std::vector<Lot>&& lots, const ApplySellOptions& options) {
  const SellPlan plan = plan_sell(lots, options.quantity);
  return match_fifo(lots, options, plan);
}

double weighted_avg_cost(std::span<const Lot> lots) {
  double total_qty = 0.0;
  double total_cost = 0.0;
  for (const Lot& lot : lots) {
    total_qty += lot.quantity_remaining;
    total_cost += lot.quantity_remaining * lot.cost_per_share;
  }
  if (total_qty <= kQuantityTolerance) return 0.0;
  return total_cost / total_qty;
}

double open_quantity(std::span<const Lot> lots) {
  double total = 0.0;
  for (const Lot& lot : lots) total += lot.quantity_remaining;
  return total;
}

}  // namespace stelvo::trader_core::portfolio::lots
