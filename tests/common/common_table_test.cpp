/*
 * Exercises the column table through its public calls: columns set by name, typed reads, slices,
 * labels and appended rows. Several cases begin with the same three-row table, built afresh each
 * time, so a change made in one case cannot reach another. Its four columns hold four kinds of
 * value, which lets a case ask for the wrong kind and match the refusal. Refusals are matched by
 * substring, so rewording them in the table breaks these cases.
 */
#include "stelvo/common/table.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tb = stelvo::common::table;
namespace dt = stelvo::common::datetime;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

tb::Table sample() {
  tb::Table t;
  t.set("ts", tb::Times{dt::Instant{}, dt::Instant{} + std::chrono::minutes(1),
                        dt::Instant{} + std::chrono::minutes(2)});
  t.set("price", tb::Floats{10.0, 11.0, 12.0});
  t.set("volume", tb::Integers{1, 2, 3});
  t.set("symbol", tb::Texts{"OGDC", "OGDC", "OGDC"});
  return t;
}

}  // namespace

TEST(Table, KeepsColumnOrderReplacesInPlaceAndDrops) {
  auto t = sample();
  EXPECT_EQ(t.rows(), 3u);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"ts", "price", "volume", "symbol"}));

  // A new name goes to the end, while a known name keeps its place even when the kind of its
  // values changes.
  t.set("close", tb::Floats{1, 2, 3});
  t.set("price", tb::Texts{"a", "b", "c"});  // another kind, same place
  EXPECT_EQ(t.names(), (std::vector<std::string>{"ts", "price", "volume", "symbol", "close"}));
  EXPECT_EQ(t.texts("price")[2], "c");

  // The result tells whether there was a column to drop. Later columns move up, so "close" goes
  // from position 4 to 3.
  EXPECT_TRUE(t.drop("volume"));
  EXPECT_FALSE(t.drop("volume"));
  EXPECT_EQ(t.names(), (std::vector<std::string>{"ts", "price", "symbol", "close"}));
  EXPECT_EQ(t.position("close"), 3u);
  EXPECT_FALSE(t.has("volume"));

  const tb::Table copy = t;  // a copy is independent of the original
  t.floats("close")[0] = 99;
  EXPECT_EQ(copy.floats("close")[0], 1);
}

TEST(Table, RefusesWrongLengthsAbsentColumnsAndWrongKindsNamingThem) {
  auto t = sample();
  EXPECT_THAT([&] { t.set("ma", tb::Floats{1, 2}); },
              ThrowsMessage<std::invalid_argument>(
                  HasSubstr("Column 'ma' must hold one value per row (3), got 2 values.")));
  EXPECT_THAT([&] { (void)t.at("close"); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("Table has no column 'close'.")));
  EXPECT_THAT([&] { (void)t.floats("symbol"); },
              ThrowsMessage<std::invalid_argument>(
                  HasSubstr("Column 'symbol' holds text values, not float values.")));
  // Time columns are refused by kind, but text is judged value by value, so that message names the
  // first bad value and its row.
  EXPECT_THAT([&] { (void)t.numeric("ts"); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("Column 'ts' holds time values")));
  EXPECT_THAT([&] { (void)t.numeric("symbol"); },
              ThrowsMessage<std::invalid_argument>(
                  HasSubstr("Column 'symbol' holds 'OGDC' in row 0, which is not a number.")));
}

TEST(Table, ReadsIntegersAndNumericTextAsFloats) {
  tb::Table t;
  t.set("volume", tb::Integers{5, -2});
  t.set("close", tb::Texts{" 12.5", "nan"});
  EXPECT_EQ(t.numeric("volume"), (tb::Floats{5.0, -2.0}));
  const auto close = t.numeric("close");
  EXPECT_EQ(close[0], 12.5);
  EXPECT_TRUE(std::isnan(close[1]));
}

TEST(Table, SlicesKeepEachRowsLabel) {
  auto t = sample();
  // The last two of three rows start at row 1, so the slice's own row 0 is still labelled "1" and
  // its series starts at 1.
  const auto last = t.tail(2);
  EXPECT_EQ(last.rows(), 2u);
  EXPECT_EQ(last.floats("price"), (tb::Floats{11.0, 12.0}));
  EXPECT_EQ(last.label_text(0), "1");
  EXPECT_EQ(last.series("volume"), (tb::Series{{2.0, 3.0}, tb::Labels{.start = 1}}));
  // head() cuts a count that is too large down to the rows there are, while slice() throws when
  // its end passes the last row. The end is exclusive, so 1 to 1 is empty.
  EXPECT_EQ(t.head(10).rows(), 3u);
  EXPECT_EQ(t.slice(1, 1).rows(), 0u);
  EXPECT_THROW((void)t.slice(2, 4), std::out_of_range);

  t.set_labels(tb::Labels{.values = tb::Texts{"a", "b", "c"}});
  EXPECT_EQ(t.slice(1, 3).label_text(1), "c");
  EXPECT_THAT([&] { t.set_labels(tb::Labels{.values = tb::Integers{1}}); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("one value per row (3), got 1")));
}

TEST(Table, TheFirstColumnFixesTheRowCountAndRowsAppendEmptyValues) {
  tb::Table t;
  EXPECT_TRUE(t.empty());
  t.set("close", tb::Floats{1, 2});
  EXPECT_EQ(t.rows(), 2u);
  // A table built with a row count has it before any column is set, so even its first column must
  // match.
  tb::Table sized(4);
  EXPECT_THROW(sized.set("close", tb::Floats{1, 2}), std::invalid_argument);

  auto s = sample();
  s.append_row();
  EXPECT_EQ(s.rows(), 4u);
  EXPECT_TRUE(std::isnan(s.floats("price")[3]));
  EXPECT_EQ(s.integers("volume")[3], 0);
  EXPECT_EQ(s.texts("symbol")[3], "");
  EXPECT_EQ(s.times("ts")[3], dt::Instant{});
  EXPECT_EQ(s.label_text(3), "3");
}
