// A plug-in whose registration fails.
#include <stdexcept>

#include "stelvo/strategy_import.hpp"

STELVO_STRATEGY_PLUGIN(module) {
  (void)module;
  throw std::runtime_error("registration failed on purpose");
}
