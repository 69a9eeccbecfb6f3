/*
 * Checks the console demo of the quote poller: how one price line is formatted, and what a whole
 * one-minute run prints. The run uses an in-process price service and a fixed clock that moves as
 * the virtual sleeper sleeps, so a minute of polling needs no real waiting. The printed text is
 * split into lines and checked by position, and the calls recorded by the service give the order
 * of the fetches.
 */
#include "stelvo/data/quote_poller_demo.hpp"

#include <algorithm>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/async.hpp"
#include "support/fake_data_service.hpp"

namespace demo = stelvo::data::quote_poller_demo;
namespace qp = stelvo::data::quote_poller;
namespace dt = stelvo::common::datetime;
namespace async = stelvo::common::async;
using stelvo::test::FakePrice;
using testing::ElementsAre;
using testing::StartsWith;
using namespace std::chrono_literals;

namespace {

TEST(QuotePollerDemo, PriceLineFormat) {
  struct Case {
    double price, change_percent;
    const char* want;
  };
  // A gain and a zero both carry a plus sign, and two decimals are kept, so -0.4 prints as -0.40%.
  for (const Case& c : {Case{95.5, 1.25, "📊 OGDC: Rs. 95.50 (+1.25%)"},
                        Case{95.5, -0.4, "📊 OGDC: Rs. 95.50 (-0.40%)"},
                        Case{95.5, 0.0, "📊 OGDC: Rs. 95.50 (+0.00%)"}}) {
    qp::PriceUpdate u{.symbol = "OGDC", .price = c.price, .change_percent = c.change_percent};
    EXPECT_EQ(demo::format_price_line(u), c.want);
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline keeps blank lines inside the text, which the fixed positions below rely on, and adds
  // no empty entry for a final newline.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(QuotePollerDemo, RunsAMinuteAgainstAnInProcessServiceAndPrintsTheStatistics) {
  auto service = std::make_shared<FakePrice>();
  for (const auto& s : demo::portfolio()) service->quotes[s] = {{"price", 100.0}, {"change_percent", 0.5}};
  service->quotes.erase("PSO");  // one symbol without a quote
  auto clock = std::make_shared<dt::FixedClock>(dt::Instant(1736937000s));
  auto sleeper = std::make_shared<async::VirtualSleeper>(clock);
  boost::asio::io_context io;
  std::ostringstream out;
  async::run_virtual(io, *sleeper,
                     demo::run_demo(service, out, {.sleeper = sleeper, .clock = clock, .monotonic = clock}));
  const auto lines = lines_of(out.str());
  // Ten tickers: one fetch every 6.6 s, so all ten within the minute, PSO without a line.
  ASSERT_EQ(lines.size(), 9u + 2u + 9u) << out.str();
  EXPECT_EQ(lines[0], "📊 EFERT: Rs. 100.00 (+0.50%)");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[10], "📈 Statistics:");
  // The fetch without a quote still counts as a request and a cache miss but not as an error,
  // hence 10 requests and 9 cached prices.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 11, lines.end()),
              ElementsAre("  total_requests: 10", "  cache_hits: 0", "  cache_misses: 10",
                          "  rate_limit_hits: 0", "  errors: 0", "  active_tickers: 10",
                          "  cached_prices: 9", "  current_interval_ms: 6600.000000000001",
                          StartsWith("  available_tokens: ")));
  std::vector<std::string> order;
  for (const auto& c : service->calls) order.push_back(c.symbol);
  auto sorted = demo::portfolio();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(order, sorted) << "one priority: the ticker set's (alphabetical) order";
}

}  // namespace
