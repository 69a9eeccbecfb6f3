// Reading the loosely typed values of the backend's market messages: truth, floats and
// whole numbers from JSON numbers, booleans or text. Internal to the stream_feed module.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "stelvo/common/json.hpp"

namespace stelvo::data::stream_feed::values {

using common::json::Json;

// False for null, false, 0, "" and an empty list or object; true otherwise.
bool truthy(const Json& value);

// A number as it is, true 1.0, false 0.0, text holding a decimal number (blanks around
// allowed; "nan" and "inf" too). Throws std::invalid_argument naming text that is no
// number and platform::errors::TypeError for null, lists and objects.
double to_float(const Json& value);

// A whole number: integers as they are, floats cut toward zero, booleans 1 and 0, text
// holding an integer numeral (blanks around allowed). Throws std::invalid_argument for
// other text and for floats that are not finite or out of range, TypeError otherwise.
std::int64_t to_int(const Json& value);

// A price, bid, ask, high or low: a number as it is, or text as to_float reads it. A
// boolean is no price ("true" read as 1.0 once booked a trade at Re 1): it throws
// platform::errors::TypeError like null, lists and objects.
double to_price(const Json& value);

// The parts of to_float and to_int for one kind of value, for readers that hold the
// value in another form than Json: text for to_float, text and a float for to_int.
double float_from_text(std::string_view text);
std::int64_t int_from_text(std::string_view text);
std::int64_t int_from_float(double value);

// A positive finite number: the only kind of price, bid or ask the provider accepts.
inline bool usable_price(double value) { return value > 0.0 && std::isfinite(value); }

}  // namespace stelvo::data::stream_feed::values
