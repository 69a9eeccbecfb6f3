// The result record of a backtest and its short text report.
#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/platform/backtest_engine.hpp"

namespace stelvo::platform::backtest_engine {

namespace {

using common::numbers::format_thousands;
using common::numbers::round_half_even;

// An empty optional becomes an explicit null, so the key stays in the document and an absent
// figure is not mistaken for zero.
Json optional_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The value is already in percent units and is not scaled here: 12.345678 prints as "12.35 %". A
// plain double converts to the optional parameter implicitly, so figures that are never absent can
// share this path.
std::string pct(const std::optional<double>& v) {
  return v ? fmt::format("{:.2f} %", *v) : std::string("n/a");
}
std::string ratio(const std::optional<double>& v) {
  return v ? fmt::format("{:.4f}", *v) : std::string("n/a");
}

}  // namespace

// Only the amounts from commission to realized_pnl are rounded to two decimals; quantity and price
// go out as held. The record itself keeps its full precision, so totals over the written values
// can differ slightly from totals over the members.
Json BacktestTrade::to_json() const {
  Json j = Json::object();
  j["ts"] = ts.isoformat();
  j["symbol"] = symbol;
  j["side"] = side;
  j["quantity"] = quantity;
  j["price"] = price;
  j["commission"] = round_half_even(commission, 2);
  j["cdc_fee"] = round_half_even(cdc_fee, 2);
  j["cgt"] = round_half_even(cgt, 2);
  j["realized_pnl"] = round_half_even(realized_pnl, 2);
  j["reason"] = reason;
  return j;
}

Json BacktestResult::to_json() const {
  Json j = Json::object();
  j["strategy"] = strategy;
  j["symbols"] = symbols;
  j["skipped_symbols"] = skipped_symbols;
  j["start_date"] = start_date;
  j["end_date"] = end_date;
  j["bars"] = bars;
  j["initial_cash"] = initial_cash;
  j["final_equity"] = final_equity;
  j["total_return_pct"] = total_return_pct;
  j["sharpe_ratio"] = optional_json(sharpe_ratio);
  j["max_drawdown_pct"] = max_drawdown_pct;
  j["volatility_pct"] = volatility_pct;
  j["cagr_pct"] = optional_json(cagr_pct);
  j["trades_count"] = trades_count;
  j["win_rate_pct"] = optional_json(win_rate_pct);
  j["exposure_pct"] = exposure_pct;
  j["fee_summary"] = fee_summary.to_json();
  Json curve = Json::array();
  for (const auto& [day, equity] : daily_equity) {
    Json p = Json::object();
    p["date"] = day;
    p["equity"] = round_half_even(equity, 2);
    curve.push_back(std::move(p));
  }
  j["equity_curve"] = std::move(curve);
  Json list = Json::array();
  for (const auto& t : trades) list.push_back(t.to_json());
  j["trades"] = std::move(list);
  j["benchmark"] = benchmark.to_json();
  Json entries = Json::array();
  for (const auto& e : benchmark_stand_in_entries) {
    Json one = Json::object();
    one["symbol"] = e.symbol;
    // The key is written either way, so a reader can tell a cell that did not read from an open
    // that no column gives.
    one["open_cell"] = e.open_cell ? Json(*e.open_cell) : Json();
    one["line"] = e.line;
    one["price"] = e.price;
    entries.push_back(std::move(one));
  }
  j["benchmark_stand_in_entries"] = std::move(entries);
  return j;
}

std::string format_report(const BacktestResult& r) {
  const auto& b = r.benchmark;
  const auto money = [](double v) { return format_thousands(v, 2); };
  std::string out;
  // Symbols may come from a user's file, and a plug-in names its own strategy: what does
  // not print is shown escaped.
  const auto names = [](const std::vector<std::string>& symbols) {
    std::string joined;
    for (const auto& s : symbols) {
      if (!joined.empty()) joined += ", ";
      joined += common::text::escaped(s);
    }
    return joined;
  };
  out += fmt::format("Backtest of {} on {} from {} to {} ({} bars)\n",
                     common::text::escaped(r.strategy), names(r.symbols), r.start_date,
                     r.end_date, r.bars);
  if (!r.skipped_symbols.empty()) {
    out += fmt::format("Skipped (no bars): {}\n", names(r.skipped_symbols));
  }
  if (!b.skipped_symbols.empty()) {
    std::string listed;
    // Reasons are matched to symbols by position in a separate list, so both must keep the same
    // order. A symbol past the end of the reasons is named alone, as in "AAA (no bars); BBB".
    for (std::size_t k = 0; k < b.skipped_symbols.size(); ++k) {
      if (!listed.empty()) listed += "; ";
      listed += common::text::escaped(b.skipped_symbols[k]);
      if (k < r.benchmark_skip_reasons.size()) listed += " (" + r.benchmark_skip_reasons[k] + ")";
    }
    out += fmt::format("Buy and hold skipped: {}\n", listed);
  }
  for (const auto& e : r.benchmark_stand_in_entries) {
    // The cell comes from a user's file: shown through the quoting rule.
    if (e.open_cell) {
      out += fmt::format("Buy and hold entered {} at its first close, {}: the open cell {} of "
                         "that bar (line {}) did not read.\n",
                         common::text::escaped(e.symbol), money(e.price),
                         common::text::quoted(*e.open_cell), e.line);
    } else {
      out += fmt::format("Buy and hold entered {} at its first close, {}: no column gives the "
                         "open of that bar (line {}).\n",
                         common::text::escaped(e.symbol), money(e.price), e.line);
    }
  }
  // Widths are minimums: 22 + 20 + 20 gives 62 columns, and a longer cell pushes the rest right
  // instead of being cut. `row` repeats these widths, so the two must change together.
  out += fmt::format("{:<22}{:>20}{:>20}\n", "", "Strategy", "Buy and hold");
  const auto row = [&](const char* name, const std::string& a, const std::string& c) {
    out += fmt::format("{:<22}{:>20}{:>20}\n", name, a, c);
  };
  row("Initial cash (PKR)", money(r.initial_cash), money(r.initial_cash));
  row("Final equity (PKR)", money(r.final_equity), money(b.final_equity));
  row("Total return", pct(r.total_return_pct), pct(b.total_return_pct));
  row("Sharpe ratio", ratio(r.sharpe_ratio), ratio(b.sharpe_ratio));
  row("Max drawdown", pct(r.max_drawdown_pct), pct(b.max_drawdown_pct));
  row("Volatility", pct(r.volatility_pct), pct(b.volatility_pct));
  row("Fees and taxes (PKR)", money(r.fee_summary.total_fees), money(b.fee_summary.total_fees));
  row("Trades", std::to_string(r.trades_count), std::to_string(b.trades_count));
  // The empty string is still padded to 20 characters, which leaves the benchmark's cell blank
  // instead of "n/a".
  row("Win rate", pct(r.win_rate_pct), "");
  row("Exposure", pct(r.exposure_pct), pct(b.avg_exposure_pct));
  out += "Sharpe ratio and volatility of both: daily returns over calendar days (a day "
         "without bars keeps the last equity), 252 a year.\n";
  return out;
}

}  // namespace stelvo::platform::backtest_engine
