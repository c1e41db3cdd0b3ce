/*
 * Turns the command line into options and runs the harness; a bad command line exits with status
 * 2.
 */
#include <cstdio>

#include "engine/cmd/harness/harness.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = engine::cmd::harness::ParseArgs(args);
  if (!options) {
    std::fprintf(stderr, "engine-harness: %s\n", options.error().What().c_str());
    return 2;
  }
  return engine::cmd::harness::Run(*options);
}
