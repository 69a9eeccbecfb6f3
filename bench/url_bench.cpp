// Showing a URL in a message (`url_for_messages`) as its length grows: a URL whose text
// holds N "@" (each one a way its user info could end), and one of the same length with a
// single "@" in its user info and a long path. The time per byte should stay flat as N
// grows from 16 (the most a URL is read for) to 100,000.
#include <benchmark/benchmark.h>

#include <string>

#include "stelvo/common/http.hpp"

namespace {

namespace http = stelvo::common::http;

// "http://" then N times "h/@", then "h.example/p": every "@" gives a reading with a host.
std::string url_with_ats(std::size_t n) {
  std::string url = "http://";
  for (std::size_t i = 0; i < n; ++i) url += "h/@";
  return url + "h.example/p";
}

// As long as url_with_ats(n), with one "@": "http://bot:pw@h.example/" and a long path.
std::string url_with_long_path(std::size_t n) {
  const std::size_t size = url_with_ats(n).size();
  std::string url = "http://bot:pw@h.example/";
  while (url.size() < size) url += "p/";
  return url;
}

void report(benchmark::State& state, const std::string& url) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * url.size()));
  state.counters["url_bytes"] = static_cast<double>(url.size());
}

void BM_ManyAtSigns(benchmark::State& state) {
  const std::string url = url_with_ats(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string shown = http::url_for_messages(url);
    benchmark::DoNotOptimize(shown);
  }
  report(state, url);
}
BENCHMARK(BM_ManyAtSigns)->Arg(16)->Arg(17)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_LongPath(benchmark::State& state) {
  const std::string url = url_with_long_path(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string shown = http::url_for_messages(url);
    benchmark::DoNotOptimize(shown);
  }
  report(state, url);
}
BENCHMARK(BM_LongPath)->Arg(16)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
