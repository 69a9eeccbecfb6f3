// Revaluation of the portfolio between trades: the stream callbacks (bar close runs the
// strategy, every tick revalues at the provider's marks), the revaluation payload for the
// in-process dashboard, the stream-mode loop that publishes it, and the cycle-mode loop
// that revalues from its own market-stream client or, without one, over REST.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/market_socket.hpp"
#include "stelvo/data/quote_spread.hpp"
#include "stelvo/platform/data_service.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/platform/portfolio_metrics.hpp"
#include "stelvo/platform/telemetry.hpp"
#include "stelvo/trader_core/execution/cycle_engine/failure_lines.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"
#include "stelvo/utils/calendar_service.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace async = common::async;
namespace data_service = platform::data_service;
namespace telemetry = platform::telemetry;
using common::datetime::Duration;
using data::market_stream::MarketStreamClient;
using platform::engine_utils::log_line;

namespace {

// Ticks revalue at most once per this many seconds in the cycle-mode stream.
constexpr double kTickRevaluationSeconds = 1.0;
// Pause of a streaming pass, after which newly held symbols join the client.
constexpr auto kStreamingPassPause = std::chrono::milliseconds(5000);
// Longest pause of a REST pass while the exchange is closed.
constexpr auto kClosedMarketPauseCap = std::chrono::seconds(300);
// Time the market-stream client has to connect, and to shut down.
constexpr auto kStreamStartTimeout = std::chrono::seconds(30);
constexpr auto kStreamStopTimeout = std::chrono::seconds(10);

// Fetched on every use, so a logger replaced meanwhile (tests capture it) is the one used.
std::shared_ptr<spdlog::logger> engine_logger() {
  return common::logging::module_logger("stelvo.trader_core.execution.cycle_engine");
}

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

bool usable_price(double price) { return std::isfinite(price) && price > 0.0; }

Json entry_or(const Json& record, const char* key, Json fallback) {
  const auto it = record.find(key);
  return it == record.end() ? fallback : *it;
}

// "%Y-%m-%d %H:%M:%S" of the wall-clock reading, unconverted.
std::string wall_clock_text(const DateTime& when) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", when.year(), when.month(), when.day(),
                     when.hour(), when.minute(), when.second());
}

PriceMap to_price_map(const data_service::PriceMap& prices) {
  return PriceMap(prices.begin(), prices.end());
}

// The backend market-stream client behind the interface the revaluation task uses.
class SocketStream final : public MarketStreamClient {
 public:
  SocketStream() : socket_(std::make_shared<data::market_socket::PSXMarketSocket>()) {}
  void register_tick_callback(TickHook hook) override {
    socket_->register_tick_callback(
        [hook = std::move(hook)](const data::market_socket::TickData&) { hook(); });
  }
  async::Awaitable<bool> start(std::vector<std::string> symbols) override {
    co_return co_await socket_->start(std::move(symbols));
  }
  bool is_connected() const override { return socket_->is_connected(); }
  std::set<std::string> subscribed_symbols() const override { return socket_->subscribed_symbols(); }
  void add_symbol(const std::string& symbol) override { socket_->add_symbol(symbol); }
  std::map<std::string, double> get_cached_prices() const override {
    return socket_->get_cached_prices();
  }
  async::Awaitable<void> stop() override { co_await socket_->stop(); }

 private:
  std::shared_ptr<data::market_socket::PSXMarketSocket> socket_;
};

// One hand-over of a stream-mode revaluation payload, shared by the loop and its worker.
struct RevaluationDelivery {
  std::shared_ptr<platform::telemetry::Telemetry> sink;
  Json payload;
};

// State of one cycle-mode revaluation task, shared with its tick callback.
struct StreamRevaluation {
  std::unique_ptr<MarketStreamClient> client;  // absent before and after a failed set-up
  double last_revaluation = 0.0;               // clock seconds of the last tick revaluation
};

