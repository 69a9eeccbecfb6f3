// The price poller's demonstration: polls ten PSX symbols at high priority for a minute,
// printing a line per fresh price, then the poller's statistics. The program
// `quote_poller_demo` (examples/quote_poller_demo) runs it against the REST market-data
// service; tests run it against an in-process service in virtual time.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "stelvo/common/async_fwd.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/data/quote_poller.hpp"
#include "stelvo/platform/data_service.hpp"

namespace stelvo::data::quote_poller_demo {

using quote_poller::PriceUpdate;

// The demonstration's symbols, in order.
const std::vector<std::string>& portfolio();

struct DemoOptions {
  // How long the poller runs before the statistics are printed.
  std::chrono::seconds run_time{60};
  // Passed to the queue (null: real time and clocks).
  std::shared_ptr<common::async::Sleeper> sleeper = nullptr;
  std::shared_ptr<const common::datetime::Clock> clock = nullptr;
  std::shared_ptr<const common::datetime::Clock> monotonic = nullptr;
};

// "📊 OGDC: Rs. 95.50 (+1.25%)": price with two decimals, change in percent with its sign.
std::string format_price_line(const PriceUpdate& update);

// Builds the queue around `data_service` (max_rpm 100, safety_buffer 1.1, batch_size 1,
// cache_ttl_seconds 30), registers the printing callback, tracks the portfolio at HIGH,
// starts, waits `run_time`, prints "\n📈 Statistics:" and one "  key: value" line per
// statistic, and stops the queue. Does not close the data service. Errors reach the caller.
common::async::Awaitable<void> run_demo(std::shared_ptr<platform::data_service::HasPrice> data_service,
                                        std::ostream& out, DemoOptions options = {});

}  // namespace stelvo::data::quote_poller_demo
