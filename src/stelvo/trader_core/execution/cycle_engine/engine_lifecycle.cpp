// The life of the trading engine: start-up in stream and cycle mode, the run loop with its
// WebSocket live loop and its cycle loop, and shut-down.
#include <algorithm>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/trader_core/execution/cycle_engine/reconnect_backoff.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"
#include "stelvo/trader_core/execution/session_keeper.hpp"
#include "stelvo/utils/calendar_service.hpp"
#include "stelvo/utils/clock_tools.hpp"
#include "stelvo/utils/exchange_calendar.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace async = common::async;
using ::stelvo::utils::exchange_calendar::PSXExchangeCalendar;
namespace data_service = platform::data_service;
using common::datetime::Duration;
using common::datetime::Instant;
using platform::console::print_block;
using platform::engine_utils::log_line;

namespace {

const std::string kRule(70, '-');
// Pause after a failed cycle entry, and how many failures in a row end the run.
constexpr auto kErrorPause = std::chrono::milliseconds(5000);
constexpr int kMaxConsecutiveErrors = 10;
constexpr auto kHourlySummaryInterval = std::chrono::seconds(3600);
constexpr auto kKeepAliveStep = std::chrono::seconds(1);
constexpr auto kStatusInterval = std::chrono::seconds(30);
// Seconds allowed for each request of the backend trading client.
constexpr double kBackendTimeoutSeconds = 5.0;

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string pkr(double amount) { return common::numbers::format_thousands(amount, 0); }

void print_lines(std::initializer_list<std::string_view> lines) {
  for (const auto line : lines) print_block(line);
}

// The engine's symbols as the "Symbols:" lines show them: the caller's text, with what does
// not print escaped (an ESC or a direction override in a symbol cannot reach the console).
std::string joined_symbols(const TradingEngine& engine) {
  std::string out;
  for (const auto& symbol : engine.symbols) {
    if (!out.empty()) out += ", ";
    out += common::text::escaped(symbol);
  }
  return out;
}

// Starts the revaluation task of either mode when revaluation is on and the local portfolio,
// not the backend, is the account of record.
template <typename Body>
void start_revaluation_task(TradingEngine& engine, const boost::asio::any_io_executor& executor,
                            Body body) {
  const int interval = engine.config->revaluation_interval;
  if (interval <= 0 || engine._backend_is_source_of_truth()) return;
  engine._revaluation_stop_event = std::make_shared<async::StopEvent>();
  engine._revaluation_task =
      std::make_shared<async::Task>(async::Task::spawn(executor, "", body()));
  log_line(fmt::format("⚡ Started real-time portfolio revaluation (interval: {}s)", interval));
}

// Asks a still running task to end: its stop event first, then a cancellation request.
// A task that has already ended is left alone.
void stop_task(const std::shared_ptr<async::Task>& task,
               const std::shared_ptr<async::StopEvent>& stop_event, std::string_view line) {
  if (!task || !task->valid() || task->done()) return;
  if (stop_event) stop_event->set();
  task->cancel();
  log_line(line);
}

// One step of shut-down whose failure must not keep the later steps (session end, account
// save, telemetry close) from running.
template <typename Step>
void shutdown_step(std::string_view what, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    log_line(fmt::format("Warning: Could not {}: {}", what, e.what()));
  }
}

// The data-silence rule of the stream loop: a connection that answers pings but carries no
// data is as good as lost. Silence is the time inside the exchange's sessions (weekly
// calendar, engine clock) in which no new data message arrived, measured from one
// keep-alive turn to the next: a turn counts when the market is open at both its ends, so
// nights, weekends and the midday break never count. The watch arms only with the first
// data message after a start of the stream, so a stream started on a holiday or a closed
// market, which has never carried data, is never restarted for silence. A restart for
// silence keeps the watch armed with twice the time, until data arrives again and the
// time is the configured one; a start after a lost connection disarms it until that
// connection has carried data.
class DataSilenceWatch {
 public:
  explicit DataSilenceWatch(Duration limit) : configured_(limit), limit_(limit) {}

