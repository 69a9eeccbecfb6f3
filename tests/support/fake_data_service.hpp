// A configurable stand-in for any data service: a test fills in the answers, injects
// failures, emits bars and ticks, and reads back every call in order.
//
// Each capability is a small class of its own, all sharing one `FakeDataState`, so a test
// can build a provider that offers only some operations and check the steps that skip the
// others:
//
//   struct RestOnly : FakeIntraday, FakePrice {};   // no latest prices, no bar history
//
// `FakeDataService` offers every capability. Answers are looked up by the symbol exactly
// as passed. Not thread-safe; use it from the test's loop thread.
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stelvo/common/json.hpp"
#include "stelvo/platform/data_service.hpp"

namespace stelvo::test {

namespace ds = stelvo::platform::data_service;

// One operation the fake was asked to do.
struct FakeCall {
  std::string operation;                          // "get_price", "start", ...
  std::string symbol;                             // "" for operations without one
  common::json::Json arguments = common::json::Json::object();  // further arguments by name
  bool operator==(const FakeCall&) const = default;
};

// The answers, the call log and the injected failures shared by the fake capabilities.
class FakeDataState : public virtual ds::DataService {
 public:
  using Json = common::json::Json;

  // Answers, keyed by symbol as passed. A symbol without an entry gets: null from
  // get_price, get_company_snapshot and get_historical; an empty list from get_intraday;
  // absent from get_latest_price; an empty frame from get_bar_history.
  std::map<std::string, Json> quotes;
  std::map<std::string, double> latest_prices;  // also the answer of get_latest_prices
  std::map<std::string, Json> intraday;
  std::map<std::string, Json> snapshots;
  std::map<std::string, Json> historical;
  std::map<std::string, ds::BarFrame> bar_history;
  ds::PriceMap mtm_prices;
  bool connected = false;

  // Every call, in order.
  std::vector<FakeCall> calls;
  // How many calls of `operation` were made.
  std::size_t call_count(std::string_view operation) const;

  // Makes every later call of `operation` throw `error`; a null error clears it.
  void set_failure(const std::string& operation, std::exception_ptr error);
  // Makes `operation` throw errors::DataProviderError with `message`.
  void fail_with_data_provider_error(const std::string& operation, const std::string& message);

 protected:
  // Logs the call, then throws the failure injected for `operation`, if any.
  void enter(std::string operation, std::string symbol = "", Json arguments = Json::object());

  // The fake operations of the same names, for every class that offers them (the
  // capabilities below and the fake stream provider): each logs its call first.
  std::optional<double> fake_latest_price(const std::string& symbol);
  ds::PriceMap fake_latest_prices(const std::vector<std::string>& symbols);
  ds::BarFrame fake_bar_history(const std::string& symbol, std::optional<int> bars);
  ds::PriceMap fake_mtm_prices();
  void fake_start();
  void fake_stop();

 private:
  std::map<std::string, std::exception_ptr> failures_;
};

class FakePrice : public virtual FakeDataState, public ds::HasPrice {
 public:
  Json get_price(const std::string& symbol, bool use_cache = true) override;
};

class FakeLatestPrice : public virtual FakeDataState, public ds::HasLatestPrice {
 public:
  std::optional<double> get_latest_price(const std::string& symbol) override;
};

class FakeLatestPrices : public virtual FakeDataState, public ds::HasLatestPrices {
 public:
  // All of `latest_prices` for an empty list, else the listed symbols that have one.
  ds::PriceMap get_latest_prices(const std::vector<std::string>& symbols = {}) override;
};

class FakeIntraday : public virtual FakeDataState, public ds::HasIntraday {
 public:
  Json get_intraday(const std::string& symbol, const ds::IntradayQuery& query = {}) override;
};

class FakeCompanySnapshot : public virtual FakeDataState, public ds::HasCompanySnapshot {
 public:
  Json get_company_snapshot(const std::string& symbol) override;
};

class FakeHistorical : public virtual FakeDataState, public ds::HasHistorical {
 public:
  Json get_historical(const std::string& symbol, const ds::HistoricalQuery& query = {}) override;
};

class FakeBarHistory : public virtual FakeDataState, public ds::HasBarHistory {
 public:
  // The newest `bars` rows when positive, else all.
  ds::BarFrame get_bar_history(const std::string& symbol,
                               std::optional<int> bars = std::nullopt) override;
};

class FakeMtmPrices : public virtual FakeDataState, public ds::HasMtmPrices {
 public:
  ds::PriceMap get_mtm_prices() override;
};

class FakeConnectionState : public virtual FakeDataState, public ds::HasConnectionState {
 public:
  bool is_connected() const override { return connected; }
};

// start() sets `connected`; an injected "start" failure leaves it unset.
class FakeStart : public virtual FakeDataState, public ds::Startable {
 public:
  ds::Awaitable<void> start() override;
};

// stop() clears `connected`.
class FakeStop : public virtual FakeDataState, public ds::Stoppable {
 public:
  ds::Awaitable<void> stop() override;
};

// Keeps registered callbacks; emit_bar and emit_tick call them as a stream provider does:
// in registration order, each failure caught and kept in `callback_errors`.
class FakeCallbackLists {
 public:
  void emit_bar(const ds::AggregatedBar& bar);
  void emit_tick(const ds::TickData& tick);

  std::size_t bar_close_callbacks() const { return bar_close_callbacks_.size(); }
  std::size_t raw_tick_callbacks() const { return raw_tick_callbacks_.size(); }
  // The messages of the exceptions the callbacks threw, in order.
  std::vector<std::string> callback_errors;

 protected:
  void keep_bar_close(ds::BarCloseCallback callback);
  void keep_raw_tick(ds::RawTickCallback callback);

 private:
  std::vector<ds::BarCloseCallback> bar_close_callbacks_;
  std::vector<ds::RawTickCallback> raw_tick_callbacks_;
};

class FakeStreamCallbacks : public virtual FakeDataState,
                            public ds::HasBarCloseCallbacks,
                            public ds::HasRawTickCallbacks,
                            public FakeCallbackLists {
 public:
  void on_bar_close(ds::BarCloseCallback callback) override;
  void on_raw_tick(ds::RawTickCallback callback) override;
};

// Every capability at once.
class FakeDataService final : public FakePrice,
                              public FakeLatestPrice,
                              public FakeLatestPrices,
                              public FakeIntraday,
                              public FakeCompanySnapshot,
                              public FakeHistorical,
                              public FakeBarHistory,
                              public FakeMtmPrices,
                              public FakeConnectionState,
                              public FakeStart,
                              public FakeStop,
                              public FakeStreamCallbacks {};

}  // namespace stelvo::test
