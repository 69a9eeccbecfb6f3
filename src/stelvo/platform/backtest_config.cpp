// Backtest configuration from named options, and the bar sources.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/logging.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/client_bars.hpp"
#include "stelvo/data/csv_bars.hpp"
#include "stelvo/platform/backtest_engine.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/trader_core/data/sources.hpp"

namespace stelvo::platform::backtest_engine {

namespace {

using errors::TypeError;

// Takes a JSON boolean and nothing else: 1, 0 or "true" is refused rather than converted, so a
// switch sent in the wrong type stops the configuration instead of quietly turning something on or
// off.
bool as_bool(const std::string& key, const Json& v) {
  if (!v.is_boolean())
    throw TypeError(fmt::format("Option {} must be true or false, got {}.", key,
                                common::json::dump_lenient(v)));
  return v.get<bool>();
}
// Every numeric option ends here. Booleans are turned away by name, so true can never pass as 1,
// and a number sent as text ("0.5") is refused too. The range is not looked at: validate() does
// that for the fields it covers, once all options are in.
double as_number(const std::string& key, const Json& v) {
  if (!v.is_number() || v.is_boolean()) {
    throw TypeError(
        fmt::format("Option {} must be a number, got {}.", key, common::json::dump_lenient(v)));
  }
  return v.get<double>();
}
std::optional<double> as_optional_number(const std::string& key, const Json& v) {
  // Both null and false switch an optional number off, so {"stop_loss_pct": false} leaves the run
  // without a stop loss. True has no such meaning: it falls through to as_number, which throws.
  // Zero is an ordinary number here and is not the same as absent; for a percentage or notional it
  // is refused later by validate().
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return std::nullopt;
  return as_number(key, v);
}
std::string as_text(const std::string& key, const Json& v) {
  if (!v.is_string())
    throw TypeError(
        fmt::format("Option {} must be text, got {}.", key, common::json::dump_lenient(v)));
  return v.get<std::string>();
}

}  // namespace

// Starts from the defaults of BacktestConfig and overwrites one field for each key present, so a
// missing key keeps its default. A wrong type or an unknown key raises TypeError; a value of the
// right type but outside the permitted choices or range raises std::invalid_argument. A new option
// needs a branch in the chain below, or its key is refused as unknown.
BacktestConfig BacktestConfig::from_options(const Json& options) {
  if (!options.is_object()) {
    throw TypeError(fmt::format("Backtest options must be an object, got {}.",
                                common::json::dump_lenient(options)));
  }
  BacktestConfig c;
  for (const auto& [key, v] : options.items()) {
    if (key == "enable_detailed_fees") c.enable_detailed_fees = as_bool(key, v);
    else if (key == "enable_cdc_transaction_fee") c.enable_cdc_transaction_fee = as_bool(key, v);
    else if (key == "enable_cdc_custody_fee") c.enable_cdc_custody_fee = as_bool(key, v);
    else if (key == "enable_cgt") c.enable_cgt = as_bool(key, v);
    else if (key == "is_filer") c.is_filer = as_bool(key, v);
    else if (key == "commission_rate") c.commission_rate = as_number(key, v);
    else if (key == "commission_per_share") c.commission_per_share = as_optional_number(key, v);
    else if (key == "commission_pct_notional") c.commission_pct_notional = as_optional_number(key, v);
    else if (key == "min_lot") c.min_lot = as_optional_number(key, v);
    else if (key == "liquidate_at_end") c.liquidate_at_end = as_bool(key, v);
    else if (key == "initial_cash") c.initial_cash = as_number(key, v);
    else if (key == "position_notional") c.position_notional = as_optional_number(key, v);
    else if (key == "interval") c.interval = as_text(key, v);
    else if (key == "finebar_fill_resolution") c.finebar_fill_resolution = as_bool(key, v);
    else if (key == "same_minute_conflict") c.same_minute_conflict = as_text(key, v);
    else if (key == "use_volume_caps") c.use_volume_caps = as_bool(key, v);
    else if (key == "participation_rate") c.participation_rate = as_number(key, v);
    else if (key == "entry_order_kind") {
      // The spelling is matched exactly, case included: "LIMIT" is taken and "limit" is refused,
      // with the value received quoted in the message.
      const auto t = as_text(key, v);
      if (t == "MARKET") c.entry_order_kind = EntryOrderKind::MARKET;
      else if (t == "LIMIT") c.entry_order_kind = EntryOrderKind::LIMIT;
      else if (t == "STOP_LIMIT") c.entry_order_kind = EntryOrderKind::STOP_LIMIT;
      else throw std::invalid_argument(fmt::format(
          "entry_order_kind must be 'MARKET', 'LIMIT' or 'STOP_LIMIT', got {}.",
          common::text::quoted(t)));
    } else if (key == "entry_limit_offset_pct") c.entry_limit_offset_pct = as_number(key, v);
    else if (key == "entry_stop_offset_pct") c.entry_stop_offset_pct = as_number(key, v);
    else if (key == "stop_loss_pct") c.stop_loss_pct = as_optional_number(key, v);
    else if (key == "take_profit_pct") c.take_profit_pct = as_optional_number(key, v);
    else if (key == "history_window_bars") c.history_window_bars = static_cast<int>(as_number(key, v));
    else if (key == "data_source") {
      const auto t = as_text(key, v);
      if (t == "client") c.data_source = DataSource::client;
      else if (t == "database") c.data_source = DataSource::database;
      else throw std::invalid_argument(fmt::format(
          "data_source must be 'client' or 'database', got {}.", common::text::quoted(t)));
    } else if (key == "csv_path") {
      // A null path counts as not given. The distinction matters later, because default_bar_loader
      // chooses the CSV reading whenever csv_path holds a value, before it looks at data_source.
      if (!v.is_null()) c.csv_path = as_text(key, v);
    } else if (key == "csv_column_mapping") {
      // Null and an empty mapping ({}) both leave the default column mapping in place, so a caller
      // can pass the key through without knowing any column names.
      if (!v.is_null() && !v.empty()) c.csv_column_mapping = data::csv_bars::CSVColumnMapping::from_json(v);
    } else if (key == "csv_delimiter") c.csv_delimiter = as_text(key, v);
    else if (key == "csv_encoding") c.csv_encoding = as_text(key, v);
    else if (key == "work_dir") c.work_dir = as_text(key, v);
    else {
      // A misspelt key fails here. Were it ignored, the run would go on with the default of the
      // option the user meant to set.
      throw TypeError(fmt::format("Unknown backtest option {}.", common::text::quoted(key)));
    }
  }
  // The checks wait until every key is read, so the result does not depend on the order of the
  // keys, and defaults are checked together with the values given.
  c.validate();
  return c;
}

// Throws std::invalid_argument at the first rule broken and changes nothing. It can also be called
// on a config whose fields were set directly, without from_options.
void BacktestConfig::validate() const {
  const auto positive = [](const char* name, double v) {
    // Written as the negation of the wanted condition so that NaN fails as well: every comparison
    // with NaN is false, and a test such as v <= 0 would let it through. The range checks below
    // use the same form for the same reason.
    if (!(std::isfinite(v) && v > 0.0)) {
      throw std::invalid_argument(fmt::format("{} must be a positive number, got {}.", name, v));
    }
  };
  positive("initial_cash", initial_cash);
  if (position_notional) positive("position_notional", *position_notional);
  if (!(participation_rate >= 0.0 && participation_rate <= 1.0)) {
    throw std::invalid_argument(fmt::format(
        "participation_rate must lie between 0 and 1, got {}.", participation_rate));
  }
  if (same_minute_conflict != "STOP_LOSS_FIRST" && same_minute_conflict != "OPEN_TO_CLOSE_DIRECTION") {
    throw std::invalid_argument(fmt::format(
        "same_minute_conflict must be 'STOP_LOSS_FIRST' or 'OPEN_TO_CLOSE_DIRECTION', got {}.",
        common::text::quoted(same_minute_conflict)));
  }
  // Both are percentages and both may be absent; only a value that is present must be above zero.
  // A take profit has no upper bound, since a price can more than double, while the stop loss gets
  // one just below.
  for (const auto& [name, v] : {std::pair{"stop_loss_pct", stop_loss_pct},
                                std::pair{"take_profit_pct", take_profit_pct}}) {
    if (v) positive(name, *v);
  }
  // A stop 100 percent under an entry price would lie at zero: 250 * (1 - 100/100) = 0. No
  // positive price reaches that, so the value must stay below 100.
  if (stop_loss_pct && *stop_loss_pct >= 100.0) {
    throw std::invalid_argument(fmt::format("stop_loss_pct must be below 100, got {}.", *stop_loss_pct));
  }
  // The limit offset stops short of 100 for the same reason as the stop loss, as a full 100
  // percent off a price leaves nothing. The stop offset has only a lower bound. Zero is valid for
  // both and puts the order at its reference price.
  if (!(entry_limit_offset_pct >= 0.0 && entry_limit_offset_pct < 100.0) ||
      !(entry_stop_offset_pct >= 0.0)) {
    throw std::invalid_argument(fmt::format(
        "entry_limit_offset_pct must lie in [0, 100) and entry_stop_offset_pct be >= 0, got {} "
        "and {}.", entry_limit_offset_pct, entry_stop_offset_pct));
  }
  // from_options cuts the number to a whole one before this check, so 0.5 arrives as 0 and is
  // refused, while 2.9 arrives as 2 and passes.
  if (history_window_bars < 1) {
    throw std::invalid_argument(fmt::format("history_window_bars must be at least 1, got {}.",
                                            history_window_bars));
  }
  // The size counts bytes. A comma, semicolon or tab passes; an empty text, the two characters
  // "\\t" typed out, or a character that takes several bytes in UTF-8 does not.
  if (csv_delimiter.size() != 1) {
    throw std::invalid_argument(fmt::format("csv_delimiter must be one character, got {}.",
                                            common::text::quoted(csv_delimiter)));
  }
}

namespace {

std::shared_ptr<spdlog::logger> engine_logger() {
  return common::logging::module_logger("stelvo.platform.backtest_engine");
}

// A name that every part of a run takes as a symbol: ASCII letters and digits, with ".",
// "-" or "_" between them (no blank, comma or quote, which the symbol options split at).
bool usable_symbol(std::string_view name) {
  // The ranges are spelled out because std::isalnum depends on the locale and is undefined for
  // negative char values, which bytes above 127 have where char is signed.
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The test for empty must come first, since front() and back() of an empty text are undefined.
  // The end characters must be alphanumeric: "ABC-D" passes, while ".ABC", "ABC_" and "A B" do
  // not.
  if (name.empty() || !alnum(name.front()) || !alnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '-' || c == '_'; });
}

// Gives the count with its noun: 1 with "row" and "rows" gives "1 row", and 0 or 3 give "0 rows"
// and "3 rows".
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The lines that tell what the reading of one symbol's rows passed over. `columns` names
// the open, high and low columns read.
void report_cells(const std::string& symbol_name, const std::string& file,
                  const data::csv_bars::detail::SymbolNotes& n,
                  const data::csv_bars::CSVColumnMapping& columns) {
  const auto quoted = [](std::string_view text) { return common::text::quoted(text); };
  // The symbol comes from the user's file: what does not print is shown escaped.
  const std::string symbol = common::text::escaped(symbol_name);
  // The warnings below go out only for tallies above zero, so a symbol whose cells all read
  // produces no output.
  const auto log = engine_logger();
  if (n.bad_time.count > 0) {
    log->warn("{}: left out {} of {} whose time did not read, the first {}{}. The accepted "
              "forms are {}.",
              symbol, plural(n.bad_time.count, "row", "rows"), file, quoted(n.bad_time.first),
              n.bad_time.lines_text(), data::csv_bars::detail::kTimeForms);
  }
  if (n.bad_close.count > 0) {
    log->warn("{}: left out {} of {} whose close did not read as a positive number, the first "
              "{}{}.",
              symbol, plural(n.bad_close.count, "row", "rows"), file, quoted(n.bad_close.first),
              n.bad_close.lines_text());
  }
  // The close stood in for each open, high or low that did not read: said per column.
  const struct {
    std::string_view role;
    const data::csv_bars::detail::CellTally* tally;
    const std::optional<std::string>* column;
  } stood_in[] = {{"open", &n.bad_open, &columns.open},
                  {"high", &n.bad_high, &columns.high},
                  {"low", &n.bad_low, &columns.low}};
  // Each entry ties a role to its tally and to the header name it was read from. A row with close
  // 7022.17 and an unreadable high was kept with high 7022.17, which flattens the bar, so the user
  // is told column by column.
  for (const auto& [role, tally, column] : stood_in) {
    if (tally->count == 0) continue;
    log->warn("{}: {} of {} (column {}) did not read as positive numbers and took the close of "
              "their row, the first {}{}.",
              symbol, plural(tally->count, fmt::format("{} cell", role), fmt::format("{} cells", role)),
              file, quoted(column->value_or("")), quoted(tally->first), tally->lines_text());
  }
  if (n.bad_volume.count > 0) {
    log->warn("{}: {} of {} did not read as numbers of 0 or more and count as 0, the first {}{}. "
              "Write volumes as plain numbers (1507780, not 1,507,780).",
              symbol, plural(n.bad_volume.count, "volume cell", "volume cells"), file,
              quoted(n.bad_volume.first), n.bad_volume.lines_text());
  }
  // Such times shift the whole series by five hours: 09:30 meant as exchange time but read as UTC
  // is 14:30 on the exchange. The message builds its hint from the first cell itself, so
  // "2024-01-02 09:30" is answered with "2024-01-02 09:30+05:00".
  if (n.naive_time.count > 0) {
    log->warn("{}: {} of {} {} a time of day but no offset and {} read as UTC, the first {}. "
              "For exchange time, add the offset: {}.",
              symbol, plural(n.naive_time.count, "time", "times"), file,
              n.naive_time.count == 1 ? "has" : "have", n.naive_time.count == 1 ? "is" : "are",
              quoted(n.naive_time.first), quoted(n.naive_time.first + "+05:00"));
  }
}

// Whether the file's bar time is a date beside a separate time-of-day column (or that time
// beside a separate date column): a header cell naming a date and another naming a time,
// one of them the mapping's time column.
bool separate_date_and_time(const data::csv_bars::CSVDataProvider& provider) {
  namespace detail = data::csv_bars::detail;
  std::vector<std::string> header;
  try {
    const detail::DecodedFile file(provider.csv_path().string(), provider.encoding(),
                                   std::size_t{64} << 10);
    // A UTF-8 byte order mark would stick to the first header cell. A first column "Date" would
    // then no longer equal the mapped name, and the search below would miss it.
    std::string_view head = file.text();
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    detail::RecordReader reader(head, provider.delimiter());
    if (!reader.next(header)) return false;
  } catch (const std::exception&) {
    // The answer is only a remark about a file whose bars have been read already, so a failure to
    // open or decode it a second time means "no" and does not end the run.
    return false;
  }
  // Sorts a header cell by what its name contains: "Trade Date" is 'd' and "Time" is 't'. A name
  // with both, such as "datetime", is a full time by itself and gives '-'. So does "timestamp",
  // because of the exception for "stamp", and so does any name with neither.
  const auto kind = [](const std::string& cell) {
    const std::string name = common::text::ascii_lower(cell);
    const bool date = name.find("date") != std::string::npos;
    const bool time = name.find("time") != std::string::npos && name.find("stamp") == std::string::npos;
    return date && !time ? 'd' : time && !date ? 't' : '-';
  };
  const std::string& column = provider.column_mapping().timestamp;
  // The mapped column must be a pure date or a pure time before a partner is looked for. With the
  // header Date,Time,Close mapped to "Date", its kind is 'd', the cell "Time" supplies the 't',
  // and the result is true; without the Time column it is false.
  const auto at = std::find(header.begin(), header.end(), column);
  if (at == header.end() || kind(*at) == '-') return false;
  const char other = kind(*at) == 'd' ? 't' : 'd';
  return std::any_of(header.begin(), header.end(),
                     [&](const std::string& cell) { return kind(cell) == other; });
}

std::string window_text(const std::optional<std::string>& start,
                        const std::optional<std::string>& end) {
  // Reads as the end of a sentence in the messages of load_csv_bars, so each of the four
  // combinations of open and given bounds has its own wording. The bounds are shown as the days
  // the user gave, not as the instants derived from them.
  if (start && end) return fmt::format("from {} to {}", *start, *end);
  if (start) return fmt::format("from {} on", *start);
  if (end) return fmt::format("up to {}", *end);
  return "in the whole file";
}

// A list of names in quoted form, the first `limit` of them and a count of the rest.
std::string short_list(const std::vector<std::string>& names, std::size_t limit = 20) {
  if (names.size() <= limit) return common::text::quoted_list(names);
  const std::vector<std::string> head(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(limit));
  std::string list = common::text::quoted_list(head);
  // The remainder is placed before the last character, which relies on quoted_list ending in a
  // single closing mark. With 25 names and a limit of 20, the list shows 20 names and then ", and
  // 5 more" inside that mark.
  list.insert(list.size() - 1, fmt::format(", and {} more", names.size() - limit));
  return list;
}

// Refuses a reading that can only give a wrong run: closes that read only when written for
// another locale (with grouping commas or dots, or a decimal comma: the rows that happen to
// read would run as the whole file), and a time column of numbers whose earliest or latest
// time lies outside the years 1980 to 2100 (dates or clock times written as numbers, read
// as counts since 1970).
void refuse_unreadable_forms(const data::csv_bars::detail::ReadNotes& notes,
                             const data::csv_bars::CSVColumnMapping& mapping, const std::string& file) {
  namespace csv = data::csv_bars;
  const auto quoted = [](std::string_view text) { return common::text::quoted(text); };
  // The first such close is enough to refuse the whole file. Skipping only those rows would be
  // worse than failing: with grouping commas, 950.00 reads and 1,163.79 does not, so the run would
  // see just the days on which the price was low.
  if (const auto& closes = notes.other_form_closes; closes.count > 0) {
    const auto form = csv::detail::close_number_form(closes.first);
    throw errors::DataProviderError(fmt::format(
        "The closes of {} (column {}) are written with {}: {}, the first {}{}, read as numbers "
        "only with them, and the rows whose closes happen to read would run as if they were the "
        "whole file. Export the file without thousands separators and with a decimal point "
        "(1163.79, not 1,163.79, 1.163,79 or 1163,79).",
        file, quoted(notes.close_column), form.value_or("a comma"),
        plural(closes.count, "close cell", "close cells"), quoted(closes.first), closes.lines_text()));
  }
  // The range of years is tested only for columns of numbers. Times written as text carry their
  // own year, so a mistaken unit cannot move them.
  if (!notes.epoch_times) return;
  // A bar time of a PSX file lies in these years; a number outside them is no time of one.
  static constexpr Instant kEarliest{date::sys_days{date::year{1980} / 1 / 1}};
  // The first instant that is too late, compared with >= below, so the whole of the year 2100
  // still passes.
  static constexpr Instant kAfter{date::sys_days{date::year{2101} / 1 / 1}};
  const auto refuse = [&](const csv::detail::TimeCell& t, std::string_view which, std::string_view side) {
    throw errors::DataProviderError(fmt::format(
        "The time column {} of {} holds numbers, which count from 1970 in seconds, milliseconds, "
        "microseconds or nanoseconds by their size: its {} cell {} (line {}) became {}, {}, so "
        "the column holds no bar times that read. The accepted forms are {}.",
        quoted(mapping.timestamp), file, which, quoted(t.cell), t.line, csv::detail::time_text(t.at),
        side, csv::detail::kTimeForms));
  };
  // This catches dates written as plain numbers. Taken as seconds since 1970, 20240102 is about
  // 234 days and lands in August 1970, well before the lower bound. Looking at the two extreme
  // times is enough, since all others lie between them.
  if (notes.earliest_time && notes.earliest_time->at.at < kEarliest) {
    refuse(*notes.earliest_time, "earliest", "before 1980");
  }
  if (notes.latest_time && notes.latest_time->at.at >= kAfter) {
    refuse(*notes.latest_time, "latest", "after 2100");
  }
}

// The lines for the open, high, low and volume columns whose cells showed digit grouping:
// read in that form, or left unread when some cell holds a number written otherwise.
void report_column_forms(const data::csv_bars::detail::ReadNotes& notes, const std::string& file) {
  namespace csv = data::csv_bars::detail;
  const auto quoted = [](std::string_view text) { return common::text::quoted(text); };
  for (const auto& f : notes.column_forms) {
    const std::string_view role = csv::to_string(f.role);
    // What showed the form: a cell by itself, or a cell of one dot and three digits beside
    // one of digits alone, which a writer of decimals would not have written so.
    const std::string shows =
        f.beside.empty()
            ? fmt::format("as {} (line {}) shows", quoted(f.shown), f.shown_line)
            : fmt::format("as {} (line {}) beside {} (line {}) shows (a writer of decimals would "
                          "write {}.000)",
                          quoted(f.shown), f.shown_line, quoted(f.beside), f.beside_line, f.beside);
    // The two outcomes exclude each other. Either one form fits the whole column and every cell
    // was converted by it, or at least one cell contradicts it and the column was given up. Then
    // volumes count as 0, or the close replaces the price, for every bar and not only for the odd
    // cells.
    if (!f.unread) {
      engine_logger()->warn("The {}s of {} (column {}) are written with {}, {}: every cell of the "
                            "column is read so.",
                            role, file, quoted(f.column), csv::to_string(f.form), shows);
      continue;
    }
    engine_logger()->warn(
        "The column {} of {} is not read: its {}s are written with {}, {}, but {} a number written "
        "otherwise, the first {}{}, and no one form reads them all; {}. Export the column in one "
        "form.",
        quoted(f.column), file, role, csv::to_string(f.form), shows,
        plural(f.otherwise.count, "cell holds", "cells hold"), quoted(f.otherwise.first),
        f.otherwise.lines_text(),
        f.role == csv::ColumnRole::volume
            ? std::string("every volume counts as 0")
            : fmt::format("the close stands in for the {} of every bar", role));
  }
  // One dot and three digits is ambiguous: "1.250" may be 1.25 or 1250. When every volume looks
  // like this, nothing in the column settles it, so the decimal reading is kept and the user is
  // asked to check.
  if (const auto& dots = notes.dot_three_volumes) {
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < dots->cells.size(); ++i) {
      cells.push_back(fmt::format("{} (line {})", quoted(dots->cells[i]), dots->lines[i]));
    }
    // The first cell serves as the worked case in the message, so the list must hold at least one.
    // For "1.250" the text shows the cell next to 1.25, the number the run uses.
    engine_logger()->warn(
        "Every volume of {} (column {}) has one '.' and three digits after it, as {}: they are "
        "read as decimals ({} as {}). Volumes are share counts: if the '.' groups thousands, "
        "export the column without separators.",
        file, quoted(dots->column), fmt::format("{}", fmt::join(cells, ", ")), quoted(dots->cells[0]),
        csv::read_number(dots->cells[0]).value_or(0.0));
  }
}

