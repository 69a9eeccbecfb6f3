// backtest_demo, the main job (scripts/run.sh): a backtest of a strategy on a CSV file of
// bars, printed as a short report beside buy-and-hold. Runs offline on the shipped sample
// by default.
//
// The strategy is a built-in by its registry name or a plug-in (a ".so" file, or a module
// path under STELVO_STRATEGY_PATH), both resolved by strategy_import::load_strategy. Its
// --config is JSON text when it begins with "{", else a file's path
// (cli::args::load_json_text_or_file); --column-mapping is read as stelvo-paper reads its
// --config (cli::args::load_json_argument). Without --strategy and --config the run is the
// one this program has always made: dual_sma_momentum with a 30-bar fast and a 120-bar slow
// average.
//
// The bars are read once, before the strategy is built (load_csv_bars): the file settles the
// symbols when --symbols is not given (those of its symbol column, or its one series named
// after the file) and the days --start and --end leave open (those of the first and the
// last bar run), and the reading's warnings tell what it passed over. The columns are
// settled first (settle_columns): a first line that reads as data is refused, a given
// mapping is checked against the header, a detected one takes a whole time name before a
// part of one, and the lines after the reading's say where the closes come from when no
// column is named so, and what is not read. A column that names series in a file without
// a symbol column is never passed over unsaid (check_series_columns).
//
// Exit statuses: 0 after a run (and for --help), 2 for a command line the parser refuses,
// 1 for any other failure, written to standard error with every nested cause.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "result_files.hpp"
#include "run_folder.hpp"
#include "stelvo/cli/cli_args.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/csv_bars.hpp"
#include "stelvo/platform/backtest_engine.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/strategy_import.hpp"
#include "stelvo/trader_core/strategies/momentum.hpp"

namespace bt = stelvo::platform::backtest_engine;
namespace loader = stelvo::strategy_import;
using stelvo::common::json::Json;
namespace text = stelvo::common::text;

