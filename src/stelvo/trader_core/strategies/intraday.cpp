/*
 * Turns timestamped bars into buy, sell or hold decisions that depend on where a bar falls in its
 * local calendar day. WallClock splits each timestamp into a local date and a time of day, and
 * everything after it works on those two numbers. Each strategy then has two paths. The per-bar
 * path cuts the table to its latest rows, collects those sharing the last row's date and answers
 * for the last row as text, while the full-range path groups rows by date through Sessions and
 * fills a signal column. Clock settings are parsed in the constructors, so both paths read
 * ready-made limits.
 */
#include "stelvo/trader_core/strategies/intraday.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "stelvo/common/series.hpp"
#include "stelvo/trader_core/strategies/strategy_columns.hpp"

namespace stelvo::trader_core::strategies::intraday {

namespace {

using columns::FloatColumn;
using common::datetime::DateTime;
using common::datetime::Instant;
using common::table::Column;
using common::table::Floats;
using common::table::Integers;
using common::table::Labels;
using common::table::Texts;
using common::table::Times;
using platform::strategy::kBuy;
using platform::strategy::kHold;
using platform::strategy::kSell;

// Times, durations and both constants are counted in microseconds, so they can be added and
// compared directly. Zone offsets are the exception: they come in seconds and are scaled by
// 1'000'000 where they are read.
constexpr std::int64_t kDayUs = 86'400'000'000;
constexpr std::int64_t kMinuteUs = 60'000'000;
// The session date of a row without a time: equal to no date, not even its own.
constexpr std::int64_t kNoDay = std::numeric_limits<std::int64_t>::min();
constexpr std::string_view kBarTs = "timestamp";  // a BarFrame's `ts`

std::string answer(std::string_view text) { return std::string(text); }

// Where the timestamps of a table are: the column and the zone its times are read in.
struct Stamps {
  // Two references and a view, nothing owned: build it as a temporary for a WallClock, which does
  // not keep it.
  const Table& df;
  std::string_view ts;
  const Zone& zone;
};

// Wall-clock time of rows [begin, end) of the timestamp column, as microseconds since the
// local epoch; a row without a time gets no value (an empty text). Offsets are looked up
// once per quarter of an hour of UTC time when the offset is the same at both of its ends
// (zones change their offsets on such boundaries), else once per row.
struct WallClock {
  // Check for kNoDay before using a row's time of day: a row with an empty text gets tod 0, which
  // looks the same as midnight.
  std::vector<std::int64_t> day;  // local days since the epoch, kNoDay for no time
  std::vector<std::int64_t> tod;  // microseconds since local midnight

  // Index k of the result is row begin + k of the table, so positions are relative to begin.
  WallClock(const Stamps& s, std::size_t begin, std::size_t end) {
    const std::size_t n = end - begin;
    day.resize(n);
    tod.resize(n);
    const Column& column = s.df.at(s.ts);
    if (const auto* times = std::get_if<Times>(&column)) {
      read_times(*times, s.zone, begin, n);
    } else if (const auto* texts = std::get_if<Texts>(&column)) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::string& text = (*texts)[begin + k];
        if (text.empty()) {
          day[k] = kNoDay;
          tod[k] = 0;
          continue;
        }
        // For texts the date and time come from the parsed text's own local(); the zone in Stamps
        // is not consulted here and matters only for a column of Times.
        store(k, DateTime::fromisoformat(text).local().time_since_epoch().count());
      }
    } else {
      throw std::invalid_argument(fmt::format(
          "The '{}' column must hold times or ISO date-time texts, got a {} column.", s.ts,
          common::table::kind_name(column)));
    }
  }

  std::size_t size() const { return day.size(); }
  // Must not be called for a row whose day is kNoDay, because the multiplication would overflow.
  // Rows taken from Sessions meet this, since it leaves such rows out.
  std::int64_t local(std::size_t k) const { return day[k] * kDayUs + tod[k]; }
  // Rounds down to the whole minute: 09:30:59 gives 570, the same as 09:30:00.
  int minute(std::size_t k) const { return static_cast<int>(tod[k] / kMinuteUs); }

 private:
  void store(std::size_t k, std::int64_t wall) {
    // Division that rounds down, also before the epoch, so that tod stays within 0 and one day. A
    // wall time of -1 gives day -1 and tod 86'399'999'999, the last microsecond of that day; plain
    // division would give day 0 and a negative tod.
    const std::int64_t d = wall >= 0 ? wall / kDayUs : -((-wall + kDayUs - 1) / kDayUs);
    day[k] = d;
    tod[k] = wall - d * kDayUs;
  }

