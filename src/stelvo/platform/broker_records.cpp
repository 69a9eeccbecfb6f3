/*
 * Converts the order enumerations to and from their text through one constant table per
 * enumeration. Writing and parsing scan the same table, so a text that was written parses back to
 * the same member. The public overloads only pick the table and the type name used in error
 * messages, and the stream operators go through to_string, so they fail on the same values.
 */
#include "stelvo/platform/broker_records.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

namespace stelvo::platform::broker_records {

namespace {

// N must equal the number of rows given. Too many rows do not compile, but a larger N would fill
// the tail with zero-valued members and empty texts, which `parse` would then accept as a match.
template <typename Enum, std::size_t N>
using Table = std::array<std::pair<Enum, std::string_view>, N>;

constexpr Table<OrderSide, 2> kSides{{{OrderSide::BUY, "buy"}, {OrderSide::SELL, "sell"}}};
constexpr Table<OrderType, 4> kTypes{{{OrderType::MARKET, "market"},
                                      {OrderType::LIMIT, "limit"},
                                      {OrderType::STOP, "stop"},
                                      {OrderType::STOP_LIMIT, "stop_limit"}}};
constexpr Table<TimeInForce, 4> kTifs{{{TimeInForce::DAY, "day"},
                                       {TimeInForce::GTC, "gtc"},
                                       {TimeInForce::IOC, "ioc"},
                                       {TimeInForce::FOK, "fok"}}};
// A new enumeration member needs a row here and a larger count; without it to_string throws for
// that member and parse_order_status rejects its text.
constexpr Table<OrderStatus, 7> kStatuses{{{OrderStatus::PENDING, "pending"},
                                           {OrderStatus::SUBMITTED, "submitted"},
                                           {OrderStatus::PARTIALLY_FILLED, "partially_filled"},
                                           {OrderStatus::FILLED, "filled"},
                                           {OrderStatus::CANCELLED, "cancelled"},
                                           {OrderStatus::REJECTED, "rejected"},
                                           {OrderStatus::EXPIRED, "expired"}}};

template <typename Enum, std::size_t N>
std::string text_of(const Table<Enum, N>& table, Enum value, std::string_view kind) {
  for (const auto& [member, text] : table)
    if (member == value) return std::string(text);
  // Reached only when no row holds the value, such as an integer cast to the enumeration: 9 gives
  // "9 is not a valid OrderSide".
  throw std::invalid_argument(fmt::format("{} is not a valid {}", static_cast<int>(value), kind));
}

// Compares whole texts without trimming or case folding, so "Buy" does not match "buy".
template <typename Enum, std::size_t N>
Enum parse(const Table<Enum, N>& table, std::string_view text, std::string_view kind) {
  for (const auto& [member, value] : table)
    if (value == text) return member;
  std::vector<std::string_view> valid;
  for (const auto& entry : table) valid.push_back(entry.second);
  // The separator carries the inner quotes and the format string the outer ones: "hold" as a side
  // ends in "expected one of 'buy', 'sell'".
  throw std::invalid_argument(fmt::format("'{}' is not a valid {}; expected one of '{}'", text,
                                          kind, fmt::join(valid, "', '")));
}

}  // namespace

std::string to_string(OrderSide side) { return text_of(kSides, side, "OrderSide"); }
std::string to_string(OrderType type) { return text_of(kTypes, type, "OrderType"); }
std::string to_string(TimeInForce tif) { return text_of(kTifs, tif, "TimeInForce"); }
std::string to_string(OrderStatus status) { return text_of(kStatuses, status, "OrderStatus"); }

OrderSide parse_order_side(std::string_view text) { return parse(kSides, text, "OrderSide"); }
OrderType parse_order_type(std::string_view text) { return parse(kTypes, text, "OrderType"); }
TimeInForce parse_time_in_force(std::string_view text) { return parse(kTifs, text, "TimeInForce"); }
OrderStatus parse_order_status(std::string_view text) {
  return parse(kStatuses, text, "OrderStatus");
}

// The text is made before anything is inserted, so a value without a row throws and leaves the
// stream unwritten.
std::ostream& operator<<(std::ostream& os, OrderSide side) { return os << to_string(side); }
std::ostream& operator<<(std::ostream& os, OrderType type) { return os << to_string(type); }
std::ostream& operator<<(std::ostream& os, TimeInForce tif) { return os << to_string(tif); }
std::ostream& operator<<(std::ostream& os, OrderStatus status) { return os << to_string(status); }

}  // namespace stelvo::platform::broker_records
