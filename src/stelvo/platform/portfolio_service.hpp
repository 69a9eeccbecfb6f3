// One bot's simulated trading account, kept in a SQLite file so that a bot resumes where it
// stopped: cash, positions at average cost, the trades that moved them and equity snapshots.
//
// Accounting model ("average_cost"): a buy's commission is added to the cost basis, so
// `avg_cost` is PKR per share paid including commission; a sell's commission is taken from
// its realised profit. A short position's `avg_cost` is its net proceeds per share. With
// this model, equity minus starting cash always equals realised plus unrealised profit
// (after external cash adjustments are accounted for).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/json.hpp"

struct sqlite3;

namespace stelvo::platform::portfolio_service {

using common::datetime::Date;
using common::datetime::DateTime;
using common::datetime::Instant;
using common::json::Json;

// Prices by symbol, PKR per share. A price that is not a finite positive number is ignored
// wherever a map of this type is read.
using PriceMap = std::map<std::string, double, std::less<>>;

// One stored position. JSON keys (frozen): "symbol", "qty", "avg_cost".
struct PositionRecord {
  std::string symbol{};
  std::int64_t qty = 0;   // shares; negative for a short position
  double avg_cost = 0.0;  // PKR per share, buy commission included

  bool operator==(const PositionRecord&) const = default;
  Json to_json() const;
};

// The account at a glance. Fields in the order callers build it with designated
// initialisers. JSON keys (frozen) are the field names, in this order; `last_updated` is
// ISO-8601 text or null.
struct PortfolioSummary {
  double cash = 0.0;
  std::vector<PositionRecord> positions{};  // non-zero positions, ordered by symbol
  double unrealized_pnl = 0.0;              // PKR, against `avg_cost` at the marks used
  double realized_pnl = 0.0;                // PKR, since the account was opened
  double equity = 0.0;                      // cash plus the marked value of the positions
  std::optional<DateTime> last_updated{};   // UTC time of the last change to the account

  bool operator==(const PortfolioSummary&) const = default;
  Json to_json() const;
};

// One position marked to a price. JSON keys (frozen): "symbol", "qty", "avg_cost",
// "current_price", "market_value", "unrealized_pnl".
struct PositionValuation {
  std::string symbol{};
  std::int64_t qty = 0;
  double avg_cost = 0.0;
  double current_price = 0.0;   // the mark used (see PortfolioService::get_valuation)
  double market_value = 0.0;    // qty × current_price; negative for a short position
  double unrealized_pnl = 0.0;  // (current_price − avg_cost) × qty

  bool operator==(const PositionValuation&) const = default;
  Json to_json() const;
};

// The summary together with the per-position marks it was computed from.
struct Valuation {
  PortfolioSummary summary{};
  std::vector<PositionValuation> positions{};  // same order as summary.positions
  double positions_value = 0.0;                // sum of market values (net of shorts)
  double gross_exposure = 0.0;                 // sum of |market value|
};

// A recorded fill. JSON keys (frozen), in this order: "id", "ts" (ISO-8601 text), "symbol",
// "side", "quantity", "price", "cost", "pnl_realized", "fees", "slippage_bps".
struct Trade {
  std::int64_t id = 0;
  DateTime ts{};  // as given to record_trade; read back from the store in UTC
  std::string symbol{};
  std::string side{};         // "BUY" or "SELL"
  std::int64_t quantity = 0;  // shares, positive
  double price = 0.0;         // PKR per share
  double cost = 0.0;          // quantity × price, commission excluded
  double pnl_realized = 0.0;  // PKR, commission of the closing part deducted
  double fees = 0.0;          // commission, PKR
  double slippage_bps = 0.0;  // as given; kept for reports only

  bool operator==(const Trade&) const = default;
  Json to_json() const;
};

// A point of the equity curve. JSON keys (frozen): "timestamp", "equity", "cash",
// "positions_value", "realized_pnl", "unrealized_pnl".
struct EquityPoint {
  DateTime ts{};  // UTC
  double equity = 0.0;
  double cash = 0.0;
  double positions_value = 0.0;
  double realized_pnl = 0.0;
  double unrealized_pnl = 0.0;

  bool operator==(const EquityPoint&) const = default;
  Json to_json() const;
};

// A write of the account file as the database records it: the file's name, the digest of
// the text written and the bookings that text holds (-1: an earlier state of the book). The
// last finished write also holds the folder it was written in; none in a write begun, and in
// a record made before folders were kept.
struct AccountFileRecord {
  std::string file{};
  std::string digest{};
  std::int64_t bookings = 0;
  std::optional<common::files::FolderIdentity> folder{};

