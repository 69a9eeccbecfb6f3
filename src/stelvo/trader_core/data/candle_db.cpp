// The candle source's database side: connections, the pool, the scoped transaction and
// the two queries with their row conversion.
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "stelvo/common/redact.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/trader_core/data/candle_pool.hpp"

namespace stelvo::trader_core::data::sources {
namespace {

namespace dt = common::datetime;

constexpr std::size_t kMinConnections = 1;
constexpr std::size_t kMaxConnections = 5;
constexpr const char* kDefaultZone = "Asia/Karachi";

// Empty until the first _get_pool(). No lock guards it, so the pool's one-thread-at-a-time rule
// covers its creation and reset too.
std::unique_ptr<ConnectionPool> _pool;

// Missing settings, a missing zone and an empty zone text all end in the default.
std::string exchange_zone() {
  auto s = platform::settings::settings();
  if (s && s->timezone && !s->timezone->empty()) return *s->timezone;
  return kDefaultZone;
}

// The client library's message with the password masked, should it ever quote it.
std::string masked(std::string message) {
  const std::string password = dsn_password();
  if (password.empty()) return message;
  // The message could quote the password plainly or in the form dsn_value gives it, so both forms
  // are handed over for masking.
  const std::string quoted = dsn_value(password);
  return common::redact::redacted(message, {std::string_view(quoted), std::string_view(password)});
}

// Decides whether _connect has its connection dropped. libpqxx throws in_doubt_error when the
// connection is lost during a commit, so that connection is as unusable as a broken one. The casts
// also match derived error types.
bool is_connection_failure(const std::exception& e) {
  return dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr ||
         dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr;
}

// NULL becomes NaN, the mark for a price the source did not have.
double to_double(const pqxx::field& f) {
  if (f.is_null()) return std::numeric_limits<double>::quiet_NaN();
  const char* begin = f.c_str();
  const char* end = begin + f.size();
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // The whole text must be consumed: "12.5x" parses as 12.5 but leaves ptr before end, and is
  // refused.
  if (ec != std::errc() || ptr != end)
    throw std::runtime_error(fmt::format("The database returned {} for the column {}, which "
                                         "is not a number",
                                         std::string_view(begin, f.size()), f.name()));
  return value;
}

// Whole shares; a fractional text (a numeric or float column) is cut toward zero.
std::optional<std::int64_t> to_volume(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  const char* begin = f.c_str();
  const char* end = begin + f.size();
  std::int64_t value = 0;
  // Whole numbers are read as integers first, because a double would round large ones above 2^53.
  // "1500.75" stops at the point, falls through to to_double and is cut to 1500.
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc() && ptr == end) return value;
  double d = to_double(f);
  // The limit lies just below 2^63 (about 9.22e18), since casting a NaN or a larger double to a
  // 64-bit integer is undefined. A whole number too long for 64 bits, such as
  // 10000000000000000000, fails the integer parse and is refused here as 1e19.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
    throw std::runtime_error(fmt::format(
        "The database returned the volume {}, which is no 64-bit whole number",
        std::string_view(begin, f.size())));
  return static_cast<std::int64_t>(d);
}

// Row i of `symbol` belongs to row i of `bars`. `stored_days` picks the rules: true keeps the date
// text as the server wrote it and lets a volume be absent, false converts the time and demands a
// volume.
SymbolCandleFrame to_frame(const pqxx::result& r, const char* time_column, bool stored_days) {
  SymbolCandleFrame out;
  if (r.empty()) return out;
  // Column numbers are looked up once here, so the loop need not search by name for each field of
  // each row.
  const auto c_symbol = r.column_number("symbol");
  const auto c_time = r.column_number(time_column);
  const auto c_open = r.column_number("open");
  const auto c_high = r.column_number("high");
  const auto c_low = r.column_number("low");
  const auto c_close = r.column_number("close");
  const auto c_volume = r.column_number("volume");
  out.symbol.reserve(r.size());
  out.bars.reserve(r.size());
  for (const auto& row : r) {
    auto volume = to_volume(row[c_volume]);
    if (!volume && !stored_days)
      throw std::runtime_error(fmt::format("The candle of {} at {} has no volume",
                                           row[c_symbol].c_str(), row[c_time].c_str()));
    // This view points into the result's own memory, so the text is copied or converted before it
    // enters the frame.
    std::string_view time(row[c_time].c_str(), row[c_time].size());
    out.symbol.emplace_back(row[c_symbol].c_str(), row[c_symbol].size());
    out.bars.push_back({.datetime = stored_days ? std::string(time) : iso_from_server_time(time),
                        .open = to_double(row[c_open]),
                        .high = to_double(row[c_high]),
                        .low = to_double(row[c_low]),
                        .close = to_double(row[c_close]),
                        .volume = volume});
  }
  return out;
}

pqxx::result fetch_all(std::string_view sql, const Params& params) {
  BoundStatement bound = bind_named(sql, params);
  // Declared outside the transaction: a pqxx::result keeps its own data, so the rows stay readable
  // after the commit and after the connection is back in the pool.
  pqxx::result rows;
  _connect([&](pqxx::work& tx) {
    rows = tx.exec_params(bound.sql, pqxx::prepare::make_dynamic_params(bound.values));
  });
  return rows;
}

}  // namespace

