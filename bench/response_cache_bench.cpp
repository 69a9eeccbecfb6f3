// Response cache throughput on one SQLite file: hits (reads of live entries) and writes
// (upserts), from 1 and 4 threads sharing one cache instance, as the REST service's
// worker threads do. Each operation opens and closes its own connection.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "stelvo/data/cache/response_cache.hpp"

namespace rc = stelvo::data::cache::response_cache;
namespace fs = std::filesystem;

namespace {

constexpr int kKeys = 256;

struct Shared {
  fs::path folder;
  std::unique_ptr<rc::ResponseCache> cache;

  Shared() {
    std::string tmpl = (fs::temp_directory_path() / "stelvo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    folder = tmpl;
    cache = std::make_unique<rc::ResponseCache>(folder / "cache.db");
    const rc::Json quote = {{"symbol", "OGDC"}, {"price", 101.25}, {"bid", 101.2},
                            {"ask", 101.3},     {"volume", 125000}, {"timestamp", 1.7e9}};
    for (int i = 0; i < kKeys; ++i) cache->set("price::s" + std::to_string(i), quote, 3600);
  }
  ~Shared() {
    cache.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Shared& shared() {
  static Shared s;
  return s;
}

void BM_CacheHit(benchmark::State& state) {
  auto& cache = *shared().cache;
  int i = static_cast<int>(state.thread_index()) * 17;
  for (auto _ : state) {
    auto hit = cache.get("price::s" + std::to_string(i++ % kKeys));
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheWrite(benchmark::State& state) {
  auto& cache = *shared().cache;
  const rc::Json quote = {{"symbol", "OGDC"}, {"price", 101.25}, {"volume", 125000}};
  int i = static_cast<int>(state.thread_index()) * 17;
  for (auto _ : state) cache.set("price::s" + std::to_string(i++ % kKeys), quote, 3600);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CacheHit)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CacheWrite)->Threads(1)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
