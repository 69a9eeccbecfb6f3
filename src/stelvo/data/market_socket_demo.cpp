// The market-stream demonstration: connects with the default settings, tracks five
// symbols, prints every tick and connection change for one minute, then the cached
// prices, and stops.
//
//   market_socket_demo                    # the backend of the settings, 60 seconds
//   market_socket_demo --wait-seconds 2   # a shorter watch (tests)
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "stelvo/common/async.hpp"
#include "stelvo/data/market_socket.hpp"

namespace {

namespace async = stelvo::common::async;
namespace ms = stelvo::data::market_socket;

async::Awaitable<void> demo(double wait_seconds) {
  auto client = std::make_shared<ms::PSXMarketSocket>();
  auto on_tick = [](const ms::TickData& tick) {
    // The percentage is printed unscaled because `change_percent` already holds percent; the plus
    // flag shows the sign of a rise too, so 1.5 prints as +1.50%.
    std::cout << fmt::format("📊 {}: Rs. {:.2f} ({:+.2f}%) [Bid: {:.2f}, Ask: {:.2f}]", tick.symbol,
                             tick.price, tick.change_percent, tick.bid, tick.ask)
              << std::endl;
  };
  auto on_connection = [](bool connected) {
    std::cout << "🔌 " << (connected ? "Connected" : "Disconnected") << std::endl;
  };
  // Both callbacks are registered before `start`, since that call opens the connection and its
  // "Connected" notice would otherwise be missed.
  client->register_tick_callback(on_tick);
  client->register_connection_callback(on_connection);
  std::vector<std::string> symbols{"OGDC", "HBL", "UBL", "MCB", "PPL"};
  co_await client->start(std::move(symbols));
  const auto wait = std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(wait_seconds));
  // Awaiting the sleep, rather than blocking the thread, leaves the io_context free to run the
  // receive loop and the callbacks during the wait.
  co_await async::real_sleeper()->sleep_for(wait);
  std::cout << "\n📈 Cached Prices:" << std::endl;
  // The loop walks a snapshot in symbol order, so ticks cannot disturb it; a symbol without a
  // cached record has no line.
  for (const auto& [symbol, price] : client->get_cached_prices()) {
    std::cout << fmt::format("  {}: Rs. {:.2f}", symbol, price) << std::endl;
  }
  co_await client->stop();
}

}  // namespace

int main(int argc, char** argv) {
  double wait_seconds = 60.0;
  // Only a bare call or the flag with its value is accepted; the flag alone gives argc 2 and ends
  // in the usage text.
  if (argc == 3 && std::string(argv[1]) == "--wait-seconds") {
    try {
      wait_seconds = std::stod(argv[2]);
    } catch (const std::exception&) {
      std::cerr << "The wait " << argv[2] << " is not a number of seconds." << std::endl;
      return 2;
    }
  } else if (argc != 1) {
    std::cerr << "usage: market_socket_demo [--wait-seconds N]" << std::endl;
    return 2;
  }
  try {
    boost::asio::io_context io;
    async::run_until_complete(io, demo(wait_seconds));
  } catch (const std::exception& e) {
    // Status 1 marks a failure while running, such as settings that cannot be resolved, and 2 bad
    // arguments.
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
