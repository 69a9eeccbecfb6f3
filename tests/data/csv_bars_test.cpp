#include "stelvo/data/csv_bars.hpp"

#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <tuple>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stelvo/platform/errors.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using stelvo::data::csv_bars::CSVBarRecord;
using stelvo::data::csv_bars::CSVColumnMapping;
using stelvo::data::csv_bars::CSVDataProvider;
using stelvo::platform::errors::DataProviderError;
using stelvo::platform::errors::TypeError;
using O = std::optional<std::string>;

namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const DataProviderError& e) {
    return e.what();
  }
  return "<no DataProviderError>";
}

// Whether two records hold the same values (NaN equal to NaN).
bool same_record(const CSVBarRecord& a, const CSVBarRecord& b) {
  const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  return a.datetime == b.datetime && a.date == b.date && a.ts == b.ts && a.at == b.at &&
         same(a.open, b.open) && same(a.high, b.high) && same(a.low, b.low) &&
         same(a.close, b.close) && same(a.volume, b.volume);
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", typeid(e).name(), e.what());
  }
  return {};
}

// The engine's one-pass reader, asked for several symbols at once, gives each symbol
// exactly what get_historical gives or throws for it alone. Run on every file of the suite.
void expect_reader_agrees(const CSVDataProvider& p) {
  const std::vector<std::string> symbols = {"HBL", "hbl", " hbl", "UBL", "X", "1", "OGDC"};
  const std::pair<O, O> bounds[] = {{{}, {}},
                                    {"2024-01-02", "2024-01-03T23:59:59"},
                                    {"2024-01-03", {}},
                                    {"not a date", {}}};
  for (const auto& [lo, hi] : bounds) {
    std::vector<stelvo::data::csv_bars::detail::SymbolBars> all;
    const std::string whole = failure_of([&] {
      all = stelvo::data::csv_bars::detail::read_bar_columns(p, symbols, lo, hi);
    });
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      const auto where = fmt::format("{} {} {}..{}", p.csv_path().string(), symbols[k],
                                     lo.value_or("-"), hi.value_or("-"));
      std::vector<CSVBarRecord> alone;
      const std::string failure = failure_of([&] { alone = p.get_historical(symbols[k], lo, hi); });
      if (!whole.empty()) {
        EXPECT_EQ(failure, whole) << where;
        continue;
      }
      const auto& got = all[k];
      if (got.error) {
        EXPECT_EQ(failure, failure_of([&] { std::rethrow_exception(got.error); })) << where;
        continue;
      }
      ASSERT_EQ(failure, "") << where;
      ASSERT_EQ(got.bars.size(), alone.size()) << where;
      for (std::size_t i = 0; i < alone.size(); ++i) {
        EXPECT_TRUE(same_record(got.bars.record(i), alone[i])) << where << " bar " << i;
      }
    }
  }
}

TEST(CSVColumnMapping, Validation) {
  EXPECT_THROW(
      {
        try {
          CSVColumnMapping("", "close");
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "timestamp column is required");
          throw;
        }
      },
      std::invalid_argument);
  for (const auto& make : {std::function<void()>([] { CSVColumnMapping("ts"); }),
                           std::function<void()>([] {
                             CSVColumnMapping("ts", {}, {}, {}, {}, {}, "vol");
                           }),
                           std::function<void()>([] { CSVColumnMapping("ts", ""); })}) {
    try {
      make();
      ADD_FAILURE() << "accepted a mapping without a price column";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "At least one price column (price, open, high, low, or close) is required");
    }
  }
  EXPECT_NO_THROW(CSVColumnMapping("ts", {}, {}, "h"));
  const auto m = CSVColumnMapping::from_json({{"timestamp", "ts"}, {"price", "close"}, {"volume", "vol"}});
  EXPECT_EQ(m, CSVColumnMapping("ts", "close", {}, {}, {}, {}, "vol"));
  EXPECT_THROW(CSVColumnMapping::from_json({{"timestamp", "ts"}, {"prize", "close"}}), TypeError);
  EXPECT_THROW(CSVColumnMapping::from_json({{"timestamp", "ts"}, {"close", 3}}), TypeError);
}

struct DetectCase {
  const char* name;
  std::string file;
  std::string delimiter;
  // Expected timestamp, price, open, high, low, close, volume, symbol; or an error text.
  std::vector<O> want;
  std::string error;
};

