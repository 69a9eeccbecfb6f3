// Bars from a user's CSV file: the column mapping `CSVColumnMapping` (given, or detected
// from the header) and the provider `CSVDataProvider`, which answers one symbol's bars at a
// time as a bare list of records in UTC.
//
// The file: text in a chosen encoding ("utf-8" by default; "utf-8-sig", "latin-1" and
// "ascii" are known too), a one-character delimiter ("," by default), header row first;
// records end at LF, CR or CRLF; a field may be quoted with double quotes (two of them
// stand for one).
//
// The backtest engine reads a file for all its symbols at once through
// `detail::read_bar_columns`, which gives each symbol what get_historical gives it, as
// columns without time texts.
//
// Threads: a provider keeps no open file and caches nothing; every call reads the file
// anew, so providers and calls are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"

namespace stelvo::data::csv_bars {

// The names of a file's columns, written exactly as its header writes them. An absent or
// empty name means the file has no such column.
struct CSVColumnMapping {
  std::string timestamp;                 // the bar time; required
  std::optional<std::string> price{};    // one price per row
  std::optional<std::string> open{};
  std::optional<std::string> high{};
  std::optional<std::string> low{};
  std::optional<std::string> close{};
  std::optional<std::string> volume{};
  std::optional<std::string> symbol{};  // the symbol of each row, for multi-symbol files

  // Validates: throws std::invalid_argument "timestamp column is required" for an empty
  // timestamp, then "At least one price column (price, open, high, low, or close) is
  // required" when no price-like name is set.
  explicit CSVColumnMapping(std::string timestamp, std::optional<std::string> price = {},
                            std::optional<std::string> open = {},
                            std::optional<std::string> high = {},
                            std::optional<std::string> low = {},
                            std::optional<std::string> close = {},
                            std::optional<std::string> volume = {},
                            std::optional<std::string> symbol = {});
  // The key/value form ({"timestamp": "ts", "price": "close"}): field names as keys, column
  // names as values. Throws platform::errors::TypeError naming an unknown key or a value
  // that is not text, and validates as the constructor does.
  static CSVColumnMapping from_json(const common::json::Json& mapping);
  bool operator==(const CSVColumnMapping&) const = default;
};

// One bar: times as "YYYY-MM-DDTHH:MM:SS+00:00" (a fraction of a second only when not
// zero), `date` the UTC date. Keys in this order (frozen): datetime, date, ts, open, high,
// low, close, volume.
struct CSVBarRecord {
  std::string datetime;
  std::string date;
  std::string ts;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;  // 0.0 without a volume column; NaN for an empty cell
  // The bar's instant (the time `datetime` shows); not one of the record's keys.
  common::datetime::Instant at{};
  bool operator==(const CSVBarRecord&) const = default;
  common::json::Json to_json() const;
};

class CSVDataProvider {
 public:
  // Throws platform::errors::DataProviderError: "CSV file not found: <path as passed>"
  // when nothing exists at the path; without a mapping, the detection failures ("Failed to
  // read CSV header: …", "Could not auto-detect timestamp column. …", "Could not
  // auto-detect price column. …"). A given mapping is used as is and the file is not read.
  explicit CSVDataProvider(const std::string& csv_path,
                           std::optional<CSVColumnMapping> column_mapping = std::nullopt,
                           std::optional<std::string> symbol = std::nullopt,
                           std::string delimiter = ",", std::string encoding = "utf-8");

  // The bars of `symbol` with start_date <= time <= end_date (ISO-8601 date or date-time
  // texts; absent or empty bounds are not applied; a naive time or bound counts as UTC when
  // compared with a zoned one), sorted by time, rows of equal time in file order.
  // `interval` is not used: the rows come back at the file's spacing.
  //
  // A row whose close cell is empty or not a number is skipped (one warning counts them);
  // an empty or non-numeric open, high or low takes the close; volume is 0.0 without a
  // volume column or for a non-numeric cell. A timestamp column of plain numbers counts
  // seconds, milliseconds, microseconds or nanoseconds since 1970 by magnitude.
  //
  // Throws DataProviderError with the messages of the steps: "Failed to read CSV file: …",
  // "CSV file is empty: …", "No data found for symbol … in CSV", "CSV file is configured for
  // symbol …", "Timestamp column '…' not found in CSV. Available columns: […]", "No valid
  // timestamps found in CSV after parsing", "No data found in date range … to …", "Close
  // column '…' not found in CSV. Available columns: […]", "No price column available".
  // Throws platform::errors::TypeError for a symbol column that holds no text, and
  // std::invalid_argument for a bound that is no date.
  std::vector<CSVBarRecord> get_historical(const std::string& symbol,
                                           const std::optional<std::string>& start_date = {},
                                           const std::optional<std::string>& end_date = {},
                                           const std::string& interval = "1d") const;

