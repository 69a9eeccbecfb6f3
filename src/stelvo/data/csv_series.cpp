#include "stelvo/data/csv_series.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "stelvo/common/text.hpp"
#include "stelvo/data/csv_bars.hpp"

namespace stelvo::data::csv_bars::detail {

namespace {

using common::text::ascii_trim;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `s` is `word` (lower case, ASCII) in any case.
bool same_word(std::string_view s, std::string_view word) {
  return std::equal(s.begin(), s.end(), word.begin(), word.end(),
                    [](char a, char b) { return lower(a) == b; });
}
bool starts_with_word(std::string_view s, std::string_view word) {
  return s.size() >= word.size() && same_word(s.substr(0, word.size()), word);
}

bool has_letter_or_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return is_digit(c) || is_letter(c) || static_cast<unsigned char>(c) >= 0x80;
  });
}

// Whether trimmed, non-empty `s` is a number in a form exports write prices, volumes and
// changes in (see text_cell).
bool number_cell(std::string_view s) {
  // Longer text is no number a file holds; the bound keeps the copy below on the stack.
  constexpr std::size_t kLongest = 64;
  if (s.size() > kLongest) return false;
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
    s = ascii_trim(s.substr(1, s.size() - 2));  // an accounting negative
  }
  char sign = 0;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    sign = s.front();
    s.remove_prefix(1);
  }
  // "rs." before "rs", so that the dot goes with the sign.
  for (const std::string_view currency : {"rs.", "rs", "pkr"}) {
    if (s.size() > currency.size() && starts_with_word(s, currency)) {
      s.remove_prefix(currency.size());
      break;
    }
    if (s.size() > currency.size() && same_word(s.substr(s.size() - currency.size()), currency)) {
      s.remove_suffix(currency.size());
      break;
    }
  }
  s = ascii_trim(s);
  if (!s.empty() && std::string_view("kKmMbB%").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  char plain[kLongest + 1];
  std::size_t size = 0;
  if (sign != 0) plain[size++] = sign;
  for (const char c : s) {
    if (c == ',' || c == '.' || c == '\'' || c == ' ' || c == '_') continue;
    plain[size++] = c;
  }
  // "nan" and "inf" read too: a cell of them is a missing or odd number, not a label.
  return read_number(std::string_view(plain, size)).has_value();
}

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

bool month_word(std::string_view w) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (same_word(w, kMonths[i]) || same_word(w, kMonthNames[i])) return true;
  }
  return same_word(w, "sept");
}

bool weekday_word(std::string_view w) {
  for (const std::string_view d :
       {"mon", "tue", "tues", "wed", "thu", "thur", "thurs", "fri", "sat", "sun", "monday",
        "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}) {
    if (same_word(w, d)) return true;
  }
  return false;
}

int number_of(std::string_view digits) {
  int v = 0;
  for (const char c : digits) v = v * 10 + (c - '0');
  return v;
}

// Three fields of a day, a month (a number or a name) and a year, separated by blanks, ",",
// "-", "/" or ".", after an optional weekday name.
bool date_fields(std::string_view s) {
  std::array<std::string_view, 4> fields;
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == ',' || c == '-' || c == '/' || c == '.') {
      ++i;
      continue;
    }
    const bool digits = is_digit(c);
    std::size_t j = i;
    while (j < s.size() && (digits ? is_digit(s[j]) : is_letter(s[j]))) ++j;
    if (j == i || n == fields.size()) return false;  // another character, or too many fields
    fields[n++] = s.substr(i, j - i);
    i = j;
  }
  std::size_t at = 0;
  if (n == 4 && is_letter(fields[0][0]) && weekday_word(fields[0])) at = 1;
  if (n - at != 3) return false;
  const std::string_view a = fields[at], b = fields[at + 1], c = fields[at + 2];
  const auto day = [](std::string_view f) {
    return f.size() <= 2 && number_of(f) >= 1 && number_of(f) <= 31;
  };
  const auto month = [](std::string_view f) {
    return f.size() <= 2 && number_of(f) >= 1 && number_of(f) <= 12;
  };
  const auto year = [](std::string_view f) { return f.size() == 2 || f.size() == 4; };
  for (const auto f : {a, b, c}) {
    if (is_digit(f[0]) && f.size() != 1 && f.size() != 2 && f.size() != 4) return false;
  }
  if (is_letter(a[0])) {  // "Apr 01, 2025"
    return month_word(a) && is_digit(b[0]) && is_digit(c[0]) && day(b) && year(c);
  }
  if (is_letter(b[0])) {  // "06-Oct-2025", "2025-Oct-06"
    if (!month_word(b) || !is_digit(c[0])) return false;
    return (day(a) && year(c)) || (a.size() == 4 && day(c));
  }
  if (is_letter(c[0])) return false;
  if (a.size() == 4) return month(b) && day(c);  // 2025/04/01
  // dd-mm-yyyy or mm/dd/yyyy, and their two-digit years.
  return day(a) && day(b) && (month(a) || month(b)) && year(c);
}

