/*
 * Spells a secret in the encodings that JSON and URL writers may use. Small helpers turn one byte
 * into its escaped text, and `each` joins their results over a whole string. The list of forms
 * starts with the fixed encodings and ends with mixed ones, each drawn from its own seed.
 */
#include "support/secret_forms.hpp"

#include <cctype>
#include <random>

#include <fmt/format.h>

namespace stelvo::test {

namespace {

// Each form works on UTF-8 bytes; a \u escape stands for a whole character, so it is used
// on ASCII bytes only and multi-byte characters go as they are or percent-encoded.
std::string u_escape(unsigned char c, bool upper) {
  return upper ? fmt::format("\\u{:04X}", c) : fmt::format("\\u{:04x}", c);
}

std::string pct(unsigned char c, bool upper) {
  return upper ? fmt::format("%{:02X}", c) : fmt::format("%{:02x}", c);
}

// An empty result means that the byte has no short escape; each caller picks its own fallback.
std::string short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '/': return "\\/";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

template <typename F>
std::string each(std::string_view s, F form) {
  std::string out;
  // Taking the bytes as unsigned gives 128 to 255 for those of multi-byte characters. As negative
  // values they would pass the c < 0x80 tests and be invalid for std::isalnum.
  for (unsigned char c : s) out += form(c);
  return out;
}

}  // namespace

std::string randomly_escaped(std::string_view secret, std::uint32_t seed) {
  // The standard fixes this generator's sequence, and the plain remainder below keeps the choice
  // the same with every library, which a distribution class would not.
  std::mt19937 rng(seed);
  std::string out;
  for (unsigned char c : secret) {
    switch (rng() % 7) {
      case 0:
        // A backslash as it is would start an escape of its own in a JSON text; no writer
        // leaves it so in an escaped form.
        out += c == '\\' ? std::string("\\\\") : std::string(1, static_cast<char>(c));
        break;
      case 1: out += c < 0x80 ? u_escape(c, false) : pct(c, false); break;
      case 2: out += c < 0x80 ? u_escape(c, true) : pct(c, true); break;
      case 3: out += pct(c, false); break;
      case 4: out += pct(c, true); break;
      case 5: {
        const std::string e = short_escape(c);
        // A letter, for example, has no short escape and is percent-encoded instead: 'k' gives
        // %6B.
        out += e.empty() ? pct(c, true) : e;
        break;
      }
      default: out += "\\u0025" + fmt::format("{:02X}", c); break;
    }
  }
  return out;
}

std::vector<SecretForm> secret_forms(std::string_view secret, int random_forms,
                                     std::uint32_t seed) {
  std::vector<SecretForm> forms = {
      {"as sent", std::string(secret)},
      {"json short escapes", each(secret,
                                  [](unsigned char c) {
                                    const std::string e = short_escape(c);
                                    // Bytes without a short escape stay as they are, control bytes
                                    // such as 0x01 included.
                                    return e.empty() ? std::string(1, static_cast<char>(c)) : e;
                                  })},
      {"json \\u lower", each(secret,
                              [](unsigned char c) {
                                return c < 0x80 ? u_escape(c, false)
                                                : std::string(1, static_cast<char>(c));
                              })},
      {"json \\u upper", each(secret,
                              [](unsigned char c) {
                                return c < 0x80 ? u_escape(c, true)
                                                : std::string(1, static_cast<char>(c));
                              })},
      {"percent upper", each(secret,
                             [](unsigned char c) {
                               // Letters, digits and these four marks need no encoding in a URL,
                               // so "a/b" becomes a%2Fb.
                               const bool plain =
                                   std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
                               return plain ? std::string(1, static_cast<char>(c)) : pct(c, true);
                             })},
      {"percent lower", each(secret,
                             [](unsigned char c) {
                               const bool plain =
                                   std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
                               return plain ? std::string(1, static_cast<char>(c)) : pct(c, false);
                             })},
      {"percent every byte", each(secret, [](unsigned char c) { return pct(c, true); })},
  };
  // Each form gets a seed of its own, 34 to 41 with the defaults. The name carries it, so
  // randomly_escaped can rebuild a failing form alone.
  for (int i = 0; i < random_forms; ++i) {
    forms.push_back({fmt::format("random per character, seed {}", seed + i),
                     randomly_escaped(secret, seed + i)});
  }
  return forms;
}

}  // namespace stelvo::test
