#include "stelvo/platform/backtest_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/files.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/strategy_bridge.hpp"
#include "stelvo/trader_core/data/sources.hpp"
#include "stelvo/trader_core/portfolio/fees.hpp"
#include "stelvo/trader_core/utils/risk.hpp"

namespace stelvo::platform::backtest_engine {

namespace {

namespace fb = trader_core::backtesting::finebar;
namespace hb = trader_core::backtesting::hold_baseline;
namespace fees = trader_core::portfolio::fees;
namespace risk = trader_core::utils::risk;
using common::datetime::Date;
using common::datetime::Zone;
using common::numbers::round_half_even;
using portfolio_service::PortfolioServiceOptions;
using portfolio_service::RecordTradeOptions;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// PSX days are read on exchange time, which keeps +05:00 all year.
constexpr auto kExchangeOffset = std::chrono::hours(5);

date::sys_days exchange_sys_day(Instant t) {
  return std::chrono::floor<date::days>(t + kExchangeOffset);
}

// The exchange day of instants read mostly in order: the current day's bounds are kept, so
// a bar of the same day costs two comparisons instead of a division.
class ExchangeDays {
 public:
  date::sys_days operator()(Instant t) {
    if (t < start_ || t >= end_) {
      day_ = exchange_sys_day(t);
      start_ = Instant{day_} - kExchangeOffset;
      end_ = start_ + date::days{1};
    }
    return day_;
  }

 private:
  date::sys_days day_{};
  Instant start_ = Instant::max();
  Instant end_ = Instant::min();
};

std::string upper(std::string s) { return common::text::upper(s); }

// Each run starts from a new account: the database and the journal files a killed run may
// have left beside it go first (a stale write-ahead log would bring old rows back). They go
// only under the lock the portfolio service holds for its whole life ("<db>.lock"), so the
// book of an engine still running on the same file is never touched. The lock is let go
// again before the service takes it; an engine that slips in between makes one of the two
// services refuse the file, and no file is lost.
void remove_previous_database(const std::filesystem::path& db) {
  std::filesystem::path lock_path = db;
  lock_path += ".lock";
  const auto lock = common::files::FileLock::try_take(lock_path);
  if (!lock) {
    throw std::runtime_error(fmt::format(
        "Backtest database {} is in use by another engine (its lock {} is held), so it was "
        "left as it is: run one backtest per bot id and work folder at a time",
        db.string(), lock_path.string()));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(std::filesystem::path(db.string() + suffix));
  }
}

}  // namespace

// The state of one run: bars, positions, orders, cash and the records it produces.
struct BacktestEngine::Run {
  struct Entry {
    bool active = false;
    fb::OrderKind kind = fb::OrderKind::BUY_LIMIT;
    bool market = false;
    std::int64_t remaining = 0;
    double limit = kNaN;
    std::optional<double> trigger;
    bool triggered = false;
    bool cdc_floor_applied = false;
  };
  struct SymbolState {
    std::string symbol;
    // The bars in time order: views of the source's columns when its rows came in order
    // (the usual case, nothing copied), else of the sorted copies in own_*.
    std::span<const Instant> ts;
    std::span<const double> open, high, low, close;
    std::vector<double> volume;  // NaN when missing
    std::vector<Instant> own_ts;
    std::vector<double> own_open, own_high, own_low, own_close;
    std::vector<Date> days;
    std::vector<std::size_t> boundaries;  // first bar after each gap
    std::vector<char> forced_exit;        // 1 on the last bar before a gap
    std::vector<std::int8_t> signal;
    std::size_t cursor = 0;
    // Position and orders.
    std::int64_t qty = 0;
    double avg_cost = 0.0;
    double last_close = kNaN;
    std::size_t last_bar = 0;
    Entry entry;
    std::int64_t exit_remaining = 0;  // pending market sell
    bool exit_cdc_floor = false;
    std::optional<double> sl, tp;
    bool bracket_cdc_floor = false;
    std::size_t opened_bar = std::numeric_limits<std::size_t>::max();
  };

  std::vector<SymbolState> symbols;
  double cash = 0.0;
  double commission_total = 0.0, cdc_total = 0.0, cgt_total = 0.0, custody_total = 0.0;
  Instant now{};
  std::vector<BacktestTrade> trades;
  std::vector<fb::FillEvent> fills;  // reused per bar
  // Bookings not yet written to the portfolio file, and custody paid meanwhile. The walk
  // writes them in one transaction at its end (or after each bar time when a user strategy,
  // which may read the portfolio, takes part), so it touches the disk once, not per fill.
  std::vector<portfolio_service::RecordTradeOptions> pending;
  double pending_cash_adjustment = 0.0;
  // The walk's totals for the figures: bars processed over all symbols, and the share of
  // equity held in positions summed over the bar times.
  std::size_t bars = 0;
  double exposure_sum = 0.0;
};

BacktestEngine::BacktestEngine(std::vector<std::string> symbols, BacktestConfig config,
                               std::string bot_id)
    : config_(std::move(config)), symbols_([&] {
        if (symbols.empty()) throw std::invalid_argument("A backtest needs at least one symbol.");
        std::vector<std::string> out;
        for (auto& s : symbols) {
          auto u = upper(s);
          if (u.empty()) throw std::invalid_argument("A backtest symbol must not be empty.");
          if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(std::move(u));
        }
        return out;
      }()),
      bot_id_(common::files::safe_path_component(bot_id, "bot_id")) {
  config_.validate();
  std::filesystem::create_directories(config_.work_dir);
  const auto db = config_.work_dir / fmt::format("backtest_{}.db", bot_id_);
  remove_previous_database(db);
  PortfolioServiceOptions options;
  options.db_url = "sqlite:///" + db.string();
  options.initial_cash = config_.initial_cash;
  portfolio_ = std::make_shared<PortfolioService>(options);
  loader_ = default_bar_loader(config_);
  finebar_ = std::make_unique<fb::FinebarReplayEngine>(
      trader_core::data::sources::get_gap_ranges(),
      trader_core::data::sources::INTRADAY_COVERAGE_START);
}

BacktestEngine::BacktestEngine(std::vector<std::string> symbols,
                               std::shared_ptr<strategy::BaseStrategy> strategy,
                               BacktestConfig config, std::string bot_id)
    : BacktestEngine(std::move(symbols), std::move(config), std::move(bot_id)) {
  if (!strategy) throw std::invalid_argument("A backtest needs a strategy, got none.");
  strategy_ = std::move(strategy);
  hooks_ = dynamic_cast<strategy::UserStrategyHooks*>(strategy_.get());
  if (auto bridge = std::dynamic_pointer_cast<strategy_bridge::StrategyBridge>(strategy_)) {
    user_strategy_ = bridge->user_strategy;
  }
}

BacktestEngine::BacktestEngine(std::vector<std::string> symbols,
                               std::shared_ptr<strategy::Strategy> strategy,
                               BacktestConfig config, std::string bot_id)
    : BacktestEngine(std::move(symbols), std::move(config), std::move(bot_id)) {
  if (!strategy) throw std::invalid_argument("A backtest needs a strategy, got none.");
  auto bridge = strategy_bridge::bridge_user_strategy(strategy);
  strategy_bridge::wire_bridge(*bridge, portfolio_, this);
  hooks_ = bridge.get();
  strategy_ = std::move(bridge);
  user_strategy_ = std::move(strategy);
  calls_user_hooks_ = true;
}

BacktestEngine::~BacktestEngine() {
  if (user_strategy_ && user_strategy_->engine() == this) user_strategy_->set_engine(nullptr);
}

void BacktestEngine::set_candle_loader(fb::CandleLoader loader) {
  finebar_ = std::make_unique<fb::FinebarReplayEngine>(
      trader_core::data::sources::get_gap_ranges(),
      trader_core::data::sources::INTRADAY_COVERAGE_START, std::move(loader));
}

namespace {

// The fills of one run, booked on the engine's cash mirror, the portfolio and the totals.
class Booker {
 public:
  Booker(BacktestEngine::Run& run, PortfolioService& portfolio, const BacktestConfig& config)
      : run_(run), portfolio_(portfolio), config_(config) {}

