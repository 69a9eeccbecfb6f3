// Set-up of the batch-cycle tests: an engine whose fill books simple trades in the real
// portfolio, whose report and publication are recorded, and a strategy that answers from a
// script.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/platform/frames.hpp"

namespace stelvo::test::engine {

using common::json::Json;
using platform::frames::IntradayFrame;
using platform::frames::IntradayRow;

// Answers each symbol from `answers` ("HOLD" when it has none), or throws `failure`.
class ScriptedStrategy : public platform::strategy::BaseStrategy {
 public:
  // Outside the script: it wraps the bars unchanged and touches neither `asked`, `last_rows` nor
  // `failure`, so a test learns nothing here about whole-table signal calls.
  platform::frames::SignalFrame generate_signals(const platform::frames::BarFrame& t) override {
    return platform::frames::SignalFrame::from_bars(t);
  }
  std::string generate_signal(const std::string& symbol,
                              const platform::frames::BarFrame& table) override {
    // Recorded before the throw below, so a test can see that a symbol was asked even when the
    // strategy failed on it. While `failure` is set it hits every symbol, whatever `answers`
    // holds.
    asked.push_back(symbol);
    last_rows = table.size();
    if (failure) throw std::runtime_error(*failure);
    const auto it = answers.find(symbol);
    return it == answers.end() ? "HOLD" : it->second;
  }

  std::map<std::string, std::string> answers;
  std::optional<std::string> failure;
  std::vector<std::string> asked;
  // Overwritten by each call, so after a cycle over several symbols it holds the row count of the
  // last one asked.
  std::size_t last_rows = 0;
};

// One call of the engine's fill.
struct FillCall {
  std::string symbol;
  std::optional<std::string> side;
  double price = 0.0;
  std::int64_t target_qty = 0;
  // The cash bucket on entry, before this fill changes it. A later call given the same map
  // therefore shows what the earlier fills left over.
  double cash_seen = 0.0;
  DateTime cycle_end;
};

class BatchEngine : public ce::TradingEngine {
 public:
  using ce::TradingEngine::TradingEngine;

  // Windows by symbol, served instead of the data service; a symbol in `load_failures`
  // throws its text.
  std::map<std::string, IntradayFrame> windows;
  // Looked up before `windows`, so a symbol present in both maps throws.
  std::map<std::string, std::string> load_failures;
  std::vector<std::string> loads;

  // Ignores the load options and hands back the whole window each time. A symbol with neither a
  // window nor a failure gets an empty frame, which lets a test play a symbol without data.
  IntradayFrame _load_symbol_history(const std::string& symbol,
                                     const ce::LoadHistoryOptions&) override {
    loads.push_back(symbol);
    if (auto f = load_failures.find(symbol); f != load_failures.end()) {
      throw std::runtime_error(f->second);
    }
    auto it = windows.find(symbol);
    return it == windows.end() ? IntradayFrame{} : it->second;
  }

  // A plain fill at the signal price with a commission of 10 PKR and 5 bps of slippage:
  // buys within the cash bucket, sells within the held shares. A symbol in `fill_failures`
  // throws.
  std::vector<FillCall> fills;
  std::map<std::string, std::string> fill_failures;

  // Works out a quantity from the side, books it in the portfolio, then moves `cash` and
  // `positions` by the same trade so that the maps and the portfolio agree. Both the summary and
  // the returned result describe what was done.
  Json _execute_signal(ce::SignalSnapshot& s, Json& summary, const DateTime& cycle_end,
                       std::map<std::string, std::int64_t>& positions,
                       std::map<std::string, double>& cash) override {
    // The call is noted before a scripted failure can throw, so `fills` also lists the attempts
    // that failed.
    fills.push_back({s.symbol, s.side, s.signal_price, s.target_qty, cash["value"], cycle_end});
    if (auto f = fill_failures.find(s.symbol); f != fill_failures.end()) {
      throw std::runtime_error(f->second);
    }
    // A missing side and an empty one both read as "HOLD" in the summary. Any side other than BUY
    // or SELL leaves the quantity at 0 and books nothing.
    const std::string side = s.side.value_or("");
    summary["execution_side"] = side.empty() ? "HOLD" : side;
    Json result = {{"summary", nullptr}, {"trade", nullptr}, {"commission", 0.0},
                   {"slippage_bps", 0.0}};
    std::int64_t qty = 0;
    if (side == "BUY") {
      // The commission is set aside before dividing, and the cast drops the fraction: cash 1,000
      // at a price of 100 gives 990 / 100 = 9.9, so at most 9 shares, costing 910 with the fee.
      // With less than 10 in the bucket the quantity is not positive and the buy is turned down
      // below.
      qty = std::min<std::int64_t>(s.target_qty,
                                   static_cast<std::int64_t>((cash["value"] - 10.0) / s.signal_price));
    } else if (side == "SELL") {
      // For a symbol not held, the lookup adds an entry of 0, so the sell comes out at 0 shares.
      qty = std::min<std::int64_t>(s.target_qty, positions[s.symbol]);
    } else {
      summary["note"] = "no_signal";
    }
    if (qty > 0) {
      // Booked before the maps change: if the portfolio throws, `cash` and `positions` still hold
      // their old values.
      const auto trade = portfolio->record_trade({.ts = cycle_end,
                                                  .symbol = s.symbol,
                                                  .side = side,
                                                  .quantity = qty,
                                                  .price = s.signal_price,
                                                  .fees = 10.0,
                                                  .slippage_bps = 5.0});
      const double signed_cash = qty * s.signal_price;
      // The fee counts against both sides: 9 shares at 100 take 910 from the bucket on a buy and
      // add 890 on a sell. Slippage is reported in the result but not charged here.
      cash["value"] += side == "BUY" ? -(signed_cash + 10.0) : signed_cash - 10.0;
      positions[s.symbol] += side == "BUY" ? qty : -qty;
      summary["requested_qty"] = s.target_qty;
      summary["executed_qty"] = qty;
      summary["execution_price"] = s.signal_price;
      summary["commission"] = 10.0;
      s.executed_at = cycle_end;
      // The executed price equals the signal price, and the slippage value is a fixed figure, not
      // derived from the 5 bps, so tests can expect it as it stands.
      result["trade"] = {{"id", trade.id},         {"symbol", s.symbol},
                         {"side", side},           {"quantity", qty},
                         {"price", s.signal_price}, {"price_executed", s.signal_price},
                         {"pnl_realized", trade.pnl_realized}, {"slippage_value", 0.05}};
      result["commission"] = 10.0;
      result["slippage_bps"] = 5.0;
    } else if (side == "BUY" || side == "SELL") {
      // Reached when the quantity is not positive, which includes a target of 0 shares. The trade
      // stays null and the commission 0.
      summary["note"] = side == "BUY" ? "insufficient_cash" : "no_position";
      summary["executed_qty"] = 0;
    }
    // Assigned after every branch has edited `summary`, so the result carries the note and the
    // executed figures too.
    result["summary"] = summary;
    return result;
  }

