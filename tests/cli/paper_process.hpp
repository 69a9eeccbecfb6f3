// `stelvo-paper` as a real process for the end-to-end tests: the program on pipes, the
// backend's market status and one market-stream tick message, file readers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stelvo/common/json.hpp"
#include "support/websocket_server.hpp"

namespace stelvo::cli::sim_trading {

namespace paper_process_detail {
namespace fs = std::filesystem;
using common::json::Json;
using Clock = std::chrono::steady_clock;

// One run of the program with its standard output and error on pipes. Every wait is bounded
// by a real-time limit and wakes on the program's output (poll on the pipes), never on a
// fixed pause.
class PaperProcess {
 public:
  PaperProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const fs::path& cwd) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_text{STELVO_PAPER_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The program gets SIGINT and SIGTERM as a terminal or a service manager would deliver
    // them, whatever the test runner's own signal set-up is.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int spawned =
        ::posix_spawn(&pid_, STELVO_PAPER_EXE, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed: " + std::to_string(spawned));
    }
  }

  ~PaperProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  PaperProcess(const PaperProcess&) = delete;
  PaperProcess& operator=(const PaperProcess&) = delete;

  // Reads output until `done()` holds, or `timeout` passes, or both pipes closed.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !read_some(left)) return done();
    }
    return true;
  }

  void interrupt() const { ::kill(pid_, SIGINT); }
  void terminate() const { ::kill(pid_, SIGTERM); }
  // SIGKILL, then reaps the program.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    status_ = raw;
  }

  // Reads until the program closed its output, then reaps it: its exit status, or nullopt
  // when it did not end in time or ended by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    wait_for([] { return false; }, timeout);
    if (out_fd_ >= 0 || err_fd_ >= 0) return std::nullopt;  // still writing: still running
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) != pid_) return std::nullopt;
    status_ = raw;
    if (!WIFEXITED(raw)) return std::nullopt;
    return WEXITSTATUS(raw);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Waits up to `timeout` for output and takes what is there; false once both pipes closed.
  bool read_some(std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
    if (fds.empty()) return false;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (ready <= 0) return ready == 0;
    for (const auto& f : fds) {
      if (f.revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
      std::string& sink = f.fd == out_fd_ ? out_ : err_;
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else {
        int& fd = f.fd == out_fd_ ? out_fd_ : err_fd_;
        ::close(fd);
        fd = -1;
      }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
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
using paper_process_detail::lines_of;
using paper_process_detail::market_status_body;
using paper_process_detail::PaperProcess;
using paper_process_detail::tick_message;
using paper_process_detail::user_env;

}  // namespace stelvo::cli::sim_trading
