// The cycle schedule of the trading engine: one cycle entry behind the market-status gates,
// the session-anchored cycle grid, the time of the next cycle and the wait between cycles
// with its interim revaluation.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/data/quote_spread.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/platform/portfolio_metrics.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"
#include "stelvo/utils/calendar_service.hpp"
#include "stelvo/utils/clock_tools.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace async = common::async;
namespace clock_tools = ::stelvo::utils::clock_tools;
using common::datetime::Duration;
using common::datetime::Instant;
using platform::console::print_block;
using platform::engine_utils::log_line;

namespace {

// Minutes from which a cycle is one trading day or more.
constexpr int kLongCycleMinutes = 1440;
// Grace after the session close in which a last cycle may still run.
constexpr auto kSessionGrace = std::chrono::minutes(15);
// Pause of a cycle entry that waits for the day's first data or first trade.
constexpr auto kDataWait = std::chrono::seconds(30);
// Step of the interim revaluation while positions are held.
constexpr double kUpdateIntervalSeconds = 15.0;
// Bounds of one wait: never shorter, so a clock that runs slightly late cannot spin; and
// never longer than an hour while closed, so the market status is asked again at least
// hourly.
constexpr double kMinOpenWaitSeconds = 5.0;
constexpr double kMinClosedWaitSeconds = 60.0;
constexpr double kMaxClosedWaitSeconds = 3600.0;
// A wait longer than this is announced on the console.
constexpr double kAnnounceWaitSeconds = 60.0;

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

double seconds_between(const DateTime& from, const DateTime& to) {
  return std::chrono::duration<double>(to - from).count();
}

Duration to_duration(double seconds) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

DateTime plus_days(const DateTime& when, int days) {
  return when.with_date(date::year_month_day(date::sys_days(when.date()) + date::days(days)));
}

bool on_weekend(const DateTime& when) { return when.weekday() >= 5; }

DateTime local_view(const TradingEngine& engine, const DateTime& when) {
  return engine._local_tz ? when.astimezone(*engine._local_tz) : when;
}

// "daily", "weekly", "monthly (~28 days)" or "3-day" for a long cycle.
std::string long_cycle_description(int cycle_minutes) {
  const int days = cycle_minutes / kLongCycleMinutes;
  if (days == 1) return "daily";
  if (days >= 28) return fmt::format("monthly (~{} days)", days);
  if (days == 7) return "weekly";
  return fmt::format("{}-day", days);
}

// The type and message of a failure, for the console line that stands in for a trace.
std::string failure_details(const std::exception& e) {
  return fmt::format("{}: {}", boost::core::demangle(typeid(e).name()), e.what());
}

// Asks the backend for the orders it holds for this bot and reports them. The request runs
// on the engine's worker thread, so the event loop goes on meanwhile, and the wait for it
// ends at the client's time-out (plus a second for the hand-off). Failures, a time-out
// included, are reported and end nothing.
async::Awaitable<void> report_backend_queued_orders(TradingEngine& engine, const DateTime& now) {
  if (!engine._backend_client) {
    log_line("⚠️ No backend client configured - cannot load queued orders");
    co_return;
  }
  try {
    const auto client =
        std::dynamic_pointer_cast<const platform::backend_client::Korvane>(engine._backend_client);
    if (client == nullptr) {
      throw std::runtime_error(
          "the backend client in use is a telemetry client, which cannot list queued orders");
    }
    // Named steps: temporaries inside a co_await expression are not safe with every
    // compiler.
    auto request = [client, bot = engine.bot_id] { return client->get_queued_orders(bot, 1000); };
    const auto limit = client->timeout() + std::chrono::seconds(1);
    auto handoff = async::run_blocking(engine._blocking_pool(), std::move(request));
    const Json answer = co_await async::with_timeout(std::move(handoff), limit, *engine.sleeper());
    Json orders = Json::array();
    if (answer.contains("orders") && !answer["orders"].is_null()) orders = answer["orders"];
    if (!orders.is_array()) {
      const std::string token = engine.config->api_token.value_or("");
      const std::string_view secrets[] = {token};
      throw std::runtime_error(
          fmt::format("the backend's \"orders\" member is {}, not a list",
                      common::redact::shown_json(orders, common::redact::kShownLimit, secrets)));
    }
    if (!orders.empty()) {
      log_line(fmt::format("✓ Found {} queued order(s) from backend. Processing...",
                           orders.size()));
      engine._process_backend_queued_orders(orders, now);
    } else {
      log_line(fmt::format("✓ No queued orders found in backend for {}", engine.bot_id));
    }
  } catch (const std::exception& e) {
    log_line(fmt::format("❌ Failed to load queued orders from backend: {}", e.what()));
  }
}

// Loads today's history of every symbol without a first trade yet, so that the loader
// records the first trades it finds. False when no symbol was missing one.
bool discover_first_trades(TradingEngine& engine, const DateTime& now) {
  std::vector<std::string> missing;
  for (const auto& symbol : engine.symbols) {
    if (!engine._symbol_first_trade_time.contains(symbol)) missing.push_back(symbol);
  }
  for (const auto& symbol : missing) {
    try {
      engine._load_symbol_history(symbol, {.up_to = now, .use_cache = false, .publish = false});
    } catch (const std::logic_error&) {
      throw;  // a fault of the program, not a sign that the symbol has no trade yet
    } catch (const std::exception&) {
      // A symbol whose history cannot be loaded stays without a first trade and is tried
      // again at the next cycle entry; the others go on.
    }
  }
  return !missing.empty();
}

// One interim revaluation while waiting for the next cycle: marks the held positions at
// fresh quotes, snapshots the portfolio and publishes a "running" report. Never throws:
// a revaluation that fails is simply skipped, and the next one comes 15 seconds later.
void interim_revaluation(TradingEngine& engine, const std::vector<std::string>& active_symbols,
                         const PortfolioSummary& summary) {
  try {
    platform::portfolio_service::PriceMap prices;
    auto* quotes = dynamic_cast<platform::data_service::HasPrice*>(engine.service.get());
    for (const auto& symbol : active_symbols) {
      if (quotes == nullptr) break;
      try {
        Json quote = quotes->get_price(symbol);
        if (!quote.is_object() || quote.empty()) continue;
        const auto price = quote.find("price");
        if (price == quote.end() || !price->is_number() || price->get<double>() == 0.0) continue;
        const double qty = TradingEngine::held_quantity(summary.positions, symbol);
        prices[symbol] = data::quote_spread::mark_to_market_price(quote, qty);
      } catch (const std::exception&) {
        // A symbol whose quote fails is left out of this revaluation only.
      }
    }
    if (prices.empty()) return;

    const DateTime current_time = engine.now_tz();
    engine.portfolio->revalue_and_snapshot(current_time, prices);
    const PortfolioSummary updated = engine.portfolio->get_summary(prices);
    double positions_value = 0.0;
    for (const auto& position : updated.positions) {
      const auto marked = prices.find(position.symbol);
      if (marked == prices.end() && position.avg_cost == 0.0) continue;
      const double price = marked != prices.end() ? marked->second : position.avg_cost;
      positions_value += static_cast<double>(position.qty) * price;
    }
    const Json recent_trades = engine._get_recent_trades();
    const auto metrics = platform::portfolio_metrics::compute_portfolio_metrics(
        *engine.portfolio, {.timestamp = current_time,
                            .latest_prices = prices,
                            .initial_capital = engine._initial_capital,
                            .trades_snapshot = recent_trades});

    platform::telemetry::CycleReport report;
    report.bot_id = engine.bot_id;
    report.timestamp = current_time;
    report.status = "running";
    report.equity = updated.cash + positions_value;
    report.cash = updated.cash;
    report.positions_value = positions_value;
    report.metrics = metrics.metrics.to_json();
    report.positions = Json::array();
    for (const auto& position : updated.positions) report.positions.push_back(position.to_json());
    report.trades = Json::array();
    report.prices = Json::object();
    for (const auto& [symbol, price] : prices) report.prices[symbol] = price;
    report.batches = Json::array();
    report.recent_trades = recent_trades.is_array() ? recent_trades : Json::array();
    if (engine._telemetry) engine._telemetry->publish(report);
  } catch (const std::exception&) {
    // The interim report is a courtesy to the dashboard between cycles; a failed one must
    // not end the wait, and the next cycle publishes in full anyway.
  }
}

}  // namespace

