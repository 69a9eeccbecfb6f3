/*
 * Looks columns up by name over two parallel vectors, where names_[i] names columns_[i], and
 * narrows the variant found to the kind the caller asks for. Name lookups go through position(), a
 * linear scan whose index serves both vectors. The set and set_labels methods keep one value per
 * row by calling check_length before they change anything, so a rejected call leaves the table as
 * it was. The rows_fixed_ flag decides whether a first column may still set the row count.
 */
#include "stelvo/common/table.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"

namespace stelvo::common::table {

namespace {

// Does no bounds check: slice() has already tested the range against rows_, and columns are
// expected to hold exactly that many values.
template <typename T>
std::vector<T> slice_of(const std::vector<T>& values, std::size_t begin, std::size_t end) {
  return std::vector<T>(values.begin() + static_cast<std::ptrdiff_t>(begin),
                        values.begin() + static_cast<std::ptrdiff_t>(end));
}

Column slice_column(const Column& column, std::size_t begin, std::size_t end) {
  // The explicit Column return type is required: each alternative yields a different vector type,
  // and std::visit needs one common result.
  return std::visit([&](const auto& values) -> Column { return slice_of(values, begin, end); },
                    column);
}

template <typename Wanted>
constexpr std::string_view wanted_kind() {
  if constexpr (std::is_same_v<Wanted, Floats>) return "float";
  if constexpr (std::is_same_v<Wanted, Integers>) return "integer";
  if constexpr (std::is_same_v<Wanted, Texts>) return "text";
  return "time";
}

// C deduces to const or non-const Column, so one template serves both the read-only and the
// writable accessors.
template <typename Wanted, typename C>
auto& typed(C& column, std::string_view name) {
  auto* values = std::get_if<Wanted>(&column);
  if (values == nullptr) {
    throw std::invalid_argument(fmt::format("Column '{}' holds {} values, not {} values.", name,
                                            kind_name(column), wanted_kind<Wanted>()));
  }
  return *values;
}

}  // namespace

std::size_t column_size(const Column& column) {
  return std::visit([](const auto& values) { return values.size(); }, column);
}

std::string_view kind_name(const Column& column) {
  // The numbers follow the order of alternatives in Column; reordering that variant means changing
  // these cases too.
  switch (column.index()) {
    case 0: return "float";
    case 1: return "integer";
    case 2: return "text";
    default: return "time";
  }
}

// Fixes the count even at zero: Table(0) refuses a first column of 3 values, while Table() accepts
// it and becomes 3 rows long.
Table::Table(std::size_t rows) : rows_(rows), rows_fixed_(true) {}

// Leaves rows_fixed_ out, so Table() equals Table(0) although they treat a first column
// differently.
bool Table::operator==(const Table& other) const {
  return rows_ == other.rows_ && labels_ == other.labels_ && names_ == other.names_ &&
         columns_ == other.columns_;
}

std::optional<std::size_t> Table::position(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

const Column& Table::at(std::string_view name) const {
  if (auto i = position(name)) return columns_[*i];
  throw std::invalid_argument(fmt::format("Table has no column '{}'.", name));
}

Column& Table::at(std::string_view name) {
  if (auto i = position(name)) return columns_[*i];
  throw std::invalid_argument(fmt::format("Table has no column '{}'.", name));
}

const Floats& Table::floats(std::string_view name) const { return typed<Floats>(at(name), name); }
// The caller may change values but must not resize the vector, since its length is not compared
// with rows_ again on access.
Floats& Table::floats(std::string_view name) { return typed<Floats>(at(name), name); }
const Integers& Table::integers(std::string_view name) const {
  return typed<Integers>(at(name), name);
}
Integers& Table::integers(std::string_view name) { return typed<Integers>(at(name), name); }
const Texts& Table::texts(std::string_view name) const { return typed<Texts>(at(name), name); }
const Times& Table::times(std::string_view name) const { return typed<Times>(at(name), name); }

Floats Table::numeric(std::string_view name) const {
  const Column& column = at(name);
  if (const auto* f = std::get_if<Floats>(&column)) return *f;
  // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold them all exactly.
  if (const auto* n = std::get_if<Integers>(&column)) return Floats(n->begin(), n->end());
  if (const auto* t = std::get_if<Texts>(&column)) {
    Floats out;
    out.reserve(t->size());
    for (std::size_t i = 0; i < t->size(); ++i) {
      const auto value = numbers::parse_double((*t)[i]);
      if (!value) {
        throw std::invalid_argument(fmt::format(
            "Column '{}' holds '{}' in row {}, which is not a number.", name, (*t)[i], i));
      }
      out.push_back(*value);
    }
    return out;
  }
  throw std::invalid_argument(
      fmt::format("Column '{}' holds time values, which cannot be read as numbers.", name));
}

Series Table::series(std::string_view name) const { return Series{numeric(name), labels_}; }

void Table::check_length(std::string_view name, const Column& values) const {
  const std::size_t size = column_size(values);
  if (size != rows_) {
    throw std::invalid_argument(fmt::format(
        "Column '{}' must hold one value per row ({}), got {} values.", name, rows_, size));
  }
}

void Table::set(std::string name, Column values) {
  if (auto i = position(name)) {
    check_length(name, values);
    columns_[*i] = std::move(values);
    return;
  }
  // Also true once a default-constructed table has dropped its last column: after 3 rows of "a"
  // are dropped, rows() stays 3, yet storing 5 values as "b" makes it 5.
  if (names_.empty() && !rows_fixed_) {
    rows_ = column_size(values);
  } else {
    check_length(name, values);
  }
  names_.push_back(std::move(name));
  // Growing columns_ can move its elements, so references obtained earlier from at() or floats()
  // must be fetched again after a new column is added.
  columns_.push_back(std::move(values));
}

bool Table::drop(std::string_view name) {
  const auto i = position(name);
  if (!i) return false;
  names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(*i));
  columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(*i));
  return true;
}

