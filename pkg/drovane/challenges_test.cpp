// An ingress proxy answers the ACME challenges its "acmechallenges" task applied: HTTP-01
// tokens on the entry point its resolver names, TLS-ALPN-01 certificates only to handshakes that
// offer "acme-tls/1".
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/pkg/log/logger.h"
#include "pkg/drovane/acme/stores.h"
#include "pkg/drovane/drovane_testing.h"
#include "pkg/drovane/proxy.h"
#include "platform/http/certs_testing.h"
#include "platform/orchestration/testing/cluster.h"

namespace ombrix::drovane {
namespace {

using platform::orchestration::testing::FreePort;

// The subject of the certificate served on `port` for `name`.
std::string challengesServedSubject(int port, const std::string& name, const std::string& alpn) {
  // Runs the openssl command-line tool, adding -alpn only when a protocol is given. The result is
  // empty when the handshake yields no certificate or the tool can't run, so callers need to tell
  // an empty answer from a real one.
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + name;
  if (!alpn.empty()) cmd += " -alpn " + alpn;
  // Reading from /dev/null ends s_client after the handshake instead of leaving it waiting for
  // input.
  cmd += " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

config::static_::Config challengesStatic(int web, int websecure) {
  auto c = testing::OneEntryPoint("web", "127.0.0.1:" + std::to_string(web));
  // Both entry points share the same settings and differ only in address.
  c.Configuration.EntryPoints["websecure"] = c.Configuration.EntryPoints["web"];
  c.Configuration.EntryPoints["websecure"].Address = "127.0.0.1:" + std::to_string(websecure);
  // One resolver per challenge type: byhttp answers through the web entry point, byalpn through
  // TLS.
  for (const auto& [name, http] : {std::pair{"byhttp", true}, std::pair{"byalpn", false}}) {
    auto& acme = c.Configuration.CertificatesResolvers[name].ACME.emplace();
    acme.SetDefaults();
    if (http) {
      acme.HTTPChallenge = ::engine::config::static_::ACMEHTTPChallenge{.EntryPoint = "web"};
    } else {
      acme.TLSChallenge = ::engine::config::static_::ACMETLSChallenge{};
    }
  }
  return c;
}

TEST(ProxyChallengesTest, AnIngressProxyAnswersTheChallengesItsTaskApplied) {
  // Declared before the proxy so that the loops outlive it: locals are destroyed in reverse order.
  testing::Loops loops;
  auto logger = ::engine::log::Logger::New({.level = ::engine::log::Level::kWarn, .sink = nullptr});
  ProxyNode proxy("ingress", loops.Executors(), logger);
  // An assertion and not an expectation, since the pointer is dereferenced further down.
  ASSERT_TRUE(proxy.Challenges());
  EXPECT_TRUE(proxy.Factories().contains("acmechallenges"));
  const int web = FreePort(), websecure = FreePort();
  proxy.GetServer().ApplyStatic(challengesStatic(web, websecure));
  // The catch-all route covers the challenge path as well, so getting the token back shows that
  // the challenge is answered ahead of the route's upstream.
  proxy.GetServer().ApplyDynamic(testing::RouteAll("web", "http://127.0.0.1:1"));
  proxy.Start();

  auto challenge = platform::http::testing::MakeCert("acme challenge", {"DNS:a.example.com"});
  proxy.Challenges()->ApplyChallenges(
      std::map<std::string, std::map<std::string, std::string>>{{"tok", {{"h.example.com", "tok.thumbprint"}}}},
      std::map<std::string, acme::resolver::Certificate>{
          {"a.example.com",
           {.Domain = {.Main = "TEMP-a.example.com"}, .Certificate = challenge.cert, .Key = challenge.key}}});

  std::string answer;
  // The listeners may not be ready right after Start, so each attempt opens a fresh connection and
  // a failed send counts as not yet.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        platform::http::testing::RawClient client(web);
        if (!client.Send("GET /.well-known/acme-challenge/tok HTTP/1.1\r\nHost: h.example.com\r\n\r\n")) return false;
        answer = client.ReadUntil("tok.thumbprint");
        return answer.find("tok.thumbprint") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << answer;
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;

  // The challenge certificate goes only to a validation handshake.
  std::string validation;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        validation = challengesServedSubject(websecure, "a.example.com", "acme-tls/1");
        return validation.find("acme challenge") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << validation;
  // The same name without ALPN must get some other certificate. The non-empty check matters
  // because an empty output would also pass the search for the subject.
  const std::string normal = challengesServedSubject(websecure, "a.example.com", "");
  EXPECT_FALSE(normal.empty());
  EXPECT_EQ(normal.find("acme challenge"), std::string::npos) << normal;

  // A later task replaces the whole content: the certificate is gone.
  proxy.Challenges()->ApplyChallenges(std::nullopt, std::nullopt);
  // Checked once without polling, so the replacement has to be in force when ApplyChallenges
  // returns. Output with no certificate passes too.
  EXPECT_EQ(challengesServedSubject(websecure, "a.example.com", "acme-tls/1").find("acme challenge"),
            std::string::npos);
  proxy.Stop();
}

// The node kind decides this: a "mesh" node gets neither the store nor the task factory that would
// fill it.
TEST(ProxyChallengesTest, AMeshProxyHasNoChallengeStore) {
  testing::Loops loops;
  ProxyNode proxy("mesh", loops.Executors(),
                  ::engine::log::Logger::New({.level = ::engine::log::Level::kWarn, .sink = nullptr}));
  EXPECT_FALSE(proxy.Challenges());
  EXPECT_FALSE(proxy.Factories().contains("acmechallenges"));
}

// Records the static configurations its server hands it.
class challengesRecordingFactory final : public RouterFactoryDelegate {
 public:
  // The proxy takes ownership of the factory, so the records go into a vector that the test owns
  // and can read afterwards.
  explicit challengesRecordingFactory(std::vector<config::static_::Config>& seen) : seen_(seen) {}
  void ApplyStatic(const config::static_::Config& config) override { seen_.push_back(config); }
  std::pair<TCPRouters, UDPHandlers> CreateRouters(const config::dynamic::Configuration&) override { return {}; }

 private:
  std::vector<config::static_::Config>& seen_;
};

// Before the controllers send a static configuration the server runs on the start-up one.
TEST(ProxyChallengesTest, AProxyStartsOnTheStartupConfiguration) {
  testing::Loops loops;
  std::vector<config::static_::Config> seen;
  ProxyNode proxy("mesh", std::make_unique<challengesRecordingFactory>(seen), loops.Executors(),
                  ::engine::log::Logger::New({.level = ::engine::log::Level::kWarn, .sink = nullptr}));
  // Start is not called in this test: the one configuration arrives during construction. The
  // assertion also guards front() below.
  ASSERT_EQ(seen.size(), 1u);
  const auto& c = seen.front();
  ASSERT_TRUE(c.Configuration.Global);
  EXPECT_TRUE(c.Configuration.Global->CheckNewVersion);
  ASSERT_TRUE(c.Configuration.ServersTransport);
  EXPECT_EQ(c.Configuration.ServersTransport->MaxIdleConnsPerHost, 200);
  ASSERT_TRUE(c.Configuration.Providers);
  EXPECT_EQ(std::chrono::nanoseconds(c.Configuration.Providers->ProvidersThrottleDuration), std::chrono::seconds(2));
  EXPECT_TRUE(c.Configuration.EntryPoints.empty());
  // Cluster is tested before Cleanup because both are dereferenced on the next line.
  ASSERT_TRUE(c.Cluster && c.Cluster->Cleanup);
  EXPECT_EQ(c.Cluster->Cleanup->GracePeriod.Std(), std::chrono::hours(1));
  EXPECT_FALSE(c.Mesh);
  EXPECT_FALSE(c.Configuration.API);
}

}  // namespace
}  // namespace ombrix::drovane
