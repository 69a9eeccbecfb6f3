// Stream callbacks, the source-of-truth test, revaluation payloads and both revaluation
// loops, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "market_data_fixture.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/portfolio_metrics.hpp"
#include "support/gate.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace stelvo::test::engine::market {
namespace {

using namespace std::chrono_literals;
namespace bc = platform::backend_client;
// Captures are opened under this name, and captured lines are compared with their level in front,
// as in "debug Heartbeat revalue skipped: ...".
constexpr const char* kEngineLogger = "stelvo.trader_core.execution.cycle_engine";

// Compares whole lines, not substrings, so an expected line has to include the level prefix and
// the complete message text.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Having this client on the engine is not enough to make the backend the source of truth. The
// tests that want that also set the URL and token in the engine's config, because the engine
// checks those separately. The bot id "default" shows up again in the request path that the
// valuation test expects.
std::shared_ptr<const bc::BackendClient> telemetry_client(const std::string& url) {
  return std::make_shared<const bc::TelemetryClient>(
      bc::TelemetryClientOptions{.bot_id = "default", .api_token = "tok", .backend_url = url});
}

class RevaluationTest : public MarketDataTest {};

TEST_F(RevaluationTest, TheBackendIsTheSourceOfTruthOnlyWithClientUrlTokenAndNoLocalMode) {
  auto& e = make_engine();
  const auto client = telemetry_client("http://127.0.0.1:9");
  // Each row after the first differs from the passing first row in a single condition, so a wrong
  // answer points at that condition. The URL and the token are tried both absent and empty, since
  // both must count as not configured.
  struct Case {
    bool client;
    std::optional<std::string> url;
    std::optional<std::string> token;
    bool local;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{true, "http://127.0.0.1:9", "tok", false, true},
                                         {false, "http://127.0.0.1:9", "tok", false, false},
                                         {true, std::nullopt, "tok", false, false},
                                         {true, "", "tok", false, false},
                                         {true, "http://127.0.0.1:9", "", false, false},
                                         {true, "http://127.0.0.1:9", std::nullopt, false, false},
                                         {true, "http://127.0.0.1:9", "tok", true, false}}) {
    // The same engine serves all the rows, so all four inputs are written again on each pass and
    // nothing carries over from the row before.
    e._backend_client = c.client ? client : nullptr;
    e.config->backend_url = c.url;
    e.config->api_token = c.token;
    e.config->local_mode = c.local;
    EXPECT_EQ(e._backend_is_source_of_truth(), c.expected)
        << c.client << " " << c.url.value_or("<none>") << " " << c.token.value_or("<none>") << " " << c.local;
  }
}

// ---- Bar close and ticks ----

data::bar_records::AggregatedBar closed_bar() {
  // The values are picked to show the formatting of the console line: 101.5 has to print as
  // 101.50, and the volume 1234567 as 1,234,567.
  return {.symbol = "HBL", .timestamp = utc(2025, 1, 6, 4, 30), .open = 101.5, .high = 102.25,
          .low = 100.0, .close = 101.75, .volume = 1234567, .trades = 12};
}

TEST_F(RevaluationTest, ABarCloseRunsTheStrategyOnTheHistoryReadOnTheExchangeClock) {
  auto& e = make_engine();
  BarFrame history;
  history.push_back({.timestamp = utc(2025, 1, 6, 4, 15).instant(), .open = 100, .high = 101, .low = 99, .close = 100.5, .volume = 10});
  history.push_back({.timestamp = utc(2025, 1, 6, 4, 30).instant(), .open = 101.5, .high = 102.25, .low = 100, .close = 101.75, .volume = 20});
  // The handler is given just the closed bar. The frame the strategy sees has to be read back from
  // the provider, which is why the history is stored there before the bar is emitted.
  fake->bar_history["HBL"] = history;
  // Routes the fake provider's event into the engine as a live provider would, so emit_bar
  // exercises the handler through the callback. The lambda holds the engine by reference.
  fake->on_bar_close([&e](const auto& bar) { e._on_websocket_bar_close(bar); });

  fake->emit_bar(closed_bar());

  EXPECT_TRUE(console.contains(
      "📊 Bar closed: HBL @ 2025-01-06 04:30:00 UTC | OHLC: 101.50/102.25/100.00/101.75 | "
      "V:1,234,567 | Total bars: 2 | Source: WebSocket (aggregated from ticks)\n"));
  ASSERT_EQ(e.strategy_runs.size(), 1u);
  EXPECT_EQ(e.strategy_runs[0].symbol, "HBL");
  EXPECT_EQ(e.strategy_runs[0].at, utc(2025, 1, 6, 4, 30));
  // Moving the history to the exchange's zone must not shift the bars. The instants stay equal to
  // the stored ones, and just the zone used to read them changes.
  EXPECT_EQ(e.strategy_runs[0].history.timestamp, history.timestamp);
  EXPECT_EQ(e.strategy_runs[0].history.zone, pkt_zone());
  EXPECT_EQ(e.strategy_runs[0].history.time_at(1).hour(), 9);  // 04:30 UTC is 09:30 PKT
}

