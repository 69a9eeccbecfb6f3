/*
 * Answers a request for bars with an object holding the symbol and its data. Daily requests pass
 * the client's answer through, while any other interval gets default dates, a check of the
 * answer's shape and a conversion from positional candles to named records. Whether the client was
 * handed in or built here is settled at construction and decides if `close` touches it.
 */
#include "stelvo/data/client_bars.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "stelvo/common/redact.hpp"
#include "stelvo/common/text.hpp"

namespace stelvo::data::client_bars {

namespace dt = common::datetime;
using platform::trading_client::TradingClient;

namespace {

// Today's calendar date in UTC: the backend's intraday range is dated in UTC, whatever the
// exchange's or the machine's zone.
std::string utc_today(const dt::Clock& clock) {
  return dt::date_isoformat(clock.now_in(dt::Zone::utc()).date());
}

// The order is the position of each value in a candle; changing it would mislabel the values
// without any error.
const char* const kBarKeys[] = {"datetime", "open", "high", "low", "close", "volume"};

}  // namespace

// `_owns_client` must be initialised, and so declared, before `_client`: once the pointer is moved
// out it is null, and a caller's client would count as owned.
ClientBars::ClientBars(ClientBarsOptions options)
    : _owns_client(options.client == nullptr),
      _client(options.client ? std::move(options.client)
                             : TradingClient::from_env(std::move(options.client_kwargs))),
      clock_(options.clock ? std::move(options.clock) : dt::system_clock()) {}

ClientBars::~ClientBars() {
  try {
    close();
  } catch (...) {
    // A destructor must not throw; the client's own close failure has nowhere to go.
  }
}

Json ClientBars::get_historical(const std::string& symbol, const ds::HistoricalQuery& query) {
  Json out = Json::object();
  out["symbol"] = symbol;
  if (query.interval == "1d") {
    out["data"] = _client->get_historical(symbol, query.start_date, query.end_date, query.interval);
    return out;
  }
  // Empty text counts as no date here, whereas the daily path above hands it to the client
  // unchanged.
  const std::string start = query.start_date && !query.start_date->empty() ? *query.start_date
                                                                            : kIntradayStartDate;
  const std::string end =
      query.end_date && !query.end_date->empty() ? *query.end_date : utc_today(*clock_);
  const Json answer = _client->get_historical_intraday(symbol, start, end, query.interval);
  Json bars = Json::array();
  // A null or empty answer means no bars: the result then carries an empty list and no error is
  // raised.
  if (!answer.is_null() && !answer.empty()) {
    if (!answer.is_array()) {
      throw std::runtime_error(fmt::format("intraday answer for {} is {}, not a list",
                                           common::text::escaped(symbol),
                                           answer.type_name()));
    }
    // Only the first element is read; the test above guarantees that there is one.
    const Json& first = answer.front();
    if (!first.is_object() || !first.contains("candles") || !first["candles"].is_array()) {
      throw std::runtime_error(fmt::format(
          "intraday answer for {} holds no \"candles\" list in its first element",
          common::text::escaped(symbol)));
    }
    for (const auto& candle : first["candles"]) {
      if (!candle.is_array() || candle.size() != 6) {
        throw std::runtime_error(fmt::format(
            "intraday candle of {} must have 6 values (time, open, high, low, close, volume), "
            "got {}",
            common::text::escaped(symbol),
            common::redact::shown_json(candle, common::redact::kShownLimit, {})));
      }
      Json bar = Json::object();
      // Values are copied as they come: [t, 1, 2, 0, 1, 9] becomes datetime t, open 1, high 2, low
      // 0, close 1, volume 9, and a null stays null.
      for (std::size_t i = 0; i < 6; ++i) bar[kBarKeys[i]] = candle[i];
      bars.push_back(std::move(bar));
    }
  }
  out["data"] = std::move(bars);
  return out;
}

void ClientBars::close() {
  if (_owns_client) _client->close();
}

}  // namespace stelvo::data::client_bars
