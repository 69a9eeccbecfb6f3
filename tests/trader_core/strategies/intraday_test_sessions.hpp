// Session tables for the intraday strategy tests: bars stamped on the exchange's clock, and
// the forms in which they reach a strategy (a column table with `ts` and its zone, a
// column table with ISO `ts` texts, the engine's bar frames of both roads).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/series.hpp"
#include "stelvo/common/table.hpp"
#include "stelvo/platform/frames.hpp"
#include "stelvo/platform/strategy.hpp"

namespace stelvo::test_sessions {

using common::datetime::DateTime;
using common::datetime::Instant;
using common::datetime::Zone;
using common::table::Floats;
using common::table::Integers;
using common::table::Table;
using platform::frames::BarFrame;
inline constexpr double NA = common::series::kMissing;

inline const Zone& pkt() {
  static const Zone z = Zone::named("Asia/Karachi");
  return z;
}

// One bar on the exchange's clock.
struct Bar {
  int day = 4;  // day of March 2024 (4th: a Monday)
  int hour = 9;
  int minute = 30;
  double open = 100, high = 100, low = 100, close = 100, volume = 1000;
  int second = 0;
  DateTime when() const { return DateTime::aware(pkt(), 2024, 3, day, hour, minute, second); }
};

// Bars every minute from h1:m1 to h2:m2 (inclusive) of one day, all prices `price`.
inline std::vector<Bar> minutes(int day, int h1, int m1, int h2, int m2, double price = 100) {
  std::vector<Bar> out;
  for (int t = h1 * 60 + m1; t <= h2 * 60 + m2; ++t) {
    out.push_back({.day = day, .hour = t / 60, .minute = t % 60, .open = price, .high = price,
                   .low = price, .close = price});
  }
  return out;
}

// Sets the close (and open, high, low) of the bar at hh:mm of `day`.
inline Bar& at(std::vector<Bar>& bars, int day, int hour, int minute) {
  for (auto& b : bars) {
    if (b.day == day && b.hour == hour && b.minute == minute) return b;
  }
  ADD_FAILURE() << "no bar at " << hour << ":" << minute;
  return bars.front();
}

// How the bars reach the strategy.
enum class Road { kTable, kIsoText, kStreamBars, kCycleBars };
inline const char* road_name(Road r) {
  switch (r) {
    case Road::kTable: return "table";
    case Road::kIsoText: return "iso-text";
    case Road::kStreamBars: return "stream-bars";
    case Road::kCycleBars: return "cycle-bars";
  }
  return "?";
}
inline const std::vector<Road>& all_roads() {
  static const std::vector<Road> r{Road::kTable, Road::kIsoText, Road::kStreamBars,
                                   Road::kCycleBars};
  return r;
}

// A column table with `ts` (times, read in the exchange zone) and the price columns.
inline Table table_of(const std::vector<Bar>& bars, bool iso_text = false) {
  Table t;
  common::table::Times ts;
  common::table::Texts texts;
  Floats open, high, low, close, volume;
  for (const auto& b : bars) {
    ts.push_back(b.when().instant());
    texts.push_back(b.when().isoformat());
    open.push_back(b.open);
    high.push_back(b.high);
    low.push_back(b.low);
    close.push_back(b.close);
    volume.push_back(b.volume);
  }
  if (iso_text) {
    t.set("ts", std::move(texts));
  } else {
    t.set("ts", std::move(ts));
  }
  t.set("open", std::move(open));
  t.set("high", std::move(high));
  t.set("low", std::move(low));
  t.set("close", std::move(close));
  t.set("volume", std::move(volume));
  return t;
}

// The stream road: the bar history as a bar frame in the exchange zone.
inline BarFrame stream_bars(const std::vector<Bar>& bars) {
  BarFrame f;
  f.zone = pkt();
  for (const auto& b : bars) {
    f.push_back({.timestamp = b.when().instant(), .open = b.open, .high = b.high, .low = b.low,
                 .close = b.close, .volume = b.volume});
  }
  return f;
}

// The cycle road: the intraday window (UTC times) turned into bars in the exchange zone.
inline BarFrame cycle_bars(const std::vector<Bar>& bars) {
  platform::frames::IntradayFrame w;
  for (const auto& b : bars) {
    w.push_back({.ts = b.when().instant(), .price = b.close, .volume = b.volume, .open = b.open,
                 .high = b.high, .low = b.low});
  }
  return platform::frames::to_bar_frame(w, pkt());
}

inline std::vector<Bar> head(const std::vector<Bar>& bars, std::size_t n) {
  return {bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The full-range signals of a strategy on a road.
template <class S>
Integers full_range(S& s, const std::vector<Bar>& bars, Road road) {
  switch (road) {
    case Road::kTable: return s.generate_signals(table_of(bars), pkt()).signal();
    case Road::kIsoText: return s.generate_signals(table_of(bars, true)).signal();
    case Road::kStreamBars: return s.generate_signals(stream_bars(bars)).signal();
    case Road::kCycleBars: return s.generate_signals(cycle_bars(bars)).signal();
  }
  return {};
}

// The per-bar answer on the bars, as 1 / -1 / 0.
template <class S>
std::int64_t per_bar(S& s, const std::vector<Bar>& bars, Road road) {
  std::string text;
  switch (road) {
    case Road::kTable: text = s.generate_signal("ABC", table_of(bars), pkt()); break;
    case Road::kIsoText: text = s.generate_signal("ABC", table_of(bars, true)); break;
    case Road::kStreamBars: text = s.generate_signal("ABC", stream_bars(bars)); break;
    case Road::kCycleBars: text = s.generate_signal("ABC", cycle_bars(bars)); break;
  }
  EXPECT_TRUE(text == "BUY" || text == "SELL" || text == "HOLD") << text;
  return platform::strategy::signal_value(text);
}

// The per-bar answers on every prefix of the bars (the table cut after each row).
template <class S>
Integers per_bar_walk(S& s, const std::vector<Bar>& bars, Road road) {
  Integers out;
  for (std::size_t n = 1; n <= bars.size(); ++n) out.push_back(per_bar(s, head(bars, n), road));
  return out;
}

// Row positions of the non-zero signals, with their values, as "i:+1" texts.
inline std::vector<std::string> marks(const Integers& signal) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < signal.size(); ++i) {
    if (signal[i] != 0) out.push_back(std::to_string(i) + (signal[i] > 0 ? ":+1" : ":-1"));
  }
  return out;
}

// The row position of the bar at hh:mm of `day`.
inline std::size_t row_at(const std::vector<Bar>& bars, int day, int hour, int minute) {
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (bars[i].day == day && bars[i].hour == hour && bars[i].minute == minute) return i;
  }
  ADD_FAILURE() << "no bar at " << hour << ":" << minute;
  return 0;
}

inline std::string mark(const std::vector<Bar>& bars, int day, int hour, int minute, int value) {
  return std::to_string(row_at(bars, day, hour, minute)) + (value > 0 ? ":+1" : ":-1");
}

}  // namespace stelvo::test_sessions