TEST(CSVAutoDetect, Table) {
  const DetectCase cases[] = {
      {"full header", "Date,Open,High,Low,Close,Volume\n2024-01-02,1,2,0.5,1.5,10\n", ",",
       {"Date", "Close", "Open", "High", "Low", "Close", "Volume", {}}, ""},
      {"aliases", "TS,Last,Qty,Ticker\n2024-01-02,1,2,HBL\n", ",",
       {"TS", "Last", {}, {}, {}, {}, "Qty", "Ticker"}, ""},
      {"ts inside units beats date", "Date,Close,Units\n2024-01-02,1,2\n", ",",
       {"Units", "Close", {}, {}, {}, "Close", {}, {}}, ""},
      {"alias order beats column order", "time,date,price\n1,2024-01-02,3\n", ",",
       {"date", "price", {}, {}, {}, {}, {}, {}}, ""},
      {"substring and numeric probe", "trade_date,px\n2024-01-02,101.5\n", ",",
       {"trade_date", "px", {}, {}, {}, {}, {}, {}}, ""},
      // The volume column is never taken as the price: the probe goes on to open.
      {"probe passes over volume", "date,volume,open\n2024-01-02,100,1.5\n", ",",
       {"date", "open", "open", {}, {}, {}, "volume", {}}, ""},
      {"later price alias wins", "price,date,last\n1,2024-01-02,2\n", ",",
       {"date", "last", {}, {}, {}, {}, {}, {}}, ""},
      // Stock is the symbol column, so the probe skips it and takes Amount.
      {"probe passes over symbol", "Symbol,Date,Stock,Amount\nHBL,2024-01-02,1,5\n", ",",
       {"Date", "Amount", {}, {}, {}, {}, {}, "Stock"}, ""},
      {"blanks kept", "Date, Close\n2024-01-02,1\n", ",",
       {"Date", " Close", {}, {}, {}, " Close", {}, {}}, ""},
      {"wrong delimiter", "date;close\n2024-01-02;1\n", ",", {},
       "Could not auto-detect price column. Found columns: ['date;close']. Please specify "
       "column_mapping manually."},
      {"semicolon delimiter", "date;close\n2024-01-02;1\n", ";",
       {"date", "close", {}, {}, {}, "close", {}, {}}, ""},
      {"empty first line", "\ndate,close\n", ",", {},
       "Could not auto-detect timestamp column. Found columns: []. Please specify "
       "column_mapping manually."},
      {"zero bytes", "", ",", {}, "Failed to read CSV header: "},
      {"nothing numeric", "date,name\n2024-01-02,abc\n", ",", {},
       "Could not auto-detect price column. Found columns: ['date', 'name']. Please specify "
       "column_mapping manually."},
      {"open alone is enough", "date,open\n2024-01-02,abc\n", ",",
       {"date", {}, "open", {}, {}, {}, {}, {}}, ""},
      {"blank lines before the first row", "date,px\n\n\n2024-01-02,7\n", ",",
       {"date", "px", {}, {}, {}, {}, {}, {}}, ""},
      {"no data row", "date,px\n", ",", {},
       "Could not auto-detect price column. Found columns: ['date', 'px']. Please specify "
       "column_mapping manually."},
      {"unknown names", "Datum,Kurs\n", ",", {},
       "Could not auto-detect timestamp column. Found columns: ['Datum', 'Kurs']. Please "
       "specify column_mapping manually."},
      {"quote in a name", "O'Neil,x\n", ",", {},
       "Could not auto-detect timestamp column. Found columns: [\"O'Neil\", 'x']. Please "
       "specify column_mapping manually."},
      // The mark is dropped as the reader drops it, so the detected name is usable.
      {"byte-order mark", "\xEF\xBB\xBF" "Date,Close\n2024-01-02,1\n", ",",
       {"Date", "Close", {}, {}, {}, "Close", {}, {}}, ""},
      {"CR line ends and quotes", "\"Date\",\"Close, PKR\"\r2024-01-02,1\r", ",",
       {"Date", "Close, PKR", {}, {}, {}, {}, {}, {}}, ""},
      // The mark goes before the header is split, so the quotes are read as quotes.
      {"byte-order mark and a quoted first cell", "\xEF\xBB\xBF\"Date\",Close\n2024-01-02,1\n", ",",
       {"Date", "Close", {}, {}, {}, "Close", {}, {}}, ""},
      // The probe stops at the empty-named column, whose empty name counts as absent.
      {"empty-named column", "date,,x\n2024-01-02,5,6\n", ",", {},
       "Could not auto-detect price column. Found columns: ['date', '', 'x']. Please specify "
       "column_mapping manually."},
      {"empty-named column before open", "date,,open\n2024-01-02,5,6\n", ",",
       {"date", "", "open", {}, {}, {}, {}, {}}, ""},
      // Detection reads the file's first 64 KiB, and all of it when the first data row is
      // not inside them or a quote could join lines.
      {"first row past the head", "date,px\n" + std::string(70'000, '\n') + "2024-01-02,7\n", ",",
       {"date", "px", {}, {}, {}, {}, {}, {}}, ""},
      {"quotes in the head", "\"date\",\"px\"\n" + [] {
         std::string rows;
         for (int i = 0; i < 5000; ++i) rows += "2024-01-02,\"7\"\n";
         return rows;
       }(), ",", {"date", "px", {}, {}, {}, {}, {}, {}}, ""},
  };
  stelvo::test::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir / fmt::format("f{}.csv", n++);
    stelvo::test::write_file(path, c.file);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of([&] { CSVDataProvider(path.string(), {}, {}, c.delimiter); }), c.error)
          << c.name;
      continue;
    }
    try {
      const CSVDataProvider p(path.string(), {}, {}, c.delimiter);
      const auto& m = p.column_mapping();
      const std::vector<O> got = {m.timestamp, m.price, m.open, m.high,
                                  m.low,       m.close, m.volume, m.symbol};
      EXPECT_EQ(got, c.want) << c.name;
      expect_reader_agrees(p);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(CSVDataProvider, ConstructionChecks) {
  EXPECT_EQ(error_of([] { CSVDataProvider("data/missing.csv"); }),
            "CSV file not found: data/missing.csv");
  stelvo::test::TempDir dir;
  // A directory exists; without a mapping reading its header fails, with one it is accepted.
  EXPECT_EQ(error_of([&] { CSVDataProvider(dir.path().string()); })
                .rfind("Failed to read CSV header: ", 0),
            0u);
  EXPECT_NO_THROW(CSVDataProvider(dir.path().string(), CSVColumnMapping("t", "p")));
  const auto path = dir / "x.csv";
  stelvo::test::write_file(path, "nothing,useful\n");
  const CSVDataProvider p((dir.path() / "." / "x.csv").string(), CSVColumnMapping("t", "p"),
                          "hbl");
  EXPECT_EQ(p.symbol(), "HBL");
  EXPECT_EQ(p.csv_path(), path);
  EXPECT_EQ(CSVDataProvider(path.string(), CSVColumnMapping("t", "p"), "").symbol(),
            std::nullopt);
  EXPECT_EQ(error_of([&] { CSVDataProvider(path.string(), {}, {}, ",", "klingon"); }),
            "Failed to read CSV header: unknown encoding: klingon");
}

struct Fixture : ::testing::Test {
  stelvo::test::TempDir dir;
  std::string write(const std::string& text) {
    const auto path = dir / "bars.csv";
    stelvo::test::write_file(path, text);
    return path.string();
  }
  // A provider of the file as it is now, checked against the one-pass reader.
  CSVDataProvider make(const std::string& path, std::optional<CSVColumnMapping> mapping = {},
                       O symbol = {}, std::string delimiter = ",",
                       std::string encoding = "utf-8") {
    CSVDataProvider p(path, std::move(mapping), std::move(symbol), std::move(delimiter),
                      std::move(encoding));
    expect_reader_agrees(p);
    return p;
  }
};

using CSVHistorical = Fixture;

TEST_F(CSVHistorical, SymbolsTimesAndRanges) {
  const auto path = write(
      "date,symbol,open,high,low,close,volume\n"
      "2024-01-03T10:00:00+05:00,hbl ,10,11,9,10.5,100\n"
      "2024-01-02,HBL,1,2,0.5,1.5,10\n"
      "2024-01-03T02:00:00+05:00,UBL,5,5,5,5,5\n"
      "not a time,HBL,1,1,1,1,1\n"
      "2024-01-02,HBL,7,7,7,7,\n");
  const CSVDataProvider p = make(path);
  const auto all = p.get_historical("hbl", {}, {}, "1h");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (CSVBarRecord{"2024-01-02T00:00:00+00:00", "2024-01-02",
                                  "2024-01-02T00:00:00+00:00", 1, 2, 0.5, 1.5, 10,
                                  stelvo::common::datetime::Instant{
                                      date::sys_days{date::year{2024} / 1 / 2}}}));
  EXPECT_EQ(all[1].open, 7);  // same time, file order kept
  EXPECT_TRUE(std::isnan(all[1].volume));
  EXPECT_EQ(all[2].datetime, "2024-01-03T05:00:00+00:00");
  EXPECT_EQ(all[2].at, all[0].at + std::chrono::hours(24 + 5));
  const auto ubl = p.get_historical("UBL");
  ASSERT_EQ(ubl.size(), 1u);
  EXPECT_EQ(ubl[0].date, "2024-01-02");  // 02:00 at +05:00 is the previous day in UTC
  // The request is not trimmed: a leading blank matches no cell.
  EXPECT_EQ(error_of([&] { p.get_historical(" hbl"); }), "No data found for symbol  hbl in CSV");
}

TEST_F(CSVHistorical, Failures) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<CSVColumnMapping> mapping;
    std::optional<std::string> configured;
    std::string symbol;
    O start, end;
    std::string error;
  };
  const CSVColumnMapping basic("date", {}, {}, {}, {}, "close");
  const Case cases[] = {
      {"zero bytes", "", basic, {}, "X", {}, {}, "Failed to read CSV file: No columns to parse from file"},
      {"header only", "date,close\n", basic, {}, "X", {}, {}, "CSV file is empty: "},
      {"symbol absent", "date,sym,close\n2024-01-02,HBL,1\n",
       CSVColumnMapping("date", {}, {}, {}, {}, "close", {}, "sym"), {}, " hbl", {}, {},
       "No data found for symbol  hbl in CSV"},
      {"configured symbol", "date,close\n2024-01-02,1\n", basic, "HBL", "UBL", {}, {},
       "CSV file is configured for symbol HBL, but UBL was requested. Either provide a CSV "
       "with symbol column, or use separate CSV files per symbol."},
      {"timestamp column missing", "when,close\n2024-01-02,1\n", basic, {}, "X", {}, {},
       "Timestamp column 'date' not found in CSV. Available columns: ['when', 'close']"},
      {"no time parses", "date,close\nyesterday,1\n", basic, {}, "X", {}, {},
       "No valid timestamps found in CSV after parsing"},
      {"empty range", "date,close\n2024-01-02,1\n", basic, {}, "X", "2024-02-01",
       "2024-02-03T10:00:00+05:00",
       "No data found in date range 2024-02-01 to 2024-02-03 10:00:00+05:00"},
      {"mapped close missing", "date,price\n2024-01-02,1\n", basic, {}, "X", {}, {},
       "Close column 'close' not found in CSV. Available columns: ['date', 'price']"},
      {"no price column", "date,x\n2024-01-02,1\n",
       CSVColumnMapping("date", {}, "open", "high", "low"), {}, "X", {}, {},
       "No price column available"},
  };
  for (const auto& c : cases) {
    const auto path = write(c.file);
    const CSVDataProvider p = make(path, c.mapping, c.configured);
    std::string want = c.error;
    if (want == "CSV file is empty: ") want += p.csv_path().string();
    EXPECT_EQ(error_of([&] { p.get_historical(c.symbol, c.start, c.end); }), want) << c.name;
  }
  const auto numeric_symbols = write("date,sym,close\n2024-01-02,1,1\n");
  EXPECT_THROW(make(numeric_symbols, CSVColumnMapping("date", {}, {}, {}, {}, "close", {}, "sym"))
                   .get_historical("1"),
               TypeError);
}

