// The replay of backend order executions into the local portfolio: orders handed to the
// backend while the market could not trade are filled there, and their fills reach the
// portfolio here, each exactly once, across cycles and restarts.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/failure_lines.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace fs = std::filesystem;
using common::datetime::Instant;
using platform::engine_utils::log_line;

namespace {

// Executions asked for per request; a full page is followed by the next one.
constexpr int kPageSize = 100;
// Pages read in one replay at most, so a backend that keeps answering full pages cannot
// hold the cycle for ever.
constexpr int kMaxPages = 50;
// Ids of applied executions kept in the state file: far more than the executions that can
// come back once the cursor has moved past them.
constexpr std::size_t kKeptIds = 1000;

// The record's id ("id", else "execution_id") as text, or none.
std::optional<std::string> execution_id(const Json& record) {
  for (const char* key : {"id", "execution_id"}) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) continue;
    if (it->is_string()) {
      if (!it->get_ref<const std::string&>().empty()) return it->get<std::string>();
      continue;
    }
    if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  }
  return std::nullopt;
}

// The execution time the record carries ("executed_at", else "timestamp"), or none. A time
// without an offset is UTC.
std::optional<Instant> execution_time(const Json& record) {
  for (const char* key : {"executed_at", "timestamp"}) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) continue;
    const auto parsed = DateTime::try_parse(it->get_ref<const std::string&>());
    if (!parsed) continue;
    return parsed->is_aware() ? parsed->instant() : parsed->replace_zone(Zone::utc()).instant();
  }
  return std::nullopt;
}

// A positive finite number, given as a number or as text holding one.
std::optional<double> positive_number(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  std::optional<double> value;
  if (it->is_number()) value = it->get<double>();
  if (it->is_string()) value = common::numbers::parse_double(it->get_ref<const std::string&>());
  if (!value || !std::isfinite(*value) || *value <= 0.0) return std::nullopt;
  return value;
}

}  // namespace

fs::path TradingEngine::_backend_sync_file() const {
  const fs::path& account = account_manager->account_file();
  return account.parent_path() / (account.stem().string() + ".backend-sync.json");
}

void TradingEngine::log_replayed_fill(const Trade& trade, const PortfolioSummary& before) {
  if (_paper_logger) {
    after_booking(trade, "the trade log", [&] {
      const PortfolioSummary after = portfolio->get_summary();
      PriceMap price_hints(_last_seen_price.begin(), _last_seen_price.end());
      price_hints[trade.symbol] = trade.price;
      const PositionsSnapshot valued = _build_positions_snapshot(after.positions, price_hints);
      const auto held = [&](const PortfolioSummary& s) {
        return static_cast<std::int64_t>(held_quantity(s.positions, trade.symbol));
      };
      _paper_logger->log_trade({.timestamp = trade.ts,
                                .symbol = trade.symbol,
                                .side = trade.side,
                                .quantity = trade.quantity,
                                .price = trade.price,
                                .cost = trade.cost,
                                .commission = trade.fees,
                                .cash_before = before.cash,
                                .cash_after = after.cash,
                                .position_before = held(before),
                                .position_after = held(after),
                                .realized_pnl = trade.pnl_realized,
                                .equity_after = after.cash + valued.total_market_value,
                                .unrealized_after = valued.total_unrealized_pnl,
                                .slippage_value = 0.0});
    });
  }
  after_booking(trade, "saving the paper account",
                [&] { save_paper_account(portfolio->get_summary()); });
}

