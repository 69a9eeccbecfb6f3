// Polls ten PSX symbols from the REST market-data service for a minute, printing each
// fresh price and then the poller's statistics. No arguments; the service reads
// BRINDLE_BASE_URL (and its cache KORVANE_CACHE_DB) from the environment.
#include <iostream>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "stelvo/common/async.hpp"
#include "stelvo/data/brindle_service.hpp"
#include "stelvo/data/quote_poller_demo.hpp"

int main() {
  boost::asio::io_context io;
  auto service = std::make_shared<stelvo::data::brindle_service::BrindleService>();
  stelvo::common::async::run_until_complete(
      io, stelvo::data::quote_poller_demo::run_demo(service, std::cout));
  return 0;
}