  // The console report and the publication, recorded; `report_failure` makes the report
  // throw.
  int reports = 0;
  std::optional<std::string> report_failure;
  struct Published {
    Json metrics;
    platform::portfolio_service::PriceMap prices;
    Json trades;
    Json batches;
    ce::PublishCycleOptions options;
  };
  std::vector<Published> published;
  std::vector<std::string> snapshots;

  void _log_metrics(const Json&, const DateTime&, bool, const std::optional<Json>&) override {
    // Counted before the throw, so a report that fails still shows in `reports`.
    ++reports;
    if (report_failure) throw std::runtime_error(*report_failure);
  }
  void _publish_cycle(const DateTime&, const Json& payload,
                      const platform::portfolio_service::PriceMap& prices, const Json& trades,
                      const Json& batches, const ce::PublishCycleOptions& options) override {
    published.push_back({payload, prices, trades, batches, options});
  }
  void _publish_snapshot(const DateTime&, const std::string& status) override {
    snapshots.push_back(status);
  }
};

// `prices` at one-minute steps from 10:00 PKT on the test day, each with `volume` shares.
inline IntradayFrame window(std::vector<double> prices, double volume = 100.0) {
  // Row i is stamped i minutes after the start: three prices fall at 10:00, 10:01 and 10:02.
  IntradayFrame f;
  const auto start = DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 10, 0).instant();
  for (std::size_t i = 0; i < prices.size(); ++i) {
    f.push_back(IntradayRow{.ts = start + std::chrono::minutes(i), .price = prices[i],
                            .volume = volume});
  }
  return f;
}

// Replaces the uniform volume column, so `volumes` needs one entry for each price to keep the rows
// aligned.
inline IntradayFrame window(std::vector<double> prices, std::vector<double> volumes) {
  IntradayFrame f = window(prices);
  f.volume = std::move(volumes);
  return f;
}

// A time in January 2025; day 6 is the day `window` uses, so pkt(6, 10, 2) is the time of its
// third row.
inline DateTime pkt(int day, int hour, int minute = 0) {
  return DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, day, hour, minute);
}

class BatchTest : public EngineTest {
 protected:
  // Replaces any earlier engine, so a reference from a previous call must not be used afterwards.
  BatchEngine& make_batch(std::vector<std::string> symbols = {"HBL"},
                          std::shared_ptr<ce::EngineConfig> config = nullptr,
                          std::string bot_id = "default") {
    auto opts = options(config);
    opts.bot_id = std::move(bot_id);
    // Taken before `opts` is moved into the engine, so the test keeps a handle on the same data
    // service the engine uses.
    service = std::dynamic_pointer_cast<FakeDataService>(opts.data_service);
    engine.reset();  // one engine per bot database at a time
    engine = std::make_unique<BatchEngine>(std::move(symbols), strategy, std::move(opts));
    // Pinned to 09:30 on the test day, half an hour before the first row of a `window`.
    engine->_session_start = pkt(6, 9, 30);
    return *engine;
  }

  // Lines of the trade logger's system stream, as JSON.
  std::vector<Json> system_events() const {
    std::vector<Json> out;
    const auto text = read_file(engine->_paper_logger->stream_path("system"));
    for (const auto& line : lines_of(text)) {
      if (!line.empty()) out.push_back(common::json::loads(line));
    }
    return out;
  }
  std::vector<Json> price_lines() const {
    std::vector<Json> out;
    const auto text = read_file(engine->_paper_logger->stream_path("prices"));
    for (const auto& line : lines_of(text)) {
      if (!line.empty()) out.push_back(common::json::loads(line));
    }
    return out;
  }

  // Shared by each engine the test makes, so its answers and its list of asked symbols carry over
  // from one make_batch call to the next.
  std::shared_ptr<ScriptedStrategy> strategy = std::make_shared<ScriptedStrategy>();
  std::shared_ptr<FakeDataService> service;
  std::unique_ptr<BatchEngine> engine;
};

}  // namespace stelvo::test::engine
