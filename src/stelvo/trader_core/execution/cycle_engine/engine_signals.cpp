// Signals of the batch cycle: window summaries and the VWAP bias, signal formation with its
// execution decision and sizing, the backend's queued orders, the engine's own queue of
// signals waiting for the open and its persistence hooks.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/batch_records.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"
#include "stelvo/trader_core/execution/signal_store.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

using platform::engine_utils::log_line;

namespace {

// Smallest divisor of the sizing rule: a zero or negative price sizes as if it were this.
constexpr double kMinSizingPrice = 0.000001;

// Prints the fields of the time as they stand, zero-padded (hour 9 reads 09), with no zone
// conversion, offset or fraction of a second.
std::string wall_clock_text(const DateTime& when) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", when.year(), when.month(), when.day(),
                     when.hour(), when.minute(), when.second());
}

// The fifteen keys every batch summary starts with, in their frozen order.
Json base_summary(const std::string& symbol, const DateTime& cycle_start, const DateTime& cycle_end,
                  const char* status, const char* note) {
  Json s = Json::object();
  s["symbol"] = symbol;
  s["window_start"] = cycle_start.isoformat();
  s["window_end"] = cycle_end.isoformat();
  s["status"] = status;
  s["bias"] = "NEUTRAL";
  s["delta_pct"] = 0.0;
  s["total_volume"] = 0.0;
  s["trades"] = 0;
  // The prices start as null, not 0, so that an unknown price can be told from a real number;
  // volume and trade count are true zeros at this point.
  s["vwap"] = nullptr;
  s["strategy_signal"] = "HOLD";
  s["execution_side"] = "HOLD";
  s["executed_qty"] = 0;
  s["execution_price"] = nullptr;
  s["note"] = note;
  s["last_price"] = nullptr;
  return s;
}

}  // namespace

// ---- Window summary and VWAP bias ----

Json TradingEngine::_summarize_empty_batch(const std::string& symbol, const DateTime& cycle_start,
                                           const DateTime& cycle_end) {
  return base_summary(symbol, cycle_start, cycle_end, "no_data", "no trades in window");
}

// Sums the window into a VWAP and reads the bias from its move against the symbol's previous one.
// Each call with trades also replaces that reference in _last_vwap, so summarizing the same window
// twice is not neutral: the second call compares the VWAP with itself and finds a move of 0.
Json TradingEngine::_summarize_batch(const std::string& symbol, const IntradayFrame& batch_df,
                                     const DateTime& cycle_start, const DateTime& cycle_end) {
  Json summary = base_summary(symbol, cycle_start, cycle_end, "ok", "");
  if (batch_df.empty()) {
    // An empty frame leaves _last_vwap untouched, so the next window with trades is still compared
    // with the last real VWAP.
    summary["status"] = "no_trades";
    return summary;
  }
  // The loop reads price and volume with one index, and front() and back() need at least one row,
  // so the emptiness test and this check come first.
  batch_df.check_shape();
  double volume = 0.0;
  double notional = 0.0;
  for (std::size_t i = 0; i < batch_df.size(); ++i) {
    const double p = batch_df.price[i];
    const double v = batch_df.volume[i];
    // A single NaN added to a sum would turn the whole sum into NaN, so unknown values are left
    // out. For 100 shares at 10 and 300 at 12, notional is 4600 and volume 400, which gives a VWAP
    // of 11.5.
    if (!std::isnan(v)) volume += v;
    if (!std::isnan(p) && !std::isnan(v)) notional += p * v;
  }
  const double first_price = batch_df.price.front();
  const double last_price = batch_df.price.back();
  // Without volume there is nothing to divide by, and the last price stands in for the average.
  const double vwap = volume > 0.0 ? notional / volume : last_price;

  double delta_pct = 0.0;
  const auto previous = _last_vwap.find(symbol);
  // The move is measured against the previous VWAP when there is a nonzero one: from 50 to 50.5 is
  // 1.0 percent. A symbol's first window falls back to the move from its first to its last price.
  // Both branches rule out a zero divisor, and if neither applies the move stays 0.
  if (previous != _last_vwap.end() && previous->second != 0.0) {
    delta_pct = (vwap - previous->second) / previous->second * 100.0;
  } else if (first_price != 0.0) {
    delta_pct = (last_price - first_price) / first_price * 100.0;
  }
  const double threshold = config->bias_threshold_pct;
  // The comparisons are strict, so a move of exactly the threshold is NEUTRAL. A NaN move fails
  // both of them and is NEUTRAL too.
  const char* bias = delta_pct > threshold ? "BUY" : delta_pct < -threshold ? "SELL" : "NEUTRAL";
  // Must come after delta_pct is computed, or the window would be compared with itself.
  _last_vwap[symbol] = vwap;

  summary["bias"] = bias;
  summary["delta_pct"] = delta_pct;
  summary["total_volume"] = volume;
  summary["trades"] = static_cast<std::int64_t>(batch_df.size());
  summary["vwap"] = vwap;
  // This key is not part of base_summary, so summaries of windows without trades do not have it.
  summary["first_price"] = first_price;
  summary["last_price"] = last_price;
  return summary;
}

