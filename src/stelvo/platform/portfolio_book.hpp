// The portfolio service's book: cash, positions with their marks, realised profit and the
// latest equity snapshot in memory, and the one SQLite connection that keeps them durable.
// Every write goes one road (write()): one transaction with the pending snapshot and marks,
// the change's own rows and the account row; memory takes the change only once it has
// committed. Internal to the portfolio service; include from its .cpp files only (it brings
// in SQLiteCpp). Not thread-safe: the service holds `mu` around every use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "stelvo/common/crash_points.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/sqlite.hpp"
#include "stelvo/platform/portfolio_fill.hpp"
#include "stelvo/platform/portfolio_service.hpp"

namespace stelvo::platform::portfolio_book {

using portfolio_service::DateTime;
using portfolio_service::EquityPoint;
using portfolio_service::Instant;
using portfolio_service::PriceMap;
using portfolio_service::RecordTradeOptions;
using portfolio_service::Trade;
using portfolio_service::Valuation;

// Times are stored as UTC microseconds so that ordering and range filters are exact. A naive
// time is read as UTC, the system's rule for stored times (the host's zone must not matter).
std::int64_t to_micros(const DateTime& ts);
std::int64_t to_micros(Instant at);
DateTime from_micros(std::int64_t us);

// One stored position in memory.
struct Held {
  std::int64_t qty = 0;
  double avg_cost = 0.0;
  std::optional<double> last_price{};
  bool mark_unsaved = false;  // the mark changed since it was last stored
};

// The latest snapshot, not yet stored.
struct PendingPoint {
  EquityPoint point{};
  std::int64_t at = 0;
  std::string day{};
};

// The account row: what every write stores, and what memory takes once it has committed.
struct AccountRow {
  double cash = 0.0;
  double realized = 0.0;
  std::int64_t updated_at = 0;  // UTC microseconds
  std::int64_t bookings = 0;
  // The last finished write or adoption of the account file: its name (none: forgotten),
  // the bookings it holds and the digest of its text (empty: noted before digests were).
  std::optional<std::string> account_file{};
  std::int64_t saved_bookings = 0;
  std::string account_digest{};
  // The folder that file was written or found in (none: not known).
  std::optional<common::files::FolderIdentity> account_folder{};
  // The write of the account file last begun, stored before it: none in a database that
  // never began one under these records.
  std::optional<portfolio_service::AccountFileRecord> file_write{};
  double initial_cash = 0.0;
  std::int64_t book_start = 0;  // the trades after this id are the current book's
};

// Fills worked out against the book as the fills before them leave it, not yet written.
struct FillPlan {
  AccountRow next{};
  std::map<std::string, Held, std::less<>> touched{};  // a flat position is removed
  std::vector<Trade> trades{};
};

// Runs `body` under `mu`, naming the file and the operation in database errors.
template <typename Body>
auto locked(const std::filesystem::path& path, std::mutex& mu, std::string_view what,
            Body&& body) {
  const std::lock_guard hold(mu);
  try {
    return body();
  } catch (const SQLite::Exception&) {
    common::sqlite::rethrow_with_context("Portfolio database", path, what);
  }
}

// The exclusive lock on "<db>.lock" the service holds for its life; refuses with a
// std::runtime_error naming the file when another holds it.
common::files::FileLock take_lock(const std::filesystem::path& db_path);

}  // namespace stelvo::platform::portfolio_book

namespace stelvo::platform::portfolio_service {

struct PortfolioService::Book {
  using AccountRow = portfolio_book::AccountRow;
  using FillPlan = portfolio_book::FillPlan;
  using Held = portfolio_book::Held;

  // Opens the connection, makes or brings up to date the tables (an account of
  // `initial_cash` stamped `now` when there is none) and reads the book. Throws
  // SQLite::Exception.
  Book(const std::filesystem::path& path, double initial_cash, std::int64_t now);

  std::mutex mu;
  // Declared before `db`: the connection closes before the lock is let go.
  std::optional<common::files::FileLock> lock;
  SQLite::Database db;
  std::optional<SQLite::Statement> begin, commit, rollback, account, upsert, upsert_keep_mark,
      del, mark, snapshot, trade, applied_find, applied_insert, trades_newest, trades_all,
      trades_between, curve, closes, points_on;

  double initial_cash = 0.0;
  double cash = 0.0;
  double realized = 0.0;
  std::int64_t updated_at = 0;
  std::int64_t bookings = 0;
  std::int64_t saved_bookings = 0;
  std::optional<std::string> account_file;             // the file noted at saved_bookings
  std::string account_digest;                          // its text's digest
  std::optional<common::files::FolderIdentity> account_folder;  // its folder
  std::optional<portfolio_service::AccountFileRecord> file_write;  // the write last begun
  std::int64_t book_start = 0;                         // the last trade before a reset
  std::map<std::string, Held, std::less<>> positions;  // every stored row, flat ones included
  std::optional<portfolio_book::PendingPoint> pending;  // the latest snapshot, not yet stored
  common::datetime::Date pending_date{};               // the date of pending->day
  std::optional<std::int64_t> last_stored_at;          // time of the last stored snapshot
  bool needs_flush = false;  // marks, the account file's note or the stamp changed unwritten
  WriteTally writes;         // every write tried through counted()

