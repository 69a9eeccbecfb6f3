// The fixture toolkit library: a real shared library, built in the test tree, that the
// toolkit data service loads by path like an installed toolkit. A test scripts its answers
// and failures and reads back the calls through the script object the library exports.
//
//   auto toolkit = load_toolkit_library(STELVO_TOOLKIT_FIXTURE);
//   auto& script = fixture_script(STELVO_TOOLKIT_FIXTURE);
//   script.reset();
//   script.answers["get_symbols"] = Json::array({"OGDC", "HBL"});
#pragma once

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "stelvo/platform/toolkit_library.hpp"

namespace stelvo::test {

namespace tk = stelvo::platform::toolkit_library;

struct FixtureToolkitCall {
  std::string operation;  // "get_market_watch", "get_historical_data", ...
  std::string symbol;     // "" for operations without one
  tk::HistoricalRequest request{};  // the two historical calls only
};

// Shared by every toolkit object the library creates. Operations lock `mutex` while they
// read it; tests set it up between calls.
struct FixtureToolkitScript {
  // Answers by operation name; an operation without one answers null.
  std::map<std::string, tk::ToolkitAnswer> answers;
  // Operations that throw std::runtime_error with this text instead of answering.
  std::map<std::string, std::string> failures;
  // Whether the preferred historical endpoint exists.
  bool has_historical_data = true;
  std::vector<FixtureToolkitCall> calls;
  std::mutex mutex;

  void reset() {
    std::lock_guard lock(mutex);
    answers.clear();
    failures.clear();
    has_historical_data = true;
    calls.clear();
  }
  std::size_t count(const std::string& operation) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) n += c.operation == operation ? 1 : 0;
    return n;
  }
};

// The script of the fixture library at `path` (loading it when it is not yet loaded).
inline FixtureToolkitScript& fixture_script(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error(std::string("cannot load ") + path);
  using ScriptFn = FixtureToolkitScript* (*)();
  auto fn = reinterpret_cast<ScriptFn>(dlsym(handle, "stelvo_toolkit_fixture_script"));
  if (fn == nullptr) throw std::runtime_error(std::string("no fixture script in ") + path);
  return *fn();
}

}  // namespace stelvo::test
