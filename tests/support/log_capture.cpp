#include "support/log_capture.hpp"

#include <memory>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace stelvo::test {

LogCapture::LogCapture(std::string logger_name) : name_(std::move(logger_name)) {
  spdlog::drop(name_);
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out_);
  sink->set_pattern("%l %v");
  auto logger = std::make_shared<spdlog::logger>(name_, sink);
  logger->set_level(spdlog::level::trace);
  spdlog::register_logger(logger);
}

LogCapture::~LogCapture() { spdlog::drop(name_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(out_.str());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void LogCapture::clear() { out_.str(""); }

}  // namespace stelvo::test
