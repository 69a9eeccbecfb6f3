// The market-data operations that the engine and the wrappers call on whatever data
// service they hold, as small capability interfaces. Each provider (the stream provider,
// the REST market-data service, the WebSocket-first price service, the toolkit service,
// the historical sources) derives from the ones it offers; a caller holds a `DataService`
// and asks for an operation with dynamic_cast, skipping its step when the provider does
// not offer it:
//
//   if (auto* prices = dynamic_cast<HasPrice*>(&service)) quote = prices->get_price(symbol);
//
// Every capability derives virtually from the one empty `DataService` base, so a provider
// offering several of them is one `DataService` and the casts cross between them.
//
// Records that cross this boundary as key/value data stay JSON (`Json` objects and lists)
// in the keys each provider documents: a quote map ("price", "bid", "ask", ...), intraday
// records ("ts"/"timestamp", "price"/"PRICE", "volume"/"VOLUME", ...), company snapshots
// and historical-bar records. Bars and ticks of the live path are typed.
//
// Failures of a source are `errors::DataProviderError` (`SymbolNotFoundError` for an
// unknown symbol). Threads: each provider states its own rules; the engine calls from its
// event-loop thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "stelvo/common/async_fwd.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/data/bar_records.hpp"
#include "stelvo/platform/frames.hpp"

namespace stelvo::platform::data_service {

using common::async::Awaitable;
using common::json::Json;
using data::bar_records::AggregatedBar;
using data::bar_records::TickData;
using frames::BarFrame;

// Symbol -> price in PKR.
using PriceMap = std::map<std::string, double>;

// Called with each bar as it closes, synchronously on the provider's event loop.
using BarCloseCallback = std::function<void(const AggregatedBar&)>;
// Called with every tick, after the bar-close callbacks of that tick.
using RawTickCallback = std::function<void(const TickData&)>;

// The common base of every data service: no operations of its own. Services own their
// connections and caches, so they are not copyable.
class DataService {
 public:
  virtual ~DataService();
  DataService(const DataService&) = delete;
  DataService& operator=(const DataService&) = delete;

