#include "stelvo/platform/portfolio_service.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "stelvo/common/crash_points.hpp"
#include "stelvo/common/sqlite.hpp"

namespace stelvo::platform::portfolio_service {

namespace {

using common::datetime::Zone;

constexpr std::string_view kUrlPrefix = "sqlite:///";
constexpr int kBusyTimeoutMs = 5000;
// Float noise tolerated when comparing money with cash: far below a paisa, far above the
// rounding error of a sum of a few prices.
constexpr double kCashTolerance = 1e-6;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS account (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  initial_cash REAL NOT NULL,
  cash REAL NOT NULL,
  realized_pnl REAL NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS positions (
  symbol TEXT PRIMARY KEY,
  quantity INTEGER NOT NULL,
  avg_cost REAL NOT NULL,
  last_price REAL
);
CREATE TABLE IF NOT EXISTS trades (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  side TEXT NOT NULL,
  quantity INTEGER NOT NULL,
  price REAL NOT NULL,
  cost REAL NOT NULL,
  pnl_realized REAL NOT NULL,
  fees REAL NOT NULL,
  slippage_bps REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS trades_by_ts ON trades (ts, id);
CREATE TABLE IF NOT EXISTS equity_snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  day TEXT NOT NULL,
  equity REAL NOT NULL,
  cash REAL NOT NULL,
  positions_value REAL NOT NULL,
  realized_pnl REAL NOT NULL,
  unrealized_pnl REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS equity_snapshots_by_day ON equity_snapshots (day, ts);
CREATE INDEX IF NOT EXISTS equity_snapshots_by_ts ON equity_snapshots (ts, id);
)sql";

constexpr const char* kTradeColumns =
    "id, ts, symbol, side, quantity, price, cost, pnl_realized, fees, slippage_bps";
constexpr const char* kPointColumns =
    "ts, equity, cash, positions_value, realized_pnl, unrealized_pnl";

bool usable_price(double price) { return std::isfinite(price) && price > 0.0; }

// Times are stored as UTC microseconds so that ordering and range filters are exact. A naive
// time is read as UTC, the system's rule for stored times (the host's zone must not matter).
std::int64_t to_micros(const DateTime& ts) {
  const Instant at = ts.is_aware() ? ts.instant() : ts.replace_zone(Zone::utc()).instant();
  return at.time_since_epoch().count();
}
std::int64_t to_micros(Instant at) { return at.time_since_epoch().count(); }
DateTime from_micros(std::int64_t us) {
  return DateTime::from_instant(Instant(std::chrono::microseconds(us)), Zone::utc());
}

// The effect of one fill on cash and on the symbol's position at average cost.
struct Booking {
  std::int64_t new_qty = 0;
  double new_avg_cost = 0.0;
  double cash_delta = 0.0;
  double realized = 0.0;
};

Booking book_fill(bool is_buy, std::int64_t qty, double price, double fees, std::int64_t held,
                  double avg_cost) {
  const std::int64_t sign = is_buy ? 1 : -1;
  const bool reduces = held != 0 && (held > 0) != is_buy;
  const std::int64_t closing = reduces ? std::min(qty, std::abs(held)) : 0;
  const std::int64_t opening = qty - closing;
  // Commission is split by shares between the closing and the opening part of a fill that
  // crosses from long to short or back.
  const double fee_close = fees * static_cast<double>(closing) / static_cast<double>(qty);
  const double fee_open = fees - fee_close;

  Booking b;
  b.new_qty = held + sign * qty;
  const double notional = static_cast<double>(qty) * price;
  b.cash_delta = is_buy ? -(notional + fees) : notional - fees;
  if (closing > 0) {
    const double per_share = is_buy ? avg_cost - price : price - avg_cost;
    b.realized = per_share * static_cast<double>(closing) - fee_close;
  }
  // A long's basis is what was paid with commission; a short's is what was received net.
  const double open_basis = static_cast<double>(opening) * price + (is_buy ? fee_open : -fee_open);
  if (b.new_qty == 0) {
    b.new_avg_cost = 0.0;
  } else if (opening == 0) {
    b.new_avg_cost = avg_cost;  // a partial close leaves the basis of the rest unchanged
  } else if (closing > 0 || held == 0) {
    b.new_avg_cost = open_basis / static_cast<double>(opening);
  } else {
    const auto old_shares = static_cast<double>(std::abs(held));
    b.new_avg_cost =
        (avg_cost * old_shares + open_basis) / (old_shares + static_cast<double>(opening));
  }
  return b;
}

void check_finite(double value, std::string_view name) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument(fmt::format("{} must be a finite number, got {}", name, value));
  }
}

void validate_trade(const RecordTradeOptions& o) {
  if (o.symbol.empty()) throw std::invalid_argument("symbol must not be empty");
  if (o.side != "BUY" && o.side != "SELL") {
    throw std::invalid_argument(
        fmt::format("side must be \"BUY\" or \"SELL\", got \"{}\" for {}", o.side, o.symbol));
  }
  if (o.quantity <= 0) {
    throw std::invalid_argument(
        fmt::format("quantity must be positive, got {} for {}", o.quantity, o.symbol));
  }
  if (!usable_price(o.price)) {
    throw std::invalid_argument(
        fmt::format("price must be a finite positive number, got {} for {}", o.price, o.symbol));
  }
  if (!std::isfinite(o.fees) || o.fees < 0.0) {
    throw std::invalid_argument(
        fmt::format("fees must be a finite number >= 0, got {} for {}", o.fees, o.symbol));
  }
  check_finite(o.slippage_bps, "slippage_bps");
}

// A fill whose quantity would carry the held position past what a share count holds is
// refused before anything is booked. The lowest 64-bit value is kept out as well, so the
// size of every stored position can be taken.
void check_position_sum(std::int64_t held, const RecordTradeOptions& o) {
  std::int64_t after = 0;
  const bool overflows = o.side == "BUY" ? __builtin_add_overflow(held, o.quantity, &after)
                                         : __builtin_sub_overflow(held, o.quantity, &after);
  if (overflows || after == std::numeric_limits<std::int64_t>::min() ||
      held == std::numeric_limits<std::int64_t>::min()) {
    throw std::invalid_argument(fmt::format(
        "quantity must keep the position within {} shares, got {} for {} with {} held",
        std::numeric_limits<std::int64_t>::max(), o.quantity, o.symbol, held));
  }
}

Trade read_trade(SQLite::Statement& q) {
  return Trade{q.getColumn(0).getInt64(),  from_micros(q.getColumn(1).getInt64()),
               q.getColumn(2).getString(), q.getColumn(3).getString(),
               q.getColumn(4).getInt64(),  q.getColumn(5).getDouble(),
               q.getColumn(6).getDouble(), q.getColumn(7).getDouble(),
               q.getColumn(8).getDouble(), q.getColumn(9).getDouble()};
}

EquityPoint read_point(SQLite::Statement& q) {
  return EquityPoint{from_micros(q.getColumn(0).getInt64()),
                     q.getColumn(1).getDouble(),
                     q.getColumn(2).getDouble(),
                     q.getColumn(3).getDouble(),
                     q.getColumn(4).getDouble(),
                     q.getColumn(5).getDouble()};
}

void check_limit(std::int64_t limit) {
  if (limit < 0) {
    throw std::invalid_argument(fmt::format("limit must be at least 0, got {}", limit));
  }
}

std::int64_t whole_quantity(double quantity, std::string_view symbol) {
  if (!std::isfinite(quantity) || quantity <= 0.0 || quantity != std::floor(quantity) ||
      quantity > 9e15) {
    throw std::invalid_argument(fmt::format(
        "quantity must be a whole positive number of shares, got {} for {}", quantity, symbol));
  }
  return static_cast<std::int64_t>(quantity);
}

// Refuses a buy the cash cannot pay (with its fees) and, without short selling, a sell of
// more shares than are held.
void check_funds(const RecordTradeOptions& o, bool is_buy, double cash, std::int64_t held,
                 bool allow_short) {
  if (is_buy) {
    const double needed = static_cast<double>(o.quantity) * o.price + o.fees;
    if (needed > cash + kCashTolerance) {
      throw std::invalid_argument(fmt::format(
          "Insufficient cash to buy {} {} at {:.2f}: the order needs {:.2f} PKR with fees "
          "but the cash is {:.2f} PKR",
          o.quantity, o.symbol, o.price, needed, cash));
    }
  } else if (!allow_short && o.quantity > std::max<std::int64_t>(held, 0)) {
    throw std::invalid_argument(fmt::format(
        "Insufficient position to sell {} {}: {} shares are held and short selling is not "
        "allowed (allow_short is false)",
        o.quantity, o.symbol, std::max<std::int64_t>(held, 0)));
  }
}

// The trade record of one booked fill, before the store gives it its id.
Trade trade_of(const RecordTradeOptions& o, const Booking& b) {
  return Trade{0,
               o.ts,
               o.symbol,
               o.side,
               o.quantity,
               o.price,
               static_cast<double>(o.quantity) * o.price,
               b.realized,
               o.fees,
               o.slippage_bps};
}


void validate_positions(std::span<const PositionRecord> positions) {
  for (const auto& p : positions) {
    if (p.symbol.empty()) throw std::invalid_argument("position symbol must not be empty");
    if (!std::isfinite(p.avg_cost)) {
      throw std::invalid_argument(
          fmt::format("avg_cost must be a finite number, got {} for {}", p.avg_cost, p.symbol));
    }
  }
}

// The account row's counters: every booking, and the bookings the account file was last
// noted to hold. Added to databases made before they existed, as is the name of that file.
constexpr const char* kCounterColumns[] = {"bookings", "saved_bookings"};
constexpr const char* kAccountFileColumn = "account_file";

constexpr const char* kAppliedSchema = R"sql(
CREATE TABLE IF NOT EXISTS applied_executions (
  id TEXT PRIMARY KEY,
  applied_at INTEGER NOT NULL
);
)sql";

