// The paper-trading engine: simulates live trading on a simulated account, either on the
// bar-close events of the live stream provider (stream mode) or on a grid of cycles of
// `cycle_minutes` minutes over a REST data service (cycle mode).
//
// One class in five areas (lifecycle and schedule; batch cycle and signals; order execution
// and sync; market data and revaluation; reporting and telemetry), declared here whole and
// implemented in one source file per part of an area:
//   engine_construction.cpp  construction, telemetry assembly, the backend log hook and its
//                            worker thread
//   engine_book_startup.cpp  the account file and the trade log brought in line with the
//                            portfolio database, position restore
//   engine_bookkeeping.cpp   data-source guard, off-hours scan, trade records, positions
//                            snapshots, session baselines, first trades of the day
//   engine_lifecycle.cpp     start, the run loop (stream loop and cycle loop), stop
//   engine_schedule.cpp      market status, cycle entry, cycle grid, next cycle time, the
//                            wait between cycles with interim revaluation, the backend's
//                            queued orders
//   engine_cycle.cpp         the batch cycle
//   engine_signals.cpp       signal formation, execution decision, sizing, queued signals
//   signal_fill.cpp          fills of the batch cycle's signals
//   order_execution.cpp      public market orders (execute_order, execute_immediate)
//   strategy_run.cpp         strategy runs on closed bars and on the seeded bars
//   portfolio_sync.cpp       initial portfolio publication, cash sync from the backend
//   engine_history.cpp       intraday history and the warm start
//   engine_revaluation.cpp   stream callbacks, revaluation payloads and loops
//   engine_prices.cpp        the price guard of the engine's own price roads, the last
//                            check of an order's price
//   engine_account_listener.cpp  the backend's account-update stream
//   engine_replay.cpp        replay of backend order executions
//   engine_publish.cpp       cycle and snapshot publication, portfolio updates
//   engine_reports.cpp       console colours, per-cycle report, hourly and session
//                            summaries, first trades of the day
//   engine_local_time.cpp    local-time text of console lines and labels
// Helpers of the engine live beside it: backend_log_posts (the log lines to the backend and
// their deadline at teardown), batch_records (reading the cycle's records),
// failure_lines (printing caught failures), portfolio_sync_session (the backend session
// handed to the portfolio service), portfolio_update_sender (portfolio updates on a worker
// thread), report_format (text pieces of the reports) and time_format (strftime with zone
// abbreviations).
//
// Ownership: the engine owns its tasks, the market-status service, the paper ledger, the
// portfolio service it made, the trade logger, the CSV writer, the session keeper, the
// telemetry sinks and its backend-client slot. It shares the caller's `EngineConfig` (the
// caller's record, not a copy: construction may turn `detailed_logs` on in it).
//
// Threads: everything runs on one io_context and takes no lock; fields are touched only on
// that thread (and by the revaluation worker, one publish at a time, in stream mode). The
// fields keep the names the system's behaviour is described in and are public so that the
// facade, the strategy bridge and tests can read them; only the engine writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stelvo/common/async_fwd.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/common/http.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/data/bar_records.hpp"
#include "stelvo/data/feed_mode.hpp"
#include "stelvo/data/market_stream.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/data_service.hpp"
#include "stelvo/platform/frames.hpp"
#include "stelvo/platform/portfolio_metrics.hpp"
#include "stelvo/platform/portfolio_service.hpp"
#include "stelvo/platform/strategy.hpp"
#include "stelvo/platform/telemetry.hpp"
#include "stelvo/platform/trade_logger.hpp"
#include "stelvo/trader_core/execution/cycle_engine/engine_config.hpp"
#include "stelvo/trader_core/execution/cycle_engine/portfolio_sync_session.hpp"
#include "stelvo/trader_core/execution/cycle_engine/signal_snapshot.hpp"
#include "stelvo/trader_core/execution/paper_ledger.hpp"

namespace stelvo::trader_core::execution::session_keeper {
class SessionKeeper;
}
namespace stelvo::trader_core::execution::signal_store {
class SignalStore;
}
namespace stelvo::trader_core::utils::metrics_table {
class MetricsTableWriter;
}
namespace stelvo::utils::calendar_service {
class CalendarService;
struct ExchangeCalendarResponse;
}

