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
//    reset cash becomes the starting cash) only when the last finished write names this
//    file and holds every booking, nothing but the engine's own file was found since, no
//    set-aside file beside the path holds that write's text (the file was moved, not
//    removed), and the folder is the one that write was made in (not one made anew, nor a
//    link to another); any other missing file is written from the database. A record made
//    before folders were kept never resets: the rewrite records the folder, and the line
//    says to remove the file again to start over.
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

TradingEngine::AccountStart TradingEngine::settle_account_with_database(double default_cash) {
  using Kind = paper_ledger::AccountFileEntry::Kind;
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
  const PortfolioSummary book = portfolio->get_summary();
  const std::int64_t bookings = portfolio->bookings();
  const std::optional<AccountFileRecord> began = portfolio->account_file_write();
  const std::optional<AccountFileRecord> saved = portfolio->account_file_saved();
  paper_ledger::AccountFileEntry entry;

  // Writes the database's book to the file; `line` is said once it is written. Returns
  // whether it was.
  const auto rewrite = [&](const std::string& line) {
    const paper_ledger::SaveOutcome out = write_paper_account(book, true);
    account_manager->log_set_aside(out);
    if (!out.written) {
      kept_database_book();
      return false;
    }
    log_line(line);
    return true;
  };
  // After a rewrite, the file written is the account restored (its lines printed).
  const auto restore_written = [&] {
    start.file = account_manager->load_account();
    if (start.file) {
      start.adopt = true;
      log_restored(*start.file);
    }
  };
  // Something other than the engine's own sound file is at the path: the last finished
  // write is forgotten first (so no later start takes a missing file for one the user
  // removed), then the entry is set aside and the file written from the database.
  const auto set_aside_and_rewrite = [&](const std::string& reason, bool keep_regular) {
    portfolio->forget_account_file();
    paper_ledger::SaveOutcome out;
    if (keep_regular) {
      // A sound file refused here: the save would take it for this account's and write
      // over it, so it is kept aside first.
      try {
        out.aside =
            account_manager->keep_aside({.foreign = false, .reason = reason}, entry).path;
        common::crash_points::reach("account file: after set-aside");
      } catch (const std::exception& e) {
        log_line(fmt::format("[WARN] Failed to save account state to {}: could not keep the "
                             "file aside ({}): {}",
                             file.string(), reason, e.what()));
        kept_database_book();
        return;
      }
      out.aside_reason = reason;
      out.written = write_paper_account(book, true).written;
    } else {
      out = write_paper_account(book, true);
    }
    const std::string why = out.aside_reason.empty() ? reason : out.aside_reason;
    if (out.aside && out.written) {
      log_line(fmt::format(
          "📂 Account file {} does not load ({}); moved it aside to {} and rewrote it from the "
          "portfolio database {}",
          file.string(), why, out.aside->string(), db));
    } else if (out.aside) {
      log_line(fmt::format("[WARN] Moved the account file {}, which does not load ({}), aside "
                           "to {}",
                           file.string(), why, out.aside->string()));
      kept_database_book();
    } else if (out.written) {
      log_line(fmt::format(
          "📂 Account file {} is missing; wrote it from the portfolio database {}, which holds "
          "the bot's book",
          file.string(), db));
    } else {
      kept_database_book();
    }
  };

  try {
    entry = account_manager->inspect();
  } catch (const std::exception& e) {
    log_line(fmt::format("[WARN] Failed to load account state from {}: {}", file.string(),
                         e.what()));
    kept_database_book();
    return start;
  }

  if (entry.kind == Kind::missing) {
    if (saved && saved->file == name && saved->bookings == bookings) {
      // The file this database last wrote, holding every booking, and nothing else found
      // since. It was removed, rather than moved aside (by another bot whose ids give the
      // same file name) or left in another folder (removed, or not mounted, with the folder
      // now at the path made anew), when no set-aside file beside it holds its text and the
      // folder is the one it was written in.
      const std::string wrote = fmt::format(
          "wrote it from the portfolio database {}, which holds the bot's book", db);
      if (const auto moved = account_manager->find_set_aside(saved->digest)) {
        rewrite(fmt::format("📂 Account file {} is missing, and its last save lies beside it, "
                            "set aside as {}; {}",
                            file.string(), escaped(moved->string()), wrote));
        return start;
      }
      if (!saved->folder) {
        rewrite(fmt::format("📂 Account file {} is missing, and the portfolio database does "
                            "not know the folder it was last saved in; {}. To start the book "
                            "over, remove the file again",
                            file.string(), wrote));
        return start;
      }
      if (account_manager->folder() != saved->folder) {
        rewrite(fmt::format("📂 Account file {} is missing, and the folder {} is not the one "
                            "it was last saved in (made anew, or another folder linked in its "
                            "place); {}",
                            file.string(), escaped(file.parent_path().string()), wrote));
        return start;
      }
      // The user removed it to start over.
      log_line(fmt::format("[INFO] Reset paper account for {}/{}: cash={}", config->user_id,
                           bot_id, cash_text(default_cash)));
      portfolio->reset_book(default_cash);
      log_reset(book);
      write_paper_account(portfolio->get_summary(), false,
                          {.initial_capital = default_cash});
      start.cash = default_cash;
      start.file = account_manager->load_account();
      return start;
    }
    rewrite(fmt::format("📂 Account file {} is missing; wrote it from the portfolio database "
                        "{}, which holds the bot's book",
                        file.string(), db));
    return start;
  }
  if (entry.kind == Kind::other) {
    set_aside_and_rewrite(fmt::format("it is {}, not a file", entry.what), false);
    return start;
  }
  if (entry.refused) {
    set_aside_and_rewrite(entry.refused->reason, false);
    return start;
  }

  PaperLedgerState loaded = std::move(*entry.account);
  // Adopts the file changed outside the engine, when the engine's rules allow its book.
  const auto changed_outside = [&](std::int64_t held) {
    std::optional<std::string> why = outside_rules(loaded, config->allow_short);
    if (!why) why = unsound_cost(loaded);
    if (why) {
      set_aside_and_rewrite(fmt::format("{}, and it was changed outside the engine", *why),
                            true);
      return start;
    }
    start.cash = loaded.cash;
    start.file = std::move(loaded);
    start.adopt = true;
    start.digest = entry.digest;
    start.replaced = held >= 0 ? std::max<std::int64_t>(bookings - held, 0) : 0;
    log_restored(*start.file);
    return start;
  };
  const auto lacks_line = [&](std::int64_t held) {
    if (held < 0) {
      return fmt::format("📂 Account file {} holds an earlier state of the book than the "
                         "portfolio database {}; rewrote the account file from the database",
                         file.string(), db);
    }
    return fmt::format("📂 Portfolio database {} holds {} booking(s) that the account file {} "
                       "lacks; rewrote the account file from the database",
                       db, std::max<std::int64_t>(bookings - held, 0), file.string());
  };
  const auto other_name_line = [&](const std::string& recorded) {
    return fmt::format("📂 Portfolio database {} last saved its book to the account file {}, "
                       "not {}; rewrote the account file from the database",
                       db, escaped(recorded), file.string());
  };

  // The records are kept once a write was begun under them, or a file was adopted with its
  // digest.
  if (began || (saved && !saved->digest.empty())) {
    const auto own = [&](const std::optional<AccountFileRecord>& r) {
      return r && r->file == name && !r->digest.empty() && r->digest == entry.digest;
    };
    const std::optional<AccountFileRecord> mine =
        own(began) ? began : own(saved) ? saved : std::nullopt;
    if (mine && mine->bookings == bookings) {
      AccountFileRecord found = *mine;
      found.folder = account_manager->folder();
      portfolio->note_account_file(found);
      start.file = std::move(loaded);
      start.adopt = true;  // the saved positions' lines; nothing to write
      log_restored(*start.file);
      return start;
    }
    if (mine) {
      // Stale by one crash: the process stopped between a booking and its save.
      if (rewrite(lacks_line(mine->bookings))) {
        restore_written();
      } else {
        start.file = std::move(loaded);  // only its initial capital is used
      }
      return start;
    }
    const std::string& recorded = began ? began->file : saved->file;
    if (recorded != name) {
      if (rewrite(other_name_line(recorded))) restore_written();
      return start;
    }
    // The bookings the file held before the edit are known no better than the records say:
    // the most they may have held.
    std::int64_t held = -1;
    for (const auto& r : {began, saved}) {
      if (r && r->file == name) held = std::max(held, r->bookings);
    }
    return changed_outside(held);
  }

  // A database from before the records: the file that holds the book is its own.
  if (file_holds_book(loaded, book)) {
    portfolio->note_account_file({.file = name,
                                  .digest = entry.digest,
                                  .bookings = bookings,
                                  .folder = account_manager->folder()});
    start.file = std::move(loaded);
    start.adopt = true;
    log_restored(*start.file);
    return start;
  }
  const std::int64_t unsaved = portfolio->unsaved_bookings();
  const std::optional<std::string> saved_as = portfolio->saved_account_file();
  const bool other_file = saved_as && *saved_as != name;
  if (unsaved <= 0 && !other_file) {
    return changed_outside(bookings - std::max<std::int64_t>(unsaved, 0));
  }
  // The file lacks bookings, or was saved for another name's account (a user id changed
  // back): the database's book is written over it.
  const bool written = rewrite(other_file && unsaved <= 0
                                   ? other_name_line(*saved_as)
                                   : lacks_line(bookings - std::max<std::int64_t>(unsaved, 0)));
  if (written) {
    restore_written();
  } else {
    start.file = std::move(loaded);  // only its initial capital is used
  }
  return start;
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
