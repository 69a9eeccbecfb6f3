// Synthetic bid and ask around a quote's last price, and the prices at which paper
// orders fill and paper positions are valued.
//
// Where the market-data source gives no order book, paper trading assumes a bid
// 0.05 % below and an ask 0.05 % above the last (mid) price, each rounded to 2
// decimals half to even. Buys fill at the ask and sells at the bid; a long position
// is valued at the bid (what selling it would fetch), a short one at the ask.
//
// The quote map is one symbol's quote as a JSON object. Only "price" (the mid),
// "bid" and "ask" are read. Reading rule for each: an absent key, null, false, 0,
// "" or an empty array/object counts as 0.0; numbers are taken as they are, true as
// 1.0, text is parsed (blanks allowed; "nan" and "inf" spell those values). Text
// that is not a number throws std::invalid_argument; a value of another kind throws
// platform::errors::TypeError. Reads never change the map.
//
// Thread-safety: no state; completion writes into the caller's map, so callers that
// share one map between threads serialise these calls.
#pragma once

#include <string_view>
#include <utility>

#include "stelvo/common/json.hpp"

namespace stelvo::data::quote_spread {

using common::json::Json;

// Synthetic bid = mid × 0.9995 and ask = mid × 1.0005 (0.1 % wide in total).
inline constexpr double kBidFactor = 0.9995;
inline constexpr double kAskFactor = 1.0005;

// (bid, ask) around `last`, each rounded to 2 decimals half to even; bid <= ask.
// (0.0, 0.0) for a price that is zero, negative or NaN; +inf gives (inf, inf).
std::pair<double, double> synthetic_bid_ask_from_last(double last);

// The same for a JSON value, converted first: numbers as they are, true 1.0, false
// 0.0, numeric text parsed. Throws std::invalid_argument for text that is not a
// number and platform::errors::TypeError for null or any other kind.
std::pair<double, double> synthetic_bid_ask_from_last(const Json& last);

// Completes `quote` in place and returns it. When `quote` is an object whose
// "price" is above 0 (or NaN) and whose "bid" or "ask" is not above 0, both "bid"
// and "ask" are overwritten with the synthetic pair for that price (in that order;
// a NaN price writes 0.0 to both). Anything else, including a value that is not an
// object, is returned unchanged. Throws as the reading rule says.
Json& ensure_bid_ask_on_quote(Json& quote);

// Fill price of a market-style order: completes `quote`, then for the side "BUY"
// (any letter case) the ask, else the synthetic ask of a positive "price", else
// 0.0; every other side (empty included) takes the bid the same way. 0.0 means no
// executable price is known. Throws platform::errors::TypeError when `quote` is not
// an object, and as the reading rule says.
double mark_execution_price(Json& quote, std::string_view side);

// Valuation price of a position of signed quantity `qty`: completes `quote`, then
// for a short position (qty < 0) the ask, for a long or flat one (NaN included) the
// bid, each with the same fall-backs as mark_execution_price.
double mark_to_market_price(Json& quote, double qty);

}  // namespace stelvo::data::quote_spread
