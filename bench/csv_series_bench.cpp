// The series judge's cost a row: SeriesJudge::add over the 1,000,000 rows of one-minute bars
// (360 a day, on exchange time) of columns a file without a symbol column may hold: a
// constant company name, a session column, two companies' names sorted by time and in
// blocks, and a new note on every row (which meets the judge's memory bound).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "stelvo/data/csv_series.hpp"

namespace csv = stelvo::data::csv_bars::detail;

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::int64_t kMinute = 60'000'000;
constexpr std::int64_t kDay = 1440 * kMinute;
constexpr std::int32_t kFirstDay = 20'003;  // 2024-10-07

const std::string kOgdc = "Oil & Gas Development Company Limited";
const std::string kPso = "Pakistan State Oil Company Limited";
const std::string kMorning = "Morning", kAfternoon = "Afternoon";

struct Rows {
  std::vector<std::int32_t> day;
  std::vector<std::int64_t> at;
  std::vector<std::string_view> cell;
  std::vector<std::string> own;  // cells that are not one of the constants above
};

// The time of bar `i` of a series: 09:30 on exchange time onwards, 360 bars a day.
std::int64_t bar_time(std::size_t i) {
  return (kFirstDay + static_cast<std::int64_t>(i / 360)) * kDay + (4 * 60 + 30) * kMinute +
         static_cast<std::int64_t>(i % 360) * kMinute;
}

enum Column { kConstant, kSession, kLabelsByTime, kLabelsInBlocks, kNotePerRow };

const Rows& rows(Column column) {
  static std::vector<Rows> made(5);
  Rows& out = made[column];
  if (!out.at.empty()) return out;
  out.day.reserve(kRows);
  out.at.reserve(kRows);
  out.cell.reserve(kRows);
  if (column == kNotePerRow) {
    out.own.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) out.own.push_back(fmt::format("note {}", i));
  }
  for (std::size_t i = 0; i < kRows; ++i) {
    // Two series take the rows in turn when sorted by time, or one after the other.
    const std::size_t bar = column == kLabelsByTime     ? i / 2
                            : column == kLabelsInBlocks ? i % (kRows / 2)
                                                        : i;
    const std::int64_t t = bar_time(bar);
    std::string_view cell;
    switch (column) {
      case kConstant: cell = kOgdc; break;
      case kSession: cell = bar % 360 < 180 ? kMorning : kAfternoon; break;
      case kLabelsByTime: cell = i % 2 == 0 ? kOgdc : kPso; break;
      case kLabelsInBlocks: cell = i < kRows / 2 ? kOgdc : kPso; break;
      case kNotePerRow: cell = out.own[i]; break;
    }
    out.day.push_back(csv::psx_day(t));
    out.at.push_back(t);
    out.cell.push_back(cell);
  }
  return out;
}

void BM_SeriesJudge(benchmark::State& state) {
  const Rows& r = rows(static_cast<Column>(state.range(0)));
  bool named = false;
  for (auto _ : state) {
    csv::SeriesJudge judge;
    for (std::size_t i = 0; i < kRows; ++i) judge.add(r.day[i], r.at[i], r.cell[i]);
    named = judge.names_series();
    benchmark::DoNotOptimize(named);
  }
  const Column column = static_cast<Column>(state.range(0));
  if (named != (column == kLabelsByTime || column == kLabelsInBlocks)) {
    state.SkipWithError("wrong answer");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_SeriesJudge)
    ->ArgName("column")
    ->DenseRange(kConstant, kNotePerRow)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
