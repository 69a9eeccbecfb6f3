/*
 * Turns a command line into one paper-trading run. main fills a ParsedOptions through the parser,
 * then works in two stages: the first makes the symbols, configuration, strategy, CSV paths and
 * Trader from it, the second makes the log folder, fills the run options and starts the run. The
 * stage decides how a failure is worded. A PendingStop guard covers the preparation and must be
 * released before the run starts, since a later release would overwrite the handlers the run
 * installs. The strategy catalog and the run are passed in as function objects, so a caller can
 * replace either.
 */
#include "stelvo/cli/sim_trading.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/strategy_import.hpp"

namespace stelvo::cli::sim_trading {
namespace {

// Used in two places that must agree: build_parser tests whether it is set to decide if --token is
// required, and main reads its value when the option is absent.
constexpr const char* kTokenVariable = "STELVO_API_KEY_ID";

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Expands only "~" and "~/..."; "~bob/x" stays as written, and so does any text when HOME is
// unset. The "~/" is cut off whole because joining a path that starts with "/" would replace the
// home folder: with HOME=/home/u, "~/logs" gives /home/u/logs.
std::filesystem::path expand_home(const std::string& text) {
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
    const char* home = std::getenv("HOME");
    if (home != nullptr) return std::filesystem::path(home) / text.substr(text.size() > 1 ? 2 : 1);
  }
  return std::filesystem::path(text);
}

// The stop signal that arrived while the command prepared its run; 0 when none did.
volatile std::sig_atomic_t g_stop_signal = 0;

// A signal handler may do very little; storing to a volatile sig_atomic_t is allowed, while
// printing or allocating here is not. The main flow polls the flag instead.
extern "C" void note_stop_signal(int signal) { g_stop_signal = signal; }

// From the parsed command line until the run's own handlers take over, SIGINT and SIGTERM
// only note that a stop was asked for, so the command can end with its stop message
// instead of dying half-way through making its folders. The previous handlers come back
// when the guard is released or destroyed.
class PendingStop {
 public:
  PendingStop() {
    // Cleared before the handlers go in, so a signal that arrives right after their installation
    // is not wiped out.
    g_stop_signal = 0;
    struct sigaction noting {};
    noting.sa_handler = note_stop_signal;
    sigemptyset(&noting.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &noting, &previous_[i]);
  }
  ~PendingStop() { release(); }
  // A copy would put the old handlers back a second time, possibly over those the run has
  // installed by then.
  PendingStop(const PendingStop&) = delete;
  PendingStop& operator=(const PendingStop&) = delete;

  bool requested() const { return g_stop_signal != 0; }
  void release() {
    // main releases the guard by hand and the destructor calls this again at the end; the flag
    // makes the second call do nothing.
    if (released_) return;
    released_ = true;
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }

 private:
  // previous_ is matched to this list by index, so both arrays must keep the same length.
  static constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};
  std::array<struct sigaction, 2> previous_{};
  bool released_ = false;
};

constexpr const char* kStoppedByUser = "\nPaper trading stopped by user.\n";

