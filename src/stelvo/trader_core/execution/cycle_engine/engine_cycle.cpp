// The batch cycle of cycle mode: one pass over all symbols that loads each trade window,
// forms the symbol's signal, keeps one active signal per symbol and fills it or hands it to
// the backend (a symbol whose strategy answer is provisional waits until the pass is over and
// is then decided once, on its late side); then revalues the portfolio, computes the cycle's
// metrics and writes and publishes its records.
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/batch_records.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"
#include "stelvo/trader_core/utils/metrics_table.hpp"
#include "stelvo/utils/calendar_service.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace async = common::async;
using platform::engine_utils::log_line;
namespace metrics_table = utils::metrics_table;

namespace {

// Working state of one cycle; made at its start and dropped at its end.
struct CycleWork {
  DateTime cycle_start;
  DateTime cycle_end;
  ProcessCycleOptions options;
  std::map<std::string, std::int64_t> positions;  // symbol -> held quantity, moved by fills
  std::map<std::string, double> cash_bucket;      // "value": running cash, moved by fills
  PriceMap prices;                                // symbol -> last traded price this cycle
  std::vector<std::string> price_order;           // symbols in the order prices were seen
  Json cycle_trades = Json::array();              // TradePayload records, in fill order
  Json batch_reports = Json::array();             // BatchSummary records, in symbol order
  double cycle_commission_total = 0.0;
  double slippage_weighted_sum = 0.0;
  std::int64_t slippage_qty_total = 0;
  // Symbols whose strategy answer was provisional, acted on after the per-symbol pass. Each
  // one's row in batch_reports holds its window summary until then.
  struct Waiting {
    std::string symbol;
    std::size_t row;
    std::string answer;  // the provisional answer, used when no late side comes
    double last_price;   // PKR
  };
  std::vector<Waiting> waiting;
};

bool usable_price(double price) { return std::isfinite(price) && price > 0.0; }

Json error_row(const std::string& symbol, const CycleWork& w, const std::string& error) {
  Json row = Json::object();
  row["symbol"] = symbol;
  row["window_start"] = w.cycle_start.isoformat();
  row["window_end"] = w.cycle_end.isoformat();
  row["status"] = "error";
  row["note"] = error;
  row["bias"] = "NEUTRAL";
  row["delta_pct"] = 0.0;
  row["total_volume"] = 0.0;
  row["trades"] = 0;
  row["vwap"] = nullptr;
  row["strategy_signal"] = "HOLD";
  row["execution_side"] = "HOLD";
  row["executed_qty"] = 0;
  row["execution_price"] = nullptr;
  row["last_price"] = nullptr;
  return row;
}

// Which signal a cycle offers for execution, and what stays active.
struct SignalDecision {
  std::string status;
  // The signal to fill or hand off: the symbol's active entry, or `previous` (a pending
  // signal that a differing new one has just replaced as the active entry).
  enum class Target { none, active, previous } target = Target::none;
};

// The one-active-signal rule. A signal already handed to the backend counts as filled: the
// backend executes it at the open, so offering it again would queue or fill it twice.
SignalDecision apply_active_signal_rule(TradingEngine& e, const std::string& symbol,
                                        const std::optional<SignalSnapshot>& previous,
                                        const std::optional<SignalSnapshot>& snapshot) {
  const auto marker = e._handed_off_signals.find(symbol);
  const bool handed_off =
      previous && marker != e._handed_off_signals.end() && marker->second == *previous;
  const bool pending = previous && !previous->executed_at && !handed_off;

  SignalDecision d;
  if (pending) {
    d.status = "execute_pending";
    if (snapshot && !TradingEngine::_signals_equal(*previous, *snapshot)) {
      e._active_signals.insert_or_assign(symbol, *snapshot);
      d.target = SignalDecision::Target::previous;
    } else {
      d.target = SignalDecision::Target::active;
    }
  } else if (snapshot) {
    if (previous && TradingEngine::_signals_equal(*previous, *snapshot)) {
      d.status = "unchanged";
    } else {
      d.status = "refreshed";
      e._active_signals.insert_or_assign(symbol, *snapshot);
      d.target = SignalDecision::Target::active;
    }
  } else {
    d.status = "no_signal";
    e._active_signals.erase(symbol);
  }
  const auto active = e._active_signals.find(symbol);
  if (marker != e._handed_off_signals.end() &&
      (active == e._active_signals.end() || !(active->second == marker->second))) {
    e._handed_off_signals.erase(marker);
  }
  return d;
}

// Hands a signal the market cannot trade now to the backend, which executes it at the open.
// The order request runs on the engine's worker thread, so the event loop goes on
// meanwhile; the wait for it ends at the client's time-out plus a second for the hand-off.
// A request still waiting for the worker then is not sent at all; one already sent may
// still reach the backend, as with any request that timed out. The signal is a copy: the
// active signals may change while the request is out.
async::Awaitable<void> hand_off_to_backend(TradingEngine& e, CycleWork& w, std::size_t idx,
                                           SignalSnapshot signal, bool is_active) {
  const std::string side = signal.side.value_or("");
  if (side != "BUY" && side != "SELL") co_return;
  if (!e._backend_client) {
    log_line(fmt::format("[{}] ⚠️ No backend client configured - cannot queue order", e.bot_id));
    w.batch_reports[idx]["note"] = "no_backend_client";
    co_return;
  }
  try {
    const auto trading =
        std::dynamic_pointer_cast<const platform::backend_client::Korvane>(e._backend_client);
    if (trading == nullptr) {
      throw std::runtime_error("the backend client in use cannot place orders");
    }
    // Named steps: temporaries inside a co_await expression are not safe with every
    // compiler.
    const platform::backend_client::OrderRequest order{.symbol = signal.symbol,
                                                       .side = side,
                                                       .quantity = signal.target_qty,
                                                       .order_type = "MARKET"};
    const auto given_up = std::make_shared<std::atomic<bool>>(false);
    auto place = [trading, order, given_up] {
      if (given_up->load()) {
        throw std::runtime_error("the order request was given up before it was sent");
      }
      return trading->create_order(order);
    };
    const auto limit = trading->timeout() + std::chrono::seconds(1);
    auto handoff = async::run_blocking(e._blocking_pool(), std::move(place));
    try {
      co_await async::with_timeout(std::move(handoff), limit, *e.sleeper());
    } catch (const async::TimeoutError&) {
      given_up->store(true);
      throw;
    }
    // Marked before anything else can fail: the backend holds the order now.
    if (is_active) e._handed_off_signals.insert_or_assign(signal.symbol, signal);
    log_line(fmt::format("[{}] ✓ Order queued to backend: {} {} x {}", e.bot_id,
                         common::text::escaped(signal.symbol),
                         side, signal.target_qty));
    Json& summary = w.batch_reports[idx];
    summary["note"] = "queued_to_backend";
    summary["execution_side"] = side;
    summary["executed_qty"] = 0;
    summary["execution_price"] = nullptr;
    e._log_system_event(
        "signal_stored",
        fmt::format("{} {} signal queued to backend for next market open", signal.symbol, side),
        "info", Json{{"symbol", signal.symbol}, {"side", side}, {"qty", signal.target_qty}});
  } catch (const std::exception& ex) {
    log_line(fmt::format("[{}] ❌ FAILED to queue order to backend: {}", e.bot_id,
                         printable_text(ex.what())));
    w.batch_reports[idx]["note"] = "order_backlog_failed";
  }
}

void fill_signal(TradingEngine& e, CycleWork& w, std::size_t idx, SignalSnapshot& signal) {
  const Json executed =
      e._execute_signal(signal, w.batch_reports[idx], w.cycle_end, w.positions, w.cash_bucket);
  if (executed.is_object() && executed.contains("summary")) {
    w.batch_reports[idx] = executed["summary"];
  }
  const Json trade = executed.is_object() ? executed.value("trade", Json()) : Json();
  const double commission = number_or(executed, "commission", 0.0);
  const double slippage = number_or(executed, "slippage_bps", 0.0);
  const std::int64_t executed_qty = integer_or(w.batch_reports[idx], "executed_qty", 0);
  if (commission != 0.0) w.cycle_commission_total += commission;
  if (executed_qty != 0) {
    w.slippage_weighted_sum += slippage * static_cast<double>(executed_qty);
    w.slippage_qty_total += executed_qty;
  }
  if (!trade.is_null() && w.options.telemetry) w.cycle_trades.push_back(trade);
}

// The decision on the symbol's freshly formed signal (one active signal per symbol) and its
// fill or hand-off. `summary` becomes the symbol's row `idx`, which is appended when `idx` is
// the number of rows so far.
async::Awaitable<void> act_on_signal(TradingEngine& e, CycleWork& w, const std::string& symbol,
                                     std::size_t idx, const std::optional<SignalSnapshot>& snapshot,
                                     Json summary) {
  std::optional<SignalSnapshot> previous;
  if (const auto it = e._active_signals.find(symbol); it != e._active_signals.end()) {
    previous = it->second;
  }
  const SignalDecision decision = apply_active_signal_rule(e, symbol, previous, snapshot);

  summary["signal_status"] = decision.status;
  if (idx == w.batch_reports.size()) {
    w.batch_reports.push_back(std::move(summary));
  } else {
    w.batch_reports[idx] = std::move(summary);
  }

  const SignalSnapshot* offered = nullptr;
  if (decision.target == SignalDecision::Target::active) offered = &e._active_signals.at(symbol);
  if (decision.target == SignalDecision::Target::previous) offered = &*previous;
  const SignalSnapshot* described = offered ? offered : snapshot ? &*snapshot : nullptr;
  e._log_system_event(
      "signal_status", fmt::format("{} signal {}", symbol, decision.status), "info",
      Json{{"symbol", symbol},
           {"status", decision.status},
           {"side", described && described->side ? Json(*described->side) : Json()},
           {"qty", described ? described->target_qty : 0}});

  if (w.options.warm_start || offered == nullptr) {
    if (!w.batch_reports[idx].contains("note")) w.batch_reports[idx]["note"] = "signal_pending";
    co_return;
  }
  // Copied before the status request: other tasks of the loop run while it is out.
  const SignalSnapshot offered_signal = *offered;
  const MarketStatus status = co_await e._market_status();
  const bool is_active = decision.target == SignalDecision::Target::active;
  if (!status->can_trade) {
    co_await hand_off_to_backend(e, w, idx, offered_signal, is_active);
  } else if (is_active) {
    fill_signal(e, w, idx, e._active_signals.at(symbol));
  } else {
    fill_signal(e, w, idx, *previous);
  }
}

async::Awaitable<void> process_symbol(TradingEngine& e, CycleWork& w, const std::string& symbol) {
  const IntradayFrame history = e._load_symbol_history(
      symbol, LoadHistoryOptions{.up_to = w.cycle_end,
                                 .use_cache = e.config->use_cache,
                                 .publish = w.options.telemetry,
                                 .fallback_to_recent = w.options.fallback_to_recent});
  e._intraday_cache[symbol] = history;
  e._session_data[symbol] = history;

  if (history.empty()) {
    if (!w.options.warm_start) {
      if (e._symbol_first_trade_time.contains(symbol)) {
        const std::string text = fmt::format("No data available for {} in cycle {}.",
                                             common::text::escaped(symbol),
                                             e._format_local_time(w.cycle_end));
        log_line(text);
        e._log_system_event("missing_market_data", text, "warning",
                            Json{{"symbol", symbol}, {"cycle_end", w.cycle_end.isoformat()}});
      } else {
        log_line(fmt::format("[{}] Waiting for today's first trade...", common::text::escaped(symbol)));
      }
    }
    w.batch_reports.push_back(e._summarize_empty_batch(symbol, w.cycle_start, w.cycle_end));
    co_return;
  }

  const double last_price = history.price.back();
  if (!usable_price(last_price)) {
    // Such a price would poison the revaluation and later fills; the symbol has none this cycle.
    log_line(fmt::format("[{}] Last trade price {} is not a positive number; it is not used.",
                         common::text::escaped(symbol), last_price));
  } else if (e.admit_price(symbol, last_price, w.cycle_end, TradingEngine::window_median(history))) {
    if (!w.prices.contains(symbol)) w.price_order.push_back(symbol);
    w.prices[symbol] = last_price;
    e._last_seen_price[symbol] = last_price;
  }
  // A price the guard refused or holds prices nothing this cycle, and forms no signal
  // (_form_signal_snapshot asks the guard again); the guard said why.

  Json summary = e._summarize_signal_window(symbol, history, w.cycle_end);
  const std::optional<std::string> answer = e._ask_strategy_signal(symbol, history, summary);
  if (answer && e.strategy->signal_is_provisional(symbol)) {
    // The strategy decides once all its symbols are in: the symbol waits for the pass's end
    // with its window summary as its row, so that the window is summarised once and the one
    // decision and fill of the cycle are taken on the final side.
    w.batch_reports.push_back(std::move(summary));
    w.waiting.push_back({symbol, w.batch_reports.size() - 1, *answer, last_price});
    co_return;
  }
  std::optional<SignalSnapshot> snapshot;
  if (answer) {
    std::tie(snapshot, summary) =
        e._form_signal_snapshot(symbol, std::move(summary), *answer, last_price, w.cycle_end);
  }
  co_await act_on_signal(e, w, symbol, w.batch_reports.size(), snapshot, std::move(summary));
}

void log_symbol_failure(const std::string& symbol, const CycleWork& w, const char* what) {
  log_line(fmt::format("Error processing {} in cycle {}: {}. Continuing...", common::text::escaped(symbol),
                       w.cycle_end.isoformat(' '), what));
}

// After the per-symbol pass: the symbols that waited are acted on once, in their order, with
// the side the strategy has decided for them since, or with their provisional answer. Their
// rows are completed in place. A failure is handled as in the pass: the error row takes the
// place of a row that got no decision, and follows one whose fill failed.
async::Awaitable<void> process_waiting_symbols(TradingEngine& e, CycleWork& w) {
  std::map<std::string, std::string> late;
  try {
    // Asked every cycle, so that what the strategy hands out is taken in the cycle it
    // belongs to.
    if (e.strategy) {
      for (auto& [symbol, side] : e.strategy->take_late_sides()) {
        late.insert_or_assign(common::text::upper(symbol), std::move(side));
      }
    }
  } catch (const std::exception& error) {
    log_line(fmt::format("Late strategy sides of cycle {} could not be read: {}. The symbols "
                         "that waited keep their first answers.",
                         w.cycle_end.isoformat(' '), error.what()));
  }
  for (const CycleWork::Waiting& waiting : w.waiting) {
    try {
      const auto side = late.find(waiting.symbol);
      const std::string& signal = side != late.end() ? side->second : waiting.answer;
      auto formed = e._form_signal_snapshot(waiting.symbol, w.batch_reports[waiting.row], signal,
                                            waiting.last_price, w.cycle_end);
      co_await act_on_signal(e, w, waiting.symbol, waiting.row, formed.first,
                             std::move(formed.second));
    } catch (const std::exception& error) {
      log_symbol_failure(waiting.symbol, w, error.what());
      Json row = error_row(waiting.symbol, w, error.what());
      if (w.batch_reports[waiting.row].contains("signal_status")) {
        w.batch_reports.push_back(std::move(row));
      } else {
        w.batch_reports[waiting.row] = std::move(row);
      }
    }
  }
}

// Runs the record-keeping steps of a cycle one after another. A step that fails does not
// keep the later ones from running, so the cycle's trades still reach the CSV files and
// telemetry; the first failure is raised once every step had its turn.
class RecordSteps {
 public:
  explicit RecordSteps(const DateTime& cycle_end) : cycle_end_(cycle_end) {}

