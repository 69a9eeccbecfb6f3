/*
 * Keeps a market data WebSocket open and turns its messages into tick records, held in a
 * per-symbol cache and passed to callbacks. start() connects and spawns the receive loop, which
 * reads one message at a time; _handle_message picks a handler by the "type" member, and the price
 * handlers end in _publish. When the connection ends, the loop disconnects and, if reconnection is
 * on, retries with a growing delay until it can spawn its successor. get_tick reads the same cache
 * and asks a REST service when no valid record is there. Callbacks run on copies of the lists,
 * with callbacks_lock_ and cache_lock_ released.
 */
#include "stelvo/data/market_socket.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/http.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/brindle_service.hpp"
#include "stelvo/data/quote_spread.hpp"
#include "stelvo/data/stream_values.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/settings.hpp"

namespace stelvo::data::market_socket {

namespace async = common::async;
namespace datetime = common::datetime;
namespace http = common::http;
namespace values = stream_feed::values;
using common::text::upper;

namespace {

std::shared_ptr<spdlog::logger> module_logger() {
  return common::logging::module_logger("stelvo.data.market_socket");
}

std::string trim(std::string_view s) { return std::string(common::text::strip(s)); }

// The first named member that is present and truthy, else nullptr.
const Json* first_non_empty(const Json& object, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority: a member that is present but not truthy is passed
  // over for the next key. The returned pointer refers into the object and must not outlive it.
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && values::truthy(*it)) return &*it;
  }
  return nullptr;
}

// The fallback covers an absent or falsy member only. A truthy value that cannot be converted lets
// the converter's exception through to the caller.
double number_or(const Json& object, std::initializer_list<const char*> keys, double fallback) {
  const Json* v = first_non_empty(object, keys);
  return v ? values::to_float(*v) : fallback;
}

std::int64_t integer_or(const Json& object, const char* key) {
  const Json* v = first_non_empty(object, {key});
  return v ? values::to_int(*v) : 0;
}

// What a log line shows of a server's value or of an error text; the invalid-JSON line
// shows the first 100 characters of the text.
constexpr std::size_t kShownLimit = common::redact::kShownLimit;
constexpr std::size_t kErrorTextLimit = common::redact::kErrorTextLimit;
constexpr std::size_t kInvalidTextLimit = 100;

// The start of a value's compact form for a message (what a converter's error names).
std::string value_excerpt(const Json& value) { return common::json::dump_lenient(value, kShownLimit); }

std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : common::json::dumps(value);
}

// Seconds since the epoch as a naive wall-clock time of `zone`. Throws
// std::invalid_argument out of the representable range.
DateTime wall_time_from_seconds(double seconds, const Zone& zone) {
  // The finite test is needed as well as the range test: a NaN compares false with the limit and
  // would otherwise pass.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 253402300799.0) {
    throw std::invalid_argument(fmt::format("The tick time {} is out of range.", seconds));
  }
  // The zone is applied first and then dropped, so the clock digits of that zone stay. With a
  // fixed UTC+05:00 zone, 0 seconds becomes 1970-01-01 05:00 without a zone.
  return DateTime::from_timestamp(seconds, zone).replace_zone(std::nullopt);
}

// Stricter than the other numeric members: a time sent as text is refused even if it holds only
// digits.
double epoch_millis(const Json& value) {
  if (!value.is_number()) {
    throw platform::errors::TypeError(
        fmt::format("A tick time must be a number of milliseconds, not {}.", value_excerpt(value)));
  }
  return value.get<double>();
}

