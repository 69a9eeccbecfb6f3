// backtest_demo, the main job (scripts/run.sh): a backtest of a strategy on a CSV file of
// bars, printed as a short report beside buy-and-hold. Runs offline on the shipped sample
// by default.
//
// The strategy is a built-in by its registry name or a plug-in (a ".so" file, or a module
// path under STELVO_STRATEGY_PATH), both resolved by strategy_import::load_strategy. Its
// --config is JSON text when it begins with "{", else a file's path
// (cli::args::load_json_text_or_file); --column-mapping is read as stelvo-paper reads its
// --config (cli::args::load_json_argument). Without --strategy and --config the run is the
// one this program has always made: dual_sma_momentum with a 30-bar fast and a 120-bar slow
// average.
//
// The bars are read once, before the strategy is built (load_csv_bars): the file settles the
// symbols when --symbols is not given (those of its symbol column, or its one series named
// after the file) and the days --start and --end leave open (those of the first and the
// last bar run), and the reading's warnings tell what it passed over. The columns are
// settled first (csv_columns.hpp: settle_columns): title lines above the header and a first
// line that reads as data are refused, a given mapping is checked against the header, a
// detected one takes a whole time name before a part of one, and the lines after the
// reading's say where the closes come from when no column is named so. A column that names
// series in a file without a symbol column is never passed over unsaid
// (check_series_columns), and one line names every column the run does not read and the
// open, high and low the close stands in for (unread_columns_line); --json adds that list
// as "unread_columns".
//
// Exit statuses: 0 after a run (and for --help), 2 for a command line the parser refuses,
// 1 for any other failure, written to standard error with every nested cause.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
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
#include <spdlog/spdlog.h>

#include "csv_columns.hpp"
#include "result_files.hpp"
#include "run_folder.hpp"
#include "stelvo/cli/cli_args.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/csv_bars.hpp"
#include "stelvo/platform/backtest_engine.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/strategy_import.hpp"
#include "stelvo/trader_core/strategies/momentum.hpp"

namespace bt = stelvo::platform::backtest_engine;
namespace demo = stelvo::examples::backtest_demo;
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

