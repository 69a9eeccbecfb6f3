// The candle source: historical daily and intraday OHLCV bars from the PostgreSQL candle
// database, one `CandleFrame` per symbol.
//
// Two read-only tables feed it: public.candles_1m, the 1-minute candles (every sub-daily
// interval, and daily bars from `INTRADAY_COVERAGE_START` on), and public.historical_ohlcv,
// stored daily bars for the years before. Weekly, monthly and yearly bars are binned from
// the daily ones. Rows inside a known 1-minute data gap (`get_gap_ranges`) are never read.
//
// Where the database is: DB_HOST ("localhost"), DB_PORT ("5432"), DB_NAME else POSTGRES_DB
// ("stelvo"), DB_USER else POSTGRES_USER ("stelvo"), DB_PASSWORD else POSTGRES_PASSWORD
// (empty), read when the first request opens the process's connection pool (at most five
// connections, 10 s connect time-out, 30 s statement time-out). Every connection reads
// times in the exchange zone of the settings (Asia/Karachi by default), so day buckets and
// the "+05:00" offsets of the returned times never follow the server's default zone.
//
// Entry points for the backtest side: `get_historical_data(symbols, "2025-10-20",
// "2025-10-24", "1m")` gives the fine-bar replay its 1-minute bars; `get_gap_ranges()` and
// `INTRADAY_COVERAGE_START` tell it which windows have no minute data.
//
// Threads: the entry points may be called from one thread at a time (the pool is
// process-wide and unguarded). Database failures reach the caller as the client library's
// own errors (pqxx::failure and its kinds); the password never appears in their text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/trader_core/data/candle_frame.hpp"

namespace stelvo::trader_core::data::sources {

using candle_frame::CandleFrame;
using candle_frame::CandleFrameMap;
using common::datetime::Date;
using common::datetime::DateTime;

// First day for which 1-minute candles exist.
inline constexpr Date INTRADAY_COVERAGE_START{date::year{2025}, date::month{10}, date::day{20}};

// A known outage of the 1-minute data: first and last day, both inclusive.
using GapRange = std::pair<Date, Date>;

// The known 1-minute data gaps in date order (today one: 2026-06-22 to 2026-06-29). Each
// call returns a new list.
std::vector<GapRange> get_gap_ranges();

// A date argument: text (ISO 8601 date or date-time, "Z" allowed; the date is taken as
// written, the offset is not applied; failing that, the first 10 characters as a date),
// a calendar date, or a date-time (its date as held).
class DateArg {
 public:
  DateArg(const char* text) : value_(std::string(text)) {}
  DateArg(std::string text) : value_(std::move(text)) {}
  DateArg(std::string_view text) : value_(std::string(text)) {}
  DateArg(Date day) : value_(day) {}
  DateArg(DateTime time) : value_(std::move(time)) {}

  // The calendar date. Throws std::invalid_argument quoting text that is no date.
  Date parse() const;

 private:
  std::variant<std::string, Date, DateTime> value_;
};

// The symbols of a request: one symbol as text, or a list (order kept, duplicates allowed).
class SymbolList {
 public:
  SymbolList(const char* symbol) : symbols_{std::string(symbol)} {}
  SymbolList(std::string symbol) : symbols_{std::move(symbol)} {}
  SymbolList(std::string_view symbol) : symbols_{std::string(symbol)} {}
  SymbolList(std::vector<std::string> symbols) : symbols_(std::move(symbols)) {}
  SymbolList(std::initializer_list<std::string_view> symbols)
      : symbols_(symbols.begin(), symbols.end()) {}

  const std::vector<std::string>& symbols() const { return symbols_; }

 private:
  std::vector<std::string> symbols_;
};

// The bars of `symbols` from `start_date` to `end_date`, both inclusive, at `interval`:
// "1m", "5m", "15m", "30m", "1h", "4h" (from the 1-minute candles, never before
// `INTRADAY_COVERAGE_START`: an earlier start is moved up with a warning), "1d" (stored
// days before the coverage start, candle days from it on), "1w" (weeks ending Sunday),
// "1M" (calendar months), "1Y" (calendar years). Codes are case-sensitive.
//
// Returns one entry per distinct upper-cased symbol, in the order first requested, also
// for symbols without data (an empty table). `datetime` is ISO-8601 date-time text for
// candles and their buckets ("2025-10-20T09:30:00+05:00"), YYYY-MM-DD for stored days,
// and "YYYY-MM-DD 00:00:00+00:00" for week, month and year bins (labelled by the closing
// Sunday, the 1st of the month, 1 January). Nothing is cached between calls.
//
// Throws, before any database access, in this order: std::invalid_argument for an
// unreadable start, then end date; "end_date (…) must not be before start_date (…)";
// "Unsupported interval: '…'". Database failures pass through unchanged;
// platform::errors::DataProviderError when the build has no PostgreSQL client library.
CandleFrameMap get_historical_data(const SymbolList& symbols, const DateArg& start_date,
                                   const DateArg& end_date, std::string_view interval = "1d");

// The table of one symbol: the entry for `symbol` upper-cased in
// get_historical_data(symbol, start_date, end_date, interval). Throws as that does.
CandleFrame get_historical_data_single(std::string_view symbol, const DateArg& start_date,
                                       const DateArg& end_date,
                                       std::string_view interval = "1d");

}  // namespace stelvo::trader_core::data::sources
