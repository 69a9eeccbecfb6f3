// The engine's shared bookkeeping: the data-source guard, the off-hours scan, trade records,
// positions snapshots, session baselines and the first trades of the day.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/trader_core/execution/cycle_engine/failure_lines.hpp"
#include "stelvo/trader_core/execution/cycle_engine/time_format.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

using platform::engine_utils::log_line;

namespace {

// Trades read per call: the whole day for any bot that trades like a person would.
constexpr std::int64_t kTradeFetchLimit = 10000;
const std::string kSeparator(70, '=');

std::shared_ptr<spdlog::logger> logger() {
  return common::logging::module_logger("stelvo.trader_core.execution.cycle_engine");
}

// A missing key reads as 0.0, but a key that is present must hold a number or text that parses as
// one: "12.5" gives 12.5, while null or "abc" throws. When recent_trade_rows runs inside
// _get_recent_trades, one such throw makes the whole list come back empty, not just that row.
double number_of(const Json& record, const char* key) {
  if (!record.contains(key)) return 0.0;
  const Json& v = record[key];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto n = common::numbers::parse_double(v.get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument(fmt::format("Stored trade has {} {}, which is not a number", key,
                                          common::redact::shown_json(v, common::redact::kShownLimit, {})));
}

// Only a missing key becomes "". A stored value is returned unchanged whatever its type, so
// callers must check is_string() before they read it as text.
Json text_or_empty(const Json& record, const char* key) {
  return record.contains(key) ? record[key] : Json("");
}

}  // namespace

DateTime TradingEngine::now_tz() const { return platform::engine_utils::now_tz(*clock_); }

// In LIVE mode this returns only when the websocket flag is set and service really is a
// StreamFeed; every other LIVE combination throws. Outside LIVE it checks nothing and logs
// nothing.
void TradingEngine::_validate_data_source() {
  const bool live = _trading_mode == TradingMode::LIVE;
  if (_using_websocket && live) {
    // The cast gives nullptr both for an empty service and for one of another type, so a single
    // test covers both. The message below tells them apart, with "None" for the empty one.
    const auto* feed = dynamic_cast<const data::stream_feed::StreamFeed*>(service.get());
    if (feed == nullptr) {
      const std::string type_name =
          service ? platform::strategy::class_name_of(typeid(*service)) : "None";
      throw std::runtime_error(fmt::format(
          "ARCHITECTURE VIOLATION: LIVE mode requires StreamFeed, but got {}. LIVE mode must use "
          "WebSocket-only data source.",
          type_name));
    }
    // A feed in another mode is only warned about. Control still goes on to the "passed" line,
    // because the check that throws is on the type of the feed.
    if (feed->mode() != TradingMode::LIVE) {
      logger()->warn("StreamFeed mode is {}, but engine is in LIVE mode. This may cause issues.",
                     data::feed_mode::to_string(feed->mode()));
    }
    log_line("✅ Data source validation passed: WebSocket-only mode confirmed");
    return;
  }
  if (live) {
    throw std::runtime_error(
        "ARCHITECTURE VIOLATION: LIVE mode requires WebSocket data source, but StreamFeed is not "
        "being used. LIVE mode cannot use REST-based data sources.");
  }
}

common::async::Awaitable<void> TradingEngine::_run_off_hours_scan() {
  // Set first, so a scan that fails is not run again by the next cycle of the same date.
  _off_hours_scan_done = true;
  log_line("\n" + kSeparator);
  log_line("🌙 MARKET CLOSED: Running off-hours strategy scan...");
  log_line(kSeparator);
  const DateTime scan_time = now_tz();
  try {
    const ProcessCycleOptions scan_options{.telemetry = false,
                                           .warm_start = false,
                                           .log_warm = false,
                                           .fallback_to_recent = true};
    // The await sits inside the try so that an exception raised by the cycle surfaces here and
    // reaches the handler below.
    co_await _process_cycle(scan_time, scan_options);
    // This counts the whole queue as it stands after the cycle, and the loop below lists the same
    // entries.
    const std::size_t n = _queued_signals.size();
    if (n > 0) {
      log_line(kSeparator);
      log_line(fmt::format("✅ OFF-HOURS SCAN COMPLETE: {} signal(s) queued for next market open.",
                           n));
      for (const auto& s : _queued_signals) {
        log_line(fmt::format("   -> {}: {} {} @ ~{:.2f}", s.symbol, s.side.value_or("None"),
                             s.target_qty, s.signal_price));
      }
      log_line(kSeparator + "\n");
    } else {
      log_line("✅ OFF-HOURS SCAN COMPLETE: No signals generated.\n");
    }
  } catch (const std::exception& e) {
    // The scan is a convenience before the open; a failure must not stop the run loop.
    log_line(fmt::format("Off-hours scan failed: {}", e.what()));
    log_line(error_trace(e));
  }
}

// Most values are copied from the trade, but source and strategy_name come from the engine's own
// state, and fees go out under the key "commission". Readers of this JSON depend on these key
// names.
Json TradingEngine::_serialize_trade(const Trade& trade) const {
  Json out = Json::object();
  out["id"] = trade.id;
  out["timestamp"] = trade.ts.isoformat();
  out["symbol"] = trade.symbol;
  out["side"] = trade.side;
  out["quantity"] = trade.quantity;
  out["price"] = trade.price;
  out["cost"] = trade.cost;
  out["pnl_realized"] = trade.pnl_realized;
  out["commission"] = trade.fees;
  out["slippage_bps"] = trade.slippage_bps;
  out["source"] = bot_id;
  out["strategy_name"] = _strategy_name;
  out["execution_type"] = "average_cost";
  return out;
}

// The limit is used twice: first on the fetch, then again after recent_trade_rows has dropped
// trades of other dates. The result can therefore hold fewer rows than asked for even when more
// trades are stored. A failure is logged and gives an empty array, which a caller cannot tell from
// a day without trades.
Json TradingEngine::_get_recent_trades(std::optional<std::int64_t> limit) {
  try {
    // A negative limit asks for nothing sensible; it reads as no limit.
    const std::optional<std::int64_t> keep =
        limit && *limit > 0 ? limit : std::optional<std::int64_t>();
    const auto trades = portfolio->get_trades(keep.value_or(kTradeFetchLimit));
    if (trades.empty()) return Json::array();
    const Date today = _today_date ? *_today_date : now_tz().date();
    Json stored = Json::array();
    for (const auto& t : trades) stored.push_back(t.to_json());
    return recent_trade_rows(stored, today, _local_tz, keep);
  } catch (const std::exception& e) {
    log_line(fmt::format("Could not retrieve recent trades: {}", e.what()));
    return Json::array();
  }
}

// Builds the rows of one day from stored records in four steps: parse the time, drop other dates,
// sort, then keep the last limit rows. A record that is not an object, or a price or pnl_realized
// that is not numeric, throws and no rows are returned.
Json TradingEngine::recent_trade_rows(const Json& stored_trades, const Date& today,
                                      const std::optional<Zone>& zone,
                                      std::optional<std::int64_t> limit) {
  // The sort key is held beside the row because the row keeps its timestamp exactly as stored, and
  // texts with different offsets would not sort by time.
  struct Keyed {
    std::optional<common::datetime::Instant> at;
    Json row;
  };
  std::vector<Keyed> rows;
  for (const Json& record : stored_trades) {
    if (!record.is_object()) {
      throw std::invalid_argument(fmt::format("Stored trade {} is not a key/value record",
                                              common::redact::shown_json(record, common::redact::kShownLimit, {})));
    }
    const Json ts = text_or_empty(record, "ts");
    std::optional<DateTime> parsed;
    if (ts.is_string()) {
      std::string text = ts.get<std::string>();
      // A trailing Z is rewritten as an offset before parsing: 2024-03-01T09:30:00Z becomes
      // 2024-03-01T09:30:00+00:00. The search can resume at the same position because the inserted
      // text holds no Z.
      for (auto pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos)) {
        text.replace(pos, 1, "+00:00");
      }
      parsed = DateTime::try_parse(text);
      // Stored times are UTC; one written without its offset is still UTC, not host time.
      if (parsed && !parsed->is_aware()) parsed = parsed->replace_zone(Zone::utc());
    }
    // A row whose time does not parse skips the date test and is kept, whatever day it belongs to.
    if (parsed) {
      // The date is taken after conversion to the zone. With Asia/Karachi, five hours ahead of
      // UTC, a trade at 20:30 UTC on 1 March falls at 01:30 on 2 March and counts for 2 March.
      // Without a zone, the date in the stored offset decides.
      const DateTime local = zone ? parsed->astimezone(*zone) : *parsed;
      if (local.date() != today) continue;
    }
    Json row = Json::object();
    row["timestamp"] = ts;
    row["symbol"] = text_or_empty(record, "symbol");
    row["side"] = text_or_empty(record, "side");
    // Quantity is passed on as stored, with no numeric check, unlike the two fields below.
    row["quantity"] = record.contains("quantity") ? record["quantity"] : Json(0);
    row["price"] = number_of(record, "price");
    row["pnl_realized"] = number_of(record, "pnl_realized");
    rows.push_back({parsed ? std::optional(parsed->instant()) : std::nullopt, std::move(row)});
  }
  // Timed rows by instant; rows whose time does not parse follow in stored order, so mixed
  // input still has one defined order.
  std::stable_sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
    if (a.at && b.at) return *a.at < *b.at;
    // Two untimed rows compare as equal in both directions. That keeps the strict weak ordering
    // std::stable_sort requires and leaves them in stored order.
    return a.at.has_value() && !b.at.has_value();
  });
  // The tail is kept, so 10 rows with a limit of 3 start at index 7. Untimed rows sort last and so
  // survive the cut before timed ones do. Without the test for a positive limit, 0 would put start
  // at the end and return nothing.
  const std::size_t start =
      limit && *limit > 0 && static_cast<std::size_t>(*limit) < rows.size()
          ? rows.size() - static_cast<std::size_t>(*limit)
          : 0;
  Json out = Json::array();
  for (std::size_t i = start; i < rows.size(); ++i) out.push_back(std::move(rows[i].row));
  return out;
}

