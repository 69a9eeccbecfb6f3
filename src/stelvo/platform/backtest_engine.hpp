// The backtest engine: runs a strategy over historical bars with the exchange's fees and
// taxes, carries entry orders and their stop-loss / take-profit brackets from bar to bar,
// resolves them on the bar itself or on its 1-minute bars, closes positions before the
// candle database's known data gaps and reports the result beside the buy-and-hold
// benchmark.
//
// Days: a bar's day is its PSX calendar day (exchange time, +05:00) for the window, the
// equity curve, the known gaps and the benchmark alike.
//
// Known data gaps (`get_gap_ranges`) are days the candle database has no bars of. One
// applies to a run only where no bar of the run (any symbol) lies on a day inside it: then
// positions are sold at the last close before it ("GAP_EXIT"), the strategy's look-back
// starts again after it, and one warning names the gap and those exits. Bars with a day
// inside a gap did not come from the database's missing days and run straight through.
//
// Bars come from the CSV file of `csv_path` when one is given, else from `data_source`:
// "database" (the candle database) or "client" (the backend's bars). The fine-bar replay
// always reads the candle database, never a CSV file.
//
// Timing: a strategy's answer on a bar is known at that bar's close, so the order it places
// acts from the next bar on (a market order at the next open). Pending entries, brackets and
// exits are resolved on each bar before the bar's own signal is read.
//
// Threads: one run at a time, in the caller's thread. The engine owns its portfolio file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/data/csv_bars.hpp"
#include "stelvo/platform/portfolio_service.hpp"
#include "stelvo/platform/strategy.hpp"
#include "stelvo/trader_core/backtesting/finebar.hpp"
#include "stelvo/trader_core/backtesting/hold_baseline.hpp"
#include "stelvo/trader_core/data/candle_frame.hpp"

namespace stelvo::platform::backtest_engine {

using common::datetime::DateTime;
using common::datetime::Instant;
using common::json::Json;
using trader_core::data::candle_frame::CandleFrame;
using trader_core::data::candle_frame::CandleFrameMap;
using portfolio_service::PortfolioService;

// Where bars come from when no CSV file is given (frozen texts "client", "database").
enum class DataSource { client, database };
// How an entry is placed on a buy signal (frozen texts "MARKET", "LIMIT", "STOP_LIMIT").
enum class EntryOrderKind { MARKET, LIMIT, STOP_LIMIT };

// Everything a run reads. Built from named options with from_options(); the fee model and
// the closing rule are the benchmark's FeeSettings.
struct BacktestConfig : trader_core::backtesting::hold_baseline::FeeSettings {
  double initial_cash = 1'000'000.0;  // PKR
  // PKR committed per entry; absent: the initial cash divided by the number of symbols.
  std::optional<double> position_notional{};
  std::string interval = "1d";  // bar interval asked of the database or client source
  // Resolve entries and brackets on the 1-minute bars inside each bar (database data).
  bool finebar_fill_resolution = false;
  // A minute on which stop-loss and take-profit both fill: "STOP_LOSS_FIRST" or
  // "OPEN_TO_CLOSE_DIRECTION" (take-profit when the bar closed at or above its open).
  std::string same_minute_conflict = "STOP_LOSS_FIRST";
  bool use_volume_caps = false;      // limit each bar's fill to a share of its volume
  double participation_rate = 0.1;   // that share (0.1 = 10 %)
  EntryOrderKind entry_order_kind = EntryOrderKind::MARKET;
  // LIMIT: the buy limit lies this many per cent below the signal bar's close.
  // STOP_LIMIT: the limit lies this many per cent above the trigger.
  double entry_limit_offset_pct = 0.0;
  // STOP_LIMIT: the trigger lies this many per cent above the signal bar's close.
  double entry_stop_offset_pct = 0.0;
  // Bracket of each position, per cent below / above its average entry price; absent = none.
  std::optional<double> stop_loss_pct{};
  std::optional<double> take_profit_pct{};
  // Bars handed to a strategy that answers bar by bar (at least its min_history_bars).
  int history_window_bars = 250;
  DataSource data_source = DataSource::client;
  std::optional<std::string> csv_path{};
  std::optional<data::csv_bars::CSVColumnMapping> csv_column_mapping{};
  std::string csv_delimiter = ",";
  std::string csv_encoding = "utf-8";
  // Folder of the run's portfolio file "backtest_<bot_id>.db" (created when missing).
  std::filesystem::path work_dir = "backtests";

