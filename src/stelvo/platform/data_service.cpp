#include "stelvo/platform/data_service.hpp"

namespace stelvo::platform::data_service {

// Out of line, so each interface's vtable and type information live in one object file
// and dynamic_cast compares one identity across every library.
DataService::~DataService() = default;
HasPrice::~HasPrice() = default;
HasLatestPrice::~HasLatestPrice() = default;
HasLatestPrices::~HasLatestPrices() = default;
HasIntraday::~HasIntraday() = default;
HasCompanySnapshot::~HasCompanySnapshot() = default;
HasHistorical::~HasHistorical() = default;
HasBarHistory::~HasBarHistory() = default;
HasMtmPrices::~HasMtmPrices() = default;
std::optional<double> HasMtmPrices::get_mtm_price(const std::string& symbol) {
  const PriceMap marks = get_mtm_prices();
  const auto it = marks.find(symbol);
  return it == marks.end() ? std::nullopt : std::optional<double>(it->second);
}
std::size_t HasMtmPrices::mtm_price_count() { return get_mtm_prices().size(); }
std::ptrdiff_t HasMtmPrices::mtm_slot(const std::string&) { return -1; }
std::span<const double> HasMtmPrices::mtm_marks_by_slot() { return {}; }
HasConnectionState::~HasConnectionState() = default;
Startable::~Startable() = default;
Stoppable::~Stoppable() = default;
HasBarCloseCallbacks::~HasBarCloseCallbacks() = default;
HasRawTickCallbacks::~HasRawTickCallbacks() = default;

}  // namespace stelvo::platform::data_service
