// The stream provider's road from message text to ticks (see stream_feed.hpp): price and
// tick messages read straight from the text with simdjson, every other message parsed
// into a Json value and handled by the general road.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/quote_spread.hpp"
#include "stelvo/data/stream_feed.hpp"
#include "stelvo/data/stream_shard.hpp"
#include "stelvo/data/stream_values.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::stream_feed {

using common::datetime::Zone;

namespace {

namespace dom = simdjson::dom;
using Kind = dom::element_type;

// Deeper documents are refused by the reader, as by the general JSON reader.
constexpr std::size_t kMaxDepth = 512;
// Message keys remembered between messages; beyond this the memory starts afresh (a
// backend streaming ever new keys costs time, never unbounded memory).
constexpr std::size_t kMaxKeys = 1 << 16;

// --- The general road's helpers ---

// The value of `key` when present and not empty (null, false, 0, "", [] and {} count as
// empty), else an empty object.
Json member_or_empty_object(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !values::truthy(*it)) return Json::object();
  return *it;
}

bool has_type(const Json& message, std::string_view type) {
  auto it = message.find("type");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// --- Values of the document, read as values::truthy, to_float and to_int read Json ---

// The element as a Json value, for the values these readers hand to the Json ones (null,
// lists, objects, large unsigned numbers): their errors then name the value the same way.
Json to_json(dom::element e) {
  switch (e.type()) {
    case Kind::ARRAY: {
      Json out = Json::array();
      for (dom::element item : dom::array(e)) out.push_back(to_json(item));
      return out;
    }
    case Kind::OBJECT: {
      Json out = Json::object();
      for (dom::key_value_pair field : dom::object(e)) out[std::string(field.key)] = to_json(field.value);
      return out;
    }
    case Kind::INT64: return std::int64_t(e);
    case Kind::UINT64: return std::uint64_t(e);
    case Kind::DOUBLE: return double(e);
    case Kind::STRING: return std::string(std::string_view(e));
    case Kind::BOOL: return bool(e);
    case Kind::NULL_VALUE: break;
  }
  return nullptr;
}

bool truthy(dom::element e) {
  switch (e.type()) {
    case Kind::NULL_VALUE: return false;
    case Kind::BOOL: return bool(e);
    case Kind::INT64: return std::int64_t(e) != 0;
    case Kind::UINT64: return std::uint64_t(e) != 0;
    case Kind::DOUBLE: return double(e) != 0.0;
    case Kind::STRING: return !std::string_view(e).empty();
    case Kind::ARRAY: {
      const dom::array list(e);
      return list.begin() != list.end();
    }
    case Kind::OBJECT: {
      const dom::object object(e);
      return object.begin() != object.end();
    }
  }
  return true;
}

double to_float(dom::element e) {
  switch (e.type()) {
    case Kind::DOUBLE: return double(e);
    case Kind::INT64: return static_cast<double>(std::int64_t(e));
    case Kind::UINT64: return static_cast<double>(std::uint64_t(e));
    case Kind::BOOL: return bool(e) ? 1.0 : 0.0;
    case Kind::STRING: return values::float_from_text(std::string_view(e));
    default: return values::to_float(to_json(e));  // throws, naming the value
  }
}

// A price, bid, ask, high or low: a boolean is no price (values::to_price).
double to_price(dom::element e) {
  if (e.type() == Kind::BOOL) return values::to_price(to_json(e));  // throws, naming the value
  return to_float(e);
}

std::int64_t to_int(dom::element e) {
  switch (e.type()) {
    case Kind::INT64: return std::int64_t(e);
    case Kind::DOUBLE: return values::int_from_float(double(e));
    case Kind::BOOL: return bool(e) ? 1 : 0;
    case Kind::STRING: return values::int_from_text(std::string_view(e));
    default: return values::to_int(to_json(e));
  }
}

// A tick's optional price field: absent, null (and "" when `empty_text_is_absent`) or
// not a positive finite number give none; a value that is no number throws.
std::optional<double> optional_price(const dom::element* e, bool empty_text_is_absent) {
  if (e == nullptr || e->is_null()) return std::nullopt;
  if (empty_text_is_absent && e->is_string() && std::string_view(*e).empty()) return std::nullopt;
  const double v = to_price(*e);
  return values::usable_price(v) ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The reader of the hot messages

struct StreamFeed::TextReader {
  // What the reader knows of one key of a price or tick map, as written in messages.
  struct Key {
    std::ptrdiff_t slot = -1;  // the wanted symbol it names, or -1
    Key* normal = nullptr;     // the key written as its symbol (trimmed, upper-cased)
    // Stamps of the message that last held this key among its prices or ticks, bids and
    // asks; a side's value is that message's.
    std::uint64_t seen = 0;
    std::uint64_t bid_seen = 0;
    std::uint64_t ask_seen = 0;
    dom::element bid;
    dom::element ask;
  };
  // One entry of a message's price or tick map.
  struct Entry {
    Key* key;
    std::string_view text;
    dom::element value;
    double price;    // price entries: the value as a number
    bool is_number;  // price entries: whether it reads as one
    price_guard::Verdict verdict;  // price entries of wanted symbols: the guard's
  };

  explicit TextReader(StreamFeed& owner) : feed(owner) {
    // A first document size; the parser grows with larger messages.
    if (parser.allocate(64 * 1024, kMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
  }

  // Handles the text when it is a price or tick message the reader takes; false (and
  // nothing done) when the text is for the general road.
  bool read(std::string_view text, PricePulses& pulses);

  Key* key(std::string_view text);
  bool read_prices(const dom::element* prices, const dom::element* bids, const dom::element* asks,
                   PricePulses& pulses);
  bool read_ticks(const dom::element* ticks);
  // The message's entries of `map` into entries_, each key resolved; false when a key
  // repeats (the general road keeps the first place and the last value).
  bool collect(dom::object map, bool prices);
  double quote_side(const Key& key, bool bid) const;

  StreamFeed& feed;
  dom::parser parser;
  std::unordered_map<std::string, Key, TextHash, std::equal_to<>> keys;
  std::vector<Entry> entries;
  std::uint64_t stamp = 0;
  bool busy = false;   // a callback's message takes the general road
  bool stale = false;  // the keys' slots are to be looked up again (at the next message)
  TickData tick;      // the tick being handed on, reused
};

void StreamFeed::TextReaderDeleter::operator()(TextReader* reader) const { delete reader; }

StreamFeed::TextReader* StreamFeed::new_text_reader() { return new TextReader(*this); }

void StreamFeed::forget_message_keys() { _reader->stale = true; }

StreamFeed::TextReader::Key* StreamFeed::TextReader::key(std::string_view text) {
  if (auto it = keys.find(text); it != keys.end()) return &it->second;
  Key& made = keys.emplace(std::string(text), Key{}).first->second;
  made.slot = feed.wanted_slot(text);
  const std::string symbol = _normalize_symbol(text);
  made.normal = symbol == text ? &made : key(symbol);  // the symbol is its own normal form
  return &made;
}

bool StreamFeed::TextReader::collect(dom::object map, bool prices) {
  const std::uint64_t now_stamp = ++stamp;
  entries.clear();
  for (dom::key_value_pair field : map) {
    Key* k = key(field.key);
    if (k->seen == now_stamp) return false;
    k->seen = now_stamp;
    Entry entry{.key = k,
                .text = field.key,
                .value = field.value,
                .price = 0.0,
                .is_number = false,
                .verdict = price_guard::Verdict::refused};
    if (prices) {
      try {
        entry.price = to_price(field.value);
        entry.is_number = true;
      } catch (const std::exception&) {
        // null, a nested value or text that is no number: not a price
      }
    }
    entries.push_back(entry);
  }
  return true;
}

double StreamFeed::TextReader::quote_side(const Key& k, bool bid) const {
  // The value under the key as given, else under its symbol, when true.
  for (const Key* at : {&k, static_cast<const Key*>(k.normal)}) {
    const bool held = (bid ? at->bid_seen : at->ask_seen) == stamp;
    if (held && truthy(bid ? at->bid : at->ask)) return to_price(bid ? at->bid : at->ask);
  }
  return 0.0;
}

bool StreamFeed::TextReader::read(std::string_view text, PricePulses& pulses) {
  if (busy) return false;
  if (stale || keys.size() > kMaxKeys) {
    keys.clear();
    stale = false;
  }
  dom::element document;
  if (parser.parse(text.data(), text.size()).get(document) != simdjson::SUCCESS) return false;
  dom::object message;
  if (document.get(message) != simdjson::SUCCESS) return false;
  // The members the hot messages use; a repeated member's last value counts.
  std::string_view type;
  dom::element members[4];
  bool present[4] = {false, false, false, false};
  enum { kMap = 0, kBid = 1, kAsk = 2, kTicks = 3 };
  bool typed = false;
  for (dom::key_value_pair field : message) {
    const std::string_view name = field.key;
    if (name == "type") {
      typed = field.value.get(type) == simdjson::SUCCESS;
      continue;
    }
    const int at = name == "prices" ? kMap : name == "bid" ? kBid : name == "ask" ? kAsk : name == "ticks" ? kTicks : -1;
    if (at < 0) continue;
    members[at] = field.value;
    present[at] = true;
  }
  if (!typed) return false;
  auto member = [&](int at) { return present[at] ? &members[at] : nullptr; };
  if (type != "market_prices" && type != "hb" && type != "market_ticks") return false;
  feed.note_data_message();
  busy = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{busy};
  if (type == "market_prices" || type == "hb") return read_prices(member(kMap), member(kBid), member(kAsk), pulses);
  if (type == "market_ticks") return read_ticks(member(kTicks));
  return false;
}

bool StreamFeed::TextReader::read_prices(const dom::element* prices_value, const dom::element* bids_value,
                                         const dom::element* asks_value, PricePulses& pulses) {
  dom::object prices;
  if (prices_value == nullptr || prices_value->get(prices) != simdjson::SUCCESS) return true;
  if (prices.begin() == prices.end()) return true;
  if (!collect(prices, true)) return false;
  for (auto [side, bid] : {std::pair{bids_value, true}, std::pair{asks_value, false}}) {
    dom::object map;
    if (side == nullptr || side->get(map) != simdjson::SUCCESS) continue;
    for (dom::key_value_pair field : map) {
      auto it = keys.find(field.key);
      if (it == keys.end()) continue;  // neither a price key of this message nor its symbol
      Key& k = it->second;
      (bid ? k.bid : k.ask) = field.value;
      (bid ? k.bid_seen : k.ask_seen) = stamp;
    }
  }
  const DateTime now = feed.utc_now();
  // Each usable price judged first, with its virtual ticks and pulse.
  for (Entry& e : entries) {
    if (e.key->slot < 0 || !e.is_number || !values::usable_price(e.price)) continue;
    e.verdict = feed.judge_pulse(static_cast<std::size_t>(e.key->slot), e.price, now, &pulses);
  }
  for (const Entry& e : entries) {
    if (e.verdict == price_guard::Verdict::refused) continue;
    const auto slot = static_cast<std::size_t>(e.key->slot);
    try {
      double bid = quote_side(*e.key, true);
      double ask = quote_side(*e.key, false);
      if (!values::usable_price(bid) || !values::usable_price(ask)) {
        std::tie(bid, ask) = quote_spread::synthetic_bid_ask_from_last(e.price);
      }
      tick.symbol = feed._slots[slot].symbol;
      tick.price = e.price;
      tick.volume = 0;
      tick.timestamp = now;
      tick.high = e.price;
      tick.low = e.price;
      tick.open_price = std::nullopt;
      tick.bid = bid;
      tick.ask = ask;
      feed.settle_pulse(slot, e.verdict, tick);
    } catch (const std::exception& error) {
      feed.logger_->warn("Skipped the {} entry of a market_prices message: {}",
                         shown_key(feed._slots[slot].symbol, feed.token_), masked_token(error.what(), feed.token_));
    }
  }
  return true;
}

bool StreamFeed::TextReader::read_ticks(const dom::element* ticks_value) {
  dom::object ticks;
  if (ticks_value == nullptr || ticks_value->get(ticks) != simdjson::SUCCESS) return true;
  if (ticks.begin() == ticks.end()) return true;
  if (!collect(ticks, false)) return false;
  const DateTime now = feed.utc_now();
  const Zone utc = Zone::utc();
  for (const Entry& e : entries) {
    dom::object payload;
    if (e.value.get(payload) != simdjson::SUCCESS) continue;
    try {
      // The fields a tick reads; a repeated field's last value counts.
      enum { kLast, kPrice, kCurrent, kVolume, kTime, kHigh, kLow, kBid, kAsk, kFields };
      dom::element fields[kFields];
      const dom::element* field[kFields] = {};
      for (dom::key_value_pair f : payload) {
        const std::string_view name = f.key;
        int at = -1;
        switch (name.size()) {
          case 3: at = name == "low" ? kLow : name == "bid" ? kBid : name == "ask" ? kAsk : -1; break;
          case 4: at = name == "last" ? kLast : name == "high" ? kHigh : -1; break;
          case 5: at = name == "price" ? kPrice : -1; break;
          case 6: at = name == "volume" ? kVolume : -1; break;
          case 7: at = name == "current" ? kCurrent : -1; break;
          case 12: at = name == "timestamp_ms" ? kTime : -1; break;
          default: break;
        }
        if (at < 0) continue;
        fields[at] = f.value;
        field[at] = &fields[at];
      }
      std::optional<DateTime> ts;
      std::optional<double> far_ms;
      if (field[kTime] != nullptr && !field[kTime]->is_null()) {
        try {
          std::tie(ts, far_ms) = stamp_of_ms(to_float(*field[kTime]), utc);
        } catch (const std::exception&) {
          // A time that is no number costs the tick its time only: it takes the receipt time.
        }
      }
      double price = 0.0;
      for (int at : {kLast, kPrice, kCurrent}) {
        if (field[at] != nullptr && truthy(*field[at])) {
          price = to_price(*field[at]);
          break;
        }
      }
      const std::int64_t volume = field[kVolume] != nullptr && truthy(*field[kVolume]) ? to_int(*field[kVolume]) : 0;
      // A bad high, low, bid or ask is left out rather than carried.
      const auto high = optional_price(field[kHigh], false);
      const auto low = optional_price(field[kLow], false);
      const auto bid = optional_price(field[kBid], true);
      const auto ask = optional_price(field[kAsk], true);
      if (e.key->slot < 0 || !values::usable_price(price)) continue;
      const auto slot = static_cast<std::size_t>(e.key->slot);
      if (far_ms) {
        feed.skip_far_stamp(feed._slots[slot].symbol, *far_ms, now);
        continue;
      }
      tick.symbol = feed._slots[slot].symbol;
      tick.price = price;
      tick.volume = volume;
      tick.timestamp = ts.value_or(now);
      tick.high = high;
      tick.low = low;
      tick.open_price = std::nullopt;
      tick.bid = bid;
      tick.ask = ask;
      feed.admit_tick(slot, tick, ts.has_value(), now);
    } catch (const std::exception& error) {
      feed.logger_->warn("Skipped the {} entry of a market_ticks message: {}", shown_key(e.text, feed.token_),
                         masked_token(error.what(), feed.token_));
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The provider's side of the road

std::ptrdiff_t StreamFeed::wanted_slot(std::string_view key) {
  const std::string symbol = _normalize_symbol(key);
  if (!wants(symbol)) return -1;
  return static_cast<std::ptrdiff_t>(slot_for(symbol));
}

void StreamFeed::record_pulse(std::size_t slot, double price, const DateTime& ts, PricePulses& pulses) {
  if (pulses.by_slot.size() <= slot) pulses.by_slot.resize(_slots.size());
  pulses.by_slot[slot] = PricePulses::Pulse{.price = price, .ts = ts};
}

void StreamFeed::emit_virtual_ticks(std::size_t slot, double new_price, const DateTime& new_ts,
                                    PricePulses& pulses) {
  if (!enable_virtual_ticks_ || !values::usable_price(new_price)) return;
  if (slot >= pulses.by_slot.size() || pulses.by_slot[slot].price == 0.0) return;
  const double previous_price = pulses.by_slot[slot].price;
  const DateTime previous_ts = pulses.by_slot[slot].ts;
  const auto gap = new_ts - previous_ts;
  const int steps = virtual_tick_steps(std::chrono::duration<double>(gap).count());
  if (steps <= 0) return;
  if (!may_fill_gap(previous_ts, new_ts, interval_minutes_)) return;
  const std::string symbol = _slots[slot].symbol;  // a copy: a callback may add slots
  for (int i = 1; i <= steps; ++i) {
    const double f = static_cast<double>(i) / static_cast<double>(steps + 1);
    const double price = previous_price + (new_price - previous_price) * f;
    const auto offset = common::datetime::Duration(
        static_cast<std::int64_t>(std::floor(static_cast<double>(gap.count()) * f)));
    const auto instant = previous_ts.instant() + offset;
    // The tick a "market_ticks" entry {"last": price, "timestamp_ms": ms} gives.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
    const double seconds = static_cast<double>(ms) / 1000.0;
    if (!values::usable_price(price)) continue;
    try {
      const DateTime ts = std::isfinite(seconds) && std::fabs(seconds) < 1e11
                              ? DateTime::from_timestamp(seconds, Zone::utc())
                              : utc_now();
      push_tick_to(slot, TickData{.symbol = symbol, .price = price, .volume = 0, .timestamp = ts});
    } catch (const std::exception& e) {
      logger_->warn("Skipped the {} entry of a market_ticks message: {}", shown_key(symbol, token_),
                    masked_token(e.what(), token_));
    }
  }
}

price_guard::Verdict StreamFeed::judge_pulse(std::size_t slot, double price, const DateTime& now,
                                             PricePulses* pulses) {
  const price_guard::Verdict verdict = _guard.judge(slot, price, now);
  switch (verdict) {
    case price_guard::Verdict::confirmed:
      release_held(slot, pulses);
      [[fallthrough]];
    case price_guard::Verdict::accepted:
      if (pulses == nullptr) break;
      try {
        emit_virtual_ticks(slot, price, now, *pulses);
      } catch (const std::exception&) {
        // That symbol gets no virtual ticks this time; its pulse is recorded all the same.
      }
      record_pulse(slot, price, now, *pulses);
      break;
    case price_guard::Verdict::new_level:
      // No straight line from the old level to the new one: that path never traded.
      if (pulses == nullptr) break;
      record_pulse(slot, price, now, *pulses);
      break;
    case price_guard::Verdict::held:
    case price_guard::Verdict::refused: break;
  }
  return verdict;
}

void StreamFeed::settle_pulse(std::size_t slot, price_guard::Verdict verdict, const TickData& tick) {
  if (verdict == price_guard::Verdict::held) {
    SymbolSlot& held = _slots[slot];
    held.held = tick;
    held.held_pulse = true;
    held.has_held = true;
  } else if (price_guard::usable(verdict)) {
    push_banded(slot, tick, true);
  }
}

void StreamFeed::admit_tick(std::size_t slot, const TickData& tick, bool stamped, const DateTime& now) {
  if (stamped && !tick_time_allowed(_slots[slot].symbol, tick.timestamp, now)) return;
  const price_guard::Verdict verdict = _guard.judge(slot, tick.price, tick.timestamp);
  if (verdict == price_guard::Verdict::held) {
    SymbolSlot& held = _slots[slot];
    held.held = tick;
    held.held_pulse = false;
    held.has_held = true;
    return;
  }
  if (!price_guard::usable(verdict)) return;
  if (verdict == price_guard::Verdict::confirmed) release_held(slot, nullptr);
  push_banded(slot, tick, false);
}

bool StreamFeed::tick_time_allowed(const std::string& symbol, const DateTime& ts, const DateTime& now) {
  // Five minutes covers clocks that disagree a little; a tick further ahead, or from before
  // today's session day, never traded at the time it claims.
  constexpr auto kAhead = std::chrono::minutes(5);
  const auto t = ts.instant();
  const auto clock_now = now.instant();
  const bool ahead = t > clock_now + kAhead;
  if (!ahead && t >= _today.start(clock_now)) return true;
  skip_tick(symbol, ts.isoformat(), ahead, now);
  return false;
}

std::pair<std::optional<DateTime>, std::optional<double>> StreamFeed::stamp_of_ms(double ms, const Zone& zone) {
  const double seconds = ms / 1000.0;
  if (!std::isfinite(seconds)) return {};
  // Beyond ±10^11 s (about 3000 years) no date-time exists: such a stamp is far from now.
  if (std::fabs(seconds) >= 1e11) return {std::nullopt, ms};
  return {DateTime::from_timestamp(seconds, zone), std::nullopt};
}

void StreamFeed::skip_far_stamp(const std::string& symbol, double ms, const DateTime& now) {
  skip_tick(symbol, fmt::format("{} ms since 1970", common::numbers::repr(ms)), ms > 0.0, now);
}

void StreamFeed::skip_tick(const std::string& symbol, const std::string& stamped, bool ahead, const DateTime& now) {
  const auto clock_now = now.instant();
  const std::int64_t day = _today.number(clock_now);
  std::int64_t& said = ahead ? _ahead_said_day : _before_said_day;
  ++(ahead ? _skipped.ahead : _skipped.before_today);
  if (said != day) {
    said = day;
    logger_->warn(
        "Skipped a tick of {} stamped {}: {} ({}). Further such ticks today are counted without a line.",
        common::text::escaped(symbol), stamped,
        ahead ? "more than 5 minutes ahead of the provider's clock" : "before the start of the current PSX day",
        ahead ? now.isoformat()
              : DateTime::from_instant(_today.start(clock_now), common::datetime::Zone::utc()).isoformat());
  }
}

void StreamFeed::release_held(std::size_t slot, PricePulses* pulses) {
  if (!_slots[slot].has_held) return;
  _slots[slot].has_held = false;
  // A copy: a callback of the push may add slots and move the table.
  const TickData tick = _slots[slot].held;
  const bool pulse = _slots[slot].held_pulse;
  if (pulse && pulses != nullptr) record_pulse(slot, tick.price, tick.timestamp, *pulses);
  push_banded(slot, tick, pulse);
}

void StreamFeed::push_banded(std::size_t slot, const TickData& tick, bool pulse) {
  const auto near = [&](const std::optional<double>& v) { return !v || _guard.near(slot, *v); };
  // Nearly every tick's figures lie in the band: it goes on as it is, without a copy.
  if (near(tick.bid) && near(tick.ask) && (pulse || (near(tick.high) && near(tick.low)))) {
    push_tick_to(slot, tick);
    return;
  }
  TickData banded = tick;
  if (pulse) {
    std::tie(banded.bid, banded.ask) = quote_spread::synthetic_bid_ask_from_last(tick.price);
  } else {
    for (std::optional<double>* side : {&banded.high, &banded.low, &banded.bid, &banded.ask}) {
      if (!near(*side)) side->reset();
    }
  }
  push_tick_to(slot, banded);
}

std::optional<std::string> StreamFeed::_handle_shard_text(std::string_view text, PricePulses& pulses) {
  if (_reader->read(text, pulses)) return std::nullopt;
  return handle_json_text(text, pulses);
}

std::optional<std::string> StreamFeed::handle_json_text(std::string_view text, PricePulses& pulses) {
  auto parsed = common::json::try_loads(text);
  if (!parsed) return std::nullopt;  // not JSON: dropped without a word, as the backend's noise
  Json message = std::move(*parsed);
  if (!message.is_object()) {
    // The text as received names the value: nothing is serialised again.
    throw platform::errors::TypeError(
        fmt::format("a message must be a JSON object, got {}", masked_token(text, token_, 80)));
  }
  if (has_type(message, "ping")) {
    Json pong = Json::object();
    pong["type"] = "pong";
    auto stamp = message.find("timestamp");
    pong["timestamp"] = stamp == message.end() ? Json(nullptr) : *stamp;
    return common::json::dumps(pong);
  }
  if (has_type(message, "market_prices") || has_type(message, "hb") || has_type(message, "market_ticks")) {
    note_data_message();
  }
  if (has_type(message, "hb")) {
    Json prices = Json::object();
    prices["type"] = "market_prices";
    prices["prices"] = member_or_empty_object(message, "prices");
    prices["bid"] = member_or_empty_object(message, "bid");
    prices["ask"] = member_or_empty_object(message, "ask");
    message = std::move(prices);
  }
  handle_message(message, &pulses);
  return std::nullopt;
}

}  // namespace stelvo::data::stream_feed
