// Inner parts of the candle source, for its own files and its tests; not part of the
// library's interface. Nothing here includes the PostgreSQL client library.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/trader_core/data/candle_frame.hpp"
#include "stelvo/trader_core/data/sources.hpp"

namespace stelvo::trader_core::data::sources {

// Name of the module logger (warnings only).
inline constexpr const char* kLoggerName = "stelvo.trader_core.data.sources";

// The frozen tables of the candle source.
extern const std::vector<GapRange> _GAP_RANGES;
extern const std::vector<std::pair<std::string, int>> _RESAMPLE_MINUTES;  // "5m" -> 5 ...
extern const std::vector<std::pair<std::string, int>> _RESAMPLE_HOURS;    // "4h" -> 4
extern const std::vector<std::string> _VALID_INTRADAY_INTERVALS;
extern const std::vector<std::string> _VALID_CALENDAR_INTERVALS;
extern const std::vector<std::pair<std::string, std::string>> _CALENDAR_RESAMPLE_RULE;
extern const std::vector<std::string> _OUTPUT_COLUMNS;

bool is_intraday_interval(std::string_view interval);
bool is_calendar_interval(std::string_view interval);

// The per-symbol table before the split: `symbol` beside every `CandleFrame` column.
struct SymbolCandleFrame {
  std::vector<std::string> symbol;
  CandleFrame bars;

  std::size_t size() const { return symbol.size(); }
  bool empty() const { return symbol.empty(); }
  bool operator==(const SymbolCandleFrame&) const = default;
};

// Named statement parameters in the order they were set; each value is the text the
// server reads (a list travels as one array literal, see `array_literal`).
class Params {
 public:
  void set(std::string name, std::string value);
  const std::string* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The text form of a PostgreSQL text array holding `items`, every item double-quoted
// with its quotes and backslashes escaped, so the server reads back exactly the items.
std::string array_literal(const std::vector<std::string>& items);

// A statement with `%(name)s` placeholders rewritten as $1, $2, ... in order of first
// use, and the values to bind to them. "%%" stands for "%". Throws std::invalid_argument
// naming a placeholder that `params` lacks.
struct BoundStatement {
  std::string sql;
  std::vector<std::string> values;
};
BoundStatement bind_named(std::string_view sql, const Params& params);

// The connection text from the environment (see sources.hpp), every value written in the
// keyword/value format with quoting where needed, then
// " connect_timeout=10 options='-c statement_timeout=30000'".
std::string _build_dsn();
// One value of a connection text: as is when non-empty without white space, quote or
// backslash; otherwise in single quotes with a backslash before each quote and backslash.
std::string dsn_value(std::string_view value);
// The connection password from the environment (DB_PASSWORD, else POSTGRES_PASSWORD).
std::string dsn_password();

// Adds gap_start_<i> / gap_end_<i> for every known gap and returns the exclusion text
// ("AND NOT (ts >= %(gap_start_0)s AND ts < %(gap_end_0)s)"), "" without gaps.
std::string _gap_sql_clause(Params& params);
// The SQL bucket start of `interval` from column ts. Throws std::invalid_argument naming
// an interval without one ("1m" has none).
std::string _bucket_expr(std::string_view interval);
// The full candle statement of `interval` with its gap text in place.
std::string candles_statement(std::string_view interval, std::string_view gap_clause);
// The stored daily bars statement.
std::string historical_statement();

// Candles of `symbols` in [start, end) (zone-less times, read in the session's zone),
// bucketed by `interval` ("1m" raw, or "5m", "15m", "30m", "1h", "4h", "1d").
SymbolCandleFrame _run_candles_query(const std::vector<std::string>& symbols,
                                     const common::datetime::DateTime& start,
                                     const common::datetime::DateTime& end,
                                     std::string_view interval);
// Intraday bars for the whole days start..end; a start before the coverage start is moved
// up with a warning, and nothing left means an empty table without a query.
SymbolCandleFrame _fetch_intraday(const std::vector<std::string>& symbols, Date start, Date end,
                                  std::string_view interval);
// Stored daily bars for start..end inclusive.
SymbolCandleFrame _query_historical_ohlcv(const std::vector<std::string>& symbols, Date start,
                                          Date end);
// Daily bars for start..end, each day from the table that holds it.
SymbolCandleFrame _fetch_daily(const std::vector<std::string>& symbols, Date start, Date end);
// Week, month or year bins of daily bars, per symbol in ascending symbol order. Rows are
// binned by the date as written in their `datetime` text. An empty input comes back as
// it is. Throws std::out_of_range naming an interval other than "1w", "1M", "1Y", and
// std::invalid_argument quoting a `datetime` that is not ISO 8601.
SymbolCandleFrame _resample_calendar(const SymbolCandleFrame& df, std::string_view interval);

// The date of a date argument (see DateArg).
Date _parse_date(std::string_view text);

// "2025-10-20 09:30:00+05" (the server's ISO output) as "2025-10-20T09:30:00+05:00";
// fractions are written with six digits, offsets with minutes; other text is kept.
std::string iso_from_server_time(std::string_view text);

// Drops the process's connection pool, so the next request builds a new one from the
// environment. For tests.
void reset_pool_for_tests();

}  // namespace stelvo::trader_core::data::sources
