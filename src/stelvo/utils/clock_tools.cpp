/*
 * Works out wall-clock facts for a trading cycle: the current time in the configured zone, the
 * distance to the next cycle boundary, today's session window, the next opening and whether the
 * market is open. Functions that need the present moment take it from now_tz, which resolves the
 * zone name on each call and ends at UTC if no lookup knows it. Alignment and session bounds are
 * also read and checked per call, so a bad value throws where it is used. is_market_open asks the
 * calendar service first and applies the local weekday-and-hours rule if that gives no answer.
 */
#include "stelvo/utils/clock_tools.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include <date/tz.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/logging.hpp"
#include "stelvo/platform/settings.hpp"

namespace stelvo::utils::clock_tools {

namespace {

using common::datetime::Zone;
using platform::settings::ExchangeCalendarBounds;

constexpr const char* kLoggerName = "stelvo.utils.clock_tools";
constexpr const char* kDefaultZone = "Asia/Karachi";
constexpr int kDefaultAlignment = 15;

std::shared_ptr<spdlog::logger> logger() { return common::logging::module_logger(kLoggerName); }

const common::datetime::Clock& clock_or_system(const ClockPtr& clock) {
  return clock ? *clock : *common::datetime::system_clock();
}

// The size test must come first, since std::equal reads as many characters from b as a has. The
// characters are taken as unsigned because std::tolower is undefined for negative values.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The second lookup: the database's names compared without regard to case
// ("asia/karachi", "us/eastern"; the operating system's database lists link names as zones). Finding nothing, or having no database at all,
// is "no zone".
std::optional<Zone> lookup_ignoring_case(const std::string& name) {
  if (name.empty()) return std::nullopt;
  try {
    const auto& db = date::get_tzdb();
    for (const auto& zone : db.zones)
      if (equals_ignoring_case(zone.name(), name)) return Zone::named(zone.name());
  } catch (const std::exception&) {
    // A missing or unreadable database means this source knows no zone.
  }
  return std::nullopt;
}

// Warns once per unknown name: now_tz runs every cycle and must not flood the log.
void warn_unknown_zone(const std::string& name) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    // Held only for the set lookup; the inner block releases it before the logger is called.
    std::lock_guard lock(mutex);
    if (!warned.insert(name).second) return;
  }
  logger()->warn("Time zone '{}' is not known to any zone database; using UTC instead.", name);
}

// Tries the exact name, then the name without regard to case, then UTC. An unknown name therefore
// never throws here; it costs one warning.
Zone resolve_zone(const std::string& name) {
  try {
    return Zone::named(name);
  } catch (const std::invalid_argument&) {
    // Not in the system database; the case-insensitive lookup below is the fall-back.
  }
  if (auto zone = lookup_ignoring_case(name)) return *zone;
  warn_unknown_zone(name);
  return Zone::utc();
}

std::string zone_name() {
  // Once settings exist the environment variable is not consulted, even when their timezone is
  // unset; the default zone applies then.
  if (auto s = platform::settings::settings()) return s->timezone.value_or(kDefaultZone);
  const char* env = std::getenv("KORVANE_TZ");
  return env ? std::string(env) : std::string(kDefaultZone);
}

// Whole number as Python's int() reads it: surrounding blanks and a sign allowed.
std::optional<long long> parse_whole(std::string_view text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // The limit of 12 digits keeps std::stoll from overflowing, as the largest accepted value is
  // 999999999999. A lone sign leaves no digits and is refused.
  if (digits.empty() || digits.size() > 12 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::stoll(std::string(text));
}

// The first source present decides: the argument, then the settings, then the environment, with 15
// as the default. `source` follows the choice so that the error names where a bad value came from.
long long alignment_value(std::optional<int> argument) {
  long long a = kDefaultAlignment;
  std::string source = "the alignment_minutes argument";
  if (argument) {
    a = *argument;
  } else if (auto s = platform::settings::settings()) {
    a = s->alignment_minutes.value_or(kDefaultAlignment);
    source = "the alignment_minutes setting";
  } else {
    source = "KORVANE_ALIGN_MIN";
    if (const char* env = std::getenv("KORVANE_ALIGN_MIN")) {
      auto parsed = parse_whole(env);
      if (!parsed)
        throw std::invalid_argument(fmt::format(
            "KORVANE_ALIGN_MIN must be a whole number of minutes, got '{}'", env));
      a = *parsed;
    }
  }
  // A zero grid would divide by zero; a negative one has no meaning.
  if (a <= 0)
    throw std::invalid_argument(
        fmt::format("cycle alignment from {} must be at least 1 minute, got {}", source, a));
  return a;
}

ExchangeCalendarBounds session_bounds() {
  ExchangeCalendarBounds b;
  if (auto s = platform::settings::settings(); s && s->exchange_calendar) b = *s->exchange_calendar;
  // Both ends are allowed, so an hour of 23 passes and 24 is refused; midnight as a closing time
  // cannot be written as 24.
  auto check = [](const char* member, int value, int max) {
    if (value < 0 || value > max)
      throw std::invalid_argument(fmt::format(
          "exchange_calendar.{} must be between 0 and {}, got {}", member, max, value));
  };
  check("open_hour", b.open_hour, 23);
  check("open_minute", b.open_minute, 59);
  check("close_hour", b.close_hour, 23);
  check("close_minute", b.close_minute, 59);
  return b;
}

bool local_market_open(const DateTime& t) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto b = session_bounds();
  const auto time = t.time_of_day();
  const auto open = hours(b.open_hour) + minutes(b.open_minute);
  const auto close = hours(b.close_hour) + minutes(b.close_minute);
  // Both ends count as open: with a 15:30 close, 15:30:00 is still inside and 15:31 is not.
  // Weekday numbers 5 and 6 are the closed days.
  return open <= time && time <= close && t.weekday() < 5;
}

}  // namespace