// Snapshots closer together than this reach the database as the latest of them only.
constexpr std::int64_t kSnapshotIntervalMicros = 1'000'000;

struct Held {
  std::int64_t qty = 0;
  double avg_cost = 0.0;
  std::optional<double> last_price{};
  bool mark_unsaved = false;  // the mark changed since it was last stored
};

struct PendingPoint {
  EquityPoint point{};
  std::int64_t at = 0;
  std::string day{};
};

}  // namespace

// The book in memory and the one connection that keeps it durable.
struct PortfolioService::Book {
  explicit Book(const std::filesystem::path& path)
      : db(common::sqlite::open(path, kBusyTimeoutMs)) {}

  std::mutex mu;
  int lock_fd = -1;
  SQLite::Database db;
  std::optional<SQLite::Statement> begin, commit, rollback, account, upsert, upsert_keep_mark,
      del, mark, snapshot, trade, applied_find, applied_insert, trades_newest, trades_all,
      trades_between, curve, closes, points_on;

  double cash = 0.0;
  double realized = 0.0;
  std::int64_t updated_at = 0;
  std::int64_t bookings = 0;
  std::int64_t saved_bookings = 0;
  std::optional<std::string> account_file;             // the file noted at saved_bookings
  std::map<std::string, Held, std::less<>> positions;  // every stored row, flat ones included
  std::optional<PendingPoint> pending;                 // the latest snapshot, not yet stored
  common::datetime::Date pending_date{};               // the date of pending->day
  std::optional<std::int64_t> last_stored_at;          // time of the last stored snapshot
  bool unsaved = false;  // marks, note or stamp changed without a write