  Duration limit() const { return limit_; }

  // One keep-alive turn at `now`, with the provider's latest data time (absent since its
  // latest start until data arrives). True when the silence reached the time.
  bool turn(const DateTime& now, const std::optional<Instant>& last_data) {
    const bool arrived = last_data && last_data != seen_;
    seen_ = last_data;
    const std::optional<DateTime> previous = std::exchange(previous_turn_, now);
    if (arrived) {
      armed_ = true;
      quiet_ = Duration::zero();
      limit_ = configured_;
      return false;
    }
    if (!armed_) return false;
    if (previous && PSXExchangeCalendar::is_market_open(*previous) &&
        PSXExchangeCalendar::is_market_open(now) && now > *previous) {
      quiet_ += std::chrono::duration_cast<Duration>(now - *previous);
    }
    return quiet_ >= limit_;
  }

  // The provider was started again at `now` after a lost connection: silence counts once
  // the new connection has carried data.
  void started(const DateTime& now) {
    armed_ = false;
    reset(now);
  }

  // The provider was started again at `now` because of silence: the next silence may last
  // twice as long.
  void restarted_for_silence(const DateTime& now) {
    limit_ *= 2;
    reset(now);
  }

 private:
  void reset(const DateTime& now) {
    seen_ = std::nullopt;  // a start forgets the provider's data time
    quiet_ = Duration::zero();
    previous_turn_ = now;
  }

  const Duration configured_;
  Duration limit_;
  Duration quiet_ = Duration::zero();
  bool armed_ = false;
  std::optional<Instant> seen_;
  std::optional<DateTime> previous_turn_;
};

std::string seconds_text(Duration d) {
  return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

// Starts a lost stream provider again, and after a failed start again with the
// reconnection back-off, each attempt logged with its pause. Returns true once the stream
// is up (the back-off is then back at its first pause), false when the engine was stopped
// during a pause. After `stream_start_attempts` failed starts in a row it throws the last
// start's ConnectionError. A failure of another kind passes through at once.
async::Awaitable<bool> start_stream(TradingEngine& engine, data_service::Startable& startable,
                                    ReconnectBackoff& backoff) {
  auto* connection = dynamic_cast<data_service::HasConnectionState*>(&startable);
  auto* stoppable = dynamic_cast<data_service::Stoppable*>(&startable);
  const int attempts = engine.stream_start_attempts();
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> failure;
    try {
      co_await startable.start();
      if (connection != nullptr && !connection->is_connected()) {
        failure = "the backend market stream ended as soon as it opened";
      }
    } catch (const platform::errors::ConnectionError& e) {
      failure = e.what();
    }
    if (!failure) {
      backoff.connected();
      co_return true;
    }
    // A provider that opened and lost its connection still counts as started.
    if (stoppable != nullptr) co_await stoppable->stop();
    if (attempt >= attempts) throw platform::errors::ConnectionError(*failure);
    log_line(fmt::format("⚠️ Market stream start failed ({} of {} attempts): {}. Starting again in {:.1f}s",
                         attempt, attempts, *failure, backoff.seconds()));
    const auto pause = backoff.delay();
    backoff.failed();
    if (co_await engine._wait_or_stop(pause) || !engine.is_running) co_return false;
  }
}

