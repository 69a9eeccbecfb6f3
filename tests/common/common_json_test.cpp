/*
 * Pins the exact bytes the JSON writer puts out, and what the reader takes in or refuses. The
 * checks pass a value or a text through js::dumps or js::loads and compare with literals, so a
 * change of spacing, key order or number form fails here. The escape table runs in both
 * directions, which holds writer and reader to the same rules. The last test covers dump_lenient,
 * whose cut form must be a prefix of its uncut one. The tests share no state; sample() builds a
 * fresh document for the two layout tests.
 */
#include "stelvo/common/json.hpp"
#include "stelvo/common/text.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace js = stelvo::common::json;
using js::Json;

namespace {

// Sets the indent alone, so the separators, key order and escaping stay at their defaults. An
// indent of 0 is not the same as leaving it unset: it still breaks lines, only without leading
// spaces.
js::DumpOptions indented(int n) {
  js::DumpOptions o;
  o.indent = n;
  return o;
}

// One document with the shapes whose layout differs: empty and filled containers, an integer
// beside a whole float, null, a flag and text outside ASCII. The keys are not in alphabetical
// order, so a writer that sorted them would fail. Both layout tests spell out its text, so a
// change here needs both literals changed.
Json sample() {
  Json j = Json::object();
  j["name"] = "PSX";
  j["n"] = 3;
  j["price"] = 12.0;
  j["nested"] = Json::object();
  j["nested"]["x"] = Json::array({1, 2.5});
  j["nested"]["e"] = Json::object();
  j["nested"]["s"] = "Karachi \xc3\xa9 \xf0\x9f\x98\x80";  // é and U+1F600
  j["empty_list"] = Json::array();
  j["none"] = nullptr;
  j["flag"] = true;
  return j;
}

}  // namespace

TEST(Json, IndentedLayoutByteForByte) {
  const std::string want =
      "{\n"
      "  \"name\": \"PSX\",\n"
      "  \"n\": 3,\n"
      "  \"price\": 12.0,\n"
      "  \"nested\": {\n"
      "    \"x\": [\n"
      "      1,\n"
      "      2.5\n"
      "    ],\n"
      "    \"e\": {},\n"
      "    \"s\": \"Karachi \\u00e9 \\ud83d\\ude00\"\n"
      "  },\n"
      "  \"empty_list\": [],\n"
      "  \"none\": null,\n"
      "  \"flag\": true\n"
      "}";
  // Empty containers stay on one line as {} and [] even when indented, and no newline follows the
  // last brace.
  EXPECT_EQ(js::dumps(sample(), indented(2)), want);
}

TEST(Json, OneLineLayoutsAndKeyOrder) {
  EXPECT_EQ(js::dumps(sample()),
            "{\"name\": \"PSX\", \"n\": 3, \"price\": 12.0, \"nested\": {\"x\": [1, 2.5], \"e\": "
            "{}, \"s\": \"Karachi \\u00e9 \\ud83d\\ude00\"}, \"empty_list\": [], \"none\": null, "
            "\"flag\": true}");
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array({1, 2});
  js::DumpOptions compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  EXPECT_EQ(js::dumps(j, compact), "{\"b\":1,\"a\":[1,2]}");
  js::DumpOptions sorted;
  sorted.sort_keys = true;
  // Sorting applies to the written text only: the last check of this test still finds "b" ahead of
  // "a" in the same value.
  EXPECT_EQ(js::dumps(j, sorted), "{\"a\": [1, 2], \"b\": 1}");
  // Once lines are broken, the item separator loses its trailing space: "1," ends its line, where
  // the one-line form has "1, 2".
  EXPECT_EQ(js::dumps(j, indented(0)), "{\n\"b\": 1,\n\"a\": [\n1,\n2\n]\n}");
  // Re-setting a key keeps its place.
  j["b"] = 2;
  EXPECT_EQ(js::dumps(j), "{\"b\": 2, \"a\": [1, 2]}");
}

