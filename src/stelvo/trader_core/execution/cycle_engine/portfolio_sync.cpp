// The portfolio around start-up: the first revaluation and "running" report of the restored
// portfolio, and the cash sync from the backend's record of the bot.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/platform/telemetry.hpp"
#include "stelvo/trader_core/execution/cycle_engine/failure_lines.hpp"
#include "stelvo/trader_core/execution/cycle_engine/portfolio_sync_session.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

using common::numbers::format_thousands;
using platform::engine_utils::log_line;

namespace {

// The backend may take its time to answer the state of a bot.
constexpr std::chrono::milliseconds kStateTimeout{30000};
// Cash differences up to this many PKR are rounding, not a different account.
constexpr double kCashTolerance = 0.01;

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// The position's first usable price: the last trade of the session's intraday table, then
// the last price seen, then the average cost. A NaN taken from the table is neither replaced
// nor used, so such a position is left to the average-cost pass.
std::optional<double> start_price(const TradingEngine& e, const PositionRecord& position) {
  std::optional<double> price;
  if (const auto it = e._intraday_cache.find(position.symbol);
      it != e._intraday_cache.end() && !it->second.empty()) {
    price = it->second.price.back();
  }
  if (!price || *price <= 0.0) {
    const auto seen = e._last_seen_price.find(position.symbol);
    price = seen == e._last_seen_price.end() ? std::nullopt : std::optional(seen->second);
  }
  if (!price || *price <= 0.0) price = position.avg_cost;
  return price && *price > 0.0 ? price : std::nullopt;
}

// What a message shows of a value of the backend's state: a masked, escaped excerpt of its
// JSON form.
std::string shown_json(const Json& value, std::string_view token) {
  const std::string_view secrets[] = {token};
  return common::redact::shown_json(value, common::redact::kShownLimit, secrets);
}

// A number of the backend's state: JSON numbers as they are, numeric text parsed. Anything
// else, a missing key and a value that is not finite are refused: a sync to such a figure
// would move the local cash or the baselines to nonsense.
double state_number(const Json& state, const char* key, std::string_view token) {
  const auto it = state.find(key);
  if (it == state.end()) {
    throw std::invalid_argument(fmt::format("the backend's bot state has no \"{}\"", key));
  }
  std::optional<double> value;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    value = common::numbers::parse_double(it->get_ref<const std::string&>());
  }
  if (!value || !std::isfinite(*value)) {
    throw std::invalid_argument(
        fmt::format("the backend's bot state has \"{}\" {}, which is not a finite number", key,
                    shown_json(*it, token)));
  }
  return *value;
}

// The backend's state of the bot, or nullopt after printing why it could not be fetched.
// Throws std::invalid_argument when no request may be built (no usable URL, or one the
// token may not travel to).
std::optional<Json> fetch_bot_state(const PortfolioSyncSession& session, const std::string& path) {
  const std::string url = common::http::url_for_messages(session.url_for(path));
  try {
    const auto response = session.get(path, {.timeout = kStateTimeout});
    if (response.status >= 400) {
      throw std::runtime_error(
          fmt::format("the backend answered {} for GET {}", response.status, url));
    }
    return common::json::loads(response.body);
  } catch (const std::exception& e) {
    log_line(fmt::format("⚠️ Warning: Could not fetch state from backend: {}", e.what()));
    log_line("Continuing with local initial cash");
    return std::nullopt;
  }
}

}  // namespace