  const std::filesystem::path& csv_path() const { return csv_path_; }
  const std::string& delimiter() const { return delimiter_; }
  const std::string& encoding() const { return encoding_; }
  const std::optional<std::string>& symbol() const { return symbol_; }
  const CSVColumnMapping& column_mapping() const { return column_mapping_; }

  // Derives a mapping from the header (and the first data row for the price column).
  CSVColumnMapping _auto_detect_mapping() const;

 private:
  std::filesystem::path csv_path_;
  std::string delimiter_;
  std::string encoding_;
  std::optional<std::string> symbol_;
  CSVColumnMapping column_mapping_{"_", "_"};
};

namespace detail {
// The file's text decoded to UTF-8: for UTF-8 and ASCII files the file's bytes as read
// (checked, not copied again), for other encodings a decoded copy. With `head`, only the
// complete lines within the file's first `head` bytes are read (cut() tells whether the
// file went on). Throws std::runtime_error for an unknown encoding, a file that cannot be
// opened or read, or bytes that do not decode.
class DecodedFile {
 public:
  DecodedFile(const std::filesystem::path& path, const std::string& encoding,
              std::size_t head = static_cast<std::size_t>(-1));
  ~DecodedFile();
  DecodedFile(const DecodedFile&) = delete;
  DecodedFile& operator=(const DecodedFile&) = delete;
  // Valid while this object lives.
  std::string_view text() const { return text_; }
  bool cut() const { return cut_; }
  // Hands back the memory of the whole pages of text before `upto` (a place in text()),
  // for a reader that has passed them: that text must not be read again (it reads as
  // zeros). Lowers the memory that a reading of a large file holds at once.
  void release_before(const char* upto);

 private:
  void release();
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::size_t released_ = 0;  // bytes of the mapping released so far
  std::string copy_;
  std::string_view text_;
  bool cut_ = false;
};
// Splits CSV records off `text` one at a time (see the file header for the dialect).
class RecordReader {
 public:
  // Throws std::invalid_argument unless `delimiter` is one character. With
  // `skip_line_marks`, a UTF-8 byte-order mark at the start of a record is not part of it
  // (files joined end to end, each with its mark); the text's own first mark is the
  // caller's to remove.
  RecordReader(std::string_view text, const std::string& delimiter, bool skip_line_marks = false);
  // Fills `cells` with the next record; false at the end of the text. A line with nothing
  // on it gives no cells.
  bool next(std::vector<std::string>& cells);
  // The same record as next() gives, as views: into the text for a record without quotes
  // (the usual case, nothing copied), else into `scratch`, which the views then share.
  bool next_views(std::vector<std::string_view>& cells, std::vector<std::string>& scratch);
  // Where the next record starts in the text.
  std::size_t position() const { return pos_; }
  // Whether the record next_views gave last held a quoted field (so may span lines).
  bool quoted() const { return quoted_; }

