// Runs a program as a separate process and keeps what it writes: for tests of the
// command-line programs as a user runs them. `run_program` runs one to its end;
// `RunningProgram` is a run the test steps through: wait for a line, send a signal, kill it,
// wait for its end.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace stelvo::test {

struct ProgramRun {
  int status = -1;  // the exit status; 128 + the signal's number when a signal ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// One run of a program with its standard output and error on pipes and its standard input
// closed. Every wait is bounded by the limit it is given and wakes on the program's output
// (poll on the pipes), never on a fixed pause. SIGINT and SIGTERM reach the program with
// their default actions, as from a terminal or a service manager, whatever the test
// runner's own signal set-up is. A program still running when the object goes is killed.
class RunningProgram {
 public:
  // Starts `program` with `args` in the folder `cwd` (the current one when empty). `env` is
  // its whole environment ("NAME=value" each); without it the program gets the test's own.
  // Throws std::runtime_error when the program cannot be started.
  RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd = {},
                 const std::optional<std::vector<std::string>>& env = std::nullopt);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads output until `done()` holds, or `timeout` passes, or both pipes closed: whether
  // `done()` holds.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Reads until the program closed its output, then reaps it: its exit status, or nullopt
  // when it did not end within `timeout` or a signal ended it.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Reads to the end of its output and waits for the program to end, with no time limit:
  // its exit status, or 128 + the signal's number when a signal ended it.
  int finish();

  void interrupt() const;  // SIGINT
  void terminate() const;  // SIGTERM
  void kill_now();         // SIGKILL, then reaps the program

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Waits up to `timeout_ms` (no limit when negative) for output and takes what is there;
  // false once both pipes closed.
  bool read_some(int timeout_ms);
  // Waits for the program's end: its raw wait status.
  int reap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> raw_status_;
};

// Runs `program` with `args` in the folder `cwd` (the current one when empty), with the
// test's environment and standard input closed, and waits for it to end. Throws
// std::runtime_error when the program cannot be started.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd = {});

// A test that runs part of itself in a separate process starts this test program again
// (`this_program`) with a gtest filter naming the test and a variable in `child_environment`
// telling it which part to run. Starting a new program, never a bare fork, keeps the child
// clear of locks other threads of the parent held at the fork (the sanitizers' allocator,
// a logger's mutex).
std::filesystem::path this_program();
// The test's environment with gtest's sharding and report variables taken out, so a child
// run of this program runs the one test it is given and writes no report over the
// parent's, plus `extra` ("NAME=value" each).
std::vector<std::string> child_environment(const std::vector<std::string>& extra);

// fork() for a test whose child does its work without exec: refused (std::logic_error)
// while the process runs any thread but the calling one, where the child could block on a
// lock another thread held.
pid_t fork_single_threaded();

}  // namespace stelvo::test
