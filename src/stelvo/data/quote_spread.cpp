/*
 * Completes a quote's bid and ask from its price and chooses the side at which a trade or position
 * is priced. Both pricing functions first complete the caller's quote in place, then read the
 * numbers back and take one side, falling back to a synthetic one. Missing and falsy fields count
 * as 0.0, while other values that are not numeric throw.
 */
#include "stelvo/data/quote_spread.hpp"

#include <cctype>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::quote_spread {

namespace {

using common::numbers::round_half_even;
using platform::errors::TypeError;

// `what` names the value in messages ("the quote's 'bid' value", "the last price").
double to_number(const Json& v, std::string_view what) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      if (auto x = common::numbers::parse_double(text)) return *x;
      throw std::invalid_argument(
          fmt::format("Could not convert {} '{}' to a number", what, text));
    }
    default:
      throw TypeError(fmt::format("{} must be a number or numeric text, got {}", what,
                                  common::json::dumps(v)));
  }
}

// Decides which values read_number takes as absent. The text "0" is not falsy; it goes on to be
// parsed.
bool is_falsy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    // Json::empty() is false for every text, so empty text is tested on the string.
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

double read_number(const Json& quote, const char* key) {
  if (!quote.is_object()) {
    throw TypeError(fmt::format("A quote must be a key/value map, got {}",
                                common::json::dumps(quote)));
  }
  const auto it = quote.find(key);
  // Tested before the conversion, so an empty list gives 0.0, while [1] reaches to_number and
  // throws TypeError.
  if (it == quote.end() || is_falsy(*it)) return 0.0;
  return to_number(*it, fmt::format("the quote's '{}' value", key));
}

struct Sides {
  double mid, bid, ask;
};

Sides read_sides(const Json& quote) {
  const double mid = read_number(quote, "price");
  const double bid = read_number(quote, "bid");
  const double ask = read_number(quote, "ask");
  return {mid, bid, ask};
}

// The fallback also covers a NaN ask, which ensure_bid_ask_on_quote can leave in place because NaN
// <= 0 is false. A result of 0.0 means that neither ask nor price was positive.
double ask_or_synthetic(const Sides& s) {
  if (s.ask > 0) return s.ask;
  if (s.mid > 0) return synthetic_bid_ask_from_last(s.mid).second;
  return 0.0;
}

double bid_or_synthetic(const Sides& s) {
  if (s.bid > 0) return s.bid;
  if (s.mid > 0) return synthetic_bid_ask_from_last(s.mid).first;
  return 0.0;
}

}  // namespace

std::pair<double, double> synthetic_bid_ask_from_last(double last) {
  // The negated test also sends NaN to the zero pair.
  if (!(last > 0)) return {0.0, 0.0};
  return {round_half_even(last * kBidFactor, 2), round_half_even(last * kAskFactor, 2)};
}

std::pair<double, double> synthetic_bid_ask_from_last(const Json& last) {
  return synthetic_bid_ask_from_last(to_number(last, "the last price"));
}

Json& ensure_bid_ask_on_quote(Json& quote) {
  // Returned untouched, but the pricing functions then throw TypeError when they read it.
  if (!quote.is_object()) return quote;
  const double mid = read_number(quote, "price");
  if (mid <= 0) return quote;  // a NaN mid goes on and completes both sides with 0.0
  const double bid = read_number(quote, "bid");
  const double ask = read_number(quote, "ask");
  // One missing side replaces both: with price 100, bid 99 and ask 0, the 99 is overwritten too,
  // so both sides derive from the same price.
  if (bid <= 0 || ask <= 0) {
    const auto [sb, sa] = synthetic_bid_ask_from_last(mid);
    quote["bid"] = sb;
    quote["ask"] = sa;
  }
  return quote;
}

double mark_execution_price(Json& quote, std::string_view side) {
  std::string side_u(side);
  // The cast matters: std::toupper is undefined for negative values other than EOF, which a plain
  // char can hold.
  for (char& c : side_u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ensure_bid_ask_on_quote(quote);
  const Sides s = read_sides(quote);
  // Any side other than BUY, in whatever letter case, is priced at the bid.
  return side_u == "BUY" ? ask_or_synthetic(s) : bid_or_synthetic(s);
}

double mark_to_market_price(Json& quote, double qty) {
  ensure_bid_ask_on_quote(quote);
  const Sides s = read_sides(quote);
  // A short position is valued at the ask, the cost of buying it back; a long or zero quantity
  // takes the bid.
  return qty < 0 ? ask_or_synthetic(s) : bid_or_synthetic(s);
}

}  // namespace stelvo::data::quote_spread
