// Start-up of the bot's book: the paper account file and the trade log brought in line with
// the portfolio database before the engine runs, and the saved positions written back.
//
// The database is the book whenever it holds bookings (see
// PortfolioService::holds_bookings). It records the engine's own writes of the account file:
// before each write the file's name, the digest of the text and the bookings it holds
// (committed before the write), and the last finished write or adoption. Then, with the
// path looked at without following a link and nothing but a regular file opened:
//  - a file under the recorded name whose text is that of either record is the engine's
//    own: current when its record holds every booking, else stale by one crash and
//    rewritten from the database;
//  - a sound file under another name than the recorded one (a user id switched back) is
//    rewritten from the database;
//  - a sound file under the recorded name that is neither record was changed outside the
//    engine: it becomes the book whole (its cash and all its positions in one booking), and
//    the bookings made since its last save are dropped, unless it holds negative cash, a
//    held position at an average cost that is not a finite number above 0 or, with
//    shorting off, a short position: then it is refused as below;
//  - anything else at the path (a file that does not load, another user's or bot's
//    account, a refused one, a folder, a link, a FIFO, a device) first makes the database
//    forget the last finished write, committed; then it is set aside (a regular file by a
//    hard link or a copy, so the name is never left empty; anything else, never opened, by
//    a rename) and the file written from the database;
//  - nothing at the path resets the whole book (cash, positions and realised profit; the
//    reset cash becomes the starting cash) only when the reset rule allows it
//    (account_reset_rule.hpp): the last finished write names this file and holds every
//    booking, nothing but the engine's own file was found since, the look beside the path
//    completed and no set-aside file there holds that write's text (the file was moved, not
//    removed), and the folder is known to be the one that write was made in by device,
//    inode and birth time (not one made anew, nor a link to another). Any other missing
//    file is written from the database; where the user may have removed it to start over,
//    the line names a way that works here: removing the file again where the folder's
//    identity is known in full now (the rewrite records it), else removing the file and the
//    database while the bot is stopped.
// A database made before the records (no write begun under them, no file adopted with its
// digest) keeps the older rule until its first save: a file that holds the book is its own;
// the file it last noted, with no booking after, was changed outside; any other is rewritten
// (a missing one too: its record holds no folder).
// A failed write leaves the book the database's and the stale file unread; the next save
// tries again. A database without bookings takes the file's account (the reset cash when
// nothing is at the path or the file does not load), also in one booking; a file with
// negative cash or a short position is then taken with a warning.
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

#include "stelvo/common/crash_points.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/account_reset_rule.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace fs = std::filesystem;
using platform::engine_utils::log_line;
using paper_ledger::PaperLedgerState;
using platform::portfolio_service::AccountFileRecord;
using common::text::escaped;