  void prepare() {
    begin.emplace(db, "BEGIN IMMEDIATE");
    commit.emplace(db, "COMMIT");
    rollback.emplace(db, "ROLLBACK");
    account.emplace(db,
                    "UPDATE account SET cash = ?, realized_pnl = ?, updated_at = ?, bookings = ?, "
                    "saved_bookings = ?, account_file = ? WHERE id = 1");
    // The fill price is the freshest mark of the symbol until the next revaluation.
    upsert.emplace(db,
                   "INSERT INTO positions (symbol, quantity, avg_cost, last_price) "
                   "VALUES (?, ?, ?, ?) ON CONFLICT(symbol) DO UPDATE SET "
                   "quantity = excluded.quantity, avg_cost = excluded.avg_cost, "
                   "last_price = excluded.last_price");
    upsert_keep_mark.emplace(db,
                             "INSERT INTO positions (symbol, quantity, avg_cost) VALUES (?, ?, ?) "
                             "ON CONFLICT(symbol) DO UPDATE SET quantity = excluded.quantity, "
                             "avg_cost = excluded.avg_cost");
    del.emplace(db, "DELETE FROM positions WHERE symbol = ?");
    mark.emplace(db, "UPDATE positions SET last_price = ? WHERE symbol = ?");
    snapshot.emplace(db,
                     "INSERT INTO equity_snapshots (ts, day, equity, cash, positions_value, "
                     "realized_pnl, unrealized_pnl) VALUES (?, ?, ?, ?, ?, ?, ?)");
    trade.emplace(db,
                  "INSERT INTO trades (ts, symbol, side, quantity, price, cost, pnl_realized, "
                  "fees, slippage_bps) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    applied_find.emplace(db, "SELECT 1 FROM applied_executions WHERE id = ?");
    applied_insert.emplace(
        db, "INSERT OR IGNORE INTO applied_executions (id, applied_at) VALUES (?, ?)");
    trades_newest.emplace(
        db, fmt::format("SELECT {} FROM trades ORDER BY ts DESC, id DESC LIMIT ?", kTradeColumns));
    trades_all.emplace(db, fmt::format("SELECT {} FROM trades ORDER BY id", kTradeColumns));
    trades_between.emplace(
        db, fmt::format("SELECT {} FROM trades WHERE ts >= ? AND ts < ? ORDER BY ts, id",
                        kTradeColumns));
    curve.emplace(db, fmt::format("SELECT {} FROM (SELECT * FROM equity_snapshots ORDER BY ts "
                                  "DESC, id DESC LIMIT ?) ORDER BY ts, id",
                                  kPointColumns));
    // SQLite takes the bare columns of an aggregate query from the row holding MAX(ts).
    closes.emplace(
        db,
        "SELECT ts, equity, cash, positions_value, realized_pnl, unrealized_pnl FROM ("
        "SELECT MAX(ts) AS ts, equity, cash, positions_value, realized_pnl, unrealized_pnl, "
        "day FROM equity_snapshots WHERE day < ? AND ts <= ? GROUP BY day) ORDER BY day");
    points_on.emplace(db, fmt::format("SELECT {} FROM equity_snapshots WHERE day = ? AND ts <= ? "
                                      "ORDER BY ts, id",
                                      kPointColumns));
  }

  static void run(SQLite::Statement& q) {
    q.exec();
    q.reset();
    q.clearBindings();
  }

  // Runs `body` in one write transaction; a failure rolls it back and leaves memory as it
  // was (callers change memory only after this returns).
  template <typename Body>
  void transaction(Body&& body) {
    run(*begin);
    try {
      body();
      common::crash_points::reach("portfolio: before commit");
      run(*commit);
    } catch (...) {
      try {
        rollback->reset();
        rollback->exec();
        rollback->reset();
      } catch (const SQLite::Exception&) {
        // Nothing was open to roll back.
      }
      throw;
    }
    common::crash_points::reach("portfolio: after commit");
  }

  // Statement parts of a write: the pending snapshot and the changed marks.
  void write_pending() {
    if (pending) {
      auto& q = *snapshot;
      q.bind(1, pending->at);
      q.bind(2, pending->day);
      q.bind(3, pending->point.equity);
      q.bind(4, pending->point.cash);
      q.bind(5, pending->point.positions_value);
      q.bind(6, pending->point.realized_pnl);
      q.bind(7, pending->point.unrealized_pnl);
      run(q);
    }
    for (const auto& [symbol, h] : positions) {
      if (!h.mark_unsaved || !h.last_price) continue;
      mark->bind(1, *h.last_price);
      mark->bind(2, symbol);
      run(*mark);
    }
  }
  // After the commit of a write that ran write_pending().
  void pending_written() {
    if (pending) last_stored_at = pending->at;
    pending.reset();
    for (auto& [symbol, h] : positions) h.mark_unsaved = false;
    unsaved = false;
  }

  void write_account(double new_cash, double new_realized, std::int64_t stamp,
                     std::int64_t new_bookings) {
    write_account(new_cash, new_realized, stamp, new_bookings, account_file);
  }
  void write_account(double new_cash, double new_realized, std::int64_t stamp,
                     std::int64_t new_bookings, const std::optional<std::string>& file) {
    auto& q = *account;
    q.bind(1, new_cash);
    q.bind(2, new_realized);
    q.bind(3, stamp);
    q.bind(4, new_bookings);
    q.bind(5, saved_bookings);
    if (file) {
      q.bind(6, *file);
    } else {
      q.bind(6);
    }
    run(q);
  }

  void write_position(const std::string& symbol, std::int64_t qty, double avg_cost,
                      double last_price) {
    if (qty == 0) {
      del->bind(1, symbol);
      run(*del);
      return;
    }
    upsert->bind(1, symbol);
    upsert->bind(2, qty);
    upsert->bind(3, avg_cost);
    upsert->bind(4, last_price);
    run(*upsert);
  }

  std::int64_t insert_trade(const Trade& t) {
    auto& q = *trade;
    q.bind(1, to_micros(t.ts));
    q.bind(2, t.symbol);
    q.bind(3, t.side);
    q.bind(4, t.quantity);
    q.bind(5, t.price);
    q.bind(6, t.cost);
    q.bind(7, t.pnl_realized);
    q.bind(8, t.fees);
    q.bind(9, t.slippage_bps);
    run(q);
    return db.getLastInsertRowid();
  }

  // Writes everything not yet stored in a transaction of its own.
  void flush() {
    if (!pending && !unsaved) return;
    transaction([&] {
      write_pending();
      write_account(cash, realized, updated_at, bookings);
    });
    pending_written();
  }

  Valuation value(const PriceMap& prices) const {
    Valuation v;
    v.summary.cash = cash;
    v.summary.realized_pnl = realized;
    v.summary.last_updated = from_micros(updated_at);
    for (const auto& [symbol, h] : positions) {
      if (h.qty == 0) continue;
      double mark_price = h.avg_cost;
      if (auto it = prices.find(symbol); it != prices.end() && usable_price(it->second)) {
        mark_price = it->second;
      } else if (h.last_price && usable_price(*h.last_price)) {
        mark_price = *h.last_price;
      }
      const auto qty = static_cast<double>(h.qty);
      PositionValuation row{symbol,         h.qty, h.avg_cost, mark_price, qty * mark_price,
                            (mark_price - h.avg_cost) * qty};
      v.positions_value += row.market_value;
      v.gross_exposure += std::abs(row.market_value);
      v.summary.unrealized_pnl += row.unrealized_pnl;
      v.summary.positions.push_back(PositionRecord{symbol, h.qty, h.avg_cost});
      v.positions.push_back(std::move(row));
    }
    v.summary.equity = v.summary.cash + v.positions_value;
    return v;
  }

  // The snapshot at `at` of the book at its marks; stored at once when the last stored one
  // is a second old (or later than `at`), else kept as the pending one.
  EquityPoint snapshot_at(const DateTime& ts) {
    const std::int64_t at = to_micros(ts);
    double positions_value = 0.0;
    double unrealized = 0.0;
    for (const auto& [symbol, h] : positions) {
      if (h.qty == 0) continue;
      const double m = h.last_price && usable_price(*h.last_price) ? *h.last_price : h.avg_cost;
      const auto qty = static_cast<double>(h.qty);
      positions_value += qty * m;
      unrealized += (m - h.avg_cost) * qty;
    }
    const EquityPoint point{from_micros(at), cash + positions_value, cash, positions_value,
                            realized, unrealized};
    if (!pending) pending.emplace();
    pending->point = point;
    pending->at = at;
    // The day's text is formatted only when the date changes (ticks come many a second).
    if (const auto day = ts.date(); pending->day.empty() || day != pending_date) {
      pending->day = common::datetime::date_isoformat(day);
      pending_date = day;
    }
    updated_at = at;
    unsaved = true;
    if (!last_stored_at || at >= *last_stored_at + kSnapshotIntervalMicros ||
        at < *last_stored_at) {
      flush();
    }
    return point;
  }

  // Books one fill against the book, running `also` inside its transaction; memory takes
  // the fill once the transaction has committed.
  template <typename Also>
  Trade book_one(const RecordTradeOptions& o, bool allow_short, Also&& also) {
    std::int64_t held = 0;
    double avg_cost = 0.0;
    if (const auto it = positions.find(o.symbol); it != positions.end()) {
      held = it->second.qty;
      avg_cost = it->second.avg_cost;
    }
    check_position_sum(held, o);
    const bool is_buy = o.side == "BUY";
    check_funds(o, is_buy, cash, held, allow_short);
    const Booking k = book_fill(is_buy, o.quantity, o.price, o.fees, held, avg_cost);
    Trade trade = trade_of(o, k);
    const std::int64_t ts = to_micros(o.ts);
    transaction([&] {
      write_pending();
      write_position(o.symbol, k.new_qty, k.new_avg_cost, o.price);
      write_account(cash + k.cash_delta, realized + k.realized, ts, bookings + 1);
      trade.id = insert_trade(trade);
      also();
    });
    pending_written();
    apply_fill(o, k);
    cash += k.cash_delta;
    realized += k.realized;
    updated_at = ts;
    ++bookings;
    return trade;
  }

  void apply_fill(const RecordTradeOptions& o, const Booking& b) {
    if (b.new_qty == 0) {
      positions.erase(o.symbol);
    } else {
      auto& h = positions[o.symbol];
      h.qty = b.new_qty;
      h.avg_cost = b.new_avg_cost;
      h.last_price = o.price;
      h.mark_unsaved = false;
    }
  }

  std::vector<Trade> read_trades(SQLite::Statement& q) {
    std::vector<Trade> out;
    while (q.executeStep()) out.push_back(read_trade(q));
    q.reset();
    q.clearBindings();
    return out;
  }
  std::vector<EquityPoint> read_points(SQLite::Statement& q) {
    std::vector<EquityPoint> out;
    while (q.executeStep()) out.push_back(read_point(q));
    q.reset();
    q.clearBindings();
    return out;
  }
};

namespace {

// Runs `body` under the book's lock, naming the file and the operation in database errors.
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

// Holds an exclusive lock on "<db>.lock" for the life of the service; refuses when another
// holds it.
int take_lock(const std::filesystem::path& db_path) {
  std::filesystem::path lock_path = db_path;
  lock_path += ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error(fmt::format("Portfolio database {} cannot be locked: opening {} "
                                         "failed: {}",
                                         db_path.string(), lock_path.string(),
                                         std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw std::runtime_error(fmt::format(
          "Portfolio database {} is already open in another engine (its lock {} is held): run "
          "one engine per bot, and stop the other one before starting this one",
          db_path.string(), lock_path.string()));
    }
    throw std::runtime_error(fmt::format("Portfolio database {} cannot be locked: {}",
                                         db_path.string(), std::strerror(err)));
  }
  return fd;
}

bool has_column(SQLite::Database& db, const char* table, const char* column) {
  SQLite::Statement q(db, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?",
                                      table));
  q.bind(1, column);
  return q.executeStep();
}

}  // namespace