  void read_times(const Times& times, const Zone& zone, std::size_t begin, std::size_t n) {
    constexpr std::int64_t kBucketUs = 15 * kMinuteUs;
    // No real timestamp falls in this bucket number, so the first row of a zone with changing
    // offsets triggers a lookup.
    std::int64_t bucket = std::numeric_limits<std::int64_t>::min();
    std::int64_t offset = 0;
    bool steady = false;
    for (std::size_t k = 0; k < n; ++k) {
      const Instant t = times[begin + k];
      const std::int64_t us = t.time_since_epoch().count();
      if (zone.is_fixed()) {
        offset = zone.offset_at(t).count() * 1'000'000;
      } else {
        // Rounds down like store does, so buckets before the epoch are also a full quarter of an
        // hour long and do not share bucket 0.
        const std::int64_t b = us >= 0 ? us / kBucketUs : -((-us + kBucketUs - 1) / kBucketUs);
        if (b != bucket) {
          bucket = b;
          const auto first = zone.offset_at(Instant{Duration{b * kBucketUs}});
          // The last microsecond inside the bucket, not the first of the next one. An offset
          // change exactly on the boundary therefore leaves the buckets on both sides steady.
          const auto last = zone.offset_at(Instant{Duration{(b + 1) * kBucketUs - 1}});
          steady = first == last;
          offset = first.count() * 1'000'000;
        }
        // In a bucket with a change inside it, the offset taken at its start does not hold for all
        // its rows, so each row is looked up by itself. The flag stays false until another bucket
        // begins.
        if (!steady) offset = zone.offset_at(t).count() * 1'000'000;
      }
      store(k, us + offset);
    }
  }
};

// A price or volume column the strategy reads, fetched on first use. Throws
// std::out_of_range naming the column when the table has none.
class LazyColumn {
 public:
  // Keeps a reference to the table and a view of the name, so both must outlive it. The signal
  // functions move their table into columns::finish only after the last read through it.
  LazyColumn(const Table& df, std::string_view name) : df_(df), name_(name) {}
  const FloatColumn& get() {
    // The conversion happens once; later calls return the same stored column, so indexing inside a
    // loop does not convert again.
    if (!column_) {
      if (!df_.has(name_)) {
        throw std::out_of_range(fmt::format("The table has no '{}' column.", name_));
      }
      column_.emplace(df_, name_);
    }
    return *column_;
  }
  double operator[](std::size_t i) { return get()[i]; }

 private:
  const Table& df_;
  std::string_view name_;
  std::optional<FloatColumn> column_;
};

// The per-bar path's opening after the column check: the last kPerBarWindow rows (a copy
// only when the table is longer), their wall clock and today's rows (positions in the
// window whose date is the last row's), in table order.
struct PerBarWindow {
  // Members are initialised in this order, and df may point into cut while clock reads through df,
  // so keep cut first. For the same reason a PerBarWindow should stay where it was built: a copy's
  // df would still point into the first object's table.
  std::optional<Table> cut;
  const Table* df;
  WallClock clock;
  std::vector<std::size_t> today;

  // The table must have at least one row, since the last date is read with back(). The signal
  // functions answer hold for an empty table before they build this.
  PerBarWindow(const Table& table, std::string_view ts, const Zone& zone)
      : cut(table.rows() > kPerBarWindow ? std::optional<Table>(table.tail(kPerBarWindow))
                                         : std::nullopt),
        df(cut ? &*cut : &table),
        clock(Stamps{*df, ts, zone}, 0, df->rows()) {
    const std::int64_t last = clock.day.back();
    // A last row without a time leaves today empty, and each caller then answers hold because it
    // has too few rows.
    if (last == kNoDay) return;
    for (std::size_t i = 0; i < clock.size(); ++i) {
      if (clock.day[i] == last) today.push_back(i);
    }
  }
};

// Full-range sessions: the rows with a time, grouped by session date in ascending order,
// each group's rows in table order.
struct Sessions {
  // Row numbers are stored in 32 bits, which limits a table to fewer than 2^32 rows.
  std::vector<std::uint32_t> rows;    // grouped row numbers
  // Holds one more entry than there are groups. Dates 5, 5, 6 give 0, 2, 3; a table where no row
  // has a time gives the single entry 0 and a count of 0.
  std::vector<std::size_t> bounds;    // group g is rows[bounds[g], bounds[g + 1])

  explicit Sessions(const WallClock& clock) {
    const std::size_t n = clock.size();
    rows.reserve(n);
    bool sorted = true;
    std::int64_t previous = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < n; ++i) {
      if (clock.day[i] == kNoDay) continue;
      sorted = sorted && clock.day[i] >= previous;
      previous = clock.day[i];
      rows.push_back(static_cast<std::uint32_t>(i));
    }
    if (!sorted) {
      // The sort has to be stable: rows of one date must keep their table order, because the
      // strategies take a group's front as the session's first bar. Tables already in date order
      // skip the sort.
      std::stable_sort(rows.begin(), rows.end(), [&](std::uint32_t a, std::uint32_t b) {
        return clock.day[a] < clock.day[b];
      });
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (k == 0 || clock.day[rows[k]] != clock.day[rows[k - 1]]) bounds.push_back(k);
    }
    // Closes the last group, so that operator[] can read bounds[g + 1] for it too.
    bounds.push_back(rows.size());
  }

  std::size_t count() const { return bounds.size() - 1; }
  std::span<const std::uint32_t> operator[](std::size_t g) const {
    return std::span<const std::uint32_t>(rows).subspan(bounds[g], bounds[g + 1] - bounds[g]);
  }
};

void require_ts(const Table& df, std::string_view ts, std::string_view message) {
  if (!df.has(ts)) throw std::invalid_argument(std::string(message));
}

// The signal functions use the zone to read the clock but do not hand it to columns::finish, so
// the bars' zone is put on the result here.
SignalFrame finish_bars(const BarFrame& bars, SignalFrame out) {
  out.zone = bars.zone;
  return out;
}

std::string ts_message(std::string_view cls) {
  return fmt::format("{} requires a 'ts' column", cls);
}

