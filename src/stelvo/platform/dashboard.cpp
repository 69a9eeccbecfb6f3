/*
 * Supplies a factory that throws for every set of options and never returns a handle.
 */
#include "stelvo/platform/dashboard.hpp"

#include <stdexcept>

namespace stelvo::platform::dashboard {

std::shared_ptr<DashboardHandle> make_dashboard_handle(const DashboardOptions&) {
  throw std::invalid_argument("dashboard runtime not available in this build");
}

}  // namespace stelvo::platform::dashboard