// A time of day with optional seconds and fraction, AM or PM, and a zone.
bool time_of_day(std::string_view s) {
  std::size_t i = 0;
  const auto two = [&](int limit) {
    if (i + 2 > s.size() || !is_digit(s[i]) || !is_digit(s[i + 1])) return false;
    const int v = number_of(s.substr(i, 2));
    i += 2;
    return v < limit;
  };
  std::size_t h = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++h;
  if (h < 1 || h > 2) return false;
  const int hour = number_of(s.substr(0, h));
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!two(60)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!two(61)) return false;  // a leap second
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      const std::size_t from = ++i;
      while (i < s.size() && is_digit(s[i])) ++i;
      if (i == from) return false;
    }
  }
  std::string_view rest = ascii_trim(s.substr(i));
  for (const std::string_view half : {"a.m.", "p.m.", "am", "pm"}) {
    if (starts_with_word(rest, half)) {
      if (hour < 1 || hour > 12) return false;
      rest = ascii_trim(rest.substr(half.size()));
      break;
    }
  }
  if (hour > 23) return false;
  if (rest.empty() || same_word(rest, "z")) return true;
  for (const std::string_view zone : {"utc", "gmt", "pkt"}) {
    if (starts_with_word(rest, zone)) {
      rest = ascii_trim(rest.substr(zone.size()));
      if (rest.empty()) return true;
      break;
    }
  }
  // An offset: +05, +0500, +05:00.
  if (rest.front() != '+' && rest.front() != '-') return false;
  rest.remove_prefix(1);
  std::size_t d = 0;
  for (const char c : rest) {
    if (is_digit(c)) {
      ++d;
    } else if (c != ':' || d != 2) {
      return false;
    }
  }
  return (d == 2 || d == 4) && (rest.size() == d || (d == 4 && rest.size() == 5));
}

// Whether trimmed `s` is a date, a date and a time of day, or a time of day.
bool date_or_time_cell(std::string_view s) {
  // The reader's own forms (ISO 8601) all begin with the year's digits.
  if (is_digit(s.front()) && parse_utc_time(s)) return true;
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return date_fields(s);
  std::size_t start = colon;
  while (start > 0 && is_digit(s[start - 1])) --start;
  if (!time_of_day(s.substr(start))) return false;
  std::string_view date = s.substr(0, start);
  while (!date.empty() && (date.back() == ' ' || date.back() == ',')) date.remove_suffix(1);
  if (date.size() >= 2 && date.back() == 'T' && is_digit(date[date.size() - 2])) {
    date.remove_suffix(1);
  }
  return date.empty() ? start == 0 : date_fields(date);
}

// 100 for an upper-case ticker, 50 for that shape in lower case, else 0 (symbol_likeness).
int ticker_score(std::string_view v) {
  if (v.empty() || v.size() > 12) return 0;
  bool letter = false, lower_case = false;
  for (const char c : v) {
    if (is_letter(c)) {
      letter = true;
      lower_case = lower_case || (c >= 'a' && c <= 'z');
    } else if (!is_digit(c) && c != '.' && c != '-' && c != '_' && c != '&') {
      return 0;
    }
  }
  if (!letter) return 0;
  return lower_case ? 50 : 100;
}

}  // namespace

bool text_cell(std::string_view cell) {
  const std::string_view s = ascii_trim(cell);
  return has_letter_or_digit(s) && !number_cell(s) && !date_or_time_cell(s);
}

std::int32_t psx_day(std::int64_t at_us) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  // PSX keeps +05:00 all year.
  const auto local = microseconds(at_us) + hours(5);
  return static_cast<std::int32_t>(std::chrono::floor<std::chrono::days>(local).count());
}

