/*
 * Tests how a strategy is found and built from a built-in key, a registered class, a finished
 * object, a plug-in file or a dotted module path. A successful load gives a LoadedStrategy, whose
 * base, user or other pointer shows which kind of object was built. The plug-ins are real shared
 * libraries, copied or linked into temporary folders where a test needs its own layout. Refusals
 * are mostly checked by their text, through message_of and cause_of. The registry and the table of
 * loaded modules belong to the whole process, so the order of the tests matters and a replaced
 * built-in has to be put back.
 */
#include "stelvo/strategy_import.hpp"

#include <chrono>
#include <exception>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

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
using platform::strategy::StrategyOrder;
using trader_core::strategies::momentum::SMAMomentumStrategy;

const fs::path kPlugins = STELVO_TEST_PLUGIN_DIR;

// The order counts: the registry's list and the documentation page are both compared with it item
// by item.
const std::vector<std::string> kBuiltins = {
    "sma_momentum", "dual_sma_momentum", "rsi_momentum", "macd_crossover",
    "bollinger_band_revert", "vwap_reversion", "stochastic", "williams_r", "cci",
    "atr_breakout", "obv_momentum", "opening_range_breakout", "gap_strategy",
    "vwap_reversion_trend", "time_of_day_momentum"};

class UserStrat : public Strategy {
 public:
  // In size(size) the outer name is the member and the inner one the parameter that hides it.
  UserStrat(std::vector<std::string> symbols, int size) : Strategy(std::move(symbols)), size(size) {}
  int size;
};

// Builds a class that is known only to this test. The reader takes the keys it knows, with 1 as
// the default size, and finish() then refuses what is left over, so it has to come after the last
// read.
StrategyClass user_class() {
  return strategy_class<UserStrat>("UserStrat", [](const Kwargs& kwargs) {
    KwargReader args(kwargs, "UserStrat");
    auto symbols = args.get_texts("symbols");
    const int size = args.get("size", 1);
    args.finish();
    return std::make_shared<UserStrat>(std::move(symbols), size);
  });
}

// Derives from neither strategy base, so both registering it and loading it must be refused.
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
  // A call that does not throw gives this text, so a comparison with the expected message fails
  // and shows why.
  return "(no error)";
}

// The message of the nested exception `f` throws its error with.
template <class F>
std::string cause_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    try {
      // Does nothing when e carries no nested exception; control then reaches the "(no cause)"
      // answer below.
      std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
      return cause.what();
    }
    return "(no cause)";
  }
  return "(no error)";
}

// Makes one table of flat bars a minute apart, where open, high and low equal the close, so a test
// is described by its closes alone.
platform::strategy::BarTables bars_of(const std::string& symbol, const std::vector<double>& closes) {
  platform::frames::BarFrame frame;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    frame.push_back({.timestamp = common::datetime::Instant{} + std::chrono::minutes(i),
                     .open = closes[i], .high = closes[i], .low = closes[i],
                     .close = closes[i], .volume = 100});
  }
  return {{symbol, frame}};
}

// ---- docs/strategies.md ----

struct DocumentedParam {
  std::string key;
  std::string type;
  Json value;  // the default
};
struct DocumentedStrategy {
  std::string name;
  std::string class_name;
  std::vector<DocumentedParam> params;
};

// Cuts spaces only; a tab at either end would stay.
std::string trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

std::string without_backticks(const std::string& text) {
  // The length check keeps a lone backtick from counting as both the opening and the closing one.
  return text.size() >= 2 && text.front() == '`' && text.back() == '`'
             ? text.substr(1, text.size() - 2)
             : text;
}

