// Reading the bars: the one-pass reader of every requested symbol's bars (read_bar_columns,
// read_every_symbol) and CSVDataProvider::get_historical over it. The times of the cells
// and records are in csv_bars_times.cpp.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/csv_bars.hpp"
#include "stelvo/data/csv_series.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::csv_bars {

namespace {

using common::datetime::DateTime;
using common::datetime::Instant;
using platform::errors::DataProviderError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::shared_ptr<spdlog::logger> logger() {
  return common::logging::module_logger("stelvo.data.csv_bars");
}

// The line ends in `s`: LF, CR, or the two together counted once.
std::size_t line_ends(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) ++n;
  }
  return n;
}

// The LF characters in `s`, found with memchr: a scan of the whole file, so it runs at the
// library's vector speed rather than a byte at a time.
std::size_t newlines(std::string_view s) {
  std::size_t n = 0;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    ++n;
    ++p;
  }
  return n;
}

}  // namespace

namespace {

struct Bound {
  std::optional<Instant> at;
  std::string shown = "None";
};

Bound read_bound(const std::optional<std::string>& text) {
  Bound b;
  if (!text || text->empty()) return b;
  const DateTime t = DateTime::fromisoformat(*text);  // throws for text that is no date
  b.at = t.is_aware() ? t.instant() : Instant{t.local().time_since_epoch()};
  b.shown = text->size() == 10 ? *text : t.isoformat(' ');
  return b;
}

using detail::BarTime;
using detail::CellTally;
using detail::ColumnRole;
using detail::NumberForm;

// The bars of one requested symbol (or of several that upper-case alike) while the file is
// read, with the counts that decide its failures.
struct Accumulator {
  std::size_t matched = 0;   // rows of the symbol
  std::size_t timed = 0;     // ... with a time
  std::size_t in_range = 0;  // ... inside the bounds
  std::size_t skipped = 0;   // ... without a usable close
  bool ordered = true;
  detail::BarColumns bars;
  // Kept only for a caller that takes the notes.
  CellTally bad_time, bad_close, bad_volume, naive_time, bad_open, bad_high, bad_low;
  std::optional<BarTime> first, last;
  // The first bar (the earliest time, its first row in file order): its time, its line,
  // and its open cell when the close stood in for that.
  std::optional<BarTime> first_bar;
  std::size_t first_bar_line = 0;
  std::optional<detail::OpenStandIn> first_open_stand_in;
  // With the account rule: the repeats of a time among the bars read while they came in
  // time order, and from the first bar out of order on, each bar's line (the repeats
  // among those are found once the bars are sorted).
  detail::RepeatedTimes repeated;
  std::size_t out_of_order_from = 0;
  std::vector<std::size_t> late_lines;
  void reserve(std::size_t n) {
    for (auto* v : {&bars.open, &bars.high, &bars.low, &bars.close, &bars.volume}) v->reserve(n);
    bars.at.reserve(n);
  }
};

// Whether bar time `a` lies before `b`, written out so that the row loop compares inline.
inline bool earlier(const BarTime& a, const BarTime& b) {
  return a.at < b.at || (a.at == b.at && a.sub_us < b.sub_us);
}

// Whether bars i and j of `b` hold the same open, high, low, close and volume (NaN equal
// to NaN).
bool same_values(const detail::BarColumns& b, std::size_t i, std::size_t j) {
  const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  return same(b.open[i], b.open[j]) && same(b.high[i], b.high[j]) && same(b.low[i], b.low[j]) &&
         same(b.close[i], b.close[j]) && same(b.volume[i], b.volume[j]);
}

// Counts bar `repeat` of `acc`, which repeats the time of bar `kept`, at `line`.
void count_repeat(Accumulator& acc, std::size_t kept, std::size_t repeat, std::size_t line) {
  CellTally& tally = same_values(acc.bars, kept, repeat) ? acc.repeated.duplicates : acc.repeated.others;
  if (tally.count == 0) {
    tally.add(detail::time_text(acc.bars.time(repeat)), line);
  } else {
    tally.add({}, line);
  }
}

// After the bars of `acc` were sorted by `order` (stable: a time's rows in file order):
// counts the repeats among the bars that came after the first bar out of order (those
// before were counted as they came), in file order.
void count_late_repeats(Accumulator& acc, const std::vector<std::size_t>& order) {
  const detail::BarColumns& b = acc.bars;
  std::vector<std::pair<std::size_t, std::size_t>> late;  // (repeat, kept), bars before the sort
  std::size_t kept = 0;
  for (std::size_t p = 0; p < order.size(); ++p) {
    if (p == 0 || b.time(order[p]) != b.time(order[p - 1])) {
      kept = order[p];
    } else if (order[p] >= acc.out_of_order_from) {
      late.emplace_back(order[p], kept);
    }
  }
  std::sort(late.begin(), late.end());
  for (const auto& [repeat, first] : late) {
    count_repeat(acc, first, repeat, acc.late_lines[repeat - acc.out_of_order_from]);
  }
}

// Whether `s` is one or more ASCII digits.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The time column's kind: a column whose filled cells all read as numbers counts epochs.
enum class TimeKind { iso, numeric };

// An open, high, low or volume column as a pass reads it. With the account rule its cells
// are read in one number form: plain until a cell that does not read shows digit grouping;
// then the pass is made again in that form from the start.
struct NumberColumn {
  std::ptrdiff_t index = -1;
  ColumnRole role = ColumnRole::unread;
  bool forms = false;  // the account rule, and the column is not the close's too
  NumberForm form = NumberForm::plain;
  std::string shown;  // the cell that showed the form, and its line
  std::size_t shown_line = 0;
  bool unread = false;  // a cell holds a number written in another form
  CellTally otherwise;