namespace stelvo::trader_core::execution::cycle_engine {

using common::datetime::Date;
using common::datetime::DateTime;
using common::datetime::Zone;
using common::json::Json;
using data::feed_mode::TradingMode;
using platform::frames::BarFrame;
using platform::frames::IntradayFrame;
using platform::portfolio_service::PortfolioService;
using platform::portfolio_service::PortfolioSummary;
using platform::portfolio_service::PositionRecord;
using platform::portfolio_service::PriceMap;
using platform::portfolio_service::Trade;
// The portfolio metrics record, offered here beside the engine's own types.
using platform::portfolio_metrics::TradeMetrics;
// One answer of the market-status service.
using MarketStatus =
    std::shared_ptr<const ::stelvo::utils::calendar_service::ExchangeCalendarResponse>;

// A start-up step failed for good (a warm start that cannot make its backend client): the
// run ends with it, also when the step ran at a cycle entry, where other failures only
// count as cycle errors.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keyword options of construction. Every field is optional.
struct TradingEngineOptions {
  // An existing portfolio service; null makes one on "<user_data_dir>/portfolios/<bot_id>.db".
  std::shared_ptr<PortfolioService> portfolio = nullptr;
  // The market data service; required. A `StreamFeed` selects stream mode.
  std::shared_ptr<platform::data_service::DataService> data_service = nullptr;
  // The configuration, shared with the caller; null makes a default record.
  std::shared_ptr<EngineConfig> config = nullptr;
  // Names the bot's files, logs and telemetry; must be usable as one path component.
  std::string bot_id = "default";
  // A ready telemetry sink; when given, no session is opened and no backend client is made.
  std::shared_ptr<platform::telemetry::Telemetry> telemetry = nullptr;
  // The in-process push (the dashboard's publish operation); handed to telemetry only.
  platform::telemetry::InProcessPush in_process_push = nullptr;
  // The run's data mode; only LIVE changes construction. None counts as not live.
  std::optional<TradingMode> trading_mode = std::nullopt;

  // Source of the time; null: the engine utilities' process-wide clock.
  std::shared_ptr<const common::datetime::Clock> clock = nullptr;
  // Every wait of the engine; null: the real sleeper.
  std::shared_ptr<common::async::Sleeper> sleeper = nullptr;
  // HTTP transport of the market-status service, the backend clients and the sync session;
  // null: each makes a real one.
  std::shared_ptr<const common::http::HttpClient> http = nullptr;
  // Folder of the paper accounts ("accounts") and portfolio databases ("portfolios"),
  // relative to the working directory unless absolute.
  std::filesystem::path user_data_dir = "user_data";
  // The paper ledger's looks at the accounts folder (its identity, its listing, the files it
  // opens); empty: the system's own. Tests put failures in them.
  paper_ledger::LedgerProbes ledger_probes{};
  // Makes the market-stream client of the cycle-mode revaluation task; null: the backend
  // market-stream client with its defaults (default_market_stream_factory()).
  data::market_stream::MarketStreamFactory market_stream = nullptr;
  // Stream mode: starts of the stream provider that may fail in a row (the first start and
  // each restart after a lost stream, with the reconnection back-off between them) before
  // the run ends with the connection error. At least 1.
  int stream_start_attempts = 10;
  // Stream mode: session time without a data message (prices, ticks, the backend's
  // heartbeats; pings and pongs are no data) after which the stream provider is started
  // again, as after a lost connection. Counted only inside the exchange's sessions and only
  // once data has arrived since the stream was started; doubled after each such restart
  // until data arrives again. Above zero.
  common::datetime::Duration stream_data_silence = std::chrono::seconds(120);
  // Connect and total time-out of each request of the backend telemetry client the engine
  // makes; also the time its log lines still queued get, all together, when the engine's
  // blocking worker is released at teardown. Above zero.
  std::chrono::milliseconds backend_timeout = common::http::kDefaultTimeout;
};

// The positions snapshot: one row per open long position (records with the keys "symbol",
// "qty", "avg_cost", "current_price", "market_value", "unrealized_pnl", frozen), and the
// two totals in PKR.
struct PositionsSnapshot {
  Json rows = Json::array();
  double total_market_value = 0.0;
  double total_unrealized_pnl = 0.0;
};

// Keyword options of `_process_cycle`.
struct ProcessCycleOptions {
  bool telemetry = false;     // write CSV rows, print the report and publish the cycle
  bool warm_start = false;    // the cycle replays a warm start
  bool log_warm = false;      // accepted for callers of the warm-start path; has no effect
  bool fallback_to_recent = false;  // a symbol without trades today takes its last day's
};

// Keyword options of `_load_symbol_history`.
struct LoadHistoryOptions {
  DateTime up_to;             // the window ends here
  bool use_cache = false;     // allow the data service's cache
  bool publish = false;       // hand new rows to telemetry's publish_intraday
  bool fallback_to_recent = false;
};

// Keyword options of `execute_order`.
struct ExecuteOrderOptions {
  std::optional<DateTime> execution_timestamp = std::nullopt;  // now when absent
  std::optional<double> price = std::nullopt;  // PKR; discovered when absent
  std::string source = "manual";
};

// Sends the portfolio updates of `_publish_cycle` off the event loop.
class PortfolioUpdateSender;
// Sends the trade logger's lines to the backend on the blocking worker.
class BackendLogPosts;

// Keyword options of `_publish_cycle`.
struct PublishCycleOptions {
  double total_fees = 0.0;        // PKR
  double avg_slippage_bps = 0.0;  // basis points
  std::optional<Json> recent_trades = std::nullopt;
};

// Implements the strategies' ImmediateExecutor so that a user strategy handed the engine can
// place immediate orders.
class TradingEngine : public platform::strategy::ImmediateExecutor {
 public:
  // Builds the engine: checks the data source against the mode, normalises the symbols,
  // restores the paper account, opens the per-bot portfolio database, assembles telemetry,
  // the trade logger and the CSV writer. Starts nothing.
  // Throws std::invalid_argument when no data service is given or an id cannot name a file;
  // std::runtime_error ("ARCHITECTURE VIOLATION: …") for LIVE mode without a StreamFeed and
  // when a required token is missing; otherwise what a collaborator throws.
  TradingEngine(std::vector<std::string> symbols,
                std::shared_ptr<platform::strategy::BaseStrategy> strategy,
                TradingEngineOptions options = {});
  ~TradingEngine() override;
  TradingEngine(const TradingEngine&) = delete;
  TradingEngine& operator=(const TradingEngine&) = delete;

