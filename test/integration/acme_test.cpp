// Certificates from an ACME CA through the engine harness: routers that name a resolver get a
// certificate from pebble by HTTP-01 (answered on the resolver's entry point) and by
// TLS-ALPN-01 (answered in the TLS handshakes of the secure entry point), and the proxy serves
// them; a normal client that offers no "acme-tls/1" never sees a challenge certificate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/acmeclient/pebble_testing.h"
#include "platform/http/handler.h"
#include "platform/http/support_testing.h"
#include "test/integration/harness_testing.h"

namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using namespace integration;

// The issuer of the certificate the proxy serves for `name`, as openssl s_client sees it.
std::string AcmeServedIssuer(uint16_t port, const std::string& name, const std::string& alpn = "") {
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + name;
  if (!alpn.empty()) cmd += " -alpn " + alpn;
  cmd += " </dev/null 2>/dev/null | openssl x509 -noout -issuer -ext subjectAltName 2>/dev/null";
  return run(cmd);
}

TEST(AcmeHarness, RoutersGetAndServeCertificatesByHTTP01AndTLSALPN01) {
  const uint16_t web = freePort(SOCK_STREAM), websecure = freePort(SOCK_STREAM);
  platform::acmeclient::testing::PebbleServer pebble({.http_port = web, .tls_port = websecure});
  ASSERT_TRUE(pebble.Start()) << pebble.Log();
  http::testing::TestServer site(http::HandlerFunc(
      [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> { co_await w.Write("site"); }));

  const fs::path dir = pebble.Dir() + "/harness";
  fs::create_directories(dir);
  std::ofstream(dir / "roots.pem") << pebble.RootPEM();
  ::setenv("OMBRIX_ACME_CA_CERTIFICATES", (dir / "roots.pem").c_str(), 1);
  std::ofstream(dir / "static.yaml") << "entryPoints:\n"
                                     << "  web:\n    address: \"127.0.0.1:" << web << "\"\n"
                                     << "  websecure:\n    address: \"127.0.0.1:" << websecure << "\"\n"
                                     << "certificatesResolvers:\n"
                                     << "  byhttp:\n    acme:\n      email: admin@acme.test\n      caServer: \""
                                     << pebble.DirectoryURL() << "\"\n"
                                     << "      keyType: EC256\n      httpChallenge:\n        entryPoint: web\n"
                                     << "  byalpn:\n    acme:\n      email: admin@acme.test\n      caServer: \""
                                     << pebble.DirectoryURL() << "\"\n"
                                     << "      keyType: EC256\n      tlsChallenge: {}\n";
  writeFile(dir / "dynamic.yaml",
            "http:\n  routers:\n"
            "    h:\n      entryPoints: [websecure]\n      rule: \"Host(`h.acme.test`)\"\n      service: site\n"
            "      tls:\n        certResolver: byhttp\n"
            "    a:\n      entryPoints: [websecure]\n      rule: \"Host(`a.acme.test`)\"\n      service: site\n"
            "      tls:\n        certResolver: byalpn\n"
            "  services:\n    site:\n      loadBalancer:\n        servers:\n          - url: \"" +
                site.URL() + "\"\n");
  Harness harness(dir, dir / "static.yaml", dir / "dynamic.yaml");

  for (const std::string name : {"h.acme.test", "a.acme.test"}) {
    SCOPED_TRACE(name);
    std::string served;
    const bool issued = waitFor(
        [&] {
          served = AcmeServedIssuer(websecure, name);
          return served.find("Pebble") != std::string::npos;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(issued) << served << "\n" << harness.Log() << pebble.Log();
    EXPECT_NE(served.find("DNS:" + name), std::string::npos) << served;
    // Served to a normal client, and through to the router's service.
    const std::string body = run("curl -sk --resolve " + name + ":" + std::to_string(websecure) +
                                 ":127.0.0.1 https://" + name + ":" + std::to_string(websecure) + "/");
    EXPECT_EQ(body, "site");
  }
  // No challenge is pending: even a client that offers "acme-tls/1" gets the usual certificate.
  EXPECT_NE(AcmeServedIssuer(websecure, "a.acme.test", "acme-tls/1").find("Pebble"), std::string::npos);
  EXPECT_TRUE(harness.Running()) << harness.Log();
}

}  // namespace
