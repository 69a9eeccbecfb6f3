// A plug-in that calls a function no program defines: the dynamic loader refuses it, and
// the loader's error names the symbol as its cause.
#include "stelvo/strategy_import.hpp"

void stelvo_function_nobody_defines();

STELVO_STRATEGY_PLUGIN(module) {
  (void)module;
  stelvo_function_nobody_defines();
}
