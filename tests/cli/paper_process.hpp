// `stelvo-paper` as a real process for the end-to-end tests: the program on pipes, the
// backend's market status and one market-stream tick message, file readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "stelvo/common/json.hpp"
#include "support/program_run.hpp"
#include "support/websocket_server.hpp"

namespace stelvo::cli::sim_trading {

namespace paper_process_detail {
namespace fs = std::filesystem;
using common::json::Json;

// One run of the program (test::RunningProgram): its output on pipes, waits bounded and woken
// by that output, signals as a terminal sends them.
class PaperProcess : public test::RunningProgram {
 public:
  PaperProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const fs::path& cwd)
      : RunningProgram(STELVO_PAPER_EXE, args, cwd, env) {}
};

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

inline std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The backend's market status: the twelve keys of its record, the market open.
inline std::string market_status_body() {
  Json body = Json::object();
  body["is_open"] = true;
  body["status"] = "OPN";
  body["status_text"] = "Market Open";
  body["timestamp"] = "2026-06-15T10:00:00+05:00";
  body["is_weekend"] = false;
  body["can_trade"] = true;
  body["can_paper_trade"] = true;
  body["is_pre_market"] = false;
  body["is_post_market"] = false;
  body["next_market_open"] = nullptr;
  body["session_start"] = "2026-06-15T09:30:00+05:00";
  body["session_end"] = "2026-06-15T15:30:00+05:00";
  return body.dump();
}

// Where a run's ticks go: `count` times a minute apart (each a second past its minute, so
// each tick closes the bar of the minute before), the last in the minute before now. The
// stream provider skips a tick stamped before the current PSX day began (midnight in
// Karachi, UTC+05:00), so in the first minutes after that midnight they do not fit: none
// then, and the test skips.
inline std::optional<std::int64_t> first_tick_ms(std::size_t count) {
  constexpr std::int64_t kMinuteMs = 60'000;
  constexpr std::int64_t kDayMs = 86'400'000;
  constexpr std::int64_t kKarachiMs = 5 * 3'600'000;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t midnight_ms = (now_ms + kKarachiMs) / kDayMs * kDayMs - kKarachiMs;
  const std::int64_t first_ms = (now_ms / kMinuteMs - static_cast<std::int64_t>(count)) * kMinuteMs + 1'000;
  if (first_ms < midnight_ms) return std::nullopt;
  return first_ms;
}

// One "market_ticks" message of the backend market stream: one HBL tick at `at_ms`
// (milliseconds since the epoch).
inline std::string tick_message(std::int64_t at_ms, double price) {
  Json tick = Json::object();
  tick["symbol"] = "HBL";
  tick["last"] = price;
  tick["volume"] = 1000;
  tick["timestamp_ms"] = at_ms;
  Json message = Json::object();
  message["type"] = "market_ticks";
  message["ticks"] = Json{{"HBL", tick}};
  return message.dump();
}

// What every run here is given: home and package folder in the test's folder, no colour,
// and the loopback market stream as the backend's WebSocket base.
inline std::vector<std::string> user_env(const fs::path& home,
                                         const test::LoopbackWebSocketServer& market) {
  return {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "NO_COLOR=1",
          "STELVO_PACKAGE_DIR=" + home.string(), "STELVO_PAPER_WS_BASE=" + market.url("")};
}

}  // namespace paper_process_detail

using paper_process_detail::bytes_of;
using paper_process_detail::count_of;
using paper_process_detail::first_tick_ms;
using paper_process_detail::lines_of;
using paper_process_detail::market_status_body;
using paper_process_detail::PaperProcess;
using paper_process_detail::tick_message;
using paper_process_detail::user_env;

}  // namespace stelvo::cli::sim_trading
