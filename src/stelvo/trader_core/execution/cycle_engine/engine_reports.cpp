// The engine's console reports: colours, the per-cycle metrics report (compact line or
// detailed block), the hourly summary, the session summary and the first trades of the day.
// Reports only read engine state; blank lines, separators and tables go straight to the
// console, content lines through the line printer.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "stelvo/platform/console.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/report_format.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"
#include "stelvo/trader_core/utils/metrics_table.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace rf = report_format;
using platform::console::print_block;
using platform::engine_utils::log_line;

namespace {

// The parentheses pick the fill constructor, 70 dashes. With braces the characters would form an
// initializer list, giving the two-character text "F-".
const std::string kRule(70, '-');
// Trades read for the hourly summary's window.
constexpr std::int64_t kTradeFetchLimit = 10000;

// `record[key]`, which the report cannot do without. Throws std::invalid_argument naming
// the key and what it was looked up in.
const Json& required(const Json& record, const char* key, std::string_view where) {
  if (!record.is_object() || !record.contains(key)) {
    throw std::invalid_argument(fmt::format("The {} has no \"{}\" entry", where, key));
  }
  // The result refers into the record passed in, so a caller may use it only while that record
  // lives unchanged.
  return record[key];
}

// A list entry that may be missing: absent, null or empty gives an empty list.
Json list_or_empty(const Json& record, const char* key) {
  // The truthiness test runs before the type check below, so a value that counts as empty gives an
  // empty list even if it is no list; other values that are not lists throw.
  if (!record.is_object() || !record.contains(key) || !rf::truthy(record[key])) {
    return Json::array();
  }
  const Json& value = record[key];
  if (!value.is_array()) {
    throw std::invalid_argument(fmt::format("The report entry \"{}\" is {}, which is not a list",
                                            key, common::json::dumps(value)));
  }
  // Returned by value, so a caller can replace or keep its rows without touching the payload or
  // the cycle record they came from.
  return value;
}

// A text entry of a record; absent and null read as the empty text.
std::string text_or_empty(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return {};
  return rf::plain_text(record[key]);
}

// The metrics the per-cycle report shows, from the payload's "metrics" value: a record of
// metrics, or a cycle record holding one under "metrics" (one level). Plain figures read 0
// when absent; the ratios read 0 when absent, null or zero; a flag is its own value when
// present and not null, else whether its ratio is present and not null.
TradeMetrics report_metrics(const Json& payload) {
  // An absent entry, or a payload that is no record, becomes an empty record, which leads to zeros
  // and dashes. An entry that is present but null stays null and is refused by the check below.
  Json m = payload.is_object() && payload.contains("metrics") ? payload["metrics"] : Json::object();
  // The inner record lives inside m, so it is copied into a temporary before m is overwritten.
  if (m.is_object() && m.contains("metrics")) m = Json(m["metrics"]);
  if (!m.is_object()) {
    throw std::invalid_argument(fmt::format(
        "The cycle report's metrics are {}, which is not a record of metrics",
        common::json::dumps(m)));
  }
  const auto plain = [&m](const char* key) { return rf::number_or(m, key, 0.0); };
  // The fallback serves an absent key only: with no session_return_pct and a daily_return_pct of
  // 1.2 the session figure is 1.2, but a session_return_pct of 0 stays 0.
  const auto first_of = [&m, &plain](const char* key, const char* fallback) {
    return m.contains(key) ? rf::number_from(m[key], key) : plain(fallback);
  };
  const auto ratio = [&m](const char* key) {
    return m.contains(key) && rf::truthy(m[key]) ? rf::number_from(m[key], key) : 0.0;
  };
  // Tells a measured zero from a missing ratio. A sharpe_ratio of 0 without its flag counts as
  // available and is shown as a number, an absent one is shown as a dash, and an explicit false
  // flag gives the dash whatever the ratio is.
  const auto flag = [&m](const char* flag_key, const char* value_key) {
    if (m.contains(flag_key) && !m[flag_key].is_null()) return rf::truthy(m[flag_key]);
    return m.contains(value_key) && !m[value_key].is_null();
  };
  // Designated initializers must follow the order in which TradeMetrics declares its fields, so a
  // new figure goes in at its declared place.
  return TradeMetrics{
      .total_return_pct = plain("total_return_pct"),
      .daily_return_pct = plain("daily_return_pct"),
      .session_return_pct = first_of("session_return_pct", "daily_return_pct"),
      .cumulative_return_pct = first_of("cumulative_return_pct", "total_return_pct"),
      .sharpe_ratio = ratio("sharpe_ratio"),
      .session_sharpe_ratio = ratio("session_sharpe_ratio"),
      .sortino_ratio = ratio("sortino_ratio"),
      .max_drawdown_pct = plain("max_drawdown_pct"),
      .volatility_pct = ratio("volatility_pct"),
      .win_loss_ratio = ratio("win_loss_ratio"),
      .exposure_pct = plain("exposure_pct"),
      .turnover_pct = plain("turnover_pct"),
      .cumulative_pnl = plain("cumulative_pnl"),
      .sharpe_ratio_available = flag("sharpe_ratio_available", "sharpe_ratio"),
      .session_sharpe_ratio_available =
          flag("session_sharpe_ratio_available", "session_sharpe_ratio"),
      .sortino_ratio_available = flag("sortino_ratio_available", "sortino_ratio"),
      .volatility_available = flag("volatility_available", "volatility_pct"),
      .win_loss_ratio_available = flag("win_loss_ratio_available", "win_loss_ratio")};
}

// A ratio that is not available prints as a dash, so that the 0 report_metrics stores for it is
// not read as a result.
std::string ratio_text(bool available, double value) {
  return available ? rf::fixed(value, 2) : "-";
}

// Rows for the report from the summary's positions when the payload brought none: long
// positions only, priced from the payload's prices or at their average cost.
Json rows_from_summary(const PortfolioSummary& summary, const Json& payload) {
  const Json prices = payload.is_object() && payload.contains("prices") &&
                              rf::truthy(payload["prices"])
                          ? payload["prices"]
                          : Json::object();
  // The rows carry the keys the position line and the table look up. No profit is stored, because
  // the table works it out from current_price and avg_cost.
  Json rows = Json::array();
  for (const auto& p : summary.positions) {
    // If every position is dropped here the result is empty, and the report goes on as if nothing
    // were held.
    if (p.qty <= 0) continue;
    // With 100 shares bought at 50, a payload price of 52 gives a market value of 5200. Without a
    // price the cost of 50 is used, giving 5000 and an unrealised profit of 0.
    const double price = prices.is_object() && prices.contains(p.symbol)
                             ? rf::number_from(prices[p.symbol], p.symbol)
                             : p.avg_cost;
    Json row = Json::object();
    row["symbol"] = p.symbol;
    row["qty"] = p.qty;
    row["avg_cost"] = p.avg_cost;
    row["current_price"] = price;
    row["market_value"] = price * static_cast<double>(p.qty);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Wraps the text in the escape code of the named colour and a closing reset, so the colour does
// not run on into later output. Without colour support the text comes back unchanged, which keeps
// escape codes out of the output.
std::string TradingEngine::_colorize(std::string_view text, std::string_view color) const {
  if (!_supports_color) return std::string(text);
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"green", "\x1b[32m"}, {"red", "\x1b[31m"},  {"yellow", "\x1b[33m"}, {"blue", "\x1b[34m"},
      {"cyan", "\x1b[36m"},  {"bold", "\x1b[1m"}, {"reset", "\x1b[0m"}};
  std::string out;
  // A name that is not in the table leaves the prefix empty: the text then comes out in the
  // current colour, still followed by the reset.
  for (const auto& [name, code] : kCodes) {
    if (name == color) {
      out = code;
      break;
    }
  }
  out.append(text);
  out.append("\x1b[0m");
  return out;
}

// ---- Per-cycle metrics report ----

void TradingEngine::_log_metrics(const Json& payload, const DateTime& cycle_end, bool warm_start,
                                 const std::optional<Json>& recent_trades) {
  // The payload is read and checked before the warm-start exit below, so metrics or positions of
  // the wrong type throw even in a warm-start cycle that prints nothing.
  const TradeMetrics m = report_metrics(payload);
  const PortfolioSummary summary = portfolio->get_summary();
  // Equity and cash of the payload take precedence; the portfolio's own figures stand in when the
  // payload lacks them.
  const double equity = rf::number_or(payload, "equity", summary.equity);
  const double cash = rf::number_or(payload, "cash", summary.cash);

  Json rows = list_or_empty(payload, "positions");
  // The second condition looks at the summary's unfiltered positions, so rows can still be empty
  // afterwards, for example when the portfolio holds only short positions. The code below tests
  // rows again for that reason.
  if (rows.empty() && !summary.positions.empty()) rows = rows_from_summary(summary, payload);
  const std::string cycle_time = _format_local_time(cycle_end);

  // A warm-start cycle stays silent unless the configuration asks for it.
  if (warm_start && !config->verbose_warm_start) return;

  // Profit comes from the portfolio summary, not from the payload, even when equity and cash came
  // from the payload.
  const double total_pnl = summary.realized_pnl + summary.unrealized_pnl;
  // A stopped engine shows STOP even when the cycle is a warm-start one; WARM appears only while
  // the engine runs.
  const std::string status = !is_running ? "STOP" : warm_start ? "WARM" : "RUN";

  // The compact form is this one line. It returns before the tables, so the day's trades are not
  // fetched either.
  if (!config->detailed_logs) {
    log_line(fmt::format(
        "{} {} | Cash {} | Equity {} | PnL {} | Session {}% | Total {}% | Positions {} | "
        "Exposure {}%",
        status, cycle_time, rf::thousands(cash), rf::thousands(equity),
        rf::signed_thousands(total_pnl), rf::fixed(m.session_return_pct, 2),
        rf::fixed(m.total_return_pct, 2), rows.size(), rf::fixed(m.exposure_pct, 2)));
    return;
  }

  // The figure labelled "today" is the session return, which report_metrics fills from the daily
  // return when the payload has no session figure. Volatility brings its own percent sign, so that
  // its dash stands alone when it is unavailable.
  log_line(fmt::format(
      "Portfolio {}% today | Total {}% | Sharpe {} | Session Sharpe {} | Sortino {} | MaxDD {}% | "
      "Vol {} | Win/Loss {} | Exposure {}% | Turnover {}%",
      rf::fixed(m.session_return_pct, 2), rf::fixed(m.total_return_pct, 2),
      ratio_text(m.sharpe_ratio_available, m.sharpe_ratio),
      ratio_text(m.session_sharpe_ratio_available, m.session_sharpe_ratio),
      ratio_text(m.sortino_ratio_available, m.sortino_ratio), rf::fixed(m.max_drawdown_pct, 2),
      m.volatility_available ? rf::fixed(m.volatility_pct, 2) + "%" : "-",
      ratio_text(m.win_loss_ratio_available, m.win_loss_ratio), rf::fixed(m.exposure_pct, 2),
      rf::fixed(m.turnover_pct, 2)));

  if (!rows.empty()) {
    std::string line = "Top positions: ";
    // The first three rows are shown in the order the list has them; nothing here sorts them.
    const std::size_t shown = std::min<std::size_t>(rows.size(), 3);
    for (std::size_t i = 0; i < shown; ++i) {
      const Json& row = rows[i];
      if (i > 0) line += " | ";
      // These four entries are mandatory, and a row without one throws before the summary block is
      // printed. The table further down is more lenient and reads missing entries as defaults.
      line += fmt::format(
          "{} {} @ {} ({})", rf::plain_text(required(row, "symbol", "position row")),
          rf::plain_text(required(row, "qty", "position row")),
          rf::fixed(rf::number_from(required(row, "current_price", "position row"), "current_price"),
                    2),
          rf::thousands(
              rf::number_from(required(row, "market_value", "position row"), "market_value")));
    }
    log_line(line);
  }

  const double total_fees = rf::number_or(payload, "total_fees", 0.0);
  const double avg_slippage_bps = rf::number_or(payload, "avg_slippage_bps", 0.0);
  // The line is left out when both figures are zero, which is also what absent entries read as.
  if (total_fees != 0.0 || avg_slippage_bps != 0.0) {
    log_line(fmt::format("Cycle fees {} | Avg slippage {} bps", rf::fixed(total_fees, 2),
                         rf::fixed(avg_slippage_bps, 2)));
  }

  // Portfolio summary block.
  print_block("");
  print_block("\n" + kRule);
  print_block("PORTFOLIO SUMMARY");
  print_block(kRule);
  print_block("Cash:        " + rf::thousands(cash) + " PKR");
  print_block("Equity:      " + rf::thousands(equity) + " PKR");
  // Zero counts as a gain for the colour: a realised 500 with an unrealised -200 gives 300 in
  // green, and exactly 0 is green as well.
  print_block("Total PnL:   " + _colorize(rf::signed_thousands(total_pnl) + " PKR",
                                          total_pnl >= 0 ? "green" : "red"));
  if (!rows.empty()) {
    double total_value = 0.0;
    for (const Json& row : rows) total_value += rf::number_or(row, "market_value", 0.0);
    print_block(fmt::format("Positions:   {} open | Total Value: {} PKR", rows.size(),
                            rf::thousands(total_value)));
  } else {
    print_block("Positions:   0 open");
  }
  print_block("Status:      " + status);
  print_block(kRule);

  // Positions table.
  if (!rows.empty()) {
    print_block("\nPOSITIONS");
    print_block(kRule);
    // The widths 10, 8, 12, 12, 15 and 15 must match those of the row format in the loop below, or
    // the headings no longer stand over their columns.
    print_block(fmt::format("{} {} {} {} {} {}", rf::pad_right("Symbol", 10), rf::pad_left("Qty", 8),
                            rf::pad_left("Avg Cost", 12), rf::pad_left("Price", 12),
                            rf::pad_left("Unreal PnL", 15), rf::pad_left("Value", 15)));
    print_block(kRule);
    for (const Json& row : rows) {
      const std::string symbol = text_or_empty(row, "symbol");
      // Whole shares: a fraction is dropped, as the table counts shares.
      const double raw_qty = rf::number_or(row, "qty", 0.0);
      const auto qty = static_cast<std::int64_t>(raw_qty);
      // The test sees the quantity after its fraction was dropped, so 0.6 shares become 0 and the
      // row is skipped, as are short positions and rows without a symbol.
      if (symbol.empty() || qty <= 0) continue;
      const double avg_cost = rf::number_or(row, "avg_cost", 0.0);
      // Without a price the average cost is used, which makes the unrealised profit 0 rather than
      // a loss of the whole position.
      const double price = rf::number_or(row, "current_price", avg_cost);
      const double unrealized = (price - avg_cost) * static_cast<double>(qty);
      // The row's own market value is preferred. Otherwise it is computed: 100 shares at a price
      // of 52 give 5200, and against a cost of 50 the unrealised profit above is 200.
      const double market_value =
          rf::number_or(row, "market_value", price * static_cast<double>(qty));
      const std::string unrealized_text =
          _colorize(rf::signed_thousands(unrealized), unrealized >= 0 ? "green" : "red");
      print_block(fmt::format("{} {} {} {} {} {}", rf::pad_right(symbol, 10),
                              rf::pad_left(std::to_string(qty), 8),
                              rf::pad_left(rf::fixed(avg_cost, 2), 12),
                              rf::pad_left(rf::fixed(price, 2), 12), rf::pad_left(unrealized_text, 15),
                              rf::pad_left(rf::thousands(market_value), 15)));
    }
    print_block(kRule);
  } else {
    print_block("\nPOSITIONS: None");
  }

  // The day's trades.
  const Json trades = recent_trades ? *recent_trades : _get_recent_trades();
  // An empty list from the caller is kept and prints no trades section; the engine looks up its
  // own trades only when no argument was given. Null is accepted as no trades.
  if (!trades.is_null() && !trades.is_array()) {
    throw std::invalid_argument(fmt::format("The recent trades are {}, which is not a list",
                                            common::json::dumps(trades)));
  }
  if (trades.is_array() && !trades.empty()) {
    print_block("\nRECENT TRADES (since open)");
    print_block(kRule);
    for (const Json& trade : trades) {
      // Starts as null and stays so when the trade has neither a usable "timestamp" nor a "ts",
      // which shows as a dash.
      Json raw;
      if (trade.contains("timestamp") && rf::truthy(trade["timestamp"])) {
        raw = trade["timestamp"];
      } else if (trade.contains("ts")) {
        raw = trade["ts"];
      }
      // Holds the value as written until parsing succeeds, so an unreadable time is still shown.
      std::string time_text = raw.is_null() ? "-" : rf::plain_text(raw);
      if (raw.is_string()) {
        try {
          std::string text = raw.get<std::string>();
          // Spells the UTC suffix as an offset before parsing: 09:30:00Z becomes 09:30:00+00:00.
          // The replacement contains no Z, so searching again from the same position cannot loop
          // forever.
          for (auto pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos)) {
            text.replace(pos, 1, "+00:00");
          }
          if (auto parsed = DateTime::try_parse(text)) time_text = _format_local_time(*parsed);
        } catch (const std::exception&) {
          // A time the engine cannot show in its zone is shown as written.
        }
      }
      const std::string side = text_or_empty(trade, "side");
      // The match is exact and in capitals; any other side is printed without colour.
      const std::string side_text = side == "BUY"    ? _colorize(side, "green")
                                    : side == "SELL" ? _colorize(side, "red")
                                                     : side;
      const std::string quantity =
          trade.contains("quantity") ? rf::plain_text(trade["quantity"]) : "0";
      const double price = rf::number_or(trade, "price", 0.0);
      const double pnl = rf::number_or(trade, "pnl_realized", 0.0);
      // A trade without a realised profit reads as 0 and is therefore shown in green.
      const std::string pnl_text = _colorize(rf::signed_thousands(pnl), pnl >= 0 ? "green" : "red");
      print_block(fmt::format("{} | {} {} {} @ {} | PnL: {}", time_text, rf::pad_right(side_text, 4),
                              rf::pad_left(quantity, 4),
                              rf::pad_right(text_or_empty(trade, "symbol"), 8),
                              rf::pad_left(rf::fixed(price, 2), 8), pnl_text));
    }
    print_block(kRule);
  }
  print_block("");
}