// Why none of a symbol's rows gave a bar: its times, else its closes.
std::string no_bar_cause(const data::csv_bars::detail::SymbolNotes& n, const std::string& close_column) {
  // Times are judged before closes, because a row without a readable time never becomes a bar
  // whatever its close says. One row with a time is enough to move the blame to the closes.
  if (n.timed == 0 && n.bad_time.count > 0) {
    return fmt::format("{} a time that reads, the first cell {}{}",
                       n.bad_time.count == 1 ? std::string("its one row lacks")
                                             : fmt::format("none of its {} rows has", n.bad_time.count),
                       common::text::quoted(n.bad_time.first), n.bad_time.lines_text());
  }
  if (common::text::ascii_trim(n.bad_close.first).empty()) {
    // An empty close: a total or footer row under the symbol column, not a price written in
    // another form.
    return fmt::format(
        "{} with a time {} a close in the column {}: the first close cell is empty, as in a total "
        "or footer row{}",
        n.bad_close.count == 1 ? std::string("its one row") : fmt::format("none of its {} rows", n.bad_close.count),
        n.bad_close.count == 1 ? "lacks" : "has", common::text::quoted(close_column), n.bad_close.lines_text());
  }
  return fmt::format(
      "{} with a time {} a close that reads as a positive number in the column {}, the first "
      "cell {} (write prices as plain numbers: 7022.17, not 7,022.17 or 7022,17)",
      n.bad_close.count == 1 ? std::string("its one row") : fmt::format("none of its {} rows", n.bad_close.count),
      n.bad_close.count == 1 ? "lacks" : "has", common::text::quoted(close_column),
      common::text::quoted(n.bad_close.first));
}

}  // namespace

