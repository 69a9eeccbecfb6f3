// The client of the backend market WebSocket ("/ws/market"): one connection over which
// the backend pushes tick maps, price maps, candles, pings and subscription answers.
// Every tick, price and candle message becomes `TickData` records that the client keeps
// in its tick cache (latest record per upper-case symbol) and hands to its tick
// callbacks; a lookup of an uncached symbol asks the REST market-data service once and
// keeps its answer for the quote lifetime.
//
// Each user creates and owns its own client, always through std::make_shared (the
// receive loop holds the client while it runs):
//
//   auto client = std::make_shared<PSXMarketSocket>(PSXMarketSocketOptions{.token = t});
//   client->register_tick_callback([](const TickData& t) { ... });
//   bool ok = co_await client->start({"OGDC", "HBL"});
//   ...
//   co_await client->stop();
//
// Rules the client keeps beyond the backend's protocol:
// - a price that is zero, negative or not finite never enters the cache (a candle with
//   such a close is dropped; a good candle keeps the cached bid/ask or takes the
//   synthetic pair);
// - after a lost connection the client retries with exponential backoff (1 s doubling up
//   to `max_reconnect_delay`) for as long as it runs and `auto_reconnect` holds;
// - tick times are naive wall-clock times of the exchange zone; a REST quote's time is
//   converted into that zone, so the cache never mixes zones;
// - credentials go into the query percent-encoded, only over wss:// or to a loopback
//   host, and never appear in a log line or an error text;
// - a REST fallback record is served for the quote lifetime (`PRICE_TTL_SECONDS`), then
//   asked for again.
//
// Threads: `start`, `stop`, `connect`, `disconnect` and the receive loop run on the one
// io_context that ran `start`; message handling and every callback run there. The
// synchronous operations (symbols, cache readers, callback registration, the state
// readers) may be called from any thread: the cache, the symbol set and the callback
// lists are each guarded by their own mutex, held for one container operation and never
// together, and never while a callback or the REST service runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stelvo/common/async.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/common/websocket.hpp"
#include "stelvo/data/market_stream.hpp"
#include "stelvo/platform/data_service.hpp"

namespace spdlog {
class logger;
}

namespace stelvo::data::market_socket {

using common::datetime::DateTime;
using common::datetime::Zone;
using common::json::Json;

// One snapshot of a symbol's market state. `timestamp` is a naive wall-clock time of the
// exchange zone.
struct TickData {
  std::string symbol;
  double price;
  double change;
  double change_percent;  // percent: 1.5 means 1.5 %
  std::int64_t volume;
  std::int64_t trades;
  double high;
  double low;
  double bid;
  double ask;
  std::int64_t bid_volume;
  std::int64_t ask_volume;
  DateTime timestamp;
  std::string market_state;

  // Reads the tick under "tick" of `data` (short keys "s", "c", "ch", "pch", "v", "tr",
  // "h", "l", "bp", "ap", "bv", "av", "t" in epoch milliseconds, "st"); absent keys take
  // their defaults ("pch" is a fraction: 0.25 gives 25.0). The time is read in `zone`
  // (default: the exchange zone) and kept without it; an absent "t" is `clock`'s now.
  // Throws std::invalid_argument or platform::errors::TypeError for a value that does not
  // convert, a "tick" that is not an object or a "t" that is not a number or is out of
  // range.
  static TickData from_websocket(const Json& data);
  static TickData from_websocket(const Json& data, const Zone& zone,
                                 const common::datetime::Clock& clock);

