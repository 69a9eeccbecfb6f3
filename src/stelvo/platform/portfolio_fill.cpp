/*
 * Turns one requested fill into a new share count, average cost, cash change and realised profit,
 * and refuses requests that cannot be booked. fill_effect() divides by the quantity and adds it to
 * the holding unchecked, so validate_trade() and check_position_sum() have to pass first;
 * trade_of() then joins the request and the realised profit in one record. Nothing is remembered
 * between calls, so a caller booking several fills passes each one the cash and holding left by
 * the one before. Refusals are thrown as std::invalid_argument.
 */
#include "stelvo/platform/portfolio_fill.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace stelvo::platform::portfolio_fill {

// The comparison already turns away NaN; isfinite() is what keeps out positive infinity.
bool usable_price(double price) { return std::isfinite(price) && price > 0.0; }

FillEffect fill_effect(bool is_buy, std::int64_t qty, double price, double fees,
                       std::int64_t held, double avg_cost) {
  const std::int64_t sign = is_buy ? 1 : -1;
  // A flat position is excluded explicitly: with held at 0 the direction test alone would take a
  // buy for a closing fill.
  const bool reduces = held != 0 && (held > 0) != is_buy;
  // Selling 15 against 10 held closes 10 and opens a short of 5; a fee of 3 then splits into 2 and
  // 1.
  const std::int64_t closing = reduces ? std::min(qty, std::abs(held)) : 0;
  const std::int64_t opening = qty - closing;
  // Commission is split by shares between the closing and the opening part of a fill that
  // crosses from long to short or back.
  const double fee_close = fees * static_cast<double>(closing) / static_cast<double>(qty);
  // Taken as the remainder, not from a second ratio, so a fill that closes nothing carries its
  // whole fee into the new basis.
  const double fee_open = fees - fee_close;

  FillEffect e;
  e.new_qty = held + sign * qty;
  const double notional = static_cast<double>(qty) * price;
  e.cash_delta = is_buy ? -(notional + fees) : notional - fees;
  if (closing > 0) {
    // The entry commission is already inside avg_cost, so only the closing share of this fee is
    // deducted. With 10 held at 100.5, selling 4 at 110 with a fee of 2 realises 9.5 * 4 - 2 = 36.
    const double per_share = is_buy ? avg_cost - price : price - avg_cost;
    e.realized = per_share * static_cast<double>(closing) - fee_close;
  }
  // A long's basis is what was paid with commission; a short's is what was received net.
  const double open_basis = static_cast<double>(opening) * price + (is_buy ? fee_open : -fee_open);
  // Must be tested before the partial close: a full close also has opening == 0 and would
  // otherwise keep the old cost on a flat position.
  if (e.new_qty == 0) {
    e.new_avg_cost = 0.0;
  } else if (opening == 0) {
    e.new_avg_cost = avg_cost;  // a partial close leaves the basis of the rest unchanged
  } else if (closing > 0 || held == 0) {
    // A new or reversed position takes its basis from the opening shares alone. Selling 15 at 100
    // with a fee of 3 against 10 held leaves 5 short at (500 - 1) / 5 = 99.8.
    e.new_avg_cost = open_basis / static_cast<double>(opening);
  } else {
    // Adding in the same direction averages by shares, using the size because a short is held as a
    // negative count: 10 at 100.5 plus 10 at 110 with a fee of 5 gives (1005 + 1105) / 20 = 105.5.
    const auto old_shares = static_cast<double>(std::abs(held));
    e.new_avg_cost =
        (avg_cost * old_shares + open_basis) / (old_shares + static_cast<double>(opening));
  }
  return e;
}

Trade trade_of(const RecordTradeOptions& o, const FillEffect& effect) {
  // The values are matched to the fields of Trade by position, so reordering those fields means
  // reordering this list.
  return Trade{0,
               o.ts,
               o.symbol,
               o.side,
               o.quantity,
               o.price,
               static_cast<double>(o.quantity) * o.price,
               effect.realized,
               o.fees,
               o.slippage_bps};
}

void check_finite(double value, std::string_view name) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument(fmt::format("{} must be a finite number, got {}", name, value));
  }
}

void validate_trade(const RecordTradeOptions& o) {
  if (o.symbol.empty()) throw std::invalid_argument("symbol must not be empty");
  if (o.side != "BUY" && o.side != "SELL") {
    throw std::invalid_argument(
        fmt::format("side must be \"BUY\" or \"SELL\", got \"{}\" for {}", o.side, o.symbol));
  }
  // Zero is refused too, since fill_effect() divides the fee by the quantity.
  if (o.quantity <= 0) {
    throw std::invalid_argument(
        fmt::format("quantity must be positive, got {} for {}", o.quantity, o.symbol));
  }
  if (!usable_price(o.price)) {
    throw std::invalid_argument(
        fmt::format("price must be a finite positive number, got {} for {}", o.price, o.symbol));
  }
  if (!std::isfinite(o.fees) || o.fees < 0.0) {
    throw std::invalid_argument(
        fmt::format("fees must be a finite number >= 0, got {} for {}", o.fees, o.symbol));
  }
  // Only finiteness is required here, so negative slippage is accepted.
  check_finite(o.slippage_bps, "slippage_bps");
}

