// Construction of the trading engine: the data-source check, the ledger and the portfolio
// (engine_book_startup.cpp brings them in line), telemetry, the trade logger and the CSV
// writer.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "stelvo/common/async.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/backend_log_posts.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"
#include "stelvo/trader_core/execution/session_keeper.hpp"
#include "stelvo/trader_core/utils/metrics_table.hpp"
#include "stelvo/utils/calendar_service.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace fs = std::filesystem;
namespace telemetry = platform::telemetry;
namespace backend_client = platform::backend_client;
using platform::engine_utils::log_line;

namespace {

// Starting cash when the configuration names none (or zero), PKR.
constexpr double kDefaultCash = 1000000.0;
const std::string kSeparator(70, '=');

// Treats an unset option and an empty text alike, so an empty token or URL counts as none.
bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// Upper-cases byte by byte, then trims white space at both ends: " abc\n" becomes "ABC", and text
// of white space only becomes empty. The cast to unsigned char is needed because toupper is
// undefined for negative char values.
std::string normalise_symbol(std::string symbol) {
  for (char& c : symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto first = symbol.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "";
  const auto last = symbol.find_last_not_of(" \t\n\r\f\v");
  return symbol.substr(first, last - first + 1);
}

// Shared by the constructor and _build_telemetry, so the ledger and the session record start from
// the same amount: unset or 0 gives 1000000, 250000 stays 250000.
double default_cash_of(const EngineConfig& config) {
  return config.initial_cash && *config.initial_cash != 0.0 ? *config.initial_cash : kDefaultCash;
}

// A negative or unreadable threshold disables nothing by accident: it logs every change.
double non_negative(double value) { return std::isnan(value) || value < 0.0 ? 0.0 : value; }

}  // namespace

// The steps run in order of need: argument checks, the data-source rule and the id checks come
// first, then the ledger and portfolio, telemetry, the backend log hook, the trade logger that
// takes the hook, and the CSV writer. A missing clock or sleeper is replaced by the real one in
// the initialiser list, so the body can pass them on.
TradingEngine::TradingEngine(std::vector<std::string> symbols_in,
                             std::shared_ptr<platform::strategy::BaseStrategy> strategy_in,
                             TradingEngineOptions options)
    : clock_(options.clock ? options.clock : platform::engine_utils::engine_clock()),
      sleeper_(options.sleeper ? options.sleeper : common::async::real_sleeper()),
      stream_start_attempts_(options.stream_start_attempts),
      stream_data_silence_(options.stream_data_silence),
      http_(options.http),
      user_data_dir_(options.user_data_dir),
      backend_timeout_(options.backend_timeout) {
  // The three limits are tested before any service is built, so a bad option throws with nothing
  // to undo.
  if (stream_start_attempts_ < 1) {
    throw std::invalid_argument(fmt::format(
        "stream_start_attempts must be at least 1, got {}", stream_start_attempts_));
  }
  if (backend_timeout_.count() <= 0) {
    throw std::invalid_argument(fmt::format("backend_timeout must be longer than zero, got {} ms",
                                            backend_timeout_.count()));
  }
  if (stream_data_silence_ <= common::datetime::Duration::zero()) {
    throw std::invalid_argument(fmt::format(
        "stream_data_silence must be longer than zero, got {} seconds",
        std::chrono::duration<double>(stream_data_silence_).count()));
  }
  _trading_mode = options.trading_mode;
  _market_stream_factory =
      options.market_stream ? options.market_stream : default_market_stream_factory();
  // Checked before the cast further down, which would turn a null service into a plain "not a
  // stream feed".
  if (!options.data_service) {
    throw std::invalid_argument(
        "data_service is required. For LIVE mode, use StreamFeed. For BACKTEST, use "
        "ToolkitService.");
  }
  symbols.reserve(symbols_in.size());
  // Order and repeats are kept: "abc" and " ABC " give two entries of "ABC".
  for (auto& s : symbols_in) symbols.push_back(normalise_symbol(std::move(s)));
  strategy = std::move(strategy_in);
  // Must follow the move above: strategy_in is empty by now, so the name is asked of the member.
  _strategy_name = _determine_strategy_name(strategy.get());
  // The caller's record is shared, not copied, so a write through config is visible to the caller
  // too.
  config = options.config ? options.config : std::make_shared<EngineConfig>();
  service = options.data_service;
  bot_id = options.bot_id;
  // The actual type of the service decides, not an option; a class derived from StreamFeed counts
  // as well.
  _using_websocket = dynamic_cast<const data::stream_feed::StreamFeed*>(service.get()) != nullptr;

  const bool live = _trading_mode == TradingMode::LIVE;
  // Only live mode is tied to the stream feed. Other modes accept either kind of source and merely
  // log when it is a stream.
  if (live && !_using_websocket) {
    throw std::runtime_error(
        "ARCHITECTURE VIOLATION: LIVE mode requires StreamFeed. LIVE mode must use WebSocket-only "
        "data source (brindle). Ensure mode=TradingMode.LIVE and StreamFeed is provided.");
  }
  // Both ids become folder and file names below; refuse them before anything touches disk.
  common::files::safe_path_component(bot_id, "bot_id");
  common::files::safe_path_component(config->user_id, "user_id");

  if (live) {
    for (const char* line :
         {"", "🔌 LIVE MODE: WebSocket-Only Data Source", "",
          "📡 Live prices: brindle WebSocket (real-time, no delay)",
          "📚 Historical data: stelvo_toolkit library (separate install, optional, for "
          "indicators only)",
          "🚫 REST endpoints: DISABLED for live prices", ""}) {
      // An empty entry in the list stands for the separator line.
      log_line(*line ? std::string_view(line) : std::string_view(kSeparator));
    }
  } else if (_using_websocket) {
    log_line("🔌 Using WebSocket streaming for real-time data");
  }

  _calendar_service = std::make_shared<::stelvo::utils::calendar_service::CalendarService>(
      ::stelvo::utils::calendar_service::CalendarServiceOptions{.backend_url = config->backend_url,
                                                      .api_token = config->api_token,
                                                      .clock = clock_,
                                                      .http = http_});

  // The same amount goes to the ledger options and to open_account_and_portfolio, so both work
  // from one starting figure.
  const double default_cash = default_cash_of(*config);
  account_manager = std::make_shared<paper_ledger::PaperLedgerManager>(
      paper_ledger::PaperLedgerOptions{.user_id = config->user_id,
                                       .bot_id = bot_id,
                                       .data_dir = user_data_dir_ / "accounts",
                                       .default_cash = default_cash,
                                       .clock = clock_,
                                       .probes = std::move(options.ledger_probes)});
  // May be null. It is put in place before the next call, which opens the account and the
  // portfolio together.
  portfolio = options.portfolio;
  open_account_and_portfolio(default_cash);

  is_running = false;
  _cycle_delta = std::chrono::minutes(config->cycle_minutes);
  // Stays empty when no fixed pause is configured, which leaves the pacing to the cycle boundary.
  _sleep_seconds = config->fast_sleep_seconds;
  _supports_color = _check_color_support();

  // Stands before _build_telemetry, so a configuration refused for its token starts no session.
  if (config->require_token && !has_text(config->api_token)) {
    throw std::runtime_error(
        "Korvane Live Trading requires an API token. Set KORVANE_TOKEN or provide "
        "EngineConfig.api_token.");
  }

  _backend_client = nullptr;
  // Noted before the move below empties options.telemetry; the folder step near the end still
  // needs the answer.
  const bool telemetry_given = options.telemetry != nullptr;
  auto [sink, client] = _build_telemetry(std::move(options.telemetry),
                                         std::move(options.in_process_push));
  _telemetry = std::move(sink);
  // Has to be set before the hook is built, because _build_backend_log_hook reads this member and
  // returns an empty hook when it is null.
  _backend_client = std::move(client);
  _backend_log_hook = _build_backend_log_hook();

  const fs::path log_root = config->log_dir;
  _paper_logger = std::make_shared<platform::trade_logger::SimTradingLogger>(
      platform::trade_logger::SimTradingLoggerOptions{.bot_id = bot_id,
                                                      .log_root = log_root / "streams",
                                                      .backend_hook = _backend_log_hook,
                                                      .clock = clock_});

  // A failure is logged and construction goes on, so an incomplete trade log does not stop the
  // engine from starting.
  try {
    append_missing_trade_lines();
  } catch (const std::exception& e) {
    log_line(fmt::format("[WARN] Could not complete the trade log from the portfolio: {}",
                         e.what()));
  }

  // The cycle logs a price when its change is at or above this value, so a setting of -1 becomes 0
  // and lets even an unmoved price through. A NaN left as it is would make that comparison false
  // every time.
  _price_log_threshold_pct = non_negative(config->price_log_threshold_pct);
  _unrealized_log_threshold = non_negative(config->unrealized_log_threshold);

  // The CSV writer creates no folders. Without a caller's sink the session keeper has made
  // the log folder; with one, nothing else would, and the writer would fail on a fresh
  // machine.
  if (telemetry_given) fs::create_directories(log_root);
  // For user id "default", bot id "b1" and log folder "logs" the metrics file is
  // logs/default-b1-metrics.csv. A configured path replaces the whole default and is not placed
  // under the log folder.
  const std::string prefix = fmt::format("{}-{}", account_manager->user_id(), bot_id);
  csv_writer = std::make_shared<utils::metrics_table::MetricsTableWriter>(
      utils::metrics_table::MetricsTableOptions{
          .metrics_path = config->metrics_path.value_or(log_root / (prefix + "-metrics.csv")),
          .trades_path = config->trades_path.value_or(log_root / (prefix + "-trades.csv"))});

  // Writes to the shared record, so the caller sees the change. It can only turn detailed_logs on;
  // verbose being false leaves it alone.
  if (config->verbose && !config->detailed_logs) config->detailed_logs = config->verbose;
}

TradingEngine::~TradingEngine() {
  // A revaluation payload still on the worker reads the telemetry the members below release;
  // it ends first (closing the portfolio may take a disk sync, long enough to matter).
  if (_revaluation_worker) _revaluation_worker->wait();
}

// Returns the sink the engine publishes to and, only when the backend relay is chosen, the client
// behind it. Without a caller's sink there are always a session sink and a file sink, plus at most
// one of the in-process callback and the relay.
std::pair<std::shared_ptr<telemetry::Telemetry>,
          std::shared_ptr<const backend_client::TelemetryClient>>
TradingEngine::_build_telemetry(std::shared_ptr<telemetry::Telemetry> given,
                                telemetry::InProcessPush in_process_push) {
  // With a caller's sink no session keeper is made and no session starts. The null client also
  // means no log events are pushed to the backend.
  if (given) return {std::move(given), nullptr};

  // The keeper only reads the clock; it takes it as mutable for historical reasons.
  session_keeper = std::make_shared<session_keeper::SessionKeeper>(
      bot_id, config->log_dir, std::const_pointer_cast<common::datetime::Clock>(clock_));
  const std::string mode = config->warm_start ? "live-warm" : "paper-live";
  Json session_config = Json::object();
  session_config["cycle_minutes"] = config->cycle_minutes;
  session_config["position_notional"] = config->position_notional;
  session_config["warm_start"] = config->warm_start;
  // Must come before the log line below, which reads the id of the current session.
  session_keeper->start_session(mode, default_cash_of(*config), symbols, session_config);
  log_line(fmt::format("[{}] Started session: {}", bot_id,
                       session_keeper->current_session()->session_id));

  std::vector<std::shared_ptr<telemetry::Telemetry>> sinks;
  sinks.push_back(std::make_shared<telemetry::SessionTelemetry>(session_keeper, bot_id));
  sinks.push_back(std::make_shared<telemetry::FileTelemetry>(config->log_dir, bot_id));
  std::shared_ptr<const backend_client::TelemetryClient> client;
  // This text is for the console only; the client further down receives the configured URL itself.
  const std::string url_text =
      config->backend_url ? common::http::url_for_messages(*config->backend_url) : "None";
  // The callback wins even when a URL and a token are set. The client then stays null, so the
  // backend log hook is empty too.
  if (in_process_push) {
    log_line(fmt::format("[{}] Using CallbackTelemetry (dashboard mode)", bot_id));
    sinks.push_back(std::make_shared<telemetry::CallbackTelemetry>(std::move(in_process_push)));
  } else if (has_text(config->backend_url) && has_text(config->api_token) && !config->local_mode) {
    log_line(fmt::format("[{}] ✓ Initializing BackendRelayTelemetry", bot_id));
    log_line(fmt::format("[{}]   Backend URL: {}", bot_id, url_text));
    // A fixed mask: no character of the token, not even its length, reaches the console.
    log_line(fmt::format("[{}]   Token: **********...", bot_id));
    client = std::make_shared<const backend_client::TelemetryClient>(
        backend_client::TelemetryClientOptions{.bot_id = bot_id,
                                               .api_token = config->api_token,
                                               .account_id = config->account_id,
                                               .backend_url = *config->backend_url,
                                               .bot_label = bot_id,
                                               .user_id = config->user_id,
                                               .use_jwt_auth = config->use_jwt_auth,
                                               .timeout = backend_timeout_,
                                               .http = http_});
    // Shared rather than moved, because the same client is also returned and becomes
    // _backend_client.
    sinks.push_back(std::make_shared<telemetry::BackendRelayTelemetry>(client));
    log_line(fmt::format("[{}] ✓ Backend telemetry ready - will push to {}", bot_id, url_text));
  } else if (config->local_mode) {
    log_line(fmt::format("[{}] 📁 Local mode: Using local files only (no backend)", bot_id));
  } else {
    // Reached when the URL or the token is unset or empty outside local mode. The line tells only
    // whether a token exists.
    log_line(fmt::format("[{}] ⚠ WARNING: No backend telemetry (backend_url={}, token={})",
                         bot_id, url_text, has_text(config->api_token) ? "True" : "False"));
  }
  return {std::make_shared<telemetry::CompositeTelemetry>(std::move(sinks)), std::move(client)};
}

// Created on first use with a single thread, so posted jobs run one at a time. The deleter
// captures _backend_log_posts as it is at that moment; log pushes set up later would not be closed
// on release.
boost::asio::thread_pool& TradingEngine::_blocking_pool() {
  if (!_blocking_worker) {
    _blocking_worker = std::shared_ptr<boost::asio::thread_pool>(
        new boost::asio::thread_pool(1),
        [log_posts = _backend_log_posts](boost::asio::thread_pool* pool) {
          // The work already posted still runs, order hand-offs and awaited requests whole;
          // the log pushes among it get one client time-out from here, all together, so a
          // backend that never answers cannot hold the exit once per queued line.
          if (log_posts) log_posts->close();
          // Blocks until the posted work is done, so whichever owner releases the last reference
          // waits here.
          pool->wait();
          delete pool;
          if (log_posts) log_posts->report_dropped();
        });
  }
  return *_blocking_worker;
}

// Gives the trade logger a hook that forwards its events to the backend, or an empty one when
// there is no client.
platform::trade_logger::BackendHook TradingEngine::_build_backend_log_hook() {
  std::shared_ptr<const backend_client::BackendClient> client = _backend_client;
  if (!client) return {};
  // Null when the client is of another kind; the engine's own backend time-out then serves as the
  // limit for the log pushes.
  const auto http_client =
      std::dynamic_pointer_cast<const backend_client::HttpBackendClient>(client);
  _backend_log_posts = std::make_shared<BackendLogPosts>(
      client, bot_id, _backend_calls, http_client ? http_client->timeout() : backend_timeout_);
  // Made after the log pushes, so that its release closes them.
  _blocking_pool();
  // The hook is called on the event loop; the HTTP request runs on the worker.
  return [posts = _backend_log_posts,
          worker = _blocking_worker](const platform::trade_logger::LogEvent& event) {
    // The event is copied, since the reference is only good during the call. The job holds posts
    // but not the worker, so a job cannot be the pool's last owner and wait for its own thread.
    boost::asio::post(*worker, [posts, event] { posts->send(event); });
  };
}

// A name given by the strategy wins, even an empty one; then comes its class name, and
// "custom_strategy" stands in for a null strategy or an empty class name.
std::string TradingEngine::_determine_strategy_name(
    const platform::strategy::BaseStrategy* s) const {
  if (s == nullptr) return "custom_strategy";
  if (auto name = s->name()) return *name;
  std::string cls = s->class_name();
  return cls.empty() ? "custom_strategy" : cls;
}

// NO_COLOR=1 turns colour off, while NO_COLOR set to an empty text counts as not set.
bool TradingEngine::_check_color_support() const {
  if (const char* no_color = std::getenv("NO_COLOR"); no_color != nullptr && *no_color != '\0') {
    return false;
  }
  if (const char* term = std::getenv("TERM"); term != nullptr && std::string_view(term) == "dumb") {
    return false;
  }
  // Output sent to a file or a pipe is not a terminal, so it gets no colour.
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace stelvo::trader_core::execution::cycle_engine
