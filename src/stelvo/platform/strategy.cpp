/*
 * Holds the shared behaviour behind the two strategy contracts. For an engine-facing strategy the
 * single-bar answer is derived from the full-range pass, by turning the last signal of the
 * returned frame into its text. For a user strategy, buy and sell go through one check and then
 * only append to a list that stays until the caller clears it, so nothing is filled here.
 */
#include "stelvo/platform/strategy.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace stelvo::platform::strategy {

std::string_view signal_text(std::int64_t signal) {
  if (signal == 1) return kBuy;
  if (signal == -1) return kSell;
  return kHold;
}

std::int64_t signal_value(std::string_view side) {
  if (side == kBuy) return 1;
  if (side == kSell) return -1;
  return 0;
}

std::string class_name_of(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc buffer, so the owner must release it with free rather than
  // delete.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return "";
  std::string name = demangled.get();
  // Template arguments may hold "::" too; the class's own name ends before them.
  const auto open = name.find('<');
  // Without a '<', open is npos and the whole name is searched. For a::Foo<b::Bar> the search runs
  // back from the '<' and leaves Foo<b::Bar>.
  const auto scope = name.rfind("::", open);
  if (scope != std::string::npos) name.erase(0, scope + 2);
  return name;
}

std::string BaseStrategy::generate_signal(const std::string& /*symbol*/, const BarFrame& table) {
  if (table.empty()) return std::string(kHold);
  const SignalFrame signals = generate_signals(table);
  // With a different row count the last signal could belong to another bar, so a mismatch throws
  // instead of answering.
  if (signals.size() != table.size()) {
    throw std::logic_error(fmt::format(
        "{}.generate_signals returned {} signals for {} rows; it must answer every row.",
        class_name(), signals.size(), table.size()));
  }
  return std::string(signal_text(signals.last_signal()));
}

bool BaseStrategy::signals_into(const BarColumns& /*bars*/, std::span<std::int8_t> /*out*/) const {
  return false;
}

void BaseStrategy::set_min_history_bars(int bars) {
  if (bars < 0) {
    throw std::invalid_argument(
        fmt::format("min_history_bars must be at least 0, got {}.", bars));
  }
  min_history_bars_ = bars;
}

Strategy::Strategy(std::vector<std::string> symbols) : symbols_(std::move(symbols)) {}

void Strategy::set_context(StrategyContext context) { context_ = std::move(context); }

void Strategy::on_data(const BarTables& /*data*/) {}

namespace {

// Throws before an order exists, so a refused buy or sell leaves the order list unchanged.
// place_order makes no such check.
StrategyOrder checked_order(const std::string& symbol, std::string_view side,
                            std::int64_t quantity) {
  if (symbol.empty()) {
    throw std::invalid_argument(fmt::format("A {} order needs a symbol, got an empty one.", side));
  }
  if (quantity <= 0) {
    throw std::invalid_argument(fmt::format(
        "A {} order for {} needs a positive quantity, got {}.", side, symbol, quantity));
  }
  return StrategyOrder{.symbol = symbol, .side = std::string(side), .quantity = quantity};
}

}  // namespace

void Strategy::buy(const std::string& symbol, std::int64_t quantity) {
  place_order(checked_order(symbol, kBuy, quantity));
}

void Strategy::sell(const std::string& symbol, std::int64_t quantity) {
  place_order(checked_order(symbol, kSell, quantity));
}

}  // namespace stelvo::platform::strategy