TEST(Json, EscapesAndUnicodeRoundTrip) {
  struct Case {
    std::string text;
    const char* ascii;
  } cases[] = {
      {"\xc3\xa9", "\"\\u00e9\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},  // beyond the BMP: a surrogate pair
      {"\xe2\x82\xa8", "\"\\u20a8\""},              // the rupee sign
      {"tab\there \"q\" back\\slash\n", "\"tab\\there \\\"q\\\" back\\\\slash\\n\""},
      {std::string("nul\x01") + '\x1f', "\"nul\\u0001\\u001f\""},
      {"/", "\"/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ascii);
    // The pair for U+1F600 comes from 0x1F600 - 0x10000 = 0xF600: the upper ten bits, 0x3D, give
    // d83d and the lower ten, 0x200, give de00.
    EXPECT_EQ(js::dumps(Json(c.text)), c.ascii);
    EXPECT_EQ(js::loads(c.ascii), Json(c.text));
  }
  js::DumpOptions utf8;
  utf8.ensure_ascii = false;
  EXPECT_EQ(js::dumps(Json("\xc3\xa9"), utf8), "\"\xc3\xa9\"");
  // Upper-case hex and an escaped slash are read too.
  EXPECT_EQ(js::loads("\"\\uD83D\\uDE00\\/\""), Json("\xf0\x9f\x98\x80/"));
}

// Bytes that are no well-formed UTF-8 become U+FFFD one by one, never another character:
// an overlong "/" or NUL, a surrogate, a value past U+10FFFF, a cut or stray sequence.
TEST(Json, InvalidUtf8IsWrittenAsReplacementCharacters) {
  // In the first row the literal is closed before "b" because a hex escape swallows all hex digits
  // after it: \xafb would be read as one escape. The last row holds valid text and must not be
  // replaced; U+10FFFF, the highest code point, becomes the pair dbff dfff.
  const struct {
    std::string text;
    std::string ascii;
  } cases[] = {
      {"a\xc0\xaf"
       "b",
       "\"a\\ufffd\\ufffdb\""},                                       // overlong "/"
      {"\xc0\x80", "\"\\ufffd\\ufffd\""},                             // overlong NUL
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},                  // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},       // overlong, 4 bytes
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},       // past U+10FFFF
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},                  // a surrogate
      {"\xf5\xff\x80", "\"\\ufffd\\ufffd\\ufffd\""},                  // never-valid bytes
      {"x\xe2\x82", "\"x\\ufffd\\ufffd\""},                           // cut at the end
      {"\xe2\x82\xa8\xf4\x8f\xbf\xbf", "\"\\u20a8\\udbff\\udfff\""},  // valid edges
  };
  js::DumpOptions utf8;
  utf8.ensure_ascii = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ascii);
    EXPECT_EQ(js::dumps(Json(c.text)), c.ascii);
    // Written as UTF-8, the text is valid UTF-8 and reads back as the escaped form does.
    const std::string raw = js::dumps(Json(c.text), utf8);
    EXPECT_TRUE(stelvo::common::text::is_valid_utf8(raw)) << raw;
    // Compared with the escaped form and not with c.text, because the invalid bytes are gone after
    // writing: both forms read back as U+FFFD.
    EXPECT_EQ(js::loads(raw), js::loads(c.ascii));
  }
}

TEST(Json, NonFiniteFloatsAreWrittenAndRead) {
  const double inf = std::numeric_limits<double>::infinity();
  Json j = Json::array({std::nan(""), inf, -inf, 1e16, 0.1});
  EXPECT_EQ(js::dumps(j), "[NaN, Infinity, -Infinity, 1e+16, 0.1]");
  Json back = js::loads("[NaN, Infinity, -Infinity, 1e+16, 0.1]");
  ASSERT_EQ(back.size(), 5u);
  // NaN is unequal even to itself, so this element needs isnan where the others can be compared
  // directly.
  EXPECT_TRUE(std::isnan(back[0].get<double>()));
  EXPECT_EQ(back[1].get<double>(), inf);
  EXPECT_EQ(back[2].get<double>(), -inf);
  EXPECT_EQ(back[3].get<double>(), 1e16);
  js::DumpOptions strict;
  strict.allow_nan = false;
  EXPECT_THROW(js::dumps(j, strict), std::invalid_argument);
}

TEST(Json, IntegersStayIntegers) {
  // A fraction or an exponent makes a float even when the value is whole, so 1e2 is written back
  // as 100.0. -0 is read as an integer and loses its sign. 18446744073709551615 is 2^64 - 1, which
  // fits only the unsigned type.
  Json j = js::loads("[1, 1.0, -5, 0, -0, 18446744073709551615, 1e2, 2.5E-3]");
  EXPECT_TRUE(j[0].is_number_integer());
  EXPECT_TRUE(j[1].is_number_float());
  EXPECT_EQ(j[2].get<long long>(), -5);
  EXPECT_TRUE(j[4].is_number_integer());
  EXPECT_TRUE(j[5].is_number_unsigned());
  EXPECT_TRUE(j[6].is_number_float());
  EXPECT_EQ(js::dumps(j), "[1, 1.0, -5, 0, 0, 18446744073709551615, 100.0, 0.0025]");
}