// Picks rows of a column, in the given order.
template <class Values>
Values pick(const Values& values, std::span<const std::size_t> rows) {
  Values out;
  out.reserve(rows.size());
  for (std::size_t i : rows) out.push_back(values[i]);
  return out;
}

// Keeps the given order and the original row labels. An unbroken run of rows is taken as one
// slice; otherwise each column is rebuilt value by value.
Table pick_rows(const Table& df, std::span<const std::size_t> rows) {
  if (rows.empty()) return df.slice(0, 0);
  bool contiguous = true;
  for (std::size_t k = 1; k < rows.size() && contiguous; ++k) contiguous = rows[k] == rows[k - 1] + 1;
  if (contiguous) return df.slice(rows.front(), rows.back() + 1);
  Labels labels;
  if (df.labels().plain()) {
    Integers numbers;
    // Plain labels are a start plus the row's position, which a selection with gaps cannot
    // express, so they are written out. In a table that starts at 100, row 7 keeps the label 107.
    for (std::size_t i : rows) numbers.push_back(df.labels().start + static_cast<std::int64_t>(i));
    labels.values = std::move(numbers);
  } else {
    labels.values = std::visit([&](const auto& v) { return Column(pick(v, rows)); },
                               *df.labels().values);
  }
  Table out(rows.size());
  out.set_labels(std::move(labels));
  for (const auto& name : df.names()) {
    out.set(name, std::visit([&](const auto& v) { return Column(pick(v, rows)); }, df.at(name)));
  }
  return out;
}

// Rows (of [begin, rows)) of the `sessions` most recent dates, in order of first appearance.
std::vector<std::size_t> recent_session_rows(const WallClock& clock, std::size_t sessions) {
  // Dates are collected in order of first appearance, so the cutoff below picks the latest dates
  // when the table is in date order.
  std::vector<std::int64_t> unique_dates;
  for (std::int64_t d : clock.day) {
    if (d == kNoDay) continue;
    if (std::find(unique_dates.begin(), unique_dates.end(), d) == unique_dates.end()) {
      unique_dates.push_back(d);
    }
  }
  std::vector<std::size_t> rows;
  // With no more dates than asked for, the whole table is kept, rows without a time included. Once
  // a cutoff applies, rows without a time are dropped.
  if (unique_dates.size() <= sessions) {
    rows.resize(clock.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    return rows;
  }
  // The branch above guarantees more dates than sessions, so the index is at least 0. Dates 3, 4,
  // 5 with 2 sessions give index 1 and cutoff 4, which keeps 4 and 5.
  const std::int64_t cutoff = unique_dates[unique_dates.size() - sessions];
  for (std::size_t i = 0; i < clock.size(); ++i) {
    if (clock.day[i] != kNoDay && clock.day[i] >= cutoff) rows.push_back(i);
  }
  return rows;
}

// Allows 400 rows per session but at least 1000: 2 sessions give 1000, 3 give 1200.
std::size_t truncation_tail(std::size_t sessions) { return std::max<std::size_t>(sessions * 400, 1000); }

// The match is exact, including case. It matters because the signal code compares with one or two
// names and treats anything else as the remaining choice; in TimeOfDayMomentumStrategy, for
// example, whatever is not "long" acts as short.
void check_direction(std::string_view cls, const std::string& direction,
                     std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (direction == a) return;
  }
  std::string list;
  for (auto a : allowed) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", a);
  throw std::invalid_argument(fmt::format("{} direction must be one of {}, got \"{}\".", cls,
                                          list, direction));
}

}  // namespace

// ---- Clock settings ----

Duration parse_clock_setting(std::string_view text, std::string_view field) {
  // Always throws. The Duration return type only gives the lambda a declared result, and code
  // after a call to it can rely on the check having passed.
  auto fail = [&]() -> Duration {
    throw std::invalid_argument(fmt::format(
        "{} must be a time of day as HH:MM or HH:MM:SS on the 24-hour clock, got \"{}\".", field,
        text));
  };
  // Reads exactly two digits at a position and checks the length first, so a short text fails
  // instead of being read past its end. This is why "9:30" and "24:00" are both refused.
  auto two = [&](std::size_t at, int max) -> int {
    if (text.size() < at + 2 || !std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1]))) {
      fail();
    }
    const int v = (text[at] - '0') * 10 + (text[at + 1] - '0');
    if (v > max) fail();
    return v;
  };
  const int hour = two(0, 23);
  if (text.size() < 5 || text[2] != ':') fail();
  const int minute = two(3, 59);
  int second = 0;
  std::int64_t micros = 0;
  if (text.size() > 5) {
    if (text[5] != ':') fail();
    second = two(6, 59);
    if (text.size() > 8) {
      // The fraction has one to six digits, which makes the whole text 10 to 15 characters long.
      if (text[8] != '.' || text.size() == 9 || text.size() > 15) fail();
      std::int64_t scale = 100'000;
      for (std::size_t i = 9; i < text.size(); ++i, scale /= 10) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) fail();
        // Each digit is worth a tenth of the one before it, so short fractions need no padding:
        // ".25" gives 200'000 + 50'000 = 250'000 microseconds.
        micros += (text[i] - '0') * scale;
      }
    }
  }
  // The seconds fit an int (at most 86'399) and are widened to 64 bits before scaling. "09:30"
  // becomes 570 minutes, 34'200 seconds, 34'200'000'000 microseconds.
  return Duration{((hour * 60 + minute) * 60 + second) * std::int64_t{1'000'000} + micros};
}

