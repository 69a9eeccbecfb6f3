// The judge of whether a column names series by what its rows show (SeriesJudge), and what
// it counts as text (text_cell).
#include "stelvo/data/csv_series.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace csv = stelvo::data::csv_bars::detail;

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kDay = 86'400 * kSecond;
constexpr std::int64_t kPsxOffset = 5 * 3600 * kSecond;
// 2024-10-07, a Monday.
constexpr std::int32_t kMonday = 20'003;

// The instant of hh:mm:ss on exchange time of `day` (days since 1970).
std::int64_t at(std::int32_t day, int hh, int mm, int ss = 0) {
  return day * kDay + ((hh * 60 + mm) * 60 + ss) * kSecond - kPsxOffset;
}

struct Row {
  std::int64_t at;
  std::string cell;
};

csv::SeriesJudge judged(const std::vector<Row>& rows) {
  csv::SeriesJudge judge;
  for (const auto& r : rows) judge.add(csv::psx_day(r.at), r.at, r.cell);
  return judge;
}

// A deterministic generator (splitmix64).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t operator()(std::uint64_t n) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return (z ^ (z >> 31)) % n;
  }
  bool chance(int percent) { return (*this)(100) < static_cast<std::uint64_t>(percent); }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[(*this)(from.size())];
  }

 private:
  std::uint64_t state_;
};

const char* const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
std::string weekday_of(std::int32_t day) { return kWeekdays[(day + 3) % 7]; }  // 1970-01-01: Thu
std::string month_of(std::int32_t day) {
  const std::int64_t z = day + 719468;  // the civil-from-days month
  const std::int64_t doe = z - (z >= 0 ? z : z - 146096) / 146097 * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  return kMonths[mp < 10 ? mp + 2 : mp - 10];
}

TEST(PsxDay, CountsDaysOnExchangeTime) {
  EXPECT_EQ(csv::psx_day(at(kMonday, 0, 0)), kMonday);
  EXPECT_EQ(csv::psx_day(at(kMonday, 23, 59, 59)), kMonday);
  EXPECT_EQ(csv::psx_day(at(kMonday, 23, 59, 59) + kSecond), kMonday + 1);
  // 19:00 UTC is the next day's midnight in Karachi; a date read as UTC midnight keeps its day.
  EXPECT_EQ(csv::psx_day(kMonday * kDay + 19 * 3600 * kSecond), kMonday + 1);
  EXPECT_EQ(csv::psx_day(kMonday * kDay), kMonday);
  // Before 1970 the day is counted down, not towards zero.
  EXPECT_EQ(csv::psx_day(at(-1, 10, 0)), -1);
  EXPECT_EQ(csv::psx_day(at(-400, 0, 0)), -400);
  EXPECT_EQ(weekday_of(kMonday), "Mon");
  EXPECT_EQ(month_of(kMonday), "Oct");
  EXPECT_EQ(month_of(0), "Jan");
}

