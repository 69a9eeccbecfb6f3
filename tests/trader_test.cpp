/*
 * Drives the Trader facade through construction with its cycle check, strategy resolution, user
 * ids, the dashboard handle, the plan for a paper run, the run itself and backtests. The tests
 * read the facade's underscore-named members directly, and recording fakes turn hook and dashboard
 * calls into lists of strings, so the order of calls can be compared. Environment variables,
 * settings and the working directory belong to the whole process, so guard objects and fixtures
 * set them up before a Trader is built. Configuration tests stop at _prepare_sim_trading, which
 * gives a plan without a running loop, while run tests go on to an io_context or to the blocking
 * run_sim_trading. Backtest tests use CSV files of a few rows, so that fills and cash can be
 * worked out by hand.
 */
#include "stelvo/trader.hpp"

#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"
#include "stelvo/platform/backtest_engine.hpp"

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/async.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/strategy_bridge.hpp"
#include "support/fake_data_service.hpp"
#include "support/fake_stream_feed.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_server.hpp"

namespace stelvo::trader {
namespace {

using platform::settings::ScopedSettings;
using platform::settings::Settings;
using test::ScopedEnv;
using ::testing::HasSubstr;

// An internal strategy for tests that are about the facade and not about trades: it returns the
// frame made from the bars and sets no signal in it. Deriving from BaseStrategy, not from
// Strategy, means that the facade uses it directly, without bridge or hooks.
class HoldStrategy : public BaseStrategy {
 public:
  platform::frames::SignalFrame generate_signals(const platform::frames::BarFrame& table) override {
    return platform::frames::SignalFrame::from_bars(table);
  }
};

// A user strategy that notes its start and end hooks in the order they arrive. Tests compare the
// whole list, so a hook that runs twice, is left out or comes out of order shows up as a
// difference.
class RecordingStrategy : public Strategy {
 public:
  explicit RecordingStrategy(std::vector<std::string> symbols = {}) : Strategy(std::move(symbols)) {}
  void on_start() override {
    // The call is noted before the throw, so a hook that fails still appears in the list; the
    // other order would make a failed hook look like one that was not called.
    calls.push_back("on_start");
    if (fail_start) throw std::runtime_error("start broke");
  }
  void on_end() override {
    calls.push_back("on_end");
    if (fail_end) throw std::runtime_error("end broke");
  }
  std::vector<std::string> calls;
  // Both switches are read when the hook runs. Since the facade calls on_start while it is being
  // built, fail_start has to be set before the Trader is constructed; fail_end may be set up to
  // the end of the run.
  bool fail_start = false;
  bool fail_end = false;
};

// Builds a settings object holding just the two values these tests vary. An empty alignment is
// passed on as empty, which differs from 0: the cycle table accepts one minute under 0 but refuses
// 14 minutes when the alignment is empty.
std::shared_ptr<Settings> settings_with(std::optional<int> alignment,
                                        std::optional<std::string> backend_url = std::nullopt) {
  auto s = std::make_shared<Settings>();
  s->alignment_minutes = alignment;
  s->backend_url = std::move(backend_url);
  return s;
}

// The conversion to a BaseStrategy pointer picks the internal form of StrategyArg, the one that
// gets no bridge. Each call makes a new object, so two facades in one test share no strategy.
StrategyArg hold() { return std::shared_ptr<BaseStrategy>(std::make_shared<HoldStrategy>()); }

// The environment a facade reads, cleared so the host's variables do not leak in.
struct CleanEnv {
  // Declared as a member so that the changes last as long as the CleanEnv object. Tests go on to
  // use it for their own variables, and it must be built before the Trader because construction
  // already reads the fast-cycle switch.
  ScopedEnv env;
  CleanEnv() {
    env.unset("KORVANE_ALLOW_FAST_CYCLE");
    env.unset("STELVO_API_KEY_ID");
    env.unset("KORVANE_ACCOUNT_SALT");
  }
};

// ---- Construction and the cycle check ----

TEST(TraderConstruction, UpperCasesSymbolsKeepsOrderAndBuildsTheConfigRecord) {
  // Construction is covered down to the exact text of the config record. Upper-casing is the sole
  // change made to a symbol: " ogdc" becomes " OGDC" with its blank kept, and so stays a separate
  // entry beside "OGDC".
  CleanEnv clean;
  Json extra = Json::object();
  extra["commission_pct_notional"] = 0.002;
  Trader t(hold(), {"ogdc", "Hbl", " ogdc"},
           TraderOptions{.cycle_minutes = 30, .initial_cash = 500000.0, .bot_id = "b1", .extra = extra});
  EXPECT_EQ(t.symbols, (std::vector<std::string>{"OGDC", "HBL", " OGDC"}));
  EXPECT_EQ(t.bot_id, "b1");
  // Comparing the dumped text fixes the key order as well as the values. position_notional was not
  // passed, so 100000.0 is the facade's default, and the entry from extra comes after the named
  // options.
  EXPECT_EQ(t._config.dump(),
            R"({"cycle_minutes":30,"initial_cash":500000.0,"position_notional":100000.0,)"
            R"("commission_pct_notional":0.002})");
  EXPECT_EQ(t._strategy_instance, nullptr) << "an internal strategy has no user hooks";
  EXPECT_NE(t._strategy, nullptr);
  EXPECT_EQ(t._engine, nullptr);
  EXPECT_EQ(t._dashboard_handle, nullptr);

  // An empty symbol list is accepted at construction, and an initial cash that was not given is
  // kept in the record as null, not left out or set to zero.
  Trader empty(hold(), {});
  EXPECT_TRUE(empty.symbols.empty());
  EXPECT_EQ(empty.bot_id, "default");
  EXPECT_TRUE(empty._config["initial_cash"].is_null());
}

// Pairs the alignment with the fast-cycle switch. With alignment 15 and no switch, 15 passes and
// 14 is refused; "1", "TRUE" and "Yes" let 14 through, so letter case does not matter. " 1" fails
// because blanks are not trimmed, and "on" is not among the accepted words. Alignment 0 still
// leaves a floor of one minute, and an empty alignment refuses 14 but accepts 60.
TEST(TraderConstruction, CycleCheckTable) {
  struct Case {
    std::optional<int> alignment;
    std::optional<std::string> fast;
    int cycle;
    bool accepted;
  };
  const Case cases[] = {
      {15, std::nullopt, 15, true},   {15, std::nullopt, 14, false}, {15, "TRUE", 14, true},
      {15, "Yes", 14, true},          {15, "1", 14, true},           {15, " 1", 14, false},
      {15, "on", 14, false},          {15, "0", 14, false},          {0, std::nullopt, 1, true},
      {0, std::nullopt, 0, false},    {std::nullopt, std::nullopt, 14, false},
      {std::nullopt, std::nullopt, 60, true},
      // A fast-cycle switch never lets a cycle below one minute through.
      {15, "1", 0, false},            {15, "yes", -5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "alignment " << c.alignment.value_or(-1) << " fast '"
                                      << c.fast.value_or("<unset>") << "' cycle " << c.cycle);
    // The environment and the settings must both be in place before the Trader below is built,
    // since the check runs in its constructor. Making them inside the loop gives each row a fresh
    // pair, so a switch set for one row does not reach the next.
    CleanEnv clean;
    clean.env.set("KORVANE_ALLOW_FAST_CYCLE", c.fast);
    ScopedSettings scoped(settings_with(c.alignment));
    if (c.accepted) {
      EXPECT_NO_THROW(Trader(hold(), {"HBL"}, TraderOptions{.cycle_minutes = c.cycle}));
    } else {
      EXPECT_THROW(Trader(hold(), {"HBL"}, TraderOptions{.cycle_minutes = c.cycle}),
                   std::invalid_argument);
    }
  }
  CleanEnv clean;
  ScopedSettings scoped(settings_with(15));
  // The table checks just the type of the exception; this part holds the full text, with the
  // refused cycle, the interval and the variable that lifts the limit. FAIL() is reached if the
  // constructor accepts 14, and it ends the test.
  try {
    Trader(hold(), {"HBL"}, TraderOptions{.cycle_minutes = 14});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "cycle_minutes=14 is shorter than the PSX bar interval (15m). Set "
                 "KORVANE_ALLOW_FAST_CYCLE=1 if you really need sub-interval testing.");
  }
}

TEST(TraderConstruction, UserStrategyHooks) {
  CleanEnv clean;
  ScopedSettings scoped(settings_with(15));
  // A refused cycle runs no hook.
  auto refused = std::make_shared<RecordingStrategy>(std::vector<std::string>{"hbl"});
  // Five minutes is below the alignment of 15. The empty call list afterwards proves that the
  // check comes before the start hook, so a refused facade leaves no half-started strategy behind.
  EXPECT_THROW(Trader(refused, {"HBL"}, TraderOptions{.cycle_minutes = 5}), std::invalid_argument);
  EXPECT_TRUE(refused->calls.empty());

  // The instance is used as passed (its own symbols untouched) and started once.
  auto user = std::make_shared<RecordingStrategy>(std::vector<std::string>{"hbl"});
  Trader t(user, {"ogdc"});
  EXPECT_EQ(t._strategy_instance, user);
  EXPECT_EQ(user->symbols(), std::vector<std::string>{"hbl"});
  EXPECT_EQ(user->calls, std::vector<std::string>{"on_start"});

  // A failing start hook leaves a whole facade and one warning naming hook and error.
  test::LogCapture log("stelvo.trader");
  // The exception from on_start does not leave the constructor: the facade keeps the instance and
  // its bridge and writes a warning instead. The capture is created after the Trader above, so the
  // single line counted below belongs to this one.
  auto failing = std::make_shared<RecordingStrategy>();
  failing->fail_start = true;
  Trader still(failing, {"HBL"});
  EXPECT_EQ(still._strategy_instance, failing);
  ASSERT_NE(still._bridge, nullptr) << "the bridge is in place all the same";
  EXPECT_EQ(still._bridge->user_strategy, failing);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("on_start"));
  EXPECT_THAT(lines[0], HasSubstr("start broke"));
}

