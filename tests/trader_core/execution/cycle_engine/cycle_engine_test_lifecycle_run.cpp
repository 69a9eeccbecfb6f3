// Start-up, the run loop in both modes and shut-down, driven in virtual time.
#include <chrono>
#include <filesystem>
#include <optional>

#include "lifecycle_fixture.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/trader_core/execution/session_keeper.hpp"
#include "support/http_server.hpp"

namespace stelvo::test::engine::life {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::backend_client::Korvane;

// The 70-dash line of the start-up banners, used to build the exact blocks expected below.
const std::string kRule(70, '-');

DateTime mon(int h, int m = 0, int s = 0) { return pkt(2025, 1, 6, h, m, s); }
// The trading day after mon(), for the run that crosses a night.
DateTime tue(int h, int m = 0) { return pkt(2025, 1, 7, h, m); }
DateTime sun(int h, int m = 0) { return pkt(2025, 1, 12, h, m); }

// The same slot holds a telemetry client after construction and the trading client after a
// completed start, so a test that wants the second must look at the type. An empty slot gives
// false, because a dynamic_cast of a null pointer is null.
bool has_korvane(const ce::TradingEngine& e) {
  return dynamic_cast<const Korvane*>(e._backend_client.get()) != nullptr;
}

// Adds a configuration helper and a virtual timer to the shared fixture. With the timer a test can
// stop, cancel or disturb an engine while run_forever() is waiting, without any real delay.
class Lifecycle : public LifecycleTest {
 protected:
  // Applies the change before the engine exists. That matters for settings that are used at
  // construction, such as the backend URL and token from which the telemetry client is made.
  std::shared_ptr<ce::EngineConfig> config_with(std::function<void(ce::EngineConfig&)> change) {
    auto config = config_in_temp();
    change(*config);
    return config;
  }

  // Starts `body` as a task that, after `delay` of virtual time, calls `action`.
  void after(Duration delay, std::function<void()> action) {
    // The lambda captures nothing and takes its state as parameters. Parameters are kept in the
    // coroutine frame, while captures would live in the temporary lambda, which is gone long
    // before the sleep ends. An action that refers to an engine still needs that engine to outlive
    // the timer.
    async::Task::spawn(io.get_executor(), "test-timer",
                       [](std::shared_ptr<async::VirtualSleeper> s, Duration d,
                          std::function<void()> a) -> async::Awaitable<void> {
                         co_await s->sleep_for(d);
                         a();
                       }(sleeper, delay, std::move(action)));
  }
};

// ---- Start-up ----

TEST_F(Lifecycle, CycleStartWithTradesAnchorsTheFirstCycleAndLogsTheStart) {
  // The first trade decides the session start: it is rounded down to the 15-minute grid, so 09:47
  // gives 09:45. A trade before the open is held at the open, so 09:20 gives 09:30 and not 09:15.
  struct Case {
    const char* name;
    DateTime first_trade;
    DateTime session_start;
  } cases[] = {
      {"first trade 09:47 (04:47 UTC)", mon(9, 47), mon(9, 45)},
      {"first trade before the open", mon(9, 20), mon(9, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console::CaptureConsole lines;
    auto& e = make_scripted(scripted_options(), {"HBL", "OGDC", "ENGRO"});
    e.trades["HBL"] = trades_between(c.first_trade, mon(10, 5));
    // ENGRO trades first at 09:58, later than HBL, so the expected start also shows that the
    // earliest trade among the symbols counts.
    e.trades["ENGRO"] = trades_between(mon(9, 58), mon(10, 5));
    // OGDC's history request fails. Start-up must go on with the other two symbols and still list
    // all three.
    e.failing_history = {"OGDC"};
    e.start();

    EXPECT_TRUE(e.is_running);
    EXPECT_EQ(e._session_start->isoformat(), c.session_start.isoformat());
    // The last close equals the session start, as if that slot were already finished. The first
    // slot to process is then the one after it, 10:00 for a start at 09:45.
    EXPECT_EQ(e._last_cycle_close->isoformat(), c.session_start.isoformat());
    // One cycle after the 15:30 close, which leaves room for a last slot at 15:45.
    EXPECT_EQ(e._session_end->isoformat(), mon(15, 45).isoformat());
    EXPECT_EQ(common::datetime::date_isoformat(*e._today_date), "2025-01-06");
    // In cycle mode this flag becomes true after a fresh start as well. In stream mode it follows
    // the warm_start setting.
    EXPECT_TRUE(e._warm_start_complete);
    EXPECT_FALSE(e._joined_mid_session);
    EXPECT_FALSE(e._backend_client);
    EXPECT_EQ(e.initial_syncs, 0) << "a fresh start leaves the first publication to the loop";
    EXPECT_FALSE(lines.contains("unavailable")) << "a failing symbol is skipped silently";
    const std::string block = "\n" + kRule + "\nMODE: LIVE | Symbols: HBL, OGDC, ENGRO | "
                              "Interval: 15m\n" + kRule + "\n\nStarting fresh from current "
                              "time\nCash: 1,000,000 PKR | Equity: 1,000,000 PKR\n\n";
    EXPECT_TRUE(lines.contains(block)) << lines.text();
    const auto started = e.events_named("bot_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].message, "Paper trading engine started");
    EXPECT_EQ(started[0].level, "info");
    EXPECT_EQ(started[0].context, (Json{{"symbols", {"HBL", "OGDC", "ENGRO"}},
                                        {"cycle_minutes", 15},
                                        {"warm_start", false},
                                        {"joined_mid_session", false}}));

    // Repeats start() on a running engine. Comparing the whole text catches any extra line, and
    // the event count catches a second record.
    const std::string before = lines.text();
    e.start();
    EXPECT_EQ(lines.text(), before) << "a second start does nothing";
    EXPECT_EQ(e.events_named("bot_started").size(), 1u);
  }
}

TEST_F(Lifecycle, CycleStartWithABackendPutsTheTradingClientInTheSlot) {
  LoopbackHttpServer backend([](const HttpExchange&) { return HttpReply{.body = "{}"}; });
  // Runs the same start fresh and warm. Both replace the telemetry client with the trading client;
  // the warm one also loads the history, publishes the portfolio and counts as joined in
  // mid-session.
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "warm start" : "fresh start");
    platform::console::CaptureConsole lines;
    auto& e = make_scripted(scripted_options(config_with([&](ce::EngineConfig& c) {
      c.backend_url = backend.base_url();
      c.api_token = "secret-token";
      c.warm_start = warm;
    })));
    e.trades["HBL"] = trades_between(mon(9, 47), mon(10, 5));
    // Checked before start(), so that the type check after it shows a replacement and not a client
    // that was there from the beginning.
    ASSERT_TRUE(e._backend_client) << "construction holds the telemetry client";
    e.start();
    EXPECT_TRUE(has_korvane(e));
    EXPECT_TRUE(lines.contains("Backend client initialized for default"));
    EXPECT_EQ(e.history_inits, warm ? 1 : 0);
    EXPECT_EQ(e.initial_syncs, warm ? 1 : 0);
    EXPECT_EQ(e._joined_mid_session, warm);
    EXPECT_EQ(lines.contains("MODE: LIVE-WARM | Symbols: HBL | Interval: 15m"), warm);
    EXPECT_EQ(lines.contains("✅ Warm Start Completed (Portfolio synced from backend)"), warm);
    EXPECT_EQ(e.events_named("bot_started").at(0).context["joined_mid_session"], warm);
    EXPECT_FALSE(lines.contains("secret-token"));
  }
  // Counted over both passes of the loop, since they share one server.
  EXPECT_EQ(backend.request_count(), 0u) << "start-up sends nothing";
}

// The same client failure has two outcomes. A fresh start goes on with an empty slot, while a warm
// start, which needs the backend's portfolio, throws and leaves the engine stopped without a start
// event.
TEST_F(Lifecycle, CycleStartToleratesAFailingBackendClientUnlessWarmStarting) {
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "warm start" : "fresh start");
    platform::console::CaptureConsole lines;
    // Plain http to another machine: the client refuses to carry the token there.
    auto& e = make_scripted(scripted_options(config_with([&](ce::EngineConfig& c) {
      c.backend_url = "http://example.com";
      c.api_token = "secret-token";
      c.local_mode = true;
      c.warm_start = warm;
    })));
    e.trades["HBL"] = trades_between(mon(9, 47), mon(10, 5));
    if (warm) {
      try {
        e.start();
        FAIL() << "started";
      } catch (const std::runtime_error& err) {
        // rfind with position 0 returns 0 only if the text begins with the given words. The rest
        // of the message is the cause reported by the client and is left open.
        EXPECT_EQ(std::string(err.what()).rfind(
                      "Warm start requires backend connection but initialization failed: ", 0),
                  0u)
            << err.what();
      }
      EXPECT_FALSE(e.is_running);
      EXPECT_TRUE(e.events_named("bot_started").empty());
    } else {
      e.start();
      EXPECT_TRUE(e.is_running);
      ASSERT_EQ(e.events_named("bot_started").size(), 1u);
    }
    EXPECT_TRUE(lines.contains("Failed to initialize backend client: ")) << lines.text();
    EXPECT_FALSE(e._backend_client);
    EXPECT_FALSE(lines.contains("secret-token"));
  }
}