  // Buys up to `qty` (less when the cash does not cover it with fees). Returns the shares
  // bought.
  std::int64_t buy(BacktestEngine::Run::SymbolState& s, std::int64_t qty, double price,
                   Instant at, const char* reason, bool& cdc_floor_applied) {
    if (qty <= 0 || !(price > 0.0)) return 0;
    const std::int64_t unit = hb::trading_unit(config_);
    double commission = 0.0, cdc = 0.0, value = 0.0;
    bool floor_after = cdc_floor_applied;
    while (qty > 0) {
      value = static_cast<double>(qty) * price;
      commission = hb::_calc_commission(value, qty, config_);
      cdc = 0.0;
      floor_after = cdc_floor_applied;
      if (config_.enable_detailed_fees && config_.enable_cdc_transaction_fee) {
        std::tie(cdc, floor_after) = fees::calc_cdc_transaction_fee(value, cdc_floor_applied);
      }
      if (value + commission + cdc <= run_.cash) break;
      // Shrink to what the cash pays for, in whole units.
      const auto fit = static_cast<std::int64_t>(
                           std::floor(run_.cash / (price * 1.01) / static_cast<double>(unit))) *
                       unit;
      qty = std::min(qty - unit, fit);
    }
    if (qty <= 0) return 0;
    cdc_floor_applied = floor_after;
    const double fee = commission + cdc;
    run_.cash -= value + fee;
    s.avg_cost = (s.avg_cost * static_cast<double>(s.qty) + value) /
                 static_cast<double>(s.qty + qty);
    s.qty += qty;
    run_.commission_total += commission;
    run_.cdc_total += cdc;
    record(s, "BUY", qty, price, at, fee, {commission, cdc, 0.0, 0.0}, reason);
    return qty;
  }

  // Sells up to `qty` of the position. Returns the shares sold.
  std::int64_t sell(BacktestEngine::Run::SymbolState& s, std::int64_t qty, double price,
                    Instant at, const char* reason, bool& cdc_floor_applied) {
    qty = std::min(qty, s.qty);
    if (qty <= 0 || !(price > 0.0)) return 0;
    const double value = static_cast<double>(qty) * price;
    const double commission = hb::_calc_commission(value, qty, config_);
    double cdc = 0.0;
    if (config_.enable_detailed_fees && config_.enable_cdc_transaction_fee) {
      std::tie(cdc, cdc_floor_applied) = fees::calc_cdc_transaction_fee(value, cdc_floor_applied);
    }
    const double profit = value - static_cast<double>(qty) * s.avg_cost;
    const double tax = config_.enable_detailed_fees && config_.enable_cgt
                           ? fees::calc_cgt(profit, config_.is_filer)
                           : 0.0;
    const double fee = commission + cdc + tax;
    run_.cash += value - fee;
    s.qty -= qty;
    if (s.qty == 0) {
      s.avg_cost = 0.0;
      s.sl.reset();
      s.tp.reset();
    }
    run_.commission_total += commission;
    run_.cdc_total += cdc;
    run_.cgt_total += tax;
    record(s, "SELL", qty, price, at, fee, {commission, cdc, tax, profit - fee}, reason);
    return qty;
  }

 private:
  struct Charges {
    double commission, cdc, cgt, realized;
  };
  void record(const BacktestEngine::Run::SymbolState& s, const char* side, std::int64_t qty,
              double price, Instant at, double fee, Charges c, const char* reason) {
    const DateTime ts = DateTime::from_instant(at, Zone::utc());
    RecordTradeOptions o;
    o.ts = ts;
    o.symbol = s.symbol;
    o.side = side;
    o.quantity = qty;
    o.price = price;
    o.fees = fee;
    run_.pending.push_back(std::move(o));
    run_.trades.push_back(
        {ts, s.symbol, side, qty, price, c.commission, c.cdc, c.cgt, c.realized, reason});
  }

  BacktestEngine::Run& run_;
  PortfolioService& portfolio_;
  const BacktestConfig& config_;