std::filesystem::path db_path_from_url(std::string_view db_url) {
  if (!db_url.starts_with(kUrlPrefix)) {
    throw std::invalid_argument(
        fmt::format("db_url must have the form \"sqlite:///<path>\", got \"{}\"", db_url));
  }
  const std::string_view rest = db_url.substr(kUrlPrefix.size());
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

PortfolioService::PortfolioService(PortfolioServiceOptions options)
    : db_path_(db_path_from_url(options.db_url)),
      allow_short_(options.allow_short),
      api_client_(std::move(options.api_client)),
      bot_id_(std::move(options.bot_id)),
      clock_(options.clock ? std::move(options.clock) : common::datetime::system_clock()) {
  if (!std::isfinite(options.initial_cash) || options.initial_cash < 0.0) {
    throw std::invalid_argument(
        fmt::format("initial_cash must be a finite number >= 0, got {}", options.initial_cash));
  }
  const int lock_fd = take_lock(db_path_);
  try {
    std::unique_ptr<Book> book;
    try {
      book = std::make_unique<Book>(db_path_);
    } catch (const SQLite::Exception&) {
      common::sqlite::rethrow_with_context("Portfolio database", db_path_, "open the account");
    }
    book->lock_fd = lock_fd;
    Book& b = *book;
    const std::int64_t now = to_micros(clock_->now());
    locked(db_path_, b.mu, "open the account", [&] {
      // common::sqlite::open set the write-ahead log, synchronous=NORMAL and the checkpoints.
      SQLite::Transaction tx(b.db, SQLite::TransactionBehavior::IMMEDIATE);
      b.db.exec(kSchema);
      b.db.exec(kAppliedSchema);
      for (const char* column : kCounterColumns) {
        if (!has_column(b.db, "account", column)) {
          b.db.exec(fmt::format("ALTER TABLE account ADD COLUMN {} INTEGER NOT NULL DEFAULT 0",
                                column));
        }
      }
      if (!has_column(b.db, "account", kAccountFileColumn)) {
        b.db.exec(fmt::format("ALTER TABLE account ADD COLUMN {} TEXT", kAccountFileColumn));
      }
      SQLite::Statement ins(b.db,
                            "INSERT OR IGNORE INTO account (id, initial_cash, cash, realized_pnl, "
                            "updated_at) VALUES (1, ?, ?, 0, ?)");
      ins.bind(1, options.initial_cash);
      ins.bind(2, options.initial_cash);
      ins.bind(3, now);
      ins.exec();
      SQLite::Statement account(b.db,
                                "SELECT initial_cash, cash, realized_pnl, updated_at, bookings, "
                                "saved_bookings, account_file FROM account WHERE id = 1");
      if (!account.executeStep()) throw SQLite::Exception("the account row is missing");
      initial_cash_ = account.getColumn(0).getDouble();
      b.cash = account.getColumn(1).getDouble();
      b.realized = account.getColumn(2).getDouble();
      b.updated_at = account.getColumn(3).getInt64();
      b.bookings = account.getColumn(4).getInt64();
      b.saved_bookings = account.getColumn(5).getInt64();
      if (!account.getColumn(6).isNull()) b.account_file = account.getColumn(6).getString();
      SQLite::Statement rows(b.db, "SELECT symbol, quantity, avg_cost, last_price FROM positions");
      while (rows.executeStep()) {
        Held h{rows.getColumn(1).getInt64(), rows.getColumn(2).getDouble(), std::nullopt, false};
        if (!rows.getColumn(3).isNull()) h.last_price = rows.getColumn(3).getDouble();
        b.positions.emplace(rows.getColumn(0).getString(), h);
      }
      SQLite::Statement last(b.db, "SELECT MAX(ts) FROM equity_snapshots");
      if (last.executeStep() && !last.getColumn(0).isNull()) {
        b.last_stored_at = last.getColumn(0).getInt64();
      }
      tx.commit();
      b.prepare();
    });
    book_ = std::move(book);
  } catch (...) {
    if (!book_) ::close(lock_fd);
    throw;
  }
}

PortfolioService::~PortfolioService() {
  if (!book_) return;
  try {
    flush();
  } catch (const std::exception&) {
    // The last snapshot is lost; every booking is already stored.
  }
  const int fd = book_->lock_fd;
  book_.reset();  // the connection closes before the lock is let go
  ::close(fd);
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
  for (const auto& [symbol, h] : book_->positions) {
    if (h.qty != 0) return true;
  }
  return false;
}

Trade PortfolioService::record_trade(const RecordTradeOptions& o) {
  validate_trade(o);
  Book& b = *book_;
  return locked(db_path_, b.mu, "record a trade", [&] { return b.book_one(o, allow_short_, [] {}); });
}

std::vector<Trade> PortfolioService::record_trades(std::span<const RecordTradeOptions> options) {
  for (const auto& o : options) validate_trade(o);
  if (options.empty()) return {};
  Book& b = *book_;
  return locked(db_path_, b.mu, "record trades", [&] {
    // The fills are booked on copies of the cash and the touched positions, with the same
    // checks and the same arithmetic as record_trade fill by fill; memory takes the result
    // only once the transaction has committed.
    double cash = b.cash;
    double realized = b.realized;
    std::int64_t updated_at = b.updated_at;
    struct Touched {
      std::int64_t qty = 0;
      double avg_cost = 0.0;
      double last_price = 0.0;
    };
    std::map<std::string, Touched, std::less<>> touched;
    std::vector<Trade> trades;
    trades.reserve(options.size());
    for (const auto& o : options) {
      auto it = touched.find(o.symbol);
      if (it == touched.end()) {
        Touched t;
        if (const auto h = b.positions.find(o.symbol); h != b.positions.end()) {
          t.qty = h->second.qty;
          t.avg_cost = h->second.avg_cost;
        }
        it = touched.emplace(o.symbol, t).first;
      }
      Touched& t = it->second;
      check_position_sum(t.qty, o);
      const bool is_buy = o.side == "BUY";
      check_funds(o, is_buy, cash, t.qty, allow_short_);
      const Booking k = book_fill(is_buy, o.quantity, o.price, o.fees, t.qty, t.avg_cost);
      t = {k.new_qty, k.new_avg_cost, o.price};
      cash = cash + k.cash_delta;
      realized = realized + k.realized;
      updated_at = to_micros(o.ts);
      trades.push_back(trade_of(o, k));
    }
    b.transaction([&] {
      b.write_pending();
      for (auto& t : trades) t.id = b.insert_trade(t);
      for (const auto& [symbol, t] : touched) {
        b.write_position(symbol, t.qty, t.avg_cost, t.last_price);
      }
      b.write_account(cash, realized, updated_at, b.bookings + 1);
    });
    b.pending_written();
    for (const auto& [symbol, t] : touched) {
      if (t.qty == 0) {
        b.positions.erase(symbol);
      } else {
        b.positions[symbol] = Held{t.qty, t.avg_cost, t.last_price, false};
      }
    }
    b.cash = cash;
    b.realized = realized;
    b.updated_at = updated_at;
    ++b.bookings;
    return trades;
  });
}

Trade PortfolioService::buy(std::string_view symbol, double quantity, double price) {
  return record_trade({.ts = clock_->now_in(Zone::utc()),
                       .symbol = std::string(symbol),
                       .side = "BUY",
                       .quantity = whole_quantity(quantity, symbol),
                       .price = price});
}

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
    q.bind(1, std::string(id));
    const bool found = q.executeStep();
    q.reset();
    q.clearBindings();
    return found;
  });
}

