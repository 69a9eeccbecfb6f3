// A user strategy plug-in: buys `quantity` shares of a symbol whose last close rose above
// the close before it, and sells them when it fell.
#include "stelvo/strategy_import.hpp"

namespace {

using stelvo::platform::strategy::BarTables;
using stelvo::platform::strategy::Strategy;
namespace loader = stelvo::strategy_import;

class MyStrategy : public Strategy {
 public:
  MyStrategy(std::vector<std::string> symbols, std::int64_t quantity)
      : Strategy(std::move(symbols)), quantity_(quantity) {}

  void on_data(const BarTables& data) override {
    for (const auto& [symbol, bars] : data) {
      if (bars.size() < 2) continue;
      const double last = bars.close[bars.size() - 1];
      const double before = bars.close[bars.size() - 2];
      if (last > before) buy(symbol, quantity_);
      if (last < before) sell(symbol, quantity_);
    }
  }
  std::optional<int> min_history_bars() const override { return 2; }
  std::int64_t quantity() const { return quantity_; }

 private:
  std::int64_t quantity_;
};

}  // namespace

STELVO_STRATEGY_PLUGIN(module) {
  module.add("MyStrategy", loader::strategy_class<MyStrategy>("MyStrategy", [](const loader::Kwargs& kwargs) {
    loader::KwargReader args(kwargs, "MyStrategy");
    auto symbols = args.get_texts("symbols");
    const std::int64_t quantity = args.get("quantity", std::int64_t{10});
    args.finish();
    return std::make_shared<MyStrategy>(std::move(symbols), quantity);
  }));
}