  // Reads named options (JSON object): every field above by its name, enums by their
  // texts, `csv_column_mapping` as an object. Throws errors::TypeError naming an unknown
  // option or a value of the wrong kind, std::invalid_argument naming a value out of range.
  static BacktestConfig from_options(const Json& options);
  // Throws std::invalid_argument naming the first field out of range.
  void validate() const;
};

// One recorded fill. `reason` (frozen): "ENTRY", "SIGNAL_EXIT", "SL", "TP", "GAP_EXIT",
// "END", "IMMEDIATE".
struct BacktestTrade {
  DateTime ts{};
  std::string symbol;
  std::string side;  // "BUY" or "SELL"
  std::int64_t quantity = 0;
  double price = 0.0;
  double commission = 0.0;
  double cdc_fee = 0.0;
  double cgt = 0.0;
  double realized_pnl = 0.0;  // sells: (price − average cost) × quantity − all fees of the sale
  std::string reason;
  Json to_json() const;
};

// The result of a run. to_json() keys in this order (frozen): "strategy", "symbols",
// "skipped_symbols", "start_date", "end_date", "bars", "initial_cash", "final_equity",
// "total_return_pct", "sharpe_ratio", "max_drawdown_pct", "volatility_pct", "cagr_pct",
// "trades_count", "win_rate_pct", "exposure_pct", "fee_summary" (the benchmark's five keys),
// "equity_curve" (one point per exchange day: "date", "equity"), "trades", "benchmark" (the
// buy-and-hold record), "benchmark_stand_in_entries" (each: "symbol", "open_cell" (null
// when no column gives the open), "line", "price"). Percentages and money rounded to 2
// decimals, ratios to 4.
struct BacktestResult {
  std::string strategy;
  std::vector<std::string> symbols;
  std::vector<std::string> skipped_symbols;
  std::string start_date;
  std::string end_date;
  std::size_t bars = 0;  // bars processed over all symbols
  double initial_cash = 0.0;
  double final_equity = 0.0;
  double total_return_pct = 0.0;
  // Sharpe ratio and volatility on the benchmark's basis: one return per calendar day from
  // the first to the last day with bars (a day without bars keeps the last equity), 252 a
  // year. The equity curve keeps one point per exchange day.
  std::optional<double> sharpe_ratio;
  double max_drawdown_pct = 0.0;       // over every bar's equity
  double volatility_pct = 0.0;
  std::optional<double> cagr_pct;
  std::int64_t trades_count = 0;  // fills
  std::optional<double> win_rate_pct;  // share of sells with a positive realized_pnl
  double exposure_pct = 0.0;           // mean share of equity held in positions, per bar
  trader_core::backtesting::hold_baseline::BenchmarkFeeSummary fee_summary;
  std::vector<Instant> equity_times;  // one point per timestamp of the run
  std::vector<double> equity_values;
  std::vector<std::pair<std::string, double>> daily_equity;  // exchange date, last equity
  std::vector<BacktestTrade> trades;
  // Buy-and-hold over the bars the run walked (the same rows: a repeated time left out, the
  // window's only).
  trader_core::backtesting::hold_baseline::HoldBaselineResult benchmark;
  // Why buy-and-hold left out each of benchmark.skipped_symbols, in its order (for the
  // report; not in the JSON record).
  std::vector<std::string> benchmark_skip_reasons;
  // The symbols buy-and-hold entered at their first bar's close, because the close stood in
  // for that bar's open (a source that knows which bars these are, as a CSV file's reading
  // does): the open cell as the file writes it (absent when no column gives the open), the
  // bar's line, the price.
  struct StandInEntry {
    std::string symbol;
    std::optional<std::string> open_cell;
    std::size_t line = 0;
    double price = 0.0;
    bool operator==(const StandInEntry&) const = default;
  };
  std::vector<StandInEntry> benchmark_stand_in_entries;
  Json to_json() const;
};

// A run's bars as a source hands them over. `frames`: the tables by upper-case symbol,
// times as text as the source wrote them (the buy-and-hold benchmark reads its window from
// these texts). `instants`: for each symbol whose source knows them, its bar instants in
// row order, one per row; the engine reads the texts of the other symbols. `columns`: the
// bars of a CSV file by upper-case symbol, as its reader gives them (UTC instants, no
// texts; the benchmark reads the UTC dates of the instants); a symbol found here is not
// looked up in `frames`. Read only: one set of bars may serve many runs.
struct BacktestBars {
  CandleFrameMap frames;
  std::map<std::string, std::vector<Instant>, std::less<>> instants;
  std::map<std::string, data::csv_bars::detail::BarColumns, std::less<>> columns;
  // The bar time is read from a date column of a file that also has a separate time
  // column: the warning on repeated times then advises merging the two.
  bool separate_date_and_time = false;
  // By upper-case symbol, a CSV file's symbols whose first bar's open the close stood in
  // for (its cell did not read, or no column gives the open): that bar's time, the open
  // cell and its line.
  std::map<std::string, data::csv_bars::detail::OpenStandIn, std::less<>> first_open_stand_ins;
  // By upper-case symbol, where a CSV file's reading knows them: the rows that repeat an
  // earlier time of the symbol, with their lines, split into duplicates of the row kept and
  // rows with other values. The warning on repeated times names them.
  std::map<std::string, data::csv_bars::detail::RepeatedTimes, std::less<>> repeated_times;
};

// Loads bars for a run: (upper-case symbols, first date, last date or absent) → bars.
using BarLoader = std::function<std::shared_ptr<const BacktestBars>(
    const std::vector<std::string>& symbols, const std::string& start,
    const std::optional<std::string>& end)>;
// progress_callback(percent 0..100, text).
using ProgressCallback = std::function<void(int percent, const std::string& text)>;

class BacktestEngine : public strategy::ImmediateExecutor {
 public:
  // `symbols` are upper-cased. The portfolio file is removed and created afresh here,
  // under its portfolio lock ("<file>.lock").
  // Throws std::invalid_argument for an empty symbol list, a bot_id unfit for a file name
  // or an invalid configuration, and std::runtime_error, removing nothing, while another
  // engine holds the portfolio file of the same bot id and work folder.
  //
  // A strategy that also offers the user-level hooks (`strategy::UserStrategyHooks`, as
  // the strategy bridge does) is driven through them: its data hook runs at every bar close
  // with the symbols' recent bars (at most history_window_bars, never across a data gap),
  // and the orders it placed fill at that close. The caller wires such a bridge to this
  // engine (`strategy_bridge::wire_bridge` with shared_portfolio() and this engine) and
  // calls the user strategy's start and end hooks itself; the engine calls neither.
  BacktestEngine(std::vector<std::string> symbols,
                 std::shared_ptr<strategy::BaseStrategy> strategy, BacktestConfig config,
                 std::string bot_id = "backtest");
  // A user strategy: wrapped here in a strategy bridge wired to this engine, and run as
  // above. The engine calls its start hook before each run and its end hook after it.
  BacktestEngine(std::vector<std::string> symbols, std::shared_ptr<strategy::Strategy> strategy,
                 BacktestConfig config, std::string bot_id = "backtest");
  // A user strategy still pointing at this engine for immediate orders is detached.
  ~BacktestEngine() override;

