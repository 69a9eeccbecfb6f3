/*
 * Tests the paper-trading command at three depths: its option helpers called directly, the whole
 * command run in process, and the built program run as a child process. The in-process tests give
 * `main` a small strategy catalog and a callback in place of the trading run; the callback copies
 * out what the command prepared, so defaults, paths and exit statuses are checked without trading.
 * The command reads the working directory, the environment and the signal handlers, which belong
 * to the whole process, so the fixtures and helpers set them up before a call and put them back
 * afterwards.
 */
#include "stelvo/cli/sim_trading.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/async.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/platform/strategy.hpp"
#include "support/odd_entries.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace stelvo::cli::sim_trading {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A strategy with one option, "fast", that must be below 10.
class TestStrategy : public platform::strategy::BaseStrategy {
 public:
  explicit TestStrategy(int fast) : fast(fast) {}
  // Only makes the class concrete: the tests here read the option back or record the run, and none
  // of them asks for signals.
  platform::frames::SignalFrame generate_signals(const platform::frames::BarFrame& t) override {
    return platform::frames::SignalFrame::from_bars(t);
  }
  // Public so that a test can cast the built strategy back to this type and see which value the
  // configuration gave it.
  int fast;
};

// The names are deliberately unsorted: the unknown-strategy message is expected to list
// "alpha_cross, zeta", so the order there has to come from the code under test. The builder makes
// the same class for both keys and uses the key only in its error text.
StrategyCatalog test_catalog() {
  return StrategyCatalog{
      .names = [] { return std::vector<std::string>{"zeta", "alpha_cross"}; },
      .build = [](const std::string& key, const Json& options) -> trader::StrategyArg {
        // Stays 3 when the options hold no "fast", as in the runs that give no --config.
        int fast = 3;
        for (const auto& [name, value] : options.items()) {
          if (name != "fast") {
            throw platform::errors::TypeError("unexpected keyword argument '" + name + "'");
          }
          // A wrong name or type throws TypeError, which `_build_strategy` is expected to turn
          // into an "Invalid configuration for ..." message.
          if (!value.is_number_integer()) throw platform::errors::TypeError("fast must be int");
          fast = value.get<int>();
        }
        // 9 is the highest value accepted. This is a different exception type from the two above,
        // because the tests expect it to reach the caller without the "Invalid configuration"
        // prefix.
        if (fast >= 10) throw std::invalid_argument("fast must be below 10 for " + key);
        return std::shared_ptr<platform::strategy::BaseStrategy>(
            std::make_shared<TestStrategy>(fast));
      }};
}

// ---- Option texts ----

TEST(ParseSymbols, SeparatorsCaseOrderAndRepeats) {
  // Commas and blanks both separate, and a run of them yields no empty symbol. Repeats are kept:
  // HBL is written three times in different cases and comes out three times, each at its own
  // place.
  EXPECT_EQ(_parse_symbols("  ogdc, hbl  mebl,,Hbl hbl "),
            (std::vector<std::string>{"OGDC", "HBL", "MEBL", "HBL", "HBL"}));
  for (const std::string empty : {"", "   ", " , ,, "}) {
    try {
      _parse_symbols(empty);
      ADD_FAILURE() << "'" << empty << "'";
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), "At least one symbol must be provided.");
    }
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder.
struct ConfigFixture : ::testing::Test {
  test::TempDir dir;
};

