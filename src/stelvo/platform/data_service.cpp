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
HasConnectionState::~HasConnectionState() = default;
Startable::~Startable() = default;
Stoppable::~Stoppable() = default;
HasBarCloseCallbacks::~HasBarCloseCallbacks() = default;
HasRawTickCallbacks::~HasRawTickCallbacks() = default;

}  // namespace stelvo::platform::data_service
