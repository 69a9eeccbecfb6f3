/*
 * Turns a finished backtest result into five files in one folder. The report is written as given;
 * the other four are tables built from JSON records. Three of those take their records from the
 * result's own JSON form, while the per-bar curve is assembled here from two parallel vectors.
 */
#include "result_files.hpp"

#include <initializer_list>
#include <string_view>
#include <vector>

#include "stelvo/common/csv.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/common/numbers.hpp"

namespace stelvo::examples::backtest_demo {

namespace {

using common::json::Json;

// Strings lose their JSON quotes and null becomes an empty field; other values keep their JSON
// spelling, so 12.5 stays 12.5.
std::string cell(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

// A CSV text of `records` (JSON objects), one column per name in `columns`.
std::string records_csv(std::initializer_list<std::string_view> columns, const Json& records) {
  std::string out;
  // The names go out first as the header, so an empty record list still gives a table with its
  // header row.
  std::vector<std::string> row(columns.begin(), columns.end());
  common::csv::append_row(out, row);
  for (const Json& record : records) {
    row.clear();
    // A record without a listed column makes at() throw, so a renamed JSON key stops the export.
    for (const auto column : columns) row.push_back(cell(record.at(std::string(column))));
    common::csv::append_row(out, row);
  }
  return out;
}

}  // namespace

void write_result_files(const std::filesystem::path& folder,
                        const platform::backtest_engine::BacktestResult& result,
                        const std::string& report) {
  using common::files::atomic_write;
  const Json json = result.to_json();
  Json bars = Json::array();
  // The shorter vector sets the length: 3 times and 2 values give two points.
  for (std::size_t i = 0; i < result.equity_times.size() && i < result.equity_values.size(); ++i) {
    Json point = Json::object();
    point["time"] = common::datetime::DateTime::from_instant(result.equity_times[i],
                                                             common::datetime::Zone::utc())
                        .isoformat();
    point["equity"] = common::numbers::round_half_even(result.equity_values[i], 2);
    bars.push_back(std::move(point));
  }
  atomic_write(folder / "report.txt", report);
  atomic_write(folder / "equity_curve.csv", records_csv({"date", "equity"}, json.at("equity_curve")));
  atomic_write(folder / "equity_bars.csv", records_csv({"time", "equity"}, bars));
  atomic_write(folder / "benchmark_equity_curve.csv",
               records_csv({"ts", "equity", "cash", "positions_value", "unrealized_pnl"},
                           json.at("benchmark").at("equity_curve")));
  atomic_write(folder / "trades.csv",
               records_csv({"ts", "symbol", "side", "quantity", "price", "commission", "cdc_fee",
                            "cgt", "realized_pnl", "reason"},
                           json.at("trades")));
}

}  // namespace stelvo::examples::backtest_demo
