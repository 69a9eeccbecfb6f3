/*
 * Starts a child process with its output on two pipes, collects that output through poll, and
 * reaps the child for its status. Every wait goes through read_some, which appends to out_ and
 * err_ and sets a descriptor to -1 once its pipe has ended; reap then fetches the wait status once
 * and keeps it. The free functions below serve tests that run a program to its end, start
 * themselves again or fork.
 */
#include "support/program_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace stelvo::test {

namespace {

using Clock = std::chrono::steady_clock;

// A NULL-ended array of pointers into `texts`, as exec takes its arguments and environment.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  // The pointers lead into the strings' own buffers, so `texts` must outlive the array and stay
  // unchanged while it is in use.
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

RunningProgram::RunningProgram(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               const std::filesystem::path& cwd,
                               const std::optional<std::vector<std::string>>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; an inherited write end
  // would hold back the end of file. The dup2 actions below make copies without the flag, so the
  // child keeps its descriptors 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  auto argv = pointers_to(argv_text);
  std::vector<std::string> env_text = env.value_or(std::vector<std::string>{});
  auto envp = pointers_to(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals and the signal mask survive exec. Without the reset, a runner that ignores or
  // blocks SIGINT would hand that on, and interrupt() would have no effect on a program that sets
  // up no handler.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // posix_spawn returns the error number instead of setting errno, and it takes the program as a
  // path, without a PATH search. `env` set but empty gives an empty environment, not the test's
  // own.
  const int spawned = ::posix_spawn(&pid_, argv_text[0].c_str(), &actions, &attributes,
                                    argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    pid_ = -1;
    throw std::runtime_error("Could not start " + argv_text[0] + ": " + std::strerror(spawned));
  }
  // Only the read ends stay here. Since the parent's write ends are closed, end of file comes as
  // soon as the last process holding the child's ends closes them or exits.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

RunningProgram::~RunningProgram() {
  // A child already reaped is left alone; otherwise kill_now also reaps it, so no zombie stays
  // behind.
  if (pid_ > 0 && !raw_status_) kill_now();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool RunningProgram::wait_for(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
  // The deadline is fixed once and the time left is worked out anew on each turn, so a program
  // that keeps writing small pieces cannot stretch the wait. Less than a whole millisecond left
  // counts as none.
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // done() is asked once more because the last read may have brought the awaited text and closed
    // the pipes at the same time.
    if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return done();
  }
  return true;
}

std::optional<int> RunningProgram::wait_exit(std::chrono::milliseconds timeout) {
  // This condition never holds, so the wait ends only at the time-out or when both pipes have
  // closed.
  wait_for([] { return false; }, timeout);
  if (out_fd_ >= 0 || err_fd_ >= 0) return std::nullopt;  // still writing: still running
  const int raw = reap();
  if (!WIFEXITED(raw)) return std::nullopt;
  return WEXITSTATUS(raw);
}

int RunningProgram::finish() {
  // The pipes are emptied before waitpid: a child blocked on a full pipe would never exit, and
  // both sides would wait forever.
  while (read_some(-1)) {
  }
  const int raw = reap();
  // A program ended by SIGKILL, signal 9, gives 137, as a shell reports it.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

void RunningProgram::interrupt() const { ::kill(pid_, SIGINT); }

void RunningProgram::terminate() const { ::kill(pid_, SIGTERM); }

void RunningProgram::kill_now() {
  // Once the child is reaped its pid may belong to another process, so the signal goes out only
  // before that.
  if (!raw_status_) ::kill(pid_, SIGKILL);
  reap();
}

bool RunningProgram::read_some(int timeout_ms) {
  // Both pipes are drained together, so a program that fills one of them never blocks.
  pollfd fds[2];
  nfds_t count = 0;
  if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
  if (count == 0) return false;
  const int ready = ::poll(fds, count, timeout_ms);
  if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
  // A time-out or an interrupting signal is no end of output: true tells the caller that a pipe is
  // still open, and the caller checks its own deadline.
  if (ready <= 0) return true;
  char buffer[65536];
  for (nfds_t i = 0; i < count; ++i) {
    // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone, and the
    // read then returns 0.
    if (fds[i].revents == 0) continue;
    const bool is_out = fds[i].fd == out_fd_;
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (is_out ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file, or a read error other than an interruption, closes this pipe; -1 leaves it
      // out of the next poll.
      int& fd = is_out ? out_fd_ : err_fd_;
      ::close(fd);
      fd = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

int RunningProgram::reap() {
  // waitpid gives a child's status only once, so it is kept for later calls.
  if (!raw_status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    raw_status_ = raw;
  }
  return *raw_status_;
}

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd) {
  RunningProgram running(program, args, cwd);
  ProgramRun run;
  run.status = running.finish();
  run.out = running.out();
  run.err = running.err();
  return run;
}

// Linux keeps this link to the running executable, so the result depends on neither argv[0] nor
// the current folder.
std::filesystem::path this_program() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  // The equals sign belongs to each prefix, so only the exact name matches: GTEST_FILTER=a is
  // dropped, GTEST_FILTER_X=a stays. A dropped name can be given anew through `extra`.
  static constexpr std::string_view kDropped[] = {
      "GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_STATUS_FILE=",
      "GTEST_OUTPUT=",      "XML_OUTPUT_FILE=",    "GTEST_FILTER="};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool dropped = false;
    for (const auto prefix : kDropped) dropped = dropped || text.starts_with(prefix);
    if (!dropped) env.emplace_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t fork_single_threaded() {
  // Linux lists one entry per thread in this folder. The child of a fork gets only the calling
  // thread, so a lock held by another would never be released there.
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++threads;
  }
  if (threads != 1) {
    throw std::logic_error("fork refused: the process runs " + std::to_string(threads) +
                           " threads, and the child could block on a lock one of them holds");
  }
  return ::fork();
}

}  // namespace stelvo::test
