// The live stream provider: the only live price source of the live and warm-start modes.
// One connection to the backend market WebSocket ("/ws/market") whose price and tick
// messages become ticks; for every tick the provider records the symbol's latest price
// and bid-side mark, feeds its bar builder and raises bar-close and raw-tick events.
//
// Road of a message: the connection's receive loop (stream_shard.hpp) hands each text to
// `_handle_shard_text`, which answers the backend's "ping" with a "pong", reads a
// heartbeat ("hb") as a price message, adds interpolated virtual ticks between two price
// pulses of a symbol, turns "market_prices" and "market_ticks" into ticks and logs
// "error" messages. The price and tick messages, nearly all of the stream, are read
// straight from their text by a SIMD JSON reader, each symbol of the stream resolved
// once to a slot holding its latest price, mark and bar-builder id; every other message
// (and any text that reader refuses, such as the NaN token) takes the general road:
// parsed into a Json value and handed to `_handle_shard_message`. Both roads give the
// same ticks, logs and errors.
//
// Safety rules the provider keeps beyond the backend's protocol:
// - a price, bid or ask that is zero, negative or not finite never enters the latest
//   prices, the marks or the bars (a bad bid or ask falls back to the synthetic spread);
//   nor does a JSON boolean, list or object (text holding a number is a price);
// - every price of a price or tick message passes the price guard (price_guard.hpp) before
//   it is used: a price far from its symbol's anchor (the day's first confirmed price, or
//   seeded history's last close) is refused, counted and said once per symbol and day; a
//   new level is taken after three refused prices in a row agree; without an anchor the
//   first price is held back and used only once a second one confirms it. A bid, ask, high
//   or low outside the anchor's band counts as absent. A price pulse is judged before
//   virtual ticks are made toward it and before it becomes the previous pulse; virtual
//   ticks never reach the guard, and none are made across a new level;
// - a tick stamped more than 5 minutes ahead of the provider's clock, or before the
//   current PSX day began, is skipped entirely, counted and said once per kind and day;
// - one bad entry of a message is logged and skipped, the rest of the message is handled;
// - ticks of symbols that are not among the provider's symbols (trimmed, upper-cased)
//   are dropped: the backend may stream more than was asked for;
// - the token goes into the query percent-encoded, only over wss:// or to a loopback
//   host, and never into a log line or an error text;
// - a connection that ends (server close or failure, a ping left unanswered past its
//   deadline, a stall: nothing at all arriving for the stall time) marks the provider
//   disconnected and calls the error callbacks; the provider never reconnects by itself
//   (stop, then start: the engine's stream loop does that, and a new start begins with no
//   previous pulse, so no virtual ticks span the outage);
// - a connection that stays up but carries no data (pings answered, nothing else) is no
//   loss here: the provider records when each data message arrived (`last_data_time`),
//   and the engine's stream loop decides what silence means;
// - virtual ticks fill only gaps shorter than one bar interval inside one trading session.
//
// Message handling never waits: the handlers, the bar builder and the callbacks run as
// plain calls inside the receive loop, one message at a time, so a getter never sees half
// a message. Thread-safety: everything belongs to the event-loop thread that starts the
// provider; `mode()` may be read from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "stelvo/common/async_fwd.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/common/websocket.hpp"
#include "stelvo/data/bar_builder.hpp"
#include "stelvo/data/exchange_day.hpp"
#include "stelvo/data/feed_mode.hpp"
#include "stelvo/data/price_guard.hpp"
#include "stelvo/platform/data_service.hpp"

namespace spdlog {
class logger;
}

