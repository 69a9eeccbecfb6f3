// The paper-trading command `stelvo-paper`: runs one built-in strategy as a paper-trading
// bot from a terminal through the Trader facade.
//
// `main` parses the command line (`build_parser`), then turns the option texts into the
// symbol list (`_parse_symbols`), the strategy configuration (`_load_strategy_config`) and
// the strategy (`_build_strategy`), resolves the CSV paths (`_resolve_log_path`) and runs
// `Trader::run_sim_trading`. Exit statuses: 0 when the run ends or is stopped, 2 when
// the command line is refused (0 for a help request), 1 for any other failure; only
// failures of the run itself carry the prefix "Paper trading failed: ".
//
// Stopping: while the command parses its command line, SIGINT and SIGTERM end it as they
// end any program. From then on, while it builds the strategy and makes its folders, either
// signal is noted and the command ends with "Paper trading stopped by user." and status 0
// before the run begins. During the run the facade's handlers take over: the first signal
// stops the run through its clean-up (session end written, status 0).
//
// The token comes from `--token` or, when that is not given, from STELVO_API_KEY_ID (a
// secret on a command line shows in process lists). It is handed to the facade only and
// never written to any output or file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stelvo/cli/cli_args.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/trader.hpp"

namespace CLI {
class App;
}

namespace stelvo::cli::sim_trading {

using common::json::Json;

// An option text that cannot become a run input (shared with the main job's readers).
using ArgumentError = args::ArgumentError;

// A request to end the program with a message (status 1).
class ExitRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The strategies the command can build: the registry's names and a constructor that takes
// a registry key and a JSON object of named options. `build` throws
// platform::errors::TypeError for an option the class lacks or a value of the wrong type.
struct StrategyCatalog {
  std::function<std::vector<std::string>()> names;
  std::function<trader::StrategyArg(const std::string& key, const Json& options)> build;
};

// The catalog of the built-in strategy registry.
StrategyCatalog builtin_catalog();

// The parsed command line.
struct ParsedOptions {
  std::string strategy;
  std::string symbols;
  std::optional<std::string> config;
  std::optional<std::string> token;
  double capital = 1000000.0;
  double position_notional = 100000.0;
  int cycle_minutes = 15;
  std::optional<int> max_cycles;
  std::optional<std::string> bot_id;
  std::optional<std::string> metrics_path;
  std::optional<std::string> trades_path;
  bool warm_start = false;
  bool cold_start = false;
  bool detailed = false;
  std::optional<std::string> log_dir;
};

// A new parser writing into `out`, with the catalog's names (sorted) as the only values of
// --strategy. --token is required unless STELVO_API_KEY_ID is set when the parser is built.
std::unique_ptr<CLI::App> build_parser(ParsedOptions& out, const StrategyCatalog& catalog);

// Commas and whitespace separate; symbols upper-cased, order and repeats kept
// (args::parse_symbols). Throws ArgumentError "At least one symbol must be provided." when
// none is left.
std::vector<std::string> _parse_symbols(const std::string& raw);

// Absent or "": an empty object. Otherwise the trimmed text names a regular file to read as
// JSON, or is JSON text itself (args::load_json_argument with "config"). Throws
// ArgumentError "Unable to read config file: …", "Invalid JSON in config file: …" or
// "Invalid JSON config string: …".
Json _load_strategy_config(const std::optional<std::string>& config_arg);

// Builds the registry strategy `name` (lower-cased, then trimmed) with the configuration's
// members as named options. Throws ExitRequest "Unknown strategy '<name>'. Available
// templates: a, b, …" and "Invalid configuration for '<name>': <reason>" (also for a
// configuration that is no JSON object); the class's own value errors pass unchanged.
trader::StrategyArg _build_strategy(const std::string& name, const Json& config,
                                    const StrategyCatalog& catalog);

// `base` (a leading "~" expanded) when it is non-empty, else
// "logs/paper_cli/<bot_id>-<local %Y%m%d-%H%M%S>-<suffix>". Creates the file's folder.
std::filesystem::path _resolve_log_path(const std::optional<std::string>& base,
                                        const std::string& suffix, const std::string& bot_id);

// The command: parses `argv` (the arguments after the program name) and runs. Returns the
// exit status. `run` performs the paper-trading run (tests replace it); by default it is
// Trader::run_sim_trading.
using RunFn = std::function<void(trader::Trader& trader, trader::SimTradingOptions options)>;
int main(const std::vector<std::string>& argv, const StrategyCatalog& catalog,
         RunFn run = {});

}  // namespace stelvo::cli::sim_trading