  // ---- Lifecycle and cycle schedule ----

  // Refuses a LIVE engine whose data service is not the live stream provider.
  // Throws std::runtime_error beginning "ARCHITECTURE VIOLATION:".
  void _validate_data_source();
  // Synchronous start-up; returns at once when already running.
  virtual void start();
  // Idempotent shut-down: cancels tasks, ends the session, saves the account, closes telemetry.
  virtual void stop();
  // Main loop until stopped, or until `max_cycles` cycles ran.
  virtual common::async::Awaitable<void> run_forever(std::optional<int> max_cycles = std::nullopt);
  // One cycle behind the market-status gates.
  virtual common::async::Awaitable<void> cycle_once();
  // One strategy scan while paper trading is closed; never throws for a failing cycle.
  virtual common::async::Awaitable<void> _run_off_hours_scan();
  // The market status, asked on the engine's worker thread so the event loop runs on while
  // the backend answers. When no answer came within the status request's time-out plus a
  // second (the worker busy with earlier requests), the weekly exchange calendar answers
  // and the late answer is dropped. Never fails because of the backend.
  common::async::Awaitable<MarketStatus> _market_status();
  // End of the cycle to process at `now`, or none.
  virtual std::optional<DateTime> _determine_cycle_end(const DateTime& now);
  // `when` aligned down to the session-anchored cycle grid.
  virtual DateTime _floor_to_cycle(const DateTime& when);
  // Waits for the next cycle, revaluing meanwhile.
  virtual common::async::Awaitable<void> _sleep_until_next_cycle();
  // Time of the next cycle after `now`.
  virtual DateTime _next_cycle_ts(const DateTime& now);
  // Sleeps `duration` of the engine's sleeper, or until stop() is called, whichever comes
  // first; true when the stop ended it. Every wait of the run loop goes through here, so a
  // stop ends a run at once instead of after its current wait. Throws CancelledError when
  // the calling task is cancelled.
  common::async::Awaitable<bool> _wait_or_stop(common::datetime::Duration duration);
  // Sets `_session_start` to the session open of `day`'s date and `_session_end` to its
  // close plus 15 minutes of grace.
  void _set_session_window(const DateTime& day);
  // At a change of market date: that weekday's session window; a Saturday or Sunday keeps
  // the last one, so no cycle falls due on a closed weekend.
  void _renew_session_window(const DateTime& now);
  // The part of a cycle-mode start-up that needs the day's first trade: the first cycle,
  // the warm or fresh start, the trading client and the start event. Run by start() when
  // today has trades, else by the first cycle entry that finds one. Throws StartupError
  // when a warm start cannot make its backend client.
  void _finish_cycle_startup(const DateTime& now, const std::optional<DateTime>& first_trade);

  // Set by stop() and cleared by start(): ends every wait of the run loop at once. Made by
  // start() (or the first wait, for a wait outside a run), so a stop() at any point of a
  // run ends its next wait too.
  std::shared_ptr<common::async::StopEvent> _run_stop_event;
  // True while a cycle-mode start-up waits for the day's first trade to complete.
  bool _startup_pending = false;

  // ---- Shared bookkeeping ----

  // Rows for the open long positions in `summary_positions` order, priced from `prices` or
  // at their average cost, and the two totals. Flat and short positions give no row.
  PositionsSnapshot _build_positions_snapshot(std::span<const PositionRecord> summary_positions,
                                              const PriceMap& prices = {}) const;
  // Session start equity from a fresh summary; also the metrics baseline (with the event
  // "session_metrics_reset") while `reset_session_metrics_on_warm_start` is on.
  void _refresh_session_baseline();
  // Replaces the metrics baseline with the summary's equity, cash, unrealised and realised
  // profit.
  void _reset_metrics_snapshot(const PortfolioSummary& summary);
  // The symbol's first trade time today, or none.
  std::optional<DateTime> _get_symbol_session_start(const std::string& symbol) const;
  // Records and prints the symbol's first trade of the day; later calls the same day do
  // nothing. Throws std::invalid_argument for a naive `ts_utc` while an engine zone exists.
  void _record_symbol_first_trade(const std::string& symbol, const DateTime& ts_utc,
                                  double price);
  // `value` in UTC; a naive value is read in the engine zone (returned naive when there is
  // none). Throws std::invalid_argument "Cannot convert NaT to UTC timestamp" for none.
  DateTime _to_utc_timestamp(const std::optional<DateTime>& value);
  std::optional<double> get_today_first_price(const std::string& symbol) const;
  std::optional<DateTime> get_today_first_trade_time(const std::string& symbol) const;
  // Today's trades as records ("timestamp", "symbol", "side", "quantity", "price",
  // "pnl_realized", frozen), oldest first; the latest `limit` when given and not 0.
  // Never throws: a failure prints "Could not retrieve recent trades: …" and gives [].
  Json _get_recent_trades(std::optional<std::int64_t> limit = std::nullopt);
  // The serialised trade: "id", "timestamp", "symbol", "side", "quantity", "price", "cost",
  // "pnl_realized", "commission", "slippage_bps", "source", "strategy_name",
  // "execution_type" (frozen keys, in this order).
  Json _serialize_trade(const Trade& trade) const;
  // Trades held by the portfolio (at most 10000); 0 on any failure.
  std::int64_t _current_trade_count();
  // Hands one structured event to the trade logger (nothing without one). `context` is a
  // JSON object of further fields, or null; an empty object counts as null.
  virtual void _log_system_event(const std::string& event, const std::string& message,
                                 const std::string& level = "info", Json context = nullptr);