// The tick callback of the cycle-mode client: at most once per second, revalues the held
// positions at the client's cached prices and publishes the payload. A held symbol without
// a streamed or last seen price is left out. Never throws.
void on_price_update(TradingEngine& engine, StreamRevaluation& state) {
  const double now_time = engine.clock()->now_seconds();
  if (now_time - state.last_revaluation < kTickRevaluationSeconds) return;
  try {
    const PortfolioSummary summary = engine.portfolio->get_summary();
    if (summary.positions.empty()) return;
    if (!state.client) throw std::runtime_error("the revaluation task has no market-stream client");
    const auto cached = state.client->get_cached_prices();
    if (cached.empty()) return;
    const DateTime now = engine.now_tz();
    PriceMap position_prices;
    for (const PositionRecord& position : summary.positions) {
      // A streamed price passes the engine's price guard (a position's cost anchors a
      // symbol not seen before); one it refuses or holds leaves the last seen price.
      const auto streamed = cached.find(position.symbol);
      const std::optional<double> admitted =
          streamed != cached.end() ? engine.admit_price(position.symbol, streamed->second, now, position.avg_cost)
                                   : std::nullopt;
      if (admitted) {
        position_prices[position.symbol] = *admitted;
      } else if (const auto seen = engine._last_seen_price.find(position.symbol);
                 seen != engine._last_seen_price.end() && usable_price(seen->second)) {
        position_prices[position.symbol] = seen->second;
      }
    }
    if (position_prices.empty()) return;
    engine.portfolio->revalue_and_snapshot(now, position_prices);
    for (const auto& [symbol, price] : position_prices) engine._last_seen_price[symbol] = price;
    engine._publish_revaluation_update(now, position_prices);
    state.last_revaluation = now_time;
  } catch (const std::exception& e) {
    engine_logger()->debug("Error in WebSocket callback: {}", e.what());
  }
}

}  // namespace

data::market_stream::MarketStreamFactory TradingEngine::default_market_stream_factory() {
  return [] { return std::make_unique<SocketStream>(); };
}

// ---- Stream callbacks ----

bool TradingEngine::_backend_is_source_of_truth() const {
  return _backend_client != nullptr && has_text(config->backend_url) &&
         has_text(config->api_token) && !config->local_mode;
}

void TradingEngine::_on_websocket_bar_close(const data::bar_records::AggregatedBar& bar) {
  try {
    const std::string symbol = bar.symbol;
    auto* bars = dynamic_cast<data_service::HasBarHistory*>(service.get());
    if (bars == nullptr) {
      throw std::runtime_error("the data service offers no get_bar_history()");
    }
    BarFrame history = bars->get_bar_history(symbol);
    log_line(fmt::format(
        "📊 Bar closed: {} @ {} UTC | OHLC: {:.2f}/{:.2f}/{:.2f}/{:.2f} | V:{} | Total bars: {} | "
        "Source: WebSocket (aggregated from ticks)",
        common::text::escaped(symbol), wall_clock_text(bar.timestamp), bar.open, bar.high, bar.low, bar.close,
        common::numbers::format_thousands(static_cast<double>(bar.volume), 0), history.size()));
    if (history.empty()) {
      log_line(fmt::format("⚠️  {}: No bar history available yet (first bar)", common::text::escaped(symbol)));
      return;
    }
    // The strategy reads its bars on the exchange's wall clock.
    history.zone = _local_tz ? *_local_tz : platform::engine_utils::exchange_zone();
    _execute_strategy_for_symbol(symbol, history, bar.timestamp);
  } catch (const std::exception& e) {
    log_line_with_trace(fmt::format("❌ Error handling bar close for {}: {}", bar.symbol, e.what()),
                        e);
  }
}

void TradingEngine::_on_backend_heartbeat_tick(const data::bar_records::TickData&) {
  try {
    if (_backend_is_source_of_truth() || !service) return;
    if (_tick_marks.owner.lock() != service) {
      auto* marks = dynamic_cast<data_service::HasMtmPrices*>(service.get());
      _tick_marks = TickMarks{.owner = service, .marks = marks};
      if (marks != nullptr) {
        _tick_marks.table.slot_of = [marks](const std::string& symbol) {
          return marks->mtm_slot(symbol);
        };
        _tick_marks.table.mark_of = [marks](const std::string& symbol) {
          return marks->get_mtm_price(symbol);
        };
      }
    }
    auto* marks = _tick_marks.marks;
    if (marks == nullptr || marks->mtm_price_count() == 0) return;
    // Memory only: each held position reads its mark from the provider's flat table (its
    // slot resolved once), or asks the provider for it; no map is copied.
    _tick_marks.table.marks = marks->mtm_marks_by_slot();
    portfolio->revalue_at_marks(now_tz(), _tick_marks.table);
  } catch (const std::exception& e) {
    engine_logger()->debug("Heartbeat revalue skipped: {}", e.what());
  }
}