 private:
  void skip_line_mark();
  std::string_view text_;
  char delim_;
  std::array<std::uint8_t, 256> stops_{};  // 1 for the delimiter, LF, CR and the quote
  bool skip_line_marks_ = false;
  std::size_t pos_ = 0;
  bool quoted_ = false;
};
// The names the reader gives the header's cells: an empty cell is "Unnamed: <position>"
// (counted from 0), a repeated name gets ".1", ".2", ... appended.
std::vector<std::string> column_names(std::vector<std::string> header);
// The header names detection knows for each column, compared lower-cased with blanks
// around them removed; a time name is looked for in that order, as a part of a name.
inline constexpr std::string_view kTimeAliases[] = {"timestamp", "ts", "date", "datetime", "time"};
inline constexpr std::string_view kPriceAliases[] = {"price", "p", "last_price", "last"};
inline constexpr std::string_view kOpenAliases[] = {"open", "o"};
inline constexpr std::string_view kHighAliases[] = {"high", "h"};
inline constexpr std::string_view kLowAliases[] = {"low", "l"};
inline constexpr std::string_view kCloseAliases[] = {"close", "c", "closing_price"};
inline constexpr std::string_view kVolumeAliases[] = {"volume", "vol", "v", "qty", "quantity"};
inline constexpr std::string_view kSymbolAliases[] = {"symbol", "sym", "ticker", "stock"};
// The mapping detection finds in a header and its first data record (see
// CSVDataProvider): the time column, the named roles, and without a close or price name
// the first column of numbers. With `whole_time_name_first`, a header cell that is a time
// name whole ("Date") is the time column before one that only contains one ("Stock
// Splits"). Throws DataProviderError as the provider's detection does.
CSVColumnMapping detect_mapping(const std::vector<std::string>& header,
                                const std::vector<std::string>& first_row,
                                bool whole_time_name_first = false);
// The form of a number written with a comma, for text that read_number refuses: "grouping
// commas" ("1,163.79", "12,500"), or "a decimal comma" ("121,29", "1.163,79"), each
// optionally signed; nothing for any other text.
std::optional<std::string_view> comma_number_form(std::string_view text);
// Whether `text` reads as a number (decimal, optional exponent, digits grouped by single
// underscores, or inf / infinity / nan in any case, optionally signed); the value.
std::optional<double> read_number(std::string_view text);
// How the numbers of a column are written: plain (read_number), or with the digits before
// the decimals grouped in threes by "," (then "." marks the decimals) or by "." (then ","
// marks them), as exports for other locales write volumes: "1,281,400", "1.281.400".
enum class NumberForm : std::uint8_t { plain, comma_groups, dot_groups };
// "plain numbers", "digits grouped by ','" or "digits grouped by '.'".
std::string_view to_string(NumberForm form);
// The grouping a cell shows by itself: groups of three digits behind two or more of one
// separator, after a first group of one to three ("1,281,400", "-1.281.400,5"); plain for
// any other text. One separator alone ("694,800", "694.800") shows no form: it may as well
// mark decimals.
NumberForm shown_form(std::string_view text);
// `text` read in `form`: plain as read_number; grouped, optionally signed digits whose
// separators, if any, group them in threes as above, with optional decimals after the
// other mark ("1,281,400.5", "694,800", "12" for commas; "1.281.400,5", "694.800", "12"
// for dots). Nothing for text that does not read so.
std::optional<double> read_in_form(std::string_view text, NumberForm form);
// The form of a close cell that read_number refuses but that holds a number written for
// another locale: "grouping commas" or "a decimal comma" (comma_number_form), or
// "grouping dots" ("1.163.790"); nothing for any other text.
std::optional<std::string_view> close_number_form(std::string_view text);
// A bar time: the instant to the microsecond and the nanoseconds past it (0..999), which
// only a time written with more than six fraction digits has.
struct BarTime {
  common::datetime::Instant at{};
  std::uint16_t sub_us = 0;
  auto operator<=>(const BarTime&) const = default;
};
// The time of ISO-8601 text (a date, or a date and time with an optional "Z" or offset, up
// to nine fraction digits kept), a naive value read as UTC; nothing for text that is no
// time, for an offset beyond ±23:59 and for a time whose UTC reading lies outside the years
// 1 to 9999. Fast for the usual forms. With `naive_clock`, it tells whether the text has a
// time of day other than midnight and no offset (so was read as UTC: midnight reads as the
// date it is written with).
std::optional<BarTime> parse_utc_time(std::string_view text, bool* naive_clock = nullptr);
// parse_utc_time without the nanoseconds.
std::optional<common::datetime::Instant> parse_utc_instant(std::string_view text);
// A plain number `v` (read from the cell `text`) counted from 1970 in the unit its size
// suggests: seconds below 1e11 (the year 5138), milliseconds below 1e14, microseconds below
// 1e17, else nanoseconds, kept to the nanosecond when `text` is a whole number. Nothing for
// a value that is not finite or lies outside the years 1 to 9999.
std::optional<BarTime> epoch_time(double v, std::string_view text = {});
// The time text of a record: "YYYY-MM-DDTHH:MM:SS+00:00", with six fraction digits when
// the time has microseconds and nine when it has nanoseconds.
std::string time_text(const BarTime& t);

// One symbol's bars as columns, in the order get_historical returns them. `sub_us` is
// empty unless some bar has nanoseconds; `volume` holds what the record's volume holds.
struct BarColumns {
  std::vector<common::datetime::Instant> at;
  std::vector<std::uint16_t> sub_us;
  std::vector<double> open, high, low, close, volume;
  std::size_t size() const { return at.size(); }
  BarTime time(std::size_t i) const { return {at[i], sub_us.empty() ? std::uint16_t{0} : sub_us[i]}; }
  // The record get_historical gives for bar i.
  CSVBarRecord record(std::size_t i) const;
};
// What get_historical(symbol, start_date, end_date) gives for one symbol: its bars, or
// the exception it throws for that symbol.
struct SymbolBars {
  BarColumns bars;
  std::exception_ptr error;
};
// The accepted forms of a time cell, as messages name them.
inline constexpr std::string_view kTimeForms =
    "an ISO 8601 date or date-time with an optional offset (2026-06-15, "
    "2026-06-15T09:30:00+05:00, 2026-06-15 09:30:00Z), or a column of epoch numbers (seconds, "
    "milliseconds, microseconds or nanoseconds since 1970)";
// Cells of one kind that a reading passed over or read in a way worth telling: how many,
// the first of them as the file writes it (copied once, when it is met) and the lines of
// the first few (counted from 1, the header's line 1; 0 where the caller gave none).
struct CellTally {
  static constexpr std::size_t kLines = 3;
  std::size_t count = 0;
  std::string first;
  std::array<std::size_t, kLines> lines{};
  void add(std::string_view cell, std::size_t line = 0) {
    if (count == 0) first.assign(cell);
    if (count < kLines) lines[count] = line;
    ++count;
  }
  // Where the cells are, as messages say it: " (line 4)", " (lines 4, 9 and 12)", " (lines
  // 4, 9, 12 and 8 more)"; "" when there are none or the reading gave no line.
  std::string lines_text() const;
};
// A time and a cell of its row, with the row's line (counted from 1, the header's line 1).
struct TimeCell {
  BarTime at{};
  std::string cell;
  std::size_t line = 0;
};
// The first bar of a symbol (the earliest time, the first row of it in file order) when
// the close stood in for its open: its time, its line, and its open cell as the file
// writes it, or nothing when no column gives the open.
struct OpenStandIn {
  BarTime at{};
  std::optional<std::string> cell;
  std::size_t line = 0;
};
// A column that names series in a file read without a symbol column: its name, its first
// distinct values and how much they look like tickers (0 to 100), from the column's judge
// (SeriesJudge in csv_series.hpp).
struct SeriesColumnNote {
  std::string column;
  std::vector<std::string> values;
  int likeness = 0;
};
// The roles a header cell plays in a reading (ColumnPlan). Frozen texts (to_string):
// "unread", "time", "symbol", "open", "high", "low", "close", "price", "volume".
enum class ColumnRole : std::uint8_t { unread, time, symbol, open, high, low, close, price, volume };
std::string_view to_string(ColumnRole role);
// Which column of a file plays which role in a reading with `mapping`, from the reader's
// names of the header cells (column_names): each role's column index, -1 where the mapping
// names none or the file lacks the one named. The closes come from the mapping's close,
// else its price (each as named, present or not), else the first of its open, high and low
// that the file has. A column read for no role is unread: the run has no use for it.
struct ColumnPlan {
  std::vector<ColumnRole> roles;  // per column, in header order (a column's first role)
  std::ptrdiff_t time = -1, symbol = -1, open = -1, high = -1, low = -1, volume = -1;
  std::ptrdiff_t close = -1;  // the column the closes are read from
  std::string close_name;     // that column as the mapping names it; "" when none is named
  bool close_named = false;   // the mapping names a close or a price column (found or not)
  // The unread columns, in header order.
  std::vector<std::size_t> unread() const;
};
ColumnPlan column_plan(const std::vector<std::string>& columns, const CSVColumnMapping& mapping);
// The reading of an open, high, low or volume column whose cells showed digit grouping
// (ReadRules::account_every_cell): every cell was read in that form, or, when some cell
// holds a number written otherwise, the column was left unread (as if absent: the close
// stood in for an open, high or low, a volume counted as 0).
struct ColumnFormNote {
  std::string column;
  ColumnRole role = ColumnRole::unread;
  NumberForm form = NumberForm::plain;
  std::string shown;           // the first cell that showed the form
  std::size_t shown_line = 0;  // its line
  bool unread = false;
  CellTally otherwise;  // with `unread`: the cells holding a number in another form
  // For a volume column whose dots were found to group thousands by a cell of digits alone
  // beside cells of one '.' and three digits after it ("900" beside "56.800"): that cell
  // and its line; "" where a cell showed the form by itself.
  std::string beside;
  std::size_t beside_line = 0;
};
// A volume column read as plain numbers although every cell that read has one '.' and
// exactly three digits after it ("497.000", "626.500"): the dot may as well group thousands,
// so the reading is said. The first cells as the file writes them, and their lines.
struct DotThreeVolumes {
  std::string column;
  std::vector<std::string> cells;  // the first three
  std::vector<std::size_t> lines;
};
// Rows of one symbol left out because they repeat an earlier time of it (the first row of
// each time in file order is kept), split by whether the row repeats the kept row's open,
// high, low, close and volume (a duplicate) or not; each with the time of the first (as a
// record's text) and the lines of the first three. The reading keeps both rows; a run
// leaves the later out.
struct RepeatedTimes {
  CellTally duplicates;
  CellTally others;
  std::size_t count() const { return duplicates.count + others.count; }
};
// What the reading of one symbol's rows found besides its bars.
struct SymbolNotes {
  CellTally bad_time;    // rows dropped: an empty time cell, or one that did not read
  CellTally bad_close;   // rows dropped: the close cell did not read as a number (with
                         // ReadRules::positive_prices, as a positive one)
  CellTally bad_volume;  // bars whose volume cell was filled but no number (volume 0);
                         // with ReadRules::positive_prices also an empty cell, NaN,
                         // infinite or negative
  CellTally naive_time;  // bars whose time has a time of day (not midnight) and no offset
  std::size_t timed = 0;    // rows whose time reads
  std::size_t outside = 0;  // ... lying outside the bounds
  std::optional<BarTime> first, last;  // the earliest and the latest of those times
  // Bars whose open, high or low cell did not read as a price (empty, text, NaN or
  // infinite; with ReadRules::positive_prices also zero or negative): the close stood in.
  CellTally bad_open, bad_high, bad_low;
  // The first bar when the close stood in for its open: its open cell did not read, or,
  // with ReadRules::account_every_cell, no column gives the open.
  std::optional<OpenStandIn> first_open_stand_in;
  // With ReadRules::account_every_cell: the bars that repeat an earlier time of the symbol
  // (counted over the bars of the result).
  RepeatedTimes repeated;
};
// What a reading found besides the bars, for a caller that reports it. Filling it costs
// counters and a copy of the first cell of each kind, nothing per row.
struct ReadNotes {
  bool symbol_column = false;        // the file has the mapping's symbol column
  std::vector<std::string> symbols;  // the symbols of the result, in its order
  std::vector<SymbolNotes> per_symbol;  // in the same order
  std::string close_column;          // the column the closes were read from, "" for none
  // Rows left out because their symbol cell is empty or blank (their symbol cells and
  // lines).
  CellTally blank_symbol;
  bool epoch_times = false;          // the time column was read as numbers since 1970
  // The reader's names of the header's cells (column_names) and the role of each.
  std::vector<std::string> columns;
  ColumnPlan plan;
  // With ReadRules::account_every_cell: rows equal to the header (two files joined), left
  // out; close cells that read as a number only when written for another locale
  // (close_number_form: "1,163.79", "121,29", "1.163.790"), whose rows were left out with
  // the other closes; and the open, high, low and volume columns whose cells showed digit
  // grouping, in header order.
  CellTally header_rows;
  CellTally other_form_closes;
  std::vector<ColumnFormNote> column_forms;
  // With ReadRules::account_every_cell: the volume column read as plain numbers whose every
  // cell that read has one '.' and three digits after it.
  std::optional<DotThreeVolumes> dot_three_volumes;
  // For a time column read as numbers since 1970: the earliest and the latest time of the
  // rows read, each with its time cell and line.
  std::optional<TimeCell> earliest_time, latest_time;
  // With ReadRules::judge_series_columns and no symbol column: the unread columns (plan)
  // that name series, in the header's order.
  std::vector<SeriesColumnNote> series_columns;
  // ... and those that do not name series but hold two or more distinct text values (their
  // likeness is not judged: 0).
  std::vector<SeriesColumnNote> text_columns;
  // The columns of the file a reading leaves unread (the plan's, then those left unread
  // for their number form), by the reader's names, in header order.
  std::vector<std::string> unread_columns() const;
};
// How a reading for a backtest run is stricter than get_historical.
struct ReadRules {
  // Prices are finite and positive: a close that is NaN, infinite, zero or negative drops
  // its row (counted with the closes that did not read), an open, high or low of that kind
  // takes the close, and a volume that is NaN (an empty cell too), infinite or negative
  // counts as 0 (counted with the volume cells that did not read).
  bool positive_prices = false;
  // Every row and cell accounted for:
  // - a byte-order mark at the start of a line after the first is dropped;
  // - a row equal to the header (two files joined) is left out and counted in
  //   ReadNotes::header_rows, naming no symbol and not deciding the time column's kind;
  // - close cells written for another locale are counted in ReadNotes::other_form_closes;
  // - an open, high, low or volume column is read in one number form: plain, until a cell
  //   that does not read plainly shows digit grouping (shown_form); then every cell of
  //   the column, those before it too, is read in that form, and a cell holding a number
  //   in another form leaves the column unread (ReadNotes::column_forms); a volume column
  //   holding cells of digits alone ("900") beside cells of one '.' and exactly three
  //   digits after it ("56.800") is read with its digits grouped by '.', and one whose
  //   every cell is of the latter kind is read plainly and noted
  //   (ReadNotes::dot_three_volumes);
  // - with no column for the open, the close stands in for the first bar's open
  //   (SymbolNotes::first_open_stand_in with no cell);
  // - rows repeating a time of their symbol are counted with their lines
  //   (SymbolNotes::repeated);
  // - a line with more fields than the header is refused naming the likely cause.
  bool account_every_cell = false;
  // Without a symbol column, every unread column (ColumnPlan) is judged over the whole
  // file, on the rows whose time reads, for naming series (SeriesJudge:
  // ReadNotes::series_columns).
  bool judge_series_columns = false;
};
// The bars of every symbol of `symbols` from one reading of the provider's file, in the
// order of `symbols`: for each, exactly what get_historical gives or throws for it.
// Failures of the whole file (reading it, an empty file) are thrown here, as
// get_historical throws them. Rows already in time order are not sorted. Without `notes`
// the warning get_historical logs is logged; with `notes` nothing is logged and `notes`
// receives what the caller may report.
std::vector<SymbolBars> read_bar_columns(const CSVDataProvider& provider,
                                         const std::vector<std::string>& symbols,
                                         const std::optional<std::string>& start_date = {},
                                         const std::optional<std::string>& end_date = {},
                                         ReadNotes* notes = nullptr, ReadRules rules = {});
// read_bar_columns for every symbol of the file's symbol column, in the order of their
// first rows (a cell's symbol is the cell upper-cased and stripped, as a request matches
// it); `notes.symbols` names them. A file without that column gives one series, all its
// rows, named "" there. A symbol cell that is empty or blank names no symbol: its row is
// left out and counted in `notes.blank_symbol`.
std::vector<SymbolBars> read_every_symbol(const CSVDataProvider& provider, ReadNotes& notes,
                                          const std::optional<std::string>& start_date = {},
                                          const std::optional<std::string>& end_date = {},
                                          ReadRules rules = {});
}  // namespace detail

}  // namespace stelvo::data::csv_bars
