// The candle source built without the PostgreSQL client library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/errors.hpp"
#include "stelvo/trader_core/data/sources.hpp"

namespace {

namespace src = stelvo::trader_core::data::sources;
using ::testing::HasSubstr;

TEST(CandleSourceWithoutClient, ConstantsAndGapsStillWork) {
  EXPECT_EQ(src::INTRADAY_COVERAGE_START,
            (src::Date{date::year{2025}, date::month{10}, date::day{20}}));
  ASSERT_EQ(src::get_gap_ranges().size(), 1u);
  // An intraday request that ends before the coverage start needs no database.
  auto early = src::get_historical_data("OGDC", "2025-09-01", "2025-09-30", "1m");
  EXPECT_TRUE(early.at("OGDC").empty());
}

TEST(CandleSourceWithoutClient, EveryDatabaseRequestFailsSayingWhy) {
  for (const char* interval : {"1m", "1d", "1w", "1M"}) {
    SCOPED_TRACE(interval);
    try {
      src::get_historical_data("OGDC", "2025-10-01", "2025-10-31", interval);
      FAIL() << "a request reached a database that cannot be reached";
    } catch (const stelvo::platform::errors::DataProviderError& e) {
      EXPECT_THAT(e.what(), HasSubstr("PostgreSQL client library is not available"));
      EXPECT_THAT(e.what(), HasSubstr("requires it"));
    }
  }
  // Argument errors still come first.
  EXPECT_THROW(src::get_historical_data("OGDC", "2025-10-02", "2025-10-01"),
               std::invalid_argument);
}

}  // namespace
