// backtest_demo: a backtest of a built-in crossing strategy on a CSV file of bars, printed as
// a short report beside buy-and-hold. Runs offline on the shipped sample by default.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "stelvo/platform/backtest_engine.hpp"
#include "stelvo/trader_core/strategies/momentum.hpp"

namespace bt = stelvo::platform::backtest_engine;
namespace mom = stelvo::trader_core::strategies::momentum;

namespace {

std::shared_ptr<stelvo::platform::strategy::BaseStrategy> make_strategy(const std::string& name,
                                                                        int period, int fast,
                                                                        int slow) {
  if (name == "sma") return std::make_shared<mom::SMAMomentumStrategy>(mom::SMAMomentumParams{period});
  if (name == "dual_sma") {
    return std::make_shared<mom::DualSMAMomentumStrategy>(mom::DualSMAMomentumParams{fast, slow});
  }
  if (name == "rsi") return std::make_shared<mom::RSIMomentumStrategy>(mom::RSIMomentumParams{});
  if (name == "macd") return std::make_shared<mom::MACDCrossoverStrategy>(mom::MACDCrossoverParams{});
  throw std::invalid_argument(fmt::format("Unknown strategy '{}'.", name));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Backtest a built-in strategy on a CSV file of bars and compare it with buy-and-hold."};
  std::string strategy = "dual_sma";
  std::vector<std::string> symbols = {"OGDC", "HBL", "LUCK"};
  std::string csv = STELVO_SAMPLE_CSV;
  std::string start = "2026-06-15";
  std::string end = "2026-07-10";
  double cash = 1'000'000.0;
  int period = 60, fast = 30, slow = 120;
  std::optional<double> stop_loss, take_profit;
  std::string work_dir = "backtests";
  bool json = false;
  app.add_option("--strategy", strategy, "sma, dual_sma, rsi or macd")->capture_default_str();
  app.add_option("--symbols", symbols, "Symbols to trade")->delimiter(',')->capture_default_str();
  app.add_option("--csv", csv, "CSV file of bars (columns detected from its header)")->capture_default_str();
  app.add_option("--start", start, "First day, YYYY-MM-DD")->capture_default_str();
  app.add_option("--end", end, "Last day, YYYY-MM-DD")->capture_default_str();
  app.add_option("--cash", cash, "Initial cash, PKR")->capture_default_str();
  app.add_option("--period", period, "Moving-average bars of sma")->capture_default_str();
  app.add_option("--fast", fast, "Fast average bars of dual_sma")->capture_default_str();
  app.add_option("--slow", slow, "Slow average bars of dual_sma")->capture_default_str();
  app.add_option("--stop-loss-pct", stop_loss, "Stop-loss per cent below the entry");
  app.add_option("--take-profit-pct", take_profit, "Take-profit per cent above the entry");
  app.add_option("--work-dir", work_dir, "Folder of the run's portfolio file")->capture_default_str();
  app.add_flag("--json", json, "Print the whole result as JSON instead of the report");
  CLI11_PARSE(app, argc, argv);

  try {
    bt::BacktestConfig config;
    config.initial_cash = cash;
    config.csv_path = csv;
    config.interval = "1m";
    config.stop_loss_pct = stop_loss;
    config.take_profit_pct = take_profit;
    config.work_dir = work_dir;
    bt::BacktestEngine engine(symbols, make_strategy(strategy, period, fast, slow), config, "demo");
    const bool tty = isatty(fileno(stderr)) != 0;
    const auto progress = [tty](int percent, const std::string& text) {
      if (!tty) return;
      const int filled = percent * 30 / 100;
      std::fprintf(stderr, "\r[%-30s] %3d%% %-28s", std::string(filled, '#').c_str(), percent,
                   text.c_str());
      if (percent >= 100) std::fprintf(stderr, "\n");
      std::fflush(stderr);
    };
    const auto result = engine.run(start, end, progress);
    if (json) {
      std::cout << result.to_json().dump(2) << "\n";
    } else {
      std::cout << bt::format_report(result);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "backtest_demo: " << e.what() << "\n";
    return 1;
  }
}