TEST_F(ConfigFixture, LoadsJsonTextOrAFileAndNamesEachFailure) {
  // A missing and an empty argument both mean "no options". Blanks alone do not: "   " is in the
  // table of failures below.
  EXPECT_EQ(_load_strategy_config(std::nullopt), Json::object());
  EXPECT_EQ(_load_strategy_config(""), Json::object());
  EXPECT_EQ(_load_strategy_config(R"( {"fast": 5} )"), Json::parse(R"({"fast":5})"));

  // A file that is itself named like JSON is read as a file.
  const auto file = dir / "cfg.json";
  test::write_file(file, R"({"fast": 7})");
  // The blanks around the path must be stripped before the file is looked up, or the text would
  // name no file.
  EXPECT_EQ(_load_strategy_config(" " + file.string() + " "), Json::parse(R"({"fast":7})"));
  const auto tricky = dir / "{}";
  test::write_file(tricky, R"({"fast": 8})");
  // The name "{}" only resolves to the file from inside its folder. The working directory belongs
  // to the whole process, so it is put back before the next step.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // "{}" is also valid JSON text for an empty object, so getting 8 back proves that the file
  // lookup comes before the parsing of the text.
  EXPECT_EQ(_load_strategy_config("{}"), Json::parse(R"({"fast":8})"));
  std::filesystem::current_path(previous);

  // The user's own pipe is read as a file is, named directly or through a link (as a
  // shell's "<(...)" names it): the writer here is the test's own.
  const auto pipe = dir / "cfg.fifo";
  test::make_fifo(pipe);
  const auto link = dir / "cfg-link";
  std::filesystem::create_symlink(pipe, link);
  for (const auto& named : {pipe, link}) {
    SCOPED_TRACE(named.string());
    // Opening a pipe for writing blocks until someone opens it for reading. The writer therefore
    // needs its own thread, while the loader on this thread is the reader it waits for.
    std::thread writer([&] { std::ofstream(pipe) << R"({"fast": 9})"; });
    try {
      EXPECT_EQ(_load_strategy_config(named.string()), Json::parse(R"({"fast":9})"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      // The pipe was not read: a reader of the test's own lets the writer finish.
      const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
      // The non-blocking open above returns at once and releases a writer still stuck in its own
      // open. Join before closing: without a reader, the writer's output would raise SIGPIPE and
      // end the test program.
      writer.join();
      ::close(reader);
      // The thread is already joined here, and a second join below would throw.
      continue;
    }
    writer.join();
  }

  const auto bad = dir / "bad.json";
  test::write_file(bad, "{nope");
  struct Case {
    std::string arg;
    std::string prefix;
  };
  // Only an argument that names a readable file gets the "config file" message. Blanks, a folder
  // and a path to a missing file all fall through to being parsed as JSON text, and fail as such.
  const Case cases[] = {
      {"   ", "Invalid JSON config string: "},
      {bad.string(), "Invalid JSON in config file: "},
      {dir.path().string(), "Invalid JSON config string: "},
      {"~/surely-missing-config.json", "Invalid JSON config string: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    try {
      _load_strategy_config(c.arg);
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      // Only the prefix is compared, since the detail after it depends on how the parser words its
      // error.
      EXPECT_THAT(e.what(), StartsWith(c.prefix));
    }
  }
}

TEST(BuildStrategy, RegistryLookupAndConfigurationErrors) {
  const auto catalog = test_catalog();
  // The helper itself trims the name and ignores its case. The command line is stricter: the exit
  // status table expects "Zeta" to be refused there.
  auto built = _build_strategy(" Alpha_CROSS ", Json::parse(R"({"fast":4})"), catalog);
  auto base = std::get<std::shared_ptr<platform::strategy::BaseStrategy>>(built);
  EXPECT_EQ(std::dynamic_pointer_cast<TestStrategy>(base)->fast, 4);

  struct Case {
    std::string name;
    Json config;
    std::string message;
  };
  // The messages are matched as prefixes, so the null and array cases fix only which strategy is
  // blamed. Both must be refused although neither holds a wrong option name.
  const Case cases[] = {
      {"Nope", Json::object(), "Unknown strategy 'Nope'. Available templates: alpha_cross, zeta"},
      {"zeta", Json::parse(R"({"slow":4})"),
       "Invalid configuration for 'zeta': unexpected keyword argument 'slow'"},
      {"zeta", Json(nullptr), "Invalid configuration for 'zeta': "},
      {"zeta", Json::array(), "Invalid configuration for 'zeta': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      _build_strategy(c.name, c.config, catalog);
      ADD_FAILURE() << "accepted";
    } catch (const ExitRequest& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message));
    }
  }
  // The class's own value check is passed on unchanged.
  EXPECT_THROW(_build_strategy("zeta", Json::parse(R"({"fast":12})"), catalog),
               std::invalid_argument);
}

// ---- The command in process, with a recorded run ----

