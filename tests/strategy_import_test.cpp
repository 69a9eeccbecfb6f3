#include "stelvo/strategy_import.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "stelvo/trader_core/strategies/intraday.hpp"
#include "stelvo/trader_core/strategies/momentum.hpp"

namespace stelvo::strategy_import {
namespace {

namespace fs = std::filesystem;
using platform::errors::FileNotFoundError;
using platform::errors::TypeError;
using trader_core::strategies::momentum::SMAMomentumStrategy;

const fs::path kPlugins = STELVO_TEST_PLUGIN_DIR;

const std::vector<std::string> kBuiltins = {
    "sma_momentum", "dual_sma_momentum", "rsi_momentum", "macd_crossover",
    "bollinger_band_revert", "vwap_reversion", "stochastic", "williams_r", "cci",
    "atr_breakout", "obv_momentum", "opening_range_breakout", "gap_strategy",
    "vwap_reversion_trend", "time_of_day_momentum"};

class UserStrat : public Strategy {
 public:
  UserStrat(std::vector<std::string> symbols, int size) : Strategy(std::move(symbols)), size(size) {}
  int size;
};

StrategyClass user_class() {
  return strategy_class<UserStrat>("UserStrat", [](const Kwargs& kwargs) {
    KwargReader args(kwargs, "UserStrat");
    auto symbols = args.get_texts("symbols");
    const int size = args.get("size", 1);
    args.finish();
    return std::make_shared<UserStrat>(std::move(symbols), size);
  });
}

struct Plain {};
StrategyClass neither_class() {
  return strategy_class<Plain>("Plain", [](const Kwargs&) { return std::make_shared<Plain>(); });
}

template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Registration tests change the process-wide table; they run in this order, after the
// fresh-table test.
TEST(Registry, FreshTableListsTheFifteenBuiltinsInOrder) {
  EXPECT_EQ(list_strategies(), kBuiltins);
  auto copy = list_strategies();
  copy.clear();
  EXPECT_EQ(list_strategies().size(), 15u);
  const std::string text = message_of([] { load_strategy(std::string("foo")); });
  EXPECT_EQ(text.rfind("Strategy 'foo' not found. Available built-in strategies: ['sma_momentum', "
                       "'dual_sma_momentum', 'rsi_momentum',", 0),
            0u)
      << text;
  EXPECT_NE(text.find("'time_of_day_momentum']"), std::string::npos) << text;
}

TEST(Registry, EveryBuiltinBuildsFromDefaultsAndRefusesUnknownArguments) {
  for (const auto& key : kBuiltins) {
    SCOPED_TRACE(key);
    const LoadedStrategy s = load_strategy(key);
    ASSERT_TRUE(s.base);
    EXPECT_FALSE(s.user);
    EXPECT_EQ(s.base->class_name(), s.class_name);
    EXPECT_THROW(load_strategy(key, std::nullopt, Json{{"bogus", 1}}), TypeError);
  }
  const LoadedStrategy sma = load_strategy(std::string("SMA_Momentum"),
                                           std::vector<std::string>{"OGDC"}, Json{{"ma_period", 10}});
  EXPECT_EQ(dynamic_cast<SMAMomentumStrategy&>(*sma.base).ma_period, 10);
  EXPECT_EQ(message_of([] { load_strategy(std::string("dual_sma_momentum"), std::nullopt,
                                          Json{{"fast_period", 30}}); }),
            "fast_period must be < slow_period");
  const auto vwap = load_strategy(std::string("vwap_reversion_trend"));
  EXPECT_EQ(dynamic_cast<trader_core::strategies::intraday::VWAPIntradayStrategy&>(*vwap.base)
                .direction,
            "reversion");
}

TEST(Registry, RegistrationRulesAndRefusals) {
  StrategyClass not_a_class = user_class();
  not_a_class.factory = nullptr;
  EXPECT_EQ(message_of([&] { register_strategy("x", not_a_class); }),
            "strategy_class must be a class");
  EXPECT_EQ(message_of([] { register_strategy("x", neither_class()); }),
            "strategy_class must inherit from Strategy or BaseStrategy");
  EXPECT_EQ(list_strategies(), kBuiltins);

  register_strategy("My_Strat", user_class());
  register_strategy(" spaced ", user_class());
  auto keys = list_strategies();
  ASSERT_EQ(keys.size(), 17u);
  EXPECT_EQ(keys[15], "my_strat");
  EXPECT_EQ(keys[16], " spaced ");
  EXPECT_THROW(load_strategy(std::string("spaced")), std::invalid_argument);
  // By name a Strategy class gets the named arguments only, not the symbols.
  const auto mine = load_strategy(std::string("my_strat"), std::vector<std::string>{"OGDC"},
                                  Json{{"size", 3}});
  ASSERT_TRUE(mine.user);
  EXPECT_TRUE(mine.user->symbols().empty());
  EXPECT_EQ(dynamic_cast<UserStrat&>(*mine.user).size, 3);

  const StrategyClass builtin = *BUILTIN_STRATEGIES().find("sma_momentum");
  register_strategy("SMA_Momentum", user_class());
  EXPECT_EQ(list_strategies().front(), "sma_momentum");
  EXPECT_TRUE(load_strategy(std::string("sma_momentum")).user);
  register_strategy("sma_momentum", builtin);  // later tests in this process expect it
}

TEST(Loader, ObjectsClassesAndOtherValues) {
  const LoadedStrategy object = LoadedStrategy::of(std::make_shared<SMAMomentumStrategy>(), "x");
  const LoadedStrategy same = load_strategy(object, std::vector<std::string>{"A"}, Json{{"q", 1}});
  EXPECT_EQ(same.base, object.base);

  const auto built = load_strategy(user_class());
  EXPECT_TRUE(built.user->symbols().empty());
  const auto with_symbols = load_strategy(user_class(), std::vector<std::string>{"OGDC"});
  EXPECT_EQ(with_symbols.user->symbols(), std::vector<std::string>{"OGDC"});
  EXPECT_EQ(message_of([] { load_strategy(neither_class()); }),
            "Strategy class must inherit from Strategy or BaseStrategy");
  EXPECT_EQ(message_of([] { load_strategy(std::int64_t{5}); }), "Invalid strategy specification: int");
  EXPECT_EQ(message_of([] { load_strategy(2.5); }), "Invalid strategy specification: float");
  EXPECT_EQ(message_of([] { load_strategy(fs::path(kPlugins / "one_class.so")); }),
            "Invalid strategy specification: PosixPath");
}

TEST(Loader, PluginFiles) {
  const fs::path one = fs::canonical(kPlugins / "one_class.so");
  const auto loaded = load_strategy(one.string(), std::vector<std::string>{"OGDC"},
                                    Json{{"quantity", 7}});
  ASSERT_TRUE(loaded.user);
  EXPECT_EQ(loaded.class_name, "MyStrategy");
  EXPECT_EQ(loaded.user->symbols(), std::vector<std::string>{"OGDC"});
  EXPECT_EQ(loaded_module("strategy_module")->file(), one);
  EXPECT_THROW(load_strategy_from_file(one, std::nullopt, std::nullopt, Json{{"nope", 1}}),
               TypeError);

  const fs::path mixed = fs::canonical(kPlugins / "with_builtin.so");
  EXPECT_EQ(message_of([&] { load_strategy_from_file(mixed); }),
            "Multiple strategy classes found in " + mixed.string() +
                ". Specify class_name parameter.");
  EXPECT_TRUE(load_strategy(mixed.string(), std::nullopt, Json{{"class_name", "OwnStrategy"}}).user);
  EXPECT_TRUE(load_strategy_from_file(mixed, std::nullopt, "SMAMomentumStrategy").base);
  EXPECT_EQ(loaded_module("strategy_module")->file(), mixed);
  EXPECT_EQ(message_of([&] { load_strategy_from_file(mixed, std::nullopt, "Missing"); }),
            "Class 'Missing' not found in " + mixed.string());

  const fs::path alias = fs::canonical(kPlugins / "alias.so");
  EXPECT_NE(message_of([&] { load_strategy_from_file(alias); }).find("Multiple strategy classes"),
            std::string::npos);
  EXPECT_TRUE(load_strategy_from_file(alias, std::nullopt, "Shortcut").user);

  const fs::path none = fs::canonical(kPlugins / "no_class.so");
  const fs::path neither = fs::canonical(kPlugins / "neither.so");
  for (const auto& p : {none, neither}) {
    EXPECT_EQ(message_of([&] { load_strategy_from_file(p, std::nullopt, ""); }),
              "No strategy class found in " + p.string() +
                  ". Define a class that inherits from Strategy or BaseStrategy.");
  }
  // Named explicitly, a class of neither base is built with the named arguments only.
  const auto helper = load_strategy_from_file(neither, std::vector<std::string>{"A"}, "Helper",
                                              Json{{"size", 4}});
  EXPECT_TRUE(helper.other);
  EXPECT_FALSE(helper.is_strategy_object());

  // A failing registration propagates unchanged and leaves its module registered.
  EXPECT_EQ(message_of([&] { load_strategy_from_file(kPlugins / "throws.so"); }),
            "registration failed on purpose");
  EXPECT_EQ(loaded_module("strategy_module")->file(), fs::canonical(kPlugins / "throws.so"));

  test::TempDir dir;
  test::write_file(dir / "bad.so", "not a library");
  const fs::path bad = fs::canonical(dir / "bad.so");
  EXPECT_EQ(message_of([&] { load_strategy_from_file(bad); }),
            "Could not load strategy from " + bad.string());
  const fs::path missing = dir.path() / "gone.so";
  EXPECT_THROW(load_strategy_from_file(missing), FileNotFoundError);
  EXPECT_EQ(message_of([&] { load_strategy_from_file(missing); }),
            "Strategy file not found: " + fs::weakly_canonical(missing).string());
  // A missing ".so" named as text is a module path, which no search path finds.
  EXPECT_THROW(load_strategy(missing.string()), ImportError);
}

TEST(Loader, ModulePaths) {
  EXPECT_EQ(message_of([] { load_strategy_from_module("NoDots"); }), "Invalid module path: NoDots");
  {
    test::ScopedEnv unset("STELVO_STRATEGY_PATH", std::nullopt);
    EXPECT_THROW(load_strategy(std::string("user_strategies.my_strategy.MyStrategy")), ImportError);
  }
  test::TempDir dir;
  fs::create_directories(dir / "user_strategies");
  fs::copy_file(kPlugins / "one_class.so", dir / "user_strategies" / "my_strategy.so");
  fs::copy_file(kPlugins / "neither.so", dir / "user_strategies" / "helpers.so");
  test::ScopedEnv path("STELVO_STRATEGY_PATH", "/nonexistent:" + dir.path().string());
  const auto s = load_strategy(std::string("user_strategies.my_strategy.MyStrategy"),
                               std::vector<std::string>{"PPL"});
  ASSERT_TRUE(s.user);
  EXPECT_EQ(s.user->symbols(), std::vector<std::string>{"PPL"});
  EXPECT_EQ(loaded_module("user_strategies.my_strategy")->name(), "user_strategies.my_strategy");
  EXPECT_THROW(load_strategy_from_module("user_strategies.my_strategy.Nope"), AttributeError);
  EXPECT_TRUE(load_strategy_from_module("user_strategies.helpers.Helper").other);

  // Names that are no Python-style identifiers but plain file names keep working.
  fs::copy_file(kPlugins / "one_class.so", dir / "my-strat.so");
  EXPECT_TRUE(load_strategy(std::string("my-strat.MyStrategy")).user);

  // A failing registration propagates unchanged; the module stays registered under its
  // name, so a second import finds it instead of running the plug-in again.
  fs::copy_file(kPlugins / "throws.so", dir / "half.so");
  EXPECT_EQ(message_of([] { load_strategy_from_module("half.Anything"); }),
            "registration failed on purpose");
  ASSERT_NE(loaded_module("half"), nullptr);
  EXPECT_THROW(load_strategy_from_module("half.Anything"), AttributeError);
}

// A module path reaches only files inside the search folders: parts that are paths, and
// files that resolve to somewhere else, are refused before anything is opened.
TEST(Loader, ModulePathsStayInsideTheSearchFolders) {
  test::TempDir dir;
  test::TempDir outside;
  fs::create_directories(dir / "pkg");
  fs::copy_file(kPlugins / "one_class.so", outside / "evil.so");
  fs::create_symlink(outside / "evil.so", dir / "linked.so");
  fs::create_symlink(outside.path(), dir / "pkg" / "away");
  test::ScopedEnv path("STELVO_STRATEGY_PATH", dir.path().string());
  const std::string abs = (outside / "evil").string();
  for (const std::string& spec : std::vector<std::string>{
           abs + ".MyStrategy", "pkg." + abs + ".MyStrategy", "pkg..evil.MyStrategy",
           "pkg/../../evil.MyStrategy", ".evil.MyStrategy", "linked.MyStrategy",
           "pkg.away.evil.MyStrategy"}) {
    SCOPED_TRACE(spec);
    EXPECT_THROW(load_strategy(spec), ImportError);
    const std::string module = spec.substr(0, spec.rfind('.'));
    EXPECT_EQ(loaded_module(module), nullptr);
  }
  EXPECT_EQ(message_of([&] { load_strategy(abs + ".MyStrategy"); }),
            "No module named '" + abs +
                "': each part of a module path must be a plain name, "
                "not empty, '.', '..' or a path, and '" +
                abs + "' is none");
}

}  // namespace
}  // namespace stelvo::strategy_import
