// A plug-in that binds no name at all.
#include "stelvo/strategy_import.hpp"

STELVO_STRATEGY_PLUGIN(module) { (void)module; }