TEST_F(RevaluationTest, ABarWithoutHistoryOrAFailingRunIsReportedAndTheCallbackReturns) {
  auto& e = make_engine();
  fake->on_bar_close([&e](const auto& bar) { e._on_websocket_bar_close(bar); });
  // No history is stored for HBL yet, so the bar is still announced, with a total of 0, but the
  // strategy is not run on an empty frame.
  fake->emit_bar(closed_bar());
  EXPECT_TRUE(console.contains("| Total bars: 0 |"));
  EXPECT_TRUE(console.contains("⚠️  HBL: No bar history available yet (first bar)\n"));
  EXPECT_TRUE(e.strategy_runs.empty());

  BarFrame one;
  one.push_back({.timestamp = utc(2025, 1, 6, 4, 30).instant(), .close = 101.0});
  // One bar is enough to get past the empty-history check. Without it the throwing hook set next
  // would not be reached.
  fake->bar_history["HBL"] = one;
  e.on_strategy_run = [] { throw std::runtime_error("strategy blew up"); };
  fake->emit_bar(closed_bar());
  EXPECT_TRUE(console.contains("❌ Error handling bar close for HBL: strategy blew up\n"));
  EXPECT_TRUE(fake->callback_errors.empty());  // nothing reached the provider
}

TEST_F(RevaluationTest, EveryTickRevaluesAtTheProvidersMarksUnlessTheBackendValues) {
  auto& e = make_engine();
  e.portfolio->upsert_position("HBL", 10, 100.0);
  const data::bar_records::TickData tick{.symbol = "HBL", .price = 101.0};

  // A position is held, but the provider has no marks. The tick's own price of 101 is not used in
  // their place, so no equity point is recorded.
  e._on_backend_heartbeat_tick(tick);  // no marks yet
  EXPECT_TRUE(e.portfolio->get_equity_curve(10).empty());

  fake->mtm_prices = {{"HBL", 101.0}};
  e._on_backend_heartbeat_tick(tick);
  // The position adds 10 × 101 = 1010 on top of the full starting cash, because upsert_position
  // sets a holding without charging its cost to cash.
  EXPECT_DOUBLE_EQ(e.portfolio->get_summary().equity, 1'000'000.0 + 1010.0);
  EXPECT_EQ(e.portfolio->get_equity_curve(10).size(), 1u);

  // Comparing the call count before and after shows that the provider is not even asked for marks
  // while the backend values the portfolio, which is stronger than finding the equity unchanged.
  const std::size_t asked = fake->call_count("get_mtm_prices");
  e._backend_client = telemetry_client("http://127.0.0.1:9");
  e.config->backend_url = "http://127.0.0.1:9";
  e.config->api_token = "tok";
  e._on_backend_heartbeat_tick(tick);
  EXPECT_EQ(fake->call_count("get_mtm_prices"), asked);

  // Removing the client alone brings local valuation back, although the URL and token stay set,
  // since the backend needs all of its conditions at once.
  e._backend_client = nullptr;
  LogCapture log(kEngineLogger);
  // The failure has to end inside the tick handler. It leaves one debug line and does not
  // propagate to whoever delivered the tick.
  fake->set_failure("get_mtm_prices", std::make_exception_ptr(std::runtime_error("marks lost")));
  e._on_backend_heartbeat_tick(tick);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"debug Heartbeat revalue skipped: marks lost"});
}

TEST_F(RevaluationTest, EveryTickReadsTheStreamProvidersMarksAndFollowsANewProvider) {
  const auto stream = [this] {
    // Prices enter these feeds through _push_tick, so the test decides exactly which marks each
    // provider holds.
    return std::make_shared<data::stream_feed::StreamFeed>(data::stream_feed::StreamFeedOptions{
        .symbols = {"HBL", "OGDC"}, .interval_minutes = 1, .websocket_url = "ws://127.0.0.1:9/ws/market", .clock = clock});
  };
  const DateTime session = DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 0);
  auto first = stream();
  auto& e = make_engine({"HBL", "OGDC"}, first);
  e.portfolio->upsert_position("HBL", 10, 100.0);
  e.portfolio->upsert_position("OGDC", 2, 50.0);  // never streamed: kept at cost
  const data::bar_records::TickData tick{.symbol = "HBL", .price = 101.0, .volume = 1, .timestamp = session, .bid = 100.9};
  first->_push_tick(tick);
  e._on_backend_heartbeat_tick(tick);
  // HBL is marked at the bid of 100.9, not at the trade price of 101, giving 10 × 100.9 = 1009.
  // OGDC has no mark and stays at its cost, 2 × 50 = 100.
  EXPECT_NEAR(e.portfolio->get_summary().equity, 1'000'000.0 + 1009.0 + 100.0, 0.005);

  first->_push_tick({.symbol = "HBL", .price = 102.0, .volume = 1, .timestamp = session, .bid = 101.5});
  // The tick handed over is still the old one at 101 with a bid of 100.9, yet equity moves to the
  // new bid: 10 × 101.5 = 1015. The argument is a trigger, and the marks come from the provider.
  e._on_backend_heartbeat_tick(tick);
  EXPECT_NEAR(e.portfolio->get_summary().equity, 1'000'000.0 + 1015.0 + 100.0, 0.005);

  // A provider put in the old one's place is read from then on, its own slots resolved.
  auto second = stream();
  // Both symbols get prices the first provider did not have. The expected 10 × 89 = 890 and 2 × 59
  // = 118 can therefore come only from the second one, and OGDC now leaves its cost.
  second->_push_tick({.symbol = "OGDC", .price = 60.0, .volume = 1, .timestamp = session, .bid = 59.0});
  second->_push_tick({.symbol = "HBL", .price = 90.0, .volume = 1, .timestamp = session, .bid = 89.0});
  e.service = second;
  // Drops the test's own hold on the old provider before the next tick, so the engine cannot lean
  // on the test to keep that object alive.
  first.reset();
  e._on_backend_heartbeat_tick(tick);
  EXPECT_NEAR(e.portfolio->get_summary().equity, 1'000'000.0 + 890.0 + 118.0, 0.005);
}

