// The fixture toolkit library (see support/toolkit_fixture.hpp).
#include <mutex>
#include <stdexcept>

#include "support/toolkit_fixture.hpp"

namespace {

using stelvo::test::FixtureToolkitCall;
using stelvo::test::FixtureToolkitScript;
using stelvo::test::tk::HistoricalRequest;
using stelvo::test::tk::ToolkitAnswer;

// One script per loaded library, built on first use. Toolkit objects and the exported accessor
// both reach it here, so what a test sets applies to toolkits created earlier too.
FixtureToolkitScript& script() {
  static FixtureToolkitScript s;
  return s;
}

class FixtureToolkit final : public stelvo::test::tk::ToolkitLibrary {
 public:
  ToolkitAnswer get_indices() override { return answer("get_indices"); }
  ToolkitAnswer get_market_watch() override { return answer("get_market_watch"); }
  ToolkitAnswer get_company_fundamentals(const std::string& s) override {
    return answer("get_company_fundamentals", s);
  }
  ToolkitAnswer get_snapshot(const std::string& s) override { return answer("get_snapshot", s); }
  ToolkitAnswer get_business_description(const std::string& s) override {
    return answer("get_business_description", s);
  }
  ToolkitAnswer get_sector_constituents(const std::string& s) override {
    return answer("get_sector_constituents", s);
  }
  ToolkitAnswer get_historical(const std::string& s, const HistoricalRequest& r) override {
    return answer("get_historical", s, r);
  }
  ToolkitAnswer get_intraday(const std::string& s) override { return answer("get_intraday", s); }
  ToolkitAnswer get_symbols() override { return answer("get_symbols"); }
  // Reads the flag under the lock and, unlike the operations below, leaves no entry in the calls.
  bool has_historical_data() const override {
    std::lock_guard lock(script().mutex);
    return script().has_historical_data;
  }
  ToolkitAnswer get_historical_data(const std::string& s, const HistoricalRequest& r) override {
    return answer("get_historical_data", s, r);
  }

 private:
  // Common path of the operations. The call is recorded before the failure lookup, so an operation
  // scripted to throw is counted too. A failure wins over an answer under the same name.
  static ToolkitAnswer answer(const std::string& operation, const std::string& symbol = "",
                              const HistoricalRequest& request = {}) {
    auto& s = script();
    std::lock_guard lock(s.mutex);
    s.calls.push_back(FixtureToolkitCall{operation, symbol, request});
    if (auto f = s.failures.find(operation); f != s.failures.end()) {
      throw std::runtime_error(f->second);
    }
    auto a = s.answers.find(operation);
    // The answer is returned as a copy and stays scripted, so repeated calls get it again.
    return a == s.answers.end() ? ToolkitAnswer() : a->second;
  }
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) int stelvo_toolkit_interface_version() {
  return stelvo::platform::toolkit_library::kToolkitInterfaceVersion;
}
__attribute__((visibility("default"))) stelvo::platform::toolkit_library::ToolkitLibrary*
stelvo_toolkit_create() {
  return new FixtureToolkit();
}
// C linkage keeps the name unmangled, as fixture_script looks it up by that exact string. The
// pointer refers to a static object and must not be deleted.
__attribute__((visibility("default"))) FixtureToolkitScript* stelvo_toolkit_fixture_script() {
  return &script();
}
}
