// The market stream's message handling on any text a server may send: ticks, or the
// message skipped with a log line; never a crash, and the feed keeps answering.
#include <exception>
#include <memory>

#include "fuzz_support.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/data/stream_feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sf = stelvo::data::stream_feed;
  static sf::StreamFeed feed(
      {.symbols = {"OGDC", "HBL", "P01"}, .websocket_url = "ws://127.0.0.1:1/ws/market"});
  static sf::PricePulses pulses;
  // The road the connection takes: the text itself (simdjson for the hot messages).
  try {
    (void)feed._handle_shard_text(stelvo::fuzz::as_text(data, size), pulses);
  } catch (const std::exception&) {
    // Logged by the receive loop (JSON that is no object).
  }
  const auto message = stelvo::common::json::try_loads(stelvo::fuzz::as_text(data, size));
  if (!message) return 0;  // the shard drops what is not JSON before the feed sees it
  try {
    feed._handle_shard_message(*message);
  } catch (const std::exception&) {
    // The shard logs a failed message and reads the next; so does the harness.
  }
  (void)feed.get_latest_prices();
  return 0;
}