TEST(Json, InvalidTextIsRejectedWithItsPosition) {
  struct Case {
    const char* text;
    // Counted from 0. In {"a" 1} the missing colon is noticed at the 1, character 5; a cut text
    // such as ["a" reports its length, 4, as the place where more was expected.
    int position;
  } cases[] = {
      {"", 0},           {"tru", 0},        {"{\"a\" 1}", 5},  {"[1,]", 3},
      {"{\"a\":1,}", 7}, {"{1:2}", 1},      {"[1] x", 4},      {"[1 2]", 3},
      {"01", 1},         {"[01]", 2},       {"1.", 1},         {"1.e5", 1},
      {"-.5", 0},        {"-", 0},          {"2.5e", 3},       {"+1", 0},
      {"\"a\nb\"", 2},   {"\"a\\x\"", 2}, {"[\"a\"", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    try {
      js::loads(c.text);
      // Reached only when loads returns. It records the failure without leaving the test, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The colon after the number is part of the search: without it, an expected position of 1
      // would also match a reported 10.
      EXPECT_NE(std::string(e.what()).find("at character " + std::to_string(c.position) + ":"),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(js::try_loads(c.text).has_value());
  }
  EXPECT_EQ(js::loads("  {\"a\": [true, false, null]}\n"), js::loads("{\"a\":[true,false,null]}"));
}

TEST(Json, RepeatedKeysKeepTheirFirstPlaceAndTheLastValueInSmallAndLargeObjects) {
  // 3 is the smallest size that has the k2 read at the end.
  for (int size : {3, 8, 9, 600}) {
    SCOPED_TRACE(size);
    std::string text = "{";
    for (int k = 0; k < size; ++k) text += "\"k" + std::to_string(k) + "\": " + std::to_string(k) + ", ";
    // The repeats come in reverse order, so taking the place of the later occurrence would put k1
    // ahead of k0. For size 3 the keys run k0, k1, k2, k1, k0, and the result must be k0: null,
    // k1: "again", k2: 2.
    text += "\"k1\": \"again\", \"k0\": null}";
    const auto value = stelvo::common::json::loads(text);
    ASSERT_EQ(value.size(), static_cast<std::size_t>(size));
    auto it = value.begin();
    EXPECT_EQ(it.key(), "k0");
    EXPECT_TRUE(it->is_null());
    ++it;
    EXPECT_EQ(it.key(), "k1");
    EXPECT_EQ(*it, "again");
    EXPECT_EQ(std::prev(value.end()).key(), "k" + std::to_string(size - 1));
    EXPECT_EQ(value["k2"], 2);
  }
}

// A value's excerpt equals the start of its whole lenient form, for every limit, without
// splitting a character; values far larger than the excerpt are not written whole.
TEST(DumpLenient, ExcerptIsTheStartOfTheWholeForm) {
  using stelvo::common::json::Json;
  using stelvo::common::json::dump_lenient;
  const Json values[] = {
      Json(nullptr),
      Json(12.5),
      Json("caf\xc3\xa9 \"q\" \x01 \xff"),
      Json::parse(R"({"type":"subscribeResponse","requestId":[1,"two",{"k":null}],"x":{}})"),
      Json::array({Json::array(), Json::object(), Json("\xe4\xb8\xad\xe6\x96\x87")}),
  };
  for (const auto& value : values) {
    const std::string whole = dump_lenient(value);
    // Starts at 0, where the excerpt must be empty, and runs two past the full length, where
    // nothing may be cut.
    for (std::size_t limit = 0; limit <= whole.size() + 2; ++limit) {
      SCOPED_TRACE(whole + " at " + std::to_string(limit));
      const std::string cut = dump_lenient(value, limit);
      EXPECT_LE(cut.size(), limit);
      EXPECT_EQ(cut, whole.substr(0, cut.size()));
      // A UTF-8 character has at most 4 bytes, so backing off to its start drops at most 3 bytes
      // that would have fitted. Without this bound an empty excerpt would pass the two checks
      // above.
      EXPECT_GE(cut.size() + 3, std::min(limit, whole.size()));  // at most one character given back
    }
  }
  Json big = Json::object();
  big["requestId"] = std::string(1 << 20, 'r');
  // The brace, the quoted key, the colon and the opening quote take 14 bytes, which leaves 6 of
  // the limit of 20 for the value.
  EXPECT_EQ(dump_lenient(big, 20), "{\"requestId\":\"rrrrrr");
}