// The page's sections "## `name` — Class" and their table rows "| `key` | type | `default` |".
std::vector<DocumentedStrategy> documented_strategies() {
  std::ifstream in(fs::path(STELVO_DOCS_DIR) / "strategies.md");
  // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
  EXPECT_TRUE(in) << "docs/strategies.md is missing";
  std::vector<DocumentedStrategy> out;
  // A heading opens a new entry and the rows after it go to that entry. Rows before the first
  // heading belong to no strategy and are passed over.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## `", 0) == 0) {
      // The heading's first four characters are two hashes, a space and a backtick, so the name
      // starts at 4. For the name cci the closing backtick is at 7, and 7 - 4 = 3 characters are
      // taken.
      const auto close = line.find('`', 4);
      const auto dash = line.find("— ");
      // Lengths are counted in bytes, as find counts them: the dash takes three in UTF-8 and the
      // space after it one, so the class name starts four bytes further on.
      out.push_back({line.substr(4, close - 4), trimmed(line.substr(dash + std::strlen("— "))), {}});
    } else if (line.rfind("| `", 0) == 0 && !out.empty()) {
      std::vector<std::string> cells;
      std::string_view rest(line);
      // Without the leading bar gone, the first cell would be empty and the key would land in the
      // second.
      rest.remove_prefix(1);
      while (!rest.empty()) {
        const auto bar = rest.find('|');
        cells.push_back(trimmed(rest.substr(0, bar)));
        // No bar left means that this was the last cell. A row that ends in a bar leaves the loop
        // through its condition instead.
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
      // A row with fewer than three cells makes at() throw, and a default that is not JSON makes
      // the parser throw, so a malformed row stops the test and is not skipped. A text default
      // therefore needs its quotes on the page.
      out.back().params.push_back(
          {without_backticks(cells.at(0)), cells.at(1), Json::parse(without_backticks(cells.at(2)))});
    }
  }
  return out;
}

// Three sessions of five-minute bars in Pakistan time, a seeded walk with changing volume.
platform::frames::BarFrame session_bars() {
  using common::datetime::DateTime;
  using common::datetime::Zone;
  const Zone karachi = Zone::named("Asia/Karachi");
  platform::frames::BarFrame frame;
  frame.zone = karachi;
  // The fixed seed gives the same bars on each run, so a difference in signals can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // A linear congruential step; it relies on unsigned arithmetic wrapping at 32 bits.
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, so the upper sixteen are used. The
    // remainder is 0 to 999, which gives values from -0.5 to 0.499.
    return static_cast<double>((seed >> 16) % 1000) / 1000.0 - 0.5;
  };
  double price = 100.0;
  for (int day = 0; day < 3; ++day) {
    // At most 3 percent either way, since next() stays within half of 1 and is scaled by 0.06.
    price *= 1.0 + next() * 0.06;  // an overnight gap
    // The sessions open at 9:30 local time on 6, 7 and 8 January 2025, a Monday to a Wednesday.
    const auto open = DateTime::aware(karachi, 2025, 1, 6 + day, 9, 30).instant();
    // 72 bars of five minutes make six hours, so the last bar of a session is stamped 15:25.
    for (int bar = 0; bar < 72; ++bar) {
      const double before = price;
      price *= 1.0 + next() * 0.01;
      // Each bar opens at the price the walk had before it. High and low lie 0.2 percent outside
      // both prices, so no bar has a range of zero, and the volume moves between 600 and about
      // 1399.
      frame.push_back({.timestamp = open + std::chrono::minutes(5 * bar), .open = before,
                       .high = std::max(before, price) * 1.002,
                       .low = std::min(before, price) * 0.998, .close = price,
                       .volume = 1000.0 + 800.0 * next()});
    }
  }
  return frame;
}

// A value of another kind than the documented type.
Json wrong_kind_for(const std::string& type) {
  // It has to be a fraction, since a whole number would be a valid integer.
  if (type == "integer") return 1.5;
  if (type == "number") return "1";
  // A flag takes only true or false, so the number 1 must be refused too.
  if (type == "flag") return 1;
  return 1;  // "text", "text or null"
}