TEST_F(CSVHistorical, CellFallbacksAndSkippedRows) {
  const auto path = write(
      "date,open,high,low,close,vol\n"
      "2024-01-02,-,,5,10,abc\n"
      "2024-01-03,1,2,0.5,-,1\n"
      "2024-01-04,1,2,0.5,,1\n"
      "2024-01-05,1,2,0.5,2,1\n");
  stelvo::test::LogCapture log("stelvo.data.csv_bars");
  const CSVDataProvider p = make(path, CSVColumnMapping("date", {}, "open", "high", "low", "close", "vol"));
  log.clear();
  const auto bars = p.get_historical("X");
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].open, 10);   // a dash takes the close
  EXPECT_EQ(bars[0].high, 10);   // so does an empty cell
  EXPECT_EQ(bars[0].low, 5);
  EXPECT_EQ(bars[0].volume, 0);  // not a number
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("Skipped 2 rows"), std::string::npos);

  const CSVDataProvider high_only = make(path, CSVColumnMapping("date", {}, {}, "high"));
  const auto h = high_only.get_historical("X");
  ASSERT_EQ(h.size(), 3u);  // the empty high cell has no close to give
  EXPECT_EQ(h[0].open, 2);
  EXPECT_EQ(h[0].close, 2);
  EXPECT_EQ(h[0].volume, 0);
}

TEST_F(CSVHistorical, NumericTimesByMagnitudeAndMixedKindsCompareAsInstants) {
  struct Case {
    std::string cell;
    std::string want;
  };
  const Case cases[] = {
      {"1704153600", "2024-01-02T00:00:00+00:00"},
      {"1704153600500", "2024-01-02T00:00:00.500000+00:00"},
      {"1704153600000250", "2024-01-02T00:00:00.000250+00:00"},
      {"1704153600000000000", "2024-01-02T00:00:00+00:00"},
      // Nanoseconds: kept exactly (not through a double) and written with nine digits.
      {"1704153600000000123", "2024-01-02T00:00:00.000000123+00:00"},
      {"1704153600123456789", "2024-01-02T00:00:00.123456789+00:00"},
  };
  for (const auto& c : cases) {
    const auto path = write("ts,close\n" + c.cell + ",1\n");
    const auto bars = make(path).get_historical("X");
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].ts, c.want) << c.cell;
  }
  const Case iso[] = {
      {"2024-01-02T00:00:00.123456789Z", "2024-01-02T00:00:00.123456789+00:00"},
      {"2024-01-02T00:00:00.1234567", "2024-01-02T00:00:00.123456700+00:00"},
      {"2024-01-02T05:00:00.1234564999+05:00", "2024-01-02T00:00:00.123456499+00:00"},
      {"2024-01-02T00:00:00.123456", "2024-01-02T00:00:00.123456+00:00"},
  };
  for (const auto& c : iso) {
    const auto bars = make(write("ts,close\n" + c.cell + ",1\n")).get_historical("X");
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].ts, c.want) << c.cell;
  }
  // Times inside one microsecond sort by their nanoseconds; an upper bound on that
  // microsecond leaves out the later one.
  const auto fine = make(write(
      "ts,close\n2024-01-02T00:00:00.000000200,2\n2024-01-02T00:00:00.000000100,1\n"));
  const auto two = fine.get_historical("X");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].close, 1);
  EXPECT_EQ(error_of([&] { fine.get_historical("X", {}, "2024-01-02T00:00:00"); }),
            "No data found in date range None to 2024-01-02 00:00:00");
  // Numbers out of the years 1 to 9999 are no times: their rows are left out.
  const auto far = make(write("ts,close\n1e22,1\n-1e22,2\n1704153600,3\n9e18,4\n"));
  const auto kept = far.get_historical("X");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].close, 3);
  EXPECT_EQ(kept[1].ts, "2255-03-14T16:00:00+00:00");  // 9e18 nanoseconds is a time
  EXPECT_EQ(error_of([&] { make(write("ts,close\n1e22,1\n")).get_historical("X"); }),
            "No valid timestamps found in CSV after parsing");

  const auto path = write(
      "ts,close\n2024-01-02T09:00:00+05:00,1\n2024-01-02T10:00:00+05:00,2\n");
  const CSVDataProvider p = make(path);
  // A naive bound reads as UTC: 04:30 UTC lies between 04:00 and 05:00 UTC.
  const auto bars = p.get_historical("X", "2024-01-02T04:30:00", {});
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].close, 2);
  // A bound on a day's midnight excludes that day's later rows.
  EXPECT_EQ(error_of([&] { p.get_historical("X", {}, "2024-01-01"); }),
            "No data found in date range None to 2024-01-01");
}

TEST_F(CSVHistorical, ReaderDialect) {
  const auto path = write(
      "\xEF\xBB\xBF" "ts;\"a;b\";close;close\r\n"
      "2024-01-02;\"x\"\"y\";1;2\r\n"
      "\r\n"
      "2024-01-03;z;3\n");
  const CSVDataProvider p = make(path, CSVColumnMapping("ts", {}, {}, {}, {}, "close.1"), {}, ";");
  const auto bars = p.get_historical("X");
  ASSERT_EQ(bars.size(), 1u);  // the short row has no second close
  EXPECT_EQ(bars[0].close, 2);
  // A detected mapping reads a file with a byte-order mark and a quoted first cell.
  const auto marked = make(write("\xEF\xBB\xBF\"Date\",Close\n2024-01-02,1\n"));
  EXPECT_EQ(marked.get_historical("X").size(), 1u);
  const auto extra = write("ts,close\n2024-01-02,1,2\n");
  EXPECT_EQ(error_of([&] { make(extra).get_historical("X"); }),
            "Failed to read CSV file: Expected 2 fields in line 2, saw 3");
  // The line counts the file's lines: blank ones, CRLF as one, and those inside a quote.
  const auto later = write("ts,close\r\n2024-01-02,\"1\n\"\r\n\r\n2024-01-03,2\n2024-01-04,3,4\n");
  EXPECT_EQ(error_of([&] { make(later).get_historical("X"); }),
            "Failed to read CSV file: Expected 2 fields in line 6, saw 3");
  stelvo::test::write_file(dir / "bad.csv", "ts,close\n2024-01-02,\xff\n");
  EXPECT_EQ(error_of([&] {
              CSVDataProvider((dir / "bad.csv").string(), CSVColumnMapping("ts", "close"))
                  .get_historical("X");
            }).rfind("Failed to read CSV file: ", 0),
            0u);
  const auto latin = dir / "latin.csv";
  stelvo::test::write_file(latin, "ts,close,n\xe4me\n2024-01-02,1,x\n");
  const CSVDataProvider lp = make(latin.string(), {}, {}, ",", "latin-1");
  EXPECT_EQ(lp.get_historical("X").size(), 1u);
}