// Start-up has two stages. Without a trade today it marks the engine as running and remembers the
// rest as pending: the trading client, the warm start, the mode banner and the start event all
// have to wait.
TEST_F(Lifecycle, CycleStartWithoutTradesTodayWaitsAndSkipsTheRest) {
  LoopbackHttpServer backend([](const HttpExchange&) { return HttpReply{.body = "{}"}; });
  const std::string waiting = "\n" + kRule + "\n⏳ WAITING FOR FIRST MARKET TRADE\n" + kRule +
                              "\nNo trades available for today yet.\nPortfolio loaded. Waiting "
                              "for first price update...\n" + kRule + "\n\n";
  struct Case {
    const char* name;
    DateTime now;
    bool market_open;
  } cases[] = {{"Sunday", sun(12), false}, {"Monday before the first trade", mon(10, 7), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console::CaptureConsole lines;
    clock->set(c.now);
    auto& e = make_scripted(scripted_options(config_with([&](ce::EngineConfig& cfg) {
      cfg.backend_url = backend.base_url();
      cfg.api_token = "secret-token";
      cfg.warm_start = true;
    })));
    // Trades of Friday 3 January. The history is not empty, but nothing in it belongs to today, so
    // it must not count as a first trade.
    e.trades["HBL"] = trades_between(pkt(2025, 1, 3, 9, 47), pkt(2025, 1, 3, 15, 0));
    // Keeps the client from construction, to compare it with the slot after start().
    const auto slot = e._backend_client;
    e.start();
    EXPECT_TRUE(e.is_running);
    EXPECT_TRUE(e._startup_pending);
    // Without a first trade there is nothing to anchor the grid to, so the last close is simply
    // the start time, for example 10:07, and is not rounded.
    EXPECT_EQ(e._last_cycle_close->isoformat(), c.now.isoformat());
    EXPECT_EQ(e._backend_client, slot) << "the construction's client stays";
    EXPECT_EQ(e.history_inits, 0) << "no warm start yet";
    EXPECT_FALSE(e._warm_start_complete);
    EXPECT_TRUE(e.events_named("bot_started").empty());
    // The two texts exclude each other: the closed market prints the off-hours line, the open one
    // prints the waiting block.
    EXPECT_EQ(lines.contains(
                  "Market is closed. Bot will run off-hours scan to generate queued signals."),
              !c.market_open);
    EXPECT_EQ(lines.contains(waiting), c.market_open) << lines.text();
    EXPECT_FALSE(lines.contains("MODE: LIVE"));
  }
}

// Follows one engine through four times: started at 09:10 before the open, still without a trade
// at 09:50, completed at 10:07, and an ordinary cycle at 10:16.
TEST_F(Lifecycle, FirstCycleThatFindsATradeCompletesTheSkippedStartUp) {
  // Anything other than the orders request gets a 404.
  LoopbackHttpServer backend([](const HttpExchange& request) {
    if (request.path == "/orders") return HttpReply{.body = R"({"orders": []})"};
    return HttpReply{.status = 404, .body = "{}"};
  });
  clock->set(mon(9, 10));
  auto& e = make_scripted(scripted_options(config_with([&](ce::EngineConfig& c) {
    c.backend_url = backend.base_url();
    c.api_token = "secret-token";
  })));
  e.start();
  ASSERT_TRUE(e._startup_pending);

  // At 09:50 the first data batch is due, so the entry gets as far as the first-trade check. It
  // finds nothing, waits 30 seconds and leaves the start-up pending.
  clock->set(mon(9, 50));
  run(e.cycle_once());
  EXPECT_TRUE(console.contains("Waiting for today's first market trade..."));
  EXPECT_EQ(elapsed_since(mon(9, 50)), 30s);
  EXPECT_TRUE(e._startup_pending);
  EXPECT_TRUE(e.processed.empty());

  // From here on the history has trades. The first, at 09:52, is rounded down and puts the session
  // start at 09:45.
  e.trades["HBL"] = trades_between(mon(9, 52), mon(15, 0));
  clock->set(mon(10, 7));
  run(e.cycle_once());
  // One entry now does all of it in order: it completes the start-up, asks for queued orders
  // through the new client and processes the 10:00 slot.
  EXPECT_FALSE(e._startup_pending);
  EXPECT_TRUE(has_korvane(e));
  EXPECT_TRUE(e._warm_start_complete);
  EXPECT_EQ(e._session_start->isoformat(), mon(9, 45).isoformat());
  ASSERT_EQ(e.events_named("bot_started").size(), 1u);
  EXPECT_TRUE(console.contains("MODE: LIVE | Symbols: HBL | Interval: 15m"));
  EXPECT_TRUE(console.contains("✓ No queued orders found in backend for default"))
      << "the queued orders are asked through the new trading client";
  ASSERT_EQ(backend.request_count(), 1u);
  EXPECT_EQ(backend.requests()[0].path, "/orders");
  EXPECT_EQ(backend.requests()[0].header("x-trading-mode"), "live");
  ASSERT_EQ(e.processed.size(), 1u);
  EXPECT_EQ(e.processed[0].isoformat(), mon(10, 0).isoformat());

  // The next entry handles 10:15 and must not repeat the start-up, so the number of start events
  // stays at one.
  clock->set(mon(10, 16));
  run(e.cycle_once());
  EXPECT_EQ(e.events_named("bot_started").size(), 1u) << "completed once only";
  ASSERT_EQ(e.processed.size(), 2u);
  EXPECT_EQ(e.processed[1].isoformat(), mon(10, 15).isoformat());
}

// A stream start needs no first trade: the engine gets no history here and still starts
// completely. It prints its own banner and records no bot_started event.
TEST_F(Lifecycle, StreamStartPrintsTheLiveBannerAndPublishesTheInitialPortfolio) {
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "warm start" : "fresh start");
    platform::console::CaptureConsole lines;
    auto opts = scripted_options(config_with([&](ce::EngineConfig& c) { c.warm_start = warm; }));
    opts.data_service = std::make_shared<FakeStream>();
    auto& e = make_scripted(std::move(opts), {"HBL", "OGDC"});
    e.start();
    EXPECT_TRUE(e.is_running);
    // The start time itself, 10:07, not rounded down to the grid as in a cycle start with trades.
    EXPECT_EQ(e._last_cycle_close->isoformat(), mon(10, 7).isoformat());
    EXPECT_EQ(e._warm_start_complete, warm);
    EXPECT_EQ(e.history_inits, warm ? 1 : 0);
    // Published in both variants, whereas a fresh start in cycle mode leaves this to the run loop.
    EXPECT_EQ(e.initial_syncs, 1);
    EXPECT_TRUE(e.events_named("bot_started").empty());
    const std::string banner =
        "🚀 LIVE MODE: Initializing WebSocket streaming...\n   📡 Symbols: HBL, OGDC\n   ⏱️  Bar "
        "interval: 15 minutes\n   🔔 Strategy executes on bar close events\n";
    EXPECT_TRUE(lines.contains(banner)) << lines.text();
    EXPECT_EQ(lines.contains("✅ Warm start complete | Cash: 1,000,000 PKR | Equity: 1,000,000 PKR"),
              warm);
    EXPECT_EQ(lines.contains("💰 Starting fresh | Cash: 1,000,000 PKR"), !warm);
    EXPECT_TRUE(lines.contains("✅ WebSocket LIVE mode initialized. Waiting for bar close events..."));
  }
}