// Every built-in is listed with every key it reads; each documented default, given
// explicitly, builds the same strategy as no key at all (same signals on the same bars, same
// history need); each key is refused a value of another kind; an unknown key is refused.
TEST(Registry, TheStrategiesPageListsEveryBuiltinWithItsKeysTypesAndDefaults) {
  const auto page = documented_strategies();
  std::vector<std::string> names;
  for (const auto& s : page) names.push_back(s.name);
  // Both lists are in order, so a strategy that is missing, added or moved on the page shows up
  // here.
  EXPECT_EQ(names, kBuiltins);
  const auto bars = session_bars();
  const std::set<std::string> types = {"integer", "number", "text", "flag", "text or null"};
  for (const auto& s : page) {
    SCOPED_TRACE(s.name);
    // A section without rows would pass the loops below with nothing checked.
    ASSERT_FALSE(s.params.empty());
    Json defaults = Json::object();
    for (const auto& p : s.params) {
      EXPECT_TRUE(types.count(p.type)) << p.key << ": " << p.type;
      defaults[p.key] = p.value;
    }
    const auto plain = load_strategy(s.name);
    const auto documented = load_strategy(s.name, std::nullopt, defaults);
    ASSERT_TRUE(documented.base);
    EXPECT_EQ(documented.class_name, s.class_name);
    EXPECT_EQ(documented.base->min_history_bars(), plain.base->min_history_bars());
    EXPECT_EQ(documented.base->generate_signals(bars).signal(),
              plain.base->generate_signals(bars).signal());
    for (const auto& p : s.params) {
      SCOPED_TRACE(p.key);
      // The key is passed alone and the others keep their defaults, so the error can come only
      // from this one.
      EXPECT_THROW(load_strategy(s.name, std::nullopt, Json{{p.key, wrong_kind_for(p.type)}}),
                   TypeError);
      if (p.type == "number") {  // any number, not only whole ones
        // Adding 0.25 turns a whole default such as 2 into 2.25, which a key read as an integer
        // would refuse.
        EXPECT_NO_THROW(load_strategy(s.name, std::nullopt, Json{{p.key, p.value.get<double>() + 0.25}}));
      }
    }
    // The documented keys are given along with the extra one, and the message must name only the
    // extra one. A documented key that the class did not read could be named in its place.
    Json unknown = defaults;
    unknown["not_a_parameter"] = 1;
    EXPECT_EQ(message_of([&] { load_strategy(s.name, std::nullopt, unknown); }),
              s.class_name + ".__init__() got an unexpected keyword argument 'not_a_parameter'");
  }
}

// Registration tests change the process-wide table; they run in this order, after the
// fresh-table test.
TEST(Registry, FreshTableListsTheFifteenBuiltinsInOrder) {
  EXPECT_EQ(list_strategies(), kBuiltins);
  auto copy = list_strategies();
  // The list is a copy: emptying it must leave the registry with its fifteen keys.
  copy.clear();
  EXPECT_EQ(list_strategies().size(), 15u);
  const std::string text = message_of([] { load_strategy(std::string("foo")); });
  // rfind with position 0 matches only at the very start, so this fixes the beginning of the
  // message and the check below fixes the end of its list.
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
  // Built-in keys are found whatever their case.
  const LoadedStrategy sma = load_strategy(std::string("SMA_Momentum"),
                                           std::vector<std::string>{"OGDC"}, Json{{"ma_period", 10}});
  EXPECT_EQ(dynamic_cast<SMAMomentumStrategy&>(*sma.base).ma_period, 10);
  // The class's own check refuses 30 against the default slow period, and its message has to come
  // through the loader unchanged.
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
  // Without a factory nothing can be built, so this value no longer counts as a class.
  not_a_class.factory = nullptr;
  EXPECT_EQ(message_of([&] { register_strategy("x", not_a_class); }),
            "strategy_class must be a class");
  EXPECT_EQ(message_of([] { register_strategy("x", neither_class()); }),
            "strategy_class must inherit from Strategy or BaseStrategy");
  // The two refusals must leave the table as it was, with no entry for x.
  EXPECT_EQ(list_strategies(), kBuiltins);

  register_strategy("My_Strat", user_class());
  // Keys are put in lower case but not trimmed, so this one keeps its spaces and a lookup for
  // "spaced" finds nothing.
  register_strategy(" spaced ", user_class());
  auto keys = list_strategies();
  // ASSERT, because the next two lines read keys 15 and 16.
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

  // Copied out before the key is taken over, so that the entry can be put back at the end.
  const StrategyClass builtin = *BUILTIN_STRATEGIES().find("sma_momentum");
  // Registering a known key replaces its entry in place: it stays first in the list but now builds
  // a user strategy.
  register_strategy("SMA_Momentum", user_class());
  EXPECT_EQ(list_strategies().front(), "sma_momentum");
  EXPECT_TRUE(load_strategy(std::string("sma_momentum")).user);
  register_strategy("sma_momentum", builtin);  // later tests in this process expect it
}

