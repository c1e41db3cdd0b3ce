// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/server/middleware/middlewares.h"
#include "engine/pkg/server/provider/provider.h"
#include "pkg/drovane/middleware/builder.h"
#include "platform/core/process_testing.h"
#include "platform/http/client.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/support_testing.h"
#include "platform/jose/keys_testing.h"

namespace ombrix::drovane::middleware {
namespace {

namespace http = platform::http;
namespace runtime = engine::config::runtime;
namespace tu = engine::middlewares::testutil;

// An upstream that keeps the bytes of every request head it receives, exactly as sent.
class rawUpstream {
 public:
  // The thread starts last because loop() reads fd_ at once, and the port must be known before
  // Address() is used.
  rawUpstream() {
    auto s = platform::core::testing::BindLoopback(SOCK_STREAM, 16);
    fd_ = s.fd;
    port_ = s.port;
    thread_ = std::thread([this] { loop(); });
  }
  // On Linux the shutdown makes a blocked accept fail, so loop() returns and the join can finish.
  // Without the join, destroying a running std::thread would terminate the process.
  ~rawUpstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the caller can inspect it while loop() may still
  // append.
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // Serves one connection at a time and one request on each, until accept fails or stop_ is set.
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A head may arrive in several reads, so bytes are gathered until the blank line that ends
      // it. End of input or a read error stops early, and whatever came so far is still recorded,
      // even if empty.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, std::size_t(n));
      }
      {
        // Recorded before the answer is written, so a client that has its answer will find the
        // head in Heads().
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// Sends one valid and one expired token through a chain of JWT check and header renaming in front
// of a real reverse proxy, then compares the bytes the upstream received.
TEST(PluginMiddlewaresThroughAProxy, JWTAndHeaderCase) {
  rawUpstream upstream;
  runtime::InfoMap<runtime::MiddlewareInfo> configs;
  configs["jwt@file"] = std::make_shared<runtime::MiddlewareInfo>();
  // "tokens" is the key of the entry in sources below, whose signing secret must match the one the
  // test signs with.
  configs["jwt@file"]->Plugin.emplace().JWTAuth.emplace().Source = "tokens";
  configs["case@file"] = std::make_shared<runtime::MiddlewareInfo>();
  configs["case@file"]->Plugin.emplace().ForceCase.emplace().Headers = {"x-api-KEY"};
  configs["secure@file"] = std::make_shared<runtime::MiddlewareInfo>();
  configs["secure@file"]->Chain = engine::config::dynamic::Chain{.Middlewares = {"jwt", "case"}};
  auth::Sources sources;
  sources["tokens"].JWT.emplace().SigningSecret = "shared-secret";
  LDAPClients ldap;
  KeySets keys;

  // Declared first, so its loop outlives the clients that ran on it.
  std::unique_ptr<http::testing::TestServer> front;
  engine::server::middleware::Builder engine_builder(configs, nullptr);
  Builder builder(configs, ldap, keys, sources, nullptr, nullptr, &engine_builder);
  auto transport = std::make_shared<http::Client>();
  std::string target = upstream.Address();
  auto proxy = std::make_shared<http::ReverseProxy>(http::ReverseProxyOptions{
      .director =
          [target](http::Request& r) {
            r.url.scheme = "http";
            r.url.host = target;
          },
      .transport = transport,
  });
  // The context names an element of the file provider, which is how the bare "secure" finds
  // "secure@file" in configs.
  auto ctx = engine::server::provider::AddInContext(platform::core::Context(), "web@file");
  auto handler = builder.BuildChain(ctx, {"secure"}).Then(proxy);
  ASSERT_TRUE(handler) << handler.error().What();
  front = std::make_unique<http::testing::TestServer>(*handler);

  long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto key = platform::jose::Key::Symmetric("shared-secret");
  // Both tokens share the secret and differ only in expiry: with now at 1000, one expires at 1060
  // and the other at 940, so a 401 can only come from the time check.
  std::string valid =
      platform::jose::testing::SignToken("HS256", key, "", R"({"exp":)" + std::to_string(now + 60) + "}");
  std::string expired =
      platform::jose::testing::SignToken("HS256", key, "", R"({"exp":)" + std::to_string(now - 60) + "}");

  tu::Loop loop;
  http::Client client;
  // Run blocks until the coroutine ends, which keeps the temporary lambda and its reference
  // captures alive meanwhile. A transport failure gives -1, which matches neither expected status.
  auto get = [&](const std::string& token) {
    return loop.Run([&]() -> asio::awaitable<int> {
      auto req = http::NewRequest(platform::core::Context(), "GET", front->URL() + "/api");
      req->header.Set("Authorization", "Bearer " + token);
      req->header.Set("X-Api-Key", "k-123");
      auto res = co_await client.RoundTrip(*req);
      if (!res) co_return -1;
      auto body = co_await http::ReadAll(*res->body);
      co_return res->status_code;
    }());
  };
  EXPECT_EQ(get(valid), 200);
  EXPECT_EQ(get(expired), 401);
  auto heads = upstream.Heads();
  ASSERT_EQ(heads.size(), 1u);  // the expired token never reached the upstream
  // The line breaks on both sides make this match a whole header line, so the exact letter case
  // counts. The next check shows the header was renamed rather than sent twice.
  EXPECT_NE(heads[0].find("\r\nx-api-KEY: k-123\r\n"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("X-Api-Key"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("Authorization"), std::string::npos) << heads[0];
  // Building the chain wrote the provider-qualified names back into the shared configuration,
  // which held "jwt" and "case" before.
  EXPECT_EQ(configs["secure@file"]->Chain->Middlewares, (std::vector<std::string>{"jwt@file", "case@file"}));
}

}  // namespace
}  // namespace ombrix::drovane::middleware