// Counts what the store returns for the fetch limit, with no filter by date, so it can exceed the
// number of rows _get_recent_trades gives.
std::int64_t TradingEngine::_current_trade_count() {
  try {
    return static_cast<std::int64_t>(portfolio->get_trades(kTradeFetchLimit).size());
  } catch (const std::exception&) {
    return 0;  // a count for reports; an unreadable store is reported where it is read
  }
}

void TradingEngine::_log_system_event(const std::string& event, const std::string& message,
                                      const std::string& level, Json context) {
  if (!_paper_logger) return;
  // An empty object is turned into null, so an event without details is logged with a null
  // context.
  if (context.is_object() && context.empty()) context = nullptr;
  _paper_logger->log_system(platform::trade_logger::SystemEventEntry{
      .event = event, .message = message, .level = level, .context = std::move(context)});
}

// Values each long position and adds it to the totals, which therefore match the sum of the rows.
// For 10 shares at an average cost of 50 and a price of 52, market value is 520 and unrealized
// profit 20.
PositionsSnapshot TradingEngine::_build_positions_snapshot(
    std::span<const PositionRecord> summary_positions, const PriceMap& prices) const {
  PositionsSnapshot snapshot;
  for (const auto& position : summary_positions) {
    if (position.qty <= 0) continue;  // flat and short positions give no row
    // Average cost is the fallback price, so a position without a usable price is valued at cost
    // and shows zero unrealized profit.
    double current = position.avg_cost;
    if (auto it = prices.find(position.symbol); it != prices.end()) {
      // A price that is not a finite positive number is no price (the portfolio's rule for
      // price maps); valuing a position at 0 or NaN would report a loss that is not there.
      if (std::isfinite(it->second) && it->second > 0.0) current = it->second;
    }
    const double qty = static_cast<double>(position.qty);
    const double market_value = current * qty;
    const double unrealized = (current - position.avg_cost) * qty;
    Json row = Json::object();
    row["symbol"] = position.symbol;
    row["qty"] = position.qty;
    row["avg_cost"] = position.avg_cost;
    row["current_price"] = current;
    row["market_value"] = market_value;
    row["unrealized_pnl"] = unrealized;
    snapshot.rows.push_back(std::move(row));
    snapshot.total_market_value += market_value;
    snapshot.total_unrealized_pnl += unrealized;
  }
  return snapshot;
}