void TradingEngine::_sync_initial_portfolio() {
  try {
    if (!_telemetry) return;
    const PortfolioSummary summary = portfolio->get_summary();
    if (summary.positions.empty()) return;

    PriceMap prices;
    Json prices_json = Json::object();  // the same prices in the order of the positions
    for (const auto& position : summary.positions) {
      if (position.symbol.empty()) continue;
      if (const auto price = start_price(*this, position)) {
        prices[position.symbol] = *price;
        prices_json[position.symbol] = *price;
      }
    }
    if (prices.empty()) {
      log_line("⚠️ No market prices available for initial sync, using avg_cost");
      for (const auto& position : summary.positions) {
        if (position.symbol.empty() || !(position.avg_cost > 0.0)) continue;
        prices[position.symbol] = position.avg_cost;
        prices_json[position.symbol] = position.avg_cost;
      }
    }
    if (prices.empty()) {
      log_line("⚠️ No prices available for initial portfolio sync, will sync on first cycle");
      return;
    }

    portfolio->revalue_and_snapshot(now_tz(), prices);
    PositionsSnapshot snapshot = _build_positions_snapshot(summary.positions, prices);
    const double cash = summary.cash;
    const double equity = cash + snapshot.total_market_value;
    std::string listed;
    for (const auto& row : snapshot.rows) {
      if (!listed.empty()) listed += ", ";
      listed +=
          fmt::format("{} x {}", row["symbol"].get<std::string>(), row["qty"].get<std::int64_t>());
    }
    const std::size_t count = snapshot.rows.size();

    platform::telemetry::CycleReport report{.bot_id = bot_id,
                                            .timestamp = now_tz(),
                                            .status = "running",
                                            .equity = equity,
                                            .cash = cash,
                                            .positions_value = snapshot.total_market_value,
                                            .metrics = TradeMetrics{}.to_json(),
                                            .positions = std::move(snapshot.rows),
                                            .trades = Json::array(),
                                            .prices = std::move(prices_json),
                                            .batches = Json::array()};
    _telemetry->publish(report);
    log_line(fmt::format("✅ Synced initial portfolio to backend: {} position(s), equity Rs. {}",
                         count, format_thousands(equity, 2)));
    log_line("   Positions: " + listed);
  } catch (const std::exception& e) {
    log_line(fmt::format("⚠️ Failed to sync initial portfolio: {}", e.what()));
    // Start-up goes on; the trace is for whoever reads the error stream.
    std::fprintf(stderr, "%s\n", error_trace(e).c_str());
  }
}

void TradingEngine::_sync_portfolio_from_backend() {
  if (config->local_mode) {
    log_line("📁 Local mode: Skipping backend sync (using local files only)");
    return;
  }
  if (!has_text(config->backend_url) || !has_text(config->api_token)) {
    log_line("⚠️ Warning: No backend configured, skipping portfolio sync");
    return;
  }
  log_line("🔄 Syncing portfolio from backend state...");
  try {
    // The session sends the token only in its header and only over https or to this
    // machine; it refuses any other URL before a request is made.
    const PortfolioSyncSession session(config, http_);
    const std::optional<Json> state =
        fetch_bot_state(session, "bots/" + common::http::path_id(bot_id, "bot_id") + "/state");
    if (!state) return;
    if (!state->is_object()) {
      throw std::invalid_argument(
          fmt::format("the backend's bot state is {}, not a JSON object", state->type_name()));
    }
    const double cash = state_number(*state, "cash", *config->api_token);
    const double equity = state_number(*state, "equity", *config->api_token);
    const auto positions = state->find("positions");

    const double delta = cash - portfolio->get_summary().cash;
    if (std::abs(delta) > kCashTolerance) {
      portfolio->apply_cash_adjustment(delta);
      save_paper_account(portfolio->get_summary());
      log_line(fmt::format("💰 Adjusted cash by {}{} to match backend", delta >= 0.0 ? "+" : "",
                           format_thousands(delta, 0)));
    }
    std::size_t count = 0;
    if (positions != state->end()) {
      if (!positions->is_array() && !positions->is_object()) {
        throw std::invalid_argument(
            fmt::format("the backend's bot state has \"positions\" {}, which is not a list",
                        shown_json(*positions, *config->api_token)));
      }
      count = positions->size();
    }
    log_line(fmt::format("✅ Synced from backend: Equity=Rs.{}, Cash=Rs.{}, {} position(s)",
                         format_thousands(equity, 0), format_thousands(cash, 0), count));
    _initial_equity = equity;
    _session_start_equity = equity;
  } catch (const std::exception& e) {
    log_line(fmt::format("⚠️ Warning: Failed to sync from backend: {}", e.what()));
    log_line("Continuing with local state");
  }
}

}  // namespace stelvo::trader_core::execution::cycle_engine
