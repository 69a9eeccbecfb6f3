// Instants, wall-clock date-times with or without a zone, time zones and clocks.
//
// The system reasons in the exchange's wall-clock time (Asia/Karachi) while it
// stores UTC instants, and much of its behaviour depends on the difference
// between a date-time that carries a zone ("aware") and one that does not
// ("naive"). `DateTime` keeps that distinction explicit: a wall-clock reading
// plus an optional `Zone`. Zones come from the operating system's tz database.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

namespace date {
class time_zone;
}

namespace stelvo::common::datetime {

namespace detail {
struct ZoneRule;  // the recurring rule a zone follows after its last listed transition
}

using Duration = std::chrono::microseconds;
// A point on the UTC time line, microsecond resolution.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
// A wall-clock reading that is not tied to any zone.
using LocalTime = date::local_time<std::chrono::microseconds>;
using Date = date::year_month_day;

// A time zone: an IANA zone of the system tz database or a fixed UTC offset.
// Cheap to copy; immutable; safe to share between threads.
class Zone {
 public:
  // UTC as a fixed offset of zero (prints as "+00:00").
  static Zone utc();
  // The IANA zone `name` ("Asia/Karachi", "UTC").
  // Throws std::invalid_argument naming the zone when the tz database has no such entry.
  static Zone named(std::string_view name);
  // A fixed offset east of UTC, e.g. +05:00. Requires: |offset| < 24h.
  static Zone fixed(std::chrono::seconds offset);
  // The machine's own zone (UTC when the system names none).
  static Zone local();

  // Offset from UTC in force at `instant`.
  std::chrono::seconds offset_at(Instant instant) const;
  // Offset for a wall-clock reading; ambiguous or skipped readings take the offset
  // in force before the transition (the earlier one).
  std::chrono::seconds offset_for(LocalTime wall) const;
  // Abbreviation in force at `instant` ("PKT", "EDT"); the name() of a fixed offset.
  std::string abbreviation_at(Instant instant) const;
  // The IANA name, or "UTC" for a zero fixed offset, or "UTC+05:00" for other fixed offsets.
  std::string name() const;
  bool is_fixed() const { return tz_ == nullptr; }

  bool operator==(const Zone& other) const;

 private:
  Zone(const date::time_zone* tz, std::chrono::seconds fixed);
  const date::time_zone* tz_ = nullptr;  // null for a fixed offset
  std::chrono::seconds fixed_{0};
  // The zone file's closing rule when it has summer time; null otherwise. The tz library
  // answers past the file's last transition (2037 in most system files) with that
  // transition's offset for ever, so later instants are resolved by this rule instead.
  const detail::ZoneRule* rule_ = nullptr;
};

// A wall-clock date and time to the microsecond, optionally with a zone.
// An aware value denotes one instant; a naive one is a reading on an unnamed clock.
// Value type: copyable, immutable, thread-safe.
class DateTime {
 public:
  DateTime() = default;  // naive 1970-01-01T00:00:00

  // Naive value from fields. Throws std::invalid_argument naming a field that is out of range.
  static DateTime naive(int year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0, int microsecond = 0);
  // Aware value: the given wall-clock reading in `zone`.
  static DateTime aware(const Zone& zone, int year, int month, int day, int hour = 0,
                        int minute = 0, int second = 0, int microsecond = 0);
  static DateTime from_local(LocalTime wall, std::optional<Zone> zone = std::nullopt);
  // The instant seen in `zone`.
  static DateTime from_instant(Instant instant, const Zone& zone);
  // Seconds since the epoch (with fraction) seen in `zone`.
  static DateTime from_timestamp(double seconds, const Zone& zone);

  bool is_aware() const { return zone_.has_value(); }
  const std::optional<Zone>& zone() const { return zone_; }
  // Offset from UTC; nullopt for a naive value.
  std::optional<std::chrono::seconds> utcoffset() const;