TEST(Loader, ObjectsClassesAndOtherValues) {
  const LoadedStrategy object = LoadedStrategy::of(std::make_shared<SMAMomentumStrategy>(), "x");
  // A finished object is passed through as it is. The symbols and the argument q have nothing left
  // to act on and are not refused.
  const LoadedStrategy same = load_strategy(object, std::vector<std::string>{"A"}, Json{{"q", 1}});
  EXPECT_EQ(same.base, object.base);

  const auto built = load_strategy(user_class());
  EXPECT_TRUE(built.user->symbols().empty());
  // A class given directly does receive the symbols, unlike one that is loaded by its registered
  // name.
  const auto with_symbols = load_strategy(user_class(), std::vector<std::string>{"OGDC"});
  EXPECT_EQ(with_symbols.user->symbols(), std::vector<std::string>{"OGDC"});
  EXPECT_EQ(message_of([] { load_strategy(neither_class()); }),
            "Strategy class must inherit from Strategy or BaseStrategy");
  // The messages use Python's type names: int, float and, for a path object, PosixPath. The path
  // is refused although its file exists, because load_strategy takes a file only as text.
  EXPECT_EQ(message_of([] { load_strategy(std::int64_t{5}); }), "Invalid strategy specification: int");
  EXPECT_EQ(message_of([] { load_strategy(2.5); }), "Invalid strategy specification: float");
  EXPECT_EQ(message_of([] { load_strategy(fs::path(kPlugins / "one_class.so")); }),
            "Invalid strategy specification: PosixPath");
}

