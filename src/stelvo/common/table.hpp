// The column table every time-indexed table of the system is built on: ordered, named
// columns of floats, integers, text or times, one value per row, with row labels.
//
// It is what the strategies read and write by column name: they copy the caller's table,
// add or replace columns in place and drop working columns, and never reorder, sort or
// drop rows. Numeric work runs on spans of one column (`floats(name)`), never cell by
// cell through the variant.
//
// Missing values: a float column holds NaN for a missing value. Integer, text and time
// columns have no missing value of their own.
//
// Value type: copyable, no I/O; one thread at a time (concurrent reads are fine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "stelvo/common/datetime.hpp"

namespace stelvo::common::table {

using datetime::Instant;

using Floats = std::vector<double>;
using Integers = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;
using Times = std::vector<Instant>;

// One column's values. The alternative is the column's kind.
using Column = std::variant<Floats, Integers, Texts, Times>;

// Number of values in a column.
std::size_t column_size(const Column& column);
// "float", "integer", "text" or "time".
std::string_view kind_name(const Column& column);

// Row labels: either plain row numbers (`start`, `start` + 1, ...) or explicit labels of
// any column kind (times, symbols, numbers). Slicing keeps each row's label.
struct Labels {
  std::optional<Column> values;  // absent: plain row numbers
  std::int64_t start = 0;        // first plain row number; unused with explicit labels

  bool plain() const { return !values.has_value(); }
  bool operator==(const Labels&) const = default;
};

// A float column with row labels: the number series of the indicator functions.
struct Series {
  Floats values;
  Labels labels;

  // Plain row numbers from 0.
  static Series plain(Floats values) { return Series{std::move(values), Labels{}}; }
  std::size_t size() const { return values.size(); }
  bool operator==(const Series&) const = default;
};

class Table {
 public:
  // No rows, no columns; the first column stored fixes the row count.
  Table() = default;
  // `rows` rows with plain row numbers from 0 and no columns yet; columns must match it.
  explicit Table(std::size_t rows);

  std::size_t rows() const { return rows_; }
  std::size_t width() const { return names_.size(); }
  bool empty() const { return rows_ == 0; }

  // Column names in order.
  const std::vector<std::string>& names() const { return names_; }
  bool has(std::string_view name) const { return position(name).has_value(); }
  // The column's place among the columns, or nullopt.
  std::optional<std::size_t> position(std::string_view name) const;

  // The column named `name`. Throws std::invalid_argument naming it when absent.
  const Column& at(std::string_view name) const;
  Column& at(std::string_view name);

  // Typed access. Throws std::invalid_argument when the column is absent or of another
  // kind, naming the column and its kind.
  const Floats& floats(std::string_view name) const;
  Floats& floats(std::string_view name);
  const Integers& integers(std::string_view name) const;
  Integers& integers(std::string_view name);
  const Texts& texts(std::string_view name) const;
  const Times& times(std::string_view name) const;

  // The column read as floats: floats as they are, integers converted, text read as a
  // number ("12.5", " nan ", "inf"). Throws std::invalid_argument naming the column for a
  // time column or a text that holds no number, naming the row and the text.
  Floats numeric(std::string_view name) const;
  // numeric(name) with this table's row labels.
  Series series(std::string_view name) const;

  // Stores a column: replaces the column of the same name in its place (whatever its kind
  // was) or appends a new one. Throws std::invalid_argument when `values` does not hold
  // one value per row, except that a default-constructed table without columns takes its
  // row count from its first column.
  void set(std::string name, Column values);
  // Removes the column; returns whether it was there.
  bool drop(std::string_view name);

  const Labels& labels() const { return labels_; }
  // Throws std::invalid_argument when explicit labels do not number rows().
  void set_labels(Labels labels);
  // Row i's label as text: the plain number, the explicit number, text or ISO time.
  std::string label_text(std::size_t i) const;

  // The rows [begin, end) with their labels, every column kept. Requires begin <= end <=
  // rows(). Costs O(end - begin) per column.
  Table slice(std::size_t begin, std::size_t end) const;
  // The first / last `n` rows (all when fewer are held).
  Table head(std::size_t n) const;
  Table tail(std::size_t n) const;

  // Appends one row: NaN in float columns, 0 in integer ones, "" in text and the epoch in
  // time columns; callers then set its values. Requires plain labels; the new row's
  // number follows the last one.
  void append_row();

  // Same rows, labels, names and values; NaN compares unequal, as in floating point.
  bool operator==(const Table& other) const;

 private:
  void check_length(std::string_view name, const Column& values) const;

  std::size_t rows_ = 0;
  bool rows_fixed_ = false;  // rows given at construction, by labels or by a slice
  Labels labels_;
  std::vector<std::string> names_;
  std::vector<Column> columns_;
};

}  // namespace stelvo::common::table