// Numbers in the forms exports write them, dates, date-times and times of day are not text;
// labels are, whatever their script or length.
TEST(TextCell, NumbersDatesAndTimesAreNoLabels) {
  const std::pair<const char*, bool> cases[] = {
      // Numbers: grouping, currency, units, signs, accounting negatives, odd values.
      {"112.35", false}, {" 1,163.79 ", false}, {"1.281.400", false}, {"694.800", false},
      {"1'281'400", false}, {"12 500", false}, {"1_000.5", false}, {"Rs. 1,163.79", false},
      {"Rs.100", false}, {"rs 5", false}, {"100PKR", false}, {"PKR 3,000", false},
      {"845.1K", false}, {"1.23M", false}, {"2B", false}, {"-0.52%", false},
      {"+1.10 %", false}, {"(1,234.50)", false}, {"-Rs.100", false}, {"1e5", false},
      {"nan", false}, {"NaN", false}, {"inf", false}, {"093000", false}, {"20250401", false},
      {"1743465600", false},
      // Dates and date-times.
      {"2025-04-01", false}, {"2025-04-01T09:30:00+05:00", false}, {"2025-04-01 09:30", false},
      {"01-04-2025", false}, {"01/04/2025", false}, {"04/13/2025", false}, {"2025/04/01", false},
      {"1/4/25", false}, {"Apr 01, 2025", false}, {"April 1, 2025", false},
      {"06-Oct-2025", false}, {"6 Oct 2025", false}, {"2025-Oct-06", false},
      {"Tue, 01 Apr 2025", false}, {"Apr 01, 2025 9:30 AM", false},
      {"01/04/2025 09:30:00", false}, {"01-04-2025T09:30", false},
      {"Tue, 01 Apr 2025 09:30:00 GMT", false}, {"06-Oct-2025 15:30:00 PKT", false},
      // Times of day.
      {"09:30", false}, {"9:30", false}, {"9:30 AM", false}, {"9:30pm", false},
      {"09:30:00.000", false}, {"09:30:00,5", false}, {"09:30 a.m.", false}, {"09:30Z", false},
      {"09:30:00+05:00", false}, {"09:30 +0500", false}, {"15:30 UTC", false},
      // Nothing, or punctuation standing for nothing.
      {"", false}, {"   ", false}, {"-", false}, {"--", false}, {"*", false}, {"...", false},
      // Labels.
      {"OGDC", true}, {" HBL ", true}, {"B", true}, {"S", true}, {"M", true}, {"K", true},
      {"KB", true}, {"K-ELECTRIC", true}, {"M&M", true}, {"OGDC.KA", true}, {"Rs", true},
      {"PKR", true}, {"Oil & Gas Development Company Limited", true}, {"Morning", true},
      {"Thu", true}, {"Jan", true}, {"Apr 2025", true}, {"2025-04", true}, {"n/a", true},
      {"پاکستان اسٹیٹ آئل", true}, {"Société Générale", true}, {"E5", true}, {"A1", true},
      {"1st Capital", true}, {"Note: halted", true}, {"T09:30", true},
      // Past the forms: out-of-range fields and times are text, not dates.
      {"32-13-2025", true}, {"13/13/2025", true}, {"2025/13/01", true}, {"Apx 01, 2025", true},
      {"25:00", true}, {"13:30 PM", true}, {"09:60", true}, {"09:30 +5", true},
      {"1.2.3.4x", true}, {"12-34", true},
  };
  for (const auto& [cell, text] : cases) EXPECT_EQ(csv::text_cell(cell), text) << "'" << cell << "'";
}

