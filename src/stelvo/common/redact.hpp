// The one rule by which error texts and log lines hide secrets (API tokens, keys, passwords).
//
// A peer may echo a token back in any form: as sent, inside a JSON string (any character
// written as \uXXXX in either case, "/" as \/, the quote and backslash escaped) or
// percent-encoded in either case, or in a mix of these. `redacted` decodes the text,
// finds each secret in the decoded form, maps the find back to the bytes of the text it
// came from and puts "***" there. Callers mask the whole text before cutting it short: a
// cut could leave a piece of a token that is no longer recognised.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace stelvo::common::redact {

// What stands in a message where a secret was.
inline constexpr std::string_view kMask = "***";

// `text` with every occurrence of every non-empty secret masked, in whatever escaped or
// percent-encoded form it appears. Secrets that are empty are skipped.
std::string redacted(std::string_view text, std::span<const std::string_view> secrets);
std::string redacted(std::string_view text, std::initializer_list<std::string_view> secrets);
std::string redacted(std::string_view text, std::string_view secret);

}  // namespace stelvo::common::redact
