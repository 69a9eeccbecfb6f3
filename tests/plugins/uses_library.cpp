// A user strategy plug-in that calls the library's indicator functions: `ta::rsi` (Wilder)
// and `indicators::SMA` on the closes. It buys `quantity` shares when the last close is above
// its moving average and the RSI is above `rsi_floor`, and sells them when the close is below
// the average. The functions' code is not in the plug-in: it is resolved in the program that
// loads it.
#include <cmath>

#include "stelvo/indicators.hpp"
#include "stelvo/strategy_import.hpp"
#include "stelvo/ta.hpp"

namespace {

using stelvo::platform::strategy::BarTables;
using stelvo::platform::strategy::Strategy;
namespace loader = stelvo::strategy_import;

class LibraryUser : public Strategy {
 public:
  LibraryUser(std::vector<std::string> symbols, int period, double rsi_floor,
              std::int64_t quantity)
      : Strategy(std::move(symbols)), period_(period), rsi_floor_(rsi_floor),
        quantity_(quantity) {}

  void on_data(const BarTables& data) override {
    for (const auto& [symbol, bars] : data) {
      const std::size_t n = bars.size();
      if (n <= static_cast<std::size_t>(period_)) continue;
      std::vector<double> rsi(n);
      stelvo::ta::rsi(bars.close, static_cast<std::size_t>(period_), rsi);
      const auto average =
          stelvo::indicators::SMA(stelvo::indicators::Series::plain(bars.close), period_);
      const double last = bars.close[n - 1];
      if (std::isnan(rsi[n - 1]) || std::isnan(average.values[n - 1])) continue;
      if (last > average.values[n - 1] && rsi[n - 1] > rsi_floor_) buy(symbol, quantity_);
      if (last < average.values[n - 1]) sell(symbol, quantity_);
    }
  }
  std::optional<int> min_history_bars() const override { return period_ + 1; }

 private:
  int period_;
  double rsi_floor_;
  std::int64_t quantity_;
};

}  // namespace

STELVO_STRATEGY_PLUGIN(module) {
  module.add("LibraryUser", loader::strategy_class<LibraryUser>(
      "LibraryUser", [](const loader::Kwargs& kwargs) {
        loader::KwargReader args(kwargs, "LibraryUser");
        auto symbols = args.get_texts("symbols");
        const int period = args.get("period", 3);
        const double rsi_floor = args.get("rsi_floor", 50.0);
        const auto quantity = args.get("quantity", std::int64_t{10});
        args.finish();
        return std::make_shared<LibraryUser>(std::move(symbols), period, rsi_floor, quantity);
      }));
}