void validate_positions(std::span<const PositionRecord> positions) {
  for (const auto& p : positions) {
    if (p.symbol.empty()) throw std::invalid_argument("position symbol must not be empty");
    if (!std::isfinite(p.avg_cost)) {
      throw std::invalid_argument(
          fmt::format("avg_cost must be a finite number, got {} for {}", p.avg_cost, p.symbol));
    }
  }
}

// A fill whose quantity would carry the held position past what a share count holds is
// refused before anything is booked. The lowest 64-bit value is kept out as well, so the
// size of every stored position can be taken.
void check_position_sum(std::int64_t held, const RecordTradeOptions& o) {
  std::int64_t after = 0;
  const bool overflows = o.side == "BUY" ? __builtin_add_overflow(held, o.quantity, &after)
                                         : __builtin_sub_overflow(held, o.quantity, &after);
  // The lowest value has no positive counterpart, so std::abs() in fill_effect() could not
  // represent its size; that applies to the holding before the fill as well as after it.
  if (overflows || after == std::numeric_limits<std::int64_t>::min() ||
      held == std::numeric_limits<std::int64_t>::min()) {
    throw std::invalid_argument(fmt::format(
        "quantity must keep the position within {} shares, got {} for {} with {} held",
        std::numeric_limits<std::int64_t>::max(), o.quantity, o.symbol, held));
  }
}

// A buy needs its full cost in cash even when it covers a short. For a sell without short selling,
// a negative holding counts as zero: with 10 held, selling 10 passes and 11 is refused, and
// nothing can be sold from a flat or short position.
void check_funds(const RecordTradeOptions& o, bool is_buy, double cash, std::int64_t held,
                 bool allow_short) {
  if (is_buy) {
    const double needed = static_cast<double>(o.quantity) * o.price + o.fees;
    if (needed > cash + kCashTolerance) {
      throw std::invalid_argument(fmt::format(
          "Insufficient cash to buy {} {} at {:.2f}: the order needs {:.2f} PKR with fees "
          "but the cash is {:.2f} PKR",
          o.quantity, o.symbol, o.price, needed, cash));
    }
  } else if (!allow_short && o.quantity > std::max<std::int64_t>(held, 0)) {
    throw std::invalid_argument(fmt::format(
        "Insufficient position to sell {} {}: {} shares are held and short selling is not "
        "allowed (allow_short is false)",
        o.quantity, o.symbol, std::max<std::int64_t>(held, 0)));
  }
}

std::int64_t whole_quantity(double quantity, std::string_view symbol) {
  // The bound lies just under 2^53, where a double still represents every whole number exactly, so
  // the cast below neither rounds nor overflows.
  if (!std::isfinite(quantity) || quantity <= 0.0 || quantity != std::floor(quantity) ||
      quantity > 9e15) {
    throw std::invalid_argument(fmt::format(
        "quantity must be a whole positive number of shares, got {} for {}", quantity, symbol));
  }
  return static_cast<std::int64_t>(quantity);
}

void check_limit(std::int64_t limit) {
  if (limit < 0) {
    throw std::invalid_argument(fmt::format("limit must be at least 0, got {}", limit));
  }
}

std::int64_t affordable_quantity(const AffordableQuantityOptions& o) {
  if (!usable_price(o.price)) {
    throw std::invalid_argument(
        fmt::format("price must be a finite positive number, got {}", o.price));
  }
  check_finite(o.fees_per_share, "fees_per_share");
  check_finite(o.fees_pct_notional, "fees_pct_notional");
  check_finite(o.slippage_bps, "slippage_bps");
  check_finite(o.available_cash, "available_cash");
  const double paid = o.price * (1.0 + o.slippage_bps / 10'000.0);
  // The percentage is a fraction of the slipped price: price 100, 50 bps, 0.01 and 0.495 a share
  // give 100.5 * 1.01 + 0.495 = 102, so cash of 1000 pays for 9 shares.
  const double per_share = paid * (1.0 + o.fees_pct_notional) + o.fees_per_share;
  // Negative slippage or fees can bring the cost to zero or below, where a quotient has no
  // meaning; the negated test also catches NaN.
  if (!(per_share > 0.0) || o.available_cash <= 0.0) return 0;
  const double shares = std::floor(o.available_cash / per_share);
  // Capped before the cast, because converting a double beyond the 64-bit range is undefined
  // behaviour.
  if (shares >= 9e15) return static_cast<std::int64_t>(9e15);
  auto n = static_cast<std::int64_t>(shares);
  // The quotient can land a hair below or above a whole number; settle on the count whose
  // cost fits the cash within the tolerance that record_trade applies.
  if (static_cast<double>(n + 1) * per_share <= o.available_cash + kCashTolerance) ++n;
  while (n > 0 && static_cast<double>(n) * per_share > o.available_cash + kCashTolerance) --n;
  return n;
}

}  // namespace stelvo::platform::portfolio_fill
