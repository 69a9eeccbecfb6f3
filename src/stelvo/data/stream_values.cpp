/*
 * Turns loosely typed JSON values into bool, double or int64_t by testing the kind of value and
 * handing text and floats to a converter for that kind. Text that is no number and floats that do
 * not fit throw std::invalid_argument, while a kind with no numeric reading throws TypeError. The
 * functions keep no state and may be called in any order.
 */
#include "stelvo/data/stream_values.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::stream_feed::values {

namespace {

std::string_view trimmed(std::string_view text) { return common::text::ascii_trim(text); }

}  // namespace

// Judges by kind, not by meaning: the texts "0" and "false" are true because they are not empty.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

double float_from_text(std::string_view text) {
  if (auto n = common::numbers::parse_double(text)) return *n;
  throw std::invalid_argument(fmt::format("could not convert string to float: '{}'", text));
}

std::int64_t int_from_float(double d) {
  // Casting a double beyond the int64_t range is undefined, so the bound sits just under the
  // type's maximum of about 9.223e18.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
    throw std::invalid_argument(fmt::format("cannot convert {} to a whole number", d));
  }
  return static_cast<std::int64_t>(std::trunc(d));
}

std::int64_t int_from_text(std::string_view given) {
  std::string_view text = trimmed(given);
  // std::from_chars takes a minus sign but no plus, so "+7" is read as "7"; a lone "+" becomes
  // empty and is refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "12.5" stops at the dot and throws, as does a numeral too
  // large for int64_t.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(fmt::format("invalid literal for a whole number: '{}'", given));
  }
  return out;
}

double to_float(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) return float_from_text(value.get_ref<const std::string&>());
  throw platform::errors::TypeError(
      fmt::format("a number is required, got {}", common::redact::shown_json(value, common::redact::kShownLimit, {})));
}

double to_price(const Json& value) {
  if (value.is_boolean()) {
    throw platform::errors::TypeError(
        fmt::format("a number is required, got {}", common::redact::shown_json(value, common::redact::kShownLimit, {})));
  }
  return to_float(value);
}

std::int64_t to_int(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return int_from_float(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) return int_from_text(value.get_ref<const std::string&>());
  throw platform::errors::TypeError(
      fmt::format("a whole number is required, got {}", common::redact::shown_json(value, common::redact::kShownLimit, {})));
}

}  // namespace stelvo::data::stream_feed::values