  // ---- Batch cycle and signals ----

  // One batch cycle over all symbols for the window ending at `cycle_end`. A symbol whose
  // strategy answer is provisional is decided and filled after the pass over all symbols,
  // on the side the strategy hands out late (`BaseStrategy::take_late_sides`). Awaits the
  // market status and the hand-off of signals to the backend (both on the worker thread);
  // the rest runs on the event loop without waiting.
  virtual common::async::Awaitable<void> _process_cycle(const DateTime& cycle_end,
                                                        const ProcessCycleOptions& options);
  virtual Json _summarize_empty_batch(const std::string& symbol, const DateTime& cycle_start,
                                      const DateTime& cycle_end);
  virtual Json _summarize_batch(const std::string& symbol, const IntradayFrame& batch_df,
                                const DateTime& cycle_start, const DateTime& cycle_end);
  // The symbol's signal (none when there is nothing to trade) and its batch summary: the
  // window summary, the strategy's answer and the signal formed from it. The batch cycle
  // takes the three steps below one by one, so that it can wait with a provisional answer.
  virtual std::pair<std::optional<SignalSnapshot>, Json> _build_signal_snapshot(
      const std::string& symbol, const IntradayFrame& df_full, const DateTime& cycle_end);
  // The summary a signal is formed on: the symbol's trades from the session start (or one
  // cycle back without a session) to `cycle_end`, summarised once (the VWAP it records is
  // the next window's reference). Requires: df_full has rows.
  Json _summarize_signal_window(const std::string& symbol, const IntradayFrame& df_full,
                                const DateTime& cycle_end);
  // The strategy's answer for the symbol's trades; none when the strategy fails, which is
  // printed, logged and written into `summary` (note "strategy_error", no side).
  std::optional<std::string> _ask_strategy_signal(const std::string& symbol,
                                                  const IntradayFrame& df_full, Json& summary);
  // The signal formed from `signal` on `summary` (a window summary): the execution decision,
  // the price check and the sizing at `last_price` (PKR); the summary completed with them.
  std::pair<std::optional<SignalSnapshot>, Json> _form_signal_snapshot(
      const std::string& symbol, Json summary, const std::string& signal, double last_price,
      const DateTime& cycle_end);
  static bool _signals_equal(const SignalSnapshot& a, const SignalSnapshot& b);
  // Side to trade from the summary's bias and the strategy signal, or none; writes the
  // decision note into the summary's "note".
  virtual std::optional<std::string> _decide_execution(Json& summary, const std::string& signal);
  // Target quantity in shares for `price`.
  virtual std::int64_t _position_size_for(double price);
  virtual void _process_queued_signals(const DateTime& now);
  virtual void _process_backend_queued_orders(const Json& queued_orders, const DateTime& now);
  virtual void _load_queued_signals_from_storage();
  virtual void _save_signal_to_queue(SignalSnapshot& snapshot);

  // ---- Order execution and portfolio sync ----

