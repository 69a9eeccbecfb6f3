// The portfolio service's operations: each checks its arguments, then reads or writes the
// book (portfolio_book.hpp) under its lock, with the fills worked out by portfolio_fill.hpp.
#include "stelvo/platform/portfolio_service.hpp"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "stelvo/platform/portfolio_book.hpp"
#include "stelvo/platform/portfolio_fill.hpp"

namespace stelvo::platform::portfolio_service {

namespace {

using common::datetime::Zone;
using portfolio_book::AccountRow;
using portfolio_book::Held;
using portfolio_book::locked;
using portfolio_book::to_micros;
using portfolio_fill::check_finite;
using portfolio_fill::check_limit;
using portfolio_fill::usable_price;
using portfolio_fill::validate_positions;
using portfolio_fill::validate_trade;
using portfolio_fill::whole_quantity;

constexpr std::string_view kUrlPrefix = "sqlite:///";

}  // namespace

std::filesystem::path db_path_from_url(std::string_view db_url) {
  if (!db_url.starts_with(kUrlPrefix)) {
    throw std::invalid_argument(
        fmt::format("db_url must have the form \"sqlite:///<path>\", got \"{}\"", db_url));
  }
  const std::string_view rest = db_url.substr(kUrlPrefix.size());
  // SQLite takes file names as C strings, which end at the first NUL, so the name opened would
  // differ from the one given. The message quotes the part before the NUL.
  if (const auto nul = rest.find('\0'); nul != std::string_view::npos) {
    throw std::invalid_argument(fmt::format("db_url \"{}{}\\x00...\" contains a NUL byte",
                                            kUrlPrefix, rest.substr(0, nul)));
  }
  if (rest.empty() || rest == ":memory:" || rest.ends_with('/')) {
    throw std::invalid_argument(fmt::format(
        "db_url must name a database file, got \"{}\" (an in-memory database would not outlive "
        "one connection)",
        db_url));
  }
  return std::filesystem::path(rest);
}

// The URL is parsed in the initialisers, so a malformed one throws before the file system is
// touched. The body then checks the cash, takes the file lock, opens the book and hands the lock
// to it. The finished book is stored in book_ last, once every step that can fail has passed.
PortfolioService::PortfolioService(PortfolioServiceOptions options)
    : db_path_(db_path_from_url(options.db_url)),
      allow_short_(options.allow_short),
      api_client_(std::move(options.api_client)),
      bot_id_(std::move(options.bot_id)),
      clock_(options.clock ? std::move(options.clock) : common::datetime::system_clock()) {
  // The finite check is needed beside the comparison, since NaN < 0.0 is false.
  if (!std::isfinite(options.initial_cash) || options.initial_cash < 0.0) {
    throw std::invalid_argument(
        fmt::format("initial_cash must be a finite number >= 0, got {}", options.initial_cash));
  }
  // The lock is taken by name, as SQLite opens its journal files (common::sqlite::open
  // checks those): whatever stands there is used, and a folder would fail every lock.
  std::filesystem::path lock_path = db_path_;
  // Appends to the file name and not as a path element: book.db gets book.db.lock beside it.
  lock_path += ".lock";
  if (const auto what = common::files::non_regular_entry(lock_path)) {
    throw std::runtime_error(fmt::format("Portfolio database {} cannot be opened: {}",
                                         db_path_.string(),
                                         common::sqlite::EntryNotRegular(lock_path, *what).what()));
  }
  // Taken before the database is opened, so that the connection exists only while the lock is
  // held. The local variable owns it until the book does, and a failed open therefore releases it
  // on the way out.
  common::files::FileLock lock = portfolio_book::take_lock(db_path_);
  std::unique_ptr<Book> book;
  try {
    book = std::make_unique<Book>(db_path_, options.initial_cash, to_micros(clock_->now()));
  } catch (const common::sqlite::EntryNotRegular& e) {
    throw std::runtime_error(
        fmt::format("Portfolio database {} cannot be opened: {}", db_path_.string(), e.what()));
  } catch (const SQLite::Exception&) {
    // The code below relies on this call throwing, because book is still null here.
    common::sqlite::rethrow_with_context("Portfolio database", db_path_, "open the account");
  }
  book->lock.emplace(std::move(lock));
  if (options.on_connection) options.on_connection(book->db.getHandle());
  // Read from the opened book and not from the options, so the book's value is the one that
  // initial_cash() and the returns based on it use.
  initial_cash_ = book->initial_cash;
  book_ = std::move(book);
}

PortfolioService::~PortfolioService() {
  if (!book_) return;
  try {
    // An exception leaving a destructor would end the process, so a failed write is caught here. A
    // caller who needs to know about it has to call flush() beforehand.
    flush();
  } catch (const std::exception&) {
    // The last snapshot is lost; every booking is already stored.
  }
  book_.reset();  // the connection closes before the lock is let go
}

WriteTally PortfolioService::write_tally() const {
  const std::lock_guard hold(book_->mu);
  return book_->writes;
}

PortfolioSummary PortfolioService::get_summary() const {
  const std::lock_guard hold(book_->mu);
  return book_->value({}).summary;
}

PortfolioSummary PortfolioService::get_summary(const PriceMap& prices) const {
  const std::lock_guard hold(book_->mu);
  return book_->value(prices).summary;
}

Valuation PortfolioService::get_valuation(const PriceMap& prices) const {
  const std::lock_guard hold(book_->mu);
  return book_->value(prices);
}

double PortfolioService::cash() const {
  const std::lock_guard hold(book_->mu);
  return book_->cash;
}

bool PortfolioService::has_positions() const {
  const std::lock_guard hold(book_->mu);
  // The map can hold entries with a quantity of 0, so a non-empty map alone proves nothing. A
  // short position has a negative quantity and counts.
  for (const auto& [symbol, h] : book_->positions) {
    if (h.qty != 0) return true;
  }
  return false;
}

Trade PortfolioService::record_trade(const RecordTradeOptions& o) {
  validate_trade(o);
  Book& b = *book_;
  // The empty callback is the place where apply_execution puts the storing of its id; a plain
  // trade has nothing to add.
  return locked(db_path_, b.mu, "record a trade", [&] { return b.book_one(o, allow_short_, [] {}); });
}

std::vector<Trade> PortfolioService::record_trades(std::span<const RecordTradeOptions> options) {
  // The whole batch is checked before the first fill is booked, so a bad order in the middle stops
  // the batch while the book is still unchanged.
  for (const auto& o : options) validate_trade(o);
  if (options.empty()) return {};
  Book& b = *book_;
  return locked(db_path_, b.mu, "record trades",
                [&] { return b.book_fills(options, allow_short_, [] {}); });
}

// Stamps the trade with the service's clock in UTC. The quantity goes through whole_quantity
// because a trade record carries whole units.
Trade PortfolioService::buy(std::string_view symbol, double quantity, double price) {
  return record_trade({.ts = clock_->now_in(Zone::utc()),
                       .symbol = std::string(symbol),
                       .side = "BUY",
                       .quantity = whole_quantity(quantity, symbol),
                       .price = price});
}

// Takes the same way as buy. Whether the sale may open a short position is settled in
// record_trade, which passes allow_short_ to the book.
Trade PortfolioService::sell(std::string_view symbol, double quantity, double price) {
  return record_trade({.ts = clock_->now_in(Zone::utc()),
                       .symbol = std::string(symbol),
                       .side = "SELL",
                       .quantity = whole_quantity(quantity, symbol),
                       .price = price});
}

bool PortfolioService::execution_applied(std::string_view id) const {
  Book& b = *book_;
  return locked(db_path_, b.mu, "read applied executions", [&] {
    auto& q = *b.applied_find;
    // The prepared statement is shared between calls. SQLite refuses new bindings on a statement
    // that is still standing on a row, so it is reset on every way out, exceptions included.
    const common::sqlite::StatementReset reset(q);
    q.bind(1, std::string(id));
    // A returned row means that the id is stored; its contents do not matter.
    return q.executeStep();
  });
}

// Books a backend's fill and stores its id along with it, so that execution_applied can later
// recognise the execution. The id is not looked up first here. Without a fill, the id alone is
// stored and nullopt is returned. Both arguments are checked before the lock is taken.
std::optional<Trade> PortfolioService::apply_execution(
    std::string_view id, const std::optional<RecordTradeOptions>& fill) {
  if (id.empty()) throw std::invalid_argument("an execution id must not be empty");
  if (fill) validate_trade(*fill);
  Book& b = *book_;
  return locked(db_path_, b.mu, "apply a backend execution", [&]() -> std::optional<Trade> {
    const std::int64_t now = to_micros(clock_->now());
    const auto store_id = [&] { b.insert_applied(std::string(id), now); };
    if (!fill) {
      // The account row is passed on with no field changed, so an execution without a fill does
      // not raise the booking count.
      b.write(b.row(), store_id, [] {});
      return std::nullopt;
    }
    // The id is handed to the same booking call as the fill. Storing it in a separate write would
    // leave a gap in which a crash keeps one without the other, and a repeat would then be booked
    // twice or skipped.
    return b.book_one(*fill, allow_short_, store_id);
  });
}

void PortfolioService::import_applied_executions(std::span<const std::string> ids) {
  if (ids.empty()) return;
  Book& b = *book_;
  locked(db_path_, b.mu, "store applied executions", [&] {
    const std::int64_t now = to_micros(clock_->now());
    // Ids only: the account and the pending snapshot are not this write's.
    b.counted([&] {
      // One transaction covers the whole list, so a failure part way leaves none of the ids
      // stored.
      b.transaction([&] {
        for (const auto& id : ids) {
          // Empty ids are passed over here, whereas apply_execution throws on one.
          if (!id.empty()) b.insert_applied(id, now);
        }
      });
    });
  });
}

std::int64_t PortfolioService::calculate_affordable_quantity(
    const AffordableQuantityOptions& o) const {
  // Works from the options alone and does not touch the book, hence no lock.
  return portfolio_fill::affordable_quantity(o);
}

EquityPoint PortfolioService::revalue_and_snapshot(const DateTime& ts, const PriceMap& prices) {
  Book& b = *book_;
  return locked(db_path_, b.mu, "revalue the account", [&] {
    // Both maps are ordered by symbol: one walk over the two marks what is held.
    auto held = b.positions.begin();
    // The side with the smaller symbol moves on. With A and C held and prices for B and C, A is
    // passed, then the price of B, and then C is marked. After a match the price moves first, and
    // the held side follows in the next comparison. This costs one step per entry, not a lookup
    // per price.
    for (auto price = prices.begin(); price != prices.end() && held != b.positions.end();) {
      const int order = held->first.compare(price->first);
      if (order < 0) {
        ++held;
        continue;
      }
      // An unusable price leaves the earlier mark in place.
      if (order == 0 && usable_price(price->second)) {
        held->second.last_price = price->second;
        held->second.mark_unsaved = true;
      }
      ++price;
    }
    // Must follow the walk, since the snapshot is to be taken at the new marks.
    return b.snapshot_at(ts);
  });
}

// Marks open positions from a table of slots. table.resolved lives on between calls and remembers
// the slot for each open position by its place in symbol order, so slot_of is called just where
// the positions have changed since the last call.
EquityPoint PortfolioService::revalue_at_marks(const DateTime& ts, MarkTable& table) {
  Book& b = *book_;
  return locked(db_path_, b.mu, "revalue the account", [&] {
    std::size_t next = 0;  // the position's place in table.resolved
    for (auto& [symbol, h] : b.positions) {
      if (h.qty == 0) continue;
      // The cache grows by one at most here, so next cannot run past its end. If A and C are
      // cached and B is opened, B overwrites the entry of C in place 1, and C is appended as place
      // 2.
      if (next == table.resolved.size()) {
        table.resolved.emplace_back(symbol, table.slot_of(symbol));
      } else if (table.resolved[next].first != symbol) {
        table.resolved[next] = {symbol, table.slot_of(symbol)};
      }
      const std::ptrdiff_t slot = table.resolved[next++].second;
      std::optional<double> price;
      // A negative slot means that the symbol has no place in marks, and mark_of is asked instead.
      // A slot beyond the end of marks yields no price, and the position keeps its earlier mark.
      if (slot < 0) {
        price = table.mark_of(symbol);
      } else if (static_cast<std::size_t>(slot) < table.marks.size()) {
        price = table.marks[static_cast<std::size_t>(slot)];
      }
      if (price && usable_price(*price)) {
        h.last_price = *price;
        h.mark_unsaved = true;
      }
    }
    // Drops entries left over from positions that have since closed.
    table.resolved.resize(next);
    return b.snapshot_at(ts);
  });
}

void PortfolioService::flush() {
  Book& b = *book_;
  locked(db_path_, b.mu, "store the latest snapshot", [&] { b.flush(); });
}

// The amount is signed: with 5000 in cash, an adjustment of -1200 leaves 3800.
void PortfolioService::apply_cash_adjustment(double amount) {
  check_finite(amount, "amount");
  book_cash("adjust the cash", [amount](double cash) { return cash + amount; });
}

void PortfolioService::overwrite_cash(double amount) {
  check_finite(amount, "amount");
  book_cash("overwrite the cash", [amount](double) { return amount; });
}

// The new balance is given as a function, so that it is worked out from the cash as it stands
// under the lock. An amount computed by the caller beforehand could undo a trade booked in
// between.
void PortfolioService::book_cash(std::string_view what,
                                 const std::function<double(double)>& new_cash) {
  Book& b = *book_;
  locked(db_path_, b.mu, what, [&] {
    AccountRow next = b.row();
    next.cash = new_cash(b.cash);
    next.updated_at = to_micros(clock_->now());
    // Each change to the account's money or positions raises this count, and unsaved_bookings is
    // measured against it.
    ++next.bookings;
    // Just the account row changes, so the callbacks for further database work and for changes in
    // memory are empty.
    b.write(next, [] {}, [] {});
  });
}

bool PortfolioService::holds_bookings() const {
  Book& b = *book_;
  return locked(db_path_, b.mu, "read the bookings", [&] {
    // The two checks in memory come first and spare the query in the usual case of an account in
    // use.
    if (b.bookings > 0 || !b.positions.empty()) return true;
    // EXISTS returns one row holding 0 or 1 and can stop at the first trade, so its cost does not
    // grow with the history.
    SQLite::Statement any(b.db, "SELECT EXISTS (SELECT 1 FROM trades)");
    return any.executeStep() && any.getColumn(0).getInt() != 0;
  });
}

std::int64_t PortfolioService::unsaved_bookings() const {
  const std::lock_guard hold(book_->mu);
  // With 12 bookings and a last finished account file that covered 9, the answer is 3.
  return book_->bookings - book_->saved_bookings;
}

std::int64_t PortfolioService::bookings() const {
  const std::lock_guard hold(book_->mu);
  return book_->bookings;
}

// Both values are read under one hold of the lock, so the count belongs to exactly this summary.
// With two separate calls a trade could be booked between them.
std::pair<PortfolioSummary, std::int64_t> PortfolioService::summary_and_bookings() const {
  const std::lock_guard hold(book_->mu);
  return {book_->value({}).summary, book_->bookings};
}

// The write last announced through note_account_write, finished or not; account_file_saved gives
// the last finished one.
std::optional<AccountFileRecord> PortfolioService::account_file_write() const {
  const std::lock_guard hold(book_->mu);
  return book_->file_write;
}

std::optional<AccountFileRecord> PortfolioService::account_file_saved() const {
  const std::lock_guard hold(book_->mu);
  if (!book_->account_file) return std::nullopt;
  return AccountFileRecord{*book_->account_file, book_->account_digest, book_->saved_bookings,
                           book_->account_folder};
}

// First of two steps around writing the account file: the intent is stored here at once, and
// note_account_written later turns it into the finished write. The count comes from the caller, so
// it can match the summary that went into the file. If that was taken at 20 bookings and a trade
// makes it 21 meanwhile, one booking remains unsaved afterwards.
void PortfolioService::note_account_write(std::string_view file, std::string_view digest,
                                          std::int64_t bookings) {
  Book& b = *book_;
  locked(db_path_, b.mu, "note the account file write", [&] {
    AccountRow next = b.row();
    next.file_write = AccountFileRecord{std::string(file), std::string(digest), bookings};
    b.write(next, [] {}, [] {});
  });
}

namespace {

// Makes `record` the last finished write or adoption of the book `b` (held under its lock),
// stored with the next write.
template <class Book>
void note_finished(Book& b, const AccountFileRecord& record) {
  // Noting the same record again changes nothing, so it does not ask for another flush.
  if (b.account_file == record.file && b.account_digest == record.digest &&
      b.saved_bookings == record.bookings && b.account_folder == record.folder) {
    return;
  }
  b.account_file = record.file;
  b.account_digest = record.digest;
  b.saved_bookings = record.bookings;
  b.account_folder = record.folder;
  b.needs_flush = true;
}

}  // namespace

void PortfolioService::note_account_written(
    const std::optional<common::files::FolderIdentity>& folder) {
  const std::lock_guard hold(book_->mu);
  Book& b = *book_;
  // Without an announced write there is nothing to finish, and the call has no effect.
  if (!b.file_write) return;
  // Works on a copy, so the announced record itself does not receive the folder.
  AccountFileRecord finished = *b.file_write;
  finished.folder = folder;
  note_finished(b, finished);
}

// Takes a complete record directly, with no announcement beforehand, as when an existing file is
// adopted.
void PortfolioService::note_account_file(const AccountFileRecord& record) {
  const std::lock_guard hold(book_->mu);
  note_finished(*book_, record);
}

std::optional<std::string> PortfolioService::saved_account_file() const {
  const std::lock_guard hold(book_->mu);
  return book_->account_file;
}

// Clears file, digest and folder together, as they describe one file, and writes at once instead
// of waiting for a flush. The saved booking count is not touched here. With no file on record
// nothing is written.
void PortfolioService::forget_account_file() {
  Book& b = *book_;
  locked(db_path_, b.mu, "forget the account file", [&] {
    if (!b.account_file) return;
    AccountRow next = b.row();
    next.account_file.reset();
    next.account_digest.clear();
    next.account_folder.reset();
    b.write(next, [] {}, [] {});
  });
}

// Swaps cash and positions but leaves realised profit, starting cash, the account file and the
// start of the current book as they are, unlike reset_book.
void PortfolioService::replace_book(double cash, std::span<const PositionRecord> positions) {
  replace("replace the account", cash, positions, false);
}

void PortfolioService::reset_book(double cash) { replace("reset the account", cash, {}, true); }

void PortfolioService::replace(std::string_view what, double cash,
                               std::span<const PositionRecord> positions, bool forget_file) {
  check_finite(cash, "cash");
  validate_positions(positions);
  Book& b = *book_;
  locked(db_path_, b.mu, what, [&] {
    std::map<std::string, Held, std::less<>> kept;
    // The new positions are built beside the old ones, which stay in use until the database work
    // is done.
    for (const auto& p : positions) {
      Held h{p.qty, p.avg_cost, std::nullopt, false};
      // A symbol that was already held keeps its last price, so that it need not wait for a new
      // one to be valued; a new symbol starts without a mark.
      if (const auto it = b.positions.find(p.symbol); it != b.positions.end()) {
        h.last_price = it->second.last_price;
      }
      kept.insert_or_assign(p.symbol, h);
    }
    AccountRow next = b.row();
    next.cash = cash;
    next.updated_at = to_micros(clock_->now());
    ++next.bookings;
    if (forget_file) {
      // A reset: the whole book starts over, and the trades so far become history.
      next.account_file.reset();
      next.account_digest.clear();
      next.account_folder.reset();
      next.realized = 0.0;
      next.initial_cash = cash;
      // The highest trade id so far marks where the new book begins, and COALESCE turns the NULL
      // of an empty table into 0. If the last trade is 41, get_current_trades returns those from
      // 42 on.
      SQLite::Statement last(b.db, "SELECT COALESCE(MAX(id), 0) FROM trades");
      if (last.executeStep()) next.book_start = last.getColumn(0).getInt64();
    }
    // The database step reads both maps, to delete symbols that are gone and write those that
    // stay. The last callback moves kept away, so it has to run after that.
    b.write(
        next,
        [&] {
          for (const auto& [symbol, h] : b.positions) {
            if (!kept.contains(symbol)) b.delete_position(symbol);
          }
          for (const auto& [symbol, h] : kept) {
            b.write_position_keeping_mark(symbol, h.qty, h.avg_cost);
          }
        },
        [&] { b.positions = std::move(kept); });
    // Set after the write has returned, so a failed reset leaves the old starting cash as the
    // base.
    if (forget_file) initial_cash_ = cash;
  });
}

std::vector<Trade> PortfolioService::get_trades(std::int64_t limit) const {
  check_limit(limit);
  Book& b = *book_;
  return locked(db_path_, b.mu, "read trades", [&] {
    b.trades_newest->bind(1, limit);
    return b.read_trades(*b.trades_newest);
  });
}

std::vector<Trade> PortfolioService::get_booked_trades() const {
  Book& b = *book_;
  // Covers trades from before a reset too; get_current_trades leaves those out.
  return locked(db_path_, b.mu, "read trades", [&] { return b.read_trades(*b.trades_all); });
}

std::vector<Trade> PortfolioService::get_current_trades() const {
  std::vector<Trade> trades = get_booked_trades();
  std::int64_t start = 0;
  {
    // Taken after get_booked_trades has returned, because that call locks the book itself. A reset
    // that slips in between sets the start at or above every id just read, so the result is empty
    // and does not show old trades as current.
    const std::lock_guard hold(book_->mu);
    start = book_->book_start;
  }
  std::erase_if(trades, [start](const Trade& t) { return t.id <= start; });
  return trades;
}

std::vector<EquityPoint> PortfolioService::get_equity_curve(std::int64_t limit) const {
  check_limit(limit);
  Book& b = *book_;
  return locked(db_path_, b.mu, "read the equity curve", [&] {
    // The latest snapshot may still be waiting in memory, and the query would miss it without this
    // flush.
    b.flush();
    b.curve->bind(1, limit);
    return b.read_points(*b.curve);
  });
}

std::optional<PositionRecord> PortfolioService::get_position(std::string_view symbol) const {
  const std::lock_guard hold(book_->mu);
  const auto it = book_->positions.find(symbol);
  if (it == book_->positions.end()) return std::nullopt;
  return PositionRecord{std::string(symbol), it->second.qty, it->second.avg_cost};
}

void PortfolioService::upsert_position(std::string_view symbol, std::int64_t quantity,
                                       double avg_cost) {
  const PositionRecord one{std::string(symbol), quantity, avg_cost};
  // The span points at the local record, which outlives the call.
  upsert_positions(std::span<const PositionRecord>(&one, 1));
}

void PortfolioService::upsert_positions(std::span<const PositionRecord> positions) {
  validate_positions(positions);
  Book& b = *book_;
  locked(db_path_, b.mu, "write positions", [&] {
    // Holds pointers into the caller's span, which are used up before this call returns.
    std::vector<const PositionRecord*> changed;
    for (const auto& p : positions) {
      const auto it = b.positions.find(p.symbol);
      // Exact comparison is meant here: a record that repeats the stored values is skipped. If all
      // are skipped, neither the booking count nor the time of change moves.
      if (it != b.positions.end() && it->second.qty == p.qty &&
          it->second.avg_cost == p.avg_cost) {
        continue;
      }
      changed.push_back(&p);
    }
    if (changed.empty()) return;
    AccountRow next = b.row();
    next.updated_at = to_micros(clock_->now());
    // The call counts as one booking, however many positions it changes.
    ++next.bookings;
    b.write(
        next,
        [&] {
          for (const PositionRecord* p : changed) {
            b.write_position_keeping_mark(p->symbol, p->qty, p->avg_cost);
          }
        },
        [&] {
          for (const PositionRecord* p : changed) {
            // Creates the entry for a new symbol; an existing one keeps its last price. A quantity
            // of 0 leaves the entry in the map, which is why has_positions looks at quantities.
            auto& h = b.positions[p->symbol];
            h.qty = p->qty;
            h.avg_cost = p->avg_cost;
          }
        });
  });
}

std::vector<EquityPoint> PortfolioService::get_daily_closes(Date day, Instant up_to) const {
  Book& b = *book_;
  return locked(db_path_, b.mu, "read daily closes", [&] {
    // The pending snapshot may itself be the close of an earlier day, so it has to be in the table
    // before the query.
    b.flush();
    // The day is bound as ISO text and the limit as microseconds; the statement expects them in
    // this order.
    b.closes->bind(1, common::datetime::date_isoformat(day));
    b.closes->bind(2, to_micros(up_to));
    return b.read_points(*b.closes);
  });
}

std::vector<EquityPoint> PortfolioService::get_equity_points_on(Date day, Instant up_to) const {
  Book& b = *book_;
  return locked(db_path_, b.mu, "read the day's equity", [&] {
    // Without this, today's latest point could be missing from the session series.
    b.flush();
    b.points_on->bind(1, common::datetime::date_isoformat(day));
    b.points_on->bind(2, to_micros(up_to));
    return b.read_points(*b.points_on);
  });
}

std::vector<Trade> PortfolioService::get_trades_between(Instant from, Instant until) const {
  Book& b = *book_;
  return locked(db_path_, b.mu, "read trades", [&] {
    // No flush is needed as in the equity queries, because trades are stored when they are booked;
    // just snapshots wait.
    b.trades_between->bind(1, to_micros(from));
    b.trades_between->bind(2, to_micros(until));
    return b.read_trades(*b.trades_between);
  });
}

}  // namespace stelvo::platform::portfolio_service
