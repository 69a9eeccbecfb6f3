// Routing, dates, connection text and statement texts of the candle source. The parts
// that talk to the database live in candle_db.cpp.
#include "stelvo/trader_core/data/sources.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/logging.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/trader_core/data/sources_internal.hpp"

namespace stelvo::trader_core::data::sources {

namespace dt = common::datetime;

// Each entry adds one NOT condition and two parameters to a candle query, numbered by its position
// here. The entry below drops rows from 2026-06-22 00:00 up to, but not including, 2026-06-30
// 00:00.
const std::vector<GapRange> _GAP_RANGES = {
    {Date{date::year{2026}, date::month{6}, date::day{22}},
     Date{date::year{2026}, date::month{6}, date::day{29}}},
};
// Minute buckets restart at each full hour, so a count must divide 60 for the buckets to be
// equally long.
const std::vector<std::pair<std::string, int>> _RESAMPLE_MINUTES = {
    {"5m", 5}, {"15m", 15}, {"30m", 30}};
// Hour buckets restart at midnight, so a count must divide 24 for the same reason.
const std::vector<std::pair<std::string, int>> _RESAMPLE_HOURS = {{"4h", 4}};
// A code added here passes the interval check, but unless it is "1m" it also needs a branch or
// table entry that _bucket_expr finds, or building the statement throws.
const std::vector<std::string> _VALID_INTRADAY_INTERVALS = {"1m", "5m", "15m",
                                                            "30m", "1h", "4h"};
const std::vector<std::string> _VALID_CALENDAR_INTERVALS = {"1w", "1M", "1Y"};
const std::vector<std::pair<std::string, std::string>> _CALENDAR_RESAMPLE_RULE = {
    {"1w", "W"}, {"1M", "MS"}, {"1Y", "YS"}};
const std::vector<std::string> _OUTPUT_COLUMNS = {"datetime", "open", "high",
                                                  "low",      "close", "volume"};

namespace {

std::shared_ptr<spdlog::logger> logger() { return common::logging::module_logger(kLoggerName); }

bool contains(const std::vector<std::string>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The first of the variables that is present (even when empty), else the fallback.
std::string env_value(std::initializer_list<const char*> names, const char* fallback) {
  for (const char* name : names)
    if (const char* v = std::getenv(name)) return v;
  return fallback;
}

std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// A statement line: a line break, `indent` blanks and the text.
std::string line(int indent, std::string_view text) {
  std::string out;
  out.reserve(1 + static_cast<std::size_t>(indent) + text.size());
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent), ' ');
  out.append(text);
  return out;
}

// Going through sys_days carries over month and year ends: 2025-10-31 becomes 2025-11-01.
Date next_day(Date d) { return Date{date::sys_days{d} + date::days{1}}; }
Date previous_day(Date d) { return Date{date::sys_days{d} - date::days{1}}; }

// The result carries no zone, so which instant it means is settled by the session that reads it.
dt::DateTime midnight(Date d) {
  return dt::DateTime::naive(static_cast<int>(d.year()), static_cast<int>(unsigned(d.month())),
                             static_cast<int>(unsigned(d.day())));
}

// Row i of `symbol` belongs to row i of `bars`, so both must grow by the same rows in the same
// order. The result is not sorted by symbol as a whole, but each symbol's rows stay in date order
// when `first` holds the earlier days.
SymbolCandleFrame concat(SymbolCandleFrame first, const SymbolCandleFrame& second) {
  first.symbol.insert(first.symbol.end(), second.symbol.begin(), second.symbol.end());
  first.bars.reserve(first.size() + second.size());
  for (std::size_t i = 0; i < second.size(); ++i) first.bars.append_row(second.bars, i);
  return first;
}

}  // namespace

bool is_intraday_interval(std::string_view interval) {
  return contains(_VALID_INTRADAY_INTERVALS, interval);
}
bool is_calendar_interval(std::string_view interval) {
  return contains(_VALID_CALENDAR_INTERVALS, interval);
}

std::vector<GapRange> get_gap_ranges() { return _GAP_RANGES; }

// ---- statement parameters and texts ----