TEST(Loader, PluginFiles) {
  // The loader reports canonical paths, so the expected ones are made canonical too; otherwise a
  // link in the build folder would make the comparison fail.
  const fs::path one = fs::canonical(kPlugins / "one_class.so");
  const auto loaded = load_strategy(one.string(), std::vector<std::string>{"OGDC"},
                                    Json{{"quantity", 7}});
  ASSERT_TRUE(loaded.user);
  EXPECT_EQ(loaded.class_name, "MyStrategy");
  EXPECT_EQ(loaded.user->symbols(), std::vector<std::string>{"OGDC"});
  // A plug-in loaded by file is kept under the name strategy_module, so a later load takes its
  // place: one_class.so here, with_builtin.so and throws.so further down.
  EXPECT_EQ(loaded_module("strategy_module")->file(), one);
  EXPECT_THROW(load_strategy_from_file(one, std::nullopt, std::nullopt, Json{{"nope", 1}}),
               TypeError);

  const fs::path mixed = fs::canonical(kPlugins / "with_builtin.so");
  // The built-in class that this plug-in also binds counts as a candidate, so the loader will not
  // choose between the two.
  EXPECT_EQ(message_of([&] { load_strategy_from_file(mixed); }),
            "Multiple strategy classes found in " + mixed.string() +
                ". Specify class_name parameter.");
  // On this route the class name travels among the arguments. The loader has to take it out before
  // building, because the class's factory would refuse it as an unknown key.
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
  // The file exists but is no library, so the failure comes from the dynamic loader and not from
  // the check for a missing file.
  test::write_file(dir / "bad.so", "not a library");
  const fs::path bad = fs::canonical(dir / "bad.so");
  EXPECT_EQ(message_of([&] { load_strategy_from_file(bad); }),
            "Could not load strategy from " + bad.string());
  // The reason rides along as the nested exception: the dynamic loader's own message, or a
  // note that the registration function is missing.
  EXPECT_NE(cause_of([&] { load_strategy_from_file(bad); }).find(bad.string()), std::string::npos);
  // The missing function has to be noticed while the library is being loaded. With lazy binding it
  // would show only at the call, and that ends the process instead of throwing.
  const fs::path unresolved = fs::canonical(kPlugins / "missing_symbol.so");
  EXPECT_EQ(message_of([&] { load_strategy_from_file(unresolved); }),
            "Could not load strategy from " + unresolved.string());
  const std::string missing_cause = cause_of([&] { load_strategy_from_file(unresolved); });
  EXPECT_NE(missing_cause.find("undefined symbol"), std::string::npos) << missing_cause;
  EXPECT_NE(missing_cause.find("stelvo_function_nobody_defines"), std::string::npos)
      << missing_cause;
  const fs::path unregistered = fs::canonical(kPlugins / "no_registration.so");
  EXPECT_EQ(message_of([&] { load_strategy_from_file(unregistered); }),
            "Could not load strategy from " + unregistered.string());
  EXPECT_EQ(cause_of([&] { load_strategy_from_file(unregistered); }),
            unregistered.string() +
                " does not export the registration function stelvo_register_strategies "
                "(declare it with STELVO_STRATEGY_PLUGIN)");
  // The type is checked separately, since message_of accepts anything derived from std::exception.
  EXPECT_THROW(load_strategy_from_file(unregistered), std::invalid_argument);
  const fs::path missing = dir.path() / "gone.so";
  EXPECT_THROW(load_strategy_from_file(missing), FileNotFoundError);
  // weakly_canonical accepts a path whose last part does not exist, where canonical would throw.
  EXPECT_EQ(message_of([&] { load_strategy_from_file(missing); }),
            "Strategy file not found: " + fs::weakly_canonical(missing).string());
  // A missing ".so" named as text is a module path, which no search path finds.
  EXPECT_THROW(load_strategy(missing.string()), ImportError);
}

