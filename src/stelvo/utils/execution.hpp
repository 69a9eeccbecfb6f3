// Simulated fill of one market order against a quote, for users' paper-trading
// programs: base price from the side of the quote the order trades against, moved
// against the trader by slippage plus spread, a flat commission per order, and a
// random execution delay that is reported but never waited for.
//
// The quote map is a JSON object. A buy reads "ask", a sell "bid"; when that value
// is absent, null, false, 0 or empty, "last_price" is read instead. "price" is not
// read. Money is rounded to 2 decimals half to even (utils::currency).
//
// Thread-safety: stateless except for the process-wide random generator behind the
// delay, which is guarded; any thread may call these functions.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>
#include <utility>

#include "stelvo/common/json.hpp"

namespace stelvo::utils::execution {

using common::json::Json;
using RandomEngine = std::mt19937_64;

// The result of execute_market_order.
struct SimulatedFill {
  double execution_price = 0.0;   // per share, rounded to 2 decimals
  double slippage_applied = 0.0;  // the slippage fraction passed in (0.001), not money
  double commission = 0.0;        // PKR, rounded to 2 decimals
  // Buy: order value plus commission; sell: order value minus commission (the net
  // proceeds). Computed from the unrounded order value, then rounded to 2 decimals.
  double total_cost = 0.0;
  double execution_delay = 0.0;  // seconds, whole milliseconds / 1000
  double base_price = 0.0;       // taken from the quote, unchanged
  double order_value = 0.0;      // execution_price × quantity, rounded to 2 decimals

  bool operator==(const SimulatedFill&) const = default;

  // The record with its frozen keys in this order: "execution_price",
  // "slippage_applied", "commission", "total_cost", "execution_delay", "base_price",
  // "order_value".
  Json to_json() const;
};

struct ExecutionPriceOptions {
  double slippage_pct = 0.001;  // fraction of the base price (0.1 %)
  double spread_pct = 0.001;    // fraction of the base price (0.1 %)
};

struct MarketOrderOptions {
  double slippage_pct = 0.001;        // fraction of the base price; the spread is always 0.001
  double commission_per_trade = 0.0;  // flat fee per order, PKR
  // Lowest and highest simulated delay in whole milliseconds, both included.
  std::pair<int, int> execution_delay_ms{100, 500};
  // Generator for the delay; null draws from the process-wide one.
  RandomEngine* generator = nullptr;
};

// base_price × (1 + slippage + spread) for "buy", × (1 − slippage − spread) for
// "sell" (any letter case), rounded to 2 decimals. Throws std::invalid_argument
// "Invalid side: {side}. Must be 'buy' or 'sell'" for any other side.
double calculate_execution_price(double base_price, std::string_view side,
                                 const ExecutionPriceOptions& options = {});

// The flat fee per order rounded to 2 decimals; the order value plays no part.
double calculate_commission(double order_value, double commission_per_trade = 0.0);

// A whole number of milliseconds drawn uniformly from [min_ms, max_ms], in seconds.
// Nothing waits. Throws std::invalid_argument when min_ms > max_ms.
double simulate_execution_delay(int min_ms = 100, int max_ms = 500);
// The same, drawing from `generator`.
double simulate_execution_delay(RandomEngine& generator, int min_ms, int max_ms);

// Reseeds the process-wide generator (reproducible runs and tests).
void seed_execution_random(std::uint64_t seed);

// Simulates the fill of `qty` shares at market. `qty` is used as given.
// Throws std::invalid_argument "Quote must contain 'last_price', 'bid', or 'ask'"
// when neither the side's key nor "last_price" holds a value (a base price of 0 is
// not an error); then the invalid-side error of calculate_execution_price;
// platform::errors::TypeError when `quote` is not an object or the base price is
// not a number; std::invalid_argument for a delay range with min above max.
SimulatedFill execute_market_order(const Json& quote, std::string_view side, double qty,
                                   const MarketOrderOptions& options = {});

}  // namespace stelvo::utils::execution