void Params::set(std::string name, std::string value) {
  // Setting a known name replaces its value in place, so a name occurs once and keeps its first
  // position.
  for (auto& [k, v] : entries_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into `entries_`, so a later `set` that adds a name can leave it dangling; use
// it before changing the parameters.
const std::string* Params::find(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (k == name) return &v;
  return nullptr;
}

// Quoting every item keeps commas, braces, empty text and the word NULL as plain data. The items
// a"b and C give {"a\"b","C"}, and an empty list gives {}, which matches no row under = ANY.
std::string array_literal(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// Copies the text character by character and rewrites placeholders as it meets them. "x = %(a)s OR
// y = %(b)s OR z = %(a)s" becomes "x = $1 OR y = $2 OR z = $1" with two values, because a repeated
// name reuses its number.
BoundStatement bind_named(std::string_view sql, const Params& params) {
  BoundStatement out;
  std::vector<std::string> names;
  out.sql.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '%') {
      out.sql.push_back(sql[i]);
      continue;
    }
    // The doubled sign is tested before the placeholder form, which would otherwise reject it as
    // malformed. A single "%" at the very end matches neither form and throws.
    if (sql.substr(i, 2) == "%%") {
      out.sql.push_back('%');
      ++i;
      continue;
    }
    std::size_t close = sql.find(")s", i);
    if (sql.substr(i, 2) != "%(" || close == std::string_view::npos)
      throw std::invalid_argument(
          fmt::format("Malformed placeholder at position {} of the statement", i));
    std::string name(sql.substr(i + 2, close - i - 2));
    const std::string* value = params.find(name);
    if (value == nullptr)
      throw std::invalid_argument(
          fmt::format("The statement uses the parameter '{}', which was not given", name));
    auto it = std::find(names.begin(), names.end(), name);
    // For a new name `it` is the end, so this gives names.size() + 1, the very place the name and
    // its value take when pushed below. `names` and `out.values` must therefore grow together.
    std::size_t position = static_cast<std::size_t>(it - names.begin()) + 1;
    if (it == names.end()) {
      names.push_back(name);
      out.values.push_back(*value);
    }
    out.sql += fmt::format("${}", position);
    // `close` is the index of ")", so this leaves `i` on the "s" and the loop's own step moves
    // past the placeholder.
    i = close + 1;
  }
  return out;
}

std::string dsn_value(std::string_view value) {
  // An empty value counts as not plain and comes out as '', so its keyword still has an explicit
  // value in the connection text.
  bool plain = !value.empty();
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
        c == '\'' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string dsn_password() { return env_value({"DB_PASSWORD", "POSTGRES_PASSWORD"}, ""); }

// The result holds the password in readable form, so it must stay out of log lines and error
// texts. The options value is quoted because it contains a blank.
std::string _build_dsn() {
  return fmt::format(
      "host={} port={} dbname={} user={} password={} connect_timeout=10 "
      "options='-c statement_timeout=30000'",
      dsn_value(env_value({"DB_HOST"}, "localhost")), dsn_value(env_value({"DB_PORT"}, "5432")),
      dsn_value(env_value({"DB_NAME", "POSTGRES_DB"}, "stelvo")),
      dsn_value(env_value({"DB_USER", "POSTGRES_USER"}, "stelvo")), dsn_value(dsn_password()));
}

// The returned text only names its parameters, so the statement holding it must be bound with this
// same `params`; with another set, bind_named throws on gap_start_0.
std::string _gap_sql_clause(Params& params) {
  std::vector<std::string> conditions;
  for (std::size_t i = 0; i < _GAP_RANGES.size(); ++i) {
    const auto& [first, last] = _GAP_RANGES[i];
    std::string start_key = fmt::format("gap_start_{}", i);
    std::string end_key = fmt::format("gap_end_{}", i);
    params.set(start_key, dt::date_isoformat(first));
    // The day after the last day: the exclusion is half-open at midnight.
    params.set(end_key, dt::date_isoformat(next_day(last)));
    conditions.push_back(
        fmt::format("NOT (ts >= %({})s AND ts < %({})s)", start_key, end_key));
  }
  if (conditions.empty()) return "";
  return "AND " + fmt::format("{}", fmt::join(conditions, " AND "));
}

// The cast to int makes the division drop its remainder, which rounds down to the bucket start.
// For "4h", 13:45 gives 13 / 4 = 3 and 3 * 4 hours, so 12:00; for "15m", 09:37 gives 37 / 15 = 2,
// so 09:30.
std::string _bucket_expr(std::string_view interval) {
  if (interval == "1h") return "date_trunc('hour', ts)";
  if (interval == "1d") return "date_trunc('day', ts)";
  for (const auto& [code, hours] : _RESAMPLE_HOURS)
    if (code == interval)
      return fmt::format(
          "date_trunc('day', ts) + (date_part('hour', ts)::int / {}) * interval '{} hour'",
          hours, hours);
  for (const auto& [code, minutes] : _RESAMPLE_MINUTES)
    if (code == interval)
      return fmt::format(
          "date_trunc('hour', ts) + (date_part('minute', ts)::int / {}) * interval '{} min'",
          minutes, minutes);
  throw std::invalid_argument(
      fmt::format("No bucket expression for the interval {}", common::text::quoted(interval)));
}

// Placeholders, including those in the gap text, are left in place for bind_named. An empty gap
// text merely leaves a line of blanks, which SQL ignores.
std::string candles_statement(std::string_view interval, std::string_view gap_clause) {
  std::string sql;
  // Raw minutes need no grouping and have no bucket expression, so "1m" must be handled before
  // _bucket_expr is called.
  if (interval == "1m") {
    sql = line(12, "SELECT ts AS bucket_ts, symbol, open, high, low, close, volume") +
          line(12, "FROM public.candles_1m") + line(12, "WHERE symbol = ANY(%(symbols)s)") +
          line(14, "AND ts >= %(start)s AND ts < %(end)s") + line(14, gap_clause) +
          line(12, "ORDER BY symbol, ts");
  } else {
    // Open and close are the first elements of arrays sorted by time upwards and downwards, that
    // is, the bucket's earliest and latest minute. GROUP BY and ORDER BY refer to columns by
    // position (1 the bucket, 2 the symbol), so changing the order of the first two columns
    // changes their meaning.
    sql = line(12, "SELECT " + _bucket_expr(interval) + " AS bucket_ts,") +
          line(19, "symbol,") + line(19, "(array_agg(open ORDER BY ts ASC))[1]  AS open,") +
          line(19, "MAX(high)                              AS high,") +
          line(19, "MIN(low)                               AS low,") +
          line(19, "(array_agg(close ORDER BY ts DESC))[1] AS close,") +
          line(19, "SUM(volume)                             AS volume") +
          line(12, "FROM public.candles_1m") + line(12, "WHERE symbol = ANY(%(symbols)s)") +
          line(14, "AND ts >= %(start)s AND ts < %(end)s") + line(14, gap_clause) +
          line(12, "GROUP BY 1, 2") + line(12, "ORDER BY 2, 1");
  }
  return sql + "\n" + blanks(8);
}

// The end is inclusive here because whole dates are compared, unlike the candle statement, whose
// end is the midnight after the last day.
std::string historical_statement() {
  return line(8, "SELECT symbol, date::text AS date, open, high, low, close, volume") +
         line(8, "FROM public.historical_ohlcv") + line(8, "WHERE symbol = ANY(%(symbols)s)") +
         line(10, "AND date >= %(start)s AND date <= %(end)s") +
         line(8, "ORDER BY symbol, date") + "\n" + blanks(4);
}

std::string iso_from_server_time(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS[.f...][+HH[:MM[:SS]]]"
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':')
    return std::string(text);
  std::string out(text.substr(0, 19));
  out[10] = 'T';
  std::size_t i = 19;
  if (i < text.size() && text[i] == '.') {
    // Steps over the dot first, so `start` is the first digit.
    std::size_t start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Cuts to six digits without rounding, then pads on the right: ".5" becomes ".500000" and
    // ".1234567" becomes ".123456". If the digits kept are all zero, the fraction is left out.
    std::string fraction(text.substr(start, std::min<std::size_t>(i - start, 6)));
    if (fraction.find_first_not_of('0') != std::string::npos) {
      fraction.resize(6, '0');
      out += "." + fraction;
    }
  }
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    std::string_view offset = text.substr(i);
    out += offset;
    // Three characters are a sign and hours alone, as in "+05"; a longer offset such as "+05:30"
    // already has its minutes.
    if (offset.size() == 3) out += ":00";
  } else if (i < text.size()) {
    return std::string(text);  // something this reader does not know (" BC")
  }
  return out;
}

