// Shared set-up of the Brindle client tests: the loopback REST fixture with its canned
// answers, a real response-cache file, a fixed wall clock, virtual monotonic time whose
// sleeps only move it forward, and a captured module log.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "stelvo/data/brindle_service.hpp"
#include "stelvo/platform/errors.hpp"
#include "support/log_capture.hpp"
#include "support/rest_fixture.hpp"
#include "support/temp_dir.hpp"

namespace stelvo::test {

namespace bs = data::brindle_service;
namespace dt = common::datetime;
namespace errors = platform::errors;
using bs::Json;

// 2023-11-14T22:13:20Z
inline constexpr std::int64_t kNow = 1700000000;

// Monotonic seconds that move only when slept on or advanced. Thread-safe.
class VirtualTime {
 public:
  double now() {
    std::lock_guard lock(m_);
    return now_;
  }
  void sleep(double s) {
    std::lock_guard lock(m_);
    sleeps_.push_back(s);
    now_ += s;
  }
  void advance(double s) {
    std::lock_guard lock(m_);
    now_ += s;
  }
  std::vector<double> sleeps() {
    std::lock_guard lock(m_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard lock(m_);
    sleeps_.clear();
  }

 private:
  std::mutex m_;
  double now_ = 5000.0;
  std::vector<double> sleeps_;
};

class BrindleTest : public ::testing::Test {
 protected:
  static constexpr const char* kLogger = "stelvo.data.brindle_service";

  // The time-out is one no load of the machine reaches, so that how fast the loopback peer
  // answers never turns into a retry or a wait a test counts; time-outs are made on purpose
  // (a peer that never answers, an injected transport).
  bs::BrindleServiceOptions options() {
    return {.base_url = rest_.base_url(),
            .timeout = std::chrono::seconds(60),
            .cache = cache_,
            .lifetimes = bs::CacheLifetimes{},
            .clock = clock_,
            .monotonic_seconds = [t = time_] { return t->now(); },
            .sleep_seconds = [t = time_](double s) { t->sleep(s); }};
  }
  std::unique_ptr<bs::BrindleService> make(bs::BrindleServiceOptions o) {
    return std::make_unique<bs::BrindleService>(std::move(o));
  }
  bs::BrindleService& service() {
    if (!service_) service_ = make(options());
    return *service_;
  }

  // Log lines as "<level> <text>".
  std::vector<std::string> log_lines() const { return log_.lines(); }
  // Lines of one level, without the level.
  std::vector<std::string> logged(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& l : log_lines())
      if (l.rfind(level + " ", 0) == 0) out.push_back(l.substr(level.size() + 1));
    return out;
  }
  void clear_log() { log_.clear(); }

  // The query string of the latest request to `path` ("" when it had none).
  std::string last_query(const std::string& path) const {
    std::string q;
    for (const auto& ex : rest_.requests())
      if (ex.path == path) q = ex.target.size() > path.size() ? ex.target.substr(path.size() + 1) : "";
    return q;
  }

  TempDir dir_;
  LoopbackRestFixture rest_;
  std::shared_ptr<dt::FixedClock> clock_ =
      std::make_shared<dt::FixedClock>(dt::Instant(std::chrono::seconds(kNow)));
  std::shared_ptr<VirtualTime> time_ = std::make_shared<VirtualTime>();
  std::shared_ptr<bs::ResponseCache> cache_ =
      std::make_shared<bs::ResponseCache>(dir_ / "cache.db", clock_);
  LogCapture log_{kLogger};
  std::unique_ptr<bs::BrindleService> service_;
};

// The message of the exception of type E that `fn` throws; fails the test otherwise.
template <class E, class Fn>
std::string error_text(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no exception thrown";
  return {};
}

}  // namespace stelvo::test
