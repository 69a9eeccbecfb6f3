// CSV text as spreadsheet tools and the classic csv readers expect it.
//
// The writer quotes minimally: a field that holds a comma, a double quote, a
// carriage return or a line feed is enclosed in double quotes with each inner
// quote doubled; every other field is written bare. Rows end with "\r\n".
//
// The reader understands the same dialect and everything a tolerant reader
// accepts: quoted fields spanning several lines, "\n", "\r\n" or a lone "\r" as
// line ends, quotes in the middle of a bare field taken literally. Files must be
// read as bytes (no line-end translation) so that line ends inside quoted
// fields survive.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace stelvo::common::csv {

using Row = std::vector<std::string>;

// A CSV text the reader cannot accept (see ReaderOptions).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends `field` to `out`, quoted when it holds a comma, a double quote, CR or LF.
void append_field(std::string& out, std::string_view field);

// Appends one row: fields joined by commas, then "\r\n". A row made of one empty
// field is written as "\"\"" so that it does not read back as a blank line.
void append_row(std::string& out, std::span<const std::string> fields);

// One row as text, "\r\n" included.
std::string format_row(std::span<const std::string> fields);

struct ReaderOptions {
  // Longest field accepted, in bytes; a longer one is a FormatError. Guards the
  // reader against a file that opens a quote and never closes it.
  std::size_t field_size_limit = 131072;
  // When true, a character other than a comma or a line end after a closing
  // quote, and a file ending inside a quoted field, are FormatErrors. When false
  // (the default) the character is kept as part of the field and a quoted field
  // cut off by the end of the text ends there, so a row still being appended
  // reads as a short row.
  bool strict = false;
};

// Reads rows one at a time from a text it does not own (the text must outlive
// the reader). Not thread-safe.
class Reader {
 public:
  explicit Reader(std::string_view text, ReaderOptions options = {});

  // The next row, or nullopt at the end of the text. A blank line gives an empty
  // row; callers that treat blank lines as absent skip rows with no fields.
  // Throws FormatError naming the line number on text the options refuse.
  std::optional<Row> next();

  // Line number (1-based) where the last row returned ended.
  std::size_t line_number() const { return line_; }

 private:
  std::string_view text_;
  ReaderOptions options_;
  std::size_t pos_ = 0;
  std::size_t line_ = 0;
};

// Every row of `text`, blank lines included as empty rows.
// Throws FormatError as Reader::next does.
std::vector<Row> read_all(std::string_view text, ReaderOptions options = {});

}  // namespace stelvo::common::csv