// ---- Signal formation, execution decision and sizing ----

std::pair<std::optional<SignalSnapshot>, Json> TradingEngine::_build_signal_snapshot(
    const std::string& symbol, const IntradayFrame& df_full, const DateTime& cycle_end) {
  // Returning here keeps the strategy from being asked about an empty window and guarantees that
  // price.back() below has an element. The status is "no_data", unlike the "no_trades" that
  // _summarize_batch gives for an empty frame.
  if (df_full.empty()) {
    return {std::nullopt, _summarize_empty_batch(symbol, cycle_end - _cycle_delta, cycle_end)};
  }
  // The summary is made before the strategy is asked because a strategy failure is recorded in it.
  // The symbol's VWAP reference therefore moves on even when no signal is formed.
  Json summary = _summarize_signal_window(symbol, df_full, cycle_end);
  const std::optional<std::string> signal = _ask_strategy_signal(symbol, df_full, summary);
  if (!signal) return {std::nullopt, summary};
  return _form_signal_snapshot(symbol, std::move(summary), *signal, df_full.price.back(),
                               cycle_end);
}

// The window runs from the session start if one is set, otherwise from one cycle length before
// cycle_end. These times only label the summary: every row of df_full is counted, whatever its
// time.
Json TradingEngine::_summarize_signal_window(const std::string& symbol,
                                             const IntradayFrame& df_full,
                                             const DateTime& cycle_end) {
  const DateTime cycle_start = _session_start ? *_session_start : cycle_end - _cycle_delta;
  Json summary = _summarize_batch(symbol, df_full, cycle_start, cycle_end);
  summary["window_start"] = cycle_start.isoformat();
  summary["window_end"] = cycle_end.isoformat();
  return summary;
}

// An empty result means that the strategy failed, and the caller stops there. A strategy that
// answers "HOLD" returns that text instead, and _decide_execution may still trade on the bias.
std::optional<std::string> TradingEngine::_ask_strategy_signal(const std::string& symbol,
                                                               const IntradayFrame& df_full,
                                                               Json& summary) {
  try {
    // A missing strategy is thrown inside the try block, so it is logged and noted in the same way
    // as an error raised by the strategy itself.
    if (!strategy) throw std::runtime_error("the engine holds no strategy");
    const Zone zone = _local_tz ? *_local_tz : platform::engine_utils::exchange_zone();
    return strategy->generate_signal(symbol, platform::frames::to_bar_frame(df_full, zone));
  } catch (const std::exception& e) {
    const std::string text = fmt::format("Strategy error for {}: {}", symbol, e.what());
    log_line(text);
    _log_system_event("strategy_error", text, "error", Json{{"symbol", symbol}});
    // Only the note and the two decision fields are set; bias, VWAP and volume keep the figures of
    // the window.
    summary["note"] = "strategy_error";
    summary["execution_side"] = "HOLD";
    summary["strategy_signal"] = "HOLD";
    return std::nullopt;
  }
}

