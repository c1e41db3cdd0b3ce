#include "platform/wirehttp/wirehttp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/core/process_testing.h"
#include "platform/http/certs_testing.h"
#include "platform/http/support_testing.h"

namespace platform::wirehttp {
namespace {

using namespace std::chrono_literals;

std::string wireHeader(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(WireHTTPTest, OneExchangeWithHostBodyAndBasicAuthentication) {
  http::testing::TestServer server(
      http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        auto body = co_await http::ReadAll(*r.body);
        w.Header().Set("X-Seen", fmt::format("{} {} {} {}", r.method, r.host, r.header.Get("Authorization"),
                                             body ? *body : "unreadable"));
        w.WriteHeader(201);
        co_await w.Write("answer");
      }));
  auto url = fmt::format("http://alice:secret@127.0.0.1:{}/spans?x=1", server.Port());
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "text/plain"}};
  req.body = "batch";
  auto res = Do(req);
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "answer");
  EXPECT_EQ(wireHeader(*res, "X-Seen"),
            fmt::format("POST 127.0.0.1:{} Basic {} batch", server.Port(), Base64("alice:secret")));
}

// The TLS transport reads and writes through the same path as the plain one: a whole exchange
// with a peer whose certificate a root named by SSL_CERT_FILE signed.
TEST(WireHTTPTest, ExchangeOverTLS) {
  auto ca = http::testing::MakeCert("exporter-roots", {});
  auto cert = http::testing::MakeCert("exporter-peer", {"IP:127.0.0.1"}, &ca);
  auto pair = http::LoadKeyPair(cert.cert, cert.key);
  ASSERT_TRUE(pair);
  auto tls = http::ServerTLSContext::New({.certificates = {*pair}});
  ASSERT_TRUE(tls);
  http::testing::TestServer server(
      http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        auto body = co_await http::ReadAll(*r.body);
        std::string seen = fmt::format("{} {}", r.method, body ? *body : "unreadable");
        co_await w.Write(seen);
      }),
      {}, *tls);
  auto roots = std::filesystem::temp_directory_path() / fmt::format("wirehttp-roots-{}.pem", ::getpid());
  std::ofstream(roots) << ca.cert;
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  auto res = Post(server.URL("https") + "/spans", "application/json", std::string(20000, 'x'));
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(roots);
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "POST " + std::string(20000, 'x'));
}

TEST(WireHTTPTest, FailuresNameTheRequest) {
  // Accepted by the kernel, never answered.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  std::string silent_url = fmt::format("http://127.0.0.1:{}/", ntohs(a.sin_port));

  // A certificate no system root vouches for.
  auto cert = http::testing::MakeCert("exporter-peer", {"IP:127.0.0.1"});
  auto pair = http::LoadKeyPair(cert.cert, cert.key);
  ASSERT_TRUE(pair);
  auto tls = http::ServerTLSContext::New({.certificates = {*pair}});
  ASSERT_TRUE(tls);
  bool reached = false;
  http::testing::TestServer untrusted(
      http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        reached = true;
        co_await w.Write("no");
      }),
      {}, *tls);

  struct Case {
    std::string url;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {silent_url, "GET \"" + silent_url + "\": timeout after 300 ms"},
      {untrusted.URL("https") + "/", "GET \"" + untrusted.URL("https") + "/\": certificate verify failed"},
      {"ftp://127.0.0.1/", "parse \"ftp://127.0.0.1/\": unsupported scheme \"ftp\""},
      {fmt::format("http://127.0.0.1:{}/", core::testing::FreeLoopbackPort()), "GET \"http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = Get(c.url, 300ms);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().What().starts_with(c.error_start)) << res.error().What();
  }
  EXPECT_FALSE(reached) << "no request goes to a peer whose certificate was refused";
  ::close(silent);
}

}  // namespace
}  // namespace platform::wirehttp
