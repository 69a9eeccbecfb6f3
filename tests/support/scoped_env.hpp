// Sets or removes environment variables for the life of the object, then restores
// what was there before. Not thread-safe: environment changes belong to one test.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace stelvo::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or removes it when `value` is nullopt.
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or removes it when `value` is nullopt; the first state seen
  // for each name is what the destructor restores.
  void set(const std::string& name, std::optional<std::string> value);
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  // The first value seen for each name, restored in reverse order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace stelvo::test
