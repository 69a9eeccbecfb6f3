/*
 * Writes and parses JSON text with its own code, and leaves the compact lenient form to the
 * library. `Writer` walks a value depth first and appends to one string. `Reader` is a recursive
 * descent parser whose methods share the cursor `i`: each starts at the first character of its
 * piece and leaves the cursor just behind it. Malformed text ends in std::invalid_argument, which
 * `try_loads` turns into nullopt. The size-limited dump passes false up through its recursion as
 * soon as the limit is reached, and its caller trims what overshot.
 */
#include "stelvo/common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"

namespace stelvo::common::json {

namespace {

// The code point of the well-formed UTF-8 sequence that starts at `s[i]` (its byte count
// in `length`), or nullopt when none starts there: a stray continuation byte, a cut
// sequence, an overlong form (C0 AF for "/", C0 80 for NUL), a surrogate or a value past
// U+10FFFF (F4 90 80 80).
std::optional<uint32_t> utf8_at(const std::string& s, std::size_t i, std::size_t& length) {
  // Plain char may be signed, and then a byte such as 0xE2 would compare as negative, so bytes are
  // read as unsigned.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  uint32_t cp = 0;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0F;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would give a
    // surrogate (ED A0 80 is U+D800).
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07;
    // After F0 a second byte below 90 would encode a value that fits three bytes; after F4 one
    // above 8F would pass U+10FFFF.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  // `length` is already set here, so callers may use it only when a code point is returned.
  if (i + length > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char cc = byte(i + k);
    if (k == 1 ? (cc < low || cc > high) : (cc & 0xC0) != 0x80) return std::nullopt;
    // Each further byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  return cp;
}

// Appends `s` in quotes to `out`; object keys and string values both pass through here, so they
// are escaped alike.
void write_escaped(std::string& out, const std::string& s, bool ensure_ascii) {
  out.push_back('"');
  static const char* hex = "0123456789abcdef";
  auto put_u = [&](uint32_t cp) {
    out += "\\u";
    out.push_back(hex[(cp >> 12) & 0xF]);
    out.push_back(hex[(cp >> 8) & 0xF]);
    out.push_back(hex[(cp >> 4) & 0xF]);
    out.push_back(hex[cp & 0xF]);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20) {
      put_u(c);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // One well-formed UTF-8 sequence, or U+FFFD for each byte that does not start one.
    std::size_t length = 0;
    const auto cp = utf8_at(s, i, length);
    // Only this one byte is consumed and the next is tried as a new start, so C0 AF gives two
    // U+FFFD.
    if (!cp) {
      if (ensure_ascii) {
        put_u(0xFFFD);
      } else {
        out += "\xEF\xBF\xBD";
      }
      continue;
    }
    if (!ensure_ascii) {
      out.append(s, i, length);
    } else if (*cp >= 0x10000) {
      put_u(0xD800 + ((*cp - 0x10000) >> 10));
      put_u(0xDC00 + ((*cp - 0x10000) & 0x3FF));
    } else {
      put_u(*cp);
    }
    // The loop's own ++i steps over the last byte of the sequence.
    i += length - 1;
  }
  out.push_back('"');
}

// State of one `dumps` call. It refers to the caller's options, which must outlive it, and
// collects the text in `out`.
struct Writer {
  const DumpOptions& o;
  std::string item_sep;
  std::string out;

  void newline(int depth) {
    out.push_back('\n');
    // Callers test `o.indent` first, since it is dereferenced here. The test is for presence, so
    // an indent of 0 still breaks lines, without blanks.
    out.append(static_cast<size_t>(*o.indent * depth), ' ');
  }

  void number(double d) {
    if (std::isnan(d) || std::isinf(d)) {
      if (!o.allow_nan)
        throw std::invalid_argument(
            fmt::format("Out of range float values are not JSON compliant: {}",
                        numbers::repr(d)));
      out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      return;
    }
    out += numbers::repr(d);
  }

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
      // Kept apart from the signed case: a value above the signed 64-bit maximum read as signed
      // would come out negative.
      case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
      case Json::value_t::number_float: number(v.get<double>()); break;
      case Json::value_t::string:
        write_escaped(out, v.get_ref<const std::string&>(), o.ensure_ascii);
        break;
      case Json::value_t::array: {
        // Empty containers stay on one line even when indenting.
        if (v.empty()) {
          out += "[]";
          break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep;
          first = false;
          if (o.indent) newline(depth + 1);
          value(item, depth + 1);
        }
        // The closing bracket goes back to the depth of the line that opened it.
        if (o.indent) newline(depth);
        out.push_back(']');
        break;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        out.push_back('{');
        // Pointers into `v` spare copies of keys and subtrees; they stay valid because `v` is not
        // changed while it is written.
        std::vector<const std::string*> keys;
        std::vector<const Json*> vals;
        for (auto it = v.begin(); it != v.end(); ++it) {
          keys.push_back(&it.key());
          vals.push_back(&it.value());
        }
        std::vector<size_t> order(keys.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Only positions are sorted; without `sort_keys` they stay 0, 1, 2 and give the insertion
        // order. Keys compare byte by byte, so "B" comes before "a".
        if (o.sort_keys)
          std::stable_sort(order.begin(), order.end(),
                           [&](size_t a, size_t b) { return *keys[a] < *keys[b]; });
        bool first = true;
        for (size_t i : order) {
          if (!first) out += item_sep;
          first = false;
          if (o.indent) newline(depth + 1);
          write_escaped(out, *keys[i], o.ensure_ascii);
          out += o.key_separator;
          value(*vals[i], depth + 1);
        }
        if (o.indent) newline(depth);
        out.push_back('}');
        break;
      }
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throw std::invalid_argument("a binary or discarded JSON value cannot be written");
    }
  }
};

// Views the text without copying it, so the text must outlive the reader. The cursor never passes
// `s.size()`, which `substr` in `literal` relies on.
struct Reader {
  std::string_view s;
  size_t i = 0;


