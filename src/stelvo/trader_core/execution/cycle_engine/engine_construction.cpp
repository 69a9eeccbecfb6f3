// Construction of the trading engine: the data-source check, the paper account restore, the
// per-bot portfolio database, telemetry, the trade logger and the CSV writer.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "stelvo/common/async.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/engine_utils.hpp"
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

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string normalise_symbol(std::string symbol) {
  for (char& c : symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto first = symbol.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "";
  const auto last = symbol.find_last_not_of(" \t\n\r\f\v");
  return symbol.substr(first, last - first + 1);
}

double default_cash_of(const EngineConfig& config) {
  return config.initial_cash && *config.initial_cash != 0.0 ? *config.initial_cash : kDefaultCash;
}

// A negative or unreadable threshold disables nothing by accident: it logs every change.
double non_negative(double value) { return std::isnan(value) || value < 0.0 ? 0.0 : value; }

std::string cash_text(double amount) { return common::numbers::format_thousands(amount, 0); }

// A saved position's quantity: whole numbers as they are, fractions cut toward zero,
// whole-number text read; anything else is refused, as is a number past the 64-bit range
// (whose conversion would be undefined).
std::int64_t ledger_qty(const std::string& symbol, const Json& value) {
  // (An unsigned value counts as an integer too, so it is looked at first.)
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double whole = std::trunc(value.get<double>());
    if (whole >= -0x1p63 && whole < 0x1p63) return static_cast<std::int64_t>(whole);
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::size_t used = 0;
    try {
      const auto trimmed_start = text.find_first_not_of(" \t");
      const std::string body = trimmed_start == std::string::npos ? "" : text.substr(trimmed_start);
      const long long n = std::stoll(body, &used);
      if (body.find_first_not_of(" \t", used) == std::string::npos) return n;
    } catch (const std::exception&) {
    }
  }
  throw std::invalid_argument(
      fmt::format("Saved position {} has qty {}, which is not a whole number", symbol,
                  common::json::dump_lenient(value)));
}

double ledger_avg_cost(const std::string& symbol, const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto n = common::numbers::parse_double(value.get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument(
      fmt::format("Saved position {} has avg_cost {}, which is not a number", symbol,
                  common::json::dump_lenient(value)));
}

// One saved position as a record. Throws std::invalid_argument for an entry that does not
// convert.
PositionRecord saved_position(const std::string& symbol, const Json& saved) {
  if (!saved.is_object()) {
    throw std::invalid_argument(fmt::format(
        "Saved position {} is {}, not a record with qty and avg_cost", symbol,
        common::json::dump_lenient(saved)));
  }
  const std::int64_t qty = saved.contains("qty") ? ledger_qty(symbol, saved["qty"]) : 0;
  const double avg_cost =
      saved.contains("avg_cost") ? ledger_avg_cost(symbol, saved["avg_cost"]) : 0.0;
  return PositionRecord{.symbol = symbol, .qty = qty, .avg_cost = avg_cost};
}

}  // namespace