// ---- Market status ----

common::async::Awaitable<MarketStatus> TradingEngine::_market_status() {
  // Named steps: temporaries inside a co_await expression are not safe with every compiler.
  const auto calendar = _calendar_service;
  auto ask = [calendar] { return calendar->get_status(); };
  const auto limit = calendar->request_timeout() + std::chrono::seconds(1);
  auto handoff = async::run_blocking(_blocking_pool(), std::move(ask));
  MarketStatus status;
  try {
    status = co_await async::with_timeout(std::move(handoff), limit, *sleeper());
  } catch (const async::TimeoutError& e) {
    log_line(fmt::format("Market status request is still waiting for the backend ({}); using "
                         "the local exchange calendar.",
                         e.what()));
  }
  co_return status ? status : calendar->local_status();
}

// ---- Cycle entry ----

common::async::Awaitable<void> TradingEngine::cycle_once() {
  if (!is_running) co_return;
  if (has_text(config->backend_url)) co_await _sync_positions_with_backend();

  const DateTime now = now_tz();
  if (_today_date && now.date() != *_today_date) {
    log_line("Market day changed. Resetting first trade tracking.");
    _today_date = now.date();
    _symbol_first_trade_time.clear();
    _symbol_open_price_today.clear();
    _last_seen_ts.clear();
    _off_hours_scan_done = false;
    _renew_session_window(now);
    _refresh_session_baseline();
  }

  const MarketStatus status = co_await _market_status();
  const bool can_paper_trade = status->can_paper_trade;
  const bool is_open = status->is_open;
  const bool can_trade = status->can_trade;

  if (!can_paper_trade) {
    if (!_off_hours_scan_done) {
      co_await _run_off_hours_scan();
      co_return;
    }
    if (!_queued_signals.empty()) {
      log_line(fmt::format("Paper trading closed. {} signal(s) queued for next market open.",
                           _queued_signals.size()));
    }
    if (!_determine_cycle_end(now)) {
      co_await _sleep_until_next_cycle();
      co_return;
    }
  } else if (is_open && !can_trade) {
    const std::string message =
        "Waiting for first data batch (15-min delay). Market opened at 9:32 AM, data available "
        "~9:45 AM...";
    log_line(message);
    _log_system_event("waiting_for_data", message, "info",
                      Json{{"local_time", local_view(*this, now).isoformat()}});
    co_await _wait_or_stop(kDataWait);
    co_return;
  }

  // While the start-up waits for the day's first trade the slot still holds the telemetry
  // client of construction; the trading client that answers this request comes with the
  // completed start-up below, so the request waits for it.
  const bool wants_queued_orders = is_open && can_trade;
  if (wants_queued_orders && !_startup_pending) co_await report_backend_queued_orders(*this, now);

  if (!_using_websocket && can_paper_trade) {
    if (discover_first_trades(*this, now) && _symbol_first_trade_time.empty()) {
      log_line("Waiting for today's first market trade...");
      co_await _wait_or_stop(kDataWait);
      co_return;
    }
  }

  if (_startup_pending && !_symbol_first_trade_time.empty()) {
    std::optional<DateTime> earliest;
    for (const auto& [symbol, first] : _symbol_first_trade_time) {
      if (!earliest || first < *earliest) earliest = first;
    }
    _finish_cycle_startup(now, earliest);
    if (wants_queued_orders) co_await report_backend_queued_orders(*this, now);
  }

  const std::optional<DateTime> cycle_end = _determine_cycle_end(now);
  if (!cycle_end) {
    if (!_last_cycle_close) co_return;
    const DateTime next = *_last_cycle_close + _cycle_delta;
    if (_session_end && next > *_session_end) {
      print_block(fmt::format("\n⏸️  Market session ended. Last cycle was at {}\n",
                              _format_local_time(*_last_cycle_close)));
    } else {
      print_block(fmt::format("\n⏸️  Waiting for next cycle at {} (current: {})\n",
                              _format_local_time(local_view(*this, next)),
                              _format_local_time(local_view(*this, now))));
    }
    co_return;
  }

  try {
    const ProcessCycleOptions cycle_options{
        .telemetry = true, .warm_start = false, .log_warm = false};
    co_await _process_cycle(*cycle_end, cycle_options);
  } catch (const std::exception& e) {
    log_line(fmt::format("Cycle processing failed: {}. Continuing to next cycle...", e.what()));
    log_line(fmt::format("Traceback details: {}", failure_details(e)));
  }
}