// Over generated cells: every number, date, date-time and time of day in the forms above
// is no text, and every generated label (tickers, names with blanks, other scripts) is.
TEST(TextCell, GeneratedFormsAndLabels) {
  Random r(0x5EED'0001);
  const auto two = [](int v) { return fmt::format("{:02}", v); };
  const auto number = [&] {
    const std::uint64_t whole = r(r.chance(50) ? 1000 : 100'000'000);
    std::string digits = std::to_string(whole);
    const char seps[] = {',', '.', '\'', ' ', '_'};
    if (r.chance(50) && digits.size() > 3) {  // grouped in threes
      const char sep = seps[r(5)];
      std::string grouped;
      for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += sep;
        grouped += digits[i];
      }
      digits = grouped;
    }
    if (r.chance(50)) digits += fmt::format(".{}", r(100));
    const char* const units[] = {"", "", "K", "M", "B", "k", "m", "b", "%", " %"};
    const char* const currencies[] = {"", "", "Rs", "Rs.", "Rs. ", "PKR ", "rs"};
    std::string n = digits + units[r(10)];
    if (r.chance(30)) {
      n = r.chance(50) ? currencies[r(7)] + n : n + (r.chance(50) ? " PKR" : "Rs");
    }
    if (r.chance(20)) n = (r.chance(50) ? "-" : "+") + n;
    if (r.chance(5)) n = "(" + n + ")";
    return n;
  };
  const auto time = [&] {
    const int h = static_cast<int>(r(24)), m = static_cast<int>(r(60)), s = static_cast<int>(r(60));
    switch (r(6)) {
      case 0: return fmt::format("{}:{}", two(h), two(m));
      case 1: return fmt::format("{}:{}", h, two(m));
      case 2: return fmt::format("{}:{}:{}.{:03}", two(h), two(m), two(s), r(1000));
      case 3:
        return fmt::format("{}:{}{}{}", 1 + h % 12, two(m), r.chance(50) ? " " : "",
                           r.pick<std::string>({"AM", "PM", "am", "pm", "a.m.", "p.m."}));
      case 4: return fmt::format("{}:{}:{}+05:00", two(h), two(m), two(s));
      default: return fmt::format("{}:{}:{} {}", two(h), two(m), two(s),
                                  r.pick<std::string>({"UTC", "GMT", "PKT", "Z", "+0500"}));
    }
  };
  const auto date = [&] {
    const int y = 1990 + static_cast<int>(r(40)), mo = 1 + static_cast<int>(r(12)),
              d = 1 + static_cast<int>(r(28));
    const std::string month_name = kMonths[mo - 1];
    switch (r(9)) {
      case 0: return fmt::format("{}-{}-{}", y, two(mo), two(d));
      case 1: return fmt::format("{}-{}-{}", two(d), two(mo), y);
      case 2: return fmt::format("{}/{}/{}", two(d), two(mo), y);
      case 3: return fmt::format("{}/{}/{}", mo, d, y);
      case 4: return fmt::format("{} {}, {}", month_name, two(d), y);
      case 5: return fmt::format("{}-{}-{}", two(d), month_name, y);
      case 6: return fmt::format("{} {} {}", d, month_name, y % 100 < 10 ? y : y % 100);
      case 7: return fmt::format("{}, {} {} {}", kWeekdays[r(7)], two(d), month_name, y);
      default: return fmt::format("{}/{}/{}", y, two(mo), two(d));
    }
  };
  const std::vector<std::string> words = {"Oil & Gas", "Development", "Company", "Limited",
                                          "Pakistan",  "State",       "Bank",    "of",
                                          "Habib",     "Lucky",       "Cement",  "Ltd."};
  const std::vector<std::string> scripts = {"پاکستان", "آئل", "Société", "Générale", "Ürün",
                                            "株式会社", "Ελλάδα"};
  const auto label = [&] {
    std::string l;
    switch (r(3)) {
      case 0: {  // a ticker: letters, perhaps digits or a suffix
        const std::size_t n = 1 + r(6);
        while (l.size() < n) l += static_cast<char>('A' + r(26));
        if (r.chance(20)) l += std::to_string(r(100));
        if (r.chance(20)) l += r.pick<std::string>({"-JAN", ".KA", "_NV", "&CO"});
        break;
      }
      case 1: {  // a name of words
        const std::size_t n = 1 + r(6);
        for (std::size_t i = 0; i < n; ++i) l += (i ? " " : "") + r.pick(words);
        break;
      }
      default: {
        const std::size_t n = 1 + r(3);
        for (std::size_t i = 0; i < n; ++i) l += (i ? " " : "") + r.pick(scripts);
      }
    }
    return l;
  };
  const auto blanks = [&](std::string s) {
    return std::string(r(3), ' ') + s + std::string(r(3), r.chance(50) ? ' ' : '\t');
  };
  int labels = 0;
  for (int i = 0; i < 20'000; ++i) {
    std::string cell;
    bool text = false;
    switch (r(5)) {
      case 0: cell = number(); break;
      case 1: cell = time(); break;
      case 2: cell = date(); break;
      case 3: cell = date() + (r.chance(50) ? " " : "T") + time(); break;
      default:
        cell = label();
        // "nan", "inf" and "infinity" read as numbers, as the reader reads them.
        text = cell != "NAN" && cell != "INF" && cell != "INFINITY";
        labels += text;
    }
    cell = blanks(cell);
    ASSERT_EQ(csv::text_cell(cell), text) << "'" << cell << "'";
  }
  EXPECT_GT(labels, 3000);
}

struct JudgeCase {
  const char* name;
  std::vector<Row> rows;
  bool names_series;
  std::vector<std::string> first = {};
};