// Runs in a fixed order: name the symbols, read the file once, refuse readings that would mislead,
// report what was passed over, sort the symbols into those with bars and those without, and fail
// only if none has any. With `asked` empty, every symbol of the file is taken. The result carries
// the bars together with what was learnt about the file, such as its first and last times and its
// columns.
CsvRunBars load_csv_bars(const BacktestConfig& config, const std::vector<std::string>& asked,
                         const std::optional<std::string>& start,
                         const std::optional<std::string>& end) {
  namespace csv = data::csv_bars;
  const std::string path = config.csv_path.value_or("");
  const std::string file = common::text::quoted(path);
  std::vector<std::string> symbols;
  // Names are compared in upper case and kept in the order asked, so {"abc", "XYZ", "ABC"} becomes
  // ABC, XYZ. Without this, one series could be read and traded twice.
  for (const auto& s : asked) {
    auto u = common::text::upper(s);
    if (std::find(symbols.begin(), symbols.end(), u) == symbols.end()) symbols.push_back(std::move(u));
  }
  // Configured with the first symbol: a file without a symbol column then refuses the
  // others, so one series is never traded under two names.
  const csv::CSVDataProvider provider(
      path, config.csv_column_mapping,
      symbols.empty() ? std::nullopt : std::optional<std::string>(symbols.front()),
      config.csv_delimiter, config.csv_encoding);
  // The bounds are whole PSX days, on exchange time; the end date includes its whole day.
  const std::optional<std::string> lower =
      start ? std::optional<std::string>(*start + "T00:00:00+05:00") : std::nullopt;
  // The bound is the last microsecond of the day at +05:00. An end of 2024-03-05 therefore closes
  // at 18:59:59.999999 UTC on that day, just as a start of 2024-03-04 opens at 19:00 UTC on the
  // 3rd.
  const std::optional<std::string> upper =
      end ? std::optional<std::string>(*end + "T23:59:59.999999+05:00") : std::nullopt;
  csv::detail::ReadNotes notes;
  // A run trades on finite positive prices only, accounts for every row of the file and
  // judges, without a symbol column, whether another column names series.
  const csv::detail::ReadRules rules{
      .positive_prices = true, .account_every_cell = true, .judge_series_columns = true};
  // A symbol that cannot be read does not throw here: its entry carries the exception in `error`,
  // and the loop further down decides whether to skip the symbol or end the run. The entries of
  // `read` run parallel to notes.symbols and notes.per_symbol.
  auto read = symbols.empty()
                  ? csv::detail::read_every_symbol(provider, notes, lower, upper, rules)
                  : csv::detail::read_bar_columns(provider, symbols, lower, upper, &notes, rules);
  if (!notes.symbol_column) {
    // With neither a symbol column nor a symbol asked for, the file name supplies one: "abc.csv"
    // is traded as ABC. A stem such as "my prices" is refused, because its blank would break the
    // symbol apart wherever a list of symbols is split.
    if (symbols.empty()) {
      const std::string stem = std::filesystem::path(path).stem().string();
      if (!usable_symbol(stem)) {
        throw std::invalid_argument(fmt::format(
            "The CSV file {} has no symbol column, so its rows are one series, and its name {} "
            "is no usable symbol name (ASCII letters and digits, with '.', '-' or '_' between "
            "them): give the series its symbol with --symbols.",
            file, common::text::quoted(stem)));
      }
      notes.symbols = {common::text::upper(stem)};
    } else if (symbols.size() > 1) {
      // Only the first stored error is quoted. It has to be rethrown to get at its text, as an
      // exception_ptr offers no other access.
      std::string refusal;
      for (const auto& got : read) {
        if (!got.error) continue;
        try {
          std::rethrow_exception(got.error);
        } catch (const std::exception& e) {
          refusal = e.what();
        }
        break;
      }
      // A column that names series is the likely symbol column under another name.
      std::string series;
      for (const auto& found : notes.series_columns) {
        series += fmt::format(" Its column {} names series (its first values are {}): name it "
                              "as the symbol column (key symbol) in the column mapping.",
                              common::text::quoted(found.column),
                              common::text::quoted_list(found.values));
      }
      throw errors::DataProviderError(fmt::format(
          "The CSV file {} has no symbol column, so its rows are one series, which is never "
          "traded under more than one name, here {}: {}{}",
          file, common::text::quoted_list(symbols), refusal, series));
    }
  }

  const auto& mapping = provider.column_mapping();
  // Refusals come before any warning or result, so a file that is going to be rejected does not
  // first fill the log with lines about single cells.
  refuse_unreadable_forms(notes, mapping, file);
  report_column_forms(notes, file);
  if (notes.header_rows.count > 0) {
    engine_logger()->warn("Left out {} of {} equal to its header{}, as where two files are joined.",
                          plural(notes.header_rows.count, "row", "rows"), file,
                          notes.header_rows.lines_text());
  }
  if (notes.blank_symbol.count > 0) {
    engine_logger()->warn("Left out {} of {} whose symbol cell (column {}) is empty{}.",
                          plural(notes.blank_symbol.count, "row", "rows"), file,
                          common::text::quoted(mapping.symbol.value_or("")),
                          notes.blank_symbol.lines_text());
  }

  CsvRunBars result;
  // Copied rather than moved, because the loop below still looks up notes.symbols[k] for each
  // entry of `read`.
  result.symbols = notes.symbols;
  result.series_columns = std::move(notes.series_columns);
  result.text_columns = std::move(notes.text_columns);
  result.columns = notes.columns;
  result.plan = notes.plan;
  result.unread_columns = notes.unread_columns();
  auto out = std::make_shared<BacktestBars>();
  std::size_t outside = 0;
  // What left a symbol without bars, for the failure when none has any.
  std::vector<std::string> missing;  // symbols the file has no rows of
  bool window_left_out = false;      // ... a symbol's rows all outside the window
  // ... rows none of which read (their times, or their closes): the symbol and the cause.
  std::vector<std::pair<std::string, std::string>> unread;
  // A symbol found in the file whose rows give no bar is skipped, and said; one asked for by
  // name fails the run. A file without a symbol column is one series: its failure is the
  // reading's own.
  const bool asked_by_name = !symbols.empty() && notes.symbol_column;
  bool times_unread = false;  // ... among them, a symbol none of whose times read
  // Handles a symbol whose rows exist but give no bar. If the user named it and the file has a
  // symbol column, this throws and ends the run. Otherwise the cause is recorded for the final
  // failure, with a warning only when there is a symbol column, since a file of one series has no
  // other symbols to go on with. `times` adds the accepted time forms to the text.
  const auto no_bar = [&](const std::string& symbol, const std::string& cause, bool times) {
    const std::string forms =
        times ? fmt::format(" The accepted forms are {}.", csv::detail::kTimeForms) : std::string();
    if (asked_by_name) {
      throw errors::DataProviderError(fmt::format("No bar of {} in {} reads: {}.{}",
                                                  common::text::escaped(symbol), file, cause, forms));
    }
    if (notes.symbol_column) {
      engine_logger()->warn("Skipping {}: {}.{}", common::text::escaped(symbol), cause, forms);
    }
    unread.emplace_back(symbol, cause);
    times_unread = times_unread || times;
  };
  for (std::size_t k = 0; k < read.size(); ++k) {
    const std::string& symbol = notes.symbols[k];
    const auto& n = notes.per_symbol[k];
    // The span grows to the earliest first and latest last time over all symbols, including those
    // that end up skipped, so messages can show what the file covers even when the window left
    // nothing.
    if (n.first && (!result.first || n.first->at < *result.first)) result.first = n.first->at;
    if (n.last && (!result.last || *result.last < n.last->at)) result.last = n.last->at;
    outside += n.outside;
    if (read[k].error) {
      try {
        std::rethrow_exception(read[k].error);
      } catch (const errors::DataProviderError& e) {
        // The kind of failure is told by the opening words of its message. These two prefixes must
        // stay equal to the texts the reading produces; if one is reworded, a symbol that should
        // be skipped falls through to the rethrow and ends the run.
        const std::string_view message = e.what();
        // A symbol the file does not have, or has no bars of in the window: the others
        // still run.
        std::string line;
        if (message.starts_with("No data found for symbol ")) {
          missing.push_back(symbol);
          line = fmt::format("Skipping {}: {}", symbol, message);
        } else if (message.starts_with("No data found in date range ")) {
          // The window in the days given (the provider's text shows an open bound as None).
          window_left_out = true;
          line = fmt::format("Skipping {}: it has no bar in the window {}; its rows run from {} "
                             "to {}.",
                             symbol, window_text(start, end), csv::detail::time_text(*n.first),
                             csv::detail::time_text(*n.last));
        } else if (notes.symbol_column && n.timed == 0 && n.bad_time.count > 0) {
          // No time of the symbol's rows reads (another date form, a footer's empty cell).
          no_bar(symbol, no_bar_cause(n, notes.close_column), true);
          continue;
        } else {
          // Any other data failure concerns more than one symbol's absence and goes on to the
          // caller unchanged. Exceptions of other types are not caught at all.
          throw;
        }
        // The line repeats the symbol: the whole line is shown escaped.
        engine_logger()->warn("{}", common::text::escaped(line));
      }
      continue;
    }
    report_cells(symbol, file, n, mapping);
    // When no_bar returns instead of throwing, the symbol still gets its entry in `columns`, with
    // no bars in it. That is why the test for success below looks at sizes and not at whether the
    // map is empty.
    if (read[k].bars.size() == 0 && n.bad_close.count > 0) no_bar(symbol, no_bar_cause(n, notes.close_column), false);
    if (n.first_open_stand_in) out->first_open_stand_ins.emplace(symbol, *n.first_open_stand_in);
    if (n.repeated.count() > 0) out->repeated_times.emplace(symbol, n.repeated);
    out->columns.emplace(symbol, std::move(read[k].bars));
  }
  const auto time_text = [](Instant t) { return csv::detail::time_text({t, 0}); };
  const std::string span =
      result.first ? fmt::format("{} to {}", time_text(*result.first), time_text(*result.last))
                   : std::string();
  if (outside > 0) {
    engine_logger()->warn("Left out {} of {} outside the window {}; the file's bars run from {}.",
                          plural(outside, "row", "rows"), file, window_text(start, end), span);
  }
  const bool any = std::any_of(out->columns.begin(), out->columns.end(),
                               [](const auto& entry) { return entry.second.size() > 0; });
  // One symbol with one bar is enough for the run to go on; the others have been warned about.
  // Only when all are empty are the collected causes joined into a single error.
  if (!any) {
    const std::string names = common::text::quoted_list(result.symbols.empty() ? symbols : result.symbols);
    // The causes, each as it applies: closes that did not read, symbols the file lacks, the
    // window.
    std::vector<std::string> causes;
    for (const auto& [symbol, cause] : unread) {
      // With a single unread symbol its name is left out of the cause, as the error already lists
      // it. With several, each cause is prefixed by its symbol.
      causes.push_back(unread.size() == 1 ? cause : common::text::escaped(symbol) + ": " + cause);
    }
    if (!missing.empty()) {
      // The file's own symbols, from a second reading: this is the failure's path only.
      std::string theirs;
      // The second reading only improves the message by listing the symbols the file does have. If
      // it fails, that part stays empty and the real error is still raised.
      try {
        csv::detail::ReadNotes all;
        csv::detail::read_every_symbol(provider, all);
        theirs = fmt::format("; its symbols are {}", short_list(all.symbols));
      } catch (const std::exception&) {
      }
      causes.push_back(fmt::format("the file has no rows of {}{}", short_list(missing), theirs));
    }
    if (window_left_out && result.first) {
      // A window that reaches over the file's first or last bar yet holds none lies between
      // two trading days of the file (weekends, holidays).
      const bool after = lower && *csv::detail::parse_utc_instant(*lower) > *result.last;
      // Take a file running from 4 to 8 March. A window from 11 March starts after the last bar,
      // and one up to 1 March ends before the first, so the span alone explains both. If neither
      // holds, the window overlaps the span yet caught no bar, and the text says it holds no
      // trading day of the file.
      const bool before = upper && *csv::detail::parse_utc_instant(*upper) < *result.first;
      causes.push_back(after || before
                           ? fmt::format("the file's bars of them run from {}", span)
                           : fmt::format("the window holds no PSX trading day of the file, whose "
                                         "bars of them run from {}",
                                         span));
    }
    if (notes.blank_symbol.count > 0 && result.symbols.empty()) {
      causes.push_back(fmt::format("the symbol cell of its {} is empty{}",
                                   plural(notes.blank_symbol.count, "row", "rows"),
                                   notes.blank_symbol.lines_text()));
    }
    // Reached when none of the specific causes applied. An empty close_column means no header
    // matched, so the message names the column that was looked for: the mapped close if it is set,
    // else the mapped price.
    if (causes.empty()) {
      causes.push_back(notes.close_column.empty()
                           ? fmt::format("it has no column {} to read the closes from",
                                         common::text::quoted(mapping.close && !mapping.close->empty()
                                                                  ? *mapping.close
                                                                  : mapping.price.value_or("")))
                           : std::string("it holds no row of them with a time and a close that read"));
    }
    throw errors::DataProviderError(fmt::format(
        "No bars for any of the symbols {}{} in {}: {}.{}", names,
        start || end ? " " + window_text(start, end) : std::string(), file,
        fmt::join(causes, "; "),
        times_unread ? fmt::format(" The accepted forms of a time are {}.", csv::detail::kTimeForms)
                     : std::string()));
  }
  // Done last because it opens the file again and is of use only to a run that has bars.
  out->separate_date_and_time = separate_date_and_time(provider);
  result.bars = std::move(out);
  return result;
}

