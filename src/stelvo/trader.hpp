// The trading facade: what a user's program calls to run a strategy as a paper-trading bot
// (on its own event loop or on a loop of its own) and to connect a live bot.
//
// A `Trader` is built with a strategy (an object, a class, a built-in name, a plug-in file or
// a dotted module path), a symbol list and a few trading settings. Its construction
// upper-cases the symbols, refuses a cycle shorter than the exchange's bar interval, loads
// the strategy, calls a user strategy's start hook and wraps a user strategy in a
// `StrategyBridge`, so that the engines always see a `BaseStrategy`. `start_sim_trading` resolves the
// credential, the backend URL and the account, builds the engine configuration, picks the
// data service for the mode, creates a `TradingEngine` and awaits its run loop; on the way
// out (also after an interrupt or a cancellation) it stops the engine, calls the user
// strategy's end hook and closes a dashboard this run owns.
//
// Output: the facade prints nothing. It logs only a failing start or end hook of a user
// strategy (once, at warning level, on the "stelvo.trader" logger). No token or key is
// ever printed, logged or stored by it; the token goes to the token check, the engine
// configuration, the stream provider and the user-id digest.
//
// Threads: a `Trader` is used from one thread, and runs one paper-trading run at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "stelvo/common/async_fwd.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/data/feed_mode.hpp"
#include "stelvo/platform/account_auth.hpp"
#include "stelvo/platform/dashboard.hpp"
#include "stelvo/platform/data_service.hpp"
#include "stelvo/platform/strategy.hpp"
#include "stelvo/strategy_import.hpp"
#include "stelvo/trader_core/execution/cycle_engine/engine_config.hpp"

namespace stelvo::trader_core::execution::cycle_engine {
class TradingEngine;
}
namespace stelvo::strategy_bridge {
class StrategyBridge;
}
namespace stelvo::platform::backtest_engine {
class BacktestEngine;
struct BacktestResult;
}

namespace stelvo::trader {

using common::json::Json;
using data::feed_mode::TradingMode;
using platform::dashboard::DashboardHandle;
using platform::strategy::BaseStrategy;
using platform::strategy::Strategy;
using trader_core::execution::cycle_engine::EngineConfig;
using trader_core::execution::cycle_engine::TradingEngine;

using strategy_bridge::StrategyBridge;
using strategy_import::LoadedStrategy;
using strategy_import::StrategyClass;

// What a Trader is built with:
// - an object: an internal strategy the engines drive directly, or a user strategy (an
//   object that is both is a user strategy);
// - a class: one derived from `Strategy`, built with the named option "symbols" (the
//   facade's upper-cased symbols);
// - text: a built-in strategy name, a plug-in file or a dotted module path, resolved by
//   strategy_import::load_strategy with the facade's symbols.
using StrategyArg = std::variant<std::shared_ptr<BaseStrategy>, std::shared_ptr<Strategy>,
                                 std::string, StrategyClass>;

// Trading settings of a `Trader`.
struct TraderOptions {
  int cycle_minutes = 15;                    // minutes; at least the exchange's bar interval
  std::optional<double> initial_cash;        // PKR; absent or 0: the engine's default
  double position_notional = 100000.0;       // PKR per signal
  std::string bot_id = "default";
  // Further named options, kept in the facade's `_config` after the three settings.
  Json extra = Json::object();
};

// Options of a paper-trading run. The credential is `api_key`, else `api_token`, else the
// environment variable STELVO_API_KEY_ID; the backend URL is `base_url`, else `backend_url`
// (blanks trimmed), else, with a credential, the settings' backend URL without trailing "/";
// no URL means local mode.
struct SimTradingOptions {
  std::optional<std::string> api_token;
  std::optional<std::string> api_key;
  std::optional<std::string> account_id;
  std::optional<std::string> user_id;
  std::optional<std::string> backend_url;
  std::optional<std::string> base_url;
  bool warm_start = false;
  std::optional<int> max_cycles;
  std::optional<std::string> log_dir;
  bool dashboard = false;
  std::string dashboard_host = "127.0.0.1";
  int dashboard_port = 8787;
  bool dashboard_auto_open = true;
  std::string dashboard_log_level = "warning";
  TradingMode mode = TradingMode::LIVE;
  int revaluation_interval = 30;  // seconds
  // Further named options: engine configuration fields, set after the facade's own keys.
  // A name that is no field of EngineConfig fails the start with a TypeError.
  Json extra = Json::object();
  // The data service; absent: a new stream provider in LIVE and WARM_START mode.
  std::shared_ptr<platform::data_service::DataService> data_service;
};

// What the start resolved before the engine exists (see Trader::_prepare_sim_trading).
struct SimTradingPlan {
  Json record = Json::object();  // the engine configuration record, keys in build order
  std::shared_ptr<EngineConfig> config;
  std::optional<std::string> validated_token;  // a secret
  platform::account_auth::AccountContext account;
  std::shared_ptr<DashboardHandle> dashboard;  // null when there is none
  bool dashboard_owned = false;
  std::shared_ptr<platform::data_service::DataService> data_service;
};

// Options of a backtest through the facade. Bars come from `csv_path` when it is given and
// not empty; otherwise the token (`api_token`, else KORVANE_API_TOKEN, else KORVANE_TOKEN,
// else STELVO_API_KEY_ID) must pass require_token for the backend URL (`base_url`, else
// `backend_url`, trimmed; else the settings' URL without trailing "/").
struct BacktestOptions {
  std::optional<std::string> start;  // "YYYY-MM-DD"; a start alone runs that one day
  std::optional<std::string> end;    // "YYYY-MM-DD"; refused without a start
  std::optional<std::string> api_token;
  std::optional<std::string> backend_url;
  std::optional<std::string> base_url;
  std::optional<std::string> csv_path;
  Json csv_column_mapping = nullptr;  // object from the source's column names to the file's
  std::string csv_delimiter = ",";
  std::string csv_encoding = "utf-8";
  std::function<void(int percent, const std::string& text)> progress_callback;
  // Further named options of BacktestConfig.
  Json extra = Json::object();
};

class LiveTraderHandle;

class Trader {
 public:
  // Throws std::invalid_argument for a refused cycle (before any strategy is loaded or any
  // hook runs) and "Invalid strategy type: …" for a strategy it cannot use; what the loader
  // and a strategy class's construction throw passes unchanged. A failing `on_start` of a
  // user strategy is logged, not raised.
  Trader(StrategyArg strategy, const std::vector<std::string>& symbols,
         TraderOptions options = {});
  virtual ~Trader();
  Trader(const Trader&) = delete;
  Trader& operator=(const Trader&) = delete;