// Works in a fixed order: choose the side, check the price, then size the order. Each early return
// gives no snapshot but still returns the summary, with execution_side "HOLD", a note that says
// why, and strategy_signal as the strategy gave it.
std::pair<std::optional<SignalSnapshot>, Json> TradingEngine::_form_signal_snapshot(
    const std::string& symbol, Json summary, const std::string& signal, double last_price,
    const DateTime& cycle_end) {
  summary["strategy_signal"] = signal;

  // This call also writes the note into the summary, which the snapshot copies further down; the
  // price checks replace it with "invalid_price" when they refuse.
  const std::optional<std::string> side = _decide_execution(summary, signal);
  summary["execution_side"] = side ? *side : "HOLD";
  if (!side) return {std::nullopt, summary};

  // A price that cannot be traded at would size an absurd order (the sizing floor turns 0
  // into 10^11 shares), so such a window forms no signal.
  if (!std::isfinite(last_price) || last_price <= 0.0) {
    log_line(fmt::format("[{}] Skipping {} signal: last trade price {} is not a positive number.",
                         symbol, *side, last_price));
    summary["note"] = "invalid_price";
    summary["execution_side"] = "HOLD";
    return {std::nullopt, summary};
  }
  // A price far from the symbol's market level, or one that waits for confirmation, would
  // size and fill an order at a price that never traded.
  if (!price_tradable(symbol, last_price)) {
    log_line(fmt::format("[{}] Skipping {} signal: last trade price {} is not confirmed near the market.",
                         common::text::escaped(symbol), *side, common::numbers::repr(last_price)));
    summary["note"] = "invalid_price";
    summary["execution_side"] = "HOLD";
    return {std::nullopt, summary};
  }
  const double summary_vwap = number_or(summary, "vwap", 0.0);
  // A VWAP of 0 counts as unknown, and the last trade price is used as the reference instead.
  const double reference_vwap = summary_vwap != 0.0 ? summary_vwap : last_price;
  const std::int64_t target_qty = _position_size_for(last_price);

  // The snapshot has no signal_id yet; _save_signal_to_queue fills it in. generated_at is the end
  // of the window, and the age of a queued signal is counted from it at the open.
  SignalSnapshot snapshot{.symbol = symbol,
                          .side = *side,
                          .strategy_signal = signal,
                          .bias = text_or(summary, "bias", "NEUTRAL"),
                          .generated_at = cycle_end,
                          .signal_price = last_price,
                          .vwap = reference_vwap,
                          .target_qty = target_qty,
                          .note = text_or(summary, "note", ""),
                          .delta_pct = number_or(summary, "delta_pct", 0.0),
                          .batch_label = _format_local_time(cycle_end)};
  // These two keys are added only once a signal is formed, so a refused window does not carry
  // them.
  summary["target_qty"] = target_qty;
  summary["signal_price"] = last_price;
  return {std::move(snapshot), std::move(summary)};
}

// The bias outranks the strategy: the strategy's side is used only when the bias is NEUTRAL. With
// bias SELL and signal BUY the result is SELL, noted as "bias overrode strategy (BUY)". An empty
// result means no trade.
std::optional<std::string> TradingEngine::_decide_execution(Json& summary,
                                                            const std::string& signal) {
  const double volume = number_or(summary, "total_volume", 0.0);
  const std::string bias = text_or(summary, "bias", "NEUTRAL");
  const bool directional = signal == "BUY" || signal == "SELL";
  std::optional<std::string> side;
  std::string note;
  // Tested first, so a window without volume never trades, even if bias and strategy agree.
  if (volume <= 0.0) {
    note = "zero volume";
  } else if (bias == "NEUTRAL") {
    // Only "BUY" and "SELL" count as directions; with a neutral bias any other text, "HOLD"
    // included, leaves the side empty.
    if (directional) side = signal;
    note = directional ? "strategy-driven trade" : "neutral bias";
  } else if (signal == bias) {
    side = bias;
    note = "bias aligned with strategy";
  } else if (signal == "HOLD") {
    side = bias;
    note = "bias-driven trade";
  } else {
    side = bias;
    note = "bias overrode strategy (" + signal + ")";
  }
  summary["note"] = note;
  return side;
}

