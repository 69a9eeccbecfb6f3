// The one rule by which error texts and log lines hide secrets (API tokens, keys, passwords).
//
// A peer may echo a token back in any form: as sent, inside a JSON string (any character
// written as \uXXXX in either case, "/" as \/, the quote and backslash escaped) or
// percent-encoded in either case, or in a mix of these, nested up to four layers deep (JSON
// inside a percent-encoded query inside a JSON text, and so on). `redacted` decodes the text,
// finds each secret in the decoded form, maps the find back to the bytes of the text it
// came from and puts "***" there.
//
// Messages show only an excerpt of what a peer sent, and the work is bounded by that
// excerpt, not by the text: `excerpt` reads the first `limit` bytes plus a margin, masks
// them, and keeps the first `limit`. The margin is the widest a secret's escaped form can
// be: one decoding layer turns at most six bytes ("\u0041") into one, so four layers turn
// at most 6^4 = 1296 bytes into one, and a secret of n bytes spans at most 1296 * n bytes of
// the text. Two more bytes' worth (2 * 1296) cover the look-ahead of the decoder (a high
// surrogate escape looks at the six bytes after it, on every layer). So a secret that
// starts inside the excerpt ends inside the window read, is found there and masked whole,
// even where it straddles the end of the excerpt: no visible piece of it remains.
// Whoever cuts a peer's text must cut it through `excerpt`, never before masking.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "stelvo/common/json.hpp"

namespace stelvo::common::redact {

// What stands in a message where a secret was.
inline constexpr std::string_view kMask = "***";

// Decoding layers tried beyond the text itself, and the most bytes of one layer that
// decode to one byte of the next ("\u0041").
inline constexpr int kMaxLayers = 4;
inline constexpr std::size_t kWidestEscape = 6;
// 6^4: the most bytes of a text that decode, through every layer, to one byte.
inline constexpr std::size_t kMaxExpansion =
    kWidestEscape * kWidestEscape * kWidestEscape * kWidestEscape;

// The longest excerpt of a peer's text (a field of a message, an error answer, an error
// text that quotes a value) a log line or message shows where its site fixes no other.
inline constexpr std::size_t kShownLimit = 200;
// The longest excerpt of an error text a log line shows when the error may quote a peer's
// value (a converter naming the value it could not read, a connection failure).
inline constexpr std::size_t kErrorTextLimit = 1000;

// `text` with every occurrence of every non-empty secret masked, in whatever escaped or
// percent-encoded form it appears. Secrets that are empty are skipped. Costs time and
// memory in proportion to the whole text: for what a message shows, use `excerpt`.
std::string redacted(std::string_view text, std::span<const std::string_view> secrets);
std::string redacted(std::string_view text, std::initializer_list<std::string_view> secrets);
std::string redacted(std::string_view text, std::string_view secret);

// Bytes past an excerpt's end that `excerpt` reads to find the secrets that start inside
// it: kMaxExpansion * (longest secret's bytes + 2); 0 without a non-empty secret.
std::size_t excerpt_margin(std::span<const std::string_view> secrets);

// The first `limit` bytes of `text` with every secret that starts among them masked whole
// (a secret running past the excerpt's end becomes "***" and ends it), cut to at most
// `limit` bytes at a character boundary. Reads at most `limit + excerpt_margin(secrets)`
// bytes of `text`, whatever its size.
std::string excerpt(std::string_view text, std::size_t limit,
                    std::span<const std::string_view> secrets);
std::string excerpt(std::string_view text, std::size_t limit,
                    std::initializer_list<std::string_view> secrets);

// A peer's text as a message shows it: `excerpt` of it, with the characters that do not
// print escaped (common::text::escaped), no quotes added.
std::string shown(std::string_view text, std::size_t limit,
                  std::span<const std::string_view> secrets);
std::string shown(std::string_view text, std::size_t limit,
                  std::initializer_list<std::string_view> secrets);

// A value a peer sent, as a message shows it: its compact JSON form
// (common::json::dump_lenient, text in quotes), serialised only as far as the excerpt and
// the masking margin reach; then as `shown`.
std::string shown_json(const json::Json& value, std::size_t limit,
                       std::span<const std::string_view> secrets);
// The same, but a text as it is (without quotes): a value in its text form.
std::string shown_value(const json::Json& value, std::size_t limit,
                        std::span<const std::string_view> secrets);

}  // namespace stelvo::common::redact