  // Refuses a cycle below the settings' `alignment_minutes` (15 when unset, at least 1)
  // unless KORVANE_ALLOW_FAST_CYCLE is "1", "true" or "yes" (any case); a cycle below 1 is
  // refused always. Throws std::invalid_argument naming the value.
  static void _validate_cycle_minutes(int cycle_minutes);

  // The strategy object for `strategy`: an object as it is; a `Strategy` class built with
  // the facade's `symbols`; text through strategy_import::load_strategy(text, symbols).
  // Throws std::invalid_argument "Invalid strategy type: …" for a null object, a class that
  // does not derive from `Strategy` and a loaded object that is neither kind of strategy.
  LoadedStrategy _load_strategy(const StrategyArg& strategy) const;

  // The 16 lower-case hex digits that start SHA-1("<bot_id>:<token>:<salt>"), the salt
  // read from KORVANE_ACCOUNT_SALT (empty when unset) at each call.
  std::string _compute_user_id(const std::string& token) const;

  // Finds or creates the dashboard handle and starts it. Returns (handle or null, owned).
  std::pair<std::shared_ptr<DashboardHandle>, bool> _activate_dashboard(
      bool enable, const std::string& host, int port, bool auto_open,
      const std::string& log_level, const std::filesystem::path& log_dir);

  // Steps of a start up to the engine: credential, URL, account, token checks, dashboard,
  // the configuration record and EngineConfig, the data service. Changes `bot_id` to the
  // account context's. Throws what start_sim_trading throws before its run.
  SimTradingPlan _prepare_sim_trading(const SimTradingOptions& options);

  // Runs paper trading on the caller's event loop until the engine's run loop ends. An
  // interrupt or a cancellation ends the run without error; the clean-up then stops the
  // engine, calls the user strategy's end hook and closes a dashboard this run owns. A run
  // that had any write to its portfolio database fail ends, after that clean-up, with a
  // std::runtime_error naming the database, how many writes failed of how many were tried
  // and the last error.
  common::async::Awaitable<void> start_sim_trading(SimTradingOptions options);