// A cell's UTC time must lie in the years 1 to 9999 and its offset within ±23:59, on the
// fast path (the usual ISO forms) and on the general one (here reached through a leading
// blank, which the fast path does not read): otherwise the cell is no time and its row is
// dropped like any other row whose time does not read.
TEST_F(CSVHistorical, TimesOutsideTheYearsOneTo9999AndOffsetsBeyond2359DoNotRead) {
  namespace csv = stelvo::data::csv_bars::detail;
  struct Case {
    std::string cell;
    O want;  // the UTC time text, or nothing when the cell does not read
  };
  const Case cases[] = {
      {"0000-06-15", {}},
      {"0000-06-15T10:00:00+05:00", {}},
      {"2024-01-02T10:00:00+99:99", {}},
      {"2024-01-02T10:00:00+24:00", {}},
      {"2024-01-02T10:00:00-23:60", {}},
      {"9999-12-31T23:00:00-05:00", {}},  // year 10000 in UTC
      {"0001-01-01T00:30:00+05:00", {}},  // year 0 in UTC
      // In-range neighbours.
      {"0001-01-01", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31", "9999-12-31T00:00:00+00:00"},
      {"2024-01-02T10:00:00+23:59", "2024-01-01T10:01:00+00:00"},
      {"2024-01-02T10:00:00-23:59", "2024-01-03T09:59:00+00:00"},
      {"9999-12-31T18:59:59-05:00", "9999-12-31T23:59:59+00:00"},
      {"0001-01-01T05:00:00+05:00", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999+00:00"},
  };
  std::string file = "ts,close\n";
  std::size_t good = 0;
  for (const auto& c : cases) {
    for (const std::string& cell : {c.cell, " " + c.cell}) {
      SCOPED_TRACE("'" + cell + "'");
      const auto t = csv::parse_utc_time(cell);
      ASSERT_EQ(t.has_value(), c.want.has_value());
      if (t) {
        EXPECT_EQ(csv::time_text(*t), *c.want);
      }
      file += cell + ",1\n";
      if (c.want) ++good;
    }
  }
  const CSVDataProvider p = make(write(file));
  EXPECT_EQ(p.get_historical("X").size(), good);
  csv::ReadNotes notes;
  csv::read_bar_columns(p, {"X"}, {}, {}, &notes);
  EXPECT_EQ(notes.per_symbol.at(0).bad_time.count, 2 * std::size(cases) - good);
  EXPECT_EQ(notes.per_symbol.at(0).bad_time.first, "0000-06-15");
  // A file of nothing but such cells has no valid time.
  EXPECT_EQ(error_of([&] {
              make(write("ts,close\n9999-12-31T23:00:00-05:00,1\n 0000-06-15,1\n")).get_historical("X");
            }),
            "No valid timestamps found in CSV after parsing");
}

// The notes of a reading: per symbol, the rows dropped for their time or their close, the
// volume cells that count as 0 and the times of day without an offset, each with its count
// and first cell; the earliest and latest times; the rows outside the bounds.
TEST_F(CSVHistorical, NotesCountWhatTheReadingPassedOverWithTheFirstCell) {
  namespace csv = stelvo::data::csv_bars::detail;
  const auto path = write(
      "date,symbol,close,volume\n"
      "2024-01-02T09:30:00,HBL,1,\"1,507,780\"\n"
      "15/01/2024,HBL,2,5\n"
      "2024-01-03T09:30:00+05:00,HBL,-,5\n"
      "2024-01-04,HBL,3,n/a\n"
      ",HBL,4,5\n"
      "2024-01-05 10:00,HBL,5,\n"
      "2024-01-06,UBL,6,6\n"
      "2024-01-07T00:00:00,UBL,7,7\n"
      "20240108T000000,UBL,8,8\n"
      "20240109T103000,UBL,9,9\n");
  const CSVDataProvider p = make(path);
  csv::ReadNotes notes;
  const auto got = csv::read_bar_columns(p, {"HBL", "UBL", "hbl"}, {}, {}, &notes);
  EXPECT_TRUE(notes.symbol_column);
  ASSERT_EQ(notes.per_symbol.size(), 3u);
  const auto& hbl = notes.per_symbol[0];
  EXPECT_EQ(hbl.bad_time.count, 2u);
  EXPECT_EQ(hbl.bad_time.first, "15/01/2024");
  EXPECT_EQ(hbl.bad_close.count, 1u);
  EXPECT_EQ(hbl.bad_close.first, "-");
  EXPECT_EQ(hbl.bad_volume.count, 2u);  // an empty cell is no number read as 0
  EXPECT_EQ(hbl.bad_volume.first, "1,507,780");
  EXPECT_EQ(hbl.naive_time.count, 2u);  // the date-only cell has no time of day
  EXPECT_EQ(hbl.naive_time.first, "2024-01-02T09:30:00");
  EXPECT_EQ(csv::time_text(*hbl.first), "2024-01-02T09:30:00+00:00");
  EXPECT_EQ(csv::time_text(*hbl.last), "2024-01-05T10:00:00+00:00");
  EXPECT_EQ(hbl.outside, 0u);
  EXPECT_EQ(notes.per_symbol[2].bad_time.count, 2u) << "the same rows for the same symbol";
  EXPECT_EQ(notes.per_symbol[1].bad_time.count, 0u);
  // Dates, and midnight written as a time, read as dates: only the general form's 10:30 counts.
  EXPECT_EQ(notes.per_symbol[1].naive_time.count, 1u);
  EXPECT_EQ(notes.per_symbol[1].naive_time.first, "20240109T103000");
  EXPECT_EQ(got[0].bars.size(), 3u);
  EXPECT_EQ(got[0].bars.volume[0], 0);

  // Bounds: the rows outside them are counted; times outside them still set the range.
  csv::read_bar_columns(p, {"UBL"}, "2024-01-07", {}, &notes);
  EXPECT_EQ(notes.per_symbol.at(0).outside, 1u);
  EXPECT_EQ(csv::time_text(*notes.per_symbol[0].last), "2024-01-09T10:30:00+00:00");
  EXPECT_EQ(csv::time_text(*notes.per_symbol[0].first), "2024-01-06T00:00:00+00:00");

  // Without notes the reader logs what get_historical logs, and nothing else.
  stelvo::test::LogCapture log("stelvo.data.csv_bars");
  csv::read_bar_columns(p, {"HBL"});
  EXPECT_EQ(log.lines().size(), 1u) << log.text();
  log.clear();
  csv::read_bar_columns(p, {"HBL"}, {}, {}, &notes);
  EXPECT_EQ(log.text(), "");
}

// The forms of a number written with a comma, which a backtest refuses for closes: grouping
// commas, or a decimal comma (with or without dots grouping); any other text is no such form.
TEST(CommaNumberForm, NamesGroupingCommasAndDecimalCommas) {
  namespace csv = stelvo::data::csv_bars::detail;
  struct Case {
    std::string text;
    std::optional<std::string_view> form;
  };
  const std::optional<std::string_view> grouping = "grouping commas", decimal = "a decimal comma";
  const Case cases[] = {
      {"1,163.79", grouping}, {"12,500", grouping},      {" -1,234,567.5 ", grouping},
      {"121,29", decimal},    {"1.163,79", decimal},     {"+0,5", decimal},
      {"1163.79", {}},        {"-", {}},                 {"", {}},
      {"1,2,3", {}},          {"12,34.5", {}},           {"1234,567.8", {}},
      {",5", {}},             {"5,", {}},                {"1,,000", {}},
      {"1,163.79 PKR", {}},   {"Rs 1,163.79", {}},       {"1.163.79", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csv::comma_number_form(c.text), c.form) << "'" << c.text << "'";
  }
  // Over generated prices: grouped with commas and a decimal point, or with dots and a
  // decimal comma, the form is named; written plainly, the number reads and names no form.
  std::uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t whole = next() % 100'000'000;
    const auto cents = static_cast<unsigned>(next() % 100);
    const std::string digits = std::to_string(whole);
    std::string with_commas, with_dots;
    for (std::size_t k = 0; k < digits.size(); ++k) {
      if (k > 0 && (digits.size() - k) % 3 == 0) {
        with_commas += ',';
        with_dots += '.';
      }
      with_commas += digits[k];
      with_dots += digits[k];
    }
    const std::string plain = fmt::format("{}.{:02}", digits, cents);
    SCOPED_TRACE(plain);
    ASSERT_TRUE(csv::read_number(plain));
    EXPECT_EQ(csv::comma_number_form(plain), std::nullopt);
    EXPECT_EQ(csv::comma_number_form(fmt::format("{}.{:02}", with_commas, cents)),
              whole >= 1000 ? grouping : std::nullopt);
    EXPECT_EQ(csv::comma_number_form(fmt::format("{},{:02}", with_dots, cents)), decimal);
  }
}

// What a backtest's reading counts of every cell: the open, high and low cells the close
// stood in for, per column with their lines; whether the first bar's open was one of them;
// with the account rule, rows equal to the header (left out, naming no symbol) and closes
// written with commas; and for a time column of numbers its earliest and latest cells.
TEST_F(CSVHistorical, NotesAccountForEveryCellWithItsLine) {
  namespace csv = stelvo::data::csv_bars::detail;
  const CSVDataProvider p = make(write(
      "date,symbol,open,high,low,close,volume\n"
      "2024-01-03,HBL,-,12,10,11,5\n"          // line 2
      "2024-01-02,HBL,0,12,,11,0\n"            // line 3: the earliest bar, a suspended day
      "date,symbol,open,high,low,close,volume\n"  // line 4: two files joined
      "2024-01-04,HBL,\"1,050.00\",n/a,10,11,5\n"  // line 5
      "2024-01-05,HBL,11,12,10,\"1,163.79\",5\n"   // line 6
      "2024-01-02,UBL,7,8,6,7,5\n"));
  const csv::ReadRules rules{.positive_prices = true, .account_every_cell = true};
  csv::ReadNotes notes;
  const auto got = csv::read_every_symbol(p, notes, {}, {}, rules);
  EXPECT_EQ(notes.symbols, (std::vector<std::string>{"HBL", "UBL"}));
  EXPECT_EQ(notes.header_rows.count, 1u);
  EXPECT_EQ(notes.header_rows.lines[0], 4u);
  EXPECT_EQ(notes.other_form_closes.count, 1u);
  EXPECT_EQ(notes.other_form_closes.first, "1,163.79");
  EXPECT_EQ(notes.other_form_closes.lines[0], 6u);
  const auto& hbl = notes.per_symbol.at(0);
  EXPECT_EQ(hbl.bad_open.count, 3u);
  EXPECT_EQ(hbl.bad_open.first, "-");
  EXPECT_EQ(hbl.bad_open.lines, (std::array<std::size_t, 3>{2, 3, 5}));
  EXPECT_EQ(hbl.bad_high.count, 1u);
  EXPECT_EQ(hbl.bad_high.lines[0], 5u);
  EXPECT_EQ(hbl.bad_low.count, 1u);
  EXPECT_EQ(hbl.bad_low.first, "");
  EXPECT_EQ(hbl.bad_low.lines[0], 3u);
  EXPECT_EQ(hbl.bad_volume.count, 0u) << "a volume of 0 reads";
  ASSERT_TRUE(hbl.first_open_stand_in);
  EXPECT_EQ(csv::time_text(hbl.first_open_stand_in->at), "2024-01-02T00:00:00+00:00");
  EXPECT_EQ(hbl.first_open_stand_in->cell, "0");
  EXPECT_EQ(hbl.first_open_stand_in->line, 3u);
  EXPECT_FALSE(notes.per_symbol.at(1).first_open_stand_in);
  // The figures stay: the close stands in.
  EXPECT_EQ(got[0].bars.open, (std::vector<double>{11, 11, 11}));
  EXPECT_FALSE(notes.earliest_time) << "ISO times have no plausibility range";

  // Without the rule the header row is a row of a symbol "SYMBOL", as get_historical reads it.
  csv::read_every_symbol(p, notes, {}, {}, {.positive_prices = true});
  EXPECT_EQ(notes.symbols, (std::vector<std::string>{"HBL", "SYMBOL", "UBL"}));
  EXPECT_EQ(notes.header_rows.count, 0u);
  EXPECT_EQ(notes.other_form_closes.count, 0u);

  // A time column of numbers: its earliest and latest cells, wherever they lie in the file.
  const CSVDataProvider numbers = make(write("ts,close\n1704240000,1\n1704153600,2\n1704326400,3\n"));
  csv::read_every_symbol(numbers, notes);
  ASSERT_TRUE(notes.earliest_time && notes.latest_time);
  EXPECT_EQ(notes.earliest_time->cell, "1704153600");
  EXPECT_EQ(notes.earliest_time->line, 3u);
  EXPECT_EQ(csv::time_text(notes.earliest_time->at), "2024-01-02T00:00:00+00:00");
  EXPECT_EQ(notes.latest_time->cell, "1704326400");
  EXPECT_EQ(notes.latest_time->line, 4u);
}

TEST_F(CSVHistorical, EverySymbolOfTheFileInTheOrderOfItsFirstRow) {
  namespace csv = stelvo::data::csv_bars::detail;
  const CSVDataProvider p = make(write(
      "date,symbol,close\n"
      "2024-01-02,ubl,1\n"
      "2024-01-02,HBL ,2\n"
      "2024-01-02,,9\n"
      "2024-01-03,UBL,3\n"
      "2024-01-03,OGDC,4\n"));
  csv::ReadNotes notes;
  const auto got = csv::read_every_symbol(p, notes);
  EXPECT_TRUE(notes.symbol_column);
  EXPECT_EQ(notes.symbols, (std::vector<std::string>{"UBL", "HBL", "OGDC"}));
  ASSERT_EQ(got.size(), 3u);
  // Each is what a request by that name gives.
  const auto asked = csv::read_bar_columns(p, notes.symbols);
  for (std::size_t k = 0; k < got.size(); ++k) {
    ASSERT_FALSE(got[k].error);
    EXPECT_EQ(got[k].bars.close, asked[k].bars.close) << notes.symbols[k];
  }
  EXPECT_EQ(got[0].bars.close, (std::vector<double>{1, 3}));

  // A file without a symbol column is one series, named "" here.
  const CSVDataProvider one = make(write("date,close\n2024-01-02,1\n2024-01-03,2\n"));
  const auto series = csv::read_every_symbol(one, notes, "2024-01-03");
  EXPECT_FALSE(notes.symbol_column);
  EXPECT_EQ(notes.symbols, std::vector<std::string>{""});
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].bars.close, std::vector<double>{2});
  EXPECT_EQ(notes.per_symbol.at(0).outside, 1u);
}

