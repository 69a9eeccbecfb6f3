/*
 * Turns metrics, trades and positions into CSV rows and appends them to three files. The
 * constructor fixes absolute paths, rejects clashing ones, and only then creates the metrics and
 * trades files; the positions file first appears when positions are written. Each write method
 * builds its text completely in memory, through helpers that pick a cell's form from the value's
 * JSON type, and then hands it to a single append. The two stored paths are the only state kept
 * between calls, and the positions path is derived from the metrics path whenever it is needed.
 */
#include "stelvo/trader_core/utils/metrics_table.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "stelvo/common/csv.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::trader_core::utils::metrics_table {

namespace fs = std::filesystem;
using common::numbers::repr;
using platform::errors::TypeError;

namespace {

// Column names are frozen: notebooks and spreadsheets address columns by them.
constexpr std::array<const char*, 22> kMetricsHeader = {"timestamp",
                                                        "equity",
                                                        "cash",
                                                        "positions_value",
                                                        "total_return_pct",
                                                        "daily_return_pct",
                                                        "session_return_pct",
                                                        "cumulative_return_pct",
                                                        "unrealized_pnl",
                                                        "realized_pnl",
                                                        "sharpe_ratio",
                                                        "session_sharpe_ratio",
                                                        "sortino_ratio",
                                                        "max_drawdown_pct",
                                                        "drawdown",
                                                        "volatility_pct",
                                                        "win_loss_ratio",
                                                        "exposure_pct",
                                                        "turnover_pct",
                                                        "total_fees",
                                                        "avg_slippage_bps",
                                                        "positions_snapshot"};

// The order must match the cell list in write_trade, since nothing in the code ties a name to its
// value.
constexpr std::array<const char*, 9> kTradesHeader = {
    "timestamp",    "symbol",     "side",         "quantity",      "price",
    "realized_pnl", "cash_after", "equity_after", "slippage_value"};

// write_positions sizes its row from this array and fills slots 0 to 6 by number, so a change here
// needs the same change there.
constexpr std::array<const char*, 7> kPositionsHeader = {
    "timestamp", "symbol", "qty", "avg_price", "market_price", "unrealized_pnl", "market_value"};

// Goes through the same formatter as the data rows, so header and rows share quoting and line
// endings.
template <std::size_t N>
std::string header_text(const std::array<const char*, N>& names) {
  std::vector<std::string> cells(names.begin(), names.end());
  return common::csv::format_row(cells);
}

// Takes the error number by value, so the caller reads errno before building the exception can
// disturb it.
[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Creates the file with its header when nothing exists at `path`; leaves any
// existing file alone, even an empty one. O_EXCL makes "nothing exists" and
// "create" one step, so a file that appears meanwhile is never truncated.
void create_with_header(const fs::path& path, std::string_view header) {
  // The process umask can narrow mode 0644, and O_CLOEXEC keeps the descriptor from leaking into
  // programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return;
    fail("Could not create the CSV file", path, errno);
  }
  // The descriptor is a plain int with no owner, so it has to be closed by hand before the error
  // travels on.
  try {
    common::files::write_all(fd, header, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only at close, so the result counts as part of
  // creating the file.
  if (::close(fd) != 0) fail("Could not close the CSV file", path, errno);
}

// Appends whole rows; a file removed meanwhile is re-created without a header. Only a
// regular file is appended to, and never waited on: a FIFO, a device or a folder at the
// path fails the append (common::files::NotRegularFile) instead of holding the cycle.
void append(const fs::path& path, std::string_view text) {
  // An empty position list ends here without opening the file, so it cannot fail on what stands at
  // the path.
  if (text.empty()) return;
  auto file = common::files::open_regular(path, common::files::Access::append);
  common::files::write_all(file->fd(), text, path);
  file->close();
}

// Cell text of a record value. Truth values are written the way the classic
// csv tools print them ("True", "False"); lists and records as one-line JSON.
std::string cell(const Json& v) {
  // Integers keep their own branches instead of passing through double, which would round beyond
  // 2^53: 9007199254740993 keeps its last digit. The unsigned branch covers values above the
  // signed 64-bit range.
  switch (v.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return repr(v.get<double>());
    case Json::value_t::string:
      // The text is returned raw; quoting is left to the CSV formatter, so quoting here would
      // apply it twice.
      return v.get<std::string>();
    default:
      return common::json::dumps(v);
  }
}

// Decides whether a value counts as present for the columns that hide false values and for the
// snapshot. Null, false, 0, 0.0, "", [] and {} are false; the text "0" is true because only its
// length matters.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string:  // Json::empty() is false for every text
      return !v.get_ref<const std::string&>().empty();
    default:
      return !v.empty();  // list, record
  }
}

// A number of a position record, keeping integers apart from reals so that
// integer quantities and prices give integer cells.
struct Number {
  // Tells which of the two values below is meaningful; the other stays 0 and must not be read
  // directly.
  bool is_int = false;
  std::int64_t i = 0;
  double d = 0.0;

