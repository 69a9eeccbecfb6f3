#include "stelvo/common/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstdio>
#include <optional>

namespace stelvo::common::text {
namespace {

// One decoded code point and the bytes it took; nullopt for a byte that does not start a
// valid UTF-8 sequence.
struct Decoded {
  char32_t cp;
  std::size_t len;
};

std::optional<Decoded> decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return Decoded{b, 1};
  std::size_t len;
  char32_t cp;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

// The C library's UTF-8 character tables, independent of the process's own locale;
// null when the system has no C.UTF-8 locale (then only ASCII letters change case).
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Upper-case forms longer than one character (the full mapping of SpecialCasing.txt for
// the letters a symbol or a sector name can plausibly hold).
const char* special_upper(char32_t cp) {
  switch (cp) {
    case 0x00DF: return "SS";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05:
    case 0xFB06: return "ST";
    default: return nullptr;
  }
}

char32_t simple_upper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_space(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Format characters (general category Cf): invisible, yet they change how a text reads
// (a byte-order mark, zero-width and direction marks, the Arabic letter mark, tags).
bool is_format(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& r : kFormat) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

// Private use characters (category Co): no meaning a reader can see.
bool is_private_use(char32_t cp) {
  return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0xFFFFD) ||
         (cp >= 0x100000 && cp <= 0x10FFFD);
}

// Printable as a message shows a text: not a control, format, private use or unassigned
// character, and no separator other than the blank.
bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA0 || is_space(cp) || is_format(cp) || is_private_use(cp)) return false;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;  // noncharacters
  locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return true;
  return iswprint_l(static_cast<wint_t>(cp), loc) != 0;
}

void append_escape(char32_t cp, std::string& out) {
  char buf[16];
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (cp < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else if (cp < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  }
  out += buf;
}

// `s` with each well-formed character replaced by what `put(cp, out)` appends for it;
// bytes that are not valid UTF-8 are kept as they are.
template <typename Put>
std::string map_chars(std::string_view s, Put put) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    if (!d) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    put(d->cp, out);
    i += d->len;
  }
  return out;
}

}  // namespace

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view ascii_trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string upper(std::string_view s) {
  return map_chars(s, [](char32_t cp, std::string& out) {
    if (const char* special = special_upper(cp)) {
      out += special;
    } else {
      append_utf8(simple_upper(cp), out);
    }
  });
}

std::string lower(std::string_view s) {
  return map_chars(s, [](char32_t cp, std::string& out) {
    // "İ" (U+0130) lower-cases to "i" plus a combining dot, as the full mapping has it.
    if (cp == 0x130) {
      out += "i\xCC\x87";
    } else {
      append_utf8(simple_lower(cp), out);
    }
  });
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    if (!d) return false;
    i += d->len;
  }
  return true;
}

std::string_view strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto d = decode(s, begin);
    if (!d || !is_space(d->cp)) break;
    begin += d->len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = decode(s, start);
    if (!d || start + d->len != end || !is_space(d->cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

namespace {

// Appends `s` as messages show it: characters that do not print, and bytes that are no
// valid UTF-8, as backslash escapes; with a quote character `q`, also the backslash and `q`.
void append_shown(std::string_view s, char q, std::string& out) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    if (!d) {
      append_escape(static_cast<unsigned char>(s[i]), out);
      ++i;
      continue;
    }
    const char32_t cp = d->cp;
    if (q != '\0' && (cp == '\\' || cp == static_cast<char32_t>(q))) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (!is_printable(cp)) {
      append_escape(cp, out);
    } else {
      out.append(s.substr(i, d->len));
    }
    i += d->len;
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(q);
  append_shown(s, q, out);
  out.push_back(q);
  return out;
}

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_shown(s, '\0', out);
  return out;
}

std::string quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace stelvo::common::text