// ---- Hourly summary ----

void TradingEngine::_print_hourly_summary(const DateTime& now) {
  // Before the first recorded cycle there is nothing to summarise, and back() on an empty history
  // would be undefined.
  if (metrics_history.empty()) return;
  // This and the metrics below are references into metrics_history, so the history must not be
  // appended to or trimmed until their last use.
  const Json& last = metrics_history.back();
  const Json& metrics = required(last, "metrics", "last cycle record");
  const PortfolioSummary summary = portfolio->get_summary();

  // Best and worst open position by unrealised profit; the first of equals stays.
  double best_pnl = -std::numeric_limits<double>::infinity();
  // Starting from the infinities lets the first row set both best and worst, whatever the sign of
  // its profit. A NaN profit passes neither comparison and is ignored.
  double worst_pnl = std::numeric_limits<double>::infinity();
  std::optional<std::string> best;
  std::optional<std::string> worst;
  // The list is a temporary that the range-for keeps alive for the whole loop; the rows must not
  // be referred to afterwards, which is why the symbols are copied.
  for (const Json& row : list_or_empty(last, "positions")) {
    const double u = rf::number_or(row, "unrealized_pnl", 0.0);
    const std::string symbol = text_or_empty(row, "symbol");
    if (u > best_pnl) {
      best_pnl = u;
      best = symbol;
    }
    // A separate test, not an else: a single position is both best and worst. Profits of 120, -40
    // and 120 leave the first row as best and the second as worst.
    if (u < worst_pnl) {
      worst_pnl = u;
      worst = symbol;
    }
  }

  // Trades of the last hour, bounds included. The stores write UTC, so a stored time
  // without a zone is UTC.
  const common::datetime::Instant since =
      _to_utc_timestamp(now).instant() - std::chrono::hours(1);
  int count = 0;
  int winners = 0;
  int losers = 0;
  for (const Trade& trade : portfolio->get_trades(kTradeFetchLimit)) {
    // The zone is attached without shifting the clock reading, so that the comparison below works
    // on real instants.
    const DateTime at = trade.ts.is_aware() ? trade.ts : trade.ts.replace_zone(Zone::utc());
    if (at.instant() < since) continue;
    // A trade that realised exactly 0, as an opening trade may, counts here but as neither winner
    // nor loser.
    ++count;
    if (trade.pnl_realized > 0.0) ++winners;
    if (trade.pnl_realized < 0.0) ++losers;
  }
  // The rate covers decided trades only: five trades with two winners and one loser give 2 / 3, or
  // 66.7%. The cast avoids integer division, and the test avoids dividing by zero.
  const double win_rate =
      winners + losers > 0 ? static_cast<double>(winners) / (winners + losers) * 100.0 : 0.0;

  // The required figures are read before the first line is printed, so a missing one throws
  // without leaving half a summary on the console.
  const double cumulative_pnl =
      rf::number_from(required(metrics, "cumulative_pnl", "last cycle's metrics"), "cumulative_pnl");
  const double max_drawdown_pct = rf::number_from(
      required(metrics, "max_drawdown_pct", "last cycle's metrics"), "max_drawdown_pct");

  std::string best_text = "None";
  if (best && !best->empty()) {
    best_text = fmt::format("{} ({} PKR)", *best, rf::signed_thousands(best_pnl));
    // Green only when the best position is not losing; if all positions lose, the best one stays
    // uncoloured. The worst is handled the other way round and turns red only below zero.
    if (best_pnl >= 0) best_text = _colorize(best_text, "green");
  }
  std::string worst_text = "None";
  if (worst && !worst->empty()) {
    worst_text = fmt::format("{} ({} PKR)", *worst, rf::signed_thousands(worst_pnl));
    if (worst_pnl < 0) worst_text = _colorize(worst_text, "red");
  }
  const std::string heading = "HOURLY SUMMARY at " + _format_local_time(now);
  const std::string stamp = _format_local_time(now, "%Y-%m-%d %H:%M:%S %Z");

  print_block("");
  print_block(kRule);
  log_line(heading);
  print_block(kRule);
  // Equity is the portfolio's present figure, while the profit and drawdown lines come from the
  // last cycle's metrics.
  log_line("Equity:              " + rf::thousands(summary.equity) + " PKR");
  log_line("Total PnL:           " + rf::signed_thousands(cumulative_pnl) + " PKR");
  log_line("Best Performer:      " + best_text);
  log_line("Worst Performer:     " + worst_text);
  log_line(fmt::format("Trades This Hour:    {}", count));
  log_line(fmt::format("Win Rate:            {}% ({}W/{}L)", rf::fixed(win_rate, 1), winners,
                       losers));
  log_line("Drawdown:            " + rf::fixed(max_drawdown_pct, 2) + "%");
  log_line("Last Heartbeat:       " + stamp);
  print_block(kRule);
  print_block("");
}

