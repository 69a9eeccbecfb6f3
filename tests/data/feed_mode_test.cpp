/*
 * Ties each trading mode to one text and three capability flags, and proves that text the same
 * through to_string, fmt, a stream and the parser. Compile-time checks come first and rule out
 * comparing a mode with a string, so conversion has to be explicit. The last test covers texts the
 * parser must refuse with std::invalid_argument.
 */
#include "stelvo/data/feed_mode.hpp"

#include <concepts>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

using stelvo::data::feed_mode::TradingMode;
namespace fm = stelvo::data::feed_mode;

// A member is never equal to its text: the comparison does not even compile.
static_assert(!std::equality_comparable_with<TradingMode, std::string>);
static_assert(!std::equality_comparable_with<TradingMode, const char*>);

TEST(TradingMode, TextFormAndCapabilities) {
  struct Case {
    TradingMode mode;
    const char* text;
    bool websocket, historical, rest_fallback;
  } cases[] = {
      {TradingMode::LIVE, "live", true, false, false},
      {TradingMode::BACKTEST, "backtest", false, true, true},
      {TradingMode::WARM_START, "warm_start", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fm::to_string(c.mode), c.text);
    EXPECT_EQ(fmt::format("mode={}", c.mode), std::string("mode=") + c.text);
    std::ostringstream os;
    os << c.mode;
    EXPECT_EQ(os.str(), c.text);
    // Closes the round trip: the text written above has to parse back to the same member.
    EXPECT_EQ(fm::parse_trading_mode(c.text), c.mode);
    EXPECT_EQ(fm::requires_websocket(c.mode), c.websocket);
    EXPECT_EQ(fm::allows_historical(c.mode), c.historical);
    EXPECT_EQ(fm::allows_rest_fallback(c.mode), c.rest_fallback);
  }
}

TEST(TradingMode, UnknownTextIsRefusedByName) {
  // Member names and other spellings are not text values.
  for (const char* bad : {"LIVE", "Live", "warm-start", "WARM_START", "", "paper"}) {
    SCOPED_TRACE(bad);
    try {
      fm::parse_trading_mode(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::invalid_argument& e) {
      // The quotes are part of the needle, so the message has to show the refused text as 'paper',
      // not merely mention it.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos)
          << e.what();
    }
  }
}