// ---- Revaluation payload ----

std::optional<Json> TradingEngine::_build_revaluation_payload(const DateTime& now,
                                                              const PriceMap& current_prices) {
  if (!_telemetry) return std::nullopt;
  try {
    std::optional<Json> payload;
    if (_backend_is_source_of_truth()) {
      try {
        Json valuation;
        {
          const std::lock_guard one_call_at_a_time(*_backend_calls);
          valuation = _backend_client->get_portfolio_valuation(
              {.mode = "PAPER", .bot_id = bot_id, .refresh = true});
        }
        if (!valuation.is_object()) {
          const std::string token = config->api_token.value_or("");
          const std::string_view secrets[] = {token};
          throw std::runtime_error(fmt::format(
              "the backend valuation is not a record: {}",
              common::redact::shown_json(valuation, common::redact::kShownLimit, secrets)));
        }
        Json p = Json::object();
        p["timestamp"] = entry_or(valuation, "timestamp", now.isoformat());
        p["type"] = "revaluation";
        p["bot_id"] = bot_id;
        p["equity"] = entry_or(valuation, "equity", nullptr);
        p["cash"] = entry_or(valuation, "cash", nullptr);
        p["positions_value"] = entry_or(valuation, "positions_value", nullptr);
        p["positions"] = entry_or(valuation, "positions", Json::array());
        p["equity_curve"] = Json::array();
        p["metrics"] = Json::object();
        payload = std::move(p);
      } catch (const std::exception& exc) {
        log_line(fmt::format("Backend valuation fallback failed: {}", exc.what()));
      }
    }
    if (!payload) {
      const auto result = platform::portfolio_metrics::compute_portfolio_metrics(
          *portfolio, {.timestamp = now, .latest_prices = current_prices,
                       .initial_capital = _initial_capital});
      const Json r = result.to_json();
      Json p = Json::object();
      p["timestamp"] = now.isoformat();
      p["type"] = "revaluation";
      p["bot_id"] = bot_id;
      p["equity"] = entry_or(r, "equity", nullptr);
      p["cash"] = entry_or(r, "cash", nullptr);
      p["positions_value"] = entry_or(r, "positions_value", nullptr);
      p["positions"] = entry_or(r, "positions", Json::array());
      p["equity_curve"] = entry_or(r, "equity_curve", Json::array());
      Json metrics = Json::object();
      metrics["total_return_pct"] = result.metrics.total_return_pct;
      metrics["session_return_pct"] = result.metrics.session_return_pct;
      metrics["cumulative_return_pct"] = result.metrics.cumulative_return_pct;
      metrics["unrealized_pnl"] = entry_or(r, "unrealized_pnl", nullptr);
      metrics["realized_pnl"] = entry_or(r, "realized_pnl", nullptr);
      metrics["exposure_pct"] = result.metrics.exposure_pct;
      p["metrics"] = std::move(metrics);
      payload = std::move(p);
    }
    return payload;
  } catch (const std::exception& exc) {
    log_line(fmt::format("Error publishing revaluation: {}", exc.what()));
    return std::nullopt;
  }
}

void TradingEngine::_deliver_revaluation_payload(const telemetry::Telemetry* sink,
                                                 const Json& payload) {
  const auto call = [&payload](const telemetry::Telemetry* candidate) {
    const auto* callback = dynamic_cast<const telemetry::CallbackTelemetry*>(candidate);
    if (callback == nullptr || !callback->callback()) return;
    try {
      callback->callback()(payload);
    } catch (...) {
      // A dashboard that cannot take the payload must not keep it from the others.
    }
  };
  try {
    if (const auto* composite = dynamic_cast<const telemetry::CompositeTelemetry*>(sink)) {
      for (const auto& each : composite->sinks()) call(each.get());
    } else {
      call(sink);
    }
  } catch (const std::exception& exc) {
    log_line(fmt::format("Error publishing revaluation: {}", exc.what()));
  }
}