// ---- Session summary ----

void TradingEngine::_print_session_summary() {
  if (metrics_history.empty()) return;
  const Json& last = metrics_history.back();
  const Json& metrics = required(last, "metrics", "last cycle record");
  const PortfolioSummary summary = portfolio->get_summary();

  // The flag itself must be present, but the ratio is looked up only when the flag is set, so a
  // record that marks it unavailable may leave the ratio out or null.
  const std::string sharpe_text =
      rf::truthy(required(metrics, "sharpe_ratio_available", "last cycle's metrics"))
          ? rf::fixed(rf::number_from(required(metrics, "sharpe_ratio", "last cycle's metrics"),
                                      "sharpe_ratio"),
                      2)
          : "-";
  // Counts the trades since the baseline: 57 now against a baseline of 50 gives 7. A count below
  // the baseline gives 0, not a negative number.
  const std::int64_t trades = std::max<std::int64_t>(_current_trade_count() - _trade_count_baseline, 0);
  // Converted to a signed type so that the live count, total minus warm-start cycles, is signed
  // arithmetic. With 12 records and 4 warm-start cycles the line shows 8 live.
  const auto total = static_cast<std::int64_t>(metrics_history.size());
  const std::int64_t warm = _warm_start_cycles;
  // A session start equity of 0 is taken as not set, and the initial cash becomes the base.
  const double base = _session_start_equity != 0.0 ? _session_start_equity : portfolio->initial_cash();
  // From a base of 1,000,000 an equity of 1,025,000 is a return of 2.5%. A base that is zero or
  // negative gives 0 instead of a division that means nothing.
  const double return_pct = base > 0.0 ? (summary.equity - base) / base * 100.0 : 0.0;
  const std::string return_text =
      _colorize(rf::signed_fixed(return_pct, 2) + "%", return_pct >= 0.0 ? "green" : "red");

  print_block("");
  print_block(kRule);
  print_block("SESSION SUMMARY");
  print_block(kRule);
  print_block(fmt::format("Total Cycles: {} ({} warm-start + {} live)", total, warm, total - warm));
  print_block(std::string("Joined Mid-Session: ") + (_joined_mid_session ? "Yes" : "No"));
  print_block(fmt::format("Total Trades: {}", trades));
  print_block("Final Equity: " + rf::thousands(summary.equity) + " PKR");
  print_block("Final Cash: " + rf::thousands(summary.cash) + " PKR");
  print_block("Total Return: " + return_text);
  print_block("Sharpe Ratio: " + sharpe_text);
  print_block("Max Drawdown: " +
              rf::fixed(rf::number_from(required(metrics, "max_drawdown_pct", "last cycle's metrics"),
                                        "max_drawdown_pct"),
                        2) +
              "%");
  // The positions are those of the last recorded cycle, whereas the equity and cash above are the
  // portfolio's figures at this moment.
  const Json positions = list_or_empty(last, "positions");
  if (positions.empty()) {
    log_line("Positions: None");
  } else {
    std::string parts;
    for (const Json& row : positions) {
      // Each entry contains at least its fixed characters, so the text is empty only before the
      // first one and no leading separator appears.
      if (!parts.empty()) parts += " | ";
      parts += fmt::format(
          "{} {} @ {}", rf::plain_text(required(row, "symbol", "position row")),
          rf::plain_text(required(row, "qty", "position row")),
          rf::fixed(rf::number_from(required(row, "current_price", "position row"), "current_price"),
                    2));
    }
    log_line("Positions: " + parts);
  }
  log_line("Metrics CSV: " + csv_writer->metrics_path().string());
  log_line("Trades CSV: " + csv_writer->trades_path().string());
  const std::filesystem::path positions_path = csv_writer->positions_path();
  std::error_code ec;
  // The overload taking an error code does not throw on a file system error; such an error reads
  // as no file, and the line is left out.
  if (std::filesystem::exists(positions_path, ec)) {
    log_line("Positions CSV: " + positions_path.string());
  }
  print_block("");
}