  // Public market order: price discovery (the stream's latest price, the last seen price,
  // the company snapshot), the executable side of the quote, slippage, commission, the sell
  // and cash rules (buys cut to whole `min_lot` lots, at least one), then the trade is
  // booked, logged and printed. Returns the order result ("success", then "trade" or
  // "error", "execution_price", "quantity", "commission", "slippage_bps"; frozen keys).
  // A rejected order (bad side or quantity, no positive finite price, too little position
  // or cash, refused by the portfolio) is a result with "success" false, never thrown. Once
  // booked, the order reports success whatever fails afterwards (trade log, payload,
  // console, account file): those failures are printed. Throws what the portfolio's summary,
  // the stream's latest price, the affordable-quantity check and a failure of the trade
  // booking other than a refusal throw.
  virtual Json execute_order(const std::string& symbol, const std::string& side,
                             std::int64_t quantity, const ExecuteOrderOptions& options = {});
  // execute_order now, with the source "strategy_immediate"; its result unchanged.
  Json execute_immediate(const std::string& symbol, const std::string& side,
                         std::int64_t quantity, std::optional<double> price = std::nullopt) override;
  // Fills one signal at its signal price (with slippage, no spread) against the pass's
  // running positions and cash (key "value"), completing `summary` and, on a fill, setting
  // `snapshot.executed_at` to `cycle_end` and moving both running records. Returns the fill
  // result ("summary", "trade", "commission", "slippage_bps"; frozen keys); "trade" is null
  // when nothing was filled, with the reason in the summary's "note". A refusal by the
  // portfolio becomes the note and an "order_rejected" event. Once booked, failures of the
  // payload or the trade log are printed and the fill result is still returned. Throws for
  // a price the portfolio cannot size against and for failures before the booking.
  virtual Json _execute_signal(SignalSnapshot& snapshot, Json& summary, const DateTime& cycle_end,
                               std::map<std::string, std::int64_t>& positions_snapshot,
                               std::map<std::string, double>& cash_bucket);
  // Runs the strategy on `symbol`'s bar history `df` and sends what it decides through
  // execute_order (source "strategy_bar_close", time `timestamp`). A user-level strategy
  // gets the table through on_data; its placed orders are taken and cleared before any is
  // executed, and orders for another symbol are dropped. A strategy without user-level
  // operations answers through generate_signal, acted on as the batch cycle sizes it: BUY
  // when flat, SELL the held quantity. Never throws: failures are printed with their trace.
  virtual void _execute_strategy_for_symbol(const std::string& symbol, const BarFrame& df,
                                            const DateTime& timestamp);
  // Stream mode only: one strategy run per symbol on the bars the stream already holds, at
  // the current time, with a console report. Does nothing, silently, in cycle mode or when
  // the data service keeps no bar history.
  virtual void _evaluate_strategy_with_seeded_data();
  // `name` of the strategy when it has one, else its class name, else "custom_strategy".
  std::string _determine_strategy_name(const platform::strategy::BaseStrategy* strategy) const;
  // Writes the saved positions (symbol -> {"qty", "avg_cost"}) into the portfolio in one
  // transaction. Throws std::invalid_argument for an entry that does not convert.
  void _restore_positions_from_account(const paper_ledger::LedgerPositions& positions);
  // Revalues the held positions at the best prices the engine holds (intraday cache, last
  // seen price, average cost) and publishes one "running" report to telemetry. Nothing for
  // an engine without telemetry or positions. Never throws: a failure is printed.
  virtual void _sync_initial_portfolio();
  // Brings the local cash in line with the backend's bot state and resets both equity
  // baselines to its equity. Never throws: every failure is printed and leaves the local
  // portfolio as it was (a "positions" value that cannot be counted comes after the cash).
  virtual void _sync_portfolio_from_backend();
  // Rewrites the paper account file (atomically) with the summary's cash, positions and
  // equity, so that a restart finds the trades booked so far. Returns whether the file was
  // written. A failed write is printed by the ledger; it does not throw.
  bool save_paper_account(const PortfolioSummary& summary);
  // The same save, the portfolio database's records of the account file kept: anything
  // other than this account at the path makes it forget the last finished write (committed)
  // before it is touched, the write is recorded (committed) before it is made, and noted as
  // finished after. With `quiet` the ledger's set-aside line is left to the caller.
  paper_ledger::SaveOutcome write_paper_account(
      const PortfolioSummary& summary, bool quiet,
      const paper_ledger::SaveAccountOptions& options = {});

  // ---- Market data and revaluation ----

  virtual IntradayFrame _load_symbol_history(const std::string& symbol,
                                             const LoadHistoryOptions& options);
  virtual void _initialize_history(const DateTime& now);
  virtual void _on_backend_heartbeat_tick(const data::bar_records::TickData& tick);
  virtual void _on_websocket_bar_close(const data::bar_records::AggregatedBar& bar);
  virtual common::async::Awaitable<void> _websocket_revaluation_loop();
  virtual common::async::Awaitable<void> _account_update_listener_loop();
  // The cash the backend's account update sets: booked, then the account file saved.
  void _apply_cash_update(double cash);
  virtual bool _backend_is_source_of_truth() const;
  virtual common::async::Awaitable<void> _continuous_revaluation_loop();
  virtual void _publish_revaluation_update(const DateTime& now, const PriceMap& current_prices);
  virtual common::async::Awaitable<void> _sync_positions_with_backend();
  // The revaluation payload of `now` at `current_prices` (the backend's valuation first
  // when the backend is the source of truth), or none without telemetry. Runs on the event
  // loop: it reads the portfolio. Never throws: a failure prints "Error publishing
  // revaluation: …" and gives none.
  std::optional<Json> _build_revaluation_payload(const DateTime& now,
                                                 const PriceMap& current_prices);
  // Hands `payload` to every in-process callback sink of `telemetry`; a callback's error
  // is dropped. Touches no engine state, so it may run on a worker thread.
  static void _deliver_revaluation_payload(const platform::telemetry::Telemetry* telemetry,
                                           const Json& payload);
  // The account-update stream URL of `config`: the backend URL without trailing "/", its
  // https/http scheme turned into wss/ws, then "/ws/account_updates/me?token=…&account_id=…"
  // with both values percent-encoded.
  static std::string _account_update_stream_url(const EngineConfig& config);
  // Clients of the backend market stream (`PSXMarketSocket` with its defaults: the
  // settings' WebSocket base for paper trading).
  static data::market_stream::MarketStreamFactory default_market_stream_factory();
  // The replay's state file beside the paper account: cursor and applied execution ids.
  std::filesystem::path _backend_sync_file() const;
  // What follows a replayed fill's booking: its trade-log line (`before` is the account
  // before it) and the account save. Failures are printed, never thrown.
  void log_replayed_fill(const Trade& trade, const PortfolioSummary& before);