// Rows of `labels` on `days` weekdays from kMonday, one a day at the date's midnight (a daily
// file), all labels of a day together.
std::vector<Row> daily(const std::vector<std::string>& labels, int days) {
  std::vector<Row> rows;
  for (int d = 0; d < days; ++d) {
    for (const auto& l : labels) rows.push_back({(kMonday + d) * kDay, l});
  }
  return rows;
}
// One-minute rows of one label from hh:mm to hh2:mm2 of `day`, every `step` minutes.
std::vector<Row> minutes(std::int32_t day, int h1, int m1, int h2, int m2, const std::string& cell,
                         int step = 1) {
  std::vector<Row> rows;
  for (std::int64_t t = at(day, h1, m1); t <= at(day, h2, m2); t += step * kMinute) {
    rows.push_back({t, cell});
  }
  return rows;
}
std::vector<Row> operator+(std::vector<Row> a, const std::vector<Row>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Row> by_time(std::vector<Row> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.at < b.at; });
  return rows;
}
std::vector<Row> reversed(std::vector<Row> rows) {
  std::reverse(rows.begin(), rows.end());
  return rows;
}
// The rows' times with `cell` for every row.
std::vector<Row> with_cells(std::vector<Row> rows, const std::function<std::string(const Row&)>& cell) {
  for (auto& r : rows) r.cell = cell(r);
  return rows;
}