namespace {
// Seconds are dropped, so 15:59:30 becomes minute 959. The per-bar functions compare these whole
// minutes, while the full-range functions compare the exact microseconds.
int minute_of(Duration t) { return static_cast<int>(t.count() / kMinuteUs); }
}  // namespace

// ---- Truncation and the frame ----

Table _truncate_to_recent_sessions(const Table& df, std::size_t sessions, const Zone& zone,
                                   std::string_view ts_column) {
  if (sessions < 1) {
    throw std::invalid_argument(fmt::format("sessions must be at least 1, got {}.", sessions));
  }
  if (df.empty()) return df;
  const std::size_t tail_size = truncation_tail(sessions);
  std::optional<Table> cut;
  // The tail is cut before any timestamp is read, which bounds the work on a long table. It also
  // bounds the result: 2 sessions never return more than 1000 rows.
  if (df.rows() > tail_size) cut = df.tail(tail_size);
  const Table& t = cut ? *cut : df;
  const WallClock clock(Stamps{t, ts_column, zone}, 0, t.rows());
  const auto rows = recent_session_rows(clock, sessions);
  if (rows.size() == t.rows()) return t;
  return pick_rows(t, rows);
}

// Narrows the bars to the two latest dates within the last 1000 rows, then leaves the answer to
// BaseStrategy::generate_signal. The table is built just to read the clock; the bars passed on
// come from the frame itself.
std::string SessionAnchoredMixin::generate_signal(const std::string& symbol,
                                                  const BarFrame& historical_data) {
  if (historical_data.empty()) return BaseStrategy::generate_signal(symbol, historical_data);
  const BarFrame tail = historical_data.tail(truncation_tail(2));
  const Table table = tail.to_table();
  const WallClock clock(Stamps{table, kBarTs, tail.zone}, 0, table.rows());
  const auto rows = recent_session_rows(clock, 2);
  // Equal counts mean that no row was dropped, so the tail goes on as it is, without a copy row by
  // row.
  if (rows.size() == tail.size()) return BaseStrategy::generate_signal(symbol, tail);
  BarFrame kept;
  // The new frame starts without the zone of the bars, and the session dates depend on it, so it
  // has to be carried over.
  kept.zone = tail.zone;
  kept.reserve(rows.size());
  for (std::size_t i : rows) kept.push_back(tail.row(i));
  return BaseStrategy::generate_signal(symbol, kept);
}

// ---- OpeningRangeBreakoutStrategy ----

