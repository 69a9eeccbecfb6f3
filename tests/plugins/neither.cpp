// A plug-in whose only class derives from neither strategy base.
#include "stelvo/strategy_import.hpp"

namespace {
namespace loader = stelvo::strategy_import;

struct Helper {
  std::int64_t size = 0;
};
}  // namespace

STELVO_STRATEGY_PLUGIN(module) {
  module.add("Helper", loader::strategy_class<Helper>("Helper", [](const loader::Kwargs& kwargs) {
    loader::KwargReader args(kwargs, "Helper");
    auto helper = std::make_shared<Helper>();
    helper->size = args.get("size", std::int64_t{0});
    args.finish();
    return helper;
  }));
}
