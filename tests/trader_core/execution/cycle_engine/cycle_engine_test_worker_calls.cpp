// Backend requests the engine awaits (the market status, the hand-off of a signal to the
// backend) run on its worker thread: the event loop goes on while the backend stalls, and a
// request whose time-out ran out gives way to the fallback and is dropped.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "batch_fixture.hpp"
#include "stelvo/common/async.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/utils/calendar_service.hpp"
#include "support/gate.hpp"
#include "support/http_server.hpp"

namespace stelvo::test::engine {
namespace {

namespace async = common::async;
namespace calendar = ::stelvo::utils::calendar_service;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Ends every sleep at once: a time-out around a hand-off runs out as soon as it starts.
class InstantSleeper final : public async::Sleeper {
 public:
  async::Awaitable<void> sleep_for(async::Duration) override { co_return; }
};

// The loop's record of what happened in which order; touched on the loop's thread only.
async::Awaitable<void> ask_status(ce::TradingEngine& e, std::vector<std::string>& seen) {
  const ce::MarketStatus status = co_await e._market_status();
  seen.push_back("status: " + status->status_text.get<std::string>());
}

class WorkerCalls : public BatchTest {
 protected:
  WorkerCalls()
      : backend([this](const HttpExchange& x) {
          if (x.path == "/market/status" || (x.path == "/orders" && x.method == "POST")) {
            // While the backend stalls here, work posted to the loop must still run; it is
            // what lets the backend answer.
            boost::asio::post(io, [this] {
              seen.push_back("loop ran");
              gate.open();
            });
            gate.pass();
          }
          if (x.path == "/market/status") {
            return HttpReply{.body = R"({"is_open": false, "status": "CLS",
                                         "status_text": "Backend", "can_trade": false,
                                         "can_paper_trade": true})"};
          }
          if (x.path == "/orders") return HttpReply{.body = R"({"order_id": "o-1"})"};
          return HttpReply{.status = 404, .body = "{}"};
        }) {}

  ~WorkerCalls() override { gate.open(); }

  void use_backend(ce::TradingEngine& e, bool backend_status) {
    e._backend_client = std::make_shared<const platform::backend_client::Korvane>(
        platform::backend_client::KorvaneOptions{.bot_id = "default",
                                                 .api_token = "secret-token",
                                                 .backend_url = backend.base_url(),
                                                 .timeout = 5.0});
    if (backend_status) {
      e._calendar_service = std::make_shared<calendar::CalendarService>(
          calendar::CalendarServiceOptions{.backend_url = backend.base_url(),
                                           .api_token = "secret-token",
                                           .cache_ttl_seconds = 0,
                                           .clock = clock});
    }
  }
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : backend.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  Gate gate;
  boost::asio::io_context io;
  std::vector<std::string> seen;
  LoopbackHttpServer backend;
};

TEST_F(WorkerCalls, TheMarketStatusIsAskedWhileTheLoopGoesOn) {
  auto& e = make_batch();
  use_backend(e, true);
  async::run_until_complete(io, ask_status(e, seen));
  EXPECT_THAT(seen, ElementsAre("loop ran", "status: Backend"));
}

// The signal of a closed market goes to the backend while the loop goes on, and the batch
// cycle records the backend's acceptance.
TEST_F(WorkerCalls, TheOrderHandOffRunsWhileTheLoopGoesOn) {
  auto& e = make_batch();
  use_backend(e, false);  // the weekly calendar: closed at 20:00
  strategy->answers["HBL"] = "BUY";
  e.windows["HBL"] = window({200.0, 250.0});
  clock->set(pkt(6, 20));

  async::run_until_complete(io, e._process_cycle(pkt(6, 20), {.telemetry = true}));
  EXPECT_THAT(seen, ElementsAre("loop ran"));
  ASSERT_EQ(e.published.size(), 1u);
  EXPECT_EQ(e.published[0].batches[0]["note"], "queued_to_backend");
  EXPECT_EQ(requests_to("/orders"), 1u);
  EXPECT_TRUE(console.contains("[default] ✓ Order queued to backend: HBL BUY x 400\n"));
}

// With the worker busy past the time-outs, the status comes from the weekly calendar, the
// hand-off counts as failed (and is tried again next cycle), and the order request that
// never reached the worker in time is not sent late.
TEST_F(WorkerCalls, RequestsThatRunOutOfTimeFallBackAndAreNotSentLate) {
  auto opts = options();
  opts.sleeper = std::make_shared<InstantSleeper>();
  engine.reset();  // one engine per bot database at a time
  engine = std::make_unique<BatchEngine>(std::vector<std::string>{"HBL"}, strategy,
                                         std::move(opts));
  engine->_session_start = pkt(6, 9, 30);
  auto& e = *engine;
  use_backend(e, true);
  strategy->answers["HBL"] = "BUY";
  e.windows["HBL"] = window({200.0, 250.0});
  clock->set(pkt(6, 20));
  gate.open();  // the late requests need no loop to be answered

  Gate busy;
  boost::asio::post(e._blocking_pool(), [&busy] { busy.pass(); });
  busy.wait_for_arrivals(1);
  async::run_until_complete(io, e._process_cycle(pkt(6, 20), {.telemetry = true}));
  busy.open();
  std::promise<void> drained;
  boost::asio::post(e._blocking_pool(), [&drained] { drained.set_value(); });
  drained.get_future().wait();

  EXPECT_TRUE(console.contains("Market status request is still waiting for the backend (The "
                               "operation did not finish within its time-out of 6.0 seconds.); "
                               "using the local exchange calendar.\n"))
      << console.text();
  ASSERT_EQ(e.published.size(), 1u);
  EXPECT_EQ(e.published[0].batches[0]["note"], "order_backlog_failed");
  EXPECT_TRUE(console.contains("[default] ❌ FAILED to queue order to backend: The operation "
                               "did not finish within its time-out of 6.0 seconds.\n"))
      << console.text();
  EXPECT_EQ(requests_to("/orders"), 0u) << "a request given up before it was sent stays unsent";
  EXPECT_EQ(requests_to("/market/status"), 1u) << "a late status answer is only dropped";
  EXPECT_TRUE(e._handed_off_signals.empty());
}

}  // namespace
}  // namespace stelvo::test::engine
