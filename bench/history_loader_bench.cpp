// The dashboard's session history loader over a long registry: load_all_sessions() with
// its default limit (10) on a sessions.jsonl of 10,000, 20,000 and 40,000 session-keeper
// lines. The ten newest sessions have a folder with 50 equity points each, so the figure
// includes reading them; the registry pass is what grows with the line count and should
// grow linearly. One iteration is one call; files live in the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "stelvo/dashboard/history_loader.hpp"

namespace {

namespace fs = std::filesystem;
using stelvo::dashboard::history_loader::SessionHistoryLoader;

// A log folder holding bot "b1" with `sessions` registry lines (each a distinct session,
// one start per minute), removed at the end.
class BotFolder {
 public:
  explicit BotFolder(int sessions) {
    root_ = fs::temp_directory_path() / fmt::format("stelvo-history-bench-{}-{}", ::getpid(), sessions);
    const fs::path bot = root_ / "b1";
    fs::create_directories(bot);
    std::ofstream registry(bot / "sessions.jsonl");
    for (int i = 0; i < sessions; ++i) {
      const int day = 1 + (i / 1440) % 28, month = 1 + (i / (1440 * 28)) % 12;
      const std::string start = fmt::format("2025-{:02}-{:02}T{:02}:{:02}:00+00:00", month, day,
                                            (i / 60) % 24, i % 60);
      const std::string id = fmt::format("2025{:02}{:02}_{:02}{:02}00_{:08x}", month, day,
                                         (i / 60) % 24, i % 60, i);
      registry << fmt::format(
          "{{\"session_id\": \"{}\", \"bot_id\": \"b1\", \"start_time\": \"{}\", "
          "\"end_time\": null, \"mode\": \"paper-live\", \"initial_cash\": 1000000.0, "
          "\"symbols\": [\"HBL\", \"OGDC\"], \"config\": {{}}}}\n",
          id, start);
      if (i >= sessions - 10) {
        fs::create_directories(bot / id);
        std::ofstream points(bot / id / "equity_history.jsonl");
        for (int k = 0; k < 50; ++k) {
          points << fmt::format(
              "{{\"timestamp\": \"{}\", \"status\": \"ok\", \"equity\": {}.5, \"cash\": 1000.0, "
              "\"positions_value\": 0.0}}\n",
              start, 1000000 + k);
        }
      }
    }
  }
  ~BotFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_LoadAllSessions(benchmark::State& state) {
  BotFolder folder(static_cast<int>(state.range(0)));
  const SessionHistoryLoader loader("b1", folder.root());
  std::size_t loaded = 0;
  for (auto _ : state) {
    auto sessions = loader.load_all_sessions();
    loaded = sessions.size();
    benchmark::DoNotOptimize(sessions.data());
  }
  if (loaded != 10) state.SkipWithError("expected the ten newest sessions");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_LoadAllSessions)->Arg(10'000)->Arg(20'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