  bool operator==(const AccountFileRecord&) const = default;
};

// The writes a service has tried since it opened its database: how many, how many of them
// failed, and the error of the last failure.
struct WriteTally {
  std::int64_t tried = 0;
  std::int64_t failed = 0;
  std::string last_error{};
};

struct PortfolioServiceOptions {
  // "sqlite:///" followed by the database path (relative to the working directory, or
  // absolute with a fourth slash). The folder must exist; the file is created when missing.
  std::string db_url{};
  // Cash of a newly created account, PKR. An existing account keeps its own starting cash.
  double initial_cash = 1'000'000.0;
  // Whether a sell may exceed the shares held and open or extend a short position.
  bool allow_short = false;
  // Backend session and bot id handed over by the engine on a warm start; kept, not used.
  std::shared_ptr<void> api_client{};
  std::optional<std::string> bot_id{};
  // Stamps changes that carry no time of their own (cash changes, position upserts).
  // Null means the system clock.
  std::shared_ptr<const common::datetime::Clock> clock{};
  // Given the service's own connection once the book is read, before any booking: what a
  // connection sets for itself alone (PRAGMA max_page_count, say) reaches the service's
  // bookings only through it. Empty: nothing.
  std::function<void(sqlite3*)> on_connection{};
};

struct RecordTradeOptions {
  DateTime ts{};              // time of the fill; a naive time is read as UTC
  std::string symbol{};       // not empty
  std::string side{};         // exactly "BUY" or "SELL"
  std::int64_t quantity = 0;  // shares, > 0
  double price = 0.0;         // PKR per share, finite and > 0
  double fees = 0.0;          // commission in PKR, finite and >= 0
  double slippage_bps = 0.0;  // finite; recorded only
};

struct AffordableQuantityOptions {
  double price = 0.0;              // PKR per share before slippage, > 0
  double fees_per_share = 0.0;     // PKR per share
  double fees_pct_notional = 0.0;  // fraction of the notional (0.0015 is 0.15 %)
  double slippage_bps = 0.0;       // raises the price paid by this many basis points
  double available_cash = 0.0;     // PKR
};

// A mark for the held position of `symbol`, or none to keep its last one.
using MarkLookup = std::function<std::optional<double>(const std::string& symbol)>;

// Marks kept by a provider as a flat table, read on every tick: each held position's slot
// is resolved once through `slot_of` and remembered in `resolved`, which the service keeps
// up to date from call to call (in the book's symbol order), so a steady book costs one
// comparison of symbols and one read of the table per position.
struct MarkTable {
  std::span<const double> marks;  // by slot; a value that is no usable price: no mark
  // The slot of a symbol, or -1 when the table has none: then `mark_of` is asked.
  std::function<std::ptrdiff_t(const std::string& symbol)> slot_of;
  MarkLookup mark_of;
  std::vector<std::pair<std::string, std::ptrdiff_t>> resolved{};
};

// The account of one bot: a book in memory (cash, positions with their marks, realised
// profit, the latest equity snapshot) kept durable in one SQLite file. The service holds one
// connection for its whole life (WAL journal, synchronous=NORMAL, statements prepared once)
// and an exclusive lock on "<db>.lock", so a second service on the same file, in this process
// or another, is refused. Every booking (a fill, a batch of fills, a backend execution with
// its id, a cash change, restored positions) is one transaction, and memory changes only
// once it has committed: a process killed at any point leaves the database with whole
// bookings, and memory is rebuilt from it on the next start. A power cut may lose the last
// commits (never half of one).
// Revaluation touches memory only; equity snapshots reach the database at most once a second
// of snapshot time, at every booking and at flush() (the destructor flushes), and the
// readers see the latest snapshot at once.
// Thread-safe: one mutex guards the book and the connection (the engine books on its event
// loop and its revaluation worker reads).
// Errors of the database are std::runtime_error naming the file.
class PortfolioService {
 public:
  // Opens or creates the account. Before anything is opened, "<db>.lock" must be absent or
  // a regular file, not a link to one (a link would let two names share one lock), and the
  // database and its journal files must pass common::sqlite::check_entries: a FIFO there
  // would hold the open or fail every write, a directory every lock.
  // Throws std::invalid_argument for a `db_url` that is not "sqlite:///<path>" or for a
  // starting cash that is not finite and >= 0, and std::runtime_error when one of those
  // entries is anything else (the message names it and what it is), when the file cannot be
  // opened or another service holds it.
  explicit PortfolioService(PortfolioServiceOptions options);
  ~PortfolioService();
  PortfolioService(const PortfolioService&) = delete;
  PortfolioService& operator=(const PortfolioService&) = delete;