// The day an option names: YYYY-MM-DD, a real date.
void check_day(std::string_view option, const std::optional<std::string>& value) {
  if (!value) return;
  read_option(option, *value, [&] {
    const auto day = stelvo::common::datetime::DateTime::fromisoformat(*value);
    if (value->size() != 10 || day.is_aware()) {
      throw std::invalid_argument("give a day as YYYY-MM-DD");
    }
    return day;
  });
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
  if (loader::BUILTIN_STRATEGIES().find(text::lower(spec)) == nullptr &&
      std::filesystem::is_directory(path, error)) {
    throw std::invalid_argument(fmt::format(
        "Strategy {} is a folder, not a strategy: give a built-in strategy's name, a plug-in "
        "file (.so) or a module path a.b.Class.", text::quoted(spec)));
  }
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
  const stelvo::trader_core::strategies::momentum::DualSMAMomentumParams own_defaults;
  const std::string own_config = fmt::format(R"({{"fast_period": {}, "slow_period": {}}})",
                                             own_defaults.fast_period, own_defaults.slow_period);
  std::optional<std::string> strategy;
  std::optional<std::string> config_text;
  std::vector<std::string> symbol_texts;
  std::string csv = STELVO_SAMPLE_CSV;
  std::string delimiter = ",";
  std::optional<std::string> column_mapping_text;
  std::optional<std::string> start, end;
  double cash = 1'000'000.0;
  std::optional<double> stop_loss, take_profit;
  std::string work_dir = "backtests";
  std::optional<std::string> out_dir;
  bool json = false;
  app.add_option("--strategy", strategy,
                 "A built-in strategy's name (listed below), a plug-in file (.so) or a module "
                 "path a.b.Class under STELVO_STRATEGY_PATH [default: dual_sma_momentum]");
  app.add_option("--config", config_text,
                 fmt::format("The strategy's options as a JSON object: text beginning with \"{{\", "
                             "else the path of a file holding it; a plug-in file's class may be "
                             "chosen with \"class_name\" [default: {} for the default run; with "
                             "--strategy, {{}}: the strategy's own defaults, for "
                             "dual_sma_momentum {}]",
                             kDefaultConfig, own_config));
  app.add_option("--symbols", symbol_texts,
                 "Symbols to trade, separated by commas or blanks (any letter case) [default: "
                 "those of the file's symbol column, in the order of their first rows; a file "
                 "without one is one series, named after the file: ogdc.csv trades OGDC]");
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
  app.add_option("--start", start, "First day, YYYY-MM-DD [default: the file's first day]");
  app.add_option("--end", end, "Last day, YYYY-MM-DD [default: the file's last day]");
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
      "Without --strategy and --config the run is {} with {}; --strategy {} without --config "
      "takes the strategy's own defaults, {}.\n"
      "Built-in strategies: {}.\nTheir options, types and defaults: docs/strategies.md.\n",
      kDefaultStrategy, kDefaultConfig, kDefaultStrategy, own_config, registry_names()));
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

  // Lines printed after a failure's message and causes.
  std::vector<std::string> notes;
  try {
    std::vector<std::string> symbols;
    if (app.count("--symbols") > 0) {
      const std::string joined = fmt::format("{}", fmt::join(symbol_texts, " "));
      symbols = read_option("--symbols", joined,
                            [&] { return stelvo::cli::args::parse_symbols(joined); });
    }
    check_day("--start", start);
    check_day("--end", end);
    if (start && end && *end < *start) {
      throw std::invalid_argument(fmt::format("--end {} lies before --start {}.",
                                              text::quoted(*end), text::quoted(*start)));
    }
    Json config = Json::object();
    if (!strategy && !config_text) {
      config = Json::parse(kDefaultConfig);
    } else if (config_text) {
      config = read_option("--config", *config_text, [&] {
        const std::string_view given = text::ascii_trim(*config_text);
        std::error_code error;
        if (!given.starts_with('{') && !given.empty() &&
            std::filesystem::is_directory(std::filesystem::path(given), error)) {
          throw std::invalid_argument(fmt::format(
              "{} is a folder, not a file holding the strategy's options as JSON.",
              text::quoted(given)));
        }
        return stelvo::cli::args::load_json_text_or_file(config_text, "config");
      });
    }
    const std::string spec = strategy.value_or(kDefaultStrategy);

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
        const Json given =
            stelvo::cli::args::load_json_argument(column_mapping_text, "column mapping");
        if (given.is_object() && given.value("timestamp", Json()) == "") {
          // A table saved with its index leaves that column's header cell empty.
          notes.push_back(
              "hint: a column whose header cell is empty has the name the reader gives it, "
              "'Unnamed: <its position from 0>': for the first column, '{\"timestamp\": "
              "\"Unnamed: 0\", ...}'; or write a name for it in the header.");
        }
        return stelvo::data::csv_bars::CSVColumnMapping::from_json(given);
      });
    }

    // A folder that cannot be made fails before the run, not after it.
    if (out_dir) {
      read_option("--out", *out_dir, [&] { return std::filesystem::create_directories(*out_dir); });
    }

    // Each run keeps its portfolio file in a folder of its own inside --work-dir, so runs at
    // the same time never share one; the folder goes when the run ends (after the engine).
    const demo::RunFolder run_folder(work_dir);
    backtest.work_dir = run_folder.path();

    // The bars first: the file settles the symbols and the open ends of the window.
    bt::CsvRunBars bars;
    std::vector<std::string> column_lines;
    try {
      column_lines = demo::settle_columns(backtest);
      bars = bt::load_csv_bars(backtest, symbols, start, end);
    } catch (const std::exception&) {
      demo::explain_csv_failure(backtest, start || end, notes);
    }
    for (const auto& line : column_lines) {
      stelvo::common::logging::module_logger("backtest_demo")->warn("{}", line);
    }
    for (const auto& line : demo::check_series_columns(bars, backtest, column_mapping_text.has_value())) {
      stelvo::common::logging::module_logger("backtest_demo")->warn("{}", line);
    }
    if (const auto line = demo::unread_columns_line(bars, backtest)) {
      stelvo::common::logging::module_logger("backtest_demo")->warn("{}", *line);
    }
    // A bar's day is its PSX calendar day (exchange time, +05:00). The days the window
    // leaves open are those of the first and the last bar run, not of rows left out.
    const auto day_of = [](stelvo::common::datetime::Instant t) {
      return stelvo::common::datetime::date_isoformat(
          date::year_month_day{std::chrono::floor<date::days>(t + std::chrono::hours(5))});
    };
    std::optional<stelvo::common::datetime::Instant> first_bar, last_bar;
    for (const auto& [symbol, columns] : bars.bars->columns) {
      if (columns.size() == 0) continue;  // in time order: the first and the last bar
      if (!first_bar || columns.at.front() < *first_bar) first_bar = columns.at.front();
      if (!last_bar || *last_bar < columns.at.back()) last_bar = columns.at.back();
    }
    const std::string first_day = start.value_or(day_of(*first_bar));
    const std::string last_day = end.value_or(day_of(*last_bar));
    const auto loaded = load(spec, bars.symbols, config);

    std::unique_ptr<bt::BacktestEngine> engine;
    if (loaded.base) {
      engine = std::make_unique<bt::BacktestEngine>(bars.symbols, loaded.base, backtest, "demo");
    } else if (loaded.user) {
      engine = std::make_unique<bt::BacktestEngine>(bars.symbols, loaded.user, backtest, "demo");
    } else {
      throw std::invalid_argument(fmt::format(
          "Strategy {} built a {}, which is no strategy (it derives from neither Strategy nor "
          "BaseStrategy).", text::quoted(spec), loaded.class_name));
    }
    engine->set_bar_loader([read = bars.bars](const std::vector<std::string>&, const std::string&,
                                              const std::optional<std::string>&) { return read; });
    const bool tty = isatty(fileno(stderr)) != 0;
    const auto progress = [tty](int percent, const std::string& text) {
      if (!tty) return;
      const int filled = percent * 30 / 100;
      std::fprintf(stderr, "\r[%-30s] %3d%% %-28s", std::string(filled, '#').c_str(), percent,
                   text.c_str());
      if (percent >= 100) std::fprintf(stderr, "\n");
      std::fflush(stderr);
    };
    const auto result = engine->run(first_day, last_day, progress);
    const std::string report = bt::format_report(result);
    if (json) {
      // The result's record, then the columns of the file the run did not read.
      Json whole = result.to_json();
      whole["unread_columns"] = bars.unread_columns;
      std::cout << whole.dump(2) << "\n";
    } else {
      std::cout << report;
    }
    if (out_dir) demo::write_result_files(*out_dir, result, report);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "backtest_demo: " << e.what() << "\n";
    print_causes(e);
    for (const auto& note : notes) std::cerr << "  " << note << "\n";
    return 1;
  }
}
