#include "stelvo/common/redact.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "stelvo/common/text.hpp"

namespace stelvo::common::redact {

namespace {

// A decoded form of the text. `origin[j]` is where, in the original text, the escape that
// became byte j starts. The escapes of one layer tile the layer before, so the original
// bytes behind byte j run from origin[j] to the next larger origin (or the text's end);
// bytes of one multi-byte character share their start. Index is the offset type: 32 bits
// while the text allows, a quarter of a pair of 64-bit offsets per byte.
template <typename Index>
struct Layer {
  std::string text;
  std::vector<Index> origin;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at `s[at]`, or -1.
long hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int h = hex_value(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

char simple_escape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return '\0';
  }
}

// One pass of decoding: JSON string escapes and %XX, each taken where it stands.
template <typename Index>
void decode(const Layer<Index>& in, Layer<Index>& out) {
  const std::string_view s = in.text;
  out.text.clear();
  out.origin.clear();
  out.text.reserve(s.size());
  out.origin.reserve(s.size());
  auto emit = [&](std::size_t from, std::string_view bytes) {
    for (char b : bytes) {
      out.text.push_back(b);
      out.origin.push_back(in.origin[from]);
    }
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      const char b = static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      emit(i, std::string_view(&b, 1));
      i += 3;
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == 'u' || s[i + 1] == 'U') {
        long cp = hex4(s, i + 2);
        if (cp >= 0) {
          std::size_t end = i + 6;
          // A surrogate pair stands for one character.
          if (cp >= 0xD800 && cp <= 0xDBFF && end + 1 < s.size() && s[end] == '\\' &&
              (s[end + 1] == 'u' || s[end + 1] == 'U')) {
            const long low = hex4(s, end + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              end += 6;
            }
          }
          std::string bytes;
          common::text::append_utf8(static_cast<char32_t>(cp), bytes);
          emit(i, bytes);
          i = end;
          continue;
        }
      } else if (const char e = simple_escape(s[i + 1]); e != '\0') {
        emit(i, std::string_view(&e, 1));
        i += 2;
        continue;
      }
    }
    emit(i, s.substr(i, 1));
    ++i;
  }
}

// Half-open byte range [first, second) of the original text.
using Span = std::pair<std::size_t, std::size_t>;

// The spans of `text` that hold a secret in any decoded form, sorted.
template <typename Index>
std::vector<Span> finds(std::string_view text, std::span<const std::string_view> secrets) {
  Layer<Index> layer;
  layer.text.assign(text);
  layer.origin.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) layer.origin[i] = static_cast<Index>(i);
  Layer<Index> next;
  std::vector<Span> hits;
  for (int depth = 0;; ++depth) {
    for (auto secret : secrets) {
      if (secret.empty()) continue;
      for (auto pos = layer.text.find(secret); pos != std::string::npos;
           pos = layer.text.find(secret, pos + 1)) {
        // The find ends where the escape of its last byte ends: at the next larger origin.
        const Index last = layer.origin[pos + secret.size() - 1];
        std::size_t after = pos + secret.size();
        while (after < layer.origin.size() && layer.origin[after] == last) ++after;
        const std::size_t end = after < layer.origin.size() ? layer.origin[after] : text.size();
        hits.emplace_back(layer.origin[pos], end);
      }
    }
    // Without an escape's first byte the next layer is this one.
    if (depth == kMaxLayers || layer.text.find_first_of("%\\") == std::string::npos) break;
    decode(layer, next);
    if (next.text == layer.text) break;
    std::swap(layer, next);
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

std::vector<Span> finds(std::string_view text, std::span<const std::string_view> secrets) {
  return text.size() <= std::numeric_limits<std::uint32_t>::max()
             ? finds<std::uint32_t>(text, secrets)
             : finds<std::size_t>(text, secrets);
}

bool any_secret(std::span<const std::string_view> secrets) {
  for (auto secret : secrets) {
    if (!secret.empty()) return true;
  }
  return false;
}

// `text[0, stop)` with every find that starts there masked whole; a find running past
// `stop` ends the result with the mask.
std::string masked_prefix(std::string_view text, std::size_t stop, const std::vector<Span>& hits) {
  std::string out;
  out.reserve(stop);
  std::size_t at = 0;
  for (std::size_t h = 0; h < hits.size() && hits[h].first < stop;) {
    const std::size_t begin = hits[h].first;
    std::size_t end = hits[h].second;
    // Overlapping or touching finds are masked as one.
    for (++h; h < hits.size() && hits[h].first <= end; ++h) end = std::max(end, hits[h].second);
    if (begin > at) out.append(text.substr(at, begin - at));
    out.append(kMask);
    at = std::max(at, end);
  }
  if (at < stop) out.append(text.substr(at, stop - at));
  return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The largest cut at or below `at` that does not split a UTF-8 character of `s` (bytes
// that are no UTF-8 are cut anywhere: at most three bytes are given back).
std::size_t character_cut(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  std::size_t cut = at;
  while (cut > 0 && at - cut < 3 && is_continuation(s[cut])) --cut;
  return is_continuation(s[cut]) ? at : cut;
}

}  // namespace

std::string redacted(std::string_view text, std::span<const std::string_view> secrets) {
  if (!any_secret(secrets) || text.empty()) return std::string(text);
  const auto hits = finds(text, secrets);
  if (hits.empty()) return std::string(text);
  return masked_prefix(text, text.size(), hits);
}

std::string redacted(std::string_view text, std::initializer_list<std::string_view> secrets) {
  return redacted(text, std::span<const std::string_view>(secrets.begin(), secrets.size()));
}

std::string redacted(std::string_view text, std::string_view secret) {
  return redacted(text, {secret});
}

std::size_t excerpt_margin(std::span<const std::string_view> secrets) {
  std::size_t longest = 0;
  for (auto secret : secrets) longest = std::max(longest, secret.size());
  return longest == 0 ? 0 : kMaxExpansion * (longest + 2);
}

std::string excerpt(std::string_view text, std::size_t limit,
                    std::span<const std::string_view> secrets) {
  const std::size_t stop = character_cut(text, limit);
  std::string out;
  if (!any_secret(secrets)) {
    out.assign(text.substr(0, stop));
  } else {
    const std::string_view window = text.substr(0, stop + std::min(text.size() - stop,
                                                                   excerpt_margin(secrets)));
    out = masked_prefix(text, stop, finds(window, secrets));
  }
  // A mask standing in for a secret shorter than itself can make the result longer.
  if (out.size() > limit) out.resize(character_cut(out, limit));
  return out;
}

std::string excerpt(std::string_view text, std::size_t limit,
                    std::initializer_list<std::string_view> secrets) {
  return excerpt(text, limit, std::span<const std::string_view>(secrets.begin(), secrets.size()));
}

std::string shown(std::string_view text, std::size_t limit,
                  std::span<const std::string_view> secrets) {
  return common::text::escaped(excerpt(text, limit, secrets));
}

std::string shown(std::string_view text, std::size_t limit,
                  std::initializer_list<std::string_view> secrets) {
  return shown(text, limit, std::span<const std::string_view>(secrets.begin(), secrets.size()));
}

std::string shown_json(const json::Json& value, std::size_t limit,
                       std::span<const std::string_view> secrets) {
  return shown(json::dump_lenient(value, limit + excerpt_margin(secrets)), limit, secrets);
}

std::string shown_value(const json::Json& value, std::size_t limit,
                        std::span<const std::string_view> secrets) {
  if (value.is_string()) return shown(value.get_ref<const std::string&>(), limit, secrets);
  return shown_json(value, limit, secrets);
}

}  // namespace stelvo::common::redact
