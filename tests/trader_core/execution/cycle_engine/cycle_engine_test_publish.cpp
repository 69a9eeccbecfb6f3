// Publication of cycle reports and snapshots to the telemetry sink, and the portfolio update
// that follows a cycle report on a worker thread.
#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/telemetry.hpp"

namespace stelvo::test::engine {
namespace {

namespace backend = platform::backend_client;
using platform::portfolio_service::RecordTradeOptions;
using platform::telemetry::CycleReport;
using ce::TradeMetrics;

DateTime utc(int hour, int minute = 0) { return DateTime::aware(Zone::utc(), 2025, 1, 6, hour, minute); }

class RecordingSink final : public platform::telemetry::Telemetry {
 public:
  void publish(const CycleReport& report) override {
    if (failure) throw std::runtime_error(*failure);
    reports.push_back(report);
  }
  std::string_view name() const override { return "RecordingSink"; }

  std::vector<CycleReport> reports;
  std::optional<std::string> failure;
};

// Records the portfolio updates it receives; can fail them or hold them until released.
class FakeBackend final : public backend::BackendClient {
 public:
  Json update_portfolio(const backend::PortfolioUpdate& update) const override {
    std::unique_lock lock(mutex_);
    started_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    updates_.push_back(update);
    if (failure_) throw backend::BackendError(*failure_);
    return nullptr;
  }
  Json get_portfolio_valuation(const backend::ValuationRequest&) const override {
    return Json::object();
  }
  void log_event(const backend::LogEvent&) const override {}
  const std::string& bot_id() const override { return id_; }
  const std::string& base_url() const override { return url_; }

  void fail_with(std::string text) { failure_ = std::move(text); }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void wait_started() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  std::vector<backend::PortfolioUpdate> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<backend::PortfolioUpdate> updates_;
  mutable bool started_ = false;
  bool held_ = false;
  std::optional<std::string> failure_;
  std::string id_ = "b1";
  std::string url_ = "http://127.0.0.1:1";
};

class PublishTest : public EngineTest {
 protected:
  PublishTest() {
    auto opts = options();
    opts.bot_id = "b1";
    opts.telemetry = sink;
    engine = make(std::move(opts));
  }

  static Json payload(std::size_t positions = 3) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < positions; ++i) rows.push_back(Json{{"symbol", fmt::format("S{}", i)}});
    return Json{{"metrics", {{"sharpe_ratio", 1.5}}},
                {"equity", 1000},
                {"cash", 400.25},
                {"positions_value", 599.75},
                {"positions", rows},
                {"session_return_pct", 9}};
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeBackend> backend_client = std::make_shared<FakeBackend>();
  std::unique_ptr<ce::TradingEngine> engine;
};

TEST_F(PublishTest, CycleReportCarriesTheCycleAndTheBackendGetsThePortfolio) {
  auto& e = *engine;
  e._backend_client = backend_client;
  const Json trades = Json::parse(R"([{"id": 1, "symbol": "HBL"}])");
  const Json batches = Json::parse(R"([{"symbol": "HBL", "status": "ok"}])");
  const Json recent = Json::parse(R"([{"symbol": "HBL", "side": "BUY"}])");
  CaptureConsole lines;
  e._publish_cycle(utc(5), payload(), {{"HBL", 150.0}, {"OGDC", 80.5}}, trades, batches,
                   {.total_fees = 20.5, .avg_slippage_bps = 4.25, .recent_trades = recent});
  e._wait_for_portfolio_updates();

  ASSERT_EQ(sink->reports.size(), 1u);
  const CycleReport& r = sink->reports[0];
  EXPECT_EQ(r.bot_id, "b1");
  EXPECT_EQ(r.timestamp, utc(5));
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.equity, 1000.0);
  EXPECT_EQ(r.cash, 400.25);
  EXPECT_EQ(r.positions_value, 599.75);
  EXPECT_EQ(r.metrics, (Json{{"sharpe_ratio", 1.5}}));
  EXPECT_EQ(r.positions, payload()["positions"]);
  EXPECT_EQ(r.trades, trades);
  EXPECT_EQ(r.prices.dump(), R"({"HBL":150.0,"OGDC":80.5})");
  EXPECT_EQ(r.batches, batches);
  EXPECT_EQ(r.total_fees, 20.5);
  EXPECT_EQ(r.avg_slippage_bps, 4.25);
  EXPECT_EQ(r.recent_trades, recent);
  EXPECT_EQ(r.initial_cash, e.portfolio->initial_cash());

  const auto updates = backend_client->updates();
  ASSERT_EQ(updates.size(), 1u);
  const auto& u = updates[0];
  EXPECT_EQ(u.equity, 1000.0);
  EXPECT_EQ(u.cash, 400.25);
  EXPECT_EQ(u.positions, payload()["positions"]);
  EXPECT_EQ(u.positions_value, 599.75);
  EXPECT_EQ(u.timestamp, utc(5));
  EXPECT_EQ(u.status, "ok");
  EXPECT_EQ(u.recent_trades, recent);
  EXPECT_EQ(u.initial_cash, e.portfolio->initial_cash());
  EXPECT_EQ(lines.text(),
            "[b1] Publishing cycle report: equity=1000.00, positions=3\n"
            "[b1] ✓ Portfolio state sent to backend (equity=1000.00)\n");
}

