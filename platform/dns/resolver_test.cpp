/*
 * Checks the resolver without a real name server: the resolv.conf reader against a temporary file,
 * and both ways of asking against a loopback socket that gives no answer. Each of those two tests
 * gives the server far more time than the caller, so only the caller's limit can end the query
 * early.
 */
#include "platform/dns/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "platform/core/process_testing.h"

namespace platform::dns {
namespace {

TEST(NameServers, ReadsTheServersOfTheFile) {
  auto path = std::filesystem::temp_directory_path() / ("resolv-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(path) << "# comment\nsearch example\nnameserver 10.0.0.53\n; other comment\nnameserver fd00::53\n"
                         "options ndots:2\n";
  // The temporary stream above is closed at the end of its statement, so the text is on disk
  // before it is read here.
  auto servers = NameServers(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(servers) << servers.error().What();
  EXPECT_EQ(*servers, (std::vector<std::string>{"10.0.0.53", "fd00::53"}));

  // The file was removed above, so the same path now stands for one that cannot be opened.
  auto missing = NameServers(path.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + path.string() + ": no such file or unreadable");
}

// A name server on loopback that reads queries and never answers.
class SilentServer {
 public:
  // The port is bound although nothing is read from it: a closed one could refuse the query at
  // once and end it before any time limit.
  SilentServer() : s_(core::testing::BindLoopback(SOCK_DGRAM)) {}
  ~SilentServer() { ::close(s_.fd); }
  std::string Address() const { return s_.Address(); }

 private:
  core::testing::BoundSocket s_;
};

TEST(QueryCNAME, EndsAtTheDeadlineBeforeTheServersTime) {
  SilentServer server;
  Resolver resolver({.servers = {server.Address()}, .timeout = std::chrono::seconds(30), .tries = 1});
  asio::io_context io;
  auto started = Clock::now();
  auto fut = asio::co_spawn(io, resolver.QueryCNAME("a.example", Clock::now() + std::chrono::milliseconds(200)),
                            asio::use_future);
  // Returns once the coroutine has finished, so the future is ready below.
  io.run();
  auto got = fut.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "query a.example: i/o timeout");
  // Ten seconds leaves slack for a slow machine over the 200 ms deadline, yet stays well under the
  // server's 30 seconds.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST(LookupAddrs, EndsWithTheContext) {
  SilentServer server;
  Resolver resolver({.servers = {server.Address()}, .timeout = std::chrono::seconds(30), .tries = 1});
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::milliseconds(200));
  auto got = resolver.LookupAddrs(ctx, "a.example");
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "lookup a.example: context deadline exceeded");
}

}  // namespace
}  // namespace platform::dns