namespace {
constexpr std::string_view kOrb = "OpeningRangeBreakoutStrategy";

// Answers for the last row only. The close-out at the session end is examined before the breakout,
// so it wins when both could apply.
std::string orb_signal(const OpeningRangeBreakoutStrategy& s, const Table& df,
                       std::string_view ts, const Zone& zone) {
  if (df.empty()) return answer(kHold);
  PerBarWindow w(df, ts, zone);
  const auto& today = w.today;
  if (today.size() < 2) return answer(kHold);
  LazyColumn high_col(*w.df, "high"), low_col(*w.df, "low"), close_col(*w.df, "close");
  // Fetched up front so that a missing column throws here, whichever branch below gives the
  // answer.
  high_col.get();
  low_col.get();
  close_col.get();
  const std::size_t last = today.size() - 1;
  const int first_min = w.clock.minute(today.front());
  const int last_min = w.clock.minute(today.back());
  // The opening range starts at today's first row, not at a fixed clock time: a first bar at 09:30
  // (570) with 15 minutes ends at 585, and the 09:45 bar is already outside. The sum is widened so
  // that a large range_minutes cannot overflow.
  const long long range_end = static_cast<long long>(first_min) + s.range_minutes;
  if (last_min >= s._end_minute) {
    for (std::size_t k = 0; k <= last; ++k) {
      if (w.clock.minute(today[k]) >= s._end_minute) {
        // The close-out belongs to the first bar that reaches the end minute. With an end of 15:55
        // the 15:55 bar answers sell (buy for "short") and a 15:56 bar after it answers hold.
        if (k != last) return answer(kHold);
        return answer(s.direction == "short" ? kBuy : kSell);
      }
    }
  }
  if (last_min < range_end) return answer(kHold);
  double or_high = -std::numeric_limits<double>::infinity();
  double or_low = std::numeric_limits<double>::infinity();
  bool any_opening = false;
  double prev_close = common::series::kMissing, cur_close = common::series::kMissing;
  std::size_t post = 0;
  for (std::size_t i : today) {
    if (w.clock.minute(i) < range_end) {
      any_opening = true;
      const double h = high_col[i], l = low_col[i];
      // A plain maximum and minimum: one missing value makes them missing.
      or_high = std::isnan(h) || std::isnan(or_high) ? common::series::kMissing : std::max(or_high, h);
      or_low = std::isnan(l) || std::isnan(or_low) ? common::series::kMissing : std::min(or_low, l);
    } else {
      // Shifts the closes along, so after the loop these hold the last two closes outside the
      // opening range.
      prev_close = cur_close;
      cur_close = close_col[i];
      ++post;
    }
  }
  // A breakout compares two closes after the range, so the first bar after it cannot fire.
  if (!any_opening || post < 2) return answer(kHold);
  const bool up = s.direction == "long" || s.direction == "both";
  const bool down = s.direction == "short" || s.direction == "both";
  // Fires on the crossing only. With a range high of 101, closes of 100.8 then 101.2 buy, and a
  // following 101.5 holds because the close before it was already above. A close equal to the high
  // is still inside. Comparisons with a missing value are false, so they end in hold.
  if (up && prev_close <= or_high && cur_close > or_high) return answer(kBuy);
  if (down && prev_close >= or_low && cur_close < or_low) return answer(kSell);
  return answer(kHold);
}

// The table is taken by value: the signal column is added to this function's own copy and the
// caller's table stays unchanged.
SignalFrame orb_signals(const OpeningRangeBreakoutStrategy& s, Table work,
                        std::string_view ts, const Zone& zone) {
  
  Integers signal(work.rows(), 0);
  const WallClock clock(Stamps{work, ts, zone}, 0, work.rows());
  const Sessions sessions(clock);
  LazyColumn high(work, "high"), low(work, "low"), close(work, "close");
  const std::int64_t range_us = static_cast<std::int64_t>(s.range_minutes) * kMinuteUs;
  const bool up = s.direction == "long" || s.direction == "both";
  const bool down = s.direction == "short" || s.direction == "both";
  for (std::size_t g = 0; g < sessions.count(); ++g) {
    const auto rows = sessions[g];
    const std::int64_t range_end = clock.local(rows.front()) + range_us;
    std::size_t opening = 0;
    for (auto i : rows) opening += clock.local(i) < range_end ? 1 : 0;
    // A session without a bar on both sides of the range end is left at 0 throughout, its
    // close-out row included.
    if (opening == 0 || opening == rows.size()) continue;
    double or_high = common::series::kMissing, or_low = common::series::kMissing;
    for (auto i : rows) {
      if (clock.local(i) >= range_end) continue;
      const double h = high[i], l = low[i];
      // A missing high or low is skipped here, so a bound is missing only when the whole opening
      // range lacks that value. In orb_signal a single missing value makes the bound missing.
      if (!std::isnan(h)) or_high = std::isnan(or_high) ? h : std::max(or_high, h);
      if (!std::isnan(l)) or_low = std::isnan(or_low) ? l : std::min(or_low, l);
    }
    // Starts missing in each session, so its first bar after the range cannot fire and no close
    // carries over from the day before.
    double prev = common::series::kMissing;
    for (auto i : rows) {
      if (clock.local(i) < range_end) continue;
      const double c = close[i];
      if (up && prev <= or_high && c > or_high) signal[i] = 1;
      if (down && prev >= or_low && c < or_low) signal[i] = -1;
      prev = c;
    }
    // Runs after the breakout loop so that the close-out replaces a breakout on the same row. Only
    // the first row at or after the end is marked, whether or not a breakout came before it.
    for (auto i : rows) {
      if (clock.tod[i] >= s._end_t.count()) {
        signal[i] = s.direction == "short" ? 1 : -1;
        break;
      }
    }
  }
  return columns::finish(std::move(work), std::move(signal));
}
}  // namespace

OpeningRangeBreakoutStrategy::OpeningRangeBreakoutStrategy(OpeningRangeBreakoutParams params)
    : OpeningRangeBreakoutParams(std::move(params)) {
  check_direction(kOrb, direction, {"long", "short", "both"});
  set_min_history_bars(2);
  // Parsed once, here. Changing session_end_time on a built strategy does not move either limit.
  _end_t = parse_clock_setting(session_end_time, "session_end_time");
  _end_minute = minute_of(_end_t);
}

std::string OpeningRangeBreakoutStrategy::generate_signal(const std::string& /*symbol*/,
                                                          const Table& historical_data,
                                                          const Zone& zone) const {
  require_ts(historical_data, "ts", ts_message(kOrb));
  return orb_signal(*this, historical_data, "ts", zone);
}

std::string OpeningRangeBreakoutStrategy::generate_signal(const std::string& /*symbol*/,
                                                          const BarFrame& historical_data) {
  // The tail is taken before the conversion, so only the rows the window can use are turned into a
  // table, however long the history is.
  return orb_signal(*this, historical_data.tail(kPerBarWindow).to_table(), kBarTs,
                    historical_data.zone);
}

SignalFrame OpeningRangeBreakoutStrategy::generate_signals(const Table& historical_data,
                                                           const Zone& zone) const {
  require_ts(historical_data, "ts", ts_message(kOrb));
  return orb_signals(*this, historical_data, "ts", zone);
}

SignalFrame OpeningRangeBreakoutStrategy::generate_signals(const BarFrame& historical_data) {
  return finish_bars(historical_data,
                     orb_signals(*this, historical_data.to_table(), kBarTs, historical_data.zone));
}

// ---- GapStrategy ----