namespace {

std::string cash_text(double amount) { return common::numbers::format_thousands(amount, 0); }
std::string money(double amount) { return common::numbers::format_thousands(amount, 2); }

std::string position_text(const PositionRecord& p) {
  return fmt::format("{} {} @ {:.2f}", escaped(p.symbol), p.qty, p.avg_cost);
}

// Why an account changed outside the engine cannot become a book the engine could not have
// reached by its own rules: negative cash, or a short position while shorting is off.
std::optional<std::string> outside_rules(const PaperLedgerState& file, bool allow_short) {
  if (file.cash < 0.0) return fmt::format("it holds negative cash {}", money(file.cash));
  if (!allow_short) {
    for (const auto& p : paper_ledger::read_positions(file.positions)) {
      if (p.qty < 0) {
        return fmt::format("it holds a short position of {} {} while shorting is off", p.qty,
                           escaped(p.symbol));
      }
    }
  }
  return std::nullopt;
}

// Why an account changed outside the engine holds a position the engine could not have booked:
// one held at an average cost that is not a finite number above 0.
std::optional<std::string> unsound_cost(const PaperLedgerState& file) {
  for (const auto& p : paper_ledger::read_positions(file.positions)) {
    if (p.qty != 0 && !(std::isfinite(p.avg_cost) && p.avg_cost > 0.0)) {
      return fmt::format("it holds {} {} at an average cost of {}, not above 0", p.qty,
                         escaped(p.symbol), p.avg_cost);
    }
  }
  return std::nullopt;
}

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// The line after a stale file (one that lacks bookings, `held` of them: -1 for an earlier
// state of the book) is rewritten from the database.
std::string lacks_line(const fs::path& file, const std::string& db, std::int64_t bookings,
                       std::int64_t held) {
  if (held < 0) {
    return fmt::format("📂 Account file {} holds an earlier state of the book than the "
                       "portfolio database {}; rewrote the account file from the database",
                       file.string(), db);
  }
  return fmt::format("📂 Portfolio database {} holds {} booking(s) that the account file {} "
                     "lacks; rewrote the account file from the database",
                     db, std::max<std::int64_t>(bookings - held, 0), file.string());
}

// The line after a file saved under another name (`recorded`) is rewritten from the database.
std::string other_name_line(const fs::path& file, const std::string& db,
                            const std::string& recorded) {
  return fmt::format("📂 Portfolio database {} last saved its book to the account file {}, "
                     "not {}; rewrote the account file from the database",
                     db, escaped(recorded), file.string());
}

// The line after a missing file is written from the database, `verdict` saying why. Where a
// user may have removed it to start over, it names a way that works on this machine:
// removing the file again resets the book only where the folder can be told from one made
// anew, and the look beside it completes.
std::string missing_file_line(const fs::path& file, const std::string& db,
                              const MissingAccountFile& facts, const MissingFileVerdict& verdict) {
  const std::string missing = fmt::format("📂 Account file {} is missing", file.string());
  const std::string wrote =
      fmt::format("wrote it from the portfolio database {}, which holds the bot's book", db);
  const std::string start_over =
      verdict.reset_can_follow
          ? std::string(". To start the book over, remove the account file")
          : fmt::format(". To start the book over, while the bot is stopped, remove the account "
                        "file and the portfolio database {} with its -wal and -shm",
                        db);
  const std::string folder = escaped(file.parent_path().string());
  const auto& now = facts.folder;
  switch (verdict.rewrite.value_or(RewriteReason::not_last_write)) {
    case RewriteReason::not_last_write:
      break;
    case RewriteReason::moved_aside:
      return fmt::format("{}, and its last save lies beside it, set aside as {}; {}", missing,
                         escaped(facts.look.path.string()), wrote);
    case RewriteReason::could_not_look:
      return fmt::format("{}, and the folder {} could not be searched for a set-aside copy of "
                         "its last save ({}); {}{}",
                         missing, folder, escaped(facts.look.error), wrote, start_over);
    case RewriteReason::folder_not_recorded:
      return fmt::format("{}, and the portfolio database does not know the folder it was last "
                         "saved in; {}{}",
                         missing, wrote, start_over);
    case RewriteReason::folder_not_known: {
      const std::string why = !now.error.empty() ? escaped(now.error)
                              : now.identity && !now.identity->birth_ns
                                  ? std::string("its file system gives no birth time")
                                  : std::string("the portfolio database holds no birth time "
                                                "for it");
      return fmt::format("{}, and whether the folder {} is the one it was last saved in cannot "
                         "be told ({}); {}{}",
                         missing, folder, why, wrote, start_over);
    }
    case RewriteReason::other_folder:
      return fmt::format("{}, and the folder {} is not the one it was last saved in (made "
                         "anew, or another folder linked in its place); {}",
                         missing, folder, wrote);
  }
  return fmt::format("{}; {}", missing, wrote);
}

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
      fmt::format("Saved position {} has qty {}, which is not a whole number", escaped(symbol),
                  escaped(common::json::dump_lenient(value))));
}