  template <typename Step>
  void run(std::string_view what, Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      log_line(fmt::format("Cycle {} could not {}: {}", cycle_end_.isoformat(' '), what,
                           e.what()));
      if (!first_) first_ = std::current_exception();
    }
  }
  void rethrow_first_failure() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  const DateTime& cycle_end_;
  std::exception_ptr first_;
};

// The figures the close stage hands to the reporting stage.
struct CycleFigures {
  PortfolioSummary summary;
  PortfolioSummary summary_display;
  PositionsSnapshot positions;
  double equity = 0.0;
  double session_return_pct = 0.0;
  double cumulative_return_pct = 0.0;
  double avg_slippage_bps = 0.0;
};

// Trade metrics of the cycle: the record the metrics function stored, or one read from the
// flat figures when it stored none (a null figure reads as 0).
TradeMetrics cycle_trade_metrics(const Json& metrics) {
  if (metrics.contains("metrics") && metrics["metrics"].is_object()) {
    return TradeMetrics::from_json(metrics["metrics"]);
  }
  const auto f = [&metrics](const char* key) { return number_or(metrics, key, 0.0); };
  const auto first_of = [&metrics](const char* key, const char* fallback) {
    const char* use = metrics.contains(key) ? key : fallback;
    return number_or(metrics, use, 0.0);
  };
  const auto truth = [&metrics](const char* key) {
    if (!metrics.contains(key)) return false;
    const Json& v = metrics[key];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    return !v.is_null();
  };
  return TradeMetrics{
      .total_return_pct = f("total_return_pct"),
      .daily_return_pct = f("daily_return_pct"),
      .session_return_pct = first_of("session_return_pct", "daily_return_pct"),
      .cumulative_return_pct = first_of("cumulative_return_pct", "total_return_pct"),
      .sharpe_ratio = f("sharpe_ratio"),
      .session_sharpe_ratio = first_of("session_sharpe_ratio", "sharpe_ratio"),
      .sortino_ratio = f("sortino_ratio"),
      .max_drawdown_pct = f("max_drawdown_pct"),
      .volatility_pct = f("volatility_pct"),
      .win_loss_ratio = f("win_loss_ratio"),
      .exposure_pct = f("exposure_pct"),
      .turnover_pct = f("turnover_pct"),
      .cumulative_pnl = f("cumulative_pnl"),
      .sharpe_ratio_available = truth("sharpe_ratio"),
      .session_sharpe_ratio_available = truth("session_sharpe_ratio"),
      .sortino_ratio_available = truth("sortino_ratio"),
      .volatility_available = truth("volatility_pct"),
      .win_loss_ratio_available = truth("win_loss_ratio")};
}