// A plug-in that calls the indicator and `ta` functions loads in a program linked like the
// main job and trades on what they compute.
TEST(Loader, APluginCallsTheLibrarysIndicatorFunctions) {
  const fs::path file = kPlugins / "uses_library.so";
  struct Case {
    std::string name;
    std::vector<double> closes;
    double rsi_floor;
    std::vector<StrategyOrder> orders;
  };
  // The plug-in's default period of 3 applies. For 100 to 104 the last three closes average 103,
  // below 104, and with no losses the RSI is 100: above a floor of 50 but under 100.5. In the
  // falling case the average is (102 + 103 + 99) / 3, about 101.33, so 99 sells. Three bars are
  // not more than the period, so that table is skipped.
  const std::vector<Case> cases = {
      {"a rise above the average with a strong RSI buys", {100, 101, 102, 103, 104}, 50.0,
       {{"OGDC", "BUY", 5}}},
      {"the same rise under an RSI floor above 100 does nothing", {100, 101, 102, 103, 104},
       100.5, {}},
      {"a fall below the average sells", {100, 101, 102, 103, 99}, 50.0, {{"OGDC", "SELL", 5}}},
      {"too few bars for the RSI does nothing", {100, 101, 102}, 50.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load_strategy(file.string(), std::vector<std::string>{"OGDC"},
                                      Json{{"quantity", 5}, {"rsi_floor", c.rsi_floor}});
    ASSERT_TRUE(loaded.user);
    EXPECT_EQ(loaded.class_name, "LibraryUser");
    // on_data is called directly, without a caller that waits for min_history_bars, so the last
    // case tests the strategy's own guard against short tables.
    loaded.user->on_data(bars_of("OGDC", c.closes));
    EXPECT_EQ(loaded.user->get_orders(), c.orders);
  }
}

TEST(Loader, ModulePaths) {
  // At least one dot is needed, because the text after the last one is the class and the text
  // before it the module.
  EXPECT_EQ(message_of([] { load_strategy_from_module("NoDots"); }), "Invalid module path: NoDots");
  {
    test::ScopedEnv unset("STELVO_STRATEGY_PATH", std::nullopt);
    EXPECT_THROW(load_strategy(std::string("user_strategies.my_strategy.MyStrategy")), ImportError);
  }
  test::TempDir dir;
  fs::create_directories(dir / "user_strategies");
  // Dots stand for folders: user_strategies.my_strategy is looked up as
  // user_strategies/my_strategy.so below a search folder.
  fs::copy_file(kPlugins / "one_class.so", dir / "user_strategies" / "my_strategy.so");
  fs::copy_file(kPlugins / "neither.so", dir / "user_strategies" / "helpers.so");
  // The folders are separated by colons, and one that does not exist is passed over so that the
  // next can be searched.
  test::ScopedEnv path("STELVO_STRATEGY_PATH", "/nonexistent:" + dir.path().string());
  const auto s = load_strategy(std::string("user_strategies.my_strategy.MyStrategy"),
                               std::vector<std::string>{"PPL"});
  ASSERT_TRUE(s.user);
  EXPECT_EQ(s.user->symbols(), std::vector<std::string>{"PPL"});
  // A module is kept under its full dotted path, not under the shared name that plug-ins loaded by
  // file get.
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
  // The other type of error is the proof: running the plug-in again would throw its runtime_error,
  // while the registered module merely has no class of that name.
  EXPECT_THROW(load_strategy_from_module("half.Anything"), AttributeError);
}

// A module path reaches only files inside the search folders: parts that are paths, and
// files that resolve to somewhere else, are refused before anything is opened.
// A caller's text inside the loader's fixed messages shows with its control, format and
// direction characters escaped: it cannot clear the terminal, reorder the line or add one.
TEST(Loader, CallerTextInMessagesIsShownEscaped) {
  const std::string bad = "foo\x1b[2J\xe2\x80\xae\r\n[INFO] x";
  const std::string want = "foo\\x1b[2J\\u202e\\r\\n[INFO] x";
  EXPECT_EQ(message_of([&] { load_strategy(bad); }).rfind("Strategy '" + want + "' not found.", 0), 0u);
  // The text holds no dot, so it fails the first check on module paths. With ".Cls" added below it
  // gets further and fails as a module name instead.
  EXPECT_EQ(message_of([&] { load_strategy_from_module(bad); }), "Invalid module path: " + want);
  const fs::path one = fs::canonical(kPlugins / "one_class.so");
  EXPECT_EQ(message_of([&] { load_strategy_from_file(one, std::nullopt, bad); }),
            "Class '" + want + "' not found in " + one.string());
  test::ScopedEnv unset("STELVO_STRATEGY_PATH", std::nullopt);
  EXPECT_EQ(message_of([&] { load_strategy_from_module(bad + ".Cls"); }).rfind("No module named '" + want + "'", 0),
            0u);
}

TEST(Loader, ModulePathsStayInsideTheSearchFolders) {
  test::TempDir dir;
  test::TempDir outside;
  fs::create_directories(dir / "pkg");
  // A working plug-in lies outside the search folder, so a path that did reach it would load and
  // the expected ImportError would not come.
  fs::copy_file(kPlugins / "one_class.so", outside / "evil.so");
  // The two links make paths of plain names that still lead outside, one by a linked file and one
  // by a linked folder. Checking the names is not enough; the place where the file resolves to
  // counts as well.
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
    // The error alone would not show whether the plug-in had been opened first; an empty entry in
    // the module table shows that none was registered.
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
