// Number rounding, formatting and tolerant reading, shared by every module that
// prints or stores money, prices and ratios.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stelvo::common::numbers {

// Rounds the exact binary value of `x` to `ndigits` decimals, ties to even
// (2.675 -> 2.67 because the double is just below 2.675; 0.125 -> 0.12).
// NaN and infinities are returned unchanged. Requires: 0 <= ndigits <= 17.
double round_half_even(double x, int ndigits);

// Shortest text that reads back as the same double, in the layout the system's
// files use: "12.0", "0.1", "1e-05", "1.5e+16", "-3.0", "nan", "inf", "-inf".
// Fixed notation for decimal exponents -4..15, scientific otherwise.
std::string repr(double x);

// Fixed notation with `decimals` places and "," thousands separators: (1234567.891, 2)
// -> "1,234,567.89"; (-1234.5, 0) -> "-1,234" (ties to even on the exact value).
std::string format_thousands(double x, int decimals);

// Fixed notation with `decimals` places, no separators: (3.14159, 2) -> "3.14".
std::string format_fixed(double x, int decimals);

// Reads a number the tolerant way: surrounding blanks ignored, an optional sign,
// decimal or scientific notation, "nan", "inf", "infinity" in any case.
// nullopt for anything else (empty text included).
std::optional<double> parse_double(std::string_view text);

}  // namespace stelvo::common::numbers