namespace {
constexpr std::string_view kGap = "GapStrategy";

// The signal of a gap, or 0 when it does not fire. A gap that is not a number is no gap.
std::int64_t gap_value(const GapStrategy& s, double prev_close, double open) {
  // A previous close of 0 would make the percentage infinite or undefined, so it counts as no gap.
  if (prev_close == 0.0) return 0;
  const double gap_pct = (open - prev_close) / prev_close * 100.0;
  // A gap exactly at the threshold fires. A missing open or close makes gap_pct not a number, and
  // without the isnan test it would pass the threshold comparison, which is false for it.
  if (std::isnan(gap_pct) || std::fabs(gap_pct) < s.gap_threshold_pct) return 0;
  const bool gap_up = gap_pct > 0;
  // Trades with the gap, or against it when trade_fade is set. From 100 to 102 the gap is +2
  // percent: 1 without trade_fade, -1 with it. A gap down gives the reverse.
  return gap_up != s.trade_fade ? 1 : -1;
}

std::string gap_signal(const GapStrategy& s, const Table& df, std::string_view ts,
                       const Zone& zone) {
  if (df.empty()) return answer(kHold);
  PerBarWindow w(df, ts, zone);
  // Only the first bar of a day can fire, so any second row of today answers hold.
  if (w.today.size() != 1) return answer(kHold);
  const std::int64_t today = w.clock.day.back();
  std::optional<std::size_t> prev_last;
  for (std::size_t i = 0; i < w.clock.size(); ++i) {
    // Ends on the last row dated before today, which need not be yesterday: on a Monday it can be
    // Friday's last bar.
    if (w.clock.day[i] != kNoDay && w.clock.day[i] < today) prev_last = i;
  }
  if (!prev_last) return answer(kHold);
  LazyColumn close(*w.df, "close"), open(*w.df, "open");
  close.get();
  open.get();
  return answer(platform::strategy::signal_text(gap_value(s, close[*prev_last], open[w.today.front()])));
}

SignalFrame gap_signals(const GapStrategy& s, Table work, std::string_view ts,
                        const Zone& zone) {
  
  LazyColumn open(work, "open"), close(work, "close");
  open.get();
  close.get();
  Integers signal(work.rows(), 0);
  const WallClock clock(Stamps{work, ts, zone}, 0, work.rows());
  const Sessions sessions(clock);
  double prev_close = common::series::kMissing;
  for (std::size_t g = 0; g < sessions.count(); ++g) {
    const auto rows = sessions[g];
    double first_open = common::series::kMissing, last_close = common::series::kMissing;
    for (auto i : rows) {
      // The session's first open and last close that are present, so missing values at its edges
      // are passed over.
      if (std::isnan(first_open)) first_open = open[i];
      if (!std::isnan(close[i])) last_close = close[i];
    }
    // The first session has nothing to compare with and stays at 0. If a session has no close at
    // all, prev_close is missing and gap_value gives 0 for the next one.
    if (g > 0) signal[rows.front()] = gap_value(s, prev_close, first_open);
    prev_close = last_close;
  }
  return columns::finish(std::move(work), std::move(signal));
}
}  // namespace

GapStrategy::GapStrategy(GapParams params) : GapParams(std::move(params)) {
  set_min_history_bars(2);
}

std::string GapStrategy::generate_signal(const std::string& /*symbol*/,
                                         const Table& historical_data, const Zone& zone) const {
  require_ts(historical_data, "ts", ts_message(kGap));
  return gap_signal(*this, historical_data, "ts", zone);
}

std::string GapStrategy::generate_signal(const std::string& /*symbol*/,
                                         const BarFrame& historical_data) {
  return gap_signal(*this, historical_data.tail(kPerBarWindow).to_table(), kBarTs,
                    historical_data.zone);
}

SignalFrame GapStrategy::generate_signals(const Table& historical_data, const Zone& zone) const {
  require_ts(historical_data, "ts", ts_message(kGap));
  return gap_signals(*this, historical_data, "ts", zone);
}

SignalFrame GapStrategy::generate_signals(const BarFrame& historical_data) {
  return finish_bars(historical_data,
                     gap_signals(*this, historical_data.to_table(), kBarTs, historical_data.zone));
}

// ---- VWAPIntradayStrategy ----

