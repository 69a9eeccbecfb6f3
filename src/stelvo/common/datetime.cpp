#include "stelvo/common/datetime.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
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

std::optional<DateTime> parse_iso(std::string_view text) {
  Cursor c{text};
  int y, mo, d;
  if (!c.digits(4, y)) return std::nullopt;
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
    if (take_field(mi)) {
      if (take_field(s)) {
        if (c.peek() == '.' || c.peek() == ',') {
          ++c.i;
          size_t start = c.i;
          while (!c.done() && std::isdigit(static_cast<unsigned char>(c.peek()))) ++c.i;
          size_t n = c.i - start;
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
        if (oh > 23 || om > 59 || os > 59) return std::nullopt;
        seconds off{oh * 3600 + om * 60 + os};
        zone = Zone::fixed(z == '-' ? -off : off);
      } else {
        return std::nullopt;
      }
    }
    if (!c.done()) return std::nullopt;
  }
  try {
    LocalTime wall = make_local(y, mo, d, h, mi, s, us);
    return DateTime::from_local(wall, zone);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- Zone ----

Zone Zone::utc() { return Zone(nullptr, seconds{0}); }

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

Zone Zone::local() {
  try {
    return Zone(date::current_zone(), seconds{0});
  } catch (const std::exception&) {
    return utc();
  }
}

seconds Zone::offset_at(Instant instant) const {
  if (!tz_) return fixed_;
  return tz_->get_info(std::chrono::time_point_cast<seconds>(instant)).offset;
}

seconds Zone::offset_for(LocalTime wall) const {
  if (!tz_) return fixed_;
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

bool Zone::operator==(const Zone& other) const {
  return tz_ == other.tz_ && (tz_ != nullptr || fixed_ == other.fixed_);
}

// ---- DateTime ----

DateTime::DateTime(LocalTime wall, std::optional<Zone> zone) : wall_(wall), zone_(std::move(zone)) {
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

DateTime DateTime::from_instant(Instant instant, const Zone& zone) {
  DateTime dt;
  dt.offset_ = zone.offset_at(instant);
  dt.wall_ = LocalTime{instant.time_since_epoch() + dt.offset_};
  dt.zone_ = zone;
  return dt;
}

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

double DateTime::timestamp() const {
  Instant i = zone_ ? instant() : Instant{wall_.time_since_epoch() - Zone::local().offset_for(wall_)};
  return static_cast<double>(i.time_since_epoch().count()) / 1e6;
}

DateTime DateTime::astimezone(const Zone& zone) const {
  if (zone_) return from_instant(instant(), zone);
  return replace_zone(Zone::local()).astimezone(zone);
}

DateTime DateTime::replace_zone(std::optional<Zone> zone) const {
  return DateTime(wall_, std::move(zone));
}

DateTime DateTime::with_time(int hour, int minute, int second, int microsecond) const {
  auto ymd = date();
  return DateTime(make_local(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                             hour, minute, second, microsecond),
                  zone_);
}

DateTime DateTime::with_date(Date d) const {
  return DateTime(LocalTime{date::local_days{d}.time_since_epoch()} + time_of_day(), zone_);
}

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
  char buf[40];
  char* p = buf;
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
  digits(tod / 3600000000LL, 2);
  *p++ = ':';
  digits((tod / 60000000LL) % 60, 2);
  *p++ = ':';
  digits((tod / 1000000LL) % 60, 2);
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

DateTime DateTime::operator+(Duration d) const { return DateTime(wall_ + d, zone_); }
DateTime DateTime::operator-(Duration d) const { return DateTime(wall_ - d, zone_); }

Duration DateTime::operator-(const DateTime& other) const {
  if (is_aware() != other.is_aware())
    throw std::invalid_argument(
        fmt::format("can't subtract offset-naive and offset-aware datetimes ({} and {})",
                    isoformat(), other.isoformat()));
  if (is_aware()) return instant() - other.instant();
  return wall_ - other.wall_;
}

bool DateTime::operator==(const DateTime& other) const {
  if (is_aware() != other.is_aware()) return false;
  if (is_aware()) return instant() == other.instant();
  return wall_ == other.wall_;
}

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

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Instant FixedClock::now() const { return Instant{microseconds{now_.load()}}; }
void FixedClock::set(Instant t) { now_.store(t.time_since_epoch().count()); }
void FixedClock::advance(Duration d) { now_.fetch_add(d.count()); }

}  // namespace stelvo::common::datetime
