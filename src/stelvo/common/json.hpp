// JSON text in the exact layout of the system's files and payloads.
//
// Values are `nlohmann::ordered_json`: insertion order is the visible key order.
// The writer reproduces the classic layout byte for byte: ", " and ": "
// separators (or "," plus newline and indent when indenting), ASCII-only output
// with lowercase \uXXXX escapes (surrogate pairs beyond the BMP), shortest
// round-trip floats with ".0" on whole values, and the bare tokens NaN, Infinity
// and -Infinity, which the reader accepts too. Integers stay integers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace stelvo::common::json {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  // Spaces per nesting level; nullopt writes everything on one line.
  std::optional<int> indent = std::nullopt;
  // Between items; default ", " on one line and "," when indenting.
  std::optional<std::string> item_separator = std::nullopt;
  // Between a key and its value.
  std::string key_separator = ": ";
  // Escape every non-ASCII character as \uXXXX (true) or write UTF-8 as is (false). Either
  // way, bytes that are no well-formed UTF-8 are written as U+FFFD, one for each.
  bool ensure_ascii = true;
  // Write NaN/Infinity tokens (true) or throw std::invalid_argument on them (false).
  bool allow_nan = true;
  // Order object keys by their text.
  bool sort_keys = false;
};

// Serialises `value`. Throws std::invalid_argument for a non-finite float when
// `allow_nan` is false.
std::string dumps(const Json& value, const DumpOptions& options = {});

// `value` in the library's compact layout (no blanks), as messages show a value: bytes that
// are no well-formed UTF-8 are written as U+FFFD instead of failing, since such values often
// come from a peer. Never throws for a value's content.
std::string dump_lenient(const Json& value);
// The first `limit` bytes of `dump_lenient(value)` (cut at a character boundary), made
// without writing the rest: what a message shows of a value a peer sent, at a cost bounded
// by `limit` whatever the value's size.
std::string dump_lenient(const Json& value, std::size_t limit);

// Parses one JSON value (surrounding white space allowed), accepting the NaN,
// Infinity and -Infinity tokens. Integers without fraction or exponent become
// integers (unsigned when they do not fit a signed 64-bit value), others doubles.
// Throws std::invalid_argument naming the position and what was expected.
Json loads(std::string_view text);

// Like loads, but nullopt for text that is not valid JSON.
std::optional<Json> try_loads(std::string_view text);

}  // namespace stelvo::common::json
