/*
 * Turns loosely typed JSON values and doubles into the numbers, truth values and text that console
 * lines are built from. number_or adds a fallback for a missing key in front of number_from, and
 * the signed formats put a plus on what the unsigned ones return. Padding measures code points
 * instead of bytes, so text outside ASCII gets the right number of blanks. Nothing here keeps
 * state between calls.
 */
#include "stelvo/trader_core/execution/cycle_engine/report_format.hpp"

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"

namespace stelvo::trader_core::execution::cycle_engine::report_format {

namespace {

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters: "é" is C3 A9 and counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string with_sign(std::string text) {
  // The sign is read from the finished text, not the number, so a value rounded to "-0" keeps its
  // minus and does not become "+-0".
  if (text.empty() || text.front() == '-') return text;
  return "+" + text;
}

}  // namespace

double number_from(const Json& value, std::string_view what) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    if (auto n = common::numbers::parse_double(value.get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument(
      fmt::format("Report value {} is {}, which is not a number", what, common::json::dumps(value)));
}

double number_or(const Json& record, const char* key, double fallback) {
  // The key test has to come first: operator[] on a const record cannot add a missing key, and
  // reading one that way is undefined.
  if (!record.is_object() || !record.contains(key)) return fallback;
  return number_from(record[key], key);
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN differs from 0.0 and so counts as true.
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      // Only the length matters: the texts "0" and "false" count as true.
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

std::string plain_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return common::numbers::repr(value.get<double>());
    case Json::value_t::string:
      return value.get<std::string>();
    default:
      // The spellings "None" and "True" apply to a bare value only; inside a list or record, null
      // and true keep their JSON form.
      return common::json::dumps(value);
  }
}

std::string thousands(double x) { return common::numbers::format_thousands(x, 0); }

std::string signed_thousands(double x) { return with_sign(thousands(x)); }

std::string fixed(double x, int decimals) { return common::numbers::format_fixed(x, decimals); }

std::string signed_fixed(double x, int decimals) { return with_sign(fixed(x, decimals)); }

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = code_points(text);
  // The test also guards the unsigned subtraction, which would wrap to a huge count for text
  // longer than the width. With width 5, "é1" is two characters in three bytes and gets three
  // blanks.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t n = code_points(text);
  std::string out = n < width ? std::string(width - n, ' ') : std::string();
  out.append(text);
  return out;
}

}  // namespace stelvo::trader_core::execution::cycle_engine::report_format