TEST_F(PublishTest, EmptyTradesListsAndAnEmptySlot) {
  auto& e = *engine;
  for (const std::optional<Json>& recent : {std::optional<Json>(), std::optional<Json>(Json::array())}) {
    sink->reports.clear();
    CaptureConsole lines;
    e._publish_cycle(utc(5), payload(0), {}, Json::array(), Json::array(),
                     {.total_fees = 0.0, .avg_slippage_bps = 0.0, .recent_trades = recent});
    ASSERT_EQ(sink->reports.size(), 1u);
    EXPECT_EQ(sink->reports[0].recent_trades, Json::array());
    EXPECT_EQ(sink->reports[0].prices, Json::object());
    EXPECT_EQ(lines.text(), "[b1] Publishing cycle report: equity=1000.00, positions=0\n")
        << "nothing goes to an empty backend-client slot";
  }
  e._backend_client = backend_client;
  e._publish_cycle(utc(5), payload(), {}, Json::array(), Json::array(),
                   {.total_fees = 0.0, .avg_slippage_bps = 0.0});
  e._wait_for_portfolio_updates();
  ASSERT_EQ(backend_client->updates().size(), 1u);
  EXPECT_EQ(backend_client->updates()[0].recent_trades, Json::array());
}

TEST_F(PublishTest, AFailingBackendIsAWarningAndAFailingSinkStopsBeforeTheBackend) {
  auto& e = *engine;
  e._backend_client = backend_client;
  backend_client->fail_with("POST /bots/b1/portfolio answered 503");
  {
    CaptureConsole lines;
    EXPECT_NO_THROW(e._publish_cycle(utc(5), payload(), {}, Json::array(), Json::array(),
                                     {.total_fees = 0.0, .avg_slippage_bps = 0.0}));
    e._wait_for_portfolio_updates();
    EXPECT_EQ(sink->reports.size(), 1u);
    EXPECT_EQ(lines.text(),
              "[b1] Publishing cycle report: equity=1000.00, positions=3\n"
              "[b1] ⚠ Warning: Failed to send portfolio update to backend: POST "
              "/bots/b1/portfolio answered 503\n");
  }
  sink->failure = "disk full";
  EXPECT_THROW(e._publish_cycle(utc(6), payload(), {}, Json::array(), Json::array(),
                                {.total_fees = 0.0, .avg_slippage_bps = 0.0}),
               std::runtime_error);
  e._wait_for_portfolio_updates();
  EXPECT_EQ(backend_client->updates().size(), 1u) << "no update after a failed publish";

  sink->failure.reset();
  Json broken = payload();
  broken.erase("positions_value");
  EXPECT_THROW(e._publish_cycle(utc(6), broken, {}, Json::array(), Json::array(),
                                {.total_fees = 0.0, .avg_slippage_bps = 0.0}),
               std::invalid_argument);
  EXPECT_EQ(sink->reports.size(), 1u) << "nothing is published from an incomplete record";
}

// A slow backend holds only the worker: the cycle's publication returns at once.
TEST_F(PublishTest, ASlowBackendDoesNotHoldUpTheCycle) {
  auto& e = *engine;
  e._backend_client = backend_client;
  backend_client->hold();
  e._publish_cycle(utc(5), payload(), {}, Json::array(), Json::array(),
                   {.total_fees = 0.0, .avg_slippage_bps = 0.0});
  backend_client->wait_started();
  // Two more cycles while the first update is still in flight: the newer replaces the
  // waiting one, so the backend gets the first and the latest state only.
  Json second = payload();
  second["equity"] = 2000;
  Json third = payload();
  third["equity"] = 3000;
  e._publish_cycle(utc(5, 15), second, {}, Json::array(), Json::array(),
                   {.total_fees = 0.0, .avg_slippage_bps = 0.0});
  e._publish_cycle(utc(5, 30), third, {}, Json::array(), Json::array(),
                   {.total_fees = 0.0, .avg_slippage_bps = 0.0});
  EXPECT_EQ(sink->reports.size(), 3u);
  EXPECT_TRUE(backend_client->updates().empty()) << "the first update is still in flight";
  backend_client->release();
  e._wait_for_portfolio_updates();
  const auto updates = backend_client->updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].equity, 1000.0);
  EXPECT_EQ(updates[1].equity, 3000.0);
  EXPECT_EQ(updates[1].timestamp, utc(5, 30));
}

