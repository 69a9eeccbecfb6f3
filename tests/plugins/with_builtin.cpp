// A plug-in that defines one strategy class and also exposes a built-in one.
#include "stelvo/strategy_import.hpp"

namespace {
using stelvo::platform::strategy::Strategy;
namespace loader = stelvo::strategy_import;

class OwnStrategy : public Strategy {
 public:
  using Strategy::Strategy;
};
}  // namespace

STELVO_STRATEGY_PLUGIN(module) {
  module.add("OwnStrategy", loader::strategy_class<OwnStrategy>("OwnStrategy", [](const loader::Kwargs& kwargs) {
    loader::KwargReader args(kwargs, "OwnStrategy");
    auto symbols = args.get_texts("symbols");
    args.finish();
    return std::make_shared<OwnStrategy>(std::move(symbols));
  }));
  module.add("SMAMomentumStrategy", *loader::BUILTIN_STRATEGIES().find("sma_momentum"));
}