// With the rule on and no symbol column, the reading judges every unread column over the
// whole file, on the rows whose time reads; the notes name those that name series.
TEST_F(CSVHistorical, ColumnsThatNameSeriesAreFoundOverTheWholeFile) {
  namespace csv = stelvo::data::csv_bars::detail;
  std::string text = "Time,Scrip,Price,Volume,Per,Side\n";
  for (int i = 0; i < 40; ++i) {
    // Symbol blocks: HBL only in the last rows, at minutes OGDC's rows hold too.
    const int minute = i < 38 ? i : i - 38;
    text += fmt::format("2024-01-02T09:{:02}:00+05:00,{},{},{},D,{}\n", minute, i < 38 ? "OGDC" : "HBL",
                        100 + i, 1000 + i, i % 2 == 0 ? "BUY" : "SELL");
  }
  // A row whose time does not read is not judged.
  text += "n/a,PSO,1,1,D,BUY\n";
  const CSVDataProvider p = make(write(text));
  const csv::ReadRules judged{.positive_prices = true, .judge_series_columns = true};
  csv::ReadNotes notes;
  csv::read_every_symbol(p, notes, {}, {}, judged);
  ASSERT_EQ(notes.series_columns.size(), 2u);
  EXPECT_EQ(notes.series_columns[0].column, "Scrip");
  EXPECT_EQ(notes.series_columns[0].values, (std::vector<std::string>{"OGDC", "HBL"}));
  EXPECT_EQ(notes.series_columns[1].column, "Side");
  csv::read_bar_columns(p, {"OGDC"}, {}, {}, &notes, judged);
  EXPECT_EQ(notes.series_columns.size(), 2u) << "asked for a symbol, the same columns";

  // The rule off, or a symbol column mapped: nothing judged.
  csv::read_every_symbol(p, notes);
  EXPECT_TRUE(notes.series_columns.empty());
  const CSVDataProvider mapped = make(
      p.csv_path().string(), CSVColumnMapping("Time", "Price", {}, {}, {}, {}, "Volume", "Scrip"));
  csv::read_every_symbol(mapped, notes, {}, {}, judged);
  EXPECT_TRUE(notes.series_columns.empty());
  // A column read is never judged: the side read as the volume.
  const CSVDataProvider side = make(
      p.csv_path().string(), CSVColumnMapping("Time", "Price", {}, {}, {}, {}, "Side"));
  csv::read_every_symbol(side, notes, {}, {}, judged);
  ASSERT_EQ(notes.series_columns.size(), 1u);
  EXPECT_EQ(notes.series_columns[0].column, "Scrip");
}