  // The position is a byte offset counted from 0, so a method that has read past the culprit moves
  // `i` back before it calls this.
  [[noreturn]] void fail(std::string_view what) {
    throw std::invalid_argument(fmt::format("Invalid JSON at character {}: {}", i, what));
  }
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Matches a prefix only: "nullx" passes as null and the "x" is left for the caller to refuse. On
  // a mismatch the cursor stays put.
  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) == word) {
      i += word.size();
      return true;
    }
    return false;
  }

  uint32_t hex4() {
    if (i + 4 > s.size()) fail("expected four hex digits after \\u");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else fail("expected four hex digits after \\u");
    }
    return v;
  }

  std::string string() {
    // at opening quote
    ++i;
    std::string out;
    while (true) {
      if (i >= s.size()) fail("unterminated string");
      char c = s[i++];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) {
        --i;  // point at the offending character, not past it
        fail("control character in string");
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i >= s.size()) fail("unterminated escape");
      char e = s[i++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s.substr(i, 2) == "\\u") {
            size_t save = i;
            i += 2;
            uint32_t lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // The second escape is no low half, so the cursor goes back and the loop decodes it
              // as a character of its own.
              i = save;
            }
          }
          text::append_utf8(cp, out);
          break;
        }
        default:
          i -= 2;  // point at the backslash that starts the bad escape
          fail("invalid escape");
      }
    }
    return out;
  }

  // Expects the cursor on "-" or a digit; `value` checks this, so `s[i]` is read without a bounds
  // test.
  Json number() {
    const size_t start = i;
    if (s[i] == '-') ++i;
    if (literal("Infinity")) return -std::numeric_limits<double>::infinity();
    auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    // JSON's grammar, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?; whatever follows
    // the longest such prefix is the caller's to judge, so "01", "1." and "-.5" fail.
    if (!digit(i)) {
      i = start;
      fail("expected a value");
    }
    if (s[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    bool is_float = false;
    if (i < s.size() && s[i] == '.' && digit(i + 1)) {
      is_float = true;
      ++i;
      while (digit(i)) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      // `k` looks ahead and `i` follows only once a digit is found, so "1e+" reads as 1 and leaves
      // "e+" behind.
      size_t k = i + 1;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      if (digit(k)) {
        is_float = true;
        i = k;
        while (digit(i)) ++i;
      }
    }
    std::string_view t = s.substr(start, i - start);
    // Signed is tried first, then unsigned, then double: 9223372036854775808 becomes unsigned, and
    // 18446744073709551616, too large for both, goes on as a double.
    if (!is_float) {
      std::int64_t v;
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
      std::uint64_t u;
      auto r2 = std::from_chars(t.data(), t.data() + t.size(), u);
      if (r2.ec == std::errc() && r2.ptr == t.data() + t.size()) return u;
    }
    double d;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ptr != t.data() + t.size()) fail("malformed number");
    // from_chars gives no value when out of range, whereas strtod gives infinity for 1e999 and
    // zero for 1e-999. It needs a terminated string, which a view does not promise, hence the
    // copy.
    if (r.ec == std::errc::result_out_of_range) {
      std::string tmp(t);
      d = std::strtod(tmp.c_str(), nullptr);
    } else if (r.ec != std::errc()) {
      fail("malformed number");
    }
    return d;
  }

  Json value(int depth) {
    // Bounds the recursion, so deeply nested text ends in an error instead of exhausting the
    // stack.
    if (depth > 512) fail("nesting too deep");
    ws();
    if (i >= s.size()) fail("expected a value");
    char c = s[i];
    if (c == '{') {
      ++i;
      Json obj = Json::object();
      ws();
      if (i < s.size() && s[i] == '}') {
        ++i;
        return obj;
      }
      // An ordered object finds a key by a linear search, so a large object (a price
      // message for hundreds of symbols) gets a hash index of its keys while it is read.
      // A repeated key keeps its first place and takes the last value, as before.
      constexpr std::size_t kLinearKeys = 8;
      auto& members = obj.get_ref<Json::object_t&>();
      std::unordered_map<std::string, std::size_t> index;
      while (true) {
        ws();
        // This also runs after a comma, so a trailing one as in {"a":1,} is refused.
        if (i >= s.size() || s[i] != '"') fail("expected a property name in double quotes");
        std::string key = string();
        ws();
        if (i >= s.size() || s[i] != ':') fail("expected ':'");
        ++i;
        Json member = value(depth + 1);
        if (members.size() < kLinearKeys) {
          obj[std::move(key)] = std::move(member);
        } else {
          // Built once, when a member arrives and eight are already stored. It holds positions
          // instead of pointers because growing the vector moves its elements.
          if (index.empty()) {
            for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members.begin()[k].first, k);
          }
          // emplace leaves an existing entry alone, so `at` then gives the key's first place. A
          // ninth distinct key gets position 8, the very slot the append below fills. The key is
          // copied here because it is still to be moved into `members`.
          auto [at, added] = index.emplace(key, members.size());
          if (added) {
            members.emplace_back(std::move(key), std::move(member));
          } else {
            members.begin()[at->second].second = std::move(member);
          }
        }
        ws();
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == '}') {
          ++i;
          return obj;
        }
        fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      ++i;
      Json arr = Json::array();
      ws();
      if (i < s.size() && s[i] == ']') {
        ++i;
        return arr;
      }
      while (true) {
        arr.push_back(value(depth + 1));
        ws();
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == ']') {
          ++i;
          return arr;
        }
        fail("expected ',' or ']'");
      }
    }
    if (c == '"') return string();
    if (literal("true")) return true;
    if (literal("false")) return false;
    if (literal("null")) return nullptr;
    if (literal("NaN")) return std::nan("");
    if (literal("Infinity")) return std::numeric_limits<double>::infinity();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    fail("expected a value");
  }
};

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  // When indenting, a line break follows each separator, so a bare "," avoids blanks at line ends.
  Writer w{options, options.item_separator.value_or(options.indent ? "," : ", "), {}};
  w.value(value, 0);
  // A member of a local is not moved implicitly, so without std::move the whole text would be
  // copied.
  return std::move(w.out);
}

