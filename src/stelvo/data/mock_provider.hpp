// A simulated PSX market-data provider for paper trading without any data source: quotes
// by a random walk of each symbol's price, and bar histories scattered around the current
// simulated price. Reaches no network, file or database.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/platform/data_provider.hpp"

namespace stelvo::data::mock_provider {

using platform::data_provider::HistoryBar;
using platform::data_provider::ProviderQuote;

// Price of a symbol never quoted before, in PKR.
inline constexpr double kDefaultPrice = 100.0;

struct PSXDataProviderOptions {
  // Seed of the provider's own generator; absent: a random seed. A fixed seed gives the same
  // prices and volumes on every run.
  std::optional<std::uint64_t> seed = std::nullopt;
  // Time stamps and bar dates (UTC); null: the system clock.
  std::shared_ptr<const common::datetime::Clock> clock = nullptr;
};

// One caller at a time: `last_prices` and the generator are not synchronised.
class PSXDataProvider : public platform::data_provider::BaseDataProvider {
 public:
  explicit PSXDataProvider(PSXDataProviderOptions options = {});

  // Moves the symbol's price by a uniform step of -0.5 to 0.5 PKR (never below 1.0), stores
  // it, and quotes it with bid and ask 0.05 % either side.
  ProviderQuote get_quote(const std::string& symbol) override;
  // 100 bars dated today (UTC), each priced independently within 2 % of the symbol's last
  // price (100.0 when never quoted): open = close, high +1 %, low -1 %, volume 100000 to
  // 1000000. The dates given are not used; `last_prices` is not changed.
  std::vector<HistoryBar> get_history(
      const std::string& symbol,
      const std::optional<common::datetime::DateTime>& start_date = std::nullopt,
      const std::optional<common::datetime::DateTime>& end_date = std::nullopt) override;
  // Always absent: the simulation has no intraday bars.
  std::optional<std::vector<HistoryBar>> get_bars(const std::string& symbol,
                                                  const std::string& timeframe = "1min",
                                                  int limit = 100) override;

  // Symbol (exact, case-sensitive) -> last simulated price; starts with OGDC at 95.5.
  std::map<std::string, double> last_prices{{"OGDC", 95.5}};

 private:
  double uniform(double low, double high);

  std::mt19937_64 random_;
  const std::shared_ptr<const common::datetime::Clock> clock_;
};

}  // namespace stelvo::data::mock_provider