  // Serialises the calls on the backend-client slot's client: the event loop's (replay,
  // valuations, log lines) and the portfolio-update worker's.
  const std::shared_ptr<std::mutex> _backend_calls = std::make_shared<std::mutex>();
  data::market_stream::MarketStreamFactory _market_stream_factory;
  // The trading day the entries of `_intraday_cache` belong to.
  std::optional<Date> _intraday_cache_day;
  // The replay cursor (UTC) and the ids of the executions applied, oldest first; loaded from
  // `_backend_sync_file()` by the first replay.
  std::optional<DateTime> _last_sync_time;
  std::vector<std::string> _applied_execution_ids;
  bool _backend_sync_loaded = false;
  // The worker thread of the stream-mode revaluation payloads; made on first use.
  std::shared_ptr<boost::asio::thread_pool> _revaluation_worker;

  // ---- Reporting and telemetry ----

  bool _check_color_support() const;
  std::string _colorize(std::string_view text, std::string_view color) const;
  virtual std::string _format_local_time(const DateTime& when,
                                         std::string_view fmt = "%H:%M %Z");
  virtual void _log_daily_first_trades();
  virtual void _log_metrics(const Json& payload, const DateTime& cycle_end,
                            bool warm_start = false,
                            const std::optional<Json>& recent_trades = std::nullopt);
  virtual void _print_hourly_summary(const DateTime& now);
  virtual void _print_session_summary();
  virtual void _publish_cycle(const DateTime& ts, const Json& payload, const PriceMap& prices,
                              const Json& trades, const Json& batches,
                              const PublishCycleOptions& options);
  virtual void _publish_snapshot(const DateTime& ts, const std::string& status);
  // The telemetry sink and the backend telemetry client (or null). A given `telemetry` is
  // returned unchanged with no client; otherwise opens the session and assembles the sinks.
  std::pair<std::shared_ptr<platform::telemetry::Telemetry>,
            std::shared_ptr<const platform::backend_client::TelemetryClient>>
  _build_telemetry(std::shared_ptr<platform::telemetry::Telemetry> telemetry,
                   platform::telemetry::InProcessPush in_process_push);
  // A hook forwarding trade-logger lines to the client now in `_backend_client`, or an empty
  // function when the slot is empty.
  platform::trade_logger::BackendHook _build_backend_log_hook();
  // The portfolio updates of `_publish_cycle`, sent on a worker thread of their own so a slow
  // backend never holds up the event loop; made on first use.
  std::shared_ptr<PortfolioUpdateSender> _portfolio_updates;
  // Blocks until every portfolio update handed to the worker so far was sent or failed.
  void _wait_for_portfolio_updates();

  // ---- Helpers of our own ----

  // The current time of the engine's clock in the exchange zone.
  DateTime now_tz() const;
  // Held quantity of `symbol` for interim marks: the first row's `qty`, 0.0 without one.
  static double held_quantity(std::span<const PositionRecord> positions, std::string_view symbol);
  // Today's rows from stored trade records (as the portfolio's trades serialise), oldest
  // first. Stored times without a zone are UTC; records whose time does not parse stay,
  // after the timed ones, in stored order. Throws for a record that is not an object or a
  // price that is not numeric.
  static Json recent_trade_rows(const Json& stored_trades, const Date& today,
                                const std::optional<Zone>& zone,
                                std::optional<std::int64_t> limit);
  // The intake of a price from one of the engine's own roads (engine_prices.cpp): `price`
  // (PKR) of `symbol` traded at `when`, judged by the engine's price guard
  // (data/price_guard.hpp). A symbol without an anchor is first anchored at its last seen
  // price, else at `held` (a price the engine holds beside the answer: the intraday window's
  // median, a company snapshot's previous close, a position's average cost). The price when
  // it may be used; none when it is not positive and finite, refused, or held for
  // confirmation.
  std::optional<double> admit_price(const std::string& symbol, double price, const DateTime& when,
                                    std::optional<double> held = std::nullopt);
  // The last check of an order or a signal fill of `symbol` at `price` (PKR, before
  // slippage): positive and finite, no new price level of the symbol waiting for
  // confirmation, and near its anchor: the stream provider's in stream mode, the engine's
  // own otherwise (any price passes for a symbol without one).
  bool price_tradable(const std::string& symbol, double price);
  // The median of the frame's positive finite prices; 0 when it has none.
  static double window_median(const IntradayFrame& frame);
  const std::shared_ptr<const common::datetime::Clock>& clock() const { return clock_; }
  const std::shared_ptr<common::async::Sleeper>& sleeper() const { return sleeper_; }
  int stream_start_attempts() const { return stream_start_attempts_; }
  common::datetime::Duration stream_data_silence() const { return stream_data_silence_; }

