#include "stelvo/common/csv.hpp"

#include <fmt/format.h>

#include <utility>

namespace stelvo::common::csv {

namespace {

bool needs_quotes(std::string_view field) {
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

// States of the reading automaton; one row may span several physical lines
// while a quoted field is open.
enum class State {
  kStartRecord,
  kStartField,
  kInField,
  kInQuotedField,
  kQuoteInQuotedField,
  kEatLineEnd,
};

// End of the physical line that starts at `pos`: after "\n", after "\r\n", after
// a lone "\r", or the end of the text.
std::size_t line_end(std::string_view text, std::size_t pos) {
  std::size_t i = text.find_first_of("\r\n", pos);
  if (i == std::string_view::npos) return text.size();
  if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
  return i + 1;
}

}  // namespace

void append_field(std::string& out, std::string_view field) {
  if (!needs_quotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_row(std::string& out, std::span<const std::string> fields) {
  if (fields.size() == 1 && fields[0].empty()) {
    out += "\"\"\r\n";
    return;
  }
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    append_field(out, f);
  }
  out += "\r\n";
}

std::string format_row(std::span<const std::string> fields) {
  std::string out;
  append_row(out, fields);
  return out;
}

Reader::Reader(std::string_view text, ReaderOptions options) : text_(text), options_(options) {}

std::optional<Row> Reader::next() {
  if (pos_ >= text_.size()) return std::nullopt;

  Row row;
  std::string field;
  State state = State::kStartRecord;
  const std::size_t first_line = line_ + 1;

  auto save_field = [&] {
    row.push_back(std::move(field));
    field.clear();
  };
  auto add_char = [&](char c) {
    if (field.size() >= options_.field_size_limit)
      throw FormatError(fmt::format("CSV field on line {} is longer than the limit of {} bytes",
                                    line_, options_.field_size_limit));
    field.push_back(c);
  };
  // `eol` marks the end of a physical line; `c` is then meaningless.
  auto process = [&](char c, bool eol) {
    bool newline = !eol && (c == '\n' || c == '\r');
    switch (state) {
      case State::kStartRecord:
        if (eol) return;  // blank line: an empty row
        if (newline) {
          state = State::kEatLineEnd;
          return;
        }
        state = State::kStartField;
        [[fallthrough]];
      case State::kStartField:
        if (eol || newline) {
          save_field();
          state = eol ? State::kStartRecord : State::kEatLineEnd;
        } else if (c == '"') {
          state = State::kInQuotedField;
        } else if (c == ',') {
          save_field();
        } else {
          add_char(c);
          state = State::kInField;
        }
        return;
      case State::kInField:
        if (eol || newline) {
          save_field();
          state = eol ? State::kStartRecord : State::kEatLineEnd;
        } else if (c == ',') {
          save_field();
          state = State::kStartField;
        } else {
          add_char(c);
        }
        return;
      case State::kInQuotedField:
        // The line end itself was already added as characters of the field.
        if (eol) return;
        if (c == '"') {
          state = State::kQuoteInQuotedField;
        } else {
          add_char(c);
        }
        return;
      case State::kQuoteInQuotedField:
        if (!eol && c == '"') {
          add_char(c);
          state = State::kInQuotedField;
        } else if (!eol && c == ',') {
          save_field();
          state = State::kStartField;
        } else if (eol || newline) {
          save_field();
          state = eol ? State::kStartRecord : State::kEatLineEnd;
        } else if (!options_.strict) {
          add_char(c);
          state = State::kInField;
        } else {
          throw FormatError(
              fmt::format("CSV line {}: ',' expected after a closing '\"', got '{}'", line_, c));
        }
        return;
      case State::kEatLineEnd:
        if (eol) {
          state = State::kStartRecord;
        } else if (!newline) {
          // Lines are split at every line end, so nothing can follow one here.
          throw FormatError(fmt::format("CSV line {}: text after the line end", line_));
        }
        return;
    }
  };

  do {
    if (pos_ >= text_.size()) {
      // Only an open quoted field carries a row past the end of the text.
      if (options_.strict)
        throw FormatError(fmt::format(
            "CSV text ends inside a quoted field of the row that starts on line {}", first_line));
      save_field();
      return row;
    }
    std::size_t end = line_end(text_, pos_);
    ++line_;
    for (std::size_t i = pos_; i < end; ++i) process(text_[i], false);
    process('\0', true);
    pos_ = end;
  } while (state != State::kStartRecord);
  return row;
}

std::vector<Row> read_all(std::string_view text, ReaderOptions options) {
  Reader reader(text, options);
  std::vector<Row> rows;
  while (auto row = reader.next()) rows.push_back(std::move(*row));
  return rows;
}

}  // namespace stelvo::common::csv