Json prices_json(const CycleWork& w) {
  Json out = Json::object();
  for (const auto& symbol : w.price_order) out[symbol] = w.prices.at(symbol);
  return out;
}

Json ratio_or_null(double value, bool available) { return available ? Json(value) : Json(); }

// The reporting stage: CSV rows, the console report and the publication of the cycle.
void report_cycle(TradingEngine& e, const CycleWork& w, Json& metrics, const CycleFigures& f,
                  RecordSteps& steps) {
  const TradeMetrics t = cycle_trade_metrics(metrics);
  const double cash = f.summary.cash;
  metrics["equity"] = f.equity;
  metrics["cash"] = cash;
  metrics["positions_value"] = f.positions.total_market_value;
  metrics["realized_pnl"] = f.summary_display.realized_pnl;
  metrics["unrealized_pnl"] = f.summary_display.unrealized_pnl;
  metrics["session_return_pct"] = common::numbers::round_half_even(f.session_return_pct, 2);
  metrics["cumulative_return_pct"] = common::numbers::round_half_even(f.cumulative_return_pct, 2);
  metrics["session_sharpe_ratio"] =
      ratio_or_null(t.session_sharpe_ratio, t.session_sharpe_ratio_available);

  // The CSV row carries the portfolio's own profit figures, not the session-adjusted ones.
  Json row = Json::object();
  row["total_return_pct"] = t.total_return_pct;
  row["daily_return_pct"] = t.daily_return_pct;
  row["session_return_pct"] = t.session_return_pct;
  row["cumulative_return_pct"] = t.cumulative_return_pct;
  row["unrealized_pnl"] = f.positions.total_unrealized_pnl;
  row["realized_pnl"] = f.summary.realized_pnl;
  row["sharpe_ratio"] = ratio_or_null(t.sharpe_ratio, t.sharpe_ratio_available);
  row["session_sharpe_ratio"] =
      ratio_or_null(t.session_sharpe_ratio, t.session_sharpe_ratio_available);
  row["sortino_ratio"] = ratio_or_null(t.sortino_ratio, t.sortino_ratio_available);
  row["max_drawdown_pct"] = t.max_drawdown_pct;
  row["volatility_pct"] = ratio_or_null(t.volatility_pct, t.volatility_available);
  row["win_loss_ratio"] = ratio_or_null(t.win_loss_ratio, t.win_loss_ratio_available);
  row["exposure_pct"] = t.exposure_pct;
  row["turnover_pct"] = t.turnover_pct;

  steps.run("write the metrics row", [&] {
    e.csv_writer->write_metrics(metrics_table::MetricsRow{
        .timestamp = w.cycle_end,
        .equity = f.equity,
        .cash = cash,
        .positions_value = f.positions.total_market_value,
        .metrics = row,
        .total_fees = w.cycle_commission_total,
        .avg_slippage_bps = f.avg_slippage_bps,
        .positions_snapshot = f.positions.rows});
  });
  for (const Json& trade : w.cycle_trades) {
    steps.run("write a trade row", [&] {
      const double executed = number_or(trade, "price_executed", 0.0);
      const std::optional<double> slippage_value =
          trade.contains("slippage_value") && trade["slippage_value"].is_number()
              ? std::optional<double>(trade["slippage_value"].get<double>())
              : std::nullopt;
      e.csv_writer->write_trade(metrics_table::TradeRow{
          .timestamp = w.cycle_end,
          .symbol = text_or(trade, "symbol", ""),
          .side = text_or(trade, "side", ""),
          .quantity = integer_or(trade, "quantity", 0),
          .price = executed != 0.0 ? executed : number_or(trade, "price", 0.0),
          .realized_pnl = number_or(trade, "pnl_realized", 0.0),
          .cash_after = cash,
          .equity_after = f.equity,
          .slippage_value = slippage_value});
    });
  }
  steps.run("write the position rows",
            [&] { e.csv_writer->write_positions(w.cycle_end, f.positions.rows, prices_json(w)); });
  metrics["positions"] = f.positions.rows;

  Json log_payload = Json::object();
  log_payload["metrics"] = metrics;
  log_payload["positions"] = f.positions.rows;
  log_payload["prices"] = prices_json(w);
  log_payload["total_fees"] = w.cycle_commission_total;
  log_payload["avg_slippage_bps"] = f.avg_slippage_bps;
  log_payload["realized_pnl"] = f.summary_display.realized_pnl;
  log_payload["unrealized_pnl"] = f.summary_display.unrealized_pnl;
  log_payload["equity"] = f.equity;
  log_payload["cash"] = cash;
  log_payload["positions_value"] = f.positions.total_market_value;
  log_payload["joined_mid_session"] = e._joined_mid_session;

  const Json recent_trades = e._get_recent_trades();
  // The console report is for the operator only: when it fails the cycle is still published
  // and still counts as done.
  try {
    e._log_metrics(log_payload, w.cycle_end, w.options.warm_start, recent_trades);
  } catch (const std::exception& error) {
    log_line(fmt::format("Cycle {} could not print the cycle report: {}",
                         w.cycle_end.isoformat(' '), error.what()));
  }
  steps.run("publish the cycle", [&] {
    e._publish_cycle(w.cycle_end, metrics, w.prices, w.cycle_trades, w.batch_reports,
                     PublishCycleOptions{.total_fees = w.cycle_commission_total,
                                         .avg_slippage_bps = f.avg_slippage_bps,
                                         .recent_trades = recent_trades});
  });
}

