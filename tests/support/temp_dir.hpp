// A fresh folder under the system temp folder, removed with everything in it when
// the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace stelvo::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Text of a whole file ("" when it does not exist).
std::string read_file(const std::filesystem::path& path);
// Writes `text` to `path`, creating folders.
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace stelvo::test