  // The account row as memory holds it.
  AccountRow row() const {
    return {cash,           realized,       updated_at, bookings,     account_file, saved_bookings,
            account_digest, account_folder, file_write, initial_cash, book_start};
  }

  // The one road of every write: in one transaction the pending snapshot and marks, the
  // change's own rows (`rows()`) and the account row `next`; once it has committed, memory
  // takes `next` and `to_memory()` applies the rest. A failure rolls back and leaves memory
  // as it was.
  template <typename Rows, typename ToMemory>
  void write(const AccountRow& next, Rows&& rows, ToMemory&& to_memory) {
    counted([&] {
      transaction([&] {
        write_pending();
        rows();
        write_account(next);
      });
    });
    pending_written();
    cash = next.cash;
    realized = next.realized;
    updated_at = next.updated_at;
    bookings = next.bookings;
    account_file = next.account_file;
    saved_bookings = next.saved_bookings;
    account_digest = next.account_digest;
    account_folder = next.account_folder;
    file_write = next.file_write;
    initial_cash = next.initial_cash;
    book_start = next.book_start;
    to_memory();
  }

  // Books `fills` in order in one transaction, running `also()` inside it: the same checks
  // and arithmetic for one fill and for a batch. Throws std::invalid_argument, writing
  // nothing, for a fill the book refuses.
  template <typename Also>
  std::vector<Trade> book_fills(std::span<const RecordTradeOptions> fills, bool allow_short,
                                Also&& also) {
    FillPlan plan = plan_fills(fills, allow_short);
    write(
        plan.next,
        [&] {
          for (auto& t : plan.trades) t.id = insert_trade(t);
          for (const auto& [symbol, h] : plan.touched) {
            write_position(symbol, h.qty, h.avg_cost, *h.last_price);
          }
          also();
        },
        [&] {
          for (auto& [symbol, h] : plan.touched) {
            if (h.qty == 0) {
              positions.erase(symbol);
            } else {
              positions.insert_or_assign(symbol, h);
            }
          }
        });
    return std::move(plan.trades);
  }
  template <typename Also>
  Trade book_one(const RecordTradeOptions& fill, bool allow_short, Also&& also) {
    return book_fills(std::span<const RecordTradeOptions>(&fill, 1), allow_short,
                      std::forward<Also>(also))
        .front();
  }

  // Writes everything not yet stored in a transaction of its own.
  void flush();
  // The book marked at `prices`, else the last marks, else the average costs.
  Valuation value(const PriceMap& prices) const;
  // The snapshot at `ts` of the book at its marks; stored at once when the last stored one
  // is a second old (or later than `ts`), else kept as the pending one.
  EquityPoint snapshot_at(const DateTime& ts);

  std::vector<Trade> read_trades(SQLite::Statement& q);
  std::vector<EquityPoint> read_points(SQLite::Statement& q);
  static void run(SQLite::Statement& q);
  // Runs a statement of a write that must change between `least` and `most` rows (named by
  // `statement` in the error). Another count means the database did not take the write as
  // it was meant (a trigger's RAISE(IGNORE), a row another program changed or removed): it
  // throws SQLite::Exception, so the write fails and rolls back like any other failure.
  static void change(SQLite::Statement& q, std::string_view statement, int least, int most);

  void prepare();
  // Works out `fills` in order against copies of the cash and of the positions they touch,
  // with every check of a single fill. Throws std::invalid_argument for a refused fill.
  FillPlan plan_fills(std::span<const RecordTradeOptions> fills, bool allow_short) const;

  // Runs the write `body`, counting it in `writes` as tried and, when it throws, as failed.
  template <typename Body>
  void counted(Body&& body) {
    ++writes.tried;
    try {
      body();
    } catch (const std::exception& e) {
      ++writes.failed;
      writes.last_error = e.what();
      throw;
    } catch (...) {
      ++writes.failed;
      throw;
    }
  }

  // Runs `body` in one write transaction, rolled back on failure: the failure that ended
  // the transaction is the one thrown, whatever the rollback meets.
  template <typename Body>
  void transaction(Body&& body) {
    begin_write();
    try {
      body();
      common::crash_points::reach("portfolio: before commit");
      run(*commit);
    } catch (...) {
      roll_back();
      throw;
    }
    common::crash_points::reach("portfolio: after commit");
  }
  // BEGIN, after rolling back (with a warning) a transaction the connection is still in.
  void begin_write();
  // ROLLBACK, its statement reset either way; its own failure (SQLite has already rolled
  // back after a full disk, an I/O error or a trigger's RAISE(ROLLBACK)) is dropped.
  void roll_back() noexcept;

  // Statement parts of a write: the pending snapshot and the changed marks.
  void write_pending();
  // After the commit of a write that ran write_pending().
  void pending_written();
  void write_account(const AccountRow& next);
  void write_position(const std::string& symbol, std::int64_t qty, double avg_cost,
                      double last_price);
  std::int64_t insert_trade(const Trade& t);
  // The rows of a position upsert that keeps the row's mark (restored or adopted positions).
  void write_position_keeping_mark(const std::string& symbol, std::int64_t qty, double avg_cost);
  void delete_position(const std::string& symbol);
  void insert_applied(const std::string& id, std::int64_t at);
};

}  // namespace stelvo::platform::portfolio_service
