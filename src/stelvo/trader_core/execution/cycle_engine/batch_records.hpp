// Helpers of the batch cycle: reading its key/value records (summaries, fill results,
// trade payloads), and text from outside the engine (backend answers and errors) made safe
// for one console line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stelvo/common/json.hpp"
#include "stelvo/common/numbers.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

// The number under `key`, or `fallback` when the record has none. Records are filled by
// several steps; a key a step left null (or of another kind) reads as absent.
inline double number_or(const common::json::Json& record, const char* key, double fallback) {
  if (!record.is_object()) return fallback;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

// As number_or, for counts; a fractional value is cut toward zero. A float that no 64-bit
// count can hold (NaN, infinite, out of range) reads as absent rather than overflowing.
inline std::int64_t integer_or(const common::json::Json& record, const char* key,
                               std::int64_t fallback) {
  if (!record.is_object()) return fallback;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return fallback;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (!(v > -9.2e18 && v < 9.2e18)) return fallback;
    return static_cast<std::int64_t>(v);
  }
  return it->get<std::int64_t>();
}

inline std::string text_or(const common::json::Json& record, const char* key,
                           const std::string& fallback) {
  if (!record.is_object()) return fallback;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// `text` without C0 control characters, DEL, the C1 controls (U+0080 to U+009F) and the
// invisible format and direction characters (U+061C, U+200B to U+200F, U+2028 to U+202E,
// U+2060 to U+206F, U+FEFF): a peer's text could otherwise move the cursor, recolour the
// terminal, forge a console line or reorder what follows it.
inline std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = byte(i);
    if (c < 0x20 || c == 0x7f) continue;
    const auto b1 = byte(i + 1);
    const auto b2 = byte(i + 2);
    if ((c == 0xc2 && b1 >= 0x80 && b1 <= 0x9f) || (c == 0xd8 && b1 == 0x9c)) {
      ++i;
      continue;
    }
    if ((c == 0xe2 && b1 == 0x80 && ((b2 >= 0x8b && b2 <= 0x8f) || (b2 >= 0xa8 && b2 <= 0xae))) ||
        (c == 0xe2 && b1 == 0x81 && b2 >= 0xa0 && b2 <= 0xaf) ||
        (c == 0xef && b1 == 0xbb && b2 == 0xbf)) {
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// A value as its plain text, the way the backend's records are shown to the operator: text
// without quotes, numbers as written (100 and 100.0 stay apart), "None", "True" and "False"
// for null and the truth values, anything else as one-line JSON. Control characters removed.
inline std::string plain_text(const common::json::Json& value) {
  if (value.is_string()) return printable_text(value.get_ref<const std::string&>());
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return common::numbers::repr(value.get<double>());
  return printable_text(common::json::dumps(value));
}

}  // namespace stelvo::trader_core::execution::cycle_engine