async::Awaitable<void> run_stream_loop(TradingEngine& engine) {
  auto& service = *engine.service;
  const auto stream_lost = std::make_shared<std::optional<std::string>>();
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    auto* startable = dynamic_cast<data_service::Startable*>(&service);
    if (startable == nullptr) {
      throw std::runtime_error(
          "The stream-mode data service offers no start(), so no stream can be opened.");
    }
    auto* bars = dynamic_cast<data_service::HasBarCloseCallbacks*>(&service);
    if (bars == nullptr) {
      throw std::runtime_error(
          "The stream-mode data service offers no on_bar_close(), so no bar can reach the "
          "strategy.");
    }
    auto* connection = dynamic_cast<data_service::HasConnectionState*>(&service);
    auto* stoppable = dynamic_cast<data_service::Stoppable*>(&service);
    // A lost stream wakes the keep-alive wait below, which starts the provider again. The
    // callbacks stay with the provider across its restarts, so they are given once, before
    // the first start.
    if (!engine._run_stop_event) engine._run_stop_event = std::make_shared<async::StopEvent>();
    if (auto* feed = dynamic_cast<data::stream_feed::StreamFeed*>(&service)) {
      feed->on_error([lost = stream_lost, wake = engine._run_stop_event](const std::exception& e) {
        if (*lost) return;
        *lost = e.what();
        wake->set();
      });
    }
    bars->on_bar_close(
        [&engine](const data::bar_records::AggregatedBar& bar) { engine._on_websocket_bar_close(bar); });
    if (auto* ticks = dynamic_cast<data_service::HasRawTickCallbacks*>(&service)) {
      ticks->on_raw_tick(
          [&engine](const data::bar_records::TickData& tick) { engine._on_backend_heartbeat_tick(tick); });
    }

    // The first start opens the stream or ends the run at once: a stream that cannot be
    // opened at all (a wrong address, a refused token) is no outage to wait out.
    log_line("🔌 Starting WebSocket connection...");
    log_line("📡 DATA SOURCE: Korvane backend /ws/market (synthesized REST heartbeat)");
    co_await startable->start();
    if (connection != nullptr && !connection->is_connected()) {
      throw platform::errors::ConnectionError(
          "The backend market stream ended before the engine was listening to it.");
    }
    *stream_lost = std::nullopt;
    log_line("✅ WebSocket connection established successfully");
    log_line(fmt::format("📊 Subscribed to {} symbol(s): {}", engine.symbols.size(),
                         joined_symbols(engine)));
    engine._evaluate_strategy_with_seeded_data();
    start_revaluation_task(engine, co_await boost::asio::this_coro::executor,
                           [&engine] { return engine._websocket_revaluation_loop(); });
    for (const char* line :
         {"✅ WebSocket connected. Streaming market data...",
          "📊 Strategy will execute on bar close events",
          "🚫 Live prices come from backend WS only (no direct Brindle socket)\n",
          "💡 Waiting for ticks and bar close events...",
          "   - Bars close every 15 minutes (at :00, :15, :30, :45)",
          "   - Strategy needs at least 14 bars of history for RSI calculation",
          "   - If market is closed, no ticks will be received\n"}) {
      log_line(line);
    }

    ReconnectBackoff backoff;
    auto* feed = dynamic_cast<data::stream_feed::StreamFeed*>(&service);
    DataSilenceWatch silence(engine.stream_data_silence());
    auto last_status_time = engine.now_tz();
    silence.started(last_status_time);
    while (engine.is_running) {
      co_await engine._wait_or_stop(kKeepAliveStep);
      if (!engine.is_running) break;
      std::optional<std::string> lost = std::exchange(*stream_lost, std::nullopt);
      if (!lost && connection != nullptr && !connection->is_connected()) {
        lost = "the backend market stream is no longer connected";
      }
      const auto now = engine.now_tz();
      const bool silent = !lost && feed != nullptr && silence.turn(now, feed->last_data_time());
      if (lost || silent) {
        // The stream is started again; the bar history and the open bars stay with the
        // provider, and the new connection interpolates nothing across the outage.
        if (silent) {
          log_line(fmt::format("❌ WebSocket stream silent: no market data for {}s of session time",
                               seconds_text(silence.limit())));
        } else {
          log_line(fmt::format("❌ WebSocket stream lost: {}", *lost));
        }
        engine._run_stop_event->clear();  // the loss woke the wait; a stop() is seen above
        if (stoppable != nullptr) co_await stoppable->stop();
        log_line(fmt::format("🔄 Restarting the market stream in {:.1f}s", backoff.seconds()));
        const auto pause = backoff.delay();
        backoff.failed();
        if (co_await engine._wait_or_stop(pause) || !engine.is_running) break;
        if (!co_await start_stream(engine, *startable, backoff)) break;
        *stream_lost = std::nullopt;
        log_line("✅ WebSocket connection re-established. Streaming market data...");
        last_status_time = engine.now_tz();
        if (silent) {
          silence.restarted_for_silence(last_status_time);
        } else {
          silence.started(last_status_time);
        }
        continue;
      }
      if (now - last_status_time >= kStatusInterval) {
        auto* latest = dynamic_cast<data_service::HasLatestPrices*>(&service);
        const std::size_t count = latest != nullptr ? latest->latest_price_count() : 0;
        if (count > 0) {
          log_line(fmt::format(
              "💓 WebSocket active | {} symbol(s) with price data | Waiting for bar close...",
              count));
        } else {
          log_line("💓 WebSocket active | Waiting for ticks... (market may be closed)");
        }
        last_status_time = now;
      }
    }
  } catch (const platform::errors::ConnectionError& e) {
    log_line(fmt::format("❌ WebSocket connection failed: {}", e.what()));
    log_line("LIVE mode requires WebSocket connection. Stopping.");
    failure = std::current_exception();
  } catch (const async::CancelledError&) {
    log_line("Gracefully stopping WebSocket engine...");
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }

  // The provider is stopped however the loop ended; after an absorbed cancellation the
  // task must be allowed to await that.
  if (cancelled || failure) co_await async::reset_cancellation();
  if (auto* stoppable = dynamic_cast<data_service::Stoppable*>(&service)) {
    co_await stoppable->stop();
  }
  log_line("WebSocket connection closed");
  if (failure) std::rethrow_exception(failure);
}

