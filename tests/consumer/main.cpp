// Uses the installed library: a risk ratio, a zone conversion and the version.
#include <cstdio>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/trader_core/utils/risk.hpp"
#include "stelvo/version.hpp"

int main() {
  namespace dt = stelvo::common::datetime;
  namespace risk = stelvo::trader_core::utils::risk;
  const std::vector<double> returns = {0.01, 0.03};
  const auto sharpe = risk::calculate_sharpe_ratio(returns);
  const auto noon = dt::DateTime::aware(dt::Zone::named("Asia/Karachi"), 2025, 1, 6, 12);
  std::printf("stelvo %s | sharpe %.4f | %s\n", stelvo::kVersion, sharpe.value_or(-1.0),
              noon.astimezone(dt::Zone::utc()).isoformat().c_str());
  return sharpe ? 0 : 1;
}
