// Sets or unsets one environment variable for the life of the object and restores the
// previous state afterwards. Not thread-safe: environment changes belong to one test.
#pragma once

#include <optional>
#include <string>

namespace stelvo::test {

class ScopedEnv {
 public:
  // `value` nullopt unsets the variable.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace stelvo::test