// ---- Cycle grid ----

DateTime TradingEngine::_floor_to_cycle(const DateTime& when) {
  if (config->cycle_minutes >= kLongCycleMinutes) {
    DateTime open = clock_tools::today_session_window(when).first;
    while (on_weekend(open)) open = clock_tools::today_session_window(plus_days(open, 1)).first;
    return open;
  }
  if (!_session_start) _session_start = clock_tools::today_session_window(when).first;
  if (when <= *_session_start) return *_session_start;
  const Duration elapsed = when - *_session_start;
  // Whole cycles since the anchor; the division throws for a zero cycle length rather
  // than dividing by zero.
  if (_cycle_delta.count() <= 0) {
    throw std::invalid_argument(fmt::format(
        "cycle_minutes must be a positive number of minutes, got {}", config->cycle_minutes));
  }
  const auto cycles = elapsed / _cycle_delta;
  return *_session_start + cycles * _cycle_delta;
}

std::optional<DateTime> TradingEngine::_determine_cycle_end(const DateTime& now) {
  if (!_session_start || !_session_end) _set_session_window(now);
  if (now < *_session_start) return std::nullopt;
  if (_sleep_seconds) return _last_cycle_close.value_or(*_session_start) + _cycle_delta;
  DateTime candidate = _floor_to_cycle(now);
  if (_last_cycle_close && candidate <= *_last_cycle_close) return std::nullopt;
  if (candidate < *_session_start) candidate = *_session_start;
  if (candidate > *_session_end) return std::nullopt;
  return candidate;
}