  // ---- State set once by construction ----

  std::optional<TradingMode> _trading_mode;
  std::vector<std::string> symbols;
  std::shared_ptr<platform::strategy::BaseStrategy> strategy;
  std::string _strategy_name;
  std::shared_ptr<EngineConfig> config;
  std::shared_ptr<platform::data_service::DataService> service;
  std::string bot_id;
  bool _using_websocket = false;
  std::shared_ptr<::stelvo::utils::calendar_service::CalendarService> _calendar_service;
  std::shared_ptr<paper_ledger::PaperLedgerManager> account_manager;
  std::shared_ptr<PortfolioService> portfolio;
  // The backend session handed to the portfolio service on a warm start, or null.
  std::shared_ptr<PortfolioSyncSession> _portfolio_sync_session;
  std::optional<double> _initial_capital;
  double _initial_equity = 0.0;
  std::chrono::microseconds _cycle_delta{0};
  std::optional<double> _sleep_seconds;  // seconds
  bool _supports_color = false;
  std::shared_ptr<platform::telemetry::Telemetry> _telemetry;
  // Null when a telemetry sink was given to construction.
  std::shared_ptr<session_keeper::SessionKeeper> session_keeper;
  platform::trade_logger::BackendHook _backend_log_hook;
  // The one worker thread for blocking backend requests made from the event loop (log
  // pushes, in order; the market status, the queued-orders request of a cycle entry and the
  // hand-off of signals to the backend, each awaited under a time-out), so a slow backend
  // never holds the loop; every request carries the client's time-out. Made on first use;
  // its release (when the engine and the log hook are gone) runs the work posted so far,
  // except the log pushes: these share one deadline, the client's time-out from the
  // release, and those still queued then are dropped with one counted line.
  std::shared_ptr<boost::asio::thread_pool> _blocking_worker;
  boost::asio::thread_pool& _blocking_pool();
  // The log pushes of `_backend_log_hook`, or null without a hook. Made before the worker,
  // whose release closes it.
  std::shared_ptr<BackendLogPosts> _backend_log_posts;
  std::shared_ptr<platform::trade_logger::SimTradingLogger> _paper_logger;
  double _price_log_threshold_pct = 0.0;   // percent
  double _unrealized_log_threshold = 0.0;  // PKR
  std::shared_ptr<utils::metrics_table::MetricsTableWriter> csv_writer;
  // Not opened by construction; the queued-signal hooks read it.
  std::shared_ptr<signal_store::SignalStore> signal_store;

  // ---- Mutable state (event-loop thread only) ----

  double _session_start_equity = 0.0;
  std::int64_t _trade_count_baseline = 0;
  bool _joined_mid_session = false;
  // "equity", "cash", "unrealized_pnl", "realized_pnl" as doubles, in this order.
  Json _metrics_baseline = Json::object();
  bool is_running = false;
  std::map<std::string, IntradayFrame> _intraday_cache;
  std::map<std::string, IntradayFrame> _session_data;
  std::vector<Json> metrics_history;
  std::map<std::string, DateTime> _last_seen_ts;
  std::map<std::string, double> _last_vwap;
  std::optional<DateTime> _session_start;
  bool _warm_start_complete = false;
  int _warm_start_cycles = 0;
  std::optional<DateTime> _session_end;
  std::optional<DateTime> _last_cycle_close;
  std::optional<Zone> _local_tz;
  std::map<std::string, DateTime> _symbol_first_trade_time;
  std::map<std::string, double> _symbol_open_price_today;
  std::optional<Date> _today_date;
  bool _off_hours_scan_done = false;
  // The backend-client slot: the telemetry client, later the trading client `Korvane`.
  std::shared_ptr<const platform::backend_client::BackendClient> _backend_client;
  std::map<std::string, double> _last_seen_price;
  // The engine's price guard and the slots of its symbols; made by the first price taken
  // in (engine_prices.cpp).
  struct PriceIntake;
  struct PriceIntakeDeleter {
    void operator()(PriceIntake* intake) const;
  };
  std::unique_ptr<PriceIntake, PriceIntakeDeleter> _price_intake;
  // The per-tick revaluation's view of the data service's marks, set up again when the
  // service changes: the service it was set up for (weak, so a new service at the same
  // address is never taken for it), its mark interface (null: none) and the flat table.
  struct TickMarks {
    std::weak_ptr<platform::data_service::DataService> owner;
    platform::data_service::HasMtmPrices* marks = nullptr;
    platform::portfolio_service::MarkTable table;
  };
  TickMarks _tick_marks;
  std::map<std::string, double> _last_logged_price;
  std::map<std::string, double> _last_logged_unrealized;
  std::map<std::string, std::int64_t> _last_logged_qty;
  std::map<std::string, SignalSnapshot> _active_signals;
  // Active signals handed to the backend while the market could not trade, by symbol. The
  // backend executes them at the open, so the batch cycle treats them as filled.
  std::map<std::string, SignalSnapshot> _handed_off_signals;
  std::vector<SignalSnapshot> _queued_signals;
  std::shared_ptr<common::async::Task> _revaluation_task;
  std::shared_ptr<common::async::StopEvent> _revaluation_stop_event;
  std::shared_ptr<common::async::Task> _account_update_task;
  std::shared_ptr<common::async::StopEvent> _account_update_stop_event;

