#include "stelvo/common/redact.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "stelvo/common/text.hpp"

namespace stelvo::common::redact {

namespace {

// Decoding layers tried beyond the text itself: JSON inside a percent-encoded query, or a
// JSON text quoted inside another, needs more than one.
constexpr int kMaxLayers = 4;

// Half-open byte range [first, second) of the original text.
using Span = std::pair<std::size_t, std::size_t>;

// A decoded form of the text, with the original bytes each of its bytes came from.
struct Layer {
  std::string text;
  std::vector<Span> origin;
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
Layer decode(const Layer& in) {
  const std::string_view s = in.text;
  Layer out;
  out.text.reserve(s.size());
  out.origin.reserve(s.size());
  auto emit = [&](std::size_t from, std::size_t to, std::string_view bytes) {
    const Span span{in.origin[from].first, in.origin[to - 1].second};
    for (char b : bytes) {
      out.text.push_back(b);
      out.origin.push_back(span);
    }
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      const char b = static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      emit(i, i + 3, std::string_view(&b, 1));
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
          emit(i, end, bytes);
          i = end;
          continue;
        }
      } else if (const char e = simple_escape(s[i + 1]); e != '\0') {
        emit(i, i + 2, std::string_view(&e, 1));
        i += 2;
        continue;
      }
    }
    emit(i, i + 1, s.substr(i, 1));
    ++i;
  }
  return out;
}

}  // namespace

std::string redacted(std::string_view text, std::span<const std::string_view> secrets) {
  bool any = false;
  for (auto secret : secrets) any = any || !secret.empty();
  if (!any || text.empty()) return std::string(text);

  Layer layer;
  layer.text.assign(text);
  layer.origin.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) layer.origin.emplace_back(i, i + 1);

  std::vector<Span> hits;
  for (int depth = 0;; ++depth) {
    for (auto secret : secrets) {
      if (secret.empty()) continue;
      for (auto pos = layer.text.find(secret); pos != std::string::npos;
           pos = layer.text.find(secret, pos + 1)) {
        hits.emplace_back(layer.origin[pos].first, layer.origin[pos + secret.size() - 1].second);
      }
    }
    if (depth == kMaxLayers) break;
    Layer next = decode(layer);
    if (next.text == layer.text) break;
    layer = std::move(next);
  }
  if (hits.empty()) return std::string(text);

  std::sort(hits.begin(), hits.end());
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t h = 0; h < hits.size();) {
    std::size_t begin = hits[h].first;
    std::size_t end = hits[h].second;
    // Overlapping or touching finds are masked as one.
    for (++h; h < hits.size() && hits[h].first <= end; ++h) end = std::max(end, hits[h].second);
    out.append(text.substr(at, begin - at));
    out.append(kMask);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

std::string redacted(std::string_view text, std::initializer_list<std::string_view> secrets) {
  return redacted(text, std::span<const std::string_view>(secrets.begin(), secrets.size()));
}

std::string redacted(std::string_view text, std::string_view secret) {
  return redacted(text, {secret});
}

}  // namespace stelvo::common::redact
