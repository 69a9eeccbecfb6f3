/*
 * Swaps the named spdlog loggers for ones that write to a single in-memory sink, and reads the
 * text back from it. The constructor replaces the registry entries and the destructor removes
 * them, so code has to look its logger up during the capture to be heard.
 */
#include "support/log_capture.hpp"

#include <mutex>
#include <sstream>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace stelvo::test {

// The formatted lines in memory; the base sink's mutex guards the writes and the reads.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string snapshot() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 protected:
  // The base sink calls this with `mutex_` already held; locking here again would deadlock. The
  // formatter adds the line ending.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

LogCapture::LogCapture(std::string logger_name, spdlog::level::level_enum min_level)
    : LogCapture({std::move(logger_name)}, min_level) {}

LogCapture::LogCapture(std::initializer_list<std::string> logger_names,
                       spdlog::level::level_enum min_level)
    : names_(logger_names), sink_(std::make_shared<CaptureSink>()) {
  sink_->set_pattern("%l %v");
  for (const auto& name : names_) {
    // `register_logger` throws when the name is taken, so an existing logger goes first.
    spdlog::drop(name);
    auto logger = std::make_shared<spdlog::logger>(name, sink_);
    logger->set_level(min_level);
    spdlog::register_logger(logger);
  }
}

LogCapture::~LogCapture() {
  for (const auto& name : names_) spdlog::drop(name);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(sink_->snapshot());
  // A message that itself contains a newline comes back as several lines.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string LogCapture::text() const { return sink_->snapshot(); }

void LogCapture::clear() { sink_->clear(); }

}  // namespace stelvo::test