struct CommandFixture : ::testing::Test {
  // Declared first so that it is destroyed last, after the settings and the environment have been
  // restored.
  test::TempDir dir;
  test::ScopedEnv env;
  // Initialised before the constructor body runs, so it holds the directory from before the move
  // into the test's folder.
  std::filesystem::path previous = std::filesystem::current_path();
  platform::settings::ScopedSettings settings{std::make_shared<platform::settings::Settings>()};
  CommandFixture() {
    std::filesystem::current_path(dir.path());
    // A token inherited from the developer's shell would satisfy the case that expects --token to
    // be demanded.
    env.unset("STELVO_API_KEY_ID");
    // The kill-and-restart test sets this variable to trade on one-minute cycles. Here it must be
    // absent, because a five-minute cycle is expected to be refused.
    env.unset("KORVANE_ALLOW_FAST_CYCLE");
    // Makes "~/m/metrics.csv" expand to a path inside the test's folder.
    env.set("HOME", dir.path().string());
  }
  // Leaves the folder before the members are destroyed, so the process does not stand in a
  // directory that is being removed.
  ~CommandFixture() override { std::filesystem::current_path(previous); }

  // What one call left behind. `run` stays empty when the command ended before reaching the run,
  // and the fields after it are then empty too.
  struct Outcome {
    int status = -1;
    std::string out, err;
    std::optional<trader::SimTradingOptions> run;
    std::vector<std::string> symbols;
    Json facade_config;
    std::string bot_id;
  };
  // Calls the command with the arguments alone, without a program name in front. The callback
  // takes its copies first and calls `behaviour` last, so a behaviour that throws still leaves the
  // run recorded.
  Outcome command(const std::vector<std::string>& argv,
                  std::function<void()> behaviour = [] {}) {
    Outcome o;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    o.status = main(argv, test_catalog(), [&](trader::Trader& t, trader::SimTradingOptions opts) {
      o.run = opts;
      o.symbols = t.symbols;
      o.facade_config = t._config;
      o.bot_id = t.bot_id;
      behaviour();
    });
    // Both captures must be ended before the next call, as GoogleTest allows one capture per
    // stream at a time.
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }
};

TEST_F(CommandFixture, RequiredOptionsOnlyRunWithTheDefaults) {
  const auto o = command({"--strategy", "zeta", "--symbols", "ogdc,hbl", "--token", "tok-1"});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(o.run);
  EXPECT_EQ(o.symbols, (std::vector<std::string>{"OGDC", "HBL"}));
  EXPECT_EQ(o.bot_id, "paper-zeta");
  // Comparing the whole text also catches an extra key, and a number that changes between integer
  // (15) and floating point (1000000.0).
  EXPECT_EQ(o.facade_config.dump(),
            R"({"cycle_minutes":15,"initial_cash":1000000.0,"position_notional":100000.0})");
  EXPECT_EQ(o.run->api_token, "tok-1");
  EXPECT_FALSE(o.run->warm_start);
  EXPECT_FALSE(o.run->max_cycles);
  EXPECT_EQ(o.run->log_dir, "logs");
  EXPECT_EQ(o.run->extra["detailed_logs"], false);
  // The digits differ from run to run, so only their shape is checked. `regex_match` must match
  // the whole string, which also shows that the path is relative to the working directory.
  const std::regex metrics(R"(logs/paper_cli/paper-zeta-\d{8}-\d{6}-metrics\.csv)");
  const std::regex trades(R"(logs/paper_cli/paper-zeta-\d{8}-\d{6}-trades\.csv)");
  EXPECT_TRUE(std::regex_match(o.run->extra["metrics_path"].get<std::string>(), metrics))
      << o.run->extra["metrics_path"];
  EXPECT_TRUE(std::regex_match(o.run->extra["trades_path"].get<std::string>(), trades));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs/paper_cli"));
  // The token reaches the run's options but must not be printed on either stream.
  EXPECT_EQ(o.out.find("tok-1"), std::string::npos);
  EXPECT_EQ(o.err.find("tok-1"), std::string::npos);
}