TradingEngine::TradingEngine(std::vector<std::string> symbols_in,
                             std::shared_ptr<platform::strategy::BaseStrategy> strategy_in,
                             TradingEngineOptions options)
    : clock_(options.clock ? options.clock : platform::engine_utils::engine_clock()),
      sleeper_(options.sleeper ? options.sleeper : common::async::real_sleeper()),
      stream_start_attempts_(options.stream_start_attempts),
      stream_data_silence_(options.stream_data_silence),
      http_(options.http),
      user_data_dir_(options.user_data_dir) {
  if (stream_start_attempts_ < 1) {
    throw std::invalid_argument(fmt::format(
        "stream_start_attempts must be at least 1, got {}", stream_start_attempts_));
  }
  if (stream_data_silence_ <= common::datetime::Duration::zero()) {
    throw std::invalid_argument(fmt::format(
        "stream_data_silence must be longer than zero, got {} seconds",
        std::chrono::duration<double>(stream_data_silence_).count()));
  }
  _trading_mode = options.trading_mode;
  _market_stream_factory =
      options.market_stream ? options.market_stream : default_market_stream_factory();
  if (!options.data_service) {
    throw std::invalid_argument(
        "data_service is required. For LIVE mode, use StreamFeed. For BACKTEST, use "
        "ToolkitService.");
  }
  symbols.reserve(symbols_in.size());
  for (auto& s : symbols_in) symbols.push_back(normalise_symbol(std::move(s)));
  strategy = std::move(strategy_in);
  _strategy_name = _determine_strategy_name(strategy.get());
  config = options.config ? options.config : std::make_shared<EngineConfig>();
  service = options.data_service;
  bot_id = options.bot_id;
  _using_websocket = dynamic_cast<const data::stream_feed::StreamFeed*>(service.get()) != nullptr;

  const bool live = _trading_mode == TradingMode::LIVE;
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

  const double default_cash = default_cash_of(*config);
  account_manager = std::make_shared<paper_ledger::PaperLedgerManager>(
      paper_ledger::PaperLedgerOptions{.user_id = config->user_id,
                                       .bot_id = bot_id,
                                       .data_dir = user_data_dir_ / "accounts",
                                       .default_cash = default_cash,
                                       .clock = clock_});
  portfolio = options.portfolio;
  open_account_and_portfolio(default_cash);

  is_running = false;
  _cycle_delta = std::chrono::minutes(config->cycle_minutes);
  _sleep_seconds = config->fast_sleep_seconds;
  _supports_color = _check_color_support();

  if (config->require_token && !has_text(config->api_token)) {
    throw std::runtime_error(
        "Korvane Live Trading requires an API token. Set KORVANE_TOKEN or provide "
        "EngineConfig.api_token.");
  }

  _backend_client = nullptr;
  const bool telemetry_given = options.telemetry != nullptr;
  auto [sink, client] = _build_telemetry(std::move(options.telemetry),
                                         std::move(options.in_process_push));
  _telemetry = std::move(sink);
  _backend_client = std::move(client);
  _backend_log_hook = _build_backend_log_hook();

  const fs::path log_root = config->log_dir;
  _paper_logger = std::make_shared<platform::trade_logger::SimTradingLogger>(
      platform::trade_logger::SimTradingLoggerOptions{.bot_id = bot_id,
                                                      .log_root = log_root / "streams",
                                                      .backend_hook = _backend_log_hook,
                                                      .clock = clock_});

  try {
    append_missing_trade_lines();
  } catch (const std::exception& e) {
    log_line(fmt::format("[WARN] Could not complete the trade log from the portfolio: {}",
                         e.what()));
  }

  _price_log_threshold_pct = non_negative(config->price_log_threshold_pct);
  _unrealized_log_threshold = non_negative(config->unrealized_log_threshold);

  // The CSV writer creates no folders. Without a caller's sink the session keeper has made
  // the log folder; with one, nothing else would, and the writer would fail on a fresh
  // machine.
  if (telemetry_given) fs::create_directories(log_root);
  const std::string prefix = fmt::format("{}-{}", account_manager->user_id(), bot_id);
  csv_writer = std::make_shared<utils::metrics_table::MetricsTableWriter>(
      utils::metrics_table::MetricsTableOptions{
          .metrics_path = config->metrics_path.value_or(log_root / (prefix + "-metrics.csv")),
          .trades_path = config->trades_path.value_or(log_root / (prefix + "-trades.csv"))});

  if (config->verbose && !config->detailed_logs) config->detailed_logs = config->verbose;
}

TradingEngine::~TradingEngine() {
  // A revaluation payload still on the worker reads the telemetry the members below release;
  // it ends first (closing the portfolio may take a disk sync, long enough to matter).
  if (_revaluation_worker) _revaluation_worker->wait();
}

std::pair<std::shared_ptr<telemetry::Telemetry>,
          std::shared_ptr<const backend_client::TelemetryClient>>
