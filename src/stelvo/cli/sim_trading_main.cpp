// Entry point of the `stelvo-paper` program.
#include <string>
#include <vector>

#include "stelvo/cli/sim_trading.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return stelvo::cli::sim_trading::main(args, stelvo::cli::sim_trading::builtin_catalog());
}