TEST_F(CommandFixture, OptionsReachTheFacadeAndTheRun) {
  struct Case {
    std::vector<std::string> extra;
    bool warm;
  };
  // The last row gives both flags in this order, and the cold start wins.
  const Case flags[] = {{{}, false},
                        {{"--warm-start"}, true},
                        {{"--cold-start"}, false},
                        {{"--warm-start", "--cold-start"}, false}};
  for (const auto& c : flags) {
    std::vector<std::string> argv{"--strategy", "zeta", "--symbols", "HBL", "--token", "t"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    const auto o = command(argv);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.run->warm_start, c.warm);
  }
  const auto o = command({"--strategy", "alpha_cross", "--symbols", "HBL", "--token", "t",
                          "--config", R"({"fast":2})", "--capital", "250000",
                          "--position-notional", "5000", "--cycle-minutes", "30",
                          "--max-cycles", "3", "--bot-id", "my-bot", "--metrics-path",
                          "~/m/metrics.csv", "--trades-path", "out/t.csv", "--detailed",
                          "--log-dir", "elsewhere"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.bot_id, "my-bot");
  EXPECT_EQ(o.facade_config["initial_cash"], 250000.0);
  EXPECT_EQ(o.facade_config["position_notional"], 5000.0);
  EXPECT_EQ(o.facade_config["cycle_minutes"], 30);
  EXPECT_EQ(o.run->max_cycles, 3);
  // The "~" path is stored expanded, while the relative trades path below is stored as typed. For
  // both, the parent folder is created before the run.
  EXPECT_EQ(o.run->extra["metrics_path"], (dir / "m/metrics.csv").string());
  EXPECT_EQ(o.run->extra["trades_path"], "out/t.csv");
  EXPECT_EQ(o.run->extra["detailed_logs"], true);
  EXPECT_EQ(o.run->log_dir, "elsewhere");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "m"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "elsewhere"));

  // An empty bot id counts as not given; the token may come from the environment.
  env.set("STELVO_API_KEY_ID", "env-tok");
  const auto from_env = command({"--strategy", "zeta", "--symbols", "HBL", "--bot-id", ""});
  ASSERT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_EQ(from_env.bot_id, "paper-zeta");
  EXPECT_EQ(from_env.run->api_token, "env-tok");
}

