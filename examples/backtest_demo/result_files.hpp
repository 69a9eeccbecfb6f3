// The main job's --out folder: a backtest result as files beside its report.
#pragma once

#include <filesystem>
#include <string>

#include "stelvo/platform/backtest_engine.hpp"

namespace stelvo::examples::backtest_demo {

// Writes into `folder` (created when missing; files of these names are replaced):
//   report.txt                  `report` as printed
//   equity_curve.csv            date,equity: the result's daily curve
//   equity_bars.csv             time,equity: the equity at every bar time of the run (UTC)
//   benchmark_equity_curve.csv  ts,equity,cash,positions_value,unrealized_pnl: buy-and-hold
//   trades.csv                  ts,symbol,side,quantity,price,commission,cdc_fee,cgt,
//                               realized_pnl,reason: every fill
// Values are written as the result's JSON form writes them (money to the cent), so the
// files and --json agree. Throws std::runtime_error naming the path a write failed on.
void write_result_files(const std::filesystem::path& folder,
                        const platform::backtest_engine::BacktestResult& result,
                        const std::string& report);

}  // namespace stelvo::examples::backtest_demo