 public:
  // Writes the pending bookings, then the custody paid meanwhile (after the fills, so no
  // buy is checked against cash that the walk had not yet paid out at that point).
  void flush() {
    portfolio_.record_trades(run_.pending);
    run_.pending.clear();
    if (run_.pending_cash_adjustment != 0.0) {
      portfolio_.apply_cash_adjustment(run_.pending_cash_adjustment);
      run_.pending_cash_adjustment = 0.0;
    }
  }
};

// The bars of [first, last] as a strategy table.
frames::BarFrame slice(const BacktestEngine::Run::SymbolState& s, std::size_t first,
                       std::size_t last) {
  frames::BarFrame f;
  f.zone = Zone::fixed(kExchangeOffset);
  const std::size_t n = last + 1 - first;
  f.timestamp.assign(s.ts.begin() + first, s.ts.begin() + first + n);
  f.open.assign(s.open.begin() + first, s.open.begin() + first + n);
  f.high.assign(s.high.begin() + first, s.high.begin() + first + n);
  f.low.assign(s.low.begin() + first, s.low.begin() + first + n);
  f.close.assign(s.close.begin() + first, s.close.begin() + first + n);
  f.volume.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = s.volume[first + i];
    f.volume[i] = std::isnan(v) ? 0.0 : v;
  }
  return f;
}

// The first bar of the segment (between gap boundaries) that holds bar i.
std::size_t segment_start(const std::vector<std::size_t>& boundaries, std::size_t i) {
  std::size_t start = 0;
  for (const std::size_t b : boundaries) {
    if (b <= i) start = b;
  }
  return start;
}

using SymbolState = BacktestEngine::Run::SymbolState;

// The value of the positions at their latest closes.
double positions_value(const std::vector<SymbolState>& symbols) {
  double v = 0.0;
  for (const auto& s : symbols) {
    if (s.qty != 0) v += static_cast<double>(s.qty) * s.last_close;
  }
  return v;
}

// Where the source knows the rows that repeat a time of `symbol` (`repeats` of them): which
// are duplicates of the row kept and which hold other values, with their lines, as the
// warning on repeated times says it after its first sentence ("" otherwise).
std::string repeated_rows_text(const BacktestBars& given, const std::string& symbol, std::size_t repeats) {
  const auto it = given.repeated_times.find(symbol);
  if (it == given.repeated_times.end() || it->second.count() != repeats) return {};
  const auto& [duplicates, others] = it->second;
  std::vector<std::string> parts;
  if (duplicates.count > 0) {
    parts.push_back(fmt::format("{} the same as the row kept{}", duplicates.count, duplicates.lines_text()));
  }
  if (others.count > 0) {
    parts.push_back(fmt::format(
        "{} with other prices or volume than the row kept{}, the first at {}: rows of another "
        "series, or prices revised later",
        others.count, others.lines_text(), others.first));
  }
  return fmt::format(": {}", fmt::join(parts, "; "));
}

// One symbol's bars as the walk and the benchmark read them: in time order, a repeated time
// left out, only those of the window [from, to) (the instants where its first exchange day
// begins and its last one ends), with their exchange days. Nothing when the source has no
// such bars for the symbol.
std::optional<SymbolState> prepare_symbol(const BacktestBars& given, const std::string& symbol,
                                          Instant from, Instant to) {
  const auto col_it = given.columns.find(symbol);
  const data::csv_bars::detail::BarColumns* cols =
      col_it != given.columns.end() ? &col_it->second : nullptr;
  const CandleFrame* frame = cols == nullptr ? given.frames.find(symbol) : nullptr;
  if ((cols == nullptr || cols->size() == 0) && (frame == nullptr || frame->empty())) {
    return std::nullopt;
  }
  SymbolState s;
  s.symbol = symbol;
  const std::size_t n = cols != nullptr ? cols->size() : frame->size();
  // The instants the source handed over, else those of the time texts.
  std::span<const Instant> times;
  if (cols != nullptr) {
    times = cols->at;
  } else if (const auto it = given.instants.find(symbol); it != given.instants.end()) {
    if (it->second.size() != n) {
      throw std::invalid_argument(fmt::format(
          "The bar source gave {} instants for the {} bars of {}.", it->second.size(), n,
          symbol));
    }
    times = it->second;
  } else {
    s.own_ts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto t = data::csv_bars::detail::parse_utc_instant(frame->datetime[i]);
      if (!t) {
        throw std::invalid_argument(fmt::format("The bar time {} of {} is no ISO-8601 time.",
                                                common::text::quoted(frame->datetime[i]), symbol));
      }
      s.own_ts.push_back(*t);
    }
    times = s.own_ts;
  }
  const std::span<const double> open = cols != nullptr ? std::span<const double>(cols->open) : frame->open;
  const std::span<const double> high = cols != nullptr ? std::span<const double>(cols->high) : frame->high;
  const std::span<const double> low = cols != nullptr ? std::span<const double>(cols->low) : frame->low;
  const std::span<const double> close = cols != nullptr ? std::span<const double>(cols->close) : frame->close;
  // Volumes in whole shares; NaN where there is none.
  const auto volume_of = [&](std::size_t i) {
    if (cols != nullptr) {
      const double v = cols->volume[i];
      return std::isfinite(v) ? std::trunc(v) : kNaN;
    }
    return frame->volume[i] ? static_cast<double>(*frame->volume[i]) : kNaN;
  };
  const bool in_order = std::is_sorted(times.begin(), times.end());
  if (in_order && std::adjacent_find(times.begin(), times.end()) == times.end()) {
    // The usual case: the rows are in time order and are read where they are.
    s.ts = times;
    s.open = open;
    s.high = high;
    s.low = low;
    s.close = close;
    s.volume.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.volume[i] = volume_of(i);
  } else {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (!in_order) {
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
    }
    // A repeated time keeps its first row in file order (the sort is stable); the
    // symbol goes on with its later times.
    std::size_t repeats = 0;
    std::vector<std::size_t> kept;
    kept.reserve(n);
    for (const std::size_t i : order) {
      if (!kept.empty() && times[kept.back()] == times[i]) {
        ++repeats;
        continue;
      }
      kept.push_back(i);
    }
    if (repeats > 0) {
      // The symbol may come from a user's file: what does not print is shown escaped.
      common::logging::module_logger("stelvo.platform.backtest_engine")
          ->warn("{}: {} {} an earlier time of the symbol and {} left out (the first row of "
                 "each time in file order is kept){}.{}",
                 common::text::escaped(symbol), repeats,
                 repeats == 1 ? "row repeats" : "rows repeat", repeats == 1 ? "was" : "were",
                 repeated_rows_text(given, symbol, repeats),
                 given.separate_date_and_time
                     ? " A bar's time must be one column: merge the date and time columns "
                       "into one first."
                     : "");
    }
    std::vector<Instant> sorted_ts;
    for (auto* v : {&s.own_open, &s.own_high, &s.own_low, &s.own_close, &s.volume}) {
      v->reserve(kept.size());
    }
    sorted_ts.reserve(kept.size());
    for (const std::size_t i : kept) {
      sorted_ts.push_back(times[i]);
      s.own_open.push_back(open[i]);
      s.own_high.push_back(high[i]);
      s.own_low.push_back(low[i]);
      s.own_close.push_back(close[i]);
      s.volume.push_back(volume_of(i));
    }
    s.own_ts = std::move(sorted_ts);
    s.ts = s.own_ts;
    s.open = s.own_open;
    s.high = s.own_high;
    s.low = s.own_low;
    s.close = s.own_close;
  }
  // The window: the bars of its exchange days only (a loader may hand over more).
  const auto lo = std::lower_bound(s.ts.begin(), s.ts.end(), from);
  const auto hi = std::lower_bound(lo, s.ts.end(), to);
  const auto a = static_cast<std::size_t>(lo - s.ts.begin());
  const auto count = static_cast<std::size_t>(hi - lo);
  if (count == 0) return std::nullopt;
  if (count != s.ts.size()) {
    s.ts = s.ts.subspan(a, count);
    s.open = s.open.subspan(a, count);
    s.high = s.high.subspan(a, count);
    s.low = s.low.subspan(a, count);
    s.close = s.close.subspan(a, count);
    s.volume.erase(s.volume.begin() + static_cast<std::ptrdiff_t>(a + count), s.volume.end());
    s.volume.erase(s.volume.begin(), s.volume.begin() + static_cast<std::ptrdiff_t>(a));
  }
  s.days = fb::bar_days(s.ts, Zone::fixed(kExchangeOffset));
  return s;
}

