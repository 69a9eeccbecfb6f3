/*
 * Simulates market data from a table of last prices and one random generator. A quote moves the
 * stored price and writes it back, so successive quotes form a walk, while a history only reads
 * that price and scatters bars around it. Both draw from the same generator, so with a fixed seed
 * the results depend on the order of calls.
 */
#include "stelvo/data/mock_provider.hpp"

#include <algorithm>
#include <utility>

namespace stelvo::data::mock_provider {

namespace dt = common::datetime;

namespace {

constexpr double kMaxStep = 0.5;        // PKR per quote
constexpr double kFloorPrice = 1.0;     // PKR
// Full distance from bid to ask: at a price of 100 it is 0.10, giving 99.95 and 100.05.
constexpr double kSpreadFraction = 0.001;
constexpr double kHistoryScatter = 0.02;
constexpr int kHistoryBars = 100;

std::uint64_t seed_of(const std::optional<std::uint64_t>& seed) {
  // Tests for presence, not value, so a given seed of 0 is still used as a fixed seed.
  if (seed) return *seed;
  std::random_device device;
  // Joins two draws, one shifted into the upper 32 bits, to fill the 64-bit seed.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

PSXDataProvider::PSXDataProvider(PSXDataProviderOptions options)
    : random_(seed_of(options.seed)),
      clock_(options.clock ? std::move(options.clock) : dt::system_clock()) {}

double PSXDataProvider::uniform(double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(random_);
}

ProviderQuote PSXDataProvider::get_quote(const std::string& symbol) {
  const auto it = last_prices.find(symbol);
  const double last = it == last_prices.end() ? kDefaultPrice : it->second;
  // From 95.5 the next price lies between 95.0 and 96.0; from 1.2 a step of -0.5 would give 0.7,
  // which is raised to 1.0.
  const double price = std::max(last + uniform(-kMaxStep, kMaxStep), kFloorPrice);
  last_prices[symbol] = price;
  const double spread = price * kSpreadFraction;
  return ProviderQuote{.symbol = symbol,
                       .last_price = price,
                       .bid = price - spread / 2,
                       .ask = price + spread / 2,
                       .timestamp = clock_->now_in(dt::Zone::utc()).isoformat()};
}

std::vector<HistoryBar> PSXDataProvider::get_history(const std::string& symbol,
                                                     const std::optional<dt::DateTime>&,
                                                     const std::optional<dt::DateTime>&) {
  // Uses find because operator[] would insert a zero price for an unknown symbol.
  const auto it = last_prices.find(symbol);
  const double base = it == last_prices.end() ? kDefaultPrice : it->second;
  std::vector<HistoryBar> bars;
  bars.reserve(kHistoryBars);
  std::uniform_int_distribution<std::int64_t> volume(100000, 1000000);
  for (int i = 0; i < kHistoryBars; ++i) {
    const double price = base * (1 + uniform(-kHistoryScatter, kHistoryScatter));
    bars.push_back(HistoryBar{.date = clock_->now_in(dt::Zone::utc()).date(),
                              .open = price,
                              .high = price * 1.01,
                              .low = price * 0.99,
                              .close = price,
                              .volume = volume(random_)});
  }
  return bars;
}

std::optional<std::vector<HistoryBar>> PSXDataProvider::get_bars(const std::string&,
                                                                 const std::string&, int) {
  return std::nullopt;
}

}  // namespace stelvo::data::mock_provider