// ---- Strategy resolution ----

// A class value of RecordingStrategy, built with the named option "symbols" only.
StrategyClass recording_class() {
  // Packs a factory together with the class name, so the facade can create the instance itself and
  // choose the symbols. The factory gets its arguments by name and moves the parsed list into the
  // new strategy.
  return strategy_import::strategy_class<RecordingStrategy>(
      "RecordingStrategy", [](const strategy_import::Kwargs& kwargs) {
        strategy_import::KwargReader args(kwargs, "RecordingStrategy");
        auto symbols = args.get_texts("symbols");
        args.finish();
        return std::make_shared<RecordingStrategy>(std::move(symbols));
      });
}

// Turns a refusal into its text, so one expression can compare whole messages. If the call is
// accepted, the result is "<accepted>", which matches none of the expected messages and so shows
// in the failure output what happened. An exception outside std::exception passes through.
std::string refusal(const std::function<void()>& build) {
  try {
    build();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<accepted>";
}

// Covers the forms a strategy argument can take: an internal object, a user object, a class, a
// built-in name, a plug-in file and a dotted module path. User strategies end up behind a bridge,
// with _strategy and _bridge the same object; internal ones leave _bridge and _strategy_instance
// null. A strategy that arrives as an object keeps its own symbols, whereas one the facade builds
// receives the facade's upper-cased list.
TEST(TraderStrategy, ResolutionTable) {
  CleanEnv clean;
  ScopedSettings scoped(settings_with(15));
  const std::string plugins = STELVO_TEST_PLUGIN_DIR;

  // An internal strategy: used as it is, no bridge.
  auto base = std::make_shared<HoldStrategy>();
  Trader internal(std::shared_ptr<BaseStrategy>(base), {"HBL"});
  EXPECT_EQ(internal._strategy, base);
  EXPECT_EQ(internal._bridge, nullptr);
  EXPECT_EQ(internal._strategy_instance, nullptr);

  // A user strategy object: as passed, started, wrapped; the bridge is what engines get.
  auto user = std::make_shared<RecordingStrategy>(std::vector<std::string>{"hbl"});
  Trader wrapped(user, {"ogdc"});
  ASSERT_NE(wrapped._bridge, nullptr);
  EXPECT_EQ(wrapped._bridge->user_strategy, user);
  EXPECT_EQ(wrapped._strategy, wrapped._bridge);
  EXPECT_EQ(wrapped._bridge->portfolio_service, nullptr) << "no portfolio before a run";
  EXPECT_EQ(user->symbols(), std::vector<std::string>{"hbl"}) << "its own symbols untouched";

  // A Strategy class: built with the facade's upper-cased symbols, then started.
  Trader from_class(recording_class(), {"ogdc", "Hbl"});
  // The facade holds the instance as a plain Strategy pointer, so the cast is needed to reach the
  // recorded calls. It gives null for another class, which the assertion stops on before the
  // pointer is used.
  auto built = std::dynamic_pointer_cast<RecordingStrategy>(from_class._strategy_instance);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->symbols(), (std::vector<std::string>{"OGDC", "HBL"}));
  EXPECT_EQ(built->calls, std::vector<std::string>{"on_start"});
  EXPECT_EQ(from_class._bridge->user_strategy, built);

  // A built-in name, in any letter case: the registry's class, no bridge.
  Trader builtin(std::string("SMA_Momentum"), {"HBL"});
  ASSERT_NE(builtin._strategy, nullptr);
  EXPECT_EQ(builtin._strategy->class_name(), "SMAMomentumStrategy");
  EXPECT_EQ(builtin._bridge, nullptr);

  // A plug-in file: a user strategy built with the facade's symbols, bridged.
  Trader from_file(plugins + "/one_class.so", {"hbl"});
  ASSERT_NE(from_file._strategy_instance, nullptr);
  EXPECT_EQ(from_file._strategy_instance->symbols(), std::vector<std::string>{"HBL"});
  EXPECT_NE(from_file._bridge, nullptr);

  // A dotted module path from the strategy search path.
  clean.env.set("STELVO_STRATEGY_PATH", plugins);
  // The part before the dot is the plug-in's file name without its ending, looked up in the
  // directory set just above, and the part after it is the class to take. The variable has to be
  // set before this line because the lookup happens during construction.
  Trader from_module(std::string("one_class.MyStrategy"), {"ogdc"});
  ASSERT_NE(from_module._strategy_instance, nullptr);
  EXPECT_EQ(from_module._strategy_instance->symbols(), std::vector<std::string>{"OGDC"});

  // Refusals: the loader's messages pass unchanged; what no engine can drive is refused.
  EXPECT_THAT(refusal([] { Trader(std::string("nope"), {"HBL"}); }),
              HasSubstr("Strategy 'nope' not found. Available built-in strategies: ['sma_momentum', "));
  // HoldStrategy is fine as an object but refused as a class: the facade builds instances just for
  // classes derived from Strategy. The whole message is compared because it tells the caller which
  // forms work.
  EXPECT_EQ(refusal([] {
              Trader(strategy_import::strategy_class<HoldStrategy>(
                         "HoldStrategy", [](const strategy_import::Kwargs&) {
                           return std::make_shared<HoldStrategy>();
                         }),
                     {"HBL"});
            }),
            "Invalid strategy type: class HoldStrategy (only a class derived from Strategy is "
            "built here)");
  EXPECT_EQ(refusal([] { Trader(std::string("neither.Helper"), {"HBL"}); }),
            "Invalid strategy type: Helper (neither a Strategy nor a BaseStrategy)");
  // A typed null pointer selects the user-strategy form, so it gets through overload resolution
  // and has to be caught at run time.
  EXPECT_EQ(refusal([] { Trader(std::shared_ptr<Strategy>(), {"HBL"}); }),
            "Invalid strategy type: a null Strategy");
  // A refused cycle comes before the strategy is loaded.
  EXPECT_THAT(refusal([] { Trader(std::string("nope"), {"HBL"}, TraderOptions{.cycle_minutes = 5}); }),
              HasSubstr("cycle_minutes=5 is shorter"));
}