DateTime now_tz(const ClockPtr& clock) {
  return clock_or_system(clock).now_in(resolve_zone(zone_name()));
}

int minutes_until_next_alignment(std::optional<int> alignment_minutes, const ClockPtr& clock) {
  const long long a = alignment_value(alignment_minutes);
  const DateTime t = now_tz(clock);
  // Gives the first grid point strictly after the current minute, counted from the top of the
  // hour. With a grid of 15, minute 50 gives (3 + 1) * 15 = 60, the next full hour; minute 45 also
  // gives 60, so a time on the grid gets the following boundary.
  const long long k = (t.minute() / a + 1) * a;
  const DateTime boundary = t.with_time(t.hour(), 0) + std::chrono::minutes(k);
  // Wall-clock difference: both readings share one zone, and the grid is a wall-clock grid.
  const auto s = boundary.local() - t.local();
  // Part minutes are dropped: at 10:50:30 the boundary at 11:00 is 9 minutes 30 seconds away and
  // the result is 9.
  return static_cast<int>(std::max<long long>(0, std::chrono::floor<std::chrono::minutes>(s).count()));
}

bool is_alignment_minute(std::optional<int> alignment_minutes, std::optional<DateTime> at,
                         const ClockPtr& clock) {
  const long long a = alignment_value(alignment_minutes);
  const DateTime t = at ? *at : now_tz(clock);
  // True only in the first five seconds of a grid minute: with a grid of 15, 10:30:04 qualifies
  // and 10:30:05 does not. A caller polling less often can miss the window.
  return t.minute() % a == 0 && t.second() < 5;
}

std::pair<DateTime, DateTime> today_session_window(std::optional<DateTime> at,
                                                   const ClockPtr& clock) {
  const DateTime t = at ? *at : now_tz(clock);
  const auto b = session_bounds();
  // Both bounds are set on the date of `t`, whatever weekday that is; callers must test for
  // weekends themselves.
  return {t.with_time(b.open_hour, b.open_minute), t.with_time(b.close_hour, b.close_minute)};
}

DateTime next_market_open(std::optional<DateTime> after, const ClockPtr& clock) {
  const DateTime ref = after ? *after : now_tz(clock);
  const DateTime start = today_session_window(ref).first;
  // Strictly before the opening, so a reference exactly at the opening time moves on to the next
  // weekday.
  if (ref < start && ref.weekday() < 5) return start;
  auto next_day = [](const DateTime& d) {
    // Adding through sys_days carries over month and year ends, such as 31 January to 1 February,
    // and with_date changes only the date of the opening.
    return d.with_date(date::year_month_day(date::sys_days(d.date()) + date::days(1)));
  };
  // From a Friday after the opening, the candidate starts at Saturday, the loop passes Sunday, and
  // Monday's opening is returned.
  DateTime candidate = next_day(start);
  while (candidate.weekday() >= 5) candidate = next_day(candidate);
  return candidate;
}

bool is_market_open(std::optional<DateTime> at, const ClockPtr& clock,
                    const ServiceSource& service) {
  try {
    // An injected source replaces the shared service. Building the shared service can throw as
    // well, so it is fetched inside the try; a null service goes on to the local rule.
    auto svc = service ? service() : calendar_service::get_calendar_service();
    if (svc) return svc->is_market_open();
  } catch (const std::exception&) {
    // The service is optional here by contract: any failure means the local rule answers.
  }
  return local_market_open(at ? *at : now_tz(clock));
}

}  // namespace stelvo::utils::clock_tools