// The candle database's known data gaps that apply to a run: those no bar of any symbol
// lies in (by exchange day). A table with bars inside a gap did not come from the
// database's missing days, and runs straight through it.
std::vector<fb::GapRange> applying_gaps(const std::vector<SymbolState>& symbols,
                                        std::span<const fb::GapRange> gaps) {
  std::vector<fb::GapRange> out;
  for (const auto& gap : gaps) {
    const bool has_bar = std::any_of(symbols.begin(), symbols.end(), [&](const SymbolState& s) {
      const auto it = std::lower_bound(s.days.begin(), s.days.end(), gap.first);
      return it != s.days.end() && *it <= gap.second;
    });
    if (!has_bar) out.push_back(gap);
  }
  return out;
}

// The gap boundaries of a symbol (first bar after each applying gap) and the forced exits
// on the bars just before them.
void mark_gaps(SymbolState& s, std::span<const fb::GapRange> gaps) {
  s.boundaries = fb::compute_gap_boundary_indices(s.days, gaps);
  s.forced_exit.assign(s.ts.size(), 0);
  for (const std::size_t b : s.boundaries) s.forced_exit[b - 1] = 1;
}

// One line for each applying gap that falls between two bars of the run: the gap, and the
// positions sold before it.
void report_gaps(const std::vector<SymbolState>& symbols, std::span<const fb::GapRange> gaps,
                 const std::vector<BacktestTrade>& trades) {
  for (const auto& gap : gaps) {
    bool splits = false;
    std::vector<std::string> exits;
    for (const auto& s : symbols) {
      for (const std::size_t b : s.boundaries) {
        if (!(s.days[b - 1] < gap.first && gap.first <= s.days[b])) continue;
        splits = true;
        const DateTime at = DateTime::from_instant(s.ts[b - 1], Zone::utc());
        for (const auto& t : trades) {
          if (t.reason == "GAP_EXIT" && t.symbol == s.symbol && t.ts == at) {
            exits.push_back(fmt::format(
                "{} {} {} at {} on {}", common::text::escaped(s.symbol),
                common::numbers::format_thousands(static_cast<double>(t.quantity), 0),
                t.quantity == 1 ? "share" : "shares",
                common::numbers::format_thousands(t.price, 2),
                common::datetime::date_isoformat(s.days[b - 1])));
          }
        }
      }
    }
    if (!splits) continue;
    common::logging::module_logger("stelvo.platform.backtest_engine")
        ->warn("The candle database has a known data gap from {} to {} and no bar of this run "
               "lies in it, so it is taken as missing data: {}; the strategy's look-back starts again "
               "after it.",
               common::datetime::date_isoformat(gap.first),
               common::datetime::date_isoformat(gap.second),
               exits.empty() ? std::string("no position was held into it")
                             : fmt::format("positions held into it were sold at the last close "
                                           "before it (GAP_EXIT), {}",
                                           fmt::join(exits, ", ")));
  }
}

// Each symbol's signal on every bar: one pass per gap-free segment where the strategy
// allows it, else bar by bar.
void compute_signals(strategy::BaseStrategy& strategy, int history_window_bars,
                     std::vector<SymbolState>& symbols) {
  const std::size_t min_history =
      static_cast<std::size_t>(std::max(1, strategy.min_history_bars()));
  for (auto& s : symbols) {
    const std::size_t n = s.ts.size();
    s.signal.assign(n, 0);
    std::vector<std::size_t> cuts = {0};
    cuts.insert(cuts.end(), s.boundaries.begin(), s.boundaries.end());
    cuts.push_back(n);
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      const std::size_t a = cuts[k], b = cuts[k + 1];
      if (b <= a) continue;
      if (strategy._precompute_signals_ok()) {
        const std::size_t len = b - a;
        const strategy::BarColumns columns{s.open.subspan(a, len), s.high.subspan(a, len),
                                           s.low.subspan(a, len), s.close.subspan(a, len),
                                           std::span<const double>(s.volume).subspan(a, len)};
        if (strategy.signals_into(columns, std::span(s.signal).subspan(a, len))) continue;
        const auto signals = strategy.generate_signals(slice(s, a, b - 1));
        const auto& col = signals.signal();
        for (std::size_t i = 0; i < col.size() && a + i < b; ++i) {
          s.signal[a + i] = static_cast<std::int8_t>(std::clamp<std::int64_t>(col[i], -1, 1));
        }
      } else {
        const std::size_t window = std::max<std::size_t>(
            min_history, static_cast<std::size_t>(history_window_bars));
        for (std::size_t i = a + min_history - 1; i < b; ++i) {
          const std::size_t first =
              strategy._bounds_own_history_window() ? a : std::max(a, i + 1 - std::min(i + 1, window));
          s.signal[i] = static_cast<std::int8_t>(
              strategy::signal_value(strategy.generate_signal(s.symbol, slice(s, std::max(first, a), i))));
        }
      }
    }
  }
}

