// The data-provider base of simple market-data providers (the simulated PSX provider): a
// quote, a bar history and recent bars of one symbol. Providers state their own threading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"

namespace stelvo::platform::data_provider {

// One quote. Money in PKR.
struct ProviderQuote {
  std::string symbol;
  double last_price = 0.0;
  double bid = 0.0;
  double ask = 0.0;
  // UTC ISO-8601 text with "+00:00", as DateTime::isoformat writes it.
  std::string timestamp;
  bool operator==(const ProviderQuote&) const = default;
};

// One bar of a history. Money in PKR.
struct HistoryBar {
  common::datetime::Date date{};
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  std::int64_t volume = 0;
  bool operator==(const HistoryBar&) const = default;
};

class BaseDataProvider {
 public:
  virtual ~BaseDataProvider() = default;
  virtual ProviderQuote get_quote(const std::string& symbol) = 0;
  virtual std::vector<HistoryBar> get_history(
      const std::string& symbol,
      const std::optional<common::datetime::DateTime>& start_date = std::nullopt,
      const std::optional<common::datetime::DateTime>& end_date = std::nullopt) = 0;
  // Recent bars of `timeframe`; absent when the provider has none.
  virtual std::optional<std::vector<HistoryBar>> get_bars(const std::string& symbol,
                                                          const std::string& timeframe = "1min",
                                                          int limit = 100) = 0;
};

}  // namespace stelvo::platform::data_provider
