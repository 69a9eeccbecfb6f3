// Captures what named spdlog loggers write, as "<level> <message>" lines, for the life of
// the object; the loggers are dropped again at the end so each module makes a fresh one on
// its next use.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace stelvo::test {

class CaptureSink;

// Safe to read from the test thread while other threads log: the lines are kept behind
// the sink's own lock, and the sink outlives the capture for as long as a module still
// holds the logger.
class LogCapture {
 public:
  // Captures every line of `min_level` and above; every level, debug included, by default.
  explicit LogCapture(std::string logger_name,
                      spdlog::level::level_enum min_level = spdlog::level::trace);
  // Several loggers into one text, in the order their lines were written.
  explicit LogCapture(std::initializer_list<std::string> logger_names,
                      spdlog::level::level_enum min_level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far.
  std::vector<std::string> lines() const;
  // The same as one text, each line ending in "\n".
  std::string text() const;
  void clear();

 private:
  std::vector<std::string> names_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace stelvo::test