// ---- dates ----

Date _parse_date(std::string_view raw) {
  std::string_view trimmed = common::text::strip(raw);
  std::string text(trimmed);
  // The replacement contains no "Z", so searching on from the same position cannot loop forever.
  for (std::size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos))
    text.replace(pos, 1, "+00:00");
  if (auto parsed = dt::DateTime::try_parse(text)) return parsed->date();
  // Fall back to a leading date ("2025-10-20 end of day").
  std::string_view head = trimmed.substr(0, 10);
  // Fewer than eight characters cannot hold a year, month and day written in full, so a shorter
  // head is refused even if the parser accepts it.
  if (auto parsed = dt::DateTime::try_parse(head); parsed && head.size() >= 8)
    return parsed->date();
  throw std::invalid_argument(
      fmt::format("Invalid isoformat string: {}", common::text::quoted(trimmed)));
}

Date DateArg::parse() const {
  if (const auto* d = std::get_if<Date>(&value_)) return *d;
  if (const auto* t = std::get_if<DateTime>(&value_)) return t->date();
  // Text is the only alternative left after the two checks above, so this get cannot throw.
  return _parse_date(std::get<std::string>(value_));
}

// ---- the three paths ----

SymbolCandleFrame _fetch_intraday(const std::vector<std::string>& symbols, Date start, Date end,
                                  std::string_view interval) {
  Date effective = std::max(start, INTRADAY_COVERAGE_START);
  if (effective != start) {
    logger()->warn(
        "Intraday data only available from {}. Requested start date {} has been adjusted to {}.",
        dt::date_isoformat(INTRADAY_COVERAGE_START), dt::date_isoformat(start),
        dt::date_isoformat(effective));
  }
  // With a range of 2025-10-01 to 2025-10-15 the start moves to 2025-10-20, past the end. The
  // warning has been logged by then, and the caller gets an empty table.
  if (effective > end) return {};
  // The query's end is exclusive, so the midnight after `end` is passed to take in the whole last
  // day.
  return _run_candles_query(symbols, midnight(effective), midnight(next_day(end)), interval);
}