// A file larger than the reader's release step (8 MiB): the pages let go behind the reader
// take nothing from the bars.
TEST_F(CSVHistorical, ALargeFileReadsWhole) {
  std::string text = "timestamp,symbol,close,volume\n";
  constexpr int kRows = 300'000;
  const auto first = stelvo::common::datetime::Instant{date::sys_days{date::year{2024} / 1 / 2}};
  for (int i = 0; i < kRows; ++i) {
    const auto t = first + std::chrono::minutes(i);
    text += fmt::format("{},{},{}.25,{}\n",
                        date::format("%FT%T+00:00", std::chrono::floor<std::chrono::seconds>(t)),
                        i % 2 == 0 ? "AAA" : "BBB", i, 1000 + i);
  }
  ASSERT_GT(text.size(), std::size_t{9} << 20);
  const CSVDataProvider p(write(text));
  const auto got = stelvo::data::csv_bars::detail::read_bar_columns(p, {"AAA", "BBB"});
  for (int s = 0; s < 2; ++s) {
    ASSERT_FALSE(got[s].error);
    const auto& b = got[s].bars;
    ASSERT_EQ(b.size(), std::size_t{kRows / 2});
    for (std::size_t k = 0; k < b.size(); ++k) {
      const int i = static_cast<int>(2 * k) + s;
      ASSERT_EQ(b.close[k], i + 0.25) << k;
      ASSERT_EQ(b.volume[k], 1000 + i) << k;
      ASSERT_EQ(b.at[k], first + std::chrono::minutes(i)) << k;
    }
  }
}


// A deterministic generator (splitmix64) of numbers below n, for the generated files below.
struct Generator {
  std::uint64_t state;
  std::uint64_t operator()(std::uint64_t n) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return (z ^ (z >> 31)) % n;
  }
};

// `whole` written with its digits grouped in threes by `group` ("1.281.400").
std::string grouped(std::uint64_t whole, char group) {
  const std::string digits = std::to_string(whole);
  std::string out;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0) out += group;
    out += digits[k];
  }
  return out;
}