void TradingEngine::_publish_revaluation_update(const DateTime& now, const PriceMap& current_prices) {
  const auto payload = _build_revaluation_payload(now, current_prices);
  if (payload) _deliver_revaluation_payload(_telemetry.get(), *payload);
}

// ---- Stream-mode loop ----

common::async::Awaitable<void> TradingEngine::_websocket_revaluation_loop() {
  if (!_revaluation_stop_event) _revaluation_stop_event = std::make_shared<async::StopEvent>();
  const auto stop = _revaluation_stop_event;
  const Duration interval = std::chrono::seconds(config->revaluation_interval);
  try {
    while (!stop->is_set()) {
      bool failed = false;
      try {
        auto* latest = dynamic_cast<data_service::HasLatestPrices*>(service.get());
        if (latest == nullptr) throw std::runtime_error("the data service offers no latest prices");
        const PriceMap prices = to_price_map(latest->get_latest_prices());
        if (!prices.empty()) {
          // The valuation reads the portfolio, so it is made here on the event loop, where
          // the ticks write it; only the hand-over to the dashboard runs on the worker.
          const DateTime now = now_tz();
          const auto payload = _build_revaluation_payload(now, prices);
          if (payload) {
            if (!_revaluation_worker) _revaluation_worker = std::make_shared<boost::asio::thread_pool>(1);
            // The worker owns its sink and payload: a stop cancels this wait at once while
            // the delivery runs on, so the job is shared with the worker, never a reference
            // into this frame. Named steps: g++ 12 can destroy the owning captures of a
            // lambda that is a temporary of a co_await expression twice.
            const auto job = std::make_shared<const RevaluationDelivery>(
                RevaluationDelivery{_telemetry, *payload});
            auto deliver = [job] { _deliver_revaluation_payload(job->sink.get(), job->payload); };
            auto handoff = async::run_blocking(*_revaluation_worker, std::move(deliver));
            co_await std::move(handoff);
          }
        }
      } catch (const std::exception& e) {
        log_line(fmt::format("Revaluation error: {}", e.what()));
        failed = true;
      }
      if (!failed) {
        if (co_await async::sleep_for(*sleeper(), interval, *stop)) break;
        continue;
      }
      bool stopped = false;
      try {
        stopped = co_await async::sleep_for(*sleeper(), interval, *stop);
      } catch (const async::CancelledError&) {
        log_line("Revaluation loop stopped");
        throw;
      }
      if (stopped) break;
    }
  } catch (const async::CancelledError&) {
    // Cancellation is how stop() ends the loop; the task ends normally.
  }
  log_line("WebSocket revaluation loop ended");
}

// ---- Cycle-mode loop ----