std::optional<Trade> PortfolioService::apply_execution(
    std::string_view id, const std::optional<RecordTradeOptions>& fill) {
  if (id.empty()) throw std::invalid_argument("an execution id must not be empty");
  if (fill) validate_trade(*fill);
  Book& b = *book_;
  return locked(db_path_, b.mu, "apply a backend execution", [&]() -> std::optional<Trade> {
    const std::int64_t now = to_micros(clock_->now());
    const auto store_id = [&] {
      b.applied_insert->bind(1, std::string(id));
      b.applied_insert->bind(2, now);
      Book::run(*b.applied_insert);
    };
    if (!fill) {
      b.transaction([&] {
        b.write_pending();
        store_id();
        b.write_account(b.cash, b.realized, b.updated_at, b.bookings);
      });
      b.pending_written();
      return std::nullopt;
    }
    return b.book_one(*fill, allow_short_, store_id);
  });
}

void PortfolioService::import_applied_executions(std::span<const std::string> ids) {
  if (ids.empty()) return;
  Book& b = *book_;
  locked(db_path_, b.mu, "store applied executions", [&] {
    const std::int64_t now = to_micros(clock_->now());
    b.transaction([&] {
      for (const auto& id : ids) {
        if (id.empty()) continue;
        b.applied_insert->bind(1, id);
        b.applied_insert->bind(2, now);
        Book::run(*b.applied_insert);
      }
    });
  });
}

