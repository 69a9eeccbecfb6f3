// Start-up of the bot's book: the paper account file and the trade log brought in line with
// the portfolio database before the engine runs, and the saved positions written back.
//
// The database is the book whenever it holds bookings (see
// PortfolioService::holds_bookings). Then:
//  - an account file that does not load (unreadable, or another user's or bot's) is moved
//    aside, its bytes kept, and written again from the database;
//  - a missing file that is the one the database last saved was removed by the user: the
//    whole book (cash and positions) is reset; any other missing file (the user id changed,
//    or no save was ever noted) is written from the database;
//  - a file that lacks bookings (the process stopped between a booking and its save), or
//    that is not the file the database last saved, is rewritten from the database;
//  - the file the database last saved, changed outside the engine since, becomes the book
//    whole: its cash and all its positions in one booking.
// A failed write leaves the book the database's and the stale file unread; the next save
// tries again. A database without bookings takes the file's account (the reset cash when
// the file is missing or does not load), also in one booking.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "stelvo/common/files.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace fs = std::filesystem;
using platform::engine_utils::log_line;
using paper_ledger::PaperLedgerState;

namespace {

std::string cash_text(double amount) { return common::numbers::format_thousands(amount, 0); }

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// A saved position's quantity: whole numbers as they are, fractions cut toward zero,
// whole-number text read; anything else is refused, as is a number past the 64-bit range
// (whose conversion would be undefined).
std::int64_t ledger_qty(const std::string& symbol, const Json& value) {
  // (An unsigned value counts as an integer too, so it is looked at first.)
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double whole = std::trunc(value.get<double>());
    if (whole >= -0x1p63 && whole < 0x1p63) return static_cast<std::int64_t>(whole);
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::size_t used = 0;
    try {
      const auto trimmed_start = text.find_first_not_of(" \t");
      const std::string body = trimmed_start == std::string::npos ? "" : text.substr(trimmed_start);
      const long long n = std::stoll(body, &used);
      if (body.find_first_not_of(" \t", used) == std::string::npos) return n;
    } catch (const std::exception&) {
    }
  }
  throw std::invalid_argument(
      fmt::format("Saved position {} has qty {}, which is not a whole number", symbol,
                  common::json::dump_lenient(value)));
}