// Trade-logger price lines, throttled per symbol (first price, quantity change, a move of
// the price or of the unrealised profit past its threshold).
void log_price_updates(TradingEngine& e, const CycleWork& w, const PortfolioSummary& summary,
                       double equity) {
  std::map<std::string, std::int64_t> qty_of;
  std::map<std::string, double> avg_cost_of;
  for (const auto& p : summary.positions) {
    qty_of[p.symbol] = p.qty;
    avg_cost_of[p.symbol] = p.avg_cost;
  }
  for (const auto& symbol : w.price_order) {
    const double price = w.prices.at(symbol);
    const auto q = qty_of.find(symbol);
    const std::int64_t qty = q != qty_of.end() ? q->second : 0;
    const auto a = avg_cost_of.find(symbol);
    const double avg_cost = a != avg_cost_of.end() ? a->second : price;
    const double unrealized = qty != 0 ? (price - avg_cost) * static_cast<double>(qty) : 0.0;

    const auto logged = e._last_logged_price.find(symbol);
    const std::optional<double> last_logged =
        logged != e._last_logged_price.end() ? std::optional<double>(logged->second)
                                             : std::nullopt;
    double change_pct = 100.0;
    if (last_logged) {
      change_pct = *last_logged != 0.0
                       ? std::abs((price - *last_logged) / *last_logged) * 100.0
                       : std::numeric_limits<double>::infinity();
    }
    const auto u = e._last_logged_unrealized.find(symbol);
    const double previous_unrealized = u != e._last_logged_unrealized.end() ? u->second : 0.0;
    const double unrealized_delta = std::abs(unrealized - previous_unrealized);
    const auto lq = e._last_logged_qty.find(symbol);
    const bool qty_changed = lq == e._last_logged_qty.end() || lq->second != qty;

    if (!last_logged || qty_changed || change_pct >= e._price_log_threshold_pct ||
        unrealized_delta >= e._unrealized_log_threshold) {
      // The old price is the one last written for the symbol, so consecutive lines chain.
      e._paper_logger->log_price_update(platform::trade_logger::PriceUpdateEntry{
          .timestamp = w.cycle_end,
          .symbol = symbol,
          .old_price = last_logged,
          .new_price = price,
          .position_qty = qty,
          .unrealized_pnl = unrealized,
          .equity = equity});
      e._last_logged_price[symbol] = price;
      e._last_logged_unrealized[symbol] = unrealized;
      e._last_logged_qty[symbol] = qty;
    }
    e._last_seen_price[symbol] = price;
  }
}