TradingEngine::_build_telemetry(std::shared_ptr<telemetry::Telemetry> given,
                                telemetry::InProcessPush in_process_push) {
  if (given) return {std::move(given), nullptr};

  // The keeper only reads the clock; it takes it as mutable for historical reasons.
  session_keeper = std::make_shared<session_keeper::SessionKeeper>(
      bot_id, config->log_dir, std::const_pointer_cast<common::datetime::Clock>(clock_));
  const std::string mode = config->warm_start ? "live-warm" : "paper-live";
  Json session_config = Json::object();
  session_config["cycle_minutes"] = config->cycle_minutes;
  session_config["position_notional"] = config->position_notional;
  session_config["warm_start"] = config->warm_start;
  session_keeper->start_session(mode, default_cash_of(*config), symbols, session_config);
  log_line(fmt::format("[{}] Started session: {}", bot_id,
                       session_keeper->current_session()->session_id));

  std::vector<std::shared_ptr<telemetry::Telemetry>> sinks;
  sinks.push_back(std::make_shared<telemetry::SessionTelemetry>(session_keeper, bot_id));
  sinks.push_back(std::make_shared<telemetry::FileTelemetry>(config->log_dir, bot_id));
  std::shared_ptr<const backend_client::TelemetryClient> client;
  const std::string url_text =
      config->backend_url ? common::http::url_for_messages(*config->backend_url) : "None";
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
                                               .http = http_});
    sinks.push_back(std::make_shared<telemetry::BackendRelayTelemetry>(client));
    log_line(fmt::format("[{}] ✓ Backend telemetry ready - will push to {}", bot_id, url_text));
  } else if (config->local_mode) {
    log_line(fmt::format("[{}] 📁 Local mode: Using local files only (no backend)", bot_id));
  } else {
    log_line(fmt::format("[{}] ⚠ WARNING: No backend telemetry (backend_url={}, token={})",
                         bot_id, url_text, has_text(config->api_token) ? "True" : "False"));
  }
  return {std::make_shared<telemetry::CompositeTelemetry>(std::move(sinks)), std::move(client)};
}

boost::asio::thread_pool& TradingEngine::_blocking_pool() {
  if (!_blocking_worker) {
    _blocking_worker = std::shared_ptr<boost::asio::thread_pool>(
        new boost::asio::thread_pool(1), [](boost::asio::thread_pool* pool) {
          pool->wait();  // the work already posted still runs
          delete pool;
        });
  }
  return *_blocking_worker;
}

platform::trade_logger::BackendHook TradingEngine::_build_backend_log_hook() {
  std::shared_ptr<const backend_client::BackendClient> client = _backend_client;
  if (!client) return {};
  _blocking_pool();
  // The hook is called on the event loop; the HTTP request runs on the worker.
  return [client, worker = _blocking_worker, bot = bot_id, calls = _backend_calls](
             const platform::trade_logger::LogEvent& event) {
    boost::asio::post(*worker, [client, bot, event, calls] {
      try {
        const std::lock_guard one_call_at_a_time(*calls);
        client->log_event(event);
      } catch (const std::exception& e) {
        log_line(fmt::format("[{}] Failed to push {} log: {}", bot, event.stream, e.what()));
      }
    });
  };
}