TEST(NumberForms, TheFormACellShowsAndACellReadInAForm) {
  namespace csv = stelvo::data::csv_bars::detail;
  using F = csv::NumberForm;
  struct Case {
    std::string cell;
    F shown;                  // shown_form
    std::optional<double> plain, commas, dots;  // read_in_form in each form
  };
  const Case cases[] = {
      {"1,281,400", F::comma_groups, {}, 1281400, {}},
      {"1.281.400", F::dot_groups, {}, {}, 1281400},
      {"-1,281,400.5", F::comma_groups, {}, -1281400.5, {}},
      {"1.281.400,5", F::dot_groups, {}, {}, 1281400.5},
      {" 12,345,678 ", F::comma_groups, {}, 12345678, {}},
      // One separator shows no form: it may as well mark decimals.
      {"694,800", F::plain, {}, 694800, 694.8},
      {"694.800", F::plain, 694.8, 694.8, 694800},
      {"694.8", F::plain, 694.8, 694.8, {}},
      {"694,8", F::plain, {}, {}, 694.8},
      {"12", F::plain, 12, 12, 12},
      // Groups not of three, a first group of four, marks mixed: no form, and no reading.
      {"12,81,400", F::plain, {}, {}, {}},
      {"1281,400,000", F::plain, {}, {}, {}},
      {"1,281.400.5", F::plain, {}, {}, {}},
      {"1,,281", F::plain, {}, {}, {}},
      {"1,281,", F::plain, {}, {}, {}},
      {"-", F::plain, {}, {}, {}},
      {"", F::plain, {}, {}, {}},
      {"1.2M", F::plain, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(csv::shown_form(c.cell), c.shown);
    EXPECT_EQ(csv::read_in_form(c.cell, F::plain), c.plain);
    EXPECT_EQ(csv::read_in_form(c.cell, F::comma_groups), c.commas);
    EXPECT_EQ(csv::read_in_form(c.cell, F::dot_groups), c.dots);
  }
  // Closes written for another locale are named; a single dot is a decimal point.
  EXPECT_EQ(csv::close_number_form("1.163.790"), "grouping dots");
  EXPECT_EQ(csv::close_number_form("1,163.79"), "grouping commas");
  EXPECT_EQ(csv::close_number_form("1.163,79"), "a decimal comma");
  EXPECT_EQ(csv::close_number_form("1.163"), std::nullopt);
  EXPECT_EQ(csv::close_number_form("n/a"), std::nullopt);
}

// A volume column whose cells of one '.' and three digits stand beside cells of digits
// alone is read with its digits grouped by '.'; one where every cell that reads is of the
// former kind is read plainly and noted; prices are never inferred so.
TEST_F(CSVHistorical, DotsThatGroupThousandsOfVolumesBelowAMillion) {
  namespace csv = stelvo::data::csv_bars::detail;
  using F = csv::NumberForm;
  struct Case {
    std::string name;
    std::vector<std::string> volumes;  // the column's cells, one per day
    F form;                            // the form the column is read in
    std::vector<double> read;          // the volumes of the bars
    std::vector<std::string> noted;    // with the plain form: the first cells noted
    std::string beside = {};           // with the dot form: the cell of digits alone
  };
  const Case cases[] = {
      {"digits alone first", {"900", "56.800", "694.800"}, F::dot_groups, {900, 56800, 694800}, {}, "900"},
      {"digits alone last", {"56.800", "694.800", "900"}, F::dot_groups, {56800, 694800, 900}, {}, "900"},
      {"a two-dot cell with them", {"56.800", "1.281.400", "900"}, F::dot_groups, {56800, 1281400, 900}, {}},
      {"every cell one dot and three digits", {"497.000", "709.000", "626.500", "730.000"}, F::plain,
       {497, 709, 626.5, 730}, {"497.000", "709.000", "626.500"}},
      {"decimals of one digit beside them: plain, nothing noted", {"497.000", "709.5", "626.500"},
       F::plain, {497, 709.5, 626.5}, {}},
      {"four digits before the dot: no grouping", {"900", "1234.500"}, F::plain, {900, 1234.5}, {}},
      {"two digits after the dot", {"900", "56.80"}, F::plain, {900, 56.8}, {}},
      {"plain integers", {"900", "56800"}, F::plain, {900, 56800}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "date,open,close,volume\n";
    for (std::size_t i = 0; i < c.volumes.size(); ++i) {
      // The opens look as grouped as the volumes, yet prices are read plainly.
      text += fmt::format("2024-01-{:02},{},50,{}\n", 1 + i, i == 0 ? "49" : "49.500", c.volumes[i]);
    }
    const CSVDataProvider p(write(text));
    csv::ReadNotes notes;
    const auto got = csv::read_every_symbol(p, notes, {}, {}, {.positive_prices = true, .account_every_cell = true});
    ASSERT_FALSE(got[0].error);
    EXPECT_EQ(got[0].bars.volume, c.read);
    EXPECT_EQ(got[0].bars.open[1], 49.5);
    ASSERT_EQ(notes.column_forms.size(), c.form == F::plain ? 0u : 1u);
    if (c.form != F::plain) {
      EXPECT_EQ(notes.column_forms[0].form, c.form);
      EXPECT_FALSE(notes.column_forms[0].unread);
      EXPECT_EQ(notes.column_forms[0].beside, c.beside);
    }
    ASSERT_EQ(notes.dot_three_volumes.has_value(), !c.noted.empty());
    if (!c.noted.empty()) {
      EXPECT_EQ(notes.dot_three_volumes->column, "volume");
      EXPECT_EQ(notes.dot_three_volumes->cells, c.noted);
      EXPECT_EQ(notes.dot_three_volumes->lines, (std::vector<std::size_t>{2, 3, 4}));
    }
    // get_historical reads every cell plainly.
    const auto records = p.get_historical("X");
    EXPECT_EQ(records[1].volume, csv::read_number(c.volumes[1]).value_or(0.0));
  }
}

// Property: an open or volume column is read in one number form. Generated columns are
// written plainly, with "," groups or with "." groups, sometimes with cells of another
// form among them, blanks and dashes. Whatever the column, every bar's value is that
// cell read in one form, the form a grouped cell shows when one does; or, when a cell
// holds a number of another form, the column is left unread and the close (or 0) stands in
// for every cell.
TEST_F(CSVHistorical, EachPriceAndVolumeColumnIsReadInOneForm) {
  namespace csv = stelvo::data::csv_bars::detail;
  using F = csv::NumberForm;
  Generator next{17};
  int grouped_read = 0, left_unread = 0, plain_read = 0;
  for (int round = 0; round < 300; ++round) {
    const F written = static_cast<F>(next(3));
    const std::size_t rows = 2 + next(40);
    std::vector<std::string> opens, volumes;
    std::string text = "date,open,close,volume\n";
    const auto write_in = [&](std::uint64_t whole, F form) {
      if (form == F::plain) return std::to_string(whole);
      return grouped(whole, form == F::comma_groups ? ',' : '.');
    };
    for (std::size_t r = 0; r < rows; ++r) {
      // Small numbers too, which look the same in every form.
      const std::uint64_t volume = next(4) == 0 ? next(1000) : next(5'000'000);
      const std::uint64_t open = 100 + next(2000);
      std::string v = write_in(volume, written), o = write_in(open, written);
      const auto odd = next(30);
      if (odd == 0) v = fmt::format("{}.{}", next(1000), 1 + next(9));  // a decimal of another form
      if (odd == 1) v = write_in(volume, static_cast<F>((static_cast<int>(written) + 1) % 3));
      if (odd == 2) v = "-";
      if (odd == 3) o = fmt::format("{},{:02}", open, next(100));  // a decimal comma
      if (odd == 4) o = "";
      opens.push_back(o);
      volumes.push_back(v);
      const auto quote = [](const std::string& c) {
        return c.find(',') == std::string::npos ? c : "\"" + c + "\"";
      };
      text += fmt::format("2024-01-{:02},{},50,{}\n", 1 + r % 28, quote(o), quote(v));
    }
    const CSVDataProvider p(write(text));
    csv::ReadNotes notes;
    const auto got = csv::read_every_symbol(
        p, notes, {}, {}, {.positive_prices = true, .account_every_cell = true});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_FALSE(got[0].error);
    // The bars in file order (the times repeat after 28 rows; the sort keeps file order
    // within a time): bar i is the row that sorts to it.
    std::vector<std::size_t> order(rows);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return a % 28 < b % 28; });
    const auto& b = got[0].bars;
    ASSERT_EQ(b.size(), rows);
    for (const auto& [name, cells, values, fallback] :
         {std::tuple{std::string("open"), &opens, &b.open, 50.0},
          std::tuple{std::string("volume"), &volumes, &b.volume, 0.0}}) {
      SCOPED_TRACE(fmt::format("round {} {}: {}", round, name, fmt::join(*cells, " ")));
      const auto note = std::find_if(notes.column_forms.begin(), notes.column_forms.end(),
                                     [&](const auto& f) { return f.column == name; });
      // A cell that shows a form by itself; in the volume column, also a cell of digits
      // alone beside one of one to three digits, '.', and three digits, whichever comes
      // first in file order.
      F shown = F::plain;
      bool digits_alone = false, dot_three = false;
      const auto all_digits = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      };
      for (const auto& c : *cells) {
        if (csv::shown_form(c) != F::plain) {
          shown = csv::shown_form(c);
          break;
        }
        if (name != "volume") continue;
        digits_alone = digits_alone || all_digits(c);
        const std::size_t dot = c.find('.');
        dot_three = dot_three || (dot != std::string::npos && dot <= 3 && all_digits(c.substr(0, dot)) &&
                                  c.size() == dot + 4 && all_digits(c.substr(dot + 1)));
        if (digits_alone && dot_three) {
          shown = F::dot_groups;
          break;
        }
      }
      const F form = note == notes.column_forms.end() ? F::plain : note->form;
      EXPECT_EQ(form, shown);
      if (note != notes.column_forms.end() && note->unread) {
        ++left_unread;
        for (std::size_t i = 0; i < rows; ++i) ASSERT_EQ((*values)[i], fallback) << i;
        EXPECT_TRUE(std::find(notes.unread_columns().begin(), notes.unread_columns().end(), name) !=
                    notes.unread_columns().end());
        continue;
      }
      form == F::plain ? ++plain_read : ++grouped_read;
      for (std::size_t i = 0; i < rows; ++i) {
        const std::string& cell = (*cells)[order[i]];
        const auto x = csv::read_in_form(cell, form);
        const double want = x && std::isfinite(*x) && (name == "open" ? *x > 0 : *x >= 0) ? *x : fallback;
        ASSERT_EQ((*values)[i], want) << "bar " << i << " cell '" << cell << "'";
        // Never two forms: a cell that reads only in another form reads in none here.
        if (!x && form != F::plain) {
          EXPECT_FALSE(csv::read_number(cell) || csv::shown_form(cell) != F::plain) << cell;
        }
      }
    }
  }
  // Every outcome was generated often.
  EXPECT_GT(grouped_read, 60);
  EXPECT_GT(left_unread, 30);
  EXPECT_GT(plain_read, 60);
}

TEST(ColumnPlan, EveryColumnPlaysARoleOrIsUnread) {
  namespace csv = stelvo::data::csv_bars::detail;
  using R = csv::ColumnRole;
  const std::vector<std::string> columns = {"Date", "Symbol", "Open", "High", "Low", "Close",
                                            "Adj Close", "Volume", "Dividends"};
  const auto plan = csv::column_plan(
      columns, CSVColumnMapping("Date", "Close", "Open", "High", "Low", "Close", "Volume", "Symbol"));
  EXPECT_EQ(plan.roles, (std::vector<R>{R::time, R::symbol, R::open, R::high, R::low, R::close,
                                        R::unread, R::volume, R::unread}));
  EXPECT_EQ(plan.unread(), (std::vector<std::size_t>{6, 8}));
  EXPECT_EQ(plan.close, 5);
  EXPECT_EQ(plan.close_name, "Close");
  // A price beside a close is not read; without either the open gives the closes; a close
  // named but absent reads nothing.
  const auto both = csv::column_plan(columns, CSVColumnMapping("Date", "Adj Close", {}, {}, {}, "Close"));
  EXPECT_EQ(both.roles[6], R::unread);
  EXPECT_EQ(both.close, 5);
  const auto from_open = csv::column_plan(columns, CSVColumnMapping("Date", {}, "Open"));
  EXPECT_EQ(from_open.close, 2);
  EXPECT_EQ(from_open.close_name, "Open");
  EXPECT_FALSE(from_open.close_named);
  EXPECT_EQ(from_open.roles[2], R::open);
  const auto missing = csv::column_plan(columns, CSVColumnMapping("Date", {}, {}, {}, {}, "Last"));
  EXPECT_EQ(missing.close, -1);
  EXPECT_TRUE(missing.close_named);
  EXPECT_EQ(missing.unread().size(), columns.size() - 1);
}