std::vector<std::string> sorted_names(const StrategyCatalog& catalog) {
  // A catalog without a names function counts as empty, since calling an empty std::function would
  // throw.
  auto names = catalog.names ? catalog.names() : std::vector<std::string>{};
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

StrategyCatalog builtin_catalog() {
  return StrategyCatalog{
      .names = [] { return strategy_import::list_strategies(); },
      .build = [](const std::string& key, const Json& options) -> trader::StrategyArg {
        const auto* strategy_class = strategy_import::BUILTIN_STRATEGIES().find(key);
        // The ExitRequest passes through _build_strategy unchanged, because that function rewrites
        // TypeError only.
        if (strategy_class == nullptr) {
          throw ExitRequest(fmt::format("Unknown strategy '{}'.", key));
        }
        auto loaded = strategy_class->build(options);
        // The built object arrives in one of two slots; base is taken first, and having neither is
        // an error rather than an empty strategy.
        if (loaded.base) return loaded.base;
        if (loaded.user) return loaded.user;
        throw ExitRequest(fmt::format("Strategy '{}' built no strategy object.", key));
      }};
}

// The parser keeps references to the fields of `out` and writes to them during the parse, so `out`
// must outlive it.
std::unique_ptr<CLI::App> build_parser(ParsedOptions& out, const StrategyCatalog& catalog) {
  auto app = std::make_unique<CLI::App>(
      "Local terminal-only paper trading runner for Stelvo strategies.", "stelvo-paper");
  // Makes the help text show each field's initial value. Options copy these defaults when they are
  // added, so this must come before the first add_option.
  app->option_defaults()->always_capture_default();
  // The membership check compares exact text, so a name spelled in another case is refused here,
  // before the lower-casing in _build_strategy can help. That step serves direct callers.
  app->add_option("--strategy", out.strategy,
                  "Strategy template name (e.g., sma_momentum, dual_sma_momentum, "
                  "vwap_reversion).")
      ->required()
      ->check(CLI::IsMember(sorted_names(catalog)));
  app->add_option("--symbols", out.symbols,
                  "Comma or space separated list of PSX symbols (e.g., OGDC, HBL, MEBL).")
      ->required();
  app->add_option("--config", out.config,
                  "Strategy configuration as JSON string or path to JSON file.");
  const bool token_in_environment = std::getenv(kTokenVariable) != nullptr;
  app->add_option("--token", out.token,
                  "API token sent to the Stelvo backend with every request. Prefer the "
                  "environment variable STELVO_API_KEY_ID: a value given here shows in process "
                  "lists.")
      ->required(!token_in_environment);
  app->add_option("--capital", out.capital,
                  "Initial virtual cash for the portfolio (default: 1,000,000).");
  app->add_option("--position-notional", out.position_notional,
                  "Target notional allocated per trade (default: 100,000).");
  app->add_option("--cycle-minutes", out.cycle_minutes,
                  "Polling cycle duration in minutes (default: 15).");
  app->add_option("--max-cycles", out.max_cycles,
                  "Optional limit on cycles to run before exiting (default: run indefinitely).");
  app->add_option("--bot-id", out.bot_id,
                  "Optional identifier used for log filenames. Defaults to paper-<strategy>.");
  app->add_option("--metrics-path", out.metrics_path,
                  "Optional path for metrics CSV output. Defaults to a time-stamped file "
                  "logs/paper_cli/<bot>-<YYYYmmdd-HHMMSS>-metrics.csv.");
  app->add_option("--trades-path", out.trades_path,
                  "Optional path for trades CSV output. Defaults to a time-stamped file "
                  "logs/paper_cli/<bot>-<YYYYmmdd-HHMMSS>-trades.csv.");
  app->add_flag("--warm-start", out.warm_start,
                "Replay from market open using previously saved state (explicit opt-in).");
  app->add_flag("--cold-start", out.cold_start,
                "(Deprecated) Force cold start. Cold start is now the default.");
  app->add_flag("--detailed", out.detailed, "Enable verbose per-cycle logging in the terminal.");
  app->add_option("--log-dir", out.log_dir,
                  "Directory for additional log artifacts (default: logs/).");
  return app;
}

std::vector<std::string> _parse_symbols(const std::string& raw) {
  return args::parse_symbols(raw);
}

Json _load_strategy_config(const std::optional<std::string>& config_arg) {
  return args::load_json_argument(config_arg, "config");
}

trader::StrategyArg _build_strategy(const std::string& name, const Json& config,
                                    const StrategyCatalog& catalog) {
  // The cleaned key is used for the lookup and the build, while the messages quote the name as it
  // was typed: " SMA_Momentum " is looked up as "sma_momentum".
  const std::string key = trim(lower(name));
  const auto names = sorted_names(catalog);
  if (std::find(names.begin(), names.end(), key) == names.end()) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    throw ExitRequest("Unknown strategy '" + name + "'. Available templates: " + list);
  }
  // The loader accepts any JSON value, so a file holding [1, 2] gets this far although it has no
  // option names to pass on.
  if (!config.is_object()) {
    throw ExitRequest("Invalid configuration for '" + name +
                      "': the configuration must be a JSON object of named options, not " +
                      config.type_name());
  }
  try {
    return catalog.build(key, config);
  } catch (const platform::errors::TypeError& e) {
    throw ExitRequest("Invalid configuration for '" + name + "': " + e.what());
  }
}

