// Whether a column of a CSV file that has no symbol column names series: the judge of what
// the rows show (two of the column's values present at the same time of one PSX day), not
// of how its cells look. A column of company names beside the prices of two companies
// names series; a weekday, month, session or constant column of one series does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace stelvo::data::csv_bars::detail {

// Whether a cell is text for the judge: it holds a letter or a digit once blanks around it
// are taken off (any byte past ASCII counts as a letter), and reads neither as a number nor
// as a date, a date-time or a time of day. Cells of punctuation alone ("-", "--", "*")
// stand for a missing value, not for a label.
//
// Numbers are read after a sign, a currency sign ("Rs", "Rs.", "PKR", any case, before or
// after), a trailing K, M, B or %, parentheses around the whole ("(1,234)") and the
// grouping separators "," "." "'" " " "_" are taken off: "Rs. 1,163.79", "1.281.400",
// "845.1K", "-0.52%", "nan". Dates are the forms the reader takes (ISO 8601, epoch numbers)
// and three fields of a day, a month and a year in any usual order and separator:
// "01-04-2025", "01/04/2025", "04/01/2025", "Apr 01, 2025", "06-Oct-2025",
// "Tue, 01 Apr 2025"; a date-time is a date followed by a time of day. A time of day is
// "09:30", "9:30 AM", "09:30:00.000", with an optional zone ("Z", "+05:00", "+0500", "UTC",
// "GMT", "PKT"); "093000" is a number.
bool text_cell(std::string_view cell);

// The PSX day of a time: days since 1970-01-01 on exchange time, which keeps +05:00 all
// year (the day a bar of that instant belongs to). A naive time read as UTC lands on its
// written date too, since no PSX session runs past 19:00.
std::int32_t psx_day(std::int64_t at_us);

// The judge of one column, fed the column's cells row by row over the whole file, with
// each row's time. The column names series when, within one PSX day, the time spans of two
// of its text values overlap: a value's span on a day runs from its first to its last time
// that day, both ends included, so two rows of one time and different values overlap.
// Whatever the file's order (sorted by time either way, in blocks by name, unordered), the
// answer is that of the whole column.
//
// Values are the text cells (text_cell) with the ASCII blanks around them taken off and
// compared byte for byte; other cells play no part.
//
// Work: a cell equal to the previous row's (the same bytes) on the same day costs a
// comparison and at most two of its time; only a cell that differs is classified, and only
// a value first met is looked up and placed among the day's spans (O(log spans)).
//
// Memory is bounded. Until the column is decided the judge keeps each value once and a span
// per day and value: at most kMaxSpans spans and kMaxTextBytes bytes of distinct values,
// about 3.5 MiB in all. Series labels overlap on the first day two of them share, so a
// label column is decided once it has kept the spans of the days its first label showed
// alone (one a day: 16,384 days are 65 years), while a per-day column keeps a span or two a
// day. A column that grows a new value or a new span a row (notes, trade ids, a text per
// minute) and shows no overlap by either bound is decided not to name series. Deciding
// releases everything kept for the spans; after it, a cell costs at most a comparison with
// the first values, and nothing once kKept of them are known.
//
// A value type; one thread at a time.
class SeriesJudge {
 public:
  // The distinct values kept for first_values and symbol_likeness.
  static constexpr std::size_t kKept = 16;
  // The bounds of the undecided judge (see the class comment).
  static constexpr std::size_t kMaxSpans = std::size_t{1} << 14;
  static constexpr std::size_t kMaxTextBytes = std::size_t{1} << 19;

  // One row's cell of the column, with the row's PSX day (psx_day of its time, or the
  // caller's own day on exchange time) and its time in microseconds since 1970. Only rows
  // whose time was read are given.
  void add(std::int32_t day, std::int64_t at_us, std::string_view cell);

  // Whether, within one day, the time spans of two of the column's text values overlap
  // (over the rows given so far; asked after the last row).
  bool names_series() const { return state_ == State::kSeries; }
  // Whether the answer can no longer change: an overlap was seen, or a bound was reached.
  bool decided() const { return state_ != State::kOpen; }

  // The first `limit` distinct text values (blanks around them taken off), in the order
  // met; at most kKept, for messages.
  std::vector<std::string> first_values(std::size_t limit = 5) const;

  // For choosing among several columns that name series: how much the column's first
  // values look like tickers, from 0 to 100. Each of the first kKept values scores 100 as
  // an upper-case ticker (1 to 12 characters of A-Z, 0-9 and ".-_&", a letter among them:
  // "OGDC", "HUBC-JAN", "OGDC.KA"), 50 in that shape with lower-case letters ("Ogdc"), 0
  // otherwise (blanks inside, longer, other characters: "Oil & Gas Development Company
  // Limited"); the result is their mean, rounded down, and 0 for a column without text.
  int symbol_likeness() const;

  // The spans held now (0 once decided), for tests of the memory bound.
  std::size_t spans_held() const { return spans_.size(); }

 private:
  enum class State { kOpen, kSeries, kNoSeries };
  // A span's place: its day and its first time. Spans of one day never overlap while the
  // judge is open, so ordering them by their first time orders their last times too.
  struct SpanKey {
    std::int32_t day;
    std::int64_t first;
    auto operator<=>(const SpanKey&) const = default;
  };
  struct Span {
    std::int64_t last;
    std::uint32_t value;
  };
  using Spans = std::map<SpanKey, Span>;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  static constexpr std::int64_t kNoLimitBelow = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kNoLimitAbove = std::numeric_limits<std::int64_t>::max();

  void add_decided(std::string_view cell);
  // Places `value` at `at_us` on `day` among the spans and starts its run there, or decides.
  void place(std::int32_t day, std::int64_t at_us, std::uint32_t value);
  void start_run(Spans::iterator span);
  // Writes the run's span back into spans_.
  void flush_run();
  void decide(State state);
  void keep_first(std::string_view value);

  State state_ = State::kOpen;
  // The previous row's cell as given, and what it was: text (then the run below is its
  // value's span) or not.
  std::string previous_;
  bool have_previous_ = false;
  bool previous_text_ = false;
  // The run: the previous text row's value, day and span, the span's ends as they stand
  // (spans_ holds them from the run's start until flush_run), and how far the span may
  // grow either way before it reaches the day's neighbouring spans.
  bool in_run_ = false;
  std::uint32_t run_value_ = 0;
  std::int32_t run_day_ = 0;
  Spans::iterator run_span_{};
  std::int64_t run_first_ = 0, run_last_ = 0;
  std::int64_t run_floor_ = kNoLimitBelow, run_ceiling_ = kNoLimitAbove;
  // Until decided: each value once, with its number, and the spans.
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> values_;
  std::size_t text_bytes_ = 0;
  Spans spans_;
  std::unordered_set<std::uint64_t> day_values_;  // (day, value) pairs that have a span
  std::vector<std::string> first_;
};

}  // namespace stelvo::data::csv_bars::detail
