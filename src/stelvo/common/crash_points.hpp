// Named points of the durable writes: a portfolio booking's commit, a trade-log line, an
// account-file write and the set-aside of what was at its path before it. A test sets a hook
// to stop the process at each point in turn and prove that a crash anywhere neither loses nor
// invents money. Without a hook, a point costs one relaxed atomic load.
#pragma once

#include <atomic>
#include <string_view>

namespace stelvo::common::crash_points {

// Called with the point's name, on the thread that reaches it.
using Hook = void (*)(std::string_view point);

inline std::atomic<Hook> hook{nullptr};

inline void reach(std::string_view point) {
  if (const Hook h = hook.load(std::memory_order_relaxed)) h(point);
}

}  // namespace stelvo::common::crash_points
