// Text helpers with the system's own rules: Unicode upper-casing and trimming of
// symbols and names, and the quoted and escaped forms in which messages show a text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace stelvo::common::text {

// `s` upper-cased with the full Unicode case mapping (so "ß" becomes "SS"), UTF-8 in and
// out. Bytes that are not valid UTF-8 are kept as they are.
std::string upper(std::string_view s);

// `s` lower-cased (Unicode simple mapping, plus the full mapping of U+0130), UTF-8 in and
// out. Bytes that are not valid UTF-8 are kept as they are.
std::string lower(std::string_view s);

// `s` without white space at either end: ASCII white space (blank, \t, \n, \v, \f, \r),
// the separators \x1c to \x1f and the Unicode spaces (U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view strip(std::string_view s);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The quoted form of a text in messages: in single quotes, or in double quotes when it
// holds a single quote and no double quote; the backslash, the enclosing quote and
// characters that do not print are written as backslash escapes (\n, \t, \r, \xNN,
// \uNNNN). "1D" gives '1D'; "it's" gives "it's".
std::string quoted(std::string_view s);

// `s` as a message shows a text it does not quote (a peer's field, a caller's symbol in a
// line whose wording is fixed): the characters `quoted` escapes because they do not print
// (controls such as ESC, CR and LF, format and direction characters such as U+202E,
// separators other than the blank, bytes that are no valid UTF-8) written the same way,
// everything else as it is, backslashes included, and no quotes added. A peer can then
// neither start a line of its own nor move the cursor, colour or reorder what follows.
std::string escaped(std::string_view s);

// A list of texts in quoted form: ['a', 'b'], [] when empty.
std::string quoted_list(std::span<const std::string> items);

// `s` with only the ASCII letters changed (a-z to A-Z, or A-Z to a-z); every other byte is
// kept. For keys, sides and symbols the system compares byte by byte.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// `s` without ASCII white space (blank, \t, \n, \v, \f, \r) at either end.
std::string_view ascii_trim(std::string_view s);

// Appends the UTF-8 form of `code_point` to `out`: one to four bytes by its size. Values
// past U+10FFFF are not refused (the caller's to check); a surrogate takes three bytes.
void append_utf8(char32_t code_point, std::string& out);

}  // namespace stelvo::common::text
