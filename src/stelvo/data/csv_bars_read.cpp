// CSVDataProvider::get_historical: one symbol's bars from the whole file.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/csv_bars.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::csv_bars {

namespace {

using common::datetime::DateTime;
using common::datetime::Instant;
using platform::errors::DataProviderError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::shared_ptr<spdlog::logger> logger() {
  return common::logging::module_logger("stelvo.data.csv_bars");
}

bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
int num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The common ISO forms without the general parser: "YYYY-MM-DD", then "T" or a blank,
// "HH:MM", optional ":SS" and a fraction, optional "Z" or "+HH:MM". Anything else goes to
// DateTime's reader. A naive time is read as UTC.
}  // namespace

std::optional<Instant> detail::parse_utc_instant(std::string_view raw) {
  const std::string_view s = raw;
  if (digits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' &&
      digits(s, 8, 2)) {
    const date::year_month_day ymd{date::year{num(s, 0, 4)},
                                   date::month{static_cast<unsigned>(num(s, 5, 2))},
                                   date::day{static_cast<unsigned>(num(s, 8, 2))}};
    if (ymd.ok()) {
      Instant t{date::sys_days{ymd}};
      std::size_t i = 10;
      bool ok = true;
      if (i < s.size() && (s[i] == 'T' || s[i] == ' ') && digits(s, i + 1, 2) &&
          i + 3 < s.size() && s[i + 3] == ':' && digits(s, i + 4, 2)) {
        const int hh = num(s, i + 1, 2), mm = num(s, i + 4, 2);
        ok = hh < 24 && mm < 60;
        t += std::chrono::hours(hh) + std::chrono::minutes(mm);
        i += 6;
        if (i < s.size() && s[i] == ':' && digits(s, i + 1, 2)) {
          const int ss = num(s, i + 1, 2);
          ok = ok && ss < 60;
          t += std::chrono::seconds(ss);
          i += 3;
          if (i < s.size() && s[i] == '.') {
            std::size_t j = i + 1;
            std::int64_t micros = 0;
            int count = 0;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
              if (count < 6) micros = micros * 10 + (s[j] - '0');
              ++count;
              ++j;
            }
            ok = ok && count > 0;
            for (int k = count; k < 6; ++k) micros *= 10;
            t += std::chrono::microseconds(micros);
            i = j;
          }
        }
        if (i < s.size() && s[i] == 'Z') {
          ++i;
        } else if (i < s.size() && (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2) &&
                   i + 3 < s.size() && s[i + 3] == ':' && digits(s, i + 4, 2)) {
          const auto offset =
              std::chrono::hours(num(s, i + 1, 2)) + std::chrono::minutes(num(s, i + 4, 2));
          t -= s[i] == '+' ? offset : -offset;
          i += 6;
        }
        if (ok && i == s.size()) return t;
      } else if (i == s.size()) {
        return t;
      }
    }
  }
  const auto parsed = DateTime::try_parse(common::text::strip(raw));
  if (!parsed) return std::nullopt;
  if (parsed->is_aware()) return parsed->instant();
  return Instant{parsed->local().time_since_epoch()};
}

Instant detail::epoch_time(double v) {
  const double a = std::fabs(v);
  double micros = 0.0;
  if (a < 1e11) {
    micros = v * 1e6;
  } else if (a < 1e14) {
    micros = v * 1e3;
  } else if (a < 1e17) {
    micros = v;
  } else {
    micros = v / 1e3;
  }
  return Instant{std::chrono::microseconds(static_cast<std::int64_t>(std::llround(micros)))};
}

namespace {

std::string time_text(Instant t) {
  const auto day = std::chrono::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const auto tod = t - day;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(tod).count();
  const auto secs = us / 1'000'000;
  const auto frac = us % 1'000'000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (frac != 0) out += fmt::format(".{:06}", frac);
  out += "+00:00";
  return out;
}

struct Bound {
  std::optional<Instant> at;
  std::string shown = "None";
};

Bound read_bound(const std::optional<std::string>& text) {
  Bound b;
  if (!text || text->empty()) return b;
  const DateTime t = DateTime::fromisoformat(*text);  // throws for text that is no date
  b.at = t.is_aware() ? t.instant() : Instant{t.local().time_since_epoch()};
  b.shown = text->size() == 10 ? *text : t.isoformat(' ');
  return b;
}

}  // namespace

