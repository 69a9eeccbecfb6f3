#include "stelvo/platform/portfolio_service.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <limits>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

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

// Runs `body` on a fresh connection and names the file and the operation in database errors.
template <typename Body>
auto with_db(const std::filesystem::path& path, std::string_view what, Body&& body) {
  return common::sqlite::with_connection(path, kBusyTimeoutMs, "Portfolio database", what,
                                         std::forward<Body>(body));
}

struct AccountRow {
  double initial_cash = 0.0;
  double cash = 0.0;
  double realized_pnl = 0.0;
  std::int64_t updated_at = 0;
};

AccountRow read_account(SQLite::Database& db) {
  SQLite::Statement q(db,
                      "SELECT initial_cash, cash, realized_pnl, updated_at FROM account "
                      "WHERE id = 1");
  if (!q.executeStep()) throw SQLite::Exception("the account row is missing");
  return {q.getColumn(0).getDouble(), q.getColumn(1).getDouble(), q.getColumn(2).getDouble(),
          q.getColumn(3).getInt64()};
}

struct StoredPosition {
  PositionRecord record;
  std::optional<double> last_price;
};

std::vector<StoredPosition> read_positions(SQLite::Database& db) {
  SQLite::Statement q(db,
                      "SELECT symbol, quantity, avg_cost, last_price FROM positions "
                      "WHERE quantity != 0 ORDER BY symbol");
  std::vector<StoredPosition> out;
  while (q.executeStep()) {
    StoredPosition p{
        {q.getColumn(0).getString(), q.getColumn(1).getInt64(), q.getColumn(2).getDouble()},
        std::nullopt};
    if (!q.getColumn(3).isNull()) p.last_price = q.getColumn(3).getDouble();
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<PositionRecord> read_position(SQLite::Database& db, std::string_view symbol) {
  SQLite::Statement q(db, "SELECT quantity, avg_cost FROM positions WHERE symbol = ?");
  q.bind(1, std::string(symbol));
  if (!q.executeStep()) return std::nullopt;
  return PositionRecord{std::string(symbol), q.getColumn(0).getInt64(), q.getColumn(1).getDouble()};
}

Valuation value_account(const AccountRow& account, const std::vector<StoredPosition>& stored,
                        const PriceMap& prices) {
  Valuation v;
  v.summary.cash = account.cash;
  v.summary.realized_pnl = account.realized_pnl;
  v.summary.last_updated = from_micros(account.updated_at);
  for (const auto& p : stored) {
    double mark = p.record.avg_cost;
    if (auto it = prices.find(p.record.symbol); it != prices.end() && usable_price(it->second)) {
      mark = it->second;
    } else if (p.last_price && usable_price(*p.last_price)) {
      mark = *p.last_price;
    }
    const auto qty = static_cast<double>(p.record.qty);
    PositionValuation row{p.record.symbol,   p.record.qty,
                          p.record.avg_cost, mark,
                          qty * mark,        (mark - p.record.avg_cost) * qty};
    v.positions_value += row.market_value;
    v.gross_exposure += std::abs(row.market_value);
    v.summary.unrealized_pnl += row.unrealized_pnl;
    v.summary.positions.push_back(p.record);
    v.positions.push_back(std::move(row));
  }
  v.summary.equity = v.summary.cash + v.positions_value;
  return v;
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
  const std::int64_t now = to_micros(clock_->now());
  initial_cash_ = with_db(db_path_, "open the account", [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec(kSchema);
    // A second service on the same file finds the row and keeps the account as it stands.
    SQLite::Statement ins(db,
                          "INSERT OR IGNORE INTO account (id, initial_cash, cash, realized_pnl, "
                          "updated_at) VALUES (1, ?, ?, 0, ?)");
    ins.bind(1, options.initial_cash);
    ins.bind(2, options.initial_cash);
    ins.bind(3, now);
    ins.exec();
    const double stored = read_account(db).initial_cash;
    tx.commit();
    return stored;
  });
}

PortfolioSummary PortfolioService::get_summary() const { return get_valuation({}).summary; }

PortfolioSummary PortfolioService::get_summary(const PriceMap& prices) const {
  return get_valuation(prices).summary;
}

Valuation PortfolioService::get_valuation(const PriceMap& prices) const {
  return with_db(db_path_, "read the account", [&](SQLite::Database& db) {
    // One read transaction so that cash and positions come from the same moment.
    SQLite::Transaction tx(db);
    auto v = value_account(read_account(db), read_positions(db), prices);
    tx.commit();
    return v;
  });
}

namespace {

// The statements of a booking, prepared once per connection so that a batch of fills does
// not compile them again for every fill.
struct TradeStatements {
  explicit TradeStatements(SQLite::Database& db)
      : account(db,
                "SELECT initial_cash, cash, realized_pnl, updated_at FROM account WHERE id = 1"),
        position(db, "SELECT quantity, avg_cost FROM positions WHERE symbol = ?"),
        del(db, "DELETE FROM positions WHERE symbol = ?"),
        // The fill price is the freshest mark of the symbol until the next revaluation.
        upsert(db,
               "INSERT INTO positions (symbol, quantity, avg_cost, last_price) "
               "VALUES (?, ?, ?, ?) ON CONFLICT(symbol) DO UPDATE SET "
               "quantity = excluded.quantity, avg_cost = excluded.avg_cost, "
               "last_price = excluded.last_price"),
        update_account(db,
                       "UPDATE account SET cash = cash + ?, realized_pnl = realized_pnl + ?, "
                       "updated_at = ? WHERE id = 1"),
        insert_trade(db,
                     "INSERT INTO trades (ts, symbol, side, quantity, price, cost, "
                     "pnl_realized, fees, slippage_bps) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)") {}
  SQLite::Statement account, position, del, upsert, update_account, insert_trade;
};

void reset(SQLite::Statement& q) {
  q.reset();
  q.clearBindings();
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

// A flat position leaves no row; any other is written with its basis and last price.
void write_position(TradeStatements& q, const std::string& symbol, std::int64_t qty,
                    double avg_cost, double last_price) {
  if (qty == 0) {
    reset(q.del);
    q.del.bind(1, symbol);
    q.del.exec();
    return;
  }
  reset(q.upsert);
  q.upsert.bind(1, symbol);
  q.upsert.bind(2, qty);
  q.upsert.bind(3, avg_cost);
  q.upsert.bind(4, last_price);
  q.upsert.exec();
}

// One fill booked on an open transaction of the statements' connection.
Trade record_trade_in(SQLite::Database& db, TradeStatements& q, const RecordTradeOptions& o,
                      bool allow_short) {
  validate_trade(o);
  const bool is_buy = o.side == "BUY";
  const std::int64_t ts = to_micros(o.ts);
  reset(q.account);
  if (!q.account.executeStep()) throw SQLite::Exception("the account row is missing");
  const double cash = q.account.getColumn(1).getDouble();
  reset(q.position);
  q.position.bind(1, o.symbol);
  std::int64_t held = 0;
  double avg_cost = 0.0;
  if (q.position.executeStep()) {
    held = q.position.getColumn(0).getInt64();
    avg_cost = q.position.getColumn(1).getDouble();
  }
  check_position_sum(held, o);

  check_funds(o, is_buy, cash, held, allow_short);

  const Booking b = book_fill(is_buy, o.quantity, o.price, o.fees, held, avg_cost);
  write_position(q, o.symbol, b.new_qty, b.new_avg_cost, o.price);
  reset(q.update_account);
  q.update_account.bind(1, b.cash_delta);
  q.update_account.bind(2, b.realized);
  q.update_account.bind(3, ts);
  q.update_account.exec();

  Trade trade = trade_of(o, b);
  auto& ins = q.insert_trade;
  reset(ins);
  ins.bind(1, ts);
  ins.bind(2, trade.symbol);
  ins.bind(3, trade.side);
  ins.bind(4, trade.quantity);
  ins.bind(5, trade.price);
  ins.bind(6, trade.cost);
  ins.bind(7, trade.pnl_realized);
  ins.bind(8, trade.fees);
  ins.bind(9, trade.slippage_bps);
  ins.exec();
  trade.id = db.getLastInsertRowid();
  return trade;
}

}  // namespace

Trade PortfolioService::record_trade(const RecordTradeOptions& o) {
  validate_trade(o);
  return with_db(db_path_, "record a trade", [&](SQLite::Database& db) {
    // IMMEDIATE takes the write lock before the checks, so no other writer can spend the
    // same cash between the check and the booking.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    TradeStatements q(db);
    Trade trade = record_trade_in(db, q, o, allow_short_);
    tx.commit();
    return trade;
  });
}

std::vector<Trade> PortfolioService::record_trades(std::span<const RecordTradeOptions> options) {
  for (const auto& o : options) validate_trade(o);
  if (options.empty()) return {};
  return with_db(db_path_, "record trades", [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    std::vector<Trade> trades;
    trades.reserve(options.size());
    TradeStatements q(db);
    // The account and each position touched are read once and carried in memory, with
    // the same checks and the same arithmetic, in the same order, as record_trade applies
    // fill by fill; each trade row is written as it comes, the account and the positions
    // once at the end. Inside one transaction only the end state is ever visible.
    reset(q.account);
    if (!q.account.executeStep()) throw SQLite::Exception("the account row is missing");
    double cash = q.account.getColumn(1).getDouble();
    double realized_total = q.account.getColumn(2).getDouble();
    std::int64_t updated_at = 0;
    struct Held {
      std::int64_t qty = 0;
      double avg_cost = 0.0;
      double last_price = 0.0;
    };
    std::map<std::string, Held, std::less<>> held;
    for (const auto& o : options) {
      auto it = held.find(o.symbol);
      if (it == held.end()) {
        Held h;
        reset(q.position);
        q.position.bind(1, o.symbol);
        if (q.position.executeStep()) {
          h.qty = q.position.getColumn(0).getInt64();
          h.avg_cost = q.position.getColumn(1).getDouble();
        }
        it = held.emplace(o.symbol, h).first;
      }
      Held& h = it->second;
      check_position_sum(h.qty, o);
      const bool is_buy = o.side == "BUY";
      check_funds(o, is_buy, cash, h.qty, allow_short_);
      const Booking b = book_fill(is_buy, o.quantity, o.price, o.fees, h.qty, h.avg_cost);
      h = {b.new_qty, b.new_avg_cost, o.price};
      cash = cash + b.cash_delta;
      realized_total = realized_total + b.realized;
      updated_at = to_micros(o.ts);
      trades.push_back(trade_of(o, b));
    }
    // The trade rows, many to a statement; the rows of one statement get consecutive ids.
    constexpr std::size_t kRowsPerInsert = 64;
    const auto insert_sql = [](std::size_t rows) {
      std::string sql =
          "INSERT INTO trades (ts, symbol, side, quantity, price, cost, pnl_realized, fees, "
          "slippage_bps) VALUES ";
      for (std::size_t r = 0; r < rows; ++r) sql += r == 0 ? "(?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?)";
      return sql;
    };
    std::optional<SQLite::Statement> full;
    for (std::size_t first = 0; first < trades.size(); first += kRowsPerInsert) {
      const std::size_t rows = std::min(kRowsPerInsert, trades.size() - first);
      std::optional<SQLite::Statement> partial;
      if (rows == kRowsPerInsert && !full) full.emplace(db, insert_sql(rows));
      if (rows != kRowsPerInsert) partial.emplace(db, insert_sql(rows));
      SQLite::Statement& ins = rows == kRowsPerInsert ? *full : *partial;
      reset(ins);
      int k = 1;
      for (std::size_t r = first; r < first + rows; ++r) {
        const Trade& t = trades[r];
        ins.bind(k++, to_micros(t.ts));
        ins.bind(k++, t.symbol);
        ins.bind(k++, t.side);
        ins.bind(k++, t.quantity);
        ins.bind(k++, t.price);
        ins.bind(k++, t.cost);
        ins.bind(k++, t.pnl_realized);
        ins.bind(k++, t.fees);
        ins.bind(k++, t.slippage_bps);
      }
      ins.exec();
      const std::int64_t last = db.getLastInsertRowid();
      for (std::size_t r = 0; r < rows; ++r) {
        trades[first + r].id = last - static_cast<std::int64_t>(rows - 1 - r);
      }
    }
    for (const auto& [symbol, h] : held) {
      write_position(q, symbol, h.qty, h.avg_cost, h.last_price);
    }
    SQLite::Statement account(
        db, "UPDATE account SET cash = ?, realized_pnl = ?, updated_at = ? WHERE id = 1");
    account.bind(1, cash);
    account.bind(2, realized_total);
    account.bind(3, updated_at);
    account.exec();
    tx.commit();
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
  const std::int64_t at = to_micros(ts);
  const std::string day = common::datetime::date_isoformat(ts.date());
  return with_db(db_path_, "revalue the account", [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement mark(db, "UPDATE positions SET last_price = ? WHERE symbol = ?");
    for (const auto& [symbol, price] : prices) {
      if (!usable_price(price)) continue;
      mark.bind(1, price);
      mark.bind(2, symbol);
      mark.exec();
      mark.reset();
    }
    const Valuation v = value_account(read_account(db), read_positions(db), {});
    const EquityPoint point{from_micros(at),   v.summary.equity,       v.summary.cash,
                            v.positions_value, v.summary.realized_pnl, v.summary.unrealized_pnl};
    SQLite::Statement ins(db,
                          "INSERT INTO equity_snapshots (ts, day, equity, cash, positions_value, "
                          "realized_pnl, unrealized_pnl) VALUES (?, ?, ?, ?, ?, ?, ?)");
    ins.bind(1, at);
    ins.bind(2, day);
    ins.bind(3, point.equity);
    ins.bind(4, point.cash);
    ins.bind(5, point.positions_value);
    ins.bind(6, point.realized_pnl);
    ins.bind(7, point.unrealized_pnl);
    ins.exec();
    SQLite::Statement stamp(db, "UPDATE account SET updated_at = ? WHERE id = 1");
    stamp.bind(1, at);
    stamp.exec();
    tx.commit();
    return point;
  });
}

void PortfolioService::apply_cash_adjustment(double amount) {
  check_finite(amount, "amount");
  with_db(db_path_, "adjust the cash", [&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE account SET cash = cash + ?, updated_at = ? WHERE id = 1");
    q.bind(1, amount);
    q.bind(2, to_micros(clock_->now()));
    q.exec();
  });
}

void PortfolioService::overwrite_cash(double amount) {
  check_finite(amount, "amount");
  with_db(db_path_, "overwrite the cash", [&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE account SET cash = ?, updated_at = ? WHERE id = 1");
    q.bind(1, amount);
    q.bind(2, to_micros(clock_->now()));
    q.exec();
  });
}

std::vector<Trade> PortfolioService::get_trades(std::int64_t limit) const {
  check_limit(limit);
  return with_db(db_path_, "read trades", [&](SQLite::Database& db) {
    SQLite::Statement q(
        db, fmt::format("SELECT {} FROM trades ORDER BY ts DESC, id DESC LIMIT ?", kTradeColumns));
    q.bind(1, limit);
    std::vector<Trade> out;
    while (q.executeStep()) out.push_back(read_trade(q));
    return out;
  });
}

std::vector<EquityPoint> PortfolioService::get_equity_curve(std::int64_t limit) const {
  check_limit(limit);
  return with_db(db_path_, "read the equity curve", [&](SQLite::Database& db) {
    SQLite::Statement q(
        db, fmt::format("SELECT {} FROM (SELECT * FROM equity_snapshots ORDER BY ts DESC, id DESC "
                        "LIMIT ?) ORDER BY ts, id",
                        kPointColumns));
    q.bind(1, limit);
    std::vector<EquityPoint> out;
    while (q.executeStep()) out.push_back(read_point(q));
    return out;
  });
}

std::optional<PositionRecord> PortfolioService::get_position(std::string_view symbol) const {
  return with_db(db_path_, "read a position",
                 [&](SQLite::Database& db) { return read_position(db, symbol); });
}

void PortfolioService::upsert_position(std::string_view symbol, std::int64_t quantity,
                                       double avg_cost) {
  const PositionRecord one{std::string(symbol), quantity, avg_cost};
  upsert_positions(std::span<const PositionRecord>(&one, 1));
}

void PortfolioService::upsert_positions(std::span<const PositionRecord> positions) {
  for (const auto& p : positions) {
    if (p.symbol.empty()) throw std::invalid_argument("position symbol must not be empty");
    if (!std::isfinite(p.avg_cost)) {
      throw std::invalid_argument(
          fmt::format("avg_cost must be a finite number, got {} for {}", p.avg_cost, p.symbol));
    }
  }
  with_db(db_path_, "write positions", [&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement up(db,
                         "INSERT INTO positions (symbol, quantity, avg_cost) VALUES (?, ?, ?) "
                         "ON CONFLICT(symbol) DO UPDATE SET quantity = excluded.quantity, "
                         "avg_cost = excluded.avg_cost");
    for (const auto& p : positions) {
      up.bind(1, p.symbol);
      up.bind(2, p.qty);
      up.bind(3, p.avg_cost);
      up.exec();
      up.reset();
    }
    SQLite::Statement stamp(db, "UPDATE account SET updated_at = ? WHERE id = 1");
    stamp.bind(1, to_micros(clock_->now()));
    stamp.exec();
    tx.commit();
  });
}

std::vector<EquityPoint> PortfolioService::get_daily_closes(Date day, Instant up_to) const {
  return with_db(db_path_, "read daily closes", [&](SQLite::Database& db) {
    // SQLite takes the bare columns of an aggregate query from the row holding MAX(ts).
    SQLite::Statement q(
        db,
        "SELECT ts, equity, cash, positions_value, realized_pnl, unrealized_pnl FROM ("
        "SELECT MAX(ts) AS ts, equity, cash, positions_value, realized_pnl, unrealized_pnl, "
        "day FROM equity_snapshots WHERE day < ? AND ts <= ? GROUP BY day) ORDER BY day");
    q.bind(1, common::datetime::date_isoformat(day));
    q.bind(2, to_micros(up_to));
    std::vector<EquityPoint> out;
    while (q.executeStep()) out.push_back(read_point(q));
    return out;
  });
}

std::vector<EquityPoint> PortfolioService::get_equity_points_on(Date day, Instant up_to) const {
  return with_db(db_path_, "read the day's equity", [&](SQLite::Database& db) {
    SQLite::Statement q(db, fmt::format("SELECT {} FROM equity_snapshots WHERE day = ? AND ts <= ? "
                                        "ORDER BY ts, id",
                                        kPointColumns));
    q.bind(1, common::datetime::date_isoformat(day));
    q.bind(2, to_micros(up_to));
    std::vector<EquityPoint> out;
    while (q.executeStep()) out.push_back(read_point(q));
    return out;
  });
}

std::vector<Trade> PortfolioService::get_trades_between(Instant from, Instant until) const {
  return with_db(db_path_, "read trades", [&](SQLite::Database& db) {
    SQLite::Statement q(db, fmt::format("SELECT {} FROM trades WHERE ts >= ? AND ts < ? "
                                        "ORDER BY ts, id",
                                        kTradeColumns));
    q.bind(1, to_micros(from));
    q.bind(2, to_micros(until));
    std::vector<Trade> out;
    while (q.executeStep()) out.push_back(read_trade(q));
    return out;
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