double ledger_avg_cost(const std::string& symbol, const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto n = common::numbers::parse_double(value.get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument(
      fmt::format("Saved position {} has avg_cost {}, which is not a number", escaped(symbol),
                  escaped(common::json::dump_lenient(value))));
}

// One saved position as a record. Throws std::invalid_argument for an entry that does not
// convert.
PositionRecord saved_position(const std::string& symbol, const Json& saved) {
  if (!saved.is_object()) {
    throw std::invalid_argument(fmt::format(
        "Saved position {} is {}, not a record with qty and avg_cost", escaped(symbol),
        escaped(common::json::dump_lenient(saved))));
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
  paper_ledger::AccountFileEntry entry;
  try {
    entry = account_manager->inspect();
  } catch (const std::exception& e) {
    log_line(fmt::format("[WARN] Failed to load account state, starting fresh: {}", e.what()));
    log_line(reset_line);
    return start;
  }
  if (entry.kind == paper_ledger::AccountFileEntry::Kind::missing) {
    log_line(reset_line);
    return start;
  }
  start.file = account_manager->load_account();  // its warnings; never blocks
  if (start.file && start.file->user_id != account_manager->user_id()) {
    // A sound account of another user under this file's name (ids with dashes can share
    // one) is not this bot's: the ledger's save keeps it aside rather than restore from it.
    log_line(fmt::format("[WARN] Account file {} holds the account of user {}, expected {}; "
                         "not restored",
                         account_manager->account_file().string(),
                         escaped(start.file->user_id), account_manager->user_id()));
    start.file.reset();
  }
  if (start.file) {
    start.cash = start.file->cash;
    start.digest = entry.digest;
    log_restored(*start.file);
    // The engine reaches both by its own fills (a cash overwrite, a short sale), so such an
    // account is taken; the line says so.
    if (const auto why = outside_rules(*start.file, config->allow_short)) {
      log_line(fmt::format("[WARN] Account file {} is taken as it is, although {}",
                           account_manager->account_file().string(), *why));
    }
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

// What the steps of settling the account file against the database share.
struct TradingEngine::Settling {
  fs::path file;     // the account file
  std::string name;  // its name
  std::string db;    // the database's path, as lines name it
  PortfolioSummary book;
  std::int64_t bookings = 0;
  std::optional<AccountFileRecord> began;  // the write last begun
  std::optional<AccountFileRecord> saved;  // the last finished write (or file found, adopted)
  paper_ledger::AccountFileEntry entry;    // what is at the path
  AccountStart start;  // the start so far: the database's cash, nothing adopted
};

TradingEngine::AccountStart TradingEngine::settle_account_with_database(double default_cash) {
  using Kind = paper_ledger::AccountFileEntry::Kind;
  Settling s{.file = account_manager->account_file(),
             .name = account_manager->account_file().filename().string(),
             .db = portfolio->db_path().string(),
             .book = portfolio->get_summary(),
             .bookings = portfolio->bookings(),
             .began = portfolio->account_file_write(),
             .saved = portfolio->account_file_saved(),
             .entry = {},
             .start = {.cash = portfolio->cash(), .adopt = false}};
  try {
    s.entry = account_manager->inspect();
  } catch (const std::exception& e) {
    log_line(fmt::format("[WARN] Failed to load account state from {}: {}", s.file.string(),
                         e.what()));
    say_database_keeps_book(s);
    return s.start;
  }
  switch (s.entry.kind) {
    case Kind::missing:
      return settle_missing_file(s, default_cash);
    case Kind::other:
      return set_aside_and_rewrite(s, fmt::format("it is {}, not a file", s.entry.what), false);
    case Kind::regular:
      break;
  }
  if (s.entry.refused) return set_aside_and_rewrite(s, s.entry.refused->reason, false);
  // The records are kept once a write was begun under them, or a file was adopted with its
  // digest.
  if (s.began || (s.saved && !s.saved->digest.empty())) return settle_by_records(s);
  return settle_before_records(s);
}

TradingEngine::AccountStart TradingEngine::settle_missing_file(const Settling& s,
                                                               double default_cash) {
  // The look beside the path is made only for the file this database last wrote.
  const bool last_written = s.saved && s.saved->file == s.name;
  const MissingAccountFile facts{
      .file = s.name,
      .bookings = s.bookings,
      .last_write = s.saved,
      .look = last_written ? account_manager->find_set_aside(s.saved->digest)
                           : paper_ledger::SetAsideLook{},
      .folder = account_manager->look_at_folder()};
  const MissingFileVerdict verdict = judge_missing_file(facts);
  if (verdict.rewrite) {
    rewrite_account_file(s, missing_file_line(s.file, s.db, facts, verdict));
    return s.start;
  }
  // The user removed it to start over.
  log_line(fmt::format("[INFO] Reset paper account for {}/{}: cash={}", config->user_id, bot_id,
                       cash_text(default_cash)));
  portfolio->reset_book(default_cash);
  log_reset(s.book);
  write_paper_account(portfolio->get_summary(), false, {.initial_capital = default_cash});
  AccountStart start = s.start;
  start.cash = default_cash;
  start.file = account_manager->load_account();
  return start;
}

TradingEngine::AccountStart TradingEngine::settle_by_records(Settling& s) {
  const auto own = [&](const std::optional<AccountFileRecord>& r) {
    return r && r->file == s.name && !r->digest.empty() && r->digest == s.entry.digest;
  };
  const std::optional<AccountFileRecord> mine =
      own(s.began) ? s.began : own(s.saved) ? s.saved : std::nullopt;
  if (mine && mine->bookings == s.bookings) {
    AccountFileRecord found = *mine;
    found.folder = account_manager->folder();
    portfolio->note_account_file(found);
    return take_loaded_file(s, false);
  }
  if (mine) {
    // Stale by one crash: the process stopped between a booking and its save.
    return rewrite_stale_file(s, lacks_line(s.file, s.db, s.bookings, mine->bookings));
  }
  const std::string& recorded = s.began ? s.began->file : s.saved->file;
  if (recorded != s.name) {
    AccountStart start = s.start;
    if (rewrite_account_file(s, other_name_line(s.file, s.db, recorded))) restore_written(start);
    return start;
  }
  // The bookings the file held before the edit are known no better than the records say:
  // the most they may have held.
  std::int64_t held = -1;
  for (const auto& r : {s.began, s.saved}) {
    if (r && r->file == s.name) held = std::max(held, r->bookings);
  }
  return adopt_changed_file(s, held);
}

TradingEngine::AccountStart TradingEngine::settle_before_records(Settling& s) {
  // A database from before the records: the file that holds the book is its own.
  if (file_holds_book(*s.entry.account, s.book)) {
    portfolio->note_account_file({.file = s.name,
                                  .digest = s.entry.digest,
                                  .bookings = s.bookings,
                                  .folder = account_manager->folder()});
    return take_loaded_file(s, false);
  }
  const std::int64_t unsaved = portfolio->unsaved_bookings();
  const std::optional<std::string> saved_as = portfolio->saved_account_file();
  const bool other_file = saved_as && *saved_as != s.name;
  const std::int64_t held = s.bookings - std::max<std::int64_t>(unsaved, 0);
  if (unsaved <= 0 && !other_file) return adopt_changed_file(s, held);
  // The file lacks bookings, or was saved for another name's account (a user id changed
  // back): the database's book is written over it.
  return rewrite_stale_file(
      s, other_file && unsaved <= 0 ? other_name_line(s.file, s.db, *saved_as) : lacks_line(s.file, s.db, s.bookings, held));
}

TradingEngine::AccountStart TradingEngine::take_loaded_file(Settling& s, bool changed) {
  AccountStart start = s.start;
  start.cash = changed ? s.entry.account->cash : start.cash;
  start.file = std::move(s.entry.account);
  start.adopt = true;  // its positions' lines; a changed file also becomes the book
  if (changed) start.digest = s.entry.digest;
  log_restored(*start.file);
  return start;
}

TradingEngine::AccountStart TradingEngine::adopt_changed_file(Settling& s, std::int64_t held) {
  const PaperLedgerState& loaded = *s.entry.account;
  std::optional<std::string> why = outside_rules(loaded, config->allow_short);
  if (!why) why = unsound_cost(loaded);
  if (why) {
    return set_aside_and_rewrite(s, fmt::format("{}, and it was changed outside the engine", *why),
                                 true);
  }
  AccountStart start = take_loaded_file(s, true);
  start.replaced = held >= 0 ? std::max<std::int64_t>(s.bookings - held, 0) : 0;
  return start;
}

TradingEngine::AccountStart TradingEngine::rewrite_stale_file(Settling& s,
                                                              const std::string& line) {
  AccountStart start = s.start;
  if (rewrite_account_file(s, line)) {
    restore_written(start);
  } else {
    start.file = std::move(s.entry.account);  // only its initial capital is used
  }
  return start;
}

TradingEngine::AccountStart TradingEngine::set_aside_and_rewrite(Settling& s,
                                                                 const std::string& reason,
                                                                 bool keep_regular) {
  // The last finished write is forgotten first, so that no later start takes a missing file
  // for one the user removed.
  portfolio->forget_account_file();
  paper_ledger::SaveOutcome out;
  if (keep_regular) {
    // A sound file refused here: the save would take it for this account's and write over
    // it, so it is kept aside first.
    try {
      out.aside =
          account_manager->keep_aside({.foreign = false, .reason = reason}, s.entry).path;
      common::crash_points::reach("account file: after set-aside");
    } catch (const std::exception& e) {
      log_line(fmt::format("[WARN] Failed to save account state to {}: could not keep the file "
                           "aside ({}): {}",
                           s.file.string(), reason, e.what()));
      say_database_keeps_book(s);
      return s.start;
    }
    out.aside_reason = reason;
    out.written = write_paper_account(s.book, true).written;
  } else {
    out = write_paper_account(s.book, true);
  }
  const std::string why = out.aside_reason.empty() ? reason : out.aside_reason;
  if (out.aside && out.written) {
    log_line(fmt::format("📂 Account file {} does not load ({}); moved it aside to {} and "
                         "rewrote it from the portfolio database {}",
                         s.file.string(), why, out.aside->string(), s.db));
  } else if (out.aside) {
    log_line(fmt::format("[WARN] Moved the account file {}, which does not load ({}), aside "
                         "to {}",
                         s.file.string(), why, out.aside->string()));
    say_database_keeps_book(s);
  } else if (out.written) {
    log_line(fmt::format("📂 Account file {} is missing; wrote it from the portfolio database "
                         "{}, which holds the bot's book",
                         s.file.string(), s.db));
  } else {
    say_database_keeps_book(s);
  }
  return s.start;
}

bool TradingEngine::rewrite_account_file(const Settling& s, const std::string& line) {
  const paper_ledger::SaveOutcome out = write_paper_account(s.book, true);
  account_manager->log_set_aside(out);
  if (!out.written) {
    say_database_keeps_book(s);
    return false;
  }
  log_line(line);
  return true;
}

void TradingEngine::restore_written(AccountStart& start) const {
  start.file = account_manager->load_account();
  if (start.file) {
    start.adopt = true;
    log_restored(*start.file);
  }
}

void TradingEngine::say_database_keeps_book(const Settling& s) const {
  // Said after a write that failed (the ledger has printed the file and the reason): the
  // book stays the database's and the file on disk is not read as the account.
  log_line(fmt::format("[WARN] The portfolio database {} keeps the book; the account file {} "
                       "was not written and is left as it is until the next save",
                       s.db, s.file.string()));
}

void TradingEngine::log_reset(const PortfolioSummary& before) const {
  const PortfolioSummary after = portfolio->get_summary();
  std::string dropped;
  for (const auto& p : before.positions) {
    dropped += (dropped.empty() ? "" : ", ") + position_text(p);
  }
  log_line(fmt::format("[INFO] The reset dropped the book of the portfolio database {}: cash "
                       "{} (now {}), realised profit {}, positions: {}",
                       portfolio->db_path().string(), money(before.cash), money(after.cash),
                       money(before.realized_pnl), dropped.empty() ? "none" : dropped));
}

std::vector<PositionRecord> TradingEngine::restored_rows(
    const paper_ledger::LedgerPositions& positions) const {
  std::vector<PositionRecord> rows;
  if (!positions.is_object()) return rows;
  for (const auto& [symbol, saved] : positions.items()) {
    PositionRecord row = saved_position(symbol, saved);
    if (row.qty == 0) continue;
    const bool exists = portfolio->get_position(symbol).has_value();
    log_line(fmt::format("{} position: {} x {} @ {:.2f}", exists ? "Updated" : "Restored",
                         escaped(symbol), row.qty, row.avg_cost));
    rows.push_back(std::move(row));
  }
  return rows;
}

void TradingEngine::adopt_account(const AccountStart& start) {
  // The saved positions' lines, then one booking for the cash and every position: a process
  // stopped at any point has the book before or after, never half of each.
  const std::vector<PositionRecord> rows =
      start.file ? restored_rows(start.file->positions) : std::vector<PositionRecord>{};
  const PortfolioSummary before = portfolio->get_summary();
  if (!holds_book(start.cash, rows, before)) {
    portfolio->replace_book(start.cash, rows);
    if (start.file) log_adoption(before, start);
  }
  if (start.file && start.file->positions.is_object() && !start.file->positions.empty()) {
    log_line(
        fmt::format("Restored {} positions from account state", start.file->positions.size()));
  }
  if (start.file && !start.digest.empty()) {
    portfolio->note_account_file({.file = account_manager->account_file().filename().string(),
                                  .digest = start.digest,
                                  .bookings = portfolio->bookings(),
                                  .folder = account_manager->folder()});
  }
}

void TradingEngine::log_adoption(const PortfolioSummary& before, const AccountStart& start) const {
  const PortfolioSummary after = portfolio->get_summary();
  std::map<std::string, PositionRecord> was;
  for (const auto& p : before.positions) was.emplace(p.symbol, p);
  std::string changes;
  const auto add = [&](const std::string& part) { changes += "; " + part; };
  for (const auto& p : after.positions) {
    const auto it = was.find(p.symbol);
    if (it == was.end()) {
      add("added " + position_text(p));
      continue;
    }
    if (it->second.qty != p.qty || it->second.avg_cost != p.avg_cost) {
      add(fmt::format("changed {} -> {} @ {:.2f}", position_text(it->second), p.qty,
                      p.avg_cost));
    }
    was.erase(it);
  }
  for (const auto& [symbol, p] : was) add("removed " + position_text(p));
  if (start.replaced > 0) {
    add(fmt::format("it replaces {} booking(s) made since the file's last save",
                    start.replaced));
  }
  log_line(fmt::format("📂 Adopted the account file {} into the portfolio database {}: cash {} "
                       "-> {}{}",
                       account_manager->account_file().string(), portfolio->db_path().string(),
                       money(before.cash), money(after.cash), changes));
}

void TradingEngine::_restore_positions_from_account(const paper_ledger::LedgerPositions& positions) {
  if (!positions.is_object() || positions.empty()) return;
  const std::vector<PositionRecord> rows = restored_rows(positions);
  // One transaction: either every saved position is back or none is.
  portfolio->upsert_positions(rows);
  log_line(fmt::format("Restored {} positions from account state", positions.size()));
}

}  // namespace stelvo::trader_core::execution::cycle_engine