void close_without_prices(TradingEngine& e, const CycleWork& w) {
  PortfolioSummary summary = e.portfolio->get_summary(w.prices);
  const PositionsSnapshot snap = e._build_positions_snapshot(summary.positions, w.prices);
  const double equity = summary.cash + snap.total_market_value;
  summary.unrealized_pnl = snap.total_unrealized_pnl;
  summary.equity = equity;
  if (e._paper_logger) {
    e._paper_logger->log_portfolio_snapshot(platform::trade_logger::PortfolioSnapshotEntry{
        .timestamp = w.cycle_end,
        .cash = summary.cash,
        .positions_value = snap.total_market_value,
        .equity = summary.equity,
        .realized_pnl = summary.realized_pnl,
        .unrealized_pnl = summary.unrealized_pnl});
  }
  e._log_system_event("price_missing", "No prices available for cycle", "warning",
                      Json{{"cycle_end", w.cycle_end.isoformat()}});
  if (w.options.telemetry) e._publish_snapshot(w.cycle_end, "no_prices");
  e._last_cycle_close = w.cycle_end;
}

void close_cycle(TradingEngine& e, const CycleWork& w) {
  if (w.prices.empty()) {
    close_without_prices(e, w);
    return;
  }
  e.portfolio->revalue_and_snapshot(w.cycle_end, w.prices);
  const auto computed = platform::portfolio_metrics::compute_portfolio_metrics(
      *e.portfolio, platform::portfolio_metrics::PortfolioMetricsOptions{
                        .timestamp = w.cycle_end,
                        .latest_prices = w.prices,
                        .initial_capital = e._initial_capital});
  CycleFigures f;
  f.avg_slippage_bps = w.slippage_qty_total != 0
                           ? w.slippage_weighted_sum / static_cast<double>(w.slippage_qty_total)
                           : 0.0;
  e.metrics_history.push_back(computed.to_json());
  if (w.options.warm_start) ++e._warm_start_cycles;
  // The stored entry is completed in place below; nothing else appends to the history
  // while a cycle runs, so the reference stays valid.
  Json& metrics = e.metrics_history.back();
  metrics["total_fees"] = w.cycle_commission_total;
  metrics["avg_slippage_bps"] = f.avg_slippage_bps;

  f.summary = e.portfolio->get_summary(w.prices);
  f.positions = e._build_positions_snapshot(f.summary.positions, w.prices);
  f.equity = f.summary.cash + f.positions.total_market_value;
  const bool session_baseline = e.config->reset_session_metrics_on_warm_start &&
                                e._metrics_baseline.is_object() && !e._metrics_baseline.empty();
  const double base_unrealized = number_or(e._metrics_baseline, "unrealized_pnl", 0.0);
  const double base_realized = number_or(e._metrics_baseline, "realized_pnl", 0.0);
  f.summary.unrealized_pnl = f.positions.total_unrealized_pnl;
  f.summary.equity = f.equity;
  f.summary_display = f.summary;
  if (session_baseline) {
    f.summary_display.unrealized_pnl = f.positions.total_unrealized_pnl - base_unrealized;
    f.summary_display.realized_pnl = f.summary.realized_pnl - base_realized;
  }

  // Construction sets both baselines; a zero one measures against the cycle's own equity.
  const double session_base = e._session_start_equity != 0.0 ? e._session_start_equity : f.equity;
  const double cumulative_base = e._initial_equity != 0.0 ? e._initial_equity : f.equity;
  f.session_return_pct =
      session_base != 0.0 ? (f.equity - session_base) / session_base * 100.0 : 0.0;
  f.cumulative_return_pct =
      cumulative_base != 0.0 ? (f.equity - cumulative_base) / cumulative_base * 100.0 : 0.0;
  metrics["session_return_pct"] = common::numbers::round_half_even(f.session_return_pct, 2);
  metrics["cumulative_return_pct"] = common::numbers::round_half_even(f.cumulative_return_pct, 2);
  metrics["realized_pnl"] = f.summary_display.realized_pnl;
  metrics["unrealized_pnl"] = f.summary_display.unrealized_pnl;

  RecordSteps steps(w.cycle_end);
  if (w.options.telemetry && !w.options.warm_start) {
    steps.run("save the paper account", [&] { e.save_paper_account(f.summary); });
  }
  if (e._paper_logger) {
    steps.run("log price updates", [&] { log_price_updates(e, w, f.summary, f.equity); });
    steps.run("log the portfolio snapshot", [&] {
      e._paper_logger->log_portfolio_snapshot(platform::trade_logger::PortfolioSnapshotEntry{
          .timestamp = w.cycle_end,
          .cash = f.summary_display.cash,
          .positions_value = f.positions.total_market_value,
          .equity = f.summary_display.equity,
          .realized_pnl = f.summary_display.realized_pnl,
          .unrealized_pnl = f.summary_display.unrealized_pnl});
    });
  }
  if (w.options.telemetry) report_cycle(e, w, metrics, f, steps);
  steps.rethrow_first_failure();
  e._last_cycle_close = w.cycle_end;
}

}  // namespace