 protected:
  DataService() = default;
};

// A symbol's current quote.
class HasPrice : public virtual DataService {
 public:
  ~HasPrice() override;
  // The quote record: "price" at least (the REST service adds "symbol", "change",
  // "change_percent", "volume", "bid", "ask", "timestamp", "last_updated"); null or an
  // empty object when nothing is known. `use_cache` false asks for fresh data.
  virtual Json get_price(const std::string& symbol, bool use_cache = true) = 0;
};

// The latest price a streaming provider holds for one symbol.
class HasLatestPrice : public virtual DataService {
 public:
  ~HasLatestPrice() override;
  // Absent (or 0) when there is none; never touches the network.
  virtual std::optional<double> get_latest_price(const std::string& symbol) = 0;
};

// Latest prices of many symbols.
class HasLatestPrices : public virtual DataService {
 public:
  ~HasLatestPrices() override;
  // One entry per given symbol that has a price, keyed as the caller wrote the symbol;
  // an empty list asks for every price the provider holds (a provider that only answers
  // for named symbols returns none). Symbols without a price are left out.
  virtual PriceMap get_latest_prices(const std::vector<std::string>& symbols = {}) = 0;
  // How many symbols have a latest price (the engine's status line shows it).
  virtual std::size_t latest_price_count() { return get_latest_prices().size(); }
};

struct IntradayQuery {
  // Days of history to cover; some providers ignore it.
  int lookback_days = 2;
  // False asks for fresh data past any cache.
  bool use_cache = true;
};

// A symbol's recent intraday trades or 1-minute records.
class HasIntraday : public virtual DataService {
 public:
  ~HasIntraday() override;
  // A list of records, oldest first or in source order, each with a time ("ts" or
  // "timestamp"), a price ("price" or "PRICE") and optionally a volume ("volume" or
  // "VOLUME") and further fields; an empty list or null means no data.
  virtual Json get_intraday(const std::string& symbol, const IntradayQuery& query = {}) = 0;
};

// Company and last-trade data of a symbol.
class HasCompanySnapshot : public virtual DataService {
 public:
  ~HasCompanySnapshot() override;
  // A record whose "current", "ldcp" or "current_price" carries the price where the
  // provider knows it; some providers answer with a list of rows.
  virtual Json get_company_snapshot(const std::string& symbol) = 0;
};

struct HistoricalQuery {
  // ISO-8601 dates or date-times; absent leaves the bound to the provider.
  std::optional<std::string> start_date = std::nullopt;
  std::optional<std::string> end_date = std::nullopt;
  // Bar interval text: "1m", "5m", "15m", "1h", "1d", ...
  std::string interval = "1d";
  bool use_cache = true;
};

// Historical bars of a symbol.
class HasHistorical : public virtual DataService {
 public:
  ~HasHistorical() override;
  // The provider's historical-bars record (its "symbol", "interval" and "data" list of
  // bar records).
  virtual Json get_historical(const std::string& symbol, const HistoricalQuery& query = {}) = 0;
};

// The closed bars a streaming provider holds for a symbol.
class HasBarHistory : public virtual DataService {
 public:
  ~HasBarHistory() override;
  // Oldest first; the newest `bars` only when given and positive; an empty frame when the
  // provider holds none for the symbol (matched exactly as written).
  virtual BarFrame get_bar_history(const std::string& symbol,
                                   std::optional<int> bars = std::nullopt) = 0;
};

// Mark-to-market (bid-side) prices a streaming provider keeps.
class HasMtmPrices : public virtual DataService {
 public:
  ~HasMtmPrices() override;
  // A copy; empty when there are none yet.
  virtual PriceMap get_mtm_prices() = 0;
  // The mark of one symbol, or none; by default looked up in get_mtm_prices(). Providers
  // override it to answer without a copy (the engine asks it on every tick).
  virtual std::optional<double> get_mtm_price(const std::string& symbol);
  // How many symbols have a mark; by default the size of get_mtm_prices().
  virtual std::size_t mtm_price_count();
  // The marks as a flat table, for a caller that reads them on every tick. The slot of
  // `symbol` (matched as get_mtm_price matches it), fixed for the provider's life, or -1
  // when it has none (by default: no provider keeps a table). The marks by slot, 0 where a
  // slot has no mark yet; the table may move when a slot is added, so read it anew on each
  // use (by default empty).
  virtual std::ptrdiff_t mtm_slot(const std::string& symbol);
  virtual std::span<const double> mtm_marks_by_slot();
};

// Whether a streaming provider's connection is up.
class HasConnectionState : public virtual DataService {
 public:
  ~HasConnectionState() override;
  virtual bool is_connected() const = 0;
};

// A provider with a connection to open.
class Startable : public virtual DataService {
 public:
  ~Startable() override;
  // Completes when the stream is up; throws when it cannot be opened.
  virtual Awaitable<void> start() = 0;
};

// A provider with a connection to close.
class Stoppable : public virtual DataService {
 public:
  ~Stoppable() override;
  // Completes when the stream is down.
  virtual Awaitable<void> stop() = 0;
};

// Registration of bar-close listeners.
class HasBarCloseCallbacks : public virtual DataService {
 public:
  ~HasBarCloseCallbacks() override;
  // Appends `callback`; it runs for every bar that closes from then on, in registration
  // order. A callback's exception is logged by the provider and goes no further.
  virtual void on_bar_close(BarCloseCallback callback) = 0;
};

// Registration of raw-tick listeners.
class HasRawTickCallbacks : public virtual DataService {
 public:
  ~HasRawTickCallbacks() override;
  // Appends `callback`; it runs for every tick from then on, after that tick's bar-close
  // callbacks. A callback's exception is logged by the provider and goes no further.
  virtual void on_raw_tick(RawTickCallback callback) = 0;
};

}  // namespace stelvo::platform::data_service