namespace {

constexpr const char* kDefaultStrategy = "dual_sma_momentum";
constexpr const char* kDefaultConfig = R"({"fast_period": 30, "slow_period": 120})";

// Runs `read` and names the option and its value in any error it throws.
template <class Read>
auto read_option(std::string_view option, const std::string& value, Read read) {
  try {
    return read();
  } catch (const std::exception& e) {
    throw std::invalid_argument(fmt::format("Invalid {} {}: {}", option, text::quoted(value), e.what()));
  }
}

// The day an option names: YYYY-MM-DD, a real date.
void check_day(std::string_view option, const std::optional<std::string>& value) {
  if (!value) return;
  read_option(option, *value, [&] {
    const auto day = stelvo::common::datetime::DateTime::fromisoformat(*value);
    if (value->size() != 10 || day.is_aware()) {
      throw std::invalid_argument("give a day as YYYY-MM-DD");
    }
    return day;
  });
}

std::string registry_names() {
  auto names = loader::list_strategies();
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

// A built-in by its registry name, else a plug-in file or module path (load_strategy).
// The configuration's members are the class's named options; a plug-in file's class may
// be chosen by "class_name".
loader::LoadedStrategy load(const std::string& spec, const std::vector<std::string>& symbols,
                            const Json& config) {
  const std::filesystem::path path(spec);
  std::error_code error;
  if (loader::BUILTIN_STRATEGIES().find(text::lower(spec)) == nullptr &&
      std::filesystem::is_directory(path, error)) {
    throw std::invalid_argument(fmt::format(
        "Strategy {} is a folder, not a strategy: give a built-in strategy's name, a plug-in "
        "file (.so) or a module path a.b.Class.", text::quoted(spec)));
  }
  if (path.extension() == ".so" && !std::filesystem::exists(path, error)) {
    throw std::invalid_argument(fmt::format("Strategy file not found: {}",
                                            std::filesystem::absolute(path).string()));
  }
  try {
    return loader::load_strategy(spec, symbols, config);
  } catch (const stelvo::platform::errors::TypeError& e) {
    throw std::invalid_argument(
        fmt::format("Invalid configuration for {} (--config): {}", text::quoted(spec), e.what()));
  }
}

// The first `limit` records of a CSV file (the header first), read from its head.
std::vector<std::vector<std::string>> head_records(const std::string& csv, const std::string& delimiter,
                                                   const std::string& encoding, std::size_t limit) {
  namespace detail = stelvo::data::csv_bars::detail;
  std::vector<std::vector<std::string>> records;
  try {
    const detail::DecodedFile file(csv, encoding, std::size_t{64} << 10);
    std::string_view head = file.text();
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    detail::RecordReader reader(head, delimiter);
    std::vector<std::string> cells;
    while (records.size() < limit && reader.next(cells)) {
      if (!cells.empty()) records.push_back(cells);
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

// The header's names (known to detection) of the columns a run reads besides the time and
// the close.
struct OtherRole {
  std::string_view key;
  std::span<const std::string_view> aliases;
};
const OtherRole kOtherRoles[] = {{"open", stelvo::data::csv_bars::detail::kOpenAliases},
                                 {"high", stelvo::data::csv_bars::detail::kHighAliases},
                                 {"low", stelvo::data::csv_bars::detail::kLowAliases},
                                 {"volume", stelvo::data::csv_bars::detail::kVolumeAliases}};

// Header names detection knows, as a message lists them: "volume, vol, v".
std::string alias_text(std::initializer_list<std::span<const std::string_view>> lists) {
  std::vector<std::string_view> names;
  for (const auto& list : lists) names.insert(names.end(), list.begin(), list.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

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
std::vector<std::pair<std::string_view, std::string>> mapping_entries(
    const stelvo::data::csv_bars::CSVColumnMapping& m) {
  std::vector<std::pair<std::string_view, std::string>> entries{{"timestamp", m.timestamp}};
  const std::pair<std::string_view, const std::optional<std::string>*> named[] = {
      {"price", &m.price}, {"open", &m.open},     {"high", &m.high},     {"low", &m.low},
      {"close", &m.close}, {"volume", &m.volume}, {"symbol", &m.symbol}};
  for (const auto& [key, name] : named) {
    if (!*name || (*name)->empty() || (key == "price" && m.close == *name)) continue;
    entries.emplace_back(key, **name);
  }
  return entries;
}

// The line for a file whose volumes are not read.
std::string no_volume_line(const std::string& csv) {
  return fmt::format(
      "{} has no volume column that detection knows ({}): every volume counts as 0, and "
      "volume-based strategies do not trade. To read one, name it with --column-mapping (key "
      "volume).",
      text::quoted(csv), alias_text({stelvo::data::csv_bars::detail::kVolumeAliases}));
}

// Refuses a file whose first line reads as data (a cell is a date or a date-time, or every
// filled cell a number): the reader takes the first line for the header, so that row would
// be lost, and a mapping could only name its values.
void check_header_line(const std::vector<std::string>& first, const std::string& csv,
                       const std::string& delimiter) {
  namespace detail = stelvo::data::csv_bars::detail;
  bool filled = false, numbers = true, time = false;
  for (const auto& raw : first) {
    const std::string_view cell = text::ascii_trim(raw);
    if (cell.empty()) continue;
    filled = true;
    numbers = numbers && detail::read_number(cell).has_value();
    time = time || detail::parse_utc_time(cell).has_value();
  }
  if (!filled || (!numbers && !time)) return;
  const std::vector<std::string> example = {"Date", "Open", "High", "Low", "Close", "Volume"};
  throw std::invalid_argument(fmt::format(
      "The first line of {} looks like data, not a header: {}{}. The reader takes the first "
      "line for the names of the columns, so that row would not be read, and a mapping "
      "(--column-mapping) can only name columns a header names. Add a header line naming "
      "the columns, for example {}.",
      text::quoted(csv), text::quoted_list(first),
      time ? ", a cell of which reads as a time" : ", every cell a number",
      fmt::join(example, delimiter)));
}

// The line for closes read from a column not named as a close or a price: `why` says why
// (no such column, or none mapped), `taken` is the column, `how` what it is.
std::string closes_taken_line(const std::string& why, const std::string& taken,
                              const std::string& how, const std::string& timestamp,
                              const std::vector<std::string>& header) {
  const std::pair<std::string_view, std::string> example[] = {{"timestamp", timestamp},
                                                              {"close", "<column>"}};
  return fmt::format(
      "{}: the closes are read from {}, {}. To read another, name it with --column-mapping, "
      "e.g. {}; the columns are {}.",
      why, text::quoted(taken), how, mapping_example(example), text::quoted_list(header));
}

// Settles the columns a run reads from the file before it is read, and returns the lines
// that say what the reading will not show.
//
// A mapping given with --column-mapping must name columns of the header (as the reader
// takes it: a leading byte-order mark removed); the open, high, low and volume columns it
// leaves out that the header has under a name detection knows are said. Without one, the
// detected mapping is taken with one change: a header cell that is a time alias whole
// ("Date") is the time column before a cell that only contains one ("Stock Splits" holds
// "ts"). That mapping is handed to the reader. A close taken from a column not named as a
// close or a price (the first column of numbers, or the open, high or low) is said, and so
// is a file without a volume column.
std::vector<std::string> settle_columns(bt::BacktestConfig& backtest) {
  namespace csv = stelvo::data::csv_bars;
  const std::string& path = *backtest.csv_path;
  const std::string file = text::quoted(path);
  const auto records = head_records(path, backtest.csv_delimiter, backtest.csv_encoding, 2);
  std::vector<std::string> said;
  if (records.empty()) return said;  // the reader's own failure says why
  const std::vector<std::string>& header = records[0];
  check_header_line(header, path, backtest.csv_delimiter);
  std::vector<std::string> norm;
  for (const auto& cell : header) norm.push_back(normalised(cell));
  const auto set = [](const std::optional<std::string>& name) { return name && !name->empty(); };

  if (backtest.csv_column_mapping) {
    const auto& m = *backtest.csv_column_mapping;
    const std::vector<std::string> columns = csv::detail::column_names(header);
    const std::pair<const char*, const std::optional<std::string>*> named[] = {
        {"price", &m.price}, {"open", &m.open},     {"high", &m.high},
        {"low", &m.low},     {"close", &m.close},   {"volume", &m.volume},
        {"symbol", &m.symbol}};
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
    for (const auto& [key, name] : named) {
      if (set(*name)) check(key, **name);
    }
    std::vector<std::string> left_out;
    bool volume_left_out = false;
    for (const auto& role : kOtherRoles) {
      const auto* given = role.key == "open"   ? &m.open
                          : role.key == "high" ? &m.high
                          : role.key == "low"  ? &m.low
                                               : &m.volume;
      if (set(*given)) continue;
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (std::find(role.aliases.begin(), role.aliases.end(), norm[i]) == role.aliases.end()) continue;
        const bool mapped = header[i] == m.timestamp ||
                            std::any_of(std::begin(named), std::end(named), [&](const auto& n) {
                              return set(*n.second) && **n.second == header[i];
                            });
        if (mapped) continue;
        left_out.push_back(fmt::format("{} ({})", text::quoted(header[i]), role.key));
        volume_left_out = volume_left_out || role.key == "volume";
        break;
      }
    }
    if (!left_out.empty()) {
      said.push_back(fmt::format(
          "The column mapping (--column-mapping) leaves out the column{} {} of {}, which {} not "
          "read: an open, high or low left out takes the close, a volume counts as 0. Name "
          "{} in the mapping to read {}.",
          left_out.size() == 1 ? "" : "s", fmt::join(left_out, ", "), file,
          left_out.size() == 1 ? "is" : "are", left_out.size() == 1 ? "it" : "them",
          left_out.size() == 1 ? "it" : "them"));
    }
    // Without a close or a price the reader takes the open, else the high, else the low.
    if (!set(m.close) && !set(m.price)) {
      for (const auto* name : {&m.open, &m.high, &m.low}) {
        if (!set(*name)) continue;
        said.push_back(closes_taken_line(
            fmt::format("The column mapping (--column-mapping) names no close or price column of {}", file),
            **name,
            fmt::format("the {} column", name == &m.open ? "open" : name == &m.high ? "high" : "low"),
            m.timestamp, header));
        break;
      }
    }
    if (!set(m.volume) && !volume_left_out) said.push_back(no_volume_line(path));
    return said;
  }

  // Detection, with the time column's whole-name rule.
  const std::vector<std::string> none;
  csv::CSVColumnMapping m =
      csv::detail::detect_mapping(header, records.size() > 1 ? records[1] : none, true);
  const auto price_alias = [&](const std::optional<std::string>& name) {
    return set(name) && named_as(*name, csv::detail::kPriceAliases);
  };
  // The close the reader takes: the close, else the price, else the open, high or low.
  std::optional<std::string> taken;
  std::string how;
  if (!set(m.close) && !price_alias(m.price)) {
    if (set(m.price)) {
      taken = m.price;
      how = "the first column of numbers";
    } else {
      for (const auto* name : {&m.open, &m.high, &m.low}) {
        if (set(*name)) {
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
        *taken, how, m.timestamp, header));
  }
  if (!set(m.volume)) said.push_back(no_volume_line(path));
  backtest.csv_column_mapping = std::move(m);
  return said;
}

// What the main job makes of a column that names series in a file read without a symbol
// column (CsvRunBars::series_columns): its rows would merge into one series. Without a
// mapping (`mapping_given`), the run is refused, naming the column, its first values and
// the mapping that reads it as the symbol; a mapping that leaves out the symbol is the
// user's choice (a one-series file may have a side column), said in the returned lines.
std::vector<std::string> check_series_columns(const bt::CsvRunBars& bars,
                                              const bt::BacktestConfig& backtest,
                                              bool mapping_given) {
  namespace csv = stelvo::data::csv_bars;
  const std::string file = text::quoted(*backtest.csv_path);
  std::vector<std::string> said;
  for (const auto& found : bars.series_columns) {
    const std::string values =
        fmt::format("its first values are {}", text::quoted_list(found.values));
    if (mapping_given) {
      said.push_back(fmt::format(
          "The column mapping (--column-mapping) names no symbol column, and the column {} of "
          "{} names series ({}): its rows run as one series. To run each series apart, name "
          "that column in the mapping (key symbol).",
          text::quoted(found.column), file, values));
      continue;
    }
    csv::CSVColumnMapping with_symbol = *backtest.csv_column_mapping;
    with_symbol.symbol = found.column;
    // A close detection only guessed (the first column of numbers) is left to the user.
    const auto& price = with_symbol.price;
    if (!with_symbol.close && price && !named_as(*price, csv::detail::kPriceAliases)) {
      with_symbol.price.reset();
      with_symbol.close = "<column>";
    }
    throw std::invalid_argument(fmt::format(
        "The CSV file {} has no symbol column that detection knows ({}), but its column {} "
        "names series ({}): run as one series, their rows would merge. To run each series "
        "apart, name that column as the symbol with --column-mapping, e.g. --column-mapping "
        "{}; when the rows are one series after all, give that mapping without \"symbol\".",
        file, alias_text({csv::detail::kSymbolAliases}), text::quoted(found.column), values,
        mapping_example(mapping_entries(with_symbol))));
  }
  return said;
}

// Whether the file holds nothing but blanks.
bool blank_file(const std::string& csv) {
  std::error_code error;
  const auto size = std::filesystem::file_size(csv, error);
  if (error || size > 4096) return false;
  std::ifstream in(csv, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return std::isspace(c); });
}

// What the main job adds to a failure to read the bars of `csv`: a line naming an empty
// file before the reader's message (as the exception, the message nested in it), and the
// notes printed after it: the delimiter a one-column header seems to hold, else for a
// header detection cannot map the --column-mapping option; for times that do not read the
// time column's first cells and the accepted forms; --start and --end when the window
// (`window`: one was given) left no bar; and for bytes that do not decode, UTF-8.
[[noreturn]] void explain_csv_failure(const bt::BacktestConfig& backtest, bool window,
                                      std::vector<std::string>& notes) {
  const std::string csv = *backtest.csv_path;
  if (blank_file(csv)) {
    std::throw_with_nested(std::runtime_error(fmt::format(
        "The CSV file {} is empty: it holds no header and no rows.", text::quoted(csv))));
  }
  const auto records = head_records(csv, backtest.csv_delimiter, backtest.csv_encoding, 4);
  bool delimiter_hint = false;
  if (!records.empty() && records[0].size() == 1) {
    const std::string& header = records[0][0];
    for (const auto& [delimiter, shown] : {std::pair{";", "';'"}, std::pair{"\t", "$'\\t'"},
                                           std::pair{"|", "'|'"}}) {
      if (header.find(delimiter) == std::string::npos) continue;
      notes.push_back(fmt::format(
          "hint: the header of {} reads as one column, {}, which holds {}: when that separates "
          "the file's fields, give --delimiter {}.",
          text::quoted(csv), text::quoted(header), text::quoted(delimiter), shown));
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
    const bool unnamed = !records.empty() && std::ranges::find(records[0], "") != records[0].end();
    if (!delimiter_hint && unnamed &&
        message.starts_with("Could not auto-detect timestamp column")) {
      // A table saved with its index (pandas) leaves the index column's header cell empty;
      // the reader names such a column by its position.
      namespace detail = stelvo::data::csv_bars::detail;
      const auto& header = records[0];
      const auto position =
          static_cast<std::size_t>(std::ranges::find(header, "") - header.begin());
      std::string close = "<column>";
      for (const auto& cell : header) {
        if (named_as(cell, detail::kCloseAliases) || named_as(cell, detail::kPriceAliases)) {
          close = cell;
          break;
        }
      }
      const std::string column = detail::column_names(header)[position];
      const std::pair<std::string_view, std::string> example[] = {{"timestamp", column},
                                                                  {"close", close}};
      notes.push_back(fmt::format(
          "hint: the header's column {} has no name; the reader calls it {}. When it holds the "
          "times, name it so with --column-mapping, e.g. {}, or write a name for it in the "
          "header (Date).",
          position + 1, text::quoted(column), mapping_example(example)));
    } else if (!delimiter_hint &&
               message.find("Could not auto-detect ") != std::string_view::npos) {
      notes.push_back(
          "hint: name the file's columns with --column-mapping, e.g. '{\"timestamp\": \"Date\", "
          "\"close\": \"Close\"}' (keys: timestamp, price, open, high, low, close, volume, "
          "symbol), each as the header writes it.");
    }
    if (message.find("codec can't decode") != std::string_view::npos) {
      std::ifstream in(csv, std::ios::binary);
      char mark[2] = {};
      in.read(mark, 2);
      const bool utf16 = in.gcount() == 2 && ((mark[0] == '\xFF' && mark[1] == '\xFE') ||
                                               (mark[0] == '\xFE' && mark[1] == '\xFF'));
      notes.push_back(fmt::format(
          "hint: {} is not UTF-8 text{}: save it as UTF-8 (a spreadsheet's \"CSV UTF-8\") and "
          "run again.",
          text::quoted(csv), utf16 ? " (it begins with the mark of UTF-16 text)" : ""));
    }
    if (std::string_view(e.what()).starts_with("No valid timestamps found in CSV after parsing")) {
      std::string column;
      try {
        column = stelvo::data::csv_bars::CSVDataProvider(csv, backtest.csv_column_mapping,
                                                         std::nullopt, backtest.csv_delimiter,
                                                         backtest.csv_encoding)
                     .column_mapping()
                     .timestamp;
      } catch (const std::exception&) {
      }
      std::vector<std::string> cells;
      if (!records.empty()) {
        const auto& header = records[0];
        const auto at = std::find(header.begin(), header.end(), column);
        for (std::size_t r = 1; r < records.size() && at != header.end(); ++r) {
          const auto i = static_cast<std::size_t>(at - header.begin());
          if (i < records[r].size()) cells.push_back(text::quoted(records[r][i]));
        }
      }
      notes.push_back(fmt::format(
          "note: the time column {} of {} begins {}; the accepted forms are {}.",
          text::quoted(column), text::quoted(csv),
          cells.empty() ? std::string("with no cell") : fmt::format("{}", fmt::join(cells, ", ")),
          stelvo::data::csv_bars::detail::kTimeForms));
    }
    throw;
  }
}

// The causes nested in `e` (std::throw_with_nested), one line each.
void print_causes(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    std::cerr << "  caused by: " << cause.what() << "\n";
    print_causes(cause);
  } catch (...) {
    std::cerr << "  caused by an unknown error\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries the report or the JSON result; warnings go beside it.
  stelvo::common::logging::send_module_logs_to_stderr();
  CLI::App app{"Backtest a strategy on a CSV file of bars and compare it with buy-and-hold.",
               "backtest_demo"};
  const stelvo::trader_core::strategies::momentum::DualSMAMomentumParams own_defaults;
  const std::string own_config = fmt::format(R"({{"fast_period": {}, "slow_period": {}}})",
                                             own_defaults.fast_period, own_defaults.slow_period);
  std::optional<std::string> strategy;
  std::optional<std::string> config_text;
  std::vector<std::string> symbol_texts;
  std::string csv = STELVO_SAMPLE_CSV;
  std::string delimiter = ",";
  std::optional<std::string> column_mapping_text;
  std::optional<std::string> start, end;
  double cash = 1'000'000.0;
  std::optional<double> stop_loss, take_profit;
  std::string work_dir = "backtests";
  std::optional<std::string> out_dir;
  bool json = false;
  app.add_option("--strategy", strategy,
                 "A built-in strategy's name (listed below), a plug-in file (.so) or a module "
                 "path a.b.Class under STELVO_STRATEGY_PATH [default: dual_sma_momentum]");
  app.add_option("--config", config_text,
                 fmt::format("The strategy's options as a JSON object: text beginning with \"{{\", "
                             "else the path of a file holding it; a plug-in file's class may be "
                             "chosen with \"class_name\" [default: {} for the default run; with "
                             "--strategy, {{}}: the strategy's own defaults, for "
                             "dual_sma_momentum {}]",
                             kDefaultConfig, own_config));
  app.add_option("--symbols", symbol_texts,
                 "Symbols to trade, separated by commas or blanks (any letter case) [default: "
                 "those of the file's symbol column, in the order of their first rows; a file "
                 "without one is one series, named after the file: ogdc.csv trades OGDC]");
  app.add_option("--csv", csv, "CSV file of bars (columns detected from its header)")
      ->capture_default_str();
  app.add_option("--delimiter", delimiter,
                 "The CSV file's one-character field separator (a tab: --delimiter $'\\t')")
      ->capture_default_str();
  app.add_option("--column-mapping", column_mapping_text,
                 "The CSV file's columns as a JSON object, text or a file's path, e.g. "
                 "'{\"timestamp\": \"Date\", \"close\": \"Last\", \"symbol\": \"Ticker\"}' "
                 "(keys: timestamp, price, open, high, low, close, volume, symbol) "
                 "[default: detected from the header]");
  app.add_option("--start", start, "First day, YYYY-MM-DD [default: the file's first day]");
  app.add_option("--end", end, "Last day, YYYY-MM-DD [default: the file's last day]");
  app.add_option("--cash", cash, "Initial cash, PKR")->capture_default_str();
  app.add_option("--stop-loss-pct", stop_loss, "Stop-loss per cent below the entry");
  app.add_option("--take-profit-pct", take_profit, "Take-profit per cent above the entry");
  app.add_option("--work-dir", work_dir,
                 "Folder of the runs' portfolio files (each run's in a folder of its own, "
                 "removed when the run ends)")
      ->capture_default_str();
  app.add_option("--out", out_dir,
                 "Folder to write the report, the equity curves and the trades into as files "
                 "(report.txt, equity_curve.csv, equity_bars.csv, benchmark_equity_curve.csv, "
                 "trades.csv)");
  app.add_flag("--json", json, "Print the whole result as JSON instead of the report");
  app.footer(fmt::format(
      "Without --strategy and --config the run is {} with {}; --strategy {} without --config "
      "takes the strategy's own defaults, {}.\n"
      "Built-in strategies: {}.\nTheir options, types and defaults: docs/strategies.md.\n",
      kDefaultStrategy, kDefaultConfig, kDefaultStrategy, own_config, registry_names()));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  // Lines printed after a failure's message and causes.
  std::vector<std::string> notes;
  try {
    std::vector<std::string> symbols;
    if (app.count("--symbols") > 0) {
      const std::string joined = fmt::format("{}", fmt::join(symbol_texts, " "));
      symbols = read_option("--symbols", joined,
                            [&] { return stelvo::cli::args::parse_symbols(joined); });
    }
    check_day("--start", start);
    check_day("--end", end);
    if (start && end && *end < *start) {
      throw std::invalid_argument(fmt::format("--end {} lies before --start {}.",
                                              text::quoted(*end), text::quoted(*start)));
    }
    Json config = Json::object();
    if (!strategy && !config_text) {
      config = Json::parse(kDefaultConfig);
    } else if (config_text) {
      config = read_option("--config", *config_text, [&] {
        const std::string_view given = text::ascii_trim(*config_text);
        std::error_code error;
        if (!given.starts_with('{') && !given.empty() &&
            std::filesystem::is_directory(std::filesystem::path(given), error)) {
          throw std::invalid_argument(fmt::format(
              "{} is a folder, not a file holding the strategy's options as JSON.",
              text::quoted(given)));
        }
        return stelvo::cli::args::load_json_text_or_file(config_text, "config");
      });
    }
    const std::string spec = strategy.value_or(kDefaultStrategy);

    bt::BacktestConfig backtest;
    backtest.initial_cash = cash;
    backtest.csv_path = csv;
    backtest.interval = "1m";
    backtest.stop_loss_pct = stop_loss;
    backtest.take_profit_pct = take_profit;
    backtest.csv_delimiter = read_option("--delimiter", delimiter, [&] {
      bt::BacktestConfig probe;
      probe.csv_delimiter = delimiter;
      probe.validate();
      return delimiter;
    });
    if (column_mapping_text) {
      backtest.csv_column_mapping = read_option("--column-mapping", *column_mapping_text, [&] {
        const Json given =
            stelvo::cli::args::load_json_argument(column_mapping_text, "column mapping");
        if (given.is_object() && given.value("timestamp", Json()) == "") {
          // A table saved with its index leaves that column's header cell empty.
          notes.push_back(
              "hint: a column whose header cell is empty has the name the reader gives it, "
              "'Unnamed: <its position from 0>': for the first column, '{\"timestamp\": "
              "\"Unnamed: 0\", ...}'; or write a name for it in the header.");
        }
        return stelvo::data::csv_bars::CSVColumnMapping::from_json(given);
      });
    }

    // A folder that cannot be made fails before the run, not after it.
    if (out_dir) {
      read_option("--out", *out_dir, [&] { return std::filesystem::create_directories(*out_dir); });
    }

    // Each run keeps its portfolio file in a folder of its own inside --work-dir, so runs at
    // the same time never share one; the folder goes when the run ends (after the engine).
    const stelvo::examples::backtest_demo::RunFolder run_folder(work_dir);
    backtest.work_dir = run_folder.path();

    // The bars first: the file settles the symbols and the open ends of the window.
    bt::CsvRunBars bars;
    std::vector<std::string> column_lines;
    try {
      column_lines = settle_columns(backtest);
      bars = bt::load_csv_bars(backtest, symbols, start, end);
    } catch (const std::exception&) {
      explain_csv_failure(backtest, start || end, notes);
    }
    for (const auto& line : column_lines) {
      stelvo::common::logging::module_logger("backtest_demo")->warn("{}", line);
    }
    for (const auto& line : check_series_columns(bars, backtest, column_mapping_text.has_value())) {
      stelvo::common::logging::module_logger("backtest_demo")->warn("{}", line);
    }
    // A bar's day is its PSX calendar day (exchange time, +05:00). The days the window
    // leaves open are those of the first and the last bar run, not of rows left out.
    const auto day_of = [](stelvo::common::datetime::Instant t) {
      return stelvo::common::datetime::date_isoformat(
          date::year_month_day{std::chrono::floor<date::days>(t + std::chrono::hours(5))});
    };
    std::optional<stelvo::common::datetime::Instant> first_bar, last_bar;
    for (const auto& [symbol, columns] : bars.bars->columns) {
      if (columns.size() == 0) continue;  // in time order: the first and the last bar
      if (!first_bar || columns.at.front() < *first_bar) first_bar = columns.at.front();
      if (!last_bar || *last_bar < columns.at.back()) last_bar = columns.at.back();
    }
    const std::string first_day = start.value_or(day_of(*first_bar));
    const std::string last_day = end.value_or(day_of(*last_bar));
    const auto loaded = load(spec, bars.symbols, config);

    std::unique_ptr<bt::BacktestEngine> engine;
    if (loaded.base) {
      engine = std::make_unique<bt::BacktestEngine>(bars.symbols, loaded.base, backtest, "demo");
    } else if (loaded.user) {
      engine = std::make_unique<bt::BacktestEngine>(bars.symbols, loaded.user, backtest, "demo");
    } else {
      throw std::invalid_argument(fmt::format(
          "Strategy {} built a {}, which is no strategy (it derives from neither Strategy nor "
          "BaseStrategy).", text::quoted(spec), loaded.class_name));
    }
    engine->set_bar_loader([read = bars.bars](const std::vector<std::string>&, const std::string&,
                                              const std::optional<std::string>&) { return read; });
    const bool tty = isatty(fileno(stderr)) != 0;
    const auto progress = [tty](int percent, const std::string& text) {
      if (!tty) return;
      const int filled = percent * 30 / 100;
      std::fprintf(stderr, "\r[%-30s] %3d%% %-28s", std::string(filled, '#').c_str(), percent,
                   text.c_str());
      if (percent >= 100) std::fprintf(stderr, "\n");
      std::fflush(stderr);
    };
    const auto result = engine->run(first_day, last_day, progress);
    const std::string report = bt::format_report(result);
    if (json) {
      std::cout << result.to_json().dump(2) << "\n";
    } else {
      std::cout << report;
    }
    if (out_dir) stelvo::examples::backtest_demo::write_result_files(*out_dir, result, report);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "backtest_demo: " << e.what() << "\n";
    print_causes(e);
    for (const auto& note : notes) std::cerr << "  " << note << "\n";
    return 1;
  }
}