// Divides the notional by the price and rounds down to whole lots, but never below one lot. With
// lots of 10, a notional of 10000 at price 33 gives 303 shares and so 300, while a notional of 100
// gives 3, then 0, and is raised to 10. That minimum can cost more than the notional.
std::int64_t TradingEngine::_position_size_for(double price) {
  // NaN compares false with the price floor below and would become the divisor, so it is refused
  // here with a message that names the price.
  if (std::isnan(price)) {
    throw std::invalid_argument("Cannot size a position at price nan: the price must be a number");
  }
  // With capital_allocation set, the notional follows the current equity: 0.1 of an equity of
  // 50000 is 5000. Otherwise it is the fixed position_notional.
  const double notional = config->capital_allocation
                              ? portfolio->get_summary().equity * *config->capital_allocation
                              : config->position_notional;
  // A min_lot of 0 or less becomes 1, which also keeps the integer division below from dividing by
  // zero.
  const std::int64_t block = config->min_lot > 1 ? config->min_lot : 1;
  const double divisor = price < kMinSizingPrice ? kMinSizingPrice : price;
  const double shares = std::floor(notional / divisor);
  // 2^63 is exactly representable; anything at or past it (or NaN) has no integer form.
  if (!(std::abs(shares) < 9223372036854775808.0)) {
    throw std::invalid_argument(fmt::format(
        "Position size for notional {} at price {} is not a whole number of shares",
        notional, price));
  }
  // The integer division drops the remainder, and multiplying back gives a whole number of lots.
  // The cast needs the range check above, because converting an out-of-range double to an integer
  // is undefined behaviour.
  const std::int64_t quantity = (static_cast<std::int64_t>(shares) / block) * block;
  return quantity > block ? quantity : block;
}

// Price, time, VWAP and note are left out on purpose of the comparison, so a signal that repeats
// at a new price still counts as equal as long as its quantity is the same.
bool TradingEngine::_signals_equal(const SignalSnapshot& a, const SignalSnapshot& b) {
  return a.side == b.side && a.strategy_signal == b.strategy_signal && a.target_qty == b.target_qty;
}

// ---- Backend-queued orders ----

void TradingEngine::_process_backend_queued_orders(const Json& queued_orders,
                                                   const DateTime& /*now*/) {
  // This method only reports: it places no order and does not touch _queued_signals. Anything
  // other than a non-empty list counts as no orders.
  if (!queued_orders.is_array() || queued_orders.empty()) return;
  log_line(fmt::format("ℹ️ Found {} queued order(s) from backend:", queued_orders.size()));
  for (const Json& order : queued_orders) {
    // A malformed entry ends the listing with an exception; the orders before it have already been
    // printed.
    if (!order.is_object()) {
      throw std::invalid_argument(fmt::format("A queued backend order is {}, not a record",
                                              printable_text(common::json::dump_lenient(order))));
    }
    // The fallback is used only when the key is absent; a key that is present with a null value is
    // printed from that null.
    const auto field = [&order](const char* key, const Json& fallback) {
      const auto it = order.find(key);
      return plain_text(it == order.end() ? fallback : *it);
    };
    log_line(fmt::format("  - {} {} {} (scheduled for {})", field("side", "UNKNOWN"),
                         field("quantity", 0), field("symbol", "UNKNOWN"),
                         field("submission_time", "unknown")));
  }
  log_line("✓ Backend will auto-execute these orders when market opens");
  log_line("✓ SDK will sync executions and create positions afterward");
}

// ---- Queued signals at the open ----

namespace {

// Outcome of bringing a queued signal's price up to date.
enum class PriceRefresh { ready, skipped };

// A fill at a zero, negative or undefined price would book nonsense; such a signal waits.
bool usable_price(const std::string& symbol, double price) {
  if (std::isfinite(price) && price > 0.0) return true;
  log_line(fmt::format("[{}] Price {} is not a positive number; queued signal skipped.", symbol,
                       price));
  return false;
}

}  // namespace

