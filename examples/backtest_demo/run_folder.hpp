// The main job's folder for one run's portfolio file, so that runs started at the same time
// from one folder (or with one --work-dir) never share a database.
#pragma once

#include <filesystem>

namespace stelvo::examples::backtest_demo {

// A new folder "run-XXXXXX" (six random characters, made atomically, so no other run can
// hold the same one) inside `work_dir`, which is created when missing. The folder and all
// it holds are removed when the object is destroyed; a folder that cannot be removed is
// named in a warning on standard error. Throws std::runtime_error naming the path when the
// folder cannot be made.
class RunFolder {
 public:
  explicit RunFolder(const std::filesystem::path& work_dir);
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace stelvo::examples::backtest_demo
