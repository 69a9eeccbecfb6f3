/*
 * Works out an account's performance figures for one moment and converts them to and from JSON.
 * The main computation values the account, fetches daily closes, today's snapshots and today's
 * trades from the portfolio service, builds equity series from them and passes those to the risk
 * module. A ratio that cannot be computed is kept as 0 beside a false flag. The nested metrics
 * object writes that pair as it is, while the outer record writes null instead, and the reader
 * accepts both forms.
 */
#include "stelvo/platform/portfolio_metrics.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "stelvo/common/numbers.hpp"
#include "stelvo/trader_core/utils/risk.hpp"

namespace stelvo::platform::portfolio_metrics {

namespace {

namespace risk = trader_core::utils::risk;
using common::datetime::Instant;
using common::datetime::Zone;
using common::numbers::round_half_even;

// A zero, negative or NaN whole fails the comparison and gives 0.0, which avoids a division by
// zero and a percentage with its sign turned round. For example, 1234 of 100000 is 1.234 percent
// and comes out as 1.23.
double pct(double part, double whole) {
  return whole > 0.0 ? round_half_even(part / whole * 100.0, 2) : 0.0;
}

Instant instant_of(const DateTime& t) {
  return t.is_aware() ? t.instant() : t.replace_zone(Zone::utc()).instant();
}

// A number under `key`, or nullopt when the key is absent or null.
std::optional<double> number_at(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  // Text that does not parse as a number falls through to the throw, as do booleans, arrays and
  // objects, so a malformed value is not mistaken for an absent one.
  if (it->is_string()) {
    if (auto v = common::numbers::parse_double(it->get<std::string>())) return v;
  }
  throw std::invalid_argument(fmt::format("metrics key \"{}\" must hold a number, got {}", key,
                                          common::json::dump_lenient(*it)));
}

// An explicit flag wins over the value. Without one, a "sharpe_ratio" of 0.0 counts as available
// and a null or missing one as unavailable, which is how the outer PortfolioMetrics record, which
// has no flags at its top level, is read. Text is refused here, unlike in number_at.
bool flag_at(const Json& record, std::string_view flag_key, std::string_view value_key) {
  const auto it = record.find(flag_key);
  if (it == record.end() || it->is_null()) {
    const auto v = record.find(value_key);
    return v != record.end() && !v->is_null();
  }
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  throw std::invalid_argument(fmt::format("metrics key \"{}\" must hold a boolean, got {}",
                                          flag_key, common::json::dump_lenient(*it)));
}

// A default-constructed Json is null.
Json ratio_or_null(double value, bool available) { return available ? Json(value) : Json(); }

struct TradeFigures {
  int winners = 0;
  int losers = 0;
  double notional = 0.0;
};

TradeFigures trade_figures(const PortfolioService& portfolio, const PortfolioMetricsOptions& o) {
  TradeFigures f;
  // A trade with zero realised profit, such as one that just opens a position, is neither winner
  // nor loser but still adds to the notional. Two trades of 100 at 50 and at 52 with profits of 0
  // and 200 give one winner, no losers and a notional of 10200.
  auto count = [&f](double pnl, double quantity, double price) {
    if (pnl > 0.0) ++f.winners;
    if (pnl < 0.0) ++f.losers;
    f.notional += std::abs(quantity * price);
  };
  // A snapshot that is given replaces the store even when it is an empty array; the figures are
  // then all zero.
  if (o.trades_snapshot) {
    if (!o.trades_snapshot->is_array()) {
      throw std::invalid_argument(
          fmt::format("trades_snapshot must be an array of trade records, got {}",
                      common::json::dump_lenient(*o.trades_snapshot)));
    }
    for (const auto& row : *o.trades_snapshot) {
      if (!row.is_object()) {
        throw std::invalid_argument(fmt::format("trades_snapshot must hold trade records, got {}",
                                                common::json::dump_lenient(row)));
      }
      // A missing or null field reads 0, so a row without a price still counts as a winner or
      // loser but adds no notional.
      count(number_at(row, "pnl_realized").value_or(0.0), number_at(row, "quantity").value_or(0.0),
            number_at(row, "price").value_or(0.0));
    }
    return f;
  }
  // The window runs from midnight to midnight on the timestamp's own calendar day, not up to the
  // timestamp. The next day is found through sys_days, so 31 January is followed by 1 February,
  // and each midnight is turned into an instant separately.
  const DateTime start = o.timestamp.with_time(0, 0);
  const auto next_day = common::datetime::Date{date::sys_days{start.date()} + date::days{1}};
  for (const auto& t :
       portfolio.get_trades_between(instant_of(start), instant_of(start.with_date(next_day)))) {
    count(t.pnl_realized, static_cast<double>(t.quantity), t.price);
  }
  return f;
}

}  // namespace

// Ratios are written as plain numbers next to their flags, so from_json can restore the same
// fields.
Json TradeMetrics::to_json() const {
  Json j = Json::object();
  j["realized_pnl"] = realized_pnl;
  j["unrealized_pnl"] = unrealized_pnl;
  j["total_return_pct"] = total_return_pct;
  j["daily_return_pct"] = daily_return_pct;
  j["session_return_pct"] = session_return_pct;
  j["cumulative_return_pct"] = cumulative_return_pct;
  j["sharpe_ratio"] = sharpe_ratio;
  j["session_sharpe_ratio"] = session_sharpe_ratio;
  j["sortino_ratio"] = sortino_ratio;
  j["max_drawdown_pct"] = max_drawdown_pct;
  j["volatility_pct"] = volatility_pct;
  j["win_loss_ratio"] = win_loss_ratio;
  j["exposure_pct"] = exposure_pct;
  j["turnover_pct"] = turnover_pct;
  j["cumulative_pnl"] = cumulative_pnl;
  j["sharpe_ratio_available"] = sharpe_ratio_available;
  j["session_sharpe_ratio_available"] = session_sharpe_ratio_available;
  j["sortino_ratio_available"] = sortino_ratio_available;
  j["volatility_available"] = volatility_available;
  j["win_loss_ratio_available"] = win_loss_ratio_available;
  return j;
}

TradeMetrics TradeMetrics::from_json(const Json& r) {
  if (!r.is_object()) {
    throw std::invalid_argument(
        fmt::format("metrics must be a JSON object, got {}", common::json::dump_lenient(r)));
  }
  auto num = [&r](std::string_view key) { return number_at(r, key).value_or(0.0); };
  TradeMetrics m;
  m.realized_pnl = num("realized_pnl");
  m.unrealized_pnl = num("unrealized_pnl");
  m.total_return_pct = num("total_return_pct");
  m.daily_return_pct = num("daily_return_pct");
  // The two fallbacks use fields assigned just above, so the daily and total returns must be read
  // first. An explicit 0 is kept; just an absent or null key falls back.
  m.session_return_pct = number_at(r, "session_return_pct").value_or(m.daily_return_pct);
  m.cumulative_return_pct = number_at(r, "cumulative_return_pct").value_or(m.total_return_pct);
  m.sharpe_ratio = num("sharpe_ratio");
  m.session_sharpe_ratio = num("session_sharpe_ratio");
  m.sortino_ratio = num("sortino_ratio");
  m.max_drawdown_pct = num("max_drawdown_pct");
  m.volatility_pct = num("volatility_pct");
  m.win_loss_ratio = num("win_loss_ratio");
  m.exposure_pct = num("exposure_pct");
  m.turnover_pct = num("turnover_pct");
  m.cumulative_pnl = num("cumulative_pnl");
  m.sharpe_ratio_available = flag_at(r, "sharpe_ratio_available", "sharpe_ratio");
  m.session_sharpe_ratio_available =
      flag_at(r, "session_sharpe_ratio_available", "session_sharpe_ratio");
  m.sortino_ratio_available = flag_at(r, "sortino_ratio_available", "sortino_ratio");
  m.volatility_available = flag_at(r, "volatility_available", "volatility_pct");
  m.win_loss_ratio_available = flag_at(r, "win_loss_ratio_available", "win_loss_ratio");
  return m;
}

Json PortfolioMetrics::to_json() const {
  const TradeMetrics& m = metrics;
  Json j = Json::object();
  j["metrics"] = m.to_json();
  j["total_return_pct"] = m.total_return_pct;
  j["daily_return_pct"] = m.daily_return_pct;
  j["session_return_pct"] = m.session_return_pct;
  j["cumulative_return_pct"] = m.cumulative_return_pct;
  // Null at this level keeps a reader from taking a ratio that could not be computed for a real 0.
  j["sharpe_ratio"] = ratio_or_null(m.sharpe_ratio, m.sharpe_ratio_available);
  j["session_sharpe_ratio"] =
      ratio_or_null(m.session_sharpe_ratio, m.session_sharpe_ratio_available);
  j["sortino_ratio"] = ratio_or_null(m.sortino_ratio, m.sortino_ratio_available);
  j["max_drawdown_pct"] = m.max_drawdown_pct;
  j["volatility_pct"] = ratio_or_null(m.volatility_pct, m.volatility_available);
  j["win_loss_ratio"] = ratio_or_null(m.win_loss_ratio, m.win_loss_ratio_available);
  j["exposure_pct"] = m.exposure_pct;
  j["turnover_pct"] = m.turnover_pct;
  j["cumulative_pnl"] = m.cumulative_pnl;
  j["equity"] = equity;
  j["cash"] = cash;
  j["positions_value"] = positions_value;
  j["realized_pnl"] = realized_pnl;
  j["unrealized_pnl"] = unrealized_pnl;
  Json rows = Json::array();
  for (const auto& p : positions) rows.push_back(p.to_json());
  j["positions"] = std::move(rows);
  j["equity_curve"] = portfolio_service::to_json(equity_curve);
  return j;
}

PortfolioMetrics compute_portfolio_metrics(const PortfolioService& portfolio,
                                           const PortfolioMetricsOptions& o) {
  const auto valuation = portfolio.get_valuation(o.latest_prices);
  const auto& summary = valuation.summary;
  const double equity = summary.equity;
  const double base =
      o.initial_capital && *o.initial_capital > 0.0 ? *o.initial_capital : portfolio.initial_cash();
  const Instant as_of = instant_of(o.timestamp);
  const auto today = o.timestamp.date();

  const auto closes = portfolio.get_daily_closes(today, as_of);
  auto session_points = portfolio.get_equity_points_on(today, as_of);
  const double previous_close = closes.empty() ? base : closes.back().equity;

  std::vector<double> daily{base};
  for (const auto& c : closes) daily.push_back(c.equity);
  // Copied before the current equity is appended. The session series ends with that equity, so
  // copying later would place it ahead of today's snapshots and count it twice in the drawdown.
  std::vector<double> all = daily;
  daily.push_back(equity);

  // Starting at the previous close makes the first session return the move from that close to
  // today's first point.
  std::vector<double> session{previous_close};
  for (const auto& p : session_points) session.push_back(p.equity);
  // The current valuation is the session's last point; a snapshot taken at this very moment
  // is the same point, not a second one.
  if (!session_points.empty() && instant_of(session_points.back().ts) == as_of) {
    // There is at least one snapshot here, so the element replaced is that snapshot and not the
    // previous close.
    session.back() = equity;
  } else {
    session.push_back(equity);
  }
  // The first session point is skipped because the previous close, or the base, already ends the
  // copied series. With base 100, one close of 110, a snapshot of 105 and equity 108, the session
  // is 110, 105, 108 and the whole series 100, 110, 105, 108.
  all.insert(all.end(), session.begin() + 1, session.end());

  const auto daily_returns = risk::calculate_returns(daily);
  const auto session_returns = risk::calculate_returns(session);
  const auto sharpe = risk::calculate_sharpe_ratio(daily_returns);
  const auto sortino = risk::calculate_sortino_ratio(daily_returns);
  const auto volatility = risk::calculate_volatility(daily_returns);
  // A session of 30 returns gives 252 * 30 = 7560 periods a year. The product is formed in long
  // long and capped, because the risk function takes an int.
  const auto session_periods = static_cast<long long>(risk::kPeriodsPerYear) *
                               static_cast<long long>(session_returns.size());
  const auto session_sharpe = risk::calculate_sharpe_ratio(
      session_returns, 0.0,
      static_cast<int>(std::min<long long>(session_periods, std::numeric_limits<int>::max())));
  const auto trades = trade_figures(portfolio, o);

  PortfolioMetrics out;
  TradeMetrics& m = out.metrics;
  m.realized_pnl = summary.realized_pnl;
  m.unrealized_pnl = summary.unrealized_pnl;
  // The sign comes from the difference: equity of 95000 on a base of 100000 gives -5.00.
  m.total_return_pct = pct(equity - base, base);
  m.daily_return_pct = pct(equity - previous_close, previous_close);
  m.session_return_pct = m.daily_return_pct;
  m.cumulative_return_pct = m.total_return_pct;
  m.sharpe_ratio = sharpe.value_or(0.0);
  m.sharpe_ratio_available = sharpe.has_value();
  m.session_sharpe_ratio = session_sharpe.value_or(0.0);
  m.session_sharpe_ratio_available = session_sharpe.has_value();
  m.sortino_ratio = sortino.value_or(0.0);
  m.sortino_ratio_available = sortino.has_value();
  m.max_drawdown_pct = risk::calculate_max_drawdown(all).max_drawdown_pct;
  // Volatility arrives as a fraction, so 0.1834 becomes 18.34 percent.
  m.volatility_pct = volatility ? round_half_even(*volatility * 100.0, 2) : 0.0;
  m.volatility_available = volatility.has_value();
  // Without a losing trade the ratio keeps its defaults, 0 and unavailable, however many winners
  // there are. The cast avoids integer division: 7 winners and 3 losers give 2.3333 and not 2.
  if (trades.losers > 0) {
    m.win_loss_ratio = round_half_even(static_cast<double>(trades.winners) / trades.losers, 4);
    m.win_loss_ratio_available = true;
  }
  m.exposure_pct = equity > 0.0 ? pct(valuation.gross_exposure, equity) : 0.0;
  m.turnover_pct = equity > 0.0 ? pct(trades.notional, equity) : 0.0;
  m.cumulative_pnl = summary.realized_pnl + summary.unrealized_pnl;

  out.equity = equity;
  out.cash = summary.cash;
  out.positions_value = valuation.positions_value;
  out.realized_pnl = summary.realized_pnl;
  out.unrealized_pnl = summary.unrealized_pnl;
  out.positions = valuation.positions;
  // A negative limit is passed on as 0, before the service checks it.
  out.equity_curve = portfolio.get_equity_curve(std::max<std::int64_t>(o.equity_curve_limit, 0));
  return out;
}

}  // namespace stelvo::platform::portfolio_metrics