TEST_F(PublishTest, SnapshotReportsThePortfolioWithZeroedMetrics) {
  auto& e = *engine;
  e._backend_client = backend_client;
  e.portfolio->record_trade(RecordTradeOptions{
      .ts = utc(5), .symbol = "HBL", .side = "BUY", .quantity = 10, .price = 50.0, .fees = 5.0});
  CaptureConsole lines;
  e._publish_snapshot(utc(6), "no_prices");
  ASSERT_EQ(sink->reports.size(), 1u);
  const CycleReport& r = sink->reports[0];
  EXPECT_EQ(r.status, "no_prices");
  EXPECT_EQ(r.timestamp, utc(6));
  EXPECT_EQ(r.cash, 1000000.0 - 505.0);
  EXPECT_EQ(r.equity, 1000000.0 - 5.0);
  EXPECT_EQ(r.positions_value, 500.0);
  EXPECT_EQ(r.positions, Json::parse(R"([{"symbol": "HBL", "qty": 10, "avg_cost": 50.5}])"));
  EXPECT_EQ(r.trades, Json::array());
  EXPECT_EQ(r.prices, Json::object());
  EXPECT_EQ(r.batches, Json::array());
  EXPECT_EQ(r.total_fees, 0.0);
  EXPECT_EQ(r.avg_slippage_bps, 0.0);
  EXPECT_FALSE(r.initial_cash.has_value()) << "the snapshot leaves the report's default";
  ASSERT_EQ(r.recent_trades.size(), 1u);
  EXPECT_EQ(r.recent_trades[0]["symbol"], "HBL");
  const auto m = TradeMetrics::from_json(r.metrics);
  EXPECT_EQ(m, TradeMetrics{.cumulative_pnl = -5.0}) << r.metrics.dump();
  e._wait_for_portfolio_updates();
  EXPECT_TRUE(backend_client->updates().empty()) << "a snapshot sends nothing to the backend";
  EXPECT_EQ(lines.text(), "");

}

// A short sale's proceeds put cash above equity: the positions value stays at 0, not below.
TEST_F(PublishTest, SnapshotPositionsValueIsNeverNegative) {
  auto opts = options();
  opts.telemetry = sink;
  opts.portfolio = std::make_shared<platform::portfolio_service::PortfolioService>(
      platform::portfolio_service::PortfolioServiceOptions{
          .db_url = "sqlite:///" + (dir.path() / "short.db").string(), .allow_short = true});
  auto e = make(std::move(opts));
  e->portfolio->record_trade(RecordTradeOptions{
      .ts = utc(5), .symbol = "HBL", .side = "SELL", .quantity = 10, .price = 50.0});
  e->_publish_snapshot(utc(6), "no_prices");
  ASSERT_EQ(sink->reports.size(), 1u);
  EXPECT_GT(sink->reports[0].cash, sink->reports[0].equity);
  EXPECT_EQ(sink->reports[0].positions_value, 0.0);
}

// Where the engine names its backend on the console, user info and query stay out.
TEST_F(PublishTest, BackendUrlIsShownWithoutCredentials) {
  struct Case {
    const char* url;
    std::optional<std::string> token;
    const char* line;
  } cases[] = {
      {"https://ops:hunter2@api.example.com/v1?key=abc", std::nullopt,
       "[b] ⚠ WARNING: No backend telemetry (backend_url=https://api.example.com/v1, token=False)"},
      {"https://ops:hunter2@api.example.com/v1", "tok",
       "[b]   Backend URL: https://api.example.com/v1"},
      // A password holding "#" and a query holding "@": the readings share nothing past the
      // scheme.
      {"http://bot:Pa55#w0rd@h.example/x?client=me@corp.example&token=SECRET", std::nullopt,
       "[b] ⚠ WARNING: No backend telemetry (backend_url=http://, token=False)"},
      // A password that reads as a port before a host with "_" in it, a query with "@" after
      // such a host, and such a host alone.
      {"http://u:12/ab@my_host/x", "tok", "[b]   Backend URL: http://my_host/x"},
      {"http://stelvo_backend:9/api?email=me@corp.example/x&token=SECRET", "tok",
       "[b]   Backend URL: http://"},
      {"http://stelvo_backend:8000/api", "tok",
       "[b]   Backend URL: http://stelvo_backend:8000/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TempDir own;
    auto config = std::make_shared<ce::EngineConfig>();
    config->log_dir = own.path() / "logs";
    config->backend_url = c.url;
    config->api_token = c.token;
    auto opts = options(config);
    opts.user_data_dir = own.path() / "user_data";
    opts.bot_id = "b";
    CaptureConsole lines;
    try {
      make(std::move(opts));
    } catch (const std::exception&) {
      // A client may refuse such a URL; the line before it is what matters here.
    }
    EXPECT_TRUE(lines.contains(c.line)) << lines.text();
    EXPECT_FALSE(lines.contains("hunter2"));
    EXPECT_FALSE(lines.contains("key=abc"));
    EXPECT_FALSE(lines.contains("Pa55"));
    EXPECT_FALSE(lines.contains("SECRET"));
    EXPECT_FALSE(lines.contains("12/ab"));
  }
}

}  // namespace
}  // namespace stelvo::test::engine