void TradingEngine::_reset_metrics_snapshot(const PortfolioSummary& summary) {
  Json baseline = Json::object();
  baseline["equity"] = summary.equity;
  baseline["cash"] = summary.cash;
  baseline["unrealized_pnl"] = summary.unrealized_pnl;
  baseline["realized_pnl"] = summary.realized_pnl;
  _metrics_baseline = std::move(baseline);
}

// One summary serves both the start equity and the metrics baseline, so the two agree. The start
// equity is replaced on every call; the baseline only when the setting asks for it.
void TradingEngine::_refresh_session_baseline() {
  const PortfolioSummary summary = portfolio->get_summary();
  _session_start_equity = summary.equity;
  if (config->reset_session_metrics_on_warm_start) {
    _reset_metrics_snapshot(summary);
    _log_system_event("session_metrics_reset", "Session metrics reset at warm start", "info");
  }
}

// The zone is looked up once and kept in _local_tz. A failed lookup stores nothing, so the next
// call tries again.
std::optional<Zone> TradingEngine::resolve_engine_zone() {
  if (_local_tz) return _local_tz;
  try {
    const auto s = platform::settings::settings();
    const std::string name = s && s->timezone ? *s->timezone : "Asia/Karachi";
    _local_tz = Zone::named(name);
  } catch (const std::exception&) {
    // An unknown zone name leaves the engine without a zone; times stay in their own zone.
    return std::nullopt;
  }
  return _local_tz;
}

