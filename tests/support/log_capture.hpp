// Captures what one named spdlog logger writes, as "<level> <message>" lines, for the
// life of the object; the logger is dropped again at the end so the module makes a
// fresh one on its next use.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace stelvo::test {

class LogCapture {
 public:
  // Captures every level, debug included.
  explicit LogCapture(std::string logger_name);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far.
  std::vector<std::string> lines() const;
  void clear();

 private:
  std::string name_;
  std::ostringstream out_;
};

}  // namespace stelvo::test