namespace {

// Whether the account file's cash and positions are the book's, to float noise.
bool file_holds_book(const paper_ledger::PaperLedgerState& file,
                     const std::vector<PositionRecord>& file_positions,
                     const PortfolioSummary& book) {
  if (!(std::abs(file.cash - book.cash) <= 1e-6)) return false;
  std::vector<PositionRecord> held;
  for (const auto& p : file_positions) {
    if (p.qty != 0) held.push_back(p);
  }
  std::sort(held.begin(), held.end(),
            [](const PositionRecord& a, const PositionRecord& b) { return a.symbol < b.symbol; });
  if (held.size() != book.positions.size()) return false;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto& a = held[i];
    const auto& b = book.positions[i];
    if (a.symbol != b.symbol || a.qty != b.qty ||
        !(std::abs(a.avg_cost - b.avg_cost) <= 1e-9 * std::max(1.0, std::abs(b.avg_cost)))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<PositionRecord> TradingEngine::saved_positions(
    const paper_ledger::LedgerPositions& positions) {
  std::vector<PositionRecord> rows;
  if (!positions.is_object()) return rows;
  for (const auto& [symbol, saved] : positions.items()) rows.push_back(saved_position(symbol, saved));
  return rows;
}

void TradingEngine::rewrite_account_file_if_behind() {
  const std::int64_t unsaved = portfolio->unsaved_bookings();
  if (unsaved <= 0) return;
  // Quietly: a file that cannot be read is rewritten below all the same.
  std::optional<paper_ledger::PaperLedgerState> file;
  if (fs::exists(account_manager->account_file())) {
    try {
      file = paper_ledger::PaperLedgerState::from_dict(
          common::json::loads(common::files::read_text(account_manager->account_file())));
      if (file->bot_id != bot_id) file.reset();
    } catch (const std::exception&) {
      file.reset();
    }
  }
  const PortfolioSummary book = portfolio->get_summary();
  if (file) {
    try {
      if (file_holds_book(*file, saved_positions(file->positions), book)) {
        portfolio->note_account_saved();
        return;
      }
    } catch (const std::exception&) {
      // A position that does not read is a file to rewrite.
    }
  }
  log_line(fmt::format(
      "📂 Portfolio database {} holds {} booking(s) that the account file {} lacks; rewrote the "
      "account file from the database",
      portfolio->db_path().string(), unsaved, account_manager->account_file().string()));
  save_paper_account(book);
}

void TradingEngine::open_account_and_portfolio(double default_cash) {
  const fs::path portfolio_dir = user_data_dir_ / "portfolios";
  fs::create_directories(portfolio_dir);
  const fs::path db_file = portfolio_dir / (bot_id + ".db");
  platform::portfolio_service::PortfolioServiceOptions args{
      .db_url = "sqlite:///" + db_file.string(),
      .initial_cash = default_cash,
      .allow_short = config->allow_short,
      .clock = clock_};
  std::optional<std::string> session_warning;
  if (config->warm_start && has_text(config->api_token) && has_text(config->backend_url)) {
    try {
      _portfolio_sync_session = std::make_shared<PortfolioSyncSession>(config, http_);
      args.api_client = _portfolio_sync_session;
      args.bot_id = bot_id;
    } catch (const std::exception& e) {
      _portfolio_sync_session.reset();
      session_warning = e.what();
    }
  }
  const bool given_portfolio = portfolio != nullptr;
  // The database is the record of every booking: an account file that lacks some (the
  // process died between a booking and the save after it) is rewritten from it before it is
  // read, so the restore below finds the two equal. A new database is made below, with the
  // file's cash as its starting cash.
  owns_portfolio_ = !given_portfolio;
  if (!given_portfolio && fs::exists(db_file)) {
    portfolio = std::make_shared<PortfolioService>(args);
    rewrite_account_file_if_behind();
  }

  const std::string reset_line = fmt::format("[INFO] Reset paper account for {}/{}: cash={}",
                                             config->user_id, bot_id, cash_text(default_cash));
  std::optional<paper_ledger::PaperLedgerState> restored;
  double starting_cash = default_cash;
  if (!fs::exists(account_manager->account_file())) {
    log_line(reset_line);
  } else {
    try {
      restored = account_manager->load_account();
      if (restored) {
        starting_cash = restored->cash;
        log_line(fmt::format("📂 Restored account state from {}\n   Cash: {} | Positions: {}",
                             account_manager->account_file().string(), cash_text(restored->cash),
                             restored->positions.size()));
      } else {
        log_line(reset_line);
      }
    } catch (const std::exception& e) {
      log_line(fmt::format("[WARN] Failed to load account state, starting fresh: {}", e.what()));
      restored.reset();
      starting_cash = default_cash;
    }
  }

  if (config->warm_start) {
    log_line(fmt::format(
        "Warm start enabled: Portfolio will be synced from backend (user_id={}, bot_id={}).",
        config->user_id, bot_id));
    log_line(
        "NOTE: warm_start syncs portfolio state (cash, positions) from backend. Historical data "
        "seeding is separate and user-controlled.");
  }
  if (session_warning) {
    log_line(fmt::format("Warning: Could not create API client for portfolio sync: {}",
                         *session_warning));
  }

  if (!portfolio) {
    args.initial_cash = starting_cash;
    portfolio = std::make_shared<PortfolioService>(std::move(args));
  }
  std::vector<PositionRecord> file_positions;
  if (!given_portfolio) {
    // The file holds every booking of the database (made so above), so where the two still
    // differ the file was changed outside the engine (or is gone, which is a reset): the
    // database takes the file's account whole, never half of each. Here the cash, and the
    // positions the file does not hold are dropped; the restore below writes the file's.
    bool readable = true;
    if (restored) {
      try {
        file_positions = saved_positions(restored->positions);
      } catch (const std::invalid_argument&) {
        readable = false;  // the restore below refuses the file and names the entry
      }
    }
    paper_ledger::PaperLedgerState file_view;
    file_view.cash = starting_cash;
    const PortfolioSummary book = portfolio->get_summary();
    if (readable && !file_holds_book(file_view, file_positions, book)) {
      std::vector<PositionRecord> kept;
      for (const auto& p : book.positions) {
        const bool in_file = std::any_of(file_positions.begin(), file_positions.end(),
                                         [&](const PositionRecord& f) {
                                           return f.symbol == p.symbol && f.qty != 0;
                                         });
        if (in_file) kept.push_back(p);
      }
      portfolio->replace_book(starting_cash, kept);
    }
  }

  const bool has_positions =
      restored && restored->positions.is_object() && !restored->positions.empty();
  if (!given_portfolio && !has_positions) {
    // The per-bot database keeps its cash from earlier runs; the ledger is the account of
    // record, so the database is brought in line with it.
    const double delta = starting_cash - portfolio->get_summary().cash;
    if (std::abs(delta) > 1e-6) portfolio->apply_cash_adjustment(delta);
  }
  if (has_positions) _restore_positions_from_account(restored->positions);
  if (!given_portfolio && restored) {
    paper_ledger::PaperLedgerState file_view;
    file_view.cash = starting_cash;
    if (file_holds_book(file_view, file_positions, portfolio->get_summary())) {
      portfolio->note_account_saved();
    }
  }
  if (restored && restored->initial_capital && *restored->initial_capital != 0.0) {
    _initial_capital = *restored->initial_capital;
  }
  const PortfolioSummary summary = portfolio->get_summary();
  _initial_equity = summary.equity;
  _session_start_equity = summary.equity;
  _trade_count_baseline = 0;
  _joined_mid_session = false;
  _reset_metrics_snapshot(summary);
}

void TradingEngine::_restore_positions_from_account(const paper_ledger::LedgerPositions& positions) {
  if (!positions.is_object() || positions.empty()) return;
  std::vector<PositionRecord> rows;
  for (const auto& [symbol, saved] : positions.items()) {
    PositionRecord row = saved_position(symbol, saved);
    if (row.qty == 0) continue;
    const bool exists = portfolio->get_position(symbol).has_value();
    log_line(fmt::format("{} position: {} x {} @ {:.2f}", exists ? "Updated" : "Restored", symbol,
                         row.qty, row.avg_cost));
    rows.push_back(std::move(row));
  }
  // One transaction: either every saved position is back or none is.
  portfolio->upsert_positions(rows);
  log_line(fmt::format("Restored {} positions from account state", positions.size()));
}

void TradingEngine::append_missing_trade_lines() {
  if (!_paper_logger || !owns_portfolio_) return;
  const std::vector<Trade> trades = portfolio->get_booked_trades();
  if (trades.empty()) return;
  const fs::path path = _paper_logger->stream_path(platform::trade_logger::kTradesStream);
  // The file's lines are the booked trades in booking order, up to the one a stopped process
  // could not write; lines that match no booked trade (an older book's) are passed over.
  std::size_t matched = 0;
  if (fs::exists(path)) {
    std::istringstream lines(common::files::read_text(path));
    std::string line;
    while (matched < trades.size() && std::getline(lines, line)) {
      try {
        const Json j = common::json::loads(line);
        const Trade& t = trades[matched];
        const auto ts = DateTime::try_parse(j.at("timestamp").get<std::string>());
        const double price = j.at("price").get<double>();
        // A time without an offset is UTC, as the portfolio stores it.
        const auto at = !ts                ? std::optional<common::datetime::Instant>()
                        : ts->is_aware()   ? ts->instant()
                                           : ts->replace_zone(Zone::utc()).instant();
        if (at && *at == t.ts.instant() &&
            j.at("symbol").get<std::string>() == t.symbol &&
            j.at("side").get<std::string>() == t.side &&
            j.at("quantity").get<std::int64_t>() == t.quantity &&
            std::abs(price - t.price) <= 1e-9 * std::max(1.0, std::abs(t.price))) {
          ++matched;
        }
      } catch (const std::exception&) {
        // Not a trade line of this book.
      }
    }
  }
  if (matched == trades.size()) return;
  // Positions after each missing trade, walked back from the book as it stands.
  std::map<std::string, std::int64_t> held;
  for (const auto& p : portfolio->get_summary().positions) held[p.symbol] = p.qty;
  std::vector<std::pair<std::int64_t, std::int64_t>> moves(trades.size() - matched);
  for (std::size_t i = trades.size(); i-- > matched;) {
    const Trade& t = trades[i];
    const std::int64_t after = held[t.symbol];
    const std::int64_t before = t.side == "BUY" ? after - t.quantity : after + t.quantity;
    moves[i - matched] = {before, after};
    held[t.symbol] = before;
  }
  const Zone zone = _local_tz ? *_local_tz : platform::engine_utils::exchange_zone();
  for (std::size_t i = matched; i < trades.size(); ++i) {
    const Trade& t = trades[i];
    Json line = _paper_logger->trade_line({.timestamp = t.ts.astimezone(zone),
                                           .symbol = t.symbol,
                                           .side = t.side,
                                           .quantity = t.quantity,
                                           .price = t.price,
                                           .cost = t.cost,
                                           .commission = t.fees,
                                           .position_before = moves[i - matched].first,
                                           .position_after = moves[i - matched].second,
                                           .realized_pnl = t.pnl_realized});
    // Figures the portfolio does not keep with a trade.
    for (const char* unknown :
         {"cash_before", "cash_after", "equity_after", "unrealized_after", "slippage_value"}) {
      line[unknown] = nullptr;
    }
    _paper_logger->append_trade_line(line);
  }
  log_line(fmt::format("📝 Appended {} booked trade(s) missing from {}", trades.size() - matched,
                       path.string()));
}

std::string TradingEngine::_determine_strategy_name(
    const platform::strategy::BaseStrategy* s) const {
  if (s == nullptr) return "custom_strategy";
  if (auto name = s->name()) return *name;
  std::string cls = s->class_name();
  return cls.empty() ? "custom_strategy" : cls;
}

bool TradingEngine::_check_color_support() const {
  if (const char* no_color = std::getenv("NO_COLOR"); no_color != nullptr && *no_color != '\0') {
    return false;
  }
  if (const char* term = std::getenv("TERM"); term != nullptr && std::string_view(term) == "dumb") {
    return false;
  }
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace stelvo::trader_core::execution::cycle_engine
