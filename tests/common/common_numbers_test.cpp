/*
 * Checks rounding, printing and parsing of doubles against exact expected results. Rounding is
 * tested twice: on a table of chosen values, then on generated ones against an independent
 * reference, the decimal text printed by fmt and read back by strtod. The repr table also feeds
 * each finite text to parse_double, so printing and parsing must invert each other. Comparisons
 * are exact, with no tolerance, since a difference in the last bit is what these tests look for.
 */
#include "stelvo/common/numbers.hpp"

#include <cmath>
#include <cstdlib>
#include <random>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace num = stelvo::common::numbers;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

// The decision must rest on the stored binary value, not on a scaled product. 2.675 is stored
// slightly low, but 2.675 * 100 rounds to exactly 267.5 in a double, and rounding that tie to even
// would give 2.68 instead of 2.67.
TEST(RoundHalfEven, DecidesOnTheExactBinaryValue) {
  struct Case {
    double x;
    int ndigits;
    double want;
    const char* why;
  } cases[] = {
      {2.675, 2, 2.67, "the double is just below 2.675"},
      {1.005, 2, 1.0, "the double is just below 1.005"},
      {99.995, 2, 100.0, "the double is just above 99.995"},
      {0.125, 2, 0.12, "exact tie, 2 is even"},
      {0.375, 2, 0.38, "exact tie, 8 is even"},
      {-2.675, 2, -2.67, "negative mirror"},
      {-0.125, 2, -0.12, "negative exact tie"},
      {-0.375, 2, -0.38, "negative exact tie"},
      {-0.005, 2, -0.01, "the double is just beyond -0.005"},
      {0.5, 0, 0.0, "tie to even at zero decimals"},
      {1.5, 0, 2.0, "tie to even at zero decimals"},
      {2.5, 0, 2.0, "tie to even at zero decimals"},
      {-2.5, 0, -2.0, "negative tie at zero decimals"},
      {1234.5678, 3, 1234.568, "three decimals"},
      {0.1 + 0.2, 2, 0.3, "binary noise"},
      {1e-9, 2, 0.0, "below the last place"},
      {1e300, 2, 1e300, "huge values keep their digits"},
      {0.1, 17, 0.1, "more digits than the double has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(num::round_half_even(c.x, c.ndigits), c.want)
        << "round_half_even(" << num::repr(c.x) << ", " << c.ndigits << ")";
  }
  EXPECT_TRUE(std::isnan(num::round_half_even(std::nan(""), 2)));
  EXPECT_EQ(num::round_half_even(-kInf, 2), -kInf);
  // The accepted range of ndigits is 0 to 17: the table above uses both ends, and one step beyond
  // either end throws.
  EXPECT_THROW(num::round_half_even(1.0, -1), std::invalid_argument);
  EXPECT_THROW(num::round_half_even(1.0, 18), std::invalid_argument);
}

TEST(RoundHalfEven, AgreesWithTheCorrectlyRoundedDecimalTextEverywhere) {
  // The reference: the exact binary value printed to `ndigits` decimals, ties to even,
  // and read back.
  auto printed = [](double x, int ndigits) {
    return std::strtod(fmt::format("{:.{}f}", x, ndigits).c_str(), nullptr);
  };
  // A fixed seed, so that a failure comes back on the next run with the same standard library.
  std::mt19937_64 random(20250106);
  // An exponent of ten, not the value itself: the numbers spread evenly over the scales from 1e-12
  // to 1e16 instead of crowding at the large end.
  std::uniform_real_distribution<double> magnitude(-12.0, 16.0);
  std::uniform_int_distribution<int> digits(0, 9);
  for (int i = 0; i < 200000; ++i) {
    const int ndigits = digits(random);
    const double scale = std::pow(10.0, ndigits);
    double x = std::pow(10.0, magnitude(random)) * (i % 2 == 0 ? 1.0 : -1.0);
    // Plain random values hardly ever land near a tie, so two of the four variants move x there.
    // With 2 digits, 0.1234 becomes round(24.68) / 200 = 0.125 in case 1 and (12 + 0.5) / 100 =
    // 0.125 in case 2. The sign follows the same counter: cases 1 and 3 get negative values, the
    // other two positive ones.
    switch (i % 4) {
      case 1: x = std::round(x * scale * 2.0) / (scale * 2.0); break;  // near or on a tie
      case 2: x = (std::floor(x * scale) + 0.5) / scale; break;       // a decimal tie, as written
      case 3: x *= 0.9995; break;                                     // a bid factor's product
      default: break;
    }
    if (!std::isfinite(x)) continue;
    // ASSERT stops at the first mismatch, which keeps a broken rounding from printing thousands of
    // failures.
    ASSERT_EQ(num::round_half_even(x, ndigits), printed(x, ndigits))
        << "round_half_even(" << num::repr(x) << ", " << ndigits << ")";
  }
  // Exact binary ties such as 0.125 stand beside values like 1.005 that are ties only as written
  // in decimal. 4503599627370495.5 is 2^52 - 0.5, the largest double that still has a fraction.
  for (double tie : {0.125, 0.375, 2.5, 0.005, 1.005, 2.675, 4503599627370495.5, 0.5e-8}) {
    for (int ndigits : {0, 1, 2, 3, 8}) {
      EXPECT_EQ(num::round_half_even(tie, ndigits), printed(tie, ndigits)) << tie << " " << ndigits;
      EXPECT_EQ(num::round_half_even(-tie, ndigits), printed(-tie, ndigits)) << -tie << " " << ndigits;
    }
  }
  // The result is -0.0, which compares equal to 0.0, so only the sign bit shows that the sign was
  // kept.
  EXPECT_TRUE(std::signbit(num::round_half_even(-0.001, 2)));
}

TEST(Repr, ShortestRoundTripTextWithPointZero) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {12.0, "12.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1.234e-07, "1.234e-07"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1000000000000000.0, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e+16, "1e+16"},
      {1.5e+16, "1.5e+16"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.0, "-3.0"},
      {-0.5, "-0.5"},
      {std::nan(""), "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(num::repr(c.x), c.text);
    // NaN would fail the comparison even when read back correctly, so the round trip is limited to
    // finite values.
    if (std::isfinite(c.x)) {
      EXPECT_EQ(num::parse_double(num::repr(c.x)), c.x);
    }
  }
}

// Rounding has to come before grouping, since a carry can add a digit: -999999.5 is a tie that
// goes to the even 1000000, and only then do the commas fall into place as -1,000,000.
TEST(FormatThousands, GroupsTheIntegerPart) {
  struct Case {
    double x;
    int decimals;
    const char* text;
  } cases[] = {
      {1234567.891, 2, "1,234,567.89"},
      {-1234.5, 0, "-1,234"},  // tie to even on the exact value
      {1234.5, 0, "1,234"},
      {-999999.5, 0, "-1,000,000"},
      {999.995, 2, "1,000.00"},  // the double lies above the half: carries into a new group
      {1002.675, 2, "1,002.67"},  // the double lies below the half
      {1000.0, 0, "1,000"},
      {999.0, 0, "999"},
      {100000.0, 2, "100,000.00"},
      {0.0, 2, "0.00"},
      {1e6, 0, "1,000,000"},
      {std::nan(""), 0, "nan"},
      {-kInf, 2, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(num::format_thousands(c.x, c.decimals), c.text);
  }
  EXPECT_EQ(num::format_fixed(3.14159, 2), "3.14");
}

// Spaces around the number are dropped and an overflow such as 1e400 gives infinity, not a
// refusal. Blank text, grouping commas, hex and a doubled or trailing sign give nullopt.
TEST(ParseDouble, ReadsNumbersTheTolerantWayOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {" 12.5 ", 12.5},   {"-3", -3.0},       {"+7", 7.0},      {"1e3", 1000.0},
      {"1E-2", 0.01},     {"5.", 5.0},        {"1e400", kInf},  {"-inf", -kInf},
      {"Infinity", kInf}, {"", std::nullopt}, {"  ", std::nullopt},
      {"abc", std::nullopt}, {"1,000", std::nullopt}, {"0x10", std::nullopt},
      {"+-5", std::nullopt},  {"-+5", std::nullopt},  {"--5", std::nullopt},  {"1e5e5", std::nullopt},
      {"+", std::nullopt},    {"5-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(num::parse_double(c.text), c.want);
  }
  // Kept out of the table because an optional holding NaN does not compare equal to another one.
  auto nan = num::parse_double("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}