// Symbols are the caller's text: the "Symbols:" lines show them with an ESC or a direction
// override escaped, in both modes.
TEST_F(Lifecycle, SymbolsLinesShowTheCallersTextEscaped) {
  // The second literal is split because a hex escape takes in all hex digits that follow, and D
  // and C are hex digits. The first needs no split, as the bracket ends its escape.
  const std::vector<std::string> symbols = {"HB\x1b[2JL", "OG\xe2\x80\xae" "DC"};
  // The doubled backslashes make this the visible text of the escapes, not the control characters
  // themselves.
  const std::string shown = "HB\\x1b[2JL, OG\\u202eDC";
  {
    platform::console::CaptureConsole lines;
    auto opts = scripted_options();
    opts.data_service = std::make_shared<FakeStream>();
    auto& e = make_scripted(std::move(opts), symbols);
    e.start();
    EXPECT_TRUE(lines.contains("   📡 Symbols: " + shown + "\n")) << lines.text();
    EXPECT_FALSE(lines.contains("\x1b")) << lines.text();
  }
  {
    platform::console::CaptureConsole lines;
    auto& e = make_scripted(scripted_options(), symbols);
    // The mode line is printed only when a symbol has traded today. The history is filed under the
    // raw symbol, so the escaping affects the display and not the lookup.
    e.trades[symbols[0]] = trades_between(mon(9, 47), mon(10, 5));
    e.start();
    EXPECT_TRUE(lines.contains("MODE: LIVE | Symbols: " + shown + " | Interval: 15m")) << lines.text();
    EXPECT_FALSE(lines.contains("\xe2\x80\xae")) << lines.text();
  }
}

// ---- Run loop, cycle mode ----

