/*
 * Checks that the four order enums convert to stored text and back without loss, and that text or
 * values outside the known set raise std::invalid_argument.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "stelvo/platform/broker_records.hpp"

namespace {

using namespace stelvo::platform::broker_records;
using ::testing::HasSubstr;

// Stored text must read back as the member it came from, for every member.
TEST(BrokerRecords, EveryMemberRoundTripsThroughItsStoredText) {
  // These member lists are written by hand, so a new enumerator is covered only once it is added
  // to its loop.
  for (OrderSide m : {OrderSide::BUY, OrderSide::SELL})
    EXPECT_EQ(parse_order_side(to_string(m)), m);
  for (OrderType m : {OrderType::MARKET, OrderType::LIMIT, OrderType::STOP, OrderType::STOP_LIMIT})
    EXPECT_EQ(parse_order_type(to_string(m)), m);
  for (TimeInForce m : {TimeInForce::DAY, TimeInForce::GTC, TimeInForce::IOC, TimeInForce::FOK})
    EXPECT_EQ(parse_time_in_force(to_string(m)), m);
  for (OrderStatus m :
       {OrderStatus::PENDING, OrderStatus::SUBMITTED, OrderStatus::PARTIALLY_FILLED,
        OrderStatus::FILLED, OrderStatus::CANCELLED, OrderStatus::REJECTED, OrderStatus::EXPIRED})
    EXPECT_EQ(parse_order_status(to_string(m)), m);
  // A round trip would still pass if both directions shared a wrong spelling, so two literals pin
  // the stored form.
  EXPECT_EQ(to_string(OrderStatus::PARTIALLY_FILLED), "partially_filled");
  EXPECT_EQ(to_string(OrderType::STOP_LIMIT), "stop_limit");
}

TEST(BrokerRecords, UnknownTextIsRefusedNamingTextAndValidValues) {
  try {
    // Differs from valid text only in case, so this also shows that matching is case-sensitive.
    parse_order_status("FILLED");
    FAIL() << "upper-case text accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("'FILLED'"));
    EXPECT_THAT(e.what(), HasSubstr("OrderStatus"));
    EXPECT_THAT(e.what(), HasSubstr("'filled'"));
  }
  EXPECT_THROW(parse_order_side(""), std::invalid_argument);
  EXPECT_THROW(parse_time_in_force("gtd"), std::invalid_argument);
  // A cast can yield a value that is no member; it must throw, not turn into text.
  EXPECT_THROW(to_string(static_cast<OrderSide>(9)), std::invalid_argument);
}

}  // namespace
