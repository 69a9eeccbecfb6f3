// Masking what a message shows of a peer's text: an 80-byte excerpt of a stream message
// of 64 KiB and of 16 MiB (prices for many symbols, the token echoed JSON-escaped at the
// start and percent-encoded in the middle), by `excerpt` (reads the excerpt and its
// margin only) and, for comparison, by masking the whole text and cutting it afterwards.
// Each reports the time per call and, as the counter peak_bytes, the most heap memory the
// call held at once (counted by this program's own operator new).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "stelvo/common/redact.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  const std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

// Every allocation carries its size in front, so frees can be counted.
void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (p == nullptr) throw std::bad_alloc();
  *p = n;
  note_alloc(n);
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* q) noexcept {
  if (q == nullptr) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  g_live.fetch_sub(*p);
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

namespace {

namespace redact = stelvo::common::redact;

constexpr std::string_view kToken = "AbCdEf/GhIj+KlMn=0123456789abcdefXYZ";

std::string formatted(const char* format, auto... values) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, values...);
  return buf;
}

std::string u_escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += formatted("\\u%04x", c);
  return out;
}

std::string percent_encoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += formatted("%%%02X", c);
  return out;
}

// A price message of about `size` bytes that echoes the token twice.
std::string message(std::size_t size) {
  std::string text = "{\"type\":\"market_prices\",\"requestId\":\"" + u_escaped(kToken) +
                     "\",\"prices\":{";
  for (int i = 0; text.size() < size; ++i) {
    if (i > 0) text += ',';
    text += formatted("\"SYM%05d\":%d.%02d", i, 100 + i % 900, i % 100);
    if (i == 1000) text += ",\"echo\":\"" + percent_encoded(kToken) + "\"";
  }
  return text + "}}";
}

const std::string& message_of(std::size_t size) {
  static const std::string small = message(64 * 1024);
  static const std::string large = message(16 * 1024 * 1024);
  return size <= 64 * 1024 ? small : large;
}

void report_peak(benchmark::State& state, std::size_t peak) {
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["text_bytes"] = static_cast<double>(message_of(state.range(0)).size());
}

void BM_Excerpt(benchmark::State& state) {
  const std::string& text = message_of(state.range(0));
  const std::string_view secrets[] = {kToken};
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    std::string shown = redact::excerpt(text, 80, secrets);
    benchmark::DoNotOptimize(shown);
    peak = std::max(peak, g_peak.load() - base);
  }
  report_peak(state, peak);
}
BENCHMARK(BM_Excerpt)->Arg(64 * 1024)->Arg(16 * 1024 * 1024)->Unit(benchmark::kMicrosecond);

void BM_WholeThenCut(benchmark::State& state) {
  const std::string& text = message_of(state.range(0));
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    std::string shown = redact::redacted(text, kToken).substr(0, 80);
    benchmark::DoNotOptimize(shown);
    peak = std::max(peak, g_peak.load() - base);
  }
  report_peak(state, peak);
}
BENCHMARK(BM_WholeThenCut)->Arg(64 * 1024)->Arg(16 * 1024 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
