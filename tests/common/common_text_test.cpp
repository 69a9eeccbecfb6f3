#include "stelvo/common/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace text = stelvo::common::text;

TEST(Upper, FullUnicodeMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"ogdc", "OGDC"},       {"kmi-30", "KMI-30"},  {"straße", "STRASSE"},
      {"ﬁn", "FIN"},          {"çé", "ÇÉ"},          {"ω", "Ω"},
      {"", ""},               {"A1 b_2", "A1 B_2"},  {"\xff" "a", "\xff" "A"},  // bad byte kept
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::upper(in), want) << in;
}

TEST(Strip, AsciiAndUnicodeSpacesAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  OGDC \t\n", "OGDC"}, {"\xc2\xa0" "HBL" "\xe3\x80\x80", "HBL"},  // NBSP, ideographic
      {"a b", "a b"},          {"   ", ""},
      {"", ""},                {"\x1f" "x", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::strip(in), want) << in;
}

// The byte-wise forms change ASCII only: a multi-byte letter and a stray byte stay as
// they are, and Unicode spaces are not white space here.
TEST(AsciiCase, ChangesOnlyAsciiLettersAndTrimsOnlyAsciiSpace) {
  const std::string accented = "\xc3\xa9t\xc3\xa9";  // "été"
  EXPECT_EQ(text::ascii_upper("ogdc-1 " + accented + "\xff"), "OGDC-1 " "\xc3\xa9T\xc3\xa9" "\xff");
  EXPECT_EQ(text::ascii_lower("HBL_Z " "\xc3\x89"), "hbl_z " "\xc3\x89");  // "É" kept
  const std::pair<std::string, std::string> trims[] = {
      {" \t\r\n\f\vBUY \n", "BUY"}, {"   ", ""}, {"", ""},
      {"\xc2\xa0" "x", "\xc2\xa0" "x"},  // NBSP is not ASCII white space
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(text::ascii_trim(in), want) << in;
}

TEST(Quoted, QuotesAndEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"1D", "'1D'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\there\n", "'tab\\there\\n'"},
      {"\x01", "'\\x01'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},  // printable, kept
      {"\xc2\xa0", "'\\xa0'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::quoted(in), want) << in;
  std::vector<std::string> items = {"a", "b'c"};
  EXPECT_EQ(text::quoted_list(items), "['a', \"b'c\"]");
}

// Invisible characters that change how a text reads are shown by their code: format
// characters (a byte-order mark inside a cell, zero-width and direction marks, the Arabic
// letter mark, tags), private use characters and separators other than the blank.
TEST(Quoted, EscapesInvisibleFormatPrivateUseAndSeparatorCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"Da\xef\xbb\xbfte", "'Da\\ufeffte'"},  // U+FEFF
      {"a\xe2\x80\x8b"
       "b",
       "'a\\u200bb'"},  // zero-width space
      {"a\xe2\x80\x8e"
       "b",
       "'a\\u200eb'"},  // left-to-right mark
      {"a\xe2\x81\xa0"
       "b",
       "'a\\u2060b'"},  // word joiner
      {"a\xd8\x9c"
       "b",
       "'a\\u061cb'"},                        // Arabic letter mark
      {"\xc2\xad", "'\\xad'"},                // soft hyphen
      {"\xee\x80\x80", "'\\ue000'"},          // private use
      {"\xf3\xb0\x80\x80", "'\\U000f0000'"},  // private use, plane 15
      {"\xf3\xa0\x81\x81", "'\\U000e0041'"},  // tag letter A
      {"\xe2\x80\xa8", "'\\u2028'"},          // line separator
      {"a\xe3\x80\x80"
       "b",
       "'a\\u3000b'"},                                               // ideographic space
      {"\xef\xbf\xbe", "'\\ufffe'"},                                 // noncharacter
      {"\xe2\x82\xa8 \xe4\xb8\xad", "'\xe2\x82\xa8 \xe4\xb8\xad'"},  // printable, kept
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::quoted(in), want) << want;
  EXPECT_EQ(text::quoted_list({}), "[]");
}

// The unquoted form escapes what does not print, exactly as the quoted form does, and
// leaves quotes and backslashes alone: a line of fixed wording keeps its look.
TEST(Escaped, EscapesWhatDoesNotPrintAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"HBL", "HBL"},
      {"", ""},
      {"it's \"x\" a\\b", "it's \"x\" a\\b"},
      {"\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},  // ESC, OSC, BEL
      {"a\r\n[INFO] fake", "a\\r\\n[INFO] fake"},
      {"HBL\xe2\x80\xaeLBH", "HBL\\u202eLBH"},  // right-to-left override
      {"a\xe2\x81\xa6" "b", "a\\u2066b"},          // left-to-right isolate
      {"\xc2\x9b", "\\x9b"},                     // C1 control sequence introducer
      {"\xff\xfe", "\\xff\\xfe"},              // no UTF-8
      {"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::escaped(in), want) << want;
}

}  // namespace

namespace {

TEST(ValidUtf8, RefusesMalformedSequences) {
  EXPECT_TRUE(stelvo::common::text::is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x93\x8a"));
  EXPECT_TRUE(stelvo::common::text::is_valid_utf8(""));
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(stelvo::common::text::is_valid_utf8(bad)) << bad;
}

}  // namespace