// The first call for a symbol wins and later ones return at once. The zone check comes before
// either map is written, so a throw leaves the symbol unrecorded and a later trade can still
// become its first.
void TradingEngine::_record_symbol_first_trade(const std::string& symbol, const DateTime& ts_utc,
                                               double price) {
  if (_symbol_first_trade_time.contains(symbol)) return;
  const std::optional<Zone> zone = resolve_engine_zone();
  if (zone && !ts_utc.is_aware()) {
    throw std::invalid_argument(fmt::format(
        "First trade time {} of {} has no zone and cannot be converted to the engine zone",
        ts_utc.isoformat(), symbol));
  }
  const DateTime local = zone ? ts_utc.astimezone(*zone) : ts_utc;
  _symbol_first_trade_time.insert_or_assign(symbol, local);
  _symbol_open_price_today[symbol] = price;
  log_line(fmt::format("[{}] First trade today: {} @ {:.2f}", symbol,
                       strftime(local, "%H:%M:%S %Z"), price));
}

std::optional<DateTime> TradingEngine::get_today_first_trade_time(const std::string& symbol) const {
  const auto it = _symbol_first_trade_time.find(symbol);
  return it == _symbol_first_trade_time.end() ? std::nullopt : std::optional(it->second);
}

// Empty until _record_symbol_first_trade has stored the symbol; that method writes the price and
// the time together.
std::optional<double> TradingEngine::get_today_first_price(const std::string& symbol) const {
  const auto it = _symbol_open_price_today.find(symbol);
  return it == _symbol_open_price_today.end() ? std::nullopt : std::optional(it->second);
}

// A symbol's session starts at its first recorded trade, so there is no start before one is
// recorded.
std::optional<DateTime> TradingEngine::_get_symbol_session_start(const std::string& symbol) const {
  return get_today_first_trade_time(symbol);
}

// A time without a zone is read as engine-local: 14:30 in Asia/Karachi becomes 09:30 UTC. If no
// engine zone can be resolved, such a time is returned unchanged and still without a zone. An
// empty value throws.
DateTime TradingEngine::_to_utc_timestamp(const std::optional<DateTime>& value) {
  if (!value) throw std::invalid_argument("Cannot convert NaT to UTC timestamp");
  DateTime v = *value;
  if (!v.is_aware()) {
    const std::optional<Zone> zone = resolve_engine_zone();
    if (!zone) return v;
    v = v.replace_zone(*zone);
  }
  return v.astimezone(Zone::utc());
}

// Returns the first match with its sign, so a short position gives a negative number, although
// _build_positions_snapshot leaves it out. A symbol that is not listed gives 0, the same as a flat
// one.
double TradingEngine::held_quantity(std::span<const PositionRecord> positions,
                                    std::string_view symbol) {
  for (const auto& p : positions) {
    if (p.symbol == symbol) return static_cast<double>(p.qty);
  }
  return 0.0;
}

}  // namespace stelvo::trader_core::execution::cycle_engine