// Runs each waiting signal once: refresh its price, execute it, note the outcome, then let
// settle() update queue and store together. A signal that was executed, with or without a fill,
// leaves the queue; one without a usable price, or whose execution threw, stays for a later call.
void TradingEngine::_process_queued_signals(const DateTime& now) {
  if (_queued_signals.empty()) return;
  log_line(fmt::format("Processing {} queued signal(s) from previous session...",
                       _queued_signals.size()));

  // Positions and cash are read once, before the loop, and the same two objects are passed to
  // every _execute_signal call of this pass.
  const PortfolioSummary summary = portfolio->get_summary();
  std::map<std::string, std::int64_t> positions;
  for (const auto& p : summary.positions) positions[p.symbol] = p.qty;
  std::map<std::string, double> cash_bucket{{"value", summary.cash}};

  struct Done {
    std::size_t index;
    bool traded;
    std::string reason;  // why nothing was traded, for the signal store
  };
  std::vector<Done> processed;
  std::vector<Done> failed;  // signals that can never be processed

  const auto unconfirmed = [](const std::string& symbol, double price) {
    log_line(fmt::format("[{}] Price {} is not confirmed near the market; queued signal skipped.",
                         common::text::escaped(symbol), common::numbers::repr(price)));
    return PriceRefresh::skipped;
  };
  // Makes sure that _last_seen_price has an entry for the symbol, from the live service or from
  // loaded history. A fetched price is stored only after it has passed the checks, so a refused
  // one cannot be picked up by the next signal for the same symbol.
  const auto refresh_price = [&](const std::string& symbol) -> PriceRefresh {
    // A price already seen is accepted without fetching or checking it here, which is why the loop
    // calls usable_price again.
    if (_last_seen_price.contains(symbol)) return PriceRefresh::ready;
    if (_using_websocket) {
      // Price lookup is an optional ability of the service, so it is asked for at run time; a
      // service without it yields a null pointer and the signal is skipped.
      auto* prices = dynamic_cast<platform::data_service::HasLatestPrice*>(service.get());
      if (prices == nullptr) {
        log_line(fmt::format("[{}] WebSocket service does not provide price lookup. Skipping.",
                             symbol));
        return PriceRefresh::skipped;
      }
      const std::optional<double> latest = prices->get_latest_price(symbol);
      if (!latest || *latest == 0.0) {
        log_line(fmt::format("[{}] No WebSocket price available for queued signal. Skipping.",
                             symbol));
        return PriceRefresh::skipped;
      }
      if (!usable_price(symbol, *latest)) return PriceRefresh::skipped;
      if (!price_tradable(symbol, *latest)) return unconfirmed(symbol, *latest);
      _last_seen_price[symbol] = *latest;
      return PriceRefresh::ready;
    }
    try {
      const IntradayFrame history = _load_symbol_history(
          symbol, LoadHistoryOptions{.up_to = now, .use_cache = false, .publish = false});
      if (history.empty()) {
        log_line(fmt::format("[{}] No data available for queued signal. Skipping.", symbol));
        return PriceRefresh::skipped;
      }
      if (!usable_price(symbol, history.price.back())) return PriceRefresh::skipped;
      // The median of the loaded history is passed along as a measure for judging its last price.
      if (!admit_price(symbol, history.price.back(), now, window_median(history))) {
        return unconfirmed(symbol, history.price.back());
      }
      _last_seen_price[symbol] = history.price.back();
    } catch (const std::exception& e) {
      log_line(fmt::format("[{}] Error loading data for queued signal: {}. Skipping.", symbol,
                           e.what()));
      // A failed load costs only this signal its turn; it stays queued and the loop goes on.
      return PriceRefresh::skipped;
    }
    return PriceRefresh::ready;
  };

  // Removes the finished signals from the queue and then records each outcome in the store. It
  // runs once per call, on either the normal or the failure path, after the loop has stopped using
  // the indices.
  const auto settle = [&]() {
    // Signals leave the queue in one pass; indices refer to the list as it was during the loop.
    std::vector<bool> leave(_queued_signals.size(), false);
    std::vector<std::pair<std::optional<std::string>, Done>> marks;
    for (const auto* list : {&processed, &failed}) {
      for (const Done& d : *list) {
        leave[d.index] = true;
        // The id is copied now because the queue is replaced below, after which the index no
        // longer points to this signal.
        marks.emplace_back(_queued_signals[d.index].signal_id, d);
      }
    }
    std::vector<SignalSnapshot> kept;
    for (std::size_t i = 0; i < _queued_signals.size(); ++i) {
      // The signals that stay keep their order: if 0 and 2 of four are finished, 1 and 3 remain.
      if (!leave[i]) kept.push_back(std::move(_queued_signals[i]));
    }
    // The queue is replaced before the store is called, so an error from the store cannot leave a
    // finished signal in memory to be executed again.
    _queued_signals = std::move(kept);
    for (const auto& [id, d] : marks) {
      // A signal without an id has no row known in the store, so there is nothing to mark.
      if (!id || id->empty()) continue;
      if (!signal_store) {
        throw std::runtime_error(fmt::format(
            "Queued signal {} came from the signal store, but the engine holds none", *id));
      }
      // A fill that traded nothing must not read as executed: the store keeps why it failed.
      if (d.traded) {
        signal_store->mark_executed(*id, now);
      } else {
        signal_store->mark_failed(*id, d.reason);
      }
    }
  };

  try {
    for (std::size_t i = 0; i < _queued_signals.size(); ++i) {
      SignalSnapshot& signal = _queued_signals[i];
      const std::string symbol = signal.symbol;
      double hours = 0.0;
      try {
        hours = std::chrono::duration<double>(now - signal.generated_at).count() / 3600.0;
      } catch (const std::invalid_argument& e) {
        // One stored signal with a time of another kind (naive against aware) must not
        // keep the rest of the queue from the open.
        const std::string reason =
            fmt::format("generated_at {} cannot be compared with {}",
                        signal.generated_at.isoformat(), now.isoformat());
        log_line(fmt::format("[{}] Queued signal {}; marking it failed.", symbol, reason));
        failed.push_back({i, false, reason});
        continue;
      }
      // Age only causes a warning; the signal is still executed. 90000 seconds are 25.0 hours and
      // warn, while exactly 24 hours do not.
      if (hours > 24.0) {
        log_line(fmt::format("[{}] Warning: Signal is {:.1f} hours old (generated at {})", symbol,
                             hours, wall_clock_text(signal.generated_at)));
      }
      try {
        // A skipped signal enters neither list, and that is what keeps it in the queue.
        if (refresh_price(symbol) == PriceRefresh::skipped) continue;
        const auto seen = _last_seen_price.find(symbol);
        const double price = seen != _last_seen_price.end() ? seen->second : signal.signal_price;
        if (!usable_price(symbol, price)) continue;
        // Written into the queue entry itself: if _execute_signal then throws, the signal stays
        // queued with this price and time, and its age is counted from this attempt.
        signal.signal_price = price;
        signal.generated_at = now;

        // No window was summarized for this signal, so volume, trades and move are zero, and bias
        // and VWAP are those stored when it was formed.
        Json batch = Json::object();
        batch["symbol"] = symbol;
        batch["window_start"] = now.isoformat();
        batch["window_end"] = now.isoformat();
        batch["status"] = "executing_queued";
        batch["bias"] = signal.bias;
        batch["delta_pct"] = 0.0;
        batch["total_volume"] = 0.0;
        batch["trades"] = 0;
        batch["vwap"] = signal.vwap;
        batch["strategy_signal"] = signal.strategy_signal;
        batch["execution_side"] =
            signal.side && !signal.side->empty() ? *signal.side : std::string("HOLD");

        const Json result = _execute_signal(signal, batch, now, positions, cash_bucket);
        const Json trade = result.is_object() ? result.value("trade", Json()) : Json();
        // A null or empty trade record means that the execution ran through without a fill.
        const bool traded = !trade.is_null() && !trade.empty();
        // The summary in the result is preferred because it can hold the executed quantity and the
        // note; the batch built above has neither key.
        const Json& filled = result.is_object() && result.contains("summary")
                                 ? result["summary"]
                                 : batch;
        if (traded) {
          const std::string side = signal.side.value_or("None");
          log_line(fmt::format("[{}] Queued {} signal executed successfully.", symbol, side));
          _log_system_event(
              "queued_signal_executed", fmt::format("{} queued {} signal executed", symbol, side),
              "info",
              Json{{"symbol", symbol},
                   {"side", signal.side ? Json(*signal.side) : Json()},
                   {"qty", filled.value("executed_qty", Json(0))}});
        }
        // Listed as processed even without a fill, so it is not tried again; settle() then marks
        // it failed with the note, or with "no trade" when there is none.
        processed.push_back({i, traded, traded ? "" : text_or(filled, "note", "no trade")});
      } catch (const std::exception& e) {
        log_line(fmt::format("Error processing queued signal for {}: {}. Continuing...", symbol,
                             e.what()));
      }
    }
  } catch (...) {
    // Signals filled before the failure leave the queue, so a later call cannot fill them twice.
    settle();
    throw;
  }
  settle();
  if (!processed.empty()) {
    log_line(fmt::format("Processed {} queued signal(s).", processed.size()));
  }
}

