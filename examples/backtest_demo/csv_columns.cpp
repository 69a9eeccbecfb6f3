#include "csv_columns.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "stelvo/common/json.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/csv_bars.hpp"
#include "stelvo/data/csv_series.hpp"

namespace stelvo::examples::backtest_demo {

namespace {

namespace bt = platform::backtest_engine;
namespace csv = data::csv_bars;
namespace text = common::text;
using common::json::Json;

// A record of a file's head and the line it starts on (counted from 1).
struct HeadRecord {
  std::size_t line = 0;
  std::vector<std::string> cells;
};

// The first `limit` records of a CSV file (the header first) with their lines, read from its
// head; blank lines are skipped.
std::vector<HeadRecord> head_records(const std::string& path, const std::string& delimiter,
                                     const std::string& encoding, std::size_t limit) {
  std::vector<HeadRecord> records;
  try {
    const csv::detail::DecodedFile file(path, encoding, std::size_t{64} << 10);
    std::string_view head = file.text();
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    csv::detail::RecordReader reader(head, delimiter);
    std::vector<std::string> cells;
    std::size_t line = 1;
    std::size_t start = 0;
    while (records.size() < limit && reader.next(cells)) {
      if (!cells.empty()) records.push_back({line, cells});
      // The line ends the record held: LF, CR, or the two together counted once.
      const std::string_view record = head.substr(start, reader.position() - start);
      for (std::size_t i = 0; i < record.size(); ++i) {
        if (record[i] == '\n' || (record[i] == '\r' && (i + 1 == record.size() || record[i + 1] != '\n'))) {
          ++line;
        }
      }
      start = reader.position();
    }
  } catch (const std::exception&) {
    // Nothing to show from a file that cannot be read; its own error says why.
  }
  return records;
}

// A header cell as detection compares it: lower-cased, blanks around it removed.
std::string normalised(std::string_view cell) {
  return std::string(text::ascii_trim(text::ascii_lower(cell)));
}

// Whether a header cell is one of the names detection knows for a role (`aliases`).
bool named_as(std::string_view cell, std::span<const std::string_view> aliases) {
  return std::ranges::find(aliases, normalised(cell)) != aliases.end();
}

// Header names detection knows, as a message lists them: "volume, vol, v".
std::string alias_text(std::initializer_list<std::span<const std::string_view>> lists) {
  std::vector<std::string_view> names;
  for (const auto& list : lists) names.insert(names.end(), list.begin(), list.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

bool is_set(const std::optional<std::string>& name) { return name && !name->empty(); }

// A --column-mapping text giving `entries` (key, column name as the header writes it), in
// the quoted form messages show texts in: names from the file go through the quoting rule.
std::string mapping_example(std::span<const std::pair<std::string_view, std::string>> entries) {
  std::vector<std::string> members;
  for (const auto& [key, name] : entries) {
    members.push_back(fmt::format(
        "\"{}\": {}", key, Json(name).dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  return text::quoted(fmt::format("{{{}}}", fmt::join(members, ", ")));
}

// The mapping's entries in the order of its keys, the price left out where it is the close.
std::vector<std::pair<std::string_view, std::string>> mapping_entries(const csv::CSVColumnMapping& m) {
  std::vector<std::pair<std::string_view, std::string>> entries{{"timestamp", m.timestamp}};
  const std::pair<std::string_view, const std::optional<std::string>*> named[] = {
      {"price", &m.price}, {"open", &m.open},     {"high", &m.high},     {"low", &m.low},
      {"close", &m.close}, {"volume", &m.volume}, {"symbol", &m.symbol}};
  for (const auto& [key, name] : named) {
    if (!is_set(*name) || (key == "price" && m.close == *name)) continue;
    entries.emplace_back(key, **name);
  }
  return entries;
}

// `m` with a close detection only guessed (the first column of numbers, not named as a
// price) left to the user ("<column>"). Every other column it reads stays, so the mapping
// shown drops none of them.
csv::CSVColumnMapping close_left_to_user(csv::CSVColumnMapping m) {
  if (!is_set(m.close) && is_set(m.price) && !named_as(*m.price, csv::detail::kPriceAliases)) {
    m.price.reset();
    m.close = "<column>";
  }
  return m;
}

// `m` with its close left to the user ("<column>") where it names no close, or only one
// detection guessed.
csv::CSVColumnMapping with_close_to_name(csv::CSVColumnMapping m) {
  m = close_left_to_user(std::move(m));
  if (!is_set(m.close) && !is_set(m.price)) m.close = "<column>";
  return m;
}

// A header cell as a role's name is looked for in it: normalised, and without the angle
// brackets of AmiBroker and MetaTrader exports ("<OPEN>" is "open").
std::string bare(std::string_view cell) {
  std::string name = normalised(cell);
  if (name.size() > 2 && name.front() == '<' && name.back() == '>') name = name.substr(1, name.size() - 2);
  return name;
}

// The mapping a hint offers where the reading's close is not a column named as one
// (detection took the first column of numbers, or a mapping names an open, high or low
// only), so that following it drops no column: the time, the symbol and every role read
// now; the column the closes were taken from in the role its name gives (the open where it
// holds "open": "Open Price", "<OPEN>", "Opening"); and each other header cell that a
// role's name places, brackets aside. The names placed, some of them guesses: a close is a
// name detection knows or holds "close" or "last" or "closing" (not "prev" or "adj") or is "ltp"; an
// open holds "open" (not "open int…"); a high holds "high" or is "max"; a low holds "low"
// or is "min"; a volume is a name detection knows, else holds "volume", else is
// "turnover" (a tick count, "tickvol", is never taken); a symbol is a name detection
// knows. Where no close is placed it is left to the user ("<column>").
csv::CSVColumnMapping placed_mapping(csv::CSVColumnMapping m, const std::vector<std::string>& header) {
  const auto holds = [](const std::string& name, std::string_view part) {
    return name.find(part) != std::string::npos;
  };
  const auto known = [](const std::string& name, std::span<const std::string_view> aliases) {
    return std::ranges::find(aliases, name) != aliases.end();
  };
  if (!is_set(m.close) && is_set(m.price) && !named_as(*m.price, csv::detail::kPriceAliases)) {
    const std::string taken = bare(*m.price);
    if (!is_set(m.open) && holds(taken, "open") && !holds(taken, "int")) m.open = m.price;
    m.price.reset();
  }
  std::vector<std::string> used = {m.timestamp};
  for (const auto* field : {&m.price, &m.open, &m.high, &m.low, &m.close, &m.volume, &m.symbol}) {
    if (is_set(*field)) used.push_back(**field);
  }
  const auto place = [&](std::optional<std::string>& field, const auto& fits) {
    if (is_set(field)) return;
    for (const auto& cell : header) {
      if (cell.empty() || std::ranges::find(used, cell) != used.end() || !fits(bare(cell))) continue;
      field = cell;
      used.push_back(cell);
      return;
    }
  };
  if (!is_set(m.price)) {
    place(m.close, [&](const std::string& n) { return known(n, csv::detail::kCloseAliases); });
    place(m.close, [&](const std::string& n) {
      return ((holds(n, "close") || holds(n, "closing") || holds(n, "last")) && !holds(n, "prev") && !holds(n, "adj")) ||
             n == "ltp";
    });
  }
  place(m.open, [&](const std::string& n) { return holds(n, "open") && !holds(n, "int"); });
  place(m.high, [&](const std::string& n) { return holds(n, "high") || n == "max"; });
  place(m.low, [&](const std::string& n) { return holds(n, "low") || n == "min"; });
  place(m.volume, [&](const std::string& n) { return known(n, csv::detail::kVolumeAliases); });
  place(m.volume, [&](const std::string& n) { return holds(n, "volume") && !holds(n, "tick"); });
  place(m.volume, [&](const std::string& n) { return n == "turnover"; });
  place(m.symbol, [&](const std::string& n) { return known(n, csv::detail::kSymbolAliases); });
  if (!is_set(m.close) && !is_set(m.price)) m.close = "<column>";
  return m;
}

// The mapping detection's alias lists give a header, without the time column (`timestamp`
// stands in for it) and without probing any row: the price, open, high, low, close, volume
// and symbol named so, the price taken for the close where no close is named.
csv::CSVColumnMapping named_roles(const std::vector<std::string>& header, std::string timestamp) {
  csv::CSVColumnMapping m("_", "_");
  m.timestamp = std::move(timestamp);
  m.price.reset();
  const std::pair<std::span<const std::string_view>, std::optional<std::string>*> roles[] = {
      {csv::detail::kPriceAliases, &m.price}, {csv::detail::kOpenAliases, &m.open},
      {csv::detail::kHighAliases, &m.high},   {csv::detail::kLowAliases, &m.low},
      {csv::detail::kCloseAliases, &m.close}, {csv::detail::kVolumeAliases, &m.volume},
      {csv::detail::kSymbolAliases, &m.symbol}};
  for (const auto& cell : header) {
    if (cell == m.timestamp) continue;
    for (const auto& [aliases, field] : roles) {
      if (!*field && named_as(cell, aliases)) {
        *field = cell;
        break;
      }
    }
  }
  if (!m.close && m.price) {
    m.close = m.price;
    m.price.reset();
  }
  return m;
}

// The line for a file whose volumes are not read: none detection knows, or the mapping
// names none.
std::string no_volume_line(const std::string& path, bool mapped) {
  if (mapped) {
    return fmt::format(
        "The column mapping (--column-mapping) names no volume column of {}: every volume counts "
        "as 0, and volume-based strategies do not trade. To read one, name it in the mapping "
        "(key volume).",
        text::quoted(path));
  }
  return fmt::format(
      "{} has no volume column that detection knows ({}): every volume counts as 0, and "
      "volume-based strategies do not trade. To read one, name it with --column-mapping (key "
      "volume).",
      text::quoted(path), alias_text({csv::detail::kVolumeAliases}));
}

// Whether a line holds the names of a header: a cell naming a time (a time name whole, or
// one holding "date" or "time") and one naming a price (a price, open, high, low or close
// name whole, or one holding "price", "close", "open", "high", "low" or "rate").
bool holds_column_names(const std::vector<std::string>& cells) {
  bool time = false, price = false;
  for (const auto& cell : cells) {
    const std::string name = normalised(cell);
    const auto holds = [&](std::initializer_list<std::string_view> parts) {
      return std::any_of(parts.begin(), parts.end(),
                         [&](std::string_view part) { return name.find(part) != std::string::npos; });
    };
    time = time || named_as(name, csv::detail::kTimeAliases) || holds({"date", "time"});
    price = price || named_as(name, csv::detail::kPriceAliases) ||
            named_as(name, csv::detail::kOpenAliases) || named_as(name, csv::detail::kHighAliases) ||
            named_as(name, csv::detail::kLowAliases) || named_as(name, csv::detail::kCloseAliases) ||
            holds({"price", "close", "open", "high", "low", "rate"});
  }
  return time && price;
}

// Refuses a file whose header lies below title lines ("OGDC Historical Data", "Exported
// …"): its first line names no time and no price, and a later line among the first 20
// does. A mapping cannot help: the reader takes the first line for the header.
void check_title_lines(const std::vector<HeadRecord>& records, const std::string& path) {
  if (records.size() < 2 || holds_column_names(records[0].cells)) return;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const HeadRecord& header = records[r];
    if (header.cells.size() < 2 || !holds_column_names(header.cells)) continue;
    const std::size_t above = header.line - 1;
    throw std::invalid_argument(fmt::format(
        "The first line of {} is no header: {}. Line {} holds the names of the columns ({}): "
        "remove the {} above it, so that the names come first, and run again.",
        text::quoted(path), text::quoted_list(records[0].cells), header.line,
        text::quoted_list(header.cells), above == 1 ? std::string("line") : fmt::format("{} lines", above)));
  }
}

// Refuses a file whose first line reads as data (a cell is a date or a date-time, or every
// filled cell a number): the reader takes the first line for the header, so that row would
// be lost, and a mapping could only name its values.
void check_header_line(const std::vector<std::string>& first, const std::string& path,
                       const std::string& delimiter) {
  bool filled = false, numbers = true, time = false;
  for (const auto& raw : first) {
    const std::string_view cell = text::ascii_trim(raw);
    if (cell.empty()) continue;
    filled = true;
    numbers = numbers && csv::detail::read_number(cell).has_value();
    time = time || csv::detail::parse_utc_time(cell).has_value();
  }
  if (!filled || (!numbers && !time)) return;
  const std::vector<std::string> example = {"Date", "Open", "High", "Low", "Close", "Volume"};
  throw std::invalid_argument(fmt::format(
      "The first line of {} looks like data, not a header: {}{}. The reader takes the first "
      "line for the names of the columns, so that row would not be read, and a mapping "
      "(--column-mapping) can only name columns a header names. Add a header line naming "
      "the columns, for example {}.",
      text::quoted(path), text::quoted_list(first),
      time ? ", a cell of which reads as a time" : ", every cell a number",
      fmt::join(example, delimiter)));
}

// The line for closes read from a column not named as a close or a price: `why` says why
// (no such column, or none mapped), `taken` is the column, `how` what it is, `reading` the
// mapping the run reads with, shown with its close left to the user.
std::string closes_taken_line(const std::string& why, const std::string& taken, const std::string& how,
                              const csv::CSVColumnMapping& reading, const std::vector<std::string>& header) {
  return fmt::format(
      "{}: the closes are read from {}, {}. To read another, name it with --column-mapping, "
      "e.g. {}; the columns are {}.",
      why, text::quoted(taken), how, mapping_example(mapping_entries(placed_mapping(reading, header))),
      text::quoted_list(header));
}

// Checks a mapping given with --column-mapping against the header, and returns what the
// reading with it will not show: closes read from an open, high or low, no volume.
std::vector<std::string> settle_given(const csv::CSVColumnMapping& m, const std::vector<std::string>& header,
                                      const std::string& path) {
  const std::string file = text::quoted(path);
  const std::vector<std::string> columns = csv::detail::column_names(header);
  const auto check = [&](std::string_view key, const std::string& name) {
    if (std::find(columns.begin(), columns.end(), name) != columns.end()) return;
    std::string near;
    for (const auto& column : columns) {
      if (normalised(column) == normalised(name)) near = fmt::format(" (it has {})", text::quoted(column));
    }
    throw std::invalid_argument(fmt::format(
        "The column mapping (--column-mapping) names the column {} for {}, which the header "
        "of {} does not have{}. The header's columns are {}; a mapping names them exactly "
        "as written, case and blanks included.",
        text::quoted(name), key, file, near, text::quoted_list(columns)));
  };
  check("timestamp", m.timestamp);
  for (const auto& [key, name] : mapping_entries(m)) {
    if (key != "timestamp") check(key, name);
  }
  std::vector<std::string> said;
  // Without a close or a price the reader takes the open, else the high, else the low.
  if (!is_set(m.close) && !is_set(m.price)) {
    for (const auto* name : {&m.open, &m.high, &m.low}) {
      if (!is_set(*name)) continue;
      said.push_back(closes_taken_line(
          fmt::format("The column mapping (--column-mapping) names no close or price column of {}", file),
          **name, fmt::format("the {} column", name == &m.open ? "open" : name == &m.high ? "high" : "low"),
          m, header));
      break;
    }
  }
  if (!is_set(m.volume)) {
    const bool volume_named = std::any_of(header.begin(), header.end(), [](const std::string& cell) {
      return named_as(cell, csv::detail::kVolumeAliases);
    });
    said.push_back(no_volume_line(path, volume_named));
  }
  return said;
}

// The names in a list as a sentence writes them: "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += text::quoted(names[i]);
  }
  return out;
}

// Whether the file holds nothing but blanks.
bool blank_file(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > 4096) return false;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return std::isspace(c); });
}

// The hint for a header detection finds no time column in, where a later line names it:
// the newer exports of a finance library write three header lines, "Price,Close,High,…",
// "Ticker,OGDC.KA,…" and "Date,,,,,", whose first names the times' column "Price". Nothing
// when no line among the first few names one column alone with a time name.
std::optional<std::string> later_time_name_hint(const std::vector<HeadRecord>& records) {
  if (records.empty()) return std::nullopt;
  const auto& header = records[0].cells;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& cells = records[r].cells;
    std::size_t filled = 0, at = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (!text::ascii_trim(cells[i]).empty()) {
        ++filled;
        at = i;
      }
    }
    if (filled != 1 || at >= header.size() || header[at].empty() ||
        !named_as(cells[at], csv::detail::kTimeAliases)) {
      continue;
    }
    const std::string column = csv::detail::column_names(header)[at];
    const csv::CSVColumnMapping m = with_close_to_name(named_roles(header, column));
    const std::size_t last = records[r].line;
    return fmt::format(
        "hint: line {} names the times {} in the column the first line names {} (the header "
        "runs over several lines): read the file with --column-mapping {}; {} then left out "
        "as rows whose time does not read.",
        last, text::quoted(cells[at]), text::quoted(column), mapping_example(mapping_entries(m)),
        last == 2 ? std::string("line 2 is")
                  : fmt::format("lines 2 {} {} are", last == 3 ? "and" : "to", last));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> settle_columns(bt::BacktestConfig& backtest) {
  const std::string& path = *backtest.csv_path;
  const std::string file = text::quoted(path);
  const auto records = head_records(path, backtest.csv_delimiter, backtest.csv_encoding, 20);
  if (records.empty()) return {};  // the reader's own failure says why
  check_title_lines(records, path);
  const std::vector<std::string>& header = records[0].cells;
  check_header_line(header, path, backtest.csv_delimiter);
  if (backtest.csv_column_mapping) return settle_given(*backtest.csv_column_mapping, header, path);

  // Detection, with the time column's whole-name rule.
  std::vector<std::string> said;
  const std::vector<std::string> none;
  csv::CSVColumnMapping m =
      csv::detail::detect_mapping(header, records.size() > 1 ? records[1].cells : none, true);
  // The close the reader takes: the close, else the price, else the open, high or low.
  std::optional<std::string> taken;
  std::string how;
  if (!is_set(m.close) && !(is_set(m.price) && named_as(*m.price, csv::detail::kPriceAliases))) {
    if (is_set(m.price)) {
      taken = m.price;
      how = "the first column of numbers";
    } else {
      for (const auto* name : {&m.open, &m.high, &m.low}) {
        if (is_set(*name)) {
          taken = *name;
          how = fmt::format("its {} column", name == &m.open ? "open" : name == &m.high ? "high" : "low");
          break;
        }
      }
    }
  }
  if (taken) {
    // A header cell that holds "close" without being a close name ("Close Price") is named:
    // the user may take it for the close the run reads.
    std::string near;
    for (const auto& cell : header) {
      if (normalised(cell).find("close") != std::string::npos) {
        near = fmt::format(" ({} is not one of these names)", text::quoted(cell));
        break;
      }
    }
    said.push_back(closes_taken_line(
        fmt::format("{} has no column named close or price ({}){}", file,
                    alias_text({csv::detail::kCloseAliases, csv::detail::kPriceAliases}), near),
        *taken, how, m, header));
  }
  if (!is_set(m.volume)) said.push_back(no_volume_line(path, false));
  backtest.csv_column_mapping = std::move(m);
  return said;
}

std::vector<std::string> check_series_columns(const bt::CsvRunBars& bars, const bt::BacktestConfig& backtest,
                                              bool mapping_given) {
  const std::string file = text::quoted(*backtest.csv_path);
  std::vector<std::string> said;
  const auto values = [](const csv::detail::SeriesColumnNote& found) {
    return fmt::format("its first values are {}", text::quoted_list(found.values));
  };
  if (mapping_given) {
    for (const auto& found : bars.series_columns) {
      said.push_back(fmt::format(
          "The column mapping (--column-mapping) names no symbol column, and the column {} of "
          "{} names series ({}): its rows run as one series. To run each series apart, name "
          "that column in the mapping (key symbol).",
          text::quoted(found.column), file, values(found)));
    }
    return said;
  }
  if (bars.series_columns.empty()) return said;
  // The most symbol-like column is offered as the symbol; the first of equals.
  const auto& series = bars.series_columns;
  const auto best = std::max_element(series.begin(), series.end(), [](const auto& a, const auto& b) {
    return a.likeness < b.likeness;
  });
  csv::CSVColumnMapping with_symbol = *backtest.csv_column_mapping;
  with_symbol.symbol = best->column;
  with_symbol = placed_mapping(std::move(with_symbol), bars.columns);
  const std::string example = mapping_example(mapping_entries(with_symbol));
  const std::string detection = alias_text({csv::detail::kSymbolAliases});
  if (series.size() == 1) {
    throw std::invalid_argument(fmt::format(
        "The CSV file {} has no symbol column that detection knows ({}), but its column {} "
        "names series ({}): run as one series, their rows would merge. To run each series "
        "apart, name that column as the symbol with --column-mapping, e.g. --column-mapping "
        "{}; when the rows are one series after all, give that mapping without \"symbol\".",
        file, detection, text::quoted(best->column), values(*best), example));
  }
  std::vector<std::string> each;
  for (const auto& found : series) {
    each.push_back(fmt::format("{} ({})", text::quoted(found.column), values(found)));
  }
  std::vector<std::string> others;
  for (const auto& found : series) {
    if (found.column != best->column) others.push_back(found.column);
  }
  throw std::invalid_argument(fmt::format(
      "The CSV file {} has no symbol column that detection knows ({}), but its columns {} name "
      "series: run as one series, their rows would merge. To run each series apart, name the "
      "most symbol-like of them, {}, as the symbol with --column-mapping, e.g. --column-mapping "
      "{} ({} then {} not read); when the rows are one series after all, give that mapping "
      "without \"symbol\".",
      file, detection, fmt::join(each, ", "), text::quoted(best->column), example, name_list(others),
      others.size() == 1 ? "is" : "are"));
}

// Whether `cell` is a time of day as exports write it: hours, ":", minutes, and optionally
// ":" seconds with a fraction ("9:32", "09:32:00", "09:32:00.500").
bool time_of_day(std::string_view cell) {
  const std::string_view t = text::ascii_trim(cell);
  const auto digits = [&](std::size_t from, std::size_t to) {
    return from < to && to <= t.size() &&
           std::all_of(t.begin() + static_cast<std::ptrdiff_t>(from), t.begin() + static_cast<std::ptrdiff_t>(to),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto colon = t.find(':');
  if (colon == std::string_view::npos || colon > 2 || !digits(0, colon) || !digits(colon + 1, colon + 3)) {
    return false;
  }
  std::size_t at = colon + 3;
  if (at < t.size() && t[at] == ':') {
    if (!digits(at + 1, at + 3)) return false;
    at += 3;
    if (at < t.size() && t[at] == '.') {
      if (!digits(at + 1, t.size())) return false;
      at = t.size();
    }
  }
  return at == t.size();
}

// Whether every value is the English name of a weekday or a month, whole or in three
// letters, in any letter case ("Mon", "Tuesday", "SEP"): a column of the calendar, which
// names no series even where its values never share a day.
bool calendar_names(const std::vector<std::string>& values) {
  static constexpr std::string_view kNames[] = {
      "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
      "january", "february", "march", "april", "may", "june", "july", "august",
      "september", "october", "november", "december"};
  return !values.empty() && std::ranges::all_of(values, [](const std::string& value) {
    const std::string name = normalised(value);
    return std::ranges::any_of(kNames, [&](std::string_view full) {
      return name == full || (name.size() == 3 && full.starts_with(name)) || (name == "sept");
    });
  });
}

std::optional<std::string> unread_columns_line(const bt::CsvRunBars& bars, const bt::BacktestConfig& backtest) {
  const auto& plan = bars.plan;
  const auto& unread = bars.unread_columns;
  // The open, high and low no column gives: none planned, or the one planned left unread
  // for its number form.
  const auto given = [&](std::ptrdiff_t at) {
    return at >= 0 && std::ranges::find(unread, bars.columns[static_cast<std::size_t>(at)]) == unread.end();
  };
  std::vector<std::string_view> absent;
  for (const auto& [role, at] : {std::pair<std::string_view, std::ptrdiff_t>{"open", plan.open},
                                 {"high", plan.high},
                                 {"low", plan.low}}) {
    if (!given(at)) absent.push_back(role);
  }
  if (unread.empty() && absent.empty()) return std::nullopt;
  std::vector<std::string> parts;
  if (!unread.empty()) {
    parts.push_back(fmt::format("the column{} {} {} not read", unread.size() == 1 ? "" : "s",
                                name_list(unread), unread.size() == 1 ? "is" : "are"));
  }
  if (!absent.empty()) {
    std::vector<std::string> roles;
    for (const auto role : absent) roles.push_back(fmt::format("the {}", role));
    std::string listed = roles[0];
    for (std::size_t i = 1; i < roles.size(); ++i) listed += (i + 1 == roles.size() ? " or " : ", ") + roles[i];
    parts.push_back(fmt::format("no column gives {}, so the close stands in for {} on every bar", listed,
                                absent.size() == 1 ? "it" : "them"));
  }
  // The mapping the run reads with and every unread column a role's name places
  // (placed_mapping), as an example; never a column left unread for its number forms,
  // which no mapping reads: it is to be exported in one form.
  std::vector<std::string> mixed;  // read for a role, left unread for its number forms
  for (std::size_t i = 0; i < bars.columns.size() && i < plan.roles.size(); ++i) {
    if (plan.roles[i] != csv::detail::ColumnRole::unread && std::ranges::find(unread, bars.columns[i]) != unread.end()) {
      mixed.push_back(bars.columns[i]);
    }
  }
  csv::CSVColumnMapping example = *backtest.csv_column_mapping;
  for (auto* field : {&example.open, &example.high, &example.low, &example.volume}) {
    if (is_set(*field) && std::ranges::find(mixed, **field) != mixed.end()) field->reset();
  }
  // Unread columns whose first cells are numbers only in a form the reader does not take
  // ("3.09M", "1,234.5", "-0.52%"): no mapping reads them either.
  std::vector<std::string> unreadable;
  std::string unreadable_cell;
  // Unread columns of times of day ("09:32:00"), beside a time column of dates: the two
  // belong in one column.
  std::vector<std::string> clocks;
  std::string clock_cell;
  const auto head = head_records(*backtest.csv_path, backtest.csv_delimiter, backtest.csv_encoding, 6);
  for (const auto& column : unread) {
    if (std::ranges::find(mixed, column) != mixed.end()) continue;
    const auto at = static_cast<std::size_t>(std::ranges::find(bars.columns, column) - bars.columns.begin());
    std::string first;
    bool filled = false, plain = false, clock = true;
    for (std::size_t r = 1; r < head.size(); ++r) {
      if (at >= head[r].cells.size() || text::ascii_trim(head[r].cells[at]).empty()) continue;
      const std::string& cell = head[r].cells[at];
      filled = true;
      plain = plain || csv::detail::read_number(cell).has_value() || csv::detail::text_cell(cell);
      clock = clock && time_of_day(cell);
      if (first.empty()) first = cell;
    }
    if (filled && clock) {
      clocks.push_back(column);
      if (clock_cell.empty()) clock_cell = first;
    } else if (filled && !plain) {
      unreadable.push_back(column);
      if (unreadable_cell.empty()) unreadable_cell = first;
    }
  }
  std::vector<std::string> placed_names = bars.columns;
  std::erase_if(placed_names, [&](const std::string& c) {
    return std::ranges::find(mixed, c) != mixed.end() || std::ranges::find(unreadable, c) != unreadable.end() ||
           std::ranges::find(clocks, c) != clocks.end();
  });
  example = placed_mapping(std::move(example), placed_names);
  auto entries = mapping_entries(example);
  const bool guessed = std::ranges::any_of(entries, [&](const auto& e) {
    return std::ranges::find(unread, e.second) != unread.end();
  });
  const auto free = std::ranges::find_if(unread, [&](const std::string& c) {
    return std::ranges::find(placed_names, c) != placed_names.end();
  });
  if (!guessed && free != unread.end()) entries.emplace_back("<key>", *free);
  std::string to_read;
  if (guessed || free != unread.end() || !absent.empty()) {
    to_read = fmt::format(
        " To read a column, name it with --column-mapping under its key (open, high, low, close, "
        "price, volume or symbol) beside the columns read now, e.g. {}.",
        mapping_example(entries));
  }
  if (!unreadable.empty()) {
    to_read += fmt::format(" {} {} numbers only in a form the reader does not take, as {} shows "
                           "(a suffix such as K or M, a per cent sign or thousands separators), "
                           "which no mapping reads: to read {}, export {} as plain numbers.",
                           name_list(unreadable), unreadable.size() == 1 ? "holds" : "hold",
                           text::quoted(unreadable_cell), unreadable.size() == 1 ? "it" : "them",
                           unreadable.size() == 1 ? "its cells" : "their cells");
  }
  if (!clocks.empty()) {
    to_read += fmt::format(" {} {} times of day, as {} shows, which no mapping reads apart from "
                           "the dates: write each row's date and time as one ISO date-time in one "
                           "column (2025-06-02 09:30:00+05:00) and name it as the time (key "
                           "timestamp).",
                           name_list(clocks), clocks.size() == 1 ? "holds" : "hold",
                           text::quoted(clock_cell));
  }
  if (!mixed.empty()) {
    to_read += fmt::format(" {} {} numbers written in more than one form, which no mapping reads: "
                           "export {} in one form.",
                           name_list(mixed), mixed.size() == 1 ? "holds" : "hold",
                           mixed.size() == 1 ? "it" : "each");
  }
  // An unread column of two or more text values may name series whose rows never share a
  // day (companies on days of their own), which the rows cannot show: the mapping that
  // reads it as the symbol, beside every column read now.
  std::string series;
  for (const auto& found : bars.text_columns) {
    if (calendar_names(found.values)) continue;  // a weekday or month column names no series
    csv::CSVColumnMapping with_symbol = example;
    with_symbol.symbol = found.column;
    series += fmt::format(
        " The column {} holds text, its first values {}: if they name series, name it as "
        "\"symbol\", e.g. --column-mapping {}, and each runs apart.",
        text::quoted(found.column), text::quoted_list(found.values),
        mapping_example(mapping_entries(with_symbol)));
  }
  return fmt::format("{}: {}.{}{}", text::quoted(*backtest.csv_path), fmt::join(parts, "; "), to_read,
                     series);
}

// The hint for a time column of numbers that holds times of day (MetaStock's <TIME>, its
// daily rows all 000000) beside a column that names dates (<DTYYYYMMDD>, Date): on daily rows,
// the mapping that reads the dates as the times and places every other column; on rows of
// several times a day, to join date and time into one column. Dates written as yyyymmdd
// numbers must be rewritten as ISO dates either way, since a column of numbers is read as
// counts since 1970. Nothing where the time column is no time of day or no column names dates.
std::optional<std::string> date_column_hint(const std::vector<HeadRecord>& records,
                                            const std::string& time_column) {
  if (records.empty()) return std::nullopt;
  const std::vector<std::string>& header = records[0].cells;
  const std::string time_name = bare(time_column);
  if (time_name.find("time") == std::string::npos || time_name.find("date") != std::string::npos ||
      time_name.find("stamp") != std::string::npos) {
    return std::nullopt;
  }
  const auto date_at = std::ranges::find_if(header, [&](const std::string& cell) {
    const std::string name = bare(cell);
    return cell != time_column && (name.find("date") != std::string::npos || name.starts_with("dt"));
  });
  const auto time_at = std::ranges::find(header, time_column);
  if (date_at == header.end() || time_at == header.end()) return std::nullopt;
  const auto cell_of = [&](const HeadRecord& r, std::vector<std::string>::const_iterator at) {
    const auto i = static_cast<std::size_t>(at - header.begin());
    return i < r.cells.size() ? std::string(text::ascii_trim(r.cells[i])) : std::string();
  };
  bool daily = true;
  std::string first_time, first_date;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const std::string t = cell_of(records[r], time_at);
    if (first_time.empty()) first_time = t, first_date = cell_of(records[r], date_at);
    daily = daily && !t.empty() && t.find_first_not_of('0') == std::string::npos;
  }
  if (first_time.empty()) return std::nullopt;
  const bool yyyymmdd = first_date.size() == 8 && first_date.find_first_not_of("0123456789") == std::string::npos;
  const std::string iso = yyyymmdd ? fmt::format("{}-{}-{}", first_date.substr(0, 4), first_date.substr(4, 2),
                                                 first_date.substr(6, 2))
                                   : std::string("2025-06-02");
  const std::string rewrite =
      yyyymmdd ? fmt::format(", with its dates written as ISO dates ({}, not {}): a column of "
                             "numbers is read as counts since 1970",
                             iso, first_date)
               : std::string();
  if (!daily) {
    return fmt::format(
        "hint: the time column {} holds times of day ({}), and the dates stand in {}: write "
        "each row's date and time as one ISO date-time in one column ({} 09:30:00) and name it "
        "as the time with --column-mapping (key timestamp).",
        text::quoted(time_column), text::quoted(first_time), text::quoted(*date_at), iso);
  }
  const csv::CSVColumnMapping m = placed_mapping(named_roles(header, *date_at), header);
  return fmt::format(
      "hint: the time column {} holds times of day, {} on every row shown, and the dates stand "
      "in {}: the rows are days. Name that column as the time with --column-mapping, e.g. {}{}.",
      text::quoted(time_column), text::quoted(first_time), text::quoted(*date_at),
      mapping_example(mapping_entries(m)), rewrite);
}

// The hint for a file whose first line holds mostly numbers (a file exported without its
// header, MetaTrader's history, a closing-rate listing): its columns have no names for a
// mapping to give, so the way out is a header line.
std::optional<std::string> data_first_line_hint(const std::vector<HeadRecord>& records, const std::string& path) {
  if (records.empty()) return std::nullopt;
  std::vector<std::string> shown;
  std::size_t filled = 0, numbers = 0;
  for (const auto& cell : records[0].cells) {
    if (text::ascii_trim(cell).empty()) continue;
    ++filled;
    if (!csv::detail::read_number(cell)) continue;
    ++numbers;
    if (shown.size() < 3) shown.push_back(text::quoted(cell));
  }
  if (filled < 3 || numbers * 2 < filled) return std::nullopt;
  return fmt::format(
      "hint: the first line of {} holds numbers ({}, …), so it looks like data, not a header: add a "
      "header line that names the columns (Date,Open,High,Low,Close,Volume, with the file's "
      "separator), with the times written as ISO dates or date-times (2025-06-02, 2025-06-02 "
      "09:30:00+05:00).",
      text::quoted(path), fmt::join(shown, ", "));
}

[[noreturn]] void explain_csv_failure(const bt::BacktestConfig& backtest, bool window,
                                      std::vector<std::string>& notes) {
  const std::string path = *backtest.csv_path;
  if (blank_file(path)) {
    std::throw_with_nested(std::runtime_error(fmt::format(
        "The CSV file {} is empty: it holds no header and no rows.", text::quoted(path))));
  }
  const auto records = head_records(path, backtest.csv_delimiter, backtest.csv_encoding, 6);
  bool delimiter_hint = false;
  if (!records.empty() && records[0].cells.size() == 1) {
    const std::string& header = records[0].cells[0];
    for (const auto& [delimiter, shown] : {std::pair{";", "';'"}, std::pair{"\t", "$'\\t'"},
                                           std::pair{"|", "'|'"}}) {
      if (header.find(delimiter) == std::string::npos) continue;
      notes.push_back(fmt::format(
          "hint: the header of {} reads as one column, {}, which holds {}: when that separates "
          "the file's fields, give --delimiter {}.",
          text::quoted(path), text::quoted(header), text::quoted(delimiter), shown));
      delimiter_hint = true;
      break;
    }
  }
  try {
    throw;
  } catch (const std::exception& e) {
    const std::string_view message = e.what();
    if (window && message.starts_with("No bars for any of the symbols ") &&
        message.find("holds no PSX trading day of the file") != std::string_view::npos) {
      notes.push_back(
          "hint: the file has no bar on any day of the window (weekends and PSX holidays have "
          "none): widen it, or leave out --start and --end to run on the whole file.");
    } else if (window && message.starts_with("No bars for any of the symbols ") &&
               message.find("the file's bars of them run from ") != std::string_view::npos) {
      notes.push_back(
          "hint: give --start and --end inside the file's times, or leave them out to run on "
          "the whole file.");
    }
    const std::vector<std::string> header = records.empty() ? std::vector<std::string>{} : records[0].cells;
    const bool unnamed = std::ranges::find(header, "") != header.end();
    const bool no_time = message.starts_with("Could not auto-detect timestamp column");
    const auto later_time = no_time && !delimiter_hint ? later_time_name_hint(records) : std::nullopt;
    const auto data_first = no_time && !delimiter_hint && !later_time ? data_first_line_hint(records, path)
                                                                      : std::nullopt;
    if (later_time) {
      notes.push_back(*later_time);
    } else if (data_first) {
      notes.push_back(*data_first);
    } else if (!delimiter_hint && unnamed && no_time) {
      // A table saved with its index (pandas) leaves the index column's header cell empty;
      // the reader names such a column by its position.
      const auto position = static_cast<std::size_t>(std::ranges::find(header, "") - header.begin());
      const std::string column = csv::detail::column_names(header)[position];
      const csv::CSVColumnMapping m = with_close_to_name(named_roles(header, column));
      notes.push_back(fmt::format(
          "hint: the header's column {} has no name; the reader calls it {}. When it holds the "
          "times, name it so with --column-mapping, e.g. {}, or write a name for it in the "
          "header (Date).",
          position + 1, text::quoted(column), mapping_example(mapping_entries(m))));
    } else if (!delimiter_hint && message.find("Could not auto-detect ") != std::string_view::npos) {
      // The columns detection's names find, the time and the close left to the user where
      // detection found none.
      std::string timestamp = "<column>";
      if (!no_time) {
        for (const std::string_view alias : csv::detail::kTimeAliases) {
          const auto it = std::ranges::find_if(header, [&](const std::string& cell) {
            return normalised(cell).find(alias) != std::string::npos;
          });
          if (it != header.end()) {
            timestamp = *it;
            break;
          }
        }
      }
      const csv::CSVColumnMapping m = named_roles(header, timestamp);
      const bool any = is_set(m.open) || is_set(m.high) || is_set(m.low) || is_set(m.close) ||
                       is_set(m.volume) || is_set(m.symbol);
      notes.push_back(fmt::format(
          "hint: name the file's columns with --column-mapping, e.g. {} (keys: timestamp, price, "
          "open, high, low, close, volume, symbol), each as the header writes it.",
          any ? mapping_example(mapping_entries(with_close_to_name(m)))
              : std::string("'{\"timestamp\": \"Date\", \"close\": \"Close\"}'")));
    }
    if (message.find("codec can't decode") != std::string_view::npos) {
      std::ifstream in(path, std::ios::binary);
      char mark[2] = {};
      in.read(mark, 2);
      const bool utf16 = in.gcount() == 2 && ((mark[0] == '\xFF' && mark[1] == '\xFE') ||
                                               (mark[0] == '\xFE' && mark[1] == '\xFF'));
      notes.push_back(fmt::format(
          "hint: {} is not UTF-8 text{}: save it as UTF-8 (a spreadsheet's \"CSV UTF-8\") and "
          "run again.",
          text::quoted(path), utf16 ? " (it begins with the mark of UTF-16 text)" : ""));
    }
    // The time column the reading took: the mapping's, or detection's.
    const auto time_column = [&] {
      try {
        return csv::CSVDataProvider(path, backtest.csv_column_mapping, std::nullopt,
                                    backtest.csv_delimiter, backtest.csv_encoding)
            .column_mapping()
            .timestamp;
      } catch (const std::exception&) {
        return std::string();
      }
    };
    // No bar read because detection took the closes from a column of numbers that holds
    // none (no header cell is a close name, "<CLOSE>" included): the mapping that places
    // every column by its name.
    if (message.starts_with("No bars for any of the symbols ") &&
        message.find("has a close that reads as a positive number in the column ") != std::string_view::npos) {
      try {
        const auto m = csv::CSVDataProvider(path, std::nullopt, std::nullopt, backtest.csv_delimiter,
                                            backtest.csv_encoding)
                           .column_mapping();
        // The reading's closes were detection's guess, not a column a mapping named.
        const bool guessed = !backtest.csv_column_mapping || backtest.csv_column_mapping->price == m.price;
        if (guessed && !is_set(m.close) && is_set(m.price) && !named_as(*m.price, csv::detail::kPriceAliases) &&
            message.find("in the column " + text::quoted(*m.price)) != std::string_view::npos) {
          notes.push_back(fmt::format(
              "hint: the file has no column named close or price ({}), so the closes were taken "
              "from {}, the first column of numbers. Name the file's columns with "
              "--column-mapping, e.g. {}.",
              alias_text({csv::detail::kCloseAliases, csv::detail::kPriceAliases}), text::quoted(*m.price),
              mapping_example(mapping_entries(placed_mapping(m, header)))));
        }
      } catch (const std::exception&) {
        // Detection's own failure was said by the first error.
      }
    }
    if (message.starts_with("The time column ") &&
        message.find(" holds numbers, which count from 1970") != std::string_view::npos) {
      if (auto hint = date_column_hint(records, time_column())) notes.push_back(std::move(*hint));
    }
    if (message.starts_with("No valid timestamps found in CSV after parsing")) {
      const std::string column = time_column();
      std::vector<std::string> cells;
      const auto at = std::find(header.begin(), header.end(), column);
      for (std::size_t r = 1; r < records.size() && r < 4 && at != header.end(); ++r) {
        const auto i = static_cast<std::size_t>(at - header.begin());
        if (i < records[r].cells.size()) cells.push_back(text::quoted(records[r].cells[i]));
      }
      notes.push_back(fmt::format(
          "note: the time column {} of {} begins {}; the accepted forms are {}.", text::quoted(column),
          text::quoted(path),
          cells.empty() ? std::string("with no cell") : fmt::format("{}", fmt::join(cells, ", ")),
          csv::detail::kTimeForms));
    }
    throw;
  }
}

}  // namespace stelvo::examples::backtest_demo