async::Awaitable<void> run_cycle_loop(TradingEngine& engine, std::optional<int> max_cycles) {
  start_revaluation_task(engine, co_await boost::asio::this_coro::executor,
                         [&engine] { return engine._continuous_revaluation_loop(); });

  int cycles = 0;
  int consecutive_errors = 0;
  std::optional<DateTime> last_hourly_summary;
  std::exception_ptr failure;
  try {
    while (engine.is_running) {
      bool leave = false;
      std::optional<std::string> cycle_error;
      try {
        co_await engine.cycle_once();
        consecutive_errors = 0;
        ++cycles;
        const DateTime now = engine.now_tz();
        if (!last_hourly_summary) {
          last_hourly_summary = now;
        } else if (now - *last_hourly_summary >= kHourlySummaryInterval) {
          // A console report costs the run nothing: a failing summary is reported, is no
          // cycle error, and is tried again after the next cycle.
          try {
            engine._print_hourly_summary(now);
            last_hourly_summary = now;
          } catch (const std::exception& e) {
            log_line(fmt::format("Hourly summary failed: {}", e.what()));
          }
        }
        if (max_cycles && cycles >= *max_cycles) {
          log_line(fmt::format("Reached max_cycles ({}). Stopping.", *max_cycles));
          leave = true;
        }
      } catch (const async::CancelledError&) {
        log_line("Gracefully stopping live engine...");
        leave = true;
      } catch (const async::InterruptedError&) {
        log_line("Manual stop detected.");
        leave = true;
      } catch (const StartupError&) {
        throw;  // ends the run: retrying cannot help
      } catch (const std::exception& e) {
        cycle_error = e.what();
      }
      if (leave) break;

      if (cycle_error) {
        ++consecutive_errors;
        const int number = cycles + 1;
        const std::string message = fmt::format("Cycle {} failed: {}", number, *cycle_error);
        log_line(message);
        engine._log_system_event("cycle_error", message, "error", Json{{"cycle", number}});
        if (consecutive_errors >= kMaxConsecutiveErrors) {
          const std::string warn_msg =
              fmt::format("Too many consecutive errors ({}). Stopping.", consecutive_errors);
          log_line(warn_msg);
          engine._log_system_event("cycle_error_limit", warn_msg, "error",
                                   Json{{"consecutive_errors", consecutive_errors}});
          break;
        }
        co_await engine._wait_or_stop(kErrorPause);
        continue;
      }
      co_await engine._sleep_until_next_cycle();
    }
  } catch (const async::Interruption&) {
    log_line("Shutdown signal received. Stopping gracefully...");
  } catch (...) {
    failure = std::current_exception();
  }

  engine.stop();
  log_line(fmt::format("Session ended. Total cycles: {}", cycles));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ---- Start-up ----

void TradingEngine::start() {
  if (is_running) return;
  _validate_data_source();
  const DateTime now = now_tz();
  _set_session_window(now);
  _local_tz = platform::engine_utils::exchange_zone();
  _today_date = now.date();
  _symbol_first_trade_time.clear();
  _symbol_open_price_today.clear();
  _startup_pending = false;
  // From here on a stop() must reach the run's next wait, however early it comes.
  if (_run_stop_event) {
    _run_stop_event->clear();
  } else {
    _run_stop_event = std::make_shared<async::StopEvent>();
  }

  if (_using_websocket) {
    log_line("🚀 LIVE MODE: Initializing WebSocket streaming...");
    log_line("   📡 Symbols: " + joined_symbols(*this));
    log_line(fmt::format("   ⏱️  Bar interval: {} minutes", config->cycle_minutes));
    log_line("   🔔 Strategy executes on bar close events");
    _last_cycle_close = now;
    _last_seen_ts.clear();
    _last_vwap.clear();
    is_running = true;
    if (config->warm_start) {
      log_line("⏳ Warm start: Restoring account state...");
      _initialize_history(now);
      const PortfolioSummary summary = portfolio->get_summary();
      log_line(fmt::format("✅ Warm start complete | Cash: {} PKR | Equity: {} PKR",
                           pkr(summary.cash), pkr(summary.equity)));
      _warm_start_complete = true;
    } else {
      const PortfolioSummary summary = portfolio->get_summary();
      log_line(fmt::format("💰 Starting fresh | Cash: {} PKR", pkr(summary.cash)));
    }
    _sync_initial_portfolio();
    log_line("✅ WebSocket LIVE mode initialized. Waiting for bar close events...");
    return;
  }

  bool has_data = false;
  std::optional<Instant> earliest;
  const std::vector<std::string> probe_symbols = symbols;
  for (const auto& symbol : probe_symbols) {
    try {
      const IntradayFrame frame = _load_symbol_history(
          symbol, {.up_to = now, .use_cache = config->use_cache, .publish = false});
      if (frame.empty()) continue;
      has_data = true;
      const Instant first = *std::min_element(frame.ts.begin(), frame.ts.end());
      if (!earliest || first < *earliest) earliest = first;
    } catch (const std::logic_error&) {
      throw;  // a fault of the program, not a sign that today has no trade yet
    } catch (const std::exception&) {
      // One symbol's failing history must not keep the others from starting the bot; the
      // cycles retry it.
    }
  }

  if (!has_data || !earliest) {
    if (!PSXExchangeCalendar::can_paper_trade(now)) {
      log_line("Market is closed. Bot will run off-hours scan to generate queued signals.");
    } else {
      print_lines({"", kRule, "⏳ WAITING FOR FIRST MARKET TRADE", kRule,
                   "No trades available for today yet.",
                   "Portfolio loaded. Waiting for first price update...", kRule, ""});
    }
    _last_cycle_close = now;
    _last_seen_ts.clear();
    _last_vwap.clear();
    is_running = true;
    // The rest of the start-up (warm or fresh start, trading client, start event) needs
    // the day's first trade; the first cycle entry that finds one completes it.
    _startup_pending = true;
    return;
  }

  _finish_cycle_startup(now, DateTime::from_instant(*earliest, *now.zone()));
}

void TradingEngine::_finish_cycle_startup(const DateTime& now,
                                          const std::optional<DateTime>& first_trade) {
  if (first_trade) {
    // The first cycle is the grid slot (counted from the epoch) that holds the first trade.
    const Instant first = first_trade->instant();
    const auto delta = std::chrono::duration_cast<Duration>(_cycle_delta);
    if (delta <= Duration::zero()) {
      throw std::invalid_argument(fmt::format(
          "cycle_minutes must be a positive number of minutes, got {}", config->cycle_minutes));
    }
    const Instant floored = Instant(first.time_since_epoch() / delta * delta);
    const DateTime first_cycle = DateTime::from_instant(
        floored, _session_start && _session_start->zone() ? *_session_start->zone()
                                                          : platform::engine_utils::exchange_zone());
    if (!_session_start || first_cycle > *_session_start) _session_start = first_cycle;
  }
  _last_cycle_close = _session_start;
  _last_seen_ts.clear();
  _last_vwap.clear();

  print_lines({"", kRule});
  const std::string symbols_text = joined_symbols(*this);
  if (config->warm_start) {
    print_lines({fmt::format("MODE: LIVE-WARM | Symbols: {} | Interval: {}m", symbols_text,
                             config->cycle_minutes),
                 kRule, "", fmt::format("Warm starting from current time: {}", _format_local_time(now)),
                 "ARCHITECTURE: warm_start syncs portfolio from backend (cash, positions)",
                 "Historical data seeding is separate and user-controlled.", "",
                 "Restoring account state and revaluing with current market prices...", ""});
    _initialize_history(now);
    const PortfolioSummary summary = portfolio->get_summary();
    print_lines({"", kRule, "✅ Warm Start Completed (Portfolio synced from backend)",
                 fmt::format("Cash: {} PKR | Equity: {} PKR", pkr(summary.cash),
                             pkr(summary.equity))});
    if (!summary.positions.empty()) {
      print_block(fmt::format("Positions: {} open", summary.positions.size()));
    }
    print_lines({"Now entering LIVE PAPER TRADING...", kRule, ""});
    _warm_start_complete = true;
    _joined_mid_session = true;
    _sync_initial_portfolio();
  } else {
    print_lines({fmt::format("MODE: LIVE | Symbols: {} | Interval: {}m", symbols_text,
                             config->cycle_minutes),
                 kRule});
    const PortfolioSummary summary = portfolio->get_summary();
    print_lines({"", "Starting fresh from current time",
                 fmt::format("Cash: {} PKR | Equity: {} PKR", pkr(summary.cash),
                             pkr(summary.equity)),
                 ""});
    _warm_start_complete = true;
  }

  _trade_count_baseline = _current_trade_count();

  _backend_client = nullptr;
  if (has_text(config->backend_url) && has_text(config->api_token)) {
    try {
      _backend_client = std::make_shared<const platform::backend_client::Korvane>(
          platform::backend_client::KorvaneOptions{.bot_id = bot_id,
                                                   .api_token = config->api_token,
                                                   .account_id = config->account_id,
                                                   .user_id = config->user_id,
                                                   .backend_url = *config->backend_url,
                                                   .timeout = kBackendTimeoutSeconds,
                                                   .use_jwt_auth = config->use_jwt_auth,
                                                   .http = http_});
      log_line(fmt::format("Backend client initialized for {}", bot_id));
    } catch (const std::exception& e) {
      _backend_client = nullptr;
      log_line(fmt::format("Failed to initialize backend client: {}", e.what()));
      if (config->warm_start) {
        throw StartupError(fmt::format(
            "Warm start requires backend connection but initialization failed: {}", e.what()));
      }
    }
  }

  is_running = true;
  _startup_pending = false;
  Json context = Json::object();
  context["symbols"] = symbols;
  context["cycle_minutes"] = config->cycle_minutes;
  context["warm_start"] = config->warm_start;
  context["joined_mid_session"] = _joined_mid_session;
  _log_system_event("bot_started", "Paper trading engine started", "info", context);
}

// ---- Run loop ----

common::async::Awaitable<bool> TradingEngine::_wait_or_stop(common::datetime::Duration duration) {
  if (!_run_stop_event) _run_stop_event = std::make_shared<async::StopEvent>();
  // Held by the coroutine: a restart may replace the field while this wait runs.
  const auto stop_event = _run_stop_event;
  co_return co_await async::sleep_for(*sleeper(), duration, *stop_event);
}

common::async::Awaitable<void> TradingEngine::run_forever(std::optional<int> max_cycles) {
  start();
  _sync_initial_portfolio();

  if (has_text(config->backend_url) && has_text(config->api_token) &&
      has_text(config->account_id) && !config->local_mode) {
    _account_update_stop_event = std::make_shared<async::StopEvent>();
    _account_update_task = std::make_shared<async::Task>(
        async::Task::spawn(co_await boost::asio::this_coro::executor,
                           "stelvo-account-update-" + bot_id, _account_update_listener_loop()));
  }

  const DateTime now = now_tz();
  const MarketStatus status = co_await _market_status();
  const bool can_trade = status->can_trade;
  if (can_trade && !_queued_signals.empty()) {
    log_line("Market is open on startup. Processing queued signals...");
    _process_queued_signals(now);
  }

  if (_using_websocket) {
    co_await run_stream_loop(*this);
  } else {
    co_await run_cycle_loop(*this, max_cycles);
  }
}

// ---- Shut-down ----

void TradingEngine::stop() {
  if (!is_running) return;
  is_running = false;
  // Wakes the run loop out of whatever wait it is in, so it sees the cleared flag now.
  if (_run_stop_event) _run_stop_event->set();

  shutdown_step("stop the revaluation task", [this] {
    stop_task(_revaluation_task, _revaluation_stop_event, "⏹️ Stopped real-time revaluation");
  });
  shutdown_step("stop the account-update listener", [this] {
    stop_task(_account_update_task, _account_update_stop_event,
              "⏹️ Stopped ACCOUNT_UPDATE listener");
  });
  if (!metrics_history.empty()) {
    shutdown_step("print session summary", [this] { _print_session_summary(); });
  }
  shutdown_step("report the stop", [] { log_line("Trading session stopped"); });
  shutdown_step("record the stop event", [this] {
    _log_system_event("bot_stopped", "Paper trading engine stopped");
  });

  if (session_keeper) {
    try {
      session_keeper->end_session();
      const auto& session = session_keeper->current_session();
      if (!session) throw std::runtime_error("the session keeper has no open session");
      log_line(fmt::format("Session ended: {}", session->session_id));
    } catch (const std::exception& e) {
      log_line(fmt::format("Warning: Could not end session: {}", e.what()));
    }
  }

  try {
    save_paper_account(portfolio->get_summary());
  } catch (const std::exception& e) {
    log_line(fmt::format("Failed to save account state on stop: {}", e.what()));
  }
  try {
    portfolio->flush();  // the latest equity snapshot and marks
  } catch (const std::exception& e) {
    log_line(fmt::format("Failed to store the latest equity snapshot on stop: {}", e.what()));
  }

  if (_telemetry) {
    try {
      _telemetry->close();
    } catch (const std::exception&) {
      // Closing releases what the sinks hold; a sink that fails to close has nothing left
      // to lose, and the stop must finish.
    }
  }
}

}  // namespace stelvo::trader_core::execution::cycle_engine