namespace {
constexpr std::string_view kVwap = "VWAPIntradayStrategy";

// A missing volume passes through unchanged, because the comparison is false for it.
double clipped(double v) { return v < 0.0 ? 0.0 : v; }

std::string vwap_signal(const VWAPIntradayStrategy& s, const Table& df, std::string_view ts,
                        const Zone& zone) {
  if (df.empty()) return answer(kHold);
  PerBarWindow w(df, ts, zone);
  LazyColumn close(*w.df, "close"), volume(*w.df, "volume");
  close.get();
  volume.get();
  const auto& today = w.today;
  if (today.size() < 2) return answer(kHold);
  // Running sums over today's rows; a missing value keeps every later sum missing.
  double cum_vol = 0.0, cum_pv = 0.0;
  double vwap_prev = common::series::kMissing, vwap_last = common::series::kMissing;
  for (std::size_t i : today) {
    const double v = clipped(volume[i]);
    cum_vol += v;
    cum_pv += close[i] * v;
    // Each bar is measured against the average up to and including itself, so the average before
    // the last row is kept for the bar before it. While the volume sum is still 0 the quotient is
    // not a number.
    vwap_prev = vwap_last;
    vwap_last = cum_pv / cum_vol;
  }
  // A missing volume sum gets past this test, since the comparison is false for it, and is caught
  // by the isnan test below.
  if (cum_vol <= 0.0) return answer(kHold);
  if (vwap_last == 0.0 || std::isnan(vwap_last)) return answer(kHold);
  const double t = s.threshold_pct;
  const bool reversion = s.direction == "reversion";
  // Gives 1, -1 or 0 for a close. A close of 99 against an average of 100 deviates by -1 percent;
  // with a threshold of 0.5 that is 1 for "reversion" and -1 for "trend". A missing average gives
  // 0.
  auto zone_value = [&](double c, double vwap) -> int {
    const double d = (c - vwap) / vwap * 100.0;
    const bool lower = d <= -t, upper = d >= t;
    if (reversion ? lower : upper) return 1;
    if (reversion ? upper : lower) return -1;
    return 0;
  };
  const int last = zone_value(close[today.back()], vwap_last);
  const int before = zone_value(close[today[today.size() - 2]], vwap_prev);
  // Answers on entering a zone, not while staying in it. A bar before it without an average counts
  // as outside, so the last bar can still be an entry.
  if (last == before) return answer(kHold);
  return answer(platform::strategy::signal_text(last));
}

SignalFrame vwap_signals(const VWAPIntradayStrategy& s, Table work, std::string_view ts,
                         const Zone& zone) {
  
  LazyColumn close_col(work, "close");
  const FloatColumn& close = close_col.get();
  const FloatColumn volume(work, "volume");
  const std::size_t n = work.rows();
  const WallClock clock(Stamps{work, ts, zone}, 0, n);
  Floats vwap(n, common::series::kMissing);
  // Per-session running sums in table order; a missing value adds nothing and leaves only
  // its own row's sum missing.
  struct Sums {
    double vol = 0.0, pv = 0.0;
  };
  std::unordered_map<std::int64_t, Sums> scattered;  // only for tables out of date order
  Sums run;
  std::int64_t run_day = kNoDay;
  std::int64_t previous_day = std::numeric_limits<std::int64_t>::min();
  bool ordered = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t day = clock.day[i];
    // A row without a time belongs to no session: its vwap stays missing and its zone below is 0.
    if (day == kNoDay) continue;
    if (ordered && day < previous_day) {
      ordered = false;
      scattered[run_day] = run;
    }
    previous_day = std::max(previous_day, day);
    Sums* sums;
    if (ordered) {
      if (day != run_day) {
        run = Sums{};
        run_day = day;
      }
      sums = &run;
    } else {
      sums = &scattered[day];
    }
    const double v = clipped(volume[i]);
    const double pv = close[i] * v;
    double cum_vol = common::series::kMissing, cum_pv = common::series::kMissing;
    if (!std::isnan(v)) cum_vol = sums->vol += v;
    if (!std::isnan(pv)) cum_pv = sums->pv += pv;
    // Until the session has traded some volume there is no average, so a sum of 0 is turned into a
    // missing value before the division.
    if (cum_vol == 0.0) cum_vol = common::series::kMissing;
    vwap[i] = cum_pv / cum_vol;
  }
  const double t = s.threshold_pct;
  const bool reversion = s.direction == "reversion";
  Integers signal(n, 0);
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = (close[i] - vwap[i]) / vwap[i] * 100.0;
    const bool lower = d <= -t, upper = d >= t;
    std::int64_t value = 0;
    if (reversion ? lower : upper) value = 1;
    if (reversion ? upper : lower) value = -1;
    // Keeps only changes of zone: zones 0, 1, 1, 0, -1 become signals 0, 1, 0, 0, -1. The first
    // row has nothing before it and stays 0. The previous zone runs on across dates, so a session
    // that opens in the zone where the last one closed gives no new signal.
    if (i > 0 && value != previous) signal[i] = value;
    previous = value;
  }
  // Added after the last read, because the close and volume columns above were built on this
  // table.
  work.set("vwap", std::move(vwap));
  return columns::finish(std::move(work), std::move(signal));
}
}  // namespace

VWAPIntradayStrategy::VWAPIntradayStrategy(VWAPIntradayParams params)
    : VWAPIntradayParams(std::move(params)) {
  check_direction(kVwap, direction, {"reversion", "trend"});
  set_min_history_bars(2);
}

std::string VWAPIntradayStrategy::generate_signal(const std::string& /*symbol*/,
                                                  const Table& historical_data,
                                                  const Zone& zone) const {
  if (!historical_data.has("ts") || !historical_data.has("volume")) {
    throw std::invalid_argument("VWAPIntradayStrategy requires 'ts' and 'volume' columns");
  }
  return vwap_signal(*this, historical_data, "ts", zone);
}

std::string VWAPIntradayStrategy::generate_signal(const std::string& /*symbol*/,
                                                  const BarFrame& historical_data) {
  return vwap_signal(*this, historical_data.tail(kPerBarWindow).to_table(), kBarTs,
                     historical_data.zone);
}

SignalFrame VWAPIntradayStrategy::generate_signals(const Table& historical_data,
                                                   const Zone& zone) const {
  require_ts(historical_data, "ts", ts_message(kVwap));
  if (!historical_data.has("volume")) {
    throw std::invalid_argument("VWAPIntradayStrategy requires a 'volume' column");
  }
  return vwap_signals(*this, historical_data, "ts", zone);
}

SignalFrame VWAPIntradayStrategy::generate_signals(const BarFrame& historical_data) {
  return finish_bars(historical_data, vwap_signals(*this, historical_data.to_table(), kBarTs,
                                                   historical_data.zone));
}

// ---- TimeOfDayMomentumStrategy ----