  // Integers beyond 2^53 may be rounded here, which is why the arithmetic below tries the integer
  // path first.
  double real() const { return is_int ? static_cast<double>(i) : d; }
  // The JSON type chosen here decides the cell text: integer 10 prints as "10", real 10.0 as
  // "10.0".
  Json json() const { return is_int ? Json(i) : Json(d); }
};

std::optional<Number> number_of(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned())
    return Number{true, v.get<std::int64_t>(), 0};
  if (v.is_number()) return Number{false, 0, v.get<double>()};
  // Text, truth values, null, lists and records are not numbers; even "5" is not converted.
  return std::nullopt;
}

// Stays an integer only if both operands are and the result fits 64 bits; otherwise it is computed
// in double, so an overflow gives an approximate real instead of a wrapped integer. 105 - 100
// gives 5, and 105.5 - 100 gives 5.5.
Number minus(const Number& a, const Number& b) {
  std::int64_t r;
  if (a.is_int && b.is_int && !__builtin_sub_overflow(a.i, b.i, &r)) return {true, r, 0};
  return {false, 0, a.real() - b.real()};
}

// Follows the same rule as minus: 5 * 10 gives integer 50, while 5.5 * 10 gives real 55.0.
Number times(const Number& a, const Number& b) {
  std::int64_t r;
  if (a.is_int && b.is_int && !__builtin_mul_overflow(a.i, b.i, &r)) return {true, r, 0};
  return {false, 0, a.real() * b.real()};
}

// The index in the message counts from 0 and identifies the record even when its symbol is empty
// or repeated.
Number require_number(const Json& v, std::size_t index, const std::string& symbol,
                      std::string_view what) {
  auto n = number_of(v);
  if (!n)
    throw TypeError(fmt::format("Position {} ('{}') has {} {}, which is not a number", index,
                                symbol, what, common::json::dumps(v)));
  return *n;
}

// Made absolute once, so a later change of working folder does not redirect the appends.
fs::path resolve(const std::optional<fs::path>& given, const char* fallback) {
  return fs::absolute(given ? *given : fs::path(fallback));
}