// ---- User id ----

TEST(TraderUserId, SixteenHexDigitsOfTheSaltedDigest) {
  // The id is the first 16 hex digits, or 8 bytes, of a SHA-1 over bot id, token and salt joined
  // by colons. The expected strings are fixed values: if the joining, the order or the length
  // changed, existing bots would get different ids.
  CleanEnv clean;
  Trader t(hold(), {"HBL"}, TraderOptions{.bot_id = "bot-1"});
  // SHA-1("bot-1:tok-abc:") begins b8ed237583c1ccb7.
  EXPECT_EQ(t._compute_user_id("tok-abc"), "b8ed237583c1ccb7");
  EXPECT_EQ(t._compute_user_id("tok-abc"), "b8ed237583c1ccb7") << "stable";
  // The same Trader is used while the environment changes, which shows that the salt is read on
  // each call and not kept from construction. An empty salt gives the same digest input as a
  // missing one, "bot-1:tok-abc:".
  clean.env.set("KORVANE_ACCOUNT_SALT", "");
  EXPECT_EQ(t._compute_user_id("tok-abc"), "b8ed237583c1ccb7") << "empty salt as unset";
  clean.env.set("KORVANE_ACCOUNT_SALT", "pepper");
  EXPECT_EQ(t._compute_user_id("tok-abc"), "7d49bff81fe0acec");
  clean.env.unset("KORVANE_ACCOUNT_SALT");
  EXPECT_NE(t._compute_user_id("tok-abd"), "b8ed237583c1ccb7");
  // bot_id is also read at the time of the call, so changing the field afterwards changes the id.
  t.bot_id = "acct-bot";
  EXPECT_EQ(t._compute_user_id("tok-abc"), "a85255b6f60aaf59");
}

// ---- Dashboard ----

struct FakeDashboard : platform::dashboard::DashboardHandle {
  explicit FakeDashboard(platform::dashboard::DashboardOptions o) : options(std::move(o)) {}
  void mark_owned(bool owned) override { calls.push_back(owned ? "owned" : "not owned"); }
  void start(bool auto_open) override {
    calls.push_back(auto_open ? "start open" : "start");
    serving = true;
  }
  void publish(const Json& payload) override { pushes.push_back(payload); }
  void close() override {
    calls.push_back("close");
    serving = false;
  }
  bool running() const override { return serving; }
  platform::dashboard::DashboardOptions options;
  std::vector<std::string> calls;
  std::vector<Json> pushes;
  bool serving = false;
};

// One handle serves the facade for its whole life: the first activation that asks for a dashboard
// creates it, and later ones find it again. Ownership is decided anew on each call and returned
// beside the handle, which tells the run whether closing it is its own job.
TEST(TraderDashboard, ActivationCreatesOnceReusesAndDecidesOwnershipPerRun) {
  CleanEnv clean;
  Trader t(hold(), {"hbl"}, TraderOptions{.bot_id = "b1"});
  int created = 0;
  std::shared_ptr<FakeDashboard> made;
  // The factory captures local variables by reference, so it must not be called after the test
  // body has ended. It counts its calls and keeps the object it made, for comparison with the
  // handle the facade returns.
  t.dashboard_factory = [&](const platform::dashboard::DashboardOptions& o) {
    ++created;
    made = std::make_shared<FakeDashboard>(o);
    return made;
  };
  auto [none, none_owned] = t._activate_dashboard(false, "h", 1, true, "info", "d");
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(none_owned);
  EXPECT_EQ(created, 0);

  auto [first, owned] = t._activate_dashboard(true, "0.0.0.0", 9000, false, "info", "dash");
  EXPECT_TRUE(owned);
  EXPECT_EQ(first, made);
  EXPECT_EQ(made->options.bot_id, "b1");
  EXPECT_EQ(made->options.symbols, std::vector<std::string>{"HBL"});
  EXPECT_EQ(made->options.host, "0.0.0.0");
  EXPECT_EQ(made->options.port, 9000);
  EXPECT_EQ(made->options.log_dir, "dash");
  // Ownership is marked before the start, so the handle already knows its state when it begins to
  // serve. The plain "start" comes from passing false for auto_open.
  EXPECT_EQ(made->calls, (std::vector<std::string>{"owned", "start"}));

  auto [again, again_owned] = t._activate_dashboard(true, "other", 1, true, "debug", "x");
  EXPECT_EQ(created, 1);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(again_owned);
  EXPECT_EQ(made->options.host, "0.0.0.0") << "later settings do not reach an existing handle";
  // The second activation starts the handle again although it is already running, so a start()
  // implementation has to accept being called while it serves. Port 1 and host "other" are
  // dropped, but auto_open is taken from the current call and gives "start open".
  EXPECT_EQ(made->calls, (std::vector<std::string>{"owned", "start", "owned", "start open"}));

  // Not asked for: the kept handle is neither started nor closed, only marked not owned.
  made->calls.clear();
  auto [kept, kept_owned] = t._activate_dashboard(false, "h", 1, true, "info", "d");
  EXPECT_EQ(kept, first);
  EXPECT_FALSE(kept_owned);
  EXPECT_EQ(made->calls, std::vector<std::string>{"not owned"});
}

TEST(TraderDashboard, ThisBuildHasNoRuntime) {
  CleanEnv clean;
  // No factory is set here, so the request for a dashboard is refused with an exception. The
  // handle stays null, which means a refused activation leaves nothing behind that a later one
  // would reuse.
  Trader t(hold(), {"HBL"});
  try {
    t._activate_dashboard(true, "127.0.0.1", 8787, true, "warning", "logs");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "dashboard runtime not available in this build");
  }
  EXPECT_EQ(t._dashboard_handle, nullptr);
}

// ---- The start's configuration ----

struct StartFixture : ::testing::Test {
  CleanEnv clean;
  std::optional<ScopedSettings> scoped;
  // emplace destroys the override it holds before it builds the next one, so changing the URL
  // several times in a test replaces the settings and does not stack one override on another.
  void settings_url(std::optional<std::string> url) { scoped.emplace(settings_with(15, std::move(url))); }
  StartFixture() { settings_url(std::nullopt); }
};

struct ConfigCase {
  std::string name;
  SimTradingOptions options;
  std::optional<std::string> settings_url;
  std::optional<std::string> env_key;
  Json expected;  // keys that must have these values
};

// Builds the options in place, so a table row names just the fields it is about. Backtest mode
// also avoids the stream check: with LIVE and no service, the facade would create a new StreamFeed
// for each row.
SimTradingOptions opts(std::function<void(SimTradingOptions&)> edit) {
  SimTradingOptions o;
  o.mode = TradingMode::BACKTEST;  // no stream provider needed to read the configuration
  edit(o);
  return o;
}

