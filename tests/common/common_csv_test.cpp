/*
 * Pins down the CSV dialect by running the writer and the reader over tables of literal text, then
 * reading written rows back. The writer cases compare exact bytes, because the reader is looser:
 * it takes LF, CR or CRLF line ends and tolerates misplaced quotes unless strict is set. The error
 * cases look for the line number in the FormatError message. A whole text goes through read_all,
 * while a Reader hands out one row for each call of next().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stelvo/common/csv.hpp"

namespace stelvo::common::csv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(CsvWriter, QuotesOnlyFieldsWithCommaQuoteOrLineBreak) {
  struct Case {
    const char* name;
    std::string field;
    std::string want;
  } cases[] = {
      {"plain", "ENGRO", "ENGRO"},
      {"empty", "", ""},
      {"blanks stay bare", " a b ", " a b "},
      {"comma", "a,b", "\"a,b\""},
      {"quote doubled", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"lone quote", "\"", "\"\"\"\""},
      {"carriage return", "a\rb", "\"a\rb\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"crlf", "a\r\nb", "\"a\r\nb\""},
      {"json text", "[{\"a\": 1, \"b\": 2}]", "\"[{\"\"a\"\": 1, \"\"b\"\": 2}]\""},
      {"non-ascii kept", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // append_field adds to the end of its argument, so each case starts from a fresh string.
    std::string out;
    append_field(out, c.field);
    EXPECT_EQ(out, c.want);
  }
}

TEST(CsvWriter, RowsEndWithCrLf) {
  std::vector<std::string> row{"timestamp", "a,b", ""};
  EXPECT_EQ(format_row(row), "timestamp,\"a,b\",\r\n");
  // The comma alone already tells this row from a blank line, so two empty fields need no quotes.
  std::vector<std::string> two_empty{"", ""};
  EXPECT_EQ(format_row(two_empty), ",\r\n");
}

// Written bare, the row would be just CRLF, which reads back as a row with no fields instead of
// one empty field.
TEST(CsvWriter, SingleEmptyFieldIsQuotedSoItIsNotABlankLine) {
  std::vector<std::string> one_empty{""};
  std::string text = format_row(one_empty);
  EXPECT_EQ(text, "\"\"\r\n");
  EXPECT_THAT(read_all(text), ElementsAre(Row{""}));
}

TEST(CsvReader, ReadsTheDialect) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Row> want;
  } cases[] = {
      {"lf", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"lone cr", "a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}},
      {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"empty cells", ",x,\n", {{"", "x", ""}}},
      {"blank lines are empty rows", "a\n\n\r\nb\n", {{"a"}, {}, {}, {"b"}}},
      {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
      {"doubled quote", "\"say \"\"hi\"\"\"\n", {{"say \"hi\""}}},
      {"quoted crlf spans lines", "\"a\r\nb\",c\r\nd\r\n", {{"a\r\nb", "c"}, {"d"}}},
      {"quoted lone cr", "\"a\rb\"\r\n", {{"a\rb"}}},
      {"quoted empty", "\"\",x\n", {{"", "x"}}},
      {"quote inside bare field kept", "ab\"c,d\n", {{"ab\"c", "d"}}},
      {"text after closing quote kept", "\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"blanks not trimmed", " a , b \n", {{" a ", " b "}}},
      {"unterminated quote ends at end of text", "a,\"bc\nde", {{"a", "bc\nde"}}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.text), c.want);
  }
}

// The middle row holds a comma, quotes and all three kinds of line break inside one field, so a
// break that ended the row early would change the row count.
TEST(CsvReader, WrittenRowsReadBackUnchanged) {
  std::vector<Row> rows{
      {"timestamp", "note", "x"},
      {"2024-03-04T09:30:00", "a,\"b\"\r\nc\nd\re", ""},
      {"", "", ""},
  };
  std::string text;
  for (const auto& r : rows) append_row(text, r);
  EXPECT_EQ(read_all(text), rows);
}

TEST(CsvReader, StrictModeRefusesMalformedQuotes) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"text after closing quote", "\"ab\"cd\n", "line 1"},
      {"end inside quoted field", "x\n\"ab\ncd", "starts on line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_all(c.text, {.strict = true});
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "no FormatError";
    } catch (const FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(CsvReader, FieldLongerThanTheLimitIsAFormatError) {
  // The limit is inclusive: four bytes pass a limit of 4, and the five of "abcde" below do not.
  EXPECT_EQ(read_all("abcd\n", {.field_size_limit = 4}), std::vector<Row>{{"abcd"}});
  try {
    read_all("ok\n\"abcde\n", {.field_size_limit = 4});
    FAIL() << "no FormatError";
  } catch (const FormatError& e) {
    EXPECT_THAT(e.what(), HasSubstr("line 2"));
    EXPECT_THAT(e.what(), HasSubstr("4 bytes"));
  }
}

TEST(CsvReader, RowsBeforeAnErrorAreReturnedOneByOne) {
  const std::string text = "a,b\n\"" + std::string(10, 'x') + "\n";
  Reader reader(text, {.field_size_limit = 5});
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ElementsAre("a", "b"));
  EXPECT_EQ(reader.line_number(), 1u);
  EXPECT_THROW(reader.next(), FormatError);
}

}  // namespace
}  // namespace stelvo::common::csv
