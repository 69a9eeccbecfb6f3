/*
 * Stands in for a market data service by recording calls and answering from maps that a test
 * fills. The data, lifecycle and callback registration operations go through enter, which logs the
 * call and then throws the failure set for that operation, if there is one. Only after that does
 * the operation read its map or change state. Registered callbacks are kept in lists, and the test
 * fires them by emitting a bar or a tick.
 */
#include "support/fake_data_service.hpp"

#include <algorithm>
#include <utility>

#include "stelvo/common/async.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::test {

using Json = common::json::Json;

std::size_t FakeDataState::call_count(std::string_view operation) const {
  return static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(), [&](const FakeCall& call) { return call.operation == operation; }));
}

// A null error clears the failure for the operation; a non-null one replaces any earlier one and
// stays in force for later calls until cleared.
void FakeDataState::set_failure(const std::string& operation, std::exception_ptr error) {
  if (error) {
    failures_[operation] = std::move(error);
  } else {
    failures_.erase(operation);
  }
}

void FakeDataState::fail_with_data_provider_error(const std::string& operation,
                                                  const std::string& message) {
  set_failure(operation,
              std::make_exception_ptr(platform::errors::DataProviderError(message)));
}

// The call is recorded before a failure is thrown, so call_count includes failed calls. The
// operation name is copied into the record, not moved, because the failure lookup still needs it.
void FakeDataState::enter(std::string operation, std::string symbol, Json arguments) {
  calls.push_back(FakeCall{operation, std::move(symbol), std::move(arguments)});
  if (auto it = failures_.find(operation); it != failures_.end()) {
    std::rethrow_exception(it->second);
  }
}

namespace {

// Uses find, so asking for an unknown symbol adds no entry to the map. The fallback's type comes
// from the map alone, which lets callers pass anything convertible to it.
template <typename Map>
auto answer_or(const Map& answers, const std::string& symbol,
               typename Map::mapped_type fallback) -> typename Map::mapped_type {
  auto it = answers.find(symbol);
  return it == answers.end() ? fallback : it->second;
}

}  // namespace

Json FakePrice::get_price(const std::string& symbol, bool use_cache) {
  enter("get_price", symbol, Json{{"use_cache", use_cache}});
  return answer_or(quotes, symbol, Json());
}

std::optional<double> FakeDataState::fake_latest_price(const std::string& symbol) {
  enter("get_latest_price", symbol);
  auto it = latest_prices.find(symbol);
  if (it == latest_prices.end()) return std::nullopt;
  return it->second;
}

ds::PriceMap FakeDataState::fake_latest_prices(const std::vector<std::string>& symbols) {
  enter("get_latest_prices", "", Json{{"symbols", symbols}});
  // An empty list asks for every price. Otherwise unknown symbols are left out: with only HBL at
  // 10 set, asking for HBL and OGDC returns just HBL.
  if (symbols.empty()) return ds::PriceMap(latest_prices.begin(), latest_prices.end());
  ds::PriceMap out;
  for (const auto& symbol : symbols) {
    if (auto it = latest_prices.find(symbol); it != latest_prices.end()) out[symbol] = it->second;
  }
  return out;
}

ds::BarFrame FakeDataState::fake_bar_history(const std::string& symbol, std::optional<int> bars) {
  // An absent bar count is recorded as JSON null, which keeps it distinct from an explicit 0 in
  // the log.
  enter("get_bar_history", symbol, Json{{"bars", bars ? Json(*bars) : Json()}});
  auto it = bar_history.find(symbol);
  if (it == bar_history.end()) return ds::BarFrame{};
  // Only a positive count trims the history to its last rows; absent, zero or negative counts
  // return all of it. The check also keeps a negative count from becoming a huge size_t.
  if (bars && *bars > 0) return it->second.tail(static_cast<std::size_t>(*bars));
  return it->second;
}

ds::PriceMap FakeDataState::fake_mtm_prices() {
  enter("get_mtm_prices");
  return mtm_prices;
}

// The flag changes only after enter returns, so a failure set for "start" leaves connected as it
// was; fake_stop follows the same order.
void FakeDataState::fake_start() {
  enter("start");
  connected = true;
}

void FakeDataState::fake_stop() {
  enter("stop");
  connected = false;
}

std::optional<double> FakeLatestPrice::get_latest_price(const std::string& symbol) {
  return fake_latest_price(symbol);
}

ds::PriceMap FakeLatestPrices::get_latest_prices(const std::vector<std::string>& symbols) {
  return fake_latest_prices(symbols);
}

Json FakeIntraday::get_intraday(const std::string& symbol, const ds::IntradayQuery& query) {
  enter("get_intraday", symbol,
        Json{{"lookback_days", query.lookback_days}, {"use_cache", query.use_cache}});
  // An unknown symbol gives an empty array here, whereas quotes, snapshots and historical data
  // give null.
  return answer_or(intraday, symbol, Json::array());
}

Json FakeCompanySnapshot::get_company_snapshot(const std::string& symbol) {
  enter("get_company_snapshot", symbol);
  return answer_or(snapshots, symbol, Json());
}

Json FakeHistorical::get_historical(const std::string& symbol, const ds::HistoricalQuery& query) {
  enter("get_historical", symbol,
        Json{{"start_date", query.start_date ? Json(*query.start_date) : Json()},
             {"end_date", query.end_date ? Json(*query.end_date) : Json()},
             {"interval", query.interval},
             {"use_cache", query.use_cache}});
  return answer_or(historical, symbol, Json());
}

ds::BarFrame FakeBarHistory::get_bar_history(const std::string& symbol, std::optional<int> bars) {
  return fake_bar_history(symbol, bars);
}

ds::PriceMap FakeMtmPrices::get_mtm_prices() { return fake_mtm_prices(); }

ds::Awaitable<void> FakeStart::start() {
  fake_start();
  co_return;
}

ds::Awaitable<void> FakeStop::stop() {
  fake_stop();
  co_return;
}

// With a failure set for this operation, enter throws before the callback is kept, so later bars
// do not reach it.
void FakeStreamCallbacks::on_bar_close(ds::BarCloseCallback callback) {
  enter("on_bar_close");
  keep_bar_close(std::move(callback));
}

void FakeStreamCallbacks::on_raw_tick(ds::RawTickCallback callback) {
  enter("on_raw_tick");
  keep_raw_tick(std::move(callback));
}

namespace {

// Each callback in order; a failure is kept and the next one still runs.
template <typename Callbacks, typename Value>
void call_each(const Callbacks& callbacks, const Value& value, std::vector<std::string>& errors) {
  for (const auto& callback : callbacks) {
    try {
      callback(value);
    } catch (const std::exception& e) {
      errors.emplace_back(e.what());
    }
  }
}

}  // namespace

void FakeCallbackLists::keep_bar_close(ds::BarCloseCallback callback) {
  bar_close_callbacks_.push_back(std::move(callback));
}

void FakeCallbackLists::keep_raw_tick(ds::RawTickCallback callback) {
  raw_tick_callbacks_.push_back(std::move(callback));
}

// Bars and ticks share callback_errors, which emitting appends to without clearing, so messages
// from successive emits build up in order.
void FakeCallbackLists::emit_bar(const ds::AggregatedBar& bar) {
  call_each(bar_close_callbacks_, bar, callback_errors);
}

void FakeCallbackLists::emit_tick(const ds::TickData& tick) {
  call_each(raw_tick_callbacks_, tick, callback_errors);
}

}  // namespace stelvo::test