namespace {
constexpr std::string_view kTod = "TimeOfDayMomentumStrategy";

// The entry's signal for a momentum: 1, -1 or 0. "short" enters only on a momentum that is a
// number and not above 0.
std::int64_t entry_value(const TimeOfDayMomentumStrategy& s, double momentum) {
  // A momentum of exactly 0 enters for "short" but not for "long"; a missing one enters for
  // neither.
  if (s.direction == "long") return momentum > 0 ? 1 : 0;
  return !std::isnan(momentum) && momentum <= 0 ? -1 : 0;
}

std::string tod_signal(const TimeOfDayMomentumStrategy& s, const Table& df, std::string_view ts,
                       const Zone& zone) {
  if (df.empty()) return answer(kHold);
  PerBarWindow w(df, ts, zone);
  const auto& today = w.today;
  if (today.empty()) return answer(kHold);
  LazyColumn close(*w.df, "close");
  close.get();
  const std::size_t last = today.size() - 1;
  // Looks for the first bar at or after the exit minute. When that is the last bar it closes the
  // position; when it is an earlier bar the search just ends and the entry is still examined.
  for (std::size_t k = 0; k <= last; ++k) {
    if (w.clock.minute(today[k]) >= s._exit_minute) {
      if (k == last) return answer(s.direction == "long" ? kSell : kBuy);
      break;
    }
  }
  std::optional<std::size_t> entry;
  for (std::size_t k = 0; k <= last; ++k) {
    if (w.clock.minute(today[k]) >= s._entry_minute) {
      entry = k;
      break;
    }
  }
  // Only the first bar at or after the entry minute can enter, so once it has passed, later bars
  // hold.
  if (!entry || *entry != last) return answer(kHold);
  const auto lookback = static_cast<std::size_t>(s.lookback_bars);
  // The lookback counts today's bars only, so the momentum does not reach into the day before.
  // With a lookback of 3, an entry at position 3 compares with position 0, and an entry at
  // position 2 holds.
  if (*entry < lookback) return answer(kHold);
  const double momentum = close[today[last]] - close[today[*entry - lookback]];
  return answer(platform::strategy::signal_text(entry_value(s, momentum)));
}

SignalFrame tod_signals(const TimeOfDayMomentumStrategy& s, Table work,
                        std::string_view ts, const Zone& zone) {
  
  Integers signal(work.rows(), 0);
  const WallClock clock(Stamps{work, ts, zone}, 0, work.rows());
  const Sessions sessions(clock);
  LazyColumn close(work, "close");
  const auto lookback = static_cast<std::size_t>(s.lookback_bars);
  for (std::size_t g = 0; g < sessions.count(); ++g) {
    const auto rows = sessions[g];
    for (std::size_t p = 0; p < rows.size(); ++p) {
      if (clock.tod[rows[p]] < s._entry_t.count()) continue;
      if (p >= lookback) {
        const double momentum = close[rows[p]] - close[rows[p - lookback]];
        if (const auto v = entry_value(s, momentum); v != 0) signal[rows[p]] = v;
      }
      // Stops at the first bar at or after the entry time even when it gave no signal, so a
      // session has at most one entry and a weak momentum is not tried again later.
      break;
    }
    // Written after the entry, so the exit wins when both fall on one row, as in tod_signal. It is
    // set whether or not the session had an entry.
    for (auto i : rows) {
      if (clock.tod[i] >= s._exit_t.count()) {
        signal[i] = s.direction == "long" ? -1 : 1;
        break;
      }
    }
  }
  return columns::finish(std::move(work), std::move(signal));
}
}  // namespace

TimeOfDayMomentumStrategy::TimeOfDayMomentumStrategy(TimeOfDayMomentumParams params)
    : TimeOfDayMomentumParams(std::move(params)) {
  check_direction(kTod, direction, {"long", "short"});
  // Checked because the signal functions convert the lookback to an unsigned size, where a
  // negative value would become huge.
  if (lookback_bars < 0) {
    throw std::invalid_argument(
        fmt::format("lookback_bars must be 0 or more, got {}.", lookback_bars));
  }
  set_min_history_bars(lookback_bars + 2);
  // The exact times serve tod_signals and the whole minutes serve tod_signal. All four are derived
  // here once and do not follow later changes to entry_time or exit_time.
  _entry_t = parse_clock_setting(entry_time, "entry_time");
  _exit_t = parse_clock_setting(exit_time, "exit_time");
  _entry_minute = minute_of(_entry_t);
  _exit_minute = minute_of(_exit_t);
}

std::string TimeOfDayMomentumStrategy::generate_signal(const std::string& /*symbol*/,
                                                       const Table& historical_data,
                                                       const Zone& zone) const {
  require_ts(historical_data, "ts", ts_message(kTod));
  return tod_signal(*this, historical_data, "ts", zone);
}

std::string TimeOfDayMomentumStrategy::generate_signal(const std::string& /*symbol*/,
                                                       const BarFrame& historical_data) {
  // Reads the column named "timestamp" that the conversion gives the bars, so the check for "ts"
  // made on a caller's table is not needed here.
  return tod_signal(*this, historical_data.tail(kPerBarWindow).to_table(), kBarTs,
                    historical_data.zone);
}

SignalFrame TimeOfDayMomentumStrategy::generate_signals(const Table& historical_data,
                                                        const Zone& zone) const {
  require_ts(historical_data, "ts", ts_message(kTod));
  return tod_signals(*this, historical_data, "ts", zone);
}

SignalFrame TimeOfDayMomentumStrategy::generate_signals(const BarFrame& historical_data) {
  return finish_bars(historical_data,
                     tod_signals(*this, historical_data.to_table(), kBarTs, historical_data.zone));
}

}  // namespace stelvo::trader_core::strategies::intraday
