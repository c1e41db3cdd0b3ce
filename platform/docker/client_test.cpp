#include "platform/docker/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/http/certs_testing.h"

namespace platform::docker {
namespace {

// The standard Docker client variables, read through a map instead of the process environment.
TEST(DockerClientOptions, FromTheClientVariables) {
  auto ca = http::testing::MakeCert("engine-ca", {});
  auto leaf = http::testing::MakeCert("client", {"DNS:client"}, &ca);
  char dirTemplate[] = "/tmp/docker-certs-XXXXXX";
  const std::filesystem::path certs = ::mkdtemp(dirTemplate);
  std::ofstream(certs / "ca.pem") << ca.cert;
  std::ofstream(certs / "cert.pem") << leaf.cert;
  std::ofstream(certs / "key.pem") << leaf.key;
  const std::filesystem::path empty = certs / "empty";
  std::filesystem::create_directories(empty);

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string host, apiVersion;
    std::optional<bool> insecure;  // absent: no TLS
    std::string error;             // a prefix; empty: no error
  };
  for (const auto& c : std::vector<Case>{
           {"nothing set", {}, "unix:///var/run/docker.sock", "1.24", std::nullopt, ""},
           {"host and version",
            {{"DOCKER_HOST", "tcp://10.0.0.1:2376"}, {"DOCKER_API_VERSION", "1.41"}},
            "tcp://10.0.0.1:2376",
            "1.41",
            std::nullopt,
            ""},
           {"certificates, verified",
            {{"DOCKER_CERT_PATH", certs.string()}, {"DOCKER_TLS_VERIFY", "1"}},
            "unix:///var/run/docker.sock",
            "1.24",
            false,
            ""},
           {"certificates, not verified", {{"DOCKER_CERT_PATH", certs.string()}}, "", "", true, ""},
           {"a directory without certificates",
            {{"DOCKER_CERT_PATH", empty.string()}},
            "",
            "",
            std::nullopt,
            "unable to read \"" + (empty / "ca.pem").string() + "\": "},
       }) {
    SCOPED_TRACE(c.name);
    auto options = ClientOptionsFromEnvironment([&c](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(options);
      EXPECT_TRUE(options.error().What().starts_with(c.error)) << options.error().What();
      continue;
    }
    ASSERT_TRUE(options) << options.error().What();
    if (!c.host.empty()) {
      EXPECT_EQ(options->Host, c.host);
    }
    if (!c.apiVersion.empty()) {
      EXPECT_EQ(options->APIVersion, c.apiVersion);
    }
    ASSERT_EQ(options->TLS.has_value(), c.insecure.has_value());
    if (options->TLS) {
      EXPECT_EQ(options->TLS->insecure_skip_verify, *c.insecure);
      EXPECT_EQ(options->TLS->root_cas.Certs().size(), 1u);
      EXPECT_EQ(options->TLS->certificates.size(), 1u);
    }
  }
  std::filesystem::remove_all(certs);
}

}  // namespace
}  // namespace platform::docker
