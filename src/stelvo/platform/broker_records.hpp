// The order, position and account records of a trading account, and the text
// enumerations they carry. The broker store keeps them in SQLite and the off-hours
// order backlog reads orders; both store the enumerations by their text values.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "stelvo/common/datetime.hpp"

namespace stelvo::platform::broker_records {

// Text values of every enumeration below are frozen: they are stored in databases and
// read back by later runs.

// "buy", "sell".
enum class OrderSide { BUY, SELL };
// "market", "limit", "stop", "stop_limit".
enum class OrderType { MARKET, LIMIT, STOP, STOP_LIMIT };
// "day", "gtc" (good till cancelled), "ioc" (immediate or cancel), "fok" (fill or kill).
enum class TimeInForce { DAY, GTC, IOC, FOK };
// "pending" (created, not yet sent), "submitted", "partially_filled", "filled",
// "cancelled", "rejected", "expired".
enum class OrderStatus {
  PENDING,
  SUBMITTED,
  PARTIALLY_FILLED,
  FILLED,
  CANCELLED,
  REJECTED,
  EXPIRED
};

// The member's text value. Throws std::invalid_argument for a value outside the enumeration.
std::string to_string(OrderSide side);
std::string to_string(OrderType type);
std::string to_string(TimeInForce tif);
std::string to_string(OrderStatus status);

// The member whose text value is `text` (exact, lower case). Throws std::invalid_argument
// quoting the text and listing the valid values when no member has it.
OrderSide parse_order_side(std::string_view text);
OrderType parse_order_type(std::string_view text);
TimeInForce parse_time_in_force(std::string_view text);
OrderStatus parse_order_status(std::string_view text);

std::ostream& operator<<(std::ostream& os, OrderSide side);
std::ostream& operator<<(std::ostream& os, OrderType type);
std::ostream& operator<<(std::ostream& os, TimeInForce tif);
std::ostream& operator<<(std::ostream& os, OrderStatus status);

// One order. Value type. Quantities are shares, money fields PKR.
struct Order {
  std::string id;      // order identifier (UUID text or the time-stamped form)
  std::string symbol;  // kept as given; the stores decide about case
  std::int64_t qty = 0;
  OrderSide side = OrderSide::BUY;
  OrderType order_type = OrderType::MARKET;
  OrderStatus status = OrderStatus::PENDING;
  TimeInForce time_in_force = TimeInForce::DAY;
  std::optional<double> price = std::nullopt;  // limit or reference price; none for market orders
  std::optional<double> filled_avg_price = std::nullopt;
  std::optional<std::int64_t> filled_qty = std::nullopt;
  std::optional<double> commission = std::nullopt;
  std::optional<double> slippage_applied = std::nullopt;  // PKR of slippage in the fill
  std::optional<double> total_cost = std::nullopt;
  // When the order was made: naive or aware, kept as it stands when stored.
  common::datetime::DateTime created_at{};
  std::optional<common::datetime::DateTime> submitted_at = std::nullopt;
  std::optional<common::datetime::DateTime> filled_at = std::nullopt;
  std::optional<common::datetime::DateTime> cancelled_at = std::nullopt;

  bool operator==(const Order&) const = default;
};

// A held position of the broker store (distinct from the portfolio service's lots).
struct Position {
  std::string symbol;
  std::int64_t qty = 0;    // positive long, negative short
  double avg_price = 0.0;  // average entry price, PKR per share
  std::optional<double> market_value = std::nullopt;
  std::optional<double> unrealized_pnl = std::nullopt;
  std::optional<double> unrealized_pnl_pct = std::nullopt;  // percent units
  common::datetime::DateTime updated_at{};

  bool operator==(const Position&) const = default;
};

// The account's cash, equity and buying power in PKR.
struct Account {
  double balance = 0.0;
  double equity = 0.0;
  double buying_power = 0.0;
  common::datetime::DateTime updated_at{};

  bool operator==(const Account&) const = default;
};

}  // namespace stelvo::platform::broker_records
