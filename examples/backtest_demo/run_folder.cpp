/*
 * Ties a folder on disk to one object's lifetime: the constructor makes the parent and then the
 * folder, and the destructor deletes that folder but leaves the parent.
 */
#include "run_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace stelvo::examples::backtest_demo {

RunFolder::RunFolder(const std::filesystem::path& work_dir) {
  std::error_code error;
  std::filesystem::create_directories(work_dir, error);
  if (error) {
    throw std::runtime_error(fmt::format("Could not create the work folder {}: {}",
                                         work_dir.string(), error.message()));
  }
  // mkdtemp replaces the X characters in place, so it needs this writable string, which holds the
  // real path afterwards.
  std::string name = (work_dir / "run-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::runtime_error(fmt::format("Could not create a run folder in {}: {}",
                                         work_dir.string(), std::strerror(errno)));
  }
  path_ = std::move(name);
}

RunFolder::~RunFolder() {
  std::error_code error;
  // The error_code form keeps a failed removal from throwing out of the destructor, which would
  // terminate the program.
  std::filesystem::remove_all(path_, error);
  if (error) {
    std::cerr << fmt::format("backtest_demo: warning: could not remove the run folder {}: {}\n",
                             path_.string(), error.message());
  }
}

}  // namespace stelvo::examples::backtest_demo