double ledger_avg_cost(const std::string& symbol, const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto n = common::numbers::parse_double(value.get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument(
      fmt::format("Saved position {} has avg_cost {}, which is not a number", symbol,
                  common::json::dump_lenient(value)));
}

// One saved position as a record. Throws std::invalid_argument for an entry that does not
// convert.
PositionRecord saved_position(const std::string& symbol, const Json& saved) {
  if (!saved.is_object()) {
    throw std::invalid_argument(fmt::format(
        "Saved position {} is {}, not a record with qty and avg_cost", symbol,
        common::json::dump_lenient(saved)));
  }
  const std::int64_t qty = saved.contains("qty") ? ledger_qty(symbol, saved["qty"]) : 0;
  const double avg_cost =
      saved.contains("avg_cost") ? ledger_avg_cost(symbol, saved["avg_cost"]) : 0.0;
  return PositionRecord{.symbol = symbol, .qty = qty, .avg_cost = avg_cost};
}

// Whether `cash` and `positions` (flat ones ignored) are the book's, to float noise.
bool holds_book(double cash, const std::vector<PositionRecord>& positions,
                const PortfolioSummary& book) {
  if (!(std::abs(cash - book.cash) <= 1e-6)) return false;
  std::vector<PositionRecord> held;
  for (const auto& p : positions) {
    if (p.qty != 0) held.push_back(p);
  }
  std::sort(held.begin(), held.end(),
            [](const PositionRecord& a, const PositionRecord& b) { return a.symbol < b.symbol; });
  if (held.size() != book.positions.size()) return false;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto& a = held[i];
    const auto& b = book.positions[i];
    if (a.symbol != b.symbol || a.qty != b.qty ||
        !(std::abs(a.avg_cost - b.avg_cost) <= 1e-9 * std::max(1.0, std::abs(b.avg_cost)))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<PositionRecord> TradingEngine::saved_positions(
    const paper_ledger::LedgerPositions& positions) {
  std::vector<PositionRecord> rows;
  if (!positions.is_object()) return rows;
  for (const auto& [symbol, saved] : positions.items()) rows.push_back(saved_position(symbol, saved));
  return rows;
}

bool TradingEngine::file_holds_book(const PaperLedgerState& file, const PortfolioSummary& book) {
  try {
    return holds_book(file.cash, saved_positions(file.positions), book);
  } catch (const std::invalid_argument&) {
    return false;  // a position that does not read is no match
  }
}

void TradingEngine::open_account_and_portfolio(double default_cash) {
  const fs::path portfolio_dir = user_data_dir_ / "portfolios";
  fs::create_directories(portfolio_dir);
  const fs::path db_file = portfolio_dir / (bot_id + ".db");
  platform::portfolio_service::PortfolioServiceOptions args{
      .db_url = "sqlite:///" + db_file.string(),
      .initial_cash = default_cash,
      .allow_short = config->allow_short,
      .clock = clock_};
  std::optional<std::string> session_warning;
  if (config->warm_start && has_text(config->api_token) && has_text(config->backend_url)) {
    try {
      _portfolio_sync_session = std::make_shared<PortfolioSyncSession>(config, http_);
      args.api_client = _portfolio_sync_session;
      args.bot_id = bot_id;
    } catch (const std::exception& e) {
      _portfolio_sync_session.reset();
      session_warning = e.what();
    }
  }
  const bool given_portfolio = portfolio != nullptr;
  owns_portfolio_ = !given_portfolio;
  // An existing database is opened first: when it holds bookings it is the book, and the
  // account file is judged against it. A new one is made below, with the file's cash as
  // its starting cash.
  if (!given_portfolio && fs::exists(db_file)) {
    portfolio = std::make_shared<PortfolioService>(args);
  }
  const AccountStart start = !given_portfolio && portfolio && portfolio->holds_bookings()
                                 ? settle_account_with_database(default_cash)
                                 : restore_account_file(default_cash);

  if (config->warm_start) {
    log_line(fmt::format(
        "Warm start enabled: Portfolio will be synced from backend (user_id={}, bot_id={}).",
        config->user_id, bot_id));
    log_line(
        "NOTE: warm_start syncs portfolio state (cash, positions) from backend. Historical data "
        "seeding is separate and user-controlled.");
  }
  if (session_warning) {
    log_line(fmt::format("Warning: Could not create API client for portfolio sync: {}",
                         *session_warning));
  }

  if (!portfolio) {
    args.initial_cash = start.cash;
    portfolio = std::make_shared<PortfolioService>(std::move(args));
  }
  if (given_portfolio) {
    // The caller's service keeps its own cash; only the saved positions are written in.
    if (start.file) _restore_positions_from_account(start.file->positions);
  } else if (start.adopt) {
    adopt_account(start);
  }
  if (start.file && start.file->initial_capital && *start.file->initial_capital != 0.0) {
    _initial_capital = *start.file->initial_capital;
  }
  const PortfolioSummary summary = portfolio->get_summary();
  _initial_equity = summary.equity;
  _session_start_equity = summary.equity;
  _trade_count_baseline = 0;
  _joined_mid_session = false;
  _reset_metrics_snapshot(summary);
}

TradingEngine::AccountStart TradingEngine::restore_account_file(double default_cash) {
  AccountStart start{.cash = default_cash, .adopt = true};
  const std::string reset_line = fmt::format("[INFO] Reset paper account for {}/{}: cash={}",
                                             config->user_id, bot_id, cash_text(default_cash));
  if (!fs::exists(account_manager->account_file())) {
    log_line(reset_line);
    return start;
  }
  try {
    start.file = account_manager->load_account();
  } catch (const std::exception& e) {
    log_line(fmt::format("[WARN] Failed to load account state, starting fresh: {}", e.what()));
    start.file.reset();
    return start;
  }
  if (start.file && start.file->user_id != account_manager->user_id()) {
    // A sound account of another user under this file's name (ids with dashes can share
    // one) is not this bot's: the ledger's save keeps it aside rather than restore from it.
    log_line(fmt::format("[WARN] Account file {} holds the account of user {}, expected {}; "
                         "not restored",
                         account_manager->account_file().string(), start.file->user_id,
                         account_manager->user_id()));
    start.file.reset();
  }
  if (start.file) {
    start.cash = start.file->cash;
    log_restored(*start.file);
  } else {
    log_line(reset_line);
  }
  return start;
}

void TradingEngine::log_restored(const PaperLedgerState& file) const {
  log_line(fmt::format("📂 Restored account state from {}\n   Cash: {} | Positions: {}",
                       account_manager->account_file().string(), cash_text(file.cash),
                       file.positions.size()));
}

TradingEngine::AccountStart TradingEngine::settle_account_with_database(double default_cash) {
  const fs::path& file = account_manager->account_file();
  const std::string name = file.filename().string();
  const std::string db = portfolio->db_path().string();
  AccountStart start{.cash = portfolio->cash(), .adopt = false};
  // Said after a write that failed (the ledger has printed the file and the reason): the
  // book stays the database's and the file on disk is not read as the account.
  const auto kept_database_book = [&] {
    log_line(fmt::format(
        "[WARN] The portfolio database {} keeps the book; the account file {} was not written "
        "and is left as it is until the next save",
        db, file.string()));
  };

  if (!fs::exists(file)) {
    if (portfolio->saved_account_file() == name) {
      // The file this database saved is gone: the user removed it to start over.
      log_line(fmt::format("[INFO] Reset paper account for {}/{}: cash={}", config->user_id,
                           bot_id, cash_text(default_cash)));
      portfolio->reset_book(default_cash);
      save_paper_account(portfolio->get_summary());
      start.cash = default_cash;
      return start;
    }
    if (save_paper_account(portfolio->get_summary())) {
      log_line(fmt::format(
          "📂 Account file {} is missing; wrote it from the portfolio database {}, which holds "
          "the bot's book",
          file.string(), db));
    } else {
      kept_database_book();
    }
    return start;
  }

  if (const auto refused = account_manager->refusal()) {
    // Forgotten first: a process stopped between the move and the write must not take the
    // missing file for one the user removed.
    portfolio->forget_account_file();
    fs::path aside;
    try {
      aside = account_manager->move_aside(*refused);
    } catch (const std::exception& e) {
      log_line(fmt::format("[WARN] Failed to save account state to {}: could not move the file "
                           "aside ({}): {}",
                           file.string(), refused->reason, e.what()));
      kept_database_book();
      return start;
    }
    if (save_paper_account(portfolio->get_summary())) {
      log_line(fmt::format(
          "📂 Account file {} does not load ({}); moved it aside to {} and rewrote it from the "
          "portfolio database {}",
          file.string(), refused->reason, aside.string(), db));
    } else {
      log_line(fmt::format("[WARN] Moved the account file {}, which does not load ({}), aside "
                           "to {}",
                           file.string(), refused->reason, aside.string()));
      kept_database_book();
    }
    return start;
  }

  std::optional<PaperLedgerState> loaded = account_manager->load_account();
  const PortfolioSummary book = portfolio->get_summary();
  if (loaded && file_holds_book(*loaded, book)) {
    portfolio->note_account_saved(name);
    start.file = std::move(loaded);
    start.adopt = true;  // the saved positions' lines; nothing to write
    log_restored(*start.file);
    return start;
  }
  const std::int64_t unsaved = portfolio->unsaved_bookings();
  const std::optional<std::string> saved_as = portfolio->saved_account_file();
  const bool other_file = saved_as && *saved_as != name;
  if (loaded && unsaved <= 0 && !other_file) {
    // The file the database last saved, changed outside the engine since: taken whole.
    start.cash = loaded->cash;
    start.file = std::move(loaded);
    start.adopt = true;
    log_restored(*start.file);
    return start;
  }
  // The file lacks bookings, or was saved for another name's account (a user id changed
  // back), or is no regular file: the database's book is written over it.
  if (!save_paper_account(book)) {
    start.file = std::move(loaded);  // only its initial capital is used
    kept_database_book();
    return start;
  }
  if (other_file && unsaved <= 0) {
    log_line(fmt::format(
        "📂 Portfolio database {} last saved its book to the account file {}, not {}; rewrote "
        "the account file from the database",
        db, *saved_as, file.string()));
  } else {
    log_line(fmt::format(
        "📂 Portfolio database {} holds {} booking(s) that the account file {} lacks; rewrote "
        "the account file from the database",
        db, std::max<std::int64_t>(unsaved, 0), file.string()));
  }
  start.file = account_manager->load_account();
  if (start.file) {
    start.adopt = true;
    log_restored(*start.file);
  }
  return start;
}

void TradingEngine::adopt_account(const AccountStart& start) {
  // The saved positions' lines, then one booking for the cash and every position: a process
  // stopped at any point has the book before or after, never half of each.
  std::vector<PositionRecord> rows;
  if (start.file && start.file->positions.is_object()) {
    for (const auto& [symbol, saved] : start.file->positions.items()) {
      PositionRecord row = saved_position(symbol, saved);
      if (row.qty == 0) continue;
      const bool exists = portfolio->get_position(symbol).has_value();
      log_line(fmt::format("{} position: {} x {} @ {:.2f}", exists ? "Updated" : "Restored",
                           symbol, row.qty, row.avg_cost));
      rows.push_back(std::move(row));
    }
  }
  if (!holds_book(start.cash, rows, portfolio->get_summary())) {
    portfolio->replace_book(start.cash, rows);
  }
  if (start.file && start.file->positions.is_object() && !start.file->positions.empty()) {
    log_line(
        fmt::format("Restored {} positions from account state", start.file->positions.size()));
  }
  if (start.file) {
    portfolio->note_account_saved(account_manager->account_file().filename().string());
  }
}

void TradingEngine::_restore_positions_from_account(const paper_ledger::LedgerPositions& positions) {
  if (!positions.is_object() || positions.empty()) return;
  std::vector<PositionRecord> rows;
  for (const auto& [symbol, saved] : positions.items()) {
    PositionRecord row = saved_position(symbol, saved);
    if (row.qty == 0) continue;
    const bool exists = portfolio->get_position(symbol).has_value();
    log_line(fmt::format("{} position: {} x {} @ {:.2f}", exists ? "Updated" : "Restored", symbol,
                         row.qty, row.avg_cost));
    rows.push_back(std::move(row));
  }
  // One transaction: either every saved position is back or none is.
  portfolio->upsert_positions(rows);
  log_line(fmt::format("Restored {} positions from account state", positions.size()));
}

namespace {

// A trade as the log names it: time (UTC microseconds), symbol, side and quantity; the price
// is compared beside it, to float noise.
using TradeIdentity = std::tuple<std::int64_t, std::string, std::string, std::int64_t>;

bool same_price(double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); }

// The trade lines of `path` by identity: the prices seen with each, and how many lines
// carry each price. Lines that are not trade lines are passed over.
std::map<TradeIdentity, std::vector<std::pair<double, std::int64_t>>> count_trade_lines(
    const fs::path& path) {
  std::map<TradeIdentity, std::vector<std::pair<double, std::int64_t>>> counts;
  if (!fs::exists(path)) return counts;
  std::istringstream lines(common::files::read_text(path));
  std::string line;
  while (std::getline(lines, line)) {
    try {
      const Json j = common::json::loads(line);
      const auto ts = DateTime::try_parse(j.at("timestamp").get<std::string>());
      if (!ts) continue;
      // A time without an offset is UTC, as the portfolio stores it.
      const auto at = ts->is_aware() ? ts->instant() : ts->replace_zone(Zone::utc()).instant();
      auto& prices = counts[{at.time_since_epoch().count(), j.at("symbol").get<std::string>(),
                             j.at("side").get<std::string>(), j.at("quantity").get<std::int64_t>()}];
      const double price = j.at("price").get<double>();
      const auto it = std::find_if(prices.begin(), prices.end(),
                                   [&](const auto& seen) { return same_price(price, seen.first); });
      if (it == prices.end()) {
        prices.emplace_back(price, 1);
      } else {
        ++it->second;
      }
    } catch (const std::exception&) {
      // Not a trade line.
    }
  }
  return counts;
}

}  // namespace

void TradingEngine::append_missing_trade_lines() {
  if (!_paper_logger || !owns_portfolio_) return;
  const std::vector<Trade> trades = portfolio->get_booked_trades();
  if (trades.empty()) return;
  const fs::path path = _paper_logger->stream_path(platform::trade_logger::kTradesStream);
  // Each booked trade takes one line of its identity, in booking order; the trades left
  // without one are missing, wherever in the log the gap is (a write that failed, a process
  // stopped between a booking and its line). Lines of no booked trade (an older book's) are
  // left alone.
  auto lines = count_trade_lines(path);
  std::vector<bool> missing(trades.size(), true);
  std::size_t count = 0;
  for (std::size_t i = 0; i < trades.size(); ++i) {
    const Trade& t = trades[i];
    const auto found = lines.find({t.ts.instant().time_since_epoch().count(), t.symbol, t.side,
                                   t.quantity});
    if (found != lines.end()) {
      const auto it =
          std::find_if(found->second.begin(), found->second.end(), [&](const auto& seen) {
            return seen.second > 0 && same_price(t.price, seen.first);
          });
      if (it != found->second.end()) {
        --it->second;
        missing[i] = false;
        continue;
      }
    }
    ++count;
  }
  if (count == 0) return;
  // Each trade's position before and after, walked back from the book as it stands through
  // the trades booked after it.
  std::map<std::string, std::int64_t> held;
  for (const auto& p : portfolio->get_summary().positions) held[p.symbol] = p.qty;
  std::vector<std::pair<std::int64_t, std::int64_t>> moves(trades.size());
  for (std::size_t i = trades.size(); i-- > 0;) {
    const Trade& t = trades[i];
    const std::int64_t after = held[t.symbol];
    const std::int64_t before = t.side == "BUY" ? after - t.quantity : after + t.quantity;
    moves[i] = {before, after};
    held[t.symbol] = before;
  }
  const Zone zone = _local_tz ? *_local_tz : platform::engine_utils::exchange_zone();
  for (std::size_t i = 0; i < trades.size(); ++i) {
    if (!missing[i]) continue;
    const Trade& t = trades[i];
    Json line = _paper_logger->trade_line({.timestamp = t.ts.astimezone(zone),
                                           .symbol = t.symbol,
                                           .side = t.side,
                                           .quantity = t.quantity,
                                           .price = t.price,
                                           .cost = t.cost,
                                           .commission = t.fees,
                                           .position_before = moves[i].first,
                                           .position_after = moves[i].second,
                                           .realized_pnl = t.pnl_realized});
    // Figures the portfolio does not keep with a trade.
    for (const char* unknown :
         {"cash_before", "cash_after", "equity_after", "unrealized_after", "slippage_value"}) {
      line[unknown] = nullptr;
    }
    _paper_logger->append_trade_line(line);
  }
  log_line(fmt::format("📝 Appended {} booked trade(s) missing from {}", count, path.string()));
}

}  // namespace stelvo::trader_core::execution::cycle_engine