  // Blocking run of start_sim_trading on a new event loop of this thread, closed when the
  // call returns. The first interrupt (SIGINT or SIGTERM) cancels the run, which then ends
  // through its clean-up without error; a second one while it ends leaves as
  // common::async::InterruptedError. Called from a thread that already runs an Asio
  // io_context it fails with a two-line std::runtime_error and starts nothing: this build
  // cannot nest a blocking run in a running loop.
  void run_sim_trading(SimTradingOptions options = {});

  // Runs the strategy over historical bars and returns the engine's result. The backtest
  // options: "position_notional" (the facade's), the further options, "initial_cash" (the
  // facade's when non-zero), then the CSV options when a file is used. Throws
  // std::invalid_argument "CSV file not found: <path>", "CSV path is not a regular file:
  // <path>", for an end without a start and, without a CSV file, for a run with no backend
  // URL; what require_token, BacktestConfig and the engine throw. A failing end hook of a
  // user strategy (called after a successful run) is logged, not raised.
  platform::backtest_engine::BacktestResult run_backtest(BacktestOptions options = {});

  // The backtest options run_backtest would build after its data-source checks.
  Json _backtest_options(const BacktestOptions& options) const;

  // Stops the engine of the latest run; nothing without one.
  void stop();
  // The latest per-cycle metrics record of the engine (the engine's own record), or null.
  const Json* get_metrics() const;

  // A handle that later runs a strategy as the given live bot (see LiveTraderHandle).
  static LiveTraderHandle connect(std::string user_id, std::string bot_id,
                                  std::string bot_api_key, const std::vector<std::string>& symbols,
                                  std::optional<std::string> backend_url = std::nullopt,
                                  int cycle_minutes = 15,
                                  std::optional<double> initial_cash = std::nullopt,
                                  double position_notional = 100000.0);

  std::vector<std::string> symbols;
  std::string bot_id;
  std::shared_ptr<Strategy> _strategy_instance;
  std::shared_ptr<TradingEngine> _engine;
  std::shared_ptr<DashboardHandle> _dashboard_handle;
  std::shared_ptr<platform::backtest_engine::BacktestEngine> _backtest_engine;
  // The bridge wrapping the user strategy; null for an internal strategy.
  std::shared_ptr<StrategyBridge> _bridge;
  // The object handed to the engines: the bridge when there is one, else the strategy.
  std::shared_ptr<BaseStrategy> _strategy;
  Json _config = Json::object();
  // Creates a dashboard handle on the first activation that asks for one.
  platform::dashboard::DashboardFactory dashboard_factory = platform::dashboard::make_dashboard_handle;

 private:
  void call_end_hook();
};

// A live bot's identity and settings, recorded by Trader::connect. Holds no facade or
// connection. The key is a secret: never printed or logged.
class LiveTraderHandle {
 public:
  LiveTraderHandle(std::string user_id, std::string bot_id, std::string bot_api_key,
                   std::vector<std::string> symbols, std::optional<std::string> backend_url,
                   int cycle_minutes, std::optional<double> initial_cash,
                   double position_notional);

  // Builds a Trader for `strategy` (any form the Trader accepts) with the recorded settings (further options `extra` go
  // into its `_config`) and runs it blocking: the key as token, the effective backend URL,
  // warm start, LIVE mode. Throws what trader_options, the construction and the run throw.
  void run_live(StrategyArg strategy, const Json& extra = Json::object()) const;

  // The facade options run_live builds a Trader with. `extra` holds further named options;
  // one named "strategy", "symbols", "cycle_minutes", "initial_cash", "position_notional"
  // or "bot_id" is refused with platform::errors::TypeError.
  TraderOptions trader_options(const Json& extra = Json::object()) const;
  // The run options run_live passes: the key as the token, the effective backend URL, warm
  // start, LIVE mode, revaluation every 30 seconds.
  SimTradingOptions run_options() const;

  const std::string& _user_id() const { return user_id_; }
  const std::string& _bot_id() const { return bot_id_; }
  const std::vector<std::string>& _symbols() const { return symbols_; }
  const std::optional<std::string>& _backend_url() const { return backend_url_; }
  int _cycle_minutes() const { return cycle_minutes_; }
  const std::optional<double>& _initial_cash() const { return initial_cash_; }
  double _position_notional() const { return position_notional_; }

 private:
  std::string user_id_;
  std::string bot_id_;
  std::string bot_api_key_;
  std::vector<std::string> symbols_;
  std::optional<std::string> backend_url_;
  int cycle_minutes_;
  std::optional<double> initial_cash_;
  double position_notional_;
};

}  // namespace stelvo::trader
