// Runs the ombrix command tree in process for tests, with a string stream as standard output.
//
//   auto run = testing::Execute({"version"});
//   EXPECT_EQ(run.error, "");  // run.out holds what the command printed
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "pkg/cmd/ombrix/ombrix.h"

namespace ombrix::cmd::ombrix::testing {

struct Run {
  std::string out;
  std::string error;  // empty: success
};

inline Run Execute(const std::vector<std::string>& args) {
  std::ostringstream out;
  auto root = NewRootCmd(loader::DefaultLoaders(), out);
  auto st = engine::cli::Execute(*root, args, out);
  return {out.str(), st ? "" : st.error().What()};
}

}  // namespace ombrix::cmd::ombrix::testing
