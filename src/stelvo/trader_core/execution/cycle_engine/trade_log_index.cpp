#include "stelvo/trader_core/execution/cycle_engine/trade_log_index.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"

namespace stelvo::trader_core::execution::cycle_engine::trade_log_index {

namespace {

using common::datetime::DateTime;
using common::datetime::Zone;
using platform::portfolio_service::Trade;

// A trade as the log names it: time (UTC microseconds), symbol, side and quantity; the price
// is compared beside it, to float noise.
using TradeIdentity = std::tuple<std::int64_t, std::string, std::string, std::int64_t>;

// The trades of one identity at one price: how many the book holds and how many lines
// of the log carry them.
struct PriceSlot {
  double price = 0.0;
  std::int64_t booked = 0;
  std::int64_t lines = 0;
};

bool same_price(double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); }

std::int64_t micros(common::datetime::Instant at) { return at.time_since_epoch().count(); }

}  // namespace

MissingTrades find_missing(common::files::RegularFile& log, std::span<const Trade> trades) {
  // Only the book's trades make slots: the lines of other trades (an older book's, another
  // bot's) leave nothing behind.
  std::map<TradeIdentity, std::vector<PriceSlot>, std::less<>> slots;
  std::vector<PriceSlot*> slot_of;
  slot_of.reserve(trades.size());
  for (const Trade& t : trades) {
    auto& prices = slots[{micros(t.ts.instant()), t.symbol, t.side, t.quantity}];
    auto it = std::find_if(prices.begin(), prices.end(),
                           [&](const PriceSlot& s) { return same_price(t.price, s.price); });
    if (it == prices.end()) it = prices.insert(prices.end(), PriceSlot{t.price});
    ++it->booked;
  }
  // The vectors are complete: pointers into them stay valid from here on.
  for (const Trade& t : trades) {
    auto& prices = slots.find(TradeIdentity{micros(t.ts.instant()), t.symbol, t.side,
                                            t.quantity})
                       ->second;
    slot_of.push_back(&*std::find_if(prices.begin(), prices.end(), [&](const PriceSlot& s) {
      return same_price(t.price, s.price);
    }));
  }

  MissingTrades result;
  result.scan = log.for_each_line(kMaxTradeLineBytes, [&](std::string_view line) {
    try {
      const auto j = common::json::try_loads(line);
      if (!j || !j->is_object()) return;
      const auto ts = DateTime::try_parse(j->at("timestamp").get<std::string>());
      if (!ts) return;
      // A time without an offset is UTC, as the portfolio stores it.
      const auto at = ts->is_aware() ? ts->instant() : ts->replace_zone(Zone::utc()).instant();
      const auto found = slots.find(TradeIdentity{micros(at), j->at("symbol").get<std::string>(),
                                                  j->at("side").get<std::string>(),
                                                  j->at("quantity").get<std::int64_t>()});
      if (found == slots.end()) return;
      const double price = j->at("price").get<double>();
      for (PriceSlot& s : found->second) {
        if (same_price(price, s.price)) {
          ++s.lines;
          return;
        }
      }
    } catch (const std::exception&) {
      // Not a trade line.
    }
  });

  // Each trade, in order, takes a line of its slot while one is left.
  result.missing.assign(trades.size(), false);
  for (std::size_t i = 0; i < trades.size(); ++i) {
    PriceSlot& s = *slot_of[i];
    if (s.lines > 0) {
      --s.lines;
    } else {
      result.missing[i] = true;
      ++result.count;
    }
  }
  return result;
}

}  // namespace stelvo::trader_core::execution::cycle_engine::trade_log_index