// Picks the source once and returns a function that fetches bars when called, so building the
// loader reads no file and sends no request. A CSV path takes precedence over data_source. The CSV
// branch fills `columns` of BacktestBars, while the database and client branches fill `frames`,
// the client one adding `instants`.
BarLoader default_bar_loader(const BacktestConfig& config) {
  if (config.csv_path) {
    // The config is captured by copy, so the loader stays valid after the caller's config is gone.
    return [config](const std::vector<std::string>& symbols, const std::string& start,
                    const std::optional<std::string>& end) {
      // The loader's signature has no optional start, so an empty text stands for an open one
      // here. It must become nullopt, or load_csv_bars would build a bound from "T00:00:00+05:00"
      // without a day.
      return load_csv_bars(config, symbols,
                           start.empty() ? std::nullopt : std::optional<std::string>(start), end)
          .bars;
    };
  }
  if (config.data_source == DataSource::database) {
    const auto interval = config.interval;
    return [interval](const std::vector<std::string>& symbols, const std::string& start,
                      const std::optional<std::string>& end) {
      // The database call takes a definite last day, so an open end becomes the current date in
      // UTC.
      const std::string last =
          end ? *end
              : common::datetime::date_isoformat(date::year_month_day{
                    std::chrono::floor<date::days>(std::chrono::system_clock::now())});
      auto out = std::make_shared<BacktestBars>();
      out->frames = trader_core::data::sources::get_historical_data(symbols, start, last, interval);
      return std::shared_ptr<const BacktestBars>(std::move(out));
    };
  }
  const auto interval = config.interval;
  return [interval](const std::vector<std::string>& symbols, const std::string& start,
                    const std::optional<std::string>& end) {
    // One service per run over a client made from the environment; leaving this scope
    // closes that client.
    data::client_bars::ClientBars source;
    auto out = std::make_shared<BacktestBars>();
    for (const auto& symbol : symbols) {
      const Json answer = source.get_historical(
          symbol, {.start_date = start, .end_date = end, .interval = interval});
      std::vector<Instant> instants;
      // The frame and the instants come out of one pass over the answer and are stored under the
      // same symbol, so entry i of one belongs to entry i of the other. A bar that cannot be read
      // throws out of the loop, and no partly filled set is returned.
      out->frames.set(symbol, client_bars_frame(symbol, answer.at("data"), start, end, &instants));
      out->instants.emplace(symbol, std::move(instants));
    }
    return std::shared_ptr<const BacktestBars>(std::move(out));
  };
}

