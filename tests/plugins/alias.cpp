// A plug-in that binds its one strategy class under two names.
#include "stelvo/strategy_import.hpp"

namespace {
using stelvo::platform::strategy::Strategy;
namespace loader = stelvo::strategy_import;

class AliasedStrategy : public Strategy {
 public:
  using Strategy::Strategy;
};
}  // namespace

STELVO_STRATEGY_PLUGIN(module) {
  auto cls = loader::strategy_class<AliasedStrategy>("AliasedStrategy", [](const loader::Kwargs& kwargs) {
    loader::KwargReader args(kwargs, "AliasedStrategy");
    auto symbols = args.get_texts("symbols");
    // Has to follow the last read: arguments still unread at this point are refused.
    args.finish();
    return std::make_shared<AliasedStrategy>(std::move(symbols));
  });
  // Both names bind the same class value, yet they count as two candidates when no class_name is
  // given.
  module.add("AliasedStrategy", cls);
  module.add("Shortcut", cls);
}