  // The instant this value denotes. Throws std::logic_error for a naive value.
  Instant instant() const;
  // Seconds since the epoch with fraction; a naive value is read in the machine's zone.
  double timestamp() const;

  // Same instant in another zone; a naive value is first read in the machine's zone.
  DateTime astimezone(const Zone& zone) const;
  // Same wall-clock reading with another zone, or none (no shift).
  DateTime replace_zone(std::optional<Zone> zone) const;
  // Same date and zone, other time of day. Throws std::invalid_argument out of range.
  DateTime with_time(int hour, int minute, int second = 0, int microsecond = 0) const;
  // Same time of day and zone, other date.
  DateTime with_date(Date date) const;

  LocalTime local() const { return wall_; }
  Date date() const;
  // Time since the day's midnight on the wall clock.
  Duration time_of_day() const;
  int year() const;
  int month() const;
  int day() const;
  int hour() const;
  int minute() const;
  int second() const;
  int microsecond() const;
  // Monday 0 ... Sunday 6.
  int weekday() const;

  // ISO-8601 as the system writes it: "2024-03-04T09:30:00", a ".ffffff" fraction only when
  // non-zero, and "+05:00" for aware values. `sep` separates date and time.
  std::string isoformat(char sep = 'T') const;
  // Reads ISO-8601 text: a date alone (midnight), "T" or " " before the time, minutes and seconds
  // optional, a fraction of 1 to 9 digits (truncated to microseconds), "Z" or an offset such as
  // "+05:00", "+0500" or "+05". Throws std::invalid_argument quoting the text otherwise.
  static DateTime fromisoformat(std::string_view text);
  // Like fromisoformat, but nullopt instead of throwing.
  static std::optional<DateTime> try_parse(std::string_view text);

  // Wall-clock arithmetic: the reading moves, the zone stays, the offset is recomputed.
  DateTime operator+(Duration d) const;
  DateTime operator-(Duration d) const;
  // Both aware: the time between the instants; both naive: between the readings.
  // Throws std::invalid_argument when one is aware and the other naive.
  Duration operator-(const DateTime& other) const;

  // Aware values compare by instant, naive ones by reading; an aware and a naive value are
  // never equal, and ordering them throws std::invalid_argument.
  bool operator==(const DateTime& other) const;
  std::strong_ordering operator<=>(const DateTime& other) const;

 private:
  DateTime(LocalTime wall, std::optional<Zone> zone);
  LocalTime wall_{};
  std::optional<Zone> zone_;
  std::chrono::seconds offset_{0};  // valid when zone_ is set
};

// Reads date-time text from outside sources the lenient way: what fromisoformat reads,
// plus blanks around the text, a blank before the zone ("2024-01-15 09:30:00 +05:00") and
// the zone written "UTC" or "GMT" (any case). An offset in the text gives an aware value,
// none a naive one. Throws std::invalid_argument quoting the text otherwise.
DateTime parse_datetime_lenient(std::string_view text);

// ISO text of a date: "2024-03-04".
std::string date_isoformat(Date date);
// Monday 0 ... Sunday 6.
int weekday(Date date);

// Source of the current time. Injected into every service that reads the clock so tests run in
// virtual time. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Current time seen in `zone`.
  DateTime now_in(const Zone& zone) const { return DateTime::from_instant(now(), zone); }
  // Seconds since the epoch, with fraction.
  double now_seconds() const;
};

// The real clock.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
};

// The process-wide real clock, for callers that are given no clock.
std::shared_ptr<Clock> system_clock();

// A clock that stands still until moved. Thread-safe.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(Instant start) : now_(start.time_since_epoch().count()) {}
  explicit FixedClock(const DateTime& start) : FixedClock(start.instant()) {}
  Instant now() const override;
  void set(Instant t);
  void set(const DateTime& t) { set(t.instant()); }
  void advance(Duration d);

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace stelvo::common::datetime
