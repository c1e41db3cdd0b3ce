#include "platform/kvstore/redis/redis.h"

#include <gtest/gtest.h>

#include "platform/kvstore/servers_testing.h"

namespace platform::kvstore::redis {
namespace {

// A server that asks for a password, with an ACL user beside it, over TLS: each connection
// (commands and watches alike) authenticates as it is made, and a refusal names the endpoint.
TEST(RedisStoreTest, ConnectionsAuthenticateAsTheyAreMade) {
  testing::RedisServer server(
      {.password = "s3cret", .user = "alice", .userPassword = "alicepw", .tls = testing::TLSServing{}});
  if (!server.Started()) GTEST_SKIP() << server.Why();
  struct authCase {
    std::string name;
    std::string username, password;
    std::string error{};  // set: the calls fail with a text that starts so
  };
  const std::vector<authCase> cases = {
      {"the server's password", "", "s3cret"},
      {"an ACL user", "alice", "alicepw"},
      {"a wrong password", "alice", "nope",
       "redis: authenticating to " + server.Endpoint() + ": redis: AUTH WRONGPASS invalid username-password pair"},
      {"no password", "", "", "redis: EXISTS NOAUTH Authentication required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(10));
    auto store = New({server.Endpoint()},
                     {.Username = c.username, .Password = c.password, .TLS = testing::TestPKI::Get().ClientConfig()});
    ASSERT_TRUE(store.has_value()) << store.error().What();
    auto exists = (*store)->Exists({}, "auth/key");
    if (!c.error.empty()) {
      ASSERT_FALSE(exists.has_value());
      EXPECT_EQ(exists.error().What().substr(0, c.error.size()), c.error) << exists.error().What();
      continue;
    }
    ASSERT_TRUE(exists.has_value()) << exists.error().What();
    auto watch = (*store)->WatchTree({}, "auth");
    ASSERT_TRUE(watch.has_value()) << watch.error().What();
    EXPECT_EQ((*watch)->Next(ctx), WatchEvent::kChanged);  // in place
    ASSERT_TRUE((*store)->Put({}, "auth/key", c.name).has_value());
    EXPECT_EQ((*watch)->Next(ctx), WatchEvent::kChanged);
    auto listed = (*store)->List({}, "auth");
    ASSERT_TRUE(listed.has_value()) << listed.error().What();
    EXPECT_EQ(*listed, (std::vector<KVPair>{{"auth/key", c.name}}));
  }
}

}  // namespace
}  // namespace platform::kvstore::redis