// Every bar time of any symbol, ascending (a merge of the sorted columns), into `timeline`.
void merge_timeline(const std::vector<SymbolState>& symbols, std::vector<Instant>& timeline) {
  for (const auto& s : symbols) {
    const auto middle = static_cast<std::ptrdiff_t>(timeline.size());
    timeline.insert(timeline.end(), s.ts.begin(), s.ts.end());
    std::inplace_merge(timeline.begin(), timeline.begin() + middle, timeline.end());
  }
  timeline.erase(std::unique(timeline.begin(), timeline.end()), timeline.end());
}

// The bar loop of a run. At every bar time, in order: custody by the calendar, each symbol's
// bar of that time (its pending exit, its pending entry, its bracket, a gap exit, then the
// bar's own signal), a user strategy's orders at the close, and the equity.
class BarWalk {
  using Run = BacktestEngine::Run;

 public:
  BarWalk(BacktestEngine& engine, BacktestEngine::Run& run, PortfolioService& portfolio,
          const BacktestConfig& config, fb::FinebarReplayEngine& finebar,
          strategy::UserStrategyHooks* hooks)
      : engine_(engine),
        run_(run),
        config_(config),
        finebar_(finebar),
        hooks_(hooks),
        book_(run, portfolio, config),
        notional_(config.position_notional.value_or(config.initial_cash /
                                                    static_cast<double>(run.symbols.size()))),
        unit_(hb::trading_unit(config)),
        interval_length_(fb::interval_duration(config.interval).value_or(std::chrono::days(1))),
        caps_(config.use_volume_caps),
        rate_(config.participation_rate),
        custody_on_(config.enable_detailed_fees && config.enable_cdc_custody_fee) {}

  // Walks `timeline` (the run's bar times, ascending), appending the equity at each to
  // `equity_values`, then closes the run: the last day's custody and, by default, every
  // position sold at its last close. Every booking is in the portfolio when it returns.
  void walk(const std::vector<Instant>& timeline, std::vector<double>& equity_values,
            const ProgressCallback& progress_callback) {
    const std::size_t step = std::max<std::size_t>(1, timeline.size() / 100);
    date::sys_days walk_day{date::days{std::numeric_limits<int>::min()}};
    ExchangeDays walk_days;
    for (std::size_t k = 0; k < timeline.size(); ++k) {
      const Instant t = timeline[k];
      run_.now = t;
      if (const auto d = walk_days(t); d != walk_day) {
        walk_day = d;
        advance_days(Date{d});
      }
      for (auto& s : run_.symbols) {
        if (s.cursor >= s.ts.size() || s.ts[s.cursor] != t) continue;
        const std::size_t i = s.cursor++;
        ++run_.bars;
        resolve_bar(s, i, t);
      }
      if (hooks_) run_user_strategy(t);
      const double pv = positions_value(run_.symbols);
      const double equity = run_.cash + pv;
      if (equity > 0.0) run_.exposure_sum += std::min(pv / equity, 1.0);
      equity_values.push_back(equity);
      if (progress_callback && (k % step == 0)) {
        progress_callback(static_cast<int>(k * 100 / timeline.size()),
                          fmt::format("{} of {} bar times", k, timeline.size()));
      }
    }
    close();
  }

 private:
  // Custody accrues on every calendar day held and is paid on the first day of the next
  // month, as the depository bills it.
  void advance_days(Date to) {
    if (!current_day_) {
      current_day_ = to;
      return;
    }
    auto day = date::sys_days{*current_day_};
    const auto target = date::sys_days{to};
    const double held = positions_value(run_.symbols);
    while (day < target) {
      if (custody_on_ && held > 0.0) {
        const double fee = fees::calc_daily_custody_fee(held);
        accrued_custody_ += fee;
        run_.custody_total += fee;
      }
      const auto next = day + date::days{1};
      if (Date{next}.month() != Date{day}.month() && accrued_custody_ > 0.0) {
        run_.cash -= accrued_custody_;
        run_.pending_cash_adjustment -= accrued_custody_;
        accrued_custody_ = 0.0;
      }
      day = next;
    }
    current_day_ = to;
  }

