/*
 * Drives one strategy through simulated trading cycles or a backtest. The constructor loads the
 * strategy and, for a user strategy, puts a bridge in front of it; the engines run the bridge,
 * which is wired to each engine once that engine exists. Constructor settings wait in `_config`
 * and are merged with the options of a run into a JSON record, from which the engine's
 * configuration is read. `run_sim_trading` is the blocking form of `start_sim_trading`, and a
 * `LiveTraderHandle` stores its arguments and builds a new Trader for each `run_live`.
 */
#include "stelvo/trader.hpp"

// The engine's header names `data::…` from inside trader_core; it comes before any header
// that opens the namespace trader_core::data.
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"
#include "stelvo/platform/backtest_engine.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <functional>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/strategy_bridge.hpp"

namespace stelvo::trader {
namespace {

namespace auth = platform::account_auth;
using common::async::CancelledError;
using common::async::InterruptedError;

// Looked up at each use, so a logger replaced in the registry is the one written to.
std::shared_ptr<spdlog::logger> facade_logger() {
  return common::logging::module_logger("stelvo.trader");
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Empty and all-blank text ends here, so `last` below is a real position at or after `first`.
  // For "  a b " first is 2 and last is 4, which gives the 3 characters "a b".
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

std::optional<std::string> environment(const char* name) {
  // An unset variable gives nullopt and one set to nothing gives an empty string; callers that
  // treat both alike test with `non_empty`.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> upper_all(const std::vector<std::string>& symbols) {
  std::vector<std::string> out;
  out.reserve(symbols.size());
  for (const auto& s : symbols) {
    std::string u = s;
    std::transform(u.begin(), u.end(), u.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    out.push_back(std::move(u));
  }
  return out;
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Runs a user strategy's hook; a failure is logged once, naming the hook, and goes no
// further (an interrupt or a cancellation is no std::exception and passes).
template <typename Hook>
void guarded_hook(const char* hook, Hook&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    facade_logger()->warn("User strategy {} failed: {}", hook, error.what());
  }
}

}  // namespace

Trader::Trader(StrategyArg strategy, const std::vector<std::string>& symbols_in,
               TraderOptions options)
    : symbols(upper_all(symbols_in)), bot_id(options.bot_id) {
  // Checked before the strategy is loaded, so a refused cycle length leaves no strategy built and
  // no hook called.
  _validate_cycle_minutes(options.cycle_minutes);
  LoadedStrategy loaded = _load_strategy(strategy);
  if (loaded.user) {
    _strategy_instance = loaded.user;
    // The hook runs before the bridge is made, so `on_start` cannot count on an engine or a
    // portfolio of this trader. If it fails, construction goes on.
    guarded_hook("on_start", [&] { loaded.user->on_start(); });
    _bridge = strategy_bridge::bridge_user_strategy(loaded.user);
    _strategy = _bridge;
  } else {
    _strategy = loaded.base;
  }
  _config["cycle_minutes"] = options.cycle_minutes;
  _config["initial_cash"] = options.initial_cash ? Json(*options.initial_cash) : Json(nullptr);
  _config["position_notional"] = options.position_notional;
  // Written last, so a key in `extra` replaces the setting of the same name above, `cycle_minutes`
  // included. Anything but a JSON object is ignored.
  if (options.extra.is_object()) {
    for (const auto& [key, value] : options.extra.items()) _config[key] = value;
  }
}

// Turns each accepted form of strategy (a ready object of either kind, a class or a text) into a
// LoadedStrategy with `user`, `base` or both set. When both are set the constructor takes `user`,
// so the object runs through the bridge. Null objects and results of neither kind throw
// std::invalid_argument.
LoadedStrategy Trader::_load_strategy(const StrategyArg& strategy) const {
  LoadedStrategy loaded;
  if (const auto* base = std::get_if<std::shared_ptr<BaseStrategy>>(&strategy)) {
    if (!*base) throw std::invalid_argument("Invalid strategy type: a null BaseStrategy");
    loaded.base = *base;
    // An object of both kinds is a user strategy.
    loaded.user = std::dynamic_pointer_cast<Strategy>(*base);
  } else if (const auto* user = std::get_if<std::shared_ptr<Strategy>>(&strategy)) {
    if (!*user) throw std::invalid_argument("Invalid strategy type: a null Strategy");
    loaded.user = *user;
  } else if (const auto* cls = std::get_if<StrategyClass>(&strategy)) {
    if (!cls->is_class() || !cls->derives_strategy) {
      throw std::invalid_argument(fmt::format(
          "Invalid strategy type: class {} (only a class derived from Strategy is built here)",
          cls->name.empty() ? "<unnamed>" : cls->name));
    }
    // The class is built from named arguments, here just the symbols, which the constructor has
    // already upper-cased.
    Json named = Json::object();
    named["symbols"] = symbols;
    loaded = cls->build(named);
  } else {
    loaded = strategy_import::load_strategy(std::get<std::string>(strategy), symbols);
  }
  if (!loaded.user && !loaded.base) {
    // A module path may name a class of neither kind; no engine can drive it.
    throw std::invalid_argument(fmt::format(
        "Invalid strategy type: {} (neither a Strategy nor a BaseStrategy)",
        loaded.class_name.empty() ? "<unnamed>" : loaded.class_name));
  }
  return loaded;
}

Trader::~Trader() {
  // The user strategy outlives the facade when its creator keeps it: it must not keep
  // pointing at an engine that goes with the facade.
  if (_bridge && (_engine || _backtest_engine)) {
    // An exception that left the destructor would end the program, so a failure here is only
    // logged.
    try {
      _bridge->set_engine(nullptr);
    } catch (const std::exception& error) {
      facade_logger()->warn("User strategy set_engine failed: {}", error.what());
    }
  }
}

void Trader::_validate_cycle_minutes(int cycle_minutes) {
  // Tested ahead of the override below, so KORVANE_ALLOW_FAST_CYCLE cannot let 0 or a negative
  // length through.
  if (cycle_minutes < 1) {
    throw std::invalid_argument(
        fmt::format("cycle_minutes={} is not a cycle length: it must be at least 1 minute.",
                    cycle_minutes));
  }
  auto current = platform::settings::settings();
  // The settings' alignment replaces 15 when present and is raised to at least 1. With 15 in force
  // a cycle of 5 is refused unless the variable reads 1, true or yes in any case; a cycle of 15
  // passes.
  int minimum = 15;
  if (current && current->alignment_minutes) minimum = *current->alignment_minutes;
  minimum = std::max(minimum, 1);
  const std::string fast = lower(environment("KORVANE_ALLOW_FAST_CYCLE").value_or("0"));
  const bool allow_fast = fast == "1" || fast == "true" || fast == "yes";
  if (cycle_minutes < minimum && !allow_fast) {
    throw std::invalid_argument(fmt::format(
        "cycle_minutes={} is shorter than the PSX bar interval ({}m). Set "
        "KORVANE_ALLOW_FAST_CYCLE=1 if you really need sub-interval testing.",
        cycle_minutes, minimum));
  }
}

// Derives a repeatable id: the same bot id, token and salt give the same result, and a change to
// any of them gives another. `bot_id` is read as it stands at the call, which in
// `_prepare_sim_trading` is after the account context has set it.
std::string Trader::_compute_user_id(const std::string& token) const {
  const std::string salt = environment("KORVANE_ACCOUNT_SALT").value_or("");
  const std::string text = bot_id + ":" + token + ":" + salt;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  hex.reserve(16);
  // The first 8 bytes of the digest at two hex digits each make the 16 characters reserved above.
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Returns the handle to publish to, and whether this run owns it and must close it at its end. The
// handle is created at the first run that asks for a dashboard and then kept, so the host, port
// and log options of later runs do not reach it.
std::pair<std::shared_ptr<DashboardHandle>, bool> Trader::_activate_dashboard(
    bool enable, const std::string& host, int port, bool auto_open,
    const std::string& log_level, const std::filesystem::path& log_dir) {
  if (!_dashboard_handle && enable) {
    _dashboard_handle = dashboard_factory(platform::dashboard::DashboardOptions{
        .bot_id = bot_id,
        .symbols = symbols,
        .host = host,
        .port = port,
        .log_level = log_level,
        .log_dir = log_dir});
  }
  if (!_dashboard_handle) return {nullptr, false};
  if (enable) {
    _dashboard_handle->mark_owned(true);
    _dashboard_handle->start(auto_open);
    return {_dashboard_handle, true};
  }
  // Not started again without a dashboard asked for: a handle kept from an earlier run
  // stays as that run left it, and only its publish feeds this run.
  _dashboard_handle->mark_owned(false);
  return {_dashboard_handle, false};
}

// Resolves everything a run needs before an engine is built: credential, URL, account, token,
// dashboard, configuration and data service, in that order because each step uses earlier ones. It
// also changes the trader, setting `bot_id` from the account and keeping the dashboard handle.
SimTradingPlan Trader::_prepare_sim_trading(const SimTradingOptions& options) {
  SimTradingPlan plan;
  // 1. Credential.
  std::optional<std::string> credential;
  // The first non-empty source wins: `api_key`, then `api_token`, then the environment.
  if (non_empty(options.api_key)) {
    credential = options.api_key;
  } else if (non_empty(options.api_token)) {
    credential = options.api_token;
  } else {
    credential = environment(auth::kApiKeyVariable);
  }
  // 2. Backend URL.
  std::optional<std::string> url;
  if (non_empty(options.base_url)) {
    url = trim(*options.base_url);
  } else if (non_empty(options.backend_url)) {
    url = trim(*options.backend_url);
  }
  // Trimming may leave nothing; that counts as no URL, so the settings can still supply one.
  if (url && url->empty()) url.reset();
  // The settings' URL is read only when there is a credential. Without a credential and without a
  // URL in the options the run stays local, even if the settings name a backend.
  if (!url && credential) {
    auto current = platform::settings::settings();
    if (current && current->backend_url) {
      std::string settings_url = *current->backend_url;
      while (!settings_url.empty() && settings_url.back() == '/') settings_url.pop_back();
      // An empty URL from the settings is no backend: such a run is local.
      if (!settings_url.empty()) url = settings_url;
    }
  }
  const bool url_in_effect = non_empty(url);
  const bool local_mode = !url_in_effect;
  // 3-6. Account context.
  plan.account = auth::resolve_account_context(options.account_id, bot_id, "PAPER");
  // An account counts as given only through the options. The LIVE refusal and the account-scoped
  // login both depend on this, so a context resolved without an `account_id` triggers neither.
  const bool account_given = non_empty(options.account_id);
  if (account_given && plan.account.mode == "LIVE") {
    throw std::invalid_argument(
        "Trader.start_sim_trading() supports paper accounts only. Use "
        "StelvoClient(account_id='live-brokerage', ...) for live brokerage reads and orders.");
  }
  const bool use_jwt_auth = account_given && plan.account.is_paper;
  // The dashboard, the derived user id, the file name check and the engine all use this value from
  // here on.
  bot_id = plan.account.bot_id;
  // 7. Token.
  if (url_in_effect) {
    // An account-scoped run takes the credential as it is but needs a user id beside it; other
    // runs pass theirs through `require_token`. A local run skips both and keeps `validated_token`
    // empty.
    if (use_jwt_auth) {
      if (!non_empty(credential)) {
        throw std::invalid_argument("api_key is required for account-scoped paper trading.");
      }
      if (!non_empty(options.user_id)) {
        throw std::invalid_argument("user_id is required for account-scoped paper trading.");
      }
      plan.validated_token = credential;
    } else {
      plan.validated_token = auth::require_token(credential, url);
    }
  }
  // 8-9. Dashboard.
  const std::filesystem::path dashboard_dir =
      non_empty(options.log_dir) ? std::filesystem::path(*options.log_dir)
                                 : std::filesystem::path("logs");
  // Opened only after the account and token checks, so a refusal above leaves no dashboard to
  // close. What follows sits in a try block that closes an owned one on failure.
  std::tie(plan.dashboard, plan.dashboard_owned) = _activate_dashboard(
      options.dashboard, options.dashboard_host, options.dashboard_port,
      options.dashboard_auto_open, options.dashboard_log_level, dashboard_dir);
  try {
    // 12. Configuration record.
    Json& r = plan.record;
    r["cycle_minutes"] = _config.contains("cycle_minutes") ? _config["cycle_minutes"] : Json(15);
    r["position_notional"] =
        _config.contains("position_notional") ? _config["position_notional"] : Json(100000.0);
    r["require_token"] = non_empty(plan.validated_token) && url_in_effect;
    r["api_token"] = optional_json(plan.validated_token);
    r["account_id"] = url_in_effect ? optional_json(plan.account.account_id) : Json(nullptr);
    r["use_jwt_auth"] = use_jwt_auth && url_in_effect;
    r["backend_url"] = optional_json(url);
    r["warm_start"] = options.warm_start;
    // An explicit id wins, then one derived from the token. Local runs have no token, so without
    // an explicit id they share "local-user".
    if (non_empty(options.user_id)) {
      r["user_id"] = *options.user_id;
    } else if (plan.validated_token) {
      r["user_id"] = _compute_user_id(*plan.validated_token);
    } else {
      r["user_id"] = "local-user";
    }
    r["local_mode"] = local_mode;
    r["revaluation_interval"] = options.revaluation_interval;
    // Further options replace any key written so far, `user_id` and `cycle_minutes` included,
    // while `log_dir` and `initial_cash` below are written later and win. `data_service` is left
    // out because the service travels in the plan and not in the record.
    if (options.extra.is_object()) {
      for (const auto& [key, value] : options.extra.items()) {
        if (key != "data_service") r[key] = value;
      }
    }
    if (options.log_dir) r["log_dir"] = *options.log_dir;
    // A starting cash of null or 0 counts as not given: the key is not written, and one that came
    // through `extra` stays.
    if (_config.contains("initial_cash") && _config["initial_cash"].is_number() &&
        _config["initial_cash"].get<double>() != 0.0) {
      r["initial_cash"] = _config["initial_cash"];
    }
    plan.config = std::make_shared<EngineConfig>(EngineConfig::from_json(r));
    // The cycle length also reaches the configuration through the further options, where
    // the constructor's check did not see it.
    if (plan.config->cycle_minutes < 1) {
      throw std::invalid_argument(fmt::format(
          "cycle_minutes={} is not a cycle length: it must be at least 1 minute.",
          plan.config->cycle_minutes));
    }
    // Ids that name files.
    common::files::safe_path_component(bot_id, "bot_id");
    common::files::safe_path_component(plan.config->user_id, "user_id");
    // 13. Data service.
    plan.data_service = options.data_service;
    const bool stream_mode =
        options.mode == TradingMode::LIVE || options.mode == TradingMode::WARM_START;
    // LIVE and WARM_START get a StreamFeed when no service was passed. A service that was passed
    // is kept, but LIVE then insists on a StreamFeed while WARM_START accepts another kind. LIVE
    // with no service takes this first branch, so the pointer dereferenced below is not null.
    if (stream_mode && !plan.data_service) {
      plan.data_service = std::make_shared<data::stream_feed::StreamFeed>(
          data::stream_feed::StreamFeedOptions{.symbols = symbols,
                                               .interval_minutes = plan.config->cycle_minutes,
                                               .token = plan.validated_token,
                                               .mode = options.mode});
    } else if (options.mode == TradingMode::LIVE &&
               !std::dynamic_pointer_cast<data::stream_feed::StreamFeed>(plan.data_service)) {
      const auto& service = *plan.data_service;
      throw std::invalid_argument(fmt::format(
          "LIVE mode requires StreamFeed, but got {}. Ensure data_service is a StreamFeed "
          "instance.",
          platform::strategy::class_name_of(typeid(service))));
    }
  } catch (...) {
    // A dashboard this start opened does not outlive the failed start.
    if (plan.dashboard && plan.dashboard_owned) plan.dashboard->close();
    throw;
  }
  return plan;
}

void Trader::call_end_hook() {
  // Only a user strategy has this hook. `on_start` belongs to the constructor, so a trader used
  // for two completed runs sees `on_start` once and `on_end` twice.
  if (_strategy_instance) guarded_hook("on_end", [&] { _strategy_instance->on_end(); });
}

// Prepares the plan, builds and wires the engine, then runs cycles until the limit, a stop, a
// cancellation or an error. `_engine` is kept afterwards, so `get_metrics` still answers when the
// run is over.
common::async::Awaitable<void> Trader::start_sim_trading(SimTradingOptions options) {
  SimTradingPlan plan = _prepare_sim_trading(options);
  try {
    trader_core::execution::cycle_engine::TradingEngineOptions engine_options;
    engine_options.data_service = plan.data_service;
    engine_options.config = plan.config;
    engine_options.bot_id = bot_id;
    engine_options.trading_mode = options.mode;
    if (plan.dashboard) {
      // A handle kept from an earlier run that is not serving takes no pushes.
      engine_options.in_process_push = [handle = plan.dashboard](const Json& payload) {
        if (handle->running()) handle->publish(payload);
      };
    }
    _engine = std::make_shared<TradingEngine>(symbols, _strategy, std::move(engine_options));
    // The user strategy reads the run's portfolio and may place orders at once through the
    // engine.
    if (_bridge) strategy_bridge::wire_bridge(*_bridge, _engine->portfolio, _engine.get());
  } catch (...) {
    // Nothing has run yet, so a failure here closes an owned dashboard and passes on without the
    // end hook.
    if (plan.dashboard && plan.dashboard_owned) plan.dashboard->close();
    throw;
  }

  // An error of the run is held here and rethrown last, so that stopping the engine, the end hook
  // and closing the dashboard happen on every outcome of the cycles.
  std::exception_ptr failure;
  try {
    co_await _engine->run_forever(options.max_cycles);
  } catch (const CancelledError&) {
    // An interrupt or a cancellation ends the run normally.
  } catch (const InterruptedError&) {
  } catch (...) {
    failure = std::current_exception();
  }
  // Clean-up may await nothing after a cancellation, and awaits nothing.
  if (_engine) _engine->stop();
  // A run that lost writes to its portfolio database (a disk that filled up, a broken
  // journal) fails, however it ended: the database lacks part of the run, or all of it. Only
  // the portfolio's writes count; a cache that could not store an answer lost nothing.
  if (!failure && _engine && _engine->portfolio) {
    // Reached only when the run itself did not fail, so its own error is not hidden by this one.
    // With 40 writes tried, 40 failed gives the first message, 3 failed gives the second and 0
    // failed gives none; a run that tried no write passes too.
    const auto tally = _engine->portfolio->write_tally();
    const std::string db = _engine->portfolio->db_path().string();
    if (tally.tried > 0 && tally.failed == tally.tried) {
      failure = std::make_exception_ptr(std::runtime_error(fmt::format(
          "every write to the portfolio database {} failed ({} of {}, the last with: {}), so "
          "the database holds nothing of this run",
          db, tally.failed, tally.tried, tally.last_error)));
    } else if (tally.failed > 0) {
      failure = std::make_exception_ptr(std::runtime_error(fmt::format(
          "{} of {} writes to the portfolio database {} failed (the last with: {}), so the "
          "database lacks what they held of this run",
          tally.failed, tally.tried, db, tally.last_error)));
    }
  }
  // Called after the engine has stopped, and after a failed run as well. The hook's own
  // std::exception is logged inside, so it cannot take the place of `failure`.
  call_end_hook();
  if (plan.dashboard && plan.dashboard_owned) plan.dashboard->close();
  if (failure) std::rethrow_exception(failure);
}

void Trader::run_sim_trading(SimTradingOptions options) {
  // Asio keeps a per-thread record of the loops being run, so a non-null entry means the call
  // comes from inside a handler. Blocking there would stall the outer loop.
  if (boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr) {
    throw std::runtime_error(
        "Cannot run paper trading inside an existing event loop.\n"
        "This build cannot nest a blocking run in a running loop: await "
        "start_sim_trading() on that loop instead.");
  }
  boost::asio::io_context io;
  // SIGTERM (what service managers and containers send) stops the run as SIGINT does.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // At 0 the run goes on, at 1 the task is cancelled and may clean up, and at 2 the loop below
  // gives up waiting for it.
  int interrupts = 0;
  common::async::Task task;
  std::function<void()> watch = [&] {
    // One async_wait reports one signal, so the handler arms the next wait itself; without that a
    // second Ctrl+C would not be counted. The std::function lets the lambda call itself by name.
    signals.async_wait([&](const boost::system::error_code& error, int) {
      if (error) return;
      ++interrupts;
      if (interrupts == 1) {
        task.cancel();
        watch();
      }
    });
  };
  watch();
  // The handler armed above refers to `task`, but no handler runs before `run_one`, so it finds
  // the task already assigned. The armed wait also keeps the loop from running out of work while
  // the task is pending.
  task = common::async::Task::spawn(io.get_executor(), "paper-trading",
                                    start_sim_trading(std::move(options)),
                                    [](const common::async::Task&) {});
  while (!task.done() && interrupts < 2) io.run_one();
  signals.cancel();
  // The loop ends on a finished task or a second interrupt, so an unfinished task here means the
  // second.
  if (!task.done()) {
    throw InterruptedError("Paper trading interrupted while it was ending.");
  }
  // `start_sim_trading` absorbs a cancellation of its cycles, so one Ctrl+C during them is not an
  // error in itself; lost portfolio writes are still reported.
  if (auto failure = task.exception()) std::rethrow_exception(failure);
}

// Builds the record the backtest configuration is read from. Later writes win: `extra` may replace
// `position_notional`, a non-zero `initial_cash` from the constructor replaces one in `extra`, and
// the CSV keys come last. Without a CSV path the other CSV options are not written.
Json Trader::_backtest_options(const BacktestOptions& options) const {
  Json record = Json::object();
  record["position_notional"] =
      _config.contains("position_notional") ? _config["position_notional"] : Json(100000.0);
  if (options.extra.is_object()) {
    for (const auto& [key, value] : options.extra.items()) record[key] = value;
  }
  if (_config.contains("initial_cash") && _config["initial_cash"].is_number() &&
      _config["initial_cash"].get<double>() != 0.0) {
    record["initial_cash"] = _config["initial_cash"];
  }
  if (non_empty(options.csv_path)) {
    record["csv_path"] = *options.csv_path;
    if (options.csv_column_mapping.is_object() && !options.csv_column_mapping.empty()) {
      record["csv_column_mapping"] = options.csv_column_mapping;
    }
    record["csv_delimiter"] = options.csv_delimiter;
    record["csv_encoding"] = options.csv_encoding;
  }
  return record;
}

// Checks the date options and the source of the bars first, then builds the engine, wires the
// bridge and runs to the end on the calling thread. A CSV path makes the backend URL and the token
// unnecessary, so neither is looked up then.
platform::backtest_engine::BacktestResult Trader::run_backtest(BacktestOptions options) {
  namespace bt = platform::backtest_engine;
  if (non_empty(options.end) && !non_empty(options.start)) {
    throw std::invalid_argument(fmt::format(
        "A backtest end ({}) needs a start date: give start as well.", *options.end));
  }
  if (non_empty(options.csv_path)) {
    const std::filesystem::path path(*options.csv_path);
    std::error_code error;
    // This overload reports through `error` and does not throw. A path whose status cannot be
    // determined also counts as not existing and gets the first message.
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) {
      throw std::invalid_argument("CSV file not found: " + path.string());
    }
    // Directories, pipes and devices stop here. Links are followed, so a link to a regular file is
    // accepted.
    if (!std::filesystem::is_regular_file(status)) {
      throw std::invalid_argument("CSV path is not a regular file: " + path.string());
    }
  } else {
    std::string url;
    if (non_empty(options.base_url)) {
      url = *options.base_url;
    } else if (non_empty(options.backend_url)) {
      url = *options.backend_url;
    }
    url = trim(url);
    // The settings are the last source, used when neither option holds more than blanks.
    if (url.empty()) {
      auto current = platform::settings::settings();
      if (current && current->backend_url) {
        url = *current->backend_url;
        while (!url.empty() && url.back() == '/') url.pop_back();
      }
    }
    if (url.empty()) {
      throw std::invalid_argument(
          "A backtest without csv_path reads its bars from the backend, and no backend URL is "
          "set: pass backend_url or set STELVO_BACKEND_URL.");
    }
    std::optional<std::string> token;
    // The order is the `api_token` option, KORVANE_API_TOKEN, KORVANE_TOKEN and then the API key
    // variable; a variable set to nothing is passed over for the next.
    if (non_empty(options.api_token)) {
      token = options.api_token;
    } else if (auto t = environment("KORVANE_API_TOKEN"); non_empty(t)) {
      token = t;
    } else if (auto k = environment("KORVANE_TOKEN"); non_empty(k)) {
      token = k;
    } else {
      token = environment(auth::kApiKeyVariable);
    }
    // Only a refusal matters here, since the returned token is not kept.
    auth::require_token(token, url);
  }
  const auto config = bt::BacktestConfig::from_options(_backtest_options(options));
  _backtest_engine = std::make_shared<bt::BacktestEngine>(symbols, _strategy, config, bot_id);
  // The bridge of a user strategy is wired to this engine; the facade, not the engine,
  // calls the strategy's start and end hooks.
  if (_bridge) {
    // If this trader ran simulated trading before, the wiring moves the bridge from that engine to
    // this one.
    strategy_bridge::wire_bridge(*_bridge, _backtest_engine->shared_portfolio(),
                                 _backtest_engine.get());
  }
  const std::string start = options.start.value_or("");
  std::optional<std::string> end;
  // A start alone also serves as the end. With neither given, the engine receives an empty start
  // and no end.
  if (non_empty(options.start)) end = non_empty(options.end) ? options.end : options.start;
  auto result = _backtest_engine->run(start, end, options.progress_callback);
  // Reached only when the run returned; an exception from the engine skips the hook.
  call_end_hook();
  return result;
}

void Trader::stop() {
  // Concerns simulated trading alone: before such a run it does nothing, and it does not end a
  // backtest.
  if (_engine) _engine->stop();
}

// Gives the newest entry, or null before the first simulated run or recorded cycle. The pointer
// leads into the engine's own history, so copy the value before more cycles run or a new start
// replaces the engine.
const Json* Trader::get_metrics() const {
  if (!_engine || _engine->metrics_history.empty()) return nullptr;
  return &_engine->metrics_history.back();
}

// Only packs the arguments into a handle; the strategy, the engine and the checks of the values
// come with `run_live`.
LiveTraderHandle Trader::connect(std::string user_id, std::string bot_id,
                                 std::string bot_api_key, const std::vector<std::string>& symbols,
                                 std::optional<std::string> backend_url, int cycle_minutes,
                                 std::optional<double> initial_cash, double position_notional) {
  return LiveTraderHandle(std::move(user_id), std::move(bot_id), std::move(bot_api_key),
                          upper_all(symbols), std::move(backend_url), cycle_minutes,
                          initial_cash, position_notional);
}

LiveTraderHandle::LiveTraderHandle(std::string user_id, std::string bot_id,
                                   std::string bot_api_key, std::vector<std::string> symbols,
                                   std::optional<std::string> backend_url, int cycle_minutes,
                                   std::optional<double> initial_cash, double position_notional)
    : user_id_(std::move(user_id)),
      bot_id_(std::move(bot_id)),
      bot_api_key_(std::move(bot_api_key)),
      symbols_(std::move(symbols)),
      backend_url_(std::move(backend_url)),
      cycle_minutes_(cycle_minutes),
      initial_cash_(initial_cash),
      position_notional_(position_notional) {}

// Each call builds its own Trader and blocks until the run ends, so the handle stays unchanged and
// can be used again. The trader's destructor then detaches a user strategy from the engine.
void LiveTraderHandle::run_live(StrategyArg strategy, const Json& extra) const {
  Trader trader(std::move(strategy), symbols_, trader_options(extra));
  trader.run_sim_trading(run_options());
}

TraderOptions LiveTraderHandle::trader_options(const Json& extra) const {
  // These names are set by the handle or by `run_live` itself. The Trader constructor lets `extra`
  // win, so a `cycle_minutes` in it would silently replace the handle's; it is refused here
  // instead.
  static const char* const kOwn[] = {"strategy",          "symbols", "cycle_minutes",
                                     "initial_cash",      "position_notional", "bot_id"};
  if (extra.is_object()) {
    for (const char* name : kOwn) {
      if (extra.contains(name)) {
        throw platform::errors::TypeError(fmt::format(
            "run_live() got multiple values for keyword argument '{}'", name));
      }
    }
  }
  return TraderOptions{.cycle_minutes = cycle_minutes_,
                       .initial_cash = initial_cash_,
                       .position_notional = position_notional_,
                       .bot_id = bot_id_,
                       .extra = extra.is_object() ? extra : Json::object()};
}

// Produces the fixed shape of a live run. No data service is set, so with LIVE mode
// `_prepare_sim_trading` creates the StreamFeed itself, using the bot's key as the credential
// unless the options it reads first hold one.
SimTradingOptions LiveTraderHandle::run_options() const {
  SimTradingOptions options;
  options.api_token = bot_api_key_;
  if (non_empty(backend_url_)) {
    options.backend_url = backend_url_;
  } else {
    // Without a URL of its own the handle passes on the settings' one, which then counts as given
    // in the options.
    auto current = platform::settings::settings();
    if (current) options.backend_url = current->backend_url;
  }
  options.warm_start = true;
  options.mode = TradingMode::LIVE;
  options.revaluation_interval = 30;
  return options;
}

}  // namespace stelvo::trader
