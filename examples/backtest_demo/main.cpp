// backtest_demo, the main job (scripts/run.sh): a backtest of a strategy on a CSV file of
// bars, printed as a short report beside buy-and-hold. Runs offline on the shipped sample
// by default.
//
// The strategy is a built-in by its registry name or a plug-in (a ".so" file, or a module
// path under STELVO_STRATEGY_PATH), both resolved by strategy_import::load_strategy; its
// --config is read as stelvo-paper reads its own (cli::args::load_json_argument), and so is
// --column-mapping. Without --strategy and --config the run is the one this program has
// always made: dual_sma_momentum with a 30-bar fast and a 120-bar slow average.
//
// Exit statuses: 0 after a run (and for --help), 2 for a command line the parser refuses,
// 1 for any other failure, written to standard error with every nested cause.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "result_files.hpp"
#include "run_folder.hpp"
#include "stelvo/cli/cli_args.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/csv_bars.hpp"
#include "stelvo/platform/backtest_engine.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/strategy_import.hpp"

namespace bt = stelvo::platform::backtest_engine;
namespace loader = stelvo::strategy_import;
using stelvo::common::json::Json;
namespace text = stelvo::common::text;

namespace {

constexpr const char* kDefaultStrategy = "dual_sma_momentum";
constexpr const char* kDefaultConfig = R"({"fast_period": 30, "slow_period": 120})";

// Runs `read` and names the option and its value in any error it throws.
template <class Read>
auto read_option(std::string_view option, const std::string& value, Read read) {
  try {
    return read();
  } catch (const std::exception& e) {
    throw std::invalid_argument(fmt::format("Invalid {} {}: {}", option, text::quoted(value), e.what()));
  }
}

std::string registry_names() {
  auto names = loader::list_strategies();
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

// A built-in by its registry name, else a plug-in file or module path (load_strategy).
// The configuration's members are the class's named options; a plug-in file's class may
// be chosen by "class_name".
loader::LoadedStrategy load(const std::string& spec, const std::vector<std::string>& symbols,
                            const Json& config) {
  const std::filesystem::path path(spec);
  std::error_code error;
  if (path.extension() == ".so" && !std::filesystem::exists(path, error)) {
    throw std::invalid_argument(fmt::format("Strategy file not found: {}",
                                            std::filesystem::absolute(path).string()));
  }
  try {
    return loader::load_strategy(spec, symbols, config);
  } catch (const stelvo::platform::errors::TypeError& e) {
    throw std::invalid_argument(
        fmt::format("Invalid configuration for {} (--config): {}", text::quoted(spec), e.what()));
  }
}

// The causes nested in `e` (std::throw_with_nested), one line each.
void print_causes(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    std::cerr << "  caused by: " << cause.what() << "\n";
    print_causes(cause);
  } catch (...) {
    std::cerr << "  caused by an unknown error\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries the report or the JSON result; warnings go beside it.
  stelvo::common::logging::send_module_logs_to_stderr();
  CLI::App app{"Backtest a strategy on a CSV file of bars and compare it with buy-and-hold.",
               "backtest_demo"};
  std::optional<std::string> strategy;
  std::optional<std::string> config_text;
  std::vector<std::string> symbol_texts = {"OGDC", "HBL", "LUCK"};
  std::string csv = STELVO_SAMPLE_CSV;
  std::string delimiter = ",";
  std::optional<std::string> column_mapping_text;
  std::string start = "2026-06-15";
  std::string end = "2026-07-10";
  double cash = 1'000'000.0;
  std::optional<double> stop_loss, take_profit;
  std::string work_dir = "backtests";
  std::optional<std::string> out_dir;
  bool json = false;
  app.add_option("--strategy", strategy,
                 "A built-in strategy's name (listed below), a plug-in file (.so) or a module "
                 "path a.b.Class under STELVO_STRATEGY_PATH [default: dual_sma_momentum]");
  app.add_option("--config", config_text,
                 "The strategy's options as a JSON object, given as text or as a file's path; "
                 "a plug-in file's class may be chosen with \"class_name\" [default: "
                 "{\"fast_period\": 30, \"slow_period\": 120} for the default strategy, else {}]");
  app.add_option("--symbols", symbol_texts,
                 "Symbols to trade, separated by commas or blanks (any letter case)")
      ->capture_default_str();
  app.add_option("--csv", csv, "CSV file of bars (columns detected from its header)")
      ->capture_default_str();
  app.add_option("--delimiter", delimiter,
                 "The CSV file's one-character field separator (a tab: --delimiter $'\\t')")
      ->capture_default_str();
  app.add_option("--column-mapping", column_mapping_text,
                 "The CSV file's columns as a JSON object, text or a file's path, e.g. "
                 "'{\"timestamp\": \"Date\", \"close\": \"Last\", \"symbol\": \"Ticker\"}' "
                 "(keys: timestamp, price, open, high, low, close, volume, symbol) "
                 "[default: detected from the header]");
  app.add_option("--start", start, "First day, YYYY-MM-DD")->capture_default_str();
  app.add_option("--end", end, "Last day, YYYY-MM-DD")->capture_default_str();
  app.add_option("--cash", cash, "Initial cash, PKR")->capture_default_str();
  app.add_option("--stop-loss-pct", stop_loss, "Stop-loss per cent below the entry");
  app.add_option("--take-profit-pct", take_profit, "Take-profit per cent above the entry");
  app.add_option("--work-dir", work_dir,
                 "Folder of the runs' portfolio files (each run's in a folder of its own, "
                 "removed when the run ends)")
      ->capture_default_str();
  app.add_option("--out", out_dir,
                 "Folder to write the report, the equity curves and the trades into as files "
                 "(report.txt, equity_curve.csv, equity_bars.csv, benchmark_equity_curve.csv, "
                 "trades.csv)");
  app.add_flag("--json", json, "Print the whole result as JSON instead of the report");
  app.footer(fmt::format(
      "Built-in strategies: {}.\nTheir options, types and defaults: docs/strategies.md.\n",
      registry_names()));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  try {
    const std::string joined = fmt::format("{}", fmt::join(symbol_texts, " "));
    const auto symbols = read_option("--symbols", joined,
                                     [&] { return stelvo::cli::args::parse_symbols(joined); });
    Json config = Json::object();
    if (!strategy && !config_text) {
      config = Json::parse(kDefaultConfig);
    } else if (config_text) {
      config = read_option("--config", *config_text, [&] {
        return stelvo::cli::args::load_json_argument(config_text, "config");
      });
    }
    const std::string spec = strategy.value_or(kDefaultStrategy);
    const auto loaded = load(spec, symbols, config);

    bt::BacktestConfig backtest;
    backtest.initial_cash = cash;
    backtest.csv_path = csv;
    backtest.interval = "1m";
    backtest.stop_loss_pct = stop_loss;
    backtest.take_profit_pct = take_profit;
    backtest.csv_delimiter = read_option("--delimiter", delimiter, [&] {
      bt::BacktestConfig probe;
      probe.csv_delimiter = delimiter;
      probe.validate();
      return delimiter;
    });
    if (column_mapping_text) {
      backtest.csv_column_mapping = read_option("--column-mapping", *column_mapping_text, [&] {
        return stelvo::data::csv_bars::CSVColumnMapping::from_json(
            stelvo::cli::args::load_json_argument(column_mapping_text, "column mapping"));
      });
    }

    // A folder that cannot be made fails before the run, not after it.
    if (out_dir) {
      read_option("--out", *out_dir, [&] { return std::filesystem::create_directories(*out_dir); });
    }

    // Each run keeps its portfolio file in a folder of its own inside --work-dir, so runs at
    // the same time never share one; the folder goes when the run ends (after the engine).
    const stelvo::examples::backtest_demo::RunFolder run_folder(work_dir);
    backtest.work_dir = run_folder.path();
    std::unique_ptr<bt::BacktestEngine> engine;
    if (loaded.base) {
      engine = std::make_unique<bt::BacktestEngine>(symbols, loaded.base, backtest, "demo");
    } else if (loaded.user) {
      engine = std::make_unique<bt::BacktestEngine>(symbols, loaded.user, backtest, "demo");
    } else {
      throw std::invalid_argument(fmt::format(
          "Strategy {} built a {}, which is no strategy (it derives from neither Strategy nor "
          "BaseStrategy).", text::quoted(spec), loaded.class_name));
    }
    const bool tty = isatty(fileno(stderr)) != 0;
    const auto progress = [tty](int percent, const std::string& text) {
      if (!tty) return;
      const int filled = percent * 30 / 100;
      std::fprintf(stderr, "\r[%-30s] %3d%% %-28s", std::string(filled, '#').c_str(), percent,
                   text.c_str());
      if (percent >= 100) std::fprintf(stderr, "\n");
      std::fflush(stderr);
    };
    const auto result = engine->run(start, end, progress);
    const std::string report = bt::format_report(result);
    if (json) {
      std::cout << result.to_json().dump(2) << "\n";
    } else {
      std::cout << report;
    }
    if (out_dir) stelvo::examples::backtest_demo::write_result_files(*out_dir, result, report);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "backtest_demo: " << e.what() << "\n";
    print_causes(e);
    return 1;
  }
}