// Keeps a floating value recognisable in text: "5" becomes "5.0", while "0.25", "1e+20", "inf" and
// "nan" each hold one of the searched characters and stay as they are.
std::string plain_number(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TickData

TickData TickData::from_websocket(const Json& data) {
  return from_websocket(data, platform::engine_utils::exchange_zone(), *datetime::system_clock());
}

// Reads the short keys of the object under "tick". A payload that is not an object, or has no
// "tick", gives a record of defaults: empty symbol, zero numbers, state "UNKNOWN" and the clock's
// time. A "tick" of another type throws.
TickData TickData::from_websocket(const Json& data, const Zone& zone, const datetime::Clock& clock) {
  static const Json empty = Json::object();
  const Json* tick = &empty;
  if (data.is_object()) {
    auto it = data.find("tick");
    if (it != data.end()) tick = &*it;
  }
  if (!tick->is_object()) {
    throw platform::errors::TypeError(
        fmt::format("The member \"tick\" must be an object, not {}.", value_excerpt(*tick)));
  }
  // Falls back only when the key is absent; a member that is present but null still goes to the
  // converter. It returns a reference, so the fallbacks passed in must outlive the call, which is
  // why they are static.
  auto get = [&](const char* key, const Json& fallback) -> const Json& {
    auto it = tick->find(key);
    return it == tick->end() ? fallback : *it;
  };
  static const Json zero = 0;
  static const Json no_text = "";
  static const Json unknown = "UNKNOWN";
  const Json& s = get("s", no_text);
  std::string symbol = s.is_string() ? s.get<std::string>() : as_text(s);
  const double price = values::to_float(get("c", zero));
  const double change = values::to_float(get("ch", zero));
  // The server sends a fraction and the record holds percent: 0.0125 becomes 1.25.
  const double change_percent = values::to_float(get("pch", zero)) * 100.0;
  const std::int64_t volume = values::to_int(get("v", zero));
  const std::int64_t trades = values::to_int(get("tr", zero));
  const double high = values::to_float(get("h", zero));
  const double low = values::to_float(get("l", zero));
  const double bid = values::to_float(get("bp", zero));
  const double ask = values::to_float(get("ap", zero));
  const std::int64_t bid_volume = values::to_int(get("bv", zero));
  const std::int64_t ask_volume = values::to_int(get("av", zero));
  auto t = tick->find("t");
  // The clock is asked only when "t" is absent. Both branches give milliseconds, so the one
  // division by 1000 below serves them both.
  const double millis = t == tick->end() ? clock.now_seconds() * 1000.0 : epoch_millis(*t);
  DateTime timestamp = wall_time_from_seconds(millis / 1000.0, zone);
  const Json& st = get("st", unknown);
  std::string state = st.is_string() ? st.get<std::string>() : as_text(st);
  return TickData{std::move(symbol), price,      change,     change_percent, volume,
                  trades,            high,       low,        bid,            ask,
                  bid_volume,        ask_volume, timestamp,  std::move(state)};
}

// Floating values are compared exactly and the timestamp counts too, so two ticks with equal
// prices but different times are not equal.
bool TickData::operator==(const TickData& o) const {
  return symbol == o.symbol && price == o.price && change == o.change &&
         change_percent == o.change_percent && volume == o.volume && trades == o.trades &&
         high == o.high && low == o.low && bid == o.bid && ask == o.ask &&
         bid_volume == o.bid_volume && ask_volume == o.ask_volume && timestamp == o.timestamp &&
         market_state == o.market_state;
}

std::string TickData::str() const {
  return fmt::format(
      "TickData(symbol='{}', price={}, change={}, change_percent={}, volume={}, trades={}, "
      "high={}, low={}, bid={}, ask={}, bid_volume={}, ask_volume={}, timestamp={}, "
      "market_state='{}')",
      symbol, plain_number(price), plain_number(change), plain_number(change_percent), volume,
      trades, plain_number(high), plain_number(low), plain_number(bid), plain_number(ask),
      bid_volume, ask_volume, timestamp.isoformat(), market_state);
}

// ---------------------------------------------------------------------------------------
// Construction and state

PSXMarketSocket::PSXMarketSocket(PSXMarketSocketOptions options)
    : token_(std::move(options.token)),
      api_key_(std::move(options.api_key)),
      secret_key_(std::move(options.secret_key)),
      market_type_(std::move(options.market_type)),
      auto_reconnect_(options.auto_reconnect),
      heartbeat_interval_(options.heartbeat_interval),
      max_reconnect_delay_(options.max_reconnect_delay),
      receive_timeout_(options.receive_timeout),
      ws_options_(std::move(options.websocket)),
      sleeper_(options.sleeper ? std::move(options.sleeper) : async::real_sleeper()),
      clock_(options.clock ? std::move(options.clock) : datetime::system_clock()),
      zone_(options.zone ? *options.zone : platform::engine_utils::exchange_zone()),
      rest_factory_(std::move(options.rest_factory)),
      fallback_ttl_(options.fallback_ttl_seconds),
      logger_(module_logger()) {
  // An explicit URL needs no loaded settings. An absent or empty one is built from the configured
  // base for the paper or live choice, and construction fails when no settings are loaded.
  if (options.ws_url && !options.ws_url->empty()) {
    ws_url_ = *options.ws_url;
  } else {
    auto s = platform::settings::settings();
    if (!s) throw std::runtime_error("No settings are loaded to resolve the backend WebSocket base.");
    ws_url_ = s->resolve_backend_ws_base(options.paper) + "/ws/market";
  }
  logger_->info("PSXMarketSocket initialized: {}", http::url_for_messages(ws_url_));
}

PSXMarketSocket::~PSXMarketSocket() = default;

// Returns a copy taken under the lock, so the caller can iterate over it while symbols are added
// or removed.
std::set<std::string> PSXMarketSocket::subscribed_symbols() const {
  std::lock_guard lock(subscription_lock_);
  return subscribed_symbols_;
}

bool PSXMarketSocket::is_subscribed(const std::string& symbol) const {
  // Symbols are stored in upper case, so the question has to be folded the same way before the
  // lookup.
  const std::string key = upper(symbol);
  std::lock_guard lock(subscription_lock_);
  return subscribed_symbols_.count(key) != 0;
}

// A snapshot with one entry for each successful subscription answer. An entry is empty when that
// answer carried no key or a null one.
std::vector<std::optional<std::string>> PSXMarketSocket::subscription_keys() const {
  std::lock_guard lock(keys_lock_);
  return subscription_keys_;
}

// Gives the exchange wall-clock time without a zone, the same form that wall_time_from_seconds
// gives to server times, so timestamps in the cache stay comparable.
DateTime PSXMarketSocket::_now() const {
  return DateTime::from_instant(clock_->now(), zone_).replace_zone(std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Connection

std::string PSXMarketSocket::connection_url() const {
  std::string url = ws_url_;
  // Evaluated just before a parameter is appended: a base without a query gets "?token=", while
  // one that already holds "?x=1" gets "&token=".
  auto joiner = [&url] { return url.find('?') == std::string::npos ? '?' : '&'; };
  // The key pair wins over the token, but only when both halves are non-empty. An API key without
  // its secret falls through to the token.
  if (api_key_ && !api_key_->empty() && secret_key_ && !secret_key_->empty()) {
    const char j = joiner();
    url += j;
    url += "api_key=" + http::percent_encode(*api_key_) + "&secret_key=" + http::percent_encode(*secret_key_);
    return url;
  }
  // A token of blanks only is trimmed to nothing and adds no parameter, so the URL stays equal to
  // ws_url_, which connect() takes to mean that no credentials are sent.
  const std::string token = token_ ? trim(*token_) : std::string();
  if (!token.empty()) {
    const char j = joiner();
    url += j;
    url += "token=" + http::percent_encode(token);
  }
  return url;
}

// Lists each credential both as stored and stripped, because the token travels trimmed and an
// echoed text may hold that form. The entries are views, not copies, so the result must not
// outlive the client's strings.
std::vector<std::string_view> PSXMarketSocket::_secrets() const {
  std::vector<std::string_view> secrets;
  for (const auto* secret : {&token_, &api_key_, &secret_key_}) {
    if (!*secret) continue;
    secrets.push_back(**secret);
    secrets.push_back(common::text::strip(**secret));  // as sent
  }
  return secrets;
}

// Server text and exception text pass through here before logging, so that redaction knows this
// client's own credentials.
std::string PSXMarketSocket::_shown(std::string_view text, std::size_t limit) const {
  return common::redact::shown(text, limit, _secrets());
}

// A null pointer stands for an absent member and is shown in the same way as a JSON null.
std::string PSXMarketSocket::_shown_value(const Json* value) const {
  if (value == nullptr || value->is_null()) return "None";
  return common::redact::shown_value(*value, kShownLimit, _secrets());
}

// The list is copied under the lock and called without it, so a callback may register another one;
// the newcomer is first called at the next change. A callback that throws a standard exception is
// logged and the rest still run.
void PSXMarketSocket::_notify_connection(bool connected) {
  std::vector<ConnectionCallback> callbacks;
  {
    std::lock_guard lock(callbacks_lock_);
    callbacks = connection_callbacks_;
  }
  for (const auto& callback : callbacks) {
    try {
      callback(connected);
    } catch (const std::exception& e) {
      logger_->error("Connection callback error: {}", _shown(e.what(), kErrorTextLimit));
    }
  }
}

// Reports a failed attempt as false instead of throwing, which lets the reconnect loop simply try
// again. On success the connection callbacks have run before it returns.
async::Awaitable<bool> PSXMarketSocket::connect() {
  const std::string shown_url = http::url_for_messages(ws_url_);
  std::string failure;
  try {
    logger_->info("Connecting to {}...", shown_url);
    const std::string url = connection_url();
    // The two URLs differ exactly when connection_url() appended credentials, so a connection
    // without credentials is not held to this rule.
    if (url != ws_url_ && !common::websocket::may_send_credentials(ws_url_)) {
      throw platform::errors::ConnectionError(fmt::format(
          "Credentials are sent only over wss:// or to a loopback host, and {} is neither.", shown_url));
    }
    auto client = std::make_shared<common::websocket::WebSocketClient>(ws_options_);
    co_await client->connect(url);
    // Stored only once connected: a failed attempt leaves the earlier handle in place.
    ws_ = std::move(client);
    is_connected_ = true;
    // A successful connection resets the back-off, so the next loss starts again with a one-second
    // wait.
    reconnect_delay_ = 1.0;
    logger_->info("✅ WebSocket connected");
    _notify_connection(true);
    co_return true;
  } catch (const std::exception& e) {
    failure = _shown(e.what(), kErrorTextLimit);
  }
  logger_->error("WebSocket connection failed: {}", failure);
  is_connected_ = false;
  co_return false;
}

async::Awaitable<void> PSXMarketSocket::disconnect() {
  // The local copy keeps the socket alive across the await even if ws_ is replaced or reset
  // meanwhile. ws_ itself is left set here; stop() clears it.
  if (auto ws = ws_) {
    try {
      co_await ws->close();
    } catch (const std::exception&) {
      // A peer that is already gone is what closing wants.
    }
  }
  is_connected_ = false;
  client_id_.reset();
  _notify_connection(false);
  logger_->info("WebSocket disconnected");
}

// Echoes the ping's own timestamp value, whatever its JSON type, and sends null when the ping had
// none. Without a socket it does nothing.
async::Awaitable<void> PSXMarketSocket::_send_pong(std::optional<Json> timestamp) {
  auto ws = ws_;
  if (!ws) co_return;
  Json pong = Json::object();
  pong["type"] = "pong";
  pong["timestamp"] = timestamp ? *timestamp : Json(nullptr);
  std::string text = common::json::dumps(pong);
  co_await ws->send_text(std::move(text));
}

// Runs until cancelled and only warns; it never closes the connection. The flag is shared with the
// receive loop, which sets it on each message.
async::Awaitable<void> PSXMarketSocket::_watch_silence(std::shared_ptr<std::atomic<bool>> heard) {
  const auto period = std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(receive_timeout_));
  for (;;) {
    co_await sleeper_->sleep_for(period);
    // The exchange reads and clears the flag in one step. Because checks come at fixed periods,
    // silence shows up one to two periods after the last message: with 60 seconds, a message at
    // second 10 is consumed by the check at 60, and the warning comes at 120.
    if (!heard->exchange(false)) logger_->warn("WebSocket receive timeout (60s)");
  }
}

// Reads until the connection closes, fails or the task is cancelled, then cleans up. With
// reconnection on it keeps trying, hands over to a newly spawned loop and ends, so one task serves
// one connection.
async::Awaitable<void> PSXMarketSocket::_receive_loop() {
  auto self = shared_from_this();  // the client outlives its own loop
  auto executor = co_await boost::asio::this_coro::executor;
  auto heard = std::make_shared<std::atomic<bool>>(false);
  async::Task watch;
  // A timeout of zero or less turns the watch off; the task then stays invalid, which is why it is
  // tested before being cancelled.
  if (receive_timeout_ > 0) {
    watch = async::Task::spawn(executor, "market stream silence watch", _watch_silence(heard),
                               [](const async::Task&) {});
  }
  // A cancellation is kept here because C++ does not allow co_await inside a catch handler. The
  // clean-up runs after the handlers, and the exception is thrown again at the very end.
  std::exception_ptr interruption;
  try {
    while (is_running_ && ws_) {
      auto ws = ws_;
      auto message = co_await ws->read();
      if (!message) {
        logger_->warn("WebSocket connection closed");
        break;
      }
      // Marked before the message is handled, so time spent in handlers and callbacks is not taken
      // for a silent stream.
      heard->store(true);
      // The next read starts only after this returns, so messages are handled in order and a slow
      // callback holds up the stream.
      co_await _handle_message(*message);
    }
  } catch (const common::websocket::WebSocketError&) {
    logger_->warn("WebSocket connection closed");
  } catch (const std::exception& e) {
    logger_->error("Error in receive loop: {}", _shown(e.what(), kErrorTextLimit));
  } catch (const async::Interruption&) {
    interruption = std::current_exception();
  }
  if (watch.valid()) watch.cancel();
  // Without the reset, the pending cancellation could interrupt the awaits that disconnect() needs
  // below.
  if (interruption) co_await async::reset_cancellation();

  co_await disconnect();
  if (!auto_reconnect_) ended_->set();  // running, disconnected: nothing more will come
  // stop() clears is_running_ before it cancels this task, so a stopped client skips the whole
  // reconnect phase.
  while (auto_reconnect_ && is_running_) {
    const double delay = reconnect_delay_;
    logger_->info("Attempting reconnection in {}s...", plain_number(delay));
    const auto pause = std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(delay));
    co_await sleeper_->sleep_for(pause);
    // Doubled before the attempt, because a successful connect() sets it back to 1. With a cap of
    // 5 seconds, repeated failures wait 1, 2, 4, 5 and then 5 again.
    reconnect_delay_ = std::min(delay * 2.0, max_reconnect_delay_);
    // stop() may have been called during the sleep; the check avoids opening a connection nobody
    // wants.
    if (!is_running_) break;
    const bool connected = co_await connect();
    if (!connected) continue;
    if (!is_running_) {  // stopped while connecting
      co_await disconnect();
      break;
    }
    // Replacing receive_task_ matters: stop() cancels and joins whatever task is stored there,
    // which must be the loop that is now reading.
    receive_task_ = async::Task::spawn(executor, "market stream receive loop", _receive_loop(),
                                       [](const async::Task&) {});
    break;
  }
  if (interruption) std::rethrow_exception(interruption);
}

// ---------------------------------------------------------------------------------------
// Message handling

void PSXMarketSocket::_publish(const TickPtr& record) {
  {
    std::lock_guard lock(cache_lock_);
    // The cache is updated before the callbacks run, so a callback that calls get_tick sees this
    // record.
    tick_cache_[record->symbol] = record;
    // A streamed record carries no expiry. Leaving the entry of an earlier REST record would make
    // the fresh price expire with it.
    fallback_expiry_.erase(record->symbol);
  }
  std::vector<TickCallback> callbacks;
  {
    std::lock_guard lock(callbacks_lock_);
    // Copied so that callbacks run without the lock and may themselves register callbacks.
    callbacks = tick_callbacks_;
  }
  for (const auto& callback : callbacks) {
    try {
      callback(*record);
    } catch (const std::exception& e) {
      logger_->error("Tick callback error: {}", e.what());
    }
  }
}

// Decodes one message and dispatches it by type. Standard exceptions from the handlers are caught
// and logged here, so a malformed message costs only itself and does not end the receive loop.
async::Awaitable<void> PSXMarketSocket::_handle_message(const std::string& message) {
  auto decoded = common::json::try_loads(message);
  if (!decoded) {
    logger_->error("Invalid JSON message: {}", _shown(message, kInvalidTextLimit));
    co_return;
  }
  std::string failure;
  try {
    const Json& data = *decoded;
    if (!data.is_object()) {
      // The text as received names the value: nothing is serialised again.
      throw platform::errors::TypeError(fmt::format("A market message must be a JSON object, not {}.",
                                                    _shown(message, kInvalidTextLimit)));
    }
    auto type_it = data.find("type");
    // A type that is missing or not text matches no branch and ends in the debug line for unknown
    // types.
    const std::string type =
        type_it != data.end() && type_it->is_string() ? type_it->get<std::string>() : std::string();
    const bool has_text_type = type_it != data.end() && type_it->is_string();
    if (has_text_type && type == "ping") {
      auto ts = data.find("timestamp");
      std::optional<Json> stamp;
      if (ts != data.end()) stamp = *ts;
      co_await _send_pong(std::move(stamp));
    } else if (has_text_type && type == "market_ticks") {
      _handle_ticks(data);
    } else if (has_text_type && (type == "market_prices" || type == "hb")) {
      _emit_ticks_from_price_maps(data);
    } else if (has_text_type && type == "kline") {
      _handle_kline(data);
    } else if (has_text_type && type == "subscribeResponse") {
      auto status = data.find("status");
      auto key = data.find("subscriptionKey");
      auto request = data.find("requestId");
      // Only the text "success" counts. An absent status, another type or another word is logged
      // as a failure with the request's id.
      if (status != data.end() && status->is_string() && status->get<std::string>() == "success") {
        std::optional<std::string> k;
        if (key != data.end() && !key->is_null()) k = as_text(*key);
        {
          std::lock_guard lock(keys_lock_);
          subscription_keys_.push_back(k);
        }
        logger_->info("✅ Subscribed: {}", _shown_value(key == data.end() ? nullptr : &*key));
      } else {
        logger_->error("❌ Subscription failed: {}", _shown_value(request == data.end() ? nullptr : &*request));
      }
    } else if (has_text_type && type == "error") {
      auto text = data.find("message");
      logger_->error("WebSocket error message: {}", _shown_value(text == data.end() ? nullptr : &*text));
    } else {
      logger_->debug("Unknown message type: {}", _shown_value(type_it == data.end() ? nullptr : &*type_it));
    }
  } catch (const std::exception& e) {
    // Converter errors quote the server's value.
    failure = _shown(e.what(), kErrorTextLimit);
  }
  if (!failure.empty()) logger_->error("Error handling message: {}", failure);
}

// Publishes one record for each usable entry of the "ticks" object. Entries that are not objects,
// have no symbol or have no usable price are skipped and the loop goes on.
void PSXMarketSocket::_handle_ticks(const Json& data) {
  static const Json empty = Json::object();
  const Json* ticks = first_non_empty(data, {"ticks"});
  if (ticks == nullptr) ticks = &empty;
  if (!ticks->is_object()) return;
  for (const auto& [key, entry] : ticks->items()) {
    if (!entry.is_object()) continue;
    std::string symbol;
    // The entry's own symbol wins over the key it is filed under; both are folded to upper case
    // because the cache is keyed that way.
    if (const Json* s = first_non_empty(entry, {"symbol"})) {
      symbol = upper(as_text(*s));
    } else {
      symbol = upper(key);
    }
    if (symbol.empty()) continue;
    double price = 0.0;
    try {
      // The first truthy member decides. If it cannot be converted, the entry is dropped and the
      // later names are not tried.
      price = number_or(entry, {"last", "price", "current"}, 0.0);
    } catch (const std::exception&) {
      continue;
    }
    if (!values::usable_price(price)) continue;
    double bid = number_or(entry, {"bid"}, 0.0);
    double ask = number_or(entry, {"ask"}, 0.0);
    // If either side is unusable both are replaced, so a record never pairs a quoted side with a
    // synthetic one.
    if (!values::usable_price(bid) || !values::usable_price(ask)) {
      std::tie(bid, ask) = quote_spread::synthetic_bid_ask_from_last(price);
    }
    const double change = number_or(entry, {"change"}, 0.0);
    const double change_percent = number_or(entry, {"change_percent"}, 0.0);
    const std::int64_t volume = integer_or(entry, "volume");
    const std::int64_t trades = integer_or(entry, "trades");
    // Without a high or low of its own, the entry's price serves as both.
    const double high = number_or(entry, {"high"}, price);
    const double low = number_or(entry, {"low"}, price);
    const std::int64_t bid_volume = integer_or(entry, "bid_volume");
    const std::int64_t ask_volume = integer_or(entry, "ask_volume");
    const Json* st = first_non_empty(entry, {"market_state", "st"});
    std::string state = st ? as_text(*st) : std::string("UNKNOWN");
    // The timestamp is the time of handling, not one taken from the message.
    _publish(std::make_shared<const TickData>(TickData{std::move(symbol), price, change,
                                                       change_percent, volume, trades, high, low,
                                                       bid, ask, bid_volume, ask_volume, _now(),
                                                       std::move(state)}));
  }
}

// Handles messages that give prices as a map from symbol to number, with optional "bid" and "ask"
// maps under the same keys. A side map that is missing or not an object counts as empty.
void PSXMarketSocket::_emit_ticks_from_price_maps(const Json& data) {
  static const Json empty = Json::object();
  const Json* prices = first_non_empty(data, {"prices"});
  if (prices == nullptr) prices = &empty;
  if (!prices->is_object()) return;
  auto side_map = [&data](const char* name) -> const Json& {
    auto it = data.find(name);
    return it != data.end() && it->is_object() ? *it : empty;
  };
  const Json& bids = side_map("bid");
  const Json& asks = side_map("ask");
  auto side_value = [](const Json& map, const std::string& key, const std::string& symbol) {
    // Looks under the key as sent and then in upper case, so a price keyed "abc" still finds a bid
    // keyed "ABC". A result of 0.0 stands for no quote.
    for (const std::string* k : {&key, &symbol}) {
      auto it = map.find(*k);
      if (it != map.end() && values::truthy(*it)) return values::to_float(*it);
    }
    return 0.0;
  };
  for (const auto& [key, value] : prices->items()) {
    std::string symbol = upper(key);
    if (symbol.empty()) continue;
    double price = 0.0;
    try {
      price = values::to_float(value);
    } catch (const std::exception&) {
      continue;
    }
    if (!values::usable_price(price)) continue;
    double bid = side_value(bids, key, symbol);
    double ask = side_value(asks, key, symbol);
    if (!values::usable_price(bid) || !values::usable_price(ask)) {
      std::tie(bid, ask) = quote_spread::synthetic_bid_ask_from_last(price);
    }
    // The maps carry only prices, so {"abc": 50} is published as "ABC" with price, high and low
    // all 50 and with zero change, volume and trades.
    _publish(std::make_shared<const TickData>(TickData{std::move(symbol), price, 0.0, 0.0, 0, 0,
                                                       price, price, bid, ask, 0, 0, _now(),
                                                       "UNKNOWN"}));
  }
}

// Turns a candle into a tick whose price is the close. The fields may sit under "kline" or
// directly in the message.
void PSXMarketSocket::_handle_kline(const Json& data) {
  auto kline_it = data.find("kline");
  const Json& kline = kline_it != data.end() ? *kline_it : data;
  if (!kline.is_object()) {
    throw platform::errors::TypeError(
        fmt::format("The member \"kline\" must be an object, not {}.", value_excerpt(kline)));
  }
  // The outer message's symbol comes first, then the candle's. None or null means the candle is
  // ignored, while a value that is not text throws and is logged by _handle_message.
  const Json* symbol_value = first_non_empty(data, {"symbol"});
  if (symbol_value == nullptr) {
    auto it = kline.find("symbol");
    if (it != kline.end()) symbol_value = &*it;
  }
  if (symbol_value == nullptr || symbol_value->is_null()) return;
  if (!symbol_value->is_string()) {
    throw platform::errors::TypeError(
        fmt::format("A candle symbol must be text, not {}.", value_excerpt(*symbol_value)));
  }
  std::string symbol = upper(symbol_value->get<std::string>());
  if (symbol.empty()) return;
  auto field = [&kline](const char* key) -> const Json* {
    auto it = kline.find(key);
    return it == kline.end() ? nullptr : &*it;
  };
  // An absent member counts as zero, but one that is present is always converted, so a bad value
  // rejects the whole candle.
  const double price = field("close") ? values::to_float(*field("close")) : 0.0;
  const double high = field("high") ? values::to_float(*field("high")) : 0.0;
  const double low = field("low") ? values::to_float(*field("low")) : 0.0;
  const std::int64_t volume = field("volume") ? values::to_int(*field("volume")) : 0;
  const double millis = field("timestamp") ? epoch_millis(*field("timestamp")) : clock_->now_seconds() * 1000.0;
  const DateTime timestamp = wall_time_from_seconds(millis / 1000.0, zone_);
  // A candle without a usable close never replaces a cached price.
  if (!values::usable_price(price)) return;

  TickPtr previous;
  {
    std::lock_guard lock(cache_lock_);
    auto it = tick_cache_.find(symbol);
    if (it != tick_cache_.end()) previous = it->second;
  }
  // No quote is read from the candle, so the last known bid and ask are reused; a synthetic pair
  // is made only when either of them is unusable.
  double bid = previous ? previous->bid : 0.0;
  double ask = previous ? previous->ask : 0.0;
  if (!values::usable_price(bid) || !values::usable_price(ask)) {
    std::tie(bid, ask) = quote_spread::synthetic_bid_ask_from_last(price);
  }
  // Built as a mutable record so that the change figures can be filled in below; once published it
  // is shared as const and must not be altered.
  auto record = std::make_shared<TickData>(TickData{symbol, price, 0.0, 0.0, volume, 0, high, low,
                                                    bid, ask, 0, 0, timestamp, "UNKNOWN"});
  {
    std::lock_guard lock(cache_lock_);
    auto it = tick_cache_.find(symbol);
    if (it != tick_cache_.end()) {
      // The candle supplies no change figures, so those of the cached record are carried over
      // instead of being reset to zero.
      record->change = it->second->change;
      record->change_percent = it->second->change_percent;
    }
  }
  // Called after the block above has released cache_lock_, because _publish takes that lock
  // itself.
  _publish(record);
}

// ---------------------------------------------------------------------------------------
// Client operations

async::Awaitable<bool> PSXMarketSocket::start(std::optional<std::vector<std::string>> symbols) {
  // A second start leaves the running client and its symbols untouched.
  if (is_running_) {
    logger_->warn("WebSocket client already running");
    co_return false;
  }
  // Set before connecting, so that a stop() during the await can clear it and be noticed below.
  // The event is cleared here so that new waiters block.
  is_running_ = true;
  ended_->clear();
  // A non-empty list replaces the earlier set, while an absent or empty one keeps it. "abc" and
  // "ABC" end up as the single entry "ABC".
  if (symbols && !symbols->empty()) {
    std::set<std::string> fresh;
    for (const auto& s : *symbols) fresh.insert(upper(s));
    std::lock_guard lock(subscription_lock_);
    subscribed_symbols_ = std::move(fresh);
  }
  const bool connected = co_await connect();
  if (!connected) {
    // A failed first connection is final even with reconnection on, because retries happen only
    // inside the receive loop. Setting the event releases anyone who began waiting during the
    // attempt.
    is_running_ = false;
    ended_->set();
    co_return false;
  }
  if (!is_running_) {  // stopped while connecting: never left streaming
    co_await disconnect();
    ws_.reset();
    ended_->set();
    co_return false;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  receive_task_ = async::Task::spawn(executor, "market stream receive loop", _receive_loop(),
                                     [](const async::Task&) {});
  logger_->info("WebSocket client started");
  co_return true;
}

async::Awaitable<void> PSXMarketSocket::stop() {
  if (!is_running_) co_return;
  // Cleared before the cancellation, so that the receive loop sees it and does not start to
  // reconnect during its own clean-up.
  is_running_ = false;
  if (receive_task_.valid()) {
    // The copied handle still names the cancelled task if receive_task_ changes during the join.
    auto task = receive_task_;
    task.cancel();
    try {
      co_await task.join();
    } catch (const async::CancelledError&) {
      // the cancellation asked for above
    }
  }
  co_await disconnect();
  // The closed handle belongs to this loop, which may end before the client does.
  ws_.reset();
  logger_->info("WebSocket client stopped");
  ended_->set();  // last: whoever waits may let the loop end now
}

void PSXMarketSocket::_subscribe_market_data() {}

async::Awaitable<void> PSXMarketSocket::wait_until_stopped() {
  // A client that is not running has nothing to wait for. Otherwise the event is set by stop(), by
  // a start that fails, or by a loop that ends without reconnection.
  if (!is_running_) co_return;
  auto ended = ended_;
  co_await ended->wait();
}

// Changes the local set only; no message goes to the server from here.
void PSXMarketSocket::add_symbol(const std::string& symbol) {
  {
    std::lock_guard lock(subscription_lock_);
    subscribed_symbols_.insert(upper(symbol));
  }
  logger_->debug("Added symbol: {}", common::text::escaped(symbol));
}

void PSXMarketSocket::remove_symbol(const std::string& symbol) {
  const std::string key = upper(symbol);
  {
    std::lock_guard lock(subscription_lock_);
    subscribed_symbols_.erase(key);
  }
  {
    // Dropping the cached record means that the next get_tick asks the REST service unless a new
    // tick arrives first. The two locks are taken one after the other, never nested.
    std::lock_guard lock(cache_lock_);
    tick_cache_.erase(key);
    fallback_expiry_.erase(key);
  }
  logger_->debug("Removed symbol: {}", common::text::escaped(symbol));
}

// Answers from the cache when it can and otherwise makes the caller wait for a REST quote.
// Failures are logged and give a null pointer instead of an exception.
TickPtr PSXMarketSocket::get_tick(const std::string& symbol) {
  const std::string key = upper(symbol);
  {
    std::lock_guard lock(cache_lock_);
    auto it = tick_cache_.find(key);
    if (it != tick_cache_.end()) {
      auto expiry = fallback_expiry_.find(key);
      // No expiry entry means the record came from the stream, and it is served whatever its age.
      // A REST record is served only before its expiry instant.
      if (expiry == fallback_expiry_.end() || clock_->now() < expiry->second) return it->second;
    }
  }
  try {
    std::shared_ptr<platform::data_service::HasPrice> service;
    {
      std::lock_guard lock(rest_lock_);
      // Created on first need and then reused. If creation fails nothing is stored, so the next
      // call tries again.
      if (!rest_service_) {
        rest_service_ = rest_factory_ ? rest_factory_() : std::make_shared<brindle_service::BrindleService>();
        if (!rest_service_) throw std::runtime_error("The REST quote source could not be created.");
      }
      service = rest_service_;
    }
    // Called with no lock held, so a slow quote does not keep the stream or other readers from the
    // cache.
    const Json quote = service->get_price(key);
    if (!quote.is_object()) {
      throw platform::errors::TypeError(
          fmt::format("The REST quote for {} is not an object: {}.", key, value_excerpt(quote)));
    }
    auto num = [&quote](const char* name) {
      auto it = quote.find(name);
      return it == quote.end() || it->is_null() ? 0.0 : values::to_float(*it);
    };
    auto integer = [&quote](const char* name) -> std::int64_t {
      auto it = quote.find(name);
      return it == quote.end() || it->is_null() ? 0 : values::to_int(*it);
    };
    auto text = [&quote](const char* name, const std::string& fallback) {
      auto it = quote.find(name);
      return it == quote.end() || it->is_null() ? fallback : as_text(*it);
    };
    // The quote's time, moved into the exchange zone; a naive text is taken as UTC.
    DateTime when = _now();
    auto updated = quote.find("last_updated");
    if (updated != quote.end() && updated->is_string()) {
      // Text that cannot be parsed leaves the current time in place. A quote stamped 04:30 without
      // an offset is read as UTC and becomes 09:30 in a UTC+05:00 zone.
      if (auto parsed = DateTime::try_parse(updated->get<std::string>())) {
        const DateTime aware = parsed->is_aware() ? *parsed : parsed->replace_zone(Zone::utc());
        when = aware.astimezone(zone_).replace_zone(std::nullopt);
      }
    }
    auto record = std::make_shared<const TickData>(
        TickData{text("symbol", key), num("price"), num("change"), num("change_percent"),
                 integer("volume"), 0, num("high"), num("low"), num("bid"), num("ask"), 0, 0, when,
                 text("market_state", "UNKNOWN")});
    const double ttl = fallback_ttl_ ? *fallback_ttl_ : static_cast<double>(brindle_service::PRICE_TTL_SECONDS());
    // Counted from the moment the quote arrived, so the time spent waiting for it does not shorten
    // its lifetime.
    const auto expiry = clock_->now() + std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(ttl));
    {
      std::lock_guard lock(cache_lock_);
      // Filed under the requested symbol, not the one named in the quote, so the next lookup finds
      // it. It does not go through _publish, so tick callbacks are not called for it.
      tick_cache_[key] = record;
      fallback_expiry_[key] = expiry;
    }
    return record;
  } catch (const std::exception& e) {
    logger_->error("Fallback get_tick failed for {}: {}", common::text::escaped(symbol),
                   _shown(e.what(), kErrorTextLimit));
    return nullptr;
  }
}

std::optional<double> PSXMarketSocket::get_price(const std::string& symbol) {
  auto tick = get_tick(symbol);
  // An empty result means that no record could be had, which keeps it apart from a price of zero.
  if (!tick) return std::nullopt;
  return tick->price;
}

// Reads the cache only and never asks the REST service. The time is taken once, so all records are
// judged against the same moment.
std::map<std::string, double> PSXMarketSocket::get_cached_prices() const {
  std::map<std::string, double> snapshot;
  const auto now = clock_->now();
  std::lock_guard lock(cache_lock_);
  for (const auto& [symbol, record] : tick_cache_) {
    // A REST fallback record past its lifetime is no price any more, as for get_tick.
    auto expiry = fallback_expiry_.find(symbol);
    if (expiry != fallback_expiry_.end() && !(now < expiry->second)) continue;
    snapshot.emplace(symbol, record->price);
  }
  return snapshot;
}

// Duplicates are not filtered: a callback registered twice runs twice for each tick. It runs
// inside message handling and should return quickly.
void PSXMarketSocket::register_tick_callback(TickCallback callback) {
  std::lock_guard lock(callbacks_lock_);
  tick_callbacks_.push_back(std::move(callback));
}

// Called with true after a connection and false from disconnect(). Registering does not report the
// current state.
void PSXMarketSocket::register_connection_callback(ConnectionCallback callback) {
  std::lock_guard lock(callbacks_lock_);
  connection_callbacks_.push_back(std::move(callback));
}

}  // namespace stelvo::data::market_socket