  // A cell that gave no number in the column's form: whether it shows the column's form
  // (true: read the file again), else noted as a number of another form where it is one.
  // Only such cells come here, so a clean column costs nothing.
  bool examine(std::string_view cell, std::size_t line) {
    if (!forms) return false;
    if (form == NumberForm::plain) {
      const NumberForm shown_now = detail::shown_form(cell);
      if (shown_now == NumberForm::plain) return false;
      form = shown_now;
      shown.assign(cell);
      shown_line = line;
      return true;
    }
    if (detail::read_number(cell) || detail::shown_form(cell) != NumberForm::plain ||
        detail::comma_number_form(cell)) {
      unread = true;
      otherwise.add(cell, line);
    }
    return false;
  }

  // A volume column read plainly is watched for dots that group thousands: a cell of digits
  // alone ("900") beside one of one to three digits, '.', and three digits ("56.800") shows
  // them, as a writer of decimals would have written "900.000" or "56.8". One look at a
  // fixed place of each cell that reads; the cells are examined only until the first cell
  // of digits alone, and where that look finds a dot.
  bool watch_dots = false;   // a volume column of the account rule, still read plainly
  bool digits_seen = false;  // a cell of digits alone
  bool other_seen = false;   // a cell that read and is not of one dot and three digits
  std::string digits_cell;
  std::size_t digits_line = 0;
  std::string beside;  // the cell of digits alone that, with `shown`, showed the dots' form
  std::size_t beside_line = 0;
  std::vector<std::string> dot_cells;  // the first three of one dot and three digits
  std::vector<std::size_t> dot_lines;
  std::size_t dot_count = 0;