void Table::set_labels(Labels labels) {
  if (labels.values) {
    check_length("(row labels)", *labels.values);
    // Stops a later first column from changing the row count under the labels.
    rows_fixed_ = true;
  }
  labels_ = std::move(labels);
}

// Requires i < rows(), which is not checked. With plain labels starting at 10, row 2 reads "12".
std::string Table::label_text(std::size_t i) const {
  if (labels_.plain()) return std::to_string(labels_.start + static_cast<std::int64_t>(i));
  return std::visit(
      [i](const auto& values) -> std::string {
        using T = std::decay_t<decltype(values)>;
        if constexpr (std::is_same_v<T, Floats>) return numbers::repr(values[i]);
        if constexpr (std::is_same_v<T, Integers>) return std::to_string(values[i]);
        if constexpr (std::is_same_v<T, Texts>) return values[i];
        if constexpr (std::is_same_v<T, Times>) {
          return datetime::DateTime::from_instant(values[i], datetime::Zone::utc()).isoformat();
        }
      },
      *labels_.values);
}

Table Table::slice(std::size_t begin, std::size_t end) const {
  if (begin > end || end > rows_) {
    throw std::out_of_range(
        fmt::format("Rows [{}, {}) lie outside a table of {} rows.", begin, end, rows_));
  }
  Table out;
  out.rows_ = end - begin;
  out.rows_fixed_ = true;
  if (labels_.values) {
    out.labels_.values = slice_column(*labels_.values, begin, end);
  } else {
    // Shifting the start keeps row numbers: slicing [2, 5) from a table starting at 10 gives
    // labels 12, 13 and 14.
    out.labels_.start = labels_.start + static_cast<std::int64_t>(begin);
  }
  out.names_ = names_;
  out.columns_.reserve(columns_.size());
  for (const auto& column : columns_) out.columns_.push_back(slice_column(column, begin, end));
  return out;
}

Table Table::head(std::size_t n) const { return slice(0, std::min(n, rows_)); }

// Capping n first keeps the unsigned subtraction from wrapping: with 10 rows, tail(3) is [7, 10)
// and tail(20) is [0, 10).
Table Table::tail(std::size_t n) const { return slice(rows_ - std::min(n, rows_), rows_); }

// Explicit labels are refused because the new row would have none. Growth can move a column's
// storage, so take spans again after the call.
void Table::append_row() {
  if (!labels_.plain()) {
    throw std::logic_error("append_row needs a table with plain row numbers.");
  }
  for (auto& column : columns_) {
    std::visit(
        [](auto& values) {
          using T = std::decay_t<decltype(values)>;
          if constexpr (std::is_same_v<T, Floats>) {
            values.push_back(std::numeric_limits<double>::quiet_NaN());
          } else {
            values.emplace_back();
          }
        },
        column);
  }
  ++rows_;
}

}  // namespace stelvo::common::table
