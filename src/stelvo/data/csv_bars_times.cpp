// The times of a CSV file's cells and records: the ISO 8601 and epoch forms a bar time is
// read from, and the text a record shows it as.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/csv_bars.hpp"

namespace stelvo::data::csv_bars {

namespace {

using common::datetime::DateTime;
using common::datetime::Instant;

bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
int num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

// The instants a bar time may have: the years 1 to 9999 in UTC, the times a record's text
// can show.
constexpr Instant kFirstInstant{date::sys_days{date::year{1} / 1 / 1}};
constexpr Instant kEndInstant{date::sys_days{date::year{10000} / 1 / 1}};

// The common ISO forms without the general parser: "YYYY-MM-DD", then "T" or a blank,
// "HH:MM", optional ":SS" and a fraction, optional "Z" or "+HH:MM". Anything else goes to
// DateTime's reader. A naive time is read as UTC.
std::optional<detail::BarTime> detail::parse_utc_time(std::string_view raw, bool* naive_clock) {
  const std::string_view s = raw;
  const auto in_years = [](Instant t) { return t >= kFirstInstant && t < kEndInstant; };
  if (digits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' &&
      digits(s, 8, 2)) {
    const date::year_month_day ymd{date::year{num(s, 0, 4)},
                                   date::month{static_cast<unsigned>(num(s, 5, 2))},
                                   date::day{static_cast<unsigned>(num(s, 8, 2))}};
    if (ymd.ok()) {
      Instant t{date::sys_days{ymd}};
      std::uint16_t sub = 0;
      std::size_t i = 10;
      bool ok = true;
      if (i < s.size() && (s[i] == 'T' || s[i] == ' ') && digits(s, i + 1, 2) &&
          i + 3 < s.size() && s[i + 3] == ':' && digits(s, i + 4, 2)) {
        const int hh = num(s, i + 1, 2), mm = num(s, i + 4, 2);
        ok = hh < 24 && mm < 60;
        t += std::chrono::hours(hh) + std::chrono::minutes(mm);
        i += 6;
        if (i < s.size() && s[i] == ':' && digits(s, i + 1, 2)) {
          const int ss = num(s, i + 1, 2);
          ok = ok && ss < 60;
          t += std::chrono::seconds(ss);
          i += 3;
          if (i < s.size() && s[i] == '.') {
            std::size_t j = i + 1;
            std::int64_t nanos = 0;  // the first nine digits; later ones are cut
            int count = 0;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
              if (count < 9) nanos = nanos * 10 + (s[j] - '0');
              ++count;
              ++j;
            }
            ok = ok && count > 0;
            for (int k = count; k < 9; ++k) nanos *= 10;
            t += std::chrono::microseconds(nanos / 1000);
            sub = static_cast<std::uint16_t>(nanos % 1000);
            i = j;
          }
        }
        bool zoned = false;
        if (i < s.size() && s[i] == 'Z') {
          ++i;
          zoned = true;
        } else if (i < s.size() && (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2) &&
                   i + 3 < s.size() && s[i + 3] == ':' && digits(s, i + 4, 2)) {
          const int oh = num(s, i + 1, 2), om = num(s, i + 4, 2);
          ok = ok && oh < 24 && om < 60;
          const auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
          t -= s[i] == '+' ? offset : -offset;
          i += 6;
          zoned = true;
        }
        if (ok && i == s.size()) {
          if (!in_years(t)) return std::nullopt;
          // Midnight without an offset reads as the date it is written with.
          if (naive_clock != nullptr) *naive_clock = !zoned && (t != Instant{date::sys_days{ymd}} || sub != 0);
          return BarTime{t, sub};
        }
      } else if (i == s.size()) {
        if (!in_years(t)) return std::nullopt;
        if (naive_clock != nullptr) *naive_clock = false;
        return BarTime{t, 0};
      }
    }
  }
  const std::string_view text = common::text::strip(raw);
  const auto parsed = DateTime::try_parse(text);
  if (!parsed) return std::nullopt;
  const Instant t = parsed->is_aware() ? parsed->instant() : Instant{parsed->local().time_since_epoch()};
  if (!in_years(t)) return std::nullopt;
  if (naive_clock != nullptr) {
    *naive_clock = !parsed->is_aware() && parsed->time_of_day() != common::datetime::Duration::zero();
  }
  return BarTime{t, 0};
}

std::optional<Instant> detail::parse_utc_instant(std::string_view raw) {
  const auto t = parse_utc_time(raw);
  if (!t) return std::nullopt;
  return t->at;
}

std::optional<detail::BarTime> detail::epoch_time(double v, std::string_view text) {
  // The times a record's text can show: the years 1 to 9999.
  static constexpr double kFirst = -62135596800e6;  // 0001-01-01 in microseconds
  static constexpr double kEnd = 253402300800e6;    // 10000-01-01
  if (!std::isfinite(v)) return std::nullopt;
  const double a = std::fabs(v);
  if (a >= 1e17) {
    // Nanoseconds: a whole number is read exactly, not through a double.
    std::int64_t ns = 0;
    const std::string_view t = common::text::ascii_trim(text);
    const char* first = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, t.data() + t.size(), ns);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) {
      std::int64_t us = ns / 1000, sub = ns % 1000;
      if (sub < 0) {
        sub += 1000;
        --us;
      }
      return BarTime{Instant{std::chrono::microseconds(us)}, static_cast<std::uint16_t>(sub)};
    }
  }
  const double micros = a < 1e11 ? v * 1e6 : a < 1e14 ? v * 1e3 : a < 1e17 ? v : v / 1e3;
  if (!(micros >= kFirst && micros < kEnd)) return std::nullopt;
  return BarTime{Instant{std::chrono::microseconds(std::llround(micros))}, 0};
}

std::string detail::time_text(const BarTime& t) {
  const auto day = std::chrono::floor<date::days>(t.at);
  const date::year_month_day ymd{day};
  const auto us = (t.at - day).count();
  const auto secs = us / 1'000'000;
  const auto frac = us % 1'000'000;
  const int y = int(ymd.year());
  const unsigned mo = unsigned(ymd.month()), d = unsigned(ymd.day());
  const auto hh = secs / 3600, mi = secs / 60 % 60, ss = secs % 60;
  // "YYYY-MM-DDTHH:MM:SS" written by hand: this runs once per bar.
  char buf[48];
  const auto put2 = [&](std::size_t at, long long v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  std::size_t n = 0;
  if (y >= 0 && y <= 9999) {
    put2(0, y / 100);
    put2(2, y % 100);
    buf[4] = '-';
    put2(5, mo);
    buf[7] = '-';
    put2(8, d);
    buf[10] = 'T';
    put2(11, hh);
    buf[13] = ':';
    put2(14, mi);
    buf[16] = ':';
    put2(17, ss);
    n = 19;
  } else {
    const auto r = fmt::format_to_n(buf, sizeof buf, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo,
                                    d, hh, mi, ss);
    n = r.size;
  }
  std::string out(buf, n);
  if (t.sub_us != 0) {
    out += fmt::format(".{:06}{:03}", frac, t.sub_us);
  } else if (frac != 0) {
    out += fmt::format(".{:06}", frac);
  }
  out += "+00:00";
  return out;
}

CSVBarRecord detail::BarColumns::record(std::size_t i) const {
  std::string stamp = time_text(time(i));
  std::string day = stamp.substr(0, 10);
  return CSVBarRecord{stamp, std::move(day), stamp,    open[i], high[i],
                      low[i], close[i],      volume[i], at[i]};
}

}  // namespace stelvo::data::csv_bars