  // Bar i of `s`, at time t.
  void resolve_bar(SymbolState& s, std::size_t i, Instant t) {
    const double o = s.open[i], h = s.high[i], l = s.low[i], c = s.close[i];
    const std::optional<double> vol =
        std::isnan(s.volume[i]) ? std::nullopt : std::optional<double>(s.volume[i]);
    const bool fine = config_.finebar_fill_resolution && finebar_.globally_available;
    DateTime window_start, window_end;
    if (fine) {
      window_start = DateTime::from_instant(t, Zone::utc());
      const Instant next = i + 1 < s.ts.size() && s.days[i + 1] == s.days[i]
                               ? s.ts[i + 1]
                               : t + interval_length_;
      window_end = DateTime::from_instant(next, Zone::utc());
    }

    // 1. A pending market exit fills at the open.
    if (s.exit_remaining > 0) {
      const std::int64_t q = fb::apply_volume_cap(s.exit_remaining, vol, caps_, rate_);
      if (q > 0) s.exit_remaining -= book_.sell(s, q, o, t, "SIGNAL_EXIT", s.exit_cdc_floor);
      if (s.qty == 0) s.exit_remaining = 0;
    }
    // 2. A pending entry.
    if (s.entry.active) {
      Run::Entry& e = s.entry;
      const std::int64_t before = s.qty;
      if (e.market) {
        const std::int64_t q = fb::apply_volume_cap(e.remaining, vol, caps_, rate_);
        if (q > 0) {
          const auto got = book_.buy(s, q, o, t, "ENTRY", e.cdc_floor_applied);
          e.remaining = got < q ? 0 : e.remaining - got;  // short of cash: the rest lapses
        }
      } else if (fine) {
        e.triggered = finebar_.resolve_entry_order_into(
            run_.fills, s.symbol, e.kind, e.limit, e.trigger, e.triggered, e.remaining,
            window_start, window_end, o, h, l, c, window_start, caps_, rate_);
        for (const auto& f : run_.fills) {
          const auto got = book_.buy(s, f.qty, f.price, fb::_to_naive_utc(f.ts), "ENTRY",
                                     e.cdc_floor_applied);
          e.remaining = got < f.qty ? 0 : e.remaining - got;
        }
      } else {
        std::optional<double> price;
        if (e.kind == fb::OrderKind::BUY_STOP_LIMIT && !e.triggered) {
          price = fb::_stop_limit_buy_fill(o, h, *e.trigger, e.limit);
          e.triggered = h >= *e.trigger;
        } else {
          price = fb::_limit_buy_fill(o, l, e.limit);
        }
        if (price) {
          const std::int64_t q = fb::apply_volume_cap(e.remaining, vol, caps_, rate_);
          if (q > 0) {
            const auto got = book_.buy(s, q, *price, t, "ENTRY", e.cdc_floor_applied);
            e.remaining = got < q ? 0 : e.remaining - got;
          }
        }
      }
      if (s.qty > before) {
        s.opened_bar = i;
        if (config_.stop_loss_pct) s.sl = s.avg_cost * (1.0 - *config_.stop_loss_pct / 100.0);
        if (config_.take_profit_pct) s.tp = s.avg_cost * (1.0 + *config_.take_profit_pct / 100.0);
      }
      if (e.remaining <= 0) e = Run::Entry{};
    }
    // 3. The bracket of a position held before this bar.
    if (s.qty > 0 && (s.sl || s.tp) && s.opened_bar != i) {
      if (fine) {
        finebar_.resolve_bracket_exit_into(run_.fills, s.symbol, s.sl, s.tp, s.qty,
                                           window_start, window_end, o, h, l, c,
                                           window_start, caps_, rate_,
                                           config_.same_minute_conflict);
      } else {
        run_.fills.clear();
        // An absent level is NaN, which never fills.
        const auto stop = fb::_stop_market_sell_fill(o, l, s.sl.value_or(kNaN));
        const auto target = fb::_limit_sell_fill(o, h, s.tp.value_or(kNaN));
        const char* leg = nullptr;
        double price = 0.0;
        if (stop && target) {
          const bool tp_first = config_.same_minute_conflict == "OPEN_TO_CLOSE_DIRECTION" && c >= o;
          leg = tp_first ? "TP" : "SL";
          price = tp_first ? *target : *stop;
        } else if (stop) {
          leg = "SL";
          price = *stop;
        } else if (target) {
          leg = "TP";
          price = *target;
        }
        if (leg != nullptr) {
          const std::int64_t q = fb::apply_volume_cap(s.qty, vol, caps_, rate_);
          if (q > 0) run_.fills.push_back({price, q, DateTime{}, leg});
        }
      }
      for (const auto& f : run_.fills) {
        const Instant at = fine && f.ts != DateTime{} ? fb::_to_naive_utc(f.ts) : t;
        book_.sell(s, f.qty, f.price, at, f.leg == "SL" ? "SL" : "TP", s.bracket_cdc_floor);
        // One leg filled: the other is cancelled.
        if (f.leg == "SL") s.tp.reset(); else s.sl.reset();
      }
      if (s.qty == 0) s.bracket_cdc_floor = false;
    }
    s.last_close = c;
    s.last_bar = i;
    // 4. No position is held into a known data gap.
    if (s.forced_exit[i]) {
      bool floor = false;
      book_.sell(s, s.qty, c, t, "GAP_EXIT", floor);
      s.entry = Run::Entry{};
      s.exit_remaining = 0;
      return;
    }
    // 5. The bar's signal places the next order.
    if (!hooks_) {
      const std::int8_t sig = s.signal[i];
      if (sig > 0 && s.qty == 0 && !s.entry.active) {
        Run::Entry e;
        double ref = c;
        switch (config_.entry_order_kind) {
          case EntryOrderKind::MARKET:
            e.market = true;
            break;
          case EntryOrderKind::LIMIT:
            e.kind = fb::OrderKind::BUY_LIMIT;
            e.limit = c * (1.0 - config_.entry_limit_offset_pct / 100.0);
            ref = e.limit;
            break;
          case EntryOrderKind::STOP_LIMIT:
            e.kind = fb::OrderKind::BUY_STOP_LIMIT;
            e.trigger = c * (1.0 + config_.entry_stop_offset_pct / 100.0);
            e.limit = *e.trigger * (1.0 + config_.entry_limit_offset_pct / 100.0);
            ref = e.limit;
            break;
        }
        const double budget = std::min(notional_, run_.cash);
        e.remaining = ref > 0.0 ? static_cast<std::int64_t>(std::floor(budget / ref / static_cast<double>(unit_))) * unit_ : 0;
        if (e.remaining > 0) {
          e.active = true;
          s.entry = e;
        }
      } else if (sig < 0) {
        s.entry = Run::Entry{};
        if (s.qty > 0) {
          s.exit_remaining = s.qty;
          s.exit_cdc_floor = false;
        }
      }
    }
  }

  // A user strategy's data hook on the symbols' recent bars at the close of time t; its
  // orders fill at that close.
  void run_user_strategy(Instant t) {
    strategy::BarTables tables;
    for (const auto& s : run_.symbols) {
      if (s.cursor == 0 || s.ts[s.cursor - 1] != t) continue;
      const std::size_t i = s.cursor - 1;
      const std::size_t a = segment_start(s.boundaries, i);
      const std::size_t w = static_cast<std::size_t>(config_.history_window_bars);
      tables.emplace(s.symbol, slice(s, std::max(a, i + 1 > w ? i + 1 - w : 0), i));
    }
    if (!tables.empty()) {
      // The orders are taken and cleared before any is executed.
      hooks_->on_data(tables);
      const auto orders = hooks_->get_orders();
      hooks_->clear_orders();
      for (const auto& order : orders) {
        engine_.execute_immediate(order.symbol, order.side, order.quantity);
      }
    }
    book_.flush();
  }