  PortfolioService& portfolio() { return *portfolio_; }
  // The same portfolio, shared (the strategy bridge's context reads it).
  const std::shared_ptr<PortfolioService>& shared_portfolio() const { return portfolio_; }
  const BacktestConfig& config() const { return config_; }
  // Replaces the bar source (tests, benchmarks, other stores).
  void set_bar_loader(BarLoader loader) { loader_ = std::move(loader); }
  // Replaces the 1-minute candle source of the fine-bar replay.
  void set_candle_loader(trader_core::backtesting::finebar::CandleLoader loader);

  // Runs from `start` to `end` (YYYY-MM-DD exchange days, both included; no end = all bars
  // from start) on the source's bars of those days; a repeated time of a symbol keeps its
  // first row (one warning counts the rest, with their lines and whether their prices
  // differ where the source knows them). The benchmark reads the same bars.
  // Failures reach the caller: bar sources' errors, std::invalid_argument for bad dates,
  // a strategy's exceptions.
  BacktestResult run(const std::string& start, const std::optional<std::string>& end = {},
                     const ProgressCallback& progress_callback = {});

  // A market order now, during a run: at `price` or the symbol's latest close, stamped with
  // the current bar's time. Returns {"success", "trade" | "error", "execution_price",
  // "quantity", "commission", "slippage_bps"}; never throws for a rejected order.
  Json execute_immediate(const std::string& symbol, const std::string& side,
                         std::int64_t quantity, std::optional<double> price = std::nullopt) override;