common::async::Awaitable<void> TradingEngine::_continuous_revaluation_loop() {
  if (_using_websocket && _trading_mode == TradingMode::LIVE) {
    throw std::runtime_error(
        "ARCHITECTURE VIOLATION: _continuous_revaluation_loop() should not be called in WebSocket "
        "LIVE mode. Use _websocket_revaluation_loop() instead.");
  }
  if (_using_websocket) {
    co_await _websocket_revaluation_loop();
    co_return;
  }

  const auto logger = engine_logger();
  auto state = std::make_shared<StreamRevaluation>();
  state->last_revaluation = clock()->now_seconds();
  bool use_websocket = true;
  bool cancelled = false;
  try {
    try {
      if (!_market_stream_factory) {
        throw std::runtime_error("no market-stream client is available to this engine");
      }
      state->client = _market_stream_factory();
      if (!state->client) throw std::runtime_error("the market-stream factory made no client");
      state->client->register_tick_callback(
          [this, raw = state.get()] { on_price_update(*this, *raw); });
      std::vector<std::string> symbols_to_track = symbols;
      for (const PositionRecord& position : portfolio->get_summary().positions) {
        if (std::find(symbols_to_track.begin(), symbols_to_track.end(), position.symbol) ==
            symbols_to_track.end()) {
          symbols_to_track.push_back(position.symbol);
        }
      }
      logger->info("🔌 Starting WebSocket for {} symbols...", symbols_to_track.size());
      const bool started = co_await async::with_timeout(
          state->client->start(std::move(symbols_to_track)),
          std::chrono::duration_cast<Duration>(kStreamStartTimeout), *sleeper());
      if (started) logger->info("✅ WebSocket connected - real-time streaming active");
    } catch (const std::exception& e) {
      logger->warn("WebSocket failed: {}. Using REST fallback (traditional mode only).", e.what());
      use_websocket = false;
      state->client.reset();
    }

    if (!_revaluation_stop_event) {
      throw std::runtime_error("the revaluation task was started without its stop event");
    }
    const auto stop = _revaluation_stop_event;
    const Duration interval = std::chrono::seconds(config->revaluation_interval);
    while (!stop->is_set()) {
      if (use_websocket && state->client && state->client->is_connected()) {
        try {
          if (co_await async::sleep_for(*sleeper(), kStreamingPassPause, *stop)) break;
          const auto tracked = state->client->subscribed_symbols();
          for (const PositionRecord& position : portfolio->get_summary().positions) {
            if (!tracked.contains(position.symbol)) state->client->add_symbol(position.symbol);
          }
        } catch (const std::exception& e) {
          logger->debug("Error in revaluation loop: {}", e.what());
        }
        continue;
      }

      if (_trading_mode == TradingMode::LIVE) {
        logger->error(
            "❌ ARCHITECTURE VIOLATION: REST fallback attempted in LIVE mode! This should never "
            "happen. WebSocket should be the only data source. Stopping revaluation loop.");
        break;
      }
      Duration pause = interval;
      try {
        const PortfolioSummary summary = portfolio->get_summary();
        if (!summary.positions.empty()) {
          const MarketStatus status = co_await _market_status();
          if (!status->is_open) {
            pause = std::min<Duration>(interval * 4, kClosedMarketPauseCap);
          } else {
            PriceMap current_prices;
            // Prices derived from a last seen price: used for this pass, not remembered, so
            // a quote service that stays down does not walk the price down a spread a pass.
            std::set<std::string> derived;
            auto* quotes = dynamic_cast<data_service::HasPrice*>(service.get());
            for (const PositionRecord& position : summary.positions) {
              const std::string& symbol = position.symbol;
              const auto qty = static_cast<double>(position.qty);
              try {
                if (quotes == nullptr) throw std::runtime_error("the data service offers no get_price()");
                Json quote = quotes->get_price(symbol);
                if (quote.is_object() && !quote.empty() && quote.contains("price")) {
                  const double price = data::quote_spread::mark_to_market_price(quote, qty);
                  // A mark the price guard refuses or holds values nothing this pass.
                  if (const auto admitted = admit_price(symbol, price, now_tz(), position.avg_cost)) {
                    current_prices[symbol] = *admitted;
                  }
                }
              } catch (const std::exception& exc) {
                logger->debug("Could not fetch {}: {}", symbol, exc.what());
                const auto seen = _last_seen_price.find(symbol);
                if (seen != _last_seen_price.end()) {
                  const auto [bid, ask] = data::quote_spread::synthetic_bid_ask_from_last(seen->second);
                  const double price = qty < 0.0 ? ask : bid;
                  if (usable_price(price)) {
                    current_prices[symbol] = price;
                    derived.insert(symbol);
                  }
                }
              }
            }
            if (!current_prices.empty()) {
              const DateTime now = now_tz();
              portfolio->revalue_and_snapshot(now, current_prices);
              for (const auto& [symbol, price] : current_prices) {
                if (!derived.contains(symbol)) _last_seen_price[symbol] = price;
              }
              _publish_revaluation_update(now, current_prices);
            }
          }
        }
      } catch (const std::exception& e) {
        logger->debug("Error in revaluation loop: {}", e.what());
      }
      if (co_await async::sleep_for(*sleeper(), pause, *stop)) break;
    }
  } catch (const async::CancelledError&) {
    cancelled = true;
  } catch (const std::exception& exc) {
    log_line(fmt::format("Fatal error in revaluation loop: {}", exc.what()));
  }

  if (state->client) {
    if (cancelled) co_await async::reset_cancellation();
    co_await async::with_timeout(state->client->stop(),
                                 std::chrono::duration_cast<Duration>(kStreamStopTimeout), *sleeper());
  }
}

}  // namespace stelvo::trader_core::execution::cycle_engine