TEST(SeriesJudge, NamesSeriesWhenTwoValuesShareTimeWithinADay) {
  const std::string ogdc = "Oil & Gas Development Company Limited", pso = "Pakistan State Oil";
  const auto weekdays = [](const Row& r) { return weekday_of(csv::psx_day(r.at)); };
  const auto months = [](const Row& r) { return month_of(csv::psx_day(r.at)); };
  const auto session = [](const Row& r) {
    return r.at < at(csv::psx_day(r.at), 12, 30) ? "Morning" : "Afternoon";
  };
  // Two companies' one-minute bars on three days, each with gaps of its own, no minute shared.
  std::vector<Row> own_gaps;
  for (int d = 0; d < 3; ++d) {
    own_gaps = own_gaps + minutes(kMonday + d, 9, 30, 15, 28, "OGDC", 2) +
               minutes(kMonday + d, 9, 33, 15, 29, "PSO", 4);
  }
  const std::vector<Row> two_daily = daily({ogdc, pso}, 60);
  const std::vector<Row> one_minute = minutes(kMonday, 9, 30, 15, 30, "") +
                                      minutes(kMonday + 1, 9, 30, 15, 30, "");
  const std::vector<Row> two_minute = by_time(minutes(kMonday, 9, 30, 15, 30, "OGDC") +
                                              minutes(kMonday, 9, 31, 15, 29, "PSO", 3));
  // A tick file: B and S interleaved within each second.
  std::vector<Row> ticks;
  for (int i = 0; i < 200; ++i) {
    ticks.push_back({at(kMonday, 9, 30) + i * 137'000, i % 3 == 0 ? "S" : "B"});
  }
  std::vector<Row> notes;
  for (const auto& r : one_minute) notes.push_back({r.at, fmt::format("bar {} of the day", notes.size())});
  const JudgeCase cases[] = {
      // Never series.
      {"a weekday column of a daily file", with_cells(daily({""}, 30), weekdays), false,
       {"Mon", "Tue", "Wed", "Thu", "Fri"}},
      {"a weekday column of two companies' daily file", with_cells(two_daily, weekdays), false},
      {"a month column", with_cells(daily({"", ""}, 120), months), false,
       {"Oct", "Nov", "Dec", "Jan", "Feb"}},
      {"a constant company name", with_cells(two_daily, [&](const Row&) { return ogdc; }), false},
      {"a constant sector with blanks around some cells",
       with_cells(two_daily, [](const Row& r) { return r.at % 3 ? "Oil & Gas " : " Oil & Gas"; }),
       false, {"Oil & Gas"}},
      {"a session column of one series", with_cells(one_minute, session), false,
       {"Morning", "Afternoon"}},
      {"a session column of two series", with_cells(two_minute, session), false},
      {"a session column of two series, newest first", reversed(with_cells(two_minute, session)),
       false},
      {"a session column of two series in blocks",
       with_cells(minutes(kMonday, 9, 30, 15, 30, "") + minutes(kMonday, 9, 31, 15, 29, "", 3),
                  session),
       false},
      {"a note on every row of one series", notes, false},
      // A cell of its own on every row: as text, two companies' rows of one date would overlap.
      {"times of day of a daily file with two companies",
       with_cells(two_daily, [n = 0](const Row&) mutable { return fmt::format("09:{:02}", n++ % 60); }),
       false},
      {"numbers, dates and blanks",
       with_cells(two_daily, [n = 0](const Row&) mutable {
         const char* const cells[] = {"112.35", "Rs. 1,163.79", "", "06-Oct-2025", "-", "1.2M"};
         return std::string(cells[n++ % 6]);
       }),
       false},
      {"two values on different days", daily({"A"}, 1) + with_cells(daily({""}, 2), [](const Row& r) {
                                          return r.at / kDay == kMonday ? "A" : "B";
                                        }),
       false},
      {"two values one after the other within a day",
       minutes(kMonday, 9, 30, 12, 0, "A") + minutes(kMonday, 12, 1, 15, 30, "B"), false},
      {"the same, newest first",
       reversed(minutes(kMonday, 9, 30, 12, 0, "A") + minutes(kMonday, 12, 1, 15, 30, "B")), false},
      {"spans one after the other, fed out of order",
       {{at(kMonday, 11, 0), "B"}, {at(kMonday, 9, 30), "A"}, {at(kMonday, 12, 0), "B"},
        {at(kMonday, 10, 0), "A"}, {at(kMonday, 10, 59), "A"}, {at(kMonday, 11, 30), "B"}},
       false},
      // Series.
      {"two companies' names in a daily file", two_daily, true, {ogdc, pso}},
      {"two companies' names, newest first", reversed(two_daily), true},
      {"two companies in blocks", daily({ogdc}, 60) + daily({pso}, 60), true, {ogdc, pso}},
      {"two companies in blocks, the second only on the last day",
       daily({ogdc}, 60) + with_cells(daily({""}, 60), [&](const Row& r) {
         return r.at / kDay == kMonday + 59 ? pso : "";
       }),
       true},
      {"four companies", daily({"OGDC", "PSO", "HUBC", "LUCK"}, 5), true,
       {"OGDC", "PSO", "HUBC", "LUCK"}},
      {"two companies' minutes with gaps of their own", by_time(own_gaps), true, {"OGDC", "PSO"}},
      {"the same in blocks", own_gaps, true},
      {"a tick file's side", ticks, true, {"S", "B"}},
      {"two values at one time", {{at(kMonday, 10, 0), "A"}, {at(kMonday, 10, 0), "B"}}, true},
      {"a span that ends where the next begins",
       {{at(kMonday, 10, 0), "A"}, {at(kMonday, 11, 0), "A"}, {at(kMonday, 11, 0), "B"}}, true},
      {"A, B, A within a day",
       {{at(kMonday, 10, 0), "A"}, {at(kMonday, 10, 1), "B"}, {at(kMonday, 10, 2), "A"}}, true},
      {"a value that grows over another's span, out of order",
       {{at(kMonday, 11, 0), "B"}, {at(kMonday, 10, 0), "A"}, {at(kMonday, 10, 30), "A"},
        {at(kMonday, 12, 0), "A"}},
       true},
      {"a value that grows back over another's span",
       {{at(kMonday, 11, 0), "B"}, {at(kMonday, 12, 0), "A"}, {at(kMonday, 12, 30), "A"},
        {at(kMonday, 10, 0), "A"}},
       true},
      {"series labels with numbers and blanks among them",
       with_cells(two_daily, [](const Row& r) {
         return r.at / kDay % 4 == 0 ? "" : r.at / kDay % 4 == 1 ? "0.00" : "X";
       }) + daily({"Y"}, 1),
       true, {"X", "Y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const csv::SeriesJudge judge = judged(c.rows);
    EXPECT_EQ(judge.names_series(), c.names_series);
    if (!c.first.empty()) {
      EXPECT_EQ(judge.first_values(), c.first);
    }
  }
}

// The answer of a plain computation: every text value's span on every day, compared two
// by two.
bool spans_overlap(const std::vector<Row>& rows) {
  std::map<std::pair<std::int32_t, std::string>, std::pair<std::int64_t, std::int64_t>> spans;
  for (const auto& r : rows) {
    if (!csv::text_cell(r.cell)) continue;
    std::string v = r.cell;
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    const auto key = std::make_pair(csv::psx_day(r.at), v);
    const auto [it, fresh] = spans.try_emplace(key, r.at, r.at);
    it->second.first = std::min(it->second.first, r.at);
    it->second.second = std::max(it->second.second, r.at);
  }
  for (auto a = spans.begin(); a != spans.end(); ++a) {
    for (auto b = std::next(a); b != spans.end() && b->first.first == a->first.first; ++b) {
      if (a->second.first <= b->second.second && b->second.first <= a->second.second) return true;
    }
  }
  return false;
}

// Over generated columns of a few values, few days and few times (so that spans touch,
// nest and tie), fed in any order with runs of one cell, blanks around values and cells that
// are no text, the judge agrees with the plain computation.
TEST(SeriesJudge, AgreesWithEverySpanComparedOverGeneratedColumns) {
  Random r(0x5EED'0002);
  const std::vector<std::string> others = {"", "  ", "12.5", "-", "09:30", "01/04/2025", "1.2M"};
  int named = 0;
  constexpr int kColumns = 6000;
  for (int column = 0; column < kColumns; ++column) {
    const std::size_t values = 1 + r(4);
    const std::int32_t days = 1 + static_cast<std::int32_t>(r(3));
    const std::int64_t times = 1 + static_cast<std::int64_t>(r(12));
    std::vector<Row> rows;
    const std::size_t n = 1 + r(40);
    while (rows.size() < n) {
      Row row;
      row.at = at(kMonday + static_cast<std::int32_t>(r(days)), 10, 0) + r(times) * kMinute;
      if (r.chance(15)) {
        row.cell = r.pick(others);
      } else {
        const std::string v = std::string(1, static_cast<char>('A' + r(values)));
        row.cell = r.chance(20) ? " " + v + " " : v;
      }
      // A run: the same cell on the rows after, at times near it.
      const std::size_t run = r.chance(30) ? 1 + r(5) : 1;
      for (std::size_t k = 0; k < run && rows.size() < n; ++k) {
        rows.push_back(row);
        if (r.chance(70)) row.at += (static_cast<std::int64_t>(r(3)) - 1) * kMinute;
      }
    }
    if (r.chance(30)) rows = by_time(rows);
    if (r.chance(20)) rows = reversed(rows);
    const bool want = spans_overlap(rows);
    const csv::SeriesJudge judge = judged(rows);
    std::string shown;
    for (const auto& row : rows) {
      shown += fmt::format(" [{} {}:{:02} '{}']", csv::psx_day(row.at) - kMonday,
                           (row.at + kPsxOffset) % kDay / 3'600'000'000,
                           (row.at + kPsxOffset) % (3'600 * kSecond) / kMinute, row.cell);
    }
    ASSERT_EQ(judge.names_series(), want) << "column " << column << ":" << shown;
    named += want;
  }
  // Both answers were generated often.
  EXPECT_GT(named, kColumns / 5);
  EXPECT_LT(named, kColumns * 4 / 5);
}

// Generated files of two to four companies sharing days, daily or one-minute bars, times
// shared or each company's own, sorted by time (either way) or in blocks by company: the
// label column names series whatever its labels (tickers, long names, other scripts), and
// the per-day columns (weekday, month, session, a constant) never do. In a file of one
// company, no column names series.
TEST(SeriesJudge, LabelsNameSeriesAndPerDayColumnsNever) {
  Random r(0x5EED'0003);
  const std::vector<std::string> names = {
      "OGDC", "PSO", "HUBC", "LUCK", "Oil & Gas Development Company Limited",
      "Pakistan State Oil Company Limited", "Habib Bank Ltd", "پاکستان اسٹیٹ آئل", "Société Générale",
      "M&M", "K-ELECTRIC", "B", "S", "ENGRO Corporation", "株式会社 トヨタ"};
  const std::vector<std::string> constants = {"Oil & Gas", "Pakistan Stock Exchange", "PKR", "EQ"};
  enum Column { kLabel, kWeekday, kMonth, kSession, kConstant, kColumns };
  const char* const column_names[] = {"label", "weekday", "month", "session", "constant"};
  int files = 0;
  for (int file = 0; file < 3000; ++file) {
    const std::size_t companies = file % 5 == 0 ? 1 : 2 + r(3);
    std::vector<std::string> labels;
    while (labels.size() < companies) {
      const std::string l = r.pick(names);
      if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
    }
    const bool intraday = r.chance(50);
    const bool shared_times = r.chance(50);
    const std::int32_t days = 1 + static_cast<std::int32_t>(r(intraday ? 3 : 40));
    const std::string constant = r.pick(constants);
    // Each company's rows in time order: [company][row] = time.
    std::vector<std::vector<std::int64_t>> times(companies);
    for (std::int32_t d = 0; d < days; ++d) {
      const std::int32_t day = kMonday + d;
      if (!intraday) {
        for (auto& t : times) t.push_back(day * kDay);
        continue;
      }
      for (std::size_t c = 0; c < companies; ++c) {
        // Shared minutes, or a company's own start, step and gaps; every company trades
        // near the open and near the close.
        const int start = shared_times ? 0 : static_cast<int>(r(10));
        const int step = shared_times ? 1 : 1 + static_cast<int>(r(5));
        for (int m = start; m < 360; m += step) {
          if (!shared_times && m > 10 && m < 350 && r.chance(20)) continue;
          times[c].push_back(at(day, 9, 30) + m * kMinute);
        }
      }
    }
    struct Out {
      std::int64_t at;
      std::size_t company;
    };
    std::vector<Out> rows;
    for (std::size_t c = 0; c < companies; ++c) {
      for (const auto t : times[c]) rows.push_back({t, c});
    }
    switch (r(3)) {
      case 0: break;  // in blocks by company
      case 1:
        std::stable_sort(rows.begin(), rows.end(), [](const Out& a, const Out& b) { return a.at < b.at; });
        break;
      default:
        std::stable_sort(rows.begin(), rows.end(), [](const Out& a, const Out& b) { return a.at > b.at; });
    }
    std::vector<csv::SeriesJudge> judges(kColumns);
    const std::vector<std::string> no_text = {"", "  ", "-", "0", "12.50", "09:30", "1.2M"};
    for (const auto& row : rows) {
      const std::int32_t day = csv::psx_day(row.at);
      // Now and then a row whose cells are no text: it plays no part.
      if (r.chance(2)) {
        for (auto& judge : judges) judge.add(day, row.at, r.pick(no_text));
      }
      const auto cell = [&](const std::string& v) { return r.chance(5) ? " " + v : v; };
      judges[kLabel].add(day, row.at, cell(labels[row.company]));
      judges[kWeekday].add(day, row.at, cell(weekday_of(day)));
      judges[kMonth].add(day, row.at, cell(month_of(day)));
      judges[kSession].add(day, row.at,
                           cell(row.at < at(day, 12, 30) ? "Morning" : "Afternoon"));
      judges[kConstant].add(day, row.at, cell(constant));
    }
    for (int k = 0; k < kColumns; ++k) {
      const bool want = k == kLabel && companies > 1;
      ASSERT_EQ(judges[k].names_series(), want)
          << "file " << file << ", " << column_names[k] << " column, " << companies
          << " companies, " << days << " days, " << (intraday ? "minutes" : "daily")
          << (shared_times ? ", shared times" : ", own times");
    }
    ++files;
  }
  EXPECT_EQ(files, 3000);
}

// The memory a column of a new text a row holds stays bounded: it is decided not to name
// series once kMaxSpans spans are kept, or kMaxTextBytes bytes of values, and releases them.
TEST(SeriesJudge, ATextPerRowIsDecidedWithinItsBounds) {
  struct Case {
    const char* name;
    std::function<std::string(std::size_t)> cell;
    std::size_t rows;
  };
  const Case cases[] = {
      {"a short note per row", [](std::size_t i) { return fmt::format("note {}", i); },
       csv::SeriesJudge::kMaxSpans * 3},
      {"a long note per row",
       [](std::size_t i) { return fmt::format("{:*>1000}", fmt::format("note {}", i)); }, 5000},
      {"a label per minute of the day, the same every day",
       [](std::size_t i) { return fmt::format("minute {}", i % 360); },
       csv::SeriesJudge::kMaxSpans * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    csv::SeriesJudge judge;
    std::size_t most = 0;
    std::size_t decided_at = 0;
    for (std::size_t i = 0; i < c.rows; ++i) {
      // One series' one-minute bars, 360 a day.
      const std::int64_t t = at(kMonday + static_cast<std::int32_t>(i / 360), 9, 30) +
                             static_cast<std::int64_t>(i % 360) * kMinute;
      judge.add(csv::psx_day(t), t, c.cell(i));
      most = std::max(most, judge.spans_held());
      if (decided_at == 0 && judge.decided()) decided_at = i + 1;
    }
    EXPECT_FALSE(judge.names_series());
    EXPECT_TRUE(judge.decided());
    EXPECT_LE(most, csv::SeriesJudge::kMaxSpans);
    EXPECT_LT(decided_at, c.rows);
    EXPECT_EQ(judge.spans_held(), 0u);
    EXPECT_EQ(judge.first_values(100).size(), csv::SeriesJudge::kKept);
  }
  // Labels of a long history in blocks are still judged: 10,000 days of one company, then
  // the other's.
  std::vector<Row> blocks;
  for (int c = 0; c < 2; ++c) {
    for (std::int32_t d = 0; d < 10'000; ++d) blocks.push_back({(kMonday + d) * kDay, c ? "PSO" : "OGDC"});
  }
  EXPECT_TRUE(judged(blocks).names_series());
}

// Once decided, the judge still collects the first values for the message, up to kKept, in
// the order met, blanks around them taken off; cells that are no text are not among them.
TEST(SeriesJudge, FirstValuesInTheOrderMet) {
  csv::SeriesJudge judge;
  const char* const cells[] = {"12.5", " OGDC", "PSO", "", "OGDC ", "09:30", "HUBC", "PSO", "LUCK"};
  for (const char* cell : cells) judge.add(kMonday, at(kMonday, 10, 0), cell);
  EXPECT_TRUE(judge.names_series());
  EXPECT_EQ(judge.first_values(), (std::vector<std::string>{"OGDC", "PSO", "HUBC", "LUCK"}));
  EXPECT_EQ(judge.first_values(2), (std::vector<std::string>{"OGDC", "PSO"}));
  for (int i = 0; i < 40; ++i) judge.add(kMonday, at(kMonday, 10, 0), fmt::format("S{}", i));
  EXPECT_EQ(judge.first_values(100).size(), csv::SeriesJudge::kKept);
  EXPECT_EQ(judge.first_values(100).back(), "S11");
  EXPECT_TRUE(csv::SeriesJudge{}.first_values().empty());
}

// Upper-case tickers rank above tickers in lower case, which rank above names.
TEST(SeriesJudge, SymbolLikenessRanksTickersAboveNames) {
  const auto likeness = [](const std::vector<std::string>& values) {
    csv::SeriesJudge judge;
    for (const auto& v : values) judge.add(kMonday, at(kMonday, 10, 0), v);
    return judge.symbol_likeness();
  };
  EXPECT_EQ(likeness({"OGDC", "PSO", "HUBC-JAN", "OGDC.KA", "M&M", "BAFL_NV", "ABCDEFGHIJKL"}), 100);
  EXPECT_EQ(likeness({"Ogdc", "pso"}), 50);
  EXPECT_EQ(likeness({"OGDC", "pso"}), 75);
  EXPECT_EQ(likeness({"Oil & Gas Development Company Limited", "Pakistan State Oil"}), 0);
  EXPECT_EQ(likeness({"ABCDEFGHIJKLM", "پاکستان", "OGDC LTD", "OGDC/PSO"}), 0);
  EXPECT_EQ(likeness({"OGDC", "Pakistan State Oil", "Habib Bank"}), 33);
  EXPECT_EQ(likeness({"12.5", ""}), 0);
  EXPECT_GT(likeness({"OGDC", "PSO"}), likeness({"Oil & Gas Development Company Limited", "PSO"}));
}

}  // namespace