common::async::Awaitable<void> TradingEngine::_sync_positions_with_backend() {
  // Only the trading client reads executions; with any other client, or none, there is
  // nothing to replay.
  const auto client = std::dynamic_pointer_cast<const platform::backend_client::Korvane>(_backend_client);
  if (!client) co_return;
  const fs::path state_file = _backend_sync_file();
  // What the backend sent is shown as a masked, escaped excerpt of its JSON form.
  const std::string token = config->api_token.value_or("");
  const std::string_view secrets[] = {token};
  const auto peer_json = [&](const Json& value) {
    return common::redact::shown_json(value, common::redact::kShownLimit, secrets);
  };

  const auto save_state = [&] {
    Json state = Json::object();
    state["cursor"] = _last_sync_time ? Json(_last_sync_time->isoformat()) : Json(nullptr);
    state["applied_ids"] = _applied_execution_ids;
    common::files::atomic_write(state_file, common::json::dumps(state) + "\n");
  };

  try {
    if (!_backend_sync_loaded) {
      _backend_sync_loaded = true;
      // Only a regular file is read, never waited on: anything else in its place is named
      // below and replaced by the first save.
      try {
        if (const auto text = common::files::read_regular(state_file)) {
          const Json state = common::json::loads(*text);
          const Json& cursor = state.at("cursor");
          _last_sync_time = cursor.is_null()
                                ? std::nullopt
                                : std::optional<DateTime>(DateTime::fromisoformat(cursor.get<std::string>()));
          _applied_execution_ids = state.at("applied_ids").get<std::vector<std::string>>();
          // Ids applied before the portfolio kept them are carried into it once.
          portfolio->import_applied_executions(_applied_execution_ids);
        }
      } catch (const std::exception& e) {
        log_line(fmt::format("[WARN] Could not read the backend sync state {}: {}",
                             state_file.string(), e.what()));
      }
    }
    std::set<std::string> applied(_applied_execution_ids.begin(), _applied_execution_ids.end());

    bool synced = false;
    for (int page = 0; page < kMaxPages; ++page) {
      const std::optional<std::string> since =
          _last_sync_time ? std::optional<std::string>(_last_sync_time->isoformat()) : std::nullopt;
      Json records;
      {
        const std::lock_guard one_call_at_a_time(*_backend_calls);
        records = client->get_order_executions(since, kPageSize);
      }
      if (records.is_null() || records.empty()) break;
      log_line(fmt::format("Syncing {} executions from backend...", records.size()));

      std::optional<Instant> latest;
      for (std::size_t i = 0; i < records.size(); ++i) {
        const Json& record = records[i];
        if (!record.is_object()) {
          log_line(fmt::format("Skipping backend execution {}: it is not a record: {}", i + 1,
                               peer_json(record)));
          continue;
        }
        const auto id = execution_id(record);
        if (const auto when = execution_time(record); when && (!latest || *when > *latest)) {
          latest = when;
        }
        if (id && (applied.contains(*id) || portfolio->execution_applied(*id))) continue;
        const std::string name = id ? common::text::quoted(common::redact::excerpt(
                                          *id, common::redact::kShownLimit, secrets))
                                    : std::to_string(i + 1);

        const auto symbol = record.find("symbol");
        const auto side = record.find("side");
        const auto quantity = positive_number(record, "quantity");
        const auto price = positive_number(record, "price");
        const std::string side_text =
            side != record.end() && side->is_string() ? common::text::upper(side->get<std::string>()) : "";
        std::optional<std::string> problem;
        if (symbol == record.end() || !symbol->is_string() || symbol->get_ref<const std::string&>().empty()) {
          problem = "it names no symbol";
        } else if (side_text != "BUY" && side_text != "SELL") {
          problem =
              fmt::format("its side {} is neither BUY nor SELL",
                          side != record.end() ? peer_json(*side) : "(none)");
        } else if (!quantity || *quantity != std::floor(*quantity) || *quantity > 9e15) {
          problem =
              fmt::format("its quantity {} is not a whole number of shares above 0",
                          peer_json(record.value("quantity", Json(nullptr))));
        } else if (!price) {
          problem = fmt::format("its price {} is not a number above 0",
                                peer_json(record.value("price", Json(nullptr))));
        }
        std::optional<platform::portfolio_service::RecordTradeOptions> fill;
        if (!problem) {
          fill = platform::portfolio_service::RecordTradeOptions{
              .ts = clock()->now_in(Zone::utc()),
              .symbol = symbol->get<std::string>(),
              .side = side_text,
              .quantity = static_cast<std::int64_t>(*quantity),
              .price = *price};
        } else {
          log_line(fmt::format("Skipping backend execution {}: {}", name, *problem));
        }
        const PortfolioSummary before = portfolio->get_summary();
        // The fill and its id are booked in one transaction, so a restart never books it a
        // second time and never finds it half done.
        std::optional<Trade> booked;
        if (id) {
          booked = portfolio->apply_execution(*id, fill);
        } else if (fill) {
          booked = portfolio->record_trade(*fill);
        }
        if (id) {
          applied.insert(*id);
          _applied_execution_ids.push_back(*id);
          if (_applied_execution_ids.size() > kKeptIds) {
            _applied_execution_ids.erase(_applied_execution_ids.begin(),
                                         _applied_execution_ids.end() - kKeptIds);
          }
          save_state();
        }
        if (booked) log_replayed_fill(*booked, before);
      }

      const std::optional<DateTime> previous = _last_sync_time;
      const Instant cursor = latest ? *latest : clock()->now();
      if (!_last_sync_time || cursor > _last_sync_time->instant()) {
        _last_sync_time = DateTime::from_instant(cursor, Zone::utc());
      }
      save_state();
      synced = true;
      // Another page only when this one was full and its times moved the cursor on.
      const bool moved = latest && (!previous || *latest > previous->instant());
      if (static_cast<int>(records.size()) < kPageSize || !moved) break;
    }
    if (synced) log_line("Portfolio synced with backend executions.");
  } catch (const std::exception& exc) {
    log_line(fmt::format("Failed to sync with backend: {}", exc.what()));
  }
  co_return;
}

}  // namespace stelvo::trader_core::execution::cycle_engine
