// Text pieces of the engine's console reports: reading report values the lenient way the
// reports need, and the number and padding formats their line templates use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "stelvo/common/json.hpp"

namespace stelvo::trader_core::execution::cycle_engine::report_format {

using common::json::Json;

// `value` as a double: numbers as they are, true and false as 1 and 0, text that reads
// as a number (blanks around it allowed). Throws std::invalid_argument naming `what` and
// the value for anything else, null included.
double number_from(const Json& value, std::string_view what);

// `record[key]` as a double when the key is present, else `fallback`. A present null is
// no number and throws like number_from.
double number_or(const Json& record, const char* key, double fallback);

// Whether `value` counts as true: false, null, 0, empty text, empty lists and records do not.
bool truthy(const Json& value);

// The plain text of a value in a line: text as it is, integers as digits, reals as their
// shortest round-trip text ("12.5", "100.0"), true/false as "True"/"False", null as "None",
// lists and records as compact JSON.
std::string plain_text(const Json& value);

// ",.0f": whole PKR with thousands separators ("1,234,568", "-500").
std::string thousands(double x);
// "+,.0f": the same with the sign always written ("+0", "-1,200"; "-0" for a small loss).
std::string signed_thousands(double x);
// ".{decimals}f" and "+.{decimals}f".
std::string fixed(double x, int decimals);
std::string signed_fixed(double x, int decimals);

// "<width": `text` padded with blanks on the right; ">width": on the left. Widths count
// characters (UTF-8 code points), escape codes included; longer text is not cut.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace stelvo::trader_core::execution::cycle_engine::report_format