void SeriesJudge::add(std::int32_t day, std::int64_t at_us, std::string_view cell) {
  if (state_ != State::kOpen) return add_decided(cell);
  if (have_previous_ && cell == previous_) {
    if (!previous_text_) return;
    if (day == run_day_) {
      // The run's value again: its span grows, up to the day's neighbouring spans.
      if (at_us < run_first_) {
        if (at_us < run_floor_) return decide(State::kSeries);
        run_first_ = at_us;
      } else if (at_us > run_last_) {
        if (at_us > run_ceiling_) return decide(State::kSeries);
        run_last_ = at_us;
      }
      return;
    }
    flush_run();
    return place(day, at_us, run_value_);
  }
  have_previous_ = true;
  previous_.assign(cell);
  const std::string_view value = ascii_trim(cell);
  std::uint32_t id = 0;
  if (const auto known = values_.find(value); known != values_.end()) {
    id = known->second;
  } else {
    if (!text_cell(value)) {
      previous_text_ = false;
      return;
    }
    keep_first(value);
    if (text_bytes_ + value.size() > kMaxTextBytes) return decide(State::kNoSeries);
    id = static_cast<std::uint32_t>(values_.size());
    values_.emplace(value, id);
    text_bytes_ += value.size();
  }
  previous_text_ = true;
  flush_run();
  place(day, at_us, id);
}

void SeriesJudge::add_decided(std::string_view cell) {
  if (first_.size() >= kKept) return;
  if (have_previous_ && cell == previous_) return;
  have_previous_ = true;
  previous_.assign(cell);
  const std::string_view value = ascii_trim(cell);
  if (std::find(first_.begin(), first_.end(), value) != first_.end()) return;
  if (text_cell(value)) first_.emplace_back(value);
}

void SeriesJudge::place(std::int32_t day, std::int64_t at_us, std::uint32_t value) {
  // The day's spans either side of the time: `before` the last to start at or before it,
  // `after` the first to start later.
  const auto upper = spans_.upper_bound(SpanKey{day, at_us});
  auto before = spans_.end(), after = spans_.end();
  if (upper != spans_.begin() && std::prev(upper)->first.day == day) before = std::prev(upper);
  if (upper != spans_.end() && upper->first.day == day) after = upper;
  if (before != spans_.end() && before->second.last >= at_us) {
    // Inside a span: the value's own, or another value's at the same time.
    if (before->second.value != value) return decide(State::kSeries);
    return start_run(before);
  }
  // Between two spans (or beside one): the value's span may grow to the time only from
  // one of them; a span of it further off would cover one of them on the way.
  if (before != spans_.end() && before->second.value == value) {
    start_run(before);
    run_last_ = at_us;
    return;
  }
  if (after != spans_.end() && after->second.value == value) {
    start_run(after);
    run_first_ = at_us;
    return;
  }
  const std::uint64_t pair = (std::uint64_t{static_cast<std::uint32_t>(day)} << 32) | value;
  if (day_values_.contains(pair)) return decide(State::kSeries);
  if (spans_.size() >= kMaxSpans) return decide(State::kNoSeries);
  day_values_.insert(pair);
  start_run(spans_.emplace_hint(upper, SpanKey{day, at_us}, Span{at_us, value}));
}

void SeriesJudge::start_run(Spans::iterator span) {
  in_run_ = true;
  run_span_ = span;
  run_value_ = span->second.value;
  run_day_ = span->first.day;
  run_first_ = span->first.first;
  run_last_ = span->second.last;
  // Times are those of the years 1 to 9999, far from the limits, so +1 and -1 stay inside.
  run_floor_ = kNoLimitBelow;
  run_ceiling_ = kNoLimitAbove;
  if (span != spans_.begin()) {
    const auto before = std::prev(span);
    if (before->first.day == run_day_) run_floor_ = before->second.last + 1;
  }
  const auto after = std::next(span);
  if (after != spans_.end() && after->first.day == run_day_) run_ceiling_ = after->first.first - 1;
}

void SeriesJudge::flush_run() {
  if (!in_run_) return;
  in_run_ = false;
  run_span_->second.last = run_last_;
  if (run_first_ != run_span_->first.first) {
    // The span stays between the same neighbours, so its node keeps its place.
    const auto hint = std::next(run_span_);
    auto node = spans_.extract(run_span_);
    node.key().first = run_first_;
    spans_.insert(hint, std::move(node));
  }
}

void SeriesJudge::decide(State state) {
  state_ = state;
  in_run_ = false;
  Spans().swap(spans_);
  decltype(values_)().swap(values_);
  decltype(day_values_)().swap(day_values_);
  text_bytes_ = 0;
}

void SeriesJudge::keep_first(std::string_view value) {
  if (first_.size() < kKept) first_.emplace_back(value);
}

std::vector<std::string> SeriesJudge::first_values(std::size_t limit) const {
  return std::vector<std::string>(
      first_.begin(), first_.begin() + static_cast<std::ptrdiff_t>(std::min(limit, first_.size())));
}

int SeriesJudge::symbol_likeness() const {
  if (first_.empty()) return 0;
  int sum = 0;
  for (const auto& v : first_) sum += ticker_score(v);
  return sum / static_cast<int>(first_.size());
}

}  // namespace stelvo::data::csv_bars::detail