  // A cell that read plainly: whether the column's dots turned out to group thousands (true:
  // read the file again in that form).
  bool watch(std::string_view cell, std::size_t line) {
    if (cell.size() >= 5 && cell[cell.size() - 4] == '.') [[unlikely]] {
      return dot_three(cell, line);
    }
    other_seen = true;
    return digits_seen ? false : digits_alone(cell, line);
  }
  bool dot_three(std::string_view cell, std::size_t line) {
    const std::size_t dot = cell.size() - 4;
    if (dot > 3 || !all_digits(cell.substr(0, dot)) || !all_digits(cell.substr(dot + 1))) {
      other_seen = true;
      return false;
    }
    if (dot_count++ < 3) {
      dot_cells.emplace_back(cell);
      dot_lines.push_back(line);
    }
    return digits_seen && shows_dot_groups();
  }
  bool digits_alone(std::string_view cell, std::size_t line) {
    if (!all_digits(cell)) return false;
    digits_seen = true;
    digits_cell.assign(cell);
    digits_line = line;
    return dot_count > 0 && shows_dot_groups();
  }
  bool shows_dot_groups() {
    form = NumberForm::dot_groups;
    shown = dot_cells.front();
    shown_line = dot_lines.front();
    beside = digits_cell;
    beside_line = digits_line;
    watch_dots = false;
    return true;
  }
  // At the start of a pass.
  void restart() {
    unread = false;
    otherwise = {};
    watch_dots = forms && role == ColumnRole::volume && form == NumberForm::plain;
    digits_seen = other_seen = false;
    digits_cell.clear();
    dot_cells.clear();
    dot_lines.clear();
    dot_count = 0;
  }
};

// The earliest or latest time of a time column of numbers, with its cell and line. The
// cell stays a view into the text (a pass in the numeric kind keeps every page) unless the
// record was quoted, so marking a new end costs no copy.
struct EndMark {
  std::optional<BarTime> at;
  std::string_view view;
  std::string copy;
  bool copied = false;
  std::size_t line = 0;
  void set(const BarTime& t, std::string_view cell, std::size_t at_line, bool quoted) {
    at = t;
    line = at_line;
    copied = quoted;
    if (quoted) copy.assign(cell);
    view = cell;
  }
  std::optional<detail::TimeCell> take() const {
    if (!at) return std::nullopt;
    return detail::TimeCell{*at, copied ? copy : std::string(view), line};
  }
};

// The likely cause of a line with more fields than the header: separators at the line's
// end, or a value written unquoted with its digits grouped by the separator ("694,800",
// "1,281,400": as many cells past the first as the line has fields too many, each of
// three digits; looked for from the line's end, where volumes stand).
std::string extra_fields_cause(const std::vector<std::string_view>& cells, std::size_t header,
                               char delimiter) {
  const std::string shown = common::text::quoted(std::string(1, delimiter));
  const std::size_t extra = cells.size() - header;
  const bool trailing = std::all_of(cells.begin() + static_cast<std::ptrdiff_t>(header), cells.end(),
                                    [](std::string_view c) { return c.empty(); });
  if (trailing) {
    return fmt::format(
        " The line ends with {} {} after its last value: remove the separators at the ends of "
        "the data lines, or add as many empty columns to the header.",
        extra == 1 ? std::string("a separator") : fmt::format("{} separators", extra), shown);
  }
  const auto digits = [](std::string_view c, std::size_t least, std::size_t most) {
    return c.size() >= least && c.size() <= most &&
           std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  for (std::size_t first = cells.size() - extra; first-- > 0;) {
    std::string_view lead = cells[first];
    if (!lead.empty() && lead[0] == '-') lead.remove_prefix(1);
    bool grouped = digits(lead, 1, 3);
    for (std::size_t k = 1; grouped && k <= extra; ++k) {
      const std::string_view group = cells[first + k];
      grouped = digits(k == extra ? group.substr(0, group.find('.')) : group, 3, 3);
    }
    if (!grouped) continue;
    std::string value(cells[first]);
    for (std::size_t k = 1; k <= extra; ++k) value += fmt::format("{}{}", delimiter, cells[first + k]);
    return fmt::format(
        " Likely a value holds the separator {} unquoted: {} is read as {} cells. Export the "
        "numbers without thousands separators, or quote such values.",
        shown, common::text::quoted(value), extra + 1);
  }
  return fmt::format(
      " Likely a value holds the separator {} unquoted (quote such values), or the line ends "
      "with separators the header does not have.",
      shown);
}

// The text of the provider's file, its first byte-order mark removed, and its header's
// cells as the file writes them.
struct FileText {
  std::optional<detail::DecodedFile> file;
  std::string_view text;
  std::vector<std::string> header_cells;
  // Reads (again) the whole file. Throws DataProviderError "Failed to read CSV file: …".
  void read(const CSVDataProvider& provider) {
    try {
      file.reset();
      file.emplace(provider.csv_path(), provider.encoding());
      text = file->text();
      if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
      detail::RecordReader header(text, provider.delimiter());
      if (!header.next(header_cells)) throw std::runtime_error("No columns to parse from file");
    } catch (const std::exception& e) {
      throw DataProviderError(std::string("Failed to read CSV file: ") + e.what());
    }
  }
};

// The columns judged for naming series: with the rule and no symbol column, the unread ones.
std::vector<std::size_t> judged_columns(const detail::ColumnPlan& plan, detail::ReadRules rules) {
  if (!rules.judge_series_columns || plan.symbol >= 0) return {};
  return plan.unread();
}

// One reading of a provider's file for read_bar_columns and read_every_symbol: the column
// plan, the requests and their accumulators, and what the passes over the rows count. The
// steps are numbered as get_historical's.
class Reading {
 public:
  // 1. Reads the whole file; settles the columns each role reads, the failures that depend
  // only on the header or the bounds (raised per symbol at their step), and the requests.
  // With `every`, the requests are the file's symbols, found as the rows go.
  Reading(const CSVDataProvider& provider, std::vector<std::string> symbols, bool every,
          const std::optional<std::string>& start_date, const std::optional<std::string>& end_date,
          detail::ReadNotes* notes, detail::ReadRules rules);
  // 2..8 in one pass over the rows, made again when the time column's kind or a column's
  // number form turns out other than the first rows showed; then the file is let go.
  // Throws DataProviderError for a file without rows and a line with fields too many.
  void read_rows();
  // An open, high, low or volume column left unread for its number form reads as absent;
  // with the account rule, so does an open no column gives (the first bar's stand-in).
  void settle_unread_columns();
  // What the reading found besides the bars, but per symbol (results() adds that).
  void write_notes();
  // 3..7 and 9 per request: its failure, or its bars in time order.
  std::vector<detail::SymbolBars> results();

 private:
  enum class PassEnd { done, other_kind, new_form };
  TimeKind guess_kind() const;
  PassEnd pass(TimeKind kind);
  // 3. The accumulator of a row's symbol cell; nothing for a row of no requested symbol.
  Accumulator* symbol_of(std::string_view cell, std::size_t line);
  // 8. The bar of a row whose time `t` reads, inside the bounds, and whose close reads; true
  // when a cell showed a column's number form (the pass is to be made again).
  bool add_bar(Accumulator& acc, const BarTime& t, double close, std::size_t line);
  // A price the run may take: any number, or with positive_prices a finite one above 0.
  bool priced(const std::optional<double>& x) const {
    return x && (!positive_ || (std::isfinite(*x) && *x > 0.0));
  }
  std::string_view cell(std::ptrdiff_t i) const {
    return i < 0 || static_cast<std::size_t>(i) >= cells_.size() ? std::string_view{}
                                                                  : cells_[static_cast<std::size_t>(i)];
  }
  // 3..7 for request k: its failure, if any.
  std::exception_ptr failure_of(std::size_t k) const;
  // 9. Time order, rows of equal time in file order; counts the repeats found only then.
  void sort_bars(Accumulator& acc);

  // Set by the constructor.
  const CSVDataProvider& provider_;
  const CSVColumnMapping& mapping_;
  const std::string path_;
  detail::ReadNotes* const notes_;
  const bool tell_, positive_, account_;
  FileText file_;
  std::vector<std::string> columns_;
  detail::ColumnPlan plan_;
  std::exception_ptr close_error_, bound_error_;
  Bound lo_, hi_;
  bool bounded_ = false;
  std::vector<std::string> symbols_;
  std::vector<std::string> keys_;   // upper-case requests
  std::vector<std::size_t> slot_;   // request -> accumulator
  bool discover_ = false;
  std::vector<std::size_t> judged_;  // the columns judged for naming series
  NumberColumn open_, high_, low_, volume_;

  // What a pass counts; reset at its start.
  std::vector<Accumulator> accs_;
  std::vector<detail::SeriesJudge> judges_;
  std::size_t row_count_ = 0;
  CellTally blank_symbol_;  // rows whose symbol cell is empty
  bool any_text_ = false;   // a symbol cell that is text
  CellTally header_rows_, other_form_closes_;
  EndMark earliest_time_, latest_time_;
  std::optional<detail::TimeCell> earliest_, latest_;  // taken before the file goes
  TimeKind kind_ = TimeKind::iso;
  std::size_t released_ = 0;  // bytes of the text whose pages were handed back
  std::size_t lines_ = 0;     // an upper bound of the rows, reserved per accumulator
  std::vector<std::string_view> cells_;
  std::vector<std::string> scratch_;
  std::string last_symbol_cell_;
  std::ptrdiff_t last_symbol_slot_ = -1;
  bool quoted_ = false;  // the record in cells_ held a quoted field
};

Reading::Reading(const CSVDataProvider& provider, std::vector<std::string> symbols, bool every,
                 const std::optional<std::string>& start_date, const std::optional<std::string>& end_date,
                 detail::ReadNotes* notes, detail::ReadRules rules)
    : provider_(provider),
      mapping_(provider.column_mapping()),
      path_(provider.csv_path().string()),
      notes_(notes),
      tell_(notes != nullptr),
      positive_(rules.positive_prices),
      account_(rules.account_every_cell),
      symbols_(std::move(symbols)) {
  file_.read(provider);
  columns_ = detail::column_names(file_.header_cells);
  plan_ = detail::column_plan(columns_, mapping_);
  if (plan_.close < 0) {
    close_error_ = std::make_exception_ptr(DataProviderError(
        plan_.close_named ? "Close column '" + plan_.close_name + "' not found in CSV. Available columns: " +
                                common::text::quoted_list(columns_)
                          : std::string("No price column available")));
  }
  try {
    lo_ = read_bound(start_date);
    hi_ = read_bound(end_date);
  } catch (...) {
    bound_error_ = std::current_exception();
  }
  bounded_ = !bound_error_ && (lo_.at || hi_.at);
  // The accumulators: one per distinct upper-case request when the file names each row's
  // symbol, else one that every request shares. Reading every symbol, the file's symbols
  // are the requests, found as the rows go (the series of a file without the column is "").
  if (every) symbols_ = {std::string()};
  slot_.resize(symbols_.size());
  for (std::size_t k = 0; k < symbols_.size(); ++k) {
    const std::string key = plan_.symbol >= 0 ? common::text::upper(symbols_[k]) : std::string();
    const auto it = std::find(keys_.begin(), keys_.end(), key);
    slot_[k] = static_cast<std::size_t>(it - keys_.begin());
    if (it == keys_.end()) keys_.push_back(key);
  }
  discover_ = every && plan_.symbol >= 0;
  judged_ = judged_columns(plan_, rules);
  open_ = {plan_.open, ColumnRole::open};
  high_ = {plan_.high, ColumnRole::high};
  low_ = {plan_.low, ColumnRole::low};
  volume_ = {plan_.volume, ColumnRole::volume};
  for (NumberColumn* c : {&open_, &high_, &low_, &volume_}) {
    c->forms = account_ && c->index >= 0 && c->index != plan_.close;
  }
}

// The time column's kind, from its first filled cell.
TimeKind Reading::guess_kind() const {
  if (plan_.time < 0) return TimeKind::iso;
  detail::RecordReader peek(file_.text, provider_.delimiter());
  std::vector<std::string_view> cells;
  std::vector<std::string> scratch;
  peek.next_views(cells, scratch);  // the header
  while (peek.next_views(cells, scratch)) {
    const auto at = static_cast<std::size_t>(plan_.time);
    if (at >= cells.size() || cells[at].empty()) continue;
    return detail::read_number(cells[at]) ? TimeKind::numeric : TimeKind::iso;
  }
  return TimeKind::iso;
}

void Reading::read_rows() {
  kind_ = guess_kind();
  bool other_kind_tried = false;
  for (;;) {
    const PassEnd end = pass(kind_);
    if (end == PassEnd::done || (end == PassEnd::other_kind && other_kind_tried)) break;
    if (end == PassEnd::other_kind) {
      kind_ = kind_ == TimeKind::iso ? TimeKind::numeric : TimeKind::iso;
      other_kind_tried = true;
    }
    if (released_ > 0) {
      // The pass handed pages of the text back: the next one reads the file anew.
      file_.read(provider_);
      released_ = 0;
    }
  }
  earliest_ = earliest_time_.take();
  latest_ = latest_time_.take();
  file_.file.reset();  // the rows are read: give the file's pages back now
  // 2.
  if (row_count_ == 0) throw DataProviderError("CSV file is empty: " + path_);
  if (discover_) {
    symbols_ = keys_;
    slot_.resize(keys_.size());
    std::iota(slot_.begin(), slot_.end(), std::size_t{0});
  }
}

Reading::PassEnd Reading::pass(TimeKind kind) {
  using namespace detail;
  if (discover_) keys_.clear();
  accs_.assign(keys_.size(), Accumulator{});
  judges_.assign(judged_.size(), SeriesJudge{});
  row_count_ = 0;
  blank_symbol_ = {};
  any_text_ = false;
  header_rows_ = {};
  other_form_closes_ = {};
  earliest_time_ = {};
  latest_time_ = {};
  last_symbol_cell_.clear();
  last_symbol_slot_ = -1;
  for (NumberColumn* c : {&open_, &high_, &low_, &volume_}) c->restart();
  const std::ptrdiff_t ts_col = plan_.time;
  const std::size_t cell_count = columns_.size();
  bool numbers_only = true;  // every filled time cell so far reads as a number
  bool filled = false;
  const std::string_view rows_text = file_.text;
  RecordReader reader(rows_text, provider_.delimiter(), account_);
  {
    std::vector<std::string> skip;
    reader.next(skip);  // the header
  }
  // The line the next record starts on, for the messages that name it.
  std::size_t line = 1 + line_ends(rows_text.substr(0, reader.position()));
  // An upper bound of the rows, reserved for each of the first 16 symbols; pages reserved
  // and never written cost no memory.
  lines_ = discover_ || keys_.size() <= 16 ? newlines(rows_text) + 1 : 0;
  if (!discover_ && keys_.size() <= 16) {
    for (auto& acc : accs_) acc.reserve(lines_);
  }
  std::size_t next_start = reader.position();
  while (reader.next_views(cells_, scratch_)) {
    const std::size_t start = next_start;  // of the record in `cells_`
    next_start = reader.position();
    const std::size_t record_line = line;
    quoted_ = reader.quoted();
    // A record ends at one line end, unless a quoted field holds more.
    line += quoted_ ? line_ends(rows_text.substr(start, next_start - start)) : 1;
    if (kind == TimeKind::iso && start - released_ >= (std::size_t{8} << 20)) {
      // The rows before this one are read: their pages need not stay in memory. (A pass
      // that must be made again reads the file anew.)
      released_ = start;
      file_.file->release_before(rows_text.data() + released_);
    }
    if (cells_.empty()) continue;  // blank line
    if (cells_.size() > cell_count) {
      throw DataProviderError(fmt::format(
          "Failed to read CSV file: Expected {} fields in line {}, saw {}{}", cell_count, record_line,
          cells_.size(),
          account_ ? "." + extra_fields_cause(cells_, cell_count, provider_.delimiter()[0]) : std::string()));
    }
    ++row_count_;
    const std::string_view tcell = cell(ts_col);
    // A row equal to the header: two files joined. The time cell is compared first, so
    // other rows cost one comparison.
    if (account_ && ts_col >= 0 && cells_.size() == file_.header_cells.size() &&
        tcell == file_.header_cells[static_cast<std::size_t>(ts_col)] &&
        std::equal(cells_.begin(), cells_.end(), file_.header_cells.begin())) {
      header_rows_.add(tcell, record_line);
      continue;
    }
    // Time kind: every filled cell of the column counts, whatever its symbol.
    std::optional<double> tnumber;
    if (ts_col >= 0 && !tcell.empty()) {
      filled = true;
      if (numbers_only) {
        tnumber = read_number(tcell);
        if (!tnumber) {
          numbers_only = false;
          if (kind == TimeKind::numeric) return PassEnd::other_kind;  // a text cell: not an epoch column
        }
      }
    }
    // 3. Symbol.
    Accumulator* const acc = symbol_of(cell(plan_.symbol), record_line);
    if (acc == nullptr) continue;
    ++acc->matched;
    // 5. Time.
    if (ts_col < 0) continue;
    std::optional<BarTime> t;
    bool naive = false;
    if (!tcell.empty()) {
      if (kind == TimeKind::numeric) {
        if (!tnumber) tnumber = read_number(tcell);
        t = epoch_time(*tnumber, tcell);
      } else {
        t = parse_utc_time(tcell, &naive);
      }
    }
    if (!t) {
      if (tell_) acc->bad_time.add(tcell, record_line);
      continue;
    }
    ++acc->timed;
    if (!judged_.empty()) {
      const std::int64_t at_us = t->at.time_since_epoch().count();
      const std::int32_t day = psx_day(at_us);
      for (std::size_t j = 0; j < judged_.size(); ++j) {
        judges_[j].add(day, at_us, cell(static_cast<std::ptrdiff_t>(judged_[j])));
      }
    }
    if (tell_) {
      if (!acc->first || earlier(*t, *acc->first)) acc->first = *t;
      if (!acc->last || earlier(*acc->last, *t)) acc->last = *t;
      if (kind == TimeKind::numeric) {
        if (!earliest_time_.at || earlier(*t, *earliest_time_.at)) earliest_time_.set(*t, tcell, record_line, quoted_);
        if (!latest_time_.at || earlier(*latest_time_.at, *t)) latest_time_.set(*t, tcell, record_line, quoted_);
      }
    }
    if (bound_error_) continue;
    // 6. Range (the bound to the microsecond; a time with nanoseconds past the upper bound
    // lies after it).
    if (bounded_ && ((lo_.at && t->at < *lo_.at) || (hi_.at && earlier(BarTime{*hi_.at, 0}, *t)))) continue;
    ++acc->in_range;
    if (close_error_) continue;
    // 7. The close.
    const std::string_view close_cell = cell(plan_.close);
    const auto close = read_number(close_cell);
    if (!priced(close)) {
      ++acc->skipped;
      if (tell_) {
        acc->bad_close.add(close_cell, record_line);
        if (account_ && !close && close_number_form(close_cell)) other_form_closes_.add(close_cell, record_line);
      }
      continue;
    }
    if (tell_ && naive) acc->naive_time.add(tcell, record_line);
    // 8. The bar.
    if (add_bar(*acc, *t, *close, record_line)) return PassEnd::new_form;
  }
  return kind == TimeKind::numeric || !(filled && numbers_only) ? PassEnd::done : PassEnd::other_kind;
}

Accumulator* Reading::symbol_of(std::string_view v, std::size_t line) {
  if (plan_.symbol < 0) return accs_.empty() ? nullptr : &accs_[0];
  if (!any_text_ && !v.empty() && !detail::read_number(v)) any_text_ = true;
  if (v.empty()) {
    blank_symbol_.add(v, line);
    return nullptr;
  }
  if (last_symbol_slot_ == -1 || v != last_symbol_cell_) {
    std::string key(common::text::strip(common::text::upper(v)));
    const auto it = std::find(keys_.begin(), keys_.end(), key);
    last_symbol_slot_ = it == keys_.end() ? -2 : it - keys_.begin();
    if (it == keys_.end() && key.empty()) {
      last_symbol_slot_ = -3;  // a blank cell names no symbol
    } else if (it == keys_.end() && discover_) {
      // A symbol met for the first time: its rows are read from here on.
      last_symbol_slot_ = static_cast<std::ptrdiff_t>(keys_.size());
      keys_.push_back(std::move(key));
      accs_.emplace_back();
      if (keys_.size() <= 16) accs_.back().reserve(lines_);
    }
    last_symbol_cell_.assign(v);
  }
  if (last_symbol_slot_ < 0) {
    if (last_symbol_slot_ == -3) blank_symbol_.add(v, line);
    return nullptr;
  }
  return &accs_[static_cast<std::size_t>(last_symbol_slot_)];
}

bool Reading::add_bar(Accumulator& acc, const BarTime& t, double close, std::size_t line) {
  using detail::NumberForm;
  // The open, high and low: each column's cell in its form, or the close when it does not
  // read (the slow path: counted, and examined for the column's form).
  bool new_form = false;
  double prices[3] = {close, close, close};
  bool stood_in[3] = {false, false, false};
  NumberColumn* const ohl[3] = {&open_, &high_, &low_};
  for (int k = 0; k < 3; ++k) {
    NumberColumn& col = *ohl[k];
    if (col.index < 0) continue;
    const std::string_view c = cell(col.index);
    const std::optional<double> x =
        col.form == NumberForm::plain ? detail::read_number(c) : detail::read_in_form(c, col.form);
    if (priced(x)) [[likely]] {
      prices[k] = *x;
      continue;
    }
    stood_in[k] = true;
    if (!x && col.examine(c, line)) new_form = true;
    if (tell_) (k == 0 ? acc.bad_open : k == 1 ? acc.bad_high : acc.bad_low).add(c, line);
  }
  double volume = 0.0;
  if (volume_.index >= 0) {
    const auto v = cell(volume_.index);
    const std::optional<double> x =
        volume_.form == NumberForm::plain ? detail::read_number(v) : detail::read_in_form(v, volume_.form);
    if (v.empty() && !positive_) {
      volume = kNaN;
    } else if (x && (!positive_ || (std::isfinite(*x) && *x >= 0.0))) [[likely]] {
      volume = *x;
      if (volume_.watch_dots && volume_.watch(v, line)) new_form = true;
    } else {
      if (!x && volume_.examine(v, line)) new_form = true;
      if (tell_) acc.bad_volume.add(v, line);
    }
  }
  detail::BarColumns& b = acc.bars;
  bool repeat = false;  // the bar repeats the time of the one before, all in order
  if (!b.at.empty()) {
    const BarTime prev{b.at.back(), b.sub_us.empty() ? std::uint16_t{0} : b.sub_us.back()};
    if (earlier(t, prev)) {
      if (acc.ordered) acc.out_of_order_from = b.at.size();
      acc.ordered = false;
    } else {
      repeat = account_ && acc.ordered && !earlier(prev, t);
    }
  }
  if (account_ && !acc.ordered) acc.late_lines.push_back(line);
  if (t.sub_us != 0 || !b.sub_us.empty()) {
    b.sub_us.resize(b.at.size(), 0);  // the first time with nanoseconds: zeros before it
    b.sub_us.push_back(t.sub_us);
  }
  b.at.push_back(t.at);
  b.open.push_back(prices[0]);
  b.high.push_back(prices[1]);
  b.low.push_back(prices[2]);
  b.close.push_back(close);
  b.volume.push_back(volume);
  if (new_form) return true;
  if (tell_ && (!acc.first_bar || earlier(t, *acc.first_bar))) {
    // The bar buy-and-hold enters at: whether the close stood in for its open.
    acc.first_bar = t;
    acc.first_bar_line = line;
    if (stood_in[0]) {
      acc.first_open_stand_in = detail::OpenStandIn{t, std::string(cell(open_.index)), line};
    } else {
      acc.first_open_stand_in.reset();
    }
  }
  if (repeat) {
    std::size_t kept = b.at.size() - 1;
    while (kept > 0 && b.time(kept - 1) == t) --kept;
    count_repeat(acc, kept, b.at.size() - 1, line);
  }
  return false;
}

void Reading::settle_unread_columns() {
  for (NumberColumn* c : {&open_, &high_, &low_, &volume_}) {
    if (!c->unread) continue;
    for (auto& acc : accs_) {
      detail::BarColumns& b = acc.bars;
      if (c == &volume_) {
        std::fill(b.volume.begin(), b.volume.end(), 0.0);
        acc.bad_volume = {};
      } else {
        (c == &open_ ? b.open : c == &high_ ? b.high : b.low) = b.close;
        (c == &open_ ? acc.bad_open : c == &high_ ? acc.bad_high : acc.bad_low) = {};
      }
    }
  }
  if (tell_ && account_ && (open_.index < 0 || open_.unread)) {
    // No column gives the open: the close stands in for the first bar's.
    for (auto& acc : accs_) {
      if (acc.first_bar) acc.first_open_stand_in = detail::OpenStandIn{*acc.first_bar, std::nullopt, acc.first_bar_line};
    }
  }
}

void Reading::write_notes() {
  if (notes_ == nullptr) return;
  detail::ReadNotes& notes = *notes_;
  notes.symbol_column = plan_.symbol >= 0;
  notes.close_column = plan_.close >= 0 ? plan_.close_name : std::string();
  notes.blank_symbol = std::move(blank_symbol_);
  notes.epoch_times = kind_ == TimeKind::numeric;
  notes.columns = columns_;
  notes.plan = plan_;
  notes.header_rows = std::move(header_rows_);
  notes.other_form_closes = std::move(other_form_closes_);
  notes.column_forms.clear();
  for (const NumberColumn* c : {&open_, &high_, &low_, &volume_}) {  // in header order below
    if (c->form == detail::NumberForm::plain) continue;
    notes.column_forms.push_back({columns_[static_cast<std::size_t>(c->index)], c->role, c->form,
                                  c->shown, c->shown_line, c->unread, c->otherwise, c->beside,
                                  c->beside_line});
  }
  notes.dot_three_volumes.reset();
  if (volume_.watch_dots && volume_.dot_count > 0 && !volume_.other_seen) {
    notes.dot_three_volumes = detail::DotThreeVolumes{columns_[static_cast<std::size_t>(volume_.index)],
                                                      volume_.dot_cells, volume_.dot_lines};
  }
  std::sort(notes.column_forms.begin(), notes.column_forms.end(), [&](const auto& x, const auto& y) {
    return std::find(columns_.begin(), columns_.end(), x.column) <
           std::find(columns_.begin(), columns_.end(), y.column);
  });
  notes.earliest_time = earliest_;
  notes.latest_time = latest_;
  notes.series_columns.clear();
  notes.text_columns.clear();
  for (std::size_t j = 0; j < judged_.size(); ++j) {
    if (judges_[j].names_series()) {
      notes.series_columns.push_back(
          {columns_[judged_[j]], judges_[j].first_values(), judges_[j].symbol_likeness()});
    } else if (auto values = judges_[j].first_values(); values.size() >= 2) {
      notes.text_columns.push_back({columns_[judged_[j]], std::move(values), 0});
    }
  }
  notes.symbols = symbols_;
  notes.per_symbol.assign(symbols_.size(), detail::SymbolNotes{});
}

std::exception_ptr Reading::failure_of(std::size_t k) const {
  const std::string& symbol = symbols_[k];
  const Accumulator& acc = accs_[slot_[k]];
  try {
    // 3.
    if (plan_.symbol >= 0) {
      if (!any_text_) {
        throw platform::errors::TypeError(fmt::format(
            "The symbol column '{}' of {} holds no text, so no row can match symbol {}.",
            *mapping_.symbol, path_, common::text::quoted(symbol)));
      }
      if (acc.matched == 0) throw DataProviderError("No data found for symbol " + symbol + " in CSV");
    } else if (provider_.symbol()) {
      if (common::text::upper(symbol) != *provider_.symbol()) {
        throw DataProviderError("CSV file is configured for symbol " + *provider_.symbol() + ", but " +
                                symbol +
                                " was requested. Either provide a CSV with symbol column, or use "
                                "separate CSV files per symbol.");
      }
    }
    // 4.
    if (plan_.time < 0) {
      throw DataProviderError("Timestamp column '" + mapping_.timestamp +
                              "' not found in CSV. Available columns: " +
                              common::text::quoted_list(columns_));
    }
    // 5.
    if (acc.timed == 0) throw DataProviderError("No valid timestamps found in CSV after parsing");
    // 6.
    if (bound_error_) std::rethrow_exception(bound_error_);
    if (bounded_ && acc.in_range == 0) {
      throw DataProviderError("No data found in date range " + lo_.shown + " to " + hi_.shown);
    }
    // 7.
    if (close_error_) std::rethrow_exception(close_error_);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void Reading::sort_bars(Accumulator& acc) {
  if (acc.ordered) return;  // rows already in order stay
  detail::BarColumns& b = acc.bars;
  std::vector<std::size_t> order(b.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return b.time(x) < b.time(y); });
  if (tell_ && account_) count_late_repeats(acc, order);
  const auto permute = [&](auto& v) {
    if (v.empty()) return;
    std::remove_reference_t<decltype(v)> sorted;
    sorted.reserve(v.size());
    for (const std::size_t i : order) sorted.push_back(v[i]);
    v = std::move(sorted);
  };
  permute(b.at);
  permute(b.sub_us);
  permute(b.open);
  permute(b.high);
  permute(b.low);
  permute(b.close);
  permute(b.volume);
  acc.ordered = true;
}

std::vector<detail::SymbolBars> Reading::results() {
  std::vector<detail::SymbolBars> out(symbols_.size());
  for (std::size_t k = 0; k < symbols_.size(); ++k) {
    Accumulator& acc = accs_[slot_[k]];
    out[k].error = failure_of(k);
    if (!out[k].error && acc.skipped > 0 && notes_ == nullptr) {
      logger()->warn("Skipped {} rows of {} for {} without a usable close price.", acc.skipped, path_,
                     symbols_[k]);
    }
    // 9.
    if (!out[k].error) sort_bars(acc);
    if (notes_ != nullptr) {
      detail::SymbolNotes& n = notes_->per_symbol[k];
      n.bad_time = acc.bad_time;
      n.bad_close = acc.bad_close;
      n.bad_volume = acc.bad_volume;
      n.naive_time = acc.naive_time;
      n.timed = acc.timed;
      n.outside = bounded_ ? acc.timed - acc.in_range : 0;
      n.first = acc.first;
      n.last = acc.last;
      n.bad_open = acc.bad_open;
      n.bad_high = acc.bad_high;
      n.bad_low = acc.bad_low;
      n.first_open_stand_in = acc.first_open_stand_in;
      n.repeated = acc.repeated;
    }
    if (out[k].error) continue;
    // The last request sharing these bars takes them; the others get copies.
    const bool last_user = std::none_of(slot_.begin() + static_cast<std::ptrdiff_t>(k) + 1, slot_.end(),
                                        [&](std::size_t x) { return x == slot_[k]; });
    out[k].bars = last_user ? std::move(acc.bars) : acc.bars;
  }
  return out;
}

// read_bar_columns, and with `every` read_every_symbol (which passes no symbols and takes
// the file's, in `notes`).
std::vector<detail::SymbolBars> read_columns(const CSVDataProvider& provider,
                                             std::vector<std::string> symbols, bool every,
                                             const std::optional<std::string>& start_date,
                                             const std::optional<std::string>& end_date,
                                             detail::ReadNotes* notes, detail::ReadRules rules) {
  Reading reading(provider, std::move(symbols), every, start_date, end_date, notes, rules);  // 1.
  reading.read_rows();  // 2..8
  reading.settle_unread_columns();
  reading.write_notes();
  return reading.results();  // 3..7, 9
}

}  // namespace

std::vector<detail::SymbolBars> detail::read_bar_columns(const CSVDataProvider& provider,
                                                         const std::vector<std::string>& symbols,
                                                         const std::optional<std::string>& start_date,
                                                         const std::optional<std::string>& end_date,
                                                         ReadNotes* notes, ReadRules rules) {
  return read_columns(provider, symbols, false, start_date, end_date, notes, rules);
}

std::vector<detail::SymbolBars> detail::read_every_symbol(const CSVDataProvider& provider,
                                                          ReadNotes& notes,
                                                          const std::optional<std::string>& start_date,
                                                          const std::optional<std::string>& end_date,
                                                          ReadRules rules) {
  return read_columns(provider, {}, true, start_date, end_date, &notes, rules);
}

std::vector<CSVBarRecord> CSVDataProvider::get_historical(
    const std::string& symbol, const std::optional<std::string>& start_date,
    const std::optional<std::string>& end_date, const std::string& /*interval*/) const {
  auto got = detail::read_bar_columns(*this, {symbol}, start_date, end_date);
  if (got[0].error) std::rethrow_exception(got[0].error);
  const detail::BarColumns& b = got[0].bars;
  std::vector<CSVBarRecord> records;
  records.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) records.push_back(b.record(i));
  return records;
}

}  // namespace stelvo::data::csv_bars