// ---- Signal persistence hooks ----

void TradingEngine::_save_signal_to_queue(SignalSnapshot& snapshot) {
  // On success the store's id is written into the caller's snapshot, which lets settle() mark the
  // right row later. On failure the error is only logged, and the snapshot goes on without a new
  // id.
  try {
    if (!signal_store) throw std::runtime_error("the engine holds no signal store");
    snapshot.signal_id = signal_store->enqueue_signal(signal_store::NewSignal{
        .symbol = snapshot.symbol,
        .side = snapshot.side,
        .strategy_signal = snapshot.strategy_signal,
        .bias = snapshot.bias,
        .generated_at = snapshot.generated_at,
        .signal_price = snapshot.signal_price,
        .vwap = snapshot.vwap,
        .target_qty = snapshot.target_qty,
        .note = snapshot.note,
        .delta_pct = snapshot.delta_pct,
        .batch_label = snapshot.batch_label});
  } catch (const std::exception& e) {
    log_line(fmt::format("⚠️ Failed to save signal to persistent storage: {}", e.what()));
  }
}

// Appends to the queue without looking for ids already in it, so a second call while the rows are
// still "queued" would add the same signals twice. An error is logged and does not reach the
// caller.
void TradingEngine::_load_queued_signals_from_storage() {
  try {
    if (!signal_store) throw std::runtime_error("the engine holds no signal store");
    const auto rows = signal_store->get_queued_signals("queued");
    if (rows.empty()) return;
    log_line(fmt::format("Loading {} queued signal(s) from persistent storage...", rows.size()));
    for (const auto& row : rows) {
      SignalSnapshot snapshot{.symbol = row.symbol,
                              .side = row.side,
                              .strategy_signal = row.strategy_signal,
                              .bias = row.bias,
                              .generated_at = row.generated_at,
                              .signal_price = row.signal_price,
                              .vwap = row.vwap,
                              .target_qty = row.target_qty,
                              // A note the store kept as null reads as the empty default.
                              .note = row.note.value_or(""),
                              .delta_pct = row.delta_pct,
                              .batch_label = row.batch_label};
      // Without this id settle() would drop the signal from memory but leave its row unmarked in
      // the store.
      snapshot.signal_id = row.signal_id;
      _queued_signals.push_back(std::move(snapshot));
    }
    log_line(fmt::format("✅ Loaded {} queued signal(s) from storage", rows.size()));
  } catch (const std::exception& e) {
    log_line(fmt::format("⚠️ Failed to load queued signals from storage: {}", e.what()));
  }
}

}  // namespace stelvo::trader_core::execution::cycle_engine
