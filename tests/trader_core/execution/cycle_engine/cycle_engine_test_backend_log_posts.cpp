// The backend log lines' shared deadline, on a clock the test moves: before the worker's
// release a line goes with the client's own time-out; after it, with the time left at most,
// and not at all once none is left, each such line counted and reported in one line.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/trader_core/execution/cycle_engine/backend_log_posts.hpp"

namespace stelvo::test::engine {
namespace {

namespace backend = platform::backend_client;
using trader_core::execution::cycle_engine::BackendLogPosts;
using Clock = BackendLogPosts::Clock;
using common::json::Json;
using platform::console::CaptureConsole;
using namespace std::chrono_literals;

// Records each log line it is asked to send and the limit it came with (none: the plain
// call). Fails the lines whose message is "fail".
class RecordingClient final : public backend::BackendClient {
 public:
  struct Sent {
    std::string message;
    std::optional<std::chrono::milliseconds> limit;
  };

  Json update_portfolio(const backend::PortfolioUpdate&) const override { return nullptr; }
  Json get_portfolio_valuation(const backend::ValuationRequest&) const override {
    return Json::object();
  }
  void log_event(const backend::LogEvent& event) const override { record(event, std::nullopt); }
  void log_event_within(const backend::LogEvent& event,
                        std::chrono::milliseconds limit) const override {
    record(event, limit);
  }
  const std::string& bot_id() const override { return id_; }
  const std::string& base_url() const override { return url_; }

  std::vector<Sent> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void record(const backend::LogEvent& event,
              std::optional<std::chrono::milliseconds> limit) const {
    {
      const std::lock_guard lock(mutex_);
      sent_.push_back({event.message, limit});
    }
    if (event.message == "fail") throw backend::BackendError("the backend said no");
  }

  const std::string id_ = "b";
  const std::string url_ = "http://127.0.0.1:1";
  mutable std::mutex mutex_;
  mutable std::vector<Sent> sent_;
};

backend::LogEvent line(std::string message) {
  return {.level = "info", .message = std::move(message), .stream = "trades"};
}

struct Fixture {
  Fixture()
      : client(std::make_shared<RecordingClient>()),
        time(std::make_shared<Clock::time_point>(Clock::time_point(1000h))),
        posts(client, "b", std::make_shared<std::mutex>(), 5000ms, [t = time] { return *t; }) {}

  std::shared_ptr<RecordingClient> client;
  std::shared_ptr<Clock::time_point> time;
  BackendLogPosts posts;
  CaptureConsole console;
};

TEST(BackendLogPosts, LinesAfterTheReleaseShareOneDeadline) {
  Fixture f;
  const Clock::time_point t0 = *f.time;
  f.posts.send(line("before the release"));
  f.posts.close();
  struct Case {
    std::chrono::nanoseconds after_release;
    const char* message;
    std::optional<std::chrono::milliseconds> limit;  // none: dropped
  } cases[] = {
      {0ns, "at once", 5000ms},
      {1500ms, "later", 3500ms},
      {4998700us, "a millisecond and a bit left", 1ms},
      {4999200us, "less than a millisecond left", std::nullopt},
      {5000ms, "at the deadline", std::nullopt},
      {24h * 7, "a week on", std::nullopt},
  };
  for (const auto& c : cases) {
    *f.time = t0 + c.after_release;
    f.posts.send(line(c.message));
  }
  // A second release keeps the first deadline.
  f.posts.close();
  *f.time = t0 + 6s;
  f.posts.send(line("after a second release"));

  const auto sent = f.client->sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].message, "before the release");
  EXPECT_EQ(sent[0].limit, std::nullopt) << "the client's own time-out";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i + 1].message, cases[i].message);
    EXPECT_EQ(sent[i + 1].limit, cases[i].limit) << cases[i].message;
  }
  EXPECT_EQ(f.posts.dropped(), 4u);
  EXPECT_EQ(f.console.text(), "");

  f.posts.report_dropped();
  EXPECT_EQ(f.console.text(), "[b] ⚠ 4 log lines were not sent to the backend\n");
  f.posts.report_dropped();
  EXPECT_EQ(f.console.text(), "[b] ⚠ 4 log lines were not sent to the backend\n")
      << "each drop is reported once";
  f.posts.send(line("one more"));
  f.posts.report_dropped();
  EXPECT_THAT(f.console.text(),
              ::testing::EndsWith("\n[b] ⚠ 1 log line was not sent to the backend\n"));
}

// Over generated times around the deadline, the nanoseconds included: a line goes out
// exactly when a whole millisecond is left, with that time (never more than the grace) as
// its limit; every other line is dropped and counted.
TEST(BackendLogPosts, ALineGoesOutExactlyWhileAWholeMillisecondIsLeft) {
  Fixture f;
  const Clock::time_point t0 = *f.time;
  f.posts.close();
  const Clock::time_point deadline = t0 + 5000ms;
  std::uint64_t state = 0x853C49E6748FEA9BULL;
  const auto next = [&state](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  std::size_t dropped = 0;
  for (int i = 0; i < 5000; ++i) {
    // Around the deadline to the nanosecond, anywhere in the grace, or long after it.
    const auto ns = [&](std::uint64_t bound) {
      return std::chrono::nanoseconds(static_cast<std::int64_t>(next(bound)));
    };
    std::chrono::nanoseconds before_deadline{0};
    switch (next(3)) {
      case 0:
        before_deadline = ns(4'000'000) - 2ms;
        break;
      case 1:
        before_deadline = ns(5'000'000'000);
        break;
      default:
        before_deadline = -ns(1'000'000'000'000);
        break;
    }
    *f.time = deadline - before_deadline;
    const std::size_t sent_before = f.client->sent().size();
    f.posts.send(line("l"));
    const auto sent = f.client->sent();
    const bool whole_ms_left = before_deadline >= 1ms;
    SCOPED_TRACE(::testing::Message() << before_deadline.count() << " ns before the deadline");
    ASSERT_EQ(sent.size(), sent_before + (whole_ms_left ? 1 : 0));
    if (whole_ms_left) {
      ASSERT_TRUE(sent.back().limit);
      EXPECT_EQ(*sent.back().limit, std::chrono::floor<std::chrono::milliseconds>(before_deadline));
      EXPECT_LE(*sent.back().limit, 5000ms);
    } else {
      ++dropped;
    }
  }
  EXPECT_EQ(f.posts.dropped(), dropped);
}

TEST(BackendLogPosts, RefusesAMissingClientOrAGraceOfNoTime) {
  auto client = std::make_shared<RecordingClient>();
  auto calls = std::make_shared<std::mutex>();
  EXPECT_THROW(BackendLogPosts(nullptr, "b", calls, 5s), std::invalid_argument);
  EXPECT_THROW(BackendLogPosts(client, "b", nullptr, 5s), std::invalid_argument);
  for (const auto grace : {0ms, -5ms}) {
    try {
      BackendLogPosts(client, "b", calls, grace);
      ADD_FAILURE() << "accepted " << grace.count() << " ms";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("got " + std::to_string(grace.count()) + " ms"));
    }
  }
}

}  // namespace
}  // namespace stelvo::test::engine
