// The market toolkit library: a separately installed shared library that answers delayed
// PSX data (indices, market watch, company data, symbols, intraday and historical bars).
// This header is its whole interface: the operations the toolkit data service calls, the
// tagged answer they return, and the loader that opens an implementation with dlopen.
//
// An implementation is a shared library exporting two C symbols:
//   int stelvo_toolkit_interface_version();        // must return kToolkitInterfaceVersion
//   stelvo::platform::toolkit_library::ToolkitLibrary* stelvo_toolkit_create();
// built against this header with the same compiler. The object it creates is owned by the
// caller (deleted through its virtual destructor); the library stays loaded for the life
// of the process, since the object's code lives in it.
//
// Which library: one absolute path, from the settings' `toolkit_library`, else the
// environment variable STELVO_TOOLKIT_LIBRARY. Nothing else is searched (no ancestor
// folders, no library search path), so no writable folder near the program can plant code
// that would run in its place. None configured means "not available": the toolkit data
// service then takes its not-available road.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "stelvo/common/json.hpp"

namespace stelvo::platform::toolkit_library {

using common::json::Json;

inline constexpr int kToolkitInterfaceVersion = 1;

// A table as the toolkit returns it: row labels, named columns, one cell per row and
// column. A one-dimensional labelled series is a table of one column with `is_series` set.
struct ToolkitTable {
  // The name of the row labels: null when they have none, else their name (usually text;
  // the number 0 stands for a column that was never named).
  Json index_name = nullptr;
  // One label per row.
  std::vector<Json> index;
  std::vector<std::string> columns;
  // rows[i][j] is column j of row i; every row has one cell per column.
  std::vector<std::vector<Json>> rows;
  bool is_series = false;

  std::size_t row_count() const { return rows.size(); }
};

// One answer: a table, or any other JSON value (a list of records, a record, text; null
// stands for "no answer").
class ToolkitAnswer {
 public:
  ToolkitAnswer() : value_(Json(nullptr)) {}
  ToolkitAnswer(Json value) : value_(std::move(value)) {}         // NOLINT: implicit on purpose
  ToolkitAnswer(ToolkitTable table) : value_(std::move(table)) {}  // NOLINT

  bool is_table() const { return std::holds_alternative<ToolkitTable>(value_); }
  // Requires: is_table().
  const ToolkitTable& table() const { return std::get<ToolkitTable>(value_); }
  // Requires: !is_table().
  const Json& json() const { return std::get<Json>(value_); }

 private:
  std::variant<Json, ToolkitTable> value_;
};

// Arguments of the two historical calls. Dates are YYYY-MM-DD text, or the caller's own
// text when it could not be read as a date; absent leaves the bound to the toolkit.
struct HistoricalRequest {
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  // Bar interval text ("1d", "1h", ...).
  std::string interval = "1d";
  // Parallel workers of the preferred endpoint, and whether it shows a progress display.
  int max_workers = 3;
  bool show_progress = false;
};

// The toolkit's operations. Every operation may throw (any std::exception) when the
// toolkit fails; the toolkit data service turns that into its own error. Whether one
// object may be called from several threads at once is the implementation's promise; the
// toolkit data service calls from its callers' threads.
class ToolkitLibrary {
 public:
  virtual ~ToolkitLibrary() = default;

  virtual ToolkitAnswer get_indices() = 0;
  virtual ToolkitAnswer get_market_watch() = 0;
  virtual ToolkitAnswer get_company_fundamentals(const std::string& symbol) = 0;
  virtual ToolkitAnswer get_snapshot(const std::string& symbol) = 0;
  virtual ToolkitAnswer get_business_description(const std::string& symbol) = 0;
  virtual ToolkitAnswer get_sector_constituents(const std::string& sector) = 0;
  // The plain historical call, used when the preferred endpoint is missing.
  virtual ToolkitAnswer get_historical(const std::string& symbol,
                                       const HistoricalRequest& request) = 0;
  virtual ToolkitAnswer get_intraday(const std::string& symbol) = 0;
  virtual ToolkitAnswer get_symbols() = 0;

  // The preferred historical endpoint (parallel fetch). Implementations that lack it keep
  // these defaults; callers then use `get_historical`.
  virtual bool has_historical_data() const { return false; }
  virtual ToolkitAnswer get_historical_data(const std::string& symbol,
                                            const HistoricalRequest& request) {
    return get_historical(symbol, request);
  }
};

// Opens the toolkit library at `path` and creates its object.
// Throws std::invalid_argument when `path` is not absolute; std::runtime_error naming the
// path when the file cannot be loaded, lacks one of the two symbols, reports another
// interface version or creates no object.
std::shared_ptr<ToolkitLibrary> load_toolkit_library(const std::filesystem::path& path);

// The configured path: the settings' `toolkit_library`, else STELVO_TOOLKIT_LIBRARY when
// it is set and not blank; absent when neither is.
std::optional<std::filesystem::path> configured_toolkit_path();

// The process-wide toolkit, loaded on first use from `configured_toolkit_path()`; null when
// none is configured or loading failed. The first call that finds it missing logs the
// warning "Could not import stelvo_toolkit library. Ensure it is installed." (with the
// reason at debug level) on the "stelvo.data.toolkit_service" logger. Thread-safe.
std::shared_ptr<ToolkitLibrary> default_toolkit();

}  // namespace stelvo::platform::toolkit_library
