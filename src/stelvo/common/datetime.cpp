/*
 * Converts between ISO text, calendar fields, UTC instants and date-times that hold a wall
 * reading, an optional zone and the UTC offset found for that reading. Text and fields pass
 * through the same range checks into a wall reading; the DateTime constructor then asks the zone
 * for the offset, and an instant is the wall reading minus that offset. Named zones answer from
 * the date library up to their last listed period, and after that from a summer-time rule parsed
 * out of the zone file and cached for the process under a mutex. The clocks at the end supply
 * instants in microseconds.
 */
#include "stelvo/common/datetime.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

#include <date/tz.h>
#include <fmt/format.h>

namespace stelvo::common::datetime {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// Works on the magnitude so that the sign is written once: -19800 seconds gives '-' and 19800,
// hence "-05:30". Seconds appear only when they are not zero, so offsets of whole minutes keep the
// short form.
std::string format_offset(seconds off) {
  const char sign = off < seconds{0} ? '-' : '+';
  const auto a = off < seconds{0} ? -off.count() : off.count();
  const auto two = [](long long v) {
    return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
  };
  std::string out = sign + two(a / 3600) + ':' + two((a % 3600) / 60);
  if (a % 60 != 0) out += ':' + two(a % 60);
  return out;
}

// The order matters: the day's upper bound depends on year and month, so both are checked first;
// 29 February passes in 2024 and fails in 2023. Second 60 is refused, so a leap second cannot be
// expressed.
void check_fields(int year, int month, int day, int hour, int minute, int second,
                  int microsecond) {
  if (year < 1 || year > 9999)
    throw std::invalid_argument(fmt::format("year must be in 1..9999, got {}", year));
  if (month < 1 || month > 12)
    throw std::invalid_argument(fmt::format("month must be in 1..12, got {}", month));
  date::year_month_day ymd{date::year{year}, date::month{unsigned(month)}, date::day{unsigned(
                                                                               day < 0 ? 0 : day)}};
  if (day < 1 || !ymd.ok())
    throw std::invalid_argument(
        fmt::format("day is out of range for month: {:04}-{:02}-{:02}", year, month, day));
  if (hour < 0 || hour > 23)
    throw std::invalid_argument(fmt::format("hour must be in 0..23, got {}", hour));
  if (minute < 0 || minute > 59)
    throw std::invalid_argument(fmt::format("minute must be in 0..59, got {}", minute));
  if (second < 0 || second > 59)
    throw std::invalid_argument(fmt::format("second must be in 0..59, got {}", second));
  if (microsecond < 0 || microsecond > 999999)
    throw std::invalid_argument(
        fmt::format("microsecond must be in 0..999999, got {}", microsecond));
}

// Counts microseconds from 1970-01-01 00:00 on the wall clock, with no zone involved. Throws
// std::invalid_argument through check_fields before any date arithmetic is done.
LocalTime make_local(int year, int month, int day, int hour, int minute, int second,
                     int microsecond) {
  check_fields(year, month, day, hour, minute, second, microsecond);
  date::year_month_day ymd{date::year{year}, date::month{unsigned(month)},
                           date::day{unsigned(day)}};
  return LocalTime{date::local_days{ymd}.time_since_epoch()} + hours{hour} + minutes{minute} +
         seconds{second} + microseconds{microsecond};
}

// Minimal cursor over ISO text.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  // Reads exactly n decimal digits. On failure neither the cursor nor `out` changes, so a caller
  // may go on to try another form at the same position.
  bool digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
};