std::int64_t PortfolioService::calculate_affordable_quantity(
    const AffordableQuantityOptions& o) const {
  if (!usable_price(o.price)) {
    throw std::invalid_argument(
        fmt::format("price must be a finite positive number, got {}", o.price));
  }
  check_finite(o.fees_per_share, "fees_per_share");
  check_finite(o.fees_pct_notional, "fees_pct_notional");
  check_finite(o.slippage_bps, "slippage_bps");
  check_finite(o.available_cash, "available_cash");
  const double paid = o.price * (1.0 + o.slippage_bps / 10'000.0);
  const double per_share = paid * (1.0 + o.fees_pct_notional) + o.fees_per_share;
  if (!(per_share > 0.0) || o.available_cash <= 0.0) return 0;
  const double shares = std::floor(o.available_cash / per_share);
  if (shares >= 9e15) return static_cast<std::int64_t>(9e15);
  auto n = static_cast<std::int64_t>(shares);
  // The quotient can land a hair below or above a whole number; settle on the count whose
  // cost fits the cash within the tolerance that record_trade applies.
  if (static_cast<double>(n + 1) * per_share <= o.available_cash + kCashTolerance) ++n;
  while (n > 0 && static_cast<double>(n) * per_share > o.available_cash + kCashTolerance) --n;
  return n;
}

EquityPoint PortfolioService::revalue_and_snapshot(const DateTime& ts, const PriceMap& prices) {
  Book& b = *book_;
  return locked(db_path_, b.mu, "revalue the account", [&] {
    // Both maps are ordered by symbol: one walk over the two marks what is held.
    auto held = b.positions.begin();
    for (auto price = prices.begin(); price != prices.end() && held != b.positions.end();) {
      const int order = held->first.compare(price->first);
      if (order < 0) {
        ++held;
        continue;
      }
      if (order == 0 && usable_price(price->second)) {
        held->second.last_price = price->second;
        held->second.mark_unsaved = true;
      }
      ++price;
    }
    return b.snapshot_at(ts);
  });
}

EquityPoint PortfolioService::revalue_at_marks(const DateTime& ts, MarkTable& table) {
  Book& b = *book_;
  return locked(db_path_, b.mu, "revalue the account", [&] {
    std::size_t next = 0;  // the position's place in table.resolved
    for (auto& [symbol, h] : b.positions) {
      if (h.qty == 0) continue;
      if (next == table.resolved.size()) {
        table.resolved.emplace_back(symbol, table.slot_of(symbol));
      } else if (table.resolved[next].first != symbol) {
        table.resolved[next] = {symbol, table.slot_of(symbol)};
      }
      const std::ptrdiff_t slot = table.resolved[next++].second;
      std::optional<double> price;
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
    table.resolved.resize(next);
    return b.snapshot_at(ts);
  });
}

void PortfolioService::flush() {
  Book& b = *book_;
  locked(db_path_, b.mu, "store the latest snapshot", [&] { b.flush(); });
}

void PortfolioService::apply_cash_adjustment(double amount) {
  check_finite(amount, "amount");
  book_cash("adjust the cash", [amount](double cash) { return cash + amount; });
}

void PortfolioService::overwrite_cash(double amount) {
  check_finite(amount, "amount");
  book_cash("overwrite the cash", [amount](double) { return amount; });
}

void PortfolioService::book_cash(std::string_view what,
                                 const std::function<double(double)>& new_cash) {
  Book& b = *book_;
  locked(db_path_, b.mu, what, [&] {
    const std::int64_t now = to_micros(clock_->now());
    const double cash = new_cash(b.cash);
    b.transaction([&] {
      b.write_pending();
      b.write_account(cash, b.realized, now, b.bookings + 1);
    });
    b.pending_written();
    b.cash = cash;
    b.updated_at = now;
    ++b.bookings;
  });
}

std::int64_t PortfolioService::unsaved_bookings() const {
  const std::lock_guard hold(book_->mu);
  return book_->bookings - book_->saved_bookings;
}

bool PortfolioService::holds_bookings() const {
  Book& b = *book_;
  return locked(db_path_, b.mu, "read the bookings", [&] {
    if (b.bookings > 0 || !b.positions.empty()) return true;
    SQLite::Statement any(b.db, "SELECT EXISTS (SELECT 1 FROM trades)");
    return any.executeStep() && any.getColumn(0).getInt() != 0;
  });
}

std::optional<std::string> PortfolioService::saved_account_file() const {
  const std::lock_guard hold(book_->mu);
  return book_->account_file;
}

void PortfolioService::note_account_saved(std::string_view file) {
  const std::lock_guard hold(book_->mu);
  if (book_->saved_bookings == book_->bookings && book_->account_file == file) return;
  book_->saved_bookings = book_->bookings;
  book_->account_file = std::string(file);
  book_->unsaved = true;
}

void PortfolioService::forget_account_file() {
  Book& b = *book_;
  locked(db_path_, b.mu, "forget the account file", [&] {
    if (!b.account_file) return;
    b.transaction([&] {
      b.write_pending();
      b.write_account(b.cash, b.realized, b.updated_at, b.bookings, std::nullopt);
    });
    b.pending_written();
    b.account_file.reset();
  });
}

void PortfolioService::replace_book(double cash, std::span<const PositionRecord> positions) {
  replace("replace the account", cash, positions, false);
}

void PortfolioService::reset_book(double cash) {
  replace("reset the account", cash, {}, true);
}

void PortfolioService::replace(std::string_view what, double cash,
                               std::span<const PositionRecord> positions, bool forget_file) {
  check_finite(cash, "cash");
  validate_positions(positions);
  Book& b = *book_;
  locked(db_path_, b.mu, what, [&] {
    const std::int64_t now = to_micros(clock_->now());
    std::map<std::string, Held, std::less<>> next;
    for (const auto& p : positions) {
      Held h{p.qty, p.avg_cost, std::nullopt, false};
      if (const auto it = b.positions.find(p.symbol); it != b.positions.end()) {
        h.last_price = it->second.last_price;
      }
      next.insert_or_assign(p.symbol, h);
    }
    b.transaction([&] {
        b.write_pending();
        for (const auto& [symbol, h] : b.positions) {
          if (next.contains(symbol)) continue;
          b.del->bind(1, symbol);
          Book::run(*b.del);
        }
        for (const auto& [symbol, h] : next) {
          b.upsert_keep_mark->bind(1, symbol);
          b.upsert_keep_mark->bind(2, h.qty);
          b.upsert_keep_mark->bind(3, h.avg_cost);
          Book::run(*b.upsert_keep_mark);
        }
        b.write_account(cash, b.realized, now, b.bookings + 1,
                        forget_file ? std::nullopt : b.account_file);
      });
    b.pending_written();
    if (forget_file) b.account_file.reset();
    b.positions = std::move(next);
    b.cash = cash;
    b.updated_at = now;
    ++b.bookings;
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
  return locked(db_path_, b.mu, "read trades", [&] { return b.read_trades(*b.trades_all); });
}

std::vector<EquityPoint> PortfolioService::get_equity_curve(std::int64_t limit) const {
  check_limit(limit);
  Book& b = *book_;
  return locked(db_path_, b.mu, "read the equity curve", [&] {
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
  upsert_positions(std::span<const PositionRecord>(&one, 1));
}

void PortfolioService::upsert_positions(std::span<const PositionRecord> positions) {
  validate_positions(positions);
  Book& b = *book_;
  locked(db_path_, b.mu, "write positions", [&] {
    std::vector<const PositionRecord*> changed;
    for (const auto& p : positions) {
      const auto it = b.positions.find(p.symbol);
      if (it != b.positions.end() && it->second.qty == p.qty &&
          it->second.avg_cost == p.avg_cost) {
        continue;
      }
      changed.push_back(&p);
    }
    if (changed.empty()) return;
    const std::int64_t now = to_micros(clock_->now());
    b.transaction([&] {
      b.write_pending();
      for (const PositionRecord* p : changed) {
        b.upsert_keep_mark->bind(1, p->symbol);
        b.upsert_keep_mark->bind(2, p->qty);
        b.upsert_keep_mark->bind(3, p->avg_cost);
        Book::run(*b.upsert_keep_mark);
      }
      b.write_account(b.cash, b.realized, now, b.bookings + 1);
    });
    b.pending_written();
    for (const PositionRecord* p : changed) {
      auto& h = b.positions[p->symbol];
      h.qty = p->qty;
      h.avg_cost = p->avg_cost;
    }
    b.updated_at = now;
    ++b.bookings;
  });
}

std::vector<EquityPoint> PortfolioService::get_daily_closes(Date day, Instant up_to) const {
  Book& b = *book_;
  return locked(db_path_, b.mu, "read daily closes", [&] {
    b.flush();
    b.closes->bind(1, common::datetime::date_isoformat(day));
    b.closes->bind(2, to_micros(up_to));
    return b.read_points(*b.closes);
  });
}

std::vector<EquityPoint> PortfolioService::get_equity_points_on(Date day, Instant up_to) const {
  Book& b = *book_;
  return locked(db_path_, b.mu, "read the day's equity", [&] {
    b.flush();
    b.points_on->bind(1, common::datetime::date_isoformat(day));
    b.points_on->bind(2, to_micros(up_to));
    return b.read_points(*b.points_on);
  });
}

std::vector<Trade> PortfolioService::get_trades_between(Instant from, Instant until) const {
  Book& b = *book_;
  return locked(db_path_, b.mu, "read trades", [&] {
    b.trades_between->bind(1, to_micros(from));
    b.trades_between->bind(2, to_micros(until));
    return b.read_trades(*b.trades_between);
  });
}

Json PositionRecord::to_json() const {
  Json j = Json::object();
  j["symbol"] = symbol;
  j["qty"] = qty;
  j["avg_cost"] = avg_cost;
  return j;
}

Json PortfolioSummary::to_json() const {
  Json j = Json::object();
  j["cash"] = cash;
  Json rows = Json::array();
  for (const auto& p : positions) rows.push_back(p.to_json());
  j["positions"] = std::move(rows);
  j["unrealized_pnl"] = unrealized_pnl;
  j["realized_pnl"] = realized_pnl;
  j["equity"] = equity;
  j["last_updated"] = last_updated ? Json(last_updated->isoformat()) : Json(nullptr);
  return j;
}

Json PositionValuation::to_json() const {
  Json j = Json::object();
  j["symbol"] = symbol;
  j["qty"] = qty;
  j["avg_cost"] = avg_cost;
  j["current_price"] = current_price;
  j["market_value"] = market_value;
  j["unrealized_pnl"] = unrealized_pnl;
  return j;
}

Json Trade::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["ts"] = ts.isoformat();
  j["symbol"] = symbol;
  j["side"] = side;
  j["quantity"] = quantity;
  j["price"] = price;
  j["cost"] = cost;
  j["pnl_realized"] = pnl_realized;
  j["fees"] = fees;
  j["slippage_bps"] = slippage_bps;
  return j;
}

Json EquityPoint::to_json() const {
  Json j = Json::object();
  j["timestamp"] = ts.isoformat();
  j["equity"] = equity;
  j["cash"] = cash;
  j["positions_value"] = positions_value;
  j["realized_pnl"] = realized_pnl;
  j["unrealized_pnl"] = unrealized_pnl;
  return j;
}

Json to_json(std::span<const Trade> trades) {
  Json out = Json::array();
  for (const auto& t : trades) out.push_back(t.to_json());
  return out;
}

Json to_json(std::span<const EquityPoint> points) {
  Json out = Json::array();
  for (const auto& p : points) out.push_back(p.to_json());
  return out;
}

}  // namespace stelvo::platform::portfolio_service