  bool operator==(const TickData& other) const;
  // "TickData(symbol='OGDC', price=101.5, ...)" with every field in order.
  std::string str() const;
};

using TickPtr = std::shared_ptr<const TickData>;
// Called with each new record, synchronously on the client's event loop.
using TickCallback = std::function<void(const TickData&)>;
// Called with true after each successful connect and false at each disconnect.
using ConnectionCallback = std::function<void(bool)>;
// Makes the REST quote source of the fallback; called on the first fallback.
using RestFactory = std::function<std::shared_ptr<platform::data_service::HasPrice>()>;

struct PSXMarketSocketOptions {
  // Stream URL used as given when not empty; otherwise the settings' WebSocket base
  // (paper or live by `paper`) followed by "/ws/market".
  std::optional<std::string> ws_url = std::nullopt;
  // Credentials: the key pair when both are non-empty, else the trimmed token.
  std::optional<std::string> token = std::nullopt;
  std::optional<std::string> api_key = std::nullopt;
  std::optional<std::string> secret_key = std::nullopt;
  bool paper = true;
  std::string market_type = "REG";
  bool auto_reconnect = true;
  // Kept for the client's users; keep-alive is the protocol ping.
  double heartbeat_interval = 30.0;
  // Cap of the reconnection backoff, seconds.
  double max_reconnect_delay = 60.0;
  // Seconds of silence after which the receive loop logs a warning (it keeps waiting).
  double receive_timeout = 60.0;
  // Protocol ping every 30 s, connection given up 10 s after an unanswered ping.
  common::websocket::WebSocketOptions websocket{.ping_interval = std::chrono::seconds(30),
                                                .pong_timeout = std::chrono::seconds(10)};
  // Sleeps the reconnection pauses and the silence watch; null: real time.
  std::shared_ptr<common::async::Sleeper> sleeper{};
  // Clock of tick times and of the fallback lifetime; null: the system clock.
  std::shared_ptr<const common::datetime::Clock> clock{};
  // Zone of tick times; none: the exchange zone of the settings.
  std::optional<Zone> zone = std::nullopt;
  // Source of the REST fallback; empty: a BrindleService with its defaults.
  RestFactory rest_factory{};
  // Lifetime of a fallback record in seconds; none: PRICE_TTL_SECONDS().
  std::optional<double> fallback_ttl_seconds = std::nullopt;
};

class PSXMarketSocket : public std::enable_shared_from_this<PSXMarketSocket> {
 public:
  // Resolves the URL (the settings are asked only when no `ws_url` is given; their
  // failure passes out) and logs "PSXMarketSocket initialized: <url>" (without query).
  explicit PSXMarketSocket(PSXMarketSocketOptions options = {});
  ~PSXMarketSocket();
  PSXMarketSocket(const PSXMarketSocket&) = delete;
  PSXMarketSocket& operator=(const PSXMarketSocket&) = delete;

  // ---- Event-loop operations ----
  // Starts when not running: replaces the symbol set by the upper-cased `symbols` when
  // any are given, connects and starts the receive loop. False when already running
  // (warning), when the connection failed (then not running), or when `stop` came while
  // it connected (the new connection is closed again).
  common::async::Awaitable<bool> start(std::optional<std::vector<std::string>> symbols = std::nullopt);
  // Stops a running client: no more reconnection, the receive loop cancelled and
  // awaited, the connection closed. Does nothing on a client that is not running.
  common::async::Awaitable<void> stop();
  // Returns once the stream has ended for good: `stop` was called, or the receive loop
  // ended without reconnecting (`auto_reconnect` off). A reconnection does not end it.
  // Returns at once on a client that is not running.
  common::async::Awaitable<void> wait_until_stopped();
  // Opens the connection with the credentials; true on success, false (logged) on any
  // failure. Only a cancellation passes out.
  common::async::Awaitable<bool> connect();
  // Closes the connection, clears the connection state and tells the connection
  // callbacks false. Never fails.
  common::async::Awaitable<void> disconnect();
  // Sends {"type": "pong", "timestamp": <timestamp>} (null when absent) when a connection
  // handle exists; a send failure passes out.
  common::async::Awaitable<void> _send_pong(std::optional<Json> timestamp);
  // Handles one received message completely; every ordinary error is logged.
  common::async::Awaitable<void> _handle_message(const std::string& message);
  // Sends nothing and changes nothing: opening the connection is the subscription.
  void _subscribe_market_data();
  // Publishes the records of a "market_prices" or "hb" message.
  void _emit_ticks_from_price_maps(const Json& data);

  // ---- Synchronous operations, any thread ----
  void add_symbol(const std::string& symbol);
  void remove_symbol(const std::string& symbol);
  // The cached record of the upper-cased symbol, else the REST quote (cached for the
  // quote lifetime); null when the fallback fails (logged).
  TickPtr get_tick(const std::string& symbol);
  std::optional<double> get_price(const std::string& symbol);
  // A snapshot: upper-case symbol to price. A REST fallback record past its lifetime is
  // left out, as get_tick leaves it.
  std::map<std::string, double> get_cached_prices() const;
  void register_tick_callback(TickCallback callback);
  void register_connection_callback(ConnectionCallback callback);