  // Starting cash of the account, PKR (fixed when the account was created, and set again by
  // reset_book).
  double initial_cash() const { return initial_cash_; }
  bool allow_short() const { return allow_short_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  const std::optional<std::string>& bot_id() const { return bot_id_; }
  const std::shared_ptr<void>& api_client() const { return api_client_; }

  // Summary with each position marked at its last known price (the latest revaluation or
  // fill), or at its average cost when none is known.
  PortfolioSummary get_summary() const;
  // Same, but a symbol with a usable entry in `prices` is marked at that price.
  PortfolioSummary get_summary(const PriceMap& prices) const;
  // The summary with the per-position marks and totals behind it. Marks: the entry of
  // `prices`, else the last known price, else the average cost.
  Valuation get_valuation(const PriceMap& prices = {}) const;
  // Cash, PKR, read from memory.
  double cash() const;
  // Whether any position is not flat.
  bool has_positions() const;

  // Books a fill: moves cash (notional plus or minus commission), updates the position at
  // average cost, adds realised profit for the part that closes a position, stores the trade.
  // Returns the stored trade. Throws std::invalid_argument, recording nothing, for invalid
  // arguments, for a buy whose notional plus commission exceeds the cash, and for a sell
  // beyond the shares held when short selling is not allowed; the message names the reason.
  Trade record_trade(const RecordTradeOptions& options);
  // Books several fills in order in one transaction (a backtest's fills after its walk):
  // all or none. Same checks and refusals as record_trade, each against the account as the
  // fills before it left it.
  std::vector<Trade> record_trades(std::span<const RecordTradeOptions> options);
  // A fill without commission stamped with the clock, as backend executions are replayed.
  // Requires a whole positive quantity. Same refusals as record_trade.
  Trade buy(std::string_view symbol, double quantity, double price);
  Trade sell(std::string_view symbol, double quantity, double price);

  // Backend executions. An execution's id is stored with its fill in one transaction, so
  // it is booked exactly once across restarts.
  bool execution_applied(std::string_view id) const;
  // Books `fill` (when given; same refusals as record_trade, which then store nothing) and
  // stores `id` as applied, in one transaction. Without a fill only the id is stored (an
  // execution that cannot be booked is skipped for good). Returns the booked trade.
  std::optional<Trade> apply_execution(std::string_view id,
                                       const std::optional<RecordTradeOptions>& fill);
  // Stores ids applied by an earlier version that kept them elsewhere (one transaction).
  void import_applied_executions(std::span<const std::string> ids);

  // Whole shares that `available_cash` pays for at the price raised by the slippage, with
  // both commissions; 0 when the cash is not positive. Throws std::invalid_argument when the
  // price is not finite and positive or a rate is not finite.
  std::int64_t calculate_affordable_quantity(const AffordableQuantityOptions& options) const;

  // Marks the held positions that have a usable entry in `prices` at that price (the marks
  // are kept for later summaries) and takes an equity snapshot stamped `ts`, which also
  // becomes `last_updated`. Returns the snapshot. Memory only; see the class comment for
  // when snapshots are stored.
  EquityPoint revalue_and_snapshot(const DateTime& ts, const PriceMap& prices);
  // Same, with the marks of the held positions only, read from `table` (its cache of slots
  // brought up to date; a position without a slot asks `table.mark_of`): no map is built.
  EquityPoint revalue_at_marks(const DateTime& ts, MarkTable& table);
  // Writes the latest snapshot, the marks and the account-file note if not yet stored.
  void flush();
  // The writes tried since the database was opened (each booking, snapshot, note or flush
  // that reached the database is one), and those that failed.
  WriteTally write_tally() const;

  // Adds `amount` (PKR, may be negative) to the cash. Throws std::invalid_argument when not
  // finite.
  void apply_cash_adjustment(double amount);
  // Sets the cash to `amount` (PKR). Throws std::invalid_argument when not finite.
  void overwrite_cash(double amount);

  // The account file's standing. Every booking is counted. Before each write of the account
  // file the engine stores what it is about to write (name, digest, bookings held:
  // note_account_write), and once written it notes that as the last finished write
  // (note_account_written), so a start-up knows the engine's own file, current or stale by
  // one crash, from one changed outside, and a file the user removed from one never written
  // under this name. Databases made before the records have no write record.
  // Whether the database is a book at all: it has counted a booking, or holds a trade or a
  // position row (databases made before bookings were counted hold trades with a count of 0).
  bool holds_bookings() const;
  // Bookings not yet held by a noted account file save.
  std::int64_t unsaved_bookings() const;
  // Every booking counted so far.
  std::int64_t bookings() const;
  // The summary and the booking count it stands at, read together.
  std::pair<PortfolioSummary, std::int64_t> summary_and_bookings() const;
  // The write of the account file last begun, or none (no write begun under the records).
  std::optional<AccountFileRecord> account_file_write() const;
  // The last finished write or adoption of the account file, or none (never noted, or
  // forgotten since). Its digest is empty when it was noted before digests were kept.
  std::optional<AccountFileRecord> account_file_saved() const;
  // The engine is about to write `digest`'s text, holding `bookings`, to the account file
  // `file`: stored at once, before the write.
  void note_account_write(std::string_view file, std::string_view digest,
                          std::int64_t bookings);
  // The write last begun has finished, in the folder `folder`: it becomes the last finished
  // write. Stored with the next write.
  void note_account_written(const std::optional<common::files::FolderIdentity>& folder);
  // `record` is the last finished write or adoption (the file found at start-up is the
  // engine's own, or was adopted). Stored with the next write.
  void note_account_file(const AccountFileRecord& record);
  // The name of the account file last noted to hold the book, or none (never noted, or
  // forgotten since).
  std::optional<std::string> saved_account_file() const;
  // No account file holds the book any more (something else was found at its path, or one
  // is about to be moved aside): the last finished write is forgotten, stored at once, so
  // that a process stopped before the file is written again finds no file it saved.
  void forget_account_file();
  // Makes the book exactly `cash` and `positions` (every other position removed) in one
  // booking: the adoption of an account file changed outside the engine. Throws
  // std::invalid_argument for a cash or a cost that is not finite or an empty symbol.
  void replace_book(double cash, std::span<const PositionRecord> positions);
  // Starts the whole book over in one booking (the user removed the account file): cash
  // `cash`, which also becomes the starting cash, no positions, no realised profit; the
  // account file is forgotten, and the trades booked so far stay as history, before the
  // mark get_current_trades() starts from. Throws std::invalid_argument for a cash that is
  // not finite.
  void reset_book(double cash);

  // The latest `limit` trades, newest first (by time, then by id). Requires: limit >= 0.
  std::vector<Trade> get_trades(std::int64_t limit) const;
  // Every trade in booking order (by id).
  std::vector<Trade> get_booked_trades() const;
  // The trades booked since the book was last reset (all of them when it never was, or was
  // reset before the mark was kept), in booking order.
  std::vector<Trade> get_current_trades() const;
  // The latest `limit` equity snapshots, oldest first. Requires: limit >= 0.
  std::vector<EquityPoint> get_equity_curve(std::int64_t limit) const;

  // The stored position of `symbol`, zero quantities included, or nullopt.
  std::optional<PositionRecord> get_position(std::string_view symbol) const;
  // Writes a position as given (restore from a saved account). An existing row keeps its
  // last known price. Throws std::invalid_argument for an empty symbol or a cost that
  // is not finite.
  void upsert_position(std::string_view symbol, std::int64_t quantity, double avg_cost);
  // Writes every position of `positions` in one transaction: all or none. Positions that
  // already stand as given are left alone; when all do, nothing is written.
  void upsert_positions(std::span<const PositionRecord> positions);

  // History for the metrics. Days are the calendar days of the times given to
  // revalue_and_snapshot, read on their own wall clock.
  // The last snapshot of each day before `day` taken at or before `up_to`, oldest first.
  std::vector<EquityPoint> get_daily_closes(Date day, Instant up_to) const;
  // The snapshots of `day` taken at or before `up_to`, oldest first.
  std::vector<EquityPoint> get_equity_points_on(Date day, Instant up_to) const;
  // The trades stamped in [from, until), oldest first.
  std::vector<Trade> get_trades_between(Instant from, Instant until) const;

 private:
  struct Book;
  // One booking that sets the cash to new_cash(current cash), in one transaction.
  void book_cash(std::string_view what, const std::function<double(double)>& new_cash);
  // One booking that makes the book `cash` and `positions`; `forget_file` also forgets the
  // account file in the same transaction.
  void replace(std::string_view what, double cash, std::span<const PositionRecord> positions,
               bool forget_file);

  const std::filesystem::path db_path_;
  const bool allow_short_;
  const std::shared_ptr<void> api_client_;
  const std::optional<std::string> bot_id_;
  const std::shared_ptr<const common::datetime::Clock> clock_;
  double initial_cash_ = 0.0;  // read from the store once, by the constructor
  std::unique_ptr<Book> book_;
};

// The database path of a "sqlite:///<path>" URL. Throws std::invalid_argument quoting the
// URL when it has another form, names no file, or names an in-memory database (which would
// not outlive one connection).
std::filesystem::path db_path_from_url(std::string_view db_url);

// Trades and equity points as JSON arrays, for telemetry and files.
Json to_json(std::span<const Trade> trades);
Json to_json(std::span<const EquityPoint> points);

}  // namespace stelvo::platform::portfolio_service