  // Closing: the last day's custody, then (by default) every position sold at its last
  // close; the bookings still pending are written.
  void close() {
    if (current_day_) {
      advance_days(Date{date::sys_days{*current_day_} + date::days{1}});
      if (accrued_custody_ > 0.0) {
        run_.cash -= accrued_custody_;
        run_.pending_cash_adjustment -= accrued_custody_;
      }
    }
    if (config_.liquidate_at_end) {
      for (auto& s : run_.symbols) {
        bool floor = false;
        book_.sell(s, s.qty, s.last_close, s.ts[s.last_bar], "END", floor);
      }
    }
    book_.flush();
  }

  BacktestEngine& engine_;
  BacktestEngine::Run& run_;
  const BacktestConfig& config_;
  fb::FinebarReplayEngine& finebar_;
  strategy::UserStrategyHooks* const hooks_;
  Booker book_;
  const double notional_;
  const std::int64_t unit_;
  const common::datetime::Duration interval_length_;
  const bool caps_;
  const double rate_;
  const bool custody_on_;
  double accrued_custody_ = 0.0;
  std::optional<Date> current_day_;
};

// The result's figures once the walk is done (its equity values end with the final equity):
// returns and risk ratios, trades, exposure, fees, and the buy-and-hold benchmark over the
// bars as loaded.
void record_figures(BacktestResult& result, BacktestEngine::Run& run, const BacktestConfig& config,
                    const BacktestBars& given, const std::vector<std::string>& symbols,
                    const std::string& start, const std::optional<std::string>& end) {
  const double final_equity = result.equity_values.back();
  const auto start_day = DateTime::fromisoformat(start).date();
  const auto r2 = [](double x) { return round_half_even(x, 2); };
  result.bars = run.bars;
  result.final_equity = r2(final_equity);
  result.total_return_pct = r2((final_equity / config.initial_cash - 1.0) * 100.0);
  date::sys_days last_day{date::days{std::numeric_limits<int>::min()}};
  ExchangeDays curve_days;
  // One value per calendar day from the first to the last day with bars, as the
  // benchmark's curve has: a day without bars keeps the last equity.
  std::vector<double> calendar;
  for (std::size_t k = 0; k < result.equity_times.size(); ++k) {
    const auto day = curve_days(result.equity_times[k]);
    if (day != last_day) {
      if (!calendar.empty()) {
        for (auto d = last_day + date::days{1}; d < day; d += date::days{1}) {
          calendar.push_back(calendar.back());
        }
      }
      result.daily_equity.emplace_back(common::datetime::date_isoformat(Date{day}),
                                       result.equity_values[k]);
      calendar.push_back(result.equity_values[k]);
      last_day = day;
    } else {
      result.daily_equity.back().second = result.equity_values[k];
      calendar.back() = result.equity_values[k];
    }
  }
  const auto returns = risk::calculate_returns(calendar);
  result.sharpe_ratio = risk::calculate_sharpe_ratio(returns, 0.0, 252);
  const auto vol = risk::calculate_volatility(returns, 252);
  result.volatility_pct = vol ? r2(*vol * 100.0) : 0.0;
  result.max_drawdown_pct = risk::calculate_max_drawdown(result.equity_values).max_drawdown_pct;
  result.end_date = end.value_or(result.daily_equity.back().first);
  const auto span = date::sys_days{DateTime::fromisoformat(result.end_date).date()} -
                    date::sys_days{start_day};
  result.cagr_pct = risk::calculate_cagr(config.initial_cash, final_equity,
                                         std::max<long long>(1, span.count()));
  result.trades = std::move(run.trades);
  result.trades_count = static_cast<std::int64_t>(result.trades.size());
  std::int64_t sells = 0, wins = 0;
  for (const auto& tr : result.trades) {
    if (tr.side != "SELL") continue;
    ++sells;
    if (tr.realized_pnl > 0.0) ++wins;
  }
  if (sells > 0) result.win_rate_pct = r2(100.0 * static_cast<double>(wins) / static_cast<double>(sells));
  const std::size_t times = result.equity_times.size();
  result.exposure_pct =
      times == 0 ? 0.0 : r2(run.exposure_sum / static_cast<double>(times) * 100.0);
  result.fee_summary = {r2(run.commission_total), r2(run.cdc_total), r2(run.cgt_total),
                        r2(run.custody_total),
                        r2(run.commission_total + run.cdc_total + run.cgt_total + run.custody_total)};
  // The benchmark reads the bars the walk read (a repeated time left out, the window's
  // only), on exchange time: it takes a bar's day from its time as written in UTC, so each
  // time goes to it moved by the exchange's offset.
  // The walk is done: its per-bar volumes, signals and exit marks go first, so these times
  // take no more memory than the run already held.
  std::vector<std::vector<Instant>> exchange_times(run.symbols.size());
  std::vector<hb::InstantSeries> series;
  series.reserve(run.symbols.size());
  for (std::size_t k = 0; k < run.symbols.size(); ++k) {
    auto& s = run.symbols[k];
    std::vector<double>().swap(s.volume);
    std::vector<std::int8_t>().swap(s.signal);
    std::vector<char>().swap(s.forced_exit);
    auto& times = exchange_times[k];
    times.reserve(s.ts.size());
    for (const Instant t : s.ts) times.push_back(t + kExchangeOffset);
    series.push_back({s.symbol, times, s.open, s.close});
  }
  result.benchmark = hb::compute_hold_baseline({}, series, symbols, start, result.end_date,
                                               config.initial_cash, config);
  // Buy-and-hold enters at the first bar's open: said where the close stood in for it.
  for (const auto& s : run.symbols) {
    const auto it = given.first_open_stand_ins.find(s.symbol);
    if (it == given.first_open_stand_ins.end() || s.ts.empty() || s.ts.front() != it->second.at.at ||
        std::ranges::find(result.benchmark.skipped_symbols, s.symbol) !=
            result.benchmark.skipped_symbols.end()) {
      continue;
    }
    result.benchmark_stand_in_entries.push_back(
        {s.symbol, it->second.cell, it->second.line, s.open.front()});
  }
  // Why the benchmark left each of its skipped symbols out, by its rules.
  const double allocation =
      config.initial_cash / static_cast<double>(std::max<std::size_t>(1, run.symbols.size()));
  const std::int64_t unit = hb::trading_unit(config);
  for (const auto& name : result.benchmark.skipped_symbols) {
    const auto it = std::find_if(run.symbols.begin(), run.symbols.end(),
                                 [&](const SymbolState& s) { return s.symbol == name; });
    if (it == run.symbols.end()) {
      result.benchmark_skip_reasons.emplace_back("no bars");
    } else if (const double open = it->open.front(); !(open > 0.0)) {
      result.benchmark_skip_reasons.push_back(
          fmt::format("its first open, {}, is no positive price", open));
    } else {
      result.benchmark_skip_reasons.push_back(fmt::format(
          "{} at its first open, {}, costs more with its fees than its share of the cash, {}",
          unit == 1 ? std::string("one share") : fmt::format("one lot of {} shares", unit),
          common::numbers::format_thousands(open, 2),
          common::numbers::format_thousands(allocation, 2)));
    }
  }
}

}  // namespace