// Property: the rows a run leaves out for repeating a time of their symbol are counted with
// the lines of the first three, each a duplicate of the row kept (the first of its time in
// file order) or a row with other values, whatever the file's order. Checked against a plain
// count over generated files, in time order, in blocks out of order, and shuffled.
TEST_F(CSVHistorical, RepeatedTimesAreCountedWithTheirLines) {
  namespace csv = stelvo::data::csv_bars::detail;
  Generator next{99};
  int with_both = 0;
  for (int round = 0; round < 200; ++round) {
    struct Row {
      int day;
      double close;
      std::size_t line;
    };
    std::vector<Row> rows;
    const int days = 1 + static_cast<int>(next(12));
    for (int d = 0; d < days; ++d) {
      const double close = 100 + d;
      rows.push_back({d, close, 0});
      for (auto extra = next(4); extra-- > 1;) rows.push_back({d, next(2) == 0 ? close : close + 0.5, 0});
    }
    const auto shape = next(3);  // 0: in time order, 1: two blocks swapped, 2: shuffled
    if (shape == 1) {
      std::rotate(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(next(rows.size())), rows.end());
    } else if (shape == 2) {
      for (std::size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[next(i)]);
    }
    std::string text = "date,symbol,close\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].line = i + 2;
      text += fmt::format("2024-03-{:02},HBL,{}\n", 1 + rows[i].day, rows[i].close);
    }
    // The plain count: per day, the first row kept, the later ones in file order.
    csv::CellTally duplicates, others;
    std::map<int, double> kept;
    for (const auto& r : rows) {
      const auto [it, first] = kept.emplace(r.day, r.close);
      if (first) continue;
      (it->second == r.close ? duplicates : others).add("", r.line);
    }
    const CSVDataProvider p(write(text));
    csv::ReadNotes notes;
    csv::read_every_symbol(p, notes, {}, {}, {.positive_prices = true, .account_every_cell = true});
    const auto& repeated = notes.per_symbol.at(0).repeated;
    SCOPED_TRACE(fmt::format("round {}:\n{}", round, text));
    EXPECT_EQ(repeated.duplicates.count, duplicates.count);
    EXPECT_EQ(repeated.duplicates.lines, duplicates.lines);
    EXPECT_EQ(repeated.others.count, others.count);
    EXPECT_EQ(repeated.others.lines, others.lines);
    with_both += duplicates.count > 0 && others.count > 0;
  }
  EXPECT_GT(with_both, 20);
  // get_historical keeps every row, and counts none.
  const CSVDataProvider p = make(write("date,close\n2024-01-02,1\n2024-01-02,2\n"));
  EXPECT_EQ(p.get_historical("X").size(), 2u);
}

// The backtest road reads a second header of two joined files, each starting with a
// byte-order mark, as a header; get_historical reads the mark as part of the row, as
// before. A line with more fields than the header names the likely cause on that road.
TEST_F(CSVHistorical, JoinedFilesMarksAndLinesWithFieldsTooMany) {
  namespace csv = stelvo::data::csv_bars::detail;
  const std::string bom = "\xEF\xBB\xBF";
  const CSVDataProvider joined = make(write(bom + "date,symbol,close\n2024-01-02,HBL,1\n" + bom +
                                            "date,symbol,close\n2024-01-03,HBL,2\n"));
  csv::ReadNotes notes;
  csv::read_every_symbol(joined, notes, {}, {}, {.account_every_cell = true});
  EXPECT_EQ(notes.symbols, (std::vector<std::string>{"HBL"}));
  EXPECT_EQ(notes.header_rows.count, 1u);
  EXPECT_EQ(notes.header_rows.lines[0], 3u);
  csv::read_every_symbol(joined, notes);
  EXPECT_EQ(notes.symbols, (std::vector<std::string>{"HBL", "SYMBOL"}));

  const struct {
    std::string line;
    std::string cause;
  } cases[] = {
      {"2024-01-02,100,101,99,100,694,800", " Likely a value holds the separator ',' unquoted: "
                                            "'694,800' is read as 2 cells."},
      {"2024-01-02,100,101,99,100,1,281,400", " Likely a value holds the separator ',' unquoted: "
                                              "'1,281,400' is read as 3 cells."},
      {"2024-01-02,100,101,99,100,5,", " The line ends with a separator ',' after its last value"},
      {"2024-01-02,100,101,99,100,5,,", " The line ends with 2 separators ','"},
      {"2024-01-02,100.5,101.5,99.5,100.5,5,x", " Likely a value holds the separator ',' unquoted (quote "
                                        "such values), or the line ends with separators"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const CSVDataProvider p(write("date,open,high,low,close,volume\n" + c.line + "\n"));
    const std::string plain = error_of([&] { p.get_historical("X"); });
    EXPECT_EQ(plain.substr(0, plain.find(", saw")), "Failed to read CSV file: Expected 6 fields in line 2");
    EXPECT_EQ(plain.find("Likely"), std::string::npos);
    EXPECT_EQ(plain.find("separator"), std::string::npos);
    const std::string told = error_of([&] {
      csv::ReadNotes n;
      csv::read_every_symbol(p, n, {}, {}, {.account_every_cell = true});
    });
    EXPECT_EQ(told.substr(0, plain.size() + 1), plain + ".");
    EXPECT_NE(told.find(c.cause), std::string::npos) << told;
  }
}

// get_historical reads the files of the backtest road's new rules as before: digit groups
// are no number (the volume 0.0) and one dot is a decimal point, no open column gives the
// close, a repeated time keeps both rows, a header below title lines is not found.
TEST_F(CSVHistorical, GetHistoricalReadsTheNewFixturesAsBefore) {
  const CSVDataProvider dots = make(write(
      "Date,Open,High,Low,Close,Volume\n"
      "2024-01-02,10,11,9,10,694.800\n"
      "2024-01-03,10,11,9,10,1.281.400\n"
      "2024-01-03,10,11,9,12,500.000\n"));
  const auto records = dots.get_historical("X");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].volume, 694.8);
  EXPECT_EQ(records[1].volume, 0.0);
  EXPECT_EQ(records[2].volume, 500.0);
  EXPECT_EQ(records[2].close, 12.0);
  const CSVDataProvider no_open = make(write("Date,High,Low,Close,Volume\n2024-01-02,11,9,10,5\n"));
  EXPECT_EQ(no_open.get_historical("X").at(0).open, 10.0);
  write("OGDC Historical Data\n\nDate,Open,High,Low,Close,Volume\n2024-01-02,10,11,9,10,5\n");
  EXPECT_EQ(error_of([&] { CSVDataProvider p((dir / "bars.csv").string()); }),
            "Could not auto-detect timestamp column. Found columns: ['OGDC Historical Data']. "
            "Please specify column_mapping manually.");
  // A finance library's three header lines, read with the time column its first line names.
  const CSVDataProvider three = make(
      write("Price,Close,High,Low,Open,Volume\nTicker,OGDC.KA,OGDC.KA,OGDC.KA,OGDC.KA,OGDC.KA\n"
            "Date,,,,,\n2024-01-02,10,11,9,10.5,5\n"),
      CSVColumnMapping("Price", {}, "Open", "High", "Low", "Close", "Volume"));
  const auto bars = three.get_historical("OGDC");
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].open, 10.5);
  EXPECT_EQ(bars[0].date, "2024-01-02");
}

}  // namespace