// Splits the range at the coverage start so that no day is read from both tables. For 2025-10-15
// to 2025-10-25, stored bars supply the 15th to the 19th and candles the 20th to the 25th.
SymbolCandleFrame _fetch_daily(const std::vector<std::string>& symbols, Date start, Date end) {
  if (start >= INTRADAY_COVERAGE_START)
    return _run_candles_query(symbols, midnight(start), midnight(next_day(end)), "1d");
  if (end < INTRADAY_COVERAGE_START) return _query_historical_ohlcv(symbols, start, end);
  // The range straddles the coverage start: stored days before it, candle days from it on,
  // so the later part of a cross-era range is never lost.
  SymbolCandleFrame stored =
      _query_historical_ohlcv(symbols, start, previous_day(INTRADAY_COVERAGE_START));
  SymbolCandleFrame candles = _run_candles_query(
      symbols, midnight(INTRADAY_COVERAGE_START), midnight(next_day(end)), "1d");
  if (stored.empty()) return candles;
  if (candles.empty()) return stored;
  // Stored rows must come first: they are the earlier days, and later steps that pick out a
  // symbol's rows keep the order found here.
  return concat(std::move(stored), candles);
}

CandleFrameMap get_historical_data(const SymbolList& symbols, const DateArg& start_date,
                                   const DateArg& end_date, std::string_view interval) {
  std::vector<std::string> list;
  list.reserve(symbols.symbols().size());
  // The upper-cased text is used for the query, for matching the returned rows and as the key of
  // the result, so all three agree.
  for (const auto& s : symbols.symbols()) list.push_back(common::text::upper(s));

  Date start = start_date.parse();
  Date end = end_date.parse();
  if (end < start)
    throw std::invalid_argument(fmt::format("end_date ({}) must not be before start_date ({})",
                                            dt::date_isoformat(end), dt::date_isoformat(start)));

  const bool intraday = is_intraday_interval(interval);
  const bool calendar = is_calendar_interval(interval);
  // Checked before the empty-list return, so a wrong interval or date throws even when no symbol
  // is asked for.
  if (!intraday && !calendar && interval != "1d")
    throw std::invalid_argument("Unsupported interval: " + common::text::quoted(interval));
  // No symbol matches no row: spare the database the question.
  if (list.empty()) return {};

  SymbolCandleFrame combined;
  if (intraday) {
    combined = _fetch_intraday(list, start, end, interval);
  } else if (calendar) {
    // Only days inside the range reach the binning, so the first and last bins may cover part of
    // their period: "1M" from 2025-01-15 builds January from the 15th on.
    combined = _resample_calendar(_fetch_daily(list, start, end), interval);
  } else {
    combined = _fetch_daily(list, start, end);
  }

  // Rows come ordered by symbol; index them once instead of scanning per symbol.
  std::unordered_map<std::string_view, std::vector<std::size_t>> rows_of;
  // The keys are views into the strings of `combined.symbol`, so `combined` must not be changed or
  // moved while `rows_of` is in use. Row numbers are added in ascending order, which keeps each
  // symbol's bars in sequence.
  for (std::size_t i = 0; i < combined.size(); ++i) rows_of[combined.symbol[i]].push_back(i);

  CandleFrameMap out;
  for (const auto& symbol : list) {
    if (out.contains(symbol)) continue;  // a repeated symbol would store the same table
    CandleFrame frame;
    if (auto it = rows_of.find(symbol); it != rows_of.end()) {
      frame.reserve(it->second.size());
      for (std::size_t i : it->second) frame.append_row(combined.bars, i);
    }
    // Runs for a symbol without rows too, storing an empty table; get_historical_data_single
    // relies on that entry being there.
    out.set(symbol, std::move(frame));
  }
  return out;
}

CandleFrame get_historical_data_single(std::string_view symbol, const DateArg& start_date,
                                       const DateArg& end_date, std::string_view interval) {
  CandleFrameMap all = get_historical_data(SymbolList(symbol), start_date, end_date, interval);
  // The lookup must upper-case the symbol just as the request did, or the key would not be found.
  return all.at(common::text::upper(symbol));
}

}  // namespace stelvo::trader_core::data::sources