// ---- First trades of the day ----

void TradingEngine::_log_daily_first_trades() {
  if (_symbol_first_trade_time.empty()) {
    log_line("No first trades recorded yet today.");
    return;
  }
  // The zone the times below are shown in, by its abbreviation at this moment.
  log_line(fmt::format("Today's first trades ({}):", _format_local_time(now_tz(), "%Z")));
  // The output follows the engine's symbol list, so a recorded trade in a symbol outside that list
  // is not shown.
  for (const auto& symbol : symbols) {
    // Looked up with find rather than the subscript operator, which would insert an empty entry
    // for a symbol that has not traded.
    const auto first = _symbol_first_trade_time.find(symbol);
    if (first == _symbol_first_trade_time.end()) {
      log_line(fmt::format("[{}] No trades yet today.", symbol));
      continue;
    }
    // The opening price is kept in its own map and may be missing although the time is known; the
    // line then shows "n/a" as the price.
    const auto price = _symbol_open_price_today.find(symbol);
    const std::string price_text =
        price == _symbol_open_price_today.end() ? "n/a" : rf::fixed(price->second, 2);
    log_line(fmt::format("[{}] {} @ {}", symbol, _format_local_time(first->second), price_text));
  }
}

}  // namespace stelvo::trader_core::execution::cycle_engine