// Reads left to right and returns nullopt at the first thing that does not fit. Text without an
// offset gives a naive date-time; "Z" gives UTC and a numeric offset gives a fixed zone, never a
// named one.
std::optional<DateTime> parse_iso(std::string_view text) {
  Cursor c{text};
  int y, mo, d;
  if (!c.digits(4, y)) return std::nullopt;
  // The character after the year selects the date form: "2024-01-02" needs both hyphens,
  // "20240102" takes none. The time's form is chosen separately, so "20240102T09:30" is accepted.
  if (c.peek() == '-') {
    ++c.i;
    if (!c.digits(2, mo) || c.peek() != '-') return std::nullopt;
    ++c.i;
    if (!c.digits(2, d)) return std::nullopt;
  } else {
    if (!c.digits(2, mo) || !c.digits(2, d)) return std::nullopt;
  }
  int h = 0, mi = 0, s = 0, us = 0;
  std::optional<Zone> zone;
  if (!c.done()) {
    char sep = c.peek();
    if (sep != 'T' && sep != ' ' && sep != 't') return std::nullopt;
    ++c.i;
    if (!c.digits(2, h)) return std::nullopt;
    // Decided once, after the hour, and then applied to both minutes and seconds, so "09:3015" is
    // refused: the compact pair "15" is not taken after an extended one.
    bool extended = c.peek() == ':';
    auto take_field = [&](int& out) {
      if (extended) {
        if (c.peek() != ':') return false;
        ++c.i;
      } else if (c.done() || !std::isdigit(static_cast<unsigned char>(c.peek()))) {
        return false;
      }
      return c.digits(2, out);
    };
    // Seconds are tried only after minutes, and a fraction only after seconds. Parts that are
    // absent keep their 0, so "2024-01-02T09" reads as 09:00:00.
    if (take_field(mi)) {
      if (take_field(s)) {
        if (c.peek() == '.' || c.peek() == ',') {
          ++c.i;
          size_t start = c.i;
          while (!c.done() && std::isdigit(static_cast<unsigned char>(c.peek()))) ++c.i;
          size_t n = c.i - start;
          // One to nine digits are accepted but only six are kept, cut and not rounded:
          // ".123456789" gives 123456 microseconds. Shorter fractions are padded on the right, so
          // ".5" becomes "500000".
          if (n == 0 || n > 9) return std::nullopt;
          std::string frac(text.substr(start, std::min<size_t>(n, 6)));
          while (frac.size() < 6) frac.push_back('0');
          us = std::atoi(frac.c_str());
        }
      }
    }
    if (!c.done()) {
      char z = c.peek();
      if (z == 'Z' || z == 'z') {
        ++c.i;
        zone = Zone::utc();
      } else if (z == '+' || z == '-') {
        ++c.i;
        int oh = 0, om = 0, os = 0;
        if (!c.digits(2, oh)) return std::nullopt;
        // A colon after the hours demands two digits of minutes and allows a further ":ss".
        // Without a colon, whatever follows must be two digits of minutes, so "+05", "+0530" and
        // "+05:30" all pass.
        if (c.peek() == ':') {
          ++c.i;
          if (!c.digits(2, om)) return std::nullopt;
          if (c.peek() == ':') {
            ++c.i;
            if (!c.digits(2, os)) return std::nullopt;
          }
        } else if (!c.done()) {
          if (!c.digits(2, om)) return std::nullopt;
        }
        // Keeps the total at 23:59:59 or less, which Zone::fixed accepts. That call lies outside
        // the try block below, so without this check "+24:00" would throw instead of giving
        // nullopt.
        if (oh > 23 || om > 59 || os > 59) return std::nullopt;
        seconds off{oh * 3600 + om * 60 + os};
        zone = Zone::fixed(z == '-' ? -off : off);
      } else {
        return std::nullopt;
      }
    }
    // Text left over after a complete date-time makes the whole input invalid.
    if (!c.done()) return std::nullopt;
  }
  // The digits were only checked for shape so far; ranges are checked in make_local, whose
  // exception becomes nullopt here. "2024-02-30" ends this way.
  try {
    LocalTime wall = make_local(y, mo, d, h, mi, s, us);
    return DateTime::from_local(wall, zone);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- Zone rules past the last listed transition ----

namespace detail {

// One end of the summer-time period: a day of the year and a local time of day.
struct RuleDay {
  // Selects which fields count: `n` for the two day-number kinds, and month, week and weekday
  // (Sunday 0) for the third, where week 5 means the last such weekday of the month.
  enum class Kind { kJulianNoLeap, kJulianZero, kMonthWeekDay } kind = Kind::kMonthWeekDay;
  int n = 0;                  // day number (Jn, n)
  int month = 0, week = 0, weekday = 0;  // Mm.w.d
  // 02:00 stands when the rule gives no "/time" part.
  seconds time{hours{2}};     // local time of day, may be negative or beyond 24 h
};

// A POSIX TZ string of the form "std offset dst [offset],start[/time],end[/time]", as
// zone files carry it after their transitions. Offsets are stored east of UTC.
struct ZoneRule {
  std::string std_abbrev, dst_abbrev;
  seconds std_offset{0}, dst_offset{0};
  RuleDay start, end;
};

}  // namespace detail

namespace {

using detail::RuleDay;
using detail::ZoneRule;

// Recursive descent over one rule string, with `i_` as the only position. The helpers advance it
// as they match, and a failed match makes parse() give up, so a position left in mid-token is not
// reused.
class RuleParser {
 public:
  explicit RuleParser(std::string_view text) : s_(text) {}

  std::optional<ZoneRule> parse() {
    ZoneRule r;
    if (!abbrev(r.std_abbrev)) return std::nullopt;
    const auto std_west = clock_value(false);
    if (!std_west) return std::nullopt;
    // The string counts hours west of UTC as positive, so the sign is turned: "EST5" gives -5 h.
    r.std_offset = -*std_west;
    if (at_end()) return std::nullopt;  // no summer time: the library's answer stands
    if (!abbrev(r.dst_abbrev)) return std::nullopt;
    // One hour ahead of standard time unless the string says otherwise: "EST5EDT,..." gives -4 h.
    // An explicit offset after the second abbreviation replaces this value.
    r.dst_offset = r.std_offset + hours{1};
    if (!at_end() && peek() != ',') {
      const auto dst_west = clock_value(false);
      if (!dst_west) return std::nullopt;
      r.dst_offset = -*dst_west;
    }
    // The short-circuit chain consumes the text in order, so its terms cannot be rearranged. Both
    // days are required, and anything after the second one refuses the rule.
    if (!take(',') || !day(r.start) || !take(',') || !day(r.end) || !at_end()) {
      return std::nullopt;
    }
    return r;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // Two spellings: letters alone, at least three of them, or text between angle brackets that may
  // hold digits and signs, such as "<+03>", stored as "+03" without the brackets.
  bool abbrev(std::string& out) {
    const std::size_t from = i_;
    if (take('<')) {
      const auto close = s_.find('>', i_);
      if (close == std::string_view::npos) return false;
      out = std::string(s_.substr(i_, close - i_));
      i_ = close + 1;
      return !out.empty();
    }
    while (!at_end() && std::isalpha(static_cast<unsigned char>(peek()))) ++i_;
    out = std::string(s_.substr(from, i_ - from));
    return out.size() >= 3;
  }

  // std::from_chars takes a leading '-' itself, so callers must check the lower bound too.
  // Overflow and a missing digit both give nullopt with the position unchanged.
  std::optional<int> number() {
    int v = 0;
    const auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), v);
    if (ec != std::errc{}) return std::nullopt;
    i_ = static_cast<std::size_t>(end - s_.data());
    return v;
  }

  // [+-]hh[:mm[:ss]]; hours up to 24 for offsets and up to 167 for times of day.
  std::optional<seconds> clock_value(bool time_of_day) {
    // The sign is kept apart and applied to the finished sum, so "-1:30" means minus 90 minutes
    // and not -1 h plus 30 min.
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    const auto h = number();
    if (!h || *h < 0 || *h > (time_of_day ? 167 : 24)) return std::nullopt;
    seconds v = hours{*h};
    // Takes at most two further parts, minutes then seconds. A third ':' is left unread and makes
    // the caller's next match fail.
    for (int part = 0; part < 2 && take(':'); ++part) {
      const auto n = number();
      if (!n || *n < 0 || *n > 59) return std::nullopt;
      v += part == 0 ? seconds{minutes{*n}} : seconds{*n};
    }
    return sign * v;
  }

  bool day(RuleDay& d) {
    // "Jn" runs from 1 to 365 and does not count 29 February; a bare number runs from 0 and does
    // count it; "Mm.w.d" names a weekday within a month.
    if (take('J')) {
      const auto n = number();
      if (!n || *n < 1 || *n > 365) return false;
      d.kind = RuleDay::Kind::kJulianNoLeap;
      d.n = *n;
    } else if (take('M')) {
      const auto m = number();
      if (!m || !take('.')) return false;
      const auto w = number();
      if (!w || !take('.')) return false;
      const auto wd = number();
      if (!wd || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *wd < 0 || *wd > 6) return false;
      d.kind = RuleDay::Kind::kMonthWeekDay;
      d.month = *m;
      d.week = *w;
      d.weekday = *wd;
    } else {
      const auto n = number();
      if (!n || *n < 0 || *n > 365) return false;
      d.kind = RuleDay::Kind::kJulianZero;
      d.n = *n;
    }
    if (take('/')) {
      const auto t = clock_value(true);
      if (!t) return false;
      d.time = *t;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The day of `year` that `d` names.
date::sys_days rule_day(const RuleDay& d, int year) {
  using date::sys_days;
  const date::year y{year};
  const sys_days jan1{y / date::January / 1};
  switch (d.kind) {
    case RuleDay::Kind::kJulianNoLeap:
      // J60 is 1 March in every year: 59 days after 1 January in a common year and 60 in a leap
      // year, hence the extra day from 60 on.
      return jan1 + date::days{d.n - 1 + (y.is_leap() && d.n >= 60 ? 1 : 0)};
    case RuleDay::Kind::kJulianZero:
      return jan1 + date::days{d.n};
    case RuleDay::Kind::kMonthWeekDay:
      break;
  }
  const auto month = date::month{static_cast<unsigned>(d.month)};
  const date::weekday wd{static_cast<unsigned>(d.weekday)};
  // Week 5 needs its own branch because many months have no fifth such weekday: M10.5.0 is 27
  // October in 2024, the fourth Sunday.
  if (d.week == 5) return sys_days{y / month / date::weekday_last{wd}};
  return sys_days{y / month / wd[static_cast<unsigned>(d.week)]};
}

struct RuleAnswer {
  seconds offset;
  bool summer;
};

// The rule's offset at instant `t` (UTC seconds).
RuleAnswer rule_at(const ZoneRule& r, date::sys_seconds t) {
  // The year is taken in standard local time. Near the turn of the year it may differ from the
  // summer-time year, which the neighbouring years in the loop cover.
  const int year = static_cast<int>(
      date::year_month_day{date::floor<date::days>(t + r.std_offset)}.year());
  // Each change happens at the local time of the offset in force before it; the changes of
  // the neighbouring years decide the state near the turn of the year.
  struct Change {
    date::sys_seconds at;
    bool summer;
  };
  std::array<Change, 6> changes{};
  std::size_t k = 0;
  for (int y = year - 1; y <= year + 1; ++y) {
    // Local time minus the offset in force gives UTC. For "EST5EDT,M3.2.0,M11.1.0" in 2024 the
    // start is 10 March 02:00 + 5 h = 07:00 UTC, and the end is 3 November 02:00 + 4 h = 06:00
    // UTC.
    changes[k++] = {rule_day(r.start, y) + r.start.time - r.std_offset, true};
    changes[k++] = {rule_day(r.end, y) + r.end.time - r.dst_offset, false};
  }
  // Where summer spans the new year, the end falls before the start within a calendar year, so the
  // order of insertion is not the order in time.
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.at < b.at; });
  // Before the first change the opposite state held. The last change at or before `t` then wins,
  // so the instant of a change already belongs to the new state.
  bool summer = !changes.front().summer;
  for (const auto& c : changes) {
    if (c.at <= t) summer = c.summer;
  }
  return {summer ? r.dst_offset : r.std_offset, summer};
}

// The rule string at the end of the zone's file, read once per zone and kept for the life
// of the process. Null when the file has none, cannot be read, or has no summer time.
const ZoneRule* closing_rule_of(const date::time_zone* tz) {
  // The lock is held while a file is read too, so two threads asking for the same zone read it
  // once.
  static std::mutex mutex;
  static std::map<const date::time_zone*, std::unique_ptr<const ZoneRule>> rules;
  std::lock_guard lock(mutex);
  // A stored null counts as found: a zone without a usable rule is not read again.
  if (auto it = rules.find(tz); it != rules.end()) return it->second.get();

  std::unique_ptr<const ZoneRule> rule;
  const char* dir = std::getenv("TZDIR");
  const std::string path =
      std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + std::string(tz->name());
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Version 2 and later files end in "\n<rule>\n".
  if (bytes.size() > 6 && bytes.compare(0, 4, "TZif") == 0 && bytes[4] >= '2' &&
      bytes.back() == '\n') {
    // The search starts before the final newline and so finds the one that opens the rule.
    const auto open = bytes.rfind('\n', bytes.size() - 2);
    if (open != std::string::npos) {
      // Leaves out both newlines: the length is the file size minus the opening newline's position
      // minus 2. An empty rule gives an empty text, which the parser refuses.
      const std::string_view text(bytes.data() + open + 1, bytes.size() - open - 2);
      if (auto parsed = RuleParser(text).parse()) {
        rule = std::make_unique<const ZoneRule>(std::move(*parsed));
      }
    }
  }
  // The raw pointer stays valid because entries are never removed and the rule lives on the heap,
  // wherever the map keeps its owner.
  return rules.emplace(tz, std::move(rule)).first->second.get();
}

// Whether `info` is the zone's last, open-ended period.
bool open_ended(const date::sys_info& info) {
  // Only this period is handed to the closing rule; earlier instants keep the offsets the zone's
  // own transitions list.
  return info.end >= date::sys_days{date::year{9999} / date::January / 1};
}

}  // namespace

// ---- Zone ----

Zone::Zone(const date::time_zone* tz, seconds fixed)
    : tz_(tz), fixed_(fixed), rule_(tz ? closing_rule_of(tz) : nullptr) {}

// A null `tz_` marks a fixed-offset zone throughout this class, and UTC is the one with offset 0.
Zone Zone::utc() { return Zone(nullptr, seconds{0}); }

// Whatever makes the lookup fail, including a zone database that cannot be loaded, reaches the
// caller as std::invalid_argument with the name in it.
Zone Zone::named(std::string_view name) {
  try {
    return Zone(date::locate_zone(name), seconds{0});
  } catch (const std::exception&) {
    throw std::invalid_argument(fmt::format("unknown time zone '{}'", name));
  }
}

Zone Zone::fixed(seconds offset) {
  if (offset <= -hours{24} || offset >= hours{24})
    throw std::invalid_argument(
        fmt::format("a fixed UTC offset must be under 24 hours, got {} seconds", offset.count()));
  return Zone(nullptr, offset);
}

// Falls back to UTC without an error when the system's zone cannot be determined.
Zone Zone::local() {
  try {
    return Zone(date::current_zone(), seconds{0});
  } catch (const std::exception&) {
    return utc();
  }
}

seconds Zone::offset_at(Instant instant) const {
  if (!tz_) return fixed_;
  // Floors and does not truncate, so half a second before 1970 belongs to second -1 and not 0.
  // Transitions lie on whole seconds, so the fraction never changes the answer.
  const auto t = date::floor<seconds>(instant);
  const auto info = tz_->get_info(t);
  if (rule_ && open_ended(info)) return rule_at(*rule_, t).offset;
  return info.offset;
}

std::string Zone::abbreviation_at(Instant instant) const {
  if (!tz_) return name();
  const auto t = date::floor<seconds>(instant);
  const auto info = tz_->get_info(t);
  if (rule_ && open_ended(info)) {
    return rule_at(*rule_, t).summer ? rule_->dst_abbrev : rule_->std_abbrev;
  }
  return info.abbrev;
}

// Goes from wall reading to offset, where a reading may exist twice or not at all. Both cases
// resolve to the offset before the change: with New York's rule, 01:30 on 3 November 2024 gets -4
// h.
seconds Zone::offset_for(LocalTime wall) const {
  if (!tz_) return fixed_;
  // The larger offset is picked by comparison because a rule may put its second offset below the
  // first: "IST-1GMT0,..." has +1 h as standard and 0 as the other.
  if (rule_) {
    // Read at the larger offset, the reading lands before any change it is close to, so a
    // skipped or repeated reading gets the offset in force before the change.
    const seconds larger = std::max(rule_->std_offset, rule_->dst_offset);
    const date::sys_seconds t{date::floor<seconds>(wall).time_since_epoch() - larger};
    // When the reading still lies in a listed period, the library's table below answers instead.
    if (open_ended(tz_->get_info(t))) return rule_at(*rule_, t).offset;
  }
  auto info = tz_->get_info(std::chrono::time_point_cast<seconds>(
      date::local_time<microseconds>(wall)));
  // Ambiguous and skipped readings: the offset in force before the transition.
  return info.first.offset;
}

std::string Zone::name() const {
  if (tz_) return std::string(tz_->name());
  if (fixed_ == seconds{0}) return "UTC";
  return "UTC" + format_offset(fixed_);
}

// Named zones compare by the library's zone object, fixed ones by offset. A named zone never
// equals a fixed one, even where their offsets agree.
bool Zone::operator==(const Zone& other) const {
  return tz_ == other.tz_ && (tz_ != nullptr || fixed_ == other.fixed_);
}

// ---- DateTime ----

DateTime::DateTime(LocalTime wall, std::optional<Zone> zone) : wall_(wall), zone_(std::move(zone)) {
  // Looked up once here and stored; instant() and isoformat() use the stored value.
  if (zone_) offset_ = zone_->offset_for(wall_);
}

DateTime DateTime::naive(int year, int month, int day, int hour, int minute, int second,
                         int microsecond) {
  return DateTime(make_local(year, month, day, hour, minute, second, microsecond), std::nullopt);
}

DateTime DateTime::aware(const Zone& zone, int year, int month, int day, int hour, int minute,
                         int second, int microsecond) {
  return DateTime(make_local(year, month, day, hour, minute, second, microsecond), zone);
}

DateTime DateTime::from_local(LocalTime wall, std::optional<Zone> zone) {
  return DateTime(wall, std::move(zone));
}

// Fills the members directly and avoids the wall-reading constructor, which would resolve a
// repeated reading to the earlier offset. 06:30 UTC on 3 November 2024 is the second 01:30 in New
// York, and its -5 h must be kept for instant() to return the same instant.
DateTime DateTime::from_instant(Instant instant, const Zone& zone) {
  DateTime dt;
  dt.offset_ = zone.offset_at(instant);
  dt.wall_ = LocalTime{instant.time_since_epoch() + dt.offset_};
  dt.zone_ = zone;
  return dt;
}

// Rounds to the nearest microsecond, since a decimal fraction of a second is rarely exact in a
// double.
DateTime DateTime::from_timestamp(double secs, const Zone& zone) {
  auto us = static_cast<std::int64_t>(std::llround(secs * 1e6));
  return from_instant(Instant{microseconds{us}}, zone);
}

std::optional<seconds> DateTime::utcoffset() const {
  if (!zone_) return std::nullopt;
  return offset_;
}

Instant DateTime::instant() const {
  if (!zone_)
    throw std::logic_error(
        fmt::format("the naive date-time {} denotes no instant; give it a zone first",
                    isoformat()));
  return Instant{wall_.time_since_epoch() - offset_};
}

// A naive value is read in the system's local zone here, whereas instant() refuses it.
double DateTime::timestamp() const {
  Instant i = zone_ ? instant() : Instant{wall_.time_since_epoch() - Zone::local().offset_for(wall_)};
  return static_cast<double>(i.time_since_epoch().count()) / 1e6;
}

// Keeps the instant and changes the wall reading. A naive value is first taken as local time.
DateTime DateTime::astimezone(const Zone& zone) const {
  if (zone_) return from_instant(instant(), zone);
  return replace_zone(Zone::local()).astimezone(zone);
}

// Keeps the wall reading and looks up a new offset, so the instant generally changes; passing
// nullopt makes the value naive.
DateTime DateTime::replace_zone(std::optional<Zone> zone) const {
  return DateTime(wall_, std::move(zone));
}

DateTime DateTime::with_time(int hour, int minute, int second, int microsecond) const {
  auto ymd = date();
  return DateTime(make_local(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                             hour, minute, second, microsecond),
                  zone_);
}

// The time of day carries over, but the offset is looked up for the new date, so moving from
// January to July can change it.
DateTime DateTime::with_date(Date d) const {
  return DateTime(LocalTime{date::local_days{d}.time_since_epoch()} + time_of_day(), zone_);
}

// Flooring keeps dates before 1970 right: one second before the epoch is 1969-12-31, and
// time_of_day() then gives 23:59:59 and no negative duration.
Date DateTime::date() const { return Date{date::floor<days>(wall_)}; }

Duration DateTime::time_of_day() const { return wall_ - date::floor<days>(wall_); }

int DateTime::year() const { return int(date().year()); }
int DateTime::month() const { return int(unsigned(date().month())); }
int DateTime::day() const { return int(unsigned(date().day())); }
int DateTime::hour() const {
  return int(std::chrono::duration_cast<hours>(time_of_day()).count());
}
int DateTime::minute() const {
  return int(std::chrono::duration_cast<minutes>(time_of_day()).count() % 60);
}
int DateTime::second() const {
  return int(std::chrono::duration_cast<seconds>(time_of_day()).count() % 60);
}
int DateTime::microsecond() const { return int(time_of_day().count() % 1000000); }
int DateTime::weekday() const { return datetime::weekday(date()); }

std::string DateTime::isoformat(char sep) const {
  // Written digit by digit: the stores format several times per row, and this is several
  // times faster than going through the format parser.
  const auto d = date();
  const long long tod = time_of_day().count();
  const long long us = tod % 1000000LL;
  // The longest text written here is 26 characters, from the year to six digits of microseconds.
  // The offset is appended to the string afterwards.
  char buf[40];
  char* p = buf;
  // Fills a field of fixed width from its last digit back, which gives the leading zeros, then
  // moves `p` past it.
  const auto digits = [&p](long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += width;
  };
  digits(int(d.year()), 4);
  *p++ = '-';
  digits(unsigned(d.month()), 2);
  *p++ = '-';
  digits(unsigned(d.day()), 2);
  *p++ = sep;
  // For 09:30:15.000250 the count is 34215000250: divided by an hour it gives 9, by a minute 570,
  // which is 30 modulo 60, and by a second 34215, which is 15 modulo 60.
  digits(tod / 3600000000LL, 2);
  *p++ = ':';
  digits((tod / 60000000LL) % 60, 2);
  *p++ = ':';
  digits((tod / 1000000LL) % 60, 2);
  // Whole seconds are written without a fraction, so the texts vary in length and do not sort
  // strictly by time as strings.
  if (us != 0) {
    *p++ = '.';
    digits(us, 6);
  }
  std::string out(buf, p);
  if (zone_) out += format_offset(offset_);
  return out;
}

DateTime DateTime::fromisoformat(std::string_view text) {
  auto dt = parse_iso(text);
  if (!dt) throw std::invalid_argument(fmt::format("Invalid isoformat string: '{}'", text));
  return *dt;
}

std::optional<DateTime> DateTime::try_parse(std::string_view text) { return parse_iso(text); }

// Rewrites the text into a form parse_iso accepts: "2024-01-02 09:30:00 UTC" becomes "... 09:30:00
// Z" and then "... 09:30:00Z". The suffix must be replaced first, since the blank is removed only
// before a sign or a Z. The error message quotes the text as it was given.
DateTime parse_datetime_lenient(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string_view t = text;
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  std::string normal(t);
  if (normal.size() > 3) {
    std::string tail = normal.substr(normal.size() - 3);
    for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (tail == "UTC" || tail == "GMT") normal.replace(normal.size() - 3, 3, "Z");
  }
  // A blank between the time and its zone: "09:30:00 +05:00", "09:30:00 Z".
  if (const auto cut = normal.find_last_of(' '); cut != std::string::npos && cut + 1 < normal.size()) {
    const char next = normal[cut + 1];
    // The colon must come before the blank; otherwise the blank may be the one between date and
    // time, which parse_iso needs.
    const bool has_time = normal.find(':') != std::string::npos && normal.find(':') < cut;
    if (has_time && (next == '+' || next == '-' || next == 'Z' || next == 'z')) normal.erase(cut, 1);
  }
  if (auto parsed = parse_iso(normal)) return *parsed;
  throw std::invalid_argument(fmt::format("Invalid isoformat string: '{}'", text));
}

// Moves the wall clock and looks up the offset again. Adding 24 hours across a summer-time change
// therefore keeps the time of day, while the time elapsed between the two instants is 23 or 25
// hours.
DateTime DateTime::operator+(Duration d) const { return DateTime(wall_ + d, zone_); }
DateTime DateTime::operator-(Duration d) const { return DateTime(wall_ - d, zone_); }

// Two aware values are subtracted as instants, so the result is elapsed time even across zones;
// two naive ones are subtracted as wall readings.
Duration DateTime::operator-(const DateTime& other) const {
  if (is_aware() != other.is_aware())
    throw std::invalid_argument(
        fmt::format("can't subtract offset-naive and offset-aware datetimes ({} and {})",
                    isoformat(), other.isoformat()));
  if (is_aware()) return instant() - other.instant();
  return wall_ - other.wall_;
}

// Aware values are equal when they denote the same instant: 12:00 in UTC equals 14:00 at +02:00. A
// naive and an aware value are unequal, without an error.
bool DateTime::operator==(const DateTime& other) const {
  if (is_aware() != other.is_aware()) return false;
  if (is_aware()) return instant() == other.instant();
  return wall_ == other.wall_;
}

// Unlike ==, ordering a naive against an aware value throws, so a sort over a mixture can fail.
std::strong_ordering DateTime::operator<=>(const DateTime& other) const {
  if (is_aware() != other.is_aware())
    throw std::invalid_argument(
        fmt::format("can't compare offset-naive and offset-aware datetimes ({} and {})",
                    isoformat(), other.isoformat()));
  if (is_aware()) return instant() <=> other.instant();
  return wall_ <=> other.wall_;
}

std::string date_isoformat(Date d) {
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

// Adding 6 modulo 7 shifts the start of the week: Sunday 0 becomes 6 and Monday 1 becomes 0.
int weekday(Date d) {
  // date::weekday counts Sunday 0; the system counts Monday 0.
  return int((date::weekday{date::sys_days{d}}.c_encoding() + 6) % 7);
}

// ---- Clocks ----

double Clock::now_seconds() const {
  return static_cast<double>(now().time_since_epoch().count()) / 1e6;
}

Instant SystemClock::now() const {
  return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
}

// One shared instance for the process; the language makes its first construction thread-safe.
std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Instant FixedClock::now() const { return Instant{microseconds{now_.load()}}; }
void FixedClock::set(Instant t) { now_.store(t.time_since_epoch().count()); }
// A single atomic addition, so advances made by several threads at once all count.
void FixedClock::advance(Duration d) { now_.fetch_add(d.count()); }

}  // namespace stelvo::common::datetime
