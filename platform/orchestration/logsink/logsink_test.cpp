/*
 * Installs a sink that flattens each line to text, then checks the level filter, the module field
 * on gRPC lines and that an empty sink drops everything.
 */
#include "platform/orchestration/logsink/logsink.h"

#include <fmt/format.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

namespace platform::orchestration::logsink {
namespace {

TEST(LogSink, CarriesGrpcLinesWithTheirModule) {
  std::vector<std::string> seen;
  SetSink(
      [&](Level l, std::string_view msg, const Fields& f) {
        // Level number, message and first field value: kInfo is 2, which gives "2|hello|n1".
        seen.push_back(fmt::format("{}|{}|{}", static_cast<int>(l), msg, f.empty() ? "" : f[0].second));
      },
      Level::kInfo);
  EXPECT_TRUE(Enabled(Level::kError));
  EXPECT_FALSE(Enabled(Level::kTrace));
  Log(Level::kDebug, "too detailed");
  Log(Level::kInfo, "hello", {{"node", "n1"}});
  gpr_log_verbosity_init();  // done by grpc_init in a real process
  gpr_log(GPR_ERROR, "from grpc %d", 7);
  // Also detaches the lambda before `seen`, which it holds by reference, goes out of scope.
  SetSink(nullptr);
  Log(Level::kInfo, "dropped");
  EXPECT_EQ(seen, (std::vector<std::string>{"2|hello|n1", "0|from grpc 7|grpc"}));
}

}  // namespace
}  // namespace platform::orchestration::logsink
