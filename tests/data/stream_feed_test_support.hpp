// Shared pieces of the stream provider's tests: log capture, a fixed clock inside a
// trading session, and a recorder of callbacks.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace stelvo::test::stream {

namespace dt = common::datetime;
namespace sf = data::stream_feed;
using dt::DateTime;
using dt::Zone;
using test::ScopedEnv;

// Monday 6 January 2025, 10:00 in Karachi: inside the session.
inline DateTime session_time() { return DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 0); }

// Captures the provider's and the builder's log lines as "<level> <message>" lines.
class LogCapture : public test::LogCapture {
 public:
  LogCapture()
      : test::LogCapture({"stelvo.data.stream_feed", "stelvo.data.bar_builder"},
                         spdlog::level::debug) {}
};

// The same message with a member only the general road reads (the NaN token, which the
// reader of the hot messages refuses), so it takes that road.
inline std::string general(const std::string& text) {
  const auto brace = text.find('{');
  if (brace == std::string::npos || text.find_first_not_of(" \n") != brace) return text;
  return text.substr(0, brace + 1) + R"("pad": NaN, )" + text.substr(brace + 1);
}

// Gives `feed` an anchor for each symbol, as a warm start does: one seeded daily bar
// closing at the price. Without one, a symbol's first streamed price waits for a second
// to confirm it.
inline void anchor(sf::StreamFeed& feed, const std::map<std::string, double>& closes) {
  for (const auto& [symbol, close] : closes) {
    common::json::Json bar = {{"timestamp", "2025-01-03"}, {"open", close}, {"high", close},
                              {"low", close},             {"close", close}, {"volume", 1}};
    feed.seed_historical_bars(symbol, common::json::Json::array({bar}));
  }
}

// Every callback call of a provider, in order.
struct Recorder {
  std::vector<std::string> events;  // "bar SYM", "tick SYM price"
  std::vector<sf::TickData> ticks;
  std::vector<sf::AggregatedBar> bars;
  std::vector<std::string> errors;

  void attach(sf::StreamFeed& feed) {
    feed.on_bar_close([this](const sf::AggregatedBar& bar) {
      bars.push_back(bar);
      events.push_back("bar " + bar.symbol);
    });
    feed.on_raw_tick([this](const sf::TickData& tick) {
      ticks.push_back(tick);
      events.push_back("tick " + tick.symbol);
    });
    feed.on_error([this](const std::exception& e) { errors.push_back(e.what()); });
  }
};

}  // namespace stelvo::test::stream