std::vector<CSVBarRecord> CSVDataProvider::get_historical(
    const std::string& symbol, const std::optional<std::string>& start_date,
    const std::optional<std::string>& end_date, const std::string& /*interval*/) const {
  // 1. Read the whole file.
  std::string text;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  try {
    text = detail::read_decoded(csv_path_, encoding_);
    if (std::string_view(text).starts_with(kBom)) text.erase(0, kBom.size());
    detail::RecordReader reader(text, delimiter_);
    if (!reader.next(columns)) throw std::runtime_error("No columns to parse from file");
    std::vector<std::string> cells;
    while (reader.next(cells)) {
      if (cells.empty()) continue;  // blank line
      if (cells.size() > columns.size()) {
        throw std::runtime_error(fmt::format("Expected {} fields, saw {}", columns.size(),
                                             cells.size()));
      }
      rows.push_back(cells);
    }
  } catch (const std::exception& e) {
    throw DataProviderError(std::string("Failed to read CSV file: ") + e.what());
  }
  // Column names: empty ones are "Unnamed: <position>", repeats get ".1", ".2", ...
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].empty()) columns[i] = fmt::format("Unnamed: {}", i);
    int repeat = 0;
    for (std::size_t k = 0; k < i; ++k) {
      if (columns[k] == columns[i]) ++repeat;
    }
    if (repeat > 0) columns[i] = fmt::format("{}.{}", columns[i], repeat);
  }
  // 2.
  if (rows.empty()) throw DataProviderError("CSV file is empty: " + csv_path_.string());
  const auto column_index = [&](const std::optional<std::string>& name) -> std::ptrdiff_t {
    if (!name || name->empty()) return -1;
    const auto it = std::find(columns.begin(), columns.end(), *name);
    return it == columns.end() ? -1 : it - columns.begin();
  };
  const auto cell = [](const std::vector<std::string>& row, std::ptrdiff_t i) -> std::string_view {
    return i < 0 || static_cast<std::size_t>(i) >= row.size() ? std::string_view{}
                                                               : std::string_view(row[i]);
  };

  // 3. Symbol.
  std::vector<std::size_t> keep(rows.size());
  std::iota(keep.begin(), keep.end(), std::size_t{0});
  const std::ptrdiff_t symbol_col = column_index(column_mapping_.symbol);
  if (symbol_col >= 0) {
    bool any_text = false;
    for (const auto& row : rows) {
      const auto v = cell(row, symbol_col);
      if (!v.empty() && !detail::read_number(v)) {
        any_text = true;
        break;
      }
    }
    if (!any_text) {
      throw platform::errors::TypeError(fmt::format(
          "The symbol column '{}' of {} holds no text, so no row can match symbol {}.",
          *column_mapping_.symbol, csv_path_.string(), common::text::quoted(symbol)));
    }
    const std::string wanted = common::text::upper(symbol);
    keep.clear();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto v = cell(rows[r], symbol_col);
      if (v.empty()) continue;
      if (common::text::strip(common::text::upper(v)) == wanted) keep.push_back(r);
    }
    if (keep.empty()) throw DataProviderError("No data found for symbol " + symbol + " in CSV");
  } else if (symbol_) {
    if (common::text::upper(symbol) != *symbol_) {
      throw DataProviderError("CSV file is configured for symbol " + *symbol_ + ", but " +
                              symbol +
                              " was requested. Either provide a CSV with symbol column, or use "
                              "separate CSV files per symbol.");
    }
  }

  // 4. Timestamp column.
  const std::ptrdiff_t ts_col = column_index(column_mapping_.timestamp);
  if (ts_col < 0) {
    throw DataProviderError("Timestamp column '" + column_mapping_.timestamp +
                            "' not found in CSV. Available columns: " +
                            common::text::quoted_list(columns));
  }

  // 5. Parse the times. A column of plain numbers is read as epoch counts.
  bool numeric = false;
  for (const auto& row : rows) {
    const auto v = cell(row, ts_col);
    if (v.empty()) continue;
    if (!detail::read_number(v)) {
      numeric = false;
      break;
    }
    numeric = true;
  }
  std::vector<std::pair<std::size_t, Instant>> timed;
  timed.reserve(keep.size());
  for (const std::size_t r : keep) {
    const auto v = cell(rows[r], ts_col);
    if (v.empty()) continue;
    if (numeric) {
      const double x = *detail::read_number(v);
      if (std::isfinite(x)) timed.emplace_back(r, detail::epoch_time(x));
    } else if (const auto t = detail::parse_utc_instant(v)) {
      timed.emplace_back(r, *t);
    }
  }
  if (timed.empty()) throw DataProviderError("No valid timestamps found in CSV after parsing");

  // 6. Date range, compared as UTC instants (a naive time or bound is read as UTC).
  const Bound lo = read_bound(start_date);
  const Bound hi = read_bound(end_date);
  if (lo.at || hi.at) {
    std::erase_if(timed, [&](const auto& rt) {
      return (lo.at && rt.second < *lo.at) || (hi.at && rt.second > *hi.at);
    });
    if (timed.empty()) {
      throw DataProviderError("No data found in date range " + lo.shown + " to " + hi.shown);
    }
  }

  // 7. Close source.
  std::ptrdiff_t close_col = -1;
  const std::optional<std::string>* named_close = nullptr;
  if (column_mapping_.close && !column_mapping_.close->empty()) {
    named_close = &column_mapping_.close;
  } else if (column_mapping_.price && !column_mapping_.price->empty()) {
    named_close = &column_mapping_.price;
  }
  if (named_close != nullptr) {
    close_col = column_index(*named_close);
    if (close_col < 0) {
      throw DataProviderError("Close column '" + **named_close +
                              "' not found in CSV. Available columns: " +
                              common::text::quoted_list(columns));
    }
  } else {
    for (const auto* name : {&column_mapping_.open, &column_mapping_.high, &column_mapping_.low}) {
      close_col = column_index(*name);
      if (close_col >= 0) break;
    }
    if (close_col < 0) throw DataProviderError("No price column available");
  }

  // 8. Records.
  const std::ptrdiff_t open_col = column_index(column_mapping_.open);
  const std::ptrdiff_t high_col = column_index(column_mapping_.high);
  const std::ptrdiff_t low_col = column_index(column_mapping_.low);
  const std::ptrdiff_t volume_col = column_index(column_mapping_.volume);
  std::vector<std::pair<Instant, CSVBarRecord>> out;
  out.reserve(timed.size());
  std::size_t skipped = 0;
  for (const auto& [r, t] : timed) {
    const auto& row = rows[r];
    const auto close = detail::read_number(cell(row, close_col));
    if (!close) {
      ++skipped;
      continue;
    }
    const auto price_or_close = [&](std::ptrdiff_t col) {
      if (col < 0) return *close;
      return detail::read_number(cell(row, col)).value_or(*close);
    };
    double volume = 0.0;
    if (volume_col >= 0) {
      const auto v = cell(row, volume_col);
      volume = v.empty() ? kNaN : detail::read_number(v).value_or(0.0);
    }
    std::string stamp = time_text(t);
    CSVBarRecord rec{stamp, stamp.substr(0, 10), stamp, price_or_close(open_col),
                     price_or_close(high_col), price_or_close(low_col), *close, volume, t};
    out.emplace_back(t, std::move(rec));
  }
  if (skipped > 0) {
    logger()->warn("Skipped {} rows of {} for {} without a usable close price.", skipped,
                   csv_path_.string(), symbol);
  }
  // 9.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CSVBarRecord> records;
  records.reserve(out.size());
  for (auto& [t, rec] : out) records.push_back(std::move(rec));
  return records;
}

}  // namespace stelvo::data::csv_bars