namespace stelvo::data::stream_feed {

using bar_builder::AggregatedBar;
using bar_builder::BarBuilder;
using bar_builder::TickData;
using common::datetime::DateTime;
using common::json::Json;
using feed_mode::TradingMode;
namespace ds = platform::data_service;

// Called with a connection failure (a ConnectionError naming what ended), synchronously
// on the event loop.
using ErrorCallback = std::function<void(const std::exception&)>;

class _WebSocketShard;

// What one connection remembers between messages for the virtual ticks: the previous
// usable price pulse of each symbol, by the provider's slot of the symbol. A new
// connection starts with none.
struct PricePulses {
  struct Pulse {
    double price = 0.0;  // 0: no pulse yet
    DateTime ts;
  };
  std::vector<Pulse> by_slot;
};

struct StreamFeedOptions {
  // Symbols to stream; each is upper-cased (not trimmed), duplicates merged.
  std::vector<std::string> symbols{};
  // Bar length in minutes. Requires: >= 1 (the bar builder refuses less).
  int interval_minutes = 15;
  // Closed bars kept per symbol. Requires: >= 0.
  int max_bar_history = 500;
  // Full URL of the market stream; absent or empty: the settings' WebSocket base for
  // paper trading followed by "/ws/market".
  std::optional<std::string> websocket_url = std::nullopt;
  // Backend API token, sent as the query parameter "token" (a secret: never logged).
  std::optional<std::string> token = std::nullopt;
  // LIVE or WARM_START; anything else is refused.
  TradingMode mode = TradingMode::LIVE;
  // Source of tick and pulse times; the system clock when null.
  std::shared_ptr<const common::datetime::Clock> clock = nullptr;
  // The connection's settings. By default: a protocol ping every 30 s that must be
  // answered within 30 s, the connection counted as lost when nothing at all (message,
  // heartbeat, pong) arrived for 60 s, and messages of up to 16 MiB. A record given here
  // replaces these defaults as a whole (its own fields' defaults watch nothing).
  common::websocket::WebSocketOptions websocket{.ping_interval = std::chrono::seconds(30),
                                                .pong_timeout = std::chrono::seconds(30),
                                                .stall_timeout = std::chrono::seconds(60),
                                                .max_message_bytes = std::size_t{16} << 20};
  // Pause after the connection opened, before start returns.
  std::chrono::milliseconds start_pause{100};
};

// Owned by its creator (the facade), handed to the engine as its data service.
class StreamFeed : public ds::HasLatestPrice,
                   public ds::HasLatestPrices,
                   public ds::HasBarHistory,
                   public ds::HasMtmPrices,
                   public ds::HasConnectionState,
                   public ds::Startable,
                   public ds::Stoppable,
                   public ds::HasBarCloseCallbacks,
                   public ds::HasRawTickCallbacks {
 public:
  // Symbols one connection is meant to carry, and connections one provider is meant to
  // open; their product is only the capacity the constructor warns about.
  static constexpr int MAX_SUBS_PER_SHARD = 20;
  static constexpr int MAX_SHARDS = 5;

  // Reads KORVANE_VIRTUAL_TICKS once (default "1"; "1", "true", "yes", "on" after
  // trimming and lower-casing switch virtual ticks on). Logs "StreamFeed initialized:
  // mode=…, symbols=…", and a warning when more than 100 symbols are given.
  // Throws std::invalid_argument "StreamFeed only supports LIVE and WARM_START modes, got
  // …" for another mode, and what the bar builder throws for its arguments; an error of
  // the settings object (none configured) reaches the caller.
  explicit StreamFeed(StreamFeedOptions options = {});
  // A provider for `mode` with every other option at its default.
  explicit StreamFeed(TradingMode mode);
  // Stops watching the connection; does not wait for it (call stop() first).
  ~StreamFeed() override;

  TradingMode mode() const { return mode_; }
  const std::set<std::string>& user_symbols() const { return user_symbols_; }
  int interval_minutes() const { return interval_minutes_; }
  const std::string& websocket_url() const { return websocket_url_; }
  bool enable_virtual_ticks() const { return enable_virtual_ticks_; }
  // Started and not stopped.
  bool running() const { return _running; }
  std::size_t shard_count() const { return _shards.size(); }

  // Opens the connection (one shard, number 0, for all symbols). Does nothing when
  // already started. Throws platform::errors::ConnectionError "Failed to start WebSocket
  // shards: …" (after stopping) when it cannot connect; a cancellation passes through.
  ds::Awaitable<void> start() override;
  // Closes the connection. Prices, marks, callbacks and bar history stay. An error of a
  // shard's stop reaches the caller.
  ds::Awaitable<void> stop() override;
  // Started and the connection is up (neither closed by the server nor broken).
  bool is_connected() const override;
  // When the last data message (prices, ticks or the backend's heartbeat; never a ping or
  // a pong) arrived since the latest start, on the provider's clock; absent when none has.
  // A connection whose pings are answered may still carry no data: its users watch this.
  std::optional<common::datetime::Instant> last_data_time() const { return _last_data_time; }

  void on_bar_close(ds::BarCloseCallback callback) override;
  void on_raw_tick(ds::RawTickCallback callback) override;
  void on_error(ErrorCallback callback);

  // Latest price of the upper-cased symbol (not trimmed), or absent.
  std::optional<double> get_latest_price(const std::string& symbol) override;
  // Without symbols every latest price; else one entry per given symbol whose upper-cased
  // form has a price, keyed as given.
  ds::PriceMap get_latest_prices(const std::vector<std::string>& symbols = {}) override;
  std::size_t latest_price_count() override { return _price_count; }
  // A copy of the bid-side marks.
  ds::PriceMap get_mtm_prices() override;
  std::optional<double> get_mtm_price(const std::string& symbol) override;
  // The provider's slots: one per symbol it has seen, never removed.
  std::ptrdiff_t mtm_slot(const std::string& symbol) override;
  std::span<const double> mtm_marks_by_slot() override { return _marks; }
  // Marks are kept with the latest prices: one for each symbol that has one.
  std::size_t mtm_price_count() override { return _price_count; }
  // The bar builder's history of `symbol` (matched exactly; history is kept under
  // upper-case symbols): all bars, the newest `bars` when positive, all but the oldest
  // -`bars` when negative.
  ds::BarFrame get_bar_history(const std::string& symbol,
                               std::optional<int> bars = std::nullopt) override;

  // Adds the upper-cased symbols not yet present, with the warning "Dynamic symbol
  // addition not fully supported in sharded mode yet. Restart recommended."; a running
  // connection is not changed, but ticks of the added symbols are accepted from now on.
  void add_symbols(const std::vector<std::string>& symbols);

  // Loads bars from another source into the history of the upper-cased `symbol`, in the
  // given order, behind what is held. `historical_data` is a JSON list of records with
  // lower-case or capitalised keys (time: "timestamp", "Date", "ts"; "open"/"Open", …;
  // close also "price"; volume optional). Records lacking a time or a price, or holding
  // 0 or "" there, are skipped. Times are kept as they are (ISO text read leniently, an
  // offset kept). `interval_minutes` has no effect: bars keep their own times and lengths.
  // Throws std::invalid_argument (platform::errors::TypeError for a value of the wrong
  // kind) naming the record when one cannot be read; nothing is stored then.
  void seed_historical_bars(const std::string& symbol, const Json& historical_data,
                            std::optional<int> interval_minutes = std::nullopt);

  // --- The message path, public for the receive loop, tests and benchmarks ---

  // Handles the text of one message as it arrived on the connection whose pulse memory is
  // `pulses`, and returns the reply to send, if any. Text that is not JSON is dropped
  // without a word; JSON other than an object throws platform::errors::TypeError. A
  // "ping" is answered with {"type": "pong", "timestamp": <its "timestamp" or null>}. A
  // heartbeat ("hb") is read as a "market_prices" message of its "prices", "bid" and
  // "ask". Each usable price of a wanted symbol is judged by the price guard first; for a
  // price it takes, the symbol's previous pulse, when it lies a gap `may_fill_gap`
  // accepts in the past, gives `virtual_tick_steps` ticks on the straight line between
  // the two prices (when virtual ticks are on; none toward a new level), and the price
  // becomes the symbol's previous pulse. The ticks of the message then go the way of
  // `_handle_shard_message`. A key repeated in one object counts once, at its first
  // place, with its last value.
  std::optional<std::string> _handle_shard_text(std::string_view text, PricePulses& pulses);
  // Dispatches one message by its "type": "market_ticks", "market_prices", "error"
  // (logged); anything else does nothing.
  void _handle_shard_message(const Json& data);
  void _handle_backend_ticks(const Json& data);
  void _handle_backend_prices(const Json& data);
  // Records the tick's latest price and mark, feeds the bar builder and raises the
  // callbacks (bar close first). Ignores a tick without symbol or with a price that is
  // not a positive finite number. Callback failures are logged; a builder error throws.
  // The price guard and the time window are the message handlers' (above): a tick handed
  // in here is taken as judged.
  void _push_tick(const TickData& tick);

  // The bar builder (its current bars, for inspection).
  const BarBuilder& aggregator() const { return _aggregator; }

  // Whether a new price level of the upper-cased `symbol` (not trimmed) waits for
  // confirmation: a held first price, or refused prices that may be the start of a new
  // level. Its latest price may then be stale, so no order should trade on it. False for a
  // symbol the provider has not seen.
  bool price_level_pending(const std::string& symbol) const;
  // Whether `price` lies within the band around the upper-cased symbol's anchor; for a
  // symbol without an anchor, whether it is positive and finite.
  bool price_near_market(const std::string& symbol, double price) const;
  // Prices of the stream not used because they lay far from their anchor (or were held
  // and never confirmed), since construction.
  std::uint64_t refused_price_count() const { return _guard.refused_total(); }
  // Ticks skipped for their time since construction.
  struct SkippedTicks {
    std::uint64_t ahead = 0;         // stamped more than 5 minutes ahead of the clock
    std::uint64_t before_today = 0;  // stamped before the current PSX day began
    bool operator==(const SkippedTicks&) const = default;
  };
  SkippedTicks skipped_ticks() const { return _skipped; }

 private:
  friend class _WebSocketShard;

  // One symbol the provider keeps a price for, found by its text once per message entry
  // (or once for all, through the reader's cache of raw keys).
  struct SymbolSlot {
    std::string symbol;
    BarBuilder::SymbolId bar = 0;
    double latest = 0.0;  // 0: none yet (only usable prices are kept)
    double mark = 0.0;
    // The first tick of a symbol without an anchor, held back until the guard confirms
    // it (then pushed before the confirming one); `held_pulse`: it came from a price
    // message, so it becomes the previous pulse when pushed.
    bool has_held = false;
    bool held_pulse = false;
    TickData held;
  };
  // The message reader of the hot messages (stream_feed_text.cpp).
  struct TextReader;
  struct TextReaderDeleter {
    void operator()(TextReader* reader) const;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  bool wants(const std::string& normalised_symbol) const;
  void connection_lost(int shard_id, const std::string& why);
  // A data message arrived now.
  void note_data_message() { _last_data_time = clock_->now(); }
  DateTime utc_now() const;
  // The slot of `symbol` (exactly as written), made when it has none.
  std::size_t slot_for(const std::string& symbol);
  // The slot of the symbol a message key names (trimmed and upper-cased), or -1 when the
  // provider does not want it.
  std::ptrdiff_t wanted_slot(std::string_view key);
  // _push_tick for a tick whose symbol is the slot's.
  void push_tick_to(std::size_t slot, const TickData& tick);
  // The virtual ticks between the slot's previous pulse and this one (see _handle_shard_text).
  void emit_virtual_ticks(std::size_t slot, double new_price, const DateTime& new_ts, PricePulses& pulses);
  void record_pulse(std::size_t slot, double price, const DateTime& ts, PricePulses& pulses);
  TextReader* new_text_reader();
  // Clears the reader's cache of message keys (the wanted symbols changed).
  void forget_message_keys();
  // The general road of _handle_shard_text: the text parsed into a Json value.
  std::optional<std::string> handle_json_text(std::string_view text, PricePulses& pulses);
  // _handle_shard_message and _handle_backend_prices with the connection's pulse memory
  // (null: no virtual ticks and no pulses, as when they are called directly).
  void handle_message(const Json& data, PricePulses* pulses);
  void handle_prices(const Json& data, PricePulses* pulses);

  // The steps both message readers take for each entry, so the two roads agree.
  // A price message's price of `slot` at `now`: judged by the guard; when used, the held
  // tick a confirmation releases is pushed, then the virtual ticks toward the price are
  // made (none across a new level) and it becomes the previous pulse.
  price_guard::Verdict judge_pulse(std::size_t slot, double price, const DateTime& now, PricePulses* pulses);
  // A price message's tick of `slot` after judge_pulse gave `verdict`: pushed when used,
  // kept back when held.
  void settle_pulse(std::size_t slot, price_guard::Verdict verdict, const TickData& tick);
  // A tick message's tick of `slot`, its time read from the message when `stamped`:
  // skipped outside the time window, judged, then pushed, held or dropped.
  void admit_tick(std::size_t slot, const TickData& tick, bool stamped, const DateTime& now);
  // Whether a tick stamped `ts` lies inside the window (not more than 5 minutes ahead of
  // `now`, not before the current PSX day); a tick outside is counted and, once per kind
  // and day, said.
  bool tick_time_allowed(const std::string& symbol, const DateTime& ts, const DateTime& now);
  // A tick whose "timestamp_ms" is a number past every date-time (beyond about 3000 years
  // from 1970 either way): skipped as a tick ahead of the clock (positive) or before the
  // current PSX day (negative), counted and said as tick_time_allowed does.
  void skip_far_stamp(const std::string& symbol, double ms, const DateTime& now);
  void skip_tick(const std::string& symbol, const std::string& stamped, bool ahead, const DateTime& now);
  // The time a "timestamp_ms" number `ms` gives (first), or, for a finite number past
  // every date-time, that number (second); neither for NaN or an infinity.
  static std::pair<std::optional<DateTime>, std::optional<double>> stamp_of_ms(double ms, const common::datetime::Zone& zone);
  // Pushes the tick the guard held for `slot`, if any.
  void release_held(std::size_t slot, PricePulses* pulses);
  // Pushes a used tick with its bid, ask, high and low outside the anchor's band taken as
  // absent (a price message's pair then becomes the synthetic one).
  void push_banded(std::size_t slot, const TickData& tick, bool pulse);

  const TradingMode mode_;
  std::set<std::string> user_symbols_;
  std::unordered_set<std::string> wanted_;  // user_symbols_ trimmed and upper-cased
  const int interval_minutes_;
  const std::optional<std::string> token_;
  std::string websocket_url_;
  const bool enable_virtual_ticks_;
  const std::shared_ptr<const common::datetime::Clock> clock_;
  const common::websocket::WebSocketOptions websocket_options_;
  const std::chrono::milliseconds start_pause_;
  const std::shared_ptr<spdlog::logger> logger_;

  // Only touched on the event-loop thread.
  std::vector<std::shared_ptr<_WebSocketShard>> _shards;
  bool _running = false;
  BarBuilder _aggregator;
  std::vector<ds::BarCloseCallback> _bar_close_callbacks;
  std::vector<ErrorCallback> _error_callbacks;
  std::vector<SymbolSlot> _slots;
  std::vector<double> _marks;  // each slot's mark (0: none yet), as a flat table
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> _slot_index;
  std::size_t _price_count = 0;  // slots with a latest price
  std::optional<common::datetime::Instant> _last_data_time;
  std::unique_ptr<TextReader, TextReaderDeleter> _reader;
  std::vector<ds::RawTickCallback> _raw_tick_callbacks;
  // One slot of the guard per slot of the provider, same index.
  price_guard::PriceGuard _guard;
  exchange_day::ExchangeDay _today;  // the PSX day of the clock, for the tick window
  SkippedTicks _skipped;
  // The PSX day each kind of skipped tick was last said on (the lowest number: never).
  std::int64_t _ahead_said_day = std::numeric_limits<std::int64_t>::min();
  std::int64_t _before_said_day = std::numeric_limits<std::int64_t>::min();
};

// `symbol` trimmed of surrounding white space and upper-cased.
std::string _normalize_symbol(std::string_view symbol);

// The tick of one "market_ticks" entry: normalised symbol; price from the first of
// "last", "price", "current" that is present and not null, 0 or ""; volume from "volume"
// (a fraction cut toward zero, text must be a whole number), else 0; time `ts`, else
// `now`; high, low, bid and ask when present, not null, not "", and positive and finite.
// Throws std::invalid_argument or platform::errors::TypeError for a value that cannot be
// read as a number.
TickData _tick_from_backend_tick(const std::string& symbol, const Json& payload,
                                 const std::optional<DateTime>& ts, const DateTime& now);

// Number of virtual ticks between two price pulses `gap_seconds` apart: one per whole
// second beyond the first, at most 10, none under 1.5 s (so none under 2 s).
int virtual_tick_steps(double gap_seconds);

// Whether virtual ticks may fill the gap from `previous` to `next` (UTC instants): shorter
// than one bar interval, both inside the same trading session of the exchange (never
// across Friday's break or a night).
bool may_fill_gap(const DateTime& previous, const DateTime& next, int interval_minutes);

// Reads a lenient ISO-8601 date or date-time for seeded bars (see common::datetime).
DateTime read_bar_time(const Json& value);

}  // namespace stelvo::data::stream_feed
