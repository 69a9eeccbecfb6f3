/*
 * Turns the backend's market stream into latest prices, valuation marks, bars and callbacks.
 * handle_message sorts messages by type: market_ticks entries go to admit_tick, market_prices
 * entries to judge_pulse and then settle_pulse. push_tick_to records a tick in its symbol's slot
 * and mark, feeds the aggregator and then runs the callbacks. The slots, the marks and the price
 * guard share one number per symbol, handed out by slot_for. Seeding fills the bar history and
 * gives the guard a price to judge by before the stream has sent one.
 */
#include "stelvo/data/stream_feed.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/quote_spread.hpp"
#include "stelvo/data/stream_shard.hpp"
#include "stelvo/data/stream_values.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/utils/exchange_calendar.hpp"

namespace stelvo::data::stream_feed {

using common::text::ascii_upper;
namespace async = common::async;
using common::datetime::Zone;

namespace {

constexpr const char* kLoggerName = "stelvo.data.stream_feed";
// The most bytes of a seed value a refusal quotes.
constexpr std::size_t kSeedValueLimit = 80;

std::shared_ptr<spdlog::logger> module_logger() {
  return common::logging::module_logger(kLoggerName);
}

std::string lower_trimmed(std::string_view text) {
  return common::text::ascii_lower(common::text::ascii_trim(text));
}

bool virtual_ticks_switched_on() {
  const char* raw = std::getenv("KORVANE_VIRTUAL_TICKS");
  // An unset variable counts as "1", so virtual ticks are on by default; a value outside the four
  // words, such as "0", turns them off. The constructor asks once, so a later change of the
  // environment does not affect an existing feed.
  const std::string value = lower_trimmed(raw == nullptr ? "1" : raw);
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

TradingMode checked_mode(TradingMode mode) {
  // Called from the constructor's initialiser list, so an unsupported mode throws and no feed
  // comes into being.
  if (mode != TradingMode::LIVE && mode != TradingMode::WARM_START) {
    throw std::invalid_argument(
        fmt::format("StreamFeed only supports LIVE and WARM_START modes, got {}", mode));
  }
  return mode;
}

std::string resolve_url(const std::optional<std::string>& given) {
  // An empty URL counts as none given. With neither a URL nor settings the constructor fails here
  // rather than at the first connect.
  if (given && !given->empty()) return *given;
  const auto settings = platform::settings::settings();
  if (!settings) {
    throw std::runtime_error(
        "No settings object is configured, so the backend WebSocket base is unknown; give "
        "websocket_url.");
  }
  return settings->resolve_backend_ws_base(true) + "/ws/market";
}

// The value of the first key present and true, else that of the last key (possibly
// absent: null).
Json first_true(const Json& record, std::initializer_list<const char*> keys) {
  // A falsy value does not end the search: {"open": 0, "Open": 101.5} gives 101.5. When nothing is
  // truthy the result is still falsy, so callers need test it only once.
  Json last = nullptr;
  for (const char* key : keys) {
    auto it = record.find(key);
    last = it == record.end() ? Json(nullptr) : *it;
    if (values::truthy(last)) return last;
  }
  return last;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Free functions

std::string _normalize_symbol(std::string_view symbol) {
  // wanted_ holds names in this form, " ogdc" as "OGDC", so a name must pass through here before
  // wants() is asked about it.
  return ascii_upper(common::text::ascii_trim(symbol));
}

TickData _tick_from_backend_tick(const std::string& symbol, const Json& payload,
                                 const std::optional<DateTime>& ts, const DateTime& now) {
  TickData tick{.symbol = _normalize_symbol(symbol), .price = 0.0, .volume = 0, .timestamp = ts.value_or(now)};
  // The first truthy key decides, even if its value then proves unusable: {"last": 0, "price":
  // 92.4} gives 92.4, while a negative "last" is kept and "price" is not tried. With no truthy key
  // the price stays 0.0, which the caller refuses.
  for (const char* key : {"last", "price", "current"}) {
    auto it = payload.find(key);
    if (it != payload.end() && values::truthy(*it)) {
      tick.price = values::to_price(*it);
      break;
    }
  }
  if (auto it = payload.find("volume"); it != payload.end() && values::truthy(*it)) {
    tick.volume = values::to_int(*it);
  }
  // A bad high, low, bid or ask is left out rather than carried: only positive finite
  // prices travel with a tick.
  auto optional_price = [&](const char* key, bool empty_text_is_absent) -> std::optional<double> {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return std::nullopt;
    // Empty text is treated as absent for bid and ask only; for high and low it goes on to the
    // conversion like any other text.
    if (empty_text_is_absent && it->is_string() && it->get_ref<const std::string&>().empty()) return std::nullopt;
    // An unusable number merely leaves the field empty, but a value that cannot be converted
    // throws and costs the caller the whole entry.
    const double v = values::to_price(*it);
    return values::usable_price(v) ? std::optional<double>(v) : std::nullopt;
  };
  tick.high = optional_price("high", false);
  tick.low = optional_price("low", false);
  tick.bid = optional_price("bid", true);
  tick.ask = optional_price("ask", true);
  return tick;
}

int virtual_tick_steps(double gap_seconds) {
  // Written as a negation so that NaN is refused too; converting NaN to int would be undefined.
  if (!(gap_seconds >= 1.5)) return 0;
  const double whole = std::floor(gap_seconds);
  // One step fewer than the whole seconds, at most 10: a gap of 1.5 gives 0, 2.7 gives 1, 5.9
  // gives 4 and 60 gives 10. Clamping comes before the cast, so a huge gap cannot overflow the
  // int.
  return static_cast<int>(std::clamp(whole - 1.0, 0.0, 10.0));
}

bool may_fill_gap(const DateTime& previous, const DateTime& next, int interval_minutes) {
  using Calendar = utils::exchange_calendar::PSXExchangeCalendar;
  // A gap of exactly one interval is already too long: with 5-minute bars, 4:59 may be filled and
  // 5:00 may not.
  if (next - previous >= std::chrono::minutes(interval_minutes)) return false;
  if (!Calendar::is_market_open(previous) || !Calendar::is_market_open(next)) return false;
  // Dates and times of day are compared on the exchange's clock, because the day and the midday
  // break belong to it and not to the zone the stamps arrive in.
  const DateTime a = Calendar::_to_pkt(previous);
  const DateTime b = Calendar::_to_pkt(next);
  if (a.date() != b.date()) return false;
  // Friday's two sessions: both ends on the same side of the midday break.
  const auto break_start = std::chrono::duration_cast<common::datetime::Duration>(Calendar::MARKET_BREAK_START_FRI);
  return (a.time_of_day() < break_start) == (b.time_of_day() < break_start);
}

DateTime read_bar_time(const Json& value) {
  if (value.is_string()) return common::datetime::parse_datetime_lenient(value.get_ref<const std::string&>());
  // Any other value is read as its text (a number such as 20240115 is a compact date).
  return DateTime::fromisoformat(value.is_number_integer() || value.is_number_unsigned()
                                     ? common::json::dump_lenient(value)
                                     : common::json::dumps(value));
}

// ---------------------------------------------------------------------------------------
// Construction and state

StreamFeed::StreamFeed(TradingMode mode) : StreamFeed(StreamFeedOptions{.mode = mode}) {}

// Members are initialised in the order the class declares them, not the order written here. The
// guard's callback copies logger_, so logger_ must be declared before _guard.
StreamFeed::StreamFeed(StreamFeedOptions options)
    : mode_(checked_mode(options.mode)),
      interval_minutes_(options.interval_minutes),
      token_(std::move(options.token)),
      websocket_url_(resolve_url(options.websocket_url)),
      enable_virtual_ticks_(virtual_ticks_switched_on()),
      clock_(options.clock ? std::move(options.clock) : common::datetime::system_clock()),
      websocket_options_(std::move(options.websocket)),
      start_pause_(options.start_pause),
      logger_(module_logger()),
      _aggregator(options.interval_minutes, options.max_bar_history),
      _reader(new_text_reader()),
      _guard([logger = logger_](const std::string& line) { logger->warn("{}", line); }) {
  // The two sets differ in trimming: " ogdc" is kept as " OGDC" in user_symbols_, which start
  // passes to the shard, and as "OGDC" in wanted_, against which incoming names are checked.
  for (const auto& symbol : options.symbols) {
    user_symbols_.insert(ascii_upper(symbol));
    wanted_.insert(_normalize_symbol(symbol));
  }
  constexpr std::size_t kCapacity = MAX_SHARDS * MAX_SUBS_PER_SHARD;
  // Going over the capacity is only logged; the feed keeps the full set and start passes all of it
  // on.
  if (user_symbols_.size() > kCapacity) {
    logger_->warn("Symbol count ({}) exceeds max capacity ({}). Some symbols may not be subscribed.",
                  user_symbols_.size(), kCapacity);
  }
  logger_->info("StreamFeed initialized: mode={}, symbols={}", mode_, user_symbols_.size());
}

StreamFeed::~StreamFeed() {
  // The shards' links capture this feed's address, and a shard held by shared pointer can outlive
  // the feed, so they are detached while that address is still valid.
  for (auto& shard : _shards) shard->detach();
}

DateTime StreamFeed::utc_now() const { return DateTime::from_instant(clock_->now(), Zone::utc()); }

bool StreamFeed::wants(const std::string& normalised_symbol) const {
  return wanted_.contains(normalised_symbol);
}

// Callbacks run in the order of registration, and one registered twice runs twice.
void StreamFeed::on_bar_close(ds::BarCloseCallback callback) { _bar_close_callbacks.push_back(std::move(callback)); }
void StreamFeed::on_raw_tick(ds::RawTickCallback callback) { _raw_tick_callbacks.push_back(std::move(callback)); }
void StreamFeed::on_error(ErrorCallback callback) { _error_callbacks.push_back(std::move(callback)); }

std::size_t StreamFeed::slot_for(const std::string& symbol) {
  auto it = _slot_index.find(std::string_view(symbol));
  if (it != _slot_index.end()) return it->second;
  // The number is the size before the append, so the first three symbols get 0, 1 and 2. _slots,
  // _marks and _guard must grow together, one entry each, because the same number indexes all
  // three.
  const std::size_t slot = _slots.size();
  _slots.push_back(SymbolSlot{.symbol = symbol, .bar = _aggregator.symbol_id(symbol)});
  _marks.push_back(0.0);
  _guard.add(symbol);
  _slot_index.emplace(symbol, slot);
  return slot;
}

std::optional<double> StreamFeed::get_latest_price(const std::string& symbol) {
  auto it = _slot_index.find(std::string_view(ascii_upper(symbol)));
  // A latest of 0.0 means no price yet. Such a slot is normal: seeding, for one, creates it before
  // any tick has come.
  if (it == _slot_index.end() || _slots[it->second].latest == 0.0) return std::nullopt;
  return _slots[it->second].latest;
}

ds::PriceMap StreamFeed::get_latest_prices(const std::vector<std::string>& symbols) {
  ds::PriceMap out;
  // An empty list asks for every symbol that has a price. Otherwise results are keyed as the
  // caller spelled them, so "ogdc" finds OGDC and is returned as "ogdc".
  if (symbols.empty()) {
    for (const auto& slot : _slots) {
      if (slot.latest != 0.0) out.emplace(slot.symbol, slot.latest);
    }
    return out;
  }
  for (const auto& symbol : symbols) {
    if (auto price = get_latest_price(symbol)) out[symbol] = *price;
  }
  return out;
}

ds::PriceMap StreamFeed::get_mtm_prices() {
  ds::PriceMap out;
  for (const auto& slot : _slots) {
    // latest decides whether the symbol has a price, but the value handed out is mark, which
    // push_tick_to sets to the tick's bid or to a synthetic one.
    if (slot.latest != 0.0) out.emplace(slot.symbol, slot.mark);
  }
  return out;
}

std::optional<double> StreamFeed::get_mtm_price(const std::string& symbol) {
  // Unlike get_latest_price, this looks the name up exactly as given: "ogdc" does not find the
  // slot of OGDC.
  auto it = _slot_index.find(std::string_view(symbol));
  if (it == _slot_index.end() || _slots[it->second].latest == 0.0) return std::nullopt;
  return _slots[it->second].mark;
}

bool StreamFeed::price_level_pending(const std::string& symbol) const {
  auto it = _slot_index.find(std::string_view(ascii_upper(symbol)));
  return it != _slot_index.end() && _guard.waiting(it->second);
}

bool StreamFeed::price_near_market(const std::string& symbol, double price) const {
  auto it = _slot_index.find(std::string_view(ascii_upper(symbol)));
  // A symbol without a slot has nothing to be compared with, so being a usable price is enough.
  return it == _slot_index.end() ? values::usable_price(price) : _guard.near(it->second, price);
}

std::ptrdiff_t StreamFeed::mtm_slot(const std::string& symbol) {
  const auto it = _slot_index.find(std::string_view(symbol));
  // -1 stands for an unknown symbol. A slot can exist before its first price, and its entry in
  // _marks is then still 0.0.
  return it == _slot_index.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

ds::BarFrame StreamFeed::get_bar_history(const std::string& symbol, std::optional<int> bars) {
  return _aggregator.get_history(symbol, bars);
}

void StreamFeed::add_symbols(const std::vector<std::string>& symbols) {
  std::vector<std::string> added;
  for (const auto& symbol : symbols) {
    std::string key = ascii_upper(symbol);
    // The second test drops repeats within the call, so {"hbl", "HBL"} adds one symbol.
    if (!user_symbols_.contains(key) && std::find(added.begin(), added.end(), key) == added.end()) {
      added.push_back(std::move(key));
    }
  }
  if (added.empty()) return;
  logger_->warn("Dynamic symbol addition not fully supported in sharded mode yet. Restart recommended.");
  for (auto& key : added) {
    // The normalised form is taken before the key is moved from. From here on wants() accepts the
    // symbol, but a shard already created keeps the symbol list it was given.
    wanted_.insert(_normalize_symbol(key));
    user_symbols_.insert(std::move(key));
  }
  forget_message_keys();  // keys it knew as unwanted may be wanted now
}

bool StreamFeed::is_connected() const {
  if (!_running) return false;
  // One running shard is enough. stop clears _running before its first wait, so a feed being
  // stopped already reports false.
  return std::any_of(_shards.begin(), _shards.end(), [](const auto& s) { return s->running; });
}

// ---------------------------------------------------------------------------------------
// Start and stop

ds::Awaitable<void> StreamFeed::start() {
  if (_running) co_return;
  _running = true;  // before the first wait, so an overlapping start returns at once
  _last_data_time.reset();  // data counts per start: the new connection has shown none yet
  const std::vector<std::string> symbols(user_symbols_.begin(), user_symbols_.end());
  logger_->info("Starting backend market WebSocket for {} symbols", symbols.size());
  constexpr int kShards = 1;  // one connection carries every symbol
  std::exception_ptr failure;
  std::string why;
  try {
    for (int shard_id = 0; shard_id < kShards; ++shard_id) {
      ShardLinks links{
          .text_handler = [this](std::string_view text, PricePulses& pulses) {
            return _handle_shard_text(text, pulses);
          },
          .lost = [this, shard_id](const std::string& reason) { connection_lost(shard_id, reason); },
          .clock = clock_,
          .logger = logger_,
          .websocket = websocket_options_,
      };
      auto shard = std::make_shared<_WebSocketShard>(shard_id, symbols, websocket_url_, std::move(links),
                                                     token_, enable_virtual_ticks_);
      // Added before its start is awaited, so that a start that throws leaves the shard where
      // stop() below will find it.
      _shards.push_back(shard);
      co_await shard->start();
      auto sleeper = async::real_sleeper();  // named: no temporary in a co_await expression
      co_await sleeper->sleep_for(start_pause_);
    }
  } catch (const std::exception& e) {
    // C++ allows no co_await inside a handler, so the exception is kept and the cleanup happens
    // after the block.
    failure = std::current_exception();
    why = e.what();
  }
  if (!failure) co_return;
  // This also clears _running; otherwise the next start would return at once without connecting.
  co_await stop();
  try {
    // Rethrown so that throw_with_nested runs inside a handler and attaches the original exception
    // to the ConnectionError.
    std::rethrow_exception(failure);
  } catch (...) {
    std::throw_with_nested(platform::errors::ConnectionError("Failed to start WebSocket shards: " + why));
  }
}

ds::Awaitable<void> StreamFeed::stop() {
  _running = false;
  for (auto& shard : _shards) co_await shard->stop();
  _shards.clear();
  logger_->info("All WebSocket shards stopped");
}

void StreamFeed::connection_lost(int shard_id, const std::string& why) {
  const platform::errors::ConnectionError error(
      fmt::format("The backend market stream (shard {}) ended: {}", shard_id, why));
  // The size is read on each pass, so a callback registered during the walk is called with this
  // error too. One that throws is logged and does not keep the rest from being told.
  for (std::size_t i = 0; i < _error_callbacks.size(); ++i) {
    try {
      _error_callbacks[i](error);
    } catch (const std::exception& e) {
      logger_->error("Error callback error: {}", e.what());
    }
  }
}

// ---------------------------------------------------------------------------------------
// Messages

void StreamFeed::_handle_shard_message(const Json& data) { handle_message(data, nullptr); }

void StreamFeed::handle_message(const Json& data, PricePulses* pulses) {
  auto type_it = data.find("type");
  // A message without a text "type" is dropped without a log line, and so is one whose type
  // matches none of the branches below.
  if (type_it == data.end() || !type_it->is_string()) return;
  const auto& type = type_it->get_ref<const std::string&>();
  if (type == "market_ticks") {
    _handle_backend_ticks(data);
  } else if (type == "market_prices") {
    handle_prices(data, pulses);
  } else if (type == "error") {
    auto message = data.find("message");
    // The server's text: an excerpt, masked and escaped; a value that is no text is
    // serialised only as far as the excerpt and the masking margin reach.
    std::string shown = "Unknown error";
    if (message != data.end() && message->is_string()) {
      shown = masked_token(message->get_ref<const std::string&>(), token_, common::redact::kShownLimit);
    } else if (message != data.end() && message->is_null()) {
      shown = "None";
    } else if (message != data.end()) {
      const std::string_view secret = token_ ? std::string_view(*token_) : std::string_view();
      // The dump is cut at the limit plus this margin, so that a token lying across the limit can
      // still be recognised and masked before the final cut.
      const std::size_t margin = common::redact::excerpt_margin({&secret, 1});
      shown = masked_token(common::json::dump_lenient(*message, common::redact::kShownLimit + margin),
                           token_, common::redact::kShownLimit);
    }
    logger_->error("WebSocket error from shard: {}", shown);
  }
}

void StreamFeed::_handle_backend_ticks(const Json& data) {
  auto ticks_it = data.find("ticks");
  if (ticks_it == data.end() || !values::truthy(*ticks_it) || !ticks_it->is_object()) return;
  // Taken once, so all entries of a message that lack a time of their own share one receipt time.
  const DateTime now = utc_now();
  for (const auto& [symbol, payload] : ticks_it->items()) {
    if (!payload.is_object()) continue;
    // Each entry has its own try: a bad one is logged and skipped while the remaining symbols are
    // still handled.
    try {
      std::optional<DateTime> ts;
      std::optional<double> far_ms;
      if (auto ms = payload.find("timestamp_ms"); ms != payload.end() && !ms->is_null()) {
        try {
          // The pair is assigned only if the conversion succeeds; after a throw both stay empty,
          // and the tick falls back to the receipt time.
          std::tie(ts, far_ms) = stamp_of_ms(values::to_float(*ms), Zone::utc());
        } catch (const std::exception&) {
          // A time that is no number costs the tick its time only: it takes the receipt time.
        }
      }
      TickData tick = _tick_from_backend_tick(symbol, payload, ts, now);
      // Tested before the far stamp and before slot_for, so an unwanted symbol or an unusable
      // price never creates a slot.
      if (!wants(tick.symbol) || !values::usable_price(tick.price)) continue;
      if (far_ms) {
        skip_far_stamp(tick.symbol, *far_ms, now);
        continue;
      }
      // The flag tells admit_tick whether the tick's time came from the message or is the receipt
      // time.
      admit_tick(slot_for(tick.symbol), tick, ts.has_value(), now);
    } catch (const std::exception& e) {
      logger_->warn("Skipped the {} entry of a market_ticks message: {}", shown_key(symbol, token_),
                    masked_token(e.what(), token_));
    }
  }
}

void StreamFeed::_handle_backend_prices(const Json& data) { handle_prices(data, nullptr); }

void StreamFeed::handle_prices(const Json& data, PricePulses* pulses) {
  auto prices_it = data.find("prices");
  if (prices_it == data.end() || !values::truthy(*prices_it)) return;
  if (!prices_it->is_object()) return;
  static const Json kEmpty = Json::object();
  // A missing side, or one that is no object, becomes a shared empty object, so the lookups below
  // need no special case. It is static because a reference to it is returned.
  auto side = [&](const char* key) -> const Json& {
    auto it = data.find(key);
    return it != data.end() && it->is_object() ? *it : kEmpty;
  };
  const Json& bids = side("bid");
  const Json& asks = side("ask");
  const DateTime now = utc_now();
  // The map's value under the key as given, else under the normalised key, when true.
  auto quote_side = [](const Json& map, const std::string& key, const std::string& sym) {
    // A zero or empty value under the first spelling falls through to the second. The final 0.0 is
    // not a usable price and so leads to the synthetic pair.
    for (const std::string* k : {&key, &sym}) {
      auto it = map.find(*k);
      if (it != map.end() && values::truthy(*it)) return values::to_price(*it);
    }
    return 0.0;
  };
  // Each usable price of a wanted symbol, judged (with its virtual ticks and pulse) before
  // any tick of the message is pushed.
  struct Entry {
    // Points at the key inside the message, so an entry must not outlive data.
    const std::string* key;
    std::size_t slot;
    double price;
    price_guard::Verdict verdict;
  };
  std::vector<Entry> entries;
  for (const auto& [key, value] : prices_it->items()) {
    double price = 0.0;
    try {
      price = values::to_price(value);
    } catch (const std::exception&) {
      continue;  // null, a boolean, a nested value or text that is no number: not a price
    }
    if (!values::usable_price(price)) continue;
    const std::string sym = _normalize_symbol(key);
    if (!wants(sym)) continue;
    const std::size_t slot = slot_for(sym);
    // The verdict is stored because each price is judged once, here; the second loop only acts on
    // it.
    entries.push_back({&key, slot, price, judge_pulse(slot, price, now, pulses)});
  }
  for (const Entry& e : entries) {
    if (e.verdict == price_guard::Verdict::refused) continue;
    // Copied, not referenced: settling a price may run callbacks, and the name is still needed for
    // the log line afterwards.
    const std::string sym = _slots[e.slot].symbol;
    try {
      double bid = quote_side(bids, *e.key, sym);
      double ask = quote_side(asks, *e.key, sym);
      // If either side is unusable both are replaced, so the pair comes from one source. For a
      // price of 100 with a bid of 99.90 and no ask, the result is 99.95 and 100.05.
      if (!values::usable_price(bid) || !values::usable_price(ask)) {
        std::tie(bid, ask) = quote_spread::synthetic_bid_ask_from_last(e.price);
      }
      // This message type supplies no volume or range here, so the tick adds a volume of 0 and
      // uses the price as its own high and low.
      settle_pulse(e.slot, e.verdict,
                   TickData{.symbol = sym,
                            .price = e.price,
                            .volume = 0,
                            .timestamp = now,
                            .high = e.price,
                            .low = e.price,
                            .bid = bid,
                            .ask = ask});
    } catch (const std::exception& error) {
      logger_->warn("Skipped the {} entry of a market_prices message: {}", shown_key(sym, token_),
                    masked_token(error.what(), token_));
    }
  }
}

void StreamFeed::_push_tick(const TickData& tick) {
  // Checked before slot_for, which would otherwise create a slot for a tick that is then dropped.
  if (tick.symbol.empty() || !values::usable_price(tick.price)) return;
  push_tick_to(slot_for(tick.symbol), tick);
}

void StreamFeed::push_tick_to(std::size_t index, const TickData& tick) {
  if (tick.symbol.empty() || !values::usable_price(tick.price)) return;
  SymbolSlot& slot = _slots[index];
  // Counts symbols that have a price. A usable price is above 0, so latest does not go back to 0.0
  // here and no symbol is counted twice.
  if (slot.latest == 0.0) ++_price_count;
  slot.latest = tick.price;
  if (tick.bid && values::usable_price(*tick.bid)) {
    slot.mark = *tick.bid;
  } else {
    // A position is valued at what selling would fetch: a tick at 200 without a usable bid gives a
    // mark of 199.90.
    slot.mark = quote_spread::synthetic_bid_ask_from_last(tick.price).first;
  }
  // _marks repeats slot.mark under the same number; writing one without the other would make
  // mtm_slot readers and get_mtm_price disagree.
  _marks[index] = slot.mark;
  // Price and mark are already stored, so a callback that asks for them sees this tick. Bar-close
  // callbacks run before raw-tick ones.
  if (auto closed = _aggregator.add_tick(slot.bar, tick)) {
    logger_->info("📊 Bar closed: {} @ {}", closed->symbol, closed->timestamp.isoformat(' '));
    // By index: a callback may register another one while the list is walked.
    for (std::size_t i = 0; i < _bar_close_callbacks.size(); ++i) {
      try {
        _bar_close_callbacks[i](*closed);
      } catch (const std::exception& e) {
        logger_->error("Callback error: {}", e.what());
      }
    }
  }
  // slot is not used from here on, since a callback may cause new slots to be added and the
  // reference might no longer hold.
  for (std::size_t i = 0; i < _raw_tick_callbacks.size(); ++i) {
    try {
      _raw_tick_callbacks[i](tick);
    } catch (const std::exception& e) {
      logger_->error("Raw tick callback error: {}", e.what());
    }
  }
}

// ---------------------------------------------------------------------------------------
// Seeding

void StreamFeed::seed_historical_bars(const std::string& symbol, const Json& historical_data,
                                      std::optional<int> /*interval_minutes: bars keep their own times*/) {
  const std::string key = ascii_upper(symbol);
  if (!historical_data.is_array()) {
    throw platform::errors::TypeError(fmt::format(
        "The historical data for {} must be a list of records, got {}",
        common::text::escaped(symbol),
        common::redact::shown_json(historical_data, kSeedValueLimit, {})));
  }
  // All records are read before anything is handed to the aggregator, so a record that throws
  // leaves the existing history untouched.
  std::vector<AggregatedBar> bars;
  bars.reserve(historical_data.size());
  std::size_t index = 0;
  for (const Json& record : historical_data) {
    // Counts from 0 and includes skipped records, so the number in an error is the position in the
    // caller's list.
    const std::size_t n = index++;
    auto context = [&](const char* what) {
      return fmt::format("Seed record {} for {} {}: ", n, common::text::escaped(symbol), what);
    };
    if (!record.is_object()) {
      throw platform::errors::TypeError(context("is not a record") +
                                        common::redact::shown_json(record, kSeedValueLimit, {}));
    }
    const Json time = first_true(record, {"timestamp", "Date", "ts"});
    const Json open = first_true(record, {"open", "Open"});
    const Json high = first_true(record, {"high", "High"});
    const Json low = first_true(record, {"low", "Low"});
    const Json close = first_true(record, {"close", "Close", "price"});
    const Json volume = first_true(record, {"volume", "Volume"});
    // The test is made on the values as found: 0 written as text passes and becomes 0.0.
    if (!values::truthy(time) || !values::truthy(open) || !values::truthy(high) ||
        !values::truthy(low) || !values::truthy(close)) {
      // An incomplete record is left out silently; volume is not among the required fields and
      // defaults to 0.
      continue;
    }
    try {
      bars.push_back(AggregatedBar{.symbol = key,
                                   .timestamp = read_bar_time(time),
                                   .open = values::to_price(open),
                                   .high = values::to_price(high),
                                   .low = values::to_price(low),
                                   .close = values::to_price(close),
                                   .volume = values::truthy(volume) ? values::to_int(volume) : 0,
                                   .trades = 0});
    } catch (const platform::errors::TypeError& e) {
      // Rethrown as the same kind of exception with the record's position added, so callers can
      // still tell a wrong type from unreadable text.
      throw platform::errors::TypeError(context("cannot be read") + e.what());
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(context("cannot be read") + e.what());
    }
  }
  _aggregator.seed_history(key, bars);
  if (!bars.empty()) {
    // The last close is a price the provider already holds: the symbol's anchor until the
    // stream confirms one, so a glitch as the first streamed price is refused at once.
    const std::size_t slot = slot_for(_normalize_symbol(symbol));
    // Takes the last record as the newest, so the list must run from oldest to newest. Only the
    // guard learns this close: latest is not set, and get_latest_price gives nothing until a tick
    // arrives.
    _guard.hold(slot, bars.back().close);
    if (_guard.has_anchor(slot)) _slots[slot].has_held = false;
  }
  logger_->info(
      "✅ Seeded {} historical bars for {} from stelvo_toolkit library (separate installation). "
      "Strategy can now evaluate immediately.",
      bars.size(), symbol);
}

}  // namespace stelvo::data::stream_feed