// Status 2 is a refusal by the option parser, 1 a failure found after parsing or in the run, and 0
// covers help and a stop by the user.
TEST_F(CommandFixture, ExitStatusTable) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::function<void()> behaviour;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  };
  const std::vector<std::string> base{"--strategy", "zeta", "--symbols", "HBL", "--token", "t"};
  // Works on a copy, so `base` stays unchanged for the cases that use it as it is.
  auto with = [&](std::vector<std::string> more) {
    auto argv = base;
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  const std::vector<Case> cases = {
      {"help", {"--help"}, [] {}, 0, "Local terminal-only paper trading runner", ""},
      {"missing required", {"--strategy", "zeta"}, [] {}, 2, "", "--symbols"},
      {"no token and no variable", {"--strategy", "zeta", "--symbols", "H"}, [] {}, 2, "",
       "--token"},
      {"strategy outside the registry", {"--strategy", "Zeta", "--symbols", "H", "--token", "t"},
       [] {}, 2, "", "--strategy"},
      {"number option not a number", with({"--capital", "lots"}), [] {}, 2, "", "--capital"},
      {"no symbol", {"--strategy", "zeta", "--symbols", " , ", "--token", "t"}, [] {}, 1, "",
       "At least one symbol must be provided."},
      {"bad config", with({"--config", "{nope"}), [] {}, 1, "", "Invalid JSON config string: "},
      {"bad option", with({"--config", R"({"slow":1})"}), [] {}, 1, "",
       "Invalid configuration for 'zeta': unexpected keyword argument 'slow'"},
      {"class check", with({"--config", R"({"fast":11})"}), [] {}, 1, "", "fast must be below 10"},
      {"cycle refused by the facade", with({"--cycle-minutes", "5"}), [] {}, 1, "",
       "cycle_minutes=5 is shorter"},
      {"run fails", base, [] { throw std::runtime_error("engine broke"); }, 1, "",
       "Paper trading failed: engine broke\n"},
      {"interrupt reaches the command", base,
       [] { throw common::async::InterruptedError("interrupted"); }, 0,
       "\nPaper trading stopped by user.\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = command(c.argv, c.behaviour);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    // An empty expected part matches any text, so a row with "" makes no claim about that stream.
    EXPECT_THAT(o.out, HasSubstr(c.out));
    EXPECT_THAT(o.err, HasSubstr(c.err));
    // The "Paper trading failed" prefix is reserved for errors thrown by the run itself. Errors in
    // symbols, configuration or cycle length must show their message without it.
    if (c.status == 1 && c.name != "run fails") {
      EXPECT_EQ(o.err.find("Paper trading failed"), std::string::npos) << "no prefix before the run";
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs/paper_cli"))
      << "the CSV folder exists even when the facade refused the cycle";
}

// A stop signal that comes while the command builds its strategy and makes its folders
// ends the command with the stop message and status 0, before the run; the handlers the
// command found are back afterwards.
TEST_F(CommandFixture, AStopSignalBeforeTheRunEndsTheCommandWithItsStopMessage) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    // The `struct` keyword is required, because the function `sigaction` hides the type of the
    // same name.
    struct sigaction before {};
    ::sigaction(signal, nullptr, &before);
    auto catalog = test_catalog();
    // A copy taken before the member is replaced. If the new builder called `catalog.build`
    // instead, it would call itself without end.
    const auto build = catalog.build;
    catalog.build = [build, signal](const std::string& key, const Json& options) {
      ::raise(signal);
      // `raise` returns once the handler has run, so the strategy is still built. The folder check
      // below shows that the command goes on to make its folders too, and only then stops ahead of
      // the run.
      return build(key, options);
    };
    bool ran = false;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = main({"--strategy", "zeta", "--symbols", "HBL", "--token", "t"}, catalog,
                            [&](trader::Trader&, trader::SimTradingOptions) { ran = true; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << out << err;
    // Compared in full, not as a part: the stop message must be the only output.
    EXPECT_EQ(out, "\nPaper trading stopped by user.\n");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(ran);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "logs/paper_cli"));
    struct sigaction after {};
    ::sigaction(signal, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

// ---- The installed program as a real process ----

// The program with the command-line token variable removed, or set to `token`.
test::ProgramRun run_paper(const std::vector<std::string>& args,
                           const std::optional<std::string>& token,
                           const std::filesystem::path& dir) {
  // The child inherits this process's environment, so the change must last until `run_program`
  // returns. The destructor restores the variable after that.
  test::ScopedEnv env("STELVO_API_KEY_ID", token);
  return test::run_program(STELVO_PAPER_EXE, args, dir);
}

TEST(PaperProcess, HelpAndCommandLineRefusals) {
  test::TempDir dir;
  // An empty optional, which makes `run_paper` remove the variable instead of setting it.
  const std::optional<std::string> clean;
  auto help = run_paper({"--help"}, clean, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Local terminal-only paper trading runner for Stelvo strategies."));
  for (const char* option : {"--strategy", "--symbols", "--config", "--token", "--capital",
                             "--position-notional", "--cycle-minutes", "--max-cycles", "--bot-id",
                             "--metrics-path", "--trades-path", "--warm-start", "--cold-start",
                             "--detailed", "--log-dir"}) {
    EXPECT_THAT(help.out, HasSubstr(option));
  }
  EXPECT_THAT(help.out, HasSubstr("STELVO_API_KEY_ID"));

  auto missing = run_paper({"--symbols", "HBL"}, clean, dir.path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("--strategy"));

  // The built-in registry: an unknown name is refused by the parser; a known one with a
  // configuration it does not take ends with status 1 and the message.
  auto unknown = run_paper({"--strategy", "nope", "--symbols", "HBL", "--token", "t"}, clean,
                           dir.path());
  EXPECT_EQ(unknown.status, 2);
  // The refusal has to name the strategies that do exist, and "sma_momentum" is one of the
  // built-in ones.
  EXPECT_THAT(unknown.err, HasSubstr("sma_momentum"));
  auto bad_config = run_paper({"--strategy", "sma_momentum", "--symbols", "HBL", "--token",
                               "secret-tok", "--config", R"({"no_such_option":1})"},
                              clean, dir.path());
  EXPECT_EQ(bad_config.status, 1);
  EXPECT_THAT(bad_config.err, HasSubstr("Invalid configuration for 'sma_momentum': "));
  EXPECT_EQ(bad_config.err.find("secret-tok"), std::string::npos);

  // With the variable set the token is not required (the strategy still is).
  auto env_token = run_paper({"--symbols", "HBL"}, "secret-tok", dir.path());
  // Leaving out the strategy ends the program at the parser, so the token rule can be checked
  // without starting a run.
  EXPECT_EQ(env_token.status, 2);
  EXPECT_THAT(env_token.err, ::testing::Not(HasSubstr("--token")));
  EXPECT_EQ(env_token.err.find("secret-tok"), std::string::npos);
  EXPECT_EQ(env_token.out.find("secret-tok"), std::string::npos);
}

}  // namespace
}  // namespace stelvo::cli::sim_trading
