// Comparison of float columns in tests, where a missing value (NaN) must match a missing
// value and the others agree within a relative tolerance.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace stelvo::test {

// Equal sizes, missing matching missing, and each other value within `rel_tol` of the
// wanted one (times its size when above 1); a difference names `what` (when given) and
// the row.
inline void expect_floats_near(const std::vector<double>& got, const std::vector<double>& want,
                               const std::string& what, double rel_tol) {
  const std::string prefix = what.empty() ? "" : what + " ";
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << prefix << "row " << i << " got " << got[i];
    } else {
      EXPECT_NEAR(got[i], want[i], rel_tol * std::max(1.0, std::fabs(want[i])))
          << prefix << "row " << i;
    }
  }
}

}  // namespace stelvo::test