common::async::Awaitable<void> TradingEngine::_process_cycle(const DateTime& cycle_end,
                                                             const ProcessCycleOptions& options) {
  if (_using_websocket && _trading_mode == TradingMode::LIVE) {
    throw std::runtime_error(
        "_process_cycle() should not be called in WebSocket LIVE mode. Strategy execution "
        "happens via _on_websocket_bar_close() callback.");
  }
  if (!_session_start) co_return;
  if (!_last_cycle_close) _last_cycle_close = _session_start;

  // The cycle's own copies of the arguments: the caller's may not outlive a suspension.
  CycleWork w{.cycle_start = *_last_cycle_close, .cycle_end = cycle_end, .options = options};
  const PortfolioSummary start = portfolio->get_summary();
  for (const auto& p : start.positions) w.positions[p.symbol] = p.qty;
  w.cash_bucket["value"] = start.cash;

  for (const auto& symbol : symbols) {
    std::optional<std::string> failure;
    try {
      co_await process_symbol(*this, w, symbol);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      log_symbol_failure(symbol, w, failure->c_str());
      w.batch_reports.push_back(error_row(symbol, w, *failure));
    }
  }
  co_await process_waiting_symbols(*this, w);
  close_cycle(*this, w);
}

}  // namespace stelvo::trader_core::execution::cycle_engine
