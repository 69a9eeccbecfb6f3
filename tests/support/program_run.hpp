// Runs a program to its end as a separate process and keeps what it wrote: for tests of
// the command-line programs as a user runs them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace stelvo::test {

struct ProgramRun {
  int status = -1;  // the exit status; 128 + the signal's number when a signal ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `program` with `args` in the folder `cwd` (the current one when empty), with the
// test's environment and standard input closed, and waits for it to end. Throws
// std::runtime_error when the program cannot be started.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd = {});

}  // namespace stelvo::test
