// The candle source's database side for a build without the PostgreSQL client library:
// everything that needs no database still works; every database request fails.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/logging.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/trader_core/data/sources_internal.hpp"

namespace stelvo::trader_core::data::sources {
namespace {

[[noreturn]] void client_library_missing() {
  throw platform::errors::DataProviderError(
      "The PostgreSQL client library is not available: historical data access requires it. "
      "Install it (Debian: apt-get install libpqxx-dev) and build with "
      "STELVO_WITH_POSTGRES=ON.");
}

// Said once, when the program starts.
const bool kWarned = [] {
  common::logging::module_logger(kLoggerName)
      ->warn("The PostgreSQL client library failed to load; historical data access will be "
             "unavailable.");
  return true;
}();

}  // namespace

SymbolCandleFrame _run_candles_query(const std::vector<std::string>&,
                                     const common::datetime::DateTime&,
                                     const common::datetime::DateTime&, std::string_view) {
  client_library_missing();
}

SymbolCandleFrame _query_historical_ohlcv(const std::vector<std::string>&, Date, Date) {
  client_library_missing();
}

void reset_pool_for_tests() {}

}  // namespace stelvo::trader_core::data::sources
