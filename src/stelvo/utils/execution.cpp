/*
 * Prices one order against a quote and reports the result without waiting. execute_market_order
 * works in a fixed order: base price, slippage and spread, commission and total, then the delay,
 * so the first bad input decides which error comes out. The price, commission and delay steps can
 * also be called alone. Their one piece of shared state is the random engine used when the caller
 * brings none.
 */
#include "stelvo/utils/execution.hpp"

#include <cctype>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "stelvo/platform/errors.hpp"
#include "stelvo/utils/currency.hpp"

namespace stelvo::utils::execution {

namespace {

using platform::errors::TypeError;

// The spread execute_market_order always applies; only calculate_execution_price
// lets a caller choose it.
constexpr double kDefaultSpreadPct = 0.001;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for the negative values
  // a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decides whether a bid or ask counts as given. True and non-empty text do count, so they fail the
// number check in base_price_of instead of falling back to last_price.
bool usable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    // Json::empty() is false for every text, so empty text is tested on the string.
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

double base_price_of(const Json& quote, const std::string& side_l) {
  if (!quote.is_object()) {
    throw TypeError(fmt::format("A quote must be a key/value map, got {}",
                                common::json::dumps(quote)));
  }
  // Any side but buy reads the bid here; calculate_execution_price refuses unknown sides later.
  const char* first = side_l == "buy" ? "ask" : "bid";
  const Json* value = nullptr;
  if (auto it = quote.find(first); it != quote.end() && usable(*it)) {
    value = &*it;
  } else if (auto lp = quote.find("last_price"); lp != quote.end()) {
    // last_price skips the usable test, so its 0 is kept: ask 0 with last_price 0 gives 0, while
    // ask 0 without last_price throws below.
    value = &*lp;
  }
  if (value == nullptr || value->is_null()) {
    throw std::invalid_argument("Quote must contain 'last_price', 'bid', or 'ask'");
  }
  if (!value->is_number()) {
    throw TypeError(fmt::format("The quote's base price must be a number, got {}",
                                common::json::dumps(*value)));
  }
  return value->get<double>();
}

struct SharedEngine {
  std::mutex mutex;
  RandomEngine engine{std::random_device{}()};
};

// Built once on first use, even when threads race; lock its mutex before touching the engine.
SharedEngine& shared_engine() {
  static SharedEngine shared;
  return shared;
}

}  // namespace

Json SimulatedFill::to_json() const {
  Json j = Json::object();
  j["execution_price"] = execution_price;
  j["slippage_applied"] = slippage_applied;
  j["commission"] = commission;
  j["total_cost"] = total_cost;
  j["execution_delay"] = execution_delay;
  j["base_price"] = base_price;
  j["order_value"] = order_value;
  return j;
}

double calculate_execution_price(double base_price, std::string_view side,
                                 const ExecutionPriceOptions& options) {
  const double total_adjustment = options.slippage_pct + options.spread_pct;
  const std::string side_l = lower(side);
  double price = 0.0;
  if (side_l == "buy") {
    // With both fractions at 0.001, a base of 100 becomes 100.2 here and 99.8 for a sell.
    price = base_price * (1 + total_adjustment);
  } else if (side_l == "sell") {
    price = base_price * (1 - total_adjustment);
  } else {
    throw std::invalid_argument(
        fmt::format("Invalid side: {}. Must be 'buy' or 'sell'", side));
  }
  return currency::format_price(price);
}

double calculate_commission(double /*order_value*/, double commission_per_trade) {
  return currency::format_pkr(commission_per_trade);
}

double simulate_execution_delay(RandomEngine& generator, int min_ms, int max_ms) {
  // std::uniform_int_distribution requires min <= max, so this comes first; a refused range leaves
  // the generator untouched.
  if (min_ms > max_ms) {
    throw std::invalid_argument(fmt::format(
        "The delay range is empty: min_ms={} is above max_ms={}", min_ms, max_ms));
  }
  std::uniform_int_distribution<int> draw(min_ms, max_ms);
  return draw(generator) / 1000.0;
}

double simulate_execution_delay(int min_ms, int max_ms) {
  SharedEngine& shared = shared_engine();
  // Held across the draw, because the overload called below takes no lock itself.
  std::lock_guard lock(shared.mutex);
  return simulate_execution_delay(shared.engine, min_ms, max_ms);
}

void seed_execution_random(std::uint64_t seed) {
  SharedEngine& shared = shared_engine();
  std::lock_guard lock(shared.mutex);
  shared.engine.seed(seed);
}

SimulatedFill execute_market_order(const Json& quote, std::string_view side, double qty,
                                   const MarketOrderOptions& options) {
  const std::string side_l = lower(side);
  const double base_price = base_price_of(quote, side_l);
  ExecutionPriceOptions price_options;
  price_options.slippage_pct = options.slippage_pct;
  price_options.spread_pct = kDefaultSpreadPct;
  const double execution_price = calculate_execution_price(base_price, side, price_options);
  const double order_value = execution_price * qty;
  const double commission = calculate_commission(order_value, options.commission_per_trade);
  // Other sides have already thrown, so the second branch is a sell. Ten shares at 100.2 with a
  // fee of 5 cost 1007; ten sold at 99.8 bring in 993.
  const double total = side_l == "buy" ? order_value + commission : order_value - commission;
  const auto [min_ms, max_ms] = options.execution_delay_ms;
  const double delay = options.generator
                           ? simulate_execution_delay(*options.generator, min_ms, max_ms)
                           : simulate_execution_delay(min_ms, max_ms);
  return SimulatedFill{
      .execution_price = execution_price,
      .slippage_applied = options.slippage_pct,
      .commission = commission,
      .total_cost = currency::format_pkr(total),
      .execution_delay = delay,
      .base_price = base_price,
      .order_value = currency::format_pkr(order_value),
  };
}

}  // namespace stelvo::utils::execution