BacktestResult BacktestEngine::run(const std::string& start, const std::optional<std::string>& end,
                                   const ProgressCallback& progress_callback) {
  const auto start_day = DateTime::fromisoformat(start).date();
  if (end && DateTime::fromisoformat(*end).date() < start_day) {
    throw std::invalid_argument(
        fmt::format("The backtest end date {} lies before its start date {}.", *end, start));
  }
  if (progress_callback) progress_callback(0, "Loading bars");
  const std::shared_ptr<const BacktestBars> source = loader_(symbols_, start, end);
  static const BacktestBars kNoBars;
  const BacktestBars& given = source ? *source : kNoBars;

  Run run;
  run.cash = config_.initial_cash;
  BacktestResult result;
  result.strategy = strategy_->name().value_or(strategy_->class_name());
  result.start_date = start;
  result.initial_cash = config_.initial_cash;
  // The window's bars: those of its exchange days.
  const Instant from = Instant{date::sys_days{start_day}} - kExchangeOffset;
  const Instant to =
      end ? Instant{date::sys_days{DateTime::fromisoformat(*end).date()} + date::days{1}} -
                kExchangeOffset
          : Instant::max();
  for (const auto& symbol : symbols_) {
    if (auto s = prepare_symbol(given, symbol, from, to)) {
      run.symbols.push_back(std::move(*s));
    } else {
      result.skipped_symbols.push_back(symbol);
    }
  }
  const auto gaps = applying_gaps(run.symbols, trader_core::data::sources::get_gap_ranges());
  for (auto& s : run.symbols) mark_gaps(s, gaps);
  result.symbols.reserve(run.symbols.size());
  for (const auto& s : run.symbols) result.symbols.push_back(s.symbol);
  if (run.symbols.empty()) {
    throw errors::DataProviderError(fmt::format(
        "No bars for any of the symbols {} from {} to {}.", common::text::quoted_list(symbols_),
        start, end.value_or("the latest bar")));
  }

  if (progress_callback) progress_callback(0, "Computing signals");
  if (!hooks_) compute_signals(*strategy_, config_.history_window_bars, run.symbols);

  // The timeline is also the result's equity times.
  std::vector<Instant>& timeline = result.equity_times;
  merge_timeline(run.symbols, timeline);
  result.equity_values.reserve(timeline.size());

  if (config_.finebar_fill_resolution) {
    try {
      finebar_->load(symbols_, DateTime::from_instant(timeline.front(), Zone::fixed(kExchangeOffset)),
                     DateTime::from_instant(timeline.back(), Zone::fixed(kExchangeOffset)));
    } catch (const std::exception& e) {
      // Without minute data every bar is resolved on its own prices.
      console::log_line(fmt::format(
          "[finebar] 1-minute data could not be loaded ({}); resolving fills on whole bars.",
          e.what()));
    }
  }

  run_ = &run;
  struct Detach {
    BacktestEngine* e;
    ~Detach() { e->run_ = nullptr; }
  } detach{this};
  if (calls_user_hooks_) user_strategy_->on_start();

  BarWalk(*this, run, *portfolio_, config_, *finebar_, hooks_)
      .walk(timeline, result.equity_values, progress_callback);
  if (calls_user_hooks_) user_strategy_->on_end();
  result.equity_values.back() = run.cash + positions_value(run.symbols);
  if (progress_callback) progress_callback(100, "Done");
  report_gaps(run.symbols, gaps, run.trades);
  record_figures(result, run, config_, given, symbols_, start, end);
  return result;
}

Json BacktestEngine::execute_immediate(const std::string& symbol, const std::string& side,
                                       std::int64_t quantity, std::optional<double> price) {
  Json out = Json::object();
  const auto refuse = [&](std::string message) {
    out["success"] = false;
    out["error"] = std::move(message);
    out["execution_price"] = nullptr;
    out["quantity"] = quantity;
    out["commission"] = 0.0;
    out["slippage_bps"] = 0.0;
    return out;
  };
  if (run_ == nullptr) return refuse("No backtest is running.");
  if (side != "BUY" && side != "SELL") return refuse(fmt::format("Unknown side {}.", common::text::quoted(side)));
  if (quantity <= 0) return refuse(fmt::format("Quantity must be positive, got {}.", quantity));
  const std::string key = upper(symbol);
  auto it = std::find_if(run_->symbols.begin(), run_->symbols.end(),
                         [&](const auto& s) { return s.symbol == key; });
  if (it == run_->symbols.end()) return refuse(fmt::format("Symbol {} is not part of this backtest.", common::text::quoted(symbol)));
  const double p = price.value_or(it->last_close);
  if (!(p > 0.0)) return refuse(fmt::format("No price for {} yet.", key));
  Booker book(*run_, *portfolio_, config_);
  const auto trades_before = run_->trades.size();
  bool floor = false;
  const std::int64_t done = side == "BUY" ? book.buy(*it, quantity, p, run_->now, "IMMEDIATE", floor)
                                          : book.sell(*it, quantity, p, run_->now, "IMMEDIATE", floor);
  if (done <= 0) return refuse(side == "BUY" ? "Not enough cash for one share." : "No shares held to sell.");
  const auto& tr = run_->trades[trades_before];
  out["success"] = true;
  out["trade"] = tr.to_json();
  out["execution_price"] = p;
  out["quantity"] = done;
  out["commission"] = tr.commission;
  out["slippage_bps"] = 0.0;
  return out;
}

}  // namespace stelvo::platform::backtest_engine
