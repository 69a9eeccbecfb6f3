// Append-only CSV files of one engine run, for spreadsheets and notebooks: the
// metrics file (one row per batch cycle), the trades file (one row per executed
// trade) and the positions file beside the metrics file (one row per position
// per batch cycle).
//
// Format (frozen; analysis notebooks read it): UTF-8, comma separated, minimal
// quoting, every row ending in "\r\n", a header row written once when the writer
// creates the file. Cells hold values exactly as handed in, with no rounding:
// reals as their shortest round-trip text ("12.0", "0.1", "1e-05", "1.5e+16",
// "nan", "inf", "-inf"), integers as digits, times as ISO-8601 text without zone
// conversion, absent values as empty cells.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"

namespace stelvo::trader_core::utils::metrics_table {

using common::datetime::DateTime;
using common::json::Json;

// Arguments of MetricsTableWriter::write_metrics.
struct MetricsRow {
  DateTime timestamp{};          // the cycle's end time
  double equity = 0.0;           // PKR
  double cash = 0.0;             // PKR
  double positions_value = 0.0;  // PKR
  // Key/value record of the cycle's metrics ("total_return_pct", "sharpe_ratio",
  // ...); missing keys take the column defaults. Null counts as an empty record.
  Json metrics = Json::object();
  double total_fees = 0.0;        // PKR
  double avg_slippage_bps = 0.0;  // basis points
  // List of position records written as one-line JSON in the last column;
  // absent or empty leaves the cell empty.
  std::optional<Json> positions_snapshot = std::nullopt;
};

// Arguments of MetricsTableWriter::write_trade.
struct TradeRow {
  DateTime timestamp{};
  std::string symbol{};
  std::string side{};
  std::int64_t quantity = 0;                            // shares
  double price = 0.0;                                   // PKR per share, as executed
  double realized_pnl = 0.0;                            // PKR
  double cash_after = 0.0;                              // PKR
  double equity_after = 0.0;                            // PKR
  std::optional<double> slippage_value = std::nullopt;  // PKR; absent: an empty cell
};

struct MetricsTableOptions {
  // Relative paths are joined to the working folder at construction; nothing
  // else is normalised. Defaults "korvane_metrics.csv" and "korvane_trades.csv".
  std::optional<std::filesystem::path> metrics_path = std::nullopt;
  std::optional<std::filesystem::path> trades_path = std::nullopt;
};

// Owned by the engine for its whole life. Holds no file open between calls:
// every row is appended with its own open, write and close, so a crash loses at
// most the row being written. Not thread-safe; the engine calls it from its
// event loop. Two writers on the same paths append without coordination.
class MetricsTableWriter {
 public:
  // Resolves both paths and creates each file with its header row when nothing
  // exists at its path. Creates no folders.
  // Throws std::invalid_argument naming the path when the metrics, trades and
  // positions paths do not name three different files;
  // std::filesystem::filesystem_error when a file cannot be created (a missing folder, no
  // permission), another std::runtime_error naming the path when its header cannot be
  // written (a full disk). Anything already at a path, a folder included, counts
  // as an existing file: it gets no header, and when it is no regular file (a
  // folder, a FIFO, a device) every append to it fails at once.
  explicit MetricsTableWriter(MetricsTableOptions options = {});

  MetricsTableWriter(const MetricsTableWriter&) = delete;
  MetricsTableWriter& operator=(const MetricsTableWriter&) = delete;

  // Appends one 22-column row to the metrics file.
  // Throws platform TypeError when `metrics` is neither an object nor null;
  // common::files::NotRegularFile, naming the path and what stands there, when it is no
  // regular file; another std::runtime_error naming the path when the row cannot be
  // appended.
  void write_metrics(const MetricsRow& row);

  // Appends one 9-column row to the trades file.
  // Throws as write_metrics does when the row cannot be appended.
  void write_trade(const TradeRow& row);

  // Creates the positions file with its header when it is missing, then appends
  // one row per element of `positions` (records with "symbol", "qty" and
  // "avg_cost"), pricing each at `prices[symbol]` (an object from symbol to
  // price; `Json(std::map<std::string, double>)` converts a map) or at its
  // average cost when the symbol has no price. Market value and unrealised
  // profit are computed here; integer inputs give integer cells.
  // Throws platform TypeError at the first position whose "qty", "avg_cost" or
  // price is not a number (the rows before it are written, the rest are not) or
  // when `positions` is not a list or `prices` not an object (null counts as
  // empty for both);
  // as write_metrics does when the file cannot be written.
  void write_positions(const DateTime& timestamp, const Json& positions, const Json& prices);

  // Absolute paths fixed at construction.
  const std::filesystem::path& metrics_path() const { return metrics_path_; }
  const std::filesystem::path& trades_path() const { return trades_path_; }
  // The metrics file's folder and stem followed by "_positions.csv".
  std::filesystem::path positions_path() const { return positions_path_for(metrics_path_); }
  static std::filesystem::path positions_path_for(const std::filesystem::path& metrics_path);

 private:
  void _init_metrics_table();
  void _init_trades_csv();

  const std::filesystem::path metrics_path_;
  const std::filesystem::path trades_path_;
};

}  // namespace stelvo::trader_core::utils::metrics_table
