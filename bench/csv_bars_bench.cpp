// CSV bar reading: the backtest engine's one-pass reader (`read_bar_columns`) over a file of
// 1,000,000 one-minute bars, as one symbol and as five symbols of 200,000 bars in one file
// (the file is read once for all of them), reported as bars per second and MB/s; the same
// reading of every symbol of the file with its notes, as the main job reads it; and
// `get_historical`, which builds a record with its time texts for every bar, on the same
// file of one symbol. The files are written once per process under the temporary folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "stelvo/data/csv_bars.hpp"

namespace csv = stelvo::data::csv_bars;

namespace {

constexpr std::size_t kBars = 1'000'000;

// `symbols` symbols of kBars / symbols bars each, in the layout of the shipped sample: each
// weekday's 360 minutes (09:30..15:29 at +05:00) of one symbol, then the next symbol's.
std::filesystem::path bars_file(std::size_t symbols) {
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("stelvo_bench_bars_{}x{}.csv", symbols, kBars / symbols);
  if (std::filesystem::exists(path)) return path;
  std::string text = "timestamp,symbol,open,high,low,close,volume\n";
  text.reserve(kBars * 70);
  std::vector<double> price(symbols, 100.0);
  std::uint64_t seed = 42;
  const auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  auto day = date::sys_days{date::year{2020} / 1 / 1};
  const std::size_t per_symbol = kBars / symbols;
  for (std::size_t done = 0; done < per_symbol;) {
    const unsigned wd = date::weekday{day}.c_encoding();
    if (wd != 0 && wd != 6) {
      const date::year_month_day ymd{day};
      const std::size_t minutes = std::min<std::size_t>(360, per_symbol - done);
      for (std::size_t s = 0; s < symbols; ++s) {
        for (std::size_t m = 0; m < minutes; ++m) {
          const double o = price[s];
          const double c = o * (1.0 + (next() - 0.5) * 0.002);
          fmt::format_to(std::back_inserter(text),
                         "{}-{:02}-{:02}T{:02}:{:02}:00+05:00,SYM{},{:.2f},{:.2f},{:.2f},{:.2f},{}\n",
                         int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                         9 + (30 + m) / 60, (30 + m) % 60, s, o, std::max(o, c) * 1.0003,
                         std::min(o, c) * 0.9997, c, 10 * (1 + static_cast<int>(next() * 900)));
          price[s] = c;
        }
      }
      done += minutes;
    }
    day += date::days{1};
  }
  const auto partial = path.string() + ".part";
  std::FILE* f = std::fopen(partial.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::filesystem::rename(partial, path);
  return path;
}

// Every symbol's bars of one reading must add up to the file's bars.
template <typename Read>
void count_bars(benchmark::State& state, const Read& got) {
  std::size_t bars = 0;
  for (const auto& s : got) bars += s.bars.size();
  if (bars != kBars) state.SkipWithError("wrong number of bars");
  benchmark::DoNotOptimize(bars);
}

void set_rates(benchmark::State& state, const std::filesystem::path& path) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBars));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

// The reader over all symbols of the file; state.range(0) symbols.
void BM_CsvReadColumns(benchmark::State& state) {
  const auto symbols = static_cast<std::size_t>(state.range(0));
  const auto path = bars_file(symbols);
  std::vector<std::string> names;
  for (std::size_t s = 0; s < symbols; ++s) names.push_back(fmt::format("SYM{}", s));
  for (auto _ : state) {
    const csv::CSVDataProvider provider(path.string());
    count_bars(state, csv::detail::read_bar_columns(provider, names));
  }
  set_rates(state, path);
}
BENCHMARK(BM_CsvReadColumns)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

// The reading the main job makes: every symbol of the file, found as the rows go, with the
// notes of what was passed over; state.range(0) symbols.
void BM_CsvReadEverySymbolWithNotes(benchmark::State& state) {
  const auto path = bars_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const csv::CSVDataProvider provider(path.string());
    csv::detail::ReadNotes notes;
    count_bars(state, csv::detail::read_every_symbol(provider, notes));
  }
  set_rates(state, path);
}
BENCHMARK(BM_CsvReadEverySymbolWithNotes)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

// get_historical on the file of one symbol: the same reading plus a record with three time
// texts per bar.
void BM_CsvGetHistorical(benchmark::State& state) {
  const auto path = bars_file(1);
  for (auto _ : state) {
    const csv::CSVDataProvider provider(path.string());
    const auto records = provider.get_historical("SYM0");
    if (records.size() != kBars) state.SkipWithError("wrong number of bars");
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBars));
}
BENCHMARK(BM_CsvGetHistorical)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
