// First-in-first-out lot accounting for one symbol's position.
//
// Stateless functions over a list of lots that the caller owns. Every buy fill
// becomes a `Lot`; every sell consumes the open lots oldest first and yields one
// `MatchedSale` per lot it touches. List order is FIFO order: a sell never sorts,
// so callers keep the list ordered by `acquired_at` (appending buys does that).
//
// One tolerance, 1e-9 of a share, decides when a quantity counts as used up.
// Realised profit is gross: the buy-side fee is reported apart in
// `entry_fee_paid`, and sell-side fees never reach this module.
//
// Thread-safety: the functions keep no state; a list shared between threads is
// the caller's to guard.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"

namespace stelvo::trader_core::portfolio::lots {

// Below this a remaining or unsold quantity counts as zero (a billionth of a share).
inline constexpr double kQuantityTolerance = 1e-9;

// The open remainder of one buy fill. Never changed in place by this module: a
// partly consumed lot is replaced by a copy with the new `quantity_remaining`.
struct Lot {
  std::string id;                 // unique within a symbol's list
  double quantity_original = 0.0; // quantity bought
  double quantity_remaining = 0.0;
  double cost_per_share = 0.0;    // buy price per share, PKR
  common::datetime::DateTime acquired_at;  // time of the buy fill; defines FIFO order
  std::optional<std::string> linked_buy_order_id;
  double entry_fee_per_share = 0.0;  // buy-side fees spread over the lot's shares, PKR

  bool operator==(const Lot&) const = default;
};

// One slice of a sell fill matched against one lot.
struct MatchedSale {
  std::string lot_id;
  double buy_price = 0.0;     // the lot's cost_per_share
  double sell_price = 0.0;    // the sell fill's price
  double quantity = 0.0;      // taken from the lot
  double realized_pnl = 0.0;  // (sell_price − buy_price) × quantity, no fee deducted
  common::datetime::DateTime acquired_at;  // the lot's acquired_at
  double entry_fee_paid = 0.0;  // the lot's entry_fee_per_share × quantity

  bool operator==(const MatchedSale&) const = default;
};

struct ApplyBuyOptions {
  double quantity = 0.0;  // shares bought; must be positive and finite
  double price = 0.0;     // price per share, PKR; not checked
  common::datetime::DateTime acquired_at;
  std::optional<std::string> order_id;  // becomes the lot's linked_buy_order_id
  // Called once per buy for the lot's id; empty: a random version-4 UUID in
  // canonical form (36 lower-case characters).
  std::function<std::string()> id_factory;
  double entry_fee_per_share = 0.0;
};

// Appends a new lot for a buy fill to `lots` and returns a copy of it.
// Throws std::invalid_argument "Invalid lot quantity: {quantity}" when the quantity
// is not positive or not finite; then `lots` is unchanged and no id is drawn.
Lot apply_buy(std::vector<Lot>& lots, const ApplyBuyOptions& options);

struct ApplySellOptions {
  double quantity = 0.0;  // shares sold; zero or below matches nothing
  double price = 0.0;     // sell fill price per share, PKR
};

struct SellOutcome {
  // The lots still open after the sell, in input order; lots at or below the
  // tolerance (also those that already were on input) are dropped.
  std::vector<Lot> updated_lots;
  // One entry per lot consumed, in FIFO order.
  std::vector<MatchedSale> matches;
};

// Matches a sell against `lots` oldest first. `lots` itself is not changed.
// Throws std::invalid_argument
//   "Invalid lot quantity: {quantity}" when the quantity is NaN or infinite;
//   "Insufficient lot quantity to sell: requested={quantity}, available={total}"
//   when it exceeds the open total by more than the tolerance.
// Linear in the number of lots; the matching stops once the sell is filled.
SellOutcome apply_sell(std::span<const Lot> lots, const ApplySellOptions& options);

// The same for a caller that replaces its list with the result
// (`lots = apply_sell(std::move(lots), ...).updated_lots`): lots are moved instead of
// copied. When it throws, `lots` is left as it was.
SellOutcome apply_sell(std::vector<Lot>&& lots, const ApplySellOptions& options);

// Average cost per share of the open quantity (entry fees excluded), not rounded;
// 0.0 when the open quantity is at most the tolerance.
double weighted_avg_cost(std::span<const Lot> lots);

// Plain sum of the remaining quantities (no tolerance, no rounding); 0.0 when empty.
double open_quantity(std::span<const Lot> lots);

}  // namespace stelvo::trader_core::portfolio::lots