std::vector<bool> repeat(bool value, int n) {
  // The parentheses matter: braces would make a list of the two values instead of n copies of one.
  return std::vector<bool>(static_cast<std::size_t>(n), value);
}
std::vector<bool> concat(std::initializer_list<std::vector<bool>> parts) {
  std::vector<bool> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Feeds the loop a list of successes and failures in place of real entries. It checks which
// entries ran, how long the loop paused, what number each failure was given and why the loop
// ended.
TEST_F(Lifecycle, CycleLoopStopsAtMaxCyclesOrAfterTenFailuresInARow) {
  struct Case {
    const char* name;
    // Without a value the run has no cycle limit, so the ten failures in a row are what ends it.
    std::optional<int> max_cycles;
    std::vector<bool> script;  // true: the entry fails
    std::size_t entries;
    int total_cycles;
    Duration paused;  // the waits between cycles take no time here
    // The number shown is the completed cycles plus one. As a failure completes nothing, the
    // number stays the same while failures repeat: after two successes, all ten failures are
    // reported as cycle 3.
    std::vector<int> failure_numbers;
    bool limit_hit;
  };
  // Expands pairs of number and repeat count: {{1, 9}, {2, 10}} becomes nine times 1, then ten
  // times 2.
  const auto numbers = [](std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int> out;
    for (const auto& [number, times] : runs) out.insert(out.end(), times, number);
    return out;
  };
  // The pauses follow from 5 seconds per failure, except the one that reaches the limit. Ten in a
  // row give 9 × 5 = 45 s. Nine failures, a success and ten more give 45 + 45 = 90 s.
  const Case cases[] = {
      {"max_cycles 0 still runs one entry", 0, {false, false}, 1, 1, 0s, {}, false},
      {"a failed entry does not count", 3, {false, true, false, false, false}, 4, 3, 5s, {2},
       false},
      {"ten failures in a row", std::nullopt, concat({repeat(false, 2), repeat(true, 10)}), 12, 2,
       45s, numbers({{3, 10}}), true},
      {"a success resets the count", std::nullopt,
       concat({repeat(true, 9), {false}, repeat(true, 10)}), 20, 1, 90s,
       numbers({{1, 9}, {2, 10}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console::CaptureConsole lines;
    const DateTime begin = sun(12);
    clock->set(begin);
    auto& e = make_scripted(scripted_options(config_with([](ce::EngineConfig& cfg) {
      // Without waits between cycles and without the revaluation task, the only virtual time left
      // is the pause after a failure.
      cfg.fast_sleep_seconds = 0.0;
      cfg.revaluation_interval = 0;
    })));
    e.cycle_script = c.script;
    run(e.run_forever(c.max_cycles));

    // The engine takes one item from its script per entry, so the items that are gone count the
    // entries.
    EXPECT_EQ(c.script.size() - e.cycle_script.size(), c.entries);
    EXPECT_EQ(elapsed_since(begin), c.paused) << "5 seconds after each failure but the last";
    std::vector<std::string> want_lines, failure_lines;
    for (int n : c.failure_numbers) want_lines.push_back(fmt::format("Cycle {} failed: boom", n));
    for (const auto& line : lines_of(lines.text())) {
      if (line.find(" failed: boom") != std::string::npos) failure_lines.push_back(line);
    }
    EXPECT_EQ(failure_lines, want_lines);
    const auto errors = e.events_named("cycle_error");
    // Stops here on a wrong count, because the loop below uses the same index for the events and
    // the expected lines.
    ASSERT_EQ(errors.size(), c.failure_numbers.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].message, want_lines[i]);
      EXPECT_EQ(errors[i].level, "error");
      EXPECT_EQ(errors[i].context, (Json{{"cycle", c.failure_numbers[i]}}));
    }
    EXPECT_EQ(lines.contains("Too many consecutive errors (10). Stopping."), c.limit_hit);
    const auto limit = e.events_named("cycle_error_limit");
    ASSERT_EQ(limit.size(), c.limit_hit ? 1u : 0u);
    if (c.limit_hit) {
      EXPECT_EQ(limit[0].context, (Json{{"consecutive_errors", 10}}));
    }
    if (c.max_cycles) {
      EXPECT_TRUE(lines.contains(fmt::format("Reached max_cycles ({}). Stopping.", *c.max_cycles)));
    }
    EXPECT_FALSE(e.is_running) << "the cycle loop ends with stop()";
    EXPECT_TRUE(lines.contains("Trading session stopped"));
    // The total leaves out failed entries. Under the limit of 3, the script with one failure needs
    // four entries and still reports 3.
    EXPECT_TRUE(lines.contains(fmt::format("Session ended. Total cycles: {}\n", c.total_cycles)))
        << lines.text();
  }
}

TEST_F(Lifecycle, HourlySummaryFollowsTheFirstCompletedEntry) {
  auto& e = make_scripted(scripted_options(config_with([](ce::EngineConfig& cfg) {
    // Ten minutes between entries: seven entries have six waits between them, so the seventh falls
    // 3600 seconds after the first.
    cfg.fast_sleep_seconds = 600.0;
    cfg.revaluation_interval = 0;
  })));
  // More items than the 7 + 6 entries of the two runs use.
  e.cycle_script = repeat(false, 20);
  clock->set(sun(12));
  // Entries end at 0, 600, ..., 4200 seconds: the one at 3600 prints the first summary.
  run(e.run_forever(7));
  EXPECT_EQ(e.hourly_summaries, 1);
  // Six entries span only 3000 seconds from the start of their own run, too short for another
  // summary.
  run(e.run_forever(6));
  EXPECT_EQ(e.hourly_summaries, 1) << "a new run starts a new reference";
}

// The signals are handled once before the loop begins, and only if the market can trade and
// something is queued. An open market whose first data batch is missing counts as not ready, as at
// 09:35.
TEST_F(Lifecycle, QueuedSignalsRunAtStartOnlyWhenTheMarketCanTrade) {
  struct Case {
    const char* name;
    DateTime now;
    bool queued;
    bool runs;
  } cases[] = {
      {"trading and signals waiting", mon(10, 7), true, true},
      {"trading, nothing waiting", mon(10, 7), false, false},
      {"first data batch not there yet", mon(9, 35), true, false},
      {"closed", sun(12), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console::CaptureConsole lines;
    clock->set(c.now);
    auto& e = make_scripted(scripted_options(config_with([](ce::EngineConfig& cfg) {
      cfg.fast_sleep_seconds = 0.0;
    })));
    if (c.queued) {
      e._queued_signals.push_back(ce::SignalSnapshot{.symbol = "HBL",
                                                     .side = "BUY",
                                                     .strategy_signal = "BUY",
                                                     .bias = "BUY",
                                                     .generated_at = mon(9, 0),
                                                     .signal_price = 100.0,
                                                     .vwap = 100.0,
                                                     .target_qty = 10});
    }
    // One scripted success takes the place of the real entry, so a recorded signal run comes from
    // the start of run_forever().
    e.cycle_script = {false};
    run(e.run_forever(1));
    EXPECT_EQ(lines.contains("Market is open on startup. Processing queued signals..."), c.runs);
    ASSERT_EQ(e.queued_signal_runs.size(), c.runs ? 1u : 0u);
    if (c.runs) {
      EXPECT_EQ(e.queued_signal_runs[0].isoformat(), c.now.isoformat());
    }
    // The same in all four cases: the loop publishes the portfolio at its start whether or not
    // there were signals to process.
    EXPECT_EQ(e.initial_syncs, 1);
  }
}

// The account listener needs an account id and must not be in local mode; revaluation needs an
// interval other than zero. The four cases switch these conditions one way or the other.
TEST_F(Lifecycle, TasksStartWithTheRunAndStopWithTheEngine) {
  LoopbackHttpServer backend([](const HttpExchange&) { return HttpReply{.body = "{}"}; });
  struct Case {
    const char* name;
    std::function<void(ce::EngineConfig&)> config;
    bool listener;
    bool revaluation;
  } cases[] = {
      {"backend account", [&](ce::EngineConfig& c) {
         c.backend_url = backend.base_url();
         c.api_token = "secret-token";
         c.account_id = "acct-1";
       }, true, true},
      {"local mode", [&](ce::EngineConfig& c) {
         c.backend_url = backend.base_url();
         c.api_token = "secret-token";
         c.account_id = "acct-1";
         c.local_mode = true;
       }, false, true},
      {"no account", [&](ce::EngineConfig& c) {
         c.backend_url = backend.base_url();
         c.api_token = "secret-token";
       }, false, true},
      {"revaluation off", [](ce::EngineConfig& c) { c.revaluation_interval = 0; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console::CaptureConsole lines;
    clock->set(sun(12));
    auto& e = make_scripted(scripted_options(config_with(c.config)));
    e.cycle_script = {false, false};
    // Ends the unlimited run after 10 virtual seconds, so that the state left behind by stop() can
    // be inspected.
    after(10s, [&e] { e.stop(); });
    run(e.run_forever());
    // The handles stay set after the stop, so they still tell which tasks had been started.
    EXPECT_EQ(static_cast<bool>(e._account_update_task), c.listener);
    EXPECT_EQ(static_cast<bool>(e._account_update_stop_event), c.listener);
    EXPECT_EQ(static_cast<bool>(e._revaluation_task), c.revaluation);
    if (c.listener) {
      EXPECT_EQ(e._account_update_task->name(), "stelvo-account-update-default");
      EXPECT_TRUE(e._account_update_stop_event->is_set());
    }
    EXPECT_EQ(lines.contains("⏹️ Stopped ACCOUNT_UPDATE listener"), c.listener);
    EXPECT_EQ(lines.contains("⚡ Started real-time portfolio revaluation (interval: 30s)"),
              c.revaluation);
    EXPECT_EQ(lines.contains("⏹️ Stopped real-time revaluation"), c.revaluation);
    // An io context that has finished a run must be restarted before it does more work. The poll
    // then runs what is ready without blocking, which lets the stopped tasks finish before done()
    // is checked.
    io.restart();
    io.poll();
    if (c.revaluation) {
      EXPECT_TRUE(e._revaluation_task->done());
    }
    if (c.listener) {
      EXPECT_TRUE(e._account_update_task->done());
    }
  }
}

// The weekly calendar has Monday and Tuesday sessions 09:30 to 15:30; the first data batch
// comes at 09:45.
TEST_F(Lifecycle, ARunAcrossTheNightTradesOnBothDays) {
  clock->set(mon(9, 50));
  auto& e = make_scripted(scripted_options());
  e.trades["HBL"] = trades_between(mon(9, 46), mon(15, 29));
  // Tuesday's first trade is at 09:52, which leads to the same 10:00 first slot as Monday's at
  // 09:46.
  const auto day_two = trades_between(tue(9, 52), tue(15, 29));
  e.trades["HBL"].insert(e.trades["HBL"].end(), day_two.begin(), day_two.end());
  // Ends the run from inside the Tuesday 10:30 slot, after three slots of the second day.
  e.on_process = [](ScriptedEngine& self, const DateTime& end) {
    if (end >= tue(10, 30)) self.stop();
  };
  // Bounds the run when day two never trades, so that fault fails instead of running on.
  after(tue(12, 0) - mon(9, 50), [&e] { e.stop(); });
  run(e.run_forever());

  std::vector<std::string> want;
  // Monday gives the 22 slots from 10:00 to 15:15, and Tuesday the three from 10:00 to 10:30.
  // Comparing the complete lists also catches a slot that is skipped, repeated or run during the
  // night.
  for (DateTime t = mon(10, 0); t <= mon(15, 15); t = t + 15min) want.push_back(t.isoformat());
  for (DateTime t = tue(10, 0); t <= tue(10, 30); t = t + 15min) want.push_back(t.isoformat());
  std::vector<std::string> got;
  for (const auto& t : e.processed) got.push_back(t.isoformat());
  EXPECT_EQ(got, want);
  EXPECT_NE(console.text().find("Market day changed. Resetting first trade tracking."),
            std::string::npos);
  // The session end must have moved to Tuesday; with Monday's value the second day would look
  // finished from the start.
  EXPECT_EQ(e._session_end->isoformat(), tue(15, 45).isoformat());
  EXPECT_EQ(common::datetime::date_isoformat(*e._today_date), "2025-01-07");
  EXPECT_EQ(e.off_hours_scans, 1) << "the scan at Monday's close, once";
  EXPECT_TRUE(console.contains("Session ended. Total cycles: "));
  EXPECT_FALSE(e.is_running);
}

TEST_F(Lifecycle, StopEndsALongWaitAtOnce) {
  struct Case {
    const char* name;
    DateTime now;  // the loop then waits an hour (closed) or until 10:15 (open)
  } cases[] = {{"closed market", sun(12)}, {"between cycles", mon(10, 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console::CaptureConsole lines;
    clock->set(c.now);
    auto& e = make_scripted(scripted_options());
    // The trades matter for the Monday case: at 10:01 the entry can process the 10:00 slot, and
    // the loop then waits for 10:15.
    e.trades["HBL"] = trades_between(mon(9, 47), mon(10, 0));
    after(10s, [&e] { e.stop(); });
    run(e.run_forever());
    // The loop must end at the moment of the stop, 10 seconds in, and not when the hour or the
    // quarter has run out.
    EXPECT_EQ(elapsed_since(c.now), 10s);
    EXPECT_FALSE(e.is_running);
    EXPECT_TRUE(lines.contains("Session ended. Total cycles: 1\n")) << lines.text();
  }
}

TEST_F(Lifecycle, CancellingTheRunEndsItCleanlyInBothLoops) {
  struct Case {
    const char* name;
    bool stream;
    DateTime now;
    const char* line;
  } cases[] = {
      {"cycle loop, waiting for the next cycle", false, sun(12),
       "Shutdown signal received. Stopping gracefully..."},
      {"stream loop, keeping alive", true, mon(10, 7), "Gracefully stopping WebSocket engine..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::console::CaptureConsole lines;
    clock->set(c.now);
    auto opts = scripted_options();
    auto stream = std::make_shared<FakeStream>();
    if (c.stream) opts.data_service = stream;
    auto& e = make_scripted(std::move(opts));
    auto task = async::Task::spawn(io.get_executor(), "run", e.run_forever());
    // The timer holds its own copy of the task handle, which refers to the same running task. The
    // lambda is mutable so that it may call cancel() on that copy.
    after(5s, [task]() mutable { task.cancel(); });
    // The join has to return normally, which shows that the loop handled the cancellation itself
    // and did not pass it on.
    run(task.join());
    EXPECT_TRUE(lines.contains(c.line)) << lines.text();
    EXPECT_EQ(elapsed_since(c.now), 5s);
    if (c.stream) {
      EXPECT_EQ(stream->call_count("stop"), 1u);
      EXPECT_TRUE(lines.contains("WebSocket connection closed"));
      EXPECT_TRUE(e.is_running) << "the stream loop leaves stop() to its caller";
      // The stream loop has closed the connection but left the engine running, so the test shuts
      // it down itself.
      e.stop();
    } else {
      EXPECT_FALSE(e.is_running);
      EXPECT_TRUE(lines.contains("Session ended. Total cycles: 1"));
    }
  }
}

// ---- Run loop, stream mode ----

TEST_F(Lifecycle, StreamLoopKeepsAliveWithStatusLinesUntilStopped) {
  for (bool prices : {false, true}) {
    SCOPED_TRACE(prices ? "with prices" : "no prices yet");
    platform::console::CaptureConsole lines;
    clock->set(mon(10, 7));
    auto stream = std::make_shared<FakeStream>();
    // One of the two subscribed symbols has a price, so the status line must count 1 and not 2.
    if (prices) stream->latest_prices["HBL"] = 101.0;
    auto opts = scripted_options();
    opts.data_service = stream;
    auto& e = make_scripted(std::move(opts), {"HBL", "OGDC"});
    // Status lines are due at 30 and 60 seconds. Stopping at 65 gives exactly two and also shows
    // that the loop does not sit out its third interval.
    after(65s, [&e] { e.stop(); });
    run(e.run_forever(1));

    EXPECT_EQ(elapsed_since(mon(10, 7)), 65s) << "max_cycles has no effect; stop ends at once";
    EXPECT_EQ(stream->call_count("start"), 1u);
    EXPECT_EQ(stream->call_count("stop"), 1u);
    EXPECT_EQ(stream->bar_close_callbacks(), 1u);
    EXPECT_EQ(stream->raw_tick_callbacks(), 1u);
    EXPECT_EQ(e.seeded_evaluations, 1);
    EXPECT_EQ(e.revaluation_tasks, 1);
    EXPECT_TRUE(lines.contains("📊 Subscribed to 2 symbol(s): HBL, OGDC"));
    EXPECT_TRUE(lines.contains("🚫 Live prices come from backend WS only (no direct Brindle "
                               "socket)\n\n💡 Waiting for ticks and bar close events..."));
    const std::string status =
        prices ? "💓 WebSocket active | 1 symbol(s) with price data | Waiting for bar close..."
               : "💓 WebSocket active | Waiting for ticks... (market may be closed)";
    std::size_t count = 0;
    // Counts lines that match as a whole, so a status line with any other text does not add to the
    // number.
    for (const auto& line : lines_of(lines.text())) count += line == status ? 1 : 0;
    EXPECT_EQ(count, 2u) << "one status line per 30 seconds";
    EXPECT_TRUE(lines.contains("WebSocket connection closed"));
    EXPECT_FALSE(lines.contains("Session ended. Total cycles"));
  }
}

TEST_F(Lifecycle, StreamLoopStopsTheProviderAndPassesOnAConnectionFailure) {
  // The first start is not tried again: a stream that cannot be opened at all ends the run.
  clock->set(mon(10, 7));
  auto stream = std::make_shared<FakeStream>();
  // The failure is set for the method named "start", so the provider's stop() still works and can
  // be counted below.
  stream->set_failure("start", std::make_exception_ptr(platform::errors::ConnectionError(
                                   "Failed to start WebSocket shards: refused")));
  auto opts = scripted_options();
  opts.data_service = stream;
  auto& e = make_scripted(std::move(opts));
  EXPECT_THROW(run(e.run_forever()), platform::errors::ConnectionError);
  EXPECT_TRUE(console.contains(
      "❌ WebSocket connection failed: Failed to start WebSocket shards: refused\nLIVE mode "
      "requires WebSocket connection. Stopping.\nWebSocket connection closed\n"))
      << console.text();
  EXPECT_EQ(stream->call_count("start"), 1u);
  // The provider is stopped although its start failed, so nothing it may have opened is left
  // behind.
  EXPECT_EQ(stream->call_count("stop"), 1u);
  EXPECT_EQ(elapsed_since(mon(10, 7)), 0s);
  EXPECT_FALSE(console.contains("✅ WebSocket connection established successfully"));
  e.stop();

  // The number of restarts is an option of at least one.
  auto zero = scripted_options();
  zero.data_service = std::make_shared<FakeStream>();
  // The limits are checked when the engine is built, so the exception comes from make_scripted()
  // and no run is needed.
  zero.stream_start_attempts = 0;
  try {
    make_scripted(std::move(zero));
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "stream_start_attempts must be at least 1, got 0");
  }
  // So is the data-silence time, which is longer than zero.
  const struct {
    // The second value checks the wording for a fraction: -1500 ms is reported as -1.5 seconds.
    common::datetime::Duration silence;
    const char* message;
  } silences[] = {
      {0s, "stream_data_silence must be longer than zero, got 0 seconds"},
      {-1500ms, "stream_data_silence must be longer than zero, got -1.5 seconds"},
  };
  for (const auto& c : silences) {
    auto opts = scripted_options();
    opts.data_service = std::make_shared<FakeStream>();
    opts.stream_data_silence = c.silence;
    try {
      make_scripted(std::move(opts));
      // Records the failure and lets the loop go on to the next value; FAIL() would leave the test
      // here.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  EXPECT_EQ(ce::TradingEngineOptions{}.stream_data_silence, 120s);
}

// A lost stream is started again with the back-off, which a successful start resets; only
// the configured number of failed starts in a row ends the run.
TEST_F(Lifecycle, ALostStreamIsStartedAgainWithTheBackOff) {
  clock->set(mon(10, 7));
  auto stream = std::make_shared<FakeStream>();
  auto opts = scripted_options();
  opts.data_service = stream;
  // Three failed starts in a row end the run. The pauses double from 1 s to 2 s and 4 s, and a
  // successful start sets both the count and the pause back.
  opts.stream_start_attempts = 3;
  auto& e = make_scripted(std::move(opts));
  const auto refused = std::make_exception_ptr(platform::errors::ConnectionError("refused"));
  // At 10 s the stream drops and comes back at the first start; at 20 s it drops and the
  // next start fails once; at 40 s it drops for good.
  after(10s, [&] { stream->connected = false; });
  after(20s, [&] {
    stream->connected = false;
    stream->set_failure("start", refused);
  });
  // Falls between the start that fails at 21 s and the next try at 23 s, so that try succeeds.
  after(22500ms, [&] { stream->set_failure("start", nullptr); });
  after(40s, [&] {
    stream->connected = false;
    stream->set_failure("start", refused);
  });
  EXPECT_THROW(run(e.run_forever()), platform::errors::ConnectionError);

  const std::string lost = "❌ WebSocket stream lost: the backend market stream is no longer connected\n";
  EXPECT_TRUE(console.contains(lost + "🔄 Restarting the market stream in 1.0s\n"
                               "✅ WebSocket connection re-established. Streaming market data...\n"))
      << console.text();
  EXPECT_TRUE(console.contains(
      lost + "🔄 Restarting the market stream in 1.0s\n"
             "⚠️ Market stream start failed (1 of 3 attempts): refused. Starting again in 2.0s\n"
             "✅ WebSocket connection re-established. Streaming market data...\n"))
      << "a successful start resets the back-off\n" << console.text();
  // After the drop at 40 s the starts at 41, 43 and 47 s all fail. The third reaches the limit, so
  // it gives the final error in place of another "Starting again" line.
  EXPECT_TRUE(console.contains(
      lost + "🔄 Restarting the market stream in 1.0s\n"
             "⚠️ Market stream start failed (1 of 3 attempts): refused. Starting again in 2.0s\n"
             "⚠️ Market stream start failed (2 of 3 attempts): refused. Starting again in 4.0s\n"
             "❌ WebSocket connection failed: refused\n"))
      << console.text();
  // 1 first start, 1 after the first loss, 2 after the second, 3 after the last.
  EXPECT_EQ(stream->call_count("start"), 7u);
  // The callbacks, the seeded evaluation and the revaluation task belong to the run and not to one
  // connection. Repeating them after a restart would, for example, handle a bar close twice.
  EXPECT_EQ(stream->bar_close_callbacks(), 1u) << "callbacks are given once and kept";
  EXPECT_EQ(e.seeded_evaluations, 1);
  EXPECT_EQ(e.revaluation_tasks, 1);
  EXPECT_EQ(elapsed_since(mon(10, 7)), 40s + 1s + 2s + 4s);
  e.stop();
}

TEST_F(Lifecycle, AStopDuringTheBackOffEndsTheStreamLoopAtOnce) {
  clock->set(mon(10, 7));
  auto stream = std::make_shared<FakeStream>();
  auto opts = scripted_options();
  opts.data_service = stream;
  auto& e = make_scripted(std::move(opts));
  // After this loss the starts at 6 s and 8 s fail, and the next would come at 12 s. The stop at 9
  // s therefore falls into a pause, with three starts made in all.
  after(5s, [&] {
    stream->connected = false;
    stream->set_failure("start", std::make_exception_ptr(platform::errors::ConnectionError("refused")));
  });
  after(9s, [&e] { e.stop(); });  // inside the 4 s pause after the second failed start
  // Returns without an exception: a stop during the back-off is an ordinary end, not a connection
  // failure.
  run(e.run_forever());
  EXPECT_EQ(elapsed_since(mon(10, 7)), 9s);
  EXPECT_EQ(stream->call_count("start"), 3u);
  EXPECT_TRUE(console.contains("WebSocket connection closed"));
  EXPECT_FALSE(console.contains("LIVE mode requires WebSocket connection"));
}

// ---- Shut-down ----

TEST_F(Lifecycle, StopBeforeStartDoesNothing) {
  auto& e = make_scripted(scripted_options());
  const std::string before = console.text();
  e.stop();
  EXPECT_EQ(console.text(), before);
  // No account file may appear, since an engine that never ran has nothing to save.
  EXPECT_FALSE(fs::exists(e.account_manager->account_file()));
}

TEST_F(Lifecycle, StopSavesTheAccountEndsTheSessionAndClosesTelemetryOnce) {
  auto& e = make_scripted(scripted_options());
  auto sink = std::make_shared<RecordingTelemetry>();
  // Replaces the telemetry with a recorder that counts how often it is closed.
  e._telemetry = sink;
  e.trades["HBL"] = trades_between(mon(9, 47), mon(10, 0));
  e.start();
  // Leaves an open position of 100 shares, so that the saved account has a quantity and an average
  // cost to compare, not just cash.
  e.portfolio->record_trade(
      {.ts = mon(10, 0), .symbol = "HBL", .side = "BUY", .quantity = 100, .price = 100.0});
  e.metrics_history.push_back(Json::object());

  platform::console::CaptureConsole lines;
  e.stop();
  EXPECT_FALSE(e.is_running);
  EXPECT_EQ(e.session_summaries, 1);
  EXPECT_EQ(sink->closes, 1);
  // The keeper still gives out the session after it has ended, now with an end time, so its id can
  // be read after stop().
  const auto session_id = e.session_keeper->current_session()->session_id;
  EXPECT_TRUE(lines.contains("Trading session stopped\nSession ended: " + session_id + "\n"))
      << lines.text();
  EXPECT_TRUE(e.session_keeper->current_session()->end_time.has_value());
  ASSERT_EQ(e.events_named("bot_stopped").size(), 1u);
  EXPECT_EQ(e.events_named("bot_stopped")[0].message, "Paper trading engine stopped");

  const auto saved = e.account_manager->load_account();
  ASSERT_TRUE(saved);
  const auto summary = e.portfolio->get_summary();
  // Cash is compared to within half a hundredth, while the average cost of the position must agree
  // far more closely.
  EXPECT_NEAR(saved->cash, summary.cash, 0.005);
  EXPECT_EQ(saved->positions["HBL"]["qty"], 100);
  EXPECT_NEAR(saved->positions["HBL"]["avg_cost"].get<double>(), summary.positions[0].avg_cost,
              1e-9);

  const std::string after_first = lines.text();
  // The first stop has cleared is_running, so this call must neither print again nor close the
  // telemetry twice.
  e.stop();
  EXPECT_EQ(lines.text(), after_first) << "a second stop prints nothing";
  EXPECT_EQ(sink->closes, 1);
}

// Regression: a failing summary block used to end shut-down before the session end, the
// account save and the telemetry close, and a second stop could not make up for them.
TEST_F(Lifecycle, StopFinishesItsWorkWhenTheSummaryOrTheCloseFails) {
  auto& e = make_scripted(scripted_options());
  auto sink = std::make_shared<RecordingTelemetry>();
  // Two steps of the shut-down fail in the same call, the summary and the telemetry close. The
  // steps between them, ending the session and saving the account, must still be done.
  sink->close_fails = true;
  e._telemetry = sink;
  e.session_summary_fails = true;
  e.metrics_history.push_back(Json::object());
  // Set directly, since start() is not needed: the keeper already has an open session, and stop()
  // asks only for a running engine.
  e.is_running = true;

  platform::console::CaptureConsole lines;
  EXPECT_NO_THROW(e.stop());
  EXPECT_TRUE(lines.contains("Warning: Could not print session summary: summary block broke"));
  EXPECT_TRUE(lines.contains("Session ended: "));
  EXPECT_TRUE(e.session_keeper->current_session()->end_time.has_value());
  EXPECT_TRUE(e.account_manager->load_account().has_value());
  EXPECT_EQ(sink->closes, 1);
  EXPECT_FALSE(lines.contains("sink is gone")) << "a failed close is silent";
}

}  // namespace
// ---- Early stops and failed start-ups ----

TEST_F(Lifecycle, AStopDuringTheFirstCycleEntryEndsTheRunAtOnce) {
  clock->set(mon(10, 1));
  auto& e = make_scripted(scripted_options());
  e.trades["HBL"] = trades_between(mon(9, 47), mon(10, 0));
  // The stop comes from inside the entry, before the loop has begun to wait. The loop must
  // therefore look at the running flag before it sleeps, or it would wait from 10:01 to 10:15.
  e.on_process = [](ScriptedEngine& self, const DateTime&) { self.stop(); };
  after(1h, [&e] { e.stop(); });  // bounds the run should the stop be missed
  run(e.run_forever());
  EXPECT_EQ(elapsed_since(mon(10, 1)), 0s) << "no wait for the 10:15 cycle";
  EXPECT_EQ(e.processed.size(), 1u);
  EXPECT_FALSE(e.is_running);
  // The entry that asked for the stop still counts as a completed cycle.
  EXPECT_TRUE(console.contains("Session ended. Total cycles: 1\n"));
}

TEST_F(Lifecycle, AWarmStartDeferredToTheFirstTradeFailsTheRunWhenItHasNoClient) {
  clock->set(mon(9, 50));
  // Plain http to another machine: the client refuses to carry the token there.
  auto& e = make_scripted(scripted_options(config_with([&](ce::EngineConfig& c) {
    c.backend_url = "http://example.com";
    c.api_token = "secret-token";
    c.local_mode = true;
    c.warm_start = true;
  })));
  // At 09:50 today's first trade has not happened yet, so the start is deferred and the missing
  // client shows up only in a later entry, once the clock has passed 09:52.
  e.trades["HBL"] = trades_between(mon(9, 52), mon(15, 0));
  after(1h, [&e] { e.stop(); });  // bounds the run should the failure be retried
  try {
    run(e.run_forever());
    FAIL() << "the run went on";
  } catch (const ce::StartupError& err) {
    EXPECT_EQ(std::string(err.what()).rfind(
                  "Warm start requires backend connection but initialization failed: ", 0),
              0u)
        << err.what();
  }
  EXPECT_LT(elapsed_since(mon(9, 50)), 1h) << "failed at the first entry with a trade";
  EXPECT_FALSE(console.contains("Cycle 1 failed"));
  EXPECT_TRUE(e.events_named("cycle_error").empty());
  EXPECT_FALSE(e.is_running);
  EXPECT_TRUE(e.processed.empty());
}

// Separates two kinds of exception in the search for a first trade. A failed history request
// counts as "no trade yet", while a std::logic_error points to a programming fault and has to
// reach the caller.
TEST_F(Lifecycle, TheFirstTradeProbeLetsFaultsOfTheProgramThrough) {
  clock->set(mon(10, 7));
  auto& e = make_scripted(scripted_options(), {"HBL", "OGDC"});
  e.trades["HBL"] = trades_between(mon(9, 47), mon(10, 0));
  // HBL has trades, but its request fails, so they cannot answer the search and OGDC's fault has
  // to come through.
  e.failing_history = {"HBL"};
  e.faulty_history = {"OGDC"};
  EXPECT_THROW(e.start(), std::logic_error);

  // A data-service failure alone still means "no trade yet".
  auto& quiet = make_scripted(scripted_options(), {"HBL", "OGDC"});
  quiet.failing_history = {"HBL", "OGDC"};
  quiet.start();
  EXPECT_TRUE(quiet._startup_pending);
  // The probe of a deferred start-up passes a fault on as well.
  quiet.failing_history.clear();
  // The engine is still pending here, so cycle_once() repeats the search and meets the fault on
  // that path.
  quiet.faulty_history = {"OGDC"};
  EXPECT_THROW(run(quiet.cycle_once()), std::logic_error);
}

}  // namespace stelvo::test::engine::life