  // ---- State readers, any thread ----
  const std::string& ws_url() const { return ws_url_; }
  const std::string& market_type() const { return market_type_; }
  bool auto_reconnect() const { return auto_reconnect_; }
  double heartbeat_interval() const { return heartbeat_interval_; }
  bool is_running() const { return is_running_; }
  bool is_connected() const { return is_connected_; }
  std::set<std::string> subscribed_symbols() const;
  bool is_subscribed(const std::string& symbol) const;
  std::vector<std::optional<std::string>> subscription_keys() const;
  double reconnect_delay() const { return reconnect_delay_; }
  double max_reconnect_delay() const { return max_reconnect_delay_; }
  // The task of the live receive loop (replaced on each reconnection); event-loop
  // thread only.
  const common::async::Task& _receive_task() const { return receive_task_; }
  // The URL with its credentials, as `connect` opens it. Contains secrets: never log it.
  std::string connection_url() const;

 private:
  common::async::Awaitable<void> _receive_loop();
  common::async::Awaitable<void> _watch_silence(std::shared_ptr<std::atomic<bool>> heard);
  void _notify_connection(bool connected);
  void _publish(const TickPtr& record);
  void _handle_ticks(const Json& data);
  void _handle_kline(const Json& data);
  DateTime _now() const;
  // The credential values, as given and as sent (trimmed).
  std::vector<std::string_view> _secrets() const;
  // A peer's text (or an error text that may quote one) as a log line shows it: its first
  // `limit` bytes with every credential masked, in whatever form it was echoed, and what
  // does not print escaped.
  std::string _shown(std::string_view text, std::size_t limit) const;
  // A value of a server message in its text form, as `_shown` shows it; "None" when absent
  // or null. Only the part shown (and the masking margin) is ever serialised.
  std::string _shown_value(const Json* value) const;

  std::string ws_url_;
  std::optional<std::string> token_;
  std::optional<std::string> api_key_;
  std::optional<std::string> secret_key_;
  std::string market_type_;
  bool auto_reconnect_;
  double heartbeat_interval_;
  double max_reconnect_delay_;
  double receive_timeout_;
  common::websocket::WebSocketOptions ws_options_;
  std::shared_ptr<common::async::Sleeper> sleeper_;
  std::shared_ptr<const common::datetime::Clock> clock_;
  Zone zone_;
  RestFactory rest_factory_;
  std::optional<double> fallback_ttl_;
  std::shared_ptr<spdlog::logger> logger_;

  std::shared_ptr<common::websocket::WebSocketClient> ws_;
  std::atomic<bool> is_connected_{false};
  std::atomic<bool> is_running_{false};
  std::optional<std::string> client_id_;
  std::atomic<double> reconnect_delay_{1.0};
  common::async::Task receive_task_;
  // Set when the stream has ended for good; cleared by each start.
  std::shared_ptr<common::async::StopEvent> ended_ = std::make_shared<common::async::StopEvent>();

  mutable std::mutex subscription_lock_;
  std::set<std::string> subscribed_symbols_;
  mutable std::mutex keys_lock_;
  std::vector<std::optional<std::string>> subscription_keys_;
  mutable std::mutex cache_lock_;
  std::map<std::string, TickPtr> tick_cache_;
  // Symbols whose cached record came from the REST fallback, with its expiry instant.
  std::map<std::string, common::datetime::Instant> fallback_expiry_;
  mutable std::mutex callbacks_lock_;
  std::vector<TickCallback> tick_callbacks_;
  std::vector<ConnectionCallback> connection_callbacks_;
  std::mutex rest_lock_;
  std::shared_ptr<platform::data_service::HasPrice> rest_service_;
};

// The engine's market-stream client (`market_stream::MarketStreamClient`) backed by a
// PSXMarketSocket made from `options` (defaults: the settings' paper backend); its tick
// hooks run for every record the client publishes. Usable as a `MarketStreamFactory`:
//   config.market_stream = [] { return make_market_stream_client(); };
std::unique_ptr<market_stream::MarketStreamClient> make_market_stream_client(
    PSXMarketSocketOptions options = {});

}  // namespace stelvo::data::market_socket