void TradingEngine::_set_session_window(const DateTime& day) {
  const auto [open, close] = clock_tools::today_session_window(day);
  _session_start = open;
  _session_end = close + kSessionGrace;
}

void TradingEngine::_renew_session_window(const DateTime& now) {
  // A new trading day gets its own window, else every cycle of the day after the start
  // would lie past the first day's close and none would run. Saturdays and Sundays keep
  // the last weekday's window: the grid has no weekday test, so a weekend window would
  // run batch cycles on a closed market.
  if (!on_weekend(now)) _set_session_window(now);
}

// ---- Next cycle time ----

DateTime TradingEngine::_next_cycle_ts(const DateTime& now) {
  const int cycle_minutes = config->cycle_minutes;
  const bool is_long_cycle = cycle_minutes >= kLongCycleMinutes;
  if (!_session_start || !_session_end) _set_session_window(now);

  if (!_last_cycle_close) {
    if (is_long_cycle) {
      DateTime target = plus_days(now, cycle_minutes / kLongCycleMinutes);
      while (on_weekend(target)) target = plus_days(target, 1);
      return clock_tools::today_session_window(target).first;
    }
    return _floor_to_cycle(now) + _cycle_delta;
  }

  DateTime target = *_last_cycle_close + _cycle_delta;
  if (is_long_cycle) {
    while (on_weekend(target)) target = plus_days(target, 1);
    const auto [session_open, session_close] = clock_tools::today_session_window(target);
    if (target < session_open) return session_open;
    // Past that day's configured close the cycle moves to the next session.
    if (target > session_close) return clock_tools::next_market_open(target);
    return target;
  }

  if (_session_end && target >= *_session_end) return clock_tools::next_market_open(now);
  if (target <= now) {
    const DateTime next_boundary = _floor_to_cycle(now) + _cycle_delta;
    if (_session_end && next_boundary >= *_session_end) {
      return clock_tools::next_market_open(now);
    }
    const DateTime soonest = now + to_duration(kMinOpenWaitSeconds);
    return next_boundary >= soonest ? next_boundary : soonest;
  }
  return target;
}

// ---- Waiting between cycles ----

common::async::Awaitable<void> TradingEngine::_sleep_until_next_cycle() {
  if (_sleep_seconds) {
    co_await _wait_or_stop(to_duration(*_sleep_seconds));
    co_return;
  }

  const DateTime now = now_tz();
  const int cycle_minutes = config->cycle_minutes;
  const bool is_long_cycle = cycle_minutes >= kLongCycleMinutes;

  if (!platform::engine_utils::is_market_open(now)) {
    const DateTime next_open = clock_tools::next_market_open(now);
    const double delay = std::max(kMinClosedWaitSeconds, seconds_between(now, next_open));
    log_line(fmt::format("Market closed at {}. Waiting until next session at {}...",
                         _format_local_time(now), _format_local_time(next_open)));
    co_await _wait_or_stop(to_duration(std::min(delay, kMaxClosedWaitSeconds)));
    co_return;
  }

  const DateTime next_cycle = _next_cycle_ts(now);
  const double delay = std::max(kMinOpenWaitSeconds, seconds_between(now, next_cycle));
  const Instant end_time = now.instant() + to_duration(delay);
  if (delay > kAnnounceWaitSeconds) {
    const std::string next_label = _format_local_time(next_cycle);
    if (is_long_cycle) {
      log_line(fmt::format("Waiting for next {} cycle at {}...",
                           long_cycle_description(cycle_minutes), next_label));
    } else {
      log_line(fmt::format("Waiting for next {}-minute batch at {}...", cycle_minutes,
                           next_label));
    }
  }

  PortfolioSummary summary;
  std::vector<std::string> active_symbols;
  try {
    summary = portfolio->get_summary();
    for (const auto& position : summary.positions) {
      if (!position.symbol.empty()) active_symbols.push_back(position.symbol);
    }
  } catch (const std::exception&) {
    // Without a readable portfolio there is nothing to revalue: the wait becomes one sleep.
    active_symbols.clear();
  }

  const Duration update_interval = to_duration(kUpdateIntervalSeconds);
  while (true) {
    const Duration remaining = end_time - now_tz().instant();
    if (remaining <= Duration::zero()) co_return;
    if (remaining < update_interval || active_symbols.empty()) {
      co_await _wait_or_stop(remaining);
      co_return;
    }
    if (co_await _wait_or_stop(update_interval)) co_return;
    interim_revaluation(*this, active_symbols, summary);
  }
}

}  // namespace stelvo::trader_core::execution::cycle_engine