Json loads(std::string_view text) {
  Reader r{text};
  Json v = r.value(0);
  r.ws();
  // Whatever the parser left unread surfaces here: "01" reads as 0 and fails at character 1.
  if (r.i != text.size()) r.fail("extra data after the value");
  return v;
}

std::string dump_lenient(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Appends the lenient form of the text's first bytes, at least those that reach `limit`
// (every byte of the text takes at least one byte of its form); false when the text was
// cut. The form of a prefix cut between characters, without its closing quote, is a prefix
// of the text's form: no byte turns into U+FFFD.
bool dump_text_into(std::string_view text, std::size_t limit, std::string& out) {
  // Zero when `out` is already full; the subtraction cannot wrap around.
  const std::size_t room = limit - std::min(limit, out.size());
  std::size_t take = std::min(text.size(), room);
  if (take < text.size()) {
    // Steps back to the start of a split character: in "a€b" (61 E2 82 AC 62) with room for 3,
    // `cut` goes from 3 to 1 and only "a" is taken.
    std::size_t cut = take;
    while (cut > 0 && take - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // With no start within three steps the bytes are not well-formed anyway, and the cut stays
    // where it was.
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) take = cut;
  }
  out += Json(std::string(text.substr(0, take))).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (take == text.size()) return true;
  out.pop_back();  // the text goes on: no closing quote
  return false;
}

// Appends the compact lenient form of `value` to `out` until `out` holds `limit` bytes;
// false when it stopped there.
bool dump_lenient_into(const Json& value, std::size_t limit, std::string& out) {
  if (out.size() >= limit) return false;
  if (value.is_string()) return dump_text_into(value.get_ref<const std::string&>(), limit, out);
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      if (!dump_lenient_into(item, limit, out)) return false;
    }
    out.push_back(']');
    return true;
  }
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      // The comma may have used the last room, and an empty key would still be written in full and
      // reported as complete, so the limit is tested again here.
      if (out.size() >= limit || !dump_text_into(key, limit, out)) return false;
      out.push_back(':');
      if (!dump_lenient_into(item, limit, out)) return false;
    }
    out.push_back('}');
    return true;
  }
  // Numbers, booleans and null are written whole and may overshoot the limit; the caller trims the
  // excess.
  out += dump_lenient(value);
  return true;
}

}  // namespace

std::string dump_lenient(const Json& value, std::size_t limit) {
  std::string out;
  dump_lenient_into(value, limit, out);
  // Escapes can make a text longer than its bytes (a control character can take six), and quotes
  // and closing brackets are added without a check, so `out` may exceed the limit.
  if (out.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // `out[cut]` is the first byte to drop. If it starts a character, everything before it is
    // whole.
    out.resize((static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80 ? limit : cut);
  }
  return out;
}

std::optional<Json> try_loads(std::string_view text) {
  try {
    // Only std::invalid_argument means bad JSON here; others, such as std::bad_alloc, reach the
    // caller.
    return loads(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace stelvo::common::json