namespace {

// PSX days are read on exchange time, which keeps +05:00 all year.
date::sys_days exchange_date(Instant t) {
  // Shifting by five hours before rounding down gives the calendar day at the exchange: 20:30 UTC
  // on 4 March is 01:30 on 5 March there, and the bar counts for the 5th.
  return std::chrono::floor<date::days>(t + std::chrono::hours(5));
}

}  // namespace

// Converts one symbol's JSON bars to a frame, keeping the source's order and dropping bars outside
// the days from `start` to `end`, both included. It is strict where the CSV reading is lenient: a
// bar inside the window with an unreadable price or volume raises DataProviderError instead of
// being patched or skipped. `instants` may be null; otherwise the kept times are appended to it.
CandleFrame client_bars_frame(const std::string& symbol, const Json& data,
                              const std::string& start, const std::optional<std::string>& end,
                              std::vector<Instant>* instants) {
  using errors::DataProviderError;
  namespace csv = data::csv_bars::detail;
  if (!data.is_array()) {
    throw DataProviderError(
        fmt::format("The client bar source answered for {} with {} instead of a list of bars.",
                    common::text::quoted(symbol), common::json::dump_lenient(data)));
  }
  const date::sys_days first_day{DateTime::fromisoformat(start).date()};
  // An open end becomes the largest day there is, so the comparison in the loop needs no special
  // case.
  const date::sys_days last_day =
      end ? date::sys_days{DateTime::fromisoformat(*end).date()} : date::sys_days::max();
  CandleFrame frame;
  frame.reserve(data.size());
  // Accepts a JSON number or a text that read_number can read, so 101.5 and "101.5" give the same
  // price. Booleans, null, lists and objects give no value, and the caller decides whether that is
  // an error.
  const auto number = [](const Json& v) -> std::optional<double> {
    if (v.is_number() && !v.is_boolean()) return v.get<double>();
    if (v.is_string()) return csv::read_number(v.get_ref<const std::string&>());
    return std::nullopt;
  };
  for (std::size_t row = 0; row < data.size(); ++row) {
    const Json& bar = data[row];
    // Builds the error and leaves the throwing to the caller, so each `throw bad(...)` shows where
    // the flow ends. The row number counts from 0 within the answer as received, including bars
    // outside the window.
    const auto bad = [&](std::string_view what, const Json& value) {
      return DataProviderError(fmt::format("Bar {} of {} from the client bar source has {} {}.",
                                           row, common::text::quoted(symbol), what,
                                           common::json::dump_lenient(value)));
    };
    if (!bar.is_object()) throw bad("no record but", bar);
    const auto field = [&](const char* key) -> const Json& {
      // A missing key is answered with a shared null value, so absent and null are treated alike
      // below. It is static because the lambda returns a reference, which must outlive the call.
      static const Json absent;
      const auto it = bar.find(key);
      return it == bar.end() ? absent : *it;
    };
    const Json& time = field("datetime");
    std::optional<Instant> at;
    std::string text;
    if (time.is_string()) {
      text = time.get<std::string>();
      at = csv::parse_utc_instant(text);
    } else if (const auto x = number(time); x && std::isfinite(*x)) {
      // Whole numbers also hand over their digits as text. A count in nanoseconds such as
      // 1700000000000000001 is above 2^53, beyond which a double no longer holds every integer, so
      // the double alone would lose the last digits.
      if (const auto bt = csv::epoch_time(*x, time.is_number_integer() ? time.dump() : std::string()))
        at = bt->at;
    }
    // The frame stores times as text, so a numeric time is written out as ISO text in UTC. A time
    // that came as text keeps its own spelling, offset included.
    if (at && !time.is_string()) {
      text = DateTime::from_instant(*at, common::datetime::Zone::utc()).isoformat();
    }
    if (!at) throw bad("the datetime", time);
    const auto day = exchange_date(*at);
    // The window is applied before the prices are looked at, so a faulty price on a day nobody
    // asked for does not fail the run. The time is different: it must read in every bar, as the
    // day is unknown without it.
    if (day < first_day || day > last_day) continue;
    double prices[4];
    const char* const keys[] = {"open", "high", "low", "close"};
    for (int k = 0; k < 4; ++k) {
      const auto p = number(field(keys[k]));
      if (!p) throw bad(fmt::format("the {}", keys[k]), field(keys[k]));
      prices[k] = *p;
    }
    // A missing or null volume stays absent and is not turned into 0, so unknown can be told from
    // no trades. A fraction is rounded to the nearest share (1200.5 gives 1201), and the check for
    // finite values comes first because llround has no defined result for NaN or infinity.
    std::optional<std::int64_t> volume;
    if (const Json& v = field("volume"); !v.is_null()) {
      const auto x = number(v);
      if (!x || !std::isfinite(*x)) throw bad("the volume", v);
      volume = static_cast<std::int64_t>(std::llround(*x));
    }
    frame.push_back({std::move(text), prices[0], prices[1], prices[2], prices[3], volume});
    // Added only after the bar itself is in the frame, so skipped bars leave no entry and the two
    // sequences stay aligned.
    if (instants != nullptr) instants->push_back(*at);
  }
  return frame;
}

}  // namespace stelvo::platform::backtest_engine