std::filesystem::path _resolve_log_path(const std::optional<std::string>& base,
                                        const std::string& suffix, const std::string& bot_id) {
  std::filesystem::path path;
  if (base && !base->empty()) {
    path = expand_home(*base);
  } else {
    const std::filesystem::path folder = std::filesystem::path("logs") / "paper_cli";
    std::filesystem::create_directories(folder);
    // Needed only for the default name, where the id becomes part of a file name: "a/b" would
    // otherwise point into another folder. A path given by the user is not checked this way.
    common::files::safe_path_component(bot_id, "bot_id");
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // The stamp takes 15 characters, as in 20240308-130000, plus the closing zero, so it fits the
    // buffer.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    path = folder / (bot_id + "-" + stamp + "-" + suffix);
  }
  // A bare name such as "m.csv" has no parent path and so no folder to make.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  return path;
}

int main(const std::vector<std::string>& argv, const StrategyCatalog& catalog, RunFn run) {
  ParsedOptions options;
  auto app = build_parser(options, catalog);
  try {
    // CLI11 takes arguments from the back of the vector, so this overload of parse expects them in
    // reverse order.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    app->parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    return app->exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app->exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; its own error code is dropped in favour of one fixed
    // status for all refused command lines.
    app->exit(e);
    return 2;
  }

  PendingStop pending_stop;
  // Declared outside the first try block because the second one uses them.
  std::unique_ptr<trader::Trader> facade;
  bool warm_start = false;
  std::filesystem::path metrics_path;
  std::filesystem::path trades_path;
  try {
    const auto symbols = _parse_symbols(options.symbols);
    const auto config = _load_strategy_config(options.config);
    auto strategy = _build_strategy(options.strategy, config, catalog);
    // The same id names the default CSV files and the bot: strategy sma_momentum without --bot-id
    // gives paper-sma_momentum.
    const std::string bot_id = options.bot_id && !options.bot_id->empty()
                                   ? *options.bot_id
                                   : "paper-" + options.strategy;
    metrics_path = _resolve_log_path(options.metrics_path, "metrics.csv", bot_id);
    trades_path = _resolve_log_path(options.trades_path, "trades.csv", bot_id);
    facade = std::make_unique<trader::Trader>(
        std::move(strategy), symbols,
        trader::TraderOptions{.cycle_minutes = options.cycle_minutes,
                              .initial_cash = options.capital,
                              .position_notional = options.position_notional,
                              .bot_id = bot_id});
    // When both flags are given, the cold start wins.
    warm_start = options.warm_start && !options.cold_start;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }

  // From here on a failure carries the run's prefix, including a failure to make the log folder.
  try {
    const std::filesystem::path log_dir = options.log_dir && !options.log_dir->empty()
                                              ? expand_home(*options.log_dir)
                                              : std::filesystem::path("logs");
    std::filesystem::create_directories(log_dir);
    trader::SimTradingOptions run_options;
    run_options.api_token = options.token;
    if (!run_options.api_token) {
      if (const char* value = std::getenv(kTokenVariable)) run_options.api_token = value;
    }
    run_options.warm_start = warm_start;
    run_options.max_cycles = options.max_cycles;
    run_options.extra["metrics_path"] = metrics_path.string();
    run_options.extra["trades_path"] = trades_path.string();
    run_options.log_dir = log_dir.string();
    run_options.extra["detailed_logs"] = options.detailed;
    // Tested after the last folder is made, so a stop noted at any earlier step of the preparation
    // is honoured here.
    if (pending_stop.requested()) {
      std::cout << kStoppedByUser << std::flush;
      return 0;
    }
    pending_stop.release();  // the run sets up its own handlers
    if (run) {
      run(*facade, std::move(run_options));
    } else {
      facade->run_sim_trading(std::move(run_options));
    }
    return 0;
  } catch (const common::async::Interruption&) {
    std::cout << kStoppedByUser << std::flush;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Paper trading failed: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace stelvo::cli::sim_trading