TEST_F(RevaluationTest, AProviderWithoutMarksRevaluesNothing) {
  // Adds nothing to its base. It stands for a provider that can serve bars but offers no marks,
  // and the engine has to treat that as nothing to value, without an error or any output.
  struct BarsOnly : FakeBarHistory {};
  auto& e = make_engine({"HBL"}, std::make_shared<BarsOnly>());
  e._on_backend_heartbeat_tick({.symbol = "HBL", .price = 1.0});
  EXPECT_TRUE(e.portfolio->get_equity_curve(10).empty());
  EXPECT_EQ(printed(), "");
}

// ---- Payloads ----

TEST_F(RevaluationTest, ThePayloadCarriesTheLocalValuationToEveryCallbackSinkOnly) {
  auto first = std::make_shared<PayloadLog>();
  auto second = std::make_shared<PayloadLog>();
  // The first callback throws after it has logged its payload. That both logs end up with one
  // entry shows that a failing sink does not keep the payload from the next one.
  auto& e = make_engine({"HBL"}, nullptr, callbacks_to({first, second}, /*first_throws=*/true));
  e.portfolio->upsert_position("HBL", 10, 100.0);
  const DateTime now = pkt(2025, 1, 6, 11, 0, 5);

  e._publish_revaluation_update(now, {{"HBL", 110.0}});

  ASSERT_EQ(first->size(), 1u);
  ASSERT_EQ(second->size(), 1u);
  const Json payload = first->all()[0];
  EXPECT_EQ(payload, second->all()[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their presence, so a key added,
  // dropped or moved in the payload fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "type", "bot_id", "equity", "cash",
                                            "positions_value", "positions", "equity_curve", "metrics"}));
  EXPECT_EQ(payload["timestamp"], "2025-01-06T11:00:05+05:00");
  EXPECT_EQ(payload["type"], "revaluation");
  EXPECT_EQ(payload["bot_id"], "default");
  // Cash of 1,000,000 plus 10 × 110 = 1100 of positions. The valuation uses the price passed in,
  // not the cost of 100.
  EXPECT_DOUBLE_EQ(payload["equity"].get<double>(), 1'001'100.0);
  EXPECT_DOUBLE_EQ(payload["cash"].get<double>(), 1'000'000.0);
  EXPECT_DOUBLE_EQ(payload["positions_value"].get<double>(), 1100.0);
  ASSERT_EQ(payload["positions"].size(), 1u);
  EXPECT_EQ(payload["positions"][0]["symbol"], "HBL");

  // Computed from the same portfolio, time and prices as the payload, so the percentage fields are
  // checked against the shared metrics function instead of against literals copied into the test.
  const auto expected = platform::portfolio_metrics::compute_portfolio_metrics(
      *e.portfolio, {.timestamp = now, .latest_prices = {{"HBL", 110.0}}});
  std::vector<std::string> metric_keys;
  for (const auto& [k, v] : payload["metrics"].items()) metric_keys.push_back(k);
  EXPECT_EQ(metric_keys, (std::vector<std::string>{"total_return_pct", "session_return_pct",
                                                   "cumulative_return_pct", "unrealized_pnl",
                                                   "realized_pnl", "exposure_pct"}));
  // The gain on the open position is 10 × (110 − 100) = 100. Nothing has been sold, so the
  // realized figure stays at 0.
  EXPECT_DOUBLE_EQ(payload["metrics"]["unrealized_pnl"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(payload["metrics"]["realized_pnl"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(payload["metrics"]["total_return_pct"].get<double>(), expected.metrics.total_return_pct);
  EXPECT_DOUBLE_EQ(payload["metrics"]["exposure_pct"].get<double>(), expected.metrics.exposure_pct);
  EXPECT_EQ(printed(), "");  // a failing dashboard is dropped silently
}

TEST_F(RevaluationTest, WithoutTelemetryNothingIsValued) {
  auto& e = make_engine();
  e._telemetry = nullptr;
  e._publish_revaluation_update(pkt(2025, 1, 6, 11), {{"HBL", 110.0}});
  EXPECT_EQ(printed(), "");
}

TEST_F(RevaluationTest, TheBackendsValuationComesFirstAndTheLocalOneStandsInWhenItFails) {
  auto log = std::make_shared<PayloadLog>();
  auto& e = make_engine({"HBL"}, nullptr, callbacks_to({log}));
  // The handler reads this by reference, so the test can switch the backend from success to
  // failure without a new server. It is declared before the server and so outlives it.
  int status = 200;
  LoopbackHttpServer backend([&status](const HttpExchange&) {
    return HttpReply{.status = status, .body = R"({"equity": 1000.0})"};
  });
  e._backend_client = telemetry_client(backend.base_url());
  e.config->backend_url = backend.base_url();
  e.config->api_token = "tok";
  const DateTime now = pkt(2025, 1, 6, 11, 0, 5);

  e._publish_revaluation_update(now, {});
  ASSERT_EQ(log->size(), 1u);
  // The reply holds only an equity figure. The other fields come out as null or empty and are not
  // filled from the local portfolio, so one payload does not mix two valuations.
  EXPECT_EQ(log->all()[0], Json::parse(R"({"timestamp": "2025-01-06T11:00:05+05:00",
      "type": "revaluation", "bot_id": "default", "equity": 1000.0, "cash": null,
      "positions_value": null, "positions": [], "equity_curve": [], "metrics": {}})"));
  ASSERT_EQ(backend.request_count(), 1u);
  EXPECT_EQ(backend.requests()[0].path, "/bots/default/portfolio/valuation");

  // From here the backend answers with an error. The next payload must come from the local
  // portfolio: equity is the untouched 1,000,000 and all six metrics are present, where the
  // backend's payload had none.
  status = 500;
  e._publish_revaluation_update(now, {});
  ASSERT_EQ(log->size(), 2u);
  EXPECT_DOUBLE_EQ(log->all()[1]["equity"].get<double>(), 1'000'000.0);
  EXPECT_EQ(log->all()[1]["metrics"].size(), 6u);
  const std::string text = printed();
  // One line for two publishes means that the successful one printed nothing. The rfind call
  // limited to position 0 tests that the text starts with the message, leaving the error detail
  // after it open.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.rfind("Backend valuation fallback failed: ", 0), 0u) << text;
}

// ---- Stream-mode loop ----

class StreamLoopTest : public MarketDataTest {
 protected:
  // Runs the stream-mode loop until `stop_after`, then sets its stop event and waits for it.
  void run_loop_for(Duration stop_after) {
    // A new event for each run, because the previous run left its event set and a loop started on
    // that one would stop at once. It is in place before the loop is spawned.
    engine->_revaluation_stop_event = std::make_shared<async::StopEvent>();
    async::Task task = spawn(engine->_websocket_revaluation_loop());
    // The captures live in the lambda object, not in the coroutine's frame. The temporary lasts
    // until the end of this statement, which is long enough only because the coroutine is run to
    // its end within it.
    run([this, &task, stop_after]() -> async::Awaitable<void> {
      co_await sleeper->sleep_for(stop_after);
      engine->_revaluation_stop_event->set();
      // Waiting for the loop to finish means its closing line has been printed and no loop is left
      // over when the test checks the output or starts another run.
      co_await task.join();
    }());
  }
};

TEST_F(StreamLoopTest, PublishesTheLatestPricesEveryIntervalAndEndsAtOnceOnStop) {
  auto log = std::make_shared<PayloadLog>();
  auto& e = make_engine({"HBL"}, nullptr, callbacks_to({log}));
  e.portfolio->upsert_position("HBL", 10, 100.0);
  fake->latest_prices = {{"HBL", 110.0}};
  const Instant start = clock->now();

  run_loop_for(65s);

  // The pass after the one at 60 seconds would come at 90. Ending at exactly 65 shows that the
  // stop event wakes the loop out of its wait.
  EXPECT_EQ(elapsed_since(start), Duration(65s));
  ASSERT_EQ(log->size(), 3u);  // at 0, 30 and 60 seconds
  EXPECT_DOUBLE_EQ(log->all()[2]["positions_value"].get<double>(), 1100.0);
  EXPECT_EQ(printed(), "WebSocket revaluation loop ended\n");
}

TEST_F(StreamLoopTest, NoPricesPublishNothingAndAFailingProviderIsReportedEachInterval) {
  auto log = std::make_shared<PayloadLog>();
  make_engine({"HBL"}, nullptr, callbacks_to({log}));
  // 45 seconds cover the passes at 0 and 30. With no prices neither sends a payload nor prints
  // anything, so the closing line stands alone.
  run_loop_for(45s);
  EXPECT_EQ(log->size(), 0u);
  EXPECT_EQ(printed(), "WebSocket revaluation loop ended\n");

  fake->set_failure("get_latest_prices", std::make_exception_ptr(std::runtime_error("feed down")));
  run_loop_for(65s);
  // printed() still holds the output of the first run, hence the leading end line. The three
  // errors belong to the passes at 0, 30 and 60 seconds: a failure is reported and the loop goes
  // on to the next interval.
  EXPECT_EQ(lines_of(printed()),
            (std::vector<std::string>{"WebSocket revaluation loop ended", "Revaluation error: feed down",
                                      "Revaluation error: feed down", "Revaluation error: feed down",
                                      "WebSocket revaluation loop ended"}));
}

TEST_F(StreamLoopTest, CancellationEndsTheLoopNormally) {
  make_engine();
  // The cancellation arrives at 10 seconds, between two passes, once after a normal pass and once
  // after a failed one. The two waits are told apart by the output, since the failed case adds
  // "Revaluation loop stopped".
  for (const bool failing : {false, true}) {
    if (failing) {
      fake->set_failure("get_latest_prices", std::make_exception_ptr(std::runtime_error("x")));
    }
    engine->_revaluation_stop_event = std::make_shared<async::StopEvent>();
    async::Task task = spawn(engine->_websocket_revaluation_loop());
    run([&]() -> async::Awaitable<void> {
      co_await sleeper->sleep_for(10s);
      task.cancel();
      co_await task.join();
    }());
    // The loop absorbs the cancellation and returns. Whoever joins it sees an ordinary end,
    // neither a cancelled task nor an exception.
    EXPECT_FALSE(task.cancelled());
    EXPECT_EQ(task.exception(), nullptr);
  }
  EXPECT_EQ(lines_of(printed()),
            (std::vector<std::string>{"WebSocket revaluation loop ended", "Revaluation error: x",
                                      "Revaluation loop stopped", "WebSocket revaluation loop ended"}));
}

// A stop while the dashboard's worker is inside a slow delivery: the loop ends at once, and
// the worker, let go afterwards, still delivers the whole payload it was given (the
// sanitizer run shows any read of the ended loop's frame).
TEST_F(StreamLoopTest, AStopDuringASlowDeliveryLeavesTheWorkerItsOwnPayload) {
  // The gate and the promise are shared with the callback by value, because the delivery is still
  // in progress after the loop that started it has ended.
  auto gate = std::make_shared<Gate>();
  auto delivered = std::make_shared<std::promise<Json>>();
  auto& e = make_engine({"HBL"}, nullptr,
                        std::make_shared<platform::telemetry::CallbackTelemetry>(
                            [gate, delivered](const Json& payload) {
                              // Blocks before the payload is read. The copy on the next line is
                              // therefore taken after the loop has gone, which is the moment a
                              // payload borrowed from the loop would be dangling.
                              gate->pass();
                              delivered->set_value(payload);
                            }));
  e.portfolio->upsert_position("HBL", 10, 100.0);
  fake->latest_prices = {{"HBL", 110.0}};
  e._revaluation_stop_event = std::make_shared<async::StopEvent>();
  async::Task task = spawn(e._websocket_revaluation_loop());
  run([&]() -> async::Awaitable<void> {
    // This is a plain blocking wait and does not suspend the coroutine, so the delivery it waits
    // for has to run on another thread.
    gate->wait_for_arrivals(1);  // the loop's first pass handed its payload over
    e._revaluation_stop_event->set();
    task.cancel();
    // The gate is still closed here, so this join can return only if the loop does not wait for
    // the delivery in progress.
    co_await task.join();
  }());
  EXPECT_TRUE(task.done());
  gate->open();
  auto answer = delivered->get_future();
  // A real-time limit, outside the virtual clock: a payload that is lost makes the test fail
  // instead of hanging it.
  ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  const Json payload = answer.get();
  EXPECT_EQ(payload["type"], "revaluation");
  EXPECT_DOUBLE_EQ(payload["positions_value"].get<double>(), 1100.0);
}

// ---- Cycle-mode loop ----

// What the fake market-stream clients saw; outlives them.
struct StreamRecord {
  // One entry for each call to start, so its size tells how many times a client was started, and
  // the entry shows the symbols in the order they were passed.
  std::vector<std::vector<std::string>> starts;
  std::vector<std::string> added;
  int stops = 0;
};

class FakeMarketStream final : public data::market_stream::MarketStreamClient {
 public:
  FakeMarketStream(std::shared_ptr<StreamRecord> record, bool connects)
      : record_(std::move(record)), connects_(connects) {}
  void register_tick_callback(TickHook hook) override { hooks_.push_back(std::move(hook)); }
  async::Awaitable<bool> start(std::vector<std::string> symbols) override {
    record_->starts.push_back(symbols);
    // The symbols count as subscribed even when the start reports failure. Whether the stream is
    // usable is told by the return value and is_connected().
    subscribed_.insert(symbols.begin(), symbols.end());
    connected_ = connects_;
    co_return connects_;
  }
  bool is_connected() const override { return connected_; }
  std::set<std::string> subscribed_symbols() const override { return subscribed_; }
  void add_symbol(const std::string& symbol) override {
    record_->added.push_back(symbol);
    subscribed_.insert(symbol);
  }
  std::map<std::string, double> get_cached_prices() const override { return cached; }
  async::Awaitable<void> stop() override {
    ++record_->stops;
    connected_ = false;
    co_return;
  }
  // Runs the hooks on the caller's stack, so their work is done when this returns. A hook carries
  // no symbol or price: the engine has to fetch those through get_cached_prices().
  void tick() {
    for (auto& hook : hooks_) hook();
  }
  std::map<std::string, double> cached;

 private:
  std::shared_ptr<StreamRecord> record_;
  bool connects_;
  bool connected_ = false;
  std::set<std::string> subscribed_;
  std::vector<TickHook> hooks_;
};

class CycleLoopTest : public MarketDataTest {
 protected:
  // Engines made from here on get fake clients that connect (or not).
  void use_fake_stream(bool connects) {
    market_stream = [this, connects] {
      auto client = std::make_unique<FakeMarketStream>(record, connects);
      // Ownership goes to the engine with the returned pointer. This plain copy lets a test feed
      // prices and ticks into the client, and a later client would replace it.
      client_ = client.get();
      return client;
    };
  }
  // Runs the cycle-mode loop, calls `during` once it has set up, then stops it at `stop_after`.
  void run_loop(Duration stop_after, std::function<async::Awaitable<void>()> during = nullptr) {
    engine->_revaluation_stop_event = std::make_shared<async::StopEvent>();
    task = spawn(engine->_continuous_revaluation_loop());
    run([this, stop_after, during]() -> async::Awaitable<void> {
      const Instant start = clock->now();
      if (during) co_await during();
      // Takes off the time `during` has already used, so stop_after counts from the start of the
      // run. With a 10 s stop and 2 s spent in `during`, 8 s are left. `during` therefore has to
      // take less than stop_after.
      co_await sleeper->sleep_for(stop_after - (clock->now() - start));
      engine->_revaluation_stop_event->set();
      co_await task.join();
    }());
  }
  async::Awaitable<void> wait(Duration d) { co_await sleeper->sleep_for(d); }

  std::shared_ptr<StreamRecord> record = std::make_shared<StreamRecord>();
  FakeMarketStream* client_ = nullptr;  // valid while the loop runs
  // A member and not a local, so a test can still inspect the finished loop after run_loop
  // returns.
  async::Task task;
};

TEST_F(CycleLoopTest, StreamsTheTradedAndHeldSymbolsAndAddsNewHoldingsAsTheyCome) {
  use_fake_stream(true);
  auto& e = make_engine({"HBL", "OGDC"});
  // OGDC is both traded and held. It must appear once in the subscription, which makes three
  // symbols out of two traded and two held.
  e.portfolio->upsert_position("OGDC", 10, 100.0);
  e.portfolio->upsert_position("PPL", 5, 30.0);
  LogCapture log(kEngineLogger);

  run_loop(20s, [&]() -> async::Awaitable<void> {
    co_await wait(1s);
    e.portfolio->upsert_position("MEBL", 3, 200.0);
    // Leaves the loop time to notice the new holding by itself. Nothing in the test tells it that
    // the portfolio changed.
    co_await wait(5s);
    EXPECT_EQ(record->added, std::vector<std::string>{"MEBL"});
    e.portfolio->upsert_position("MEBL", 0, 200.0);  // closed: stays tracked
  });

  ASSERT_EQ(record->starts.size(), 1u);
  EXPECT_EQ(record->starts[0], (std::vector<std::string>{"HBL", "OGDC", "PPL"}));
  EXPECT_TRUE(has_line(log.lines(), "info 🔌 Starting WebSocket for 3 symbols..."));
  EXPECT_TRUE(has_line(log.lines(), "info ✅ WebSocket connected - real-time streaming active"));
  EXPECT_EQ(record->added, std::vector<std::string>{"MEBL"});
  EXPECT_EQ(record->stops, 1);
  // While the stream is connected the loop asks for no quotes over REST, not even for the holding
  // added on the way.
  EXPECT_EQ(fake->call_count("get_price"), 0u);
}

TEST_F(CycleLoopTest, TicksRevalueAtMostOncePerSecondFromTheStreamedOrLastSeenPrices) {
  use_fake_stream(true);
  auto log = std::make_shared<PayloadLog>();
  auto& e = make_engine({"HBL"}, nullptr, callbacks_to({log}));
  e.portfolio->upsert_position("OGDC", 10, 100.0);
  e.portfolio->upsert_position("PPL", 5, 20.0);
  e.portfolio->upsert_position("LUCK", 2, 500.0);  // neither streamed nor seen
  // PPL is missing from the streamed prices set below, so this remembered price is what values it,
  // not its cost of 20.
  e._last_seen_price["PPL"] = 30.0;

  run_loop(10s, [&]() -> async::Awaitable<void> {
    client_->cached = {{"OGDC", 120.5}};
    co_await wait(400ms);
    client_->tick();  // within the first second of the task
    EXPECT_EQ(log->size(), 0u);
    co_await wait(600ms);
    // Exactly 1.0 s into the run. The limit lets a tick through once a full second has passed, not
    // only after more than one.
    client_->tick();
    EXPECT_EQ(log->size(), 1u);
    co_await wait(400ms);
    client_->tick();  // 0.4 s after a revaluation
    EXPECT_EQ(log->size(), 1u);
    co_await wait(600ms);
    // At 2.0 s, one second after the last revaluation. The refused tick at 1.4 s did not restart
    // the interval, or this one would be refused as well.
    client_->tick();
    EXPECT_EQ(log->size(), 2u);
  });

  EXPECT_EQ(e._last_seen_price.at("OGDC"), 120.5);
  EXPECT_EQ(e._last_seen_price.at("PPL"), 30.0);
  EXPECT_FALSE(e._last_seen_price.contains("LUCK"));  // never valued at 0
  const auto valuation = e.portfolio->get_valuation();
  std::map<std::string, double> marks;
  for (const auto& p : valuation.positions) marks[p.symbol] = p.current_price;
  EXPECT_EQ(marks.at("OGDC"), 120.5);
  EXPECT_EQ(marks.at("PPL"), 30.0);
  EXPECT_EQ(marks.at("LUCK"), 500.0);  // still at its cost
  // Two points for two accepted ticks. The loop added none of its own in the remaining eight
  // seconds.
  EXPECT_EQ(e.portfolio->get_equity_curve(10).size(), 2u);
}

// A streamed price of 0 is no price: the position keeps its last seen price, or is left
// out when it has none; it is never valued at 0.
TEST_F(CycleLoopTest, TickRevaluationDropsAStreamedPriceOfZero) {
  use_fake_stream(true);
  auto log = std::make_shared<PayloadLog>();
  auto& e = make_engine({"HBL"}, nullptr, callbacks_to({log}));
  e.portfolio->upsert_position("OGDC", 10, 100.0);  // streamed at 0, never seen
  e.portfolio->upsert_position("PPL", 5, 20.0);     // streamed at 0, seen at 30
  e.portfolio->upsert_position("HBL", 4, 50.0);     // streamed at 55
  e._last_seen_price["PPL"] = 30.0;

  run_loop(5s, [&]() -> async::Awaitable<void> {
    client_->cached = {{"OGDC", 0.0}, {"PPL", 0.0}, {"HBL", 55.0}};
    co_await wait(1s);
    client_->tick();
    // Two of the three streamed prices are unusable, yet the pass still goes out for the position
    // that has one.
    EXPECT_EQ(log->size(), 1u);
  });

  std::map<std::string, double> marks;
  for (const auto& p : e.portfolio->get_valuation().positions) marks[p.symbol] = p.current_price;
  EXPECT_EQ(marks.at("OGDC"), 100.0);  // still at its cost
  EXPECT_EQ(marks.at("PPL"), 30.0);
  EXPECT_EQ(marks.at("HBL"), 55.0);
  // The zero is not remembered either. If it were, it would serve as the fallback price in later
  // passes.
  EXPECT_FALSE(e._last_seen_price.contains("OGDC"));
  EXPECT_EQ(e._last_seen_price.at("PPL"), 30.0);
}

// A streamed price far from the symbol's last seen price (or, never seen, its cost) values
// nothing: the position keeps its last seen price, or its cost; three streamed prices that
// agree are a new level and value it.
TEST_F(CycleLoopTest, TickRevaluationLeavesAFarStreamedPriceOut) {
  use_fake_stream(true);
  auto log = std::make_shared<PayloadLog>();
  auto& e = make_engine({"HBL"}, nullptr, callbacks_to({log}));
  e.portfolio->upsert_position("OGDC", 10, 99.0);  // never seen: its cost anchors it
  e.portfolio->upsert_position("PPL", 5, 20.0);
  e._last_seen_price["PPL"] = 30.0;
  const auto marks = [&] {
    std::map<std::string, double> out;
    for (const auto& p : e.portfolio->get_valuation().positions) out[p.symbol] = p.current_price;
    return out;
  };

  run_loop(10s, [&]() -> async::Awaitable<void> {
    // Both prices are far from their anchors: 98800 against a cost of 99, and 1e300 against a last
    // seen price of 30.
    client_->cached = {{"OGDC", 98800.0}, {"PPL", 1e300}};
    co_await wait(1s);
    client_->tick();
    EXPECT_EQ(marks(), (std::map<std::string, double>{{"OGDC", 99.0}, {"PPL", 30.0}}));
    // 99.5 is close to the anchor of 99 and is taken at once. 0.03 is far from 30 and also
    // disagrees with the 1e300 before it, so it counts as the first price of a possible new level,
    // not the second.
    client_->cached = {{"OGDC", 99.5}, {"PPL", 0.03}};
    co_await wait(1s);
    client_->tick();
    EXPECT_EQ(marks(), (std::map<std::string, double>{{"OGDC", 99.5}, {"PPL", 30.0}}));
    // These are the second and third prices that agree with 0.03. The third completes the new
    // level, and PPL is valued at that latest price, 0.032. Had 1e300 been counted, the change
    // would have come at 0.031.
    for (double ppl : {0.031, 0.032}) {
      client_->cached = {{"OGDC", 99.5}, {"PPL", ppl}};
      // The pause satisfies the limit of one revaluation per second. A tick sent sooner would be
      // dropped and its price would not count towards the new level.
      co_await wait(1s);
      client_->tick();
    }
  });

  EXPECT_EQ(marks(), (std::map<std::string, double>{{"OGDC", 99.5}, {"PPL", 0.032}}));
  EXPECT_EQ(e._last_seen_price.at("OGDC"), 99.5);
  EXPECT_TRUE(console.contains("PPL: new price level 0.032"));
}

// A quote whose mark is far from the market values nothing in a REST pass.
TEST_F(CycleLoopTest, RestPassesLeaveAFarQuoteOut) {
  use_fake_stream(false);
  auto& e = make_engine({"HBL"});
  e.portfolio->upsert_position("HBL", 10, 90.0);
  e._last_seen_price["HBL"] = 100.0;
  fake->quotes["HBL"] = Json{{"price", 1e300}, {"bid", 1e300}, {"ask", 1e300}};

  run_loop(5s);

  EXPECT_EQ(e._last_seen_price.at("HBL"), 100.0);
  // The mark stays at the cost of 90 and does not move to the last seen 100. In a REST pass a
  // refused quote leaves the symbol out, whereas a tick pass falls back to the last seen price.
  EXPECT_EQ(e.portfolio->get_valuation().positions.at(0).current_price, 90.0);
  EXPECT_TRUE(console.contains("HBL: price 1e+300"));
}

TEST_F(CycleLoopTest, WithoutAClientItRevaluesOverRestEveryIntervalAndFallsBackToLastSeenPrices) {
  // No market-stream client can be made.
  auto log = std::make_shared<PayloadLog>();
  auto& e = make_engine({"HBL"}, nullptr, callbacks_to({log}));
  e.portfolio->upsert_position("HBL", 10, 90.0);
  // A negative quantity is a short position. It is here because the fallback has to pick the other
  // side of the spread for it.
  e.portfolio->upsert_position("LUCK", -5, 110.0);
  e._last_seen_price = {{"HBL", 100.0}, {"LUCK", 100.0}};
  fake->set_failure("get_price", std::make_exception_ptr(std::runtime_error("quote service down")));
  LogCapture capture(kEngineLogger);
  const Instant start = clock->now();

  run_loop(65s);

  EXPECT_TRUE(has_line(capture.lines(),
                       "warning WebSocket failed: no market-stream client is available to this "
                       "engine. Using REST fallback (traditional mode only)."));
  EXPECT_TRUE(has_line(capture.lines(), "debug Could not fetch HBL: quote service down"));
  // The failed requests are made again in each pass. One failure does not stop the loop from
  // asking for the next position or from trying again later.
  EXPECT_EQ(fake->call_count("get_price"), 6u);  // two positions at 0, 30 and 60 s
  ASSERT_EQ(log->size(), 3u);
  std::map<std::string, double> marks;
  for (const auto& p : e.portfolio->get_valuation().positions) marks[p.symbol] = p.current_price;
  // Both start from a last seen price of 100. The long is valued 0.05 below it and the short 0.05
  // above it, the side on which each would be closed.
  EXPECT_EQ(marks.at("HBL"), 99.95);   // long: the synthetic bid
  EXPECT_EQ(marks.at("LUCK"), 100.05);  // short: the synthetic ask
  // A derived price is not remembered, so three passes do not walk it down the spread.
  EXPECT_EQ(e._last_seen_price.at("HBL"), 100.0);
  EXPECT_EQ(e._last_seen_price.at("LUCK"), 100.0);
  EXPECT_EQ(elapsed_since(start), Duration(65s));  // the stop ends the pacing wait at once
}

TEST_F(CycleLoopTest, RestPassesMarkHeldPositionsOnTheQuoteAndLeaveOutSymbolsWithoutOne) {
  use_fake_stream(false);  // the client never connects
  auto& e = make_engine({"HBL"});
  e.portfolio->upsert_position("HBL", 10, 90.0);
  e.portfolio->upsert_position("OGDC", 4, 50.0);
  e._last_seen_price["OGDC"] = 60.0;
  // The position is long, so the bid of 99.5 is its mark, not the price of 100. As a quoted mark
  // it is also remembered, unlike one derived from the last seen price.
  fake->quotes["HBL"] = Json{{"price", 100.0}, {"bid", 99.5}, {"ask", 100.5}};
  fake->quotes["OGDC"] = Json{{"last", 61.0}};  // no "price": left out, no fallback
  LogCapture capture(kEngineLogger);

  run_loop(5s);

  EXPECT_EQ(e._last_seen_price.at("HBL"), 99.5);
  // A reply came back, so this is not the failed request that falls back to the last seen price.
  // The 61 under another key is not picked up, and the remembered 60 stays as it was.
  EXPECT_EQ(e._last_seen_price.at("OGDC"), 60.0);
  EXPECT_FALSE(has_line(capture.lines(), "info ✅ WebSocket connected - real-time streaming active"));
  EXPECT_EQ(record->stops, 1);  // a client that never connected is still stopped
}

TEST_F(CycleLoopTest, AClosedExchangeAsksForNoPrices) {
  auto& e = make_engine({"HBL"});
  // Set after the engine is built and before the loop starts, so the first pass already finds the
  // exchange closed. The 300 seconds that follow span many intervals of 30 seconds.
  clock->set(pkt(2025, 1, 4, 11));  // Saturday
  e.portfolio->upsert_position("HBL", 10, 90.0);
  // A quote is ready to be served, so a call count of 0 means that the loop did not ask, not that
  // there was nothing to get.
  fake->quotes["HBL"] = Json{{"price", 100.0}};
  run_loop(300s);
  EXPECT_EQ(fake->call_count("get_price"), 0u);
  EXPECT_TRUE(e.portfolio->get_equity_curve(10).empty());
}

TEST_F(CycleLoopTest, LiveModeRefusesTheRestWayAndTheStreamEngine) {
  // A client that does not connect pushes the loop towards REST, the way that live mode must
  // refuse.
  use_fake_stream(false);
  auto& e = make_engine({"HBL"});
  e._trading_mode = ce::TradingMode::LIVE;
  LogCapture capture(kEngineLogger);
  run_loop(100s);
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(has_line(capture.lines(),
                       "error ❌ ARCHITECTURE VIOLATION: REST fallback attempted in LIVE mode! This "
                       "should never happen. WebSocket should be the only data source. Stopping "
                       "revaluation loop."));
  // The client is stopped on this early exit too, just as after a normal stop.
  EXPECT_EQ(record->stops, 1);

  // In live mode an engine marked as stream-driven must not enter this loop. It throws before a
  // client is made, and run() passes the exception on to the caller.
  e._using_websocket = true;
  EXPECT_THROW(run(e._continuous_revaluation_loop()), std::runtime_error);
  EXPECT_EQ(record->starts.size(), 1u);  // no second client was made
}

TEST_F(CycleLoopTest, AStreamEngineOutsideLiveModeRunsTheStreamLoop) {
  auto& e = make_engine({"HBL"});
  e._using_websocket = true;
  // The same flag outside live mode hands over to the stream-mode loop instead of throwing. The
  // closing line identifies which loop ran, and with no prices set that is the whole output.
  e._trading_mode = ce::TradingMode::WARM_START;
  run_loop(10s);
  EXPECT_EQ(printed(), "WebSocket revaluation loop ended\n");
}

}  // namespace
}  // namespace stelvo::test::engine::market