  // The state of a run in progress (defined in the engine's source).
  struct Run;

 private:
  BacktestEngine(std::vector<std::string> symbols, BacktestConfig config, std::string bot_id);

  const BacktestConfig config_;
  const std::vector<std::string> symbols_;
  const std::string bot_id_;
  std::shared_ptr<strategy::BaseStrategy> strategy_;
  // strategy_'s user-level hooks, when it offers them; null for a built-in strategy.
  strategy::UserStrategyHooks* hooks_ = nullptr;
  // The user strategy behind strategy_ when strategy_ is a strategy bridge.
  std::shared_ptr<strategy::Strategy> user_strategy_;
  // True when this engine made the bridge, and so calls the start and end hooks.
  bool calls_user_hooks_ = false;
  std::shared_ptr<PortfolioService> portfolio_;
  BarLoader loader_;
  std::unique_ptr<trader_core::backtesting::finebar::FinebarReplayEngine> finebar_;
  Run* run_ = nullptr;  // the run in progress, for execute_immediate
};

// The bar loader for `config`: the CSV file, the candle database or the client source.
// The CSV file is read once for all symbols by load_csv_bars, whose rules (the one series
// of a file without a symbol column, the symbols left out, the warnings) it follows.
// The client source asks a `data::client_bars::ClientBars` over a bar client made from the
// environment (`TradingClient::from_env`: the settings' backend URL, STELVO_API_KEY_ID),
// one per run and closed when the bars are in, for each symbol's bars of
// `config.interval` from the run's start to its end (an absent end stays absent: the
// daily path leaves it to the backend, the intraday path ends today). Its errors reach
// the caller unchanged; a malformed answer is a DataProviderError (client_bars_frame).
BarLoader default_bar_loader(const BacktestConfig& config);

// A CSV file's bars for a run, from one reading, and what the run needs to know of them.
struct CsvRunBars {
  std::shared_ptr<const BacktestBars> bars;
  // The run's symbols: those asked for (upper-cased, repeats dropped), else the file's.
  std::vector<std::string> symbols;
  // The earliest and the latest time of any row of those symbols whose time reads, inside
  // the window or not.
  std::optional<Instant> first, last;
  // Without a symbol column: the file's unread columns that name series, whose rows the
  // run merges into one.
  std::vector<data::csv_bars::detail::SeriesColumnNote> series_columns;
  // Without a symbol column: the other unread columns that hold two or more distinct text
  // values (a company column whose companies never share a day), for the caller to name.
  std::vector<data::csv_bars::detail::SeriesColumnNote> text_columns;
  // The reader's names of the file's columns, the role each plays in the reading, and the
  // columns the reading leaves unread (the plan's unread ones and those left unread for
  // their number form), in header order.
  std::vector<std::string> columns;
  data::csv_bars::detail::ColumnPlan plan;
  std::vector<std::string> unread_columns;
};

// Reads `config.csv_path` (set) once: the bars of `symbols` from the day `start` to the
// day `end` (YYYY-MM-DD, both whole PSX days included, on exchange time). A bound left
// absent is the file's own first or last day: nothing is cut on that side.
//
// Symbols. A file with a symbol column gives each symbol its rows; asked for none, the
// symbols are those of the column, in the order of their first rows. A file without a
// symbol column (none mapped, or the mapped one missing) holds one series: it takes the
// one symbol asked for, else the file's stem upper-cased, which must be a usable symbol
// name (ASCII letters and digits, with ".", "-" or "_" between them; std::invalid_argument
// otherwise, asking for the series' name). The provider is configured with the first
// symbol asked for, so asking such a file for more than one symbol gives its "CSV file is
// configured for symbol …" refusal, thrown as a DataProviderError that names the file
// and any column that names series (below).
//
// Prices are finite and positive: a close that is NaN, infinite, zero or negative does not
// read (its row is left out), an open, high or low of that kind takes the close, and a
// volume that is empty, NaN, infinite or negative counts as 0.
//
// A file without a symbol column has every other column not read judged over the whole
// reading for naming series; those that do are in `series_columns`, for the caller to say,
// and those that do not but hold two or more distinct text values in `text_columns`.
//
// Reports (warnings of "stelvo.platform.backtest_engine"): per symbol one line for each
// kind of cell the reading passed over, with the count, the first cell and the lines of the
// first three: rows left out because their time did not read (naming the accepted forms) or
// their close did not read as a positive number; open, high and low cells, per column, for
// which the close stood in; volume cells that count as 0; times of day without an offset,
// read as UTC. One line counts the rows outside the bounds given, one the rows whose symbol
// cell is empty (with the lines of the first three), one the rows equal to the header (two
// files joined), which are left out and name no symbol; one line for each open, high, low or
// volume column whose cells group their digits: read in that form, or left unread where a
// cell holds a number of another form. A symbol of the file whose rows give no bar (no time reads, or no close)
// is skipped with "Skipping <symbol>: <cause>"; asked for by name in a file with a symbol
// column, it fails the load (DataProviderError "No bar of <symbol> in <file> reads: …"). A
// symbol the file lacks is left out with "Skipping <symbol>: <the provider's message>", one
// with no bars in the window with "Skipping <symbol>: it has no bar in the window …" and the
// times its rows run over, both shown escaped; every other failure of the provider ends the
// load. DataProviderError refuses closes that read only with grouping commas or dots or a
// decimal comma (naming the form, the first cell and its line) and a time column of numbers whose
// earliest or latest time lies before 1980 or after 2100 (naming the cell, its line, the
// time it became and the accepted forms). When no symbol has a bar, DataProviderError "No
// bars for any of the symbols …" names the file and the causes: each symbol's rows that did
// not read (its first time cell, or the close column and its first cell), the symbols the
// file does not have (listing those it has), or the window (the file's own first and last
// times of those symbols; a window between them "holds no PSX trading day of the file").
// The symbols whose first bar's open the close stood in for (its cell did not read, or no
// column gives the open) are in BacktestBars::first_open_stand_ins, and the rows repeating a
// time of their symbol, with their lines, in BacktestBars::repeated_times.
CsvRunBars load_csv_bars(const BacktestConfig& config, const std::vector<std::string>& symbols,
                         const std::optional<std::string>& start,
                         const std::optional<std::string>& end);

// One symbol's table from the `data` of a client bar source answer: a list of records
// {"datetime", "open", "high", "low", "close", "volume"}. Times are ISO-8601 text (a naive
// time counts as UTC) or numbers since 1970 (seconds, milliseconds, microseconds or
// nanoseconds by magnitude); prices are numbers or numeric text; a volume is a number,
// numeric text or null. Rows outside the exchange days `start`..`end` (both included; no
// end: no upper bound) are left out; the rest keep the answer's order. Throws
// errors::DataProviderError naming the symbol, the row and the value for an answer that is
// not a list, a row that is not a record, or a time or price that cannot be read.
// When `instants` is given, it receives the kept rows' instants.
CandleFrame client_bars_frame(const std::string& symbol, const Json& data,
                              const std::string& start, const std::optional<std::string>& end,
                              std::vector<Instant>* instants = nullptr);

// A short text report of a result: the strategy against buy-and-hold.
std::string format_report(const BacktestResult& result);

}  // namespace stelvo::platform::backtest_engine