 private:
  // Zone of the settings' `timezone` ("Asia/Karachi" when missing), stored in `_local_tz`;
  // none when it cannot be built.
  std::optional<Zone> resolve_engine_zone();
  // Restores the paper account and opens (or adopts) the portfolio service, bringing the two
  // in line; sets the initial equity and the baselines.
  void open_account_and_portfolio(double default_cash);
  // What start-up made of the account file: the account it loaded (if any), the cash the
  // book starts from, and whether the file's account is written into the book.
  struct AccountStart {
    std::optional<paper_ledger::PaperLedgerState> file{};
    double cash = 0.0;
    bool adopt = false;
    std::string digest{};       // the adopted file's text digest; empty: nothing to note
    std::int64_t replaced = 0;  // bookings made since the adopted file's last save
  };
  // The account file's own restore, for a database without bookings (or a given portfolio).
  AccountStart restore_account_file(double default_cash);
  // The account file judged against a database that holds bookings, which stays the book
  // unless the file it last saved was changed outside the engine (or removed: a reset).
  AccountStart settle_account_with_database(double default_cash);
  // Its steps, on what they share (engine_book_startup.cpp). Each returns the start.
  struct Settling;
  // Nothing at the path: a reset when the reset rule (account_reset_rule.hpp) allows one,
  // else the file written from the database.
  AccountStart settle_missing_file(const Settling& s, double default_cash);
  // A sound file, judged by the records of the engine's writes.
  AccountStart settle_by_records(Settling& s);
  // A sound file, in a database made before those records.
  AccountStart settle_before_records(Settling& s);
  // The sound file becomes the start's account; `changed`: changed outside the engine, it
  // becomes the book too.
  AccountStart take_loaded_file(Settling& s, bool changed);
  // A file changed outside the engine, adopted when the engine's rules allow its book, else
  // set aside; `held`: the most bookings it may have held (-1: unknown).
  AccountStart adopt_changed_file(Settling& s, std::int64_t held);
  // A file behind the database: rewritten, `line` said once it is.
  AccountStart rewrite_stale_file(Settling& s, const std::string& line);
  // Something other than the engine's own sound file is at the path: the last finished
  // write is forgotten, the entry set aside (a regular one kept by a link or copy first when
  // `keep_regular`), and the file written from the database.
  AccountStart set_aside_and_rewrite(Settling& s, const std::string& reason, bool keep_regular);
  // Writes the database's book to the file; `line` is said once it is written. Returns
  // whether it was.
  bool rewrite_account_file(const Settling& s, const std::string& line);
  // After a rewrite, the file written is the account restored (its lines printed).
  void restore_written(AccountStart& start) const;
  void say_database_keeps_book(const Settling& s) const;
  // Makes the engine's own portfolio the start's cash and saved positions, in one booking.
  void adopt_account(const AccountStart& start);
  // The saved positions that are not flat, as records, each with its "Restored position" (or
  // "Updated position") line. Throws std::invalid_argument for an entry that does not convert.
  std::vector<PositionRecord> restored_rows(const paper_ledger::LedgerPositions& positions) const;
  void log_restored(const paper_ledger::PaperLedgerState& file) const;
  // The line after a reset naming what it dropped (`before`: the book before it).
  void log_reset(const PortfolioSummary& before) const;
  // The line naming what an adoption changed (`before`: the book before it).
  void log_adoption(const PortfolioSummary& before, const AccountStart& start) const;
  // Appends to the trade log the booked trades it holds fewer lines of than bookings (a
  // process stopped between a booking and its line, a failed write), with their figures from
  // the portfolio.
  void append_missing_trade_lines();
  // Whether the engine opened the portfolio itself (rather than being given one).
  bool owns_portfolio_ = false;
  // The saved positions as records, in the file's order. Throws std::invalid_argument for
  // an entry that does not convert.
  static std::vector<PositionRecord> saved_positions(const paper_ledger::LedgerPositions& positions);
  // Whether the file's cash and positions are the book's, to float noise.
  static bool file_holds_book(const paper_ledger::PaperLedgerState& file,
                              const PortfolioSummary& book);

  const std::shared_ptr<const common::datetime::Clock> clock_;
  const std::shared_ptr<common::async::Sleeper> sleeper_;
  const int stream_start_attempts_;
  const common::datetime::Duration stream_data_silence_;
  const std::shared_ptr<const common::http::HttpClient> http_;
  const std::filesystem::path user_data_dir_;
  const std::chrono::milliseconds backend_timeout_;
};

}  // namespace stelvo::trader_core::execution::cycle_engine