std::unique_ptr<pqxx::connection> open_connection(const std::string& dsn) {
  std::unique_ptr<pqxx::connection> conn;
  try {
    conn = std::make_unique<pqxx::connection>(dsn);
  } catch (const pqxx::broken_connection& e) {
    // Only the text changes. The type stays broken_connection, so callers that catch by type still
    // recognise it.
    throw pqxx::broken_connection(masked(e.what()));
  }
  // A broken connection must fail, not reconnect behind our back without the session
  // settings below.
  // (Deprecated in this client library version, which still reconnects without it.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  conn->inhibit_reactivation(true);
#pragma GCC diagnostic pop
  // Buckets, day truncation and the offsets in the returned times follow the session's
  // zone; the server's default zone is whatever its administrator chose.
  pqxx::nontransaction tx(*conn);
  // The false arguments make both settings last for the session, not one transaction, so they hold
  // for each later use of the pooled connection.
  tx.exec_params("SELECT set_config('TimeZone', $1, false), set_config('DateStyle', $2, false)",
                 exchange_zone(), std::string("ISO, MDY"));
  return conn;
}

ConnectionPool::ConnectionPool(std::string dsn, std::size_t minconn, std::size_t maxconn)
    : dsn_(std::move(dsn)), maxconn_(maxconn) {
  // If a later connection fails to open, the ones already in idle_ are closed as the vector is
  // destroyed.
  for (std::size_t i = 0; i < minconn; ++i) idle_.push_back(open_connection(dsn_));
}

std::unique_ptr<pqxx::connection> ConnectionPool::getconn() {
  // Takes the most recently returned connection first. One found closed is destroyed at the end of
  // its loop turn and the next is tried.
  while (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    if (conn->is_open()) {
      ++in_use_;
      return conn;
    }
  }
  // idle_ is empty here, so in_use_ alone is the number of open connections.
  if (in_use_ >= maxconn_)
    throw std::runtime_error(fmt::format(
        "The candle database connection pool is exhausted: all {} connections are in use",
        maxconn_));
  auto conn = open_connection(dsn_);
  // Counted only after opening succeeded, so a failed attempt does not use up a place.
  ++in_use_;
  return conn;
}

void ConnectionPool::putconn(std::unique_ptr<pqxx::connection> conn, bool failed) {
  // The place is freed before any early return, even for a null connection. The guard keeps the
  // unsigned count from wrapping below zero.
  if (in_use_ > 0) --in_use_;
  if (!conn) return;
  if (failed || !conn->is_open()) {
    conn->disconnect();
    return;
  }
  idle_.push_back(std::move(conn));
}

ConnectionPool& _get_pool() {
  // The pointer is assigned only once the constructor has returned, so a failed creation leaves it
  // empty.
  if (!_pool) _pool = std::make_unique<ConnectionPool>(_build_dsn(), kMinConnections,
                                                       kMaxConnections);
  return *_pool;
}

// Ends the lifetime of the pool that _get_pool() returned by reference, so it must not run while
// _connect is working.
void reset_pool_for_tests() { _pool.reset(); }

void _connect(const std::function<void(pqxx::work&)>& work) {
  ConnectionPool& pool = _get_pool();
  // Taken outside the try: when this throws, no connection was handed out and none has to go back.
  std::unique_ptr<pqxx::connection> conn = pool.getconn();
  bool failed = false;
  try {
    // The transaction lives inside the outer try, so it is destroyed before any putconn below
    // hands its connection on.
    pqxx::work tx(*conn);
    try {
      work(tx);
      tx.commit();
    } catch (const std::exception& e) {
      // Recorded before the abort, whose own error could replace this one. The outer handler then
      // ORs in its verdict, so a connection found broken here is dropped even if the abort throws
      // something else.
      failed = is_connection_failure(e);
      tx.abort();  // should this throw, its error is the one passed on
      throw;
    }
  } catch (const std::exception& e) {
    failed = failed || is_connection_failure(e);
    pool.putconn(std::move(conn), failed);
    throw;
  } catch (...) {
    // An interruption that is no error (a cancellation): no rollback is issued by us; the
    // transaction object already ended the transaction when it went out of scope.
    pool.putconn(std::move(conn), failed);
    throw;
  }
  pool.putconn(std::move(conn), failed);
}

SymbolCandleFrame _run_candles_query(const std::vector<std::string>& symbols,
                                     const dt::DateTime& start, const dt::DateTime& end,
                                     std::string_view interval) {
  Params params;
  params.set("symbols", array_literal(symbols));
  params.set("start", start.isoformat(' '));
  params.set("end", end.isoformat(' '));
  std::string gap = _gap_sql_clause(params);
  pqxx::result rows = fetch_all(candles_statement(interval, gap), params);
  // False: bucket times are converted to ISO text, and a bucket without a volume is an error.
  return to_frame(rows, "bucket_ts", false);
}

SymbolCandleFrame _query_historical_ohlcv(const std::vector<std::string>& symbols, Date start,
                                          Date end) {
  Params params;
  params.set("symbols", array_literal(symbols));
  params.set("start", dt::date_isoformat(start));
  params.set("end", dt::date_isoformat(end));
  pqxx::result rows = fetch_all(historical_statement(), params);
  // True: the stored date text is kept as it is, and a day without a volume is allowed.
  return to_frame(rows, "date", true);
}

}  // namespace stelvo::trader_core::data::sources