// The lexical comparison works before either file exists and sees that "a/./m.csv" is "a/m.csv".
// The second check finds links to one existing file; a lookup error there counts as different
// instead of throwing.
bool same_file(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

MetricsTableWriter::MetricsTableWriter(MetricsTableOptions options)
    : metrics_path_(resolve(options.metrics_path, "korvane_metrics.csv")),
      trades_path_(resolve(options.trades_path, "korvane_trades.csv")) {
  // Two tables in one file would interleave rows under one header and make
  // both unreadable.
  if (same_file(metrics_path_, trades_path_))
    throw std::invalid_argument(
        fmt::format("metrics_path and trades_path must name different files, both name '{}'",
                    metrics_path_.string()));
  // For example, metrics "run.csv" puts positions in "run_positions.csv", so that name is refused
  // for trades. Both checks precede the creation of files, so a refused pair of paths leaves
  // nothing on disk.
  if (same_file(trades_path_, positions_path()))
    throw std::invalid_argument(fmt::format(
        "trades_path '{}' is the positions file of metrics_path '{}'; choose another name",
        trades_path_.string(), metrics_path_.string()));
  _init_metrics_table();
  _init_trades_csv();
}

// Only the last extension is dropped: "/d/run.1.csv" gives "/d/run.1_positions.csv".
fs::path MetricsTableWriter::positions_path_for(const fs::path& metrics_path) {
  fs::path name = metrics_path.stem();
  // += joins the text directly, where /= would insert a folder separator.
  name += "_positions.csv";
  return metrics_path.parent_path() / name;
}

void MetricsTableWriter::_init_metrics_table() {
  // Built on first use and shared by all writers in the process, as the column names are constant.
  static const std::string header = header_text(kMetricsHeader);
  create_with_header(metrics_path_, header);
}

void MetricsTableWriter::_init_trades_csv() {
  static const std::string header = header_text(kTradesHeader);
  create_with_header(trades_path_, header);
}

// A wrong type of metrics throws before the file is touched, and the row is appended only once all
// its cells exist.
void MetricsTableWriter::write_metrics(const MetricsRow& row) {
  const Json& m = row.metrics;
  if (!m.is_null() && !m.is_object())
    throw TypeError(
        fmt::format("metrics must be a key/value record, got {}", common::json::dumps(m)));
  // A real zero, so a defaulted column shows "0.0" rather than "0". It is a named local because
  // or_default hands out references to it.
  const Json kZero = 0.0;
  // Points into the caller's record without copying. Null metrics find no key at all, so every
  // column takes its missing-key result.
  auto get = [&](const char* key) -> const Json* {
    if (!m.is_object()) return nullptr;
    auto it = m.find(key);
    return it == m.end() ? nullptr : &*it;
  };
  // The fallback covers a missing key only. A key holding null returns that null, and its cell is
  // empty rather than "0.0".
  auto or_default = [&](const char* key, const Json& fallback) -> const Json& {
    const Json* v = get(key);
    return v ? *v : fallback;
  };
  // Rules of the ratio columns: a missing key or null is always empty; the
  // session Sharpe also empties "", and sortino, volatility and win/loss empty
  // every false value, zero included.
  auto missing_empty = [&](const char* key) {
    const Json* v = get(key);
    return v ? cell(*v) : std::string();
  };
  auto blank_empty = [&](const char* key) {
    const Json* v = get(key);
    return (v && !(v->is_string() && v->get_ref<const std::string&>().empty())) ? cell(*v)
                                                                                : std::string();
  };
  // A sortino_ratio of 0.0 gives an empty cell, and 1.25 gives "1.25".
  auto false_empty = [&](const char* key) {
    const Json* v = get(key);
    return (v && truthy(*v)) ? cell(*v) : std::string();
  };

  std::string snapshot;
  if (row.positions_snapshot && truthy(*row.positions_snapshot)) {
    try {
      snapshot = common::json::dumps(*row.positions_snapshot);
    } catch (const std::exception&) {
      // The snapshot column is a convenience copy; a row without it is still a
      // complete metrics row, so an unencodable snapshot does not cost the row.
      snapshot.clear();
    }
  }

  // The order must follow kMetricsHeader. Session and cumulative returns fall back to the daily
  // and total ones when their key is missing: with only daily_return_pct = 1.5, both the daily and
  // session cells read "1.5". The max_drawdown_pct value fills two columns, max_drawdown_pct and
  // drawdown.
  const std::vector<std::string> cells = {
      row.timestamp.isoformat(),
      repr(row.equity),
      repr(row.cash),
      repr(row.positions_value),
      cell(or_default("total_return_pct", kZero)),
      cell(or_default("daily_return_pct", kZero)),
      cell(or_default("session_return_pct", or_default("daily_return_pct", kZero))),
      cell(or_default("cumulative_return_pct", or_default("total_return_pct", kZero))),
      cell(or_default("unrealized_pnl", kZero)),
      cell(or_default("realized_pnl", kZero)),
      missing_empty("sharpe_ratio"),
      blank_empty("session_sharpe_ratio"),
      false_empty("sortino_ratio"),
      cell(or_default("max_drawdown_pct", kZero)),
      cell(or_default("max_drawdown_pct", kZero)),
      false_empty("volatility_pct"),
      false_empty("win_loss_ratio"),
      cell(or_default("exposure_pct", kZero)),
      cell(or_default("turnover_pct", kZero)),
      repr(row.total_fees),
      repr(row.avg_slippage_bps),
      std::move(snapshot),
  };
  append(metrics_path_, common::csv::format_row(cells));
}

// The order must follow kTradesHeader. A slippage of 0.0 is written as "0.0", so it stays distinct
// from an absent one.
void MetricsTableWriter::write_trade(const TradeRow& row) {
  const std::vector<std::string> cells = {
      row.timestamp.isoformat(),
      row.symbol,
      row.side,
      std::to_string(row.quantity),
      repr(row.price),
      repr(row.realized_pnl),
      repr(row.cash_after),
      repr(row.equity_after),
      row.slippage_value ? repr(*row.slippage_value) : std::string(),
  };
  append(trades_path_, common::csv::format_row(cells));
}

// Checks both arguments before touching the disk, makes sure the file exists, then collects the
// rows in one buffer so that a call makes at most one append.
void MetricsTableWriter::write_positions(const DateTime& timestamp, const Json& positions,
                                         const Json& prices) {
  if (!positions.is_null() && !positions.is_array())
    throw TypeError(fmt::format("positions must be a list of position records, got {}",
                                common::json::dumps(positions)));
  if (!prices.is_null() && !prices.is_object())
    throw TypeError(fmt::format("prices must be a record from symbol to price, got {}",
                                common::json::dumps(prices)));

  const fs::path path = positions_path();
  static const std::string header = header_text(kPositionsHeader);
  create_with_header(path, header);
  // Null positions stop only after the file has been created, so a run without positions still
  // leaves a file with its header.
  if (!positions.is_array()) return;

  const std::string time_text = timestamp.isoformat();
  // A missing qty becomes integer 0 and a missing avg_cost real 0.0, which print as "0" and "0.0".
  const Json kIntZero = 0;
  const Json kRealZero = 0.0;
  const Json kEmptyText = "";
  std::string rows;
  // Reused for every position; all seven slots are overwritten each time, so nothing carries over
  // from the previous row.
  std::vector<std::string> cells(kPositionsHeader.size());
  try {
    std::size_t index = 0;
    for (const Json& pos : positions) {
      if (!pos.is_object())
        throw TypeError(fmt::format("Position {} must be a key/value record, got {}", index,
                                    common::json::dumps(pos)));
      // Only a missing key takes the fallback. An explicit null is returned as it is, which gives
      // an empty symbol cell but makes require_number throw for qty or avg_cost.
      auto field = [&](const char* key, const Json& fallback) -> const Json& {
        auto it = pos.find(key);
        return it == pos.end() ? fallback : *it;
      };
      const Json& symbol_value = field("symbol", kEmptyText);
      const std::string symbol = cell(symbol_value);
      const Number qty = require_number(field("qty", kIntZero), index, symbol, "qty");
      const Number avg_cost =
          require_number(field("avg_cost", kRealZero), index, symbol, "avg_cost");
      // Starting from the average cost makes the profit of an unpriced finite position zero.
      Number price = avg_cost;
      // A symbol that is not text, such as the number 7, still prints as "7" but is not looked up
      // in prices.
      if (symbol_value.is_string() && prices.is_object()) {
        auto it = prices.find(symbol_value.get_ref<const std::string&>());
        // A price that is present but not a number, null included, throws instead of falling back
        // to the average cost.
        if (it != prices.end()) price = require_number(*it, index, symbol, "price");
      }
      cells[0] = time_text;
      cells[1] = symbol;
      cells[2] = cell(qty.json());
      cells[3] = cell(avg_cost.json());
      cells[4] = cell(price.json());
      // With qty 10, avg_cost 100 and price 105.5 this is 5.5 * 10 = 55.0, and the market value
      // below is 1055.0. A negative qty flips both signs: -10 gives -55.0 and -1055.0.
      cells[5] = cell(times(minus(price, avg_cost), qty).json());
      cells[6] = cell(times(price, qty).json());
      // Reached only after every check on this position has passed, so the buffer holds whole rows
      // when something throws.
      common::csv::append_row(rows, cells);
      ++index;
    }
  } catch (...) {
    // The positions before the bad one still belong in the file.
    append(path, rows);
    // Passes on the original error once the earlier rows are written; if that append fails itself,
    // its error is the one the caller sees.
    throw;
  }
  append(path, rows);
}

}  // namespace stelvo::trader_core::utils::metrics_table