// Shows how credential, URL and account id decide between local mode and a backend. A run needs
// both a credential and a URL to leave local mode; if either is missing, the token is dropped and
// the user id becomes "local-user". Sources have an order too: api_key comes before api_token,
// base_url hides backend_url even when blank, and a URL from the settings loses its trailing
// slashes while a given one keeps them.
TEST_F(StartFixture, ConfigurationTable) {
  const std::vector<ConfigCase> cases = {
      {"local: no URL, no credential", opts([](auto&) {}), "http://settings.test/", std::nullopt,
       Json::parse(R"({"api_token":null,"require_token":false,"use_jwt_auth":false,
                       "account_id":null,"backend_url":null,"local_mode":true,
                       "user_id":"local-user"})")},
      {"credential only: settings URL without its trailing slashes",
       opts([](auto& o) { o.api_token = "tok-abc"; }), "http://settings.test//", std::nullopt,
       Json::parse(R"({"api_token":"tok-abc","require_token":true,"use_jwt_auth":false,
                       "account_id":null,"backend_url":"http://settings.test","local_mode":false,
                       "user_id":"b8ed237583c1ccb7"})")},
      {"credential from the environment", opts([](auto&) {}), "http://settings.test",
       "tok-abc",
       Json::parse(R"({"api_token":"tok-abc","require_token":true,"backend_url":"http://settings.test"})")},
      {"key before token", opts([](auto& o) { o.api_key = "key-1"; o.api_token = "tok-abc"; }),
       "http://s.test", std::nullopt, Json::parse(R"({"api_token":"key-1"})")},
      {"credential and an empty settings URL: local",
       opts([](auto& o) { o.api_token = "tok-abc"; }), "", std::nullopt,
       Json::parse(R"({"api_token":null,"require_token":false,"backend_url":null,
                       "local_mode":true,"user_id":"local-user"})")},
      {"given URL keeps its slash, blanks trimmed",
       opts([](auto& o) { o.api_token = "t"; o.backend_url = " http://b.test/ "; }), std::nullopt,
       std::nullopt, Json::parse(R"({"backend_url":"http://b.test/","local_mode":false})")},
      {"blank base_url hides backend_url; no credential: local",
       opts([](auto& o) { o.base_url = "  "; o.backend_url = "http://hidden.test"; }),
       "http://s.test", std::nullopt, Json::parse(R"({"backend_url":null,"local_mode":true})")},
      {"account-scoped", opts([](auto& o) {
         o.api_key = "key-1"; o.account_id = "acct-7"; o.user_id = "u-9";
         o.backend_url = "http://b.test";
       }),
       std::nullopt, std::nullopt,
       Json::parse(R"({"api_token":"key-1","require_token":true,"use_jwt_auth":true,
                       "account_id":"acct-7","user_id":"u-9"})")},
      {"account id in local mode", opts([](auto& o) { o.account_id = "acct-7"; }), std::nullopt,
       std::nullopt, Json::parse(R"({"use_jwt_auth":false,"account_id":null,"local_mode":true})")},
      {"further options override; log dir and warm start",
       opts([](auto& o) {
         o.warm_start = true; o.log_dir = ""; o.revaluation_interval = 5;
         o.extra = Json::parse(R"({"cycle_minutes":30,"slippage_bps":2.5,"user_id":"x"})");
       }),
       std::nullopt, std::nullopt,
       Json::parse(R"({"cycle_minutes":30,"slippage_bps":2.5,"user_id":"x","log_dir":"",
                       "warm_start":true,"revaluation_interval":5})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sources are set before the facade is built and again for each row, so a row without an
    // environment key does not see the key of the row before. The bot id "bot-1" with token
    // "tok-abc" and no salt leads to the same b8ed237583c1ccb7 as in the user id test.
    settings_url(c.settings_url);
    clean.env.set("STELVO_API_KEY_ID", c.env_key);
    Trader t(hold(), {"HBL"}, TraderOptions{.bot_id = "bot-1"});
    auto plan = t._prepare_sim_trading(c.options);
    for (const auto& [key, value] : c.expected.items()) {
      EXPECT_EQ(plan.record[key], value) << key;
    }
    // These eleven keys open the record in this order in each row, including the one whose extra
    // options override cycle_minutes and user_id: an override changes the value and leaves the key
    // where it was. Further keys such as slippage_bps may follow, hence the lower bound on the
    // size.
    const auto first_keys = std::vector<std::string>{
        "cycle_minutes", "position_notional", "require_token", "api_token", "account_id",
        "use_jwt_auth", "backend_url", "warm_start", "user_id", "local_mode",
        "revaluation_interval"};
    std::vector<std::string> keys;
    for (const auto& [key, value] : plan.record.items()) keys.push_back(key);
    ASSERT_GE(keys.size(), first_keys.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 11), first_keys);
    // The typed configuration must agree with the record: a null token in the record is an empty
    // optional in the configuration, not an empty string.
    EXPECT_EQ(plan.config->api_token, plan.record["api_token"].is_null()
                                          ? std::nullopt
                                          : std::optional<std::string>(plan.record["api_token"]));
  }
}

TEST_F(StartFixture, InitialCashAndLogDirRules) {
  // An unset amount and 0.0 count alike as "no amount given", so the 250000 from the call's extra
  // options survives. The facade's amount takes over when it is positive, as with the 750000
  // below.
  for (std::optional<double> cash : {std::optional<double>{}, std::optional<double>{0.0}}) {
    Trader t(hold(), {"HBL"}, TraderOptions{.initial_cash = cash});
    auto plan = t._prepare_sim_trading(opts([](auto& o) { o.extra["initial_cash"] = 250000.0; }));
    EXPECT_EQ(plan.config->initial_cash, 250000.0) << "the call's value stays";
    EXPECT_EQ(plan.config->log_dir, "logs");
  }
  Trader t(hold(), {"HBL"}, TraderOptions{.initial_cash = 750000.0});
  auto plan = t._prepare_sim_trading(opts([](auto& o) {
    o.extra["initial_cash"] = 250000.0;
    o.log_dir = "run-logs";
  }));
  EXPECT_EQ(plan.config->initial_cash, 750000.0) << "a positive facade value wins";
  EXPECT_EQ(plan.config->log_dir, "run-logs");
}

// Each row breaks one rule and meets the others, so the message tells which check spoke. The live
// account has no key either, yet gets the paper-only message, which proves that check comes first.
// The account rows give a backend URL because local mode would drop the account id and skip these
// checks.
TEST_F(StartFixture, RefusalsInOrder) {
  struct Case {
    std::string name;
    SimTradingOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"live account, before any token check",
       opts([](auto& o) { o.account_id = "live-brokerage"; o.backend_url = "http://b.test"; }),
       "Trader.start_sim_trading() supports paper accounts only. Use "
       "StelvoClient(account_id='live-brokerage', ...) for live brokerage reads and orders."},
      {"account-scoped without key",
       opts([](auto& o) { o.account_id = "acct-7"; o.backend_url = "http://b.test"; o.user_id = "u"; }),
       "api_key is required for account-scoped paper trading."},
      {"account-scoped without user id",
       opts([](auto& o) { o.account_id = "acct-7"; o.backend_url = "http://b.test"; o.api_key = "k"; }),
       "user_id is required for account-scoped paper trading."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trader t(hold(), {"HBL"});
    try {
      t._prepare_sim_trading(c.options);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  Trader t(hold(), {"HBL"});
  EXPECT_THROW(t._prepare_sim_trading(opts([](auto& o) { o.backend_url = "http://b.test"; })),
               std::invalid_argument)
      << "a backend without a token";
  // An unknown option is a TypeError, a different class from the invalid_argument used for bad
  // values, so callers can tell a wrong name from a wrong value.
  EXPECT_THROW(t._prepare_sim_trading(opts([](auto& o) { o.extra["token"] = "secret"; })),
               platform::errors::TypeError)
      << "no field of the configuration";
  try {
    // The cycle is checked again at the start, since extra options may replace the one the
    // constructor accepted.
    t._prepare_sim_trading(opts([](auto& o) { o.extra["cycle_minutes"] = 0; }));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("cycle_minutes=0"));
  }
  EXPECT_THROW(t._prepare_sim_trading(opts([](auto& o) { o.user_id = "../up"; })),
               std::invalid_argument)
      << "ids name files";
}

// The dashboard comes up before the configuration is checked, so a refusal later in the start has
// to undo it. The unknown option "token" provokes that refusal, and the recorded close shows that
// the start did not leave the dashboard serving.
TEST_F(StartFixture, AFailedStartClosesTheDashboardItStarted) {
  Trader t(hold(), {"HBL"});
  std::shared_ptr<FakeDashboard> made;
  t.dashboard_factory = [&](const platform::dashboard::DashboardOptions& o) {
    made = std::make_shared<FakeDashboard>(o);
    return made;
  };
  EXPECT_THROW(t._prepare_sim_trading(opts([](auto& o) {
                 o.dashboard = true;
                 o.extra["token"] = "x";
               })),
               platform::errors::TypeError);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->calls, (std::vector<std::string>{"owned", "start open", "close"}));
  // Closing ends the serving but does not drop the handle, so the next activation reuses this
  // object and does not call the factory again.
  EXPECT_EQ(t._dashboard_handle, made) << "the handle is kept for later runs";
}

// Shows which data service ends up in the plan. LIVE insists on a StreamFeed, WARM_START takes
// whatever it is given, and backtest mode passes a missing service on as null. A provider created
// by the facade uses the facade's cycle as its bar length, here 30 minutes.
TEST_F(StartFixture, DataServiceTable) {
  Trader t(hold(), {"hbl"}, TraderOptions{.cycle_minutes = 30});
  // LIVE and WARM_START without a service: a new stream provider with the cycle as bar.
  for (auto mode : {TradingMode::LIVE, TradingMode::WARM_START}) {
    auto plan = t._prepare_sim_trading(opts([mode](auto& o) { o.mode = mode; }));
    auto feed = std::dynamic_pointer_cast<data::stream_feed::StreamFeed>(plan.data_service);
    ASSERT_NE(feed, nullptr);
    EXPECT_EQ(feed->mode(), mode);
    EXPECT_EQ(feed->interval_minutes(), 30);
  }
  auto stream = std::make_shared<test::FakeStreamFeed>();
  auto plain = std::make_shared<test::FakeIntraday>();
  EXPECT_EQ(t._prepare_sim_trading(opts([&](auto& o) {
                o.mode = TradingMode::LIVE;
                o.data_service = stream;
              })).data_service,
            stream);
  EXPECT_EQ(t._prepare_sim_trading(opts([&](auto& o) {
                o.mode = TradingMode::WARM_START;
                o.data_service = plain;
              })).data_service,
            plain) << "unchecked";
  EXPECT_EQ(t._prepare_sim_trading(opts([&](auto& o) { o.data_service = plain; })).data_service,
            plain);
  EXPECT_EQ(t._prepare_sim_trading(opts([](auto&) {})).data_service, nullptr)
      << "backtest mode without a service: the engine refuses it";
  try {
    t._prepare_sim_trading(opts([&](auto& o) {
      // The same plain service passes in the two calls above under WARM_START and BACKTEST, so the
      // mode alone causes this refusal. The message names the actual class, which helps when a
      // wrong service is wired in.
      o.mode = TradingMode::LIVE;
      o.data_service = plain;
    }));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "LIVE mode requires StreamFeed, but got FakeIntraday. Ensure data_service is a "
                 "StreamFeed instance.");
  }
}

// ---- Live handle, stop and metrics ----

TEST(TraderConnect, TheHandleRecordsTheBotAndBuildsTheRunOptions) {
  CleanEnv clean;
  ScopedSettings scoped(settings_with(15, "http://settings.test/"));
  auto handle = Trader::connect("u-1", "bot-9", "key-secret", {"ogdc", "Hbl"});
  EXPECT_EQ(handle._symbols(), (std::vector<std::string>{"OGDC", "HBL"}));
  EXPECT_EQ(handle._cycle_minutes(), 15);
  auto run = handle.run_options();
  EXPECT_EQ(run.api_token, "key-secret");
  EXPECT_EQ(run.backend_url, "http://settings.test/") << "the settings' URL unchanged";
  EXPECT_TRUE(run.warm_start);
  EXPECT_EQ(run.mode, TradingMode::LIVE);
  EXPECT_EQ(run.revaluation_interval, 30);
  // Joining the optionals with "or" makes the check fail if any one of them holds a value. The key
  // given to connect travels as api_token, and api_key stays empty.
  EXPECT_FALSE(run.api_key || run.account_id || run.user_id || run.max_cycles || run.log_dir);

  auto own = Trader::connect("u-2", "bot-9", "k", {"HBL"}, " http://own.test/ ", 5);
  EXPECT_EQ(own.run_options().backend_url, " http://own.test/ ") << "passed on unchanged";
  // The handle supplies bot id and cycle itself and puts the given options into extra. A repeated
  // bot_id is therefore refused, since there would be two values for one setting.
  auto construction = own.trader_options(Json::parse(R"({"commission_pct_notional":0.001})"));
  EXPECT_EQ(construction.bot_id, "bot-9");
  EXPECT_EQ(construction.cycle_minutes, 5);
  EXPECT_EQ(construction.extra["commission_pct_notional"], 0.001);
  EXPECT_THROW(own.trader_options(Json::parse(R"({"bot_id":"x"})")), platform::errors::TypeError);
  EXPECT_THROW(Trader(hold(), own._symbols(), construction), std::invalid_argument)
      << "a short cycle is refused by the facade, not by connect";
  // run_live refuses before any run starts: a repeated construction option, a short cycle.
  auto user = std::make_shared<RecordingStrategy>();
  // Both refusals happen before the strategy's start hook, the first on the repeated option and
  // the second on the five-minute cycle against alignment 15. The strategy object can therefore be
  // used for both calls and still has an empty call list.
  EXPECT_THROW(own.run_live(user, Json::parse(R"({"bot_id":"x"})")), platform::errors::TypeError);
  EXPECT_THROW(own.run_live(user), std::invalid_argument);
  EXPECT_TRUE(user->calls.empty()) << "nothing was built";
  // Any strategy form the facade takes; the loader's refusal ends the call before a run.
  auto standard = Trader::connect("u-1", "bot-7", "k", {"HBL"}, "http://own.test");
  try {
    standard.run_live(std::string("no_such_strategy"));
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("Strategy 'no_such_strategy' not found."));
  }
}

TEST(TraderStop, WithoutAnEngineNothingHappens) {
  CleanEnv clean;
  Trader t(hold(), {"HBL"});
  // Called twice on purpose: stop needs no engine and may be repeated, so callers can use it in
  // their shutdown without asking whether a run was started.
  t.stop();
  t.stop();
  EXPECT_EQ(t.get_metrics(), nullptr);
}

// ---- Blocking run ----

TEST(TraderRun, InsideARunningLoopItRefusesWithTwoLines) {
  CleanEnv clean;
  Trader t(hold(), {"HBL"});
  // The blocking run starts a loop of its own, so it has to refuse when called from a handler of a
  // loop already running. Posting the call and then running the context puts it in exactly that
  // place; a direct call from the test body would start a real run.
  boost::asio::io_context io;
  std::string message;
  boost::asio::post(io, [&] {
    try {
      t.run_sim_trading();
    } catch (const std::runtime_error& e) {
      // The exception is caught inside the handler, because one that escaped would leave io.run()
      // and end the test there. If nothing is thrown, the text stays empty and the first
      // comparison below fails.
      message = e.what();
    }
  });
  io.run();
  EXPECT_EQ(message.substr(0, message.find('\n')),
            "Cannot run paper trading inside an existing event loop.");
  EXPECT_NE(message.find('\n'), std::string::npos);
  EXPECT_THAT(message, HasSubstr("start_sim_trading"));
  EXPECT_EQ(t._engine, nullptr) << "nothing started";
}

// A stream provider whose start sends this process SIGINT; with `again`, its stop (which
// runs while the interrupted run ends) sends a second one and lets the loop see it.
class InterruptingFeed : public test::FakeStreamFeed {
 public:
  explicit InterruptingFeed(int count) : again_(count > 1) {}
  platform::data_service::Awaitable<void> start() override {
    co_await test::FakeStreamFeed::start();
    // The signal is raised after the base start has finished, so the interrupt meets a feed that
    // is already started and the run has something to stop.
    std::raise(SIGINT);
  }
  platform::data_service::Awaitable<void> stop() override {
    co_await test::FakeStreamFeed::stop();
    // With a count of one, stop ends here, and the run finishes with a single interrupt.
    if (!again_) co_return;
    std::raise(SIGINT);
    auto executor = co_await boost::asio::this_coro::executor;
    // Each post puts this coroutine at the back of the queue, so the loop gets up to 1000 turns to
    // handle the second signal while stop is still pending. Without them stop could return first,
    // and the interrupt would arrive after the clean-up it is meant to disturb.
    for (int i = 0; i < 1000; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }

 private:
  bool again_;
};

// Runs a facade on a fake stream inside a temporary working directory, so files written under
// relative paths land there. The task is declared after io and is thus destroyed before it. The
// Trader, however, lives in the test body, so a test that starts a run should bring it to its end
// before returning.
struct RunFixture : ::testing::Test {
  CleanEnv clean;
  test::TempDir dir;
  // The member initializer reads the old directory before the constructor body changes it. The
  // destructor body goes back there before any member is destroyed, so the process has left the
  // temporary directory when `dir` goes away.
  std::filesystem::path previous = std::filesystem::current_path();
  platform::console::CaptureConsole console;
  RunFixture() { std::filesystem::current_path(dir.path()); }
  ~RunFixture() override { std::filesystem::current_path(previous); }

  // A paper run of `t` on a fake stream that quotes HBL at 101, started and waiting for its
  // first bar; the run's history of HBL holds three bars of 15 minutes from `start`, priced
  // by `price_of(i)`.
  std::shared_ptr<test::FakeStreamFeed> feed = std::make_shared<test::FakeStreamFeed>();
  boost::asio::io_context io;
  std::optional<common::async::Task> run;
  const common::datetime::DateTime start = common::datetime::DateTime::aware(
      common::datetime::Zone::named("Asia/Karachi"), 2025, 1, 6, 9, 30);
  // Works in two steps: start the run and turn the loop until the feed holds one bar callback,
  // then put the history in place. Without the wait, a bar emitted afterwards could find no
  // listener. The bars lie at 9:30, 9:45 and 10:00.
  void start_run_on_bars(Trader& t, const std::function<double(int)>& price_of) {
    feed->latest_prices["HBL"] = 101.0;
    SimTradingOptions o;
    o.data_service = feed;
    o.log_dir = (dir.path() / "logs").string();
    run.emplace(common::async::Task::spawn(io.get_executor(), "paper", t.start_sim_trading(o),
                                           [](const common::async::Task&) {}));
    // A failed ASSERT in a helper returns from the helper alone, so callers check
    // HasFatalFailure() right after the call before they touch the engine.
    ASSERT_TRUE(test::run_io_until(io, [&] { return feed->bar_close_callbacks() == 1; }));
    platform::frames::BarFrame history;
    for (int i = 0; i < 3; ++i) {
      const double price = price_of(i);
      history.push_back(platform::frames::BarRow{
          .timestamp = start.instant() + std::chrono::minutes(15 * i),
          .open = price, .high = price, .low = price, .close = price, .volume = 1000.0});
    }
    feed->bar_history["HBL"] = history;
  }
  // A closed HBL bar at 102, `minutes` after `start`.
  void bar_at(int minutes) {
    feed->emit_bar(data::bar_records::AggregatedBar{.symbol = "HBL",
                                                    .timestamp = start + std::chrono::minutes(minutes),
                                                    .open = 102.0, .high = 102.0, .low = 102.0,
                                                    .close = 102.0, .volume = 1000, .trades = 1});
  }
};

TEST_F(RunFixture, OneInterruptEndsTheRunThroughItsCleanUp) {
  auto user = std::make_shared<RecordingStrategy>(std::vector<std::string>{"HBL"});
  user->fail_end = true;
  Trader t(user, {"HBL"}, TraderOptions{.bot_id = "sig-bot"});
  test::LogCapture log("stelvo.trader");
  // Hides the fixture's feed of the same name, since this test needs the one that interrupts
  // itself. The run is the blocking one and uses its own loop, so the fixture's io stays idle.
  auto feed = std::make_shared<InterruptingFeed>(1);
  SimTradingOptions o;
  o.data_service = feed;
  o.log_dir = (dir.path() / "logs").string();
  ASSERT_EQ(o.revaluation_interval, 30) << "the run revalues as a default run does";
  t.run_sim_trading(o);
  // The engine is still there after the run, which is what lets the test look at its state.
  // run_sim_trading returns normally after one interrupt, even though the end hook throws.
  ASSERT_NE(t._engine, nullptr);
  EXPECT_FALSE(t._engine->is_running) << "engine stopped";
  EXPECT_TRUE(console.contains("Started real-time portfolio revaluation (interval: 30s)"))
      << console.text();
  ASSERT_NE(t._engine->_revaluation_task, nullptr);
  EXPECT_TRUE(t._engine->_revaluation_task->done()) << "the revaluation task ended with the run";
  EXPECT_EQ(user->calls, (std::vector<std::string>{"on_start", "on_end"}));
  EXPECT_EQ(feed->call_count("stop"), 1u);
  // The bridge was pointed at this run's engine and portfolio.
  ASSERT_NE(t._bridge, nullptr);
  EXPECT_EQ(user->engine(), t._engine.get());
  EXPECT_NE(t._bridge->portfolio_service, nullptr);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << "a failing end hook is logged once";
  EXPECT_THAT(lines[0], HasSubstr("on_end"));
  EXPECT_THAT(lines[0], HasSubstr("end broke"));
  EXPECT_EQ(t.get_metrics(), nullptr) << "a streaming run has no batch cycle";
  t.stop();  // a second stop finds the engine stopped
}

// Buys 10 shares of each symbol it is given bars for, and 5 more at once through the engine
// it was handed.
class BuyOnBars : public Strategy {
 public:
  using Strategy::Strategy;
  void on_data(const platform::strategy::BarTables& data) override {
    for (const auto& [symbol, bars] : data) {
      seen.push_back(symbol + ":" + std::to_string(bars.size()));
      buy(symbol, 10);
      if (engine() != nullptr) engine()->execute_immediate(symbol, "BUY", 5);
    }
  }
  void on_end() override { ended = true; }
  std::vector<std::string> seen;
  bool ended = false;
};

TEST_F(RunFixture, AUserStrategyTradesOnClosedBarsThroughTheBridge) {
  auto user = std::make_shared<BuyOnBars>(std::vector<std::string>{"HBL"});
  Trader t(user, {"HBL"}, TraderOptions{.bot_id = "bridge-bot"});
  // Prices rise from 100 to 102, so the last history bar agrees with the close of 102 that bar_at
  // emits for the same time.
  start_run_on_bars(t, [](int i) { return 100.0 + i; });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(user->engine(), t._engine.get());
  bar_at(30);
  // One entry means on_data ran once for the one closed bar, and the 3 shows it was handed the
  // history and not just the new bar.
  EXPECT_EQ(user->seen, std::vector<std::string>{"HBL:3"});
  const auto trades = t._engine->portfolio->get_trades(10);
  ASSERT_EQ(trades.size(), 2u) << console.text();
  // The two trades may come back in either order, so the test adds up the quantities: 10 placed
  // and 5 immediate make 15.
  std::int64_t bought = 0;
  for (const auto& trade : trades) {
    EXPECT_EQ(trade.side, "BUY");
    bought += trade.quantity;
  }
  EXPECT_EQ(bought, 15) << "the placed order and the immediate one";
  // The context the bridge built read this run's portfolio.
  EXPECT_TRUE(user->context().contains("portfolio_summary"));

  t.stop();
  // stop() only asks for the end; the loop has to go on turning until the task is done, because
  // the clean-up and the end hook run on it. An empty exception then means that the run finished
  // without an error.
  ASSERT_TRUE(test::run_io_until(io, [&] { return run->done(); }));
  EXPECT_EQ(run->exception(), nullptr);
  EXPECT_TRUE(user->ended);
}

// The disk fills up after the start: the writes stored before it stay, every later one
// fails, and the run ends, after its clean-up, with how many writes failed of how many were
// tried and the last error. Before, only a run whose every write failed said so; this one
// ended without a word.
TEST_F(RunFixture, ARunThatLostWritesToItsPortfolioFailsSayingHowMany) {
  auto user = std::make_shared<BuyOnBars>(std::vector<std::string>{"HBL"});
  Trader t(user, {"HBL"}, TraderOptions{.bot_id = "full-bot"});
  start_run_on_bars(t, [](int) { return 100.0; });
  ASSERT_FALSE(HasFatalFailure());
  bar_at(30);
  ASSERT_EQ(t._engine->portfolio->get_trades(10).size(), 2u) << console.text();
  // Taken before the trigger exists. As nothing has failed so far, tried equals the number of
  // stored writes, which is the figure the last tally is measured against.
  const auto before = t._engine->portfolio->write_tally();
  ASSERT_EQ(before.failed, 0);
  const auto db = t._engine->portfolio->db_path();
  {
    // Every write of the book stores the account row.
    SQLite::Database sql(db.string(), SQLite::OPEN_READWRITE);
    // Makes updates of the account row fail in the way a full disk would, without filling one:
    // RAISE(ABORT) undoes the statement and reports the given text. The inner block closes this
    // second connection before the next bar is traded.
    sql.exec("CREATE TRIGGER full BEFORE UPDATE ON account "
             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  // The strategy is called as usual and buys twice more, 10 and 5, but neither trade reaches the
  // database, so the stored count stays at two while the number of calls goes up to two.
  bar_at(45);
  EXPECT_EQ(user->seen.size(), 2u);
  EXPECT_EQ(t._engine->portfolio->get_trades(10).size(), 2u) << "the later buys were not stored";
  t.stop();
  ASSERT_TRUE(test::run_io_until(io, [&] { return run->done(); }));
  EXPECT_TRUE(user->ended) << "the clean-up ran first";
  const auto tally = t._engine->portfolio->write_tally();
  // A lower bound, because the end of the run may try further writes that fail as well. The next
  // check is exact: tried minus failed must come back to the count from before the trigger.
  EXPECT_GE(tally.failed, 2) << "both later buys";
  EXPECT_EQ(tally.tried - tally.failed, before.tried) << "only the earlier writes were stored";
  ASSERT_NE(run->exception(), nullptr) << console.text();
  try {
    // The task stores the exception as a pointer, so it has to be thrown again to read its text.
    // The expected message is built from the final tally, which requires the run to have counted
    // its writes when the clean-up was over.
    std::rethrow_exception(run->exception());
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("{} of {} writes to the portfolio database {} failed (the last with: "
                          "database or disk is full), so the database lacks what they held of "
                          "this run",
                          tally.failed, tally.tried, db.string()));
  }
}

TEST_F(RunFixture, ASecondInterruptLeavesAsAnInterruptError) {
  Trader t(hold(), {"HBL"}, TraderOptions{.bot_id = "sig-bot"});
  SimTradingOptions o;
  o.data_service = std::make_shared<InterruptingFeed>(2);
  o.log_dir = (dir.path() / "logs").string();
  // The second signal arrives while the feed is stopping, so the run gives up its orderly end and
  // throws. The engine stays in the facade even then.
  EXPECT_THROW(t.run_sim_trading(o), common::async::InterruptedError);
  ASSERT_NE(t._engine, nullptr);
  EXPECT_EQ(t._bridge, nullptr) << "an internal strategy runs without a bridge";
}

}  // namespace
}  // namespace stelvo::trader

namespace stelvo::trader {
namespace {

// ---- Backtests through the facade ----

// Buys on the first bar and sells on the third.
class BuyThenSell : public BaseStrategy {
 public:
  platform::frames::SignalFrame generate_signals(const platform::frames::BarFrame& table) override {
    auto frame = platform::frames::SignalFrame::from_bars(table);
    auto& signal = frame.signal();
    if (table.size() > 0) signal[0] = 1;
    if (table.size() > 2) signal[2] = -1;
    return frame;
  }
  // The row position alone decides a signal, so rows already present keep their values when the
  // table grows. Returning true rests on that; a strategy whose earlier signals depend on later
  // rows could not do the same.
  bool _precompute_signals_ok() const override { return true; }
};

// Gives the backtests five daily bars for one symbol in a temporary working directory. Opens and
// closes differ on the first four days, so a fill price shows whether a trade used the next open
// or the current close.
struct BacktestFixture : ::testing::Test {
  CleanEnv clean;
  test::TempDir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  ScopedSettings scoped{settings_with(15)};
  std::string csv;
  BacktestFixture() {
    std::filesystem::current_path(dir.path());
    csv = (dir.path() / "bars.csv").string();
    test::write_file(csv,
                     "date,symbol,open,high,low,close,volume\n"
                     "2026-06-01,OGDC,100,101,99,100,1000\n"
                     "2026-06-02,OGDC,102,103,101,102,1000\n"
                     "2026-06-03,OGDC,104,106,103,105,1000\n"
                     "2026-06-04,OGDC,103,104,100,101,1000\n"
                     "2026-06-05,OGDC,101,101,101,101,1000\n");
  }
  ~BacktestFixture() override { std::filesystem::current_path(previous); }
};

TEST_F(BacktestFixture, RunsTheFacadeStrategyOverACsvFile) {
  // "ogdc" is given in lower case and the file holds "OGDC", so the trades below also depend on
  // the facade's upper-casing.
  Trader t(std::shared_ptr<BaseStrategy>(std::make_shared<BuyThenSell>()), {"ogdc"},
           TraderOptions{.initial_cash = 100000.0, .position_notional = 50000.0, .bot_id = "bt"});
  BacktestOptions o;
  o.start = "2026-06-01";
  o.end = "2026-06-05";
  o.csv_path = csv;
  o.extra["enable_detailed_fees"] = false;
  o.extra["commission_pct_notional"] = 0.001;
  o.extra["initial_cash"] = 5.0;  // the facade's amount wins
  std::vector<int> percents;
  o.progress_callback = [&](int p, const std::string&) { percents.push_back(p); };
  const auto r = t.run_backtest(o);
  ASSERT_NE(t._backtest_engine, nullptr);
  EXPECT_EQ(r.initial_cash, 100000.0);
  EXPECT_EQ(r.start_date, "2026-06-01");
  EXPECT_EQ(r.end_date, "2026-06-05");
  // 500 shares (50,000 / 100) at the next open 102, sold at the open after the sell, 103.
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].quantity, 500);
  EXPECT_EQ(r.trades[0].price, 102.0);
  EXPECT_EQ(r.trades[1].price, 103.0);
  // Checks just that progress was reported; how often and at which percentages is left open.
  EXPECT_FALSE(percents.empty());
}

// A file without a symbol column holds one series: the facade's one symbol trades it, and
// two symbols are refused, naming the file, instead of trading it twice.
TEST_F(BacktestFixture, AFileWithoutASymbolColumnIsOneSeriesUnderOneName) {
  // Has the same columns as the fixture's file except for the symbol, so nothing in it says whose
  // prices these are. With one requested symbol the name is clear: the result carries OGDC and the
  // file's two rows count as two bars.
  const auto one = (dir.path() / "series.csv").string();
  test::write_file(one,
                   "date,open,high,low,close,volume\n"
                   "2026-06-01,100,101,99,100,1000\n"
                   "2026-06-02,102,103,101,102,1000\n");
  BacktestOptions o;
  o.start = "2026-06-01";
  o.end = "2026-06-02";
  o.csv_path = one;
  Trader single(hold(), {"ogdc"}, TraderOptions{.bot_id = "one"});
  const auto r = single.run_backtest(o);
  EXPECT_EQ(r.symbols, std::vector<std::string>{"OGDC"});
  EXPECT_EQ(r.bars, 2u);

  Trader two(hold(), {"OGDC", "HBL"}, TraderOptions{.bot_id = "two"});
  try {
    two.run_backtest(o);
    ADD_FAILURE() << "one series ran under two names";
  } catch (const platform::errors::DataProviderError& e) {
    // Two parts of the message are checked: the first names the file, the second says which symbol
    // took the series, OGDC as the first in the list, and which one was left without data.
    EXPECT_THAT(e.what(), HasSubstr("The CSV file '" + one + "' has no symbol column"));
    EXPECT_THAT(e.what(), HasSubstr("CSV file is configured for symbol OGDC, but HBL was requested. "
                                    "Either provide a CSV with symbol column, or use separate CSV "
                                    "files per symbol."));
  }
}

// Shows which side wins for each option. The facade's initial cash replaces the 5.0 in extra when
// it was given and otherwise leaves it, while a position_notional in extra replaces the facade's.
// CSV settings enter the record together with a path, with comma and utf-8 as defaults.
TEST_F(BacktestFixture, BacktestOptionsRecord) {
  Trader with_cash(hold(), {"OGDC"}, TraderOptions{.initial_cash = 700000.0,
                                                   .position_notional = 20000.0});
  BacktestOptions o;
  o.extra["initial_cash"] = 5.0;
  EXPECT_EQ(with_cash._backtest_options(o).dump(),
            R"({"position_notional":20000.0,"initial_cash":700000.0})")
      << "no CSV options, no cycle length, no token";
  Trader plain(hold(), {"OGDC"}, TraderOptions{.cycle_minutes = 30});
  o.extra = Json::parse(R"({"position_notional":1.0,"initial_cash":5.0})");
  o.csv_path = "x.csv";
  EXPECT_EQ(plain._backtest_options(o).dump(),
            R"({"position_notional":1.0,"initial_cash":5.0,"csv_path":"x.csv",)"
            R"("csv_delimiter":",","csv_encoding":"utf-8"})");
  o.extra = Json::object();
  o.csv_column_mapping = Json::parse(R"({"close":"Price"})");
  EXPECT_EQ(plain._backtest_options(o)["csv_column_mapping"], o.csv_column_mapping);
  // csv_path is still set from above, so the empty mapping alone is the reason that the key is
  // left out.
  o.csv_column_mapping = Json::object();
  EXPECT_FALSE(plain._backtest_options(o).contains("csv_column_mapping"));
}

TEST_F(BacktestFixture, RefusalsBeforeAnyEngineIsBuilt) {
  std::filesystem::create_directory(dir.path() / "folder");
  struct Case {
    std::string name;
    BacktestOptions options;
    std::optional<std::string> settings_url;
    std::string message;  // a part of it
  };
  // Fills in a start date first, so that a row fails for its own reason and not for a missing
  // date; the row about an end without a start takes it away again.
  auto with = [](std::function<void(BacktestOptions&)> edit) {
    BacktestOptions o;
    o.start = "2026-06-01";
    edit(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"missing CSV", with([](auto& o) { o.csv_path = "data.csv"; }), std::nullopt,
       "CSV file not found: data.csv"},
      {"CSV path is a folder", with([this](auto& o) { o.csv_path = (dir.path() / "folder").string(); }),
       std::nullopt, "CSV path is not a regular file: " + (dir.path() / "folder").string()},
      {"end without start", with([this](auto& o) { o.start.reset(); o.end = "2026-06-05"; o.csv_path = csv; }),
       std::nullopt, "2026-06-05"},
      {"no CSV and no backend URL", with([](auto&) {}), std::nullopt, "backend_url"},
      {"no CSV, a backend and no token", with([](auto& o) { o.backend_url = "http://b.test"; }),
       std::nullopt, "STELVO_API_KEY_ID"},
      {"empty CSV text takes the token road", with([](auto& o) { o.csv_path = ""; }),
       "http://settings.test/", "http://settings.test:"},
      {"blank base_url: the settings URL, not backend_url",
       with([](auto& o) { o.base_url = "  "; o.backend_url = "http://given.test"; }),
       "http://settings.test//", "http://settings.test:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSettings here(settings_with(15, c.settings_url));
    auto user = std::make_shared<RecordingStrategy>();
    Trader t(user, {"OGDC"});
    try {
      t.run_backtest(c.options);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_EQ(t._backtest_engine, nullptr);
    // The start hook belongs to construction and so has already run when the backtest is refused.
    // The end hook belongs to a run that succeeded and stays out.
    EXPECT_EQ(user->calls, std::vector<std::string>{"on_start"}) << "no end hook";
  }
}

TEST_F(BacktestFixture, UserStrategyEndHookRunsAfterASuccessfulRunOnly) {
  test::LogCapture log("stelvo.trader");
  auto user = std::make_shared<RecordingStrategy>();
  user->fail_end = true;
  Trader t(user, {"OGDC"});
  BacktestOptions o;
  // No end is given, and the result reports 2026-06-02 for both dates. The end hook throws on this
  // run, yet the result is returned and the failure is a single logged line.
  o.start = "2026-06-02";
  o.csv_path = csv;
  const auto r = t.run_backtest(o);
  EXPECT_EQ(r.start_date, "2026-06-02");
  EXPECT_EQ(r.end_date, "2026-06-02") << "a start alone is one day";
  EXPECT_EQ(user->calls, (std::vector<std::string>{"on_start", "on_end"}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("on_end"));

  // A failing run leaves the end hook uncalled and the new engine in place.
  o.start = "not-a-date";
  EXPECT_ANY_THROW(t.run_backtest(o));
  EXPECT_NE(t._backtest_engine, nullptr);
  EXPECT_EQ(user->calls.size(), 2u);
}

// Buys 500 shares by an order on its first bar, sells them through the engine on its third.
class OrderingStrategy : public RecordingStrategy {
 public:
  OrderingStrategy() : RecordingStrategy({"OGDC"}) {}
  void on_data(const platform::strategy::BarTables&) override {
    ++bars;
    // Read before any order of this bar, so each entry is the cash left by the bars before it. The
    // fallback of -1.0 would make a missing cash entry stand out, since none of the expected
    // amounts is negative.
    cash_seen.push_back(context()["portfolio_summary"].value("cash", -1.0));
    if (bars == 1) buy("OGDC", 500);
    if (bars == 3) engine()->execute_immediate("OGDC", "SELL", 500);
  }
  int bars = 0;
  std::vector<double> cash_seen;
};

TEST_F(BacktestFixture, UserStrategyRunsThroughTheBridgeWiredToTheEngine) {
  auto user = std::make_shared<OrderingStrategy>();
  Trader t(user, {"OGDC"}, TraderOptions{.initial_cash = 100000.0});
  BacktestOptions o;
  o.start = "2026-06-01";
  o.end = "2026-06-05";
  o.csv_path = csv;
  // Switching detailed fees off leaves a single cost to reckon with: 0.001 of the traded value.
  o.extra["enable_detailed_fees"] = false;
  o.extra["commission_pct_notional"] = 0.001;
  const auto r = t.run_backtest(o);
  // 500 at the first close 100 (+50.00), sold at the third close 105 (−52.50).
  ASSERT_EQ(r.trades.size(), 2u);
  // The order fills at the close of the bar it is placed on, 100, whereas the signal of an
  // internal strategy on the same file fills at the next open, 102. The two routes therefore give
  // different results for the same idea.
  EXPECT_EQ(r.trades[0].price, 100.0);
  EXPECT_EQ(r.trades[1].price, 105.0);
  EXPECT_EQ(r.trades[1].reason, "IMMEDIATE");
  EXPECT_DOUBLE_EQ(r.final_equity, 100000.0 - 50.0 + 2500.0 - 52.5);
  // The context came from the engine's portfolio, as booked before each bar.
  EXPECT_EQ(user->cash_seen, (std::vector<double>{100000.0, 49950.0, 49950.0, 102397.5, 102397.5}));
  EXPECT_EQ(user->engine(), t._backtest_engine.get());
  EXPECT_EQ(user->calls, (std::vector<std::string>{"on_start", "on_end"}));
}

}  // namespace
}  // namespace stelvo::trader
